// Test support: the fixture of the administrative command tests, on a
// server-role database in a temporary directory with the administration
// installed (admtest::AdmDbFixture): the process table and the trace
// started, the policy tables and cache when the test asks for them, an
// administrator without any authority, one command descriptor that Run
// fills for each command line, and tables of cases (cmdtest::Case).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract/adm.h"
#include "kernel/date.h"
#include "kernel/proc.h"
#include "kernel/tr.h"
#include "policy/pm.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/command/command_cases.h"
#include "tests/schedule/command_runner.h"

namespace zoztest {

class CommandFixture : public admtest::AdmDbFixture {
 protected:
  // The database (AdmDbFixture::SetUp), then StartCommands(policy): how a
  // command test's SetUp begins. Callers check HasFatalFailure() after it.
  void SetUpCommands(bool policy) {
    AdmDbFixture::SetUp();
    if (HasFatalFailure()) return;
    StartCommands(policy);
  }
  // What the commands need besides the database; with `policy` the policy
  // tables installed (dated 1 December 2026) and the policy cache started.
  // Callers check HasFatalFailure() after it.
  void StartCommands(bool policy) {
    ASSERT_EQ(procInit(), 0);
    ASSERT_EQ(TrInitMem(), 0);
    TrInitThrd();
    if (!policy) return;
    PackedDate date{126, 12, 1, 10, 0, 0};
    ASSERT_TRUE(InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(pmInstall(t, date, 0), 0); }));
    ASSERT_EQ(pmInit(-1), 0);
    policy_ = true;
  }
  // The descriptor's transaction cleaned up and the policy cache stopped,
  // before AdmDbFixture::TearDown.
  void StopCommands() {
    admCleanupTxn(&command_);
    if (policy_) pmTerm();
    policy_ = false;
  }
  // The administrator JOE (id 7) without any authority.
  static void AddUnprivilegedAdmin() {
    std::vector<ColumnVector> row(12);
    row[0] = localdb::Str("JOE");
    row[1] = localdb::Int32(7);
    Insert("Administrators", row);
  }

  // Runs one command line as `admin` (implied commit) on a new descriptor
  // of origin `origin`; `prompt` 1 is the confirmation pass.
  schedtest::Outcome Run(const std::string& text, const char* admin = "SERVER_CONSOLE", int prompt = 0,
                         int origin = 0) {
    command_ = admCmdDesc{};
    command_.descType = origin;
    return schedtest::RunCommand(&command_, text, admin, 1, prompt);
  }
  using Case = cmdtest::Case;
  void RunCases(const std::vector<Case>& cases) {
    cmdtest::RunCases(cases, [this](const std::string& text, const char* admin) { return Run(text, admin); });
  }

  admCmdDesc command_{};

 private:
  bool policy_ = false;
};

}  // namespace zoztest
