// Helpers of the volume manager I/O tests: a volume manager whose tables are
// set up in the test's process on real volume files (made with the volume
// formatter in a temporary directory), reached through real disk server
// threads and the driver's test file layer, so errors can be injected.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "database/bd.h"
#include "database/lvm.h"
#include "database/lvm_int.h"
#include "database/lvm_io_int.h"
#include "tests/database/db_test_support.h"
#include "tests/database/lvm_mutex_fixture.h"

namespace lvmio {

class LvmIoFixture : public lvmtest::LvmMutexFixture {
 protected:
  void SetUp() override {
    dbtest::InitServices();
    lvm::ReleaseForTest();
    savedServers_ = lvm::diskServer;
    lvm::diskServer = {LvmStartDiskServer, LvmKillDiskServer};
    ASSERT_EQ(LvmAllocLVMVars(), LVM_OK);
    ASSERT_EQ(LvmDiskTblInit(10), LVM_OK);
    ASSERT_EQ(LvmCopyTblInit(10), LVM_OK);
    ASSERT_EQ(LvmLPTblInit(0, 0, 0), LVM_OK);
    LVMV->updateAllowed = 1;
    Lock();
  }

  void TearDown() override {
    Lock();
    for (int i = 0; i < LVMV->diskTable->slots; ++i) {
      LvmDiskDesc* disk = LVMV->diskTable->disks[i];
      if (disk != nullptr && (disk->serverFlags & LVM_SERVER_STARTED)) LvmKillDiskServer(disk);
    }
    Unlock();
    for (int i = 0; i < 5000 && lvm::ReadErrorThreadsRunning() > 0; ++i) pkDelayThread(1);
    lvm::ReleaseForTest();
    lvm::diskServer = savedServers_;
  }

  // A formatted volume file of `megabytes` (5: one partition, 9: two).
  std::string Volume(const std::string& name, int megabytes = 5) {
    std::string path = dir_.file(name);
    std::string size = std::to_string(megabytes);
    EXPECT_EQ(psFormatFile(path.c_str(), size.c_str(), PS_UNIT_MB, PS_KIND_DB), 0) << path;
    return path;
  }

  // A copy set of `copies` synchronised volumes on logical volume `lvId`,
  // its partitions allocated: the copy set's slot. The names are
  // <prefix>1, <prefix>2, ...
  int16_t AddSet(const std::string& prefix, int lvId, int copies = 1, int megabytes = 5) {
    int16_t copyIndex = -1;
    for (int c = 0; c < copies; ++c) {
      std::string path = Volume(prefix + std::to_string(c + 1), megabytes);
      int16_t disk = -1;
      EXPECT_EQ(LvmAddDiskEntry(path.c_str(), &disk), LVM_OK) << path;
      if (disk < 0) return -1;
      LvmDiskDesc* d = LVMV->diskTable->disks[disk];
      d->copyState = LVM_COPY_SYNCD;
      if (c == 0) {
        EXPECT_EQ(LvmAddCopyEntry(disk, &copyIndex), LVM_OK);
        EXPECT_EQ(LvmAddLPTEntries(lvId, disk, copyIndex), LVM_OK);
      } else {
        LvmCopyEntry* copy = LVMV->copyTable->copies[copyIndex];
        copy->disks[c] = disk;
        ++copy->mirrorCount;
        d->copyIndex = copyIndex;
        d->lvId = static_cast<uint8_t>(lvId);
      }
    }
    LvmLVDesc* lv = LvmGetLVPtr(lvId);
    for (int32_t i = 0; i < lv->definedEntries; ++i) lv->lpTable[i].status = LVM_LP_ALLOCATED;
    lv->allocatedEntries = lv->definedEntries;
    return copyIndex;
  }

  LvmDiskDesc* Copy(int16_t copyIndex, int slot) {
    return LVMV->diskTable->disks[LVMV->copyTable->copies[copyIndex]->disks[slot]];
  }

  // The page as it stands in the volume file.
  std::string FilePage(const LvmDiskDesc* disk, uint32_t physPage) {
    std::string all = dbtest::ReadFile(disk->name);
    size_t at = static_cast<size_t>(physPage) * LVM_PAGE_SIZE;
    return all.size() >= at + LVM_PAGE_SIZE ? all.substr(at, LVM_PAGE_SIZE) : std::string();
  }
  // Writes a page straight into the volume file.
  void PutFilePage(const LvmDiskDesc* disk, uint32_t physPage, const unsigned char* page) {
    FILE* f = std::fopen(disk->name, "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, static_cast<long>(physPage) * LVM_PAGE_SIZE, SEEK_SET);
    std::fwrite(page, 1, LVM_PAGE_SIZE, f);
    std::fclose(f);
  }

  // A page filled with `fill`, its first 8 bytes the version.
  static std::vector<unsigned char> Page(unsigned char fill, uint64_t version = 0) {
    std::vector<unsigned char> page(LVM_PAGE_SIZE, fill);
    lvm::Put64(page.data(), version);
    return page;
  }

  // Console text of the volume manager's messages while `body` runs, with
  // the LVMV mutex released (the calls take it themselves).
  std::string Unlocked(const std::function<void()>& body) {
    Unlock();
    std::string text = dbtest::ConsoleDuring(body);
    Lock();
    return text;
  }

  static bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
  static int CountOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  zoztest::TempDir dir_;
  BdTestIo io_;
  BdIoScope scope_{io_.io()};
  lvm::DiskServerCalls savedServers_{};
};

}  // namespace lvmio
