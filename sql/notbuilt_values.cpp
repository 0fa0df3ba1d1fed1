// Stand-ins for the SQL value types and conversions not built yet. A creator
// answers none, as for a type code it does not know; the conversions give
// zero values.
#include "kernel/notbuilt.h"
#include "kernel/pk.h"
#include "sql/sql_int.h"

ZOZ_NOT_BUILT SqlTimestamp dt2sql(const PackedDate*) { return SqlTimestamp{}; }

ZOZ_NOT_BUILT DecInt int642decint(HiLo64) { return DecInt{}; }

ZOZ_NOT_BUILT SqlValue* sqlEnumValue_Create(SqlQuery*, int) { return nullptr; }
