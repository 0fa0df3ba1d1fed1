// as: sequential storage. The mount-point queue and its agent, volume
// acquisition, scratch volumes and segments on sequential volumes. Each part
// keeps its declarations in a section of its own.
#pragma once

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of sequential storage with their column counts, for the
// database's column registry: the number of tables (4), with the list in
// *list.
int asGetColumnCounts(const DbTableCols** list);
