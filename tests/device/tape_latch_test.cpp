// The latch sets of a device class and its compatible classes: taken in
// ascending class id, exclusive requests back off completely, so two
// threads taking one ring from different members never deadlock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/device/device_test_support.h"

namespace {

class TapeLatches : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(messages_.ok());
    pvrtest::LayerUp();
  }
  void TearDown() override { PvrDestroyDevClasses(); }
  static pvrClassDesc* Tape(int32_t id, const char* name) {
    pvrtest::Items items;
    items.Int(PVR_ATTR_NONE, 0).Int(PVR_ATTR_DEVTYPE, DEVTYPE_8MM).Text(PVR_ATTR_LIBRARY, "TAPELIB");
    return pvrtest::Define(id, name, items);
  }
  outtest::OutputService messages_{pvrtest::LayerMessages()};
};

TEST_F(TapeLatches, TwoThreadsTakingOneRingFromDifferentMembersNeverDeadlock) {
  pvrClassDesc* low = Tape(3, "TAPE3");
  pvrClassDesc* middle = Tape(4, "TAPE4");
  pvrClassDesc* high = Tape(5, "TAPE5");
  ASSERT_NE(low, nullptr);
  ASSERT_NE(middle, nullptr);
  ASSERT_NE(high, nullptr);
  ASSERT_EQ(pvrtest::Ring(high), std::vector<int32_t>({3, 4, 5}));
  std::atomic<int> inside{0}, overlaps{0}, done{0};
  auto worker = [&](pvrClassDesc* from, bool single) {
    for (int i = 0; i < 200; ++i) {
      pkAcquireMutex(&pvrVars()->mutex);
      PvrGetDevClassLatches(from, single ? 1 : 0, 1, __FILE__, __LINE__);
      if (!single && inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      if (!single) inside.fetch_sub(1);
      PvrReleaseDevClassLatches(from, single ? 1 : 0, __FILE__, __LINE__);
      pkReleaseMutex(&pvrVars()->mutex);
    }
    done.fetch_add(1);
  };
  std::thread a(worker, high, false), b(worker, low, false), c(worker, middle, true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (done.load() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done.load() < 3) {
    ADD_FAILURE() << "the latch sets did not come free within two minutes";
    std::abort();
  }
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(overlaps.load(), 0);  // the whole ring is held by one thread at a time
}

}  // namespace
