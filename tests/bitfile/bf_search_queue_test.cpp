// The cluster search queue in the server role over the sequential store's
// tables of a local catalogue: the search thread finds the bitfiles of the
// chosen clusters volume by volume and the consumer takes them in batches.
#include "tests/bitfile/bf_server_fixture.h"
#include "bitfile/df_int.h"
#include "tests/bitfile/bf_test_support.h"

namespace {

using namespace bfserver;

class BfSearchQueue : public BfServerFixture {
 protected:
  // `count` bitfiles of cluster (ck1, ck2) on volume `volId`, with the
  // cluster's row of the volume distribution.
  static void SeedCluster(int32_t volId, int32_t ck1, int32_t ck2, uint64_t firstId, int count) {
    InTransaction([&](tmTxnDesc* t) {
      for (int i = 0; i < count; ++i)
        ASSERT_EQ(bftest::SeedCopy(t, firstId + static_cast<uint64_t>(i), kFilePool, ck1, ck2, 100, {volId}), 0);
      ASSERT_EQ(bftest::Insert(t, kAfVolClusters,
                               {tbInt32Column(volId), tbInt32Column(0), tbInt32Column(ck1), tbInt32Column(ck2),
                                tbInt32Column(kFilePool), I64(100u * static_cast<uint64_t>(count))}),
                0);
    });
  }

  struct Result {
    std::vector<int> batches;
    std::vector<bfSearchElement> elements;
    int lastState = -1;
  };
  // The consumer's protocol: the queue started with the keys given, the
  // elements taken batch by batch until the queue terminates.
  static Result Consume(int criteria, const std::vector<std::pair<int32_t, int32_t>>& keys, bool disk = false) {
    Result r;
    bfClSrchQueue* q = bfInitClSrchQueue(criteria);
    EXPECT_NE(q, nullptr);
    if (q == nullptr) return r;
    q->diskSearch = disk ? 1 : 0;
    for (auto [ck1, ck2] : keys) EXPECT_EQ(bfHashInsert(ck1, ck2, q), 0);
    EXPECT_EQ(bfStartSearchQueue(q), 0);
    for (bool done = false; !done;) {
      switch (bfSearchQueueStatus(q)) {
        case BF_QUEUE_NEW: bfSignalQueueEmpty(q); break;
        case BF_QUEUE_EMPTY: bfWaitQueueFull(q); break;
        case BF_QUEUE_FULL: {
          // A full queue holds the whole batch and the search waits for it
          // to empty; taking its last element lets the search go on and it
          // may fill the next batch before the status is asked again, so
          // the batch is as many elements as the queue held.
          pkAcquireMutex(&q->mutex);
          const int held = q->count;
          pkReleaseMutex(&q->mutex);
          int n = 0;
          while (n < held) {
            bfSearchElement* e = bfDequeueElement(q);
            if (e == nullptr) break;
            r.elements.push_back(*e);
            PK_FREE(e);
            ++n;
          }
          r.batches.push_back(n);
          break;
        }
        default: done = true;
      }
    }
    bfWaitQueueEnd(q);
    r.lastState = bfSearchQueueStatus(q);
    EXPECT_EQ(bfTerminateClSrchQueue(q), 0);
    return r;
  }
};

TEST_F(BfSearchQueue, MatchingBitfilesArriveInBatchesOfThreeHundred) {
  SeedCluster(300, 9, 1, 10000, 650);
  SeedCluster(301, 8, 1, 20000, 5);  // another node's
  Result r = Consume(1, {{9, 1}});
  EXPECT_EQ(r.batches, (std::vector<int>{300, 300, 50}));
  EXPECT_EQ(r.lastState, BF_QUEUE_END);
  ASSERT_EQ(r.elements.size(), 650u);
  std::set<uint64_t> seen;
  for (const bfSearchElement& e : r.elements) {
    EXPECT_EQ(e.volId, 300);
    EXPECT_EQ(e.ck1, 9);
    seen.insert((static_cast<uint64_t>(e.bitfileIdHigh) << 32) | e.bitfileIdLow);
  }
  EXPECT_EQ(seen.size(), 650u);
  EXPECT_EQ(*seen.begin(), 10000u);
}

TEST_F(BfSearchQueue, NoKeyInTheHashEndsAtOnceWithoutElements) {
  SeedCluster(300, 9, 1, 10000, 3);
  Result r = Consume(1, {});
  EXPECT_TRUE(r.batches.empty());
  EXPECT_TRUE(r.elements.empty());
  EXPECT_EQ(r.lastState, BF_QUEUE_END);
}

TEST_F(BfSearchQueue, CriteriaTellFileSpaceIdsFromTheirNegatedForm) {
  SeedCluster(300, 9, -12, 10000, 2);  // space-managed data of file space 12
  SeedCluster(301, 9, 12, 20000, 3);
  SeedCluster(302, 9, 0, 30000, 1);
  struct Case {
    int criteria;
    std::vector<std::pair<int32_t, int32_t>> keys;
    std::set<uint64_t> expected;
  };
  const Case cases[] = {
      {4, {{9, 12}}, {10000, 10001}},
      {3, {{9, 12}}, {20000, 20001, 20002}},
      {5, {{9, 12}}, {20000, 20001, 20002}},
      {1, {{9, 12}}, {10000, 10001, 20000, 20001, 20002}},
      {2, {{9, 0}}, {30000}},
      {7, {{9, 12}}, {}},  // no such criteria: no candidate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.criteria);
    Result r = Consume(c.criteria, c.keys);
    std::set<uint64_t> got;
    for (const bfSearchElement& e : r.elements) got.insert((static_cast<uint64_t>(e.bitfileIdHigh) << 32) | e.bitfileIdLow);
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(BfSearchQueue, TheDiskStoresBitfilesComeFirstWithoutAVolume) {
  SeedCluster(300, 9, 1, 10000, 2);
  InTransaction([&](tmTxnDesc* t) {
    using bftest::Insert;
    ASSERT_EQ(Insert(t, kDfClusters,
                     {tbInt32Column(kDiskPool), tbInt32Column(0), tbInt32Column(9), tbInt32Column(1), tbInt32Column(3),
                      I64(300), I64(300)}),
              0);
    ASSERT_EQ(Insert(t, kDfClusters,
                     {tbInt32Column(kDiskPool), tbInt32Column(0), tbInt32Column(7), tbInt32Column(1), tbInt32Column(1),
                      I64(100), I64(100)}),
              0);
    for (uint64_t id : {50000u, 50001u, 50002u})
      ASSERT_EQ(Insert(t, kDfMigrBitfiles,
                       {tbInt32Column(kDiskPool), tbInt32Column(0), tbInt32Column(9), tbInt32Column(1), I64(id)}),
                0);
    ASSERT_EQ(Insert(t, kDfMigrBitfiles,
                     {tbInt32Column(kDiskPool), tbInt32Column(0), tbInt32Column(7), tbInt32Column(1), I64(60000)}),
              0);
  });
  Result r = Consume(1, {{9, 1}}, true);
  ASSERT_EQ(r.elements.size(), 5u);
  std::vector<std::pair<uint64_t, int32_t>> got;
  for (const bfSearchElement& e : r.elements)
    got.push_back({(static_cast<uint64_t>(e.bitfileIdHigh) << 32) | e.bitfileIdLow, e.volId});
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, int32_t>>{{50000, 0}, {50001, 0}, {50002, 0}, {10000, 300},
                                                            {10001, 300}}));
}

TEST_F(BfSearchQueue, DequeueingFromAnEmptyQueueLeavesItsState) {
  bfClSrchQueue* q = bfInitClSrchQueue(1);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(bfDequeueElement(q), nullptr);
  EXPECT_EQ(bfSearchQueueStatus(q), BF_QUEUE_NEW);
  bfSignalQueueTerminate(q);
  bfSignalQueueEmpty(q);
  EXPECT_EQ(bfSearchQueueStatus(q), BF_QUEUE_TERMINATE);
  EXPECT_EQ(bfTerminateClSrchQueue(q), 0);
}

}  // namespace
