// Tests of the recovery log's usage figures and SHOW output on a log mounted
// over a real LOG volume, with records appended by the real writer.
#include <gtest/gtest.h>

#include <string>

#include "database/log.h"
#include "database/log_int.h"
#include "kernel/tm.h"
#include "tests/database/log_test_support.h"

namespace {

// Checks the log's usage figures and the text of its SHOW commands against values worked out by
// hand. Each test starts on a freshly mounted log with its head at 1.0.16 and either appends
// records through the writer or sets fields of the shared anchor lv_ directly. It then queries the
// figures, or captures the console while a show routine runs and searches the text for expected
// phrases. The expected offsets, page numbers and percentages follow from the record lengths and
// from the state Mount leaves.
class LogStats : public logtest::LogFixture {
 protected:
  // The base SetUp adds the LOG volume the log is mounted over, so it runs first; lv_ is null
  // until Mount sets it.
  void SetUp() override {
    LogFixture::SetUp();
    Mount();
  }
  static bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
  struct Usage {
    int32_t usable, inUse, maxUsed, reducible, pool;
    double util, wait, consumed;
    uint32_t reset;
  };
  static Usage Query() {
    Usage u{};
    logQueryUsage(&u.usable, &u.inUse, &u.maxUsed, &u.reducible, &u.pool, &u.util, &u.wait, &u.consumed, &u.reset);
    return u;
  }
  // The result is copied into a string while the local buffer still exists, so callers may keep it
  // or pass on its c_str().
  std::string Text(Lsn lsn) {
    char text[64];
    return logPrtLsn(lsn, text);
  }
};

// The expected values fit two segments held back, reserved pages rounded up to whole segments of
// 256, and the rest rounded down to partitions of 4 segments. With 8 empty and 257 reserved, 8 - 2
// - 2 = 4 gives one partition, 1024 pages; with 513 reserved, 8 - 3 - 2 = 3 gives none.
TEST_F(LogStats, ReduciblePagesCountWholePartitionsBeyondTheReserve) {
  struct Case {
    int empty;
    int32_t reserved;
    int32_t reducible;
  } cases[] = {{8, 0, 1024}, {5, 0, 0}, {10, 0, 2048}, {8, 1, 1024}, {8, 257, 1024}, {8, 513, 0}, {2, 0, 0}};
  for (const Case& c : cases) {
    lv_->EmptySegs = c.empty;
    lv_->PagesReserved = c.reserved;
    EXPECT_EQ(Query().reducible, c.reducible) << c.empty << " " << c.reserved;
  }
  Usage u = Query();
  EXPECT_EQ(u.usable, 1024 - 512);
  // The pool figure includes the buffer Mount took for the head page: 23 in the read pool plus
  // that one.
  EXPECT_EQ(u.pool, 24);
  EXPECT_EQ(u.util, 0.0);
  EXPECT_EQ(u.wait, 0.0);
}

TEST_F(LogStats, ConsumptionRestartsAtTheHeadAndMaxUtilAtPagesInUse) {
  lv_->restart.VersId = 1;
  lv_->restart.RecLen = 88;
  lv_->restart.consumedLsn = L(0x100000);
  // Each record takes 3016 bytes with its header, 9048 together, which reaches a third page at
  // 4008 data bytes a page. Consumption is therefore above one page, 1/256, before the reset.
  for (int i = 0; i < 3; ++i) Append(3000);
  EXPECT_GT(Query().consumed, 1.0 / 256);
  logResetConsumption();
  Usage u = Query();
  EXPECT_DOUBLE_EQ(u.consumed, 1.0 / 256);
  EXPECT_NE(u.reset, 0u);
  LogRestartRecord stored{};
  // Reading the slot back from the volume shows that the reset stored the new starting point and
  // did not just change it in memory.
  ASSERT_EQ(lvmReadRestartRecord(LOG_RESTART_SLOT, &stored, sizeof(stored)), 0);
  EXPECT_EQ(LsnValue(stored.consumedLsn), V(logHeadLsn()));

  // The maximum must drop to the pages in use now, 7, and not to zero; the same call clears the
  // force count.
  lv_->MaxPagesUsed = 99;
  lv_->PagesInUse = 7;
  lv_->NumForces = 5;
  logResetMaxUtil();
  EXPECT_EQ(lv_->MaxPagesUsed, 7);
  EXPECT_EQ(lv_->NumForces, 0);
}

TEST_F(LogStats, ShowLsnRefusesTheHeadAndShowsARecord) {
  Lsn first = Append(100);
  Append(50);
  logForce(logHeadLsn());
  // The head is where the next record will go, so nothing can be shown there. A last argument of 1
  // silences the message.
  std::string head = Text(logHeadLsn());
  std::string console = dbtest::ConsoleDuring([&] { logShowLsn(nullptr, head.c_str(), 0); });
  EXPECT_TRUE(Has(console, "is not less than the headLsn")) << console;
  console = dbtest::ConsoleDuring([&] { logShowLsn(nullptr, head.c_str(), 1); });
  EXPECT_TRUE(console.empty()) << console;
  console = dbtest::ConsoleDuring([&] { logShowLsn(nullptr, "0.0.0", 0); });
  EXPECT_TRUE(Has(console, "is less than the truncLsn")) << console;

  console = dbtest::ConsoleDuring([&] { logShowLsn(nullptr, Text(first).c_str(), 0); });
  EXPECT_TRUE(Has(console, "Lsn=" + Text(first) + ", Owner=DB, Length=100")) << console;

  // The page shows both records that begin in it, and its trailer.
  console = dbtest::ConsoleDuring([&] { logShowLogPage(nullptr, Text(first).c_str()); });
  // FirstRec is an offset into the page's data, so 0 is Lsn 1.0.16, just behind the 16-byte page
  // header.
  EXPECT_TRUE(Has(console, "FirstRec=0 (Lsn " + Text(first) + ")")) << console;
  EXPECT_TRUE(Has(console, "Owner=DB, Length=100")) << console;
  EXPECT_TRUE(Has(console, "lvmPageTrl:")) << console;
}

// A position where no record begins (a segment's or a page's first byte, as
// the truncation point is after a start-up, or the inside of a record) is
// said so and not read as a record: no false diagnostic. A record whose
// header is damaged is still reported.
TEST_F(LogStats, ShowLsnWhereNoRecordBeginsSaysSoAndADamagedRecordIsReported) {
  // The first record takes 116 bytes, so the long one starts at data offset 116. It puts 3892 of
  // its 5016 bytes in this page and 1124 in the next, where the last record then begins.
  Lsn first = Append(100);
  Lsn longOne = Append(5000);  // into the next page
  Lsn after = Append(40);
  struct Case {
    const char* name;
    Lsn lsn;
  } cases[] = {
      {"segment base", L(0x100000)},
      {"page boundary inside a long record", LogPageLsn(L(V(longOne) + 4096))},
      {"inside the first record", L(V(first) + 4)},
      {"inside the long record, in its first page", L(V(longOne) + 40)},
      {"inside the last record", L(V(after) + 16)},
  };
  // Mount leaves truncLsn at 1.0.16; unless it is lowered, the segment base 1.0.0 would be refused
  // as less than truncLsn.
  lv_->truncLsn = L(0x100000);
  for (const Case& c : cases) {
    std::string console = dbtest::ConsoleDuring([&] { logShowLsn(nullptr, Text(c.lsn).c_str(), 0); });
    EXPECT_TRUE(Has(console, "No log record begins at lsn " + Text(c.lsn))) << c.name << ": " << console;
    EXPECT_FALSE(Has(console, "invalid magic number")) << c.name << ": " << console;
    console = dbtest::ConsoleDuring([&] { logShowLsn(nullptr, Text(c.lsn).c_str(), 1); });
    EXPECT_TRUE(console.empty()) << c.name << ": " << console;
  }
  for (Lsn lsn : {first, longOne, after}) {
    std::string console = dbtest::ConsoleDuring([&] { logShowLsn(nullptr, Text(lsn).c_str(), 0); });
    EXPECT_TRUE(Has(console, "Lsn=" + Text(lsn) + ", Owner=DB")) << console;
  }

  // The magic of the last record, still in the head page, is damaged.
  unsigned char* page = lv_->headBuf->buffer;
  // Makes sure the buffer about to be damaged is the page that holds the last record.
  ASSERT_EQ(V(LogPageLsn(LogHdr(page)->pageLsn)), V(LogPageLsn(after)));
  // Flipping every bit changes the byte whatever its value, and the same XOR at the end restores
  // it.
  LogDataPtr(page, after)[0] ^= 0xFF;
  std::string console = dbtest::ConsoleDuring([&] { logShowLsn(nullptr, Text(after).c_str(), 0); });
  EXPECT_TRUE(Has(console, "Log record at LSN " + Text(after) + " has invalid magic number")) << console;
  EXPECT_TRUE(Has(console, "Log record at LSN " + Text(after) + " is invalid.")) << console;
  LogDataPtr(page, after)[0] ^= 0xFF;
}

TEST_F(LogStats, PageHoldingOnlyTheMiddleOfALongRecord) {
  // With its header the record takes 9016 bytes: 4008 in page 0, 4008 in page 1 and 1000 in page
  // 2. The short record begins in page 2, so no record begins in page 1.
  Append(9000);
  Append(10);
  logForce(logHeadLsn());
  std::string console = dbtest::ConsoleDuring([&] { logShowLogPage(nullptr, "1.1.100"); });
  EXPECT_TRUE(Has(console, "No log record begins in page with lsn 1.1.100")) << console;
}

TEST_F(LogStats, CachesAndStatistics) {
  std::string console = dbtest::ConsoleDuring([&] { logShowReadCache(nullptr); });
  EXPECT_TRUE(Has(console, "Page Lsn NullLsn")) << console;
  EXPECT_TRUE(Has(console, "Read Cache Page Count: 23")) << console;

  console = dbtest::ConsoleDuring([&] { logShowWriteCache(nullptr); });
  EXPECT_TRUE(Has(console, "Page Lsn 1.0.16 --> Segment=0, PageOffset=0, Dirty=True, Full=False")) << console;

  // The writer thread is running and shares the anchor, so the statistics are changed under its
  // mutex.
  pkAcquireMutex(&lv_->mutex);
  LogResetStats();
  pkReleaseMutex(&lv_->mutex);
  console = dbtest::ConsoleDuring([&] { logShowStats(nullptr); });
  // With no forces counted, the hit rate is printed as 0.00%.
  EXPECT_TRUE(Has(console, "NumForces=0, NumForceWait=0 (Hit 0.00%)")) << console;
  EXPECT_TRUE(Has(console, "Estimated mean page write time (ms): 0.00")) << console;

  pkAcquireMutex(&lv_->mutex);
  // A write time of 8 over 4 pages gives the mean of 2.00 ms.
  LogSampleStat(LOG_SAMPLE_WRITE, 8);
  LogSampleStat(LOG_SAMPLE_WRITE_PAGES, 4);
  // One read for four requests is a hit rate of (4 - 1) / 4 = 75%.
  lv_->NumRandReq = 4;
  lv_->NumRandRead = 1;
  // 250 of 1000 bytes written makes the checkpoint share 25%.
  lv_->totalBytesWritten = MakeLsn(1000);
  lv_->ckptBytesWritten = MakeLsn(250);
  pkReleaseMutex(&lv_->mutex);
  console = dbtest::ConsoleDuring([&] { logShowStats(nullptr); });
  EXPECT_TRUE(Has(console, "NumRandReq=4, NumRandRead=1 (Hit 75.00%)")) << console;
  EXPECT_TRUE(Has(console, "Estimated mean page write time (ms): 2.00")) << console;
  EXPECT_TRUE(Has(console, "Percent of Log used for Checkpoints: 25")) << console;

  console = dbtest::ConsoleDuring([&] { logShowReset(nullptr); });
  EXPECT_TRUE(Has(console, "Logging service statistical variables reset.")) << console;
  EXPECT_EQ(lv_->NumRandReq, 0);
  EXPECT_EQ(lv_->samples[LOG_SAMPLE_WRITE].count, 0);
}

TEST_F(LogStats, VariablesAndSegmentTable) {
  std::string console = dbtest::ConsoleDuring([&] {
    logShowVars(nullptr);
    logShowSegTable(nullptr);
  });
  // These values are the ones Mount sets: four slots, the first in use by segment 1, the other
  // three empty.
  EXPECT_TRUE(Has(console, "SegTableSize=4, ResizeLocked=False, EmptySegs=3")) << console;
  EXPECT_TRUE(Has(console, "HeadLsn:      1.0.16  (segment 0, page 0)")) << console;
  EXPECT_TRUE(Has(console, "00: INUSE  BaseLsn=1.0.0  <-- Head (Page 0, Lsn 1.0.16)")) << console;
  EXPECT_TRUE(Has(console, "01: Empty")) << console;
}

}  // namespace
