// Disk servers and mirrored page writes of the volume manager, on real
// volume files through real disk server threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "database/bd.h"
#include "database/lvm.h"
#include "database/lvm_disk.h"
#include "database/lvm_io.h"
#include "database/lvm_int.h"
#include "database/lvm_io_int.h"
#include "tests/database/lvm_io_test_support.h"

namespace {

using lvmio::LvmIoFixture;

class LvmWrite : public LvmIoFixture {
 protected:
  // `count` entries for the pages given, each buffer filled with its index.
  void Entries(const std::vector<uint32_t>& pages, uint16_t checkBit = 1) {
    buffers_.assign(pages.size(), std::vector<unsigned char>());
    entries_.assign(pages.size(), LvmBatchEntry{});
    for (size_t i = 0; i < pages.size(); ++i) {
      buffers_[i] = Page(static_cast<unsigned char>(0x10 + i), 100 + i);
      entries_[i].page = pages[i];
      entries_[i].buffer = buffers_[i].data();
      entries_[i].checkBit = checkBit;
    }
  }
  // One batch write of the three entries (its result checked), the mutex
  // let go around it: the volume of each page write in order, `marked` for
  // a volume whose path holds `name` and `other` for the rest.
  std::string WriteOrder(const char* name, char marked, char other) {
    io_.clearTransfers();
    Unlock();
    EXPECT_EQ(lvmBatchWrite(LVM_DB, entries_.data(), 3), LVM_OK);
    Lock();
    std::string order;
    for (const BdTransferRecord& r : io_.transfers())
      if (r.operation == BD_WRITE) order += r.path.find(name) != std::string::npos ? marked : other;
    return order;
  }
  std::vector<std::vector<unsigned char>> buffers_;
  std::vector<LvmBatchEntry> entries_;
};

TEST_F(LvmWrite, DiskServerGeometryFromTheVolumeSize) {
  struct Case {
    int64_t bytes;
    int partitions;
    int residual;  // pages outside whole partitions
  } cases[] = {
      {4LL * 1048576 * 10 + 512 * 1024, 9, 1152},
      {4LL * 1048576 * 10 + 1048576, 10, 256},
      {5LL * 1048576, 1, 256},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string path = dir_.file("geo" + std::to_string(n++));
    dbtest::MakeFile(path, c.bytes);
    int16_t slot = -1;
    ASSERT_EQ(LvmAddDiskEntry(path.c_str(), &slot), LVM_OK) << c.bytes;
    LvmDiskDesc* disk = LVMV->diskTable->disks[slot];
    EXPECT_EQ(disk->partitions, c.partitions) << c.bytes;
    EXPECT_EQ(disk->residual, c.residual) << c.bytes;
    EXPECT_EQ(disk->blocksPerPage, 1);
    EXPECT_TRUE(disk->serverFlags & LVM_SERVER_DISK_OPEN);
  }
  // A volume that does not open: its server is stopped again and the copy is
  // not available.
  int16_t slot = -1;
  EXPECT_EQ(LvmAddDiskEntry(dir_.file("missing").c_str(), &slot), LVM_VOLUME_NOT_AVAILABLE);
}

TEST_F(LvmWrite, SecondServerForTheSameCopyEndsAndTheFirstServes) {
  int16_t set = AddSet("dup", LVM_DB);
  LvmDiskDesc* disk = Copy(set, 0);
  int thread = -1;
  ASSERT_EQ(pkBeginNamedThread(LvmDiskServer, disk, nullptr, &thread, "LvmDiskServer"), 0);
  Unlock();
  EXPECT_EQ(pkJoinThread(thread), 1u);
  Entries({5});
  EXPECT_EQ(lvmBatchWrite(LVM_DB, entries_.data(), 1), LVM_OK);
  Lock();
  EXPECT_EQ(lvm::Get32(reinterpret_cast<const unsigned char*>(FilePage(disk, 256 + 5).data()) + LVM_TRAILER_OFFSET),
            5u);
}

TEST_F(LvmWrite, HaltingServerRefusesWritesButDoesCheckpointWrites) {
  int16_t set = AddSet("halt", LVM_DB);
  LvmDiskDesc* disk = Copy(set, 0);
  std::vector<unsigned char> page = Page(0x33);
  LvmBatchEntry entry{};
  entry.page = 300;
  entry.buffer = page.data();
  uint32_t phys = 300;
  LVMV->halting = 1;
  int results[2];
  int ops[2] = {LVM_DISK_WRITE, LVM_DISK_CKPT_WRITE};
  for (int k = 0; k < 2; ++k) {
    AcquireXLatch(&disk->diskLatch, &LVMV->mutex);
    disk->request.count = 0;
    lvm::AppendOrders(disk, disk, &entry, 1, &phys, nullptr);
    lvm::PostRequest(disk, ops[k]);
    results[k] = lvm::WaitRequest(disk);
    ReleaseXLatch(&disk->diskLatch);
  }
  LVMV->halting = 0;
  EXPECT_EQ(results[0], -1);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(FilePage(disk, 300), std::string(page.begin(), page.end()));
}

TEST_F(LvmWrite, PagesReachEveryCopyStampedAndBuffersComeBack) {
  int16_t set = AddSet("w", LVM_DB, 2);
  Entries({0, 7, 1023});
  std::vector<std::vector<unsigned char>> before = buffers_;
  Unlock();
  EXPECT_EQ(lvmBatchWrite(LVM_DB, entries_.data(), 3), LVM_OK);
  Lock();
  for (int c = 0; c < 2; ++c) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      std::string stored = FilePage(Copy(set, c), 256 + entries_[i].page);
      const auto* p = reinterpret_cast<const unsigned char*>(stored.data());
      EXPECT_EQ(lvm::Get32(p + LVM_TRAILER_OFFSET), entries_[i].page);
      EXPECT_EQ(lvm::Get16(p + LVM_SAVE_A_OFFSET), 1u);
      EXPECT_EQ(lvm::Get16(p + LVM_SAVE_B_OFFSET), 1u);
      EXPECT_EQ(std::memcmp(p, before[i].data(), LVM_TRAILER_OFFSET), 0);
      // The caller's buffer is as given, apart from the trailer words.
      EXPECT_EQ(std::memcmp(buffers_[i].data(), before[i].data(), LVM_TRAILER_OFFSET), 0);
    }
  }
}

TEST_F(LvmWrite, ParallelModePostsEveryCopyBeforeWaiting) {
  AddSet("par", LVM_DB, 2);
  ASSERT_EQ(LVMV->lv[0]->writeMode, LVM_WRITE_SEQUENTIAL);
  Unlock();
  ASSERT_EQ(lvmSetWriteMode(LVM_DB, LVM_WRITE_PARALLEL), LVM_OK);
  std::vector<uint32_t> pages;
  for (uint32_t p = 0; p < 64; ++p) pages.push_back(p);
  Entries(pages);
  io_.clearTransfers();
  io_.hold();
  int rc = -1;
  {
    dbtest::TestThread writer([&] { rc = lvmBatchWrite(LVM_DB, entries_.data(), 64); });
    for (int i = 0; i < 5000 && io_.heldTransfers() < 2; ++i) pkDelayThread(1);
    EXPECT_EQ(io_.heldTransfers(), 2);  // both copies' transfers under way at once
    io_.release();
  }
  EXPECT_EQ(rc, LVM_OK);
  // 64 consecutive pages from 64 buffers: 4 vector transfers of 16 per copy.
  std::vector<BdTransferRecord> t = io_.transfers();
  int perCopy[2] = {0, 0};
  for (const BdTransferRecord& r : t)
    if (r.operation == BD_WRITE) ++perCopy[r.path.find("par2") != std::string::npos ? 1 : 0];
  EXPECT_EQ(perCopy[0], 4);
  EXPECT_EQ(perCopy[1], 4);
  Lock();
}

TEST_F(LvmWrite, SequentialModeWritesOneCopyAfterTheOther) {
  AddSet("seq", LVM_DB, 2);
  Entries({1, 2, 3});
  EXPECT_EQ(WriteOrder("seq2", '2', '1'), "12");
}

TEST_F(LvmWrite, RunsFollowTheCopySetsInTheCallersOrder) {
  AddSet("runA", LVM_DB);  // logical partition 0
  AddSet("runB", LVM_DB);  // logical partition 1
  Entries({0, 1024, 1});
  EXPECT_EQ(WriteOrder("runB", 'B', 'A'), "ABA");
}

TEST_F(LvmWrite, ArgumentsAndPagesBeyondTheVolumeAreRefused) {
  AddSet("arg", LVM_DB);
  Entries({1024});  // one allocated partition: page 1024 is beyond it
  io_.reset();
  Unlock();
  std::string console = dbtest::ConsoleDuring([&] {
    EXPECT_EQ(lvmBatchWrite(LVM_DB, entries_.data(), 1), LVM_BAD_ARGUMENT);
    EXPECT_EQ(lvmBatchWrite(9, entries_.data(), 1), LVM_BAD_ARGUMENT);
    EXPECT_EQ(lvmBatchWrite(LVM_DB, entries_.data(), 0), LVM_BAD_ARGUMENT);
    EXPECT_EQ(lvmBatchWrite(LVM_DB, entries_.data(), 65), LVM_BAD_ARGUMENT);
    EXPECT_EQ(lvmSetWriteMode(LVM_DB, 2), LVM_BAD_ARGUMENT);
  });
  Lock();
  EXPECT_TRUE(Has(console, "Attempt to write invalid")) << console;
  EXPECT_TRUE(Has(console, "Bad Logical Volume Id passed - 9.")) << console;
  EXPECT_TRUE(Has(console, "Invalid batch entry count (65) maximum is (64).")) << console;
  EXPECT_TRUE(Has(console, "Invalid write mode - 2.")) << console;
  EXPECT_EQ(io_.writes(), 0);
}

// Write errors: which copies fail, what is reported, which go offline.
TEST_F(LvmWrite, WriteErrorsTakeCopiesOfflineWhileASynchronisedCopyHoldsThePage) {
  struct Case {
    const char* name;
    int lvId;
    int copies;
    bool secondStale;
    const char* failing;    // copy names whose writes fail by injection
    bool secondTooSmall;    // the second copy cannot hold the page
    int rc;
    std::vector<std::string> messages;  // in order
    std::vector<uint8_t> states;
  };
  const Case cases[] = {
      {"second fails", LVM_DB, 2, false, "c1db2", false, LVM_OK, {"BQX0252E", "BQX0203W"},
       {LVM_COPY_SYNCD, LVM_COPY_OFFLINE}},
      {"both fail", LVM_DB, 2, false, "c2db1", true, LVM_WRITE_FAILED,
       {"BQX0252E", "BQX0252E", "BQX0253E", "BQX0203W"}, {LVM_COPY_OFFLINE, LVM_COPY_SYNCD}},
      {"only copy fails", LVM_DB, 1, false, "c3db1", false, LVM_WRITE_FAILED, {"BQX0252E"}, {LVM_COPY_SYNCD}},
      {"stale log copy fails", LVM_LOG, 2, true, "c4log2", false, LVM_OK, {"BQX0254E", "BQX0205W"},
       {LVM_COPY_SYNCD, LVM_COPY_OFFLINE}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ++n;
    std::string prefix = "c" + std::to_string(n) + (c.lvId == LVM_DB ? "db" : "log");
    int16_t set = -1;
    if (c.secondTooSmall) {
      // Copy 1 has two partitions, copy 2 one: the set's second partition is
      // beyond the end of copy 2.
      set = AddSet(prefix, c.lvId, 1, 9);
      std::string path = Volume(prefix + "2", 5);
      int16_t disk = -1;
      ASSERT_EQ(LvmAddDiskEntry(path.c_str(), &disk), LVM_OK);
      LvmDiskDesc* d = LVMV->diskTable->disks[disk];
      d->copyState = LVM_COPY_SYNCD;
      d->copyIndex = set;
      d->lvId = static_cast<uint8_t>(c.lvId);
      LVMV->copyTable->copies[set]->disks[1] = disk;
      ++LVMV->copyTable->copies[set]->mirrorCount;
    } else {
      set = AddSet(prefix, c.lvId, c.copies);
    }
    if (c.secondStale) Copy(set, 1)->copyState = LVM_COPY_STALE;
    BdFaultPlan plan;
    plan.pathFilter = c.failing;
    plan.failWriteAt = 1;
    io_.setPlan(plan);
    io_.reset();
    Entries({c.secondTooSmall ? 1024u + 9 : 9u});
    int rc = -1;
    Unlock();
    std::string console =
        dbtest::ConsoleDuring([&] { rc = lvmBatchWrite(c.lvId, entries_.data(), 1); });
    Lock();
    EXPECT_EQ(rc, c.rc);
    size_t at = 0;
    for (const std::string& m : c.messages) {
      size_t found = console.find(m, at);
      EXPECT_NE(found, std::string::npos) << m << " in " << console;
      if (found != std::string::npos) at = found + 1;
    }
    int writeErrors = 0;
    for (const std::string& m : c.messages) writeErrors += m == "BQX0252E" || m == "BQX0254E";
    EXPECT_EQ(CountOf(console, "BQX0252E") + CountOf(console, "BQX0254E"), writeErrors) << console;
    for (size_t k = 0; k < c.states.size(); ++k) {
      LvmDiskDesc* disk = Copy(set, static_cast<int>(k));
      EXPECT_EQ(disk->copyState, c.states[k]) << k;
      // An offline copy's server is stopped; the others still serve.
      EXPECT_EQ((disk->serverFlags & LVM_SERVER_STARTED) != 0, c.states[k] != LVM_COPY_OFFLINE) << k;
    }
    // Taking a copy offline checkpointed the disk table to the copies left.
    bool wentOffline = std::find(c.states.begin(), c.states.end(), LVM_COPY_OFFLINE) != c.states.end();
    LvmCkptRecord record{};
    EXPECT_EQ(LvmDecodeCkptRecord(LVMV->restartPage, &record) == LVM_OK, wentOffline);
    // The caller's buffer comes back as it was given.
    EXPECT_EQ(buffers_[0][8], 0x10);
  }
}

}  // namespace
