// The client's version query over a real socket, through the storage agent
// beside the same query at the server, in real processes on loopback: the
// built program in the server role (database server, a shared FILE class
// in a scratch directory under TMPDIR), the built program as the storage
// agent, and this process as the client node. Unlike BM_AgentBkqry*, which
// call the inventory's query functions, this runs the node session's whole
// answer path: the query, each row's media class and group, the response
// verbs to the client.
//
// - BM_ClientBkqryPaired/1000: the same for a file space of 1,000 objects
//   (a road of its own), as many versions as the inventory's plain backup
//   queries read (BM_AgentBkqryOneFileSpace): what such a query costs the
//   README's client, its sign-on aside.
//
// - BM_ClientBkqryPaired/20000: 20,000 objects of 4 KiB are backed up once
//   through the agent in transactions of TXNGROUPMAX; each iteration then
//   lists every version (BackQry, the enhanced response of capability 13)
//   through the agent and at the server, in turns (which goes first
//   alternates). agent_ms and server_ms (median; _worst, _best), `ratio`
//   (server time over agent time, median; ratio_worst, ratio_best: 1 is
//   the agent as fast as the server).
//
// - BM_ClientBkqryOrderPaired/20000: the same list with each row's
//   restore-order key (byte 35 of the BackQry 1), as the README's client
//   asks for it before a restore; the same counters.
//
//   build-rel/bench/zoz_bench --benchmark_filter='^BM_ClientBkqry(Order)?Paired/'
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/support/node_client.h"
#include "bench/server_support.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

constexpr int kBoundMs = 600000;


struct QueryRoad {
  bool up = false;
  std::string error;
  std::unique_ptr<zoztest::TempDir> dir;
  zoztest::AgentsDatabaseServer db;
  zoztest::ServerRole agent;
  int64_t fs = -1;
  size_t objects = 0;

  bool Fail(const std::string& what) {
    error = what;
    return false;
  }
  std::unique_ptr<zoztest::NodeClient> SignOn(int port) {
    auto node = std::make_unique<zoztest::NodeClient>();
    zoztest::NodeSignOnOptions o;
    o.name = "NODE1";
    o.password = "NODEPW";
    o.caps = {9, 13};
    if (!node->Connect(port) || !node->SignOn(o)) return nullptr;
    return node;
  }
  bool Start(size_t count) {
    dir = std::make_unique<zoztest::TempDir>();
    const std::string volumes = dir->file("volumes");
    std::filesystem::create_directories(volumes);
    zoztest::ServerRoleConfig config;
    config.serverName = "DBSRV";
    config.extraOptions = "COMMTIMEOUT 3600\nIDLETIMEOUT 600\nTXNGROUPMAX 512\n";
    if (!db.StartWith(config, "AGENT1")) return Fail(db.error());
    const std::string agentUp =
        benchserver::SetUpAgentFilePool(db, agent, "DBSRV", "qfile", "qpool", volumes, 2, "256M", 100, true);
    if (!agentUp.empty()) return Fail(agentUp);
    zoztest::NodeSignOn outcome;
    auto node = std::make_unique<zoztest::NodeClient>();
    zoztest::NodeSignOnOptions o;
    o.name = "NODE1";
    o.password = "NODEPW";
    if (!node->Connect(agent.port()) || !node->SignOn(o, &outcome)) return Fail("the node could not sign on");
    fs = zoztest::AddHomeFileSpace(*node, kBoundMs);
    zoztest::BackupPolicy policy = zoztest::QueryBackupPolicy(*node, "NODE1", kBoundMs);
    if (fs < 0 || !policy.found) return Fail("no file space or no backup copy group");
    const size_t perTxn = outcome.txnGroupMax > 0 ? static_cast<size_t>(outcome.txnGroupMax) : 256;
    const zoztest::Bytes data = zoztest::Pattern(4096, 5);
    for (size_t first = 0; first < count; first += perTxn) {
      if (!node->BeginTxn()) return Fail("BeginTxn");
      for (size_t i = first; i < std::min(count, first + perTxn); ++i) {
        zoztest::BackInsFields f;
        f.fsId = static_cast<uint32_t>(fs);
        f.mcId = policy.mcId;
        f.cgId = policy.cgId;
        f.hl = "/q";
        char name[32];
        std::snprintf(name, sizeof name, "/o%06zu", i);
        f.ll = name;
        f.owner = "owner";
        zoztest::Bytes d = data;
        d[0] = 0;
        if (!node->BackIns(f, d, true, true)) return Fail("BackIns");
      }
      std::optional<zoztest::EndTxnAnswer> end = node->EndTxn(1, false, kBoundMs);
      if (!end || end->vote != 1) return Fail("a backup transaction was not committed");
    }
    node->SignOff();
    node->WaitClosed(kBoundMs);
    objects = count;
    up = true;
    return true;
  }
  // Lists every version through the client session at `port`: its time in
  // ms, or -1 when the rows did not all come.
  // With `order`, each row carries its restore-order key.
  double List(int port, bool order) {
    std::unique_ptr<zoztest::NodeClient> node = SignOn(port);
    if (!node) return -1;
    zoztest::EndTxnAnswer end;
    zoztest::Bytes verb = zoztest::BackQryVerb("NODE1", static_cast<uint32_t>(fs), 1, "/q", "\x18");
    if (order) verb[35] = 1;
    auto start = std::chrono::steady_clock::now();
    std::vector<zoztest::Verb> rows = node->Query(verb, &end, kBoundMs);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    node->SignOff();
    node->WaitClosed(kBoundMs);
    return rows.size() == objects ? ms : -1;
  }
};

// The road of `state.range(0)` objects, set up at its first use (one
// road a count: the lists of each count read their own objects).
QueryRoad* TheRoad(benchmark::State& state) {
  static std::map<size_t, QueryRoad*>* roads = nullptr;
  if (roads == nullptr) {
    roads = new std::map<size_t, QueryRoad*>;
    std::atexit([] {
      for (auto& kept : *roads) delete kept.second;
      delete roads;
      roads = nullptr;
    });
  }
  const size_t count = static_cast<size_t>(state.range(0));
  QueryRoad*& road = (*roads)[count];
  if (road == nullptr) {
    road = new QueryRoad;
    road->Start(count);
  }
  if (!road->up) {
    state.SkipWithError(road->error.c_str());
    return nullptr;
  }
  return road;
}

void Paired(benchmark::State& state, bool order) {
  QueryRoad* road = TheRoad(state);
  if (road == nullptr) return;
  std::vector<double> agentMs, serverMs, ratios;
  int iteration = 0;
  for (auto _ : state) {
    double agent = 0, server = 0;
    if (iteration++ % 2 == 0) {
      agent = road->List(road->agent.port(), order);
      server = road->List(road->db.server().port(), order);
    } else {
      server = road->List(road->db.server().port(), order);
      agent = road->List(road->agent.port(), order);
    }
    if (agent < 0 || server < 0) {
      state.SkipWithError("a query did not list every version");
      return;
    }
    state.SetIterationTime(agent / 1000);
    agentMs.push_back(agent);
    serverMs.push_back(server);
    ratios.push_back(server / agent);
  }
  benchserver::Spread(agentMs, state, "agent_ms");
  benchserver::Spread(serverMs, state, "server_ms");
  benchserver::Spread(ratios, state, "ratio", true, "ratio");
  state.SetItemsProcessed(static_cast<int64_t>(agentMs.size() * road->objects));
}

void BM_ClientBkqryPaired(benchmark::State& state) { Paired(state, false); }
void BM_ClientBkqryOrderPaired(benchmark::State& state) { Paired(state, true); }
BENCHMARK(BM_ClientBkqryPaired)->Arg(1000)->Iterations(24)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientBkqryPaired)->Arg(20000)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientBkqryOrderPaired)->Arg(20000)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
