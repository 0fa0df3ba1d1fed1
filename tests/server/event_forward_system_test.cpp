// Events forwarded between server-role programs that know each other: A's
// events reach the activity log of its event server B; with B forwarding
// back to A the returning events are dropped (1850); B killed: A retries on
// its clock, sends again once B is back, and resends its last delivered
// event after the reopen.
#include <gtest/gtest.h>

#include <string>

#include "kernel/pk.h"
#include "tests/support/process.h"
#include "tests/support/server_group.h"
#include "tests/support/terminal_program.h"

namespace {

using zoztest::ServerGroup;

// Polls `server`'s activity log for `token` (typed split so that the
// query's own record does not match): true when found within the bound.
bool InActivityLog(ServerGroup& group, int i, const std::string& search, const std::string& token, int times = 1) {
  for (int tries = 0; tries < 60; ++tries) {
    size_t from = group.server(i).process()->out().size();
    if (!group.Type(i, "query actlog begintime=-00:10 search=" + search, "BQX2017I")) return false;
    // The answer follows the command's own record.
    group.server(i).process()->waitForOutput("__answer__", 1000, from);
    if (zoztest::Occurrences(group.OutputFrom(i, from), token) >= times) return true;
  }
  return false;
}

TEST(EventForwardSystem, EventsReachTheEventServerAndLoopsAreDropped) {
  ServerGroup group({"SRVA", "SRVB"});
  ASSERT_TRUE(group.Start()) << group.error();
  ASSERT_TRUE(group.Type(0, "define eventserver SRVB", "BQX1669I")) << group.server(0).output();
  ASSERT_TRUE(group.Type(0, "begin eventlogging eventserver", "BQX1825I")) << group.server(0).output();

  ASSERT_TRUE(group.Type(0, "query node ZZTOKENA1", "BQX2034E")) << group.server(0).output();
  EXPECT_TRUE(InActivityLog(group, 1, "ZZTOKEN", "ZZTOKENA1")) << group.server(1).output();

  // B forwards to A as well: what A sent comes back and is dropped there.
  ASSERT_TRUE(group.Type(1, "define eventserver SRVA", "BQX1669I")) << group.server(1).output();
  ASSERT_TRUE(group.Type(1, "begin eventlogging eventserver", "BQX1825I")) << group.server(1).output();
  ASSERT_TRUE(group.Type(0, "query node ZZTOKENA2", "BQX2034E"));
  EXPECT_TRUE(group.server(1).process()->waitForOutput("BQX1850W", 30000)) << group.server(1).output();
  EXPECT_TRUE(InActivityLog(group, 1, "ZZTOKEN", "ZZTOKENA2")) << group.server(1).output();
}

TEST(EventForwardSystem, AnEventServerThatIsGoneIsRetriedAndTheLastEventResent) {
  ServerGroup group({"SRVA", "SRVB"});
  ASSERT_TRUE(group.Start()) << group.error();
  ASSERT_TRUE(group.Type(0, "define eventserver SRVB", "BQX1669I"));
  ASSERT_TRUE(group.Type(0, "begin eventlogging eventserver", "BQX1825I"));
  ASSERT_TRUE(group.Type(0, "query node ZZLASTB1", "BQX2034E"));
  ASSERT_TRUE(InActivityLog(group, 1, "ZZLAST", "ZZLASTB1")) << group.server(1).output();

  group.Kill(1);
  ASSERT_TRUE(group.Restart(1)) << group.server(1).output();
  // The next event finds the session lost, opens a new one and first sends
  // the last event delivered before the loss again.
  ASSERT_TRUE(group.Type(0, "query node ZZLASTB2", "BQX2034E"));
  EXPECT_TRUE(InActivityLog(group, 1, "ZZLAST", "ZZLASTB2")) << group.server(1).output();
  EXPECT_TRUE(InActivityLog(group, 1, "ZZLAST", "ZZLASTB1", 2)) << group.server(1).output();
}

}  // namespace
