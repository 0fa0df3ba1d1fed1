// cc: enterprise configuration. Configuration and managed servers, profiles,
// subscriptions and refresh. Each part keeps its declarations in a section of
// its own.
#pragma once

// ===========================================================================
// Start-up of enterprise configuration
// ===========================================================================

// Makes the enterprise-configuration tables and anchor ready (slot 27).
// 0, or non-zero on failure.
int ccInit();

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of enterprise configuration with their column counts, for the
// database's column registry: the number of tables (5), with the list in
// *list.
int ccGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

struct tmTxnDesc;
struct AuditControl;  // startup/admstart.h

// Creates the enterprise-configuration tables: 0, or non-zero.
int ccInstall(tmTxnDesc* transaction);
// Audits them (`reserved` 0): 0, or non-zero.
int ccAudit(const char* auditName, int reserved, AuditControl* control);

// ===========================================================================
// Inbound server session loops (the session-type handlers call these)
// ===========================================================================

struct SessionDescriptor;

// The session loops of an event server (type 12), a configuration server
// (type 13) and a registration server (type 14), until the session ends.
void SmEventLogSession(SessionDescriptor* session);
void SmConfigSession(SessionDescriptor* session);
void smRegServSession(SessionDescriptor* session);
