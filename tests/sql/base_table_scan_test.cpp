// The base-table scan: schema look-up, unread columns, the scan bounds of
// key-column comparisons and LIKE prefixes, contradictions, early ends and
// the cancel flag. The condition is evaluated on each scanned row.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/sql_int.h"
#include "sql/sql_expr_int.h"
#include "sql/sql_iter_int.h"
#include "tests/sql/memory_table.h"
#include "tests/sql/sql_test_support.h"

namespace {

// Runs conditions over in-memory tables through the base-table iterator and checks the rows
// returned as well as how the scan reached them. Preparing the iterator yields its columns, which
// go on the scope so that the condition can resolve its names; optimising the condition then hands
// bounds to the scan before it executes. The tables' counters tell a scan narrowed by bounds from
// one whose rows were dropped by evaluation. Other tests drive the iterator by hand to look at its
// selected columns and its start and stop keys.
const std::string kNull = "\x01";

struct ScanFixture : ::testing::Test {
  void SetUp() override {
    outtest::InitKernel();
    db = sqlDatabase_Create("ORVA", GcDate{2024, 1, 1}, GcTime{}, nullptr, 0);
    ASSERT_NE(db, nullptr);
    pairs.columns = {{"A", SQL_TYPE_INTEGER, 0, 0, 1, 0}, {"B", SQL_TYPE_INTEGER, 0, 0, 0, 0},
                     {"NOTE", SQL_TYPE_VARCHAR, 10, 0, 1, 0}};
    pairs.index = {{0, 0}, {1, 0}};
    // The rows stand in key order, A then B, with the null first. The expected fetch counts follow
    // from this order, so a row added or moved here changes them.
    pairs.rows = {{kNull, "1", "n"}, {"1", "1", "a"}, {"1", "3", "b"}, {"1", "5", "c"}, {"2", "0", "d"},
                  {"5", "1", "e"},   {"5", "2", "f"}, {"6", "0", "g"}, {"7", "7", "h"}};
    ASSERT_EQ(pairs.Declare(db, "ORVA", "PAIRS", 1), 0);
    names.columns = {{"N", SQL_TYPE_VARCHAR, 10, 0, 0, 0}};
    names.index = {{0, 0}};
    names.rows = {{"AA"}, {"AB"}, {"ABC"}, {"ABZ"}, {"AC"}, {"B"}};
    ASSERT_EQ(names.Declare(db, "ORVA", "NAMES"), 0);
    down.columns = {{"A", SQL_TYPE_INTEGER, 0, 0, 0, 0}};
    // The 1 makes this key column descending, which is why the rows run from 7 down to 1.
    down.index = {{0, 1}};
    down.rows = {{"7"}, {"5"}, {"5"}, {"1"}};
    ASSERT_EQ(down.Declare(db, "ORVA", "DOWN"), 0);
    // Errors raised through this query land in the fixture's status, where Scan and the tests read
    // the code. ORVA is the schema searched first for tables named without one.
    query = sql::NewQuery(db, "ORVA", 0, &status, 0);
    ASSERT_NE(query, nullptr);
    query->optimisationLevel = 2;
    scope = sqlScope_Create();
  }
  // Takes things down in reverse order of creation: the scope and the query go before the database
  // they were set up on.
  void TearDown() override {
    sqlScope_Destroy(scope);
    sql::FreeQuery(query);
    sqlDatabase_Destroy(db);
  }
  // The column is named without schema or table, so it stays unresolved until Prepare looks it up
  // in the scope.
  SqlFunction* Col(const char* name) { return sqlColValFunction_Create(query, 0, nullptr, nullptr, name); }
  SqlFunction* Int(int n) {
    SqlValue* v = sqlIntegerValue_Create(query);
    v->vector->SetInteger(v, n);
    return sqlLitValFunction_Create(query, 0, v);
  }
  SqlFunction* Str(const std::string& text) {
    SqlValue* v = sqlCharValue_Create(query, static_cast<int>(text.size()), 1);
    sqltest::FromText(v, text);
    return sqlLitValFunction_Create(query, 0, v);
  }
  SqlFunction* Cmp(int op, const char* column, int n) { return sqlCompareFunction_Create(query, 0, op, Col(column), Int(n)); }
  SqlFunction* And(SqlFunction* a, SqlFunction* b) { return sqlAndFunction_Create(query, 0, a, b); }

  // Scans `table` under `condition` (none: every row): the rows' first
  // column texts, or the error code as "ERR <code>".
  std::vector<std::string> Scan(const char* table, const std::function<SqlFunction*()>& condition,
                                int* applied = nullptr) {
    std::vector<std::string> out;
    SqlIterator* it = sqlBaseTableIterator_Create(query, 0, nullptr, table, nullptr);
    // This return comes before the scope level is pushed, so there is nothing to pop on this path.
    if (it->vector->Prepare(it, scope) != 0) return {"ERR " + std::to_string(status.code)};
    EXPECT_EQ(sqlScope_PushLevel(scope, it->columns, it->rowValues, it->degree), 0);
    // The columns shown, as a select list would read them.
    for (int c = 0; c < it->degree && c < 2; ++c) sqlBaseTableIterator_SelectColumn(it, c);
    SqlFunction* where = condition ? condition() : nullptr;
    int fully = 0;
    if (where != nullptr) {
      EXPECT_EQ(where->vector->Prepare(where, scope, 0, 0), 0);
      // Must run before Execute, as this is where the condition passes its bounds to the scan. It
      // sets fully to nonzero when the scan alone enforces the whole condition.
      EXPECT_EQ(where->vector->OptimizeScan(where, &fully), 0);
    }
    if (applied != nullptr) *applied = fully;
    int rc = it->vector->Execute(it);
    if (rc == 0) rc = it->vector->Reset(it);
    // Fetch returns 0 for a row, a negative value for an error and a positive one at the end, so
    // the end leaves the loop without adding an error text.
    while (rc == 0 && (rc = it->vector->Fetch(it)) == 0) {
      // A condition the scan has fully applied is not evaluated again, so a bound that lets a
      // wrong row through shows up in the result instead of being hidden here.
      if (where != nullptr && !fully) {
        EXPECT_EQ(sqlFunction_EvalOperand(where), 0);
        // Null counts as not true: for the row with a null A, A <> 5 is neither true nor false,
        // and the row is dropped.
        if (where->result->nullFlag || where->result->part.boolean.truth != SQL_TRUE) continue;
      }
      std::string row;
      for (int c = 0; c < it->degree && c < 2; ++c)
        row += (c ? "/" : "") + (it->rowValues[c]->nullFlag ? std::string("-") : sqltest::Text(it->rowValues[c]));
      out.push_back(row);
    }
    // Rows read before a failure stay in the list, with the error text after them.
    if (rc < 0) out.push_back("ERR " + std::to_string(status.code));
    it->vector->CleanUp(it);
    sqlScope_PopLevel(scope);
    return out;
  }

  // As members, the tables outlive TearDown and so are still there when the database they were
  // declared to is destroyed.
  sqltest::MemoryTable pairs, names, down;
  SqlDatabase* db = nullptr;
  SqlStatusArea status{};
  SqlQuery* query = nullptr;
  SqlScope* scope = nullptr;
};

TEST_F(ScanFixture, BoundsContradictionsAndEarlyEnds) {
  struct Case {
    const char* what;
    sqltest::MemoryTable ScanFixture::*table;
    const char* name;
    // Builds the tree on demand, because its nodes belong to the query of the running fixture, and
    // Scan needs it only after the scope level is pushed.
    std::function<SqlFunction*(ScanFixture&)> where;
    std::vector<std::string> rows;
    // The expected table counters, then whether the scan took over the whole condition. A
    // startPrefix of 1 or 2 is the number of leading key columns used to position the start, 0 a
    // start without a key, and -1 a table that was not opened.
    int opens, fetched, startPrefix, applied;
  };
  using F = ScanFixture;
  // Fetch counts include the row that ends the scan: A = 5 reads 5/1, 5/2 and then 6/0, hence 3,
  // while A > 5 reads 6/0 and 7/7 and meets the end of the table, hence 2. Contradictions open
  // nothing. A bound on B alone cannot position or end the scan, so 9 rows are read, yet it still
  // filters them. LIKE narrows the scan but is evaluated as well, and the descending key gets no
  // bound, so 4 rows are read.
  const Case cases[] = {
      {"a = 5", &F::pairs, "PAIRS", [](F& f) { return f.Cmp(SQL_CMP_EQ, "A", 5); }, {"5/1", "5/2"}, 1, 3, 1, 1},
      {"5 = a (mirrored)", &F::pairs, "PAIRS",
       [](F& f) { return sqlCompareFunction_Create(f.query, 0, SQL_CMP_EQ, f.Int(5), f.Col("A")); }, {"5/1", "5/2"}, 1, 3,
       1, 1},
      {"a > 5 and a >= 5", &F::pairs, "PAIRS",
       [](F& f) { return f.And(f.Cmp(SQL_CMP_GT, "A", 5), f.Cmp(SQL_CMP_GE, "A", 5)); }, {"6/0", "7/7"}, 1, 2, 1, 1},
      {"a >= 5 and a > 5", &F::pairs, "PAIRS",
       [](F& f) { return f.And(f.Cmp(SQL_CMP_GE, "A", 5), f.Cmp(SQL_CMP_GT, "A", 5)); }, {"6/0", "7/7"}, 1, 2, 1, 1},
      {"a > 5 and a < 5", &F::pairs, "PAIRS",
       [](F& f) { return f.And(f.Cmp(SQL_CMP_GT, "A", 5), f.Cmp(SQL_CMP_LT, "A", 5)); }, {}, 0, 0, -1, 1},
      {"a >= 5 and a < 5", &F::pairs, "PAIRS",
       [](F& f) { return f.And(f.Cmp(SQL_CMP_GE, "A", 5), f.Cmp(SQL_CMP_LT, "A", 5)); }, {}, 0, 0, -1, 1},
      {"a > 7 and a = 7", &F::pairs, "PAIRS",
       [](F& f) { return f.And(f.Cmp(SQL_CMP_GT, "A", 7), f.Cmp(SQL_CMP_EQ, "A", 7)); }, {}, 0, 0, -1, 1},
      {"b > 3 (second column only)", &F::pairs, "PAIRS", [](F& f) { return f.Cmp(SQL_CMP_GT, "B", 3); },
       {"1/5", "7/7"}, 1, 9, 0, 1},
      {"a = 1 and b > 3", &F::pairs, "PAIRS",
       [](F& f) { return f.And(f.Cmp(SQL_CMP_EQ, "A", 1), f.Cmp(SQL_CMP_GT, "B", 3)); }, {"1/5"}, 1, 3, 2, 1},
      {"a < 2 (null rejected)", &F::pairs, "PAIRS", [](F& f) { return f.Cmp(SQL_CMP_LT, "A", 2); },
       {"1/1", "1/3", "1/5"}, 1, 5, 0, 1},
      {"a between 2 and 5", &F::pairs, "PAIRS",
       [](F& f) { return sqlBetweenFunction_Create(f.query, 0, f.Col("A"), f.Int(2), f.Int(5), 0); },
       {"2/0", "5/1", "5/2"}, 1, 4, 1, 1},
      {"a <> 5 (no bound)", &F::pairs, "PAIRS", [](F& f) { return f.Cmp(SQL_CMP_NE, "A", 5); },
       {"1/1", "1/3", "1/5", "2/0", "6/0", "7/7"}, 1, 9, 0, 0},
      {"n like 'AB%'", &F::names, "NAMES",
       [](F& f) { return sqlLikeFunction_Create(f.query, 0, f.Col("N"), f.Str("AB%"), nullptr, 0); },
       {"AB", "ABC", "ABZ"}, 1, 4, 1, 0},
      {"descending a = 5", &F::down, "DOWN", [](F& f) { return f.Cmp(SQL_CMP_EQ, "A", 5); }, {"5", "5"}, 1, 4, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sqltest::MemoryTable& t = this->*c.table;
    t.opens = t.fetched = 0;
    // A value no opened scan reports, so it survives only when the table is left alone, as the
    // contradictions expect.
    t.lastStartPrefix = -1;
    int applied = -1;
    EXPECT_EQ(Scan(c.name, [&] { return c.where(*this); }, &applied), c.rows);
    EXPECT_EQ(t.opens, c.opens);
    EXPECT_EQ(t.fetched, c.fetched);
    EXPECT_EQ(t.lastStartPrefix, c.startPrefix);
    EXPECT_EQ(applied, c.applied);
  }
}

TEST_F(ScanFixture, TablesColumnsAndCancel) {
  // Without a schema: the query's schema, then SYSCAT.
  EXPECT_EQ(Scan("TABLES", nullptr).size(), 6u);
  EXPECT_EQ(Scan("NOSUCH", nullptr), std::vector<std::string>{"ERR -343"});
  EXPECT_STREQ(status.insert[0], "NOSUCH");
  // A column type code the engine has no value for fails at Prepare.
  sqltest::MemoryTable odd;
  odd.columns = {{"A", 99, 0, 0, 0, 0}};
  ASSERT_EQ(odd.Declare(db, "ORVA", "ODD"), 0);
  // Drops the -343 of the scan before, so that the code read next comes from this one.
  sql::ClearStatus(&status);
  EXPECT_EQ(Scan("ODD", nullptr), std::vector<std::string>{"ERR -415"});

  // Columns nothing reads are not handed to Fetch.
  SqlIterator* it = sqlBaseTableIterator_Create(query, 0, "ORVA", "PAIRS", "P");
  ASSERT_EQ(it->vector->Prepare(it, scope), 0);
  // The alias replaces the table name in the column descriptions, which is what lets P.NOTE
  // resolve below.
  EXPECT_STREQ(it->columns[1].tableName, "P");
  EXPECT_EQ(it->columns[1].indexKeyPosition, 1);
  // NOTE is not in the key; A and B have the key positions 0 and 1.
  EXPECT_EQ(it->columns[2].indexKeyPosition, -1);
  ASSERT_EQ(sqlScope_PushLevel(scope, it->columns, it->rowValues, it->degree), 0);
  SqlFunction* note = sqlColValFunction_Create(query, 0, nullptr, "P", "NOTE");
  // SelectColumn is not called here: resolving the name while preparing NOTE is what marks the
  // column as read.
  ASSERT_EQ(note->vector->Prepare(note, scope, 0, 0), 0);
  EXPECT_EQ(it->part.baseTable.selected[0], nullptr);
  // The selected entry is the row value itself, so Fetch stores straight into what the expressions
  // read.
  EXPECT_EQ(it->part.baseTable.selected[2], it->rowValues[2]);
  ASSERT_EQ(it->vector->Execute(it), 0);
  ASSERT_EQ(it->vector->Reset(it), 0);
  ASSERT_EQ(it->vector->Fetch(it), 0);
  EXPECT_TRUE(it->rowValues[0]->nullFlag);  // never stored
  EXPECT_EQ(sqltest::Text(it->rowValues[2]), "n");
  // The cancel flag is tested on each row.
  sql::ClearStatus(&status);
  // Set after one successful fetch with rows still left, so the next failure can only come from
  // the flag.
  query->cancelFlag.store(1, std::memory_order_relaxed);
  EXPECT_EQ(it->vector->Fetch(it), -1);
  EXPECT_EQ(status.code, SQL_ERR_CANCELLED);
  it->vector->CleanUp(it);
  sqlScope_PopLevel(scope);
}

TEST_F(ScanFixture, LikePrefixBounds) {
  SqlIterator* it = sqlBaseTableIterator_Create(query, 0, nullptr, "NAMES", nullptr);
  ASSERT_EQ(it->vector->Prepare(it, scope), 0);
  SqlBaseTablePart& p = it->part.baseTable;
  // A prefix this long is no error: the call succeeds and sets no bound, which leaves the iterator
  // fresh for the next call.
  ASSERT_EQ(sqlBaseTableIterator_OptApplyPrefix(it, 0, std::string(251, 'A').c_str(), 251), 0);
  EXPECT_EQ(p.bounded, 0);
  // The stop key is the prefix with its last byte below 0x80 raised by one and the bytes after it
  // dropped. Here 0xFF is passed over and 0x7F becomes 0x80; in the same way AB gives AC. The
  // start includes the prefix itself, while the stop is exclusive.
  ASSERT_EQ(sqlBaseTableIterator_OptApplyPrefix(it, 0, "A\x7F\xFF", 3), 0);
  EXPECT_EQ(p.startEntries[0].inclusive, 1);
  ASSERT_NE(p.stopKey[0], nullptr);
  EXPECT_EQ(p.stopEntries[0].inclusive, 0);
  // Built with a length of 3 so that the zero byte after 0x80 is compared too, proving that 0xFF
  // is gone.
  std::string stop(sqlValue_GetStringMaxLen(p.stopKey[0]) >= 0 ? p.stopKey[0]->part.text.chars : "", 3);
  EXPECT_EQ(stop, std::string("A\x80\0", 3));
  // No successor when every byte has its top bit set.
  SqlIterator* it2 = sqlBaseTableIterator_Create(query, 0, nullptr, "NAMES", nullptr);
  ASSERT_EQ(it2->vector->Prepare(it2, scope), 0);
  ASSERT_EQ(sqlBaseTableIterator_OptApplyPrefix(it2, 0, "\xC3\xA9", 2), 0);
  // The scan is then bounded on one side only: it starts at the prefix and has no stop key.
  EXPECT_NE(it2->part.baseTable.startKey[0], nullptr);
  EXPECT_EQ(it2->part.baseTable.stopKey[0], nullptr);
}

}  // namespace
