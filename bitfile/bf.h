// bf: bitfile services. Client objects and aggregates stored as bitfiles in
// storage pools, with their sessions, transactions and locks. Each part keeps
// its declarations in a section of its own.
#pragma once

// ===========================================================================
// Start-up of bitfile services
// ===========================================================================

// Creates the bitfile services anchor (slot 9) and starts the sequential
// store. 0, or non-zero on failure.
int bfInit();

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of bitfile services with their column counts, for the database's
// column registry: the number of tables (4), with the list in *list.
int bfGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

#include "kernel/date.h"

struct tmTxnDesc;

// Creates the bitfile tables in the installation transaction: 0, or non-zero.
int bfInstall(tmTxnDesc* transaction, PackedDate installDate);

// Cancels the media waits of a bitfile session in the name of `adminName`:
// 0, or non-zero when there was nothing to cancel.
int bfCancelMediaWaits(void* bfSession, const char* adminName);
