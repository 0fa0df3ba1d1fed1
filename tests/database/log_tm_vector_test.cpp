// The recovery log and the volume manager fill the transaction manager's
// log vector (kernel/tm.h) when their records are made, so that the
// kernel's transaction records reach the real log.
#include <gtest/gtest.h>

#include "database/log.h"
#include "database/log_int.h"
#include "database/lvm.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "tests/database/lvm_init_test_support.h"

namespace {

class LogTmVector : public lvminit::LvmStartFixture {
 protected:
  void SetUp() override {
    LvmStartFixture::SetUp();
    procInit();
    ASSERT_EQ(Install({Volume("log1", 9, true)}, {Volume("db1", 5, false)}), LVM_OK);
    ASSERT_EQ(lvmHalt(), LVM_OK);
    savedLog_ = tmSetLogVector(nullptr);
  }
  void TearDown() override {
    LogReleaseForTest();
    lvmHalt();
    tmSetLogVector(&savedLog_);
    LvmStartFixture::TearDown();
  }
  static void ExpectFilled(const TmLogVector& v) {
    EXPECT_EQ(v.write, &logWrite);
    EXPECT_EQ(v.force, &logForce);
    EXPECT_EQ(v.writeRestartRecord, &lvmWriteRestartRecord);
  }
  TmLogVector savedLog_{};
};

TEST_F(LogTmVector, TheVolumeManagerAndTheLogFillTheVector) {
  ASSERT_EQ(lvmInit(0, 0, 0, 0), LVM_OK);
  TmLogVector v = tmSetLogVector(nullptr);  // filled by the volume manager's record, emptied again
  ExpectFilled(v);
  ASSERT_EQ(logFormat(nullptr), 0);
  ASSERT_EQ(logInit(24, 0, 1, 0), 0);
  v = tmSetLogVector(nullptr);
  ExpectFilled(v);
}

}  // namespace
