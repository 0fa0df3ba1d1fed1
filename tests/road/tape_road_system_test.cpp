// The storage road on tape, in real processes on loopback: this test
// program started twice with the simulated SCSI devices on its device seam,
// once as the program in the server role (the database server and library
// manager of a shared SCSI library over the simulated changer, two drives
// and six barcoded cartridges of small capacity, a tape device class and a
// pool on it as the node's backup destination, the agent's paths to both
// drives) and once as the storage agent; the test is the client node signed
// on to the agent. Both processes see one changer and the same drives: the
// simulated devices keep their state in files of one directory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/node_client.h"
#include "tests/road/road_test_support.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/sim_scsi_target.h"
#include "tests/support/sim_tape_library.h"
#include "tests/support/terminal_program.h"
#include "tests/support/signed_on_node.h"

namespace {

using zoztest::Bytes;
using zoztest::EndTxnAnswer;
using zoztest::NodeClient;
using zoztest::Verb;

constexpr int kBoundMs = 240000;
constexpr const char* kServerEnv = "ZOZTEST_TAPE_ROAD_SERVER";
constexpr const char* kAgentEnv = "ZOZTEST_TAPE_ROAD_AGENT";

// Six cartridges of 8 MiB.
constexpr uint64_t kCartridgeBytes = 8ull << 20;
constexpr int kCartridges = 6;

std::string Barcode(int i) { return "TAP00" + std::to_string(i); }

// ---------------------------------------------------------------------------
// The children: the program in either role, with the simulated devices of
// its environment.
// ---------------------------------------------------------------------------

TEST(TapeRoadChild, DISABLED_Server) {
  if (std::getenv(kServerEnv) == nullptr) GTEST_SKIP() << "runs only as the server of TapeRoad";
  zoztest::RunWithSimDevices(false);
}

TEST(TapeRoadChild, DISABLED_Agent) {
  if (std::getenv(kAgentEnv) == nullptr) GTEST_SKIP() << "runs only as the agent of TapeRoad";
  zoztest::RunWithSimDevices(true);
}

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected,
          int timeoutMs = kBoundMs) {
  return zoztest::TypeAndWait(server, command, expected, timeoutMs);
}

// ---------------------------------------------------------------------------
// The fixture: the simulated library, the database server and library
// manager, and the agent
// ---------------------------------------------------------------------------

class TapeRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = std::make_unique<zoztest::SimScsiTarget>(dir_.file("sim"));
    std::vector<std::string> barcodes;
    for (int i = 0; i < kCartridges; ++i) barcodes.push_back(Barcode(i));
    ASSERT_TRUE(zoztest::BuildSimTapeLibrary(*target_, barcodes, kCartridgeBytes, false));

    zoztest::ServerRoleConfig config;
    config.serverName = "DBSRV";
    config.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\n";
    if (const char* t = std::getenv("ZOZTEST_SERVER_TRACE"))
      config.extraOptions += std::string("TRACE ENABLE SESSION BF SS AS PVR PVRSHARE MMS MMSLIB MMSSHARE NA\nTRACE BEGIN ") + t + "\n";
    config.program = zoztest::SelfPath();
    config.args = {"--gtest_filter=TapeRoadChild.DISABLED_Server", "--gtest_also_run_disabled_tests"};
    config.setEnv[kServerEnv] = "1";
    zoztest::SimTapeEnvironment(*target_, false, &config);
    ASSERT_TRUE(db_.StartWith(config, "AGENT1")) << db_.error();
    zoztest::ServerRole& server = db_.server();
    std::vector<std::pair<std::string, std::string>> setup = zoztest::SimTapeLibraryCommands("dbsrv", "agent1", 6);
    setup.insert(setup.end(), {
        {"update copygroup standard standard standard standard type=backup destination=tapepool", "BQX1532I"},
        {"activate policyset standard standard", "BQX1519I"},
        {"register node node1 nodepw", "BQX2060I"},
    });
    for (const auto& [command, answer] : setup)
      ASSERT_TRUE(Type(server, command, answer)) << command << "\n" << server.output();
    // The cartridges labelled with their barcodes and checked in as
    // scratch.
    std::string out = Process("label libvolume lib1 search=yes labelsource=barcode checkin=scratch");
    ASSERT_NE(out.find("ended successfully"), std::string::npos) << out;
    for (int i = 0; i < kCartridges; ++i)
      ASSERT_NE(out.find("BQX8810I Volume " + Barcode(i) + " in library LIB1 was labelled"), std::string::npos) << out;

    zoztest::ServerRoleConfig& agent = agentConfig_;
    agent.serverName = "DBSRV";
    agent.devconfig = db_.agentDevconfig();
    agent.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\n";
    if (const char* t = std::getenv("ZOZTEST_AGENT_TRACE"))
      agent.extraOptions +=
          std::string("TRACE ENABLE SESSION BF SS AS PVR PVRSHARE MMS MMSLIB MMSSHARE\nTRACE BEGIN ") + t + "\n";
    agent.program = zoztest::SelfPath();
    agent.args = {"--gtest_filter=TapeRoadChild.DISABLED_Agent", "--gtest_also_run_disabled_tests"};
    agent.setEnv[kAgentEnv] = "1";
    zoztest::SimTapeEnvironment(*target_, true, &agent);
    ASSERT_TRUE(agent_.Start(agent)) << agent_.output() << server.output();
  }
  void TearDown() override { roadtest::HaltAgentAndServer(agent_, db_, kBoundMs); }

  // The command, which starts a background process, and its output up to
  // the process's end (lines the console broke joined again).
  std::string Process(const std::string& command, zoztest::ServerRole* on = nullptr) {
    zoztest::ServerRole& server = on != nullptr ? *on : db_.server();
    const size_t from = server.process()->out().size();
    EXPECT_TRUE(Type(server, command, "BQX0985I")) << command << "\n" << server.output().substr(from);
    const size_t end = server.process()->out().find("BQX0985I", from);
    EXPECT_TRUE(end != std::string::npos && server.process()->waitForOutput("successfully", kBoundMs, end));
    std::string out = server.process()->out().substr(from);
    for (char& c : out)
      if (c == '\n') c = ' ';
    return out;
  }

  // The agent halted and started again once the library manager will free
  // the drives it gave the agent: the manager frees a client's drives at
  // the client's initialisation only when it gave them, or last heard of
  // them, more than 2 seconds before (an agent back sooner finds its last
  // volume still mounted for it).
  bool RestartAgent() {
    if (agent_.Halt(kBoundMs).status != 0) return false;
    const auto halted = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - halted < std::chrono::milliseconds(2500))
      db_.server().process()->waitForOutput(std::string(1, '\x01'), 100);
    return agent_.Start(agentConfig_);
  }

  // The library manager has dismounted each of `volumes` since its output
  // was `from` long (bounded).
  bool AwaitDismounted(const std::vector<std::string>& volumes, size_t from) {
    for (const std::string& v : volumes)
      if (!db_.server().process()->waitForOutput("BQX8468I LTO volume " + v + " dismounted", kBoundMs, from))
        return false;
    return true;
  }
  // The cartridges written beyond their labels.
  std::vector<std::string> Written() const {
    std::vector<std::string> out;
    for (int i = 0; i < kCartridges; ++i)
      if (target_->Records(Barcode(i)).size() > 4) out.push_back(Barcode(i));
    return out;
  }

  // Capability 15: the client takes a restore's object information.
  std::unique_ptr<NodeClient> Node(int port, std::vector<int> caps = {15}) {
    return roadtest::SignOnNode1(port, std::move(caps), [this] { return Output(); });
  }

  // The file space /home of NODE1 and the ids of its backup policy,
  // through `client`: false when they could not be had.
  bool Home(NodeClient& client) {
    fs_ = zoztest::AddHomeFileSpace(client, kBoundMs);
    policy_ = zoztest::QueryBackupPolicy(client, "NODE1", kBoundMs);
    return fs_ > 0 && policy_.found;
  }
  zoztest::BackInsFields Fields(const std::string& hl, const std::string& ll) const {
    zoztest::BackInsFields f;
    f.fsId = static_cast<uint32_t>(fs_);
    f.mcId = policy_.mcId;
    f.cgId = policy_.cgId;
    f.hl = hl;
    f.ll = ll;
    f.owner = "owner";
    f.objInfo = zoztest::ToBytes("attrs");
    return f;
  }
  // The active versions under `hl`, and their ObjRtrv compared with what
  // was sent.
  std::map<std::string, uint64_t> Versions(NodeClient& client, const std::string& hl) {
    return zoztest::ActiveVersions(client, "NODE1", static_cast<uint32_t>(fs_), hl, kBoundMs);
  }
  void ExpectReadBack(NodeClient& client, const std::map<std::string, uint64_t>& ids) {
    EndTxnAnswer end;
    std::map<uint64_t, zoztest::RetrievedObject> got = zoztest::RetrieveWhole(client, ids, &end, kBoundMs);
    EXPECT_EQ(end.vote, 1) << Output();
    for (const auto& [ll, id] : ids) {
      SCOPED_TRACE(ll);
      ASSERT_TRUE(got.count(id)) << Output();
      EXPECT_EQ(got[id].status, sent_[ll].empty() ? 5 : 0);  // 5: an object without data
      EXPECT_EQ(got[id].data.size(), sent_[ll].size());
      EXPECT_TRUE(got[id].data == sent_[ll]);
    }
  }

  std::string Output() { return "--- agent ---\n" + agent_.output() + "\n--- server ---\n" + db_.server().output(); }

  zoztest::TempDir dir_;
  std::unique_ptr<zoztest::SimScsiTarget> target_;
  zoztest::AgentsDatabaseServer db_;
  zoztest::ServerRole agent_;
  zoztest::ServerRoleConfig agentConfig_;
  int64_t fs_ = -1;
  zoztest::BackupPolicy policy_;
  std::map<std::string, Bytes> sent_;
};

// One object through the agent onto a cartridge that the library manager
// mounted, and back.
TEST_F(TapeRoad, AnObjectThroughTheAgentComesBackFromTape) {
  auto node = Node(agent_.port());
  ASSERT_TRUE(Home(*node)) << Output();
  sent_["/one"] = zoztest::Pattern(4096, 1);
  ASSERT_TRUE(node->BeginTxn());
  ASSERT_TRUE(node->BackIns(Fields("/road", "/one"), sent_["/one"], true, false)) << Output();
  std::optional<EndTxnAnswer> stored = node->EndTxn(1, false, kBoundMs);
  ASSERT_TRUE(stored.has_value()) << Output();
  ASSERT_EQ(stored->vote, 1) << "reason " << stored->reason << "\n" << Output();
  std::map<std::string, uint64_t> ids = Versions(*node, "/road");
  ASSERT_EQ(ids.size(), 1u) << Output();
  ExpectReadBack(*node, ids);
  node->SignOff();
}

// The objects of the FILE road and one larger than a cartridge, backed up
// through the agent in one transaction; the agent halted and started
// again. They are listed, read back whole, in part across the cartridges'
// boundary, and by a restore without query through the agent, byte for
// byte. The large one spans two cartridges; every cartridge written holds
// the label its barcode names; an audit afterwards finds the inventory and
// the changer agreeing.
TEST_F(TapeRoad, TheRoadsObjectsComeBackFromTapeByteForByte) {
  auto node = Node(agent_.port());
  ASSERT_TRUE(Home(*node)) << Output();
  struct Object {
    std::string ll;
    size_t size;
    bool enhanced, extended;
  };
  const Object objects[] = {
      {"/empty", 0, false, false},
      {"/one", 1, false, false},
      {"/four", 4096, true, false},
      {"/big", (1u << 20) + 13, false, true},
      {"/huge", (12u << 20) + 5, true, true},  // larger than a cartridge
  };
  uint8_t seed = 10;
  const size_t beforeBackup = db_.server().process()->out().size();
  ASSERT_TRUE(node->BeginTxn());
  for (const Object& o : objects) {
    sent_[o.ll] = zoztest::Pattern(o.size, seed++);
    ASSERT_TRUE(node->BackIns(Fields("/road", o.ll), sent_[o.ll], o.enhanced, o.extended)) << Output();
  }
  std::optional<EndTxnAnswer> stored = node->EndTxn(1, false, kBoundMs);
  ASSERT_TRUE(stored.has_value()) << Output();
  ASSERT_EQ(stored->vote, 1) << "reason " << stored->reason << "\n" << Output();
  node->SignOff();
  EXPECT_TRUE(node->WaitClosed());

  ASSERT_TRUE(RestartAgent()) << Output();
  // The agent's initialisation gave back the cartridges it wrote.
  ASSERT_TRUE(AwaitDismounted(Written(), beforeBackup)) << Output();
  const size_t beforeReads = db_.server().process()->out().size();
  node = Node(agent_.port());
  std::map<std::string, uint64_t> ids = Versions(*node, "/road");
  ASSERT_EQ(ids.size(), sent_.size()) << Output();
  ExpectReadBack(*node, ids);

  // A range of the large object across the end of its first cartridge
  // (about 6 MiB of it fit there).
  {
    EndTxnAnswer end;
    ASSERT_NO_FATAL_FAILURE(roadtest::ExpectRangeBack(*node, ids["/huge"], sent_["/huge"], (5u << 20) + 17, 2u << 20,
                                                      &end, [this] { return Output(); }, kBoundMs));
  }

  node->SignOff();
  EXPECT_TRUE(node->WaitClosed());
  // The agent started again gives back the cartridges it read.
  ASSERT_TRUE(RestartAgent()) << Output();
  ASSERT_TRUE(AwaitDismounted(Written(), beforeReads)) << Output();

  // The file space restored without a query through the agent: begun at
  // the database server with the agent's name, which sends what lies on no
  // cartridge (the object without data) and leaves the cartridges, which
  // the agent reaches, listed for it; the agent's session with the
  // restore's timestamp joins and reads them. The data verbs of an object
  // come before its EndObjData, which names it; every object comes once.
  {
    zoztest::NqrFields n;
    n.fsId = static_cast<uint32_t>(fs_);
    n.timestamp = Bytes{0x07, 0xEA, 6, 7, 8, 9, 10};  // the client's: the server finds no restore of it
    n.agent = "AGENT1";
    node = Node(db_.server().port());
    zoztest::Restored atServer =
        zoztest::CollectRestored(node->Restore(zoztest::NoQueryRestoreVerb(n), 1, 1, kBoundMs));
    ASSERT_EQ(atServer.endRc, 0) << atServer.codes << Output();
    ASSERT_EQ(atServer.restoreTs.size(), 7u) << atServer.codes << Output();
    node->SignOff();
    EXPECT_TRUE(node->WaitClosed());
    n.timestamp = atServer.restoreTs;
    const size_t beforeAgentReads = db_.server().process()->out().size();
    node = Node(agent_.port());
    zoztest::Restored atAgent =
        zoztest::CollectRestored(node->Restore(zoztest::NoQueryRestoreVerb(n), 1, 1, kBoundMs));
    ASSERT_EQ(atAgent.endRc, 0) << atAgent.codes << Output();
    EXPECT_EQ(atServer.order.size() + atAgent.order.size(), sent_.size()) << atServer.codes << atAgent.codes;
    for (const auto& [ll, id] : ids) {
      SCOPED_TRACE(ll);
      const zoztest::Restored& r = atServer.data.count(id) != 0 ? atServer : atAgent;
      EXPECT_EQ(atServer.times[id] + atAgent.times[id], 1);
      ASSERT_EQ(r.data.count(id), 1u);
      EXPECT_TRUE(r.data.at(id) == sent_[ll]) << r.data.at(id).size() << " bytes back of " << sent_[ll].size();
    }
    node->SignOff();
    EXPECT_TRUE(node->WaitClosed());
    // The agent started again gives back the cartridges it read.
    ASSERT_TRUE(RestartAgent()) << Output();
    ASSERT_TRUE(AwaitDismounted(Written(), beforeAgentReads)) << Output();
  }

  // The cartridges written: more than a label each on at least two (the
  // large object spans them), and each labelled with its barcode.
  int written = 0;
  for (int i = 0; i < kCartridges; ++i) {
    std::vector<std::string> records = target_->Records(Barcode(i));
    SCOPED_TRACE(Barcode(i));
    if (records.size() <= 4) continue;
    written += 1;
    EXPECT_EQ(zoztest::TapeVol1(records).substr(0, 10), "VOL1" + Barcode(i));
  }
  EXPECT_GE(written, 2) << Output();

  // Any cartridge the server still holds mounted is dismounted; one it is
  // dismounting already (its dismount message comes just before its mount
  // ends) is polled until it is gone, as a DISMOUNT VOLUME would find it in
  // use. The audit finds every cartridge where the inventory has it.
  for (int i = 0; i < kCartridges; ++i) {
    zoztest::ServerRole& server = db_.server();
    bool settled = false;
    for (int attempt = 0; attempt < 600 && !settled; ++attempt) {
      const size_t from = server.process()->out().size();
      ASSERT_TRUE(Type(server, "query mount " + Barcode(i), "VEK:DBSRV>")) << server.output();
      const std::string answer = server.process()->out().substr(from);
      settled = answer.find("is mounted") == std::string::npos;
      if (!settled && answer.find("status: DISMOUNTING") == std::string::npos) {
        EXPECT_TRUE(Type(server, "dismount volume " + Barcode(i), "BQX8468I LTO volume " + Barcode(i) + " dismounted"))
            << server.output();
        settled = true;
      }
      if (!settled) server.process()->waitForOutput(std::string(1, '\x01'), 100);
    }
    EXPECT_TRUE(settled) << Barcode(i) << " stays DISMOUNTING\n" << server.output();
  }
  std::string out = Process("audit library lib1 checklabel=barcode");
  EXPECT_NE(out.find("ended successfully"), std::string::npos) << out;
  EXPECT_EQ(out.find("BQX8455W"), std::string::npos) << out;
  out = Type(db_.server(), "query libvolume lib1", Barcode(kCartridges - 1)) ? db_.server().output() : "";
  for (int i = 0; i < kCartridges; ++i) EXPECT_NE(out.find(Barcode(i)), std::string::npos) << out;
}

// A restore from a cartridge checked out meanwhile waits for the operator:
// the agent hears that the mount still waits at the library manager (4709)
// until the cartridge is checked in again, and then the bytes come.
TEST_F(TapeRoad, ARestoreFromACheckedOutCartridgeWaitsForTheCheckIn) {
  auto node = Node(agent_.port());
  ASSERT_TRUE(Home(*node)) << Output();
  sent_["/kept"] = zoztest::Pattern(300000, 77);
  const size_t beforeBackup = db_.server().process()->out().size();
  ASSERT_TRUE(node->BeginTxn());
  ASSERT_TRUE(node->BackIns(Fields("/out", "/kept"), sent_["/kept"], true, true)) << Output();
  std::optional<EndTxnAnswer> stored = node->EndTxn(1, false, kBoundMs);
  ASSERT_TRUE(stored.has_value() && stored->vote == 1) << Output();
  std::map<std::string, uint64_t> ids = Versions(*node, "/out");
  ASSERT_EQ(ids.size(), 1u) << Output();
  node->SignOff();
  EXPECT_TRUE(node->WaitClosed());
  // The agent started again, with its drive given back; the cartridge it
  // wrote is checked out and stays in its slot.
  std::string volume;
  for (int i = 0; i < kCartridges && volume.empty(); ++i)
    if (target_->Records(Barcode(i)).size() > 4) volume = Barcode(i);
  ASSERT_FALSE(volume.empty());
  ASSERT_TRUE(RestartAgent()) << Output();
  ASSERT_TRUE(AwaitDismounted({volume}, beforeBackup)) << Output();
  // The manager drops the volume's reservation just after its dismount
  // message: a check-out that finds it still in use (8442) is tried again.
  zoztest::Process* console = db_.server().process();
  size_t from = console->out().size();
  for (int attempt = 0; attempt < 100; ++attempt) {
    from = console->out().size();
    ASSERT_TRUE(Type(db_.server(), "checkout libvolume lib1 " + volume + " checklabel=no remove=no", "VEK:DBSRV>"));
    if (console->out().find("BQX8442E", from) == std::string::npos) break;
    console->waitForOutput(std::string(1, '\x01'), 100);
  }
  EXPECT_TRUE(console->waitForOutput("BQX0985I", kBoundMs, from)) << Output();
  const size_t started = console->out().find("BQX0985I", from);
  EXPECT_TRUE(started != std::string::npos && console->waitForOutput("successfully", kBoundMs, started)) << Output();
  std::string out = console->out().substr(from);
  for (char& c : out)
    if (c == '\n') c = ' ';
  ASSERT_NE(out.find("BQX8438I Volume " + volume + " is checked out of library LIB1."), std::string::npos) << out;

  node = Node(agent_.port());
  std::vector<zoztest::RetrievedObject> got;
  EndTxnAnswer end;
  std::thread restore([&] {
    got = node->Retrieve(zoztest::ObjRtrvVerb(11, {{ids["/kept"], 0, 0}}, false), &end, kBoundMs);
  });
  const std::string waiting = "BQX4709I The mount of volume " + volume + " is still waiting at library manager DBSRV";
  const bool heard = agent_.process()->waitForOutput(waiting, kBoundMs);
  EXPECT_TRUE(heard) << Output();
  EXPECT_TRUE(got.empty());
  if (heard) {
    out = Process("checkin libvolume lib1 search=yes vollist=" + volume + " checklabel=barcode status=private");
    EXPECT_NE(out.find("BQX8430I Volume " + volume + " was found and checked into library LIB1"), std::string::npos)
        << out;
  }
  restore.join();
  ASSERT_EQ(got.size(), 1u) << Output();
  EXPECT_EQ(got[0].status, 0);
  EXPECT_TRUE(got[0].data == sent_["/kept"]) << got[0].data.size() << " bytes back";
  node->SignOff();
}

}  // namespace
