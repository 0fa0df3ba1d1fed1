// The event commands on the server-role program's own console: its start-up
// creates the event-logging state over its database, ENABLE EVENTS changes
// the local vectors and stores its rule, and a restart brings the default
// vectors back while the rule stays.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

using zoztest::ServerRole;

// Types a command and waits, bounded, for `expected` in the output.
bool Type(ServerRole& server, const std::string& command, const std::string& expected) {
  return zoztest::TypeAndWait(server, command, expected, 30000);
}

TEST(EventCommandsSystem, RulesSurviveARestartAndTheVectorsStartFromTheDefaults) {
  zoztest::TempDir dir;
  {
    ServerRole server(dir.path());
    ASSERT_TRUE(server.Start()) << server.output();
    ASSERT_TRUE(Type(server, "enable events file bqx1234", "BQX1844I")) << server.output();
    ASSERT_TRUE(Type(server, "query enabled file", "BQX1840I")) << server.output();
    EXPECT_TRUE(server.process()->waitForOutput("  BQX1234", 30000)) << server.output();
    ASSERT_TRUE(Type(server, "query eventrules file", "ENABLE EVENTS FILE BQX1234")) << server.output();
    zoztest::ProcResult r = server.Halt();
    EXPECT_EQ(r.status, 0) << server.output();
  }
  {
    ServerRole server(dir.path());
    ASSERT_TRUE(server.Start()) << server.output();
    ASSERT_TRUE(Type(server, "query enabled file", "BQX1839I")) << server.output();
    ASSERT_TRUE(Type(server, "query eventrules", "ENABLE EVENTS FILE BQX1234")) << server.output();
    // The engine's steps run in the server role: a checkpoint, and a halt
    // that first drains the update transactions.
    ASSERT_TRUE(Type(server, "ckpt", "BQX2017I")) << server.output();
    ASSERT_TRUE(server.process()->writeInput("halt quiesce\n"));
    zoztest::ProcResult r = server.process()->wait(30000);
    EXPECT_EQ(r.status, 0) << server.output();
    EXPECT_NE(server.output().find("BQX2107I"), std::string::npos) << server.output();
    EXPECT_EQ(server.output().find("BQX2039E"), std::string::npos) << server.output();
    EXPECT_NE(server.output().find("BQX0991I"), std::string::npos) << server.output();
  }
}

}  // namespace
