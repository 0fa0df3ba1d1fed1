// Table pre-fetch on a real database: the walk along the level-1 nodes of a
// four-level tree in both directions up to the tree's edge, the shallow
// trees that are left alone, and the cancel of a destroyed table that waits
// for the walk under way.
#include <atomic>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "database/tbtree.h"
#include "kernel/tr.h"
#include "table/tb.h"
#include "tests/database/db_engine_test_support.h"
#include "database/lvm_io.h"

namespace {

using dbengine::DbEngineFixture;

// Keys of a constant 1200-byte string and a number: three or four to a
// node, so that a few hundred rows make a tree of four levels.
std::vector<unsigned char> Key(int n) {
  static const std::string prefix(1200, 'p');
  ColumnVector v[2] = {};
  v[0].type = TB_COL_STRING;
  v[0].pointer = const_cast<char*>(prefix.data());
  v[0].value = static_cast<uint32_t>(prefix.size());
  v[1].type = TB_COL_INT32;
  v[1].value = static_cast<uint32_t>(n);
  std::vector<unsigned char> out(1300);
  out.resize(static_cast<size_t>(TbEncodeCols(v, 2, out.data(), 1300)));
  return out;
}

class TbPrefetchTest : public DbEngineFixture {
 protected:
  void SetUp() override {
    DbEngineFixture::SetUp();
    StartEngine(9, 41);
    ASSERT_EQ(bufChangeEmptyList(1024 * 4), 0);
    StartObjects();
  }
  void TearDown() override {
    TbPrefetchWaitIdle();
    DbObjTerm();
    DbEngineFixture::TearDown();
  }

  static void ObjLatch(dbObjDesc* d, bool exclusive) {
    DbOpenInstance inst{};
    inst.objP = d;
    if (exclusive) {
      dbObjXLatch(&inst);
    } else {
      dbObjSLatch(&inst);
    }
  }
  static void ObjUnlatch(dbObjDesc* d) { DbObjDescUnlatch(d); }

  // A table of `rows` rows: its root page.
  static uint32_t Build(const char* name, int rows) {
    tmTxnDesc* tid = Begin();
    uint32_t root = 0;
    EXPECT_EQ(dbAllocPage(tid, &root), 0);
    void* p = bufLatch(root, BUF_LATCH_NEW);
    TbInitNode(p, DB_TBROOT_PAGE, name, 0, 1, 0);
    TbNodeSetCols(p, 3, 2, 0);
    EXPECT_EQ(dbInitPage(tid, root, p), 0);
    bufUnlatch(root, 1);
    dbObjDesc* d = nullptr;
    EXPECT_EQ(dbCreateObject(tid, name, DB_OBJ_TABLE, static_cast<int32_t>(root), &d), 0);
    unsigned char data[8];
    ColumnVector v{};
    v.type = TB_COL_INT32;
    int dl = TbEncodeCols(&v, 1, data, sizeof(data));
    for (int n = 0; n < rows; ++n) {
      auto key = Key(n);
      int kl = static_cast<int>(key.size());
      for (;;) {
        ObjLatch(d, false);
        int rc = TbDirectInsert(tid, root, TB_MODE_UPDATE, Lsn{0, 0}, key.data(), kl, data, dl, 3, nullptr);
        ObjUnlatch(d);
        if (rc != TB_TREE_SPLIT) {
          EXPECT_EQ(rc, 0);
          break;
        }
        ObjLatch(d, true);
        rc = TbSplitTree(tid, nullptr, root, key.data(), kl, dl, nullptr);
        ObjUnlatch(d);
        EXPECT_EQ(rc, 0);
      }
    }
    EXPECT_EQ(tmEnd(tid), 0);
    return root;
  }

  // The leaves from left to right.
  static std::vector<uint32_t> Leaves(uint32_t root) {
    std::vector<uint32_t> leaves;
    auto low = Key(-1);
    uint32_t page = 0;
    void* leaf = nullptr;
    TbDescendTree(root, low.data(), static_cast<int>(low.size()), nullptr, BUF_LATCH_SHARED, &page, &leaf);
    for (;;) {
      leaves.push_back(page);
      int32_t next = TbNodeRightSib(leaf);
      bufUnlatch(page, 0);
      if (next == LVM_NULL_PAGE_ADDR) break;
      page = static_cast<uint32_t>(next);
      leaf = bufLatch(page, BUF_LATCH_SHARED);
    }
    return leaves;
  }

  // The pages the pre-fetch hands to the pool while `f` runs, from the
  // trace, in order.
  std::vector<uint32_t> Requested(const std::function<void()>& f) {
    EXPECT_EQ(TrInitMem(), TR_RC_OK);
    EXPECT_EQ(TrInitThrd(), TR_RC_OK);
    EXPECT_EQ(TrEnable(nullptr, "TBPREFETCH"), TR_RC_OK);
    std::string file = dir_.file("prefetch.trace." + std::to_string(traces_++));
    EXPECT_EQ(TrBegin(nullptr, file.c_str(), 0, 0), TR_RC_OK);
    f();
    TbPrefetchWaitIdle();
    TrEnd(nullptr);
    TrDisable(nullptr, "TBPREFETCH");
    std::vector<uint32_t> pages;
    std::istringstream in(dbtest::ReadFile(file));
    std::regex line(".*\\bPage ([0-9]+)\\s*$");
    std::smatch m;
    for (std::string s; std::getline(in, s);)
      if (std::regex_match(s, m, line)) pages.push_back(static_cast<uint32_t>(std::stoul(m[1])));
    return pages;
  }
  int traces_ = 0;
};

TEST_F(TbPrefetchTest, WalksTheLevelOneNodesToTheEdgeOfTheTree) {
  const int rows = 400;
  uint32_t root = Build("T.Prefetch", rows);
  void* r = bufLatch(root, BUF_LATCH_SHARED);
  int level = TbNodeLevel(r);
  bufUnlatch(root, 0);
  ASSERT_GE(level, 3);
  std::vector<uint32_t> leaves = Leaves(root);
  ASSERT_GT(leaves.size(), 64u);  // more than two batches

  // Forward from the first key, further than the tree reaches: every leaf
  // right of the first, across the level-1 siblings, the last batch handed
  // over when the queue runs dry.
  auto first = Key(0);
  auto forward = Requested([&] {
    TbPrefetch(root, first.data(), static_cast<int>(first.size()), 0, 100000, 0, 0, nullptr);
  });
  EXPECT_EQ(forward, std::vector<uint32_t>(leaves.begin() + 1, leaves.end()));
  // Backward from the last key: every leaf left of the last, nearest first.
  auto last = Key(rows - 1);
  auto backward = Requested([&] {
    TbPrefetch(root, last.data(), static_cast<int>(last.size()), 0, 100000, 1, 0, nullptr);
  });
  EXPECT_EQ(backward, std::vector<uint32_t>(leaves.rbegin() + 1, leaves.rend()));
  // A count of 3 from the first key: the next three leaves.
  auto three = Requested([&] { TbPrefetch(root, first.data(), static_cast<int>(first.size()), 0, 3, 0, 0, nullptr); });
  EXPECT_EQ(three, std::vector<uint32_t>(leaves.begin() + 1, leaves.begin() + 4));
  // A hint equal to the root, a bad direction and a too long key: nothing.
  auto none = Requested([&] {
    TbPrefetch(root, first.data(), static_cast<int>(first.size()), root, 5, 0, 0, nullptr);
    std::string text = dbtest::ConsoleDuring([&] {
      TbPrefetch(root, first.data(), static_cast<int>(first.size()), 0, 5, 7, 0, nullptr);
      TbPrefetch(root, first.data(), 1997, 0, 5, 0, 0, nullptr);
      TbPrefetchWaitIdle();
    });
    EXPECT_NE(text.find("Invalid request direction indicator In table prefetcher."), std::string::npos) << text;
    EXPECT_NE(text.find("key length: 1997."), std::string::npos) << text;
  });
  EXPECT_TRUE(none.empty());
}

// A level-1 sibling damaged on the volume ends the walk where it stands:
// the leaves below the nodes before it are requested, nothing past it, and
// the damaged page is never walked.
TEST_F(TbPrefetchTest, ASiblingThatFailsItsReadCheckEndsTheWalk) {
  uint32_t root = Build("T.PrefetchDamaged", 400);
  std::vector<uint32_t> leaves = Leaves(root);
  auto first = Key(0);
  uint32_t parent = 0;
  void* node = nullptr;
  int index = 0;
  TbGetParent(root, first.data(), static_cast<int>(first.size()), nullptr, BUF_LATCH_SHARED, 0, &parent, &node,
              &index);
  ASSERT_NE(node, nullptr);
  int below = TbNodeNumRecs(node);
  auto sibling = static_cast<uint32_t>(TbNodeRightSib(node));
  bufUnlatch(parent, 0);
  ASSERT_NE(sibling, static_cast<uint32_t>(LVM_NULL_PAGE_ADDR));
  ASSERT_GT(below, 1);

  bufFullFlush(logHeadLsn());
  std::vector<unsigned char> bytes(DB_PAGE_SIZE);
  uint16_t checkBit = 0;
  ASSERT_EQ(lvmRead(LVM_DB, sibling, bytes.data(), &checkBit), 0);
  DbPut16(bytes.data() + 52, 0x7FFF);  // a record count past the page
  ASSERT_EQ(lvmWrite(LVM_DB, sibling, bytes.data(), static_cast<uint16_t>(checkBit ^ 1)), 0);
  bufSetReadCheck(TbCheckNodePage);
  struct CheckOff {
    ~CheckOff() { bufSetReadCheck(nullptr); }
  } checkOff;
  bufDelete(sibling, 1);

  std::string said;
  auto forward = Requested([&] {
    said = dbtest::ConsoleDuring([&] {
      TbPrefetch(root, first.data(), static_cast<int>(first.size()), 0, 100000, 0, 0, nullptr);
      TbPrefetchWaitIdle();
    });
  });
  EXPECT_EQ(forward, std::vector<uint32_t>(leaves.begin() + 1, leaves.begin() + below)) << said;
  EXPECT_NE(said.find("7870"), std::string::npos) << said;
}

TEST_F(TbPrefetchTest, ShallowTreesAreNotPrefetched) {
  uint32_t root = Build("T.Shallow", 12);
  void* r = bufLatch(root, BUF_LATCH_SHARED);
  int level = TbNodeLevel(r);
  bufUnlatch(root, 0);
  ASSERT_GE(level, 1);
  ASSERT_LE(level, 2);
  auto first = Key(0);
  auto pages = Requested([&] { TbPrefetch(root, first.data(), static_cast<int>(first.size()), 0, 50, 0, 0, nullptr); });
  EXPECT_TRUE(pages.empty());
  EXPECT_EQ(TbPrefetchQueued(root), 0);
}

struct Killer {
  uint32_t root;
  std::atomic<int> done{0};
};
int KillThread(void* arg) {
  auto* k = static_cast<Killer*>(arg);
  TbKillPrefetch(k->root);
  k->done = 1;
  return 0;
}

TEST_F(TbPrefetchTest, KillWaitsForTheWalkUnderWay) {
  uint32_t root = Build("T.Kill", 400);
  // The walk stops at the node under the root while the test holds it.
  void* r = bufLatch(root, BUF_LATCH_SHARED);
  auto child = static_cast<uint32_t>(TbNodeChild(r, 0));
  bufUnlatch(root, 0);
  bufLatch(child, BUF_LATCH_EXCLUSIVE);
  auto first = Key(0);
  TbPrefetch(root, first.data(), static_cast<int>(first.size()), 0, 10, 0, 0, nullptr);
  ASSERT_TRUE(WaitFor([&] { return TbPrefetchQueued(root) == 0; }));  // taken off the queue
  Killer k{root};
  int thread = 0;
  ASSERT_EQ(pkBeginNamedThread(KillThread, &k, nullptr, &thread, "KillPrefetch"), 0);
  // The queue is empty, yet the cancel waits for the walk.
  pkDelayThread(50);
  EXPECT_EQ(k.done.load(), 0);
  bufUnlatch(child, 0);
  EXPECT_TRUE(WaitFor([&] { return k.done.load() == 1; }));
  pkJoinThread(thread);
}

}  // namespace
