// The interface definitions in the server role's program: an administrator
// with system authority loads definitions through the administrative client,
// and after HALT and a new start the rows are still there; a storage agent
// writes its definitions into its database server's tables and, having no
// SQL engine of its own, refuses the definitions that need a catalogue check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/admin_client.h"

namespace {

using zoztest::Flat;

bool ConsoleAnswers(zoztest::ServerRole& server, const std::string& line, const std::string& answer) {
  return zoztest::TypeAndCount(server, line, answer, 300);  // at most 30 seconds
}

zoztest::ProcResult Admin(const zoztest::TempDir& dir, int port, const std::string& command) {
  return zoztest::RunJoeAdmin(port, dir.path(), "", 60000, command);
}

TEST(IdServerRole, DefinitionsLoadedThroughTheClientOutliveARestart) {
  zoztest::TempDir dir;
  zoztest::TempDir client;
  {
    zoztest::ServerRole server(dir.path());
    ASSERT_TRUE(server.Start()) << server.output();
    ASSERT_TRUE(ConsoleAnswers(server, "register admin joe joesecret", "BQX2068I")) << server.output();
    ASSERT_TRUE(ConsoleAnswers(server, "grant authority joe classes=system", "BQX2076I")) << server.output();
    zoztest::ProcResult r = Admin(client, server.port(), "ddefine group title=25004");
    EXPECT_NE(Flat(r.out).find("Group MAIN with title"), std::string::npos) << r.out << r.err;
    r = Admin(client, server.port(), "ddefine class nodes title=25004 table=nodes keycolumn=node_name");
    EXPECT_NE(Flat(r.out).find("created."), std::string::npos) << r.out << r.err;
    r = Admin(client, server.port(), "ddefine groupmember member=nodes type=class");
    EXPECT_NE(Flat(r.out).find("added to group MAIN"), std::string::npos) << r.out << r.err;
    ASSERT_TRUE(ConsoleAnswers(server, "daudit", "BQX4982I")) << server.output();
    zoztest::ProcResult halt = server.Halt(60000);
    EXPECT_EQ(halt.status, 0) << server.output();
  }
  zoztest::ServerRole again(dir.path());
  ASSERT_TRUE(again.Start()) << again.output();
  zoztest::ProcResult r = Admin(client, again.port(), "ddefine group title=25004");
  EXPECT_NE(Flat(r.out).find("Group MAIN already Exists."), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(ConsoleAnswers(again, "daudit", "BQX4982I")) << again.output();
  again.Halt(60000);
}

TEST(IdServerRole, AnAgentWritesItsServersRowsAndRefusesCatalogueChecks) {
  zoztest::AgentsDatabaseServer db;
  ASSERT_TRUE(db.Start("AGENT1")) << db.error();
  zoztest::ServerRole& server = db.server();
  zoztest::ServerRole agent;
  zoztest::ServerRoleConfig config = db.AgentConfig(agent.dir());
  ASSERT_TRUE(agent.Start(config)) << agent.output() << server.output();

  ASSERT_TRUE(ConsoleAnswers(agent, "ddefine group title=25004", "Group MAIN with title")) << agent.output();
  // The row is the server's: it answers that the group exists.
  ASSERT_TRUE(ConsoleAnswers(server, "ddefine group title=25004", "Group MAIN already Exists.")) << server.output();
  ASSERT_TRUE(ConsoleAnswers(agent, "ddefine groupmember member=nodes type=class", "added to group MAIN"))
      << agent.output();
  // A class names a table, which only an SQL catalogue can confirm.
  ASSERT_TRUE(ConsoleAnswers(agent, "ddefine class nodes title=25004 table=nodes keycolumn=node_name",
                             "Table name NODES is not valid."))
      << agent.output();
  EXPECT_NE(Flat(agent.output()).find("NULL pointer to SQL Database"), std::string::npos) << agent.output();
  EXPECT_EQ(Flat(agent.output()).find("Class NODES created"), std::string::npos) << agent.output();
  EXPECT_EQ(agent.Halt(60000).status, 0) << agent.output();
  EXPECT_EQ(server.Halt(60000).status, 0) << server.output();
}

}  // namespace
