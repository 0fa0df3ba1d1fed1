// The volume list file "zozuzar.dsk": reading names and the page-shadow
// token, the text of a rewrite, the token of a date, and a replacement that
// leaves the old or the new file whole.
#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "database/lvm.h"
#include "database/lvm_int.h"
#include "tests/support/process.h"

namespace {

TEST(VolumeList, NamesCommentsAndTheToken) {
  const std::string text =
      "#dsk_comment# written by the volume manager\n"
      "   /vol/db1.dsm  \n"
      "\n"
      "/vol/log1.dsm\r\n"
      "#dsk_comment#page_shadow_token:1040115103045\n"
      "/vol/db1.dsm\n"
      "\t/vol/db2.dsm\n";
  std::vector<std::string> names;
  char token[LVM_SHADOW_TOKEN_LENGTH + 1];
  std::memset(token, 0xFF, sizeof(token));
  lvm::ParseVolumeList(text, &names, token);
  EXPECT_EQ(names, (std::vector<std::string>{"/vol/db1.dsm", "/vol/log1.dsm", "/vol/db2.dsm"}));
  EXPECT_STREQ(token, "1040115103045");

  // Without a token line the caller's token stays; a short token is padded.
  names.clear();
  std::memset(token, 0xFF, sizeof(token));
  lvm::ParseVolumeList("/vol/a\n", &names, token);
  EXPECT_EQ(static_cast<unsigned char>(token[0]), 0xFF);
  lvm::ParseVolumeList("x #dsk_comment# page_shadow_token:99", &names, token);
  EXPECT_STREQ(token, "99");
  EXPECT_EQ(token[5], 0);
  EXPECT_EQ(names, (std::vector<std::string>{"/vol/a"}));
}

TEST(VolumeList, AtMost500NamesAreRead) {
  std::string text;
  for (int i = 0; i < 510; ++i) text += "/vol/v" + std::to_string(i) + "\n";
  std::vector<std::string> names;
  lvm::ParseVolumeList(text, &names, nullptr);
  ASSERT_EQ(names.size(), 500u);
  EXPECT_EQ(names.back(), "/vol/v499");
}

TEST(VolumeList, ARewriteKeepsTheCommentsAndReplacesTheToken) {
  const std::string old =
      "#dsk_comment# first\n"
      "/vol/old1\n"
      "  #dsk_comment# indented\n"
      "#dsk_comment#page_shadow_token:0990101000000\n"
      "/vol/old2 #dsk_comment# not a comment for the rewrite\n"
      "#dsk_comment# last";
  std::string text = lvm::FormatVolumeList(old, "1040115103045", {"/vol/new1", "/vol/new2"});
  EXPECT_EQ(text,
            "#dsk_comment# first\n"
            "  #dsk_comment# indented\n"
            "#dsk_comment#page_shadow_token:1040115103045\n"
            "#dsk_comment# last\n"
            "/vol/new1\n"
            "/vol/new2\n");
  EXPECT_EQ(lvm::FormatVolumeList("#dsk_comment# only\n/vol/x\n", "1040115103045", {"/vol/y"}),
            "#dsk_comment# only\n#dsk_comment#page_shadow_token:1040115103045\n/vol/y\n");
  EXPECT_EQ(lvm::FormatVolumeList("", "1040115103045", {}), "#dsk_comment#page_shadow_token:1040115103045\n");
}

TEST(VolumeList, TheTokenIsTheLocalDateAndTime) {
  struct tm local {};
  local.tm_year = 104;
  local.tm_mon = 0;
  local.tm_mday = 15;
  local.tm_hour = 10;
  local.tm_min = 30;
  local.tm_sec = 45;
  char token[LVM_SHADOW_TOKEN_LENGTH + 1];
  LvmFormatShadowToken(&local, token);
  EXPECT_STREQ(token, "1040115103045");
  local.tm_year = 99;
  local.tm_mon = 11;
  local.tm_mday = 31;
  LvmFormatShadowToken(&local, token);
  EXPECT_STREQ(token, "991231103045");
}

TEST(VolumeList, TheFileIsReplacedWhole) {
  zoztest::TempDir dir;
  std::string path = dir.file("zozuzar.dsk");
  dir.write("zozuzar.dsk", "/vol/old\n");
  ASSERT_EQ(lvm::WriteVolumeListFile(path.c_str(), "/vol/new\n"), 0);
  EXPECT_EQ(dir.read("zozuzar.dsk"), "/vol/new\n");
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);

  // A link is not written through: the file it names and the link stay.
  dir.write("real.dsk", "/vol/a\n");
  std::string link = dir.file("linked.dsk");
  ASSERT_EQ(symlink(dir.file("real.dsk").c_str(), link.c_str()), 0);
  errno = 0;
  EXPECT_EQ(lvm::WriteVolumeListFile(link.c_str(), "/vol/b\n"), -1);
  EXPECT_EQ(errno, ELOOP);
  ASSERT_EQ(lstat(link.c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(dir.read("real.dsk"), "/vol/a\n");

  // Nothing is left behind when the directory cannot take the new file.
  EXPECT_EQ(lvm::WriteVolumeListFile(dir.file("missing/zozuzar.dsk").c_str(), "x\n"), -1);
}

}  // namespace
