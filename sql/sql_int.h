// sql: records shared inside the SQL engine: the query record, the parser's
// work records and the engine's internal set-up of a query. What the engine
// offers other components is in sql/sql.h; sql/README.md has the design.
#pragma once

#include <atomic>
#include <cstdint>

#include "sql/sql.h"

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
void sqlValue_Destroy(SqlValue* value);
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
