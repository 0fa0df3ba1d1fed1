// Stand-ins for the iterators: their destruction, which a query's
// destruction calls on what is bound to it (until they are built nothing
// can be bound), and the base-table iterator's column selection.
#include "kernel/notbuilt.h"
#include "sql/sql_int.h"

// The base-table iterator: without it no column reference names one.
ZOZ_NOT_BUILT void sqlBaseTableIterator_SelectColumn(SqlIterator*, int) {}

ZOZ_NOT_BUILT void sqlIterator_Destroy(SqlIterator*) {}

// Without the base-table iterator no column reference names one, so no
// bound is ever asked for.
ZOZ_NOT_BUILT int sqlBaseTableIterator_OptApplyCompare(SqlIterator*, int, int, SqlValue*, int* fullyApplied) {
  *fullyApplied = 0;
  return 0;
}

ZOZ_NOT_BUILT int sqlBaseTableIterator_OptApplyPrefix(SqlIterator*, int, const char*, int) { return 0; }
