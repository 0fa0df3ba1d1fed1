// Stand-ins for the catalogue's conversions and enumerated types, which the
// value types use, until the catalogue is built: the conversions give zero
// values and there is no enumerated type.
#include "kernel/notbuilt.h"
#include "kernel/pk.h"
#include "sql/sql_int.h"

ZOZ_NOT_BUILT SqlTimestamp dt2sql(const PackedDate*) { return SqlTimestamp{}; }

ZOZ_NOT_BUILT DecInt int642decint(HiLo64) { return DecInt{}; }

// The catalogue's enumerated types: without a catalogue there are none, so
// every enumerated value is unresolved and no name resolves.
ZOZ_NOT_BUILT int sqlDatabase_GetEnumTypeCount(SqlDatabase*) { return 0; }

ZOZ_NOT_BUILT const char* sqlDatabase_GetEnumTypeName(SqlDatabase*, int) { return nullptr; }

ZOZ_NOT_BUILT int sqlDatabase_GetEnumValueCount(SqlDatabase*, int) { return 0; }

ZOZ_NOT_BUILT const char* sqlDatabase_GetEnumValueName(SqlDatabase*, int, int) { return nullptr; }

ZOZ_NOT_BUILT int sqlDatabase_ResolveEnumValue(SqlDatabase*, const char*, int, const char**, int*, int*) { return -1; }

ZOZ_NOT_BUILT int sqlDatabase_ResolveEnumValueOrd(SqlDatabase*, int, const char*, int, const char**, int*) {
  return -1;
}
