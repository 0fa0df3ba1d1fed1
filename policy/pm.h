// pm: policy. Policy domains, policy sets, management classes and copy groups,
// and the policy cache. Each part keeps its declarations in a section of its
// own.
#pragma once

// ===========================================================================
// Start-up of policy
// ===========================================================================

// Sets up the policy anchor and cache for at most `cacheLimit` entries (the
// PMCACHELIMIT option, -1 no limit). 0, or non-zero on failure.
int pmInit(int cacheLimit);

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of policy with their column counts, for the database's column
// registry: the number of tables (9), with the list in *list.
int pmGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

#include "kernel/date.h"

struct tmTxnDesc;
struct AuditControl;  // kernel/admstart.h

// Creates the policy tables and the default policy (only the tables for
// LOADFORMAT): 0, or non-zero.
int pmInstall(tmTxnDesc* transaction, PackedDate installDate, int loadFormat);
// Audits the policy tables (`reserved` 0): 0, or non-zero.
int pmAudit(const char* auditName, int reserved, AuditControl* control);
