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
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "contract/sm.h"
#include "tests/session/admin_test_support.h"
#include "tests/session/signon_test_support.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/stopped.h"
#include "tests/support/verb_client.h"

namespace {

constexpr const char* kAdmin = "BOSS";
constexpr const char* kPassword = "SECRETPW";
constexpr int kBoundMs = 60000;

class DbServerRestartSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database server leads a process group of its own, so that its
    // stop holds until the test continues it.
    zoztest::ServerRoleConfig server;
    server.serverName = "DBSRV";
    server.ownProcessGroup = true;
    ASSERT_TRUE(db_.StartWith(server, "AGENT1")) << db_.error();
    ASSERT_TRUE(Type(db_.server(), std::string("register admin ") + kAdmin + " " + kPassword, "BQX2068I"))
        << db_.server().output();
    ASSERT_TRUE(Type(db_.server(), std::string("grant authority ") + kAdmin + " classes=system", "BQX2076I"))
        << db_.server().output();
    // The agent: the built program in its own mode (no role word), its
    // SERVERNAME option naming the database server.
    zoztest::ServerRoleConfig config = db_.AgentConfig(agent_.dir());
    ASSERT_TRUE(agent_.Start(config)) << agent_.output() << db_.server().output();
  }

  void TearDown() override {
    if (agent_.process() != nullptr) {
      EXPECT_EQ(agent_.Halt(kBoundMs).status, 0) << agent_.output();
    }
    if (db_.server().process() != nullptr) db_.server().Halt(kBoundMs);
  }

  static bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
    return zoztest::TypeAndWait(server, command, expected, 30000);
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

  // Whether process `pid` shows as stopped within a bound (a stop signal
  // takes effect on its own time).
  static bool Stopped(int pid) { return zoztest::WaitStopped(pid, 5000); }

  // Commands over the session and one typed on the agent's console, each
  // refused with 2038 within `bound`.
  void ExpectRefusedWithin(zoztest::VerbClient& client, std::chrono::milliseconds bound, int commands = 3) {
    for (int attempt = 1; attempt <= commands + 1; ++attempt) {
      SCOPED_TRACE("command " + std::to_string(attempt));
      auto started = std::chrono::steady_clock::now();
      std::string text;
      if (attempt <= commands) {
        EXPECT_NE(Run(client, "query status", &text), 0) << text;
        EXPECT_NE(text.find("2038E"), std::string::npos) << text << agent_.Console();
      } else {
        EXPECT_TRUE(Type(agent_, "query status", "BQX2038E")) << agent_.Console();
      }
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      EXPECT_LT(took, bound) << took.count() << " ms";
    }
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

// While the database server is gone, a command at the agent that needs it is
// refused with 2038 within seconds (no wait for the server to come back),
// every time it is typed; once the server is back the same session runs it.
TEST_F(DbServerRestartSystem, CommandsAnswer2038PromptlyWhileTheServerIsGoneAndRunAgainAfterIt) {
  zoztest::VerbClient admin;
  ASSERT_EQ(SignOn(admin), 0) << agent_.Console() << db_.server().output();
  std::string text;
  ASSERT_EQ(Run(admin, "query status", &text), 0) << text << agent_.Console();

  ASSERT_EQ(db_.server().Kill().signal, SIGKILL);
  constexpr auto kPrompt = std::chrono::seconds(10);
  ExpectRefusedWithin(admin, kPrompt);

  ASSERT_TRUE(db_.Restart()) << db_.error();
  EXPECT_EQ(Run(admin, "query status", &text), 0) << text << agent_.Console();
  admin.Send(zoztest::ShortVerb(0x14));
}

// A database server that takes connections and bytes but answers nothing
// (stopped): each command is refused with 2038 within the bound of the
// exchanges a sound server answers at once, never left waiting; once the
// server answers again the same session runs commands.
TEST_F(DbServerRestartSystem, CommandsAnswer2038WithinABoundWhileTheServerAnswersNothing) {
  zoztest::VerbClient admin;
  ASSERT_EQ(SignOn(admin), 0) << agent_.Console() << db_.server().output();
  std::string text;
  ASSERT_EQ(Run(admin, "query status", &text), 0) << text << agent_.Console();

  db_.server().process()->signal(SIGSTOP);
  ASSERT_TRUE(Stopped(db_.server().process()->pid()));
  ExpectRefusedWithin(admin, std::chrono::milliseconds(SM_DB_SERVER_ANSWER_MS) + std::chrono::seconds(20), 1);
  db_.server().process()->signal(SIGCONT);
  EXPECT_EQ(Run(admin, "query status", &text), 0) << text << agent_.Console();
  admin.Send(zoztest::ShortVerb(0x14));
}

}  // namespace
