// Wait events of a storage-service session: one record per slot from a
// wait's beginning to its end, the records of volumes taken into and out of
// use, destinations of a simultaneous-write session, and a session without
// an event function. The anchor comes from the utility-mode start.
#include <cstring>
#include <string>
#include <vector>

#include "kernel/pk.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "storage/ss_xfer_int.h"
#include "tests/database/db_test_support.h"

namespace {

struct Seen {
  int code;
  int32_t poolId;
  std::string poolName;
  std::string volName;  // or, for a mount-point wait, "kind:input:output"
};

std::vector<Seen>& Events() {
  static std::vector<Seen> events;
  return events;
}

void Record(void* userData, int code, void* record) {
  EXPECT_EQ(userData, &Events());
  if (code == 1 || code == 2) {
    auto* r = static_cast<ssMpWaitEvent*>(record);
    Events().push_back({code, r->poolId, r->poolName,
                        std::to_string(r->waitKind) + ":" + r->inputName + ":" + r->outputName});
  } else {
    auto* r = static_cast<ssVolEventRecord*>(record);
    Events().push_back({code, r->poolId, r->poolName, r->volName});
  }
}

class SsWaitEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    dbtest::Console::Get();
    ss::Term();
    ASSERT_EQ(ssInit(1), 0);
    ASSERT_EQ(ssBeginSession(6, this, &s_), 0);
    Events().clear();
  }
  void TearDown() override {
    if (s_ != nullptr) {
      s_->curTxnDesc = nullptr;
      ssEndSession(s_);  // frees the records still kept
    }
    if (SsAnchor() != nullptr) SsAnchor()->pools[SS_POOL_SLOTS - 1] = nullptr;
    ss::Term();
  }
  static std::string Console(const std::function<void()>& body) { return dbtest::ConsoleDuring(body); }
  ssSession* s_ = nullptr;
};

TEST_F(SsWaitEvents, AWaitIsKeptFromItsBeginningToItsEnd) {
  // Without an event function nothing is sent or kept.
  SsSendMountEvent(s_, 3, "VOL1", 0);
  EXPECT_EQ(s_->waitEvents[SS_SLOT_IN_MOUNT], nullptr);
  ssRegisterEventFunc(s_, Record, 0, &Events());
  SsSendMountEvent(s_, 6, "VOL1", 0);  // an end without a beginning
  EXPECT_TRUE(Events().empty());
  SsSendMountEvent(s_, 3, "VOL1", 0);
  std::string text = Console([&] { SsSendMountEvent(s_, 3, "VOL1", 0); });
  EXPECT_NE(text.find("Input volume mount wait event already sent."), std::string::npos) << text;
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].volName, "VOL1");
  EXPECT_NE(s_->waitEvents[SS_SLOT_IN_MOUNT], nullptr);
  SsSendMountEvent(s_, 4, "ignored", 0);
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_EQ(Events()[1].code, 4);
  EXPECT_EQ(Events()[1].volName, "") << "the end clears the volume name";
  EXPECT_EQ(s_->waitEvents[SS_SLOT_IN_MOUNT], nullptr);
  // A mount-point wait: its end carries the new kind and no names.
  SsSendMpEvent(s_, 1, 3, "INCLASS", "OUTCLASS", 0);
  SsSendMpEvent(s_, 2, 2, "x", "y", 0);
  ASSERT_EQ(Events().size(), 4u);
  EXPECT_EQ(Events()[2].volName, "3:INCLASS:OUTCLASS");
  EXPECT_EQ(Events()[3].volName, "2::");
  // The other waits keep their own slots; a wait still begun at the end of
  // the session is freed with it.
  SsSendVolEvent(s_, 7, "VOL2", 0);
  SsSendVolEvent(s_, 9, "VOL3", 0);
  SsSendMountEvent(s_, 5, "VOL4", 0);
  EXPECT_NE(s_->waitEvents[SS_SLOT_IN_VOL], nullptr);
  EXPECT_NE(s_->waitEvents[SS_SLOT_OUT_VOL], nullptr);
  EXPECT_NE(s_->waitEvents[SS_SLOT_OUT_MOUNT], nullptr);
  text = Console([&] { SsSendVolEvent(s_, 11, "VOL2", 0); });
  EXPECT_NE(text.find("Unknown event type - 11."), std::string::npos) << text;
}

TEST_F(SsWaitEvents, VolumeUseIsSentAtOnceWithItsDestinationsPool) {
  ssRegisterEventFunc(s_, Record, 0, &Events());
  ssPoolDesc pool{};
  std::strcpy(pool.name, "COPYPOOL");
  pool.poolId = -4;
  SsAnchor()->pools[SS_POOL_SLOTS - 1] = &pool;
  ssTxnDesc d{};
  d.numSinkAttrs = 2;
  d.sinkAttrPoolIds[0] = 0;
  d.sinkAttrPoolIds[1] = -4;
  s_->curTxnDesc = &d;
  s_->swEnabled = 1;
  s_->numSinkDescs = 2;
  int marker = 0;
  s_->sinkDescs[1] = &marker;
  SsSendVolEvent(s_, 22, "VOL9", 1);
  SsSendVolEvent(s_, 23, "VOL9", 1);
  SsSendVolEvent(s_, 20, "VOL8", 0);
  ASSERT_EQ(Events().size(), 3u);
  EXPECT_EQ(Events()[0].volName, "VOL9");
  EXPECT_EQ(Events()[0].poolId, -4);
  EXPECT_EQ(Events()[1].volName, "");
  EXPECT_EQ(Events()[1].poolId, -4);
  EXPECT_EQ(Events()[1].poolName, "COPYPOOL");
  EXPECT_EQ(Events()[2].poolId, 0) << "destination 0 names no pool here";
  // A destination's waits keep their own slots; an index past the
  // destinations is ignored.
  SsSendMountEvent(s_, 5, "VOL9", 1);
  EXPECT_EQ(s_->waitEvents[SS_SLOT_OUT_MOUNT], nullptr);
  EXPECT_NE(s_->sinkWaitEvents[1][1], nullptr);
  SsSendMountEvent(s_, 5, "VOL9", 3);
  SsSendMpEvent(s_, 1, 2, "", "OUT", 3);
  EXPECT_EQ(Events().size(), 4u);
  s_->sinkDescs[1] = nullptr;
  s_->numSinkDescs = 0;
  s_->swEnabled = 0;
}

// The output volumes a session must avoid: a copy of the caller's list,
// replaced by the next call, freed with the session; no session, nothing.
using SsExcludeVols = SsWaitEvents;

TEST_F(SsExcludeVols, TheListIsTheSessionsOwnCopy) {
  int32_t ids[3] = {4, 9, 12};
  ssSetExcludeVols(s_, ids, 3);
  ids[0] = 99;
  ASSERT_EQ(s_->excludeVolCount, 3);
  EXPECT_EQ(s_->excludeVols[0], 4);
  EXPECT_EQ(s_->excludeVols[2], 12);
  ssSetExcludeVols(s_, ids, 1);
  ASSERT_EQ(s_->excludeVolCount, 1);
  EXPECT_EQ(s_->excludeVols[0], 99);
  ssSetExcludeVols(s_, nullptr, 0);
  EXPECT_EQ(s_->excludeVolCount, 0);
  EXPECT_EQ(s_->excludeVols, nullptr);
  ssSetExcludeVols(s_, ids, 2);
  ssSetExcludeVols(nullptr, ids, 2);
}

}  // namespace
