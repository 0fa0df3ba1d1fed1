// Inside the disk bitfile store: its anchor, pool descriptors, copy
// descriptors, transaction part and the calls its files share
// (bitfile/README.md, "Disk store").
#pragma once

#include <cstdint>
#include <functional>

#include "bitfile/af_int.h"
#include "bitfile/bf_int.h"
#include "bitfile/df.h"
#include "kernel/date.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "storage/ss.h"
#include "storage/ss_records.h"
#include "table/tb.h"

struct TableHandle;
struct ColumnVector;

// ===========================================================================
// Tables and locks
// ===========================================================================

inline constexpr const char* kDfBitfiles = "DF.Bitfiles";
inline constexpr const char* kDfClusters = "DF.Clusters";
inline constexpr const char* kDfMigrCandidates = "DF.MigrCandidates";
inline constexpr const char* kDfMigrBitfiles = "DF.MigrBitfiles";
inline constexpr const char* kDfCachedBitfiles = "DF.CachedBitfiles";
inline constexpr const char* kDfSegments = "DF.Segments";
inline constexpr const char* kDfVolContents = "DF.Vol.Contents";
inline constexpr const char* kDfDamaged = "DF.Damaged";

constexpr uint32_t DF_LOCK_POOL = 47001;
constexpr uint32_t DF_LOCK_CLUSTER = 47002;
constexpr uint32_t DF_LOCK_BF_ROOT = 47051;
constexpr uint32_t DF_LOCK_BITFILE = 47052;

constexpr int32_t DF_STRATEGY = 10;
constexpr int DF_KIND_PRIMARY = 1;
constexpr int DF_KIND_CACHED = 2;

// ===========================================================================
// Records
// ===========================================================================

// A disk pool's cached attributes and occupancy (one per pool looked up).
struct dfPoolDesc {
  dfPoolDesc* next;
  int32_t stale;
  int32_t poolId;
  char name[BF_POOL_NAME_SIZE];
  int32_t nextPoolId;
  int32_t cache;
  int32_t highMig;
  int32_t lowMig;
  int32_t migProcesses;
  uint64_t capacity;
  int32_t migDelay;
  int32_t migContinue;
  int32_t makingSpace;  // threads now making space in the pool
  XLatch spaceLatch;
  ConditionHandle cond;
  int32_t migRunning;
  int32_t migInProgress;
  uint64_t occupancy;
  uint64_t highMigOcc;
  uint64_t lowMigOcc;
  // The last migration.
  uint64_t migBytes;
  PkTime migStart;
  uint32_t migElapsedMs;
  PackedDate migStartDate;
  uint32_t migLogFiles;
  uint32_t migPhysFiles;
  uint32_t migTxnsEnded;
  uint32_t migBatchAborted;
  uint32_t migWaitMs;
  uint32_t migProcessCount;
  uint32_t migProcessMs;
  uint32_t migFileTxnsStarted;
  uint32_t migFileTxnsAborted;
  // The last storage-pool backup.
  char bkTarget[BF_POOL_NAME_SIZE];
  PackedDate bkStartDate;
  uint32_t bkLogFiles;
  uint32_t bkPhysFiles;
  uint64_t bkBytes;
  uint32_t bkTxnsEnded;
  uint32_t bkBatchAborted;
  uint32_t bkElapsedMs;
  uint32_t bkWaitMs;
  uint32_t bkProcessCount;
  uint32_t bkProcessMs;
  uint64_t logOccupancy;
};

// A queued last-retrieval date update.
struct dfLastRtrv {
  dfLastRtrv* next;
  int32_t poolId;
  int32_t srvId;
  uint64_t bitfileId;
};

struct dfVars {
  dfPoolDesc* pools;
  int32_t migrationNeeded;
  ConditionHandle migrationCond;
  dfLastRtrv* lrFirst;
  dfLastRtrv* lrLast;
  int32_t lrBusy;
  ConditionHandle lrCond;
  int32_t agentRunning;  // the last-retrieve agent's thread is running
  int32_t stop;          // DfTerm asks the agent to end
  int32_t migrAgentRunning;  // the disk migration agent's thread is running
  int32_t migThreads;        // pool migration threads running
};

// One copy of a bitfile being created, copied, read or deleted.
struct dfBitfile {
  dfBitfile* next;
  int32_t srvId;
  uint64_t bitfileId;
  int32_t poolId;
  int32_t ck1;
  int32_t ck2;
  uint64_t bytesStored;
  uint64_t spaceUsed;
  PackedDate date;
  int16_t dataFormat;
  int32_t cached;
  int32_t aggregate;
  int32_t settleAtPrepare;
  int32_t aggrFiles;
  uint64_t aggrPhysSize;
  uint64_t aggrLogSize;
  // The stored copy's segments: one in place, a list for more.
  int32_t numSegs;
  SegmentDesc seg;
  SegmentDesc* segList;
  // The segments of the copy being written.
  int32_t numNewSegs;
  SegmentDesc newSeg;
  SegmentDesc* newSegList;
  int32_t newData;
};

// A pending change of a cluster's occupancy.
struct dfCluster {
  dfCluster* next;
  dfPoolDesc* pool;
  int32_t srvId;
  int32_t ck1;
  int32_t ck2;
  int32_t filesAdded;
  uint64_t physAdded;
  uint64_t logAdded;
  int32_t filesRemoved;
  uint64_t physRemoved;
  uint64_t logRemoved;
};

// The disk store's part of a bitfile transaction.
struct dfTxnDesc {
  dfBitfile* openBitfile;
  dfCluster* clusters;
  dfBitfile* newCopies;
};

// The contents query of a disk volume.
struct dfContentsQuery {
  int32_t volId;
  int32_t strategy;
  int32_t direction;  // 1 backwards
  int32_t damagedCheck;
  int32_t copiesCheck;
  // Results.
  int32_t serverId;
  uint64_t bitfileId;
  int32_t ck1;
  int32_t ck2;
  uint64_t bytesStored;
  int32_t segment;
  int32_t numSegs;
  PackedDate lastRtrv;
  int32_t cached;
  int damaged;
  int hasCopies;
  // The scans.
  tmTxnDesc* txn;
  TableHandle* bitfiles;
  TableHandle* contents;
  TableHandle* segments;
  uint64_t lastBitfile;
  int32_t haveLast;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
};

// The export query over the primary copies.
struct dfExportQuery {
  tmTxnDesc* txn;
  TableHandle* handle;
  int32_t poolId;
  int32_t serverId;
  int32_t ck1;
  int32_t ck2;
  uint64_t bitfileId;
  int32_t zero;
};

// ===========================================================================
// Anchor, pools, locks and look-ups (bitfile/df_anchor.cpp)
// ===========================================================================

dfVars* DfAnchor();
int DfInit();
// Tests: ends the last-retrieve agent's work and frees the anchor.
void DfTerm();
int DfGetPool(int32_t poolId, dfPoolDesc** descriptor);
int DfUpdatePool(dfPoolDesc* descriptor);
void DfNotifyPool(int32_t poolId);
int DfLockPool(tmTxnDesc* transaction, int32_t poolId, int mode);
void DfUnlockPool(tmTxnDesc* transaction, int32_t poolId);
int DfLockCluster(tmTxnDesc* transaction, int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2, int mode);
void DfUnlockCluster(tmTxnDesc* transaction, int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2);
int DfLockBfRootTracked(const char* file, int line, tmTxnDesc* transaction, int mode);
void DfUnlockBfRootTracked(const char* file, int line, tmTxnDesc* transaction);
int DfLockBitfile(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, int mode);
int DfTryLockBitfile(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, int mode);
// The stored size of bitfile (server id 0) `bitfileId` in the disk store,
// from its first DF.Bitfiles row, 0 when it has none: 0, 82 or 87.
// `descriptor` is passed through unread (bitfile/bf_exists.cpp).
int DfExistsBitfile(tmTxnDesc* transaction, const char* name, OutputStream* descriptor, uint64_t bitfileId,
                    uint64_t* size);
int32_t DfGetReclaimPriority(PackedDate date, uint64_t size);
int DfGetPrimaryPool(tmTxnDesc* transaction, int32_t srvId, const uint64_t* ids, int32_t count, uint64_t* bitfileId,
                     int32_t* poolId);
int DfQueryBitfile(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, dfBitfile** descriptor);
dfBitfile* DfAllocBitfile();
#define DfLockBfRoot(t, m) DfLockBfRootTracked(__FILE__, __LINE__, (t), (m))

namespace df {
// Runs `body` with the root (mode 1) and the bitfile (mode 3) locked: the
// locks' 82, or the body's result; both released after.
template <typename Body>
int UnderReadLocks(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, Body body) {
  if (DfLockBfRoot(t, isLock) != 0) return BF_LOCK_REFUSED;
  if (DfLockBitfile(t, srvId, bitfileId, sLock) != 0) {
    DfUnlockBfRoot(t);
    return BF_LOCK_REFUSED;
  }
  int rc = body();
  DfUnlockBitfile(t, srvId, bitfileId);
  DfUnlockBfRoot(t);
  return rc;
}
// Tables are opened and failed changes reported as the sequential store
// does (af::Open, af::TableFailure); 64-bit columns through af::I64 and
// af::Get64. A date column of six bytes (into `bytes`) and back.
ColumnVector DateCol(const PackedDate& date, unsigned char* bytes);
PackedDate GetDate(const ColumnVector& column);
// Deletes a primary copy's DF.Migr.Bitfiles row (a row already gone gives
// only a warning): 0, or the open's failure; a failed delete leaves its
// code in *deleteRc for the caller to report.
int DeleteMigratableRow(tmTxnDesc* t, int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2, uint64_t bitfileId,
                        int* deleteRc);
// What a copy of `space` bytes counts in its cluster: an aggregate's
// logical bytes (its physical ones replaced by `space`) and files
// (*aggregate), else `space` and one file. 0, or the look-up's failure
// after its diagnostic.
int ClusterShare(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, uint64_t space, uint64_t* logical, int32_t* files,
                 bool* aggregate);
// The results that the disk store maps alike from every transfer of the
// storage services (store, copy, clone, relocation): true with *mapped for
// 25, 31 to 34 and 262 to 267; false for the others, which each caller maps.
bool MapTransferCommon(int rc, int* mapped);
// Bounds a scan of DF.Bitfiles to the rows of one server and bitfile: 0,
// or 87 after message 105.
int BoundBitfile(TableHandle* handle, int32_t srvId, uint64_t bitfileId);
// The DF.Bitfiles row of a copy in a pool: 0, 1 none, or 87.
int FetchBitfileRow(TableHandle* handle, int32_t srvId, uint64_t bitfileId, int32_t poolId, ColumnVector* row,
                    unsigned char* buffer, int size);
// The transaction's disk-store part, made on first use (null: no memory).
dfTxnDesc* TxnPart(bfTxnDesc* bfTxn);
// The segments of a copy being written and of a stored copy.
const SegmentDesc* NewSegs(const dfBitfile* b);
const SegmentDesc* Segs(const dfBitfile* b);
// Tests: the agent's stall between retries, in milliseconds.
void SetStallForTest(int milliseconds);

// What a disk pool's move or backup worker waits for: a mount point, an
// output volume's mount, a volume, or a volume in use by another process.
// The storage service's events set and clear it, the process query shows it.
struct MediaWaits {
  int32_t active;
  PkTime start;
  int32_t mountPoint;
  char mountPointName[32 + 1];
  int32_t outputMount;
  int32_t volume;
  int32_t inUse;
  char volumeName[4096 + 1];
};
// A storage-service wait event of the worker's session (types 1, 2, 5, 6,
// 9, 10, 22, 23), under the copy mutex; with `waitMs` each wait that ends,
// but one for a volume in use, adds its time there.
void NoteMediaWait(MediaWaits* waits, int type, const void* record, int32_t* waitMs);
// The line a process query adds for the wait in `waits` (a copy taken
// under the copy mutex) into `line`, which holds OUT_MAX_MESSAGE + 1 bytes:
// false when the worker is not waiting.
bool MediaWaitLine(const MediaWaits& waits, char* line);

// What a disk pool's move or backup worker has copied: the process's
// totals, the batch being gathered, the transaction's part not yet
// committed and the size of the bitfile being copied. Changed and read
// under the copy mutex (bitfile/df_media_wait.cpp).
struct WorkerCounts {
  int32_t files;
  uint64_t bytes;
  int32_t failedFiles;
  uint64_t failedBytes;
  int32_t batchCount;
  uint64_t batchBytes;
  int32_t txnFiles;
  uint64_t txnBytes;
  int32_t txnFailedFiles;
  uint64_t txnFailedBytes;
  uint64_t currentBytes;
};
// The logical files of a copy: an aggregate's, else 1.
int32_t FilesOf(const dfBitfile* b);
// The transaction's part added to the totals and cleared; the caller holds
// the copy mutex.
void AddTxnCounts(WorkerCounts* counts);
// What the one-bitfile retry does after copying `b` alone failed with `rc`
// on attempt `attempt`: give the bitfile up (it is gone, 1 or 4, or could
// not be read, 6 or 11, which counts it among the transaction's failures),
// try it again (7 or 8, up to three attempts), end with `rc` (the third
// attempt), or judge `rc` itself.
enum class RetryStep { kGiveUp, kAgain, kEnd, kOther };
RetryStep AfterFailedCopy(WorkerCounts* counts, const dfBitfile* b, int rc, int attempt);
// A worker's counts and waits taken for its process query under the copy
// mutex, with the byte counts as text.
struct QueryFigures {
  int32_t files;
  int32_t failed;
  uint64_t current;
  char bytes[64];
  char failedBytes[64];
  char currentText[32];
  MediaWaits waits;
};
void TakeQueryFigures(const WorkerCounts& counts, const MediaWaits& waits, QueryFigures* out);
// A worker's process status (PROC_STATUS_SIZE bytes): `text` and, while the
// worker waits, the line of its wait (with `endLine` a new line after it).
void WorkerStatus(const char* text, const MediaWaits& waits, bool endLine, char* status);
// The copy in pool `poolId` of a bitfile that a batch may take: 0 with *b,
// which stays null when the bitfile is passed over (it is gone, or damaged
// and named by `reportDamaged`); or the failure of a look-up or report.
int TakeBatchBitfile(tmTxnDesc* transaction, int32_t poolId, int32_t srvId, uint64_t bitfileId,
                     const std::function<int()>& reportDamaged, dfBitfile** b);
}  // namespace df

// ===========================================================================
// Creation (bitfile/df_create.cpp)
// ===========================================================================

int DfAllocSpace(bfTxnDesc* bfTxn, int32_t poolId, int kind, HiLo64 estimate, int simultaneousWrite);
int MakeSpace(dfPoolDesc* pool, HiLo64 size);
// The disk-pool side of simultaneous write: the new bitfile in the
// transaction's disk part, its check against the open aggregate, and the
// store's results.
int DfSwAlloc(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, uint64_t bitfileId, int32_t ck1, int32_t ck2,
              uint64_t estimate, dfTxnDesc** destination);
int DfSwValidateBitfile(bfTxnDesc* bfTxn, dfTxnDesc* descriptor, int32_t poolId);
int DfSwApplyStoreResults(bfTxnDesc* bfTxn, dfTxnDesc* descriptor, SegmentDesc* segs, int32_t count,
                          const SegmentDesc& inlineSlot, uint64_t spaceUsed, uint64_t bytesStored, int32_t dataFormat,
                          int mode);

// ===========================================================================
// The transaction participant (bitfile/df_txn.cpp)
// ===========================================================================

int DfUpdateCluster(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2, int direction,
                    uint64_t physical, uint64_t logical, int32_t files);
dfTxnDesc* DfAllocTxnDesc();
void DfFreeTxnDesc(dfTxnDesc* descriptor);

// ===========================================================================
// Retrieval and the last-retrieve agent (bitfile/df_rtrv.cpp)
// ===========================================================================

int DfGetBitfileAttr(tmTxnDesc* transaction, int32_t poolId, int32_t srvId, uint64_t bitfileId, dfBitfile** out);
void DfSetDamaged(int32_t srvId, uint64_t bitfileId, uint64_t logicalFileId, int32_t poolId);
void ScheduleUpdateLastRtrv(int32_t poolId, int32_t srvId, uint64_t bitfileId);
int DfLastRtrvAgent(void* unused);
// Tests: waits (bounded, real time) until the last-retrieve queue is empty
// and the agent idle: true when it is.
bool DfWaitLastRtrvIdle(int seconds);

// ===========================================================================
// Deletion (bitfile/df_delete.cpp)
// ===========================================================================

int DfDeletePrimary(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, uint64_t bitfileId, int tolerant, int list);
int DfDeleteCached(tmTxnDesc* transaction, int32_t poolId, int32_t srvId, uint64_t bitfileId, int tolerant,
                   int unused);
int DfDestroyCachedCopy(tmTxnDesc* transaction, int32_t poolId, int32_t srvId, uint64_t bitfileId, int tolerant);
int DfReclaimCached(int32_t poolId, HiLo64 size);
int DfDeallocSegments(tmTxnDesc* transaction, int32_t poolId, int32_t srvId, uint64_t bitfileId, int32_t first,
                      int32_t count, int tolerant);
int DfScanDeletePrimary(bfTxnDesc* bfTxn, int32_t srvId, uint64_t bitfileId);
int DfScanDeleteCached(tmTxnDesc* transaction, uint64_t bitfileId);
int DfScanDeleteSegments(tmTxnDesc* transaction, uint64_t bitfileId);

// ===========================================================================
// Queries (bitfile/df_query.cpp)
// ===========================================================================

void DfQryPoolStatus(int32_t poolId, double* pctUtil, int32_t* migrating, double* mbMigrated, uint32_t* seconds,
                     double* pctLogical);
int DfQryOccupancy(tmTxnDesc* transaction, int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2, int32_t* files,
                   double* physicalMB, double* logicalMB);
int DfPoolHasData(tmTxnDesc* transaction, int32_t poolId, int* hasData);
int DfOpenQryContents(dfContentsQuery* query);
int DfGetNextContents(dfContentsQuery* query);
void DfCloseQryContents(dfContentsQuery* query);
int DfOpenQueryExportBitfiles(dfExportQuery* query);
int DfGetNextExportBitfile(dfExportQuery* query);
void DfCloseQueryExportBitfiles();

// ===========================================================================
// Migration (bitfile/df_migrate.cpp)
// ===========================================================================

// Sets every disk pool's occupancy from its DF.Clusters rows (at start-up,
// before any transaction changes them): 0 or a failure.
int DfLoadOccupancy();
