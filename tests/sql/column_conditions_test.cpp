// The conditions a scan takes from the WHERE clause (a leading comparison of
// a text column with a constant): random statements over random rows give
// the same rows and the same error through a table that passes over rows
// itself, through one that does not, and without the conditions at all
// (OPTIMIZE(1) keeps the evaluation order and leaves the scan alone).
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/ps.h"
#include "sql/sql_int.h"
#include "tests/sql/memory_table.h"
#include "tests/sql/sql_test_support.h"
#include "tests/sql/temp_table_host.h"

namespace {

const std::string kNull = "\x01";

struct ColumnConditions : ::testing::Test {
  void SetUp() override {
    outtest::InitKernel();
    db = sqlDatabase_Create("ORVA", GcDate{2024, 1, 1}, GcTime{}, nullptr, 0);
    ASSERT_NE(db, nullptr);
    sqltest::TempHost::Declare(db);
    // Texts of blanks, a and b, some past the column's width, some NULL and
    // some with the Unicode marker, which the values convert.
    auto text = [&](int most) {
      if (Pick(9) == 0) return kNull;
      std::string s;
      for (int n = Pick(most + 1); n > 0; --n) s += "ab "[Pick(3)];
      if (Pick(15) == 0) s += std::string(reinterpret_cast<const char*>(UnicodeTag), UNICODE_TAG_LENGTH);
      return s;
    };
    for (sqltest::MemoryTable* x : {&xPlain, &xTaker}) {
      x->columns = {{"K", SQL_TYPE_INTEGER, 0, 0, 0, 0}, {"S", SQL_TYPE_VARCHAR, 4, 0, 1, 0},
                    {"C", SQL_TYPE_CHAR, 3, 0, 1, 0},    {"T", SQL_TYPE_VARCHAR, 6, 0, 1, 0},
                    {"N", SQL_TYPE_INTEGER, 0, 0, 1, 0}};
      x->index = {{0, 0}};
    }
    for (int k = 1; k <= 150; ++k) {
      std::vector<std::string> row = {std::to_string(k), text(6), text(5), text(7),
                                      Pick(6) == 0 ? kNull : std::to_string(Pick(20))};
      // Some T are numbers, so that a CAST of T succeeds on some rows only.
      if (Pick(3) == 0) row[3] = std::to_string(Pick(3));
      xPlain.rows.push_back(row);
      xTaker.rows.push_back(row);
    }
    for (sqltest::MemoryTable* y : {&yPlain, &yTaker}) {
      y->columns = {{"K", SQL_TYPE_INTEGER, 0, 0, 0, 0}, {"S", SQL_TYPE_VARCHAR, 4, 0, 1, 0}};
      y->index = {{0, 0}};
    }
    for (int k = 0; k < 16; ++k) {
      std::vector<std::string> row = {std::to_string(k), text(5)};
      yPlain.rows.push_back(row);
      yTaker.rows.push_back(row);
    }
    ASSERT_EQ(xPlain.Declare(db, "ORVA", "XP", 1), 0);
    ASSERT_EQ(xTaker.Declare(db, "ORVA", "XT", 1), 0);
    ASSERT_EQ(yPlain.Declare(db, "ORVA", "YP", 1), 0);
    ASSERT_EQ(yTaker.Declare(db, "ORVA", "YT", 1), 0);
    ASSERT_EQ(xTaker.TakeConditions(db, "ORVA", "XT"), 0);
    ASSERT_EQ(yTaker.TakeConditions(db, "ORVA", "YT"), 0);
  }
  void TearDown() override { sqlDatabase_Destroy(db); }

  int Pick(int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); }
  std::string Literal() {
    std::string s;
    for (int n = Pick(6); n > 0; --n) s += "ab "[Pick(3)];
    return "'" + s + "'";
  }
  std::string Op() {
    static const char* kOps[] = {"=", "<>", "<", ">", "<=", ">="};
    return kOps[Pick(6)];
  }
  // One operand of an AND over the columns of `x` (and of `y` in a join).
  std::string Conjunct(const std::string& x, const std::string& y) {
    auto textColumn = [&] {
      static const char* kColumns[] = {"S", "C", "T"};
      if (!y.empty() && Pick(3) == 0) return y + ".S";
      return x + kColumns[Pick(3)];
    };
    switch (Pick(10)) {
      case 0: return Literal() + " " + Op() + " " + textColumn();
      case 1: return textColumn() + " " + Op() + " " + textColumn();
      case 2: return x + "N > " + std::to_string(Pick(20));
      case 3: return x + "S LIKE 'a%'";
      case 4: return "CAST(" + x + "T AS INTEGER) = 1";
      case 5: return x + "K >= " + std::to_string(Pick(150));
      case 6: return "(" + textColumn() + " = " + Literal() + " OR " + textColumn() + " = " + Literal() + ")";
      case 7: return textColumn() + (Pick(2) ? " IS NULL" : " IS NOT NULL");
      default: return textColumn() + " " + Op() + " " + Literal();
    }
  }
  std::string Where(const std::string& x, const std::string& y = "") {
    std::string w = Conjunct(x, y);
    for (int n = Pick(3); n > 0; --n) w += " AND " + Conjunct(x, y);
    return w;
  }
  // The statement over the tables `x` and `y` (XT and YT, or XP and YP),
  // named X and Y in it.
  std::string Statement(int form, const std::string& where, const char* x, const char* y) {
    const std::string X = x, Y = y;
    switch (form) {
      case 0: return "SELECT K, S, C, T FROM " + X + " X WHERE " + where;
      case 1: return "SELECT COUNT(*), MIN(S), MAX(T), COUNT(C) FROM " + X + " X WHERE " + where;
      case 2: return "SELECT S, COUNT(*) FROM " + X + " X WHERE " + where + " GROUP BY S";
      default:
        // The join's comparison last, so that conditions on Y lead.
        return "SELECT X.K, Y.K, Y.S FROM " + X + " X, " + Y + " Y WHERE " + where + " AND Y.K = X.N";
    }
  }
  std::vector<std::string> Run(const std::string& text) { return sqltest::RunStatement(db, text); }

  std::mt19937 random{20261229};
  sqltest::MemoryTable xPlain, xTaker, yPlain, yTaker;
  SqlDatabase* db = nullptr;
};

TEST_F(ColumnConditions, RandomStatementsGiveTheSameRowsWithAndWithoutThem) {
  int failed = 0, empty = 0, full = 0;
  for (int i = 0; i < 600; ++i) {
    const int form = Pick(4);
    const std::string where = form == 3 ? Where("X.", "Y") : Where(Pick(2) ? "X." : "");
    const std::string taker = Statement(form, where, "XT", "YT");
    const std::string plain = Statement(form, where, "XP", "YP");
    const std::vector<std::string> reference = Run(taker + " OPTIMIZE(1)");
    EXPECT_EQ(Run(taker), reference) << taker;
    EXPECT_EQ(Run(plain), reference) << plain;
    if (!reference.empty() && reference.back().rfind("ERR", 0) == 0) ++failed;
    else if (reference.empty()) ++empty;
    else ++full;
  }
  // The cases reach every outcome, and the tables passed over rows.
  EXPECT_GT(failed, 10);
  EXPECT_GT(empty, 10);
  EXPECT_GT(full, 100);
  EXPECT_GT(xTaker.passedOver, 1000);
  EXPECT_GT(yTaker.passedOver, 0);
}

// A row that a leading comparison fails is passed over before a later
// operand that would fail on it is evaluated, as the AND stops there.
TEST_F(ColumnConditions, ARowPassedOverNeverReachesALaterOperand) {
  xTaker.rows = {{"1", "a", "a", "x", "1"}, {"2", "b", "b", "2", "2"}};
  const std::string text = "SELECT K FROM XT WHERE S = 'b' AND CAST(T AS INTEGER) = 2";
  EXPECT_EQ(Run(text), std::vector<std::string>{"2"});
  EXPECT_EQ(xTaker.passedOver, 1);
  EXPECT_EQ(Run(text + " OPTIMIZE(1)"), std::vector<std::string>{"2"});
  EXPECT_EQ(Run("SELECT K FROM XT WHERE CAST(T AS INTEGER) = 2 AND S = 'b' NOOPTIMIZE"),
            std::vector<std::string>{"ERR -401"});
}

// A cancel while the table reads past failing rows: it hands the next row
// on, and the engine sees the cancel at it.
TEST_F(ColumnConditions, ACancelDuringTheScanGetsTheNextRow) {
  const std::string text = "SELECT K FROM XT WHERE S = 'no such text'";
  for (auto& row : xTaker.rows) row[1] = "a";
  SqlStatusArea status{};
  SqlQuery* query = sqlQuery_Create(db, "ORVA", text.data(), static_cast<int>(text.size()), 0, &status, 0);
  ASSERT_NE(query, nullptr);
  xTaker.beforeTest = [&](int row) {
    if (row == 10) sqlQuery_Cancel(query);
  };
  ASSERT_EQ(sqlQuery_Open(query, nullptr, GcDate{2024, 1, 1}, GcTime{}, 0, "admin"), 0);
  EXPECT_NE(sqlQuery_Fetch(query), 0);
  EXPECT_EQ(status.code, -419);
  EXPECT_EQ(xTaker.passedOver, 10);
  EXPECT_EQ(xTaker.fetched, 1);
  sqlQuery_Destroy(query);
  xTaker.beforeTest = nullptr;
  EXPECT_EQ(Run(text), std::vector<std::string>{});
  EXPECT_EQ(xTaker.passedOver, 10 + 150);
}

}  // namespace
