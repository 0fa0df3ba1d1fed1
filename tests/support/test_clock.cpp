// Test support: the program's clock at instants the test chooses.
#include "tests/support/test_clock.h"

#include "kernel/pk.h"

namespace zoztest {

int64_t ClockMs() {
  PkTime now;
  pkGetTime(&now);
  return static_cast<int64_t>(now.seconds) * 1000 + now.microseconds / 1000;
}

void ClockAtMs(int64_t epochMs, double speed) {
  int64_t offset = epochMs - ClockMs();
  // Speed 1 with offset 0 means the real time of day, which the clock may
  // not be reading now: one millisecond keeps it on the test's instant.
  if (offset == 0 && speed == 1.0) offset = 1;
  pkSetClockForTest(speed, offset);
  // The clock also keeps what it ran between the reading above and the set:
  // at real speed a preempted test lands a few milliseconds late. A clock
  // that barely moves is put on the instant by one more whole-millisecond
  // step, so that a test's still clock reads exactly what it chose.
  if (speed < 1e-3) {
    const int64_t miss = epochMs - ClockMs();
    if (miss != 0) pkSetClockForTest(speed, miss);
  }
}

bool ClockAt(PackedDate local, double speed) {
  time_t calendar = ConvertToTimeT(local);
  if (calendar == static_cast<time_t>(-1)) return false;
  ClockAtMs(static_cast<int64_t>(calendar) * 1000, speed);
  return true;
}

void ClockSpeed(double speed) { ClockAtMs(ClockMs(), speed); }

}  // namespace zoztest
