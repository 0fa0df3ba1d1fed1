// Test support for the tests that run the program's components in the test
// process itself: the kernel services they stand on, brought up once, a
// bounded poll on the program's clock, and the output service reading the
// message repositories of the build, its console caught in a file the test
// reads back.
#pragma once

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kernel/out.h"
#include "kernel/pk.h"

namespace zoztest {

// The anchor, the pools and the thread package once per process; the test's
// main thread keeps the signal mask it had.
inline void EnsureKernel() {
  static const bool ready = [] {
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    PkShmInit();
    if (pkGetAnchor(ANCHOR_MONITOR_POOLS) == nullptr) PkMonInit();
    int rc = PkThreadInit(nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return rc == 0;
  }();
  ASSERT_TRUE(ready);
}

// Polls `done` every millisecond of the program's clock for at most
// `limitMs`; true as soon as it holds.
inline bool PollUntil(const std::function<bool()>& done, int limitMs = 20000) {
  int64_t end = pkMonotonicMs() + limitMs;
  while (!done()) {
    if (pkMonotonicMs() > end) return false;
    pkDelayThread(1);
  }
  return true;
}

// Points ZOZUZAR_DIR at the build's message repositories (its value before
// goes into `savedDir`, for the test to put back) and starts the output
// service in American English: outInit's code.
inline int StartBuildMessages(std::optional<std::string>* savedDir) {
  if (const char* old = std::getenv("ZOZUZAR_DIR")) *savedDir = old;
  setenv("ZOZUZAR_DIR", ZOZ_BINARY_DIR, 1);
  return outInit("AMENG", 3000);
}

inline int StartBuildMessages(std::string* savedDir) {
  std::optional<std::string> old;
  const int rc = StartBuildMessages(&old);
  if (old) *savedDir = *old;
  return rc;
}

// Opens (and empties) the file `path` and makes it the output service's
// console: the open file, or nullptr when it could not be opened (the
// console is then left as it was).
inline std::FILE* ConsoleToFile(const std::string& path) {
  std::FILE* console = std::fopen(path.c_str(), "w+");
  if (console != nullptr) outChangeStdOut(console, path.c_str());
  return console;
}

// StartBuildMessages, then the console in the file `consolePath` (the
// open file into `console`). A step that fails is a fatal failure (the
// caller wraps the call in ASSERT_NO_FATAL_FAILURE).
template <class SavedDir>
inline void StartMessagesAndConsole(SavedDir* savedDir, const std::string& consolePath, std::FILE** console) {
  ASSERT_EQ(StartBuildMessages(savedDir), 0);
  *console = ConsoleToFile(consolePath);
  ASSERT_NE(*console, nullptr);
}

}  // namespace zoztest
