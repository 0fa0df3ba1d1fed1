// The SQL views of policy on a real database: policy defined with the
// policy commands, read back with SELECT through the command processor in
// the server role.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "command/adm_sql.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tr.h"
#include "policy/pm.h"
#include "policy/pm_int.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/policy/policy_db_fixture.h"
#include "tests/command/command_output.h"
#include "tests/kernel/out_test_support.h"

namespace {

using localdb::Int32;
using localdb::Str;

class PolicyViews : public pmtest::PolicyDbFixture {
 protected:
  void SetUp() override {
    PolicyDbFixture::SetUp();
    if (HasFatalFailure()) return;
    StartPolicy();
    ASSERT_EQ(AdmInitSQL(), 0);
  }

  using Outcome = cmdtest::Outcome;
  Outcome Command(const std::string& text) { return cmdtest::RunCommand(text); }
  void Define(std::initializer_list<std::string> commands) {
    for (const std::string& c : commands) {
      Outcome o = Command(c);
      ASSERT_EQ(o.rc, RC_OK) << c << "\n" << o.text;
    }
  }

};

TEST_F(PolicyViews, SelectShowsWhatTheCommandsDefined) {
  Define({"define domain d1 description=\"Never activated\" backretention=12",
          "define policyset d1 ps1",
          "define mgmtclass d1 ps1 mc1 spacemgtechnique=selective migrequiresbkup=no",
          "define mgmtclass d1 ps1 mc2",
          "define copygroup d1 ps1 mc1 destination=backuppool verexists=nolimit verdeleted=2",
          "define domain d2",
          "define policyset d2 ps2",
          "define mgmtclass d2 ps2 mc3",
          "define copygroup d2 ps2 mc3 destination=bp",
          "assign defmgmtclass d2 ps2 mc3"});
  ASSERT_EQ(Command("activate policyset d2 ps2").rc, RC_OK);
  struct Case {
    const char* statement;
    int rc;
    const char* rows;  // as cmdtest::SelectRows gives them
  } cases[] = {
      // A never-activated domain: no active set, date or class, no nodes.
      {"select count(*) from domains where domain_name = 'D1' and set_last_activated is null and "
       "activate_date is null and defmgmtclass is null and num_nodes = 0 and backretention = 12",
       RC_OK, "1"},
      {"select description from domains where domain_name = 'D1'", RC_OK, "Never activated"},
      {"select set_last_activated, defmgmtclass from domains where domain_name = 'D2'", RC_OK, "PS2 MC3"},
      {"select count(*) from domains where activate_date is not null and chg_admin = 'SERVER_CONSOLE'", RC_OK, "2"},
      {"select set_name from policysets where domain_name = 'D2' and set_name = 'ACTIVE' and defmgmtclass = 'MC3'",
       RC_OK, "ACTIVE"},
      {"select count(*) from policysets where domain_name = 'D1' and defmgmtclass is null", RC_OK, "1"},
      {"select defaultmc, spacemgtechnique, migrequiresbkup from mgmtclasses where class_name = 'MC1'", RC_OK,
       "No SELECTIVE NO"},
      {"select count(*) from mgmtclasses where class_name = 'MC1' and spacemgtechnique = 'SELECTIVE' and "
       "migrequiresbkup = 'NO'",
       RC_OK, "1"},
      {"select count(*) from mgmtclasses where domain_name = 'D2' and defaultmc = 'Yes'", RC_OK, "2"},
      {"select verexists, verdeleted from bu_copygroups where class_name = 'MC1'", RC_OK, "NOLIMIT 2"},
      {"select count(*) from bu_copygroups where class_name = 'MC1' and verdeleted = '2' and mode = 'MODIFIED' "
       "and serialization = 'SHRSTATIC' and destination = 'BACKUPPOOL' and profile is null",
       RC_OK, "1"},
      // D1 holds only a backup group.
      {"select count(*) from ar_copygroups where domain_name = 'D1'", RC_OK, "0"},
      {"select retver from ar_copygroups where domain_name = 'STANDARD' and set_name = 'ACTIVE'", RC_OK, "365"},
  };
  for (const Case& c : cases) {
    Outcome o = Command(c.statement);
    EXPECT_EQ(o.rc, c.rc) << c.statement << "\n" << o.text;
    EXPECT_EQ(cmdtest::SelectRows(o.text), c.rows) << c.statement << "\n" << o.text;
  }
}

// A class row whose set row is missing (only a damaged table holds one)
// ends the query with a diagnostic, not a wrong answer.
TEST_F(PolicyViews, AClassWithoutItsSetEndsTheQuery) {
  std::vector<ColumnVector> row(15);
  row[0] = Str("STANDARD");
  row[1] = Str("NOSUCHSET");
  row[2] = Str("ORPHAN");
  row[3] = Int32(99);
  Insert(pm::kClasses, row);
  // The messages go to the console of the database tests.
  size_t shared = dbtest::Console::Get().mark();
  Outcome o = Command("select class_name, defaultmc from mgmtclasses");
  EXPECT_EQ(o.rc, RC_SQLERROR) << o.text;
  std::string console = dbtest::Console::Get().since(shared);
  EXPECT_NE(outtest::Unwrap(console).find("Policy Set STANDARD NOSUCHSET Not found"), std::string::npos) << console;
  // Without DEFAULTMC the set is never read.
  EXPECT_EQ(Command("select class_name from mgmtclasses where set_name = 'NOSUCHSET'").rc, RC_OK);
}

}  // namespace
