// Small-object inventory changes committed per second: each object takes an
// id from the inventory's id source, is queued as a backup insert on its
// session's update queue and is committed with the queue's transaction (the
// commit forces the log). The server role's local apply runs with 1 and 8
// concurrent sessions (threads, each with its own file space) and
// transactions of 1, 16 and 256 objects; SQLite (WAL, synchronous=FULL)
// inserts the equivalent rows (the same version key and one id row per
// object) in the same transaction sizes, one connection per session.
// BM_InventoryPaired runs the local apply and SQLite in turns within each
// iteration (`ratio`: the local apply's rate over SQLite's).
// BM_InventoryAgentBatch runs the same sessions in this process as the
// storage agent: each object's client verb and insert go into the session's
// inventory batch, sent to the program in the server role on loopback and
// committed there. The agent and the local engine cannot share a process:
// run them apart,
//   build/bench/zoz_bench --benchmark_filter='Inventory(LocalApply|Sqlite|Paired)'
//   build/bench/zoz_bench --benchmark_filter=InventoryAgentBatch
// ZOZ_INVENTORY_BENCH_OBJECTS sets the objects of each session and run
// (2,048 by default).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/agent_support.h"
#include "bench/bench_support.h"
#include "database/buf.h"
#include "database/db.h"
#include "inventory/im.h"
#include "inventory/im_xi.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "policy/pm.h"
#include "contract/sm_desc.h"
#include "table/tb.h"
#include "tests/inventory/client_verbs.h"

#ifdef ZOZ_BENCH_WITH_SQLITE
#include <sqlite3.h>
#endif

namespace {

constexpr int32_t kNode = 5;
constexpr int32_t kMc = 15;  // the default policy's class and backup group
constexpr int32_t kCg = 1;
constexpr int kSessions = 8;

struct Bench {
  std::string dir;
  int objects = 0;
  uint32_t domain = 0;
  int run = 0;  // each run inserts under names of its own
  bool agent = false;  // this process is the agent
};
Bench g;

int Objects() {
  const char* n = std::getenv("ZOZ_INVENTORY_BENCH_OBJECTS");
  int objects = n != nullptr ? std::atoi(n) : 2048;
  return objects < 256 ? 256 : objects;
}
// The iterations of BM_InventoryPaired, each a run of the local apply.
constexpr int kPairedIterations = 2;
// Three transaction sizes with one session and with eight: 27 session runs
// of `Objects()` each, and on the local engine as many again for each
// iteration of the paired form, about 2 KB of log and 1 KB of database an
// object (kilobytes / 1000 = megabytes), in whole 4 MB partitions, and a
// margin.
int64_t TotalObjects() {
  return static_cast<int64_t>(Objects()) * (1 + kSessions) * 3 * (g.agent ? 1 : 1 + kPairedIterations);
}
int Partitions(int64_t megabytes) { return static_cast<int>(4 * ((megabytes + 3) / 4)); }
int LogMb() { return 9 + Partitions(TotalObjects() * 2 / 1000) + 32; }
int DbMb() { return 5 + Partitions(TotalObjects() / 1000) + 32; }

// A set-up or a run that fails says so on the error stream as well as in
// the benchmark's result, so that a figure is never read off a broken run.
void Fail(benchmark::State& state, const std::string& why) {
  std::fprintf(stderr, "inventory benchmark (%lld sessions, %lld objects a transaction): %s\n",
               static_cast<long long>(state.range(0)), static_cast<long long>(state.range(1)), why.c_str());
  state.SkipWithError(why.c_str());
}
std::string gSetupError;

// The node and its file spaces (1 to 8, one a session) and its domain.
bool AddNode() {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return false;
  if (pmAddNodeId(t, kNode, "STANDARD") != 0 || imAddNodeId(t, kNode) != 0) return false;
  for (int s = 1; s <= kSessions; ++s) {
    std::string fs = "/fs" + std::to_string(s);
    if (imAddFs(t, kNode, fs.c_str(), static_cast<int32_t>(fs.size()), "EXT", 3, nullptr, 0, '/', 0, 0, 0, 0, 0) != 0)
      return false;
  }
  return tmEnd(t) == 0;
}

bool EngineUp() {
  static bool done = [] {
    auto fail = [](const std::string& why) {
      gSetupError = why;
      return false;
    };
    if (!benchagent::ClaimRole(benchagent::kLocal)) return fail("the agent runs in this process");
    if (!benchsupport::StartKernel()) return fail("the kernel did not start");
    g.dir = benchsupport::EnterTempDir("zozinvbench");
    if (g.dir.empty()) return fail("no scratch directory");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g.dir, ec);
    });
    g.objects = Objects();
    if (!benchsupport::StartEngine(g.dir, LogMb(), DbMb(), 16384))
      return fail("the engine did not start on " + std::to_string(LogMb()) + " MB of log and " +
                  std::to_string(DbMb()) + " MB of database");
    if (DbObjInit(8) != 0 || DbMountObjects() != 0) return fail("the objects did not mount");
    tb::TbInstallLocalBackend();
    PackedDate now{};
    LocalDate(&now);
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) != 0) return fail("no transaction");
    if (pmInstall(t, now, 0) != 0 || imInstall(t, now) != 0) return fail("the installation failed");
    if (tmEnd(t) != 0) return fail("the installation did not commit");
    if (pmInit(-1) != 0 || imInit(0, 0, 24, 0, 1440, 0) != 0) return fail("the inventory did not start");
    if (!AddNode()) return fail("the node could not be added");
    if (pmOpenDomain(kNode, &g.domain) != 0) return fail("no domain");
    return true;
  }();
  return done;
}

// One session: `objects` inserts in transactions of `perTxn`; the number
// that failed. With a client session (the agent) each insert's client verb
// goes into the session's batch with it, and the queue is sent as one
// batch to the database server.
int Session(int session, int perTxn, int run, bool agent) {
  int failures = 0;
  std::string hl = "/run" + std::to_string(run) + "/";
  // A kept database of the agent's server holds the names of earlier runs.
  if (agent) hl = "/r" + std::to_string(pkMonotonicMs()) + hl;
  for (int i = 0; i < g.objects; i += perTxn) {
    PackedDate date{};
    LocalDate(&date);
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) != 0) return failures + 1;
    SessionDescriptor client{};
    client.nodeId = kNode;
    std::strcpy(client.owner, "owner");
    void* q = imCreateUpdateQueue(kNode, "owner", t, &date, agent ? &client : nullptr);
    for (int j = i; j < i + perTxn && j < g.objects; ++j) {
      uint64_t id = 0;
      if (imAssignObjId(&id) != 0) ++failures;
      char ll[32];
      std::snprintf(ll, sizeof ll, "file%07d", j);
      InvObjDesc o{};
      o.nodeId = kNode;
      o.fsId = session;
      o.objType = 2;
      o.hlName = hl.c_str();
      o.hlLength = static_cast<int32_t>(hl.size());
      o.llName = ll;
      o.llLength = static_cast<int32_t>(std::strlen(ll));
      o.cgId = kCg;
      if (imQueueBackupInsert(q, &o, id, g.domain, 1024, "owner", 5, "info", 4, kMc, 0, 0, nullptr, nullptr, 0,
                              nullptr, 0) != 0)
        ++failures;
      if (agent) {
        std::vector<unsigned char> verb = clientverbs::BackIns(session, hl, ll, "owner", "info", 1024, kCg, kMc);
        if (smQueueInBatch(verb.data(), &client) != 0) ++failures;
      }
    }
    int rc = imUpdateInventory(q, agent ? &client : nullptr, t);
    imDestroyUpdateQueue(&q);
    if (rc != 0) {
      ++failures;
      tmAbort(t);
    } else if (tmEnd(t) != 0) {
      ++failures;
    }
  }
  return failures;
}

// Runs state.range(0) sessions of `session` (session number 1.., objects
// per transaction state.range(1), the run's number) at once per iteration.
// One run of state.range(0) sessions at once: the changes that failed.
int RunOnce(benchmark::State& state, const std::function<int(int, int, int)>& session) {
  const int sessions = static_cast<int>(state.range(0));
  const int perTxn = static_cast<int>(state.range(1));
  int run = ++g.run;
  std::vector<int> failed(static_cast<size_t>(sessions), 0);
  std::vector<std::thread> threads;
  for (int s = 0; s < sessions; ++s)
    threads.emplace_back([&, s] { failed[static_cast<size_t>(s)] = session(s + 1, perTxn, run); });
  for (auto& th : threads) th.join();
  int failures = 0;
  for (int f : failed) failures += f;
  return failures;
}

void ReportFailures(benchmark::State& state, int failures) {
  if (failures > 0)
    Fail(state, std::to_string(failures) + " changes failed (" + std::to_string(LogMb()) + " MB of log, " +
                    std::to_string(DbMb()) + " MB of database for " + std::to_string(TotalObjects()) + " objects)");
}

void RunSessions(benchmark::State& state, const std::function<int(int, int, int)>& session) {
  int failures = 0;
  for (auto _ : state) failures += RunOnce(state, session);
  ReportFailures(state, failures);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * g.objects * state.range(0));
}

void BM_InventoryLocalApply(benchmark::State& state) {
  if (!EngineUp()) {
    Fail(state, "the engine could not be started: " + gSetupError);
    return;
  }
  RunSessions(state, [](int session, int perTxn, int run) { return Session(session, perTxn, run, false); });
}

// The agent: the same sessions through the agent's batch.
bool AgentUp(benchmark::State& state) {
  g.agent = g.dir.empty();  // not when the local engine runs here
  if (!benchagent::AgentUp(state, LogMb(), DbMb())) return false;
  static std::string error = [] {
    g.objects = Objects();
    if (pmInit(-1) != 0 || imInit(0, 1, 0, 0, 0, 0) != 0) return std::string("the agent's inventory did not start");
    if (!benchagent::HasMark("inventory-node")) {
      if (!AddNode()) return std::string("the node could not be added: ") + benchagent::AgentConsole();
      benchagent::SetMark("inventory-node");
    }
    if (pmOpenDomain(kNode, &g.domain) != 0) return std::string("no domain");
    return std::string();
  }();
  if (!error.empty()) Fail(state, error);
  return error.empty();
}

void BM_InventoryAgentBatch(benchmark::State& state) {
  if (!AgentUp(state)) return;
  RunSessions(state, [](int session, int perTxn, int run) { return Session(session, perTxn, run, true); });
}

BENCHMARK(BM_InventoryAgentBatch)
    ->ArgsProduct({{1, kSessions}, {1, 16, 256}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_InventoryLocalApply)
    ->ArgsProduct({{1, kSessions}, {1, 16, 256}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

#ifdef ZOZ_BENCH_WITH_SQLITE

std::string SqlitePath() {
  if (!EngineUp()) return "";
  return g.dir + "/inventory.sqlite";
}

bool SqliteSchema(const std::string& path) {
  static bool done = [&] {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    const char* sql =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE versions(node INTEGER, fs INTEGER, state INTEGER, type INTEGER, hl BLOB, ll BLOB, cg "
        "INTEGER, id INTEGER, ins BLOB, deact BLOB, info BLOB, owner BLOB, mc INTEGER, PRIMARY KEY(node, fs, state, "
        "type, hl, ll, cg, id)) WITHOUT ROWID;"
        "CREATE TABLE ids(id INTEGER PRIMARY KEY, copy INTEGER, node INTEGER, fs INTEGER, type INTEGER, hl BLOB, ll "
        "BLOB, cg INTEGER, size INTEGER, hdr INTEGER);";
    bool ok = sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
  }();
  return done;
}

int SqliteSession(const std::string& path, int session, int perTxn, int run, int64_t firstId) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 1;
  sqlite3_busy_timeout(db, 60000);
  sqlite3_exec(db, "PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  sqlite3_stmt* version = nullptr;
  sqlite3_stmt* ids = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO versions VALUES(?,?,1,2,?,?,?,?,?,NULL,'info','owner',?)", -1, &version, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO ids VALUES(?,1,?,?,2,?,?,?,1024,0)", -1, &ids, nullptr);
  int failures = 0;
  std::string hl = "/run" + std::to_string(run) + "/";
  unsigned char date[6] = {126, 12, 27, 7, 0, 0};
  for (int i = 0; i < g.objects; i += perTxn) {
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      ++failures;
      continue;
    }
    for (int j = i; j < i + perTxn && j < g.objects; ++j) {
      char ll[32];
      std::snprintf(ll, sizeof ll, "file%07d", j);
      int64_t id = firstId + j;
      sqlite3_bind_int(version, 1, kNode);
      sqlite3_bind_int(version, 2, session);
      sqlite3_bind_blob(version, 3, hl.data(), static_cast<int>(hl.size()), SQLITE_STATIC);
      sqlite3_bind_blob(version, 4, ll, static_cast<int>(std::strlen(ll)), SQLITE_TRANSIENT);
      sqlite3_bind_int(version, 5, kCg);
      sqlite3_bind_int64(version, 6, id);
      sqlite3_bind_blob(version, 7, date, 6, SQLITE_STATIC);
      sqlite3_bind_int(version, 8, kMc);
      if (sqlite3_step(version) != SQLITE_DONE) ++failures;
      sqlite3_reset(version);
      sqlite3_bind_int64(ids, 1, id);
      sqlite3_bind_int(ids, 2, kNode);
      sqlite3_bind_int(ids, 3, session);
      sqlite3_bind_blob(ids, 4, hl.data(), static_cast<int>(hl.size()), SQLITE_STATIC);
      sqlite3_bind_blob(ids, 5, ll, static_cast<int>(std::strlen(ll)), SQLITE_TRANSIENT);
      sqlite3_bind_int(ids, 6, kCg);
      if (sqlite3_step(ids) != SQLITE_DONE) ++failures;
      sqlite3_reset(ids);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) ++failures;
  }
  sqlite3_finalize(version);
  sqlite3_finalize(ids);
  sqlite3_close(db);
  return failures;
}

void BM_InventorySqlite(benchmark::State& state) {
  std::string path = SqlitePath();
  if (path.empty() || !SqliteSchema(path)) {
    Fail(state, "no database: " + gSetupError);
    return;
  }
  RunSessions(state, [&](int session, int perTxn, int run) {
    int64_t first = (static_cast<int64_t>(run) * kSessions + session) * g.objects;
    return SqliteSession(path, session, perTxn, run, first);
  });
}

BENCHMARK(BM_InventorySqlite)
    ->ArgsProduct({{1, kSessions}, {1, 16, 256}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The local apply and SQLite on the same sessions in the same iteration,
// taking turns at going first, so that other work on the machine weighs on
// both alike: `ratio` is the local apply's objects a second over SQLite's.
void BM_InventoryPaired(benchmark::State& state) {
  std::string path = SqlitePath();
  if (!EngineUp() || path.empty() || !SqliteSchema(path)) {
    Fail(state, "no database: " + gSetupError);
    return;
  }
  auto local = [](int session, int perTxn, int run) { return Session(session, perTxn, run, false); };
  auto sqlite = [&](int session, int perTxn, int run) {
    int64_t first = (static_cast<int64_t>(run) * kSessions + session) * g.objects;
    return SqliteSession(path, session, perTxn, run, first);
  };
  int failures = 0;
  double localSeconds = 0, sqliteSeconds = 0;
  benchsupport::TakeTurns(
      state, [&] { failures += RunOnce(state, local); }, [&] { failures += RunOnce(state, sqlite); },
      &localSeconds, &sqliteSeconds);
  ReportFailures(state, failures);
  double objects = static_cast<double>(state.iterations()) * g.objects * static_cast<double>(state.range(0));
  state.counters["local_per_s"] = localSeconds > 0 ? objects / localSeconds : 0;
  state.counters["sqlite_per_s"] = sqliteSeconds > 0 ? objects / sqliteSeconds : 0;
  state.counters["ratio"] = localSeconds > 0 ? sqliteSeconds / localSeconds : 0;
}

BENCHMARK(BM_InventoryPaired)
    ->ArgsProduct({{1, kSessions}, {1, 16, 256}})
    ->Iterations(kPairedIterations)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

#endif

}  // namespace
