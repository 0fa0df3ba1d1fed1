// The one-line formatter of database log records: every type and action is
// looked up within its table, so bytes read from the log cannot index past
// them; and a loser transaction of every kind of record is undone by the
// restart while committed work stays.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "database/ic_engine_int.h"
#include "database/icbits.h"
#include "database/log_int.h"
#include "tests/database/db_engine_test_support.h"
#include "database/lvm_disk.h"

namespace {

using dbengine::DbEngineFixture;

class DbRecoveryTest : public DbEngineFixture {};

// A page allocated and logged with an image by `tid`: a table leaf whose
// byte 100 is 0x77.
uint32_t AllocWithImage(tmTxnDesc* tid) {
  uint32_t page = 0;
  EXPECT_EQ(dbAllocPage(tid, &page), 0);
  auto* frame = static_cast<unsigned char*>(bufLatch(page, BUF_LATCH_NEW));
  frame[DB_PAGE_OBJTYPE_OFFSET] = DB_OBJ_TABLE;
  frame[DB_PAGE_PAGETYPE_OFFSET] = DB_TBLEAF_PAGE;
  frame[100] = 0x77;
  EXPECT_EQ(dbInitPage(tid, page, frame), 0);
  bufUnlatch(page, 1);
  return page;
}

std::string Fmt(const std::vector<unsigned char>& record) {
  char text[256];
  return DbFmtLogRecord(record.data(), static_cast<int>(record.size()), text);
}

TEST_F(DbRecoveryTest, FormatterNamesEveryTypeAndActionWithinItsTable) {
  struct Case {
    int type;
    int action;
    int length;
    const char* expect;
  };
  const Case cases[] = {
      {DBLOGREC_UPDATE, 1, 56, "Type=Update, Flags=C0, Action=AllocPage"},
      {DBLOGREC_UPDATE, 1, 56, "===> Bit Offset = 9"},
      {DBLOGREC_COMPENSATION, 33, 56, "Action=ResetRange"},
      {DBLOGREC_UPDATE, 25, 56, "Action=Rsvd0019"},
      {DBLOGREC_UPDATE, 34, 56, "Action=Unknown"},
      {DBLOGREC_UPDATE, -1, 56, "Action=Unknown"},
      {DBLOGREC_UPDATE, 0x7FFF, 56, "Action=Unknown"},
      {DBLOGREC_UPDATE, 1, 20, "Type=Update, Flags=C0"},  // too short for a header
      {14, 0, 56, "Type=Unknown, Flags=C0"},
      {255, 0, 56, "Type=Unknown, Flags=C0"},
      {0, 0, 56, "Type=Unknown"},
      {DBLOGREC_END, 0, 56, "Type=End, Flags=C0, Tsn="},
      {DBLOGREC_BEGINCKPT, 0, 4, "Type=BeginCkpt"},
      {DBLOGREC_TRANS, 0, 40, "Type=Trans, Flags=C0, State=00"},
      {DBLOGREC_LSNMAP, 0, 12, "Type=LsnMap, Flags=C0"},  // short: header fields only
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> r(static_cast<size_t>(c.length), 0);
    if (c.length >= DB_LOGREC_HDR_SIZE)
      DbBuildLogRecHdr(r.data(), c.type, 0xC0, c.action, 5, Lsn{0, 0}, Lsn{0, 0}, 9);
    r[0] = static_cast<unsigned char>(c.type);
    if (c.length >= 2) r[1] = 0xC0;
    EXPECT_NE(Fmt(r).find(c.expect), std::string::npos) << c.type << "/" << c.action << ": " << Fmt(r);
  }
  EXPECT_STREQ(DbRecTypeName(13), "ImageCopyVolume");
  EXPECT_STREQ(DbRecTypeName(14), "Unknown");
  EXPECT_STREQ(DbRecTypeName(-3), "Unknown");
  EXPECT_EQ(DbActionTraceRow(34), nullptr);
  EXPECT_EQ(DbActionRow(-1), nullptr);
  EXPECT_EQ(DbActionRow(8), nullptr);
}

TEST_F(DbRecoveryTest, RestartUndoesTwoLosersInterleavedAndKeepsTheCommittedPages) {
  StartEngine(9, 9);
  tmTxnDesc* committed = Begin();
  uint32_t kept = AllocWithImage(committed);
  ASSERT_EQ(tmEnd(committed), 0);
  tmTxnDesc* a = Begin();
  tmTxnDesc* b = Begin();
  std::vector<uint32_t> lost;
  for (int i = 0; i < 3; ++i) {
    lost.push_back(AllocWithImage(a));
    lost.push_back(AllocWithImage(b));
  }
  // Both losers' records reach the log; the pages stay in the pool.
  logForce(logHeadLsn());
  HaltEngine();
  RestartEngine();
  auto allocated = [](uint32_t page) {
    auto* smp = static_cast<unsigned char*>(bufLatch(0, BUF_LATCH_SHARED));
    bool set = (smp[72 + page / 8] & (0x80 >> (page % 8))) != 0;
    bufUnlatch(0, 0);
    return set;
  };
  EXPECT_TRUE(allocated(kept));
  for (uint32_t page : lost) EXPECT_FALSE(allocated(page)) << page;
  EXPECT_EQ(Read([](DbVars* d) { return d->freePages; }), 1021 + 1023 - 1);
  EXPECT_EQ(Read([](DbVars* d) { return d->txnCount; }), 0);
}

// A new image of a page holding `page`'s number and `value` at byte 100.
void Rewrite(tmTxnDesc* tid, uint32_t page, int value) {
  auto* frame = static_cast<unsigned char*>(bufLatch(page, BUF_LATCH_EXCLUSIVE));
  frame[100] = static_cast<unsigned char>(value);
  frame[101] = static_cast<unsigned char>(page);
  EXPECT_EQ(dbInitPage(tid, page, frame), 0);
  bufUnlatch(page, 1);
}

// The files of the test's folder (the volumes and their list), to start
// again from the same crashed state.
using Files = std::map<std::string, std::string>;
Files SaveFiles() {
  Files files;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}
void PutFiles(const Files& files) {
  for (const auto& [name, bytes] : files) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

// What a restart left of the database: the pages named (space map pages
// included) as the pool shows them, its free pages and transactions.
struct Recovered {
  std::map<uint32_t, std::vector<unsigned char>> pages;
  int64_t freePages = 0;
  int64_t txnCount = 0;
};

// A restart after a crash with transactions in flight: two losers (one
// begun before the checkpoint), committed rewrites before and after it,
// pages written out in between or not, and a checkpoint cut after its
// DirtyPage records. Restart recovery in one forward pass leaves the same
// pages as in two passes, and the known answer: committed images kept,
// losers' allocations and images undone.
class DbOnePassTest : public DbEngineFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(DbOnePassTest, OneForwardPassRecoversTheSameDatabaseAsTwoPasses) {
  const bool flushBetween = GetParam();
  StartEngine(9, 9);
  std::map<uint32_t, int> committed;  // page: its last committed value
  std::vector<uint32_t> all;
  tmTxnDesc* t = Begin();
  for (int i = 0; i < 8; ++i) {
    uint32_t page = AllocWithImage(t);
    all.push_back(page);
    Rewrite(t, page, 1);
    committed[page] = 1;
  }
  // A page whose last change lies before the checkpoint.
  uint32_t kept = AllocWithImage(t);
  Rewrite(t, kept, 0x42);
  committed[kept] = 0x42;
  ASSERT_EQ(tmEnd(t), 0);
  // A loser whose first records lie before the checkpoint; its pages are
  // its own.
  tmTxnDesc* early = Begin();
  std::vector<uint32_t> earlyPages{AllocWithImage(early), AllocWithImage(early)};
  Rewrite(early, earlyPages[0], 9);
  dbForceWaitCkpt();
  auto rewriteRound = [&](int value, size_t from) {
    tmTxnDesc* txn = Begin();
    for (size_t i = from; i < all.size(); i += 2) {
      Rewrite(txn, all[i], value);
      committed[all[i]] = value;
    }
    ASSERT_EQ(tmEnd(txn), 0);
  };
  rewriteRound(2, 0);
  rewriteRound(3, 1);
  if (flushBetween) dbForceFlush();
  rewriteRound(4, 0);
  Rewrite(early, earlyPages[1], 8);
  // A checkpoint cut by the crash after its dirty page list.
  bufCheckpoint();
  rewriteRound(5, 1);
  tmTxnDesc* late = Begin();
  std::vector<uint32_t> latePages{AllocWithImage(late)};
  Rewrite(late, latePages[0], 7);
  rewriteRound(6, 0);
  logForce(logHeadLsn());
  HaltEngine();
  const Files crashed = SaveFiles();

  std::vector<uint32_t> named = all;
  named.push_back(kept);
  named.insert(named.end(), earlyPages.begin(), earlyPages.end());
  named.insert(named.end(), latePages.begin(), latePages.end());
  named.push_back(0);
  named.push_back(DB_SMP_PAGES);
  auto restart = [&](bool twoPasses) {
    DbRecoveryTwoPassesForTest(twoPasses);
    RestartEngine();
    DbRecoveryTwoPassesForTest(false);
    Recovered r;
    for (uint32_t page : named) {
      auto* frame = static_cast<unsigned char*>(bufLatch(page, BUF_LATCH_SHARED));
      r.pages[page].assign(frame, frame + DB_PAGE_SIZE);
      bufUnlatch(page, 0);
    }
    r.freePages = Read([](DbVars* d) { return d->freePages; });
    r.txnCount = Read([](DbVars* d) { return d->txnCount; });
    return r;
  };
  Recovered two = restart(true);
  EXPECT_EQ(DbRecoveryPassesForTest(), 2);
  for (const auto& [page, value] : committed) {
    EXPECT_EQ(two.pages[page][100], value) << "page " << page;
    EXPECT_TRUE(dbengine::PageAllocated(page)) << page;
  }
  for (uint32_t page : earlyPages) EXPECT_FALSE(dbengine::PageAllocated(page)) << page;
  for (uint32_t page : latePages) EXPECT_FALSE(dbengine::PageAllocated(page)) << page;
  EXPECT_EQ(two.txnCount, 0);
  HaltEngine();

  PutFiles(crashed);
  Recovered one = restart(false);
  EXPECT_EQ(DbRecoveryPassesForTest(), 1);
  // The volume manager's trailer is its own: a frame a redone image went
  // into keeps the trailer of the page it held before until it is written.
  for (uint32_t page : named)
    EXPECT_TRUE(std::equal(one.pages[page].begin(), one.pages[page].begin() + LVM_CONTENT_END, two.pages[page].begin()))
        << "page " << page << " differs";
  EXPECT_EQ(one.freePages, two.freePages);
  EXPECT_EQ(one.txnCount, 0);
}

INSTANTIATE_TEST_SUITE_P(Flushes, DbOnePassTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "PagesWrittenAfterTheCheckpoint" : "NothingWritten");
                         });

// A loser's free of a committed page is pending until its commit. Restart
// commits a pending free only through the EndNTA written right after its
// listing; a free listed earlier (by a checkpoint, or by a nested top action
// whose EndNTA never reached the log and whose free the undo of an
// interrupted restart already took back) stays with the loser and is undone
// with it, even when a later nested top action of the loser did end.
struct ListedFree {
  const char* name;
  bool inNta;  // the free inside a nested top action, else at the top level
  // What the log gets between the free (its record and Lsn) and the later
  // nested top action.
  void (*between)(tmTxnDesc* tid, const std::vector<unsigned char>& free, Lsn freeLsn);
};

class DbRestartFreeTest : public DbEngineFixture, public ::testing::WithParamInterface<ListedFree> {};

void ListedByACheckpoint(tmTxnDesc*, const std::vector<unsigned char>&, Lsn) {
  DbVars* dbv = DbAnchor();
  auto count = [dbv] {
    pkAcquireMutex(&dbv->mutex);
    int64_t n = dbv->ckptCount;
    pkReleaseMutex(&dbv->mutex);
    return n;
  };
  int64_t before = count();
  dbForceWaitCkpt();
  EXPECT_GT(count(), before);
}

// The listing of a nested top action's end, then what an interrupted
// restart's undo of that action writes before it is killed: the
// compensation of the free.
void ListedByAnUnendedActionThenUndone(tmTxnDesc* tid, const std::vector<unsigned char>& free, Lsn freeLsn) {
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  dbTxnDesc* txn = DbFindTxn(tmGetTsn(tid));
  pkReleaseMutex(&dbv->mutex);
  DbPrepareDealloc(txn, txn->savePointNum);
  ASSERT_EQ(DbRecAction(free.data()), DB_ACTION_RESETPAGE);
  DbUndoResetPage(tid, freeLsn, free.data(), static_cast<int>(free.size()));
}

TEST_P(DbRestartFreeTest, RestartCommitsOnlyTheFreesOfAnEndedNestedTopAction) {
  const ListedFree& c = GetParam();
  StartEngine(9, 9);
  tmTxnDesc* committed = Begin();
  uint32_t kept = AllocWithImage(committed);
  ASSERT_EQ(tmEnd(committed), 0);

  tmTxnDesc* loser = Begin();
  if (c.inNta) dbBeginNestedTopAction(loser);
  void* frame = bufLatch(kept, BUF_LATCH_EXCLUSIVE);
  ASSERT_EQ(dbFreePage(loser, kept, frame), 0);
  bufUnlatch(kept, 1);
  Lsn freeLsn = Desc(loser)->lastLsn;
  c.between(loser, LogRecord(freeLsn), freeLsn);
  if (HasFatalFailure()) return;
  dbBeginNestedTopAction(loser);
  uint32_t structural = AllocWithImage(loser);
  dbEndNestedTopAction(loser);
  logForce(logHeadLsn());
  HaltEngine();
  RestartEngine();

  EXPECT_TRUE(dbengine::PageAllocated(kept)) << "the loser's free of page " << kept << " was committed";
  auto* page = static_cast<unsigned char*>(bufLatch(kept, BUF_LATCH_SHARED));
  EXPECT_EQ(page[100], 0x77) << "page " << kept << " lost its image";
  bufUnlatch(kept, 0);
  // The ended action's allocation stays: its structure change is kept.
  EXPECT_TRUE(dbengine::PageAllocated(structural));
  EXPECT_EQ(Read([](DbVars* d) { return d->freePages; }), 1021 + 1023 - 2);
  EXPECT_EQ(Read([](DbVars* d) { return d->txnCount; }), 0);
}

INSTANTIATE_TEST_SUITE_P(Listings, DbRestartFreeTest,
                         ::testing::Values(ListedFree{"checkpoint", false, ListedByACheckpoint},
                                           ListedFree{"unended_action", true, ListedByAnUnendedActionThenUndone}),
                         [](const ::testing::TestParamInfo<ListedFree>& info) { return std::string(info.param.name); });

// The names of the program's threads (the system keeps 15 characters),
// not the system's own workers of an asynchronous read ("iou-"), which
// linger a while after the read.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name) && name.rfind("iou-", 0) != 0) names.push_back(name);
  }
  return names;
}

// A restart whose log cannot be mounted: its restart record holds no
// capacity (the mount fails at once), or one log page holds the image of
// the page before it (a misplaced write), found by the segment table's
// read of the slots' first pages (volume page 0, slot 0's) or by the head
// search (the head's page).
enum class Fault { kNoCapacity, kSlotPage, kHeadPage };
struct MountFault {
  const char* name;
  Fault fault;
  const char* message;  // what the mount says of it
};

class DbMountFaultTest : public DbEngineFixture, public ::testing::WithParamInterface<MountFault> {};

// A mount that fails fails the restart with its message and leaves no
// DBV, no buffer pool and no thread of the start's running; nothing stored
// changes, and once the log is put back the restart recovers the committed
// work.
TEST_P(DbMountFaultTest, AFailedMountFailsTheRestartAndLeavesNothingRunningNorChanged) {
  const MountFault& c = GetParam();
  StartEngine(9, 9);
  std::vector<uint32_t> kept;
  for (int i = 0; i < 4; ++i) {
    tmTxnDesc* tid = Begin();
    kept.push_back(AllocWithImage(tid));
    ASSERT_EQ(tmEnd(tid), 0);
  }
  logForce(logHeadLsn());
  // The log's pages lie in slot 0, page p of the slot holding Lsn 1.p.
  const uint32_t head = static_cast<uint32_t>((LsnValue(logHeadLsn()) - 0x100000u) / LOG_PAGE_SIZE);
  ASSERT_GE(head, 3u);
  ASSERT_LT(head, static_cast<uint32_t>(LOG_SEGMENT_PAGES));
  HaltEngine();
  int rc = -9;
  std::string text = dbtest::ConsoleDuring([&] { rc = lvmInit(0, 0, 0, 0); });
  ASSERT_EQ(rc, LVM_OK) << text;
  LogRestartRecord record{};
  ASSERT_EQ(lvmReadRestartRecord(LOG_RESTART_SLOT, &record, sizeof record), LVM_OK);
  std::fstream file(log_, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file.is_open());
  std::vector<char> original(LOG_PAGE_SIZE), copy(LOG_PAGE_SIZE);
  std::streamoff atVictim = -1;
  auto put = [&](const std::vector<char>& bytes) {
    file.seekp(atVictim);
    file.write(bytes.data(), LOG_PAGE_SIZE);
    file.flush();
    ASSERT_TRUE(file.good());
  };
  if (c.fault == Fault::kNoCapacity) {
    LogRestartRecord none = record;
    none.Capacity = 0;
    none.NewCapacity = 0;
    ASSERT_EQ(lvmWriteRestartRecord(LOG_RESTART_SLOT, &none, sizeof none), LVM_OK);
  } else {
    const uint32_t damaged = c.fault == Fault::kHeadPage ? head : 0;
    std::vector<unsigned char> victim = ReadVolumePage(damaged);
    std::vector<unsigned char> image = ReadVolumePage(c.fault == Fault::kHeadPage ? head - 1 : 1);
    // Each page's place in the file, by its first bytes.
    std::vector<char> block(LOG_PAGE_SIZE);
    std::streamoff atSource = -1;
    for (std::streamoff off = 0; file.seekg(off) && file.read(block.data(), LOG_PAGE_SIZE); off += LOG_PAGE_SIZE) {
      if (atVictim < 0 && std::memcmp(block.data(), victim.data(), 16) == 0) {
        atVictim = off;
        original = block;
      }
      if (atSource < 0 && std::memcmp(block.data(), image.data(), 16) == 0) {
        atSource = off;
        copy = block;
      }
      if (atVictim >= 0 && atSource >= 0) break;
    }
    ASSERT_GE(atVictim, 0);
    ASSERT_GE(atSource, 0);
    file.clear();
    put(copy);
  }
  const Files before = SaveFiles();
  ASSERT_EQ(tmInit(8, 0), 0);
  std::multiset<std::string> running;
  for (const std::string& name : ThreadNames()) running.insert(name);
  text = dbtest::ConsoleDuring([&] { rc = dbInit(0, 64, 0, 0, 0, 0, 0, 0, 0); });
  EXPECT_NE(rc, 0) << text;
  EXPECT_NE(text.find(c.message), std::string::npos) << text;
  EXPECT_NE(text.find("from logInit"), std::string::npos) << text;
  EXPECT_EQ(DbAnchor(), nullptr);
  EXPECT_EQ(pkGetAnchor(ANCHOR_BUFFER_POOL), nullptr);
  // Every thread now running ran before the start (a thread told to end
  // may take a moment to leave the system's list).
  auto started = [&] {
    std::multiset<std::string> left = running;
    for (const std::string& name : ThreadNames()) {
      auto it = left.find(name);
      if (it == left.end()) return true;
      left.erase(it);
    }
    return false;
  };
  EXPECT_TRUE(WaitFor([&] { return !started(); })) << [&] {
    std::string names;
    for (const std::string& name : ThreadNames()) names += name + " ";
    return names;
  }();
  EXPECT_TRUE(SaveFiles() == before);
  // The log put back, the next start recovers every committed page.
  if (c.fault == Fault::kNoCapacity)
    ASSERT_EQ(lvmWriteRestartRecord(LOG_RESTART_SLOT, &record, sizeof record), LVM_OK);
  else
    put(original);
  file.close();
  LogReleaseForTest();
  lvmHalt();
  LvmReleaseDBPageShadow();
  lvm::ReleaseForTest();
  RestartEngine();
  for (uint32_t page : kept) EXPECT_TRUE(dbengine::PageAllocated(page)) << page;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DbMountFaultTest,
    ::testing::Values(MountFault{"no_capacity", Fault::kNoCapacity, "holds no log capacity (0)"},
                      MountFault{"slot_page", Fault::kSlotPage, "reading 8 pages from page 0"},
                      MountFault{"head_page", Fault::kHeadPage, "Error 3 reading"}),
    [](const ::testing::TestParamInfo<MountFault>& info) { return std::string(info.param.name); });

// A checkpoint asked for while a nested top action ends with frees (its
// EndNTA written, the frees not yet done) records the transaction only
// after the frees: a restart from it finds them done, instead of finding
// neither their listing nor their end and keeping the pages allocated for
// good.
std::atomic<int> gNtaEndCheckpoint{0};  // 1 it completed inside the end, 2 it waited

void CheckpointInsideTheEnd(const char* point) {
  if (std::strcmp(point, "nta-end") != 0) return;
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  int64_t before = dbv->ckptCount;
  pkReleaseMutex(&dbv->mutex);
  dbForceCkpt();
  // Until the checkpoint completes or waits for the latch, thirty seconds
  // at most (a loaded machine may hold the checkpoint thread back).
  int outcome = 0;
  for (int64_t end = pkMonotonicMs() + 30000; pkMonotonicMs() < end && outcome == 0;) {
    pkAcquireMutex(&dbv->mutex);
    if (dbv->ckptCount > before)
      outcome = 1;
    else if (dbv->deallocLatch.exclusiveWaiters > 0)
      outcome = 2;
    pkReleaseMutex(&dbv->mutex);
    if (outcome == 0) pkDelayThread(1);
  }
  gNtaEndCheckpoint = outcome;
}

TEST_F(DbRecoveryTest, ACheckpointDuringTheEndOfANestedTopActionKeepsItsFrees) {
  StartEngine(9, 9);
  tmTxnDesc* committed = Begin();
  uint32_t page = AllocWithImage(committed);
  ASSERT_EQ(tmEnd(committed), 0);

  // The action frees the page; its transaction stays open until the kill.
  tmTxnDesc* open = Begin();
  dbBeginNestedTopAction(open);
  ASSERT_EQ(dbFreePage(open, page, bufLatch(page, BUF_LATCH_EXCLUSIVE)), 0);
  bufUnlatch(page, 1);
  int64_t before = Read([](DbVars* d) { return d->ckptCount; });
  gNtaEndCheckpoint = 0;
  DbKillPointHook = CheckpointInsideTheEnd;
  dbEndNestedTopAction(open);
  DbKillPointHook = nullptr;
  EXPECT_EQ(gNtaEndCheckpoint.load(), 2) << "the checkpoint did not wait for the action's frees";
  ASSERT_TRUE(WaitFor([&] { return Read([](DbVars* d) { return d->ckptCount; }) > before; }))
      << "the checkpoint did not complete after the action";
  HaltEngine();
  RestartEngine();
  EXPECT_FALSE(dbengine::PageAllocated(page)) << "the ended action's free of page " << page << " was lost";
  EXPECT_EQ(Read([](DbVars* d) { return d->freePages; }), 1021 + 1023);
}

// The checkpoint number in the restart page of a volume file.
uint64_t StoredCkptNum(const std::string& volume) {
  std::string all = dbtest::ReadFile(volume);
  size_t at = static_cast<size_t>(LVM_RESTART_PAGE) * LVM_PAGE_SIZE;
  if (all.size() < at + LVM_PAGE_SIZE) return 0;
  LvmCkptRecord record{};
  EXPECT_EQ(LvmDecodeCkptRecord(reinterpret_cast<const unsigned char*>(all.data()) + at, &record), LVM_OK) << volume;
  return record.ckptNum;
}

// A checkpoint whose truncation gives log segments back writes its restart
// record and the log's in one write of the restart page on each volume, and
// a restart after a crash starts at or past that checkpoint and that
// truncation, keeping the commits before and after it.
TEST_F(DbRecoveryTest, ACheckpointThatTruncatesTheLogWritesTheRestartPageOnceAndARestartStartsThere) {
  StartEngine(9, 9);
  // Only the test's checkpoint runs: none that the log's growth asks for
  // writes the restart pages between the test's reads of them.
  dbExchangeCkptInterval(INT64_MAX);
  ASSERT_TRUE(WaitFor([] { return Read([](DbVars* d) { return d->ckptInProgress == 0 && d->ckptWanted == 0; }); }));
  std::vector<uint32_t> pages;
  tmTxnDesc* t = Begin();
  for (int i = 0; i < 16; ++i) pages.push_back(AllocWithImage(t));
  ASSERT_EQ(tmEnd(t), 0);
  // Page images past the first two segments of the log, then every page
  // written: nothing holds the tail.
  int value = 1;
  while (LsnValue(logHeadLsn()) < 0x280000) {
    tmTxnDesc* txn = Begin();
    for (uint32_t page : pages) Rewrite(txn, page, value);
    ASSERT_EQ(tmEnd(txn), 0);
    ++value;
  }
  dbForceFlush();
  const Lsn baseBefore = LogAnchor()->restart.TruncBaseLsn;
  const uint64_t numBefore = StoredCkptNum(db_);
  ASSERT_EQ(StoredCkptNum(log_), numBefore);
  dbForceWaitCkpt();
  const Lsn base = Read([](DbVars*) { return LogAnchor()->restart.TruncBaseLsn; });
  const Lsn ckpt = Read([](DbVars* d) { return d->restart.ckptLsn; });
  ASSERT_GT(LsnValue(base), LsnValue(baseBefore)) << "the checkpoint gave no segment back";
  EXPECT_EQ(StoredCkptNum(db_), numBefore + 1);
  EXPECT_EQ(StoredCkptNum(log_), numBefore + 1);

  // A commit after the checkpoint, then the crash.
  tmTxnDesc* last = Begin();
  Rewrite(last, pages[0], 0xA5);
  ASSERT_EQ(tmEnd(last), 0);
  HaltEngine();
  RestartEngine();
  EXPECT_GE(LsnValue(LogAnchor()->restart.TruncBaseLsn), LsnValue(base));
  EXPECT_GE(LsnValue(Read([](DbVars* d) { return d->restart.ckptLsn; })), LsnValue(ckpt));
  for (uint32_t page : pages) {
    auto* frame = static_cast<unsigned char*>(bufLatch(page, BUF_LATCH_SHARED));
    int expect = page == pages[0] ? 0xA5 : (value - 1) & 0xFF;
    EXPECT_EQ(frame[100], expect) << "page " << page;
    bufUnlatch(page, 0);
  }
}

// A checkpoint's restart record is written only after both the database
// volume (the pages the buffer pool wrote before it) and the log (its
// EndCkpt) were synced; their two syncs may overlap. The restart after it
// keeps every committed page.
TEST_F(DbRecoveryTest, ACheckpointSyncsTheDatabaseAndTheLogBeforeItsRestartRecord) {
  BdTestIo io;
  BdIoScope scope(io.io());
  StartEngine(9, 9);
  std::vector<uint32_t> pages;
  tmTxnDesc* t = Begin();
  for (int i = 0; i < 8; ++i) pages.push_back(AllocWithImage(t));
  ASSERT_EQ(tmEnd(t), 0);
  for (int round = 1; round <= 3; ++round) {
    tmTxnDesc* txn = Begin();
    for (uint32_t page : pages) Rewrite(txn, page, round);
    ASSERT_EQ(tmEnd(txn), 0);
    dbForceFlush();
    io.clearTransfers();
    const uint64_t before = StoredCkptNum(db_);
    dbForceWaitCkpt();
    ASSERT_EQ(StoredCkptNum(db_), before + 1);
    bool dbSynced = false, logSynced = false, restartWritten = false;
    for (const BdTransferRecord& r : io.history()) {
      const bool isDb = r.path == db_, isLog = r.path == log_;
      if (r.operation == BD_TEST_SYNC) {
        dbSynced = dbSynced || isDb;
        logSynced = logSynced || isLog;
      } else if (r.operation == BD_WRITE && r.offset == static_cast<int64_t>(LVM_RESTART_PAGE) * LVM_PAGE_SIZE &&
                 !restartWritten) {
        restartWritten = true;
        EXPECT_TRUE(dbSynced) << "round " << round << ": the restart page before the database's sync";
        EXPECT_TRUE(logSynced) << "round " << round << ": the restart page before the log's force";
      }
    }
    EXPECT_TRUE(restartWritten) << "round " << round;
  }
  HaltEngine();
  RestartEngine();
  for (uint32_t page : pages) {
    auto* frame = static_cast<unsigned char*>(bufLatch(page, BUF_LATCH_SHARED));
    EXPECT_EQ(frame[100], 3) << "page " << page;
    bufUnlatch(page, 0);
  }
  // The files opened through the test table are closed before it goes.
  HaltEngine();
}

// A checkpoint syncs the database volume before its restart page only when
// the buffer pool wrote pages to it since the volume's last sync: right after
// a checkpoint (whose restart page write ends with a sync of the volume) the
// next one has nothing to sync but its own restart page; after a flush it
// syncs the flushed pages first. A restart after keeps every committed page.
TEST_F(DbRecoveryTest, ACheckpointSyncsTheDatabaseVolumeOnlyForPagesWrittenSinceItsLastSync) {
  BdTestIo io;
  BdIoScope scope(io.io());
  StartEngine(9, 9);
  std::vector<uint32_t> pages;
  tmTxnDesc* t = Begin();
  for (int i = 0; i < 8; ++i) pages.push_back(AllocWithImage(t));
  ASSERT_EQ(tmEnd(t), 0);
  dbForceFlush();
  dbForceWaitCkpt();
  struct Round {
    bool pagesWritten;     // pages changed and flushed before the checkpoint
    int syncsBeforeRestart;  // of the database volume, before its restart page
  } rounds[] = {{false, 0}, {false, 0}, {true, 1}, {false, 0}, {true, 1}};
  int value = 1;
  for (const Round& round : rounds) {
    if (round.pagesWritten) {
      tmTxnDesc* txn = Begin();
      for (uint32_t page : pages) Rewrite(txn, page, value);
      ASSERT_EQ(tmEnd(txn), 0);
      dbForceFlush();
      ++value;
    }
    io.clearTransfers();
    const uint64_t before = StoredCkptNum(db_);
    dbForceWaitCkpt();
    ASSERT_EQ(StoredCkptNum(db_), before + 1);
    int syncs = 0, syncsAfter = 0;
    bool restartWritten = false;
    for (const BdTransferRecord& r : io.history()) {
      if (r.path != db_) continue;
      if (r.operation == BD_TEST_SYNC) {
        ++(restartWritten ? syncsAfter : syncs);
      } else if (r.operation == BD_WRITE && r.offset == static_cast<int64_t>(LVM_RESTART_PAGE) * LVM_PAGE_SIZE) {
        restartWritten = true;
      }
    }
    EXPECT_TRUE(restartWritten);
    EXPECT_EQ(syncs, round.syncsBeforeRestart) << "pages written: " << round.pagesWritten;
    EXPECT_EQ(syncsAfter, 1) << "the restart page's own forced write";
  }
  HaltEngine();
  RestartEngine();
  for (uint32_t page : pages) {
    auto* frame = static_cast<unsigned char*>(bufLatch(page, BUF_LATCH_SHARED));
    EXPECT_EQ(frame[100], value - 1) << "page " << page;
    bufUnlatch(page, 0);
  }
  HaltEngine();
}

// The update records of the image copy header page in the log's trace name
// the change with the field's value before and after it.
TEST_F(DbRecoveryTest, TheHeaderPageRecordsAreTracedWithTheirBeforeAndAfterValues) {
  auto record = [](int code, int offset, const std::vector<unsigned char>& before,
                   const std::vector<unsigned char>& after) {
    std::vector<unsigned char> r(IC_HDR_RECORD_SIZE, 0);
    r[0] = DBLOGREC_UPDATE;
    r[1] = DBLOGREC_REDO;
    DbPut16(&r[DB_LOGREC_OFF_ACTION], 7);
    DbPut32(&r[IC_HDR_RECORD_CODE], static_cast<uint32_t>(code));
    std::copy(before.begin(), before.end(), r.begin() + IC_HDR_RECORD_BEFORE + (offset - IC_HDR_IMAGE_BASE));
    std::copy(after.begin(), after.end(), r.begin() + IC_HDR_RECORD_AFTER + (offset - IC_HDR_IMAGE_BASE));
    return r;
  };
  auto le32 = [](uint32_t a, uint32_t b = 0, bool two = false) {
    std::vector<unsigned char> v;
    for (uint32_t x : two ? std::vector<uint32_t>{a, b} : std::vector<uint32_t>{a})
      for (int i = 0; i < 4; ++i) v.push_back(static_cast<unsigned char>(x >> (8 * i)));
    return v;
  };
  struct Case {
    std::vector<unsigned char> record;
    const char* expect;
  } cases[] = {
      {record(2, IC_HDR_FULL_BACKUP_REQ, {0, 0}, {1, 0}), "Set ICHP Full Required: before=0, after=1"},
      {record(3, IC_HDR_FULL_BACKUP_REQ, {1, 0}, {0, 0}), "Update ICHP Full Required: before=1, after=0"},
      {record(7, IC_HDR_BACKUP_ID, le32(1, 2, true), le32(3, 4, true)), "Update ICHP Copy Id: before=1.2, after=3.4"},
      {record(6, IC_HDR_BACKUP_ID, le32(0, 0, true), le32(5, 0, true)), "Set ICHP Copy Id: before=0.0, after=5.0"},
      {record(11, IC_HDR_SNAPSHOT_ID, le32(8), le32(9)), "Set ICHP Snapshot Series: before=8, after=9"},
      {record(12, IC_HDR_SNAPSHOT_ID, le32(9), le32(8)), "Update ICHP Snapshot Series: before=9, after=8"},
      {record(5, IC_HDR_DUMP_TAIL_LSN, le32(0x10, 0, true), le32(0x20, 0, true)), "Update ICHP dumpTailLsn: before="},
      {record(1, IC_HDR_ICBU_LSN, le32(0, 0, true), le32(0x30, 0, true)), "Set ICHP icbuLsn: before="},
      {record(8, IC_HDR_VOL_HIST_LSN, le32(0, 0, true), le32(0x30, 0, true)), "Set ICHP volHistLsn: before="},
      {record(10, IC_HDR_LAST_BACKUP_DATE, le32(0), le32(86400 * 365)), "Update ICHP backupDate: before="},
  };
  for (const Case& c : cases) {
    char text[160];
    icFmtUpdHdrPage(c.record.data(), static_cast<int>(c.record.size()), text, sizeof text);
    EXPECT_NE(std::string(text).find(c.expect), std::string::npos) << text;
    const std::string line = Fmt(c.record);
    EXPECT_NE(line.find("Action=UpdIcHdrPage,"), std::string::npos) << line;
    EXPECT_NE(line.find(std::string(" ===> ") + c.expect), std::string::npos) << line;
  }
  // The two log positions of a record, each as the log prints it.
  char b[32], a[32];
  const std::string lsnText = std::string("before=") + logPrtLsn(Lsn{0x10, 0}, b) + ", after=" + logPrtLsn(Lsn{0x20, 0}, a);
  EXPECT_NE(Fmt(cases[6].record).find(lsnText), std::string::npos) << Fmt(cases[6].record);
}

// A "Set" of a header page field survives the abort of its transaction and
// a restart that finds the transaction a loser; an "Update" is undone by
// both.
TEST_F(DbRecoveryTest, AHeaderPageSetSurvivesAnAbortAndAnUpdateIsUndone) {
  StartEngine(9, 9);
  auto id = [] {
    HiLo64 v{};
    IcGetBackupId(&v);
    return std::to_string(v.hi) + "." + std::to_string(v.lo);
  };
  const std::string idBefore = id();
  const uint32_t snapshotBefore = IcGetSnapshotId();
  tmTxnDesc* t = Begin();
  ASSERT_EQ(IcSetSnapshotId(t, snapshotBefore + 5), 0);
  ASSERT_EQ(IcUpdateBackupId(t, HiLo64{2, 7}), 0);  // series 7, incremental 2
  EXPECT_EQ(id(), "7.2");
  tmAbort(t);
  EXPECT_EQ(IcGetSnapshotId(), snapshotBefore + 5);
  EXPECT_EQ(id(), idBefore);

  // The same pair left to restart recovery: the Set redone and kept, the
  // Update redone and undone.
  tmTxnDesc* loser = Begin();
  ASSERT_EQ(IcSetSnapshotId(loser, snapshotBefore + 9), 0);
  ASSERT_EQ(IcUpdateBackupId(loser, HiLo64{4, 8}), 0);
  logForce(logHeadLsn());
  HaltEngine();
  RestartEngine();
  EXPECT_EQ(IcGetSnapshotId(), snapshotBefore + 9);
  EXPECT_EQ(id(), idBefore);
}

}  // namespace

namespace {

// A restart whose redo reads megabytes of log (far more batches than its
// scan reads ahead, so the ring of batch buffers is reused many times),
// with a loser in flight at the crash and one log read of the restart
// failing once: every committed image is redone, the loser's undone. The
// pages the start reads after recovery (the object directory's root and
// the backup header page) are in the pool by the time the undo pass runs,
// read meanwhile by the pool's pre-fetcher.
class DbLongRedoTest : public DbEngineFixture {
 protected:
  BdTestIo io_;
  BdIoScope scope_{io_.io()};
};

// Whether the pool holds `page`.
bool InPool(uint32_t page) {
  BufVars* bv = buf::Anchor();
  pkAcquireMutex(&bv->mutex);
  bool held = buf::Lookup(bv, page) != nullptr;
  pkReleaseMutex(&bv->mutex);
  return held;
}

// At the first undo of a restart: whether the mount's pages came into the
// pool (polled for at most a minute), -1 before.
std::atomic<int> gMountPagesAtUndo{-1};
void MountPagesAtUndo(const char* point) {
  if (std::strcmp(point, "undo") != 0 || gMountPagesAtUndo != -1) return;
  bool both = false;
  for (int64_t end = pkMonotonicMs() + 60000; !both && pkMonotonicMs() < end;) {
    both = InPool(DB_OBJ_DIRECTORY_ROOT) && InPool(IC_HDR_PAGE);
    if (!both) pkDelayThread(1);
  }
  gMountPagesAtUndo = both ? 1 : 0;
}

TEST_F(DbLongRedoTest, ARestartAfterMegabytesOfLogRedoesEveryCommittedImageAndUndoesTheLoser) {
  StartEngine(9, 17);
  DbVars* dbv = Dbv();
  pkAcquireMutex(&dbv->mutex);
  dbv->ckptInterval = INT64_MAX;  // no checkpoint shortens the redo
  pkReleaseMutex(&dbv->mutex);
  std::map<uint32_t, int> committed;
  std::vector<uint32_t> pages;
  tmTxnDesc* t = Begin();
  for (int i = 0; i < 32; ++i) pages.push_back(AllocWithImage(t));
  ASSERT_EQ(tmEnd(t), 0);
  for (uint32_t page : pages) committed[page] = 0x77;
  dbForceWaitCkpt();
  uint64_t start = LsnValue(logHeadLsn());
  for (int n = 0; LsnValue(logHeadLsn()) - start < 6u * 1024 * 1024; ++n) {
    tmTxnDesc* txn = Begin();
    for (int i = 0; i < 8; ++i) {
      uint32_t page = pages[static_cast<size_t>((n * 8 + i) % pages.size())];
      Rewrite(txn, page, n & 0x3F);
      committed[page] = n & 0x3F;
    }
    ASSERT_EQ(tmEnd(txn), 0);
  }
  tmTxnDesc* loser = Begin();
  std::vector<uint32_t> lost{AllocWithImage(loser), AllocWithImage(loser)};
  logForce(logHeadLsn());
  HaltEngine();

  BdFaultPlan plan;
  plan.pathFilter = "log1";
  plan.failReadAt = 60;  // past the mount's reads: one of the scans' batches
  io_.setPlan(plan);
  io_.reset();
  gMountPagesAtUndo = -1;
  DbKillPointHook = MountPagesAtUndo;
  RestartEngine();
  DbKillPointHook = nullptr;
  EXPECT_EQ(io_.faultsInjected(), 1);
  EXPECT_EQ(gMountPagesAtUndo, 1) << "the object directory's root and the header page are read during recovery";
  for (const auto& [page, value] : committed) {
    auto* frame = static_cast<unsigned char*>(bufLatch(page, BUF_LATCH_SHARED));
    EXPECT_EQ(frame[100], value) << "page " << page;
    EXPECT_EQ(frame[101], static_cast<unsigned char>(page)) << "page " << page;
    bufUnlatch(page, 0);
  }
  for (uint32_t page : lost) EXPECT_FALSE(dbengine::PageAllocated(page)) << "the loser's page " << page;
  EXPECT_EQ(Read([](DbVars* d) { return d->txnCount; }), 0);
}

// The analysis reads up to its checkpoint's end in a few pages and leaves
// the rest of the log to the redo, which reads it once from its own start:
// no batch of 64 pages at the checkpoint read first and cached ahead of the
// redo's read (which the system's read of the file then steps over), no
// reader of the analysis reading batches ahead that the redo reads again.
// Every page of the scans' range is read once but those few; the pages the
// mount reads are not counted: each slot's first page (the segment table),
// and the last megabyte before the head and the pages past it (the head
// search reads there, and the undo its loser's records).
TEST_F(DbLongRedoTest, ARestartReadsEachPageOfItsLogOnceBeyondTheFewTheAnalysisReads) {
  StartEngine(9, 17);
  DbVars* dbv = Dbv();
  pkAcquireMutex(&dbv->mutex);
  dbv->ckptInterval = INT64_MAX;
  pkReleaseMutex(&dbv->mutex);
  std::map<uint32_t, int> committed;
  std::vector<uint32_t> pages;
  tmTxnDesc* t = Begin();
  for (int i = 0; i < 32; ++i) pages.push_back(AllocWithImage(t));
  ASSERT_EQ(tmEnd(t), 0);
  for (uint32_t page : pages) committed[page] = 0x77;
  dbForceWaitCkpt();
  uint64_t start = LsnValue(logHeadLsn());
  for (int n = 0; LsnValue(logHeadLsn()) - start < 5u * 1024 * 1024; ++n) {
    tmTxnDesc* txn = Begin();
    for (int i = 0; i < 8; ++i) {
      uint32_t page = pages[static_cast<size_t>((n * 8 + i) % pages.size())];
      Rewrite(txn, page, n & 0x3F);
      committed[page] = n & 0x3F;
    }
    ASSERT_EQ(tmEnd(txn), 0);
  }
  tmTxnDesc* loser = Begin();
  uint32_t lost = AllocWithImage(loser);
  logForce(logHeadLsn());
  HaltEngine();

  io_.reset();
  RestartEngine();
  // Each page of the LOG volume's file: how often the restart read it.
  std::map<int64_t, int> reads;
  for (const BdTransferRecord& r : io_.transfers()) {
    if (r.operation != BD_READ || r.path.find("log1.dsm") == std::string::npos) continue;
    for (int64_t at = r.offset; at < r.offset + r.moved; at += LOG_PAGE_SIZE) ++reads[at];
  }
  const int64_t fixed = static_cast<int64_t>(LVM_FIXED_PAGES) * LVM_PAGE_SIZE;
  const int64_t slot = static_cast<int64_t>(LOG_SEGMENT_PAGES) * LOG_PAGE_SIZE;
  LogVars* lv = LogAnchor();
  pkAcquireMutex(&lv->mutex);
  const Lsn head = lv->headLsn;
  const int headSlot = LogFindSegment(head);
  pkReleaseMutex(&lv->mutex);
  ASSERT_GE(headSlot, 0);
  const int64_t headAt = fixed + (static_cast<int64_t>(headSlot) * LOG_SEGMENT_PAGES + ((head.lo >> 12) & 0xFF)) * LOG_PAGE_SIZE;
  int scanned = 0;
  std::vector<int64_t> twice;
  for (const auto& [at, n] : reads) {
    if (at < fixed || (at - fixed) % slot == 0 || at >= headAt - slot) continue;
    ++scanned;
    if (n > 1) twice.push_back((at - fixed) / LOG_PAGE_SIZE);
  }
  EXPECT_GE(scanned, 3 * 1024 * 1024 / LOG_PAGE_SIZE) << "the scans read the log's range";
  EXPECT_LE(twice.size(), 4u) << "pages of the volume read twice, from " << (twice.empty() ? -1 : twice.front())
                              << " to " << (twice.empty() ? -1 : twice.back());

  for (const auto& [page, value] : committed) {
    auto* frame = static_cast<unsigned char*>(bufLatch(page, BUF_LATCH_SHARED));
    EXPECT_EQ(frame[100], value) << "page " << page;
    bufUnlatch(page, 0);
  }
  EXPECT_FALSE(dbengine::PageAllocated(lost));
  EXPECT_EQ(Read([](DbVars* d) { return d->txnCount; }), 0);
}

}  // namespace
