// Restart time of the database engine after 16, 64 and 256 MB of recovery
// log written since the last checkpoint, beside a plain sequential read of
// the same log bytes from the LOG volume file. The log is filled with
// committed transactions that each rewrite eight page images (4 KB records,
// the largest common kind); the engine is then dropped without a flush, as
// a crash leaves it, and started again: lvmInit, the log mount and dbInit
// with its restart recovery. The page cache of the volume files is dropped
// before each side, as after a machine's restart: both read from the disk.
// Four iterations a size, the two sides taking turns at going first.
// `ratio` is the restart time over the read time (sums of the iterations;
// `ratio_median`, `_worst`, `_best` over each iteration's); `cpu_ratio` the processor
// time of the process during the restart over that of the read; `lvm_s` the
// part of the restart that the volume manager's start takes. The recovery's
// scans read the log ahead of the redo on a thread of their own
// (database/README.md, "Recovery log reader"): `scan_read_s` is the time
// their batch reads took there, the restart's own read of its log (the
// floor of the recovery, which cannot end before its last page is read),
// `scan_wait_s` the part of it the redo waited for, `own_reads` the batches
// the redo read itself because no reader had begun them, and `read_ratio` the
// restart's own read over the plain read of the same bytes: what the
// system's reading costs the restart beyond what it cost the anchor.
// `slot_read_s` is the plain read again after the first page of every
// segment slot was read and left in the page cache, as the log's mount
// left them before it gave them up again once its segment table is built:
// the read the restart's own met then, kept to show what the cached pages
// cost, and `ratio_at_floor` the restart over it (below 1 now that the
// restart's read is the plain one). Neither side is the first or the
// second read of the log after the fill: the first (`first_read_s`,
// untimed otherwise) pays for memory the system took back from the pages
// the fill wrote, several times a later read on this virtual machine, and
// the second (`second_read_s`) still pays for it in some runs; both sides
// follow them, each after a drop of the cache.
// `start_floor_s` is what no start of these volumes saves beside its log
// (StartFloor: the cold read of the fixed-area pages the start reads, the
// cold read of the first page of every segment slot of the LOG volume, all
// at once past the cache, as the log's mount must read them, a
// page written and synced for each copy as the start-up checkpoint forces
// them, the volume list's write, sync, rename and directory sync), and
// `start_floor_ratio_median` (`_worst`, `_best`) each iteration's restart
// over the plain read plus that floor. `redo_floor_s` is the redo's own
// floor beside its read (RedoFloor: the same bytes read ahead on a thread
// of their own while the calling thread copies each 4 KB twice, as the
// redo copies each page image, into its record and into the page's
// frame), and `redo_floor_ratio_median` (`_worst`, `_best`) each
// iteration's restart over that floor plus `start_floor_s`.
// `floors_ratio_median` (`_worst`, `_best`) is each iteration's two floors
// together over its plain read: what a restart that does the start's work
// before its redo's read cannot go below in `ratio`. The redo's read
// cannot begin before the mount's slot pages are in (only they tell where
// the log lies), and a read of the log beside the start's forces stalls
// on this machine (bench/README.md, "the floor beside the read").
//
//   build/bench/zoz_bench --benchmark_filter=DbRestart
//
// It runs alone in its process (the other database benchmarks keep their own
// volume manager and log); a run of more than this benchmark starts it in a
// process of its own (bench/README.md).
#include <fcntl.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "database/bd.h"
#include "database/bd_int.h"
#include "database/buf.h"
#include "database/buf_int.h"
#include "database/db_int.h"
#include "database/log.h"
#include "database/log_int.h"
#include "database/lvm.h"
#include "database/lvm_int.h"
#include "kernel/tm.h"
#include "kernel/tm_int.h"
#include "kernel/strutil.h"

namespace {

constexpr int kLogMb = 1 + 4 * 80;  // 80 partitions: room for 256 MB and the reserve
constexpr int kPages = 64;

// A buffer aligned to a page.
class AlignedBuffer {
 public:
  explicit AlignedBuffer(size_t size) : size_(size), bytes_(static_cast<char*>(std::aligned_alloc(4096, size))) {}
  ~AlignedBuffer() { std::free(bytes_); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  char* data() { return bytes_; }
  size_t size() const { return size_; }

 private:
  size_t size_;
  char* bytes_;
};

// The processor time of the whole process so far, in seconds.
double ProcessCpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The file's pages written out and dropped from the page cache.
void DropCache(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

// The engine started again; *lvmSeconds gets the volume manager's part (its
// start-up checkpoint included), the rest is the log's mount and the redo.
bool Start(double* lvmSeconds) {
  pkSetServerRole(1);
  auto t0 = std::chrono::steady_clock::now();
  if (lvmInit(0, 0, 0, 0) != 0) return false;
  *lvmSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return tmInit(8, 0) == 0 && dbInit(0, 256, 0, 0, 0, 0, 0, 0, 0) == 0;
}

// The time the started log's scans spent in their reads ahead and the
// time they waited for them, in seconds, and the batches they read
// themselves, no reader having begun them (a fresh mount counts from 0).
void ScanTimes(double* readSeconds, double* waitSeconds, double* ownReads) {
  LogVars* lv = LogAnchor();
  if (lv == nullptr) return;
  pkAcquireMutex(&lv->mutex);
  *readSeconds += static_cast<double>(lv->scanAheadReadUs) / 1e6;
  *waitSeconds += static_cast<double>(lv->scanAheadWaitUs) / 1e6;
  *ownReads += static_cast<double>(lv->scanOwnReads);
  pkReleaseMutex(&lv->mutex);
}

// The log's bytes read in order from the file, 256 KB at a time, into a
// page-aligned buffer as the engine's scan buffer is (the kernel's copy
// into a buffer off a cache line's alignment can be several times slower,
// which would flatter the ratio): the seconds it took; *cpu (when given)
// gets the processor time added.
double PlainRead(const std::string& logPath, int64_t bytes, double* cpu) {
  int fd = open(logPath.c_str(), O_RDONLY);
  AlignedBuffer buffer(256 * 1024);
  double c1 = ProcessCpu();
  auto r0 = std::chrono::steady_clock::now();
  off_t at = static_cast<off_t>(LVM_FIXED_PAGES) * LVM_PAGE_SIZE;
  for (int64_t done = 0; fd >= 0 && done < bytes; done += static_cast<int64_t>(buffer.size()))
    if (buffer.data() == nullptr || pread(fd, buffer.data(), buffer.size(), at + done) <= 0) break;
  auto r1 = std::chrono::steady_clock::now();
  if (cpu != nullptr) *cpu += ProcessCpu() - c1;
  if (fd >= 0) close(fd);
  return std::chrono::duration<double>(r1 - r0).count();
}

// The first page of each 1 MB segment slot of the LOG volume (its 80
// partitions of four slots lie one after the other past the fixed area).
void ReadSlotHeads(const std::string& logPath) {
  int fd = open(logPath.c_str(), O_RDONLY);
  AlignedBuffer page(LVM_PAGE_SIZE);
  for (int slot = 0; fd >= 0 && slot < kLogMb - 1; ++slot) {
    off_t at = static_cast<off_t>(LVM_FIXED_PAGES) * LVM_PAGE_SIZE + (static_cast<off_t>(slot) << 20);
    if (pread(fd, page.data(), page.size(), at) <= 0) break;
  }
  if (fd >= 0) close(fd);
}

// The start's own floor beside its log: what no start of these volumes
// saves, in seconds. The volume files' fixed-area pages that the start
// reads (pages 1 to 47, one read a file, the cache dropped before), the
// first page of each segment slot of the LOG volume (which slot holds
// which part of the log only the slot's own first page tells, so a mount
// reads all of them: handed to the system at once past its cache and
// waited for once, as the mount reads them where the system offers it), one
// page written and synced for each copy (the start-up checkpoint forces
// every copy before the new volume list may replace the old), and the new
// list written, synced and renamed over the old with its directory synced.
// The writes go to scratch files of the same directory.
double StartFloor(const std::string& dir) {
  const auto t0 = std::chrono::steady_clock::now();
  AlignedBuffer pages(47 * LVM_PAGE_SIZE);
  for (const char* name : {"/log1.dsm", "/db1.dsm"}) {
    int fd = open((dir + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || pread(fd, pages.data(), pages.size(), LVM_PAGE_SIZE) <= 0) std::fprintf(stderr, "floor read\n");
    if (fd >= 0) close(fd);
  }
  int logFd = open((dir + "/log1.dsm").c_str(), O_RDONLY | O_CLOEXEC);
  const auto slotHead = [](int slot) {
    return static_cast<off_t>(LVM_FIXED_PAGES) * LVM_PAGE_SIZE + (static_cast<off_t>(slot) << 20);
  };
  // As the mount reads them: all at once past the cache through the
  // driver's gathered read, one wait for all; where the system offers no
  // such read, announced, read and given up one by one.
  int directFd = open((dir + "/log1.dsm").c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  bool together = false;
  if (directFd >= 0 && bd::RingRead(nullptr, 0) == 0) {
    AlignedBuffer heads(static_cast<size_t>(kLogMb - 1) * LVM_PAGE_SIZE);
    std::vector<struct iovec> segments(kLogMb - 1);
    std::vector<BdReadOrder> orders(kLogMb - 1);
    for (int slot = 0; slot < kLogMb - 1; ++slot) {
      segments[slot] = iovec{heads.data() + static_cast<size_t>(slot) * LVM_PAGE_SIZE, LVM_PAGE_SIZE};
      orders[slot] = BdReadOrder{directFd, slotHead(slot), &segments[slot], 1, 0};
    }
    together = bd::RingRead(orders.data(), kLogMb - 1) == 0;
    for (int slot = 0; together && slot < kLogMb - 1; ++slot)
      if (orders[slot].moved != LVM_PAGE_SIZE) std::fprintf(stderr, "floor slot\n");
  }
  if (directFd >= 0) close(directFd);
  for (int slot = 0; !together && logFd >= 0 && slot < kLogMb - 1; ++slot)
    posix_fadvise(logFd, slotHead(slot), LVM_PAGE_SIZE, POSIX_FADV_WILLNEED);
  for (int slot = 0; !together && logFd >= 0 && slot < kLogMb - 1; ++slot)
    if (pread(logFd, pages.data(), LVM_PAGE_SIZE, slotHead(slot)) != LVM_PAGE_SIZE) std::fprintf(stderr, "floor slot\n");
  for (int slot = 0; !together && logFd >= 0 && slot < kLogMb - 1; ++slot)
    posix_fadvise(logFd, slotHead(slot), LVM_PAGE_SIZE, POSIX_FADV_DONTNEED);
  if (logFd >= 0) close(logFd);
  for (const char* name : {"/floor1.out", "/floor2.out"}) {
    int fd = open((dir + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || pwrite(fd, pages.data(), LVM_PAGE_SIZE, LVM_PAGE_SIZE) != LVM_PAGE_SIZE || fdatasync(fd) != 0)
      std::fprintf(stderr, "floor write\n");
    if (fd >= 0) close(fd);
  }
  const std::string list = dir + "/floor.lst";
  int fd = open((list + ".new").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, pages.data(), 512) != 512 || fsync(fd) != 0) std::fprintf(stderr, "floor list\n");
  if (fd >= 0) close(fd);
  if (rename((list + ".new").c_str(), list.c_str()) != 0) std::fprintf(stderr, "floor rename\n");
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (const char* name : {"/floor1.out", "/floor2.out", "/floor.lst"}) unlink((dir + name).c_str());
  return seconds;
}

// The redo's own floor beside its read: the log's bytes read in order, 256
// KB at a time, by a thread of its own into a ring of four page-aligned
// buffers (as the recovery's reader reads its batches ahead), while the
// calling thread takes each buffer in turn and copies every 4 KB of it
// twice, out of the buffer into a record buffer and out of that into one
// of 64 page frames, as the redo copies each page image (the scan's copy
// of the record out of its log pages, the redo's into the page's frame).
// The seconds from the start to the last copy, the cache dropped before:
// no restart of this log reads and applies it faster on this machine.
double RedoFloor(const std::string& logPath, int64_t bytes) {
  constexpr int kRing = 4;
  constexpr size_t kBatch = 256 * 1024;
  int fd = open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  AlignedBuffer ring(kRing * kBatch), record(LVM_PAGE_SIZE), frames(static_cast<size_t>(kPages) * LVM_PAGE_SIZE);
  const int64_t batches = (bytes + static_cast<int64_t>(kBatch) - 1) / static_cast<int64_t>(kBatch);
  std::mutex mutex;
  std::condition_variable changed;
  int64_t read = 0, taken = 0;
  bool failed = false;
  const auto t0 = std::chrono::steady_clock::now();
  std::thread reader([&] {
    const off_t base = static_cast<off_t>(LVM_FIXED_PAGES) * LVM_PAGE_SIZE;
    for (int64_t b = 0; b < batches; ++b) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return b - taken < kRing; });
      }
      char* into = ring.data() + static_cast<size_t>(b % kRing) * kBatch;
      const bool ok = pread(fd, into, kBatch, base + b * static_cast<off_t>(kBatch)) > 0;
      std::lock_guard<std::mutex> lock(mutex);
      failed = failed || !ok;
      read = b + 1;
      changed.notify_all();
    }
  });
  size_t frame = 0;
  for (int64_t b = 0; b < batches; ++b) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return read > b; });
    }
    const char* from = ring.data() + static_cast<size_t>(b % kRing) * kBatch;
    for (size_t at = 0; at < kBatch; at += LVM_PAGE_SIZE) {
      std::memcpy(record.data(), from + at, LVM_PAGE_SIZE);
      std::memcpy(frames.data() + frame * LVM_PAGE_SIZE, record.data(), LVM_PAGE_SIZE);
      frame = (frame + 1) % kPages;
    }
    std::lock_guard<std::mutex> lock(mutex);
    taken = b + 1;
    changed.notify_all();
  }
  const auto t1 = std::chrono::steady_clock::now();
  reader.join();
  close(fd);
  if (failed) std::fprintf(stderr, "floor read\n");
  benchmark::DoNotOptimize(frames.data());
  return std::chrono::duration<double>(t1 - t0).count();
}

// Each iteration's ratios as the counters `name`_median, _worst and _best.
void Spread(benchmark::State& state, const std::string& name, std::vector<double> ratios) {
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  state.counters[name + "_median"] = ratios[ratios.size() / 2];
  state.counters[name + "_worst"] = ratios.back();
  state.counters[name + "_best"] = ratios.front();
}

// A fresh database on new volumes: true when the engine runs.
bool Fresh(std::string* logPath) {
  if (!benchsupport::StartKernel()) return false;
  std::string dir = benchsupport::EnterTempDir("zozrestartbench");
  if (dir.empty()) return false;
  *logPath = dir + "/log1.dsm";
  std::string db = dir + "/db1.dsm";
  if (psFormatFile(logPath->c_str(), std::to_string(kLogMb).c_str(), PS_UNIT_MB, PS_KIND_LOG) != 0) return false;
  if (psFormatFile(db.c_str(), "9", PS_UNIT_MB, PS_KIND_DB) != 0) return false;
  lvm::diskServer = {LvmStartDiskServer, LvmKillDiskServer};
  slist logs = AddString(logPath->c_str(), nullptr);
  slist dbs = AddString(db.c_str(), nullptr);
  int rc = lvmInstall(logs, dbs);
  PK_FREE(logs);
  PK_FREE(dbs);
  if (rc != 0 || logFormat(nullptr) != 0 || logInit(64, 128, 0, 1) != 0) return false;
  pkSetServerRole(1);
  if (tmInit(8, 0) != 0 || dbFormat() != 0) return false;
  return dbInit(0, 256, 0, 0, 0, 0, 0, 0, 0) == 0;
}

// Committed transactions of page images until `bytes` of log were written
// after a checkpoint; no checkpoint follows.
bool Fill(int64_t bytes) {
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  dbv->ckptInterval = INT64_MAX;
  pkReleaseMutex(&dbv->mutex);
  std::vector<uint32_t> pages;
  tmTxnDesc* tid = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &tid) != 0 || dbParticipate(tid) != 0) return false;
  for (int i = 0; i < kPages; ++i) {
    uint32_t page = 0;
    if (dbAllocPage(tid, &page) != 0) return false;
    auto* frame = static_cast<unsigned char*>(bufLatch(page, BUF_LATCH_NEW));
    DbPageSetPageType(frame, DB_TBLEAF_PAGE);
    if (dbInitPage(tid, page, frame) != 0) return false;
    bufUnlatch(page, 1);
    pages.push_back(page);
  }
  if (tmEnd(tid) != 0) return false;
  dbForceWaitCkpt();
  uint64_t start = LsnValue(logHeadLsn());
  for (int n = 0; LsnValue(logHeadLsn()) - start < static_cast<uint64_t>(bytes); ++n) {
    if (tmBeginNamed(__FILE__, __LINE__, &tid) != 0 || dbParticipate(tid) != 0) return false;
    for (int i = 0; i < 8; ++i) {
      uint32_t page = pages[static_cast<size_t>((n * 8 + i) % kPages)];
      auto* frame = static_cast<unsigned char*>(bufLatch(page, BUF_LATCH_EXCLUSIVE));
      frame[100] = static_cast<unsigned char>(n);
      if (dbInitPage(tid, page, frame) != 0) return false;
      bufUnlatch(page, 1);
    }
    if (tmEnd(tid) != 0) return false;
  }
  return true;
}

void BM_DbRestart(benchmark::State& state) {
  if (pkGetAnchor(ANCHOR_LVM) != nullptr) {
    state.SkipWithError("run alone: --benchmark_filter=DbRestart");
    return;
  }
  const int64_t bytes = state.range(0) * 1024 * 1024;
  std::string logPath;
  double restartSeconds = 0, readSeconds = 0, restartCpu = 0, readCpu = 0, lvmSeconds = 0;
  double scanReadSeconds = 0, scanWaitSeconds = 0, ownReads = 0, firstReadSeconds = 0, secondReadSeconds = 0, slotReadSeconds = 0;
  std::vector<double> ratios, floorRatios, redoFloorRatios, floorsOverRead;
  double startFloorSeconds = 0, redoFloorSeconds = 0;
  int64_t turn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!Fresh(&logPath) || !Fill(bytes)) {
      state.SkipWithError("the database could not be filled");
      break;
    }
    DbHaltForTest();
    const std::string dir = logPath.substr(0, logPath.rfind('/'));
    for (const char* name : {"/log1.dsm", "/db1.dsm"}) DropCache(dir + name);
    // The first read after the fill pays for memory that the system took
    // back from the pages the fill wrote (on this virtual machine several
    // times the processor time of a later read of the same bytes), so it
    // is made by neither side: both follow a read of the log and a drop.
    firstReadSeconds += PlainRead(logPath, bytes, nullptr);
    DropCache(logPath);
    // So can the second, in some runs (`second_read_s`); and the two sides
    // take turns at going first.
    secondReadSeconds += PlainRead(logPath, bytes, nullptr);
    DropCache(logPath);
    const bool readFirst = turn++ % 2 == 1;
    double read = 0;
    if (readFirst) {
      read = PlainRead(logPath, bytes, &readCpu);
      DropCache(logPath);
    }
    state.ResumeTiming();
    double c0 = ProcessCpu();
    auto t0 = std::chrono::steady_clock::now();
    double lvm = 0;
    bool up = Start(&lvm);
    auto t1 = std::chrono::steady_clock::now();
    lvmSeconds += lvm;
    restartCpu += ProcessCpu() - c0;
    state.PauseTiming();
    if (!up) {
      state.SkipWithError("the restart failed");
      break;
    }
    restartSeconds += std::chrono::duration<double>(t1 - t0).count();
    ScanTimes(&scanReadSeconds, &scanWaitSeconds, &ownReads);
    DbHaltForTest();
    for (const char* name : {"/log1.dsm", "/db1.dsm"}) DropCache(dir + name);
    const double startFloor = StartFloor(dir);
    startFloorSeconds += startFloor;
    DropCache(logPath);
    if (!readFirst) read = PlainRead(logPath, bytes, &readCpu);
    readSeconds += read;
    if (read > 0) ratios.push_back(std::chrono::duration<double>(t1 - t0).count() / read);
    if (read > 0) floorRatios.push_back(std::chrono::duration<double>(t1 - t0).count() / (read + startFloor));
    DropCache(logPath);
    const double redoFloor = RedoFloor(logPath, bytes);
    redoFloorSeconds += redoFloor;
    if (redoFloor > 0)
      redoFloorRatios.push_back(std::chrono::duration<double>(t1 - t0).count() / (redoFloor + startFloor));
    if (redoFloor > 0 && read > 0) floorsOverRead.push_back((redoFloor + startFloor) / read);
    // The same read after the first page of every segment slot was read
    // and left in the page cache, as the log's mount left them before it
    // gave them up again: the system's read of the file, cut into a cached
    // page every megabyte, is what the restart's own read of its log met.
    DropCache(logPath);
    ReadSlotHeads(logPath);
    slotReadSeconds += PlainRead(logPath, bytes, nullptr);
    for (const char* name : {"/log1.dsm", "/db1.dsm", "/zozuzar.dsk"}) unlink((dir + name).c_str());
    if (chdir("/") != 0 || rmdir(dir.c_str()) != 0) std::fprintf(stderr, "%s is left behind\n", dir.c_str());
    state.ResumeTiming();
  }
  state.counters["restart_s"] = benchmark::Counter(restartSeconds, benchmark::Counter::kAvgIterations);
  state.counters["read_s"] = benchmark::Counter(readSeconds, benchmark::Counter::kAvgIterations);
  state.counters["lvm_s"] = benchmark::Counter(lvmSeconds, benchmark::Counter::kAvgIterations);
  state.counters["first_read_s"] = benchmark::Counter(firstReadSeconds, benchmark::Counter::kAvgIterations);
  state.counters["second_read_s"] = benchmark::Counter(secondReadSeconds, benchmark::Counter::kAvgIterations);
  state.counters["scan_read_s"] = benchmark::Counter(scanReadSeconds, benchmark::Counter::kAvgIterations);
  state.counters["scan_wait_s"] = benchmark::Counter(scanWaitSeconds, benchmark::Counter::kAvgIterations);
  state.counters["own_reads"] = benchmark::Counter(ownReads, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = readSeconds > 0 ? restartSeconds / readSeconds : 0;
  // Each iteration's ratio: the median, the worst and the best.
  Spread(state, "ratio", ratios);
  // Over the read plus the start's own floor (StartFloor): the ratio the
  // fixed part of a start leaves at best.
  state.counters["start_floor_s"] = benchmark::Counter(startFloorSeconds, benchmark::Counter::kAvgIterations);
  Spread(state, "start_floor_ratio", floorRatios);
  // Over the redo's floor (RedoFloor) plus the start's: the ratio that the
  // log's read with the two copies of each image beside it leaves at best.
  state.counters["redo_floor_s"] = benchmark::Counter(redoFloorSeconds, benchmark::Counter::kAvgIterations);
  Spread(state, "redo_floor_ratio", redoFloorRatios);
  // The two floors together over the plain read: `ratio`'s own floor.
  Spread(state, "floors_ratio", floorsOverRead);
  state.counters["read_ratio"] = readSeconds > 0 ? scanReadSeconds / readSeconds : 0;
  state.counters["slot_read_s"] = benchmark::Counter(slotReadSeconds, benchmark::Counter::kAvgIterations);
  state.counters["ratio_at_floor"] = slotReadSeconds > 0 ? restartSeconds / slotReadSeconds : 0;
  // The same in processor time: what the two take of the machine, apart
  // from the waits for a processor that other work on it causes.
  state.counters["cpu_ratio"] = readCpu > 0 ? restartCpu / readCpu : 0;
}
BENCHMARK(BM_DbRestart)->Arg(16)->Arg(64)->Arg(256)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
