// The SELECT parser end to end over declared tables held in memory: each
// statement is scanned, parsed, prepared and run, and its rows (or its
// error code and the token it points at) are compared. Precedence, aliases,
// joins and correlation names, IN lists and subqueries, interval
// qualifiers and literals, aggregates, the optimisation clause, syntax
// errors by token class, and the parse stack limit.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/parser_int.h"
#include "tests/sql/memory_table.h"
#include "tests/sql/sql_test_support.h"
#include "tests/sql/temp_table_host.h"
#include "sql/sql_iter_int.h"
#include "sql/sql_expr_int.h"
#include "sql/sql_lex_int.h"

namespace {

struct ParserFixture : ::testing::Test {
  void SetUp() override {
    outtest::InitKernel();
    db = sqlDatabase_Create("ORVA", GcDate{2024, 1, 1}, GcTime{}, nullptr, 0);
    ASSERT_NE(db, nullptr);
    sqltest::TempHost::Declare(db);
    t.columns = {{"A", SQL_TYPE_INTEGER, 0, 0, 0, 0}, {"B", SQL_TYPE_VARCHAR, 10, 0, 1, 0},
                 {"C", SQL_TYPE_INTEGER, 0, 0, 1, 0}, {"D1", SQL_TYPE_DATE, 0, 0, 1, 0},
                 {"D2", SQL_TYPE_DATE, 0, 0, 1, 0}};
    t.index = {{0, 0}};
    t.rows = {{"1", "x", "30", "2024-01-03", "2024-01-01"},
              {"2", "y", "10", "2024-02-01", "2024-01-01"},
              {"3", "x", "20", "2024-01-01", "2024-01-01"}};
    ASSERT_EQ(t.Declare(db, "ORVA", "T", 1), 0);
    u.columns = {{"X", SQL_TYPE_INTEGER, 0, 0, 0, 0}, {"B", SQL_TYPE_VARCHAR, 10, 0, 1, 0}};
    u.index = {{0, 0}};
    u.rows = {{"1", "p"}, {"3", "q"}};
    ASSERT_EQ(u.Declare(db, "ORVA", "U", 1), 0);
    nodes.columns = {{"NAME", SQL_TYPE_VARCHAR, 10, 0, 0, 0}};
    nodes.rows = {{"N1"}, {"N2"}};
    ASSERT_EQ(nodes.Declare(db, "ORVA", "NODES"), 0);
  }
  void TearDown() override {
    if (query != nullptr) sql::FreeQuery(query);
    sqlDatabase_Destroy(db);
    EXPECT_EQ(sqltest::TempHost::tablesLive, 0);
  }

  // Parses `text`: 0 with the root and level, or the code.
  int Parse(const std::string& text) {
    if (query != nullptr) sql::FreeQuery(query);
    status = SqlStatusArea{};
    statement = text;
    query = sql::NewQuery(db, "ORVA", 0, &status, 0);
    if (query == nullptr || sql::ScanStatement(query, text.data(), static_cast<int>(text.size())) != 0)
      return status.code;
    SqlParser* parser = sqlParser_Create();
    root = nullptr;
    int rc = sqlParser_ParseSQL(parser, query, &root, &level);
    sqlParser_Destroy(parser);
    return rc == 0 ? 0 : status.code;
  }
  // The token that the status points at.
  std::string At() const {
    return statement.substr(static_cast<size_t>(status.tokenOffset), static_cast<size_t>(status.tokenLength));
  }
  // Parses and runs `text`: its rows ("a/b" each, joined by ";"), or
  // "ERR <code> at <token>".
  std::string Run(const std::string& text) {
    int rc = Parse(text);
    if (rc != 0) return "ERR " + std::to_string(rc) + " at " + At();
    query->optimisationLevel = level;
    SqlScope* scope = sqlScope_Create();
    std::string out;
    if (root->vector->Prepare(root, scope) != 0) {
      sqlScope_Destroy(scope);
      return "ERR " + std::to_string(status.code) + " at " + At();
    }
    rc = root->vector->Execute(root);
    if (rc == 0) rc = root->vector->Reset(root);
    while (rc == 0 && (rc = root->vector->Fetch(root)) == 0) {
      if (!out.empty()) out += ";";
      for (int c = 0; c < root->degree; ++c) {
        SqlValue* v = root->rowValues[c];
        out += (c ? "/" : "") + (v->nullFlag ? std::string("-") : sqltest::Text(v));
      }
    }
    if (rc < 0) out = "ERR " + std::to_string(status.code) + " at " + At();
    root->vector->CleanUp(root);
    sqlScope_Destroy(scope);
    return out;
  }

  sqltest::MemoryTable t, u, nodes;
  SqlDatabase* db = nullptr;
  SqlStatusArea status{};
  SqlQuery* query = nullptr;
  SqlIterator* root = nullptr;
  int level = -1;
  std::string statement;
};

TEST_F(ParserFixture, StatementsRunToTheirRows) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"SELECT A FROM T ORDER BY 1 DESC", "3;2;1"},
      {"SELECT A , B FROM T WHERE C > 15 ORDER BY B , A DESC", "3/x;1/x"},
      {"SELECT A - C * 2 , A * 2 ** 2 FROM T WHERE A = 1", "-59/+4.00000000000000E+000"},
      {"SELECT B || 'z' FROM T WHERE A = 2", "yz"},
      {"SELECT A FROM T , U WHERE A = X ORDER BY A", "1;3"},
      {"SELECT N.NAME FROM ORVA.NODES N ORDER BY 1", "N1;N2"},
      {"SELECT A FROM T WHERE A NOT IN (SELECT X FROM U)", "2"},
      {"SELECT A FROM T WHERE A IN (1 , 2) ORDER BY A", "1;2"},
      {"SELECT COUNT(*) , COUNT(DISTINCT B) , SUM(C) FROM T", "3/2/60"},
      {"SELECT B , MAX(C) FROM T GROUP BY B HAVING COUNT(*) > 1", "x/30"},
      {"SELECT DISTINCT B FROM T ORDER BY B DESC", "y;x"},
      {"SELECT A FROM T WHERE EXISTS (SELECT X FROM U WHERE X = A) ORDER BY A", "1;3"},
      {"SELECT A , (SELECT COUNT(*) FROM U WHERE X <= A) FROM T ORDER BY A", "1/1;2/1;3/2"},
      {"SELECT CASE WHEN A > 1 THEN 'big' ELSE 'small' END FROM T WHERE A < 3 ORDER BY 1", "big  ;small"},
      {"SELECT A FROM T WHERE B LIKE 'x%' AND NOT C BETWEEN 25 AND 35", "3"},
      {"SELECT A FROM T WHERE C IS NOT NULL AND A >= ALL (SELECT X FROM U)", "3"},
      {"SELECT UPPER(B) FROM T WHERE A = 2", "Y"},
      {"SELECT INTERVAL '3' DAY FROM T WHERE A = 1", "3"},
      {"SELECT ( D1 - D2 ) DAY FROM T WHERE A = 1", "2"},
      {"SELECT A FROM T WHERE A = 1 OPTIMIZE(5)", "1"},
      {"SELECT A X FROM T WHERE X = 1", "ERR -344 at X"},
      {"SELECT FROM T", "ERR -301 at FROM"},
      {"SELECT A FROM", "ERR -307 at "},
      {"SELECT A FROM T WHERE", "ERR -307 at "},
      {"SELECT A FROM T WHERE A = = 1", "ERR -305 at ="},
      {"SELECT A FROM T ,", "ERR -307 at "},
      {"SELECT A FROM T WHERE ( A = 1", "ERR -307 at "},
      {"SELECT A FROM T T2 T3", "ERR -303 at T3"},
      {"SELECT A FROM T WHERE A = 1 )", "ERR -306 at )"},
      {"SELECT A FROM T 'x'", "ERR -304 at 'x'"},
      {"SELECT NOSUCH(A) FROM T", "ERR -348 at NOSUCH"},
      {"SELECT A FROM NOWHERE", "ERR -343 at NOWHERE"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.text), c.expected) << c.text;
}

TEST_F(ParserFixture, TheTreeFollowsTheGrammar) {
  ASSERT_EQ(Parse("SELECT A FROM T ORDER BY 2 DESC"), 0);
  ASSERT_EQ(root->kind, SQL_IT_SORT);
  ASSERT_NE(root->part.sort.orderBy, nullptr);
  EXPECT_EQ(root->part.sort.orderBy->descending, 1);
  EXPECT_STREQ(sqlLex_CharPtr(query->scanner, root->part.sort.orderBy->token), "2");

  for (auto [text, expectedLevel] : {std::pair<const char*, int>{"SELECT A FROM T OPTIMIZE(5)", 2},
                                     {"SELECT A FROM T NOOPT", 0},
                                     {"SELECT A FROM T OPTIMIZE ( 1 )", 1},
                                     {"SELECT A FROM T", 2}}) {
    ASSERT_EQ(Parse(text), 0) << text;
    EXPECT_EQ(level, expectedLevel) << text;
  }

  // Aliases: a name, AS, a key word; an interval word is a qualifier.
  for (const char* text : {"SELECT A X FROM T", "SELECT A AS X FROM T", "SELECT A DATE FROM T"}) {
    ASSERT_EQ(Parse(text), 0) << text;
    ProjectColumn* item = root->part.select.projection;
    ASSERT_GE(item->aliasToken, 0) << text;
  }
  ASSERT_EQ(Parse("SELECT A YEAR FROM T"), 0);
  EXPECT_EQ(root->part.select.projection->aliasToken, -1);
  EXPECT_EQ(root->part.select.projection->expression->kind, SQL_FN_CAST);

  // (D1 - D2) DAY TO SECOND types the subtraction; X DAY casts.
  ASSERT_EQ(Parse("SELECT ( D1 - D2 ) DAY TO SECOND , C DAY FROM T"), 0);
  SqlFunction* difference = root->part.select.projection->expression;
  EXPECT_EQ(difference->kind, SQL_FN_MATH);
  EXPECT_EQ(difference->qualifierApplied, 1);
  EXPECT_EQ(root->part.select.projection->next->expression->kind, SQL_FN_CAST);

  // Precedence: X - Y * Z, X * Y ** Z as (X * Y) ** Z, X || Y + Z as (X || Y) + Z.
  ASSERT_EQ(Parse("SELECT A - C * A , A * C ** A , B || B + A FROM T"), 0);
  ProjectColumn* p = root->part.select.projection;
  EXPECT_EQ(p->expression->part.math.op, SQL_MATH_SUBTRACT);
  EXPECT_EQ(p->expression->part.math.right->part.math.op, SQL_MATH_MULTIPLY);
  EXPECT_EQ(p->next->expression->kind, SQL_FN_POWER);
  EXPECT_EQ(p->next->next->expression->kind, SQL_FN_MATH);
  EXPECT_EQ(p->next->next->expression->part.math.left->kind, SQL_FN_CONCAT);

  // INTERVAL -'3' DAY is a negated literal; -INTERVAL '3' DAY a negation.
  ASSERT_EQ(Parse("SELECT INTERVAL -'3' DAY , - INTERVAL '3' DAY FROM T"), 0);
  EXPECT_EQ(root->part.select.projection->expression->kind, SQL_FN_LITVAL);
  EXPECT_EQ(root->part.select.projection->next->expression->kind, SQL_FN_NEGATE);

  ASSERT_EQ(Parse("SELECT X FROM U WHERE X NOT IN (SELECT A FROM T)"), 0);
  SqlFunction* in = root->part.select.where;
  EXPECT_EQ(in->kind, SQL_FN_QUANT_COMP);
  EXPECT_EQ(in->part.subquery.op, SQL_CMP_NE);
  EXPECT_EQ(in->part.subquery.all, 1);

  ASSERT_EQ(Parse("SELECT COUNT(*) , COUNT(DISTINCT B) FROM T"), 0);
  EXPECT_EQ(root->kind, SQL_IT_GROUP);
  EXPECT_EQ(root->part.group.projection->expression->part.aggregate.argument, nullptr);
  EXPECT_EQ(root->part.group.projection->next->expression->part.aggregate.distinct, 1);
}

TEST_F(ParserFixture, LimitsOfTheParseStackAndOfNesting) {
  std::string deep = "SELECT A FROM T WHERE ";
  for (int i = 0; i < 200; ++i) deep += "( ";
  deep += "A = 1";
  for (int i = 0; i < 200; ++i) deep += " )";
  EXPECT_EQ(Parse(deep), SQL_ERR_PARSER_STACK_OVERFLOW);

  // A long chain needs no stack, but its tree's depth is bounded.
  std::string chain = "SELECT A";
  for (int i = 0; i < 1001; ++i) chain += " + A";
  chain += " FROM T";
  EXPECT_EQ(Parse(chain), SQL_ERR_PARSER_STACK_OVERFLOW);
  std::string fine = "SELECT A";
  for (int i = 0; i < 999; ++i) fine += " + 1";
  fine += " FROM T WHERE A = 1";
  EXPECT_EQ(Run(fine), "1000");
}

TEST_F(ParserFixture, ListsOfAHundredThousandItemsKeepTheirOrder) {
  constexpr int kItems = 100000;
  // ORDER BY items: every third descending; the list holds them all in
  // statement order.
  std::string order = "SELECT A FROM T ORDER BY ";
  for (int i = 0; i < kItems; ++i) order += std::string(i ? ", " : "") + (i % 3 == 0 ? "1 DESC" : "1");
  ASSERT_EQ(Parse(order), 0);
  ASSERT_EQ(root->kind, SQL_IT_SORT);
  int seen = 0;
  for (OrderByColumn* c = root->part.sort.orderBy; c != nullptr; c = c->next, ++seen)
    ASSERT_EQ(c->descending, seen % 3 == 0 ? 1 : 0) << seen;
  EXPECT_EQ(seen, kItems);

  // An IN list: its arguments in statement order, and the one value that
  // matches a row found at its end.
  std::string in = "SELECT A FROM T WHERE A IN (";
  for (int i = 0; i < kItems - 1; ++i) in += std::to_string(100 + i) + ", ";
  in += "3)";
  EXPECT_EQ(Run(in), "3");
}

}  // namespace
