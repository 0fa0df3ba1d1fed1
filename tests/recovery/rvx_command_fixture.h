// The recovery commands over a server-role database of the test's own: the
// commands started without the policy tables; InstallRecovery adds the
// recovery tables and starts the recovery services.
#pragma once

#include "recovery/rvx.h"
#include "tests/support/command_fixture.h"

namespace rvxtest {

class RecoveryCommandsFixture : public zoztest::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    if (HasFatalFailure()) return;
    StartCommands(false);
  }
  static void InstallRecovery() {
    ASSERT_TRUE(InTransaction([](tmTxnDesc* t) { ASSERT_EQ(rvxInstall(t, 0), 0); }));
    ASSERT_EQ(rvxInit(), 0);
  }
};

}  // namespace rvxtest
