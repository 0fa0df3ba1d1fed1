// The command processor's database of the web administration tests, with
// the identities and the SQL catalogue the pages read.
#pragma once

#include "command/adm_sql.h"
#include "tests/support/command_fixture.h"
#include "web/id.h"

namespace webtest {

// The commands started with the policy tables, the identities installed
// and started, and the SQL catalogue started.
class IdentityCommandsFixture : public zoztest::CommandFixture {
 protected:
  void SetUp() override {
    AdmDbFixture::SetUp();
    if (HasFatalFailure()) return;
    StartCommands(true);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(InTransaction([](tmTxnDesc* t) { ASSERT_EQ(idInstall(t), 0); }));
    ASSERT_EQ(AdmInitSQL(), 0);
    ASSERT_EQ(idInit(), 0);
  }
};

}  // namespace webtest
