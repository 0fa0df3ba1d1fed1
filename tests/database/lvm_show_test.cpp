// Tests of the volume manager's SHOW displays, its I/O statistics and the two
// offline tools (page display and page LSN map), on volumes formatted by the
// program's own formatter in a temporary directory, with records written by
// the real recovery log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/log.h"
#include "database/log_int.h"
#include "database/lvm.h"
#include "database/lvm_disk.h"
#include "database/lvm_io.h"
#include "database/lvm_int.h"
#include "kernel/proc.h"
#include "kernel/tr.h"
#include "tests/database/log_mount_test_support.h"

namespace {

class LvmShow : public logmount::LogMountFixture {
 protected:
  // One LOG volume and two database volumes of one partition each.
  void SetUpVolumes() {
    LogReleaseForTest();
    log_ = Volume("log1.dsm", 9, true);
    db_ = Volume("db1.dsm", 5, false);
    db2_ = Volume("db2.dsm", 5, false);
    ASSERT_EQ(Install({log_}, {db_, db2_}), LVM_OK);
  }
  // The text a SHOW entry writes to an output stream of its own (the
  // console would break the long path names of the volumes).
  static std::string Show(void (*entry)(OutputStream*)) {
    OutputStream* stream = nullptr;
    EXPECT_EQ(outOpenStream("AMENG", 0, &stream, 1), 0);
    if (stream == nullptr) return "<no stream>";
    entry(stream);
    outFlush(stream, 0, 0);
    std::string text;
    for (;;) {
      unsigned char head[3];
      if (outGetNext(stream, head, 1) != 0) break;
      if (head[0] == OUT_REC_END) {
        unsigned char rest[6];
        outGetNext(stream, rest, sizeof(rest));
        break;
      }
      EXPECT_EQ(head[0], OUT_REC_TEXT) << "only texts are expected";
      if (head[0] != OUT_REC_TEXT || outGetNext(stream, head + 1, 2) != 0) break;
      std::string chunk((head[1] << 8) | head[2], '\0');
      if (!chunk.empty() && outGetNext(stream, chunk.data(), static_cast<int>(chunk.size())) != 0) break;
      text += chunk;
    }
    outCloseStream(stream);
    return text;
  }
  // Writes `count` pages from `first` on, each filled with `fill` and
  // beginning with the page LSN given.
  static void WritePages(uint32_t first, int count, unsigned char fill, uint64_t pageLsn) {
    std::vector<std::vector<unsigned char>> pages(count, std::vector<unsigned char>(LVM_PAGE_SIZE, fill));
    std::vector<LvmBatchEntry> entries(count);
    for (int i = 0; i < count; ++i) {
      lvm::Put64(pages[i].data(), pageLsn);
      entries[i] = LvmBatchEntry{};
      entries[i].page = first + static_cast<uint32_t>(i);
      entries[i].buffer = pages[i].data();
    }
    ASSERT_EQ(lvmBatchWrite(LVM_DB, entries.data(), count), LVM_OK);
  }
  static std::string Text(Lsn lsn) {
    char text[64];
    return logPrtLsn(lsn, text);
  }

  std::string db2_;
};

// Trace class INSTR on for the life of the guard.
class InstrOn {
 public:
  InstrOn() {
    EXPECT_EQ(TrInitMem(), 0);
    saved_ = Trace[TR_INSTR];
    Trace[TR_INSTR] = 1;
  }
  ~InstrOn() { Trace[TR_INSTR] = saved_; }

 private:
  unsigned char saved_ = 0;
};

TEST_F(LvmShow, TablesOfAnInstalledVolumeSet) {
  SetUpVolumes();
  if (HasFatalFailure()) return;
  std::string all = Show(lvmShowLvm);

  // Fixed area: the table limits and the pages that hold them.
  EXPECT_TRUE(Has(all, "LVM fixed storage area capacities:")) << all;
  EXPECT_TRUE(Has(all, "6 pages allocated; 145 entries/page; 870 total entries.")) << all;
  EXPECT_TRUE(Has(all, "200 pages allocated; 678 entries/page; 135796 total entries;")) << all;
  EXPECT_TRUE(Has(all, "Maximum possible DB LP Table size: 530.5 Gb.")) << all;
  EXPECT_TRUE(Has(all, "Maximum possible LOG 1 LP Table size: 13.2 Gb.")) << all;

  // Volume usage: each database volume has its one partition in use; LOG2
  // has no partition and no section.
  EXPECT_TRUE(Has(all, "DB Volume Usage:")) << all;
  char line[256];
  std::snprintf(line, sizeof(line), "%-26s  %6.1f  %6d  %6d  %6d  %5.1f%%", db2_.c_str(), 4.0, 1, 1, 0, 100.0);
  EXPECT_TRUE(Has(all, line)) << all;
  EXPECT_TRUE(Has(all, "LOG Volume Usage:")) << all;
  std::snprintf(line, sizeof(line), "%-26s  %6.1f  %6d  %6d  %6d  %5.1f%%", log_.c_str(), 8.0, 2, 2, 0, 100.0);
  EXPECT_TRUE(Has(all, line)) << all;
  EXPECT_FALSE(Has(all, "LOG2 Volume Usage")) << all;

  // Disk table: one line per volume copy, empty slots marked.
  pkAcquireMutex(&LVMV->mutex);
  LvmDiskDesc* second = LvmFindDisk(db2_.c_str());
  int16_t slot = -1, set = -1;
  int sector = 0, capacity = 0;
  if (second != nullptr) {
    slot = second->diskIndex;
    set = second->copyIndex;
    sector = second->sectorSize;
    capacity = second->capacity;
  }
  pkReleaseMutex(&LVMV->mutex);
  ASSERT_NE(second, nullptr);
  std::snprintf(line, sizeof(line), "%4d %3d %4s %4d %4d %8d %5d %4d %4s %#4X %3d %s", slot, set, "DB", sector, 4096,
                capacity, 1, capacity - 1024, "Sync", LVM_SERVER_STARTED | LVM_SERVER_DISK_OPEN, 0, db2_.c_str());
  std::string disks = Show(lvmShowDisk);
  EXPECT_TRUE(Has(disks, line)) << disks;
  EXPECT_TRUE(Has(disks, "   9   -    -    -    -        -     -    -    -    -   - -")) << disks;

  // Copy table: the set with its one copy and two empty copy slots.
  std::string copies = Show(lvmShowCopy);
  std::snprintf(line, sizeof(line), "%3d %4s %6d %#4X %s(%d) <null> <null>", set, "DB", 1, 0, db2_.c_str(), slot);
  EXPECT_TRUE(Has(copies, line)) << copies;
  EXPECT_TRUE(Has(copies, "  9    -      -    - -")) << copies;

  // Partition tables, with a status byte no partition may carry.
  std::string lp = Show(lvmShowLP);
  EXPECT_TRUE(Has(lp, "++++++++ DB Logical Partition Information ++++++++")) << lp;
  EXPECT_TRUE(Has(lp, "LV Status: OK")) << lp;
  std::snprintf(line, sizeof(line), "%5d  %5d  %5d  %s", 1, set, 0, "Allocated");
  EXPECT_TRUE(Has(lp, line)) << lp;
  EXPECT_FALSE(Has(lp, "LOG2 Logical Partition")) << lp;
  pkAcquireMutex(&LVMV->mutex);
  LvmLVDesc* dbLv = LvmGetLVPtr(LVM_DB);
  int first = dbLv->lpTable[0].copyIndex;
  dbLv->lpTable[0].status = 0x20;
  dbLv->opStatus = LVM_EXTEND_IN_PROGRESS;
  pkReleaseMutex(&LVMV->mutex);
  lp = Show(lvmShowLP);
  pkAcquireMutex(&LVMV->mutex);
  dbLv->lpTable[0].status = LVM_LP_ALLOCATED;
  dbLv->opStatus = 0;
  pkReleaseMutex(&LVMV->mutex);
  EXPECT_TRUE(Has(lp, "LV Status: Extend in progress")) << lp;
  std::snprintf(line, sizeof(line), "%5d  %5d  %5d  %s", 0, first, 0, "Unknown status");
  EXPECT_TRUE(Has(lp, line)) << lp;

  // Checkpoint record and the page shadow line (shadowing is off).
  LvmCkptRecord record{};
  pkAcquireMutex(&LVMV->mutex);
  int decoded = LvmDecodeCkptRecord(LVMV->restartPage, &record);
  pkReleaseMutex(&LVMV->mutex);
  ASSERT_EQ(decoded, 0);
  std::string ckpt = Show(lvmShowCkpt);
  EXPECT_TRUE(Has(ckpt, "LVM version Id:             90")) << ckpt;
  EXPECT_TRUE(Has(ckpt, "Current checkpoint number:  " + std::to_string(record.ckptNum))) << ckpt;
  EXPECT_TRUE(Has(ckpt, "Last write sequence number: " + std::to_string(record.writeSeq))) << ckpt;
  EXPECT_TRUE(Has(all, "DB Page Shadow:  Enabled False, InError False")) << all;

  // Without a volume manager the displays print nothing.
  lvmHalt();
  lvm::ReleaseForTest();
  EXPECT_EQ(Show(lvmShowLvm), "");
  EXPECT_EQ(Show(lvmShowIOStats), "");
}

TEST_F(LvmShow, MirrorCopyIsShownInItsSetAndCountedOnBothDisks) {
  ASSERT_EQ(procInit(), 0);  // the new copy is synchronised by a background process
  SetUpVolumes();
  if (HasFatalFailure()) return;
  std::string mirror = Volume("db1m.dsm", 5, false);
  int32_t pid = -1, diff = -1;
  ASSERT_EQ(lvmAddCopy(LVM_DB, mirror.c_str(), db_.c_str(), 0, &pid, &diff), LVM_OK);
  ASSERT_TRUE(WaitCopySynchronised(mirror)) << "the new copy did not synchronise";
  pkAcquireMutex(&LVMV->mutex);
  int16_t slot = LvmFindDisk(mirror.c_str())->diskIndex;
  int16_t first = LvmFindDisk(db_.c_str())->diskIndex;
  pkReleaseMutex(&LVMV->mutex);

  std::string volumes = Show(lvmShowVols);
  char line[256];
  for (const std::string& name : {db_, mirror}) {
    std::snprintf(line, sizeof(line), "%-26s  %6.1f  %6d  %6d  %6d  %5.1f%%", name.c_str(), 4.0, 1, 1, 0, 100.0);
    EXPECT_TRUE(Has(volumes, line)) << volumes;
  }
  std::string copies = Show(lvmShowCopy);
  std::snprintf(line, sizeof(line), "%6d %#4X %s(%d) %s(%d) <null>", 2, 0, db_.c_str(), first, mirror.c_str(), slot);
  EXPECT_TRUE(Has(copies, line)) << copies;
}

TEST_F(LvmShow, IOStatisticsFollowTheInstrumentationAndTheReset) {
  SetUpVolumes();
  if (HasFatalFailure()) return;
  // Without INSTR nothing is sampled.
  WritePages(0, 4, 0x11, 0);
  if (HasFatalFailure()) return;
  EXPECT_EQ(Show(lvmShowIOStats), "");

  std::string text;
  {
    InstrOn instr;
    WritePages(0, 8, 0x22, 0);
    if (HasFatalFailure()) return;
    std::vector<unsigned char> page(LVM_PAGE_SIZE);
    for (uint32_t p : {0u, 1025u}) EXPECT_EQ(lvmOfflineReadPage(LVM_DB, p, page.data(), 0), 0);
    // Samples of a disk slot that holds no disk (a deleted volume) are left out.
    pkAcquireMutex(&LVMV->mutex);
    Sample(3.0, &LVMV->diskStats[7].readTime);
    LVMV->diskStats[7].readCount = 1;
    pkReleaseMutex(&LVMV->mutex);
    text = Show(lvmShowIOStats);
  }
  EXPECT_TRUE(Has(text, "LVM I/O statistics for the DB Logical Volume:")) << text;
  EXPECT_TRUE(Has(text, "Batch read time (ms):")) << text;
  EXPECT_TRUE(Has(text, "Total page reads=2, Read service time=")) << text;
  EXPECT_TRUE(Has(text, "Total page writes=8, Write service time=")) << text;
  EXPECT_TRUE(Has(text, "Disk '" + db_ + "' read operations (ms):")) << text;
  EXPECT_TRUE(Has(text, "Disk '" + db2_ + "' read operations (ms):")) << text;
  EXPECT_TRUE(Has(text, "Disk '" + db_ + "' write operations (ms):")) << text;
  EXPECT_TRUE(Has(text, ", OPs=8")) << text;
  EXPECT_FALSE(Has(text, "Disk '" + db2_ + "' write operations")) << text;
  EXPECT_EQ(text.find("Disk '" + db_ + "' read"), text.rfind("Disk '" + db_ + "' read")) << text;
  EXPECT_FALSE(Has(text, "LOG Logical Volume")) << text;

  lvmShowReset(nullptr);
  EXPECT_EQ(Show(lvmShowIOStats), "");
  pkAcquireMutex(&LVMV->mutex);
  EXPECT_EQ(LVMV->diskStats[7].readTime.count, 0);
  EXPECT_EQ(LvmGetLVPtr(LVM_DB)->stats.pagesWritten, 0u);
  pkReleaseMutex(&LVMV->mutex);
}

TEST_F(LvmShow, OfflineReadReturnsAndDisplaysThePageAsStored) {
  SetUpVolumes();
  if (HasFatalFailure()) return;
  WritePages(7, 1, 0x5A, 0x0102030405060708ull);
  if (HasFatalFailure()) return;

  std::vector<unsigned char> page(LVM_PAGE_SIZE, 0);
  EXPECT_EQ(lvmOfflineReadPage(LVM_DB, 7, page.data(), 0), 0);
  EXPECT_EQ(lvm::Get64(page.data()), 0x0102030405060708ull);
  EXPECT_EQ(page[100], 0x5A);

  std::string shown = dbtest::ConsoleDuring([] { EXPECT_EQ(lvmOfflineReadPage(LVM_DB, 7, nullptr, 1), 0); });
  EXPECT_TRUE(Has(shown, "Displaying Page 7 for DB.")) << shown;
  EXPECT_TRUE(Has(shown, "5A5A5A5A")) << shown;
  shown = dbtest::ConsoleDuring([] { EXPECT_EQ(lvmOfflineReadPage(LVM_LOG, 0, nullptr, 1), 0); });
  EXPECT_TRUE(Has(shown, "Displaying Page 0 for LOG.")) << shown;

  // A page that lies in no allocated partition, and a bad volume id.
  shown = dbtest::ConsoleDuring([] { EXPECT_EQ(lvmOfflineReadPage(LVM_DB, 5000, nullptr, 1), 4); });
  EXPECT_TRUE(Has(shown, "Error 1 reading page 5000.")) << shown;
  EXPECT_FALSE(Has(shown, "Displaying")) << shown;
  EXPECT_EQ(lvmOfflineReadPage(7, 0, nullptr, 0), 4);

  // A page whose trailer names another page is still returned in NORMAL mode.
  ASSERT_EQ(lvmSetReadMode(LVM_DB, LVM_READ_NORMAL), 0);
  long physical = LVM_FIXED_PAGES + 7;
  std::vector<unsigned char> stored = FilePage(db_, physical);
  lvm::Put32(stored.data() + 4088, 99);
  PutFilePage(db_, physical, stored);
  std::fill(page.begin(), page.end(), 0);
  EXPECT_EQ(lvmOfflineReadPage(LVM_DB, 7, page.data(), 0), 0);
  EXPECT_EQ(page[100], 0x5A);
  EXPECT_EQ(lvm::Get32(page.data() + 4088), 99u);
  uint16_t checkBit = 0;
  EXPECT_NE(lvmRead(LVM_DB, 7, page.data(), &checkBit), 0);
}

TEST_F(LvmShow, LsnMapListsThePagesOfRealLogRecords) {
  SetUpVolumes();
  if (HasFatalFailure()) return;
  std::string text = dbtest::ConsoleDuring([&] { ASSERT_EQ(logFormat(nullptr), 0); });
  ASSERT_EQ(Mount(), 0) << mountText_;
  std::vector<Lsn> records;
  for (int i = 0; i < 3; ++i) {
    std::vector<unsigned char> body(300 + 1000 * i, static_cast<unsigned char>(i));
    Lsn lsn{};
    ASSERT_EQ(logWrite(LOG_OWNER_DB, body.data(), static_cast<int>(body.size()), &lsn), 0);
    records.push_back(lsn);
  }
  logForce(logHeadLsn());

  // Every assigned page unchanged since the format but three, which carry
  // the LSNs of the records (two pages the same one).
  int32_t assigned = lvmQueryAssigned(LVM_DB);
  ASSERT_EQ(assigned, 2048);
  for (int32_t p = 0; p < assigned; p += 64) WritePages(static_cast<uint32_t>(p), 64, 0, 0);
  const uint32_t pages[] = {3, 1030, 2047};
  WritePages(pages[0], 1, 1, LsnValue(records[0]));
  WritePages(pages[1], 1, 2, LsnValue(records[1]));
  WritePages(pages[2], 1, 3, LsnValue(records[1]));
  if (HasFatalFailure()) return;

  int rc = -1;
  text = dbtest::ConsoleDuring([&] { rc = lvmMapLsn(nullptr); });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(Has(text, "Pages with lsn 0.0.0 will not be displayed.")) << text;
  EXPECT_TRUE(Has(text, "DB Page 3 last updated with LSN " + Text(records[0]) + ".")) << text;
  EXPECT_TRUE(Has(text, "DB Page 1030 last updated with LSN " + Text(records[1]) + ".")) << text;
  EXPECT_TRUE(Has(text, "DB Page 2047 last updated with LSN " + Text(records[1]) + ".")) << text;
  EXPECT_FALSE(Has(text, "DB Page 4 ")) << text;

  text = dbtest::ConsoleDuring([&] { rc = lvmMapLsn(Text(records[1]).c_str()); });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(Has(text, "Search LSN " + Text(records[1]) + " found on page 1030.")) << text;
  EXPECT_TRUE(Has(text, "Search LSN " + Text(records[1]) + " found on page 2047.")) << text;
  EXPECT_FALSE(Has(text, "found on page 3.")) << text;
  EXPECT_FALSE(Has(text, "Pages with lsn")) << text;
  text = dbtest::ConsoleDuring([&] { rc = lvmMapLsn(Text(records[2]).c_str()); });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(Has(text, "found on page")) << text;

  // A database volume cut behind the volume manager's back stops the scan.
  ASSERT_EQ(truncate(db2_.c_str(), (LVM_FIXED_PAGES + 10) * static_cast<off_t>(LVM_PAGE_SIZE)), 0);
  text = dbtest::ConsoleDuring([&] { rc = lvmMapLsn(nullptr); });
  EXPECT_EQ(rc, 4);
  EXPECT_TRUE(Has(text, "Error reading database page 1034.")) << text;
  EXPECT_FALSE(Has(text, "DB Page 2047")) << text;

  // Without a volume manager there are no usage figures.
  LogReleaseForTest();
  lvmHalt();
  lvm::ReleaseForTest();
  text = dbtest::ConsoleDuring([&] { rc = lvmMapLsn(nullptr); });
  EXPECT_EQ(rc, 4);
  EXPECT_TRUE(Has(text, "Error getting db usage statistics.")) << text;
  text = dbtest::ConsoleDuring([&] { rc = lvmOfflineReadPage(LVM_DB, 3, nullptr, 1); });
  EXPECT_EQ(rc, 4);
  EXPECT_TRUE(Has(text, "Error 1 reading page 3.")) << text;
}

}  // namespace
