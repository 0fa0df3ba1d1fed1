// The SQL engine beside an in-memory SQLite on the same 1,000,000 rows, with
// the same indexes, answers compared first: a COUNT(*) filtered on a column
// that is not indexed; GROUP BY of 1,000 groups with COUNT, SUM, MIN and MAX;
// ORDER BY two columns that are not indexed, first 100 rows then Close (no
// LIMIT in the engine's dialect; SQLite gets LIMIT 100); an equality join
// with a 1,000-row table indexed on the join column.
//
// The engine reads a declared table whose rows are arrays of integers and a
// temporary-table host of this benchmark that keeps rows compactly and hands
// them out in key order from a heap (the tests' host keeps value objects and
// is meant for correctness, not for a million rows).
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
// Temporary tables: rows of integers in one flat array (a text column keeps
// its text beside), sorted once at Freeze through an array of row numbers.
// ---------------------------------------------------------------------------

struct TempTable {
  int degree;
  std::vector<SqlIndexDesc> keys;
  int unique;
  std::vector<bool> integer;
  std::vector<int64_t> cells;        // degree per row; INT64_MIN is NULL
  std::vector<std::string> texts;    // degree per row for tables with a text column, else empty
  std::vector<uint32_t> heap;        // rows not read yet, a heap on the key order after Freeze
  std::vector<uint32_t> order;       // the rows read so far, in key order
  bool restSorted = false;           // the heap's rows sorted, read from restNext on
  size_t restNext = 0;
  size_t next = 0;
  bool anyText = false;
  std::set<std::vector<std::string>> seen;  // unique tables: the keys as texts
  size_t rows() const { return cells.size() / static_cast<size_t>(degree); }
};

constexpr int64_t kNullCell = INT64_MIN;

int TempCreate(int degree, SqlValue** values, int keyCount, const SqlIndexDesc* keys, int unique, void** handle) {
  auto* t = new TempTable{degree, std::vector<SqlIndexDesc>(keys, keys + keyCount), unique, {}, {}, {}, {}, {}, false, 0, 0, false, {}};
  for (int c = 0; c < degree; ++c) {
    bool integer = values[c]->typeClass == SQL_CLASS_SMALLINT || values[c]->typeClass == SQL_CLASS_INTEGER;
    t->integer.push_back(integer);
    t->anyText = t->anyText || !integer;
  }
  *handle = t;
  return 0;
}

void TempMakeEmpty(void* handle) {
  auto* t = static_cast<TempTable*>(handle);
  t->cells.clear();
  t->texts.clear();
  t->order.clear();
  t->heap.clear();
  t->restSorted = false;
  t->restNext = 0;
  t->seen.clear();
  t->next = 0;
}

int TempInsert(void* handle, SqlValue** values, int* duplicate) {
  auto* t = static_cast<TempTable*>(handle);
  *duplicate = 0;
  size_t first = t->cells.size();
  for (int c = 0; c < t->degree; ++c) {
    SqlValue* v = values[c];
    bool integer = t->integer[static_cast<size_t>(c)];
    t->cells.push_back(v->nullFlag ? kNullCell : integer ? v->vector->GetInteger(v) : 0);
    if (t->anyText) {
      char text[SQL_VARCHAR_MAX + 1] = "";
      if (!integer && !v->nullFlag) v->vector->ToChar(v, text, sizeof text);
      t->texts.emplace_back(text);
    }
  }
  if (t->unique) {
    std::vector<std::string> key;
    for (const SqlIndexDesc& k : t->keys) {
      size_t at = first + static_cast<size_t>(k.column);
      key.push_back(t->cells[at] == kNullCell ? std::string("\x01") : t->anyText ? t->texts[at] + "|" + std::to_string(t->cells[at])
                                                                                   : std::to_string(t->cells[at]));
    }
    if (!t->seen.insert(std::move(key)).second) {
      t->cells.resize(first);
      if (t->anyText) t->texts.resize(first);
      *duplicate = 1;
    }
  }
  return 0;
}

// Whether row a comes after row b: the keys, then the insertion order, so
// that rows with equal keys keep it.
bool After(const TempTable* t, uint32_t a, uint32_t b) {
  const size_t degree = static_cast<size_t>(t->degree);
  for (const SqlIndexDesc& k : t->keys) {
    size_t c = static_cast<size_t>(k.column);
    int64_t x = t->cells[a * degree + c], y = t->cells[b * degree + c];
    int r;
    if (x == kNullCell || y == kNullCell) r = (x == kNullCell) == (y == kNullCell) ? 0 : (x == kNullCell ? -1 : 1);
    else if (t->integer[c]) r = x < y ? -1 : x > y ? 1 : 0;
    else r = t->texts[a * degree + c].compare(t->texts[b * degree + c]);
    if (r != 0) return k.descending ? r < 0 : r > 0;
  }
  return a > b;
}

// Freeze makes a heap of the rows; each fetch past the rows read so far
// takes the next one off it, so a reader that stops after a few rows does
// not pay for sorting them all. A reader that goes on past 4,096 rows gets
// the rest sorted at once.
int TempFreeze(void* handle) {
  auto* t = static_cast<TempTable*>(handle);
  size_t n = t->rows();
  t->heap.resize(n);
  for (size_t r = 0; r < n; ++r) t->heap[r] = static_cast<uint32_t>(r);
  t->order.clear();
  t->restSorted = false;
  t->restNext = 0;
  std::make_heap(t->heap.begin(), t->heap.end(), [t](uint32_t a, uint32_t b) { return After(t, a, b); });
  return 0;
}

int TempReset(void* handle) {
  static_cast<TempTable*>(handle)->next = 0;
  return 0;
}

int TempFetch(void* handle, SqlValue** values) {
  auto* t = static_cast<TempTable*>(handle);
  if (t->next >= t->order.size()) {
    if (!t->restSorted && t->order.size() >= 4096 && !t->heap.empty()) {
      std::sort(t->heap.begin(), t->heap.end(), [t](uint32_t a, uint32_t b) { return After(t, b, a); });
      t->restSorted = true;
    }
    if (t->restSorted) {
      if (t->restNext >= t->heap.size()) return SQL_NO_MORE_ROWS;
      t->order.push_back(t->heap[t->restNext++]);
    } else {
      if (t->heap.empty()) return SQL_NO_MORE_ROWS;
      std::pop_heap(t->heap.begin(), t->heap.end(), [t](uint32_t a, uint32_t b) { return After(t, a, b); });
      t->order.push_back(t->heap.back());
      t->heap.pop_back();
    }
  }
  size_t base = static_cast<size_t>(t->order[t->next++]) * static_cast<size_t>(t->degree);
  for (int c = 0; c < t->degree; ++c) {
    int64_t cell = t->cells[base + static_cast<size_t>(c)];
    SqlValue* v = values[c];
    if (cell == kNullCell) {
      v->vector->SetNull(v);
    } else if (t->integer[static_cast<size_t>(c)]) {
      v->vector->SetInteger(v, static_cast<int32_t>(cell));
    } else {
      const std::string& text = t->texts[base + static_cast<size_t>(c)];
      v->vector->FromChar(v, text.data(), static_cast<int>(text.size()));
    }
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
      std::string name = std::to_string(k);
      name.insert(name.begin(), 'J');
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
      if (c > 0) row += '|';
      row += text;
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
    for (int c = 0; c < sqlite3_column_count(statement); ++c) {
      if (c > 0) row += '|';
      row += reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
    }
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
