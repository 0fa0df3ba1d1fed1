// A backup group through the storage agent and back out of a backup set
// through the agent, in real processes on loopback: this test program
// started as the program in the server role (the database server and
// library manager, with a shared FILE device class, its FILE library and
// drives, the agent's paths to them, and a FILE pool as the node's backup
// destination), the built program as the storage agent against it, and a
// node signed on to the agent. The node backs up a group (its leader and two
// members, each with data) in one transaction through the agent, GENERATE
// BACKUPSET runs on the server's console, and the node restores the set
// through the agent: every object of the group, the leader included, comes
// back byte for byte.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/session/admin_test_support.h"
#include "tests/support/node_client.h"
#include "tests/road/road_test_support.h"
#include "tests/support/road_child.h"
#include "tests/support/server_role.h"
#include "tests/support/set_restore.h"
#include "tests/support/terminal_program.h"
#include "tests/support/signed_on_node.h"

namespace {

using zoztest::Bytes;
using zoztest::NodeClient;

constexpr int kBoundMs = 120000;

TEST(GroupBackupSetAgentChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_GROUP_BACKUPSET_AGENT") == nullptr) GTEST_SKIP();
  zoztest::RunServerRoleWithHelpers(std::chrono::minutes(10), {{"seed-ids", zoztest::SeedDefaultIdsAsked, "SeedIds"}});
}

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected,
          int timeoutMs = kBoundMs) {
  return zoztest::TypeAndWait(server, command, expected, timeoutMs);
}

class GroupBackupSetAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    volumes_ = dir_.file("filevols");
    std::filesystem::create_directories(volumes_);
    zoztest::ServerRoleConfig config;
    config.serverName = "DBSRV";
    config.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\n";
    config.program = zoztest::SelfPath();
    config.args = {"--gtest_filter=GroupBackupSetAgentChild.DISABLED_Serve", "--gtest_also_run_disabled_tests"};
    config.setEnv["ZOZTEST_GROUP_BACKUPSET_AGENT"] = "1";
    ASSERT_TRUE(db_.StartWith(config, "AGENT1")) << db_.error();
    zoztest::ServerRole& server = db_.server();
    for (const auto& [command, answer] : std::vector<std::pair<std::string, std::string>>{
             {"define devclass roadfile devtype=file shared=yes mountlimit=4 maxcapacity=4M directory=" + volumes_,
              "BQX2203I"},
             {"define stgpool roadpool roadfile maxscratch=40", "BQX2200I"},
             {"update copygroup standard standard standard standard type=backup destination=roadpool", "BQX1532I"},
             {"activate policyset standard standard", "BQX1519I"},
             {"register node node1 nodepw", "BQX2060I"},
             {"register admin sqladmin sqlpw", "BQX2068I"},
             {"grant authority sqladmin classes=system", "BQX2076I"}})
      ASSERT_TRUE(Type(server, command, answer)) << command << "\n" << server.output();
    for (const char* drive : {"ROADFILE1", "ROADFILE2", "ROADFILE3", "ROADFILE4"})
      ASSERT_TRUE(Type(server,
                       std::string("define path agent1 ") + drive +
                           " srctype=server desttype=drive library=roadfile device=file directory=" + volumes_,
                       "BQX1720I"))
          << server.output();
    ASSERT_TRUE(SeedIds("NODE1")) << server.output();

    zoztest::ServerRoleConfig agent = db_.AgentConfig(agent_.dir());
    agent.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\n";
    ASSERT_TRUE(agent_.Start(agent)) << agent_.output() << server.output();
  }
  void TearDown() override { roadtest::HaltAgentAndServer(agent_, db_, kBoundMs); }

  bool SeedIds(const std::string& node) { return roadtest::SeedIds(db_.server(), node, &mcId_, &cgId_); }

  std::unique_ptr<NodeClient> Node(int port) {
    return roadtest::SignOnNode1(port, {}, [this] { return Output(); });
  }

  zoztest::BackInsFields Fields(int64_t fs, const std::string& ll) const {
    zoztest::BackInsFields f;
    f.fsId = static_cast<uint32_t>(fs);
    f.mcId = static_cast<uint32_t>(mcId_);
    f.cgId = static_cast<uint32_t>(cgId_);
    f.hl = "/g";
    f.ll = ll;
    f.owner = "owner";
    f.objInfo = zoztest::ToBytes("attrs");
    return f;
  }

  std::string Output() { return "--- agent ---\n" + agent_.output() + "\n--- server ---\n" + db_.server().output(); }

  zoztest::TempDir dir_;
  std::string volumes_;
  zoztest::AgentsDatabaseServer db_;
  zoztest::ServerRole agent_;
  int mcId_ = 0, cgId_ = 0;
};

// Object data whose first byte is 1 are refused as compressed in a form the
// server cannot store safely: the patterns here never begin so.
Bytes Data(size_t size, uint8_t seed) {
  Bytes b = zoztest::Pattern(size, seed);
  if (!b.empty() && b[0] == 1) b[0] = 0;
  return b;
}

TEST_F(GroupBackupSetAgent, EveryObjectOfAGroupBackedUpThroughTheAgentIsRestoredFromTheSetThroughIt) {
  // The leader first, then its members; the leader's data spans data verbs.
  const std::vector<std::pair<std::string, size_t>> group = {{"/leader", 70000}, {"/m1", 5000}, {"/m2", 40000}};
  std::map<std::string, Bytes> sent;
  int64_t fs = -1;
  {
    auto node = Node(agent_.port());
    fs = zoztest::AddHomeFileSpace(*node);
    ASSERT_GT(fs, 0) << Output();
    ASSERT_TRUE(node->BeginTxn());
    // A new group whose leader is the next object backed up.
    ASSERT_TRUE(node->Send(zoztest::GroupHandlerVerb(1, 2)));
    uint8_t seed = 21;
    for (const auto& [ll, size] : group) {
      sent[ll] = Data(size, seed++);
      ASSERT_TRUE(node->BackIns(Fields(fs, ll), sent[ll], true, true)) << Output();
    }
    std::optional<zoztest::EndTxnAnswer> end = node->EndTxn(1, true, kBoundMs);
    ASSERT_TRUE(end.has_value()) << Output();
    ASSERT_EQ(end->vote, 1) << "reason " << end->reason << "\n" << Output();
    EXPECT_EQ(end->reason, 0);
    // The group is the leader's own id.
    const std::map<std::string, uint64_t> ids = zoztest::ActiveVersions(*node, "NODE1", static_cast<uint32_t>(fs), "/g");
    ASSERT_EQ(ids.size(), group.size()) << Output();
    EXPECT_NE(end->groupId, 0u);
    EXPECT_EQ(ids.at("/leader"), end->groupId);
    node->SignOff();
    ASSERT_TRUE(node->WaitClosed());
  }
  // The agent wrote the group on the FILE pool's volumes.
  ASSERT_FALSE(std::filesystem::is_empty(volumes_)) << Output();

  // The console does not wait for the process: its end says it completed.
  ASSERT_TRUE(Type(db_.server(), "generate backupset node1 set1 devclass=roadfile scratch=yes", "BQX3501I"))
      << Output();
  const std::string listed = admintest::Ask(db_.server().port(), "SQLADMIN", "SQLPW", "query backupset");
  const size_t at = listed.find("SET1.");
  ASSERT_NE(at, std::string::npos) << listed;
  size_t stop = at + 5;
  while (stop < listed.size() && std::isdigit(static_cast<unsigned char>(listed[stop]))) ++stop;
  const std::string set = listed.substr(at, stop - at);

  const size_t beforeRestore = db_.server().process()->out().size();
  auto node = Node(agent_.port());
  zoztest::ObjSetRestoreFields fields;
  fields.setNode = "NODE1";
  fields.setName = set;
  fields.node = "NODE1";
  fields.owner = "\x18";
  std::vector<zoztest::Verb> verbs =
      node->Restore(zoztest::ObjectNoQueryRestoreVerb(fields), 1, 1, kBoundMs, 0x1700);
  ASSERT_FALSE(verbs.empty()) << Output();
  const std::string codes = zoztest::VerbCodes(verbs);
  ASSERT_EQ(verbs.front().code(), 0x1100u) << codes << Output();
  ASSERT_EQ(verbs.back().code(), 0x1700u) << codes << Output();
  ASSERT_GE(verbs.back().bytes.size(), 13u);
  EXPECT_EQ(verbs.back().bytes[12], 0) << codes << Output();
  std::map<std::string, Bytes> restored = zoztest::SetRestoreObjects(verbs);
  ASSERT_EQ(restored.size(), group.size()) << codes << Output();
  for (const auto& [ll, size] : group) {
    SCOPED_TRACE(ll);
    ASSERT_EQ(restored.count(ll), 1u) << codes;
    EXPECT_TRUE(restored[ll] == sent[ll]) << restored[ll].size() << " bytes back of " << size;
  }
  node->SignOff();
  // The agent read the set's volume itself: the library manager mounted it
  // for the agent (nothing else runs meanwhile).
  EXPECT_TRUE(db_.server().process()->waitForOutput("BQX8340I", kBoundMs, beforeRestore)) << Output();
}

}  // namespace
