// Persistent bit vectors on a real database and log volume: the data page
// chain, the aligned and unaligned reservations, allocation and
// deallocation settled at commit and rollback, the refused ranges, the
// displays, and the replay of the range records by restart recovery.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "database/bv.h"
#include "database/log_int.h"
#include "database/tbtree.h"
#include "kernel/out.h"
#include "tests/database/db_engine_test_support.h"

namespace {

using dbengine::DbEngineFixture;

class BitVectorTest : public DbEngineFixture {
 protected:
  void SetUp() override {
    DbEngineFixture::SetUp();
    StartEngine(9, 9);
    StartObjects();
  }
  void TearDown() override {
    DbObjTerm();
    DbEngineFixture::TearDown();
  }

  static void Create(const char* name, int32_t capacity) {
    tmTxnDesc* tid = Begin();
    ASSERT_EQ(bvCreate(tid, name, capacity), BV_OK);
    ASSERT_EQ(tmEnd(tid), 0);
  }
  static DbOpenInstance* Open(tmTxnDesc* tid, const char* name) {
    DbOpenInstance* i = nullptr;
    EXPECT_EQ(bvOpen(tid, name, &i), BV_OK);
    return i;
  }
  // The descriptors built again from the directory, as at a start: the next
  // open loads the vector from its pages.
  static void Remount() {
    DbObjTerm();
    ASSERT_EQ(DbObjInit(8), 0);
    ASSERT_EQ(DbMountObjects(), 0);
  }
  // Sets every bit of the vector except the free runs given, commits and
  // remounts, so that the free list is exactly those runs.
  static void Shape(const char* name, int32_t capacity, const std::vector<std::pair<int32_t, int32_t>>& free) {
    tmTxnDesc* tid = Begin();
    DbOpenInstance* i = Open(tid, name);
    ASSERT_EQ(bvSet(i, 0, capacity), BV_OK);
    for (auto [start, count] : free) ASSERT_EQ(bvClear(i, start, count), BV_OK);
    ASSERT_EQ(tmEnd(tid), 0);
    Remount();
  }
  // The free list as the console shows it (each line end a blank).
  static std::string Dump(const char* name) {
    tmTxnDesc* tid = Begin();
    DbOpenInstance* i = Open(tid, name);
    std::string text = dbtest::ConsoleDuring([&] { bvDump(i, nullptr); });
    EXPECT_EQ(tmEnd(tid), 0);
    return text;
  }
  // Reserves and allocates `wanted` bits with `nominal` and commits: the
  // bit numbers.
  static std::vector<int32_t> Take(const char* name, int32_t wanted, int32_t nominal) {
    tmTxnDesc* tid = Begin();
    DbOpenInstance* i = Open(tid, name);
    int32_t got = 0;
    EXPECT_EQ(bvReserve(i, wanted, nominal, &got), BV_OK);
    std::vector<int32_t> bits(static_cast<size_t>(got));
    if (got > 0) {
      EXPECT_EQ(bvAlloc(i, got, bits.data()), BV_OK);
    }
    EXPECT_EQ(tmEnd(tid), 0);
    return bits;
  }
  static std::vector<int32_t> Run(int32_t from, int32_t count) {
    std::vector<int32_t> v;
    for (int32_t k = 0; k < count; ++k) v.push_back(from + k);
    return v;
  }
  static void Status(const char* name, int32_t* capacity, int32_t* allocated, int32_t* reserved) {
    tmTxnDesc* tid = Begin();
    bvGetStatus(Open(tid, name), capacity, allocated, reserved);
    EXPECT_EQ(tmEnd(tid), 0);
  }
};

TEST_F(BitVectorTest, CreateLaysTheDataPageChain) {
  Create("BV.One", 32128);
  Create("BV.Two", 32129);
  dbObjDesc* one = DbFindObject("BV.One");
  dbObjDesc* two = DbFindObject("BV.Two");
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(one->objType, DB_OBJ_BIT_VECTOR);
  std::string text = dbtest::ConsoleDuring([&] { bvShowDataPage(nullptr, static_cast<uint32_t>(one->homePage), 0, 1); });
  EXPECT_NE(text.find("PrevAddr=-1, NextAddr=-1"), std::string::npos) << text;
  EXPECT_NE(text.find("Capacity=32128, Low=0, Bits=32128"), std::string::npos) << text;
  text = dbtest::ConsoleDuring([&] { bvShowDataPage(nullptr, static_cast<uint32_t>(two->homePage), 0, 0); });
  auto* home = static_cast<unsigned char*>(bufLatch(static_cast<uint32_t>(two->homePage), BUF_LATCH_SHARED));
  int32_t second = static_cast<int32_t>(DbGet32(home + 40));
  bufUnlatch(static_cast<uint32_t>(two->homePage), 0);
  ASSERT_NE(second, -1);
  EXPECT_NE(text.find("    Free      0 for 32128"), std::string::npos) << text;
  text = dbtest::ConsoleDuring([&] { bvShowDataPage(nullptr, static_cast<uint32_t>(second), 0, 0); });
  EXPECT_NE(text.find("PrevAddr=" + std::to_string(two->homePage) + ", NextAddr=-1"), std::string::npos) << text;
  EXPECT_NE(text.find("Capacity=32129, Low=32128, Bits=1"), std::string::npos) << text;
  // The database's page display passes a vector page on to the same text.
  std::string page = dbtest::ConsoleDuring([&] { dbShowPage(nullptr, second, 2, 0); });
  EXPECT_EQ(page, text);
  text = dbtest::ConsoleDuring([&] { bvShowDataPage(nullptr, 0, 0, 0); });
  EXPECT_NE(text.find("Page 0 doesn't appear to be a bit vector data page."), std::string::npos) << text;

  tmTxnDesc* tid = Begin();
  EXPECT_EQ(bvCreate(tid, "BV.Big", BV_MAX_CAPACITY + 1), BV_TOO_LARGE);
  EXPECT_EQ(bvCreate(tid, "A.Name.Longer.Than.Twentynine.X", 10), BV_BAD_NAME);
  EXPECT_EQ(bvCreate(tid, "BV.One", 10), BV_NAME_IN_USE);
  DbOpenInstance* i = nullptr;
  EXPECT_EQ(bvOpen(tid, "BV.None", &i), BV_NOT_FOUND);
  EXPECT_EQ(tmEnd(tid), 0);

  // Destroyed, the vector's pages are free again.
  int32_t freeBefore = Read([](DbVars* d) { return d->freePages; });
  tid = Begin();
  ASSERT_EQ(bvDestroy(tid, "BV.Two"), BV_OK);
  ASSERT_EQ(tmEnd(tid), 0);
  EXPECT_EQ(Read([](DbVars* d) { return d->freePages; }), freeBefore + 2);
  EXPECT_EQ(DbFindObject("BV.Two"), nullptr);
}

TEST_F(BitVectorTest, ReservationsFollowTheAlignedRuleAndTheSecondPass) {
  // A fresh vector: 64 bits with nominal 32 start at the first aligned bit.
  Create("BV.Fresh", 1000);
  EXPECT_EQ(Take("BV.Fresh", 64, 32), Run(31, 64));
  EXPECT_EQ(Dump("BV.Fresh"), "    Free Range Start = 0, Count = 31     Free Range Start = 95, Count = 905 ");

  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, int32_t>> free;
    int32_t wanted;
    int32_t nominal;
    std::vector<int32_t> bits;
    const char* dump;
  };
  std::vector<int32_t> thirty;
  for (int k = 0; k < 30; ++k) thirty.push_back(2 * k);
  std::vector<std::pair<int32_t, int32_t>> singles;
  for (int32_t b : thirty) singles.push_back({b, 1});
  singles.push_back({100, 100});
  std::vector<int32_t> secondPass = thirty;
  for (int32_t b = 100; b < 110; ++b) secondPass.push_back(b);
  const Case cases[] = {
      // 32 bits at 32: one bit from the aligned bit 63, too small; the
      // second pass takes the run from its start.
      {"BV.Short", {{32, 32}}, 32, 32, Run(32, 32), "    --- free list empty --- "},
      // 63 bits at 32: bits 63 to 94, bits 32 to 62 stay free.
      {"BV.Aligned", {{32, 63}}, 32, 32, Run(63, 32), "    Free Range Start = 32, Count = 31 "},
      // Thirty runs too small stop the first pass before the large run.
      {"BV.Thirty", singles, 40, 1, secondPass, "    Free Range Start = 110, Count = 90 "},
      // Unaligned: the run is cut at its start.
      {"BV.Plain", {{5, 20}}, 8, 4, Run(5, 8), "    Free Range Start = 13, Count = 12 "},
  };
  for (const Case& c : cases) {
    Create(c.name, 200);
    Shape(c.name, 200, c.free);
    EXPECT_EQ(Take(c.name, c.wanted, c.nominal), c.bits) << c.name;
    EXPECT_EQ(Dump(c.name), c.dump) << c.name;
  }

  // Asking again for no more than the instance holds reserves nothing new.
  tmTxnDesc* tid = Begin();
  DbOpenInstance* i = Open(tid, "BV.Fresh");
  int32_t got = 0;
  ASSERT_EQ(bvReserve(i, 10, 1, &got), BV_OK);
  EXPECT_EQ(got, 10);
  ASSERT_EQ(bvReserve(i, 6, 1, &got), BV_OK);
  EXPECT_EQ(got, 6);
  int32_t capacity = 0, allocated = 0, reserved = 0;
  bvGetStatus(i, &capacity, &allocated, &reserved);
  EXPECT_EQ(reserved, 10);
  bvRelease(i);
  bvGetStatus(i, &capacity, &allocated, &reserved);
  EXPECT_EQ(reserved, 0);
  EXPECT_EQ(allocated, 64);
  ASSERT_EQ(tmEnd(tid), 0);
}

TEST_F(BitVectorTest, CommitAndRollbackSettleTheInstance) {
  Create("BV.Txn", 100);
  // Reservations of an aborted transaction go back to the free list.
  tmTxnDesc* tid = Begin();
  DbOpenInstance* i = Open(tid, "BV.Txn");
  int32_t got = 0;
  ASSERT_EQ(bvReserve(i, 20, 1, &got), BV_OK);
  std::vector<int32_t> bits(20);
  ASSERT_EQ(bvAlloc(i, 20, bits.data()), BV_OK);
  EXPECT_EQ(bvTest(i, 0, 20), 1);
  tmAbort(tid);
  int32_t capacity = 0, allocated = 0, reserved = 0;
  Status("BV.Txn", &capacity, &allocated, &reserved);
  EXPECT_EQ(allocated, 0);
  EXPECT_EQ(reserved, 0);
  EXPECT_EQ(Dump("BV.Txn"), "    Free Range Start = 0, Count = 100 ");

  EXPECT_EQ(Take("BV.Txn", 20, 1), Run(0, 20));
  // A deallocation rolled back leaves the bits set and allocated.
  tid = Begin();
  i = Open(tid, "BV.Txn");
  ASSERT_EQ(bvDealloc(i, 5, 10), BV_OK);
  EXPECT_EQ(bvTest(i, 5, 10), 0);
  tmAbort(tid);
  tid = Begin();
  i = Open(tid, "BV.Txn");
  EXPECT_EQ(bvTest(i, 0, 20), 1);
  bvGetStatus(i, &capacity, &allocated, &reserved);
  EXPECT_EQ(allocated, 20);
  // Committed, they join the free list merged with their free neighbours.
  ASSERT_EQ(bvDealloc(i, 10, 10), BV_OK);
  ASSERT_EQ(tmEnd(tid), 0);
  Status("BV.Txn", &capacity, &allocated, &reserved);
  EXPECT_EQ(allocated, 10);
  EXPECT_EQ(Dump("BV.Txn"), "    Free Range Start = 10, Count = 90 ");
  // Too few reserved bits for an allocation.
  tid = Begin();
  i = Open(tid, "BV.Txn");
  EXPECT_EQ(bvAlloc(i, 1, bits.data()), BV_NOT_FOUND);
  ASSERT_EQ(bvClearBitVector(i), BV_OK);
  ASSERT_EQ(tmEnd(tid), 0);
  Status("BV.Txn", &capacity, &allocated, &reserved);
  EXPECT_EQ(allocated, 0);
}

// Whether the log is on stable storage up to its head.
bool LogStableToHead() {
  LogVars* logv = LogAnchor();
  pkAcquireMutex(&logv->mutex);
  bool stable = DbCmpLsn(logv->stableLsn, logv->headLsn) == 0;
  pkReleaseMutex(&logv->mutex);
  return stable;
}

// A commit asked to go unforced leaves its record off stable storage, unless
// the transaction has a bit vector open (freed bits could be reused and
// written over before a force) or created a database object; a plain commit
// is always forced.
TEST_F(BitVectorTest, AnUnforcedCommitWaitsOnlyWhenNothingCouldDependOnIt) {
  Create("BV.Force", 100);
  EXPECT_EQ(Take("BV.Force", 20, 1), Run(0, 20));
  struct Case {
    const char* what;
    bool unforced;
    int with;  // 0 a log record only, 1 a deallocation, 2 a created vector
    bool stable;
  };
  const Case cases[] = {
      {"unforced, a record only", true, 0, false},
      {"plain, a record only", false, 0, true},
      {"unforced, bits freed", true, 1, true},
      {"unforced, a vector created", true, 2, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    tmTxnDesc* tid = Begin();
    std::vector<unsigned char> r = UpdateRecord(40);
    Lsn lsn{0, 0};
    ASSERT_EQ(dbLogWrite(tid, r.data(), static_cast<int>(r.size()), &lsn), 0) << c.what;
    if (c.with == 1) {
      ASSERT_EQ(bvDealloc(Open(tid, "BV.Force"), n, 1), BV_OK) << c.what;
    } else if (c.with == 2) {
      ASSERT_EQ(bvCreate(tid, ("BV.New" + std::to_string(n)).c_str(), 10), BV_OK) << c.what;
    }
    if (c.unforced) dbCommitUnforced(tid);
    ASSERT_EQ(tmEnd(tid), 0) << c.what;
    EXPECT_EQ(LogStableToHead(), c.stable) << c.what;
    ++n;
  }
}

TEST_F(BitVectorTest, BadRangesAreRefused) {
  Create("BV.Range", 40000);
  tmTxnDesc* tid = Begin();
  DbOpenInstance* i = Open(tid, "BV.Range");
  int32_t got = 0;
  int32_t bits[4];
  struct Call {
    const char* what;
    int rc;
  };
  std::string text = dbtest::ConsoleDuring([&] {
    const Call calls[] = {
        {"reserve 0", bvReserve(i, 0, 1, &got)},
        {"reserve nominal 0", bvReserve(i, 4, 0, &got)},
        {"alloc 0", bvAlloc(i, 0, bits)},
        {"dealloc negative", bvDealloc(i, -1, 4)},
        {"dealloc past the capacity", bvDealloc(i, 39990, 11)},
        {"dealloc overflowing", bvDealloc(i, 100, INT32_MAX)},
        {"set count 0", bvSet(i, 0, 0)},
        {"clear past the capacity", bvClear(i, 40000, 1)},
        {"set overflowing", bvSet(i, INT32_MAX, INT32_MAX)},
        {"test count 0", bvTest(i, 0, 0)},
        {"test past the capacity", bvTest(i, 39999, 2)},
    };
    for (const Call& c : calls) EXPECT_EQ(c.rc, BV_BAD_ARGUMENT) << c.what;
  });
  EXPECT_NE(text.find("Invalid deallocation request for bv BV.Range (start=100, count=2147483647)."),
            std::string::npos)
      << text;
  // A range across the page boundary reads both pages.
  ASSERT_EQ(bvSet(i, 32100, 101), BV_OK);
  EXPECT_EQ(bvTest(i, 32100, 101), 1);
  ASSERT_EQ(bvClear(i, 32130, 1), BV_OK);
  EXPECT_EQ(bvTest(i, 32100, 101), 0);
  EXPECT_EQ(bvTest(i, 32131, 70), 1);
  ASSERT_EQ(tmEnd(tid), 0);
  // The range records print their body in the log's record display.
  unsigned char record[DB_LOGREC_MAX] = {};
  DbBuildLogRecHdr(record, DBLOGREC_UPDATE, DBLOGREC_REDO | DBLOGREC_UNDO, BV_ACTION_SETRANGE, 9, Lsn{0, 0},
                   Lsn{0, 0}, 0);
  DbPut32(record + 56, 12);
  DbPut32(record + 60, 34);
  text = dbtest::ConsoleDuring([&] { dbShowLogRecord(nullptr, record, 0); });
  EXPECT_NE(text.find("Action=SetRange"), std::string::npos) << text;
  EXPECT_NE(text.find("===> Start=12, Count=34"), std::string::npos) << text;
}

TEST_F(BitVectorTest, RestartRedoesCommittedAndUndoesOpenRanges) {
  Create("BV.Crash", 3 * BV_BITS_PER_PAGE);
  Take("BV.Crash", 8, 1);  // bits 0 to 7, committed
  bufFullFlush(logHeadLsn());
  // An open transaction whose page change reached the volume.
  tmTxnDesc* loser = Begin();
  DbOpenInstance* open = Open(loser, "BV.Crash");
  ASSERT_EQ(bvSet(open, 100, 50), BV_OK);
  ASSERT_EQ(bvDealloc(open, 2, 2), BV_OK);
  bufFullFlush(logHeadLsn());
  // A committed change on the third page that is only in the log.
  tmTxnDesc* winner = Begin();
  ASSERT_EQ(bvSet(Open(winner, "BV.Crash"), 2 * BV_BITS_PER_PAGE + 10, 5), BV_OK);
  ASSERT_EQ(tmEnd(winner), 0);
  DbObjTerm();
  HaltEngine();
  RestartEngine();
  ASSERT_EQ(DbObjInit(8), 0);
  ASSERT_EQ(DbMountObjects(), 0);
  tmTxnDesc* tid = Begin();
  DbOpenInstance* i = Open(tid, "BV.Crash");
  EXPECT_EQ(bvTest(i, 0, 8), 1);
  EXPECT_EQ(bvTest(i, 100, 1), 0);
  EXPECT_EQ(bvTest(i, 149, 1), 0);
  EXPECT_EQ(bvTest(i, 2 * BV_BITS_PER_PAGE + 10, 5), 1);
  int32_t capacity = 0, allocated = 0, reserved = 0;
  bvGetStatus(i, &capacity, &allocated, &reserved);
  EXPECT_EQ(capacity, 3 * BV_BITS_PER_PAGE);
  EXPECT_EQ(allocated, 13);
  ASSERT_EQ(tmEnd(tid), 0);
}

TEST_F(BitVectorTest, ObjectDisplaysListEveryOpenInstance) {
  Create("BV.Shown", 500);
  tmTxnDesc* tids[3];
  for (tmTxnDesc*& tid : tids) {
    tid = Begin();
    Open(tid, "BV.Shown");
  }
  std::string text = dbtest::ConsoleDuring([] { dbShowOpenObjects(nullptr, 1); });
  size_t at = text.find("Name ->BV.Shown<-");
  ASSERT_NE(at, std::string::npos) << text;
  size_t list = text.find("  openList:", at);
  ASSERT_NE(list, std::string::npos) << text;
  int instances = 0;
  for (size_t p = text.find(" Tid=", list); p != std::string::npos; p = text.find(" Tid=", p + 1)) ++instances;
  EXPECT_EQ(instances, 3) << text;
  text = dbtest::ConsoleDuring([] { dbShowObjects(nullptr, 0); });
  EXPECT_NE(text.find("Name ->$Object_Directory$<-"), std::string::npos) << text;
  EXPECT_NE(text.find("  info ->"), std::string::npos) << text;
  for (tmTxnDesc* tid : tids) ASSERT_EQ(tmEnd(tid), 0);
  text = dbtest::ConsoleDuring([] { dbShowOpenObjects(nullptr, 1); });
  EXPECT_EQ(text.find("BV.Shown"), std::string::npos) << text;
}

// The child of the kill test: starts the engine on the parent's volumes,
// commits an allocation, leaves a set range of an open transaction on the
// volume, says so on its standard output and waits to be killed.
class BitVectorKillChild : public DbEngineFixture {};

TEST_F(BitVectorKillChild, Run) {
  const char* dir = std::getenv("ZOZ_BV_KILL_CHILD");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the kill test's child";
  if (chdir(dir) != 0 || lvmInit(0, 0, 0, 0) != 0) _exit(3);
  pkSetServerRole(1);
  if (tmInit(8, 0) != 0 || dbInit(0, 64, 0, 0, 0, 0, 0, 0, 0) != 0) _exit(3);
  if (DbObjInit(8) != 0 || DbMountObjects() != 0) _exit(3);
  tmTxnDesc* tid = nullptr;
  DbOpenInstance* i = nullptr;
  int32_t got = 0;
  int32_t bits[40];
  if (tmBeginNamed(__FILE__, __LINE__, &tid) != 0 || bvOpen(tid, "BV.Killed", &i) != 0) _exit(4);
  if (bvReserve(i, 40, 1, &got) != 0 || got != 40 || bvAlloc(i, 40, bits) != 0 || tmEnd(tid) != 0) _exit(4);
  if (tmBeginNamed(__FILE__, __LINE__, &tid) != 0 || bvOpen(tid, "BV.Killed", &i) != 0) _exit(5);
  if (bvSet(i, 1000, 500) != 0) _exit(5);
  bufFullFlush(logHeadLsn());
  std::printf("BV CHILD READY\n");
  std::fflush(stdout);
  for (int k = 0; k < 30000; ++k) pkDelayThread(1);
  _exit(7);
}

TEST_F(BitVectorTest, RestartAfterAKillReplaysTheRanges) {
  Create("BV.Killed", 2000);
  DbObjTerm();
  HaltEngine();  // the child takes the volumes over
  zoztest::ProcOptions options;
  options.setEnv = {{"ZOZ_BV_KILL_CHILD", dir_.path()}, {"TMPDIR", dir_.path()}};
  options.timeoutMs = 20000;
  auto child = zoztest::StartTestChild("BitVectorKillChild.Run", options);
  bool ready = child->waitForOutput("BV CHILD READY", 20000);
  child->signal(SIGKILL);
  zoztest::ProcResult result = child->wait(20000);
  ASSERT_TRUE(ready) << zoztest::Describe(result);
  ASSERT_EQ(result.signal, SIGKILL) << zoztest::Describe(result);
  RestartEngine();
  ASSERT_EQ(DbObjInit(8), 0);
  ASSERT_EQ(DbMountObjects(), 0);
  tmTxnDesc* tid = Begin();
  DbOpenInstance* i = Open(tid, "BV.Killed");
  // The aligned reservation of the child: bits 31 to 70.
  EXPECT_EQ(bvTest(i, 31, 40), 1);
  EXPECT_EQ(bvTest(i, 30, 1), 0);
  EXPECT_EQ(bvTest(i, 71, 1), 0);
  for (int32_t b : {1000, 1250, 1499}) EXPECT_EQ(bvTest(i, b, 1), 0) << b;
  int32_t capacity = 0, allocated = 0, reserved = 0;
  bvGetStatus(i, &capacity, &allocated, &reserved);
  EXPECT_EQ(allocated, 40);
  ASSERT_EQ(tmEnd(tid), 0);
}

}  // namespace
