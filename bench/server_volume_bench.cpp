// Volumes kept on another server, in real processes on loopback: source
// SRCS backs a node up to a sequential pool on a SERVER device class naming
// target TGTT, whose archive copies of node SRCS go to a FILE pool (volumes
// of 2 GiB in a scratch directory under TMPDIR). This process is the client
// node: 1 GiB of objects of 4 MiB, 16 a transaction.
//
// Two pairs, each taking turns in every iteration (so that both sides see
// the same load):
// - ServerVolumeWritePaired: the node's backup of 1 GiB through SRCS onto
//   its virtual volumes on TGTT, beside the same bytes over a loopback socket
//   into a file, 1 MiB a write, ended by fdatasync.
// - ServerVolumeReadPaired: the restore of the last backup's objects back
//   through SRCS, beside that file read back over a loopback socket.
// `ratio` is the program's rate over the plain one. The servers are killed
// and the scratch directories removed when the process ends.
//
// The write has a third side in the same turns, the floor of what the
// program's write must do beside the plain copy (RelayFloor, through
// benchsupport::StreamFloor, which the export's floor shares): the same
// bytes cross two loopback sockets, as they go from the node to SRCS and
// from SRCS to TGTT, through a relay thread that reads 1 MiB at a time
// from the first and writes it to the second, into a file synced after
// every 64 MiB (one node transaction of 16 objects: TGTT syncs the
// transaction's volume before its commit, and SRCS's commit waits for
// that) and at the end. The floor writes plainly: starting the write-back
// of each 1 MiB as it was written (sync_file_range, as the FILE volumes do
// on a thread of their own) made it slower, not faster, when measured in
// the same run. The three sides rotate their order from repetition to
// repetition (ServerVolumeReadPaired keeps its two sides' turns). Its
// counters: floor_MBps, ratio_at_floor (the plain side's time over the
// floor's: the ratio the program would reach if it wrote at the floor;
// below 0.7 the floor itself stops the goal) and floor_ratio (the
// program's rate over the floor's). Figures: bench/README.md ("Where a
// virtual volume's write and an export go").
//   build-rel/bench/zoz_bench --benchmark_filter=ServerVolume --benchmark_repetitions=3
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "bench/server_support.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_group.h"
#include "tests/support/verb_client.h"

namespace {

using zoztest::Bytes;

constexpr int kBoundMs = 1800000;
constexpr size_t kObjectSize = 4u << 20;
constexpr int kObjects = 256;  // 1 GiB
constexpr int kPerTxn = 16;
constexpr int64_t kBytes = static_cast<int64_t>(kObjectSize) * kObjects;
constexpr int kS = 0, kT = 1;

struct Pair : benchserver::Started {
  std::unique_ptr<zoztest::TempDir> dir;
  std::unique_ptr<zoztest::ServerGroup> group;
  zoztest::NodeClient node;
  uint32_t fsId = 0;
  zoztest::BackupPolicy policy;
  int rounds = 0;
  Bytes data;

  // Runs `work` on a thread of its own while this thread reads what both
  // servers write, so that neither blocks on a full output pipe.
  void WhileReading(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      work();
      done = true;
    });
    while (!done)
      for (int i = 0; i < group->size(); ++i) group->server(i).process()->waitForOutput(std::string(1, '\x01'), 20);
    worker.join();
  }
  void Stop() {
    group.reset();
    dir.reset();
  }
  bool Start() {
    dir = std::make_unique<zoztest::TempDir>();
    zoztest::ServerRoleConfig base;
    base.extraOptions = "COMMTIMEOUT 3600\nIDLETIMEOUT 600\n";
    group = std::make_unique<zoztest::ServerGroup>(std::vector<std::string>{"SRCS", "TGTT"}, base);
    group->AddToDefinition(kS, kT, "PASSWORD=VVNODEPW");
    if (!group->Start()) return Fail("the servers did not start: " + group->error());
    const std::string tvols = dir->file("tvols");
    std::filesystem::create_directory(tvols);
    struct Line {
      int server;
      std::string command;
      const char* answer;
    };
    const Line setup[] = {
        {kT, "register node SRCS vvnodepw type=server", "BQX2060I"},
        {kT, "define devclass tfile devtype=file directory=" + tvols + " maxcapacity=2G mountlimit=8", "BQX2203I"},
        {kT, "define stgpool tpool tfile maxscratch=50", "BQX2200I"},
        {kT, "update copygroup standard standard standard standard type=archive destination=tpool", "BQX1537I"},
        {kT, "activate policyset standard standard", "BQX1519I"},
        {kS, "define devclass vvclass devtype=server servername=TGTT maxcapacity=2G mountlimit=1", "BQX2203I"},
        {kS, "define stgpool vvpool vvclass maxscratch=20", "BQX2200I"},
        {kS, "update copygroup standard standard standard standard type=backup destination=vvpool", "BQX1532I"},
        {kS, "activate policyset standard standard", "BQX1519I"},
        {kS, "register node NODE1 nodepw", "BQX2060I"},
    };
    for (const Line& line : setup)
      if (!group->Type(line.server, line.command, line.answer, 120000)) return Fail("no answer: " + line.command);
    if (!node.Connect(group->port(kS)) || !node.SignOn(benchserver::Node1())) return Fail("the node could not sign on");
    int64_t fs = zoztest::AddHomeFileSpace(node, kBoundMs);
    policy = zoztest::QueryBackupPolicy(node, "NODE1", kBoundMs);
    if (fs < 0 || !policy.found) return Fail("no file space or no backup copy group");
    fsId = static_cast<uint32_t>(fs);
    data = zoztest::Pattern(kObjectSize, 9);
    up = true;
    return true;
  }
  // One round's 1 GiB under its own directory: true when every transaction
  // committed.
  bool BackUp(const std::string& hl) {
    bool ok = true;
    WhileReading([&] { ok = benchserver::BackUpObjects(node, fsId, policy, hl, data, kObjects, kPerTxn, kBoundMs).empty(); });
    return ok;
  }
  // The round's objects read back, 16 at a time: the bytes that came back
  // whole.
  int64_t Restore(const std::string& hl) {
    int64_t whole = 0;
    WhileReading([&] {
      std::map<std::string, uint64_t> ids = zoztest::ActiveVersions(node, "NODE1", fsId, hl, kBoundMs);
      auto it = ids.begin();
      while (it != ids.end()) {
        std::map<std::string, uint64_t> part;
        for (int i = 0; i < kPerTxn && it != ids.end(); ++i, ++it) part.insert(*it);
        zoztest::EndTxnAnswer end;
        for (const auto& [id, object] : zoztest::RetrieveWhole(node, part, &end, kBoundMs))
          if (object.status == 0 && object.data.size() == kObjectSize) whole += static_cast<int64_t>(kObjectSize);
      }
    });
    return whole;
  }
};

Pair* ThePair(benchmark::State& state) { return benchserver::StartedOnce<Pair>(state); }

std::string PlainFile() {
  // Kept for the read; removed when the process ends.
  static std::unique_ptr<zoztest::TempDir> dir = std::make_unique<zoztest::TempDir>();
  return dir->file("plain.out");
}

// The plain side of the write: 1 GiB over loopback into a file ended by
// fdatasync.
bool PlainWrite() {
  int out = ::open(PlainFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int64_t got = out >= 0 ? benchsupport::OverLoopback(-1, out, kBytes) : -1;
  if (out >= 0) ::close(out);
  return got == kBytes;
}

// The floor of the write: 1 GiB from a sender over a loopback socket to a
// relay thread, on over a second loopback socket to a receiver that writes
// it into a file, 1 MiB a write, with an fdatasync after every `syncEvery`
// bytes and at the end. True when every byte arrived and every sync held.
bool RelayFloor(int64_t syncEvery) {
  return benchsupport::StreamFloor({}, 1, kBytes, syncEvery, PlainFile() + ".floor");
}

// The plain side of the read: that file back over loopback.
bool PlainRead() {
  int in = ::open(PlainFile().c_str(), O_RDONLY | O_CLOEXEC);
  int64_t got = in >= 0 ? benchsupport::OverLoopback(in, -1, kBytes) : -1;
  if (in >= 0) ::close(in);
  return got == kBytes;
}

void Report(benchmark::State& state, double programSeconds, double plainSeconds) {
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(kBytes);
  state.counters["program_MBps"] = n / programSeconds / 1e6;
  state.counters["plain_MBps"] = n / plainSeconds / 1e6;
  state.counters["ratio"] = plainSeconds / programSeconds;
}

void ServerVolumeWritePaired(benchmark::State& state) {
  Pair* p = ThePair(state);
  if (p == nullptr) return;
  bool ok = true;
  double seconds[3] = {0, 0, 0};  // the program, the plain copy, the floor
  const std::function<bool()> sides[3] = {
      [&] { return p->BackUp("/r" + std::to_string(++p->rounds)); },
      [] { return PlainWrite(); },
      [] { return RelayFloor(static_cast<int64_t>(kObjectSize) * kPerTxn); },
  };
  static int turn = 0;  // the first side rotates from repetition to repetition
  for (auto _ : state) {
    double iteration = 0;
    for (int k = 0; k < 3; ++k) {
      const int side = (turn + k) % 3;
      auto start = std::chrono::steady_clock::now();
      ok = sides[side]() && ok;
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      seconds[side] += s;
      iteration += s;
    }
    ++turn;
    state.SetIterationTime(iteration);
  }
  if (!ok) {
    state.SkipWithError(
        "a backup transaction was not committed, or the plain or the floor's bytes did not all arrive and sync");
    return;
  }
  Report(state, seconds[0], seconds[1]);
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(kBytes);
  state.counters["floor_MBps"] = n / seconds[2] / 1e6;
  state.counters["ratio_at_floor"] = seconds[1] / seconds[2];
  state.counters["floor_ratio"] = seconds[2] / seconds[0];
}

void ServerVolumeReadPaired(benchmark::State& state) {
  Pair* p = ThePair(state);
  if (p == nullptr) return;
  if (p->rounds == 0 && !p->BackUp("/r" + std::to_string(++p->rounds))) {
    state.SkipWithError("nothing to read back");
    return;
  }
  if (!std::filesystem::exists(PlainFile()) && !PlainWrite()) {
    state.SkipWithError("no plain file to read back");
    return;
  }
  bool ok = true;
  double program = 0, plain = 0;
  benchsupport::TakeTurns(
      state, [&] { ok = p->Restore("/r" + std::to_string(p->rounds)) == kBytes && ok; },
      [&] { ok = PlainRead() && ok; }, &program, &plain);
  if (!ok) {
    state.SkipWithError("the restore did not give every object back whole, or the file did not read back");
    return;
  }
  Report(state, program, plain);
}

}  // namespace

BENCHMARK(ServerVolumeWritePaired)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(ServerVolumeReadPaired)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
