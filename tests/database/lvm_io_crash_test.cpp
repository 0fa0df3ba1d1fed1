// Mirrored writes under failure, on real volume files through real disk
// server threads: every copy of two- and three-copy sets in both write modes,
// a copy whose Nth write fails, a page torn by a crash and repaired by the
// verifying read, and restart records that survive a process killed right
// after writing them.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "database/bd.h"
#include "database/lvm.h"
#include "database/lvm_disk.h"
#include "database/lvm_io.h"
#include "database/lvm_copy_int.h"
#include "database/lvm_int.h"
#include "database/lvm_io_int.h"
#include "kernel/proc.h"
#include "tests/database/lvm_init_test_support.h"
#include "tests/database/lvm_io_test_support.h"

namespace {

using lvmio::LvmIoFixture;

class LvmIoCrash : public LvmIoFixture {
 protected:
  // One page write through the public call, the LVMV mutex released.
  int WritePage(int lvId, uint32_t page, std::vector<unsigned char>* buffer, std::string* console = nullptr,
                uint16_t checkBit = 1) {
    int rc = -1;
    std::string text = Unlocked([&] { rc = lvmWrite(lvId, page, buffer->data(), checkBit); });
    if (console != nullptr) *console += text;
    return rc;
  }
  // The page's data bytes on the copy's file equal `page` (the trailer
  // holds the page address).
  ::testing::AssertionResult Holds(const LvmDiskDesc* disk, uint32_t logical, const std::vector<unsigned char>& page) {
    std::string stored = FilePage(disk, LVM_FIXED_PAGES + logical);
    if (stored.size() != LVM_PAGE_SIZE) return ::testing::AssertionFailure() << disk->name << " is short";
    const auto* p = reinterpret_cast<const unsigned char*>(stored.data());
    if (std::memcmp(p, page.data(), LVM_TRAILER_OFFSET) != 0)
      return ::testing::AssertionFailure() << disk->name << " page " << logical << " differs, version "
                                           << lvm::Get64(p);
    if (lvm::Get32(p + LVM_TRAILER_OFFSET) != logical)
      return ::testing::AssertionFailure() << disk->name << " page " << logical << " has address "
                                           << lvm::Get32(p + LVM_TRAILER_OFFSET);
    return ::testing::AssertionSuccess();
  }
  static uint64_t CkptNumOnFile(const std::string& page) {
    LvmCkptRecord record{};
    if (LvmDecodeCkptRecord(reinterpret_cast<const unsigned char*>(page.data()), &record) != LVM_OK) return 0;
    return record.ckptNum;
  }
};

TEST_F(LvmIoCrash, EveryCopyHoldsThePagesInBothWriteModes) {
  struct Case {
    int copies;
    int mode;
  } cases[] = {{2, LVM_WRITE_PARALLEL}, {2, LVM_WRITE_SEQUENTIAL}, {3, LVM_WRITE_PARALLEL}, {3, LVM_WRITE_SEQUENTIAL}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.copies) + " copies, mode " + std::to_string(c.mode));
    TearDown();
    SetUp();
    std::string prefix = "m" + std::to_string(n++) + "_";
    int16_t set = AddSet(prefix, LVM_DB, c.copies);
    ASSERT_GE(set, 0);
    Unlock();
    ASSERT_EQ(lvmSetWriteMode(LVM_DB, c.mode), LVM_OK);
    Lock();
    // A batch of scattered pages, then one page rewritten with a newer version.
    const uint32_t pages[] = {0, 1, 2, 500, 1023};
    std::vector<std::vector<unsigned char>> buffers;
    std::vector<LvmBatchEntry> entries(5);
    for (int i = 0; i < 5; ++i) {
      buffers.push_back(Page(static_cast<unsigned char>(0x30 + i), 10 + static_cast<uint64_t>(i)));
      entries[i].page = pages[i];
      entries[i].buffer = buffers[i].data();
      entries[i].checkBit = 1;
    }
    std::vector<std::vector<unsigned char>> expected = buffers;
    int rc = -1;
    Unlocked([&] { rc = lvmBatchWrite(LVM_DB, entries.data(), 5); });
    ASSERT_EQ(rc, LVM_OK);
    expected[3] = Page(0x77, 99);
    std::vector<unsigned char> newer = expected[3];
    ASSERT_EQ(WritePage(LVM_DB, 500, &newer), LVM_OK);
    for (int k = 0; k < c.copies; ++k) {
      EXPECT_EQ(Copy(set, k)->copyState, LVM_COPY_SYNCD) << k;
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(Holds(Copy(set, k), pages[i], expected[i])) << "copy " << k;
    }
  }
}

// The Nth write of one copy fails: the copy goes offline with a checkpoint
// to the others while another synchronised copy took the write; the write
// fails when the copy that failed was the last synchronised one.
TEST_F(LvmIoCrash, WriteErrorOnOneCopyTakesItOfflineUnlessItIsTheLastSynchronised) {
  struct Case {
    const char* name;
    int copies;
    int mode;
    int failing;   // copy slot whose Nth write fails
    int failAt;    // N
    int stale;     // copy slot marked stale beforehand, -1 none
    int rc;        // of the Nth write
    bool offline;  // the failing copy goes offline
  } cases[] = {
      {"second of two, first write", 2, LVM_WRITE_SEQUENTIAL, 1, 1, -1, LVM_OK, true},
      {"first of two, third write, parallel", 2, LVM_WRITE_PARALLEL, 0, 3, -1, LVM_OK, true},
      {"middle of three, second write", 3, LVM_WRITE_SEQUENTIAL, 1, 2, -1, LVM_OK, true},
      {"last of three, parallel", 3, LVM_WRITE_PARALLEL, 2, 2, -1, LVM_OK, true},
      {"last synchronised, the other stale", 2, LVM_WRITE_SEQUENTIAL, 0, 2, 1, LVM_WRITE_FAILED, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::string prefix = "e" + std::to_string(n++) + "_";
    int16_t set = AddSet(prefix, LVM_DB, c.copies);
    ASSERT_GE(set, 0);
    if (c.stale >= 0) Copy(set, c.stale)->copyState = LVM_COPY_STALE;
    Unlock();
    ASSERT_EQ(lvmSetWriteMode(LVM_DB, c.mode), LVM_OK);
    Lock();
    BdFaultPlan plan;
    plan.pathFilter = prefix + std::to_string(c.failing + 1);
    plan.failWriteAt = c.failAt;
    io_.setPlan(plan);
    io_.reset();

    std::string console;
    std::vector<std::vector<unsigned char>> written;
    for (int w = 1; w <= c.failAt; ++w) {
      written.push_back(Page(static_cast<unsigned char>(0x40 + w), static_cast<uint64_t>(w)));
      std::vector<unsigned char> buffer = written.back();
      int rc = WritePage(LVM_DB, static_cast<uint32_t>(10 * w), &buffer, &console);
      EXPECT_EQ(rc, w < c.failAt ? LVM_OK : c.rc) << "write " << w << console;
    }
    EXPECT_EQ(io_.faultsInjected(), 1);
    EXPECT_TRUE(Has(console, "BQX0252E")) << console;
    LvmDiskDesc* failing = Copy(set, c.failing);
    EXPECT_EQ(failing->copyState == LVM_COPY_OFFLINE, c.offline);
    EXPECT_EQ(Has(console, "BQX0203W"), c.offline) << console;
    EXPECT_EQ((failing->serverFlags & LVM_SERVER_STARTED) != 0, !c.offline);
    for (int k = 0; k < c.copies; ++k) {
      LvmDiskDesc* disk = Copy(set, k);
      if (k == c.failing) continue;
      if (c.offline) {
        // The checkpoint reached the copies left, with the copy offline in
        // their disk table.
        EXPECT_GE(CkptNumOnFile(FilePage(disk, LVM_RESTART_PAGE)), 1u) << k;
      }
      if (disk->copyState == LVM_COPY_SYNCD) {
        for (int w = 1; w <= c.failAt; ++w)
          EXPECT_TRUE(Holds(disk, static_cast<uint32_t>(10 * w), written[w - 1])) << "copy " << k;
      }
    }
    if (c.offline) {
      // Writes after it go to the copies left only and succeed.
      io_.clearTransfers();
      std::vector<unsigned char> later = Page(0x5E, 50);
      EXPECT_EQ(WritePage(LVM_DB, 77, &later), LVM_OK);
      for (const BdTransferRecord& r : io_.transfers()) EXPECT_NE(r.path, std::string(failing->name));
    }
  }
}

// A crash during the write of one copy leaves only the first k sectors of
// the new page there; the verifying read finds the copies differ, keeps the
// newest version and rewrites the torn copy.
TEST_F(LvmIoCrash, TornWriteOfOneCopyIsRepairedByTheVerifyingRead) {
  const int sectors[] = {0, 1, 3, 7};
  const int lvIds[] = {LVM_DB, LVM_LOG};
  int n = 0;
  for (int lvId : lvIds) {
    for (int k : sectors) {
      SCOPED_TRACE("lv " + std::to_string(lvId) + ", " + std::to_string(k) + " sectors kept");
      TearDown();
      SetUp();
      std::string prefix = "t" + std::to_string(n++) + "_";
      BdFaultPlan plan;
      plan.sectorSize = 512;  // eight sectors a page: the torn-write stamp matters
      io_.setPlan(plan);
      int16_t set = AddSet(prefix, lvId, 2);
      ASSERT_GE(set, 0);
      ASSERT_EQ(Copy(set, 1)->sectorsPerPage, 8);
      const uint32_t page = 40;
      std::vector<unsigned char> older = Page(0x11, 3);
      std::vector<unsigned char> buffer = older;
      // Each write of a page flips its check bit, as the callers do.
      ASSERT_EQ(WritePage(lvId, page, &buffer, nullptr, 0), LVM_OK);

      // The crash: the second copy keeps k sectors of the next write and
      // loses every write after it.
      plan.pathFilter = prefix + "2";
      plan.crashAtWrite = 1;
      plan.crashSectors = k;
      io_.setPlan(plan);
      io_.reset();
      std::vector<unsigned char> newer = Page(0x22, 4);
      buffer = newer;
      ASSERT_EQ(WritePage(lvId, page, &buffer, nullptr, 1), LVM_OK);
      ASSERT_TRUE(io_.crashed());
      ASSERT_FALSE(FilePage(Copy(set, 1), LVM_FIXED_PAGES + page) == FilePage(Copy(set, 0), LVM_FIXED_PAGES + page));

      // After the restart the files are written again.
      plan.crashAtWrite = 0;
      plan.crashSectors = 0;
      io_.setPlan(plan);
      io_.reset();
      ASSERT_EQ(LVMV->lv[lvId - 1]->readMode, LVM_READ_VERIFY);
      std::vector<unsigned char> back(LVM_PAGE_SIZE, 0);
      uint16_t bit = 0;
      int rc = -1;
      std::string console = Unlocked([&] { rc = lvmRead(lvId, page, back.data(), &bit); });
      EXPECT_EQ(rc, LVM_OK) << console;
      EXPECT_EQ(std::memcmp(back.data(), newer.data(), LVM_TRAILER_OFFSET), 0) << "version " << lvm::Get64(back.data());
      EXPECT_EQ(bit, 1);
      EXPECT_GT(io_.writes(), 0);
      EXPECT_TRUE(FilePage(Copy(set, 0), LVM_FIXED_PAGES + page) == FilePage(Copy(set, 1), LVM_FIXED_PAGES + page))
          << console;
      // Nothing is left to repair.
      io_.reset();
      console = Unlocked([&] { rc = lvmRead(lvId, page, back.data(), &bit); });
      EXPECT_EQ(rc, LVM_OK);
      EXPECT_EQ(io_.writes(), 0) << console;
    }
  }
}

// ---------------------------------------------------------------------------
// Restart records and a process killed after writing one
// ---------------------------------------------------------------------------

class LvmRestartCrash : public lvminit::LvmStartFixture {
 protected:
  struct Record {
    int slot;
    std::vector<unsigned char> bytes;
    unsigned char seed;  // what Make drew the bytes from
  };
  static Record Make(int slot, int length, unsigned char seed) {
    Record r{slot, std::vector<unsigned char>(static_cast<size_t>(length)), seed};
    for (int i = 0; i < length; ++i) r.bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(seed + i * 13);
    return r;
  }

  // A child process starts the volume manager from the volume files, writes
  // the record and tells the parent, which kills it at once with SIGKILL.
  void WriteInChildAndKill(const Record& record) {
    dbtest::ChildPipe ready;
    zoztest::ProcOptions options = dbtest::CrashChildOptions(
        dir_.path(), {{"ZOZ_CRASH_SLOT", std::to_string(record.slot)},
                      {"ZOZ_CRASH_LENGTH", std::to_string(record.bytes.size())},
                      {"ZOZ_CRASH_SEED", std::to_string(record.seed)}});
    ready.passTo(&options);
    std::unique_ptr<zoztest::Process> child = zoztest::StartTestChild("LvmRestartCrash.WriteChild", options);
    ready.closeWriteEnd();
    char c = 0;
    int got = ready.readWithin(&c, 1, 30000);
    child->signal(SIGKILL);
    zoztest::ProcResult result = child->wait(10000);
    ASSERT_EQ(got, 1) << "the child never wrote slot " << record.slot << ": " << zoztest::Describe(result);
    ASSERT_EQ(c, 'w') << "the child could not start the volume manager or write slot " << record.slot;
    ASSERT_EQ(result.signal, SIGKILL) << zoztest::Describe(result);
  }

  // Starts the volume manager in this process and reads every record back.
  void ExpectReadBack(const std::vector<Record>& records) {
    ASSERT_EQ(lvmInit(0, 0, 0, 0), LVM_OK);
    for (const Record& r : records) {
      std::vector<unsigned char> back(r.bytes.size(), 0xEE);
      EXPECT_EQ(lvmReadRestartRecord(r.slot, back.data(), static_cast<int>(back.size())), LVM_OK) << r.slot;
      EXPECT_EQ(back, r.bytes) << "slot " << r.slot;
    }
    ASSERT_EQ(lvmHalt(), LVM_OK);
  }

  static ::testing::AssertionResult SlotOnFile(const std::string& path, const Record& r) {
    std::vector<unsigned char> page = FilePage(path, LVM_RESTART_PAGE);
    std::vector<unsigned char> back(r.bytes.size(), 0);
    int got = LvmGetRestartSlot(page.data(), r.slot, back.data(), static_cast<int>(back.size()));
    if (got != static_cast<int>(r.bytes.size()) || back != r.bytes)
      return ::testing::AssertionFailure() << path << " slot " << r.slot << " (" << got << " bytes)";
    return ::testing::AssertionSuccess();
  }
};

// The child half: in the parent's directory it starts the volume manager,
// writes the record Make(ZOZ_CRASH_SLOT, ZOZ_CRASH_LENGTH, ZOZ_CRASH_SEED),
// tells the parent and waits to be killed.
TEST_F(LvmRestartCrash, WriteChild) {
  if (!dbtest::EnterCrashChild()) GTEST_SKIP() << "runs only as the restart crash test's child";
  Record record = Make(static_cast<int>(dbtest::CrashSetting("ZOZ_CRASH_SLOT")),
                       static_cast<int>(dbtest::CrashSetting("ZOZ_CRASH_LENGTH")),
                       static_cast<unsigned char>(dbtest::CrashSetting("ZOZ_CRASH_SEED")));
  int rc = lvmInit(0, 0, 0, 0);
  if (rc == LVM_OK) rc = lvmWriteRestartRecord(record.slot, record.bytes.data(), static_cast<int>(record.bytes.size()));
  char c = rc == LVM_OK ? 'w' : 'f';
  ASSERT_EQ(write(dbtest::CrashPipeFd(), &c, 1), 1);
  for (int i = 0; i < 30000; ++i) pkDelayThread(1);
  ADD_FAILURE() << "never killed";
}

TEST_F(LvmRestartCrash, SlotWrittenBeforeAKillIsReadByTheNextProcess) {
  std::string log = Volume("log1.dsm", 9, true);
  std::string db = Volume("db1.dsm", 5, false);
  ASSERT_EQ(Install({log}, {db}), LVM_OK);
  ASSERT_EQ(lvmHalt(), LVM_OK);
  // Each round keeps what the rounds before it wrote; the last rewrites a
  // slot with a shorter record.
  const Record rounds[] = {Make(LVM_RESTART_TM, 36, 1), Make(LVM_RESTART_DB, 510, 7), Make(8, 1, 0x90),
                           Make(LVM_RESTART_INSTALL, 200, 3), Make(LVM_RESTART_TM, 12, 0x41)};
  std::vector<Record> expected;
  for (const Record& r : rounds) {
    SCOPED_TRACE("slot " + std::to_string(r.slot));
    WriteInChildAndKill(r);
    if (HasFatalFailure()) return;
    bool replaced = false;
    for (Record& e : expected)
      if (e.slot == r.slot) {
        // A shorter record leaves the rest of the slot as it was: compare
        // only what was written.
        e = r;
        replaced = true;
      }
    if (!replaced) expected.push_back(r);
    for (const std::string& path : {log, db}) EXPECT_TRUE(SlotOnFile(path, r));
    ExpectReadBack(expected);
    if (HasFatalFailure()) return;
  }
}

TEST_F(LvmRestartCrash, SlotOfACheckpointToTwoCopiesSurvivesAKill) {
  std::string log = Volume("log1.dsm", 9, true);
  std::string db = Volume("db1.dsm", 5, false);
  std::string mirror = Volume("db1m.dsm", 5, false);
  ASSERT_EQ(procInit(), 0);  // the new copy is synchronised by a background process
  ASSERT_EQ(Install({log}, {db}), LVM_OK);
  ASSERT_EQ(lvmHalt(), LVM_OK);
  ASSERT_EQ(lvmInit(0, 0, 0, 0), LVM_OK);
  int32_t pid = -1, diff = -1;
  ASSERT_EQ(lvmAddCopy(LVM_DB, mirror.c_str(), db.c_str(), 0, &pid, &diff), LVM_OK);
  ASSERT_TRUE(WaitCopySynchronised(mirror)) << "the new copy did not synchronise";
  ASSERT_EQ(lvmHalt(), LVM_OK);

  std::vector<Record> expected;
  const Record rounds[] = {Make(LVM_RESTART_TM, 64, 5), Make(LVM_RESTART_BACKUP, 510, 9)};
  for (const Record& r : rounds) {
    SCOPED_TRACE("slot " + std::to_string(r.slot));
    WriteInChildAndKill(r);
    if (HasFatalFailure()) return;
    expected.push_back(r);
    // Both copies of the database volume hold it, and so does the log.
    for (const std::string& path : {db, mirror, log}) EXPECT_TRUE(SlotOnFile(path, r));
    ExpectReadBack(expected);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
