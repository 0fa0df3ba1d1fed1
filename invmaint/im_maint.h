// im (inventory maintenance): expiration, the inventory audits and the
// conversion of the archive descriptions. Each part keeps its declarations in
// a section of its own.
#pragma once

// ===========================================================================
// Called by the stand-alone utility modes
// ===========================================================================

struct AuditControl;  // contract/admstart.h

// The inventory audit (`reserved` 0); `inventoryState` is the utility
// start-up's result, 20 when the inventory cannot be used. 0, or non-zero.
int imAudit(const char* auditName, int reserved, AuditControl* control, int inventoryState);
// The audit of the archive description index (`reserved` 0, `unused` null):
// 0.
int imAuditArchConverted(int reserved, const char* auditName, void* unused, AuditControl* control);
// AUDIT ARCHDESCRIPTIONS node [FIX=NO|YES]: the audit of a node's archive
// description index, between 4140 and 4141 (4142 when it failed), with
// system authority. A CommandRC code.
struct admCmdDesc;
int DoArchDescr(admCmdDesc* command);

// ===========================================================================
// Whether a file space still holds objects (file-space queries call these)
// ===========================================================================

#include <cstdint>

// The transaction participant through which a client's file-space deletion
// starts when the client's transaction commits: the seventh slot of the
// participant table, which the kernel's list leaves to this component.
constexpr int TM_PARTICIPANT_FSDEL = 7;

struct tmTxnDesc;

// `*flag` 1 when "Backup.Objects" ("Archive.Objects", "SpaceMan.Objects")
// has a row of the node's file space: 0; 7 when the file space is under
// deletion; 17 when its share lock cannot be had; 19 after message 101.
int imFsHasBackupData(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, int* flag);
int imFsHasArchiveData(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, int* flag);
int imFsHasSpaceMgData(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, int* flag);

// ===========================================================================
// File-space deletion (invmaint/im_fsdel.cpp)
// ===========================================================================

#include "kernel/pk.h"

struct OutputStream;

// The record of one file-space deletion process. The starter fills it; the
// thread owns it from its start and frees it at its end.
struct imFSDeletionParms {
  MutexHandle mutex;  // guards cancel, deleted and result
  int32_t nodeId;
  char nodeName[65];
  char fsName[1024 + 1];  // a name or encoded pattern; empty: every file space
  int32_t fsNameLength;
  char displayName[1043 + 24];
  char owner[65];  // empty: any owner
  int32_t codeType;  // 1 every file space, 2 Unicode names only, 3 the others
  int32_t delBackup;
  int32_t delArchive;
  int32_t delSpaceMg;
  int32_t files;   // backup objects of types 1 and 2
  int32_t images;  // backup objects of types 5 to 16
  int32_t cancel;
  int32_t processId;
  int32_t deleted;
  OutputStream* report;  // null: nowhere
  int32_t delPct;        // 1 to 100
  int32_t seed;
  int32_t fsId;  // 0: every file space the name selects
  // A waiting starter (`waiter` 1) keeps the record after the thread ends
  // and reads the thread's result here; it then frees it with
  // imFreeFSDeletionParms.
  int32_t waiter;
  int32_t result;
  // The file spaces whose deletion mark this run wrote (their ids), cleared
  // at the run's end: a tracked array of `markedSize`.
  int32_t* marked;
  int32_t markedCount;
  int32_t markedSize;
};

// A new record with its mutex, every field 0 but the seed (now) and the
// deletion percentage (100): null without memory (message 132).
imFSDeletionParms* imAllocFSDeletionParms();
void imFreeFSDeletionParms(imFSDeletionParms* parms);

// Begins the process named `processName` and starts its thread: 0 and the
// process number in *process; 5 when no process can be begun, 19 when the
// thread cannot be started (the process then ended as failed). The record
// belongs to the thread from a 0 on (unless `parms->waiter`); on a failure
// the caller still owns it. With `thread` the thread is left joinable and
// its number goes there, else it is detached.
int imStartFSDeletion(imFSDeletionParms* parms, const char* processName, int32_t* process, int* thread);

// Puts (node, file space) in the deletion list under an exclusive lock of
// the file space: 0 (also when it is there already), 14, 17, 19, 21.
int imRegisterFSDeletion(int32_t nodeId, int32_t fsId);
// Takes the pair out of the deletion list.
void imClearFSDeletion(int32_t nodeId, int32_t fsId);

// The thread: 0 after a complete, cancelled or incomplete run; 15, 16 or 19
// after a failure.
int imFSDeletionThread(void* parms);

// In the server role's starts that serve: starts again, each as a process
// of its own, the deletions of file spaces that the end of an earlier run
// of the server interrupted (their marks in "Inventory.Attributes"). 0, or
// 19 when the marks cannot be read.
int imResumeFSDeletions();

// The process callbacks.
int imQueryFSDeletion(int32_t process, void* parms, char* status);
int imCancelFSDeletion(int32_t process, void* parms, const char* administrator);
int imQueryFSDeletionCounts(int32_t process, void* parms, int32_t* count, HiLo64* bytes);

// ===========================================================================
// The inventory audit (invmaint/im_audit.cpp, im_audit_walks.cpp)
// ===========================================================================

// The check of the next object id in the "IMGAKEY" row against the highest
// id in use: 0, 4, 6 (message 2027) or 7 (message 2028).
int imAuditGlobals(const char* auditName, AuditControl* control);
// Whether the node has its "NodeId.Assignment" row; with fix a missing one
// is created with every counter 1 (message 4165, else 4166 reports it).
// Online it first takes the inventory and node locks. 0, 4, 6 or 7.
int imFindOrCreateNodeId(tmTxnDesc* transaction, int32_t nodeId, const char* auditName, AuditControl* control);

// ===========================================================================
// Inventory expiration (invmaint/im_expire.cpp) and the verification of the
// expiration table (invmaint/im_verify.cpp); the server role's
// ===========================================================================

struct admCmdDesc;

// EXPIRE INVENTORY [QUIET=] [WAIT=|FOREGROUND=] [DURATION=] [SKIPDIRS=]
// [BEGINNODEID= ENDNODEID=]: a CommandRC code (0, 3, 4, 5, 9, 19).
int imBeginExpInventory(admCmdDesc* command);
// CANCEL EXPIRATION: 0, 3, 4, 9, or 11 when nothing runs.
int imCancelUnknownExp(admCmdDesc* command);
// Starts the periodic expiration thread (once): 0, or -1 after a
// diagnostic. It runs an expiration, then waits the expiration interval,
// and ends when the interval is 0 after a wait.
int imStartExpirationThread();
// Stops the periodic thread (a run in progress is cancelled) and waits for
// its end.
void imStopExpiration();
// As imStopExpiration, waiting at most `waitMs` milliseconds (0: no bound):
// 0 when the thread has ended, 1 when it still runs at the bound. At a
// HALT the volume manager stops at once and holds a run that writes, so
// the server's end waits for it only so long.
int imStopExpirationWithin(int waitMs);
constexpr int IM_STOP_WAIT_MS = 30000;
// 1 while the periodic thread runs.
int imExpirationThreadRunning();
// The verification of "Expiring.Objects" against the objects' rows (no
// command row names it): 0 started, 3, 4, 5, 19.
int imVerifyExpirationTable(admCmdDesc* command);
// The verification's thread is detached; this waits (bounded by `ms` on the
// program's clock) until no verification runs: 1 when none runs.
int imWaitVerifyExpTable(int64_t ms);

// ===========================================================================
// Reclamation-analysis table and its repairs (invmaint/im_reclaim.cpp;
// server role)
// ===========================================================================

#include "kernel/sqltab.h"

struct admCmdDesc;

// Creates "Reclamation.Analysis" when missing and, with `deleteOld`,
// deletes its rows (a set `*cancel` stops that): 0, 14, 19.
int imPrepareReclaimTables(int deleteOld, int* cancel);
// One suspect (category 0 DEFINITE, 1 POSSIBLE; audit state 0 identified, 1
// marked damaged), in a transaction of its own: 0 (also when it is there
// already), 8 when the object no longer exists, 15, 16, 19.
int imInsertReclaimSuspect(uint32_t objIdLow, uint32_t objIdHigh, int category, int auditState);

// The SQL table RECLAIM_ANALYSIS.
constexpr int IM_RECLANALYSIS_DEGREE = 9;
extern const SqlColumnDesc imRECLANALYSIS_ColumnVect[IM_RECLANALYSIS_DEGREE];
extern const SqlIndexDesc imRECLANALYSIS_IndexVect[3];
int imRECLANALYSIS_Open(void* userData, void* context, void** cursor);
int imRECLANALYSIS_Reset(void* cursor, void* context, SqlValue** startKey, int count, int inclusive);
int imRECLANALYSIS_Fetch(void* cursor, void* context, SqlValue** row);
void imRECLANALYSIS_Close(void* cursor, void* context);

// DELETE RECLAIM nodes [FILESPACE=] [FILETYPE=] [CATEGORY=] [STATE=],
// REMOVE RECLAIM id [DELOBJECT=YES|NO], CLEANUP RECLAIM [FORCE=YES|NO]: a
// CommandRC code.
int imDeleteReclaim(admCmdDesc* command);
int imRemoveReclaim(admCmdDesc* command);
int imCleanupReclaim(admCmdDesc* command);
int imDeleteReclaimThread(void* control);
int imCleanupReclaimThread(void* control);
