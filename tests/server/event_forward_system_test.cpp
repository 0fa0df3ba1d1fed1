// Events forwarded between server-role programs that know each other: A's
// events reach the activity log of its event server B; with B forwarding
// back to A the returning events are dropped (1850); B killed: A retries on
// its clock, sends again once B is back, and resends its last delivered
// event after the reopen.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "kernel/pk.h"
#include "tests/support/process.h"
#include "tests/support/server_group.h"
#include "tests/support/terminal_program.h"
#include "tests/support/verb_client.h"
#include "tests/support/server_role_child.h"

int kvoservMain(int argc, char** argv);
[[noreturn]] void kvoservExit(int code);

namespace {

using zoztest::ServerGroup;

// A forwarding server whose clock runs 60 times faster than real time, so
// that its two minutes between delivery attempts take two seconds: this
// test program started again as the program in the server role. Its waits
// for another server's answers run on that clock too, so its communication
// time-out is set to an hour, a minute of real time, which a loaded
// machine's receiver does not overrun.
TEST(EventForwardChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_EVENT_CHILD") == nullptr) GTEST_SKIP();
  pkSetClockForTest(60, 0);
  zoztest::RunServerRole();
}

zoztest::ServerRoleConfig FastClock() {
  zoztest::ServerRoleConfig config;
  config.program = zoztest::SelfPath();
  config.args = {"--gtest_filter=EventForwardChild.DISABLED_Serve", "--gtest_also_run_disabled_tests"};
  config.setEnv["ZOZTEST_EVENT_CHILD"] = "1";
  config.setEnv["ZOZ_PROGRAM"] = zoztest::SelfPath();
  config.extraOptions = "COMMTIMEOUT 3600\n";
  return config;
}

// The bound of a wait for what another process does on its own time (an
// event forwarded, a session it opens): generous for a loaded machine, and
// the wait ends as soon as the awaited text comes.
constexpr int kEventBoundMs = 180000;

// Polls `server`'s activity log for `token` (typed split so that the
// query's own record does not match): true when found within the bound.
// Between two queries it waits, bounded, for the token on the server's
// console, where a logged event is shown too.
bool InActivityLog(ServerGroup& group, int i, const std::string& search, const std::string& token, int times = 1) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventBoundMs);
  while (std::chrono::steady_clock::now() < end) {
    size_t from = group.server(i).process()->out().size();
    if (!group.Type(i, "query actlog begintime=-10:00 search=" + search, "BQX2017I", kEventBoundMs)) return false;
    // The answer follows the command's own record.
    group.server(i).process()->waitForOutput(token, 1000, from);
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
  EXPECT_TRUE(group.server(1).process()->waitForOutput("BQX1850W", kEventBoundMs)) << group.server(1).output();
  EXPECT_TRUE(InActivityLog(group, 1, "ZZTOKEN", "ZZTOKENA2")) << group.server(1).output();
}

TEST(EventForwardSystem, AnEventServerThatIsGoneIsRetriedResentToAndGivenUpOn) {
  ServerGroup group({"SRVA", "SRVB"});
  group.UseConfig(0, FastClock());
  ASSERT_TRUE(group.Start()) << group.error();
  ASSERT_TRUE(group.Type(0, "define eventserver SRVB", "BQX1669I"));
  ASSERT_TRUE(group.Type(0, "begin eventlogging eventserver", "BQX1825I"));
  ASSERT_TRUE(group.Type(0, "query node ZZLASTB1", "BQX2034E"));
  ASSERT_TRUE(InActivityLog(group, 1, "ZZLAST", "ZZLASTB1")) << group.server(1).output();

  // B killed and started again: A's next events find the session lost,
  // wait on A's clock, open a new one and first send again the last event
  // delivered before the loss.
  group.Kill(1);
  ASSERT_TRUE(group.Restart(1)) << group.server(1).output();
  ASSERT_TRUE(group.Type(0, "query node ZZLASTB2", "BQX2034E"));
  EXPECT_TRUE(InActivityLog(group, 1, "ZZLAST", "ZZLASTB2")) << group.server(1).output();

  // B gone for good: after six failed attempts A stops forwarding.
  group.Kill(1);
  size_t from = group.server(0).process()->out().size();
  ASSERT_TRUE(group.Type(0, "query node ZZLASTB3", "BQX2034E"));
  ASSERT_TRUE(group.Type(0, "query node ZZLASTB4", "BQX2034E"));
  EXPECT_TRUE(group.server(0).process()->waitForOutput("BQX1822I", kEventBoundMs, from)) << group.server(0).output();
  // A message's number is out before the rest of its text.
  EXPECT_TRUE(group.server(0).process()->waitForOutput("EVENTSERVER receiver", kEventBoundMs, from))
      << group.server(0).output();
}

// B killed: A's receiver waits two minutes before its next attempt; a halt
// ends that wait, so A stops at once with the receiver's thread ended
// (HALT waits up to ten seconds for it).
TEST(EventForwardSystem, AHaltEndsTheWaitForAnEventServerThatIsGone) {
  ServerGroup group({"SRVA", "SRVB"});
  ASSERT_TRUE(group.Start()) << group.error();
  ASSERT_TRUE(group.Type(0, "define eventserver SRVB", "BQX1669I"));
  ASSERT_TRUE(group.Type(0, "begin eventlogging eventserver", "BQX1825I"));
  ASSERT_TRUE(group.Type(0, "query node ZZHALTB1", "BQX2034E"));
  ASSERT_TRUE(InActivityLog(group, 1, "ZZHALT", "ZZHALTB1")) << group.server(1).output();
  group.Kill(1);
  // The first send after the loss may still be taken by the closed socket.
  ASSERT_TRUE(group.Type(0, "query node ZZHALTB2", "BQX2034E"));
  ASSERT_TRUE(group.Type(0, "query node ZZHALTB3", "BQX2034E"));
  auto started = std::chrono::steady_clock::now();
  zoztest::ProcResult r = group.Halt(0);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_LT(took.count(), 8000) << r.out;
}

}  // namespace

namespace {

// A storage agent forwards its events to its database server, which logs
// them in its activity log.
TEST(EventForwardSystem, AStorageAgentsEventsReachItsDatabaseServer) {
  const std::string agentPassword = "AGPW" + std::to_string(getpid() % 100000);
  ServerGroup group({"DBSRV"});
  group.AddAgent("AGENT1", agentPassword);
  ASSERT_TRUE(group.Start()) << group.error();
  std::string devconfig = group.AgentDevconfig(0, "AGENT1", agentPassword);
  ASSERT_FALSE(devconfig.empty()) << group.error();

  zoztest::TempDir dir;
  for (const char* name : {"kvoameng.txt", "kvoen_us.txt"}) {
    std::ifstream in(std::string(ZOZ_BINARY_DIR) + "/" + name, std::ios::binary);
    dir.write(name, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
  int port = zoztest::FreeTcpPortIn(20000, 32767);
  // The agent's option file names its database server.
  dir.write("kvosta.opt",
            "COMMMETHOD TCPIP\nTCPPORT " + std::to_string(port) + "\nDEVCONFIG devcnfg.out\nSERVERNAME DBSRV\n");
  dir.write("devcnfg.out", devconfig);
  zoztest::ProcOptions options;
  options.dir = dir.path();
  options.setEnv["ZOZUZAR_DIR"] = dir.path();
  options.unsetEnv.push_back("ZOZUZAR_CONFIG");
  options.keepInput = true;
  options.program = ZOZ_PROGRAM_PATH;
  options.timeoutMs = 120000;
  zoztest::Process agent({}, options);
  ASSERT_TRUE(agent.waitForOutput("BQX0916I", kEventBoundMs)) << agent.out() << agent.err();
  // The agent's receiver starts on a thread of its own after its start-up:
  // an event raised before it is up is not forwarded, so on a loaded
  // machine its start-up messages may all come before it. Events are raised
  // until its session with the database server opens.
  bool opened = false;
  for (int waited = 0; waited < kEventBoundMs && !opened; waited += 2000) {
    opened = group.server(0).process()->waitForOutput("for event", 2000);
    if (!opened) {
      ASSERT_TRUE(agent.writeInput("query node ZZAGENTEV0\n"));
    }
  }
  ASSERT_TRUE(opened) << group.server(0).output() << "\n--- agent ---\n" << agent.out() << agent.err();

  size_t from = agent.out().size();
  ASSERT_TRUE(agent.writeInput("query node ZZAGENTEV1\n"));
  ASSERT_TRUE(agent.waitForOutput("BQX", kEventBoundMs, from)) << agent.out();
  EXPECT_TRUE(InActivityLog(group, 0, "ZZAGENTEV", "ZZAGENTEV1")) << group.server(0).output();

  ASSERT_TRUE(agent.writeInput("halt\n"));
  zoztest::ProcResult r = agent.wait(kEventBoundMs);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
