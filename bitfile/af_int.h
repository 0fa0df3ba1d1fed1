// Inside the sequential bitfile store: its anchor, pool descriptors, locks,
// damaged marks, occupancy change records and the best-copy choice, shared
// by the files of bitfile services and their tests (bitfile/README.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bitfile/af.h"
#include "bitfile/bf_int.h"
#include "kernel/date.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "storage/ss.h"
#include "storage/ss_xfer.h"
#include "storage/ss_records.h"

struct tmTxnDesc;
struct OutputStream;

// ===========================================================================
// Tables and locks
// ===========================================================================

inline constexpr const char* kAfBitfiles = "AF.Bitfiles";
inline constexpr const char* kAfClusters = "AF.Clusters";
inline constexpr const char* kAfVolClusters = "AF.Vol.Clusters";
inline constexpr const char* kAfSegments = "AF.Segments";
inline constexpr const char* kAfVolSegments = "AF.Vol.Segments";
inline constexpr const char* kAfVolPartial = "AF.Vol.Partial.Bitfiles";
inline constexpr const char* kAfDamaged = "AF.Damaged";
inline constexpr const char* kAfDamagedFiles = "AF.Damaged.Files";
inline constexpr const char* kAfBackupOptim = "AF.Backup.Optimization";

constexpr uint32_t AF_LOCK_POOL = 48001;
constexpr uint32_t AF_LOCK_CLUSTER = 48002;
constexpr uint32_t AF_LOCK_BF_ROOT = 48051;
constexpr uint32_t AF_LOCK_BITFILE = 48052;

constexpr int32_t AF_STRATEGY = 30;

// ===========================================================================
// Records
// ===========================================================================

struct afPoolDesc;

// The move control of a pool's data-movement processes: cleared at
// allocation, its first field pointing back at its descriptor.
// Name sizes of a move control.
constexpr int AF_MOVE_VOL_NAME_SIZE = 4100;
constexpr int AF_MOVE_CLASS_NAME_SIZE = 32;
constexpr int AF_MOVE_POOL_NAME_SIZE = 32;

// The move control of a process that moves or copies sequential-pool data
// (and of the remote store and retrieve threads). Counters, the wait state
// and the batch counters are read and written under the bitfile services'
// mutex; the cancel flag is read without it.
struct afMoveCtl {
  afPoolDesc* pool;      // the pool of the current source volume
  void* copyCtl;         // the owning copy control, or null
  int32_t processNumber;
  int32_t processClass;  // 0 move data, 1 migration, 2 reclamation, 3 copy, 4 move node data
  int32_t opCode;        // of the bitfile layer's copy and move calls
  void* session;         // the process's bitfile session
  tmTxnDesc* transaction;
  int32_t reconstruct;
  OutputStream* report;
  int32_t cancel;
  // Process totals.
  int32_t physFiles;
  int32_t logFiles;
  HiLo64 physBytes;
  HiLo64 logBytes;
  int32_t unreadFiles;
  HiLo64 unreadBytes;
  PackedDate startDate;
  int32_t startTime;
  PkTime startClock;
  // Statistics.
  int32_t bitfilesMoved;
  int32_t txnsCommitted;
  int32_t batchesRetried;
  int64_t waitMs;  // total media wait
  int32_t reconFiles;
  int32_t reconAggregates;
  int32_t reconCount;
  HiLo64 reconBytesBefore;
  HiLo64 reconBytesAfter;
  int32_t retryTxns;
  int32_t retryFailures;
  // Source and target.
  int32_t srcVolId;
  char srcVolName[AF_MOVE_VOL_NAME_SIZE];
  int32_t srcPoolId;
  int32_t targetPoolId;
  char targetPoolName[AF_MOVE_POOL_NAME_SIZE];
  char command[32];
  int32_t resumeStart;
  int32_t resumeOffset;
  int32_t otherVols;
  int32_t volCount;
  slist volList;
  char poolName[AF_MOVE_POOL_NAME_SIZE];
  // Wait state.
  int32_t waits;
  PkTime inWaitStart;
  PkTime outWaitStart;
  int32_t mpWait;
  int32_t mpWaitType;  // 1 input, 2 output, else both
  char inClass[AF_MOVE_CLASS_NAME_SIZE];
  char outClass[AF_MOVE_CLASS_NAME_SIZE];
  int32_t inMountWait;
  int32_t inAccessWait;
  int32_t inCurrent;
  char inVolName[AF_MOVE_VOL_NAME_SIZE];
  int32_t outMountWait;
  int32_t outAccessWait;
  int32_t outCurrent;
  char outVolName[AF_MOVE_VOL_NAME_SIZE];
  // Batch state.
  int32_t batchSrvId;
  int32_t batchCk1;
  int32_t batchCk2;
  int32_t batchFiles;
  HiLo64 batchBytes;
  void* batchList;
  int32_t batchFilesDone;
  HiLo64 batchBytesDone;
  int32_t batchFilesUnread;
  HiLo64 batchBytesUnread;
  HiLo64 currentBytes;
  int32_t batchRetryTxns;
  int32_t batchRetryFailures;
};

// The backup-optimisation marks ("AF.Backup.Optimization", lock 48060): the
// lock (0, or 87 when refused), a volume's mark for a copy pool (start 1,
// offset 0 when there is none), a new mark (the caller holds the lock in
// mode 6), and the reset of a volume's marks for one copy pool or, with
// copy pool id 0, for all: 0, 85, 86 or 87.
int LockBackupOptimization(tmTxnDesc* transaction, int mode);
void UnlockBackupOptimization(tmTxnDesc* transaction);
int GetBackupOptimization(tmTxnDesc* transaction, int32_t volId, int32_t copyPoolId, int32_t* start,
                          int32_t* offset);
int SetBackupOptimization(tmTxnDesc* transaction, int32_t volId, int32_t copyPoolId, int32_t start, int32_t offset);
int AfResetBackupOptimization(tmTxnDesc* transaction, int32_t volId, int32_t copyPoolId);

// The wait lines of a process query (messages 970 to 979), each ending in a
// newline, appended to `text` (`size` bytes); nothing while no wait is in
// progress. Takes the bitfile services' mutex.
void AfFormatMoveWaits(afMoveCtl* control, char* text, size_t size);
// The files and bytes a sequential move process (a migration, a
// reclamation) has moved so far, as its process's counts query gives them:
// 0, with nothing for no control.
int AfMoveQueryCounts(afMoveCtl* control, int32_t* files, HiLo64* bytes);
// Last-run statistics of one kind of pool process.
struct afRunStats {
  char name[65];
  PackedDate startDate;
  int32_t startTime;
  int32_t elapsedMs;
  int32_t waitMs;
  int32_t physFiles;
  int32_t logFiles;
  HiLo64 bytes;
  int32_t txns;             // batch and file transactions ended
  int32_t batchAborted;
  int32_t fileTxnsStarted;
  int32_t fileTxnsAborted;
  int32_t reconCount;       // physical files reconstructed
  int32_t reconLogFiles;    // logical files in reconstructed ones
  HiLo64 reconBytes;        // their bytes before reconstruction
  HiLo64 postReconBytes;    // and after
  int32_t reconRegions;
  int32_t processes;
  int32_t processMs;
};

struct afPoolDesc {
  afPoolDesc* next;
  int32_t stale;
  int32_t poolId;
  char name[BF_POOL_NAME_SIZE];
  int32_t nextPoolId;
  int32_t reclaimPoolId;
  int32_t classId;
  int32_t collocate;
  int32_t highMig;
  int32_t lowMig;
  int32_t reclaim;
  int32_t volsInUse;
  int32_t usableVols;
  int32_t migDelay;
  int32_t migContinue;
  int32_t highMigVols;
  int32_t lowMigVols;
  int32_t migInProgress;
  HiLo64 migBytes;
  int32_t migStart;
  int32_t migElapsedMs;
  afRunStats lastMig;
  afRunStats lastReclaim;
  afRunStats lastBackup;
  int32_t reclaimInProgress;
  char statusName[65];
  afMoveCtl* moveCtl;
};

struct afVars {
  afPoolDesc* pools;
  int32_t poolChanged;
  ConditionHandle poolChangedCond;
  // Reclamation asked for (1 at creation, set by a pool notification that
  // asks for it, cleared by the migration agent's pass that takes it).
  int32_t reclaimRequest;
  // Pools that a notification named before this server had a descriptor of
  // them (a storage agent's pool that only the agent wrote into): the
  // migration agent makes their descriptors before its next pass. Past the
  // last slot `newPoolsLost` asks for the restart scan of every pool with
  // data instead.
  int32_t newPools[8];
  int32_t newPoolCount;
  int32_t newPoolsLost;
  MutexHandle mutex;
};

// A cluster's merged changes in one transaction.
struct afCluster {
  afCluster* next;
  int32_t poolId;
  int32_t srvId;
  int32_t ck1;
  int32_t ck2;
  int32_t filesIncr;
  uint64_t physIncr;
  uint64_t logIncr;
  int32_t filesDecr;
  uint64_t physDecr;
  uint64_t logDecr;
  int32_t lastVolId;
};

// A cluster's merged changes on one volume in one transaction.
struct afDistrib {
  afDistrib* next;
  int32_t volId;
  int32_t poolId;
  int32_t srvId;
  int32_t ck1;
  int32_t ck2;
  uint64_t incr;
  uint64_t decr;
};

// The descriptor of one copy of a bitfile ("afBitfile").
struct afBitfile {
  afBitfile* next;
  int32_t srvId;
  uint64_t bitfileId;
  int32_t poolId;
  int32_t ck1;
  int32_t ck2;
  uint64_t size;
  PackedDate insertDate;
  int32_t dataFormat;
  int32_t aggregate;      // 1: the bitfile has aggregate attributes
  int32_t spare;
  int32_t sizeIsLogical;  // 1: its logical bytes reached the cluster at store
  int32_t numFiles;
  uint64_t aggrPhysSize;
  uint64_t aggrLogSize;
  // The segments read from the catalogue: one inside, more in catSegs.
  int32_t numCatSegs;
  SegmentDesc* catSegs;
  SegmentDesc catSeg;
  // The segments a transfer wrote: one inside, more in wrSegs (owned).
  int32_t numWrSegs;
  SegmentDesc* wrSegs;
  SegmentDesc wrSeg;
  int32_t extra32;
  uint64_t extra64;
};

// The sequential store's part of a bitfile transaction.
struct afTxnDesc {
  afCluster* clusters;
  afDistrib* distribs;
  afBitfile* newCopies;  // closed copies waiting for their rows, store order
  afBitfile* openCopy;   // a copy whose data is still being written
};

// Copy descriptors (bitfile/af_txn.cpp).
afBitfile* AfAllocBitfile();
void AfFreeBitfile(void* bitfile);
inline const SegmentDesc* AfCatSegs(const afBitfile* b) { return b->numCatSegs > 1 ? b->catSegs : &b->catSeg; }
inline const SegmentDesc* AfWrSegs(const afBitfile* b) { return b->numWrSegs > 1 ? b->wrSegs : &b->wrSeg; }
afTxnDesc* AfAllocTxnDesc();
void AfFreeTxnDesc(afTxnDesc* extension);

// The participant's share of the sequential store (bitfile/af_txn.cpp).
int AfPrepareTxn(bfTxnDesc* bfTxn, afTxnDesc* extension);
void AfEndTxn(bfTxnDesc* bfTxn, int outcome, afTxnDesc* extension);
int AfPrepareNew(bfTxnDesc* bfTxn, afTxnDesc* extension);
int AfInsertSegments(tmTxnDesc* transaction, int32_t poolId, int32_t srvId, uint64_t bitfileId, int32_t ck1,
                     int32_t ck2, const SegmentDesc* segs, int32_t count, double logSizeRatio);

// Creation (bitfile/af_create.cpp). The data source is the storage
// services' own.
int AfCreate(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, uint64_t bitfileId, int32_t ck1, int32_t ck2,
             uint64_t estimate, int mountWaitMode, SsDataSource source, void* sourceArg, int part,
             uint64_t* bytesStored);
int AfCopy(bfTxnDesc* bfTxn, int32_t targetPoolId, int32_t srvId, uint64_t bitfileId, int32_t ck1, int32_t ck2,
           uint64_t size, PackedDate insertDate, int32_t srcPoolId, const SegmentDesc* srcSegs, int32_t srcCount,
           int32_t dataFormat, int32_t priority, int aggregate, int32_t* volId);
int AfReconstruct(bfTxnDesc* bfTxn, int32_t targetPoolId, int32_t srvId, uint64_t aggrId, uint64_t newBitfileId,
                  int32_t ck1, int32_t ck2, PackedDate insertDate, int32_t srcPoolId, const SegmentDesc* srcSegs,
                  int32_t srcCount, const void* regions, int32_t srcDataFormat, int32_t priority, uint64_t* newSize);
int AfClone(bfTxnDesc* bfTxn, int32_t srcSrvId, uint64_t srcBitfileId, int32_t srcPoolId, int32_t srcStrategy,
            const SegmentDesc* srcSegs, int32_t srcCount, uint64_t size, int32_t dataFormat, int32_t ck1, int32_t ck2,
            int32_t targetPoolId, int32_t targetSrvId, uint64_t targetBitfileId, int wait);
int AfAllocSpace(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2, int kind,
                 uint64_t estimate, int simultaneousWrite);
int AfRefreshIncludeList(bfTxnDesc* bfTxn, int32_t** volIds, int32_t* count, afTxnDesc* extension);
int AfExtendIncludeList(bfTxnDesc* bfTxn, int32_t** volIds, int32_t* count, int32_t** altIds, int32_t* altCount,
                        afTxnDesc* extension);
int AfSwAlloc(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, uint64_t bitfileId, int32_t ck1, int32_t ck2,
              uint64_t estimate, afTxnDesc** slot);
int AfSwValidateBitfile(bfTxnDesc* bfTxn, afTxnDesc* extension, int32_t poolId);
int AfSwApplyStoreResults(bfTxnDesc* bfTxn, afTxnDesc* extension, int destinationRc, const SegmentDesc* segs,
                          int32_t count, uint64_t size, int32_t dataFormat, int part, const char* poolName);
int TranslateAllocRc(int rc);

// Retrieval (bitfile/af_retrieve.cpp).
int AfGetBitfileAttr(tmTxnDesc* transaction, int32_t poolId, int32_t srvId, uint64_t bitfileId,
                     afBitfile** descriptor);
int AfRtrv(bfTxnDesc* bfTxn, int32_t srvId, uint64_t objId, const SubBitfileInfo* list, int32_t count, int wait,
           int unavailableOption, int32_t callerValue, SsDataSink sink, void* sinkArg, int allowDamaged);
int AfAuditBitfile(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, uint64_t bitfileId, uint64_t offset,
                   uint64_t length, void* auditRecord);
int AfGetRtrvInfo(tmTxnDesc* transaction, int32_t srvId, const SubBitfileInfo* list, int32_t count, uint64_t* size);
// `planned` (may be null): the look-ahead's choice for a list of one.
int AfGetRtrvOrder(tmTxnDesc* transaction, int32_t srvId, const SubBitfileInfo* list, int32_t count,
                   uint8_t* order, const bfPlannedCopy* planned = nullptr);
// The record of a volume audit as its start reads it.
struct afAuditVol {
  int32_t volId;
  char volName[SS_QUERY_VOL_NAME_SIZE];
  int32_t volumeAlone;
};
int AfBeginAuditVol(tmTxnDesc* transaction, afAuditVol* audit, char* volName);
// Marks the copy damaged in a transaction of its own and names the object
// (message 1165). `fileKnown`: the damage lies in the logical file `objId`
// (a retrieve of it); a file an audit recorded among the copy's damaged
// files leaves the records as they are, any other marks the whole copy.
void AfSetDamaged(int32_t srvId, uint64_t bitfileId, uint64_t objId, int32_t poolId, int fileKnown);
// The logical size and data format of a stored copy, and whether every
// copy is damaged (preset 0, 199 and 1): 0, 1 not in the sequential store
// (size 0, format 0, not damaged), or a code.
int AfGetLogicalAttr(tmTxnDesc* transaction, int32_t srvId, uint64_t objId, uint64_t* size, int32_t* dataFormat,
                     uint32_t* attribute);
// The stored size of bitfile (server id 0) `bitfileId` in the sequential
// store, from its first AF.Bitfiles row, 0 when it has none: 0, 82 or 87.
// `descriptor` is passed through unread (bitfile/bf_exists.cpp).
int AfExistsBitfile(tmTxnDesc* transaction, const char* name, OutputStream* descriptor, uint64_t bitfileId,
                    uint64_t* size);

// ===========================================================================
// Anchor, pool descriptors, locks
// ===========================================================================

afVars* AfAnchor();
// Frees the store's anchor and descriptors (tests, between starts).
void AfTerm();

int AfGetPool(int32_t poolId, afPoolDesc** descriptor);
int AfUpdatePool(afPoolDesc* descriptor);
// Sequential storage's notification that a pool changed (its volumes, or
// its attributes by UPDATE STGPOOL, which asks for reclamation): marks the
// descriptor for a refresh and wakes the migration agent.
void AfNotifyPool(int32_t poolId, int reclaimRequest);
void AfDeletePool(const char* poolName);
afMoveCtl* AfAllocMoveCtl();

int AfLockPool(tmTxnDesc* transaction, int32_t poolId, int mode);
void AfUnlockPool(tmTxnDesc* transaction, int32_t poolId);
int AfLockCluster(tmTxnDesc* transaction, int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2, int mode);
void AfUnlockCluster(tmTxnDesc* transaction, int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2);
int AfLockBfRoot(tmTxnDesc* transaction, int mode);
void AfUnlockBfRoot(tmTxnDesc* transaction);
int AfLockBitfile(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, int mode);
void AfUnlockBitfile(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId);
// AfLockBfRoot (IX) and AfLockBitfile (X), then `table` opened: in the
// storage agent the locks not held yet and the open in one round trip. 0
// with the handle, BF_LOCK_REFUSED (the caller ends the transaction), or
// BF_INTERNAL when the open failed (message 101).
int AfLockCopyAndOpen(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, const char* table,
                      TableHandle** handle);
// AfLockPool (IX) and AfLockCluster (X), then `table` opened, as above.
int AfLockClusterAndOpen(tmTxnDesc* transaction, int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2,
                         const char* table, TableHandle** handle);

// ===========================================================================
// Copies and damage
// ===========================================================================

int AfExistsBitfileInPool(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, int32_t poolId, int* exists);
int AfTestBitfile(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, int lock);
int AfIsBitfileDamaged(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, int32_t poolId, int* damaged);
int AfSetBitfileDamaged(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, int32_t poolId);
int AfSetBitfileUnDamaged(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, int32_t poolId);
// The logical files of a damaged aggregate copy that failed their check
// (AF.Damaged.Files, bitfile/af_damaged_files.cpp): a copy marked damaged
// with no such row counts as damaged in every file.
// Records `files` (count above 0) as the damaged files of the copy, after
// the copy's earlier records are dropped: 0 or a table failure's code.
int AfSetDamagedFiles(tmTxnDesc* transaction, int32_t srvId, uint64_t aggrId, int32_t poolId, const uint64_t* files,
                      int32_t count);
// The recorded damaged files of the copy, in id order, into *files (the
// caller frees it with PK_FREE; null when there are none) and *count.
int AfGetDamagedFiles(tmTxnDesc* transaction, int32_t srvId, uint64_t aggrId, int32_t poolId, uint64_t** files,
                      int32_t* count);
// Whether `fileId` is recorded as a damaged file of the copy.
int AfIsFileRecordedDamaged(tmTxnDesc* transaction, int32_t srvId, uint64_t aggrId, int32_t poolId, uint64_t fileId,
                            int* recorded);
// Drops every record of the copy's damaged files (none is success).
int AfClearDamagedFiles(tmTxnDesc* transaction, int32_t srvId, uint64_t aggrId, int32_t poolId);
int AfExistsSegment(tmTxnDesc* transaction, const char* caller, int32_t volId, int32_t start, int32_t offset,
                    int* exists, uint64_t* bitfileId);
// The copy chosen for a clone: 0 with its pool id in *poolId and its
// descriptor (an afBitfile the caller frees with AfFreeBitfile) in
// *descriptor, 1 when no copy qualifies, or a code.
int AfQueryBitfile(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, void** descriptor, int32_t* poolId);
// Copy operation types of a copy control for AfGetVolList.
enum AfCopyOperation { AF_COPY_BACKUP = 0, AF_COPY_RESTORE = 1, AF_COPY_RESTORE_VOL = 2, AF_COPY_OFFSITE = 3 };
// A copy control as AfGetVolList reads it: its operation type first.
struct afCopyCtlView {
  int32_t operation;
};
int AfGetVolList(tmTxnDesc* transaction, int32_t volId, void* copyCtl, int32_t** volIds, int32_t* count);

// ===========================================================================
// Occupancy accounting
// ===========================================================================

constexpr int AF_CHANGE_INCREASE = 1;
constexpr int AF_CHANGE_DECREASE = 2;

// The transaction's extension, created when missing: null after message 132.
afTxnDesc* AfGetTxnExtension(bfTxnDesc* bfTxn);
// Frees the change records left in an extension (the end of a transaction).
void AfFreeChangeRecords(afTxnDesc* extension);
int AfUpdateCluster(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2, int kind,
                    uint64_t physBytes, uint64_t logBytes, int32_t files, int32_t lastVolId, afTxnDesc* extension);
int AfUpdateDistribution(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2, int32_t volId,
                         int kind, uint64_t bytes, afTxnDesc* extension);
// Apply the cluster and the distribution records of an extension in the
// transaction: 0, or -1 after the report (the records not yet applied stay).
int AfApplyClusterChanges(tmTxnDesc* transaction, afTxnDesc* extension);
int AfApplyDistribChanges(tmTxnDesc* transaction, afTxnDesc* extension);
int AfResetOcc(int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2, uint64_t* bytes);
int AfResetLogOcc(int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2, uint64_t* bytes);
int AfResetFileCount(int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2, int32_t* count);
int AfResetVolOcc(int32_t poolId, int32_t volId, int32_t srvId, int32_t ck1, int32_t ck2, uint64_t* bytes);
int AfUpdateLogOcc(bfTxnDesc* bfTxn, int32_t srvId, uint64_t aggrId, uint64_t logDecr, int32_t files,
                   int noClusterChange);

// ===========================================================================
// The best copy to read
// ===========================================================================

// Selection flags.
constexpr uint32_t AF_SEL_DAMAGED = 0x002;
constexpr uint32_t AF_SEL_PRIO6 = 0x020;
constexpr uint32_t AF_SEL_PRIO7 = 0x040;
constexpr uint32_t AF_SEL_ANY_PRIO = 0x080;
constexpr uint32_t AF_SEL_ANY_ACCESS = 0x200;
constexpr uint32_t AF_SEL_COPY_POOLS = 0x400;
constexpr uint32_t AF_SEL_PRIMARY_POOLS = 0x800;

// Volume access codes.
enum AfVolAccess { AF_VOL_READWRITE = 0, AF_VOL_READONLY = 1, AF_VOL_UNAVAILABLE = 2, AF_VOL_OFFSITE = 3,
                   AF_VOL_DESTROYED = 4 };

struct afVolPriorityDesc {
  int32_t volId;
  int32_t access;
  int32_t mounted;
  int32_t autoMount;
};

struct afPoolPriorityDesc {
  afPoolPriorityDesc* next;
  int32_t index;
  int32_t poolId;
  int32_t poolAccess;
  int32_t priority;
  int32_t numUnavailable;
  int32_t numOffsite;
  int32_t numVols;
  afVolPriorityDesc* vols;
};

int AfGetBestVolumes(tmTxnDesc* transaction, bfSession* session, int32_t srvId, const uint64_t* bitfileIds,
                     int32_t count, uint32_t flags, int32_t* index, int32_t* poolId, afVolPriorityDesc** vols,
                     int32_t* numVols);
// The best copy of each of `count` bitfiles, as AfGetBestVolumes gives it
// for that bitfile alone (a list of one, no pool named), the bitfiles'
// locks, copy rows, damaged marks and segments asked for many together and
// each volume's state once. out[i].code 0: poolId (0 when no copy is
// acceptable), its volumes (the caller frees them) and the volumes the
// weighing passed over (as AssignCopyPoolPriority notes them in a
// session), its first segment's volume and start; -1: something AfGetBestVolumes would report (a missing row, a
// pool or volume it cannot find), the bitfile is to be asked alone.
// 0, or BF_LOCK_REFUSED, BF_INTERNAL, BF_NO_MEMORY with every code -1.
struct afBestOfEach {
  int32_t code;
  int32_t poolId;
  afVolPriorityDesc* vols;
  int32_t numVols;
  int32_t badVolIds[3];
  int32_t firstVolume, firstStart;  // the chosen copy's first segment
};
int AfGetBestVolumesOfEach(tmTxnDesc* transaction, const bfSession* session, int32_t srvId, const uint64_t* bitfileIds,
                           int32_t count, uint32_t flags, afBestOfEach* out);
int AfGetBitfileVolList(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, int32_t poolId,
                        int32_t numSegs, afVolPriorityDesc** vols, int32_t* count);
// Whether a retrieve of `session` (may be null) found volume `volId` could
// not be mounted or read (bfSession's unreadable volumes).
bool AfSessionFindsUnreadable(const bfSession* session, int32_t volId);
afPoolPriorityDesc* AfAllocPoolPriorityDesc();
void AfFreePoolPriorityDescList(afPoolPriorityDesc* descriptor);
int AssignCopyPoolPriority(tmTxnDesc* transaction, bfSession* session, afPoolPriorityDesc* descriptor);
int AfGetBestCopyPoolVols(tmTxnDesc* transaction, int32_t srvId, const uint64_t* bitfileIds, int32_t count,
                          int32_t poolId, int32_t* outPoolId, int32_t** volIds, int32_t* numVols);
int AfGetBestMoveDataVols(tmTxnDesc* transaction, int32_t srvId, const uint64_t* bitfileIds, int32_t count,
                          int32_t* outPoolId, int32_t** volIds, int32_t* numVols);
int AfGetPrimaryPool(tmTxnDesc* transaction, int32_t srvId, const uint64_t* bitfileIds, int32_t count,
                     uint64_t* bitfileId, int32_t* poolId);

// ===========================================================================
// Table helpers shared by the store's files
// ===========================================================================

#include "table/tb.h"

// A new copy descriptor's keys: server, bitfile and pool, and the cluster
// keys of its bitfile row (columns 3 and 4), read alike from both stores.
template <class Bitfile>
void AfSetCopyKeys(Bitfile* b, int32_t srvId, uint64_t bitfileId, int32_t poolId, const ColumnVector* row) {
  b->srvId = srvId;
  b->bitfileId = bitfileId;
  b->poolId = poolId;
  b->ck1 = tbIntColumn(row[3], 0);
  b->ck2 = tbIntColumn(row[4], 0);
}

namespace af {
// A name of an event record (at most `sourceSize` bytes, not always ended)
// into `target`, cut to fit.
template <size_t N>
void CopyName(char (&target)[N], const char* source, size_t sourceSize) {
  size_t n = 0;
  while (n < sourceSize && n + 1 < N && source[n] != '\0') ++n;
  std::memcpy(target, source, n);
  target[n] = '\0';
}
inline ColumnVector I64(uint64_t v) {
  return tbInt64Column(static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v));
}
inline uint64_t Get64(const ColumnVector& c) {
  if (c.type == TB_COL_INT64) return (static_cast<uint64_t>(c.high) << 32) | c.value;
  if (c.type == TB_COL_NULL || c.type == TB_COL_STRING) return 0;
  return static_cast<uint32_t>(tbIntColumn(c, 0));
}
// A row buffer for table calls whose rows hold only numbers (the columns are
// decoded into the vector; nothing points into the buffer afterwards).
inline unsigned char* RowBuffer() {
  thread_local unsigned char buffer[TB_ROW_BUFFER_SIZE];
  return buffer;
}
inline uint32_t Hi(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
inline uint32_t Lo(uint64_t v) { return static_cast<uint32_t>(v); }
// A 64-bit id as the name of its locks: the high and the low word in decimal
// with a dot between ("%u.%u"), ended by a null, in `text` of at least
// kIdKeySize bytes; its length. Built by hand: every retrieve names its
// object's and aggregate's locks with it.
constexpr int kIdKeySize = 22;
inline int IdKey(uint64_t id, char* text) {
  char* at = text;
  for (uint32_t word : {Hi(id), Lo(id)}) {
    char digits[10];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + word % 10);
      word /= 10;
    } while (word != 0);
    if (at != text) *at++ = '.';
    while (n > 0) *at++ = digits[--n];
  }
  *at = '\0';
  return static_cast<int>(at - text);
}
// 0 and the handle, or BF_INTERNAL after message 101.
int Open(tmTxnDesc* transaction, const char* table, struct TableHandle** handle);
// As Open, through tbOpenReused (table/tb_reused.h): the look-up gives the
// handle back with Release.
int OpenReused(tmTxnDesc* transaction, const char* table, struct TableHandle** handle);
void Release(tmTxnDesc* transaction, struct TableHandle* handle);
// Message 130 (85), 131 (86), or the given message and 87 for a table code.
int TableFailure(const char* file, int line, int rc, int message, const char* table);
// A catalogue table of the bitfile stores, created at install.
struct TableDef {
  const char* name;
  int columns;
  int keys;
  int partitions;
};
// Creates the tables in order (bitfile/af_anchor.cpp): 0, or -1 after
// message 100 naming the first that could not be created.
int CreateTables(tmTxnDesc* transaction, const TableDef* tables, size_t count);
// Runs `body` with the sequential bitfile root (mode 1) and the bitfile
// (mode 3) locked: the locks' 82, or the body's result; both released
// after.
template <typename Body>
int UnderReadLocks(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, Body body) {
  if (AfLockBfRoot(t, isLock) != 0) return BF_LOCK_REFUSED;
  if (AfLockBitfile(t, srvId, bitfileId, sLock) != 0) {
    AfUnlockBfRoot(t);
    return BF_LOCK_REFUSED;
  }
  int rc = body();
  AfUnlockBitfile(t, srvId, bitfileId);
  AfUnlockBfRoot(t);
  return rc;
}
}  // namespace af
