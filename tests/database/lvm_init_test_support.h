// Helpers of the start-up and page shadow tests: volumes formatted in a
// temporary directory that is the working directory while the test runs (the
// volume list file lives there), the real disk servers, and a volume
// manager installed and started in the test's process.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "database/bd.h"
#include "database/lvm.h"
#include "database/lvm_copy_int.h"
#include "database/lvm_int.h"
#include "kernel/strutil.h"
#include "tests/database/db_test_support.h"

namespace lvminit {

class LvmStartFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dbtest::InitServices();
    LvmReleaseDBPageShadow();
    lvm::ReleaseForTest();
    saved_ = lvm::diskServer;
    lvm::diskServer = {LvmStartDiskServer, LvmKillDiskServer};
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    oldDir_ = cwd;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    lvmHalt();
    LvmReleaseDBPageShadow();
    lvm::ReleaseForTest();
    lvm::diskServer = saved_;
    EXPECT_EQ(chdir(oldDir_.c_str()), 0);
  }

  // A formatted volume file in the directory: its full name.
  std::string Volume(const std::string& name, int megabytes, bool log) {
    std::string path = dir_.file(name);
    std::string size = std::to_string(megabytes);
    EXPECT_EQ(psFormatFile(path.c_str(), size.c_str(), PS_UNIT_MB, log ? PS_KIND_LOG : PS_KIND_DB), 0) << path;
    return path;
  }
  static slist List(const std::vector<std::string>& names) {
    slist list = nullptr;
    for (const std::string& n : names) list = AddString(n.c_str(), list);
    return list;
  }
  // Installs one log volume and the database volumes given.
  int Install(const std::vector<std::string>& logs, const std::vector<std::string>& dbs) {
    slist l = List(logs), d = List(dbs);
    int rc = lvmInstall(l, d);
    if (l != nullptr) PK_FREE(l);
    if (d != nullptr) PK_FREE(d);
    return rc;
  }

  // Page `page` of a volume file, and its replacement.
  static std::vector<unsigned char> FilePage(const std::string& path, long page) {
    std::vector<unsigned char> buffer(LVM_PAGE_SIZE, 0);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return buffer;
    std::fseek(f, page * LVM_PAGE_SIZE, SEEK_SET);
    size_t n = std::fread(buffer.data(), 1, buffer.size(), f);
    (void)n;
    std::fclose(f);
    return buffer;
  }
  static void PutFilePage(const std::string& path, long page, const std::vector<unsigned char>& buffer) {
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, page * LVM_PAGE_SIZE, SEEK_SET);
    std::fwrite(buffer.data(), 1, buffer.size(), f);
    std::fclose(f);
  }

  static bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

  // Waits (bounded) until the copy of that name is synchronised and no copy
  // thread runs any more, then frees the cached copy blocks: true once it is.
  static bool WaitCopySynchronised(const std::string& name) {
    bool synced = false;
    for (int i = 0; i < 20000 && !synced; ++i) {
      pkAcquireMutex(&LVMV->mutex);
      LvmDiskDesc* copy = LvmFindDisk(name.c_str());
      synced = copy != nullptr && copy->copyState == LVM_COPY_SYNCD && lvm::CopyThreads().load() == 0;
      pkReleaseMutex(&LVMV->mutex);
      if (!synced) pkDelayThread(1);
    }
    if (!synced) return false;
    pkAcquireMutex(&LVMV->mutex);
    lvm::FreeCachedCopyBlocks();
    pkReleaseMutex(&LVMV->mutex);
    return true;
  }

  zoztest::TempDir dir_;
  std::string oldDir_;
  lvm::DiskServerCalls saved_{};
};

}  // namespace lvminit
