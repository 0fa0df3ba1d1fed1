// A server-role database with the administration installed (AdmDbFixture),
// the runtime services the policy component needs and, when a test asks for
// it, the policy tables with the installed policy and the policy cache.
#pragma once

#include <gtest/gtest.h>

#include "kernel/proc.h"
#include "kernel/tr.h"
#include "policy/pm.h"
#include "tests/command/adm_db_fixture.h"

namespace pmtest {

class PolicyDbFixture : public admtest::AdmDbFixture {
 protected:
  void SetUp() override {
    AdmDbFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(procInit(), 0);
    ASSERT_EQ(TrInitMem(), 0);
    TrInitThrd();
  }
  void TearDown() override {
    if (started_) pmTerm();
    AdmDbFixture::TearDown();
  }
  // The policy tables (and, unless `tablesOnly`, the installed policy).
  static void InstallPolicy(int tablesOnly = 0) {
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(pmInstall(t, kInstallDate, tablesOnly), 0); }));
  }
  // The installed policy and the policy cache.
  void StartPolicy() {
    InstallPolicy();
    ASSERT_EQ(pmInit(-1), 0);
    started_ = true;
  }

  static constexpr PackedDate kInstallDate{126, 12, 1, 10, 0, 0};

 private:
  bool started_ = false;
};

}  // namespace pmtest
