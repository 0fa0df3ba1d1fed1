// Object data through data verbs over loopback TCP, against a plain socket
// copy of the same bytes with the same buffer size in the same run.
//
// The program's side is a session on a connection accepted by the TCP/IP
// method (session/tcpip.cpp, on a free loopback port), whose session thread
// runs the restore (SmSendData of each buffer, ExtendedData verbs) or the
// store (SmRecvNextData into each buffer). The peer is the benchmark's own
// thread: it reads the verbs header by header, or writes ExtendedData verbs
// and an EndTxn. The plain copy is send() and recv() of the same buffer size
// between two threads on a loopback TCP pair with the same socket options
// (TCP_NODELAY). Each run moves 1 GB; the figures are MB/s of object data.
//
//   build-rel/bench/zoz_bench --benchmark_filter='DataVerb|PlainSocket'
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "contract/comm.h"
#include "session/comm_int.h"
#include "contract/sm.h"
#include "contract/sm_data.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

namespace {

// Each benchmark pushes this many bytes through a loopback connection per iteration, with the
// sender and the receiver on different threads, and counts the run as good only if exactly this
// total arrived. For the verb benchmarks the peer publishes a Run in gRun and then connects; that
// connection brings BenchSessionEntry to life on a session thread, which does the job and reports
// through the Run's atomics. The loops step by whole buffers, so a buffer size has to divide this
// total: 64 KB gives 16384 buffers, 256 KB gives 4096.
constexpr uint64_t kTotalBytes = 1ull << 30;  // 1 GB of object data per run

// ---------------------------------------------------------------------------
// Plain sockets of the peer and of the baseline
// ---------------------------------------------------------------------------

bool WriteAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return here instead of a SIGPIPE that would end the whole process.
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Fills exactly n bytes or returns false; an end of stream before that (recv giving 0) counts as
// failure. With n of 0 it returns true without touching the socket.
bool ReadAll(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t k = recv(fd, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

void NoDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int ConnectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  NoDelay(fd);
  return fd;
}

// Builds both ends of a connection on one thread. Port 0 lets the system choose a free port, which
// getsockname reads back into addr. The connect can finish before accept4 is called because the
// listener's backlog completes the handshake.
bool LoopbackPair(int* a, int* b) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t length = sizeof(addr);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    if (listener >= 0) close(listener);
    return false;
  }
  *b = ConnectTo(ntohs(addr.sin_port));
  *a = *b >= 0 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  close(listener);
  if (*a < 0) return false;
  NoDelay(*a);
  return true;
}

std::vector<unsigned char> Payload(size_t n) {
  std::vector<unsigned char> b(n);
  // A fixed pattern, the same in each run: bits 24 to 31 of the product. Index 1 gives 0x9E3779B1
  // >> 24 = 0x9E, index 2 gives 0x13C, cut to 0x3C.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
  return b;
}

// Takes the mean seconds of one iteration, timed by the caller. The counter uses megabytes of 1e6
// bytes, so a 2 second run shows about 537 MB/s, while the byte rate next to it comes from the
// framework's own clock.
void Report(benchmark::State& state, double seconds) {
  state.SetBytesProcessed(static_cast<int64_t>(kTotalBytes) * static_cast<int64_t>(state.iterations()));
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(kTotalBytes) / 1e6 / seconds);
}

// ---------------------------------------------------------------------------
// The program's side: the TCP/IP method with a session entry of this file
// ---------------------------------------------------------------------------

enum class Job { kRestore, kStore };

// Shared by the benchmark thread, which owns it as a local and fills job and buffer before
// connecting, and the session thread, which writes rc and then done.
struct Run {
  Job job = Job::kRestore;
  size_t buffer = 0;
  std::atomic<int> done{0};
  std::atomic<int> rc{0};
};

std::mutex gRunMutex;
// The run that the next accepted connection serves, guarded by gRunMutex. It must be set before
// the peer connects, since the session thread reads it as soon as it starts; null makes the entry
// give up.
Run* gRun = nullptr;

// Sets up the session anchor once per process, keeping one that is already registered. The static
// initializer makes this hold even when session threads race to it.
SmAnchor* Anchor() {
  static SmAnchor* anchor = [] {
    if (auto* existing = static_cast<SmAnchor*>(pkGetAnchor(ANCHOR_SESSION))) return existing;
    auto* a = static_cast<SmAnchor*>(std::calloc(1, sizeof(SmAnchor)));
    pkCreateMutex(&a->mutex);
    pkSetAnchor(ANCHOR_SESSION, a);
    return a;
  }();
  return anchor;
}

SessionDescriptor* NewSession(const CommMethodVector& vector) {
  auto* s = static_cast<SessionDescriptor*>(std::calloc(1, sizeof(SessionDescriptor)));
  std::memcpy(s->eyeCatcher, "SESSDESC", 8);
  s->sessType = SM_SESS_NODE;
  s->sessNum = 1;
  // The session is put straight into the running state with a transaction open, because the
  // benchmark peers exchange no verbs before the data.
  s->state = SESS_STATE_RUNNING;
  s->dataPending = -1;
  s->crcMode = SM_CRC_NO;
  s->inTxn = 1;
  s->verbBufPtr = static_cast<unsigned char*>(PK_ALLOC(SM_VERB_BUFFER_SIZE));
  s->verbBufSize = SM_VERB_BUFFER_SIZE;
  s->pushBufPtr = static_cast<unsigned char*>(PK_ALLOC(SM_VERB_BUFFER_SIZE));
  s->pushBufSize = SM_VERB_BUFFER_SIZE;
  s->comm = vector;
  return s;
}

// Each part goes back the way it was obtained: the two buffers through PK_FREE, the zeroed
// descriptor through free.
void FreeSession(SessionDescriptor* s) {
  PK_FREE(s->verbBufPtr);
  PK_FREE(s->pushBufPtr);
  std::free(s);
}

// A restore of one object of 1 GB without header, in buffers of the run's
// size, to a client that takes ExtendedData.
int Restore(SessionDescriptor* s, size_t bufferSize) {
  std::vector<unsigned char> buffer = Payload(bufferSize);
  s->objectHeaderSize = -2;
  s->newRetrieve = 1;
  s->extendedDataOk = 1;
  for (uint64_t sent = 0; sent < kTotalBytes; sent += bufferSize)
    if (SmSendData(s, buffer.data(), static_cast<uint32_t>(bufferSize)) != 0) return -1;
  return SmFlushVerb(s);
}

// A store: the data until the verb that ends it, which is then answered.
int Store(SessionDescriptor* s, size_t bufferSize) {
  std::vector<unsigned char> buffer(bufferSize);
  if (SmBeginRecvData(s) != 0) return -1;
  uint64_t total = 0;
  for (;;) {
    uint32_t got = 0;
    if (SmRecvNextData(s, buffer.data(), static_cast<uint32_t>(bufferSize), &got) != 0) return -1;
    total += got;
    // A buffer that is not full marks the end of the data. As the total is a multiple of the
    // buffer size, a good 64 KB run makes 16384 full calls and then one that yields 0 bytes.
    if (got < bufferSize) break;
  }
  if (total != kTotalBytes || SmRecvVerb(s) == nullptr) return -1;
  // Bytes 0 and 1 carry the length and byte 2 the verb type, which is the byte the peer checks;
  // bytes past the fifth are zero.
  unsigned char answer[SM_CONFIRM_RESP_LENGTH] = {0, SM_CONFIRM_RESP_LENGTH, VERB_ConfirmResp, SM_VERB_MAGIC, 1};
  if (SmSendVerb(s, answer) != 0) return -1;
  return SmFlushVerb(s);
}

int BenchSessionEntry(void* handle, CommBeginRtn begin, CommSendRtn send, CommRecvRtn recv, CommFlushRtn flush,
                      CommAbortRtn abort, CommQryMethodRtn qryMethod, CommQueryAddressRtn queryAddress,
                      CommAuthenticateRtn authenticate) {
  Run* run = nullptr;
  {
    // The lock covers only the copy of the pointer, not the transfer.
    std::lock_guard<std::mutex> guard(gRunMutex);
    run = gRun;
  }
  if (run == nullptr) return 3;
  CommMethodVector vector{handle, begin, send, recv, flush, abort, qryMethod, queryAddress, authenticate, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  // Has to come before NewSession, which copies the vector into the descriptor; later changes to
  // this local would not reach the session.
  tcpCompleteVector(&vector);
  Anchor();
  SessionDescriptor* s = NewSession(vector);
  int rc = run->job == Job::kRestore ? Restore(s, run->buffer) : Store(s, run->buffer);
  FreeSession(s);
  // The result is stored before done, so a waiter that sees done also sees the final rc. Storing
  // done must stay the last use of run, because the benchmark may then let it go out of scope. A
  // failed job is reported here, not in the return value.
  run->rc.store(rc);
  run->done.store(1);
  return 0;
}

// The kernel, the output service (console to /dev/null) and the TCP/IP
// method on a free loopback port, once per process: the port, or 0.
int MethodPort() {
  // The static runs the startup on the first call only, and its result sticks: after a 0, later
  // verb benchmarks skip as well.
  static int port = [] {
    benchsupport::StartThreads();
    benchsupport::StartOutput();
    auto* platform = static_cast<PlatformOptions*>(std::calloc(1, sizeof(PlatformOptions)));
    pkSetAnchor(ANCHOR_PLATFORM_OPTIONS, platform);
    psOptionsDefaults();
    // The ports are set after psOptionsDefaults so that the defaults cannot overwrite them.
    platform->tcpPort = 0;
    platform->httpPort = 0;
    comm::SetListenAddress(htonl(INADDR_LOOPBACK), true);
    comm::SetSessionEntry(BenchSessionEntry);
    if (psCommInit() != 0) return 0;
    // The listening port is polled until it is known, with a bounded number of delays; if it never
    // appears, the result is 0.
    for (int i = 0; i < 20000 && comm::ListenPort(0) == 0; ++i) pkDelayThread(1);
    return comm::ListenPort(0);
  }();
  return port;
}

// True only if the session finished within the bounded wait and its job returned 0.
bool WaitDone(const Run& run) {
  for (int i = 0; i < 60000 && run.done.load() == 0; ++i) pkDelayThread(1);
  return run.done.load() != 0 && run.rc.load() == 0;
}

// ---------------------------------------------------------------------------
// Benchmarks
// ---------------------------------------------------------------------------

void PlainSocketCopy(benchmark::State& state) {
  size_t bufferSize = static_cast<size_t>(state.range(0));
  std::vector<unsigned char> out = Payload(bufferSize);
  std::vector<unsigned char> in(bufferSize);
  double seconds = 0;
  for (auto _ : state) {
    int a = -1, b = -1;
    if (!LoopbackPair(&a, &b)) {
      state.SkipWithError("no loopback pair");
      break;
    }
    int64_t start = pkMonotonicMs();
    // The sender needs its own thread: one thread doing both would block in send once the socket
    // buffers filled. It borrows a and out by reference, so the join must come before the close.
    std::thread sender([&] {
      for (uint64_t sent = 0; sent < kTotalBytes; sent += bufferSize) WriteAll(a, out.data(), bufferSize);
    });
    uint64_t got = 0;
    while (got < kTotalBytes) {
      ssize_t k = recv(b, in.data(), bufferSize, 0);
      if (k <= 0) break;
      got += static_cast<uint64_t>(k);
    }
    sender.join();
    seconds += static_cast<double>(pkMonotonicMs() - start) / 1e3;
    close(a);
    close(b);
    if (got != kTotalBytes) state.SkipWithError("short copy");
  }
  Report(state, seconds / static_cast<double>(state.iterations()));
}

void DataVerbRestore(benchmark::State& state) {
  size_t bufferSize = static_cast<size_t>(state.range(0));
  int port = MethodPort();
  if (port == 0) {
    state.SkipWithError("the TCP/IP method did not start");
    return;
  }
  std::vector<unsigned char> body(SM_EXT_DATA_VERB_MAX);
  double seconds = 0;
  for (auto _ : state) {
    Run run;
    run.job = Job::kRestore;
    run.buffer = bufferSize;
    {
      std::lock_guard<std::mutex> guard(gRunMutex);
      gRun = &run;
    }
    int64_t start = pkMonotonicMs();
    int fd = ConnectTo(port);
    uint64_t got = 0;
    unsigned char header[SM_EXT_VERB_HEADER_LENGTH];
    while (fd >= 0 && got < kTotalBytes) {
      if (!ReadAll(fd, header, SM_EXT_VERB_HEADER_LENGTH) || GetFour(header + 4) != VERB_ExtendedData) break;
      // The length field counts the header too, so the data is what remains. A field smaller than
      // the header wraps to a huge unsigned value, which the size check on the next line rejects.
      uint32_t n = GetFour(header + 8) - SM_EXT_VERB_HEADER_LENGTH;
      if (n > body.size() || !ReadAll(fd, body.data(), n)) break;
      got += n;
    }
    seconds += static_cast<double>(pkMonotonicMs() - start) / 1e3;
    // Waits for the session before the socket is closed and gRun cleared, since the session thread
    // still works with both the connection and this local Run.
    bool ok = WaitDone(run);
    if (fd >= 0) close(fd);
    {
      std::lock_guard<std::mutex> guard(gRunMutex);
      gRun = nullptr;
    }
    if (got != kTotalBytes || !ok) state.SkipWithError("restore failed");
  }
  Report(state, seconds / static_cast<double>(state.iterations()));
}

void DataVerbStore(benchmark::State& state) {
  size_t bufferSize = static_cast<size_t>(state.range(0));
  int port = MethodPort();
  if (port == 0) {
    state.SkipWithError("the TCP/IP method did not start");
    return;
  }
  // One ExtendedData verb per buffer, header and data written together.
  std::vector<unsigned char> verb = Payload(bufferSize + SM_EXT_VERB_HEADER_LENGTH);
  std::memset(verb.data(), 0, SM_EXT_VERB_HEADER_LENGTH);
  verb[2] = static_cast<unsigned char>(SM_VERB_EXTENDED_MARK);
  verb[3] = SM_VERB_MAGIC;
  SetFour(verb.data() + 4, VERB_ExtendedData);
  // The length covers header and data, matching how DataVerbRestore reads the same field. The verb
  // is built once and sent unchanged for each buffer.
  SetFour(verb.data() + 8, static_cast<uint32_t>(verb.size()));
  unsigned char endTxn[6] = {0, 6, VERB_EndTxn, SM_VERB_MAGIC, 0, 0};
  double seconds = 0;
  for (auto _ : state) {
    Run run;
    run.job = Job::kStore;
    run.buffer = bufferSize;
    {
      std::lock_guard<std::mutex> guard(gRunMutex);
      gRun = &run;
    }
    int64_t start = pkMonotonicMs();
    int fd = ConnectTo(port);
    bool ok = fd >= 0;
    // sent counts object data only; the headers go over the wire but not into the figures.
    for (uint64_t sent = 0; ok && sent < kTotalBytes; sent += bufferSize)
      ok = WriteAll(fd, verb.data(), verb.size());
    ok = ok && WriteAll(fd, endTxn, sizeof(endTxn));
    unsigned char answer[SM_CONFIRM_RESP_LENGTH];
    // Waiting for the answer keeps the clock running until the session has taken in all the data,
    // not just until the last bytes entered a socket buffer.
    ok = ok && ReadAll(fd, answer, sizeof(answer)) && answer[2] == VERB_ConfirmResp;
    seconds += static_cast<double>(pkMonotonicMs() - start) / 1e3;
    // WaitDone stands first so that it runs even when ok is already false; swapped, the short
    // circuit would skip it and run could go away under a working session.
    ok = WaitDone(run) && ok;
    if (fd >= 0) close(fd);
    {
      std::lock_guard<std::mutex> guard(gRunMutex);
      gRun = nullptr;
    }
    if (!ok) state.SkipWithError("store failed");
  }
  Report(state, seconds / static_cast<double>(state.iterations()));
}

}  // namespace

// The work is split between threads, so wall time is the measure; CPU time of the benchmark thread
// would miss the other side. Three iterations move 3 GB per buffer size.
BENCHMARK(PlainSocketCopy)->Arg(64 << 10)->Arg(256 << 10)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(DataVerbRestore)->Arg(64 << 10)->Arg(256 << 10)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(DataVerbStore)->Arg(64 << 10)->Arg(256 << 10)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
