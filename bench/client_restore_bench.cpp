// A restore of many real files as the client sees it, paired with their
// backup, in real processes on loopback: the built program in the server
// role (database server and library manager, a shared FILE class of eight
// drives, since the server's own restores keep their volumes mounted a
// while, whose volumes hold 256 MiB, in a scratch directory under TMPDIR,
// on a database of 2 GiB and a log of 256 MiB formatted before its start),
// the built program as the storage agent, and the README's client
// (build/tests/support/zozclient) run as a user runs it, one process a
// backup or restore.
//
// - ClientRestorePaired/SET/VERSIONS: SET 0 is 20,000 files of 4 KiB
//   written in a scratch directory (ZOZ_CLIENT_RESTORE_FILES changes the
//   count; with ZOZ_CLIENT_RESTORE_SINGLES set, each file is backed up by a
//   run of its own, in a transaction of its own); SET 1 is the regular
//   files under /usr/share/doc as they are (about 5,000 of mixed sizes), or,
//   where that holds fewer than 1,000
//   files, 5,000 generated files of 1 KiB to 256 KiB. In each of three
//   iterations a node of its own backs the set up through the agent
//   VERSIONS times (`zozclient backup`, the last one timed: backup_ms), then
//   the set is restored (`zozclient restore`: its version query and its
//   retrieves, the client's whole run) through the agent and straight from
//   the server role on the same node's versions, in turns (which goes first
//   alternates), each into an empty directory removed afterwards.
//   agent_ms and server_ms (worst / median / best), `ratio` (agent restore
//   time over backup time: restore_ratio_worst/_median/_best) and
//   `agent_server` (agent restore time over server restore time:
//   agent_server_worst/_median/_best), `load` (the one-minute load at the
//   end).
//
//   build-rel/bench/zoz_bench --benchmark_filter='^ClientRestorePaired/'
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/server_support.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

constexpr int kBoundMs = 1800000;
// The server's name: the one FORMAT gives a new database.
constexpr const char* kServer = "SERVER1";

// Types a command and waits for its answer, within the bound.
bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  return benchserver::Type(server, command, expected, kBoundMs);
}

std::string Client() { return std::string(ZOZ_BENCH_BINARY_DIR) + "/tests/support/zozclient"; }

// The files of the sets: paths, absolute.
std::vector<std::string> SmallFiles(const std::string& dir, size_t count) {
  std::vector<std::string> files;
  std::vector<char> bytes(4096);
  for (size_t i = 0; i < count; ++i) {
    const std::string sub = dir + "/d" + std::to_string(i / 1000);
    if (i % 1000 == 0) std::filesystem::create_directories(sub);
    char name[32];
    std::snprintf(name, sizeof name, "/f%05zu", i);
    uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 7;
    for (char& c : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    std::ofstream(sub + name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    files.push_back(sub + name);
  }
  return files;
}

std::vector<std::string> RealFiles(const std::string& scratch) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/doc", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    // Regular files that can be read, not through a link.
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(it->path().c_str(), R_OK) == 0)
      files.push_back(it->path().string());
  }
  if (files.size() >= 1000) return files;
  files.clear();
  uint32_t x = 99;
  std::vector<char> bytes(256 * 1024);
  for (size_t i = 0; i < 5000; ++i) {
    const std::string sub = scratch + "/m" + std::to_string(i / 500);
    if (i % 500 == 0) std::filesystem::create_directories(sub);
    x = x * 1103515245u + 12345u;
    const size_t size = 1024 + (x >> 8) % (255 * 1024);
    for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>((k * 31 + i) & 0xFF);
    const std::string path = sub + "/g" + std::to_string(i);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    files.push_back(path);
  }
  return files;
}

struct ClientRoad {
  bool up = false;
  std::string error;
  std::unique_ptr<zoztest::TempDir> dir;
  std::string volumes;
  zoztest::AgentsDatabaseServer db;
  zoztest::ServerRole agent;
  std::vector<std::string> sets[2];
  int nodes = 0;

  bool Fail(const std::string& what) {
    error = what;
    return false;
  }
  bool Start() {
    dir = std::make_unique<zoztest::TempDir>();
    volumes = dir->file("volumes");
    std::filesystem::create_directories(volumes);
    // The catalogue of every iteration's versions (about 250,000 objects)
    // needs more than the first start's 17 MB: larger volumes (sparse
    // files) formatted by the FORMAT mode before the first start.
    const std::string sdir = db.server().dir();
    std::error_code ec;
    for (const auto& [name, mb] : {std::pair<const char*, uintmax_t>{"log.dsm", 256}, {"db.dsm", 2048}}) {
      std::ofstream(sdir + "/" + name).close();
      std::filesystem::resize_file(sdir + "/" + name, mb << 20, ec);
      if (ec) return Fail(std::string("the volume ") + name + " could not be made");
    }
    for (const char* name : {"kvoameng.txt", "kvoen_us.txt"})
      std::filesystem::copy_file(std::string(ZOZ_BENCH_BINARY_DIR) + "/" + name, sdir + "/" + name,
                                 std::filesystem::copy_options::skip_existing, ec);
    zoztest::ProcOptions format;
    format.dir = sdir;
    format.setEnv["ZOZUZAR_DIR"] = sdir;
    format.timeoutMs = kBoundMs;
    zoztest::ProcResult formatted = zoztest::RunProgram({"format", "1", "log.dsm", "1", "db.dsm"}, format);
    if (formatted.status != 0) return Fail("FORMAT: " + formatted.out + formatted.err);
    zoztest::ServerRoleConfig config;
    config.serverName = kServer;
    config.extraOptions = "COMMTIMEOUT 3600\nIDLETIMEOUT 600\nTXNGROUPMAX 512\n";
    config.startTimeoutMs = kBoundMs;
    if (!db.StartWith(config, "AGENT1")) return Fail(db.error());
    const std::string agentUp =
        benchserver::SetUpAgentFilePool(db, agent, kServer, "crfile", "crpool", volumes, 8, "256M", 500, false);
    if (!agentUp.empty()) return Fail(agentUp);
    size_t small = 20000;
    if (const char* n = std::getenv("ZOZ_CLIENT_RESTORE_FILES"); n != nullptr && std::atol(n) > 0)
      small = static_cast<size_t>(std::atol(n));
    sets[0] = SmallFiles(dir->file("small"), small);
    sets[1] = RealFiles(dir->file("mixed"));
    up = true;
    return true;
  }
  // A new node with its password file: its name, or empty.
  std::string NewNode() {
    const std::string name = "CR" + std::to_string(++nodes);
    if (!Type(db.server(), "register node " + name + " crpw" + std::to_string(nodes), "BQX2060I")) return "";
    const std::string file = dir->file(name + ".pw");
    std::ofstream(file) << "CRPW" << nodes << "\n";
    ::chmod(file.c_str(), 0600);
    return name;
  }
  // One run of zozclient at `port`: its time in ms, or -1 (with *why).
  double Run(int port, const std::string& node, const std::vector<std::string>& rest, size_t lines,
             std::string* why) {
    zoztest::ProcOptions po;
    po.program = Client();
    po.dir = dir->path();
    po.timeoutMs = kBoundMs;
    std::vector<std::string> args = {"-port=" + std::to_string(port), "-node=" + node,
                                     "-passwordfile=" + dir->file(node + ".pw")};
    args.insert(args.end(), rest.begin(), rest.end());
    auto start = std::chrono::steady_clock::now();
    zoztest::ProcResult r = zoztest::RunProgram(args, po);
    // Both consoles are read between runs (without waiting): many short
    // runs write more lines than a pipe holds, and a program blocked on a
    // console write answers nobody.
    agent.Console(0);
    db.server().Console(0);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const size_t got = static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
    if (r.status != 0 || got < lines) {
      *why = rest[0] + ": status " + std::to_string(r.status) + ", " + std::to_string(got) + " lines; " +
             r.err.substr(0, 400);
      return -1;
    }
    return ms;
  }
  double Restore(int port, const std::string& node, size_t files, std::string* why) {
    const std::string into = dir->file("back-" + node);
    std::filesystem::create_directories(into);
    double ms = Run(port, node, {"restore", into}, files, why);
    std::error_code ec;
    std::filesystem::remove_all(into, ec);
    return ms;
  }
};

ClientRoad* TheRoad(benchmark::State& state) {
  static ClientRoad* road = nullptr;
  if (road == nullptr) {
    road = new ClientRoad;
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

void ClientRestorePaired(benchmark::State& state) {
  ClientRoad* road = TheRoad(state);
  if (road == nullptr) return;
  const std::vector<std::string>& files = road->sets[state.range(0) != 0 ? 1 : 0];
  const int versions = static_cast<int>(state.range(1));
  std::vector<double> backupMs, agentMs, serverMs, ratios, agentServer;
  int iteration = 0;
  static std::string error;
  for (auto _ : state) {
    std::string why;
    const std::string node = road->NewNode();
    if (node.empty()) {
      state.SkipWithError("the node could not be registered");
      return;
    }
    std::vector<std::string> backup = {"backup"};
    backup.insert(backup.end(), files.begin(), files.end());
    double backed = 0;
    // ZOZ_CLIENT_RESTORE_SINGLES: each file backed up by a run of its own,
    // in a transaction of its own (backup_ms is then the time of all runs).
    static const bool singles = std::getenv("ZOZ_CLIENT_RESTORE_SINGLES") != nullptr;
    for (int v = 0; v < versions && backed >= 0; ++v) {
      if (!singles) {
        backed = road->Run(road->agent.port(), node, backup, 1, &why);
        continue;
      }
      backed = 0;
      for (size_t f = 0; f < files.size() && backed >= 0; ++f) {
        const double one = road->Run(road->agent.port(), node, {"backup", files[f]}, 1, &why);
        backed = one < 0 ? -1 : backed + one;
      }
    }
    if (backed < 0) {
      const std::string console = road->agent.Console(200);
      error = "the backup failed: " + why + "; the agent's console ends: " +
              console.substr(console.size() > 1500 ? console.size() - 1500 : 0);
      state.SkipWithError(error.c_str());
      return;
    }
    double agent = 0, server = 0;
    if (iteration++ % 2 == 0) {
      agent = road->Restore(road->agent.port(), node, files.size(), &why);
      if (agent >= 0) server = road->Restore(road->db.server().port(), node, files.size(), &why);
    } else {
      server = road->Restore(road->db.server().port(), node, files.size(), &why);
      if (server >= 0) agent = road->Restore(road->agent.port(), node, files.size(), &why);
    }
    if (agent < 0 || server < 0) {
      error = "a restore failed: " + why;
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(agent / 1000);
    backupMs.push_back(backed);
    agentMs.push_back(agent);
    serverMs.push_back(server);
    ratios.push_back(agent / backed);
    agentServer.push_back(agent / server);
  }
  benchserver::Spread(backupMs, state, "backup_ms");
  benchserver::Spread(agentMs, state, "agent_ms");
  benchserver::Spread(serverMs, state, "server_ms");
  benchserver::Spread(ratios, state, "restore_ratio");
  benchserver::Spread(agentServer, state, "agent_server");
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
  state.counters["files"] = static_cast<double>(files.size());
  state.SetItemsProcessed(static_cast<int64_t>(agentMs.size() * files.size()));
}
BENCHMARK(ClientRestorePaired)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 3})
    ->Args({1, 3})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
