// Start-up shared by the fuzz targets: the kernel's shared memory, monitor
// pools and thread package, and the output service with its messages sent to
// /dev/null, so the fuzzer's own output stays readable. The message
// repository is the build's (ZOZ_BINARY_DIR). True when all of it is up.
#pragma once

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "kernel/out.h"
#include "kernel/pk.h"

inline bool FuzzInitKernel() {
  setenv("ZOZUZAR_DIR", ZOZ_BINARY_DIR, 1);
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  PkShmInit();
  if (pkGetAnchor(ANCHOR_MONITOR_POOLS) == nullptr) PkMonInit();
  if (PkThreadInit(nullptr) != 0) return false;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (outInit("AMENG", 3000) != 0) return false;
  static FILE* sink = std::fopen("/dev/null", "w");
  outChangeStdOut(sink, "/dev/null");
  return true;
}
