// sql_expr_int: the expression nodes of the SQL engine: their kinds and
// operations, the kind parts of predicates, aggregates, subqueries and scalar
// functions, and the constant folding of a node.
#pragma once

#include "sql/sql_int.h"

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
