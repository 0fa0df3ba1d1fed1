// The iterators above the base-table scans, built by hand as the parser
// builds them: "*" expansion over joins, constant WHERE clauses that stop
// the scan, joins with empty inputs, ORDER BY by number, name and alias with
// its errors, the pass-through of an input already in order, DISTINCT with
// and without ORDER BY, the temporary-table width limit and the cancel.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/sql_int.h"
#include "sql/sql_expr_int.h"
#include "sql/sql_iter_int.h"
#include "tests/sql/memory_table.h"
#include "tests/sql/sql_test_support.h"
#include "tests/sql/temp_table_host.h"
#include "sql/sql_lex_int.h"

namespace {

// Each test calls NewQuery, builds a tree by hand with Base, Col, Int, List and Order, and passes
// its root to Run. The builders attach their nodes to the current `query`, so NewQuery has to come
// first. googletest makes a new fixture for each test, so rows or counters changed by one test do
// not reach another.
struct IteratorFixture : ::testing::Test {
  void SetUp() override {
    outtest::InitKernel();
    db = sqlDatabase_Create("ORVA", GcDate{2024, 1, 1}, GcTime{}, nullptr, 0);
    ASSERT_NE(db, nullptr);
    sqltest::TempHost::Declare(db);
    t.columns = {{"A", SQL_TYPE_INTEGER, 0, 0, 0, 0}, {"B", SQL_TYPE_VARCHAR, 10, 0, 1, 0},
                 {"C", SQL_TYPE_INTEGER, 0, 0, 1, 0}};
    // The index on column 0 (A) is what lets later tests expect rows already in order of A, and
    // distinct in A, with no temporary table.
    t.index = {{0, 0}};
    // B repeats "x" in rows 1 and 3, and C repeats 10 in rows 2 and 4. The grouping, DISTINCT and
    // tie-breaking expectations below are worked out from these duplicates, so a change here
    // changes them too.
    t.rows = {{"1", "x", "30"}, {"2", "y", "10"}, {"3", "x", "20"}, {"4", "z", "10"}};
    ASSERT_EQ(t.Declare(db, "ORVA", "T", 1), 0);
    u.columns = {{"X", SQL_TYPE_INTEGER, 0, 0, 0, 0}, {"B", SQL_TYPE_VARCHAR, 10, 0, 1, 0}};
    u.index = {{0, 0}};
    u.rows = {{"7", "p"}, {"8", "q"}};
    ASSERT_EQ(u.Declare(db, "ORVA", "U", 1), 0);
    empty.columns = {{"E", SQL_TYPE_INTEGER, 0, 0, 0, 0}};
    ASSERT_EQ(empty.Declare(db, "ORVA", "EMPTY"), 0);
    v.columns = {{"N", SQL_TYPE_INTEGER, 0, 0, 1, 0}, {"D", SQL_TYPE_DECIMAL, 5, 2, 1, 0}};
    // A cell of "\x01" stands for NULL, so the last row is NULL in both columns. COUNT(N) is
    // therefore 3 while COUNT(*) is 4.
    v.rows = {{"1", "1.00"}, {"1", "2.50"}, {"2", "3.25"}, {"\x01", "\x01"}};
    ASSERT_EQ(v.Declare(db, "ORVA", "V"), 0);
    w.columns = {{"S", SQL_TYPE_INTEGER, 0, 0, 0, 0}};
    w.rows = {{"1"}, {"2"}, {"3"}, {"4"}};
    ASSERT_EQ(w.Declare(db, "ORVA", "W"), 0);
    big.columns = {{"S", SQL_TYPE_INTEGER, 0, 0, 0, 0}};
    // These are W's values shifted by 1000000000, so the variance must still be 1.25. The squares
    // are near 10^18, beyond the 53 bits of a double's mantissa, so a plain sum of squares in
    // doubles would lose the small difference.
    big.rows = {{"1000000001"}, {"1000000002"}, {"1000000003"}, {"1000000004"}};
    ASSERT_EQ(big.Declare(db, "ORVA", "BIG"), 0);
    const std::vector<std::vector<std::string>> sets[] = {
        {{"1"}, {"\x01"}, {"5"}}, {{"1"}, {"\x01"}}, {{"1"}, {"2"}}, {}};
    for (int i = 0; i < 4; ++i) {
      sets_[i].columns = {{"N", SQL_TYPE_INTEGER, 0, 0, 1, 0}};
      sets_[i].rows = sets[i];
      ASSERT_EQ(sets_[i].Declare(db, "ORVA", ("S" + std::to_string(i + 1)).c_str()), 0);
    }
    scope = sqlScope_Create();
  }
  // The query goes before the database it was created on. The count of live temporary tables is
  // checked last, so a tree that leaves one behind fails its test here.
  void TearDown() override {
    sqlScope_Destroy(scope);
    if (query != nullptr) sql::FreeQuery(query);
    sqlDatabase_Destroy(db);
    EXPECT_EQ(sqltest::TempHost::tablesLive, 0);
  }

  // A query whose scanner holds `text`, at optimisation level `level`.
  void NewQuery(const std::string& text, int level = 2) {
    // A test may call this several times. Nodes built on the previous query must not be used once
    // it is freed, so results such as `degree` or `part` are checked before the next call.
    if (query != nullptr) sql::FreeQuery(query);
    // Run prints `status.code` after a failure, so a code left by the previous query must not
    // survive into this one.
    status = SqlStatusArea{};
    query = sql::NewQuery(db, "ORVA", 0, &status, 0);
    ASSERT_NE(query, nullptr);
    // The text is only scanned, not parsed: it supplies tokens for Tok, while the tree decides
    // what runs. That is why a text may name another table, or fewer columns, than the tree built
    // after it.
    ASSERT_EQ(sql::ScanStatement(query, text.data(), static_cast<int>(text.size())), 0);
    query->optimisationLevel = level;
  }
  // The index of the n-th token whose text is `text` (from 0).
  int Tok(const std::string& text, int n = 0) {
    for (int i = 0; i < sqlLex_Count(query->scanner); ++i) {
      const char* p = sqlLex_CharPtr(query->scanner, i);
      // `n--` is reached only when the spelling matches, so n counts matches and not tokens. For
      // Tok("B", 1) in "SELECT B FROM T ORDER BY B" the first B lowers n from 1 to 0 and the
      // second is returned. Whole tokens are compared, so "*" does not match "T.*". The null test
      // must come first, as comparing a string with a null pointer is undefined.
      if (p != nullptr && text == p && n-- == 0) return i;
    }
    // The failure is recorded but the test runs on with -1, the value that also means "no token"
    // in an Item, so later mismatches in the same test may only be consequences.
    ADD_FAILURE() << "no token " << text;
    return -1;
  }
  SqlIterator* Base(const char* table) { return sqlBaseTableIterator_Create(query, 0, nullptr, table, nullptr); }
  SqlFunction* Col(const char* name) { return sqlColValFunction_Create(query, 0, nullptr, nullptr, name); }
  SqlFunction* Int(int n) {
    // The local `v` hides the fixture's table `v` inside this function; Run does the same with its
    // column value.
    SqlValue* v = sqlIntegerValue_Create(query);
    v->vector->SetInteger(v, n);
    return sqlLitValFunction_Create(query, 0, v);
  }
  // A projection list: a null expression with a star token for "*" items.
  struct Item {
    // {Col("A")} is a plain column, {nullptr, Tok("*")} a star, and {Col("C"), -1, Tok("K")} a
    // column with an alias. The -1 has to be written out there because the alias comes third.
    SqlFunction* expression;
    int starToken = -1;
    int aliasToken = -1;
  };
  // Appends at the tail so that the linked list keeps the order of `items`, which fixes the column
  // numbers of the result. An empty list gives null.
  ProjectColumn* List(const std::vector<Item>& items) {
    ProjectColumn *head = nullptr, *tail = nullptr;
    for (const Item& i : items) {
      ProjectColumn* c = sqlQuery_BuildProjectColumn(query, i.expression, i.starToken, i.aliasToken);
      c->next = nullptr;
      (tail != nullptr ? tail->next : head) = c;
      tail = c;
    }
    return head;
  }
  // Each pair is a token index and a descending flag (1 for DESC). The order of the pairs is the
  // order of precedence of the sort keys.
  OrderByColumn* Order(const std::vector<std::pair<int, int>>& items) {
    OrderByColumn *head = nullptr, *tail = nullptr;
    for (auto [token, descending] : items) {
      OrderByColumn* o = sqlQuery_BuildOrderByColumn(query, token, descending);
      o->next = nullptr;
      (tail != nullptr ? tail->next : head) = o;
      tail = o;
    }
    return head;
  }

  // Runs the tree twice (the second opening must give the same rows): each
  // row as its columns' texts joined by "/", or "ERR <code>".
  std::vector<std::string> Run(SqlIterator* root) {
    // Prepare runs once for both passes, so state that Execute, Reset or Fetch leaves behind shows
    // up as a difference in the second pass. A refusal at this point gives a list holding just the
    // error text, with no row before it.
    if (root->vector->Prepare(root, scope) != 0) return {"ERR " + std::to_string(status.code)};
    std::vector<std::string> first;
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<std::string> out;
      int rc = root->vector->Execute(root);
      if (rc == 0) rc = root->vector->Reset(root);
      // Fetch returns 0 for a row, a negative value for an error and a positive one at the end of
      // the rows. If Execute or Reset has failed, the loop is not entered, but CleanUp below still
      // runs.
      while (rc == 0 && (rc = root->vector->Fetch(root)) == 0) {
        std::string row;
        for (int c = 0; c < root->degree; ++c) {
          // The null flag is tested before the text is taken, and NULL is printed as "-". Test
          // data should not hold a plain "-", which would look the same in the result.
          SqlValue* v = root->rowValues[c];
          row += (c ? "/" : "") + (v->nullFlag ? std::string("-") : sqltest::Text(v));
        }
        out.push_back(row);
      }
      // The error is added after the rows fetched before it, so it is the last element whether the
      // failure came in Execute or in a later Fetch.
      if (rc < 0) out.push_back("ERR " + std::to_string(status.code));
      root->vector->CleanUp(root);
      if (pass == 0) first = out;
      else EXPECT_EQ(out, first) << "second opening";
    }
    return first;
  }
  // Gives "T.A", or "T.A AS K" when the column has an alias; a missing table or column name
  // becomes an empty string.
  std::string Name(SqlIterator* it, int c) {
    const SqlScopeInfo& i = it->columns[c];
    return std::string(i.tableName ? i.tableName : "") + "." + (i.columnName ? i.columnName : "") +
           (i.alias ? " AS " + std::string(i.alias) : "");
  }

  sqltest::MemoryTable t, u, empty, v, w, big;
  sqltest::MemoryTable sets_[4];  // S1: 1, NULL, 5; S2: 1, NULL; S3: 1, 2; S4: empty
  SqlDatabase* db = nullptr;
  SqlStatusArea status{};
  SqlQuery* query = nullptr;
  SqlScope* scope = nullptr;
};

TEST_F(IteratorFixture, StarsExpandOverJoinsLeftColumnsFirst) {
  // One text holds the three kinds of star, and each part of the test puts just one of them in the
  // select list.
  NewQuery("SELECT * , T.* , X.* FROM T , U");
  SqlIterator* sel = sqlSelectIterator_Create(query, 0, sqlJoinIterator_Create(query, 0, Base("T"), Base("U")),
                                              nullptr, List({{nullptr, Tok("*")}}));
  std::vector<std::string> rows = Run(sel);
  // The single star item becomes the 3 columns of T followed by the 2 of U, so U.X is column 3.
  // The join gives 4 * 2 = 8 rows, with the right input moving fastest: rows 0 and 1 share the T
  // row and differ in U.
  ASSERT_EQ(sel->degree, 5);
  EXPECT_EQ(Name(sel, 0), "T.A");
  EXPECT_EQ(Name(sel, 3), "U.X");
  EXPECT_EQ(Name(sel, 4), "U.B");
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0], "1/x/30/7/p");
  EXPECT_EQ(rows[1], "1/x/30/8/q");

  NewQuery("SELECT * , T.* , X.* FROM T , U");
  sel = sqlSelectIterator_Create(query, 0, sqlJoinIterator_Create(query, 0, Base("T"), Base("U")), nullptr,
                                 List({{nullptr, Tok("T.*")}}));
  // "T.*" narrows the columns to 3 but not the rows: the join with U still repeats each T row
  // twice.
  ASSERT_EQ(Run(sel).size(), 8u);
  EXPECT_EQ(sel->degree, 3);

  // X is a column of U and not the name of a table in the join, so "X.*" has nothing to expand and
  // is refused.
  NewQuery("SELECT * , T.* , X.* FROM T , U");
  sel = sqlSelectIterator_Create(query, 0, sqlJoinIterator_Create(query, 0, Base("T"), Base("U")), nullptr,
                                 List({{nullptr, Tok("X.*")}}));
  EXPECT_EQ(Run(sel), std::vector<std::string>{"ERR -344"});
}

TEST_F(IteratorFixture, ConstantWhereAndEmptyJoinInputsGiveNoRows) {
  NewQuery("SELECT A FROM T");
  SqlIterator* sel = sqlSelectIterator_Create(query, 0, Base("T"), sqlCompareFunction_Create(query, 0, SQL_CMP_EQ,
                                                                                              Int(1), Int(0)),
                                              List({{Col("A")}}));
  EXPECT_TRUE(Run(sel).empty());
  // Comparing with 0 works because nothing earlier in this test has run a scan of T. `opens` keeps
  // counting across queries, so other tests reset it or take a difference.
  EXPECT_EQ(t.opens, 0) << "a constant FALSE predicate must not run the scan";

  // The empty table is tried on each side, since the left input drives the join and the right one
  // is read for its rows. Here the join itself is the root, with no select above it.
  for (bool emptyLeft : {false, true}) {
    NewQuery("SELECT A FROM T");
    SqlIterator* join = emptyLeft ? sqlJoinIterator_Create(query, 0, Base("EMPTY"), Base("T"))
                                  : sqlJoinIterator_Create(query, 0, Base("T"), Base("EMPTY"));
    EXPECT_TRUE(Run(join).empty()) << emptyLeft;
  }
}

TEST_F(IteratorFixture, OrderByNumbersNamesAndAliasesAndTheirErrors) {
  const std::string text = "SELECT A , C AS K FROM T ORDER BY 2 DESC , K , A , B , 0 , 3 , T.A , Q";
  // With C descending, the tie of rows 2 and 4 at 10 is settled by the second key, A. The select
  // list has two columns, so 0 and 3 are out of range. A given twice is an error even with
  // opposite directions. B exists in T but is not selected, and gets the same code as the unknown
  // Q.
  struct Case {
    std::vector<std::pair<std::string, int>> keys;  // token text and descending flag
    std::vector<std::string> expected;
  } cases[] = {
      {{{"2", 1}, {"A", 0}}, {"1/30", "3/20", "2/10", "4/10"}},
      {{{"K", 0}, {"A", 1}}, {"4/10", "2/10", "3/20", "1/30"}},
      {{{"T.A", 1}}, {"4/10", "3/20", "2/10", "1/30"}},
      {{{"0", 0}}, {"ERR -344"}},
      {{{"3", 0}}, {"ERR -344"}},
      {{{"A", 0}, {"A", 1}}, {"ERR -347"}},
      {{{"B", 0}}, {"ERR -351"}},
      {{{"Q", 0}}, {"ERR -351"}},
  };
  for (const Case& c : cases) {
    NewQuery(text);
    std::vector<std::pair<int, int>> keys;
    // Tok returns the first token with that spelling, which for A and K lies in the select list
    // and not after ORDER BY. The expected results depend on the spelling of the key, not on its
    // place.
    for (const auto& [k, d] : c.keys) keys.emplace_back(Tok(k), d);
    SqlIterator* sel = sqlSelectIterator_Create(query, 0, Base("T"), nullptr,
                                                List({{Col("A")}, {Col("C"), -1, Tok("K")}}));
    EXPECT_EQ(Run(sqlSortIterator_Create(query, 0, sel, Order(keys))), c.expected) << c.keys[0].first;
  }
}

TEST_F(IteratorFixture, AnInputInOrderPassesThroughAboveLevelZero) {
  for (int level : {0, 1, 2}) {
    NewQuery("SELECT A , B FROM T ORDER BY A", level);
    SqlIterator* sel = sqlSelectIterator_Create(query, 0, Base("T"), nullptr, List({{Col("A")}, {Col("B")}}));
    // Tok("A", 1) skips the A of the select list and takes the one after ORDER BY.
    SqlIterator* sort = sqlSortIterator_Create(query, 0, sel, Order({{Tok("A", 1), 0}}));
    EXPECT_EQ(Run(sort), (std::vector<std::string>{"1/x", "2/y", "3/x", "4/z"}));
    // At level 0 the sort builds its table although the index already delivers A in order; at 1
    // and 2 it hands the rows through. The pointer is read after Run has called CleanUp, so a
    // CleanUp that cleared it would make level 0 look like a pass-through.
    EXPECT_EQ(sort->part.sort.table == nullptr, level > 0) << level;
  }
}

TEST_F(IteratorFixture, DistinctKeepsFirstOccurrencesOrLetsTheSortRemoveThem) {
  NewQuery("SELECT DISTINCT B FROM T ORDER BY B");
  SqlIterator* distinct =
      sqlUniqueRowsIterator_Create(query, 0, sqlSelectIterator_Create(query, 0, Base("T"), nullptr, List({{Col("B")}})));
  // B arrives as x, y, x, z and the second x is dropped. No sort is in this tree, so the ORDER BY
  // in the text plays no part in the result.
  EXPECT_EQ(Run(distinct), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_NE(distinct->part.unique.table, nullptr);

  // Over the unique index the rows pass through.
  NewQuery("SELECT DISTINCT A FROM T");
  distinct =
      sqlUniqueRowsIterator_Create(query, 0, sqlSelectIterator_Create(query, 0, Base("T"), nullptr, List({{Col("A")}})));
  EXPECT_EQ(Run(distinct).size(), 4u);
  EXPECT_EQ(distinct->part.unique.table, nullptr);

  // Under ORDER BY the sort's table removes the duplicates.
  NewQuery("SELECT DISTINCT B , C FROM T ORDER BY C DESC");
  distinct = sqlUniqueRowsIterator_Create(
      query, 0, sqlSelectIterator_Create(query, 0, Base("T"), nullptr, List({{Col("B")}, {Col("C")}})));
  // Added after Declare, so the scan has to see the table's current rows. The new row repeats y/10
  // of row 2 in the selected columns B and C; without it the input would hold no duplicate and the
  // test would prove nothing about their removal.
  t.rows.push_back({"5", "y", "10"});
  SqlIterator* sort = sqlSortIterator_Create(query, 0, distinct, Order({{Tok("C", 1), 1}}));
  EXPECT_EQ(Run(sort), (std::vector<std::string>{"x/30", "x/20", "y/10", "z/10"}));
  // The sort has taken over the removal of duplicates, so the DISTINCT iterator below it needs no
  // table. Five rows go in and four come out, and one temporary table serves both purposes.
  EXPECT_TRUE(sort->part.sort.responsibleUnique);
  EXPECT_EQ(distinct->part.unique.table, nullptr);
}

TEST_F(IteratorFixture, WideRowsAndCancelStopTheSort) {
  NewQuery("SELECT A , A , A FROM T ORDER BY 1");
  std::vector<Item> items;
  // 101 columns is one more than the limit of 100; the message inserts checked below carry both
  // numbers. The sort key is descending because an ascending A would match the index, and the sort
  // could then pass the rows through without a table to be too wide.
  for (int c = 0; c < 101; ++c) items.push_back({Col("A")});
  SqlIterator* sel = sqlSelectIterator_Create(query, 0, Base("T"), nullptr, List(items));
  EXPECT_EQ(Run(sqlSortIterator_Create(query, 0, sel, Order({{Tok("1"), 1}}))), std::vector<std::string>{"ERR -352"});
  EXPECT_EQ(std::string(status.insert[0]), "101");
  EXPECT_EQ(std::string(status.insert[1]), "100");

  NewQuery("SELECT B FROM T ORDER BY B");
  sel = sqlSelectIterator_Create(query, 0, Base("T"), nullptr, List({{Col("B")}}));
  SqlIterator* sort = sqlSortIterator_Create(query, 0, sel, Order({{Tok("B", 1), 0}}));
  // The steps are called by hand because the flag must be set between Prepare and Execute, which
  // Run does not allow. B has no index, so Execute has to read the input to sort it and meets the
  // cancel there.
  ASSERT_EQ(sort->vector->Prepare(sort, scope), 0);
  query->cancelFlag = 1;
  EXPECT_EQ(sort->vector->Execute(sort), -1);
  EXPECT_EQ(status.code, SQL_ERR_CANCELLED);
  // Needed after a failed Execute as well: the temporary table may already exist, and TearDown
  // expects none to be live.
  sort->vector->CleanUp(sort);
}

// A grouped SELECT over `table`: the select list's aggregates and columns
// built by `items`, GROUP BY the named tokens, HAVING as given.
struct GroupCase {
  const char* table;
  // A function and not a ready list, because the nodes belong to a query and each case gets a new
  // one.
  std::function<std::vector<IteratorFixture::Item>(IteratorFixture&)> items;
  // Names looked up with Tok, so they must occur in the statement text of the test. An empty list
  // means no GROUP BY: the whole input is one group, even when it has no rows.
  std::vector<const char*> groupBy;
  std::vector<std::string> expected;
};

TEST_F(IteratorFixture, AggregatesOverGroupsAndEmptyInputs) {
  using F = IteratorFixture;
  // Holds the column names of several tables so that one text serves all cases; the table that is
  // read comes from the case.
  const std::string text = "SELECT B , N , S , A , D , E FROM T";
  auto count = [](F& f, SqlFunction* arg = nullptr, int distinct = 0) {
    return sqlCountFunction_Create(f.query, 0, arg, distinct);
  };
  GroupCase cases[] = {
      {"EMPTY", [&](F& f) { return std::vector<F::Item>{{count(f)}}; }, {}, {"0"}},
      {"EMPTY",
       [&](F& f) {
         // Over no rows SUM, AVG and MIN are NULL while COUNT is 0, and one row is still returned.
         // With GROUP BY E the same empty table gives no group and so no row.
         return std::vector<F::Item>{{sqlSumFunction_Create(f.query, 0, f.Col("E"), 0)},
                                     {sqlAvgFunction_Create(f.query, 0, f.Col("E"), 0)},
                                     {sqlMinMaxFunction_Create(f.query, 0, 0, f.Col("E"), 0)}};
       },
       {},
       {"-/-/-"}},
      {"EMPTY", [&](F& f) { return std::vector<F::Item>{{count(f)}}; }, {"E"}, {}},
      {"T", [&](F& f) { return std::vector<F::Item>{{f.Col("B")}, {count(f)}}; }, {"B"}, {"x/2", "y/1", "z/1"}},
      {"V",
       [&](F& f) {
         // N is 1, 1, 2, NULL: two distinct values, three that are not NULL, four rows. The
         // average is 4 / 3 in integer arithmetic, which gives 1.
         return std::vector<F::Item>{{count(f, f.Col("N"), 1)}, {count(f, f.Col("N"))}, {count(f)},
                                     {sqlAvgFunction_Create(f.query, 0, f.Col("N"), 0)}};
       },
       {},
       {"2/3/4/1"}},
      {"W",
       [&](F& f) {
         // The variance divides by the number of rows: the mean of 1 to 4 is 2.5 and the squared
         // deviations add up to 5, so 5 / 4 = 1.25. The flag 1 of the second function selects the
         // maximum, where 0 selects the minimum.
         return std::vector<F::Item>{{sqlVarianceFunction_Create(f.query, 0, f.Col("S"), 0, 0)},
                                     {sqlMinMaxFunction_Create(f.query, 0, 1, f.Col("S"), 0)},
                                     {sqlSumFunction_Create(f.query, 0, f.Col("S"), 0)}};
       },
       {},
       {"+1.25000000000000E+000/4/10"}},
      {"BIG",
       [&](F& f) { return std::vector<F::Item>{{sqlVarianceFunction_Create(f.query, 0, f.Col("S"), 0, 0)}}; },
       {},
       {"+1.25000000000000E+000"}},
  };
  for (const GroupCase& c : cases) {
    NewQuery(text);
    GroupByColumn *head = nullptr, *tail = nullptr;
    for (const char* g : c.groupBy) {
      GroupByColumn* item = sqlQuery_BuildGroupByColumn(query, Tok(g));
      item->next = nullptr;
      (tail != nullptr ? tail->next : head) = item;
      tail = item;
    }
    SqlIterator* group = sqlGroupIterator_Create(query, 0, Base(c.table), nullptr, head, nullptr, List(c.items(*this)));
    EXPECT_EQ(Run(group), c.expected) << c.table;
  }
}

TEST_F(IteratorFixture, GroupingTypesAndRefusals) {
  NewQuery("SELECT D FROM V");
  SqlFunction* sum = sqlSumFunction_Create(query, 0, Col("D"), 0);
  SqlFunction* avg = sqlAvgFunction_Create(query, 0, Col("D"), 0);
  SqlIterator* group = sqlGroupIterator_Create(query, 0, Base("V"), nullptr, nullptr, nullptr, List({{sum}, {avg}}));
  // The NULL row is skipped: 1.00 + 2.50 + 3.25 = 6.75, divided by 3 and not by 4. The sum keeps
  // the scale 2 of D, and the average has 28 decimals, which fits 31 - 5 + 2 for a DECIMAL(5,2).
  EXPECT_EQ(Run(group), std::vector<std::string>{"6.75/2.2500000000000000000000000000"});
  EXPECT_EQ(sqltest::Describe(sum->result), "DECIMAL(31,2)");
  EXPECT_EQ(sqltest::Describe(avg->result), "DECIMAL(31,28)");

  // HAVING COUNT(*) > 0 over an empty table: no row.
  NewQuery("SELECT E FROM EMPTY");
  // Without GROUP BY the empty table still forms one group, whose count is 0. HAVING tests that
  // group, 0 > 0 is false, and the row that would otherwise read "0" is dropped.
  SqlFunction* having = sqlCompareFunction_Create(query, 0, SQL_CMP_GT, sqlCountFunction_Create(query, 0, nullptr, 0),
                                                  Int(0));
  group = sqlGroupIterator_Create(query, 0, Base("EMPTY"), nullptr, nullptr, having,
                                  List({{sqlCountFunction_Create(query, 0, nullptr, 0)}}));
  EXPECT_TRUE(Run(group).empty());

  // An aggregate inside SUM is refused, and so is a plain column in a select list without GROUP
  // BY. One entry is accepted, to mark the limit of the first rule.
  struct Refusal {
    std::function<SqlFunction*(IteratorFixture&)> item;
    std::string expected;
  } refusals[] = {
      {[](IteratorFixture& f) {
         return sqlSumFunction_Create(f.query, 0, sqlSumFunction_Create(f.query, 0, f.Col("S"), 0), 0);
       },
       "ERR -340"},
      {[](IteratorFixture& f) {
         return sqlSumFunction_Create(f.query, 0, sqlCountFunction_Create(f.query, 0, nullptr, 0), 0);
       },
       "ERR -340"},
      {[](IteratorFixture& f) {
         // MAX of a literal is allowed inside SUM: it is worth 5 on each of W's four rows, so the
         // sum is 20.
         return sqlSumFunction_Create(f.query, 0, sqlMinMaxFunction_Create(f.query, 0, 1, f.Int(5), 0), 0);
       },
       "20"},
      {[](IteratorFixture& f) { return f.Col("S"); }, "ERR -342"},
  };
  for (const Refusal& r : refusals) {
    NewQuery("SELECT S FROM W");
    group = sqlGroupIterator_Create(query, 0, Base("W"), nullptr, nullptr, nullptr, List({{r.item(*this)}}));
    EXPECT_EQ(Run(group), std::vector<std::string>{r.expected});
  }

  NewQuery("SELECT B FROM T GROUP BY B , B");
  // Occurrence 0 of B is in the select list, so 1 and 2 are the two grouping columns. Naming one
  // twice gives the same code as a repeated ORDER BY key.
  GroupByColumn* first = sqlQuery_BuildGroupByColumn(query, Tok("B", 1));
  GroupByColumn* second = sqlQuery_BuildGroupByColumn(query, Tok("B", 2));
  first->next = second;
  second->next = nullptr;
  group = sqlGroupIterator_Create(query, 0, Base("T"), nullptr, first, nullptr, List({{Col("B")}}));
  EXPECT_EQ(Run(group), std::vector<std::string>{"ERR -347"});

  // Grouped on the unique index: no ordering table above level 0.
  NewQuery("SELECT A FROM T GROUP BY A", 1);
  GroupByColumn* byA = sqlQuery_BuildGroupByColumn(query, Tok("A", 1));
  byA->next = nullptr;
  group = sqlGroupIterator_Create(query, 0, Base("T"), nullptr, byA, nullptr,
                                  List({{Col("A")}, {sqlCountFunction_Create(query, 0, nullptr, 0)}}));
  EXPECT_EQ(Run(group), (std::vector<std::string>{"1/1", "2/1", "3/1", "4/1"}));
  EXPECT_EQ(group->part.group.table, nullptr);
  // One row comes out for each value of A, so the iterator reports its output as unique.
  EXPECT_EQ(group->unique, 1);
}

TEST_F(IteratorFixture, QuantifiedComparisonsAgainstTheirTruthTables) {
  // `all` is 1 for ALL and 0 for ANY, and the left operand is 5 unless `nullLeft` is set. A match
  // decides = ANY in spite of the NULL in S1. Over the empty S4, ALL is TRUE and ANY is FALSE. A
  // NULL left operand against the rows of S1 gives UNKNOWN.
  struct Case {
    const char* set;
    int op;
    int all;
    bool nullLeft;
    std::string expected;  // the BOOLEAN's text, "-" for UNKNOWN
  } cases[] = {
      {"S1", SQL_CMP_EQ, 0, false, "TRUE"},  {"S2", SQL_CMP_EQ, 0, false, "FALSE"},
      {"S3", SQL_CMP_GT, 1, false, "TRUE"},  {"S2", SQL_CMP_GT, 1, false, "FALSE"},
      {"S4", SQL_CMP_GT, 1, false, "TRUE"},  {"S4", SQL_CMP_EQ, 0, false, "FALSE"},
      {"S1", SQL_CMP_EQ, 0, true, "-"},
  };
  for (const Case& c : cases) {
    NewQuery("SELECT S FROM W");
    SqlValue* five = sqlIntegerValue_Create(query);
    if (c.nullLeft) five->vector->SetNull(five); else five->vector->SetInteger(five, 5);
    SqlIterator* sub = sqlSelectIterator_Create(query, 0, Base(c.set), nullptr, List({{Col("N")}}));
    SqlFunction* quant =
        sqlQuantCompFunction_Create(query, 0, c.op, sqlLitValFunction_Create(query, 0, five), sub, c.all);
    // Over the four rows of W: the subquery's table is read once per opening.
    SqlIterator* sel = sqlSelectIterator_Create(query, 0, Base("W"), nullptr, List({{quant}}));
    // The digit in the name picks the array element: '1' - '1' = 0 for S1. The difference is
    // needed because a set is used by more than one case and its counter is not reset.
    int opensBefore = sets_[c.set[1] - '1'].opens;
    std::vector<std::string> rows = Run(sel);
    ASSERT_EQ(rows.size(), 4u) << c.set;
    EXPECT_EQ(rows[0], c.expected) << c.set << " op " << c.op << " all " << c.all;
    if (!c.nullLeft) {
      // Run opens the tree twice, so 2 means one read per pass. Reading the set again for each row
      // of W would give 2 * 4 = 8. The number is not checked for a NULL operand.
      EXPECT_EQ(sets_[c.set[1] - '1'].opens - opensBefore, 2) << "once per opening";
    }
  }

  // A CHAR column against an INTEGER operand.
  NewQuery("SELECT S FROM W");
  SqlIterator* sub = sqlSelectIterator_Create(query, 0, Base("T"), nullptr, List({{Col("B")}}));
  SqlIterator* sel = sqlSelectIterator_Create(
      query, 0, Base("W"), nullptr, List({{sqlQuantCompFunction_Create(query, 0, SQL_CMP_EQ, Int(5), sub, 0)}}));
  // The types are compared even though no value of B could equal 5; the tree is refused before it
  // returns a row.
  EXPECT_EQ(Run(sel), std::vector<std::string>{"ERR -315"});
}

TEST_F(IteratorFixture, ScalarAndExistsSubqueries) {
  // As a scalar, a subquery without rows is NULL, one with two rows is an error, and so is one
  // with two columns. EXISTS only asks whether there is a row, so the two rows of S3 that fail as
  // a scalar give TRUE.
  struct Case {
    std::function<SqlIterator*(IteratorFixture&)> subquery;
    bool exists;
    std::string expected;
  } cases[] = {
      {[](IteratorFixture& f) {
         return sqlSelectIterator_Create(f.query, 0, f.Base("S4"), nullptr, f.List({{f.Col("N")}}));
       },
       false, "-"},
      {[](IteratorFixture& f) {
         return sqlSelectIterator_Create(f.query, 0, f.Base("S3"), nullptr, f.List({{f.Col("N")}}));
       },
       false, "ERR -409"},
      {[](IteratorFixture& f) {
         return sqlSelectIterator_Create(f.query, 0, f.Base("T"), nullptr, f.List({{f.Col("A")}, {f.Col("B")}}));
       },
       false, "ERR -334"},
      {[](IteratorFixture& f) {
         return sqlSelectIterator_Create(f.query, 0, f.Base("T"),
                                         sqlCompareFunction_Create(f.query, 0, SQL_CMP_EQ, f.Int(1), f.Int(0)),
                                         f.List({{f.Col("A")}}));
       },
       true, "FALSE"},
      {[](IteratorFixture& f) {
         return sqlSelectIterator_Create(f.query, 0, f.Base("S3"), nullptr, f.List({{f.Col("N")}}));
       },
       true, "TRUE"},
  };
  for (const Case& c : cases) {
    NewQuery("SELECT S FROM W");
    // An earlier case also reads T, so the counter is cleared before the check that EXISTS over a
    // constant FALSE predicate does not open it.
    t.opens = 0;
    SqlIterator* sub = c.subquery(*this);
    SqlFunction* node = c.exists ? sqlExistsFunction_Create(query, 0, sub) : sqlSubqueryFunction_Create(query, 0, sub);
    SqlIterator* sel = sqlSelectIterator_Create(query, 0, Base("S2"), nullptr, List({{node}}));
    std::vector<std::string> rows = Run(sel);
    ASSERT_FALSE(rows.empty());
    // An error is the last element that Run returns, so back() fits both outcomes. S2 has two rows
    // and the subquery does not depend on them, so a successful case repeats the same value.
    EXPECT_EQ(rows.back(), c.expected);
    if (c.exists && c.expected == "FALSE") {
      EXPECT_EQ(t.opens, 0) << "a constant FALSE WHERE reads no table";
    }
  }
}

TEST_F(IteratorFixture, ACorrelatedCountRunsForEveryOuterRow) {
  // SELECT A, (SELECT COUNT(*) FROM T AS I WHERE I.B = T.B) FROM T
  NewQuery("SELECT A FROM T WHERE I.B = T.B");
  // Both sides are columns named B, and only the qualifiers tell them apart. The inner scan is
  // known as I, so "T" finds no match at the inner level and is looked up in the outer query.
  SqlFunction* join = sqlCompareFunction_Create(query, 0, SQL_CMP_EQ,
                                                sqlColValFunction_Create(query, 0, nullptr, "I", "B"),
                                                sqlColValFunction_Create(query, 0, nullptr, "T", "B"));
  SqlIterator* inner = sqlBaseTableIterator_Create(query, 0, nullptr, "T", "I");
  SqlIterator* count = sqlGroupIterator_Create(query, 0, inner, join, nullptr, nullptr,
                                               List({{sqlCountFunction_Create(query, 0, nullptr, 0)}}));
  SqlFunction* scalar = sqlSubqueryFunction_Create(query, 0, count);
  SqlIterator* sel = sqlSelectIterator_Create(query, 0, Base("T"), nullptr, List({{Col("A")}, {scalar}}));
  // Rows 1 and 3 share "x" and count each other, giving 2; "y" and "z" occur once. A subquery
  // evaluated once and kept would show the same count on all four rows.
  EXPECT_EQ(Run(sel), (std::vector<std::string>{"1/2", "2/1", "3/2", "4/1"}));
  EXPECT_TRUE(scalar->part.subquery.correlated);
}

}  // namespace
