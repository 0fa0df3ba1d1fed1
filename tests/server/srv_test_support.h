// Helpers of the server-to-server tests: the command processor started over
// a server-role database of the test's own, a piece of work run while the
// servers of a group are read from, and a virtual-volume pair's target
// prepared.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/command_fixture.h"
#include "tests/support/process.h"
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

// The pair started with `source`'s definition of `target` carrying the
// password of its node there: on `target`, the node SRCS of type SERVER
// (`registerWords` after its words) whose archive copies go to a FILE pool
// in `dir`, and the administrator SQLADMIN with system authority.
inline void StartPairWithTargetPool(zoztest::ServerGroup& group, zoztest::TempDir& dir, int source, int target,
                                    const std::string& registerWords) {
  group.AddToDefinition(source, target, "PASSWORD=VVNODEPW");
  ASSERT_TRUE(group.Start()) << group.error();
  ASSERT_TRUE(group.Type(target, "register node SRCS vvnodepw type=server" + registerWords, "BQX2060I"))
      << group.server(target).output();
  std::string tvols = dir.file("tvols");
  std::filesystem::create_directory(tvols);
  ASSERT_TRUE(group.Type(target,
                         "define devclass tfile devtype=file directory=" + tvols + " maxcapacity=4M mountlimit=8",
                         "BQX2203I"))
      << group.server(target).output();
  ASSERT_TRUE(group.Type(target, "define stgpool tpool tfile maxscratch=50", "BQX2200I"))
      << group.server(target).output();
  ASSERT_TRUE(group.Type(target,
                         "update copygroup standard standard standard standard type=archive destination=tpool",
                         "BQX1537I"))
      << group.server(target).output();
  ASSERT_TRUE(group.Type(target, "activate policyset standard standard", "BQX1519I")) << group.server(target).output();
  ASSERT_TRUE(group.Type(target, "register admin sqladmin sqlpw", "BQX2068I")) << group.server(target).output();
  ASSERT_TRUE(group.Type(target, "grant authority sqladmin classes=system", "BQX2076I"))
      << group.server(target).output();
}

// On `source`, the pool VVPOOL on a 1 MiB SERVER class naming TGTT with
// `mountLimit` mount points, as the destination of the standard backup copy
// group, activated.
inline void DefineVirtualVolumePool(zoztest::ServerGroup& group, int source, int mountLimit) {
  ASSERT_TRUE(group.Type(source,
                         "define devclass vvclass devtype=server servername=TGTT maxcapacity=1M mountlimit=" +
                             std::to_string(mountLimit),
                         "BQX2203I"))
      << group.server(source).output();
  ASSERT_TRUE(group.Type(source, "define stgpool vvpool vvclass maxscratch=20", "BQX2200I"))
      << group.server(source).output();
  ASSERT_TRUE(group.Type(source,
                         "update copygroup standard standard standard standard type=backup destination=vvpool",
                         "BQX1532I"))
      << group.server(source).output();
  ASSERT_TRUE(group.Type(source, "activate policyset standard standard", "BQX1519I"))
      << group.server(source).output();
}

}  // namespace srvtest
