// The query record and its status: the precedence of codes, the recorders'
// token places and inserts, the bind vectors and work records, and the
// report read back from an output stream.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/sql/sql_test_support.h"
#include "tests/support/process.h"
#include "sql/sql_iter_int.h"
#include "sql/sql_expr_int.h"

namespace {

using sqltest::Query;

// The helper's constructor creates the record and scans the text, leaving the scan's return code
// in scanRc. The same record is then read for its defaults, and the table below checks how scan
// failures are placed.
TEST(QueryRecord, SetUpAndScanErrors) {
  Query q("select a from t", "abcdefghijklmnopqrstuvwxy", 1);
  ASSERT_NE(q.query, nullptr);
  EXPECT_EQ(q.scanRc, 0);
  // The 25 letters passed as the schema are folded to upper case and cut to 18, so the name ends
  // at R.
  EXPECT_STREQ(q.query->schemaName, "ABCDEFGHIJKLMNOPQR");
  EXPECT_EQ(q.query->roundFlag, 1);
  EXPECT_EQ(q.query->optimisationLevel, 2);
  EXPECT_EQ(q.query->smallIntPrecision, 5);
  EXPECT_EQ(q.query->integerPrecision, 10);
  // With an area from the caller, status points at that area, which is why the checks can read
  // q.status directly.
  EXPECT_EQ(q.query->status, &q.status);
  EXPECT_EQ(q.query->currentDate.year, 1);
  EXPECT_EQ(q.status.code, 0);
  // The third argument decides roundFlag: 1 above gave 1, and 2 gives 0 here.
  Query truncating("select 1", "orva", 2);
  EXPECT_EQ(truncating.query->roundFlag, 0);

  // Without an area of the caller's the query keeps its own.
  outtest::InitKernel();
  // Created directly rather than through the helper, so that the database and the status area can
  // both be null. The record must then be released with FreeQuery, after the last look at
  // ownStatus, which is part of it.
  SqlQuery* own = sql::NewQuery(nullptr, "ORVA", 0, nullptr, 1);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->status, &own->ownStatus);
  EXPECT_EQ(own->periodFlag, 1);
  // No statement has been scanned into this query, so the code is recorded without a token index.
  sqlQuery_LogRC(own, -200);
  EXPECT_EQ(own->ownStatus.code, -200);
  sql::FreeQuery(own);

  // Offset and length count characters of the statement as written, while the insert is the
  // token's text without quotes or prefix. For 'abc the length is 4, the quote and three letters,
  // and the insert is abc. The 40 z's give length 41, but their insert is cut to 32 characters.
  struct {
    std::string text;
    int code, offset, length;
    std::string insert;
  } scans[] = {
      {"select " + std::string(19, 'n') + " from t", -313, 7, 19, std::string(19, 'N')},
      {"select 12AB", -309, 7, 4, "12AB"},
      {"select X'0G'", -310, 7, 5, "0G"},
      {"select a.b.c.d", -311, 7, 7, "A.B.C.D"},
      {"select 'abc", -314, 7, 4, "abc"},
      {"select ; x", -308, 7, 1, ";"},
      {"select '" + std::string(40, 'z'), -314, 7, 41, std::string(32, 'z')},
  };
  for (const auto& s : scans) {
    Query bad(s.text);
    EXPECT_EQ(bad.scanRc, -1) << s.text;
    EXPECT_EQ(bad.status.code, s.code) << s.text;
    EXPECT_EQ(bad.status.tokenOffset, s.offset) << s.text;
    EXPECT_EQ(bad.status.tokenLength, s.length) << s.text;
    EXPECT_EQ(std::string(bad.status.insert[0]), s.insert) << s.text;
  }
}

// In "select a , b from t" the tokens count from 0, the comma included: a is 1 and b is 3. An
// error outranks a warning, and within either rank the code recorded first stays.
TEST(QueryRecord, PrecedenceOfCodes) {
  Query q("select a , b from t");
  sqlQuery_LogError(q.query, -303, 1);
  // The later error changes nothing: code, place and insert all stay those of token 1, whose
  // offset 7 skips "select " and whose text is given in upper case.
  sqlQuery_LogError(q.query, -344, 3);
  EXPECT_EQ(q.status.code, -303);  // the first error wins
  EXPECT_EQ(q.status.tokenOffset, 7);
  EXPECT_EQ(std::string(q.status.insert[0]), "A");
  sqlQuery_LogRC(q.query, 1);
  EXPECT_EQ(q.status.code, -303);  // a warning after an error

  Query w("select a from t");
  sqlQuery_LogRC(w.query, 1);
  sqlQuery_LogRC(w.query, 100);
  sqlQuery_LogRC(w.query, 2);
  EXPECT_EQ(w.status.code, 1);  // no warning replaces a warning, 100 included
  // Replacing the warning also brings in the token's place, so the length becomes 1, for a.
  sqlQuery_LogError(w.query, -315, 1);
  EXPECT_EQ(w.status.code, -315);  // an error replaces a warning
  EXPECT_EQ(w.status.tokenLength, 1);

  Query end("select a from t");
  sqlQuery_LogRC(end.query, 100);
  // The reverse order of the case above: 100 came first and stays, so it ranks with the warnings
  // and not above them.
  sqlQuery_LogRC(end.query, 1);
  EXPECT_EQ(end.status.code, 100);
  // Running out of memory is an error like the others: it replaces the 100 and puts the text of
  // token 2, FROM, into the insert.
  sqlQuery_LogNoMemory(end.query, 2);
  EXPECT_EQ(end.status.code, -200);
  EXPECT_EQ(std::string(end.status.insert[0]), "FROM");
}

TEST(QueryRecord, RecordersFillTheirInserts) {
  Query q("select a from t");
  std::string longName(50, 'x');
  // Token 3 is t at offset 14. The name passed in, not the token's text, fills the insert, and its
  // 50 characters are cut to 32. The second insert must stay empty.
  sqlQuery_LogIdError(q.query, -343, 3, longName.c_str());
  EXPECT_EQ(q.status.code, -343);
  EXPECT_EQ(std::string(q.status.insert[0]), std::string(32, 'x'));
  EXPECT_EQ(q.status.tokenOffset, 14);
  EXPECT_EQ(q.status.insert[1][0], '\0');

  Query s("select a from t");
  // Each conversion in the format fills the next insert, so %s goes to insert 0 and %d to insert 1
  // as text. This recorder takes no token, hence the length 0.
  sqlQuery_LogScalarError(s.query, -352, "%s%d", longName.c_str(), 1950);
  EXPECT_EQ(std::string(s.status.insert[0]), std::string(32, 'x'));
  EXPECT_STREQ(s.status.insert[1], "1950");
  EXPECT_EQ(s.status.tokenLength, 0);
  Query d("select a from t");
  // Five conversions fill the five inserts, the last one being insert 4.
  sqlQuery_LogScalarError(d.query, -402, "%d%d%d%d%d", 1, -2, 3, 4, 5);
  EXPECT_STREQ(d.status.insert[1], "-2");
  EXPECT_STREQ(d.status.insert[4], "5");

  Query a("select a from t");
  // The first number picks the rank: 1 records the warning 1 and -1 records -401. The text comes
  // with its own length, so 3 of "abcdef" leaves abc, and no terminator is relied on.
  sqlQuery_LogAssignStrError(a.query, 1, 1, "abcdef", 3, nullptr);
  EXPECT_EQ(a.status.code, 1);
  EXPECT_STREQ(a.status.insert[0], "abc");
  Query b("select a from t");
  sqlQuery_LogAssignStrError(b.query, -1, 1, "abcdef", 6, nullptr);
  EXPECT_EQ(b.status.code, -401);
  Query c("select a from t");
  // Two inserts come from different sources: the field name as passed, then the text of token 1.
  sqlQuery_LogDTFieldNotPresent(c.query, 1, nullptr, "YEAR");
  EXPECT_EQ(c.status.code, -339);
  EXPECT_STREQ(c.status.insert[0], "YEAR");
  EXPECT_STREQ(c.status.insert[1], "A");
  // An index outside the token vector gives no place and an empty text.
  Query o("select a from t");
  sqlQuery_LogError(o.query, -303, 40);
  EXPECT_EQ(o.status.code, -303);
  EXPECT_EQ(o.status.tokenLength, 0);
  EXPECT_STREQ(o.status.insert[0], "");
}

TEST(QueryRecord, RecordersTakeTheValuesTextsAndTypes) {
  // Makes a value of the given type and fills it by parsing the text through the value's own
  // method table, so the recorders below print a value that was really converted.
  auto value = [](SqlQuery* query, int code, int length, int scale, const std::string& text) {
    SqlValue* v = sqlValue_Create(query, code, length, scale);
    v->vector->FromChar(v, text.data(), static_cast<int>(text.size()));
    return v;
  };
  Query a("select a + b from t");
  // 29 digits, the point and two decimals make 32 characters, the same length at which longer
  // texts were cut above. The insert must show the number whole.
  SqlValue* big = value(a.query, SQL_TYPE_DECIMAL, 31, 2, "12345678901234567890123456789.50");
  SqlValue* name = value(a.query, SQL_TYPE_VARCHAR, 40, 0, "NODE1");
  // The value to be assigned comes first and the target second: the first insert is the value's
  // text, the second the target's type.
  sqlQuery_LogAssignError(a.query, -1, 1, big, name);
  EXPECT_EQ(a.status.code, -401);
  EXPECT_STREQ(a.status.insert[0], "12345678901234567890123456789.50");
  EXPECT_STREQ(a.status.insert[1], "VARCHAR(40)");
  Query w("select a from t");
  sqlQuery_LogAssignError(w.query, 1, 1, name, big);
  EXPECT_EQ(w.status.code, 1);
  EXPECT_STREQ(w.status.insert[1], "DECIMAL(31,2)");
  Query c("select a + b from t");
  // Both operand types come first and the operator's own text, token 2, comes last.
  sqlQuery_LogIncompatError(c.query, 2, big, name);
  EXPECT_EQ(c.status.code, -315);
  EXPECT_STREQ(c.status.insert[0], "DECIMAL(31,2)");
  EXPECT_STREQ(c.status.insert[1], "VARCHAR(40)");
  EXPECT_STREQ(c.status.insert[2], "+");
  Query m("select a + b from t");
  SqlValue* i = value(m.query, SQL_TYPE_INTEGER, 0, 0, "2147483647");
  SqlValue* one = value(m.query, SQL_TYPE_SMALLINT, 0, 0, "1");
  // This message uses all five inserts: the operator, then text and type of the left operand, then
  // text and type of the right one.
  sqlQuery_LogBinaryMathOverflow(m.query, 2, i, one);
  EXPECT_EQ(m.status.code, -403);
  EXPECT_STREQ(m.status.insert[0], "+");
  EXPECT_STREQ(m.status.insert[1], "2147483647");
  EXPECT_STREQ(m.status.insert[2], "INTEGER");
  EXPECT_STREQ(m.status.insert[3], "1");
  EXPECT_STREQ(m.status.insert[4], "SMALLINT");
  Query e("select a + b from t");
  sqlQuery_LogExpectedType(e.query, -317, 2, name);
  EXPECT_STREQ(e.status.insert[0], "+");
  EXPECT_STREQ(e.status.insert[1], "VARCHAR(40)");
  Query v("select a + b from t");
  // Two token indexes with different jobs: 1 gives the place, offset 7, while 3 gives only the
  // text B of the third insert.
  sqlQuery_LogInvalidArg(v.query, -404, 1, name, 3);
  EXPECT_EQ(v.status.code, -404);
  EXPECT_STREQ(v.status.insert[0], "NODE1");
  EXPECT_STREQ(v.status.insert[1], "VARCHAR(40)");
  EXPECT_STREQ(v.status.insert[2], "B");
  EXPECT_EQ(v.status.tokenOffset, 7);
}

TEST(QueryRecord, BindVectorsGrowAndUnbind) {
  Query q("select a from t");
  std::vector<SqlValue> values(100);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(sqlQuery_BindValue(q.query, &values[i]), i);
    // The vector starts at 32 and grows by 16 when full. Index 31 still fits in 32, index 32 gives
    // 32 + (0 + 1) * 16 = 48, and index 99 gives 32 + (67 / 16 + 1) * 16 = 112.
    int expected = i < 32 ? 32 : 32 + ((i - 32) / 16 + 1) * 16;
    ASSERT_EQ(q.query->valueCapacity, expected) << i;
  }
  EXPECT_EQ(sqlQuery_BindValue(q.query, nullptr), -1);
  EXPECT_EQ(sqlQuery_BindValue(nullptr, &values[0]), -1);
  // Unbinding empties the slot and moves nothing, so the indexes handed out for the other values
  // stay valid. The count keeps including emptied slots and is still 100 afterwards.
  sqlQuery_UnbindValue(q.query, 5);
  EXPECT_EQ(q.query->values[5], nullptr);
  EXPECT_EQ(q.query->values[6], &values[6]);
  sqlQuery_UnbindValue(q.query, 100);  // ignored
  sqlQuery_UnbindValue(q.query, -1);
  EXPECT_EQ(q.query->valueCount, 100);
  // The values belong to the vector, which is destroyed before q. No slot may still point into it
  // when the query goes. Slot 5 is emptied a second time here, which must do no harm.
  for (int i = 0; i < 100; ++i) sqlQuery_UnbindValue(q.query, i);

  // Only the addresses of these integers serve, as distinct pointers to bind; nothing reads
  // through them.
  int dummy[30];
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(sqlQuery_BindFunction(q.query, reinterpret_cast<SqlFunction*>(&dummy[i])), i);
    // Functions start at 16 and grow by 8, so index 16 gives 24 and index 24 gives 32. Iterators
    // grow by 4 from the start, so index 4 gives 8.
    ASSERT_EQ(q.query->functionCapacity, i < 16 ? 16 : (i < 24 ? 24 : 32));
    ASSERT_EQ(sqlQuery_BindIterator(q.query, reinterpret_cast<SqlIterator*>(&dummy[i])), i);
    ASSERT_EQ(q.query->iteratorCapacity, (i / 4 + 1) * 4);
  }
  sqlQuery_UnbindFunction(q.query, 29);
  EXPECT_EQ(q.query->functions[29], nullptr);
  sqlQuery_UnbindIterator(q.query, 0);
  EXPECT_EQ(q.query->iterators[0], nullptr);
  // The stand-ins are no nodes or iterators: nothing for the query to destroy.
  for (int i = 0; i < 30; ++i) {
    sqlQuery_UnbindFunction(q.query, i);
    sqlQuery_UnbindIterator(q.query, i);
  }
}

TEST(QueryRecord, WorkRecordsChainIntoTheirLists) {
  Query q("select a from t");
  // A pointer that is stored and compared but not followed, so the query's own address will do.
  SqlFunction* node = reinterpret_cast<SqlFunction*>(&q);
  ProjectColumn* p1 = sqlQuery_BuildProjectColumn(q.query, node, -1, 3);
  ProjectColumn* p2 = sqlQuery_BuildProjectColumn(q.query, nullptr, 1, -1);
  ASSERT_NE(p1, nullptr);
  ASSERT_NE(p2, nullptr);
  EXPECT_EQ(p1->expression, node);
  EXPECT_EQ(p1->aliasToken, 3);
  EXPECT_EQ(p2->starToken, 1);
  EXPECT_EQ(p1->next, nullptr);
  EXPECT_EQ(q.query->projectColumns, p2);
  // New records go to the head of the query's list, so the second one leads to the first through
  // queryNext. The separate next link stays null until something else chains the columns.
  EXPECT_EQ(p2->queryNext, p1);
  OrderByColumn* o = sqlQuery_BuildOrderByColumn(q.query, 2, 1);
  EXPECT_EQ(o->descending, 1);
  EXPECT_EQ(sqlQuery_BuildGroupByColumn(q.query, 4)->token, 4);
  EXPECT_EQ(sqlQuery_BuildFuncArg(q.query, node)->expression, node);
  WhenClause* w = sqlQuery_BuildWhenClause(q.query, 1, node, 2, nullptr);
  EXPECT_EQ(w->thenToken, 2);
  EXPECT_EQ(w->result, nullptr);
  // A null query gives a null record instead of a crash.
  EXPECT_EQ(sqlQuery_BuildGroupByColumn(nullptr, 4), nullptr);
}

TEST(QueryRecord, TheCancelFlagIsSetFromAnotherThread) {
  Query q("select a from t");
  std::thread canceller([&] { q.query->cancelFlag.store(1, std::memory_order_relaxed); });
  // The join orders the store before the load below, so the relaxed accesses are enough for the
  // new value to be seen.
  canceller.join();
  EXPECT_EQ(q.query->cancelFlag.load(std::memory_order_relaxed), 1);
}

class QueryReport : public ::testing::Test {
 protected:
  sqltest::ProgramMessages messages;
  // Reports into the message stream and reads the records back. The callers count on getting just
  // the records of this report: the code table expects exactly one on each pass.
  std::vector<outtest::Record> reportAndRead(const SqlStatusArea& status, const std::string& text, int* rc) {
    *rc = sqlQuery_ReportError(messages.stream(), text.data(), static_cast<int>(text.size()), &status);
    return messages.records();
  }
};

SqlStatusArea Status(int code, int offset = 0, int length = 0) {
  // Zeroing the area leaves the five inserts empty. With the default length 0 there is no token to
  // point at.
  SqlStatusArea s{};
  s.code = code;
  s.tokenOffset = offset;
  s.tokenLength = length;
  return s;
}

// The text of a run of text records; "~" is the stream's line end.
std::string Lines(const std::vector<outtest::Record>& records, size_t from) {
  std::string all;
  for (size_t i = from; i < records.size(); ++i)
    if (records[i].type == OUT_REC_TEXT) all += records[i].text;
  return all;
}

TEST_F(QueryReport, EveryCodeOfTheTableHasItsMessage) {
  ASSERT_TRUE(messages.ok());
  struct {
    int code, message;
  } table[] = {
      {1, 2900},    {2, 2901},    {-200, 2902}, {-300, 2903}, {-301, 2904}, {-302, 2960}, {-303, 2905},
      {-304, 2906}, {-305, 2907}, {-306, 2908}, {-307, 2909}, {-308, 2910}, {-309, 2911}, {-310, 2912},
      {-311, 2913}, {-312, 2961}, {-313, 2914}, {-314, 2915}, {-315, 2916}, {-316, 2962}, {-317, 2917},
      {-321, 2918}, {-322, 2919}, {-323, 2920}, {-324, 2921}, {-325, 2922}, {-326, 2923}, {-327, 2924},
      {-328, 2925}, {-329, 2967}, {-330, 2926}, {-331, 2927}, {-332, 2928}, {-333, 2929}, {-334, 2930},
      {-335, 2931}, {-336, 2932}, {-337, 2933}, {-338, 2934}, {-339, 2935}, {-340, 2936}, {-341, 2937},
      {-342, 2938}, {-343, 2939}, {-344, 2940}, {-345, 2941}, {-346, 2942}, {-347, 2943}, {-348, 2944},
      {-349, 2945}, {-350, 2946}, {-351, 2964}, {-352, 2965}, {-400, 2947}, {-401, 2948}, {-402, 2949},
      {-403, 2950}, {-404, 2951}, {-405, 2968}, {-406, 2969}, {-407, 2952}, {-408, 2953}, {-409, 2954},
      {-410, 2955}, {-411, 2956}, {-412, 2957}, {-413, 2958}, {-414, 2959},
  };
  for (const auto& entry : table) {
    SqlStatusArea s = Status(entry.code);
    // Slots count from 0 but the texts from 1, so slot 0 holds ins1, matching how the messages
    // number their inserts.
    for (int i = 0; i < 5; ++i) std::snprintf(s.insert[i], sizeof s.insert[i], "ins%d", i + 1);
    int rc = 0;
    auto records = reportAndRead(s, "", &rc);
    // A warning is reported with its message but returns 0; an error returns its own code.
    EXPECT_EQ(rc, entry.code > 0 ? 0 : entry.code);
    ASSERT_EQ(records.size(), 1u) << entry.code;
    EXPECT_EQ(records[0].type, OUT_REC_TEXT);
    char id[16];
    std::snprintf(id, sizeof id, "BQX%04d", entry.message);
    EXPECT_EQ(records[0].text.find(id), 0u) << records[0].text;
    EXPECT_EQ(records[0].text.find("<<"), std::string::npos) << records[0].text;
    // Every insert the message has is one of the area's, in order.
    int inserts = 0;
    ASSERT_EQ(outGetNumInserts(entry.message, &inserts), 0) << entry.message;
    // The search goes on from the last hit, so the order counts too. A message with two inserts
    // must show ins1, then ins2, and no ins3.
    size_t at = 0;
    for (int i = 0; i < inserts; ++i) {
      size_t found = records[0].text.find("ins" + std::to_string(i + 1), at);
      ASSERT_NE(found, std::string::npos) << records[0].text;
      at = found;
    }
    EXPECT_EQ(records[0].text.find("ins" + std::to_string(inserts + 1)), std::string::npos) << records[0].text;
  }
}

TEST_F(QueryReport, CodesWithoutMessages) {
  ASSERT_TRUE(messages.ok());
  // Starts at a value no case returns, so the 0 must have been set by the report.
  int rc = -5;
  EXPECT_TRUE(reportAndRead(Status(0, 3, 3), "select", &rc).empty());
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(reportAndRead(Status(100, 3, 3), "select", &rc).empty());
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(reportAndRead(Status(3), "select", &rc).empty());
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(reportAndRead(Status(-419, 0, 6), "select", &rc).empty());  // not even the pointer
  EXPECT_EQ(rc, -419);

  // An error code the report does not know is turned into -999 and named on the console, with
  // nothing on the stream.
  EXPECT_TRUE(reportAndRead(Status(-201), "", &rc).empty());
  EXPECT_EQ(rc, -999);
  EXPECT_TRUE(zoztest::ConsoleHas(messages.console(), "Unknown SQL result code -201.")) << messages.console();
  // This code and the next two are known, so they come back unchanged, but their texts go to the
  // console and not to the stream.
  EXPECT_TRUE(reportAndRead(Status(-415), "", &rc).empty());
  EXPECT_EQ(rc, -415);
  EXPECT_TRUE(reportAndRead(Status(-417), "", &rc).empty());
  EXPECT_EQ(rc, -417);
  EXPECT_TRUE(reportAndRead(Status(-418), "", &rc).empty());
  EXPECT_EQ(rc, -418);
  std::string console = messages.console();
  for (char& c : console)
    if (c == '\n') c = ' ';  // the console wraps long lines
  EXPECT_NE(console.find("Internal SQL table declaration conflict."), std::string::npos) << console;
  EXPECT_NE(console.find("Internal SQL table protocol conflict."), std::string::npos) << console;
  EXPECT_NE(console.find("Support for SQL temporary tables has not been declared."), std::string::npos) << console;
}

TEST_F(QueryReport, ThePointerShowsTheOffendingToken) {
  ASSERT_TRUE(messages.ok());
  // A scan error reported with the statement: the message, then the window.
  std::string text = "select " + std::string(19, 'n') + " from t";
  Query q(text);
  int rc = 0;
  auto records = reportAndRead(q.status, text, &rc);
  EXPECT_EQ(rc, -313);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].text.find("BQX2914E"), 0u);
  EXPECT_NE(records[0].text.find(std::string(19, 'N')), std::string::npos);
  // The statement has 33 characters and fits the window, so it starts at column 0. With the margin
  // of 9, the bar stands after 9 + 7 = 16 blanks. The middle row is 7 dots, the V and 33 - 8 = 25
  // dots.
  std::string expected = "~" + std::string(16, ' ') + "|~" + std::string(9, ' ') + "......." + "V" +
                         std::string(text.size() - 8, '.') + "~" + std::string(9, ' ') + text + "~~";
  EXPECT_EQ(Lines(records, 1), expected);
  // Without the text no pointer is drawn.
  records = reportAndRead(q.status, "", &rc);
  EXPECT_EQ(records.size(), 1u);

  // At most 63 characters are shown, and caret is the token's offset less start. Near the end, 110
  // - 63 = 47 and the caret is 100 - 47 = 53. In the middle, a token at 100 of length 10 has its
  // middle at 105, so the window starts at 105 - 31 = 74 and the caret is 26.
  struct {
    int textLength, offset, length;
    int start, width, caret;
  } windows[] = {
      {100, 10, 80, 10, 63, 0},   // a long token: from its own start
      {50, 10, 80, 0, 50, 10},    // a token past the end is cut at the end
      {110, 100, 5, 47, 63, 53},  // near the end: the last 63 characters
      {110, 100, 10, 47, 63, 53},
      {40, 5, 3, 0, 40, 5},       // within the first 63 characters
      {63, 60, 3, 0, 63, 60},
      {200, 100, 10, 74, 63, 26}, // in the middle: 31 before the token's middle
      {200, 100, 62, 100, 63, 0}, // a token of 62 characters in the middle
  };
  for (const auto& w : windows) {
    std::string t;
    // The alphabet repeats every 26 characters, so a window shifted by a few columns shows a
    // different text.
    for (int i = 0; i < w.textLength; ++i) t += static_cast<char>('a' + i % 26);
    sqlQuery_ShowError(messages.stream(), t.data(), w.textLength, w.offset, w.length);
    std::string dots(static_cast<size_t>(w.width), '.');
    dots[static_cast<size_t>(w.caret)] = 'V';
    std::string want = "~" + std::string(static_cast<size_t>(w.caret + 9), ' ') + "|~" + std::string(9, ' ') +
                       dots + "~" + std::string(9, ' ') +
                       t.substr(static_cast<size_t>(w.start), static_cast<size_t>(w.width)) + "~~";
    EXPECT_EQ(Lines(messages.records(), 0), want) << w.textLength << " " << w.offset << " " << w.length;
  }
  // A place outside the text is drawn inside it, never past it.
  sqlQuery_ShowError(messages.stream(), "abc", 3, 90, 50);
  // Offset 90 in a text of 3 is drawn at the last character, column 2: the bar follows 9 + 2 = 11
  // blanks.
  EXPECT_EQ(Lines(messages.records(), 0), "~           |~         ..V~         abc~~");
}

}  // namespace
