// The double-buffered stream of a database backup in the real program: the
// server role runs as this test program, so that the test can ask it how
// the copy side and the stream thread handed the records over. Each side
// follows the other within microseconds (a record written to a FILE volume,
// the next batch of pages read), so a backup's records pass from one to the
// other without a sleep on either side for most of them on a quiet machine
// (2 to 6 sleeps in 80 waits), and still for many on a busy one; before,
// every hand-over slept on both.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "dbbackup/ic_copy.h"
#include "tests/dbbackup/dbb_child_files.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/server_role_child.h"
#include "tests/support/terminal_program.h"

namespace {

constexpr int kBoundMs = 60000;

using dbbtest::ReadFile;
using dbbtest::WriteFileAtomically;

// The program's side: a "handover.req" file is answered with the process's
// hand-over figures in "handover.out".
TEST(DbBackupHandOverServer, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_HANDOVER_SERVER") == nullptr) GTEST_SKIP();
  dbbtest::AnswerRequests("handover.req", "handover.out", [](const std::string&) {
    const ic::IcHandOvers h = ic::IcStreamHandOvers();
    return std::to_string(h.posts) + " " + std::to_string(h.copySleeps) + " " + std::to_string(h.streamSleeps) +
           "\n";
  });
  zoztest::RunServerRole();
}

struct Figures {
  long long posts = -1, copySleeps = 0, streamSleeps = 0;
};

Figures Ask(const zoztest::TempDir& dir) {
  std::remove(dir.file("handover.out").c_str());
  WriteFileAtomically(dir.file("handover.req"), "\n");
  Figures f;
  if (!dbbtest::WaitForFile(dir.file("handover.out"), kBoundMs)) return f;
  std::istringstream(ReadFile(dir.file("handover.out"))) >> f.posts >> f.copySleeps >> f.streamSleeps;
  return f;
}

// A full backup to the FILE class, four pages a record: true once its process
// ended.
bool Backup(zoztest::ServerRole& server) {
  const size_t from = server.process()->out().size();
  return server.process()->writeInput("backup db devclass=dbbclass type=full bufsize=16384\n") &&
         server.process()->waitForOutput("BQX4550I", kBoundMs, from) &&
         server.process()->waitForOutput("BQX0986I", kBoundMs, from);
}

TEST(DbBackupHandOver, TheRecordsOfABackupPassBetweenTheTwoSidesManyWithoutASleep) {
  zoztest::TempDir dir;
  const std::string volumes = dir.file("dbbvols");
  std::filesystem::create_directories(volumes);
  zoztest::ServerRoleConfig config;
  zoztest::RunThisProgram(&config, "DbBackupHandOverServer.DISABLED_Serve", "ZOZTEST_HANDOVER_SERVER");
  zoztest::ServerRole server(dir.path());
  ASSERT_TRUE(server.Start(config)) << server.output();
  ASSERT_TRUE(zoztest::TypeAndWait(server, "define devclass dbbclass devtype=file directory=" + volumes, "BQX2203I",
                                   kBoundMs))
      << server.output();
  // A machine busy on every processor does not always give a side one
  // within its look, and then both sleep by design (a side that waited
  // longer than its look sleeps at once until a wait is quick again), so
  // backups are tried until one shows the looks, within a bound: fewer
  // sleeps than three quarters of the waits, where without the looks both
  // sides sleep in every wait.
  Figures before = Ask(dir);
  ASSERT_EQ(before.posts, 0) << "no backup ran yet";
  std::string seen;
  bool shown = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int run = 0; run < 30 && !shown && std::chrono::steady_clock::now() < until; ++run) {
    ASSERT_TRUE(Backup(server)) << server.output();
    const Figures after = Ask(dir);
    ASSERT_GE(after.posts, 0) << "no answer from the program";
    const long long posts = after.posts - before.posts;
    const long long sleeps = after.copySleeps - before.copySleeps + after.streamSleeps - before.streamSleeps;
    seen += "posts " + std::to_string(posts) + ", sleeps " + std::to_string(sleeps) + " (copy side " +
            std::to_string(after.copySleeps - before.copySleeps) + ", stream thread " +
            std::to_string(after.streamSleeps - before.streamSleeps) + ")\n";
    // Every record of the backup went through the stream thread.
    ASSERT_GE(posts, 16) << seen;
    // Two waits a record, one on each side.
    shown = sleeps * 4 < posts * 2 * 3;
    before = after;
  }
  EXPECT_TRUE(shown) << seen;
  ASSERT_EQ(server.Halt(kBoundMs).status, 0) << server.output();
}

}  // namespace
