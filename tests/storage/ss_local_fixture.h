// Storage services started in the server role over the test's local
// database, with the neighbours' double installed.
#pragma once

#include <gtest/gtest.h>

#include "dbbackup/ic.h"
#include "tests/storage/ss_test_support.h"
#include "tests/table/local_db_fixture.h"

namespace sstest {

// The local database with the neighbours' double installed, the storage
// services not started.
class StorageDoubleFixture : public localdb::LocalDbFixture {
 protected:
  void SetUp() override {
    localdb::LocalDbFixture::SetUp();
    if (HasFatalFailure()) return;
    ss::Term();
    InstallNeighboursDouble();
  }
  void TearDown() override {
    ss::Term();
    ss::SetNeighboursForTest(nullptr);
    localdb::LocalDbFixture::TearDown();
  }
};

class StartedStorageFixture : public StorageDoubleFixture {
 protected:
  void SetUp() override {
    StorageDoubleFixture::SetUp();
    if (HasFatalFailure()) return;
    InTransaction([](tmTxnDesc* t) {
      ASSERT_EQ(ssInstall(t, InstallDate(), 0), 0);
      ASSERT_EQ(icInstall(t), 0);
    });
    ASSERT_EQ(ssInit(0), 0);
  }
};

}  // namespace sstest
