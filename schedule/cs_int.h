// Declarations shared by the files of the central scheduler: the scheduler
// anchor, the time-unit and day-of-week codes, and the time model of start
// windows. See schedule/README.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/date.h"
#include "kernel/pk.h"
#include "contract/sm_desc.h"
#include "table/tb.h"

// ===========================================================================
// Codes
// ===========================================================================

// Time units of a schedule's period and duration.
enum CsTimeUnit {
  csTimeSeconds = 0,
  csTimeMinutes = 1,
  csTimeHours = 2,
  csTimeDays = 3,
  csTimeWeeks = 4,
  csTimeMonths = 5,
  csTimeYears = 6,
  csTimeIndefinite = 7,  // duration only: the window never closes
  csTimeOnce = 8,        // period only: the schedule has a single window
};

// Day-of-week codes: 0 Sunday to 6 Saturday, and the three groups.
enum CsDayCode {
  csDaySunday = 0,
  csDayMonday = 1,
  csDayTuesday = 2,
  csDayWednesday = 3,
  csDayThursday = 4,
  csDayFriday = 5,
  csDaySaturday = 6,
  csDayAny = 99,
  csDayWeekday = 100,  // Monday to Friday
  csDayWeekend = 101,  // Saturday and Sunday
};

// ===========================================================================
// The scheduler anchor (anchor slot 17)
// ===========================================================================

struct csEventElem;  // an element of the run and waiter lists

struct csVars {
  MutexHandle mutex;  // guards every field below
  int16_t maxSchedSessions;  // MAXSCHEDSESSIONS, a percentage (column 1)
  int16_t schedSessionLimit;  // server session limit x MAXSCHEDSESSIONS / 100
  int16_t eventRetention;     // columns 2 to 6
  int16_t randomize;
  int16_t querySchedPeriod;
  int16_t maxCmdRetries;
  int16_t retryPeriod;
  int32_t schedModes;  // column 7
  int16_t sessionsInUse;
  int32_t deletionInProgress;
  PackedDate eventsDeletedThrough;  // column 8
  int32_t managerRunning;
  int32_t pendingTableGenerated;
  int32_t randomState;  // state of the start-delay generator
  int32_t lastGenNumber;
  int32_t genNameCeiling;  // column 9 as last committed
  XLatch nameLatch;
  int16_t clientActDuration;  // column 10
  int32_t prompterActive;
  int32_t managerTimedSleep;
  PackedDate nextPromptTime;  // the null date: at once
  PackedDate nextDeadline;    // the null date: scan at once
  ConditionHandle prompterCondition;
  ConditionHandle managerCondition;
  int16_t cmdThreadsRunning;
  int32_t startThreads;
  csEventElem* adminRunList;
  csEventElem* waiterList;
  int32_t clientActionInProgress;
  ConditionHandle clientActionCondition;
};

// ===========================================================================
// Tables and the attributes row
// ===========================================================================

struct tmTxnDesc;
struct TableHandle;
struct ColumnVector;

namespace cs {

constexpr const char* kAttributesTable = "Scheduler.Attributes";
constexpr const char* kSchedulesTable = "Schedules";
constexpr const char* kAssociationTable = "Schedule.Assocation";  // spelled so on disk
constexpr const char* kPendingTable = "Schedule.Pending";
constexpr const char* kEventTable = "Schedule.Event";
constexpr const char* kNodeAddressTable = "Schedule.Node.Addresses";
// The pending rows in order of window end: (window end, node id, window
// start, domain, schedule), written and deleted with the pending rows.
constexpr const char* kPendingByEndTable = "Schedule.Pending.Ends";
constexpr int kPendingByEndColumns = 6;
constexpr int kPendingByEndKeys = 5;
constexpr const char* kAttributesKey = "CSGAKEY";
constexpr int kAttributesColumns = 13;

// Columns of the CSGAKEY row.
enum CsAttributeColumn {
  csColKey = 0,
  csColMaxSchedSessions = 1,   // 16-bit
  csColEventRetention = 2,     // 16-bit
  csColRandomize = 3,          // 16-bit
  csColQuerySchedPeriod = 4,   // 16-bit
  csColMaxCmdRetries = 5,      // 16-bit
  csColRetryPeriod = 6,        // 16-bit
  csColSchedModes = 7,         // 32-bit
  csColEventsDeletedThrough = 8,  // date
  csColNameCeiling = 9,        // 32-bit
  csColClientActDuration = 10, // 16-bit
};

// SCHEDMODES values.
enum CsSchedMode { csModeAny = 0, csModePolling = 1, csModePrompted = 2 };

// Ends a transaction with commit: 0; 10 after message 2183 when it was
// aborted; 4 after message 107 on another failure.
int CommitTxn(tmTxnDesc* transaction);
// Opens `table` in the transaction: true; or false, the transaction
// aborted, after message 101 naming the caller's file and line. *rc gets
// the open's code either way.
bool OpenOrAbort(tmTxnDesc* transaction, const char* table, TableHandle** handle, int* rc, const char* file,
                 int line);
// A failed write of a row of `table`: 2 after message 131 (database
// full), 1 after message 130 (log full), else 4 after the diagnostic
// message `diagnostic` naming `file` and `line`.
int WriteFailure(int rc, int diagnostic, const char* table, const char* file, int line);

// Scheduler session limit = server session limit x percentage / 100, cut.
int16_t SessionLimit(int32_t serverSessionLimit, int32_t percentage);

}  // namespace cs

// ===========================================================================
// Scheduler locks
// ===========================================================================

// Lock classes.
enum CsLockClass : uint32_t {
  csLockGlobalAttr = 53000,
  csLockUniverse = 53001,
  csLockNode = 53002,
  csLockSchedule = 53003,
};

// Each takes one transaction lock in a mode of tmLock (waiting until it is
// granted or refused): 0 held, -1 refused (no message; the caller reports).
int CsLockGlobalAttr(tmTxnDesc* transaction, int mode);
int CsLockUniverse(tmTxnDesc* transaction, int mode);
int CsLockNode(tmTxnDesc* transaction, int32_t nodeId, int mode);
// The key is domain "." schedule, at most 63 characters.
int CsLockSchedule(tmTxnDesc* transaction, const char* domain, const char* schedule, int mode);

// ===========================================================================
// Generated schedule names
// ===========================================================================

constexpr int CS_GEN_NAME_SIZE = 16;  // "@" and up to 10 digits, terminated

// The next generated schedule name ("@" and a number) into `name`
// (CS_GEN_NAME_SIZE bytes): 0; 1 recovery log full; 2 database full; 4 an
// error (also without the scheduler's anchor); 10 the commit of the raised
// ceiling was aborted. A number is never handed out twice, also across a
// restart: every number is below the ceiling committed in the attributes row.
int CsGenSchedName(char* name);

// ===========================================================================
// The transaction participant (settings follow committed changes only)
// ===========================================================================

// The changes of scheduler settings made in one transaction.
struct CsChangeRecord {
  int32_t maxSchedSessionsChanged;
  int16_t maxSchedSessions;
  int32_t eventRetentionChanged;
  int16_t eventRetention;
  int32_t randomizeChanged;
  int16_t randomize;
  int32_t querySchedPeriodChanged;
  int16_t querySchedPeriod;
  int32_t maxCmdRetriesChanged;
  int16_t maxCmdRetries;
  int32_t retryPeriodChanged;
  int16_t retryPeriod;
  int32_t schedModesChanged;
  int32_t schedModes;
  int32_t eventsDeletedThroughChanged;
  PackedDate eventsDeletedThrough;
  int32_t clientActDurationChanged;
  int16_t clientActDuration;
};

// The transaction's change record (participant 5), made and registered on
// first use; null when it cannot be made.
CsChangeRecord* CsParticipate(tmTxnDesc* transaction);
// The participant's callbacks: the vote is always commit; at commit every
// changed value reaches the anchor under its mutex, at abort none; the record
// is freed either way.
int csPrepareTxn(tmTxnDesc* transaction, void* data, int distributed);
int csEndTxn(tmTxnDesc* transaction, void* data, int outcome);

// ===========================================================================
// The pending table
// ===========================================================================

// Event states.
constexpr int32_t CS_EVENT_STARTED = 1;
constexpr int32_t CS_EVENT_RESTARTED = 2;
constexpr int32_t CS_EVENT_MISSED = 4;
constexpr int32_t CS_EVENT_SEVERED = 8;
constexpr int32_t CS_EVENT_FAILED = 16;
constexpr int32_t CS_EVENT_COMPLETED = 32;
constexpr int32_t CS_EVENT_IN_PROGRESS = 128;
constexpr int32_t CS_NO_RESULT = -99;

// The timing of one schedule (from its Schedules row) and, written back, the
// window that CsGeneratePendingEntry wrote.
struct ScheduleTimes {
  PackedDate start;       // column 4
  int32_t duration;       // column 7
  int32_t durationUnits;  // column 8
  int32_t period;         // column 9
  int32_t periodUnits;    // column 10
  int32_t dayOfWeek;      // column 5
  int16_t priority;       // column 3
  PackedDate expiration;  // column 6
  PackedDate nextStart;   // out: the window written, else the null date
  PackedDate deadline;    // out
};

// Writes the current or next window of (node, domain, schedule) into
// Schedule.Pending in the caller's transaction, passing over a periodic
// window whose event is Completed or Failed: 0; 1 recovery log full; 2
// database full; 4 another failure. *made is 1 when nothing more is needed
// (a row written or there already, or no further window), 0 when the
// schedule has expired or its one-time window is done.
int CsGeneratePendingEntry(tmTxnDesc* transaction, const char* domain, const char* schedule, int32_t nodeId,
                           ScheduleTimes* times, int* made);
namespace cs {
// Inserts a pending row (all its columns set) and its window-end row in the
// row's transaction: the table code of the pending insert (1 when it was
// there already), or of the window-end insert.
int PendingInsert(tmTxnDesc* transaction, TableHandle* pending, ColumnVector* row);
// Deletes the pending row whose key columns 0 to 3 `row` holds (the row is
// left as it is) and its window-end row: the table code of the deletion.
int PendingDelete(tmTxnDesc* transaction, TableHandle* pending, const ColumnVector* row);
}  // namespace cs
// Empties Schedule.Pending in transactions of at most 16 deletions: 0; 1
// recovery log full; 3 no transaction; 4 another failure; 10 a commit was
// aborted.
int CsClearPendingTable();
// The thread "CsGeneratePendingTable": rebuilds Schedule.Pending from the
// schedules and their associations, then sets the anchor's
// pending-table-generated flag and wakes the schedule manager: 0, or -1 when
// it gives up.
int CsGeneratePendingTable(void* unused);

namespace cs {

// The anchor in slot 17, or null while the scheduler has not started (as
// always in the storage agent).
csVars* Anchor();

// A new anchor, not yet published: tracked memory with its mutex, conditions
// and name latch made, both dates the null date, every flag, count and list
// head 0, the random state the clock's time in seconds, the start-threads flag
// from the argument. Null after message 132 when the memory cannot be had.
csVars* NewAnchor(int startThreads);
// Destroys what NewAnchor made and frees it (a start-up that fails before
// publishing it); a null anchor is ignored.
void FreeAnchor(csVars* anchor);
// Tests: empties slot 17 and frees the record (a process's anchor is
// otherwise never freed).
void DropAnchorForTest();

// ===========================================================================
// Code checks
// ===========================================================================

// 1 for the time units 0 to 8, else 0.
int CsIsValidTimeUnit(int code);
// 1 for the days 0 to 6 and 99 to 101, else 0.
int CsIsValidDayOfWeek(int code);

// ===========================================================================
// Time model
// ===========================================================================

// The date moved by n units of a code 0 to 6 (a month keeps the day cut to
// the month reached; a year makes 29 February the last day of February).
// Another unit stops the server (CSDT002, CSDT003); the date is then
// returned unchanged.
PackedDate CsIncrementTime(PackedDate date, int32_t n, int unit);
PackedDate CsDecrementTime(PackedDate date, int32_t n, int unit);

// 0 for Sunday to 6 for Saturday. A day not later than 1 May 1960 12:00:00
// stops the server (CSDT001).
int CsDayInWeek(PackedDate day);

// The first date from `date` on (one day at a time, the time of day kept)
// whose day of the week the day code allows.
PackedDate CsAlignToDay(PackedDate date, int dayOfWeek);

// The window current or next after `reference`: its start
// (*nextExecution; the null date when the single window of a ONETIME period
// is over), its deadline (the latest date for an INDEFINITE duration; cut to
// one minute before the next window's start) and the unfiltered point of the
// period grid it came from (*base, may be null). 0; the broken preconditions
// (CSRF001 to CSRF008) stop the server and give -1. The cost does not grow
// with the schedule's age for the periods of fixed length.
int CsRollForwardSched(PackedDate start, int32_t duration, int durationUnits, int32_t period, int periodUnits,
                       int dayOfWeek, PackedDate reference, PackedDate* nextExecution, PackedDate* deadline,
                       PackedDate* base);

// The delay in minutes from `now` after which a polling client starts the
// work of the window (start, deadline), spread at random over the first
// `percentage` percent of the window with the anchor's generator. Without an
// anchor the spread is 0.
uint32_t FindStartDelay(PackedDate now, PackedDate start, PackedDate deadline, int percentage);

}  // namespace cs

// 1 for the day codes 1 to 5 (Monday to Friday), else 0.
int isWeekday(int day);
// 1 for the day codes 0 and 6 (Sunday and Saturday), else 0.
int isWeekend(int day);

// ===========================================================================
// Row helpers shared by the files that read and write the scheduler's rows
// ===========================================================================

struct ColumnVector;
namespace cs {
constexpr int kScheduleColumns = 20;
constexpr int kAssociationColumns = 9;
constexpr int kPendingColumns = 10;
constexpr int kBatch = 16;  // row changes per transaction
constexpr int kMaxName = 30;
constexpr const char* kServerCmdDomain = "@ServerCmd@";
constexpr int32_t kActionAdminCommand = 7;
// The day of the week is counted from this date on: a start not later than
// it cannot be aligned to a day.
constexpr PackedDate kEarliestStart = {60, 5, 1, 12, 0, 0};
// A text column pointing at `text` (empty: a text of no bytes).
void SetText(ColumnVector& c, const char* text);
// The domain and schedule name that lead a row of the scheduler's tables
// (row[0] and row[1]), as text columns.
void SetScheduleKey(ColumnVector* row, const char* domain, const char* schedule);
// A date column of the six bytes in `bytes`, written from `date`.
void SetDate(ColumnVector& c, unsigned char* bytes, PackedDate date);
// An integer column of `type` (TB_COL_INT16 or TB_COL_INT32).
void SetInt(ColumnVector& c, uint32_t type, int32_t value);
// 1 when the column is a text of six bytes.
bool IsDate(const ColumnVector& c);
PackedDate DateOf(const ColumnVector& c);
// The names (kMaxName + 1 bytes each) and timing of a Schedules row: false
// after a diagnostic when the row is damaged (see schedule/README.md,
// "Pending table").
bool ReadSchedule(const ColumnVector* row, char* domain, char* name, ScheduleTimes* times);
}  // namespace cs

// ===========================================================================
// The administrative command scheduler (cmdsched.cpp)
// ===========================================================================

// An element of the anchor's administrative-run list and of the waiter list
// of client actions: the window of (node, domain, schedule, start). A waiter
// has a condition; the reporting side gives it the node's result. Lists are
// doubly linked in ascending order of (node id, domain, schedule, start).
struct csEventElem {
  int32_t nodeId;
  char domain[cs::kMaxName + 1];
  char schedule[cs::kMaxName + 1];
  PackedDate start;
  int32_t hasCondition;
  ConditionHandle condition;
  int32_t waiting;   // the waiter waits on the condition
  int32_t reported;  // the node's result has arrived
  int32_t result;
  csEventElem* next;
  csEventElem* previous;
};
// A new unlinked element (tracked memory), with its condition made when
// `withCondition`, or null after message 132.
csEventElem* CsCreateEventElem(int32_t nodeId, const char* domain, const char* schedule, PackedDate start,
                               int withCondition);
// -1, 0 or 1 for the element against the key.
int CompareEventElem(const csEventElem* element, int32_t nodeId, const char* domain, const char* schedule,
                     PackedDate start);
// Links the element in order (after equal keys); the caller holds the
// anchor's mutex.
void CsInsertEventElem(csEventElem* element, csEventElem** list);
// The element of the key from `first` on, or null.
csEventElem* CsFindEventElem(int32_t nodeId, const char* domain, const char* schedule, PackedDate start,
                             csEventElem* first);
// Unlinks the element and frees it (with its condition).
void CsRemoveEventElem(csEventElem* element, csEventElem** list);
namespace cs {
// The waiter of the window, if any, gets the result and is woken when it
// waits.
void ReportToWaiter(int32_t nodeId, const char* domain, const char* schedule, PackedDate start, int32_t result);
// Starts a scheduler thread counted in SchedulerThreadsRunning: 0 or the
// thread start's code. The thread is joined once it has ended (by the next
// start or by csHalt), so none is left behind.
int StartSchedulerThread(int (*entry)(void*), void* argument, const char* name);
// Waits `milliseconds` of the program's clock in steps of a second, ending
// early once the scheduler threads are asked to stop.
void DelayUnlessStopping(int milliseconds);
// True on a scheduler thread whose command halted the server: the volume
// manager has stopped under it, so it writes nothing more.
bool ThisThreadHalted();
}  // namespace cs

// The record of one administrative command run.
struct CsParms {
  MutexHandle mutex;
  char scheduleName[cs::kMaxName + 1];
  char administrator[64 + 1];  // the administrator of the schedule's last change
  char* command;               // owned copy of the command text
  struct ScheduleReport* result;
  PackedDate windowEnd;
  int32_t outputFlag;  // the command closed its output: "completed with warnings"
  void* reserved[5];
};
// A new record with the name and a copy of the command, or null after
// message 132.
CsParms* CsCreateRecord(const char* scheduleName, const char* command);
// Frees the record with its command and result record; null is ignored.
void csFreeRecord(CsParms** record);
// The thread bodies: the command scheduler (0 at halt, -1 on an unknown
// recovery state) and one command run (frees its CsParms).
int CsCmdSchedulerThread(void* unused);
int CsRunCmdThread(void* parms);

char* CsShowDate(OutputStream* stream, PackedDate date, char* outdate);

// ===========================================================================
// Events and the schedule manager
// ===========================================================================

// Creates the event row of (node, domain, schedule, scheduled start) with
// the new status, or changes an existing one whose status is in `mask` (the
// status; the actual start and completion when not the null date; the
// result when not -99): 0; 1 log full; 2 database full; 4 another failure;
// 7 the row exists with a status outside the mask.
int CsUpdateEvent(tmTxnDesc* transaction, int32_t nodeId, const char* domain, int domainLength,
                  const char* schedule, int scheduleLength, PackedDate scheduledStart, PackedDate actualStart,
                  PackedDate completion, PackedDate windowEnd, int32_t mask, int32_t newStatus, int32_t result);
// The thread bodies: the manager (0 at halt, -1 when it gives up), the event
// deletion with its cutoff (a tracked PackedDate it frees), the prompter.
int CsScheduleManager(void* unused);
int CsEventDeletionThread(void* cutoff);
int CsSchedulePrompter(void* unused);
// Deletes the event rows older than the cutoff (see schedule/README.md) in
// transactions of their own, after raising the events-deleted-through date
// to the cutoff in a committed transaction of its own: 0; 1; 2; 4; 9 a lock
// refused. *count is the rows deleted.
int CsDelEventRecords(PackedDate cutoff, tmTxnDesc* transaction, int32_t* count, int clients, int administrative);
struct SessionDescriptor;
struct NodeElement;
// Registers (type not 0) or removes (type 0) the node's prompt address: 0;
// 1 log full; 2 database full; 4 another failure (2715 for an address that
// is not a host name or IP address of at most 64 characters with a port of
// 1 to 65535).
int CsRegisterClientAddress(tmTxnDesc* transaction, SessionDescriptor* session, int32_t nodeId, int32_t type,
                            const char* address, const char* port);
// The prompter's node lists (ascending priority, new ones ahead of equal).
int AddNodeElement(NodeElement** list, int32_t nodeId, int16_t priority, PackedDate windowEnd, int failed,
                   PackedDate failureTime);
void DestroyNodeList(NodeElement** list);
void NoteLastPromptFailures(NodeElement* prompts, NodeElement** failures);
void PruneFailureList(NodeElement** failures);
void ReorderNodeList(NodeElement** list);
// 1 when the node was prompted, else 0 (the element marked failed).
int PingNode(NodeElement* element);
int HaveAddressedNodes();
int IsNodeAddressRegistered(tmTxnDesc* transaction, int32_t nodeId);
int HaveScheduledCommands();
namespace cs {
// A host name or IP address of at most 64 characters and a decimal port of
// 1 to 65535.
bool ValidPromptAddress(const char* address, const char* port);
// Tests: the manager and the prompter end at their next look.
void StopManagerForTest();
// Tests: the stop request of an earlier test in the same process, whose
// threads have ended, is forgotten (a command that waits for client results
// would otherwise give up at once).
void ClearManagerStopForTest();
// 1 once the server halts or a test stopped the scheduler threads.
bool ManagerStopRequested();
// The scheduler threads started and not ended yet.
int SchedulerThreadsRunning();
// One pass of the manager over the ended windows (benchmarks): 0 with the
// next deadline, a recovery state, or 4.
int ManagerPass(PackedDate* nextDeadline);
}  // namespace cs

// The message numbers of an event status (shown statuses 4096 Future, 8192
// Pending, 16384 Uncertain included) and of a result.
int GetStatusMsgNo(int32_t status);
int GetResultMsgNo(int32_t result);

// Clears the schedule manager's next deadlines and wakes it (nothing
// without the anchor).
void CsWakeScheduleManager();
