// Profiles in real processes on loopback: the profile commands of a
// configuration manager over an administrative client, and a storage agent
// against that server as its database server, which locks and unlocks the
// server's profile rows and leaves every other profile command to it.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/admin_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

constexpr int kBoundMs = 60000;

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  return zoztest::TypeAndWait(server, command, expected, kBoundMs);
}

// The administrative client as JOE, one command: its output and exit status
// (the command's return code).
zoztest::ProcResult Admin(zoztest::ServerRole& server, const std::string& command) {
  return zoztest::RunJoeAdmin(server.port(), server.dir(), command + "\n", kBoundMs);
}

TEST(CcProfilesAgentSystem, TheAgentLocksAndUnlocksTheServersProfiles) {
  zoztest::AgentsDatabaseServer db;
  ASSERT_TRUE(db.Start("AGENT1")) << db.error();
  zoztest::ServerRole& server = db.server();
  ASSERT_TRUE(Type(server, "set configmanager on", "BQX3012I")) << server.output();
  ASSERT_TRUE(Type(server, "define profile p1 desc=shared", "BQX3017I")) << server.output();
  ASSERT_TRUE(Type(server, "register admin joe joesecret", "BQX2068I")) << server.output();
  ASSERT_TRUE(Type(server, "grant authority joe classes=system", "BQX2076I")) << server.output();

  // Over an administrative client the answers and return codes are the
  // console's.
  struct Case {
    const char* command;
    const char* message;
    int rc;
  };
  const Case cases[] = {
      {"define profile p1", "BQX3018E", 3},
      {"copy profile p1 p1", "BQX3018E", 10},
      {"copy profile nosuch p9", "BQX3020E", 11},
      {"lock profile nosuch", "BQX3020E", 11},
      {"set configrefresh 10001", "BQX3006E", 3},
      {"set configmanager on", "BQX3013E", 10},
      {"query profile nosuch", "BQX2034E", 11},
  };
  for (const Case& c : cases) {
    zoztest::ProcResult r = Admin(server, c.command);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.command << "\n" << r.out;
    EXPECT_EQ(r.status, c.rc) << c.command << "\n" << r.out;
  }
  zoztest::ProcResult listed = Admin(server, "query profile p1 format=detailed");
  EXPECT_EQ(listed.status, 0) << listed.out;
  EXPECT_NE(listed.out.find("shared"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("DEFAULT_PROFILE"), std::string::npos) << listed.out;

  zoztest::ServerRole agent;
  zoztest::ServerRoleConfig config = db.AgentConfig(agent.dir());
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
