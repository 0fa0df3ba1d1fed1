// The recovery log writer on a LOG volume file: record layout across pages,
// forcing and stable storage, group commit, tail buffer reuse, and records
// that survive a killed process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/database/log_test_support.h"

namespace {

using logtest::kFirstLsn;

uint64_t Get64(const std::string& page, size_t at) {
  uint64_t lo = 0, hi = 0;
  for (int i = 3; i >= 0; --i) lo = (lo << 8) | static_cast<unsigned char>(page[at + i]);
  for (int i = 3; i >= 0; --i) hi = (hi << 8) | static_cast<unsigned char>(page[at + 4 + i]);
  return (hi << 32) | lo;
}
int Get16(const std::string& page, size_t at) {
  return static_cast<unsigned char>(page[at]) | (static_cast<unsigned char>(page[at + 1]) << 8);
}

class LogWriter : public logtest::LogFixture {
 protected:
  std::vector<unsigned char> Read(Lsn lsn, int* owner = nullptr) {
    std::vector<unsigned char> body(40000);
    int o = 0, len = -1;
    EXPECT_EQ(logRead(lsn, body.data(), static_cast<int>(body.size()), &o, &len), 0);
    if (owner != nullptr) *owner = o;
    body.resize(len < 0 ? 0 : len);
    return body;
  }
};

TEST_F(LogWriter, ForcedRecordsLieOnTheVolumeFileAfterASync) {
  Mount();
  Lsn a = Append(100, 0x11, LOG_OWNER_TM);
  Lsn b = Append(200, 0x22);
  EXPECT_EQ(V(a), kFirstLsn);
  EXPECT_EQ(V(b), kFirstLsn + 116);
  EXPECT_EQ(V(logHeadLsn()), kFirstLsn + 116 + 216);
  std::string before = FileLogPage(0x100000);
  EXPECT_NE(Get64(before, 16) & 0xFFFFFFFF, LOG_RECHDR_MAGIC) << "nothing is written before a force";

  int syncs = io_.syncs();
  logForce(b);
  EXPECT_GT(io_.syncs(), syncs) << "a force returns only after the batch is synced";
  EXPECT_EQ(V(lv_->stableLsn), V(lv_->headLsn));

  std::string page = FileLogPage(0x100000);
  EXPECT_EQ(Get64(page, 0), kFirstLsn + 116 + 216);  // pageLsn
  EXPECT_EQ(Get16(page, 8), 0);                      // FirstRec
  EXPECT_EQ(Get16(page, 10), 116);                   // LastRec
  EXPECT_EQ(static_cast<unsigned char>(page[12]), LOG_STATUS_RESTART);
  EXPECT_EQ(static_cast<unsigned char>(page[13]), LOG_FLAG_MARKERS);
  EXPECT_EQ(Get64(page, 16) & 0xFFFFFFFF, LOG_RECHDR_MAGIC);
  EXPECT_EQ(Get16(page, 20), 100);
  EXPECT_EQ(static_cast<unsigned char>(page[22]), LOG_OWNER_TM);
  EXPECT_EQ(Get64(page, 24), kFirstLsn);
  EXPECT_EQ(page.substr(32, 100), std::string(100, '\x11'));
  EXPECT_EQ(Get64(page, 140), kFirstLsn + 116);
  for (int marker : {504, 1016, 4080}) EXPECT_EQ(Get64(page, marker), kFirstLsn + 332) << marker;

  int owner = 0;
  EXPECT_EQ(Read(b, &owner), std::vector<unsigned char>(200, 0x22));
  EXPECT_EQ(owner, LOG_OWNER_DB);
}

TEST_F(LogWriter, HeaderLeavingLessThanSixteenBytesClosesThePageUncontinued) {
  Mount();
  // 4008 data bytes: 16 + 3966 leave 26; an empty record's header leaves 10.
  Append(3966);
  Lsn empty = Append(0);
  Lsn next = Append(10, 0x33);
  EXPECT_EQ(V(next), 0x101010u) << "the next record begins at data offset 0 of the next page";
  // A record wholly in a closed page is made stable by the closed pages
  // alone: the head page is not written for it.
  logForce(empty);
  EXPECT_LT(V(lv_->stableLsn), V(lv_->headLsn));
  EXPECT_NE(Get64(FileLogPage(0x101000), 16) & 0xFFFFFFFF, LOG_RECHDR_MAGIC);
  logForce(next);
  EXPECT_EQ(Get64(FileLogPage(0x101000), 16) & 0xFFFFFFFF, LOG_RECHDR_MAGIC);
  std::string page = FileLogPage(0x100000);
  EXPECT_EQ(static_cast<unsigned char>(page[12]) & LOG_STATUS_CONTINUED, 0);
  EXPECT_EQ(0x100010u + Get16(page, 10), V(empty));
  std::vector<unsigned char> body(16);
  int owner = 0, len = -1;
  EXPECT_EQ(logRead(empty, body.data(), 0, &owner, &len), 0);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(Read(next), std::vector<unsigned char>(10, 0x33));
}

TEST_F(LogWriter, TwoPieceRecordContinuedAcrossThePageIsStableOnlyWithTheHead) {
  Mount();
  Append(3900);  // leaves 92
  std::vector<unsigned char> p1(66, 0x44), p2(50, 0x55);
  const void* pieces[2] = {p1.data(), p2.data()};
  int lengths[2] = {66, 50};
  Lsn rec{};
  ASSERT_EQ(logWriteV(LOG_OWNER_DB, pieces, lengths, 2, 116, &rec), 0);
  EXPECT_EQ(lv_->headBuf != lv_->tailBuf, true);

  pkAcquireMutex(&lv_->mutex);
  EXPECT_EQ(ForceLogPages(0), 0);  // the closed page alone
  EXPECT_EQ(V(lv_->stableLsn), V(rec)) << "the record continues in the head page";
  pkReleaseMutex(&lv_->mutex);
  std::string page = FileLogPage(0x100000);
  EXPECT_NE(static_cast<unsigned char>(page[12]) & LOG_STATUS_CONTINUED, 0);

  logForce(rec);
  EXPECT_EQ(V(lv_->stableLsn), V(lv_->headLsn));
  std::vector<unsigned char> whole(p1);
  whole.insert(whole.end(), p2.begin(), p2.end());
  EXPECT_EQ(Read(rec), whole);

  // Pieces that do not add up to the total, and totals the header cannot
  // hold, are refused before anything is placed.
  Lsn head = logHeadLsn();
  Lsn out{};
  EXPECT_NE(logWriteV(LOG_OWNER_DB, pieces, lengths, 2, 117, &out), 0);
  std::vector<unsigned char> big(40000);
  EXPECT_NE(logWrite(LOG_OWNER_DB, big.data(), 32768, &out), 0);
  EXPECT_EQ(V(logHeadLsn()), V(head));
}

TEST_F(LogWriter, ForcesBelowStableAndOfAnUnchangedHeadAndLoggingOff) {
  Mount();
  Lsn a = Append(50);
  logForce(a);
  int64_t waits = lv_->NumForceWait;
  logForce(a);  // below stableLsn now
  EXPECT_EQ(lv_->NumForceWait, waits);
  logForce(logHeadLsn());  // nothing new: one wake-up
  EXPECT_EQ(lv_->NumForceWait, waits + 1);
  EXPECT_EQ(V(lv_->stableLsn), V(lv_->headLsn));

  lv_->loggingOff = -99;
  Lsn head = logHeadLsn();
  Lsn x = Append(10), y = Append(20);
  EXPECT_EQ(V(x), V(head));
  EXPECT_EQ(V(y), V(head));
  EXPECT_EQ(V(logHeadLsn()), V(head));
}

struct Worker {
  LogWriter* test;
  int id;
  int records;
  std::vector<Lsn> lsns;
  std::vector<int> lengths;
};

int AppendAndForce(void* argument) {
  auto* w = static_cast<Worker*>(argument);
  for (int i = 0; i < w->records; ++i) {
    int length = 1 + (w->id * 977 + i * 331) % 3000;
    std::vector<unsigned char> body(length, static_cast<unsigned char>(w->id * 16 + i % 16));
    Lsn lsn{};
    if (logWrite(LOG_OWNER_DB, body.data(), length, &lsn) != 0) return 1;
    w->lsns.push_back(lsn);
    w->lengths.push_back(length);
    if (i % 3 == 0) logForce(lsn);
  }
  return 0;
}

TEST_F(LogWriter, ManyAppendersAndForcersGetEveryRecordBackAcrossSegments) {
  Mount(20);
  std::vector<Worker> workers;
  for (int id = 0; id < 8; ++id) workers.push_back(Worker{this, id, 120, {}, {}});
  std::vector<int> threads(workers.size());
  for (size_t i = 0; i < workers.size(); ++i) {
    ASSERT_EQ(pkBeginNamedThread(AppendAndForce, &workers[i], nullptr, &threads[i], "AppendAndForce"), 0);
  }
  for (int t : threads) EXPECT_EQ(pkJoinThread(t), 0u);
  logForce(logHeadLsn());
  EXPECT_GT(V(logHeadLsn()), 0x200000u) << "the records reach a second segment";
  EXPECT_EQ(segs_[1].state, LOG_SEG_INUSE);
  EXPECT_EQ(V(segs_[1].BaseLsn), 0x200000u);
  for (const Worker& w : workers) {
    for (size_t i = 0; i < w.lsns.size(); ++i) {
      std::vector<unsigned char> body = Read(w.lsns[i]);
      ASSERT_EQ(static_cast<int>(body.size()), w.lengths[i]);
      EXPECT_EQ(body.front(), static_cast<unsigned char>(w.id * 16 + i % 16));
      EXPECT_EQ(body.back(), body.front());
    }
  }
}

int ForceOne(void* argument) {
  auto* lsn = static_cast<Lsn*>(argument);
  logForce(*lsn);
  return 0;
}

TEST_F(LogWriter, ForcersWaitingDuringABatchAreServedTogether) {
  Mount();
  Lsn first = Append(30);
  io_.hold();
  int t0 = 0;
  ASSERT_EQ(pkBeginNamedThread(ForceOne, &first, nullptr, &t0, "ForceOne"), 0);
  for (int i = 0; i < 5000 && io_.heldTransfers() == 0; ++i) pkDelayThread(1);
  ASSERT_GT(io_.heldTransfers(), 0) << "the first batch is being written";
  std::vector<Lsn> lsns(6);
  std::vector<int> threads(lsns.size());
  for (size_t i = 0; i < lsns.size(); ++i) {
    lsns[i] = Append(40 + static_cast<int>(i));
    ASSERT_EQ(pkBeginNamedThread(ForceOne, &lsns[i], nullptr, &threads[i], "ForceOne"), 0);
  }
  for (int i = 0; i < 5000; ++i) {
    pkAcquireMutex(&lv_->mutex);
    int64_t waits = lv_->NumForceWait;
    pkReleaseMutex(&lv_->mutex);
    if (waits == 7) break;
    pkDelayThread(1);
  }
  int syncs = io_.syncs();
  io_.release();
  EXPECT_EQ(pkJoinThread(t0), 0u);
  for (int t : threads) EXPECT_EQ(pkJoinThread(t), 0u);
  EXPECT_EQ(lv_->NumForceWait, 7);
  EXPECT_LE(io_.syncs() - syncs, 2) << "one batch for the first forcer, one for the six that waited";
  EXPECT_EQ(V(lv_->stableLsn), V(lv_->headLsn));
}

// Forcers that queued while a force was in its sync, their records on
// different pages (closed ones and the head), are served together by one
// write of the pages up to the highest record and one sync; each forcer
// returns with its record stable.
TEST_F(LogWriter, ForcersQueuedOnDifferentPagesShareOneSync) {
  Mount();
  Lsn first = Append(30);
  io_.holdSyncs();
  int t0 = 0;
  ASSERT_EQ(pkBeginNamedThread(ForceOne, &first, nullptr, &t0, "ForceOne"), 0);
  for (int i = 0; i < 20000 && io_.heldSyncs() == 0; ++i) pkDelayThread(1);
  ASSERT_EQ(io_.heldSyncs(), 1) << "the first force is in its sync";
  // Records on three closed pages and on the head page, each forced by a
  // thread of its own; the lowest is queued first.
  std::vector<Lsn> lsns;
  for (int page = 0; page < 4; ++page) {
    lsns.push_back(Append(60));
    if (page < 3) Append(3600);
  }
  ASSERT_LT(V(lsns[2]) >> 12, V(lsns[3]) >> 12) << "the records lie on different pages";
  std::vector<int> threads(lsns.size());
  for (size_t i = 0; i < lsns.size(); ++i) {
    ASSERT_EQ(pkBeginNamedThread(ForceOne, &lsns[i], nullptr, &threads[i], "ForceOne"), 0);
    for (int w = 0; w < 20000; ++w) {
      pkAcquireMutex(&lv_->mutex);
      int64_t waits = lv_->NumForceWait;
      pkReleaseMutex(&lv_->mutex);
      if (waits == static_cast<int64_t>(i) + 2) break;
      pkDelayThread(1);
    }
  }
  pkAcquireMutex(&lv_->mutex);
  EXPECT_EQ(lv_->NumForceWait, 5);
  pkReleaseMutex(&lv_->mutex);
  int syncs = io_.syncs();
  io_.releaseSyncs();
  EXPECT_EQ(pkJoinThread(t0), 0u);
  for (int t : threads) EXPECT_EQ(pkJoinThread(t), 0u);
  EXPECT_EQ(io_.syncs() - syncs, 2) << "the first force's sync, then one for the four that queued";
  EXPECT_EQ(V(lv_->stableLsn), V(lv_->headLsn));
  for (Lsn lsn : lsns) EXPECT_EQ(Read(lsn), std::vector<unsigned char>(60, 0xAB));
}

TEST_F(LogWriter, AppendWaitsForTheWriterWhenTheTailBufferIsStillDirty) {
  Mount(10);  // 8 stay in the read pool: a write cache of two buffers
  std::vector<Lsn> lsns;
  for (int i = 0; i < 12; ++i) lsns.push_back(Append(3000, static_cast<unsigned char>(i)));
  EXPECT_EQ(lv_->writeCacheCount, 2);
  EXPECT_GT(lv_->NumPushWait, 0);
  logForce(lsns.back());
  for (int i = 0; i < 12; ++i) EXPECT_EQ(Read(lsns[i]), std::vector<unsigned char>(3000, static_cast<unsigned char>(i))) << i;
}

struct Filler {
  std::vector<Lsn> lsns;
  std::atomic<bool> done{false};
};

// Twelve records of 3000 bytes, each of its own byte value.
int FillPages(void* argument) {
  auto* f = static_cast<Filler*>(argument);
  for (int i = 0; i < 12; ++i) {
    std::vector<unsigned char> body(3000, static_cast<unsigned char>(i));
    Lsn lsn{};
    if (logWrite(LOG_OWNER_DB, body.data(), 3000, &lsn) != 0) return 1;
    f->lsns.push_back(lsn);
  }
  f->done = true;
  return 0;
}

// A write cache that fills while a forcer waits for its sync: the appender
// writes the closed pages itself, unsynced, and goes on instead of waiting
// out the sync; its records are stable after the next force.
TEST_F(LogWriter, AppendGoesOnFillingTheCacheWhileAForcerSyncs) {
  Mount(10);  // a write cache of two buffers
  Lsn first = Append(30);
  io_.holdSyncs();
  int forcer = 0;
  ASSERT_EQ(pkBeginNamedThread(ForceOne, &first, nullptr, &forcer, "ForceOne"), 0);
  for (int i = 0; i < 5000 && io_.heldSyncs() == 0; ++i) pkDelayThread(1);
  ASSERT_EQ(io_.heldSyncs(), 1) << "the forcer is in its sync";
  Filler filler;
  int appender = 0;
  ASSERT_EQ(pkBeginNamedThread(FillPages, &filler, nullptr, &appender, "FillPages"), 0);
  for (int i = 0; i < 5000 && !filler.done; ++i) pkDelayThread(1);
  bool doneDuringSync = filler.done;
  int heldThen = io_.heldSyncs();
  io_.releaseSyncs();
  EXPECT_EQ(pkJoinThread(appender), 0u);
  EXPECT_EQ(pkJoinThread(forcer), 0u);
  EXPECT_TRUE(doneDuringSync) << "the appends waited for the sync";
  EXPECT_EQ(heldThen, 1);
  EXPECT_EQ(lv_->NumPushWait, 0);
  ASSERT_EQ(filler.lsns.size(), 12u);
  logForce(filler.lsns.back());
  EXPECT_EQ(V(lv_->stableLsn), V(lv_->headLsn));
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(Read(filler.lsns[i]), std::vector<unsigned char>(3000, static_cast<unsigned char>(i))) << i;
}

// Closed pages go out in batches of 64 ahead of any force, without a sync:
// they are clean (their buffers can be reused) but not stable. The force
// of a record behind several batches writes what is left and syncs once,
// and that one sync makes the pages written before it stable too.
TEST_F(LogWriter, PagesWrittenAheadBecomeStableOnlyWithTheNextForceAndItsOneSync) {
  Mount(240);
  std::vector<Lsn> lsns;
  const int syncsBefore = io_.syncs();
  for (int i = 0; i < 240; ++i) lsns.push_back(Append(2900, static_cast<unsigned char>(i)));
  // 240 records of 2,916 bytes fill about 170 pages: the writer has a batch
  // of 64 to write ahead.
  bool wroteAhead = zoztest::PollUntil(
      [&] {
        pkAcquireMutex(&lv_->mutex);
        bool ahead = V(lv_->writtenLsn) > kFirstLsn;
        pkReleaseMutex(&lv_->mutex);
        return ahead;
      },
      10000);
  ASSERT_TRUE(wroteAhead) << "the writer writes a waiting batch of full pages";
  pkAcquireMutex(&lv_->mutex);
  EXPECT_EQ(V(lv_->stableLsn), kFirstLsn) << "pages written without a sync are not stable";
  EXPECT_LT(V(lv_->writtenLsn), V(lv_->headLsn));
  pkReleaseMutex(&lv_->mutex);
  EXPECT_EQ(io_.syncs(), syncsBefore) << "a batch written ahead of any force is not synced";

  logForce(lsns.back());
  EXPECT_EQ(io_.syncs() - syncsBefore, 1) << "one sync for the force, whatever the number of batches behind it";
  EXPECT_EQ(V(lv_->stableLsn), V(lv_->headLsn));
  for (int i = 0; i < 240; ++i)
    ASSERT_EQ(Read(lsns[i]), std::vector<unsigned char>(2900, static_cast<unsigned char>(i))) << i;

  // A record already written, not yet synced: the force only syncs. Fewer
  // full pages than a batch, so the writer thread stays asleep.
  for (int i = 0; i < 40; ++i) lsns.push_back(Append(2900, 0x5A));
  pkAcquireMutex(&lv_->mutex);
  ASSERT_EQ(lv_->forcing, 0);
  ASSERT_EQ(WriteLogPages(0), 0);
  Lsn written = lv_->writtenLsn;
  pkReleaseMutex(&lv_->mutex);
  Lsn inside = lsns[245];
  ASSERT_LT(V(inside), V(written));
  const int syncsThen = io_.syncs();
  logForce(inside);
  EXPECT_EQ(io_.syncs() - syncsThen, 1);
  EXPECT_GE(V(lv_->stableLsn), V(written));
}

// The child half of the crash test: it formats and mounts a log on its
// own volume file, appends and forces a record, writes its Lsn and the
// volume's name to the report file and waits to be killed.
TEST_F(LogWriter, CrashChild) {
  const char* report = std::getenv("ZOZ_LOG_CRASH_REPORT");
  if (report == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  MountByStartUp();
  Append(500, 0x61);
  Lsn lsn = Append(1234, 0x77);
  logForce(lsn);
  std::string volumePath = Copy(logCopy_, 0)->name;
  std::ofstream(std::string(report) + ".tmp") << V(lsn) << " " << volumePath << "\n";
  std::rename((std::string(report) + ".tmp").c_str(), report);
  Append(700, 0x99);  // never forced
  for (int i = 0; i < 600000; ++i) pkDelayThread(1);
}

TEST_F(LogWriter, ForcedRecordSurvivesAKilledProcessAndTheNextMountFindsIt) {
  std::string report = dir_.file("crash.report");
  zoztest::ProcOptions options;
  options.setEnv = {{"ZOZ_LOG_CRASH_REPORT", report}, {"TMPDIR", dir_.path()}};  // the killed child's files go with this test's
  std::unique_ptr<zoztest::Process> child = zoztest::StartTestChild("LogWriter.CrashChild", options);
  bool reported = zoztest::PollUntil([&] { return access(report.c_str(), F_OK) == 0; }, 30000);
  child->signal(SIGKILL);
  zoztest::ProcResult result = child->wait(10000);
  ASSERT_TRUE(reported) << "the child never forced its record: " << zoztest::Describe(result);
  uint64_t lsn = 0;
  std::string path;
  std::ifstream(report) >> lsn >> path;
  ASSERT_NE(lsn, 0u);

  // This test's LOG volume gets a log of the same shape, then the killed
  // process's log pages (everything behind the fixed area) replace its own.
  ASSERT_EQ(logFormat(nullptr), 0);
  std::string image = dbtest::ReadFile(path.c_str());
  size_t fixed = static_cast<size_t>(LVM_FIXED_PAGES) * LVM_PAGE_SIZE;
  ASSERT_GT(image.size(), fixed);
  Lock();
  std::string mine = Copy(logCopy_, 0)->name;
  Unlock();
  {
    std::fstream f(mine, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fixed));
    f.write(image.data() + fixed, static_cast<std::streamsize>(image.size() - fixed));
  }
  MountByStartUp(false);
  EXPECT_LT(lsn, V(logHeadLsn()));
  EXPECT_EQ(Read(MakeLsn(lsn)), std::vector<unsigned char>(1234, 0x77));
}

}  // namespace
