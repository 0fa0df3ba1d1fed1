// SET CROSSDEFINE on a server-role database in a temporary directory: its
// confirmation is written only once the setting took effect (at the commit
// of the command's transaction), and not at all when the transaction is
// rolled back, so that nobody acts on a message the setting does not yet
// bear out.
#include <gtest/gtest.h>

#include <string>

#include "command/adm.h"
#include "tests/support/command_fixture.h"

namespace {

class SetCrossdefine : public zoztest::CommandFixture {
 protected:
  void SetUp() override {
    SetUpCommands(false);
  }
  void TearDown() override {
    StopCommands();
    AdmDbFixture::TearDown();
  }
  // One command on the fixture's descriptor; without an implied commit it
  // joins the descriptor's open transaction.
  schedtest::Outcome Step(const std::string& text, int implied) {
    if (implied) command_ = admCmdDesc{};
    return schedtest::RunCommand(&command_, text, "SERVER_CONSOLE", implied, 0);
  }
  static bool Has(const schedtest::Outcome& o, const char* text) { return o.text.find(text) != std::string::npos; }
};

TEST_F(SetCrossdefine, TheConfirmationFollowsTheChange) {
  ASSERT_EQ(admCrossdefine(), 0);
  // In an open transaction: no confirmation until the commit, which brings
  // the setting and then its message.
  schedtest::Outcome set = Step("set crossdefine on", 0);
  EXPECT_EQ(set.rc, RC_OK) << set.text;
  EXPECT_FALSE(Has(set, "BQX2135I")) << "confirmed before the setting took effect:\n" << set.text;
  EXPECT_EQ(admCrossdefine(), 0);
  schedtest::Outcome commit = Step("commit", 0);
  EXPECT_TRUE(Has(commit, "BQX2135I")) << commit.text;
  EXPECT_EQ(admCrossdefine(), 1);

  // Rolled back: neither the change nor its message.
  set = Step("set crossdefine off", 0);
  schedtest::Outcome rollback = Step("rollback", 0);
  EXPECT_FALSE(Has(set, "BQX2135I") || Has(rollback, "BQX2135I")) << set.text << rollback.text;
  EXPECT_EQ(admCrossdefine(), 1);

  // With the implied commit the command's own output carries it.
  set = Step("set crossdefine off", 1);
  EXPECT_EQ(set.rc, RC_OK);
  EXPECT_TRUE(Has(set, "BQX2135I")) << set.text;
  EXPECT_EQ(admCrossdefine(), 0);
}

}  // namespace
