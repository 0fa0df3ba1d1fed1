// A client node backs up through its session on the running server: this
// test program started again as the program in the server role on loopback,
// the node registered on its console and its file space added in the
// server's own process; the test is the node, through the project's client
// node over TCP/IP. The node's copy group stores into a disk pool. A
// transaction of objects commits, its objects read back byte for byte, or
// is refused with the reason of its first failure; verbs out of sequence
// and too many verbs end the session, and the sessions of one client
// operation write one summary.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "identity/ident.h"
#include "inventory/im.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "policy/pm.h"
#include "contract/sm.h"
#include "tests/session/admin_test_support.h"
#include "tests/support/legacy_client.h"
#include "tests/support/node_client.h"
#include "tests/support/own_identity.h"
#include "tests/support/process.h"
#include "tests/support/request_watch.h"
#include "tests/support/road_child.h"
#include "tests/support/server_role.h"
#include "tests/support/terminal_program.h"
#include "tests/support/signed_on_node.h"
#include "tests/support/server_role_checks.h"
#include "tests/support/node_files.h"

int kvoservMain(int argc, char** argv);
[[noreturn]] void kvoservExit(int code);

namespace {

constexpr int kGroupMax = 8;

// ---------------------------------------------------------------------------
// The child: the program in the server role, with a helper that adds a file
// space for a node when the test asks (there is no command for it): the
// test writes the node's name into "seed-fs", the helper answers with the
// file space's id in "fs-seeded".
// ---------------------------------------------------------------------------

// The inventory's size and header length of an object, for the test that
// writes the object's id into "ask-size"; the answer is in "size-told".
void TellSize() {
  uint64_t id = 0;
  std::ifstream("ask-size") >> id;
  std::remove("ask-size");
  HiLo64 size{0, 0};
  int32_t header = -1;
  int rc = imGetObjectSize(nullptr, HiLo64{static_cast<uint32_t>(id), static_cast<uint32_t>(id >> 32)}, &size, &header);
  std::ofstream("size-told.tmp") << rc << " " << ((static_cast<uint64_t>(size.hi) << 32) | size.lo) << " " << header
                                 << "\n";
  std::rename("size-told.tmp", "size-told");
}

TEST(NodeBackupChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_NODE_BACKUP") == nullptr) GTEST_SKIP();
  zoztest::RunServerRoleWithHelpers(
      std::chrono::minutes(10),
      {{"seed-fs", zoztest::SeedFileSpaceAsked, "SeedFileSpace"}, {"ask-size", TellSize, "TellSize"}});
}

// ---------------------------------------------------------------------------
// The fixture: one server for the suite
// ---------------------------------------------------------------------------

class NodeBackupSystem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new zoztest::ServerRole();
    zoztest::ServerRoleConfig config;
    config.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\nTXNGROUPMAX " + std::to_string(kGroupMax) + "\n";
    config.program = zoztest::SelfPath();
    config.args = {"--gtest_filter=NodeBackupChild.DISABLED_Serve", "--gtest_also_run_disabled_tests"};
    config.setEnv["ZOZTEST_NODE_BACKUP"] = "1";
    ASSERT_TRUE(server_->Start(config)) << server_->output();
    ASSERT_TRUE(Type("set accounting on", "BQX2091I")) << server_->output();
    ASSERT_TRUE(Type("register admin sqladmin sqlpw", "BQX2068I")) << server_->output();
    ASSERT_TRUE(Type("grant authority sqladmin classes=system", "BQX2076I")) << server_->output();
    // The destination of the default copy group: a disk pool with one
    // volume, formatted in the background.
    ASSERT_TRUE(Type("define stgpool backuppool disk", "BQX2200I")) << server_->output();
    ASSERT_TRUE(zoztest::DefineDiskVolume(
        *server_, "define volume backuppool " + server_->dir() + "/backup1.dsm formatsize=24", 60000, 120000))
        << server_->output();
    for (const char* node : {"NODE1", "NODE2"}) {
      ASSERT_TRUE(Type(std::string("register node ") + node + " nodepw", "BQX2060I")) << server_->output();
      ASSERT_GE(SeedFs(node), 0) << server_->output();
    }
  }
  static void TearDownTestSuite() {
    zoztest::ExpectCleanHalt(server_, [&] { return server_->output(); });
    delete server_;
    server_ = nullptr;
  }

  static bool Type(const std::string& command, const std::string& expected) {
    return zoztest::TypeAndWait(*server_, command, expected, 60000);
  }
  // The console's answer to a command, up to `until`.
  // The text of a SELECT run over an administrative session (SQL cannot be
  // issued from the console).
  static std::string Ask(const std::string& command) {
    return admintest::Ask(server_->port(), "SQLADMIN", "SQLPW", command);
  }
  static int SeedFs(const std::string& node) {
    std::string dir = server_->dir();
    std::remove((dir + "/fs-seeded").c_str());
    zoztest::TellFile(dir + "/seed-fs", node + "\n");
    for (int i = 0; i < 1200; ++i) {
      std::ifstream in(dir + "/fs-seeded");
      int id = -2;
      if (in >> id >> mcId_ >> cgId_) {
        fsIds_[node] = id;
        return id;
      }
      server_->process()->waitForOutput(std::string(1, '\x01'), 50);
    }
    return -2;
  }

  // The inventory's object size and header length of object `id`.
  static std::pair<int64_t, int> SizeOf(uint64_t id) {
    std::string dir = server_->dir();
    std::remove((dir + "/size-told").c_str());
    zoztest::TellFile(dir + "/ask-size", std::to_string(id) + "\n");
    for (int i = 0; i < 1200; ++i) {
      std::ifstream in(dir + "/size-told");
      int rc = -1;
      uint64_t size = 0;
      int header = -1;
      if (in >> rc >> size >> header) return rc == 0 ? std::make_pair(static_cast<int64_t>(size), header)
                                                     : std::make_pair(int64_t{-1}, -1);
      server_->process()->waitForOutput(std::string(1, '\x01'), 50);
    }
    return {-2, -2};
  }

  // The ids of the active versions under `hl` of the node's file space, by
  // low-level name.
  static std::map<std::string, uint64_t> Ids(zoztest::NodeClient& node, const std::string& name,
                                             const std::string& hl) {
    zoztest::EndTxnAnswer end;
    std::map<std::string, uint64_t> ids;
    for (const zoztest::Verb& v : node.Query(
             zoztest::BackQryVerb(name, static_cast<uint32_t>(fsIds_[name]), 1, hl, "\x18"), &end))
      ids[zoztest::TextAt(v, 13, 66)] =
          (static_cast<uint64_t>(zoztest::FourAt(v.bytes, 29)) << 32) | zoztest::FourAt(v.bytes, 33);
    return ids;
  }

  // A signed-on client node.
  static std::unique_ptr<zoztest::NodeClient> Node(const std::string& name = "NODE1", uint16_t affinity = 0) {
    zoztest::NodeSignOnOptions o;
    o.name = name;
    o.password = "NODEPW";
    o.affinityId = affinity;
    return zoztest::SignedOnNode(server_->port(), o, [&] { return server_->output(); });
  }

  static zoztest::BackInsFields Object(const std::string& node, const std::string& ll) {
    zoztest::BackInsFields f;
    f.fsId = static_cast<uint32_t>(fsIds_[node]);
    f.mcId = static_cast<uint32_t>(mcId_);
    f.cgId = static_cast<uint32_t>(cgId_);
    f.hl = "/dir";
    f.ll = ll;
    f.owner = "owner";
    f.objInfo = zoztest::ToBytes("attrs");
    return f;
  }

  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  static zoztest::ServerRole* server_;
  static std::map<std::string, int> fsIds_;
  static int mcId_, cgId_;
};
int NodeBackupSystem::mcId_ = 0;
int NodeBackupSystem::cgId_ = 0;

zoztest::ServerRole* NodeBackupSystem::server_ = nullptr;
std::map<std::string, int> NodeBackupSystem::fsIds_;

TEST_F(NodeBackupSystem, TransactionsCommitOrAnswerTheirFirstReason) {
  auto node = Node();
  // Ping and TimeQry outside a transaction.
  EXPECT_TRUE(node->Ping());
  auto time = node->TimeQry();
  ASSERT_TRUE(time.has_value());
  EXPECT_EQ(time->code(), 183u);
  EXPECT_EQ(time->bytes.size(), 18u);

  // One transaction of objects of 0, 1, 4 KiB and 1 MiB + 13 bytes, each
  // size through both insert verbs, in Data and ExtendedData verbs, into
  // the disk pool: vote 1.
  struct Obj {
    const char* ll;
    size_t size;
    bool enhanced, extended;
  } objects[] = {
      {"/empty-a", 0, false, false},          {"/empty-b", 0, true, true},
      {"/one", 1, false, false},              {"/one-e", 1, true, true},
      {"/four-k", 4096, false, true},         {"/four-k-e", 4096, true, false},
      {"/mib", (1 << 20) + 13, false, false}, {"/mib-e", (1 << 20) + 13, true, true},
  };
  ASSERT_EQ(std::size(objects), static_cast<size_t>(kGroupMax));
  std::map<std::string, zoztest::Bytes> sent;
  uint8_t seed = 1;
  ASSERT_TRUE(node->BeginTxn());
  for (const Obj& o : objects) {
    sent[o.ll] = zoztest::Pattern(o.size, seed++);
    ASSERT_TRUE(node->BackIns(Object("NODE1", o.ll), sent[o.ll], o.enhanced, o.extended));
  }
  auto committed = node->EndTxn(1);
  ASSERT_TRUE(committed.has_value()) << server_->output();
  EXPECT_EQ(committed->code, 19u);
  EXPECT_EQ(committed->vote, 1) << "reason " << committed->reason << "\n" << server_->output();

  // The server holds a backup row of each with the client's size; an
  // object with data has a header ahead of its data, none without.
  std::map<std::string, uint64_t> ids = Ids(*node, "NODE1", "/dir");
  std::map<std::string, int> headers;
  for (const Obj& o : objects) {
    SCOPED_TRACE(o.ll);
    ASSERT_EQ(ids.count(o.ll), 1u) << server_->output();
    auto [size, header] = SizeOf(ids[o.ll]);
    EXPECT_EQ(size, static_cast<int64_t>(o.size));
    if (o.size == 0) {
      EXPECT_EQ(header, 0);
    } else {
      EXPECT_GT(header, o.enhanced ? 104 : 66);
    }
    if (o.enhanced && o.size > 0) {
      EXPECT_EQ(header % 4, 0);
    }
    headers[o.ll] = header;
  }

  // Read back: each object with data comes as its header verb and then
  // exactly the client's bytes; an object without data answers status 5.
  // This client does not take the enhanced header form: a stored
  // BackInsNormEnhanced comes as a BackInsNorm with the same names, a
  // stored BackInsNorm as it was stored (the length the row holds).
  std::vector<zoztest::RtrvEntry> entries;
  for (const Obj& o : objects) entries.push_back({ids[o.ll], 0, 0});
  zoztest::EndTxnAnswer end;
  std::vector<zoztest::RetrievedObject> got = node->Retrieve(zoztest::ObjRtrvVerb(11, entries, false), &end);
  ASSERT_EQ(got.size(), std::size(objects)) << server_->Console(2000);
  EXPECT_EQ(end.vote, 1);
  for (size_t i = 0; i < got.size(); ++i) {
    const Obj& o = objects[i];
    SCOPED_TRACE(o.ll);
    EXPECT_EQ(got[i].id, ids[o.ll]);
    EXPECT_EQ(got[i].ends, 1);
    if (o.size == 0) {
      EXPECT_EQ(got[i].status, 5);
      EXPECT_TRUE(got[i].data.empty());
      continue;
    }
    EXPECT_EQ(got[i].status, 0) << server_->output();
    ASSERT_GE(got[i].header.size(), 4u);
    EXPECT_EQ(got[i].header[2], 143);
    if (o.enhanced) {
      EXPECT_LT(static_cast<int>(got[i].header.size()), headers[o.ll]);
    } else {
      EXPECT_EQ(static_cast<int>(got[i].header.size()), headers[o.ll]);
    }
    EXPECT_EQ(zoztest::TwoAt(got[i].header, 0), got[i].header.size());
    EXPECT_TRUE(got[i].data == sent[o.ll]) << got[i].data.size() << " bytes back of " << o.size;
  }

  // The client votes abort: reason 3.
  ASSERT_TRUE(node->BeginTxn());
  ASSERT_TRUE(node->BackIns(Object("NODE1", "/voted"), zoztest::Pattern(100, 2), false, false));
  auto voted = node->EndTxn(2);
  ASSERT_TRUE(voted.has_value());
  EXPECT_EQ(voted->vote, 2);
  EXPECT_EQ(voted->reason, 3);

  // An insert into a file space that does not exist fails (20); the data
  // of every later insert are read and discarded, and EndTxnEnhanced
  // answers vote 2 with that first reason.
  zoztest::BackInsFields lost = Object("NODE1", "/no-fs");
  lost.fsId = 0x3FFFFFF0;
  ASSERT_TRUE(node->BeginTxnEnhanced(1 << 20, 0));
  ASSERT_TRUE(node->BackIns(Object("NODE1", "/before-failure"), zoztest::Pattern(4096, 4), true, false));
  ASSERT_TRUE(node->BackIns(lost, zoztest::Pattern(4096, 5), true, false));
  ASSERT_TRUE(node->BackIns(Object("NODE1", "/after-failure"), zoztest::Pattern((1 << 20) + 13, 6), true, true));
  ASSERT_TRUE(node->BackIns(Object("NODE1", "/after-failure-b"), zoztest::Pattern(1, 7), false, false));
  ASSERT_TRUE(node->BackIns(Object("NODE1", "/after-failure-c"), {}, false, false));
  auto refused = node->EndTxn(1, true);
  ASSERT_TRUE(refused.has_value()) << server_->output();
  EXPECT_EQ(refused->code, 60u);
  EXPECT_EQ(refused->vote, 2);
  EXPECT_EQ(refused->reason, 20);
  EXPECT_EQ(refused->byte7, 1);
  EXPECT_EQ(refused->word12, 1);

  // The session goes on after the failed transaction.
  EXPECT_TRUE(node->Ping());
  auto off = node->SignOffEnhanced();
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->code(), 16u);
  EXPECT_TRUE(node->WaitClosed());

  // The committed objects are on the server; the aborted ones are not.
  std::string rows = Ask("select ll_name from backups where node_name='NODE1'");
  EXPECT_NE(rows.find("/empty-a"), std::string::npos) << "[" << rows << "]";
  EXPECT_NE(rows.find("/empty-b"), std::string::npos) << rows;
  EXPECT_NE(rows.find("/mib-e"), std::string::npos) << rows;
  for (const char* gone : {"/voted", "/before-failure", "/no-fs", "/after-failure"})
    EXPECT_EQ(rows.find(gone), std::string::npos) << gone << ": " << rows;
}

TEST_F(NodeBackupSystem, VerbsOutOfSequenceAndTooManyVerbsEndTheSession) {
  struct Case {
    const char* what;
    std::function<void(zoztest::NodeClient&)> send;
    const char* message;
  } cases[] = {
      {"EndTxn without a transaction", [](zoztest::NodeClient& n) { n.Send(zoztest::EndTxnVerb(1)); }, "BQX0444E"},
      {"BeginTxn inside a transaction",
       [](zoztest::NodeClient& n) {
         n.BeginTxn();
         n.BeginTxn();
       },
       "BQX0444E"},
      {"Ping inside a transaction",
       [](zoztest::NodeClient& n) {
         n.BeginTxn();
         n.Send(zoztest::ShortVerb(24));
       },
       "BQX0444E"},
      {"a header verb from a client",
       [](zoztest::NodeClient& n) {
         n.BeginTxn();
         n.Send(zoztest::ShortVerb(143, zoztest::Bytes(70, 0)));
       },
       "BQX0444E"},
      {"one verb more than the transaction group limit",
       [](zoztest::NodeClient& n) {
         n.BeginTxn();
         for (int i = 0; i <= kGroupMax; ++i) n.BackIns(Object("NODE1", "/many" + std::to_string(i)), {}, false, false);
       },
       "BQX0445E"},
      {"data that stop early",
       [](zoztest::NodeClient& n) {
         n.BeginTxn();
         zoztest::BackInsFields f = Object("NODE1", "/short");
         f.size = 10000;
         n.BackIns(f, zoztest::Pattern(10000, 1), false, false, true, 100);
         n.peer().ShutdownWrite();
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t from = server_->process()->out().size();
    auto node = Node();
    c.send(*node);
    EXPECT_TRUE(node->WaitClosed()) << server_->output();
    if (c.message != nullptr) {
      EXPECT_TRUE(server_->process()->waitForOutput(c.message, 30000, from)) << server_->output();
    }
  }
  // The server goes on serving.
  auto node = Node();
  EXPECT_TRUE(node->Ping());
  node->SignOff();
}

TEST_F(NodeBackupSystem, TheSessionsOfOneOperationEndTogetherAndEachWritesAnAccountingLine) {
  std::string log = server_->dir() + "/kvoaccnt.log";
  auto lines = [&](const std::string& node) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Count(text, node);
  };
  size_t node1 = lines("NODE1"), node2 = lines("NODE2");
  const std::string backups = "select entity from summary where activity='BACKUP'";
  const std::string threes = backups + " and processes=3";
  std::string before = Ask(backups), beforeThrees = Ask(threes);
  auto backup = [&](const std::string& name, uint16_t affinity, const std::string& ll) {
    auto node = Node(name, affinity);
    EXPECT_TRUE(node->BeginTxn());
    EXPECT_TRUE(node->BackIns(Object(name, ll), zoztest::Pattern(5000, 9), true, false));
    auto answer = node->EndTxn(1);
    EXPECT_TRUE(answer.has_value() && answer->vote == 1) << server_->output();
    return node;
  };
  {
    // Three sessions of one affinity id of NODE1: the first to end waits
    // for the other two as the cluster's master.
    auto a = backup("NODE1", 4001, "/aff-a");
    auto b = backup("NODE1", 4001, "/aff-b");
    auto c = backup("NODE1", 4001, "/aff-c");
    for (auto* n : {a.get(), b.get(), c.get()}) n->SignOff();
    for (auto* n : {a.get(), b.get(), c.get()}) EXPECT_TRUE(n->WaitClosed());
  }
  {
    // The same id for NODE1 and NODE2: two clusters, neither waits for the
    // other node's session.
    auto a = backup("NODE1", 4002, "/two-a");
    auto b = backup("NODE2", 4002, "/two-b");
    a->SignOff();
    EXPECT_TRUE(a->WaitClosed());
    b->SignOff();
    EXPECT_TRUE(b->WaitClosed());
  }
  // Each session wrote its accounting line.
  for (int i = 0; i < 600 && (lines("NODE1") < node1 + 4 || lines("NODE2") < node2 + 1); ++i)
    server_->process()->waitForOutput(std::string(1, '\x01'), 50);
  EXPECT_EQ(lines("NODE1"), node1 + 4);
  EXPECT_EQ(lines("NODE2"), node2 + 1);
  // One BACKUP summary row for the three sessions of NODE1 (three
  // threads), and one for each node of the shared id.
  std::string after, afterThrees;
  for (int i = 0; i < 600; ++i) {
    after = Ask(backups);
    afterThrees = Ask(threes);
    if (Count(after, "NODE1") >= Count(before, "NODE1") + 2 && Count(after, "NODE2") >= Count(before, "NODE2") + 1)
      break;
    server_->process()->waitForOutput(std::string(1, '\x01'), 50);
  }
  EXPECT_EQ(Count(after, "NODE1"), Count(before, "NODE1") + 2) << after;
  EXPECT_EQ(Count(after, "NODE2"), Count(before, "NODE2") + 1) << after;
  EXPECT_EQ(Count(afterThrees, "NODE1"), Count(beforeThrees, "NODE1") + 1) << afterThrees;
  EXPECT_EQ(Count(afterThrees, "NODE2"), Count(beforeThrees, "NODE2")) << afterThrees;
}

// The failure code a scheduled session's client reported for its schedule
// stays with the session: an operation that ends after it has the failure
// in its summary row.
TEST_F(NodeBackupSystem, AScheduleReportedAsFailedMakesTheSessionsLaterSummaryUnsuccessful) {
  ASSERT_TRUE(Type("define schedule standard failing starttime=now duration=2 durunits=hours", "BQX2500I"))
      << server_->output();
  ASSERT_TRUE(Type("define association standard failing node2", "BQX2510I")) << server_->output();
  ASSERT_TRUE(Type("define schedule standard later starttime=now duration=2 durunits=hours", "BQX2500I"))
      << server_->output();
  ASSERT_TRUE(Type("define association standard later node2", "BQX2510I")) << server_->output();
  zoztest::NodeClient c;
  zoztest::NodeSignOnOptions o;
  o.name = "NODE2";
  o.password = "NODEPW";
  o.sessType = 5;
  ASSERT_TRUE(c.Connect(server_->port()) && c.SignOn(o)) << server_->output();
  std::optional<zoztest::Verb> answer;
  const std::string select =
      "select successful from summary where schedule_name='FAILING' or schedule_name='LATER'";
  auto rowsWith = [&](size_t count) {
    std::string rows;
    for (int i = 0; i < 600; ++i) {
      rows = Ask(select);
      if (Count(rows, "YES") + Count(rows, "NO") >= count) break;
      server_->process()->waitForOutput(std::string(1, '\x01'), 50);
    }
    return rows;
  };
  // Two operations on the session, the first reported as failed.
  for (int op = 0; op < 2; ++op) {
    SCOPED_TRACE(op);
    ASSERT_TRUE(c.Send(zoztest::CSQryPendingVerb("NODE2")));
    answer = c.Receive();
    ASSERT_TRUE(answer && answer->code() == 33u && answer->bytes.size() >= 49u) << server_->output();
    const std::string schedule = zoztest::TextAt(*answer, 8, 49);
    zoztest::Bytes start(answer->bytes.begin() + 12, answer->bytes.begin() + 19);
    ASSERT_TRUE(c.Send(zoztest::CSStartOpVerb("NODE2", schedule, start)));
    answer = c.Receive();
    ASSERT_TRUE(answer && answer->code() == 10u && answer->bytes.size() >= 5u) << server_->output();
    ASSERT_EQ(answer->bytes[4], 1) << schedule << server_->output();
    ASSERT_TRUE(c.BeginTxn());
    ASSERT_TRUE(c.BackIns(Object("NODE2", "/scheduled" + std::to_string(op)), zoztest::Pattern(3000, 5), true, false));
    auto end = c.EndTxn(1);
    ASSERT_TRUE(end.has_value() && end->vote == 1) << server_->output();
    ASSERT_TRUE(c.Send(zoztest::CSResultsVerb("NODE2", schedule, start, op != 0, op == 0 ? 12 : 0)));
    answer = c.Receive();
    ASSERT_TRUE(answer && answer->code() == 10u) << server_->output();
    // The operation's summary is cut when its data work ends, before its
    // results arrive.
    std::string rows = rowsWith(static_cast<size_t>(op) + 1);
    EXPECT_EQ(Count(rows, "YES"), 1u) << rows;
    EXPECT_EQ(Count(rows, "NO"), op == 0 ? 0u : 1u) << rows;
  }
  c.SignOff();
  EXPECT_TRUE(c.WaitClosed());
}

// The inventory audit of AUDIT DB with FIX=YES runs while a node's backup
// transaction is open: the audit ends, the backup commits, its objects read
// back, and a later audit without FIX finds nothing to report.
TEST_F(NodeBackupSystem, AnInventoryAuditDuringABackupLeavesACatalogueALaterAuditFindsClean) {
  auto node = Node("NODE2");
  std::map<std::string, zoztest::Bytes> sent;
  ASSERT_TRUE(node->BeginTxn());
  for (int i = 0; i < 4; ++i) {
    std::string ll = "/audited" + std::to_string(i);
    sent[ll] = zoztest::Pattern(static_cast<size_t>(1000 + 500 * i), static_cast<uint8_t>(40 + i));
    ASSERT_TRUE(node->BackIns(Object("NODE2", ll), sent[ll], false, false));
  }
  size_t from = server_->process()->out().size();
  ASSERT_TRUE(Type("audit db partition=inventory fix=yes", "AUDIT DB PARTITION=INVENTORY started as process"))
      << server_->output();
  auto committed = node->EndTxn(1);
  ASSERT_TRUE(committed.has_value()) << server_->output();
  EXPECT_EQ(committed->vote, 1) << "reason " << committed->reason << "\n" << server_->output();
  // The console wraps the end line; its last word marks it.
  ASSERT_TRUE(server_->process()->waitForOutput("examined.", 60000, from)) << server_->output();

  std::map<std::string, uint64_t> ids = Ids(*node, "NODE2", "/dir");
  for (const auto& [ll, bytes] : sent) {
    ASSERT_EQ(ids.count(ll), 1u) << ll << server_->output();
    EXPECT_EQ(SizeOf(ids[ll]).first, static_cast<int64_t>(bytes.size())) << ll;
  }
  auto off = node->SignOffEnhanced();
  EXPECT_TRUE(off.has_value());

  size_t later = server_->process()->out().size();
  ASSERT_TRUE(Type("audit db partition=inventory", "examined.")) << server_->output();
  std::string audit = zoztest::Flat(server_->process()->out().substr(later));
  EXPECT_NE(audit.find("completed"), std::string::npos) << audit;
  for (int n = 4159; n <= 4480; ++n) {
    if (n == 4307 || n == 4310) continue;
    char code[16];
    std::snprintf(code, sizeof code, "BQX%04d", n);
    EXPECT_EQ(audit.find(code), std::string::npos) << code << "\n" << audit;
  }
}

// A server killed (SIGKILL) while a node's second transaction was open: the
// stand-alone inventory audit of the program's AUDITDB mode on its database
// then finds nothing to report, and the server starts again on it.
TEST(NodeBackupKilled, TheInventoryAuditAfterAKillDuringABackupFindsNothingToRepair) {
  zoztest::TempDir dir;
  zoztest::ServerRole server(dir.path());
  zoztest::ServerRoleConfig config;
  config.extraOptions = "COMMTIMEOUT 600\nIDLETIMEOUT 600\n";
  config.program = zoztest::SelfPath();
  config.args = {"--gtest_filter=NodeBackupChild.DISABLED_Serve", "--gtest_also_run_disabled_tests"};
  config.setEnv["ZOZTEST_NODE_BACKUP"] = "1";
  ASSERT_TRUE(server.Start(config)) << server.output();
  auto type = [&](const std::string& command, const std::string& expected) {
    return zoztest::TypeAndWait(server, command, expected, 60000);
  };
  ASSERT_TRUE(type("define stgpool backuppool disk", "BQX2200I")) << server.output();
  ASSERT_TRUE(zoztest::DefineDiskVolume(
      server, "define volume backuppool " + server.dir() + "/backup1.dsm formatsize=8", 60000, 120000))
      << server.output();
  ASSERT_TRUE(type("register node NODE1 nodepw", "BQX2060I")) << server.output();
  std::remove((server.dir() + "/fs-seeded").c_str());
  zoztest::TellFile(server.dir() + "/seed-fs", "NODE1\n");
  int fsId = -2, mcId = 0, cgId = 0;
  for (int i = 0; i < 1200 && fsId < 0; ++i) {
    std::ifstream in(server.dir() + "/fs-seeded");
    if (!(in >> fsId >> mcId >> cgId)) {
      fsId = -2;
      server.process()->waitForOutput(std::string(1, '\x01'), 50);
    }
  }
  ASSERT_GE(fsId, 0) << server.output();

  zoztest::NodeClient node;
  ASSERT_NO_FATAL_FAILURE(
      zoztest::ConnectAndSignOn(node, server.port(), "NODE1", "NODEPW", [&] { return server.output(); }));
  auto object = [&](const std::string& ll) {
    zoztest::BackInsFields f;
    f.fsId = static_cast<uint32_t>(fsId);
    f.mcId = static_cast<uint32_t>(mcId);
    f.cgId = static_cast<uint32_t>(cgId);
    f.hl = "/dir";
    f.ll = ll;
    f.owner = "owner";
    f.objInfo = zoztest::ToBytes("attrs");
    return f;
  };
  ASSERT_TRUE(node.BeginTxn());
  ASSERT_TRUE(node.BackIns(object("/kept-a"), zoztest::Pattern(3000, 1), false, false));
  ASSERT_TRUE(node.BackIns(object("/kept-b"), zoztest::Pattern(70000, 2), false, false));
  auto committed = node.EndTxn(1);
  ASSERT_TRUE(committed.has_value()) << server.output();
  ASSERT_EQ(committed->vote, 1) << server.output();
  ASSERT_TRUE(node.BeginTxn());
  ASSERT_TRUE(node.BackIns(object("/lost"), zoztest::Pattern(50000, 3), false, false));
  server.Kill();

  zoztest::ProcOptions options;
  options.dir = server.dir();
  options.setEnv["ZOZUZAR_DIR"] = ZOZ_BINARY_DIR;
  options.timeoutMs = 120000;
  zoztest::ProcResult r = zoztest::RunProgram({"auditdb", "inventory", "detail=yes"}, options);
  std::string out = zoztest::Flat(r.out + r.err);
  EXPECT_EQ(r.status, 0) << out;
  for (const char* walked : {"BQX4136I", "BQX4138I", "BQX4137I"}) EXPECT_NE(out.find(walked), std::string::npos) << out;
  EXPECT_NE(out.find("ended"), std::string::npos) << out;
  for (int n = 4159; n <= 4480; ++n) {
    if (n == 4307 || n == 4310) continue;
    char code[16];
    std::snprintf(code, sizeof code, "BQX%04d", n);
    EXPECT_EQ(out.find(code), std::string::npos) << code << "\n" << out;
  }
}

}  // namespace
