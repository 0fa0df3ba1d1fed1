// The catalogue: declarations accepted and refused, the enumerated types,
// the SYSCAT tables read through access handles, temporary tables through a
// host, and the conversions of the Fetch callbacks.
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/opt.h"
#include "kernel/proc.h"
#include "contract/sm.h"
#include "sql/sql_int.h"
#include "tests/sql/sql_test_support.h"
#include "tests/sql/temp_table_host.h"
#include "sql/sql_lex_int.h"

namespace {

// Three value lists feed the catalogue that the fixture creates. NO and YES appear in two of them,
// so a lookup by value name alone is ambiguous, while UNCERTAIN belongs to one type. "Space
// Managed" contains a blank, which lets a test check that such a value is still compared as a
// whole name.
const char* const kYesNo[] = {"No", "Yes", "Uncertain"};
const char* const kOnOff[] = {"NO", "YES"};
const char* const kKinds[] = {"Space Managed", "Backup"};
// Each entry gives the type's name, its number of values, the value names and a number for its
// remark. A remark number of 0 reads back as NULL in SYSCAT.ENUMTYPES, and 25041 reads back as a
// text. The mixed case matters: names come back in upper case.
const SqlEnumTypeDesc kTypes[] = {
    {"YesNo_Type", 3, kYesNo, 25041},
    {"ONOFF_TYPE", 2, kOnOff, 0},
    {"KIND_TYPE", 2, kKinds, 0},
};

// Passed as the date and time of every declaration, so the time stamp text in SYSCAT.TABLES can be
// compared exactly.
const GcDate kDate{2024, 3, 1};
const GcTime kTime{12, 30, 15, 0};

// True when the console shows the diagnostic (its lines wrapped at the
// console's width).
bool Logged(sqltest::ProgramMessages& messages, const char* text) {
  std::string console = messages.console();
  // The wrapping puts a line end where the text has a blank. Turning it back lets one search find
  // a diagnostic that was split over two lines.
  for (char& ch : console)
    if (ch == '\n') ch = ' ';
  // A match anywhere in the console is enough, so an expected text may be just the beginning of a
  // longer line.
  return console.find(text) != std::string::npos;
}

// The four No... callbacks make a table that opens and resets without error and has no rows.
// Opening leaves a null cursor, and the other three ignore it.
int NoOpen(void*, void*, void** cursor) {
  *cursor = nullptr;
  return 0;
}
int NoReset(void*, void*, SqlValue**, int, int) { return 0; }
int NoFetch(void*, void*, SqlValue**) { return SQL_NO_MORE_ROWS; }
void NoClose(void*, void*) {}

// A declaration that the test changes one field of.
struct Decl {
  // The defaults form a declaration that is accepted as it stands, so a refusal in a case comes
  // from the one thing the case changed.
  std::string schema = "ORVA", table = "NODES";
  std::vector<SqlColumnDesc> columns = {{"NODE_NAME", SQL_TYPE_VARCHAR, 64, 0, 0, 0},
                                        {"PLATFORM", SQL_TYPE_CHAR, 16, 0, 1, 0},
                                        {"LOCKED", SQL_TYPE_ENUMERATED, 0, 0, 0, 0}};
  // Each entry is a column position counted from 0 and an order flag, where 0 is ascending and 1
  // descending. The default index is on NODE_NAME.
  std::vector<SqlIndexDesc> index = {{0, 0}};
  // Passes a null array while the index degree still says one column, which an empty vector could
  // not express because its size would give degree 0.
  bool noIndexArray = false;
  int indexDegree = -1;  // the array's size when -1
  // Taken from the columns when negative. A case can set 0 to declare a table without columns
  // while the vector still holds three.
  int degree = -1;
  int unique = 1;
  int Declare(SqlDatabase* db) const {
    // The test is for 0 or more rather than for nonzero, since 0 is itself a degree that a case
    // wants to declare.
    int n = degree >= 0 ? degree : static_cast<int>(columns.size());
    int k = indexDegree >= 0 ? indexDegree : static_cast<int>(index.size());
    // The names and arrays passed here are owned by this object. An empty index is passed as an
    // explicit null, as data() of an empty vector need not return one.
    return sqlDatabase_DeclareBaseTable(db, schema.c_str(), table.c_str(), n, columns.data(), k,
                                        noIndexArray || index.empty() ? nullptr : index.data(), unique, 0, 0, kDate,
                                        kTime, nullptr, NoOpen, NoReset, NoFetch, NoClose);
  }
};

// Replaces the declaration's columns by n INTEGER columns C0, C1, ...
void ManyColumns(Decl& d, int n) {
  // The column descriptors hold only pointers to the names, so the strings must outlive this call.
  // They stay valid until the next call clears the vector, which means that only the latest
  // declaration built here can be used.
  static std::vector<std::string> names;
  names.clear();
  // All names are added before the first c_str() is taken. Growing the vector moves the strings,
  // and a pointer taken earlier could then be left dangling.
  for (int i = 0; i < n; ++i) names.push_back("C" + std::to_string(i));
  d.columns.clear();
  for (auto& name : names) d.columns.push_back({name.c_str(), SQL_TYPE_INTEGER, 0, 0, 0, 0});
}

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(messages.ok());
    // Every test starts with a new catalogue that holds the three enumerated types and the three
    // SYSCAT tables.
    db = sqlDatabase_Create("orva", kDate, kTime, kTypes, 3);
    ASSERT_NE(db, nullptr);
    // The query is made on this catalogue, so enumerated values created through it resolve their
    // names there.
    query = sql::NewQuery(db, "ORVA", 0, &status, 0);
    ASSERT_NE(query, nullptr);
  }
  void TearDown() override {
    // The query was made on the catalogue, so it goes first.
    sql::FreeQuery(query);
    sqlDatabase_Destroy(db);
  }

  // Every row of a table, each column's text ("NULL" for a null value).
  std::vector<std::vector<std::string>> Rows(const char* schema, const char* table) {
    std::vector<std::vector<std::string>> rows;
    SqlBaseTable* handle = nullptr;
    // EXPECT is used because an ASSERT macro returns without a value and cannot stand in a
    // function that returns one. The null test below does the early return instead.
    EXPECT_EQ(sqlDatabase_AccessBaseTable(db, schema, table, &handle), 0);
    if (handle == nullptr) return rows;
    std::vector<SqlValue*> row;
    // One value is built per column with the column's own type, length and scale, so each fetched
    // row goes into values shaped like the declaration. The same values are reused for every row,
    // which is why their text is copied out inside the loop.
    for (int c = 0; c < sqlBaseTable_GetDegree(handle); ++c) {
      int type, length, scale, nullable;
      sqlBaseTable_GetColumnInfo(handle, c, &type, &length, &scale, &nullable);
      row.push_back(sqlValue_Create(query, type, length, scale));
    }
    // A handle must be opened before Reset, and Reset comes before the first Fetch.
    // AccessHandleProtocol checks the codes given when the handle is not open.
    EXPECT_EQ(sqlBaseTable_Open(handle, nullptr), 0);
    EXPECT_EQ(sqlBaseTable_Reset(handle, nullptr, 0, 0), 0);
    // Any nonzero code ends the loop, the normal end of the rows included.
    while (sqlBaseTable_Fetch(handle, row.data()) == 0) {
      std::vector<std::string> texts;
      // The flag is looked at before the text, so that a null column can be told apart from one
      // that holds characters.
      for (SqlValue* v : row) texts.push_back(v->nullFlag ? "NULL" : sqltest::Text(v));
      rows.push_back(texts);
    }
    sqlBaseTable_Destroy(handle);
    return rows;
  }

  sqltest::ProgramMessages messages;
  SqlDatabase* db = nullptr;
  SqlStatusArea status{};
  SqlQuery* query = nullptr;
};

TEST_F(CatalogTest, DeclarationsAcceptedAndRefused) {
  struct Case {
    const char* what;
    std::function<void(Decl&)> change;
    int rc;
    const char* diagnostic;  // expected on the console, or null
  };
  // 18 characters is the longest name accepted and 19 the shortest refused. The strings live
  // outside the cases because the column descriptors keep only a pointer to them.
  std::string name18(18, 'C'), name19(19, 'C');
  // Most cases change one field of the default declaration. The limits are tested from both sides
  // where possible: 50 columns pass and 51 fail, and index column 3 fails because the three
  // columns are numbered 0 to 2. A name may be legal in one place and refused in another: YES is
  // refused as a table name but accepted as a column name.
  const Case cases[] = {
      {"plain", [](Decl&) {}, 0, nullptr},
      {"lower-case names", [](Decl& d) { d.schema = "orva"; d.table = "x"; }, 0, nullptr},
      {"50 columns", [](Decl& d) { ManyColumns(d, 50); }, 0, nullptr},
      {"51 columns", [](Decl& d) { ManyColumns(d, 51); }, -415, nullptr},
      {"column name of 18", [&](Decl& d) { d.columns[1].name = name18.c_str(); }, 0, nullptr},
      {"column name of 19", [&](Decl& d) { d.columns[1].name = name19.c_str(); }, -415, nullptr},
      {"table name of 19", [&](Decl& d) { d.table = name19; }, -415, nullptr},
      {"empty schema", [](Decl& d) { d.schema = ""; }, -415, nullptr},
      {"no columns", [](Decl& d) { d.degree = 0; }, -415, nullptr},
      {"no index, unique", [](Decl& d) { d.index.clear(); }, -415, nullptr},
      {"no index, not unique", [](Decl& d) { d.index.clear(); d.unique = 0; }, 0, nullptr},
      {"index degree without array", [](Decl& d) { d.noIndexArray = true; }, -415, nullptr},
      {"index degree above degree", [](Decl& d) { d.indexDegree = 4; d.index.resize(4); }, -415, nullptr},
      {"index column twice", [](Decl& d) { d.index = {{0, 0}, {0, 1}}; }, -415, nullptr},
      {"index column = degree", [](Decl& d) { d.index = {{3, 0}}; }, -415, nullptr},
      {"any order flag", [](Decl& d) { d.index = {{2, 7}, {0, 0}}; }, 0, nullptr},
      {"key word schema", [](Decl& d) { d.schema = "select"; }, -415,
       "Attempt to declare SQL key word SELECT as a schema name."},
      {"key word table", [](Decl& d) { d.table = "Where"; }, -415,
       "Attempt to declare SQL key word WHERE as a base table name."},
      {"enumerated type table", [](Decl& d) { d.table = "yesno_type"; }, -415,
       "Attempt to declare enumerated type name YESNO_TYPE as a base table name."},
      {"enumerated value table", [](Decl& d) { d.table = "YES"; }, -415,
       "Attempt to declare enumerated value name YES as a base table name."},
      {"enumerated value with blank", [](Decl& d) { d.table = "space managed"; }, -415,
       "Attempt to declare enumerated value name SPACE MANAGED as a base table name."},
      {"duplicate of SYSCAT.TABLES", [](Decl& d) { d.schema = "SYSCAT"; d.table = "TABLES"; }, -415,
       "Attempt to declare duplicate base table name - SYSCAT.TABLES."},
      {"key word column", [](Decl& d) { d.columns[2].name = "count"; }, -415,
       "Attempt to declare SQL key word COUNT as a column name in base table NODES."},
      {"enumerated type column", [](Decl& d) { d.columns[2].name = "YESNO_TYPE"; }, -415,
       "Attempt to declare enumerated type name YESNO_TYPE as a column name in base table NODES."},
      {"enumerated value column", [](Decl& d) { d.columns[2].name = "YES"; }, 0, nullptr},
      {"columns differing in case", [](Decl& d) { d.columns[1].name = "Node_Name"; }, -415,
       "Attempt to declare duplicate column name NODE_NAME in base table NODES."},
      {"unknown type code", [](Decl& d) { d.columns[1].typeCode = 99; }, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh declaration for each case, so that no change carries over to the next one.
    Decl d;
    c.change(d);
    EXPECT_EQ(d.Declare(db), c.rc);
    if (c.diagnostic != nullptr) {
      EXPECT_TRUE(Logged(messages, c.diagnostic));
    }
    // An accepted table is dropped at once, because most cases use the name NODES and a table left
    // behind would make the next declaration a duplicate.
    if (c.rc == 0) {
      char table[SQL_NAME_MAX + 2];
      std::snprintf(table, sizeof table, "%s", d.table.c_str());
      // Declared names are kept in upper case, so a table declared as "x" is dropped as "X". The
      // cast is needed because toupper is undefined for negative char values.
      for (char* p = table; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
      // The schema is written out here, so a case that is expected to succeed has to stay in ORVA,
      // in either case of letters.
      EXPECT_EQ(sqlDatabase_DropBaseTable(db, "ORVA", table), 0);
    }
  }
  // The last accepted NODES has been dropped, and no refused declaration may have left one, so the
  // name is unknown.
  EXPECT_EQ(sqlDatabase_DropBaseTable(db, "ORVA", "NODES"), -343);
  // A refused declaration leaves the catalogue as it was: only the three
  // catalogue tables.
  EXPECT_EQ(Rows("SYSCAT", "TABLES").size(), 3u);
}

// Declares the program's own tables with their real column arrays and callbacks, so a descriptor
// that breaks a catalogue rule is noticed here. None has an index, hence degree 0, a null array
// and unique 0.
TEST_F(CatalogTest, ProgramTablesDeclareWithTheirOwnDescriptors) {
  EXPECT_EQ(sqlDatabase_DeclareBaseTable(db, "ORVA", "PROCESSES", PROCESSES_DEGREE, procPROCESS_ColumnVect, 0,
                                         nullptr, 0, 0, 0, kDate, kTime, nullptr, procPROCESS_Open,
                                         procPROCESS_Reset, procPROCESS_Fetch, procPROCESS_Close),
            0);
  // The only one of the three with a remark number. Its text is expected in the last column of
  // SYSCAT.TABLES below, where PROCESSES, declared with 0, shows NULL.
  EXPECT_EQ(sqlDatabase_DeclareBaseTable(db, "ORVA", "OPTIONS", OPTIONS_DEGREE, OPTIONS_ColumnVect, 0, nullptr, 0,
                                         0, OPTIONS_REMARKS, kDate, kTime, nullptr, OPTIONS_Open, OPTIONS_Reset,
                                         OPTIONS_Fetch, OPTIONS_Close),
            0);
  EXPECT_EQ(sqlDatabase_DeclareBaseTable(db, "ORVA", "SESSIONS", SM_SESSIONS_COLUMNS, smSessionsColumns, 0, nullptr,
                                         0, 0, 0, kDate, kTime, nullptr, smSESSIONS_Open, smSESSIONS_Reset,
                                         smSESSIONS_Fetch, smSESSIONS_Close),
            0);
  auto tables = Rows("SYSCAT", "TABLES");
  ASSERT_EQ(tables.size(), 6u);
  // Rows are expected by schema and then by table name, not in order of declaration: OPTIONS was
  // declared second but comes first.
  const char* order[][2] = {{"ORVA", "OPTIONS"},  {"ORVA", "PROCESSES"},  {"ORVA", "SESSIONS"},
                            {"SYSCAT", "COLUMNS"}, {"SYSCAT", "ENUMTYPES"}, {"SYSCAT", "TABLES"}};
  for (size_t i = 0; i < tables.size(); ++i) {
    EXPECT_EQ(tables[i][0], order[i][0]);
    EXPECT_EQ(tables[i][1], order[i][1]);
  }
  EXPECT_EQ(tables[0][6], "The server options and their current settings.");
  EXPECT_EQ(tables[1][6], "NULL");
  // Column 3 holds the number of columns of the table, compared with the constant that was used to
  // declare it.
  EXPECT_EQ(tables[1][3], std::to_string(PROCESSES_DEGREE));
  EXPECT_EQ(tables[5][5], "TRUE");
}

TEST_F(CatalogTest, CatalogueTablesDescribeTheDeclarations) {
  // The columns cover a remark number, a nullable enumerated column in mixed case, a decimal with
  // a scale, a character column and a type code that is not known. An unknown code is accepted and
  // listed as UNKNOWN.
  std::vector<SqlColumnDesc> columns = {{"A", SQL_TYPE_INTEGER, 0, 0, 0, 25042},
                                        {"Flag", SQL_TYPE_ENUMERATED, 0, 0, 1, 0},
                                        {"C", SQL_TYPE_DECIMAL, 12, 2, 0, 0},
                                        {"D", SQL_TYPE_CHAR, 300, 0, 0, 0},
                                        {"E", 99, 0, 0, 0, 0}};
  // The order of the entries gives the key position and the first number the column. So D is key 1
  // descending, A is key 2 ascending and C is key 3 ascending. FLAG and E are in no key and show
  // NULL for both position and order.
  std::vector<SqlIndexDesc> index = {{3, 1}, {0, 0}, {2, 0}};
  ASSERT_EQ(sqlDatabase_DeclareBaseTable(db, "LongSchema", "T1", 5, columns.data(), 3, index.data(), 1, 2, 0, kDate,
                                         kTime, nullptr, NoOpen, NoReset, NoFetch, NoClose),
            0);
  auto tables = Rows("SYSCAT", "TABLES");
  ASSERT_EQ(tables.size(), 4u);
  // LONGSCHEMA has ten characters and the column holds eight, so the last two are cut when the
  // catalogue is read.
  EXPECT_EQ(tables[0][0], "LONGSCHE");  // VARCHAR(8)
  EXPECT_EQ(tables[0][1], "T1");
  EXPECT_EQ(tables[0][2], "2024-03-01 12:30:15.000000");
  EXPECT_EQ(tables[1][1], "COLUMNS");
  EXPECT_EQ(tables[3][6], "The tables that SQL can read, one row per table.");

  auto cols = Rows("SYSCAT", "COLUMNS");
  // Five columns of T1, then seven of TABLES, eleven of COLUMNS and five of ENUMTYPES. A column
  // added to a catalogue table changes this sum.
  ASSERT_EQ(cols.size(), 5u + 7 + 11 + 5);
  // Columns of T1 in declared order, then the catalogue tables'.
  std::vector<std::vector<std::string>> expected = {
      {"LONGSCHE", "T1", "A", "1", "2", "A", "INTEGER", "0", "0", "FALSE", "The name of the table"},
      {"LONGSCHE", "T1", "FLAG", "2", "NULL", "NULL", "ENUMERATED(YESNO_TYPE)", "9", "0", "TRUE", "NULL"},
      {"LONGSCHE", "T1", "C", "3", "3", "A", "DECIMAL", "12", "2", "FALSE", "NULL"},
      {"LONGSCHE", "T1", "D", "4", "1", "D", "CHAR", "300", "0", "FALSE", "NULL"},
      {"LONGSCHE", "T1", "E", "5", "NULL", "NULL", "UNKNOWN", "0", "0", "FALSE", "NULL"},
  };
  // FLAG was declared with length 0 but is listed with 9, the length of UNCERTAIN, the longest
  // value name of its type.
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(cols[i], expected[i]) << i;
  // Index 5 is the first row after T1's five columns. It belongs to COLUMNS, which is first by
  // name among the SYSCAT tables.
  EXPECT_EQ(cols[5][2], "TABSCHEMA");
  EXPECT_EQ(cols[5][1], "COLUMNS");

  auto types = Rows("SYSCAT", "ENUMTYPES");
  ASSERT_EQ(types.size(), 3u);
  // The value list shows each name with its ordinal, counted from 0 in the order of the array
  // given at creation.
  EXPECT_EQ(types[0], (std::vector<std::string>{"0", "YESNO_TYPE", "3", "NO(0), YES(1), UNCERTAIN(2)",
                                                "The schema of the table"}));
  EXPECT_EQ(types[2][3], "SPACE MANAGED(0), BACKUP(1)");
  EXPECT_EQ(types[2][4], "NULL");
}

TEST_F(CatalogTest, EnumeratedNamesResolve) {
  // Types and values are both numbered from 0, so with three of each the index 3 is the first one
  // out of range. A name asked for there is null, and the count for type -1 is 0.
  EXPECT_EQ(sqlDatabase_GetEnumTypeCount(db), 3);
  EXPECT_STREQ(sqlDatabase_GetEnumTypeName(db, 0), "YESNO_TYPE");
  EXPECT_EQ(sqlDatabase_GetEnumTypeName(db, 3), nullptr);
  EXPECT_EQ(sqlDatabase_GetEnumValueCount(db, -1), 0);
  EXPECT_EQ(sqlDatabase_GetEnumValueLength(db, 0), 9);
  EXPECT_STREQ(sqlDatabase_GetEnumValueName(db, 0, 2), "UNCERTAIN");
  EXPECT_EQ(sqlDatabase_GetEnumValueName(db, 0, 3), nullptr);

  const char* name = nullptr;
  // Set to 7 beforehand, a number that no lookup here returns, so a result that was not written
  // would show.
  int type = 7, ordinal = 7;
  // The given length ends the name, not the terminator: nine characters leave "XX" out. The search
  // ignores case and returns the catalogue's own spelling.
  EXPECT_EQ(sqlDatabase_ResolveEnumType(db, "kind_typeXX", 9, &name, &type), 0);
  EXPECT_STREQ(name, "KIND_TYPE");
  EXPECT_EQ(type, 2);
  // NO is the name of a value, and the search for types does not find it.
  EXPECT_EQ(sqlDatabase_ResolveEnumType(db, "NO", 2, &name, &type), -1);
  // NO is a value of two types: ambiguous, the name the last match.
  EXPECT_EQ(sqlDatabase_ResolveEnumValue(db, "no", 2, &name, &type, &ordinal), 0);
  EXPECT_STREQ(name, "NO");
  // An ambiguous name still returns 0. The caller sees the ambiguity only in the -1 for type and
  // ordinal, and has to settle the type in another way.
  EXPECT_EQ(type, -1);
  EXPECT_EQ(ordinal, -1);
  EXPECT_EQ(sqlDatabase_ResolveEnumValue(db, "uncertain", 9, &name, &type, &ordinal), 0);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(ordinal, 2);
  // With the type given, YES is no longer ambiguous. UNCERTAIN fails below because type 1 lacks
  // it, and type 5 does not exist.
  EXPECT_EQ(sqlDatabase_ResolveEnumValueOrd(db, 1, "yes", 3, &name, &ordinal), 0);
  EXPECT_EQ(ordinal, 1);
  EXPECT_EQ(sqlDatabase_ResolveEnumValueOrd(db, 1, "uncertain", 9, &name, &ordinal), -1);
  EXPECT_EQ(sqlDatabase_ResolveEnumValueOrd(db, 5, "yes", 3, &name, &ordinal), -1);
  // One character longer than the longest name a catalogue holds.
  std::string long19(19, 'A');
  EXPECT_EQ(sqlDatabase_ResolveEnumValue(db, long19.c_str(), 19, &name, &type, &ordinal), -1);
  EXPECT_EQ(sqlDatabase_ResolveEnumValue(db, "", 0, &name, &type, &ordinal), -1);

  // An enumerated value of the query's catalogue takes its names.
  SqlValue* v = sqlValue_Create(query, SQL_TYPE_ENUMERATED, 0, 0);
  ASSERT_NE(v, nullptr);
  // The text is matched without regard to case, stored as ordinal 2 and read back in the
  // catalogue's spelling.
  EXPECT_EQ(sqltest::FromText(v, "Uncertain"), 0);
  EXPECT_EQ(sqlValue_GetEnum(v), 2);
  EXPECT_EQ(sqltest::Text(v), "UNCERTAIN");
}

TEST(CatalogCreate, EnumeratedTypesRefused) {
  sqltest::ProgramMessages messages;
  ASSERT_TRUE(messages.ok());
  // Value lists that each break a rule once they are used in a type. The two names in twice differ
  // only in case, which makes them duplicates.
  const char* const select[] = {"SELECT"};
  const char* const twice[] = {"A1", "a1"};
  const char* const typeName[] = {"T1"};
  const char* const empty[] = {""};
  const char* const tables[] = {"Tables"};
  struct Case {
    std::vector<SqlEnumTypeDesc> types;
    const char* diagnostic;
  };
  // A count of 1 takes just NO from kOnOff. Two types may share a value name, so the second T1 is
  // refused for its own name and not for its value. The T2 entry shows that a value and a type may
  // not share a name, even when the type follows later in the array.
  const Case cases[] = {
      {{{"", 1, kOnOff, 0}}, "Invalid enumerated type name - ."},
      {{{"T1", 0, kOnOff, 0}}, "Invalid value count (0) for enumerated type name - T1."},
      {{{"T1", 1, empty, 0}}, "Invalid enumerated type name - T1."},
      {{{"SUM", 1, kOnOff, 0}}, "Attempt to declare SQL key word SUM as an enumerated type name."},
      {{{"T1", 1, kOnOff, 0}, {"t1", 1, kOnOff, 0}}, "Attempt to declare duplicate enumerated type name - T1"},
      {{{"T1", 1, select, 0}}, "Attempt to declare SQL key word SELECT as an enumerated value name."},
      {{{"T2", 1, typeName, 0}, {"T1", 1, kOnOff, 0}},
       "Enumerated value name T1 is already declared as an enumerated type name."},
      {{{"T1", 2, twice, 0}}, "Duplicate value name A1 detected for enumerated type T1."},
      // A catalogue table's name is a value name: its declaration is refused.
      {{{"T1", 1, tables, 0}},
       "Attempt to declare enumerated value name TABLES as a base table name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.diagnostic);
    // A refused type means no catalogue at all: the result is null, so there is nothing to
    // destroy.
    EXPECT_EQ(sqlDatabase_Create("X", kDate, kTime, c.types.data(), static_cast<int>(c.types.size())), nullptr);
    EXPECT_TRUE(Logged(messages, c.diagnostic));
  }
  SqlDatabase* db = sqlDatabase_Create("", kDate, kTime, nullptr, 0);
  ASSERT_NE(db, nullptr);
  EXPECT_STREQ(sqlDatabase_GetDatabaseName(db), "SQLDB");
  sqlDatabase_Destroy(db);
  db = sqlDatabase_Create("a_schema_name_longer_than_18", kDate, kTime, nullptr, 0);
  ASSERT_NE(db, nullptr);
  // The name is put in upper case and cut after 18 characters, which here falls after LONG.
  EXPECT_STREQ(sqlDatabase_GetDatabaseName(db), "A_SCHEMA_NAME_LONG");
  sqlDatabase_Destroy(db);
}

// A table whose callbacks count their calls and can fail.
struct Counted {
  // The members are static because the callbacks are plain functions. Nothing sets the counts
  // back, so the test compares them with totals since the program began.
  static inline int opens = 0, closes = 0, openResult = 0;
  static int Open(void*, void*, void** cursor) {
    // A failing open returns before it counts, so opens holds only the successful ones.
    if (openResult != 0) return openResult;
    ++opens;
    *cursor = &opens;
    return 0;
  }
  static void Close(void*, void*) { ++closes; }
};

TEST_F(CatalogTest, AccessHandleProtocol) {
  SqlColumnDesc columns[] = {{"A", SQL_TYPE_INTEGER, 0, 0, 0, 0}};
  // The 1 after the unique flag is the size estimate, which the handle returns below.
  ASSERT_EQ(sqlDatabase_DeclareBaseTable(db, "ORVA", "T", 1, columns, 0, nullptr, 0, 1, 0, kDate, kTime, nullptr,
                                         Counted::Open, NoReset, NoFetch, Counted::Close),
            0);
  SqlBaseTable* h = nullptr;
  EXPECT_EQ(sqlDatabase_AccessBaseTable(db, "ORVA", "U", &h), -343);
  EXPECT_EQ(sqlDatabase_AccessBaseTable(db, "orva", "T", &h), -343);  // names are upper-case
  ASSERT_EQ(sqlDatabase_AccessBaseTable(db, "ORVA", "T", &h), 0);
  EXPECT_STREQ(sqlBaseTable_GetColumnName(h, 1), "");
  int type, length, scale, nullable;
  // Position 5 lies beyond the only column, yet the call still fills in a type, INTEGER.
  sqlBaseTable_GetColumnInfo(h, 5, &type, &length, &scale, &nullable);
  EXPECT_EQ(type, SQL_TYPE_INTEGER);
  // The table has no index, so position 0 gives the column number -1.
  EXPECT_EQ(sqlBaseTable_GetIndexColumn(h, 0).column, -1);
  EXPECT_EQ(sqlBaseTable_GetEstSize(h), 1u);
  SqlValue* row[1] = {nullptr};
  // A handle that is not open refuses Reset and Fetch with -417.
  EXPECT_EQ(sqlBaseTable_Reset(h, nullptr, 0, 0), -417);
  EXPECT_EQ(sqlBaseTable_Fetch(h, row), -417);
  Counted::openResult = -411;
  // The callback's own code comes back unchanged, and the handle stays closed so that it can be
  // opened later.
  EXPECT_EQ(sqlBaseTable_Open(h, nullptr), -411);
  EXPECT_EQ(sqlBaseTable_IsOpen(h), 0);
  Counted::openResult = 0;
  int context = 0;
  EXPECT_EQ(sqlBaseTable_Open(h, &context), 0);
  // The second open is refused without reaching the callback: the total of 2 at the end counts
  // only this first open and the one after Close.
  EXPECT_EQ(sqlBaseTable_Open(h, &context), -417);
  EXPECT_EQ(sqlBaseTable_Fetch(h, row), 100);
  sqlBaseTable_Close(h);
  // Closing a closed handle does nothing, so the callback has run once after two calls.
  sqlBaseTable_Close(h);
  EXPECT_EQ(Counted::closes, 1);
  EXPECT_EQ(sqlBaseTable_Open(h, &context), 0);  // opens again after Close
  sqlBaseTable_Destroy(h);                       // closes first
  EXPECT_EQ(Counted::opens, 2);
  EXPECT_EQ(Counted::closes, 2);
}

TEST_F(CatalogTest, TemporaryTables) {
  std::vector<SqlValue*> values;
  // One more than the 100 columns a temporary table may have. The same values serve all the
  // creations below, which use the first 2, 3, 100 or all of them.
  for (int i = 0; i < 101; ++i) values.push_back(sqlValue_Create(query, SQL_TYPE_INTEGER, 0, 0));
  SqlIndexDesc keys[] = {{0, 0}, {1, 1}};
  SqlTempTable* t = nullptr;
  // No host has been declared yet, so there is nothing to store the rows and the creation fails
  // with -418.
  EXPECT_EQ(sqlDatabase_CreateTempTable(db, 2, values.data(), 1, keys, 0, &t), -418);
  sqltest::TempHost::Declare(db);
  EXPECT_EQ(sqlDatabase_CreateTempTable(db, 101, values.data(), 1, keys, 0, &t), -352);
  // Three keys are more than the two columns, and the next call gives one key but no array. Both
  // are refused with -415.
  EXPECT_EQ(sqlDatabase_CreateTempTable(db, 2, values.data(), 3, keys, 0, &t), -415);
  EXPECT_EQ(sqlDatabase_CreateTempTable(db, 2, values.data(), 1, nullptr, 0, &t), -415);
  ASSERT_EQ(sqlDatabase_CreateTempTable(db, 100, values.data(), 1, keys, 0, &t), 0);
  sqlTempTable_Destroy(t);

  // Key 0 ascending (NULLs first), key 1 descending; equal keys keep their
  // insertion order (column 2 numbers the rows).
  ASSERT_EQ(sqlDatabase_CreateTempTable(db, 3, values.data(), 2, keys, 1, &t), 0);
  // Marks a null in the number table below, so it must not occur there as a real value.
  const int kNull = -99;
  const int rows[][3] = {{2, 1, 0}, {1, 1, 1}, {kNull, 5, 2}, {2, 3, 3}, {1, 1, 4}, {2, 3, 5}};
  // Row 4 repeats the keys (1,1) of row 1, and row 5 the keys (2,3) of row 3. Their different
  // numbers in column 2 do not matter.
  int expectedDuplicates[] = {0, 0, 0, 0, 1, 1};
  SqlValue* buffer[3] = {values[0], values[1], values[2]};
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 3; ++c)
      if (rows[r][c] == kNull) values[c]->vector->SetNull(values[c]);
      else values[c]->vector->SetInteger(values[c], rows[r][c]);
    // Set to -1 so that Insert has to write the flag in both cases. A duplicate is reported in the
    // flag, not as an error code.
    int duplicate = -1;
    EXPECT_EQ(sqlTempTable_Insert(t, buffer, &duplicate), 0);
    EXPECT_EQ(duplicate, expectedDuplicates[r]) << r;
  }
  // Six inserts less two duplicates leave four rows.
  EXPECT_EQ(sqlTempTable_GetNumRows(t), 4);
  // The table has two phases: rows are inserted until Freeze, and read after it. Reset and Fetch
  // before Freeze fail, as do a second Freeze and an Insert afterwards.
  EXPECT_EQ(sqlTempTable_Reset(t), -417);
  EXPECT_EQ(sqlTempTable_Fetch(t, buffer), -417);
  EXPECT_EQ(sqlTempTable_Freeze(t), 0);
  EXPECT_EQ(sqlTempTable_Freeze(t), -417);
  int duplicate;
  EXPECT_EQ(sqlTempTable_Insert(t, buffer, &duplicate), -417);
  EXPECT_EQ(sqlTempTable_Reset(t), 0);
  std::vector<std::string> order;
  // Fetch writes into the same values that were used for inserting, so the text is read from
  // values directly.
  while (sqlTempTable_Fetch(t, buffer) == 0)
    order.push_back(values[0]->nullFlag ? "N" : sqltest::Text(values[0]) + "/" + sqltest::Text(values[1]));
  // The null key comes first. For key 0 equal to 2 the row with 3 precedes the one with 1, because
  // key 1 is descending.
  EXPECT_EQ(order, (std::vector<std::string>{"N", "1/1", "2/3", "2/1"}));
  // Empty again: inserts until the host's storage runs out.
  sqlTempTable_MakeEmpty(t);
  // Emptying also ends the frozen state, so inserting is allowed again.
  EXPECT_EQ(sqlTempTable_IsFrozen(t), 0);
  EXPECT_EQ(sqlTempTable_GetNumRows(t), 0);
  sqltest::TempHost::rowLimit = 2;
  for (int r = 0; r < 3; ++r) {
    // Only key 0 changes, which is enough to keep the three rows distinct. The third exceeds the
    // limit of two and fails with -413, while the two stored rows remain.
    values[0]->vector->SetInteger(values[0], r);
    EXPECT_EQ(sqlTempTable_Insert(t, buffer, &duplicate), r < 2 ? 0 : -413);
  }
  // The limit is shared by all users of the host, so it is raised again before other tables are
  // made.
  sqltest::TempHost::rowLimit = 1000000;
  EXPECT_EQ(sqlTempTable_GetNumRows(t), 2);
  sqlTempTable_Destroy(t);
  // Counts every table made through the host, including the one with 100 columns destroyed
  // earlier.
  EXPECT_EQ(sqltest::TempHost::tablesLive, 0);
}

TEST(CatalogConversions, FetchCallbackConversions) {
  struct Case {
    HiLo64 value;
    const char* text;
  };
  // The first number is the low half and the second the high half: {5, 1} is 1 * 4294967296 + 5 =
  // 4294967301.
  const Case cases[] = {{{0xFFFFFFFFu, 0xFFFFFFFFu}, "18446744073709551615"},
                        {{5, 1}, "4294967301"},
                        {{0x80000000u, 0}, "2147483648"},
                        {{0, 0}, "0"},
                        {{0, 0x80000000u}, "9223372036854775808"}};
  for (const Case& c : cases) {
    DecInt d = int642decint(c.value);
    uint8_t digits[DECINT_DIGITS];
    int n = DecInt_ToBCDStr(&d, digits, DECINT_DIGITS, 0);
    std::string text;
    for (int i = 0; i < n; ++i) text += static_cast<char>('0' + digits[i]);
    // Zero may come back without any digits, so an empty result is read as "0".
    EXPECT_EQ(text.empty() ? "0" : text, c.text);
    // The 64 bits are unsigned. Even with the top bit set, as in 9223372036854775808, the result
    // must not turn negative.
    EXPECT_GE(d.sign, 0);
  }
  // The packed year counts from 1900, so 104 is 2004.
  PackedDate packed{104, 1, 15, 13, 45, 30};
  SqlTimestamp stamp = dt2sql(&packed);
  char text[40];
  sqlValue_Timestamp2Char(stamp, 6, SQL_DTFMT_ISO, text, sizeof text);
  EXPECT_STREQ(text, "2004-01-15 13:45:30.000000");
  PackedDate back = sql2dt(stamp.date, stamp.time);
  // Converting there and back must give the same bytes.
  EXPECT_EQ(std::memcmp(&back, &packed, sizeof back), 0);
  // The two ends of the packed year: 0 is 1900 and 255 is 2155. The year 2156 no longer fits, and
  // the conversion back gives year 0.
  PackedDate zero{0, 1, 1, 0, 0, 0}, top{255, 12, 31, 0, 0, 0};
  EXPECT_EQ(dt2sql(&zero).date.year, 1900);
  EXPECT_EQ(dt2sql(&top).date.year, 2155);
  EXPECT_EQ(sql2dt(GcDate{2156, 1, 1}, GcTime{}).year, 0);

  // Local and GMT of one moment.
  EXPECT_EQ(sql::LocalOffsetMinutes({124, 3, 2, 0, 30, 0}, {124, 3, 1, 22, 30, 0}), 120);
  EXPECT_EQ(sql::LocalOffsetMinutes({124, 3, 1, 23, 30, 0}, {124, 3, 2, 4, 30, 0}), -300);
  EXPECT_EQ(sql::LocalOffsetMinutes({124, 1, 1, 1, 0, 0}, {123, 12, 31, 23, 0, 0}), 120);
  EXPECT_EQ(sql::LocalOffsetMinutes({124, 6, 1, 10, 0, 0}, {124, 6, 1, 10, 0, 0}), 0);
  GcDate date{};
  // The microseconds start at 5 and the offset at 9999, outside the accepted range, so the checks
  // fail unless the call sets both.
  GcTime time{1, 1, 1, 5};
  int32_t offset = 9999;
  sqlUtil_GetCurrentTime(&date, &time, &offset);
  EXPECT_GE(date.year, 2000);
  EXPECT_EQ(time.microsecond, 0);
  // The range is one day in minutes either way. The test cannot know the zone of the machine it
  // runs on.
  EXPECT_GE(offset, -1440);
  EXPECT_LE(offset, 1440);
}

}  // namespace
