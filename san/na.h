// na: SAN paths, data movers and SAN disks. Each part keeps its declarations
// in a section of its own.
#pragma once

// ===========================================================================
// Start-up of the SAN paths
// ===========================================================================

// Creates the SAN-topology anchor (slot 30); `utility` is 1 in the stand-alone
// modes. 0, or non-zero on failure.
int naInit(int utility);

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of the data mover and path catalogue with their column counts,
// for the database's column registry: the number of tables (3), with the list
// in *list.
int naGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

#include "kernel/date.h"

struct tmTxnDesc;
struct AuditControl;  // startup/admstart.h

// Creates the data mover, path and disk tables: 0, or non-zero.
int naInstall(tmTxnDesc* transaction, PackedDate installDate);
// Audits the SAN tables (`reserved` 0): 0, or non-zero.
int naAudit(const char* auditName, int reserved, AuditControl* control);

// ===========================================================================
// Called by REMOVE NODE and RENAME NODE
// ===========================================================================

// The name of the node's data mover (`purpose` 1: the node's own) into
// `name` (65 bytes): 10 when the node has none, another value when it has one.
int naObtainDmName(const char* nodeName, int purpose, char* name);
