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
// Where SQLite is built in, each also deletes the same rows from SQLite
// (synchronous=FULL) in turns with the program, in the same iteration:
// tables of the same keys, each clustered on its key as the engine's
// B-trees are, seeded with the same rows; the expiration's side scans the
// expiration rows for the expired half and, per object, reads its id row,
// deletes its backup row, its id row and its expiration row, committing
// every 1,024 objects as the expiration does; the file space's side walks
// the file space's backup rows and deletes the same three rows an object,
// committing every 512. `ratio` is then the program's time over SQLite's
// and `scan_ratio` the program's over the scan's (without SQLite `ratio` is
// the scan's, as before).
// ZOZ_EXPIRE_BENCH_OBJECTS sets N for the expiration (default 1,000,000) and
// ZOZ_FSDEL_BENCH_OBJECTS for the file space (default 100,000):
//   build/bench/zoz_bench --benchmark_filter='ExpireInventory|DeleteFileSpace'
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef ZOZ_BENCH_WITH_SQLITE
#include <sqlite3.h>
#endif

#include "bench/inventory_support.h"
#include "database/db.h"
#include "database/log.h"
#include "database/log_int.h"
#include "bitfile/bf.h"
#include "contract/adm.h"
#include "dbbackup/ic.h"
#include "inventory/im_int.h"
#include "invmaint/im_maint.h"
#include "kernel/date.h"
#include "kernel/proc.h"
#include "contract/admstart.h"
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

bool Txn(const std::function<bool(tmTxnDesc*)>& body) { return benchsupport::InTxn(body); }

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

// The rows of Seed in SQLite, and their deletion as the program deletes
// them. Dates are the same six bytes as the engine's, compared as bytes.
#ifdef ZOZ_BENCH_WITH_SQLITE
class SqliteCatalogue {
 public:
  SqliteCatalogue() {
    if (sqlite3_open("reference.db", &db_) != SQLITE_OK) return;
    Exec("PRAGMA synchronous=FULL");
    Exec("PRAGMA cache_size=-65536");
    ok_ = Exec("CREATE TABLE IF NOT EXISTS objids (id INTEGER PRIMARY KEY, ctype INTEGER, node INTEGER, fs INTEGER, "
               "type INTEGER, hl TEXT, ll TEXT, cg INTEGER, extra INTEGER)") &&
          Exec("CREATE TABLE IF NOT EXISTS backups (node INTEGER, fs INTEGER, type INTEGER, state INTEGER, hl TEXT, "
               "ll TEXT, cg INTEGER, id INTEGER, ins BLOB, deact BLOB, owner TEXT, mc INTEGER, "
               "PRIMARY KEY (node, fs, type, state, hl, ll, cg, id)) WITHOUT ROWID") &&
          Exec("CREATE TABLE IF NOT EXISTS expiring (node INTEGER, fs INTEGER, ctype INTEGER, cg INTEGER, mc INTEGER, "
               "date BLOB, id INTEGER, flag INTEGER, PRIMARY KEY (node, fs, ctype, cg, mc, date, id)) WITHOUT ROWID") &&
          Prepare("INSERT INTO objids VALUES (?1, 1, ?2, ?3, 2, '/dir', ?4, ?5, 0)", &insId_) &&
          Prepare("INSERT INTO backups VALUES (?1, ?2, 2, 2, '/dir', ?3, ?4, ?5, ?6, ?7, 'owner', ?8)", &insBk_) &&
          Prepare("INSERT INTO expiring VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, 1)", &insEx_) &&
          Prepare("SELECT id, date FROM expiring WHERE node = ?1 AND fs = ?2 ORDER BY node, fs, ctype, cg, mc, date, id",
                  &scanEx_) &&
          Prepare("SELECT node, fs, type, hl, ll, cg FROM objids WHERE id = ?1", &getId_) &&
          Prepare("DELETE FROM backups WHERE node = ?1 AND fs = ?2 AND type = ?3 AND state = 2 AND hl = ?4 AND "
                  "ll = ?5 AND cg = ?6 AND id = ?7",
                  &delBk_) &&
          Prepare("DELETE FROM objids WHERE id = ?1", &delId_) &&
          Prepare("DELETE FROM expiring WHERE node = ?1 AND fs = ?2 AND ctype = 1 AND cg = ?3 AND mc = ?4 AND "
                  "date = ?5 AND id = ?6",
                  &delEx_) &&
          Prepare("SELECT hl, ll, cg, id, deact, mc FROM backups WHERE node = ?1 AND fs = ?2 "
                  "ORDER BY node, fs, type, state, hl, ll, cg, id LIMIT ?3",
                  &walkBk_);
  }
  ~SqliteCatalogue() {
    for (sqlite3_stmt* s : {insId_, insBk_, insEx_, scanEx_, getId_, delBk_, delId_, delEx_, walkBk_})
      sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  SqliteCatalogue(const SqliteCatalogue&) = delete;
  SqliteCatalogue& operator=(const SqliteCatalogue&) = delete;
  bool ok() const { return ok_; }

  // The rows of Seed(fs, first, count), untimed.
  bool Seed(int32_t fs, uint64_t first, int count) {
    PackedDate now{};
    LocalDate(&now);
    unsigned char old[6], recent[6], ins[6];
    DateToBytes(DecrDate(now, 100), old);
    DateToBytes(DecrDate(now, 1), recent);
    DateToBytes(DecrDate(now, 200), ins);
    bool good = Exec("BEGIN");
    char ll[32];
    for (int i = 0; good && i < count; ++i) {
      int64_t id = static_cast<int64_t>(first) + i;
      std::snprintf(ll, sizeof ll, "/f%08d", i / 2);
      const unsigned char* date = i % 2 == 0 ? old : recent;
      sqlite3_bind_int64(insId_, 1, id);
      sqlite3_bind_int(insId_, 2, kNode);
      sqlite3_bind_int(insId_, 3, fs);
      sqlite3_bind_text(insId_, 4, ll, -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(insId_, 5, kCg);
      sqlite3_bind_int(insBk_, 1, kNode);
      sqlite3_bind_int(insBk_, 2, fs);
      sqlite3_bind_text(insBk_, 3, ll, -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(insBk_, 4, kCg);
      sqlite3_bind_int64(insBk_, 5, id);
      sqlite3_bind_blob(insBk_, 6, ins, 6, SQLITE_TRANSIENT);
      sqlite3_bind_blob(insBk_, 7, date, 6, SQLITE_TRANSIENT);
      sqlite3_bind_int(insBk_, 8, kMc);
      sqlite3_bind_int(insEx_, 1, kNode);
      sqlite3_bind_int(insEx_, 2, fs);
      sqlite3_bind_int(insEx_, 3, kCg);
      sqlite3_bind_int(insEx_, 4, kMc);
      sqlite3_bind_blob(insEx_, 5, date, 6, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insEx_, 6, id);
      good = Step(insId_) && Step(insBk_) && Step(insEx_);
      if (good && (i + 1) % 5000 == 0) good = Exec("COMMIT") && Exec("BEGIN");
    }
    return Exec(good ? "COMMIT" : "ROLLBACK") && good;
  }

  // The expiration's work: the expired objects of `fs` (dated before 50
  // days ago) found by a scan of its expiration rows, each deleted with its
  // rows, `perCommit` objects a transaction. The objects deleted, or -1.
  int Expire(int32_t fs, int perCommit) {
    PackedDate now{};
    LocalDate(&now);
    unsigned char cutoff[6];
    DateToBytes(DecrDate(now, 50), cutoff);
    struct Expired {
      int64_t id;
      unsigned char date[6];
    };
    std::vector<Expired> expired;
    sqlite3_bind_int(scanEx_, 1, kNode);
    sqlite3_bind_int(scanEx_, 2, fs);
    while (sqlite3_step(scanEx_) == SQLITE_ROW) {
      const void* date = sqlite3_column_blob(scanEx_, 1);
      if (date == nullptr || sqlite3_column_bytes(scanEx_, 1) != 6 || std::memcmp(date, cutoff, 6) >= 0) continue;
      Expired e{sqlite3_column_int64(scanEx_, 0), {}};
      std::memcpy(e.date, date, 6);
      expired.push_back(e);
    }
    sqlite3_reset(scanEx_);
    bool good = true;
    for (size_t at = 0; good && at < expired.size(); at += static_cast<size_t>(perCommit)) {
      good = Exec("BEGIN");
      for (size_t i = at; good && i < expired.size() && i < at + static_cast<size_t>(perCommit); ++i)
        good = DeleteObject(expired[i].id, kMc, expired[i].date);
      good = Exec(good ? "COMMIT" : "ROLLBACK") && good;
    }
    return good ? static_cast<int>(expired.size()) : -1;
  }

  // The file-space deletion's work: the backup rows of `fs` walked in key
  // order, `perCommit` a transaction, each object deleted with its rows.
  // The objects deleted, or -1.
  int DeleteFileSpace(int32_t fs, int perCommit) {
    int deleted = 0;
    for (;;) {
      struct Object {
        int64_t id;
        int32_t mc;
        unsigned char date[6];
      };
      std::vector<Object> batch;
      if (!Exec("BEGIN")) return -1;
      sqlite3_bind_int(walkBk_, 1, kNode);
      sqlite3_bind_int(walkBk_, 2, fs);
      sqlite3_bind_int(walkBk_, 3, perCommit);
      while (sqlite3_step(walkBk_) == SQLITE_ROW) {
        Object o{sqlite3_column_int64(walkBk_, 3), sqlite3_column_int(walkBk_, 5), {}};
        const void* date = sqlite3_column_blob(walkBk_, 4);
        if (date != nullptr && sqlite3_column_bytes(walkBk_, 4) == 6) std::memcpy(o.date, date, 6);
        batch.push_back(o);
      }
      sqlite3_reset(walkBk_);
      bool good = true;
      for (const Object& o : batch) good = good && DeleteObject(o.id, o.mc, o.date);
      if (!Exec(good ? "COMMIT" : "ROLLBACK") || !good) return -1;
      deleted += static_cast<int>(batch.size());
      if (batch.empty()) return deleted;
    }
  }

 private:
  bool Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  bool Prepare(const char* sql, sqlite3_stmt** s) { return sqlite3_prepare_v2(db_, sql, -1, s, nullptr) == SQLITE_OK; }
  static bool Step(sqlite3_stmt* s) {
    bool done = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    return done;
  }
  // An object's id row read, then its backup row, its id row and its
  // expiration row deleted by their keys.
  bool DeleteObject(int64_t id, int32_t mc, const unsigned char date[6]) {
    sqlite3_bind_int64(getId_, 1, id);
    if (sqlite3_step(getId_) != SQLITE_ROW) {
      sqlite3_reset(getId_);
      return false;
    }
    int node = sqlite3_column_int(getId_, 0), fs = sqlite3_column_int(getId_, 1);
    int type = sqlite3_column_int(getId_, 2), cg = sqlite3_column_int(getId_, 5);
    std::string hl(reinterpret_cast<const char*>(sqlite3_column_text(getId_, 3)));
    std::string ll(reinterpret_cast<const char*>(sqlite3_column_text(getId_, 4)));
    sqlite3_reset(getId_);
    sqlite3_bind_int(delBk_, 1, node);
    sqlite3_bind_int(delBk_, 2, fs);
    sqlite3_bind_int(delBk_, 3, type);
    sqlite3_bind_text(delBk_, 4, hl.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(delBk_, 5, ll.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(delBk_, 6, cg);
    sqlite3_bind_int64(delBk_, 7, id);
    sqlite3_bind_int64(delId_, 1, id);
    sqlite3_bind_int(delEx_, 1, node);
    sqlite3_bind_int(delEx_, 2, fs);
    sqlite3_bind_int(delEx_, 3, cg);
    sqlite3_bind_int(delEx_, 4, mc);
    sqlite3_bind_blob(delEx_, 5, date, 6, SQLITE_TRANSIENT);
    sqlite3_bind_int64(delEx_, 6, id);
    return Step(delBk_) && sqlite3_changes(db_) == 1 && Step(delId_) && sqlite3_changes(db_) == 1 && Step(delEx_) &&
           sqlite3_changes(db_) == 1;
  }

  sqlite3* db_ = nullptr;
  bool ok_ = false;
  sqlite3_stmt *insId_ = nullptr, *insBk_ = nullptr, *insEx_ = nullptr, *scanEx_ = nullptr, *getId_ = nullptr;
  sqlite3_stmt *delBk_ = nullptr, *delId_ = nullptr, *delEx_ = nullptr, *walkBk_ = nullptr;
};

SqliteCatalogue& Reference() {
  static SqliteCatalogue reference;
  return reference;
}
#endif

// The anchor's counters: `ratio` over SQLite where it is built in (the scan
// then `scan_ratio`), else over the scan.
void ReportRatios(benchmark::State& state, double programSeconds, double scanSeconds, double sqliteSeconds) {
  double scanRatio = scanSeconds > 0 ? programSeconds / scanSeconds : 0;
#ifdef ZOZ_BENCH_WITH_SQLITE
  state.counters["sqlite_s"] = sqliteSeconds;
  state.counters["ratio"] = sqliteSeconds > 0 ? programSeconds / sqliteSeconds : 0;
  state.counters["scan_ratio"] = scanRatio;
#else
  (void)sqliteSeconds;
  state.counters["ratio"] = scanRatio;
#endif
}

// A node backing up into file space `fs` while a step runs: transactions of
// 16 new objects through the inventory's update queue, one after the other
// until the step ends; the longest of them (its wait for the step's locks
// included) and their count.
class BackupBeside {
 public:
  explicit BackupBeside(int32_t fs) : fs_(fs) {
    if (pmOpenDomain(kNode, &domain_) != 0) {
      Fail("no policy domain");
      return;
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~BackupBeside() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The counters: false (after skipping) when a backup failed.
  bool Report(benchmark::State& state) {
    Stop();
    state.counters["beside_txns"] = static_cast<double>(txns_);
    state.counters["beside_max_ms"] = longestMs_;
    if (failed_)
      state.SkipWithError(("a backup beside the step failed after " + std::to_string(txns_) + " transactions: " + why_).c_str());
    return !failed_;
  }

 private:
  void Run() {
    static int run = 0;
    std::string hl = "/beside" + std::to_string(++run) + "/";
    char ll[32];
    for (int n = 0; !stop_ && !failed_; ++txns_) {
      auto began = std::chrono::steady_clock::now();
      PackedDate date{};
      LocalDate(&date);
      tmTxnDesc* t = nullptr;
      if (tmBegin(&t) != 0) {
        Fail("no transaction");
        break;
      }
      void* q = imCreateUpdateQueue(kNode, "owner", t, &date, nullptr);
      for (int i = 0; i < 16; ++i, ++n) {
        // Ids of a range of their own: the seeded rows took theirs by hand.
        static uint64_t nextId = 0x7000000000ull;
        uint64_t id = nextId++;
        std::snprintf(ll, sizeof ll, "/b%07d", n);
        InvObjDesc o{};
        o.nodeId = kNode;
        o.fsId = fs_;
        o.objType = 2;
        o.hlName = hl.c_str();
        o.hlLength = static_cast<int32_t>(hl.size());
        o.llName = ll;
        o.llLength = static_cast<int32_t>(std::strlen(ll));
        o.cgId = kCg;
        int rc = imQueueBackupInsert(q, &o, id, domain_, 1024, "owner", 5, "info", 4, kMc, 0, 0, nullptr, nullptr,
                                     0, nullptr, 0);
        if (rc != 0) Fail("queue " + std::to_string(rc));
      }
      int rc = imUpdateInventory(q, nullptr, t);
      imDestroyUpdateQueue(&q);
      if (rc != 0) {
        tmAbort(t);
        Fail("update " + std::to_string(rc));
      } else if ((rc = tmEnd(t)) != 0) {
        Fail("end " + std::to_string(rc));
      }
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
      if (ms > longestMs_) longestMs_ = ms;
    }
  }

  void Fail(const std::string& why) {
    if (!failed_) why_ = why;
    failed_ = true;
  }

  int32_t fs_;
  uint32_t domain_ = 0;
  std::string why_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  int64_t txns_ = 0;
  double longestMs_ = 0;
  std::thread thread_;
};

// The rows of `table` of file space `fs` whose object id (column `idColumn`)
// lies in [first, first + count).
int CountIds(const char* table, int32_t fs, int idColumn, uint64_t first, int count) {
  int n = 0;
  Txn([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    if (tbOpen(t, table, &h) != 0) return false;
    ColumnVector bound[2] = {tbInt32Column(kNode), tbInt32Column(fs)};
    if (tbSearchBounds(h, bound, 2, 0, bound, 2, 0) != 0) return false;
    ColumnVector row[TB_MAX_COLUMNS];
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) {
      uint64_t id = (static_cast<uint64_t>(row[idColumn].high) << 32) | row[idColumn].value;
      if (id >= first && id < first + static_cast<uint64_t>(count)) ++n;
    }
    return true;
  });
  return n;
}

// Each step's side of SQLite: its seconds, or -1 after a failure.
double SqliteSide(const std::function<int()>& work, int expected) {
#ifdef ZOZ_BENCH_WITH_SQLITE
  int done = -1;
  double seconds = Seconds([&] { done = work(); });
  return done == expected ? seconds : -1;
#else
  (void)work;
  (void)expected;
  return 0;
#endif
}

void BM_ExpireInventory(benchmark::State& state) {
  int objects = Objects("ZOZ_EXPIRE_BENCH_OBJECTS", 1000000);
  if (!benchinv::LocalUp(state, [&] { return StartCatalogue(objects); })) return;
  static uint64_t next = 1;
  double scanTotal = 0, expireTotal = 0, logTotal = 0, sqliteTotal = 0;
  for (auto _ : state) {
    state.PauseTiming();
    uint64_t first = next;
    next += static_cast<uint64_t>(objects);
    bool seeded = Seed(1, first, objects);
#ifdef ZOZ_BENCH_WITH_SQLITE
    seeded = seeded && Reference().ok() && Reference().Seed(1, first, objects);
#endif
    state.ResumeTiming();
    if (!seeded) {
      state.SkipWithError("the catalogue could not be seeded");
      return;
    }
    // SQLite goes first in every other iteration.
    static int turn = 0;
    const bool sqliteFirst = turn++ % 2 == 1;
    double sqlite = 0;
#ifdef ZOZ_BENCH_WITH_SQLITE
    auto sqliteSide = [&] { sqlite = SqliteSide([&] { return Reference().Expire(1, 1024); }, objects / 2); };
#else
    auto sqliteSide = [] {};
#endif
    if (sqliteFirst) sqliteSide();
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
    std::unique_ptr<BackupBeside> beside;
    if (state.range(0) != 0) beside = std::make_unique<BackupBeside>(1);
    double expire = Seconds([&] {
      tmTxnDesc* t = nullptr;
      if (tmBegin(&t) != 0) return;
      cmd->transaction = t;
      rc = imBeginExpInventory(cmd);
      tmAbort(t);
    });
    admFreeCmdDesc(cmd);
    if (beside && !beside->Report(state)) return;
    waits.Report(state);
    logTotal += LogBytes() - logBefore;
    if (!sqliteFirst) sqliteSide();
    state.PauseTiming();
    int left = CountIds("Expiring.Objects", 1, 6, first, objects);
    state.ResumeTiming();
    if (rc != 0 || scanned < objects || left != objects / 2) {
      state.SkipWithError("the expiration did not delete the expired half");
      return;
    }
    if (sqlite < 0) {
      state.SkipWithError("SQLite did not delete the expired half");
      return;
    }
    scanTotal += scan;
    expireTotal += expire;
    sqliteTotal += sqlite;
  }
  state.counters["objects"] = objects;
  state.counters["scan_s"] = scanTotal;
  state.counters["expire_s"] = expireTotal;
  ReportRatios(state, expireTotal, scanTotal, sqliteTotal);
  // The log the deletions wrote, per deleted object.
  state.counters["log_bytes_per_object"] = logTotal / (objects / 2);
  ReportFloor(state, logTotal, scanTotal);
}
// /0 alone, /1 with a node backing up into the same file space beside it.
BENCHMARK(BM_ExpireInventory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_DeleteFileSpace(benchmark::State& state) {
  int objects = Objects("ZOZ_FSDEL_BENCH_OBJECTS", 100000);
  if (!benchinv::LocalUp(state, [&] { return StartCatalogue(objects); })) return;
  double scanTotal = 0, deleteTotal = 0, logTotal = 0, sqliteTotal = 0;
  static uint64_t next = 0x100000000ull;
  for (auto _ : state) {
    state.PauseTiming();
    uint64_t first = next;
    next += static_cast<uint64_t>(objects);
    // The file space again after an iteration before deleted it (6: it is
    // there still).
    int added = -1;
    Txn([&](tmTxnDesc* t) { return (added = imAddFsZelt(t, kNode, "/del", 4, "EXT3", 4, nullptr, 0, 2)) == 0; });
    bool seeded = (added == 0 || added == 6) && Seed(2, first, objects);
#ifdef ZOZ_BENCH_WITH_SQLITE
    seeded = seeded && Reference().ok() && Reference().Seed(2, first, objects);
#endif
    state.ResumeTiming();
    if (!seeded) {
      state.SkipWithError("the file space could not be seeded");
      return;
    }
    static int turn = 0;
    const bool sqliteFirst = turn++ % 2 == 1;
    double sqlite = 0;
#ifdef ZOZ_BENCH_WITH_SQLITE
    auto sqliteSide = [&] { sqlite = SqliteSide([&] { return Reference().DeleteFileSpace(2, 512); }, objects); };
#else
    auto sqliteSide = [] {};
#endif
    if (sqliteFirst) sqliteSide();
    int scanned = 0;
    double scan = Seconds([&] { scanned = Scan("Backup.Objects", 2); });
    int rc = -1;
    double logBefore = LogBytes();
    LogWaits waits;
    // The node's other file space: the deleted one takes no more backups.
    std::unique_ptr<BackupBeside> beside;
    if (state.range(0) != 0) beside = std::make_unique<BackupBeside>(1);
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
    if (beside && !beside->Report(state)) return;
    waits.Report(state);
    logTotal += LogBytes() - logBefore;
    if (!sqliteFirst) sqliteSide();
    state.PauseTiming();
    int left = Count("Backup.Objects", 2);
    state.ResumeTiming();
    if (rc != 0 || scanned != objects || left != 0) {
      state.SkipWithError(("the file space was not deleted: rc " + std::to_string(rc) + ", " + std::to_string(left) +
                           " of " + std::to_string(scanned) + " rows left")
                              .c_str());
      return;
    }
    if (sqlite < 0) {
      state.SkipWithError("SQLite did not delete the file space");
      return;
    }
    scanTotal += scan;
    deleteTotal += del;
    sqliteTotal += sqlite;
  }
  state.counters["objects"] = objects;
  state.counters["scan_s"] = scanTotal;
  state.counters["delete_s"] = deleteTotal;
  ReportRatios(state, deleteTotal, scanTotal, sqliteTotal);
  state.counters["log_bytes_per_object"] = logTotal / objects;
  ReportFloor(state, logTotal, scanTotal);
}
// /0 alone, /1 with a node backing up into its other file space beside it.
BENCHMARK(BM_DeleteFileSpace)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
