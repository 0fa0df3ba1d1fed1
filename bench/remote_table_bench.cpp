// Remote table operations of the storage agent against its database server:
// the program started in the server role on a database of its own (formatted
// at its first start in a scratch directory) and this process as the agent,
// over loopback TCP.
//   BM_RemoteFetch            keyed fetches, one request and answer each
//   BM_PlainRequestAnswer     the same byte counts as a plain request and
//                             answer over a loopback TCP socket; its counter
//                             remote_vs_plain is the fetch rate over this one
//   BM_RemoteFetchPaired      both in turns within one run: ratio, and
//                             ratio_process against a plain peer that is a
//                             process of its own, as the database server is
//   BM_RemoteQueuedCommit/N   transactions of N queued inserts, committed
//   BM_LocalCommit/N          the same rows and transactions on the local
//                             backend (the engine in this process)
// The agent and the local engine cannot share a process: run them apart,
//   zoz_bench --benchmark_filter='Remote|Plain'
//   zoz_bench --benchmark_filter=LocalCommit
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include "bench/agent_support.h"
#include "bench/bench_support.h"
#include "contract/adm.h"
#include "database/db.h"
#include "kernel/opt.h"
#include "server/cc.h"
#include "contract/comm.h"
#include "contract/sm_desc.h"
#include "session/sm_int.h"
#include "table/tb.h"
#include "table/tb_int.h"
#include "tests/support/own_identity.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/terminal_program.h"

namespace {

constexpr const char* kTable = "Stored.Commands";  // five columns, keys (name, line)
constexpr int kFetchRows = 200;

struct Remote {
  int32_t nextLine = 1000000;
  double bytesOut = 0, bytesIn = 0;  // per remote fetch
  double fetchRate = 0;              // fetches per second
  bool seeded = false;
} g;

// A row of the benchmark: key (name, line), a command text of 60 bytes. The
// fetched rows are named BENCH; the committed ones after the run, so that a
// kept database takes the next run's rows too.
constexpr const char* kCommandText = "QUERY SESSION FORMAT=DETAILED /* a stored line of sixty b */";
const char* RunName() {
  static std::string name = "RUN" + std::to_string(pkMonotonicMs());
  return name.c_str();
}
void FillRow(int32_t line, ColumnVector* row, const char* name = "BENCH") {
  for (int i = 0; i < 5; ++i) row[i] = ColumnVector{};
  row[0] = tbStringColumn(name);
  row[1] = tbInt32Column(line);
  row[2] = tbStringColumn(kCommandText);
}

// The rows the fetches read, once.
bool Seed() {
  tmTxnDesc* t = nullptr;
  TableHandle* h = nullptr;
  if (tmBegin(&t) != 0) return false;
  if (tbOpen(t, kTable, &h) != 0) {
    tmAbort(t);
    return false;
  }
  // A kept database has them from an earlier run.
  ColumnVector row[5];
  FillRow(0, row);
  if (tbFetch(h, row, nullptr, 0) == 0) return tmEnd(t) == 0;
  for (int32_t i = 0; i < kFetchRows; ++i) {
    FillRow(i, row);
    if (tbInsert(h, row) != 0) return false;
  }
  return tmEnd(t) == 0;
}

bool RemoteUp(benchmark::State& state) {
  if (!benchagent::AgentUp(state)) return false;
  if (!g.seeded && !Seed()) {
    state.SkipWithError("the fetched rows could not be inserted");
    return false;
  }
  g.seeded = true;
  return true;
}

// Bytes sent and received on every pool session so far.
void PoolBytes(double* out, double* in) {
  SmAnchor* smv = smGetAnchor();
  uint64_t sent = 0, received = 0;
  pkAcquireMutex(&smv->tbPoolMutex);
  pkAcquireMutex(&smv->mutex);
  for (SessionDescriptor* s = smv->tbSessFirst; s != nullptr; s = s->nextTbSess) {
    sent += (static_cast<uint64_t>(s->bytesSent.hi) << 32) | s->bytesSent.lo;
    received += (static_cast<uint64_t>(s->bytesReceived.hi) << 32) | s->bytesReceived.lo;
  }
  pkReleaseMutex(&smv->mutex);
  pkReleaseMutex(&smv->tbPoolMutex);
  *out = static_cast<double>(sent);
  *in = static_cast<double>(received);
}

void BM_RemoteFetch(benchmark::State& state) {
  if (!RemoteUp(state)) return;
  tmTxnDesc* t = nullptr;
  TableHandle* h = nullptr;
  if (tmBegin(&t) != 0 || tbOpen(t, kTable, &h) != 0) {
    state.SkipWithError("no transaction");
    return;
  }
  double out0 = 0, in0 = 0, out1 = 0, in1 = 0;
  PoolBytes(&out0, &in0);
  int missing = 0;
  int64_t fetches = 0;
  ColumnVector row[5];
  char buffer[TB_ROW_BUFFER_SIZE];
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    FillRow(static_cast<int32_t>(fetches % kFetchRows), row);
    if (tbFetch(h, row, buffer, sizeof buffer) != 0) ++missing;
    benchmark::DoNotOptimize(row[2].value);
    ++fetches;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  PoolBytes(&out1, &in1);
  tmEnd(t);
  if (missing > 0) state.SkipWithError("rows not found");
  g.bytesOut = (out1 - out0) / static_cast<double>(fetches);
  g.bytesIn = (in1 - in0) / static_cast<double>(fetches);
  g.fetchRate = static_cast<double>(fetches) / seconds;
  state.counters["request_bytes"] = g.bytesOut;
  state.counters["answer_bytes"] = g.bytesIn;
  state.SetItemsProcessed(fetches);
}

// The environment that makes this program the far end of a PlainPeer: the
// listener's port, the request size and the answer size.
constexpr const char* kPlainPeerEnv = "ZOZ_BENCH_PLAIN_PEER";

bool Full(int fd, unsigned char* p, size_t n, bool send) {
  for (size_t done = 0; done < n;) {
    ssize_t k = send ? ::send(fd, p + done, n - done, MSG_NOSIGNAL) : recv(fd, p + done, n - done, 0);
    if (k <= 0) return false;
    done += static_cast<size_t>(k);
  }
  return true;
}

// Answers every request of `request` bytes on `fd` with `answer` bytes
// until the other end closes.
void ServePlain(int fd, size_t request, size_t answer) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<unsigned char> in(request), out(answer, 0x5A);
  while (Full(fd, in.data(), in.size(), false) && Full(fd, out.data(), out.size(), true)) {
  }
  close(fd);
}

// A loopback TCP connection whose far end answers every request of
// `request` bytes with `answer` bytes: a thread of this process, or with
// `process` a child process, as the database server is (this program
// started again, by fork and exec, as PlainPeerChild, connecting to the
// listener).
class PlainPeer {
 public:
  PlainPeer(size_t request, size_t answer, bool process = false) {
    uint16_t port = 0;
    const int listener = benchsupport::LoopbackListener(&port);
    if (listener < 0) return;
    int far = -1;
    if (process) {
      zoztest::ProcOptions o;
      o.program = zoztest::SelfPath();
      o.setEnv[kPlainPeerEnv] =
          std::to_string(port) + " " + std::to_string(request) + " " + std::to_string(answer);
      try {
        child_ = std::make_unique<zoztest::Process>(std::vector<std::string>{"--benchmark_filter=^PlainPeerChild/"}, o);
      } catch (const std::exception&) {
        close(listener);
        return;
      }
      pollfd ready{listener, POLLIN, 0};
      if (poll(&ready, 1, 30000) == 1) client_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    } else {
      client_ = benchsupport::ConnectLoopback(port);
      if (client_ >= 0) far = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    close(listener);
    if (client_ < 0 || (!process && far < 0)) {
      if (far >= 0) close(far);
      return;
    }
    int one = 1;
    setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!process) server_ = std::thread(ServePlain, far, request, answer);
    ok_ = true;
  }
  ~PlainPeer() {
    if (client_ >= 0) {
      shutdown(client_, SHUT_RDWR);
      close(client_);
    }
    if (server_.joinable()) server_.join();
    // The child ends when the connection does; the wait is bounded, and the
    // handle kills what is left.
    if (child_ != nullptr) child_->wait(10000);
  }
  bool ok() const { return ok_; }
  bool RoundTrip(std::vector<unsigned char>* request, std::vector<unsigned char>* answer) {
    return Full(client_, request->data(), request->size(), true) &&
           Full(client_, answer->data(), answer->size(), false);
  }

 private:
  int client_ = -1;
  bool ok_ = false;
  std::thread server_;
  std::unique_ptr<zoztest::Process> child_;
};

// The far end of a PlainPeer in a process of its own: this program started
// again; in a run of the benchmarks it does nothing.
void PlainPeerChild(benchmark::State& state) {
  const char* spec = std::getenv(kPlainPeerEnv);
  unsigned port = 0;
  size_t request = 0, answer = 0;
  if (spec == nullptr || std::sscanf(spec, "%u %zu %zu", &port, &request, &answer) != 3) {
    state.SkipWithError("runs only as the far end of a plain peer");
    return;
  }
  for (auto _ : state) {
    const int fd = benchsupport::ConnectLoopback(port);
    if (fd < 0) {
      state.SkipWithError("the plain peer's listener cannot be reached");
      return;
    }
    ServePlain(fd, request, answer);
  }
}

// The request and answer sizes BM_RemoteFetch measured, with the server up.
bool FetchSizes(benchmark::State& state, size_t* request, size_t* answer) {
  if (!RemoteUp(state)) return false;
  if (g.fetchRate <= 0) {
    state.SkipWithError("BM_RemoteFetch gave no sizes");
    return false;
  }
  *request = static_cast<size_t>(g.bytesOut + 0.5);
  *answer = static_cast<size_t>(g.bytesIn + 0.5);
  return true;
}

void BM_PlainRequestAnswer(benchmark::State& state) {
  size_t request = 0, answer = 0;
  if (!FetchSizes(state, &request, &answer)) return;
  PlainPeer peer(request, answer);
  if (!peer.ok()) {
    state.SkipWithError("no loopback connection");
    return;
  }
  std::vector<unsigned char> out(request, 0xA5), in(answer);
  int64_t trips = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!peer.RoundTrip(&out, &in)) {
      state.SkipWithError("the round trip failed");
      return;
    }
    ++trips;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double plainRate = static_cast<double>(trips) / seconds;
  state.counters["request_bytes"] = static_cast<double>(request);
  state.counters["answer_bytes"] = static_cast<double>(answer);
  state.counters["remote_vs_plain"] = g.fetchRate / plainRate;
  state.SetItemsProcessed(trips);
}

// Keyed fetches and plain round trips of the same sizes taking turns in
// blocks of 500, so that other work on the machine weighs on both alike:
// `ratio` is the fetch rate over the plain one (BM_RemoteFetch runs first
// and gives the sizes).
void BM_RemoteFetchPaired(benchmark::State& state) {
  size_t request = 0, answer = 0;
  if (!FetchSizes(state, &request, &answer)) return;
  PlainPeer peer(request, answer), other(request, answer, true);
  tmTxnDesc* t = nullptr;
  TableHandle* h = nullptr;
  if (!peer.ok() || !other.ok() || tmBegin(&t) != 0 || tbOpen(t, kTable, &h) != 0) {
    state.SkipWithError("no loopback connection or no transaction");
    return;
  }
  constexpr int kBlock = 500;
  std::vector<unsigned char> out(request, 0xA5), in(answer);
  ColumnVector row[5];
  char buffer[TB_ROW_BUFFER_SIZE];
  double fetchSeconds = 0, plainSeconds = 0, processSeconds = 0;
  int failures = 0, turn = 0;
  for (auto _ : state) {
    auto fetches = [&] {
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kBlock; ++i) {
        FillRow(i % kFetchRows, row);
        if (tbFetch(h, row, buffer, sizeof buffer) != 0) ++failures;
      }
      fetchSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    auto plain = [&] {
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kBlock; ++i)
        if (!peer.RoundTrip(&out, &in)) ++failures;
      auto middle = std::chrono::steady_clock::now();
      for (int i = 0; i < kBlock; ++i)
        if (!other.RoundTrip(&out, &in)) ++failures;
      plainSeconds += std::chrono::duration<double>(middle - start).count();
      processSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - middle).count();
    };
    if (turn++ % 2 == 0) {
      fetches();
      plain();
    } else {
      plain();
      fetches();
    }
  }
  tmEnd(t);
  if (failures > 0) state.SkipWithError("fetches or round trips failed");
  double n = static_cast<double>(state.iterations()) * kBlock;
  state.counters["fetch_us"] = 1e6 * fetchSeconds / n;
  state.counters["plain_us"] = 1e6 * plainSeconds / n;
  state.counters["process_us"] = 1e6 * processSeconds / n;
  state.counters["ratio"] = fetchSeconds > 0 ? plainSeconds / fetchSeconds : 0;
  state.counters["ratio_process"] = fetchSeconds > 0 ? processSeconds / fetchSeconds : 0;
}

// Transactions of state.range(0) inserts into `table`, each committed.
void CommitRows(benchmark::State& state, const char* table, int32_t* nextLine) {
  const int perTxn = static_cast<int>(state.range(0));
  int failures = 0;
  ColumnVector row[5];
  for (auto _ : state) {
    tmTxnDesc* t = nullptr;
    TableHandle* h = nullptr;
    if (tmBegin(&t) != 0 || tbOpen(t, table, &h) != 0) {
      state.SkipWithError("no transaction");
      return;
    }
    for (int i = 0; i < perTxn; ++i) {
      FillRow((*nextLine)++, row, RunName());
      if (tbInsert(h, row) != 0) ++failures;
    }
    if (tmEnd(t) != 0) ++failures;
  }
  if (failures > 0) state.SkipWithError("inserts or commits failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * perTxn);
}

void BM_RemoteQueuedCommit(benchmark::State& state) {
  if (!RemoteUp(state)) return;
  CommitRows(state, kTable, &g.nextLine);
}

// The local backend: the engine in this process on fresh volumes, a table of
// the same layout as the remote one.
constexpr const char* kLocalTable = "Bench.Commands";
struct Local {
  bool tried = false;
  bool up = false;
  int32_t nextLine = 1000000;
} l;

bool StartLocal() {
  if (!benchsupport::StartKernel()) return false;
  static std::string dir = benchsupport::EnterTempDir("zozbench-local");
  if (dir.empty()) return false;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  if (!benchsupport::StartEngine(dir, 25, 9, 256)) return false;
  if (DbObjInit(8) != 0 || DbMountObjects() != 0) return false;
  tb::TbInstallLocalBackend();
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0 || tbCreate(t, kLocalTable, 5, 2, 0) != 0) return false;
  return tmEnd(t) == 0;
}

void BM_LocalCommit(benchmark::State& state) {
  if (!benchagent::ClaimRole(benchagent::kLocal)) {
    state.SkipWithError("the agent runs in this process: run the local benchmark apart");
    return;
  }
  if (!l.tried) {
    l.tried = true;
    l.up = StartLocal();
  }
  if (!l.up) {
    state.SkipWithError("the local engine did not start");
    return;
  }
  CommitRows(state, kLocalTable, &l.nextLine);
}

}  // namespace

BENCHMARK(BM_RemoteFetch)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_PlainRequestAnswer)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_RemoteFetchPaired)->Iterations(40)->UseRealTime();
BENCHMARK(BM_RemoteQueuedCommit)->Arg(100)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RemoteQueuedCommit)->Arg(1000)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalCommit)->Arg(100)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalCommit)->Arg(1000)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainPeerChild)->Iterations(1);
