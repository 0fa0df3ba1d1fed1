// The activity log's writer, its retention pass and the summary rows on a
// database formatted in a temporary directory: messages become rows, a full
// database is reported once and its end marked, the retention pass removes
// old rows of both tables when the program's clock has moved on, and two
// summaries of the same second are both kept.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "command/adm.h"
#include "command/el.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "table/tb_int.h"
#include "tests/command/adm_db_fixture.h"
#include "tests/database/db_test_support.h"
#include "tests/kernel/out_test_support.h"
#include "tests/sql/sql_test_support.h"
#include "command/adm_sql.h"
#include "sql/sql.h"

namespace {

using localdb::Str;
using localdb::Text;

TbBackendVector g_real{};
std::atomic<int> g_failWith{0};  // the result of every insert into Activity.Log, 0: none
std::atomic<int> g_failed{0};

int FailingInsert(TableHandle* handle, ColumnVector* row) {
  if (g_failWith.load() != 0 && std::strcmp(handle->name, "Activity.Log") == 0) {
    g_failed.fetch_add(1);
    return g_failWith.load();
  }
  return g_real.insert(handle, row);
}

class ActivityLog : public admtest::AdmDbFixture {
 protected:
  void SetUp() override {
    AdmDbFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(InitEventlogVars(), 0);
    g_real = tbSetBackendVector(nullptr);
    TbBackendVector wrapped = g_real;
    wrapped.insert = FailingInsert;
    tbSetBackendVector(&wrapped);
    g_failWith = 0;
    g_failed = 0;
    mark_ = dbtest::Console::Get().mark();
  }
  void TearDown() override {
    AdmActivityLogHalt();
    tbSetBackendVector(&g_real);
    elTermEventlogVars();
    pkSetClockForTest(1, 0);
    AdmDbFixture::TearDown();
  }

  // The rows of Activity.Log whose text holds `text` (any with `number`
  // when it is not 0).
  static int Rows(const char* table, int numberColumn, int number, const std::string& text, int textColumn) {
    int n = 0;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, table, &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      ColumnVector row[22];
      for (;;) {
        for (ColumnVector& c : row) c = ColumnVector{};
        if (tbFetchNext(h, row, buffer, sizeof buffer) != 0) break;
        if (number != 0 && tbIntColumn(row[numberColumn], -1) != number) continue;
        if (!text.empty() && Text(row[textColumn]).find(text) == std::string::npos) continue;
        ++n;
      }
    });
    return n;
  }
  static int LogRows(int number, const std::string& text = "") { return Rows("Activity.Log", 2, number, text, 3); }
  int Issued(const char* id) { return zoztest::Occurrences(dbtest::Console::Get().since(mark_), id); }

  size_t mark_ = 0;
};

TEST_F(ActivityLog, MessagesBecomeRowsAndAFullDatabaseIsReportedOnceUntilItEnds) {
  ASSERT_EQ(AdmActivityLogInit(), 0);
  EXPECT_EQ(AdmActivityLogRunning(), 1);
  outMsgf(2068, "FIRST");
  ASSERT_TRUE(outtest::PollUntil([] { return LogRows(2068, "FIRST") == 1; }, 3000))
      << "the message is logged" << dbtest::Console::Get().since(mark_);

  g_failWith = TB_DB_FULL;
  outMsgf(2068, "LOST1");
  outMsgf(2068, "LOST2");
  ASSERT_TRUE(outtest::PollUntil([] { return g_failed.load() >= 2; }));
  g_failWith = 0;
  outMsgf(2068, "AFTER");
  ASSERT_TRUE(outtest::PollUntil([] { return LogRows(2068, "AFTER") == 1; }));
  ASSERT_TRUE(outtest::PollUntil([] { return LogRows(2104) == 1; })) << "the recovery is marked";
  EXPECT_EQ(Issued("BQX2011E"), 1);
  EXPECT_EQ(LogRows(2011), 0) << "the full database's own message is never logged";
  EXPECT_EQ(LogRows(2068, "LOST"), 0);

  // A retention falling to 0 stops the writer.
  outMsgf(2101);
  ASSERT_TRUE(outtest::PollUntil([] { return AdmActivityLogRunning() == 0; }));
  EXPECT_EQ(LogRows(2101), 1);
}

TEST_F(ActivityLog, TheRetentionPassRemovesOldRowsOfBothTablesOnTheMovedClock) {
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
  EXPECT_EQ(admGetProcSumInfo(8, summary.startTime, &info), 28);

  ASSERT_EQ(AdmActivityLogInit(), 0);
  outMsgf(2068, "OLD");
  ASSERT_TRUE(outtest::PollUntil([] { return LogRows(2068, "OLD") == 1; }));
  // Five days later the pass removes what is older than two days.
  pkSetClockForTest(1, 5LL * 24 * 3600 * 1000);
  outMsgf(2068, "NEW");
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
  if (q == nullptr) return "create failed " + std::to_string(status.code);
  std::string out;
  if (sqlQuery_Open(q, nullptr, GcDate{2026, 1, 1}, GcTime{}, 0, "ADMIN") == 0) {
    while (sqlQuery_Fetch(q) == 0) {
      if (!out.empty()) out += ";";
      for (int c = 0; c < sqlQuery_GetDegree(q); ++c) {
        SqlValue* v = sqlQuery_GetColumnValue(q, c);
        out += (c ? "/" : "") + (v->nullFlag ? std::string("NULL") : sqltest::Text(v));
      }
    }
    sqlQuery_Close(q);
  } else {
    out = "open failed " + std::to_string(status.code);
  }
  sqlQuery_Destroy(q);
  return out;
}

TEST_F(ActivityLog, TheSqlTablesShowTheRows) {
  ASSERT_EQ(AdmInitSQL(), 0);
  ASSERT_EQ(AdmActivityLogInit(), 0);
  outMsgf(2068, "SQLROW");
  ASSERT_TRUE(outtest::PollUntil([] { return LogRows(2068, "SQLROW") == 1; }));
  EXPECT_EQ(Select("SELECT MSGNO, SEVERITY, ORIGINATOR, NODENAME FROM ACTLOG WHERE MSGNO = 2068"),
            "2068/I/SERVER              /NULL");
  Vars()->summaryRetention = 1;
  ActivitySummary summary{};
  LocalDate(&summary.startTime);
  summary.endTime = summary.startTime;
  summary.number = 9;
  summary.activity = "MIGRATION";
  summary.bytes.hi = 1;
  summary.bytes.lo = 5;
  admLogSummary(summary);
  summary.successful = 1;
  admLogSummary(summary);
  // YES for a success, NO for a failure.
  EXPECT_EQ(Select("SELECT ACTIVITY, BYTES, SUCCESSFUL FROM SUMMARY WHERE NUMBER = 9"),
            "MIGRATION/4294967301/NO;MIGRATION/4294967301/YES");
}

}  // namespace
