// Forced commits of the recovery log: each commit is logWrite of a 200-byte
// record and logForce of its Lsn, by 1, 8 or 64 writer threads at once, on a
// LOG volume file in a temporary directory (under TMPDIR, default /tmp).
// The one writer thread serves every queued force with one batch write and
// one fdatasync, so concurrent writers share a sync (group commit). Beside
// it the ceiling: a 4 KB pwrite plus fdatasync on a file of the same kind in
// the same directory. The figures are commits (or syncs) per second.
//
// BM_LogCommitPaired measures both in the same iteration, alternating
// rounds of commits with rounds of syncs, so that a disk whose speed swings
// (other work on the machine) weighs on both alike; its `ratio` is the
// commit rate over the sync rate.
//
//   build-rel/bench/zoz_bench --benchmark_filter='LogCommit|Fdatasync'
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include "database/bd.h"
#include "database/log.h"
#include "database/log_int.h"
#include "database/lvm.h"
#include "database/lvm_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"

namespace {

constexpr int kRecordBytes = 200;
constexpr int kLogMb = 65;  // 16 partitions: 64 segments

std::string g_dir;

// The benchmark's directory goes with the process (its volumes are 70 MB).
void RemoveDirectory() {
  for (const char* name : {"log1.dsm", "db1.dsm", "zozuzar.dsk", "sync.dsm", "paired.dsm"})
    unlink((g_dir + "/" + name).c_str());
  rmdir(g_dir.c_str());
}

// The kernel, the output service (console to /dev/null), the volume manager
// with one LOG and one database volume, and the log formatted and mounted:
// once per process. True when the log is up.
bool LogUp() {
  static bool up = [] {
    if (!benchsupport::StartKernel()) return false;
    g_dir = benchsupport::EnterTempDir("zozlogbench");
    if (g_dir.empty()) return false;
    std::atexit(RemoveDirectory);
    if (!benchsupport::InstallVolumes(g_dir, kLogMb, 5)) return false;
    return logInit(64, 128, 0, 1) == 0;
  }();
  return up;
}

struct Writers {
  int commits = 0;  // per thread
  std::atomic<int> failed{0};
};

int CommitThread(void* argument) {
  auto* w = static_cast<Writers*>(argument);
  unsigned char body[kRecordBytes];
  std::memset(body, 0x5C, sizeof(body));
  for (int i = 0; i < w->commits; ++i) {
    Lsn lsn{};
    if (logWrite(LOG_OWNER_TM, body, kRecordBytes, &lsn) != 0) {
      w->failed.fetch_add(1);
      return 1;
    }
    logForce(lsn);
  }
  return 0;
}

// `threads` writers of `w->commits` commits each, started together and
// joined.
void RunWriters(int threads, Writers* w) {
  std::vector<int> numbers(threads, 0);
  for (int t = 0; t < threads; ++t)
    if (pkBeginNamedThread(CommitThread, w, nullptr, &numbers[t], "LogCommitBench") != 0) w->failed.fetch_add(1);
  for (int t = 0; t < threads; ++t)
    if (numbers[t] != 0) pkJoinThread(numbers[t]);
}

// A file `name` of the log volume's kind in the benchmark's directory,
// opened: its descriptor (its path in *path), or -1 after the benchmark's
// error.
int OpenSyncFile(benchmark::State& state, const char* name, std::string* path) {
  if (!LogUp()) {
    state.SkipWithError("the recovery log could not be started");
    return -1;
  }
  *path = g_dir + "/" + name;
  if (psFormatFile(path->c_str(), "9", PS_UNIT_MB, PS_KIND_LOG) != 0) {
    state.SkipWithError("the file could not be formatted");
    return -1;
  }
  return open(path->c_str(), O_RDWR);
}

// One iteration: `threads` writers of `commits` commits each, started
// together and joined; the log is truncated to its head between iterations
// so that it never fills.
void BM_LogCommit(benchmark::State& state) {
  if (!LogUp()) {
    state.SkipWithError("the recovery log could not be started");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  Writers w;
  w.commits = std::max(1, 2048 / threads);
  int64_t commits = 0;
  for (auto _ : state) {
    RunWriters(threads, &w);
    commits += static_cast<int64_t>(threads) * w.commits;
    state.PauseTiming();
    logTruncate(logHeadLsn());
    state.ResumeTiming();
  }
  if (w.failed.load() != 0) state.SkipWithError("a commit failed");
  state.SetItemsProcessed(commits);
  state.counters["commits/s"] = benchmark::Counter(static_cast<double>(commits), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogCommit)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

// The ceiling: one 4 KB page written and synced per call, on a file of the
// log volume's kind in the same directory.
void BM_Fdatasync(benchmark::State& state) {
  std::string path;
  int fd = OpenSyncFile(state, "sync.dsm", &path);
  if (fd < 0) return;
  std::vector<unsigned char> page(4096, 0x5C);
  int64_t syncs = 0;
  off_t offset = 256 * 4096;
  for (auto _ : state) {
    if (pwrite(fd, page.data(), page.size(), offset) != static_cast<ssize_t>(page.size()) || fdatasync(fd) != 0) {
      state.SkipWithError("write or sync failed");
      break;
    }
    ++syncs;
  }
  close(fd);
  unlink(path.c_str());
  state.SetItemsProcessed(syncs);
  state.counters["syncs/s"] = benchmark::Counter(static_cast<double>(syncs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Fdatasync)->UseRealTime();

int64_t NowUs() {
  PkTime t;
  pkGetTime(&t);
  return static_cast<int64_t>(t.seconds) * 1000000 + t.microseconds;
}

// Rounds of commits (64 by one writer, 32 by each of 8 or 64 writers) and of
// 64 syncs of one 4 KB page, one after the other; each kind's time is summed
// on its own.
void BM_LogCommitPaired(benchmark::State& state) {
  std::string path;
  int fd = OpenSyncFile(state, "paired.dsm", &path);
  if (fd < 0) return;
  std::vector<unsigned char> page(4096, 0x5C);
  const int threads = static_cast<int>(state.range(0));
  Writers w;
  w.commits = threads == 1 ? 64 : 32;
  int64_t commits = 0, syncs = 0, commitUs = 0, syncUs = 0;
  for (auto _ : state) {
    for (int round = 0; round < 8; ++round) {
      int64_t start = NowUs();
      RunWriters(threads, &w);
      int64_t middle = NowUs();
      for (int i = 0; i < 64; ++i) {
        if (pwrite(fd, page.data(), page.size(), 256 * 4096) != static_cast<ssize_t>(page.size()) || fdatasync(fd) != 0)
          w.failed.fetch_add(1);
      }
      int64_t end = NowUs();
      commits += static_cast<int64_t>(threads) * w.commits;
      syncs += 64;
      commitUs += middle - start;
      syncUs += end - middle;
      state.SetIterationTime(static_cast<double>(end - start) / 1e6);
    }
    state.PauseTiming();
    logTruncate(logHeadLsn());
    state.ResumeTiming();
  }
  close(fd);
  unlink(path.c_str());
  if (w.failed.load() != 0) state.SkipWithError("a commit or a sync failed");
  double commitRate = commitUs > 0 ? static_cast<double>(commits) * 1e6 / static_cast<double>(commitUs) : 0;
  double syncRate = syncUs > 0 ? static_cast<double>(syncs) * 1e6 / static_cast<double>(syncUs) : 0;
  state.counters["commits/s"] = commitRate;
  state.counters["syncs/s"] = syncRate;
  state.counters["ratio"] = syncRate > 0 ? commitRate / syncRate : 0;
}
BENCHMARK(BM_LogCommitPaired)->Arg(1)->Arg(8)->Arg(64)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
