// Stand-ins for the iterators: their destruction, which a query's
// destruction calls on what is bound to it (until they are built nothing
// can be bound), and the base-table iterator's column selection.
#include "kernel/notbuilt.h"
#include "sql/sql_int.h"

// The base-table iterator: without it no column reference names one.
ZOZ_NOT_BUILT void sqlBaseTableIterator_SelectColumn(SqlIterator*, int) {}

ZOZ_NOT_BUILT void sqlIterator_Destroy(SqlIterator*) {}
