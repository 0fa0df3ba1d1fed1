// A storage agent killed with SIGKILL while it writes or reads a FILE
// volume of its library manager, in real processes on loopback: the program
// in the server role (database server and library manager of a shared FILE
// class) and the built program as its agent. Once the agent is started
// again, once, the manager holds no mount for it: every committed object
// reads back through the agent and at the server's own port, a new backup
// through the agent commits, and QUERY MOUNT at the server lists no volume
// in use.
#include <chrono>
#include <cstdint>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/road/road_test_support.h"
#include "tests/session/admin_test_support.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

using zoztest::Bytes;
using zoztest::EndTxnAnswer;
using zoztest::NodeClient;

constexpr int kBoundMs = 120000;
constexpr size_t kObjectSize = 300000;

enum class KilledIn { kBackup, kRestore };

class AgentKilledMounts : public ::testing::TestWithParam<KilledIn> {
 protected:
  void SetUp() override {
    volumes_ = dir_.file("filevols");
    roadtest::FileRoad road;
    road.cls = "killfile";
    road.pool = "killpool";
    road.commands = {{"register node node1 nodepw", "BQX2060I"},
                     {"register admin sqladmin sqlpw", "BQX2068I"},
                     {"grant authority sqladmin classes=system", "BQX2076I"}};
    std::string error;
    ASSERT_TRUE(roadtest::StartRoadServer(db_, volumes_, road, kBoundMs, &error)) << error << Output();
    agentConfig_ = roadtest::RoadAgentConfig(db_, agent_);
    ASSERT_TRUE(agent_.Start(agentConfig_)) << Output();
  }
  void TearDown() override { roadtest::HaltAgentAndServer(agent_, db_, kBoundMs); }

  std::string Output() { return "--- agent ---\n" + agent_.Console(200) + "\n--- server ---\n" + db_.server().Console(200); }

  std::unique_ptr<NodeClient> Node(int port) {
    return roadtest::SignOnNode1(port, {}, [this] { return Output(); });
  }

  zoztest::BackInsFields Fields(const std::string& hl, const std::string& ll) {
    zoztest::BackInsFields f;
    f.fsId = static_cast<uint32_t>(fs_);
    f.mcId = policy_.mcId;
    f.cgId = policy_.cgId;
    f.hl = hl;
    f.ll = ll;
    f.owner = "owner";
    return f;
  }

  // `count` objects under `hl` backed up through the agent in one
  // transaction, which must commit; their ids are taken into ids_.
  void BackUp(const std::string& hl, int count) {
    auto node = Node(agent_.port());
    if (fs_ < 0) {
      fs_ = zoztest::AddHomeFileSpace(*node, kBoundMs);
      ASSERT_GT(fs_, 0) << Output();
      policy_ = zoztest::QueryBackupPolicy(*node, "NODE1", kBoundMs);
      ASSERT_TRUE(policy_.found) << Output();
    }
    ASSERT_TRUE(node->BeginTxn());
    for (int i = 0; i < count; ++i) {
      const std::string ll = "/o" + std::to_string(i);
      Bytes data = roadtest::Content(kObjectSize + static_cast<size_t>(i) * 1111, static_cast<uint32_t>(sent_.size() + 1), 11);
      ASSERT_TRUE(node->BackIns(Fields(hl, ll), data, true, false)) << Output();
      sent_[hl + ll] = std::move(data);
    }
    std::optional<EndTxnAnswer> a = node->EndTxn(1, false, kBoundMs);
    ASSERT_TRUE(a.has_value() && a->vote == 1) << (a.has_value() ? a->reason : -1) << Output();
    for (const auto& [ll, id] : zoztest::ActiveVersions(*node, "NODE1", static_cast<uint32_t>(fs_), hl, kBoundMs))
      ids_[hl + ll] = id;
    node->SignOff();
    EXPECT_TRUE(node->WaitClosed());
  }

  // Every object backed up so far retrieved in one ObjRtrv through `port`:
  // the paths that did not come back whole.
  std::vector<std::string> Missing(int port) {
    std::vector<zoztest::RtrvEntry> entries;
    std::map<uint64_t, std::string> paths;
    for (const auto& [path, id] : ids_) {
      entries.push_back({id, 0, 0});
      paths[id] = path;
    }
    auto node = Node(port);
    EndTxnAnswer end;
    std::vector<zoztest::RetrievedObject> got = node->Retrieve(zoztest::ObjRtrvVerb(11, entries, false), &end, kBoundMs);
    std::map<uint64_t, const zoztest::RetrievedObject*> byId;
    for (const zoztest::RetrievedObject& o : got) byId[o.id] = &o;
    std::vector<std::string> missing;
    for (const auto& [id, path] : paths)
      if (byId.count(id) == 0 || byId[id]->status != 0 || !(byId[id]->data == sent_.at(path))) missing.push_back(path);
    if (end.vote != 1) missing.push_back("(the retrieve ended with vote " + std::to_string(end.vote) + ")");
    node->SignOff();
    node->WaitClosed();
    return missing;
  }

  // QUERY MOUNT at the server.
  std::string Mounts() { return admintest::Ask(db_.server().port(), "SQLADMIN", "SQLPW", "query mount"); }

  zoztest::TempDir dir_;
  std::string volumes_;
  zoztest::AgentsDatabaseServer db_;
  zoztest::ServerRole agent_;
  zoztest::ServerRoleConfig agentConfig_;
  int64_t fs_ = -1;
  zoztest::BackupPolicy policy_;
  std::map<std::string, Bytes> sent_;
  std::map<std::string, uint64_t> ids_;
};

std::string Listed(const std::vector<std::string>& paths) {
  std::string text = std::to_string(paths.size()) + " missing:";
  for (size_t i = 0; i < paths.size() && i < 20; ++i) text += " " + paths[i];
  return text;
}

// The agent killed while its volume is mounted for it (a backup writing,
// or a restore reading, through it), then started again once: every
// committed object reads back at the server and through the agent, a new
// backup through the agent commits, and the manager keeps no mount in use.
TEST_P(AgentKilledMounts, ARestartedAgentsVolumeServesAgainAtOnce) {
  ASSERT_NO_FATAL_FAILURE(BackUp("/before", 6));
  {
    auto node = Node(agent_.port());
    if (GetParam() == KilledIn::kBackup) {
      // Half of a large object sent: the agent writes it on its volume.
      ASSERT_TRUE(node->BeginTxn());
      Bytes big = roadtest::Content(3000000, 99, 11);
      zoztest::BackInsFields f = Fields("/killed", "/big");
      f.size = big.size();
      const uint64_t before = zoztest::WrittenBytes(agent_.process()->pid());
      ASSERT_TRUE(node->BackIns(f, big, true, false, true, big.size() / 2)) << Output();
      bool writing = false;
      for (int i = 0; i < 2400 && !writing; ++i) {
        writing = zoztest::WrittenBytes(agent_.process()->pid()) >= before + 600000;
        if (!writing) agent_.process()->waitForOutput(std::string(1, '\x01'), 50);
      }
      ASSERT_TRUE(writing) << Output();
    } else {
      // A retrieve of every object under way: its first data came.
      std::vector<zoztest::RtrvEntry> entries;
      for (const auto& [path, id] : ids_) entries.push_back({id, 0, 0});
      ASSERT_TRUE(node->BeginTxn());
      ASSERT_TRUE(node->Send(zoztest::ObjRtrvVerb(11, entries, false)));
      bool data = false;
      for (int i = 0; i < 50 && !data; ++i) {
        Bytes sink;
        std::optional<zoztest::Verb> v = node->Receive(kBoundMs, &sink);
        ASSERT_TRUE(v.has_value()) << Output();
        data = !sink.empty();
      }
      ASSERT_TRUE(data) << Output();
    }
    ASSERT_NE(Mounts().find("status: IN USE"), std::string::npos) << Mounts();
    zoztest::ProcResult ended = agent_.Kill(kBoundMs);
    ASSERT_EQ(ended.signal, SIGKILL) << agent_.output();
  }
  ASSERT_TRUE(agent_.Start(agentConfig_)) << Output();

  std::vector<std::string> missing = Missing(db_.server().port());
  EXPECT_TRUE(missing.empty()) << "at the server: " << Listed(missing) << Output();
  missing = Missing(agent_.port());
  EXPECT_TRUE(missing.empty()) << "through the agent: " << Listed(missing) << Output();
  ASSERT_NO_FATAL_FAILURE(BackUp("/after", 3));
  missing = Missing(agent_.port());
  EXPECT_TRUE(missing.empty()) << "through the agent after the new backup: " << Listed(missing) << Output();

  // Every session has ended: a volume still listed in use is held for no
  // one (the agent keeps what it read idle, which the manager lists so).
  std::string mounts;
  for (int i = 0; i < 600; ++i) {
    mounts = Mounts();
    if (mounts.find("status: IN USE") == std::string::npos) break;
    db_.server().process()->waitForOutput(std::string(1, '\x01'), 100);
  }
  EXPECT_EQ(mounts.find("status: IN USE"), std::string::npos) << mounts << Output();
}

INSTANTIATE_TEST_SUITE_P(KilledIn, AgentKilledMounts, ::testing::Values(KilledIn::kBackup, KilledIn::kRestore),
                         [](const ::testing::TestParamInfo<KilledIn>& info) {
                           return info.param == KilledIn::kBackup ? std::string("DuringABackup")
                                                                  : std::string("DuringARestore");
                         });

}  // namespace
