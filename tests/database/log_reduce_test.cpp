// Tests of the recovery log reduce on a log installed, formatted and mounted
// the way the utility modes do it: the refusals, a reduce that commits at
// once, a background move of segments in use, and reduces killed (a child
// process, SIGKILL) in each move phase, completed or undone by the next mount.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "database/log.h"
#include "database/log_int.h"
#include "kernel/proc.h"
#include "tests/database/lvm_init_test_support.h"

namespace {

// The LOG volume has two partitions: 8 segment slots.
class LogReduce : public lvminit::LvmStartFixture {
 protected:
  void SetUp() override {
    LvmStartFixture::SetUp();
    procInit();
    log_ = Volume("log1", 9, true);
    ASSERT_EQ(Install({log_}, {Volume("db1", 5, false)}), LVM_OK);
    ASSERT_EQ(lvmHalt(), LVM_OK);
  }
  void TearDown() override {
    Stop();
    LvmStartFixture::TearDown();
  }
  void Start(bool format) {
    ASSERT_EQ(lvmInit(0, 0, 0, 0), LVM_OK);
    if (format) {
      ASSERT_EQ(logFormat(nullptr), 0);
    }
    ASSERT_EQ(logInit(24, 0, 1, 0), 0);
    started_ = true;
  }
  void Stop() {
    if (!started_) return;
    LogReleaseForTest();
    lvmHalt();
    started_ = false;
  }
  static LogVars* Log() { return LogAnchor(); }

  // Appends 4000-byte records, each filled with a byte of its own, until the
  // head lies in segment `segment`; returns their Lsns.
  std::vector<Lsn> FillTo(int segment) {
    std::vector<Lsn> lsns;
    std::vector<unsigned char> body(4000);
    while ((LsnValue(logHeadLsn()) >> 20) < static_cast<uint64_t>(segment)) {
      std::memset(body.data(), static_cast<int>(lsns.size() & 0xFF), body.size());
      Lsn lsn{};
      EXPECT_EQ(logWrite(LOG_OWNER_DB, body.data(), static_cast<int>(body.size()), &lsn), 0);
      lsns.push_back(lsn);
    }
    logForce(lsns.back());
    return lsns;
  }
  // Segments 1..6 written, 1..4 truncated: slots 4 and 5 in use, the rest
  // empty; a reduce by 4 MB must move both.
  std::vector<Lsn> TwoSegmentsAboveTheLine() {
    std::vector<Lsn> lsns = FillTo(6);
    logTruncate(MakeLsn(0x500000));
    EXPECT_EQ(Log()->segTable[4].state, LOG_SEG_INUSE);
    EXPECT_EQ(Log()->segTable[5].state, LOG_SEG_INUSE);
    EXPECT_EQ(Log()->EmptySegs, 6);
    return lsns;
  }
  // Every record from segment 5 on reads back with its own fill byte.
  void ExpectRecordsFromSegment5(const std::vector<Lsn>& lsns) {
    std::vector<unsigned char> body(6144);
    int checked = 0;
    for (size_t i = 0; i < lsns.size(); ++i) {
      if (LsnValue(lsns[i]) < 0x500000) continue;
      int owner = 0, length = 0;
      ASSERT_EQ(logRead(lsns[i], body.data(), static_cast<int>(body.size()), &owner, &length), 0) << i;
      ASSERT_EQ(length, 4000);
      ASSERT_EQ(body[3999], static_cast<unsigned char>(i & 0xFF)) << i;
      checked++;
    }
    EXPECT_GE(checked, 250);
  }
  void WaitForReduce() {
    for (int i = 0; i < 20000; ++i) {
      pkAcquireMutex(&Log()->mutex);
      int locked = Log()->ResizeLocked;
      pkReleaseMutex(&Log()->mutex);
      if (!locked) return;
      pkDelayThread(1);
    }
    FAIL() << "reduce did not end";
  }
  int SlotOf(uint64_t base) {
    for (int i = 0; i < Log()->SegTableSize; ++i)
      if (Log()->segTable[i].state == LOG_SEG_INUSE && LsnValue(Log()->segTable[i].BaseLsn) == base) return i;
    return -1;
  }

  std::string log_;
  bool started_ = false;
};

TEST_F(LogReduce, RefusalsLeaveTheLogAsItWas) {
  Start(true);
  int32_t process = -1;
  EXPECT_EQ(logReduce(5, &process), 11);  // a decrement of 8 leaves no segment
  EXPECT_EQ(logReduce(8, &process), 11);
  EXPECT_EQ(process, 0);
  Log()->ResizeLocked = 1;
  EXPECT_EQ(logReduce(4, &process), 12);
  Log()->ResizeLocked = 0;
  // The reserve: 7 empty slots, a reservation needing 6 of them.
  Log()->PagesReserved = 5 * 256;
  std::string console = dbtest::ConsoleDuring([&] { EXPECT_EQ(logReduce(4, &process), 11); });
  Log()->PagesReserved = 6 * 256;
  console = dbtest::ConsoleDuring([&] { EXPECT_EQ(logReduce(4, &process), 23); });
  EXPECT_TRUE(Has(console, "Too few empty segments in reserve; Empty=7, MinEmpty=8.")) << console;
  Log()->PagesReserved = 0;
  Log()->restart.NewCapacity = 12;
  EXPECT_EQ(logReduce(4, &process), 23);
  Log()->restart.NewCapacity = 8;
  EXPECT_EQ(Log()->restart.Capacity, 8);
  EXPECT_EQ(Log()->SegTableSize, 8);
  EXPECT_EQ(Log()->EmptySegs, 7);
  EXPECT_EQ(lvmQueryAssigned(LVM_LOG), 8 * 256);
}

TEST_F(LogReduce, TooFewEmptySlotsBelowTheLine) {
  Start(true);
  FillTo(7);  // slots 0..6 in use
  logTruncate(MakeLsn(0x300000));  // slots 0 and 1 free, 4 in use above the line at 4
  int32_t process = -1;
  EXPECT_EQ(logReduce(4, &process), 11);
  EXPECT_EQ(Log()->restart.NewCapacity, 8);
}

TEST_F(LogReduce, EmptySlotsAboveTheLineCommitAtOnce) {
  Start(true);
  int32_t process = -1;
  std::string console = dbtest::ConsoleDuring([&] { EXPECT_EQ(logReduce(3, &process), 0); });
  EXPECT_EQ(process, 0);
  // Done without a process: REDUCE LOG says so itself, once.
  EXPECT_FALSE(Has(console, "BQX2270I")) << console;
  EXPECT_EQ(Log()->restart.Capacity, 4);
  EXPECT_EQ(Log()->restart.NewCapacity, 4);
  EXPECT_EQ(Log()->SegTableSize, 4);
  EXPECT_EQ(Log()->EmptySegs, 3);
  EXPECT_NE(Log()->restart.ResizeDate, 0u);
  EXPECT_EQ(lvmQueryAssigned(LVM_LOG), 4 * 256);
  Stop();
  Start(false);
  EXPECT_EQ(Log()->restart.Capacity, 4);
  EXPECT_EQ(Log()->SegTableSize, 4);
}

TEST_F(LogReduce, SegmentsInUseAreMovedBelowTheLine) {
  Start(true);
  std::vector<Lsn> lsns = TwoSegmentsAboveTheLine();
  int32_t process = 0;
  size_t mark = dbtest::Console::Get().mark();
  ASSERT_EQ(logReduce(4, &process), 0);
  EXPECT_NE(process, 0);
  WaitForReduce();
  // The mover issues the completion message after it has let go of the log.
  std::string console;
  for (int i = 0; i < 5000 && !Has(console, "BQX2270I"); ++i) {
    pkDelayThread(1);
    console = dbtest::Console::Get().since(mark);
  }
  EXPECT_TRUE(Has(console, "BQX2270I")) << console;
  EXPECT_EQ(Log()->restart.Capacity, 4);
  EXPECT_EQ(Log()->restart.MovePhase, 0);
  EXPECT_EQ(SlotOf(0x500000), 0);
  EXPECT_EQ(SlotOf(0x600000), 1);
  EXPECT_EQ(Log()->EmptySegs, 2);
  ExpectRecordsFromSegment5(lsns);
  // The log goes on in its new slots, and mounts again.
  std::vector<Lsn> more = FillTo(7);
  Stop();
  Start(false);
  EXPECT_EQ(Log()->SegTableSize, 4);
  ExpectRecordsFromSegment5(lsns);
  EXPECT_GE(LsnValue(logHeadLsn()), LsnValue(more.back()));
}

TEST_F(LogReduce, CancelKeepsTheSegmentInItsOldSlot) {
  Start(true);
  std::vector<Lsn> lsns = TwoSegmentsAboveTheLine();
  // Cancel as soon as the first copy is in flight.
  static int32_t processNumber = 0;
  Log()->faultHook = [](const char* point) {
    if (std::strcmp(point, "reduce.phase1") == 0) procCancelProcess(processNumber, "ADMIN");
    return 0;
  };
  std::string console = dbtest::ConsoleDuring([&] {
    ASSERT_EQ(logReduce(4, &processNumber), 0);
    WaitForReduce();
  });
  Log()->faultHook = nullptr;
  EXPECT_TRUE(Has(console, "BQX0313I")) << console;
  EXPECT_EQ(Log()->restart.Capacity, 8);
  EXPECT_EQ(Log()->restart.NewCapacity, 8);
  EXPECT_EQ(SlotOf(0x500000), 4);
  EXPECT_EQ(Log()->EmptySegs, 6);
  Stop();
  Start(false);
  EXPECT_EQ(SlotOf(0x500000), 4);
  EXPECT_EQ(Log()->EmptySegs, 6);
  ExpectRecordsFromSegment5(lsns);
}

// A reduce killed at the `count`th passage of fault point `point`.
struct CrashCase {
  const char* name;
  const char* point;
  int count;
  int capacity;  // after the next mount
  uint64_t seg5Slot, seg6Slot;
};

class LogReduceCrash : public LogReduce, public ::testing::WithParamInterface<CrashCase> {};

const char* crashPoint = nullptr;
int crashCount = 0;

// The child half: the kernel services only; the volumes are the parent's.
class LogReduceChild : public lvminit::LvmStartFixture {
 protected:
  void SetUp() override {
    LvmStartFixture::SetUp();
    procInit();
  }
};

// In the parent's directory: mounts the log and reduces it by 4 MB, killing
// itself at the ZOZ_CRASH_COUNT'th passage of fault point ZOZ_CRASH_POINT.
TEST_F(LogReduceChild, KilledReduce) {
  if (!dbtest::EnterCrashChild()) GTEST_SKIP() << "runs only as the reduce crash test's child";
  static std::string point = std::getenv("ZOZ_CRASH_POINT");
  ASSERT_EQ(lvmInit(0, 0, 0, 0), 0);
  ASSERT_EQ(logInit(24, 0, 1, 0), 0);
  crashPoint = point.c_str();
  crashCount = static_cast<int>(dbtest::CrashSetting("ZOZ_CRASH_COUNT"));
  LogAnchor()->faultHook = [](const char* at) {
    if (std::strcmp(at, crashPoint) == 0 && --crashCount == 0) kill(getpid(), SIGKILL);
    return 0;
  };
  int32_t process = 0;
  ASSERT_EQ(logReduce(4, &process), 0);
  // The background move reaches the point.
  for (int i = 0; i < 20000; ++i) pkDelayThread(1);
  ADD_FAILURE() << "fault point " << point << " was never reached";
}

TEST_P(LogReduceCrash, NextMountCompletesOrUndoesTheReduce) {
  const CrashCase& c = GetParam();
  Start(true);
  std::vector<Lsn> lsns = TwoSegmentsAboveTheLine();
  Stop();
  zoztest::ProcResult child = zoztest::RunTestChild(
      "LogReduceChild.KilledReduce",
      dbtest::CrashChildOptions(dir_.path(), {{"ZOZ_CRASH_POINT", c.point}, {"ZOZ_CRASH_COUNT", std::to_string(c.count)}}));
  ASSERT_EQ(child.signal, SIGKILL) << "the reduce child: " << zoztest::Describe(child);

  lvm::ReleaseForTest();
  std::string console = dbtest::ConsoleDuring([&] { Start(false); });
  EXPECT_EQ(Log()->restart.Capacity, c.capacity);
  EXPECT_EQ(Log()->restart.NewCapacity, c.capacity);
  EXPECT_EQ(Log()->restart.MovePhase, 0);
  EXPECT_EQ(Log()->SegTableSize, c.capacity);
  EXPECT_EQ(Has(console, "BQX2270I"), c.capacity == 4) << console;
  EXPECT_EQ(SlotOf(0x500000), static_cast<int>(c.seg5Slot));
  EXPECT_EQ(SlotOf(0x600000), static_cast<int>(c.seg6Slot));
  ExpectRecordsFromSegment5(lsns);
  std::vector<Lsn> more = FillTo(7);
  logForce(more.back());
}

INSTANTIATE_TEST_SUITE_P(Phases, LogReduceCrash,
                         ::testing::Values(
                             // Copy of the first segment in flight: undone.
                             CrashCase{"InFlightCopy", "reduce.phase1", 1, 8, 4, 5},
                             // Half of the first copy written to the target,
                             // which must not be taken for the segment.
                             CrashCase{"HalfCopied", "reduce.copy", 2, 8, 4, 5},
                             // First segment switched, source not cleared:
                             // its move is kept, the second is still above.
                             CrashCase{"FirstSwitched", "reduce.phase2", 1, 8, 0, 5},
                             // Last segment switched: the reduce completes.
                             CrashCase{"LastSwitched", "reduce.phase2", 2, 4, 0, 1}),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return info.param.name; });

}  // namespace
