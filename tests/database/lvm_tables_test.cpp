// The volume manager's tables: adding and removing volume copies, copy sets
// and partitions, the limits, the partition, copy set and disk latches, and
// the volume numbering of database backup.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "database/lvm.h"
#include "database/lvm_disk.h"
#include "database/lvm_int.h"
#include "tests/database/db_test_support.h"
#include "tests/database/lvm_test_support.h"

namespace {

using lvmtest::LvmFixture;

// Pages of a volume with `partitions` whole partitions.
int64_t PagesFor(int partitions) { return LVM_FIXED_PAGES + static_cast<int64_t>(partitions) * LVM_PARTITION_PAGES; }

// One volume size and the split expected from it: how many whole partitions fit behind the fixed
// area, and how many pages no partition uses.
struct GeometryCase {
  int64_t pages;
  int partitions;
  // Counts the fixed area too, so it equals pages minus partitions times 1024. For 25600 pages, 24
  // partitions take 24576 and 1024 remain: 256 fixed pages and 768 at the end.
  int32_t residual;
};

TEST(LvmGeometry, PartitionsBehindTheFixedArea) {
  // The first two cases sit on either side of the smallest useful volume, 256 fixed pages plus
  // 1024. A volume of 1279 pages therefore has no partition, and its whole size is residual.
  const GeometryCase cases[] = {
      {1280, 1, 256}, {1279, 0, 1279}, {25600, 24, 1024}, {256, 0, 256}, {0, 0, 0}, {PagesFor(3391), 3391, 256},
  };
  for (const GeometryCase& c : cases) {
    // Starts at a value that no case expects, so a call that leaves the residual unset fails the
    // check.
    int32_t residual = -1;
    EXPECT_EQ(LvmPartitionsOfPages(c.pages, &residual), c.partitions) << c.pages;
    EXPECT_EQ(residual, c.residual) << c.pages;
  }
  // Logical page 1024 in logical partition 1 on physical partition 3.
  EXPECT_EQ(1023 >> LVM_PARTITION_SHIFT, 0);
  EXPECT_EQ(1024 >> LVM_PARTITION_SHIFT, 1);
  // 256 fixed pages plus 3 * 1024 for the physical partitions in front gives 3328. Logical page
  // 1024 is the first page of its partition and adds no offset.
  EXPECT_EQ(LvmPhysicalPage(3, 1024), 3328u);
}

TEST_F(LvmFixture, TheDiskTableGrowsAndReusesTheLowestSlot) {
  // Ten volumes fill the table exactly. The eleventh makes it grow from 10 to 20 slots, while
  // entries counts only the slots in use.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(AddVolume("/vol/d" + std::to_string(i), 1280), i);
  EXPECT_EQ(LVMV->diskTable->slots, 10);
  EXPECT_EQ(AddVolume("/vol/d10", 1280), 10);
  EXPECT_EQ(LVMV->diskTable->slots, 20);
  EXPECT_EQ(LVMV->diskTable->entries, 11);

  LvmDiskDesc* third = Disk(3);
  // The copy set entry goes first, because its index is read from the disk descriptor that the
  // next call removes.
  ASSERT_EQ(LvmDelCopyEntry(third->copyIndex, 3), LVM_OK);
  LvmDelDiskDesc(third);
  EXPECT_EQ(LVMV->diskTable->entries, 10);
  EXPECT_EQ(LvmFindDisk("/vol/d3"), nullptr);
  // Slots 11 to 19 are free as well, so getting 3 shows that the search takes the lowest gap and
  // not the next slot after the last disk.
  EXPECT_EQ(AddVolume("/vol/again", 1280), 3);
  ASSERT_NE(LvmFindDisk("/vol/again"), nullptr);
  EXPECT_EQ(LvmFindDisk("/vol/again")->diskIndex, 3);
  // Volume names are compared with case.
  EXPECT_EQ(LvmFindDisk("/vol/AGAIN"), nullptr);
}

TEST_F(LvmFixture, AVolumeWithoutRoomForAPartitionIsNotAdded) {
  // One page less than the 256 + 1024 a single partition needs.
  lvmtest::VolumePages()["/vol/small"] = 1279;
  int16_t slot = -1;
  EXPECT_EQ(LvmAddDiskEntry("/vol/small", &slot), LVM_VOLUME_TOO_SMALL);
  // A refused volume must leave no trace: the count stays 0 and slot 0 stays empty, both for a
  // volume that is too small and for one that cannot be opened.
  EXPECT_EQ(LVMV->diskTable->entries, 0);
  EXPECT_EQ(LVMV->diskTable->disks[0], nullptr);
  EXPECT_EQ(LvmAddDiskEntry("fail-to-open", &slot), LVM_VOLUME_NOT_AVAILABLE);
  EXPECT_EQ(LVMV->diskTable->entries, 0);

  int16_t disk = AddVolume("/vol/one", 1280, LVM_DB);
  LvmLVDesc* db = LvmGetLVPtr(LVM_DB);
  // Adding a volume to a logical volume only defines its partitions. They enter the table with
  // status 0 and count as allocated only once LVM_LP_ALLOCATED is set.
  ASSERT_EQ(db->definedEntries, 1);
  EXPECT_EQ(db->allocatedEntries, 0);
  EXPECT_EQ(db->lpTable[0].copyIndex, Disk(disk)->copyIndex);
  EXPECT_EQ(db->lpTable[0].physPartition, 0);
  EXPECT_EQ(db->lpTable[0].status, 0);
  EXPECT_EQ(Disk(disk)->lvId, LVM_DB);
  EXPECT_EQ(LVMV->copyTable->copies[Disk(disk)->copyIndex]->lvId, LVM_DB);
}

TEST_F(LvmFixture, NamesAreBoundedByTheDiskTable) {
  // 3998 characters is the longest name accepted. One more is refused with a console message
  // before any slot is used.
  std::string longest(3998, 'n');
  longest[0] = '/';
  std::string tooLong = longest + "x";
  int16_t slot = -1;
  std::string console =
      dbtest::ConsoleDuring([&] { EXPECT_EQ(LvmAddDiskEntry(tooLong.c_str(), &slot), LVM_BAD_ARGUMENT); });
  EXPECT_NE(console.find("too long for the disk table"), std::string::npos) << console;
  EXPECT_EQ(LvmAddDiskEntry(longest.c_str(), &slot), LVM_OK);
}

// Names of 3000 characters take a page each: the table holds 14 of them.
TEST_F(LvmFixture, TheDiskTableLimitFollowsTheNames) {
  int average = -1;
  // With no names yet, 4078 / 78 = 52 entries fit in a page, and 13 pages hold 676.
  EXPECT_EQ(LvmComputeDTLimit(&average), 13 * (4078 / 78));
  for (int i = 0; i < 10; ++i) AddVolume("/vol/vol" + std::to_string(i) + "x", 1280);  // 10 characters
  // A name of 10 characters takes 11 bytes with its terminator, so an entry needs 78 + 11 = 89
  // bytes and 45 fit in a page. The limit becomes 10 + 13 * 45 = 595.
  EXPECT_EQ(LvmComputeDTLimit(&average), 10 + 13 * (4078 / 89));
  // Integer arithmetic throughout: 11 * 13 / 45 is 3, so the average reported is 14 and not the
  // bare 11 bytes of each name.
  EXPECT_EQ(average, 11 + 11 * 13 / (4078 / 89));

  // The mutex is part of the LVMV block, so it is let go before that block is released and taken
  // again on the new one. Fresh tables are needed because the ten short names would use up room.
  Unlock();
  lvm::ReleaseForTest();
  ASSERT_EQ(LvmAllocLVMVars(), LVM_OK);
  ASSERT_EQ(LvmDiskTblInit(10), LVM_OK);
  ASSERT_EQ(LvmCopyTblInit(10), LVM_OK);
  Lock();
  int16_t slot = -1;
  for (int i = 0; i < 14; ++i) {
    // A slash, 2998 letters and a digit make 3000 characters. The letter differs on each pass, so
    // no name repeats. Two such entries would need over 6000 bytes, more than the 4078 of a page.
    std::string name = "/" + std::string(2998, static_cast<char>('a' + i)) + std::to_string(i % 10);
    ASSERT_EQ(LvmAddDiskEntry(name.c_str(), &slot), LVM_OK) << i;
  }
  // With every page taken by one long name, the limit has come down to the number of entries
  // present, so the next add is refused. The average is optional and may be null.
  EXPECT_EQ(LvmComputeDTLimit(nullptr), 14);
  std::string fifteenth = "/" + std::string(2999, 'z');
  EXPECT_EQ(LvmAddDiskEntry(fifteenth.c_str(), &slot), LVM_TABLE_LIMIT);
}

TEST_F(LvmFixture, TheCopyTableGrowsByTen) {
  for (int i = 0; i < 11; ++i) AddVolume("/vol/c" + std::to_string(i), 1280);
  EXPECT_EQ(LVMV->copyTable->slots, 20);
  EXPECT_EQ(LVMV->copyTable->entries, 11);
  EXPECT_EQ(Disk(10)->copyIndex, 10);
  std::string console = dbtest::ConsoleDuring([&] {
    int16_t copy = -1;
    // Index 15 lies within the 20 slots the table has grown to, but no disk is there. An empty
    // slot is refused just like an index out of range.
    EXPECT_EQ(LvmAddCopyEntry(15, &copy), LVM_BAD_ARGUMENT);
  });
  EXPECT_NE(console.find("Bad diskIndex passed - 15."), std::string::npos) << console;
}

TEST_F(LvmFixture, TheLogPartitionTableHasItsLimit) {
  // Fills the LOG table to its limit of 3391 partitions with a single volume.
  AddVolume("/vol/log", PagesFor(3391), LVM_LOG);
  EXPECT_EQ(LvmGetLVPtr(LVM_LOG)->definedEntries, 3391);
  int16_t disk = AddVolume("/vol/log2", 1280);
  // One partition more would pass the limit. The call refuses it and leaves the count unchanged.
  // LOG2 has a table of its own, so it still accepts the same disk.
  EXPECT_EQ(LvmAddLPTEntries(LVM_LOG, disk, Disk(disk)->copyIndex), LVM_LPT_LIMIT);
  EXPECT_EQ(LvmGetLVPtr(LVM_LOG)->definedEntries, 3391);
  EXPECT_EQ(LvmAddLPTEntries(LVM_LOG2, disk, Disk(disk)->copyIndex), LVM_OK);

  std::string console = dbtest::ConsoleDuring([&] { EXPECT_EQ(LvmAddLPTEntries(4, disk, 0), LVM_BAD_ARGUMENT); });
  EXPECT_NE(console.find("Bad Logical Volume Id passed - 4."), std::string::npos) << console;
  console = dbtest::ConsoleDuring([&] { EXPECT_EQ(LvmAddLPTEntries(LVM_DB, 9, 0), LVM_BAD_ARGUMENT); });
  EXPECT_NE(console.find("Bad diskIndex passed - 9."), std::string::npos) << console;
}

TEST_F(LvmFixture, DeletingPartitionsKeepsTheOthersInOrder) {
  int16_t a = AddVolume("/vol/a", PagesFor(2), LVM_DB);
  int16_t b = AddVolume("/vol/b", PagesFor(3), LVM_DB);
  LvmLVDesc* db = LvmGetLVPtr(LVM_DB);
  ASSERT_EQ(db->definedEntries, 5);
  // Entries 0 and 1 belong to the first volume. The three behind them move down to 0 to 2 and keep
  // their physical partitions 0, 1 and 2 in that order.
  LvmDelLPTEntries(db, Disk(a));
  ASSERT_EQ(db->definedEntries, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(db->lpTable[i].copyIndex, Disk(b)->copyIndex);
    EXPECT_EQ(db->lpTable[i].physPartition, i);
  }
}

// A copy set with two copies: removing one leaves the other; removing the
// last frees the set.
TEST_F(LvmFixture, CopySetsLoseTheirCopiesOneByOne) {
  int16_t a = AddVolume("/vol/primary", 1280, LVM_DB);
  lvmtest::VolumePages()["/vol/mirror"] = 1280;
  int16_t b = -1;
  ASSERT_EQ(LvmAddDiskEntry("/vol/mirror", &b), LVM_OK);
  int16_t set = Disk(a)->copyIndex;
  LvmCopyEntry* copy = LVMV->copyTable->copies[set];
  // Joins the mirror to the set by hand. Both directions must agree: the set lists the disk and
  // counts it, and the disk's copyIndex names the set.
  copy->disks[1] = b;
  copy->mirrorCount = 2;
  Disk(b)->copyIndex = set;
  // Asks whether the set has a good copy other than the disk given. Once the mirror is stale, the
  // primary has no alternative, but the mirror still has the primary.
  EXPECT_EQ(LvmAltCopyAvailable(set, a), 1);
  Disk(b)->copyState = LVM_COPY_STALE;
  EXPECT_EQ(LvmAltCopyAvailable(set, a), 0);
  EXPECT_EQ(LvmAltCopyAvailable(set, b), 1);

  ASSERT_EQ(LvmDelCopyEntry(set, b), LVM_OK);
  EXPECT_EQ(copy->mirrorCount, 1);
  // The freed place is marked -1, since 0 is a valid disk index.
  EXPECT_EQ(copy->disks[1], -1);
  EXPECT_EQ(LVMV->copyTable->entries, 1);
  ASSERT_EQ(LvmDelCopyEntry(set, a), LVM_OK);
  // Looked up through the table again, because the local pointer is no longer valid once the set
  // has been freed. A further delete on the empty slot is refused.
  EXPECT_EQ(LVMV->copyTable->copies[set], nullptr);
  EXPECT_EQ(LVMV->copyTable->entries, 0);
  EXPECT_EQ(LvmDelCopyEntry(set, a), LVM_BAD_ARGUMENT);
}

TEST_F(LvmFixture, TheDatabaseIsMirroredWhenEverySetHasTwoGoodCopies) {
  // A database without volumes does not count as mirrored, nor does one whose only set has a
  // single copy.
  EXPECT_EQ(GetDBMirrorStatus(LVMV), 0);
  int16_t a = AddVolume("/vol/p", 1280, LVM_DB);
  EXPECT_EQ(GetDBMirrorStatus(LVMV), 0);
  lvmtest::VolumePages()["/vol/m"] = 1280;
  int16_t b = -1;
  ASSERT_EQ(LvmAddDiskEntry("/vol/m", &b), LVM_OK);
  // Only the second disk's descriptor is changed here, not the set's disks array or mirrorCount,
  // and that is enough to turn the status to 1. A stale copy turns it back to 0.
  Disk(b)->copyIndex = Disk(a)->copyIndex;
  Disk(b)->lvId = LVM_DB;
  EXPECT_EQ(GetDBMirrorStatus(LVMV), 1);
  Disk(b)->copyState = LVM_COPY_STALE;
  EXPECT_EQ(GetDBMirrorStatus(LVMV), 0);
}

// ---------------------------------------------------------------------------
// Latches
// ---------------------------------------------------------------------------

int BucketSize(LvmLVDesc* lv, uint32_t partition) {
  // The latches of a bucket form a ring, so the walk ends on returning to the head and not at a
  // null pointer. An empty bucket has no head and must be handled first.
  lvmLPLatch* head = lv->latchHash[partition % LVM_LATCH_BUCKETS];
  if (head == nullptr) return 0;
  int n = 0;
  lvmLPLatch* p = head;
  do {
    ++n;
    p = p->hashNext;
  } while (p != head);
  return n;
}

TEST_F(LvmFixture, PartitionLatchesShareOneRecordAndReturnItToTheFreeList) {
  LvmLVDesc* db = LvmGetLVPtr(LVM_DB);
  ASSERT_EQ(LvmLPSLatch(db, 5), 0);
  ASSERT_EQ(LvmLPSLatch(db, 5), 0);
  ASSERT_EQ(LvmLPSLatch(db, 5 + LVM_LATCH_BUCKETS), 0);  // the same bucket
  // latchCount counts latch records, not holders. The two shared requests for partition 5 use one
  // record, and the other partition in the bucket needs a second.
  EXPECT_EQ(db->latchCount, 2);
  EXPECT_EQ(BucketSize(db, 5), 2);
  // The first release only drops one holder. The second leaves the record unused, so it moves from
  // the bucket to the free list, where it is the only one.
  EXPECT_EQ(LvmLPUnlatch(db, 5), 0);
  EXPECT_EQ(LvmLPUnlatch(db, 5), 0);
  EXPECT_EQ(BucketSize(db, 5), 1);
  ASSERT_NE(db->freeLatches, nullptr);
  EXPECT_EQ(db->freeLatches->nextFree, nullptr);
  EXPECT_EQ(LvmLPUnlatch(db, 5 + LVM_LATCH_BUCKETS), 0);
  EXPECT_EQ(BucketSize(db, 5), 0);
  EXPECT_EQ(db->latchCount, 2);  // both kept for reuse
  ASSERT_EQ(LvmLPXLatch(db, 900), 0);
  // Partition 900 takes a record from the free list, so no third one is created.
  EXPECT_EQ(db->latchCount, 2);
  EXPECT_EQ(LvmLPUnlatch(db, 900), 0);

  std::string console = dbtest::ConsoleDuring([&] { EXPECT_EQ(LvmLPUnlatch(db, 77), -1); });
  EXPECT_NE(console.find("Latch not found for DB logical partition 77."), std::string::npos) << console;
}

// An exclusive request waits, with the mutex released, until the shared
// holder lets go.
TEST_F(LvmFixture, AnExclusivePartitionLatchWaitsForTheSharedHolder) {
  LvmLVDesc* log = LvmGetLVPtr(LVM_LOG);
  ASSERT_EQ(LvmLPSLatch(log, 3), 0);
  Unlock();
  // A plain bool is enough, because it is written and read only with the mutex held.
  bool granted = false;
  dbtest::TestThread waiter([&] {
    pkAcquireMutex(&LVMV->mutex);
    EXPECT_EQ(LvmLPXLatch(log, 3), 0);
    granted = true;
    EXPECT_EQ(LvmLPUnlatch(log, 3), 0);
    pkReleaseMutex(&LVMV->mutex);
  });
  auto users = [&] {
    pkAcquireMutex(&LVMV->mutex);
    // latchUsers counts waiters as well as holders. It reads 2 when the shared holder and the
    // blocked exclusive request are both registered.
    int n = log->latchHash[3] != nullptr ? log->latchHash[3]->latchUsers : 0;
    pkReleaseMutex(&LVMV->mutex);
    return n;
  };
  // Makes sure the waiter is really queued before granted is checked; otherwise false could just
  // mean that the thread had not started. The poll gets the mutex only because the waiting request
  // gives it up.
  ASSERT_TRUE(zoztest::PollUntil([&] { return users() == 2; }));
  Lock();
  EXPECT_FALSE(granted);
  EXPECT_EQ(LvmLPUnlatch(log, 3), 0);
  // The waiter needs the mutex to finish, so joining it with the mutex still held would hang.
  Unlock();
  waiter.join();
  Lock();
  EXPECT_TRUE(granted);
  EXPECT_EQ(log->latchHash[3], nullptr);
}

TEST_F(LvmFixture, CopySetAndDiskLatches) {
  int16_t disk = AddVolume("/vol/latched", 1280);
  int16_t set = Disk(disk)->copyIndex;
  LvmCTSLatch(set);
  LvmCTSLatch(set);
  // A positive count is the number of shared holders and -1 marks an exclusive one. Both shared
  // latches are released before the exclusive request, which would otherwise wait for its own
  // thread.
  EXPECT_EQ(LVMV->copyTable->copies[set]->latch.latchCount, 2);
  LvmCTUnlatch(set);
  LvmCTUnlatch(set);
  LvmCTXLatch(set);
  EXPECT_EQ(LVMV->copyTable->copies[set]->latch.latchCount, -1);
  LvmCTUnlatch(set);
  LvmDTXLatch(disk);
  EXPECT_EQ(Disk(disk)->diskLatch.held, 1u);
  LvmDTUnlatch(disk);
  EXPECT_EQ(Disk(disk)->diskLatch.held, 0u);
}

// ---------------------------------------------------------------------------
// Small operations
// ---------------------------------------------------------------------------

TEST(LvmOperations, SortAndDuplicates) {
  uint32_t pages[] = {7, 3, 0xFFFFFFFFu, 5, 3, 7, 7};
  LvmISort(pages, 7);
  // The order is unsigned: 0xFFFFFFFF goes last, whereas a signed comparison would put it first as
  // -1.
  const uint32_t sorted[] = {3, 3, 5, 7, 7, 7, 0xFFFFFFFFu};
  EXPECT_EQ(std::memcmp(pages, sorted, sizeof(sorted)), 0);
  uint32_t dups[] = {3, 3, 5, 7, 7, 7};
  // Packs the distinct values at the front of the array and returns their number. The input is
  // already sorted, so equal values are neighbours.
  ASSERT_EQ(LvmDelDups(dups, 6), 3);
  EXPECT_EQ(dups[0], 3u);
  EXPECT_EQ(dups[1], 5u);
  EXPECT_EQ(dups[2], 7u);
  uint32_t one[] = {9};
  EXPECT_EQ(LvmDelDups(one, 1), 1);
}

TEST(LvmOperations, NamesCodesAndLimits) {
  struct Case {
    int lvId;
    const char* name;
    int limit;
  };
  const Case cases[] = {{LVM_DB, "DB", 135796},
                        {LVM_LOG, "LOG", 3391},
                        {LVM_LOG2, "LOG2", 1354},
                        {0, "*Invalid*", 0},
                        {4, "*Invalid*", 0}};
  for (const Case& c : cases) {
    EXPECT_STREQ(LvmGetLVName(c.lvId), c.name);
    EXPECT_EQ(LvmComputeLPTLimit(c.lvId), c.limit) << c.lvId;
  }
  // The status is matched as a whole value and not bit by bit: 0xC0 combines two known bits, 0x40
  // and 0x80, yet gives the general code 1.
  const int statusRc[][2] = {{0, 0}, {0x20, 42}, {0x40, 44}, {0x80, 43}, {0x01, 1}, {0xC0, 1}};
  for (const auto& s : statusRc) EXPECT_EQ(LvmSetInProgressRc(static_cast<uint8_t>(s[0])), s[1]) << s[0];
  EXPECT_EQ(LvmComputeCTLimit(), 870);
}

// ---------------------------------------------------------------------------
// Volume numbering
// ---------------------------------------------------------------------------

class LvmNumbering : public LvmFixture {
 protected:
  void SetUp() override {
    LvmFixture::SetUp();
    // The partition table then holds entries 0 to 3 for the first volume, 4 to 9 for the second
    // and 10 to 11 for the spare. Only the first ten are marked allocated, so the spare has
    // defined partitions but no run.
    first_ = AddVolume("/vol/first", PagesFor(4), LVM_DB);
    second_ = AddVolume("/vol/second", PagesFor(6), LVM_DB);
    spare_ = AddVolume("/vol/spare", PagesFor(2), LVM_DB);
    LvmLVDesc* db = LvmGetLVPtr(LVM_DB);
    for (int i = 0; i < 10; ++i) db->lpTable[i].status = LVM_LP_ALLOCATED;
    db->allocatedEntries = 10;
    // The tests of this class call the lvm entry points without the mutex held, and take it
    // themselves where they change a table.
    Unlock();
  }
  int16_t first_ = -1, second_ = -1, spare_ = -1;
};

TEST_F(LvmNumbering, RunsOfAllocatedPartitionsAreNumberedFromOne) {
  int32_t lvId = 0, number = -1;
  EXPECT_EQ(lvmDiskNumFromName("/vol/second", &lvId, &number), LVM_OK);
  EXPECT_EQ(lvId, LVM_DB);
  EXPECT_EQ(number, 2);
  EXPECT_EQ(lvmDiskNumFromName("/vol/first", &lvId, &number), LVM_OK);
  EXPECT_EQ(number, 1);
  EXPECT_EQ(lvmDiskNumFromName("/vol/spare", &lvId, &number), LVM_NOT_FOUND);
  // A volume that is known but has no allocated partition gets number 0 along with the return
  // code.
  EXPECT_EQ(number, 0);
  EXPECT_EQ(lvmDiskNumFromName("/vol/none", &lvId, &number), LVM_NOT_FOUND);

  int32_t low = 0, high = 0;
  EXPECT_EQ(lvmPageRangeForDisk(LVM_DB, 2, &low, &high), LVM_OK);
  // The second run covers entries 4 to 9 of 1024 pages each, so it spans pages 4096 to 10239, both
  // ends included.
  EXPECT_EQ(low, 4 * 1024);
  EXPECT_EQ(high, 9 * 1024 + 1023);
  EXPECT_EQ(lvmPageRangeForDisk(LVM_DB, 3, &low, &high), LVM_NOT_FOUND);
  // On failure both limits are set to -1, so no range from an earlier call stays behind.
  EXPECT_EQ(low, -1);
  EXPECT_EQ(high, -1);
  EXPECT_EQ(lvmPageRangeForDisk(LVM_LOG, 1, &low, &high), LVM_NOT_FOUND);

  slist names = nullptr;
  EXPECT_EQ(lvmDiskNamesFromNum(LVM_DB, 2, &names), LVM_OK);
  ASSERT_NE(names, nullptr);
  EXPECT_STREQ(names[0], "/vol/second");
  EXPECT_EQ(names[1], nullptr);
  // The list must be null on entry. names still points to the earlier result, so the call is
  // refused with 72.
  std::string console = dbtest::ConsoleDuring([&] { EXPECT_EQ(lvmDiskNamesFromNum(LVM_DB, 1, &names), 72); });
  EXPECT_NE(console.find("Invalid string list passed to lvmDiskNamesFromNum()."), std::string::npos) << console;
  // The caller owns the returned list and frees it.
  PK_FREE(names);
  slist empty = nullptr;
  EXPECT_EQ(lvmDiskNamesFromNum(LVM_DB, 7, &empty), LVM_NOT_FOUND);
  EXPECT_EQ(empty, nullptr);
}

// A partition being moved does not count in the runs.
TEST_F(LvmNumbering, APartitionBeingMovedDoesNotCount) {
  Lock();
  // Entry 4 opens the second run. With the move bit set it drops out, so the run starts at page
  // 5120. It is still number 2 and still ends at 10239.
  LvmGetLVPtr(LVM_DB)->lpTable[4].status = LVM_LP_ALLOCATED | LVM_LP_MOVE_INPROG;
  Unlock();
  int32_t low = 0, high = 0;
  EXPECT_EQ(lvmPageRangeForDisk(LVM_DB, 2, &low, &high), LVM_OK);
  EXPECT_EQ(low, 5 * 1024);
  EXPECT_EQ(high, 9 * 1024 + 1023);
}

struct StatusCase {
  uint8_t opStatus;
  int rc;
};

TEST_F(LvmNumbering, AnOperationInProgressOrABadIdIsRefused) {
  const StatusCase cases[] = {
      {LVM_EXTEND_IN_PROGRESS, 43}, {LVM_REDUCE_IN_PROGRESS, 44}, {LVM_DELMOVE_IN_PROGRESS, 42}, {0x01, 72}};
  for (const StatusCase& c : cases) {
    LvmGetLVPtr(LVM_DB)->opStatus = c.opStatus;
    int32_t lvId = 0, number = 0, low = 0, high = 0;
    EXPECT_EQ(lvmDiskNumFromName("/vol/first", &lvId, &number), c.rc);
    EXPECT_EQ(lvmPageRangeForDisk(LVM_DB, 1, &low, &high), c.rc);
  }
  // Cleared so that the 72 expected below comes from the bad volume id and not from a status left
  // by the loop.
  LvmGetLVPtr(LVM_DB)->opStatus = 0;
  int32_t low = 0, high = 0;
  slist names = nullptr;
  std::string console = dbtest::ConsoleDuring([&] {
    EXPECT_EQ(lvmPageRangeForDisk(9, 1, &low, &high), 72);
    EXPECT_EQ(lvmDiskNamesFromNum(0, 1, &names), 72);
  });
  EXPECT_NE(console.find("Bad Logical Volume Id passed to lvmPageRangeForDisk()."), std::string::npos) << console;
  EXPECT_NE(console.find("Bad Logical Volume Id passed to lvmDiskNamesFromNum()."), std::string::npos) << console;
}

TEST(LvmWithoutManager, TheNumberingAnswersNotFound) {
  // Drops a manager that an earlier test in the same process may have left. The calls must then
  // answer without any tables to search.
  lvm::ReleaseForTest();
  int32_t lvId = 0, number = 0, low = 0, high = 0;
  slist names = nullptr;
  EXPECT_EQ(lvmDiskNumFromName("/vol/x", &lvId, &number), LVM_NOT_FOUND);
  EXPECT_EQ(lvmPageRangeForDisk(LVM_DB, 1, &low, &high), LVM_NOT_FOUND);
  EXPECT_EQ(lvmDiskNamesFromNum(LVM_DB, 1, &names), LVM_NOT_FOUND);
}

}  // namespace
