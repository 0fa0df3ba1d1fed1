// The program's clock: time stamps with microseconds, their difference and
// comparison, calendar conversion, the millisecond time text of trace lines,
// and the test hooks that make the clock run faster or move it forward.
//
// Every reading of the time in the program comes from here (pkGetTime, pkNow,
// pkMonotonicMs) and every timed wait is converted by pkRealWaitMs, so a test
// that speeds the clock up shortens every wait alike. See kernel/README.md.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <atomic>
#include <mutex>

#include "kernel/out.h"
#include "kernel/pk.h"

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSecond = 1000000000;

// The clock's parameters, published with a sequence counter so that readers
// take no lock (a reading may happen anywhere, also in a forked child). The
// counter is odd while a test hook is changing them.
struct ClockState {
  std::atomic<uint32_t> sequence{0};
  std::atomic<int> normal{1};              // 1: the wall reading is the real time of day
  std::atomic<double> speed{1.0};          // program ms per real ms
  std::atomic<int64_t> steadyRefNs{0};     // real monotonic time at the last change
  std::atomic<int64_t> wallRefNs{0};       // program wall time then (when not normal)
  std::atomic<int64_t> monotonicRefNs{0};  // program monotonic time then
};

ClockState state;
std::mutex changeMutex;  // serialises the test hooks

struct Snapshot {
  int normal;
  double speed;
  int64_t steadyRefNs;
  int64_t wallRefNs;
  int64_t monotonicRefNs;
  int64_t steadyNowNs;  // the real monotonic time of this reading
};

// The highest monotonic reading handed out, so that no thread ever reads an
// earlier one than another thread already did.
std::atomic<int64_t> monotonicHighNs{INT64_MIN};

int64_t SteadyNs();

// The parameters and the real monotonic time, read together: a reading whose
// real time may follow a change of the parameters is taken again.
// The references as they stand, and the real monotonic time now (the caller
// makes sure no writer is half-way).
void Load(Snapshot* s) {
  s->normal = state.normal.load(std::memory_order_relaxed);
  s->speed = state.speed.load(std::memory_order_relaxed);
  s->steadyRefNs = state.steadyRefNs.load(std::memory_order_relaxed);
  s->wallRefNs = state.wallRefNs.load(std::memory_order_relaxed);
  s->monotonicRefNs = state.monotonicRefNs.load(std::memory_order_relaxed);
  s->steadyNowNs = SteadyNs();
}

Snapshot Read() {
  Snapshot s;
  for (;;) {
    uint32_t before = state.sequence.load(std::memory_order_acquire);
    if (before & 1) continue;
    Load(&s);
    std::atomic_thread_fence(std::memory_order_acq_rel);
    if (state.sequence.load(std::memory_order_relaxed) == before) return s;
  }
}

bool ReadSystemClock(clockid_t id, int64_t* ns) {
  struct timespec ts;
  if (clock_gettime(id, &ts) != 0) return false;
  *ns = static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
  return true;
}

int64_t SteadyNs() {
  int64_t ns = 0;
  ReadSystemClock(CLOCK_MONOTONIC, &ns);
  return ns;
}

int64_t Scaled(const Snapshot& s) {
  return static_cast<int64_t>(static_cast<double>(s.steadyNowNs - s.steadyRefNs) * s.speed);
}

// Program wall time in nanoseconds since the epoch; false (with errno) when
// the system cannot tell the time.
bool ProgramWallNs(int64_t* ns) {
  Snapshot s = Read();
  if (s.normal) return ReadSystemClock(CLOCK_REALTIME, ns);
  *ns = s.wallRefNs + Scaled(s);
  return true;
}

int64_t KeepMonotonic(int64_t ns) {
  int64_t high = monotonicHighNs.load(std::memory_order_relaxed);
  while (ns > high && !monotonicHighNs.compare_exchange_weak(high, ns, std::memory_order_relaxed)) {
  }
  return ns > high ? ns : high;
}

int64_t ProgramMonotonicNs() {
  Snapshot s = Read();
  return KeepMonotonic(s.monotonicRefNs + Scaled(s));
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

// ---------------------------------------------------------------------------
// Time stamps
// ---------------------------------------------------------------------------

PkTime* pkGetTime(PkTime* stamp) {
  if (stamp == nullptr) return nullptr;
  int64_t ns = 0;
  if (!ProgramWallNs(&ns)) {
    int error = errno;
    OUT_DIAG("Unable to determine time-of-day; error=%d.~", error);
    stamp->seconds = 0;
    stamp->microseconds = 0;
    return stamp;
  }
  int64_t seconds = FloorDiv(ns, kNsPerSecond);
  stamp->seconds = static_cast<int32_t>(seconds);
  stamp->microseconds = static_cast<int32_t>((ns - seconds * kNsPerSecond) / 1000);
  return stamp;
}

// Milliseconds from b to a. A difference beyond the 32-bit range is held at
// its limit instead of wrapping into the wrong sign.
int32_t pkSubTime(const PkTime* a, const PkTime* b) {
  if (a == nullptr || b == nullptr) return 0;
  int64_t ms = (static_cast<int64_t>(a->seconds) - b->seconds) * 1000 +
               (static_cast<int64_t>(a->microseconds) - b->microseconds) / 1000;
  if (ms > INT32_MAX) return INT32_MAX;
  if (ms < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(ms);
}

int pkCmpTime(const PkTime* a, const PkTime* b) {
  if (a == nullptr || b == nullptr) return 0;
  if (a->seconds != b->seconds) return a->seconds > b->seconds ? 1 : -1;
  if (a->microseconds != b->microseconds) return a->microseconds > b->microseconds ? 1 : -1;
  return 0;
}

struct tm* pkLocalTime(const time_t* calendar, struct tm* broken) {
  if (calendar == nullptr || broken == nullptr) return nullptr;
  return localtime_r(calendar, broken);
}

struct tm* pkGmtTime(const time_t* calendar, struct tm* broken) {
  if (calendar == nullptr || broken == nullptr) return nullptr;
  return gmtime_r(calendar, broken);
}

// "HH:MM:SS.mmm" of the local time now; the buffer holds at least 13 bytes.
void pkFmtMsecTime(char* buffer) {
  if (buffer == nullptr) return;
  PkTime now;
  pkGetTime(&now);
  time_t seconds = now.seconds;
  struct tm local = {};
  pkLocalTime(&seconds, &local);
  // Two digits each and three for the milliseconds, zero-padded.
  char text[32];
  std::snprintf(text, sizeof text, "%.2d:%.2d:%.2d.%.3d", local.tm_hour, local.tm_min, local.tm_sec,
                now.microseconds / 1000);
  std::snprintf(buffer, 13, "%.12s", text);
}

// ---------------------------------------------------------------------------
// The program's clock
// ---------------------------------------------------------------------------

time_t pkNow() {
  int64_t ns = 0;
  if (!ProgramWallNs(&ns)) return 0;
  return static_cast<time_t>(FloorDiv(ns, kNsPerSecond));
}

int64_t pkMonotonicMs() { return FloorDiv(ProgramMonotonicNs(), kNsPerMs); }

void pkSetClockForTest(double speed, int64_t offsetMs) {
  if (!(speed > 0) || !std::isfinite(speed)) speed = 1.0;
  std::lock_guard<std::mutex> guard(changeMutex);
  const bool normal = speed == 1.0 && offsetMs == 0;
  const int64_t offsetNs = offsetMs * kNsPerMs;

  // Readers retry from here on, so none of them pairs the old parameters with
  // a real time taken after this point.
  uint32_t sequence = state.sequence.load(std::memory_order_relaxed);
  state.sequence.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);

  Snapshot s;
  Load(&s);
  const int64_t monotonicNow = KeepMonotonic(s.monotonicRefNs + Scaled(s));
  int64_t wallNow = 0;
  if (s.normal) {
    ReadSystemClock(CLOCK_REALTIME, &wallNow);
  } else {
    wallNow = s.wallRefNs + Scaled(s);
  }

  state.normal.store(normal ? 1 : 0, std::memory_order_relaxed);
  state.speed.store(speed, std::memory_order_relaxed);
  state.steadyRefNs.store(s.steadyNowNs, std::memory_order_relaxed);
  state.wallRefNs.store(wallNow + offsetNs, std::memory_order_relaxed);
  // The monotonic reading moves forward with a positive offset and never back.
  state.monotonicRefNs.store(monotonicNow + (offsetNs > 0 ? offsetNs : 0), std::memory_order_relaxed);
  state.sequence.store(sequence + 2, std::memory_order_release);
}

int64_t pkRealWaitMs(int64_t ms) {
  if (ms <= 0) return 0;
  const double speed = Read().speed;
  double real = std::ceil(static_cast<double>(ms) / speed);
  if (real < 1) return 1;
  if (real > 9.0e18) return INT64_MAX;
  return static_cast<int64_t>(real);
}
