// SELECT over the server role's own SQL catalogue on its own engine, beside
// SQLite over the same rows in its own B-tree file.
//
// The server role's catalogue is declared as the server declares it
// (AdmInitSQL: schema ORVA, the declared tables with their owners' Fetch
// callbacks, and the temporary tables through which the engine sorts and
// groups, kept in the table layer's temporary tables). Below it is the
// local engine in the server role with the inventory and policy installed.
// 100 nodes (N000 to N099, platforms LINUX and WINDOWS taking turns) are rows
// of "Nodes", each with the file space /fs; each node has 1,000 active backup
// versions, so that BACKUPS has 100,000 rows. The rows are written through
// the table layer; SQLite gets the same rows in two tables keyed as the
// views are.
//
// The statements, each prepared once in both (the engine's query created
// once and opened per run in a transaction of its own):
//   0 COUNT(*) of the rows of one owner (a column that is no key, so that
//     both read every row: SQLite counts the cells of its B-tree for a
//     COUNT(*) without a condition, and the engine has no such path);
//   1 the rows of ten nodes, a key range on NODE_NAME (10,000 rows);
//   2 GROUP BY OWNER (50 groups, not in key order) with COUNT, MIN and MAX;
//   3 ORDER BY LL_NAME, NODE_NAME over all 100,000 rows, every row read;
//   4 the join of BACKUPS with NODES on NODE_NAME: every backup with its
//     node's platform (100,000 rows);
//   5 the same join for the LINUX nodes only (50,000 rows). The engine
//     reads the input of the larger size class once as the outer one, so it
//     reads every backup and looks its node up; SQLite reads the nodes
//     first and only the backups of the LINUX ones. It is shown, not held
//     to the bound of the others.
// Both answers are compared before any timing (as sorted lists where the
// statement orders nothing). Each iteration runs the engine and SQLite one
// after the other, taking turns at going first, so that other work on the
// machine weighs on both alike; `ratio` is the engine's time over SQLite's
// (below 1, the engine is faster).
//
//   build-rel/bench/zoz_bench --benchmark_filter=SqlCatalogue
//
// It starts its own engine: run it apart from the other database
// benchmarks. A process starts the engine once (formatting and installing
// its volumes), so after the backup-query benchmark its set-up fails; and
// sharing that benchmark's inventory would put its node's versions into
// the views, whose answers would then no longer be SQLite's (ties of the
// ORDER BY among the versions of one name among them). A run of more than
// this benchmark starts it in a process of its own (bench/README.md).
#ifdef ZOZ_BENCH_WITH_SQLITE
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/inventory_support.h"
#include "command/adm_sql.h"
#include "inventory/im_xi.h"
#include "sql/sql.h"

namespace {

constexpr int kNodes = 100;
constexpr int kPerNode = 1000;
constexpr int kOwners = 50;
constexpr int kFrames = 8192;
constexpr int kNodeColumns = 48;

struct Setup {
  bool up = false;
  std::string dir;
  SqlDatabase* database = nullptr;
  sqlite3* lite = nullptr;
} g;

std::string NodeName(int n) {
  char text[8];
  std::snprintf(text, sizeof text, "N%03d", n);
  return text;
}
const char* Platform(int n) { return n % 2 == 0 ? "LINUX" : "WINDOWS"; }
std::string Hl(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "/d%02d/", i / 100);
  return text;
}
std::string Ll(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "f%04d", (i * 7919) % kPerNode);
  return text;
}
std::string Owner(int n, int i) {
  char text[16];
  std::snprintf(text, sizeof text, "OWNER%02d", (n * 13 + i * 7) % kOwners);
  return text;
}

bool Exec(const char* text) { return sqlite3_exec(g.lite, text, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The node `n` as a row of "Nodes" with its file space /fs.
bool AddNode(tmTxnDesc* t, int n) {
  TableHandle* nodes = nullptr;
  if (tbOpen(t, "Nodes", &nodes) != 0) return false;
  std::string name = NodeName(n);
  ColumnVector row[kNodeColumns]{};
  im::Text(row[0], name.c_str());
  im::Int32(row[1], n + 10);
  im::Text(row[2], Platform(n));
  im::Text(row[3], "STANDARD");
  im::Int16(row[28], 1);
  return tbInsert(nodes, row) == 0 && imAddNodeId(t, n + 10) == 0 && pmAddNodeId(t, n + 10, "STANDARD") == 0 &&
         imAddFs(t, n + 10, "/fs", 3, "EXT3", 4, nullptr, 0, '/', 0, 0, 0, 0, 0) == 0;
}

// The node's backup versions, all active, and the same rows in SQLite.
bool AddBackups(tmTxnDesc* t, int n, sqlite3_stmt* insert, uint32_t* id) {
  TableHandle* bk = nullptr;
  if (tbOpen(t, "Backup.Objects", &bk) != 0) return false;
  std::string node = NodeName(n);
  for (int i = 0; i < kPerNode; ++i) {
    std::string hl = Hl(i), ll = Ll(i), owner = Owner(n, i);
    ColumnVector b[19]{};
    unsigned char insBytes[6];
    im::Int32(b[0], n + 10);
    im::Int32(b[1], 1);
    im::Int8(b[2], 1);
    im::Int8(b[3], 2);
    im::Text(b[4], hl.data(), static_cast<int>(hl.size()));
    im::Text(b[5], ll.data(), static_cast<int>(ll.size()));
    im::Int32(b[6], 1);
    im::Int64(b[7], *id);
    im::Date(b[8], insBytes, PackedDate{125, 1, 1, 12, 0, 0});
    im::Text(b[11], owner.c_str());
    im::Int32(b[12], 15);
    if (tbInsert(bk, b) != 0) return false;
    sqlite3_bind_text(insert, 1, node.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, hl.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, ll.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 4, *id);
    sqlite3_bind_text(insert, 5, owner.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) return false;
    sqlite3_reset(insert);
    ++*id;
  }
  return true;
}

bool Fill() {
  if (!Exec("CREATE TABLE nodes (node_name TEXT PRIMARY KEY, platform_name TEXT) WITHOUT ROWID") ||
      !Exec("CREATE TABLE backups (node_name TEXT, filespace_name TEXT, hl_name TEXT, ll_name TEXT, "
            "object_id INTEGER, owner TEXT, PRIMARY KEY (node_name, filespace_name, hl_name, ll_name, object_id)) "
            "WITHOUT ROWID") ||
      !Exec("BEGIN"))
    return false;
  sqlite3_stmt *node = nullptr, *backup = nullptr;
  if (sqlite3_prepare_v2(g.lite, "INSERT INTO nodes VALUES (?, ?)", -1, &node, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(g.lite, "INSERT INTO backups VALUES (?, '/fs', ?, ?, ?, ?)", -1, &backup, nullptr) !=
          SQLITE_OK)
    return false;
  bool ok = true;
  uint32_t id = 1;
  for (int n = 0; n < kNodes && ok; ++n) {
    tmTxnDesc* t = nullptr;
    ok = tmBegin(&t) == 0 && AddNode(t, n) && AddBackups(t, n, backup, &id) && tmEnd(t) == 0;
    std::string name = NodeName(n);
    sqlite3_bind_text(node, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(node, 2, Platform(n), -1, SQLITE_STATIC);
    ok = ok && sqlite3_step(node) == SQLITE_DONE;
    sqlite3_reset(node);
  }
  sqlite3_finalize(node);
  sqlite3_finalize(backup);
  return Exec("COMMIT") && ok;
}

bool Start() {
  static bool done = [] {
    if (!benchsupport::StartKernel()) return false;
    g.dir = benchsupport::EnterScratchDir("zozsqlbench");
    if (g.dir.empty() || !benchinv::StartLocalInventory(g.dir, 160, 64, kFrames)) return false;
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) != 0 || tbCreate(t, "Extended.Attrs", 8, 2, 0) != 0 || tmEnd(t) != 0) return false;
    if (AdmInitSQL() != 0 || (g.database = admSQLGetDbPointer()) == nullptr) return false;
    if (!benchinv::OpenReference(g.dir + "/reference.db", &g.lite)) return false;
    return Fill();
  }();
  return done;
}

bool Up(benchmark::State& state) {
  if (!benchagent::ClaimRole(benchagent::kLocal)) {
    state.SkipWithError("the agent runs in this process: run the SQL benchmark apart");
    return false;
  }
  if (!Start()) {
    state.SkipWithError("the catalogue could not be set up");
    return false;
  }
  return true;
}

struct Statement {
  const char* engine;
  const char* sqlite;
  bool ordered;  // the answer's order is part of it
};

const Statement kStatements[] = {
    {"SELECT COUNT(*) FROM BACKUPS WHERE OWNER = 'OWNER07'", "SELECT COUNT(*) FROM backups WHERE owner = 'OWNER07'",
     true},
    {"SELECT NODE_NAME, HL_NAME, LL_NAME FROM BACKUPS WHERE NODE_NAME >= 'N010' AND NODE_NAME < 'N020'",
     "SELECT node_name, hl_name, ll_name FROM backups WHERE node_name >= 'N010' AND node_name < 'N020'", false},
    {"SELECT OWNER, COUNT(*), MIN(LL_NAME), MAX(HL_NAME) FROM BACKUPS GROUP BY OWNER",
     "SELECT owner, COUNT(*), MIN(ll_name), MAX(hl_name) FROM backups GROUP BY owner", false},
    {"SELECT LL_NAME, NODE_NAME FROM BACKUPS ORDER BY LL_NAME, NODE_NAME",
     "SELECT ll_name, node_name FROM backups ORDER BY ll_name, node_name", true},
    {"SELECT B.LL_NAME, N.PLATFORM_NAME FROM BACKUPS B, NODES N WHERE B.NODE_NAME = N.NODE_NAME",
     "SELECT B.ll_name, N.platform_name FROM backups B, nodes N WHERE B.node_name = N.node_name", false},
    {"SELECT B.LL_NAME, N.PLATFORM_NAME FROM BACKUPS B, NODES N WHERE B.NODE_NAME = N.NODE_NAME AND "
     "N.PLATFORM_NAME = 'LINUX'",
     "SELECT B.ll_name, N.platform_name FROM backups B, nodes N WHERE B.node_name = N.node_name AND "
     "N.platform_name = 'LINUX'",
     false},
};

// One run of the engine's query in a transaction of its own: the rows as
// texts when `keep`, else only counted.
int RunEngine(SqlQuery* query, bool keep, std::vector<std::string>* rows) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return -1;
  int count = -1;
  if (sqlQuery_Open(query, t, GcDate{2025, 1, 1}, GcTime{}, 0, "BENCH") == 0) {
    count = 0;
    char text[128];
    while (sqlQuery_Fetch(query) == 0) {
      ++count;
      std::string row;
      for (int c = 0; c < sqlQuery_GetDegree(query); ++c) {
        SqlValue* v = sqlQuery_GetColumnValue(query, c);
        if (!keep) {
          benchmark::DoNotOptimize(v);
          continue;
        }
        v->vector->ToChar(v, text, sizeof text);
        if (c > 0) row += '|';
        row += text;
      }
      if (keep) rows->push_back(row);
    }
    sqlQuery_Close(query);
  }
  tmEnd(t);
  return count;
}

int RunSqlite(sqlite3_stmt* statement, bool keep, std::vector<std::string>* rows) {
  int count = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    ++count;
    std::string row;
    for (int c = 0; c < sqlite3_column_count(statement); ++c) {
      const unsigned char* text = sqlite3_column_text(statement, c);
      if (!keep) {
        benchmark::DoNotOptimize(text);
        continue;
      }
      if (c > 0) row += '|';
      row += reinterpret_cast<const char*>(text);
    }
    if (keep) rows->push_back(row);
  }
  sqlite3_reset(statement);
  return count;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_SqlCataloguePaired(benchmark::State& state) {
  if (!Up(state)) return;
  const Statement& s = kStatements[state.range(0)];
  SqlStatusArea status{};
  SqlQuery* query = sqlQuery_Create(g.database, "ORVA", s.engine, static_cast<int>(std::strlen(s.engine)), 0, &status, 0);
  sqlite3_stmt* statement = nullptr;
  if (query == nullptr || sqlite3_prepare_v2(g.lite, s.sqlite, -1, &statement, nullptr) != SQLITE_OK) {
    state.SkipWithError(("a statement was refused: " + std::to_string(status.code)).c_str());
    if (query != nullptr) sqlQuery_Destroy(query);
    return;
  }
  std::vector<std::string> ours, theirs;
  RunEngine(query, true, &ours);
  RunSqlite(statement, true, &theirs);
  if (!s.ordered) {
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
  }
  if (ours != theirs || ours.empty()) {
    std::fprintf(stderr, "answers differ for %s: %zu and %zu rows, first %s and %s\n", s.engine, ours.size(),
                 theirs.size(), ours.empty() ? "" : ours[0].c_str(), theirs.empty() ? "" : theirs[0].c_str());
    state.SkipWithError("the answers differ");
  } else {
    double engineSeconds = 0, sqliteSeconds = 0;
    int turn = 0, engineRows = 0, sqliteRows = 0;
    for (auto _ : state) {
      double e = 0, q = 0;
      for (int side = 0; side < 2; ++side) {
        auto start = std::chrono::steady_clock::now();
        if ((side + turn) % 2 == 0) {
          engineRows = RunEngine(query, false, nullptr);
          e = Seconds(start);
        } else {
          sqliteRows = RunSqlite(statement, false, nullptr);
          q = Seconds(start);
        }
      }
      ++turn;
      engineSeconds += e;
      sqliteSeconds += q;
      state.SetIterationTime(e + q);
    }
    if (engineRows != static_cast<int>(ours.size()) || sqliteRows != engineRows)
      state.SkipWithError("a run returned another number of rows");
    state.counters["rows"] = engineRows;
    state.counters["engine_ms"] = 1000 * engineSeconds / static_cast<double>(state.iterations());
    state.counters["sqlite_ms"] = 1000 * sqliteSeconds / static_cast<double>(state.iterations());
    state.counters["ratio"] = sqliteSeconds > 0 ? engineSeconds / sqliteSeconds : 0;
  }
  sqlQuery_Destroy(query);
  sqlite3_finalize(statement);
  state.SetLabel(s.engine);
}

}  // namespace

BENCHMARK(BM_SqlCataloguePaired)->DenseRange(0, 5)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

#endif  // ZOZ_BENCH_WITH_SQLITE
