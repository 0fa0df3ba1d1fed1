// BACKUP STGPOOL in the server role, in real processes on loopback: the
// built program in the server role with a FILE primary pool and FILE copy
// pools (volumes of 2 GiB in a scratch directory under TMPDIR), 1 GiB of
// node data backed up into the primary pool once by this process as the
// client node (objects of 4 MiB, 16 a transaction).
//
// - StgPoolBackupFile: BACKUP STGPOOL ... WAIT=YES of the whole primary
//   pool into a new copy pool each iteration (the pool's definition is not
//   timed).
// - StgPoolPlainFileCopy: the primary pool's volume files copied into new
//   files of the same directory, 1 MiB a write, one fdatasync a file.
//
// The ratio of the two rates is the copy engine's efficiency over a plain
// copy of the same bytes. Alone:
//   build/bench/zoz_bench --benchmark_filter=StgPool
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/server_support.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

using zoztest::Bytes;

constexpr int kBoundMs = 1800000;
constexpr size_t kObjectSize = 4u << 20;
constexpr int kObjects = 256;  // 1 GiB
constexpr int kPerTxn = 16;

using benchserver::Type;

struct Pools : benchserver::VolumeServer {
  std::vector<std::string> primaryFiles;
  int copies = 0;

  bool Start() {
    Prepare();
    const std::string setup[][2] = {
        {"define devclass seqfile devtype=file mountlimit=8 maxcapacity=2G directory=" + volumes, "BQX2203I"},
        {"define stgpool seqpool seqfile maxscratch=200", "BQX2200I"},
        {"update copygroup standard standard standard standard type=backup destination=seqpool", "BQX1532I"},
        {"activate policyset standard standard", "BQX1519I"},
        {"register node node1 nodepw", "BQX2060I"},
    };
    const std::string failed = benchserver::StartAndSetUp(*server, "COMMTIMEOUT 3600\nIDLETIMEOUT 600\n", setup);
    if (!failed.empty()) return Fail(failed);
    const std::string unstored =
        benchserver::SignOnAndStore(*server, "/big", kObjectSize, kObjects, kPerTxn, kBoundMs);
    if (!unstored.empty()) return Fail(unstored);
    for (const auto& entry : std::filesystem::directory_iterator(volumes))
      if (entry.is_regular_file()) primaryFiles.push_back(entry.path().string());
    up = true;
    return true;
  }
};

Pools* TheServer(benchmark::State& state) { return benchserver::StartedOnce<Pools>(state); }

const int64_t kBytes = static_cast<int64_t>(kObjectSize) * kObjects;

void StgPoolBackupFile(benchmark::State& state) {
  Pools* p = TheServer(state);
  if (p == nullptr) return;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string pool = "copy" + std::to_string(++p->copies);
    if (!Type(*p->server, "define stgpool " + pool + " seqfile pooltype=copy maxscratch=200", "BQX2200I")) {
      state.SkipWithError("the copy pool could not be defined");
      return;
    }
    state.ResumeTiming();
    if (!Type(*p->server, "backup stgpool seqpool " + pool + " wait=yes", "BQX1214I", kBoundMs)) {
      state.SkipWithError("the backup did not end");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

void StgPoolPlainFileCopy(benchmark::State& state) {
  Pools* p = TheServer(state);
  if (p == nullptr) return;
  std::vector<char> buffer(1 << 20);
  int64_t copied = 0;
  for (auto _ : state) {
    int n = 0;
    for (const std::string& from : p->primaryFiles) {
      const std::string to = p->volumes + "/plain" + std::to_string(n++) + ".out";
      const int64_t got = benchserver::PlainCopy(from, to, buffer, INT64_MAX);
      if (got < 0) {
        state.SkipWithError("cannot open the files");
        return;
      }
      copied += got;
    }
  }
  state.SetBytesProcessed(copied);
}

}  // namespace

BENCHMARK(StgPoolBackupFile)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StgPoolPlainFileCopy)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
