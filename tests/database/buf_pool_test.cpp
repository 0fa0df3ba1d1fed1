// The database buffer pool on real volume files: a LOG and a database
// volume under the volume manager (real disk servers, the driver's test file
// layer recording every transfer and sync), the recovery log mounted with
// its writer thread, and the pool with its writer and pre-fetcher.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "database/buf.h"
#include "database/buf_int.h"
#include "kernel/opt.h"
#include "tests/database/log_test_support.h"
#include "database/lvm_io.h"

namespace {

// A new page starts zeroed, so this counter equals the number of Update calls made on the page,
// and a lost change shows as a count that is too low.
constexpr int kValueOffset = DB_PAGE_BODY_OFFSET;  // the test's update counter

uint32_t GetLe32(const unsigned char* p) { return lvm::Get32(p); }

// The base fixture supplies the log and the recording file layer, and SetUp adds the mounted
// database volume. No pool exists until a test calls Start, so that each test can pick its own
// number of frames and mode.
class BufPool : public logtest::LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    Lock();
    dbCopy_ = AddSet("db", LVM_DB, 1, 5);  // one partition: pages 0 to 1023
    Unlock();
    Mount(24);
    dbPath_ = Copy(dbCopy_, 0)->name;
    logPath_ = Copy(logCopy_, 0)->name;
    // DbWritesInHistory and ExpectWriteAhead walk the recorded history from its start, so writes
    // left over from formatting would falsify both.
    io_.clearTransfers();  // the formatter's fill is not of interest
  }
  void TearDown() override {
    // The pool goes first because its page writes depend on the log and volumes that the base
    // fixture then takes down.
    buf::ReleaseForTest();
    LogFixture::TearDown();
  }

  void Start(uint32_t frames, int mode = bufNormalMode) { ASSERT_EQ(bufInit(frames, mode), 0); }
  // A fresh pool: nothing cached.
  void Restart(uint32_t frames) {
    // Callers that want to find their pages again run bufFullFlush first; the later latches then
    // have to read from the volume.
    buf::ReleaseForTest();
    Start(frames);
  }
  static BufVars* Bv() { return buf::Anchor(); }
  // Runs f under the pool's mutex and hands back its result by value. The result is stored in a
  // variable, so f cannot return void; lambdas run only for their effect return 0. A returned
  // descriptor pointer is used after the mutex is released, so the test must know that the
  // descriptor stays in place.
  template <class F>
  static auto Locked(F f) {
    pkAcquireMutex(&Bv()->mutex);
    auto r = f(Bv());
    pkReleaseMutex(&Bv()->mutex);
    return r;
  }
  // Polls about once a millisecond and tests the condition before the deadline, so a condition
  // that holds late still succeeds. Conditions built on Locked take the mutex anew at each poll,
  // which lets the pool's threads move on in between.
  static bool WaitFor(const std::function<bool()>& condition, int ms = 20000) {
    int64_t end = pkMonotonicMs() + ms;
    while (!condition()) {
      if (pkMonotonicMs() > end) return false;
      pkDelayThread(1);
    }
    return true;
  }

  // A logged change under the write-ahead protocol: latch exclusively, log
  // a record, set the page's pageLsn, count the change, unlatch dirty.
  static Lsn Update(uint32_t page, int mode = BUF_LATCH_EXCLUSIVE) {
    auto* frame = static_cast<unsigned char*>(bufLatch(page, mode));
    EXPECT_NE(frame, nullptr);
    if (frame == nullptr) return Lsn{0, 0};
    // Only a new page gets its header fields here. Later updates rely on finding them, and the
    // test with many threads checks the name to detect a frame with the wrong contents.
    if (mode == BUF_LATCH_NEW) {
      DbPageSetObjType(frame, DB_OBJ_TABLE);
      DbPageSetPageType(frame, DB_TBLEAF_PAGE);
      DbPageSetObjName(frame, "Buffer.Test");
    }
    unsigned char body[32] = {};
    lvm::Put32(body, page);
    Lsn lsn{};
    EXPECT_EQ(logWrite(LOG_OWNER_DB, body, sizeof(body), &lsn), 0);
    // The frame gets the Lsn of the record just logged while the latch is still held, so whoever
    // writes the page can tell how far the log must be stable first.
    DbPageSetPageLsn(frame, lsn);
    // Reading, adding and storing are one step to other threads only because the exclusive latch
    // is held.
    lvm::Put32(frame + kValueOffset, GetLe32(frame + kValueOffset) + 1);
    bufUnlatch(page, 1);
    return lsn;
  }

  // The page as the database volume holds it (through the volume manager).
  std::vector<unsigned char> VolumePage(uint32_t page) {
    std::vector<unsigned char> data(DB_PAGE_SIZE);
    uint16_t checkBit = 0;
    // This goes past the pool's frames, so a change that has not been written yet is not seen;
    // callers flush or wait for the writer first.
    EXPECT_EQ(lvmRead(LVM_DB, page, data.data(), &checkBit), 0) << page;
    return data;
  }

  // Counts pages, not transfers: one transfer of three blocks has three block heads and adds 3.
  int DbWritesInHistory() {
    int blocks = 0;
    for (const BdTransferRecord& r : io_.history())
      if (r.operation == BD_WRITE && r.path == dbPath_) blocks += static_cast<int>(r.blockHeads.size());
    return blocks;
  }

  // Every database page written reached its volume only after a log sync
  // that covered its pageLsn: the log is stable below the highest page Lsn
  // of the log pages written before its latest completed sync.
  void ExpectWriteAhead() {
    // A log write raises only `written`; a log sync then lifts `stable` to it. Say log pages with
    // heads 0x1000 and 0x2000 are written: `stable` stays 0 until the sync and is 0x2000 after it.
    // A database page with pageLsn 0x1800 then passes, but one with 0x2000 does not, since the
    // comparison is strict.
    uint64_t written = 0, stable = 0;
    int checked = 0;
    for (const BdTransferRecord& r : io_.history()) {
      if (r.path == logPath_) {
        if (r.operation == BD_WRITE)
          for (uint64_t head : r.blockHeads) written = std::max(written, head);
        if (r.operation == BD_TEST_SYNC) stable = std::max(stable, written);
      } else if (r.path == dbPath_ && r.operation == BD_WRITE) {
        for (uint64_t pageLsn : r.blockHeads) {
          // A pageLsn of 0 marks a page without a logged change, which has no log record to wait
          // for.
          EXPECT_TRUE(pageLsn == 0 || pageLsn < stable) << "a database page of pageLsn " << std::hex << pageLsn
                                                        << " was written with the log stable only to " << stable;
          ++checked;
        }
      }
    }
    // Without this check a history with no database writes would pass without testing anything.
    EXPECT_GT(checked, 0);
  }

  int16_t dbCopy_ = -1;
  // The history is told apart by these names: a transfer counts as log or database according to
  // its path.
  std::string dbPath_, logPath_;
};

TEST(BufHash, BucketsFollowThePoolSize) {
  // Small pools share the size 4099, and the neighbours 11181 and 11182 pin the exact step from
  // 4099 to 4111 buckets. The expected sizes are all primes.
  struct Case {
    uint32_t frames, buckets;
  } cases[] = {{1, 4099}, {1000, 4099}, {11181, 4099}, {11182, 4111}, {30000, 11003}};
  for (const Case& c : cases) EXPECT_EQ(buf::HashSize(c.frames), c.buckets) << c.frames;
}

TEST_F(BufPool, NewPagesAreZeroedWithoutARead) {
  Start(24);
  int readsBefore = io_.reads();
  auto* frame = static_cast<unsigned char*>(bufLatch(500, BUF_LATCH_NEW));
  ASSERT_NE(frame, nullptr);
  // The check stops at the trailer, so nothing is claimed about the bytes from there on.
  for (int i = 0; i < DB_PAGE_TRAILER_OFFSET; ++i) ASSERT_EQ(frame[i], 0) << i;
  bufUnlatch(500, 0);
  frame = static_cast<unsigned char*>(bufLatch(501, BUF_LATCH_TEMP_NEW));
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(DbPageGetPageLsn(frame).lo, 0u);
  bufUnlatch(501, 0);
  // The file layer's count and the pool's own count are both checked, so neither a real read nor a
  // wrongly counted one goes unnoticed.
  EXPECT_EQ(io_.reads(), readsBefore);
  // Released unchanged, neither left a trace in the dirty page table.
  EXPECT_EQ(Locked([](BufVars* bv) { return bv->dpCount; }), 0);
  EXPECT_EQ(Locked([](BufVars* bv) { return bv->reads; }), 0u);
}

TEST_F(BufPool, PageHeaderFields) {
  // The filler 0xEE is neither zero nor part of the values set below, so it shows which bytes the
  // setters touched.
  std::vector<unsigned char> page(DB_PAGE_SIZE, 0xEE);
  // The low word is stored first with its lowest byte in front: 0x00345678 puts 0x78 in byte 0,
  // and the high word 0x9A starts at byte 4.
  DbPageSetPageLsn(page.data(), Lsn{0x00345678, 0x9A});
  DbPageSetObjName(page.data(), "A.Name.That.Is.Longer.Than.Its.Field");
  EXPECT_EQ(page[0], 0x78);
  EXPECT_EQ(page[4], 0x9A);
  EXPECT_EQ(DbPageGetPageLsn(page.data()).hi, 0x9Au);
  char name[DB_PAGE_OBJNAME_SIZE];
  DbPageGetObjName(page.data(), name);
  // The name is cut to 29 characters, ending in "It", and byte 29 of the field holds the
  // terminating zero. The body behind the header keeps its filler.
  EXPECT_STREQ(name, "A.Name.That.Is.Longer.Than.It");
  EXPECT_EQ(page[DB_PAGE_OBJNAME_OFFSET + 29], 0);
  EXPECT_EQ(page[DB_PAGE_BODY_OFFSET], 0xEE);
}

TEST_F(BufPool, ConcurrentSharedLatchersOfAnUncachedPageShareOneRead) {
  Start(24);
  Update(7, BUF_LATCH_NEW);
  // The page must be on the volume before the restart, because the new pool has nothing cached and
  // has to read it.
  bufFullFlush(logHeadLsn());
  Restart(24);
  int readsBefore = io_.reads();
  // Holding transfers keeps the first thread in the middle of its read, which gives the second one
  // time to ask for the same page.
  io_.hold();
  void* frames[2] = {nullptr, nullptr};
  std::thread first([&] { frames[0] = bufLatch(7, BUF_LATCH_SHARED); });
  ASSERT_TRUE(WaitFor([&] { return io_.heldTransfers() == 1; }));
  std::thread second([&] { frames[1] = bufLatch(7, BUF_LATCH_SHARED); });
  // The count includes requests still waiting, so 2 shows that the second thread has asked while
  // the read is held. Only then may the read go on.
  ASSERT_TRUE(WaitFor([] { return Locked([](BufVars* bv) { return bv->latchRequests; }) == 2; }));
  io_.release();
  first.join();
  second.join();
  EXPECT_EQ(frames[0], frames[1]);
  EXPECT_EQ(io_.reads() - readsBefore, 1);
  EXPECT_EQ(GetLe32(static_cast<unsigned char*>(frames[0]) + kValueOffset), 1u);
  // Two shared latches were granted, so two unlatches are due. They are given back here by a
  // thread other than the two that took them.
  bufUnlatch(7, 0);
  bufUnlatch(7, 0);
}

TEST_F(BufPool, StoppedUpdatesHoldExclusiveLatchesOnly) {
  Start(24);
  void* frame = bufLatch(1, BUF_LATCH_NEW);
  ASSERT_NE(frame, nullptr);
  // With an exclusive latch outstanding the stop is refused and changes nothing: updates stay
  // allowed. It succeeds once the page is unlatched.
  EXPECT_EQ(bufStopUpdates(), -1);
  EXPECT_EQ(bufUpdatesAllowed(), 1);
  bufUnlatch(1, 0);
  ASSERT_EQ(bufStopUpdates(), 0);
  EXPECT_EQ(bufUpdatesAllowed(), 0);
  ASSERT_NE(bufLatch(1, BUF_LATCH_SHARED),
            nullptr);  // zeroed and valid already: no read
  bufUnlatch(1, 0);
  std::atomic<bool> latched{false};
  std::atomic<bool> asking{false};
  std::thread writer([&] {
    asking = true;
    bufLatch(2, BUF_LATCH_NEW);
    latched = true;
    bufUnlatch(2, 0);
  });
  // The thread asks for its latch; once it did, it cannot have it while
  // updates are stopped.
  ASSERT_TRUE(WaitFor([&] { return asking.load(); }));
  EXPECT_FALSE(latched.load());
  // The restart must come before the join, since the thread may still be waiting for its exclusive
  // latch.
  bufReStartUpdates();
  writer.join();
  EXPECT_TRUE(latched.load());
}

TEST_F(BufPool, RecoveryEntryKeepsItsDescriptorWhenItsFrameIsStolen) {
  Start(8);
  for (uint32_t p = 10; p < 14; ++p) Update(p, BUF_LATCH_NEW);
  bufFullFlush(logHeadLsn());
  // With four frames, pages 10 to 13 fill the pool exactly, so the next page has to take a frame
  // from one of them.
  Restart(4);
  Lsn rec = Lsn{0x100020, 0};  // below the log head
  bufAddDirtyPage(10, rec);
  bufAddDirtyPage(10, Lsn{0x100800, 0});  // an existing entry keeps its Lsn
  // Page 10 is latched and released first, which makes it the oldest clean page and therefore the
  // one to be stolen from.
  ASSERT_NE(bufLatch(10, BUF_LATCH_SHARED), nullptr);
  bufUnlatch(10, 0);
  for (uint32_t p = 11; p < 14; ++p) {
    ASSERT_NE(bufLatch(p, BUF_LATCH_SHARED), nullptr);
    bufUnlatch(p, 0);
  }
  // A fifth page takes the oldest clean frame: page 10's.
  ASSERT_NE(bufLatch(20, BUF_LATCH_NEW), nullptr);
  bufUnlatch(20, 0);
  EXPECT_EQ(Locked([](BufVars* bv) { return bv->steals; }), 1u);
  BufDesc* d = Locked([](BufVars* bv) { return buf::Lookup(bv, 10); });
  ASSERT_NE(d, nullptr);
  // The frame is gone but the descriptor stays, because the dirty page entry with its recovery Lsn
  // still belongs to it. Losing it would lose the lower bound that bufMinDirtyLsn reports below.
  EXPECT_EQ(d->buffer, nullptr);
  Lsn got{};
  EXPECT_EQ(bufTestDirtyPage(10, &got), 1);
  EXPECT_EQ(got.lo, rec.lo);
  EXPECT_EQ(bufTestDirtyPage(11, &got), 0);
  EXPECT_EQ(bufMinDirtyLsn().lo, rec.lo);
  bufScrubDirtyPages();
  EXPECT_EQ(Locked([](BufVars* bv) { return bv->dpCount; }), 0);
  // Once the scrub has removed the entry, nothing holds the descriptor without a frame any more,
  // and it goes as well.
  EXPECT_EQ(Locked([](BufVars* bv) { return buf::Lookup(bv, 10); }), nullptr);
}

TEST_F(BufPool, LoadedDirtyPagesBeyondTheCapacityAreIgnored) {
  Start(24);
  struct Case {
    uint32_t page;
    uint32_t lsn;
    int loaded;
  } cases[] = {{5, 0x100200, 1}, {1023, 0x100300, 1}, {1024, 0x100400, 0}, {5, 0x100500, 1}};
  for (const Case& c : cases) {
    unsigned char record[BUF_DIRTY_PAGE_RECORD_SIZE] = {BUF_DIRTY_PAGE_RECORD_TYPE};
    // The page number is at offset 4 and the low word of the Lsn at offset 8; the other bytes
    // after the type stay zero.
    lvm::Put32(record + 4, c.page);
    lvm::Put32(record + 8, c.lsn);
    bufLoadDirtyPage(record, 1024);
    Lsn got{};
    EXPECT_EQ(bufTestDirtyPage(c.page, &got), c.loaded) << c.page;
    if (c.loaded) {
      EXPECT_EQ(got.lo, c.lsn) << c.page;  // loading sets the Lsn every time
    }
    char text[128];
    EXPECT_NE(
        std::string(bufFmtLogRecord(record, text)).find("Type=DirtyPage, Flags=00, Page=" + std::to_string(c.page)),
        std::string::npos);
  }
  EXPECT_EQ(Locked([](BufVars* bv) { return bv->dpCount; }), 2);
  // Restart's entries beyond the frames grow the table by half each time.
  for (uint32_t p = 100; p < 140; ++p) bufAddDirtyPage(p, Lsn{0x100020, 0});
  // The loads left pages 5 and 1023, and 40 more make 42 entries. From 24 slots the table grows to
  // 36, which is too few, and then to 54.
  EXPECT_EQ(Locked([](BufVars* bv) { return bv->dpTableSize; }), 54);
  EXPECT_EQ(Locked([](BufVars* bv) { return bv->dpCount; }), 42);
  EXPECT_EQ(bufTestDirtyPage(139, nullptr), 1);
  bufScrubDirtyPages();
  EXPECT_EQ(Locked([](BufVars* bv) { return bv->dpCount; }), 0);
}

TEST_F(BufPool, ModesWithoutWriteAheadLogging) {
  Start(24, bufNoWalMode);
  Update(50, BUF_LATCH_NEW);
  // Update did log a record, but in this mode the entry gets a recovery Lsn of 0.
  EXPECT_EQ(Locked([](BufVars* bv) { return buf::LsnV(buf::Lookup(bv, 50)->recLsn); }), 0u);
  bufFullFlush(logHeadLsn());
  EXPECT_EQ(DbWritesInHistory(), 1);
  for (const BdTransferRecord& r : io_.history())
    EXPECT_FALSE(r.path == logPath_ && r.operation == BD_TEST_SYNC) << "the log was forced in no-WAL mode";
  bufSetNormalMode();
  EXPECT_EQ(Locked([](BufVars* bv) { return bv->mode; }), bufNormalMode);

  // Without logging a change shows in tempDirty, not in the pageLsn.
  bufSetNoLogMode();
  auto* frame = static_cast<unsigned char*>(bufLatch(50, BUF_LATCH_EXCLUSIVE));
  ASSERT_NE(frame, nullptr);
  // Only the body changes and the pageLsn stays as it was, so the pool has to learn of the change
  // from the unlatch.
  frame[kValueOffset] = 7;
  bufUnlatch(50, 1);
  EXPECT_EQ(Locked([](BufVars* bv) { return static_cast<int>(buf::Lookup(bv, 50)->tempDirty); }), 1);
  bufFullFlush(logHeadLsn());
  EXPECT_EQ(Locked([](BufVars* bv) { return bv->dpDirty; }), 0);
  // The first flush left the counter at 1 on the volume, so a 7 proves that the second flush wrote
  // the page.
  EXPECT_EQ(VolumePage(50)[kValueOffset], 7);
  bufSetLogingMode();
  EXPECT_EQ(Locked([](BufVars* bv) { return bv->mode; }), bufNormalMode);
}

TEST_F(BufPool, WriterSleepsWithSixtyThreeDirtyPagesAndWritesABatchOfSixtyFour) {
  Start(200);
  for (uint32_t p = 0; p < 63; ++p) Update(p, BUF_LATCH_NEW);
  Locked([](BufVars* bv) {
    buf::WakeWriter(bv);
    return 0;
  });
  // The writer takes the wake and ends its pass.
  ASSERT_TRUE(WaitFor([] { return Locked([](BufVars* bv) { return bv->writerWake == 0 && bv->writerInBatch == 0; }); }));
  EXPECT_EQ(DbWritesInHistory(), 0);
  // This also drops the earlier log transfers, so ExpectWriteAhead below credits only log pages
  // written and synced from here on.
  io_.clearTransfers();
  Update(63, BUF_LATCH_NEW);
  Locked([](BufVars* bv) {
    buf::WakeWriter(bv);
    return 0;
  });
  ASSERT_TRUE(WaitFor([] { return Locked([](BufVars* bv) { return bv->dpDirty; }) == 0; }));
  EXPECT_EQ(DbWritesInHistory(), 64);
  // One log force for the batch: no log sync between its first and last write.
  bool inBatch = false, syncInside = false;
  int seen = 0;
  for (const BdTransferRecord& r : io_.history()) {
    if (r.path == dbPath_ && r.operation == BD_WRITE) {
      inBatch = true;
      seen += static_cast<int>(r.blockHeads.size());
    } else if (inBatch && seen < 64 && r.operation == BD_TEST_SYNC && r.path == logPath_) {
      syncInside = true;
    }
  }
  EXPECT_FALSE(syncInside);
  ExpectWriteAhead();
  for (uint32_t p = 0; p < 64; ++p) EXPECT_EQ(GetLe32(VolumePage(p).data() + kValueOffset), 1u) << p;
}

TEST_F(BufPool, FlushesAndPagesChangedDuringTheirWrite) {
  Start(24);
  Lsn before = logHeadLsn();
  for (uint32_t p = 30; p < 33; ++p) Update(p, BUF_LATCH_NEW);
  // Every dirty page entered the dirty set after `before`: the flush returns
  // after one empty pass. Its new checkpoint id then has the writer write
  // the pages older than it.
  bufFullFlush(Lsn{before.lo - 1, before.hi});
  // The writer works on its own thread; its checkpoint id catches up with the pool's when the
  // older pages are written.
  ASSERT_TRUE(WaitFor([] { return Locked([](BufVars* bv) { return bv->dpCkptId == bv->ckptId; }); }));
  EXPECT_EQ(Locked([](BufVars* bv) { return bv->dpDirty; }), 0);
  // The pages are clean now, so these updates make them dirty again for the second part.
  for (uint32_t p = 30; p < 33; ++p) Update(p);

  // A page latched exclusively while its copy is written stays dirty with
  // the selection's log head as its recovery Lsn.
  io_.hold();
  bufHardFlush();
  ASSERT_TRUE(WaitFor([&] { return io_.heldTransfers() > 0; }));
  // Nothing has been logged since the last Update, so the log head is still the one the writer saw
  // when it selected the pages.
  Lsn selectedAt = logHeadLsn();
  // The latch is granted although the write is held, because the writer works from a copy. If it
  // had to wait for the write, the release below would never be reached.
  auto* frame = static_cast<unsigned char*>(bufLatch(31, BUF_LATCH_EXCLUSIVE));
  io_.release();
  // Of the three pages, 30 and 32 become clean when their writes end; only 31 stays, as its holder
  // might have changed it after the copy was made.
  ASSERT_TRUE(WaitFor([] { return Locked([](BufVars* bv) { return bv->dpDirty; }) == 1; }));
  BufDesc* d = Locked([](BufVars* bv) { return buf::Lookup(bv, 31); });
  EXPECT_TRUE(d->dirty);
  EXPECT_EQ(d->recLsn.lo, selectedAt.lo);
  ASSERT_NE(frame, nullptr);
  bufUnlatch(31, 0);
  int32_t ckpt = Locked([](BufVars* bv) { return bv->ckptId; });
  EXPECT_EQ(ckpt, 4);  // +2 for each of the two flushes
  bufFullFlush(logHeadLsn());
  EXPECT_EQ(Locked([](BufVars* bv) { return bv->dpDirty; }), 0);
  ASSERT_TRUE(WaitFor([] { return Locked([](BufVars* bv) { return bv->dpCkptId == bv->ckptId; }); }));
  ExpectWriteAhead();
}

TEST_F(BufPool, TruncateDropsThePagesBeyondTheCapacity) {
  Start(24);
  for (uint32_t p : {5u, 1000u, 1001u, 1023u}) Update(p, BUF_LATCH_NEW);
  // The argument is a capacity, so pages 0 to 999 remain: page 1000 is dropped with 1001 and 1023,
  // and only page 5 is kept.
  bufTruncate(1000);
  EXPECT_EQ(Locked([](BufVars* bv) { return bv->dpCount; }), 1);
  EXPECT_EQ(Locked([](BufVars* bv) { return buf::Lookup(bv, 1001); }), nullptr);
  bufFullFlush(logHeadLsn());
  EXPECT_EQ(DbWritesInHistory(), 1);
  // The dropped pages give their frames back without being written, and page 5 is clean after its
  // flush, so the full pool counts as clean.
  EXPECT_EQ(Locked([](BufVars* bv) { return bv->numClean; }), 24);
}

TEST_F(BufPool, DeletedTemporaryPagesLeaveTheDirtySet) {
  Start(24);
  auto* frame = static_cast<unsigned char*>(bufLatch(40, BUF_LATCH_TEMP_NEW));
  ASSERT_NE(frame, nullptr);
  frame[100] = 1;
  // Nothing was logged for this page; being unlatched as changed is enough to put it in the dirty
  // set.
  bufUnlatch(40, 1);
  EXPECT_EQ(Locked([](BufVars* bv) { return bv->dpDirty; }), 1);
  bufDelete(40, 4);
  EXPECT_EQ(Locked([](BufVars* bv) { return bv->dpDirty + bv->dpCount; }), 0);
  bufFullFlush(logHeadLsn());
  // The deleted page must not reach the volume, although it was changed while it was in the pool.
  EXPECT_EQ(DbWritesInHistory(), 0);
}

// Many threads in every latch mode on a pool of two dozen frames: frames are
// stolen, latchers wait on list 3 and take emergency frames; every page
// reaches the volume only behind the log, and ends as its last change left it.
TEST_F(BufPool, ManyThreadsUnderTheWriteAheadRule) {
  // Four times as many pages as frames force stealing. The temporary pages start at 200, well
  // clear of 0 to 95, and the largest seed, 47, ends at 200 + 47 * 4 + 3 = 391.
  constexpr uint32_t kPages = 96, kTempBase = 200;
  constexpr int kThreads = 8, kOps = 400;
  Start(24);
  for (uint32_t p = 0; p < kPages; ++p) Update(p, BUF_LATCH_NEW);
  std::vector<std::atomic<int>> changes(kPages);
  // The setup has already updated each page once, so the expected counts start at 1.
  for (auto& c : changes) c = 1;
  std::atomic<int> failures{0};
  auto work = [&](int seed) {
    std::mt19937 rng(static_cast<uint32_t>(seed));
    bool made[4] = {};
    unsigned char tempValue[4] = {};
    for (int i = 0; i < kOps; ++i) {
      uint32_t page = rng() % kPages;
      switch (rng() % 6) {
        case 0:
        case 1: {
          auto* f = static_cast<unsigned char*>(bufLatch(page, BUF_LATCH_SHARED));
          char name[DB_PAGE_OBJNAME_SIZE];
          DbPageGetObjName(f, name);
          // A wrong name or a zero counter means that the frame holds another page, or one that
          // was not read completely.
          if (std::string(name) != "Buffer.Test" || GetLe32(f + kValueOffset) == 0) ++failures;
          bufUnlatch(page, 0);
          break;
        }
        case 2:
          bufLatch(page, BUF_LATCH_EXCLUSIVE);
          // An exclusive latch released unchanged must neither add to the counter nor lose a
          // change made before it.
          bufUnlatch(page, 0);
          break;
        case 3: {
          // A temporary page of this thread: made new, changed, and now and
          // then discarded (then it is made new again).
          int k = static_cast<int>(rng() % 4);
          uint32_t temp = kTempBase + static_cast<uint32_t>(seed) * 4 + static_cast<uint32_t>(k);
          auto* f =
              static_cast<unsigned char*>(bufLatch(temp, made[k] ? BUF_LATCH_TEMP_EXCLUSIVE : BUF_LATCH_TEMP_NEW));
          // The old value is checked only if the page still exists; after a delete it is made new
          // and starts zeroed. No other thread uses this page, so a difference means that the pool
          // lost its contents.
          if (made[k] && f[200] != tempValue[k]) ++failures;
          tempValue[k] = static_cast<unsigned char>(i);
          f[200] = tempValue[k];
          made[k] = true;
          bufUnlatch(temp, 1);
          if (rng() % 4 == 0) {
            bufDelete(temp, 1);
            made[k] = false;
          }
          break;
        }
        default:
          Update(page);
          // Threads update the same pages, so the counts are atomic; they are compared only after
          // the threads have been joined.
          ++changes[page];
      }
    }
  };
  // Whether steals, waits and emergency frames all occur depends on scheduling, so up to six
  // rounds run until each has been seen. The seed round * kThreads + t is different for every
  // thread of every round, which keeps their temporary pages apart.
  for (int round = 0; round < 6; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, round * kThreads + t);
    for (auto& t : threads) t.join();
    bool allSeen = Locked([](BufVars* bv) { return bv->steals > 0 && bv->waits > 0 && bv->cumEmergency > 0; });
    if (allSeen) break;
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(Locked([](BufVars* bv) { return bv->steals; }), 0u);
  EXPECT_GT(Locked([](BufVars* bv) { return bv->waits; }), 0u);
  EXPECT_GT(Locked([](BufVars* bv) { return bv->cumEmergency; }), 0);
  bufFullFlush(logHeadLsn());
  EXPECT_EQ(Locked([](BufVars* bv) { return bv->buffersXlatched; }), 0);
  EXPECT_EQ(Locked([](BufVars* bv) { return bv->dpDirty; }), 0);
  ExpectWriteAhead();
  for (uint32_t p = 0; p < kPages; ++p) {
    std::vector<unsigned char> page = VolumePage(p);
    // A lost update or an older copy written last would leave the volume's counter below the
    // number of changes.
    EXPECT_EQ(GetLe32(page.data() + kValueOffset), static_cast<uint32_t>(changes[p].load())) << "page " << p;
  }
}

TEST_F(BufPool, PreFetchReadsAheadAndSurvivesAReadError) {
  Start(24);
  for (uint32_t p = 0; p < 8; ++p) Update(p, BUF_LATCH_NEW);
  bufFullFlush(logHeadLsn());
  Restart(24);
  // Idle means that no request is queued and none is being worked on. The read count alone is not
  // enough, as it can reach its target before the request is finished.
  auto idle = [] {
    return Locked([](BufVars* bv) { return bv->preFetchHead == nullptr && bv->preFetchRequest == 0; });
  };
  uint32_t pages[33];
  // The numbers repeat from 0 to 7, so the first four entries are pages 0 to 3 and those from
  // index 4 on begin with pages 4 and 5.
  for (uint32_t i = 0; i < 33; ++i) pages[i] = i % 8;
  bufRequestPreFetch(33, pages);  // more than 32: ignored
  bufRequestPreFetch(0, pages);
  EXPECT_EQ(Locked([](BufVars* bv) { return bv->preFetchHead; }), nullptr);
  bufRequestPreFetch(4, pages);
  ASSERT_TRUE(WaitFor([] { return Locked([](BufVars* bv) { return bv->reads; }) == 4; }));
  ASSERT_TRUE(WaitFor(idle));
  int readsBefore = io_.reads();
  ASSERT_NE(bufLatch(2, BUF_LATCH_SHARED), nullptr);  // pre-fetched: no read
  bufUnlatch(2, 0);
  bufRequestPreFetch(4, pages);  // all cached: nothing read
  ASSERT_TRUE(WaitFor(idle));
  EXPECT_EQ(io_.reads(), readsBefore);

  BdFaultPlan plan;
  plan.pathFilter = "db1";
  // Reads are counted from 1, so this picks the very next one, which is the read for page 4.
  plan.failReadAt = io_.reads() + 1;
  io_.setPlan(plan);
  std::string console = dbtest::ConsoleDuring([&] {
    bufRequestPreFetch(2, pages + 4);
    // The four reads of the first request and the two of this one make 6; the failed read counts
    // too.
    ASSERT_TRUE(WaitFor([] { return Locked([](BufVars* bv) { return bv->reads; }) >= 6; }));
    ASSERT_TRUE(WaitFor(idle));
  });
  EXPECT_TRUE(Has(console, "Buffer Prefetcher Error reading one of the following pages:")) << console;
  EXPECT_TRUE(Has(console, "Buffer prefetcher will continue....")) << console;
  // The failed page leaves no descriptor behind, so a later latch does not find a half-read frame
  // but reads the page again.
  EXPECT_EQ(Locked([](BufVars* bv) { return buf::Lookup(bv, 4); }), nullptr);
  io_.setPlan(BdFaultPlan{});
  auto* frame = static_cast<unsigned char*>(bufLatch(4, BUF_LATCH_SHARED));
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(GetLe32(frame + kValueOffset), 1u);
  bufUnlatch(4, 0);
}

TEST_F(BufPool, SelfTuningAndPoolSizeChanges) {
  Start(1000);
  ServerOptions own{};
  void* savedOptions = pkGetAnchor(ANCHOR_SERVER_OPTIONS);
  if (savedOptions != nullptr) std::memcpy(&own, savedOptions, sizeof(own));
  // The test changes a private copy of the options. The saved anchor must be put back before the
  // copy goes out of scope.
  pkSetAnchor(ANCHOR_SERVER_OPTIONS, &own);
  ServerOptions* options = optServerOptions();
  ASSERT_EQ(options, &own);
  struct Case {
    int selfTune;
    uint32_t requests, reads, frames;
  } cases[] = {{1, 1000, 100, 1040}, {1, 1000, 20, 1040}, {0, 1000, 500, 1040}};
  for (const Case& c : cases) {
    options->selfTuneBufPoolSize = c.selfTune;
    Locked([&](BufVars* bv) {
      bv->latchRequests = c.requests;
      bv->reads = c.reads;
      return 0;
    });
    bufAdjustBufPoolSize();
    EXPECT_EQ(Locked([](BufVars* bv) { return bv->bufPoolSize; }), c.frames) << c.requests << "/" << c.reads;
  }
  pkSetAnchor(ANCHOR_SERVER_OPTIONS, savedOptions);
  uint32_t frames = 0, requests = 0;
  double hit = -1, wait = -1;
  bufResetStats();
  bufGetStats(&frames, &requests, &hit, &wait);
  EXPECT_EQ(frames, 1040u);
  // With no requests since the reset the hit ratio is 0; the starting value of -1 shows that it
  // was really set.
  EXPECT_EQ(hit, 0.0);

  struct Change {
    long kb;
    int rc;
    uint32_t frames;
    const char* message;
  } changes[] = {{4160, 0, 1040, "4160 KB"}, {4001, 0, 1001, "4004 KB"}, {400, 0, 100, "400 KB"}};
  for (const Change& c : changes) {
    int rc = -1;
    std::string console = dbtest::ConsoleDuring([&] { rc = bufChangeEmptyList(c.kb); });
    EXPECT_EQ(rc, c.rc) << c.kb;
    EXPECT_EQ(Locked([](BufVars* bv) { return bv->bufPoolSize; }), c.frames) << c.kb;
    EXPECT_TRUE(Has(console, c.message)) << console;
  }
  // Frames that hold pages are never given up.
  for (uint32_t p = 0; p < 100; ++p) {
    ASSERT_NE(bufLatch(p, BUF_LATCH_NEW), nullptr);
    bufUnlatch(p, 0);
  }
  int rc = -1;
  // 200 KB would be 50 frames, but all 100 hold pages now. The call returns 97 and reports the
  // unchanged 400 KB.
  std::string console = dbtest::ConsoleDuring([&] { rc = bufChangeEmptyList(200); });
  EXPECT_EQ(rc, 97);
  EXPECT_EQ(Locked([](BufVars* bv) { return bv->bufPoolSize; }), 100u);
  EXPECT_TRUE(Has(console, "400 KB")) << console;
}

TEST_F(BufPool, CheckpointLogsADirtyPageRecordPerPageThatIsNotTemporary) {
  Start(24);
  Update(60, BUF_LATCH_NEW);
  Update(61, BUF_LATCH_NEW);
  auto* frame = static_cast<unsigned char*>(bufLatch(62, BUF_LATCH_TEMP_NEW));
  ASSERT_NE(frame, nullptr);
  bufUnlatch(62, 1);
  std::map<uint32_t, uint32_t> recLsns;
  for (uint32_t p : {60u, 61u}) recLsns[p] = Locked([p](BufVars* bv) { return buf::Lookup(bv, p)->recLsn.lo; });
  // The scan starts behind the records that Update logged, so the range holds only what the
  // checkpoint writes; the checks on owner and length in the loop rely on that.
  Lsn from = logHeadLsn();
  bufCheckpoint();
  EXPECT_EQ(Locked([](BufVars* bv) { return bv->ckptId; }), 1);
  logBeginScanMode();
  logOpenScan(from, logHeadLsn());
  std::map<uint32_t, uint32_t> logged;
  unsigned char body[64];
  int owner = 0, length = 0;
  Lsn lsn{};
  while (logReadNext(body, sizeof(body), &owner, &length, &lsn) == 0) {
    ASSERT_EQ(owner, LOG_OWNER_DB);
    ASSERT_EQ(length, BUF_DIRTY_PAGE_RECORD_SIZE);
    EXPECT_EQ(body[0], BUF_DIRTY_PAGE_RECORD_TYPE);
    logged[GetLe32(body + 4)] = GetLe32(body + 8);
  }
  logCloseScan();
  logEndScanMode();
  // Comparing whole maps catches a missing page, a wrong recovery Lsn, and also a record for the
  // temporary page 62.
  EXPECT_EQ(logged, recLsns);
}

TEST_F(BufPool, ShowTexts) {
  Start(24);
  Update(3, BUF_LATCH_NEW);
  std::string console = dbtest::ConsoleDuring([] {
    bufShowVars(nullptr);
    bufShowDirty(nullptr);
    bufShowStats(nullptr);
    bufShowClean(nullptr);
  });
  EXPECT_TRUE(Has(console, "BufPoolSize=24")) << console;
  EXPECT_TRUE(Has(console, "xLatchesStopped=False")) << console;
  // One dirty page is far below a batch of 64, so the writer leaves it alone and it still shows as
  // dirty.
  EXPECT_TRUE(Has(console, "PageAddr 3: Valid=1, Dirty=1")) << console;
  EXPECT_TRUE(Has(console, "Total Buffer Latch Requests:")) << console;
  EXPECT_TRUE(Has(console, "Hot Clean List")) << console;
}

// The child half: a database page write that fails ends the process with
// BUF087.
TEST_F(BufPool, WriteErrorChild) {
  // In a normal run the variable is not set and the test is skipped; otherwise it would take the
  // whole test process down with it.
  if (std::getenv("ZOZ_BUF_WRITE_ERROR_CHILD") == nullptr)
    GTEST_SKIP() << "runs as the child of WriteErrorEndsTheServer";
  Start(24);
  BdFaultPlan plan;
  plan.pathFilter = "db1";
  plan.failWriteAt = 1;
  plan.failPersistent = true;
  io_.setPlan(plan);
  Update(9, BUF_LATCH_NEW);
  bufHardFlush();
  // The write fails on the writer's thread, so this one only waits for the process to end. The 20
  // seconds are below the parent's limit of 30, so a child that survives ends with an exit code
  // and not with a timeout.
  pkDelayThread(20000);
  _exit(9);  // not ended: the parent sees exit 9
}

TEST_F(BufPool, WriteErrorEndsTheServer) {
  zoztest::ProcOptions options;
  options.setEnv = {{"ZOZ_BUF_WRITE_ERROR_CHILD", "1"},
                    {"TMPDIR", dir_.path()}};  // the child's files go with this test's
  options.outputFile = dir_.file("child.out");
  options.timeoutMs = 30000;
  zoztest::ProcResult ended = zoztest::RunTestChild("BufPool.WriteErrorChild", options);
  std::string all = dbtest::ReadFile(options.outputFile.c_str());
  ASSERT_FALSE(ended.timedOut) << "the child did not end\n" << all;
  // A child that ran on to its _exit, or ended as a failed or skipped test, has no signal, so this
  // tells the intended end from those.
  EXPECT_NE(ended.signal, 0) << zoztest::Describe(ended) << all;
  EXPECT_TRUE(Has(all, "BUF087")) << all;
}

}  // namespace
