// Database format, extend and reduce on the volumes of a test directory,
// and the settling at start-up of a resize that stopped half-way.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "dbbackup/ic.h"
#include "tests/database/db_engine_test_support.h"
#include "tests/support/process.h"

namespace {

using dbengine::DbEngineFixture;

class DbResizeTest : public DbEngineFixture {
 protected:
  void SetUp() override {
    DbEngineFixture::SetUp();
    StartEngine(9, 9);
  }
  static int Extend(int mb) {
    int32_t process = -1;
    int rc = dbExtend(mb, &process);
    EXPECT_EQ(process, 0);
    return rc;
  }
  static int Reduce(int mb) {
    int32_t process = -1;
    int rc = dbReduce(mb, &process);
    EXPECT_EQ(process, 0);
    return rc;
  }
  static DbRestartRecord OnVolume() {
    unsigned char bytes[DB_RESTART_RECORD_LENGTH];
    EXPECT_EQ(lvmReadRestartRecord(DB_RESTART_SLOT, bytes, DB_RESTART_RECORD_LENGTH), 0);
    DbRestartRecord r{};
    DbDecodeRestartRecord(bytes, &r);
    return r;
  }
  static std::vector<unsigned char> Page(uint32_t page) {
    auto* frame = static_cast<unsigned char*>(bufLatch(page, BUF_LATCH_SHARED));
    std::vector<unsigned char> copy(frame, frame + DB_PAGE_SIZE);
    bufUnlatch(page, 0);
    return copy;
  }
};

TEST_F(DbResizeTest, FormatLaysSpaceMapsHeaderPageDirectoryRootAndARecordAtACheckpoint) {
  DbRestartRecord r = OnVolume();
  EXPECT_EQ(r.recVersId, 1);
  EXPECT_EQ(r.recLen, 72);
  EXPECT_EQ(r.dbVersId, 13u);
  EXPECT_EQ(r.fmtCapacity, 2048);
  EXPECT_EQ(r.capacity, 2048);
  EXPECT_EQ(r.newCapacity, 2048);
  EXPECT_EQ(r.installId, r.fmtDate);
  std::vector<unsigned char> smp0 = Page(0), smp1 = Page(1024), header = Page(1), root = Page(2);
  EXPECT_EQ(DbGet32(smp0.data() + 44), 1021u);
  EXPECT_EQ(DbGet32(smp1.data() + 44), 1023u);
  EXPECT_EQ(smp0[72], 0xE0) << "pages 0, 1 and 2 in use";
  EXPECT_EQ(header[DB_PAGE_OBJTYPE_OFFSET], 2);
  EXPECT_EQ(header[DB_PAGE_PAGETYPE_OFFSET], 2);
  EXPECT_STREQ(reinterpret_cast<const char*>(header.data() + DB_PAGE_OBJNAME_OFFSET), "$Image_Copy_Header_Page$");
  EXPECT_EQ(DbGet16(header.data() + 40), 2u);
  EXPECT_EQ(DbGet16(header.data() + 42), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(root.data() + DB_PAGE_OBJNAME_OFFSET), "$Object_Directory$");
  EXPECT_EQ(icGetLogMode(), 1);
  // Recovery starts the next time from a checkpoint record on the log.
  EXPECT_EQ(LogRecord(Dbv()->restart.ckptLsn).at(0), DBLOGREC_BEGINCKPT);
}

TEST_F(DbResizeTest, ReduceThenExtendByWholeRangesAndTheRefusals) {
  EXPECT_EQ(Reduce(4), 0);
  EXPECT_EQ(Dbv()->restart.capacity, 1024);
  EXPECT_EQ(OnVolume().capacity, 1024);
  EXPECT_EQ(OnVolume().newCapacity, 1024);
  EXPECT_EQ(lvmQueryAssigned(LVM_DB), 1024);
  EXPECT_EQ(Read([](DbVars* d) { return d->smpCount; }), 1);
  EXPECT_EQ(Read([](DbVars* d) { return d->freePages; }), 1021);

  // Refused before anything is written: the record stays.
  struct Case {
    int mb;
    int rc;
  };
  for (Case c : {Case{5, 31}, Case{-1, 5}, Case{INT_MAX, 5}, Case{INT_MIN, 5}}) {
    std::string text = dbtest::ConsoleDuring([&] { EXPECT_EQ(Extend(c.mb), c.rc) << c.mb; });
    EXPECT_EQ(OnVolume().newCapacity, 1024) << c.mb;
  }
  EXPECT_EQ(Reduce(-4), 5);
  Dbv()->opInProgress = 1;
  EXPECT_EQ(Extend(4), 30);
  EXPECT_EQ(Reduce(4), 30);
  Dbv()->opInProgress = 0;
  // The last range cannot go: page 0 is in use.
  EXPECT_EQ(Reduce(4), 32);

  EXPECT_EQ(Extend(4), 0);
  EXPECT_EQ(Dbv()->restart.capacity, 2048);
  EXPECT_EQ(OnVolume().newCapacity, 2048);
  EXPECT_EQ(Read([](DbVars* d) { return d->freePages; }), 1021 + 1023);
  EXPECT_EQ(DbGet32(Page(1024).data() + 44), 1023u);
  HaltEngine();
  RestartEngine();
  EXPECT_EQ(Dbv()->restart.capacity, 2048);
  EXPECT_EQ(Read([](DbVars* d) { return d->freePages; }), 1021 + 1023);
}

TEST_F(DbResizeTest, StartUpSettlesAnExtendAndAReduceThatStoppedHalfWay) {
  // An extend that wrote its target and stopped before the volume grew.
  Dbv()->restart.newCapacity = 3072;
  ASSERT_EQ(DbWriteRestartRecord(), 0);
  HaltEngine();
  RestartEngine();
  EXPECT_EQ(OnVolume().capacity, 2048);
  EXPECT_EQ(OnVolume().newCapacity, 2048);
  EXPECT_EQ(Read([](DbVars* d) { return d->smpCount; }), 2);
  // A reduce that wrote its target and stopped before the volume was cut:
  // the start completes it.
  Dbv()->restart.newCapacity = 1024;
  ASSERT_EQ(DbWriteRestartRecord(), 0);
  HaltEngine();
  std::string text = RestartEngine();
  EXPECT_NE(text.find("BQX2250I"), std::string::npos) << text;
  EXPECT_EQ(OnVolume().capacity, 1024);
  EXPECT_EQ(OnVolume().newCapacity, 1024);
  EXPECT_EQ(lvmQueryAssigned(LVM_DB), 1024);
  EXPECT_EQ(Read([](DbVars* d) { return d->smpCount; }), 1);
}

// The child of the kill test: the engine started on the parent's volumes
// (settling what the last child left), then one extend or reduce of 4 MB
// that kills the process at the named step.
class DbResizeChild : public DbEngineFixture {};

TEST_F(DbResizeChild, Run) {
  const char* dir = std::getenv("ZOZ_DB_RESIZE_CHILD");
  const char* step = std::getenv("ZOZ_DB_RESIZE_STEP");
  if (dir == nullptr || step == nullptr) GTEST_SKIP() << "runs only as the resize kill test's child";
  ASSERT_EQ(chdir(dir), 0);
  static std::string killAt;
  killAt = step;
  if (lvmInit(0, 0, 0, 0) != 0) _exit(3);
  pkSetServerRole(1);
  if (tmInit(8, 0) != 0) _exit(3);
  if (dbInit(0, 64, 0, 0, 0, 0, 0, 0, 0) != 0) _exit(3);
  DbResizeStepHook = [](const char* at) {
    if (killAt == at) kill(getpid(), SIGKILL);
  };
  int32_t process = 0;
  int rc = killAt.rfind("extend", 0) == 0 ? dbExtend(4, &process) : dbReduce(4, &process);
  _exit(rc == 0 ? 4 : 5);  // never reached when the step was met
}

TEST_F(DbResizeTest, AnExtendAndAReduceKilledAtEachStepAreSettledByTheNextStart) {
  ASSERT_EQ(Reduce(4), 0);
  struct Case {
    const char* step;
    int32_t before;  // the capacity the step starts from
    int32_t after;   // what the next start leaves
  } cases[] = {
      {"extend-target", 1024, 1024}, {"extend-volume", 1024, 1024}, {"extend-maps", 1024, 1024},
      {"extend-commit", 1024, 1024}, {"reduce-target", 2048, 1024}, {"reduce-commit", 2048, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    if (Dbv()->restart.capacity != c.before) {
      ASSERT_EQ(Extend(4), 0);
    }
    ASSERT_EQ(Dbv()->restart.capacity, c.before);
    dbForceFlush();
    HaltEngine();
    zoztest::ProcOptions options;
    options.setEnv["ZOZ_DB_RESIZE_CHILD"] = dir_.path();
    options.setEnv["ZOZ_DB_RESIZE_STEP"] = c.step;
    // The killed child's own scratch folders go with this test's.
    options.setEnv["TMPDIR"] = dir_.path();
    options.timeoutMs = 30000;
    zoztest::ProcResult r = zoztest::RunTestChild("DbResizeChild.Run", options);
    ASSERT_FALSE(r.timedOut) << zoztest::Describe(r);
    ASSERT_EQ(r.signal, SIGKILL) << zoztest::Describe(r);
    RestartEngine();
    ASSERT_NE(DbAnchor(), nullptr);
    EXPECT_EQ(OnVolume().capacity, c.after);
    EXPECT_EQ(OnVolume().newCapacity, c.after);
    EXPECT_EQ(lvmQueryAssigned(LVM_DB), c.after);
    EXPECT_EQ(Read([](DbVars* d) { return d->smpCount; }), c.after / 1024);
  }
  // The database still grows and shrinks after all that.
  EXPECT_EQ(Extend(4), 0);
  EXPECT_EQ(Reduce(4), 0);
}

}  // namespace
