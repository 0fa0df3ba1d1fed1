// The local table backend beside SQLite on the same catalogue-shaped rows:
// three key columns (a text, a 32-bit and a 64-bit integer) and a text and
// an integer payload. Inserts in transactions of 100 and of 1,000 rows (each
// commit forced: the engine's tmEnd, SQLite in WAL mode with
// synchronous=FULL), point fetches by full key in random order, and ordered
// scans of a key range. SQLite runs a WITHOUT ROWID table with the same
// primary key and prepared statements, with as much cache memory as the
// engine's buffer pool. Run alone (another benchmark of the engine in the
// same process would start a second engine):
//   build/bench/zoz_bench --benchmark_filter=Table
// BM_TablePatternSearchPaired times a pattern search over every row's name
// against a scan of the same rows in each iteration (its counter `ratio`).
// ZOZ_TABLE_BENCH_ROWS sets the rows of each insert run (50,000 by default).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "database/buf.h"
#include "database/db.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "table/tb.h"

#ifdef ZOZ_BENCH_WITH_SQLITE
#include <sqlite3.h>
#endif

namespace {

constexpr int kFrames = 16384;  // 64 MB of pool, the same for SQLite's cache
constexpr int kNames = 500;     // distinct texts of the first key column

struct Row {
  std::string name;
  int32_t number;
  uint32_t high, low;  // the 64-bit key column
  std::string text;
  int32_t count;
};

struct Bench {
  std::string dir;
  int rows = 0;
  std::vector<Row> data;     // in insertion (random) order
  std::vector<int> lookups;  // random order of the fetches
  std::string lowName, highName;
  int expectInRange = 0;
  bool engineFilled = false;
#ifdef ZOZ_BENCH_WITH_SQLITE
  sqlite3* db = nullptr;
  bool sqliteFilled = false;
#endif
};
Bench g;

std::string Name(int n) {
  char text[32];
  std::snprintf(text, sizeof(text), "NODE.%05d", n);
  return text;
}

// The rows, the fetch order and the scanned range (a fifth of the names).
void MakeRows() {
  const char* n = std::getenv("ZOZ_TABLE_BENCH_ROWS");
  g.rows = n != nullptr ? std::atoi(n) : 50000;
  if (g.rows < 1000) g.rows = 1000;
  std::mt19937_64 rng(2026);
  g.data.resize(static_cast<size_t>(g.rows));
  for (int i = 0; i < g.rows; ++i) {
    Row& r = g.data[static_cast<size_t>(i)];
    r.name = Name(i % kNames);
    r.number = i / kNames;
    r.high = static_cast<uint32_t>(rng() % 3);
    r.low = static_cast<uint32_t>(rng());
    r.text = std::string(40 + rng() % 40, static_cast<char>('a' + i % 26));
    r.count = static_cast<int32_t>(rng() % 100000);
  }
  std::shuffle(g.data.begin(), g.data.end(), rng);
  g.lookups.resize(static_cast<size_t>(g.rows));
  for (int i = 0; i < g.rows; ++i) g.lookups[static_cast<size_t>(i)] = i;
  std::shuffle(g.lookups.begin(), g.lookups.end(), rng);
  g.lowName = Name(kNames * 2 / 5);
  g.highName = Name(kNames * 3 / 5 - 1);
  g.expectInRange = 0;
  for (const Row& r : g.data) g.expectInRange += r.name >= g.lowName && r.name <= g.highName ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The engine
// ---------------------------------------------------------------------------

bool EngineUp() {
  static bool done = [] {
    if (!benchsupport::StartKernel()) return false;
    g.dir = benchsupport::EnterTempDir("zoztablebench");
    if (g.dir.empty()) return false;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g.dir, ec);
    });
    MakeRows();
    // Both insert runs' log without a truncation in between (about 1,200
    // bytes a row), so the log never reaches the level that delays writes.
    int logMb = 9 + 4 * ((2 * g.rows / 1000 * 1200 / 1000 + 3) / 4);
    int dbMb = 5 + 4 * ((2 * g.rows / 1000 * 400 / 1000 + 3) / 4);
    if (!benchsupport::StartEngine(g.dir, logMb, dbMb, kFrames)) return false;
    if (DbObjInit(8) != 0 || DbMountObjects() != 0) return false;
    tb::TbInstallLocalBackend();
    tmTxnDesc* tid = nullptr;
    if (tmBegin(&tid) != 0) return false;
    for (const char* name : {"Bench.Rows100", "Bench.Rows1000"})
      if (tbCreate(tid, name, 5, 3, 0) != 0) return false;
    return tmEnd(tid) == 0;
  }();
  return done;
}

// The key columns only: what a point fetch is given (the fetch writes the
// others), as SQLite's select binds only the key.
void FillKey(const Row& r, ColumnVector* v) {
  std::memset(v, 0, sizeof(ColumnVector) * 3);
  v[0].type = TB_COL_STRING;
  v[0].pointer = const_cast<char*>(r.name.data());
  v[0].value = static_cast<uint32_t>(r.name.size());
  v[1].type = TB_COL_INT32;
  v[1].value = static_cast<uint32_t>(r.number);
  v[2].type = TB_COL_INT64;
  v[2].high = r.high;
  v[2].value = r.low;
}

void FillVector(const Row& r, ColumnVector* v) {
  FillKey(r, v);
  std::memset(v + 3, 0, sizeof(ColumnVector) * 2);
  v[3].type = TB_COL_STRING;
  v[3].pointer = const_cast<char*>(r.text.data());
  v[3].value = static_cast<uint32_t>(r.text.size());
  v[4].type = TB_COL_INT32;
  v[4].value = static_cast<uint32_t>(r.count);
}

void BM_TableEngineInsert(benchmark::State& state) {
  if (!EngineUp()) {
    state.SkipWithError("the engine could not be started");
    return;
  }
  const int perTxn = static_cast<int>(state.range(0));
  const char* table = perTxn == 100 ? "Bench.Rows100" : "Bench.Rows1000";
  int failures = 0;
  for (auto _ : state) {
    for (int i = 0; i < g.rows; i += perTxn) {
      tmTxnDesc* tid = nullptr;
      TableHandle* h = nullptr;
      if (tmBegin(&tid) != 0 || tbOpen(tid, table, &h) != 0) {
        ++failures;
        break;
      }
      ColumnVector v[5];
      for (int j = i; j < i + perTxn && j < g.rows; ++j) {
        FillVector(g.data[static_cast<size_t>(j)], v);
        if (tbInsert(h, v) != 0) ++failures;
      }
      if (tmEnd(tid) != 0) ++failures;
    }
  }
  if (failures > 0) state.SkipWithError("inserts failed");
  if (perTxn == 1000) g.engineFilled = true;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * g.rows);
}

void BM_TableEngineFetch(benchmark::State& state) {
  if (!EngineUp() || !g.engineFilled) {
    state.SkipWithError("no table");
    return;
  }
  int missing = 0;
  for (auto _ : state) {
    tmTxnDesc* tid = nullptr;
    TableHandle* h = nullptr;
    if (tmBegin(&tid) != 0 || tbOpen(tid, "Bench.Rows1000", &h) != 0) {
      state.SkipWithError("no transaction");
      return;
    }
    ColumnVector v[5];
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    for (int i : g.lookups) {
      FillKey(g.data[static_cast<size_t>(i)], v);
      if (tbFetch(h, v, buffer, sizeof(buffer)) != 0) ++missing;
      benchmark::DoNotOptimize(v[4].value);
    }
    tmEnd(tid);
  }
  if (missing > 0) state.SkipWithError("rows not found");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * g.rows);
}

void BM_TableEngineScan(benchmark::State& state) {
  if (!EngineUp() || !g.engineFilled) {
    state.SkipWithError("no table");
    return;
  }
  int count = 0;
  for (auto _ : state) {
    count = 0;
    tmTxnDesc* tid = nullptr;
    TableHandle* h = nullptr;
    if (tmBegin(&tid) != 0 || tbOpen(tid, "Bench.Rows1000", &h) != 0) {
      state.SkipWithError("no transaction");
      return;
    }
    ColumnVector low{}, high{};
    low.type = high.type = TB_COL_STRING;
    low.pointer = const_cast<char*>(g.lowName.data());
    low.value = static_cast<uint32_t>(g.lowName.size());
    high.pointer = const_cast<char*>(g.highName.data());
    high.value = static_cast<uint32_t>(g.highName.size());
    tbSearchBounds(h, &low, 1, 0, &high, 1, 0);
    ColumnVector v[5];
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    while (tbFetchNext(h, v, buffer, sizeof(buffer)) == 0) {
      benchmark::DoNotOptimize(v[4].value);
      ++count;
    }
    tmEnd(tid);
  }
  if (count != g.expectInRange) state.SkipWithError("the scan's count is wrong");
  state.counters["rows"] = count;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

// A pattern search over the names of every row (tuMatchStrCol, which scans
// the whole table and lists each matching value) against a plain scan of
// the same rows, timed in turn in each iteration so that other work on the
// machine weighs on both alike: `ratio` is the search's time over the
// scan's. "*" lists every row's name; "NODE.000*" a fiftieth of them.
void BM_TablePatternSearchPaired(benchmark::State& state) {
  if (!EngineUp() || !g.engineFilled) {
    state.SkipWithError("no table");
    return;
  }
  const char* pattern = state.range(0) == 0 ? "*" : "NODE.000*";
  double searchSeconds = 0, scanSeconds = 0;
  int listed = 0, scanned = 0;
  for (auto _ : state) {
    tmTxnDesc* tid = nullptr;
    TableHandle* h = nullptr;
    if (tmBegin(&tid) != 0 || tbOpen(tid, "Bench.Rows1000", &h) != 0) {
      state.SkipWithError("no transaction");
      return;
    }
    auto start = std::chrono::steady_clock::now();
    scanned = 0;
    tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0);
    ColumnVector v[5];
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    while (tbFetchNext(h, v, buffer, sizeof(buffer)) == 0) {
      benchmark::DoNotOptimize(v[0].pointer);
      ++scanned;
    }
    auto middle = std::chrono::steady_clock::now();
    slist list = nullptr;
    if (tuMatchStrCol(tid, pattern, "Bench.Rows1000", 0, &list) != 0) state.SkipWithError("the search failed");
    auto end = std::chrono::steady_clock::now();
    listed = 0;
    while (list != nullptr && list[listed] != nullptr) ++listed;
    if (list != nullptr) PK_FREE(list);
    tmEnd(tid);
    scanSeconds += std::chrono::duration<double>(middle - start).count();
    searchSeconds += std::chrono::duration<double>(end - middle).count();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  if (scanned != g.rows) state.SkipWithError("the scan's count is wrong");
  state.counters["listed"] = listed;
  state.counters["search_ms"] = 1000 * searchSeconds / static_cast<double>(state.iterations());
  state.counters["scan_ms"] = 1000 * scanSeconds / static_cast<double>(state.iterations());
  state.counters["ratio"] = scanSeconds > 0 ? searchSeconds / scanSeconds : 0;
}

BENCHMARK(BM_TableEngineInsert)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TableEngineFetch)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TableEngineScan)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TablePatternSearchPaired)->Arg(0)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// SQLite
// ---------------------------------------------------------------------------

#ifdef ZOZ_BENCH_WITH_SQLITE

bool SqliteUp() {
  static bool done = [] {
    if (!EngineUp()) return false;
    std::string path = g.dir + "/sqlite.db";
    if (sqlite3_open(path.c_str(), &g.db) != SQLITE_OK) return false;
    std::string sql = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-" +
                      std::to_string(kFrames * 4) + ";";
    for (const char* name : {"rows100", "rows1000"})
      sql += std::string("CREATE TABLE ") + name +
             " (name TEXT, number INTEGER, big INTEGER, text TEXT, count INTEGER,"
             " PRIMARY KEY (name, number, big)) WITHOUT ROWID;";
    return sqlite3_exec(g.db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }();
  return done;
}

int64_t Big(const Row& r) { return static_cast<int64_t>((static_cast<uint64_t>(r.high) << 32) | r.low); }

void BindKey(sqlite3_stmt* s, const Row& r) {
  sqlite3_bind_text(s, 1, r.name.data(), static_cast<int>(r.name.size()), SQLITE_STATIC);
  sqlite3_bind_int(s, 2, r.number);
  sqlite3_bind_int64(s, 3, Big(r));
}

void BM_TableSqliteInsert(benchmark::State& state) {
  if (!SqliteUp()) {
    state.SkipWithError("SQLite could not be started");
    return;
  }
  const int perTxn = static_cast<int>(state.range(0));
  std::string insert = std::string("INSERT INTO ") + (perTxn == 100 ? "rows100" : "rows1000") + " VALUES (?,?,?,?,?)";
  sqlite3_stmt *ins = nullptr, *begin = nullptr, *commit = nullptr;
  sqlite3_prepare_v2(g.db, insert.c_str(), -1, &ins, nullptr);
  sqlite3_prepare_v2(g.db, "BEGIN", -1, &begin, nullptr);
  sqlite3_prepare_v2(g.db, "COMMIT", -1, &commit, nullptr);
  int failures = 0;
  for (auto _ : state) {
    for (int i = 0; i < g.rows; i += perTxn) {
      sqlite3_step(begin);
      sqlite3_reset(begin);
      for (int j = i; j < i + perTxn && j < g.rows; ++j) {
        const Row& r = g.data[static_cast<size_t>(j)];
        BindKey(ins, r);
        sqlite3_bind_text(ins, 4, r.text.data(), static_cast<int>(r.text.size()), SQLITE_STATIC);
        sqlite3_bind_int(ins, 5, r.count);
        if (sqlite3_step(ins) != SQLITE_DONE) ++failures;
        sqlite3_reset(ins);
      }
      if (sqlite3_step(commit) != SQLITE_DONE) ++failures;
      sqlite3_reset(commit);
    }
  }
  sqlite3_finalize(ins);
  sqlite3_finalize(begin);
  sqlite3_finalize(commit);
  if (failures > 0) state.SkipWithError("inserts failed");
  if (perTxn == 1000) g.sqliteFilled = true;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * g.rows);
}

void BM_TableSqliteFetch(benchmark::State& state) {
  if (!SqliteUp() || !g.sqliteFilled) {
    state.SkipWithError("no table");
    return;
  }
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(g.db, "SELECT text, count FROM rows1000 WHERE name = ? AND number = ? AND big = ?", -1, &sel,
                     nullptr);
  int missing = 0;
  for (auto _ : state) {
    sqlite3_exec(g.db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i : g.lookups) {
      BindKey(sel, g.data[static_cast<size_t>(i)]);
      if (sqlite3_step(sel) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_text(sel, 0));
        benchmark::DoNotOptimize(sqlite3_column_int(sel, 1));
      } else {
        ++missing;
      }
      sqlite3_reset(sel);
    }
    sqlite3_exec(g.db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(sel);
  if (missing > 0) state.SkipWithError("rows not found");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * g.rows);
}

void BM_TableSqliteScan(benchmark::State& state) {
  if (!SqliteUp() || !g.sqliteFilled) {
    state.SkipWithError("no table");
    return;
  }
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(g.db,
                     "SELECT name, number, big, text, count FROM rows1000 WHERE name >= ? AND name <= ?"
                     " ORDER BY name, number, big",
                     -1, &sel, nullptr);
  int count = 0;
  for (auto _ : state) {
    count = 0;
    sqlite3_exec(g.db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_text(sel, 1, g.lowName.data(), static_cast<int>(g.lowName.size()), SQLITE_STATIC);
    sqlite3_bind_text(sel, 2, g.highName.data(), static_cast<int>(g.highName.size()), SQLITE_STATIC);
    while (sqlite3_step(sel) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(sel, 0));
      benchmark::DoNotOptimize(sqlite3_column_int(sel, 1));
      benchmark::DoNotOptimize(sqlite3_column_int64(sel, 2));
      benchmark::DoNotOptimize(sqlite3_column_text(sel, 3));
      benchmark::DoNotOptimize(sqlite3_column_int(sel, 4));
      ++count;
    }
    sqlite3_reset(sel);
    sqlite3_exec(g.db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(sel);
  if (count != g.expectInRange) state.SkipWithError("the scan's count is wrong");
  state.counters["rows"] = count;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

// Point fetches of both in the same iteration, one pass each over the same
// random order, taking turns at going first, so that other work on the
// machine weighs on both alike: `ratio` is SQLite's time over the engine's
// (above 1, the engine is faster).
void BM_TableFetchPaired(benchmark::State& state) {
  if (!EngineUp() || !g.engineFilled || !SqliteUp() || !g.sqliteFilled) {
    state.SkipWithError("no tables: run the insert benchmarks of both first");
    return;
  }
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(g.db, "SELECT text, count FROM rows1000 WHERE name = ? AND number = ? AND big = ?", -1, &sel,
                     nullptr);
  int missing = 0;
  auto engine = [&] {
    tmTxnDesc* tid = nullptr;
    TableHandle* h = nullptr;
    if (tmBegin(&tid) != 0 || tbOpen(tid, "Bench.Rows1000", &h) != 0) {
      ++missing;
      return;
    }
    ColumnVector v[5];
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    for (int i : g.lookups) {
      FillKey(g.data[static_cast<size_t>(i)], v);
      if (tbFetch(h, v, buffer, sizeof(buffer)) != 0) ++missing;
      benchmark::DoNotOptimize(v[4].value);
    }
    tmEnd(tid);
  };
  auto sqlite = [&] {
    sqlite3_exec(g.db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i : g.lookups) {
      BindKey(sel, g.data[static_cast<size_t>(i)]);
      if (sqlite3_step(sel) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_text(sel, 0));
        benchmark::DoNotOptimize(sqlite3_column_int(sel, 1));
      } else {
        ++missing;
      }
      sqlite3_reset(sel);
    }
    sqlite3_exec(g.db, "COMMIT", nullptr, nullptr, nullptr);
  };
  double engineSeconds = 0, sqliteSeconds = 0;
  benchsupport::TakeTurns(state, engine, sqlite, &engineSeconds, &sqliteSeconds);
  sqlite3_finalize(sel);
  if (missing > 0) state.SkipWithError("rows not found");
  state.counters["engine_ms"] = 1000 * engineSeconds / static_cast<double>(state.iterations());
  state.counters["sqlite_ms"] = 1000 * sqliteSeconds / static_cast<double>(state.iterations());
  state.counters["ratio"] = engineSeconds > 0 ? sqliteSeconds / engineSeconds : 0;
}

BENCHMARK(BM_TableSqliteInsert)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TableSqliteFetch)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TableSqliteScan)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TableFetchPaired)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

#endif

}  // namespace
