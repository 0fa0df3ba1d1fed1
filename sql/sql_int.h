// sql: records shared inside the SQL engine: the query record, the parser's
// work records and the engine's internal set-up of a query. What the engine
// offers other components is in sql/sql.h; sql/README.md has the design.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "kernel/pk.h"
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

// ---------------------------------------------------------------------------
// Expression nodes (sql/function_base.cpp, sql/function_values.cpp)
// ---------------------------------------------------------------------------

// Kind codes of the expression nodes.
enum FunctionKind {
  SQL_FN_ABS = 0, SQL_FN_AND = 1, SQL_FN_AVG = 2, SQL_FN_BETWEEN = 3, SQL_FN_CASE = 4, SQL_FN_CAST = 5,
  SQL_FN_CHAR = 6, SQL_FN_COALESCE = 7, SQL_FN_COLVAL = 8, SQL_FN_COMPARE = 9, SQL_FN_CONCAT = 10,
  SQL_FN_COUNT = 11, SQL_FN_COUNTER = 12, SQL_FN_CURRENT_DATE = 13, SQL_FN_CURRENT_USER = 14,
  SQL_FN_DATE_UTIL = 15, SQL_FN_DECIMAL = 16, SQL_FN_EXISTS = 17, SQL_FN_EXTRACT = 18, SQL_FN_FOLD = 19,
  SQL_FN_HEX = 21, SQL_FN_IN_LIST = 22, SQL_FN_JUSTIFY = 23, SQL_FN_LENGTH = 24, SQL_FN_LIKE = 25,
  SQL_FN_LITVAL = 26, SQL_FN_MATH = 27, SQL_FN_MATH_UTIL1 = 28, SQL_FN_MIN_MAX = 29, SQL_FN_NEGATE = 30,
  SQL_FN_NOT = 31, SQL_FN_NULLIF = 32, SQL_FN_NULL_TEST = 33, SQL_FN_OR = 34, SQL_FN_POSITION = 35,
  SQL_FN_POWER = 36, SQL_FN_QUANT_COMP = 37, SQL_FN_SIGN = 38, SQL_FN_SUBQUERY = 39, SQL_FN_SUBSTR = 40,
  SQL_FN_SUM = 41, SQL_FN_TIMESTAMP = 42, SQL_FN_TRIM = 43, SQL_FN_VARIANCE = 44,
};

// The six operations of a node kind, in slot order.
struct SqlFunctionVTable {
  int (*Prepare)(SqlFunction* node, SqlScope* scope, int insideAggregate, int grouped);
  int (*OptimizeScan)(SqlFunction* node, int* fullyApplied);
  int (*SubEval)(SqlFunction* node, int reset);
  int (*Evaluate)(SqlFunction* node);
  void (*CleanUp)(SqlFunction* node);
  void (*Destroy)(SqlFunction* node);
};

// A column reference: by name (column number -1) or by position.
struct SqlColValPart {
  int32_t columnNumber;
  char* schemaName;   // own copies, or null
  char* tableName;
  char* columnName;   // by position: a buffer of SQL_NAME_MAX + 1 that Prepare fills
  SqlValue* source;   // the delivering iterator's row value
};

// The kind parts of the predicates and conditional expressions.
struct SqlLogicPart {  // And, Or
  SqlFunction** operands;  // the inline array until it grows
  int32_t count;
  int32_t capacity;
  SqlFunction* inlineOperands[2];
};
struct SqlUnaryPart {  // Not, NullTest
  SqlFunction* operand;
  int32_t notFlag;
};
struct SqlComparePart {
  int32_t op;  // SqlCompareOperator
  SqlFunction* left;
  SqlFunction* right;
};
struct SqlBetweenPart {
  SqlFunction* tested;
  SqlFunction* low;
  SqlFunction* high;
  int32_t notFlag;
};
struct SqlLikePart {
  SqlFunction* tested;
  SqlFunction* pattern;
  SqlFunction* escape;  // null when absent
  int32_t notFlag;
};
struct SqlInListPart {
  SqlFunction* tested;
  FuncArg* list;
  SqlFunction** items;
  int32_t count;
  int32_t notFlag;
};
struct SqlCasePart {
  SqlFunction* subject;  // null for the searched form
  WhenClause* whens;
  int32_t elseToken;
  SqlFunction* elseExpr;
};
struct SqlPairPart {  // NullIf
  SqlFunction* first;
  SqlFunction* second;
};
struct SqlListPart {  // Coalesce
  FuncArg* list;
};

// The aggregates' part (sql/aggregates.cpp).
struct SqlAggregatePart {
  SqlFunction* argument;       // null for COUNT(*)
  int32_t distinct;
  SqlTempTable* distinctTable;
  SqlValue* distinctRow[1];    // the argument's value, the table's one column
  int32_t rowCount;
  int32_t op;                  // MIN and MAX: SQL_CMP_LT keeps the greater (MAX), SQL_CMP_GT the smaller
  int32_t squareRoot;          // STDDEV
  SqlValue* sum;               // AVG: the running sum
  SqlValue* count;             // AVG: the divisor
  SqlValue* scratch;           // a sum's working value
  double mean;                 // VARIANCE: running mean
  double squares;              // and sum of squared deviations
};

// The subqueries' part (sql/subqueries.cpp).
struct SqlSubqueryPart {
  SqlIterator* top;      // the subquery's top iterator
  int32_t correlated;    // it reads columns of an enclosing query
  int32_t op;            // quantified comparison: SqlCompareOperator
  SqlFunction* left;     // and its left operand
  int32_t all;           // 1 ALL, 0 ANY and SOME
  SqlTempTable* cache;   // an uncorrelated subquery's distinct values
  SqlValue* cacheValue;  // the cache's row
  SqlValue* compared;    // what each row is compared with
};

// The kind parts of the scalar functions.
struct SqlMathPart {
  int32_t op;  // SqlMathOperator
  SqlFunction* left;
  SqlFunction* right;
  SqlValue* qualifier;     // an explicit interval qualifier, or null
  SqlValue* intermediate;  // the typed result when a qualifier converts it
  int16_t differenceMode;  // a date-time difference into an interval
  int16_t negateFlag;      // the operands were exchanged: negate the difference
  SqlValue* subtrahend;
  SqlValue* work;          // a text operand parsed as a date-time
};
// One operand and a variant: Power (operand, second), Negate, Abs, Sign,
// Length, MathUtil1, Position (search, source), Concat, Fold, Hex, the date
// and time functions, the two-argument TIMESTAMP and FORMATDATETIME.
struct SqlOperandPart {
  int32_t variant;  // length variant, function, upper flag, register, field
  SqlFunction* operand;
  SqlFunction* second;
};
struct SqlCounterPart {
  SqlFunction* start;  // null without a start value
  int32_t startValue;
  int32_t nextValue;
  int32_t step;
};
struct SqlSubstrPart {
  SqlFunction* string;
  SqlFunction* start;
  SqlFunction* length;  // null without one
};
struct SqlTrimPart {
  int32_t mode;  // 0 LEADING, 1 TRAILING, 2 BOTH
  SqlFunction* string;
  SqlFunction* character;  // null: the blank
};
struct SqlHexPart {
  SqlFunction* operand;
  uint8_t* binary;
  int32_t binaryWidth;
  char* text;
  int32_t textWidth;
};
struct SqlJustifyPart {
  SqlFunction* string;
  SqlFunction* length;
  SqlFunction* pad;    // null: the blank
  int32_t rightFlag;   // 0 LEFT, 1 RIGHT
  int32_t fixedLength; // -1 unless the length is an INTEGER constant
  char* buffer;
  int32_t width;
};
// CAST (operand only), CHAR and VARCHAR (form, operand, width) and DECIMAL
// and NUMERIC (kind, operand, precision, scale).
struct SqlConvertPart {
  int32_t form;
  SqlFunction* operand;  // null: CAST of a null literal
  SqlFunction* second;
  SqlFunction* third;
};

struct SqlFunction {
  SqlQuery* query;
  int32_t bindIndex;
  const SqlFunctionVTable* vector;
  int32_t kind;
  int32_t sourceToken;
  int16_t aggregateFlag;
  int16_t constantFlag;
  int16_t evaluatedFlag;
  int32_t complexity;
  SqlScopeInfo scopeInfo;
  int16_t columnIndex;
  int16_t qualifierApplied;
  SqlValue* result;
  union {
    SqlColValPart colVal;
    SqlLogicPart logic;
    SqlUnaryPart unary;
    SqlComparePart compare;
    SqlBetweenPart between;
    SqlLikePart like;
    SqlInListPart inList;
    SqlCasePart caseExpr;
    SqlPairPart pair;
    SqlListPart list;
    SqlAggregatePart aggregate;
    SqlSubqueryPart subquery;
    SqlMathPart math;
    SqlOperandPart operand;
    SqlCounterPart counter;
    SqlSubstrPart substr;
    SqlTrimPart trim;
    SqlHexPart hex;
    SqlJustifyPart justify;
    SqlConvertPart convert;
  } part;
};

int sqlFunction_Default_Prepare(SqlFunction* node, SqlScope* scope, int insideAggregate, int grouped);
int sqlFunction_Default_OptimizeScan(SqlFunction* node, int* fullyApplied);
int sqlFunction_Default_SubEval(SqlFunction* node, int reset);
int sqlFunction_Default_Evaluate(SqlFunction* node);
void sqlFunction_Default_CleanUp(SqlFunction* node);
void sqlFunction_Default_Destroy(SqlFunction* node);

// A bound node record of `kind` (none when memory is short).
SqlFunction* sqlFunction_Alloc(SqlQuery* query, const SqlFunctionVTable* vector, int kind, int sourceToken);
// Orders by ascending complexity; equal ones keep their order.
void sqlFunction_ComplexitySort(SqlFunction** nodes, int count);
int sqlFunction_ConvertCharLiteral(SqlFunction* a, SqlFunction* b);
int sqlFunction_ResolveEnum(SqlFunction* a, SqlFunction* b);
int sqlFunction_MorphLiteral(SqlFunction* node, SqlValue* value);
// Evaluates an operand unless its value is fixed: 0 or -1.
inline int sqlFunction_EvalOperand(SqlFunction* node) {
  return node->constantFlag || node->evaluatedFlag ? 0 : node->vector->Evaluate(node);
}

extern const SqlFunctionVTable ColValFunction_VTable;
extern const SqlFunctionVTable LitValFunction_VTable;
SqlFunction* sqlColValFunction_Create(SqlQuery* query, int token, const char* schema, const char* table,
                                      const char* column);
SqlFunction* sqlColValFunction_Create2(SqlQuery* query, int token, int columnNumber);
SqlFunction* sqlLitValFunction_Create(SqlQuery* query, int token, SqlValue* value);

// The scalar functions' shared steps (sql/scalar_common.cpp).
namespace sql {

// The operands of a scalar-function node that it has (up to four).
int ScalarOperands(SqlFunction* node, SqlFunction** operands);
// The flags of a new node from the operands it has: aggregate when any has
// it, constant when all have it (and there is one).
void SetScalarFlags(SqlFunction* node);
// A bound node of `kind` with one or two operands and a variant, its flags
// set from them; null when memory is short.
SqlFunction* MakeScalar(SqlQuery* query, int token, const SqlFunctionVTable* vector, int kind, int variant,
                        SqlFunction* operand, SqlFunction* second);
int ScalarSubEval(SqlFunction* node, int reset);
void ScalarCleanUp(SqlFunction* node);
// The vector of a scalar function: its own Prepare and Evaluate, the shared
// SubEval and CleanUp unless it has its own, the default OptimizeScan, and
// the default Destroy unless it has its own.
constexpr SqlFunctionVTable ScalarVTable(int (*prepare)(SqlFunction*, SqlScope*, int, int),
                                         int (*evaluate)(SqlFunction*),
                                         void (*destroy)(SqlFunction*) = sqlFunction_Default_Destroy,
                                         void (*cleanUp)(SqlFunction*) = ScalarCleanUp,
                                         int (*subEval)(SqlFunction*, int) = ScalarSubEval) {
  return SqlFunctionVTable{prepare, sqlFunction_Default_OptimizeScan, subEval, evaluate, cleanUp, destroy};
}
// Prepares an operand with the caller's arguments.
inline int PrepareOperand(SqlFunction* operand, SqlScope* scope, int inside, int grouped) {
  return operand->vector->Prepare(operand, scope, inside, grouped);
}
// Folds a constant node at the end of its Prepare: 0 or -1.
inline int FoldConstant(SqlFunction* node) { return node->constantFlag ? node->vector->Evaluate(node) : 0; }
// Evaluates an operand; true when it failed (*rc -1) or is null (the node's
// result set null, *rc 0), so that the caller returns *rc.
bool OperandEnds(SqlFunction* node, SqlFunction* operand, int* rc);
// Stores a new result value: 0, or -1 with -200 recorded when it is null.
int SetResult(SqlFunction* node, SqlValue* value);
// The last steps of a Prepare: the new result value (-200 when null), the
// complexity, and a constant node folded. 0 or -1.
inline int PrepareDone(SqlFunction* node, SqlValue* result, int complexity) {
  if (SetResult(node, result) != 0) return -1;
  node->complexity = complexity;
  return FoldConstant(node);
}
// Type tests.
inline bool IsNumeric(const SqlValue* v) { return v->comparisonClass == SQL_CMP_NUMERIC; }
inline bool IsCharacter(const SqlValue* v) { return v->comparisonClass == SQL_CMP_CHAR; }
inline bool IsDateTime(const SqlValue* v) {
  return v->typeClass >= SQL_CLASS_DATE && v->typeClass <= SQL_CLASS_TIMESTAMP;
}
inline bool IsInterval(const SqlValue* v) { return v->typeClass == SQL_CLASS_INTERVAL; }
// SMALLINT, INTEGER, or DECIMAL with scale 0.
bool IsExactInteger(SqlValue* v);
// A character operand that must be one: 0, or -1 with -324 recorded at the
// operand's token.
int RequireCharacter(SqlFunction* operand);
// The text of a character value.
inline const char* TextOf(SqlValue* v) { return v->vector->GetChar_Ptr(v); }
inline int LengthOf(SqlValue* v) { return v->vector->GetChar_Len(v); }
// A character value's text, blanks removed at both ends, read whole as a
// date, a time or a timestamp: true when it is one.
bool TextIsDate(SqlValue* v, GcDate* date);
bool TextIsTime(SqlValue* v, GcTime* time);
bool TextIsTimestamp(SqlValue* v, SqlTimestamp* timestamp);

}  // namespace sql

// Arithmetic and numeric functions (sql/math_functions.cpp).
SqlFunction* sqlMathFunction_Create(SqlQuery* query, int token, int op, SqlFunction* left, SqlFunction* right);
SqlValue* sqlMathFunction_ApplyInterval(SqlFunction* node, SqlValue* interval);
int MathFunction_PrepareResult(SqlFunction* node);
SqlValue* MathFunction_BuildDefaultInterval(SqlValue* dateTime, int secondsPrecision);
SqlFunction* sqlPowerFunction_Create(SqlQuery* query, int token, SqlFunction* base, SqlFunction* exponent);
SqlFunction* sqlNegateFunction_Create(SqlQuery* query, int token, SqlFunction* operand);
SqlFunction* sqlLengthFunction_Create(SqlQuery* query, int token, int variant, SqlFunction* operand);
SqlFunction* sqlPositionFunction_Create(SqlQuery* query, int token, SqlFunction* search, SqlFunction* source);
SqlFunction* sqlSignFunction_Create(SqlQuery* query, int token, SqlFunction* operand);
SqlFunction* sqlAbsFunction_Create(SqlQuery* query, int token, SqlFunction* operand);
SqlFunction* sqlMathUtil1Function_Create(SqlQuery* query, int token, int function, SqlFunction* operand);
SqlFunction* sqlCounterFunction_Create(SqlQuery* query, int token, SqlFunction* start, int descending);

// String functions (sql/string_functions.cpp).
extern const char Hex2Char[17];
SqlFunction* sqlConcatFunction_Create(SqlQuery* query, int token, SqlFunction* left, SqlFunction* right);
SqlFunction* sqlFoldFunction_Create(SqlQuery* query, int token, int upper, SqlFunction* operand);
SqlFunction* sqlSubstrFunction_Create(SqlQuery* query, int token, SqlFunction* string, SqlFunction* start,
                                      SqlFunction* length);
SqlFunction* sqlCurrentUserFunction_Create(SqlQuery* query, int token);
SqlFunction* sqlTrimFunction_Create(SqlQuery* query, int token, int mode, SqlFunction* string,
                                    SqlFunction* character);
SqlFunction* sqlHexFunction_Create(SqlQuery* query, int token, SqlFunction* operand);
SqlFunction* sqlJustifyFunction_Create(SqlQuery* query, int token, SqlFunction* string, SqlFunction* length,
                                       SqlFunction* pad, int rightFlag);

// Cast and conversion functions (sql/cast_functions.cpp).
extern const int32_t sqlValue_LegalCastTable[100];
SqlFunction* sqlCastFunction_Create(SqlQuery* query, int token, SqlFunction* operand, SqlValue* result);
SqlFunction* sqlCharFunction_Create(SqlQuery* query, int token, int form, SqlFunction* operand, SqlFunction* width);
SqlFunction* sqlDecimalFunction_Create(SqlQuery* query, int token, int kind, SqlFunction* operand,
                                       SqlFunction* precision, SqlFunction* scale);
SqlFunction* sqlTimestampFunction_Create(SqlQuery* query, int token, SqlFunction* date, SqlFunction* time);
SqlFunction* sqlFormatDateTimeFunction_Create(SqlQuery* query, int token, SqlFunction* dateTime,
                                              SqlFunction* format);

// Date and time functions (sql/datetime_functions.cpp).
enum SqlCurrentRegister { SQL_CURRENT_DATE = 0, SQL_CURRENT_TIME = 1, SQL_CURRENT_TIMESTAMP = 2,
                          SQL_CURRENT_TIMEZONE = 3 };
SqlFunction* sqlCurrentDateFunction_Create(SqlQuery* query, int token, int which);
SqlFunction* sqlDateUtilFunction_Create(SqlQuery* query, int token, int code, SqlFunction* argument);
SqlFunction* sqlExtractFunction_Create(SqlQuery* query, int token, int field, SqlFunction* argument);

// Scalar-function names and their builders (sql/function_names.cpp). The
// parser fills one function-building area per call it builds.
constexpr int SQL_FUNCTION_MAX_ARGS = 50;
struct SqlFunctionBuild {
  SqlQuery* query;
  int32_t nameToken;
  FuncArg* args;
  SqlFunction* slots[SQL_FUNCTION_MAX_ARGS];
  int32_t count;
};
// The node of NAME(arguments), or null after recording -348 (unknown name),
// -349 (too few arguments), -350 (too many, or more than 50) or -200 at the
// name's token.
SqlFunction* sqlParser_BuildFunction(SqlFunctionBuild* build, int nameToken, FuncArg* args);

// Marks a column of a base-table iterator as read by the query.
void sqlBaseTableIterator_SelectColumn(SqlIterator* iterator, int column);

// Predicates and conditional expressions (sql/predicates.cpp).
extern const int32_t And_Table[9];
extern const int32_t Not_Table[3];
extern const int32_t NotFunction_TruthTable[3];
SqlFunction* sqlAndFunction_Create(SqlQuery* query, int token, SqlFunction* left, SqlFunction* right);
SqlFunction* sqlOrFunction_Create(SqlQuery* query, int token, SqlFunction* left, SqlFunction* right);
SqlFunction* sqlNotFunction_Create(SqlQuery* query, int token, SqlFunction* operand);
SqlFunction* sqlCompareFunction_Create(SqlQuery* query, int token, int op, SqlFunction* left, SqlFunction* right);
SqlFunction* sqlBetweenFunction_Create(SqlQuery* query, int token, SqlFunction* tested, SqlFunction* low,
                                       SqlFunction* high, int notFlag);
SqlFunction* sqlLikeFunction_Create(SqlQuery* query, int token, SqlFunction* tested, SqlFunction* pattern,
                                    SqlFunction* escape, int notFlag);
SqlFunction* sqlInListFunction_Create(SqlQuery* query, int token, SqlFunction* tested, FuncArg* list, int notFlag);
SqlFunction* sqlNullTestFunction_Create(SqlQuery* query, int token, SqlFunction* tested, int notFlag);
SqlFunction* sqlCaseFunction_Create(SqlQuery* query, int token, SqlFunction* subject, WhenClause* whens,
                                    int elseToken, SqlFunction* elseExpr);
SqlFunction* sqlNullIfFunction_Create(SqlQuery* query, int token, SqlFunction* first, SqlFunction* second);
SqlFunction* sqlCoalesceFunction_Create(SqlQuery* query, int token, FuncArg* list);
// Adds an operand to an AND or OR node, dissolving nested nodes of the same
// kind into their operands: 0, or -1 when memory is short.
int MergeAND(SqlFunction* node, SqlFunction* operand);
int MergeOR(SqlFunction* node, SqlFunction* operand);
// The mirrored comparison operator (a op b is b op' a).
int sqlValue_InverseCompType(int op);
// The base-table scan's bounds from a key-column comparison and a LIKE
// prefix: 0, or -1 with the code recorded.
int sqlBaseTableIterator_OptApplyCompare(SqlIterator* iterator, int keyPosition, int op, SqlValue* value,
                                         int* fullyApplied);
int sqlBaseTableIterator_OptApplyPrefix(SqlIterator* iterator, int keyPosition, const char* prefix, int length);
// Narrows the scan of a join's inner input by an equality of its first index
// column with a column of `outerTable` whose row stays fixed meanwhile
// (`value`, read at each Reset); the comparison itself stays in the WHERE
// clause. Nothing when `outerTable` is not outer to it or a bound exists.
void sqlBaseTableIterator_OptApplyJoin(SqlIterator* iterator, int keyPosition, SqlIterator* outerTable,
                                       SqlValue* value);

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
