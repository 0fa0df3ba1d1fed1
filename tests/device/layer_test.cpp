// The device layer's global block: the install hooks, the write-error
// volume list, the stand-alone halt, and a halting layer that parks the
// callers of its close.
#include <csignal>

#include "tests/device/device_test_support.h"

namespace {

class Layer : public ::testing::Test {
 protected:
  void SetUp() override { pvrtest::LayerUp(); }
  void TearDown() override { PvrDestroyDevClasses(); }
};

TEST_F(Layer, InstallsNoDeviceClass) {
  int32_t out = 0;
  EXPECT_EQ(pvrInstallDevClass(1, &out, nullptr, nullptr, nullptr), 11);
  EXPECT_EQ(out, 1);
  out = 0;
  EXPECT_EQ(pvrInstallDevClass(0, &out, nullptr, nullptr, nullptr), 11);
  EXPECT_EQ(out, 0);
}

TEST_F(Layer, WriteErrorList) {
  PVRV* v = pvrVars();
  EXPECT_EQ(PvrCheckWriteErrVol("V1"), 0);
  PvrAddWriteErrVol("V1");
  PvrAddWriteErrVol("V1");
  PvrAddWriteErrVol("V2");
  EXPECT_EQ(PvrCheckWriteErrVol("V1"), 1);
  EXPECT_EQ(PvrCheckWriteErrVol("v1"), 0);
  EXPECT_EQ(v->writeErrHead->next, v->writeErrTail);  // V1 once, then V2
  PvrDelWriteErrVol("NOTLISTED");
  PvrDelWriteErrVol("V1");
  EXPECT_EQ(v->writeErrHead, v->writeErrTail);
  PvrDelWriteErrVol("V2");
  EXPECT_EQ(v->writeErrHead, nullptr);
  EXPECT_EQ(v->writeErrTail, nullptr);
}

TEST_F(Layer, StandaloneHaltDrainsEveryClass) {
  zoztest::TempDir dir;
  testdev::TestDeviceType device(dir.path());
  pvrStandaloneHalt();  // no class: returns at once
  pvrClassDesc* c = pvrtest::DefineTest(5, "H", "LIB1", 2);
  ASSERT_NE(c, nullptr);
  pvrMountDesc* mp = nullptr;
  ASSERT_EQ(pvrAcquireMountPoint(5, 1, MPUSE_BITFILE, &mp, nullptr), 0);
  std::atomic<bool> done{false};
  std::thread halter([&] {
    pvrStandaloneHalt();
    done = true;
  });
  EXPECT_FALSE(outtest::PollUntil([&] { return done.load(); }, 200));
  pvrReleaseMountPoint(5, mp);
  EXPECT_TRUE(outtest::PollUntil([&] { return done.load(); }));
  halter.join();
  EXPECT_EQ(c->mountRetention, 0);
}

// Once the layer halts, a close never returns: the step runs in a child
// that is killed after the bound.
TEST_F(Layer, CloseAfterHaltNeverReturns) {
  TestServerHalting();  // returns while the layer is not halting
  EXPECT_EQ(PvrHalting(), 0);
  zoztest::StepResult r = zoztest::RunStepInChild(
      [] {
        pvrtest::LayerUp();
        pvrHalt();
        std::printf("halting=%d\n", PvrHalting());
        std::fflush(stdout);
        TestServerHalting();
        std::printf("returned\n");
        return 0;
      },
      1500);
  EXPECT_TRUE(r.reached);
  EXPECT_TRUE(r.timedOut) << r.output;
  EXPECT_NE(r.output.find("halting=1"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("returned"), std::string::npos) << r.output;
}

}  // namespace
