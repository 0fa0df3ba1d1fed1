// Helpers of the benchmarks that run the database side: the kernel and the
// output service of this build started once per process (console to
// /dev/null), and a fresh directory under TMPDIR (default /tmp).
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "database/bd.h"
#include "kernel/out.h"
#include "kernel/pk.h"

namespace benchsupport {

// The kernel's shared memory, monitor pools and threads, with the caller's
// signal mask kept.
inline void StartThreads() {
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  PkShmInit();
  if (pkGetAnchor(ANCHOR_MONITOR_POOLS) == nullptr) PkMonInit();
  PkThreadInit(nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// The output service with this build's messages, its console to /dev/null.
inline void StartOutput() {
  if (std::getenv("ZOZUZAR_DIR") == nullptr) setenv("ZOZUZAR_DIR", ZOZ_BENCH_BINARY_DIR, 1);
  outInit("AMENG", 3000);
  static FILE* sink = std::fopen("/dev/null", "w");
  outChangeStdOut(sink, "/dev/null");
}

// Both and the block disk driver, once per process.
inline bool StartKernel() {
  static bool up = [] {
    StartThreads();
    StartOutput();
    return bdInit() == 0;
  }();
  return up;
}

// A new directory named after `prefix`, made the working directory: its
// path, or "" when it could not be made.
inline std::string EnterTempDir(const char* prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr || chdir(name.data()) != 0) return "";
  return name.data();
}

}  // namespace benchsupport
