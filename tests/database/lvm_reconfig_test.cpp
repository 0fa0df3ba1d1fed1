// Reconfiguration of the logical volumes on real volume files with the
// volume manager started in the test's process: adding volumes and copies,
// deleting volumes (with the background move of their partitions), extend
// and reduce, vary off and on, and a process killed at chosen points of a
// delete.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tests/database/lvm_reconfig_test_support.h"
#include "database/lvm_disk.h"

namespace {

using lvmreconfig::ReconfigFixture;

class LvmReconfigTest : public ReconfigFixture {};

TEST_F(LvmReconfigTest, AddVolumeJoinsUnallocatedAndSurvivesRestart) {
  Start({5});
  int32_t before = Defined(LVM_DB);
  std::string added = Volume("db9.dsm", 9, false);
  EXPECT_EQ(lvmAddVol(LVM_DB, added.c_str()), LVM_OK);
  EXPECT_EQ(Defined(LVM_DB), before + 2);
  EXPECT_EQ(State(added), LVM_COPY_SYNCD);
  EXPECT_TRUE(Has(dir_.read(LVM_VOLUME_LIST_FILE), added + "\n"));

  EXPECT_EQ(lvmAddVol(LVM_DB, added.c_str()), LVM_NAME_DEFINED);
  EXPECT_EQ(lvmAddVol(LVM_DB, db_[0].c_str()), LVM_NAME_DEFINED);
  EXPECT_EQ(lvmAddVol(7, added.c_str()), LVM_BAD_ARGUMENT);
  // A file that does not open leaves nothing behind.
  EXPECT_EQ(lvmAddVol(LVM_DB, dir_.file("missing.dsm").c_str()), LVM_VOLUME_NOT_AVAILABLE);
  EXPECT_EQ(Disk(dir_.file("missing.dsm")), nullptr);
  EXPECT_EQ(Defined(LVM_DB), before + 2);

  std::string listed = dir_.read(LVM_VOLUME_LIST_FILE);
  EXPECT_FALSE(Has(listed, "missing")) << listed;
  Restart();
  EXPECT_EQ(Defined(LVM_DB), before + 2);
  EXPECT_EQ(lvmQueryVolCount(LVM_DB), 2);
}

TEST_F(LvmReconfigTest, ExtendAndReduceInTwoPhases) {
  Start({9, 13});  // 2 + 3 partitions
  ASSERT_EQ(Defined(LVM_DB), 5);
  AllocateDb(1);
  int32_t base = 1;

  struct Case {
    int32_t capacity;
    int rc;
  } refused[] = {{0, LVM_CAPACITY_TOO_SMALL}, {-3, LVM_CAPACITY_TOO_SMALL}, {6, LVM_NOT_ENOUGH_PARTITIONS},
                 {base, LVM_CAPACITY_TOO_SMALL}};
  for (const Case& c : refused) EXPECT_EQ(lvmBeginExtend(LVM_DB, c.capacity), c.rc) << c.capacity;
  EXPECT_EQ(lvmBeginExtend(9, 3), LVM_BAD_ARGUMENT);
  EXPECT_EQ(lvmCommitExtend(LVM_DB), LVM_BAD_ARGUMENT);  // no extend under way

  ASSERT_EQ(lvmBeginExtend(LVM_DB, 4), LVM_OK);
  EXPECT_EQ(Allocated(LVM_DB), 4);
  // One operation at a time on the logical volume.
  EXPECT_EQ(lvmBeginReduce(LVM_DB, 2), LVM_EXTEND_ACTIVE);
  EXPECT_EQ(lvmBeginExtend(LVM_DB, 5), LVM_EXTEND_ACTIVE);
  // Abort goes back to the capacity given: the last allocated entries go.
  ASSERT_EQ(lvmAbortExtend(LVM_DB, 2), LVM_OK);
  EXPECT_EQ(Allocated(LVM_DB), 2);
  EXPECT_EQ(lvmAbortExtend(LVM_DB, 2), LVM_BAD_ARGUMENT);  // the flag is gone
  {
    LvmLVDesc* lv = LvmGetLVPtr(LVM_DB);
    for (int32_t i = 0; i < lv->definedEntries; ++i)
      EXPECT_EQ((lv->lpTable[i].status & LVM_LP_ALLOCATED) != 0, i < 2) << i;
  }

  ASSERT_EQ(lvmBeginExtend(LVM_DB, 5), LVM_OK);
  ASSERT_EQ(lvmCommitExtend(LVM_DB), LVM_OK);
  EXPECT_EQ(lvmBeginExtend(LVM_DB, 5), LVM_CAPACITY_TOO_SMALL);

  EXPECT_EQ(lvmBeginReduce(LVM_DB, 6), LVM_NOT_ENOUGH_PARTITIONS);
  ASSERT_EQ(lvmBeginReduce(LVM_DB, 3), LVM_OK);
  EXPECT_EQ(Allocated(LVM_DB), 5);  // nothing given up before the commit
  EXPECT_EQ(lvmBeginReduce(LVM_DB, 2), LVM_REDUCE_ACTIVE);
  ASSERT_EQ(lvmCommitReduce(LVM_DB, 3), LVM_OK);
  EXPECT_EQ(Allocated(LVM_DB), 3);
  EXPECT_EQ(lvmCommitReduce(LVM_DB, 3), LVM_BAD_ARGUMENT);
  ASSERT_EQ(lvmBeginReduce(LVM_DB, 1), LVM_OK);
  EXPECT_EQ(lvmBeginExtend(LVM_DB, 4), LVM_REDUCE_ACTIVE);
  lvmAbortReduce(LVM_DB);
  EXPECT_EQ(Allocated(LVM_DB), 3);

  // The partition table went to the volumes with each change.
  Restart();
  EXPECT_EQ(Allocated(LVM_DB), 3);
}

TEST_F(LvmReconfigTest, AddCopyChecksTheNewVolume) {
  Start({5, 9});  // 1 + 2 partitions
  AllocateDb(1);  // db2 holds no data
  std::swap(db_[0], db_[1]);
  std::string small = Volume("small.dsm", 5, false);   // 1 partition
  std::string large = Volume("large.dsm", 13, false);  // 3 partitions
  std::string same = Volume("same.dsm", 9, false);
  std::string third = Volume("third.dsm", 9, false);
  std::string fourth = Volume("fourth.dsm", 9, false);
  int32_t pid = -1, diff = -1;

  EXPECT_EQ(lvmAddCopy(LVM_DB, same.c_str(), dir_.file("nowhere.dsm").c_str(), 0, &pid, &diff), LVM_NOT_MIRRORED);
  EXPECT_EQ(lvmAddCopy(LVM_DB, db_[0].c_str(), db_[0].c_str(), 0, &pid, &diff), LVM_NAME_DEFINED);
  EXPECT_EQ(lvmAddCopy(LVM_DB, small.c_str(), db_[0].c_str(), 0, &pid, &diff), LVM_COPY_TOO_SMALL);
  EXPECT_EQ(lvmAddCopy(LVM_DB, large.c_str(), db_[0].c_str(), 0, &pid, &diff), LVM_COPY_TOO_LARGE);
  EXPECT_EQ(diff, 4);
  for (const std::string& refused : {small, large}) EXPECT_EQ(Disk(refused), nullptr) << refused;

  // Accepted larger: the spare partition becomes residual blocks.
  ASSERT_EQ(lvmAddCopy(LVM_DB, large.c_str(), db_[0].c_str(), 1, &pid, &diff), LVM_OK);
  EXPECT_EQ(diff, 4);
  EXPECT_EQ(pid, 0);  // nothing allocated: no synchronisation
  LvmDiskDesc* copy = Disk(large);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->partitions, 2);
  EXPECT_EQ(copy->copyState, LVM_COPY_SYNCD);
  EXPECT_EQ(Defined(LVM_DB), 3);  // a copy adds no partitions

  ASSERT_EQ(lvmAddCopy(LVM_DB, third.c_str(), db_[0].c_str(), 0, &pid, &diff), LVM_OK);
  EXPECT_EQ(diff, 0);
  EXPECT_EQ(lvmAddCopy(LVM_DB, fourth.c_str(), db_[0].c_str(), 0, &pid, &diff), LVM_TOO_MANY_COPIES);
  EXPECT_EQ(lvmQueryVolCount(LVM_DB), 4);

  Restart();
  EXPECT_EQ(lvmQueryVolCount(LVM_DB), 4);
  EXPECT_EQ(State(third), LVM_COPY_SYNCD);
}

TEST_F(LvmReconfigTest, DeleteRefusalsAndImmediateDeletes) {
  Start({9, 5, 9});  // 2 + 1 + 2 partitions
  AllocateDb(3);     // db1's two and db2's one
  std::string mirror = Volume("mirror.dsm", 9, false);
  int32_t pid = -1, diff = 0;
  ASSERT_EQ(lvmAddCopy(LVM_DB, mirror.c_str(), db_[0].c_str(), 0, &pid, &diff), LVM_OK);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitCopies());
  ASSERT_EQ(State(mirror), LVM_COPY_SYNCD);

  // A stale second copy and active partitions: the data cannot go.
  SetState(mirror, LVM_COPY_STALE);
  EXPECT_EQ(lvmDelVol(db_[0].c_str(), &pid), LVM_MIRRORS_NOT_SYNCD);
  SetState(mirror, LVM_COPY_SYNCD);

  // db2's one active partition moves to db3's free ones.
  ASSERT_EQ(lvmDelVol(db_[1].c_str(), &pid), LVM_OK);
  EXPECT_GT(pid, 0);
  ASSERT_TRUE(WaitCopies());
  EXPECT_EQ(Disk(db_[1]), nullptr);
  AllocateDb(4);  // every partition left but one of db3
  EXPECT_EQ(lvmDelVol(db_[2].c_str(), &pid), LVM_NO_ROOM_TO_MOVE);
  EXPECT_EQ(pid, 0);

  // A synchronised partner makes a copy redundant: it goes at once.
  ASSERT_EQ(lvmDelVol(mirror.c_str(), &pid), LVM_OK);
  EXPECT_EQ(pid, 0);
  EXPECT_EQ(Disk(mirror), nullptr);
  EXPECT_FALSE(Has(dir_.read(LVM_VOLUME_LIST_FILE), mirror + "\n"));
  EXPECT_EQ(lvmDelVol(mirror.c_str(), &pid), LVM_BAD_ARGUMENT);

  // A volume without allocated partitions goes at once too.
  std::string spare = Volume("spare.dsm", 5, false);
  ASSERT_EQ(lvmAddVol(LVM_DB, spare.c_str()), LVM_OK);
  int32_t defined = Defined(LVM_DB);
  ASSERT_EQ(lvmDelVol(spare.c_str(), &pid), LVM_OK);
  EXPECT_EQ(pid, 0);
  EXPECT_EQ(Defined(LVM_DB), defined - 1);
  Restart();
  EXPECT_EQ(Disk(spare), nullptr);
  EXPECT_EQ(Allocated(LVM_DB), 4);
}

TEST_F(LvmReconfigTest, DeleteMovesThePartitionsAndKeepsTheData) {
  Start({9, 13});  // 2 + 3 partitions
  AllocateDb(2);   // both on db1
  WritePages(0, 40);
  WritePages(LVM_PARTITION_PAGES + 1000, 24);
  int32_t pid = 0;
  std::string text = dbtest::ConsoleDuring([&] {
    // Held transfers keep the move under way while the volume is asked for
    // another operation.
    io_.hold();
    ASSERT_EQ(lvmDelVol(db_[0].c_str(), &pid), LVM_OK);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(lvmBeginExtend(LVM_DB, 3), LVM_DELMOVE_ACTIVE);
    EXPECT_EQ(lvmDelVol(db_[1].c_str(), &pid), LVM_DELMOVE_ACTIVE);
    io_.release();
    ASSERT_TRUE(WaitCopies());
  });
  EXPECT_TRUE(Has(text, "BQX0244I")) << text;
  EXPECT_EQ(Disk(db_[0]), nullptr);
  EXPECT_EQ(Allocated(LVM_DB), 2);
  EXPECT_EQ(Defined(LVM_DB), 3);
  EXPECT_TRUE(PagesIntact(0, 40));
  EXPECT_TRUE(PagesIntact(LVM_PARTITION_PAGES + 1000, 24));
  Restart();
  EXPECT_EQ(lvmQueryVolCount(LVM_DB), 1);
  EXPECT_TRUE(PagesIntact(0, 40));
  EXPECT_TRUE(PagesIntact(LVM_PARTITION_PAGES + 1000, 24));
}

TEST_F(LvmReconfigTest, ReadFailureDuringAMoveKeepsTheVolume) {
  Start({9, 9});
  AllocateDb(2);
  WritePages(0, 8);
  BdFaultPlan plan;
  plan.pathFilter = "db1.dsm";
  plan.failReadAt = 3;
  plan.failPersistent = true;
  io_.setPlan(plan);
  io_.reset();
  int32_t pid = 0;
  std::string text = dbtest::ConsoleDuring([&] {
    ASSERT_EQ(lvmDelVol(db_[0].c_str(), &pid), LVM_OK);
    ASSERT_TRUE(WaitCopies());
  });
  io_.setPlan(BdFaultPlan{});
  EXPECT_TRUE(Has(text, "BQX0240E")) << text;
  ASSERT_NE(Disk(db_[0]), nullptr);
  EXPECT_EQ(LvmGetLVPtr(LVM_DB)->opStatus, 0);
  EXPECT_TRUE(PagesIntact(0, 8));
  // A later delete takes it up again.
  ASSERT_EQ(lvmDelVol(db_[0].c_str(), &pid), LVM_OK);
  ASSERT_TRUE(WaitCopies());
  EXPECT_EQ(Disk(db_[0]), nullptr);
  EXPECT_TRUE(PagesIntact(0, 8));
}

TEST_F(LvmReconfigTest, VaryOffAndOn) {
  Start({9});  // the install allocates both partitions
  std::string mirror = Volume("mirror.dsm", 9, false);
  int32_t pid = 0, diff = 0;
  ASSERT_EQ(lvmAddCopy(LVM_DB, mirror.c_str(), db_[0].c_str(), 0, &pid, &diff), LVM_OK);
  EXPECT_GT(pid, 0);
  ASSERT_TRUE(WaitCopies());
  ASSERT_EQ(State(mirror), LVM_COPY_SYNCD);

  EXPECT_EQ(lvmVaryOff(log_.c_str(), nullptr), LVM_ONLY_COPY);
  EXPECT_EQ(lvmVaryOff(dir_.file("none").c_str(), nullptr), LVM_BAD_ARGUMENT);
  EXPECT_EQ(lvmVaryOn(db_[0].c_str(), &pid, nullptr), LVM_ALREADY_ONLINE);
  SetState(db_[0], LVM_COPY_STALE);
  EXPECT_EQ(lvmVaryOff(mirror.c_str(), nullptr), LVM_NO_SYNCD_COPY);
  SetState(db_[0], LVM_COPY_SYNCD);

  ASSERT_EQ(lvmVaryOff(mirror.c_str(), nullptr), LVM_OK);
  EXPECT_EQ(State(mirror), LVM_COPY_OFFLINE);
  EXPECT_EQ(lvmVaryOff(mirror.c_str(), nullptr), LVM_ALREADY_OFFLINE);
  EXPECT_EQ(lvmVaryOff(db_[0].c_str(), nullptr), LVM_NO_SYNCD_COPY);
  // Written while the copy is away: the synchronisation brings it over.
  WritePages(0, 32);
  WritePages(LVM_PARTITION_PAGES + 7, 3);
  ASSERT_EQ(lvmVaryOn(mirror.c_str(), &pid, nullptr), LVM_OK);
  EXPECT_GT(pid, 0);
  ASSERT_TRUE(WaitCopies());
  EXPECT_EQ(State(mirror), LVM_COPY_SYNCD);
  EXPECT_EQ(PartitionBytes(mirror, 0), PartitionBytes(db_[0], 0));
  EXPECT_EQ(PartitionBytes(mirror, 1), PartitionBytes(db_[0], 1));

  // In the foreground the synchronisation's result is the command's.
  ASSERT_EQ(lvmVaryOff(mirror.c_str(), nullptr), LVM_OK);
  WritePages(40, 5);
  OutputStream* out = nullptr;
  ASSERT_EQ(outOpenStream("AMENG", 0, &out, 1), 0);
  EXPECT_EQ(lvmVaryOn(mirror.c_str(), &pid, out), LVM_OK);
  outCloseStream(out);
  EXPECT_EQ(pid, 0);
  EXPECT_EQ(State(mirror), LVM_COPY_SYNCD);
  EXPECT_EQ(PartitionBytes(mirror, 0), PartitionBytes(db_[0], 0));

  // A copy whose file grew while it was offline stays offline.
  ASSERT_EQ(lvmVaryOff(mirror.c_str(), nullptr), LVM_OK);
  ASSERT_EQ(truncate(mirror.c_str(), 13L * 1024 * 1024), 0);
  EXPECT_EQ(lvmVaryOn(mirror.c_str(), &pid, nullptr), LVM_VOLUME_NOT_AVAILABLE);
  EXPECT_EQ(State(mirror), LVM_COPY_OFFLINE);
  Restart();
  EXPECT_EQ(State(mirror), LVM_COPY_OFFLINE);
  EXPECT_TRUE(PagesIntact(0, 32));
}

// ---------------------------------------------------------------------------
// A process killed during a delete that moves partitions
// ---------------------------------------------------------------------------

// The child: in the parent's directory it starts the volume manager and
// deletes db1.dsm, killing itself at write ZOZ_CRASH_AT (0: never); it
// reports the writes it made.
TEST_F(LvmReconfigTest, CrashChild) {
  if (!dbtest::EnterCrashChild()) GTEST_SKIP() << "runs only as the crash test's child";
  const std::string directory = std::getenv("ZOZ_CRASH_DIR");
  int killAt = static_cast<int>(dbtest::CrashSetting("ZOZ_CRASH_AT"));
  io_.onWrite([killAt](int writes) {
    if (killAt > 0 && writes >= killAt) kill(getpid(), SIGKILL);
  });
  ASSERT_EQ(lvmInit(0, 0, 0, 0), LVM_OK);
  int32_t pid = 0;
  ASSERT_EQ(lvmDelVol((std::string(directory) + "/db1.dsm").c_str(), &pid), LVM_OK);
  ASSERT_TRUE(WaitCopies());
  std::ofstream(std::string(directory) + "/writes") << io_.writes() << "\n";
}

TEST_F(LvmReconfigTest, KilledDuringADeleteComesUpWithEveryPartition) {
  Start({9, 9});
  AllocateDb(2);
  WritePages(0, 16);
  WritePages(LVM_PARTITION_PAGES + 512, 16);
  Halt();
  std::string saved = dir_.file("saved");
  ASSERT_EQ(system(("mkdir " + saved + " && cp " + dir_.path() + "/*.dsm " + dir_.path() + "/" +
                    LVM_VOLUME_LIST_FILE + " " + saved)
                       .c_str()),
            0);
  auto runChild = [&](int killAt) {
    return zoztest::RunTestChild("LvmReconfigTest.CrashChild",
                                 dbtest::CrashChildOptions(dir_.path(), {{"ZOZ_CRASH_AT", std::to_string(killAt)}}));
  };
  auto restore = [&] {
    ASSERT_EQ(system(("cp " + saved + "/* " + dir_.path()).c_str()), 0);
    std::remove(dir_.file("writes").c_str());
  };
  // A run to the end tells how many writes the delete takes.
  zoztest::ProcResult child = runChild(0);
  ASSERT_EQ(child.status, 0) << zoztest::Describe(child);
  int total = 0;
  std::ifstream(dir_.file("writes")) >> total;
  ASSERT_GT(total, 10);
  for (int k = 1; k <= 7; ++k) {
    restore();
    int killAt = total * k / 8;
    child = runChild(killAt);
    ASSERT_EQ(child.signal, SIGKILL) << "kill point " << killAt << ": " << zoztest::Describe(child);
    uint64_t newest = 0;
    for (const std::string& v : {log_, db_[0], db_[1]}) {
      LvmCkptRecord record{};
      std::vector<unsigned char> page = FilePage(v, LVM_RESTART_PAGE);
      if (LvmDecodeCkptRecord(page.data(), &record) == LVM_OK && record.ckptNum > newest) newest = record.ckptNum;
    }
    ASSERT_EQ(lvmInit(0, 0, 0, 0), LVM_OK) << "kill point " << killAt;
    LvmCkptRecord now{};
    ASSERT_EQ(LvmDecodeCkptRecord(LVMV->restartPage, &now), LVM_OK);
    EXPECT_GE(now.ckptNum, newest) << "kill point " << killAt;
    EXPECT_EQ(Allocated(LVM_DB), 2) << "kill point " << killAt;
    EXPECT_TRUE(PagesIntact(0, 16)) << "kill point " << killAt;
    EXPECT_TRUE(PagesIntact(LVM_PARTITION_PAGES + 512, 16)) << "kill point " << killAt;
    // The delete can be taken up again and ends with the data in place.
    int32_t pid = 0;
    if (Disk(db_[0]) != nullptr) {
      ASSERT_EQ(lvmDelVol(db_[0].c_str(), &pid), LVM_OK) << "kill point " << killAt;
      ASSERT_TRUE(WaitCopies());
    }
    EXPECT_EQ(Disk(db_[0]), nullptr) << "kill point " << killAt;
    EXPECT_TRUE(PagesIntact(0, 16)) << "kill point " << killAt;
    Halt();
  }
}

}  // namespace
