// sql: the SQL engine. The shapes through which components declare a table
// that SQL can read (column descriptors and the Open, Reset, Fetch and Close
// callbacks) and the value record through which a Fetch callback fills the
// columns of a row are in kernel/sqltab.h. Only what the declaring
// components use so far is declared here; the engine completes the records.
#pragma once

#include <cstdint>

#include "kernel/sqltab.h"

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
