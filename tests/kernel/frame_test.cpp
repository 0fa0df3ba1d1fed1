#include <gtest/gtest.h>

#include "tests/support/process.h"

// The built program starts and ends in a scratch directory.
TEST(Frame, ProgramRuns) {
  zoztest::TempDir dir;
  zoztest::ProcOptions opts;
  opts.dir = dir.path();
  zoztest::ProcResult r = zoztest::RunProgram({"-?"}, opts);
  EXPECT_FALSE(r.timedOut);
  EXPECT_GE(r.status, 0);
}
