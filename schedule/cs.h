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
struct AuditControl;  // contract/admstart.h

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
// DEFINE CLIENTACTION: one-time schedules of the matching nodes, waited for
// with WAIT=YES.
int csDefineAction(admCmdDesc* command);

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
// DELETE EVENT (1 from the confirmation pass) and QUERY EVENT.
int csDeleteEvent(admCmdDesc* command);
int csQueryEvent(admCmdDesc* command);

// Starts the schedule manager thread (the server role's start-up, after the
// scheduler's start-up): 0, also when the scheduler does not run; -1 after
// message 2711.
int CsStartScheduleManager();
// Stops the scheduler threads at a halt (HALT, a stop signal, the end of
// the server role's run): asks each to end, wakes those that wait and joins
// them, waiting at most `waitMs` of real time for them to end. A scheduler
// thread that calls it (a scheduled HALT) does not wait for itself. 0 when
// none is left running, else the number left after a diagnostic. Nothing
// to do when the scheduler never started.
int csHalt(int waitMs);
// What the halt waits for at the most.
constexpr int CS_HALT_WAIT_MS = 30000;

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
constexpr int CS_EVENTS_COLUMNS = 8;
extern const SqlColumnDesc csEventsColumns[CS_EVENTS_COLUMNS];
extern const SqlIndexDesc csEventsIndex[1];
int csEVENTS_Open(void* userData, void* context, void** cursor);
int csEVENTS_Reset(void* cursor, void* context, SqlValue** startKey, int startPrefixCount, int startInclusive);
int csEVENTS_Fetch(void* cursor, void* context, SqlValue** row);
void csEVENTS_Close(void* cursor, void* context);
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
#include "contract/sm_desc.h"
struct CsAbnormalRecord {
  int32_t nodeId;
  const char* operationName;
  PackedDate operationDate;
  int32_t zero;
  int32_t result;                  // -99
};
// Records the abnormal end in a transaction of its own (`commFailure` 1 when
// the session ended by a communication failure): 0; 4 when the scheduler
// does not run; 10; or a code of the policy lookup or the event update.
int csReportAbnormal(const CsAbnormalRecord* record, int commFailure);

// The answer to a client's next-schedule query (tracked memory: the record
// and its three texts; csFreeSchedRec frees them).
struct ScheduleRecord {
  int32_t nodeId;
  char* scheduleName;
  PackedDate windowStart;
  int32_t startDelay;    // minutes from now
  int32_t windowLength;  // minutes from now to the window end; -1 never ends
  int32_t action;
  char* options;         // "" when none
  char* objects;         // "" when none
};
void csFreeSchedRec(ScheduleRecord* record);

// A start, result or abnormal-end report of a scheduled operation.
struct ScheduleReport {
  int32_t nodeId;
  char scheduleName[31];
  PackedDate scheduledStart;  // the window start the client was given
  int32_t completed;          // 1 the operation succeeded
  int32_t result;             // -99 none
};

struct SessionDescriptor;
// The next scheduled operation of the node with the client's prompt address
// (`addressType` 0: a polling client; its registration is removed): 0 with
// or without *record; 3 no memory; 4 a failure (always in the storage
// agent); 10 the commit was aborted. The mode is 0 ANY, 1 POLLING, 2
// PROMPTED or 3 (the address cannot be prompted).
int csQueryPending(SessionDescriptor* session, const char* nodeName, int32_t addressType, const char* address,
                   const char* port, ScheduleRecord** record, int16_t* maxCmdRetries, int16_t* retryPeriod,
                   int16_t* querySchedPeriod, int32_t* schedMode);
// 0; 4 failure; 5 the window was missed; 7 the event is complete or failed
// already; 10; or the policy lookup's or the event update's code.
int csStartOperation(const ScheduleReport* report);
// 0 (also when the event was complete or failed already: message 2576); 4;
// 10; or such a code.
int csReportResults(const ScheduleReport* report);

// The listing of a node's pending schedules in the caller's transaction.
struct TableHandle;
struct ScheduleQuery {
  int32_t nodeId;  // in
  const char* scheduleName;
  int32_t scheduleNameLength;
  const char* description;
  int32_t descriptionLength;
  int32_t minutesUntilStart;  // 0 once open
  int32_t action;
  const char* options;
  int32_t optionsLength;
  const char* objects;
  int32_t objectsLength;
  int16_t priority;
  int32_t duration, durationUnits, period, periodUnits, dayOfWeek;
  PackedDate expiration;
  TableHandle* schedules;  // private
  TableHandle* pending;
  char buffer[1950];  // the texts above point here until the next call
  char nameBuffer[31];
};
// 0 or 4.
int csOpenSchedQuery(tmTxnDesc* transaction, ScheduleQuery* query);
// 0 with the next schedule, 8 none left, 4 failure.
int csGetNextSched(ScheduleQuery* query);
int csCloseSchedQuery(ScheduleQuery* query);

// ===========================================================================
// The prompter's node lists (the session manager drops nodes from them)
// ===========================================================================

struct NodeElement {
  int32_t nodeId;
  int16_t priority;      // the smallest priority number of its open windows
  int32_t failed;        // the last prompt failed or was skipped
  PackedDate windowEnd;  // end of the window prompted for
  PackedDate lastFailure;  // the latest date when not failed
  NodeElement* next;
};
// Unlinks the node's element from the list and returns it (the caller frees
// it with PK_FREE), or null.
NodeElement* csRemoveNodeElement(NodeElement** list, int32_t nodeId);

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
// Distribution by a configuration manager, and DELETE DOMAIN
// ===========================================================================

// Field sizes of the distributed definitions (texts terminated inside).
constexpr int CS_NAME_FIELD = 31;         // a domain or schedule name, at most 30
constexpr int CS_DESCRIPTION_FIELD = 256; // at most 255
constexpr int CS_TEXT_FIELD = 513;        // options, objects, a command: at most 512

// A client schedule as a configuration manager sends it.
struct ScheduleDef {
  char domain[CS_NAME_FIELD];
  char schedule[CS_NAME_FIELD];
  char description[CS_DESCRIPTION_FIELD];  // empty when none
  int16_t priority;                        // 1 to 10
  PackedDate start;
  int32_t dayOfWeek;
  PackedDate expiration;  // the latest date for NEVER
  int32_t duration;       // 0 for none
  int32_t durationUnits;
  int32_t period;  // 0 for none
  int32_t periodUnits;
  int32_t action;
  char options[CS_TEXT_FIELD];  // empty when none
  char objects[CS_TEXT_FIELD];  // empty when none
  int32_t received;             // a saved schedule that arrived again
};

// An administrative schedule as a configuration manager sends it (its
// domain is "@ServerCmd@" and its action 7 by definition).
struct AdminScheduleDef {
  char name[CS_NAME_FIELD];
  int16_t active;  // 1 when the sending server's schedule is active
  char description[CS_DESCRIPTION_FIELD];
  int16_t priority;
  PackedDate start;
  int32_t dayOfWeek;
  PackedDate expiration;
  int32_t duration;
  int32_t durationUnits;
  int32_t period;
  int32_t periodUnits;
  char command[CS_TEXT_FIELD];
};

// The client schedules of a replaced domain with their times of last change
// (tracked memory; csFreeSavedSchedules frees it).
struct CsSavedSchedule {
  ScheduleDef definition;
  PackedDate changed;
};
struct CsSavedSchedules {
  int32_t count;
  int32_t capacity;
  CsSavedSchedule* entries;
};
void csFreeSavedSchedules(CsSavedSchedules** saved);

// Fills the definition from a fetched Schedules row (columns 0 to 13; absent
// texts empty, a text longer than its field cut to the field).
struct ColumnVector;
void CsBuildScheduleDef(const ColumnVector* row, ScheduleDef* definition);

struct SessionDescriptor;
// Configuration manager: sends the domain's client schedules (never the
// generated "@" ones) or one administrative schedule, in a read transaction
// of their own: 0; 3 no transaction; 9 lock conflict; 4 a failure, a
// schedule not found or a send that failed.
int csSendScheduleObjects(const char* domain, SessionDescriptor* session);
int csSendAdminScheduleObject(const char* name, SessionDescriptor* session);

// Managed server, in the refresh's transaction. A received definition is
// checked first (names, text lengths, codes, start before expiration): one
// that is not valid gives 4 after a diagnostic and nothing is written.
// Adds a client schedule with "$$CONFIG_MANAGER$$" as the changing
// administrator, its time of change kept from the saved list when nothing
// changed, and the pending rows of its associated nodes: 0; 1 log full; 2
// database full; 4; 9 lock conflict.
int csAddSchedule(tmTxnDesc* transaction, ScheduleDef* definition, CsSavedSchedules* saved);
// Adds an administrative schedule, active when `makeActive`: 0; 1; 2; 3 no
// memory; 4; 9.
int csAddAdminSchedule(tmTxnDesc* transaction, const AdminScheduleDef* definition, int makeActive);
// Deletes an administrative schedule before a refresh replaces or drops it
// (`mode` 0 a local one, 1 a managed one, 2 dropped from its profile, 3 its
// profile association removed); an active one is kept (*kept 1) except in
// mode 1; *wasActive tells whether the deleted one was active: 0; 1; 4; 9.
int csDelAdminScheduleObject(tmTxnDesc* transaction, const char* name, int mode, int* kept, int* wasActive);
// After a domain refresh: removes the associations of the saved schedules
// that did not arrive again (null: nothing to do): 0; 1; 4; 9.
int csCleanupScheds(tmTxnDesc* transaction, CsSavedSchedules* saved);
typedef char** slist;
// The names of the administrative schedules matching the comma-separated
// patterns into *names (null when none matched; freed with PK_FREE): 0, or
// 4 on a failure or without patterns.
int csMatchAdScheds(tmTxnDesc* transaction, const char* patterns, slist* names);

// Deletes the client schedules of the domain in the caller's transaction.
// `replace` 0 (DELETE DOMAIN): their associations and pending rows stay.
// `replace` 1 (a refresh replaces the domain): the definitions go into a
// new list in *saved (which must be null) and the domain's pending rows are
// deleted; the associations stay for csAddSchedule and csCleanupScheds. 0;
// 1 out of log space; 3 no memory; 9 lock conflict; 4 another failure.
int csDeleteDomain(tmTxnDesc* transaction, const char* domain, int replace, CsSavedSchedules** saved);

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
