// A node's data exported from one server to another over an import
// session, in real processes on loopback: the source SRCX is this benchmark
// program started again in the server role (ExportSourceChild, registered
// only in that process), with the test-side export driver of the export
// tests (tests/exportimport/node_export_driver.h) as its helper; the target
// TGTX is the built program in the server role. Both keep their node data
// in FILE pools of volumes of 2 GiB in scratch directories under TMPDIR.
// NODE1 holds 1 GiB on SRCX, 256 backup versions of 4 MiB stored through
// its node session (set-up, not timed), which SRCX's inventory export
// describes once (XIPrepParms, XIQryObject).
//
// - ExportToServerPaired: in each of three iterations, in turns (the first
//   side rotates): the export of NODE1 from SRCX to TGTX — the driver
//   opens the import on TGTX and writes the stream, each object's data read
//   from SRCX's volumes by XiExportObject; TGTX imports it as it arrives,
//   storing every object into its FILE pool and committing — timed from
//   the request until TGTX's import has ended; and the same 1 GiB through a
//   plain loopback socket into a file of TGTX's pool directory, 1 MiB a
//   write, ended by fdatasync; and the floor of what the export must do
//   beside the plain copy (benchsupport::StreamFloor, as the server-volume
//   write's RelayFloor): the same 1 GiB read from the files of SRCX's own
//   pool directory (1 MiB a read, the page cache as the program finds it),
//   sent over one loopback socket (the export's stream from SRCX to TGTX)
//   into a file of TGTX's pool directory, 1 MiB a write, synced after
//   every 24 MiB, as often as TGTX's import commits (kCommitBytes: the
//   import's byte limit, MOVESIZETHRESH at most XI_MAX_TXN_BYTES, 25 MB,
//   holds 6 objects of 4 MiB), and at its end. The three sides rotate
//   their order from iteration to iteration. Counters: export_MiB/s and
//   plain_MiB/s (the medians), `ratio` (export rate over plain rate, the
//   median iteration's), ratio_worst and ratio_best; floor_MBps (the
//   floor's median rate, 10^6 bytes a second, as the write's),
//   ratio_at_floor (the plain copy's time over the floor's, the median
//   iteration's: the ratio the export would reach at the floor; below 0.7
//   the floor itself stops the goal) and floor_ratio (the export's rate
//   over the floor's, the median iteration's); and load (the 1-minute
//   load average before the first iteration). After each iteration (not timed) TGTX deletes
//   NODE1's file spaces and the benchmark waits, bounded, until their
//   volumes are gone from the scratch directory, so at most one
//   iteration's 1 GiB lies on TGTX. Every wait has a bound; one that passes
//   ends the run with what the servers wrote last. Both servers and their
//   directories end with the benchmark.
//
// Alone:
//   build-rel/bench/zoz_bench --benchmark_filter=ExportToServer
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "bench/server_support.h"
#include "tests/exportimport/node_export_driver.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_group.h"
#include "tests/support/terminal_program.h"

namespace {

using zoztest::Bytes;

constexpr int kBoundMs = 1800000;  // the set-up: storing and describing 1 GiB
// An export's steps: the driver's answer (all of the stream written), then
// the target's end of import, which only has the stream's last records
// left to take; and the deletion of an iteration's data on the target.
constexpr int kExportBoundMs = 600000;
constexpr int kEndBoundMs = 300000;
constexpr int kCleanBoundMs = 600000;
// The target's volume directory after the deletion holds no more than this.
constexpr uintmax_t kCleanBytes = 1u << 20;
constexpr size_t kObjectSize = 4u << 20;
constexpr int kObjects = 256;  // 1 GiB
constexpr int kPerTxn = 16;
constexpr int64_t kBytes = static_cast<int64_t>(kObjectSize) * kObjects;
constexpr int kS = 0, kT = 1;
// Set in the environment of the source, this program started again.
constexpr const char* kSourceEnv = "ZOZ_BENCH_EXPORT_SOURCE";

// The source's half: the program in the server role with the export
// driver's helper. It is registered only where the pair starts it.
const bool kSourceRegistered = [] {
  if (std::getenv(kSourceEnv) != nullptr)
    benchmark::RegisterBenchmark("ExportSourceChild", [](benchmark::State&) {
      zoztest::RunServerRoleWithHelpers(std::chrono::hours(4),
                                        {{"srv-export", nodeexport::ExportToServer, "ExportToServer"}});
    })->Iterations(1);
  return true;
}();

std::string NodeRecordPassword() {
  std::string password = "NODEPW";
  XiEncryptPassword("NODE1", reinterpret_cast<unsigned char*>(password.data()), static_cast<int>(password.size()),
                    0);
  return password;
}

struct Pair {
  bool up = false;
  std::string error;
  std::unique_ptr<zoztest::TempDir> dir;
  std::unique_ptr<zoztest::ServerGroup> group;
  std::string entries;  // the export's stream, as the driver takes it
  std::string sourceVolumes, targetVolumes;

  bool Fail(const std::string& what) {
    error = what;
    return false;
  }
  // True once server i's program has ended (its process is gone or only
  // waits to be reaped).
  bool Ended(int i) { return benchserver::Ended(group->server(i).process()->pid()); }
  // Reads what both servers write while `busy` holds (false when the bound
  // passed first or a server ended), so that neither blocks on a full
  // output pipe.
  bool ReadWhile(const std::function<bool()>& busy, int boundMs) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (busy()) {
      if (std::chrono::steady_clock::now() > limit || Ended(kS) || Ended(kT)) return false;
      for (int i = 0; i < group->size(); ++i) group->server(i).process()->waitForOutput(std::string(1, '\x01'), 5);
    }
    return true;
  }
  // What went wrong, with the servers' state and the last of what each
  // wrote since `from` (their output sizes when the step began).
  std::string Failure(const std::string& what, const size_t (&from)[2]) {
    std::string text = what;
    for (int i : {kS, kT}) {
      std::string out = group->OutputFrom(i, from[i]);
      if (out.size() > 3000) out = "..." + out.substr(out.size() - 3000);
      text += "\n--- " + group->name(i) + " (pid " + std::to_string(group->server(i).process()->pid()) +
              (Ended(i) ? ", ended" : ", running") + ") ---\n" + out;
    }
    return text;
  }
  // The bytes of the files in `path`.
  static uintmax_t Occupied(const std::string& path) {
    uintmax_t total = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
      std::error_code sizeError;
      uintmax_t size = entry.is_regular_file(sizeError) ? entry.file_size(sizeError) : 0;
      if (!sizeError) total += size;
    }
    return total;
  }
  bool Start() {
    dir = std::make_unique<zoztest::TempDir>();
    zoztest::ServerRoleConfig base;
    base.extraOptions = "COMMTIMEOUT 3600\nIDLETIMEOUT 600\n";
    group = std::make_unique<zoztest::ServerGroup>(std::vector<std::string>{"SRCX", "TGTX"}, base);
    zoztest::ServerRoleConfig source = base;
    source.program = zoztest::SelfPath();
    source.args = {"--benchmark_filter=^ExportSourceChild/"};
    source.setEnv[kSourceEnv] = "1";
    source.setEnv["ZOZ_BENCH_CHILD"] = "1";
    group->UseConfig(kS, source);
    if (!group->Start()) return Fail("the servers did not start: " + group->error());
    for (int i : {kS, kT}) {
      const std::string volumes = dir->file(i == kS ? "svols" : "tvols");
      std::filesystem::create_directory(volumes);
      (i == kT ? targetVolumes : sourceVolumes) = volumes;
      const std::pair<std::string, const char*> setup[] = {
          {"register admin EXPADM EXPPW123", "BQX2068I"},
          {"grant authority EXPADM classes=system", "BQX2076I"},
          {"define devclass fileclass devtype=file directory=" + volumes + " maxcapacity=2G mountlimit=4", "BQX2203I"},
          {"define stgpool filepool fileclass maxscratch=50", "BQX2200I"},
          {"update copygroup standard standard standard standard type=backup destination=filepool", "BQX1532I"},
          {"activate policyset standard standard", "BQX1519I"},
      };
      for (const auto& [command, answer] : setup)
        if (!group->Type(i, command, answer, 120000)) return Fail("no answer: " + command);
    }
    if (!group->Type(kS, "register node NODE1 nodepw", "BQX2060I", 120000)) return Fail("NODE1 not registered");
    if (!Store()) return false;
    std::string why;
    std::optional<std::vector<nodeexport::Described>> described =
        nodeexport::Describe(group->port(kS), "EXPADM", "EXPPW123", "NODE1", &why, kBoundMs);
    if (!described || described->size() != static_cast<size_t>(kObjects))
      return Fail("the inventory export did not describe NODE1's objects: " + why);
    nodeexport::PutEntry(&entries, 0, exstream::HeaderRecord(12, 3, "SRCX").Build());
    nodeexport::PutEntry(&entries, 0,
                         exstream::Record(exstream::kNode, 56)
                             .Text(4, exstream::Ebcdic("NODE1"))
                             .Text(8, exstream::Ebcdic("STANDARD"))
                             .Text(12, NodeRecordPassword())
                             .U16(24, 2)
                             .U16(28, 1)
                             .U16(30, 1)
                             .U16(44, 1)
                             .Build());
    nodeexport::PutEntry(&entries, 0, exstream::FileSpaceRecord("NODE1", "/home").Build());
    nodeexport::PutObjectEntries(&entries, *described, [](const nodeexport::Described&) { return kObjectSize; });
    nodeexport::PutEntry(&entries, 0, exstream::TrailerRecord().Build());
    up = true;
    return true;
  }
  // NODE1's 1 GiB on SRCX, 16 objects a transaction.
  bool Store() {
    zoztest::NodeClient node;
    zoztest::NodeSignOnOptions o;
    o.name = "NODE1";
    o.password = "NODEPW";
    if (!node.Connect(group->port(kS)) || !node.SignOn(o)) return Fail("the node could not sign on");
    int64_t fs = zoztest::AddHomeFileSpace(node, kBoundMs);
    zoztest::BackupPolicy policy = zoztest::QueryBackupPolicy(node, "NODE1", kBoundMs);
    if (fs < 0 || !policy.found) return Fail("no file space or no backup copy group");
    const Bytes data = zoztest::Pattern(kObjectSize, 9);
    std::atomic<bool> done{false};
    bool ok = true;
    std::thread worker([&] {
      for (int stored = 0; ok && stored < kObjects; stored += kPerTxn) {
        ok = node.BeginTxn();
        for (int i = 0; ok && i < kPerTxn; ++i) {
          zoztest::BackInsFields f;
          f.fsId = static_cast<uint32_t>(fs);
          f.mcId = policy.mcId;
          f.cgId = policy.cgId;
          f.hl = "/data";
          f.ll = "/o" + std::to_string(stored + i);
          f.owner = "owner";
          ok = node.BackIns(f, data, false, true);
        }
        if (!ok) break;
        std::optional<zoztest::EndTxnAnswer> committed = node.EndTxn(1, false, kBoundMs);
        ok = committed && committed->vote == 1;
      }
      node.SignOff();
      done = true;
    });
    ReadWhile([&] { return !done; }, kBoundMs * 2);
    worker.join();
    return ok || Fail("NODE1's data was not stored");
  }
  // One export of NODE1 to TGTX: "" when TGTX imported every object, else
  // what went wrong.
  std::string Export() {
    const size_t from[2] = {group->server(kS).process()->out().size(), group->server(kT).process()->out().size()};
    const std::string sdir = group->server(kS).dir();
    const std::string told = sdir + "/srv-exported";
    std::remove(told.c_str());
    {
      std::ofstream(sdir + "/srv-export.stream.tmp", std::ios::binary) << entries;
      std::rename((sdir + "/srv-export.stream.tmp").c_str(), (sdir + "/srv-export.stream").c_str());
    }
    zoztest::TellFile(sdir + "/srv-export", group->name(kT) + " EXPADM 0\n");
    std::string answer;
    if (!ReadWhile([&] { return (answer = nodeexport::ReadWhole(told)).empty(); }, kExportBoundMs))
      return Failure("no answer from the export driver", from);
    if (answer.rfind("0\n0 0 ", 0) != 0) return Failure("the export failed: " + answer, from);
    const std::string ended = "BQX0611I";
    if (!ReadWhile([&] { return group->server(kT).process()->out().find(ended, from[kT]) == std::string::npos; },
                   kEndBoundMs))
      return Failure("the import on the target did not end", from);
    std::string log;
    for (char c : group->OutputFrom(kT, from[kT])) {
      if (c == '\n') c = ' ';
      if (c != ' ' || log.empty() || log.back() != ' ') log += c;
    }
    if (log.find("BQX0617I") == std::string::npos || log.find("backup files 256") == std::string::npos)
      return "the import did not take every object: " + log.substr(0, 2000);
    return "";
  }
  // An iteration's data gone from TGTX: NODE1's file spaces deleted and
  // their volumes with them ("" or what went wrong).
  std::string Clean() {
    const size_t from[2] = {group->server(kS).process()->out().size(), group->server(kT).process()->out().size()};
    if (!group->Type(kT, "delete filespace NODE1 *", "BQX0800I", 120000))
      return Failure("the target did not start deleting NODE1's file spaces", from);
    if (!ReadWhile([&] { return Occupied(targetVolumes) > kCleanBytes; }, kCleanBoundMs))
      return Failure("the target's volumes still hold " + std::to_string(Occupied(targetVolumes)) + " bytes", from);
    return "";
  }
};

// The pair lives while the benchmark runs; at its end (or at the process's
// end) both programs are stopped and their directories removed.
std::unique_ptr<Pair>& PairSlot() {
  static std::unique_ptr<Pair> pair;
  return pair;
}

Pair* ThePair(benchmark::State& state) {
  std::unique_ptr<Pair>& pair = PairSlot();
  if (!pair) {
    pair = std::make_unique<Pair>();
    pair->Start();
  }
  if (!pair->up) {
    state.SkipWithError(pair->error.c_str());
    return nullptr;
  }
  return pair.get();
}

// 1 GiB over a loopback pair into `path`, 1 MiB a write, ended by
// fdatasync: the bytes that reached the file.
int64_t PlainCopy(const std::string& path) {
  int sink = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (sink < 0) return -1;
  int64_t arrived = benchsupport::OverLoopback(-1, sink, kBytes);
  ::close(sink);
  ::unlink(path.c_str());
  return arrived;
}

// The bytes between the target's commits in an import: objects are taken
// into a transaction while its bytes stay within the byte limit
// (MOVESIZETHRESH, at most XI_MAX_TXN_BYTES; the servers here keep the
// default, so the bound binds), TXNGROUPMAX (40 by default) being more
// than the objects that fit: 6 objects of 4 MiB, 24 MiB.
constexpr int64_t kCommitBytes =
    static_cast<int64_t>(XI_MAX_TXN_BYTES / kObjectSize) * static_cast<int64_t>(kObjectSize);

// The source's volume files, in the order of their names.
std::vector<std::string> VolumeFiles(const std::string& path) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
    std::error_code typeError;
    if (entry.is_regular_file(typeError)) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

double LoadAverage() {
  double load = -1;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

void ExportToServerPaired(benchmark::State& state) {
  struct EndPair {
    ~EndPair() { PairSlot().reset(); }
  } endPair;
  Pair* p = ThePair(state);
  if (p == nullptr) return;
  const double load = LoadAverage();
  const std::string plainFile = p->targetVolumes + "/plain.copy";
  const std::string floorFile = p->targetVolumes + "/floor.copy";
  std::vector<double> exportSeconds, plainSeconds, floorSeconds;
  std::string failure;
  auto timed = [](const std::function<void()>& pass) {
    auto start = std::chrono::steady_clock::now();
    pass();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  static int turn = 0;  // the first side rotates from iteration to iteration
  for (auto _ : state) {
    double seconds[3] = {0, 0, 0};  // the export, the plain copy, the floor
    const std::function<void()> sides[3] = {
        [&] { failure = p->Export(); },
        [&] {
          if (PlainCopy(plainFile) != kBytes) failure = "the plain copy did not arrive whole";
        },
        [&] {
          if (!benchsupport::StreamFloor(VolumeFiles(p->sourceVolumes), 0, kBytes, kCommitBytes, floorFile))
            failure = "the floor's bytes were not all read from the source's volumes, or did not all arrive and sync";
        },
    };
    for (int k = 0; k < 3 && failure.empty(); ++k) {
      const int side = (turn + k) % 3;
      seconds[side] = timed(sides[side]);
    }
    ++turn;
    if (failure.empty()) failure = p->Clean();
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    exportSeconds.push_back(seconds[0]);
    plainSeconds.push_back(seconds[1]);
    floorSeconds.push_back(seconds[2]);
    state.SetIterationTime(seconds[0] + seconds[1] + seconds[2]);
  }
  const double mib = static_cast<double>(kBytes) / (1 << 20);
  std::vector<double> ratios, exportRates, plainRates, floorRates, atFloor, ofFloor;
  for (size_t i = 0; i < exportSeconds.size(); ++i) {
    exportRates.push_back(mib / exportSeconds[i]);
    plainRates.push_back(mib / plainSeconds[i]);
    ratios.push_back(plainSeconds[i] / exportSeconds[i]);
    floorRates.push_back(static_cast<double>(kBytes) / floorSeconds[i] / 1e6);
    atFloor.push_back(plainSeconds[i] / floorSeconds[i]);
    ofFloor.push_back(floorSeconds[i] / exportSeconds[i]);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["export_MiB/s"] = median(exportRates);
  state.counters["plain_MiB/s"] = median(plainRates);
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_worst"] = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_best"] = ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
  state.counters["floor_MBps"] = median(floorRates);
  state.counters["ratio_at_floor"] = median(atFloor);
  state.counters["floor_ratio"] = median(ofFloor);
  state.counters["load"] = load;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes * 3);
}

}  // namespace

BENCHMARK(ExportToServerPaired)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
