// A client node changes what it stored, archives, migrates and recalls
// files, asks for its options and signs an administrator on, through its
// session on the running server: this test program started again as the
// program in the server role on loopback, and the test as the node through
// the project's client node over TCP/IP.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "identity/ident.h"
#include "kernel/date.h"
#include "kernel/des.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "policy/pm.h"
#include "contract/sm.h"
#include "tests/support/node_client.h"
#include "tests/support/own_identity.h"
#include "tests/support/process.h"
#include "tests/support/request_watch.h"
#include "tests/support/road_child.h"
#include "tests/support/server_role.h"
#include "tests/support/terminal_program.h"
#include "tests/support/test_clock.h"
#include "tests/support/signed_on_node.h"
#include "tests/support/server_role_checks.h"

int kvoservMain(int argc, char** argv);
[[noreturn]] void kvoservExit(int code);

namespace {

using zoztest::Bytes;
using zoztest::EndTxnAnswer;
using zoztest::NodeClient;
using zoztest::Verb;

// ---------------------------------------------------------------------------
// The child: the program in the server role, with a helper that tells the
// test the ids of a node's default management class, its backup and archive
// copy groups and of the class named after the node's name in "seed-ids".
// ---------------------------------------------------------------------------

void SeedIds() {
  std::string name, mcName;
  {
    std::ifstream in("seed-ids");
    in >> name >> mcName;
  }
  std::remove("seed-ids");
  int32_t nodeId = -1, backupCg = -1, archiveCg = -1, namedMc = -1;
  uint32_t domain = 0;
  if (admGetNodeId(name.c_str(), &nodeId) == 0 && pmOpenDomain(nodeId, &domain) == 0) {
    if (pmGetCgIdByDomainId(domain, PM_DEFAULT_MC_ID, 1, &backupCg) != 0) backupCg = -1;
    if (pmGetCgIdByDomainId(domain, PM_DEFAULT_MC_ID, 2, &archiveCg) != 0) archiveCg = -1;
    pmCloseDomain(domain);
  }
  if (!mcName.empty()) {
    tmTxnDesc* txn = nullptr;
    if (tmBeginNamed(__FILE__, __LINE__, &txn) == 0) {
      if (pmGetMcId(txn, mcName.c_str(), &namedMc) != 0) namedMc = -1;
      tmAbort(txn);
    }
  }
  zoztest::TellFile("ids-seeded", std::to_string(PM_DEFAULT_MC_ID) + " " + std::to_string(backupCg) + " " +
                                      std::to_string(archiveCg) + " " + std::to_string(namedMc) + "\n");
}

// The program's clock of a child at the test's reading (milliseconds since
// the epoch) in ZOZTEST_CLOCK_MS, when the test gives one.
void ClockOfTheTest() {
  if (const char* ms = std::getenv("ZOZTEST_CLOCK_MS")) zoztest::ClockAtMs(std::atoll(ms));
}

TEST(NodeChangesChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_NODE_CHANGES") == nullptr) GTEST_SKIP();
  ClockOfTheTest();
  zoztest::RunServerRoleWithHelpers(std::chrono::minutes(20), {{"seed-ids", SeedIds, "SeedIds"}});
}

// The storage agent with its option file named in ZOZTEST_AGENT_OPTIONS.
TEST(NodeChangesChild, DISABLED_Agent) {
  const char* options = std::getenv("ZOZTEST_AGENT_OPTIONS");
  if (options == nullptr) GTEST_SKIP();
  ClockOfTheTest();
  char program[4096];
  ssize_t n = readlink("/proc/self/exe", program, sizeof(program) - 1);
  program[n > 0 ? n : 0] = '\0';
  std::string path = options;
  char o[] = "-o";
  char* argv[] = {program, o, path.data(), nullptr};
  kvoservExit(kvoservMain(3, argv));
}

// ---------------------------------------------------------------------------
// The fixture: one server for each test
// ---------------------------------------------------------------------------

const std::string kAny = "\x18";

uint64_t Id64At(const Bytes& b, size_t at) {
  return (static_cast<uint64_t>(zoztest::FourAt(b, at)) << 32) | zoztest::FourAt(b, at + 4);
}

struct Ids {
  int mc = 0, backupCg = -1, archiveCg = -1, named = -1;
};

// The tests run against the server role directly and, where a storage
// agent serves the same verbs, through an agent whose database server is
// the server role.
class NodeChangesFixture : public ::testing::Test {
 protected:
  virtual bool ThroughAgent() const = 0;
  // Whether the test and its programs read the program's clock at an
  // ordinary morning of the test's choosing instead of the time of day.
  virtual bool Dated() const { return false; }

  void SetUp() override {
    zoztest::ServerRoleConfig config;
    config.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\n";
    config.program = zoztest::SelfPath();
    config.args = {"--gtest_filter=NodeChangesChild.DISABLED_Serve", "--gtest_also_run_disabled_tests"};
    config.setEnv["ZOZTEST_NODE_CHANGES"] = "1";
    if (Dated()) {
      ASSERT_TRUE(zoztest::ClockAt(zoztest::kOrdinaryMorning));
      config.setEnv["ZOZTEST_CLOCK_MS"] = std::to_string(zoztest::ClockMs());
    }
    if (ThroughAgent()) {
      config.serverName = "DBSRV";
      db_ = std::make_unique<zoztest::AgentsDatabaseServer>();
      ASSERT_TRUE(db_->StartWith(config, "AGENT1")) << db_->error();
      server_ = &db_->server();
    } else {
      own_ = std::make_unique<zoztest::ServerRole>();
      server_ = own_.get();
      ASSERT_TRUE(server_->Start(config)) << Output();
    }
    for (const char* node : {"NODE1", "NODE2"})
      ASSERT_TRUE(Type(std::string("register node ") + node + " nodepw", "BQX2060I")) << Output();
    ASSERT_TRUE(Type("update node NODE2 backdelete=yes archdelete=yes", "BQX2063I")) << Output();
    ASSERT_TRUE(Seed("NODE1", "", &ids_)) << Output();
    if (ThroughAgent()) {
      agent_ = std::make_unique<zoztest::ServerRole>();
      zoztest::ServerRoleConfig& agent = agentConfig_;
      agent.serverName = "DBSRV";  // the option names the database server
      agent.devconfig = db_->agentDevconfig();
      agent.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\n";
      agent.args = {"-o", agent_->dir() + "/kvosta.opt"};
      if (Dated()) {
        // The agent is this program too, its clock on the test's.
        agent.program = zoztest::SelfPath();
        agent.args = {"--gtest_filter=NodeChangesChild.DISABLED_Agent", "--gtest_also_run_disabled_tests"};
        agent.setEnv["ZOZTEST_AGENT_OPTIONS"] = agent_->dir() + "/kvosta.opt";
        agent.setEnv["ZOZTEST_CLOCK_MS"] = std::to_string(zoztest::ClockMs());
      }
      ASSERT_TRUE(agent_->Start(agent)) << agent_->output() << Output();
    }
  }
  void TearDown() override {
    if (agent_ != nullptr && agent_->process() != nullptr) {
      zoztest::ProcResult r = agent_->Halt();
      EXPECT_EQ(r.status, 0) << agent_->output();
    }
    agent_.reset();
    zoztest::ExpectCleanHalt(server_, [&] { return Output(); });
    server_ = nullptr;
    own_.reset();
    db_.reset();
    if (Dated()) pkSetClockForTest(1, 0);
  }

  // The agent halted and started again (it takes the database server's
  // settings at its start).
  bool RestartAgent() {
    if (agent_ == nullptr) return true;
    if (agent_->Halt().status != 0) return false;
    if (Dated()) agentConfig_.setEnv["ZOZTEST_CLOCK_MS"] = std::to_string(zoztest::ClockMs());
    return agent_->Start(agentConfig_);
  }

  // The program the node's session runs in: the agent's, else the server's.
  zoztest::Process* NodeSide() { return agent_ != nullptr ? agent_->process() : server_->process(); }

  // What both programs wrote, for a failure's message.
  // (what each wrote within a moment more).
  std::string Output() {
    std::string text = server_ != nullptr ? server_->Console(300) : std::string();
    if (agent_ != nullptr) text = "--- agent ---\n" + agent_->Console(300) + "\n--- server ---\n" + text;
    return text;
  }

  bool Type(const std::string& command, const std::string& expected) {
    return zoztest::TypeAndWait(*server_, command, expected, 60000);
  }
  // A node command typed again while the server still ends the node's
  // last session (2150: the node is in use), within a bound.
  bool TypeWhenIdle(const std::string& command, const std::string& expected) {
    zoztest::Process* console = server_->process();
    for (int attempt = 0; attempt < 100; ++attempt) {
      size_t from = console->out().size();
      if (!console->writeInput(command + "\n")) return false;
      bool inUse = false;
      for (int waited = 0; waited < 600 && !inUse; ++waited) {
        if (console->waitForOutput(expected, 100, from)) return true;
        inUse = console->out().find("BQX2150E", from) != std::string::npos;
      }
      if (!inUse) return false;
      console->waitForOutput("ended for node", 2000, from);
    }
    return false;
  }
  bool Seed(const std::string& node, const std::string& mc, Ids* ids) {
    std::string dir = server_->dir();
    std::remove((dir + "/ids-seeded").c_str());
    zoztest::TellFile(dir + "/seed-ids", node + " " + mc + "\n");
    for (int i = 0; i < 1200; ++i) {
      std::ifstream in(dir + "/ids-seeded");
      if (in >> ids->mc >> ids->backupCg >> ids->archiveCg >> ids->named) return ids->backupCg >= 0;
      server_->process()->waitForOutput(std::string(1, '\x01'), 50);
    }
    return false;
  }

  std::unique_ptr<NodeClient> Node(const std::string& name = "NODE1", std::vector<int> caps = {},
                                   const std::string& password = "NODEPW", bool serverAsNode = false) {
    zoztest::NodeSignOnOptions o;
    o.name = name;
    o.password = password;
    o.caps = std::move(caps);
    o.serverAsNode = serverAsNode;
    if (serverAsNode) o.enhanced = false;
    const int port = agent_ != nullptr && !direct_ ? agent_->port() : server_->port();
    return zoztest::SignedOnNode(port, o, [&] { return Output(); });
  }

  EndTxnAnswer Change(NodeClient& node, const Bytes& verb) {
    EXPECT_TRUE(node.BeginTxn());
    EXPECT_TRUE(node.Send(verb));
    std::optional<EndTxnAnswer> a = node.EndTxn(1);
    EXPECT_TRUE(a.has_value()) << Output();
    return a.value_or(EndTxnAnswer{});
  }

  // A migrated copy stored in a transaction of its own: its verb, its data
  // and the commit's vote of 1.
  void StoreMigrated(NodeClient& node, const zoztest::MigrInsFields& m, const Bytes& data) {
    ASSERT_TRUE(node.BeginTxn());
    ASSERT_TRUE(node.Send(zoztest::MigrInsVerb(m)));
    for (const Bytes& v : zoztest::DataVerbs(data, false)) ASSERT_TRUE(node.Send(v));
    EndTxnAnswer stored = node.EndTxn(1).value_or(EndTxnAnswer{});
    ASSERT_EQ(stored.vote, 1) << stored.reason << Output();
  }
  int64_t FsId(NodeClient& node, const std::string& name) {
    EndTxnAnswer end;
    for (const Verb& v : node.Query(zoztest::FSQryVerb("", name), &end))
      if (zoztest::TextAt(v, 4, v.code() == 181 ? 76 : 53) == name) return zoztest::FourAt(v.bytes, 8);
    return -1;
  }
  // A file space /home of the node: its id.
  uint32_t Home(NodeClient& node) {
    EXPECT_EQ(Change(node, zoztest::FSAddVerb({})).vote, 1) << Output();
    int64_t id = FsId(node, "/home");
    EXPECT_GT(id, 0);
    return static_cast<uint32_t>(id);
  }

  // The active backup versions of /q: low-level name to (id, owner, object
  // information).
  struct Row {
    uint64_t id;
    std::string owner, info;
  };
  std::map<std::string, Row> Active(NodeClient& node, uint32_t fsId, const std::string& hl = "/q") {
    EndTxnAnswer end;
    std::map<std::string, Row> out;
    for (const Verb& v : node.Query(zoztest::BackQryVerb("NODE1", fsId, 1, hl, kAny, 1), &end)) {
      if (v.code() != 14) continue;
      out[zoztest::TextAt(v, 13, 66)] = Row{Id64At(v.bytes, 29), zoztest::TextAt(v, 25, 66),
                                           zoztest::TextAt(v, 62, 66)};
    }
    return out;
  }
  // The archive copies of /arch: low-level name to (id, owner, description).
  std::map<std::string, Row> Archived(NodeClient& node, uint32_t fsId, const std::string& nodeName = "NODE1") {
    EndTxnAnswer end;
    std::map<std::string, Row> out;
    for (const Verb& v : node.Query(zoztest::ArchQryVerb(nodeName, fsId, 1, "/arch", kAny), &end)) {
      if (v.code() != 13) continue;
      out[zoztest::TextAt(v, 13, 69)] = Row{Id64At(v.bytes, 29), zoztest::TextAt(v, 25, 69),
                                           zoztest::TextAt(v, 60, 69)};
    }
    return out;
  }

  std::unique_ptr<zoztest::ServerRole> own_;
  std::unique_ptr<zoztest::AgentsDatabaseServer> db_;
  zoztest::ServerRole* server_ = nullptr;
  std::unique_ptr<zoztest::ServerRole> agent_;
  zoztest::ServerRoleConfig agentConfig_;
  bool direct_ = false;  // nodes sign on at the server even with an agent
  Ids ids_;
};

// In the server role only.
class NodeChangesSystem : public NodeChangesFixture {
 protected:
  bool ThroughAgent() const override { return false; }
};

// Through a storage agent only.
class NodeChangesAgent : public NodeChangesFixture {
 protected:
  bool ThroughAgent() const override { return true; }
};

// In the server role and through a storage agent.
class NodeChanges : public NodeChangesFixture, public ::testing::WithParamInterface<bool> {
 protected:
  bool ThroughAgent() const override { return GetParam(); }
};

// The same, the test and its programs on the program's clock at an ordinary
// morning: what is dated from "now" holds at any hour, day or zone.
class NodeChangesDated : public NodeChanges {
 protected:
  bool Dated() const override { return true; }
};

TEST_P(NodeChanges, RenamesMergesUpdatesRebindsAndDeletionsLeaveTheRowsTheirVerbsAsk) {
  auto node = Node();
  uint32_t fs = Home(*node);
  zoztest::BackInsFields f;
  f.fsId = fs;
  f.mcId = static_cast<uint32_t>(ids_.mc);
  f.cgId = static_cast<uint32_t>(ids_.backupCg);
  f.hl = "/q";
  f.owner = "joe";
  f.objInfo = zoztest::ToBytes("info");
  ASSERT_TRUE(node->BeginTxn());
  for (const char* ll : {"/a", "/b", "/c", "/d", "/e"}) {
    f.ll = ll;
    ASSERT_TRUE(node->BackIns(f, {}, false, false));
  }
  auto stored = node->EndTxn(1);
  ASSERT_TRUE(stored.has_value() && stored->vote == 1) << Output();
  uint32_t cg = f.cgId;

  struct Case {
    const char* what;
    Bytes verb;
    int reason;
  } cases[] = {
      {"a rename", zoztest::BackRenameVerb(fs, 1, "/q", "/a", "/q", "/a2"), 0},
      {"an enhanced rename whose force byte is not present",
       zoztest::BackRenameEnhancedVerb(0, fs, 1, "/q", "/b", "/q", "/b2", 0, 1), 0},
      {"merge and force together", zoztest::BackRenameEnhancedVerb(1, fs, 1, "/q", "/c", "/q", "/b2", 1, 1), 39},
      {"both update flags change only the owner",
       zoztest::BackUpdVerb(fs, 1, "/q", "/c", cg, 0x3, "ann", zoztest::ToBytes("new")), 0},
      {"no update flag", zoztest::BackUpdVerb(fs, 1, "/q", "/d", cg, 0, "bob", zoztest::ToBytes("x")), 0},
      {"the object information", zoztest::BackUpdVerb(fs, 1, "/q", "/d", cg, 0x2, "", zoztest::ToBytes("new")), 0},
      {"a rebind", zoztest::BackRebindVerb(fs, 1, "/q", "/d", cg, static_cast<uint32_t>(ids_.mc)), 0},
      {"a deactivation", zoztest::BackDelVerb(fs, 1, "/q", "/e", cg), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EndTxnAnswer a = Change(*node, c.verb);
    EXPECT_EQ(a.reason, c.reason) << Output();
    EXPECT_EQ(a.vote, c.reason == 0 ? 1 : 2);
  }
  std::map<std::string, Row> rows = Active(*node, fs);
  std::set<std::string> names;
  for (const auto& [ll, row] : rows) names.insert(ll);
  EXPECT_EQ(names, (std::set<std::string>{"/a2", "/b2", "/c", "/d"}));
  EXPECT_EQ(rows["/c"].owner, "ann");
  EXPECT_EQ(rows["/c"].info, "info");
  EXPECT_EQ(rows["/d"].owner, "joe");
  EXPECT_EQ(rows["/d"].info, "new");

  // A forced merge of /a2 into /b2 takes every version of /a2 under /b2
  // (the plain merge would refuse: both were stored at the same date).
  EndTxnAnswer merged = Change(*node, zoztest::BackRenameEnhancedVerb(1, fs, 1, "/q", "/a2", "/q", "/b2", 0, 1));
  EXPECT_EQ(merged.vote, 1) << merged.reason << Output();
  rows = Active(*node, fs);
  EXPECT_EQ(rows.count("/a2"), 0u);
  node->SignOff();
}

TEST_P(NodeChanges, AGroupChangeNamingAnotherNodesObjectIsRefusedWith237) {
  auto node = Node();
  auto other = Node("NODE2");
  uint32_t fs = Home(*node);
  uint32_t otherFs = Home(*other);
  Ids otherIds;
  ASSERT_TRUE(Seed("NODE2", "", &otherIds));
  zoztest::BackInsFields f;
  f.fsId = fs;
  f.mcId = static_cast<uint32_t>(ids_.mc);
  f.cgId = static_cast<uint32_t>(ids_.backupCg);
  f.hl = "/q";
  ASSERT_TRUE(node->BeginTxn());
  for (const char* ll : {"/leader", "/member"}) {
    f.ll = ll;
    ASSERT_TRUE(node->BackIns(f, {}, false, false));
  }
  ASSERT_EQ(node->EndTxn(1).value_or(EndTxnAnswer{}).vote, 1) << Output();
  f.fsId = otherFs;
  f.ll = "/foreign";
  f.cgId = static_cast<uint32_t>(otherIds.backupCg);
  ASSERT_TRUE(other->BeginTxn());
  ASSERT_TRUE(other->BackIns(f, {}, false, false));
  ASSERT_EQ(other->EndTxn(1).value_or(EndTxnAnswer{}).vote, 1) << Output();

  std::map<std::string, Row> mine = Active(*node, fs);
  EndTxnAnswer end;
  std::vector<Verb> theirs = other->Query(zoztest::BackQryVerb("NODE2", otherFs, 1, "/q", kAny, 1), &end);
  ASSERT_EQ(theirs.size(), 1u) << Output();
  uint64_t foreign = Id64At(theirs[0].bytes, 29);
  uint64_t leader = mine["/leader"].id, member = mine["/member"].id;
  ASSERT_NE(leader, 0u);
  struct Case {
    const char* what;
    int16_t action;
    uint64_t leader;
    std::vector<uint64_t> members;
  } cases[] = {
      {"ASSIGNTO with another node's member", 5, leader, {member, foreign}},
      {"REMOVE with another node's member", 6, leader, {foreign}},
      {"another node's leader", 5, foreign, {member}},
      {"an unknown leader", 5, 0x7777777700000001ull, {member}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EndTxnAnswer a =
        Change(*node, zoztest::GroupMembersVerb(c.action, 2, c.leader, static_cast<int32_t>(c.members.size()), c.members));
    EXPECT_EQ(a.vote, 2);
    EXPECT_EQ(a.reason, 237) << Output();
  }
  node->SignOff();
  other->SignOff();
}

TEST_P(NodeChanges, ArchiveCopiesAreChangedAndDeletedOnlyByTheirOwnNode) {
  ASSERT_TRUE(Type("update node NODE1 archdelete=no", "BQX2063I")) << Output();
  auto node = Node();
  uint32_t fs = Home(*node);
  zoztest::ArchInsFields a;
  a.fsId = fs;
  a.mcId = static_cast<uint32_t>(ids_.mc);
  a.cgId = static_cast<uint32_t>(ids_.archiveCg >= 0 ? ids_.archiveCg : 0);
  a.hl = "/arch";
  a.owner = "joe";
  a.description = "first";
  ASSERT_TRUE(node->BeginTxn());
  for (const char* ll : {"/x", "/y"}) {
    a.ll = ll;
    ASSERT_TRUE(node->Send(zoztest::ArchInsVerb(a)));
  }
  ASSERT_EQ(node->EndTxn(1).value_or(EndTxnAnswer{}).vote, 1) << Output();
  std::map<std::string, Row> copies = Archived(*node, fs);
  ASSERT_EQ(copies.size(), 2u) << Output();
  uint64_t x = copies["/x"].id, y = copies["/y"].id;

  // Another node names NODE1's copies.
  auto other = Node("NODE2");
  struct Foreign {
    const char* what;
    NodeClient* client;
    Bytes verb;
    int vote, reason;
  } foreign[] = {
      {"ArchDel of another node's copy", other.get(), zoztest::ArchDelVerb(x), 2, 27},
      {"ArchRename of another node's copy", other.get(), zoztest::ArchRenameVerb(fs, 1, x, "/arch", "/stolen"), 2,
       27},
      {"ArchUpd of another node's copy", other.get(), zoztest::ArchUpdVerb(x, 0x1, "eve", {}, ""), 2, 27},
      {"ArchDel without the archive-delete right", node.get(), zoztest::ArchDelVerb(x), 2, 27},
  };
  for (const Foreign& c : foreign) {
    SCOPED_TRACE(c.what);
    EndTxnAnswer e = Change(*c.client, c.verb);
    EXPECT_EQ(e.vote, c.vote) << Output();
    EXPECT_EQ(e.reason, c.reason);
  }
  copies = Archived(*node, fs);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies["/x"].owner, "joe");

  // NODE1's own changes, flag by flag.
  struct Own {
    const char* what;
    Bytes verb;
  } own[] = {
      {"the owner", zoztest::ArchUpdVerb(x, 0x1, "ann", {}, "")},
      {"the description", zoztest::ArchUpdVerb(x, 0x4, "", {}, "second")},
      {"the object information", zoztest::ArchUpdVerb(x, 0x2, "", zoztest::ToBytes("attrs"), "")},
      {"the insert date", zoztest::ArchUpdVerb(x, 0x8, "", {}, "")},
      {"a rename", zoztest::ArchRenameVerb(fs, 1, y, "/arch", "/y2")},
  };
  for (const Own& c : own) {
    SCOPED_TRACE(c.what);
    EndTxnAnswer e = Change(*node, c.verb);
    EXPECT_EQ(e.vote, 1) << e.reason << Output();
  }
  copies = Archived(*node, fs);
  EXPECT_EQ(copies["/x"].owner, "ann");
  EXPECT_EQ(copies["/x"].info, "second");
  EXPECT_EQ(copies.count("/y"), 0u);
  EXPECT_EQ(copies.count("/y2"), 1u);
  EXPECT_EQ(Change(*node, zoztest::ArchUpdVerb(0x7777777700000001ull, 0x1, "ann", {}, "")).reason, 2);
  // With the right, the node deletes its own copy.
  node->SignOff();
  ASSERT_TRUE(TypeWhenIdle("update node NODE1 archdelete=yes", "BQX2063I")) << Output();
  node = Node();
  EXPECT_EQ(Change(*node, zoztest::ArchDelVerb(x)).vote, 1) << Output();
  copies = Archived(*node, fs);
  EXPECT_EQ(copies.count("/x"), 0u);
  EXPECT_EQ(copies.count("/y2"), 1u);
  node->SignOff();
  other->SignOff();
}

TEST_P(NodeChanges, AServerNodeDeletesOnlyItsOwnVirtualVolumesAndLearnsNodeIds) {
  ASSERT_TRUE(Type("register node SRV1 srvpw type=server archdelete=yes", "BQX2060I")) << Output();
  auto node = Node();
  uint32_t fs = Home(*node);
  zoztest::ArchInsFields a;
  a.fsId = fs;
  a.mcId = static_cast<uint32_t>(ids_.mc);
  a.cgId = static_cast<uint32_t>(ids_.archiveCg >= 0 ? ids_.archiveCg : 0);
  a.hl = "/arch";
  a.ll = "/x";
  ASSERT_TRUE(node->BeginTxn());
  ASSERT_TRUE(node->Send(zoztest::ArchInsVerb(a)));
  ASSERT_EQ(node->EndTxn(1).value_or(EndTxnAnswer{}).vote, 1) << Output();
  std::map<std::string, Row> copies = Archived(*node, fs);
  ASSERT_EQ(copies.size(), 1u);
  uint64_t x = copies["/x"].id;

  auto server = Node("SRV1", {}, "SRVPW", true);
  // NODE1's copy, and an id that names nothing: both skipped.
  zoztest::Process* console = NodeSide();
  size_t from = console->out().size();
  EndTxnAnswer e = Change(*server, zoztest::VirtVolDelVerb({x, 0x7777777700000001ull}));
  EXPECT_EQ(e.vote, 1) << e.reason << Output();
  // Each skip names the object (the console may wrap the rest of the line).
  for (uint64_t id : {x, uint64_t{0x7777777700000001ull}}) {
    std::string named = "Object " + std::to_string(id >> 32) + "." + std::to_string(static_cast<uint32_t>(id)) + " is";
    EXPECT_TRUE(console->waitForOutput(named, 30000, from)) << named << Output();
  }
  EXPECT_EQ(Archived(*node, fs).count("/x"), 1u);

  // ServerQry: its own node and another one by name; an unknown name is 2.
  EndTxnAnswer end;
  std::vector<Verb> answers = server->Query(zoztest::ServerQryVerb("NODE1"), &end);
  ASSERT_EQ(answers.size(), 1u) << Output();
  EXPECT_EQ(answers[0].code(), 44u);
  EXPECT_EQ(zoztest::TextAt(answers[0], 4, 12), "NODE1");
  EXPECT_NE(zoztest::FourAt(answers[0].bytes, 8), 0u);
  EXPECT_TRUE(server->Query(zoztest::ServerQryVerb("NOSUCH"), &end).empty());
  EXPECT_EQ(end.reason, 2);
  server->SignOff();
  node->SignOff();
}

TEST_P(NodeChanges, AnOptionSetLargerThanOneAnswerArrivesWholeInSeveralPages) {
  ASSERT_TRUE(Type("define cloptset big", "BQX2046I")) << Output();
  // Console lines hold at most 251 characters: 170 values of about 200
  // bytes fill more than one 32768-byte answer.
  constexpr int kOptions = 170;
  for (int i = 0; i < kOptions; ++i) {
    std::string value = "/v" + std::to_string(i) + "/" + std::string(190, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(Type("define clientopt big domain " + value + " seqnumber=" + std::to_string(i), "BQX2050I"))
        << Output();
  }
  ASSERT_TRUE(Type("update node NODE1 cloptset=big", "BQX2063I")) << Output();
  EndTxnAnswer end;
  auto plain = Node("NODE2");
  EXPECT_TRUE(plain->Query(zoztest::OptQryVerb(), &end).empty());
  EXPECT_EQ(end.reason, 2) << "a node without an option set";
  plain->SignOff();
  auto node = Node();
  std::vector<Verb> pages = node->Query(zoztest::OptQryVerb(), &end);
  EXPECT_EQ(end.vote, 1);
  ASSERT_GE(pages.size(), 2u) << Output();
  std::set<std::string> values;
  for (const Verb& page : pages) {
    ASSERT_EQ(page.code(), 163u);
    EXPECT_LE(page.bytes.size(), 32768u);
    uint32_t listLength = zoztest::TwoAt(page.bytes, 6);
    ASSERT_EQ(page.bytes.size(), 20u + listLength);
    for (size_t at = 20; at < page.bytes.size();) {
      uint32_t entry = zoztest::TwoAt(page.bytes, at);
      ASSERT_GE(entry, 5u);
      ASSERT_LE(at + entry, page.bytes.size());
      values.insert(std::string(page.bytes.begin() + static_cast<long>(at + 5),
                                page.bytes.begin() + static_cast<long>(at + entry)));
      at += entry;
    }
  }
  EXPECT_EQ(values.size(), static_cast<size_t>(kOptions));
  node->SignOff();
}

// A security token of `admin` under `password` dated `minutesAgo` minutes
// back on the program's clock, enciphered under the session key as the
// client sends it.
Bytes Token(const std::string& admin, const std::string& password, int minutesAgo, const Bytes& sessionKey) {
  PackedDate now;
  LocalDate(&now);
  PackedDate when = DecrMins(now, minutesAgo);
  char secret[65] = {};
  std::snprintf(secret, sizeof secret, "%s", password.c_str());
  char text[1000] = {};
  if (MakeSecurityToken(admin.c_str(), when, secret, text) != 0) return {};
  Bytes token(text, text + std::strlen(text));
  if (sessionKey.size() != 8) return token;
  uint32_t w1 = 0, w2 = 0;
  desKeyWords(sessionKey.data(), &w1, &w2);
  DesKeySchedule* schedule = nullptr;
  if (desOpenKey(w1, w2, &schedule) != 0) return {};
  unsigned char chain[DES_BLOCK_SIZE];
  desGetChainingValue(chain);
  desEncodeData(schedule, DES_ENCIPHER, chain, token.data(), static_cast<int>(token.size()));
  desCloseKey(schedule);
  return token;
}

TEST_P(NodeChangesDated, SignAsAdminAnswersEachStateOfTheAdministrator) {
  for (const char* command : {"register admin adm1 adm1pw", "register admin adm2 adm2pw", "register admin adm3 adm3pw"})
    ASSERT_TRUE(Type(command, "BQX2068I")) << Output();
  ASSERT_TRUE(Type("grant authority adm1 classes=system", "BQX2076I")) << Output();
  ASSERT_TRUE(Type("grant authority adm3 classes=system", "BQX2076I")) << Output();
  ASSERT_TRUE(Type("update admin adm3 forcepwreset=yes", "BQX2071I")) << Output();
  auto node = Node();
  ASSERT_EQ(node->sessionKey().size(), 8u);
  auto ask = [&](const std::string& admin, const Bytes& token) -> std::optional<Verb> {
    if (!node->BeginTxn() || !node->Send(zoztest::SignAsAdminVerb(admin, token))) return std::nullopt;
    return node->Receive();
  };
  struct Case {
    const char* what;
    std::string admin;
    Bytes token;
    int state;
  } cases[] = {
      {"a token of a minute ago", "ADM1", Token("ADM1", "ADM1PW", 1, node->sessionKey()), 0},
      {"a password that has expired", "ADM3", {}, 2},
      {"an unknown administrator", "NOSUCH", {}, 3},
      {"a token of another administrator", "ADM1", Token("ADM3", "ADM3PW", 1, node->sessionKey()), 3},
      {"no authority over the node", "ADM2", {}, 21},
      {"a token older than the default time-out", "ADM1", Token("ADM1", "ADM1PW", 60, node->sessionKey()), 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Verb> answer = ask(c.admin, c.token);
    ASSERT_TRUE(answer.has_value()) << Output();
    ASSERT_EQ(answer->code(), 40u);
    ASSERT_EQ(answer->bytes.size(), 16u);
    EXPECT_EQ(answer->bytes[7], c.state) << Output();
    if (c.state == 0) {
      EXPECT_EQ(zoztest::TwoAt(answer->bytes, 4) & 8u, 8u);
    }
    std::optional<EndTxnAnswer> end = node->ReceiveEndTxn();
    ASSERT_TRUE(end.has_value()) << Output();
    EXPECT_EQ(end->reason, c.state == 0 ? 0 : 6);
  }
  // Without a session key no token is taken (authentication off: no
  // password exchange, so no key).
  node->SignOff();
  ASSERT_TRUE(Type("set authentication off", "BQX2095I")) << Output();
  ASSERT_TRUE(RestartAgent()) << Output();
  // The setting reaches new sign-ons once its change has committed: a
  // bounded number of sign-ons until one runs no exchange.
  std::unique_ptr<NodeClient> plain = Node();
  for (int i = 0; i < 50 && !plain->sessionKey().empty(); ++i) {
    plain->SignOff();
    plain->WaitClosed(10000);
    plain = Node();
  }
  ASSERT_TRUE(plain->sessionKey().empty());
  ASSERT_TRUE(plain->BeginTxn());
  ASSERT_TRUE(plain->Send(zoztest::SignAsAdminVerb("ADM1", Token("ADM1", "ADM1PW", 1, {}))));
  // The AuthResult of the sign-on without an exchange comes first.
  std::optional<Verb> answer = plain->Receive();
  if (answer && answer->code() == 17) answer = plain->Receive();
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->code(), 40u);
  EXPECT_EQ(answer->bytes[7], 13);
  EXPECT_EQ(answer->bytes[6], 0);
  plain->SignOff();
}

TEST_F(NodeChangesSystem, AMigratedFileIsStoredListedRecalledByteForByteAndDeleted) {
  ASSERT_TRUE(Type("define stgpool hsmpool disk", "BQX2200I")) << Output();
  zoztest::TempDir vols;
  ASSERT_TRUE(zoztest::DefineDiskVolume(*server_, "define volume hsmpool " + vols.file("hsm1.dsm") + " formatsize=8",
                                        60000, 120000))
      << Output();
  ASSERT_TRUE(Type("define stgpool emptypool disk", "BQX2200I")) << Output();
  const std::string migration = " spacemgtechnique=automatic migrequiresbkup=no migdestination=";
  ASSERT_TRUE(Type("define mgmtclass standard standard tiny" + migration + "emptypool", "BQX1520I"))
      << Output();
  ASSERT_TRUE(Type("update mgmtclass standard standard standard" + migration + "hsmpool", "BQX1522I"))
      << Output();
  ASSERT_TRUE(Type("activate policyset standard standard", "BQX1519I")) << Output();
  Ids ids;
  ASSERT_TRUE(Seed("NODE1", "TINY", &ids)) << Output();
  auto node = Node();
  uint32_t fs = Home(*node);
  Bytes data = zoztest::Pattern(70000, 9);
  zoztest::MigrInsFields m;
  m.fsId = fs;
  m.mcId = static_cast<uint32_t>(ids.mc);
  m.extId = "ext-1";
  m.alias = "/home/big";
  m.objInfo = zoztest::ToBytes("stub");
  m.size = data.size();
  auto migrate = [&](const zoztest::MigrInsFields& fields, const Bytes& bytes) {
    EXPECT_TRUE(node->BeginTxn());
    EXPECT_TRUE(node->Send(zoztest::MigrInsVerb(fields)));
    for (const Bytes& v : zoztest::DataVerbs(bytes, false)) EXPECT_TRUE(node->Send(v));
    return node->EndTxn(1).value_or(EndTxnAnswer{});
  };
  EndTxnAnswer stored = migrate(m, data);
  ASSERT_EQ(stored.vote, 1) << stored.reason << Output();

  EndTxnAnswer end;
  std::vector<Verb> item = node->Query(zoztest::MigrQryItemVerb("ext-1"), &end);
  ASSERT_EQ(item.size(), 1u) << Output();
  EXPECT_EQ(item[0].code(), 54u);
  EXPECT_EQ(zoztest::TextAt(item[0], 8, 57), "ext-1");
  EXPECT_EQ(zoztest::TextAt(item[0], 33, 57), "stub");
  EXPECT_EQ(zoztest::TextAt(item[0], 37, 57), "/home/big");
  std::vector<Verb> all = node->Query(zoztest::MigrQryAllVerb(fs, 0), &end);
  EXPECT_EQ(all.size(), 1u);

  // The recall: MigrBeginData, the file's data (its stored header kept
  // apart) and MigrEndData with status 0.
  auto recall = [&](const std::string& extId, int* status, Bytes* got) {
    ASSERT_TRUE(node->BeginTxn());
    ASSERT_TRUE(node->Send(zoztest::MigrRtrvVerb(extId)));
    std::optional<Verb> begin = node->Receive();
    ASSERT_TRUE(begin.has_value());
    ASSERT_EQ(begin->code(), 56u);
    EXPECT_EQ(zoztest::TextAt(*begin, 4, 24), extId);
    for (int i = 0; i < 100000; ++i) {
      std::optional<Verb> v = node->Receive();
      ASSERT_TRUE(v.has_value()) << Output();
      if (v->code() == 57) {
        *status = v->bytes[8];
        EXPECT_EQ(zoztest::TextAt(*v, 4, 25), extId);
        break;
      }
      if (v->code() == 7 || v->code() == 0x100) {
        Bytes body = v->body();
        got->insert(got->end(), body.begin(), body.end());
      }
    }
    ASSERT_TRUE(node->ReceiveEndTxn().has_value());
  };
  int status = -1;
  Bytes back;
  recall("ext-1", &status, &back);
  EXPECT_EQ(status, 0) << Output();
  EXPECT_TRUE(back == data) << back.size() << " bytes back of " << data.size();
  status = -1;
  back.clear();
  recall("no-such", &status, &back);
  EXPECT_EQ(status, 2);

  // A backup version or an archive copy from the migrated file's data: an
  // unknown external id is 2, another node's migrated file 36.
  {
    auto other = Node("NODE2");
    uint32_t otherFs = Home(*other);
    uint32_t bcg = static_cast<uint32_t>(ids.backupCg), acg = static_cast<uint32_t>(ids.archiveCg);
    uint32_t mc = static_cast<uint32_t>(ids.mc);
    struct Case {
      const char* what;
      NodeClient* client;
      Bytes verb;
      int reason;
    } cases[] = {
        {"BackMigr of an unknown id", node.get(), zoztest::BackMigrVerb(fs, 1, "/home", "/big", bcg, mc, "none"), 2},
        {"ArchMigr of an unknown id", node.get(), zoztest::ArchMigrVerb(fs, 1, "/home", "/big", acg, mc, "none"), 2},
        {"BackMigr of another node's file", other.get(),
         zoztest::BackMigrVerb(otherFs, 1, "/home", "/big", bcg, mc, "ext-1"), 36},
        {"ArchMigr of another node's file", other.get(),
         zoztest::ArchMigrVerb(otherFs, 1, "/home", "/big", acg, mc, "ext-1"), 36},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      EndTxnAnswer e = Change(*c.client, c.verb);
      EXPECT_EQ(e.vote, 2);
      EXPECT_EQ(e.reason, c.reason) << Output();
    }
    other->SignOff();
  }

  // With a destination that has room, the migrated file's data become a
  // backup version and an archive copy of their own, read back byte for
  // byte.
  ASSERT_TRUE(Type("define stgpool copypool disk", "BQX2200I")) << Output();
  ASSERT_TRUE(zoztest::DefineDiskVolume(*server_, "define volume copypool " + vols.file("copy1.dsm") + " formatsize=8",
                                        60000, 120000))
      << Output();
  ASSERT_TRUE(Type("update copygroup standard standard standard standard type=backup destination=copypool",
                   "BQX1532I"))
      << Output();
  ASSERT_TRUE(Type("update copygroup standard standard standard standard type=archive destination=copypool",
                   "BQX1537I"))
      << Output();
  ASSERT_TRUE(Type("activate policyset standard standard", "BQX1519I")) << Output();
  ASSERT_TRUE(Seed("NODE1", "TINY", &ids)) << Output();
  // A new session sees the policy set just activated.
  node->SignOff();
  node = Node();
  {
    uint32_t bcg = static_cast<uint32_t>(ids.backupCg), acg = static_cast<uint32_t>(ids.archiveCg);
    uint32_t mc = static_cast<uint32_t>(ids.mc);
    EndTxnAnswer b = Change(*node, zoztest::BackMigrVerb(fs, 1, "/home", "/big", bcg, mc, "ext-1"));
    ASSERT_EQ(b.vote, 1) << b.reason << Output();
    EndTxnAnswer a = Change(*node, zoztest::ArchMigrVerb(fs, 1, "/home", "/big", acg, mc, "ext-1"));
    ASSERT_EQ(a.vote, 1) << a.reason << Output();
    std::map<std::string, Row> versions = Active(*node, fs, "/home");
    ASSERT_EQ(versions.count("/big"), 1u) << Output();
    std::map<std::string, Row> copies;
    EndTxnAnswer listed;
    for (const Verb& v : node->Query(zoztest::ArchQryVerb("NODE1", fs, 1, "/home", kAny), &listed))
      if (v.code() == 13) copies[zoztest::TextAt(v, 13, 69)] = Row{Id64At(v.bytes, 29), "", ""};
    ASSERT_EQ(copies.count("/big"), 1u) << Output();
    struct Read {
      const char* what;
      uint8_t repository;
      uint64_t id;
    } reads[] = {{"the backup version", 11, versions["/big"].id}, {"the archive copy", 10, copies["/big"].id}};
    for (const Read& r : reads) {
      SCOPED_TRACE(r.what);
      EndTxnAnswer end;
      std::vector<zoztest::RetrievedObject> got =
          node->Retrieve(zoztest::ObjRtrvVerb(r.repository, {{r.id, 0, 0}}, false), &end);
      ASSERT_EQ(got.size(), 1u) << Output();
      EXPECT_EQ(got[0].status, 0) << Output();
      EXPECT_TRUE(got[0].data == data) << got[0].data.size() << " bytes back of " << data.size();
    }
  }

  // A file of size 0 and a store that fails are reported, and nothing is
  // kept of them.
  zoztest::MigrInsFields empty = m;
  empty.extId = "ext-0";
  empty.size = 0;
  EXPECT_EQ(migrate(empty, {}).reason, 5);
  zoztest::MigrInsFields full = m;
  full.extId = "ext-2";
  full.mcId = static_cast<uint32_t>(ids.named);
  ASSERT_GE(ids.named, 0);
  EndTxnAnswer failed = migrate(full, data);
  EXPECT_EQ(failed.vote, 2);
  EXPECT_NE(failed.reason, 0);
  for (const char* ext : {"ext-0", "ext-2"}) {
    EXPECT_TRUE(node->Query(zoztest::MigrQryItemVerb(ext), &end).empty());
    EXPECT_EQ(end.reason, 2);
  }

  EXPECT_EQ(Change(*node, zoztest::MigrUpdVerb(fs, "ext-1", 0, {}, "")).vote, 1);
  EXPECT_EQ(Change(*node, zoztest::MigrDelVerb(fs, "ext-1")).vote, 1) << Output();
  EXPECT_TRUE(node->Query(zoztest::MigrQryItemVerb("ext-1"), &end).empty());
  EXPECT_EQ(end.reason, 2);
  node->SignOff();
}


// An archive copy made from a migrated file takes the pool of the archive
// copy group it names: a group that does not exist is 24 after message 501,
// an archive group whose pool has no room fails the copy while a backup
// version from the same file goes to the backup group's pool, and once the
// archive group points at a pool with room the copy is stored and read back.
// QUERY VOLUMEUSAGE lists the volumes that hold a migrated file: a file
// migrated into a FILE pool of 1 MiB volumes lies on two of them, and the
// query by its external id (in hexadecimal) names each with its pool, the
// node and the file space; another node's name, or an id no file has,
// lists nothing.
TEST_F(NodeChangesSystem, QueryVolumeUsageNamesTheVolumesOfAMigratedFile) {
  zoztest::TempDir vols;
  ASSERT_TRUE(Type("define devclass hsmclass devtype=file directory=" + vols.path() + " maxcapacity=1M mountlimit=4",
                   "BQX2203I"))
      << Output();
  ASSERT_TRUE(Type("define stgpool hsmfile hsmclass maxscratch=10", "BQX2200I")) << Output();
  ASSERT_TRUE(Type("update mgmtclass standard standard standard spacemgtechnique=automatic migrequiresbkup=no "
                   "migdestination=hsmfile",
                   "BQX1522I"))
      << Output();
  ASSERT_TRUE(Type("activate policyset standard standard", "BQX1519I")) << Output();
  Ids ids;
  ASSERT_TRUE(Seed("NODE1", "", &ids)) << Output();
  auto node = Node();
  uint32_t fs = Home(*node);
  // An external id of 28 bytes, the shortest the query takes.
  const std::string extId = "0123456789abcdefghijklmnopqr";
  Bytes data = zoztest::Pattern((3u << 20) / 2, 4);
  zoztest::MigrInsFields m;
  m.fsId = fs;
  m.mcId = static_cast<uint32_t>(ids.mc);
  m.extId = extId;
  m.alias = "/home/large";
  m.size = data.size();
  ASSERT_NO_FATAL_FAILURE(StoreMigrated(*node, m, data));
  node->SignOff();
  ASSERT_TRUE(node->WaitClosed(60000)) << Output();

  std::vector<std::string> volumes;
  for (const auto& e : std::filesystem::directory_iterator(vols.path())) volumes.push_back(e.path().string());
  ASSERT_EQ(volumes.size(), 2u) << Output();
  std::string hex;
  for (unsigned char c : extId) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", c);
    hex += two;
  }
  // What the session's store said is read first: the listing alone follows.
  ASSERT_TRUE(server_->process()->waitForOutput("BQX0403I", 60000)) << Output();
  size_t from = server_->process()->out().size();
  ASSERT_TRUE(Type("query volumeusage node1 extobjid=" + hex, "VEK:")) << Output();
  const std::string listed = zoztest::Flat(server_->process()->out().substr(from));
  // One row a volume: its name (wrapped in its column, so its end is
  // looked for), the pool, the node, the file space and the kind.
  EXPECT_EQ(zoztest::Occurrences(listed, "HSMFILE NODE1 /home SpMg"), 2) << listed;
  for (const std::string& v : volumes) {
    EXPECT_NE(listed.find(v.substr(v.size() - 8)), std::string::npos) << v << "\n" << listed;
  }
  EXPECT_EQ(listed.find("BQX2034E"), std::string::npos) << listed;
  for (const std::string& none : {"query volumeusage node2 extobjid=" + hex,
                                  "query volumeusage node1 extobjid=" + std::string(56, 'A')}) {
    from = server_->process()->out().size();
    EXPECT_TRUE(Type(none, "BQX2034E")) << none << Output();
    EXPECT_EQ(server_->process()->out().find("HSMFILE", from), std::string::npos) << Output();
  }
}

TEST_F(NodeChangesSystem, AnArchiveCopyOfAMigratedFileGoesToItsArchiveGroupsPool) {
  zoztest::TempDir vols;
  ASSERT_TRUE(Type("define stgpool hsmpool disk", "BQX2200I")) << Output();
  ASSERT_TRUE(zoztest::DefineDiskVolume(*server_, "define volume hsmpool " + vols.file("hsm1.dsm") + " formatsize=8",
                                        60000, 120000))
      << Output();
  ASSERT_TRUE(Type("define stgpool emptypool disk", "BQX2200I")) << Output();
  ASSERT_TRUE(Type("update mgmtclass standard standard standard spacemgtechnique=automatic migrequiresbkup=no "
                   "migdestination=hsmpool",
                   "BQX1522I"))
      << Output();
  ASSERT_TRUE(Type("update copygroup standard standard standard standard type=backup destination=hsmpool",
                   "BQX1532I"))
      << Output();
  ASSERT_TRUE(Type("update copygroup standard standard standard standard type=archive destination=emptypool",
                   "BQX1537I"))
      << Output();
  ASSERT_TRUE(Type("activate policyset standard standard", "BQX1519I")) << Output();
  Ids ids;
  ASSERT_TRUE(Seed("NODE1", "STANDARD", &ids)) << Output();
  auto node = Node();
  uint32_t fs = Home(*node);
  Bytes data = zoztest::Pattern(50000, 5);
  zoztest::MigrInsFields m;
  m.fsId = fs;
  m.mcId = static_cast<uint32_t>(ids.mc);
  m.extId = "ext-1";
  m.alias = "/home/big";
  m.size = data.size();
  ASSERT_NO_FATAL_FAILURE(StoreMigrated(*node, m, data));

  uint32_t bcg = static_cast<uint32_t>(ids.backupCg), acg = static_cast<uint32_t>(ids.archiveCg);
  uint32_t mc = static_cast<uint32_t>(ids.mc), noGroup = (bcg > acg ? bcg : acg) + 100;
  auto copies = [&]() {
    EndTxnAnswer end;
    std::map<std::string, uint64_t> out;
    for (const Verb& v : node->Query(zoztest::ArchQryVerb("NODE1", fs, 1, "/home", kAny), &end))
      if (v.code() == 13) out[zoztest::TextAt(v, 13, 69)] = Id64At(v.bytes, 29);
    return out;
  };
  EndTxnAnswer absent = Change(*node, zoztest::ArchMigrVerb(fs, 1, "/home", "/big", noGroup, mc, "ext-1"));
  EXPECT_EQ(absent.vote, 2);
  EXPECT_EQ(absent.reason, 24) << Output();
  EXPECT_TRUE(server_->process()->waitForOutput("BQX0501E", 10000)) << Output();
  EndTxnAnswer noRoom = Change(*node, zoztest::ArchMigrVerb(fs, 1, "/home", "/big", acg, mc, "ext-1"));
  EXPECT_EQ(noRoom.vote, 2) << Output();
  EXPECT_NE(noRoom.reason, 0);
  EXPECT_NE(noRoom.reason, 24) << Output();
  EXPECT_TRUE(copies().empty()) << Output();
  EndTxnAnswer version = Change(*node, zoztest::BackMigrVerb(fs, 1, "/home", "/big", bcg, mc, "ext-1"));
  EXPECT_EQ(version.vote, 1) << version.reason << Output();
  node->SignOff();

  ASSERT_TRUE(Type("update copygroup standard standard standard standard type=archive destination=hsmpool",
                   "BQX1537I"))
      << Output();
  ASSERT_TRUE(Type("activate policyset standard standard", "BQX1519I")) << Output();
  ASSERT_TRUE(Seed("NODE1", "STANDARD", &ids)) << Output();
  node = Node();
  acg = static_cast<uint32_t>(ids.archiveCg);
  EndTxnAnswer copied = Change(*node, zoztest::ArchMigrVerb(fs, 1, "/home", "/big", acg, mc, "ext-1"));
  ASSERT_EQ(copied.vote, 1) << copied.reason << Output();
  std::map<std::string, uint64_t> listed = copies();
  ASSERT_EQ(listed.count("/big"), 1u) << Output();
  EndTxnAnswer end;
  std::vector<zoztest::RetrievedObject> got =
      node->Retrieve(zoztest::ObjRtrvVerb(10, {{listed["/big"], 0, 0}}, false), &end);
  ASSERT_EQ(got.size(), 1u) << Output();
  EXPECT_EQ(got[0].status, 0) << Output();
  EXPECT_TRUE(got[0].data == data) << got[0].data.size() << " bytes back of " << data.size();
  node->SignOff();
}

TEST_F(NodeChangesAgent, ASpaceManagedChangeThroughTheAgentFailsItsCommitAndChangesNothing) {
  ASSERT_TRUE(Type("define stgpool hsmpool disk", "BQX2200I")) << Output();
  zoztest::TempDir vols;
  ASSERT_TRUE(zoztest::DefineDiskVolume(*server_, "define volume hsmpool " + vols.file("hsm1.dsm") + " formatsize=8",
                                        60000, 120000))
      << Output();
  ASSERT_TRUE(Type("update mgmtclass standard standard standard spacemgtechnique=automatic migrequiresbkup=no "
                   "migdestination=hsmpool",
                   "BQX1522I"))
      << Output();
  ASSERT_TRUE(Type("activate policyset standard standard", "BQX1519I")) << Output();
  Ids ids;
  ASSERT_TRUE(Seed("NODE1", "", &ids)) << Output();
  // Migrated at the server itself.
  direct_ = true;
  auto atServer = Node();
  direct_ = false;
  uint32_t fs = Home(*atServer);
  Bytes data = zoztest::Pattern(5000, 3);
  zoztest::MigrInsFields m;
  m.fsId = fs;
  m.mcId = static_cast<uint32_t>(ids.mc);
  m.extId = "ext-1";
  m.alias = "/home/big";
  m.objInfo = zoztest::ToBytes("stub");
  m.size = data.size();
  ASSERT_TRUE(atServer->BeginTxn());
  ASSERT_TRUE(atServer->Send(zoztest::MigrInsVerb(m)));
  for (const Bytes& v : zoztest::DataVerbs(data, false)) ASSERT_TRUE(atServer->Send(v));
  ASSERT_EQ(atServer->EndTxn(1).value_or(EndTxnAnswer{}).vote, 1) << Output();
  atServer->SignOff();

  // Through the agent the deletion cannot travel to the database server:
  // the inventory's commit fails (19, which the client gets as reason 1)
  // and the file stays.
  auto node = Node();
  EndTxnAnswer e = Change(*node, zoztest::MigrDelVerb(fs, "ext-1"));
  EXPECT_EQ(e.vote, 2) << Output();
  EXPECT_EQ(e.reason, 1) << Output();
  EndTxnAnswer end;
  EXPECT_EQ(node->Query(zoztest::MigrQryItemVerb("ext-1"), &end).size(), 1u) << Output();
  node->SignOff();
}

INSTANTIATE_TEST_SUITE_P(Roles, NodeChanges, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ThroughAnAgent" : "InTheServerRole");
                         });
INSTANTIATE_TEST_SUITE_P(Roles, NodeChangesDated, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ThroughAnAgent" : "InTheServerRole");
                         });

}  // namespace

