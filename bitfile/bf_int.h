// Inside bitfile services: what several files of the component share. The
// anchor, the bitfile session, the part of the bitfile transaction that the
// aggregate tables keep, and the calls into neighbouring components that
// are reached through one vector (bitfile/README.md, "Neighbours").
#pragma once

#include <cstdint>
#include <functional>

#include "bitfile/bf.h"
#include "bitfile/bf_catalogue_calls.h"
#include "kernel/pk.h"
#include "kernel/proc.h"

struct tmTxnDesc;
struct ssSession;
struct OutputStream;
struct afVars;
struct afTxnDesc;
struct SegmentDesc;
struct dfBitfile;

// ===========================================================================
// Results and constants
// ===========================================================================

constexpr int BF_POOL_NAME_SIZE = 32;
constexpr int BF_MAX_COPY_POOLS = 10;
constexpr uint32_t BF_LOCK_OBJECT = 46000;
constexpr uint32_t BF_LOCK_AGGREGATE = 46001;

inline constexpr const char* kBfAttributes = "BF.Attributes";
inline constexpr const char* kBfAggregated = "BF.Aggregated.Bitfiles";
inline constexpr const char* kBfSuper = "BF.Super.Bitfiles";
inline constexpr const char* kBfAggrAttributes = "BF.Aggregate.Attributes";

// ===========================================================================
// Records
// ===========================================================================

// The anchor in slot 9; the mutex guards every field after it.
struct bfVars {
  MutexHandle mutex;
  void* copyCtlList;
  void* remoteOpList;
  void* dfVars;
  afVars* afAnchor;  // the sequential store's anchor
  uint8_t reconstructionSafe;
  int32_t auditReclaimActive;
  uint8_t auditReclaimNeeded;
  uint8_t extendedAuditNeeded;
  ConditionHandle extensionCond;
  int32_t extensionInProgress;
};

// A session's cached copy-pool list of one destination pool.
struct bfCpListEntry {
  bfCpListEntry* next;
  char poolName[BF_POOL_NAME_SIZE];
  int32_t ids[BF_MAX_COPY_POOLS];
  int32_t count;
};

// A remembered aggregate whose bitfile a store deleted from a pool.
struct bfDeletedAggr {
  int32_t srvId;
  uint64_t aggrId;
};

struct bfSession;

// A logical file of an aggregate made in this transaction, waiting for its
// BF rows at commit ("brAggrBf"); entries of one aggregate are consecutive.
struct brAggrBf {
  brAggrBf* next;
  int32_t srvId;
  uint64_t logBfId;
  uint64_t aggrId;
  uint64_t offset;
  uint64_t length;
};

// The bitfile layer's part of a transaction (participant 2).
// A lock the database server granted a transaction of the storage agent.
constexpr int BF_HELD_LOCKS = 8;
constexpr int BF_HELD_KEY_SIZE = 40;
struct bfHeldLock {
  uint32_t type;
  uint32_t nameSpace;
  uint16_t keyLength;
  unsigned char key[BF_HELD_KEY_SIZE];
  int mode;
};

struct bfTxnDesc {
  tmTxnDesc* txn;
  int32_t failed;
  bfSession* session;
  // The destination of the transaction's creates and its open aggregate.
  char destPool[BF_POOL_NAME_SIZE];
  uint64_t aggrSize;  // 0 when no aggregate is open
  int32_t aggrSrvId;
  uint64_t aggrId;
  int32_t aggrCk1;
  int32_t aggrCk2;
  int32_t aggrStrategy;
  int32_t aggrPoolId;
  int32_t aggrFiles;  // 0: no aggregate is open
  brAggrBf* members;  // in creation order
  brAggrBf* membersLast;  // the last of `members`, or null (then found by a walk); cleared wherever one goes
  // The pending shrink of one destroyed logical file.
  int32_t shrinkSrvId;
  uint64_t* shrinkAggrs;  // PK_ALLOC'd; BfUpdateAggrAttributes frees it
  int32_t shrinkCount;
  int32_t shrinkTolerant;
  uint64_t shrinkLogDecr;
  int32_t shrinkFileDecr;
  // Aggregates whose bitfile was deleted from a pool.
  bfDeletedAggr* deleted;
  int32_t deletedCount;
  int32_t deletedMax;
  void* reconList;  // aggregates reconstructed in this transaction
  // What the transaction's creates did.
  int32_t objectsCreated;
  int32_t bitfilesCreated;
  uint64_t bytesCreated;
  // The stores' parts.
  afTxnDesc* afTxn;
  void* dfTxn;
  void* cpStoreList;  // the copy-pool destinations of a simultaneous write
  void* swState;
  // Locks of the layer and its stores that the database server granted the
  // transaction (the storage agent's memo, BfTmLock).
  bfHeldLock heldLocks[BF_HELD_LOCKS];
  int32_t heldCount;
};

constexpr int BF_UNREADABLE_VOLS = 16;

// The copy a restore's look-ahead chose for a bitfile of the session's
// next retrieves (bfPlanRetrieves): the pool whose copy the choice of a
// retrieve takes, its first segment's volume and start, and the volumes the
// choice passed over (0 where it noted none).
constexpr int BF_PLANNED_COPIES = 128;
struct bfPlannedCopy {
  uint64_t bitfileId;
  int32_t poolId;
  int32_t firstVolume;
  int32_t firstStart;
  int32_t badVolIds[3];
};

struct bfSession {
  char eye[8];  // "BFSESSN"
  uint32_t owner;
  int32_t eventKey;
  bfTxnDesc* txnDesc;
  int32_t cacheValid;
  int32_t cachePoolId;
  int32_t cacheStrategy;
  int32_t cacheSrvId;
  uint64_t cacheKeyId;
  uint64_t cacheBitfileId;
  int32_t cacheIndex;
  void* cachedBitfile;
  uint64_t largestAggrSize;
  int32_t objectsStored;
  int32_t bitfilesCreated;
  uint64_t bytesStored;
  int32_t diskRtrvResult;
  int32_t seqRtrvResult;
  int32_t badVolIds[3];  // the last DESTROYED, OFFSITE, UNAVAILABLE volume met
  void* remoteOp;
  ssSession* ssSess;
  bfCpListEntry* cpListCache;
  int32_t simultaneousWrite;
  // Sequential volumes a retrieve of this session could not mount or read
  // (gone, not usable): ranked as unavailable for the session's next
  // choices of a copy, so its objects are read from their other copies.
  int32_t unreadableVols[BF_UNREADABLE_VOLS];
  int32_t numUnreadable;
  // The look-ahead's choices, each taken once by the retrieve of its
  // bitfile; made while the session had no unreadable volume, and given up
  // when it has one.
  bfPlannedCopy planned[BF_PLANNED_COPIES];
  int32_t numPlanned;
  // The objects whose retrieves follow the next one of the session
  // (bfSetNextRetrieve), or 0: taken by that next retrieve.
  uint64_t nextRtrvObj;
  uint64_t afterRtrvObj;
  // The first aggregate of each object of the look-ahead's window (0: in
  // none), as the window read it: only the aggregate a retrieve's lock
  // expects, checked by its scan like any expectation.
  uint64_t plannedObjs[BF_PLANNED_COPIES];
  uint64_t plannedAggrs[BF_PLANNED_COPIES];
  int32_t numPlannedObjs;
};
// The look-ahead's choice for `bitfileId` in session `s` (may be null), or
// null; `take` removes it.
const bfPlannedCopy* BfPlannedCopyOf(bfSession* s, uint64_t bitfileId, bool take, bfPlannedCopy* taken);

// The bitfile transaction of `transaction`, joined on first use and linked
// to `session` (may be null): the descriptor, or null (callers give 83).
bfTxnDesc* BfParticipate(tmTxnDesc* transaction, bfSession* session);
// Frees the descriptor and unlinks its session.
void FreeTxnDesc(bfTxnDesc* descriptor);
// tmLock and tmUnlock for the locks of the layer and its stores. In the
// storage agent a lock that the transaction's bitfile part holds already in
// the same mode, or exclusively, answers granted without asking the
// database server again (the server would grant it at once and change
// nothing); an unlock forgets it.
int BfTmLock(tmTxnDesc* transaction, uint32_t type, uint32_t nameSpace, const void* key, uint16_t keyLength,
             int mode, int wait);
void BfTmUnlock(tmTxnDesc* transaction, uint32_t type, uint32_t nameSpace, const void* key, uint16_t keyLength);
struct TmLockAsk;
// The locks in order, as BfTmLock takes them one after the other, and the
// table opened behind them: in the storage agent the locks the memo does not
// answer and the open go to the database server in one round trip
// (tbLockAndOpen). The locks' answer, the open's code in *opened
// (TB_NOT_AVAILABLE when it was not opened); after a refusal the caller
// ends the transaction.
int BfTmLockAndOpen(tmTxnDesc* transaction, const TmLockAsk* asks, int count, const char* table, TableHandle** handle,
                    int* opened);
// BfTmUnlock of `count` locks, named as tmLockInOrder names them, in that
// order: through the storage agent the releases go to the database server
// together (tmUnlockInOrder).
void BfTmUnlockInOrder(tmTxnDesc* transaction, const TmLockAsk* names, int count);
// As BfTmUnlockInOrder, for unlocks offered to go behind the transaction's
// next fetch (tbUnlockBehindNextFetch): those that went are forgotten in
// the memo only, the others are sent now.
void BfTmUnlockAfterRide(tmTxnDesc* transaction, const TmLockAsk* names, int count);
// bfGetSubBitfileInfo in its locked form (`mode` not 0) when the object is
// expected in aggregate `expectAggr` (not 0; the session's last retrieve
// left it open): that aggregate's lock goes with the object's and the open,
// and its row, scanned under both, needs no fetch again. An aggregate other
// than the expected one is locked and fetched again as bfGetSubBitfileInfo
// does; the expected one's lock is held to the transaction's end either way.
int BfGetSubBitfileInfoExpecting(tmTxnDesc* transaction, int32_t srvId, uint64_t logBfId, int mode,
                                 uint64_t expectAggr, SubBitfileInfo** list, int32_t* count);
// The locks and the open that BfGetSubBitfileInfoExpecting of `logBfId`
// (`mode` not 0, `expectAggr`, in a transaction that holds none of them)
// will ask for, asked to go ahead behind the calling thread's next commit
// (smLockAheadOfNextRetrieve).
void BfLockAheadOfRetrieve(uint64_t logBfId, int mode, uint64_t expectAggr);
// The scan of BF.Aggregated that it will then start for `logBfId`, asked
// to go ahead behind the same commit when its locks and open went ahead
// behind an earlier one (smScanAheadOfNextRetrieve).
void BfScanAheadOfRetrieve(uint64_t logBfId);
int bfPrepareTxn(tmTxnDesc* transaction, void* descriptor, int distributed);
int bfEndTxn(tmTxnDesc* transaction, void* descriptor, int outcome);
// Ends a transaction of the bitfile layer's own: 0; 88 after message 2183
// when it aborted; 87 after message 107 on another failure.
int BfCommitOwnTxn(tmTxnDesc* transaction);
// Creation and aggregates (bitfile/bf_create.cpp).
int BfCloseOpenAggr(bfTxnDesc* descriptor, bfSession* session);
// The transaction's open aggregate forgotten (none is open after).
void BfClearOpenAggr(bfTxnDesc* descriptor);
int AddAggrBitfile(bfTxnDesc* descriptor, int32_t srvId, uint64_t logBfId, uint64_t aggrId, uint64_t offset,
                   uint64_t length);
// The member list's rows: 0, or -1 after the report.
int BfPrepareNew(bfTxnDesc* descriptor);
// Frees every member entry.
void BfFreeMembers(bfTxnDesc* descriptor);

// Simultaneous write (bitfile/bf_swrite.cpp). The creation path's entry
// refuses with 87 ("Multiple Copy Pool Destination is not supported in this
// environment"); the parts behind it work on a destination list whose first
// entry is the primary pool.
struct ssSWStoreInfo;
struct afTxnDesc;
typedef int (*SsDataSource)(void* context, unsigned char* buffer, int32_t room, int32_t* received);
// A copy storage pool opened for simultaneous write in the transaction
// (the transaction's cpStoreList).
struct bfMultiDestDesc {
  bfMultiDestDesc* next;
  int32_t poolId;
  char poolName[BF_POOL_NAME_SIZE];
  int32_t strategy;
  int32_t allocRc;
  int32_t inUse;
  afTxnDesc* afTxn;
};
int BfSwCreate(bfSession* session, bfTxnDesc* descriptor, uint64_t objId, uint64_t estimate, uint64_t bitfileEstimate,
               int32_t ck1, int32_t ck2, const char* poolName, int mountWaitMode, SsDataSource source, void* context,
               int32_t aggregate);
int BfSwCloseOpenAggr(bfSession* session, bfTxnDesc* descriptor);
int StoreBitfile(bfSession* session, bfTxnDesc* descriptor, const char* poolName, int32_t poolId, int32_t serverId,
                 uint64_t bitfileId, uint64_t estimate, int32_t ck1, int32_t ck2, int action, int mountWaitMode,
                 SsDataSource source, void* context, ssSWStoreInfo* list);
int OpenCopyPools(tmTxnDesc* transaction, bfTxnDesc* descriptor, ssSWStoreInfo* list, const int32_t* ids,
                  int32_t count);
int PrepareStore(ssSWStoreInfo* list, bfTxnDesc* descriptor, int32_t strategy);
int ApplyStoreResults(ssSWStoreInfo* list, bfTxnDesc* descriptor, int32_t formatCode, int action, int32_t strategy);
bfMultiDestDesc* FindMDByStgPoolId(bfTxnDesc* descriptor, int32_t poolId);
void RemoveBitfileFromTxn(bfTxnDesc* descriptor);
int RemoveFailedCopyPools(bfSession* session, ssSWStoreInfo* list);
int TranslateSWStoreRc(int rc);
// The copy pools' parts of the transaction: their vote at prepare (the
// transaction manager's vote), their end, and their freeing.
int BfSwPrepareCopies(bfTxnDesc* descriptor);
void BfSwEndCopies(bfTxnDesc* descriptor, int outcome);
void BfSwFreeTxnParts(bfTxnDesc* descriptor);
// The reconstruction list's rows at commit: 0, or -1 after a message; its
// blocks freed (bitfile/bf_reconstruct.cpp).
int BfPrepareRecon(bfTxnDesc* descriptor);
void BfFreeReconList(bfTxnDesc* descriptor);

// Simultaneous write (bitfile/bf_swrite.cpp).
int BfSwCreateBitfile(bfSession* session, bfTxnDesc* descriptor, uint64_t objId);
int BfSwCloseOpenAggr(bfSession* session, bfTxnDesc* descriptor);
// The audit's absorbing sink and the error its record carries
// (bitfile/bf_audit.cpp).
int bfAbsorbFunc(void* auditRecord, const unsigned char* data, int32_t length);
int BfAuditRecordError(void* auditRecord);

// The anchor (null before bfInit).
bfVars* BfAnchor();
// 1 when `session` is a live bitfile session of this process.
int BfIsSession(const void* session);

// ===========================================================================
// The calls into neighbouring components
// ===========================================================================

// Calls of sequential storage, of the storage catalogue, of the storage-pool
// processes and of inventory maintenance. The defaults are the components'
// own calls (bitfile/bf_neighbour_calls.cpp); tests install doubles.
struct BfNeighbourVector {
  // Sequential storage.
  int (*asGetPoolAttr)(int32_t poolId, char* name, int32_t* nextPool, int32_t* reclaimPool, int32_t* classId,
                       int32_t* highMig, int32_t* lowMig, int32_t* collocate, int32_t* reclaim, int32_t* volsInUse,
                       int32_t* usableVols, int32_t* migDelay, int32_t* migContinue);
  void (*asRegisterPoolNotify)(void (*callback)(int32_t poolId, int countsChanged));
  int (*asDecrementVolLogOcc)(tmTxnDesc* transaction, int32_t volId, HiLo64 amount);
  int (*asIncrementVolLogOcc)(tmTxnDesc* transaction, int32_t volId, HiLo64 amount, int32_t poolId);
  int (*asTestVolAccessible)(tmTxnDesc* transaction, int32_t volId);
  int (*asExpectedUse)(tmTxnDesc* transaction, const int32_t* volIds, int32_t count);
  int (*asGetPoolAccess)(int32_t poolId, int32_t* access);
  int (*asGetVolInfo)(tmTxnDesc* transaction, int32_t poolId, int32_t volId, int32_t* access, int32_t* mounted,
                      int32_t* autoMount);
  void (*asCancelMPReq)(ssSession* session);
  void (*asCancelVolWait)(ssSession* session);
  void (*asCancelInputMountWait)(ssSession* session, const char* name);
  void (*asCancelOutputMountWait)(ssSession* session, const char* name);
  // Storage catalogue.
  int (*ssGetPoolInfo)(tmTxnDesc* transaction, const char* name, int32_t* poolId, int32_t* strategy,
                       int32_t* dataFormat);
  int (*ssGetPoolStrategy)(const char* name, int32_t* strategy);
  int (*ssPoolGetCpStgList)(const char* name, int32_t* ids, int32_t* count);
  int (*ssGetPoolName)(tmTxnDesc* transaction, int32_t poolId, char* buffer);
  int (*ssGetVolName)(tmTxnDesc* transaction, int32_t volId, char* buffer);
  // The reconstruction transfer of the storage services.
  int (*ssReconstruct)(ssSession* session, tmTxnDesc* transaction, int32_t serverId, HiLo64 aggrId,
                       HiLo64 newBitfileId, int32_t srcPoolId, const SegmentDesc* srcSegs, int32_t srcCount,
                       int32_t targetPoolId, const void* regions, int32_t srcDataFormat, int32_t priority,
                       SegmentDesc** segs, int32_t* numSegs, SegmentDesc* inlineSlot, HiLo64* newSize,
                       int32_t* dataFormat);
  // Storage-pool processes.
  int (*afResetBackupOptimBitfileCopy)(tmTxnDesc* transaction, int32_t copyPoolId, int32_t srvId,
                                       uint64_t bitfileId);
  int (*bfTestCopyFile)(int kind, tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, void* copyCtl,
                        int* needed, int* alias);
  // The copy of one bitfile by the storage-pool copy engine (BfCopy).
  int (*bfCopy)(bfTxnDesc* descriptor, int32_t targetPoolId, int32_t srvId, HiLo64 bitfileId, int32_t ck1,
                int32_t ck2, HiLo64 size, PackedDate created, int32_t srcPoolId, const SegmentDesc* segments,
                int32_t count, int32_t dataFormat, int32_t priority, int aggregate, int32_t* volId);
  // The inventory: whether an object's inventory row exists (0
  // with *exists, or a failure).
  int (*imAuditExistsObject)(tmTxnDesc* transaction, uint64_t objId, void* none, int* exists);
  // Storage-pool processes: the disk store's transfer of a bitfile (id 0
  // ends the batch; *batch a transaction whose moved bitfiles leave their
  // sequential pool) and the deletion of a moved copy from its source pool
  // (0, 1 when it is not there, another code).
  int (*dfTransferBitFile)(tmTxnDesc* transaction, void* processCtx, int32_t srvId, uint64_t bitfileId,
                           int32_t srcPoolId, int32_t target, int32_t reconstruct, int32_t* files, uint64_t* bytes,
                           tmTxnDesc** batch,
                           dfBitfile** head, dfBitfile** tail, int32_t* count, uint64_t* pendingBytes);
  int (*afDeleteMovedBitfile)(tmTxnDesc* transaction, int32_t poolId, int32_t srvId, uint64_t bitfileId);
  // Sequential storage: a pool's estimated capacity in megabytes and the
  // percentages of it utilised and logical, from its volumes' rows (the
  // capacity 0 when no volume holds data). Null: not asked.
  int (*asGetPoolStatus)(int32_t poolId, double* capacityMB, double* pctUtil, double* pctLogical);
};
// The disk store's transfer for offsite moves (bitfile/df_transfer.cpp):
// the bitfile's disk copy is deferred on the list (head, tail, count,
// pending bytes), and the list is copied into `target` in one transaction
// (*batch, for the caller to finish) when it is full or when bitfile id 0
// asks for it; after such a flush only the bitfiles it transferred are
// left on the list. The deletion of a moved copy (bitfile/af_move_event.cpp).
int DfTransferBitFile(tmTxnDesc* transaction, void* processCtx, int32_t srvId, uint64_t bitfileId, int32_t srcPoolId,
                      int32_t target, int32_t reconstruct, int32_t* files, uint64_t* bytes, tmTxnDesc** batch, dfBitfile** head,
                      dfBitfile** tail, int32_t* count, uint64_t* pendingBytes);
int AfDeleteMovedBitfile(tmTxnDesc* transaction, int32_t poolId, int32_t srvId, uint64_t bitfileId);

// The storage-pool processes' calls (bitfile/bf_neighbour_calls.cpp routes
// the neighbour vector's entries to them).
int AfResetBackupOptimBitfileCopy(tmTxnDesc* transaction, int32_t copyPoolId, int32_t srvId, uint64_t bitfileId);
int BfTestBackupFile(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, void* copyCtl, int* needed,
                     int* alias);
int BfTestRestoreFile(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, void* copyCtl, int* needed,
                      int* alias);
int BfTestOffsiteMoveFile(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, void* copyCtl, int* needed,
                          int* alias);

// ===========================================================================
// Steps both stores walk (bitfile/bf_twin_steps.cpp)
// ===========================================================================

struct bfCopyCtl;
struct bfCopyWait;
struct ImResolvedObject;

namespace bf {

// The 64-bit value of a high and low word pair.
inline uint64_t U64(HiLo64 v) { return (static_cast<uint64_t>(v.hi) << 32) | v.lo; }

// A background process's name from message `message` (with `trim`, its
// trailing blanks and new lines cut off) and its upper-case copy, the
// process's type. Both hold OUT_MAX_MESSAGE + 1 characters.
void ProcessNames(int message, bool trim, char* name, char* upper);

// The end message of a storage-pool backup worker for `result` (`pool` the
// primary pool, named in the diagnostic of a result no row knows); *withPool
// when the message names the pool instead of the command, *pushBack when
// the worker's unfinished part goes back to its queue.
int BackupEndMessage(int result, const char* pool, bool* withPool, bool* pushBack);

// The end of a copy worker's process: it succeeded when `result` is 0 and
// *failedFiles (read under the copy mutex) is 0. The process (when it has a
// number) ends with that outcome; a failure marks the waiting command's
// failed flag, and with `failOperation` the operation's as well. Returns
// whether it succeeded.
bool EndCopyProcess(bfCopyCtl* control, int32_t processNumber, int result, const int32_t* failedFiles,
                    bool failOperation);

// What a copy worker did, added to its copy control's totals when it ends.
// Without `startClock` only the files and bytes copied and failed count;
// with it the transactions, the media wait, the process and its time too.
struct WorkerTotals {
  int32_t files;
  int32_t bitfiles;
  uint64_t bytes;
  int32_t failedFiles;
  uint64_t failedBytes;
  int32_t txnsEnded;
  int32_t txnsAborted;
  int32_t waitMs;
  const PkTime* startClock;
};
void AddWorkerTotals(bfCopyCtl* control, const WorkerTotals& totals);

// Begins the process of a storage-pool backup worker (`worker` its user
// data), reports it (2110, 1210 or 1211 on `stream`) and marks the
// operation started; *workerNumber and the copy control get its number,
// *processNumber too unless the command waits. 0, or 83 after the
// diagnostic when no process begins (nothing is reported then).
int BeginBackupProcess(bfCopyCtl* control, void* worker, procQueryFunc query, procCancelFunc cancel,
                       procSummaryFunc summary, OutputStream* stream, int32_t* workerNumber, int32_t* processNumber);
// Starts a backup worker's thread `entry` named `name`. When none starts,
// `endWorker` ends the worker as out of memory and the operation loses a
// worker: 0, or 84.
int StartBackupWorker(bfCopyCtl* control, PkThreadEntry entry, void* worker, const char* name,
                      void (*endWorker)(void* worker, int result));

// Tells the command waiting on `wait` (null: none) that the operation
// ended with `result`.
void SignalCopyWait(bfCopyWait* wait, int result);
// Starts a move's thread `entry` named `name` on `argument` (*started
// when it runs). With `wait` (set up for the waiting command) the answer is
// the move's result once it ended, and the wait is destroyed; without, 0.
// When no thread starts, process `number` ends as failed, the wait is
// destroyed and the answer is 84 (the caller frees what the thread would
// have).
int RunMoveThread(PkThreadEntry entry, void* argument, const char* name, int32_t number, bfCopyWait* wait,
                  bool* started);

// Message 1257 on `stream` for each object of `objects` the inventory knows
// (a damaged bitfile's files on volume `volName`): 0, 83, or 87 after the
// diagnostic of a failed look-up.
int ReportObjectsOnVolume(tmTxnDesc* transaction, OutputStream* stream, const char* volName, const uint64_t* objects,
                          int32_t count);
// Gives `report` the names of each object of `objects` that the inventory
// knows (those it does not are passed over), read into one room for names;
// only the first with every part when `firstOnly`. 0, 83 after message 132,
// or 87 after the diagnostic of a failed look-up (no further object then).
int ForEachResolvedObject(tmTxnDesc* transaction, const uint64_t* objects, int32_t count, bool firstOnly,
                          const std::function<void(const ImResolvedObject& names)>& report);
// Message 1165 for the object of a damaged copy in pool `pool`, committing
// `transaction` (the damaged mark's own) once the inventory names it;
// otherwise the transaction aborts.
void ReportDamagedObject(tmTxnDesc* transaction, const char* pool, uint64_t objId);

// A deletion from `table` that failed with `rc` (at `file`, `line`): 85
// after message 130 when the log is full, else 87 after message 104.
int DeleteFailure(const char* file, int line, int rc, const char* table);

const BfNeighbourVector& Neighbours();
// The calls into the catalogue and administration in force
// (bitfile/bf_catalogue_calls.h; bitfile/README.md, "Calls up the floors").
BfCatalogueCalls Catalogue();
// Copies `vector` (null: the defaults) and returns the one in force before.
BfNeighbourVector SetNeighboursForTest(const BfNeighbourVector* vector);
// The bitfile code of a failed look-up of a volume's id, pool or strategy
// (bitfile/bf_delete_vol.cpp): 42 for a volume storage services do not
// know, BF_LOCK_REFUSED, else BF_INTERNAL.
int VolLookupResult(int rc);
}  // namespace bf
