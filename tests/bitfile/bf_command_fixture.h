// Bitfile services started over the command processor's database: the
// commands started without their own components, the neighbours' double
// of tests/bitfile/bf_test_support.h installed (a suite may change it in
// UseNeighbours), the catalogue installed and the services initialised.
#pragma once

#include "bitfile/bf.h"
#include "bitfile/bf_int.h"
#include "tests/bitfile/bf_test_support.h"
#include "tests/database/db_test_support.h"
#include "tests/support/command_fixture.h"

namespace bftest {

class BitfileCommandFixture : public zoztest::CommandFixture {
 protected:
  void SetUp() override {
    zoztest::CommandFixture::SetUp();
    if (HasFatalFailure()) return;
    StartCommands(false);
    if (HasFatalFailure()) return;
    InstallNeighboursDouble();
    UseNeighbours();
    dbtest::ConsoleDuring([] { InTransaction([](tmTxnDesc* t) { ASSERT_EQ(bfInstall(t, InstallDate()), 0); }); });
    ASSERT_EQ(bfInit(), 0);
  }
  void TearDown() override {
    bfTerm();
    bf::SetNeighboursForTest(nullptr);
    StopCommands();
    zoztest::CommandFixture::TearDown();
  }
  // A suite's own doubles, put in force after the standard double and
  // before the catalogue is installed.
  virtual void UseNeighbours() {}
};

}  // namespace bftest
