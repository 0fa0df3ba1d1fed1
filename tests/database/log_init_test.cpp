// Recovery log start-up on a formatted LOG volume: the segment table, the
// search for the last intact page with the cut of a partial write, the new
// head, the marker switch of old logs, residual resizes, and the segment
// operations that stop the process on a broken log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "database/bd.h"
#include "database/bd_int.h"
#include "database/log_int.h"
#include "database/lvm_disk.h"
#include "database/lvm_io_int.h"
#include "kernel/proc.h"
#include "tests/database/log_mount_test_support.h"
#include "tests/support/process.h"
#include "database/lvm_io.h"

namespace {

using logmount::LogMountFixture;

class LogInitTest : public LogMountFixture {
 protected:
  void SetUp() override {
    LogMountFixture::SetUp();
    SetUpLog();
  }
};

TEST_F(LogInitTest, FreshLogOpensItsHeadOnPageOneOfSlotZero) {
  ASSERT_EQ(Mount(), 0) << mountText_;
  LogVars* logv = LogAnchor();
  ASSERT_NE(logv, nullptr);
  ASSERT_EQ(logv->SegTableSize, 8);
  EXPECT_EQ(logv->segTable[0].state, LOG_SEG_INUSE);
  EXPECT_EQ(LsnValue(logv->segTable[0].BaseLsn), 0x100000u);
  for (int s = 1; s < 8; ++s) EXPECT_EQ(logv->segTable[s].state, LOG_SEG_EMPTY) << s;
  EXPECT_EQ(logv->EmptySegs, 7);
  char text[32];
  EXPECT_STREQ(logPrtLsn(logv->headLsn, text), "1.1.16");
  EXPECT_EQ(LsnValue(logv->stableLsn), 0x101010u);
  EXPECT_EQ(logv->headRoom, 4008);
  EXPECT_EQ(logv->PagesInUse, 2);
  ASSERT_NE(logv->headBuf, nullptr);
  const LogPageHdr* hdr = LogHdr(logv->headBuf->buffer);
  EXPECT_EQ(hdr->Status, LOG_STATUS_RESTART);
  EXPECT_EQ(hdr->FirstRec, LOG_NO_RECORD);
  EXPECT_EQ(logv->headBuf->Dirty, 1);
  EXPECT_EQ(logv->headBuf->Full, 0);
  EXPECT_EQ(logv->printMode, 1);
  // The pool lost exactly the head buffer.
  EXPECT_EQ(logv->readPoolCount, 15);
}

TEST_F(LogInitTest, HeadFollowsTheLastPageOfAnIntactRun) {
  WriteRun(70);  // across the first block of 64 pages
  ASSERT_EQ(Mount(), 0) << mountText_;
  EXPECT_FALSE(Has(mountText_, "Partial Write")) << mountText_;
  EXPECT_EQ(LsnValue(LogAnchor()->headLsn), 0x100000u + 71 * 0x1000 + 16);
}

// A write batch that did not reach the disk whole: the log is cut after the
// last page that passed, and that page's successors read back empty.
struct PartialCase {
  const char* name;
  int torn;        // page with marker 2 (third sector) left older, or -1
  int fall;        // page left never written, or -1
  int rise;        // page after the fall written with a higher Lsn, or -1
  int lastGood;    // the page the head must follow
};

class LogPartialWrite : public LogInitTest, public ::testing::WithParamInterface<PartialCase> {};

TEST_P(LogPartialWrite, CutsAfterTheLastIntactPage) {
  const PartialCase& c = GetParam();
  for (int p = 1; p <= 12; ++p) {
    if (p == c.fall) continue;
    WritePage(static_cast<uint32_t>(p), MakePage(0x100000 + 0x1000 * p, kFullPage, true, p == c.torn ? 2 : -1));
  }
  ASSERT_EQ(Mount(), 0) << mountText_;
  char text[32];
  std::string lsn = logPrtLsn(MakeLsn(0x100000 + 0x1000 * c.lastGood + 16 + kFullPage), text);
  EXPECT_TRUE(Has(mountText_, "The log will automatically be truncated at page " + std::to_string(c.lastGood) +
                                  ", (lsn " + lsn + ")"))
      << mountText_;
  EXPECT_EQ(LsnValue(LogAnchor()->headLsn), 0x100000u + 0x1000 * (c.lastGood + 1) + 16);
  EXPECT_EQ(PageLsnOf(ReadVolumePage(static_cast<uint32_t>(c.lastGood))),
            0x100000u + 0x1000 * c.lastGood + 16 + kFullPage);
  for (uint32_t p : {c.lastGood + 1, c.lastGood + 2, 12, 255}) {
    std::vector<unsigned char> page = ReadVolumePage(p);
    EXPECT_EQ(PageLsnOf(page), 0u) << p;
    EXPECT_EQ(LogHdr(page.data())->FirstRec, LOG_NO_RECORD) << p;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LogPartialWrite,
                         ::testing::Values(PartialCase{"TornThirdSector", 6, -1, -1, 5},
                                           PartialCase{"FallThenRise", -1, 8, 9, 7}),
                         [](const ::testing::TestParamInfo<PartialCase>& info) { return info.param.name; });

// A head page rewritten in place whose last write reached only its first
// sectors: the part that its earlier, complete write put there stays.
class LogTornHead : public LogInitTest {
 protected:
  static constexpr uint64_t kPage6 = 0x100000 + 0x1000 * 6;
  // Appends a whole record of `length` body bytes to `page`.
  static void AddRecord(std::vector<unsigned char>* page, int length) {
    unsigned char* p = page->data();
    LogPageHdr* hdr = LogHdr(p);
    unsigned char* at = LogDataPtr(p, hdr->pageLsn);
    LogRecHdr rec{LOG_RECHDR_MAGIC, static_cast<int16_t>(length), 2, 0, hdr->pageLsn};
    auto offset = static_cast<uint16_t>(LogLsnToOffset(hdr->pageLsn));
    if (hdr->FirstRec == LOG_NO_RECORD) hdr->FirstRec = offset;
    hdr->LastRec = offset;
    LogPagePutBytes(p, at, &rec, 16, &at);
    std::vector<unsigned char> body(static_cast<size_t>(length), static_cast<unsigned char>(length));
    LogPagePutBytes(p, at, body.data(), length, &at);
    hdr->pageLsn = MakeLsn(LsnValue(LogPageLsn(hdr->pageLsn)) + static_cast<uint64_t>(at - p));
    LogSetPageMarkers(p, hdr->pageLsn);
  }
  static std::vector<unsigned char> EmptyPage(uint64_t address = kPage6) {
    std::vector<unsigned char> page(LOG_PAGE_SIZE, 0);
    LogInitEmptyPage(page.data());
    LogHdr(page.data())->pageLsn = MakeLsn(address + 16);
    return page;
  }
  // The first `sectors` 512-byte sectors of `next` over `prev`, written as
  // one page (the markers of the sectors tell the two writes apart).
  static void WriteTorn(const std::vector<unsigned char>& prev, const std::vector<unsigned char>& next,
                        int sectors, uint32_t volumePage = 6) {
    std::vector<unsigned char> page = prev;
    std::memcpy(page.data(), next.data(), static_cast<size_t>(sectors) * 512);
    WritePage(volumePage, page);
  }
};

TEST_F(LogTornHead, KeepsTheRecordsOfTheLastCompleteWriteAndWritesThePageBackWhole) {
  WriteRun(5);
  std::vector<unsigned char> old = EmptyPage();
  AddRecord(&old, 300);
  AddRecord(&old, 500);
  std::vector<unsigned char> next = old;
  AddRecord(&next, 900);
  AddRecord(&next, 1200);
  WriteTorn(old, next, 3);
  ASSERT_EQ(Mount(), 0) << mountText_;
  EXPECT_TRUE(Has(mountText_, "keeps its records up to")) << mountText_;
  EXPECT_EQ(LsnValue(LogAnchor()->headLsn), kPage6 + 0x1000 + 16);
  std::vector<unsigned char> back = ReadVolumePage(6);
  EXPECT_EQ(PageLsnOf(back), PageLsnOf(old));
  EXPECT_EQ(LogTestPageMarkers(back.data(), LogHdr(back.data())->pageLsn), 0);
  EXPECT_EQ(LogHdr(back.data())->LastRec, LogHdr(old.data())->LastRec);
  // Both records read back through the log.
  std::vector<unsigned char> body(2000);
  int owner = 0;
  int length = 0;
  EXPECT_EQ(logRead(MakeLsn(kPage6 + 16 + 316), body.data(), static_cast<int>(body.size()), &owner, &length), 0);
  EXPECT_EQ(length, 500);
  // Mounted again, the page is whole and nothing more is cut.
  Remount();
  ASSERT_EQ(Mount(), 0) << mountText_;
  EXPECT_FALSE(Has(mountText_, "Partial Write")) << mountText_;
  EXPECT_EQ(LsnValue(LogAnchor()->headLsn), kPage6 + 0x1000 + 16);
}

TEST_F(LogTornHead, AKeptPageFoundByTheSampleReadEndsTheLog) {
  // Page 64 is one the search samples; the pages after it of the same torn
  // batch look in sequence but must not be kept past the cut.
  WriteRun(63);
  const uint64_t address = 0x100000 + 0x1000 * 64;
  std::vector<unsigned char> old = EmptyPage(address);
  AddRecord(&old, 600);
  std::vector<unsigned char> next = old;
  AddRecord(&next, 1000);
  WriteTorn(old, next, 2, 64);
  for (uint32_t p : {65u, 66u}) WritePage(p, MakePage(0x100000 + 0x1000 * p, 200));
  ASSERT_EQ(Mount(), 0) << mountText_;
  EXPECT_TRUE(Has(mountText_, "keeps its records up to")) << mountText_;
  EXPECT_EQ(LsnValue(LogAnchor()->headLsn), address + 0x1000 + 16);
  EXPECT_EQ(PageLsnOf(ReadVolumePage(64)), PageLsnOf(old));
  EXPECT_EQ(PageLsnOf(ReadVolumePage(65)), 0u);
  EXPECT_EQ(PageLsnOf(ReadVolumePage(66)), 0u);
}

TEST_F(LogTornHead, FirstWriteOfAPageTornCutsBeforeIt) {
  // Nothing of page 6 had been written whole: the old sectors are those of
  // the formatted page, so nothing on it was forced.
  WriteRun(5);
  std::vector<unsigned char> next = EmptyPage();
  AddRecord(&next, 700);
  AddRecord(&next, 800);
  std::vector<unsigned char> formatted(LOG_PAGE_SIZE, 0);
  LogInitEmptyPage(formatted.data());
  WriteTorn(formatted, next, 4);
  ASSERT_EQ(Mount(), 0) << mountText_;
  EXPECT_TRUE(Has(mountText_, "The log will automatically be truncated at page 5")) << mountText_;
  EXPECT_FALSE(Has(mountText_, "keeps its records")) << mountText_;
  EXPECT_EQ(LsnValue(LogAnchor()->headLsn), 0x100000u + 0x1000 * 6 + 16);
  EXPECT_EQ(PageLsnOf(ReadVolumePage(6)), 0u);
}

// The first page of a new segment torn in its first write (its old sectors
// are the formatted page's, with the other check bit): the batch that began
// the segment never finished, so the slot is emptied and the log ends in
// the segment before it.
TEST_F(LogTornHead, ANewSegmentTornInItsFirstPageIsDroppedAndTheLogEndsBeforeIt) {
  WriteRun(255);
  const uint64_t address = 0x200000;
  std::vector<unsigned char> next = EmptyPage(address);
  AddRecord(&next, 700);
  AddRecord(&next, 900);
  std::vector<unsigned char> formatted(LOG_PAGE_SIZE, 0);
  LogInitEmptyPage(formatted.data());
  // Both images as the volume stores them, at the volume page's place in
  // the file: the new one with check bit 1, the formatted one with 0.
  ASSERT_EQ(lvmWrite(LVM_LOG, 256, next.data(), 1), 0);
  std::vector<unsigned char> newImage(LOG_PAGE_SIZE), oldImage(LOG_PAGE_SIZE);
  long at = -1;
  {
    std::FILE* f = std::fopen(log_.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    for (long off = 0; std::fseek(f, off, SEEK_SET) == 0 &&
                       std::fread(newImage.data(), 1, newImage.size(), f) == newImage.size();
         off += LOG_PAGE_SIZE) {
      if (std::memcmp(newImage.data(), next.data(), 8) == 0) {
        at = off;
        break;
      }
    }
    std::fclose(f);
  }
  ASSERT_GE(at, 0);
  ASSERT_EQ(lvmWrite(LVM_LOG, 256, formatted.data(), 0), 0);
  {
    std::FILE* f = std::fopen(log_.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, at, SEEK_SET), 0);
    ASSERT_EQ(std::fread(oldImage.data(), 1, oldImage.size(), f), oldImage.size());
    // Four sectors of the new write reached the disk.
    std::memcpy(oldImage.data(), newImage.data(), 4 * 512);
    ASSERT_EQ(std::fseek(f, at, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(oldImage.data(), 1, oldImage.size(), f), oldImage.size());
    std::fclose(f);
  }
  Remount();
  ASSERT_EQ(Mount(), 0) << mountText_;
  EXPECT_TRUE(Has(mountText_, "is emptied")) << mountText_;
  LogVars* logv = LogAnchor();
  EXPECT_EQ(logv->segTable[1].state, LOG_SEG_EMPTY);
  EXPECT_EQ(logv->EmptySegs, 7);
  EXPECT_EQ(LsnValue(logv->headLsn), address + 16);
  EXPECT_EQ(PageLsnOf(ReadVolumePage(256)), 0u);
  // Mounted again, nothing more is cut.
  Remount();
  ASSERT_EQ(Mount(), 0) << mountText_;
  EXPECT_FALSE(Has(mountText_, "Partial Write")) << mountText_;
  EXPECT_EQ(LsnValue(LogAnchor()->headLsn), address + 16);
}

TEST_F(LogTornHead, APageThatCannotBeReadStillFailsTheMount) {
  // Page 6 holds the image of page 5: a misplaced write, not a torn one.
  WriteRun(6);
  std::vector<unsigned char> page5 = ReadVolumePage(5);
  std::string stored;
  {
    std::FILE* f = std::fopen(log_.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // Find page 5 on the volume file by its contents and copy it over page 6.
    std::vector<unsigned char> block(LOG_PAGE_SIZE);
    long at5 = -1;
    for (long off = 0; std::fseek(f, off, SEEK_SET) == 0 &&
                       std::fread(block.data(), 1, block.size(), f) == block.size();
         off += LOG_PAGE_SIZE) {
      if (std::memcmp(block.data(), page5.data(), 16) == 0) {
        at5 = off;
        break;
      }
    }
    ASSERT_GE(at5, 0);
    ASSERT_EQ(std::fseek(f, at5, SEEK_SET), 0);
    ASSERT_EQ(std::fread(block.data(), 1, block.size(), f), block.size());
    ASSERT_EQ(std::fseek(f, at5 + LOG_PAGE_SIZE, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), f), block.size());
    std::fclose(f);
  }
  Remount();
  EXPECT_EQ(Mount(), -1);
  EXPECT_TRUE(Has(mountText_, "Error 3 reading")) << mountText_;
}

TEST_F(LogInitTest, LogWithoutMarkersIsTestedWholeOnceThenFromItsMarkerLsn) {
  LogRestartRecord rr = Restart();
  rr.MarkerLsn = MakeLsn(0);
  PutRestart(rr);
  for (int p = 1; p <= 3; ++p) WritePage(static_cast<uint32_t>(p), MakePage(0x100000 + 0x1000 * p, kFullPage, false));
  ASSERT_EQ(Mount(), 0) << mountText_;
  EXPECT_FALSE(Has(mountText_, "Partial Write")) << mountText_;
  EXPECT_EQ(LsnValue(LogAnchor()->headLsn), 0x104010u);
  EXPECT_EQ(LsnValue(Restart().MarkerLsn), 0x104010u);

  // Below MarkerLsn a page with markers that disagree is an old page and
  // passes; at or above it the markers count.
  Remount();
  WritePage(2, MakePage(0x102000, kFullPage, true, 4));
  WritePage(4, MakePage(0x104000, kFullPage));
  WritePage(5, MakePage(0x105000, kFullPage));
  ASSERT_EQ(Mount(), 0) << mountText_;
  EXPECT_FALSE(Has(mountText_, "Partial Write")) << mountText_;
  EXPECT_EQ(LsnValue(LogAnchor()->headLsn), 0x106010u);

  Remount();
  WritePage(6, MakePage(0x106000, 300, true, 0));
  ASSERT_EQ(Mount(), 0) << mountText_;
  EXPECT_TRUE(Has(mountText_, "truncated at page 5,")) << mountText_;
}

TEST_F(LogInitTest, HeadSearchReadsBackIntoThePreviousSegment) {
  // Segment 1 fills slot 0; segment 2 begins in slot 1 and a batch that
  // began in slot 0 was torn there.
  for (int p = 1; p < 256; ++p) {
    WritePage(static_cast<uint32_t>(p), MakePage(0x100000 + 0x1000 * p, kFullPage, true, p == 250 ? 1 : -1));
  }
  WritePage(256, MakePage(0x200000, kFullPage));
  WritePage(257, MakePage(0x201000, kFullPage));
  ASSERT_EQ(Mount(), 0) << mountText_;
  EXPECT_TRUE(Has(mountText_, "truncated at page 249,")) << mountText_;
  EXPECT_EQ(LsnValue(LogAnchor()->headLsn), 0x100000u + 250 * 0x1000 + 16);
  EXPECT_EQ(PageLsnOf(ReadVolumePage(250)), 0u);
  EXPECT_EQ(PageLsnOf(ReadVolumePage(256)), 0u);
  EXPECT_EQ(PageLsnOf(ReadVolumePage(257)), 0u);
}

// The last write of a page that filled it never reached the volume, but
// later pages of the same batch did (a batch goes out in volume order, so
// the first pages of a new slot can land before the last page of the slot
// before it). The page still holds an older, whole write and nothing after
// it can be part of the log; only the head page of a start-up may follow a
// page with room left.
struct StaleCase {
  const char* name;
  int runTo;                 // pages 1 .. runTo of slot 0 written full
  int open;                  // the page among them left with room
  bool restartAfter;         // the page after it is a start-up's head page
  std::vector<int> newer;    // pages written after, in sequence (slot 1: 256..)
  int lastGood;              // the page the head must follow
};

class LogStalePage : public LogInitTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(LogStalePage, EndsTheLogAtThePageTheBatchDidNotRewrite) {
  const StaleCase& c = GetParam();
  auto address = [](int p) { return p < 256 ? 0x100000u + 0x1000u * p : 0x200000u + 0x1000u * (p - 256); };
  for (int p = 1; p <= c.runTo; ++p) {
    std::vector<unsigned char> page = MakePage(address(p), p == c.open ? 300 : kFullPage);
    if (c.restartAfter && p == c.open + 1) {
      LogHdr(page.data())->Status = LOG_STATUS_RESTART;
      LogSetPageMarkers(page.data(), LogHdr(page.data())->pageLsn);
    }
    WritePage(static_cast<uint32_t>(p), page);
  }
  for (int p : c.newer) WritePage(static_cast<uint32_t>(p), MakePage(address(p), kFullPage));
  ASSERT_EQ(Mount(), 0) << mountText_;
  const bool cut = c.lastGood == c.open;
  EXPECT_EQ(Has(mountText_, "truncated at page " + std::to_string(c.lastGood) + ","), cut) << mountText_;
  EXPECT_EQ(LsnValue(LogAnchor()->headLsn), address(c.lastGood) + 0x1000 + 16);
  if (!cut) return;
  EXPECT_EQ(PageLsnOf(ReadVolumePage(static_cast<uint32_t>(c.open))), address(c.open) + 16 + 300);
  for (int p = c.open + 1; p <= c.runTo; ++p) EXPECT_EQ(PageLsnOf(ReadVolumePage(static_cast<uint32_t>(p))), 0u) << p;
  for (int p : c.newer) EXPECT_EQ(PageLsnOf(ReadVolumePage(static_cast<uint32_t>(p))), 0u) << p;
  // Mounted again, nothing more is cut.
  Remount();
  ASSERT_EQ(Mount(), 0) << mountText_;
  EXPECT_FALSE(Has(mountText_, "Partial Write")) << mountText_;
  EXPECT_EQ(LsnValue(LogAnchor()->headLsn), address(c.lastGood) + 0x1000 + 16);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogStalePage,
    ::testing::Values(
        // The batch began on the last page of slot 0 and went on in slot 1,
        // whose pages reached the volume first.
        StaleCase{"LastPageOfTheSlotBeforeANewSlot", 255, 255, false, {256, 257}, 255},
        // The same within the pages the head search reads as one block.
        StaleCase{"InsideTheBlock", 12, 9, false, {}, 9},
        // Pages between the stale page and the new slot still hold an
        // older round of the log.
        StaleCase{"OlderPagesBeforeANewSlot", 230, 230, false, {256, 257}, 230},
        // A start-up's head page follows the page it found last: whole.
        StaleCase{"FollowedByTheHeadPageOfAStartUp", 12, 9, true, {}, 12}),
    [](const ::testing::TestParamInfo<StaleCase>& info) { return info.param.name; });

struct ResidualCase {
  const char* name;
  int capacity;
  int newCapacity;
  int movePhase;
  int rc;
  const char* text;
  int storedNewCapacity;  // NewCapacity on the volume afterwards
};

class LogResidual : public LogInitTest, public ::testing::WithParamInterface<ResidualCase> {};

TEST_P(LogResidual, ResizeStateLeftByACrash) {
  const ResidualCase& c = GetParam();
  LogRestartRecord rr = Restart();
  rr.Capacity = c.capacity;
  rr.NewCapacity = c.newCapacity;
  rr.MovePhase = c.movePhase;
  rr.SourceSeg = c.movePhase != 0 ? 2 : -1;
  rr.TargetSeg = c.movePhase != 0 ? 3 : -1;
  PutRestart(rr);
  EXPECT_EQ(Mount(), c.rc) << mountText_;
  if (c.text != nullptr) {
    EXPECT_TRUE(Has(mountText_, c.text)) << mountText_;
  }
  EXPECT_EQ(Restart().NewCapacity, c.storedNewCapacity);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogResidual,
    ::testing::Values(
        // The extend had written its target but not grown the volume yet.
        ResidualCase{"ExtendBeforeTheVolumeGrew", 8, 12, 0, 0, nullptr, 8},
        ResidualCase{"VolumeMatchesNeither", 4, 12, 0, -1,
                     "LVM log capacity (8) does not match either old (4) or new (12) restart log capacity.", 12},
        ResidualCase{"SegmentMove", 8, 8, 1, -1,
                     "Residual segment move operation present; Source Seg = 2, Target Seg = 3.", 8}),
    [](const ::testing::TestParamInfo<ResidualCase>& info) { return info.param.name; });

TEST_F(LogInitTest, TableBuildRefusesAResidualResize) {
  ASSERT_EQ(Mount(), 0) << mountText_;
  LogVars* logv = LogAnchor();
  PK_FREE(logv->segTable);
  logv->segTable = nullptr;
  logv->restart.NewCapacity = 12;
  int rc = 0;
  std::string text = dbtest::ConsoleDuring([&] { rc = LogBuildSegmentTable(); });
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(Has(text, "Residual extend/reduce operation present; NewCapacity = 12, Capacity = 8.")) << text;
}

TEST_F(LogInitTest, SegmentLookupAndAllocation) {
  ASSERT_EQ(Mount(), 0) << mountText_;
  LogVars* logv = LogAnchor();
  pkAcquireMutex(&logv->mutex);
  EXPECT_EQ(LogFindSegment(MakeLsn(0x1FF123)), 0);
  EXPECT_EQ(LogFindSegment(MakeLsn(0x200010)), -1);
  EXPECT_EQ(LogAllocSegment(MakeLsn(0x200010)), 1);
  EXPECT_EQ(LogFindSegment(MakeLsn(0x2FFFFF)), 1);
  EXPECT_EQ(logv->EmptySegs, 6);
  EXPECT_EQ(LsnValue(logv->segTable[1].BaseLsn), 0x200000u);
  pkReleaseMutex(&logv->mutex);
}

TEST_F(LogInitTest, SwitchesAndRestartRecordUpdate) {
  ASSERT_EQ(Mount(), 0) << mountText_;
  EXPECT_EQ(logIsLoggingOff(), 0);
  logTurnOffLogging();
  EXPECT_EQ(logIsLoggingOff(), 1);
  logTurnOnLogging();
  EXPECT_EQ(logIsLoggingOff(), 0);
  LogVars* logv = LogAnchor();
  pkAcquireMutex(&logv->mutex);
  logv->restart.consumedLsn = MakeLsn(0x345678);
  LogUpdateRestartRecord();
  pkReleaseMutex(&logv->mutex);
  EXPECT_EQ(LsnValue(Restart().consumedLsn), 0x345678u);
}

TEST_F(LogInitTest, ALogWithoutASegmentInUseIsNotMounted) {
  LogRestartRecord rr = Restart();
  rr.TruncBaseLsn = MakeLsn(0x500000);
  PutRestart(rr);
  EXPECT_EQ(Mount(), -1);
  EXPECT_TRUE(Has(mountText_, "No log segment in use")) << mountText_;
}

// The byte offsets on each copy of the log of the logical log pages given.
std::vector<int64_t> CopyOffsets(const std::vector<uint32_t>& pages) {
  std::vector<LvmBatchEntry> entries(pages.size());
  for (size_t i = 0; i < pages.size(); ++i) entries[i].page = pages[i];
  std::vector<uint32_t> phys(pages.size());
  int16_t copyIndex = -1;
  pkAcquireMutex(&LVMV->mutex);
  int end = lvm::NextCopySetRun(LvmGetLVPtr(LVM_LOG), entries.data(), 0, static_cast<int>(pages.size()),
                                phys.data(), &copyIndex);
  pkReleaseMutex(&LVMV->mutex);
  EXPECT_EQ(end, static_cast<int>(pages.size()));
  std::vector<int64_t> offsets;
  for (uint32_t p : phys) offsets.push_back(static_cast<int64_t>(p) * LVM_PAGE_SIZE);
  return offsets;
}

// A log on one copy of 69 MB (68 segment slots, more than a batch of the
// mount's reads), its files reached through BdTestIo.
class LogLargeMount : public LogMountFixture {
 protected:
  void SetUp() override {
    LogMountFixture::SetUp();
    saved_ = bdSetIo(io_.io());
    SetUpLog(69);
  }
  void TearDown() override {
    LogMountFixture::TearDown();  // closes the disks opened through io_
    bdSetIo(saved_);
  }
  // The log mounted again with the driver's gathered reads on, the
  // transfers recorded from the mount on.
  void MountGathering() {
    Remount();
    BdFaultPlan plan;
    plan.gatherReads = true;
    io_.setPlan(plan);
    io_.clearTransfers();
    ASSERT_EQ(Mount(), 0) << mountText_;
  }
  BdTestIo io_;
  BdIo saved_{};
};

// The byte offsets on the log's copy of the first page of each of its 68
// segment slots.
std::vector<int64_t> SlotOffsets() {
  std::vector<uint32_t> slotPages;
  for (int s = 0; s < 68; ++s) slotPages.push_back(static_cast<uint32_t>(s * LOG_SEGMENT_PAGES));
  return CopyOffsets(slotPages);
}

// The segment table of the 69 MB log with only its first slot in use.
void ExpectTheFreshTable() {
  LogVars* logv = LogAnchor();
  ASSERT_EQ(logv->SegTableSize, 68);
  EXPECT_EQ(logv->segTable[0].state, LOG_SEG_INUSE);
  EXPECT_EQ(LsnValue(logv->segTable[0].BaseLsn), 0x100000u);
  EXPECT_EQ(logv->EmptySegs, 67);
}

// Each slot's first page announced before the first of them was read,
// each read by a transfer of its own.
void ExpectSlotsAnnouncedBeforeTheFirstRead(BdTestIo& io, const std::string& log) {
  const std::vector<int64_t> offsets = SlotOffsets();
  const std::vector<BdTransferRecord> transfers = io.transfers();
  size_t firstRead = transfers.size();
  for (size_t t = 0; t < transfers.size() && firstRead == transfers.size(); ++t) {
    const BdTransferRecord& r = transfers[t];
    if (r.operation != BD_READ || r.path != log) continue;
    for (int64_t at : offsets)
      if (r.offset <= at && at < r.offset + r.bytes) firstRead = t;
  }
  ASSERT_LT(firstRead, transfers.size()) << "no slot page was read";
  for (const BdTransferRecord& r : transfers) EXPECT_EQ(r.gathered, 0) << "a read gathered at " << r.offset;
  const std::vector<BdAnnouncement> announced = io.announcements();
  for (size_t s = 0; s < offsets.size(); ++s) {
    bool before = false;
    for (const BdAnnouncement& a : announced)
      before = before || (a.path == log && a.offset <= offsets[s] && offsets[s] < a.offset + a.length &&
                          a.transfersBefore <= firstRead);
    EXPECT_TRUE(before) << "slot " << s << " not announced before the first slot read";
  }
}

// Where reads are not gathered, the mount announces the first page of
// every segment slot before it reads the first of them, so that the system
// fetches them all together rather than one batch of 64 after the other;
// the table is built as before.
TEST_F(LogLargeMount, TheMountAnnouncesEverySlotsFirstPageBeforeItReadsOne) {
  Remount();
  io_.clearTransfers();
  ASSERT_EQ(Mount(), 0) << mountText_;
  ExpectTheFreshTable();
  ExpectSlotsAnnouncedBeforeTheFirstRead(io_, log_);
}

// With gathered reads the first pages of all the slots are read in one
// gathered call, on a descriptor of the log's file of its own (opened past
// the system's cache), with nothing announced or given up for them; the
// table is the same, and the head search then reads as before.
TEST_F(LogLargeMount, TheMountReadsEverySlotsFirstPageInOneGatheredCall) {
  WriteRun(100);
  ASSERT_NO_FATAL_FAILURE(MountGathering());
  ExpectTheFreshTable();
  EXPECT_EQ(LsnValue(LogAnchor()->headLsn), 0x100000u + 101 * 0x1000 + 16);

  const std::vector<int64_t> offsets = SlotOffsets();
  const std::vector<BdTransferRecord> transfers = io_.transfers();
  std::vector<int> callOf(offsets.size(), -1);
  for (const BdTransferRecord& r : transfers) {
    if (r.operation != BD_READ || r.path != log_) continue;
    for (size_t s = 0; s < offsets.size(); ++s) {
      if (r.offset > offsets[s] || offsets[s] >= r.offset + r.bytes) continue;
      // Slot 0's first page is also the start of the head search's block.
      if (s == 0 && r.gathered == 0) continue;
      EXPECT_NE(r.gathered, 0) << "slot " << s << " read by a transfer of its own";
      EXPECT_EQ(r.moved, LVM_PAGE_SIZE) << "slot " << s;
      EXPECT_EQ(callOf[s], -1) << "slot " << s << " read twice";
      callOf[s] = r.gathered;
    }
  }
  for (size_t s = 0; s < offsets.size(); ++s) EXPECT_EQ(callOf[s], callOf[0]) << "slot " << s;
  EXPECT_GT(callOf[0], 0);
  for (const BdAnnouncement& a : io_.announcements())
    for (size_t s = 1; s < offsets.size(); ++s)
      EXPECT_FALSE(a.path == log_ && a.offset <= offsets[s] && offsets[s] < a.offset + a.length)
          << "slot " << s << " announced";
  for (const BdAnnouncement& a : io_.givenUp())
    for (size_t s = 0; s < offsets.size(); ++s)
      EXPECT_FALSE(a.path == log_ && a.offset <= offsets[s] && offsets[s] < a.offset + a.length)
          << "slot " << s << " given up";
}

// A slot's first page that fails a check of the volume manager (here its
// page address) is not taken from the gathered read: the slots are read
// again as without it, and the mount meets and reports the damage alike.
TEST_F(LogLargeMount, ASlotPageThatFailsACheckIsReadAgainAsWithoutGatheredReads) {
  const int64_t at = SlotOffsets()[5];
  for (bool gather : {false, true}) {
    SCOPED_TRACE(gather ? "gathered" : "one by one");
    Remount();
    // The page address a copy keeps in the page's trailer, another one.
    int fd = open(log_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> raw(LVM_PAGE_SIZE);
    ASSERT_EQ(pread(fd, raw.data(), raw.size(), at), static_cast<ssize_t>(raw.size()));
    const std::vector<unsigned char> sound = raw;
    LvmSetPageAddr(raw.data(), 7 * LOG_SEGMENT_PAGES);
    ASSERT_EQ(pwrite(fd, raw.data(), raw.size(), at), static_cast<ssize_t>(raw.size()));
    Remount();
    BdFaultPlan plan;
    plan.gatherReads = gather;
    io_.setPlan(plan);
    io_.clearTransfers();
    EXPECT_EQ(Mount(), -1) << mountText_;
    EXPECT_TRUE(Has(mountText_, "BQX0209E")) << mountText_;
    EXPECT_TRUE(Has(mountText_, "Error 3 reading 64 pages from page 0, offset 256.")) << mountText_;
    // The page read in the gathered call, and again on its own.
    int gathered = 0, alone = 0;
    for (const BdTransferRecord& r : io_.transfers())
      if (r.path == log_ && r.offset <= at && at < r.offset + r.bytes) ++(r.gathered != 0 ? gathered : alone);
    EXPECT_EQ(gathered, gather ? 1 : 0);
    EXPECT_GE(alone, 1);
    LogReleaseForTest();
    ASSERT_EQ(pwrite(fd, sound.data(), sound.size(), at), static_cast<ssize_t>(sound.size()));
    close(fd);
  }
}

// A log of 259 slots: the pages its mount reads the slots' first pages
// into (259, about 1 MB) hold the read-ahead ring of a scan of a few
// megabytes (4 batches of 64 pages, 1 MB).
class LogSlotPagesRing : public LogLargeMount {
 protected:
  void SetUp() override {
    LogMountFixture::SetUp();
    saved_ = bdSetIo(io_.io());
    SetUpLog(260);
  }
};

// The recovery's first read-ahead ring is set in the memory the mount read
// the slots' first pages into, which the system has faulted in already,
// where a fresh ring is faulted in and cleared page by page on the
// restart's path. The scan hands out every record whole and in order
// either way; a mount that read its slots one by one keeps no pages, nor
// does one whose pages are fewer than the ring (a 69 MB log, below); and
// the kept pages are given up when the scan mode ends.
TEST_F(LogSlotPagesRing, TheFirstReadAheadRingIsSetInTheMountsSlotPages) {
  struct Case {
    const char* name;
    bool gather;
    int rings;
  } cases[] = {{"slots read together", true, 1}, {"slots read one by one", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Remount();
    BdFaultPlan plan;
    plan.gatherReads = c.gather;
    io_.setPlan(plan);
    ASSERT_EQ(Mount(), 0) << mountText_;
    LogVars* lv = LogAnchor();
    EXPECT_EQ(lv->mountArea != nullptr, c.gather);
    std::vector<Lsn> lsns;
    std::vector<int> lengths;
    for (int i = 0; i < 700; ++i) {
      const int length = 2000 + (i * 97) % 2900;
      std::vector<unsigned char> body(static_cast<size_t>(length));
      for (int b = 0; b < length; ++b) body[static_cast<size_t>(b)] = static_cast<unsigned char>(i * 7 + b);
      Lsn lsn{};
      ASSERT_EQ(logWrite(LOG_OWNER_DB, body.data(), length, &lsn), 0);
      lsns.push_back(lsn);
      lengths.push_back(length);
    }
    const Lsn head = logHeadLsn();
    logForce(head);
    logBeginScanMode();
    logOpenScanAhead(lsns[0], head);
    std::vector<unsigned char> body(8000);
    size_t good = 0;
    for (size_t i = 0; i < lsns.size(); ++i) {
      int owner = 0, length = 0;
      Lsn lsn{};
      int rc = logReadNext(body.data(), 8000, &owner, &length, &lsn);
      bool same = rc == 0 && LsnValue(lsn) == LsnValue(lsns[i]) && length == lengths[i];
      for (int b = 0; same && b < length; ++b) same = body[static_cast<size_t>(b)] == static_cast<unsigned char>(i * 7 + b);
      if (!same) break;
      ++good;
    }
    EXPECT_EQ(good, lsns.size());
    logCloseScan();
    EXPECT_EQ(lv->scanRingsKept, c.rings);
    logEndScanMode();
    EXPECT_EQ(lv->mountArea, nullptr);
    LogReleaseForTest();
  }
}

TEST_F(LogLargeMount, SlotPagesFewerThanTheRingAreNotTakenForIt) {
  ASSERT_NO_FATAL_FAILURE(MountGathering());
  LogVars* lv = LogAnchor();
  ASSERT_NE(lv->mountArea, nullptr);
  EXPECT_LT(lv->mountAreaBytes, size_t{4} * LOG_BATCH_PAGES * LOG_PAGE_SIZE);
  std::vector<unsigned char> body(3000, 0x5A);
  Lsn first{};
  for (int i = 0; i < 200; ++i) {
    Lsn lsn{};
    ASSERT_EQ(logWrite(LOG_OWNER_DB, body.data(), static_cast<int>(body.size()), &lsn), 0);
    if (i == 0) first = lsn;
  }
  const Lsn head = logHeadLsn();
  logForce(head);
  logBeginScanMode();
  logOpenScanAhead(first, head);
  int records = 0, owner = 0, length = 0;
  Lsn lsn{};
  std::vector<unsigned char> read(8000);
  while (logReadNext(read.data(), 8000, &owner, &length, &lsn) == 0) ++records;
  logCloseScan();
  EXPECT_EQ(records, 200);
  EXPECT_EQ(lv->scanRingsKept, 0);
  logEndScanMode();
  EXPECT_EQ(lv->mountArea, nullptr);
}

// The ring refused by the system (its setup call fails as where the kernel
// lacks it or forbids it): the driver reads as it did before gathered reads
// existed, the whole mount through. Runs in a child process, which refuses
// the call to all its threads for the rest of its life.
TEST(LogRingRefused, TheMountReadsTheSlotsAsWithoutGatheredReads) {
  zoztest::TempDir dir;
  zoztest::ProcOptions options;
  options.setEnv["ZOZ_LOG_RING_REFUSED"] = "1";
  options.setEnv["TMPDIR"] = dir.path();
  options.timeoutMs = 60000;
  zoztest::ProcResult r = zoztest::RunTestChild("LogLargeMountRingRefused.Child", options);
  ASSERT_FALSE(r.timedOut) << zoztest::Describe(r);
  EXPECT_EQ(r.status, 0) << zoztest::Describe(r);
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << zoztest::Describe(r);
}

// The child half: io_uring_setup answers ENOSYS to every thread of the
// process from before its volumes are opened.
class LogLargeMountRingRefused : public LogLargeMount {
 protected:
  void SetUp() override {
    if (std::getenv("ZOZ_LOG_RING_REFUSED") == nullptr) GTEST_SKIP() << "runs only as the refused ring test's child";
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    ASSERT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0) << std::strerror(errno);
    ASSERT_EQ(syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program), 0)
        << std::strerror(errno);
    child_ = true;
    LogLargeMount::SetUp();
  }
  void TearDown() override {
    if (child_) LogLargeMount::TearDown();
  }
  bool child_ = false;
};

TEST_F(LogLargeMountRingRefused, Child) {
  errno = 0;
  EXPECT_EQ(bd::RingRead(nullptr, 0), -1);
  EXPECT_EQ(errno, ENOSYS);
  ASSERT_NO_FATAL_FAILURE(MountGathering());
  ExpectTheFreshTable();
  ExpectSlotsAnnouncedBeforeTheFirstRead(io_, log_);
}

// The head search reads the block of 64 pages its samples point to and
// then, when the last write batch may have begun before that block, the
// pages of the slot before it. Both are announced before the block is
// read, so that the system fetches them together where the second read
// was a wait after the first; the head is found as before.
TEST_F(LogLargeMount, TheHeadSearchAnnouncesThePagesBeforeItsBlockBeforeItReadsTheBlock) {
  // Pages 1 to 100 of slot 0: the samples find page 64 and not 128, the
  // block 64..127 ends at page 100, and the search reads 36..63 after it.
  WriteRun(100);
  Remount();
  io_.clearTransfers();
  ASSERT_EQ(Mount(), 0) << mountText_;
  EXPECT_EQ(LsnValue(LogAnchor()->headLsn), 0x100000u + 101 * 0x1000 + 16);

  std::vector<uint32_t> blockPages, beforePages;
  for (uint32_t p = 64; p < 128; ++p) blockPages.push_back(p);
  for (uint32_t p = 36; p < 64; ++p) beforePages.push_back(p);
  const std::vector<int64_t> block = CopyOffsets(blockPages);
  const std::vector<int64_t> before = CopyOffsets(beforePages);
  const std::vector<BdTransferRecord> transfers = io_.transfers();
  // The read of the block (the first read of the log that covers page 64
  // and no slot's first page) and the read of the pages before it, after.
  size_t blockRead = transfers.size(), beforeRead = transfers.size();
  for (size_t t = 0; t < transfers.size(); ++t) {
    const BdTransferRecord& r = transfers[t];
    if (r.operation != BD_READ || r.path != log_) continue;
    if (blockRead == transfers.size() && r.offset <= block[0] && block[0] < r.offset + r.bytes &&
        r.bytes > LVM_PAGE_SIZE)
      blockRead = t;
    else if (blockRead < t && r.offset <= before[0] && before[0] < r.offset + r.bytes)
      beforeRead = t;
  }
  ASSERT_LT(blockRead, transfers.size()) << "the block was not read";
  ASSERT_LT(beforeRead, transfers.size()) << "the pages before the block were not read after it";
  const std::vector<BdAnnouncement> announced = io_.announcements();
  auto announcedBy = [&](int64_t at, size_t read) {
    for (const BdAnnouncement& a : announced)
      if (a.path == log_ && a.offset <= at && at < a.offset + a.length && a.transfersBefore <= read) return true;
    return false;
  };
  for (size_t i = 0; i < before.size(); ++i)
    EXPECT_TRUE(announcedBy(before[i], blockRead)) << "page " << beforePages[i] << " not announced before the block read";
  for (size_t i = 0; i < block.size(); ++i)
    EXPECT_TRUE(announcedBy(block[i], blockRead)) << "page " << blockPages[i] << " not announced before its read";
}

// A log on two synchronised copies, its files reached through BdTestIo.
class LogMirroredMount : public LogMountFixture {
 protected:
  void SetUp() override {
    LogMountFixture::SetUp();
    ASSERT_EQ(procInit(), 0);  // the new copy is synchronised by a background process
    saved_ = bdSetIo(io_.io());
    SetUpLog();
    if (HasFatalFailure()) return;
    mirror_ = Volume("log1m.dsm", 9, true);
    int32_t pid = -1, diff = -1;
    ASSERT_EQ(lvmAddCopy(LVM_LOG, mirror_.c_str(), log_.c_str(), 0, &pid, &diff), LVM_OK);
    ASSERT_TRUE(WaitCopySynchronised(mirror_)) << "the new copy did not synchronise";
  }
  void TearDown() override {
    LogMountFixture::TearDown();  // closes the disks opened through io_
    bdSetIo(saved_);
  }
  // The byte offsets on each copy of the logical log pages given.
  static std::vector<int64_t> Offsets(const std::vector<uint32_t>& pages) { return CopyOffsets(pages); }
  BdTestIo io_;
  BdIo saved_{};
  std::string mirror_;
};

// The mount reads the first page of every segment slot for the segment
// table and then gives exactly those pages up from the system's cache, on
// each copy of the log: left cached, they cut the recovery's sequential
// read of the log into short runs. Each page given up was read from that
// copy before, nothing else is given up, and the table is built as before.
TEST_F(LogMirroredMount, TheMountGivesUpTheSlotPagesItReadOnEachCopy) {
  Remount();
  io_.clearTransfers();
  ASSERT_EQ(Mount(), 0) << mountText_;
  LogVars* logv = LogAnchor();
  ASSERT_EQ(logv->SegTableSize, 8);
  EXPECT_EQ(logv->segTable[0].state, LOG_SEG_INUSE);
  EXPECT_EQ(logv->EmptySegs, 7);

  std::vector<uint32_t> slotPages;
  for (int s = 0; s < 8; ++s) slotPages.push_back(static_cast<uint32_t>(s * LOG_SEGMENT_PAGES));
  std::vector<int64_t> expected = Offsets(slotPages);
  std::sort(expected.begin(), expected.end());
  std::vector<BdAnnouncement> given = io_.givenUp();
  std::vector<BdTransferRecord> transfers = io_.transfers();
  for (const std::string& copy : {log_, mirror_}) {
    std::vector<int64_t> offsets;
    for (const BdAnnouncement& g : given) {
      if (g.path != copy) continue;
      EXPECT_EQ(g.length, LVM_PAGE_SIZE) << copy << " at " << g.offset;
      offsets.push_back(g.offset);
      bool readBefore = false;
      for (size_t t = 0; t < g.transfersBefore && t < transfers.size() && !readBefore; ++t) {
        const BdTransferRecord& r = transfers[t];
        readBefore = r.operation == BD_READ && r.path == copy && r.offset <= g.offset && g.offset < r.offset + r.bytes;
      }
      EXPECT_TRUE(readBefore) << copy << " gave up " << g.offset << " before reading it";
    }
    std::sort(offsets.begin(), offsets.end());
    EXPECT_EQ(offsets, expected) << copy;
  }
  for (const BdAnnouncement& g : given)
    EXPECT_TRUE(g.path == log_ || g.path == mirror_) << g.path << " at " << g.offset;
}

// A mounted log's anchor built by hand: two slots, segment 1 in slot 0.
class LogSegmentDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbtest::InitServices();
    std::memset(&logv_, 0, sizeof(logv_));
    pkCreateMutex(&logv_.mutex);
    logv_.printMode = 1;
    segs_[0] = LogSegEntry{MakeLsn(0x100000), LOG_SEG_INUSE};
    segs_[1] = LogSegEntry{MakeLsn(0), LOG_SEG_EMPTY};
    logv_.segTable = segs_;
    logv_.SegTableSize = 2;
    logv_.EmptySegs = 1;
    logv_.restart.TruncBaseLsn = MakeLsn(0x100000);
    LogSetAnchor(&logv_);
  }
  void TearDown() override {
    LogSetAnchor(nullptr);
    pkDestroyMutex(&logv_.mutex);
  }
  LogVars logv_;
  LogSegEntry segs_[2];
};

// The child half: a broken use of the segment table (ZOZ_STOP_CASE "find":
// a lookup below the truncation base; "alloc": a second segment in the
// slot of the one in use) must stop the process.
TEST_F(LogSegmentDeathTest, StopChild) {
  if (!dbtest::EnterCrashChild()) GTEST_SKIP() << "runs only as the stop test's child";
  std::string which = std::getenv("ZOZ_STOP_CASE");
  pkAcquireMutex(&logv_.mutex);
  if (which == "find") {
    LogFindSegment(MakeLsn(0x0FF000));
  } else {
    EXPECT_EQ(LogAllocSegment(MakeLsn(0x200010)), 1);
    LogAllocSegment(MakeLsn(0x300000));
  }
  pkReleaseMutex(&logv_.mutex);
  ADD_FAILURE() << "the process went on after the broken use (" << which << ")";
}

// Runs the child half for `which` (a fresh process): whether a signal (a
// fatal stop ends the process by SIGABRT) ended it within a bound.
::testing::AssertionResult StopsTheProcess(const std::string& which) {
  zoztest::TempDir scratch;
  zoztest::ProcResult child = zoztest::RunTestChild(
      "LogSegmentDeathTest.StopChild", dbtest::CrashChildOptions(scratch.path(), {{"ZOZ_STOP_CASE", which}}, 20000));
  if (child.signal != 0 && !child.timedOut) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << which << ": " << zoztest::Describe(child);
}

TEST_F(LogSegmentDeathTest, BrokenSegmentUseStopsTheProcess) {
  EXPECT_TRUE(StopsTheProcess("find"));
  pkAcquireMutex(&logv_.mutex);
  EXPECT_EQ(LogAllocSegment(MakeLsn(0x200010)), 1);
  pkReleaseMutex(&logv_.mutex);
  EXPECT_TRUE(StopsTheProcess("alloc"));
  // A lookup at or above the truncation base only answers.
  pkAcquireMutex(&logv_.mutex);
  EXPECT_EQ(LogFindSegment(MakeLsn(0x300000)), -1);
  pkReleaseMutex(&logv_.mutex);
}

}  // namespace
