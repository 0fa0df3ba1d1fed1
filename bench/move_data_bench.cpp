// MOVE DATA in the server role, in real processes on loopback: the built
// program in the server role with two FILE primary pools of one device
// class (volumes of 2 GiB in a scratch directory under TMPDIR), 1 GiB of
// node data backed up into the first once by this process as the client
// node (objects of 4 MiB, 16 a transaction).
//
// - MoveDataPaired: each iteration moves every volume of the pool that
//   holds the data into the other pool (MOVE DATA ... STGPOOL=, to its end
//   message), so the data goes from one pool to the other and back; and,
//   in turns with it (the side that goes first alternating), copies the
//   volume files that hold the data at that moment (the move's source
//   volumes before it, the ones it wrote after it) into new files of the
//   same directory, 1 MiB a write, one fdatasync a file (the plain copy of
//   the StgPool benchmarks).
//
// A move that ends otherwise (a failure end message of the move's process,
// or a refusal of the command) ends the run at once with that line as its
// error, instead of waiting out the move's bound for message 1141.
//
// The iteration's time is the move's. Counters: `move_MBps`, `copy_MBps`
// over the iterations; `ratio` (move rate ÷ copy rate, the median of the
// iterations' ratios) with `ratio_worst`, `ratio_best`. Alone:
//   build/bench/zoz_bench --benchmark_filter=MoveData
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/server_support.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

constexpr int kBoundMs = 1800000;
constexpr size_t kObjectSize = 4u << 20;
constexpr int kObjects = 256;  // 1 GiB
constexpr int kPerTxn = 16;
const char* const kPools[2] = {"movepool1", "movepool2"};
// The lines that end a move without its end message 1141: the process's
// failure ends (the result codes' messages of the move's thread), and the
// command's own refusals before a process starts (each a BQXnnnnE naming
// the command, "MOVE DATA: ...", or the volume: "Volume ... contains no
// data", "cannot be moved into").
const std::vector<std::string> kMoveFailures = {
    "BQX1143W", "BQX1144E", "BQX1145E", "BQX1146E", "BQX1147E", "BQX1148E", "BQX1149E", "BQX1150E", "BQX1151E",
    "BQX1152E", "BQX1153E", "BQX1154E", "BQX1155E", "BQX1156E", "BQX1160E", "BQX2209E", "BQX2118E", "E MOVE DATA:"};

using benchserver::Type;

struct Pools : benchserver::VolumeServer {
  int holder = 0;  // the pool of kPools that holds the data now

  bool Start() {
    Prepare();
    const std::string setup[][2] = {
        {"define devclass seqfile devtype=file mountlimit=8 maxcapacity=2G directory=" + volumes, "BQX2203I"},
        {std::string("define stgpool ") + kPools[0] + " seqfile maxscratch=200", "BQX2200I"},
        {std::string("define stgpool ") + kPools[1] + " seqfile maxscratch=200", "BQX2200I"},
        {std::string("update copygroup standard standard standard standard type=backup destination=") + kPools[0],
         "BQX1532I"},
        {"activate policyset standard standard", "BQX1519I"},
        {"register node node1 nodepw", "BQX2060I"},
    };
    const std::string failed = benchserver::StartAndSetUp(*server, "COMMTIMEOUT 3600\nIDLETIMEOUT 600\n", setup);
    if (!failed.empty()) return Fail(failed);
    const std::string unstored =
        benchserver::SignOnAndStore(*server, "/big", kObjectSize, kObjects, kPerTxn, kBoundMs);
    if (!unstored.empty()) return Fail(unstored);
    up = true;
    return true;
  }

  // The volume files of the directory: every volume of the pool holding the
  // data, since a volume emptied by a move goes with it.
  std::vector<std::string> VolumeFiles() const {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(volumes))
      if (entry.is_regular_file() && entry.path().extension() != ".out") files.push_back(entry.path().string());
    return files;
  }
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void MoveDataPaired(benchmark::State& state) {
  Pools* p = benchserver::StartedOnce<Pools>(state);
  if (p == nullptr) return;
  std::vector<char> buffer(1 << 20);
  std::vector<double> ratios;
  double moveSeconds = 0, copySeconds = 0;
  int64_t movedBytes = 0, copiedBytes = 0;
  int turn = 0;
  for (auto _ : state) {
    const std::vector<std::string> files = p->VolumeFiles();
    int64_t bytes = 0;
    for (const std::string& f : files) bytes += static_cast<int64_t>(std::filesystem::file_size(f));
    if (files.empty() || bytes <= 0) {
      state.SkipWithError("no volume holds the data");
      return;
    }
    double move = 0, copy = 0;
    std::string failure;  // what ended a move that did not end well
    auto doMove = [&] {
      const auto start = std::chrono::steady_clock::now();
      const std::string to = kPools[1 - p->holder];
      for (const std::string& v : files) {
        failure = benchserver::TypeUntilEnd(*p->server, "move data " + v + " stgpool=" + to, "BQX1141I",
                                            kMoveFailures, kBoundMs);
        if (!failure.empty()) return false;
      }
      move = Seconds(start);
      p->holder = 1 - p->holder;
      return true;
    };
    // The volume files that hold the data when the copy runs: before the
    // move its source volumes, after it the volumes it wrote (the source
    // ones are gone with it); the same bytes either way.
    int64_t copiedNow = 0;
    auto doCopy = [&] {
      const std::vector<std::string> now = p->VolumeFiles();
      const auto start = std::chrono::steady_clock::now();
      int n = 0;
      for (const std::string& from : now) {
        const int64_t got =
            benchserver::PlainCopy(from, p->volumes + "/plain" + std::to_string(n++) + ".out", buffer, INT64_MAX);
        if (got < 0) return false;
        copiedNow += got;
      }
      copy = Seconds(start);
      return copiedNow > 0;
    };
    const bool moveFirst = (turn++ % 2) == 0;
    if (moveFirst ? !doMove() : !doCopy()) {
      state.SkipWithError(moveFirst ? failure.c_str() : "cannot open the files");
      return;
    }
    if (moveFirst ? !doCopy() : !doMove()) {
      state.SkipWithError(moveFirst ? "cannot open the files" : failure.c_str());
      return;
    }
    state.SetIterationTime(move);
    moveSeconds += move;
    copySeconds += copy;
    movedBytes += bytes;
    copiedBytes += copiedNow;
    // Rates: the moved volumes and the copied ones may differ by a few
    // pages of their ends.
    ratios.push_back((static_cast<double>(bytes) / move) / (static_cast<double>(copiedNow) / copy));
  }
  state.SetBytesProcessed(movedBytes);
  if (moveSeconds > 0 && copySeconds > 0) {
    state.counters["move_MBps"] = static_cast<double>(movedBytes) / 1e6 / moveSeconds;
    state.counters["copy_MBps"] = static_cast<double>(copiedBytes) / 1e6 / copySeconds;
  }
  benchserver::Spread(ratios, state, "ratio", true, "ratio");
}

}  // namespace

BENCHMARK(MoveDataPaired)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
