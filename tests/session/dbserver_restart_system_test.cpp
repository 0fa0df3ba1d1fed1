// The database server killed (SIGKILL) and started again under a running
// storage agent, all real processes on loopback: the built program in the
// server role as the database server (its definition of the agent written by
// the program's own SETSTORAGESERVER mode), the built program as the agent,
// an administrator registered on the database server's console and signed
// on to the agent over TCP/IP with the project's verb client. The server
// keeps its definitions, with the validation key the agent's first sign-on
// stored, as catalogue rows: after the restart the agent's pool signs on
// again with the key it holds, and the administrator signs on to the agent
// again and runs a command.
#include <csignal>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "session/sm.h"
#include "tests/session/admin_test_support.h"
#include "tests/session/signon_test_support.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/verb_client.h"

namespace {

constexpr const char* kAdmin = "BOSS";
constexpr const char* kPassword = "SECRETPW";
constexpr int kBoundMs = 60000;

class DbServerRestartSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.Start("AGENT1")) << db_.error();
    ASSERT_TRUE(Type(db_.server(), std::string("register admin ") + kAdmin + " " + kPassword, "BQX2068I"))
        << db_.server().output();
    ASSERT_TRUE(Type(db_.server(), std::string("grant authority ") + kAdmin + " classes=system", "BQX2076I"))
        << db_.server().output();
    // The agent: the built program in its own mode (no role word), its
    // SERVERNAME option naming the database server.
    zoztest::ServerRoleConfig config;
    config.serverName = "DBSRV";
    config.devconfig = db_.agentDevconfig();
    config.args = {"-o", agent_.dir() + "/kvosta.opt"};
    ASSERT_TRUE(agent_.Start(config)) << agent_.output() << db_.server().output();
  }

  void TearDown() override {
    if (agent_.process() != nullptr) {
      EXPECT_EQ(agent_.Halt(kBoundMs).status, 0) << agent_.output();
    }
    if (db_.server().process() != nullptr) db_.server().Halt(kBoundMs);
  }

  static bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
    size_t from = server.process()->out().size();
    return server.process()->writeInput(command + "\n") && server.process()->waitForOutput(expected, 30000, from);
  }

  // Identify, SignOn as an administrative session and the password
  // exchange: the SignOnResp result byte (0 accepted), -1 without an answer.
  int SignOn(zoztest::VerbClient& client) {
    if (!client.Connect(agent_.port()) || !client.Send(zoztest::IdentifyVerb())) return -1;
    std::optional<zoztest::Verb> identified = client.Receive(kBoundMs);
    if (!identified || identified->code() != 0x1Eu) return -1;
    zoztest::SignOnFields fields;
    fields.sessType = SM_SESS_ADMIN;
    fields.clientKind = SM_CLIENT_ADMIN;
    fields.level = 103;
    fields.name = kAdmin;
    if (!client.Send(zoztest::SignOnVerb(fields))) return -1;
    std::optional<zoztest::Verb> answer = client.Receive(kBoundMs);
    if (!answer || answer->code() != 0x1Cu || answer->bytes.size() <= 15) return -1;
    if (answer->bytes[8] != 0) return answer->bytes[8];
    if (answer->bytes[15] != 0) {
      if (!signontest::ClientProve(client, kPassword, zoztest::Pattern(8, 5))) return -2;
      if (!client.Receive(kBoundMs).has_value()) return -1;
    }
    return 0;
  }

  // A command over the session: its return code (-1 without its end).
  int Run(zoztest::VerbClient& client, const std::string& command, std::string* text = nullptr) {
    if (!client.Send(admintest::AdmCmdVerb(command))) return -1;
    admintest::CommandOutput out = admintest::Collect(client, kBoundMs);
    if (text != nullptr) *text = out.Text();
    return out.ended ? out.rc : -1;
  }

  zoztest::AgentsDatabaseServer db_;
  zoztest::ServerRole agent_;
};

TEST_F(DbServerRestartSystem, TheAgentAndItsAdministratorSignOnAgainAfterTheServerIsKilledAndStarted) {
  zoztest::VerbClient before;
  ASSERT_EQ(SignOn(before), 0) << agent_.Console() << db_.server().output();
  std::string text;
  ASSERT_EQ(Run(before, "query status", &text), 0) << text << agent_.Console();

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round));
    ASSERT_EQ(db_.server().Kill().signal, SIGKILL);
    // Meanwhile a new sign-on cannot reach the administrator's row: refused,
    // never taken for a wrong password, and the agent stays up.
    zoztest::VerbClient meanwhile;
    EXPECT_NE(SignOn(meanwhile), 0);

    ASSERT_TRUE(db_.Restart()) << db_.error();
    zoztest::VerbClient after;
    ASSERT_EQ(SignOn(after), 0) << agent_.Console() << db_.server().output();
    EXPECT_EQ(Run(after, "query status", &text), 0) << text << agent_.Console();
    // The session signed on before the kill goes on as well.
    EXPECT_EQ(Run(before, "query status", &text), 0) << text << agent_.Console();
    after.Send(zoztest::ShortVerb(0x14));  // SignOff
  }
  std::string agentOutput = agent_.Console();
  // The agent never met a validation key the server did not know.
  EXPECT_EQ(agentOutput.find("validation keys do not match"), std::string::npos) << agentOutput;
  before.Send(zoztest::ShortVerb(0x14));
}

}  // namespace
