// Volume element lists: bucket order and heads, the ordered search, the
// lowest-bucket removal, removal of listed and unlisted elements, and the
// displays.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bitfile/bf.h"
#include "kernel/pk.h"
#include "tests/kernel/out_test_support.h"

namespace {

// Drives the volume list through its calls and checks both what they return and the bucket array
// itself. The fixture initialises one list before each test and destroys it afterwards; Add
// allocates and links an element, and Order flattens the circular chains into a vector for
// comparison. An element taken off the list belongs to the test, which frees it, while those still
// listed stay for bfDestroyVolList.
class VolList : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(bfVolListInit(&list_), 0); }
  void TearDown() override { bfDestroyVolList(&list_); }
  bfVolElement* Add(int32_t volId, int32_t poolId = 0) {
    auto* e = static_cast<bfVolElement*>(PK_ALLOC(sizeof(bfVolElement)));
    std::memset(static_cast<void*>(e), 0, sizeof *e);
    e->volId = volId;
    e->poolId = poolId;
    EXPECT_EQ(bfVolListAdd(e, &list_), 0);
    return e;
  }
  // The volume ids in bucket order, each bucket from its head.
  std::vector<int32_t> Order() {
    std::vector<int32_t> ids;
    for (int b = 0; b < BF_VOL_LIST_BUCKETS; ++b) {
      bfVolElement* head = list_.buckets[b];
      if (head == nullptr) continue;
      bfVolElement* e = head;
      // The chain is a circle without a null end, so the body runs once before the comparison with
      // the head can stop it.
      do {
        // For a lone element next is the element itself, so this also checks that its back link
        // closes on it.
        EXPECT_EQ(e->next->previous, e);
        ids.push_back(e->volId);
        e = e->next;
      } while (e != head);
    }
    return ids;
  }
  bfVolList list_{};
};

TEST_F(VolList, ASharedBucketIsEnteredAtItsLatestElement) {
  // 5, 261 and 517 all leave 5 when divided by 256 and share bucket 5, each newcomer becoming its
  // head; the low byte of -1 is 255, the last bucket.
  Add(5);
  Add(261);
  Add(517);
  Add(-1);
  EXPECT_EQ(list_.count, 4);
  EXPECT_EQ(Order(), (std::vector<int32_t>{517, 261, 5, -1}));
  EXPECT_EQ(list_.buckets[255]->volId, -1);
  EXPECT_EQ(bfFindElement(261, &list_, bfFindEqual)->volId, 261);
  // 773 is 3 * 256 + 5, so its bucket is occupied and only a comparison of the full id can reject
  // it.
  EXPECT_EQ(bfFindElement(773, &list_, bfFindEqual), nullptr);
  // Lowest refers to the bucket, not the id: the head 517 comes out although 5 is listed behind
  // it.
  bfVolElement* first = bfFindAndRemoveLowestItem(&list_);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->volId, 517);
  EXPECT_EQ(first->next, nullptr);
  EXPECT_EQ(first->previous, nullptr);
  EXPECT_EQ(list_.count, 3);
  PK_FREE(first);
  std::vector<int32_t> taken;
  while (bfVolElement* e = bfFindAndRemoveLowestItem(&list_)) {
    taken.push_back(e->volId);
    PK_FREE(e);
  }
  EXPECT_EQ(taken, (std::vector<int32_t>{261, 5, -1}));
  EXPECT_EQ(list_.count, 0);
  EXPECT_EQ(bfFindAndRemoveLowestItem(&list_), nullptr);
}

TEST_F(VolList, TheOrderedSearchGivesTheNextHigherVolume) {
  Add(50);
  Add(150);
  Add(120);
  Add(376);  // bucket 120, after 120 in its bucket's order
  struct Case {
    int32_t above;
    int32_t found;  // 0: none
  } cases[] = {{100, 120}, {120, 150}, {149, 150}, {150, 376}, {376, 0}, {-5, 50}};
  // The search is strict and follows ids, not buckets: above 120 it gives 150, although 376 sits
  // in the same bucket as 120.
  for (const Case& c : cases) {
    bfVolElement* e = bfFindElement(c.above, &list_, bfFindGreater);
    EXPECT_EQ(e != nullptr ? e->volId : 0, c.found) << c.above;
  }
}

TEST_F(VolList, RemovalKeepsTheCircleAndEmptiesABucket) {
  bfVolElement* alone = Add(7);
  bfVolElement* a = Add(8);
  bfVolElement* b = Add(264);
  bfVolElement* c = Add(520);
  bfVolListRemove(alone, &list_);
  EXPECT_EQ(list_.buckets[7], nullptr);
  EXPECT_EQ(alone->next, nullptr);
  PK_FREE(alone);
  bfVolListRemove(c, &list_);  // the head: the next element becomes it
  EXPECT_EQ(list_.buckets[8], b);
  PK_FREE(c);
  // The circle is now b and a, so removing the element that is not the head must leave the head
  // alone and close b on itself.
  bfVolListRemove(a, &list_);
  EXPECT_EQ(list_.buckets[8], b);
  EXPECT_EQ(b->next, b);
  EXPECT_EQ(b->previous, b);
  PK_FREE(a);
  EXPECT_EQ(list_.count, 1);
  EXPECT_EQ(Order(), (std::vector<int32_t>{264}));
}

TEST_F(VolList, RemovingAnUnlistedVolumeStopsTheProcess) {
  Add(3);
  bfVolElement stranger{};
  stranger.volId = 4;
  // Each death check runs its statement in a child process, so the list here survives for the
  // second one.
  EXPECT_DEATH(bfVolListRemove(&stranger, &list_), "BFVLST04");
  EXPECT_DEATH(bfVolListRemove(&stranger, &list_), "bfFindElement\\( elementP->volId, vlDescP, bfFindEqual \\) != NULL");
}

TEST_F(VolList, ADestroyedListIsEmptyAndCanBeDestroyedAgain) {
  for (int32_t id : {1, 257, 513, 2}) Add(id);
  bfDestroyVolList(&list_);
  EXPECT_EQ(list_.buckets, nullptr);
  EXPECT_EQ(list_.count, 0);
  EXPECT_EQ(bfVolListAdd(nullptr, &list_), 87);
  bfDestroyVolList(&list_);
  // A destroyed list can be initialised again, and TearDown then destroys it as usual.
  ASSERT_EQ(bfVolListInit(&list_), 0);
}

TEST_F(VolList, TheDisplays) {
  bfVolElement* disk = Add(261, 4);
  disk->strategy = 10;
  disk->start = 3;
  disk->offset = 9;
  // 5 and 261 share a bucket, so the later 5 is shown as Element 1.
  Add(5, 6)->strategy = 3;
  const std::string shown = outtest::CaptureStdout([&] { bfShowVolList(&list_, ">>"); });
  EXPECT_NE(shown.find(">> List element count = 2."), std::string::npos) << shown;
  EXPECT_NE(shown.find(">>  -->Element 1 at "), std::string::npos) << shown;
  EXPECT_NE(shown.find(">>  volId: 5  poolId: 6  strategy: SEQUENTIAL"), std::string::npos) << shown;
  EXPECT_NE(shown.find(">>  -->Element 2 at "), std::string::npos) << shown;
  EXPECT_NE(shown.find(">>  volId: 261  poolId: 4  strategy: DISK"), std::string::npos) << shown;
  EXPECT_NE(shown.find(">>  start: 3  offset: 9"), std::string::npos) << shown;
  EXPECT_NE(outtest::CaptureStdout([] { ShowElement(nullptr, 1, ""); }).find("element == NULL"), std::string::npos);

  // The flags here are the opposite of those in the first entry, so a display that mixed up two
  // fields or entries would not match.
  bfProcClusterEntry second{nullptr, 1, 30, 40, 0, 1, 5, 0, 1};
  bfProcClusterEntry first{&second, 0, 10, 20, 1, 0, 0, 1, 0};
  const std::string clusters = outtest::CaptureStdout([&] { BfShowClusterList(&first, "  "); });
  EXPECT_NE(clusters.find("srvId 0, ck1 10, ck2 20, damaged: True, underAge: False, damMigDelay 0, "
                          "migContMode: True, inUse False"),
            std::string::npos)
      << clusters;
  EXPECT_NE(clusters.find("srvId 1, ck1 30, ck2 40, damaged: False, underAge: True, damMigDelay 5, "
                          "migContMode: False, inUse True"),
            std::string::npos)
      << clusters;
}

}  // namespace
