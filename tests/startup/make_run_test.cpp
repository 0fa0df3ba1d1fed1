// `make run` (tools/make_run.sh): the scratch directory prepared on first
// use, the server role started and awaited, the agent on the console until
// HALT ends both; the second run uses what the first prepared.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/process.h"
#include "tests/support/verb_client.h"

namespace {

using zoztest::Flat;

int Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST(MakeRun, PreparesOnceStartsTheDatabaseServerFirstAndHaltEndsBoth) {
  zoztest::TempDir dir;
  std::string run = dir.file("run");
  // Ports the option files take, free now.
  int serverPort = zoztest::FreeTcpPortIn(20000, 32767);
  int agentPort = zoztest::FreeTcpPortIn(20000, 32767);
  for (int i = 0; i < 10 && agentPort == serverPort; ++i) agentPort = zoztest::FreeTcpPortIn(20000, 32767);
  ASSERT_GT(serverPort, 0);
  ASSERT_GT(agentPort, 0);
  ASSERT_NE(serverPort, agentPort);
  for (int round = 0; round < 2; ++round) {
    zoztest::ProcOptions po;
    po.dir = dir.path();
    po.program = "/bin/sh";
    po.keepInput = true;
    po.timeoutMs = 120000;
    po.setEnv["ZOZ_RUN_SERVER_PORT"] = std::to_string(serverPort);
    po.setEnv["ZOZ_RUN_AGENT_PORT"] = std::to_string(agentPort);
    zoztest::Process p({std::string(ZOZ_SOURCE_DIR) + "/tools/make_run.sh", zoztest::ProgramPath(), run}, po);
    // The agent completes its start-up against its database server.
    ASSERT_TRUE(p.waitForOutput("BQX0916I", 90000)) << p.out() << p.err() << dir.read("run/server/console.log");
    EXPECT_NE(Flat(p.out()).find("BQX0993I"), std::string::npos);
    EXPECT_NE(dir.read("run/server/console.log").find("BQX0993I"), std::string::npos);
    EXPECT_EQ(p.out().find("BQX3602E"), std::string::npos) << p.out();
    EXPECT_EQ(Flat(p.out()).find("prepared") != std::string::npos, round == 0);
    ASSERT_TRUE(p.writeInput("halt\n"));
    zoztest::ProcResult r = p.wait(60000);
    EXPECT_FALSE(r.timedOut) << r.out;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(Flat(r.out).find("BQX0991I"), std::string::npos);
    EXPECT_NE(Flat(dir.read("run/server/console.log")).find("BQX0991I"), std::string::npos);
  }
  // The passwords: generated, readable by the owner only, never in the clear
  // in the option or device configuration files.
  std::string serverPw = dir.read("run/server.pw"), agentPw = dir.read("run/agent.pw");
  EXPECT_EQ(serverPw.size(), 24u);
  EXPECT_NE(serverPw, agentPw);
  EXPECT_EQ(Mode(dir.file("run/server.pw")), 0600);
  EXPECT_EQ(Mode(dir.file("run/agent.pw")), 0600);
  for (const char* file : {"run/server/kvosta.opt", "run/server/devcnfg.out", "run/agent/kvosta.opt",
                           "run/agent/devcnfg.out", "run/ports"}) {
    std::string text = dir.read(file);
    EXPECT_FALSE(text.empty()) << file;
    EXPECT_EQ(text.find(serverPw), std::string::npos) << file;
    EXPECT_EQ(text.find(agentPw), std::string::npos) << file;
  }
  EXPECT_NE(dir.read("run/agent/devcnfg.out").find("DEFINE SERVER SERVER1"), std::string::npos);
  EXPECT_NE(dir.read("run/server/devcnfg.out").find("DEFINE SERVER AGENT1"), std::string::npos);
}

}  // namespace
