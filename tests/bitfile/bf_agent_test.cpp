// Bitfile services in the storage agent: this process is the agent, its
// database server is this test program started again in the server role on
// loopback, whose format created the bitfile and sequential-store tables.
// The start-up checks its tables there, the locks are the server's, and the
// aggregate look-ups, the merged occupancy records and the best copy read
// and write the server's rows.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bitfile/af_int.h"
#include "bitfile/bf.h"
#include "bitfile/bf_int.h"
#include "kernel/tm.h"
#include "table/tb.h"
#include "tests/bitfile/bf_test_support.h"
#include "tests/inventory/agent_fixture.h"

namespace {

using namespace bftest;

TEST(BitfileDbServerChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_DBSERVER") == nullptr) GTEST_SKIP();
  agentinv::ServeAsDatabaseServer();
}

class BfAgent : public agentinv::AgentFixture {
 protected:
  const char* ChildTest() const override { return "BitfileDbServerChild.DISABLED_Serve"; }
  void SetUp() override {
    agentinv::AgentFixture::SetUp();
    if (HasFatalFailure()) return;
    pkSetServerRole(0);
    InstallNeighboursDouble();
    ASSERT_EQ(bfInit(), 0) << Console();
  }
  void TearDown() override {
    bfTerm();
    bf::SetNeighboursForTest(nullptr);
    agentinv::AgentFixture::TearDown();
  }
  void InTxn(const std::function<void(tmTxnDesc*)>& body) {
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    body(t);
    if (::testing::Test::HasFatalFailure()) {
      tmAbort(t);
      return;
    }
    ASSERT_EQ(tmEnd(t), 0) << Console() << server_->output();
  }
};

TEST_F(BfAgent, CatalogueLocksOccupancyAndTheBestCopyOnTheDatabaseServer) {
  State().pools[1] = Pool("PRIME");
  State().pools[-1] = Pool("COPIES");
  State().vols[31] = VolInfo{2, 0, 1};  // unavailable
  State().vols[41] = VolInfo{0, 0, 1};
  InTxn([&](tmTxnDesc* t) {
    ASSERT_EQ(SeedMember(t, 10, 100, 0, 40), 0);
    ASSERT_EQ(SeedMember(t, 10, 200, 0, 40), 0);
    ASSERT_EQ(SeedAggrAttrs(t, 100, 1000, 600, 2), 0);
    ASSERT_EQ(SeedCopy(t, 100, 1, 4, 5, 1000, {31}), 0);
    ASSERT_EQ(SeedCopy(t, 100, -1, 4, 5, 1000, {41}), 0);
  });
  InTxn([&](tmTxnDesc* t) {
    SubBitfileInfo* list = nullptr;
    int32_t n = 0;
    ASSERT_EQ(bfGetSubBitfileInfo(t, 0, 10, sLock, &list, &n), 0);
    EXPECT_EQ(n, 2);
    PK_FREE(list);
    uint64_t* aliases = nullptr;
    ASSERT_EQ(BfGetAliases(t, 0, 100, 0, &aliases, &n), 0);
    EXPECT_EQ(std::vector<uint64_t>(aliases, aliases + n), (std::vector<uint64_t>{100, 200}));
    PK_FREE(aliases);
  });
  InTxn([&](tmTxnDesc* t) {
    // The primary copy is on an unavailable volume: the copy-pool copy wins.
    uint64_t id = 100;
    int32_t index = -1, pool = 0, count = 0;
    afVolPriorityDesc* vols = nullptr;
    ASSERT_EQ(AfGetBestVolumes(t, nullptr, 0, &id, 1, 0xD11, &index, &pool, &vols, &count), 0);
    EXPECT_EQ(pool, -1);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(vols[0].volId, 41);
    PK_FREE(vols);
  });
  InTxn([&](tmTxnDesc* t) {
    // Three files of one cluster: one record, one row.
    bfTxnDesc d{};
    d.txn = t;
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(AfUpdateCluster(&d, 1, 0, 4, 5, AF_CHANGE_INCREASE, 10, 10, 1, 31, nullptr), 0);
    ASSERT_EQ(AfApplyClusterChanges(t, d.afTxn), 0);
    PK_FREE(d.afTxn);
  });
  InTxn([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, kAfClusters, &h), 0);
    ColumnVector row[8] = {tbInt32Column(1), tbInt32Column(0), tbInt32Column(4), tbInt32Column(5)};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    ASSERT_EQ(tbFetch(h, row, buffer, sizeof buffer), 0);
    EXPECT_EQ(tbIntColumn(row[4], 0), 3);
    EXPECT_EQ(af::Get64(row[5]), 30u);
    EXPECT_EQ(tbIntColumn(row[6], 0), 31);
  });
  // The locks are the database server's: a second transaction is refused
  // the key another holds.
  tmTxnDesc *a = nullptr, *b = nullptr;
  ASSERT_EQ(tmBegin(&a), 0);
  ASSERT_EQ(tmBegin(&b), 0);
  EXPECT_EQ(BfLockObject(a, 0, 10, xLock), 0);
  EXPECT_EQ(tmLock(b, BF_LOCK_OBJECT, 0, "0.10", 4, sLock, 0), TM_LOCK_BUSY);
  EXPECT_EQ(tmLock(b, BF_LOCK_OBJECT, 0, "0.11", 4, sLock, 0), TM_LOCK_GRANTED);
  tmAbort(b);
  tmAbort(a);
}

// The bitfile layer's locks are the database server's: one the transaction
// holds in the same mode, or exclusively, is not asked again; a stronger one
// is; an unlock makes the next request go to the server again.
SmTmClientVector g_real;
int g_lockRequests = 0;

int CountingLock(uint32_t w0, uint32_t w1, uint32_t type, uint32_t nameSpace, const void* key, uint16_t keyLength,
                 int mode, int wait) {
  ++g_lockRequests;
  return g_real.tmLock(w0, w1, type, nameSpace, key, keyLength, mode, wait);
}

// Every lock request sent to the server counted in g_lockRequests, until
// g_real is put back.
void CountLockRequests() {
  g_real = smSetTmClientVector(nullptr);
  SmTmClientVector counting = g_real;
  counting.tmLock = CountingLock;
  smSetTmClientVector(&counting);
}

// The media class of many objects asked together through the agent (a
// window's objects read as one range of their aggregate rows, or by key)
// is each object's asked alone, in every window of SeedMediaClasses. A
// range whose later rows are lost fails the whole question.
TEST_F(BfAgent, TheMediaClassOfManyObjectsIsEachOnesAloneOnTheDatabaseServer) {
  InTxn([](tmTxnDesc* t) { SeedMediaClasses(t); });
  InTxn([](tmTxnDesc* t) { ExpectMediaClassesOfEachAlone(t); });
  // The objects of 3000-3127 have more rows than the range's first answer.
  static int failures = 0;
  const TbBackendVector agent = tbSetBackendVector(nullptr);
  TbBackendVector failing = agent;
  failing.fetchRows = [](TableHandle*, int, ColumnVector*, int, uint64_t, int, void*, int, int*) {
    ++failures;
    return static_cast<int>(TB_COMM_FAILURE);
  };
  tbSetBackendVector(&failing);
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0) << Console();
  const std::vector<uint64_t> window = MediaClassWindows()[6];
  BfAuxMemo memo;
  std::vector<int> flags(window.size(), -1);
  const int rc = bfIsAuxFiles(t, window.data(), static_cast<int>(window.size()), &memo, flags.data());
  tbSetBackendVector(&agent);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(failures, 1);
  // The transaction goes on: the objects asked alone.
  for (uint64_t id : {uint64_t{3000}, uint64_t{3001}}) {
    uint64_t last = 0;
    int flag = -1;
    ASSERT_EQ(bfIsAuxFile(t, id, &last, &flag), 0) << Console();
    EXPECT_EQ(flag, id == 3000 ? 1 : 0);
  }
  tmAbort(t);
}

TEST_F(BfAgent, ALockTheTransactionHoldsIsAskedOnceAndAgainAfterItsRelease) {
  CountLockRequests();
  tmTxnDesc *t = nullptr, *other = nullptr;
  ASSERT_EQ(tmBegin(&t), 0) << Console();
  ASSERT_EQ(tmBegin(&other), 0) << Console();
  ASSERT_NE(BfParticipate(t, nullptr), nullptr);
  struct Step {
    const char* what;
    std::function<int()> run;
    int requests;  // sent to the server
  };
  const Step steps[] = {
      {"the aggregate, exclusively", [&] { return BfLockAggregate(t, 0, 5, xLock); }, 1},
      {"the same aggregate, shared", [&] { return BfLockAggregate(t, 0, 5, sLock); }, 0},
      {"the pool, intent-exclusive", [&] { return AfLockPool(t, 7, ixLock); }, 1},
      {"the pool again", [&] { return AfLockPool(t, 7, ixLock); }, 0},
      {"the pool, exclusively", [&] { return AfLockPool(t, 7, xLock); }, 1},
      {"the pool, intent-exclusive under its exclusive lock", [&] { return AfLockPool(t, 7, ixLock); }, 0},
      {"the pool after its release",
       [&] {
         AfUnlockPool(t, 7);
         return AfLockPool(t, 7, ixLock);
       },
       1},
      {"a cluster of the pool (another key)", [&] { return AfLockCluster(t, 7, 0, 1, 1, xLock); }, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    int before = g_lockRequests;
    EXPECT_EQ(step.run(), 0) << Console();
    EXPECT_EQ(g_lockRequests - before, step.requests);
  }
  // The server holds what the memo says: the aggregate stays exclusive.
  EXPECT_EQ(tmLock(other, BF_LOCK_AGGREGATE, 0, "0.5", 3, sLock, 0), TM_LOCK_BUSY);
  BfUnlockAggregate(t, 0, 5);
  EXPECT_EQ(tmLock(other, BF_LOCK_AGGREGATE, 0, "0.5", 3, sLock, 0), TM_LOCK_GRANTED);
  int before = g_lockRequests;
  EXPECT_EQ(BfLockAggregate(t, 0, 5, sLock), 0) << Console();
  EXPECT_EQ(g_lockRequests - before, 1) << "released: asked again";
  tmAbort(other);
  tmAbort(t);
  smSetTmClientVector(&g_real);
}

// A commit's copy and cluster locks go with the open that follows them: the
// server holds every lock, the memo answers the layer's own lock calls
// after them, and locks all held already send nothing.
TEST_F(BfAgent, LocksSentWithAnOpenAreHeldAtTheServerAndAnsweredByTheMemoAfter) {
  CountLockRequests();
  tmTxnDesc *t = nullptr, *other = nullptr;
  ASSERT_EQ(tmBegin(&t), 0) << Console();
  ASSERT_EQ(tmBegin(&other), 0) << Console();
  ASSERT_NE(BfParticipate(t, nullptr), nullptr);
  struct Case {
    const char* what;
    std::function<int(TableHandle**)> open;
    int openRequests;            // locks asked on their own by the open, -1 unchecked
    std::function<int()> after;  // the layer's own lock calls, from the memo
  };
  const Case cases[] = {
      {"a copy's root, aggregate and bitfile locks before AF.Bitfiles",
       [&](TableHandle** h) { return AfLockCopyAndOpen(t, 0, 5, kAfBitfiles, h); }, -1,
       [&] { return AfLockBfRoot(t, ixLock) | AfLockBitfile(t, 0, 5, xLock) | BfLockAggregate(t, 0, 5, sLock); }},
      {"the same copy again, every lock held",
       [&](TableHandle** h) { return AfLockCopyAndOpen(t, 0, 5, kAfBitfiles, h); }, 0,
       [&] { return AfLockBitfile(t, 0, 5, xLock); }},
      {"a cluster's pool and cluster locks before AF.Clusters",
       [&](TableHandle** h) { return AfLockClusterAndOpen(t, 7, 0, 1, 1, kAfClusters, h); }, -1,
       [&] { return AfLockPool(t, 7, ixLock) | AfLockCluster(t, 7, 0, 1, 1, xLock); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int before = g_lockRequests;
    TableHandle* h = nullptr;
    ASSERT_EQ(c.open(&h), 0) << Console();
    ASSERT_NE(h, nullptr);
    if (c.openRequests >= 0) {
      EXPECT_EQ(g_lockRequests - before, c.openRequests);
    }
    int columns = 0;
    EXPECT_EQ(tbGetAttr(h, &columns, nullptr, nullptr), 0);
    EXPECT_GT(columns, 0);
    before = g_lockRequests;
    EXPECT_EQ(c.after(), 0) << Console();
    EXPECT_EQ(g_lockRequests - before, 0) << "answered by the memo";
  }
  // What the server holds for the transaction.
  const struct {
    uint32_t type, nameSpace;
    const char* key;
    int mode;
  } held[] = {{AF_LOCK_BF_ROOT, 0, "", sLock},
              {BF_LOCK_AGGREGATE, 0, "0.5", xLock},
              {AF_LOCK_BITFILE, 0, "0.5", sLock},
              {AF_LOCK_POOL, 7, "", sLock},
              {AF_LOCK_CLUSTER, 7, "0.1.1", sLock}};
  for (const auto& l : held) {
    SCOPED_TRACE(std::to_string(l.type) + " " + l.key);
    EXPECT_EQ(tmLock(other, l.type, l.nameSpace, l.key, static_cast<uint16_t>(std::strlen(l.key)), l.mode, 0),
              TM_LOCK_BUSY);
  }
  tmAbort(other);
  tmAbort(t);
  smSetTmClientVector(&g_real);
}

}  // namespace
