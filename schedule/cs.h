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

// Creates the six scheduler tables inside the installation transaction and,
// unless `loadFormat` is set (the rows come from a load), the attributes row
// with its defaults: 0; 1 when the recovery log is full; 2 when the database
// is full; -1 after a message.
int csInstall(tmTxnDesc* transaction, int loadFormat);
// Audits the scheduler tables (`reserved` 0): 0, or non-zero.
int csAudit(const char* auditName, int reserved, AuditControl* control);

// ===========================================================================
// Start-up and readiness (the server role's start-up)
// ===========================================================================

// Builds the scheduler anchor from the attributes row and publishes it in
// slot 17: `serverSessionLimit` is MAXSESSIONS, `startThreads` 1 lets the
// schedule manager start the prompter and the command scheduler. Starts no
// thread. A row written before the name ceiling and CLIENTACTDURATION
// existed is rewritten with their defaults. 0, or -1 after a message.
int csInit(int serverSessionLimit, int startThreads);
// 0 when the scheduler's start-up has published its anchor, else 4 (always
// in the storage agent, which never starts the scheduler).
int CsWaitForInitialization();

// The settings for the server status display.
struct CsStatusVars {
  int32_t managerRunning;
  int16_t schedSessionLimit;
  int16_t maxSchedSessions;
  int16_t eventRetention;
  int16_t randomize;
  int16_t querySchedPeriod;
  int16_t maxCmdRetries;
  int16_t retryPeriod;
  int32_t schedModes;
  int16_t clientActDuration;
};
// Copies the settings from the anchor under its mutex: 0; 4 (the record
// cleared) when the scheduler has not started.
int csGetVars(CsStatusVars* status);

// ===========================================================================
// SET commands of the scheduler settings (the command table calls these)
// ===========================================================================

struct admCmdDesc;

// Each runs in the command's transaction and answers a command return code.
int csSetMaxSchedSess(admCmdDesc* command);
int csSetEventRet(admCmdDesc* command);
int csSetRandomize(admCmdDesc* command);
int csSetQrySchedPer(admCmdDesc* command);
int csSetMaxCmdRetries(admCmdDesc* command);
int csSetRetryPer(admCmdDesc* command);
int csSetSchedModes(admCmdDesc* command);
int csSetClientActDur(admCmdDesc* command);

// ===========================================================================
// Schedule definitions (the command table calls these)
// ===========================================================================

// In the command's transaction; a command return code (DELETE SCHEDULE: 1
// from the confirmation pass).
int csDefineSchedule(admCmdDesc* command);
int csDeleteSchedule(admCmdDesc* command);
int csCopySchedule(admCmdDesc* command);
int csUpdateSchedule(admCmdDesc* command);

// ===========================================================================
// Associations and queries (the command table calls these)
// ===========================================================================

// In the command's transaction; a command return code (DELETE ASSOCIATION:
// 1 from the confirmation pass).
int csDefineAssoc(admCmdDesc* command);
int csDeleteAssoc(admCmdDesc* command);
int csQueryAssoc(admCmdDesc* command);
int csQuerySchedule(admCmdDesc* command);

// ===========================================================================
// SQL tables ASSOCIATIONS, CLIENT_SCHEDULES and ADMIN_SCHEDULES (the SQL
// catalogue declares them; the context is the query's transaction)
// ===========================================================================

#include "kernel/sqltab.h"

constexpr int CS_ASSOCIATIONS_COLUMNS = 5;
constexpr int CS_CLIENT_SCHEDULES_COLUMNS = 18;
constexpr int CS_ADMIN_SCHEDULES_COLUMNS = 16;
extern const SqlColumnDesc csAssociationsColumns[CS_ASSOCIATIONS_COLUMNS];
extern const SqlIndexDesc csAssociationsIndex[2];
extern const SqlColumnDesc csClientSchedulesColumns[CS_CLIENT_SCHEDULES_COLUMNS];
extern const SqlIndexDesc csClientSchedulesIndex[2];
extern const SqlColumnDesc csAdminSchedulesColumns[CS_ADMIN_SCHEDULES_COLUMNS];
extern const SqlIndexDesc csAdminSchedulesIndex[1];
int csASSOCIATIONS_Open(void* userData, void* context, void** cursor);
int csASSOCIATIONS_Reset(void* cursor, void* context, SqlValue** startKey, int startPrefixCount, int startInclusive);
int csASSOCIATIONS_Fetch(void* cursor, void* context, SqlValue** row);
void csASSOCIATIONS_Close(void* cursor, void* context);
int csCLIENT_SCHEDULES_Open(void* userData, void* context, void** cursor);
int csCLIENT_SCHEDULES_Reset(void* cursor, void* context, SqlValue** startKey, int startPrefixCount,
                             int startInclusive);
int csCLIENT_SCHEDULES_Fetch(void* cursor, void* context, SqlValue** row);
void csCLIENT_SCHEDULES_Close(void* cursor, void* context);
int csADMIN_SCHEDULES_Open(void* userData, void* context, void** cursor);
int csADMIN_SCHEDULES_Reset(void* cursor, void* context, SqlValue** startKey, int startPrefixCount,
                            int startInclusive);
int csADMIN_SCHEDULES_Fetch(void* cursor, void* context, SqlValue** row);
void csADMIN_SCHEDULES_Close(void* cursor, void* context);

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

// ===========================================================================
// Called by DELETE DOMAIN
// ===========================================================================

typedef char** slist;

// Deletes the client schedules of the domain and their associations in the
// caller's transaction (`keep` 1 moves them into *saved instead): 0; 1 out
// of log space; 9 lock conflict; another value on failure.
int csDeleteDomain(tmTxnDesc* transaction, const char* domain, int keep, slist* saved);

// ===========================================================================
// Called by UPDATE NODE and REMOVE NODE
// ===========================================================================

// Removes the node's schedule associations in `domain` and its pending rows
// (`removeAddress` 1 also its registered client address) in the caller's
// transaction: 0; 6 out of log space; 17 lock conflict; another value on
// failure.
int csDeleteNodeId(tmTxnDesc* transaction, int32_t nodeId, const char* domain, int removeAddress);

// Whether the administrator owns an active administrative schedule (one of
// its schedules with an association), in the caller's transaction: 0 and
// `*owns`; 9 lock conflict; 4 a table could not be opened.
int csCheckForSchedules(tmTxnDesc* transaction, const char* administrator, int* owns);
