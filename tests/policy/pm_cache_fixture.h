// A policy cache of the test's own in this process, without a database:
// the anchor made afresh for each case and the cache ended after it.
#pragma once

#include <gtest/gtest.h>

#include "policy/pm.h"
#include "policy/pm_int.h"
#include "tests/database/db_test_support.h"

namespace pmtest {

class PolicyCacheFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dbtest::Console::Get();
    pmTerm();
    ASSERT_EQ(pm::CreateAnchor(-1), 0);
  }
  void TearDown() override { pmTerm(); }
};

}  // namespace pmtest
