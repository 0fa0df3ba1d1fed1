// Restores of many small objects in real processes on loopback: the program
// in the server role (the database server and library manager, a shared
// FILE class with three drives) and the built program as its storage agent.
// The objects lie on three FILE volumes and are asked for in an order that
// goes from volume to volume: each volume is mounted a few times in all,
// not once an object, and every object comes back byte for byte; restores
// of the same node through the agent, at the server's own port and through
// the agent again, one straight after the other, each bring back every
// object; a list restored in backup order costs the database server about
// two requests an object.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
#include "tests/support/socket_io.h"

namespace {

using zoztest::Bytes;
using zoztest::EndTxnAnswer;
using zoztest::NodeClient;

constexpr int kBoundMs = 120000;
constexpr int kVolumes = 3;
constexpr int kObjectsPerVolume = 100;

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected,
          int timeoutMs = kBoundMs) {
  return zoztest::TypeAndWait(server, command, expected, timeoutMs);
}

// Bytes that differ from object to object; never beginning with the byte
// that marks compressed data.
Bytes Content(size_t size, uint32_t seed) { return roadtest::Content(size, seed, 7); }

class AgentRestoreMounts : public ::testing::Test {
 protected:
  void SetUp() override {
    volumes_ = dir_.file("filevols");
    std::filesystem::create_directories(volumes_);
    ASSERT_TRUE(db_.Start("AGENT1", "", "DBSRV", "COMMTIMEOUT 600\nIDLETIMEOUT 600\n")) << db_.error();
    zoztest::ServerRole& server = db_.server();
    ASSERT_TRUE(Type(server,
                     "define devclass restfile devtype=file shared=yes mountlimit=" + std::to_string(kVolumes) +
                         " maxcapacity=64M directory=" + volumes_,
                     "BQX2203I"))
        << server.output();
    ASSERT_TRUE(Type(server, "define stgpool restpool restfile maxscratch=20", "BQX2200I")) << server.output();
    for (int i = 1; i <= kVolumes; ++i) {
      ASSERT_TRUE(Type(server,
                       "define path agent1 RESTFILE" + std::to_string(i) +
                           " srctype=server desttype=drive library=restfile device=file directory=" + volumes_,
                       "BQX1720I"))
          << server.output();
    }
    ASSERT_TRUE(Type(server, "update copygroup standard standard standard standard type=backup destination=restpool",
                     "BQX1532I"))
        << server.output();
    ASSERT_TRUE(Type(server, "activate policyset standard standard", "BQX1519I")) << server.output();
    ASSERT_TRUE(Type(server, "register node node1 nodepw", "BQX2060I")) << server.output();
    ASSERT_TRUE(Type(server, "register admin sqladmin sqlpw", "BQX2068I")) << server.output();
    ASSERT_TRUE(Type(server, "grant authority sqladmin classes=system", "BQX2076I")) << server.output();

    zoztest::ServerRoleConfig agent;
    agent.serverName = "DBSRV";
    agent.devconfig = db_.agentDevconfig();
    agent.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\n" + agentOptions_;
    if (const char* t = std::getenv("ZOZTEST_AGENT_TRACE"))
      agent.extraOptions += std::string("TRACE ENABLE PVR PVRMP PVRSHARE AS ASVOL ASRTRV MMSSHARE\nTRACE BEGIN ") + t + "\n";
    agent.args = {"-o", agent_.dir() + "/kvosta.opt"};
    ASSERT_TRUE(agent_.Start(agent)) << agent_.output() << server.output();
  }
  void TearDown() override { roadtest::HaltAgentAndServer(agent_, db_, kBoundMs); }

  std::unique_ptr<NodeClient> Node(int port) {
    return roadtest::SignOnNode1(port, {}, [this] { return Output(); });
  }

  std::string Ask(const std::string& command) {
    return admintest::AskValues(db_.server().port(), "SQLADMIN", "SQLPW", command);
  }
  // The pool's volumes and the times each was mounted.
  std::map<std::string, int> Mounted() {
    std::map<std::string, int> mounts;
    std::istringstream in(Ask("select volume_name, times_mounted from volumes where stgpool_name='RESTPOOL'"));
    std::string volume, count;
    while (std::getline(in, volume) && std::getline(in, count)) mounts[volume] = std::atoi(count.c_str());
    return mounts;
  }

  // Backs up kObjectsPerVolume objects of 1 to 8 KiB for each of the
  // volumes, each set through the agent in a session of its own; after
  // each set the volume it went to is made read-only, so that the next set
  // goes to a volume of its own. Fills sent_ and ids_.
  void BackUpOnThreeVolumes() {
    std::set<std::string> done;
    for (int v = 0; v < kVolumes; ++v) {
      auto node = Node(agent_.port());
      if (fs_ < 0) fs_ = zoztest::AddHomeFileSpace(*node, kBoundMs);
      ASSERT_GT(fs_, 0) << Output();
      zoztest::BackupPolicy policy = zoztest::QueryBackupPolicy(*node, "NODE1", kBoundMs);
      ASSERT_TRUE(policy.found);
      const std::string hl = "/v" + std::to_string(v);
      for (int i = 0; i < kObjectsPerVolume; ++i) {
        // Transactions of 20 objects (within the server's TXNGROUPMAX).
        if (i % 20 == 0) {
          ASSERT_TRUE(node->BeginTxn());
        }
        zoztest::BackInsFields f;
        f.fsId = static_cast<uint32_t>(fs_);
        f.mcId = policy.mcId;
        f.cgId = policy.cgId;
        f.hl = hl;
        f.ll = "/o" + std::to_string(i);
        f.owner = "owner";
        Bytes data = Content(1024 + static_cast<size_t>((i * 733 + v * 211) % 7168), static_cast<uint32_t>(v * 1000 + i));
        ASSERT_TRUE(node->BackIns(f, data, true, false)) << Output();
        sent_[hl + f.ll] = std::move(data);
        if (i % 20 == 19 || i + 1 == kObjectsPerVolume) {
          std::optional<EndTxnAnswer> a = node->EndTxn(1, false, kBoundMs);
          ASSERT_TRUE(a.has_value() && a->vote == 1) << (a.has_value() ? a->reason : -1) << Output();
        }
      }
      for (const auto& [ll, id] : zoztest::ActiveVersions(*node, "NODE1", static_cast<uint32_t>(fs_), hl, kBoundMs))
        ids_[hl + ll] = id;
      node->SignOff();
      EXPECT_TRUE(node->WaitClosed());
      // The volume this set went to, made read-only.
      std::map<std::string, int> volumes = Mounted();
      for (const auto& [volume, times] : volumes) {
        if (done.count(volume) != 0) continue;
        ASSERT_TRUE(Type(db_.server(), "update volume " + volume + " access=readonly", "BQX2207I")) << Output();
        done.insert(volume);
      }
    }
    ASSERT_EQ(ids_.size(), sent_.size()) << Output();
    ASSERT_EQ(Mounted().size(), static_cast<size_t>(kVolumes)) << Output();
  }

  // The objects in an order that goes from volume to volume: the first of
  // each set, then the second of each, and so on.
  std::vector<std::string> Interleaved() const {
    std::vector<std::string> order;
    for (int i = 0; i < kObjectsPerVolume; ++i)
      for (int v = 0; v < kVolumes; ++v) order.push_back("/v" + std::to_string(v) + "/o" + std::to_string(i));
    return order;
  }

  // Restores the objects in `order` through `port`, one ObjRtrv each in one
  // session (as a client restores file by file): the paths that did not come
  // back whole.
  std::vector<std::string> RestoreEach(int port, const std::vector<std::string>& order) {
    std::vector<std::string> missing;
    auto node = Node(port);
    for (const std::string& path : order) {
      EndTxnAnswer end;
      std::vector<zoztest::RetrievedObject> got =
          node->Retrieve(zoztest::ObjRtrvVerb(11, {{ids_.at(path), 0, 0}}, false), &end, kBoundMs);
      if (got.size() != 1 || got[0].status != 0 || !(got[0].data == sent_.at(path)) || end.vote != 1)
        missing.push_back(path);
    }
    node->SignOff();
    node->WaitClosed();
    return missing;
  }
  // The objects in the order they were backed up: volume after volume.
  std::vector<std::string> InBackupOrder() const {
    std::vector<std::string> order;
    for (int v = 0; v < kVolumes; ++v)
      for (int i = 0; i < kObjectsPerVolume; ++i) order.push_back("/v" + std::to_string(v) + "/o" + std::to_string(i));
    return order;
  }
  // The same in one ObjRtrv of every object (from volume to volume, or in
  // `order`).
  std::vector<std::string> RestoreAll(int port, const std::vector<std::string>& order = {}) {
    std::vector<zoztest::RtrvEntry> entries;
    std::map<uint64_t, std::string> paths;
    for (const std::string& path : order.empty() ? Interleaved() : order) {
      entries.push_back({ids_.at(path), 0, 0});
      paths[ids_.at(path)] = path;
    }
    auto node = Node(port);
    EndTxnAnswer end;
    std::map<uint64_t, const zoztest::RetrievedObject*> byId;
    std::vector<zoztest::RetrievedObject> got = node->Retrieve(zoztest::ObjRtrvVerb(11, entries, false), &end, kBoundMs);
    for (const zoztest::RetrievedObject& o : got) byId[o.id] = &o;
    std::vector<std::string> missing;
    for (const auto& [id, path] : paths)
      if (byId.count(id) == 0 || byId[id]->status != 0 || !(byId[id]->data == sent_.at(path))) missing.push_back(path);
    // The next restore begins as the client leaves, as a user's next
    // command would: before the session's end has been seen through.
    node->SignOff();
    return missing;
  }

  // Whether the agent's console comes to hold `text` `times` times within
  // the bound.
  bool ConsoleReaches(const std::string& text, int times) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
    while (zoztest::Occurrences(agent_.Console(200), text) < times)
      if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
  }

  std::string Output() { return "--- agent ---\n" + agent_.Console(200) + "\n--- server ---\n" + db_.server().Console(200); }

  // Options of the agent beyond the fixture's own, set by a fixture
  // derived from this one before SetUp.
  std::string agentOptions_;
  zoztest::TempDir dir_;
  std::string volumes_;
  zoztest::AgentsDatabaseServer db_;
  zoztest::ServerRole agent_;
  int64_t fs_ = -1;
  std::map<std::string, Bytes> sent_;
  std::map<std::string, uint64_t> ids_;
};

std::string Listed(const std::vector<std::string>& paths) {
  std::string text = std::to_string(paths.size()) + " missing:";
  for (size_t i = 0; i < paths.size() && i < 20; ++i) text += " " + paths[i];
  return text;
}

// 300 objects on three FILE volumes, asked for one at a time through the
// agent, from volume to volume: the library manager mounts each volume a
// few times at most (the agent keeps what it read mounted for the next
// object), and every object comes back byte for byte.
TEST_F(AgentRestoreMounts, ARestoreGoingFromVolumeToVolumeKeepsTheVolumesMounted) {
  ASSERT_NO_FATAL_FAILURE(BackUpOnThreeVolumes());
  // The mounts the library manager granted the agent: its mount messages.
  const std::string mounted = "BQX8337I";
  const int before = zoztest::Occurrences(agent_.Console(200), mounted);
  std::vector<std::string> missing = RestoreEach(agent_.port(), Interleaved());
  EXPECT_TRUE(missing.empty()) << Listed(missing) << Output();
  const int mounts = zoztest::Occurrences(agent_.Console(200), mounted) - before;
  std::printf("[ mounts ] %d mounts for %d objects on %d volumes\n", mounts, kVolumes * kObjectsPerVolume, kVolumes);
  EXPECT_LE(mounts, 2 * kVolumes) << Output();
  EXPECT_GE(mounts, kVolumes);
}

// Restores of the same node through the agent, at the server's own port
// and through the agent again, each begun as soon as the one before has
// signed off: every object comes back each time.
TEST_F(AgentRestoreMounts, RestoresAtTheAgentAndAtTheServerBackToBackBringBackEveryObject) {
  ASSERT_NO_FATAL_FAILURE(BackUpOnThreeVolumes());
  for (int port : {agent_.port(), db_.server().port(), agent_.port()}) {
    SCOPED_TRACE(port == agent_.port() ? "through the agent" : "at the server");
    std::vector<std::string> missing = RestoreAll(port);
    EXPECT_TRUE(missing.empty()) << Listed(missing) << Output();
  }
}

// A restore of many objects in one ObjRtrv through the agent, in the order
// they were backed up (aggregates of 20 objects of 1 to 8 KiB): each
// object's locks and the open of its rows go behind the commit two objects
// before it, and its rows' bounds and first fetch behind the last object's
// commit, the next transaction begun with it: one request an object, where
// two went when the rows were read after the commit and three before that
// (with the list's own look-ups and each aggregate's read about 2.9 data
// segments an object at the database server, 3.7 and 4.7 before), and
// every object comes back byte for byte. Counted as the data segments the
// server received on all its connections during the restore.
TEST_F(AgentRestoreMounts, ARestoreListSendsEachObjectsLocksBehindTheLastCommit) {
  ASSERT_NO_FATAL_FAILURE(BackUpOnThreeVolumes());
  // The figures come from ss (iproute2, which tools/deps.sh installs); the
  // round trips themselves are bounded through a counting relay in
  // agent_query_system_test.cpp.
  const long before = zoztest::SegmentsIn(db_.server().port());
  ASSERT_GE(before, 0) << "no connection figures from ss for the database server's port";
  std::vector<std::string> missing = RestoreAll(agent_.port(), InBackupOrder());
  EXPECT_TRUE(missing.empty()) << Listed(missing) << Output();
  const long after = zoztest::SegmentsIn(db_.server().port());
  const double perObject = static_cast<double>(after - before) / (kVolumes * kObjectsPerVolume);
  std::printf("[ requests ] %.2f data segments an object at the database server\n", perObject);
  EXPECT_LE(perObject, 3.3) << Output();
}

// A restore list through the agent of the members of aggregates asked for in
// another order than they lie in (as a client asks for the files of an
// aggregate in name order): 60 objects in three transactions of 20, most of 1
// to 8 KiB, the tenth of each of several frames (300 KiB and more) and the
// last of each larger still (600 KiB, 1.2 MiB). Each member read at another
// place of the segment the last read left held is positioned again without
// the segment's look-up (an open and a fetch at the database server: about
// 4.1 to 4.5 data segments an object with the list's own look-ups, 6.3 when each
// such member looked its segment up again), and every object comes back
// byte for byte.
TEST_F(AgentRestoreMounts, MembersAskedOutOfTheirOrderReadTheHeldSegmentWithoutItsLookUp) {
  constexpr int kObjects = 60;
  constexpr int kPerTxn = 20;
  std::vector<std::string> order;
  {
    auto node = Node(agent_.port());
    fs_ = zoztest::AddHomeFileSpace(*node, kBoundMs);
    ASSERT_GT(fs_, 0) << Output();
    zoztest::BackupPolicy policy = zoztest::QueryBackupPolicy(*node, "NODE1", kBoundMs);
    ASSERT_TRUE(policy.found);
    for (int i = 0; i < kObjects; ++i) {
      if (i % kPerTxn == 0) {
        ASSERT_TRUE(node->BeginTxn());
      }
      zoztest::BackInsFields f;
      f.fsId = static_cast<uint32_t>(fs_);
      f.mcId = policy.mcId;
      f.cgId = policy.cgId;
      f.hl = "/mixed";
      f.ll = "/m" + std::to_string(i);
      f.owner = "owner";
      size_t size = 1024 + static_cast<size_t>((i * 733) % 7168);
      if (i % kPerTxn == 9) size = 300 * 1024 + static_cast<size_t>(i) * 1000;
      if (i % kPerTxn == kPerTxn - 1) size = (i == kObjects - 1 ? 1200 : 600) * 1024;
      Bytes data = Content(size, static_cast<uint32_t>(5000 + i));
      ASSERT_TRUE(node->BackIns(f, data, true, size > zoztest::kDataPiece)) << Output();
      sent_[f.hl + f.ll] = std::move(data);
      if (i % kPerTxn == kPerTxn - 1) {
        std::optional<EndTxnAnswer> a = node->EndTxn(1, false, kBoundMs);
        ASSERT_TRUE(a.has_value() && a->vote == 1) << (a.has_value() ? a->reason : -1) << Output();
      }
    }
    for (const auto& [ll, id] : zoztest::ActiveVersions(*node, "NODE1", static_cast<uint32_t>(fs_), "/mixed", kBoundMs))
      ids_["/mixed" + ll] = id;
    node->SignOff();
    EXPECT_TRUE(node->WaitClosed());
  }
  ASSERT_EQ(ids_.size(), sent_.size()) << Output();
  // Each transaction's objects in an order of their own: 7 apart, wrapping.
  for (int t = 0; t < kObjects / kPerTxn; ++t)
    for (int k = 0; k < kPerTxn; ++k) order.push_back("/mixed/m" + std::to_string(t * kPerTxn + (k * 7) % kPerTxn));
  const long before = zoztest::SegmentsIn(db_.server().port());
  ASSERT_GE(before, 0) << "no connection figures from ss for the database server's port";
  std::vector<std::string> missing = RestoreAll(agent_.port(), order);
  EXPECT_TRUE(missing.empty()) << Listed(missing) << Output();
  const long after = zoztest::SegmentsIn(db_.server().port());
  const double perObject = static_cast<double>(after - before) / kObjects;
  std::printf("[ requests ] %.2f data segments an object at the database server\n", perObject);
  EXPECT_LE(perObject, 5.0) << Output();
  // The same order straight from the server role, and through the agent
  // again: every object each time.
  for (int port : {db_.server().port(), agent_.port()}) {
    SCOPED_TRACE(port == agent_.port() ? "through the agent again" : "at the server");
    missing = RestoreAll(port, order);
    EXPECT_TRUE(missing.empty()) << Listed(missing) << Output();
  }
}

// The same, with the agent keeping an idle volume one second at most.
class AgentRestoreShortRetention : public AgentRestoreMounts {
 protected:
  AgentRestoreShortRetention() { agentOptions_ = "MOUNTRETENTION 1\n"; }
};

// Volumes a restore keeps mounted that the agent's idle rules dismount
// while the restoring session is still signed on (their mount retention
// ends between two objects): each dismount gives the volume's row of the
// shared in-use list back from the dismount's own thread, the database
// server serves it and goes on, and the session's next objects mount the
// volumes again and come back byte for byte.
TEST_F(AgentRestoreShortRetention, VolumesTheIdleRulesDismountMidRestoreAreGivenBackAndMountedAgain) {
  ASSERT_NO_FATAL_FAILURE(BackUpOnThreeVolumes());
  const std::string expired = "BQX8325I";
  auto node = Node(agent_.port());
  std::vector<std::string> order = Interleaved();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int before = zoztest::Occurrences(agent_.Console(200), expired);
    for (size_t i = static_cast<size_t>(round) * kVolumes; i < static_cast<size_t>(round + 1) * kVolumes; ++i) {
      const std::string& path = order[i];
      EndTxnAnswer end;
      std::vector<zoztest::RetrievedObject> got =
          node->Retrieve(zoztest::ObjRtrvVerb(11, {{ids_.at(path), 0, 0}}, false), &end, kBoundMs);
      ASSERT_EQ(got.size(), 1u) << path << Output();
      EXPECT_EQ(got[0].status, 0) << path << Output();
      EXPECT_TRUE(got[0].data == sent_.at(path)) << path;
      EXPECT_EQ(end.vote, 1) << path << Output();
    }
    // The two volumes read before the last one (which the session holds
    // open for its next object) are dismounted by their retention, each in
    // the dismount's own thread, with the session still signed on.
    ASSERT_TRUE(ConsoleReaches(expired, before + kVolumes - 1)) << Output();
    EXPECT_EQ(db_.server().Console(200).find("DBTXN"), std::string::npos) << Output();
  }
  node->SignOff();
  node->WaitClosed();
  std::vector<std::string> missing = RestoreEach(agent_.port(), {order.begin() + 2 * kVolumes, order.begin() + 3 * kVolumes});
  EXPECT_TRUE(missing.empty()) << Listed(missing) << Output();
}

}  // namespace
