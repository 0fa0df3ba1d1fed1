// The library-volume commands through the command processor: in the server
// role they reach their handlers (authority first), in the storage agent
// they are unknown commands. Then the server-role program itself, its
// console answering them.
#include <gtest/gtest.h>

#include <string>

#include "kernel/pk.h"
#include "kernel/tm.h"
#include "library/mm.h"
#include "tests/support/command_fixture.h"
#include "tests/support/server_role.h"

namespace {

// Runs the library-volume commands twice over, first through the command processor inside the test
// and then on the console of a started server program, and checks the message numbers that come
// back. The server role is a process-wide setting, so SetUp saves it and TearDown puts it back.
// The media manager's tables must be installed in a transaction before its first start-up part
// runs.
class LibVolConsole : public zoztest::CommandFixture {
 protected:
  void SetUp() override {
    SetUpCommands(false);
    if (HasFatalFailure()) return;
    AddUnprivilegedAdmin();
    savedRole_ = pkIsServerRole();
    InTransaction([](tmTxnDesc* t) { ASSERT_EQ(MmsInstall(t), 0); });
    ASSERT_EQ(MmsInitPart1(1), 0);
  }
  void TearDown() override {
    StopCommands();
    pkSetServerRole(savedRole_);
    AdmDbFixture::TearDown();
  }
  int savedRole_ = 0;
};

TEST_F(LibVolConsole, TheServerRoleServesTheCommandsAndTheAgentDoesNotKnowThem) {
  const char* withAuthority[] = {"checkin libvolume lib1 vol1 status=private", "checko libv lib1 vol1",
                                 "label libvol lib1 vol1", "update libvolume lib1 vol1 status=scratch"};
  // No library lib1 exists, yet JOE is told that he lacks authority, so that check comes before
  // the library is looked up. The shortened "checko libv" must reach the same handler.
  pkSetServerRole(1);
  for (const char* line : withAuthority) {
    SCOPED_TRACE(line);
    schedtest::Outcome out = Run(line, "JOE");
    EXPECT_EQ(out.rc, RC_NOAUTH) << out.text;
    EXPECT_NE(out.text.find("BQX2035E"), std::string::npos) << out.text;
  }
  // The inventory is empty, so not found means that the handler ran and had no rows to show.
  schedtest::Outcome query = Run("query libvolume");
  EXPECT_EQ(query.rc, RC_NOTFOUND) << query.text;
  EXPECT_NE(query.text.find("BQX2034E"), std::string::npos) << query.text;

  // The storage agent begins its transactions at its database server: a
  // double grants them.
  pkSetServerRole(0);
  // Each begin is granted with the same index, 1 and 1, and each end succeeds.
  SmTmClientVector server{};
  server.tmBegin = [](tmidx* index) -> int {
    index->word0 = 1;
    index->word1 = 1;
    return 0;
  };
  server.tmEnd = [](uint32_t, uint32_t, int) -> int { return 0; };
  SmTmClientVector saved = smSetTmClientVector(&server);
  const char* unknown[] = {"checkin libvolume lib1 vol1 status=private", "checkout libvolume lib1 vol1",
                           "label libvolume lib1 vol1", "query libvolume",
                           "update libvolume lib1 vol1 status=scratch"};
  for (const char* line : unknown) {
    SCOPED_TRACE(line);
    schedtest::Outcome out = Run(line);
    EXPECT_EQ(out.rc, RC_UNKNOWN) << out.text;
    EXPECT_NE(out.text.find("BQX2000E"), std::string::npos) << out.text;
  }
  // The double is a local of this test, so the earlier vector must be back before it goes out of
  // scope.
  smSetTmClientVector(&saved);
}

// Types a command on the program's console and waits, bounded, for `until`.
bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& until) {
  return zoztest::TypeAndWait(server, command, until, 60000);
}

TEST(LibVolServerRole, TheConsoleAnswersTheLibraryVolumeCommands) {
  zoztest::ServerRole server;
  ASSERT_TRUE(server.Start()) << server.output();
  // With lib1 undefined, BQX8409E marks a command that got as far as the library. The other
  // numbers come from checks made earlier, such as BQX8901E for a cleaner combined with
  // checklabel=yes.
  const struct {
    const char* command;
    const char* answer;
  } lines[] = {
      {"checkin libvolume lib1 vol1 status=private", "BQX8409E"},
      {"checkin libvolume lib1 search=yes", "BQX8428E"},
      {"checkin libvolume lib1 vol1 status=cleaner cleanings=5 checklabel=yes", "BQX8901E"},
      {"checkout libvolume lib1", "BQX2022E"},
      {"checkout libvolume lib1 vol1", "BQX8409E"},
      {"label libvolume lib1 vol#1", "BQX8822E"},
      {"label libvolume lib1 vol1 checkin=private", "BQX8409E"},
      {"audit library lib1", "BQX8409E"},
      {"update libvolume lib1 vol1 status=private", "BQX8409E"},
      {"query libvolume", "BQX2034E"},
  };
  // A missing answer does not stop the loop; the failure shows the command and the program's
  // output so far.
  for (const auto& l : lines)
    EXPECT_TRUE(Type(server, l.command, l.answer)) << l.command << "\n" << server.process()->out();
  server.Halt();
}

}  // namespace
