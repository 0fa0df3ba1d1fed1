// Test support of the in-process administrative session tests: a
// server-role database in a temporary directory with the administration
// installed, the administrator IMPADM registered, and a session manager of
// the test's own, taken down again once every session has ended.
#pragma once

#include <gtest/gtest.h>

#include "exportimport/ex.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "session/sm_int.h"
#include "tests/support/command_fixture.h"

namespace extest {

class ImportAdminSessionFixture : public zoztest::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    if (HasFatalFailure()) return;
    StartCommands(false);
    if (HasFatalFailure()) return;
    schedtest::Outcome registered = Run("REGISTER ADMIN IMPADM PASSWORD4TEST");
    ASSERT_EQ(registered.rc, 0) << dbtest::Console::Get().text();
    savedSession_ = pkGetAnchor(ANCHOR_SESSION);
    pkSetAnchor(ANCHOR_SESSION, nullptr);
    ASSERT_EQ(smInit(25, 0, 0), 0);
  }
  void TearDown() override {
    EXPECT_TRUE(WaitNoSessions());
    EXPECT_EQ(sm::ResetForTest(), 0);
    pkSetAnchor(ANCHOR_SESSION, savedSession_);
    StopCommands();
    CommandFixture::TearDown();
  }
  static bool WaitNoSessions() {
    int64_t end = pkMonotonicMs() + 20000;
    for (;;) {
      SmAnchor* smv = smGetAnchor();
      pkAcquireMutex(&smv->mutex);
      int count = smv->sessCount;
      pkReleaseMutex(&smv->mutex);
      if (count == 0) return true;
      if (pkMonotonicMs() > end) return false;
      pkDelayThread(1);
    }
  }
  void* savedSession_ = nullptr;
};

}  // namespace extest
