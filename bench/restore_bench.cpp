// A restore of many small objects through the storage agent, paired with
// their backup, in real processes on loopback: the built program in the
// server role (database server and library manager, a shared FILE class of
// three drives whose volumes hold 64 MiB, in a scratch directory under
// TMPDIR), the built program as the storage agent, and this process as the
// client node.
//
// - RestoreRoadPaired/5000: in each iteration 5,000 objects of 4 to 64 KiB
//   (sizes drawn once, the same each iteration) are backed up through the
//   agent in transactions of TXNGROUPMAX, about 170 MiB over at least
//   three FILE volumes, and then restored through the agent as a client
//   restores a directory, in a session of its own: one ObjRtrv for each
//   list of 512 objects, in the order of their names, the data taken as
//   they arrive. backup_ms and
//   restore_ms (worst / median / best over the iterations), `ratio`
//   (restore time over backup time, median; ratio_worst, ratio_best),
//   `mounts` (the agent's mount messages during the restores, a
//   restore), `volumes` (the volume files after the first backup) and
//   `server_segs_per_object` (data segments the database server received
//   from the agent during a restore, on the connections established at its
//   end, per object: about one a request, since every verb socket sends at
//   once; the library-sharing sessions of the restore's mounts, which end
//   with their mount, are not counted).
//
//   build-rel/bench/zoz_bench --benchmark_filter='^RestoreRoadPaired/'
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "tests/support/node_client.h"
#include "bench/server_support.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/socket_io.h"

namespace {

using zoztest::Bytes;

constexpr int kBoundMs = 600000;
constexpr size_t kRestoreList = 512;

struct RestoreRoad {
  bool up = false;
  std::string error;
  std::unique_ptr<zoztest::TempDir> dir;
  std::string volumes;
  zoztest::AgentsDatabaseServer db;
  zoztest::ServerRole agent;
  std::unique_ptr<zoztest::NodeClient> node;  // the set-up's session
  int64_t fs = -1;
  zoztest::BackupPolicy policy;
  int txnGroupMax = 0;

  bool Fail(const std::string& what) {
    error = what;
    return false;
  }
  bool Start() {
    dir = std::make_unique<zoztest::TempDir>();
    volumes = dir->file("volumes");
    std::filesystem::create_directories(volumes);
    zoztest::ServerRoleConfig config;
    config.serverName = "DBSRV";
    config.extraOptions = "COMMTIMEOUT 3600\nIDLETIMEOUT 600\nTXNGROUPMAX 512\n";
    if (!db.StartWith(config, "AGENT1")) return Fail(db.error());
    const std::string agentUp =
        benchserver::SetUpAgentFilePool(db, agent, "DBSRV", "restfile", "restpool", volumes, 3, "64M", 500, true);
    if (!agentUp.empty()) return Fail(agentUp);
    node = std::make_unique<zoztest::NodeClient>();
    zoztest::NodeSignOnOptions o;
    o.name = "NODE1";
    o.password = "NODEPW";
    zoztest::NodeSignOn outcome;
    if (!node->Connect(agent.port()) || !node->SignOn(o, &outcome)) return Fail("the node could not sign on");
    txnGroupMax = outcome.txnGroupMax;
    fs = zoztest::AddHomeFileSpace(*node, kBoundMs);
    policy = zoztest::QueryBackupPolicy(*node, "NODE1", kBoundMs);
    if (fs < 0 || !policy.found) return Fail("no file space or no backup copy group");
    node->SignOff();
    node->WaitClosed(kBoundMs);
    up = true;
    return true;
  }

  // Backs up `sizes.size()` objects under `hl` (their data from `pool`):
  // the ids of their versions in name order, or empty with *why.
  std::vector<uint64_t> Backup(const std::string& hl, const std::vector<size_t>& sizes, const Bytes& pool,
                               std::string* why) {
    // A session of its own, which ends with the backup: a session that
    // lives on keeps its last output volume, and a restore of another
    // session would wait for it.
    std::unique_ptr<zoztest::NodeClient> node = std::make_unique<zoztest::NodeClient>();
    zoztest::NodeSignOnOptions o;
    o.name = "NODE1";
    o.password = "NODEPW";
    if (!node->Connect(agent.port()) || !node->SignOn(o)) {
      *why = "sign-on";
      return {};
    }
    const size_t perTxn = txnGroupMax > 0 ? static_cast<size_t>(txnGroupMax) : 256;
    for (size_t first = 0; first < sizes.size(); first += perTxn) {
      if (!node->BeginTxn()) {
        *why = "BeginTxn";
        return {};
      }
      for (size_t i = first; i < std::min(sizes.size(), first + perTxn); ++i) {
        zoztest::BackInsFields f;
        f.fsId = static_cast<uint32_t>(fs);
        f.mcId = policy.mcId;
        f.cgId = policy.cgId;
        f.hl = hl;
        char name[32];
        std::snprintf(name, sizeof name, "/o%05zu", i);
        f.ll = name;
        f.owner = "owner";
        Bytes data(pool.begin() + static_cast<long>(i % 4096), pool.begin() + static_cast<long>(i % 4096 + sizes[i]));
        data[0] = 0;
        if (!node->BackIns(f, data, true, true)) {
          *why = "BackIns";
          return {};
        }
      }
      std::optional<zoztest::EndTxnAnswer> end = node->EndTxn(1, false, kBoundMs);
      if (!end || end->vote != 1) {
        *why = "a transaction was not committed (reason " + std::to_string(end ? end->reason : -1) + ")";
        return {};
      }
    }
    std::map<std::string, uint64_t> ids = zoztest::ActiveVersions(*node, "NODE1", static_cast<uint32_t>(fs), hl, kBoundMs);
    if (ids.size() != sizes.size()) {
      *why = std::to_string(ids.size()) + " versions listed";
      return {};
    }
    std::vector<uint64_t> out;
    for (const auto& [ll, id] : ids) out.push_back(id);
    node->SignOff();
    node->WaitClosed(kBoundMs);
    return out;
  }

  // Restores `ids` in lists of kRestoreList: the bytes that came, or -1
  // when an object did not come whole.
  int64_t Restore(const std::vector<uint64_t>& ids, const std::vector<size_t>& sizes) {
    // A session of its own, as a client's restore has.
    zoztest::NodeClient restorer;
    zoztest::NodeSignOnOptions o;
    o.name = "NODE1";
    o.password = "NODEPW";
    if (!restorer.Connect(agent.port()) || !restorer.SignOn(o)) return -1;
    int64_t bytes = 0;
    for (size_t first = 0; first < ids.size(); first += kRestoreList) {
      std::vector<zoztest::RtrvEntry> entries;
      for (size_t i = first; i < std::min(ids.size(), first + kRestoreList); ++i) entries.push_back({ids[i], 0, 0});
      zoztest::EndTxnAnswer end;
      std::vector<zoztest::RetrievedObject> got = restorer.RetrieveStreamed(
          zoztest::ObjRtrvVerb(11, entries, false), &end, kBoundMs, [&](const uint8_t*, size_t length) {
            bytes += static_cast<int64_t>(length);
            return true;
          });
      if (got.size() != entries.size()) return -1;
      for (const zoztest::RetrievedObject& o : got)
        if (o.status != 0) return -1;
    }
    restorer.SignOff();
    restorer.WaitClosed(kBoundMs);
    int64_t expected = 0;
    for (size_t s : sizes) expected += static_cast<int64_t>(s);
    return bytes == expected ? bytes : -1;
  }
};

RestoreRoad* TheRoad(benchmark::State& state) {
  static RestoreRoad* road = nullptr;
  if (road == nullptr) {
    road = new RestoreRoad;
    road->Start();
    std::atexit([] {
      delete road;
      road = nullptr;
    });
  }
  if (!road->up) {
    state.SkipWithError(road->error.c_str());
    return nullptr;
  }
  return road;
}

void RestoreRoadPaired(benchmark::State& state) {
  RestoreRoad* road = TheRoad(state);
  if (road == nullptr) return;
  const size_t count = static_cast<size_t>(state.range(0));
  // Sizes of 4 to 64 KiB, the same each iteration.
  std::vector<size_t> sizes(count);
  uint32_t x = 12345;
  for (size_t& s : sizes) {
    x = x * 1103515245u + 12345u;
    s = 4096 + (x >> 8) % (60 * 1024 + 1);
  }
  const Bytes pool = zoztest::Pattern(4096 + 64 * 1024 + 1, 9);
  std::vector<double> backupMs, restoreMs, ratios;
  double mounts = 0, segments = 0;
  int iteration = 0;
  size_t volumes = 0;
  for (auto _ : state) {
    std::string why;
    const std::string hl = "/r" + std::to_string(iteration++);
    auto start = std::chrono::steady_clock::now();
    std::vector<uint64_t> ids = road->Backup(hl, sizes, pool, &why);
    const double backup = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (ids.empty()) {
      static std::string error;
      error = "the backup failed: " + why;
      state.SkipWithError(error.c_str());
      return;
    }
    if (volumes == 0)
      for (const auto& e : std::filesystem::directory_iterator(road->volumes)) volumes += e.is_regular_file();
    const int mountsBefore = zoztest::Occurrences(road->agent.Console(200), "BQX8337I");
    const long segmentsBefore = zoztest::SegmentsIn(road->db.server().port());
    start = std::chrono::steady_clock::now();
    const int64_t bytes = road->Restore(ids, sizes);
    const double restore = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const long segmentsAfter = zoztest::SegmentsIn(road->db.server().port());
    mounts += zoztest::Occurrences(road->agent.Console(200), "BQX8337I") - mountsBefore;
    if (segmentsBefore >= 0 && segmentsAfter >= segmentsBefore)
      segments += static_cast<double>(segmentsAfter - segmentsBefore);
    if (bytes < 0) {
      state.SkipWithError("an object did not come back whole");
      return;
    }
    state.SetIterationTime(restore / 1000);
    backupMs.push_back(backup);
    restoreMs.push_back(restore);
    ratios.push_back(restore / backup);
  }
  const double n = static_cast<double>(restoreMs.size());
  benchserver::Spread(backupMs, state, "backup_ms");
  benchserver::Spread(restoreMs, state, "restore_ms");
  benchserver::Spread(ratios, state, "ratio");
  state.counters["mounts"] = n > 0 ? mounts / n : 0;
  state.counters["volumes"] = static_cast<double>(volumes);
  state.counters["server_segs_per_object"] = n > 0 ? segments / n / static_cast<double>(count) : 0;
  state.SetItemsProcessed(static_cast<int64_t>(n * static_cast<double>(count)));
}
BENCHMARK(RestoreRoadPaired)->Arg(5000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
