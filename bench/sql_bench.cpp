// The SQL engine beside an in-memory SQLite on the same 1,000,000 rows, with
// the same indexes, answers compared first: a COUNT(*) filtered on a column
// that is not indexed; GROUP BY of 1,000 groups with COUNT, SUM, MIN and MAX;
// ORDER BY two columns that are not indexed, first 100 rows then Close (no
// LIMIT in the engine's dialect; SQLite gets LIMIT 100); an equality join
// with a 1,000-row table indexed on the join column.
//
// The engine reads a declared table whose rows are arrays of integers and a
// temporary-table host of this benchmark that keeps rows compactly and sorts
// them once at Freeze (the tests' host keeps value objects and is meant for
// correctness, not for a million rows).
#ifdef ZOZ_BENCH_WITH_SQLITE
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "sql/sql_int.h"

namespace {

constexpr int kRows = 1000000;
constexpr int kGroups = 1000;

// ---------------------------------------------------------------------------
// Declared tables: BIG (ID key, G, V, W) and J (K key, NAME).
// ---------------------------------------------------------------------------

struct IntTable {
  int degree;
  std::vector<int32_t> cells;  // row-major
  int rows() const { return static_cast<int>(cells.size()) / degree; }
};

struct Cursor {
  const IntTable* table;
  int next;
};

IntTable gBig{4, {}}, gJ{2, {}};

int Open(void* userData, void*, void** cursor) {
  *cursor = new Cursor{static_cast<IntTable*>(userData), 0};
  return 0;
}

// The index is the first column, ascending and unique: the first row at or
// past the start key.
int Reset(void* cursor, void*, SqlValue** key, int count, int inclusive) {
  auto* c = static_cast<Cursor*>(cursor);
  c->next = 0;
  if (count > 0 && !key[0]->nullFlag) {
    int32_t want = key[0]->vector->GetInteger(key[0]);
    int lo = 0, hi = c->table->rows();
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      int32_t id = c->table->cells[static_cast<size_t>(mid * c->table->degree)];
      if (id < want || (id == want && !inclusive)) lo = mid + 1; else hi = mid;
    }
    c->next = lo;
  }
  return 0;
}

int Fetch(void* cursor, void*, SqlValue** row) {
  auto* c = static_cast<Cursor*>(cursor);
  if (c->next >= c->table->rows()) return SQL_NO_MORE_ROWS;
  const int32_t* cells = &c->table->cells[static_cast<size_t>(c->next * c->table->degree)];
  ++c->next;
  for (int i = 0; i < c->table->degree; ++i)
    if (row[i] != nullptr) {
      if (row[i]->typeClass == SQL_CLASS_CHAR) {
        char name[16];
        int n = std::snprintf(name, sizeof name, "J%d", cells[i]);
        row[i]->vector->FromChar(row[i], name, n);
      } else {
        row[i]->vector->SetInteger(row[i], cells[i]);
      }
    }
  return 0;
}

void Close(void* cursor, void*) { delete static_cast<Cursor*>(cursor); }

// ---------------------------------------------------------------------------
// Temporary tables: rows of cells, sorted once at Freeze.
// ---------------------------------------------------------------------------

struct Cell {
  bool null;
  int64_t number;
  std::string text;  // non-integer columns, in their text form
};

struct TempTable {
  int degree;
  std::vector<SqlIndexDesc> keys;
  int unique;
  std::vector<bool> integer;
  std::vector<std::vector<Cell>> rows;
  size_t next = 0;
  std::set<std::vector<std::pair<bool, std::string>>> seen;  // unique tables: the key texts
};

int CompareCells(const Cell& a, const Cell& b, bool integer) {
  if (a.null || b.null) return a.null == b.null ? 0 : (a.null ? -1 : 1);
  if (integer) return a.number < b.number ? -1 : a.number > b.number ? 1 : 0;
  return a.text.compare(b.text);
}

int TempCreate(int degree, SqlValue** values, int keyCount, const SqlIndexDesc* keys, int unique, void** handle) {
  auto* t = new TempTable{degree, std::vector<SqlIndexDesc>(keys, keys + keyCount), unique, {}, {}, 0, {}};
  for (int c = 0; c < degree; ++c)
    t->integer.push_back(values[c]->typeClass == SQL_CLASS_SMALLINT || values[c]->typeClass == SQL_CLASS_INTEGER);
  *handle = t;
  return 0;
}

void TempMakeEmpty(void* handle) {
  auto* t = static_cast<TempTable*>(handle);
  t->rows.clear();
  t->seen.clear();
  t->next = 0;
}

int TempInsert(void* handle, SqlValue** values, int* duplicate) {
  auto* t = static_cast<TempTable*>(handle);
  *duplicate = 0;
  std::vector<Cell> row(static_cast<size_t>(t->degree));
  for (int c = 0; c < t->degree; ++c) {
    Cell& cell = row[static_cast<size_t>(c)];
    cell.null = values[c]->nullFlag != 0;
    if (cell.null) continue;
    if (t->integer[static_cast<size_t>(c)]) {
      cell.number = values[c]->vector->GetInteger(values[c]);
    } else {
      char text[SQL_VARCHAR_MAX + 1];
      values[c]->vector->ToChar(values[c], text, sizeof text);
      cell.text = text;
    }
  }
  if (t->unique) {
    std::vector<std::pair<bool, std::string>> key;
    for (const SqlIndexDesc& k : t->keys) {
      const Cell& cell = row[static_cast<size_t>(k.column)];
      key.emplace_back(cell.null, cell.null ? "" : (t->integer[static_cast<size_t>(k.column)]
                                                        ? std::to_string(cell.number) : cell.text));
    }
    if (!t->seen.insert(key).second) {
      *duplicate = 1;
      return 0;
    }
  }
  t->rows.push_back(std::move(row));
  return 0;
}

int TempFreeze(void* handle) {
  auto* t = static_cast<TempTable*>(handle);
  std::stable_sort(t->rows.begin(), t->rows.end(), [t](const std::vector<Cell>& a, const std::vector<Cell>& b) {
    for (const SqlIndexDesc& k : t->keys) {
      size_t c = static_cast<size_t>(k.column);
      int r = CompareCells(a[c], b[c], t->integer[c]);
      if (r != 0) return k.descending ? r > 0 : r < 0;
    }
    return false;
  });
  return 0;
}

int TempReset(void* handle) {
  static_cast<TempTable*>(handle)->next = 0;
  return 0;
}

int TempFetch(void* handle, SqlValue** values) {
  auto* t = static_cast<TempTable*>(handle);
  if (t->next >= t->rows.size()) return SQL_NO_MORE_ROWS;
  const std::vector<Cell>& row = t->rows[t->next++];
  for (int c = 0; c < t->degree; ++c) {
    const Cell& cell = row[static_cast<size_t>(c)];
    if (cell.null) values[c]->vector->SetNull(values[c]);
    else if (t->integer[static_cast<size_t>(c)]) values[c]->vector->SetInteger(values[c], static_cast<int32_t>(cell.number));
    else values[c]->vector->FromChar(values[c], cell.text.data(), static_cast<int>(cell.text.size()));
  }
  return 0;
}

void TempDestroy(void* handle) { delete static_cast<TempTable*>(handle); }

// ---------------------------------------------------------------------------
// Both databases, built once.
// ---------------------------------------------------------------------------

SqlDatabase* gDatabase = nullptr;
sqlite3* gLite = nullptr;

void Exec(const char* text) {
  char* error = nullptr;
  if (sqlite3_exec(gLite, text, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", error != nullptr ? error : "");
    std::abort();
  }
}

bool Setup() {
  static bool done = [] {
    if (!benchsupport::StartKernel()) return false;
    std::mt19937 random(4711);
    gBig.cells.reserve(static_cast<size_t>(kRows) * 4);
    for (int id = 1; id <= kRows; ++id) {
      gBig.cells.push_back(id);
      gBig.cells.push_back(static_cast<int32_t>(random() % kGroups));
      gBig.cells.push_back(static_cast<int32_t>(random() % 1000));
      gBig.cells.push_back(static_cast<int32_t>(random() % 100000));
    }
    for (int k = 0; k < kGroups; ++k) {
      gJ.cells.push_back(k);
      gJ.cells.push_back(k);
    }
    gDatabase = sqlDatabase_Create("ORVA", GcDate{2024, 1, 1}, GcTime{}, nullptr, 0);
    sqlDatabase_DeclareTempTables(gDatabase, TempCreate, TempMakeEmpty, TempInsert, TempFreeze, TempReset, TempFetch,
                                  TempDestroy);
    static const SqlColumnDesc big[] = {{"ID", SQL_TYPE_INTEGER, 0, 0, 0, 0},
                                        {"G", SQL_TYPE_INTEGER, 0, 0, 0, 0},
                                        {"V", SQL_TYPE_INTEGER, 0, 0, 0, 0},
                                        {"W", SQL_TYPE_INTEGER, 0, 0, 0, 0}};
    static const SqlColumnDesc j[] = {{"K", SQL_TYPE_INTEGER, 0, 0, 0, 0}, {"NAME", SQL_TYPE_VARCHAR, 16, 0, 0, 0}};
    static const SqlIndexDesc key[] = {{0, 0}};
    if (sqlDatabase_DeclareBaseTable(gDatabase, "ORVA", "BIG", 4, big, 1, key, 1, 3, 0, GcDate{2024, 1, 1}, GcTime{},
                                     &gBig, Open, Reset, Fetch, Close) != 0 ||
        sqlDatabase_DeclareBaseTable(gDatabase, "ORVA", "J", 2, j, 1, key, 1, 1, 0, GcDate{2024, 1, 1}, GcTime{}, &gJ,
                                     Open, Reset, Fetch, Close) != 0)
      return false;
    if (sqlite3_open(":memory:", &gLite) != SQLITE_OK) return false;
    Exec("CREATE TABLE BIG (ID INTEGER PRIMARY KEY, G INTEGER, V INTEGER, W INTEGER)");
    Exec("CREATE TABLE J (K INTEGER PRIMARY KEY, NAME VARCHAR(16))");
    Exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(gLite, "INSERT INTO BIG VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
    for (int r = 0; r < kRows; ++r) {
      for (int c = 0; c < 4; ++c) sqlite3_bind_int(insert, c + 1, gBig.cells[static_cast<size_t>(r * 4 + c)]);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_prepare_v2(gLite, "INSERT INTO J VALUES (?, ?)", -1, &insert, nullptr);
    for (int k = 0; k < kGroups; ++k) {
      std::string name = "J" + std::to_string(k);
      sqlite3_bind_int(insert, 1, k);
      sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec("COMMIT");
    return true;
  }();
  return done;
}

struct Statement {
  const char* engine;
  const char* sqlite;
  int rowLimit;  // rows read before Close; 0: all
};

const Statement kStatements[] = {
    {"SELECT COUNT(*) FROM BIG WHERE V < 500", "SELECT COUNT(*) FROM BIG WHERE V < 500", 0},
    {"SELECT G, COUNT(*), SUM(V), MIN(W), MAX(W) FROM BIG GROUP BY G",
     "SELECT G, COUNT(*), SUM(V), MIN(W), MAX(W) FROM BIG GROUP BY G ORDER BY G", 0},
    {"SELECT V, W, ID FROM BIG ORDER BY V, W", "SELECT V, W, ID FROM BIG ORDER BY V, W LIMIT 100", 100},
    {"SELECT COUNT(*), SUM(BIG.V) FROM BIG, J WHERE BIG.G = J.K",
     "SELECT COUNT(*), SUM(BIG.V) FROM BIG, J WHERE BIG.G = J.K", 0},
};

// The rows of one run as text; the engine's query is created and destroyed
// by the caller.
std::vector<std::string> RunEngine(SqlQuery* query, int limit) {
  std::vector<std::string> rows;
  if (sqlQuery_Open(query, nullptr, GcDate{2024, 1, 1}, GcTime{}, 0, "BENCH") != 0) return {"open failed"};
  char text[64];
  while ((limit == 0 || static_cast<int>(rows.size()) < limit) && sqlQuery_Fetch(query) == 0) {
    std::string row;
    for (int c = 0; c < sqlQuery_GetDegree(query); ++c) {
      SqlValue* v = sqlQuery_GetColumnValue(query, c);
      v->vector->ToChar(v, text, sizeof text);
      row += (c ? "|" : "") + std::string(text);
    }
    rows.push_back(row);
  }
  sqlQuery_Close(query);
  return rows;
}

std::vector<std::string> RunSqlite(sqlite3_stmt* statement) {
  std::vector<std::string> rows;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(statement); ++c)
      row += (c ? "|" : "") + std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, c)));
    rows.push_back(row);
  }
  sqlite3_reset(statement);
  return rows;
}

SqlQuery* CreateQuery(const Statement& s) {
  SqlStatusArea status{};
  SqlQuery* query = sqlQuery_Create(gDatabase, "ORVA", s.engine, static_cast<int>(std::strlen(s.engine)), 0, &status,
                                    0);
  if (query == nullptr) std::fprintf(stderr, "engine refused %s: %d\n", s.engine, status.code);
  return query;
}

// Compares the answers of both before any timing.
bool AnswersAgree(const Statement& s) {
  SqlQuery* query = CreateQuery(s);
  sqlite3_stmt* statement = nullptr;
  if (query == nullptr || sqlite3_prepare_v2(gLite, s.sqlite, -1, &statement, nullptr) != SQLITE_OK) return false;
  std::vector<std::string> ours = RunEngine(query, s.rowLimit), theirs = RunSqlite(statement);
  sqlQuery_Destroy(query);
  sqlite3_finalize(statement);
  if (ours != theirs) std::fprintf(stderr, "answers differ for %s (%zu and %zu rows)\n", s.engine, ours.size(), theirs.size());
  return ours == theirs;
}

void BM_SqlEngine(benchmark::State& state) {
  const Statement& s = kStatements[state.range(0)];
  if (!Setup() || !AnswersAgree(s)) {
    state.SkipWithError("set-up failed or the answers differ");
    return;
  }
  SqlQuery* query = CreateQuery(s);
  for (auto _ : state) benchmark::DoNotOptimize(RunEngine(query, s.rowLimit));
  sqlQuery_Destroy(query);
  state.SetLabel(s.engine);
}

void BM_SqlSqlite(benchmark::State& state) {
  const Statement& s = kStatements[state.range(0)];
  if (!Setup()) {
    state.SkipWithError("set-up failed");
    return;
  }
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(gLite, s.sqlite, -1, &statement, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(RunSqlite(statement));
  sqlite3_finalize(statement);
  state.SetLabel(s.sqlite);
}

}  // namespace

BENCHMARK(BM_SqlEngine)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqlSqlite)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

#endif  // ZOZ_BENCH_WITH_SQLITE
