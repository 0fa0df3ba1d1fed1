// Stand-ins for the destruction of expression nodes and iterators, which a
// query's destruction calls on what is bound to it. Until those components
// are built nothing can be bound, so there is nothing to release.
#include "kernel/notbuilt.h"
#include "sql/sql_int.h"

ZOZ_NOT_BUILT void sqlFunction_Destroy(SqlFunction*) {}

ZOZ_NOT_BUILT void sqlIterator_Destroy(SqlIterator*) {}
