// Tests of the recovery log's space control: reservations against the empty
// segments, the fill warnings, the transaction delay bands on the program's
// clock, and truncation, on a log mounted over a real LOG volume.
#include <gtest/gtest.h>

#include <string>

#include "database/log.h"
#include "database/log_int.h"
#include "kernel/date.h"
#include "kernel/tr.h"
#include "tests/database/log_test_support.h"

namespace {

// The fixture's LOG volume has one partition: 1024 pages, 512 usable, so the
// utilisation is (1 + reserved pages) x 100 / 512 with the head in the first
// page of the oldest segment.
class LogSpace : public logtest::LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    Mount();
    lv_->LastReportedFull = 90;
    lv_->txnDelayOff = 75;
    lv_->txnDelayLow = 80;
    lv_->txnDelayMed = 90;
    lv_->txnDelayHigh = 95;
    lv_->txnDelayTime = 3;
    lv_->lastDelayMessage = ConvertFromTimeT(pkNow() - 3600);
  }
  void TearDown() override {
    pkSetClockForTest(1.0, 0);
    LogFixture::TearDown();
  }

  static HiLo64 BytesOfPages(int64_t pages) { return MakeLsn(static_cast<uint64_t>(pages) * 4008); }

  // Reserves enough to bring the utilisation to `percent`.
  void ReserveTo(int percent) {
    lv_->EmptySegs = 10;
    int64_t pages = (percent * 512 + 99) / 100 - 1;
    ASSERT_EQ(logReserve(0, BytesOfPages(pages)), 0);
    pkAcquireMutex(&lv_->mutex);
    int32_t p = LogUtilPercent();
    pkReleaseMutex(&lv_->mutex);
    ASSERT_EQ(p, percent);
  }

  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
};

TEST_F(LogSpace, ReservationMustLeaveTwoEmptySegments) {
  struct Case {
    int empty;
    int32_t records;
    int64_t bytes;
    int rc;
    int32_t pages;  // PagesReserved afterwards
  } cases[] = {
      {3, 0, 4008, 0, 1},                  // one page fits into 3 - 2 slots
      {2, 0, 0, -1, 7},                    // two empty slots: nothing fits
      {3, 0, 0, 0, 0},                     // nothing at all reserves 0 pages
      {259, 0, 257LL * 256 * 4008, 0, 257 * 256},
      {258, 0, 257LL * 256 * 4008, -1, 7},
      {3, 10, 4008 - 160, 0, 1},           // record headers count: 16 bytes each
      {3, 10, 4008 - 159, 0, 2},
  };
  for (const Case& c : cases) {
    lv_->EmptySegs = c.empty;
    lv_->PagesReserved = 7;
    EXPECT_EQ(logReserve(c.records, MakeLsn(static_cast<uint64_t>(c.bytes))), c.rc) << c.empty << " " << c.bytes;
    EXPECT_EQ(lv_->PagesReserved, c.pages) << c.empty << " " << c.bytes;
    if (c.rc == 0) {
      EXPECT_EQ(lv_->PagesInUse, 1 + c.pages);
    }
  }
}

// Segments kept in reserve: an ordinary reservation leaves them free beyond
// the two (-2 when only they would hold it, nothing changed); without them
// the rule of the two alone holds (-1).
TEST_F(LogSpace, AReservationKeepingSegmentsLeavesThemFree) {
  struct Case {
    int empty;
    int32_t kept;
    int64_t bytes;
    int rc;
  } cases[] = {
      {4, 1, 4008, 0},         // one page into 4 - 2 - 1 slots
      {3, 1, 4008, -2},        // fits only by taking the kept slot
      {3, 1, 0, -2},           // even nothing needs more empty slots than 2 + kept
      {3, 0, 4008, 0},         // without kept slots the rule of the two
      {2, 1, 4008, -1},        // no room even with the kept slots
      {6, 2, 2 * 256 * 4008, 0},
      {6, 2, 2 * 256 * 4008 + 1, -2},
  };
  for (const Case& c : cases) {
    lv_->EmptySegs = c.empty;
    lv_->PagesReserved = 7;
    EXPECT_EQ(logReserveKeeping(0, MakeLsn(static_cast<uint64_t>(c.bytes)), c.kept), c.rc)
        << c.empty << " " << c.kept << " " << c.bytes;
    if (c.rc != 0) {
      EXPECT_EQ(lv_->PagesReserved, 7) << c.empty << " " << c.kept << " " << c.bytes;
    }
  }
}

TEST_F(LogSpace, FillWarningsStepByTwoWithHysteresis) {
  ReserveTo(89);
  std::string console = dbtest::ConsoleDuring([&] { ReserveTo(96); });
  EXPECT_EQ(Count(console, "BQX0314W"), 1) << console;
  EXPECT_NE(console.find("94 percent"), std::string::npos) << console;
  EXPECT_EQ(lv_->LastReportedFull, 94);

  // Falling a little keeps the mark; draining lowers it to the option value.
  console = dbtest::ConsoleDuring([&] { ReserveTo(93); });
  EXPECT_EQ(Count(console, "BQX0314W"), 0) << console;
  EXPECT_EQ(lv_->LastReportedFull, 94);
  ReserveTo(50);
  EXPECT_EQ(lv_->LastReportedFull, 90);
  console = dbtest::ConsoleDuring([&] { ReserveTo(93); });
  EXPECT_EQ(Count(console, "BQX0314W"), 1) << console;
  EXPECT_EQ(lv_->LastReportedFull, 92);
}

TEST_F(LogSpace, DelayBandsSwitchOnAtLowAndOffBelowOff) {
  struct Step {
    int percent;
    int delay;
  } steps[] = {{82, 3}, {91, 30}, {96, 300}, {78, 300}, {74, 0}};
  std::string console = dbtest::ConsoleDuring([&] {
    for (const Step& s : steps) {
      ReserveTo(s.percent);
      EXPECT_EQ(logCheckDelay(), 0);
      EXPECT_EQ(lv_->currentDelay, s.delay) << s.percent;
    }
  });
  // The delay message comes at most once a minute, however often the band
  // changes; switching off is always reported.
  EXPECT_EQ(Count(console, "BQX2997W"), 1) << console;
  EXPECT_EQ(Count(console, "BQX2996I"), 1) << console;

  // Below low with the delay off: nothing to do.
  ReserveTo(79);
  console = dbtest::ConsoleDuring([&] { EXPECT_EQ(logCheckDelay(), 0); });
  EXPECT_EQ(lv_->currentDelay, 0);
  EXPECT_TRUE(console.empty()) << console;

  // A minute later the delay message is issued again.
  ReserveTo(91);
  console = dbtest::ConsoleDuring([&] { logCheckDelay(); });
  EXPECT_EQ(Count(console, "BQX2997W"), 0) << console;
  pkSetClockForTest(1.0, 61000);
  console = dbtest::ConsoleDuring([&] { logCheckDelay(); });
  EXPECT_EQ(Count(console, "BQX2997W"), 1) << console;
  EXPECT_EQ(lv_->currentDelay, 30);
}

// While the delay is on, what pins the log is asked once for each
// truncation point (every reservation comes here), again when the point
// moves, and again after the delay went off and on.
TEST_F(LogSpace, WhatPinsTheLogIsAskedOncePerTruncationPoint) {
  zoztest::TempDir dir;
  ASSERT_EQ(TrInitMem(), TR_RC_OK);
  ASSERT_EQ(TrInitThrd(), TR_RC_OK);
  ASSERT_EQ(TrEnable(nullptr, "LOGSEG"), TR_RC_OK);
  const std::string file = dir.file("log.trace");
  ASSERT_EQ(TrBegin(nullptr, file.c_str(), 0, 0), TR_RC_OK);
  dbtest::ConsoleDuring([&] {
    ReserveTo(91);
    for (int i = 0; i < 5; ++i) logCheckDelay();
    lv_->truncLsn = L(V(lv_->truncLsn) + 64);
    for (int i = 0; i < 5; ++i) logCheckDelay();
    ReserveTo(50);
    logCheckDelay();
    ReserveTo(96);
    for (int i = 0; i < 5; ++i) logCheckDelay();
  });
  TrEnd(nullptr);
  TrDisable(nullptr, "LOGSEG");
  const std::string trace = dbtest::ReadFile(file);
  EXPECT_EQ(Count(trace, "dbShowLogPinned rc="), 3) << trace;
  EXPECT_EQ(lv_->currentDelay, 300);
}

class LogTruncate : public logtest::LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    Mount(24, 0x201010);  // head at 2.1.16
    segs_[1] = LogSegEntry{MakeLsn(0x200000), LOG_SEG_INUSE};
    lv_->EmptySegs = 2;
    lv_->restart.VersId = 1;
    lv_->restart.RecLen = 88;
  }
};

TEST_F(LogTruncate, InsideTheOldestSegmentOnlyTheTruncationPointMoves) {
  logTruncate(L(0x180000));
  EXPECT_EQ(V(lv_->truncLsn), 0x180000u);
  EXPECT_EQ(V(lv_->restart.TruncBaseLsn), 0x100000u);
  EXPECT_EQ(lv_->EmptySegs, 2);
  EXPECT_EQ(segs_[0].state, LOG_SEG_INUSE);
}

TEST_F(LogTruncate, FreedSegmentsMoveTheBaseOnTheVolume) {
  lv_->PagesReserved = 5;
  logTruncate(L(0x200100));
  EXPECT_EQ(V(lv_->truncLsn), 0x200100u);
  EXPECT_EQ(segs_[0].state, LOG_SEG_EMPTY);
  EXPECT_EQ(segs_[1].state, LOG_SEG_INUSE);
  EXPECT_EQ(lv_->EmptySegs, 3);
  EXPECT_EQ(V(lv_->restart.TruncBaseLsn), 0x200000u);
  EXPECT_EQ(lv_->PagesInUse, 1 + 1 + 5);
  LogRestartRecord stored{};
  ASSERT_EQ(lvmReadRestartRecord(LOG_RESTART_SLOT, &stored, sizeof(stored)), 0);
  EXPECT_EQ(LsnValue(stored.TruncBaseLsn), 0x200000u);
}

}  // namespace
