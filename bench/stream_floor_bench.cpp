// The bare stream of a query's bytes: the floor beside the queries through
// the storage agent (benchinv::MeasureAgentQuery, bench/inventory_support.h).
// The far end is this program started again as StreamPeerChild, a process
// of its own as the database server is, on a loopback TCP connection. The
// near end asks for the bytes that a query received from its database
// server in answers of the largest read-ahead answer (255 rows of a backup
// query, kLargestAnswer bytes) or less, each asked for by a request of the
// size of a fetch's TbOp, two requests in flight as the agent's read-ahead
// keeps them: the same bytes between the same kind of processes, without
// the rows' reading, conversion, check and decoding on either side (each
// receive spinning before it sleeps, as the program's do), and in
// no more answers than the agent needs (fewer where its answers were
// smaller), so that no program of these verbs streams them faster.
// StreamPeerChild runs only as that far end (bench_main.cpp leaves it out
// of every run of several groups).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <exception>

#include "bench/bench_support.h"
#include "bench/inventory_support.h"
#include "tests/support/process.h"
#include "tests/support/terminal_program.h"

namespace {

constexpr const char* kStreamPeerEnv = "ZOZ_BENCH_STREAM_PEER";
constexpr size_t kRequest = 84;          // a fetch's TbOp request
constexpr size_t kLargestAnswer = 21249; // 255 rows of "Backup.Objects"
constexpr int kPeerWaitMs = 30000;

// A receive tries the socket for up to this long before it sleeps, as the
// program's session reads do (session/README.md), so that the bare stream
// is not slower for waking up than the program's.
constexpr auto kSpin = std::chrono::microseconds(50);

bool Whole(int fd, unsigned char* p, size_t n, bool send) {
  for (size_t done = 0; done < n;) {
    ssize_t k;
    if (send) {
      k = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
    } else {
      auto until = std::chrono::steady_clock::now() + kSpin;
      do {
        k = recv(fd, p + done, n - done, MSG_DONTWAIT);
      } while (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) &&
               std::chrono::steady_clock::now() < until);
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) k = recv(fd, p + done, n - done, 0);
    }
    if (k <= 0) return false;
    done += static_cast<size_t>(k);
  }
  return true;
}

uint32_t Big4(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// The far end: every request names in its first four bytes the answer's
// length (at most kLargestAnswer), which it gets, until the other end
// closes.
void ServeStream(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<unsigned char> in(kRequest), out(kLargestAnswer, 0x5A);
  while (Whole(fd, in.data(), in.size(), false)) {
    uint32_t length = Big4(in.data());
    if (length > kLargestAnswer || !Whole(fd, out.data(), length, true)) break;
  }
  close(fd);
}

// The near end, with its far end in a process of its own, started at the
// first stream and kept for the process.
class StreamPeer {
 public:
  StreamPeer() {
    uint16_t port = 0;
    const int listener = benchsupport::LoopbackListener(&port);
    if (listener < 0) return;
    zoztest::ProcOptions o;
    o.program = zoztest::SelfPath();
    o.setEnv[kStreamPeerEnv] = std::to_string(port);
    try {
      child_ = std::make_unique<zoztest::Process>(std::vector<std::string>{"--benchmark_filter=^StreamPeerChild/"}, o);
    } catch (const std::exception&) {
      close(listener);
      return;
    }
    pollfd ready{listener, POLLIN, 0};
    if (poll(&ready, 1, kPeerWaitMs) == 1) fd_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    if (fd_ < 0) return;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    answer_.resize(kLargestAnswer);
  }
  ~StreamPeer() {
    if (fd_ >= 0) {
      shutdown(fd_, SHUT_RDWR);
      close(fd_);
    }
    // The child ends when the connection does; the handle kills what is
    // left after the bounded wait.
    if (child_ != nullptr) child_->wait(10000);
  }
  bool ok() const { return fd_ >= 0; }

  // `bytes` in `answers` answers of nearly equal length, two asked for
  // ahead: the seconds, or -1 when the connection failed.
  double Stream(int64_t bytes, int64_t answers) {
    if (fd_ < 0 || bytes <= 0 || answers <= 0) return -1;
    auto start = std::chrono::steady_clock::now();
    int64_t asked = 0, read = 0;
    auto ask = [&]() {
      unsigned char request[kRequest] = {};
      int64_t share = bytes / answers + (asked < bytes % answers ? 1 : 0);
      uint32_t length = static_cast<uint32_t>(share);
      request[0] = static_cast<unsigned char>(length >> 24);
      request[1] = static_cast<unsigned char>(length >> 16);
      request[2] = static_cast<unsigned char>(length >> 8);
      request[3] = static_cast<unsigned char>(length);
      ++asked;
      lengths_.push_back(share);
      return Whole(fd_, request, sizeof request, true);
    };
    lengths_.clear();
    bool good = ask() && (answers < 2 || ask());
    while (good && read < answers) {
      good = Whole(fd_, answer_.data(), static_cast<size_t>(lengths_[static_cast<size_t>(read)]), false);
      ++read;
      if (good && asked < answers) good = ask();
    }
    if (!good) {
      shutdown(fd_, SHUT_RDWR);
      close(fd_);
      fd_ = -1;
      return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  int fd_ = -1;
  std::vector<unsigned char> answer_;
  std::vector<int64_t> lengths_;
  std::unique_ptr<zoztest::Process> child_;
};

// The far end of a StreamPeer: this program started again; in a run of the
// benchmarks it does nothing.
void StreamPeerChild(benchmark::State& state) {
  const char* spec = std::getenv(kStreamPeerEnv);
  unsigned port = 0;
  if (spec == nullptr || std::sscanf(spec, "%u", &port) != 1) {
    state.SkipWithError("runs only as the far end of a stream peer");
    return;
  }
  for (auto _ : state) {
    const int fd = benchsupport::ConnectLoopback(port);
    if (fd < 0) {
      state.SkipWithError("the stream peer's listener cannot be reached");
      return;
    }
    ServeStream(fd);
  }
}
BENCHMARK(StreamPeerChild)->Iterations(1);

}  // namespace

namespace benchinv {

double BareStreamSeconds(int64_t bytes) {
  static std::unique_ptr<StreamPeer> peer;
  if (peer == nullptr) {
    peer = std::make_unique<StreamPeer>();
    // Ended with the process, before the other statics go.
    std::atexit([] { peer.reset(); });
  }
  if (!peer->ok()) return -1;
  int64_t answers = (bytes + static_cast<int64_t>(kLargestAnswer) - 1) / static_cast<int64_t>(kLargestAnswer);
  return peer->Stream(bytes, answers);
}

}  // namespace benchinv
