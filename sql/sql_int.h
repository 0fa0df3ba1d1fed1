// sql: records shared inside the SQL engine: the query record, the parser's
// work records and the engine's internal set-up of a query. What the engine
// offers other components is in sql/sql.h; sql/README.md has the design.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "kernel/pk.h"
#include "sql/sql.h"

struct SqlLex;  // sql/sql_lex_int.h

constexpr int SQL_USER_NAME_MAX = 64;

// One SELECT statement from its text to its last row.
struct SqlQuery {
  char schemaName[SQL_NAME_MAX + 1];  // upper-cased
  SqlStatusArea* status;              // the caller's area, or ownStatus
  SqlStatusArea ownStatus;
  int32_t roundFlag;                  // 1 ROUND, 0 TRUNCATE
  int32_t dateTimeFormat;             // SqlDateTimeFormat
  int16_t smallIntPrecision;          // 5
  int16_t integerPrecision;           // 10
  SqlDatabase* database;
  SqlLex* scanner;
  SqlIterator* root;
  int32_t optimisationLevel;          // 0, 1 or 2
  void* context;
  GcDate currentDate;
  GcTime currentTime;
  int32_t timeZoneOffset;             // minutes, -779..780
  char userName[SQL_USER_NAME_MAX + 1];
  int16_t openFlag;
  // Set by another thread while the query runs; read at each row.
  std::atomic<int16_t> cancelFlag;
  SqlValue** values;
  int32_t valueCount, valueCapacity;
  SqlFunction** functions;
  int32_t functionCount, functionCapacity;
  SqlIterator** iterators;
  int32_t iteratorCount, iteratorCapacity;
  ProjectColumn* projectColumns;
  GroupByColumn* groupByColumns;
  OrderByColumn* orderByColumns;
  FuncArg* funcArgs;
  WhenClause* whenClauses;
  int32_t periodFlag;                 // 1: "." as decimal point whatever the locale
};

// Parser work records. The first word chains a record into its query's list
// of its kind, the second into the construct that uses it.
struct ProjectColumn {
  ProjectColumn* queryNext;
  ProjectColumn* next;
  SqlFunction* expression;  // null for a star item
  int32_t starToken;        // -1 when no star
  int32_t aliasToken;       // -1 when no alias
};

struct GroupByColumn {
  GroupByColumn* queryNext;
  GroupByColumn* next;
  int32_t token;
};

struct OrderByColumn {
  OrderByColumn* queryNext;
  OrderByColumn* next;
  int32_t token;
  int32_t descending;
};

struct FuncArg {
  FuncArg* queryNext;
  FuncArg* next;
  SqlFunction* expression;
};

struct WhenClause {
  WhenClause* queryNext;
  WhenClause* next;
  int32_t whenToken;
  SqlFunction* condition;  // condition (searched CASE) or comparand (simple CASE)
  int32_t thenToken;
  SqlFunction* result;     // null for NULL
};

// Releases what a value, an expression node or an iterator holds and the
// record itself, clearing its entry in the query.
void sqlFunction_Destroy(SqlFunction* function);
void sqlIterator_Destroy(SqlIterator* iterator);

namespace sql {

// The first steps of making a query: the record set up for the catalogue,
// schema, math mode, status area and period flag, with the caller's status
// cleared. Null when memory runs out (-200 in the caller's area).
SqlQuery* NewQuery(SqlDatabase* database, const char* schemaName, int mathMode, SqlStatusArea* status,
                   int periodFlag);
// Scans the statement into the query's scanner: 0, or -1 with the SQL code
// recorded (-200 without memory, the scan error's code at its token).
int ScanStatement(SqlQuery* query, const char* text, int length);
// Destroys every bound object once, the work records, the scanner and the
// query record.
void FreeQuery(SqlQuery* query);
// Clears a status area.
void ClearStatus(SqlStatusArea* status);

}  // namespace sql

// The value layer's shared pieces (sql/value.cpp).
namespace sql {

// A vector whose every slot holds the shared default; a type's vector starts
// from it and fills its own slots.
SqlValueVTable DefaultVTable();

// True when `value` lets `other` do a two-value operation: same comparison
// class and a higher type class on the other side.
inline bool Defers(const SqlValue* value, const SqlValue* other) {
  return other != nullptr && value->comparisonClass == other->comparisonClass && value->typeClass < other->typeClass;
}

// Blanks removed at both ends: the new start and length.
void TrimBlanks(const char** text, int* length);

// Copies a description into Describe's buffer of SQL_DESCRIBE_SIZE bytes.
char* PutDescription(char* buffer, const char* text);

// Copies a text form into a caller's buffer as far as it holds; its length.
int PutText(const char* text, int length, char* buffer, int size);

// The decimal point of numeric text: the locale's, or ".".
char LocaleDecimalPoint();

// Counts of interval and date arithmetic: at most 36 decimal digits, which a
// 128-bit integer holds with room to spare.
using Wide = __int128;
Wide WideOf(const DecInt& digits);
DecInt DecIntOf(Wide number);  // |number| below 10^36

// Writes `digits` as `width` bytes of packed decimal into a caller's buffer
// of `size` bytes (at most `size` copied); returns the width.
int PutPacked(const DecInt& digits, int width, void* buffer, int size);

}  // namespace sql

// Decimal helpers (sql/decimal_values.cpp).
int sqlValue_Char2Decimal(const char* text, int length, DecInt* digits, int* scale);
int sqlValue_AdjustDecimal(DecInt* digits, int currentScale, int precision, int targetScale, int roundFlag);
int sqlValue_Decimal2Char(const DecInt* digits, int precision, int scale, char* buffer, int size, int periodFlag);
double sqlValue_Decimal2Double(const DecInt* digits, int scale);

namespace sql {

// True when a double may be stored: 0, or a magnitude from the smallest
// normal to the largest finite double.
bool DoubleInRange(double number);
// The value's round flag (1 ROUND, 0 TRUNCATE).
inline int RoundFlag(const SqlValue* value) { return value->query != nullptr ? value->query->roundFlag : 0; }

}  // namespace sql

// The catalogue's records (sql/catalog.cpp); the catalogue tables
// (sql/catalog_tables.cpp) read them.
struct SqlEnumType {
  char* name;          // upper-cased copy
  int32_t valueCount;
  int32_t maxLength;   // longest value name
  char** valueNames;   // upper-cased copies in ordinal order
  int32_t remarks;
};

struct SqlTableDecl {
  SqlTableDecl* next;
  char* schemaName;    // in `names`, upper-case
  char* tableName;
  int32_t degree;
  SqlColumnDesc* columns;  // names point into `names`
  int32_t indexDegree;
  SqlIndexDesc* index;     // null when indexDegree is 0
  int32_t unique;
  uint32_t estSize;
  int32_t remarks;
  GcDate createdDate;
  GcTime createdTime;
  void* userData;
  SqlTableOpen open;
  SqlTableReset reset;
  SqlTableFetch fetch;
  SqlTableClose close;
  char* names;
  SqlTableConditions conditions;  // null: the table takes no conditions
};

struct SqlDatabase {
  char name[SQL_NAME_MAX + 1];
  GcDate createdDate;
  GcTime createdTime;
  SqlTableDecl* declarations;
  int32_t tempTablesDeclared;
  SqlTempCreate tempCreate;
  SqlTempMakeEmpty tempMakeEmpty;
  SqlTempInsert tempInsert;
  SqlTempFreeze tempFreeze;
  SqlTempReset tempReset;
  SqlTempFetch tempFetch;
  SqlTempDestroy tempDestroy;
  SqlEnumType* enumTypes;
  int32_t enumTypeCount;
  char* enumNames;
};

struct SqlBaseTable {
  SqlTableDecl* declaration;
  int16_t openFlag;
  void* cursor;
  void* context;
};

struct SqlTempTable {
  SqlDatabase* database;
  void* handle;
  int16_t frozen;
  int32_t rowCount;
};

namespace sql {

// Declares SYSCAT.TABLES, COLUMNS and ENUMTYPES in a new catalogue: 0 or the
// refusal's code.
int DeclareCatalogTables(SqlDatabase* database);
// The offset of local time from GMT in minutes of two readings of one moment.
int32_t LocalOffsetMinutes(const PackedDate& local, const PackedDate& gmt);
// The text of a remarks message (SQL_REMARKS_SIZE - 1 characters at most)
// into `buffer` of SQL_REMARKS_SIZE bytes: its length, -1 when there is none.
int RemarksText(int number, char* buffer);

}  // namespace sql

// ---------------------------------------------------------------------------
// Name scopes (sql/scope.cpp)
// ---------------------------------------------------------------------------

// One column as an iterator or a column node exposes it to name resolution.
struct SqlScopeInfo {
  const char* qualifier;   // schema name, or null
  const char* tableName;   // exposed (correlation or table) name, or null
  const char* columnName;  // null for a computed column
  const char* alias;       // AS name of a projection column, or null
  int16_t indexKeyPosition;
  int32_t orderFlag;
  SqlIterator* baseTable;  // the base-table iterator producing the column
  int16_t baseColumnIndex;
  int16_t baseIndexKeyPosition;
  int16_t groupPosition;
};

constexpr int SQL_SCOPE_LEVELS = 8;

struct SqlScopeLevel {
  SqlScopeInfo* infos;
  SqlValue** values;
  int16_t count;
  int16_t barrier;
  int16_t minCorrLevel;
};

struct SqlScope {
  SqlScopeLevel levels[SQL_SCOPE_LEVELS];
  int32_t current;  // -1 when empty
};

// Results of sqlScope_FindName and sqlScope_FuzzySearch.
enum SqlScopeFind { SQL_SCOPE_NOT_FOUND = -1, SQL_SCOPE_FOUND = 0, SQL_SCOPE_AMBIGUOUS = 1,
                    SQL_SCOPE_BEYOND_BARRIER = 2 };

void sqlScopeInfo_Init(SqlScopeInfo* info);
SqlScope* sqlScope_Create();
void sqlScope_Destroy(SqlScope* scope);
// 0; -1 when every level is in use.
int sqlScope_PushLevel(SqlScope* scope, SqlScopeInfo* infos, SqlValue** values, int count);
void sqlScope_PopLevel(SqlScope* scope);
int sqlScope_GetCurrentLevel(SqlScope* scope);
void sqlScope_SetSearchBarrier(SqlScope* scope);
void sqlScope_ResetSearchBarrier(SqlScope* scope);
// Lowers the current level's lowest reported level to `level` (0 at least);
// the lowest level before.
int sqlScope_ReportCorrLevel(SqlScope* scope, int level);
int sqlScope_GetMinReportedCorrLevel(SqlScope* scope);
int sqlScope_FindName(SqlScope* scope, const char* schema, const char* table, const char* column,
                      SqlScopeInfo* info, SqlValue** value, int* index, int* level);
int sqlScope_FuzzySearch(SqlScope* scope, const char* name, int* index);
// The column that the qualified name at `token` names in the scope: false
// when the name does not split into schema, table and column; else *found
// is FindName's answer, with the column's index.
bool sqlScope_FindQualified(SqlQuery* query, SqlScope* scope, int token, int* found, int* index);
// The error of a name search's answer: 0 when found, the ambiguous or outer
// reference errors, else `notFound`.
int sqlScope_LookupError(int found, int notFound);
void sqlScope_AccessColumn(SqlScope* scope, int index, SqlScopeInfo* info, SqlValue** value, int* level);

// The select-list step of the select and group iterators
// (sql/select_iterators.cpp).
namespace sql {

// Prepares the expression of a select-list column in `scope` (`grouped` 1
// in a grouped select) and names its output column `info`: its alias, or
// the column that a plain column reference names. 0, or -1 when the
// expression cannot be prepared (`info` then untouched).
int PrepareSelectColumn(SqlQuery* query, ProjectColumn* column, SqlScope* scope, int grouped, SqlScopeInfo* info);

// Gives the base tables of the FROM tree `from` the conditions of the
// prepared WHERE clause `where` (after OptimizeScan) that decide it alone
// when FALSE: its leading operands while each is a comparison of text
// columns and constants, which evaluates without error or side effect, and
// of these the comparisons of a column of `from` with a constant
// (sql/predicates.cpp).
void TakeLeadingConditions(SqlIterator* from, SqlFunction* where);

// The comparison of two texts as two CHAR or VARCHAR values of forms
// `aForm` and `bForm` compare: inline, every comparison of texts runs it.
// Whether a comparison's result `c` (<0, 0, >0) satisfies `op`: false for
// an operator that is none.
inline bool CompareHolds(int c, int op) {
  switch (op) {
    case SQL_CMP_EQ: return c == 0;
    case SQL_CMP_NE: return c != 0;
    case SQL_CMP_LT: return c < 0;
    case SQL_CMP_GT: return c > 0;
    case SQL_CMP_LE: return c <= 0;
    case SQL_CMP_GE: return c >= 0;
    default: return false;
  }
}

inline int CompareText(const char* a, int aLength, int aForm, const char* b, int bLength, int bForm) {
  int common = aLength < bLength ? aLength : bLength;
  for (int i = 0; i < common; ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (aLength == bLength) return 0;
  if (aForm == 1 && bForm == 1) return aLength < bLength ? -1 : 1;
  // The shorter counts as padded with blanks.
  const char* longer = aLength > bLength ? a : b;
  int longerLength = aLength > bLength ? aLength : bLength;
  int sign = aLength > bLength ? 1 : -1;
  for (int i = common; i < longerLength; ++i) {
    auto c = static_cast<unsigned char>(longer[i]);
    if (c != ' ') return c > ' ' ? sign : -sign;
  }
  return 0;
}

}  // namespace sql

// A base table takes a condition on one of its columns: false when it
// keeps as many as it can already.
// Hands an open table the conditions of its scan, when it takes any.
void sqlBaseTable_GiveConditions(SqlBaseTable* handle, const SqlColumnCondition* const* conditions, int count);
bool sqlBaseTableIterator_AddCondition(SqlIterator* iterator, int column, int op, int columnLeft, SqlValue* value);

// Arrays of the iterators' records in tracked memory: `count` zeroed
// elements (one when count is 0 or less), or null; freed and cleared.
template <typename T>
T* SqlNewArray(int count) {
  size_t n = static_cast<size_t>(count > 0 ? count : 1);
  auto* array = static_cast<T*>(PK_ALLOC(sizeof(T) * n));
  if (array != nullptr) std::memset(static_cast<void*>(array), 0, sizeof(T) * n);
  return array;
}

template <typename T>
void SqlFreeArray(T*& array) {
  if (array != nullptr) PK_FREE(array);
  array = nullptr;
}
