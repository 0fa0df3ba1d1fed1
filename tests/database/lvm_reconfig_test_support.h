// Helpers of the reconfiguration and synchronisation tests: volumes formatted
// and installed in the test's directory, the volume manager started in the
// test's process through a BdTestIo (so that writes can be watched or
// faulted), pages written and read through the logical volume, and waits
// for the copy threads.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "database/bd.h"
#include "database/lvm.h"
#include "database/lvm_io.h"
#include "database/lvm_copy_int.h"
#include "database/lvm_int.h"
#include "database/lvm_io_int.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "tests/database/lvm_init_test_support.h"

namespace lvmreconfig {

class ReconfigFixture : public lvminit::LvmStartFixture {
 protected:
  void SetUp() override {
    LvmStartFixture::SetUp();
    ASSERT_EQ(procInit(), 0);
    scope_ = std::make_unique<BdIoScope>(io_.io());
  }
  void TearDown() override {
    EXPECT_TRUE(WaitCopies()) << "copy threads still running";
    if (LVMV != nullptr) {
      pkAcquireMutex(&LVMV->mutex);
      lvm::FreeCachedCopyBlocks();
      pkReleaseMutex(&LVMV->mutex);
    }
    LvmStartFixture::TearDown();
    scope_.reset();
  }

  // Installs a 9 MB log and the database volumes given (megabytes each) and
  // starts the volume manager.
  void Start(const std::vector<int>& dbMegabytes) {
    log_ = Volume("log1.dsm", 9, true);
    db_.clear();
    for (size_t i = 0; i < dbMegabytes.size(); ++i)
      db_.push_back(Volume("db" + std::to_string(i + 1) + ".dsm", dbMegabytes[i], false));
    ASSERT_EQ(Install({log_}, db_), LVM_OK);
    ASSERT_EQ(lvmHalt(), LVM_OK);
    ASSERT_EQ(lvmInit(0, 0, 0, 0), LVM_OK);
  }
  void Halt() {
    ASSERT_TRUE(WaitCopies());
    pkAcquireMutex(&LVMV->mutex);
    lvm::FreeCachedCopyBlocks();
    pkReleaseMutex(&LVMV->mutex);
    ASSERT_EQ(lvmHalt(), LVM_OK);
  }
  void Restart() {
    Halt();
    std::string text = dbtest::ConsoleDuring([&] { ASSERT_EQ(lvmInit(0, 0, 0, 0), LVM_OK); });
    if (LVMV == nullptr) ADD_FAILURE() << text;
  }

  static bool WaitCopies() {
    for (int i = 0; i < 20000 && lvm::CopyThreads().load() > 0; ++i) pkDelayThread(1);
    return lvm::CopyThreads().load() == 0;
  }

  // Database page `page` filled with a byte that names it.
  static unsigned char Fill(uint32_t page) { return static_cast<unsigned char>(0x11 + page % 200); }
  static void WritePages(uint32_t first, int count) {
    std::vector<unsigned char> buffer(LVM_PAGE_SIZE);
    for (int i = 0; i < count; ++i) {
      uint32_t page = first + static_cast<uint32_t>(i);
      std::memset(buffer.data(), Fill(page), buffer.size());
      std::memset(buffer.data(), 0, 8);  // version
      buffer[0] = 1;
      ASSERT_EQ(lvmWrite(LVM_DB, page, buffer.data(), 0), LVM_OK) << page;
    }
  }
  // True when every page holds what WritePages put there.
  static bool PagesIntact(uint32_t first, int count) {
    std::vector<unsigned char> buffer(LVM_PAGE_SIZE);
    for (int i = 0; i < count; ++i) {
      uint32_t page = first + static_cast<uint32_t>(i);
      uint16_t checkBit = 0;
      if (lvmRead(LVM_DB, page, buffer.data(), &checkBit) != LVM_OK) return false;
      if (buffer[100] != Fill(page) || buffer[4000] != Fill(page)) return false;
    }
    return true;
  }

  LvmDiskDesc* Disk(const std::string& name) {
    pkAcquireMutex(&LVMV->mutex);
    LvmDiskDesc* disk = LvmFindDisk(name.c_str());
    pkReleaseMutex(&LVMV->mutex);
    return disk;
  }
  uint8_t State(const std::string& name) {
    LvmDiskDesc* disk = Disk(name);
    return disk != nullptr ? disk->copyState : 0;
  }
  void SetState(const std::string& name, uint8_t state) {
    pkAcquireMutex(&LVMV->mutex);
    LvmFindDisk(name.c_str())->copyState = state;
    pkReleaseMutex(&LVMV->mutex);
  }
  static int32_t Allocated(int lvId) { return lvmQueryAssigned(lvId) / LVM_PARTITION_PAGES; }
  static int32_t Defined(int lvId) { return lvmQueryAvailable(lvId) / LVM_PARTITION_PAGES; }
  // Extends or reduces the database to `partitions` allocated partitions
  // (the install allocates every partition).
  static void AllocateDb(int32_t partitions) {
    if (Allocated(LVM_DB) > partitions) {
      ASSERT_EQ(lvmBeginReduce(LVM_DB, partitions), LVM_OK);
      ASSERT_EQ(lvmCommitReduce(LVM_DB, partitions), LVM_OK);
    } else if (Allocated(LVM_DB) < partitions) {
      ASSERT_EQ(lvmBeginExtend(LVM_DB, partitions), LVM_OK);
      ASSERT_EQ(lvmCommitExtend(LVM_DB), LVM_OK);
    }
    ASSERT_EQ(Allocated(LVM_DB), partitions);
  }
  // The 4 MB of physical partition `p` of a volume file.
  std::string PartitionBytes(const std::string& path, int p) {
    std::string all = dir_.read(path.substr(path.rfind('/') + 1));
    size_t at = (static_cast<size_t>(LVM_FIXED_PAGES) + static_cast<size_t>(p) * LVM_PARTITION_PAGES) * LVM_PAGE_SIZE;
    if (all.size() < at + static_cast<size_t>(LVM_PARTITION_PAGES) * LVM_PAGE_SIZE) return std::string();
    return all.substr(at, static_cast<size_t>(LVM_PARTITION_PAGES) * LVM_PAGE_SIZE);
  }

  BdTestIo io_;
  std::unique_ptr<BdIoScope> scope_;
  std::string log_;
  std::vector<std::string> db_;
};

}  // namespace lvmreconfig
