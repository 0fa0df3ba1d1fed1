// Many short sessions of the README's client (zozclient) through the
// storage agent, in real processes on loopback: the program in the server
// role (database server and library manager, a shared FILE class) and the
// built program as its agent. Each file is backed up by a client run of its
// own (one session, one transaction); after all of them, another node signs
// on at the agent, stores and fetches, and the first node's files all come
// back byte for byte. What a finished session held is given back, so the
// sessions that follow are answered as the first ones were; and the
// programs' consoles, read only between runs, never fill their pipes (a
// program blocked on a console write answers nobody).
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/road/road_test_support.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

constexpr int kBoundMs = 120000;

class ShortSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    volumes_ = dir_.file("filevols");
    roadtest::FileRoad road;
    road.cls = "shortfile";
    road.pool = "shortpool";
    road.commands = {{"register node node1 nodepw", "BQX2060I"}, {"register node node2 nodepw", "BQX2060I"}};
    std::string error;
    ASSERT_TRUE(roadtest::StartRoadServer(db_, volumes_, road, kBoundMs, &error)) << error << Output();
    ASSERT_TRUE(agent_.Start(roadtest::RoadAgentConfig(db_, agent_))) << agent_.output() << Output();
    roadtest::WriteNodePasswordFile(dir_);
  }
  void TearDown() override { roadtest::HaltAgentAndServer(agent_, db_, kBoundMs); }

  std::string Output() {
    return "--- agent ---\n" + agent_.Console(300) + "\n--- server ---\n" + db_.server().Console(200);
  }

  zoztest::ProcResult Client(const std::string& node, const std::vector<std::string>& words) {
    zoztest::ProcOptions po;
    po.program = std::string(ZOZ_BINARY_DIR) + "/tests/support/zozclient";
    po.timeoutMs = kBoundMs;
    std::vector<std::string> args = {"-port=" + std::to_string(agent_.port()), "-node=" + node,
                                     "-passwordfile=" + dir_.file("node.pw")};
    args.insert(args.end(), words.begin(), words.end());
    zoztest::ProcResult r = zoztest::RunProgram(args, po);
    // Between runs both consoles are read as they stand, without waiting:
    // each run adds a few lines to each, more in all than a pipe holds.
    agent_.Console(0);
    db_.server().Console(0);
    return r;
  }

  // A file of `node`, numbered `i`, written and kept in sent_.
  std::string File(const std::string& node, int i) {
    char name[48];
    std::snprintf(name, sizeof name, "src/%s/f%03d", node.c_str(), i);
    std::filesystem::create_directories(dir_.file("src/" + node));
    zoztest::Bytes b = roadtest::Content(512 + static_cast<size_t>((i * 977) % 2048), static_cast<uint32_t>(i), 3);
    std::string data(b.begin(), b.end());
    dir_.write(name, data);
    sent_[node][dir_.file(name)] = data;
    return dir_.file(name);
  }

  zoztest::TempDir dir_;
  std::string volumes_;
  zoztest::AgentsDatabaseServer db_;
  zoztest::ServerRole agent_;
  std::map<std::string, std::map<std::string, std::string>> sent_;
};

TEST_F(ShortSessions, AnotherNodeIsServedAfterManyShortSessions) {
  // Past the point where the consoles' output of the runs outgrows a pipe
  // (about a hundred runs) and a hundred sessions' worth of any table.
  const int sessions = 150;
  for (int i = 0; i < sessions; ++i) {
    zoztest::ProcResult stored = Client("node1", {"backup", File("node1", i)});
    ASSERT_EQ(stored.status, 0) << "session " << i << ": " << stored.out << stored.err << Output();
  }
  zoztest::ProcResult other = Client("node2", {"backup", File("node2", 0), File("node2", 1)});
  ASSERT_EQ(other.status, 0) << other.out << other.err << Output();
  for (const std::string node : {"node1", "node2"}) {
    const std::string into = "back-" + node;
    std::filesystem::create_directory(dir_.file(into));
    zoztest::ProcResult restored = Client(node, {"restore", dir_.file(into)});
    ASSERT_EQ(restored.status, 0) << node << ": " << restored.out << restored.err << Output();
    for (const auto& [path, data] : sent_[node]) EXPECT_TRUE(dir_.read(into + path) == data) << path;
  }
}

}  // namespace
