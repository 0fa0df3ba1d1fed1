// Crash harness of the database engine: a child process (fork and exec of
// this test program) starts the engine on the test's volumes, which runs
// restart recovery, then runs transactions of page allocations, page images
// and page frees with commits, aborts and savepoint rollbacks, with frequent
// checkpoints on a small log, and reports every commit once tmEnd returned
// 0. It is killed with SIGKILL at a point drawn from the run's seed; the
// next start must show every reported commit, nothing of a rolled-back
// change, the one transaction whose end was under way whole or not at all,
// and no page allocated in the space map pages beyond those.
//
// ZOZ_DB_CRASH_SEED (base seed) and ZOZ_DB_CRASH_RUNS (number of runs)
// replay or widen a failing sequence.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "database/tbtree.h"
#include "tests/database/db_engine_test_support.h"
#include "tests/support/run_budget.h"

namespace {

using dbengine::DbEngineFixture;

// One message of the child: kind 1 a transaction is about to end with
// commit (its pages follow in `pages`), kind 2 that commit returned 0, kind
// 3 the engine started (recovery done), kind 4 the log was compressed, kind
// 5 a write found the log full (the transaction rolls back).
struct Report {
  int32_t kind;
  int32_t txn;
  int32_t count;
  int32_t pages[16];  // allocated (value + 1) or freed (-(value + 1))
};

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

int ReadReport(int fd, Report* report, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return -1;
  ssize_t n = read(fd, report, sizeof(*report));
  if (n == static_cast<ssize_t>(sizeof(*report))) return 1;
  return n == 0 ? 0 : -1;
}

constexpr int kFill = 200;  // the byte of the page image that names its writer

// The image a committed allocation wrote: byte kFill and the next three
// carry the page number and the transaction.
// The page is an empty leaf as the tree makes one, so that it passes the
// node check that every page read from the volume goes through.
void StampPage(unsigned char* frame, uint32_t page, int32_t txn) {
  TbInitNode(frame, DB_TBLEAF_PAGE, "DbCrash.Pages", 0, 1, 0);
  DbPut32(frame + kFill, page);
  DbPut32(frame + kFill + 4, static_cast<uint32_t>(txn));
}

using dbengine::PageAllocated;

class DbCrash : public DbEngineFixture {
 protected:
  // One run: the child started and killed; the messages that came back.
  void Run(uint64_t seed, std::vector<Report>* reports) {
    std::mt19937 rng(static_cast<uint32_t>(seed ^ 0x3C3C3C3C));
    int killAfter = static_cast<int>(rng() % 12);  // 0: during the start-up
    // A long run (see the child) ends a few commits after the compression.
    const bool longRun = seed % 20 == 0;
    if (longRun && killAfter != 0) killAfter = 100000;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Everything the child needs is prepared here, before the fork.
    zoztest::ProcOptions options;
    options.setEnv = {{"ZOZ_DB_CRASH_CHILD", dir_.path()},
                      {"ZOZ_DB_CRASH_RUN_SEED", std::to_string(seed)},
                      {"ZOZ_DB_CRASH_FD", std::to_string(fds[1])},
                      {"TMPDIR", dir_.path()}};
    options.keepFds = {fds[1]};
    options.outputFile = dir_.file("child.out");
    std::unique_ptr<zoztest::Process> child = zoztest::StartTestChild("DbCrashChild.Run", options);
    close(fds[1]);
    if (killAfter == 0) {
      // Somewhere in the child's start-up or its recovery.
      for (int i = static_cast<int>(rng() % 40); i > 0; --i) pkDelayThread(1);
    } else {
      int commits = 0;
      Report r{};
      for (;;) {
        int rc = ReadReport(fds[0], &r, 20000);
        if (rc <= 0) break;
        reports->push_back(r);
        if (r.kind == 5) break;
        if (r.kind == 4) killAfter = commits + 1 + static_cast<int>(rng() % 8);
        if (r.kind == 2 && ++commits >= killAfter) break;
      }
    }
    child->signal(SIGKILL);
    zoztest::ProcResult ended = child->wait(20000);
    Report r{};
    while (ReadReport(fds[0], &r, 0) == 1) reports->push_back(r);
    close(fds[0]);
    ASSERT_FALSE(ended.timedOut) << "the child did not end after SIGKILL";
    ASSERT_NE(ended.signal, 0) << "child exit " << ended.status << ": " << dir_.read("child.out");
  }

  // The pages live after the committed transactions of `reports`, on top of
  // `live` (page -> writer); the transaction whose end was under way is
  // returned in `*pending` (its pages), applied only when `withPending`.
  static void Apply(const std::vector<Report>& reports, std::map<uint32_t, int32_t>* live, bool withPending,
                    Report* pending) {
    Report last{};
    bool open = false;
    for (const Report& r : reports) {
      if (r.kind == 1) {
        last = r;
        open = true;
      } else if (r.kind == 2 && open && r.txn == last.txn) {
        ApplyOne(last, live);
        open = false;
      }
    }
    *pending = open ? last : Report{};
    if (open && withPending) ApplyOne(last, live);
  }
  static void ApplyOne(const Report& r, std::map<uint32_t, int32_t>* live) {
    for (int i = 0; i < r.count; ++i) {
      if (r.pages[i] > 0)
        (*live)[static_cast<uint32_t>(r.pages[i] - 1)] = r.txn;
      else
        live->erase(static_cast<uint32_t>(-r.pages[i] - 1));
    }
  }

  // The database as the start-up left it matches `live`: allocated exactly
  // the space map pages and the live pages, each with its writer's image.
  static bool Matches(const std::map<uint32_t, int32_t>& live, std::string* why) {
    int32_t capacity = DbAnchor()->restart.capacity;
    for (uint32_t page = 0; page < static_cast<uint32_t>(capacity); ++page) {
      // Page 1 (the backup header page) and page 2 (the object directory's
      // root) belong to a formatted database.
      bool expect = page % DB_SMP_PAGES == 0 || page == 1 || page == 2 || live.count(page) != 0;
      if (PageAllocated(page) != expect) {
        *why = "page " + std::to_string(page) + (expect ? " is not allocated" : " is allocated");
        return false;
      }
    }
    for (const auto& [page, txn] : live) {
      auto* frame = static_cast<unsigned char*>(bufLatch(page, BUF_LATCH_SHARED));
      uint32_t p = DbGet32(frame + kFill), t = DbGet32(frame + kFill + 4);
      bufUnlatch(page, 0);
      if (p != page || t != static_cast<uint32_t>(txn)) {
        *why = "page " + std::to_string(page) + " holds the image of page " + std::to_string(p) + " txn " +
               std::to_string(t) + ", expected txn " + std::to_string(txn);
        return false;
      }
    }
    int32_t freePages = Read([](DbVars* d) { return d->freePages; });
    int32_t expectFree = capacity - capacity / DB_SMP_PAGES - 2 - static_cast<int32_t>(live.size());
    if (freePages != expectFree) {
      *why = "freePages " + std::to_string(freePages) + ", expected " + std::to_string(expectFree);
      return false;
    }
    return true;
  }

  void WriteLive(const std::map<uint32_t, int32_t>& live) {
    std::ofstream out(dir_.file("live.txt"));
    for (const auto& [page, txn] : live) out << page << " " << txn << "\n";
  }
};

// The child: starts the engine (recovery), then runs transactions until it
// is killed.
class DbCrashChild : public DbEngineFixture {};

TEST_F(DbCrashChild, Run) {
  const char* dir = std::getenv("ZOZ_DB_CRASH_CHILD");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  uint64_t seed = EnvNumber("ZOZ_DB_CRASH_RUN_SEED", 1);
  int fd = static_cast<int>(EnvNumber("ZOZ_DB_CRASH_FD", 0));
  ASSERT_EQ(chdir(dir), 0);
  std::vector<uint32_t> freeable;
  {
    std::ifstream in("live.txt");
    uint32_t page = 0;
    int32_t txn = 0;
    while (in >> page >> txn) freeable.push_back(page);
  }
  if (lvmInit(0, 0, 0, 0) != 0) _exit(3);
  pkSetServerRole(1);
  if (tmInit(8, 0) != 0) _exit(3);
  if (dbInit(0, 64, 0, 0, 0, 0, 0, 0, 0) != 0) _exit(3);
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  dbv->ckptInterval = 48 * 1024;  // a checkpoint every few transactions
  pkReleaseMutex(&dbv->mutex);
  auto send = [&](const Report& r) {
    if (write(fd, &r, sizeof(r)) != static_cast<ssize_t>(sizeof(r))) _exit(4);
  };
  send(Report{3, 0, 0, {}});
  std::mt19937 rng(static_cast<uint32_t>(seed));
  const bool longRun = seed % 20 == 0;
  // In a long run an old transaction keeps its first records at the log's
  // tail until the log fills: the writers reclaim space by compressing it.
  // It never ends; the restart undoes it.
  if (longRun) {
    tmTxnDesc* pinner = nullptr;
    if (tmBeginNamed(__FILE__, __LINE__, &pinner) != 0 || dbParticipate(pinner) != 0) _exit(5);
    uint32_t page = 0;
    // A log still full from the last run refuses it: the run goes on
    // without it (the next end takes a checkpoint).
    if (dbAllocPage(pinner, &page) == 0) {
      auto* frame = static_cast<unsigned char*>(bufLatch(page, BUF_LATCH_NEW));
      StampPage(frame, page, -1);
      int rc = dbInitPage(pinner, page, frame);
      bufUnlatch(page, rc == 0 ? 1 : 0);
      if (rc != 0) tmAbort(pinner);
    } else {
      tmAbort(pinner);
    }
  }
  // Says on standard error what pinned the log when a write was refused.
  auto logFull = [&]() {
    char a[32], b[32], c[32], d[32];
    pkAcquireMutex(&dbv->mutex);
    dbTxnDesc* tail = DbTailTxn();
    std::fprintf(stderr, "log full: oldest minLsn %s lastLsn %s (%d records, %d bytes), ckptLsn %s, dirty %s, %ld checkpoints\n",
                 logPrtLsn(tail->minLsn, a), logPrtLsn(tail->lastLsn, b), tail->totLogRecs, tail->totLogBytes,
                 logPrtLsn(dbv->restart.ckptLsn, c), logPrtLsn(bufMinDirtyLsn(), d), static_cast<long>(dbv->ckptCount));
    pkReleaseMutex(&dbv->mutex);
  };
  bool moved = false;
  for (int32_t n = 0;; ++n) {
    int32_t txnId = static_cast<int32_t>((seed % 100000) * 1000 + static_cast<uint64_t>(n));
    tmTxnDesc* tid = nullptr;
    if (tmBeginNamed(__FILE__, __LINE__, &tid) != 0 || dbParticipate(tid) != 0) _exit(5);
    Report r{1, txnId, 0, {}};
    bool full = false;
    std::vector<uint32_t> taken;
    int steps = 1 + static_cast<int>(rng() % 4);
    for (int s = 0; s < steps && r.count < 14; ++s) {
      bool savepoint = rng() % 4 == 0;
      if (savepoint) dbBeginSavePoint(tid);
      if (full) break;
      Report part{};
      std::vector<uint32_t> partTaken;
      int allocs = static_cast<int>(rng() % (longRun ? 5 : 3));
      if (r.count + allocs > 12) allocs = 0;
      for (int a = 0; a < allocs; ++a) {
        uint32_t page = 0;
        if (dbAllocPage(tid, &page) != 0) break;
        auto* frame = static_cast<unsigned char*>(bufLatch(page, BUF_LATCH_NEW));
        StampPage(frame, page, txnId);
        if (dbInitPage(tid, page, frame) != 0) {
          bufUnlatch(page, 0);
          full = true;
          break;
        }
        bufUnlatch(page, 1);
        part.pages[part.count++] = static_cast<int32_t>(page) + 1;
      }
      int frees = static_cast<int>(longRun ? rng() % 4 : rng() % 2);
      for (int f = 0; f < frees && !freeable.empty() && r.count + part.count < 14; ++f) {
        size_t at = rng() % freeable.size();
        uint32_t page = freeable[at];
        freeable.erase(freeable.begin() + static_cast<long>(at));
        partTaken.push_back(page);
        void* frame = bufLatch(page, BUF_LATCH_EXCLUSIVE);
        if (dbFreePage(tid, page, frame) != 0) {
          bufUnlatch(page, 0);
          freeable.push_back(page);
          partTaken.pop_back();
          full = true;
          break;
        }
        bufUnlatch(page, 1);
        part.pages[part.count++] = -static_cast<int32_t>(page) - 1;
      }
      if (savepoint && rng() % 2 == 0) {
        dbRollbackSavePoint(tid);
        for (uint32_t p : partTaken) freeable.push_back(p);
        continue;
      }
      if (savepoint) dbCommitSavePoint(tid);
      for (int i = 0; i < part.count; ++i) r.pages[r.count++] = part.pages[i];
      for (uint32_t p : partTaken) taken.push_back(p);
    }
    if (full) {
      // The log is full: a legal answer; the transaction rolls back and the
      // parent is told so that it ends the run.
      logFull();
      if (!moved && dbLogRecordsMoved() != 0) {
        moved = true;
        send(Report{4, txnId, 0, {}});
      }
      send(Report{5, txnId, 0, {}});
    }
    if (full || rng() % 5 == 0) {
      tmAbort(tid);
      for (uint32_t p : taken) freeable.push_back(p);
      continue;
    }
    send(r);
    if (tmEnd(tid) != 0) _exit(7);
    for (int i = 0; i < r.count; ++i)
      if (r.pages[i] > 0) freeable.push_back(static_cast<uint32_t>(r.pages[i] - 1));
    send(Report{2, txnId, 0, {}});
    if (!moved && dbLogRecordsMoved() != 0) {
      moved = true;
      send(Report{4, txnId, 0, {}});
    }
  }
}

TEST_F(DbCrash, KilledRunsKeepEveryReportedCommitAndNothingElse) {
  const uint64_t base = EnvNumber("ZOZ_DB_CRASH_SEED", 20261227);
  const int runs = static_cast<int>(EnvNumber("ZOZ_DB_CRASH_RUNS", 100));
  StartEngine(9, 9);
  if (HasFailure()) return;
  std::map<uint32_t, int32_t> live;
  int withCommits = 0;
  int compressed = 0;
  // Any twenty runs in a row hold a long run (every twentieth seed).
  const zoztest::RunBudget budget(runs, 20);
  int run = 0;
  for (; budget.Next(run); ++run) {
    uint64_t seed = base + static_cast<uint64_t>(run);
    SCOPED_TRACE("ZOZ_DB_CRASH_SEED=" + std::to_string(base) + " run " + std::to_string(run) + " (seed " +
                 std::to_string(seed) + ")");
    WriteLive(live);
    HaltEngine();
    std::vector<Report> reports;
    Run(seed, &reports);
    if (HasFailure()) return;
    RestartEngine();
    if (HasFailure()) return;
    std::map<uint32_t, int32_t> without = live, with = live;
    Report pending{};
    Apply(reports, &without, false, &pending);
    Apply(reports, &with, true, &pending);
    std::string whyWithout, whyWith;
    if (Matches(without, &whyWithout)) {
      live = without;
    } else if (pending.count > 0 && Matches(with, &whyWith)) {
      live = with;
    } else {
      std::ostringstream shown;
      for (const Report& r : reports) {
        shown << " [" << r.kind << " " << r.txn << ":";
        for (int i = 0; i < r.count; ++i) shown << " " << r.pages[i];
        shown << "]";
      }
      if (std::getenv("ZOZ_DB_CRASH_DUMP") != nullptr) dbengine::PrintLog();
      FAIL() << "after the restart:" << shown.str() << ": " << whyWithout << (pending.count > 0 ? "; with the pending end: " + whyWith : "");
    }
    for (const Report& r : reports) {
      withCommits += r.kind == 2 ? 1 : 0;
      compressed += r.kind == 4 ? 1 : 0;
    }
  }
  EXPECT_GT(withCommits, run) << "too few transactions committed before the kills";
  EXPECT_GT(compressed, 0) << "no run filled the log far enough to compress it";
}

}  // namespace
