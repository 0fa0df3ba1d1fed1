// Stops of the process and early messages. The stops run in child processes:
// the test starts this test program again on one scenario, whose master
// thread brings the kernel up, starts named threads and waits for shutdown
// as the server start-up does; the test sends the signal and checks how the
// child ended, what it wrote and what its error file holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/pk_thread_int.h"
#include "tests/support/process.h"
#include "tests/kernel/scoped_env.h"

namespace {

// ---------------------------------------------------------------------------
// The child side: one scenario per run
// ---------------------------------------------------------------------------

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (n > 0) (void)!write(1, text, static_cast<size_t>(n < 512 ? n : 511));
}

int IdleThread(void*) {
  for (;;) pkDelayThread(1000);
}

std::atomic<int> gFaulting{0};

// The faulting threads store through a null pointer on purpose: the
// undefined-behaviour checks stay out of them, so that the fault reaches the
// program's own handler in the sanitized build too.
__attribute__((no_sanitize("undefined"))) int FaultingThread(void*) {
  volatile int* nowhere = nullptr;
  gFaulting = 1;
  *nowhere = 1;
  return 0;
}

int AbortThread(void*) {
  pkAbort("TESTABORT1");
  return 0;
}

int StopperThread(void*) {
  pkShutdown(5);
  pkShutdown(7);
  return 0;
}

int LateAbortThread(void*) {
  pkShutdown(0);
  pkAbort("LATE");
  Say("ABORT RETURNED\n");
  return 0;
}

__attribute__((no_sanitize("undefined"))) int LateFaultThread(void* argument) {
  pkShutdown(0);
  static_cast<std::atomic<int>*>(argument)->store(pk::SelfTid());
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  return 0;
}

int WaitingThread(void*) {
  pkWaitShutdown();
  return 0;
}

int StartThread(PkThreadEntry entry, const char* name, void* argument = nullptr) {
  int number = -1;
  if (pkBeginNamedThread(entry, argument, nullptr, &number, name) != 0) {
    Say("START FAILED %s\n", name);
    _exit(90);
  }
  return number;
}

// The blocked set of a thread, from the system's view of it.
unsigned long long BlockedSet(int tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return 0;
}

bool Blocks(unsigned long long set, int signal) { return (set >> (signal - 1)) & 1; }

// The end of the server start-up after the shutdown wait, and main's
// take-down: a stopped server's process ends with status 0.
[[noreturn]] void CloseAndExit(int code) {
  Say("WAIT RESULT code=%d\n", code);
  sigset_t pending;
  sigpending(&pending);
  Say("PENDING_URG=%d\n", sigismember(&pending, SIGURG) ? 1 : 0);
  PkThreadTerm();
  Say("CLOSED\n");
  _exit(0);
}

[[noreturn]] void RunScenario(const std::string& name) {
  // As main does: output reaches its files at once, also before an abort.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  PkShmInit();
  PkMonInit();
  outInit("AMENG", 3000);
  if (PkThreadInit("/proc/self/exe") != 0) {
    Say("INIT FAILED\n");
    _exit(91);
  }
  if (name == "wait") {
    StartThread(IdleThread, "IdleAgentThread");
    StartThread(IdleThread, "SecondIdleThread");
    Say("READY\n");
    CloseAndExit(pkWaitShutdown());
  } else if (name == "busy-master") {
    // The master is busy when the signal comes (it is not in its wait yet):
    // the signal must still end up with it.
    StartThread(IdleThread, "IdleAgentThread");
    StartThread(IdleThread, "SecondIdleThread");
    Say("READY\n");
    bool pending = false;
    for (int i = 0; i < 20000 && !pending; ++i) {
      sigset_t set;
      sigpending(&set);
      pending = sigismember(&set, SIGURG) == 1;
      if (!pending) pkDelayThread(1);
    }
    if (!pending) {
      Say("NO SIGURG FOR THE MASTER\n");
      _exit(93);
    }
    CloseAndExit(pkWaitShutdown());
  } else if (name == "shutdown") {
    StartThread(IdleThread, "IdleAgentThread");
    int stopper = StartThread(StopperThread, "StopperThread");
    int code = pkWaitShutdown();
    pkJoinThread(stopper);  // it has returned from its stop requests
    CloseAndExit(code);
  } else if (name == "segv") {
    StartThread(IdleThread, "IdleAgentThread");
    StartThread(IdleThread, "SecondIdleThread");
    StartThread(FaultingThread, "SmSessionThread");
    CloseAndExit(pkWaitShutdown());
  } else if (name == "abort") {
    StartThread(IdleThread, "IdleAgentThread");
    StartThread(AbortThread, "AbortThread");
    CloseAndExit(pkWaitShutdown());
  } else if (name == "late-abort") {
    StartThread(IdleThread, "IdleAgentThread");
    StartThread(LateAbortThread, "LateAbortThread");
    int code = pkWaitShutdown();
    // The thread says when its second stop has returned.
    pkJoinThread(2);
    CloseAndExit(code);
  } else if (name == "late-fault") {
    StartThread(IdleThread, "IdleAgentThread");
    std::atomic<int> tid{0};
    StartThread(LateFaultThread, "LateFaultThread", &tid);
    int code = pkWaitShutdown();
    // Wait (bounded) until the faulting thread sits in its trap handler: there
    // SIGSEGV is blocked and only SIGURG can reach it.
    bool parked = false;
    for (int i = 0; i < 20000 && !parked; ++i) {
      int t = tid.load();
      unsigned long long set = t > 0 ? BlockedSet(t) : 0;
      parked = t > 0 && Blocks(set, SIGSEGV) && !Blocks(set, SIGURG) && Blocks(set, SIGTERM);
      if (!parked) pkDelayThread(1);
    }
    Say("PARKED=%d\n", parked ? 1 : 0);
    CloseAndExit(code);
  } else if (name == "wait-not-master") {
    StartThread(WaitingThread, "WaitingThread");
    CloseAndExit(pkWaitShutdown());
  } else if (name == "master-shutdown") {
    pkShutdown(0);
  } else if (name == "master-exit") {
    pkExitThread(0);
  } else if (name == "assert") {
    int one = 1;
    PK_ASSERT(one == 2, "TESTASSERT");
  } else if (name == "memory") {
    pkMemoryAbort("widget", 77, "widget.cpp", 9);
  } else if (name == "error") {
    pkError();
  }
  Say("SCENARIO END\n");
  _exit(92);
}

TEST(ThreadChild, DISABLED_Scenario) {
  const char* name = std::getenv("ZOZ_THREAD_SCENARIO");
  if (name == nullptr) GTEST_SKIP() << "run by the stop tests";
  RunScenario(name);
}

// ---------------------------------------------------------------------------
// The test side
// ---------------------------------------------------------------------------

std::string SelfPath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  return path;
}

// A child running one scenario in its own directory, which is also its
// server directory (the error file lands there).
class Child {
 public:
  explicit Child(const std::string& scenario) {
    std::string repository = std::string(ZOZ_BINARY_DIR) + "/kvoameng.txt";
    std::error_code ec;
    std::filesystem::copy_file(repository, dir_.file("kvoameng.txt"), ec);
    zoztest::ProcOptions options;
    options.dir = dir_.path();
    options.setEnv["ZOZ_THREAD_SCENARIO"] = scenario;
    options.setEnv["ZOZUZAR_DIR"] = dir_.path();
    // The process support starts the program named by ZOZ_PROGRAM: here this
    // test program.
    const char* before = std::getenv("ZOZ_PROGRAM");
    std::string saved = before != nullptr ? before : "";
    setenv("ZOZ_PROGRAM", SelfPath().c_str(), 1);
    process_ = std::make_unique<zoztest::Process>(
        std::vector<std::string>{"--gtest_filter=ThreadChild.DISABLED_Scenario", "--gtest_also_run_disabled_tests"},
        options);
    if (before != nullptr)
      setenv("ZOZ_PROGRAM", saved.c_str(), 1);
    else
      unsetenv("ZOZ_PROGRAM");
  }
  zoztest::Process& process() { return *process_; }
  zoztest::ProcResult Wait() { return process_->wait(60000); }
  std::string ErrorFile() const { return dir_.exists("kvosta.err") ? dir_.read("kvosta.err") : ""; }

 private:
  zoztest::TempDir dir_;
  std::unique_ptr<zoztest::Process> process_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string Squeeze(const std::string& text) {
  std::string out;
  for (char c : text) {
    bool blank = c == ' ' || c == '\n';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

std::string StopLine(int number, int thread, const char* reason) {
  return "BQX" + std::to_string(number) + "S Server thread " + std::to_string(thread) + " terminated in response to " +
         reason + ".\n";
}

// Every line of the error file has the time stamp in front.
void ExpectStampedLines(const std::string& errorFile) {
  std::istringstream lines(errorFile);
  std::string line;
  std::regex stamped(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d  BQX\d{4}[A-Z] .*)");
  int count = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    ++count;
  }
  EXPECT_GT(count, 0);
}

TEST(ServerStop, AnExternalSignalEndsTheServerInOrder) {
  for (int signal : {SIGTERM, SIGQUIT, SIGPWR, SIGXCPU, SIGXFSZ, SIGTRAP}) {
    Child child("wait");
    ASSERT_TRUE(child.process().waitForOutput("READY\n", 30000)) << strsignal(signal);
    child.process().signal(signal);
    zoztest::ProcResult r = child.Wait();
    SCOPED_TRACE(strsignal(signal));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_NE(r.out.find("WAIT RESULT code=-2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("CLOSED\n"), std::string::npos);
    for (int thread : {1, 2}) {
      EXPECT_EQ(Count(r.err, StopLine(7821, thread, "external signal")), 1u) << r.err;
      EXPECT_NE(child.ErrorFile().find(StopLine(7821, thread, "external signal")), std::string::npos);
    }
    ExpectStampedLines(child.ErrorFile());
  }
}

TEST(ServerStop, AStopRequestWakesTheMasterOnceWithTheFirstCode) {
  Child child("shutdown");
  zoztest::ProcResult r = child.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("WAIT RESULT code=5\n"), std::string::npos) << r.out;
  // The second request sent nothing.
  EXPECT_NE(r.out.find("PENDING_URG=0\n"), std::string::npos) << r.out;
  // A stop by request reports each thread through the output service.
  EXPECT_GE(Count(r.out + r.err, "BQX7822"), 2u) << r.out << r.err;
  EXPECT_EQ(Count(r.err, "BQX7821S"), 0u);
}

TEST(ServerStop, ASigurgFromOutsideStopsTheServerLikeARequest) {
  Child child("busy-master");
  ASSERT_TRUE(child.process().waitForOutput("READY\n", 30000));
  child.process().signal(SIGURG);
  zoztest::ProcResult r = child.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  // No thread was lost on the way: both are reported.
  EXPECT_NE(r.out.find("WAIT RESULT code=0\n"), std::string::npos) << r.out;
  EXPECT_GE(Count(r.out + r.err, "BQX7822"), 2u) << r.out << r.err;
}

TEST(ServerStop, ASegmentationFaultEndsTheProcessThroughTheAbortPath) {
  Child child("segv");
  zoztest::ProcResult r = child.Wait();
  EXPECT_EQ(r.signal, SIGABRT) << r.err;
  std::smatch m;
  std::regex fault(R"(BQX7821S Thread 3 \(tid (\d+)\) terminating on signal 11 \(Segmentation violation\)\.\n)");
  ASSERT_TRUE(std::regex_search(r.err, m, fault)) << r.err;
  size_t faultAt = static_cast<size_t>(m.position(0));
  std::string tid = m[1];
  size_t last = faultAt;
  for (int thread : {1, 2, 3}) {
    size_t at = r.err.find(StopLine(7820, thread, "program abort"));
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_GT(at, last);
    last = at;
  }
  // abort's SIGABRT is reported once more by the same thread.
  std::string abortLine = "BQX7821S Thread 3 (tid " + tid + ") terminating on signal 6 (Abort).\n";
  size_t abortAt = r.err.find(abortLine);
  ASSERT_NE(abortAt, std::string::npos) << r.err;
  EXPECT_GT(abortAt, last);
  EXPECT_EQ(r.out.find("WAIT RESULT"), std::string::npos);
  std::string errorFile = child.ErrorFile();
  EXPECT_NE(errorFile.find("terminating on signal 11 (Segmentation violation)."), std::string::npos) << errorFile;
  EXPECT_NE(errorFile.find(StopLine(7820, 3, "program abort")), std::string::npos);
  ExpectStampedLines(errorFile);
}

TEST(ServerStop, AnExternalSigabrtEndsTheProcessThroughTheAbortPath) {
  Child child("wait");
  ASSERT_TRUE(child.process().waitForOutput("READY\n", 30000));
  child.process().signal(SIGABRT);
  zoztest::ProcResult r = child.Wait();
  EXPECT_EQ(r.signal, SIGABRT) << r.err;
  for (int thread : {1, 2}) EXPECT_NE(r.err.find(StopLine(7820, thread, "program abort")), std::string::npos) << r.err;
}

TEST(ServerStop, FatalStopsNameTheirCause) {
  const struct {
    const char* scenario;
    std::vector<std::string> expected;
  } cases[] = {
      {"abort",
       {"BQX7824S Server operation terminated.\n", "BQX7823S Internal error TESTABORT1 detected.\n",
        StopLine(7820, 1, "program abort"), StopLine(7820, 2, "program abort")}},
      {"wait-not-master", {"BQX7823S Internal error <NON-MASTER SHUTDOWN WAIT> detected.\n"}},
      {"master-shutdown", {"BQX7823S Internal error <MASTER SHUTDOWN REQUEST> detected.\n"}},
      {"master-exit", {"BQX7823S Internal error <MASTER EXIT ATTEMPTED> detected.\n"}},
      {"error", {"BQX7824S Server operation terminated.\n", "BQX7823S Internal error <FATAL ERROR> detected.\n"}},
      {"assert",
       {"Run-time assertion failed: \"one == 2\", Thread 0, File ", "BQX7823S Internal error TESTASSERT detected.\n"}},
      {"memory",
       {"Insufficient memory available to allocate a \"widget\" object of (77) bytes, Thread 0, File widget.cpp, "
        "Line 9.",
        "BQX7824S Server operation terminated.\n"}},
  };
  for (const auto& c : cases) {
    Child child(c.scenario);
    zoztest::ProcResult r = child.Wait();
    SCOPED_TRACE(c.scenario);
    EXPECT_EQ(r.signal, SIGABRT) << r.out << r.err;
    // The console folds long lines: compare with every run of blanks and line
    // ends as one blank.
    std::string all = Squeeze(r.out + r.err);
    for (const std::string& e : c.expected) EXPECT_NE(all.find(Squeeze(e)), std::string::npos) << e << "\n" << all;
    EXPECT_EQ(all.find("SCENARIO END"), std::string::npos);
    EXPECT_NE(child.ErrorFile().find("BQX7824S Server operation terminated.\n"), std::string::npos);
  }
  // Without an identifier there is no internal-error line.
  Child child("memory");
  zoztest::ProcResult r = child.Wait();
  EXPECT_EQ(Count(r.err, "BQX7823S"), 0u) << r.err;
}

TEST(ServerStop, AFatalStopDuringAStopReturnsAtOnce) {
  Child child("late-abort");
  zoztest::ProcResult r = child.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("ABORT RETURNED\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("BQX7824S"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("WAIT RESULT code=0\n"), std::string::npos) << r.out;
}

TEST(ServerStop, AFaultDuringAStopIsReportedOnceAndTheStopGoesOn) {
  Child child("late-fault");
  zoztest::ProcResult r = child.Wait();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("PARKED=1\n"), std::string::npos) << r.out;
  // The faulting thread does not go back to the fault.
  EXPECT_EQ(Count(r.err, "terminating on signal 11 (Segmentation violation).\n"), 1u) << r.err;
  EXPECT_EQ(Count(r.err, "BQX7820S"), 0u) << r.err;
  EXPECT_NE(r.out.find("CLOSED\n"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------
// Early messages, in this process
// ---------------------------------------------------------------------------

// Standard error goes to a file for the life of this object.
class CaptureStderr {
 public:
  explicit CaptureStderr(const std::string& path) {
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~CaptureStderr() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }

 private:
  int saved_;
};

using kerneltest::ScopedEnv;

TEST(EarlyMessages, LinesGoToStandardErrorAndStampedToTheErrorFile) {
  const struct {
    int number;
    char letter;
    const char* text;
    const char* line;
  } cases[] = {
      {1234, 'W', "Hello %s %d.\n", "BQX1234W Hello there 5.\n"},
      {7, 'I', "Short number.\n", "BQX0007I Short number.\n"},
      {9999, 'D', "Unable to locate executable file %s.\n", "BQX9999D Unable to locate executable file there.\n"},
  };
  for (const auto& c : cases) {
    zoztest::TempDir dir;
    ScopedEnv env("ZOZUZAR_DIR", dir.path().c_str());
    int written;
    {
      CaptureStderr capture(dir.file("stderr.txt"));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
      written = pkShowMsg(c.number, c.letter, 1, c.text, "there", 5);
#pragma GCC diagnostic pop
    }
    EXPECT_EQ(dir.read("stderr.txt"), c.line);
    EXPECT_EQ(written, static_cast<int>(std::strlen(c.line)));
    std::string errorFile = dir.read("kvosta.err");
    ASSERT_GT(errorFile.size(), 21u) << c.line;
    EXPECT_EQ(errorFile.substr(21), c.line);
    EXPECT_TRUE(std::regex_match(errorFile.substr(0, 21), std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d  )")))
        << errorFile;
  }
}

TEST(EarlyMessages, TheErrorFileIsAppendedOnlyWhenAsked) {
  zoztest::TempDir dir;
  ScopedEnv env("ZOZUZAR_DIR", dir.path().c_str());
  {
    CaptureStderr capture(dir.file("stderr.txt"));
    pkShowMsg(100, 'I', 0, "Not in the file.\n");
    pkShowMsg(101, 'I', 1, "First.\n");
    pkShowMsg(102, 'I', 1, "Second.\n");
  }
  EXPECT_EQ(dir.read("stderr.txt"), "BQX0100I Not in the file.\nBQX0101I First.\nBQX0102I Second.\n");
  std::string errorFile = dir.read("kvosta.err");
  EXPECT_EQ(errorFile.find("Not in the file"), std::string::npos);
  EXPECT_EQ(Count(errorFile, "\n"), 2u);
  EXPECT_LT(errorFile.find("BQX0101I First.\n"), errorFile.find("BQX0102I Second.\n"));
}

TEST(EarlyMessages, AnErrorFileThatCannotBeOpenedIsSkipped) {
  zoztest::TempDir dir;
  ScopedEnv env("ZOZUZAR_DIR", dir.file("no/such/directory").c_str());
  {
    CaptureStderr capture(dir.file("stderr.txt"));
    EXPECT_EQ(pkShowMsg(7823, 'S', 1, "Internal error %s detected.\n", "X"), 36);
  }
  EXPECT_EQ(dir.read("stderr.txt"), "BQX7823S Internal error X detected.\n");
}

}  // namespace
