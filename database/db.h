// db: the database service seen by the rest of the program. Its entry point
// dbInit, and the registry of the column counts of every catalogue table,
// which each component that keeps tables fills with its list. The rest of the
// engine's start-up is the server role's. See database/README.md. Each part
// of the database service keeps its declarations in a section of its own.
#pragma once

#include <cstdint>

// ===========================================================================
// Service entry and table column registry
// ===========================================================================

// One pair of a component's registration list: a table name, which must live
// as long as the process (the registry keeps the pointer), and the table's
// number of columns.
struct DbTableCols {
  const char* tableName;
  int32_t numCols;
};

// The shape of every component's column-count function: the number of pairs,
// with the address of the component's list in *list (null when it has none).
typedef int (*DbColumnCountFunc)(const DbTableCols** list);

// The entry point of the database service. `startType`: 0 from the server
// start-up and from FORMAT and LOADFORMAT, 1 from the emergency extend and
// the roll-forward restore, 2 from the point-in-time restore. The five
// start-up settings and `reserved` are not used here. A non-zero
// `skipColumnCheck` (the seventh argument) sets the process-wide flag
// skipColumnCheck. `utilityStart` is 1 from the server start-up in its utility
// start mode and from both restore paths, else 0. Registers every
// component's column counts and returns 0.
int dbInit(int startType, int bufferPoolPages, int checkpointBytes, int mirrorWriteMode, int mirrorReadMode,
           int otherSetting, int skipColumnCheck, int reserved, int utilityStart);

// Set to 1 by dbInit when asked to skip the column check; never cleared.
extern int skipColumnCheck;

// Registers the lists of all components, in the order of the table that
// dbSetColumnCountLists handed over, with TbSetTableCols. dbInit calls it;
// the database dump calls it again, and the later entries then hide the
// earlier ones.
void DbInitColumnCounts();

// Hands the registry the components' column-count functions, in the order
// of the column check; the table (which the registry keeps by reference, so
// it must live as long as the process) replaces the one before, which is
// returned (with its length in *countBefore, when not null). The start-up
// floor hands over the table of every component (startup/README.md,
// "Layering"); the registry itself names none.
const DbColumnCountFunc* dbSetColumnCountLists(const DbColumnCountFunc* lists, int count, int* countBefore);

// The database service's own list: "$Object_Directory$" with 3 columns.
int dbGetColumnCounts(const DbTableCols** list);

// Adds a table's column count at the head of its bucket (the name is kept by
// reference). A registry entry that cannot be allocated stops the process.
void TbSetTableCols(const char* tableName, int numCols);
// The column count of the newest entry with exactly this name (a
// case-sensitive comparison), or 0 when the name was never registered.
int TbGetTableCols(const char* tableName);

// ===========================================================================
// Database calls of the stand-alone utility modes
// ===========================================================================

// Formats a new database on the installed volumes: 0, or non-zero.
int dbFormat();
// Extends the database by `megabytes`: 0, with the number of the background
// process that does it in *processNumber (0 when it was done at once); 3 no
// memory; 4 no thread; 30 another database operation in progress; 31 no
// space; 33 output error; other values on failure.
int dbExtend(int megabytes, int32_t* processNumber);
// Gives up the last whole partitions of (megabytes + 3) / 4: 0; 5
// inconsistent, a negative size or a volume manager failure; 30 another
// operation in progress; 32 the pages cannot be given up.
int dbReduce(int megabytes, int32_t* processNumber);

// Off-line diagnostic scans of the checkpoints and of `pages` pages of the
// activity log: 0 or 4.
int dbMapCkpts();
int dbReadActlog(int pages);

// ===========================================================================
// Calls of the recovery log's space control and diagnostics into the database
// ===========================================================================

struct OutputStream;
struct Tsn;
// Finds what pins the oldest log records and, with `cancel`, cancels it;
// prints only when `quiet` is 0. A result of the pinning table (90 nothing).
int dbShowLogPinned(OutputStream* stream, int cancel, int quiet);
// Shows one database log record; returns the transaction that wrote it.
Tsn dbShowLogRecord(OutputStream* stream, const unsigned char* record, int quiet);

// ===========================================================================
// Diagnostics of the database (server role)
// ===========================================================================
// SHOW displays; each prints nothing without the database anchor. The page
// displays answer an address outside the database with their text.

void dbShowVars(OutputStream* stream);
void dbShowTxnTable(OutputStream* stream);
void dbShowTxnStats(OutputStream* stream);
// The rows of the object directory, read through the table interface in a
// transaction of its own (nothing when it cannot be opened).
void dbShowObjDir(OutputStream* stream);
void dbShowObjects(OutputStream* stream, int brief);
void dbShowOpenObjects(OutputStream* stream, int brief);
// `displayMode` is PrintStr's form.
void dbShowPage(OutputStream* stream, long page, int displayMode, int brief);
void dbShowRawPage(OutputStream* stream, long page);
void dbShowSpaceMapPage(OutputStream* stream, long page, int displayMode, int brief);
void dbShowSpaceMapPageBits(OutputStream* stream, long page, int bit);
// One page, or with `all` every allocated page; lines only when `quiet` is 0.
void dbShowPageLsn(OutputStream* stream, long page, int all, int quiet);
// Replaces the 4 bytes at `offset` (a multiple of 4, at most 4092) of a
// page when they equal `expected`, and writes the page to the volume at once
// (not logged): 0, or -1 after its text.
int dbSetRawPage(OutputStream* stream, long page, int offset, const unsigned char* expected,
                 const unsigned char* value);

// ===========================================================================
// Space triggers (server role)
// ===========================================================================

// Registers the trigger of kind 1 (database) or 2 (log): its full
// percentage, expansion percentage, the prefix of new volume files (at most
// 259 characters) and the maximum size in MB (0 or less: none). 0; 3 no
// memory; 4 the agent cannot be started; 4581 another kind or a longer
// prefix. The engine's anchor must exist.
int spcRegisterTrigger(int kind, int32_t fullPct, int32_t expansionPct, const char* prefix, int prefixLength,
                       int32_t maxSize);
// Removes the trigger of a kind: 0, or -1 for another kind.
int spcRemoveTrigger(int kind);
// 1 when a trigger is defined.
int SpcIsTriggerDefined();
// 1 when the trigger of the kind can act.
int spcIsTriggerEnabled(int kind);

// ===========================================================================
// Database anchor (server role)
// ===========================================================================
// Without the database anchor (the storage agent) every call below fails
// soft: see each one.

#include "database/log.h"

struct tmTxnDesc;
struct dbTxnDesc;

// One long database operation at a time; the caller holds the database
// mutex (DbLockAnchor). dbSetOpInProgress: 0, or 30 when one is running.
int dbSetOpInProgress();
void dbResetOpInProgress();
// Marks a dump in progress: 0; -1 when another database operation runs or
// there is no database. dbIndicateDumpComplete clears the mark (nothing
// without a database).
int dbIndicateDumpActive();
void dbIndicateDumpComplete();
// 1 once the engine's anchor is set up (the server role after dbInit), else 0.
int dbIsStarted();
// The clean halt of a started engine (the server role's stop): a full flush
// of the buffer pool, a checkpoint, the checkpoint thread ended, the log
// forced to its head and the volume manager halted. Its state stays in
// memory until the process ends. Nothing without the engine, and nothing
// more once HALT has halted the volume manager (no page can be written).
void dbHalt();
// 1 while restart recovery runs (or a resize is settled at start-up), else 0.
int dbInRecovery();
// The salvage start of DUMPDB (1) or the usual one (0): in a salvage start
// restart recovery leaves a page that fails its read check as it is (29121
// once a page), applies nothing to it and goes on, so that the dump can save
// every other page; the usual start stops there with 7871. The number of
// pages so left out by the last recovery.
void dbSetSalvageStart(int on);
int dbSalvageSkippedPages();
// The answer of a utility mode's database call when the engine is not
// started, after its diagnostic.
constexpr int DB_NOT_AVAILABLE = -2;
// The checkpoint interval is set at start-up: 0, nothing changes.
int dbSetCkptInterval(int32_t interval);
// Message 214 for every offline copy of the database volumes, in a
// transaction of its own: the transaction's result.
int dbReportVolExceptions();
// Used pages, the most pages ever used, pages a reduce could give back, and
// the buffer pool's frames, latch requests, hit and wait percentages. All 0
// without a database.
void dbQueryUsage(int32_t* usedPages, int32_t* maxUsedPages, int32_t* reduciblePages, uint32_t* frames,
                  uint32_t* latchRequests, double* hitPct, double* waitPct);
// Pages free for temporary segments, pages in temporary segments, pages in
// temporary slots in use.
void dbQueryTempUsage(int32_t* freeTempPages, int32_t* tempSegPages, int32_t* tempSlotPages);
void dbResetBufStats();
void dbResetMaxUtil();

// ===========================================================================
// Database log records and log space (server role)
// ===========================================================================

// The 56-byte header of update, compensation and end records: type, flags,
// version, action, count and the reserved words 0, page -1, the Lsns 0,
// tsn 0.
void dbInitLogRecHdr(void* header);
// Writes an update (type 1) or compensation (type 2) record whose first
// piece begins with the header for the context's transaction: 0, or 2 when
// the log stays full (nothing written, nothing changed). The record's Lsn in
// *lsn.
int dbLogWrite(tmTxnDesc* tid, const void* record, int length, Lsn* lsn);
int dbLogWriteV(tmTxnDesc* tid, const void* const* pieces, const int* lengths, int count, Lsn* lsn);
// Brackets a change whose undo is larger than one record: 0, or 2 when the
// log has no room for it.
int dbLogReserve(tmTxnDesc* tid);
void dbLogRelease(tmTxnDesc* tid);
// The log's reserve. In ROLLFORWARD mode only a database backup frees the
// log, so the log keeps room in reserve for the work that frees it: the
// writes of ordinary transactions are refused (log full, message 363) while
// that room is left. The threads of a database backup, of the start-up and
// of the commands that add log space take it. dbUseLogReserve(1) lets the
// calling thread's writes take the reserve until as many dbUseLogReserve(0)
// calls; DbLogReserveUse does both for a scope.
void dbUseLogReserve(int use);
struct DbLogReserveUse {
  DbLogReserveUse() { dbUseLogReserve(1); }
  ~DbLogReserveUse() { dbUseLogReserve(0); }
  DbLogReserveUse(const DbLogReserveUse&) = delete;
  DbLogReserveUse& operator=(const DbLogReserveUse&) = delete;
};
// Message 363 when ordinary work has no room left outside the reserve: 1
// then, else 0.
int dbReportLogReserve();
// Checkpoint requests; nothing without a database.
void dbForceCkpt();
void dbForceWaitCkpt();
// Writes every changed database page up to the current end of the log;
// nothing without a database.
void dbForceFlush();
// The smaller of the log head and the first Lsn of the oldest active
// transaction.
void dbFindCommitLsn(Lsn* lsn);
// A new recovery Lsn in the restart record: 0, or -1 (the old one kept).
int dbSetRecoveryLsn();
// Writes a BeginCkpt record (not forced): 0 with its Lsn, or -1.
int dbFormatRecoveryLsn(Lsn* lsn);
// Writes a fresh database restart record to slot 2: 0, or -1.
int dbFormatRestartRecord(int32_t capacity, Lsn ckptLsn);
// 1 when some active transaction has moved records, else 0.
int dbLogRecordsMoved();
// The backup's consistency point: the caller holds the database mutex
// across both (DbLockAnchor/DbUnlockAnchor).
void dbQuiesceLogWrites();
void dbResumeLogWrites();
void DbLockAnchor();
void DbUnlockAnchor();
// The delay before each database log write, in ms: 0, or -1 above 1000
// (the old delay kept).
int dbSetLogWriteDelay(int32_t milliseconds);

// ===========================================================================
// Database transactions (server role)
// ===========================================================================

// Joins the database to the transaction as participant 0: 0, or -1.
int dbParticipate(tmTxnDesc* tid);
// The participant callbacks: vote 0 commit or 2 read-only; the end.
int dbPrepareTxn(tmTxnDesc* tid, dbTxnDesc* txn);
void dbEndTxn(tmTxnDesc* tid, dbTxnDesc* txn, int abort);
// Lets the commit of the context's transaction go without waiting for its
// commit record to reach stable storage, for work that a later run redoes
// when a crash loses the commit: the record goes with the next force of the
// log (any later commit, a checkpoint, a full page). A transaction that has a
// bit vector open still waits: freed disk-storage blocks could be taken and
// written by another transaction before any force; so does one that creates
// or destroys a database object. Nothing when the database
// has not joined the transaction.
void dbCommitUnforced(tmTxnDesc* tid);
// Forces the recovery log to its head, so that every transaction committed
// so far, forced or not, survives a crash: for a process that reports its
// work done after commits that did not wait. Nothing without the engine.
void dbForceCommitted();
// Savepoints and nested top actions of the context's transaction.
void dbBeginSavePoint(tmTxnDesc* tid);
void dbCommitSavePoint(tmTxnDesc* tid);
void dbRollbackSavePoint(tmTxnDesc* tid);
void dbBeginNestedTopAction(tmTxnDesc* tid);
void dbEndNestedTopAction(tmTxnDesc* tid);
// Waits while another thread of the transaction runs a nested top action:
// 0, or -1 when the transaction has no database descriptor.
int DbCheckNTA(tmTxnDesc* tid, const char* file, int line);
// 1 when no transaction descriptor exists.
int dbIsIdle();
// 1 unless database updates are stopped (always 1 without a database).
int dbUpdatesAllowed();
// Stops every database update: 0, or -1 when update transactions do not
// drain (0 without a database). dbReleaseUpdateTxns lets them go on.
int dbQuiesceUpdateTxns();
void dbReleaseUpdateTxns();
// A copy of the table: its size and, per slot, the Tsn and lastLsn of an
// active writing transaction (zero elsewhere); the caller frees both tables
// with PK_FREE. 0, or -1 without memory.
int dbSnapTxnTable(int32_t* size, Tsn** tsnTable, Lsn** lsnTable);
void dbRegisterBackupTxn(tmTxnDesc* tid);
// Media recovery undo: the descriptor of an update record's transaction.
void dbInsertMediaRecTxn(Lsn lsn, const void* record);
// A restored database's media recovery (db_media.cpp), the engine started:
// the redo of one database log record of a backup on its page when the
// page is older than the record, and the undo of one record of a
// transaction that was active at the backup's consistency point, under
// `tid`. 0, or 6 after a diagnostic (a record that names a page outside
// the database, an action without the handler, or a redo record whose
// update Lsn is not the page's Lsn).
int dbMediaRedoRecord(Lsn lsn, const unsigned char* record, int length);
int dbMediaUndoRecord(tmTxnDesc* tid, Lsn lsn, const unsigned char* record, int length);
// The engine of a restore to the latest state: the anchor on the database
// restart record and the buffer pool, without restart recovery (which the
// next start runs): 0, or -1 after a diagnostic. Already started: 0.
int dbMediaRecoveryInit(int bufferPoolPages);
// The media redo of the current recovery log from `from` to its head: every
// database record with a redo action applied to its page as
// dbMediaRedoRecord does; `progress` (or none) is told the count of records
// read after every 4096. 0 with the count applied; 3 memory; 6 after a
// diagnostic.
typedef void (*DbMediaProgress)(int32_t recordsRead);
int dbMediaRedoLog(Lsn from, DbMediaProgress progress, int32_t* applied);

// ===========================================================================
// Page allocation (server role)
// ===========================================================================

// A run of temporary pages of a temporary table.
struct DbTempBlock {
  DbTempBlock* next;
  uint32_t firstPage;
  int32_t size;       // pages
  int32_t remaining;  // pages at the end not yet handed out
};

// A free page for the transaction in *pageAddr: 0; 1 no transaction or no
// space; 2 the log write failed.
int dbAllocPage(tmTxnDesc* tid, uint32_t* pageAddr);
// Logs the new image of a latched page: 0, or 2 when the log write failed.
int dbInitPage(tmTxnDesc* tid, uint32_t pageAddr, void* frame);
// Frees an exclusively latched page at commit: 0, or 2 (nothing changed).
int dbFreePage(tmTxnDesc* tid, uint32_t pageAddr, void* frame);
// Up to 16 temporary slots for a table whose last block is *lastBlock (null
// for none): 0 with the first new page in *firstPage and the first new
// block in *lastBlock (linked after the old last one); 1 no temporary
// segment can be had; 3 nothing could be allocated.
int dbAllocTemp(int wanted, uint32_t* firstPage, DbTempBlock** lastBlock);
void dbFreeTemp(DbTempBlock* firstBlock);
void dbFreeFrozen(DbTempBlock* firstBlock);
// Page reservations (16 pages each): 0, or 1 no transaction or no space.
int dbPageReserve(tmTxnDesc* tid);
void dbPageRelease(tmTxnDesc* tid);
int dbTempPageReserve();
void dbTempPageRelease();

// ===========================================================================
// Objects: the object directory and temporary objects (server role)
// ===========================================================================

constexpr int DB_MAX_OBJ_NAME_LEN = 29;
constexpr uint32_t DB_OBJ_DIRECTORY_ROOT = 2;  // root page of "$Object_Directory$"
constexpr int DB_OBJ_TYPE_STATE = 64;
constexpr int DB_OPEN_TYPE_STATE = 128;

// Codes of the object calls.
enum DbObjResult {
  DB_OBJ_OK = 0,
  DB_OBJ_NO_DB_SPACE = 1,
  DB_OBJ_NO_LOG_SPACE = 2,
  DB_OBJ_NO_MEMORY = 3,
  DB_OBJ_NAME_IN_USE = 10,
  DB_OBJ_NOT_FOUND = 11,
  DB_OBJ_IN_USE = 12,
  DB_OBJ_ALREADY_OPEN = 13,
};

struct Latch;
struct DbOpenInstance;

struct dbObjDesc {
  dbObjDesc* hashNext;
  dbObjDesc* hashPrev;
  dbObjDesc* txnNext;  // in the owning transaction's objList
  char name[DB_MAX_OBJ_NAME_LEN + 1];
  uint8_t objType;  // 2 table, 3 bit vector
  int32_t homePage;
  uint8_t created;
  uint8_t destroyed;
  uint8_t temp;
  uint8_t frozen;
  int16_t savePoint;
  void* latch;  // the object latch (ObjLatch, db_object.cpp)
  DbTempBlock* tempBlocks;
  tmTxnDesc* tid;  // of the pending creation or destruction
  DbOpenInstance* openList;
  // The table layer's sort order of the key columns (null: all ascending);
  // it keeps the array alive as long as the descriptor.
  const int* sortOrder;
  unsigned char typeState[DB_OBJ_TYPE_STATE];
};

struct DbOpenInstance {
  char magic[8];  // "DBOPNOBJ"
  DbOpenInstance* objNext;
  DbOpenInstance* objPrev;
  DbOpenInstance* txnNext;
  DbOpenInstance* txnPrev;
  DbOpenInstance* sharedNext;  // the transaction's hash chain of shared instances
  tmTxnDesc* tid;
  int16_t savePoint;
  uint8_t isPrivate;
  dbObjDesc* objP;
  unsigned char typeState[DB_OPEN_TYPE_STATE];
};

// Builds the name hash with the directory's own descriptor: 0, or -1.
int DbObjInit(int32_t openObjMaxFree);
// The result of the engine's start when a page that the start reads (a space
// map page, a page of the object directory) was found damaged: message 7871
// has named the page and its volume, and no caller adds a diagnostic of its own.
constexpr int DB_START_PAGE_DAMAGED = 18;

// Loads the directory's rows into descriptors: 0, DB_START_PAGE_DAMAGED
// after message 7871, or 3.
int DbMountObjects();
// Frees every descriptor and instance (tests, after the engine's end).
void DbObjTerm();
// The table layer's close action of the table object type: called for each
// open instance of a table before it is freed (dbCloseObject, the end of its
// transaction or savepoint, DbObjTerm), under the database mutex, so it must
// not take that mutex. Null (the default): none.
using DbObjCloseAction = void (*)(DbOpenInstance* instance);
void DbSetTableCloseAction(DbObjCloseAction action);
// Formats page 2 as the empty root of the object directory in `page` (a
// frame or a format buffer).
void DbFormatObjectDirectory(void* page);
int dbCreateObject(tmTxnDesc* tid, const char* name, int objType, int32_t homePage, dbObjDesc** out);
int dbDestroyObject(tmTxnDesc* tid, const char* name, dbObjDesc** out);
int dbOpenObject(tmTxnDesc* tid, const char* name, int isPrivate, DbOpenInstance** out);
void dbCloseObject(tmTxnDesc* tid, DbOpenInstance* instance);
void dbObjXLatch(DbOpenInstance* instance);
void dbObjSLatch(DbOpenInstance* instance);
void dbObjUnlatch(DbOpenInstance* instance);
int dbCreateTempObject(int objType, dbObjDesc** out);
int dbOpenTempObject(dbObjDesc* desc, DbOpenInstance** out);
void dbSetTempObjName(dbObjDesc* desc, const uint32_t* number);
void dbFreezeTempObject(dbObjDesc* desc);
void dbThawTempObject(dbObjDesc* desc);
int dbDestroyTempObject(dbObjDesc* desc);
// The committed or own-pending descriptor of a name, under the database
// mutex (tests and the table layer's mount): null when none.
dbObjDesc* DbFindObject(const char* name);
// The descriptor whose destruction `tid` has pending (the undo of the
// transaction's own changes to the table before it destroyed it), or null;
// and the object latch of a descriptor.
dbObjDesc* DbPendingDestroy(tmTxnDesc* tid, const char* name);
void DbObjDescXLatch(dbObjDesc* desc);
void DbObjDescUnlatch(dbObjDesc* desc);

// ===========================================================================
// The engine's state as its neighbours read it (database/db_anchor.cpp)
// ===========================================================================

// Whether the context's transaction runs a nested top action (false without
// the engine or a transaction).
bool dbNestedTopActionActive(tmTxnDesc* tid);
// The number of space-map pages of the database (0 without the engine).
int32_t dbGetSmpCount();
// Sets the checkpoint interval (log bytes) and returns the one in force
// before; without the engine nothing is set and 0 is returned.
int64_t dbExchangeCkptInterval(int64_t interval);

// Tests: called at named points of the engine's work ("split" in the middle
// of a B-tree split, "checkpoint" between a checkpoint's begin record and
// its end, "writer-batch" between the two halves of a buffer writer batch,
// "undo" after each record that restart's undo pass rolled back, "commit" at
// the prepare of a transaction that wrote, before its commit record), so that a
// crash test can kill the process there. Null in the program.
extern void (*DbKillPointHook)(const char* point);
inline void DbKillPoint(const char* point) {
  if (DbKillPointHook != nullptr) DbKillPointHook(point);
}
