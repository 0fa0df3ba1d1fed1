// Volume manager checkpoints, restart records and the volume list file, on
// real volume files through real disk server threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "database/bd.h"
#include "database/lvm.h"
#include "database/lvm_disk.h"
#include "database/lvm_io.h"
#include "database/lvm_int.h"
#include "tests/database/lvm_io_test_support.h"

namespace {

using lvmio::LvmIoFixture;

// These tests run checkpoints, restart record calls and the volume list rewrite against real
// volume files, then read pages back from the files so that the check does not rest on the tables
// in memory. The base fixture builds copy sets through AddSet, and its io_ records transfers and
// injects write or sync faults. Test bodies start with the fixture's lock held: the Lvm functions
// are called under it, while the lvm restart record calls are made between Unlock and Lock. A test
// that releases the lock takes it again before it ends.
class LvmCkpt : public LvmIoFixture {
 protected:
  // The checkpoint record of the copy's restart page on its volume.
  LvmCkptRecord StoredRecord(const LvmDiskDesc* disk) {
    std::string page = FilePage(disk, LVM_RESTART_PAGE);
    LvmCkptRecord record{};
    // EXPECT is used because a gtest ASSERT cannot stand in a function that returns a value. After
    // a failed decode the caller still gets a record, which started out zeroed.
    EXPECT_EQ(LvmDecodeCkptRecord(reinterpret_cast<const unsigned char*>(page.data()), &record), LVM_OK)
        << disk->name;
    return record;
  }
  std::string StoredPages(const LvmDiskDesc* disk, int first, int count) {
    std::string pages;
    for (int i = 0; i < count; ++i) pages += FilePage(disk, static_cast<uint32_t>(first + i));
    return pages;
  }
};

TEST_F(LvmCkpt, FullCheckpointWritesEveryTableAndNumbersTheCopies) {
  int16_t set = AddSet("full", LVM_DB, 2);
  int16_t logSet = AddSet("log", LVM_LOG);
  io_.reset();
  ASSERT_EQ(LvmCheckpoint(LVM_CKPT_ALL, 0), LVM_OK);
  const LvmDiskDesc* first = Copy(set, 0);
  const LvmDiskDesc* second = Copy(set, 1);
  LvmCkptRecord a = StoredRecord(first), b = StoredRecord(second);
  EXPECT_EQ(a.ckptNum, 1u);
  EXPECT_EQ(b.ckptNum, 1u);
  EXPECT_EQ(a.writeSeq, 1u);
  // Copies are numbered in the order they are written within one checkpoint, so the mirrors share
  // checkpoint number 1 but hold sequences 1 and 2.
  EXPECT_EQ(b.writeSeq, 2u);
  EXPECT_EQ(a.version, 90u);

  // The tables read back from the volume as they are in memory.
  std::string disks = StoredPages(second, LVM_DISK_TABLE_PAGE, 1);
  int slots = 0, entries = 0;
  LvmDiskTableRow rows[10];
  ASSERT_EQ(LvmParseDiskTablePages(reinterpret_cast<const unsigned char*>(disks.data()), 1, &slots, &entries, rows, 10),
            LVM_OK);
  // Three entries: the two mirrors of the DB set and the single log volume.
  EXPECT_EQ(entries, 3);
  EXPECT_EQ(LvmGetPageCkptNum(reinterpret_cast<const unsigned char*>(disks.data())), 1u);
  std::string db = StoredPages(first, LVM_DB_LPT_PAGE, 1);
  int32_t defined = 0, allocated = 0;
  LvmLPEntry lp[4];
  ASSERT_EQ(LvmParseLPTablePages(LVM_DB, reinterpret_cast<const unsigned char*>(db.data()), 1, &defined, &allocated,
                                 lp, 4),
            LVM_OK);
  EXPECT_EQ(defined, 1);
  EXPECT_EQ(allocated, 1);
  // The empty LOG2 partition table is still written as one page.
  std::string log2 = StoredPages(first, LVM_LOG2_LPT_PAGE, 1);
  // The table's title starts 8 bytes into the page, and c_str() ends the comparison at the first
  // zero byte after it.
  EXPECT_EQ(std::string(log2.c_str() + 8), "LVM LOG2 LP Table");

  // Every fixed-area write was forced to stable storage before it counted,
  // and each copy's tables before its restart page was written: on every
  // copy the table pages (T), one force (S), the restart page (R) and its
  // force.
  const std::vector<BdTransferRecord> history = io_.history();
  // The cast gives the braced list one element type, since the other two pointers are const.
  for (const LvmDiskDesc* disk : {first, second, static_cast<const LvmDiskDesc*>(Copy(logSet, 0))}) {
    std::string order;
    for (const BdTransferRecord& r : history) {
      if (r.path != disk->name || r.operation == BD_READ) continue;
      if (r.operation == BD_TEST_SYNC) order += 'S';
      else order += r.offset == int64_t{LVM_RESTART_PAGE} * LVM_PAGE_SIZE ? 'R' : 'T';
    }
    // Counts the leading table writes: for TTTSRS it is 3 and the rest is SRS. If nothing but T
    // was seen, or nothing at all, the result is npos. That passes the next check, so the substr
    // below then starts at the end and yields an empty string, which fails the comparison instead
    // of throwing.
    size_t tables = order.find_first_not_of('T');
    EXPECT_GT(tables, 0u) << disk->name << ": " << order;
    EXPECT_EQ(order.substr(tables == std::string::npos ? order.size() : tables), "SRS") << disk->name << ": " << order;
  }

  // The next checkpoint takes the next number and flips the check bit.
  int bit = LVMV->checkBit;
  ASSERT_EQ(LvmCheckpoint(LVM_CKPT_RESTART, 0), LVM_OK);
  EXPECT_EQ(StoredRecord(second).ckptNum, 2u);
  EXPECT_NE(LVMV->checkBit, bit);
}

TEST_F(LvmCkpt, CheckpointWithEveryCopyOfflineWritesNothing) {
  int16_t set = AddSet("off", LVM_DB);
  Copy(set, 0)->copyState = LVM_COPY_OFFLINE;
  // Starts the counts afresh, so that the zero below speaks of the checkpoint alone and not of the
  // set-up.
  io_.reset();
  EXPECT_EQ(LvmCheckpoint(LVM_CKPT_RESTART, 0), LVM_OK);
  EXPECT_EQ(io_.writes(), 0);
}

TEST_F(LvmCkpt, FailingMirrorGoesOfflineAndTheCheckpointStartsOver) {
  int16_t set = AddSet("k", LVM_LOG, 3);
  BdFaultPlan plan;
  plan.pathFilter = "k2";
  // Writes are counted from 1, so the very first write to the second mirror fails.
  plan.failWriteAt = 1;
  io_.setPlan(plan);
  io_.reset();
  int rc = -1;
  std::string console = dbtest::ConsoleDuring([&] { rc = LvmCheckpoint(LVM_CKPT_DISK, 0); });
  EXPECT_EQ(rc, LVM_OK);
  EXPECT_TRUE(Has(console, "BQX0257E")) << console;
  EXPECT_TRUE(Has(console, "BQX0205W")) << console;
  EXPECT_EQ(Copy(set, 1)->copyState, LVM_COPY_OFFLINE);
  EXPECT_FALSE(Copy(set, 1)->serverFlags & LVM_SERVER_STARTED);
  LvmCkptRecord a = StoredRecord(Copy(set, 0)), c = StoredRecord(Copy(set, 2));
  // The first attempt used up number 1 and reached the second mirror before it failed. The restart
  // takes number 2 and counts write sequences from 1 again, over the two copies left: 1 for the
  // first and 2 for the third.
  EXPECT_EQ(a.ckptNum, 2u);
  EXPECT_EQ(c.ckptNum, 2u);
  EXPECT_EQ(a.writeSeq, 1u);
  EXPECT_EQ(c.writeSeq, 2u);
  // The disk table on the copies left records the copy as offline.
  std::string disks = StoredPages(Copy(set, 0), LVM_DISK_TABLE_PAGE, 1);
  LvmDiskTableRow rows[4];
  int slots = 0, entries = 0;
  ASSERT_EQ(LvmParseDiskTablePages(reinterpret_cast<const unsigned char*>(disks.data()), 1, &slots, &entries, rows, 4),
            LVM_OK);
  // Rows follow the order in which the volumes were added, so row 1 is the second mirror.
  EXPECT_EQ(rows[1].copyState, LVM_COPY_OFFLINE);
}

// The set has a single copy, so taking it offline would leave no synchronised one. The checkpoint
// has to report the failure instead of starting over without that copy.
TEST_F(LvmCkpt, CopyThatCannotBeWrittenNorTakenOfflineFailsTheCheckpoint) {
  struct Case {
    const char* name;
    bool failSync;
  } cases[] = {{"write error", false}, {"sync error", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest builds the fixture once per test, so each case rebuilds it by hand to start without
    // the state the previous failure left.
    TearDown();
    SetUp();
    int16_t set = AddSet("one" + std::to_string(n++), LVM_DB);
    BdFaultPlan plan;
    plan.pathFilter = Copy(set, 0)->name;
    // 0 lets the writes through, so that in the second case the failure comes from the sync.
    plan.failWriteAt = c.failSync ? 0 : 1;
    plan.failSync = c.failSync;
    io_.setPlan(plan);
    io_.reset();
    int rc = -1;
    std::string console = dbtest::ConsoleDuring([&] { rc = LvmCheckpoint(LVM_CKPT_ALL, 0); });
    EXPECT_EQ(rc, LVM_WRITE_FAILED);
    EXPECT_TRUE(Has(console, "BQX0256E")) << console;
    EXPECT_TRUE(Has(console, "BQX0258E")) << console;
    EXPECT_EQ(Copy(set, 0)->copyState, LVM_COPY_SYNCD);
    // The failed checkpoint must also clear its in-progress mark.
    EXPECT_EQ(LVMV->ckptInProg, 0);
    // Removes the fault before the fixture is torn down and set up again.
    io_.setPlan(BdFaultPlan{});
  }
}

// Each fault is undone before the next is made, so every 0 has one cause. The last call proves
// that the tables are whole again.
TEST_F(LvmCkpt, TableTestsFindInconsistencies) {
  int16_t set = AddSet("valid", LVM_DB, 2);
  EXPECT_EQ(LvmTablesValid(), 1);
  LvmLVDesc* db = LVMV->lv[0];
  db->lpTable[0].status = 0;  // below allocatedEntries but not marked
  EXPECT_EQ(LvmTablesValid(), 0);
  db->lpTable[0].status = LVM_LP_ALLOCATED;
  Copy(set, 0)->copyState = LVM_COPY_STALE;
  Copy(set, 1)->copyState = LVM_COPY_STALE;  // no synchronised copy left
  EXPECT_EQ(LvmTablesValid(), 0);
  // The second copy stays stale to the end: one synchronised copy is enough for the tables to be
  // valid.
  Copy(set, 0)->copyState = LVM_COPY_SYNCD;
  int16_t saved = Copy(set, 1)->copyIndex;
  Copy(set, 1)->copyIndex = 9;  // names an empty copy slot
  EXPECT_EQ(LvmTablesValid(), 0);
  Copy(set, 1)->copyIndex = saved;
  EXPECT_EQ(LvmTablesValid(), 1);
}

TEST_F(LvmCkpt, RestartRecordsAreBoundedAndDurable) {
  int16_t set = AddSet("rr", LVM_DB);
  std::vector<unsigned char> record(1000);
  // Neighbouring bytes differ, so a shifted copy would show. The values wrap at 256: index 36
  // gives 253 and index 37 gives 4.
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<unsigned char>(i * 7 + 1);
  Unlock();
  io_.reset();
  ASSERT_EQ(lvmWriteRestartRecord(LVM_RESTART_INSTALL, record.data(), 36), LVM_OK);
  EXPECT_GE(io_.syncs(), 1);
  // A record that is too long is cut to the slot's size and still returns LVM_OK, so the caller
  // gets no sign of the loss.
  ASSERT_EQ(lvmWriteRestartRecord(LVM_RESTART_BACKUP, record.data(), 1000), LVM_OK);
  std::vector<unsigned char> back(1000, 0xEE);
  ASSERT_EQ(lvmReadRestartRecord(LVM_RESTART_BACKUP, back.data(), 1000), LVM_OK);
  EXPECT_EQ(std::memcmp(back.data(), record.data(), 510), 0);
  // The record's own byte 510 is 0xF3 (3571 modulo 256), so an untouched 0xEE shows that the read
  // stopped at 510 bytes.
  EXPECT_EQ(back[510], 0xEE);  // 510 bytes at most

  // The slot is on the volume.
  Lock();
  std::string page = FilePage(Copy(set, 0), LVM_RESTART_PAGE);
  Unlock();
  unsigned char slot5[36];
  ASSERT_EQ(LvmGetRestartSlot(reinterpret_cast<const unsigned char*>(page.data()), LVM_RESTART_INSTALL, slot5, 36),
            36);
  EXPECT_EQ(std::memcmp(slot5, record.data(), 36), 0);

  // The whole area: dumped, changed, restored.
  std::vector<unsigned char> area(LVM_RESTART_AREA_BYTES);
  // A buffer one byte short is refused with 7, for the dump and the restore alike.
  EXPECT_EQ(lvmDumpRestartArea(area.data(), LVM_RESTART_AREA_BYTES - 1), 7);
  EXPECT_EQ(lvmRestoreRestartArea(area.data(), LVM_RESTART_AREA_BYTES - 1), 7);
  ASSERT_EQ(lvmDumpRestartArea(area.data(), LVM_RESTART_AREA_BYTES), LVM_OK);
  // Slot offsets run 8 ahead of positions in the dumped area, so this changes the first byte of
  // the DB record, which is read back below.
  area[LvmRestartSlotOffset(LVM_RESTART_DB) - 8] = 0x5A;
  ASSERT_EQ(lvmRestoreRestartArea(area.data(), LVM_RESTART_AREA_BYTES), LVM_OK);
  unsigned char db[1];
  ASSERT_EQ(lvmReadRestartRecord(LVM_RESTART_DB, db, 1), LVM_OK);
  EXPECT_EQ(db[0], 0x5A);
  Lock();
}

// Records written together go out in one checkpoint of the restart page on
// every copy; a call with one slot out of range stores none of them.
TEST_F(LvmCkpt, RestartRecordsWrittenTogetherShareOneCheckpoint) {
  int16_t set = AddSet("rt", LVM_DB, 2);
  Unlock();
  const unsigned char db[2] = {1, 2}, log[3] = {7, 8, 9};
  // Puts a first checkpoint on the copies, so that there is a stored number to compare with.
  ASSERT_EQ(lvmWriteRestartRecord(LVM_RESTART_INSTALL, db, 1), LVM_OK);
  Lock();
  const uint64_t before = StoredRecord(Copy(set, 0)).ckptNum;
  Unlock();
  LvmRestartRecordPut both[2] = {{LVM_RESTART_DB, db, 2}, {3, log, 3}};
  ASSERT_EQ(lvmWriteRestartRecords(both, 2), LVM_OK);
  // The first entry is valid on purpose. If records were stored as they are checked, the DB slot
  // would now hold 7, 8 instead of 1, 2.
  LvmRestartRecordPut bad[2] = {{LVM_RESTART_DB, log, 3}, {LVM_RESTART_SLOTS + 1, log, 3}};
  EXPECT_EQ(lvmWriteRestartRecords(bad, 2), LVM_BAD_ARGUMENT);
  EXPECT_EQ(lvmWriteRestartRecords(both, 0), LVM_BAD_ARGUMENT);
  unsigned char held[2] = {};
  ASSERT_EQ(lvmReadRestartRecord(LVM_RESTART_DB, held, 2), LVM_OK);
  EXPECT_EQ(std::memcmp(held, db, 2), 0) << "the refused call stored a record";
  Lock();
  for (int copy = 0; copy < 2; ++copy) {
    const LvmDiskDesc* disk = Copy(set, copy);
    // One checkpoint for each record would give before + 2. The two refused calls must not have
    // taken a number either.
    EXPECT_EQ(StoredRecord(disk).ckptNum, before + 1) << disk->name;
    std::string page = FilePage(disk, LVM_RESTART_PAGE);
    const auto* p = reinterpret_cast<const unsigned char*>(page.data());
    unsigned char a[2] = {}, b[3] = {};
    ASSERT_EQ(LvmGetRestartSlot(p, LVM_RESTART_DB, a, 2), 2);
    ASSERT_EQ(LvmGetRestartSlot(p, 3, b, 3), 3);
    EXPECT_EQ(std::memcmp(a, db, 2), 0) << disk->name;
    EXPECT_EQ(std::memcmp(b, log, 3), 0) << disk->name;
  }
}

// A plain TEST, because the fixture would bring up a volume manager. ReleaseForTest drops one that
// an earlier test in this process may have left.
TEST(LvmRestartRecords, WithoutAVolumeManagerNothingIsReadOrWritten) {
  dbtest::InitServices();
  lvm::ReleaseForTest();
  unsigned char buffer[LVM_RESTART_AREA_BYTES] = {};
  EXPECT_NE(lvmReadRestartRecord(LVM_RESTART_INSTALL, buffer, 36), 0);
  EXPECT_NE(lvmWriteRestartRecord(LVM_RESTART_INSTALL, buffer, 36), 0);
  EXPECT_NE(lvmDumpRestartArea(buffer, sizeof(buffer)), 0);
  EXPECT_NE(lvmRestoreRestartArea(buffer, sizeof(buffer)), 0);
}

TEST_F(LvmCkpt, JoiningCopyGetsAZeroRestartPageAndTheTables) {
  int16_t set = AddSet("join", LVM_DB);
  ASSERT_EQ(LvmCheckpoint(LVM_CKPT_ALL, 0), LVM_OK);
  std::string path = Volume("joiner");
  int16_t disk = -1;
  ASSERT_EQ(LvmAddDiskEntry(path.c_str(), &disk), LVM_OK);
  LvmDiskDesc* joiner = LVMV->diskTable->disks[disk];
  // The volume is joined to the set by hand, and both directions must agree: the disk names its
  // copy set, and the set's slot 1 names the disk and is counted in mirrorCount.
  joiner->copyIndex = set;
  joiner->lvId = LVM_DB;
  joiner->copyState = LVM_COPY_STALE;
  LVMV->copyTable->copies[set]->disks[1] = disk;
  ++LVMV->copyTable->copies[set]->mirrorCount;
  ASSERT_EQ(LvmInitCkptData(joiner), LVM_OK);
  std::string restart = FilePage(joiner, LVM_RESTART_PAGE);
  // The bytes from LVM_TRAILER_OFFSET on are left out of the comparison with zeros.
  EXPECT_EQ(restart.substr(0, LVM_TRAILER_OFFSET), std::string(LVM_TRAILER_OFFSET, '\0'));
  std::string copies = FilePage(joiner, LVM_COPY_TABLE_PAGE);
  // The joiner's tables carry the number of the checkpoint already taken; joining does not use up
  // a new one.
  EXPECT_EQ(LvmGetPageCkptNum(reinterpret_cast<const unsigned char*>(copies.data())), 1u);
  EXPECT_EQ(std::string(copies.c_str() + 8), "LVM Copy Table");
}

TEST_F(LvmCkpt, VolumeListFileIsRewrittenWithANewToken) {
  AddSet("list", LVM_DB);
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  // LvmWriteDefFile takes no path and works in the current directory. The loop below uses EXPECT
  // alone, so a failed check cannot skip the chdir back, which later tests in this process rely
  // on.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  struct Case {
    const char* old;
    const char* comment;  // kept as it stood
  } cases[] = {
      {"#dsk_comment# kept\n/old/volume\n", "#dsk_comment# kept\n"},
      {"#dsk_comment#page_shadow_token:1201010101010\n#dsk_comment# after\n", "#dsk_comment# after\n"},
  };
  for (const Case& c : cases) {
    dir_.write(LVM_VOLUME_LIST_FILE, c.old);
    EXPECT_EQ(LvmWriteDefFile(), LVM_OK);
    std::string text = dir_.read(LVM_VOLUME_LIST_FILE);
    EXPECT_TRUE(Has(text, c.comment)) << text;
    // The first case has no token line and gains one; in the second the old line is replaced, not
    // joined by another.
    EXPECT_EQ(CountOf(text, "page_shadow_token:"), 1) << text;
    EXPECT_TRUE(Has(text, std::string("page_shadow_token:") + LVMV->shadow.tokenWritten)) << text;
    EXPECT_FALSE(Has(text, "1201010101010")) << text;
    EXPECT_FALSE(Has(text, "/old/volume")) << text;
    // The volume lines come from the current tables, so list1 appears although neither old file
    // named it.
    EXPECT_TRUE(Has(text, dir_.file("list1") + "\n")) << text;
  }
  EXPECT_EQ(chdir(saved), 0);
}

}  // namespace
