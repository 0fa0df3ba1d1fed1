// A policy domain that a managed server receives through a subscription is
// one it can use: configuration manager SRVM distributes domain DISKDOM
// (its policy set, management class and backup copy group) in profile P1;
// managed server SRVA subscribes, activates the received set, registers a
// node into the domain, and the node backs a file up there and restores it
// byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_group.h"

namespace {

using zoztest::ServerGroup;

constexpr int kM = 0, kA = 1;
constexpr int kBoundMs = 60000;

void TypeAll(ServerGroup& group, int i, std::initializer_list<std::pair<std::string, const char*>> commands) {
  for (const auto& c : commands)
    ASSERT_TRUE(group.Type(i, c.first, c.second)) << c.first << "\n" << group.server(i).output();
}

TEST(CcSubscribedDomain, ANodeRegisteredIntoASubscribedDomainBacksUpAndRestores) {
  zoztest::TempDir dir;
  ServerGroup group({"SRVM", "SRVA"});
  ASSERT_TRUE(group.Start()) << group.error();
  // Both servers have the pool the copy group names.
  for (int i : {kM, kA}) {
    const std::string vols = dir.file("vols" + std::to_string(i));
    std::filesystem::create_directory(vols);
    TypeAll(group, i,
            {{"define devclass fclass devtype=file directory=" + vols + " maxcapacity=4M mountlimit=4", "BQX2203I"},
             {"define stgpool fpool fclass maxscratch=20", "BQX2200I"}});
  }
  TypeAll(group, kM,
          {
              {"set configmanager on", "BQX3012I"},
              {"define domain diskdom", "BQX1500I"},
              {"define policyset diskdom diskset", "BQX1510I"},
              {"define mgmtclass diskdom diskset diskmc", "BQX1520I"},
              {"assign defmgmtclass diskdom diskset diskmc", "BQX1538I"},
              {"define copygroup diskdom diskset diskmc standard type=backup destination=fpool", "BQX1530I"},
              {"activate policyset diskdom diskset", "BQX1519I"},
              {"define profile p1", "BQX3017I"},
              {"define profassociation p1 domains=diskdom", "BQX3045I"},
          });
  if (HasFatalFailure()) return;

  // The managed server receives the domain without its "ACTIVE" set and
  // activates the set it received.
  TypeAll(group, kA, {{"update server srvm allowreplace=yes", "BQX1662I"}});
  size_t from = group.server(kA).process()->out().size();
  ASSERT_TRUE(group.Type(kA, "define subscription p1 server=srvm", "BQX3030I")) << group.server(kA).output();
  ASSERT_TRUE(group.server(kA).process()->waitForOutput("BQX3153I", kBoundMs, from)) << group.server(kA).output();
  TypeAll(group, kA,
          {
              {"query policyset diskdom diskset", "DISKSET"},
              {"activate policyset diskdom diskset", "BQX1519I"},
              {"register node subnode subnodepw domain=diskdom", "BQX2060I"},
          });
  if (HasFatalFailure()) return;

  // The node backs a file up into the domain and gets it back.
  zoztest::NodeClient node;
  ASSERT_TRUE(node.Connect(group.port(kA)));
  zoztest::NodeSignOnOptions o;
  o.name = "SUBNODE";
  o.password = "SUBNODEPW";
  ASSERT_TRUE(node.SignOn(o)) << group.server(kA).output();
  ASSERT_TRUE(node.BeginTxn());
  zoztest::FSAddFields fs;
  fs.name = "/fs";
  ASSERT_TRUE(node.Send(zoztest::FSAddVerb(fs)));
  auto added = node.EndTxn(1, false, kBoundMs);
  ASSERT_TRUE(added && added->vote == 1) << group.server(kA).output();
  zoztest::EndTxnAnswer end;
  std::vector<zoztest::Verb> spaces = node.Query(zoztest::FSQryVerb("SUBNODE", "/fs"), &end);
  ASSERT_EQ(spaces.size(), 1u) << group.server(kA).output();
  const uint32_t fsId = zoztest::FourAt(spaces[0].bytes, 8);
  zoztest::BackupPolicy policy = zoztest::QueryBackupPolicy(node, "SUBNODE");
  ASSERT_TRUE(policy.found) << group.server(kA).output();

  const zoztest::Bytes data = zoztest::Pattern(70000, 7);
  ASSERT_TRUE(node.BeginTxn());
  zoztest::BackInsFields f;
  f.fsId = fsId;
  f.mcId = policy.mcId;
  f.cgId = policy.cgId;
  f.hl = "/d";
  f.ll = "/file";
  f.owner = "owner";
  f.objInfo = zoztest::ToBytes("attrs");
  ASSERT_TRUE(node.BackIns(f, data, true, false)) << group.server(kA).output();
  auto stored = node.EndTxn(1, false, kBoundMs);
  ASSERT_TRUE(stored) << group.server(kA).output();
  ASSERT_EQ(stored->vote, 1) << "reason " << stored->reason << "\n" << group.server(kA).output();

  std::map<std::string, uint64_t> ids = zoztest::ActiveVersions(node, "SUBNODE", fsId, "/d");
  ASSERT_EQ(ids.size(), 1u) << group.server(kA).output();
  std::map<uint64_t, zoztest::RetrievedObject> back = zoztest::RetrieveWhole(node, ids, &end, kBoundMs);
  ASSERT_EQ(back.size(), 1u) << group.server(kA).output();
  EXPECT_EQ(back.begin()->second.status, 0);
  EXPECT_TRUE(back.begin()->second.data == data) << back.begin()->second.data.size() << " bytes back";
  node.SignOff();
}

}  // namespace
