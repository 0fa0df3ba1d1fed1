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
struct AuditControl;  // startup/admstart.h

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

// The abnormal end of a node's scheduled operation, as the session start
// reports it.
#include "kernel/date.h"
struct CsAbnormalRecord {
  int32_t nodeId;
  const char* operationName;
  PackedDate operationDate;
  int32_t zero;
  int32_t result;                  // -99
};
// Records the abnormal end in a transaction of its own (`commFailure` 1 when
// the session ended by a communication failure): 0, or non-zero.
int csReportAbnormal(const CsAbnormalRecord* record, int commFailure);

// ===========================================================================
// Scheduled operations that end (the session utilities call this)
// ===========================================================================

struct PackedDate;

// Tells the scheduler that the scheduled operation of node `nodeId` (domain
// `domainName`, null: the node's own) for `scheduleName` starting at `start`
// ended with `status`: 0 or a return code; 0 when the scheduler is not
// started.
int csChkSchedWaiter(int32_t nodeId, const char* domainName, const char* scheduleName, const PackedDate* start,
                     int status);
