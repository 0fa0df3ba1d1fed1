// Two servers on one database: a server's directory copied as it stands
// (cp -a) keeps the original's volume list, whose absolute names lead to
// the original's database and log volumes. While the original runs, the
// copy's start is refused with 7805 naming the volume it cannot take, and
// the original goes on serving; once the original has stopped, the copy
// starts on the volumes.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/server_role.h"

namespace {

constexpr int kBoundMs = 60000;

bool Type(zoztest::ServerRole& server, const std::string& command, const std::string& expected) {
  return zoztest::TypeAndWait(server, command, expected, kBoundMs);
}

TEST(SharedVolumes, AVolumeInUseByARunningServerIsRefusedToAnother) {
  zoztest::TempDir original, copy;
  zoztest::ServerRole first(original.path());
  ASSERT_TRUE(first.Start()) << first.output();
  ASSERT_TRUE(Type(first, "define domain shared1", "BQX1500I")) << first.output();
  std::filesystem::copy(original.path(), copy.path(),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove(copy.file("zozuzar.lock"));
  ASSERT_NE(copy.read("zozuzar.dsk").find(original.path()), std::string::npos) << copy.read("zozuzar.dsk");

  {
    zoztest::ServerRole second(copy.path());
    zoztest::ServerRoleConfig config;
    config.startTimeoutMs = 20000;
    EXPECT_FALSE(second.Start(config)) << second.output();
    second.Kill(kBoundMs);
    const std::string said = zoztest::Flat(second.output());
    EXPECT_NE(said.find("BQX7805E"), std::string::npos) << said;
    EXPECT_NE(said.find(original.path()), std::string::npos) << said;
    EXPECT_EQ(said.find("BQX0993I"), std::string::npos) << said;
  }
  // The original was not disturbed.
  EXPECT_TRUE(Type(first, "query domain shared1", "SHARED1")) << first.output();
  ASSERT_EQ(first.Halt(kBoundMs).status, 0) << first.output();

  zoztest::ServerRole second(copy.path());
  ASSERT_TRUE(second.Start()) << second.output();
  EXPECT_TRUE(Type(second, "query domain shared1", "SHARED1")) << second.output();
  EXPECT_EQ(second.Halt(kBoundMs).status, 0) << second.output();
}

}  // namespace
