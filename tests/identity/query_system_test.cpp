// QUERY NODE and QUERY ADMIN in both roles. The database server is this test
// program started again in the server role on loopback; nodes and
// administrators are registered on its console. This process is the
// storage agent: its commands read every row from the database server, and
// its clock runs ten days ahead, so the day counts it shows differ from the
// server's by exactly that.
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "server/cc.h"
#include "contract/sm_outbound.h"
#include "table/tb.h"
#include "tests/command/command_output.h"
#include "tests/kernel/out_test_support.h"
#include "tests/session/dbclient_test_support.h"
#include "tests/support/own_identity.h"
#include "tests/support/server_role.h"
#include "tests/support/terminal_program.h"
#include "tests/support/server_role_child.h"

int kvoservMain(int argc, char** argv);
[[noreturn]] void kvoservExit(int code);

namespace {

using namespace outboundtest;

constexpr const char* kDbServer = "DBSRV1";
constexpr int64_t kTenDaysMs = 10LL * 24 * 3600 * 1000;

TEST(IdentityDbServerChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_DBSERVER") == nullptr) GTEST_SKIP();
  zoztest::RunServerRole();
}

// Dates and times as the output writes them, replaced by a mark.
std::string Masked(const std::string& text) {
  static const std::regex kDateTime("[0-9]{2}/[0-9]{2}/[0-9]{4}( +[0-9]{2}:[0-9]{2}:[0-9]{2})?");
  static const std::regex kTime("[0-9]{2}:[0-9]{2}:[0-9]{2}");
  return std::regex_replace(std::regex_replace(text, kDateTime, "<date>"), kTime, "<time>");
}

class QuerySystem : public dbclienttest::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    if (HasFatalFailure()) return;
    tbSetBackendVector(nullptr);
    UseRealExchanges(kDbServer);
    zoztest::ServerRoleConfig config;
    config.serverName = kDbServer;
    config.extraOptions = "COMMTIMEOUT 1000000\nIDLETIMEOUT 100000\n";
    config.devconfig = std::string("SET SERVERNAME ") + kDbServer + "\nSET SERVERPASSWORD " +
                       zoztest::StoredPasswordHex(kDbServer, kPeerServerPassword) +
                       "\nSET SERVERHLADDRESS 127.0.0.1\nDEFINE SERVER " + kThisServer +
                       " HLADDRESS=127.0.0.1 LLADDRESS=1500 SERVERPASSWORD=" +
                       zoztest::StoredPasswordHex(kThisServer, kOwnServerPassword) + "\n";
    config.program = zoztest::SelfPath();
    config.args = {"--gtest_filter=IdentityDbServerChild.DISABLED_Serve", "--gtest_also_run_disabled_tests"};
    config.setEnv["ZOZTEST_DBSERVER"] = "1";
    config.setEnv["ZOZ_PROGRAM"] = zoztest::SelfPath();
    setenv("ZOZ_PROGRAM", zoztest::SelfPath().c_str(), 1);
    server_ = std::make_unique<zoztest::ServerRole>(dir_.path());
    ASSERT_TRUE(server_->Start(config)) << server_->output();
    OutboundFixture::Define(kDbServer, server_->port());
  }
  void TearDown() override {
    pkSetClockForTest(1, 0);
    smHaltTbSessPool();
    if (server_ != nullptr && server_->process() != nullptr) server_->Halt();
    ClientFixture::TearDown();
  }

  // Types a command on the server's console and waits, bounded, for `until`
  // in its output; gives the output written meanwhile.
  std::string Type(const std::string& text, const std::string& until) {
    EXPECT_TRUE(server_->process()->writeInput(text + "\n"));
    std::string fresh;
    for (int i = 0; i < 300; ++i) {  // at most 30 seconds
      server_->Console(100);
      fresh = server_->process()->out().substr(seen_);
      if (fresh.find(until) != std::string::npos) break;
    }
    EXPECT_NE(fresh.find(until), std::string::npos) << text << "\n" << fresh;
    seen_ += fresh.size();
    return fresh;
  }

  // Runs a command in this process (the agent) as the console does.
  std::string Agent(const std::string& text, int* rc) {
    OutputStream* stream = outtest::Open(0, 1);
    admCmdDesc command{};
    command.outputStream = stream;
    command.commandText = text.c_str();
    command.commandLength = static_cast<int32_t>(text.size());
    std::snprintf(command.adminName, sizeof command.adminName, "SERVER_CONSOLE");
    *rc = admCommand(&command, 0, 1, 0, 0);
    outFlush(stream, 0, *rc);
    std::string out = cmdtest::ReadOutput(stream);
    outCloseStream(stream);
    return out;
  }

  zoztest::TempDir dir_;
  std::unique_ptr<zoztest::ServerRole> server_;
  size_t seen_ = 0;
};

TEST_F(QuerySystem, NodesAndAdministratorsAsBothRolesShowThem) {
  Type("REGISTER NODE ALPHA PW1 CONTACT=\"Jo's desk\" PASSEXP=30", "BQX2060I Node ALPHA");
  Type("REGISTER NODE BETA PW2 TYPE=SERVER USERID=NONE FORCEPWRESET=YES", "BQX2060I Node BETA");
  Type("REGISTER ADMIN ANN SECRET1", "ANN");
  Type("GRANT AUTHORITY ANN CLASSES=POLICY DOMAINS=STANDARD", "BQX");
  // The server's own console: registered today, so under one day.
  std::string server = zoztest::Flat(Type("QUERY NODE TYPE=ANY", "BETA   "));
  EXPECT_NE(server.find("ALPHA Unknown STANDARD Less than Less than No 1 1"), std::string::npos) << server;
  EXPECT_NE(server.find("BETA Unknown STANDARD Less than Unknown No 1"), std::string::npos) << server;
  server = zoztest::Flat(Type("QUERY ADMIN ANN", "Privilege"));
  EXPECT_NE(server.find("ANN Less than 1 Less than 1 No Policy"), std::string::npos) << server;

  pkSetClockForTest(1, kTenDaysMs);
  int rc = -1;
  std::string standard = Agent("QUERY NODE TYPE=ANY", &rc);
  ASSERT_EQ(rc, RC_OK) << standard << Console();
  const char* kStandard =
      "Node Name                     Platform     Policy Domain      Days Since     Days Since     Locked?\n"
      "                                           Name                     Last       Password\n"
      "                                                                  Access            Set\n"
      "-------------------------     --------     --------------     ----------     ----------     -------\n"
      "ALPHA                         Unknown      STANDARD                   10             10       No\n"
      "BETA                          Unknown      STANDARD                   10        Unknown       No\n";
  EXPECT_EQ(standard, kStandard);
  std::string detailed = Masked(Agent("QUERY NODE ALPHA FORMAT=DETAILED", &rc));
  ASSERT_EQ(rc, RC_OK);
  for (const char* line : {"Node Name: ALPHA", "Days Since Last Access: 10", "Days Since Password Set: 10",
                           "Contact: Jo's desk", "Password Expiration Period: 30 Day(s)",
                           "Registering Administrator: SERVER_CONSOLE", "Last Access Date/Time: <date>"})
    EXPECT_NE(zoztest::Flat(detailed).find(line), std::string::npos) << line << detailed;
  std::string gui = Agent("QUERY NODE BETA TYPE=SERVER FORMAT=GUI", &rc);
  ASSERT_EQ(rc, RC_OK);
  EXPECT_NE(gui.find("Days Since Password Set (GUI): -9,999"), std::string::npos) << gui;
  EXPECT_NE(gui.find("Days Since Last Access (GUI): 10"), std::string::npos) << gui;
  std::string macro = Agent("QUERY NODE * TYPE=ANY FORMAT=MACRO", &rc);
  ASSERT_EQ(rc, RC_OK);
  EXPECT_EQ(macro,
            "REGISTER NODE ALPHA **** \\\n     CONTACT='Jo''s desk' \\\n     DOMAIN=STANDARD \\\n     "
            "COMPRESSION=CLIENT \\\n     ARCHDELETE=YES \\\n     BACKDELETE=NO~~\n"
            "REGISTER NODE BETA **** \\\n     DOMAIN=STANDARD \\\n     COMPRESSION=CLIENT \\\n     "
            "ARCHDELETE=YES \\\n     TYPE='SERVER' \\\n     BACKDELETE=NO~~\n");

  std::string admins = Agent("QUERY ADMIN", &rc);
  ASSERT_EQ(rc, RC_OK) << admins;
  const char* kAdmins =
      "Administrator        Days Since       Days Since      Locked?       Privilege Classes\n"
      "Name                Last Access     Password Set\n"
      "--------------     ------------     ------------     ----------     -----------------------\n"
      "ALPHA                        10               10         No         Client Owner\n"
      "ANN                          10               10         No         Policy\n"
      "SERVER_CONSOLE                                           No         System\n";
  EXPECT_EQ(admins, kAdmins);
  std::string adminMacro = Agent("QUERY ADMIN * FORMAT=MACRO", &rc);
  ASSERT_EQ(rc, RC_OK);
  EXPECT_EQ(adminMacro,
            "REGISTER ADMIN ALPHA **** \\\n     CONTACT=\"Jo's desk\"~\n"
            "REGISTER ADMIN ANN ****~GRANT AUTHORITY ANN \\\n     DOMAINS=STANDARD~\n"
            "GRANT AUTHORITY SERVER_CONSOLE \\\n     CLASSES=SYSTEM~\n");
  std::string adminGui = Agent("QUERY ADMIN SERVER_CONSOLE FORMAT=GUI", &rc);
  ASSERT_EQ(rc, RC_OK);
  EXPECT_NE(adminGui.find("-9,998"), std::string::npos) << adminGui;
  std::string adminDetailed = Masked(Agent("QUERY ADMIN ANN FORMAT=DETAILED", &rc));
  ASSERT_EQ(rc, RC_OK);
  EXPECT_NE(adminDetailed.find("STANDARD"), std::string::npos) << adminDetailed;
  EXPECT_NE(adminDetailed.find("SERVER_CONSO-"), std::string::npos) << adminDetailed;

  // A node command is the database server's: the agent refuses it.
  std::string refused = Agent("REGISTER NODE GAMMA PW3", &rc);
  EXPECT_EQ(rc, RC_NOTAVAILABLE) << refused;
  EXPECT_NE(refused.find("BQX3604"), std::string::npos) << refused;
}

}  // namespace
