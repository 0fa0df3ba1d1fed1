#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef ZOZ_PROGRAM_PATH
#define ZOZ_PROGRAM_PATH "zozuzar"
#endif

extern char** environ;

namespace zoztest {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zoztest.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  std::ofstream f(file(name), std::ios::binary | std::ios::trunc);
  f << content;
}

std::string TempDir::read(const std::string& name) const {
  std::ifstream f(file(name), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool TempDir::exists(const std::string& name) const {
  return std::filesystem::exists(file(name));
}

uint64_t WrittenBytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

std::string ProgramPath() {
  const char* p = std::getenv("ZOZ_PROGRAM");
  return p && *p ? p : ZOZ_PROGRAM_PATH;
}

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int Spawn(const std::vector<std::string>& args, const ProcOptions& options, int* outFd, int* errFd,
          int* inFd = nullptr) {
  // Everything the child needs is made here, before the fork: its output
  // file, its pipes, its argument and environment arrays. Between fork and
  // exec it only resets its signals, moves descriptors and changes
  // directory, so no lock that another thread held at the fork can stop it.
  int outputFd = -1;
  if (!options.outputFile.empty()) {
    outputFd = open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (outputFd < 0) throw std::runtime_error("cannot open " + options.outputFile);
  }
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    bool drop = options.setEnv.count(key) > 0;
    for (const auto& u : options.unsetEnv) drop = drop || u == key;
    if (!drop) env.push_back(entry);
  }
  for (const auto& [k, v] : options.setEnv) env.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  std::string program = options.program.empty() ? ProgramPath() : options.program;
  argv.push_back(program.data());
  std::vector<std::string> rest(args.begin(), args.end());
  for (auto& a : rest) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    if (outputFd >= 0) close(outputFd);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    if (options.ownProcessGroup) setpgid(0, 0);
    // A test process that started the thread package blocks most signals;
    // the program starts with the usual empty mask and default actions.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGURG, SIGPIPE}) signal(sig, SIG_DFL);
    dup2(inPipe[0], 0);
    dup2(outputFd >= 0 ? outputFd : outPipe[1], 1);
    dup2(outputFd >= 0 ? outputFd : errPipe[1], 2);
    for (int fd : options.keepFds) fcntl(fd, F_SETFD, 0);
    if (!options.dir.empty() && chdir(options.dir.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // Also here, so that the group stands before this call returns.
  if (options.ownProcessGroup) setpgid(pid, pid);
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (outputFd >= 0) {
    // The child holds the file; the pipes' read ends see their end at once.
    close(outputFd);
  }
  if (!options.input.empty()) {
    const char* p = options.input.data();
    size_t left = options.input.size();
    while (left > 0) {
      ssize_t n = ::write(inPipe[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  if (options.keepInput && inFd != nullptr) *inFd = inPipe[1];
  else close(inPipe[1]);
  *outFd = outPipe[0];
  *errFd = errPipe[0];
  return pid;
}

}  // namespace

Process::Process(const std::vector<std::string>& args, const ProcOptions& options) {
  pid_ = Spawn(args, options, &outFd_, &errFd_, &inFd_);
}

bool Process::writeInput(const std::string& text) {
  if (inFd_ < 0) return false;
  // A program that has ended closed its end: the write fails, never the test.
  static const bool ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignored;
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(inFd_, p, left);
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

Process::~Process() {
  if (!done_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    wait(10000);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
  if (inFd_ >= 0) close(inFd_);
}

bool Process::pump(int timeoutMs) {
  struct pollfd fds[2];
  int n = 0;
  if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
  if (n == 0) return false;
  if (poll(fds, n, timeoutMs) <= 0) return false;
  for (int i = 0; i < n; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[4096];
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    bool isOut = fds[i].fd == outFd_;
    if (got > 0) {
      (isOut ? result_.out : result_.err).append(buf, static_cast<size_t>(got));
    } else {
      close(fds[i].fd);
      (isOut ? outFd_ : errFd_) = -1;
    }
  }
  return true;
}

bool Process::waitForOutput(const std::string& text, int timeoutMs, size_t outFrom) {
  int64_t end = NowMs() + timeoutMs;
  while (true) {
    if (result_.out.find(text, outFrom) != std::string::npos || result_.err.find(text) != std::string::npos)
      return true;
    int64_t left = end - NowMs();
    if (outFd_ < 0 && errFd_ < 0) return false;
    if (left <= 0) {
      // The time is up, yet what the program has written already is read:
      // a wait of 0 empties its pipes, so a program whose output is looked
      // at only now and then never blocks on a full pipe.
      while (pump(0))
        if (result_.out.find(text, outFrom) != std::string::npos || result_.err.find(text) != std::string::npos)
          return true;
      return false;
    }
    pump(static_cast<int>(left < 100 ? left : 100));
  }
}

void Process::signal(int sig) {
  if (!done_ && pid_ > 0) kill(pid_, sig);
}

namespace {

// A process that has not ended this long after it was asked to is taken
// for hung: before it is killed, the stacks of its threads go to the test's
// standard error (when a debugger is at hand), so that a hang seen once on
// a loaded machine shows where it stood. Shorter waits are a test's own
// look at a process that should still run.
constexpr int kStacksAfterMs = 20000;

void ShowStacks(int pid) {
  if (access("/usr/bin/gdb", X_OK) != 0) return;
  std::fprintf(stderr, "--- process %d did not end in time; its threads:\n", pid);
  // The debugger writes into a file of its own, read back here, so that what
  // it says (an attach refused too) reaches the test's output in one piece.
  char path[] = "/tmp/zozstacks.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return;
  close(fd);
  const std::string command = "timeout -s KILL 60 /usr/bin/gdb -p " + std::to_string(pid) +
                              " -batch -nx -q -ex 'thread apply all bt' </dev/null >" + path + " 2>&1";
  const int rc = std::system(command.c_str());
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::fprintf(stderr, "%s--- (the debugger ended with %d)\n", text.str().c_str(), rc);
  std::fflush(stderr);
  std::remove(path);
}

}  // namespace

ProcResult Process::wait(int timeoutMs) {
  if (done_) return result_;
  int64_t end = NowMs() + timeoutMs;
  while (outFd_ >= 0 || errFd_ >= 0) {
    int64_t left = end - NowMs();
    if (left <= 0) break;
    pump(static_cast<int>(left < 100 ? left : 100));
  }
  int status = 0;
  while (true) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (NowMs() >= end) {
      result_.timedOut = true;
      if (timeoutMs >= kStacksAfterMs) ShowStacks(pid_);
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    // With its output in a file there is nothing to read: the next look
    // at the child comes a few milliseconds later, not at once.
    if (outFd_ < 0 && errFd_ < 0) poll(nullptr, 0, 5);
    else pump(20);
  }
  done_ = true;
  if (WIFEXITED(status)) result_.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  return result_;
}

ProcResult RunProgram(const std::vector<std::string>& args, const ProcOptions& options) {
  Process p(args, options);
  return p.wait(options.timeoutMs);
}

std::unique_ptr<Process> StartTestChild(const std::string& test, ProcOptions options) {
  options.program = "/proc/self/exe";
  return std::make_unique<Process>(std::vector<std::string>{"--gtest_filter=" + test}, options);
}

ProcResult RunTestChild(const std::string& test, const ProcOptions& options) {
  return StartTestChild(test, options)->wait(options.timeoutMs);
}

namespace {

// The step of the current test that a call of RunStepInChild is: 1, 2, ...
int NextStep() {
  static std::string test;
  static int step = 0;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "";
  if (name != test) {
    test = name;
    step = 0;
  }
  return ++step;
}

std::string CurrentTest() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "";
}

}  // namespace

StepResult RunStepInChild(const std::function<int()>& body, int timeoutMs,
                          const std::map<std::string, std::string>& env) {
  int step = NextStep();
  const char* childTest = std::getenv("ZOZ_STEP_TEST");
  if (childTest != nullptr) {
    // In the child: the steps before the one asked for were run by the
    // parent's own children.
    if (CurrentTest() != childTest || step != std::atoi(std::getenv("ZOZ_STEP_INDEX"))) return StepResult{};
    const char* dir = std::getenv("ZOZ_STEP_DIR");
    int out = std::atoi(std::getenv("ZOZ_STEP_FD"));
    if (chdir(dir) != 0) _exit(200);
    setenv("ZOZUZAR_DIR", dir, 1);
    std::ofstream(std::string(dir) + "/.step") << step << "\n";
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(out, 1);
    dup2(out, 2);
    close(out);
    int rc = body();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(rc);
  }

  StepResult result;
  TempDir dir;
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) return result;
  ProcOptions options;
  options.program = "/proc/self/exe";
  options.keepFds = {output[1]};
  options.setEnv = {{"ZOZ_STEP_TEST", CurrentTest()},
                    {"ZOZ_STEP_INDEX", std::to_string(step)},
                    {"ZOZ_STEP_DIR", dir.path()},
                    {"ZOZ_STEP_FD", std::to_string(output[1])},
                    {"TMPDIR", dir.path()}};  // what the child's run of the test makes goes with the directory
  for (const auto& [name, value] : env) options.setEnv[name] = value;
  Process child({"--gtest_filter=" + CurrentTest(), "--gtest_also_run_disabled_tests"}, options);
  close(output[1]);
  int64_t end = NowMs() + timeoutMs;
  char buffer[4096];
  for (;;) {
    int64_t left = end - NowMs();
    if (left <= 0) break;
    pollfd p{output[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::read(output[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  close(output[0]);
  ProcResult ended = child.wait(static_cast<int>(std::max<int64_t>(end - NowMs(), 1)));
  result.timedOut = ended.timedOut;
  result.status = ended.status;
  result.signal = ended.signal;
  result.reached = dir.exists(".step");
  if (!result.reached) {
    result.status = -1;
    result.output += "\n[the child did not reach step " + std::to_string(step) + " of " + CurrentTest() + "]\n" +
                     ended.out + ended.err;
  }
  if (dir.exists("kvosta.err")) result.errorFile = dir.read("kvosta.err");
  return result;
}

std::string Describe(const ProcResult& result) {
  std::ostringstream text;
  if (result.timedOut) text << "timed out and killed; ";
  if (result.signal != 0) text << "ended by signal " << result.signal;
  else text << "exit status " << result.status;
  text << "\n--- standard output ---\n" << result.out << "\n--- standard error ---\n" << result.err;
  return text.str();
}

}  // namespace zoztest

namespace zoztest {

namespace {
std::string Squeezed(const std::string& s, bool dropWrapHyphens) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (dropWrapHyphens && c == '-' && i + 1 < s.size() && std::isspace(static_cast<unsigned char>(s[i + 1])))
      continue;
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    out += c;
  }
  return out;
}
}  // namespace

bool ConsoleHas(const std::string& console, const std::string& text) {
  return Squeezed(console, true).find(Squeezed(text, true)) != std::string::npos;
}

// Flat is defined with the protocol clients (verb_client.cpp), which use it
// without the rest of this file.

int StartedProcess(Process& process, const std::string& message, size_t from, int timeoutMs) {
  for (int waited = 0; waited <= timeoutMs; waited += 50) {
    const std::string& out = process.out();
    std::string text = Flat(from < out.size() ? out.substr(from) : std::string());
    size_t at = text.find(message);
    if (at != std::string::npos) at = text.find("as process ", at);
    if (at != std::string::npos) {
      size_t digits = at + 11, end = digits;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) ++end;
      if (end > digits && end < text.size()) return std::atoi(text.c_str() + digits);
    }
    process.waitForOutput(std::string(1, '\x01'), 50);
  }
  return -1;
}

int Occurrences(const std::string& all, const std::string& text) {
  int n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

}  // namespace zoztest
