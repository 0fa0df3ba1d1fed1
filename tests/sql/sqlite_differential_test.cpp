// The engine against SQLite on the same generated rows: joins, DISTINCT,
// integer GROUP BY aggregates, ORDER BY on unique keys and LIKE without
// escape. Each statement is written so that both dialects read it alike;
// the rows of both must be equal, in order where the statement orders them.
#include <sqlite3.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/sql_int.h"
#include "tests/sql/memory_table.h"
#include "tests/sql/sql_test_support.h"
#include "tests/sql/temp_table_host.h"

namespace {

// A one-byte marker stands for NULL in the generated rows, so that the empty string, which S takes
// when pick(5) gives 0, stays a value of its own.
const std::string kNull = "\x01";

// The fixture draws each row once and gives it to both engines, as text cells for the memory
// tables and as an INSERT for SQLite. A difference between Ours and Theirs therefore comes from
// the statement's execution and not from the data.
struct Differential : ::testing::Test {
  void SetUp() override {
    outtest::InitKernel();
    db = sqlDatabase_Create("ORVA", GcDate{2024, 1, 1}, GcTime{}, nullptr, 0);
    ASSERT_NE(db, nullptr);
    sqltest::TempHost::Declare(db);
    ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
    Exec("PRAGMA case_sensitive_like = ON");
    Exec("CREATE TABLE T1 (K INTEGER PRIMARY KEY, G INTEGER NOT NULL, V INTEGER, S VARCHAR(10))");
    Exec("CREATE TABLE T2 (K2 INTEGER PRIMARY KEY, G INTEGER NOT NULL, W INTEGER NOT NULL)");
    // The seed is fixed and the standard defines the generator's sequence, so a failing statement
    // fails again on the same rows. Adding, removing or reordering a draw changes the rows after
    // it.
    std::mt19937 random(20261227);
    // The remainder gives 0 to n - 1 identically with every library, which
    // std::uniform_int_distribution does not promise.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    t1.columns = {{"K", SQL_TYPE_INTEGER, 0, 0, 0, 0}, {"G", SQL_TYPE_INTEGER, 0, 0, 0, 0},
                  {"V", SQL_TYPE_INTEGER, 0, 0, 1, 0}, {"S", SQL_TYPE_VARCHAR, 10, 0, 1, 0}};
    t1.index = {{0, 0}};
    for (int k = 1; k <= 300; ++k) {
      // About one V in eight is NULL; the others are 0 to 99.
      std::string v = pick(8) == 0 ? kNull : std::to_string(pick(100));
      std::string s;
      if (pick(10) == 0) {
        s = kNull;
      } else {
        // The length, 0 to 4, is drawn once, then one letter of a, b and c for each place. So
        // small an alphabet gives the LIKE patterns matches and DISTINCT its duplicates.
        for (int n = pick(5); n > 0; --n) s += static_cast<char>('a' + pick(3));
      }
      t1.rows.push_back({std::to_string(k), std::to_string(pick(12)), v, s});
      // G is read back from the stored row, because another draw would give SQLite a different
      // value. The texts hold just a, b and c, so the quotes need no escaping.
      Exec("INSERT INTO T1 VALUES (" + std::to_string(k) + ", " + t1.rows.back()[1] + ", " +
           (v == kNull ? "NULL" : v) + ", " + (s == kNull ? "NULL" : "'" + s + "'") + ")");
    }
    ASSERT_EQ(t1.Declare(db, "ORVA", "T1", 1), 0);
    t2.columns = {{"K2", SQL_TYPE_INTEGER, 0, 0, 0, 0}, {"G", SQL_TYPE_INTEGER, 0, 0, 0, 0},
                  {"W", SQL_TYPE_INTEGER, 0, 0, 0, 0}};
    t2.index = {{0, 0}};
    // K2 runs from 1 to 40, G from 0 to 14 and W from 0 to 59. T1.G stops at 11, so T2 rows with G
    // of 12 to 14 have no partner in T1, and W > 1000 selects nothing.
    for (int k = 1; k <= 40; ++k) {
      t2.rows.push_back({std::to_string(k), std::to_string(pick(15)), std::to_string(pick(60))});
      Exec("INSERT INTO T2 VALUES (" + t2.rows.back()[0] + ", " + t2.rows.back()[1] + ", " + t2.rows.back()[2] + ")");
    }
    ASSERT_EQ(t2.Declare(db, "ORVA", "T2", 1), 0);
  }
  void TearDown() override {
    sqlite3_close(lite);
    sqlDatabase_Destroy(db);
  }
  // A failed ASSERT leaves this method alone and not its caller: the failure is recorded and the
  // caller's next statement still runs.
  void Exec(const std::string& text) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(lite, text.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  }
  std::vector<std::string> Ours(const std::string& text) { return sqltest::RunStatement(db, text); }
  // Gives each row as one text, the columns joined by "|" and NULL as a word: K 7 with a null S
  // gives "7|NULL", with an empty S "7|". A statement that SQLite refuses gives its message as a
  // single row, so the comparison shows it.
  std::vector<std::string> Theirs(const std::string& text) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(lite, text.c_str(), -1, &statement, nullptr) != SQLITE_OK)
      return {std::string("SQLITE ") + sqlite3_errmsg(lite)};
    std::vector<std::string> rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        // The text is copied into the row at once, since SQLite may reuse its memory at the next
        // step. A null pointer here means SQL NULL, whereas an empty string has a pointer.
        const unsigned char* text = sqlite3_column_text(statement, c);
        row += (c ? "|" : "") + (text == nullptr ? std::string("NULL") : std::string(reinterpret_cast<const char*>(text)));
      }
      rows.push_back(row);
    }
    // sqlite3_close refuses a connection that still has unfinalized statements.
    sqlite3_finalize(statement);
    return rows;
  }

  sqltest::MemoryTable t1, t2;
  SqlDatabase* db = nullptr;
  sqlite3* lite = nullptr;
};

TEST_F(Differential, StatementsAgreeWithSqlite) {
  const char* statements[] = {
      "SELECT T1.K, T2.K2 FROM T1, T2 WHERE T1.G = T2.G AND T1.V > 50 ORDER BY 1, 2",
      "SELECT DISTINCT G FROM T1 ORDER BY G",
      "SELECT G, COUNT(*), SUM(V), MIN(V), MAX(V), COUNT(V) FROM T1 GROUP BY G ORDER BY G",
      "SELECT K, S FROM T1 WHERE S LIKE 'a%b' ORDER BY K",
      "SELECT K FROM T1 WHERE S LIKE '_c%' OR S LIKE 'b' ORDER BY K DESC",
      "SELECT DISTINCT T1.G, T2.W FROM T1, T2 WHERE T1.G = T2.G ORDER BY 1, 2",
      "SELECT G, COUNT(DISTINCT V) FROM T1 GROUP BY G HAVING COUNT(*) > 20 ORDER BY G",
      "SELECT K FROM T1 WHERE V IS NULL ORDER BY K DESC",
      "SELECT K FROM T1 WHERE G IN (SELECT G FROM T2 WHERE W < 30) ORDER BY K",
      "SELECT K FROM T1 WHERE V BETWEEN 20 AND 40 AND NOT S LIKE '%c%' ORDER BY K",
      "SELECT T2.G, COUNT(*), SUM(T1.V) FROM T1, T2 WHERE T1.G = T2.G GROUP BY T2.G ORDER BY 1",
      "SELECT COUNT(*), SUM(W), MIN(K2), MAX(G) FROM T2 WHERE W > 1000",
      // Equality joins on the inner table's key: the inner scan follows the
      // outer row (NULL outer values match nothing).
      "SELECT T1.K, T2.W FROM T1, T2 WHERE T2.K2 = T1.G ORDER BY 1",
      "SELECT T1.K, T2.W FROM T1, T2 WHERE T2.K2 = T1.V AND T2.W > 10 ORDER BY 1",
      "SELECT K2 FROM T2 WHERE EXISTS (SELECT K FROM T1 WHERE T1.G = T2.G AND T1.V > 95) ORDER BY K2",
  };
  for (const char* text : statements) {
    // The counter runs on over all statements, so each one is judged by the difference.
    const int fetchedBefore = t2.fetched;
    std::vector<std::string> ours = Ours(text), theirs = Theirs(text);
    // The two joins on T2's key have 300 outer rows. Reading all 40 rows of T2 for each would make
    // 12000 fetches; the limit is 900.
    if (std::string(text).find("T2.K2 = T1.") != std::string::npos) {
      EXPECT_LT(t2.fetched - fetchedBefore, 3 * 300) << "the inner scan follows the outer row: " << text;
    }
    // An aggregate without GROUP BY gives one row even over no input, so the W > 1000 statement
    // passes this check too.
    EXPECT_FALSE(theirs.empty()) << "a statement that selects nothing proves little: " << text;
    EXPECT_EQ(ours, theirs) << text;
  }
  // Runs of outer rows with one join value (NULL and values T2 lacks among
  // them): the unique inner table is read once per run, its row (or its
  // absence) kept for the rest of the run.
  sqltest::MemoryTable t3;
  t3.columns = {{"K3", SQL_TYPE_INTEGER, 0, 0, 0, 0}, {"G", SQL_TYPE_INTEGER, 0, 0, 1, 0}};
  t3.index = {{0, 0}};
  Exec("CREATE TABLE T3 (K3 INTEGER PRIMARY KEY, G INTEGER)");
  // A negative number stands for NULL, and 45 lies beyond T2's last key, 40. The 20 rows form
  // eight runs: 3, 45, 7, NULL, 3, 12, 38 and 1. The second run of 3 counts by itself.
  const int runs[] = {3, 3, 3, 45, 45, 7, 7, 7, 7, -1, -1, 3, 3, 12, 12, 12, 38, 1, 1, 1};
  int k3 = 0;
  for (int g : runs) {
    std::string value = g < 0 ? kNull : std::to_string(g);
    t3.rows.push_back({std::to_string(++k3), value});
    Exec("INSERT INTO T3 VALUES (" + std::to_string(k3) + ", " + (g < 0 ? "NULL" : value) + ")");
  }
  ASSERT_EQ(t3.Declare(db, "ORVA", "T3", 1), 0);
  for (const char* text : {"SELECT T3.K3, T2.W, T2.G FROM T3, T2 WHERE T2.K2 = T3.G ORDER BY 1",
                           "SELECT T3.K3, T2.W FROM T3, T2 WHERE T2.K2 = T3.G AND T2.W >= 0 ORDER BY 1"}) {
    const int fetchedBefore = t2.fetched;
    std::vector<std::string> ours = Ours(text), theirs = Theirs(text);
    EXPECT_FALSE(theirs.empty()) << text;
    EXPECT_EQ(ours, theirs) << text;
    // Sixteen of the outer rows have a partner in T2, so fetching it anew for each would exceed
    // the limit of one per run.
    EXPECT_LE(t2.fetched - fetchedBefore, 8) << "one read of T2 per run of equal values: " << text;
  }
  // Without ORDER BY only the sets must agree.
  for (const char* text : {"SELECT DISTINCT S FROM T1", "SELECT G, MAX(K) FROM T1 GROUP BY G"}) {
    std::vector<std::string> ours = Ours(text), theirs = Theirs(text);
    // Sorting keeps duplicates, so a row given twice by either engine still makes the lists
    // differ.
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs) << text;
  }
}

}  // namespace
