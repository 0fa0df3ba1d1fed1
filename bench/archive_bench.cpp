// Archive queries over a node with many archive copies, in the server role
// (the engine in this process) and in this process as the storage agent
// (every table call going to the program in the server role on loopback),
// with SQLite answering the same queries over the same rows as the
// reference in the local run. ZOZ_ARCHIVE_BENCH_COPIES (default 10,000, at
// least 3,000) sets the copies of node ALPHA, all in one file space under
// 301 descriptions: "descr-0000" holds copies 0 to 999, the others the rest
// in turn; copy i is named /dirNNNN/fIIIIIII with NNNN = i / 1000. The copies
// are written unconverted and the node is then converted to the
// description index (its rate is BM_ArchiveConversion's, and through the
// agent BM_AgentArchiveConversion's); the queries:
//   name prefix           the 1,000 copies under /dir0001
//   literal description   the 1,000 copies of "descr-0000", from the index
// BM_ArchivePaired runs each query of the engine and of SQLite in turns
// within each iteration (`ratio`: SQLite's time over the engine's). SQLite
// reads each copy's owner too, as the engine's answers carry it, and takes
// its description index for the description query (see kSqlLiteral).
// Each query through the agent runs in turns with its floor of bare
// exchanges (Pings) with its database server (`waits`, `exchange_us`, `floor_ms`,
// `verb_floor_ms`: bench/README.md), the iteration's time the query's alone.
// Run the local and the agent side apart, at 10,000 and at 1,000,000 copies,
// and compare the time per returned copy (ZOZ_BENCH_SERVER_DIR keeps the
// agent's server database for the next run):
//   ZOZ_ARCHIVE_BENCH_COPIES=1000000 build/bench/zoz_bench --benchmark_filter='^BM_Archive'
//   ZOZ_ARCHIVE_BENCH_COPIES=1000000 build/bench/zoz_bench --benchmark_filter='^BM_AgentArchive'
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/inventory_support.h"
#include "inventory/im_arqry.h"
#include "inventory/im_convert.h"
#include "kernel/wildcard.h"
#include "tests/inventory/archive_rows.h"

namespace {

constexpr int32_t kNode = 5;
constexpr int kPerDescription = 1000;
constexpr int kOtherDescriptions = 300;
constexpr const char* kLiteral = "descr-0000";
constexpr const char* kPrefix = "/dir0001*";

struct State {
  int copies = 0;
  std::string dir;
  double convertSeconds = 0;
  int converted = 0;  // copies the conversion indexed
#ifdef ZOZ_BENCH_WITH_SQLITE
  sqlite3* db = nullptr;
#endif
} g;

int Copies() {
  const char* n = std::getenv("ZOZ_ARCHIVE_BENCH_COPIES");
  int copies = n != nullptr ? std::atoi(n) : 10000;
  return copies < 3000 ? 3000 : copies;
}
int LogMb(int copies) { return 64 + 4 * (copies / 1000 / 4 + 1); }
int DbMb(int copies) { return 64 + 4 * (copies / 1000 * 700 / 1000 / 4 + 1); }

PackedDate Day() { return PackedDate{126, 1, 10, 12, 0, 0}; }

std::string Description(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "descr-%04d", i < kPerDescription ? 0 : 1 + i % kOtherDescriptions);
  return text;
}
using benchinv::ObjectHl;
using benchinv::ObjectLl;

#ifdef ZOZ_BENCH_WITH_SQLITE
bool SqlExec(const char* sql) { return sqlite3_exec(g.db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
#endif

// The rows of one copy (a file of 100 bytes) as an insert writes them, not
// indexed.
int Copy(tmTxnDesc* t, uint64_t id, const std::string& hl, const std::string& ll, const std::string& descr) {
  archrows::CopyRow c;
  c.node = kNode;
  c.hl = hl;
  c.ll = ll;
  c.id = id;
  c.date = Day();
  c.description = descr;
  c.size = 100;
  return archrows::InsertCopy(t, c);
}

// The node ALPHA with its file space.
bool AddNode() { return benchinv::AddNode("ALPHA", kNode, {"/arch"}); }

// Every copy, 1,000 a transaction (and into SQLite when it is open).
bool Fill() {
  int failures = 0;
#ifdef ZOZ_BENCH_WITH_SQLITE
  sqlite3_stmt* ins = nullptr;
  if (g.db != nullptr) {
    sqlite3_prepare_v2(g.db, "INSERT INTO archives VALUES (5, 1, 2, ?, ?, 1, ?, 'ann', ?)", -1, &ins, nullptr);
    SqlExec("BEGIN");
  }
#endif
  for (int at = 0; at < g.copies && failures == 0; at += 1000) {
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) != 0) return false;
    for (int i = at; i < at + 1000 && i < g.copies; ++i) {
      std::string hl = ObjectHl(i), ll = ObjectLl(i), descr = Description(i);
      if (Copy(t, static_cast<uint64_t>(i) + 1, hl, ll, descr) != 0) ++failures;
#ifdef ZOZ_BENCH_WITH_SQLITE
      if (ins == nullptr) continue;
      sqlite3_bind_text(ins, 1, hl.data(), static_cast<int>(hl.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, ll.data(), static_cast<int>(ll.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins, 3, i + 1);
      sqlite3_bind_text(ins, 4, descr.data(), static_cast<int>(descr.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(ins) != SQLITE_DONE) ++failures;
      sqlite3_reset(ins);
#endif
    }
    if (failures != 0) {
      tmAbort(t);
      break;
    }
    if (tmEnd(t) != 0) return false;
  }
#ifdef ZOZ_BENCH_WITH_SQLITE
  if (ins != nullptr) {
    sqlite3_finalize(ins);
    SqlExec("COMMIT");
  }
#endif
  return failures == 0;
}

// One archive query of the node's file space: the copies it returns, or -1.
int Query(const char* descr, const char* hlPattern) {
  std::string any(1, WILDCARD_MATCH_ANY), d = descr, hl = hlPattern;
  for (std::string* s : {&d, &hl})
    for (char& c : *s)
      if (c == '*') c = WILDCARD_MATCH_ANY;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return -1;
  auto q = std::make_unique<ArchiveQuery>();
  int count = -1;
  // Set up as a client's archive query sets it up, opened next.
  if (imInitArchiveQueryOpenedNext(t, q.get(), kNode, "ALPHA", 5, "", 0, nullptr, 0, any.data(), 1, d.data(),
                                   static_cast<int32_t>(d.size())) == 0) {
    q->fsId = 1;
    q->objType = 0;
    q->hlPattern = hl.data();
    q->hlLength = static_cast<int32_t>(hl.size());
    q->llPattern = any.data();
    q->llLength = 1;
    if (imOpenArchiveQuery(t, q.get()) == 0) {
      count = 0;
      while (q->nextFn != nullptr && q->nextFn(q.get()) == 0) {
        benchmark::DoNotOptimize(q->curObjId);
        ++count;
      }
    }
    imCloseArchiveQuery(q.get());
  }
  tmEnd(t);
  return count;
}

// The node converted in this process (the server role): the run's time.
bool ConvertHere() {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return false;
  auto q = std::make_unique<ArchiveQuery>();
  std::string any(1, WILDCARD_MATCH_ANY);
  bool ok = imInitArchiveQuery(t, q.get(), kNode, "ALPHA", 5, "", 0, nullptr, 0, any.data(), 1, kLiteral,
                               static_cast<int32_t>(std::strlen(kLiteral))) == 0;
  auto start = std::chrono::steady_clock::now();
  ok = ok && imConvertArchive(q.get(), kNode, Day()) == 0;
  g.convertSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  imCloseArchiveQuery(q.get());
  tmEnd(t);
  g.converted = g.copies;
  return ok;
}

bool StartLocal() {
  static bool done = [] {
    if (!benchsupport::StartKernel()) return false;
    g.copies = Copies();
    g.dir = benchsupport::EnterScratchDir("zozarchbench");
    if (g.dir.empty()) return false;
    if (!benchinv::StartLocalInventory(g.dir, LogMb(g.copies), DbMb(g.copies), 8192) || !AddNode()) return false;
#ifdef ZOZ_BENCH_WITH_SQLITE
    if (!benchinv::OpenReference(g.dir + "/reference.db", &g.db) ||
        !SqlExec("CREATE TABLE archives (node INTEGER, fs INTEGER, type INTEGER, hl TEXT, ll TEXT, cg INTEGER, "
                 "objid INTEGER, owner TEXT, descr TEXT, PRIMARY KEY (node, fs, type, hl, ll, cg, objid)) "
                 "WITHOUT ROWID") ||
        !SqlExec("CREATE INDEX archive_descr ON archives (node, descr, objid)"))
      return false;
#endif
    return Fill() && ConvertHere();
  }();
  return done;
}

bool Up(benchmark::State& state) { return benchinv::LocalUp(state, StartLocal); }

// The agent's side: the copies written through the agent and the node
// converted as a client's description query converts it, in the agent (its
// table calls go to the server), once (a kept database holds the fill of
// its copy count).
bool AgentUp(benchmark::State& state) {
  g.copies = Copies();
  if (!benchagent::AgentUp(state, LogMb(g.copies), DbMb(g.copies))) return false;
  static std::string error = benchinv::PrepareAgentInventory("archive-" + std::to_string(g.copies), AddNode, [] {
    // The conversion a description query of a client starts in the agent.
    return Fill() && ConvertHere();
  });
  if (!error.empty()) state.SkipWithError(error.c_str());
  return error.empty();
}

template <class Query>
void Measure(benchmark::State& state, bool (*up)(benchmark::State&), int expected, Query query) {
  benchinv::MeasureQuery(state, up, query, expected, "copies", &g.copies);
}

// The conversion's rate, measured once at set-up.
void ConversionRate(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(g.convertSeconds > 0 ? g.convertSeconds : 1e-9);
  state.counters["copies"] = g.converted;
  state.counters["copies_per_second"] = g.convertSeconds > 0 ? g.converted / g.convertSeconds : 0;
}

void BM_ArchiveConversion(benchmark::State& state) {
  if (!Up(state)) return;
  ConversionRate(state);
}

void BM_ArchiveNamePrefix(benchmark::State& state) {
  Measure(state, Up, kPerDescription, [] { return Query("*", kPrefix); });
}

void BM_ArchiveLiteralDescription(benchmark::State& state) {
  Measure(state, Up, kPerDescription, [] { return Query(kLiteral, "*"); });
}

#ifdef ZOZ_BENCH_WITH_SQLITE
int SqlCount(const char* sql) { return benchinv::SqlCount(g.db, sql); }

// SQLite's two queries. Each reads the owner with the names, id and
// description, as every copy the engine answers carries its owner: the
// description index (node, description, id) holds the key columns but not
// the owner, so SQLite, like the engine, reads each copy's row after its
// index entry, instead of answering from the index alone. Without
// statistics SQLite's planner would then rather scan every copy of the
// node; it is told to take the index, the engine's plan.
constexpr const char* kSqlNamePrefix =
    "SELECT objid, hl, ll, owner, descr FROM archives WHERE node = 5 AND fs = 1 AND type IN (1, 2) "
    "AND hl >= '/dir0001' AND hl < '/dir0002'";
constexpr const char* kSqlLiteral =
    "SELECT a.objid, a.hl, a.ll, a.owner, a.descr FROM archives a INDEXED BY archive_descr "
    "WHERE a.node = 5 AND a.descr = 'descr-0000'";

void BM_ArchiveSqliteNamePrefix(benchmark::State& state) {
  Measure(state, Up, kPerDescription, [] { return SqlCount(kSqlNamePrefix); });
}

void BM_ArchiveSqliteLiteralDescription(benchmark::State& state) {
  Measure(state, Up, kPerDescription, [] { return SqlCount(kSqlLiteral); });
}

// Each query of the engine and of SQLite in the same iteration, taking
// turns at going first (`ratio`: SQLite's time over the engine's).
// Argument 0 the name prefix, 1 the literal description.
void BM_ArchivePaired(benchmark::State& state) {
  if (!Up(state)) return;
  if (state.range(0) == 0)
    benchinv::MeasurePaired(
        state, kPerDescription, [] { return Query("*", kPrefix); },
        [] { return SqlCount(kSqlNamePrefix); },
        "copies", g.copies);
  else
    benchinv::MeasurePaired(
        state, kPerDescription, [] { return Query(kLiteral, "*"); },
        [] { return SqlCount(kSqlLiteral); },
        "copies", g.copies);
}

BENCHMARK(BM_ArchivePaired)->Arg(0)->Arg(1)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveSqliteNamePrefix)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ArchiveSqliteLiteralDescription)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

BENCHMARK(BM_ArchiveConversion)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveNamePrefix)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ArchiveLiteralDescription)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same queries through the agent.
void BM_AgentArchiveConversion(benchmark::State& state) {
  if (!AgentUp(state)) return;
  if (g.converted == 0) {
    state.SkipWithError("the kept database was converted in an earlier run");
    return;
  }
  ConversionRate(state);
}

// The queries through the agent, each beside its floor of bare exchanges
// (benchinv::MeasureAgentQuery). The waits that the verbs of an archive
// query need one after the other: BeginTxn (its answer gives the index
// every later verb names), the locks with the open of the archive table
// (the open's answer gives the handle), the policy domain's own
// transaction (its BeginTxn, its reads, its TmEnd), the bounds with the
// first rows, and TmEnd. The description query fetches its copies by key
// besides, in trips of its own, which this count leaves out.
constexpr int kArchiveQueryVerbWaits = 7;

template <class Query>
void MeasureAgent(benchmark::State& state, Query query) {
  benchinv::MeasureAgentQuery(state, AgentUp, query, kPerDescription, "copies", &g.copies, kArchiveQueryVerbWaits);
}

void BM_AgentArchiveNamePrefix(benchmark::State& state) {
  MeasureAgent(state, [] { return Query("*", kPrefix); });
}

void BM_AgentArchiveLiteralDescription(benchmark::State& state) {
  MeasureAgent(state, [] { return Query(kLiteral, "*"); });
}

BENCHMARK(BM_AgentArchiveConversion)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentArchiveNamePrefix)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_AgentArchiveLiteralDescription)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
