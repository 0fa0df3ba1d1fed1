// Object ids in the storage agent: this process is the agent, its database
// server is this test program started again in the server role on loopback.
// The agent's ids come 32 at a time from the server's inventory, and a
// server killed with SIGKILL hands out only higher ids after its restart.
#include <atomic>
#include <cstring>
#include <set>

#include "inventory/im_int.h"
#include "kernel/tm.h"
#include "tests/inventory/agent_fixture.h"

namespace {

TEST(InventoryDbServerChild, DISABLED_Serve) {
  if (std::getenv("ZOZTEST_DBSERVER") == nullptr) GTEST_SKIP();
  agentinv::ServeAsDatabaseServer();
}

class AgentIds : public agentinv::AgentFixture {
 protected:
  const char* ChildTest() const override { return "InventoryDbServerChild.DISABLED_Serve"; }
};

TEST_F(AgentIds, ComeInBatchesOf32AndOnlyRiseAcrossAServerCrash) {
  // The anchor of the start-up (its table reads go to the server with the
  // agent's remote table calls; the ids do not need them).
  ASSERT_EQ(imInit(0, 1, 0, 0, 0, 0), 0) << Console();
  InventoryAnchor* a = im::Anchor();
  ASSERT_NE(a, nullptr);
  a->idCount = 0;
  std::set<uint64_t> seen;
  uint64_t last = 0;
  auto take = [&](int n) {
    for (int i = 0; i < n; ++i) {
      uint64_t id = 0;
      ASSERT_EQ(imAssignObjId(&id), 0) << Console();
      ASSERT_GT(id, last);
      ASSERT_TRUE(seen.insert(id).second);
      last = id;
    }
  };
  take(33);
  EXPECT_EQ(a->idCount, 31u) << "33 ids: two refills";

  // The server dies without a word; after its restart on the same database
  // it hands out only ids above those it gave before.
  Restart();
  a->idCount = 0;
  take(40);
}

}  // namespace

namespace {

SmTmClientVector g_real;
std::atomic<int> g_lockRequests{0};

int CountingLock(uint32_t w0, uint32_t w1, uint32_t type, uint32_t nameSpace, const void* key, uint16_t keyLength,
                 int mode, int wait) {
  ++g_lockRequests;
  return g_real.tmLock(w0, w1, type, nameSpace, key, keyLength, mode, wait);
}

TEST_F(AgentIds, TheLockMemoSendsOneSetOfRequestsPerFileSpace) {
  ASSERT_EQ(imInit(0, 1, 0, 0, 0, 0), 0) << Console();
  InventoryAnchor* a = im::Anchor();
  // Both file spaces known (slots 1 and 2 of the cache), so the check of
  // their existence needs no table read.
  a->fsDefinedCache = static_cast<imFsPair*>(PK_ALLOC(sizeof(imFsPair) * IM_FS_CACHE_SLOTS));
  std::memset(a->fsDefinedCache, 0, sizeof(imFsPair) * IM_FS_CACHE_SLOTS);
  a->fsDefinedCache[1] = imFsPair{5, 2, nullptr};
  a->fsDefinedCache[2] = imFsPair{5, 3, nullptr};
  g_real = smSetTmClientVector(nullptr);
  SmTmClientVector counting = g_real;
  counting.tmLock = CountingLock;
  smSetTmClientVector(&counting);

  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBeginNamed(__FILE__, __LINE__, &t), 0) << Console();
  imTxnDesc* d = nullptr;
  ASSERT_EQ(ImLockCopyType(t, &d, 1, 5, 2, 0, xixLock, __FILE__, __LINE__), 0) << Console();
  int first = g_lockRequests.load();
  EXPECT_GT(first, 0);
  ASSERT_EQ(ImLockCopyType(t, &d, 1, 5, 2, 0, xixLock, __FILE__, __LINE__), 0);
  EXPECT_EQ(g_lockRequests.load(), first) << "the same file space and mode: no request";
  ASSERT_EQ(ImLockCopyType(t, &d, 1, 5, 3, 0, xixLock, __FILE__, __LINE__), 0);
  EXPECT_EQ(g_lockRequests.load(), 2 * first) << "another file space: a new set";
  EXPECT_EQ(tmEnd(t), 0);
  smSetTmClientVector(&g_real);
}

}  // namespace
