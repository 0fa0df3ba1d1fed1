// sqltab: the shapes through which a component declares a table that SQL
// can read (column descriptors and the Open, Reset, Fetch and Close
// callbacks) and the value record through which a Fetch callback fills the
// columns of a row. They are the kernel's, so that the kernel's own tables
// (OPTIONS, PROCESSES) are declared in them; the SQL engine (sql/sql.h)
// completes the records. Only what the declaring components use so far is
// declared here.
#pragma once

#include <cstdint>

#include "kernel/pk.h"

struct SqlQuery;
struct SqlDatabase;
struct SqlValue;

// Column type codes of the column descriptors.
enum SqlTypeCode {
  SQL_TYPE_BOOLEAN = 0,
  SQL_TYPE_SMALLINT = 1,
  SQL_TYPE_INTEGER = 2,
  SQL_TYPE_DECIMAL = 3,
  SQL_TYPE_NUMERIC = 4,
  SQL_TYPE_REAL = 5,
  SQL_TYPE_FLOAT = 6,
  SQL_TYPE_DOUBLE = 7,
  SQL_TYPE_CHAR = 8,
  SQL_TYPE_VARCHAR = 9,
  SQL_TYPE_DATE = 10,
  SQL_TYPE_TIME = 11,
  SQL_TYPE_TIMESTAMP = 12,
  SQL_TYPE_INTERVAL_FIRST = 13,  // INTERVAL YEAR; 13 + unit up to 25 INTERVAL SECOND
  SQL_TYPE_INTERVAL_LAST = 25,
  SQL_TYPE_ENUMERATED = 26,
};

// One column of a declared table.
struct SqlColumnDesc {
  const char* name;  // 1 to 18 characters
  int32_t typeCode;  // SqlTypeCode
  int32_t length;    // CHAR/VARCHAR: the width
  int32_t scale;
  int32_t nullable;
  int32_t remarks;   // message number of the column's remark; below 1 none
};

// One index column of a declared table (or a key of a temporary table).
struct SqlIndexDesc {
  int32_t column;      // column index, from 0
  int32_t descending;  // order flag: 0 ascending, nonzero descending
};

// The engine's value shapes: exact decimals, dates and times, and the value
// record with its operation vector. The SQL engine (sql/sql.h) gives the
// operations on them.
// The engine's exact decimal number: sign (-1, 0, +1; 0 exactly when every
// digit is 0) and 36 digits as 18 base-100 pairs, the most significant first.
struct DecInt {
  int16_t sign;
  uint8_t digits[18];
};

constexpr int DECINT_DIGITS = 36;
constexpr int DECINT_PAIRS = 18;
constexpr int DECINT_MAX_PACKED = 19;  // bytes of the widest packed form

struct GcDate {
  int16_t year;
  int16_t month;
  int16_t day;
};

struct GcTime {
  int16_t hour;
  int16_t minute;
  int16_t second;
  int32_t microsecond;
};

struct SqlTimestamp {
  GcDate date;
  GcTime time;
};

constexpr int SQL_CHAR_INLINE = 12;    // inline characters of a CHAR value

// The operation vector of a value's type, in slot order (62 slots).
struct SqlValueVTable {
  char* (*Describe)(SqlValue* value, char* buffer);
  SqlValue* (*CloneType)(SqlValue* value);
  int (*UnionType)(SqlValue* value, SqlValue* other, SqlValue** united);
  void (*SetNull)(SqlValue* value);
  int (*Assign)(SqlValue* value, SqlValue* source);
  int (*Compare)(SqlValue* value, SqlValue* other);
  // Sets the value from a text of `length` bytes: 0, -1 when refused (CHAR:
  // 1 when non-blank characters were cut off).
  int (*FromChar)(SqlValue* value, const char* text, int length);
  int (*ToChar)(SqlValue* value, char* buffer, int size);
  int (*FromBinary)(SqlValue* value, const void* bytes, int length);
  int (*ToBinary)(SqlValue* value, void* buffer, int size);
  int (*GetCharWidth)(SqlValue* value);
  int (*GetBinaryWidth)(SqlValue* value);
  int (*GetBinaryLength)(SqlValue* value);
  int (*GetDecimalPrecision)(SqlValue* value);
  int (*GetDecimalScale)(SqlValue* value);
  int (*GetStringForm)(SqlValue* value);
  int (*GetStringMaxLen)(SqlValue* value);
  int (*GetHighDtField)(SqlValue* value);
  int (*GetLowDtField)(SqlValue* value);
  int (*GetIntervalUnit)(SqlValue* value);
  int (*GetLeadingFieldPrecision)(SqlValue* value);
  int (*GetSecondsPrecision)(SqlValue* value);
  int (*GetEnumType)(SqlValue* value);
  int (*SetBoolean)(SqlValue* value, int truth);
  int (*SetSmallInt)(SqlValue* value, int16_t number);
  int (*SetInteger)(SqlValue* value, int32_t number);
  int (*SetDecimal)(SqlValue* value, DecInt digits);
  int (*SetFloat)(SqlValue* value, double number);
  int (*SetChar_FromConcat)(SqlValue* value, const char* first, int firstLength, const char* second,
                            int secondLength);
  int (*SetChar_FromFold)(SqlValue* value, const char* text, int length, int upper);
  int (*SetChar_FromHex)(SqlValue* value, const char* text, int length);
  int (*SetDate)(SqlValue* value, GcDate date);
  int (*SetTime)(SqlValue* value, GcTime time);
  int (*SetTimestamp)(SqlValue* value, SqlTimestamp timestamp);
  int (*SetInterval)(SqlValue* value, DecInt count);
  int (*SetInterval_InUnit)(SqlValue* value, DecInt count, int unit, int secondsPrecision);
  int (*SetEnum)(SqlValue* value, int32_t ordinal);
  int (*GetBoolean)(SqlValue* value);
  int16_t (*GetSmallInt)(SqlValue* value);
  int32_t (*GetInteger)(SqlValue* value);
  DecInt (*GetDecimal)(SqlValue* value);
  double (*GetFloat)(SqlValue* value);
  const char* (*GetChar_Ptr)(SqlValue* value);
  int (*GetChar_Len)(SqlValue* value);
  GcDate (*GetDate)(SqlValue* value);
  GcTime (*GetTime)(SqlValue* value);
  SqlTimestamp (*GetTimestamp)(SqlValue* value);
  DecInt (*GetInterval)(SqlValue* value);
  DecInt (*GetInterval_InUnit)(SqlValue* value, int unit, int secondsPrecision);
  int32_t (*GetEnum)(SqlValue* value);
  int (*FromDouble)(SqlValue* value, double number);
  double (*ToDouble)(SqlValue* value);
  SqlTimestamp (*ToTimestamp)(SqlValue* value);
  int (*CastAsInteger)(SqlValue* value, int32_t* number);
  int (*CastAsDecimal)(SqlValue* value, DecInt* digits, int scale);
  DecInt (*ExtractDtField)(SqlValue* value, int field);
  int (*FormatDateTime)(SqlValue* value, int format, char* buffer, int size);
  int (*Math)(SqlValue* value, SqlValue* left, SqlValue* right, int op);
  int (*Negate)(SqlValue* value);
  int (*FindInterval)(SqlValue* value, SqlValue* other, SqlValue* interval);
  int (*Sign)(SqlValue* value);
  void (*Destroy)(SqlValue* value);
};

// The type part of a value, by type class.
struct SqlBooleanPart {
  int32_t truth;  // SqlTruth; 0 while null
};
struct SqlDecimalPart {
  int32_t kind;       // 0 DECIMAL, 1 NUMERIC
  int16_t precision;  // 1..31
  int16_t scale;      // 0..precision
  DecInt digits;      // the value times 10^scale
};
struct SqlFloatPart {
  int32_t kind;  // 0 REAL, 1 FLOAT, 2 DOUBLE
  double number;
};
struct SqlCharPart {
  char* chars;    // the inline buffer, or a buffer of width + 1 of the value's own
  int16_t length;
  int16_t width;
  int32_t form;   // 0 CHAR, 1 VARCHAR
  char inlineBuffer[SQL_CHAR_INLINE];
};
struct SqlIntervalPart {
  int32_t unit;
  int16_t leadingPrecision;
  int16_t secondsPrecision;
  DecInt digits;
};
struct SqlEnumPart {
  const char* typeName;   // null when unresolved
  int32_t valueCount;     // -1 when unresolved
  const char* valueName;  // null when null
  int32_t ordinal;        // -1 when null or unresolved
};

// One datum of a query. Readers outside the engine test the null flag and
// read a value of comparison class 2 through its character part.
struct SqlValue {
  SqlQuery* query;
  SqlDatabase* database;
  int32_t bindIndex;
  const SqlValueVTable* vector;
  uint32_t typeClass;
  int32_t comparisonClass;
  int32_t enumType;
  int32_t nullFlag;
  union {
    SqlBooleanPart boolean;
    int16_t smallInt;
    int32_t integer;
    SqlDecimalPart decimal;
    SqlFloatPart floating;
    SqlCharPart text;
    GcDate date;
    GcTime time;
    SqlTimestamp timestamp;
    SqlIntervalPart interval;
    SqlEnumPart enumerated;
  } part;
};

// The callbacks of a declared table. Fetch's row has one value pointer per
// column in declared order; a null entry is a column the query does not use.
// Fetch answers 0 for a row and 100 at the end; failures are negative.
typedef int (*SqlTableOpen)(void* userData, void* context, void** cursor);
typedef int (*SqlTableReset)(void* cursor, void* context, SqlValue** startKey, int startPrefixCount,
                             int startInclusive);
typedef int (*SqlTableFetch)(void* cursor, void* context, SqlValue** row);
typedef void (*SqlTableClose)(void* cursor, void* context);

// Declares the four callbacks `name`_Open, _Reset, _Fetch and _Close of a
// declared table.
#define SQL_TABLE_CALLBACKS(name)                                                                     \
  int name##_Open(void* userData, void* context, void** cursor);                                      \
  int name##_Reset(void* cursor, void* context, SqlValue** startKey, int startPrefixCount,            \
                   int startInclusive);                                                               \
  int name##_Fetch(void* cursor, void* context, SqlValue** row);                                      \
  void name##_Close(void* cursor, void* context);

// SQL code of a failed table callback.
constexpr int SQL_TABLE_FAILURE = -411;
// SQL code of the end of a table.
constexpr int SQL_NO_MORE_ROWS = 100;

// The SQL engine's stores of a timestamp and an exact decimal in a row
// value, for the kernel's Fetch callbacks (the engine's
// sqlValue_SetTimestamp of dt2sql and sqlValue_SetDecimal of int642decint,
// sql/sql.h), which the engine fills when it starts. The setter copies the
// vector (null empties every slot) and returns the one in force before. An
// empty slot refuses the value (-1), as a value type without the operation
// does: without the engine no query exists.
struct PackedDate;
struct SqlRowValueVector {
  int (*setTimestamp)(SqlValue* value, const PackedDate* date);
  int (*setDecimal)(SqlValue* value, HiLo64 number);
};
SqlRowValueVector sqlSetRowValueVector(const SqlRowValueVector* vector);
// The calls of the vector, with their empty slots' answers.
int sqlRowSetTimestamp(SqlValue* value, const PackedDate* date);
int sqlRowSetDecimal(SqlValue* value, HiLo64 number);
