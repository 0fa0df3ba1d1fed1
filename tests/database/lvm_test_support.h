// Helpers of the volume manager tests: a fresh LVMV with empty tables for
// each test, and disk servers of the test's own (the real ones are not part
// of this build) that give each volume copy the geometry of a volume of a
// chosen number of pages.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "database/lvm.h"
#include "database/lvm_disk.h"
#include "database/lvm_int.h"
#include "tests/database/db_test_support.h"
#include "tests/database/lvm_mutex_fixture.h"

namespace lvmtest {

// Pages of the volumes the test's disk servers open; 1280 (one partition)
// for a name not listed. A name beginning with "fail" does not open.
inline std::map<std::string, int64_t>& VolumePages() {
  static std::map<std::string, int64_t> pages;
  return pages;
}

inline int StartServer(LvmDiskDesc* disk) {
  std::string name = disk->name;
  if (name.rfind("fail", 0) == 0) return LVM_VOLUME_NOT_AVAILABLE;
  auto it = VolumePages().find(name);
  int64_t pages = it == VolumePages().end() ? 1280 : it->second;
  int32_t residual = 0;
  disk->capacity = static_cast<int32_t>(pages);
  disk->blockSize = LVM_PAGE_SIZE;
  disk->sectorSize = LVM_PAGE_SIZE;
  disk->blocksPerPage = 1;
  disk->sectorsPerPage = 1;
  disk->partitions = LvmPartitionsOfPages(pages, &residual);
  disk->residual = static_cast<int16_t>(residual);
  disk->copyState = LVM_COPY_SYNCD;
  disk->serverFlags |= LVM_SERVER_STARTED | LVM_SERVER_DISK_OPEN;
  return LVM_OK;
}

inline int KillServer(LvmDiskDesc* disk) {
  disk->serverFlags = 0;
  return LVM_OK;
}

// A volume manager with a disk table and a copy table of 10 slots and the
// three logical volumes, whose mutex the test holds.
class LvmFixture : public lvmtest::LvmMutexFixture {
 protected:
  void SetUp() override {
    dbtest::Console::Get();
    VolumePages().clear();
    saved_ = lvm::diskServer;
    lvm::diskServer = {StartServer, KillServer};
    lvm::ReleaseForTest();
    ASSERT_EQ(LvmAllocLVMVars(), LVM_OK);
    ASSERT_EQ(LvmDiskTblInit(10), LVM_OK);
    ASSERT_EQ(LvmCopyTblInit(10), LVM_OK);
    ASSERT_EQ(LvmLPTblInit(0, 0, 0), LVM_OK);
    Lock();
  }
  void TearDown() override {
    Unlock();
    lvm::ReleaseForTest();
    lvm::diskServer = saved_;
  }

  // Adds a volume copy in a copy set of its own on logical volume `lvId`
  // (0 for none): its disk slot.
  int16_t AddVolume(const std::string& name, int64_t pages, int lvId = 0) {
    VolumePages()[name] = pages;
    int16_t disk = -1, copy = -1;
    EXPECT_EQ(LvmAddDiskEntry(name.c_str(), &disk), LVM_OK) << name;
    EXPECT_EQ(LvmAddCopyEntry(disk, &copy), LVM_OK) << name;
    if (lvId != 0) {
      EXPECT_EQ(LvmAddLPTEntries(lvId, disk, copy), LVM_OK) << name;
    }
    return disk;
  }
  LvmDiskDesc* Disk(int16_t slot) { return LVMV->diskTable->disks[slot]; }

  lvm::DiskServerCalls saved_{};
};

}  // namespace lvmtest
