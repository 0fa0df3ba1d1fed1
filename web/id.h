// id: the interface definitions of web administration: groups, classes,
// operations and tasks. Each part keeps its declarations in a section of its
// own.
#pragma once

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of web administration's interface definitions with their column
// counts, for the database's column registry: the number of tables (9), with
// the list in *list.
int idGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

struct tmTxnDesc;

// Creates the web-interface definition tables: 0, or non-zero.
int idInstall(tmTxnDesc* transaction);
