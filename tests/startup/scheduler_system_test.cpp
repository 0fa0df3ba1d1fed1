// The central scheduler in the server role's program: its start-up makes the
// scheduler's anchor and starts the schedule manager, the STATUS table that
// an administrator selects shows it active, and each way the program stops
// (HALT on the console, a stop signal, HALT run by an administrative
// schedule on a scheduler thread) ends the scheduler's threads in time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/admin_client.h"

namespace {

using zoztest::Flat;

constexpr const char* kThreadsLeft = "central scheduler threads did not end";

// Types a console line and waits, bounded, for one more `answer`.
bool ConsoleAnswers(zoztest::ServerRole& server, const std::string& line, const std::string& answer) {
  return zoztest::TypeAndCount(server, line, answer, 300);  // at most 30 seconds
}

// The README's administrative client with a password file of mode 0600.
zoztest::ProcResult Admin(const zoztest::TempDir& dir, int port, const std::string& command) {
  return zoztest::RunJoeAdmin(port, dir.path(), "", 60000, command);
}

TEST(ServerRoleScheduler, ItRunsShowsActiveInTheStatusTableAndEndsWithHaltAndWithSigterm) {
  zoztest::TempDir dir;
  zoztest::TempDir client;
  {
    zoztest::ServerRole server(dir.path());
    ASSERT_TRUE(server.Start()) << server.output();
    EXPECT_NE(Flat(server.output()).find("BQX2718I"), std::string::npos) << server.output();
    ASSERT_TRUE(server.process()->waitForOutput("BQX2560I", 30000)) << server.output();
    ASSERT_TRUE(ConsoleAnswers(server, "register admin joe joesecret", "BQX2068I")) << server.output();
    ASSERT_TRUE(ConsoleAnswers(server, "grant authority joe classes=system", "BQX2076I")) << server.output();
    zoztest::ProcResult status = Admin(client, server.port(), "select scheduler from status");
    EXPECT_EQ(status.status, 0) << status.out << status.err;
    EXPECT_NE(Flat(status.out).find("SCHEDULER: Active"), std::string::npos) << status.out << status.err;
    EXPECT_EQ(status.out.find("Aborted"), std::string::npos) << status.out;
    zoztest::ProcResult r = server.Halt(60000);
    EXPECT_FALSE(r.timedOut) << server.output();
    EXPECT_EQ(r.status, 0) << server.output();
    EXPECT_NE(Flat(server.output()).find("BQX0991I"), std::string::npos) << server.output();
    EXPECT_EQ(Flat(server.output()).find(kThreadsLeft), std::string::npos) << server.output();
  }
  // Started again on its database, the scheduler starts from its stored
  // row; a stop signal ends its threads before the engine halts.
  zoztest::ServerRole again(dir.path());
  ASSERT_TRUE(again.Start()) << again.output();
  ASSERT_TRUE(again.process()->waitForOutput("BQX2560I", 30000)) << again.output();
  zoztest::ProcResult r = again.Terminate(60000);
  EXPECT_FALSE(r.timedOut) << again.output();
  EXPECT_EQ(r.status, 0) << again.output();
  EXPECT_NE(Flat(again.output()).find("BQX0991I"), std::string::npos) << again.output();
  EXPECT_EQ(Flat(again.output()).find(kThreadsLeft), std::string::npos) << again.output();
}

// HALT as the command of an administrative schedule runs on the command
// scheduler's run thread: the halt does not wait for that thread, which then
// writes nothing more, and the program ends by itself at once.
TEST(ServerRoleScheduler, AScheduledHaltEndsTheProgramWithoutWaitingForItsOwnThread) {
  zoztest::ServerRole server;
  ASSERT_TRUE(server.Start()) << server.output();
  ASSERT_TRUE(ConsoleAnswers(server, "define schedule stop type=administrative cmd=halt active=yes starttime=now",
                             "BQX2577I"))
      << server.output();
  // The command scheduler looks at its windows at least every 30 seconds.
  zoztest::ProcResult r = server.process()->wait(90000);
  EXPECT_FALSE(r.timedOut) << server.output();
  EXPECT_EQ(r.status, 0) << server.output();
  std::string out = Flat(server.output());
  EXPECT_NE(out.find("BQX2750I Schedule STOP started the command: HALT"), std::string::npos) << out;
  EXPECT_NE(out.find("BQX0991I"), std::string::npos) << out;
  EXPECT_EQ(out.find(kThreadsLeft), std::string::npos) << out;
}

}  // namespace
