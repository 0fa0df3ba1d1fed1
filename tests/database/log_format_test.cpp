// Recovery log format (in the foreground and in the background), the restart
// of a log above a given Lsn, the "EXTEND LOG" process with its cancel, and
// the roll-back at the next mount of an extend that a crash interrupted.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "database/bd.h"
#include "database/log_int.h"
#include "kernel/proc.h"
#include "tests/database/log_mount_test_support.h"

namespace {

using logmount::LogMountFixture;

// Adds the process service to the mount fixture, because the tests derived from it start, cancel
// and watch extend processes.
class LogFormatTest : public LogMountFixture {
 protected:
  void SetUp() override {
    LogMountFixture::SetUp();
    ASSERT_EQ(procInit(), 0);
  }
};

// A page header takes 16 bytes and so does a record header. The empty first record therefore
// begins at 0x100010, and with no body the page ends at 0x100020, the page's Lsn.
TEST_F(LogFormatTest, FormatLaysAnEmptyLogWithSegmentOneInSlotZero) {
  SetUpLog();
  EXPECT_TRUE(Has(formatText_, "Recovery log format complete.")) << formatText_;
  LogRestartRecord rr = Restart();
  EXPECT_EQ(rr.VersId, 1);
  EXPECT_EQ(rr.RecLen, 88);
  EXPECT_EQ(rr.FmtCapacity, 8);
  EXPECT_EQ(rr.Capacity, 8);
  EXPECT_EQ(rr.NewCapacity, 8);
  EXPECT_EQ(rr.ResizeDate, 0u);
  EXPECT_EQ(LsnValue(rr.TruncBaseLsn), 0x100000u);
  // All ones marks a log whose pages have carried sector markers since its format. A zero here
  // would make the next mount treat it as a log without markers.
  EXPECT_EQ(LsnValue(rr.MarkerLsn), ~uint64_t{0});
  EXPECT_EQ(rr.MovePhase, 0);
  EXPECT_EQ(rr.SourceSeg, -1);
  EXPECT_EQ(rr.TargetSeg, -1);
  EXPECT_EQ(LsnValue(rr.consumedLsn), 0x100000u);
  EXPECT_NE(rr.consumedReset, 0u);

  std::vector<unsigned char> first = ReadVolumePage(0);
  const LogPageHdr* hdr = LogHdr(first.data());
  EXPECT_EQ(LsnValue(hdr->pageLsn), 0x100020u);
  EXPECT_EQ(hdr->FirstRec, 0);
  EXPECT_EQ(hdr->LastRec, 0);
  EXPECT_EQ(hdr->Status, LOG_STATUS_RESTART);
  EXPECT_EQ(hdr->pageFlags, LOG_FLAG_MARKERS);
  LogRecHdr rec;
  std::memcpy(&rec, first.data() + 16, sizeof(rec));
  EXPECT_EQ(rec.magic, LOG_RECHDR_MAGIC);
  EXPECT_EQ(rec.len, 0);
  EXPECT_EQ(rec.owner, LOG_OWNER_EMPTY);
  EXPECT_EQ(LsnValue(rec.lsn), 0x100010u);
  // The pages sampled are the one after the first record's page, the last of slot 0, the first of
  // slot 1 and the last of the log (8 * 256 - 1 = 2047).
  for (uint32_t p : {1u, 255u, 256u, 2047u}) {
    std::vector<unsigned char> page = ReadVolumePage(p);
    EXPECT_EQ(PageLsnOf(page), 0u) << p;
    EXPECT_EQ(LogHdr(page.data())->FirstRec, LOG_NO_RECORD) << p;
    EXPECT_EQ(LogHdr(page.data())->pageFlags, LOG_FLAG_MARKERS) << p;
  }
}

// Each background format takes its own descriptor through get, start and sync. The descriptor is
// not touched again once logFormatSync has returned, so the second round fetches a new one.
TEST_F(LogFormatTest, BackgroundFormatReportsDoneCancelledAndFailed) {
  SetUpLog(9, false);
  EXPECT_EQ(logFormatSync(nullptr), 0);

  LogFormatDesc* handle = logFormatGetHandle();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(logFormatStart(handle), 0);
  EXPECT_EQ(logFormatSync(handle), 0);

  // A cancelled format is not a finished one.
  handle = logFormatGetHandle();
  ASSERT_NE(handle, nullptr);
  // Set before the start, so the outcome does not depend on how far the background thread gets.
  handle->cancel = 1;
  ASSERT_EQ(logFormatStart(handle), 0);
  EXPECT_EQ(logFormatSync(handle), LOG_FORMAT_CANCELLED);
}

TEST_F(LogFormatTest, BackgroundFormatThatCannotWriteFails) {
  BdTestIo io;
  BdFaultPlan plan;
  plan.pathFilter = "log1";
  // The test table goes in before SetUpLog, so that the log's disks are opened through it. The
  // fault plan follows only after the set-up, whose own writes must succeed.
  BdIo saved = bdSetIo(io.io());
  SetUpLog(9, false);
  plan.failWriteAt = 20;
  plan.failPersistent = true;
  io.setPlan(plan);
  io.reset();
  LogFormatDesc* handle = logFormatGetHandle();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(logFormatStart(handle), 0);
  int rc = 0;
  std::string text = dbtest::ConsoleDuring([&] { rc = logFormatSync(handle); });
  EXPECT_EQ(rc, -1);
  EXPECT_GT(io.faultsInjected(), 0);
  EXPECT_TRUE(Has(text, "formatting recovery log")) << text;
  // The disks opened through the test table are closed before it goes.
  lvmHalt();
  // This must happen inside the test body: the fixture's TearDown runs after `io` has been
  // destroyed, and disks still open would then be closed through a dead table.
  LvmReleaseDBPageShadow();
  lvm::ReleaseForTest();
  bdSetIo(saved);
}

// An Lsn holds the segment number above its low 20 bits, so 0x3456789 lies in segment 0x34 and the
// log restarts at segment 0x35, base 0x3500000. The slot is independent of that number: segment
// 0x35 lands in slot 0. The first page and the restart record are written by separate calls, and
// both must name the same segment.
TEST_F(LogFormatTest, RestartAboveAnLsnBeginsTheLogInTheNextSegment) {
  SetUpLog();
  Lsn restored = MakeLsn(0x3456789);
  ASSERT_EQ(logFormatFirstPage(restored), 0);
  ASSERT_EQ(logFormatTruncLsn(restored), 0);
  EXPECT_EQ(LsnValue(Restart().TruncBaseLsn), 0x3500000u);
  EXPECT_EQ(PageLsnOf(ReadVolumePage(0)), 0x3500020u);
  ASSERT_EQ(Mount(), 0) << mountText_;
  LogVars* logv = LogAnchor();
  EXPECT_EQ(logv->segTable[0].state, LOG_SEG_INUSE);
  EXPECT_EQ(LsnValue(logv->segTable[0].BaseLsn), 0x3500000u);
  EXPECT_EQ(logv->EmptySegs, 7);
  // Page 0 holds the empty first record, so the head opens on page 1, just past its 16-byte
  // header.
  EXPECT_EQ(LsnValue(logv->headLsn), 0x3501010u);
}

// ---------------------------------------------------------------------------
// Extend
// ---------------------------------------------------------------------------

class LogExtendTest : public LogFormatTest {
 protected:
  void SetUp() override {
    LogFormatTest::SetUp();
    // A LOG volume of five partitions of which the log uses two: room to
    // grow by three.
    SetUpLog(21, false);
    // A partition is 1024 pages, or four segments of 256, so two partitions give 8 slots. The
    // reduction comes before the format, which takes its capacity from the pages assigned at that
    // time.
    ASSERT_EQ(lvmBeginReduce(LVM_LOG, 2), 0);
    ASSERT_EQ(lvmCommitReduce(LVM_LOG, 2), 0);
    ASSERT_EQ(lvmQueryAssigned(LVM_LOG), 8 * 256);
    // The available count still includes all five partitions, those in use among them.
    ASSERT_EQ(lvmQueryAvailable(LVM_LOG), 5 * 1024);
    ASSERT_EQ(logFormat(nullptr), 0);
  }
};

// `capacity` is the number of slots after the extend. The cases run in turn on one log, so each
// builds on the one before.
struct ExtendCase {
  int megabytes;
  int capacity;
};

TEST_F(LogExtendTest, ExtendAddsWholePartitionsAndInstallsEmptySlots) {
  // Sizes round up to partitions of 4 MB, or four slots: 1 MB adds one partition (8 to 12) and 5
  // MB adds two (12 to 20), which uses up the volume.
  const ExtendCase cases[] = {{1, 12}, {5, 20}};
  ASSERT_EQ(Mount(), 0) << mountText_;
  LogVars* logv = LogAnchor();
  for (const ExtendCase& c : cases) {
    int32_t pid = -1;
    int rc = -9;
    std::string text = dbtest::ConsoleDuring([&] { rc = logExtend(0, c.megabytes, &pid, nullptr); });
    ASSERT_EQ(rc, 0) << text;
    // With a first argument of 0 the extend runs in the call itself and reports process 0. The -1
    // set before shows that the value was really stored.
    EXPECT_EQ(pid, 0);
    EXPECT_EQ(logv->SegTableSize, c.capacity);
    EXPECT_EQ(logv->restart.Capacity, c.capacity);
    EXPECT_EQ(logv->ResizeLocked, 0);
    EXPECT_EQ(logv->EmptySegs, c.capacity - 1);
    EXPECT_EQ(logv->segTable[c.capacity - 1].state, LOG_SEG_EMPTY);
    EXPECT_EQ(lvmQueryAssigned(LVM_LOG), c.capacity * 256);
    LogRestartRecord rr = Restart();
    EXPECT_EQ(rr.Capacity, c.capacity);
    EXPECT_EQ(rr.NewCapacity, c.capacity);
    EXPECT_NE(rr.ResizeDate, 0u);
    // The last page of the grown log reads back as an empty page, so formatting reached the end of
    // the new slots.
    EXPECT_EQ(PageLsnOf(ReadVolumePage(static_cast<uint32_t>(c.capacity * 256 - 1))), 0u);
  }
  // No partition is left.
  EXPECT_EQ(logExtend(0, 4, nullptr, nullptr), LOG_RESIZE_NO_SPACE);
  EXPECT_EQ(Restart().NewCapacity, 20);
  // The grown log mounts again with every new slot empty.
  Remount();
  ASSERT_EQ(Mount(), 0) << mountText_;
  EXPECT_EQ(LogAnchor()->SegTableSize, 20);
  EXPECT_EQ(LogAnchor()->EmptySegs, 19);
}

TEST_F(LogExtendTest, ExtendWhileAnotherResizeRunsIsRefusedUntouched) {
  ASSERT_EQ(Mount(), 0) << mountText_;
  LogVars* logv = LogAnchor();
  // Setting the lock by hand stands in for a running resize. The restart record is then compared
  // byte for byte on the volume, since a refused extend must not write to it.
  logv->ResizeLocked = 1;
  LogRestartRecord before = Restart();
  EXPECT_EQ(logExtend(0, 4, nullptr, nullptr), LOG_RESIZE_IN_PROGRESS);
  LogRestartRecord after = Restart();
  EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
  // Released first, so that the next two calls fail on their size and not on the lock.
  logv->ResizeLocked = 0;
  EXPECT_EQ(logExtend(0, 0, nullptr, nullptr), LOG_RESIZE_FAILED);
  EXPECT_EQ(logExtend(0, -3, nullptr, nullptr), LOG_RESIZE_FAILED);
}

// The fault hook is a plain function without a context argument, so it shares its state with the
// test through globals. They are atomic because the hook runs in the extend process while the test
// stores the id.
std::atomic<int32_t> g_cancelProcess{0};
std::atomic<int> g_slotCalls{0};

// Cancels the extend process when its seventh slot is about to be formatted.
int32_t CancelAtSeventhSlot(const char* point) {
  if (std::strcmp(point, "extend-slot") != 0) return 0;
  if (++g_slotCalls != 7) return 0;
  // The process can reach its seventh slot before the test has stored the id that logExtend
  // returned, so the hook waits for it, for a bounded time.
  for (int i = 0; i < 5000 && g_cancelProcess.load() == 0; ++i) pkDelayThread(1);
  procCancelProcess(g_cancelProcess.load(), "TESTER");
  return 0;
}

TEST_F(LogExtendTest, CancelledExtendLeavesTheLogAsItWas) {
  ASSERT_EQ(Mount(), 0) << mountText_;
  LogVars* logv = LogAnchor();
  g_cancelProcess = 0;
  g_slotCalls = 0;
  logv->faultHook = CancelAtSeventhSlot;
  int32_t pid = 0;
  std::string text = dbtest::ConsoleDuring([&] {
    // 5 MB adds two partitions, so eight slots are to be formatted. A cancel at the seventh leaves
    // one undone, and the count of 7 checked below proves that the eighth was never begun.
    ASSERT_EQ(logExtend(1, 5, &pid, nullptr), 0);
    ASSERT_GT(pid, 0);
    g_cancelProcess = pid;
    for (int i = 0; i < 20000 && procIsActive(pid) != 0; ++i) pkDelayThread(1);
    // The end of the process is not taken as the end of the resize: the test also waits until the
    // lock is free, reading it under the log's mutex.
    for (int i = 0; i < 20000; ++i) {
      pkAcquireMutex(&logv->mutex);
      int locked = logv->ResizeLocked;
      pkReleaseMutex(&logv->mutex);
      if (locked == 0) break;
      pkDelayThread(1);
    }
  });
  logv->faultHook = nullptr;
  EXPECT_TRUE(Has(text, "Recovery log extend cancelled.")) << text;
  EXPECT_EQ(g_slotCalls.load(), 7);
  EXPECT_EQ(logv->ResizeLocked, 0);
  EXPECT_EQ(logv->SegTableSize, 8);
  EXPECT_EQ(logv->restart.Capacity, 8);
  EXPECT_EQ(lvmQueryAssigned(LVM_LOG), 8 * 256);
  LogRestartRecord rr = Restart();
  EXPECT_EQ(rr.Capacity, 8);
  EXPECT_EQ(rr.NewCapacity, 8);
}

// ---------------------------------------------------------------------------
// Crash of an extend and its roll-back at the next mount
// ---------------------------------------------------------------------------

const char* g_crashPoint = nullptr;
int g_crashAfter = 0;

// The countdown moves only at the matching point, since && stops at a name that differs. With 3,
// two calls pass and the third kills. SIGKILL runs no cleanup, so the files stay just as the
// extend left them.
int32_t KillAtPoint(const char* point) {
  if (std::strcmp(point, g_crashPoint) == 0 && --g_crashAfter <= 0) kill(getpid(), SIGKILL);
  return 0;
}

struct CrashCase {
  const char* name;
  const char* point;
  int after;               // calls of the point before the kill
  int assignedAtCrash;     // segments of the LOG volume the crash left
};

class LogExtendCrash : public LogExtendTest, public ::testing::WithParamInterface<CrashCase> {};

// The child half: in the parent's directory it starts its own volume
// manager and log and extends the log, killing itself at the
// ZOZ_CRASH_AFTER'th call of fault point ZOZ_CRASH_POINT.
TEST_F(LogFormatTest, ExtendCrashChild) {
  if (!dbtest::EnterCrashChild()) GTEST_SKIP() << "runs only as the extend crash test's child";
  // Static, because g_crashPoint keeps a pointer into this string. That pointer and the count must
  // be set before the hook is installed, as the hook compares against them at once.
  static std::string point = std::getenv("ZOZ_CRASH_POINT");
  ASSERT_EQ(lvmInit(0, 0, 0, 0), 0);
  ASSERT_EQ(logInit(16, 0, 0, 1), 0);
  g_crashPoint = point.c_str();
  g_crashAfter = static_cast<int>(dbtest::CrashSetting("ZOZ_CRASH_AFTER"));
  LogAnchor()->faultHook = KillAtPoint;
  logExtend(0, 8, nullptr, nullptr);
  ADD_FAILURE() << "the extend passed fault point " << point << " without the kill";
}

TEST_P(LogExtendCrash, NextMountRollsTheExtendBack) {
  const CrashCase& c = GetParam();
  // The child starts its own volume manager and log from the files.
  lvmHalt();
  LvmReleaseDBPageShadow();
  lvm::ReleaseForTest();
  zoztest::ProcResult child = zoztest::RunTestChild(
      "LogFormatTest.ExtendCrashChild",
      dbtest::CrashChildOptions(dir_.path(), {{"ZOZ_CRASH_POINT", c.point}, {"ZOZ_CRASH_AFTER", std::to_string(c.after)}}));
  // Death by this very signal shows that the child reached its fault point; a failed assertion
  // would have ended it with an ordinary exit.
  ASSERT_EQ(child.signal, SIGKILL) << "the extend child: " << zoztest::Describe(child);

  // Only the volume manager is started here, so the state left by the crash can be checked before
  // Mount rolls it back.
  ASSERT_EQ(lvmInit(0, 0, 0, 0), LVM_OK);
  // The target of 16 slots (8 plus the two partitions of an 8 MB extend) is on the volume in every
  // case, even when the volume has not grown. It is what tells the mount that an extend was cut
  // short.
  EXPECT_EQ(Restart().NewCapacity, 16);
  EXPECT_EQ(lvmQueryAssigned(LVM_LOG), c.assignedAtCrash * 256);
  ASSERT_EQ(Mount(), 0) << mountText_;
  LogVars* logv = LogAnchor();
  EXPECT_EQ(logv->SegTableSize, 8);
  EXPECT_EQ(lvmQueryAssigned(LVM_LOG), 8 * 256);
  LogRestartRecord rr = Restart();
  EXPECT_EQ(rr.Capacity, 8);
  EXPECT_EQ(rr.NewCapacity, 8);
  // The log can be extended again afterwards.
  EXPECT_EQ(logExtend(0, 4, nullptr, nullptr), 0);
  EXPECT_EQ(Restart().Capacity, 12);
}

// The first case dies with the volume still at 8 segments. The others die after it grew to 16: one
// with two new slots formatted, one just before the commit.
INSTANTIATE_TEST_SUITE_P(Cases, LogExtendCrash,
                         ::testing::Values(CrashCase{"BeforeTheVolumeGrew", "extend-volume", 1, 8},
                                           CrashCase{"WhileFormattingNewSlots", "extend-slot", 3, 16},
                                           CrashCase{"BeforeTheCommit", "extend-commit", 1, 16}),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return info.param.name; });

}  // namespace
