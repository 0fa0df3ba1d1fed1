// ic: database backup, restore, dump and load, and the volume history. Each
// part keeps its declarations in a section of its own.
#pragma once

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of database backup with their column counts, for the database's
// column registry: the number of tables (2), with the list in *list.
int icGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

struct tmTxnDesc;

// After a whole-database load: marks that a full database backup is needed
// and restores the backup series ids. 0, or non-zero on failure.
int icDatabaseLoaded();
// The recovery log mode: 1 NORMAL, 2 ROLLFORWARD.
int icGetLogMode();
// Switches the recovery log mode: 0; 11 when another database operation is
// in progress; other values on failure.
int icSetLogMode(int mode);
// Creates the volume history table in the installation transaction: 0, or
// non-zero.
int icInstall(tmTxnDesc* transaction);
