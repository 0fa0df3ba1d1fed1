// The in-process administrative session of an import against the program's
// own administrator session, on a server-role database in a temporary
// directory: the import side signs on through the in-memory connection
// (the connection vouches for the owner name, any other name is refused),
// sends commands and reads their whole responses, and lets go; the session
// ends and frees the connection.
#include <string>

#include <gtest/gtest.h>

#include "exportimport/ex.h"
#include "session/sm.h"
#include "session/sm_int.h"
#include "tests/support/command_fixture.h"

namespace {

class ImportAdminSession : public zoztest::CommandFixture {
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

TEST_F(ImportAdminSession, SignOnCommandsAndResponses) {
  void* e = xiInitSession("IMPADM");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(XiSignOn(e, "IMPADM", 9, 1), 0) << dbtest::Console::Get().text();
  struct Case {
    const char* command;
    int result;  // -1: the response was a table
  };
  const Case cases[] = {{"QUERY ADMIN IMPADM", -1}, {"NOSUCHVERB X", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(XiSendCommand(e, c.command, nullptr), 0);
    XiRespHandle* h = nullptr;
    EXPECT_EQ(XiGetCmdResponse(e, &h), c.result) << dbtest::Console::Get().text();
    ASSERT_NE(h, nullptr);
    if (c.result > 0) {
      EXPECT_GE(h->count, 1);
    }
    XiFreeRespHandle(&h);
  }
  EXPECT_EQ(XiSignOff(e), 0);
}

TEST_F(ImportAdminSession, AnotherNameIsRefused) {
  void* e = xiInitSession("IMPADM");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(XiSignOn(e, "SERVER_CONSOLE", 9, 1), -10) << dbtest::Console::Get().text();
  xiAbort(e);
}

}  // namespace
