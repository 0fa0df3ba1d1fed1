// Page allocation inside transactions on the real buffer pool, log and
// database volume: allocations, new-page images and frees, committed and
// rolled back through savepoints and nested top actions, with the pages and
// space map pages compared after each step; the search order of a space map
// page, the utilisation warning, a full log whose rollback still completes,
// and the allocation state rebuilt from the flushed space map pages.
#include <atomic>
#include <cstring>
#include <memory>

#include "kernel/tr.h"
#include "tests/database/db_engine_test_support.h"

namespace {

// Drives the page allocator through small latch-and-release helpers and compares three views of
// the same state: the bytes of the page, the bit and counters in its space map page, and the
// counters in DbVars. A test typically allocates with AllocInit, frees with Free, ends or rolls
// back the work, then reads the result through Fill, SmpOf and FreePages. After StartEngine(9, 9)
// there are 2048 pages under two space map pages, 4 of them taken from the start, so expected free
// counts are written as 2044 minus the pages still allocated. Page numbers such as 3 are fixed in
// the expectations, which therefore depend on each test starting on a fresh database.
constexpr int kFill = DB_PAGE_BODY_OFFSET;  // where the test's fill byte lies

class DbAllocTest : public dbengine::DbEngineFixture {
 protected:
  void SetUp() override {
    DbEngineFixture::SetUp();
    StartEngine(9, 9);
  }

  // Allocates a page and logs its new image (body filled with `fill`).
  static uint32_t AllocInit(tmTxnDesc* tid, unsigned char fill) {
    // The page is changed and logged under one latch: dbInitPage gets the finished frame, so the
    // type bytes and the fill must be in place before the call. The 1 given to bufUnlatch goes
    // with a changed frame; the helpers that just read pass 0.
    uint32_t page = 0;
    EXPECT_EQ(dbAllocPage(tid, &page), 0);
    auto* frame = static_cast<unsigned char*>(bufLatch(page, BUF_LATCH_NEW));
    frame[DB_PAGE_OBJTYPE_OFFSET] = DB_OBJ_TABLE;
    frame[DB_PAGE_PAGETYPE_OFFSET] = DB_TBLEAF_PAGE;
    std::memset(frame + kFill, fill, 100);
    EXPECT_EQ(dbInitPage(tid, page, frame), 0);
    bufUnlatch(page, 1);
    return page;
  }
  // Latches the page exclusively because dbFreePage works on the frame as well as on the
  // allocation state: the page reads as zero right after a free, while its bit waits for the
  // commit.
  static void Free(tmTxnDesc* tid, uint32_t page) {
    void* frame = bufLatch(page, BUF_LATCH_EXCLUSIVE);
    EXPECT_EQ(dbFreePage(tid, page, frame), 0);
    bufUnlatch(page, 1);
  }
  // The fill byte of a page (0 for a page whose image is zero).
  static int Fill(uint32_t page) {
    auto* frame = static_cast<unsigned char*>(bufLatch(page, BUF_LATCH_SHARED));
    int value = frame[kFill];
    int type = frame[DB_PAGE_PAGETYPE_OFFSET];
    bufUnlatch(page, 0);
    // A page type of 0 with a fill byte left over means a half-undone image. It yields -1, which
    // matches neither 0 nor a fill value, so a caller expecting a zeroed page fails.
    return type == 0 && value != 0 ? -1 : value;
  }
  // One page's bit together with two counters of the whole space map page: the number of zero bits
  // (offset 44) and the bit where the next search starts (offset 48).
  struct Smp {
    bool allocated;
    int32_t zeroBits;
    int32_t lowZero;
  };
  static Smp SmpOf(uint32_t page) {
    // A space map page is the first page of the range it describes. Page 1025 gives map page 1024
    // and bit 1, which is mask 0x40 in the byte at offset 72, since bits count from the high end.
    uint32_t smp = page / DB_SMP_PAGES * DB_SMP_PAGES;
    auto* frame = static_cast<unsigned char*>(bufLatch(smp, BUF_LATCH_SHARED));
    int bit = static_cast<int>(page % DB_SMP_PAGES);
    Smp s{(frame[72 + bit / 8] & (0x80 >> (bit % 8))) != 0, static_cast<int32_t>(DbGet32(frame + 44)),
          static_cast<int32_t>(DbGet32(frame + 48))};
    bufUnlatch(smp, 0);
    return s;
  }
  // Every page of a space map range marked allocated (not logged).
  static void MarkFull(uint32_t smp) {
    // 128 bytes hold the 1024 bits of one range. The zero count on the page is set to match, but
    // DbVars::freePages is left as it was, so a test using this can compare that count just with
    // its own earlier value.
    auto* frame = static_cast<unsigned char*>(bufLatch(smp, BUF_LATCH_EXCLUSIVE));
    std::memset(frame + 72, 0xFF, 128);
    DbPut32(frame + 44, 0);
    bufUnlatch(smp, 1);
  }
  static bool Allocated(uint32_t page) { return SmpOf(page).allocated; }
  static int32_t FreePages() {
    // Read hands the lambda a DbVars it may also write to; several tests use it that way to plant
    // a hint or a free count.
    return Read([](DbVars* d) { return d->freePages; });
  }
};

TEST_F(DbAllocTest, SpaceMapPageLayout) {
  for (int32_t n : {0, 1}) {
    // Filled with 0xAB beforehand so that a byte the formatter fails to clear shows up in the zero
    // checks.
    std::vector<unsigned char> page(DB_PAGE_SIZE, 0xAB);
    ASSERT_EQ(DbFormatSpaceMapPage(n, page.data()), 0);
    EXPECT_TRUE(DbLsnIsZero(DbGetLsn(page.data())));
    EXPECT_EQ(page[8], 1);
    EXPECT_EQ(page[9], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(page.data() + 10)), "Db_Space_Map_Page");
    // The name has 17 characters, so this starts at byte 27, its terminating zero.
    for (int i = 10 + 17; i < 40; ++i) EXPECT_EQ(page[i], 0) << i;
    EXPECT_EQ(DbGet32(page.data() + 40), static_cast<uint32_t>(n));
    // Map page 0 starts with three bits set (0xE0), leaving 1024 - 3 = 1021 free with bit 3 the
    // lowest. Map page 1 has just its own bit set (0x80), leaving 1023 with bit 1 the lowest.
    EXPECT_EQ(DbGet32(page.data() + 44), n == 0 ? 1021u : 1023u);
    EXPECT_EQ(DbGet32(page.data() + 48), n == 0 ? 3u : 1u);
    EXPECT_EQ(page[72], n == 0 ? 0xE0 : 0x80);
    for (int i = 73; i < 4088; ++i) ASSERT_EQ(page[i], 0) << i;
  }
}

TEST_F(DbAllocTest, FirstAllocationIsPageThreeAndCommits) {
  tmTxnDesc* tid = Begin();
  uint32_t a = AllocInit(tid, 0x11);
  uint32_t b = AllocInit(tid, 0x22);
  EXPECT_EQ(a, 3u);
  EXPECT_EQ(b, 4u);
  Smp s = SmpOf(b);
  EXPECT_TRUE(s.allocated);
  // Two allocations from 1021 zero bits leave 1019, and the search start has moved past pages 3
  // and 4 to 5.
  EXPECT_EQ(s.zeroBits, 1019);
  EXPECT_EQ(s.lowZero, 5);
  EXPECT_EQ(FreePages(), 2042);
  EXPECT_EQ(tmEnd(tid), 0);
  EXPECT_TRUE(Allocated(a));
  EXPECT_EQ(Fill(a), 0x11);
  EXPECT_EQ(Fill(b), 0x22);
}

TEST_F(DbAllocTest, AbortUndoesAllocationsAndImages) {
  tmTxnDesc* tid = Begin();
  uint32_t a = AllocInit(tid, 0x33);
  EXPECT_TRUE(Allocated(a));
  tmAbort(tid);
  EXPECT_FALSE(Allocated(a));
  EXPECT_EQ(Fill(a), 0);
  EXPECT_EQ(FreePages(), 2044);
  EXPECT_EQ(SmpOf(a).zeroBits, 1021);
  // Undoing the allocation must also bring the search start back to 3; otherwise the next
  // transaction would not get the same page.
  EXPECT_EQ(SmpOf(a).lowZero, 3);
  EXPECT_EQ(dbIsIdle(), 1);
  // The page is handed out again.
  tid = Begin();
  EXPECT_EQ(AllocInit(tid, 0x34), a);
  EXPECT_EQ(tmEnd(tid), 0);
}

// Four pages cover the four positions around a nested top action: before the savepoint, inside it,
// inside the action, and after the action but still in the savepoint. The rollback has to skip the
// ended action and still undo work on both sides of it.
TEST_F(DbAllocTest, SavepointRollbackKeepsACompletedNestedTopAction) {
  tmTxnDesc* tid = Begin();
  uint32_t before = AllocInit(tid, 0x01);
  dbBeginSavePoint(tid);
  uint32_t inSavepoint = AllocInit(tid, 0x02);
  dbBeginNestedTopAction(tid);
  uint32_t inNta = AllocInit(tid, 0x03);
  dbEndNestedTopAction(tid);
  uint32_t afterNta = AllocInit(tid, 0x04);
  dbRollbackSavePoint(tid);
  EXPECT_TRUE(Allocated(before));
  EXPECT_FALSE(Allocated(inSavepoint));
  EXPECT_TRUE(Allocated(inNta));
  EXPECT_FALSE(Allocated(afterNta));
  EXPECT_EQ(Fill(inNta), 0x03);
  EXPECT_EQ(Fill(inSavepoint), 0);
  EXPECT_EQ(Fill(afterNta), 0);
  // The two pages left are the one allocated before the savepoint and the one from the nested top
  // action.
  EXPECT_EQ(FreePages(), 2044 - 2);
  EXPECT_EQ(Desc(tid)->savePointNum, 0);

  // Even the abort of the whole transaction leaves the action's page.
  tmAbort(tid);
  EXPECT_FALSE(Allocated(before));
  EXPECT_TRUE(Allocated(inNta));
  EXPECT_EQ(Fill(inNta), 0x03);
  EXPECT_EQ(FreePages(), 2044 - 1);
}

TEST_F(DbAllocTest, FreesWaitForCommitAndRollBackToTheirSavepoint) {
  tmTxnDesc* setup = Begin();
  uint32_t page = AllocInit(setup, 0x5C);
  uint32_t other = AllocInit(setup, 0x5D);
  ASSERT_EQ(tmEnd(setup), 0);

  // A free rolled back to a savepoint taken before it: allocated, contents back.
  tmTxnDesc* tid = Begin();
  dbBeginSavePoint(tid);
  Free(tid, page);
  // The contents are cleared at once although the bit is still set, so the rollback has two things
  // to put right: the image and the pending entry in deallocList.
  EXPECT_EQ(Fill(page), 0);
  EXPECT_TRUE(Allocated(page));  // the bit stays set until commit
  ASSERT_NE(Desc(tid)->deallocList, nullptr);
  dbRollbackSavePoint(tid);
  EXPECT_EQ(Desc(tid)->deallocList, nullptr);
  EXPECT_TRUE(Allocated(page));
  EXPECT_EQ(Fill(page), 0x5C);

  // A free inside a committed ordinary savepoint stays pending at the
  // enclosing level; commit clears the bit and lowers the hint.
  dbBeginSavePoint(tid);
  Free(tid, page);
  dbCommitSavePoint(tid);
  ASSERT_NE(Desc(tid)->deallocList, nullptr);
  // Level 0 is the transaction itself: committing the savepoint hands its pending free to the
  // level around it instead of carrying it out.
  EXPECT_EQ(Desc(tid)->deallocList->savePoint, 0);
  EXPECT_TRUE(Allocated(page));
  // The hint is planted at 1 so that the commit has to lower it: the freed page belongs to map
  // page 0, and a hint left at 1 would start searches beyond it.
  Read([](DbVars* d) { return d->smpHint = 1; });
  Tsn tsn = tmGetTsn(tid);
  // Taken before tmEnd, the log head is the position where the commit's first record will go,
  // which lets the test read that record afterwards.
  Lsn head = logHeadLsn();
  EXPECT_EQ(tmEnd(tid), 0);
  // The prepare logged the pending free for restart: type 10, tsn, page.
  std::vector<unsigned char> list = LogRecord(head);
  ASSERT_EQ(list.size(), static_cast<size_t>(DB_DEALLOC_LIST_RECORD_SIZE));
  EXPECT_EQ(list[0], DBLOGREC_DEALLOCPAGE);
  EXPECT_TRUE(DbSameTsn(DbGetTsn(list.data() + 4), tsn));
  EXPECT_EQ(DbGet32(list.data() + 16), page);
  EXPECT_FALSE(Allocated(page));
  EXPECT_EQ(Read([](DbVars* d) { return d->smpHint; }), 0);
  // Page 3 lies below the earlier search start of 5, so the free moves the start down to it.
  EXPECT_EQ(SmpOf(page).lowZero, static_cast<int32_t>(page));
  EXPECT_EQ(FreePages(), 2044 - 1);

  // A free inside a nested top action is committed when the action ends.
  tid = Begin();
  dbBeginNestedTopAction(tid);
  Free(tid, other);
  dbEndNestedTopAction(tid);
  EXPECT_EQ(Desc(tid)->deallocList, nullptr);
  EXPECT_FALSE(Allocated(other));
  tmAbort(tid);  // the ended action is not undone
  EXPECT_FALSE(Allocated(other));
  EXPECT_EQ(FreePages(), 2044);
}

TEST_F(DbAllocTest, AbortOfNestedSavepointsRestoresEveryPage) {
  tmTxnDesc* setup = Begin();
  uint32_t kept = AllocInit(setup, 0x70);
  ASSERT_EQ(tmEnd(setup), 0);

  tmTxnDesc* tid = Begin();
  std::vector<uint32_t> pages;
  // Each level owns one page, so pages[5] belongs to the sixth savepoint, as does the free that
  // follows.
  for (int level = 1; level <= 6; ++level) {
    dbBeginSavePoint(tid);
    pages.push_back(AllocInit(tid, static_cast<unsigned char>(level)));
  }
  Free(tid, kept);
  dbRollbackSavePoint(tid);  // the free and the sixth page
  EXPECT_EQ(Fill(kept), 0x70);
  EXPECT_FALSE(Allocated(pages[5]));
  dbCommitSavePoint(tid);
  dbCommitSavePoint(tid);
  // Six savepoints less one rolled back and two committed leave three. The pages of the committed
  // ones now belong to an enclosing level, so the abort must still undo them.
  EXPECT_EQ(Desc(tid)->savePointNum, 3);
  tmAbort(tid);  // with savepoints still open
  for (uint32_t p : pages) {
    EXPECT_FALSE(Allocated(p)) << p;
    EXPECT_EQ(Fill(p), 0) << p;
  }
  EXPECT_TRUE(Allocated(kept));
  EXPECT_EQ(Fill(kept), 0x70);
  EXPECT_EQ(FreePages(), 2044 - 1);
  EXPECT_EQ(dbIsIdle(), 1);
}

TEST_F(DbAllocTest, SearchWrapsAfterTheLastBitOfASpaceMapPage) {
  // Point SMP 0's search at its last bit.
  auto* smp = static_cast<unsigned char*>(bufLatch(0, BUF_LATCH_EXCLUSIVE));
  DbPut32(smp + 48, 1023);
  bufUnlatch(0, 1);
  tmTxnDesc* tid = Begin();
  uint32_t page = 0;
  ASSERT_EQ(dbAllocPage(tid, &page), 0);
  EXPECT_EQ(page, 1023u);
  // The search start is where looking begins, not a promise of a zero bit: after bit 1023 it wraps
  // to 1, past the map page's own bit, although bits 1 and 2 are taken.
  EXPECT_EQ(SmpOf(0).lowZero, 1);
  ASSERT_EQ(dbAllocPage(tid, &page), 0);
  EXPECT_EQ(page, 3u);  // bit 1 is taken: the first zero bit
  EXPECT_EQ(tmEnd(tid), 0);
}

TEST_F(DbAllocTest, SpaceMapPagesAreSearchedFromTheHint) {
  // SMP 0 full: the search moves on to SMP 1 and the hint follows.
  MarkFull(0);
  tmTxnDesc* tid = Begin();
  uint32_t page = 0;
  ASSERT_EQ(dbAllocPage(tid, &page), 0);
  // Bit 0 of the second range is map page 1024 itself, so its first free page is 1025. The hint
  // checked next counts map pages, hence 1 and not 1024.
  EXPECT_EQ(page, 1025u);
  EXPECT_EQ(Read([](DbVars* d) { return d->smpHint; }), 1);
  EXPECT_EQ(Read([](DbVars* d) { return d->smpHigh; }), 1);
  // With SMP 1 full too there is no page: 1, nothing changed.
  MarkFull(1024);
  int32_t free = FreePages();
  // Return code 1 means no free page. The transaction stays usable and is committed normally
  // below.
  EXPECT_EQ(dbAllocPage(tid, &page), 1);
  EXPECT_EQ(FreePages(), free);
  EXPECT_EQ(tmEnd(tid), 0);
}

// The free count is set by hand before each allocation, so utilisation can jump without filling
// the database. The allocation then uses one more page: step two ends with 1791 of 2048 used,
// about 87.4 %, and the threshold goes from 80 to 86 because 88 is not reached. The steps depend
// on their order, since each starts from the threshold the last one left.
TEST_F(DbAllocTest, UtilisationWarningRisesAndFallsInStepsOfTwo) {
  tmTxnDesc* tid = Begin();
  uint32_t page = 0;
  struct Step {
    int32_t freePages;  // of 2048
    int32_t threshold;  // afterwards
    bool message;
  };
  const Step steps[] = {
      {2048 - 1639, 80, false},  // 80 %
      {2048 - 1790, 86, true},   // 87 %: 86
      {2048 - 1760, 86, false},  // 85 %: within the hysteresis
      {2048 - 1440, 78, false},  // 70 %: down to 78, quietly
  };
  for (const Step& s : steps) {
    Read([&](DbVars* d) { return d->freePages = s.freePages; });
    std::string text = dbtest::ConsoleDuring([&] { ASSERT_EQ(dbAllocPage(tid, &page), 0); });
    EXPECT_EQ(Read([](DbVars* d) { return d->utilThreshold; }), s.threshold) << s.freePages;
    EXPECT_EQ(text.find("BQX0362W") != std::string::npos, s.message) << text;
    if (s.message) {
      EXPECT_NE(text.find("86"), std::string::npos) << text;
    }
  }
  // Puts the planted count back to the true one before the commit: each of the four steps
  // allocated one page.
  Read([&](DbVars* d) { return d->freePages = 2044 - 4; });
  EXPECT_EQ(tmEnd(tid), 0);
}

TEST_F(DbAllocTest, StateRebuiltFromTheFlushedSpaceMapPages) {
  tmTxnDesc* tid = Begin();
  for (int i = 0; i < 5; ++i) AllocInit(tid, static_cast<unsigned char>(0x40 + i));
  ASSERT_EQ(tmEnd(tid), 0);
  tid = Begin();
  Free(tid, 4);
  ASSERT_EQ(tmEnd(tid), 0);
  int32_t free = FreePages();
  dbForceFlush();
  // Clearing the count proves that DbAllocInit computed it anew. Pages 3 to 7 were allocated and
  // page 4 freed, so the expected value is 2040.
  Read([](DbVars* d) { return d->freePages = 0; });
  ASSERT_EQ(DbAllocInit(0), 0);
  EXPECT_EQ(FreePages(), free);
  EXPECT_EQ(Read([](DbVars* d) { return d->smpHint; }), 0);
}

TEST_F(DbAllocTest, ConcurrentTransactionsKeepTheSpaceMapsConsistent) {
  constexpr int kThreads = 8;
  constexpr int kTxnsPerThread = 6;
  constexpr int kPagesPerTxn = 3;
  std::atomic<int> committed{0};
  {
    // The inner block ends the life of the threads before the totals are checked; the counts below
    // hold just when no thread is still allocating.
    std::vector<std::unique_ptr<dbtest::TestThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number t is captured by value because the loop goes on changing it; the rest is
      // shared by reference, which is why the committed count is atomic.
      threads.push_back(std::make_unique<dbtest::TestThread>([&, t] {
        for (int i = 0; i < kTxnsPerThread; ++i) {
          tmTxnDesc* tid = Begin();
          std::vector<uint32_t> mine;
          // The fill is t + 1 so that thread 0 does not write 0, the value Fill gives for a
          // cleared page.
          for (int p = 0; p < kPagesPerTxn; ++p) mine.push_back(AllocInit(tid, static_cast<unsigned char>(t + 1)));
          // One page of every transaction is freed again inside a savepoint
          // that is rolled back.
          dbBeginSavePoint(tid);
          Free(tid, mine[0]);
          dbRollbackSavePoint(tid);
          // Each thread commits three of its six transactions, so 8 * 3 * 3 = 72 pages stay
          // allocated when all goes well, and 1972 are free.
          if ((i + t) % 2 == 0) {
            EXPECT_EQ(tmEnd(tid), 0);
            committed += kPagesPerTxn;
            // Safe to read after the commit: no transaction here frees another's page, so the fill
            // must still be this thread's.
            for (uint32_t page : mine) EXPECT_EQ(Fill(page), t + 1) << page;
          } else {
            tmAbort(tid);
          }
        }
      }));
    }
  }
  EXPECT_EQ(dbIsIdle(), 1);
  EXPECT_EQ(FreePages(), 2044 - committed.load());
  int allocated = 0;
  for (uint32_t smp : {0u, 1024u}) {
    auto* frame = static_cast<unsigned char*>(bufLatch(smp, BUF_LATCH_SHARED));
    int zeros = 0;
    // Counts the zero bits one by one, so the count stored on the map page is checked against the
    // bits and not against another counter.
    for (int bit = 0; bit < DB_SMP_PAGES; ++bit) zeros += (frame[72 + bit / 8] & (0x80 >> (bit % 8))) == 0 ? 1 : 0;
    EXPECT_EQ(static_cast<int>(DbGet32(frame + 44)), zeros) << smp;
    allocated += DB_SMP_PAGES - zeros;
    bufUnlatch(smp, 0);
  }
  // The 4 are the pages taken in a fresh database: three in the first range and one in the second.
  EXPECT_EQ(allocated, 4 + committed.load());
}

// Runs one of each traced operation: an allocation, a free undone by its savepoint, a nested top
// action check, a temporary segment and an abort. The trace is ended before the file is read, and
// the expected texts name page 3 because it is the first page a fresh database hands out.
TEST_F(DbAllocTest, TraceShowsRecordsUndoAndAllocations) {
  ASSERT_EQ(TrInitMem(), TR_RC_OK);
  ASSERT_EQ(TrInitThrd(), TR_RC_OK);
  const char* classes[] = {"DBLOG", "DBTXN", "DBALLOC", "DBCKPT", "INSTR"};
  for (const char* c : classes) ASSERT_EQ(TrEnable(nullptr, c), TR_RC_OK) << c;
  std::string file = dir_.file("db.trace");
  ASSERT_EQ(TrBegin(nullptr, file.c_str(), 0, 0), TR_RC_OK);
  tmTxnDesc* tid = Begin();
  uint32_t page = AllocInit(tid, 0x21);
  dbBeginSavePoint(tid);
  Free(tid, page);
  dbRollbackSavePoint(tid);
  EXPECT_EQ(DbCheckNTA(tid, __FILE__, __LINE__), 0);
  DbTempBlock* block = nullptr;
  uint32_t first = 0;
  ASSERT_EQ(dbAllocTemp(2, &first, &block), 0);
  dbFreeTemp(block);
  tmAbort(tid);
  TrEnd(nullptr);
  for (const char* c : classes) TrDisable(nullptr, c);
  std::string trace = dbtest::ReadFile(file);
  for (const char* text : {"(DBLWR) Lsn=", "(DBLRD) Lsn=", "Allocating Db page 3.", "Deallocating Db page 3.",
                           "Undoing Lsn=", "Aborting Db page deallocation, pageAddr=3.", "DbCheckNTA: Checking NTA",
                           "Undoing allocate Db page, pageAddr=3.", "Allocating temp segment 1.",
                           "Deallocating temp segment number 1."})
    EXPECT_NE(trace.find(text), std::string::npos) << text;
  EXPECT_EQ(Read([](DbVars* d) { return d->txnLogRecs.count; }), 1);
}

// Starts the engine with a smaller first argument, which here gives a single space map range with
// 1021 free pages.
class DbSmallLogTest : public dbengine::DbEngineFixture {
 protected:
  void SetUp() override {
    DbEngineFixture::SetUp();
    StartEngine(5, 9);
  }
};

TEST_F(DbSmallLogTest, RollbackCompletesAfterTheLogFilled) {
  tmTxnDesc* tid = Begin();
  int rc = 0;
  int pages = 0;
  dbtest::ConsoleDuring([&] {
    // The limit of 1000 is below the 1021 free pages, so the loop cannot end by running out of
    // pages; it should be the log that stops it.
    while (pages < 1000) {
      uint32_t page = 0;
      if ((rc = dbAllocPage(tid, &page)) != 0) break;
      void* frame = bufLatch(page, BUF_LATCH_NEW);
      static_cast<unsigned char*>(frame)[kFill] = 0x99;
      rc = dbInitPage(tid, page, frame);
      // If dbInitPage fails, the new image was not logged, so the frame is released as unchanged.
      bufUnlatch(page, rc == 0 ? 1 : 0);
      if (rc != 0) break;
      ++pages;
    }
  });
  // Code 2 is the full log, distinct from the 1 that dbAllocPage returns when no page is free. It
  // may come from either the allocation or the page image.
  ASSERT_EQ(rc, 2) << pages;
  ASSERT_GT(pages, 50);
  EXPECT_LT(Read([](DbVars* d) { return d->freePages; }), 1021);
  // The undo has to finish with the log already full, and the checks below expect both the counter
  // in memory and the map page back at their starting values.
  tmAbort(tid);
  EXPECT_EQ(Read([](DbVars* d) { return d->freePages; }), 1021);
  EXPECT_EQ(dbIsIdle(), 1);
  auto* smp = static_cast<unsigned char*>(bufLatch(0, BUF_LATCH_SHARED));
  EXPECT_EQ(DbGet32(smp + 44), 1021u);
  EXPECT_EQ(smp[72], 0xE0);
  // Bytes 73 to 199 are the rest of the 128-byte bit map that starts at offset 72.
  for (int i = 73; i < 200; ++i) EXPECT_EQ(smp[i], 0) << i;
  bufUnlatch(0, 0);
}

TEST_F(DbAllocTest, QuiesceSucceedsOnceNoUpdateTransactionIsLeft) {
  tmTxnDesc* tid = Begin();
  AllocInit(tid, 0x01);
  ASSERT_EQ(tmEnd(tid), 0);
  // A successful quiesce shuts out updates until dbReleaseUpdateTxns is called, so the two calls
  // belong together.
  EXPECT_EQ(dbQuiesceUpdateTxns(), 0);
  EXPECT_EQ(dbUpdatesAllowed(), 0);
  dbReleaseUpdateTxns();
  EXPECT_EQ(dbUpdatesAllowed(), 1);
}

}  // namespace
