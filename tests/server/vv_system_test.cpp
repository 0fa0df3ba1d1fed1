// Volumes kept on another server: source SRCS has a sequential pool on a
// SERVER device class naming target TGTT, which knows SRCS as a node of
// type SERVER whose archive copies go to a FILE pool. A node's backup
// through SRCS lands as archive objects of node SRCS on TGTT in the file
// space ORVA.SERVER, and its restore through SRCS reads them back byte for
// byte; a target killed in the middle of a store leaves nothing half
// stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/session/admin_test_support.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_group.h"
#include "tests/server/srv_test_support.h"
#include "tests/support/verb_client.h"
#include "tests/support/archive_target.h"

namespace {

using srvtest::WhileReading;
using zoztest::Bytes;
using zoztest::ServerGroup;

constexpr int kS = 0, kT = 1;

// The archive objects of node SRCS on TGTT, as SELECT lists them.
std::string TargetObjects(ServerGroup& group) {
  return admintest::Ask(group.port(kT), "SQLADMIN", "SQLPW",
                        "select filespace_name, hl_name, ll_name from archives where node_name='SRCS'");
}

// Starts SRCS and TGTT: TGTT knows SRCS as a node of type SERVER whose
// archive copies go to a FILE pool; SRCS backs NODE1 up to a pool on a 1 MiB
// SERVER class naming TGTT. `node` is signed on to SRCS as NODE1 with its
// file space "/fs" (`fsId`).
void StartPair(ServerGroup& group, zoztest::TempDir& dir, zoztest::NodeClient& node, uint32_t* fsId) {
  // The source's definition of the target carries the password of its node
  // there; the target's archive copies go to a FILE pool.
  ASSERT_NO_FATAL_FAILURE(srvtest::StartPairWithTargetPool(group, dir, kS, kT, ""));

  // The source's backups go to volumes on the target.
  ASSERT_NO_FATAL_FAILURE(srvtest::DefineVirtualVolumePool(group, kS, 1));
  ASSERT_TRUE(group.Type(kS, "register node NODE1 nodepw", "BQX2060I")) << group.server(kS).output();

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
  *fsId = zoztest::FourAt(spaces[0].bytes, 8);
}

// The two servers SRCS and TGTT of a case, in a temporary directory, and
// its node's client.
class VirtualVolumeSystem : public ::testing::Test {
 protected:
  zoztest::TempDir dir;
  ServerGroup group{{"SRCS", "TGTT"}};
  zoztest::NodeClient node;
};

// The fields of NODE1's object /d`ll` in file space `fsId`, bound to the
// policy's backup copy group.
zoztest::BackInsFields ObjectFields(uint32_t fsId, const zoztest::BackupPolicy& policy, const std::string& ll) {
  zoztest::BackInsFields f;
  f.fsId = fsId;
  f.mcId = policy.mcId;
  f.cgId = policy.cgId;
  f.hl = "/d";
  f.ll = ll;
  f.owner = "owner";
  f.objInfo = zoztest::ToBytes("attrs");
  return f;
}

TEST_F(VirtualVolumeSystem, ABackupLandsAsArchiveObjectsOnTheTargetAndRestores) {
  uint32_t fsId = 0;
  ASSERT_NO_FATAL_FAILURE(StartPair(group, dir, node, &fsId));
  zoztest::EndTxnAnswer end;
  zoztest::BackupPolicy policy = zoztest::QueryBackupPolicy(node, "NODE1");
  ASSERT_TRUE(policy.found);

  // Objects that end inside one Data verb, span several and span volumes.
  const std::map<std::string, size_t> sizes = {{"/small", 100}, {"/k100", 100000}, {"/big", (3 << 20) / 2}};
  std::map<std::string, Bytes> sent;
  uint8_t seed = 1;
  for (const auto& [ll, size] : sizes) sent[ll] = zoztest::Pattern(size, seed++);
  std::optional<zoztest::EndTxnAnswer> stored;
  bool sentAll = true;
  ASSERT_TRUE(WhileReading(
      group,
      [&] {
        sentAll = node.BeginTxn();
        for (const auto& [ll, size] : sizes) {
          if (sentAll) sentAll = node.BackIns(ObjectFields(fsId, policy, ll), sent[ll], true, false);
        }
        if (sentAll) stored = node.EndTxn(1, false, 120000);
      },
      130000));
  ASSERT_TRUE(sentAll) << group.server(kS).output();
  ASSERT_TRUE(stored) << group.server(kS).output();
  ASSERT_EQ(stored->vote, 1) << "reason " << stored->reason << "\n"
                             << group.server(kS).output() << group.server(kT).output();

  // On the target: archive objects of node SRCS in its file space
  // ORVA.SERVER, named after the volumes, in its FILE pool.
  std::string rows = TargetObjects(group);
  EXPECT_NE(rows.find("BFS.OBJ.1"), std::string::npos) << rows;
  EXPECT_NE(rows.find("ORVA.SERVER"), std::string::npos) << rows;
  EXPECT_NE(rows.find("ORVA/TGTT.BFS."), std::string::npos) << rows;

  std::map<std::string, uint64_t> ids = zoztest::ActiveVersions(node, "NODE1", fsId, "/d");
  ASSERT_EQ(ids.size(), sizes.size()) << group.server(kS).output();
  std::map<uint64_t, zoztest::RetrievedObject> back;
  ASSERT_TRUE(WhileReading(group, [&] { back = zoztest::RetrieveWhole(node, ids, &end, 120000); }, 130000));
  EXPECT_EQ(end.vote, 1) << group.server(kS).output();
  for (const auto& [ll, id] : ids) {
    SCOPED_TRACE(ll);
    ASSERT_EQ(back.count(id), 1u) << group.server(kS).output();
    EXPECT_EQ(back[id].status, 0) << group.server(kS).output();
    EXPECT_TRUE(back[id].data == sent[ll]) << back[id].data.size() << " bytes back of " << sent[ll].size();
  }
  node.SignOff();
}

// SRCS killed while a node's object streams to TGTT: the object was never
// flushed, so TGTT rolls it back, and nothing of it is there after TGTT's
// restart.
TEST_F(VirtualVolumeSystem, AnObjectNotFlushedWhenTheSourceDiesIsNotOnTheTarget) {
  uint32_t fsId = 0;
  ASSERT_NO_FATAL_FAILURE(StartPair(group, dir, node, &fsId));
  zoztest::BackupPolicy policy = zoztest::QueryBackupPolicy(node, "NODE1");
  ASSERT_TRUE(policy.found);
  size_t from = group.server(kT).process()->out().size();
  ASSERT_TRUE(node.BeginTxn());
  const zoztest::BackInsFields f = ObjectFields(fsId, policy, "/unended");
  // Less than a volume: only the end of the node's transaction would flush
  // it, and that never comes.
  ASSERT_TRUE(node.BackIns(f, zoztest::Pattern(600000, 3), true, false));
  // The target stores the object's data: its FILE volume is mounted for it.
  ASSERT_TRUE(group.server(kT).process()->waitForOutput("BQX8340I FILE volume", 30000, from))
      << group.OutputFrom(kT, from);
  group.Kill(kS);
  ASSERT_TRUE(group.server(kT).process()->waitForOutput("BQX0479W", 30000, from)) << group.OutputFrom(kT, from);
  group.Kill(kT);
  ASSERT_TRUE(group.Restart(kT)) << group.error();
  std::string rows = TargetObjects(group);
  EXPECT_EQ(rows.find("BFS.OBJ."), std::string::npos) << rows;
  EXPECT_NE(rows.find("BQX2034E"), std::string::npos) << "the select found no object: " << rows;
}

// TGTT killed with SIGKILL while a node's object streams to it through SRCS:
// the node's transaction is refused, not reported as stored; after TGTT's
// restart nothing of the object is there, and SRCS holds no version of it.
TEST_F(VirtualVolumeSystem, ATargetKilledDuringAStoreLeavesNothingHalfStored) {
  uint32_t fsId = 0;
  ASSERT_NO_FATAL_FAILURE(StartPair(group, dir, node, &fsId));
  zoztest::BackupPolicy policy = zoztest::QueryBackupPolicy(node, "NODE1");
  ASSERT_TRUE(policy.found);
  size_t fromT = group.server(kT).process()->out().size();
  size_t fromS = group.server(kS).process()->out().size();
  ASSERT_TRUE(node.BeginTxn());
  const zoztest::BackInsFields f = ObjectFields(fsId, policy, "/cut");
  ASSERT_TRUE(node.BackIns(f, zoztest::Pattern(600000, 5), true, false));
  ASSERT_TRUE(group.server(kT).process()->waitForOutput("BQX8340I FILE volume", 30000, fromT))
      << group.OutputFrom(kT, fromT);
  group.Kill(kT);
  // The end of the node's transaction would flush the object to the target,
  // which is gone.
  std::optional<zoztest::EndTxnAnswer> ended;
  ASSERT_TRUE(WhileReading(group, [&] { ended = node.EndTxn(1, false, 120000); }, 130000));
  EXPECT_TRUE(!ended || ended->vote != 1) << "a store reported as done:\n" << group.OutputFrom(kS, fromS);
  // SRCS says why: the volume it was writing is read-only after the write
  // error.
  EXPECT_NE(group.OutputFrom(kS, fromS).find("BQX1411W"), std::string::npos) << group.OutputFrom(kS, fromS);
  node.SignOff();

  ASSERT_TRUE(group.Restart(kT)) << group.error();
  std::string rows = TargetObjects(group);
  EXPECT_EQ(rows.find("BFS.OBJ."), std::string::npos) << rows;
  zoztest::NodeClient again;
  ASSERT_TRUE(again.Connect(group.port(kS)));
  zoztest::NodeSignOnOptions o;
  o.name = "NODE1";
  o.password = "NODEPW";
  ASSERT_TRUE(again.SignOn(o)) << group.server(kS).output();
  EXPECT_TRUE(zoztest::ActiveVersions(again, "NODE1", fsId, "/d").empty()) << group.OutputFrom(kS, fromS);
  again.SignOff();
}

}  // namespace

// The target's answers to pieces of a stored object, as a source's reads by
// pieces ask for them: each piece inside its own transaction gets one
// BeginObjData, exactly the bytes of its range and one EndObjData, then the
// committed EndTxn, all sent without a further request (the answers of a
// piece leave in as few sends as the data allow, none is held back).
bool SignOnNode9(ServerGroup& group, zoztest::NodeClient& node) {
  if (!node.Connect(group.port(kT))) return false;
  zoztest::NodeSignOnOptions o;
  o.name = "NODE9";
  o.password = "NODEPW9";
  return node.SignOn(o);
}

// Starts the pair and signs `node` on to TGTT as its own node NODE9, whose
// backups go to TGTT's FILE pool: the file space id and the policy.
void StartTargetNode(ServerGroup& group, zoztest::TempDir& dir, zoztest::NodeClient& node, int64_t* fs,
                     zoztest::BackupPolicy* policy) {
  zoztest::NodeClient unused;
  uint32_t unusedFs = 0;
  ASSERT_NO_FATAL_FAILURE(StartPair(group, dir, unused, &unusedFs));
  unused.SignOff();
  ASSERT_TRUE(group.Type(kT, "update copygroup standard standard standard standard type=backup destination=tpool",
                         "BQX1532I"))
      << group.server(kT).output();
  ASSERT_TRUE(group.Type(kT, "activate policyset standard standard", "BQX1519I")) << group.server(kT).output();
  ASSERT_TRUE(group.Type(kT, "register node NODE9 nodepw9", "BQX2060I")) << group.server(kT).output();
  ASSERT_TRUE(SignOnNode9(group, node)) << group.server(kT).output();
  *fs = zoztest::AddHomeFileSpace(node, 60000);
  ASSERT_GE(*fs, 0) << group.server(kT).output();
  *policy = zoztest::QueryBackupPolicy(node, "NODE9");
  ASSERT_TRUE(policy->found);
}

// One object of NODE9 stored on TGTT under "/p" `ll`: its id (0 when the
// store failed).
uint64_t StoreOnTarget(zoztest::NodeClient& node, int64_t fs, const zoztest::BackupPolicy& policy,
                       const std::string& ll, const Bytes& data) {
  if (!node.BeginTxn()) return 0;
  zoztest::BackInsFields f;
  f.fsId = static_cast<uint32_t>(fs);
  f.mcId = policy.mcId;
  f.cgId = policy.cgId;
  f.hl = "/p";
  f.ll = ll;
  f.owner = "owner";
  f.objInfo = zoztest::ToBytes("attrs");
  if (!node.BackIns(f, data, true, false)) return 0;
  auto stored = node.EndTxn(1, false, 60000);
  if (!stored || stored->vote != 1) return 0;
  std::map<std::string, uint64_t> ids = zoztest::ActiveVersions(node, "NODE9", static_cast<uint32_t>(fs), "/p");
  auto found = ids.find(ll);
  return found == ids.end() ? 0 : found->second;
}

TEST_F(VirtualVolumeSystem, PiecesOfAStoredObjectComeBackAsAsked) {
  int64_t fs = -1;
  zoztest::BackupPolicy policy;
  ASSERT_NO_FATAL_FAILURE(StartTargetNode(group, dir, node, &fs, &policy));

  constexpr size_t kSize = 100000;  // four Data verbs stored
  const Bytes sent = zoztest::Pattern(kSize, 7);
  const uint64_t id = StoreOnTarget(node, fs, policy, "/obj", sent);
  ASSERT_NE(id, 0u) << group.server(kT).output();

  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // offset, length
    uint8_t mountWait = 2;
  };
  const Case cases[] = {
      {"a first full piece", {{0, 32768}}},
      {"a short piece past the first byte", {{1, 100}}},
      {"a piece across stored data verbs", {{32760, 32768}}},
      {"the last bytes", {{kSize - 5, 5}}},
      {"a piece that ends at the object's end", {{kSize - 32768, 32768}}},
      {"two pieces in one verb", {{0, 10}, {50000, 32768}}},
      // One attempt at a mount point: the FILE class has them free.
      {"a piece read with one attempt at a mount point", {{40000, 32768}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<zoztest::RtrvEntry> entries;
    for (const auto& [offset, length] : c.ranges) entries.push_back({id, offset, length});
    Bytes verb = zoztest::ObjRtrvVerb(11, entries, true);
    verb[5] = c.mountWait;
    zoztest::EndTxnAnswer end;
    std::vector<zoztest::RetrievedObject> back = node.Retrieve(verb, &end, 30000);
    EXPECT_EQ(end.vote, 1) << "reason " << end.reason << "\n" << group.server(kT).output();
    ASSERT_EQ(back.size(), c.ranges.size()) << group.server(kT).output();
    for (size_t i = 0; i < back.size(); ++i) {
      const auto& [offset, length] = c.ranges[i];
      EXPECT_EQ(back[i].id, id);
      EXPECT_EQ(back[i].status, 0);
      EXPECT_EQ(back[i].ends, 1);
      EXPECT_TRUE(back[i].header.empty()) << "the stored header is not part of a piece";
      Bytes want(sent.begin() + static_cast<std::ptrdiff_t>(offset),
                 sent.begin() + static_cast<std::ptrdiff_t>(offset + length));
      EXPECT_TRUE(back[i].data == want) << back[i].data.size() << " bytes back of " << length;
    }
  }
  node.SignOff();
}

namespace {

// The range of `data` from `offset` of `length` bytes.
Bytes Range(const Bytes& data, uint64_t offset, uint64_t length) {
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
               data.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// Pieces of objects on the target's FILE pool, each in a transaction of its
// own, as a source server reads its volume: in order, out of order, with
// another object's piece between; every piece is exactly its bytes. A
// session ended in the middle of an object leaves the volume it read free:
// another session reads the object whole at once.
TEST_F(VirtualVolumeSystem, PiecesInTurnComeBackAndAnEndedSessionLeavesItsVolumeFree) {
  int64_t fs = -1;
  zoztest::BackupPolicy policy;
  ASSERT_NO_FATAL_FAILURE(StartTargetNode(group, dir, node, &fs, &policy));
  const Bytes x = zoztest::Pattern(300000, 11), y = zoztest::Pattern(50000, 12);
  const uint64_t xId = StoreOnTarget(node, fs, policy, "/x", x);
  const uint64_t yId = StoreOnTarget(node, fs, policy, "/y", y);
  ASSERT_NE(xId, 0u) << group.server(kT).output();
  ASSERT_NE(yId, 0u) << group.server(kT).output();

  // One piece in a transaction of its own through `client`.
  auto piece = [&](zoztest::NodeClient& client, uint64_t id, uint64_t offset, uint64_t length) {
    const Bytes& data = id == xId ? x : y;
    zoztest::EndTxnAnswer end;
    std::vector<zoztest::RetrievedObject> back =
        client.Retrieve(zoztest::ObjRtrvVerb(11, {{id, offset, length}}, true), &end, 30000);
    EXPECT_EQ(end.vote, 1) << "reason " << end.reason << "\n" << group.server(kT).output();
    ASSERT_EQ(back.size(), 1u) << group.server(kT).output();
    EXPECT_EQ(back[0].status, 0);
    EXPECT_TRUE(back[0].data == Range(data, offset, length))
        << back[0].data.size() << " bytes back of " << length << " at " << offset;
  };
  struct Piece {
    bool ofY;
    uint64_t offset, length;
  };
  struct Case {
    const char* what;
    std::vector<Piece> pieces;
  };
  std::vector<Piece> inOrder;
  for (uint64_t at = 0; at < x.size(); at += 32768) inOrder.push_back({false, at, std::min<uint64_t>(32768, x.size() - at)});
  const Case cases[] = {
      {"in order to the end", inOrder},
      {"out of order", {{false, 200000, 32768}, {false, 40000, 32768}, {false, 232768, 32768}, {false, 72768, 100}}},
      {"another object between", {{false, 0, 32768}, {true, 0, 32768}, {false, 32768, 32768}, {true, 32768, 17232}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Piece& p : c.pieces) {
      SCOPED_TRACE(p.offset);
      ASSERT_NO_FATAL_FAILURE(piece(node, p.ofY ? yId : xId, p.offset, p.length));
    }
  }

  // The session ends; a second session of the node reads two pieces of x
  // (the volume the first one read) and ends without a word in the middle
  // of the object; a third reads x whole at once.
  node.SignOff();
  {
    zoztest::NodeClient second;
    ASSERT_TRUE(SignOnNode9(group, second)) << group.server(kT).output();
    ASSERT_NO_FATAL_FAILURE(piece(second, xId, 0, 32768));
    ASSERT_NO_FATAL_FAILURE(piece(second, xId, 32768, 32768));
  }
  zoztest::NodeClient third;
  ASSERT_TRUE(SignOnNode9(group, third)) << group.server(kT).output();
  zoztest::EndTxnAnswer end;
  std::map<uint64_t, zoztest::RetrievedObject> whole = zoztest::RetrieveWhole(third, {{"/x", xId}}, &end, 30000);
  EXPECT_EQ(end.vote, 1) << "reason " << end.reason << "\n" << group.server(kT).output();
  ASSERT_EQ(whole.count(xId), 1u) << group.server(kT).output();
  EXPECT_TRUE(whole[xId].data == x) << whole[xId].data.size() << " bytes back";
  third.SignOff();
}

}  // namespace
