// AUDIT ARCHDESCRIPTIONS through the command processor on a formatted
// scratch database: its operands and authority, and the audit's begin and
// end messages for a node.
#include <string>
#include <vector>

#include "contract/adm.h"
#include "inventory/im.h"
#include "kernel/tm.h"
#include "table/tb.h"
#include "tests/support/command_fixture.h"

namespace {

class ArchDescrCommand : public zoztest::CommandFixture {
 protected:
  void SetUp() override {
    SetUpCommands(false);
    if (HasFatalFailure()) return;
    AddUnprivilegedAdmin();
    std::vector<ColumnVector> row(ADM_NODE_COLUMNS);
    row[0] = localdb::Str("NODE1");
    row[1] = localdb::Int32(11);
    row[3] = localdb::Str("STANDARD");
    Insert("Nodes", row);
  }
  void TearDown() override {
    StopCommands();
    AdmDbFixture::TearDown();
  }
};

TEST_F(ArchDescrCommand, OperandsAuthorityAndTheAuditsMessages) {
  RunCases({
      {"audit archdescriptions", RC_SYNTAX, "BQX2022E"},
      {"audit archdescriptions node1 extra", RC_SYNTAX, "BQX2023E"},
      {"audit archdescriptions nosuch", RC_NOTFOUND, "BQX2020E"},
      {"audit archdescriptions node1 fi=yes", RC_SYNTAX, "BQX2020E"},
      {"audit archdescriptions node1 fix=maybe", RC_SYNTAX, "BQX2020E"},
      {"audit archdescriptions node1", RC_NOAUTH, "BQX2035E", "JOE"},
      {"audit archdescriptions node1 fix=yes", RC_OK, "BQX4141I"},
      {"audit archdescriptions NODE1 fix=no", RC_OK, "BQX4140I"},
  });
}

}  // namespace
