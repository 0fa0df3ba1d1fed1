// The administrative commands of the storage administration tests over a
// server-role database of the test's own: the commands started without the
// policy tables, and the administrator JOE without authority registered.
#pragma once

#include "tests/support/command_fixture.h"

namespace stgtest {

class AdminCommandsFixture : public zoztest::CommandFixture {
 protected:
  void SetUp() override {
    AdmDbFixture::SetUp();
    if (HasFatalFailure()) return;
    StartCommands(false);
    if (HasFatalFailure()) return;
    AddUnprivilegedAdmin();
  }
};

}  // namespace stgtest
