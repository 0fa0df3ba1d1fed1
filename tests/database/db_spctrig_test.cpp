// The space trigger of the database on real volumes: a database filled
// past its full percentage extends onto a defined volume, then creates,
// formats and defines a new volume with the copy the existing volumes have
// and extends onto it; the maximum size stops it. The registration's
// refusals and the enabling rules.
#include <string>

#include "database/bd.h"
#include "kernel/proc.h"
#include "storage/ss.h"
#include "storage/ss_dbvol.h"
#include "tests/database/db_engine_test_support.h"
#include "tests/support/process.h"

namespace {

using dbengine::DbEngineFixture;

class SpcTriggerTest : public DbEngineFixture {
 protected:
  void SetUp() override {
    DbEngineFixture::SetUp();
    ASSERT_EQ(procInit(), 0);
    StartEngine(9, 9);
  }
  void TearDown() override {
    if (DbAnchor() != nullptr) SpcReleaseForTest();
    EXPECT_TRUE(WaitFor([] { return lvm::CopyThreads() == 0; }));
    DbEngineFixture::TearDown();
  }

  // Allocates pages in one transaction until `percent` of the assigned
  // pages are in use.
  static void Fill(int percent) {
    tmTxnDesc* tid = Begin();
    for (;;) {
      int32_t used = 0, maxUsed = 0, reducible = 0;
      uint32_t frames = 0, requests = 0;
      double hit = 0, wait = 0;
      dbQueryUsage(&used, &maxUsed, &reducible, &frames, &requests, &hit, &wait);
      if (used * 100 >= percent * lvmQueryAssigned(LVM_DB)) break;
      uint32_t page = 0;
      ASSERT_EQ(dbAllocPage(tid, &page), 0);
    }
    ASSERT_EQ(tmEnd(tid), 0);
  }
  static int Define(int (*define)(tmTxnDesc*, const char*, char*), const std::string& name) {
    tmTxnDesc* tid = nullptr;
    EXPECT_EQ(tmBeginNamed(__FILE__, __LINE__, &tid), 0);
    char full[SS_LVM_NAME_SIZE] = {};
    int rc = define(tid, name.c_str(), full);
    EXPECT_EQ(tmEnd(tid), 0);
    return rc;
  }
  // The console text since `mark` once it holds `text` (five seconds at
  // most), with the expansion thread ended.
  static std::string WaitText(size_t mark, const std::string& text) {
    std::string seen;
    WaitFor([&] {
      seen = dbtest::Console::Get().since(mark);
      return seen.find(text) != std::string::npos;
    });
    EXPECT_EQ(SpcWaitIdleForTest(30000), 0);
    return dbtest::Console::Get().since(mark);
  }
  // The name the trigger gives a volume at time `t`.
  static std::string NameAt(const std::string& prefix, const char* letter, time_t t, const char* ext) {
    std::string digits = std::to_string(static_cast<long long>(t));
    std::string last7 = digits.substr(digits.size() - 7);
    return prefix + letter + std::string(last7.rbegin(), last7.rend()) + ext;
  }
};

TEST_F(SpcTriggerTest, ExtendsOntoDefinedSpaceThenCreatesAVolumeWithItsCopy) {
  ASSERT_EQ(lvmQueryAvailable(LVM_DB), lvmQueryAssigned(LVM_DB));
  ASSERT_EQ(lvmQueryAssigned(LVM_DB), 2048);
  // A defined, unassigned volume of 8 MB.
  std::string second = Volume("db2.dsm", 9, false);
  ASSERT_EQ(Define(ssDefineDbVolume, second), 0);
  ASSERT_EQ(lvmQueryAvailable(LVM_DB), 4096);
  Fill(50);
  std::string prefix = dir_.path() + "/";

  // 25 % of 4096 pages is 4 MB: extended onto the defined space, no volume.
  size_t mark = dbtest::Console::Get().mark();
  ASSERT_EQ(spcRegisterTrigger(1, 50, 25, prefix.c_str(), static_cast<int>(prefix.size()), 0), 0);
  std::string text = WaitText(mark, "BQX4415I");
  EXPECT_NE(text.find("BQX4412I"), std::string::npos) << text;
  EXPECT_NE(text.find("BQX2248I"), std::string::npos) << text;
  EXPECT_EQ(text.find("BQX2240I"), std::string::npos) << text;
  EXPECT_EQ(lvmQueryAssigned(LVM_DB), 3072);

  // The first volume gets a mirror copy; the second has none.
  std::string copy = Volume("db1copy.dsm", 9, false);
  tmTxnDesc* tid = Begin();
  char names[2 * SS_LVM_NAME_SIZE];
  int32_t values[2] = {0, 0};
  ASSERT_EQ(ssDefineDbCopy(tid, db_.c_str(), copy.c_str(), 1, names, values), 0);
  ASSERT_EQ(tmEnd(tid), 0);

  // 100 % of 4096 pages is 16 MB: the 4 MB left are extended onto, then a
  // volume of 16 MB and its copy are created and the database extended
  // onto them. The clock runs a year ahead.
  Fill(50);
  pkSetClockForTest(1, 365LL * 24 * 3600 * 1000);
  time_t before = pkNow();
  mark = dbtest::Console::Get().mark();
  ASSERT_EQ(spcRegisterTrigger(1, 50, 100, prefix.c_str(), static_cast<int>(prefix.size()), 0), 0);
  text = WaitText(mark, "BQX4415I");
  time_t after = pkNow();
  EXPECT_NE(text.find("BQX4428W"), std::string::npos) << text;  // one copy and none
  EXPECT_EQ(text.find("BQX4428W"), text.rfind("BQX4428W")) << text;
  std::string volume, volumeCopy;
  for (time_t t = before; t <= after; ++t) {
    if (volume.empty() && zoztest::ConsoleHas(text, NameAt(prefix, "D", t, ".DBV")))
      volume = NameAt(prefix, "D", t, ".DBV");
    if (volumeCopy.empty() && zoztest::ConsoleHas(text, NameAt(prefix, "C", t, ".DBV")))
      volumeCopy = NameAt(prefix, "C", t, ".DBV");
  }
  ASSERT_FALSE(volume.empty()) << text;
  ASSERT_FALSE(volumeCopy.empty()) << text;
  EXPECT_TRUE(zoztest::ConsoleHas(text, "BQX2240I Database volume " + volume + " defined.")) << text;
  EXPECT_TRUE(zoztest::ConsoleHas(text, "BQX2241I Database volume copy " + volumeCopy + " defined.")) << text;
  int32_t lvId = 0;
  EXPECT_EQ(lvmIsVolDefined(volume.c_str(), &lvId), 0);
  EXPECT_EQ(lvId, LVM_DB);
  EXPECT_EQ(lvmIsVolDefined(volumeCopy.c_str(), &lvId), 0);
  // 4096 + 4096 pages: all of the new volume is assigned.
  EXPECT_EQ(lvmQueryAvailable(LVM_DB), 8192);
  EXPECT_EQ(lvmQueryAssigned(LVM_DB), 8192);

  // At its maximum size the database is not expanded.
  Fill(50);
  mark = dbtest::Console::Get().mark();
  ASSERT_EQ(spcRegisterTrigger(1, 50, 100, prefix.c_str(), static_cast<int>(prefix.size()), 32), 0);
  text = WaitText(mark, "BQX4424W");
  EXPECT_NE(text.find("BQX4424W"), std::string::npos) << text;
  EXPECT_EQ(text.find("BQX4412I"), std::string::npos) << text;
  EXPECT_EQ(lvmQueryAssigned(LVM_DB), 8192);
  EXPECT_EQ(SpcMaxMaxReachedForTest(1), 0);
}

TEST_F(SpcTriggerTest, RegistrationAndEnabling) {
  EXPECT_EQ(SpcIsTriggerDefined(), 0);
  EXPECT_EQ(spcIsTriggerEnabled(1), 0);
  std::string text = dbtest::ConsoleDuring([] {
    EXPECT_EQ(spcRegisterTrigger(3, 50, 10, "", 0, 0), 4581);
    std::string longPrefix(260, 'p');
    EXPECT_EQ(spcRegisterTrigger(1, 50, 10, longPrefix.c_str(), 260, 0), 4581);
    EXPECT_EQ(spcRemoveTrigger(7), -1);
  });
  EXPECT_NE(text.find("trigger type is neither DB nor LOG."), std::string::npos) << text;
  EXPECT_EQ(SpcIsTriggerDefined(), 0);
  // A full percentage of 0 never fires; an expansion percentage of 0 never
  // expands.
  ASSERT_EQ(spcRegisterTrigger(2, 0, 20, "/srv/log/", 9, 0), 0);
  EXPECT_EQ(SpcIsTriggerDefined(), 1);
  EXPECT_EQ(spcIsTriggerEnabled(2), 0);
  ASSERT_EQ(spcRegisterTrigger(1, 60, 0, "", 0, 0), 0);
  EXPECT_EQ(spcIsTriggerEnabled(1), psFmtVolCreateAllowed() != 0 ? 0 : 1);
  ASSERT_EQ(spcRegisterTrigger(1, 60, 10, "", 0, 0), 0);
  EXPECT_EQ(spcIsTriggerEnabled(1), 1);
  // Removing the database trigger keeps the agent for the log's.
  ASSERT_EQ(spcRemoveTrigger(1), 0);
  EXPECT_EQ(SpcIsTriggerDefined(), 1);
  ASSERT_EQ(spcRemoveTrigger(2), 0);
  EXPECT_EQ(SpcIsTriggerDefined(), 0);
}

// The trigger's record is released only after every thread begun on it has
// ended, also one begun just before and not yet running.
TEST_F(SpcTriggerTest, ReleasedRightAfterRegistrationWaitsForTheAgentJustBegun) {
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(spcRegisterTrigger(1, 60, 10, "", 0, 0), 0);
    SpcReleaseForTest();
    ASSERT_EQ(SpcIsTriggerDefined(), 0) << "round " << i;
  }
}

TEST_F(SpcTriggerTest, LogFilledByAnOpenTransactionExtendsOntoDefinedSpace) {
  std::string second = Volume("log2.dsm", 9, true);
  ASSERT_EQ(Define(ssDefineLogVolume, second), 0);
  ASSERT_EQ(lvmQueryAvailable(LVM_LOG), 4096);
  ASSERT_EQ(lvmQueryAssigned(LVM_LOG), 2048);
  // An open transaction keeps its records in the log until half of it is
  // in use.
  tmTxnDesc* tid = Begin();
  auto record = UpdateRecord(4000, DBLOGREC_REDO);
  for (;;) {
    int32_t usable = 0, inUse = 0, maxUsed = 0, reducible = 0, pool = 0;
    double util = 0, wait = 0, consumed = 0;
    uint32_t reset = 0;
    logQueryUsage(&usable, &inUse, &maxUsed, &reducible, &pool, &util, &wait, &consumed, &reset);
    if (inUse * 2 >= usable) break;
    Lsn lsn{0, 0};
    ASSERT_EQ(dbLogWrite(tid, record.data(), static_cast<int>(record.size()), &lsn), 0);
  }
  std::string prefix = dir_.path() + "/";
  size_t mark = dbtest::Console::Get().mark();
  ASSERT_EQ(spcRegisterTrigger(2, 50, 25, prefix.c_str(), static_cast<int>(prefix.size()), 0), 0);
  std::string text = WaitText(mark, "BQX4415I");
  EXPECT_NE(text.find("BQX2268I Recovery log extended; its capacity is now 12 megabytes."), std::string::npos)
      << text;
  EXPECT_EQ(text.find("BQX2260I"), std::string::npos) << text;
  EXPECT_EQ(lvmQueryAssigned(LVM_LOG), 3072);
  tmAbort(tid);
}

}  // namespace
