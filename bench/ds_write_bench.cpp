// Disk-pool writes made durable at commit: 64 MiB stored into segments of a
// disk volume (a file in a temporary directory under TMPDIR), in
// transactions of 1 MiB or of all 64 MiB, each committed (the prepare syncs
// the volume before the vote, then the database commits the segment rows
// and the bit vector). Beside it, in the same iteration, the same bytes
// written with pwrite to a plain file in the same directory and forced with
// fdatasync at the same points. `ratio` is the disk-pool time over the
// plain file's.
//
//   build/bench/zoz_bench --benchmark_filter=DsWrite
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/agent_support.h"
#include "bench/bench_support.h"
#include "database/db.h"
#include "kernel/tm.h"
#include "storage/ds.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "table/tb.h"
#include "tests/storage/ss_test_support.h"

namespace {

// Up seeds this pool and defines volume 1 in it, and StoreOne looks it up again by the same number
// for its reservation.
constexpr int32_t kPool = 5;
constexpr int64_t kTotal = 64LL << 20;
// At 262,144 bytes, a commit of 1 MiB takes four pieces and one of 64 MiB takes 256. The plain
// side writes whole pieces only, so the commit size must be a multiple of this.
constexpr int kPiece = 64 * 4096;  // the driver's largest batch

// Filled once by Up and shared by the runs after it; error keeps the reason for a failed start so
// that each later run can report it.
struct State {
  std::string dir;
  std::string error;
  int plainFd = -1;
} g;

// What FreeAll needs to give a segment back in a later transaction, when the storing transaction's
// descriptor is gone.
struct Written {
  int32_t volId, start;
  HiLo64 size;
};

// Writes real zeros instead of only setting a length, so that the timed writes overwrite existing
// data and do not grow the file. The size is rounded up to a whole MiB.
bool FillFile(const std::string& path, int64_t bytes) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::vector<char> zero(1 << 20, 0);
  for (int64_t at = 0; at < bytes; at += static_cast<int64_t>(zero.size()))
    if (::pwrite(fd, zero.data(), zero.size(), at) != static_cast<ssize_t>(zero.size())) return false;
  // Forced here so that the zeros are not left for the first timed sync to write out.
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The static initializer runs the whole start once per process, and a failure is remembered, not
// retried. The order matters: the engine and its objects come before the first transaction, and
// the pool is committed before storage starts.
bool Up() {
  static bool done = [] {
    auto fail = [](const std::string& why) {
      g.error = why;
      return false;
    };
    if (!benchagent::ClaimRole(benchagent::kLocal)) return fail("the agent runs in this process");
    if (!benchsupport::StartKernel()) return fail("the kernel did not start");
    g.dir = benchsupport::EnterTempDir("zozdsbench");
    if (g.dir.empty()) return fail("no scratch directory");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g.dir, ec);
    });
    if (!benchsupport::StartEngine(g.dir, 41, 17, 4096)) return fail("the engine did not start");
    if (DbObjInit(8) != 0 || DbMountObjects() != 0) return fail("the objects did not mount");
    tb::TbInstallLocalBackend();
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) != 0) return fail("no transaction");
    if (ssInstall(t, sstest::InstallDate(), 0) != 0 ||
        sstest::SeedPool(t, sstest::Pool("DISKPOOL", kPool, SS_STRATEGY_DISK, 0)) != 0)
      return fail("the installation failed");
    if (tmEnd(t) != 0) return fail("the installation did not commit");
    if (ssInit(0) != 0 || DsInit() != 0) return fail("storage did not start");
    std::string volume = g.dir + "/disk1.dsk", plain = g.dir + "/plain.dat";
    // The volume gets 72 MiB for the 64 MiB an iteration stores; this suffices for several
    // iterations only because FreeAll empties it after each.
    if (!FillFile(volume, kTotal + (8LL << 20)) || !FillFile(plain, kTotal)) return fail("no volume file");
    if (tmBegin(&t) != 0 || DsDefineVol(t, 1, kPool, volume.c_str(), 0, "BENCH") != 0 || tmEnd(t) != 0)
      return fail("the volume was not defined");
    if (tmBegin(&t) != 0) return fail("no transaction");
    int rc = DsVaryOnDisk(t, 1, nullptr);
    tmEnd(t);
    if (rc != 0) return fail("the volume was not varied on");
    // The volume may still be coming online after the commit, so it is polled every millisecond,
    // for at least 30 seconds before giving up.
    for (int i = 0; i < 30000 && dsIsOnline(1) == 0; ++i) usleep(1000);
    if (dsIsOnline(1) == 0) return fail("the volume did not come online");
    // Opened without O_TRUNC, which would throw away the blocks just filled.
    g.plainFd = ::open(plain.c_str(), O_RDWR);
    return g.plainFd >= 0 ? true : fail("no plain file");
  }();
  return done;
}

// One transaction storing `bytes` from `data`: 0, or a failure.
int StoreOne(const unsigned char* data, int64_t bytes, std::vector<Written>* segs) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return -1;
  ssTxnDesc* s = SsParticipate(t);
  s->reservation = SsFindPool(kPool);
  // The size is passed low word first: 1 MiB becomes {1048576, 0}.
  int rc = DsReserveSpace(s, 0, HiLo64{static_cast<uint32_t>(bytes), static_cast<uint32_t>(bytes >> 32)},
                          nullptr, 0);
  if (rc == 0) rc = DsAllocSeg(s);
  // The position moves by what was actually taken, so a piece accepted in part continues from
  // where it stopped.
  for (int64_t at = 0; rc == 0 && at < bytes;) {
    int32_t n = static_cast<int32_t>(bytes - at < kPiece ? bytes - at : kPiece), wrote = 0;
    // The source offset wraps at 1 MiB, so a 64 MiB transaction sends the same buffer 64 times.
    rc = DsWriteSeg(s, data + (at % (kPiece * 4)), n, &wrote);
    // Nothing written means the current segment is full: it is applied, a new one is allocated,
    // and the same piece is offered again.
    if (rc == 0 && wrote == 0 && (rc = DsApplySeg(s)) == 0) rc = DsAllocSeg(s);
    at += wrote;
  }
  // The loop applies a segment only when it is full, so the last one is still open here.
  if (rc == 0) rc = DsApplySeg(s);
  if (rc == 0) rc = DsReleaseSpace(s);
  for (int i = 0; rc == 0 && i < s->numSegs; ++i)
    segs->push_back({s->segs[i].volId, s->segs[i].start, s->segs[i].size});
  if (rc != 0) {
    tmAbort(t);
    return rc;
  }
  return tmEnd(t);
}

// Frees every recorded segment in one transaction; a single failure aborts them all and leaves the
// list as it was.
int FreeAll(std::vector<Written>* segs) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return -1;
  ssTxnDesc* s = SsParticipate(t);
  for (const Written& w : *segs)
    if (DsDeallocSeg(s, w.volId, w.start, 0, w.size) != 0) {
      tmAbort(t);
      return -1;
    }
  segs->clear();
  return tmEnd(t);
}

void BM_DsWritePaired(benchmark::State& state) {
  if (!Up()) {
    state.SkipWithError(g.error.c_str());
    return;
  }
  const int64_t perCommit = state.range(0);
  std::vector<unsigned char> data(kPiece * 4);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
  std::vector<Written> segs;
  double dsSeconds = 0, plainSeconds = 0;
  for (auto _ : state) {
    auto a = std::chrono::steady_clock::now();
    for (int64_t done = 0; done < kTotal; done += perCommit)
      if (StoreOne(data.data(), perCommit, &segs) != 0) {
        state.SkipWithError("a store failed");
        return;
      }
    auto b = std::chrono::steady_clock::now();
    // Syncs after every perCommit bytes, matching the other side's commits: 64 syncs for 1 MiB,
    // one for 64 MiB.
    for (int64_t done = 0; done < kTotal; done += perCommit) {
      for (int64_t at = 0; at < perCommit; at += kPiece)
        if (::pwrite(g.plainFd, data.data() + (at % (kPiece * 4)), kPiece, done + at) != kPiece) {
          state.SkipWithError("a plain write failed");
          return;
        }
      if (::fdatasync(g.plainFd) != 0) {
        state.SkipWithError("fdatasync failed");
        return;
      }
    }
    auto c = std::chrono::steady_clock::now();
    dsSeconds += std::chrono::duration<double>(b - a).count();
    plainSeconds += std::chrono::duration<double>(c - b).count();
    // Freeing stays out of the benchmark's own time; the two sums come from separate clock
    // readings and are unaffected.
    state.PauseTiming();
    if (FreeAll(&segs) != 0) {
      state.SkipWithError("the segments could not be freed");
      return;
    }
    state.ResumeTiming();
  }
  double mb = static_cast<double>(kTotal) / 1048576.0 * static_cast<double>(state.iterations());
  state.counters["ds_MBps"] = dsSeconds > 0 ? mb / dsSeconds : 0;
  state.counters["fdatasync_MBps"] = plainSeconds > 0 ? mb / plainSeconds : 0;
  // A ratio of times, so 2 means that the disk pool took twice as long as the plain file.
  state.counters["ratio"] = plainSeconds > 0 ? dsSeconds / plainSeconds : 0;
}
BENCHMARK(BM_DsWritePaired)->Arg(1 << 20)->Arg(kTotal)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
