// im: the inventory. Backup, archive and space-managed objects, object ids,
// file spaces, access rules and the per-session update queue. Each part keeps
// its declarations in a section of its own.
#pragma once

// ===========================================================================
// Start-up of the inventory
// ===========================================================================

// Sets up the inventory anchor (slot 13) and checks its tables, in `phase` 0
// or 1 of the start-up. The other arguments are MAXSESSIONS, EXPINTERVAL,
// EXPQUIET, RESTOREINTERVAL and 0. 0; 20 when the inventory cannot be used
// (the utility start-ups pass this on); another value on failure.
int imInit(int maxSessions, int phase, int expInterval, int expQuiet, int restoreInterval, int reserved);

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of the inventory with their column counts, for the database's
// column registry: the number of tables (23), with the list in *list.
int imGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

#include "kernel/date.h"

struct tmTxnDesc;

// Creates the inventory tables in the installation transaction: 0, or
// non-zero.
int imInstall(tmTxnDesc* transaction, PackedDate installDate);

// Cancels the no-query restore that `restoreCtl` runs: 0, or non-zero.
int imCancelRestore(void* restoreCtl);
