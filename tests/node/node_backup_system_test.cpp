// A client node backs up through its session on the running server: this
// test program started again as the program in the server role on loopback,
// the node registered on its console and its file space added in the
// server's own process; the test is the node, through the project's client
// node over TCP/IP. A transaction of objects commits or is refused with the
// reason of its first failure, verbs out of sequence and too many verbs end
// the session, and the sessions of one client operation write one summary.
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

#include "identity/adm.h"
#include "inventory/im.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "policy/pm.h"
#include "session/sm.h"
#include "tests/session/admin_test_support.h"
#include "tests/support/node_client.h"
#include "tests/support/own_identity.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/terminal_program.h"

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

std::atomic<int> gSeeding{0};

void Answer(int fsId, int mcId = 0, int cgId = 0) {
  std::ofstream("fs-seeded.tmp") << fsId << " " << mcId << " " << cgId << "\n";
  std::rename("fs-seeded.tmp", "fs-seeded");
  gSeeding = 0;
}

int SeedFileSpace(void*) {
  std::string name;
  std::ifstream("seed-fs") >> name;
  std::remove("seed-fs");
  int32_t nodeId = -1, fsId = -1;
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) == 0) {
    int rc = admGetNodeIdForNodeName(txn, name.c_str(), &nodeId);
    if (rc == 0) rc = imAddFs(txn, nodeId, "/fs", 3, "EXT4", 4, nullptr, 0, '/', 0, 0, 0, 0, 0);
    if (rc == 0) rc = imGetFsId(txn, nodeId, "/fs", 3, &fsId);
    // The default management class of the node's domain and its backup
    // copy group, which the client names by id.
    uint32_t domain = 0;
    int32_t cgId = 0;
    if (rc == 0 && (rc = pmOpenDomain(nodeId, &domain)) == 0) {
      rc = pmGetCgIdByDomainId(domain, PM_DEFAULT_MC_ID, 1, &cgId);
      pmCloseDomain(domain);
    }
    if (rc == 0 && tmEnd(txn) == 0) {
      Answer(fsId, PM_DEFAULT_MC_ID, cgId);
      return 0;
    }
    if (rc != 0) tmAbort(txn);
  }
  Answer(-1);
  return 0;
}

TEST(NodeBackupChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_NODE_BACKUP") == nullptr) GTEST_SKIP();
  std::thread([] {
    struct stat st;
    for (int i = 0; i < 12000; ++i) {
      if (gSeeding == 0 && stat("seed-fs", &st) == 0 && smInitializationIsComplete()) {
        gSeeding = 1;
        int number = 0;
        pkBeginNamedThread(SeedFileSpace, nullptr, nullptr, &number, "SeedFileSpace");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }).detach();
  char program[4096];
  ssize_t n = readlink("/proc/self/exe", program, sizeof(program) - 1);
  program[n > 0 ? n : 0] = '\0';
  char role[] = "-serverrole";
  char* argv[] = {program, role, nullptr};
  kvoservExit(kvoservMain(2, argv));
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
    for (const char* node : {"NODE1", "NODE2"}) {
      ASSERT_TRUE(Type(std::string("register node ") + node + " nodepw", "BQX2060I")) << server_->output();
      ASSERT_GE(SeedFs(node), 0) << server_->output();
    }
  }
  static void TearDownTestSuite() {
    if (server_ != nullptr && server_->process() != nullptr) {
      zoztest::ProcResult r = server_->Halt();
      EXPECT_EQ(r.status, 0) << server_->output();
    }
    delete server_;
    server_ = nullptr;
  }

  static bool Type(const std::string& command, const std::string& expected) {
    size_t from = server_->process()->out().size();
    return server_->process()->writeInput(command + "\n") &&
           server_->process()->waitForOutput(expected, 60000, from);
  }
  // The console's answer to a command, up to `until`.
  // The text of a SELECT run over an administrative session (SQL cannot be
  // issued from the console).
  static std::string Ask(const std::string& command) {
    zoztest::VerbClient client;
    if (!client.Connect(server_->port()) || !client.Send(zoztest::IdentifyVerb())) return "";
    if (!client.Receive()) return "";
    zoztest::SignOnFields fields;
    fields.sessType = SM_SESS_ADMIN;
    fields.clientKind = SM_CLIENT_ADMIN;
    fields.level = 103;
    fields.name = "SQLADMIN";
    if (!client.Send(zoztest::SignOnVerb(fields))) return "";
    std::optional<zoztest::Verb> answer = client.Receive();
    if (!answer || answer->code() != 0x1Cu || answer->bytes.size() < 16 || answer->bytes[8] != 0) return "";
    if (answer->bytes[15] != 0 && (!zoztest::ClientProve(client, "SQLPW", zoztest::Random8(5)) || !client.Receive()))
      return "";
    if (!client.Send(admintest::AdmCmdVerb(command))) return "";
    // The rows of a table record are searched as the bytes they are.
    admintest::CommandOutput out = admintest::Collect(client);
    std::string text;
    for (const admintest::Record& r : out.records) text += std::string(r.bytes.begin(), r.bytes.end()) + "\n";
    return text;
  }
  static int SeedFs(const std::string& node) {
    std::string dir = server_->dir();
    std::remove((dir + "/fs-seeded").c_str());
    std::ofstream(dir + "/seed-fs") << node << "\n";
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

  // A signed-on client node.
  static std::unique_ptr<zoztest::NodeClient> Node(const std::string& name = "NODE1", uint16_t affinity = 0) {
    auto client = std::make_unique<zoztest::NodeClient>();
    EXPECT_TRUE(client->Connect(server_->port()));
    zoztest::NodeSignOnOptions o;
    o.name = name;
    o.password = "NODEPW";
    o.affinityId = affinity;
    zoztest::NodeSignOn outcome;
    EXPECT_TRUE(client->SignOn(o, &outcome))
        << "result " << outcome.result << " auth " << outcome.authResult << "\n" << server_->output();
    return client;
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

  // Objects without data commit with vote 1, from both insert verbs.
  ASSERT_TRUE(node->BeginTxn());
  ASSERT_TRUE(node->BackIns(Object("NODE1", "/empty-a"), {}, false, false));
  ASSERT_TRUE(node->BackIns(Object("NODE1", "/empty-b"), {}, true, true));
  auto committed = node->EndTxn(1);
  ASSERT_TRUE(committed.has_value()) << server_->output();
  EXPECT_EQ(committed->code, 19u);
  EXPECT_EQ(committed->vote, 1) << "reason " << committed->reason << "\n" << server_->output();

  // The client votes abort: reason 3.
  ASSERT_TRUE(node->BeginTxn());
  ASSERT_TRUE(node->BackIns(Object("NODE1", "/voted"), {}, false, false));
  auto voted = node->EndTxn(2);
  ASSERT_TRUE(voted.has_value());
  EXPECT_EQ(voted->vote, 2);
  EXPECT_EQ(voted->reason, 3);

  // Objects with data of 1 byte, 4 KiB and 1 MiB + 13 bytes in Data and
  // ExtendedData verbs: the destination pool of their class is not defined
  // on this server, so the first insert fails (reason 29), the data of every
  // insert are read and discarded, and EndTxnEnhanced answers vote 2 with
  // the first reason.
  ASSERT_TRUE(node->BeginTxnEnhanced(1 << 20, 0));
  ASSERT_TRUE(node->BackIns(Object("NODE1", "/one"), zoztest::Pattern(1, 3), false, false));
  ASSERT_TRUE(node->BackIns(Object("NODE1", "/four-k"), zoztest::Pattern(4096, 5), true, false));
  ASSERT_TRUE(node->BackIns(Object("NODE1", "/mib"), zoztest::Pattern((1 << 20) + 13, 7), true, true));
  ASSERT_TRUE(node->BackIns(Object("NODE1", "/after-failure"), {}, false, false));
  auto refused = node->EndTxn(1, true);
  ASSERT_TRUE(refused.has_value()) << server_->output();
  EXPECT_EQ(refused->code, 60u);
  EXPECT_EQ(refused->vote, 2);
  EXPECT_EQ(refused->reason, 29);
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
  EXPECT_EQ(rows.find("/voted"), std::string::npos) << rows;
  EXPECT_EQ(rows.find("/after-failure"), std::string::npos) << rows;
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
  std::string before = Ask("select activity from summary where activity='BACKUP'");
  auto backup = [&](const std::string& name, uint16_t affinity, const std::string& ll) {
    auto node = Node(name, affinity);
    EXPECT_TRUE(node->BeginTxn());
    EXPECT_TRUE(node->BackIns(Object(name, ll), {}, false, false));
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
  // Each session wrote its accounting line. Objects without data move no
  // bytes, so no BACKUP summary row is cut for them.
  for (int i = 0; i < 600 && (lines("NODE1") < node1 + 4 || lines("NODE2") < node2 + 1); ++i)
    server_->process()->waitForOutput(std::string(1, '\x01'), 50);
  EXPECT_EQ(lines("NODE1"), node1 + 4);
  EXPECT_EQ(lines("NODE2"), node2 + 1);
  std::string after = Ask("select activity from summary where activity='BACKUP'");
  EXPECT_EQ(Count(after, "BACKUP"), Count(before, "BACKUP"));
}

}  // namespace
