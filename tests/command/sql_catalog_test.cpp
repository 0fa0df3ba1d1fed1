// The SQL catalogue of the server role and its temporary tables over the
// table interface's, on a local database in the test's process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "command/adm_sql.h"
#include "kernel/out.h"
#include "tests/command/command_output.h"
#include "tests/kernel/out_test_support.h"
#include "tests/kernel/source_messages.h"
#include "tests/sql/memory_table.h"
#include "tests/sql/sql_test_support.h"
#include "tests/table/local_db_fixture.h"
#include "tests/command/authority_rows.h"

namespace {

// Gives each test a small database of its own with the table T, wired to the AdmSqlTempTable
// functions, so sorting and grouping run through them. Tests of the server's catalogue pass that
// database to Run instead.
class SqlCatalogTest : public localdb::LocalDbFixture {
 protected:
  void SetUp() override {
    localdb::LocalDbFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that method, so it has to be asked for
    // here before going on.
    if (HasFatalFailure()) return;
    db = sqlDatabase_Create("ORVA", GcDate{2024, 1, 1}, GcTime{}, nullptr, 0);
    ASSERT_NE(db, nullptr);
    sqlDatabase_DeclareTempTables(db, AdmSqlTempTable_Create, AdmSqlTempTable_MakeEmpty, AdmSqlTempTable_Insert,
                                  AdmSqlTempTable_Freeze, AdmSqlTempTable_Reset, AdmSqlTempTable_Fetch,
                                  AdmSqlTempTable_Destroy);
    t.columns = {{"NAME", SQL_TYPE_VARCHAR, 20, 0, 1, 0},
                 {"N", SQL_TYPE_INTEGER, 0, 0, 1, 0},
                 {"AMOUNT", SQL_TYPE_DECIMAL, 9, 2, 1, 0},
                 {"WHEN_DONE", SQL_TYPE_TIMESTAMP, 0, 0, 1, 0}};
    // The text "\x01" stands for NULL. The rows hold one exact duplicate (b, 2), two different
    // rows named a, and a NULL each in AMOUNT and WHEN_DONE, which is what the sort, DISTINCT and
    // GROUP BY cases need.
    t.rows = {{"b", "2", "1.50", "2024-01-02 10:00:00"}, {"a", "3", "-2.25", "2024-01-01 09:00:00"},
              {"b", "2", "1.50", "2024-01-02 10:00:00"}, {"c", "1", "\x01", "2023-12-31 23:59:59"},
              {"a", "5", "10.00", "\x01"}};
    ASSERT_EQ(t.Declare(db, "ORVA", "T"), 0);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and then db may still be null.
    if (db != nullptr) sqlDatabase_Destroy(db);
    localdb::LocalDbFixture::TearDown();
  }

  // Every row's columns as "a/b", joined by ";"; the status code after.
  std::string Run(SqlDatabase* database, const std::string& text, int* code = nullptr) {
    // The query keeps using this area after its creation: the code read at the end comes from the
    // last fetch. It must therefore live until the query is destroyed.
    SqlStatusArea status{};
    SqlQuery* q = sqlQuery_Create(database, "ORVA", text.data(), static_cast<int>(text.size()), 0, &status, 0);
    if (q == nullptr) {
      if (code != nullptr) *code = status.code;
      return "create failed " + std::to_string(status.code);
    }
    std::string out;
    // A failed open leaves the returned text empty, just as a result without rows does; only the
    // code tells the two apart.
    if (sqlQuery_Open(q, nullptr, GcDate{2024, 1, 1}, GcTime{}, 0, "ADMIN") == 0) {
      while (sqlQuery_Fetch(q) == 0) {
        if (!out.empty()) out += ";";
        for (int c = 0; c < sqlQuery_GetDegree(q); ++c)
          {
          SqlValue* v = sqlQuery_GetColumnValue(q, c);
          out += (c ? "/" : "") + (v->nullFlag ? std::string("NULL") : sqltest::Text(v));
        }
      }
      sqlQuery_Close(q);
    }
    // A query read to its end leaves 100, no more rows, so callers expect 100 and not 0 after a
    // good run.
    if (code != nullptr) *code = status.code;
    sqlQuery_Destroy(q);
    return out;
  }

  // The table's rows live here, in a member, so they are still there when TearDown destroys the
  // database that reads them.
  sqltest::MemoryTable t;
  SqlDatabase* db = nullptr;
};

// Sorting, grouping and duplicate removal go through the temporary tables:
// rows come back in key order, with duplicates eliminated or kept.
TEST_F(SqlCatalogTest, SortsGroupsAndDistinctRowsThroughTemporaryTables) {
  struct Case {
    const char* statement;
    const char* rows;
  } cases[] = {
      {"SELECT NAME, N FROM T ORDER BY NAME, N", "a/3;a/5;b/2;b/2;c/1"},
      {"SELECT NAME, N FROM T ORDER BY N DESC", "a/5;a/3;b/2;b/2;c/1"},
      {"SELECT DISTINCT NAME, N FROM T ORDER BY NAME", "a/3;a/5;b/2;c/1"},
      {"SELECT DISTINCT NAME FROM T ORDER BY 1 DESC", "c;b;a"},
      {"SELECT N, N * -1.5E0 AS F FROM T ORDER BY F",
       "5/-7.50000000000000E+000;3/-4.50000000000000E+000;2/-3.00000000000000E+000;2/-3.00000000000000E+000;1/-1.50000000000000E+000"},
      {"SELECT AMOUNT FROM T WHERE AMOUNT < 0 OR AMOUNT > 5 ORDER BY AMOUNT DESC", "10.00;-2.25"},
      {"SELECT NAME, COUNT(*) FROM T GROUP BY NAME", "a/2;b/2;c/1"},
      {"SELECT AMOUNT FROM T ORDER BY AMOUNT", "NULL;-2.25;1.50;1.50;10.00"},
      {"SELECT N, WHEN_DONE FROM T ORDER BY WHEN_DONE DESC",
       "2/2024-01-02 10:00:00.000000;2/2024-01-02 10:00:00.000000;3/2024-01-01 09:00:00.000000;1/2023-12-31 23:59:59.000000;5/NULL"},
      {"SELECT COUNT(DISTINCT AMOUNT) FROM T", "3"},
  };
  // NULL ranks below every value in these cases: it comes first in ascending AMOUNT and last in
  // descending WHEN_DONE. COUNT(DISTINCT AMOUNT) gives 3, for -2.25, 1.50 and 10.00: the second
  // 1.50 is a duplicate and NULL is not counted.
  for (const Case& c : cases) {
    int code = 0;
    std::string rows = Run(db, c.statement, &code);
    EXPECT_EQ(code, 100) << c.statement;
    EXPECT_EQ(rows, c.rows) << c.statement;
  }
}

// A temporary table that keeps duplicates holds its rows in memory up to a
// bound and then moves them to its B-tree: the order is the B-tree's either
// way, whether every row stays in memory, none does, or the bound is passed
// half way.
TEST_F(SqlCatalogTest, SortsAndGroupsAlikeInMemoryAndPastTheMemoryBound) {
  sqltest::MemoryTable big;
  big.columns = {{"K", SQL_TYPE_INTEGER, 0, 0, 0, 0},
                 {"NAME", SQL_TYPE_VARCHAR, 20, 0, 1, 0},
                 {"N", SQL_TYPE_INTEGER, 0, 0, 1, 0}};
  big.index = {{0, 0}};
  std::vector<std::string> expected;
  // Row k = 1 gets the name n19 (7919 % 50) and N = 229 (729 - 500). Rows k, k + 1000 and k + 2000
  // share their N and, unless one is a multiple of 17 and so NULL, their name. The sorts below
  // thus meet real ties. The largest product, 2999 * 104729, still fits an int.
  for (int k = 0; k < 3000; ++k) {
    std::string name = k % 17 == 0 ? "\x01" : "n" + std::to_string((k * 7919) % 50);
    std::string n = std::to_string((k * 104729) % 1000 - 500);
    big.rows.push_back({std::to_string(k), name, n});
  }
  ASSERT_EQ(big.Declare(db, "ORVA", "BIG"), 0);
  const char* statements[] = {
      "SELECT NAME, N, K FROM BIG ORDER BY NAME DESC, N",
      "SELECT N, K FROM BIG ORDER BY N, K DESC",
      "SELECT NAME, COUNT(*), MIN(N), MAX(K) FROM BIG GROUP BY NAME",
  };
  for (const char* text : statements) {
    std::vector<std::string> answers;
    // 16 MB keeps all 3000 rows in memory, 0 keeps none, and 20000 bytes is passed on the way.
    for (size_t bound : {size_t{16} << 20, size_t{0}, size_t{20000}}) {
      // The setter returns the bound that was in force; it is put back right after the run, so
      // that no other query works with the test's value.
      size_t before = AdmSqlTempTableSetMemoryBoundForTest(bound);
      int code = 0;
      answers.push_back(Run(db, text, &code));
      AdmSqlTempTableSetMemoryBoundForTest(before);
      EXPECT_EQ(code, 100) << text << " bound " << bound;
    }
    // Three empty answers would agree with each other as well, so the comparison below needs this
    // check first.
    EXPECT_FALSE(answers[0].empty()) << text;
    // K is among the selected columns, so rows with equal sort keys must come out in the same
    // order too, not just the keys.
    EXPECT_EQ(answers[1], answers[0]) << text << ": every row in the B-tree";
    EXPECT_EQ(answers[2], answers[0]) << text << ": the bound passed half way";
  }
  // The first order by hand: names descending with NULL last, then N.
  std::vector<std::pair<std::string, int>> rows;
  for (const auto& r : big.rows) rows.push_back({r[1], std::stoi(r[2])});
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    bool an = a.first == "\x01", bn = b.first == "\x01";
    // When just one of the two is NULL, a goes first exactly if b is the NULL one. Names compare
    // as text, so n7 comes before n19 in descending order.
    if (an != bn) return bn;
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  // K is left out here: std::sort does not keep the order of equal elements, and rows equal in
  // NAME and N print alike whichever comes first.
  std::string sorted = Run(db, "SELECT NAME, N FROM BIG ORDER BY NAME DESC, N");
  std::string wanted;
  for (const auto& r : rows) wanted += (wanted.empty() ? "" : ";") + (r.first == "\x01" ? std::string("NULL") : r.first) + "/" + std::to_string(r.second);
  EXPECT_EQ(sorted, wanted);
}

// Walks one table through its phases: insert until frozen, then reset and fetch, then emptied for
// inserting again. A call in the wrong phase gives -417.
TEST_F(SqlCatalogTest, TemporaryTablePhasesDuplicatesAndTheRowLimit) {
  SqlStatusArea status{};
  const std::string text = "SELECT NAME, N FROM T";
  SqlQuery* q = sqlQuery_Create(db, "ORVA", text.data(), static_cast<int>(text.size()), 0, &status, 0);
  ASSERT_NE(q, nullptr);
  // The query is never opened; it only lends two values of the right types, which serve both as
  // column descriptions and as row buffer. It must stay alive until the tables using them are
  // destroyed.
  SqlValue* values[2] = {sqlQuery_GetColumnValue(q, 0), sqlQuery_GetColumnValue(q, 1)};
  // Only column 0, NAME, is the key, so the rows x/1 and x/2 are duplicates of each other although
  // N differs.
  SqlIndexDesc key[1] = {{0, 0}};
  for (int unique : {1, 0}) {
    void* h = nullptr;
    ASSERT_EQ(AdmSqlTempTable_Create(2, values, 1, key, unique, &h), 0);
    // Starts at -1 so that the 0 expected below can only have come from the insert.
    int duplicate = -1;
    ASSERT_EQ(sqltest::FromText(values[0], "x"), 0);
    ASSERT_EQ(sqltest::FromText(values[1], "1"), 0);
    EXPECT_EQ(AdmSqlTempTable_Fetch(h, values), -417);  // not frozen
    EXPECT_EQ(AdmSqlTempTable_Insert(h, values, &duplicate), 0);
    EXPECT_EQ(duplicate, 0);
    ASSERT_EQ(sqltest::FromText(values[1], "2"), 0);
    // With unique set, the second row is dropped but the call still returns 0; just the flag
    // reports the duplicate. Without it, the row is stored and the flag stays 0.
    EXPECT_EQ(AdmSqlTempTable_Insert(h, values, &duplicate), 0);
    EXPECT_EQ(duplicate, unique);
    EXPECT_EQ(AdmSqlTempTable_Freeze(h), 0);
    EXPECT_EQ(AdmSqlTempTable_Freeze(h), -417);
    EXPECT_EQ(AdmSqlTempTable_Insert(h, values, &duplicate), -417);
    ASSERT_EQ(AdmSqlTempTable_Reset(h), 0);
    std::string rows;
    while (AdmSqlTempTable_Fetch(h, values) == 0) rows += sqltest::Text(values[0]) + sqltest::Text(values[1]) + ";";
    EXPECT_EQ(rows, unique ? "x1;" : "x1;x2;");
    // The loop above already met the end; asking once more must give the same 100.
    EXPECT_EQ(AdmSqlTempTable_Fetch(h, values), 100);
    AdmSqlTempTable_MakeEmpty(h);
    // The table was frozen before, so an accepted insert proves that emptying it reopened the
    // insert phase.
    EXPECT_EQ(AdmSqlTempTable_Insert(h, values, &duplicate), 0);
    AdmSqlTempTable_Destroy(h);
  }
  void* h = nullptr;
  // Refused are a table without columns, a key of three columns over two, and a missing key
  // description.
  EXPECT_EQ(AdmSqlTempTable_Create(0, values, 1, key, 1, &h), -415);
  EXPECT_EQ(AdmSqlTempTable_Create(2, values, 3, key, 1, &h), -415);
  EXPECT_EQ(AdmSqlTempTable_Create(2, values, 1, nullptr, 1, &h), -415);
  sqlQuery_Destroy(q);

  // Texts of 1,950 bytes together are refused.
  std::string wide = "SELECT CAST(NAME AS VARCHAR(1000)), CAST(NAME AS VARCHAR(1000)) FROM T";
  // NAME itself is declared with 20 characters; the casts give columns wide enough for the texts
  // of 975 bytes below.
  q = sqlQuery_Create(db, "ORVA", wide.data(), static_cast<int>(wide.size()), 0, &status, 0);
  ASSERT_NE(q, nullptr);
  SqlValue* two[2] = {sqlQuery_GetColumnValue(q, 0), sqlQuery_GetColumnValue(q, 1)};
  ASSERT_EQ(AdmSqlTempTable_Create(2, two, 1, key, 1, &h), 0);
  int duplicate = 0;
  ASSERT_EQ(sqltest::FromText(two[0], std::string(975, 'a')), 0);
  ASSERT_EQ(sqltest::FromText(two[1], std::string(974, 'b')), 0);
  // 975 + 974 = 1949 bytes, the longest row that is still accepted.
  EXPECT_EQ(AdmSqlTempTable_Insert(h, two, &duplicate), 0);
  ASSERT_EQ(sqltest::FromText(two[1], std::string(975, 'b')), 0);
  // One byte more makes 1950. The key also repeats the first row's, yet the answer is the error
  // and not the duplicate flag.
  EXPECT_EQ(AdmSqlTempTable_Insert(h, two, &duplicate), -417);
  AdmSqlTempTable_Destroy(h);
  sqlQuery_Destroy(q);
}

// The server's catalogue: 47 tables of the command processor, the 5 of
// the device layer, the 4 of the SAN layer and the 13 of disaster-recovery
// planning (the stanza names: 29 rows); one whose owner is not built
// answers that it is not available instead of returning nothing.
TEST_F(SqlCatalogTest, TheServerCatalogueDeclaresEveryTable) {
  // Sets up the server's own database, which is separate from the fixture's db; the queries below
  // run on that one.
  ASSERT_EQ(AdmInitSQL(), 0);
  SqlDatabase* server = admSQLGetDbPointer();
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(AdmSQLDeclaredTableCount(), 47);
  int code = 0;
  // 47 + 5 + 4 + 13 = 69. The count changes with each table that a layer adds or removes, and the
  // 47 above if it is one of the command processor's.
  EXPECT_EQ(Run(server, "SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABSCHEMA = 'ORVA'", &code), "69");
  EXPECT_EQ(Run(server, "SELECT COUNT(*) FROM RVXSTANZA", &code), "29");
  EXPECT_EQ(Run(server, "SELECT COUNT(*) FROM SYSCAT.COLUMNS WHERE TABNAME = 'RVXMACHINE'", &code), "9");
  for (int i = 0; i < AdmSQLDeclaredTableCount(); ++i) {
    const std::string name = AdmSQLDeclaredTableName(i);
    // Tables that are available are passed over; this loop only checks that the others answer with
    // -411 instead of an empty result.
    if (AdmSQLTableIsAvailable(i)) continue;
    Run(server, "SELECT * FROM " + name, &code);
    EXPECT_EQ(code, -411) << name;
  }
  // Every remark of the catalogue has its text: the tables', the columns'
  // and the enumerated types'.
  for (const char* query : {"SELECT TABNAME, REMARKS FROM SYSCAT.TABLES",
                            "SELECT TABNAME, COLNAME, REMARKS FROM SYSCAT.COLUMNS",
                            "SELECT TYPENAME, REMARKS FROM SYSCAT.ENUMTYPES"}) {
    const std::string rows = Run(server, query, &code);
    EXPECT_FALSE(rows.empty()) << query;
    // Looks for the placeholder text in the joined rows and reports each place as a failure with
    // its whole row, so one run names every missing remark.
    size_t at = rows.find("not available");
    while (at != std::string::npos) {
      const size_t begin = rows.rfind(';', at);
      const size_t end = rows.find(';', at);
      // A hit in the first row has no ';' before it and one in the last row none behind it. In the
      // first row begin is npos, the largest size_t, so end - begin - 1 wraps round to end, which
      // is the right length from position 0.
      ADD_FAILURE() << query << ": " << rows.substr(begin == std::string::npos ? 0 : begin + 1,
                                                    end == std::string::npos ? std::string::npos : end - begin - 1);
      at = rows.find("not available", at + 1);
    }
  }
  EXPECT_EQ(AdmInitSQL(), 0);  // once only
  EXPECT_EQ(admSQLGetDbPointer(), server);
}

TEST(SqlFrontEnd, TranslatesEscapesAndCodes) {
  char buffer[64];
  // The length is passed by hand and counts the braces but no NUL: 16 for this text. It has to be
  // changed together with the literal.
  EXPECT_STREQ(PreProcessQuery("{d '2003-12-31'}", 16, buffer, sizeof buffer), "DATE '2003-12-31'");
  EXPECT_STREQ(PreProcessQuery("{ts '2003-12-31 10:00:00'}", 26, buffer, sizeof buffer),
               "TIMESTAMP '2003-12-31 10:00:00'");
  EXPECT_STREQ(PreProcessQuery("{t '10:00'}", 11, buffer, sizeof buffer), "TIME '10:00'");
  // Only "{fn" and the closing brace are dropped, so the blank after "fn" stays in front of the
  // result.
  EXPECT_STREQ(PreProcessQuery("{fn UCASE(x)}", 13, buffer, sizeof buffer), " UCASE(x)");
  // The text has 8 characters and needs a ninth byte for its NUL, so a buffer of 8 is refused
  // instead of cutting the text.
  EXPECT_EQ(PreProcessQuery("SELECT 1", 8, buffer, 8), nullptr);  // does not fit
  EXPECT_EQ(PreProcessQuery(nullptr, 0, buffer, 8), nullptr);
  struct {
    int sql, rc;
  } codes[] = {{0, 0}, {100, 0}, {-411, 26}, {-352, 26}, {-343, 28}, {-344, 3}, {-301, 3},
               {-200, 5}, {-419, 4}, {-302, 4}};
  // Several SQL codes share one command code, such as -411 and -352 with 26, and 100 counts as
  // success like 0.
  for (auto c : codes) EXPECT_EQ(admTranslateSqlRc(c.sql), c.rc) << c.sql;
}

}  // namespace

namespace {

// SELECT and the SQL settings run as commands, on the server's catalogue.
class SqlCommandTest : public SqlCatalogTest {
 protected:
  SqlCommandTest() : service_(srcmsg::WithSourceMessages(srcmsg::NumbersUpTo(29316))) {}
  void SetUp() override {
    ASSERT_TRUE(service_.ok()) << service_.compilerOutput();
    SqlCatalogTest::SetUp();
    if (HasFatalFailure()) return;
    // The console administrator with system authority; ADMIN1 without any.
    authrows::Register("SERVER_CONSOLE", 1, authrows::kSystem);
    authrows::Register("ADMIN1", 2, authrows::kNone);
    ASSERT_EQ(AdmInitSQL(), 0);
    // The session hangs on command_, which all calls of Command share, so settings and cursors
    // last from one command to the next within a test.
    command_.sqlSession = admCreateSQLSession(1);
    ASSERT_NE(command_.sqlSession, nullptr);
  }
  void TearDown() override {
    // The transaction is cleaned up first, while the session it may have used still exists.
    admCleanupTxn(&command_);
    admDestroySQLSession(command_.sqlSession);
    SqlCatalogTest::TearDown();
  }
  struct Outcome {
    int rc = -1;
    std::string text;
  };
  // Runs one command on an output stream of its own, so the returned text holds nothing from
  // earlier commands. The descriptor only points at the caller's text, which therefore has to last
  // until the call returns. A prompt of 1 marks the command as not confirmed.
  Outcome Command(const std::string& text, int prompt = 0) {
    OutputStream* stream = outtest::Open(0, 1);
    command_.outputStream = stream;
    command_.commandText = text.c_str();
    command_.commandLength = static_cast<int32_t>(text.size());
    std::snprintf(command_.adminName, sizeof command_.adminName, "%s", admin_.c_str());
    command_.operatorAuthority = 1;
    Outcome out;
    out.rc = admCommand(&command_, 0, 1, prompt, 0);
    // The output is flushed before it is read and the stream closed after that; the pointer is
    // then cleared so that the descriptor never keeps a closed stream.
    outFlush(stream, 0, out.rc);
    out.text = cmdtest::ReadOutput(stream);
    outCloseStream(stream);
    command_.outputStream = nullptr;
    return out;
  }

  outtest::OutputService service_;
  admCmdDesc command_{};
  // The administrator whose name goes with each command. The default has no authority; a test that
  // needs system authority changes it before its first command.
  std::string admin_ = "ADMIN1";
};

TEST_F(SqlCommandTest, SelectAndTheSettingsAsAdministratorsTypeThem) {
  struct Case {
    const char* command;
    int rc;
    const char* shows;  // a part of the output
  } cases[] = {
      {"select tabname, colcount from syscat.tables where tabname = 'PROCESSES'", RC_OK, "PROCESSES"},
      {"select {fn ucase(tabname)} from syscat.tables where tabname like 'SESS%'", RC_OK, "SESSIONS"},
      {"select server_name, availability, registration, logmode, activereceivers from status", RC_OK,
       "Enabled"},
      {"select count(*) from status where authentication = 'OFF' and scheduler = 'Aborted'", RC_OK, "1"},
      // A view whose catalogue table is missing here fails cleanly.
      {"select * from servers", RC_SQLERROR, "BQX2956E"},
      {"select tabname from syscat.tables where tabname = 'NONE'", RC_NOTFOUND, "BQX2034E"},
      {"select x from nowhere", 28, "BQX2939E"},
      {"select from", RC_SYNTAX, ""},
      {"set sqldisplaymode n", RC_OK, ""},
      {"set sqlmathmode x", RC_SYNTAX, "BQX2486E"},
      {"set sqldatetimeformat", RC_SYNTAX, "BQX2022E"},
      {"set sqldatetimeformat u", RC_OK, ""},
      {"set sqldatetimeformat usa eur", RC_SYNTAX, "BQX2023E"},
      {"query sqlsession", RC_OK, "USA"},
  };
  // The order matters, as the cases share one session: "set sqldatetimeformat u" takes effect, the
  // faulty command after it must leave that setting alone, and "query sqlsession" then shows USA.
  // An empty text is found in any output, so such cases check the return code alone.
  for (const Case& c : cases) {
    Outcome out = Command(c.command);
    EXPECT_EQ(out.rc, c.rc) << c.command << "\n" << out.text;
    EXPECT_NE(out.text.find(c.shows), std::string::npos) << c.command << "\n" << out.text;
  }
  // A statement whose translation does not fit is refused, not cut.
  Outcome longOne = Command("select tabname from syscat.tables where tabname <> '" + std::string(3000, 'x') + "'");
  EXPECT_EQ(longOne.rc, RC_SYNTAX);
  EXPECT_NE(longOne.text.find("BQX2489E"), std::string::npos) << longOne.text;
  // The console has no SQL session.
  void* session = command_.sqlSession;
  command_.sqlSession = nullptr;
  Outcome console = Command("select * from syscat.tables");
  // Put back before the checks, because TearDown destroys the session through this field.
  command_.sqlSession = session;
  EXPECT_EQ(console.rc, RC_SYNTAX);
  EXPECT_NE(console.text.find("BQX0888E"), std::string::npos) << console.text;
}

}  // namespace

namespace {

// A table of the server's catalogue that gives 200 rows slowly.
struct SlowTable {
  // The cursor is a heap integer with the number of the next row, made here and deleted by Close.
  static int Open(void*, void*, void** cursor) {
    *cursor = new int(0);
    return 0;
  }
  // Starts again at row 0, so the same cursor can be read more than once.
  static int Reset(void* cursor, void*, SqlValue**, int, int) {
    *static_cast<int*>(cursor) = 0;
    return 0;
  }
  static int Fetch(void* cursor, void*, SqlValue** row) {
    int& n = *static_cast<int*>(cursor);
    if (n >= 200) return SQL_NO_MORE_ROWS;
    // The delay is paid for every row, so a full scan costs 200 of them; that gives the time check
    // and the cancel something to interrupt.
    pkDelayThread(2);
    // The slot may be null, in which case no value is stored; the row still counts.
    if (row[0] != nullptr) row[0]->vector->SetInteger(row[0], n);
    ++n;
    return 0;
  }
  static void Close(void* cursor, void*) { delete static_cast<int*>(cursor); }
  static void Declare() {
    // Static, so the description stays valid for as long as the declared table may refer to it.
    static const SqlColumnDesc columns[1] = {{"N", SQL_TYPE_INTEGER, 0, 0, 0, 0}};
    SqlBaseTable* handle = nullptr;
    // The catalogue can outlast a single test in this process, so the table may be there from an
    // earlier one. The probe then returns a handle that has to be given back.
    if (sqlDatabase_AccessBaseTable(admSQLGetDbPointer(), "ORVA", "SLOW_ROWS", &handle) == 0) {
      sqlBaseTable_Destroy(handle);
      return;
    }
    ASSERT_EQ(sqlDatabase_DeclareBaseTable(admSQLGetDbPointer(), "ORVA", "SLOW_ROWS", 1, columns, 0, nullptr, 0, 0,
                                           0, GcDate{2024, 1, 1}, GcTime{}, nullptr, Open, Reset, Fetch, Close),
              0);
  }
};

// An unconfirmed SELECT that gives no row within three checks is answered
// with the prompt; confirmed, it runs to its end.
TEST_F(SqlCommandTest, TheTimeCheckPromptsAnUnconfirmedSlowSelect) {
  SlowTable::Declare();
  // The ORDER BY matters for this test: all 200 slow rows have to be read and sorted before the
  // first can be shown, so the checks find no output yet.
  int saved = admSQLSetTimeCheckPeriod(20);
  Outcome first = Command("select n from slow_rows order by n desc", 1);
  EXPECT_EQ(first.rc, 1) << first.text;
  EXPECT_NE(first.text.find("BQX2963W"), std::string::npos) << first.text;
  Outcome confirmed = Command("select n from slow_rows order by n desc", 0);
  EXPECT_EQ(confirmed.rc, RC_OK) << confirmed.text;
  EXPECT_NE(confirmed.text.find("199"), std::string::npos) << confirmed.text;
  // Reached even when a check above fails, since EXPECT does not leave the test; the period would
  // otherwise stay at 20 for later tests.
  admSQLSetTimeCheckPeriod(saved);
}

// A cancel of the issuer's session ends its running SELECT.
TEST_F(SqlCommandTest, ACancelEndsARunningSelect) {
  SlowTable::Declare();
  // Only this flag is read while the other thread runs; result is a plain object and is touched
  // here only after the join.
  std::atomic<bool> done{false};
  Outcome result;
  std::thread runner([&] {
    result = Command("select n from slow_rows order by n");
    done = true;
  });
  int64_t end = pkMonotonicMs() + 20000;
  while (!done && pkMonotonicMs() < end) {
    // Sent again and again, because a single cancel could fall before the SELECT has begun. The
    // loop ends after 20 seconds at the latest.
    admSQLCancel(command_.sqlSession);
    pkDelayThread(5);
  }
  runner.join();
  EXPECT_EQ(result.rc, RC_ERROR) << result.text;
  // Rows are asked for in ascending order, so 199 would be the last one; its absence shows that
  // the SELECT did not run to its end.
  EXPECT_EQ(result.text.find("199"), std::string::npos) << result.text;
}

}  // namespace

namespace {

// The cursor commands as one sequence of the cases an administrator meets.
TEST_F(SqlCommandTest, CursorsDefinedOpenedFetchedAndDeleted) {
  // Each case builds on the state left by the ones before it, so none can be moved or dropped
  // alone. Cursor names are given in lower case and shown in upper case.
  struct Case {
    const char* command;
    int rc;
    const char* shows;
  } cases[] = {
      {"define cursor c1 sql=\"select tabname from syscat.tables where tabname like 'S%' order by tabname\"", RC_OK,
       ""},
      {"define cursor c1 sql='select 1 from syscat.tables'", RC_EXISTS, "BQX2480E"},
      {"define cursor c/1 sql='select 1 from syscat.tables'", RC_SYNTAX, "BQX2479E"},
      {"define cursor c2", RC_SYNTAX, "BQX2487E"},
      {"define cursor c2 x=y", RC_SYNTAX, "BQX2020E"},
      {"define cursor c2 sql='select tabname, colcount from syscat.tables'", RC_OK, ""},
      {"fetch next", RC_NOTFOUND, "BQX2483E"},
      {"open cursor c9", RC_NOTFOUND, "BQX2481E"},
      {"open cursor c1", RC_OK, ""},
      {"open cursor c2", RC_EXISTS, "The cursor C1 is already open"},
      {"fetch next 0", RC_SYNTAX, "BQX2020E"},
      {"fetch next 1000001", RC_SYNTAX, "BQX2020E"},
      {"fetch next 2", RC_OK, "SCRIPTS"},
      {"fetch next 1000", RC_OK, "SUBSCRIPTIONS"},
      {"fetch next", RC_NOTFOUND, ""},
      {"query cursor", RC_OK, "C2"},
      {"query cursor c1*", RC_OK, "C1"},
      {"query cursor x*", RC_NOTFOUND, "BQX2034E"},
      {"display cursor c2", RC_OK, "COLCOUNT"},
      {"delete cursor c1", RC_OK, ""},
      {"close cursor", RC_NOTFOUND, "BQX2483E"},
      {"open cursor c2", RC_OK, ""},
      {"fetch next 1", RC_OK, "TABNAME"},
      {"close cursor", RC_OK, ""},
      {"delete cursor c2", RC_OK, ""},
      {"query cursor", RC_NOTFOUND, "BQX2034E"},
      {"create sqltable Nodes nodes_t", RC_NOAUTH, "passwords or keys"},
      {"create sqltable", RC_SYNTAX, "SYNTAX: CREATE SQLTABLE"},
      {"drop sqltable", RC_SYNTAX, "SYNTAX: DROP SQLTABLE"},
      {"drop sqltable no_such_table", RC_ERROR, "Error -343"},
  };
  admin_ = "SERVER_CONSOLE";  // the one administrator with system authority here
  // Just one cursor can be open: C2 is refused while C1 is. "fetch next 2" takes the first two
  // names, "fetch next 1000" whatever is left, and the next fetch finds nothing. Counts of 0 and
  // 1000001 are refused. Deleting C1 while it is open also closes it, which is why the following
  // "close cursor" finds none and C2 can be opened.
  for (const Case& c : cases) {
    Outcome out = Command(c.command);
    EXPECT_EQ(out.rc, c.rc) << c.command << "\n" << out.text;
    EXPECT_NE(out.text.find(c.shows), std::string::npos) << c.command << "\n" << out.text;
  }
}

}  // namespace
