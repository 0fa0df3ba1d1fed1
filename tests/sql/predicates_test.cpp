// Predicates and conditional expressions over the columns of one scope
// level: truth tables, NULL handling, LIKE, IN, CASE, NULLIF, COALESCE, and
// AND/OR flattening.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/sql_int.h"
#include "sql/sql_expr_int.h"
#include "tests/sql/sql_test_support.h"

namespace {

// Int and Set turn this number into SetNull, so no case can use -1000000 as a real operand.
constexpr int N = -1000000;  // a NULL in the tables below

// The trees bind to the five columns by name at Prepare, and a test then writes new contents into
// values and evaluates the same tree again. One Prepare can therefore serve many rows, as in the
// truth tables.
struct PredicateFixture : ::testing::Test {
  void SetUp() override {
    outtest::InitKernel();
    query = sql::NewQuery(nullptr, "ORVA", 0, &status, 0);
    ASSERT_NE(query, nullptr);
    query->optimisationLevel = 1;
    scope = sqlScope_Create();
    ASSERT_NE(scope, nullptr);
    const char* names[] = {"X", "Y", "C", "D", "B"};
    int types[] = {SQL_TYPE_INTEGER, SQL_TYPE_INTEGER, SQL_TYPE_CHAR, SQL_TYPE_DATE, SQL_TYPE_BOOLEAN};
    // Name, type, info and value share the index i, and Index relies on this order too. Each
    // column starts as NULL, so a test that sets only X leaves the others null.
    for (int i = 0; i < 5; ++i) {
      sqlScopeInfo_Init(&infos[i]);
      infos[i].tableName = "T";
      infos[i].columnName = names[i];
      values[i] = sqlValue_Create(query, types[i], 5, 0);
      values[i]->vector->SetNull(values[i]);
    }
    // The scope is handed the fixture's own arrays, which live as long as the fixture and so
    // outlast the scope destroyed in TearDown.
    ASSERT_EQ(sqlScope_PushLevel(scope, infos, values, 5), 0);
  }
  // The tests free no node or value singly, as all of them are created through the query. The
  // query goes last, after the scope that was given its values.
  void TearDown() override {
    sqlScope_Destroy(scope);
    sql::FreeQuery(query);
  }

  SqlFunction* Col(const char* name) { return sqlColValFunction_Create(query, 0, nullptr, nullptr, name); }
  SqlFunction* Int(int n) {
    SqlValue* v = sqlIntegerValue_Create(query);
    if (n == N) v->vector->SetNull(v); else v->vector->SetInteger(v, n);
    return sqlLitValFunction_Create(query, 0, v);
  }
  // The width is the declared one, not the length of the text. CaseNullIfCoalesce passes 3 and 8
  // so that the width of the CASE result can be checked.
  SqlFunction* Str(const std::string& text, int width = 20) {
    SqlValue* v = sqlCharValue_Create(query, width, 1);
    sqltest::FromText(v, text);
    return sqlLitValFunction_Create(query, 0, v);
  }
  SqlFunction* Cmp(int op, SqlFunction* a, SqlFunction* b) { return sqlCompareFunction_Create(query, 0, op, a, b); }
  FuncArg* List(const std::vector<SqlFunction*>& items) { return sqltest::ArgList(query, items); }
  // Writes into the value that the scope already holds, so a prepared node sees the change at its
  // next evaluation. The column must be an integer one, X or Y.
  void Set(const char* column, int n) {
    SqlValue* v = values[Index(column)];
    if (n == N) v->vector->SetNull(v); else v->vector->SetInteger(v, n);
  }
  // A text that begins with the character 1 stands for NULL, which keeps every ordinary text
  // usable as a value.
  void SetText(const char* column, const std::string& text) {
    if (!text.empty() && text[0] == '\x01') values[Index(column)]->vector->SetNull(values[Index(column)]);
    else sqltest::FromText(values[Index(column)], text);
  }
  // Only the first letter counts, and its place in XYCDB is the column's index in SetUp: D gives
  // 3. A letter outside the five has no valid index, so a new column needs a change in both
  // places.
  static int Index(const char* column) { return std::string("XYCDB").find(column[0]); }
  int Prepare(SqlFunction* node) { return node->vector->Prepare(node, scope, 0, 0); }
  // The truth value of a prepared predicate for the current row.
  int Truth(SqlFunction* node) {
    // A function that returns a value can't use the ASSERT macros, so a failed evaluation is
    // recorded here and the result is still read.
    EXPECT_EQ(sqlFunction_EvalOperand(node), 0);
    SqlValue* v = node->result;
    // The null flag comes first: a null result counts as unknown whatever its truth member holds.
    return v->nullFlag ? SQL_UNKNOWN : v->part.boolean.truth;
  }
  std::string Value(SqlFunction* node) {
    EXPECT_EQ(sqlFunction_EvalOperand(node), 0);
    return node->result->nullFlag ? "NULL" : sqltest::Text(node->result);
  }

  SqlStatusArea status{};
  SqlQuery* query = nullptr;
  SqlScope* scope = nullptr;
  SqlScopeInfo infos[5];
  SqlValue* values[5];
};

TEST_F(PredicateFixture, ThreeValuedLogic) {
  // X > 0 and Y > 0 give each truth value: X or Y = 1 TRUE, -1 FALSE, NULL
  // unknown.
  const int of[3] = {N, -1, 1};
  // The codes are 0 unknown, 1 FALSE and 2 TRUE, and a cell is found at left * 3 + right. With X
  // null and Y = -1 the cell is 1, where AND gives 1 (FALSE decides it) and OR gives 0.
  const int andTable[9] = {0, 1, 0, 1, 1, 1, 0, 1, 2};
  const int orTable[9] = {0, 0, 2, 0, 1, 2, 2, 2, 2};
  SqlFunction* andNode = sqlAndFunction_Create(query, 0, Cmp(SQL_CMP_GT, Col("X"), Int(0)), Cmp(SQL_CMP_GT, Col("Y"), Int(0)));
  SqlFunction* orNode = sqlOrFunction_Create(query, 0, Cmp(SQL_CMP_GT, Col("X"), Int(0)), Cmp(SQL_CMP_GT, Col("Y"), Int(0)));
  SqlFunction* notNode = sqlNotFunction_Create(query, 0, Cmp(SQL_CMP_GT, Col("X"), Int(0)));
  ASSERT_EQ(Prepare(andNode), 0);
  ASSERT_EQ(Prepare(orNode), 0);
  ASSERT_EQ(Prepare(notNode), 0);
  for (int l = 0; l < 3; ++l)
    for (int r = 0; r < 3; ++r) {
      // The index l is itself the truth code of X > 0, since the array holds null, -1 and 1 in the
      // order of the codes 0, 1 and 2.
      Set("X", of[l]);
      Set("Y", of[r]);
      EXPECT_EQ(Truth(andNode), andTable[l * 3 + r]) << l << r;
      EXPECT_EQ(Truth(orNode), orTable[l * 3 + r]) << l << r;
      // Turns the column value back into its code: null to 0, -1 to 1, 1 to 2.
      EXPECT_EQ(Truth(notNode), Not_Table[of[l] == N ? 0 : of[l] < 0 ? 1 : 2]);
    }
  // The engine's own table must agree cell by cell, so its codes can't be renumbered without
  // changing the tables here.
  EXPECT_EQ(std::vector<int>(And_Table, And_Table + 9), std::vector<int>(andTable, andTable + 9));
}

TEST_F(PredicateFixture, ComparisonsBetweenAndNulls) {
  struct Case {
    const char* what;
    int x, y;
    SqlFunction* node;
    int truth;
  };
  // BETWEEN behaves as two comparisons joined by AND. 0 BETWEEN 1 AND null is FALSE, as 0 >= 1
  // already fails, while 3 passes that half and stays unknown. IN behaves as equalities joined by
  // OR: a match wins over a null item, but without a match the null item leaves unknown, and NOT
  // keeps it unknown.
  std::vector<Case> cases = {
      {"1 = 1 AND x > 5, x null", N, 0,
       sqlAndFunction_Create(query, 0, Cmp(SQL_CMP_EQ, Int(1), Int(1)), Cmp(SQL_CMP_GT, Col("X"), Int(5))), 0},
      {"NOT (x > 5), x null", N, 0, sqlNotFunction_Create(query, 0, Cmp(SQL_CMP_GT, Col("X"), Int(5))), 0},
      {"x > 5 OR y = 1", N, 1,
       sqlOrFunction_Create(query, 0, Cmp(SQL_CMP_GT, Col("X"), Int(5)), Cmp(SQL_CMP_EQ, Col("Y"), Int(1))), 2},
      {"0 BETWEEN 1 AND null", 0, N, sqlBetweenFunction_Create(query, 0, Col("X"), Int(1), Col("Y"), 0), 1},
      {"3 BETWEEN 1 AND null", 3, N, sqlBetweenFunction_Create(query, 0, Col("X"), Int(1), Col("Y"), 0), 0},
      {"null NOT BETWEEN 1 AND 3", N, 0, sqlBetweenFunction_Create(query, 0, Col("X"), Int(1), Int(3), 1), 0},
      {"2 NOT BETWEEN 1 AND 3", 2, 0, sqlBetweenFunction_Create(query, 0, Col("X"), Int(1), Int(3), 1), 1},
      {"x IS NULL, null", N, 0, sqlNullTestFunction_Create(query, 0, Col("X"), 0), 2},
      {"x IS NOT NULL, null", N, 0, sqlNullTestFunction_Create(query, 0, Col("X"), 1), 1},
      {"x <= y", 4, 4, Cmp(SQL_CMP_LE, Col("X"), Col("Y")), 2},
      {"x <> y", 4, 4, Cmp(SQL_CMP_NE, Col("X"), Col("Y")), 1},
      {"5 NOT IN (1, 2)", 5, 0, sqlInListFunction_Create(query, 0, Col("X"), List({Int(1), Int(2)}), 1), 2},
      {"null IN (1, 2)", N, 0, sqlInListFunction_Create(query, 0, Col("X"), List({Int(1), Int(2)}), 0), 0},
      // A null item never matches.
      {"0 IN (null item)", 0, N, sqlInListFunction_Create(query, 0, Col("X"), List({Col("Y")}), 0), 0},
      {"0 IN (1, null item)", 0, N, sqlInListFunction_Create(query, 0, Col("X"), List({Int(1), Col("Y")}), 0), 0},
      {"0 NOT IN (1, null item)", 0, N, sqlInListFunction_Create(query, 0, Col("X"), List({Int(1), Col("Y")}), 1), 0},
      {"1 IN (null item, 1)", 1, N, sqlInListFunction_Create(query, 0, Col("X"), List({Col("Y"), Int(1)}), 0), 2},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Prepare(c.node), 0);
    // The row is set after Prepare, so the result has to come from evaluation and not from what
    // the columns held while the tree was prepared.
    Set("X", c.x);
    Set("Y", c.y);
    EXPECT_EQ(Truth(c.node), c.truth);
  }
  // 'x' IN ('y', 'x', 'z') is folded at Prepare.
  SqlFunction* in = sqlInListFunction_Create(query, 0, Str("x"), List({Str("y"), Str("x"), Str("z")}), 0);
  // All operands are literals, so Prepare can work out the answer. The checks below read the
  // result without any evaluation.
  ASSERT_EQ(Prepare(in), 0);
  EXPECT_EQ(in->constantFlag, 1);
  EXPECT_EQ(in->result->part.boolean.truth, SQL_TRUE);
  // A date column against a text literal compares as dates.
  SetText("D", "2004-01-31");
  SqlFunction* date = Cmp(SQL_CMP_EQ, Col("D"), Str("2004-01-31"));
  ASSERT_EQ(Prepare(date), 0);
  EXPECT_EQ(Truth(date), SQL_TRUE);
}

TEST_F(PredicateFixture, PrepareRefusals) {
  struct Case {
    const char* what;
    SqlFunction* node;
    int code;
  };
  // These errors belong to Prepare, before any row is read. Even the text that is no date is
  // refused there, so the literal must be converted to the column's type at that point. A WHEN
  // clause built with a null result means THEN NULL, and -1 with a null pointer means no ELSE.
  std::vector<Case> cases = {
      {"CHAR column = INTEGER", Cmp(SQL_CMP_EQ, Col("C"), Int(1)), -315},
      {"AND of a number", sqlAndFunction_Create(query, 0, Cmp(SQL_CMP_EQ, Int(1), Int(1)), Col("X")), -321},
      {"NOT of a number", sqlNotFunction_Create(query, 0, Col("X")), -321},
      {"LIKE of a number", sqlLikeFunction_Create(query, 0, Col("X"), Str("a%"), nullptr, 0), -324},
      {"IN item of another class", sqlInListFunction_Create(query, 0, Col("X"), List({Int(1), Str("a")}), 0), -315},
      {"date = 'not a date'", Cmp(SQL_CMP_EQ, Col("D"), Str("not a date")), -401},
      {"CASE with only NULL branches",
       sqlCaseFunction_Create(query, 0, nullptr,
                              sqlQuery_BuildWhenClause(query, 0, Cmp(SQL_CMP_EQ, Col("X"), Int(1)), 0, nullptr), -1,
                              nullptr),
       -338},
      {"NULLIF of two classes", sqlNullIfFunction_Create(query, 0, Col("X"), Col("C")), -315},
      {"COALESCE of two classes", sqlCoalesceFunction_Create(query, 0, List({Col("X"), Col("D")})), -315},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, a code left by the case before could satisfy the check of the next one, as
    // several neighbours share a code.
    sql::ClearStatus(&status);
    EXPECT_EQ(Prepare(c.node), -1);
    EXPECT_EQ(status.code, c.code);
  }
}

TEST_F(PredicateFixture, LikeWithEscape) {
  struct Case {
    const char* text;
    const char* pattern;
    const char* escape;  // null: none
    int truth;
    int rc;
  };
  // Column C pads to five characters, so 'ab' is matched as 'ab' and three blanks: the pattern
  // 'ab%' covers them, while 'ab' and 'a_' cover two characters and fail. An escape may carry
  // trailing blanks, but two real characters are an error.
  const Case cases[] = {
      {"ab", "ab%", nullptr, 2, 0},  {"ab", "ab", nullptr, 1, 0},  // the CHAR(5) blanks take part
      // CHAR(5): "a%" is "a%   ", so the escaped percent is followed by "%".
      {"a%", "a!%%", "!", 2, 0},     {"ab", "a!%%", "!", 1, 0},    {"a%", "a!%%", "! ", 2, 0},
      {"a%", "a!%", "!", 1, 0},      {"a%", "a!%%", "!! ", 0, -1},   {"ab", "a_", "", 1, 0},       {"\x01", "a%", nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " LIKE " + c.pattern);
    sql::ClearStatus(&status);
    SqlFunction* node =
        sqlLikeFunction_Create(query, 0, Col("C"), Str(c.pattern), c.escape ? Str(c.escape) : nullptr, 0);
    ASSERT_EQ(Prepare(node), 0);
    SetText("C", c.text);
    // Evaluate is called directly and not through Truth, since Truth expects success. A bad escape
    // passes Prepare and fails only here, with -410.
    ASSERT_EQ(node->vector->Evaluate(node), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(node->result->nullFlag ? 0 : node->result->part.boolean.truth, c.truth);
    } else {
      EXPECT_EQ(status.code, -410);
    }
  }
}

TEST_F(PredicateFixture, CaseNullIfCoalesce) {
  // CASE WHEN x > 0 THEN 'pos' WHEN x < 0 THEN 'negative' END
  WhenClause* w1 = sqlQuery_BuildWhenClause(query, 0, Cmp(SQL_CMP_GT, Col("X"), Int(0)), 0, Str("pos", 3));
  // The clauses form a list through next, and the first one whose condition is TRUE gives the
  // result.
  w1->next = sqlQuery_BuildWhenClause(query, 0, Cmp(SQL_CMP_LT, Col("X"), Int(0)), 0, Str("negative", 8));
  SqlFunction* searched = sqlCaseFunction_Create(query, 0, nullptr, w1, -1, nullptr);
  ASSERT_EQ(Prepare(searched), 0);
  // The result is as wide as its widest branch, 8 from 'negative', yet 'pos' is expected below
  // without padding.
  EXPECT_EQ(sqlValue_GetCharWidth(searched->result), 8);
  // CASE x WHEN 1 THEN 'a' ELSE 'b' END
  SqlFunction* simple = sqlCaseFunction_Create(query, 0, Col("X"), sqlQuery_BuildWhenClause(query, 0, Int(1), 0, Str("a")),
                                               0, Str("b"));
  ASSERT_EQ(Prepare(simple), 0);
  SqlFunction* nullIf = sqlNullIfFunction_Create(query, 0, Col("X"), Int(3));
  SqlFunction* nullIfNull = sqlNullIfFunction_Create(query, 0, Int(3), Col("Y"));
  // The literal 7 stands before Y, so Y can never be the answer: with X null and Y = 9 the result
  // is 7.
  SqlFunction* coalesce = sqlCoalesceFunction_Create(query, 0, List({Col("X"), Int(7), Col("Y")}));
  for (SqlFunction* f : {nullIf, nullIfNull, coalesce}) ASSERT_EQ(Prepare(f), 0);
  struct Row {
    int x, y;
    const char *searched, *simple, *nullIf, *nullIfNull, *coalesce;
  };
  // With X = 0 or null neither searched condition is TRUE, and without an ELSE the result is null.
  // A null operand makes the simple CASE null and doesn't lead to its ELSE branch. NULLIF is null
  // when either argument is null, so NULLIF(3, y) gives 3 only for a Y that is neither null nor 3.
  const Row rows[] = {{5, 1, "pos", "b", "5", "3", "5"},
                      {-2, N, "negative", "b", "-2", "NULL", "-2"},
                      {0, 3, "NULL", "b", "0", "NULL", "0"},
                      {1, 4, "pos", "a", "1", "3", "1"},
                      {3, N, "pos", "b", "NULL", "NULL", "3"},
                      {N, 9, "NULL", "NULL", "NULL", "3", "7"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.x);
    Set("X", r.x);
    Set("Y", r.y);
    EXPECT_EQ(Value(searched), r.searched);
    EXPECT_EQ(Value(simple), r.simple);
    EXPECT_EQ(Value(nullIf), r.nullIf);
    EXPECT_EQ(Value(nullIfNull), r.nullIfNull);
    EXPECT_EQ(Value(coalesce), r.coalesce);
  }
  // NULLIF(3, 3) is folded to null.
  SqlFunction* folded = sqlNullIfFunction_Create(query, 0, Int(3), Int(3));
  ASSERT_EQ(Prepare(folded), 0);
  EXPECT_TRUE(folded->result->nullFlag);
}

TEST_F(PredicateFixture, AndOrFlattenAndOrderByComplexity) {
  SqlFunction* p = Cmp(SQL_CMP_GT, Col("X"), Int(0));
  SqlFunction* q = sqlNotFunction_Create(query, 0, Cmp(SQL_CMP_GT, Col("Y"), Int(0)));  // complexity 6
  SqlFunction* r = sqlNullTestFunction_Create(query, 0, Col("X"), 0);                   // 3
  SqlFunction* s = Cmp(SQL_CMP_EQ, Col("Y"), Int(2));                                   // 4
  // Written as p AND (q AND (r AND s)), nested to the right. The chain further down nests to the
  // left, so flattening is tried from both sides.
  SqlFunction* node = sqlAndFunction_Create(
      query, 0, p, sqlAndFunction_Create(query, 0, q, sqlAndFunction_Create(query, 0, r, s)));
  ASSERT_EQ(Prepare(node), 0);
  ASSERT_EQ(node->part.logic.count, 4);
  const SqlFunction* expected[] = {r, p, s, q};  // 3, 4, 4 (written order), 6
  for (int i = 0; i < 4; ++i) EXPECT_EQ(node->part.logic.operands[i], expected[i]) << i;
  // The node adds 2 of its own to the sum of its operands, 19 in all. Three separate AND nodes
  // would have added 2 each and made 23.
  EXPECT_EQ(node->complexity, 2 + 4 + 6 + 3 + 4);

  // Thousands of conditions in a left-deep chain, each way.
  for (bool isAnd : {true, false}) {
    SqlFunction* chain = Cmp(SQL_CMP_NE, Col("X"), Int(0));
    for (int i = 1; i < 5000; ++i) {
      SqlFunction* next = Cmp(SQL_CMP_NE, Col("X"), Int(i));
      chain = isAnd ? sqlAndFunction_Create(query, 0, chain, next) : sqlOrFunction_Create(query, 0, chain, next);
      ASSERT_NE(chain, nullptr);
    }
    // The tree is 5000 levels deep at this point, and Prepare must turn it into one node with 5000
    // operands.
    ASSERT_EQ(Prepare(chain), 0);
    EXPECT_EQ(chain->part.logic.count, 5000);
    // 6000 differs from every literal from 0 to 4999, so each comparison is TRUE and so are both
    // chains.
    Set("X", 6000);
    EXPECT_EQ(Truth(chain), SQL_TRUE);
    // 4321 equals exactly one literal. That single FALSE settles the AND, while the other 4999
    // comparisons keep the OR TRUE.
    Set("X", 4321);
    EXPECT_EQ(Truth(chain), isAnd ? SQL_FALSE : SQL_TRUE);
  }
  // Without a base-table scan nothing is handed over.
  int applied = -1;
  // The variable starts at -1, so the check for 0 also proves that the call has written to it.
  EXPECT_EQ(node->vector->OptimizeScan(node, &applied), 0);
  EXPECT_EQ(applied, 0);
  // The inverse is for swapped operands, not for negation: a < b becomes b > a, and a >= b becomes
  // b <= a.
  EXPECT_EQ(sqlValue_InverseCompType(SQL_CMP_LT), SQL_CMP_GT);
  EXPECT_EQ(sqlValue_InverseCompType(SQL_CMP_GE), SQL_CMP_LE);
}

}  // namespace
