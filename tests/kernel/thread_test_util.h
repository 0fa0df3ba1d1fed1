// Test support for the thread package: bringing the kernel services that it
// needs up once in the test process, and bounded polling.
#pragma once

#include <signal.h>

#include <functional>

#include "kernel/pk.h"
#include "kernel/pk_thread_int.h"
#include "tests/support/kernel_services.h"

namespace zoztest {

// The anchor block, the mutex and condition pools and the thread package,
// once per process, with the executable's function names. The calling
// thread (the test's main thread) becomes the master thread. Its signal
// mask is put back afterwards, so that processes that other tests start from
// it do not inherit the package's blocked set.
inline void EnsureThreadPackage() {
  static const bool ready = [] {
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    PkShmInit();
    if (pkGetAnchor(ANCHOR_MONITOR_POOLS) == nullptr) PkMonInit();
    int rc = PkThreadInit("/proc/self/exe");
    // Another suite of the same process may have begun the package without
    // naming the executable; the function names the thread tests look for
    // come from its symbol table all the same.
    pk::BuildSymbolTable("/proc/self/exe");
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return rc == 0;
  }();
  (void)ready;
}

}  // namespace zoztest
