// The scheduler's audit on a real database: damaged rows written through
// the table interface are reported without FIX, left as they are, and
// repaired with FIX, the running scheduler taking the repaired settings.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schedule/cs.h"
#include "schedule/cs_int.h"
#include "contract/admstart.h"
#include "tests/database/db_test_support.h"
#include "tests/schedule/scheduler_db_fixture.h"

namespace {

using localdb::Int32;
using localdb::Str;
using schedtest::Contains;

// The test damages scheduler rows behind the back of the commands, runs the audit without and with
// repair, and compares tables, console messages and the running scheduler's settings. SetAttribute
// and Association write rows directly, past the checks a command would make, and Audit runs
// csAudit and returns what it printed. The order matters: the damage comes first, the rows are
// noted before the audit without repair, and the repairing audit follows, since it removes the
// evidence.
class SchedulerAudit : public schedtest::SchedulerDb {
 protected:
  void TearDown() override {
    // The base TearDown resets the session manager before it halts the scheduler. Halting here
    // first lets the scheduler threads end while the session and option anchors are still in
    // place; the second halt must then return 0 too.
    EXPECT_EQ(csHalt(30000), 0) << "scheduler threads left";
    schedtest::SchedulerDb::TearDown();
  }

  static void SetAttribute(int column, ColumnVector value) {
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, "Scheduler.Attributes", &h), 0);
      ColumnVector row[13] = {};
      row[0] = Str("CSGAKEY");
      // The column number is used twice: for the place of the value in the row and to tell
      // tbUpdate which column to change.
      row[column] = value;
      ASSERT_EQ(tbUpdate(h, row, column), 0);
    });
  }
  static std::string Attribute(int column) {
    // Showing column + 1 columns puts the wanted one last, and the text after the last slash is
    // its value: a row ending in "/60" gives "60".
    std::vector<std::string> rows = Rows("Scheduler.Attributes", 13, column + 1);
    return rows.empty() ? "(none)" : rows[0].substr(rows[0].rfind('/') + 1);
  }
  static void Association(const char* domain, const char* schedule, int32_t node) {
    std::vector<ColumnVector> row(9);
    row[0] = Str(domain);
    row[1] = Str(schedule);
    row[2] = Int32(node);
    Insert("Schedule.Assocation", row);
  }
  static std::string Audit(int fix) {
    AuditControl control;
    control.stop.store(0);
    control.done.store(0);
    control.one = 1;
    control.fix = fix;
    control.detail = 1;
    control.online = 1;
    control.area = 0;
    control.recordsProcessed.store(0);
    // The start value is not a valid success code, so an audit that never ran fails the check
    // below.
    int rc = -9;
    std::string console = dbtest::ConsoleDuring([&] { rc = csAudit("AUDIT DB", 0, &control); });
    EXPECT_EQ(rc, 0) << console;
    // An audit that looked at no rows would find no damage either, so some records must have been
    // counted.
    EXPECT_GT(control.recordsProcessed.load(), 0u);
    return console;
  }
};

TEST_F(SchedulerAudit, DamagedRowsAreReportedThenRepaired) {
  Node("N11", 11, "STANDARD");
  ASSERT_EQ(Run("define schedule standard nightly").rc, RC_OK);
  ASSERT_EQ(Run("define schedule other gone").rc, RC_OK);
  ASSERT_EQ(Run("define schedule standard bad").rc, RC_OK);
  // The command refuses a name of this form, which is why the row for @40 is written through the
  // table below.
  ASSERT_EQ(Run("define schedule standard @40").rc, RC_SYNTAX);
  ASSERT_EQ(Run("define association standard nightly n11").rc, RC_OK);
  // A generated schedule number above the ceiling, a RANDOMIZE out of range.
  InTransaction([&](tmTxnDesc* tid) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(tid, "Schedules", &h), 0);
    ColumnVector row[20] = {};
    row[0] = Str("STANDARD");
    row[1] = Str("NIGHTLY");
    char buffer[TB_ROW_BUFFER_SIZE];
    // The fetched NIGHTLY row serves as a template: with only the name changed, @40 is complete in
    // its other columns.
    ASSERT_EQ(tbFetch(h, row, buffer, sizeof buffer), 0);
    row[1] = Str("@40");
    ASSERT_EQ(tbInsert(h, row), 0);
    row[0] = Str("STANDARD");
    row[1] = Str("BAD");
    row[3] = schedtest::Int16(99);
    ASSERT_EQ(tbUpdate(h, row, 3), 0);
  });
  SetAttribute(3, schedtest::Int16(60));
  // The domain of GONE goes; associations of a missing schedule, of a
  // missing node and of an administrative schedule with a client node.
  InTransaction([&](tmTxnDesc* tid) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(tid, "Policy.Domains", &h), 0);
    ColumnVector row[17] = {};
    row[0] = Str("OTHER");
    // Deleting the domain row directly leaves the schedule OTHER/GONE behind without a domain.
    ASSERT_EQ(tbDelete(h, row, nullptr, 0), 0);
  });
  Association("STANDARD", "NOSUCH", 11);
  Association("STANDARD", "NIGHTLY", 99);
  ASSERT_EQ(Run("define schedule status type=administrative cmd=\"query status\"").rc, RC_OK);
  Association("@ServerCmd@", "STATUS", 11);

  // Four columns are enough to include column 3, where BAD now holds 99.
  const std::vector<std::string> schedulesBefore = Rows("Schedules", 20, 4);
  const std::vector<std::string> associationsBefore = Rows("Schedule.Assocation", 9, 3);
  std::string report = Audit(0);
  for (const char* m : {"BQX4135I", "BQX4145W", "BQX4147W", "BQX4149W", "BQX4151W", "BQX4153W", "BQX2550W"})
    EXPECT_TRUE(Contains(report, m)) << m << "\n" << report;
  EXPECT_EQ(Rows("Schedules", 20, 4), schedulesBefore);
  EXPECT_EQ(Rows("Schedule.Assocation", 9, 3), associationsBefore);
  EXPECT_EQ(Attribute(3), "60");

  std::string repair = Audit(1);
  for (const char* m : {"BQX4146W", "BQX4148W", "BQX4150W", "BQX4152W", "BQX4154W", "BQX2551W"})
    EXPECT_TRUE(Contains(repair, m)) << m << "\n" << repair;
  EXPECT_EQ(Attribute(3), "25");
  // The ceiling lies above the generated number in use.
  EXPECT_GE(std::stoi(Attribute(9)), 41);
  csVars* anchor = cs::Anchor();
  // The scheduler is running, so its settings are read under its mutex. The checks inside are
  // EXPECT, not ASSERT, because ASSERT would return from the test with the mutex still held.
  pkAcquireMutex(&anchor->mutex);
  EXPECT_EQ(anchor->randomize, 25);
  EXPECT_GE(anchor->genNameCeiling, 41);
  pkReleaseMutex(&anchor->mutex);
  std::string schedules;
  for (const std::string& r : Rows("Schedules", 20, 4)) schedules += r + "\n";
  EXPECT_FALSE(Contains(schedules, "OTHER/GONE")) << schedules;
  // The empty third field is column 2, and 5 is the repaired value of column 3. The line end in
  // the pattern makes sure that 5 is the whole value.
  EXPECT_TRUE(Contains(schedules, "STANDARD/BAD//5\n")) << schedules;
  std::string associations;
  for (const std::string& r : Rows("Schedule.Assocation", 9, 3)) associations += r + "\n";
  // The three planted associations are gone and the one made by the command is untouched.
  EXPECT_EQ(associations, "STANDARD/NIGHTLY/11\n") << associations;

  // A second audit finds nothing more to repair.
  std::string again = Audit(1);
  for (const char* m : {"BQX4146W", "BQX4148W", "BQX4150W", "BQX4152W", "BQX4154W", "BQX2551W"})
    EXPECT_FALSE(Contains(again, m)) << m << "\n" << again;
}

}  // namespace
