// A burst of honest clients through the storage agent, all real processes on
// loopback: the built program in the server role as the database server
// (a shared FILE library with a drive for every node, its pool the backup
// destination), the built program as the agent (MAXSESSIONS 250), and 200
// nodes of the project's client node that connect and sign on to the agent
// at once, from one address, and each back an object up. While they do,
// the agent and then its database server are each held still for a while
// (SIGSTOP, then SIGCONT), as a loaded machine holds a busy program: the
// connections of the burst pile up unaccepted at the agent, and the agent's
// own sessions to its database server, which come from one address and
// many at once, wait with their verbs sent while the server does not run.
// Every node gets its session and stores its object, and no connection is
// refused for the caps (no 496).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

using zoztest::Bytes;
using zoztest::EndTxnAnswer;
using zoztest::NodeClient;

constexpr int kNodes = 200;
constexpr int kDrives = kNodes + 10;
// Bounds for a loaded machine and the sanitizer build (about three times
// slower); the burst normally ends within seconds of the holds.
constexpr int kBoundMs = 300000;
constexpr int kBurstBoundMs = 600000;
// How long each program is held still, longer than the wait after which a
// connection that has not signed on counts as stalled.
constexpr auto kHold = std::chrono::milliseconds(2500);

class AgentBurst : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both lead process groups of their own, so that a stop holds until
    // the test continues them.
    zoztest::ServerRoleConfig server;
    server.serverName = "DBSRV";
    server.ownProcessGroup = true;
    ASSERT_TRUE(db_.StartWith(server, "AGENT1")) << db_.error();
    const std::string volumes = db_.server().dir() + "/burstvols";
    std::filesystem::create_directories(volumes);
    ASSERT_TRUE(Type("define devclass burstfile devtype=file shared=yes mountlimit=" + std::to_string(kDrives) +
                         " maxcapacity=4M directory=" + volumes,
                     "BQX2203I"));
    ASSERT_TRUE(Type("define stgpool burstpool burstfile maxscratch=" + std::to_string(kDrives * 2), "BQX2200I"));
    ASSERT_TRUE(
        Type("update copygroup standard standard standard standard type=backup destination=burstpool", "BQX1532I"));
    ASSERT_TRUE(Type("activate policyset standard standard", "BQX1519I"));
    std::string paths, nodes;
    for (int i = 1; i <= kDrives; ++i)
      paths += "define path agent1 BURSTFILE" + std::to_string(i) +
               " srctype=server desttype=drive library=burstfile device=file directory=" + volumes + "\n";
    for (int i = 0; i < kNodes; ++i) nodes += "register node burst" + std::to_string(i) + " burstpw\n";
    ASSERT_TRUE(TypeAll(paths, "BQX1720I", kDrives)) << db_.server().output();
    ASSERT_TRUE(TypeAll(nodes, "BQX2060I", kNodes)) << db_.server().output();
    // The agent, started after its library and pool are defined.
    zoztest::ServerRoleConfig agent = db_.AgentConfig(agent_.dir());
    agent.extraOptions = "MAXSESSIONS 250\n";
    agent.ownProcessGroup = true;
    ASSERT_TRUE(agent_.Start(agent)) << Output();
  }
  void TearDown() override {
    if (agent_.process() != nullptr) {
      EXPECT_EQ(agent_.Halt(kBoundMs).status, 0) << agent_.output();
    }
    if (db_.server().process() != nullptr) db_.server().Halt(kBoundMs);
  }

  bool Type(const std::string& command, const std::string& expected) {
    bool typed = zoztest::TypeAndWait(db_.server(), command, expected, kBoundMs);
    EXPECT_TRUE(typed) << command << "\n" << db_.server().output();
    return typed;
  }
  // Lines typed at once on the server's console, and `count` answers
  // `each` awaited.
  bool TypeAll(const std::string& lines, const std::string& each, int count) {
    zoztest::ServerRole& server = db_.server();
    size_t from = server.process()->out().size();
    if (!server.process()->writeInput(lines)) return false;
    for (int i = 0; i < kBoundMs / 50; ++i) {
      if (zoztest::Occurrences(server.process()->out().substr(from), each) >= count) return true;
      server.process()->waitForOutput(std::string(1, '\x01'), 50);
    }
    return false;
  }
  std::string Output() { return "--- agent\n" + agent_.output() + "\n--- database server\n" + db_.server().output(); }

  // One node of the burst: waits for the others at `start`, then connects,
  // signs on, adds its file space, backs one object up, finds it listed and
  // signs off. What failed, or "" when all went well.
  std::string OneNode(int i, std::latch& start) {
    const std::string name = "BURST" + std::to_string(i);
    NodeClient client;
    zoztest::NodeSignOnOptions o;
    o.name = name;
    o.password = "BURSTPW";
    zoztest::NodeSignOn outcome;
    start.arrive_and_wait();
    if (!client.Connect(agent_.port(), kBoundMs)) return "connect";
    if (!client.SignOn(o, &outcome))
      return "sign-on: identified " + std::to_string(outcome.identified) + " result " +
             std::to_string(outcome.result) + " auth " + std::to_string(outcome.authResult);
    int64_t fs = zoztest::AddHomeFileSpace(client, kBoundMs);
    if (fs <= 0) return "file space";
    zoztest::BackupPolicy policy = zoztest::QueryBackupPolicy(client, name, kBoundMs);
    if (!policy.found) return "policy";
    zoztest::BackInsFields f;
    f.fsId = static_cast<uint32_t>(fs);
    f.mcId = policy.mcId;
    f.cgId = policy.cgId;
    f.hl = "/burst";
    f.ll = "/o" + std::to_string(i);
    f.owner = "owner";
    // The first byte says the data are not compressed.
    Bytes data = zoztest::Pattern(1000 + static_cast<size_t>(i), static_cast<uint8_t>(i | 0x80));
    data[0] = 0;
    if (!client.BeginTxn() || !client.BackIns(f, data, true, false)) return "backup not sent";
    std::optional<EndTxnAnswer> stored = client.EndTxn(1, false, kBoundMs);
    if (!stored.has_value()) return "backup unanswered";
    if (stored->vote != 1)
      return "backup vote " + std::to_string(stored->vote) + " reason " + std::to_string(stored->reason);
    std::map<std::string, uint64_t> ids =
        zoztest::ActiveVersions(client, name, static_cast<uint32_t>(fs), "/burst", kBoundMs);
    if (ids.size() != 1) return std::to_string(ids.size()) + " versions listed";
    client.SignOff();
    client.WaitClosed(kBoundMs);
    return "";
  }

  zoztest::AgentsDatabaseServer db_;
  zoztest::ServerRole agent_;
};

TEST_F(AgentBurst, TwoHundredNodesSigningOnAtOnceAllGetTheirSessionsAndBackUpWhileTheProgramsAreHeldUp) {
  std::vector<std::string> faults(kNodes);
  std::latch start(kNodes + 1);
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kNodes; ++i)
    threads.emplace_back([&, i] {
      faults[i] = OneNode(i, start);
      finished.fetch_add(1);
    });
  // The holds, one after the other as the burst comes: the agent as the
  // nodes connect, the database server as the agent opens its sessions for
  // the nodes' sign-ons, and each once more while the nodes work.
  const int agent = agent_.process()->pid(), server = db_.server().process()->pid();
  std::thread holds([&] {
    start.arrive_and_wait();
    for (int pid : {agent, server, agent, server}) {
      std::this_thread::sleep_for(kHold / 4);
      if (finished.load() == kNodes) break;
      kill(pid, SIGSTOP);
      std::this_thread::sleep_for(kHold);
      kill(pid, SIGCONT);
    }
  });
  const auto began = std::chrono::steady_clock::now();
  // Both programs' consoles are read meanwhile: a console whose pipe fills
  // stops the program that writes to it.
  while (finished.load() < kNodes &&
         std::chrono::steady_clock::now() - began < std::chrono::milliseconds(kBurstBoundMs)) {
    agent_.process()->waitForOutput(std::string(1, '\x01'), 20);
    db_.server().process()->waitForOutput(std::string(1, '\x01'), 20);
  }
  holds.join();
  // A node still working past the bound fails the test: its client gives
  // up within its own bounds.
  for (std::thread& t : threads) t.join();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  int failed = 0;
  std::string first;
  for (int i = 0; i < kNodes; ++i)
    if (!faults[i].empty() && failed++ < 20) first += "BURST" + std::to_string(i) + ": " + faults[i] + "\n";
  std::string agentSaid = agent_.Console(200);
  std::printf("[ burst ] %d nodes in %lld ms, %d failed, %d of 454 at the agent\n", kNodes,
              static_cast<long long>(took.count()), failed, zoztest::Occurrences(agentSaid, "BQX0454E"));
  EXPECT_EQ(failed, 0) << first << Output();
  // The agent may log 0454E for an attempt to open a session to its
  // database server that met the held server and was tried again: every
  // node got its session, which is what counts here.
  EXPECT_EQ(zoztest::Occurrences(agentSaid, "BQX0496W"), 0) << Output();
  // The agent still answers at its console.
  EXPECT_TRUE(zoztest::TypeAndWait(agent_, "query session", "BQX", kBoundMs)) << Output();
}

}  // namespace
