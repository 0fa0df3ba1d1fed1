// Volume names without a device class: the path expansion that database and
// recovery log volume names go through.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "device/pvr.h"

namespace {

std::string Cwd() {
  char buffer[4097];
  return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

TEST(PvrResolveVolName, ClassZeroExpandsThePath) {
  const std::string cwd = Cwd();
  ASSERT_FALSE(cwd.empty());
  const std::string parent = cwd.substr(0, cwd.rfind('/')).empty() ? "/" : cwd.substr(0, cwd.rfind('/'));
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"/a/b/db.dsm", "/a/b/db.dsm"},
      {"//a///b//db.dsm", "/a/b/db.dsm"},
      {"/a/./b/../db.dsm", "/a/db.dsm"},
      {"/../../x", "/x"},
      {"/a/..", "/"},
      {"db.dsm", cwd + "/db.dsm"},
      {"./sub/../db.dsm", cwd + "/db.dsm"},
      {"../db.dsm", (parent == "/" ? "" : parent) + "/db.dsm"},
  };
  for (const Case& c : cases) {
    char full[PVR_FULL_NAME_SIZE];
    EXPECT_EQ(pvrResolveVolName(0, c.name.c_str(), full), 1) << c.name;
    EXPECT_EQ(std::string(full), c.expected) << c.name;
  }
}

TEST(PvrResolveVolName, UnresolvedNamesAreCopiedAndAnswerZero) {
  char full[PVR_FULL_NAME_SIZE];
  // A name longer than a path may be.
  std::string longName = "/" + std::string(4100, 'a');
  EXPECT_EQ(pvrResolveVolName(0, longName.c_str(), full), 0);
  EXPECT_EQ(std::string(full), longName.substr(0, PVR_FULL_NAME_SIZE - 1));
  // No device class exists: a class id finds none.
  EXPECT_EQ(pvrResolveVolName(5, "VOL001", full), 0);
  EXPECT_STREQ(full, "VOL001");
  EXPECT_EQ(pvrResolveVolName(0, nullptr, full), 0);
  EXPECT_EQ(pvrResolveVolName(0, "x", nullptr), 0);
}

TEST(PvrExpandPath, NeverWritesPastItsBuffer) {
  char small[8];
  std::memset(small, 'z', sizeof small);
  EXPECT_EQ(PvrExpandPath("/abcdefgh", small, sizeof small), 0);
  EXPECT_EQ(small[0], 'z');
  EXPECT_EQ(PvrExpandPath("/abcdef", small, sizeof small), 1);
  EXPECT_STREQ(small, "/abcdef");
  // More than 32 components is refused (cutting the path would name
  // another one); 32 are expanded whole.
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "/d" + std::to_string(i);
  char full[PVR_FULL_NAME_SIZE];
  std::memset(full, 'z', sizeof full);
  EXPECT_EQ(PvrExpandPath(deep.c_str(), full, sizeof full), 0);
  EXPECT_EQ(full[0], 'z');
  std::string exact;
  for (int i = 0; i < 32; ++i) exact += "/d" + std::to_string(i);
  ASSERT_EQ(PvrExpandPath(exact.c_str(), full, sizeof full), 1);
  EXPECT_EQ(std::string(full), exact);
  exact += "/d32";
  EXPECT_EQ(PvrExpandPath(exact.c_str(), full, sizeof full), 0);
}

}  // namespace
