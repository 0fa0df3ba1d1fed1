// SELECT on the server role's console: the program declares its SQL
// catalogue at start without a diagnostic, and the console, which has no SQL
// session, is told so.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

TEST(ServerRoleSql, TheConsoleIsToldThatItCannotRunSql) {
  zoztest::ServerRole server;
  ASSERT_TRUE(server.Start()) << server.output();
  EXPECT_EQ(zoztest::Flat(server.output()).find("SQL catalogue"), std::string::npos) << server.output();
  ASSERT_TRUE(server.process()->writeInput("select * from status\n"));
  EXPECT_TRUE(server.process()->waitForOutput("BQX0888E", 30000)) << server.output();
  zoztest::ProcResult r = server.Halt();
  EXPECT_EQ(r.status, 0) << server.output();
}

}  // namespace
