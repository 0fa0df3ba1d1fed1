// Profiles in real processes on loopback: a storage agent against its
// database server, a configuration manager, locks and unlocks the server's
// profile rows and leaves every other profile command to the server.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

constexpr int kBoundMs = 60000;

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  size_t from = server.process()->out().size();
  return server.process()->writeInput(command + "\n") && server.process()->waitForOutput(expected, kBoundMs, from);
}

TEST(CcProfilesAgentSystem, TheAgentLocksAndUnlocksTheServersProfiles) {
  zoztest::AgentsDatabaseServer db;
  ASSERT_TRUE(db.Start("AGENT1")) << db.error();
  zoztest::ServerRole& server = db.server();
  ASSERT_TRUE(Type(server, "set configmanager on", "BQX3012I")) << server.output();
  ASSERT_TRUE(Type(server, "define profile p1 desc=shared", "BQX3017I")) << server.output();

  zoztest::ServerRole agent;
  zoztest::ServerRoleConfig config;
  config.serverName = "DBSRV";
  config.devconfig = db.agentDevconfig();
  config.args = {"-o", agent.dir() + "/kvosta.opt"};
  ASSERT_TRUE(agent.Start(config)) << agent.output() << server.output();

  ASSERT_TRUE(Type(agent, "lock profile p1", "BQX3023I")) << agent.output();
  ASSERT_TRUE(Type(server, "query profile p1", "Yes")) << server.output();
  ASSERT_TRUE(Type(agent, "unlock profile p*", "BQX3025I")) << agent.output();
  ASSERT_TRUE(Type(server, "query profile p1", "No")) << server.output();
  ASSERT_TRUE(Type(agent, "lock profile nosuch", "BQX3020E")) << agent.output();
  for (const char* command : {"define profile p2", "delete profile p1", "query profile", "set configrefresh 5",
                              "set configmanager off", "copy profile p1 p3", "update profile p1 desc=x"})
    EXPECT_TRUE(Type(agent, command, "BQX3604")) << command << "\n" << agent.output();
  // The server's rows are as the agent left them: still one profile P1.
  ASSERT_TRUE(Type(server, "query profile p* format=detailed", "shared")) << server.output();
  EXPECT_EQ(server.output().find("P2"), std::string::npos) << server.output();

  EXPECT_EQ(agent.Halt(kBoundMs).status, 0) << agent.output();
  EXPECT_EQ(server.Halt(kBoundMs).status, 0) << server.output();
}

}  // namespace
