// Test support: the child halves of the multi-process system tests are asked
// through files that the test writes into their working directory (renamed
// into place, as TellFile does). The child takes them as they come, woken by
// an inotify watch of the directory instead of a sleeping loop.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <functional>

namespace zoztest {

// Calls `take` at once, then whenever a file is renamed into or written in
// the working directory, and at the latest a second after the last call (a
// request that came while another ran is taken then), until `bound` has
// passed. Without a watch it still calls `take` once a second.
inline void WatchRequests(std::chrono::steady_clock::duration bound, const std::function<void()>& take) {
  int watch = inotify_init1(IN_CLOEXEC);
  if (watch >= 0 && inotify_add_watch(watch, ".", IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    close(watch);
    watch = -1;
  }
  const auto limit = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < limit) {
    take();
    pollfd ready{watch, POLLIN, 0};
    if (poll(&ready, 1, 1000) == 1) {
      char events[4096];
      (void)!read(watch, events, sizeof events);
    }
  }
  if (watch >= 0) close(watch);
}

}  // namespace zoztest
