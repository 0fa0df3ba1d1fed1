// Inventory expiration and file-space deletion over large catalogues in the
// server role, each beside a plain scan of the same rows through the table
// interface in the same run (the anchor):
// - BM_ExpireInventory: EXPIRE INVENTORY WAIT=YES over N backup versions,
//   half of them past their retention (older than RETEXTRA), beside a scan
//   of the same "Expiring.Objects" rows; `ratio` is expiration's time over
//   the scan's.
// - BM_DeleteFileSpace: the deletion of a file space of N backup versions
//   (the file-space deletion thread, waited for), beside a scan of its
//   "Backup.Objects" rows; `ratio` as above.
// ZOZ_EXPIRE_BENCH_OBJECTS sets N for the expiration (default 1,000,000) and
// ZOZ_FSDEL_BENCH_OBJECTS for the file space (default 100,000):
//   build/bench/zoz_bench --benchmark_filter='ExpireInventory|DeleteFileSpace'
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/inventory_support.h"
#include "database/db.h"
#include "database/log.h"
#include "database/log_int.h"
#include "bitfile/bf.h"
#include "command/adm.h"
#include "dbbackup/ic.h"
#include "inventory/im_int.h"
#include "invmaint/im.h"
#include "kernel/date.h"
#include "kernel/proc.h"
#include "startup/admstart.h"
#include "storage/ss.h"

namespace {

constexpr int32_t kNode = 5;
constexpr int32_t kMc = 15;  // the default policy's class and backup group
constexpr int32_t kCg = 1;
// The engine's pools as a server with its default options has them: the
// log's pool of LOGPOOLSIZE 512 KB (128 pages, which lets the write cache
// hold more than one write batch), and a buffer pool of 64 MB, which is
// already 32 times BUFPOOLSIZE's default (2 MB) and was measured no slower
// than one of 1 GB that holds the whole catalogue.
constexpr int kLogPoolPages = 128;
constexpr int kFrames = 16384;

int Objects(const char* variable, int fallback) {
  const char* n = std::getenv(variable);
  int objects = n != nullptr ? std::atoi(n) : fallback;
  return objects < 1000 ? 1000 : objects;
}

bool Txn(const std::function<bool(tmTxnDesc*)>& body) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return false;
  if (!body(t)) {
    tmAbort(t);
    return false;
  }
  return tmEnd(t) == 0;
}

bool InsertRow(tmTxnDesc* t, const char* table, std::vector<ColumnVector> row) {
  TableHandle* h = nullptr;
  if (tbOpen(t, table, &h) != 0) return false;
  row.resize(48);
  return tbInsert(h, row.data()) == 0;
}

// The engine, the inventory, the policy, the administration (its record,
// tables and a system administrator "BENCH") and the bitfile tables, with
// node 5 and its file spaces.
bool StartCatalogue(int objects) {
  static bool up = false;
  if (up) return true;
  std::string dir = benchsupport::EnterScratchDir("zoz_expire_bench");
  int dbMb = 64 + 2 * (objects / 1000 + 1);
  int logMb = 256;
  // As benchinv::StartLocalInventory, with the administration's own "Nodes"
  // table.
  auto start = [&] {
    if (!benchsupport::StartEngine(dir, logMb, dbMb, kFrames, kLogPoolPages)) return false;
    if (DbObjInit(8) != 0 || DbMountObjects() != 0) return false;
    // The server role, whose tables are the local engine's.
    pkSetServerRole(1);
    tb::TbInstallLocalBackend();
    PackedDate date{125, 1, 1, 0, 0, 0};
    return Txn([&](tmTxnDesc* t) { return imInstall(t, date) == 0 && pmInstall(t, date, 0) == 0; }) &&
           pmInit(-1) == 0 && imInit(0, 0, 0, 0, 0, 0) == 0;
  };
  if (dir.empty() || !benchsupport::StartKernel() || !start()) {
    std::fprintf(stderr, "expire bench: the engine and inventory did not start\n");
    return false;
  }
  PackedDate now{};
  LocalDate(&now);
  if (admInitPart1(0, now) != 0) {
    std::fprintf(stderr, "expire bench: no administration record\n");
    return false;
  }
  bool ok = Txn([&](tmTxnDesc* t) { return admInstall(t, now, 1) == 0; }) &&
            Txn([&](tmTxnDesc* t) { return ssInstall(t, now, 1) == 0 && icInstall(t) == 0; }) &&
            Txn([&](tmTxnDesc* t) { return bfInstall(t, now) == 0; });
  unsigned char date[PACKED_DATE_LENGTH];
  DateToBytes(now, date);
  ok = ok && Txn([&](tmTxnDesc* t) {
         std::vector<ColumnVector> ga(24);
         ga[0] = tbStringColumn("ADGAKEY");
         ga[3] = tbBytesColumn(date, PACKED_DATE_LENGTH);
         ga[4] = tbInt16Column(1);
         ga[6] = tbInt16Column(90);
         ga[9] = tbStringColumn("SERVER1");
         std::vector<ColumnVector> admin(12);
         admin[0] = tbStringColumn("BENCH");
         admin[1] = tbInt32Column(2);
         return InsertRow(t, "Administrative.Attributes", ga) && InsertRow(t, "Administrators", admin) &&
                InsertRow(t, "System.Administrators", {tbInt32Column(2)});
       });
  if (!ok) {
    std::fprintf(stderr, "expire bench: the administration tables could not be installed\n");
    return false;
  }
  if (!benchinv::AddNode("NODE5", kNode, {"/exp", "/del"})) {
    std::fprintf(stderr, "expire bench: the node could not be added\n");
    return false;
  }
  up = true;
  return true;
}

// `count` inactive versions of file space `fs` from id `first`: every other
// one deactivated 100 days ago (past RETEXTRA), the others a day ago, each
// name with a second version so that RETEXTRA judges it.
bool Seed(int32_t fs, uint64_t first, int count) {
  PackedDate now{};
  LocalDate(&now);
  unsigned char old[6], recent[6], ins[6];
  DateToBytes(DecrDate(now, 100), old);
  DateToBytes(DecrDate(now, 1), recent);
  DateToBytes(DecrDate(now, 200), ins);
  constexpr int kPerTxn = 5000;
  for (int at = 0; at < count; at += kPerTxn) {
    bool ok = Txn([&](tmTxnDesc* t) {
      TableHandle *ids = nullptr, *bk = nullptr, *ex = nullptr;
      if (tbOpen(t, "Object.Ids", &ids) != 0 || tbOpen(t, "Backup.Objects", &bk) != 0 ||
          tbOpen(t, "Expiring.Objects", &ex) != 0)
        return false;
      char ll[32];
      for (int i = at; i < count && i < at + kPerTxn; ++i) {
        uint64_t id = first + static_cast<uint64_t>(i);
        std::snprintf(ll, sizeof ll, "/f%08d", i / 2);
        const unsigned char* base = i % 2 == 0 ? old : recent;
        ColumnVector o[19]{};
        o[0] = tbInt64Column(static_cast<uint32_t>(id >> 32), static_cast<uint32_t>(id));
        im::Int16(o[1], 1);
        o[2] = tbInt32Column(kNode);
        o[3] = tbInt32Column(fs);
        im::Int8(o[4], 2);
        o[5] = tbStringColumn("/dir");
        o[6] = tbStringColumn(ll);
        o[7] = tbInt32Column(kCg);
        im::Int64(o[8], 0);
        if (tbInsert(ids, o) != 0) return false;
        ColumnVector b[19]{};
        b[0] = tbInt32Column(kNode);
        b[1] = tbInt32Column(fs);
        im::Int8(b[2], 2);
        im::Int8(b[3], 2);
        b[4] = tbStringColumn("/dir");
        b[5] = tbStringColumn(ll);
        b[6] = tbInt32Column(kCg);
        b[7] = o[0];
        b[8] = tbBytesColumn(ins, 6);
        b[9] = tbBytesColumn(base, 6);
        b[11] = tbStringColumn("owner");
        b[12] = tbInt32Column(kMc);
        if (tbInsert(bk, b) != 0) return false;
        ColumnVector e[8]{};
        e[0] = tbInt32Column(kNode);
        e[1] = tbInt32Column(fs);
        im::Int16(e[2], 1);
        e[3] = tbInt32Column(kCg);
        e[4] = tbInt32Column(kMc);
        e[5] = tbBytesColumn(base, 6);
        e[6] = o[0];
        im::Int8(e[7], 1);
        if (tbInsert(ex, e) != 0) return false;
      }
      return true;
    });
    if (!ok) return false;
  }
  return true;
}

// The rows of `table` whose key begins with the node and file space,
// fetched one by one: their count.
int Scan(const char* table, int32_t fs) {
  int n = 0;
  Txn([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    if (tbOpen(t, table, &h) != 0) return false;
    ColumnVector bound[2] = {tbInt32Column(kNode), tbInt32Column(fs)};
    if (tbSearchBounds(h, bound, 2, 0, bound, 2, 0) != 0) return false;
    ColumnVector row[TB_MAX_COLUMNS];
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) ++n;
    return true;
  });
  return n;
}

int Count(const char* table, int32_t fs) { return Scan(table, fs); }

// The recovery log's head as a byte count, for the log a step wrote.
double LogBytes() {
  Lsn head = logHeadLsn();
  return static_cast<double>((static_cast<uint64_t>(head.hi) << 32) | head.lo);
}

// The bytes a second that the scratch directory's disk takes in the log's
// way of writing: 64 MB in writes of one log batch (64 pages), then one
// fdatasync; 0 when the file could not be written.
double LogWriteRate() {
  constexpr size_t kBatch = 64 * 4096;
  constexpr int kBatches = 256;
  std::vector<char> batch(kBatch, 'x');
  int fd = ::open("write_rate.tmp", O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  auto began = std::chrono::steady_clock::now();
  bool ok = true;
  for (int i = 0; ok && i < kBatches; ++i)
    ok = ::pwrite(fd, batch.data(), kBatch, static_cast<off_t>(i) * static_cast<off_t>(kBatch)) ==
         static_cast<ssize_t>(kBatch);
  ok = ok && ::fdatasync(fd) == 0;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ::close(fd);
  ::unlink("write_rate.tmp");
  return ok && seconds > 0 ? static_cast<double>(kBatch) * kBatches / seconds : 0;
}

// What the engine's own counters say of a step: the appender's waits for a
// full write cache and the log's forces.
struct LogWaits {
  int64_t cacheWaits = LogAnchor()->NumPushWait;
  int64_t forces = LogAnchor()->NumForces;
  void Report(benchmark::State& state) const {
    state.counters["write_cache_waits"] = static_cast<double>(LogAnchor()->NumPushWait - cacheWaits);
    state.counters["log_forces"] = static_cast<double>(LogAnchor()->NumForces - forces);
  }
};

// The floor that the log sets: the seconds its bytes take at the disk's
// write rate, and that over the scan's seconds.
void ReportFloor(benchmark::State& state, double logBytes, double scanSeconds) {
  double rate = LogWriteRate();
  double floor = rate > 0 ? logBytes / rate : 0;
  state.counters["log_write_mb_s"] = rate / 1e6;
  state.counters["log_floor_s"] = floor;
  state.counters["floor_ratio"] = scanSeconds > 0 ? floor / scanSeconds : 0;
}

double Seconds(const std::function<void()>& work) {
  auto began = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

void BM_ExpireInventory(benchmark::State& state) {
  int objects = Objects("ZOZ_EXPIRE_BENCH_OBJECTS", 1000000);
  if (!benchinv::LocalUp(state, [&] { return StartCatalogue(objects); })) return;
  static uint64_t next = 1;
  double scanTotal = 0, expireTotal = 0, logTotal = 0;
  for (auto _ : state) {
    state.PauseTiming();
    uint64_t first = next;
    next += static_cast<uint64_t>(objects);
    bool seeded = Seed(1, first, objects);
    state.ResumeTiming();
    if (!seeded) {
      state.SkipWithError("the catalogue could not be seeded");
      return;
    }
    int scanned = 0;
    double scan = Seconds([&] { scanned = Scan("Expiring.Objects", 1); });
    auto* cmd = admAllocCmdDesc();
    std::snprintf(cmd->adminName, sizeof cmd->adminName, "BENCH");
    std::snprintf(cmd->commandName, sizeof cmd->commandName, "EXPIRE INVENTORY");
    char w[] = "WAIT", y[] = "YES", q[] = "QUIET";
    cmd->tokens[0] = const_cast<char*>("EXPIRE");
    cmd->tokens[1] = const_cast<char*>("INVENTORY");
    cmd->tokens[2] = w;
    cmd->values[2] = y;
    cmd->tokens[3] = q;
    cmd->values[3] = y;
    cmd->tokenCount = 4;
    cmd->positionalCount = 2;
    cmd->firstKeyword = 2;
    int rc = -1;
    double logBefore = LogBytes();
    LogWaits waits;
    double expire = Seconds([&] {
      tmTxnDesc* t = nullptr;
      if (tmBegin(&t) != 0) return;
      cmd->transaction = t;
      rc = imBeginExpInventory(cmd);
      tmAbort(t);
    });
    admFreeCmdDesc(cmd);
    waits.Report(state);
    logTotal += LogBytes() - logBefore;
    state.PauseTiming();
    int left = Count("Expiring.Objects", 1);
    state.ResumeTiming();
    if (rc != 0 || scanned != objects || left != objects / 2) {
      state.SkipWithError("the expiration did not delete the expired half");
      return;
    }
    scanTotal += scan;
    expireTotal += expire;
  }
  state.counters["objects"] = objects;
  state.counters["scan_s"] = scanTotal;
  state.counters["expire_s"] = expireTotal;
  state.counters["ratio"] = scanTotal > 0 ? expireTotal / scanTotal : 0;
  // The log the deletions wrote, per deleted object.
  state.counters["log_bytes_per_object"] = logTotal / (objects / 2);
  ReportFloor(state, logTotal, scanTotal);
}
BENCHMARK(BM_ExpireInventory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_DeleteFileSpace(benchmark::State& state) {
  int objects = Objects("ZOZ_FSDEL_BENCH_OBJECTS", 100000);
  if (!benchinv::LocalUp(state, [&] { return StartCatalogue(objects); })) return;
  double scanTotal = 0, deleteTotal = 0, logTotal = 0;
  static uint64_t next = 0x100000000ull;
  for (auto _ : state) {
    state.PauseTiming();
    uint64_t first = next;
    next += static_cast<uint64_t>(objects);
    bool seeded = Seed(2, first, objects);
    state.ResumeTiming();
    if (!seeded) {
      state.SkipWithError("the file space could not be seeded");
      return;
    }
    int scanned = 0;
    double scan = Seconds([&] { scanned = Scan("Backup.Objects", 2); });
    int rc = -1;
    double logBefore = LogBytes();
    LogWaits waits;
    double del = Seconds([&] {
      imFSDeletionParms* p = imAllocFSDeletionParms();
      if (p == nullptr) return;
      p->nodeId = kNode;
      std::snprintf(p->nodeName, sizeof p->nodeName, "NODE5");
      std::snprintf(p->displayName, sizeof p->displayName, "/del");
      p->delBackup = p->delArchive = 1;
      p->fsId = 2;
      p->waiter = 1;
      int32_t process = 0;
      int thread = 0;
      if (imStartFSDeletion(p, "DELETE FILESPACE", &process, &thread) != 0) {
        imFreeFSDeletionParms(p);
        return;
      }
      pkJoinThread(thread);
      rc = p->result;
      imFreeFSDeletionParms(p);
    });
    waits.Report(state);
    logTotal += LogBytes() - logBefore;
    state.PauseTiming();
    int left = Count("Backup.Objects", 2);
    state.ResumeTiming();
    if (rc != 0 || scanned != objects || left != 0) {
      state.SkipWithError("the file space was not deleted");
      return;
    }
    scanTotal += scan;
    deleteTotal += del;
  }
  state.counters["objects"] = objects;
  state.counters["scan_s"] = scanTotal;
  state.counters["delete_s"] = deleteTotal;
  state.counters["ratio"] = scanTotal > 0 ? deleteTotal / scanTotal : 0;
  state.counters["log_bytes_per_object"] = logTotal / objects;
  ReportFloor(state, logTotal, scanTotal);
}
BENCHMARK(BM_DeleteFileSpace)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
