// Volumes kept on another server: source SRCS has a sequential pool on a
// SERVER device class naming target TGTT, which knows SRCS as a node of
// type SERVER whose archive copies go to a FILE pool. A node's backup
// through SRCS lands as archive objects of node SRCS on TGTT in the file
// space ORVA.SERVER, and its restore through SRCS reads them back byte for
// byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_group.h"
#include "tests/support/verb_client.h"

namespace {

using zoztest::Bytes;
using zoztest::ServerGroup;

constexpr int kS = 0, kT = 1;

TEST(VirtualVolumeSystem, DISABLED_ABackupLandsAsArchiveObjectsOnTheTargetAndRestores) {
  zoztest::TempDir dir;
  ServerGroup group({"SRCS", "TGTT"});
  // The source's definition of the target carries the password of its node
  // there.
  group.AddToDefinition(kS, kT, "PASSWORD=VVNODEPW");
  ASSERT_TRUE(group.Start()) << group.error();
  ASSERT_TRUE(group.Type(kT, "register node SRCS vvnodepw type=server", "BQX2060I")) << group.server(kT).output();

  // The target's archive copies go to a FILE pool.
  std::string tvols = dir.file("tvols");
  std::filesystem::create_directory(tvols);
  ASSERT_TRUE(group.Type(kT, "define devclass tfile devtype=file directory=" + tvols + " maxcapacity=4M mountlimit=8",
                         "BQX2203I"))
      << group.server(kT).output();
  ASSERT_TRUE(group.Type(kT, "define stgpool tpool tfile maxscratch=50", "BQX2200I")) << group.server(kT).output();
  ASSERT_TRUE(group.Type(kT, "update copygroup standard standard standard standard type=archive destination=tpool",
                         "BQX1537I"))
      << group.server(kT).output();
  ASSERT_TRUE(group.Type(kT, "activate policyset standard standard", "BQX1519I")) << group.server(kT).output();

  // The source's backups go to volumes on the target.
  ASSERT_TRUE(group.Type(kS, "define devclass vvclass devtype=server servername=TGTT maxcapacity=8M mountlimit=4",
                         "BQX2203I"))
      << group.server(kS).output();
  ASSERT_TRUE(group.Type(kS, "define stgpool vvpool vvclass maxscratch=20", "BQX2200I")) << group.server(kS).output();
  ASSERT_TRUE(group.Type(kS, "update copygroup standard standard standard standard type=backup destination=vvpool",
                         "BQX1532I"))
      << group.server(kS).output();
  ASSERT_TRUE(group.Type(kS, "activate policyset standard standard", "BQX1519I")) << group.server(kS).output();
  ASSERT_TRUE(group.Type(kS, "register node NODE1 nodepw", "BQX2060I")) << group.server(kS).output();

  zoztest::NodeClient node;
  ASSERT_TRUE(node.Connect(group.port(kS)));
  zoztest::NodeSignOnOptions o;
  o.name = "NODE1";
  o.password = "NODEPW";
  ASSERT_TRUE(node.SignOn(o)) << group.server(kS).output();
  ASSERT_TRUE(node.BeginTxn());
  zoztest::FSAddFields fs;
  fs.name = "/fs";
  ASSERT_TRUE(node.Send(zoztest::FSAddVerb(fs)));
  auto added = node.EndTxn(1, false, 60000);
  ASSERT_TRUE(added && added->vote == 1) << group.server(kS).output();
  zoztest::EndTxnAnswer end;
  std::vector<zoztest::Verb> spaces = node.Query(zoztest::FSQryVerb("NODE1", "/fs"), &end);
  ASSERT_EQ(spaces.size(), 1u) << group.server(kS).output();
  uint32_t fsId = zoztest::FourAt(spaces[0].bytes, 8);
  zoztest::BackupPolicy policy = zoztest::QueryBackupPolicy(node, "NODE1");
  ASSERT_TRUE(policy.found);

  // Objects that end inside one Data verb, span several and span volumes.
  const std::map<std::string, size_t> sizes = {{"/small", 100}, {"/k100", 100000}, {"/big", (3 << 20) / 2}};
  std::map<std::string, Bytes> sent;
  ASSERT_TRUE(node.BeginTxn());
  uint8_t seed = 1;
  for (const auto& [ll, size] : sizes) {
    sent[ll] = zoztest::Pattern(size, seed++);
    zoztest::BackInsFields f;
    f.fsId = fsId;
    f.mcId = policy.mcId;
    f.cgId = policy.cgId;
    f.hl = "/d";
    f.ll = ll;
    f.owner = "owner";
    f.objInfo = zoztest::ToBytes("attrs");
    ASSERT_TRUE(node.BackIns(f, sent[ll], true, false));
  }
  auto stored = node.EndTxn(1, false, 300000);
  ASSERT_TRUE(stored) << group.server(kS).output();
  ASSERT_EQ(stored->vote, 1) << "reason " << stored->reason << "\n" << group.server(kS).Console(3000) << group.server(kT).output();

  // On the target: archive objects of node SRCS in its file space
  // ORVA.SERVER.
  // The target stored them in its FILE pool.
  EXPECT_TRUE(group.server(kT).process()->waitForOutput("in storage pool TPOOL", 10000)) << group.server(kT).output();

  std::map<std::string, uint64_t> ids = zoztest::ActiveVersions(node, "NODE1", fsId, "/d");
  ASSERT_EQ(ids.size(), sizes.size()) << group.server(kS).output();
  std::map<uint64_t, zoztest::RetrievedObject> back = zoztest::RetrieveWhole(node, ids, &end, 300000);
  EXPECT_EQ(end.vote, 1) << group.server(kS).output();
  for (const auto& [ll, id] : ids) {
    SCOPED_TRACE(ll);
    ASSERT_EQ(back.count(id), 1u) << group.server(kS).output();
    EXPECT_EQ(back[id].status, 0) << group.server(kS).output();
    EXPECT_TRUE(back[id].data == sent[ll]) << back[id].data.size() << " bytes back of " << sent[ll].size();
  }
  node.SignOff();
}

}  // namespace
