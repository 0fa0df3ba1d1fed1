// DEFINE and DELETE SCHEDULE through the command processor on a real
// database: the administration's tables with the console as a system
// administrator, the scheduler's tables from its install routine, a policy
// domain row, every row read back through the table calls.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "contract/adm.h"
#include "dispatch/dispatch.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "schedule/cs.h"
#include "schedule/cs_int.h"
#include "schedule/cs_sched_int.h"
#include "contract/sm.h"
#include "session/sm_int.h"
#include "table/tb.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/kernel/out_test_support.h"
#include "tests/schedule/command_runner.h"
#include "tests/schedule/scheduler_db_fixture.h"

namespace {

using localdb::Int32;
using localdb::Str;

// Each test drives the command processor through Run and then reads the tables back in a separate
// transaction, so it checks stored rows and not only the reply. Associate adds the node rows that
// the schedule commands themselves do not make, ScheduleRow reads one definition column by column,
// and ExpectRefused runs a table of commands that must fail.
class ScheduleDefinitions : public schedtest::SchedulerDb {
 protected:
  // Association rows of the nodes with a STANDARD schedule and their
  // pending rows, as DEFINE ASSOCIATION writes them.
  static void Associate(const char* name, std::initializer_list<int32_t> nodes) {
    // A failing ASSERT inside this lambda returns from the lambda only; the failure is recorded,
    // but the calling test carries on with its next statement.
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, "Schedules", &h), 0);
      ColumnVector row[20] = {};
      row[0] = Str("STANDARD");
      row[1] = Str(name);
      char buffer[TB_ROW_BUFFER_SIZE];
      ASSERT_EQ(tbFetch(h, row, buffer, sizeof buffer), 0);
      char domain[31], schedule[31];
      ScheduleTimes t{};
      // The timing is read from the stored row, so the pending rows made below follow what DEFINE
      // wrote. The two name buffers hold 30 characters and a terminator, and a name of 31
      // characters is refused by DEFINE.
      ASSERT_TRUE(cs::ReadSchedule(row, domain, schedule, &t));
      // The handle variable is reused for the second table; nothing more is needed from Schedules
      // once its timing is in t.
      ASSERT_EQ(tbOpen(tid, "Schedule.Assocation", &h), 0);
      for (int32_t node : nodes) {
        ColumnVector a[9] = {};
        a[0] = Str("STANDARD");
        a[1] = Str(name);
        a[2] = Int32(node);
        ASSERT_EQ(tbInsert(h, a), 0);
        // CsGeneratePendingEntry gets a pointer it may write through, so each node starts from a
        // fresh copy of the schedule's times and not from what the previous node's call left
        // there.
        ScheduleTimes entry = t;
        ASSERT_EQ(CsGeneratePendingEntry(tid, "STANDARD", name, node, &entry, nullptr), 0);
      }
    });
  }

  // A Schedules row in full: the column's integer, or its text length for
  // texts (-1 when absent).
  static std::vector<int32_t> ScheduleRow(const char* domain, const char* name, std::vector<std::string>* texts) {
    // Stays empty when the row does not exist, which is why callers assert a size of 20 before
    // they index it.
    std::vector<int32_t> values;
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, "Schedules", &h), 0);
      ColumnVector row[20] = {};
      row[0] = Str(domain);
      row[1] = Str(name);
      char buffer[TB_ROW_BUFFER_SIZE];
      if (tbFetch(h, row, buffer, sizeof buffer) != 0) return;
      for (const ColumnVector& v : row) {
        // Packed dates arrive as strings too: their entry in values is the byte length and their
        // raw bytes go to texts, from where the tests decode them with DateFromBytes. The text is
        // built with an explicit length, so zero bytes inside a date do not cut it short.
        if (v.type == TB_COL_STRING) {
          values.push_back(static_cast<int32_t>(v.value));
          // Entries are appended and never cleared, so a caller that reuses its vector must empty
          // it first. Columns that are not strings add an empty text, which keeps the index in
          // texts equal to the column number.
          if (texts) texts->push_back(std::string(static_cast<const char*>(v.pointer), v.value));
        } else {
          // An absent column gives -1, and the fallback handed to tbIntColumn is -1000, so the two
          // cases stay apart in a failed comparison.
          values.push_back(v.type == TB_COL_NULL ? -1 : tbIntColumn(v, -1000));
          if (texts) texts->push_back("");
        }
      }
    });
    return values;
  }

  // A command refused with its code and a part of its message (a null
  // administrator: the console).
  struct Refusal {
    const char* command;
    const char* admin;
    int rc;
    // Only a part of the output has to match, so the cases do not depend on the full wording of a
    // message.
    const char* message;
  };
  // The array is taken by reference so that its length N is deduced and the loop covers every case
  // without a separate count.
  template <size_t N>
  void ExpectRefused(const Refusal (&cases)[N]) {
    for (const Refusal& c : cases) {
      Outcome out = Run(c.command, c.admin != nullptr ? c.admin : "SERVER_CONSOLE");
      // EXPECT and not ASSERT: one wrong case is reported with its command and output, and the
      // remaining cases still run.
      EXPECT_EQ(out.rc, c.rc) << c.command << "\n" << out.text;
      EXPECT_NE(out.text.find(c.message), std::string::npos) << c.command << "\n" << out.text;
    }
  }

};

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

TEST_F(ScheduleDefinitions, DefineWritesTheRowWithItsDefaultsAndGivenValues) {
  Outcome out = Run("define schedule standard nightly");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_TRUE(Contains(out.text, "Schedule NIGHTLY defined in policy domain STANDARD")) << out.text;
  // The command was typed in lower case, but the key is stored in upper case, so the lookup has to
  // use upper case names.
  std::vector<int32_t> row = ScheduleRow("STANDARD", "NIGHTLY", nullptr);
  ASSERT_EQ(row.size(), 20u);
  // description absent, priority 5, day ANY, never expires, 1 hour every 1 day, INCREMENTAL.
  EXPECT_EQ(row[2], -1);
  EXPECT_EQ(row[3], 5);
  EXPECT_EQ(row[5], csDayAny);
  // A schedule that never expires still has a date in this column, not a null; the value compared
  // here is the length of that date.
  EXPECT_EQ(row[6], PACKED_DATE_LENGTH);
  EXPECT_EQ(row[7], 1);
  EXPECT_EQ(row[8], csTimeHours);
  EXPECT_EQ(row[9], 1);
  EXPECT_EQ(row[10], csTimeDays);
  EXPECT_EQ(row[11], 0);
  // Columns 12 and 13 hold the options and the objects, as the second definition below shows, and
  // are absent when not given.
  EXPECT_EQ(row[12], -1);
  EXPECT_EQ(row[13], -1);
  for (int c = 16; c < 20; ++c) EXPECT_EQ(row[c], -1);

  // Keywords and values are abbreviated on purpose, so this also covers the short forms. The
  // duration of 23 hours passes because it is below the period of one week, 168 hours.
  out = Run("define schedule standard weekly desc=\"Every Friday\" act=arch pri=2 startd=01/15/2030 "
            "startt=21:30 dur=23 duru=h per=1 peru=w day=f exp=12/31/2031 opt=-subdir=yes obj=/home");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  std::vector<std::string> texts;
  row = ScheduleRow("STANDARD", "WEEKLY", &texts);
  ASSERT_EQ(row.size(), 20u);
  EXPECT_EQ(texts[2], "Every Friday");
  EXPECT_EQ(row[3], 2);
  PackedDate start = DateFromBytes(reinterpret_cast<const unsigned char*>(texts[4].data()));
  // Packed years count from 1900: 2030 is stored as 130, and the expiration year 2031 below as
  // 131.
  EXPECT_EQ(start.year, 130);
  EXPECT_EQ(start.mon, 1);
  EXPECT_EQ(start.day, 15);
  EXPECT_EQ(start.hour, 21);
  EXPECT_EQ(start.min, 30);
  EXPECT_EQ(row[5], csDayFriday);
  PackedDate expiration = DateFromBytes(reinterpret_cast<const unsigned char*>(texts[6].data()));
  EXPECT_EQ(expiration.year, 131);
  // The expiration was given as a date without a time, and it is stored as the last second of that
  // day, 23:59:59.
  EXPECT_EQ(expiration.hour, 23);
  EXPECT_EQ(expiration.min, 59);
  EXPECT_EQ(expiration.sec, 59);
  EXPECT_EQ(row[7], 23);
  EXPECT_EQ(row[8], csTimeHours);
  EXPECT_EQ(row[10], csTimeWeeks);
  // The action code: 2 for archive here, against 0 for the default incremental above and 7 for an
  // administrative command further down.
  EXPECT_EQ(row[11], 2);
  EXPECT_EQ(texts[12], "-subdir=yes");
  EXPECT_EQ(texts[13], "/home");
  EXPECT_EQ(texts[15], "SERVER_CONSOLE");

  // A ONETIME period with an INDEFINITE duration stores both as 0.
  out = Run("define schedule standard once duru=indef peru=o");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  row = ScheduleRow("STANDARD", "ONCE", nullptr);
  ASSERT_EQ(row.size(), 20u);
  // Both counts default to 1, as the first definition showed, so the zeros come from the units:
  // the stored values are normalised even though neither count was given.
  EXPECT_EQ(row[7], 0);
  EXPECT_EQ(row[9], 0);
}

TEST_F(ScheduleDefinitions, RefusedDefinitionsWriteNothing) {
  // This row serves the duplicate case in the table below, and it is the only row that may be left
  // at the end.
  ASSERT_EQ(Run("define schedule standard taken").rc, RC_OK);
  // Most cases are a valid definition with one thing wrong, so an accepted one would leave a row
  // behind. Values left out take their defaults: duru=indefinite is measured against a period of
  // one day and fails. In the cases without TYPE, giving CMD makes the schedule administrative,
  // and then the single name is the schedule's and no domain is expected.
  const Refusal cases[] = {
      {"define schedule", nullptr, RC_SYNTAX, "parameters are missing"},
      {"define schedule standard", nullptr, RC_SYNTAX, "parameters are missing"},
      {"define schedule standard a b", nullptr, RC_SYNTAX, "Extra parameter - b"},
      {"define schedule std!x a", nullptr, RC_SYNTAX, "Invalid policy domain name"},
      {"define schedule standard @gen", nullptr, RC_SYNTAX, "Invalid schedule name - @GEN"},
      {"define schedule standard aaaaaaaaaabbbbbbbbbbccccccccccd", nullptr, RC_SYNTAX, "Invalid schedule name"},
      {"define schedule standard a bogus=1", nullptr, RC_SYNTAX, "Invalid parameter - bogus"},
      {"define schedule standard a active=yes", nullptr, RC_SYNTAX, "only valid for administrative"},
      {"define schedule standard a type=client cmd=\"query status\"", nullptr, RC_SYNTAX,
       "only valid for administrative"},
      {"define schedule a cmd=\"query status\" action=archive", nullptr, RC_SYNTAX, "cannot be given with ACTION"},
      {"define schedule a type=admin", nullptr, RC_SYNTAX, "parameters are missing"},
      {"define schedule standard a type=other", nullptr, RC_SYNTAX, "Invalid schedule type - other"},
      {"define schedule standard a action=backup", nullptr, RC_SYNTAX, "Invalid action - backup"},
      {"define schedule standard a priority=0", nullptr, RC_SYNTAX, "Invalid priority - 0"},
      {"define schedule standard a priority=11", nullptr, RC_SYNTAX, "Invalid priority - 11"},
      {"define schedule standard a duration=1000", nullptr, RC_SYNTAX, "Invalid duration - 1000"},
      {"define schedule standard a period=0", nullptr, RC_SYNTAX, "Invalid period - 0"},
      {"define schedule standard a perunits=minutes", nullptr, RC_SYNTAX, "Invalid period units - minutes"},
      {"define schedule standard a durunits=weeks", nullptr, RC_SYNTAX, "Invalid duration units"},
      {"define schedule standard a dayofweek=someday", nullptr, RC_SYNTAX, "Invalid day of week"},
      {"define schedule standard a expiration=13/45/2030", nullptr, RC_SYNTAX, "Invalid expiration date"},
      {"define schedule standard a dur=1 duru=d per=1 peru=d", nullptr, RC_SYNTAX, "shorter than the period"},
      {"define schedule standard a duru=indefinite", nullptr, RC_SYNTAX, "shorter than the period"},
      {"define schedule standard a startdate=99/99/2030", nullptr, RC_SYNTAX, "Invalid start date"},
      {"define schedule standard a starttime=25:00", nullptr, RC_SYNTAX, "Invalid start time"},
      {"define schedule standard a startdate=01/02/2030 expiration=01/01/2030", nullptr, RC_SYNTAX,
       "is not before the expiration"},
      {"define schedule standard a", "BOB", RC_NOAUTH, "Administrator BOB is not authorized"},
      {"define schedule nodomain a", nullptr, RC_NOTFOUND, "Policy domain NODOMAIN is not defined"},
      {"define schedule standard taken", nullptr, RC_EXISTS, "Schedule TAKEN is already defined"},
      {"define schedule a cmd=\"frobnicate now\"", nullptr, RC_SYNTAX, "not a valid command: frobnicate now"},
      {"define schedule a cmd=\"query status\"", "BOB", RC_NOAUTH, "Administrator BOB is not authorized"},
  };
  ExpectRefused(cases);
  // Rows joins the leading key columns with a slash, here two of them, so the full list shows at
  // once that no refused command wrote anything.
  EXPECT_EQ(Rows("Schedules", 20, 2), std::vector<std::string>({"STANDARD/TAKEN"}));
}

TEST_F(ScheduleDefinitions, AnActiveAdministrativeScheduleHasTheAssociationOfNodeZero) {
  // CMD alone selects the administrative kind, without TYPE. Such a schedule has no policy domain
  // of its own and is stored under the fixed domain name @ServerCmd@, which is the key used in the
  // lookup below.
  Outcome out = Run("define schedule nightly_status cmd=\"query status\" active=yes starttime=23:00");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_TRUE(Contains(out.text, "Administrative schedule NIGHTLY_STATUS defined")) << out.text;
  std::vector<std::string> texts;
  std::vector<int32_t> row = ScheduleRow("@ServerCmd@", "NIGHTLY_STATUS", &texts);
  ASSERT_EQ(row.size(), 20u);
  EXPECT_EQ(row[11], 7);
  // The command text shares column 13 with the objects of a client schedule, and it keeps the case
  // in which it was typed.
  EXPECT_EQ(texts[13], "query status");
  EXPECT_EQ(Rows("Schedule.Assocation", 9, 3), std::vector<std::string>({"@ServerCmd@/NIGHTLY_STATUS/0"}));
  std::vector<std::string> pending = Rows("Schedule.Pending", 10, 1);
  // ACTIVE=YES also generates the pending row at once, under the same node number 0 as the
  // association.
  EXPECT_EQ(pending, std::vector<std::string>({"0"}));

  out = Run("define schedule idle cmd=\"query status\" type=admin");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  // Without ACTIVE=YES only the definition is written, so the one association is still that of
  // NIGHTLY_STATUS.
  EXPECT_EQ(Rows("Schedule.Assocation", 9, 3).size(), 1u);
  // The name is already taken whether the kind is stated by TYPE or implied by CMD, because both
  // lead to the same key.
  EXPECT_EQ(Run("define schedule idle cmd=\"query status\"").rc, RC_EXISTS);
}

TEST_F(ScheduleDefinitions, DeleteRemovesTheMatchingSchedulesWithTheirAssociationsAndPendingRows) {
  for (const char* name : {"DAILY1", "DAILY2", "WEEKLY"})
    ASSERT_EQ(Run(std::string("define schedule standard ") + name).rc, RC_OK);
  // The name also matches the pattern daily* used below but lies in the administrative domain, so
  // it must survive a delete in STANDARD.
  ASSERT_EQ(Run("define schedule daily9 cmd=\"query status\" active=yes").rc, RC_OK);
  // Associations of nodes 5 and 6 with DAILY1 and WEEKLY, with their
  // pending rows.
  Associate("DAILY1", {5, 6});
  // DAILY2 gets no associations, so the delete below also meets a matching schedule that has
  // nothing attached.
  Associate("WEEKLY", {5, 6});
  // Two schedules times two nodes make four rows, and the active DAILY9 adds the one of node 0.
  ASSERT_EQ(Rows("Schedule.Pending", 10, 1).size(), 5u);

  // The confirmation pass deletes nothing.
  EXPECT_EQ(Run("delete schedule standard daily*", "SERVER_CONSOLE", 1).rc, 1);
  // Three client schedules and DAILY9, all still there.
  EXPECT_EQ(Rows("Schedules", 20, 2).size(), 4u);

  Outcome out = Run("delete schedule standard daily*");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_TRUE(Contains(out.text, "Schedule DAILY1 deleted from policy domain STANDARD")) << out.text;
  EXPECT_TRUE(Contains(out.text, "Schedule DAILY2 deleted")) << out.text;
  // Rows come back in key order, and '@' sorts before the letters, so the administrative domain is
  // listed first.
  EXPECT_EQ(Rows("Schedules", 20, 2), std::vector<std::string>({"@ServerCmd@/DAILY9", "STANDARD/WEEKLY"}));
  EXPECT_EQ(Rows("Schedule.Assocation", 9, 3),
            std::vector<std::string>({"@ServerCmd@/DAILY9/0", "STANDARD/WEEKLY/5", "STANDARD/WEEKLY/6"}));
  std::vector<std::string> pending = Rows("Schedule.Pending", 10, 4);
  // Of the five rows, the two of DAILY1 are gone; the two of WEEKLY and the one of DAILY9 remain.
  ASSERT_EQ(pending.size(), 3u);
  for (const std::string& p : pending) EXPECT_FALSE(Contains(p, "DAILY1")) << p;

  // The same pattern now finds nothing in STANDARD, although DAILY9 still exists, and an empty
  // match is an error and not a silent success.
  out = Run("delete schedule standard daily*");
  EXPECT_EQ(out.rc, RC_NOTFOUND);
  EXPECT_TRUE(Contains(out.text, "No matching schedules")) << out.text;

  // With TYPE=ADMINISTRATIVE the single name is the schedule and no domain is given, as for
  // DEFINE. Its association and pending row of node 0 go with it.
  out = Run("delete schedule daily9 type=administrative");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_TRUE(Contains(out.text, "Administrative schedule DAILY9 deleted")) << out.text;
  EXPECT_EQ(Rows("Schedule.Assocation", 9, 3),
            std::vector<std::string>({"STANDARD/WEEKLY/5", "STANDARD/WEEKLY/6"}));
  EXPECT_EQ(Rows("Schedule.Pending", 10, 1).size(), 2u);

  // WEEKLY is the one schedule left, and most cases name it with one thing wrong, so the check
  // after the table would show a delete that went through.
  const Refusal refused[] = {
      {"delete schedule standard", nullptr, RC_SYNTAX, "parameters are missing"},
      {"delete schedule standard weekly x y", nullptr, RC_SYNTAX, "Extra parameter"},
      {"delete schedule standard weekly type=other", nullptr, RC_SYNTAX, "Invalid schedule type - other"},
      {"delete schedule standard weekly replace=yes", nullptr, RC_SYNTAX, "Invalid parameter - replace"},
      {"delete schedule standard aaaaaaaaaabbbbbbbbbbccccccccccd", nullptr, RC_SYNTAX, "Invalid schedule name"},
      {"delete schedule nodomain weekly", nullptr, RC_NOTFOUND, "Policy domain NODOMAIN is not defined"},
      {"delete schedule standard weekly", "BOB", RC_NOAUTH, "Administrator BOB is not authorized"},
  };
  ExpectRefused(refused);
  EXPECT_EQ(Rows("Schedules", 20, 2), std::vector<std::string>({"STANDARD/WEEKLY"}));
}

TEST_F(ScheduleDefinitions, CopyMakesANewRowAndLeavesTheAssociationsBehind) {
  ASSERT_EQ(Run("define schedule standard nightly desc=Night pri=3 peru=w").rc, RC_OK);
  ASSERT_EQ(Run("define schedule status cmd=\"query status\" active=yes").rc, RC_OK);

  // Without a fourth name the copy keeps the source's schedule name and only the domain changes.
  Outcome out = Run("copy schedule standard nightly other");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_TRUE(Contains(out.text, "Schedule NIGHTLY in policy domain STANDARD copied to schedule NIGHTLY in policy "
                                 "domain OTHER")) << out.text;
  std::vector<std::string> source, copy;
  std::vector<int32_t> a = ScheduleRow("STANDARD", "NIGHTLY", &source);
  std::vector<int32_t> b = ScheduleRow("OTHER", "NIGHTLY", &copy);
  ASSERT_EQ(b.size(), 20u);
  // Columns 0 and 1 are the key and differ by design. The comparison stops before column 14,
  // because the columns after the attributes, such as the administrator in column 15, belong to
  // the row's own change and not to the copied definition.
  for (int c = 2; c < 14; ++c) EXPECT_EQ(copy[c], source[c]) << c;
  // Texts alone would not be enough: integers and absent columns both give an empty text, so their
  // values are compared here.
  for (int c = 2; c < 14; ++c) EXPECT_EQ(b[c], a[c]) << c;

  ASSERT_EQ(Run("copy schedule standard nightly standard night2").rc, RC_OK);
  // With TYPE=ADMIN the two names are source and target schedule; without it the same two words
  // would be a domain and a schedule, and the target would be missing.
  out = Run("copy schedule status status2 type=admin");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_TRUE(Contains(out.text, "Administrative schedule STATUS copied to administrative schedule STATUS2"));
  // The active state is not copied.
  EXPECT_EQ(Rows("Schedule.Assocation", 9, 3), std::vector<std::string>({"@ServerCmd@/STATUS/0"}));

  // The cases rely on the copies made above: OTHER/NIGHTLY and STATUS2 exist by now, so repeating
  // those copies without REPLACE=YES is refused as a duplicate. TYPE=CLIENT is refused as well,
  // since COPY accepts only the administrative type.
  const Refusal cases[] = {
      {"copy schedule standard nightly", nullptr, RC_SYNTAX, "parameters are missing"},
      {"copy schedule standard nightly other a b", nullptr, RC_SYNTAX, "Extra parameter - b"},
      {"copy schedule status", nullptr, RC_SYNTAX, "parameters are missing"},
      {"copy schedule status type=admin", nullptr, RC_SYNTAX, "parameters are missing"},
      {"copy schedule status x replace=yes bogus=1", nullptr, RC_SYNTAX, "Invalid parameter - bogus"},
      {"copy schedule status x y type=admin", nullptr, RC_SYNTAX, "Extra parameter - y"},
      {"copy schedule standard nightly other type=client", nullptr, RC_SYNTAX, "Invalid schedule type - client"},
      {"copy schedule standard nightly other replace=maybe", nullptr, RC_SYNTAX, "Invalid REPLACE value - maybe"},
      {"copy schedule standard nightly oth!er", nullptr, RC_SYNTAX, "Invalid policy domain name"},
      {"copy schedule standard nightly other n!ew", nullptr, RC_SYNTAX, "Invalid schedule name"},
      {"copy schedule standard nightly nodomain", nullptr, RC_NOTFOUND, "Policy domain NODOMAIN is not defined"},
      {"copy schedule standard missing other", nullptr, RC_NOTFOUND,
       "Schedule MISSING is not defined in policy domain STANDARD"},
      {"copy schedule standard nightly other", nullptr, RC_EXISTS, "Schedule NIGHTLY is already defined"},
      {"copy schedule status status2 type=a", nullptr, RC_EXISTS, "Administrative schedule STATUS2 is already"},
      {"copy schedule standard nightly other", "BOB", RC_NOAUTH, "Administrator BOB is not authorized"},
  };
  ExpectRefused(cases);

  // REPLACE=YES writes the source over the target.
  ASSERT_EQ(Run("define schedule other weekly pri=9").rc, RC_OK);
  out = Run("copy schedule standard nightly other weekly replace=yes");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_EQ(ScheduleRow("OTHER", "WEEKLY", nullptr)[3], 3);
  EXPECT_EQ(Rows("Schedules", 20, 2),
            std::vector<std::string>({"@ServerCmd@/STATUS", "@ServerCmd@/STATUS2", "OTHER/NIGHTLY", "OTHER/WEEKLY",
                                      "STANDARD/NIGHT2", "STANDARD/NIGHTLY"}));
}

TEST_F(ScheduleDefinitions, UpdateOverlaysTheGivenAttributesAndRegeneratesThePendingRows) {
  ASSERT_EQ(Run("define schedule standard nightly desc=Night startd=01/15/2030 startt=10:00 obj=/home").rc, RC_OK);
  Associate("NIGHTLY", {5, 6});
  auto pendingStarts = [] {
    std::vector<std::string> starts;
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, "Schedule.Pending", &h), 0);
      // No bounds are given on either side, so the fetches below walk the whole table.
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      ColumnVector row[10] = {};
      char buffer[TB_ROW_BUFFER_SIZE];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) {
        // The date is decoded before the next fetch, because row and buffer are reused for every
        // row.
        PackedDate d = DateFromBytes(static_cast<const unsigned char*>(row[1].pointer));
        starts.push_back(std::to_string(tbIntColumn(row[0], -1)) + "@" + std::to_string(d.day) + "." +
                         std::to_string(d.hour));
      }
    });
    return starts;
  };
  EXPECT_EQ(pendingStarts(), std::vector<std::string>({"5@15.10", "6@15.10"}));

  Outcome out = Run("update schedule standard nightly startt=14:30 pri=2");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_TRUE(Contains(out.text, "Schedule NIGHTLY updated in policy domain STANDARD")) << out.text;
  std::vector<std::string> texts;
  std::vector<int32_t> row = ScheduleRow("STANDARD", "NIGHTLY", &texts);
  ASSERT_EQ(row.size(), 20u);
  PackedDate start = DateFromBytes(reinterpret_cast<const unsigned char*>(texts[4].data()));
  EXPECT_EQ(start.day, 15);  // the date is kept, the time replaced
  EXPECT_EQ(start.hour, 14);
  EXPECT_EQ(start.min, 30);
  EXPECT_EQ(row[3], 2);
  EXPECT_EQ(texts[2], "Night");
  EXPECT_EQ(texts[13], "/home");
  // Both nodes move from 10 to 14 o'clock and there are still two rows, so the old ones were
  // replaced and not added to.
  EXPECT_EQ(pendingStarts(), std::vector<std::string>({"5@15.14", "6@15.14"}));

  // A change outside the timing leaves the pending rows.
  out = Run("update schedule standard nightly desc=\"\" obj=/data");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  // ScheduleRow appends, so without this texts[13] would still be /home from the earlier read.
  texts.clear();
  row = ScheduleRow("STANDARD", "NIGHTLY", &texts);
  // An empty description clears the column to absent; it does not store a text of length 0, which
  // would read as 0 here.
  EXPECT_EQ(row[2], -1);
  EXPECT_EQ(texts[13], "/data");
  EXPECT_EQ(pendingStarts(), std::vector<std::string>({"5@15.14", "6@15.14"}));

  // A ONETIME schedule stores its period as 0, which sets up the case below: changing only the
  // units to days leaves that 0 in place, and 0 is not a valid period.
  ASSERT_EQ(Run("define schedule standard once peru=onetime").rc, RC_OK);
  // The given values are checked together with the stored ones. The expiration 01/01/2030 is a
  // valid date but lies before the stored start of 01/15/2030, and a duration of one day is not
  // shorter than the stored period of one day.
  const Refusal cases[] = {
      {"update schedule standard nightly", nullptr, RC_SYNTAX, "BQX2031E"},
      {"update schedule standard nightly cmd=\"query status\"", nullptr, RC_SYNTAX, "only valid for administrative"},
      {"update schedule nightly type=admin action=archive", nullptr, RC_SYNTAX, "cannot be given with ACTION"},
      {"update schedule standard missing pri=3", nullptr, RC_NOTFOUND, "Schedule MISSING is not defined"},
      {"update schedule missing type=admin active=yes", nullptr, RC_NOTFOUND, "Administrative schedule MISSING is not"},
      {"update schedule standard once peru=days", nullptr, RC_SYNTAX, "Invalid period - 0"},
      {"update schedule standard nightly dur=1 duru=days", nullptr, RC_SYNTAX, "shorter than the period"},
      {"update schedule standard nightly exp=01/01/2030", nullptr, RC_SYNTAX, "is not before the expiration"},
      {"update schedule standard nightly pri=11", nullptr, RC_SYNTAX, "Invalid priority"},
  };
  ExpectRefused(cases);
  // The priority is still the 2 set by the accepted update, so none of the refused ones was partly
  // applied.
  EXPECT_EQ(ScheduleRow("STANDARD", "NIGHTLY", nullptr)[3], 2);
  EXPECT_EQ(pendingStarts(), std::vector<std::string>({"5@15.14", "6@15.14"}));
}

TEST_F(ScheduleDefinitions, UpdateTurnsAnAdministrativeScheduleOnAndOff) {
  ASSERT_EQ(Run("define schedule status cmd=\"query status\" active=yes").rc, RC_OK);
  Outcome out = Run("update schedule status type=admin active=no");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_TRUE(Contains(out.text, "Administrative schedule STATUS updated")) << out.text;
  // Turning the schedule off removes its association and its pending row but keeps the definition,
  // which the updates below find again.
  EXPECT_TRUE(Rows("Schedule.Assocation", 9, 3).empty());
  EXPECT_TRUE(Rows("Schedule.Pending", 10, 1).empty());
  // Not active already: still a success.
  EXPECT_EQ(Run("update schedule status type=admin active=no").rc, RC_OK);
  // One command both activates the schedule and changes its command text.
  out = Run("update schedule status type=admin active=yes cmd=\"query session\"");
  ASSERT_EQ(out.rc, RC_OK) << out.text;
  EXPECT_EQ(Rows("Schedule.Assocation", 9, 3), std::vector<std::string>({"@ServerCmd@/STATUS/0"}));
  std::vector<std::string> texts;
  ScheduleRow("@ServerCmd@", "STATUS", &texts);
  EXPECT_EQ(texts[13], "query session");
  // Activating an active schedule succeeds as well, just as deactivating an inactive one does.
  EXPECT_EQ(Run("update schedule status type=admin active=yes").rc, RC_OK);
  EXPECT_EQ(Run("update schedule status type=admin cmd=\"frobnicate\"").rc, RC_SYNTAX);
}

TEST_F(ScheduleDefinitions, ExpiredClientActionSchedulesAreDeleted) {
  // OLD and NEW differ only in name and start, ten days back against today, so the start date
  // decides which generated copy has expired.
  ASSERT_EQ(Run("define schedule standard old startd=today-10").rc, RC_OK);
  ASSERT_EQ(Run("define schedule standard new startd=today").rc, RC_OK);
  // Generated names as the client actions make them, with the same rows.
  InTransaction([&](tmTxnDesc* tid) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(tid, "Schedules", &h), 0);
    // DEFINE refuses names that begin with '@', so the generated names have to be inserted through
    // the table calls.
    for (auto [from, to] : {std::pair<const char*, const char*>{"OLD", "@5"}, {"NEW", "@6"}}) {
      ColumnVector row[20] = {};
      row[0] = Str("STANDARD");
      row[1] = Str(from);
      char buffer[TB_ROW_BUFFER_SIZE];
      ASSERT_EQ(tbFetch(h, row, buffer, sizeof buffer), 0);
      // Only the name in the key changes; every other column, the start date among them, is
      // carried over from the fetched row.
      row[1] = Str(to);
      ASSERT_EQ(tbInsert(h, row), 0);
    }
  });
  int32_t count = -1;
  EXPECT_EQ(CsDelGenSchedules(&count), 0);
  EXPECT_EQ(count, 1);
  // @5 is gone because it started ten days ago, while @6 from today stays. OLD has the same start
  // as @5 and also stays, because only schedules with generated names are removed.
  EXPECT_EQ(Rows("Schedules", 20, 2), std::vector<std::string>({"STANDARD/@6", "STANDARD/NEW", "STANDARD/OLD"}));
  EXPECT_EQ(CsDelGenSchedules(&count), 0);
  EXPECT_EQ(count, 0);
  // CLIENTACTDURATION 0 keeps them all.
  ASSERT_EQ(Run("set clientactduration 0").rc, RC_OK);
  EXPECT_EQ(CsDelGenSchedules(&count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Rows("Schedules", 20, 2).size(), 3u);
}

// CsIsValidDuration checks a duration against a period and also normalises both through its
// pointers, so each case states the result and the two values left afterwards.
TEST(ScheduleDurations, TheDurationMustBeShorterThanThePeriod) {
  struct Case {
    int32_t duration, durationUnits, period, periodUnits;
    int valid;
    // Equal lengths are not enough: 60 minutes against 1 hour is refused, 59 passes. A month
    // counts as 30 days, so 29 days pass and 30 do not. With ONETIME units the period becomes 0
    // whatever was given, and an indefinite duration becomes 0 too, but in the refused indefinite
    // case both values stay as they were.
    int32_t storedDuration, storedPeriod;
  } cases[] = {
      {1, csTimeDays, 1, csTimeDays, 0, 1, 1},
      {23, csTimeHours, 1, csTimeDays, 1, 23, 1},
      {59, csTimeMinutes, 1, csTimeHours, 1, 59, 1},
      {60, csTimeMinutes, 1, csTimeHours, 0, 60, 1},
      {999, csTimeDays, 1, csTimeSeconds, 1, 999, 1},  // seconds are not compared
      {5, csTimeSeconds, 1, csTimeHours, 1, 5, 1},
      {3, csTimeDays, 2, csTimeWeeks, 1, 3, 2},
      {1, csTimeIndefinite, 1, csTimeDays, 0, 1, 1},
      {1, csTimeIndefinite, 1, csTimeOnce, 1, 0, 0},
      {999, csTimeDays, 7, csTimeOnce, 1, 999, 0},
      {0, csTimeHours, 1, csTimeDays, 0, 0, 1},
      {1, csTimeHours, 1000, csTimeDays, 0, 1, 1000},
      {29, csTimeDays, 1, csTimeMonths, 1, 29, 1},
      {30, csTimeDays, 1, csTimeMonths, 0, 30, 1},
  };
  for (const Case& c : cases) {
    // The function writes through its pointers, so it works on copies and the case keeps its input
    // for the failure message.
    int32_t duration = c.duration, period = c.period;
    // The period comes first in the call, the reverse of the order in the case table.
    EXPECT_EQ(CsIsValidDuration(&period, c.periodUnits, &duration, c.durationUnits), c.valid)
        << c.duration << " " << c.durationUnits << " / " << c.period << " " << c.periodUnits;
    EXPECT_EQ(duration, c.storedDuration);
    EXPECT_EQ(period, c.storedPeriod);
  }
}

}  // namespace

namespace {

TEST(ScheduleDefinitionsAgent, TheScheduleCommandsAreNotServedInTheStorageAgent) {
  // The role outlives this test, so it is saved here and put back at the end. The checks in
  // between are EXPECTs, which let the code reach that last line even when one fails.
  int saved = pkIsServerRole();
  int rows = 0;
  for (const AdmCommandRow& row : CommandTable) {
    // Rows without an object are skipped first, because strcmp must not be given a null pointer.
    if (row.object == nullptr || std::strcmp(row.object, "SCHEDULE") != 0) continue;
    for (const char* verb : {"DEFINE", "UPDATE", "COPY", "DELETE"}) {
      if (std::strcmp(row.verb, verb) != 0) continue;
      ++rows;
      pkSetServerRole(0);
      // The role is set before each lookup because the handler returned for the same row depends
      // on it: with role 0 the row must resolve to AdmDBCUnsup.
      EXPECT_EQ(admRowHandler(row), AdmDBCUnsup) << verb;
      pkSetServerRole(1);
      EXPECT_NE(admRowHandler(row), AdmNotAvailable) << verb;
    }
  }
  // Guards against an empty pass: had no row matched, the loop would have checked nothing. One row
  // for each of the four verbs is expected.
  EXPECT_EQ(rows, 4);
  pkSetServerRole(saved);
}

}  // namespace
