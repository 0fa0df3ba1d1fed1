// sql_iter_int: the row iterators of the SQL engine (base table, select, join,
// sort, unique rows and grouping) and the subqueries in expressions.
#pragma once

#include "sql/sql_int.h"
#include "sql/sql_expr_int.h"

// ---------------------------------------------------------------------------
// Row iterators (sql/iterator.cpp, sql/base_table_iterator.cpp)
// ---------------------------------------------------------------------------

enum IteratorKind { SQL_IT_BASE_TABLE = 0, SQL_IT_JOIN = 1, SQL_IT_SELECT = 2, SQL_IT_GROUP = 3, SQL_IT_UNIQUE = 4,
                    SQL_IT_SORT = 5 };

// The six operations of an iterator kind, in slot order. Fetch answers 0
// for a row, 1 at the end, -1 on an error already logged.
struct SqlIteratorVTable {
  int (*Prepare)(SqlIterator* iterator, SqlScope* scope);
  int (*Execute)(SqlIterator* iterator);
  int (*Reset)(SqlIterator* iterator);
  int (*Fetch)(SqlIterator* iterator);
  void (*CleanUp)(SqlIterator* iterator);
  void (*Destroy)(SqlIterator* iterator);
};

// One side of a scan bound at an index position: the row value of the index
// column and whether the bound includes its value.
struct SqlKeyEntry {
  SqlValue* value;  // null: no bound
  int32_t inclusive;
};

constexpr int SQL_TABLE_CONDITIONS_MAX = 4;  // conditions kept per base table

// A comparison of a base table's column with a constant (see sql.h).
struct SqlColumnCondition {
  SqlIterator* table;    // the base-table iterator whose column it is
  int32_t column;        // position in the table
  int32_t op;            // SQL_CMP_*, as written
  int32_t columnLeft;    // 1: column op value; 0: value op column
  SqlValue* value;       // the constant, not null
  // 1 when a text can be tested without its value (a VARCHAR column, a text
  // constant of its comparison class), with the column's width.
  int32_t textTest;
  int32_t width;
  const std::atomic<int16_t>* cancelFlag;  // the query's
};

struct SqlBaseTablePart {
  char qualifier[SQL_NAME_MAX + 1];
  char* tableName;
  char* exposedName;
  SqlBaseTable* handle;
  SqlValue** selected;  // the row handed to Fetch; null for unread columns
  int32_t contradiction;
  int32_t bounded;
  int32_t end;
  SqlValue** startKey;  // the bounds' literals, one per index position
  int32_t startPrefix;
  int32_t startInclusive;
  SqlValue** stopKey;
  int32_t stopPrefix;
  SqlKeyEntry* startEntries;
  SqlKeyEntry* stopEntries;
  // An equality join on the first index column: the outer row's value, read
  // at every Reset (the join resets this inner input after each outer row).
  SqlValue* joinValue;
  int32_t joinActive;
  // Base tables whose current row stays fixed while this one is scanned
  // (the outer inputs of the joins that hold it as inner input).
  SqlIterator* outerTables[4];
  int32_t outerCount;
  // An inner input narrowed by the join on a unique one-column index holds
  // at most one row per outer value: the row (or its absence) of the last
  // scan that ran to its end, kept for the next outer row with an equal
  // value (sql/base_table_iterator.cpp).
  SqlValue* replayKey;
  SqlValue** replayRow;  // clones of the selected columns
  int32_t replayState;   // 0 nothing kept, 1 a scan is running, 2 kept: no row, 3 kept: one row
  int32_t replaying;     // this scan is a replay: 1 its row is next, 2 done
  int32_t rowKept;       // the row values hold the kept row (nothing but this scan writes them)
  // Comparisons of a column with a constant that decide the WHERE clause
  // alone when FALSE (sql::TakeLeadingConditions): a row that fails one is
  // passed over here, and the table may pass over it itself.
  SqlColumnCondition conditions[SQL_TABLE_CONDITIONS_MAX];
  const SqlColumnCondition* conditionList[SQL_TABLE_CONDITIONS_MAX];
  int32_t conditionCount;
};

// The kind parts of the select, join, sort and unique-rows iterators
// (sql/select_iterators.cpp).
struct SqlSelectPart {
  SqlIterator* source;
  SqlFunction* where;         // null: no WHERE, or enforced by the scan bounds
  ProjectColumn* projection;
  int32_t projectionCount;    // output columns after "*" expansion
  int32_t empty;              // a constant WHERE that is not TRUE
};
struct SqlJoinPart {
  SqlIterator* left;
  SqlIterator* right;
  SqlIterator* outer;  // scanned once
  SqlIterator* inner;  // scanned again for every outer row
  int16_t finished;
  int16_t innerHasRow;
  int32_t narrowed;  // an inner table's scan follows the outer row
};
struct SqlSortPart {
  SqlIterator* source;
  OrderByColumn* orderBy;
  int32_t keyCount;
  SqlTempTable* table;        // null: the source is already in order
  int32_t responsibleUnique;  // DISTINCT is removed in the sort's table
  int32_t passThrough;
  int32_t sourceCleaned;      // Execute has cleaned the source up
};
struct SqlUniquePart {
  SqlIterator* source;
  int32_t neutralised;  // a parent removes the duplicates itself
  SqlTempTable* table;  // null: no removal needed
};

struct SqlGroupPart {
  SqlIterator* source;
  SqlFunction* where;
  GroupByColumn* groupBy;
  int32_t groupCount;
  SqlFunction* having;
  ProjectColumn* projection;
  int32_t projectionCount;
  int32_t* positions;         // per GROUP BY item, its source column (-1 unresolved)
  SqlValue** keys;            // the current group's key values
  SqlTempTable* table;        // the ordering table, or null
  SqlValue** orderingValues;  // the ordering table's row
  SqlValue** input;           // the row the group reads
  SqlScopeInfo* scopeInfos;   // the group scope
  SqlValue** scopeValues;
  int16_t finished;
  int16_t groupOpen;
  int32_t sourceCleaned;
};

struct SqlIterator {
  SqlQuery* query;
  int32_t bindIndex;
  const SqlIteratorVTable* vector;
  int32_t kind;
  int32_t sourcePosition;
  int16_t degree;
  SqlScopeInfo* columns;
  SqlValue** rowValues;
  int16_t indexDegree;
  SqlIndexDesc* index;
  int16_t unique;
  uint32_t estSize;
  int16_t scopeLevel;
  int16_t minCorrLevel;
  union {
    SqlBaseTablePart baseTable;
    SqlSelectPart select;
    SqlJoinPart join;
    SqlSortPart sort;
    SqlUniquePart unique;
    SqlGroupPart group;
  } part;
};

SqlIterator* sqlIterator_Alloc(SqlQuery* query, const SqlIteratorVTable* vector, int kind, int sourcePosition);
int sqlIterator_SetDegree(SqlIterator* iterator, int degree);
int sqlIterator_SetIndexDegree(SqlIterator* iterator, int indexDegree);
int sqlIterator_Default_Execute(SqlIterator* iterator);
void sqlIterator_Default_Destroy(SqlIterator* iterator);
// Logs -419 for a cancelled query: 1.
int sqlIterator_LogCancelled(SqlIterator* iterator);
// 1 after logging -419 when the query was cancelled, else 0. Inline: every
// row of a scan asks.
inline int sqlIterator_Cancelled(SqlIterator* iterator) {
  if (iterator->query->cancelFlag.load(std::memory_order_relaxed) == 0) return 0;
  return sqlIterator_LogCancelled(iterator);
}

extern const SqlIteratorVTable BaseTableIterator_VTable;
SqlIterator* sqlBaseTableIterator_Create(SqlQuery* query, int sourcePosition, const char* schema, const char* table,
                                         const char* exposedName);
void PrtScanInfo(SqlIterator* iterator);

// Select, join, sort and unique-rows iterators (sql/select_iterators.cpp).
extern const SqlIteratorVTable SelectIterator_VTable;
extern const SqlIteratorVTable JoinIterator_VTable;
extern const SqlIteratorVTable SortIterator_VTable;
extern const SqlIteratorVTable UniqueRowsIterator_VTable;
SqlIterator* sqlSelectIterator_Create(SqlQuery* query, int sourcePosition, SqlIterator* source, SqlFunction* where,
                                      ProjectColumn* projection);
SqlIterator* sqlJoinIterator_Create(SqlQuery* query, int sourcePosition, SqlIterator* left, SqlIterator* right);
SqlIterator* sqlSortIterator_Create(SqlQuery* query, int sourcePosition, SqlIterator* source, OrderByColumn* orderBy);
SqlIterator* sqlUniqueRowsIterator_Create(SqlQuery* query, int sourcePosition, SqlIterator* source);
// Reads `source` from its start into `table` (the rows `qualifies` answers
// 1 for; every row without it), testing the cancel flag on each row, then
// freezes the table and cleans the source up: 0, or -1 after logging.
int sqlIterator_FillTempTable(SqlIterator* iterator, SqlIterator* source, SqlTempTable* table,
                              int (*qualifies)(SqlIterator* iterator));
// The Execute of an iterator that reads its source into `table`: the source
// executed, then (when there is a table) filled into it as above, with
// *sourceCleaned set: 0, or -1.
int sqlIterator_ExecuteIntoTable(SqlIterator* iterator, SqlIterator* source, SqlTempTable* table,
                                 int (*qualifies)(SqlIterator* iterator), int32_t* sourceCleaned);
// Their CleanUp: the table emptied and the source cleaned up unless Execute
// did already; without a table, the source cleaned up.
void sqlIterator_CleanUpWithTable(SqlIterator* source, SqlTempTable* table, int32_t* sourceCleaned);
// Marks a unique-rows iterator as neutralised (its parent removes the
// duplicates) and returns its source.
SqlIterator* sqlUniqueRowsIterator_Neutralize(SqlIterator* iterator);
// Replaces every "*" item of the list by one column reference per matching
// input column: 0, or -1 after logging (-344 for a star that matches
// nothing, -200).
int sqlIterator_ExpandProjectionList(SqlQuery* query, const SqlScopeInfo* columns, int count, ProjectColumn** list,
                                     int* outCount);
// The projection records of one "*" (schema and table empty when not
// given): 0, or -1 after logging -200.
int BuildExpandedColumns(SqlQuery* query, int starToken, const char* schema, const char* table,
                         const SqlScopeInfo* columns, int count, ProjectColumn** first, ProjectColumn** last,
                         int* made);

// Grouping (sql/group_iterator.cpp) and the aggregates (sql/aggregates.cpp).
extern const SqlIteratorVTable GroupIterator_VTable;
SqlIterator* sqlGroupIterator_Create(SqlQuery* query, int sourcePosition, SqlIterator* source, SqlFunction* where,
                                     GroupByColumn* groupBy, SqlFunction* having, ProjectColumn* projection);
// Resolves the GROUP BY items: 0, or -1 after logging.
int PrepareGroupList(SqlIterator* iterator, SqlScope* scope);
// 1 when the source's index already orders the rows by the group columns.
int IsOrderedByGroup(SqlIterator* iterator);
// Creates the ordering table over clones of the source's values: 0 or -1.
int CreateOrderedSourceTable(SqlIterator* iterator);

extern const SqlFunctionVTable CountFunction_VTable;
extern const SqlFunctionVTable MinMaxFunction_VTable;
extern const SqlFunctionVTable SumFunction_VTable;
extern const SqlFunctionVTable AvgFunction_VTable;
extern const SqlFunctionVTable VarianceFunction_VTable;
// `distinct` and `standardDeviation` are 1 when the statement says DISTINCT
// (STDDEV), else 0; a null argument is COUNT(*).
SqlFunction* sqlCountFunction_Create(SqlQuery* query, int token, SqlFunction* argument, int distinct);
SqlFunction* sqlMinMaxFunction_Create(SqlQuery* query, int token, int maxFlag, SqlFunction* argument, int distinct);
SqlFunction* sqlSumFunction_Create(SqlQuery* query, int token, SqlFunction* argument, int distinct);
SqlFunction* sqlAvgFunction_Create(SqlQuery* query, int token, SqlFunction* argument, int distinct);
SqlFunction* sqlVarianceFunction_Create(SqlQuery* query, int token, SqlFunction* argument, int distinct,
                                        int standardDeviation);

// Subqueries in expressions (sql/subqueries.cpp).
extern const SqlFunctionVTable SubqueryFunction_VTable;
extern const SqlFunctionVTable QuantCompFunction_VTable;
extern const SqlFunctionVTable ExistsFunction_VTable;
SqlFunction* sqlSubqueryFunction_Create(SqlQuery* query, int token, SqlIterator* subquery);
// `op` a SqlCompareOperator; `all` 1 for ALL, 0 for ANY and SOME.
SqlFunction* sqlQuantCompFunction_Create(SqlQuery* query, int token, int op, SqlFunction* left, SqlIterator* subquery,
                                         int all);
SqlFunction* sqlExistsFunction_Create(SqlQuery* query, int token, SqlIterator* subquery);
