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
