// Managed servers in real processes on loopback: a configuration manager M
// and two managed servers A and B of the fixture. A and B subscribe to a
// profile of M and hold its objects as managed objects; a change on M
// reaches them after NOTIFY SUBSCRIBERS; a locked profile is not applied;
// DISCARDOBJECTS=YES removes what the profile brought; the profile query
// of another server; a managed server whose clock runs fast refreshes every
// interval, retries a manager that is down and refreshes again once the
// manager is back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <cstdlib>
#include <string>

#include "kernel/pk.h"
#include "tests/support/admin_client.h"
#include "tests/support/process.h"
#include "tests/support/server_group.h"
#include "tests/support/terminal_program.h"
#include "tests/support/server_role_child.h"

int kvoservMain(int argc, char** argv);
[[noreturn]] void kvoservExit(int code);

namespace {

using zoztest::ServerGroup;

constexpr int kM = 0, kA = 1, kB = 2;
constexpr int kBoundMs = 60000;

// A managed server whose clock runs 600 times faster than real time, so
// that a refresh interval of 60 minutes takes six seconds and a retry 15
// minutes later one and a half: this test program started again as the
// program in the server role. Its waits for another server's answers run
// on that clock too: the communication time-out of 60 seconds would be a
// tenth of a second, which a manager on a loaded machine overruns in the
// commit of a validation key. Ten hours keep a minute.
TEST(CcRefreshChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_CC_CHILD") == nullptr) GTEST_SKIP();
  pkSetClockForTest(600, 0);
  zoztest::RunServerRole();
}

zoztest::ServerRoleConfig FastClock() {
  zoztest::ServerRoleConfig config;
  config.program = zoztest::SelfPath();
  config.args = {"--gtest_filter=CcRefreshChild.DISABLED_Serve", "--gtest_also_run_disabled_tests"};
  config.setEnv["ZOZTEST_CC_CHILD"] = "1";
  config.setEnv["ZOZ_PROGRAM"] = zoztest::SelfPath();
  config.extraOptions = "COMMTIMEOUT 36000\n";
  return config;
}

// Waits for `text` in member i's output written after `from`.
bool Seen(ServerGroup& group, int i, const std::string& text, size_t from, int timeoutMs = kBoundMs) {
  return group.server(i).process()->waitForOutput(text, timeoutMs, from);
}
size_t Mark(ServerGroup& group, int i) { return group.server(i).process()->out().size(); }

// Types the commands on member i, each answered with its message.
void TypeAll(ServerGroup& group, int i, std::initializer_list<std::pair<const char*, const char*>> commands) {
  for (const auto& c : commands)
    ASSERT_TRUE(group.Type(i, c.first, c.second)) << c.first << "\n" << group.server(i).output();
}

// One command of the administrative client as JOE on member i: its output
// and exit status.
zoztest::ProcResult Admin(ServerGroup& group, int i, const std::string& command) {
  return zoztest::RunJoeAdmin(group.port(i), group.server(i).dir(), command + "\n", kBoundMs);
}

void DefineManagerObjects(ServerGroup& group) {
  TypeAll(group, kM,
          {
              {"set configmanager on", "BQX3012I"},
              {"register admin xadm xadmpw1 contact=zzcontact1", "BQX2068I"},
              {"define domain xdom description=zzdomdesc", "BQX1500I"},
              {"define policyset xdom xset", "BQX1510I"},
              {"define mgmtclass xdom xset xmc", "BQX1520I"},
              {"assign defmgmtclass xdom xset xmc", "BQX1538I"},
              {"define script xscript \"query status\" description=zzscript1", "BQX1454I"},
              {"define cloptset xopts description=zzoptdesc", "BQX2046I"},
              {"define profile p1 description=zzprofile", "BQX3017I"},
              {"define profassociation p1 admins=xadm domains=xdom scripts=xscript cloptsets=xopts", "BQX3057I"},
          });
}

TEST(CcRefreshSystem, SubscribersHoldTheManagersObjectsAndFollowItsChanges) {
  ServerGroup group({"SRVM", "SRVA", "SRVB"});
  ASSERT_TRUE(group.Start()) << group.error();
  DefineManagerObjects(group);
  ASSERT_FALSE(testing::Test::HasFatalFailure());

  // Operand and role checks before any subscription.
  TypeAll(group, kA,
          {
              {"define subscription p1", "BQX3032E"},
              {"define subscription p1 server=srva", "BQX3034E"},
              {"define subscription nosuch server=srvm", "BQX3020E"},
              {"query subscription", "BQX2034E"},
          });
  TypeAll(group, kM,
          {
              {"define subscription p1 server=srva", "BQX3001E"},
              {"notify subscribers", "BQX3093E"},
              {"delete subscriber srva", "BQX3036E"},
              {"delete subscriber bad*name", "BQX1657E"},
              {"delete subscriber srva srvb", "BQX2023E"},
          });

  // Both subscribe; the first subscription also takes DEFAULT_PROFILE,
  // which carries M's definitions of A and B: each may replace the other's.
  TypeAll(group, kA, {{"update server srvb allowreplace=yes", "BQX1662I"}});
  TypeAll(group, kB, {{"update server srva allowreplace=yes", "BQX1662I"}});
  for (int i : {kA, kB}) {
    size_t from = Mark(group, i);
    ASSERT_TRUE(group.Type(i, "define subscription p1 server=srvm", "BQX3030I")) << group.server(i).output();
    ASSERT_TRUE(Seen(group, i, "BQX3153I", from)) << group.server(i).output();
    TypeAll(group, i,
            {
                {"query admin xadm format=detailed", "zzcontact1"},
                {"query domain xdom format=detailed", "zzdomdesc"},
                {"query mgmtclass xdom xset xmc", "XMC"},
                {"query script xscript", "zzscript1"},
                {"query cloptset xopts", "zzoptdesc"},
                {"query subscription", "DEFAULT_PROFILE"},
                {"define subscription p1", "BQX3031E"},
                {"define subscription p1 server=srvb", "BQX3031E"},
                // Managed objects are the manager's to change.
                {"update admin xadm contact=local", "BQX3218E"},
                {"set configmanager on", "BQX3014E"},
            });
  }
  TypeAll(group, kA, {{"define subscription default_profile server=srvb", "BQX3031E"}});
  TypeAll(group, kM,
          {
              {"query subscriber", "SRVA"},
              {"query subscriber srvb profile=p1", "Yes"},
              {"query profile p1 format=detailed", "XOPTS"},
          });

  // The SUBSCRIPTIONS view over an administrative client.
  TypeAll(group, kM,
          {{"register admin joe joesecret", "BQX2068I"}, {"grant authority joe classes=system", "BQX2076I"}});
  zoztest::ProcResult view =
      Admin(group, kM, "select subscriber, is_current from subscriptions where profile_name='P1'");
  EXPECT_EQ(view.status, 0) << view.out;
  EXPECT_NE(view.out.find("SRVA"), std::string::npos) << view.out;
  EXPECT_NE(view.out.find("YES"), std::string::npos) << view.out;

  // The profile query of another server.
  TypeAll(group, kA,
          {
              {"query profile p1 server=srvm uselocal=no format=detailed", "XSCRIPT"},
              {"query profile server=srvb", "BQX3090E"},
          });

  // A change on M reaches both after NOTIFY SUBSCRIBERS.
  TypeAll(group, kM,
          {
              {"update script xscript description=zzscript2", "BQX1456I"},
              {"query subscriber srva profile=p1", "No"},
          });
  size_t fromA = Mark(group, kA), fromB = Mark(group, kB);
  TypeAll(group, kM, {{"notify subscribers profile=p*", "BQX3092I"}});
  ASSERT_TRUE(Seen(group, kA, "BQX3153I", fromA)) << group.server(kA).output();
  ASSERT_TRUE(Seen(group, kB, "BQX3153I", fromB)) << group.server(kB).output();
  TypeAll(group, kA, {{"query script xscript", "zzscript2"}});
  TypeAll(group, kB, {{"query script xscript", "zzscript2"}});

  // A locked profile is not applied and keeps the last refresh time.
  TypeAll(group, kM,
          {
              {"update admin xadm contact=zzcontact2", "BQX2071I"},
              {"lock profile p1", "BQX3023I"},
          });
  fromA = Mark(group, kA);
  TypeAll(group, kM, {{"notify subscribers", "BQX3092I"}});
  ASSERT_TRUE(Seen(group, kA, "BQX3175W", fromA)) << group.server(kA).output();
  TypeAll(group, kA, {{"query admin xadm format=detailed", "zzcontact1"}});
  TypeAll(group, kM, {{"unlock profile p1", "BQX3025I"}});

  // The association commands on M.
  TypeAll(group, kM,
          {
              {"define profassociation p1 domains=nosuch", "BQX3043E"},
              {"define profassociation p1 admins=xadm admins=nosuch", "BQX3042I"},
              {"delete profassociation p1 scripts=xscript", "BQX3078I"},
              {"delete profassociation p1 scripts=xscript", "BQX3076E"},
          });

  // DISCARDOBJECTS=YES on A: the objects that P1 alone brought go.
  fromA = Mark(group, kA);
  TypeAll(group, kA,
          {
              {"delete subscription nosuch", "BQX3038E"},
              {"delete subscription p1 discardobjects=yes", "BQX3037I"},
          });
  ASSERT_TRUE(Seen(group, kA, "BQX3153I", fromA)) << group.server(kA).output();
  TypeAll(group, kA,
          {
              {"query cloptset xopts", "BQX2034E"},
              {"query subscription p1", "BQX2034E"},
              {"query subscription", "DEFAULT_PROFILE"},
          });

  TypeAll(group, kM, {{"delete subscriber srvb", "BQX3035I"}, {"query subscriber srvb", "BQX2034E"}});

  // M gone: a query of its profiles cannot reach it.
  group.Kill(kM);
  TypeAll(group, kA, {{"query profile server=srvm uselocal=no", "BQX3089E"}});
}

TEST(CcRefreshSystem, AManagedServerRefreshesEveryIntervalAndRetriesItsManager) {
  constexpr int kX = 2;
  ServerGroup group({"SRVM", "SRVA", "SRVX"});
  group.UseConfig(kA, FastClock());
  ASSERT_TRUE(group.Start()) << group.error();
  // A subscribes to X first and leaves it while X is down: X still
  // records A as its subscriber. The default profiles of X and M carry
  // their definitions of the other two servers, which A lets them replace.
  TypeAll(group, kA,
          {{"update server srvm allowreplace=yes", "BQX1662I"}, {"update server srvx allowreplace=yes", "BQX1662I"}});
  TypeAll(group, kX, {{"set configmanager on", "BQX3012I"}, {"define profile px", "BQX3017I"}});
  size_t from = Mark(group, kA);
  TypeAll(group, kA, {{"define subscription px server=srvx", "BQX3030I"}});
  ASSERT_TRUE(Seen(group, kA, "BQX3153I", from)) << group.server(kA).output();
  EXPECT_EQ(group.Halt(kX).status, 0);
  TypeAll(group, kA,
          {
              {"delete subscription px", "BQX3037I"},
              {"delete subscription default_profile", "BQX3037I"},
              {"query subscription", "BQX2034E"},
          });
  ASSERT_TRUE(group.Restart(kX)) << group.server(kX).output();
  TypeAll(group, kX, {{"query subscriber srva", "PX"}});
  TypeAll(group, kM,
          {
              {"set configmanager on", "BQX3012I"},
              {"define script xscript \"query status\" description=zzscript1", "BQX1454I"},
              {"define profile p1", "BQX3017I"},
              {"define profassociation p1 scripts=xscript", "BQX3053I"},
          });
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  from = Mark(group, kA);
  size_t fromM = Mark(group, kM);
  ASSERT_TRUE(group.Type(kA, "define subscription p1 server=srvm", "BQX3030I"))
      << group.server(kA).output() << "\n--- SRVM:\n" << group.OutputFrom(kM, fromM);
  ASSERT_TRUE(Seen(group, kA, "BQX3153I", from)) << group.server(kA).output();

  // X is not A's configuration manager: its ping is refused and starts no
  // refresh from X; M's ping that follows does start one from M.
  from = Mark(group, kA);
  TypeAll(group, kX, {{"notify subscribers", "BQX3092I"}});
  TypeAll(group, kM, {{"notify subscribers", "BQX3092I"}});
  ASSERT_TRUE(Seen(group, kA, "BQX3153I", from)) << group.server(kA).output();
  EXPECT_EQ(group.OutputFrom(kA, from).find("refresh from server SRVX"), std::string::npos) << group.OutputFrom(kA, from);

  // Without a notification: the interval of one minute (0.1 s here) brings
  // the change; the second refresh after it began after the change.
  from = Mark(group, kA);
  TypeAll(group, kA, {{"set configrefresh 1", "BQX3016I"}});
  ASSERT_TRUE(Seen(group, kA, "BQX3153I", from)) << group.server(kA).output();
  TypeAll(group, kM, {{"update script xscript description=zzscript2", "BQX1456I"}});
  for (int n = 0; n < 2; ++n) {
    from = Mark(group, kA);
    ASSERT_TRUE(Seen(group, kA, "BQX3153I", from)) << group.server(kA).output();
  }
  TypeAll(group, kA, {{"query script xscript", "zzscript2"}});

  // M halted: three retries 15 minutes apart (3150), then 3151; once M is
  // back the next interval refreshes again. A halt that takes long on a
  // loaded machine lets a refresh start while M stops (the one the new
  // interval starts, or the interval's own): it fails and begins the same
  // retries, so every retry from the halt on counts, up to the 3151 that
  // ends them. (A command that starts a refresh after the halt would begin
  // the retries anew while one of them may be under way, and its message
  // might come after the command's.)
  TypeAll(group, kA, {{"set configrefresh 60", "BQX3016I"}});
  from = Mark(group, kA);
  EXPECT_EQ(group.Halt(kM).status, 0);
  ASSERT_TRUE(Seen(group, kA, "BQX3151E", from)) << group.server(kA).output();
  {
    const std::string out = group.OutputFrom(kA, from);
    const size_t end = out.find("BQX3151E");
    ASSERT_NE(end, std::string::npos) << out;
    int retries = 0;
    for (size_t at = out.find("BQX3150W"); at != std::string::npos && at < end; at = out.find("BQX3150W", at + 1))
      ++retries;
    EXPECT_EQ(retries, 3) << out;
  }
  ASSERT_TRUE(group.Restart(kM)) << group.server(kM).output();
  from = Mark(group, kA);
  ASSERT_TRUE(Seen(group, kA, "BQX3153I", from)) << group.server(kA).output();
}

}  // namespace
