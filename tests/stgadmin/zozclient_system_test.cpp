// The README's backup client (tests/support's zozclient) against the
// server-role program on loopback: files are stored under their whole
// paths, so that files of the same name in different directories come back
// each to its own place; a file that cannot be read is reported and skipped
// while the others are stored; a large file is sent as it is read, without
// the client holding it whole; and the client is not refused as down-level
// after a current client signed on as the same node.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/node_client.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/stgadmin/stgadmin_system_support.h"

namespace {

constexpr int kBoundMs = 120000;

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  return zoztest::TypeAndWait(server, command, expected, kBoundMs);
}

class ZozclientSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << server_.output();
    const std::string volumes = dir_.file("vols");
    std::filesystem::create_directory(volumes);
    for (const auto& [command, reply] : stgtest::FilePoolCommands(volumes, "64M")) {
      ASSERT_TRUE(Type(server_, command, reply)) << command << server_.output();
    }
    dir_.write("node.pw", "NODESECRET\n");
    chmod(dir_.file("node.pw").c_str(), 0600);
  }

  // The client with `words`; with `memoryKiB`, its address space is
  // limited to that many KiB.
  zoztest::ProcResult Client(const std::vector<std::string>& words, long memoryKiB = 0) {
    server_.Console(0);  // the server's console pipe never fills
    zoztest::ProcOptions po;
    po.program = std::string(ZOZ_BINARY_DIR) + "/tests/support/zozclient";
    po.timeoutMs = kBoundMs;
    std::vector<std::string> args = {"-port=" + std::to_string(server_.port()), "-node=node1",
                                     "-passwordfile=" + dir_.file("node.pw")};
    args.insert(args.end(), words.begin(), words.end());
    if (memoryKiB > 0) {
      args.insert(args.begin(), {"-c", "ulimit -v " + std::to_string(memoryKiB) + " && exec \"$0\" \"$@\"", po.program});
      po.program = "/bin/sh";
    }
    return zoztest::RunProgram(args, po);
  }

  zoztest::TempDir dir_;
  zoztest::ServerRole server_;
};

// Files of the same last name in three directories, a directory and a
// missing file among the names: the two that cannot be read are reported
// and the backup ends with status 1, every other file is stored; LIST gives
// each whole path, and RESTORE writes each file to its own path.
TEST_F(ZozclientSystem, FilesAreStoredUnderTheirWholePathsAndUnreadableOnesAreSkipped) {
  std::map<std::string, std::string> files;
  std::vector<std::string> words = {"backup"};
  for (const std::string sub : {"a", "b/c", "d"}) {
    std::filesystem::create_directories(dir_.file("src/" + sub));
    for (const std::string& name : std::vector<std::string>{"same.txt", "other-" + std::to_string(sub.size()) + ".bin"}) {
      const std::string path = "src/" + sub + "/" + name;
      files[dir_.file(path)] = "contents of " + path + std::string(sub.size() * 1000, static_cast<char>('a' + sub[0] - 'a'));
      dir_.write(path, files[dir_.file(path)]);
      words.push_back(dir_.file(path));
    }
    if (sub == "a") {
      words.push_back(dir_.file("src/b"));        // a directory
      words.push_back(dir_.file("src/missing"));  // no such file
    }
  }
  zoztest::ProcResult stored = Client(words);
  EXPECT_EQ(stored.status, 1) << stored.out << stored.err;
  EXPECT_NE(stored.err.find("cannot read " + dir_.file("src/b")), std::string::npos) << stored.err;
  EXPECT_NE(stored.err.find("cannot read " + dir_.file("src/missing")), std::string::npos) << stored.err;
  EXPECT_NE(stored.out.find(std::to_string(files.size()) + " files backed up"), std::string::npos) << stored.out;

  zoztest::ProcResult listed = Client({"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  for (const auto& [path, data] : files) EXPECT_NE(listed.out.find(path + "\n"), std::string::npos) << listed.out;

  std::filesystem::create_directory(dir_.file("restored"));
  zoztest::ProcResult restored = Client({"restore", dir_.file("restored")});
  EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
  for (const auto& [path, data] : files) EXPECT_EQ(dir_.read("restored" + path), data) << path;
}

// A file of 96 MiB goes in pieces as it is read: the client stores it in
// an address space of 80 MiB, and the file comes back byte for byte.
TEST_F(ZozclientSystem, ALargeFileIsSentAsItIsReadAndComesBackWhole) {
  constexpr size_t kSize = 96u << 20;
  std::string data(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>((i * 7919u) >> 5);
  dir_.write("large.bin", data);
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer's shadow needs more address space than any bound
  // a plain client fits in, so its build stores the file without the bound.
  constexpr long kClientKiB = 0;
#else
  constexpr long kClientKiB = 80 * 1024;
#endif
  zoztest::ProcResult stored = Client({"backup", dir_.file("large.bin")}, kClientKiB);
  ASSERT_EQ(stored.status, 0) << stored.out << stored.err << server_.output();
  std::filesystem::create_directory(dir_.file("restored"));
  zoztest::ProcResult restored = Client({"restore", dir_.file("restored")});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_TRUE(dir_.read("restored" + dir_.file("large.bin")) == data);
}

// After a client that is Unicode capable signed on as the node, the node
// counts as converted; zozclient, a current client too, still signs on.
TEST_F(ZozclientSystem, AClientOfTheCurrentLevelSignsOnAfterAnotherCurrentClient) {
  {
    zoztest::NodeClient other;
    ASSERT_TRUE(other.Connect(server_.port()));
    zoztest::NodeSignOnOptions o;
    o.password = "NODESECRET";
    o.caps = {3, 14};
    ASSERT_TRUE(other.SignOn(o)) << server_.output();
    other.SignOff();
    other.WaitClosed();
  }
  dir_.write("one.txt", "one\n");
  zoztest::ProcResult stored = Client({"backup", dir_.file("one.txt")});
  EXPECT_EQ(stored.status, 0) << stored.out << stored.err << server_.output();
  zoztest::ProcResult listed = Client({"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find(dir_.file("one.txt")), std::string::npos) << listed.out;
}

}  // namespace
