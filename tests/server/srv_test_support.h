// Helpers of the server-to-server tests: the command processor started over
// a server-role database of the test's own, and a piece of work run while
// the servers of a group are read from.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/command_fixture.h"
#include "tests/support/server_group.h"

namespace srvtest {

// The commands started (without the policy tables) over the database.
class StartedCommandsFixture : public zoztest::CommandFixture {
 protected:
  void SetUp() override {
    AdmDbFixture::SetUp();
    if (HasFatalFailure()) return;
    StartCommands(false);
  }
  void TearDown() override {
    StopCommands();
    AdmDbFixture::TearDown();
  }
};

// Runs `work` on a thread of its own while reading what the group's
// servers write, so that neither blocks on a full output pipe; false when
// `work` did not end within `timeoutMs` (the thread is still waited for,
// its node clients' own bounds end it).
inline bool WhileReading(zoztest::ServerGroup& group, const std::function<void()>& work, int timeoutMs) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done && std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < group.size(); ++i) group.server(i).process()->waitForOutput(std::string(1, '\x01'), 20);
  }
  bool inTime = done.load();
  while (!done) {
    for (int i = 0; i < group.size(); ++i) group.server(i).process()->waitForOutput(std::string(1, '\x01'), 20);
  }
  worker.join();
  return inTime;
}

}  // namespace srvtest
