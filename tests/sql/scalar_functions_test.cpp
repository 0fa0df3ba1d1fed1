// The scalar functions over literals and the columns of one scope level:
// the arithmetic typing rules, the numeric, string, conversion and date and
// time functions with their values and codes, the legal-cast table, and
// the function-name table with its argument counts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sql/sql_int.h"
#include "sql/sql_expr_int.h"
#include "tests/sql/sql_test_support.h"
#include "sql/sql_lex_int.h"

namespace {

// The position in this array is the value's number, NO being 0 and YES 1.
const char* const kYesNo[] = {"NO", "YES"};
// The database gets this one enumerated type, so the type index 0 passed to sqlEnumValue_Create in
// the fixture and in the casts means YESNO.
const SqlEnumTypeDesc kTypes[] = {{"YESNO", 2, kYesNo, 0}};

// A column of the test row: its name and type.
struct ColumnType {
  const char* name;
  // Interval types are written as 13 plus a qualifier, and sqlIntervalValue_Create takes the same
  // qualifier without the 13: 0 is YEAR, 3 is DAY, 5 is DAY TO MINUTE, 7 is HOUR and 8 is HOUR TO
  // MINUTE.
  int type;
  // For an interval this is the precision of its leading field, and for a decimal it is the number
  // of digits.
  int length;
  int scale;
};
// The cases refer to these columns by name, so rows may be added or moved freely. The expected
// types are worked out from the lengths and scales given here, so a changed width changes the
// expectations too.
const ColumnType kColumns[] = {
    {"SI", SQL_TYPE_SMALLINT, 0, 0},  {"I", SQL_TYPE_INTEGER, 0, 0},    {"D52", SQL_TYPE_DECIMAL, 5, 2},
    {"D41", SQL_TYPE_DECIMAL, 4, 1},  {"D30", SQL_TYPE_DECIMAL, 30, 0}, {"R", SQL_TYPE_REAL, 0, 0},
    {"F", SQL_TYPE_DOUBLE, 0, 0},     {"C3", SQL_TYPE_CHAR, 3, 0},      {"C10", SQL_TYPE_CHAR, 10, 0},
    {"C200", SQL_TYPE_CHAR, 200, 0},  {"V", SQL_TYPE_VARCHAR, 20, 0},   {"V1500", SQL_TYPE_VARCHAR, 1500, 0},
    {"DT", SQL_TYPE_DATE, 0, 0},      {"TM", SQL_TYPE_TIME, 0, 0},      {"TS", SQL_TYPE_TIMESTAMP, 0, 0},
    {"B", SQL_TYPE_BOOLEAN, 0, 0},    {"IDAY", 13 + 3, 3, 0},           {"IHM", 13 + 8, 2, 0},
    {"IHOUR", 13 + 7, 2, 0},          {"IYEAR", 13 + 0, 2, 0},          {"IDM", 13 + 5, 2, 0},
    {"E", SQL_TYPE_ENUMERATED, 0, 0},
};
// The fixture's arrays, its scope level and the name search all take their size from this count.
constexpr int kColumnCount = sizeof kColumns / sizeof kColumns[0];

// A node made by `make`, with what a step of it gives (a result, a type, a
// code).
struct NodeCase {
  const char* what;
  // A function and not a finished node, so that a node is built when its case runs, inside the
  // trace that names the case, and not while the table is being filled.
  std::function<SqlFunction*()> make;
  // The code is written as E followed by the number, the form in which Outcome returns a failure.
  const char* expected;
};

// The statement whose tokens the nodes point at: token i lies at offset 3i.
const char kTokens[] = "T0 T1 T2 T3 T4 T5 T6 T7 T8 T9";

// Gives each test a database, a query with scanned tokens and one scope level holding the columns
// of kColumns. Nodes are built with the query, prepared against the scope, which fixes their
// types, and then evaluated as often as the test changes the columns. All codes end up in the one
// status area.
struct ScalarFixture : ::testing::Test {
  // The order matters: the query is created on the database, the tokens are scanned into the
  // query, and the column values are created with the query before the scope level takes them.
  void SetUp() override {
    outtest::InitKernel();
    db = sqlDatabase_Create("ORVA", GcDate{2024, 1, 1}, GcTime{}, kTypes, 1);
    ASSERT_NE(db, nullptr);
    query = sql::NewQuery(db, "ORVA", 1, &status, 0);
    ASSERT_NE(query, nullptr);
    // Fills the query's token vector. A recorder turns a node's token index into an offset through
    // that vector, so without the scan the checks of TokenAt would have no place to read. The - 1
    // leaves out the terminating zero.
    ASSERT_EQ(sql::ScanStatement(query, kTokens, static_cast<int>(sizeof kTokens - 1)), 0);
    scope = sqlScope_Create();
    ASSERT_NE(scope, nullptr);
    for (int i = 0; i < kColumnCount; ++i) {
      sqlScopeInfo_Init(&infos[i]);
      infos[i].tableName = "T";
      infos[i].columnName = kColumns[i].name;
      // An enumerated value is made from the index of its type instead of a length and scale, so
      // it needs its own constructor.
      values[i] = kColumns[i].type == SQL_TYPE_ENUMERATED
                      ? sqlEnumValue_Create(query, 0)
                      : sqlValue_Create(query, kColumns[i].type, kColumns[i].length, kColumns[i].scale);
      ASSERT_NE(values[i], nullptr) << kColumns[i].name;
      // Columns start as null, so a case that evaluates one without calling Set expects NULL.
      values[i]->vector->SetNull(values[i]);
    }
    // The level works on these same value objects, which is how Set can change a row after a node
    // has been prepared.
    ASSERT_EQ(sqlScope_PushLevel(scope, infos, values, kColumnCount), 0);
    build.query = query;
  }
  // Takes things down in the reverse order: the query was created on the database and therefore
  // goes before it.
  void TearDown() override {
    sqlScope_Destroy(scope);
    sql::FreeQuery(query);
    sqlDatabase_Destroy(db);
  }

  int Index(const std::string& name) {
    for (int i = 0; i < kColumnCount; ++i)
      if (name == kColumns[i].name) return i;
    // Returns the first column after reporting the failure, so a misspelt name marks the test as
    // failed without an index outside the arrays.
    ADD_FAILURE() << "no column " << name;
    return 0;
  }
  SqlFunction* Col(const std::string& name, int token = 0) {
    // The two null arguments leave the name unqualified. The column is looked up when the node is
    // prepared, so its type comes from the scope and not from here.
    return sqlColValFunction_Create(query, token, nullptr, nullptr, name.c_str());
  }
  // Sets a column from a text; "NULL" makes it null.
  void Set(const std::string& name, const std::string& text) {
    // Writes into the value the scope level holds, so nodes that are already prepared see the new
    // content at their next evaluation.
    SqlValue* v = values[Index(name)];
    if (text == "NULL")
      v->vector->SetNull(v);
    else
      ASSERT_GE(sqltest::FromText(v, text), 0) << name << " " << text;
  }
  SqlFunction* Lit(int type, const std::string& text, int length = 0, int scale = 0, int token = 0) {
    // Parses the text into a fresh value and wraps it in a literal node. A failed parse is
    // reported with EXPECT, since the ASSERT macros need a function returning void. A positive
    // return code counts as success here.
    SqlValue* v =
        type == SQL_TYPE_ENUMERATED ? sqlEnumValue_Create(query, 0) : sqlValue_Create(query, type, length, scale);
    if (text == "NULL")
      v->vector->SetNull(v);
    else
      EXPECT_GE(sqltest::FromText(v, text), 0) << text;
    return sqlLitValFunction_Create(query, token, v);
  }
  SqlFunction* Int(int n, int token = 0) { return Lit(SQL_TYPE_INTEGER, std::to_string(n), 0, 0, token); }
  SqlFunction* Str(const std::string& text, int token = 0) {
    // The VARCHAR is as wide as its text, but at least 1, so the width given for an empty text is
    // not 0.
    return Lit(SQL_TYPE_VARCHAR, text, text.empty() ? 1 : static_cast<int>(text.size()), 0, token);
  }
  // The width is separate from the text, because a CHAR value is filled with blanks up to it: ab
  // in width 5 has three trailing blanks that LENGTH and POSITION count.
  SqlFunction* Chr(const std::string& text, int width) { return Lit(SQL_TYPE_CHAR, text, width); }
  SqlFunction* Dbl(const std::string& text) { return Lit(SQL_TYPE_DOUBLE, text); }
  SqlFunction* Math(int op, SqlFunction* l, SqlFunction* r, int token = 0) {
    return sqlMathFunction_Create(query, token, op, l, r);
  }

  int Prepare(SqlFunction* node) {
    // The first error recorded stays in the area, so an old code would hide the one this node
    // gives. Evaluation does not clear it, which is why tests that evaluate several failing rows
    // clear it themselves.
    sql::ClearStatus(&status);
    return node->vector->Prepare(node, scope, 0, 0);
  }
  // "E<code>" after a failure, "NULL", or the result's text.
  std::string Outcome(int rc, SqlFunction* node) {
    // The return code decides, not the status: a warning leaves the return code at 0, and the
    // result's text is then returned although the status holds a code.
    if (rc != 0) return "E" + std::to_string(status.code);
    return node->result->nullFlag ? "NULL" : sqltest::Text(node->result);
  }
  std::string Eval(SqlFunction* node) { return Outcome(sqlFunction_EvalOperand(node), node); }
  // Prepare and evaluate.
  std::string Run(SqlFunction* node) {
    // Constant operands may already fail while being prepared and columns fail at their row. Both
    // come out in the same form, so a case need not say which step failed.
    int rc = Prepare(node);
    return rc != 0 ? Outcome(rc, node) : Eval(node);
  }
  // The result type after Prepare, or "E<code>".
  std::string TypeOf(SqlFunction* node) {
    int rc = Prepare(node);
    // Nothing is evaluated here, so the columns may stay null and still show the type.
    return rc != 0 ? Outcome(rc, node) : sqltest::Describe(node->result);
  }
  // Holds for the statement in kTokens, whose tokens stand three characters apart: offset 6 is
  // token 2. After NameFixture has scanned another statement the division no longer gives the
  // token.
  int TokenAt() { return status.tokenOffset / 3; }
  // Prepare gives `type` (or E<code>), then evaluation `outcome` when one is
  // given.
  void ExpectTyped(SqlFunction* node, const char* type, const char* outcome) {
    int rc = Prepare(node);
    // No type text used in the tables begins with E, so the first letter tells a code from a type.
    // For an expected code the outcome is not looked at.
    if (type[0] == 'E') {
      EXPECT_EQ(Outcome(rc, node), type);
      return;
    }
    ASSERT_EQ(rc, 0) << status.code;
    EXPECT_EQ(sqltest::Describe(node->result), type);
    // An empty outcome means that only the type is checked. A result that is itself an empty text
    // therefore cannot be tested through this method; ExpectAll with Run does that.
    if (outcome[0] != '\0') {
      EXPECT_EQ(Eval(node), outcome);
    }
  }
  // Each case's node through `step` (Run or TypeOf).
  void ExpectAll(const std::vector<NodeCase>& cases, std::string (ScalarFixture::*step)(SqlFunction*)) {
    for (const NodeCase& c : cases) {
      SCOPED_TRACE(c.what);
      // The step is a pointer to a member function, hence the call through this. Each node is
      // built, prepared and, with Run, evaluated before the next case starts.
      EXPECT_EQ((this->*step)(c.make()), c.expected);
    }
  }

  FuncArg* Args(const std::vector<SqlFunction*>& items) { return sqltest::ArgList(query, items); }

  SqlDatabase* db = nullptr;
  // The query was given this area at its creation, so every code recorded through it can be read
  // here.
  SqlStatusArea status{};
  SqlQuery* query = nullptr;
  SqlScope* scope = nullptr;
  SqlScopeInfo infos[kColumnCount];
  SqlValue* values[kColumnCount];
  // Holds the query for sqlParser_BuildFunction, which NameFixture calls.
  SqlFunctionBuild build{};
};

// ---------------------------------------------------------------------------
// Arithmetic
// ---------------------------------------------------------------------------

TEST_F(ScalarFixture, ArithmeticResultTypes) {
  struct Case {
    const char* left;
    int op;
    const char* right;
    const char* type;  // or E<code>
    // The first insert to expect; an empty text leaves it unchecked.
    const char* insert0;
  };
  // An INTEGER counts as DECIMAL(10,0). A sum keeps the larger scale and adds a digit: for D52 +
  // I, max(3, 10) + 2 + 1 = 13. A product adds both parts, 5 + 4 and 2 + 1. A quotient has 31
  // digits and the scale 31 - 5 + 2 - 1 = 27. D30 * D30 would need 60 digits and stops at 31. With
  // REAL and DOUBLE the left operand gives the type. Two intervals join their fields, and DAY(3)
  // grows to DAY(4).
  const Case cases[] = {
      {"SI", SQL_MATH_ADD, "SI", "SMALLINT", ""},
      {"SI", SQL_MATH_ADD, "I", "INTEGER", ""},
      {"I", SQL_MATH_MULTIPLY, "SI", "INTEGER", ""},
      {"D52", SQL_MATH_ADD, "I", "DECIMAL(13,2)", ""},
      {"D52", SQL_MATH_MULTIPLY, "D41", "DECIMAL(9,3)", ""},
      {"D52", SQL_MATH_DIVIDE, "D41", "DECIMAL(31,27)", ""},
      {"D30", SQL_MATH_MULTIPLY, "D30", "DECIMAL(31,0)", ""},
      {"D52", SQL_MATH_REMAINDER, "I", "DOUBLE", ""},
      {"R", SQL_MATH_ADD, "F", "REAL", ""},
      {"F", SQL_MATH_ADD, "R", "DOUBLE", ""},
      {"SI", SQL_MATH_ADD, "F", "DOUBLE", ""},
      {"DT", SQL_MATH_ADD, "IDAY", "DATE", ""},
      {"DT", SQL_MATH_SUBTRACT, "IHOUR", "E-339", "HOUR"},
      {"TM", SQL_MATH_ADD, "IYEAR", "E-339", "YEAR"},
      {"IDAY", SQL_MATH_ADD, "DT", "DATE", ""},
      {"IHOUR", SQL_MATH_ADD, "DT", "E-339", "HOUR"},
      {"IDAY", SQL_MATH_SUBTRACT, "DT", "E-315", ""},
      {"IDAY", SQL_MATH_ADD, "IHM", "INTERVAL DAY(4) to MINUTE", ""},
      {"IYEAR", SQL_MATH_ADD, "IDAY", "E-315", ""},
      {"IDAY", SQL_MATH_MULTIPLY, "D52", "E-317", ""},
      {"IDAY", SQL_MATH_DIVIDE, "I", "INTERVAL DAY(15)", ""},
      {"I", SQL_MATH_MULTIPLY, "IDAY", "INTERVAL DAY(15)", ""},
      {"F", SQL_MATH_MULTIPLY, "IDAY", "E-317", ""},
      {"DT", SQL_MATH_SUBTRACT, "DT", "INTERVAL DAY(7)", ""},
      {"TM", SQL_MATH_SUBTRACT, "TM", "INTERVAL HOUR(2) TO SECOND(0)", ""},
      {"TS", SQL_MATH_SUBTRACT, "TS", "INTERVAL DAY(7) TO SECOND(6)", ""},
      {"DT", SQL_MATH_SUBTRACT, "TS", "E-315", ""},
      {"DT", SQL_MATH_SUBTRACT, "V", "INTERVAL DAY(7)", ""},
      {"V", SQL_MATH_SUBTRACT, "TS", "INTERVAL DAY(7) TO SECOND(6)", ""},
      {"V", SQL_MATH_ADD, "DT", "E-315", ""},
      {"B", SQL_MATH_ADD, "I", "E-315", ""},
      {"C3", SQL_MATH_ADD, "I", "E-315", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.left) + " op " + std::to_string(c.op) + " " + c.right);
    // The left operand stands at token 1, the operator at 2 and the right operand at 3, the layout
    // the next test uses to tell the places apart.
    EXPECT_EQ(TypeOf(Math(c.op, Col(c.left, 1), Col(c.right, 3), 2)), c.type);
    if (c.insert0[0] != '\0') {
      // For -339 the insert names the field that the date or time operand does not have, as with
      // HOUR for a DATE.
      EXPECT_STREQ(status.insert[0], c.insert0);
    }
  }
}

// A code about one operand points at that operand, while a code about the pair or the computation
// points at the operator. The operands get tokens different from the operator's so that a mix-up
// shows.
TEST_F(ScalarFixture, ArithmeticCodesPointAtTheirToken) {
  struct Case {
    const char* what;
    std::function<SqlFunction*()> make;
    int code;
    int token;
  };
  // IHOUR + DT gives -339 at token 3, the date that lacks the field, and not at the interval. IDAY
  // * D52 and D52 * IDAY both point at the number, tokens 3 and 1. A division by zero belongs to
  // the operator, token 2.
  const std::vector<Case> cases = {
      {"-339 at the date", [&] { return Math(SQL_MATH_ADD, Col("IHOUR", 1), Col("DT", 3), 2); }, -339, 3},
      {"-317 at the number", [&] { return Math(SQL_MATH_MULTIPLY, Col("IDAY", 1), Col("D52", 3), 2); }, -317, 3},
      {"-317 at the left number", [&] { return Math(SQL_MATH_MULTIPLY, Col("D52", 1), Col("IDAY", 3), 2); }, -317, 1},
      {"-315 at the operator", [&] { return Math(SQL_MATH_ADD, Col("B", 1), Col("I", 3), 2); }, -315, 2},
      {"-400 at the operator", [&] { return Math(SQL_MATH_DIVIDE, Int(7, 1), Int(0, 3), 2); }, -400, 2},
      {"-403 for a remainder by zero", [&] { return Math(SQL_MATH_REMAINDER, Int(7, 1), Int(0, 3), 2); }, -403, 2},
      {"-322 at POWER's exponent", [&] { return sqlPowerFunction_Create(query, 2, Int(2, 1), Str("x", 3)); }, -322, 3},
      {"-404 at SQRT's operand", [&] { return sqlMathUtil1Function_Create(query, 2, 0, Int(-1, 4)); }, -404, 4},
      {"-402 at EXP", [&] { return sqlMathUtil1Function_Create(query, 2, 1, Int(1000, 4)); }, -402, 2},
      {"-323 at ABS's operand", [&] { return sqlAbsFunction_Create(query, 2, Str("x", 5)); }, -323, 5},
      {"-324 at CHAR_LENGTH's operand", [&] { return sqlLengthFunction_Create(query, 2, 1, Int(1, 6)); }, -324, 6},
      {"-324 at POSITION's source", [&] { return sqlPositionFunction_Create(query, 2, Str("a", 1), Int(1, 6)); }, -324,
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run(c.make()), "E" + std::to_string(c.code));
    // TokenAt reads the area Run has just filled; preparing the next node clears it.
    EXPECT_EQ(TokenAt(), c.token);
  }
  // The field's name is the insert of -339.
  Run(Math(SQL_MATH_ADD, Col("DT", 1), Col("IHOUR", 3), 2));
  EXPECT_STREQ(status.insert[0], "HOUR");
}

TEST_F(ScalarFixture, ArithmeticValues) {
  // The result type decides the overflow: 30000 + 30000 fails as SMALLINT, but with one INTEGER
  // operand it is 60000. A quotient by zero gives -400 and a remainder by zero -403. DECIMAL(5,0)
  // / DECIMAL(5,0) has 31 - 5 = 26 decimals. A decimal remainder is a DOUBLE, so 1.5 % 1 prints
  // with an exponent. Negating the SMALLINT -32768 gives 32768, which needs a wider type, while
  // the lowest INTEGER fails with -402. BIT_LENGTH of CHAR(10) is 10 * 8, blanks included.
  const std::vector<NodeCase> cases = {
      {"30000 + 30000 SMALLINT",
       [&] { return Math(SQL_MATH_ADD, Lit(SQL_TYPE_SMALLINT, "30000"), Lit(SQL_TYPE_SMALLINT, "30000")); }, "E-403"},
      {"SMALLINT 30000 + 30000", [&] { return Math(SQL_MATH_ADD, Lit(SQL_TYPE_SMALLINT, "30000"), Int(30000)); },
       "60000"},
      {"SMALLINT 3 - 1.25",
       [&] { return Math(SQL_MATH_SUBTRACT, Lit(SQL_TYPE_SMALLINT, "3"), Lit(SQL_TYPE_DECIMAL, "1.25", 5, 2)); },
       "1.75"},
      {"1 / 3 DECIMAL",
       [&] { return Math(SQL_MATH_DIVIDE, Lit(SQL_TYPE_DECIMAL, "1", 5, 0), Lit(SQL_TYPE_DECIMAL, "3", 5, 0)); },
       "0.33333333333333333333333333"},
      {"REAL 1.5 + 1", [&] { return Math(SQL_MATH_ADD, Lit(SQL_TYPE_REAL, "1.5"), Int(1)); }, "+2.50000000000000E+000"},
      {"TIME - TIME",
       [&] { return Math(SQL_MATH_SUBTRACT, Lit(SQL_TYPE_TIME, "10:20:30"), Lit(SQL_TYPE_TIME, "09:00:00")); },
       "1:20:30"},
      {"7 / 2", [&] { return Math(SQL_MATH_DIVIDE, Int(7), Int(2)); }, "3"},
      {"7 % 2", [&] { return Math(SQL_MATH_REMAINDER, Int(7), Int(2)); }, "1"},
      {"7 / 0", [&] { return Math(SQL_MATH_DIVIDE, Int(7), Int(0)); }, "E-400"},
      {"7 % 0", [&] { return Math(SQL_MATH_REMAINDER, Int(7), Int(0)); }, "E-403"},
      {"1.5 / 0", [&] { return Math(SQL_MATH_DIVIDE, Lit(SQL_TYPE_DECIMAL, "1.5", 3, 1), Int(0)); }, "E-400"},
      {"1.5 % 0", [&] { return Math(SQL_MATH_REMAINDER, Lit(SQL_TYPE_DECIMAL, "1.5", 3, 1), Int(0)); }, "E-403"},
      {"1.5 % 1", [&] { return Math(SQL_MATH_REMAINDER, Lit(SQL_TYPE_DECIMAL, "1.5", 3, 1), Int(1)); },
       "+5.00000000000000E-001"},
      {"DOUBLE 1 / 0", [&] { return Math(SQL_MATH_DIVIDE, Dbl("1"), Int(0)); }, "E-400"},
      {"2147483647 + 1", [&] { return Math(SQL_MATH_ADD, Int(2147483647), Int(1)); }, "E-403"},
      {"1.25 + 2", [&] { return Math(SQL_MATH_ADD, Lit(SQL_TYPE_DECIMAL, "1.25", 5, 2), Int(2)); }, "3.25"},
      {"1.5 * 1.5",
       [&] { return Math(SQL_MATH_MULTIPLY, Lit(SQL_TYPE_DECIMAL, "1.5", 4, 1), Lit(SQL_TYPE_DECIMAL, "1.5", 4, 1)); },
       "2.25"},
      {"null + 1", [&] { return Math(SQL_MATH_ADD, Lit(SQL_TYPE_INTEGER, "NULL"), Int(1)); }, "NULL"},
      {"DATE + INTERVAL DAY", [&] { return Math(SQL_MATH_ADD, Lit(SQL_TYPE_DATE, "2004-02-28"), Lit(13 + 3, "1", 2)); },
       "2004-02-29"},
      {"INTERVAL DAY + DATE", [&] { return Math(SQL_MATH_ADD, Lit(13 + 3, "1", 2), Lit(SQL_TYPE_DATE, "2004-02-28")); },
       "2004-02-29"},
      {"3 * INTERVAL DAY", [&] { return Math(SQL_MATH_MULTIPLY, Int(3), Lit(13 + 3, "4", 2)); }, "12"},
      {"'2004-01-10' - DATE",
       [&] { return Math(SQL_MATH_SUBTRACT, Str("2004-01-10"), Lit(SQL_TYPE_DATE, "2004-01-01")); }, "9"},
      {"DATE - '2004-01-10'",
       [&] { return Math(SQL_MATH_SUBTRACT, Lit(SQL_TYPE_DATE, "2004-01-01"), Str("2004-01-10")); }, "-9"},
      {"POWER(2, 10)", [&] { return sqlPowerFunction_Create(query, 0, Int(2), Int(10)); }, "+1.02400000000000E+003"},
      {"POWER(-8, 0.5)", [&] { return sqlPowerFunction_Create(query, 0, Int(-8), Dbl("0.5")); },
       "+1.00000000000000E+000"},
      {"POWER(0, 0.5)", [&] { return sqlPowerFunction_Create(query, 0, Int(0), Dbl("0.5")); },
       "+0.00000000000000E+000"},
      {"POWER(0, 0)", [&] { return sqlPowerFunction_Create(query, 0, Int(0), Int(0)); }, "+1.00000000000000E+000"},
      {"POWER(0, -1)", [&] { return sqlPowerFunction_Create(query, 0, Int(0), Int(-1)); }, "E-402"},
      {"POWER(null, 1)", [&] { return sqlPowerFunction_Create(query, 0, Lit(SQL_TYPE_INTEGER, "NULL"), Int(1)); },
       "NULL"},
      {"SQRT(-1)", [&] { return sqlMathUtil1Function_Create(query, 0, 0, Int(-1)); }, "E-404"},
      {"SQRT(4)", [&] { return sqlMathUtil1Function_Create(query, 0, 0, Int(4)); }, "+2.00000000000000E+000"},
      {"LOG(0)", [&] { return sqlMathUtil1Function_Create(query, 0, 2, Int(0)); }, "E-404"},
      {"LOG10(1000)", [&] { return sqlMathUtil1Function_Create(query, 0, 3, Int(1000)); }, "+3.00000000000000E+000"},
      {"EXP(0)", [&] { return sqlMathUtil1Function_Create(query, 0, 1, Int(0)); }, "+1.00000000000000E+000"},
      {"EXP(1000)", [&] { return sqlMathUtil1Function_Create(query, 0, 1, Int(1000)); }, "E-402"},
      {"-(-2147483648)",
       [&] { return sqlNegateFunction_Create(query, 0, Math(SQL_MATH_SUBTRACT, Int(-2147483647), Int(1))); }, "E-402"},
      {"-(SMALLINT -32768)", [&] { return sqlNegateFunction_Create(query, 0, Lit(SQL_TYPE_SMALLINT, "-32768")); },
       "32768"},
      {"-(INTERVAL DAY 3)", [&] { return sqlNegateFunction_Create(query, 0, Lit(13 + 3, "3", 2)); }, "-3"},
      {"ABS(SMALLINT -5)", [&] { return sqlAbsFunction_Create(query, 0, Lit(SQL_TYPE_SMALLINT, "-5")); }, "5"},
      {"ABS(-2.5)", [&] { return sqlAbsFunction_Create(query, 0, Lit(SQL_TYPE_DECIMAL, "-2.5", 3, 1)); }, "2.5"},
      {"SIGN(INTERVAL -3)", [&] { return sqlSignFunction_Create(query, 0, Lit(13 + 3, "-3", 2)); }, "-1"},
      {"SIGN(0)", [&] { return sqlSignFunction_Create(query, 0, Int(0)); }, "0"},
      {"LENGTH(CHAR(10))", [&] { return sqlLengthFunction_Create(query, 0, 0, Chr("ab", 10)); }, "10"},
      {"LENGTH(VARCHAR 'ab')", [&] { return sqlLengthFunction_Create(query, 0, 0, Str("ab")); }, "2"},
      {"LENGTH(INTEGER)", [&] { return sqlLengthFunction_Create(query, 0, 0, Int(7)); }, "4"},
      {"BIT_LENGTH(CHAR(10))", [&] { return sqlLengthFunction_Create(query, 0, 3, Chr("ab", 10)); }, "80"},
      {"CHAR_LENGTH('abc')", [&] { return sqlLengthFunction_Create(query, 0, 1, Str("abc")); }, "3"},
      {"CHAR_LENGTH(INTEGER)", [&] { return sqlLengthFunction_Create(query, 0, 1, Int(7)); }, "E-324"},
      {"POSITION('' IN 'abc')",
       [&] { return sqlPositionFunction_Create(query, 0, Lit(SQL_TYPE_VARCHAR, "", 1), Str("abc")); }, "1"},
      {"POSITION('c' IN 'abc')", [&] { return sqlPositionFunction_Create(query, 0, Str("c"), Str("abc")); }, "3"},
      {"POSITION('d' IN 'abc')", [&] { return sqlPositionFunction_Create(query, 0, Str("d"), Str("abc")); }, "0"},
      {"POSITION('abcd' IN 'abc')", [&] { return sqlPositionFunction_Create(query, 0, Str("abcd"), Str("abc")); }, "0"},
      {"POSITION(' ' IN CHAR(5) 'ab')", [&] { return sqlPositionFunction_Create(query, 0, Str(" "), Chr("ab", 5)); },
       "3"},
  };
  // Run is used because the division, overflow and argument codes depend on the values and not
  // just on the types.
  ExpectAll(cases, &ScalarFixture::Run);
}

TEST_F(ScalarFixture, DateTimeDifferencesConvertTextOnEachRow) {
  // Both orders of a date and a text are prepared once and then evaluated for several rows. The
  // text column stands at token 3 and the operator at 2, so the place of a failed conversion can
  // be told apart.
  SqlFunction* minusText = Math(SQL_MATH_SUBTRACT, Col("DT"), Col("V", 3), 2);
  SqlFunction* textMinus = Math(SQL_MATH_SUBTRACT, Col("V"), Col("DT"));
  ASSERT_EQ(Prepare(minusText), 0);
  ASSERT_EQ(Prepare(textMinus), 0);
  Set("DT", "2004-01-01");
  Set("V", "2004-01-10");
  // The text is converted to a date first: January 1 less January 10 is -9, and the reversed node
  // gives 9.
  EXPECT_EQ(Eval(minusText), "-9");
  EXPECT_EQ(Eval(textMinus), "9");
  Set("V", "1999-12-31");
  // One day to reach 2000-01-01, 366 for the leap year 2000 and 3 * 365 for 2001 to 2003 make 1 +
  // 366 + 1095 = 1462. It also shows that the converted text of the earlier row was not kept.
  EXPECT_EQ(Eval(minusText), "1462");
  Set("V", "not a date");
  // The failed conversion points at the text operand and not at the operator, and the insert is
  // the text itself.
  EXPECT_EQ(Eval(minusText), "E-401");
  EXPECT_EQ(TokenAt(), 3);
  EXPECT_STREQ(status.insert[0], "not a date");
  // An explicit qualifier: the difference in months.
  SqlFunction* months = Math(SQL_MATH_SUBTRACT, Col("DT"), Lit(SQL_TYPE_DATE, "2003-10-01"));
  // The qualifier has to be applied before the node is prepared, since it sets the result type.
  // Qualifier 2 with precision 4 is MONTH(4). DT still holds 2004-01-01 from above, three months
  // after 2003-10-01.
  sqlMathFunction_ApplyInterval(months, sqlIntervalValue_Create(query, 2, 4, 0));
  EXPECT_EQ(TypeOf(months), "INTERVAL MONTH(4)");
  EXPECT_EQ(Eval(months), "3");
  // A qualifier on an interval sum converts the sum into it (-401 when it
  // does not fit).
  SqlFunction* sum = Math(SQL_MATH_ADD, Col("IDAY"), Lit(13 + 3, "3", 2), 2);
  // The sum is computed in days and then converted to HOUR(3): 2 + 3 days are 5 * 24 = 120 hours.
  // With 100 days it is 103 * 24 = 2472, which has four digits and so fails at the operator.
  sqlMathFunction_ApplyInterval(sum, sqlIntervalValue_Create(query, 7, 3, 0));
  EXPECT_EQ(TypeOf(sum), "INTERVAL HOUR(3)");
  Set("IDAY", "2");
  EXPECT_EQ(Eval(sum), "120");
  Set("IDAY", "100");
  EXPECT_EQ(Eval(sum), "E-401");
  EXPECT_EQ(TokenAt(), 2);
  // A qualifier outside the operands' fields.
  SqlFunction* hours = Math(SQL_MATH_SUBTRACT, Col("DT", 1), Col("DT"));
  // A difference of two dates has no hours, so the qualifier is refused when the node is prepared,
  // pointing at the left operand.
  sqlMathFunction_ApplyInterval(hours, sqlIntervalValue_Create(query, 7, 4, 0));
  EXPECT_EQ(TypeOf(hours), "E-339");
  EXPECT_STREQ(status.insert[0], "HOUR");
  EXPECT_EQ(TokenAt(), 1);
}

TEST_F(ScalarFixture, CounterStartsAgainAfterCleanUp) {
  // The last argument is the direction, 1 counting down, and a null start means 0. The counter
  // keeps its place in the node, so the two do not affect one another.
  SqlFunction* down = sqlCounterFunction_Create(query, 0, Int(10), 1);
  SqlFunction* up = sqlCounterFunction_Create(query, 0, nullptr, 0);
  ASSERT_EQ(Prepare(down), 0);
  ASSERT_EQ(Prepare(up), 0);
  // The start is a constant but the node is not. If it were folded like other constant nodes, each
  // row would get the same number.
  EXPECT_FALSE(down->constantFlag);
  std::vector<std::string> seen;
  // The two evaluations in this expression may run in either order, which does not matter because
  // the counters are independent.
  for (int i = 0; i < 3; ++i) seen.push_back(Eval(down) + "/" + Eval(up));
  EXPECT_EQ(seen, (std::vector<std::string>{"10/0", "9/1", "8/2"}));
  // CleanUp puts the counter back to its start without another Prepare, so the next evaluation
  // gives 10 and not 7.
  down->vector->CleanUp(down);
  EXPECT_EQ(Eval(down), "10");
  // The count wraps at the top of the 32-bit range.
  SqlFunction* top = sqlCounterFunction_Create(query, 0, Int(2147483647), 0);
  ASSERT_EQ(Prepare(top), 0);
  EXPECT_EQ(Eval(top), "2147483647");
  EXPECT_EQ(Eval(top), "-2147483648");
  // The start must be a non-null INTEGER constant.
  EXPECT_EQ(Run(sqlCounterFunction_Create(query, 0, Lit(SQL_TYPE_SMALLINT, "5", 0, 0, 4), 0)), "E-333");
  // The code points at the start value, token 4, and not at the counter's own token 0. A SMALLINT
  // is refused even though its value would fit.
  EXPECT_EQ(TokenAt(), 4);
  EXPECT_EQ(Run(sqlCounterFunction_Create(query, 0, Col("I"), 0)), "E-333");
  EXPECT_EQ(Run(sqlCounterFunction_Create(query, 0, Lit(SQL_TYPE_INTEGER, "NULL"), 0)), "E-333");
}

// ---------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------

TEST_F(ScalarFixture, StringResultTypes) {
  // Widths add up and are then cut to the limit of the type, 250 for CHAR and 2000 for VARCHAR: 3
  // + 10 = 13, but 200 + 200 gives 250. One VARCHAR operand makes the result a VARCHAR. HEX needs
  // two digits a byte, so the four bytes of an INTEGER give CHAR(8). SUBSTR takes a DECIMAL
  // position if its scale is 0. LEFT with a constant length has that width, while a length from a
  // column is unknown beforehand and gives CHAR(250).
  const std::vector<NodeCase> cases = {
      {"CHAR(3) || CHAR(10)", [&] { return sqlConcatFunction_Create(query, 0, Col("C3"), Col("C10")); }, "CHAR(13)"},
      {"CHAR(3) || VARCHAR", [&] { return sqlConcatFunction_Create(query, 0, Col("C3"), Col("V")); }, "VARCHAR(23)"},
      {"VARCHAR(1500) || VARCHAR(1500)", [&] { return sqlConcatFunction_Create(query, 0, Col("V1500"), Col("V1500")); },
       "VARCHAR(2000)"},
      {"CHAR(200) || CHAR(200)", [&] { return sqlConcatFunction_Create(query, 0, Col("C200"), Col("C200")); },
       "CHAR(250)"},
      {"CHAR(3) || INTEGER", [&] { return sqlConcatFunction_Create(query, 0, Col("C3"), Col("I")); }, "E-324"},
      {"UPPER(CHAR(10))", [&] { return sqlFoldFunction_Create(query, 0, 1, Col("C10")); }, "CHAR(10)"},
      {"LOWER(DATE)", [&] { return sqlFoldFunction_Create(query, 0, 0, Col("DT")); }, "E-324"},
      {"SUBSTR(CHAR(10), 1)", [&] { return sqlSubstrFunction_Create(query, 0, Col("C10"), Int(1), nullptr); },
       "VARCHAR(10)"},
      {"SUBSTR(x, 2.5)",
       [&] { return sqlSubstrFunction_Create(query, 0, Col("V"), Lit(SQL_TYPE_DECIMAL, "2.5", 2, 1), nullptr); },
       "E-317"},
      {"SUBSTR(x, 1, 2.5)",
       [&] { return sqlSubstrFunction_Create(query, 0, Col("V"), Int(1), Lit(SQL_TYPE_DECIMAL, "2.5", 2, 1)); },
       "E-317"},
      {"SUBSTR(x, DECIMAL(3,0))",
       [&] { return sqlSubstrFunction_Create(query, 0, Col("V"), Lit(SQL_TYPE_DECIMAL, "2", 3, 0), nullptr); },
       "VARCHAR(20)"},
      {"USER", [&] { return sqlCurrentUserFunction_Create(query, 0); }, "VARCHAR(64)"},
      {"TRIM(CHAR(10))", [&] { return sqlTrimFunction_Create(query, 0, 2, Col("C10"), nullptr); }, "VARCHAR(10)"},
      {"TRIM(x FROM INTEGER)", [&] { return sqlTrimFunction_Create(query, 0, 2, Col("I"), nullptr); }, "E-324"},
      {"TRIM(1 FROM x)", [&] { return sqlTrimFunction_Create(query, 0, 2, Col("V"), Int(1)); }, "E-324"},
      {"HEX(VARCHAR(20))", [&] { return sqlHexFunction_Create(query, 0, Col("V")); }, "VARCHAR(40)"},
      {"HEX(CHAR(200))", [&] { return sqlHexFunction_Create(query, 0, Col("C200")); }, "CHAR(250)"},
      {"HEX(INTEGER)", [&] { return sqlHexFunction_Create(query, 0, Col("I")); }, "CHAR(8)"},
      {"LEFT(CHAR(10), 5)", [&] { return sqlJustifyFunction_Create(query, 0, Col("C10"), Int(5), nullptr, 0); },
       "CHAR(5)"},
      {"LEFT(VARCHAR, 3000)", [&] { return sqlJustifyFunction_Create(query, 0, Col("V"), Int(3000), nullptr, 0); },
       "VARCHAR(2000)"},
      {"RIGHT(CHAR, column)", [&] { return sqlJustifyFunction_Create(query, 0, Col("C10"), Col("I"), nullptr, 1); },
       "CHAR(250)"},
      {"LEFT(x, 1.5)", [&] { return sqlJustifyFunction_Create(query, 0, Col("V"), Dbl("1.5"), nullptr, 0); }, "E-317"},
      {"LEFT(x, 1, 2)", [&] { return sqlJustifyFunction_Create(query, 0, Col("V"), Int(1), Int(2), 0); }, "E-324"},
  };
  // TypeOf stops after Prepare, so these codes must come from the operand types or constant
  // lengths alone.
  ExpectAll(cases, &ScalarFixture::TypeOf);
}

TEST_F(ScalarFixture, StringValues) {
  // SUBSTR lays a window over positions counted from 1 and keeps what overlaps: start 0 with
  // length 2 covers 0 and 1 and gives just a. The cases with 2147483647 make sure that start plus
  // length does not overflow 32 bits. In TRIM, mode 0 trims the front, 1 the end and 2 both.
  // Trailing blanks of the trim character are ignored, so 'x  ' works, while 'xy' is two
  // characters and gives -410. LEFT fills on the right and RIGHT on the left.
  const std::vector<NodeCase> cases = {
      {"'ab ' || 'cd'", [&] { return sqlConcatFunction_Create(query, 0, Chr("ab", 3), Chr("cd", 2)); }, "ab cd"},
      {"UPPER(CHAR(5) 'aBc')", [&] { return sqlFoldFunction_Create(query, 0, 1, Chr("aBc", 5)); }, "ABC  "},
      {"LCASE('ABC')", [&] { return sqlFoldFunction_Create(query, 0, 0, Str("ABC")); }, "abc"},
      {"SUBSTR('abcdef', 2, 3)", [&] { return sqlSubstrFunction_Create(query, 0, Str("abcdef"), Int(2), Int(3)); },
       "bcd"},
      {"SUBSTR('abc', 0, 2)", [&] { return sqlSubstrFunction_Create(query, 0, Str("abc"), Int(0), Int(2)); }, "a"},
      {"SUBSTR('abc', -1)", [&] { return sqlSubstrFunction_Create(query, 0, Str("abc"), Int(-1), nullptr); }, "abc"},
      {"SUBSTR('abc', 2, 10)", [&] { return sqlSubstrFunction_Create(query, 0, Str("abc"), Int(2), Int(10)); }, "bc"},
      {"SUBSTR('abc', 4)", [&] { return sqlSubstrFunction_Create(query, 0, Str("abc"), Int(4), nullptr); }, ""},
      {"SUBSTR('abc', 2, -1)", [&] { return sqlSubstrFunction_Create(query, 0, Str("abc"), Int(2), Int(-1)); }, ""},
      {"SUBSTR('abc', 2147483647, 2147483647)",
       [&] { return sqlSubstrFunction_Create(query, 0, Str("abc"), Int(2147483647), Int(2147483647)); }, ""},
      {"SUBSTR('abc', -2147483647, 2147483647)",
       [&] { return sqlSubstrFunction_Create(query, 0, Str("abc"), Int(-2147483647), Int(2147483647)); }, ""},
      {"SUBSTR('abc', null)",
       [&] { return sqlSubstrFunction_Create(query, 0, Str("abc"), Lit(SQL_TYPE_INTEGER, "NULL"), nullptr); }, "NULL"},
      {"SUBSTR('abc', 1e10)",
       [&] {
         // DECIMAL(11,0) has no decimals, so the type is accepted as a position, but ten thousand
         // million is beyond the INTEGER range and the value is refused with -404.
         return sqlSubstrFunction_Create(query, 0, Str("abc"), Lit(SQL_TYPE_DECIMAL, "10000000000", 11, 0), nullptr);
       },
       "E-404"},
      {"TRIM('  a  ')", [&] { return sqlTrimFunction_Create(query, 0, 2, Str("  a  "), nullptr); }, "a"},
      {"LTRIM('  a  ')", [&] { return sqlTrimFunction_Create(query, 0, 0, Str("  a  "), nullptr); }, "a  "},
      {"RTRIM('  a  ')", [&] { return sqlTrimFunction_Create(query, 0, 1, Str("  a  "), nullptr); }, "  a"},
      {"TRIM(BOTH 'x' FROM 'xxaxx')", [&] { return sqlTrimFunction_Create(query, 0, 2, Str("xxaxx"), Str("x")); }, "a"},
      {"TRIM('x  ' FROM 'xxa')", [&] { return sqlTrimFunction_Create(query, 0, 0, Str("xxa"), Str("x  ")); }, "a"},
      {"TRIM('xy' FROM 'xxa')", [&] { return sqlTrimFunction_Create(query, 0, 0, Str("xxa"), Str("xy")); }, "E-410"},
      {"TRIM(null FROM 'a')",
       [&] { return sqlTrimFunction_Create(query, 0, 0, Str("a"), Lit(SQL_TYPE_VARCHAR, "NULL", 1)); }, "NULL"},
      {"HEX('AB')", [&] { return sqlHexFunction_Create(query, 0, Str("AB")); }, "4142"},
      {"LEFT('abc', 5)", [&] { return sqlJustifyFunction_Create(query, 0, Str("abc"), Int(5), nullptr, 0); }, "abc  "},
      {"RIGHT('abc', 5)", [&] { return sqlJustifyFunction_Create(query, 0, Str("abc"), Int(5), nullptr, 1); }, "  abc"},
      {"LEFT('abcdef', 3)", [&] { return sqlJustifyFunction_Create(query, 0, Str("abcdef"), Int(3), nullptr, 0); },
       "abc"},
      {"RIGHT('abcdef', 3)", [&] { return sqlJustifyFunction_Create(query, 0, Str("abcdef"), Int(3), nullptr, 1); },
       "def"},
      {"LEFT('abc', 5, '*')", [&] { return sqlJustifyFunction_Create(query, 0, Str("abc"), Int(5), Str("*"), 0); },
       "abc**"},
      {"LEFT('abc', -1)", [&] { return sqlJustifyFunction_Create(query, 0, Str("abc"), Int(-1), nullptr, 0); }, ""},
      {"LEFT('abc', 2, '**')", [&] { return sqlJustifyFunction_Create(query, 0, Str("abc"), Int(2), Str("**"), 0); },
       "E-410"},
  };
  ExpectAll(cases, &ScalarFixture::Run);
}

TEST_F(ScalarFixture, StringsOverColumns) {
  // A concatenation cut to 2000 characters keeps the row and warns.
  SqlFunction* concat = sqlConcatFunction_Create(query, 2, Col("V1500"), Col("V1500"));
  ASSERT_EQ(Prepare(concat), 0);
  // The node uses the same column twice, so one Set gives 1500 + 1500 = 3000 characters, of which
  // the result type VARCHAR(2000) keeps 2000.
  Set("V1500", std::string(1500, 'x'));
  EXPECT_EQ(Eval(concat), std::string(2000, 'x'));
  // The row came back with its text, so the warning is visible only in the status area, with the
  // place of the operator.
  EXPECT_EQ(status.code, SQL_CONCAT_TRUNCATED_WARN);
  EXPECT_EQ(TokenAt(), 2);
  // HEX of a CHAR(200) shows its first 125 bytes.
  SqlFunction* hex = sqlHexFunction_Create(query, 0, Col("C200"));
  ASSERT_EQ(Prepare(hex), 0);
  // 200 bytes would need 400 digits. The CHAR(250) result has room for 250 / 2 = 125 bytes, and A
  // is 41 in hexadecimal.
  Set("C200", std::string(200, 'A'));
  std::string hexText = Eval(hex);
  EXPECT_EQ(hexText.size(), 250u);
  EXPECT_EQ(hexText.substr(0, 4), "4141");
  // LEFT of a CHAR with its length from a column is a CHAR(250) filled with
  // blanks beyond the length.
  SqlFunction* left = sqlJustifyFunction_Create(query, 0, Col("C10"), Col("I", 4), nullptr, 0);
  ASSERT_EQ(Prepare(left), 0);
  Set("C10", "abc");
  Set("I", "4");
  // The text is justified to 4 characters, abc and one blank, and the remaining 250 - 4 = 246
  // positions are blanks as well.
  EXPECT_EQ(Eval(left), "abc " + std::string(246, ' '));
  Set("I", "NULL");
  EXPECT_EQ(Eval(left), "NULL");
  // TRIM with a trim character from a column fails the row with -410.
  SqlFunction* trim = sqlTrimFunction_Create(query, 0, 2, Str("xax"), Col("V", 5));
  ASSERT_EQ(Prepare(trim), 0);
  Set("V", "x");
  EXPECT_EQ(Eval(trim), "a");
  Set("V", "xy");
  // Eval leaves the area alone, so it is emptied by hand before the row whose code and place are
  // checked.
  sql::ClearStatus(&status);
  EXPECT_EQ(Eval(trim), "E-410");
  // The trim character is at fault, so the place is its token 5 and not the function's 0.
  EXPECT_EQ(TokenAt(), 5);
  // USER reads the user name of each execution.
  SqlFunction* user = sqlCurrentUserFunction_Create(query, 0);
  ASSERT_EQ(Prepare(user), 0);
  std::snprintf(query->userName, sizeof query->userName, "%s", "ADMIN1");
  EXPECT_EQ(Eval(user), "ADMIN1");
  std::snprintf(query->userName, sizeof query->userName, "%s", "ADMIN2");
  // The name was taken at the first evaluation and is kept in the node, so a change in the query
  // during an execution is not seen.
  EXPECT_EQ(Eval(user), "ADMIN1");
  // Ends the execution for this node, and the next evaluation reads the name from the query again.
  user->vector->CleanUp(user);
  EXPECT_EQ(Eval(user), "ADMIN2");
}

// ---------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------

TEST_F(ScalarFixture, EveryPairOfTheCastTable) {
  // A sample value of each comparison class, and a target of each.
  const int kClasses = 9;
  // The sample depends on the target too, since a legal pair of classes must also get a value that
  // converts. A single text could not be read as a number, a date and an interval alike.
  auto source = [&](int cls, int target) -> SqlFunction* {
    switch (cls) {
      case SQL_CMP_BOOLEAN: return Lit(SQL_TYPE_BOOLEAN, "TRUE");
      // A number cast to a DATE is a day number: 731595 is 2004-01-15, the same number the
      // calendar functions return for that day. Any other target gets 1.
      case SQL_CMP_NUMERIC: return Int(target == SQL_CMP_DATE ? 731595 : 1);
      case SQL_CMP_CHAR: {
        // Indexed by the target's class, so the order must follow the SQL_CMP_ numbers from
        // BOOLEAN to the enumerated class. A class inserted in between would shift the texts to
        // the wrong targets.
        const char* texts[] = {"TRUE", "5", "abc", "2004-01-15", "10:20:30", "2004-01-15-10.20.30.000000",
                               "3",    "4", "YES"};
        return Str(texts[target]);
      }
      case SQL_CMP_DATE: return Lit(SQL_TYPE_DATE, "2004-01-15");
      case SQL_CMP_TIME: return Lit(SQL_TYPE_TIME, "10:20:30");
      case SQL_CMP_TIMESTAMP: return Lit(SQL_TYPE_TIMESTAMP, "2004-01-15 10:20:30.000000");
      // The interval samples use a single field, YEAR here and DAY below, because an interval of
      // several fields cannot be converted to a number.
      case SQL_CMP_YEAR_MONTH: return Lit(13 + 0, "3", 4);
      case SQL_CMP_DAY_TIME: return Lit(13 + 3, "4", 4);
      default: return Lit(SQL_TYPE_ENUMERATED, "YES");
    }
  };
  auto target = [&](int cls) -> SqlValue* {
    switch (cls) {
      case SQL_CMP_BOOLEAN: return sqlBooleanValue_Create(query);
      case SQL_CMP_NUMERIC: return sqlIntegerValue_Create(query);
      // A VARCHAR of 30 characters has room for the longest sample, the 26 characters of the
      // timestamp, so no cast to text is cut.
      case SQL_CMP_CHAR: return sqlCharValue_Create(query, 30, 1);
      case SQL_CMP_DATE: return sqlDateValue_Create(query);
      case SQL_CMP_TIME: return sqlTimeValue_Create(query);
      case SQL_CMP_TIMESTAMP: return sqlTimestampValue_Create(query);
      case SQL_CMP_YEAR_MONTH: return sqlIntervalValue_Create(query, 0, 4, 0);
      case SQL_CMP_DAY_TIME: return sqlIntervalValue_Create(query, 3, 4, 0);
      default: return sqlEnumValue_Create(query, 0);
    }
  };
  for (int s = 0; s < kClasses; ++s)
    for (int t = 0; t < kClasses; ++t) {
      SCOPED_TRACE("class " + std::to_string(s) + " to " + std::to_string(t));
      SqlFunction* cast = sqlCastFunction_Create(query, 0, source(s, t), target(t));
      // The table has ten entries a row although there are nine classes, so the index is the
      // source times 10 plus the target. The table itself is the expectation, and the test checks
      // that the cast follows it both ways.
      if (sqlValue_LegalCastTable[s * 10 + t]) {
        std::string outcome = Run(cast);
        // None of the legal results begins with E, so the first letter is enough to tell a
        // failure.
        EXPECT_NE(outcome[0], 'E') << outcome;
        EXPECT_NE(outcome, "NULL");
      } else {
        EXPECT_EQ(Run(cast), "E-315");
      }
    }
  // The tenth row and the tenth column belong to no class and must be zero, so an index there
  // allows no cast.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(sqlValue_LegalCastTable[9 * 10 + i], 0);
    EXPECT_EQ(sqlValue_LegalCastTable[i * 10 + 9], 0);
  }
}

TEST_F(ScalarFixture, Conversions) {
  // Type and outcome are read as ExpectTyped reads them: a code in type ends the case, and an
  // empty outcome checks the type alone.
  struct Case {
    const char* what;
    std::function<SqlFunction*()> make;
    const char* type;
    const char* outcome;
  };
  // Token 0 is enough for these casts, since the table compares codes and types but no places.
  auto cast = [&](SqlFunction* operand, SqlValue* result) { return sqlCastFunction_Create(query, 0, operand, result); };
  // Literal texts are converted while being prepared, so 'x' as INTEGER already fails there. A
  // number converts to or from an interval of one field only: DAY TO HOUR gives -332 and HOUR TO
  // MINUTE -331. The length of CHAR must be an INTEGER constant; a SMALLINT or a column gives
  // -333. DECIMAL without a precision takes it from the operand: INTEGER gives (10,0) and DAY(3)
  // gives (3,0). 1234.5 does not fit (5,2), which leaves 5 - 2 = 3 digits before the point.
  const std::vector<Case> cases = {
      {"CAST(NULL AS INTEGER)", [&] { return cast(nullptr, sqlIntegerValue_Create(query)); }, "INTEGER", "NULL"},
      {"CAST(null column AS INTEGER)", [&] { return cast(Col("V"), sqlIntegerValue_Create(query)); }, "INTEGER",
       "NULL"},
      {"CAST(BOOLEAN AS INTEGER)", [&] { return cast(Col("B"), sqlIntegerValue_Create(query)); }, "E-315", ""},
      {"CAST(TIME AS DATE)", [&] { return cast(Col("TM"), sqlDateValue_Create(query)); }, "E-315", ""},
      {"CAST(DATE AS TIME)", [&] { return cast(Col("DT"), sqlTimeValue_Create(query)); }, "E-315", ""},
      {"CAST('x' AS INTEGER)", [&] { return cast(Str("x"), sqlIntegerValue_Create(query)); }, "E-401", ""},
      {"CAST(5 AS INTERVAL DAY)", [&] { return cast(Int(5), sqlIntervalValue_Create(query, 3, 2, 0)); },
       "INTERVAL DAY(2)", "5"},
      {"CAST(5 AS INTERVAL DAY TO HOUR)", [&] { return cast(Int(5), sqlIntervalValue_Create(query, 4, 2, 0)); },
       "E-332", ""},
      {"CAST(INTERVAL HOUR TO MINUTE AS INTEGER)", [&] { return cast(Col("IHM"), sqlIntegerValue_Create(query)); },
       "E-331", ""},
      {"CAST(1/0 AS INTEGER) fails at Prepare",
       [&] { return cast(Math(SQL_MATH_DIVIDE, Int(1), Int(0)), sqlIntegerValue_Create(query)); }, "E-400", ""},
      {"VARCHAR(12 chars, 10)", [&] { return sqlCharFunction_Create(query, 0, 1, Str("abcdefghijkl"), Int(10)); },
       "VARCHAR(10)", "abcdefghij"},
      {"CHAR(x, 300)", [&] { return sqlCharFunction_Create(query, 0, 0, Str("ab"), Int(300)); }, "CHAR(250)", ""},
      {"VARCHAR(x, 3000)", [&] { return sqlCharFunction_Create(query, 0, 1, Str("ab"), Int(3000)); }, "VARCHAR(2000)",
       "ab"},
      {"CHAR(x, column)", [&] { return sqlCharFunction_Create(query, 0, 0, Str("ab"), Col("I")); }, "E-333", ""},
      {"CHAR(x, SMALLINT 5)",
       [&] { return sqlCharFunction_Create(query, 0, 0, Str("ab"), Lit(SQL_TYPE_SMALLINT, "5")); }, "E-333", ""},
      {"CHAR(DATE)", [&] { return sqlCharFunction_Create(query, 0, 0, Lit(SQL_TYPE_DATE, "2004-01-15"), nullptr); },
       "CHAR(10)", "2004-01-15"},
      {"DECIMAL(FLOAT 1.5)", [&] { return sqlDecimalFunction_Create(query, 0, 0, Dbl("1.5"), nullptr, nullptr); },
       "DECIMAL(31,6)", "1.500000"},
      {"DECIMAL(INTEGER 7)", [&] { return sqlDecimalFunction_Create(query, 0, 0, Int(7), nullptr, nullptr); },
       "DECIMAL(10,0)", "7"},
      {"NUMERIC(7, 5, 2)", [&] { return sqlDecimalFunction_Create(query, 0, 1, Int(7), Int(5), Int(2)); },
       "NUMERIC(5,2)", "7.00"},
      {"DECIMAL(1234.5, 5, 2)",
       [&] { return sqlDecimalFunction_Create(query, 0, 0, Lit(SQL_TYPE_DECIMAL, "1234.5", 5, 1), Int(5), Int(2)); },
       "E-401", ""},
      {"DECIMAL(x, column)", [&] { return sqlDecimalFunction_Create(query, 0, 0, Int(1), Col("I"), nullptr); }, "E-333",
       ""},
      {"DECIMAL(DATE)", [&] { return sqlDecimalFunction_Create(query, 0, 0, Col("DT"), nullptr, nullptr); },
       "DECIMAL(31,0)", "NULL"},
      {"DECIMAL(TIME)", [&] { return sqlDecimalFunction_Create(query, 0, 0, Col("TM"), nullptr, nullptr); }, "E-315",
       ""},
      {"DECIMAL(INTERVAL DAY(3))",
       [&] { return sqlDecimalFunction_Create(query, 0, 0, Col("IDAY"), nullptr, nullptr); }, "DECIMAL(3,0)", "NULL"},
      {"DECIMAL(INTERVAL HOUR TO MINUTE)",
       [&] { return sqlDecimalFunction_Create(query, 0, 0, Col("IHM"), nullptr, nullptr); }, "E-331", ""},
      {"TIMESTAMP(DATE, TIME)",
       [&] {
         // Typed date and time operands are joined as they are; the fraction of the result is zero
         // because the time has none.
         return sqlTimestampFunction_Create(query, 0, Lit(SQL_TYPE_DATE, "2004-01-15"), Lit(SQL_TYPE_TIME, "10:20:30"));
       },
       "TIMESTAMP", "2004-01-15 10:20:30.000000"},
      {"TIMESTAMP(' 2004-01-15 ', '10:20:30 ')",
       [&] { return sqlTimestampFunction_Create(query, 0, Str(" 2004-01-15 "), Str("10:20:30 ")); }, "TIMESTAMP",
       "2004-01-15 10:20:30.000000"},
      {"TIMESTAMP('2004-02-30', time) literal",
       [&] { return sqlTimestampFunction_Create(query, 0, Str("2004-02-30"), Lit(SQL_TYPE_TIME, "10:20:30")); },
       "E-401", ""},
      {"TIMESTAMP(INTEGER, time)", [&] { return sqlTimestampFunction_Create(query, 0, Int(1), Col("TM")); }, "E-327",
       ""},
      {"TIMESTAMP(date, DATE)", [&] { return sqlTimestampFunction_Create(query, 0, Col("DT"), Col("DT")); }, "E-328",
       ""},
      {"FORMATDATETIME(DATE, 'usa')",
       [&] { return sqlFormatDateTimeFunction_Create(query, 0, Lit(SQL_TYPE_DATE, "2004-01-15"), Str("usa")); },
       "CHAR(10)", "01/15/2004"},
      {"FORMATDATETIME(DATE, 'Eur')",
       [&] { return sqlFormatDateTimeFunction_Create(query, 0, Lit(SQL_TYPE_DATE, "2004-01-15"), Str("Eur")); },
       "CHAR(10)", "15.01.2004"},
      {"FORMATDATETIME(DATE, '')",
       [&] {
         return sqlFormatDateTimeFunction_Create(query, 0, Lit(SQL_TYPE_DATE, "2004-01-15"),
                                                 Lit(SQL_TYPE_VARCHAR, "", 1));
       },
       "E-404", ""},
      {"FORMATDATETIME(DATE, 'X')",
       [&] { return sqlFormatDateTimeFunction_Create(query, 0, Lit(SQL_TYPE_DATE, "2004-01-15"), Str("X")); }, "E-404",
       ""},
      {"FORMATDATETIME(TIME, f)", [&] { return sqlFormatDateTimeFunction_Create(query, 0, Col("TM"), Col("V")); },
       "CHAR(18)", "NULL"},
      {"FORMATDATETIME(TIMESTAMP, f)", [&] { return sqlFormatDateTimeFunction_Create(query, 0, Col("TS"), Col("V")); },
       "CHAR(29)", "NULL"},
      {"FORMATDATETIME(INTEGER, f)", [&] { return sqlFormatDateTimeFunction_Create(query, 0, Int(1), Str("I")); },
       "E-329", ""},
      {"FORMATDATETIME(DATE, 1)", [&] { return sqlFormatDateTimeFunction_Create(query, 0, Col("DT"), Int(1)); },
       "E-324", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The columns are null throughout, so a case over columns can expect only a type, a code or
    // NULL.
    ExpectTyped(c.make(), c.type, c.outcome);
  }
}

TEST_F(ScalarFixture, ConversionsOverColumns) {
  // A cut text is the warning 1, and the row is still returned.
  SqlFunction* varchar = sqlCharFunction_Create(query, 0, 1, Col("V"), Int(10));
  ASSERT_EQ(Prepare(varchar), 0);
  Set("V", "abcdefghijkl");
  // Twelve characters are cut to ten. Eval would return E and the code if the cut failed the row,
  // so the text shows that it is just a warning.
  EXPECT_EQ(Eval(varchar), "abcdefghij");
  EXPECT_EQ(status.code, SQL_STRING_TRUNCATED_WARN);
  // CAST of a text converts per row: -401 only for the row that fails.
  SqlFunction* cast = sqlCastFunction_Create(query, 0, Col("V"), sqlIntegerValue_Create(query));
  ASSERT_EQ(Prepare(cast), 0);
  Set("V", "42");
  // Read first so that the failure below is seen to belong to its own row and not to the prepared
  // node.
  EXPECT_EQ(Eval(cast), "42");
  Set("V", "x");
  sql::ClearStatus(&status);
  EXPECT_EQ(Eval(cast), "E-401");
  // The two-argument TIMESTAMP of texts: -405 and -406 per row.
  SqlFunction* ts = sqlTimestampFunction_Create(query, 2, Col("V"), Col("C10"));
  // Both operands are columns, so their texts can be checked only at evaluation. The time comes
  // from a CHAR(10), and its two trailing blanks must be accepted.
  ASSERT_EQ(Prepare(ts), 0);
  Set("V", "2004-01-15");
  Set("C10", "10:20:30");
  EXPECT_EQ(Eval(ts), "2004-01-15 10:20:30.000000");
  Set("V", "2004-01-15x");
  sql::ClearStatus(&status);
  EXPECT_EQ(Eval(ts), "E-405");
  // The function's own token is reported; the columns were created with token 0.
  EXPECT_EQ(TokenAt(), 2);
  Set("V", "2004-01-15");
  Set("C10", "25:00:00");
  // Needed here for the result: the -405 of the row before is an error and would stay in the area,
  // hiding the -406.
  sql::ClearStatus(&status);
  EXPECT_EQ(Eval(ts), "E-406");
  // A constant operand is converted once, at Prepare.
  SqlFunction* folded = sqlCastFunction_Create(query, 0, Str("2004-01-15"), sqlDateValue_Create(query));
  ASSERT_EQ(Prepare(folded), 0);
  // Prepare has replaced the conversion by its value, so the result can be read without an
  // evaluation.
  EXPECT_TRUE(folded->constantFlag);
  EXPECT_EQ(sqltest::Text(folded->result), "2004-01-15");
}

// ---------------------------------------------------------------------------
// Dates and times
// ---------------------------------------------------------------------------

TEST_F(ScalarFixture, CalendarFunctions) {
  struct Case {
    int code;
    // The quote is a mark within this table and not part of the argument.
    const char* argument;  // a DATE literal unless it starts with "'"
    const char* outcome;
  };
  // The code picks the function. Weekdays, code 2, run from 1 for Sunday to 7 for Saturday. Day
  // numbers, code 1, start with 1 on 0001-01-01. Leap years show in codes 3, 4 and 5: 2004 has a
  // day 366 and a February of 29 days, while 1900 has 365 days. Texts may be in ISO, European or
  // USA form, may carry a time after the date and may have blanks around them, but not a stray
  // letter behind.
  const Case cases[] = {
      {2, "2004-01-18", "1"},
      {2, "2004-01-17", "7"},
      {0, "2004-01-15", "Thursday"},
      {6, "2004-12-01", "December"},
      {1, "0001-01-01", "1"},
      {1, "2004-01-15", "731595"},
      {8, "2004-01-08", "2"},
      {8, "2004-12-31", "53"},
      {7, "2004-03-31", "1"},
      {7, "2004-04-01", "2"},
      {4, "2004-02-10", "29"},
      {5, "1900-06-01", "365"},
      {3, "2004-12-31", "366"},
      {0, "'2004-01-15 10:00:00", "Thursday"},
      {0, "'15.01.2004", "Thursday"},
      {0, "' 1/15/2004 ", "Thursday"},
      {0, "'2004-01-15-10.00.00", "Thursday"},
      {0, "'2004-02-30", "E-407"},
      {0, "'2004-01-15x", "E-407"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.argument);
    // Skips the mark and passes the rest as a VARCHAR, so the same function runs once on a real
    // DATE and once on a text it has to convert.
    SqlFunction* argument = c.argument[0] == '\'' ? Str(c.argument + 1) : Lit(SQL_TYPE_DATE, c.argument);
    EXPECT_EQ(Run(sqlDateUtilFunction_Create(query, 0, c.code, argument)), c.outcome);
  }
  // The functions that return a name have the type VARCHAR(12) and the counting ones INTEGER.
  EXPECT_EQ(TypeOf(sqlDateUtilFunction_Create(query, 0, 0, Col("TS"))), "VARCHAR(12)");
  EXPECT_EQ(TypeOf(sqlDateUtilFunction_Create(query, 0, 1, Col("DT"))), "INTEGER");
  EXPECT_EQ(TypeOf(sqlDateUtilFunction_Create(query, 0, 0, Col("TM", 3))), "E-330");
  // A TIME has no date to work on, so it is refused by its type, pointing at the argument.
  EXPECT_EQ(TokenAt(), 3);
  EXPECT_EQ(Run(sqlDateUtilFunction_Create(query, 0, 0, Col("DT"))), "NULL");
  // A text that is no date fails at its row, pointing at the argument.
  SqlFunction* day = sqlDateUtilFunction_Create(query, 2, 0, Col("V", 4));
  ASSERT_EQ(Prepare(day), 0);
  Set("V", "2004-02-30");
  // The literal cases above fail the same way; here the node prepares without an error because the
  // column's text is not known until the row is read.
  EXPECT_EQ(Eval(day), "E-407");
  EXPECT_EQ(TokenAt(), 4);
}

TEST_F(ScalarFixture, Extraction) {
  struct Case {
    const char* what;
    std::function<SqlFunction*()> argument;
    int field;
    const char* type;
    const char* outcome;
  };
  // The type follows the argument. SECOND is DECIMAL(8,6) for a TIMESTAMP but INTEGER for a TIME
  // or a text, so the .5 of '10:20:30.5' is dropped. Interval fields are decimals: SECOND(4,2)
  // gives 4 + 2 = 6 digits with scale 2. A text that cannot be converted gives -407 for a date
  // field and -408 for a time field. A number gives -325 or -326 by the same split, and a field
  // the argument's type lacks gives -339.
  const std::vector<Case> cases = {
      {"SECOND of a TIMESTAMP", [&] { return Lit(SQL_TYPE_TIMESTAMP, "2004-01-15-10.20.30.500000"); }, SQL_DT_SECOND,
       "DECIMAL(8,6)", "30.500000"},
      {"MINUTE of a TIMESTAMP", [&] { return Lit(SQL_TYPE_TIMESTAMP, "2004-01-15-10.20.30.500000"); }, SQL_DT_MINUTE,
       "INTEGER", "20"},
      {"YEAR of a TIMESTAMP", [&] { return Lit(SQL_TYPE_TIMESTAMP, "2004-01-15-10.20.30.500000"); }, SQL_DT_YEAR,
       "INTEGER", "2004"},
      {"SECOND of a TIME", [&] { return Lit(SQL_TYPE_TIME, "10:20:30"); }, SQL_DT_SECOND, "INTEGER", "30"},
      {"MONTH of a DATE", [&] { return Lit(SQL_TYPE_DATE, "2004-01-15"); }, SQL_DT_MONTH, "INTEGER", "1"},
      {"HOUR of a DATE", [&] { return Lit(SQL_TYPE_DATE, "2004-01-15"); }, SQL_DT_HOUR, "E-339", ""},
      {"YEAR of a TIME", [&] { return Lit(SQL_TYPE_TIME, "10:20:30"); }, SQL_DT_YEAR, "E-339", ""},
      {"SECOND of '10:20:30.5'", [&] { return Str("10:20:30.5"); }, SQL_DT_SECOND, "INTEGER", "30"},
      {"HOUR of '10:20:30'", [&] { return Str("10:20:30"); }, SQL_DT_HOUR, "INTEGER", "10"},
      {"HOUR of '2004-01-15-10.20.30'", [&] { return Str("2004-01-15-10.20.30"); }, SQL_DT_HOUR, "INTEGER", "10"},
      {"DAY of '2004-01-15'", [&] { return Str("2004-01-15"); }, SQL_DT_DAY, "INTEGER", "15"},
      {"YEAR of '10:20:30'", [&] { return Str("10:20:30"); }, SQL_DT_YEAR, "E-407", ""},
      {"MINUTE of 'x'", [&] { return Str("x"); }, SQL_DT_MINUTE, "E-408", ""},
      {"HOUR of a number", [&] { return Int(1); }, SQL_DT_HOUR, "E-326", ""},
      {"YEAR of a number", [&] { return Int(1); }, SQL_DT_YEAR, "E-325", ""},
      {"MINUTE of INTERVAL '3 04:05' DAY(2) TO MINUTE", [&] { return Lit(13 + 5, "3 04:05", 2); }, SQL_DT_MINUTE,
       "DECIMAL(2,0)", "5"},
      {"DAY of INTERVAL DAY(2) TO MINUTE", [&] { return Lit(13 + 5, "3 04:05", 2); }, SQL_DT_DAY, "DECIMAL(2,0)", "3"},
      {"YEAR of INTERVAL DAY", [&] { return Lit(13 + 3, "3", 2); }, SQL_DT_YEAR, "E-339", ""},
      {"SECOND of INTERVAL SECOND(4,2)", [&] { return Lit(13 + 12, "12.25", 4, 2); }, SQL_DT_SECOND, "DECIMAL(6,2)",
       "12.25"},
      {"HOUR of null TIME", [&] { return Lit(SQL_TYPE_TIME, "NULL"); }, SQL_DT_HOUR, "INTEGER", "NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The argument is built inside the trace, so a literal that cannot be parsed is reported with
    // the case's name.
    ExpectTyped(sqlExtractFunction_Create(query, 0, c.field, c.argument()), c.type, c.outcome);
  }
  // -339 names the field and points at the argument.
  EXPECT_EQ(Run(sqlExtractFunction_Create(query, 0, SQL_DT_HOUR, Col("DT", 6))), "E-339");
  EXPECT_STREQ(status.insert[0], "HOUR");
  EXPECT_EQ(TokenAt(), 6);
}

TEST_F(ScalarFixture, CurrentRegistersAreFixedForTheExecution) {
  // The registers are set on the query by hand, so the expected texts do not depend on the clock.
  query->currentDate = GcDate{2004, 1, 15};
  query->currentTime = GcTime{10, 20, 30, 0};
  // The offset is in minutes: -300 is -5:00, and the 330 further down is 5:30.
  query->timeZoneOffset = -300;
  SqlFunction* date = sqlCurrentDateFunction_Create(query, 0, SQL_CURRENT_DATE);
  SqlFunction* time = sqlCurrentDateFunction_Create(query, 0, SQL_CURRENT_TIME);
  SqlFunction* stamp = sqlCurrentDateFunction_Create(query, 0, SQL_CURRENT_TIMESTAMP);
  SqlFunction* zone = sqlCurrentDateFunction_Create(query, 0, SQL_CURRENT_TIMEZONE);
  // This prepares the node without evaluating it; its value is first taken by the Eval below,
  // while the offset is still -300.
  EXPECT_EQ(TypeOf(zone), "INTERVAL HOUR(2) to MINUTE");
  EXPECT_EQ(Run(date), "2004-01-15");
  EXPECT_EQ(Run(time), "10:20:30");
  EXPECT_EQ(Run(stamp), "2004-01-15 10:20:30.000000");
  EXPECT_EQ(Eval(zone), "-5:00");
  // A later row of the same execution sees the same values.
  query->currentDate = GcDate{2004, 1, 16};
  query->timeZoneOffset = 330;
  // The query has changed but the node has not been cleaned up, so it still returns what it took
  // at its first evaluation.
  EXPECT_EQ(Eval(date), "2004-01-15");
  EXPECT_EQ(Eval(zone), "-5:00");
  // Each node keeps its own value, so each must be cleaned up to read the query again. No new
  // Prepare is needed.
  date->vector->CleanUp(date);
  zone->vector->CleanUp(zone);
  EXPECT_EQ(Eval(date), "2004-01-16");
  EXPECT_EQ(Eval(zone), "5:30");
}

// ---------------------------------------------------------------------------
// Function names
// ---------------------------------------------------------------------------

struct NameFixture : ScalarFixture {
  // A query whose first token is the name.
  SqlFunction* Call(const std::string& name, const std::vector<SqlFunction*>& args) {
    // The name becomes token 0, which is the index passed to the parser below. The other words
    // merely give the statement further tokens.
    std::string text = name + " T1 T2 T3";
    // The query already holds a scanner from SetUp or from an earlier call. It is destroyed and
    // the pointer cleared before the new scan, so that the query does not keep a pointer to a
    // freed scanner.
    sqlLex_Destroy(query->scanner);
    query->scanner = nullptr;
    EXPECT_EQ(sql::ScanStatement(query, text.data(), static_cast<int>(text.size())), 0);
    // A code left by an earlier call would otherwise hide the one recorded for this name.
    sql::ClearStatus(&status);
    return sqlParser_BuildFunction(&build, 0, Args(args));
  }
};

TEST_F(NameFixture, NamesBuildTheirNodes) {
  struct Case {
    const char* name;
    int argCount;
    // Kinds are not negative and codes here are, so the sign tells which of the two is meant.
    int kind;  // or the code recorded
  };
  // Unquoted names are folded to upper case before the lookup. A quoted name is taken as it
  // stands, so "abs" is unknown while "+" finds the operator. The number of arguments can pick the
  // node: TIMESTAMP with one is a cast and with two has a node of its own. Too few arguments give
  // -349, too many -350 and an unknown name -348.
  const Case cases[] = {
      {"ABS", 1, SQL_FN_ABS},
      {"ABSVAL", 1, SQL_FN_ABS},
      {"MOD", 2, SQL_FN_MATH},
      {"BIT_LENGTH", 1, SQL_FN_LENGTH},
      {"CHARACTER_LENGTH", 1, SQL_FN_LENGTH},
      {"CHAR", 2, SQL_FN_CHAR},
      {"VARCHAR", 1, SQL_FN_CHAR},
      {"DECIMAL", 3, SQL_FN_DECIMAL},
      {"NUMERIC", 1, SQL_FN_DECIMAL},
      {"DOUBLE_PRECISION", 1, SQL_FN_CAST},
      {"BOOLEAN", 1, SQL_FN_CAST},
      {"TIMESTAMP", 1, SQL_FN_CAST},
      {"TIMESTAMP", 2, SQL_FN_TIMESTAMP},
      {"FORMATDATETIME", 2, SQL_FN_EXTRACT},
      {"DAYSINMONTH", 1, SQL_FN_DATE_UTIL},
      {"YEAR", 1, SQL_FN_EXTRACT},
      {"LCASE", 1, SQL_FN_FOLD},
      {"RTRIM", 1, SQL_FN_TRIM},
      {"LEFT", 3, SQL_FN_JUSTIFY},
      {"SUBSTR", 2, SQL_FN_SUBSTR},
      {"POSSTR", 2, SQL_FN_POSITION},
      {"COALESCE", 3, SQL_FN_COALESCE},
      {"NULLIF", 2, SQL_FN_NULLIF},
      {"LOG10", 1, SQL_FN_MATH_UTIL1},
      {"\"+\"", 2, SQL_FN_MATH},
      {"\"%\"", 2, SQL_FN_MATH},
      {"SUBTRACT", 2, SQL_FN_MATH},
      {"HOURS", 1, -348},
      {"NOSUCH", 1, -348},
      {"\"abs\"", 1, -348},
      {"SUBSTR", 4, -350},
      {"SUBSTR", 1, -349},
      {"POWER", 1, -349},
      {"TIMESTAMP", 3, -350},
      {"CONCAT", 3, -350},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + std::to_string(c.argCount));
    std::vector<SqlFunction*> args;
    // Integers serve for all functions, even LCASE, because building a node checks the name and
    // the number of arguments. The types are looked at by Prepare, which is not called here.
    for (int i = 0; i < c.argCount; ++i) args.push_back(Int(i + 1));
    SqlFunction* node = Call(c.name, args);
    if (c.kind < 0) {
      EXPECT_EQ(node, nullptr);
      EXPECT_EQ(status.code, c.kind);
      // All three failures point at the name, the first token of the statement.
      EXPECT_EQ(status.tokenOffset, 0);
    } else {
      ASSERT_NE(node, nullptr) << status.code;
      EXPECT_EQ(node->kind, c.kind);
    }
  }
  // The insert is the name as the table knows it.
  Call("lcase", {Str("A")});
  // The lower-case name was found, so it had been folded before the lookup.
  EXPECT_EQ(status.code, 0);
  Call("NOSUCH", {Int(1)});
  EXPECT_STREQ(status.insert[0], "NOSUCH");
}

TEST_F(NameFixture, ArgumentsReachTheirSlots) {
  // POSSTR takes the searched text first and the wanted one second, the reverse of
  // sqlPositionFunction_Create. A build that did not swap them would look for abc in c and give 0.
  EXPECT_EQ(Run(Call("POSSTR", {Str("abc"), Str("c")})), "3");
  EXPECT_EQ(Run(Call("SUBSTR", {Str("abcdef"), Int(2)})), "bcdef");
  EXPECT_EQ(Run(Call("SUBSTR", {Str("abcdef"), Int(2), Int(3)})), "bcd");
  // The operands differ, so a swapped pair would show as 1.
  EXPECT_EQ(Run(Call("\"-\"", {Int(1), Int(2)})), "-1");
  EXPECT_EQ(Run(Call("TIMESTAMP", {Str("2004-01-15 10:20:30.000000")})), "2004-01-15 10:20:30.000000");
  EXPECT_EQ(Run(Call("TIMESTAMP", {Lit(SQL_TYPE_DATE, "2004-01-15"), Lit(SQL_TYPE_TIME, "10:20:30")})),
            "2004-01-15 10:20:30.000000");
  // The third argument is the fill character; without one, as in the next check, the fill is a
  // blank.
  EXPECT_EQ(Run(Call("RIGHT", {Str("abc"), Int(5), Str("*")})), "**abc");
  EXPECT_EQ(Run(Call("LEFT", {Str("abc"), Int(5)})), "abc  ");
  EXPECT_EQ(TypeOf(Call("SMALLINT", {Int(5)})), "SMALLINT");
  // The name REAL builds a cast to DOUBLE, so the result is not the type REAL.
  EXPECT_EQ(TypeOf(Call("REAL", {Int(5)})), "DOUBLE");
  EXPECT_EQ(Run(Call("DAYNAME", {Str("2004-01-15")})), "Thursday");
  // A failing constant fails the Prepare, as COALESCE(c, 1/0) does.
  EXPECT_EQ(Run(Call("COALESCE", {Col("I"), Math(SQL_MATH_DIVIDE, Int(1), Int(0))})), "E-400");
}

TEST_F(NameFixture, FiftyArgumentsAtMost) {
  std::vector<SqlFunction*> args;
  // Fills the list exactly to the limit, the largest call that must still be built.
  for (int i = 0; i < SQL_FUNCTION_MAX_ARGS; ++i) args.push_back(Int(i));
  SqlFunction* fifty = Call("COALESCE", args);
  ASSERT_NE(fifty, nullptr);
  // COALESCE returns its first argument that is not null, here the 0 at the head of the list.
  EXPECT_EQ(Run(fifty), "0");
  args.push_back(Int(50));
  EXPECT_EQ(Call("COALESCE", args), nullptr);
  // One argument above the limit gives no node, and the code is the general one and not the -350
  // of a function's own limit.
  EXPECT_EQ(status.code, SQL_ERR_TOO_MANY_ARGUMENTS);
  // The 51st argument is refused before the name's own limit is looked at.
  EXPECT_EQ(Call("ABS", args), nullptr);
  // ABS takes one argument and would give -350 for two, so this code shows that the general limit
  // is checked first.
  EXPECT_EQ(status.code, SQL_ERR_TOO_MANY_ARGUMENTS);
}

}  // namespace
