// ds: disk storage. Disk volumes of storage pools with their segments and
// free-space bit vectors. Each part keeps its declarations in a section of
// its own.
#pragma once

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of disk storage with their column counts, for the database's
// column registry: the number of tables (4), with the list in *list.
int dsGetColumnCounts(const DbTableCols** list);
