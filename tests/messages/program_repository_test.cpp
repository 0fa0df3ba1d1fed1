// The built program finds its message repository where it is installed: in
// the directory named by ZOZUZAR_DIR, or next to the executable when that is
// not set, and prints its start-up messages and banner from it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

// Starts the program in a scratch working directory and waits for its
// process-id message, the last of the start-up banner.
std::string StartUpOutput(const std::map<std::string, std::string>& setEnv, const std::vector<std::string>& unsetEnv,
                          int* pid) {
  zoztest::TempDir work;
  zoztest::ProcOptions options;
  options.dir = work.path();
  options.setEnv = setEnv;
  options.unsetEnv = unsetEnv;
  // No communication method: the start-up never listens on the default port.
  work.write("none.opt", "COMMMETHOD NONE\n");
  options.setEnv["ZOZUZAR_CONFIG"] = work.file("none.opt");
  setenv("ZOZ_PROGRAM", ZOZ_PROGRAM_PATH, 0);
  zoztest::Process program({}, options);
  *pid = program.pid();
  EXPECT_TRUE(program.waitForOutput("BQX7801I", 30000)) << program.out() << program.err();
  std::string out = program.out();
  program.signal(SIGTERM);
  program.wait(30000);
  return out + program.out();
}

void ExpectBanner(const std::string& out, int pid) {
  EXPECT_NE(std::string::npos, out.find("BQX0997I VEK Server for Linux/i386")) << out;
  EXPECT_NE(std::string::npos, out.find("BQX0998I Version 5, Release 1, Level 8.3")) << out;
  EXPECT_NE(std::string::npos, out.find("* Patch 5.1.8.3 VEK Server (Driver 0000, Build 04027.1401) *")) << out;
  for (const char* id : {"BQX8000I ", "BQX8001I ", "BQX8002I ", "BQX8003I "})
    EXPECT_NE(std::string::npos, out.find(id)) << id;
  EXPECT_NE(std::string::npos, out.find("BQX7800I Server generated at 14:01:40 on Jan 27 2004.")) << out;
  EXPECT_NE(std::string::npos, out.find("BQX7801I Server process ID is " + std::to_string(pid) + ".")) << out;
  EXPECT_EQ(std::string::npos, out.find("not available for language")) << out;
}

TEST(ProgramRepository, FoundInTheServerDirectory) {
  int pid = 0;
  std::string out = StartUpOutput({{"ZOZUZAR_DIR", ZOZ_BINARY_DIR}}, {}, &pid);
  ExpectBanner(out, pid);
}

TEST(ProgramRepository, FoundNextToTheExecutableWithoutServerDirectory) {
  int pid = 0;
  std::string out = StartUpOutput({}, {"ZOZUZAR_DIR"}, &pid);
  ExpectBanner(out, pid);
}

TEST(ProgramRepository, MissingRepositoryIsReportedNotFatal) {
  zoztest::TempDir empty;
  zoztest::TempDir work;
  zoztest::ProcOptions options;
  options.dir = work.path();
  work.write("none.opt", "COMMMETHOD NONE\n");
  options.setEnv = {{"ZOZUZAR_DIR", empty.path()}, {"ZOZUZAR_CONFIG", work.file("none.opt")}};
  options.timeoutMs = 30000;
  setenv("ZOZ_PROGRAM", ZOZ_PROGRAM_PATH, 0);
  zoztest::ProcResult r = zoztest::RunProgram({}, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(0, r.signal) << "no crash: " << r.out << r.err;
  EXPECT_NE(0, r.status);
  EXPECT_NE(std::string::npos, (r.out + r.err).find("Unable to open language AMENG for message formatting."))
      << r.out << r.err;
}

}  // namespace
