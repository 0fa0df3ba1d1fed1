// A client node manages its file spaces and access rules, queries what it
// stored and asks for it back, through its session on the running server:
// this test program started again as the program in the server role on
// loopback, and the test as the node through the project's client node over
// TCP/IP. Objects without data are what can be stored in this build; their
// retrieve answers "no data" (status 5) per object.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "identity/ident.h"
#include "inventory/im.h"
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
#include "tests/support/signed_on_node.h"
#include "tests/support/socket_io.h"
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
// test the ids of the node's default management class and backup copy group
// (the client names them by id) when it writes the node's name into
// "seed-ids".
// ---------------------------------------------------------------------------

TEST(NodeRestoreChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_NODE_RESTORE") == nullptr) GTEST_SKIP();
  zoztest::RunServerRoleWithHelpers(std::chrono::minutes(10), {{"seed-ids", zoztest::SeedDefaultIdsAsked, "SeedIds"}});
}

// ---------------------------------------------------------------------------
// The fixture: one server for the suite
// ---------------------------------------------------------------------------

// The patterns of the protocol: 0x18 matches any run of bytes.
const std::string kAny = "\x18";

class NodeRestoreSystem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new zoztest::ServerRole();
    zoztest::ServerRoleConfig config;
    config.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\n";
    config.program = zoztest::SelfPath();
    config.args = {"--gtest_filter=NodeRestoreChild.DISABLED_Serve", "--gtest_also_run_disabled_tests"};
    config.setEnv["ZOZTEST_NODE_RESTORE"] = "1";
    ASSERT_TRUE(server_->Start(config)) << server_->output();
    for (const char* node : {"NODE1", "NODE2", "NODE3", "ROWS1", "ROWS2", "ROWS3"})
      ASSERT_TRUE(Type(std::string("register node ") + node + " nodepw", "BQX2060I")) << server_->output();
    ASSERT_TRUE(Type("update node NODE2 backdelete=yes archdelete=yes", "BQX2063I")) << server_->output();
    ASSERT_TRUE(SeedIds("NODE1")) << server_->output();
  }
  static void TearDownTestSuite() {
    zoztest::ExpectCleanHalt(server_, [&] { return server_->output(); });
    delete server_;
    server_ = nullptr;
  }

  static bool Type(const std::string& command, const std::string& expected) {
    return zoztest::TypeAndWait(*server_, command, expected, 60000);
  }
  static bool SeedIds(const std::string& node) {
    std::string dir = server_->dir();
    std::remove((dir + "/ids-seeded").c_str());
    zoztest::TellFile(dir + "/seed-ids", node + "\n");
    for (int i = 0; i < 1200; ++i) {
      std::ifstream in(dir + "/ids-seeded");
      if (in >> mcId_ >> cgId_ >> archiveCgId_) return cgId_ >= 0;
      server_->process()->waitForOutput(std::string(1, '\x01'), 50);
    }
    return false;
  }

  // A signed-on client node with capability bits `caps`.
  static std::unique_ptr<NodeClient> Node(const std::string& name = "NODE1", std::vector<int> caps = {}) {
    zoztest::NodeSignOnOptions o;
    o.name = name;
    o.password = "NODEPW";
    // Capability 10 signs on with an affinity id (SignOnAuthEx).
    for (int bit : caps)
      if (bit == 10) o.affinityId = 7000;
    o.caps = std::move(caps);
    return zoztest::SignedOnNode(server_->port(), o, [&] { return server_->output(); });
  }

  // One verb in a transaction that the client ends: the EndTxn answer.
  static EndTxnAnswer Change(NodeClient& node, const Bytes& verb) {
    EXPECT_TRUE(node.BeginTxn());
    EXPECT_TRUE(node.Send(verb));
    std::optional<EndTxnAnswer> a = node.EndTxn(1);
    EXPECT_TRUE(a.has_value()) << server_->output();
    return a.value_or(EndTxnAnswer{});
  }

  // The id of the node's file space `name` from FSQry, or -1.
  static int64_t FsId(NodeClient& node, const std::string& name) {
    EndTxnAnswer end;
    for (const Verb& v : node.Query(zoztest::FSQryVerb("", name), &end))
      if (zoztest::TextAt(v, 4, v.code() == 181 ? 76 : 53) == name) return zoztest::FourAt(v.bytes, 8);
    return -1;
  }

  static zoztest::ServerRole* server_;
  static int mcId_, cgId_, archiveCgId_;
};
zoztest::ServerRole* NodeRestoreSystem::server_ = nullptr;
int NodeRestoreSystem::mcId_ = 0;
int NodeRestoreSystem::cgId_ = 0;
int NodeRestoreSystem::archiveCgId_ = 0;

TEST_F(NodeRestoreSystem, FileSpacesAreAddedUpdatedListedAndDeleted) {
  auto node = Node();
  zoztest::FSAddFields home;
  home.name = "/home";
  home.info = zoztest::ToBytes("info");
  home.capacity = 1000;
  home.occupancy = 400;
  zoztest::FSAddFields empty = home;
  empty.name = "";
  struct Case {
    const char* what;
    Bytes verb;
    int vote, reason;
    const char* message;
  } adds[] = {
      {"a new file space", zoztest::FSAddVerb(home), 1, 0, nullptr},
      {"the same name again adds nothing", zoztest::FSAddVerb(home), 1, 0, nullptr},
      {"an empty name", zoztest::FSAddVerb(empty), 2, 39, "BQX0919E"},
  };
  for (const Case& c : adds) {
    SCOPED_TRACE(c.what);
    size_t from = server_->process()->out().size();
    EndTxnAnswer a = Change(*node, c.verb);
    EXPECT_EQ(a.vote, c.vote);
    EXPECT_EQ(a.reason, c.reason);
    if (c.message != nullptr) {
      EXPECT_TRUE(server_->process()->waitForOutput(c.message, 30000, from));
    }
  }

  // FSQry lists /home once, with what FSAdd gave.
  EndTxnAnswer end;
  std::vector<Verb> rows = node->Query(zoztest::FSQryVerb("NODE1", kAny), &end);
  EXPECT_EQ(end.vote, 1);
  int homes = 0;
  for (const Verb& v : rows) {
    ASSERT_EQ(v.code(), 180u);
    if (zoztest::TextAt(v, 4, 53) != "/home") continue;
    ++homes;
    EXPECT_EQ(zoztest::TextAt(v, 12, 53), "EXT4");
    EXPECT_EQ(zoztest::TextAt(v, 16, 53), "info");
    EXPECT_EQ(v.bytes[20], '/');
    EXPECT_EQ(zoztest::FourAt(v.bytes, 41), 400u);
    EXPECT_EQ(zoztest::FourAt(v.bytes, 49), 1000u);
  }
  EXPECT_EQ(homes, 1);
  // NODE3 adds a Unicode file space (name code 0x7000): a client without
  // the Unicode capability lists none of its file spaces (2), a Unicode
  // client (byte 1 bits 0x02 and 0x20) gets it in the enhanced answer.
  {
    auto plain = Node("NODE3");
    zoztest::FSAddFields wide = home;
    wide.name = "/wide";
    wide.nameCode = 0x7000;
    ASSERT_EQ(Change(*plain, zoztest::FSAddVerb(wide)).vote, 1);
    EXPECT_TRUE(plain->Query(zoztest::FSQryVerb("", kAny), &end).empty());
    EXPECT_EQ(end.reason, 2);
    plain->SignOff();
    auto wideClient = Node("NODE3", {10, 14});
    std::vector<Verb> all = wideClient->Query(zoztest::FSQryVerb("", kAny), &end);
    ASSERT_EQ(all.size(), 1u) << server_->output();
    EXPECT_EQ(all[0].code(), 181u);
    EXPECT_EQ(zoztest::TextAt(all[0], 4, 76), "/wide");
    EXPECT_EQ(zoztest::TwoAt(all[0].bytes, 21), 0x7000u);
    wideClient->SignOff();
  }
  // Nothing matches, and an unknown node: 2.
  for (const Bytes& q : {zoztest::FSQryVerb("", "/none" + kAny), zoztest::FSQryVerb("NOSUCHNODE", kAny)}) {
    EXPECT_TRUE(node->Query(q, &end).empty());
    EXPECT_EQ(end.vote, 2);
    EXPECT_EQ(end.reason, 2);
  }

  int64_t id = FsId(*node, "/home");
  ASSERT_GT(id, 0);
  uint32_t fsId = static_cast<uint32_t>(id);
  struct Upd {
    const char* what;
    Bytes verb;
    int vote, reason;
  } updates[] = {
      {"a new type and capacity", zoztest::FSUpdVerb(fsId, 0x0002 | 0x0040, "", "XFS", {}, 0, 0, 5000), 1, 0},
      {"a file space that does not exist", zoztest::FSUpdVerb(0x3FFFFFF0, 0x0002, "", "XFS"), 2, 20},
  };
  for (const Upd& u : updates) {
    SCOPED_TRACE(u.what);
    EndTxnAnswer a = Change(*node, u.verb);
    EXPECT_EQ(a.vote, u.vote);
    EXPECT_EQ(a.reason, u.reason);
  }
  rows = node->Query(zoztest::FSQryVerb("", "/home"), &end);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(zoztest::TextAt(rows[0], 12, 53), "XFS");
  EXPECT_EQ(zoztest::FourAt(rows[0].bytes, 49), 5000u);

  // FSDel starts the deletion process at commit (801); the empty file space
  // is gone when it ends (806). An unknown file space is 20.
  size_t from = server_->process()->out().size();
  EndTxnAnswer del = Change(*node, zoztest::FSDelVerb(fsId, 1));
  EXPECT_EQ(del.vote, 1) << del.reason << server_->output();
  EXPECT_TRUE(server_->process()->waitForOutput("BQX0801I", 30000, from)) << server_->output();
  EXPECT_TRUE(server_->process()->waitForOutput("BQX0806I", 30000, from)) << server_->output();
  EXPECT_EQ(FsId(*node, "/home"), -1);
  del = Change(*node, zoztest::FSDelVerb(0x3FFFFFF0, 1));
  EXPECT_EQ(del.reason, 20);
  node->SignOff();
}

// A client's deletion of a file space holding more objects than one batch
// takes: every backup version, active and inactive, and every archive copy
// goes with its rows, and the file space with them; the node's other file
// space keeps its objects.
TEST_F(NodeRestoreSystem, FileSpaceDeletionRemovesEveryVersionInBatches) {
  auto node = Node("NODE2");
  zoztest::FSAddFields a, b;
  a.name = "/big";
  b.name = "/kept";
  ASSERT_EQ(Change(*node, zoztest::FSAddVerb(a)).vote, 1);
  ASSERT_EQ(Change(*node, zoztest::FSAddVerb(b)).vote, 1);
  int64_t big = FsId(*node, "/big"), kept = FsId(*node, "/kept");
  ASSERT_GT(big, 0);
  ASSERT_GT(kept, 0);
  zoztest::BackInsFields f;
  f.mcId = static_cast<uint32_t>(mcId_);
  f.cgId = static_cast<uint32_t>(cgId_);
  f.hl = "/d";
  // 140 objects, each stored twice (an inactive and an active version),
  // and one object in the other file space.
  f.fsId = static_cast<uint32_t>(big);
  for (int round = 0; round < 2; ++round) {
    for (int first = 0; first < 140; first += 20) {
      ASSERT_TRUE(node->BeginTxn());
      for (int i = first; i < first + 20; ++i) {
        f.ll = "/f" + std::to_string(i);
        ASSERT_TRUE(node->BackIns(f, {}, false, false));
      }
      auto stored = node->EndTxn(1);
      ASSERT_TRUE(stored.has_value() && stored->vote == 1) << server_->output();
    }
  }
  // 70 archive copies beside them.
  zoztest::ArchInsFields copy;
  copy.fsId = static_cast<uint32_t>(big);
  copy.mcId = static_cast<uint32_t>(mcId_);
  copy.cgId = static_cast<uint32_t>(archiveCgId_ >= 0 ? archiveCgId_ : 0);
  copy.hl = "/arch";
  copy.description = "d";
  for (int first = 0; first < 70; first += 35) {
    ASSERT_TRUE(node->BeginTxn());
    for (int i = first; i < first + 35; ++i) {
      copy.ll = "/a" + std::to_string(i);
      ASSERT_TRUE(node->Send(zoztest::ArchInsVerb(copy)));
    }
    ASSERT_EQ(node->EndTxn(1).value_or(EndTxnAnswer{}).vote, 1) << server_->output();
  }
  ASSERT_TRUE(node->BeginTxn());
  f.fsId = static_cast<uint32_t>(kept);
  f.ll = "/only";
  ASSERT_TRUE(node->BackIns(f, {}, false, false));
  ASSERT_TRUE(node->EndTxn(1).has_value());
  EndTxnAnswer end;
  ASSERT_EQ(node->Query(zoztest::BackQryVerb("NODE2", static_cast<uint32_t>(big), 1, "/d", kAny, 0), &end).size(),
            280u)
      << server_->output();

  size_t from = server_->process()->out().size();
  EndTxnAnswer del = Change(*node, zoztest::FSDelVerb(static_cast<uint32_t>(big), 1));
  ASSERT_EQ(del.vote, 1) << del.reason << server_->output();
  ASSERT_TRUE(server_->process()->waitForOutput("BQX0806I", 60000, from)) << server_->output();
  // A message's number is out before the rest of its text.
  ASSERT_TRUE(server_->process()->waitForOutput("deleted.", 10000, from)) << server_->output();
  EXPECT_NE(server_->output().find("350 objects deleted", from), std::string::npos) << server_->output();
  EXPECT_EQ(FsId(*node, "/big"), -1);
  EXPECT_TRUE(node->Query(zoztest::BackQryVerb("NODE2", static_cast<uint32_t>(big), 1, "/d", kAny, 0), &end).empty());
  EXPECT_TRUE(node->Query(zoztest::ArchQryVerb("NODE2", static_cast<uint32_t>(big), 1, "/arch", kAny), &end).empty());
  EXPECT_EQ(node->Query(zoztest::BackQryVerb("NODE2", static_cast<uint32_t>(kept), 1, "/d", kAny, 0), &end).size(),
            1u);
  node->SignOff();
}

TEST_F(NodeRestoreSystem, AccessRulesAreDefinedListedAndDeleted) {
  auto node = Node();
  ASSERT_EQ(Change(*node, zoztest::FSAddVerb({})).vote, 1);
  EndTxnAnswer a = Change(*node, zoztest::AuthDefVerb(11, "NODE2", kAny, 0, "/dir/" + kAny, kAny));
  EXPECT_EQ(a.vote, 1) << a.reason << server_->output();
  a = Change(*node, zoztest::AuthDefVerb(11, "NODE2", kAny, 0, "/dir/" + kAny, kAny));
  EXPECT_EQ(a.reason, 28);
  EndTxnAnswer end;
  std::vector<Verb> rules = node->Query(zoztest::AuthQryVerb(), &end);
  ASSERT_EQ(rules.size(), 1u) << server_->output();
  EXPECT_EQ(rules[0].code(), 194u);
  EXPECT_EQ(rules[0].bytes[8], 11);
  EXPECT_EQ(zoztest::TextAt(rules[0], 9, 29), "NODE2");
  EXPECT_EQ(zoztest::TextAt(rules[0], 21, 29), "/dir/" + kAny);
  uint32_t number = zoztest::FourAt(rules[0].bytes, 4);
  EXPECT_EQ(Change(*node, zoztest::AuthDelVerb(number)).vote, 1);
  EXPECT_EQ(Change(*node, zoztest::AuthDelVerb(number)).reason, 2);
  EXPECT_TRUE(node->Query(zoztest::AuthQryVerb(), &end).empty());
  EXPECT_EQ(end.reason, 2);
  node->SignOff();
}

// FSQry naming another node lists that node's file spaces only where one
// of its access rules names the asking node: without one the answer is
// that of a node with no file spaces; a rule for one file space shows that
// one, a rule for all of them shows all; a rule for a third node shows
// nothing to the asker.
TEST_F(NodeRestoreSystem, AnotherNodesFileSpacesAreListedOnlyWhereItsRulesGrantAccess) {
  for (const char* n : {"OWNER4", "ASKER5"})
    ASSERT_TRUE(Type(std::string("register node ") + n + " nodepw", "BQX2060I")) << server_->output();
  auto owner = Node("OWNER4");
  for (const char* name : {"/mine", "/shared"}) {
    zoztest::FSAddFields f;
    f.name = name;
    ASSERT_EQ(Change(*owner, zoztest::FSAddVerb(f)).vote, 1) << name;
  }
  const int64_t shared = FsId(*owner, "/shared");
  ASSERT_GT(shared, 0);
  auto asker = Node("ASKER5");
  auto listed = [&] {
    EndTxnAnswer end;
    std::set<std::string> names;
    for (const Verb& v : asker->Query(zoztest::FSQryVerb("OWNER4", kAny), &end))
      names.insert(zoztest::TextAt(v, 4, v.code() == 181 ? 76 : 53));
    EXPECT_EQ(end.reason, names.empty() ? 2 : 0);
    return names;
  };
  EXPECT_EQ(listed(), std::set<std::string>{}) << server_->output();
  ASSERT_EQ(Change(*owner, zoztest::AuthDefVerb(11, "NODE2", kAny, 0, kAny, kAny)).vote, 1);
  EXPECT_EQ(listed(), std::set<std::string>{});
  ASSERT_EQ(Change(*owner, zoztest::AuthDefVerb(11, "ASKER5", kAny, static_cast<uint32_t>(shared), kAny, kAny)).vote,
            1);
  EXPECT_EQ(listed(), std::set<std::string>{"/shared"});
  ASSERT_EQ(Change(*owner, zoztest::AuthDefVerb(10, "ASK" + kAny, kAny, 0, kAny, kAny)).vote, 1);
  EXPECT_EQ(listed(), (std::set<std::string>{"/mine", "/shared"}));
  // The node's own query lists both, rules or not.
  EndTxnAnswer end;
  EXPECT_EQ(owner->Query(zoztest::FSQryVerb("", kAny), &end).size(), 2u);
  owner->SignOff();
  asker->SignOff();
}

TEST_F(NodeRestoreSystem, StoredObjectsAreListedAndEachRetrieveGetsABeginAndAnEnd) {
  auto node = Node();
  ASSERT_EQ(Change(*node, zoztest::FSAddVerb({})).vote, 1);
  int64_t fs = FsId(*node, "/home");
  ASSERT_GT(fs, 0);
  zoztest::BackInsFields f;
  f.fsId = static_cast<uint32_t>(fs);
  f.mcId = static_cast<uint32_t>(mcId_);
  f.cgId = static_cast<uint32_t>(cgId_);
  f.hl = "/q";
  ASSERT_TRUE(node->BeginTxn());
  for (const char* ll : {"/a", "/b"}) {
    f.ll = ll;
    ASSERT_TRUE(node->BackIns(f, {}, false, false));
  }
  auto stored = node->EndTxn(1);
  ASSERT_TRUE(stored.has_value() && stored->vote == 1) << server_->output();

  // BackQry lists both, in BackQryResp; nothing matching is 2.
  EndTxnAnswer end;
  std::vector<Verb> rows = node->Query(zoztest::BackQryVerb("NODE1", f.fsId, 1, "/q", kAny), &end);
  ASSERT_EQ(rows.size(), 2u) << server_->output();
  EXPECT_EQ(end.vote, 1);
  std::map<std::string, uint64_t> ids;
  for (const Verb& v : rows) {
    ASSERT_EQ(v.code(), 14u);
    EXPECT_EQ(zoztest::TextAt(v, 9, 66), "/q");
    EXPECT_EQ(v.bytes[46], 1);  // active
    EXPECT_EQ(v.bytes[61], 1);
    ids[zoztest::TextAt(v, 13, 66)] =
        (static_cast<uint64_t>(zoztest::FourAt(v.bytes, 29)) << 32) | zoztest::FourAt(v.bytes, 33);
  }
  ASSERT_EQ(ids.size(), 2u);
  // The second enhanced form for a client with capability 9.
  {
    auto enh = Node("NODE1", {9});
    rows = enh->Query(zoztest::BackQryVerb("NODE1", f.fsId, 1, "/q", "/a"), &end);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].code(), 89u);
    EXPECT_EQ(zoztest::TextAt(rows[0], 13, 94), "/a");
    enh->SignOff();
  }
  for (const Bytes& q : {zoztest::BackQryVerb("NODE1", f.fsId, 1, "/none", kAny),
                         zoztest::BackQryVerb("NOSUCHNODE", f.fsId, 1, kAny, kAny),
                         zoztest::ArchQryVerb("NODE1", f.fsId, 4, kAny, kAny)}) {
    EXPECT_TRUE(node->Query(q, &end).empty());
    EXPECT_EQ(end.reason, q[2] == 70 ? 2 : 2);
  }

  // ObjRtrv: a stored object without data (status 5), an unknown one (2),
  // a directory id asked as an archive copy (2) and in a repository that
  // is neither (1): each a Begin and an End, in list order.
  struct Rtrv {
    const char* what;
    Bytes verb;
    std::vector<std::pair<uint64_t, int>> expected;  // object, EndObjData status
    int vote, reason;
  } rtrvs[] = {
      {"two objects", zoztest::ObjRtrvVerb(11, {{ids["/a"]}, {0x7777777700000001ull}}, false),
       {{ids["/a"], 5}, {0x7777777700000001ull, 2}}, 1, 0},
      {"a backup version asked as an archive copy", zoztest::ObjRtrvVerb(10, {{ids["/b"]}}, false),
       {{ids["/b"], 2}}, 1, 0},
      {"a repository that is neither", zoztest::ObjRtrvVerb(12, {{ids["/b"]}}, false), {{ids["/b"], 1}}, 1, 0},
      {"a partial retrieve", zoztest::ObjRtrvVerb(11, {{ids["/b"], 0, 0}}, true), {{ids["/b"], 5}}, 1, 0},
      {"an empty list", zoztest::ObjRtrvVerb(11, {}, false), {}, 1, 0},
      {"a list length not a multiple of 8", zoztest::ObjRtrvVerb(11, {{ids["/a"]}}, false, 7), {}, 1, 0},
  };
  for (const Rtrv& r : rtrvs) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(node->BeginTxn());
    ASSERT_TRUE(node->Send(r.verb));
    for (const auto& [id, status] : r.expected) {
      auto begin = node->Receive();
      ASSERT_TRUE(begin.has_value());
      ASSERT_EQ(begin->code(), 80u);
      EXPECT_EQ(zoztest::FourAt(begin->bytes, 4), static_cast<uint32_t>(id >> 32));
      EXPECT_EQ(zoztest::FourAt(begin->bytes, 8), static_cast<uint32_t>(id));
      auto endData = node->Receive();
      ASSERT_TRUE(endData.has_value());
      ASSERT_EQ(endData->code(), 81u);
      ASSERT_EQ(endData->bytes.size(), 13u);
      EXPECT_EQ(zoztest::FourAt(endData->bytes, 8), static_cast<uint32_t>(id));
      EXPECT_EQ(endData->bytes[12], status);
    }
    auto answer = node->ReceiveEndTxn();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->vote, r.vote);
    EXPECT_EQ(answer->reason, r.reason);
  }

  // ObjectDel: NODE1 may not delete backup versions (BACKDELETE=NO), and
  // NODE2, which may delete its own, never deletes another node's object.
  auto other = Node("NODE2");
  struct Del {
    const char* what;
    NodeClient* client;
    Bytes verb;
    int reason;
  } dels[] = {
      {"own version without the right", node.get(), zoztest::ObjectDelVerb(11, ids["/a"]), 27},
      {"another node's version", other.get(), zoztest::ObjectDelVerb(11, ids["/a"]), 27},
      {"another node's version as an archive copy", other.get(), zoztest::ObjectDelVerb(10, ids["/a"]), 27},
      {"an unknown repository", node.get(), zoztest::ObjectDelVerb(12, ids["/a"]), 1},
  };
  for (const Del& d : dels) {
    SCOPED_TRACE(d.what);
    EXPECT_EQ(Change(*d.client, d.verb).reason, d.reason);
  }
  rows = node->Query(zoztest::BackQryVerb("NODE1", f.fsId, 1, "/q", kAny), &end);
  EXPECT_EQ(rows.size(), 2u);
  // With the right to delete backup versions (NODE2 has it from the start)
  // a node still deletes only its own: NODE2 was refused above; NODE1,
  // given the right, deletes its version.
  other->SignOff();
  EXPECT_TRUE(other->WaitClosed());
  node->SignOff();
  EXPECT_TRUE(node->WaitClosed());
  ASSERT_TRUE(Type("update node NODE1 backdelete=yes", "BQX2063I")) << server_->output();
  node = Node();
  EndTxnAnswer deleted = Change(*node, zoztest::ObjectDelVerb(11, ids["/a"]));
  EXPECT_EQ(deleted.vote, 1) << deleted.reason << server_->output();
  rows = node->Query(zoztest::BackQryVerb("NODE1", f.fsId, 1, "/q", kAny), &end);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(zoztest::TextAt(rows[0], 13, 66), "/b");

  // A list that leaves the verb is refused before any handler reads it,
  // and the session ends.
  {
    size_t from = server_->process()->out().size();
    auto bad = Node();
    ASSERT_TRUE(bad->BeginTxn());
    ASSERT_TRUE(bad->Send(zoztest::ObjRtrvVerb(11, {{ids["/a"]}}, false, 64)));
    EXPECT_TRUE(bad->WaitClosed());
    EXPECT_TRUE(server_->process()->waitForOutput("BQX0443E", 30000, from)) << server_->output();
  }

  // A no-query restore of the file space sends its one active version
  // (without data: status 5) in a transaction the client commits, and ends
  // with reason 0.
  {
    auto restorer = Node("NODE1", {15});
    zoztest::NqrFields n;
    n.fsId = f.fsId;
    n.timestamp = Bytes{0x07, 0xE9, 2, 3, 4, 5, 6};
    std::vector<Verb> got = restorer->Restore(zoztest::NoQueryRestoreVerb(n));
    ASSERT_FALSE(got.empty()) << server_->output();
    EXPECT_EQ(got.back().code(), 85u);
    EXPECT_EQ(got.back().bytes[4], 0) << server_->output();
    std::vector<std::pair<uint64_t, int>> ends;
    for (const Verb& v : got)
      if (v.code() == 81 && v.bytes.size() >= 13)
        ends.push_back({(static_cast<uint64_t>(zoztest::FourAt(v.bytes, 4)) << 32) | zoztest::FourAt(v.bytes, 8),
                        v.bytes[12]});
    ASSERT_EQ(ends.size(), 1u) << server_->output();
    EXPECT_EQ(ends[0].first, ids["/b"]);
    EXPECT_EQ(ends[0].second, 5);
    EXPECT_TRUE(restorer->Ping());
    restorer->SignOff();
  }

  // A finished restore leaves nothing to restart: RestoreQry and
  // CancelRestore answer 2.
  EXPECT_TRUE(node->Query(zoztest::RestoreQryVerb(""), &end).empty());
  EXPECT_EQ(end.reason, 2);
  node->Query(zoztest::CancelRestoreVerb(1, Bytes{0x07, 0xE9, 1, 2, 3, 4, 5}), &end);
  EXPECT_EQ(end.reason, 2);
  node->SignOff();
}

// PITReconQry (code 74): the node's name at the pair of 4 and the variable
// area at 44, the file space, the object type, the selector and two dates.
Bytes PitVerb(const std::string& node, uint32_t fsId, uint8_t selector, const Bytes& from, const Bytes& to) {
  Bytes v(44 + node.size(), 0);
  v[0] = static_cast<uint8_t>(v.size() >> 8);
  v[1] = static_cast<uint8_t>(v.size());
  v[2] = 74;
  v[3] = 0xA5;
  v[6] = 0;
  v[7] = static_cast<uint8_t>(node.size());
  for (int i = 0; i < 4; ++i) v[8 + i] = static_cast<uint8_t>(fsId >> (24 - 8 * i));
  v[12] = 1;
  v[13] = selector;
  std::copy(from.begin(), from.end(), v.begin() + 14);
  std::copy(to.begin(), to.end(), v.begin() + 21);
  std::copy(node.begin(), node.end(), v.begin() + 44);
  return v;
}

// ArchDescQry (69), variable area at 46: node, description pattern, owner,
// two dates; ObjectDescQry (184), variable area at 48.
Bytes DescVerb(bool object, const std::string& node, const std::string& pattern) {
  const size_t area = object ? 48 : 46;
  Bytes v(area + node.size() + pattern.size(), 0);
  v[0] = static_cast<uint8_t>(v.size() >> 8);
  v[1] = static_cast<uint8_t>(v.size());
  v[2] = object ? 184 : 69;
  v[3] = 0xA5;
  const size_t nodePair = object ? 5 : 4, descrPair = object ? 9 : 8;
  v[nodePair + 3] = static_cast<uint8_t>(node.size());
  v[descrPair + 1] = static_cast<uint8_t>(node.size());
  v[descrPair + 3] = static_cast<uint8_t>(pattern.size());
  if (object) v[31] = 4;  // archive copies of files
  std::copy(node.begin(), node.end(), v.begin() + area);
  std::copy(pattern.begin(), pattern.end(), v.begin() + area + node.size());
  return v;
}

// The rows of a backup query leave the server together, as the session's
// buffer fills and at the end of each window of rows, not in a send of
// their own each: 300 rows (three windows) reach the client in a few
// segments, the same rows as before.
// Each of the tests of many rows stores them for a node of its own, so that
// the other tests of the suite find their nodes' rows as they left them.
TEST_F(NodeRestoreSystem, TheRowsOfABackupQueryLeaveInFewSendsNotOneARow) {
  constexpr int kRows = 300;
  auto node = Node("ROWS1");
  zoztest::FSAddFields space;
  space.name = "/rows";
  ASSERT_EQ(Change(*node, zoztest::FSAddVerb(space)).vote, 1);
  int64_t fs = FsId(*node, "/rows");
  ASSERT_GT(fs, 0);
  zoztest::BackInsFields f;
  f.fsId = static_cast<uint32_t>(fs);
  f.mcId = static_cast<uint32_t>(mcId_);
  f.cgId = static_cast<uint32_t>(cgId_);
  f.hl = "/many";
  for (int at = 0; at < kRows; at += 20) {
    ASSERT_TRUE(node->BeginTxn());
    for (int i = at; i < at + 20; ++i) {
      f.ll = "/object" + std::to_string(1000 + i);
      ASSERT_TRUE(node->BackIns(f, {}, false, false));
    }
    auto stored = node->EndTxn(1);
    ASSERT_TRUE(stored.has_value() && stored->vote == 1) << server_->output();
  }
  const long before = zoztest::SegmentsOut(server_->port());
  ASSERT_GE(before, 0) << "ss gave no figures for the server's connections";
  EndTxnAnswer end;
  std::vector<Verb> rows = node->Query(zoztest::BackQryVerb("ROWS1", f.fsId, 1, "/many", kAny), &end);
  const long after = zoztest::SegmentsOut(server_->port());
  ASSERT_EQ(rows.size(), static_cast<size_t>(kRows)) << server_->output();
  EXPECT_EQ(end.vote, 1);
  std::set<std::string> names;
  for (const Verb& v : rows) names.insert(zoztest::TextAt(v, 13, 66));
  EXPECT_EQ(names.size(), static_cast<size_t>(kRows));
  EXPECT_EQ(*names.begin(), "/object1000");
  // One segment a row before; a row is about 100 bytes.
  EXPECT_LT(after - before, kRows / 10) << before << " segments before the query, " << after << " after";
  node->SignOff();
}

// The same for an archive query: 300 archive copies reach the client in a
// few segments, every copy once.
TEST_F(NodeRestoreSystem, TheRowsOfAnArchiveQueryLeaveInFewSendsNotOneARow) {
  constexpr int kRows = 300;
  auto node = Node("ROWS2");
  zoztest::FSAddFields space;
  space.name = "/copies";
  ASSERT_EQ(Change(*node, zoztest::FSAddVerb(space)).vote, 1);
  int64_t fs = FsId(*node, "/copies");
  ASSERT_GT(fs, 0);
  zoztest::ArchInsFields copy;
  copy.fsId = static_cast<uint32_t>(fs);
  copy.mcId = static_cast<uint32_t>(mcId_);
  copy.cgId = static_cast<uint32_t>(archiveCgId_ >= 0 ? archiveCgId_ : 0);
  copy.hl = "/many";
  copy.description = "d";
  for (int at = 0; at < kRows; at += 30) {
    ASSERT_TRUE(node->BeginTxn());
    for (int i = at; i < at + 30; ++i) {
      copy.ll = "/copy" + std::to_string(1000 + i);
      ASSERT_TRUE(node->Send(zoztest::ArchInsVerb(copy)));
    }
    EndTxnAnswer stored = node->EndTxn(1).value_or(EndTxnAnswer{});
    ASSERT_EQ(stored.vote, 1) << stored.reason << server_->output();
  }
  const long before = zoztest::SegmentsOut(server_->port());
  ASSERT_GE(before, 0) << "ss gave no figures for the server's connections";
  EndTxnAnswer end;
  std::vector<Verb> rows =
      node->Query(zoztest::ArchQryVerb("ROWS2", copy.fsId, 1, "/many", kAny), &end);
  const long after = zoztest::SegmentsOut(server_->port());
  ASSERT_EQ(rows.size(), static_cast<size_t>(kRows)) << server_->output();
  EXPECT_EQ(end.vote, 1);
  std::set<std::string> names;
  for (const Verb& v : rows) {
    EXPECT_EQ(v.code(), 13u);
    names.insert(zoztest::TextAt(v, 13, 69));
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kRows));
  EXPECT_EQ(*names.begin(), "/copy1000");
  // One segment a row before.
  EXPECT_LT(after - before, kRows / 10) << before << " segments before the query, " << after << " after";
  node->SignOff();
}

// The same for a point-in-time query and a description query: 300
// versions, and 300 archive copies of as many descriptions, reach the
// client in a few segments, every row once.
TEST_F(NodeRestoreSystem, TheRowsOfPointInTimeAndDescriptionQueriesLeaveInFewSends) {
  constexpr int kRows = 300;
  auto node = Node("ROWS3");
  zoztest::FSAddFields space;
  space.name = "/both";
  ASSERT_EQ(Change(*node, zoztest::FSAddVerb(space)).vote, 1);
  int64_t fs = FsId(*node, "/both");
  ASSERT_GT(fs, 0);
  zoztest::BackInsFields f;
  f.fsId = static_cast<uint32_t>(fs);
  f.mcId = static_cast<uint32_t>(mcId_);
  f.cgId = static_cast<uint32_t>(cgId_);
  f.hl = "/many";
  zoztest::ArchInsFields copy;
  copy.fsId = static_cast<uint32_t>(fs);
  copy.mcId = static_cast<uint32_t>(mcId_);
  copy.cgId = static_cast<uint32_t>(archiveCgId_ >= 0 ? archiveCgId_ : 0);
  copy.hl = "/many";
  for (int at = 0; at < kRows; at += 20) {
    ASSERT_TRUE(node->BeginTxn());
    for (int i = at; i < at + 20; ++i) {
      f.ll = "/object" + std::to_string(1000 + i);
      ASSERT_TRUE(node->BackIns(f, {}, false, false));
    }
    auto stored = node->EndTxn(1);
    ASSERT_TRUE(stored.has_value() && stored->vote == 1) << server_->output();
  }
  for (int at = 0; at < kRows; at += 30) {
    ASSERT_TRUE(node->BeginTxn());
    for (int i = at; i < at + 30; ++i) {
      copy.ll = "/copy" + std::to_string(1000 + i);
      copy.description = "d" + std::to_string(1000 + i);
      ASSERT_TRUE(node->Send(zoztest::ArchInsVerb(copy)));
    }
    EndTxnAnswer stored = node->EndTxn(1).value_or(EndTxnAnswer{});
    ASSERT_EQ(stored.vote, 1) << stored.reason << server_->output();
  }
  const Bytes longAgo{0x07, 0xD0, 1, 1, 0, 0, 0}, latest{0xFF, 0xFF, 12, 31, 23, 59, 59};
  struct Case {
    const char* what;
    Bytes verb;
    uint32_t code;
    size_t pair, area;
    const char* first;
  } cases[] = {
      {"point in time", PitVerb("ROWS3", f.fsId, 2, longAgo, latest), 75, 9, 61, "/object1000"},
      {"descriptions", DescVerb(false, "ROWS3", kAny), 15, 4, 44, "d1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const long before = zoztest::SegmentsOut(server_->port());
    ASSERT_GE(before, 0) << "ss gave no figures for the server's connections";
    EndTxnAnswer end;
    std::vector<Verb> rows = node->Query(c.verb, &end);
    const long after = zoztest::SegmentsOut(server_->port());
    ASSERT_EQ(rows.size(), static_cast<size_t>(kRows)) << server_->output();
    EXPECT_EQ(end.reason, 0);
    std::set<std::string> names;
    for (const Verb& v : rows) {
      EXPECT_EQ(v.code(), c.code);
      names.insert(zoztest::TextAt(v, c.pair, c.area));
    }
    EXPECT_EQ(names.size(), static_cast<size_t>(kRows));
    EXPECT_EQ(*names.begin(), c.first);
    // One segment a row before.
    EXPECT_LT(after - before, kRows / 10) << before << " segments before the query, " << after << " after";
  }
  node->SignOff();
}

// PITReconQry lists the versions inserted between its two dates (kind 2),
// in the enhanced form for capability 13; a point in time that is not
// before the second date, or a selector that asks for deleted objects only,
// finds nothing (2). The description queries of a node without archive
// copies find none.
TEST_F(NodeRestoreSystem, PointInTimeAndDescriptionQueries) {
  auto node = Node();
  zoztest::FSAddFields pit;
  pit.name = "/pit";
  ASSERT_EQ(Change(*node, zoztest::FSAddVerb(pit)).vote, 1);
  int64_t fs = FsId(*node, "/pit");
  ASSERT_GT(fs, 0);
  zoztest::BackInsFields f;
  f.fsId = static_cast<uint32_t>(fs);
  f.mcId = static_cast<uint32_t>(mcId_);
  f.cgId = static_cast<uint32_t>(cgId_);
  f.hl = "/p";
  ASSERT_TRUE(node->BeginTxn());
  for (const char* ll : {"/x", "/y"}) {
    f.ll = ll;
    ASSERT_TRUE(node->BackIns(f, {}, false, false));
  }
  auto stored = node->EndTxn(1);
  ASSERT_TRUE(stored.has_value() && stored->vote == 1) << server_->output();

  const Bytes longAgo{0x07, 0xD0, 1, 1, 0, 0, 0}, latest{0xFF, 0xFF, 12, 31, 23, 59, 59};
  EndTxnAnswer end;
  struct Case {
    const char* what;
    std::vector<int> caps;
    uint8_t selector;
    Bytes from, to;
    size_t rows;
    uint32_t code;
  } cases[] = {
      {"both", {}, 0, longAgo, latest, 2, 75},
      {"versions, enhanced", {13}, 2, longAgo, latest, 2, 76},
      {"deleted objects only", {}, 1, longAgo, latest, 0, 0},
      {"dates the wrong way", {}, 0, latest, longAgo, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = Node("NODE1", c.caps);
    std::vector<Verb> rows = client->Query(PitVerb("NODE1", f.fsId, c.selector, c.from, c.to), &end);
    ASSERT_EQ(rows.size(), c.rows) << server_->output();
    EXPECT_EQ(end.reason, c.rows > 0 ? 0 : 2);
    std::set<std::string> names;
    for (const Verb& v : rows) {
      EXPECT_EQ(v.code(), c.code);
      EXPECT_EQ(v.bytes[4], 2);  // a version to restore
      EXPECT_EQ(zoztest::TextAt(v, 5, c.code == 76 ? 99 : 61), "/p");
      names.insert(zoztest::TextAt(v, 9, c.code == 76 ? 99 : 61));
    }
    if (c.rows > 0) {
      EXPECT_EQ(names, (std::set<std::string>{"/x", "/y"}));
    }
    client->SignOff();
  }
  // No archive copies: no descriptions (the node's copies are indexed by
  // description on the client's confirmation first).
  for (bool object : {false, true}) {
    EXPECT_TRUE(node->Query(DescVerb(object, "NODE1", kAny), &end).empty()) << server_->output();
    EXPECT_EQ(end.reason, 2) << object;
  }
  // Another node that does not exist: 39 for the archive description query.
  EXPECT_TRUE(node->Query(DescVerb(true, "NOSUCHNODE", kAny), &end).empty());
  EXPECT_EQ(end.reason, 39);
  node->SignOff();
}

TEST_F(NodeRestoreSystem, NoQueryRestoreRefusalsAnswerEndNoQueryRestore) {
  // Without restore object information (byte 1 bit 0x01) and without
  // ADDITIONALRESTORESESSIONS the verb is refused and the session ends.
  {
    size_t from = server_->process()->out().size();
    auto node = Node();
    zoztest::NqrFields n;
    n.fsId = 1;
    n.timestamp = Bytes{0x07, 0xE9, 1, 2, 3, 4, 5};
    ASSERT_TRUE(node->Send(zoztest::NoQueryRestoreVerb(n)));
    EXPECT_TRUE(node->WaitClosed());
    EXPECT_TRUE(server_->process()->waitForOutput("BQX0444E", 30000, from));
  }
  auto node = Node("NODE1", {15});
  zoztest::NqrFields unknownFs;
  unknownFs.fsId = 0x3FFFFFF0;
  unknownFs.timestamp = Bytes{0x07, 0xE9, 1, 2, 3, 4, 6};
  zoztest::NqrFields unknownNode = unknownFs;
  unknownNode.node = "NOSUCHNODE";
  zoztest::NqrFields badType = unknownFs;
  badType.objType = 9;
  struct Case {
    const char* what;
    zoztest::NqrFields fields;
    int reason;
  } cases[] = {
      {"a file space that does not exist", unknownFs, 20},
      {"an unknown node", unknownNode, 2},
      {"an object type outside 1, 2 and 5", badType, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(node->Send(zoztest::NoQueryRestoreVerb(c.fields)));
    auto answer = node->Receive();
    ASSERT_TRUE(answer.has_value()) << server_->output();
    ASSERT_EQ(answer->code(), 85u);
    EXPECT_EQ(answer->bytes[4], c.reason);
  }
  // Malformed restore verbs: a NoQueryRestore whose storage agent name
  // leaves the verb, or is longer than 64 bytes, and a CancelRestore without
  // its timestamp are answered with 1 and the session goes on; a
  // NoQueryRestore shorter than its fixed part ends the session with
  // message 443.
  Bytes agentOutside = zoztest::NoQueryRestoreVerb(unknownFs);
  zoztest::PutTwo(agentOutside, 56, 400);
  zoztest::NqrFields longAgent = unknownFs;
  longAgent.agent = std::string(65, 'A');
  for (const Bytes& verb : {agentOutside, zoztest::NoQueryRestoreVerb(longAgent)}) {
    ASSERT_TRUE(node->Send(verb));
    auto answer = node->Receive();
    ASSERT_TRUE(answer.has_value()) << server_->output();
    ASSERT_EQ(answer->code(), 85u);
    EXPECT_EQ(answer->bytes[4], 1);
  }
  Bytes shortNqr = zoztest::NoQueryRestoreVerb(unknownFs);
  shortNqr.resize(40);
  zoztest::PutTwo(shortNqr, 0, 40);
  Bytes shortCancel = zoztest::CancelRestoreVerb(1, Bytes{0x07, 0xE9, 1, 2, 3, 4, 5});
  shortCancel.resize(10);
  zoztest::PutTwo(shortCancel, 0, 10);
  zoztest::EndTxnAnswer end;
  node->Query(shortCancel, &end);
  EXPECT_EQ(end.reason, 1);
  {
    size_t from = server_->process()->out().size();
    auto bad = Node("NODE1", {15});
    ASSERT_TRUE(bad->Send(shortNqr));
    EXPECT_TRUE(bad->WaitClosed());
    EXPECT_TRUE(server_->process()->waitForOutput("BQX0443E", 30000, from)) << server_->output();
  }
  EXPECT_TRUE(node->Ping());
  node->SignOff();
}

// No command of this build writes a backup set: the backup-set verbs find
// none, name an unknown node, or ask for another set type; each is answered
// and the session goes on.
TEST_F(NodeRestoreSystem, BackupSetVerbsAnswerWhenNoSetIsFound) {
  auto node = Node();
  EndTxnAnswer end;
  struct QueryCase {
    const char* what;
    Bytes verb;
    int reason;
  } queries[] = {
      {"sets of the session's node", zoztest::ObjectSetQueryVerb(""), 42},
      {"sets of another node", zoztest::ObjectSetQueryVerb("NODE2"), 42},
      {"sets of an unknown node", zoztest::ObjectSetQueryVerb("NOSUCHNODE"), 39},
      {"file spaces of a set that does not exist", zoztest::FSObjectSetQryVerb("NODE1", kAny, "NOSET"), 42},
      {"file spaces of a set of an unknown node", zoztest::FSObjectSetQryVerb("NOSUCHNODE", kAny, "NOSET"), 23},
  };
  for (const QueryCase& c : queries) {
    SCOPED_TRACE(c.what);
    size_t from = server_->process()->out().size();
    EXPECT_TRUE(node->Query(c.verb, &end).empty()) << server_->output();
    EXPECT_EQ(end.reason, c.reason);
    if (c.reason == 42 && c.verb[2] != 8) {
      EXPECT_TRUE(server_->process()->waitForOutput("BQX3540E", 30000, from)) << server_->output();
    }
  }

  zoztest::ObjSetRestoreFields missing;
  missing.setNode = "NODE1";
  missing.setName = "NOSET";
  zoztest::ObjSetRestoreFields unknownNode = missing;
  unknownNode.setNode = "NOSUCHNODE";
  zoztest::ObjSetRestoreFields otherType = missing;
  otherType.setType = 6;
  struct RestoreCase {
    const char* what;
    zoztest::ObjSetRestoreFields fields;
    int reason;
    const char* message;
  } restores[] = {
      {"a set that does not exist", missing, 42, "BQX3540E"},
      {"a set of an unknown node", unknownNode, 23, nullptr},
      {"a set type other than 7", otherType, 39, nullptr},
  };
  for (const RestoreCase& c : restores) {
    SCOPED_TRACE(c.what);
    size_t from = server_->process()->out().size();
    ASSERT_TRUE(node->Send(zoztest::ObjectNoQueryRestoreVerb(c.fields)));
    auto answer = node->Receive();
    ASSERT_TRUE(answer.has_value()) << server_->output();
    ASSERT_EQ(answer->code(), 5888u);
    ASSERT_EQ(answer->bytes.size(), 29u);
    EXPECT_EQ(answer->bytes[12], c.reason);
    if (c.message != nullptr) {
      EXPECT_TRUE(server_->process()->waitForOutput(c.message, 30000, from)) << server_->output();
    }
  }
  EXPECT_TRUE(node->Ping());
  node->SignOff();
}

}  // namespace
