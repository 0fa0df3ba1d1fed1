// Backups and restores by the README's client (zozclient), one process a
// run as a user runs it, through the storage agent and straight from the
// server role, on a shared FILE class of two drives, in real processes on
// loopback: the program in the server role (the database server and library
// manager) and the built program as its agent. The node has the default
// MAXNUMMP of 1. Each round backs the files up three times in a row through
// the agent, then restores them through the agent and from the server. A
// client's session that has signed off may still be dismounting its volume
// when the node's next session asks for a mount point: that mount point is
// being given back, so the next backup waits for it instead of being
// refused with reason 9 (no mount point), and every restore brings every
// file back byte for byte.
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/road/road_test_support.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

constexpr int kBoundMs = 120000;
constexpr int kDrives = 2;
constexpr int kFiles = 24;

class MountReuse : public ::testing::Test {
 protected:
  void SetUp() override {
    volumes_ = dir_.file("filevols");
    // Volumes of 1 MiB: each backup of the set fills one and goes on to
    // the next, so the versions lie on several volumes.
    roadtest::FileRoad road;
    road.cls = "mrfile";
    road.pool = "mrpool";
    road.drives = kDrives;
    road.capacity = "1M";
    road.maxscratch = 60;
    road.commands = {{"register node node1 nodepw", "BQX2060I"}};
    std::string error;
    ASSERT_TRUE(roadtest::StartRoadServer(db_, volumes_, road, kBoundMs, &error)) << error << Output();
    ASSERT_TRUE(agent_.Start(roadtest::RoadAgentConfig(db_, agent_))) << agent_.output() << Output();
    roadtest::WriteNodePasswordFile(dir_);
  }
  void TearDown() override { roadtest::HaltAgentAndServer(agent_, db_, kBoundMs); }

  std::string Output() {
    return "--- agent ---\n" + agent_.Console(200) + "\n--- server ---\n" + db_.server().Console(200);
  }

  zoztest::ProcResult Client(int port, const std::vector<std::string>& words) {
    agent_.Console(0);
    db_.server().Console(0);
    zoztest::ProcOptions po;
    po.program = std::string(ZOZ_BINARY_DIR) + "/tests/support/zozclient";
    po.timeoutMs = kBoundMs;
    std::vector<std::string> args = {"-port=" + std::to_string(port), "-node=node1",
                                     "-passwordfile=" + dir_.file("node.pw")};
    args.insert(args.end(), words.begin(), words.end());
    return zoztest::RunProgram(args, po);
  }

  // Writes version `round` of every file: 24 files of 20 to 60 KiB, about
  // 1 MiB in all.
  std::vector<std::string> Files(int round) {
    std::vector<std::string> files;
    std::filesystem::create_directories(dir_.file("src"));
    for (int i = 0; i < kFiles; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "src/f%02d", i);
      zoztest::Bytes b =
          roadtest::Content(20480 + static_cast<size_t>((i * 7919) % 40960), static_cast<uint32_t>(i + 100 * round), 7);
      std::string data(b.begin(), b.end());
      dir_.write(name, data);
      sent_[dir_.file(name)] = data;
      files.push_back(dir_.file(name));
    }
    return files;
  }

  // The client's restore of every file at `port` into a new directory,
  // each file checked against its last version.
  void RestoreAt(int port, const std::string& into) {
    std::filesystem::create_directory(dir_.file(into));
    zoztest::ProcResult restored = Client(port, {"restore", dir_.file(into)});
    ASSERT_EQ(restored.status, 0) << restored.out << restored.err << Output();
    for (const auto& [path, data] : sent_) ASSERT_TRUE(dir_.read(into + path) == data) << into << path << Output();
  }

  zoztest::TempDir dir_;
  std::string volumes_;
  zoztest::AgentsDatabaseServer db_;
  zoztest::ServerRole agent_;
  std::map<std::string, std::string> sent_;
};

TEST_F(MountReuse, BackupsAndRestoresInTurnsNeverRunOutOfMountPoints) {
  for (int round = 0; round < 3; ++round) {
    for (int v = 0; v < 3; ++v) {
      std::vector<std::string> words = {"backup"};
      for (const std::string& f : Files(3 * round + v)) words.push_back(f);
      zoztest::ProcResult stored = Client(agent_.port(), words);
      ASSERT_EQ(stored.status, 0) << "backup " << round << "." << v << ": " << stored.out << stored.err << Output();
    }
    ASSERT_NO_FATAL_FAILURE(RestoreAt(agent_.port(), "agent" + std::to_string(round)));
    ASSERT_NO_FATAL_FAILURE(RestoreAt(db_.server().port(), "server" + std::to_string(round)));
  }
}

}  // namespace
