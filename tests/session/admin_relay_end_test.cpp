// The end record that the administrative session's relay writes itself: when
// the command's output stream can no longer be read (cancelled while the
// command runs), the client still gets an end record, with the relay's own
// return code 29 in the 2-byte return-code field and a completion word of 0,
// so that it never waits for output that will not come.
#include <string>

#include <gtest/gtest.h>

#include "kernel/out.h"
#include "contract/sm.h"
#include "contract/sm_console.h"
#include "tests/session/admin_test_support.h"

namespace {

using admintest::AdmCmdVerb;
using admintest::Collect;
using admintest::CommandOutput;

class AdminRelayEnd : public admintest::AdminSessionTest {};

TEST_F(AdminRelayEnd, ACancelledStreamEndsTheOutputWithReturnCode29) {
  SetBody([](admCmdDesc* d, int, int) {
    outCancelStream(d->outputStream);
    d->completion = 77;  // not relayed: the relay writes the end record itself
    return 0;
  });
  Start(SM_SESS_ADMIN, SmAdminSession);
  ASSERT_TRUE(client_->Send(AdmCmdVerb("query cut")));
  CommandOutput out = Collect(*client_);
  ASSERT_TRUE(out.ended);
  EXPECT_EQ(out.records.back().bytes.size(), 7u);
  EXPECT_EQ(out.rc, 29);
  EXPECT_EQ(out.completion, 0u);
  EXPECT_TRUE(WaitEnded());  // the relay failed: the session is over
}

}  // namespace
