// Crash harness of the recovery log: a child process mounts the log, appends
// and forces records and reports every forced one through a pipe until it
// is killed with SIGKILL at a random point; the next mount must give back
// every reported record intact and no record past the cut. Also a batch
// write torn after some sectors (the driver's test layer).
//
// Each run draws from a seed: ZOZ_LOG_CRASH_SEED (base seed) and
// ZOZ_LOG_CRASH_RUNS (number of runs) replay or widen a failing sequence.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "database/bd.h"
#include "tests/database/log_mount_test_support.h"
#include "tests/support/run_budget.h"

namespace {

// One report of the child: the record `index` of the run was forced at `lsn`.
// Index kHead reports the head the child's mount set; kMounting that the
// child is about to mount.
struct Report {
  int32_t index;
  int32_t length;
  uint64_t lsn;
};
constexpr int32_t kHead = -1;
constexpr int32_t kMounting = -2;

// The body of record `index` of the run drawn from `seed`: its first bytes
// name the run and the record, the rest is drawn from both. Mostly short
// records, now and then one that spans pages.
std::vector<unsigned char> RecordBody(uint64_t seed, int index) {
  std::mt19937_64 rng(seed * 1000003u + static_cast<uint64_t>(index));
  int length = static_cast<int>(rng() % 10 == 0 ? 4000 + rng() % 5000 : 8 + rng() % 600);
  std::vector<unsigned char> body(length);
  for (int i = 0; i < length; ++i) body[i] = static_cast<unsigned char>(rng());
  std::memcpy(body.data(), &seed, 4);
  std::memcpy(body.data() + 4, &index, 4);
  return body;
}

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// Reads one report within `ms` milliseconds: 1, 0 at the end of the pipe,
// -1 when nothing came.
int ReadReport(int fd, Report* report, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return -1;
  ssize_t n = read(fd, report, sizeof(*report));
  if (n == static_cast<ssize_t>(sizeof(*report))) return 1;
  return n == 0 ? 0 : -1;
}

class LogCrash : public logmount::LogMountFixture {
 protected:
  // Stops the volume manager and forgets it, so that a child starts its own.
  void Halt() {
    LogReleaseForTest();
    lvmHalt();
    LvmReleaseDBPageShadow();
    lvm::ReleaseForTest();
  }
  void Start() {
    int rc = -9;
    std::string text = dbtest::ConsoleDuring([&] { rc = lvmInit(0, 0, 0, 0); });
    ASSERT_EQ(rc, LVM_OK) << text;
    ASSERT_EQ(Mount(), 0) << mountText_;
  }

  // One run: start the child half, let it write, kill it at the point
  // drawn from `seed`; the reports that came back in `forced`, the child's
  // head in `*start` (0 when it was killed before it mounted).
  void Run(uint64_t seed, std::vector<Report>* forced, uint64_t* start) {
    std::mt19937 rng(static_cast<uint32_t>(seed ^ 0x5A5A5A5A));
    // A tenth of the runs are killed during the mount, the others after a
    // number of forced records.
    int killAfter = rng() % 10 == 0 ? -1 : static_cast<int>(rng() % 40);
    dbtest::ChildPipe reports;
    zoztest::ProcOptions options = dbtest::CrashChildOptions(dir_.path(), {{"ZOZ_CRASH_SEED", std::to_string(seed)}});
    reports.passTo(&options);
    std::unique_ptr<zoztest::Process> child = zoztest::StartTestChild("LogCrash.WriterChild", options);
    reports.closeWriteEnd();
    *start = 0;
    int got = 0;
    Report r{};
    // The first report says that the child is about to mount.
    bool alive = ReadReport(reports.readFd(), &r, 30000) == 1 && r.index == kMounting;
    if (alive && killAfter < 0) {
      for (unsigned spin = rng() % 2000000; spin > 0; --spin) asm volatile("");
      child->signal(SIGKILL);
      alive = false;
    }
    while (alive) {
      int rc = ReadReport(reports.readFd(), &r, 20000);
      if (rc <= 0) break;
      if (r.index == kHead) {
        *start = r.lsn;
        if (killAfter == 0) break;
        continue;
      }
      forced->push_back(r);
      if (++got >= killAfter) break;
    }
    child->signal(SIGKILL);
    zoztest::ProcResult result = child->wait(10000);
    // Whatever the child had reported before it died counts too.
    while (ReadReport(reports.readFd(), &r, 0) == 1) {
      if (r.index == kHead)
        *start = r.lsn;
      else if (r.index >= 0)
        forced->push_back(r);
    }
    ASSERT_EQ(result.signal, SIGKILL) << "the writer child: " << zoztest::Describe(result);
  }

  // Scans [from, head) and checks that it holds records 0, 1, ... of the run
  // of `seed` and nothing else, each intact, the forced ones at their
  // reported Lsn: the number of records found.
  int CheckRun(uint64_t seed, uint64_t from, const std::vector<Report>& forced) {
    std::vector<unsigned char> body(16000);
    logBeginScanMode();
    logOpenScan(MakeLsn(from), logHeadLsn());
    int found = 0;
    for (;;) {
      int owner = 0, length = 0;
      Lsn lsn{};
      if (logReadNext(body.data(), static_cast<int>(body.size()), &owner, &length, &lsn) != 0) break;
      std::vector<unsigned char> expect = RecordBody(seed, found);
      EXPECT_EQ(owner, LOG_OWNER_DB);
      EXPECT_TRUE(length == static_cast<int>(expect.size()) && std::memcmp(body.data(), expect.data(), length) == 0)
          << "record " << found << " at " << std::hex << LsnValue(lsn) << " is not the one written";
      if (found < static_cast<int>(forced.size())) {
        EXPECT_EQ(LsnValue(lsn), forced[found].lsn) << "record " << found;
      }
      ++found;
      if (testing::Test::HasFailure()) break;
    }
    logCloseScan();
    logEndScanMode();
    EXPECT_GE(found, static_cast<int>(forced.size())) << "a forced record is missing from the scan";
    for (const Report& r : forced) {
      int owner = 0, length = 0;
      EXPECT_EQ(logRead(MakeLsn(r.lsn), body.data(), static_cast<int>(body.size()), &owner, &length), 0);
      std::vector<unsigned char> expect = RecordBody(seed, r.index);
      EXPECT_EQ(length, r.length);
      EXPECT_TRUE(length == static_cast<int>(expect.size()) && std::memcmp(body.data(), expect.data(), length) == 0)
          << "forced record " << r.index << " read back wrong";
    }
    return found;
  }
};

// The child half: in the parent's directory it mounts the log, reports its
// head, then appends the records of the run of ZOZ_CRASH_SEED, forcing after
// one to four of them and reporting every forced record, until it is killed.
TEST_F(LogCrash, WriterChild) {
  if (!dbtest::EnterCrashChild()) GTEST_SKIP() << "runs only as the log crash test's child";
  const int fd = dbtest::CrashPipeFd();
  const uint64_t seed = EnvNumber("ZOZ_CRASH_SEED", 0);
  auto send = [fd](const Report& r) { ASSERT_EQ(write(fd, &r, sizeof(r)), static_cast<ssize_t>(sizeof(r))); };
  send(Report{kMounting, 0, 0});
  ASSERT_EQ(lvmInit(0, 0, 0, 0), 0);
  ASSERT_EQ(logInit(16, 0, 0, 1), 0);
  send(Report{kHead, 0, LsnValue(logHeadLsn())});
  std::mt19937 rng(static_cast<uint32_t>(seed));
  std::vector<Report> unforced;
  for (int index = 0; index < 400; ++index) {
    std::vector<unsigned char> body = RecordBody(seed, index);
    Lsn lsn{};
    ASSERT_EQ(logWrite(LOG_OWNER_DB, body.data(), static_cast<int>(body.size()), &lsn), 0);
    unforced.push_back(Report{index, static_cast<int32_t>(body.size()), LsnValue(lsn)});
    if (rng() % 4 != 0 && index != 399) continue;
    logForce(lsn);
    for (const Report& r : unforced) send(r);
    unforced.clear();
  }
  for (int i = 0; i < 60; ++i) pkDelayThread(1000);  // waits to be killed
  ADD_FAILURE() << "never killed";
}

TEST_F(LogCrash, KilledWritersLoseNoForcedRecordAndLeaveNoRecordPastTheCut) {
  const uint64_t base = EnvNumber("ZOZ_LOG_CRASH_SEED", 20261221);
  const int runs = static_cast<int>(EnvNumber("ZOZ_LOG_CRASH_RUNS", 120));
  SetUpLog(9);
  struct Done {
    uint64_t seed;
    uint64_t start;
    int records;
  };
  std::vector<Done> done;
  int withRecords = 0;
  const zoztest::RunBudget budget(runs, 30);
  int run = 0;
  for (; budget.Next(run); ++run) {
    uint64_t seed = base + static_cast<uint64_t>(run);
    SCOPED_TRACE("ZOZ_LOG_CRASH_SEED=" + std::to_string(base) + " run " + std::to_string(run) + " (seed " +
                 std::to_string(seed) + ")");
    Halt();
    std::vector<Report> forced;
    uint64_t start = 0;
    Run(seed, &forced, &start);
    if (HasFailure()) return;
    Start();
    if (HasFailure()) return;
    if (start == 0) {
      EXPECT_TRUE(forced.empty());
      continue;
    }
    int found = CheckRun(seed, start, forced);
    if (HasFailure()) return;
    if (!forced.empty()) ++withRecords;
    done.push_back(Done{seed, start, found});
  }
  EXPECT_GT(withRecords, run / 2) << "too few runs got to force a record";

  // One last mount: the runs follow each other, each with what it kept.
  Halt();
  Start();
  for (const Done& d : done) {
    SCOPED_TRACE("seed " + std::to_string(d.seed));
    std::vector<unsigned char> body(16000);
    logBeginScanMode();
    logOpenScan(MakeLsn(d.start), logHeadLsn());
    for (int i = 0; i < d.records; ++i) {
      int owner = 0, length = 0;
      Lsn lsn{};
      ASSERT_EQ(logReadNext(body.data(), static_cast<int>(body.size()), &owner, &length, &lsn), 0) << i;
      std::vector<unsigned char> expect = RecordBody(d.seed, i);
      ASSERT_EQ(length, static_cast<int>(expect.size())) << i;
      ASSERT_EQ(std::memcmp(body.data(), expect.data(), length), 0) << i;
    }
    logCloseScan();
    logEndScanMode();
  }
}


// ---------------------------------------------------------------------------
// A batch write torn after some sectors of its first page
// ---------------------------------------------------------------------------

class LogTornWrite : public LogCrash, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    LogCrash::SetUp();
    BdFaultPlan plan;
    plan.pathFilter = "log1";
    plan.sectorSize = 512;
    io_.setPlan(plan);
  }
  void TearDown() override {
    LogReleaseForTest();
    lvmHalt();
    scope_.reset();
    LogCrash::TearDown();
  }
  BdTestIo io_;
  std::unique_ptr<BdIoScope> scope_ = std::make_unique<BdIoScope>(io_.io());
};

TEST_P(LogTornWrite, MountKeepsEveryForcedRecordAndNothingOfTheTornBatch) {
  const int sectors = GetParam();
  SetUpLog(9);
  ASSERT_EQ(Mount(), 0) << mountText_;
  const uint64_t seed = 7000 + static_cast<uint64_t>(sectors);
  // Records 0..5 forced whole; the rest go out in one batch that the
  // "power loss" tears after `sectors` sectors of its first page.
  std::vector<Report> forced;
  Lsn lsn{};
  int index = 0;
  for (; index < 6; ++index) {
    std::vector<unsigned char> body = RecordBody(seed, index);
    ASSERT_EQ(logWrite(LOG_OWNER_DB, body.data(), static_cast<int>(body.size()), &lsn), 0);
    forced.push_back(Report{index, static_cast<int32_t>(body.size()), LsnValue(lsn)});
  }
  logForce(lsn);
  uint64_t start = forced.front().lsn;
  BdFaultPlan plan;
  plan.pathFilter = "log1";
  plan.sectorSize = 512;
  plan.crashAtWrite = io_.writes() + 1;
  plan.crashSectors = sectors;
  io_.setPlan(plan);
  for (; index < 30; ++index) {
    std::vector<unsigned char> body = RecordBody(seed, index);
    ASSERT_EQ(logWrite(LOG_OWNER_DB, body.data(), static_cast<int>(body.size()), &lsn), 0);
  }
  logForce(lsn);
  ASSERT_TRUE(io_.crashed());

  // The machine comes back: the files hold what the crash left.
  LogReleaseForTest();
  lvmHalt();
  LvmReleaseDBPageShadow();
  lvm::ReleaseForTest();
  io_.reset();
  plan.crashAtWrite = 0;
  io_.setPlan(plan);
  Start();
  if (HasFailure()) return;
  if (sectors > 0) {
    EXPECT_NE(mountText_.find("keeps its records up to"), std::string::npos) << mountText_;
  }
  int found = CheckRun(seed, start, forced);
  // The torn page keeps what its last complete write held: the forced
  // records, and nothing of the torn batch.
  EXPECT_EQ(found, static_cast<int>(forced.size())) << "records of the torn batch were taken as complete";
  // The log goes on above the cut and mounts again with the new records.
  std::vector<unsigned char> body = RecordBody(seed + 1, 0);
  ASSERT_EQ(logWrite(LOG_OWNER_DB, body.data(), static_cast<int>(body.size()), &lsn), 0);
  logForce(lsn);
  Halt();
  Start();
  int owner = 0, length = 0;
  std::vector<unsigned char> back(16000);
  ASSERT_EQ(logRead(lsn, back.data(), static_cast<int>(back.size()), &owner, &length), 0);
  EXPECT_EQ(std::vector<unsigned char>(back.begin(), back.begin() + length), body);
}

// 0: nothing of the batch reached the disk; 1, 4, 7: its first page, the
// head page rewritten in place, is torn with that many sectors new.
INSTANTIATE_TEST_SUITE_P(Sectors, LogTornWrite, ::testing::Values(0, 1, 4, 7),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Keeps" + std::to_string(info.param) + "Sectors";
                         });

}  // namespace
