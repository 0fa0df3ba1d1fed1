// The engine's B-tree tables beside SQLite on the same keys: random 16-byte
// keys with 100-byte values inserted in transactions of 1,000 (one log force
// per commit), point look-ups of those keys in random order, and an ordered
// scan of a key range. SQLite runs a WITHOUT ROWID table in WAL mode with
// synchronous=FULL, prepared statements and the same cache memory as the
// engine's buffer pool, its files in the same directory. Run for example
//   build/bench/zoz_bench --benchmark_filter=BTree
// ZOZ_BTREE_BENCH_KEYS sets the number of keys (1,000,000 by default).
// BM_BTreeInsertPaired, BM_BTreeLookupPaired and BM_BTreeScanPaired time the
// two in turns within one run (`ratio`: SQLite's time over the engine's);
// the paired inserts fill both tables, so in a run of them all the single
// inserts are skipped. The single forms of one side alone:
//   build/bench/zoz_bench --benchmark_filter=BTreeEngine
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "database/bd.h"
#include "database/buf.h"
#include "database/db.h"
#include "database/db_int.h"
#include "database/log.h"
#include "database/lvm.h"
#include "database/lvm_int.h"
#include "database/tbtree.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "table/tb.h"

#ifdef ZOZ_BENCH_WITH_SQLITE
#include <sqlite3.h>
#endif

namespace {

constexpr int kFrames = 16384;  // 64 MB of pool, the same for SQLite's cache
constexpr int kValueBytes = 100;
constexpr int kTxnRows = 1000;

struct Bench {
  bool up = false;
  std::string dir;
  int keys = 0;
  std::vector<std::string> key;  // 16 bytes each
  std::vector<int> order;        // random look-up order
  std::string low, high;         // the scanned range
  int expectInRange = 0;
  uint32_t root = 0;
  bool inserted = false;
#ifdef ZOZ_BENCH_WITH_SQLITE
  sqlite3* db = nullptr;
  bool sqliteInserted = false;
#endif
};
Bench g;

// A key or value in the record form into `out` (at least 256 bytes): its
// length, on the stack as a caller of the engine builds it.
int EncodeInto(const std::string& s, unsigned char* out) {
  ColumnVector v{};
  v.type = TB_COL_STRING;
  v.pointer = const_cast<char*>(s.data());
  v.value = static_cast<uint32_t>(s.size());
  return TbEncodeCols(&v, 1, out, 256);
}

std::vector<unsigned char> Encode(const std::string& s) {
  ColumnVector v{};
  v.type = TB_COL_STRING;
  v.pointer = const_cast<char*>(s.data());
  v.value = static_cast<uint32_t>(s.size());
  std::vector<unsigned char> out(256);
  out.resize(static_cast<size_t>(TbEncodeCols(&v, 1, out.data(), 256)));
  return out;
}

// The kernel, the volume manager, the log, the engine and a table: once.
bool Up() {
  static bool done = [] {
    const char* n = std::getenv("ZOZ_BTREE_BENCH_KEYS");
    g.keys = n != nullptr ? std::atoi(n) : 1000000;
    if (g.keys < 1000) g.keys = 1000;
    if (!benchsupport::StartKernel()) return false;
    g.dir = benchsupport::EnterTempDir("zozbtreebench");
    if (g.dir.empty()) return false;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g.dir, ec);
    });
    // Log: about 450 bytes a row (record, splits, new page images), with
    // room to stay below the fill level at which log writes are delayed
    // (no checkpoint truncates the log during the run).
    int logMb = 9 + 4 * ((g.keys / 1000 * 1200 / 1000 + 3) / 4);
    int dbMb = 5 + 4 * ((g.keys / 1000 * 250 / 1000 + 3) / 4);
    if (!benchsupport::StartEngine(g.dir, logMb, dbMb, kFrames)) return false;
    void* dir = bufLatch(DB_OBJ_DIRECTORY_ROOT, BUF_LATCH_NEW);
    DbFormatObjectDirectory(dir);
    bufUnlatch(DB_OBJ_DIRECTORY_ROOT, 1);
    if (DbObjInit(8) != 0) return false;
    tmTxnDesc* tid = nullptr;
    if (tmBegin(&tid) != 0 || dbParticipate(tid) != 0) return false;
    if (dbAllocPage(tid, &g.root) != 0) return false;
    void* p = bufLatch(g.root, BUF_LATCH_NEW);
    TbInitNode(p, DB_TBROOT_PAGE, "Bench.Table", 0, 1, 0);
    TbNodeSetCols(p, 2, 1, 0);
    if (dbInitPage(tid, g.root, p) != 0) return false;
    bufUnlatch(g.root, 1);
    dbObjDesc* d = nullptr;
    if (dbCreateObject(tid, "Bench.Table", DB_OBJ_TABLE, static_cast<int32_t>(g.root), &d) != 0) return false;
    if (tmEnd(tid) != 0) return false;
    // The keys, the look-up order and the scanned range (the middle half).
    std::mt19937_64 rng(2026);
    g.key.resize(static_cast<size_t>(g.keys));
    for (auto& k : g.key) {
      k.resize(16);
      for (char& c : k) c = static_cast<char>('A' + rng() % 58);
    }
    std::vector<std::string> sorted = g.key;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    g.low = sorted[sorted.size() / 4];
    g.high = sorted[sorted.size() * 3 / 4];
    g.expectInRange = static_cast<int>(sorted.size() * 3 / 4 - sorted.size() / 4 + 1);
    g.order.resize(static_cast<size_t>(g.keys));
    for (int i = 0; i < g.keys; ++i) g.order[static_cast<size_t>(i)] = i;
    std::shuffle(g.order.begin(), g.order.end(), rng);
    return true;
  }();
  return done;
}

std::string Value(int i) {
  std::string v(kValueBytes, 'v');
  std::snprintf(v.data(), v.size(), "%d", i);
  return v;
}

// ---------------------------------------------------------------------------
// The engine
// ---------------------------------------------------------------------------

// The engine's transaction of the keys from `i` on (kTxnRows of them, one
// log force at its commit): the inserts that failed.
int EngineInsertTxn(int i) {
  int failures = 0;
  tmTxnDesc* tid = nullptr;
  tmBegin(&tid);
  dbParticipate(tid);
  DbOpenInstance* inst = nullptr;
  dbOpenObject(tid, "Bench.Table", 0, &inst);
  // The leaf of the last insert, as the table layer keeps one per handle.
  TbInsertHint hint;
  TbInsertHintReset(&hint);
  for (int j = i; j < i + kTxnRows && j < g.keys; ++j) {
    auto key = Encode(g.key[static_cast<size_t>(j)]);
    auto data = Encode(Value(j));
    for (;;) {
      dbObjSLatch(inst);
      int rc = TbDirectInsert(tid, g.root, TB_MODE_UPDATE, Lsn{0, 0}, key.data(), static_cast<int>(key.size()),
                              data.data(), static_cast<int>(data.size()), 2, nullptr, &hint);
      dbObjUnlatch(inst);
      if (rc != TB_TREE_SPLIT) {
        if (rc != 0 && rc != TB_TREE_DUPLICATE) ++failures;
        break;
      }
      dbObjXLatch(inst);
      rc = TbSplitTree(tid, nullptr, g.root, key.data(), static_cast<int>(key.size()),
                       static_cast<int>(data.size()), nullptr);
      dbObjUnlatch(inst);
      if (rc != 0) {
        ++failures;
        break;
      }
    }
  }
  if (tmEnd(tid) != 0) ++failures;
  return failures;
}

// The table checked after its inserts, its height shown.
void VerifyEngineTable(benchmark::State& state) {
  TbVerifyStats stats{};
  if (TbVerifyRoot("Bench.Table", g.root, nullptr, 0, &stats) != 0) state.SkipWithError("tbVerify found a fault");
  state.counters["height"] = stats.height;
  g.inserted = true;
}

void BM_BTreeEngineInsert(benchmark::State& state) {
  if (!Up()) {
    state.SkipWithError("the engine could not be started");
    return;
  }
  if (g.inserted) {
    state.SkipWithError("the keys were inserted by BM_BTreeInsertPaired: run --benchmark_filter=BTreeEngine");
    return;
  }
  for (auto _ : state) {
    int failures = 0;
    for (int i = 0; i < g.keys; i += kTxnRows) failures += EngineInsertTxn(i);
    if (failures > 0) state.SkipWithError("inserts failed");
  }
  VerifyEngineTable(state);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * g.keys);
}

// One pass of look-ups of every key in the random order: the keys not found.
int EngineLookupPass() {
  int missing = 0;
  for (int i : g.order) {
    unsigned char key[256];
    int keyLen = EncodeInto(g.key[static_cast<size_t>(i)], key);
    uint32_t page = 0;
    void* leaf = nullptr;
    TbDescendTree(g.root, key, keyLen, nullptr, BUF_LATCH_SHARED, &page, &leaf);
    int index = 0;
    if (TbSearchInNode(leaf, key, keyLen, nullptr, &index) != 1) ++missing;
    int dl = 0;
    benchmark::DoNotOptimize(TbNodeData(leaf, index < TbNodeNumRecs(leaf) ? index : 0, &dl));
    bufUnlatch(page, 0);
  }
  return missing;
}

// One ordered scan of the range from `low` to `high` (g.low and g.high
// encoded): the records read.
int EngineScanPass(const std::vector<unsigned char>& low, const std::vector<unsigned char>& high) {
  int count = 0;
  uint32_t page = 0;
  void* leaf = nullptr;
  TbDescendTree(g.root, low.data(), static_cast<int>(low.size()), nullptr, BUF_LATCH_SHARED, &page, &leaf);
  int index = 0;
  TbSearchInNode(leaf, low.data(), static_cast<int>(low.size()), nullptr, &index);
  bool done = false;
  while (!done) {
    for (int i = index, n = TbNodeNumRecs(leaf); i < n; ++i) {
      int kl = 0, dl = 0;
      const unsigned char* d = nullptr;
      const unsigned char* k = TbNodeRecord(leaf, i, &kl, &d, &dl);
      if (TbCmpKeyCols(k, high.data(), 1, nullptr) > 0) {
        done = true;
        break;
      }
      benchmark::DoNotOptimize(d);
      ++count;
    }
    int32_t next = TbNodeRightSib(leaf);
    if (done || next == LVM_NULL_PAGE_ADDR) break;
    void* n = bufLatch(static_cast<uint32_t>(next), BUF_LATCH_SHARED);
    bufUnlatch(page, 0);
    page = static_cast<uint32_t>(next);
    leaf = n;
    index = 0;
  }
  bufUnlatch(page, 0);
  return count;
}

void BM_BTreeEngineLookup(benchmark::State& state) {
  if (!Up() || !g.inserted) {
    state.SkipWithError("no table");
    return;
  }
  for (auto _ : state) {
    if (EngineLookupPass() > 0) state.SkipWithError("keys not found");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * g.keys);
}

void BM_BTreeEngineScan(benchmark::State& state) {
  if (!Up() || !g.inserted) {
    state.SkipWithError("no table");
    return;
  }
  auto low = Encode(g.low), high = Encode(g.high);
  int count = 0;
  for (auto _ : state) count = EngineScanPass(low, high);
  if (count != g.expectInRange) state.SkipWithError("the scan's count is wrong");
  state.counters["rows"] = count;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

// ---------------------------------------------------------------------------
// SQLite
// ---------------------------------------------------------------------------

#ifdef ZOZ_BENCH_WITH_SQLITE

bool SqliteUp() {
  static bool done = [] {
    if (!Up()) return false;
    std::string path = g.dir + "/sqlite.db";
    if (sqlite3_open(path.c_str(), &g.db) != SQLITE_OK) return false;
    std::string pragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-" +
                          std::to_string(kFrames * 4) +
                          "; CREATE TABLE t (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;";
    return sqlite3_exec(g.db, pragmas.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }();
  return done;
}

// SQLite's prepared statements of the benchmarks.
struct SqliteStatements {
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* sel = nullptr;
  sqlite3_stmt* scan = nullptr;
  SqliteStatements() {
    sqlite3_prepare_v2(g.db, "INSERT OR IGNORE INTO t VALUES (?, ?)", -1, &ins, nullptr);
    sqlite3_prepare_v2(g.db, "BEGIN", -1, &begin, nullptr);
    sqlite3_prepare_v2(g.db, "COMMIT", -1, &commit, nullptr);
    sqlite3_prepare_v2(g.db, "SELECT v FROM t WHERE k = ?", -1, &sel, nullptr);
    sqlite3_prepare_v2(g.db, "SELECT k, v FROM t WHERE k >= ? AND k <= ? ORDER BY k", -1, &scan, nullptr);
  }
  ~SqliteStatements() {
    for (sqlite3_stmt* s : {ins, begin, commit, sel, scan}) sqlite3_finalize(s);
  }
  SqliteStatements(const SqliteStatements&) = delete;
  SqliteStatements& operator=(const SqliteStatements&) = delete;

  // The transaction of the keys from `i` on: the statements that failed.
  int InsertTxn(int i) {
    int failures = 0;
    sqlite3_step(begin);
    sqlite3_reset(begin);
    for (int j = i; j < i + kTxnRows && j < g.keys; ++j) {
      const std::string& k = g.key[static_cast<size_t>(j)];
      std::string v = Value(j);
      sqlite3_bind_blob(ins, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(ins, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(ins) != SQLITE_DONE) ++failures;
      sqlite3_reset(ins);
    }
    if (sqlite3_step(commit) != SQLITE_DONE) ++failures;
    sqlite3_reset(commit);
    return failures;
  }

  // One pass of look-ups in the random order: the keys not found.
  int LookupPass() {
    int missing = 0;
    for (int i : g.order) {
      const std::string& k = g.key[static_cast<size_t>(i)];
      sqlite3_bind_blob(sel, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
      if (sqlite3_step(sel) != SQLITE_ROW) ++missing;
      benchmark::DoNotOptimize(sqlite3_column_blob(sel, 0));
      sqlite3_reset(sel);
    }
    return missing;
  }

  // One ordered scan of the range: the rows read.
  int ScanPass() {
    int count = 0;
    sqlite3_bind_blob(scan, 1, g.low.data(), 16, SQLITE_STATIC);
    sqlite3_bind_blob(scan, 2, g.high.data(), 16, SQLITE_STATIC);
    while (sqlite3_step(scan) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_blob(scan, 1));
      ++count;
    }
    sqlite3_reset(scan);
    return count;
  }
};

void BM_BTreeSqliteInsert(benchmark::State& state) {
  if (!SqliteUp()) {
    state.SkipWithError("SQLite could not be started");
    return;
  }
  if (g.sqliteInserted) {
    state.SkipWithError("the keys were inserted by BM_BTreeInsertPaired: run --benchmark_filter=BTreeSqlite");
    return;
  }
  SqliteStatements st;
  for (auto _ : state) {
    int failures = 0;
    for (int i = 0; i < g.keys; i += kTxnRows) failures += st.InsertTxn(i);
    if (failures > 0) state.SkipWithError("inserts failed");
  }
  g.sqliteInserted = true;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * g.keys);
}

void BM_BTreeSqliteLookup(benchmark::State& state) {
  if (!SqliteUp()) {
    state.SkipWithError("SQLite could not be started");
    return;
  }
  SqliteStatements st;
  for (auto _ : state) {
    if (st.LookupPass() > 0) state.SkipWithError("keys not found");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * g.keys);
}

void BM_BTreeSqliteScan(benchmark::State& state) {
  if (!SqliteUp()) {
    state.SkipWithError("SQLite could not be started");
    return;
  }
  SqliteStatements st;
  int count = 0;
  for (auto _ : state) count = st.ScanPass();
  if (count != g.expectInRange) state.SkipWithError("the scan's count is wrong");
  state.counters["rows"] = count;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

// The paired forms: the engine and SQLite in the same iteration, taking
// turns at going first, so that other work on the machine weighs on both
// alike; `ratio` is SQLite's time over the engine's (above 1, the engine is
// faster). The inserts take turns per transaction of kTxnRows keys and fill
// both tables, so that they come first: the single inserts then find the
// keys stored and are skipped.
void Paired(benchmark::State& state, const std::function<void()>& engine, const std::function<void()>& sqlite) {
  double engineSeconds = 0, sqliteSeconds = 0;
  benchsupport::TakeTurns(state, engine, sqlite, &engineSeconds, &sqliteSeconds);
  state.counters["engine_ms"] = 1000 * engineSeconds / static_cast<double>(state.iterations());
  state.counters["sqlite_ms"] = 1000 * sqliteSeconds / static_cast<double>(state.iterations());
  state.counters["ratio"] = engineSeconds > 0 ? sqliteSeconds / engineSeconds : 0;
}

template <class Pass>
double Timed(Pass pass) {
  auto start = std::chrono::steady_clock::now();
  pass();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_BTreeInsertPaired(benchmark::State& state) {
  if (!Up() || !SqliteUp()) {
    state.SkipWithError("the engine or SQLite could not be started");
    return;
  }
  if (g.inserted || g.sqliteInserted) {
    state.SkipWithError("the keys are stored already");
    return;
  }
  SqliteStatements st;
  int failures = 0;
  double engineSeconds = 0, sqliteSeconds = 0;
  for (auto _ : state) {
    for (int i = 0, turn = 0; i < g.keys; i += kTxnRows, ++turn) {
      auto engine = [&] { return Timed([&] { failures += EngineInsertTxn(i); }); };
      auto sqlite = [&] { return Timed([&] { failures += st.InsertTxn(i); }); };
      if (turn % 2 == 0) {
        engineSeconds += engine();
        sqliteSeconds += sqlite();
      } else {
        sqliteSeconds += sqlite();
        engineSeconds += engine();
      }
    }
    state.SetIterationTime(engineSeconds + sqliteSeconds);
  }
  if (failures > 0) state.SkipWithError("inserts failed");
  VerifyEngineTable(state);
  g.sqliteInserted = true;
  state.counters["engine_ms"] = 1000 * engineSeconds;
  state.counters["sqlite_ms"] = 1000 * sqliteSeconds;
  state.counters["ratio"] = engineSeconds > 0 ? sqliteSeconds / engineSeconds : 0;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * g.keys);
}

void BM_BTreeLookupPaired(benchmark::State& state) {
  if (!g.inserted || !g.sqliteInserted) {
    state.SkipWithError("no tables: run the inserts of both first");
    return;
  }
  SqliteStatements st;
  int missing = 0;
  Paired(
      state, [&] { missing += EngineLookupPass(); }, [&] { missing += st.LookupPass(); });
  if (missing > 0) state.SkipWithError("keys not found");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * g.keys * 2);
}

void BM_BTreeScanPaired(benchmark::State& state) {
  if (!g.inserted || !g.sqliteInserted) {
    state.SkipWithError("no tables: run the inserts of both first");
    return;
  }
  SqliteStatements st;
  auto low = Encode(g.low), high = Encode(g.high);
  int engineRows = 0, sqliteRows = 0;
  Paired(
      state, [&] { engineRows = EngineScanPass(low, high); }, [&] { sqliteRows = st.ScanPass(); });
  if (engineRows != g.expectInRange || sqliteRows != g.expectInRange) state.SkipWithError("the scan's count is wrong");
  state.counters["rows"] = engineRows;
}

BENCHMARK(BM_BTreeInsertPaired)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BTreeLookupPaired)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BTreeScanPaired)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_BTreeSqliteInsert)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BTreeSqliteLookup)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BTreeSqliteScan)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

#endif

// After the paired forms, which fill both tables when they run.
BENCHMARK(BM_BTreeEngineInsert)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BTreeEngineLookup)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BTreeEngineScan)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
