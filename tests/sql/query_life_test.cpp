// The life of a query through its public calls: creation errors with their
// token, the clamps of Open, the end of the rows, cancel during a sort's
// input and a new Open after it, column names and values, and statements
// run on four threads at once.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/pk_int.h"
#include "sql/sql_int.h"
#include "tests/sql/memory_table.h"
#include "tests/sql/sql_test_support.h"
#include "tests/sql/temp_table_host.h"

namespace {

// A table whose Fetch cancels the query reading it at its third row, as a
// cancel from another thread would arrive in the middle of a scan.
struct CancellingTable {
  // Set by a test once the query exists, and null for a run without cancel. It must be cleared
  // before that query is destroyed, as Fetch passes it on.
  SqlQuery* target = nullptr;
  int rows = 10;
  int fetched = 0;

  int Declare(SqlDatabase* db) {
    // The table object itself is the user data, so it must outlive the database. The fixture
    // destroys the database in TearDown, while its members still exist.
    static const SqlColumnDesc columns[] = {{"N", SQL_TYPE_INTEGER, 0, 0, 0, 0}};
    return sqlDatabase_DeclareBaseTable(db, "ORVA", "SLOW", 1, columns, 0, nullptr, 0, 0, 0, GcDate{2024, 1, 1},
                                        GcTime{}, this, Open, Reset, Fetch, Close);
  }
  // The cursor is the table itself and not a new block, so Close has nothing to free. Two scans at
  // once would share the fetched counter.
  static int Open(void* userData, void*, void** cursor) {
    *cursor = userData;
    static_cast<CancellingTable*>(userData)->fetched = 0;
    return 0;
  }
  static int Reset(void* cursor, void*, SqlValue**, int, int) {
    static_cast<CancellingTable*>(cursor)->fetched = 0;
    return 0;
  }
  static int Fetch(void* cursor, void*, SqlValue** row) {
    auto* t = static_cast<CancellingTable*>(cursor);
    if (t->fetched >= t->rows) return SQL_NO_MORE_ROWS;
    ++t->fetched;
    // The third row is still delivered with return code 0, so only the engine's own check of the
    // cancel can end the scan. The counter then shows how soon it did.
    if (t->fetched == 3 && t->target != nullptr) sqlQuery_Cancel(t->target);
    // Values run downwards, from 10 - 1 = 9 to 0, so ORDER BY N has to reorder them.
    if (row[0] != nullptr) row[0]->vector->SetInteger(row[0], t->rows - t->fetched);
    return 0;
  }
  static void Close(void*, void*) {}
};

struct QueryLifeFixture : ::testing::Test {
  void SetUp() override {
    outtest::InitKernel();
    db = sqlDatabase_Create("ORVA", GcDate{2024, 1, 1}, GcTime{}, nullptr, 0);
    ASSERT_NE(db, nullptr);
    sqltest::TempHost::Declare(db);
    t.columns = {{"A", SQL_TYPE_INTEGER, 0, 0, 0, 0}, {"B", SQL_TYPE_VARCHAR, 10, 0, 1, 0}};
    t.index = {{0, 0}};
    for (int i = 1; i <= 50; ++i) t.rows.push_back({std::to_string(i), i % 2 ? "odd" : "even"});
    ASSERT_EQ(t.Declare(db, "ORVA", "T", 1), 0);
    ASSERT_EQ(slow.Declare(db), 0);
  }
  // Each test must have destroyed its queries by now. The count of live temporary tables is read
  // after the database is gone and must be back to 0.
  void TearDown() override {
    sqlDatabase_Destroy(db);
    EXPECT_EQ(sqltest::TempHost::tablesLive, 0);
  }
  // The schema is given in lower case although the tables are declared under ORVA, so lookups must
  // cope with that. The status area is written by later calls on the query too, and must live as
  // long as it does.
  SqlQuery* Create(const std::string& text, SqlStatusArea* status) {
    return sqlQuery_Create(db, "orva", text.data(), static_cast<int>(text.size()), 0, status, 0);
  }
  // Every row's columns as "a/b", joined by ";".
  static std::string Rows(SqlQuery* query) {
    std::string out;
    // Any non-zero code ends the loop, an error as well as the end of the rows, so callers look at
    // the status when the difference matters.
    while (sqlQuery_Fetch(query) == 0) {
      if (!out.empty()) out += ";";
      for (int c = 0; c < sqlQuery_GetDegree(query); ++c) out += (c ? "/" : "") + sqltest::Text(sqlQuery_GetColumnValue(query, c));
    }
    return out;
  }

  sqltest::MemoryTable t;
  CancellingTable slow;
  SqlDatabase* db = nullptr;
};

TEST_F(QueryLifeFixture, CreationFailuresLeaveNoQueryAndTheirToken) {
  struct Case {
    std::string text;
    int code;
    std::string token;
  } cases[] = {
      {"SELECT ABCDEFGHIJKLMNOPQRS FROM T", SQL_ERR_IDENTIFIER_TOO_LONG, "ABCDEFGHIJKLMNOPQRS"},
      {"SELECT A FROM T WHERE", SQL_ERR_UNEXPECTED_END, ""},
      {"SELECT Q FROM T", SQL_ERR_UNKNOWN_COLUMN_REFERENCE, "Q"},
      {std::string("SELECT A FROM T WHERE B = '") + std::string(70000, 'x') + "'", SQL_ERR_PARSER_STACK_OVERFLOW, ""},
  };
  for (const Case& c : cases) {
    SqlStatusArea status{};
    EXPECT_EQ(Create(c.text, &status), nullptr) << c.code;
    EXPECT_EQ(status.code, c.code);
    // An offset equal to the length of the text is valid for substr, so an error reported at the
    // very end can be compared in the same way.
    EXPECT_EQ(c.text.substr(static_cast<size_t>(status.tokenOffset), static_cast<size_t>(status.tokenLength)),
              c.token);
  }
}

TEST_F(QueryLifeFixture, OpenClampsAndTheEndOfTheRows) {
  SqlStatusArea status{};
  // The schema name is cut to 18 characters and no longer names a declared schema, which is why
  // the statement writes ORVA.T in full. The 41 is the exact length of the statement.
  SqlQuery* query = sqlQuery_Create(db, "ORVA_SCHEMA_OF_25_CHARS", "SELECT A AS X , B FROM ORVA.T WHERE A < 3", 41,
                                    0, &status, 0);
  ASSERT_NE(query, nullptr) << status.code;
  EXPECT_STREQ(query->schemaName, "ORVA_SCHEMA_OF_25_");
  std::string user(70, 'u');
  // Open accepts 30 February, hour 25, the offset 900 and a name of 70 characters. The offset is
  // brought down to 780 and the name is cut to 64.
  ASSERT_EQ(sqlQuery_Open(query, nullptr, GcDate{2024, 2, 30}, GcTime{25, 0, 0, 0}, 900, user.c_str()), 0);
  EXPECT_EQ(query->timeZoneOffset, 780);
  EXPECT_EQ(std::string(query->userName), user.substr(0, 64));
  EXPECT_STREQ(sqlQuery_GetColumnName(query, 0), "X");
  EXPECT_STREQ(sqlQuery_GetColumnName(query, 1), "B");
  EXPECT_EQ(sqlQuery_GetColumnName(query, -1), nullptr);
  EXPECT_EQ(sqlQuery_GetColumnName(query, 2), nullptr);
  SqlValue* first = sqlQuery_GetColumnValue(query, 0);
  EXPECT_EQ(Rows(query), "1/odd;2/even");
  // Fetch refills the same value objects, so a caller who needs a row later must copy it before
  // the next fetch.
  EXPECT_EQ(sqlQuery_GetColumnValue(query, 0), first) << "rows are handed out in place";
  EXPECT_EQ(status.code, SQL_NO_MORE_ROWS);
  EXPECT_EQ(sqlQuery_Fetch(query), -1);
  sqlQuery_Close(query);
  EXPECT_EQ(sqlQuery_Fetch(query), -1);
  EXPECT_EQ(status.code, SQL_ERR_NOT_OPEN);
  // A closed query can be opened again without being created anew. The lower limit of the offset
  // is -779, not the mirror image of 780.
  ASSERT_EQ(sqlQuery_Open(query, nullptr, GcDate{2024, 1, 1}, GcTime{}, -900, "admin"), 0);
  EXPECT_EQ(query->timeZoneOffset, -779);
  EXPECT_EQ(Rows(query), "1/odd;2/even");
  sqlQuery_Destroy(query);
}

TEST_F(QueryLifeFixture, ACancelDuringTheSortsInputStopsItAndOpenRunsAfresh) {
  SqlStatusArea status{};
  SqlQuery* query = Create("SELECT N FROM SLOW ORDER BY N", &status);
  ASSERT_NE(query, nullptr) << status.code;
  slow.target = query;
  // The sort reads its whole input inside Open, so the cancel at the third row makes Open itself
  // fail.
  EXPECT_EQ(sqlQuery_Open(query, nullptr, GcDate{2024, 1, 1}, GcTime{}, 0, "admin"), -1);
  EXPECT_EQ(status.code, SQL_ERR_CANCELLED);
  EXPECT_EQ(slow.fetched, 3) << "the sort stops at the row after the cancel";
  EXPECT_EQ(sqlQuery_Fetch(query), -1);
  slow.target = nullptr;
  // A new Open must clear the earlier cancel, or this run would end at once too.
  ASSERT_EQ(sqlQuery_Open(query, nullptr, GcDate{2024, 1, 1}, GcTime{}, 0, "admin"), 0);
  EXPECT_EQ(Rows(query), "0;1;2;3;4;5;6;7;8;9");
  sqlQuery_Destroy(query);

  // A scan whose rows all fail the WHERE clause still sees the cancel.
  query = Create("SELECT N FROM SLOW WHERE N > 100", &status);
  ASSERT_NE(query, nullptr) << status.code;
  slow.target = query;
  ASSERT_EQ(sqlQuery_Open(query, nullptr, GcDate{2024, 1, 1}, GcTime{}, 0, "admin"), 0);
  // Without a sort the scan runs in Fetch. The values 9, 8 and 7 all fail N > 100, so the cancel
  // has to be noticed between rejected rows and not only when a row is returned.
  EXPECT_EQ(sqlQuery_Fetch(query), -1);
  EXPECT_EQ(status.code, SQL_ERR_CANCELLED);
  EXPECT_EQ(slow.fetched, 3);
  slow.target = nullptr;
  sqlQuery_Destroy(query);

  // A cancel between fetches: the next fetch answers -419.
  query = Create("SELECT A FROM T", &status);
  ASSERT_EQ(sqlQuery_Open(query, nullptr, GcDate{2024, 1, 1}, GcTime{}, 0, "admin"), 0);
  ASSERT_EQ(sqlQuery_Fetch(query), 0);
  sqlQuery_Cancel(query);
  EXPECT_EQ(sqlQuery_Fetch(query), -1);
  EXPECT_EQ(status.code, SQL_ERR_CANCELLED);
  sqlQuery_Destroy(query);
}

TEST_F(QueryLifeFixture, StatementsOnFourThreadsAtOnce) {
  const std::string text = "SELECT B , COUNT(*) , SUM(A) FROM T GROUP BY B ORDER BY B";
  // Sized before the threads start, so the vector never moves and each thread writes only its own
  // element. The database is shared, while query and status belong to one round.
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 25; ++round) {
        SqlStatusArea status{};
        SqlQuery* query = Create(text, &status);
        // A failed creation leaves the thread early, and the comparison after the joins reports
        // it.
        if (query == nullptr) return;
        if (sqlQuery_Open(query, nullptr, GcDate{2024, 1, 1}, GcTime{}, 0, "admin") == 0) results[i] = Rows(query);
        sqlQuery_Destroy(query);
      }
    });
  for (std::thread& th : threads) th.join();
  // Of the values 1 to 50, the 25 even ones sum to 650 and the 25 odd ones to 625.
  for (const std::string& r : results) EXPECT_EQ(r, "even/25/650;odd/25/625");
}

TEST_F(QueryLifeFixture, EveryAllocationFailingInTurnGivesNoMemoryAndLeavesNoBlock) {
  const std::string text =
      "SELECT B , COUNT(*) , MAX(A) FROM T WHERE A > 10 AND B IN ( 'odd' , 'even' ) GROUP BY B ORDER BY 2 DESC , 1";
  // A > 10 keeps 20 rows of each kind, so the counts tie and the second sort key, B, puts even
  // first.
  const std::string expected = "even/20/50;odd/20/49";
  // Taken after SetUp, so the blocks of the database and its tables are part of the baseline.
  const int before = pk::CountLiveBlocks();
  bool completed = false;
  int failures = 0;
  // Each round lets n allocations succeed before one fails, and the first round that needs no more
  // than n completes. The upper limit only keeps a faulty run from going on for ever.
  for (int n = 0; n < 20000 && !completed; ++n) {
    SqlStatusArea status{};
    pk::SetAllocFailAfterForTest(n);
    SqlQuery* query = Create(text, &status);
    std::string rows;
    if (query != nullptr && sqlQuery_Open(query, nullptr, GcDate{2024, 1, 1}, GcTime{}, 0, "admin") == 0)
      rows = Rows(query);
    int code = status.code;
    // The query is null when creation failed, so Destroy has to accept null. The code is copied
    // first, so that nothing done here can change it.
    sqlQuery_Destroy(query);
    pk::SetAllocFailAfterForTest(-1);
    ASSERT_EQ(pk::CountLiveBlocks(), before) << "after failing allocation " << n;
    if (code == SQL_ERR_NO_MEMORY) {
      ++failures;
      continue;
    }
    // A round that doesn't report lack of memory must have run to the end with the right rows, so
    // a swallowed failure that costs rows is caught.
    ASSERT_EQ(code, SQL_NO_MORE_ROWS) << "allocation " << n;
    ASSERT_EQ(rows, expected) << "allocation " << n;
    completed = true;
  }
  EXPECT_TRUE(completed);
  // Guards against a loop that ends too early, for instance if the failures were never triggered.
  EXPECT_GT(failures, 20);
}

}  // namespace
