// cs: the central scheduler. Client and administrative schedules,
// associations, start windows, the pending table and events. Each part keeps
// its declarations in a section of its own.
#pragma once

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of the central scheduler with their column counts, for the
// database's column registry: the number of tables (6), with the list in
// *list.
int csGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

struct tmTxnDesc;
struct AuditControl;  // kernel/admstart.h

// Creates the scheduler tables and their attribute row (only the tables for
// LOADFORMAT): 0, or non-zero.
int csInstall(tmTxnDesc* transaction, int loadFormat);
// Audits the scheduler tables (`reserved` 0): 0, or non-zero.
int csAudit(const char* auditName, int reserved, AuditControl* control);

// ===========================================================================
// Scheduler sessions (the session manager calls these)
// ===========================================================================

// Admits one more scheduler client session: 0 admitted, -1 when the
// scheduler is not active or all its sessions are in use, 4 when it never
// initialised.
int csStartSession();
// Counts a scheduler session down.
void csEndSession();
