// df: the disk bitfile store. Bitfiles, clusters and segments on disk
// volumes, migration and caching. Each part keeps its declarations in a
// section of its own.
#pragma once

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of the disk bitfile store with their column counts, for the
// database's column registry: the number of tables (9), with the list in
// *list.
int dfGetColumnCounts(const DbTableCols** list);
