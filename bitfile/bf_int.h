// Inside bitfile services: what several files of the component share. The
// anchor, the bitfile session, the part of the bitfile transaction that the
// aggregate tables keep, and the calls into neighbouring components that
// are reached through one vector (bitfile/README.md, "Neighbours").
#pragma once

#include <cstdint>

#include "bitfile/bf.h"
#include "kernel/pk.h"

struct tmTxnDesc;
struct ssSession;
struct OutputStream;
struct afVars;
struct afTxnDesc;

namespace bf {

// The backup-set vector in force (see bfSetObjSetVector).
const BfObjSetVector& ObjSetVector();

}  // namespace bf

// ===========================================================================
// Results and constants
// ===========================================================================

enum BfResult {
  BF_OK = 0,
  BF_NOT_FOUND = 1,
  BF_NO_POOL = 40,
  BF_LOCK_REFUSED = 82,
  BF_NO_MEMORY = 83,
  BF_NO_THREAD = 84,
  BF_LOG_FULL = 85,
  BF_DB_FULL = 86,
  BF_INTERNAL = 87,
  BF_TXN_ABORTED = 88,
};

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

// The bitfile layer's part of a transaction (participant 2): the fields the
// aggregate maintenance and the stores keep in it.
struct bfTxnDesc {
  tmTxnDesc* txn;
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
  // The stores' parts.
  afTxnDesc* afTxn;
  void* dfTxn;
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
  int32_t badVolIds[3];  // the last UNAVAILABLE, OFFSITE, DESTROYED volume met
  void* remoteOp;
  ssSession* ssSess;
  bfCpListEntry* cpListCache;
  int32_t simultaneousWrite;
};

// The anchor (null before bfInit).
bfVars* BfAnchor();
// 1 when `session` is a live bitfile session of this process.
int BfIsSession(const void* session);

// ===========================================================================
// The calls into neighbouring components
// ===========================================================================

// Calls of sequential storage, of the storage catalogue, of the storage-pool
// processes and of the sequential store's parts not in this build. The
// defaults answer as for a component that is not there
// (bitfile/notbuilt_neighbour_calls.cpp); tests install doubles.
struct BfNeighbourVector {
  // Sequential storage.
  int (*asGetPoolAttr)(int32_t poolId, char* name, int32_t* nextPool, int32_t* reclaimPool, int32_t* classId,
                       int32_t* highMig, int32_t* lowMig, int32_t* collocate, int32_t* reclaim, int32_t* volsInUse,
                       int32_t* usableVols, int32_t* migDelay, int32_t* migContinue);
  void (*asRegisterPoolNotify)(void (*callback)(int32_t poolId, int countsChanged));
  int (*asDecrementVolLogOcc)(tmTxnDesc* transaction, int32_t volId, HiLo64 amount);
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
  // Storage-pool processes.
  int (*afResetBackupOptimBitfileCopy)(tmTxnDesc* transaction, int32_t copyPoolId, int32_t srvId,
                                       uint64_t bitfileId);
  int (*bfTestCopyFile)(int kind, tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, void* copyCtl,
                        int* needed, int* alias);
};

// The storage-pool processes' calls (stand-ins in
// bitfile/notbuilt_neighbour_calls.cpp until those processes are built).
int AfResetBackupOptimBitfileCopy(tmTxnDesc* transaction, int32_t copyPoolId, int32_t srvId, uint64_t bitfileId);
int BfTestBackupFile(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, void* copyCtl, int* needed,
                     int* alias);
int BfTestRestoreFile(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, void* copyCtl, int* needed,
                      int* alias);
int BfTestOffsiteMoveFile(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, void* copyCtl, int* needed,
                          int* alias);

namespace bf {
const BfNeighbourVector& Neighbours();
// Copies `vector` (null: the defaults) and returns the one in force before.
BfNeighbourVector SetNeighboursForTest(const BfNeighbourVector* vector);
}  // namespace bf
