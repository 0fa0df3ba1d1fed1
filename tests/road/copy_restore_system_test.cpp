// Restores whose primary copies cannot be read, in real processes on
// loopback: the program in the server role (the database server and library
// manager, a shared FILE class, a disk pool) and the built program as its
// storage agent. Every object has a whole copy in a copy pool; its primary
// volume is then varied offline, made unavailable or destroyed, or its file
// is removed. Every object comes back byte for byte from the copy, asked for
// at the server's own port and through the agent, and no client is told of
// an internal error.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/session/admin_test_support.h"
#include "tests/support/node_client.h"
#include "tests/road/road_test_support.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/signed_on_node.h"

namespace {

using zoztest::Bytes;
using zoztest::EndTxnAnswer;

constexpr int kBoundMs = 120000;
constexpr int kObjects = 6;

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  return zoztest::TypeAndWait(server, command, expected, kBoundMs);
}

// How the primary copies are made unreachable.
enum class Loss { kOffline, kUnavailable, kDestroyed, kFileRemoved };

struct LossCase {
  const char* name;
  bool disk;  // the primary pool is the disk pool (else the FILE pool)
  Loss loss;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class CopyRestore : public ::testing::TestWithParam<LossCase> {
 protected:
  void SetUp() override {
    volumes_ = dir_.file("filevols");
    disk_ = dir_.file("disk1.dsm");
    roadtest::FileRoad road;
    road.cls = "restfile";
    road.pool = "restpool";
    road.drives = 3;
    road.pools = {{"define stgpool copypool restfile pooltype=copy maxscratch=20", "BQX2200I"},
                  {"define stgpool diskpool disk", "BQX2200I"}};
    road.destination = GetParam().disk ? "diskpool" : "restpool";
    road.commands = {{"register node node1 nodepw", "BQX2060I"},
                     {"register admin sqladmin sqlpw", "BQX2068I"},
                     {"grant authority sqladmin classes=system", "BQX2076I"}};
    std::string error;
    ASSERT_TRUE(roadtest::StartRoadServer(db_, volumes_, road, kBoundMs, &error)) << error << Output();
    ASSERT_TRUE(zoztest::DefineDiskVolume(db_.server(), "define volume diskpool " + disk_ + " formatsize=4", kBoundMs,
                                          kBoundMs))
        << Output();
    ASSERT_TRUE(agent_.Start(roadtest::RoadAgentConfig(db_, agent_))) << agent_.output() << Output();
  }
  void TearDown() override { roadtest::HaltAgentAndServer(agent_, db_, kBoundMs); }

  std::string Output() {
    return "--- agent ---\n" + agent_.Console(200) + "\n--- server ---\n" + db_.server().Console(200);
  }
  std::string Ask(const std::string& command) {
    return admintest::AskValues(db_.server().port(), "SQLADMIN", "SQLPW", command);
  }
  std::vector<std::string> PoolVolumes(const std::string& pool) {
    std::vector<std::string> names;
    std::istringstream in(Ask("select volume_name from volumes where stgpool_name='" + pool + "'"));
    for (std::string name; std::getline(in, name);)
      if (!name.empty()) names.push_back(name);
    return names;
  }

  // kObjects objects of 2 to 20 KiB backed up at the server's port, in one
  // transaction. Fills sent_.
  void BackUp() {
    auto node = roadtest::SignOnNode1(db_.server().port(), {}, [this] { return Output(); });
    int64_t fs = zoztest::AddHomeFileSpace(*node, kBoundMs);
    ASSERT_GT(fs, 0) << Output();
    zoztest::BackupPolicy policy = zoztest::QueryBackupPolicy(*node, "NODE1", kBoundMs);
    ASSERT_TRUE(policy.found);
    ASSERT_TRUE(node->BeginTxn());
    for (int i = 0; i < kObjects; ++i) {
      zoztest::BackInsFields f;
      f.fsId = static_cast<uint32_t>(fs);
      f.mcId = policy.mcId;
      f.cgId = policy.cgId;
      f.hl = "/copies";
      f.ll = "/o" + std::to_string(i);
      f.owner = "owner";
      Bytes data = roadtest::Content(2048 + static_cast<size_t>(i) * 3000, static_cast<uint32_t>(i + 1), 11);
      ASSERT_TRUE(node->BackIns(f, data, true, false)) << Output();
      bytes_[f.ll] = std::move(data);
    }
    std::optional<EndTxnAnswer> a = node->EndTxn(1, false, kBoundMs);
    ASSERT_TRUE(a.has_value() && a->vote == 1) << (a.has_value() ? a->reason : -1) << Output();
    for (const auto& [ll, id] : zoztest::ActiveVersions(*node, "NODE1", static_cast<uint32_t>(fs), "/copies", kBoundMs))
      ids_[ll] = id;
    ASSERT_EQ(ids_.size(), bytes_.size()) << Output();
    node->SignOff();
    node->WaitClosed();
  }

  // The primary copies made unreachable as the case says.
  void LosePrimary() {
    zoztest::ServerRole& server = db_.server();
    const LossCase& c = GetParam();
    const std::string pool = c.disk ? "diskpool" : "restpool";
    switch (c.loss) {
      case Loss::kOffline:
        ASSERT_TRUE(Type(server, "vary offline " + disk_, "BQX1307I")) << Output();
        break;
      case Loss::kUnavailable:
      case Loss::kDestroyed:
        // A disk volume's access is changed only once it is offline.
        if (c.disk) {
          ASSERT_TRUE(Type(server, "vary offline " + disk_, "BQX1307I")) << Output();
        }
        ASSERT_TRUE(Type(server,
                         std::string("update volume * access=") +
                             (c.loss == Loss::kDestroyed ? "destroyed" : "unavailable") + " wherestgpool=" + pool,
                         "BQX2207I"))
            << Output();
        break;
      case Loss::kFileRemoved: {
        std::vector<std::string> names = PoolVolumes("RESTPOOL");
        ASSERT_FALSE(names.empty()) << Output();
        for (const std::string& name : names) ASSERT_TRUE(std::filesystem::remove(name)) << name;
        break;
      }
    }
  }

  // Every object in one ObjRtrv through `port`: the low-level names of
  // those that did not come back whole.
  std::vector<std::string> RestoreAll(int port) {
    std::vector<zoztest::RtrvEntry> entries;
    std::map<uint64_t, std::string> names;
    for (const auto& [ll, id] : ids_) {
      entries.push_back({id, 0, 0});
      names[id] = ll;
    }
    auto node = roadtest::SignOnNode1(port, {}, [this] { return Output(); });
    EndTxnAnswer end;
    std::vector<zoztest::RetrievedObject> got = node->Retrieve(zoztest::ObjRtrvVerb(11, entries, false), &end, kBoundMs);
    std::map<uint64_t, const zoztest::RetrievedObject*> byId;
    for (const zoztest::RetrievedObject& o : got) byId[o.id] = &o;
    std::vector<std::string> missing;
    for (const auto& [id, ll] : names)
      if (byId.count(id) == 0 || byId[id]->status != 0 || !(byId[id]->data == bytes_.at(ll))) missing.push_back(ll);
    node->SignOff();
    node->WaitClosed();
    return missing;
  }

  zoztest::TempDir dir_;
  std::string volumes_;
  std::string disk_;
  zoztest::AgentsDatabaseServer db_;
  zoztest::ServerRole agent_;
  std::map<std::string, Bytes> bytes_;
  std::map<std::string, uint64_t> ids_;
};

std::string Listed(const std::vector<std::string>& names) {
  std::string text = std::to_string(names.size()) + " not restored:";
  for (const std::string& n : names) text += " " + n;
  return text;
}

TEST_P(CopyRestore, EveryObjectComesBackFromItsCopy) {
  ASSERT_NO_FATAL_FAILURE(BackUp());
  const std::string primary = GetParam().disk ? "diskpool" : "restpool";
  ASSERT_TRUE(Type(db_.server(), "backup stgpool " + primary + " copypool wait=yes", "BQX1214I")) << Output();
  ASSERT_NO_FATAL_FAILURE(LosePrimary());
  for (int port : {db_.server().port(), agent_.port()}) {
    SCOPED_TRACE(port == agent_.port() ? "through the agent" : "at the server");
    std::vector<std::string> missing = RestoreAll(port);
    EXPECT_TRUE(missing.empty()) << Listed(missing) << Output();
  }
  const std::string both = agent_.Console(200) + db_.server().Console(200);
  EXPECT_EQ(both.find("BQX0546E"), std::string::npos) << Output();
  EXPECT_EQ(both.find("Reserve prohibited"), std::string::npos) << Output();
}

INSTANTIATE_TEST_SUITE_P(UnreachablePrimaries, CopyRestore,
                         ::testing::Values(LossCase{"DiskOffline", true, Loss::kOffline},
                                           LossCase{"DiskOfflineAndUnavailable", true, Loss::kUnavailable},
                                           LossCase{"DiskOfflineAndDestroyed", true, Loss::kDestroyed},
                                           LossCase{"FileUnavailable", false, Loss::kUnavailable},
                                           LossCase{"FileDestroyed", false, Loss::kDestroyed},
                                           LossCase{"FileRemoved", false, Loss::kFileRemoved}),
                         [](const ::testing::TestParamInfo<LossCase>& i) { return std::string(i.param.name); });

}  // namespace
