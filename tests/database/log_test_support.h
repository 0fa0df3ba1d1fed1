// Helpers of the recovery log writer and reader tests: a LOG volume on a
// real volume file under the volume manager (real disk server threads, the
// driver's test file layer), and a log mounted on it in the test's process:
// the anchor, the page pool, the segment table and the head page set up as
// a fresh log has them, and the real writer thread started.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "database/log.h"
#include "database/log_int.h"
#include "tests/database/lvm_io_test_support.h"
#include "database/lvm_disk.h"

namespace logtest {

constexpr uint64_t kFirstLsn = 0x100010;  // 1.0.16: the first record of a new log

class LogFixture : public lvmio::LvmIoFixture {
 protected:
  void SetUp() override {
    LvmIoFixture::SetUp();
    logCopy_ = AddSet("log", LVM_LOG, 1, 5);  // one partition: 4 slots of 256 pages
    Unlock();
  }

  void TearDown() override {
    Unmount();
    LvmIoFixture::TearDown();
  }

  // Mounts the log as a start-up leaves it: segment 1 in slot 0, the head
  // (1.0.16 for a new log) in a fresh restart page, `poolPages` buffers in
  // the read pool.
  void Mount(int poolPages = 24, uint64_t headLsn = kFirstLsn) {
    auto* lv = static_cast<LogVars*>(PK_ALLOC(sizeof(LogVars)));
    ASSERT_NE(lv, nullptr);
    std::memset(lv, 0, sizeof(*lv));
    pkCreateMutex(&lv->mutex);
    CreateXLatch(&lv->headLatch);
    CreateLatch(&lv->logLatch);
    pkCreateCondition(&lv->writerCondition);
    pkCreateCondition(&lv->batchCondition);
    pkCreateCondition(&lv->readPoolCondition);
    lv->SegTableSize = 4;
    lv->segTable = segs_;
    for (int i = 0; i < 4; ++i) segs_[i] = LogSegEntry{HiLo64{0, 0}, LOG_SEG_EMPTY};
    segs_[0] = LogSegEntry{MakeLsn(0x100000), LOG_SEG_INUSE};
    lv->EmptySegs = 3;
    lv->restart.Capacity = 4;
    lv->restart.NewCapacity = 4;
    lv->restart.FmtCapacity = 4;
    lv->restart.TruncBaseLsn = MakeLsn(0x100000);
    lv->truncLsn = MakeLsn(kFirstLsn);
    lv->writeCopyArea = copyArea_.data();
    for (int i = 0; i < LOG_BATCH_PAGES; ++i) lv->writeCopyPages[i] = copyArea_.data() + i * LOG_PAGE_SIZE;
    lv->writeBatchLimit = LOG_BATCH_PAGES;
    lv->printMode = 1;
    pages_.assign(static_cast<size_t>(poolPages) * LOG_PAGE_SIZE, 0);
    descs_.assign(poolPages, logBufDesc{});
    for (int i = poolPages - 1; i >= 0; --i) {
      logBufDesc& d = descs_[i];
      d.buffer = pages_.data() + static_cast<size_t>(i) * LOG_PAGE_SIZE;
      d.Full = 1;
      d.next = lv->readPool;
      lv->readPool = &d;
    }
    lv->readPoolCount = poolPages;
    LogSetAnchor(lv);
    pkAcquireMutex(&lv->mutex);
    logBufDesc* head = LogStealReadBuf();
    pkReleaseMutex(&lv->mutex);
    ASSERT_NE(head, nullptr);
    head->Dirty = 1;
    head->Full = 0;
    LogPageHdr* h = LogHdr(head->buffer);
    h->pageLsn = MakeLsn(headLsn);
    h->FirstRec = LOG_NO_RECORD;
    h->LastRec = LOG_NO_RECORD;
    h->Status = LOG_STATUS_RESTART;
    h->pageFlags = LOG_FLAG_MARKERS;
    lv->headBuf = lv->tailBuf = head;
    lv->writeCacheCount = 1;
    lv->headLsn = lv->stableLsn = MakeLsn(headLsn);
    lv->headRoom = LOG_CAPACITY_MARKERS;
    lv_ = lv;
    ASSERT_EQ(LogStartWriter(), 0);
  }

  // Formats the log over the LOG volume (skipped when `format` is false)
  // and mounts it the way the utility modes do.
  void MountByStartUp(bool format = true) {
    if (format) {
      ASSERT_EQ(logFormat(nullptr), 0);
    }
    ASSERT_EQ(logInit(24, 0, 1, 0), 0);
    started_ = true;
  }

  void Unmount() {
    if (started_) LogReleaseForTest();
    started_ = false;
    if (lv_ == nullptr) return;
    LogStopWriter();
    LogSetAnchor(nullptr);
    for (logForceReq* r = lv_->freeForceReqs; r != nullptr;) {
      logForceReq* next = r->next;
      pkDestroyCondition(&r->condition);
      PK_FREE(r);
      r = next;
    }
    PK_FREE(lv_);
    lv_ = nullptr;
  }

  static Lsn L(uint64_t v) { return MakeLsn(v); }
  static uint64_t V(Lsn l) { return LsnValue(l); }

  // Appends a record of `length` bytes filled with `fill`.
  Lsn Append(int length, unsigned char fill = 0xAB, int owner = LOG_OWNER_DB) {
    std::vector<unsigned char> body(length, fill);
    Lsn lsn{};
    EXPECT_EQ(logWrite(owner, body.data(), length, &lsn), 0);
    return lsn;
  }

  // A copy of the log page at `pageAddress` as the log holds it now.
  std::vector<unsigned char> LogPage(uint64_t pageAddress) {
    std::vector<unsigned char> page(LOG_PAGE_SIZE);
    pkAcquireMutex(&lv_->mutex);
    LogReadPage(L(pageAddress), page.data());
    pkReleaseMutex(&lv_->mutex);
    return page;
  }

  // The log page at `pageAddress` as it stands in the volume file (segment
  // 1 lies in slot 0, logical page = page in segment).
  std::string FileLogPage(uint64_t pageAddress) {
    Lock();
    LvmDiskDesc* disk = Copy(logCopy_, 0);
    uint32_t logical = static_cast<uint32_t>((pageAddress >> 12) & 0xFF);
    uint32_t phys = LvmPhysicalPage(LvmGetLVPtr(LVM_LOG)->lpTable[0].physPartition, logical);
    Unlock();
    return FilePage(disk, phys);
  }

  int16_t logCopy_ = -1;
  LogVars* lv_ = nullptr;
  bool started_ = false;
  LogSegEntry segs_[4]{};
  std::vector<unsigned char> copyArea_ = std::vector<unsigned char>(LOG_BATCH_PAGES * LOG_PAGE_SIZE);
  std::vector<unsigned char> pages_;
  std::vector<logBufDesc> descs_;
};

}  // namespace logtest
