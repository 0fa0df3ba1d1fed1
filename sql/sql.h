// sql: the SQL engine. The shapes through which components declare a table
// that SQL can read, and the value record through which a Fetch callback
// fills the columns of a row, are the kernel's (kernel/sqltab.h); the engine
// gives their operations here.
#pragma once

#include <cstdint>

#include "kernel/date.h"
#include "kernel/sqltab.h"

// ---------------------------------------------------------------------------
// Exact decimals, calendar dates and times (sql/decint.cpp, sql/calendar.cpp)
// ---------------------------------------------------------------------------

DecInt DecInt_FromLong(int32_t value);
DecInt DecInt_FromUnsignedLong(uint32_t value);
// Digit strings hold one digit 0..9 per byte, the most significant first.
int DecInt_FromBCDStr(DecInt* out, const uint8_t* digits, int length, int sign);
int DecInt_FromPacked(DecInt* out, const uint8_t* bytes, int count);
int DecInt_FitsInLong(const DecInt* value);
int32_t DecInt_ToLong(const DecInt* value);
int DecInt_ToBCDStr(const DecInt* value, uint8_t* buffer, int maxCount, int keepLeadingZeros);
void DecInt_ToPacked(const DecInt* value, uint8_t* buffer, int count);
int DecInt_GetLength(const DecInt* value);
int DecInt_GetDigit(const DecInt* value, int position);
int DecInt_Compare(const DecInt* a, const DecInt* b);
int DecInt_Add(DecInt* value, DecInt other);
int DecInt_Subtract(DecInt* value, DecInt other);
int DecInt_Multiply(DecInt* value, DecInt other);
int DecInt_Divide(DecInt* value, DecInt divisor, DecInt* remainder);
DecInt* DecInt_Negate(DecInt* value);
int DecInt_MultPow10(DecInt* value, int count);
int DecInt_DivPow10(DecInt* value, int count, DecInt* dropped);
int DecInt_Round(DecInt* value);
int DecInt_CompareBCDStr(const uint8_t* a, int lengthA, const uint8_t* b, int lengthB);
int DecInt_SubtractBCDStr(uint8_t* a, int lengthA, const uint8_t* b, int lengthB);

extern const int32_t DaysPerMonth_NormalYear[13];
extern const int32_t DaysPerMonth_LeapYear[13];
extern const int32_t BaseWeek_Year;
extern const int32_t BaseWeek_Month;
extern const int32_t BaseWeek_DayOfMonth;
extern const int32_t BaseWeek_DayOfWeek;
extern const char* const MonthName_Table[13];
extern const char* const DayName_Table[7];
extern const GcDate gcDate_MinDate;
extern const GcDate gcDate_MaxDate;
extern const GcTime gcTime_MinTime;
extern const GcTime gcTime_MaxTime;

int gcDate_IsValid(const GcDate* date);
GcDate gcDate_Adjust(const GcDate* date);
int gcDate_DayOfYear(const GcDate* date);
int gcDate_DayOfWeek(const GcDate* date);  // 0 Monday .. 6 Sunday
uint32_t gcDate_DayOfEpoch(const GcDate* date);  // 1 = 0001-01-01
int gcDate_DaysInYear(const GcDate* date);
int gcDate_DaysInMonth(const GcDate* date);
int gcDate_WeekOfYear(const GcDate* date);
const char* gcDate_MonthName(const GcDate* date);
const char* gcDate_DayName(const GcDate* date);
int gcDate_Quarter(const GcDate* date);
int gcDate_IsLeapYear(const GcDate* date);
int gcDate_Compare(const GcDate* a, const GcDate* b);
// In place: 0, 1 when the day was cut to the month's end, -1 past either end
// of the calendar (the record then holds the limit date).
int gcDate_IncrByYears(GcDate* date, int32_t years);
int gcDate_IncrByMonths(GcDate* date, int32_t months);
int gcDate_IncrByDays(GcDate* date, int32_t days);
int32_t gcDate_IntervalYears(const GcDate* a, const GcDate* b);
int32_t gcDate_IntervalMonths(const GcDate* a, const GcDate* b);
int32_t gcDate_IntervalDays(const GcDate* a, const GcDate* b);

int gcTime_IsValid(const GcTime* time);
GcTime gcTime_Adjust(const GcTime* time);
int gcTime_Compare(const GcTime* a, const GcTime* b);
// In place; each returns the signed number of days carried.
int32_t gcTime_IncrByHours(GcTime* time, int32_t hours);
int32_t gcTime_IncrByMinutes(GcTime* time, int32_t minutes);
int32_t gcTime_IncrBySeconds(GcTime* time, int32_t seconds, int32_t microseconds);
int32_t gcTime_IntervalHours(const GcTime* a, const GcTime* b);
int32_t gcTime_IntervalMinutes(const GcTime* a, const GcTime* b);
int32_t gcTime_IntervalSeconds(const GcTime* a, const GcTime* b, int32_t* microseconds);
int32_t gcTime_SecondsSinceMidnight(const GcTime* time, int32_t* microseconds);

// Date-time format codes (SQLDATETIMEFORMAT).
enum SqlDateTimeFormat {
  SQL_DTFMT_ISO = 0,
  SQL_DTFMT_USA = 1,
  SQL_DTFMT_EUR = 2,
  SQL_DTFMT_JIS = 3,
  SQL_DTFMT_LOCAL = 4,
};

// Text forms (sql/datetime_text.cpp). The parsers return the count of
// characters used, 0 when the text does not begin with the form; the
// printers return the length of the whole text and copy at most size - 1
// characters and a NUL.
int sqlValue_Char2Date(const char* text, int length, GcDate* date);
int sqlValue_Char2Time(const char* text, int length, GcTime* time);
int Char2USATime(const char* text, int length, GcTime* time);
int sqlValue_Char2Timestamp(const char* text, int length, SqlTimestamp* timestamp);
int sqlValue_Date2Char(GcDate date, int format, char* buffer, int size);
int sqlValue_Time2Char(GcTime time, int fraction, int format, char* buffer, int size);
int sqlValue_Timestamp2Char(SqlTimestamp timestamp, int fraction, int format, char* buffer, int size);

// ---------------------------------------------------------------------------
// Values (sql/value.cpp and one file per type)
// ---------------------------------------------------------------------------

// Type classes; within the numeric group the order is the promotion order.
enum SqlTypeClass {
  SQL_CLASS_BOOLEAN = 0,
  SQL_CLASS_SMALLINT = 1,
  SQL_CLASS_INTEGER = 2,
  SQL_CLASS_DECIMAL = 3,
  SQL_CLASS_FLOAT = 4,
  SQL_CLASS_CHAR = 5,
  SQL_CLASS_DATE = 6,
  SQL_CLASS_TIME = 7,
  SQL_CLASS_TIMESTAMP = 8,
  SQL_CLASS_INTERVAL = 9,
  SQL_CLASS_ENUMERATED = 10,
};

// Comparison classes: values compare, combine and unite only within one.
enum SqlComparisonClass {
  SQL_CMP_BOOLEAN = 0,
  SQL_CMP_NUMERIC = 1,
  SQL_CMP_CHAR = 2,
  SQL_CMP_DATE = 3,
  SQL_CMP_TIME = 4,
  SQL_CMP_TIMESTAMP = 5,
  SQL_CMP_YEAR_MONTH = 6,
  SQL_CMP_DAY_TIME = 7,
  SQL_CMP_ENUMERATED = 8,
};

// Truth values.
enum SqlTruth { SQL_UNKNOWN = 0, SQL_FALSE = 1, SQL_TRUE = 2 };

// Operators of the Math slot and of sqlValue_TestCompare.
enum SqlMathOperator { SQL_MATH_ADD = 0, SQL_MATH_SUBTRACT = 1, SQL_MATH_MULTIPLY = 2, SQL_MATH_DIVIDE = 3,
                       SQL_MATH_REMAINDER = 4 };
enum SqlCompareOperator { SQL_CMP_EQ = 0, SQL_CMP_NE = 1, SQL_CMP_LT = 2, SQL_CMP_GT = 3, SQL_CMP_LE = 4,
                          SQL_CMP_GE = 5 };

constexpr int SQL_DESCRIBE_SIZE = 33;  // a type description and its NUL
constexpr int SQL_CHAR_MAX = 250;
constexpr int SQL_VARCHAR_MAX = 2000;

// Creation and destruction.
SqlValue* sqlValue_Create(SqlQuery* query, int typeCode, int length, int scale);
SqlValue* sqlValue_Alloc(SqlQuery* query, const SqlValueVTable* vector, uint32_t typeClass,
                         int32_t comparisonClass, int32_t enumType);
void sqlValue_Destroy(SqlValue* value);
SqlValue* sqlBooleanValue_Create(SqlQuery* query);
SqlValue* sqlSmallIntValue_Create(SqlQuery* query);
SqlValue* sqlIntegerValue_Create(SqlQuery* query);
SqlValue* sqlDecimalValue_Create(SqlQuery* query, int kind, int precision, int scale);
SqlValue* sqlFloatValue_Create(SqlQuery* query, int kind);
SqlValue* sqlCharValue_Create(SqlQuery* query, int width, int form);
SqlValue* sqlEnumValue_Create(SqlQuery* query, int enumType);
SqlValue* sqlDateValue_Create(SqlQuery* query);
SqlValue* sqlTimeValue_Create(SqlQuery* query);
SqlValue* sqlTimestampValue_Create(SqlQuery* query);
SqlValue* sqlIntervalValue_Create(SqlQuery* query, int unit, int leadingPrecision, int secondsPrecision);

// Accessors: each calls the value's slot (or reads the type class).
uint32_t sqlValue_GetType(SqlValue* value);
int sqlValue_GetCharWidth(SqlValue* value);
int sqlValue_GetBinaryWidth(SqlValue* value);
int sqlValue_GetBinaryLength(SqlValue* value);
int sqlValue_GetStringForm(SqlValue* value);
int sqlValue_GetStringMaxLen(SqlValue* value);
int sqlValue_GetHighDtField(SqlValue* value);
int sqlValue_GetLowDtField(SqlValue* value);
int sqlValue_GetIntervalUnit(SqlValue* value);
int sqlValue_GetLeadingFieldPrecision(SqlValue* value);
int sqlValue_GetSecondsPrecision(SqlValue* value);
int sqlValue_GetEnumType(SqlValue* value);
int sqlValue_SetSmallInt(SqlValue* value, int16_t number);
int sqlValue_SetFloat(SqlValue* value, double number);
int sqlValue_SetChar_FromConcat(SqlValue* value, const char* first, int firstLength, const char* second,
                                int secondLength);
int sqlValue_SetChar_FromFold(SqlValue* value, const char* text, int length, int upper);
int sqlValue_SetChar_FromHex(SqlValue* value, const char* text, int length);
int sqlValue_SetDate(SqlValue* value, GcDate date);
int sqlValue_SetTime(SqlValue* value, GcTime time);
int sqlValue_SetInterval(SqlValue* value, DecInt count);
int sqlValue_SetInterval_InUnit(SqlValue* value, DecInt count, int unit, int secondsPrecision);
int sqlValue_SetEnum(SqlValue* value, int32_t ordinal);
int16_t sqlValue_GetSmallInt(SqlValue* value);
DecInt sqlValue_GetDecimal(SqlValue* value);
double sqlValue_GetFloat(SqlValue* value);
DecInt sqlValue_GetInterval(SqlValue* value);
DecInt sqlValue_GetInterval_InUnit(SqlValue* value, int unit, int secondsPrecision);
int32_t sqlValue_GetEnum(SqlValue* value);
int sqlValue_FromDouble(SqlValue* value, double number);
double sqlValue_ToDouble(SqlValue* value);
SqlTimestamp sqlValue_ToTimestamp(SqlValue* value);
int sqlValue_CastAsInteger(SqlValue* value, int32_t* number);
int sqlValue_CastAsDecimal(SqlValue* value, DecInt* digits, int scale);
DecInt sqlValue_ExtractDtField(SqlValue* value, int field);
int sqlValue_FormatDateTime(SqlValue* value, int format, char* buffer, int size);

// The truth of `left op right` for two non-null values: SQL_UNKNOWN when
// they cannot be compared.
int sqlValue_TestCompare(SqlValue* left, SqlValue* right, int op);

// ---------------------------------------------------------------------------
// The catalogue (sql/catalog.cpp, sql/catalog_tables.cpp)
// ---------------------------------------------------------------------------

struct SqlTableDecl;
struct SqlBaseTable;
struct SqlTempTable;

// One enumerated type given to sqlDatabase_Create; a value's ordinal is its
// position in `valueNames`.
struct SqlEnumTypeDesc {
  const char* name;              // 1 to 18 characters
  int32_t valueCount;            // at least 1
  const char* const* valueNames; // each 1 to 18 characters
  int32_t remarks;               // message number; below 1 none
};

// The host's temporary tables, which the engine sorts, groups and removes
// duplicates through. Rows come in key order (each key ascending, or
// descending when its order flag is nonzero), equal keys in insertion order.
typedef int (*SqlTempCreate)(int degree, SqlValue** values, int keyCount, const SqlIndexDesc* keys, int unique,
                             void** handle);
typedef void (*SqlTempMakeEmpty)(void* handle);
typedef int (*SqlTempInsert)(void* handle, SqlValue** values, int* duplicate);
typedef int (*SqlTempFreeze)(void* handle);
typedef int (*SqlTempReset)(void* handle);
typedef int (*SqlTempFetch)(void* handle, SqlValue** values);
typedef void (*SqlTempDestroy)(void* handle);

constexpr int SQL_MAX_DEGREE = 50;        // columns of a declared table
constexpr int SQL_TEMP_MAX_DEGREE = 100;  // columns of a temporary table
constexpr int SQL_REMARKS_SIZE = 400;     // the buffer of a remarks text

// A catalogue for the schema `name` ("SQLDB" when empty), with its
// enumerated types and the tables SYSCAT.TABLES, COLUMNS and ENUMTYPES; null
// without memory or when a type or a catalogue table is refused.
SqlDatabase* sqlDatabase_Create(const char* name, GcDate createdDate, GcTime createdTime,
                                const SqlEnumTypeDesc* types, int typeCount);
const char* sqlDatabase_GetDatabaseName(SqlDatabase* database);
// 0, -415 (refused, after its diagnostic) or -200.
int sqlDatabase_DeclareBaseTable(SqlDatabase* database, const char* schema, const char* table, int degree,
                                 const SqlColumnDesc* columns, int indexDegree, const SqlIndexDesc* index,
                                 int unique, uint32_t estSize, int remarks, GcDate createdDate, GcTime createdTime,
                                 void* userData, SqlTableOpen open, SqlTableReset reset, SqlTableFetch fetch,
                                 SqlTableClose close);
// 0, or -343 when no such table is declared.
int sqlDatabase_DropBaseTable(SqlDatabase* database, const char* schema, const char* table);
SqlDatabase* sqlDatabase_DeclareTempTables(SqlDatabase* database, SqlTempCreate create, SqlTempMakeEmpty makeEmpty,
                                           SqlTempInsert insert, SqlTempFreeze freeze, SqlTempReset reset,
                                           SqlTempFetch fetch, SqlTempDestroy destroy);
// 0 with a closed handle, -343, -200.
int sqlDatabase_AccessBaseTable(SqlDatabase* database, const char* schema, const char* table,
                                SqlBaseTable** handle);
// 0 with a table, -352 (more than 100 columns), -415, -418 (no host), -200, or
// the host's Create code.
int sqlDatabase_CreateTempTable(SqlDatabase* database, int degree, SqlValue** values, int keyCount,
                                const SqlIndexDesc* keys, int unique, SqlTempTable** table);
void sqlDatabase_Destroy(SqlDatabase* database);

// The catalogue's enumerated types (type index and ordinal from 0), which
// enumerated values look their names up in. A text to resolve is 1 to 18
// characters, not necessarily terminated; the out name is the catalogue's
// upper-case copy. ResolveEnumValue answers 0 with type and ordinal -1 when
// the name is a value of several types.
int sqlDatabase_GetEnumTypeCount(SqlDatabase* database);
const char* sqlDatabase_GetEnumTypeName(SqlDatabase* database, int type);
int sqlDatabase_GetEnumValueCount(SqlDatabase* database, int type);
int sqlDatabase_GetEnumValueLength(SqlDatabase* database, int type);
const char* sqlDatabase_GetEnumValueName(SqlDatabase* database, int type, int ordinal);
int sqlDatabase_ResolveEnumType(SqlDatabase* database, const char* text, int length, const char** name, int* type);
int sqlDatabase_ResolveEnumValue(SqlDatabase* database, const char* text, int length, const char** name, int* type,
                                 int* ordinal);
int sqlDatabase_ResolveEnumValueOrd(SqlDatabase* database, int type, const char* text, int length, const char** name,
                                    int* ordinal);

// The access handle of one query to one declared table.
const char* sqlBaseTable_GetSchemaName(SqlBaseTable* handle);
const char* sqlBaseTable_GetTableName(SqlBaseTable* handle);
int sqlBaseTable_GetDegree(SqlBaseTable* handle);
const char* sqlBaseTable_GetColumnName(SqlBaseTable* handle, int column);
void sqlBaseTable_GetColumnInfo(SqlBaseTable* handle, int column, int* type, int* length, int* scale, int* nullable);
int sqlBaseTable_GetIndexDegree(SqlBaseTable* handle);
SqlIndexDesc sqlBaseTable_GetIndexColumn(SqlBaseTable* handle, int position);
int sqlBaseTable_IsUniqueIndex(SqlBaseTable* handle);
uint32_t sqlBaseTable_GetEstSize(SqlBaseTable* handle);
int sqlBaseTable_IsOpen(SqlBaseTable* handle);
int sqlBaseTable_GetRemarks(SqlBaseTable* handle);
// -417 when open (Open) or closed (Reset, Fetch); else the callback's code.
int sqlBaseTable_Open(SqlBaseTable* handle, void* context);
// The user of the query whose base table is being opened, for the Open
// callback of a table that only some administrators may read: the query's
// user name while a query's scan opens its table on this thread, else null.
const char* sqlOpeningUserName();
int sqlBaseTable_Reset(SqlBaseTable* handle, SqlValue** startKey, int startPrefixCount, int startInclusive);
int sqlBaseTable_Fetch(SqlBaseTable* handle, SqlValue** row);
void sqlBaseTable_Close(SqlBaseTable* handle);
void sqlBaseTable_Destroy(SqlBaseTable* handle);

// Conditions that a declared table may apply to its own rows. A condition
// is a comparison of one of the table's columns with a constant that
// decides the statement's WHERE clause alone when it is FALSE: the WHERE
// is then FALSE for every row built from that table row, and nothing else
// of the WHERE would have been evaluated for it. A table whose Fetch reads
// many rows it could tell apart cheaply may take them (Conditions callback,
// called once after each Open) and pass over the rows for which
// sqlColumnCondition_FailsText answers 1; it may also ignore them. The
// engine tests every condition again on the rows it gets, so the answers
// are the same either way.
struct SqlColumnCondition;
typedef void (*SqlTableConditions)(void* cursor, void* context, const SqlColumnCondition* const* conditions,
                                   int count);
// 0, or -343 when no such table is declared.
int sqlDatabase_SetBaseTableConditions(SqlDatabase* database, const char* schema, const char* table,
                                       SqlTableConditions conditions);
// The condition's column (its position in the table's declaration).
int sqlColumnCondition_GetColumn(const SqlColumnCondition* condition);
// 1 when a row whose column value the Fetch would set with FromChar(text,
// length) surely makes the condition FALSE; 0 when it may not (a text the
// value would convert, a column that is no VARCHAR, a query cancelled: the
// row is then handed on and the engine decides).
int sqlColumnCondition_FailsText(const SqlColumnCondition* condition, const char* text, int length);

// A temporary table: inserts until Freeze, then Reset and Fetch (-417 out
// of phase).
void sqlTempTable_MakeEmpty(SqlTempTable* table);
int sqlTempTable_Insert(SqlTempTable* table, SqlValue** values, int* duplicate);
int sqlTempTable_Freeze(SqlTempTable* table);
int sqlTempTable_IsFrozen(SqlTempTable* table);
int sqlTempTable_GetNumRows(SqlTempTable* table);
int sqlTempTable_Reset(SqlTempTable* table);
int sqlTempTable_Fetch(SqlTempTable* table, SqlValue** values);
void sqlTempTable_Destroy(SqlTempTable* table);

// The name of a column type code ("UNKNOWN" outside 0 to 26).
const char* sqlDatabase_TypeName(int typeCode);

// Date-time fields and interval units (sql/interval_values.cpp).
enum SqlDtField { SQL_DT_SECOND = 0, SQL_DT_MINUTE = 1, SQL_DT_HOUR = 2, SQL_DT_DAY = 3, SQL_DT_MONTH = 4,
                  SQL_DT_YEAR = 5 };
extern const char* const DtFieldDescr[6];
extern const int32_t IntervalValueClass[13];
extern const int32_t HighDtField[13];
extern const int32_t LowDtField[13];
extern const int32_t NumSubordFields[13];
// The unit of a high and a low field; -1 for a high field that is no field.
int sqlValue_FormIntervalUnit(int high, int low);

// Text helpers (sql/char_values.cpp): LIKE over the whole text, and the
// removal of a character from the start (mode 0), end (1) or both (2).
int sqlValue_WcMatch(const char* text, int textLength, const char* pattern, int patternLength, char escape);
int sqlValue_Trim(const char** text, int length, int mode, char character);

// Numeric text (sql/integer_values.cpp).
int sqlValue_Char2MantExp(const char* text, int length, int maxDigits, int* sign, char* digits, int* digitCount,
                          int* scale, int* exponent);
int sqlValue_Char2Double(const char* text, int length, double* number);
int sqlValue_SafeIntMultiply(int32_t a, int32_t b, int32_t* product);
int sqlValue_Char2LongDecInt(const char* text, int length, int32_t* number);
int sqlValue_Char2ShortDecInt(const char* text, int length, int16_t* number);

// ---------------------------------------------------------------------------
// Values that the Fetch callbacks of the server's tables store
// ---------------------------------------------------------------------------

// The timestamp of a packed date (year byte + 1900, microseconds 0).
SqlTimestamp dt2sql(const PackedDate* date);
// The exact decimal of an unsigned 64-bit value.
DecInt int642decint(HiLo64 value);
// The packed date of a date and time (year - 1900 modulo 256, microseconds
// dropped).
PackedDate sql2dt(GcDate date, GcTime time);
// Now in local time (microseconds 0) and the offset of local time from GMT in
// minutes, both of one clock reading.
void sqlUtil_GetCurrentTime(GcDate* date, GcTime* time, int32_t* offset);
// Store a timestamp or a decimal (at the column's scale) in a row value:
// 0, or -1 when refused.
int sqlValue_SetTimestamp(SqlValue* value, SqlTimestamp timestamp);
int sqlValue_SetDecimal(SqlValue* value, DecInt number);

// The longest name part the scanner takes (sql/sql_lex_int.h).
constexpr int SQL_NAME_MAX = 18;  // characters of one name part

// ---------------------------------------------------------------------------
// The query's status area, recorders, bindings and error report
// (sql/query_status.cpp, sql/query_record.cpp)
// ---------------------------------------------------------------------------

struct OutputStream;
struct SqlFunction;
struct SqlIterator;
struct ProjectColumn;
struct GroupByColumn;
struct OrderByColumn;
struct FuncArg;
struct WhenClause;

constexpr int SQL_INSERT_MAX = 32;  // characters of one message insert

struct SqlStatusArea {
  int32_t code;         // 0, 100, warnings 1..3, errors below 0
  int32_t tokenOffset;  // of the token at which the condition arose; 0 none
  int32_t tokenLength;
  char insert[5][SQL_INSERT_MAX + 1];
};

// SQL codes.
enum SqlCode {
  SQL_OK = 0,
  SQL_STRING_TRUNCATED_WARN = 1,
  SQL_CONCAT_TRUNCATED_WARN = 2,
  SQL_LARGE_RESULT_WARN = 3,
  SQL_ERR_NO_MEMORY = -200,
  SQL_ERR_NOT_OPEN = -201,
  SQL_ERR_PARSER_STACK_OVERFLOW = -300,
  SQL_ERR_UNEXPECTED_KEY_WORD = -301,
  SQL_ERR_UNEXPECTED_ENUM_TYPE = -302,
  SQL_ERR_UNEXPECTED_IDENTIFIER = -303,
  SQL_ERR_UNEXPECTED_LITERAL = -304,
  SQL_ERR_UNEXPECTED_OPERATOR = -305,
  SQL_ERR_UNEXPECTED_PUNCTUATION = -306,
  SQL_ERR_UNEXPECTED_END = -307,
  SQL_ERR_INVALID_TOKEN = -308,
  SQL_ERR_INVALID_NUMERIC_LITERAL = -309,
  SQL_ERR_INVALID_STRING_LITERAL = -310,
  SQL_ERR_INVALID_IDENTIFIER = -311,
  SQL_ERR_INVALID_ENUM_TYPE_NAME = -312,
  SQL_ERR_IDENTIFIER_TOO_LONG = -313,
  SQL_ERR_MISSING_DELIMITER = -314,
  SQL_ERR_DATATYPES_INCOMPATIBLE = -315,
  SQL_ERR_UNRESOLVED_ENUM_RESULT_TYPE = -316,
  SQL_ERR_EXPECT_INTEGER_EXPR = -317,
  SQL_ERR_EXPECT_BOOLEAN_EXPR = -321,
  SQL_ERR_EXPECT_NUMERIC_EXPR = -322,
  SQL_ERR_EXPECT_NUMERIC_OR_INTVL_EXPR = -323,
  SQL_ERR_EXPECT_CHARSTR_EXPR = -324,
  SQL_ERR_EXPECT_EXTRACT_DATE_EXPR = -325,
  SQL_ERR_EXPECT_EXTRACT_TIME_EXPR = -326,
  SQL_ERR_EXPECT_DATE_EXPR = -327,
  SQL_ERR_EXPECT_TIME_EXPR = -328,
  SQL_ERR_EXPECT_DATETIME_EXPR = -329,
  SQL_ERR_EXPECT_DATE_OR_TIMESTAMP_EXPR = -330,
  SQL_ERR_EXPECT_SIMPLE_INTERVAL_EXPR = -331,
  SQL_ERR_CAST_NUMBER_TO_COMPLEX_INTVL = -332,
  SQL_ERR_INTEGER_CONSTANT_REQUIRED = -333,
  SQL_ERR_SINGLE_COLUMN_REQUIRED = -334,
  SQL_ERR_MAX_SUBQUERY_NESTING_EXCEEDED = -336,
  SQL_ERR_AGGREGATE_EXPR_NOT_ALLOWED = -337,
  SQL_ERR_INDETERMINATE_RESULT_TYPE = -338,
  SQL_ERR_DATETIME_FIELD_NOT_PRESENT = -339,
  SQL_ERR_NESTED_AGGREGATE = -340,
  SQL_ERR_SUBQUERY_IN_AGGREGATE = -341,
  SQL_ERR_COLUMN_NOT_AGGR_OR_GROUP = -342,
  SQL_ERR_UNKNOWN_TABLE_REFERENCE = -343,
  SQL_ERR_UNKNOWN_COLUMN_REFERENCE = -344,
  SQL_ERR_AMBIGUOUS_COLUMN_REFERENCE = -345,
  SQL_ERR_OUTER_COLUMN_REFERENCE = -346,
  SQL_ERR_DUPLICATE_COLUMN_REFERENCE = -347,
  SQL_ERR_UNKNOWN_FUNCTION_REFERENCE = -348,
  SQL_ERR_TOO_FEW_ARGUMENTS = -349,
  SQL_ERR_TOO_MANY_ARGUMENTS = -350,
  SQL_ERR_COLUMN_NOT_IN_RESULT_TABLE = -351,
  SQL_ERR_NEW_TABLE_ROW_TOO_WIDE = -352,
  SQL_ERR_DIVISION_BY_ZERO = -400,
  SQL_ERR_ASSIGNMENT = -401,
  SQL_ERR_MATH_OVERFLOW = -402,
  SQL_ERR_BINARY_MATH_OVERFLOW = -403,
  SQL_ERR_INVALID_ARGUMENT = -404,
  SQL_ERR_CHARSTR_NOT_DATE = -405,
  SQL_ERR_CHARSTR_NOT_TIME = -406,
  SQL_ERR_CHARSTR_NOT_DATE_OR_TIMESTAMP = -407,
  SQL_ERR_CHARSTR_NOT_TIME_OR_TIMESTAMP = -408,
  SQL_ERR_CARDINALITY_VIOLATION = -409,
  SQL_ERR_SINGLE_CHAR_VIOLATION = -410,
  SQL_ERR_TEMP_TABLE_STORAGE_EXHAUSTED = -413,
  SQL_ERR_DECLARATION_CONFLICT = -415,
  SQL_ERR_ENUM_TYPES_REFUSED = -416,
  SQL_ERR_PROTOCOL_CONFLICT = -417,
  SQL_ERR_NO_TEMP_TABLES = -418,
  SQL_ERR_CANCELLED = -419,
  SQL_ERR_UNKNOWN_CODE = -999,
};

int sqlQuery_ReportError(OutputStream* stream, const char* text, int length, const SqlStatusArea* status);
void sqlQuery_ShowError(OutputStream* stream, const char* text, int length, int tokenOffset, int tokenLength);

int sqlQuery_BindValue(SqlQuery* query, SqlValue* value);
int sqlQuery_BindFunction(SqlQuery* query, SqlFunction* function);
int sqlQuery_BindIterator(SqlQuery* query, SqlIterator* iterator);
void sqlQuery_UnbindValue(SqlQuery* query, int index);
void sqlQuery_UnbindFunction(SqlQuery* query, int index);
void sqlQuery_UnbindIterator(SqlQuery* query, int index);

ProjectColumn* sqlQuery_BuildProjectColumn(SqlQuery* query, SqlFunction* expression, int starToken, int aliasToken);
GroupByColumn* sqlQuery_BuildGroupByColumn(SqlQuery* query, int token);
OrderByColumn* sqlQuery_BuildOrderByColumn(SqlQuery* query, int token, int descending);
FuncArg* sqlQuery_BuildFuncArg(SqlQuery* query, SqlFunction* expression);
WhenClause* sqlQuery_BuildWhenClause(SqlQuery* query, int whenToken, SqlFunction* condition, int thenToken,
                                     SqlFunction* result);

void sqlQuery_LogRC(SqlQuery* query, int code);
void sqlQuery_LogError(SqlQuery* query, int code, int token);
void sqlQuery_LogNoMemory(SqlQuery* query, int token);
void sqlQuery_LogIdError(SqlQuery* query, int code, int token, const char* name);
// `format` is a run of at most five %d and %s conversions.
void sqlQuery_LogScalarError(SqlQuery* query, int code, const char* format, ...);
void sqlQuery_LogAssignError(SqlQuery* query, int result, int token, SqlValue* source, SqlValue* target);
void sqlQuery_LogAssignStrError(SqlQuery* query, int result, int token, const char* text, int length,
                                SqlValue* target);
void sqlQuery_LogIncompatError(SqlQuery* query, int token, SqlValue* first, SqlValue* second);
void sqlQuery_LogBinaryMathOverflow(SqlQuery* query, int token, SqlValue* left, SqlValue* right);
void sqlQuery_LogExpectedType(SqlQuery* query, int code, int token, SqlValue* value);
void sqlQuery_LogInvalidArg(SqlQuery* query, int code, int token, SqlValue* value, int argumentToken);
void sqlQuery_LogDTFieldNotPresent(SqlQuery* query, int token, SqlValue* value, const char* fieldName);

// ---------------------------------------------------------------------------
// Query life (sql/query_life.cpp)
// ---------------------------------------------------------------------------

// Scans, parses and prepares one SELECT statement (`length` bytes, at most
// 65,535): the query, or null with the code in `status` (which may be null).
// `mathMode` 1 rounds, anything else truncates.
SqlQuery* sqlQuery_Create(SqlDatabase* database, const char* schemaName, const char* text, int length, int mathMode,
                          SqlStatusArea* status, int periodFlag);
// The date and time text format 0..4 of the query's values: the format.
int sqlQuery_SetDateTimeFormat(SqlQuery* query, int format);
// Runs the statement for the given moment and user (closing it first when
// open): 0, or -1 when the status holds an error.
int sqlQuery_Open(SqlQuery* query, void* context, GcDate date, GcTime time, int timeZoneOffset,
                  const char* userName);
// 0 when a row is ready; -1 at the end (100 in the status) or on an error.
int sqlQuery_Fetch(SqlQuery* query);
// Back before the first row of an open query: 0 or -1.
int sqlQuery_Reset(SqlQuery* query);
int sqlQuery_Close(SqlQuery* query);
// Marks the query cancelled; any thread may call it while another runs it.
void sqlQuery_Cancel(SqlQuery* query);
void sqlQuery_Destroy(SqlQuery* query);
int16_t sqlQuery_GetDegree(SqlQuery* query);
// The column's alias when the statement gave one, else its name; null
// outside 0 .. degree - 1.
const char* sqlQuery_GetColumnName(SqlQuery* query, int column);
// The value of the column in the current row: the same object for every
// row, overwritten by each fetch.
SqlValue* sqlQuery_GetColumnValue(SqlQuery* query, int column);
