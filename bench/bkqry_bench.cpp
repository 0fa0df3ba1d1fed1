// Backup queries over a large inventory in the server role, with SQLite
// answering the same range queries over the same rows as the reference.
// ZOZ_BKQRY_BENCH_OBJECTS (default and least 13000) sets the number of backup versions
// stored; run it at 10,000 and at 1,000,000 and compare the time per
// returned row:
//   ZOZ_BKQRY_BENCH_OBJECTS=1000000 build/bench/zoz_bench --benchmark_filter=Bkqry
// File space 1 holds 1,000 active versions; file space 2 holds the rest of
// the active versions, 1,000 of them under the name prefix "/dir0001/";
// file space 3 holds 1,000 objects with ten versions each (nine inactive).
// BM_AgentBkqry* run the same queries in this process as the storage agent,
// every table call going to the program in the server role on loopback; the
// rows are inserted through the agent too, once: with ZOZ_BENCH_SERVER_DIR
// the server's database is kept for the next run. Each agent query runs in
// turns with its floor of bare exchanges (Pings) with its database server
// (`waits`, `exchange_us`, `floor_ms`, `verb_floor_ms`: bench/README.md),
// the iteration's time the query's alone. The agent and the local
// engine cannot share a process: run them apart,
//   ZOZ_BKQRY_BENCH_OBJECTS=1000000 build/bench/zoz_bench --benchmark_filter='^BM_Bkqry'
//   ZOZ_BKQRY_BENCH_OBJECTS=1000000 build/bench/zoz_bench --benchmark_filter='^BM_AgentBkqry'
// or in one invocation, which starts the two in processes of their own, in
// turns with ZOZ_BENCH_ROUNDS (bench/README.md):
//   ZOZ_BENCH_ROUNDS=3 build/bench/zoz_bench --benchmark_filter='Bkqry'
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/inventory_support.h"
#include "inventory/im_bkqry.h"
#include "table/tb.h"

namespace {

constexpr int kFrames = 8192;
constexpr int kSmallFs = 1000;
constexpr int kPitObjects = 1000;
constexpr int kVersions = 10;
constexpr int kPrefixRows = 1000;  // under /dir0001/ in file space 2

struct State {
  bool up = false;
  std::string dir;
  int objects = 0;
#ifdef ZOZ_BENCH_WITH_SQLITE
  sqlite3* db = nullptr;
#endif
} g;

PackedDate Date(int day) {
  return PackedDate{125, static_cast<uint8_t>(1 + day / 28), static_cast<uint8_t>(1 + day % 28), 12, 0, 0};
}

using benchinv::ObjectHl;
using benchinv::ObjectLl;

// One backup version; an inactive one gets its id row too (its expiration
// date is computed from its versions).
int Insert(TableHandle* bk, TableHandle* ids, int32_t fs, int state, const std::string& hl, const std::string& ll,
           uint32_t id, PackedDate ins, PackedDate deact) {
  ColumnVector b[19]{};
  unsigned char insBytes[6], deactBytes[6];
  im::Int32(b[0], 5);
  im::Int32(b[1], fs);
  im::Int8(b[2], static_cast<uint8_t>(state));
  im::Int8(b[3], 2);
  im::Text(b[4], hl.data(), static_cast<int>(hl.size()));
  im::Text(b[5], ll.data(), static_cast<int>(ll.size()));
  im::Int32(b[6], 1);
  im::Int64(b[7], id);
  im::Date(b[8], insBytes, ins);
  if (state == 2) im::Date(b[9], deactBytes, deact);
  im::Text(b[11], "owner");
  im::Int32(b[12], 15);
  if (tbInsert(bk, b) != 0) return 1;
  if (state == 1) return 0;
  ColumnVector r[12]{};
  im::Int64(r[0], id);
  im::Int16(r[1], 1);
  im::Int32(r[2], 5);
  im::Int32(r[3], fs);
  im::Int8(r[4], 2);
  r[5] = b[4];
  r[6] = b[5];
  im::Int32(r[7], 1);
  im::Int64(r[8], 100);
  return tbInsert(ids, r);
}

#ifdef ZOZ_BENCH_WITH_SQLITE
bool SqlExec(const char* sql) { return sqlite3_exec(g.db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
#endif

bool Fill() {
  uint32_t id = 1;
  int failures = 0;
  int activeLarge = g.objects - kSmallFs - kPitObjects * kVersions;
  if (activeLarge < 2000) activeLarge = 2000;
#ifdef ZOZ_BENCH_WITH_SQLITE
  sqlite3_stmt* ins = nullptr;
  if (g.db != nullptr) {
    sqlite3_prepare_v2(g.db, "INSERT INTO backups VALUES (5, ?, ?, 2, ?, ?, 1, ?, ?, ?)", -1, &ins, nullptr);
    SqlExec("BEGIN");
  }
#endif
  auto add = [&](tmTxnDesc* t, TableHandle* bk, TableHandle* ids, int32_t fs, int state, const std::string& hl,
                 const std::string& ll, int insDay, int deactDay) {
    (void)t;
    if (Insert(bk, ids, fs, state, hl, ll, id, Date(insDay), Date(deactDay)) != 0) ++failures;
#ifdef ZOZ_BENCH_WITH_SQLITE
    if (ins == nullptr) {
      ++id;
      return;
    }
    sqlite3_bind_int(ins, 1, fs);
    sqlite3_bind_int(ins, 2, state);
    sqlite3_bind_text(ins, 3, hl.data(), static_cast<int>(hl.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 4, ll.data(), static_cast<int>(ll.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 5, id);
    sqlite3_bind_int(ins, 6, insDay);
    if (state == 2)
      sqlite3_bind_int(ins, 7, deactDay);
    else
      sqlite3_bind_null(ins, 7);
    if (sqlite3_step(ins) != SQLITE_DONE) ++failures;
    sqlite3_reset(ins);
#endif
    ++id;
  };
  // Batches of 1,000 versions a transaction.
  struct Item {
    int32_t fs;
    int state;
    int i;
    int version;
  };
  std::vector<Item> items;
  for (int i = 0; i < kSmallFs; ++i) items.push_back({1, 1, i, 0});
  for (int i = 0; i < activeLarge; ++i) items.push_back({2, 1, i, 0});
  for (int i = 0; i < kPitObjects; ++i)
    for (int v = 0; v < kVersions; ++v) items.push_back({3, v == kVersions - 1 ? 1 : 2, i, v});
  for (size_t at = 0; at < items.size() && failures == 0; at += 1000) {
    tmTxnDesc* t = nullptr;
    TableHandle *bk = nullptr, *ids = nullptr;
    if (tmBegin(&t) != 0 || tbOpen(t, "Backup.Objects", &bk) != 0 || tbOpen(t, "Object.Ids", &ids) != 0) return false;
    for (size_t k = at; k < at + 1000 && k < items.size(); ++k) {
      const Item& it = items[k];
      // Versions of file space 3: inserted on days 10, 20, ... and each
      // deactivated when the next came.
      int insDay = it.fs == 3 ? 10 * (it.version + 1) : 1;
      add(t, bk, ids, it.fs, it.state, ObjectHl(it.i), ObjectLl(it.i), insDay, insDay + 10);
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

int Objects() {
  const char* n = std::getenv("ZOZ_BKQRY_BENCH_OBJECTS");
  int objects = n != nullptr ? std::atoi(n) : 10000;
  return objects < kSmallFs + kPitObjects * kVersions + 2000 ? kSmallFs + kPitObjects * kVersions + 2000 : objects;
}
int LogMb(int objects) { return 64 + 4 * (objects / 1000 * 900 / 1000 / 4 + 1); }
int DbMb(int objects) { return 32 + 4 * (objects / 1000 * 300 / 1000 / 4 + 1); }

// The node ALPHA (5) with its three file spaces.
bool AddNode() { return benchinv::AddNode("ALPHA", 5, {"/small", "/large", "/versions"}); }

bool StartLocal() {
  static bool done = [] {
    if (!benchsupport::StartKernel()) return false;
    g.objects = Objects();
    g.dir = benchsupport::EnterScratchDir("zozbkqrybench");
    if (g.dir.empty()) return false;
    if (!benchinv::StartLocalInventory(g.dir, LogMb(g.objects), DbMb(g.objects), kFrames) || !AddNode()) return false;
#ifdef ZOZ_BENCH_WITH_SQLITE
    if (!benchinv::OpenReference(g.dir + "/reference.db", &g.db) ||
        !SqlExec("CREATE TABLE backups (node INTEGER, fs INTEGER, state INTEGER, type INTEGER, hl TEXT, ll TEXT, "
                 "cg INTEGER, objid INTEGER, ins INTEGER, deact INTEGER, "
                 "PRIMARY KEY (node, fs, state, type, hl, ll, cg, objid)) WITHOUT ROWID"))
      return false;
#endif
    return Fill();
  }();
  return done;
}

bool Up(benchmark::State& state) { return benchinv::LocalUp(state, StartLocal); }

// The agent's inventory on the server role's database, filled through the
// agent once (a kept database holds the fill of its object count).
bool AgentUp(benchmark::State& state) {
  g.objects = Objects();
  if (!benchagent::AgentUp(state, LogMb(g.objects), DbMb(g.objects))) return false;
  static std::string error = benchinv::PrepareAgentInventory("bkqry-" + std::to_string(g.objects), AddNode, Fill);
  if (!error.empty()) state.SkipWithError(error.c_str());
  return error.empty();
}

// One backup query: the rows it returns.
int Query(int32_t fs, const char* hlPattern, PackedDate pit) {
  std::string hl = hlPattern, ll = "\x18";
  for (char& c : hl)
    if (c == '*') c = 24;
  auto q = std::make_unique<BackupQuery>();
  std::memset(q.get(), 0, sizeof(BackupQuery));
  q->sessNodeId = 5;
  q->nodeId = 5;
  q->fsId = fs;
  q->objType = 2;
  q->hlPattern = hl.data();
  q->hlLength = static_cast<int32_t>(hl.size());
  q->llPattern = ll.data();
  q->llLength = 1;
  q->pitDate = pit;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return -1;
  int count = -1;
  if (imOpenBackupQuery(t, q.get()) == 0) {
    count = 0;
    // Read to the end, with nothing else in the transaction: its commit
    // may go once the last rows came. A query at a point in time may set
    // new bounds within its range, so it does not say so.
    if (pit.year == DATE_NONE_YEAR) tbEndOnceRead(q->table, 1);
    while (imGetNextBackup(q.get()) == 0) {
      benchmark::DoNotOptimize(q->response.objId);
      ++count;
    }
  }
  imCloseBackupQuery(q.get());
  tmEnd(t);
  return count;
}

template <class Query>
void Measure(benchmark::State& state, bool (*up)(benchmark::State&), int expected, Query query) {
  benchinv::MeasureQuery(state, up, query, expected, "objects", &g.objects);
}

void BM_BkqryOneFileSpace(benchmark::State& state) {
  Measure(state, Up, kSmallFs, [] { return Query(1, "*", PackedDate{}); });
}

void BM_BkqryNamePrefix(benchmark::State& state) {
  Measure(state, Up, kPrefixRows, [] { return Query(2, "/dir0001/", PackedDate{}); });
}

void BM_BkqryPointInTime(benchmark::State& state) {
  // Day 55: the fifth version of every object was current.
  Measure(state, Up, kPitObjects, [] { return Query(3, "*", Date(55)); });
}

#ifdef ZOZ_BENCH_WITH_SQLITE
int SqlCount(const char* sql) { return benchinv::SqlCount(g.db, sql); }

void BM_BkqrySqliteOneFileSpace(benchmark::State& state) {
  Measure(state, Up, kSmallFs, [] {
    return SqlCount(
        "SELECT objid, hl, ll, ins FROM backups WHERE node = 5 AND fs = 1 AND state IN (1, 2) AND type = 2");
  });
}

void BM_BkqrySqliteNamePrefix(benchmark::State& state) {
  Measure(state, Up, kPrefixRows, [] {
    return SqlCount(
        "SELECT objid, hl, ll, ins FROM backups WHERE node = 5 AND fs = 2 AND state IN (1, 2) AND type = 2 "
        "AND hl >= '/dir0001/' AND hl < '/dir00010'");
  });
}

void BM_BkqrySqlitePointInTime(benchmark::State& state) {
  // The same dates as numbers of days: inserted before day 55, current
  // after it.
  Measure(state, Up, kPitObjects, [] {
    return SqlCount(
        "SELECT objid, hl, ll, ins FROM backups WHERE node = 5 AND fs = 3 AND state IN (1, 2) AND type = 2 "
        "AND ins <= 55 AND (deact IS NULL OR deact > 55)");
  });
}

// Each query of the engine and of SQLite in the same iteration, taking
// turns at going first, so that other work on the machine weighs on both
// alike: `ratio` is SQLite's time over the engine's (above 1, the engine
// is faster). Argument 0 one file space, 1 the name prefix, 2 the point in
// time.
void BM_BkqryPaired(benchmark::State& state) {
  if (!Up(state)) return;
  struct Pair {
    int expected;
    std::function<int()> engine, sqlite;
  };
  const Pair pairs[] = {
      {kSmallFs, [] { return Query(1, "*", PackedDate{}); },
       [] {
         return SqlCount(
             "SELECT objid, hl, ll, ins FROM backups WHERE node = 5 AND fs = 1 AND state IN (1, 2) AND type = 2");
       }},
      {kPrefixRows, [] { return Query(2, "/dir0001/", PackedDate{}); },
       [] {
         return SqlCount(
             "SELECT objid, hl, ll, ins FROM backups WHERE node = 5 AND fs = 2 AND state IN (1, 2) AND type = 2 "
             "AND hl >= '/dir0001/' AND hl < '/dir00010'");
       }},
      {kPitObjects, [] { return Query(3, "*", Date(55)); },
       [] {
         return SqlCount(
             "SELECT objid, hl, ll, ins FROM backups WHERE node = 5 AND fs = 3 AND state IN (1, 2) AND type = 2 "
             "AND ins <= 55 AND (deact IS NULL OR deact > 55)");
       }},
  };
  const Pair& p = pairs[state.range(0)];
  benchinv::MeasurePaired(state, p.expected, p.engine, p.sqlite, "objects", g.objects);
}

BENCHMARK(BM_BkqryPaired)->Arg(0)->Arg(1)->Arg(2)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_BkqrySqliteOneFileSpace)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BkqrySqliteNamePrefix)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BkqrySqlitePointInTime)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

BENCHMARK(BM_BkqryOneFileSpace)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BkqryNamePrefix)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BkqryPointInTime)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same queries through the agent, each beside its floor of bare
// exchanges (benchinv::MeasureAgentQuery). The waits that the verbs of a
// backup query need one after the other: BeginTxn (its answer gives the
// index every later verb names), the file space's locks with the open of
// "Backup.Objects" (the open's answer gives the handle), the bounds with
// the first rows, the second state's bounds (active, then inactive
// versions: two passes) and TmEnd.
constexpr int kBackupQueryVerbWaits = 5;

// The rows that a backup query of files in file space `fs` (under the
// directory `hl`, or all) scans, read through the same table calls with
// none of the query's work: a transaction, the open, the bounds of each
// state's pass with its rows read at once, undecoded, and the end. No
// lock: the query asks for its locks with the open, in the same exchange.
// `whole`: the scan is said to read whole ranges and the transaction to end
// once it is read, as a plain query's is (one at a point in time sets
// bounds per object and says neither).
int RowsAlone(int32_t fs, const char* hl, bool whole) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return -1;
  TableHandle* h = nullptr;
  int count = 0;
  if (tbOpen(t, "Backup.Objects", &h) != 0) count = -1;
  if (count == 0) {
    tbScanDirection(h, 1);
    if (whole) tbScanWholeRange(h);
  }
  static ColumnVector rows[32 * 19];
  static unsigned char texts[TB_ROW_BUFFER_SIZE * 4];
  static TbRowRest rests[32];
  const int bounds = hl != nullptr ? 5 : 4;
  for (int state = 1; state <= 2 && count >= 0; ++state) {
    ColumnVector key[5]{};
    im::Int32(key[0], 5);
    im::Int32(key[1], fs);
    im::Int8(key[2], static_cast<uint8_t>(state));
    im::Int8(key[3], 2);
    if (hl != nullptr) im::Text(key[4], hl, static_cast<int>(std::strlen(hl)));
    // The last pass read to its end with nothing else in the transaction,
    // as the query says of its own: the commit goes once its rows came.
    if (whole && state == 2) tbEndOnceRead(h, 1);
    if (tbSearchBounds(h, key, bounds, 0, key, bounds, 0) != 0) {
      count = -1;
      break;
    }
    int n = 0, rc;
    while ((rc = tbFetchRowsInTwo(h, 1, rows, 19, 0, 0, 32, texts, sizeof texts, rests, &n)) == 0 && n > 0) count += n;
    if (rc != 0 && rc != TB_NOT_FOUND) count = -1;
  }
  if (tmEnd(t) != 0) count = -1;
  return count;
}

template <class Query>
void MeasureAgent(benchmark::State& state, int expected, Query query, int (*alone)() = nullptr) {
  benchinv::MeasureAgentQuery(state, AgentUp, query, expected, "objects", &g.objects, kBackupQueryVerbWaits, alone);
}

void BM_AgentBkqryOneFileSpace(benchmark::State& state) {
  MeasureAgent(state, kSmallFs, [] { return Query(1, "*", PackedDate{}); }, [] { return RowsAlone(1, nullptr, true); });
}

void BM_AgentBkqryNamePrefix(benchmark::State& state) {
  MeasureAgent(
      state, kPrefixRows, [] { return Query(2, "/dir0001/", PackedDate{}); },
      [] { return RowsAlone(2, "/dir0001/", true); });
}

void BM_AgentBkqryPointInTime(benchmark::State& state) {
  MeasureAgent(state, kPitObjects, [] { return Query(3, "*", Date(55)); }, [] { return RowsAlone(3, nullptr, false); });
}

// Day 95: the newest inactive version of every object was current, the
// first of its key in the scan.
void BM_BkqryPointInTimeRecent(benchmark::State& state) {
  Measure(state, Up, kPitObjects, [] { return Query(3, "*", Date(95)); });
}
void BM_AgentBkqryPointInTimeRecent(benchmark::State& state) {
  MeasureAgent(state, kPitObjects, [] { return Query(3, "*", Date(95)); });
}
BENCHMARK(BM_BkqryPointInTimeRecent)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AgentBkqryPointInTimeRecent)->Unit(benchmark::kMillisecond)->UseManualTime();

BENCHMARK(BM_AgentBkqryOneFileSpace)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_AgentBkqryNamePrefix)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_AgentBkqryPointInTime)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
