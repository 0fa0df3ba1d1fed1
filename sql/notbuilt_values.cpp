// Stand-ins for the SQL engine's value conversions and setters that the
// kernel's table callbacks call, until the SQL engine is built. Without the
// engine no query exists, so a setter refuses (-1, as a value type without
// the operation does) and the conversions give zero values.
#include "kernel/notbuilt.h"
#include "kernel/pk.h"
#include "sql/sql_int.h"

ZOZ_NOT_BUILT SqlTimestamp dt2sql(const PackedDate*) { return SqlTimestamp{}; }

ZOZ_NOT_BUILT DecInt int642decint(HiLo64) { return DecInt{}; }

ZOZ_NOT_BUILT int sqlValue_SetTimestamp(SqlValue*, SqlTimestamp) { return -1; }

ZOZ_NOT_BUILT int sqlValue_SetDecimal(SqlValue*, DecInt) { return -1; }

ZOZ_NOT_BUILT void sqlValue_Destroy(SqlValue*) {}
