// Mirror synchronisation and the partition copy on real volume files: what a
// synchronisation copies, a cancel in the middle (background and
// foreground), a read failure on every source, the start of every stale
// copy's synchronisation, the control block cache and the process callbacks.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/database/lvm_reconfig_test_support.h"

namespace {

using lvmreconfig::ReconfigFixture;

class LvmSyncTest : public ReconfigFixture {
 protected:
  // The 256 KB batch writes the copy made to the partitions of a volume file.
  int BatchWrites(const std::string& path) {
    int n = 0;
    for (const BdTransferRecord& t : io_.transfers())
      if (t.operation == BD_WRITE && t.path == path && t.bytes == LVM_COPY_BUFFER_BYTES &&
          t.offset >= static_cast<int64_t>(LVM_FIXED_PAGES) * LVM_PAGE_SIZE)
        ++n;
    return n;
  }
  // The number the process table gives the next process.
  static int32_t NextProcessNumber() {
    int32_t number = 0;
    EXPECT_EQ(procBeginProcess("PROBE", nullptr, [](int32_t, void*, char* s) -> int {
                                 s[0] = 0;
                                 return 0;
                               }, nullptr,
                               nullptr, &number, "PROBE", nullptr),
              PROC_OK);
    procEndProcess(number, 1);
    return number + 1;
  }
  // Three allocated partitions on db1 (13 MB) with a synchronised mirror
  // that is then offline.
  std::string MirrorOffline() {
    Start({13});
    EXPECT_EQ(Allocated(LVM_DB), 3);
    std::string mirror = Volume("mirror.dsm", 13, false);
    int32_t pid = 0, diff = 0;
    EXPECT_EQ(lvmAddCopy(LVM_DB, mirror.c_str(), db_[0].c_str(), 0, &pid, &diff), LVM_OK);
    EXPECT_TRUE(WaitCopies());
    EXPECT_EQ(lvmVaryOff(mirror.c_str(), nullptr), LVM_OK);
    return mirror;
  }
};

TEST_F(LvmSyncTest, StaleCopyGetsEveryAllocatedPartition) {
  Start({13});
  ASSERT_EQ(Allocated(LVM_DB), 3);
  WritePages(0, 20);
  WritePages(2 * LVM_PARTITION_PAGES + 1000, 24);
  std::string mirror = Volume("mirror.dsm", 13, false);
  io_.clearTransfers();
  int32_t pid = 0, diff = 0;
  std::string text = dbtest::ConsoleDuring([&] {
    ASSERT_EQ(lvmAddCopy(LVM_DB, mirror.c_str(), db_[0].c_str(), 0, &pid, &diff), LVM_OK);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(State(mirror), LVM_COPY_STALE);
    ASSERT_TRUE(WaitCopies());
  });
  size_t started = text.find("BQX0220I");
  ASSERT_NE(started, std::string::npos) << text;
  EXPECT_NE(text.find("BQX0234I", started), std::string::npos) << text;
  EXPECT_EQ(State(mirror), LVM_COPY_SYNCD);
  // 3 partitions: 24 sub-partitions of two batches, written to the new copy
  // only.
  EXPECT_EQ(BatchWrites(mirror), 48);
  EXPECT_EQ(BatchWrites(db_[0]), 0);
  for (int p = 0; p < 3; ++p) EXPECT_EQ(PartitionBytes(mirror, p), PartitionBytes(db_[0], p)) << p;
  EXPECT_EQ(LvmGetLVPtr(LVM_DB)->syncOpCount, 0);
  Restart();
  EXPECT_EQ(State(mirror), LVM_COPY_SYNCD);
  // Either copy serves the pages now.
  ASSERT_EQ(lvmVaryOff(db_[0].c_str(), nullptr), LVM_OK);
  EXPECT_TRUE(PagesIntact(0, 20));
  EXPECT_TRUE(PagesIntact(2 * LVM_PARTITION_PAGES + 1000, 24));
}

// A cancel during the second partition stops after the sub-partition under
// way and leaves the copy offline; in the foreground the command sees a
// failure, never success.
class LvmSyncCancelTest : public LvmSyncTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LvmSyncCancelTest, CancelStopsTheCopyAndLeavesItOffline) {
  bool foreground = GetParam();
  {
    std::string mirror = MirrorOffline();
    io_.clearTransfers();
    int32_t process = NextProcessNumber();
    std::atomic<int> batches{0};
    std::atomic<bool> cancelled{false};
    // The hook runs on the writing thread after its transfer, when a read of
    // the other thread may already stand after it in the record: count the
    // copy's batch writes in the whole record, not only the last entry.
    io_.onWrite([&](int) {
      std::vector<BdTransferRecord> all = io_.transfers();
      int n = 0;
      for (const BdTransferRecord& t : all) {
        if (t.operation == BD_WRITE && t.path == mirror && t.bytes == LVM_COPY_BUFFER_BYTES) ++n;
      }
      batches = n;
      if (n >= 20 && !cancelled.exchange(true)) procCancelProcess(process, "ADMIN");
    });
    OutputStream* out = nullptr;
    if (foreground) {
      ASSERT_EQ(outOpenStream("AMENG", 0, &out, 1), 0);
    }
    int32_t pid = -1;
    int rc = -1;
    std::string text = dbtest::ConsoleDuring([&] {
      rc = lvmVaryOn(mirror.c_str(), &pid, out);
      ASSERT_TRUE(WaitCopies());
    });
    io_.onWrite(nullptr);
    if (out != nullptr) outCloseStream(out);
    EXPECT_TRUE(cancelled.load());
    if (foreground) {
      EXPECT_NE(rc, LVM_OK);
      EXPECT_EQ(pid, 0);
    } else {
      EXPECT_EQ(rc, LVM_OK);
      EXPECT_EQ(pid, process);
      EXPECT_TRUE(Has(text, "BQX0232W")) << text;
    }
    EXPECT_EQ(State(mirror), LVM_COPY_OFFLINE);
    int written = BatchWrites(mirror);
    EXPECT_GE(written, 20);
    EXPECT_LE(written, 22);  // the second sub-partition of partition 1 at most
    EXPECT_EQ(LvmGetLVPtr(LVM_DB)->syncOpCount, 0);
    EXPECT_EQ(procIsActive(process), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, LvmSyncCancelTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Foreground") : std::string("Background");
                         });

TEST_F(LvmSyncTest, ReadFailureOnEverySourceTakesTheCopyOffline) {
  std::string mirror = MirrorOffline();
  BdFaultPlan plan;
  plan.pathFilter = "db1.dsm";
  plan.failReadAt = 1;
  plan.failPersistent = true;
  io_.setPlan(plan);
  io_.reset();
  int32_t pid = 0;
  std::string text = dbtest::ConsoleDuring([&] {
    ASSERT_EQ(lvmVaryOn(mirror.c_str(), &pid, nullptr), LVM_OK);
    ASSERT_TRUE(WaitCopies());
  });
  io_.setPlan(BdFaultPlan{});
  EXPECT_TRUE(Has(text, "BQX0230E")) << text;
  EXPECT_EQ(State(mirror), LVM_COPY_OFFLINE);
  EXPECT_EQ(State(db_[0]), LVM_COPY_SYNCD);
  // Offline in the tables on disk too.
  Restart();
  EXPECT_EQ(State(mirror), LVM_COPY_OFFLINE);
}

// Two stale copies of one set: the second synchronisation waits for the
// first (in steps of 10 seconds on the program's clock, sped up here).
TEST_F(LvmSyncTest, SyncMirrorsStartsEveryStaleCopy) {
  Start({9});
  std::vector<std::string> mirrors = {Volume("m1.dsm", 9, false), Volume("m2.dsm", 9, false)};
  int32_t pid = 0, diff = 0;
  for (const std::string& m : mirrors) {
    ASSERT_EQ(lvmAddCopy(LVM_DB, m.c_str(), db_[0].c_str(), 0, &pid, &diff), LVM_OK);
    ASSERT_TRUE(WaitCopies());
  }
  for (const std::string& m : mirrors) SetState(m, LVM_COPY_STALE);
  pkSetClockForTest(200, 0);
  std::string text = dbtest::ConsoleDuring([&] {
    ASSERT_EQ(lvmSyncMirrors(), LVM_OK);
    ASSERT_TRUE(WaitCopies());
  });
  pkSetClockForTest(1, 0);
  for (const std::string& m : mirrors) {
    EXPECT_TRUE(zoztest::ConsoleHas(text, "BQX0216W Database volume " + m)) << text;
    EXPECT_EQ(State(m), LVM_COPY_SYNCD) << m;
  }
  size_t first = text.find("BQX0234I");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("BQX0234I", first + 1), std::string::npos) << text;
}

TEST_F(LvmSyncTest, ControlBlocksAreCachedAndCallbacksReport) {
  Start({13});
  pkAcquireMutex(&LVMV->mutex);
  LvmCCB* blocks[3] = {};
  for (LvmCCB*& b : blocks) ASSERT_EQ(LvmCopyInit(&b), LVM_OK);
  EXPECT_EQ(lvm::CopyBlocksInExistence(), 3);

  // The process callbacks: the status line and the counts.
  LvmCCB* ccb = blocks[0];
  ccb->srcDiskP = LvmFindDisk(db_[0].c_str());
  ccb->partsCopied = 3;
  ccb->partsToCopy = 3;
  char status[PROC_STATUS_SIZE];
  ASSERT_EQ(LvmCopyQueryProcess(1, ccb, status), 0);
  EXPECT_TRUE(zoztest::ConsoleHas(status, db_[0] + ", 12 megabytes copied of 12 megabytes")) << status;
  int32_t items = -1;
  HiLo64 bytes{};
  ASSERT_EQ(LvmCopyQueryProcessCounts(1, ccb, &items, &bytes), 0);
  EXPECT_EQ(items, 0);
  EXPECT_EQ(I64toLL(bytes), 12LL * 1024 * 1024);
  EXPECT_EQ(LvmCopyCancelProcess(1, ccb, "ADMIN"), 0);
  EXPECT_EQ(ccb->cancel.load(), 1);

  // The first block returned is freed (three exist), the next two cached
  // and handed out again, reset.
  LvmCopyEnd(blocks[0]);
  EXPECT_EQ(lvm::CopyBlocksInExistence(), 2);
  LvmCopyEnd(blocks[1]);
  LvmCopyEnd(blocks[2]);
  EXPECT_EQ(lvm::CopyBlocksInExistence(), 2);
  LvmCCB* again = nullptr;
  ASSERT_EQ(LvmCopyInit(&again), LVM_OK);
  EXPECT_TRUE(again == blocks[1] || again == blocks[2]);
  EXPECT_EQ(again->cancel.load(), 0);
  EXPECT_EQ(again->partsToCopy, -1);
  EXPECT_EQ(lvm::CopyBlocksInExistence(), 2);
  LvmCopyEnd(again);
  pkReleaseMutex(&LVMV->mutex);
}

}  // namespace
