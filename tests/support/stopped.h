// Whether a process held with SIGSTOP shows as stopped: a stop signal takes
// effect on its own time.
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace zoztest {

// Whether the process `pid` is stopped (state T) within `timeoutMs`.
inline bool WaitStopped(int pid, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zoztest
