// Expression nodes: the complexity order, literal conversion, enumerated
// resolution and column references resolved in a scope.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/sql_int.h"
#include "sql/sql_expr_int.h"
#include "tests/sql/sql_test_support.h"

namespace {

// A name's position in this array is its numeric value, so YES is 1 in the checks below. The type
// itself is addressed as number 0.
const char* const kYesNo[] = {"NO", "YES", "UNCERTAIN"};
const SqlEnumTypeDesc kTypes[] = {{"YESNO_TYPE", 3, kYesNo, 0}};

// Each test gets its own database, query and scope, released in reverse order of creation. The
// tests do not destroy the nodes and values they make against the query. When an ASSERT in SetUp
// fails, the test body is skipped but TearDown still runs, so the pointers need their null
// initializers.
struct FunctionFixture : ::testing::Test {
  void SetUp() override {
    outtest::InitKernel();
    db = sqlDatabase_Create("ORVA", GcDate{2024, 1, 1}, GcTime{}, kTypes, 1);
    ASSERT_NE(db, nullptr);
    query = sql::NewQuery(db, "ORVA", 0, &status, 0);
    ASSERT_NE(query, nullptr);
    scope = sqlScope_Create();
    ASSERT_NE(scope, nullptr);
  }
  void TearDown() override {
    sqlScope_Destroy(scope);
    sql::FreeQuery(query);
    sqlDatabase_Destroy(db);
  }
  // An enumerated literal starts with type number -1, meaning unresolved, because its text alone
  // names no type. The result of FromText is not checked here, so a text the type refuses shows up
  // only in later expectations.
  SqlFunction* Literal(int type, const std::string& text, int length = 0) {
    SqlValue* v = type == SQL_TYPE_ENUMERATED ? sqlEnumValue_Create(query, -1) : sqlValue_Create(query, type, length, 0);
    sqltest::FromText(v, text);
    return sqlLitValFunction_Create(query, 0, v);
  }
  SqlDatabase* db = nullptr;
  // The query is created with the address of this area, and the tests read error codes and inserts
  // from it after a failing call.
  SqlStatusArea status{};
  SqlQuery* query = nullptr;
  SqlScope* scope = nullptr;
};

// The sort must be ascending and stable. For {3, 1, 3, 1, 2} the ones come first from positions 1
// and 3, then the two from 4, then the threes from 0 and 2, which gives {1, 3, 4, 0, 2}.
TEST_F(FunctionFixture, ComplexitySortKeepsEqualOnesInOrder) {
  struct Case {
    std::vector<int> complexities;
    std::vector<int> order;  // original positions after the sort
  };
  const Case cases[] = {{{5, 3, 1}, {2, 1, 0}}, {{2, 2, 2}, {0, 1, 2}}, {{3, 1, 3, 1, 2}, {1, 3, 4, 0, 2}}, {{7}, {0}}};
  for (const Case& c : cases) {
    std::vector<SqlFunction*> nodes;
    for (int x : c.complexities) {
      nodes.push_back(Literal(SQL_TYPE_INTEGER, "1"));
      nodes.back()->complexity = x;
      // The field serves as a tag for the original position. The size is read after the push,
      // hence the minus one.
      nodes.back()->sourceToken = static_cast<int>(nodes.size()) - 1;
    }
    sqlFunction_ComplexitySort(nodes.data(), static_cast<int>(nodes.size()));
    std::vector<int> order;
    for (SqlFunction* n : nodes) order.push_back(n->sourceToken);
    EXPECT_EQ(order, c.order);
  }
}

TEST_F(FunctionFixture, CharacterLiteralsTakeTheOtherOperandsType) {
  SqlFunction* date = Literal(SQL_TYPE_DATE, "2004-01-30");
  date->constantFlag = 0;  // as a column would be
  SqlFunction* text = Literal(SQL_TYPE_VARCHAR, "2004-01-31", 20);
  EXPECT_EQ(sqlFunction_ConvertCharLiteral(date, text), 0);
  EXPECT_EQ(text->result->typeClass, static_cast<uint32_t>(SQL_CLASS_DATE));
  // The comparison shows that the text was really converted to the day after date, not just
  // relabelled with another class.
  EXPECT_EQ(sqlValue_TestCompare(date->result, text->result, SQL_CMP_LT), SQL_TRUE);
  // Either side, and nothing to do between two texts.
  SqlFunction* text2 = Literal(SQL_TYPE_VARCHAR, "2004-01-29", 20);
  EXPECT_EQ(sqlFunction_ConvertCharLiteral(text2, date), 0);
  EXPECT_EQ(text2->result->typeClass, static_cast<uint32_t>(SQL_CLASS_DATE));
  SqlFunction* a = Literal(SQL_TYPE_VARCHAR, "x", 5), *b = Literal(SQL_TYPE_VARCHAR, "y", 5);
  EXPECT_EQ(sqlFunction_ConvertCharLiteral(a, b), 0);
  EXPECT_EQ(a->result->typeClass, static_cast<uint32_t>(SQL_CLASS_CHAR));

  // On failure the status carries the offending text as its first insert.
  SqlFunction* bad = Literal(SQL_TYPE_VARCHAR, "not a date", 20);
  EXPECT_EQ(sqlFunction_ConvertCharLiteral(date, bad), -1);
  EXPECT_EQ(status.code, SQL_ERR_ASSIGNMENT);
  EXPECT_STREQ(status.insert[0], "not a date");
}

// A literal of type -1 takes its type from the other operand. Here the column has type 0, so "yes"
// becomes value 1 of that type. With two unresolved literals there is nothing to take a type from,
// and the call fails.
TEST_F(FunctionFixture, UnresolvedEnumeratedOperands) {
  SqlFunction* column = sqlLitValFunction_Create(query, 0, sqlEnumValue_Create(query, 0));
  column->constantFlag = 0;
  SqlFunction* literal = Literal(SQL_TYPE_ENUMERATED, "yes");
  ASSERT_EQ(sqlValue_GetEnumType(literal->result), -1);
  EXPECT_EQ(sqlFunction_ResolveEnum(literal, column), 0);
  EXPECT_EQ(sqlValue_GetEnumType(literal->result), 0);
  EXPECT_EQ(sqlValue_GetEnum(literal->result), 1);
  SqlFunction* x = Literal(SQL_TYPE_ENUMERATED, "no"), *y = Literal(SQL_TYPE_ENUMERATED, "yes");
  EXPECT_EQ(sqlFunction_ResolveEnum(x, y), -1);
  EXPECT_EQ(status.code, SQL_ERR_UNRESOLVED_ENUM_RESULT_TYPE);
}

TEST_F(FunctionFixture, ColumnReferences) {
  // Outer level: T.A (grouped, position 0) and U.A; inner level behind a
  // barrier: X.B.
  SqlValue* values[3] = {sqlValue_Create(query, SQL_TYPE_INTEGER, 0, 0), sqlValue_Create(query, SQL_TYPE_INTEGER, 0, 0),
                         sqlValue_Create(query, SQL_TYPE_VARCHAR, 10, 0)};
  SqlScopeInfo outer[2], inner[1];
  for (auto* info : {&outer[0], &outer[1], &inner[0]}) sqlScopeInfo_Init(info);
  // As scope entries, T.A and U.A differ only in the table name and in the eighth and last
  // members. The different results of the grouped cases below rest on that.
  outer[0] = {"ORVA", "T", "A", nullptr, -1, 0, nullptr, 0, -1, 0};
  outer[1] = {"ORVA", "U", "A", nullptr, -1, 0, nullptr, 1, -1, -1};
  inner[0] = {"ORVA", "X", "B", nullptr, -1, 0, nullptr, 0, -1, -1};
  // The level pushed last is the innermost one. The values run parallel to the entries: the outer
  // level takes the first two and the inner level the third.
  ASSERT_EQ(sqlScope_PushLevel(scope, outer, values, 2), 0);
  ASSERT_EQ(sqlScope_PushLevel(scope, inner, values + 2, 1), 0);
  struct Case {
    const char *schema, *table, *column;
    bool barrier;
    int grouped, inside;
    int code;
    const char* insert;
  };
  // Plain A matches both T.A and U.A on one level, so it is ambiguous (-345). V.A matches nothing
  // (-344), and T.A cannot be reached past the barrier (-346). In a grouped query U.A is refused
  // (-342) unless inside is set, while T.A passes because it is grouped. The insert is the name as
  // qualified in the reference, except for -342, which gives the column alone.
  const Case cases[] = {
      {nullptr, nullptr, "B", false, 0, 0, 0, ""},
      {nullptr, "T", "A", false, 0, 0, 0, ""},
      {nullptr, nullptr, "A", false, 0, 0, -345, "A"},
      {"ORVA", "V", "A", false, 0, 0, -344, "ORVA.V.A"},
      {nullptr, "T", "A", true, 0, 0, -346, "T.A"},
      {nullptr, "U", "A", false, 1, 0, -342, "A"},
      {nullptr, "U", "A", false, 1, 1, 0, ""},
      {nullptr, "T", "A", false, 1, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table ? c.table : "") + "." + c.column);
    // The good cases expect code 0, which the code left by an earlier failing case would spoil.
    sql::ClearStatus(&status);
    // The barrier is state of the scope and outlives a case, so it is set or reset each time.
    if (c.barrier) sqlScope_SetSearchBarrier(scope); else sqlScope_ResetSearchBarrier(scope);
    SqlFunction* node = sqlColValFunction_Create(query, 0, c.schema, c.table, c.column);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->constantFlag, 0);
    EXPECT_EQ(node->vector->Prepare(node, scope, c.inside, c.grouped), c.code == 0 ? 0 : -1);
    EXPECT_EQ(status.code, c.code);
    if (c.code != 0) {
      EXPECT_STREQ(status.insert[0], c.insert);
    }
  }
  sqlScope_ResetSearchBarrier(scope);
  // Correlation: T.A was found one level out.
  EXPECT_EQ(sqlScope_GetMinReportedCorrLevel(scope), 0);

  // Evaluate copies the source value, null included.
  sqlScope_PopLevel(scope);
  // With the inner level popped, number 1 counts from zero in the outer level and picks U.A.
  // Prepare then fills in the names from the scope.
  SqlFunction* byNumber = sqlColValFunction_Create2(query, 0, 1);
  ASSERT_EQ(byNumber->vector->Prepare(byNumber, scope, 0, 0), 0);
  EXPECT_STREQ(byNumber->part.colVal.columnName, "A");
  EXPECT_STREQ(byNumber->scopeInfo.tableName, "U");
  // The source changes after Prepare, so Evaluate has to read it anew on each call.
  values[1]->vector->SetInteger(values[1], 42);
  EXPECT_EQ(byNumber->vector->Evaluate(byNumber), 0);
  EXPECT_EQ(sqltest::Text(byNumber->result), "42");
  values[1]->vector->SetNull(values[1]);
  EXPECT_EQ(byNumber->vector->Evaluate(byNumber), 0);
  EXPECT_TRUE(byNumber->result->nullFlag);
  std::string tooLong(57, 'C');
  SqlFunction* longName = sqlColValFunction_Create(query, 0, nullptr, nullptr, tooLong.c_str());
  // The previous status is cleared so that -344 can only come from this Prepare. An overlong name
  // gets the same code as an unknown column.
  sql::ClearStatus(&status);
  EXPECT_EQ(longName->vector->Prepare(longName, scope, 0, 0), -1);
  EXPECT_EQ(status.code, -344);
}

}  // namespace
