// The activity log's writer, its retention pass and the summary rows on a
// database formatted in a temporary directory: messages become rows, a full
// database is reported once and its end marked, the retention pass removes
// old rows of both tables when the program's clock has moved on, and two
// summaries of the same second are both kept.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "contract/el.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "table/tb_int.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/database/db_test_support.h"
#include "tests/kernel/out_test_support.h"
#include "tests/command/command_cases.h"
#include "tests/command/command_output.h"
#include "kernel/proc.h"
#include "kernel/tr.h"
#include "tests/sql/sql_test_support.h"
#include "tests/support/test_clock.h"
#include "command/adm_sql.h"
#include "sql/sql.h"

namespace {

using localdb::Str;
using localdb::Text;

// Runs the activity log on a new database and checks the stored rows and the console text. The
// fixture puts a wrapper around the table backend's insert, so a test can make inserts into
// Activity.Log fail with a chosen code while other tables still reach the real backend. Messages
// issued with outMsgf become rows some time later, so the tests poll for them instead of reading
// at once. The last two tests read the rows through QUERY ACTLOG and through SQL.
TbBackendVector g_real{};
// Atomic because the test changes it while the log's writer may be inserting.
std::atomic<int> g_failWith{0};  // the result of every insert into Activity.Log, 0: none
// Counts the refused inserts, so that a test can wait until its messages have really been lost
// before it clears the fault.
std::atomic<int> g_failed{0};

// A refused insert never reaches the real backend, so it leaves no row behind. Rows for
// Activity.Summary pass through even while the fault is set.
int FailingInsert(TableHandle* handle, ColumnVector* row) {
  if (g_failWith.load() != 0 && std::strcmp(handle->name, "Activity.Log") == 0) {
    g_failed.fetch_add(1);
    return g_failWith.load();
  }
  return g_real.insert(handle, row);
}

// The order of set-up and teardown matters: the wrapper is installed before a test starts the
// writer, and the writer is halted before the real backend returns.
class ActivityLog : public admtest::AdmDbFixture {
 protected:
  void SetUp() override {
    AdmDbFixture::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so the failure has to be
    // checked here before going on.
    if (HasFatalFailure()) return;
    ASSERT_EQ(InitEventlogVars(), 0);
    g_real = tbSetBackendVector(nullptr);
    // The copy differs from the real vector in insert alone.
    TbBackendVector wrapped = g_real;
    wrapped.insert = FailingInsert;
    tbSetBackendVector(&wrapped);
    g_failWith = 0;
    g_failed = 0;
    // Issued counts only console text after this mark, so messages from the installation do not
    // disturb the counts.
    mark_ = dbtest::Console::Get().mark();
  }
  void TearDown() override {
    // The writer goes first, since it could otherwise still be inserting while the backend and the
    // database are taken away.
    AdmActivityLogHalt();
    tbSetBackendVector(&g_real);
    elTermEventlogVars();
    // The clock offset goes back to 0, or the five days added by the retention test would carry
    // over into later tests.
    pkSetClockForTest(1, 0);
    AdmDbFixture::TearDown();
  }

  // The rows of Activity.Log whose text holds `text` (any with `number`
  // when it is not 0).
  static int Rows(const char* table, int numberColumn, int number, const std::string& text, int textColumn) {
    int n = 0;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      // A failing ASSERT leaves only the lambda, so the function then returns the count reached so
      // far, 0 at this point.
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      ColumnVector row[22];
      for (;;) {
        // The columns are cleared before each fetch, so nothing from the previous row can be taken
        // for part of the next.
        for (ColumnVector& c : row) c = ColumnVector{};
        if (tbFetchNext(h, row, buffer, sizeof buffer) != 0) break;
        // A null number reads as -1 and so never matches the positive numbers asked for.
        if (number != 0 && tbIntColumn(row[numberColumn], -1) != number) continue;
        if (!text.empty() && Text(row[textColumn]).find(text) == std::string::npos) continue;
        ++n;
      }
    });
    return n;
  }
  // Column 2 holds the message number and column 3 the text; an empty text counts every row with
  // the number.
  static int LogRows(int number, const std::string& text = "") { return Rows("Activity.Log", 2, number, text, 3); }
  int Issued(const char* id) { return zoztest::Occurrences(dbtest::Console::Get().since(mark_), id); }

  size_t mark_ = 0;
};

TEST_F(ActivityLog, MessagesBecomeRowsAndAFullDatabaseIsReportedOnceUntilItEnds) {
  ASSERT_EQ(AdmActivityLogInit(), 0);
  EXPECT_EQ(AdmActivityLogRunning(), 1);
  outMsgf(2068, "FIRST");
  // FIRST must be stored before the fault is switched on, or it could be refused as well.
  ASSERT_TRUE(outtest::PollUntil([] { return LogRows(2068, "FIRST") == 1; }, 3000))
      << "the message is logged" << dbtest::Console::Get().since(mark_);

  g_failWith = TB_DB_FULL;
  outMsgf(2068, "LOST1");
  outMsgf(2068, "LOST2");
  // Both inserts must have been refused before the fault is cleared; clearing it earlier could let
  // a LOST message be stored.
  ASSERT_TRUE(outtest::PollUntil([] { return g_failed.load() >= 2; }));
  g_failWith = 0;
  outMsgf(2068, "AFTER");
  ASSERT_TRUE(outtest::PollUntil([] { return LogRows(2068, "AFTER") == 1; }));
  ASSERT_TRUE(outtest::PollUntil([] { return LogRows(2104) == 1; })) << "the recovery is marked";
  // Two messages were lost but the full database was announced once.
  EXPECT_EQ(Issued("BQX2011E"), 1);
  EXPECT_EQ(LogRows(2011), 0) << "the full database's own message is never logged";
  // Refused messages are dropped and not written later, when inserts work again.
  EXPECT_EQ(LogRows(2068, "LOST"), 0);

  // A retention falling to 0 stops the writer.
  outMsgf(2101);
  ASSERT_TRUE(outtest::PollUntil([] { return AdmActivityLogRunning() == 0; }));
  // The message itself is still stored before the writer ends.
  EXPECT_EQ(LogRows(2101), 1);
}

TEST_F(ActivityLog, TheRetentionPassRemovesOldRowsOfBothTablesOnTheMovedClock) {
  // Both retentions must be above 0: with 0 the writer stops and no summary row is written.
  Vars()->actLogRetention = 2;
  Vars()->summaryRetention = 2;
  ActivitySummary summary{};
  LocalDate(&summary.startTime);
  summary.endTime = summary.startTime;
  summary.number = 7;
  summary.activity = "EXPIRATION";
  summary.successful = 1;
  admLogSummary(summary);
  admLogSummary(summary);  // the same second: the next sequence number
  EXPECT_EQ(Rows("Activity.Summary", 3, 7, "", 4), 2);
  AdmProcSumInfo info{};
  EXPECT_EQ(admGetProcSumInfo(7, summary.startTime, &info), 0);
  EXPECT_EQ(info.successful, 1);
  // No summary was logged for number 8, and the look-up answers 28 instead of returning an empty
  // record.
  EXPECT_EQ(admGetProcSumInfo(8, summary.startTime, &info), 28);

  ASSERT_EQ(AdmActivityLogInit(), 0);
  outMsgf(2068, "OLD");
  ASSERT_TRUE(outtest::PollUntil([] { return LogRows(2068, "OLD") == 1; }));
  // Five days later the pass removes what is older than two days.
  pkSetClockForTest(1, 5LL * 24 * 3600 * 1000);
  // NEW is dated by the moved clock and so falls inside the two days, while OLD is now five days
  // old.
  outMsgf(2068, "NEW");
  // BQX2103I shows that the pass has run; the row counts below mean nothing before it.
  ASSERT_TRUE(outtest::PollUntil([this] { return Issued("BQX2103I") == 1; }, 20000))
      << dbtest::Console::Get().since(mark_);
  EXPECT_EQ(LogRows(2068, "OLD"), 0);
  EXPECT_EQ(LogRows(2068, "NEW"), 1);
  EXPECT_EQ(Rows("Activity.Summary", 3, 7, "", 4), 0);

  // With summary retention 0 no summary row is written.
  Vars()->summaryRetention = 0;
  admLogSummary(summary);
  EXPECT_EQ(Rows("Activity.Summary", 3, 7, "", 4), 0);
}

// Every row of a SELECT over the server's catalogue, columns joined by "/"
// and rows by ";".
std::string Select(const std::string& text) {
  SqlStatusArea status{};
  SqlQuery* q = sqlQuery_Create(admSQLGetDbPointer(), "ORVA", text.data(), static_cast<int>(text.size()), 0,
                                &status, 0);
  // Failures are returned as text, so a comparison in the calling test fails and shows the status
  // code.
  if (q == nullptr) return "create failed " + std::to_string(status.code);
  std::string out;
  if (sqlQuery_Open(q, nullptr, GcDate{2026, 1, 1}, GcTime{}, 0, "ADMIN") == 0) {
    while (sqlQuery_Fetch(q) == 0) {
      if (!out.empty()) out += ";";
      for (int c = 0; c < sqlQuery_GetDegree(q); ++c) {
        SqlValue* v = sqlQuery_GetColumnValue(q, c);
        // A null column is written as NULL, which keeps it apart from an empty string.
        out += (c ? "/" : "") + (v->nullFlag ? std::string("NULL") : sqltest::Text(v));
      }
    }
    sqlQuery_Close(q);
  } else {
    out = "open failed " + std::to_string(status.code);
  }
  // The query is destroyed whether or not the open worked, but closed only after a successful
  // open.
  sqlQuery_Destroy(q);
  return out;
}

// QUERY ACTLOG over rows of a known day: the keyword rules, the range and
// the matches.
TEST_F(ActivityLog, QueryActlogSelectsByRangeOriginatorAndSearch) {
  ASSERT_EQ(procInit(), 0);
  ASSERT_EQ(TrInitMem(), 0);
  TrInitThrd();
  // The times lie on both sides of the minute 10:00, and one row alone comes from a client, so
  // each filter has something to leave out.
  struct Seed {
    int hour, minute, second;
    int number;
    const char* text;
    int originator;
    const char* node;
  } seeds[] = {{9, 59, 0, 2068, "BQX2068I Administrator EARLY registered.", 0, nullptr},
               {10, 0, 30, 2068, "BQX2068I Administrator LATE registered.", 0, nullptr},
               {10, 0, 45, 4961, "BQY4961I Incremental backup finished.", 1, "CLIENT7"},
               {10, 1, 30, 2068, "BQX2068I Administrator AFTER registered.", 0, nullptr},
               {23, 50, 0, 2068, "BQX2068I Administrator LATEST registered.", 0, nullptr}};
  std::vector<std::vector<unsigned char>> dates;
  for (const Seed& seed : seeds) {
    // The year counts from 1900, so 126 is 2026, the day the commands below ask for.
    PackedDate d{126, 3, 4, static_cast<uint8_t>(seed.hour), static_cast<uint8_t>(seed.minute),
                 static_cast<uint8_t>(seed.second)};
    // The first column points into these bytes, so they have to stay alive until the row is
    // inserted.
    dates.emplace_back(PACKED_DATE_LENGTH);
    DateToBytes(d, dates.back().data());
    std::vector<ColumnVector> row(19);
    row[0] = admtest::Bytes(dates.back().data(), PACKED_DATE_LENGTH);
    row[1] = admtest::Int16(0);
    row[2] = localdb::Int32(seed.number);
    row[3] = Str(seed.text);
    row[4] = admtest::Int16(seed.originator);
    if (seed.node != nullptr) {
      // Only the client's row has a session number and a node name; in the other rows both columns
      // stay null.
      row[5] = localdb::Int32(12);
      row[7] = Str(seed.node);
    }
    Insert("Activity.Log", row);
  }
  // Declared outside the lambda because admCleanupTxn needs the last command after all runs are
  // over.
  admCmdDesc command{};
  // The output holds tables: read as the administrative clients show it.
  auto run = [&](const std::string& text, const char* admin) {
    command = admCmdDesc{};
    OutputStream* stream = outtest::Open(0, 1);
    command.outputStream = stream;
    command.commandText = text.c_str();
    command.commandLength = static_cast<int32_t>(text.size());
    std::snprintf(command.adminName, sizeof command.adminName, "%s", admin);
    schedtest::Outcome out;
    out.rc = admCommand(&command, 0, 1, 0, 0);
    // The output is flushed with the command's result before it is read, and the stream is closed
    // only after the reading.
    outFlush(stream, 0, out.rc);
    out.text = cmdtest::ReadOutput(stream);
    outCloseStream(stream);
    // The command outlives the stream, so the pointer to the closed stream must not remain in it.
    command.outputStream = nullptr;
    return out;
  };
  const std::string day = " begindate=03/04/2026 enddate=03/04/2026";
  // SEARCH looks at the node name too and ignores case: client7 finds the row whose text never
  // mentions CLIENT7. In the case that finds nothing, each filter matches some row, but no row
  // matches both, as the backup message came from a client.
  cmdtest::RunCases(
      {
          {"query actlog begintime=10:00 endtime=10:00" + day, RC_OK, "LATE"},
          {"query actlog begintime=10:00 endtime=10:00 msgno=4961" + day, RC_OK, "Incremental"},
          {"query actlog begintime=09:00 endtime=11:00 search=client7" + day, RC_OK, "CLIENT7"},
          {"query actlog begintime=09:00 endtime=11:00 originator=client nodename=client*" + day, RC_OK,
           "Session: 12"},
          {"query actlog begintime=09:00 endtime=11:00 originator=server search=incremental" + day, RC_NOTFOUND,
           "BQX2034E"},
          {"query actlog nodename=client7", RC_SYNTAX, "BQX2020E"},
          {"query actlog begintime=11:00 endtime=10:00" + day, RC_SYNTAX, "BQX2171E"},
          {"query actlog begindate=13/45/2026", RC_SYNTAX, "BQX2165E"},
          {"query actlog msgno=20x", RC_SYNTAX, "BQX2169E"},
          {"query actlog originator=nobody", RC_SYNTAX, "BQX2020E"},
          {"query actlog extra", RC_SYNTAX, "BQX2023E"},
      },
      run);
  // ENDTIME=10:00 reaches 10:00:59, not beyond; BEGINTIME=10:00 starts there.
  schedtest::Outcome out = run("query actlog begintime=10:00 endtime=10:00" + day, "SERVER_CONSOLE");
  // EARLY at 09:59:00 and AFTER at 10:01:30 fall just outside the minute, while the backup message
  // at 10:00:45 is inside.
  EXPECT_EQ(out.text.find("EARLY"), std::string::npos) << out.text;
  EXPECT_EQ(out.text.find("AFTER"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("Incremental"), std::string::npos) << out.text;

  // Twenty minutes after midnight the last hour began the day before, with
  // or without a time relative to now.
  ASSERT_TRUE(zoztest::ClockAt({126, 3, 5, 0, 20, 0}));
  // At 00:20 on 5 March one hour back is 23:20 on 4 March, so LATEST at 23:50 is found and AFTER
  // at 10:01:30 is not; all four spellings give this range.
  for (const char* text : {"query actlog", "query actlog begintime=-1", "query actlog begintime=now-1:00",
                           "query actlog begintime=-1 endtime=now"}) {
    out = run(text, "SERVER_CONSOLE");
    EXPECT_EQ(out.rc, RC_OK) << text << "\n" << out.text;
    EXPECT_NE(out.text.find("LATEST"), std::string::npos) << text << "\n" << out.text;
    EXPECT_EQ(out.text.find("AFTER"), std::string::npos) << text << "\n" << out.text;
  }
  admCleanupTxn(&command);
}

TEST_F(ActivityLog, TheSqlTablesShowTheRows) {
  ASSERT_EQ(AdmInitSQL(), 0);
  ASSERT_EQ(AdmActivityLogInit(), 0);
  outMsgf(2068, "SQLROW");
  ASSERT_TRUE(outtest::PollUntil([] { return LogRows(2068, "SQLROW") == 1; }));
  EXPECT_EQ(Select("SELECT MSGNO, SEVERITY, ORIGINATOR, NODENAME FROM ACTLOG WHERE MSGNO = 2068"),
            "2068/I/SERVER              /NULL");
  // Without a retention above 0 admLogSummary would write nothing and the second SELECT would come
  // back empty.
  Vars()->summaryRetention = 1;
  ActivitySummary summary{};
  LocalDate(&summary.startTime);
  summary.endTime = summary.startTime;
  summary.number = 9;
  summary.activity = "MIGRATION";
  // The two halves make 1 * 4294967296 + 5 = 4294967301, a value that a 32-bit column could not
  // show.
  summary.bytes.hi = 1;
  summary.bytes.lo = 5;
  admLogSummary(summary);
  // Number and start time stay the same, so this second call also shows that the failed and the
  // successful summary are kept as two rows.
  summary.successful = 1;
  admLogSummary(summary);
  // YES for a success, NO for a failure.
  EXPECT_EQ(Select("SELECT ACTIVITY, BYTES, SUCCESSFUL FROM SUMMARY WHERE NUMBER = 9"),
            "MIGRATION/4294967301/NO;MIGRATION/4294967301/YES");
}

}  // namespace
