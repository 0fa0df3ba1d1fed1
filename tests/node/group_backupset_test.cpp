// A backup group through the wire and back out of a backup set, with real
// processes: this test program started again as the program in the server
// role on loopback, a node that backs up a group (its leader and two
// members, each with data) in one transaction through the project's client
// node into a FILE pool, GENERATE BACKUPSET on the server's console, and
// the node's restore of the set: every object of the group, the leader
// included, comes back byte for byte.
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/node/node_role_fixture.h"
#include "tests/support/node_client.h"
#include "tests/support/road_child.h"
#include "tests/support/server_role.h"
#include "tests/support/set_restore.h"

namespace {

using zoztest::Bytes;

TEST(GroupBackupSetChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_GROUP_BACKUPSET") == nullptr) GTEST_SKIP();
  zoztest::RunServerRoleWithHelpers(std::chrono::minutes(10),
                                    {{"seed-fs", zoztest::SeedFileSpaceAsked, "SeedFileSpace"}});
}

class GroupBackupSet : public nodetest::NodeRoleTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartRole(RoleConfig("GroupBackupSetChild", "ZOZTEST_GROUP_BACKUPSET"), dir_.path()))
        << server_->output();
    ASSERT_NO_FATAL_FAILURE(DefineFilePool(dir_.file("vols")));
    ASSERT_TRUE(RegisterSqlAdmin()) << server_->output();
  }
  zoztest::BackInsFields Fields(const std::string& ll) const {
    zoztest::BackInsFields f;
    f.fsId = static_cast<uint32_t>(fsId_);
    f.mcId = static_cast<uint32_t>(mcId_);
    f.cgId = static_cast<uint32_t>(cgId_);
    f.hl = "/g";
    f.ll = ll;
    f.owner = "owner";
    f.objInfo = zoztest::ToBytes("attrs");
    return f;
  }

  zoztest::TempDir dir_;
};

TEST_F(GroupBackupSet, EveryObjectOfAGroupIsRestoredFromTheSetByteForByte) {
  // The leader first, then its members; the leader's data spans data verbs.
  const std::vector<std::pair<std::string, size_t>> group = {{"/leader", 70000}, {"/m1", 5000}, {"/m2", 40000}};
  std::map<std::string, Bytes> sent;
  uint64_t groupId = 0;
  {
    auto node = Node();
    ASSERT_TRUE(node->BeginTxn());
    // A new group whose leader is the next object backed up.
    ASSERT_TRUE(node->Send(zoztest::GroupHandlerVerb(1, 2)));
    uint8_t seed = 21;
    for (const auto& [ll, size] : group) {
      sent[ll] = zoztest::Pattern(size, seed++);
      ASSERT_TRUE(node->BackIns(Fields(ll), sent[ll], true, true)) << server_->output();
    }
    auto end = node->EndTxn(1, true, 300000);
    ASSERT_TRUE(end.has_value()) << server_->output();
    ASSERT_EQ(end->vote, 1) << server_->output();
    EXPECT_EQ(end->reason, 0);
    groupId = end->groupId;
    // The group is the leader's own id.
    const std::map<std::string, uint64_t> ids = Ids(*node, "/g");
    ASSERT_EQ(ids.size(), group.size()) << server_->output();
    EXPECT_NE(groupId, 0u);
    EXPECT_EQ(ids.at("/leader"), groupId);
    node->SignOff();
    ASSERT_TRUE(node->WaitClosed());
  }
  const size_t from = server_->process()->out().size();
  // The console does not wait for the process: its end says it completed.
  ASSERT_TRUE(Type("generate backupset node1 set1 devclass=fileclass scratch=yes", "BQX3501I")) << Console(from);

  // The set's name: the given prefix and the number the generation gave.
  const std::string listed = Admin("query backupset");
  const size_t at = listed.find("SET1.");
  ASSERT_NE(at, std::string::npos) << listed;
  size_t stop = at + 5;
  while (stop < listed.size() && std::isdigit(static_cast<unsigned char>(listed[stop]))) ++stop;
  const std::string set = listed.substr(at, stop - at);

  auto node = Node();
  zoztest::ObjSetRestoreFields fields;
  fields.setNode = "NODE1";
  fields.setName = set;
  fields.node = "NODE1";
  fields.owner = "\x18";
  std::vector<zoztest::Verb> verbs = node->Restore(zoztest::ObjectNoQueryRestoreVerb(fields), 1, 1, 300000, 5888);
  ASSERT_FALSE(verbs.empty()) << server_->output();
  const std::string codes = zoztest::VerbCodes(verbs);
  ASSERT_EQ(verbs.front().code(), 0x1100u) << codes;
  ASSERT_EQ(verbs.back().code(), 5888u) << codes << server_->output();
  ASSERT_GE(verbs.back().bytes.size(), 13u);
  EXPECT_EQ(verbs.back().bytes[12], 0) << codes;
  std::map<std::string, Bytes> restored = zoztest::SetRestoreObjects(verbs);
  ASSERT_EQ(restored.size(), group.size()) << codes;
  for (const auto& [ll, size] : group) {
    SCOPED_TRACE(ll);
    ASSERT_EQ(restored.count(ll), 1u) << codes;
    EXPECT_TRUE(restored[ll] == sent[ll]) << restored[ll].size() << " bytes back of " << size;
  }
  node->SignOff();
}

}  // namespace
