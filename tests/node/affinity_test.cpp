// Affinity clusters: the sessions of one client operation join one cluster
// per node and affinity id, add their statistics to it, and a cluster is
// deleted only by its cleaner.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "kernel/pk.h"
#include "node/node_int.h"
#include "contract/sm_desc.h"
#include "tests/session/comm_test_support.h"

namespace {

class Affinity : public ::testing::Test {
 protected:
  void SetUp() override {
    commtest::EnsureKernel();
    pkCreateMutex(&anchor_.mutex);
    pkCreateMutex(&anchor_.affinityMutex);
    saved_ = pkGetAnchor(ANCHOR_SESSION);
    pkSetAnchor(ANCHOR_SESSION, &anchor_);
  }
  void TearDown() override {
    while (anchor_.affinityList != nullptr) {
      SmAffinityCluster* c = anchor_.affinityList;
      anchor_.affinityList = c->next;
      pkDestroyCondition(&c->condition);
      PK_FREE(c);
    }
    for (SessionDescriptor* s : sessions_) std::free(s);
    pkSetAnchor(ANCHOR_SESSION, saved_);
    pkDestroyMutex(&anchor_.affinityMutex);
    pkDestroyMutex(&anchor_.mutex);
  }
  SessionDescriptor* Session(uint32_t number, int32_t nodeId, uint16_t affinityId) {
    auto* s = static_cast<SessionDescriptor*>(std::calloc(1, sizeof(SessionDescriptor)));
    s->sessNum = number;
    s->nodeId = nodeId;
    s->affinityId = affinityId;
    s->affinityState = -1;
    sessions_.push_back(s);
    return s;
  }
  int Clusters() {
    int n = 0;
    for (SmAffinityCluster* c = anchor_.affinityList; c != nullptr; c = c->next) ++n;
    return n;
  }
  SmAffinityCluster* Of(int32_t nodeId, uint16_t id) {
    for (SmAffinityCluster* c = anchor_.affinityList; c != nullptr; c = c->next)
      if (c->nodeId == nodeId && c->affinityId == id) return c;
    return nullptr;
  }

  SmAnchor anchor_{};
  void* saved_ = nullptr;
  std::vector<SessionDescriptor*> sessions_;
};

TEST_F(Affinity, SessionsJoinTheClusterOfTheirNodeAndId) {
  ASSERT_EQ(node::NdAddSessionToAffinityCluster(Session(1, 10, 7)), 0);
  ASSERT_EQ(node::NdAddSessionToAffinityCluster(Session(2, 10, 7)), 0);
  ASSERT_EQ(node::NdAddSessionToAffinityCluster(Session(3, 20, 7)), 0) << "another node, the same id";
  ASSERT_EQ(node::NdAddSessionToAffinityCluster(Session(0x10004, 10, 0)), 0) << "no id: the session number's";
  EXPECT_EQ(Clusters(), 3);
  ASSERT_NE(Of(10, 7), nullptr);
  EXPECT_EQ(Of(10, 7)->sessionCount, 2);
  EXPECT_EQ(Of(10, 7)->remaining, 2);
  ASSERT_NE(Of(20, 7), nullptr);
  EXPECT_EQ(Of(20, 7)->sessionCount, 1);
  EXPECT_NE(Of(10, 4), nullptr);
  EXPECT_EQ(sessions_[0]->affinityState, 0);
}

TEST_F(Affinity, StatisticsAddUpAndWaitsCountOnlyForSessionsThatMovedData) {
  SessionDescriptor* mover = Session(1, 10, 7);
  SessionDescriptor* idle = Session(2, 10, 7);
  node::NdAddSessionToAffinityCluster(mover);
  node::NdAddSessionToAffinityCluster(idle);
  mover->backupInsBytes = HiLo64{1000, 0};
  mover->bytesReceived = HiLo64{1200, 0};
  mover->idleWaitMs = 5;
  mover->mediaWaitMs = 7;
  idle->idleWaitMs = 100;
  idle->bytesSent = HiLo64{50, 0};
  pkAcquireMutex(&anchor_.affinityMutex);
  EXPECT_EQ(node::NdAddAffinityStatistics(mover, nullptr), 0);
  EXPECT_EQ(node::NdAddAffinityStatistics(idle, nullptr), 0);
  pkReleaseMutex(&anchor_.affinityMutex);
  SmAffinityCluster* c = Of(10, 7);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->backupBytes.lo, 1000u);
  EXPECT_EQ(c->bytesReceived.lo, 1200u);
  EXPECT_EQ(c->bytesSent.lo, 50u);
  EXPECT_EQ(c->idleWait, 5u) << "the idle session's wait is not counted";
  EXPECT_EQ(c->mediaWait, 7u);
  EXPECT_EQ(mover->affinityState, 1);
}

TEST_F(Affinity, AClusterIsDeletedOnlyByItsCleanerAndComesBackForALateSession) {
  SessionDescriptor* a = Session(1, 10, 7);
  SessionDescriptor* b = Session(2, 10, 7);
  node::NdAddSessionToAffinityCluster(a);
  node::NdAddSessionToAffinityCluster(b);
  pkAcquireMutex(&anchor_.affinityMutex);
  Of(10, 7)->cleaner = 1;
  EXPECT_EQ(node::NdDelAffinityCluster(b, 10, 7), 0) << "session 1 is the cleaner";
  EXPECT_EQ(Clusters(), 1);
  EXPECT_EQ(node::NdDelAffinityCluster(a, 10, 7), 1);
  EXPECT_EQ(Clusters(), 0);
  EXPECT_EQ(node::NdDelAffinityCluster(a, 10, 7), 0) << "nothing left to delete";
  // The second chance: b's statistics recreate its cluster.
  b->backupInsBytes = HiLo64{9, 0};
  EXPECT_EQ(node::NdAddAffinityStatistics(b, nullptr), 0);
  pkReleaseMutex(&anchor_.affinityMutex);
  ASSERT_NE(Of(10, 7), nullptr);
  EXPECT_EQ(Of(10, 7)->sessionCount, 1);
  EXPECT_EQ(Of(10, 7)->backupBytes.lo, 9u);
}

}  // namespace
