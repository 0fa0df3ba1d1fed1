// Restores by the README's client (zozclient) through the storage agent of
// files whose active versions lie on more volumes than the agent has drives,
// in real processes on loopback: the program in the server role (the
// database server and library manager, a shared FILE class with two drives)
// and the built program as its agent. The files' names go from volume to
// volume; the client asks for them in the order their data lie in, so each
// volume is mounted about once (at most twice the volumes that hold them),
// not once a file, and every file comes back byte for byte.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/session/admin_test_support.h"
#include "tests/road/road_test_support.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

constexpr int kBoundMs = 120000;
constexpr int kVolumes = 4;  // the volumes the active versions are spread over
constexpr int kDrives = 2;
constexpr int kFilesPerVolume = 8;

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  return zoztest::TypeAndWait(server, command, expected, kBoundMs);
}

struct OrderCase {
  const char* name;
  int versions;  // backups of every file (the last is the active one)
  bool twoNodes;  // a second node's files stored between the first's
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class RestoreOrder : public ::testing::TestWithParam<OrderCase> {
 protected:
  void SetUp() override {
    volumes_ = dir_.file("filevols");
    roadtest::FileRoad road;
    road.cls = "restfile";
    road.pool = "restpool";
    road.drives = kDrives;
    road.maxscratch = 40;
    road.commands = {{"register node node1 nodepw", "BQX2060I"},
                     {"register node node2 nodepw", "BQX2060I"},
                     {"register admin sqladmin sqlpw", "BQX2068I"},
                     {"grant authority sqladmin classes=system", "BQX2076I"}};
    std::string error;
    ASSERT_TRUE(roadtest::StartRoadServer(db_, volumes_, road, kBoundMs, &error)) << error << Output();
    ASSERT_TRUE(agent_.Start(roadtest::RoadAgentConfig(db_, agent_))) << agent_.output() << Output();
    roadtest::WriteNodePasswordFile(dir_);
  }
  void TearDown() override { roadtest::HaltAgentAndServer(agent_, db_, kBoundMs); }

  std::string Output() {
    return "--- agent ---\n" + agent_.Console(200) + "\n--- server ---\n" + db_.server().Console(200);
  }
  std::string Ask(const std::string& command) {
    return admintest::AskValues(db_.server().port(), "SQLADMIN", "SQLPW", command);
  }

  zoztest::ProcResult Client(const std::string& node, const std::vector<std::string>& words) {
    agent_.Console(0);
    zoztest::ProcOptions po;
    po.program = std::string(ZOZ_BINARY_DIR) + "/tests/support/zozclient";
    po.timeoutMs = kBoundMs;
    std::vector<std::string> args = {"-port=" + std::to_string(agent_.port()), "-node=" + node,
                                     "-passwordfile=" + dir_.file("node.pw")};
    args.insert(args.end(), words.begin(), words.end());
    return zoztest::RunProgram(args, po);
  }

  // Whether the agent's console comes to hold `text` `times` times.
  bool ConsoleReaches(const std::string& text, int times) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
    while (zoztest::Occurrences(agent_.Console(200), text) < times)
      if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
  }

  // Backs up `files` as `node` in one session of the client, waits for the
  // session's end, and makes every volume it wrote read-only, so that the
  // next session writes a volume of its own.
  void BackUpOnAVolume(const std::string& node, const std::vector<std::string>& files) {
    const int ended = zoztest::Occurrences(agent_.Console(200), "BQX0403I");
    std::vector<std::string> words = {"backup"};
    words.insert(words.end(), files.begin(), files.end());
    zoztest::ProcResult stored = Client(node, words);
    ASSERT_EQ(stored.status, 0) << stored.out << stored.err << Output();
    ASSERT_TRUE(ConsoleReaches("BQX0403I", ended + 1)) << Output();
    std::istringstream in(Ask("select volume_name, access from volumes where stgpool_name='RESTPOOL'"));
    std::string volume, access;
    while (std::getline(in, volume) && std::getline(in, access)) {
      if (access == "READONLY") continue;
      ASSERT_TRUE(Type(db_.server(), "update volume " + volume + " access=readonly", "BQX2207I")) << Output();
    }
  }

  // The files of `node`: kVolumes x kFilesPerVolume, named so that name
  // order goes from set to set (f00 in set 0, f01 in set 1, ...). Version
  // `round` of each is written and kept in sent_.
  std::vector<std::vector<std::string>> Sets(const std::string& node, int round) {
    std::vector<std::vector<std::string>> sets(kVolumes);
    std::filesystem::create_directories(dir_.file("src/" + node));
    for (int i = 0; i < kVolumes * kFilesPerVolume; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "src/%s/f%02d", node.c_str(), i);
      zoztest::Bytes b = roadtest::Content(1024 + static_cast<size_t>((i * 977) % 3072),
                                           static_cast<uint32_t>(i + 100 * round), node == "node1" ? 3 : 5);
      std::string data(b.begin(), b.end());
      dir_.write(name, data);
      sent_[node][dir_.file(name)] = data;
      sets[static_cast<size_t>(i % kVolumes)].push_back(dir_.file(name));
    }
    return sets;
  }

  zoztest::TempDir dir_;
  std::string volumes_;
  zoztest::AgentsDatabaseServer db_;
  zoztest::ServerRole agent_;
  std::map<std::string, std::map<std::string, std::string>> sent_;
};

TEST_P(RestoreOrder, EachVolumeIsMountedAboutOnce) {
  const OrderCase& c = GetParam();
  // The earlier versions, each round's files on a volume of their own.
  for (int round = 0; round + 1 < c.versions; ++round) {
    std::vector<std::string> all;
    for (const auto& set : Sets("node1", round)) all.insert(all.end(), set.begin(), set.end());
    ASSERT_NO_FATAL_FAILURE(BackUpOnAVolume("node1", all));
  }
  // The active versions: set by set, each on a volume of its own, the
  // other node's set of the same number stored after it.
  std::vector<std::vector<std::string>> sets = Sets("node1", c.versions - 1);
  std::vector<std::vector<std::string>> others;
  if (c.twoNodes) others = Sets("node2", 0);
  for (int v = 0; v < kVolumes; ++v) {
    ASSERT_NO_FATAL_FAILURE(BackUpOnAVolume("node1", sets[static_cast<size_t>(v)]));
    if (c.twoNodes) {
      ASSERT_NO_FATAL_FAILURE(BackUpOnAVolume("node2", others[static_cast<size_t>(v)]));
    }
  }

  const std::string mounted = "BQX8337I";
  const int before = zoztest::Occurrences(agent_.Console(200), mounted);
  std::filesystem::create_directory(dir_.file("back"));
  zoztest::ProcResult restored = Client("node1", {"restore", dir_.file("back")});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err << Output();
  const int mounts = zoztest::Occurrences(agent_.Console(200), mounted) - before;
  std::printf("[ mounts ] %d mounts for %d files on %d volumes\n", mounts, kVolumes * kFilesPerVolume, kVolumes);
  EXPECT_LE(mounts, 2 * kVolumes) << Output();
  EXPECT_GE(mounts, kVolumes - kDrives) << Output();
  for (const auto& [path, data] : sent_["node1"]) EXPECT_TRUE(dir_.read("back" + path) == data) << path;
}

INSTANTIATE_TEST_SUITE_P(ActiveVersions, RestoreOrder,
                         ::testing::Values(OrderCase{"OneVersion", 1, false}, OrderCase{"ThreeVersions", 3, false},
                                           OrderCase{"TwoNodesInterleaved", 1, true}),
                         [](const ::testing::TestParamInfo<OrderCase>& i) { return std::string(i.param.name); });

}  // namespace
