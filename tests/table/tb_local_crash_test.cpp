// Crash harness of the local tables: a child process (a fork and exec of
// this test program, zoztest::StartTestChild) starts the engine on the
// test's volumes (restart recovery), mounts the tables and runs transactions of inserts, updates and deletes on
// two catalogue-shaped tables (one partitioned), with aborts and savepoint
// rollbacks among them and payloads of varying length so that leaves split
// and merge; it reports each transaction's changes before tmEnd and its
// commit after. The parent kills it with SIGKILL at a point drawn from the
// run's seed, restarts the engine and checks that the tables hold exactly
// the committed rows (the transaction whose end was under way whole or not
// at all), each with its content, and that the B-tree verifier finds no
// fault.
//
// ZOZ_TB_CRASH_SEED (base seed) and ZOZ_TB_CRASH_RUNS (number of runs)
// replay or widen a failing sequence. A second test kills the child at the
// engine's named points instead: in a split, in a checkpoint, between the
// halves of a buffer writer batch, and in restart's own undo pass, after
// which the next restart completes. A third kills several starts in a row
// in their undo passes before the restart here completes it.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "database/db_int.h"
#include "database/log.h"
#include "database/tbtree.h"
#include "table/tb_local_int.h"
#include "tests/support/process.h"
#include "tests/support/run_budget.h"
#include "tests/table/local_db_fixture.h"

namespace {

using localdb::Int32;
using localdb::Int64;
using localdb::Str;
using localdb::Text;

constexpr const char* kTables[2] = {"Crash.Nodes", "Crash.Parts"};
constexpr int kMaxOps = 24;
constexpr int kNoUndoExit = 20;  // the child's start had nothing to undo

// One change: 1 insert, 2 update, 3 delete of row `id` (its count after an
// insert or update in `value`).
struct Op {
  int32_t type;
  int32_t id;
  int32_t value;
};

// A message of the child: kind 1 a transaction is about to commit with its
// changes, kind 2 that commit returned 0, kind 3 the tables are mounted,
// kind 4 the named kill point was reached (the child kills itself next).
struct Report {
  int32_t kind;
  int32_t txn;
  int32_t count;
  Op ops[kMaxOps];
};

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// The key and content of row `id` with count `value`.
std::string KeyName(int32_t id) { return "NODE" + std::to_string(id % 37); }
std::string Payload(int32_t id, int32_t value) {
  return std::string(static_cast<size_t>((id * 31 + value * 7) % 400), static_cast<char>('a' + (id + value) % 26));
}

struct RowText {
  std::string name, payload;
  std::vector<ColumnVector> v;
  RowText(int32_t id, int32_t value) : name(KeyName(id)), payload(Payload(id, value)) {
    v = {Str(name.c_str()), Int32(id), Int64(static_cast<uint32_t>(id % 3), static_cast<uint32_t>(id) * 7u),
         Str(payload.c_str()), Int32(value)};
  }
};

int ReadReport(int fd, Report* report, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return -1;
  ssize_t n = read(fd, report, sizeof(*report));
  if (n == static_cast<ssize_t>(sizeof(*report))) return 1;
  return n == 0 ? 0 : -1;
}

using Live = std::map<int32_t, int32_t>;  // id -> count

void ApplyOne(const Report& r, Live* live) {
  for (int i = 0; i < r.count; ++i) {
    const Op& op = r.ops[i];
    if (op.type == 3)
      live->erase(op.id);
    else
      (*live)[op.id] = op.value;
  }
}

class TbCrash : public localdb::LocalDbFixture {
 protected:
  // `killAt` ("point:n"): the child kills itself at the n-th pass of that
  // named point (*reached tells whether it did); empty: the parent kills it
  // at a point drawn from the seed.
  void Run(uint64_t seed, std::vector<Report>* reports, const std::string& killAt = "", bool* reached = nullptr) {
    std::mt19937 rng(static_cast<uint32_t>(seed ^ 0x5A5A5A5A));
    int killAfter = static_cast<int>(rng() % 14);  // 0: during the start-up
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    zoztest::ProcOptions options;
    options.setEnv = {{"ZOZ_TB_CRASH_CHILD", dir_.path()},
                      {"ZOZ_TB_CRASH_RUN_SEED", std::to_string(seed)},
                      {"ZOZ_TB_CRASH_FD", std::to_string(fds[1])},
                      {"ZOZ_TB_CRASH_KILL_AT", killAt},
                      {"TMPDIR", dir_.path()}};
    options.keepFds = {fds[1]};
    auto child = zoztest::StartTestChild("TbCrashChild.Run", options);
    close(fds[1]);
    if (!killAt.empty()) {
      // Until the child has killed itself (its end closes the pipe), or it
      // ran long enough without reaching the point.
      int64_t end = pkMonotonicMs() + 15000;
      int commits = 0;
      Report r{};
      while (pkMonotonicMs() < end && commits < 600 && ReadReport(fds[0], &r, 20000) > 0) {
        if (r.kind == 4) {
          if (reached != nullptr) *reached = true;
          continue;
        }
        reports->push_back(r);
        if (r.kind == 2) ++commits;
      }
    } else if (killAfter == 0) {
      for (int i = static_cast<int>(rng() % 60); i > 0; --i) pkDelayThread(1);
    } else {
      int commits = 0;
      Report r{};
      for (;;) {
        if (ReadReport(fds[0], &r, 20000) <= 0) break;
        reports->push_back(r);
        if (r.kind == 2 && ++commits >= killAfter) break;
      }
      // Sometimes in the middle of the next transaction.
      for (int i = static_cast<int>(rng() % 4); i > 0; --i) pkDelayThread(1);
    }
    child->signal(SIGKILL);
    zoztest::ProcResult result = child->wait(20000);
    Report r{};
    while (ReadReport(fds[0], &r, 0) == 1) {
      if (r.kind == 4) {
        if (reached != nullptr) *reached = true;
      } else {
        reports->push_back(r);
      }
    }
    close(fds[0]);
    ASSERT_FALSE(result.timedOut) << "the child did not end after SIGKILL";
    if (killAt.rfind("undo", 0) == 0 && result.signal == 0 && result.status == kNoUndoExit) return;
    ASSERT_EQ(result.signal, SIGKILL) << zoztest::Describe(result);
  }

  static void Apply(const std::vector<Report>& reports, Live* live, bool withPending, bool* pending) {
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
    *pending = open;
    if (open && withPending) ApplyOne(last, live);
  }

  // Every page of the B-tree rooted at `page`.
  static void CollectTree(uint32_t page, std::set<uint32_t>* pages) {
    if (!pages->insert(page).second) return;
    void* node = bufLatch(page, BUF_LATCH_SHARED);
    std::vector<uint32_t> children;
    if (!TbNodeIsLeaf(node))
      for (int i = 0; i < TbNodeNumRecs(node); ++i) children.push_back(static_cast<uint32_t>(TbNodeChild(node, i)));
    bufUnlatch(page, 0);
    for (uint32_t child : children) CollectTree(child, pages);
  }

  // The space maps allocate exactly the map pages, page 1, and the pages of
  // the object directory's tree and of both tables' trees.
  static bool AllocatedAreTheTrees(const std::set<uint32_t>& roots, std::string* why) {
    std::set<uint32_t> pages;
    CollectTree(2, &pages);
    for (uint32_t root : roots) CollectTree(root, &pages);
    int32_t capacity = DbAnchor()->restart.capacity;
    for (uint32_t page = 0; page < static_cast<uint32_t>(capacity); ++page) {
      bool expect = page % DB_SMP_PAGES == 0 || page == 1 || pages.count(page) != 0;
      if (dbengine::PageAllocated(page) != expect) {
        *why = "page " + std::to_string(page) + (expect ? " of a tree is not allocated" : " is allocated outside the trees");
        return false;
      }
    }
    return true;
  }

  // The rows of both tables after the restart, checked for content and
  // order; the verifier's result on both trees; the allocated pages.
  static bool ReadTables(Live* rows, std::string* why, bool checkAllocation = true) {
    bool ok = true;
    std::set<uint32_t> roots;
    InTransaction([&](tmTxnDesc* tid) {
      for (const char* name : kTables) {
        TableHandle* h = nullptr;
        ASSERT_EQ(tbOpen(tid, name, &h), 0);
        roots.insert(h->local->root);
        TbVerifyStats stats{};
        if (tbVerify(h->local->instance, 0, &stats) != 0) {
          *why = std::string("the verifier found a fault in ") + name;
          ok = false;
        }
        ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
        ColumnVector row[5];
        unsigned char buffer[TB_ROW_BUFFER_SIZE];
        while (tbFetchNext(h, row, buffer, sizeof(buffer)) == 0) {
          int32_t id = static_cast<int32_t>(row[1].value), value = static_cast<int32_t>(row[4].value);
          if (Text(row[3]) != Payload(id, value) || Text(row[0]) != KeyName(id)) {
            *why = "row " + std::to_string(id) + " holds the wrong content";
            ok = false;
          }
          (*rows)[id] = value;
        }
      }
    });
    if (ok && checkAllocation && !AllocatedAreTheTrees(roots, why)) ok = false;
    return ok;
  }

  // Child runs killed as `killAts` say (one run each, the later ones start
  // on what the earlier left), then the restart here and the check of every
  // committed row (the transaction whose end was under way whole or not at
  // all): the commits the children reported. reached[i] tells whether run
  // i reached its named point.
  int KillAndCheck(uint64_t seed, const std::vector<std::string>& killAts, Live* live, bool* reached,
                   bool checkAllocation = true) {
    WriteLive(*live);
    tbSetBackendVector(nullptr);
    HaltEngine();
    DbObjTerm();
    std::vector<Report> reports;
    for (size_t i = 0; i < killAts.size(); ++i) {
      Run(seed + i, &reports, killAts[i], reached != nullptr ? &reached[i] : nullptr);
      if (HasFailure()) return 0;
    }
    RestartEngine();
    MountLocalTables();
    if (HasFailure()) return 0;
    Live without = *live, with = *live, found;
    bool pending = false;
    Apply(reports, &without, false, &pending);
    Apply(reports, &with, true, &pending);
    std::string why;
    EXPECT_TRUE(ReadTables(&found, &why, checkAllocation)) << why;
    if (HasFailure() && std::getenv("ZOZ_TB_CRASH_DUMP") != nullptr) dbengine::PrintLog();
    if (found == without) {
      *live = without;
    } else if (pending && found == with) {
      *live = with;
    } else {
      std::ostringstream shown;
      for (const auto& [id, value] : found)
        if (without.count(id) == 0 || without[id] != value) shown << " extra/changed " << id << "=" << value;
      for (const auto& [id, value] : without)
        if (found.count(id) == 0) shown << " missing " << id;
      ADD_FAILURE() << "after the restart the tables differ from the committed rows:" << shown.str();
    }
    int commits = 0;
    for (const Report& r : reports) commits += r.kind == 2 ? 1 : 0;
    return commits;
  }

  void WriteLive(const Live& live) {
    std::ofstream out(dir_.file("live.txt"));
    for (const auto& [id, value] : live) out << id << " " << value << "\n";
  }
};

// The child's named kill point: the point's name and the pass at which the
// child reports it and kills itself.
std::string gKillPoint;
int gKillCount = 0;
int gKillFd = -1;

void KillPointHook(const char* point) {
  if (gKillPoint != point || --gKillCount > 0) return;
  Report r{4, 0, 0, {}};
  if (write(gKillFd, &r, sizeof(r)) != static_cast<ssize_t>(sizeof(r))) {
    // The parent learns of the kill from the closed pipe all the same.
  }
  kill(getpid(), SIGKILL);
}

void ArmKillPoint(const char* spec) {
  if (spec == nullptr || *spec == '\0') return;
  std::string text = spec;
  size_t colon = text.find(':');
  gKillPoint = text.substr(0, colon);
  gKillCount = colon == std::string::npos ? 1 : std::atoi(text.c_str() + colon + 1);
  DbKillPointHook = KillPointHook;
}

// The child: starts the engine and the tables, then runs transactions until
// it is killed.
class TbCrashChild : public localdb::LocalDbFixture {
 protected:
  void SetUp() override { dbengine::DbEngineFixture::SetUp(); }
};

TEST_F(TbCrashChild, Run) {
  const char* dir = std::getenv("ZOZ_TB_CRASH_CHILD");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  uint64_t seed = EnvNumber("ZOZ_TB_CRASH_RUN_SEED", 1);
  int fd = static_cast<int>(EnvNumber("ZOZ_TB_CRASH_FD", 0));
  ASSERT_EQ(chdir(dir), 0);
  Live live;
  {
    std::ifstream in("live.txt");
    int32_t id = 0, value = 0;
    while (in >> id >> value) live[id] = value;
  }
  gKillFd = fd;
  ArmKillPoint(std::getenv("ZOZ_TB_CRASH_KILL_AT"));
  if (lvmInit(0, 0, 0, 0) != 0) _exit(3);
  pkSetServerRole(1);
  if (tmInit(8, 0) != 0) _exit(3);
  if (dbInit(0, 64, 0, 0, 0, 0, 0, 0, 0) != 0) _exit(3);
  MountLocalTables();
  if (HasFatalFailure()) _exit(3);
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  dbv->ckptInterval = 64 * 1024;  // a checkpoint every few transactions
  pkReleaseMutex(&dbv->mutex);
  auto send = [&](const Report& r) {
    if (write(fd, &r, sizeof(r)) != static_cast<ssize_t>(sizeof(r))) _exit(4);
  };
  // Armed for restart's undo pass, a child whose start undid nothing ends
  // here: its transactions would not know what the child before it did.
  if (gKillPoint == "undo") _exit(kNoUndoExit);
  send(Report{3, 0, 0, {}});
  std::mt19937 rng(static_cast<uint32_t>(seed));
  int32_t nextId = static_cast<int32_t>(seed % 100000) * 1000;
  for (int32_t txn = 1;; ++txn) {
    tmTxnDesc* tid = nullptr;
    if (tmBeginNamed(__FILE__, __LINE__, &tid) != 0) _exit(5);
    TableHandle* h[2] = {nullptr, nullptr};
    for (int t = 0; t < 2; ++t)
      if (tbOpen(tid, kTables[t], &h[t]) != 0) _exit(6);
    Report r{1, txn, 0, {}};
    Live mine = live;
    bool abort = rng() % 8 == 0;
    int savepointAt = rng() % 5 == 0 ? static_cast<int>(rng() % kMaxOps) : -1;
    Live beforeSavepoint;
    int countBeforeSavepoint = 0;
    int ops = 1 + static_cast<int>(rng() % kMaxOps);
    for (int i = 0; i < ops; ++i) {
      if (i == savepointAt) {
        dbBeginSavePoint(tid);
        beforeSavepoint = mine;
        countBeforeSavepoint = r.count;
      }
      Op op{};
      int choice = static_cast<int>(rng() % 10);
      if (mine.empty() || choice < 5) {
        op = {1, nextId++, static_cast<int32_t>(rng() % 1000)};
      } else {
        auto it = mine.lower_bound(static_cast<int32_t>(rng() % static_cast<uint32_t>(nextId + 1)));
        if (it == mine.end()) it = mine.begin();
        op = {choice < 8 ? 2 : 3, it->first, static_cast<int32_t>(rng() % 1000)};
      }
      TableHandle* t = h[op.id % 2];
      RowText row(op.id, op.value);
      int rc = 0;
      if (op.type == 1) {
        rc = tbInsert(t, row.v.data());
      } else if (op.type == 2) {
        // Two columns change: delete by key, insert the new row.
        unsigned char buffer[TB_ROW_BUFFER_SIZE];
        RowText old(op.id, 0);
        rc = tbDelete(t, old.v.data(), buffer, sizeof(buffer));
        if (rc == 0) rc = tbInsert(t, row.v.data());
      } else {
        rc = tbDelete(t, row.v.data(), nullptr, 0);
      }
      if (rc != 0) _exit(10 + rc);
      if (op.type == 3)
        mine.erase(op.id);
      else
        mine[op.id] = op.value;
      r.ops[r.count++] = op;
    }
    // Armed "loser:n": the n-th transaction's records reach the log on disk
    // (as another session's commit would force them), then the child dies
    // with the transaction open, leaving it for restart's undo.
    if (gKillPoint == "loser" && r.count > 0) {
      logForce(logHeadLsn());
      KillPointHook("loser");
    }
    if (savepointAt >= 0 && savepointAt < ops) {
      dbRollbackSavePoint(tid);
      mine = beforeSavepoint;
      r.count = countBeforeSavepoint;
    }
    if (abort) {
      tmAbort(tid);
      continue;
    }
    send(r);
    if (tmEnd(tid) != 0) _exit(7);
    live = mine;
    send(Report{2, txn, 0, {}});
  }
}

TEST_F(TbCrash, KilledRunsKeepEveryCommittedRowAndNothingElse) {
  const uint64_t base = EnvNumber("ZOZ_TB_CRASH_SEED", 20261227);
  const int runs = static_cast<int>(EnvNumber("ZOZ_TB_CRASH_RUNS", 100));
  CreateTable(kTables[0], 5, 3);
  CreateTable(kTables[1], 5, 3, 1);
  if (HasFailure()) return;
  Live live;
  int commits = 0;
  const zoztest::RunBudget budget(runs, 40);
  int run = 0;
  for (; budget.Next(run); ++run) {
    uint64_t seed = base + static_cast<uint64_t>(run);
    SCOPED_TRACE("ZOZ_TB_CRASH_SEED=" + std::to_string(base) + " run " + std::to_string(run) + " (seed " +
                 std::to_string(seed) + ")");
    commits += KillAndCheck(seed, {""}, &live, nullptr);
    if (HasFailure()) return;
  }
  EXPECT_GT(commits, run) << "too few transactions committed before the kills";
  EXPECT_GT(live.size(), 100u) << "the tables stayed too small to split";
}

TEST_F(TbCrash, KilledAtTheEnginesNamedPointsTheRestartKeepsEveryCommittedRow) {
  const uint64_t base = EnvNumber("ZOZ_TB_CRASH_SEED", 20261227) + 5000;
  CreateTable(kTables[0], 5, 3);
  CreateTable(kTables[1], 5, 3, 1);
  if (HasFailure()) return;
  Live live;
  std::map<std::string, int> reached;
  uint64_t seed = base;
  for (int round = 1; round <= 3; ++round) {
    for (const char* point : {"split", "checkpoint", "writer-batch"}) {
      std::string killAt = std::string(point) + ":" + std::to_string(round * 2);
      SCOPED_TRACE("kill at " + killAt + ", seed " + std::to_string(seed));
      bool hit = false;
      KillAndCheck(seed, {killAt}, &live, &hit);
      seed += 1;
      if (HasFailure()) return;
      reached[point] += hit ? 1 : 0;
    }
    // Killed with an open transaction whose records are on disk, the child
    // leaves it to undo; the next child's start is killed in that undo; the
    // restart here completes it.
    SCOPED_TRACE("kill with a transaction open, then in the restart's undo, seed " + std::to_string(seed));
    bool hits[2] = {false, false};
    KillAndCheck(seed, {"loser:" + std::to_string(round), "undo:" + std::to_string(round)}, &live, hits);
    seed += 2;
    if (HasFailure()) return;
    reached["undo"] += hits[0] && hits[1] ? 1 : 0;
  }
  for (const char* point : {"split", "checkpoint", "writer-batch", "undo"})
    EXPECT_GT(reached[point], 0) << "the runs never reached the named point " << point;
  EXPECT_GT(live.size(), 50u) << "the tables stayed too small to split";
}

// Restart's undo killed again and again: a child dies with a transaction
// open, then one to three children in a row are killed in the undo pass of
// their start (each one further into it, from where the one before left
// the log), and the restart here completes the undo. The undo of a split or
// merge that a kill cut short is itself undone from the log, and a free
// listed by a nested top action whose end never reached the log stays with
// it: the space maps allocate exactly the trees' pages after each round.
// ZOZ_TB_CRASH_UNDO_SEED and ZOZ_TB_CRASH_UNDO_ROUNDS replay or widen it.
TEST_F(TbCrash, KilledInRestartsUndoAgainAndAgainTheTreesAndSpaceMapsAgree) {
  const uint64_t base = EnvNumber("ZOZ_TB_CRASH_UNDO_SEED", 281);
  const int rounds = static_cast<int>(EnvNumber("ZOZ_TB_CRASH_UNDO_ROUNDS", 4));
  CreateTable(kTables[0], 5, 3);
  CreateTable(kTables[1], 5, 3, 1);
  if (HasFailure()) return;
  Live live;
  std::mt19937 rng(static_cast<uint32_t>(base));
  uint64_t seed = base * 100;
  int undoKills = 0;
  for (int round = 1; round <= rounds; ++round) {
    std::vector<std::string> kills = {"loser:" + std::to_string(1 + rng() % 6)};
    int chain = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < chain; ++i) kills.push_back("undo:" + std::to_string(1 + rng() % 30));
    std::string shown;
    for (const std::string& k : kills) shown += " " + k;
    SCOPED_TRACE("ZOZ_TB_CRASH_UNDO_SEED=" + std::to_string(base) + " round " + std::to_string(round) +
                 ", kills" + shown);
    bool hits[4] = {false, false, false, false};
    KillAndCheck(seed, kills, &live, hits);
    seed += kills.size();
    if (HasFailure()) return;
    for (size_t i = 1; i < kills.size(); ++i) undoKills += hits[i] ? 1 : 0;
  }
  EXPECT_GT(undoKills, 0) << "no child was killed in restart's undo";
}

}  // namespace
