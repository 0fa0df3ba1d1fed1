// Helpers of the mutex, condition and latch tests: kernel set-up, a child
// process for the cases that stop the process, threads of the thread package
// and bounded polling.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "kernel/opt.h"
#include "kernel/pk.h"
#include "tests/support/process.h"

namespace montest {

// The kernel pieces the monitor objects stand on: the anchor, the pools and
// the thread package. Each is set up once per process.
inline void InitKernel() {
  PkShmInit();
  if (pkGetAnchor(ANCHOR_MONITOR_POOLS) == nullptr) PkMonInit();
  // With the executable, so that function names are known whichever test
  // of the process sets the package up first.
  PkThreadInit("/proc/self/exe");
}

// The server options record, created empty when no option file was read.
inline ServerOptions* Options() {
  static ServerOptions empty{};
  if (optServerOptions() == nullptr) pkSetAnchor(ANCHOR_SERVER_OPTIONS, &empty);
  return optServerOptions();
}

struct ChildResult {
  int status = -1;        // exit status, or -1 when the child did not exit
  int signal = 0;         // the signal that ended it, or 0
  bool timedOut = false;  // killed after the bound
  std::string output;     // standard output and standard error
  std::string errorFile;  // the error file kvosta.err it left
};

inline int64_t RealMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs `body` in a child process (a fresh exec of the test binary, see
// zoztest::RunStepInChild) whose working directory and ZOZUZAR_DIR are a
// scratch directory; its exit status is what `body` returns. A child that
// has not ended after `boundMs` is killed.
inline ChildResult RunInChild(const std::function<int()>& body, int boundMs = 20000) {
  zoztest::StepResult step = zoztest::RunStepInChild(body, boundMs);
  ChildResult result;
  result.status = step.status;
  result.signal = step.signal;
  result.timedOut = step.timedOut;
  result.output = step.output;
  result.errorFile = step.errorFile;
  return result;
}

// Polls `condition` until it holds or `boundMs` real milliseconds have passed.
inline bool PollUntil(const std::function<bool()>& condition, int boundMs = 20000) {
  int64_t deadline = RealMs() + boundMs;
  while (!condition()) {
    if (RealMs() > deadline) return false;
    pkYieldThread();
  }
  return true;
}

// Runs a function at the end of a scope, also when an assertion leaves the
// test early (for instance to give up a latch that a thread waits for).
class Finally {
 public:
  explicit Finally(std::function<void()> f) : f_(std::move(f)) {}
  ~Finally() { f_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  std::function<void()> f_;
};

// A thread of the thread package running a function; joined at destruction.
class Thread {
 public:
  explicit Thread(std::function<void()> body) : body_(std::move(body)) {
    started_ = pkBeginNamedThread(Run, this, nullptr, &number_, "MonitorTestThread") == 0;
  }
  ~Thread() { Join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  bool started() const { return started_; }
  void Join() {
    if (started_ && !joined_) {
      pkJoinThread(number_);
      joined_ = true;
    }
  }

 private:
  static int Run(void* self) {
    static_cast<Thread*>(self)->body_();
    return 0;
  }
  std::function<void()> body_;
  int number_ = -1;
  bool started_ = false;
  bool joined_ = false;
};

}  // namespace montest
