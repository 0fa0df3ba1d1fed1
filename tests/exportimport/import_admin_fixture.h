// Test support of the in-process administrative session tests: a
// server-role database in a temporary directory with the administration
// installed, the administrator IMPADM registered, and a session manager of
// the test's own, taken down again once every session has ended; the
// storage and bitfile services for the suites whose imports store objects.
#pragma once

#include <gtest/gtest.h>

#include "bitfile/bf.h"
#include "exportimport/ex.h"
#include "inventory/im_int.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "session/sm_int.h"
#include "storage/ss.h"
#include "tests/support/command_fixture.h"

namespace extest {

// The command processor's database with a session manager of the test's
// own: StartSessionManager puts it in force; TearDown waits until every
// session has ended and takes it down again.
class OwnSessionManagerFixture : public zoztest::CommandFixture {
 protected:
  void TearDown() override {
    EXPECT_TRUE(WaitNoSessions());
    EXPECT_EQ(sm::ResetForTest(), 0);
    pkSetAnchor(ANCHOR_SESSION, savedSession_);
    StopCommands();
    CommandFixture::TearDown();
  }
  void StartSessionManager() {
    savedSession_ = pkGetAnchor(ANCHOR_SESSION);
    pkSetAnchor(ANCHOR_SESSION, nullptr);
    ASSERT_EQ(smInit(25, 0, 0), 0);
  }
  // The command processor started with its components, the bitfile
  // services and the inventory installed (on 1 December 2026, 10:00), and
  // the storage and bitfile services started, as an import's bitfile
  // session needs them.
  void SetUpWithStorage() {
    CommandFixture::SetUp();
    if (HasFatalFailure()) return;
    StartCommands(true);
    if (HasFatalFailure()) return;
    StartStorageAndBitfile();
  }
  static void StartStorageAndBitfile() {
    PackedDate date{126, 12, 1, 10, 0, 0};
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) {
      ASSERT_EQ(bfInstall(t, date), 0);
      ASSERT_EQ(imInstall(t, date), 0);
    }));
    ASSERT_EQ(ssInit(0), 0);
    ASSERT_EQ(bfInit(), 0);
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

class ImportAdminSessionFixture : public OwnSessionManagerFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    if (HasFatalFailure()) return;
    StartCommands(false);
    if (HasFatalFailure()) return;
    schedtest::Outcome registered = Run("REGISTER ADMIN IMPADM PASSWORD4TEST");
    ASSERT_EQ(registered.rc, 0) << dbtest::Console::Get().text();
    ASSERT_NO_FATAL_FAILURE(StartSessionManager());
  }
};

}  // namespace extest
