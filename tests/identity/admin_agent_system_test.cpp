// The administrator sign-on services in the storage agent, whose rows and
// locks are its database server's: the server is this test program started
// again as the program in the server role on loopback; its console registers
// the administrator and grants it authority; this process is the agent and
// opens the administrator, counts its failed sign-ons up to the limit and
// finds it locked on the server's row, through the real database-server
// client; an administrator signs on to the agent's administrative session
// over a loopback socket with the protocol client and is refused a SET; a
// SET of the agent is rolled back or committed on the server's row.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "identity/ident.h"
#include "identity/option_sets.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "server/cc.h"
#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"
#include "startup/adm_init_int.h"
#include "contract/admstart.h"
#include "table/tb.h"
#include "table/tb_int.h"
#include "tests/schedule/command_runner.h"
#include "tests/session/dbclient_test_support.h"
#include "tests/session/dbserver_test_support.h"
#include "tests/session/signon_test_support.h"
#include "tests/support/own_identity.h"
#include "tests/support/server_role.h"
#include "tests/support/server_role_child.h"

int kvoservMain(int argc, char** argv);
[[noreturn]] void kvoservExit(int code);

namespace {

using namespace outboundtest;
using dbservertest::kDbServer;

TEST(AdminDbServerChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_ADMIN_DBSERVER") == nullptr) GTEST_SKIP();
  zoztest::RunServerRole();
}

class AdminAgentSystem : public dbclienttest::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    if (HasFatalFailure()) return;
    UseRealClient(kDbServer);
    tbSetBackendVector(nullptr);
    tb::SmDbClientTablesInit();
    smSetServExchangeVector(nullptr);
    ccInitServExchanges();
    zoztest::ServerRoleConfig& config = config_;
    config.serverName = kDbServer;
    config.extraOptions = "COMMTIMEOUT 1000000\nIDLETIMEOUT 100000\n";
    config.devconfig = std::string("SET SERVERNAME ") + kDbServer + "\nSET SERVERPASSWORD " +
                       zoztest::StoredPasswordHex(kDbServer, kPeerServerPassword) +
                       "\nSET SERVERHLADDRESS 127.0.0.1\nDEFINE SERVER " + kThisServer +
                       " HLADDRESS=127.0.0.1 LLADDRESS=1500 SERVERPASSWORD=" +
                       zoztest::StoredPasswordHex(kThisServer, kOwnServerPassword) + "\n";
    config.program = zoztest::SelfPath();
    config.args = {"--gtest_filter=AdminDbServerChild.DISABLED_Serve", "--gtest_also_run_disabled_tests"};
    config.setEnv["ZOZTEST_ADMIN_DBSERVER"] = "1";
    ASSERT_TRUE(server_.Start(config)) << server_.output();
    OutboundFixture::Define(kDbServer, server_.port());
    PackedDate now;
    LocalDate(&now);
    ASSERT_EQ(admInitPart1(0, now), 0);
  }
  void TearDown() override {
    adm::DropVarsForTest();
    smHaltTbSessPool();
    tbSetBackendVector(nullptr);
    if (server_.process() != nullptr) {
      zoztest::ProcResult r = server_.Halt();
      EXPECT_EQ(r.status, 0) << server_.output();
    }
    ClientFixture::TearDown();
  }
  // Types a command on the server's console and waits for `expected`.
  bool Type(const std::string& command, const std::string& expected) {
    int before = zoztest::Occurrences(server_.output(), expected);
    if (!server_.process()->writeInput(command + "\n")) return false;
    return dbservertest::Poll([&] {
      server_.process()->waitForOutput(std::string(1, '\x01'), 50);
      return zoztest::Occurrences(server_.output(), expected) > before;
    });
  }
  static int Open(const char* name, std::string* password) {
    char clear[ADM_PASSWORD_SIZE] = {};
    char notice[ADM_NOTICE_SIZE] = {};
    int length = 0, expired = -1;
    PackedDate last{};
    int rc = admOpenAdmin(name, clear, &length, &expired, &last, notice);
    if (password != nullptr) password->assign(clear, static_cast<size_t>(length > 0 ? length : 0));
    if (rc == 0) admCloseAdmin(name);
    return rc;
  }

  zoztest::ServerRoleConfig config_;
  zoztest::ServerRole server_;
};

TEST_F(AdminAgentSystem, TheAgentSignsAnAdministratorOnAndLocksItOnTheServersRow) {
  ASSERT_TRUE(Type("register admin a1 secret", "BQX2068I")) << server_.output();
  ASSERT_TRUE(Type("grant authority a1 classes=operator", "BQX2082I")) << server_.output();
  std::string password;
  ASSERT_EQ(Open("A1", &password), 0) << Console();
  EXPECT_EQ(password, "SECRET");
  EXPECT_EQ(Open("NOSUCH", nullptr), ADM_ADMIN_NOT_REGISTERED);

  // Three wrong passwords with the server's limit of 3: the third locks A1
  // (the console administrator still holds system authority). The limit is
  // the server's, set there after the agent read its attributes: the
  // agent's own record, left at 0, does not count.
  ASSERT_TRUE(Type("set invalidpwlimit 3", "BQX2175I")) << server_.output();
  admGetVars()->invalidPwLimit = 0;
  EXPECT_EQ(admUpdateAdminSignOn("A1", 0), 0);
  EXPECT_EQ(admUpdateAdminSignOn("A1", 0), 0);
  EXPECT_EQ(admUpdateAdminSignOn("A1", 0), ADM_ADMIN_LOCKED) << Console();
  EXPECT_NE(Console().find("BQX2178W"), std::string::npos) << Console();
  EXPECT_EQ(Open("A1", nullptr), ADM_ADMIN_LOCKED);
  // The lock is the server's: its console unlocks A1 and the agent opens it.
  ASSERT_TRUE(Type("unlock admin a1", "BQX2074I")) << server_.output();
  EXPECT_EQ(Open("A1", nullptr), 0) << Console();
}

TEST_F(AdminAgentSystem, TheAgentsSetChecksAuthorityOnTheServerAndChangesNothingUntilCommit) {
  ASSERT_EQ(procInit(), 0);
  ASSERT_EQ(TrInitMem(), 0);
  TrInitThrd();
  ASSERT_TRUE(Type("register admin a1 secret", "BQX2068I")) << server_.output();
  ASSERT_TRUE(Type("grant authority a1 classes=operator", "BQX2082I")) << server_.output();
  admCmdDesc command{};
  schedtest::Outcome out = schedtest::RunCommand(&command, "set invalidpwlimit 5", "A1", 1, 0);
  EXPECT_EQ(out.rc, RC_NOAUTH) << out.text;
  EXPECT_NE(out.text.find("BQX2035E"), std::string::npos) << out.text;
  out = schedtest::RunCommand(&command, "set invalidpwlimit 5", "SERVER_CONSOLE", 0, 0);
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_EQ(admGetVars()->invalidPwLimit, 0);
  out = schedtest::RunCommand(&command, "rollback", "SERVER_CONSOLE", 0, 0);
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_EQ(admGetVars()->invalidPwLimit, 0) << "rolled back";
  command = admCmdDesc{};
  out = schedtest::RunCommand(&command, "set invalidpwlimit 4", "SERVER_CONSOLE", 1, 0);
  EXPECT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_EQ(admGetVars()->invalidPwLimit, 4);
  admCleanupTxn(&command);
  // The server's row holds it: its next start loads it.
  zoztest::ProcResult r = server_.Halt();
  ASSERT_EQ(r.status, 0) << server_.output();
  ASSERT_TRUE(server_.Start(config_)) << server_.output();
  ASSERT_TRUE(Type("query status", "Minimum Password")) << server_.output();
  std::string shown = zoztest::Flat(server_.output());
  EXPECT_TRUE(std::regex_search(shown, std::regex("Attempt Limit: +4 "))) << shown;
}

}  // namespace

namespace {

// The administrator signs on to the agent's administrative session on a
// loopback socket with the protocol client (SignOn, the DES proof), runs a
// command it lacks the authority for and signs off; wrong passwords count
// on the server's row.
TEST_F(AdminAgentSystem, AnAdministratorSignsOnOverTheSocketAndIsRefusedASet) {
  ASSERT_EQ(procInit(), 0);
  ASSERT_EQ(TrInitMem(), 0);
  TrInitThrd();
  ASSERT_TRUE(Type("register admin a1 secret", "BQX2068I")) << server_.output();
  ASSERT_TRUE(Type("grant authority a1 classes=operator", "BQX2082I")) << server_.output();
  // The settings of the server's row, as the agent's start-up loads them.
  admGetVars()->authentication = 1;
  admGetVars()->passExpiration = 90;
  // The server's limit, which the agent reads at each check.
  ASSERT_TRUE(Type("set invalidpwlimit 3", "BQX2175I")) << server_.output();
  admGetVars()->invalidPwLimit = 0;
  auto session = [&](const std::string& password, const std::function<void(zoztest::VerbClient&)>& work) {
    int fd = -1, peerFd = -1;
    ASSERT_TRUE(zoztest::SocketPair(&fd, &peerFd));
    zoztest::VerbClient peer(peerFd);
    SessionDescriptor* s = signontest::NewSocketSession(&fd, 9);
    s->sessType = SM_SESS_ADMIN;
    s->clientKind = SM_CLIENT_ADMIN;
    s->authRequired = 1;
    std::snprintf(s->nodeName, sizeof(s->nodeName), "%s", "A1");
    std::snprintf(s->platform, sizeof(s->platform), "%s", "Linux86");
    std::thread server([s] { DoAdminGeneral(s); });
    auto signOn = peer.Receive();
    bool accepted = signOn && signOn->code() == VERB_SignOnResp && signOn->bytes[8] == SIGNON_ACCEPTED;
    if (accepted && signontest::ClientProve(peer, password, signontest::Random8(5))) {
      auto result = peer.Receive();
      bool ok = result && result->code() == VERB_AuthResult && result->bytes[11] == SM_AUTHRESULT_SUCCESS;
      if (ok) work(peer);
    }
    peer.Send(zoztest::ShortVerb(0x14));  // SignOff
    peer.ShutdownWrite();
    server.join();
    signontest::FreeSocketSession(s);
    close(fd);
  };
  std::string output;
  session("SECRET", [&](zoztest::VerbClient& peer) {
    std::string text = "set invalidpwlimit 5";
    Bytes body(6, 0);
    body[3] = static_cast<uint8_t>(text.size());
    body[4] = 1;  // implied commit
    for (char c : text) body.push_back(static_cast<uint8_t>(c));
    ASSERT_TRUE(peer.Send(zoztest::ShortVerb(0xF0, body)));
    Bytes relayed;
    for (;;) {
      auto v = peer.Receive();
      ASSERT_TRUE(v.has_value());
      ASSERT_EQ(v->code(), 0xF1u);
      Bytes part = v->body();
      relayed.insert(relayed.end(), part.begin(), part.end());
      if (relayed.size() >= 7 && relayed[relayed.size() - 7] == 255) break;
    }
    output.assign(relayed.begin(), relayed.end());
    EXPECT_EQ(relayed[relayed.size() - 6] * 256 + relayed[relayed.size() - 5], RC_NOAUTH);
  });
  EXPECT_NE(output.find("BQX2035E"), std::string::npos) << output << Console();
  EXPECT_EQ(admGetVars()->invalidPwLimit, 3);
  // One wrong password at the server itself and two through the agent lock
  // A1 on the server's row: both count against the server's one limit.
  {
    zoztest::VerbClient direct;
    ASSERT_TRUE(direct.Connect(server_.port()));
    ASSERT_TRUE(direct.Send(zoztest::IdentifyVerb()));
    ASSERT_TRUE(direct.Receive().has_value()) << server_.output();
    zoztest::SignOnFields fields;
    fields.sessType = SM_SESS_ADMIN;
    fields.clientKind = SM_CLIENT_ADMIN;
    fields.level = 103;
    fields.name = "A1";
    ASSERT_TRUE(direct.Send(zoztest::SignOnVerb(fields)));
    auto answer = direct.Receive();
    ASSERT_TRUE(answer && answer->code() == VERB_SignOnResp && answer->bytes[8] == SIGNON_ACCEPTED)
        << server_.output();
    ASSERT_TRUE(signontest::ClientProve(direct, "WRONG", signontest::Random8(3)));
    auto result = direct.Receive();
    ASSERT_TRUE(result && result->code() == VERB_AuthResult) << server_.output();
    EXPECT_NE(result->bytes[11], SM_AUTHRESULT_SUCCESS);
    ASSERT_TRUE(dbservertest::Poll([&] {
      server_.process()->waitForOutput(std::string(1, '\x01'), 50);
      return server_.output().find("BQX2177W") != std::string::npos;
    })) << server_.output();
  }
  EXPECT_EQ(Open("A1", nullptr), 0) << "not locked yet";
  for (int i = 0; i < 2; ++i) session("WRONG", [](zoztest::VerbClient&) { FAIL() << "signed on"; });
  EXPECT_NE(Console().find("BQX2178W"), std::string::npos) << Console();
  EXPECT_EQ(Open("A1", nullptr), ADM_ADMIN_LOCKED);
}

// A client session's option query in the agent reads the node, its set and
// the set's options from the database server: the server's console defines
// them; an option received unchecked (stored through the agent's receiving
// service) is passed over with 34; a set without options answers 28 at once.
TEST_F(AdminAgentSystem, ASessionReadsItsNodesOptionSetFromTheServer) {
  ASSERT_EQ(procInit(), 0);
  ASSERT_EQ(TrInitMem(), 0);
  TrInitThrd();
  ASSERT_TRUE(Type("define cloptset clients", "BQX2046I")) << server_.output();
  ASSERT_TRUE(Type("define cloptset nothing", "BQX2046I")) << server_.output();
  ASSERT_TRUE(Type("define clientopt clients domain /home force=yes", "BQX2050I")) << server_.output();
  ASSERT_TRUE(Type("register node n1 secret userid=none cloptset=clients", "BQX2060I")) << server_.output();
  ASSERT_TRUE(Type("register node n2 secret userid=none cloptset=nothing", "BQX2060I")) << server_.output();
  auto inTxn = [](const std::function<void(tmTxnDesc*)>& body) {
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    body(t);
    EXPECT_EQ(tmEnd(t), 0);
  };
  inTxn([](tmTxnDesc* t) { EXPECT_EQ(admAddClientOption(t, "CLIENTS", "PASSWORDACCESS", 0, "generate", 0), 0); });
  struct Expect {
    int rc;
    int number;
    const char* value;
  };
  auto query = [&](const char* node, const std::vector<Expect>& wanted) {
    SCOPED_TRACE(node);
    inTxn([&](tmTxnDesc* t) {
      OptSetQuery q{};
      ASSERT_EQ(admGetNodeIdForNodeName(t, node, &q.nodeId), 0);
      ASSERT_EQ(admOpenOptSetQuery(t, &q), 0) << Console();
      for (const Expect& e : wanted) {
        EXPECT_EQ(admGetNextOption(&q), e.rc) << Console();
        EXPECT_EQ(q.optionNumber, e.number);
        EXPECT_EQ(std::string(q.value != nullptr ? q.value : "", static_cast<size_t>(q.valueLength)), e.value);
      }
      EXPECT_EQ(admCloseOptSetQuery(&q), 0);
    });
  };
  query("N1", {{0, 167, "/home"}, {34, 0, "generate"}, {28, 0, ""}});
  query("N2", {{28, 0, ""}});
  EXPECT_NE(Console().find("BQX0119W"), std::string::npos) << Console();
}

}  // namespace

namespace {

// The AUDITDB mode's administration audit in the agent: every row it reads,
// locks, repairs and deletes is the database server's.
TEST_F(AdminAgentSystem, TheAgentsAuditReportsAndRepairsTheServersRows) {
  ASSERT_TRUE(Type("register node n1 secret", "BQX2060I")) << server_.output();
  auto write = [](const char* table, std::vector<ColumnVector> row) {
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), 0);
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, table, &h), 0) << table;
    ASSERT_EQ(tbInsert(h, row.data()), 0) << table;
    ASSERT_EQ(tmEnd(t), 0) << table;
  };
  std::vector<ColumnVector> attr(ADM_EXT_ATTR_COLUMNS);
  attr[0] = tbInt32Column(7);
  attr[1] = tbBytesColumn("N1", 2);
  write("Extended.Attrs", attr);
  std::vector<ColumnVector> orphan(6);
  orphan[0] = tbInt32Column(99);
  write("Policy.Administrators", orphan);
  if (HasFatalFailure()) return;

  auto audit = [&](int fix) {
    AuditControl control{};
    control.one = 1;
    control.fix = fix;
    control.detail = 1;
    Console();  // what came before
    int rc = admAudit("AUDITDB", 0, &control);
    std::string text = Console();
    EXPECT_EQ(rc, 0) << text;
    EXPECT_GT(control.recordsProcessed.load(), 3u);
    return text;
  };
  std::string report = audit(0);
  for (const char* n : {"BQX4442W", "BQX4065W"}) EXPECT_NE(report.find(n), std::string::npos) << n << report;
  EXPECT_EQ(report.find("BQX4443W"), std::string::npos) << report;
  std::string fixed = audit(1);
  for (const char* n : {"BQX4443W", "BQX4066W"}) EXPECT_NE(fixed.find(n), std::string::npos) << n << fixed;
  std::string again = audit(0);
  for (const char* n : {"BQX4442W", "BQX4065W"}) EXPECT_EQ(again.find(n), std::string::npos) << n << again;
}

}  // namespace
