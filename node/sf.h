// sf: server-free data movement of client node sessions. Each part keeps its
// declarations in a section of its own.
#pragma once

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of server-free data movement with their column counts, for the
// database's column registry: the number of tables (1), with the list in
// *list.
int sfGetColumnCounts(const DbTableCols** list);
