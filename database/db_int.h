// Internals of the database engine shared by its files: the database anchor
// DBV (anchor slot 6) with its restart record, the transaction descriptors
// and their table, the allocation state, the layout of the database's log
// records and the record-action table. Only the engine's sources include
// this header. See database/README.md ("Database anchor and start-up",
// "Database transactions", "Database log records", "Page allocation").
#pragma once

#include <cstdint>

#include "database/db.h"
#include "database/log.h"
#include "database/lvm_int.h"
#include "kernel/date.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"

// ===========================================================================
// Little-endian fields and Lsn arithmetic of database pages and records
// ===========================================================================

// The same encoding as the volume manager's fixed area.
inline void DbPut16(unsigned char* p, uint32_t v) { lvm::Put16(p, v); }
inline void DbPut32(unsigned char* p, uint32_t v) { lvm::Put32(p, v); }
inline uint16_t DbGet16(const unsigned char* p) { return lvm::Get16(p); }
inline uint32_t DbGet32(const unsigned char* p) { return lvm::Get32(p); }
// An Lsn as 8 bytes, low word first.
inline void DbPutLsn(unsigned char* p, Lsn lsn) {
  DbPut32(p, lsn.lo);
  DbPut32(p + 4, lsn.hi);
}
inline Lsn DbGetLsn(const unsigned char* p) { return Lsn{DbGet32(p), DbGet32(p + 4)}; }
inline uint64_t DbLsnValue(Lsn lsn) { return (static_cast<uint64_t>(lsn.hi) << 32) | lsn.lo; }
inline bool DbLsnIsZero(Lsn lsn) { return lsn.lo == 0 && lsn.hi == 0; }
// -1, 0 or 1: a below, equal to or above b (high word first, unsigned).
inline int DbCmpLsn(Lsn a, Lsn b) {
  uint64_t x = DbLsnValue(a), y = DbLsnValue(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}
// A Tsn as 12 bytes: node, high, low, each little-endian.
inline void DbPutTsn(unsigned char* p, const Tsn& tsn) {
  DbPut32(p, tsn.node);
  DbPut32(p + 4, tsn.high);
  DbPut32(p + 8, tsn.low);
}
inline Tsn DbGetTsn(const unsigned char* p) { return Tsn{DbGet32(p), DbGet32(p + 4), DbGet32(p + 8)}; }
// Two Tsns name the same transaction when their high and low words agree.
inline bool DbSameTsn(const Tsn& a, const Tsn& b) { return a.high == b.high && a.low == b.low; }

// ===========================================================================
// The database restart record (restart slot 2 of the volume manager)
// ===========================================================================

constexpr int DB_RESTART_SLOT = 2;
constexpr int DB_RESTART_RECORD_LENGTH = 72;
constexpr int DB_RESTART_VERSION = 1;
constexpr int DB_VERSION_ID = 13;

// The working copy; on the volume it is 72 bytes, little-endian: recVersId 0,
// recLen 2, installId 4, dbVersId 8, fmtCapacity 12, capacity 16,
// newCapacity 20, fmtDate 24, resizeDate 28, ckptLsn 32, reserved 40-71.
struct DbRestartRecord {
  uint16_t recVersId;
  uint16_t recLen;
  uint32_t installId;
  uint32_t dbVersId;
  int32_t fmtCapacity;
  int32_t capacity;
  int32_t newCapacity;
  uint32_t fmtDate;
  uint32_t resizeDate;
  Lsn ckptLsn;
};

void DbEncodeRestartRecord(const DbRestartRecord& record, unsigned char bytes[DB_RESTART_RECORD_LENGTH]);
void DbDecodeRestartRecord(const unsigned char bytes[DB_RESTART_RECORD_LENGTH], DbRestartRecord* record);
// Writes DBV's working copy to slot 2: 0, or the volume manager's code.
int DbWriteRestartRecord();

// ===========================================================================
// Database log records
// ===========================================================================

// DbLogRecHdr, 56 bytes.
constexpr int DB_LOGREC_HDR_SIZE = 56;
constexpr int DB_LOGREC_OFF_TYPE = 0;
constexpr int DB_LOGREC_OFF_FLAGS = 1;
constexpr int DB_LOGREC_OFF_VERSION = 2;
constexpr int DB_LOGREC_OFF_TSN = 4;
constexpr int DB_LOGREC_OFF_ACTION = 16;
constexpr int DB_LOGREC_OFF_PAGE = 20;
constexpr int DB_LOGREC_OFF_PREVLSN = 24;
constexpr int DB_LOGREC_OFF_UNDONEXTLSN = 32;
constexpr int DB_LOGREC_OFF_UPDTLSN = 40;
constexpr int DB_LOGREC_OFF_COUNT = 48;
// The largest database log record.
constexpr int DB_LOGREC_MAX = 6144;
// The older header form: 40 bytes.
constexpr int DB_OLD_LOGREC_HDR_SIZE = 40;

// flags
constexpr uint8_t DBLOGREC_REDO = 0x80;
constexpr uint8_t DBLOGREC_UNDO = 0x40;
constexpr uint8_t DBLOGREC_NEWHDR = 0x02;
constexpr uint8_t DBLOGREC_MOVED = 0x01;

// Record types.
enum DbLogRecType {
  DBLOGREC_UPDATE = 1,
  DBLOGREC_COMPENSATION = 2,
  DBLOGREC_PREPARE = 3,
  DBLOGREC_END = 4,
  DBLOGREC_ENDNTA = 5,
  DBLOGREC_BEGINCKPT = 6,
  DBLOGREC_ENDCKPT = 7,
  DBLOGREC_TRANS = 8,
  DBLOGREC_LSNMAP = 9,
  DBLOGREC_DEALLOCPAGE = 10,
  DBLOGREC_DIRTYPAGE = 11,
  DBLOGREC_IMAGECOPYSERIES = 12,
  DBLOGREC_IMAGECOPYVOLUME = 13,
};
constexpr int DB_TRANS_RECORD_SIZE = 40;
constexpr int DB_LSNMAP_RECORD_SIZE = 32;
constexpr int DB_DEALLOC_LIST_RECORD_SIZE = 20;

// Header fields of a record in a byte buffer.
inline int DbRecType(const unsigned char* r) { return r[DB_LOGREC_OFF_TYPE]; }
inline int DbRecFlags(const unsigned char* r) { return r[DB_LOGREC_OFF_FLAGS]; }
inline int DbRecAction(const unsigned char* r) { return static_cast<int16_t>(DbGet16(r + DB_LOGREC_OFF_ACTION)); }
inline int32_t DbRecPage(const unsigned char* r) { return static_cast<int32_t>(DbGet32(r + DB_LOGREC_OFF_PAGE)); }
inline Lsn DbRecPrevLsn(const unsigned char* r) { return DbGetLsn(r + DB_LOGREC_OFF_PREVLSN); }
inline Lsn DbRecUndoNextLsn(const unsigned char* r) { return DbGetLsn(r + DB_LOGREC_OFF_UNDONEXTLSN); }
inline Lsn DbRecUpdtLsn(const unsigned char* r) { return DbGetLsn(r + DB_LOGREC_OFF_UPDTLSN); }
inline uint32_t DbRecCount(const unsigned char* r) { return DbGet32(r + DB_LOGREC_OFF_COUNT); }
inline Tsn DbRecTsn(const unsigned char* r) { return DbGetTsn(r + DB_LOGREC_OFF_TSN); }

// Fills a header as dbInitLogRecHdr does and sets type, flags and action.
void DbBuildLogRecHdr(unsigned char hdr[DB_LOGREC_HDR_SIZE], int type, int flags, int action, int32_t page,
                      Lsn updtLsn, Lsn undoNextLsn, uint32_t count);

// ===========================================================================
// Transaction descriptors
// ===========================================================================

constexpr int DB_TXN_SHARED_BUCKETS = 16;

struct DbSavePoint {
  Lsn lastLsn;              // the transaction's lastLsn at the savepoint
  int32_t nestedTopAction;  // 1: the savepoint brackets a nested top action
  int32_t openCount;        // the transaction's open instances of this savepoint
};
constexpr int DB_INLINE_SAVEPOINTS = 5;  // entries 0 to 4 live in the descriptor

// Restart analysis reads pending frees from the log (DeallocPage list
// records); an entry's `listed` tells what the log said of it since:
// DB_DEALLOC_LISTED the list record is the transaction's latest record,
// DB_DEALLOC_ENDED the EndNTA right behind it followed (the free commits at
// restart); 0 otherwise (frees of the running server, and listed frees the
// transaction went on from: a checkpoint's listing, or that of a nested top
// action whose EndNTA never reached the log).
enum DbDeallocListed { DB_DEALLOC_LISTED = 1, DB_DEALLOC_ENDED = 2 };

// A page freed by a transaction and not yet committed.
struct dbDealloc {
  dbDealloc* next;
  int32_t savePoint;  // savepoint number at the free
  uint32_t pageAddr;
  int32_t listed;  // DbDeallocListed, or 0
};

// One moved record of a transaction (log compression).
struct DbLsnMap {
  DbLsnMap* next;
  Lsn oldLsn;
  Lsn newLsn;
};

struct dbTxnDesc {
  char eyeCatcher[8];  // "DBTXDESC"
  dbTxnDesc* hashNext;
  dbTxnDesc* hashPrev;
  tmTxnDesc* tid;
  Tsn tsn;
  PackedDate startTime;
  time_t startSeconds;  // the same moment on the program's clock
  uint8_t valid;
  uint8_t inRollback;
  uint8_t endNTA;
  uint8_t state;  // 2; 1 in doubt (restart)
  int32_t index;  // slot in txnTable
  XLatch latch;
  int32_t latchCount;
  ConditionHandle latchCountCondition;
  uint8_t backupTxn;
  uint8_t deallocLatchHeld;
  uint8_t commitUnforced;  // dbCommitUnforced: the prepare need not wait for the force
  int creatorThread;
  int32_t totLogRecs;
  int32_t totLogBytes;
  int32_t undoLogRecs;
  int32_t undoLogBytes;
  int32_t logReserve;
  int32_t pageReserve;
  DbLsnMap* lsnMapList;
  uint8_t logWriter;
  Lsn minLsn;
  Lsn maxLsn;
  Lsn lastLsn;
  Lsn undoNextLsn;
  int32_t savePointNum;
  DbSavePoint* savePointPtr;  // savePointInline or an allocated array
  DbSavePoint savePointInline[DB_INLINE_SAVEPOINTS];
  int32_t savePointCapacity;  // highest index of an allocated array; 0 inline
  int savePointOwner;
  uint8_t savePointWaiter;
  ConditionHandle savePointCondition;
  uint8_t ntaActive;
  ConditionHandle ntaCondition;
  uint8_t ntaOwnerSet;
  int ntaOwner;
  dbDealloc* deallocList;  // newest first
  void* objList;           // created and destroyed objects
  void* openList;          // open object instances, newest first
  // The shared (not private) instances by object, at most one an object:
  // an open finds the transaction's instance without a walk of the list.
  DbOpenInstance* sharedOpen[DB_TXN_SHARED_BUCKETS];
  dbTxnDesc* freeNext;     // on the free descriptor list
};

constexpr int DB_TXN_TABLE_START = 64;
constexpr int DB_TXN_HASH_BUCKETS = 256;

// ===========================================================================
// Temporary segments
// ===========================================================================

constexpr int DB_TEMP_SLOTS_PER_SEG = 64;
constexpr int DB_TEMP_SLOT_PAGES = 16;

struct DbTempSeg {
  DbTempSeg* next;
  int32_t segNum;     // the SMP number of the range
  int32_t allocCount; // slots in use
  uint8_t allocMap[DB_TEMP_SLOTS_PER_SEG];
};

// ===========================================================================
// DBV
// ===========================================================================

constexpr int DB_SMP_PAGES = 1024;
// Space map page fields: smpNum, zeroBits, lowZero, the allocation map and
// the backup-change map (bit 0 the most significant bit of the first byte).
constexpr int DB_SMP_OFF_NUM = 40;
constexpr int DB_SMP_OFF_ZEROBITS = 44;
constexpr int DB_SMP_OFF_LOWZERO = 48;
constexpr int DB_SMP_OFF_ALLOCMAP = 72;
constexpr int DB_SMP_OFF_ICMAP = 200;
constexpr int DB_SMP_MAP_BYTES = 128;

struct DbVars {
  MutexHandle mutex;
  DbRestartRecord restart;
  XLatch restartLatch;
  uint8_t inRecovery;
  uint8_t restoreInProgress;
  uint8_t ckptEnabled;

  // Transaction table.
  int32_t txnDescCount;
  int32_t txnDescMaxFree;
  dbTxnDesc* freeTxnList;
  int32_t freeTxnCount;
  int32_t txnCount;
  int32_t updateTxnCount;
  uint8_t txnsBlocked;
  ConditionHandle txnsBlockedCondition;
  dbTxnDesc** txnTable;
  int32_t txnTableSize;
  dbTxnDesc** txnHash;  // DB_TXN_HASH_BUCKETS ring heads

  // Allocation state.
  XLatch allocLatch;
  Latch deallocLatch;
  int32_t smpCount;
  int32_t smpHint;
  int32_t smpHigh;
  int32_t freePages;
  int32_t lwmFreePages;
  int32_t minFreePages;
  int32_t pageReserve;
  int32_t numTempSegs;
  int32_t tempSlotsUsed;
  int32_t tempPageReserve;
  DbTempSeg* tempSegs;
  int32_t utilThreshold;  // percent, message 362
  uint8_t allocReady;     // DbAllocInit built the state

  uint8_t opInProgress;

  // Log space accounts.
  int32_t undoLogRecs;
  uint64_t undoLogBytes;
  int32_t logReserve;
  uint64_t logReservePerTxn;
  int32_t logCompressMaxRecs;
  int32_t logCompressReserve;

  // Checkpoint control.
  int64_t ckptInterval;
  int64_t ckptLogBytes;
  uint8_t ckptWanted;
  ConditionHandle ckptWantedCondition;
  uint8_t ckptInProgress;
  uint8_t ckptCompleted;
  ConditionHandle ckptCompletedCondition;
  uint8_t logReclaimActive;
  ConditionHandle logReclaimCondition;
  uint8_t logWritesBlocked;
  ConditionHandle writesResumedCondition;
  ConditionHandle writersGoneCondition;
  uint8_t ckptThreadRunning;  // the checkpoint thread runs
  uint8_t ckptThreadStop;     // asked to end (halt, tests)
  int64_t ckptCount;          // checkpoints completed since the start
  uint8_t logCompressActive;  // a compression moves records: no checkpoint begins

  // Ended transactions.
  Statistic txnDuration;
  Statistic txnLogRecs;
  Statistic txnLogBytes;

  uint8_t logFullWait;
  dbTxnDesc* logFullTxn;

  void* ICV;   // the database backup anchor; none until backup starts
  void* SPCV;  // the space trigger record; none until a trigger is defined

  int32_t txnDelayTime;  // ms, 0 to 1000
};

// DBV, or null (the storage agent, or before the engine start-up).
DbVars* DbAnchor();
// Creates DBV with its mutex, conditions and latches and reads the restart
// record from slot 2: 0, or -1 after a diagnostic (nothing left in slot 6).
int DbCreateAnchor();
// Frees DBV and everything hung off it (tests: no transaction may be
// active and no thread may use it).
void DbReleaseForTest();
// Drops the engine, the transaction manager, the log and the volume manager
// of the process without a flush, as a crash leaves the volumes, so that a
// later start begins from the volumes (tests, benchmarks).
void DbHaltForTest();

// ===========================================================================
// Transactions (database/db_txn.cpp)
// ===========================================================================

int DbTxnInit(int32_t txnDescMaxFree);
// All with the DBV mutex held.
dbTxnDesc* DbFindTxn(const Tsn& tsn);
dbTxnDesc* DbInsertTxn(tmTxnDesc* tid);
void DbDeleteTxn(dbTxnDesc* txn);
void DbLatchTxn(dbTxnDesc* txn);
void DbUnlatchTxn(dbTxnDesc* txn);
// Waits until nobody holds or waits for the descriptor's latch.
void DbWaitTxnIdle(dbTxnDesc* txn);
dbTxnDesc* DbTailTxn();
dbTxnDesc* DbCompressedTxn();
dbTxnDesc* DbUpdateTxn();
dbTxnDesc* DbMaxUndoTxn();
// The descriptor of the context's transaction, found under the mutex the
// caller holds; a missing one is a consistency failure with `code`.
dbTxnDesc* DbFindTxnOrAbort(tmTxnDesc* tid, const char* code);
// Each takes the DBV mutex itself.
void DbStopTxns();
void DbReStartTxns();
void DbMinScanLsn(Lsn* lsn);
void DbFinishNTA();
void DbFinishTxns();
// Undoes the transaction's records back to savepoint `savePoint`.
void NormalUndo(dbTxnDesc* txn, int savePoint);

// ===========================================================================
// Log records (database/db_log.cpp)
// ===========================================================================

// The write path for a caller that holds the transaction's latch: 0, or 2
// when the log stays full (nothing written, nothing changed).
int DbWriteLogRecord(dbTxnDesc* txn, const void* record, int length, Lsn* lsn);
int DbWriteLogRecordV(dbTxnDesc* txn, const void* const* pieces, const int* lengths, int count, Lsn* lsn);
// Reads one record of the transaction into `record` (DB_LOGREC_MAX bytes):
// its length.
int DbReadLogRecord(dbTxnDesc* txn, Lsn lsn, unsigned char* record);
int DbConvertOldLogRecord(Lsn lsn, unsigned char* record, int length);
void DbTrLogRecord(Lsn lsn, const unsigned char* record, int length, int written);
void DbTrLogRecordV(Lsn lsn, const void* const* pieces, const int* lengths, int count, int written);
// Hands DBV's undo account to the recovery log again (mutex held).
void DbReserveUndoAccount(DbVars* dbv);
// The moved-record map of a transaction (log compression).
void DbDeleteMappedLsns(dbTxnDesc* txn);

// ===========================================================================
// Allocation hooks of the transactions (database/db_alloc.cpp)
// ===========================================================================

void DbPrepareDealloc(dbTxnDesc* txn, int savePoint);
void DbCommitDealloc(dbTxnDesc* txn, int savePoint);
void DbAbortDealloc(dbTxnDesc* txn, int savePoint);
void DbDeallocCheckpoint(dbTxnDesc* txn);
void DbLoadDeallocPage(const unsigned char* record);
void DbDiscardDeallocPage(dbTxnDesc* txn, uint32_t pageAddr);
// Restart analysis, at each record of `txn` after its list records: an
// EndNTA commits the frees listed right before it, any other record leaves
// them to the undo.
void DbSettleListedDeallocs(dbTxnDesc* txn, bool endNta);
// Restart: commits the frees whose EndNTA the analysis found.
void DbCommitEndedDeallocs(dbTxnDesc* txn);
int DbFormatSpaceMapPage(int32_t smpNum, void* page);
// Reads every space map page: 0, DB_START_PAGE_DAMAGED after message 7871,
// or -1.
int DbAllocInit(int repair);
void DbAllocExtend(int32_t ranges);
int DbAllocReduce(int32_t ranges);
int32_t DbGetMaxReduce();

// Redo handlers: the record and the latched frame of its page (the caller
// sets pageLsn). Undo handlers: the transaction context, the record's Lsn
// and the record; they latch and log themselves.
void DbRedoAllocPage(const unsigned char* record, int length, unsigned char* page);
void DbRedoDeallocPage(const unsigned char* record, int length, unsigned char* page);
void DbRedoInitPage(const unsigned char* record, int length, unsigned char* page);
void DbRedoResetPage(const unsigned char* record, int length, unsigned char* page);
void DbUndoAllocPage(tmTxnDesc* tid, Lsn lsn, const unsigned char* record, int length);
void DbUndoInitPage(tmTxnDesc* tid, Lsn lsn, const unsigned char* record, int length);
void DbUndoResetPage(tmTxnDesc* tid, Lsn lsn, const unsigned char* record, int length);

// ===========================================================================
// The record-action table (database/db_actions.cpp)
// ===========================================================================

typedef void (*DbRedoHandler)(const unsigned char* record, int length, unsigned char* page);
typedef void (*DbUndoHandler)(tmTxnDesc* tid, Lsn lsn, const unsigned char* record, int length);

struct DbActionEntry {
  const char* name;
  DbRedoHandler redo;
  DbUndoHandler undo;
};
constexpr int DB_ACTION_COUNT = 34;
// The row of an action code, or null for a code outside the table.
const DbActionEntry* DbActionRow(int action);

// Allocation actions.
enum DbAllocAction {
  DB_ACTION_ALLOCPAGE = 1,
  DB_ACTION_DEALLOCPAGE = 2,
  DB_ACTION_INITPAGE = 3,
  DB_ACTION_RESETPAGE = 4,
};

// ===========================================================================
// Services of components that are built later
// ===========================================================================

// The objects of a transaction (object directory).
void DbCloseObjects(dbTxnDesc* txn, int commit, int savePoint);
// The open-instance counts of the object hash, and a walk over every
// descriptor of it (the caller holds the DBV mutex).
int DbOpenObjectCount();
int DbOpenObjectMaxFree();
void DbWalkObjects(void (*visit)(dbObjDesc* desc, void* arg), void* arg);
void DbCommitObjects(dbTxnDesc* txn, int savePoint);
void DbAbortObjects(dbTxnDesc* txn, int savePoint);

// ===========================================================================
// Restart recovery and the trace of records (database/db_recovery.cpp)
// ===========================================================================

// The formatter of an action's record body: appends at most `room` bytes
// to `text` and returns the characters written.
typedef int (*DbActionFormatter)(const unsigned char* record, int length, char* text, int room);
struct DbActionTrace {
  DbActionFormatter fmt;
  const char* name;
};
// The trace row of an action code, or null outside 0 to 33.
const DbActionTrace* DbActionTraceRow(int action);
// The name of a record type; "Unknown" for 0 and every type above 13.
const char* DbRecTypeName(int type);
// One record as text into `text` (256 bytes); returns `text`.
char* DbFmtLogRecord(const unsigned char* record, int length, char* text);
// The three passes over the log at start-up; every other failure ends the
// process. `readMode` is handed to the volume manager after the redo pass.
// Returns the amount of work it did (records redone and undone): 0 when the
// database was consistent already; -1 after message 7871 when a page to
// redo failed its read check.
int DbRestartRecovery(int readMode);
// Tests: restart recovery reads the log in two passes (analysis, then redo)
// instead of one forward pass after the checkpoint's end.
void DbRecoveryTwoPassesForTest(bool twoPasses);
// The passes over the log the last restart recovery made: 1 (analysis to
// the checkpoint's end, then one forward pass) or 2.
int DbRecoveryPassesForTest();

// ===========================================================================
// Checkpoints and log compression (database/db_checkpoint.cpp)
// ===========================================================================

// With the DBV mutex held and the descriptor latched, returns in the same
// state: 0 when the caller may ask for its log space again, -1 when none
// could be reclaimed.
int ReclaimLogSpace(dbTxnDesc* txn);
// Moves the oldest transaction's records to the log head: 0, or -1 when
// compression is not possible. Called without the DBV mutex.
int CompressLog();
DbLsnMap* AllocLsnMapDesc();
void FreeLsnMapDesc(DbLsnMap* entry);
// The map entry of `lsn` in the transaction's list, or null.
DbLsnMap* FindRemap(dbTxnDesc* txn, Lsn lsn);
// One LsnMap record per entry; *lsn the last one's (0 for none).
void DumpTxnLsnMap(const Tsn& tsn, const DbLsnMap* list, Lsn* lsn);
// An LsnMap record read by restart analysis.
void DbLoadLsnMap(const unsigned char* record);
int DbCheckpointThread(void* unused);
// Starts the checkpoint thread: 0, or -1 after a diagnostic.
int DbStartCheckpointThread();
// Asks the checkpoint thread to end and waits until it has (after the
// checkpoint under way).
void DbStopCheckpointThread();
// The empty root node of the object directory "$Object_Directory$" (3
// columns, 1 key column, no partition column) in a zeroed page: 0.
int tbMakeDirectoryRoot(void* page);
// The space trigger agent re-checks the utilisation (space triggers).
void spcSignalTriggerAgent();
// Tests: waits up to `timeoutMs` for the expansion thread to end (0, or -1
// when it still runs); whether the hard limit stopped a kind; removes both
// triggers, waits for the threads and frees SPCV.
int SpcWaitIdleForTest(int timeoutMs);
int SpcMaxMaxReachedForTest(int kind);
void SpcReleaseForTest();

// ===========================================================================
// Start-up (database/db_anchor.cpp)
// ===========================================================================

// The engine start-up of the server role, run by dbInit: the volume manager
// and the recovery log when they are not running, DBV, the buffer pool, the
// transaction table, the settling of an interrupted resize, the allocation
// state, the objects, restart recovery (the database volume then read in
// `lvmReadMode`), the mounted objects, the local table backend and the
// checkpoint thread (database/README.md). 0, or -1 after a diagnostic.
int DbStartEngine(int bufferPoolPages, int checkpointBytes, int lvmReadMode);
// Test hook: called, when set, at the steps of an extend and a reduce that
// a crash can split: "extend-target" (target record written), "extend-volume"
// (volume grown), "extend-maps" (new space maps synced), "extend-commit"
// (volume committed, result record not yet written), "reduce-target" and
// "reduce-commit" (the same for a reduce).
extern void (*DbResizeStepHook)(const char* step);
// Settles a resize that the restart record shows unfinished (inRecovery
// set): 0, or -1 after a diagnostic.
int DbRecoverResize();
// Undoes an extend whose target is in newCapacity; completes a reduce
// whose target is in newCapacity: 0, or -1 after a diagnostic.
int DbRecoverFromExtend();
int DbRecoverFromReduce();
// Records that a format and load of the database is needed: 0 or -1.
int DbSetFormatLoadNeeded();
