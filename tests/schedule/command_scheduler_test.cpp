// The administrative command scheduler on a real database: administrative
// schedules whose windows are open run real commands through the command
// processor while the program's clock runs faster, and their events, results
// and next windows are read back from the scheduler's tables.
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/pk.h"
#include "schedule/cs.h"
#include "schedule/cs_int.h"
#include "tests/schedule/scheduler_db_fixture.h"

namespace {

// The command scheduler runs whole commands: its waits get a longer bound.
bool WaitReal30(const std::function<bool()>& done) { return schedtest::WaitReal(done, 30000); }

using localdb::Str;
using schedtest::Contains;

class CommandScheduler : public schedtest::SchedulerDb {
 protected:
  void TearDown() override {
    EXPECT_EQ(csHalt(30000), 0) << "scheduler threads left";
    pkSetClockForTest(1.0, 0);
    schedtest::SchedulerDb::TearDown();
  }

  // Makes the schedule's last change the administrator's (column 15).
  static void ChangedBy(const char* schedule, const char* admin) {
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, "Schedules", &h), 0);
      ColumnVector row[20] = {};
      row[0] = Str("@ServerCmd@");
      row[1] = Str(schedule);
      row[15] = Str(admin);
      ASSERT_EQ(tbUpdate(h, row, 15), 0);
    });
  }

  // The administrative event rows as schedule -> "status/result".
  static std::string Event(const char* schedule) {
    std::string found;
    for (const std::string& r : Rows("Schedule.Event", 13, 9)) {
      std::string prefix = std::string("0/@ServerCmd@/") + schedule + "/";
      if (r.compare(0, prefix.size(), prefix) != 0) continue;
      // node/domain/schedule/start/actual/completion/end/status/result
      size_t at = r.size();
      for (int i = 0; i < 2; ++i) at = r.rfind('/', at - 1);
      found = r.substr(at + 1);
    }
    return found;
  }
  static size_t PendingRows(const char* schedule) {
    std::string suffix = std::string("/@ServerCmd@/") + schedule;
    size_t n = 0;
    for (const std::string& r : Rows("Schedule.Pending", 10, 4))
      if (r.compare(0, 2, "0/") == 0 && r.size() > suffix.size() &&
          r.compare(r.size() - suffix.size(), suffix.size(), suffix) == 0)
        ++n;
    return n;
  }
  static int16_t Randomize() {
    csVars* anchor = cs::Anchor();
    pkAcquireMutex(&anchor->mutex);
    int16_t value = anchor->randomize;
    pkReleaseMutex(&anchor->mutex);
    return value;
  }
};

TEST_F(CommandScheduler, CommandsRunUnderTheirAdministratorAndTheirResultsAreRecorded) {
  struct Row {
    const char* name;
    const char* definition;  // after "define schedule NAME type=administrative"
    const char* admin;       // the administrator of the last change
    const char* event;       // status/result
    size_t pendingAfter;
  } rows[] = {
      {"SETRAND", "cmd=\"set randomize 10\" active=yes", nullptr, "32/0", 1},
      {"NOTHING", "cmd=\"query schedule standard nosuch\" active=yes", nullptr, "32/11", 1},
      {"BADVALUE", "cmd=\"set randomize 1234\" active=yes", nullptr, "16/3", 1},
      // BOB is registered without system authority: the command is refused
      // with his authority, not run with the console's.
      {"NOAUTH", "cmd=\"set randomize 30\" active=yes", "BOB", "16/9", 1},
      {"GONE", "cmd=\"set randomize 40\" active=yes", "NOBODY", "16/25", 1},
      // The last window of a schedule that expires today is recorded.
      {"LASTRUN", "cmd=\"query status\" active=yes expiration=today", nullptr, "32/0", 0},
      {"ONCE", "cmd=\"query status\" active=yes perunits=onetime", nullptr, "32/0", 0},
  };
  for (const Row& r : rows) {
    std::string text = std::string("define schedule ") + r.name + " type=administrative " + r.definition;
    ASSERT_EQ(Run(text).rc, RC_OK) << text;
    if (r.admin != nullptr) ChangedBy(r.name, r.admin);
    ASSERT_EQ(PendingRows(r.name), 1u) << r.name;
  }
  // Thirty-second idle sleeps pass in a fraction of a second.
  pkSetClockForTest(60.0, 0);
  ASSERT_EQ(CsStartScheduleManager(), 0);
  ASSERT_TRUE(WaitReal30([&] {
    for (const Row& r : rows) {
      std::string e = Event(r.name);
      if (e.compare(0, 3, "32/") != 0 && e.compare(0, 3, "16/") != 0) return false;
    }
    return true;
  })) << "not every command ran";
  for (const Row& r : rows) {
    EXPECT_EQ(Event(r.name), r.event) << r.name;
    EXPECT_EQ(PendingRows(r.name), r.pendingAfter) << r.name;
  }
  // Only the command with authority changed the setting.
  EXPECT_EQ(Randomize(), 10);
}

TEST_F(CommandScheduler, TheRunRecordCarriesACopyOfTheCommand) {
  char command[] = "query status";
  CsParms* parms = CsCreateRecord("S1", command);
  ASSERT_NE(parms, nullptr);
  command[0] = 'X';
  EXPECT_STREQ(parms->command, "query status");
  EXPECT_STREQ(parms->scheduleName, "S1");
  EXPECT_EQ(parms->administrator[0], '\0');
  csFreeRecord(&parms);
  EXPECT_EQ(parms, nullptr);
  csFreeRecord(&parms);  // a null record is ignored
}

}  // namespace
