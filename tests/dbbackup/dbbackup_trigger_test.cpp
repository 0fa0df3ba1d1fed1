// The database backup trigger in the real program: the trigger commands on
// the server role's console with their checks and stored settings, a
// trigger defined while the log runs in NORMAL mode that stays out of
// force, the trigger starting the required full backup by itself once the
// log runs in roll-forward mode, the view, and the stored trigger after a
// restart; the STATUS table's DBBACKTRIGGER column read by SELECT over an
// administrative client (the console does not take SELECT).
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/admin_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/dbbackup/dbb_history_fixture.h"

namespace {

constexpr int kBoundMs = 60000;

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  return zoztest::TypeAndWait(server, command, expected, kBoundMs);
}

// The STATUS table's DBBACKTRIGGER column as the administrator JOE reads it
// over the administrative client.
std::string TriggerColumn(zoztest::ServerRole& server, const std::string& dir) {
  zoztest::ProcResult r = zoztest::RunJoeAdmin(server.port(), dir, "select dbbacktrigger from status\n", kBoundMs);
  return r.out + r.err;
}

int FullBackupEntries(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.find("BACKUPFULL") != std::string::npos) ++n;
  return n;
}

class DbBackupTrigger : public dbbtest::HistoryDirFixture {};

TEST_F(DbBackupTrigger, TheTriggerStartsTheRequiredFullBackupOnceTheLogRollsForward) {
  {
    zoztest::ServerRole server(dir.path());
    ASSERT_TRUE(server.Start(config)) << server.output();
    ASSERT_TRUE(Type(server, "define devclass dbbclass devtype=file directory=" + volumes, "BQX2203I"))
        << server.output();
    ASSERT_TRUE(Type(server, "define devclass incclass devtype=file directory=" + volumes, "BQX2203I"))
        << server.output();

    const struct {
      const char* command;
      const char* expected;
    } refused[] = {
        {"query dbbackuptrigger", "BQX2371E"},
        {"update dbbackuptrigger", "BQX2031E"},
        {"define dbbackuptrigger", "BQX2355E"},
        {"define dbbackuptrigger devclass=disk", "BQX2360E"},
        {"define dbbackuptrigger devclass=nosuch", "BQX2351E"},
        {"define dbbackuptrigger devclass=dbbclass numincremental=33", "Invalid parameter - 33"},
        {"define dbbackuptrigger devclass=dbbclass logfullpct=0", "Invalid parameter - 0"},
        {"define dbbackuptrigger devclass=dbbclass mininterval=10000", "Invalid parameter - 10000"},
        {"define dbbackuptrigger devclass=dbbclass colour=red", "Invalid parameter - COLOUR"},
        {"define dbbackuptrigger extra devclass=dbbclass", "BQX2023E"},
        {"delete dbbackuptrigger logfullpct=1", "Invalid parameter - LOGFULLPCT"},
    };
    for (const auto& c : refused) EXPECT_TRUE(Type(server, c.command, c.expected)) << c.command << server.output();
    // "update dbbackuptrigger logfullpct=60" has keywords: refused only for
    // want of a trigger.
    EXPECT_TRUE(Type(server, "update dbbackuptrigger logfullpct=60", "BQX2371E")) << server.output();
    ASSERT_TRUE(Type(server, "register admin joe joesecret", "BQX2068I")) << server.output();
    std::string column = TriggerColumn(server, dir.path());
    EXPECT_NE(column.find("the item is not defined"), std::string::npos) << column;

    // Defined in NORMAL mode: stored with its defaults, not in force.
    ASSERT_TRUE(Type(server, "define dbbackuptrigger devclass=dbbclass", "BQX2283I")) << server.output();
    EXPECT_TRUE(Type(server, "define dbbackuptrigger devclass=dbbclass", "BQX2370E")) << server.output();
    // The STATUS table tells a trigger that is defined but not in force.
    column = TriggerColumn(server, dir.path());
    EXPECT_NE(column.find("Disabled"), std::string::npos) << column;
    size_t from = server.process()->out().size();
    ASSERT_TRUE(Type(server, "query dbbackuptrigger", "DBBCLASS")) << server.output();
    ASSERT_TRUE(server.process()->waitForOutput("VEK:", kBoundMs, from));
    std::string shown = server.process()->out().substr(from);
    // Both classes, 50 percent, 6 incrementals, no interval, no freed share.
    EXPECT_NE(shown.find("DBBCLASS     DBBCLASS              50              6           0            0"),
              std::string::npos)
        << shown;
    // An update keeps what it does not name.
    ASSERT_TRUE(Type(server, "update dbbackuptrigger incrdevclass=incclass numincremental=2", "BQX2285I"))
        << server.output();
    from = server.process()->out().size();
    EXPECT_TRUE(Type(server, "query dbbackuptrigger",
                     "DBBCLASS     INCCLASS              50              2           0            0"))
        << server.output();
    EXPECT_EQ(FullBackupEntries(history), 0);

    // Roll-forward mode: a new database needs a full backup, and the
    // trigger takes it on the full-backup class by itself.
    from = server.process()->out().size();
    // With a trigger defined the mode change says it is in force.
    ASSERT_TRUE(Type(server, "set logmode rollforward", "BQX2295I")) << server.output();
    column = TriggerColumn(server, dir.path());
    EXPECT_NE(column.find("Enabled"), std::string::npos) << column;
    ASSERT_TRUE(server.process()->waitForOutput("BQX4552I", kBoundMs, from)) << server.output();
    ASSERT_TRUE(server.process()->waitForOutput("BQX4550I", kBoundMs, from)) << server.output();
    for (int i = 0; i < 600 && FullBackupEntries(history) < 1; ++i) usleep(50000);
    EXPECT_EQ(FullBackupEntries(history), 1);
    std::string text;
    {
      std::ifstream in(history);
      std::stringstream b;
      b << in.rdbuf();
      text = b.str();
    }
    EXPECT_NE(text.find("DBBCLASS"), std::string::npos) << text;
    ASSERT_TRUE(Type(server, "update dbbackuptrigger logfullpct=70", "BQX2284I")) << server.output();
    EXPECT_EQ(server.Halt(kBoundMs).status, 0) << server.output();
  }
  // The stored trigger outlives the restart; DELETE removes it.
  zoztest::ServerRole again(dir.path());
  ASSERT_TRUE(again.Start(config)) << again.output();
  EXPECT_TRUE(Type(again, "query dbbackuptrigger format=detailed", "SERVER_CONSOLE")) << again.output();
  ASSERT_TRUE(Type(again, "delete dbbackuptrigger", "BQX2286I")) << again.output();
  EXPECT_TRUE(Type(again, "query dbbackuptrigger", "BQX2371E")) << again.output();
  EXPECT_EQ(again.Halt(kBoundMs).status, 0) << again.output();
}

}  // namespace
