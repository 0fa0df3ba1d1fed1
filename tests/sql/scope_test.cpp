// Name scopes: the innermost level wins, ambiguity, barriers, ORDER BY names
// and the correlation levels.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/sql_int.h"

namespace {

SqlScopeInfo Column(const char* schema, const char* table, const char* column, const char* alias = nullptr) {
  SqlScopeInfo info;
  sqlScopeInfo_Init(&info);
  info.qualifier = schema;
  info.tableName = table;
  info.columnName = column;
  info.alias = alias;
  return info;
}

struct ScopeFixture : ::testing::Test {
  void SetUp() override {
    scope = sqlScope_Create();
    ASSERT_NE(scope, nullptr);
  }
  void TearDown() override { sqlScope_Destroy(scope); }
  SqlScope* scope = nullptr;
};

TEST_F(ScopeFixture, FindNameByLevelsAndBarriers) {
  // Level 0: the outer query over T and U (both with A); level 1 a
  // subquery over T X and T Y (both with B) and its own C.
  std::vector<SqlScopeInfo> outer = {Column("ORVA", "T", "A"), Column("ORVA", "U", "A"), Column("ORVA", "U", "OUTER"),
                                     Column("ORVA", "T", "C")};
  std::vector<SqlScopeInfo> inner = {Column("ORVA", "X", "B"), Column("ORVA", "Y", "B"), Column("ORVA", "X", "C"),
                                     Column("ORVA", "X", "A")};
  SqlValue* values[4] = {};
  ASSERT_EQ(sqlScope_PushLevel(scope, outer.data(), values, 4), 0);
  ASSERT_EQ(sqlScope_PushLevel(scope, inner.data(), values, 4), 0);
  struct Case {
    const char* schema;
    const char* table;
    const char* column;
    bool barrier;  // on the inner level
    int result;
    int index, level;
  };
  const Case cases[] = {
      {nullptr, nullptr, "C", false, 0, 2, 1},        // innermost level wins
      {nullptr, nullptr, "B", false, 1, -1, -1},      // X.B and Y.B differ
      {nullptr, "Y", "B", false, 0, 1, 1},
      {"ORVA", "X", "B", false, 0, 0, 1},
      {"", "", "OUTER", false, 0, 2, 0},              // empty qualifiers are not given
      {nullptr, nullptr, "OUTER", true, 2, 2, 0},     // beyond the barrier
      {nullptr, nullptr, "C", true, 0, 2, 1},         // own level before the barrier
      {nullptr, "U", "A", false, 0, 1, 0},
      {nullptr, nullptr, "NONE", false, -1, -1, -1},
      {nullptr, nullptr, "", false, -1, -1, -1},
      {"OTHER", nullptr, "C", false, -1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table ? c.table : "-") + "." + c.column);
    if (c.barrier) sqlScope_SetSearchBarrier(scope); else sqlScope_ResetSearchBarrier(scope);
    SqlScopeInfo info{};
    SqlValue* value = nullptr;
    int index = -1, level = -1;
    EXPECT_EQ(sqlScope_FindName(scope, c.schema, c.table, c.column, &info, &value, &index, &level), c.result);
    if (c.result == 0 || c.result == 2) {
      EXPECT_EQ(index, c.index);
      EXPECT_EQ(level, c.level);
    }
  }
  sqlScope_ResetSearchBarrier(scope);
  // The outer A is ambiguous between T and U; a column seen twice (same
  // schema and table) is not.
  sqlScope_PopLevel(scope);
  EXPECT_EQ(sqlScope_FindName(scope, nullptr, nullptr, "A", nullptr, nullptr, nullptr, nullptr), 1);
  std::vector<SqlScopeInfo> twice = {Column("ORVA", "T", "A"), Column("ORVA", "T", "A"), Column(nullptr, nullptr, "A")};
  ASSERT_EQ(sqlScope_PushLevel(scope, twice.data(), values, 2), 0);
  EXPECT_EQ(sqlScope_FindName(scope, nullptr, nullptr, "A", nullptr, nullptr, nullptr, nullptr), 0);
  sqlScope_PopLevel(scope);
  ASSERT_EQ(sqlScope_PushLevel(scope, twice.data() + 1, values, 2), 0);
  EXPECT_EQ(sqlScope_FindName(scope, nullptr, nullptr, "A", nullptr, nullptr, nullptr, nullptr), 1);
}

TEST_F(ScopeFixture, EightLevelsAndCorrelation) {
  SqlScopeInfo info = Column(nullptr, nullptr, "A");
  EXPECT_EQ(sqlScope_GetCurrentLevel(scope), -1);
  EXPECT_EQ(sqlScope_GetMinReportedCorrLevel(scope), 0);
  for (int n = 0; n < 8; ++n) ASSERT_EQ(sqlScope_PushLevel(scope, &info, nullptr, 1), 0);
  EXPECT_EQ(sqlScope_PushLevel(scope, &info, nullptr, 1), -1);
  EXPECT_EQ(sqlScope_GetCurrentLevel(scope), 7);
  EXPECT_EQ(sqlScope_GetMinReportedCorrLevel(scope), 7);
  EXPECT_EQ(sqlScope_ReportCorrLevel(scope, 7), 7);
  EXPECT_EQ(sqlScope_ReportCorrLevel(scope, 3), 7);
  EXPECT_EQ(sqlScope_ReportCorrLevel(scope, 5), 3);  // only goes down
  EXPECT_EQ(sqlScope_ReportCorrLevel(scope, -4), 3);
  EXPECT_EQ(sqlScope_GetMinReportedCorrLevel(scope), 0);
  sqlScope_PopLevel(scope);
  EXPECT_EQ(sqlScope_GetMinReportedCorrLevel(scope), 6);
  // A level pushed again starts from its own number.
  ASSERT_EQ(sqlScope_PushLevel(scope, &info, nullptr, 1), 0);
  EXPECT_EQ(sqlScope_GetMinReportedCorrLevel(scope), 7);
  for (int n = 0; n < 9; ++n) sqlScope_PopLevel(scope);
  EXPECT_EQ(sqlScope_GetCurrentLevel(scope), -1);
}

TEST_F(ScopeFixture, FuzzySearchForOrderByNames) {
  std::vector<SqlScopeInfo> level = {Column("ORVA", "T", "A", "B"), Column("ORVA", "T", "B"),
                                     Column("ORVA", "T", "C", "X"), Column("ORVA", "U", "D", "X"),
                                     Column("ORVA", "T", "E", "Y"), Column("ORVA", "T", "E", "Y"),
                                     Column("ORVA", "T", "F"),      Column("ORVA", "U", "F")};
  ASSERT_EQ(sqlScope_PushLevel(scope, level.data(), nullptr, static_cast<int>(level.size())), 0);
  struct Case {
    const char* name;
    int result, index;
  };
  const Case cases[] = {{"B", 0, 0},  // the alias before the other column's name
                        {"X", 1, -1}, {"Y", 0, 4}, {"F", 1, -1}, {"C", 0, 2}, {"Z", -1, -1}, {"", -1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int index = -1;
    EXPECT_EQ(sqlScope_FuzzySearch(scope, c.name, &index), c.result);
    if (c.result == 0) {
      EXPECT_EQ(index, c.index);
    }
  }
  SqlScopeInfo info{};
  int lvl = -1;
  sqlScope_AccessColumn(scope, 3, &info, nullptr, &lvl);
  EXPECT_STREQ(info.columnName, "D");
  EXPECT_EQ(lvl, 0);
}

}  // namespace
