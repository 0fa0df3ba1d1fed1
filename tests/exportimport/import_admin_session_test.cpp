// The in-process administrative session of an import against the program's
// own administrator session, on a server-role database in a temporary
// directory: the import side signs on through the in-memory connection
// (the connection vouches for the owner name, any other name is refused),
// sends commands and reads their whole responses, and lets go; the session
// ends and frees the connection.
#include <string>

#include <gtest/gtest.h>

#include "exportimport/ex.h"
#include "exportimport/ex_admsess.h"
#include "tests/exportimport/import_admin_fixture.h"

namespace {

using ImportAdminSession = extest::ImportAdminSessionFixture;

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
