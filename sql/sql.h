// sql: the SQL engine. The shapes through which components declare a table
// that SQL can read (column descriptors and the Open, Reset, Fetch and Close
// callbacks) and the value record through which a Fetch callback fills the
// columns of a row. Only what the declaring components use so far is
// declared here; the engine completes the records.
#pragma once

#include <cstdint>

struct SqlQuery;
struct SqlDatabase;
struct SqlValue;

// Column type codes of the column descriptors.
enum SqlTypeCode {
  SQL_TYPE_BOOLEAN = 0,
  SQL_TYPE_SMALLINT = 1,
  SQL_TYPE_INTEGER = 2,
  SQL_TYPE_DECIMAL = 3,
  SQL_TYPE_CHAR = 8,
  SQL_TYPE_VARCHAR = 9,
  SQL_TYPE_TIMESTAMP = 12,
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

// The operation vector of a value's type, in slot order (the first slots;
// the engine declares the rest after them).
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
};

// One datum of a query. The type's own part follows these fields.
struct SqlValue {
  SqlQuery* query;
  SqlDatabase* database;
  int32_t bindIndex;
  const SqlValueVTable* vector;
  uint32_t typeClass;
  int32_t comparisonClass;
  int32_t enumType;
  int32_t nullFlag;
};

// The callbacks of a declared table. Fetch's row has one value pointer per
// column in declared order; a null entry is a column the query does not use.
// Fetch answers 0 for a row and 100 at the end; failures are negative.
typedef int (*SqlTableOpen)(void* userData, void* context, void** cursor);
typedef int (*SqlTableReset)(void* cursor, void* context, SqlValue** startKey, int startPrefixCount,
                             int startInclusive);
typedef int (*SqlTableFetch)(void* cursor, void* context, SqlValue** row);
typedef void (*SqlTableClose)(void* cursor, void* context);

// SQL code of a failed table callback.
constexpr int SQL_TABLE_FAILURE = -411;
// SQL code of the end of a table.
constexpr int SQL_NO_MORE_ROWS = 100;

// ---------------------------------------------------------------------------
// Values that the Fetch callbacks of the kernel's tables store (declared for
// the background process table; the engine completes them)
// ---------------------------------------------------------------------------

struct PackedDate;
struct HiLo64;

// The engine's exact decimal number: sign (-1, 0, +1) and 36 digits as 18
// base-100 pairs, the most significant first.
struct DecInt {
  int16_t sign;
  uint8_t digits[18];
};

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

// The timestamp of a packed date (year byte + 1900, microseconds 0).
SqlTimestamp dt2sql(const PackedDate* date);
// The exact decimal of an unsigned 64-bit value.
DecInt int642decint(HiLo64 value);
// Store a timestamp or a decimal (at the column's scale) in a row value:
// 0, or -1 when refused.
int sqlValue_SetTimestamp(SqlValue* value, SqlTimestamp timestamp);
int sqlValue_SetDecimal(SqlValue* value, DecInt number);
