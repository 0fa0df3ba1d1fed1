// The end of the process after the server's take-down (kvoservExit): a
// thread that the take-down ended while it held the lock of standard output
// does not keep the process from ending, and output still buffered in a
// free stream is not lost.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/pk_thread_int.h"
#include "tests/support/process.h"

[[noreturn]] void kvoservExit(int code);

namespace {

std::atomic<int> gHeld{0};

int HoldStandardOutput(void*) {
  flockfile(stdout);
  gHeld.store(1);
  for (;;) pkDelayThread(1000);
}

void Say(const char* text) {
  ssize_t n = write(2, text, std::strlen(text));
  (void)n;
}

TEST(KvoservExitChild, DISABLED_Scenario) {
  const char* name = std::getenv("ZOZ_EXIT_SCENARIO");
  if (name == nullptr) GTEST_SKIP() << "run by the exit tests";
  std::string scenario = name;
  if (scenario == "buffered") {
    // Nothing holds the stream: what it buffers reaches its file.
    std::setvbuf(stdout, nullptr, _IOFBF, 4096);
    std::fputs("BUFFERED TEXT\n", stdout);
    kvoservExit(5);
  }
  // "held": a server thread holds the lock of standard output when the
  // take-down ends it.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  PkShmInit();
  PkMonInit();
  outInit("AMENG", 3000);
  if (PkThreadInit("/proc/self/exe") != 0) _exit(91);
  int number = -1;
  if (pkBeginNamedThread(HoldStandardOutput, nullptr, nullptr, &number, "HoldStandardOutput") != 0) _exit(90);
  for (int i = 0; i < 10000 && gHeld.load() == 0; ++i) pkDelayThread(1);
  if (gHeld.load() == 0) _exit(89);
  PkThreadTerm();
  Say("TAKEN DOWN\n");
  kvoservExit(7);
}

std::string SelfPath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  return path;
}

zoztest::ProcResult RunChild(const std::string& scenario) {
  zoztest::TempDir dir;
  zoztest::ProcOptions options;
  options.dir = dir.path();
  options.setEnv["ZOZ_EXIT_SCENARIO"] = scenario;
  options.setEnv["ZOZUZAR_DIR"] = dir.path();
  options.timeoutMs = 30000;
  const char* before = std::getenv("ZOZ_PROGRAM");
  std::string saved = before != nullptr ? before : "";
  setenv("ZOZ_PROGRAM", SelfPath().c_str(), 1);
  zoztest::ProcResult result = zoztest::RunProgram(
      {"--gtest_filter=KvoservExitChild.DISABLED_Scenario", "--gtest_also_run_disabled_tests"},
      options);
  if (before != nullptr)
    setenv("ZOZ_PROGRAM", saved.c_str(), 1);
  else
    unsetenv("ZOZ_PROGRAM");
  return result;
}

TEST(KvoservExit, EndsWithTheCodeWhenAStoppedThreadHeldStandardOutput) {
  zoztest::ProcResult r = RunChild("held");
  EXPECT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_NE(r.err.find("TAKEN DOWN"), std::string::npos) << r.err;
}

TEST(KvoservExit, FlushesAFreeStreamBeforeTheProcessEnds) {
  zoztest::ProcResult r = RunChild("buffered");
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_NE(r.out.find("BUFFERED TEXT"), std::string::npos) << r.out;
}

}  // namespace
