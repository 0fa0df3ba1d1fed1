// The server-role program on its own console: an administrator registered
// and granted authority there, a setting committed and kept across a
// restart, and the activity log, which a new server keeps from its start,
// recording the commands with their passwords masked and listing them again
// after the restart.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

using zoztest::ServerRole;

// Types a command and waits, bounded, for one more `expected` in the output.
bool Type(ServerRole& server, const std::string& command, const std::string& expected) {
  int before = zoztest::Occurrences(server.output(), expected);
  if (!server.process()->writeInput(command + "\n")) return false;
  // Reads what arrives, 100 ms at a time (a text no output holds).
  for (int i = 0; i < 300; ++i) {
    if (zoztest::Occurrences(server.output(), expected) > before) return true;
    server.process()->waitForOutput(std::string(1, '\x01'), 100);
  }
  return zoztest::Occurrences(server.output(), expected) > before;
}

// The standard output from `mark` on, its wrapped lines joined.
std::string Since(ServerRole& server, size_t mark) {
  std::string out = server.process()->out();
  return zoztest::Flat(mark < out.size() ? out.substr(mark) : std::string());
}

TEST(AdminSystem, AdministratorsSettingsAndTheActivityLogOnTheServerConsole) {
  zoztest::TempDir dir;
  {
    ServerRole server(dir.path());
    ASSERT_TRUE(server.Start()) << server.output();
    EXPECT_NE(server.output().find("BQX2100I"), std::string::npos) << "a new server keeps its activity log";
    ASSERT_TRUE(Type(server, "register admin a1 secret1 contact=\"Night shift\"", "BQX2068I")) << server.output();
    ASSERT_TRUE(Type(server, "grant authority a1 classes=operator", "BQX2082I")) << server.output();
    ASSERT_TRUE(Type(server, "register admin a1 other", "BQX2149E")) << server.output();
    ASSERT_TRUE(Type(server, "set invalidpwlimit 3", "BQX2175I")) << server.output();
    ASSERT_TRUE(Type(server, "query actlog nodename=n1", "BQX2020E")) << server.output();

    // The commands are in the activity log, the password masked.
    size_t mark = server.process()->out().size();
    ASSERT_TRUE(Type(server, "query actlog search=\"admin a1\" msgno=2017", "?***? contact")) << server.output();
    std::string listed = Since(server, mark);
    EXPECT_NE(listed.find("Date/Time"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("GRANT AUTHORITY"), std::string::npos) << "the search text selects";
    EXPECT_EQ(server.output().find("SECRET1"), std::string::npos) << server.output();
    EXPECT_EQ(server.output().find("secret1"), std::string::npos) << server.output();
    zoztest::ProcResult r = server.Halt();
    EXPECT_EQ(r.status, 0) << server.output();
  }
  {
    ServerRole server(dir.path());
    ASSERT_TRUE(server.Start()) << server.output();
    size_t mark = server.process()->out().size();
    ASSERT_TRUE(Type(server, "query status", "Attempt Limit")) << server.output();
    ASSERT_TRUE(server.process()->waitForOutput("Minimum Password", 30000)) << server.output();
    EXPECT_TRUE(std::regex_search(Since(server, mark), std::regex("Attempt Limit: +3 ")))
        << Since(server, mark);
    ASSERT_TRUE(Type(server, "query actlog begintime=-1 search=\"register admin a1\"", "REGISTER ADMIN a1"))
        << server.output();
    ASSERT_TRUE(Type(server, "set actlogretention 0", "BQX2101I")) << server.output();
    zoztest::ProcResult r = server.Halt();
    EXPECT_EQ(r.status, 0) << server.output();
  }
}

// A database server prepared as `make run` prepares it (its definition of
// the agent written by the program's SETSTORAGESERVER mode) audits clean:
// the stored definition's id lies below the server-id mark.
TEST(AdminSystem, AFreshlyPreparedServerAuditsClean) {
  zoztest::AgentsDatabaseServer db;
  ASSERT_TRUE(db.Start("AGENT1")) << db.error();
  ServerRole& server = db.server();
  size_t mark = server.process()->out().size();
  ASSERT_TRUE(Type(server, "audit db", "database records examined")) << server.output();
  const std::string audit = Since(server, mark);
  for (const char* finding : {"BQX4057", "BQX4059", "BQX4065", "BQX4069"})
    EXPECT_EQ(audit.find(finding), std::string::npos) << finding << "\n" << audit;
  zoztest::ProcResult r = server.Halt();
  EXPECT_EQ(r.status, 0) << server.output();
}

}  // namespace
