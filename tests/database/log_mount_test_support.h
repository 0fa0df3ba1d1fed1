// Helpers of the recovery log start-up and format tests: a LOG volume and a
// database volume installed in a temporary directory, the volume manager
// running in the test's process, the log formatted on it, and log pages
// written to and read from the volume directly.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "database/log_int.h"
#include "tests/database/lvm_init_test_support.h"
#include "database/lvm_io.h"

namespace logmount {

class LogMountFixture : public lvminit::LvmStartFixture {
 protected:
  // A LOG volume of `logMb` megabytes (9: two partitions, 8 segments).
  void SetUpLog(int logMb = 9, bool format = true) {
    LogReleaseForTest();
    log_ = Volume("log1.dsm", logMb, true);
    db_ = Volume("db1.dsm", 5, false);
    ASSERT_EQ(Install({log_}, {db_}), LVM_OK);
    if (format) {
      int rc = -9;
      formatText_ = dbtest::ConsoleDuring([&] { rc = logFormat(nullptr); });
      ASSERT_EQ(rc, 0) << formatText_;
    }
  }
  void TearDown() override {
    LogReleaseForTest();
    lvminit::LvmStartFixture::TearDown();
  }

  // Mounts the log: its result; the console text in mountText_.
  int Mount() {
    int rc = -9;
    mountText_ = dbtest::ConsoleDuring([&] { rc = logInit(16, 0, 0, 1); });
    return rc;
  }
  // Ends the mounted log and restarts the volume manager from the volumes.
  void Remount() {
    LogReleaseForTest();
    lvmHalt();
    LvmReleaseDBPageShadow();
    lvm::ReleaseForTest();
    int rc = -9;
    std::string text = dbtest::ConsoleDuring([&] { rc = lvmInit(0, 0, 0, 0); });
    ASSERT_EQ(rc, LVM_OK) << text;
  }

  static LogRestartRecord Restart() {
    LogRestartRecord rr{};
    EXPECT_EQ(lvmReadRestartRecord(LOG_RESTART_SLOT, &rr, sizeof(rr)), 0);
    return rr;
  }
  static void PutRestart(const LogRestartRecord& rr) {
    ASSERT_EQ(lvmWriteRestartRecord(LOG_RESTART_SLOT, &rr, sizeof(rr)), 0);
  }

  // Bytes past the header of a page the writer filled and left for the
  // next one (with or without markers): less than a record header's room
  // is left in it.
  static constexpr int kFullPage = 4064;

  // A written log page: data up to `used` bytes past the header (a page
  // followed by another one is full, kFullPage), markers set (when
  // `markers`), marker `torn` (0..7) left with an older value. Page 1 of
  // the first segment follows the page the format wrote: it is the head
  // page of the log's first start-up.
  static std::vector<unsigned char> MakePage(uint64_t pageAddress, int used, bool markers = true, int torn = -1) {
    std::vector<unsigned char> page(LOG_PAGE_SIZE, 0);
    LogInitEmptyPage(page.data());
    LogPageHdr* hdr = LogHdr(page.data());
    hdr->pageLsn = MakeLsn(pageAddress + LOG_PAGE_HEADER_SIZE + static_cast<uint64_t>(used));
    hdr->FirstRec = 0;
    hdr->LastRec = 0;
    if (pageAddress == 0x101000) hdr->Status = LOG_STATUS_RESTART;
    hdr->pageFlags = markers ? LOG_FLAG_MARKERS : 0;
    for (int i = 16; i < 16 + used && i < 496; ++i) page[i] = static_cast<unsigned char>(i);
    LogSetPageMarkers(page.data(), hdr->pageLsn);
    if (torn >= 0) {
      Lsn old = MakeLsn(pageAddress - LOG_PAGE_SIZE + 100);
      std::memcpy(LogGetPageMarker(page.data(), torn), &old, sizeof(old));
    }
    return page;
  }
  static void WritePage(uint32_t volumePage, std::vector<unsigned char> page) {
    ASSERT_EQ(lvmWrite(LVM_LOG, volumePage, page.data(), 0), 0) << volumePage;
  }
  static std::vector<unsigned char> ReadVolumePage(uint32_t volumePage) {
    std::vector<unsigned char> page(LOG_PAGE_SIZE, 0);
    uint16_t checkBit = 0;
    EXPECT_EQ(lvmRead(LVM_LOG, volumePage, page.data(), &checkBit), 0) << volumePage;
    return page;
  }
  static uint64_t PageLsnOf(const std::vector<unsigned char>& page) { return LsnValue(LogHdr(page.data())->pageLsn); }

  // Writes pages 1 .. count of slot 0 as a run of the log that continues the
  // formatted first page.
  static void WriteRun(int count) {
    for (int p = 1; p <= count; ++p) WritePage(static_cast<uint32_t>(p), MakePage(0x100000 + 0x1000 * p, kFullPage));
  }

  static bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

  std::string log_;
  std::string db_;
  std::string formatText_;
  std::string mountText_;
};

}  // namespace logmount
