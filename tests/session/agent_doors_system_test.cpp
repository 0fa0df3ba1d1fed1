// The storage agent's session doors against strangers: the agent
// program with its database server (the program in the server role) on
// loopback. Wrong passwords of the project's administrative client, which
// hangs up once its side shows the exchange failed, count on the server's
// row and are logged at the agent.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/admin_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

constexpr int kBoundMs = 120000;

class AgentDoors : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.Start("AGENT1")) << db_.error();
    zoztest::ServerRoleConfig agent = db_.AgentConfig(agent_.dir());  // the option names the database server
    agent.extraOptions = "COMMTIMEOUT 60\n";
    ASSERT_TRUE(agent_.Start(agent)) << agent_.output() << Server().output();
  }
  void TearDown() override {
    if (agent_.process() != nullptr) {
      EXPECT_EQ(agent_.Halt(kBoundMs).status, 0) << agent_.output();
    }
    if (Server().process() != nullptr) Server().Halt(kBoundMs);
  }
  // Waits, bounded, for more than `count` of `text` in the agent's output.
  bool AgentSays(const std::string& text, int count) {
    for (int i = 0; i < 600; ++i) {
      if (zoztest::Occurrences(agent_.output(), text) > count) return true;
      agent_.process()->waitForOutput(std::string(1, '\x01'), 100);
    }
    return false;
  }
  zoztest::ServerRole& Server() { return db_.server(); }
  bool Type(const std::string& command, const std::string& expected) {
    return zoztest::TypeAndWait(Server(), command, expected, 60000);
  }

  zoztest::AgentsDatabaseServer db_;
  zoztest::ServerRole agent_;
};

TEST_F(AgentDoors, AClientThatHangsUpAfterAFailedExchangeIsCountedAndLogged) {
  ASSERT_TRUE(Type("set invalidpwlimit 2", "BQX2175I")) << Server().output();
  ASSERT_TRUE(Type("register admin joe rightpw9", "BQX2068I")) << Server().output();
  for (int i = 0; i < 2; ++i) {
    zoztest::ProcResult r = zoztest::RunJoeAdmin(agent_.port(), agent_.dir(), "", kBoundMs, "query status");
    EXPECT_NE(r.status, 0) << i;
    EXPECT_NE((r.out + r.err).find("the password exchange failed"), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(AgentSays("BQX0418E", i)) << agent_.output();
  }
  // Both counted on the server's row: the administrator is locked there.
  EXPECT_TRUE(AgentSays("BQX2178W", 0)) << agent_.output();
  EXPECT_TRUE(Type("query admin joe format=detailed", "Locked?: Yes")) << Server().Console(200);
}

}  // namespace
