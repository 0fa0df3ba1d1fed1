// The inventory installed and started in the server role over the test's
// local database (installed on 1 December 2026, 10:00), ended again after
// each case.
#pragma once

#include <gtest/gtest.h>

#include "inventory/im_int.h"
#include "kernel/tm.h"
#include "tests/table/local_db_fixture.h"

namespace imtest {

class StartedInventoryFixture : public localdb::LocalDbFixture {
 protected:
  void SetUp() override {
    LocalDbFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(imInstall(t, PackedDate{126, 12, 1, 10, 0, 0}), 0); }));
    ASSERT_EQ(imInit(0, 0, 0, 0, 0, 0), 0);
  }
  void TearDown() override {
    imTerm();
    LocalDbFixture::TearDown();
  }
};

}  // namespace imtest
