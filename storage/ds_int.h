// Disk storage's records and the calls its files share. See storage/README.md
// ("Disk storage").
#pragma once

#include <cstdint>

#include "database/db.h"
#include "kernel/pk.h"
#include "storage/ds.h"

struct ColumnVector;
struct ssPoolDesc;
struct ssTxnDesc;
struct TableHandle;
struct tmTxnDesc;

constexpr int DS_STAGING_SLOTS = 8;
constexpr int DS_MAX_PENDING = 16;
constexpr int DS_MAX_CACHED = 16;
constexpr int DS_MAX_ALLOC = 64;

// Return codes of disk storage.
enum DsResult {
  DS_TOO_LARGE = 1,
  DS_NO_SPACE = 2,
  DS_NO_SEG_SPACE = 4,
  DS_PREEMPTED = 20,
  DS_DAMAGED = 22,
  DS_OFFLINE = 25,
  DS_READ_ERROR = 30,
  DS_WRITE_ERROR = 31,
  DS_NOT_READWRITE = 32,
  DS_POOL_FULL = 33,
  DS_NOT_AVAILABLE = 148,
  DS_ALREADY_ONLINE = 150,
  DS_NOT_ONLINE = 151,
  DS_IN_USE_DATA = 152,
  DS_VARY_OFF_FIRST = 153,
  DS_IN_USE = 154,
  DS_UNAVAILABLE = 157,
  DS_DESTROYED = 163,
  DS_DELETED = 164,
  DS_ROW_MISSING = 261,
  DS_LOCK = 262,
  DS_MEMORY = 263,
  DS_LOG_FULL = 264,
  DS_DB_FULL = 265,
  DS_THREAD = 266,
  DS_INTERNAL = 267,
  DS_SEG_NOT_FOUND = 275,
};

enum DsVolState { DS_OFFLINE_STATE = 0, DS_PENDING_OFFLINE = 1, DS_PENDING_ONLINE = 2, DS_ONLINE = 3 };

struct dsVars {
  int32_t notifyRegistered;
  DsPoolNotifyFunc poolNotify;
};

struct dsVolDesc;

struct dsPoolDesc {
  ssPoolDesc* pool;
  int32_t onlineCapacity;
  dsVolDesc** VolList;
  int32_t VolListSize;
  int32_t VolCount;
  int32_t VolLast;
};

struct dsVolDesc {
  int32_t Index;
  int32_t VolId;
  int32_t PoolId;
  dsPoolDesc* poolExt;
  int32_t State;
  int32_t Access;
  int32_t UsageCount;
  int32_t BlocksInUse;
  int32_t IsLeased;
  int32_t LeaseSessid;
  int32_t Capacity;
  int32_t BlockCount;
  int32_t BlockSize;
  int32_t BlockingFactor;
  int32_t BlockShift;
  int32_t MaxTransfer;
  int32_t diskHandle;  // -1 while closed
  int32_t varyOffPending;  // a vary-off thread watches the descriptor
  char shortName[32];
  char* name;          // shortName, or a separate allocation
  char BvObjName[16];
};

struct dsVolUse {
  dsVolUse* next;
  int32_t reserved;
  int32_t counted;
  DbOpenInstance* bitVector;
  dsVolDesc* volume;
};

struct dsTxnDesc {
  // Write side.
  dsVolUse* reservedList;
  dsVolUse* current;
  dsVolUse* written;
  unsigned char* staging;
  int32_t stagingCapacity;
  int32_t stagedCount;
  int32_t stagedBlocks[DS_STAGING_SLOTS];
  int32_t segOpen;
  int32_t VolId;
  HiLo64 Size;
  int32_t Start;
  int32_t Offset;
  int32_t PrimaryCount;
  int32_t overflowWritten;
  int32_t NumOverflow;
  int32_t pending;
  int32_t pendingStarts[DS_MAX_PENDING];
  int32_t pendingCounts[DS_MAX_PENDING];
  // Read side.
  int32_t rtrvOpen;
  dsVolDesc* input;
  int32_t rVolId, rStart, rOffset;
  uint64_t remaining;
  int32_t nextBlock;
  int32_t primaryRemaining;
  int32_t nextOverflowSeq;
  int32_t rNumOverflow;
  int32_t rangeIndex;
  int32_t rangesCached;
  int32_t cachedStarts[DS_MAX_CACHED];
  int32_t cachedCounts[DS_MAX_CACHED];
  int32_t zelt;
  unsigned char* deblock;
  int32_t deblockCapacity;
  int32_t currentBlock;
  int32_t blocksExhausted;
  int32_t blockSeq;
  // The partial last block of a read that asked for less than a whole
  // block: the page and the bytes of it not yet handed out.
  unsigned char* tailPage;
  int32_t tailOffset;
  int32_t tailLength;
};

namespace ds {

// The anchor, or null where disk storage is not started (the agent).
dsVars* Anchor();
// 267 with a diagnostic when disk storage is not started, else 0.
int NotStarted(const char* entry);
// The storage services' anchor mutex (held by the caller for the finds).
MutexHandle* Mutex();
dsVolDesc* DsFindVol(int32_t volId);
dsPoolDesc* PoolExt(int32_t poolId);
void CallPoolNotify(int32_t poolId);
int DsAllocStagingBuffer(dsTxnDesc* d);
void DsFreeStagingBuffer(dsTxnDesc* d);
dsTxnDesc* DsAllocTxnDesc();
void FreeTxnDesc(dsTxnDesc* d);
int OpenTable(tmTxnDesc* txn, const char* name, TableHandle** h);
// Opens DS.Segments and puts a segment's key (volume, start, offset) into the
// first three columns of row; DS_INTERNAL when the table does not open.
// Opens DS.Volume.Status for a scan of every row: 0; DS_INTERNAL when it
// does not open; DS_MEMORY (after message 105) when the scan cannot be set.
int OpenVolumeStatusScan(tmTxnDesc* txn, TableHandle** h);
int OpenSegmentKey(tmTxnDesc* txn, int32_t volId, int32_t start, int32_t offset, TableHandle** h, ColumnVector* row);
// Physical transfers of logical blocks: one driver batch; 0 or -1 with the
// batch's status word.
int DiskIo(dsVolDesc* v, int operation, const int32_t* blocks, int count, unsigned char* const* buffers,
           int32_t* statusWord);
// Waits while the server halts (it never ends once begun).
void HaltGate();
// Releases every volume of the pool extension (used when a pool goes).
void FreeAllVolumes(dsPoolDesc* p);
void FreeVolDesc(dsVolDesc* v);
// The segment's ranges: each allocated block in allocation order; pending
// overflow ranges go to DS.Overflow 16 at a time.
int AddBlocks(ssTxnDesc* s, dsTxnDesc* d, const int32_t* bits, int count);
int FlushRanges(ssTxnDesc* s, dsTxnDesc* d);
// Tests: ends disk storage (vary threads finished, descriptors freed).
void Term();
// Tests: vary threads still running.
int VaryThreadsRunning();
// The times a vary-off thread found its volume still in use and waited a
// step (for tests).
int VaryOffWaits();
// The times a read found its volume's vary-on under way and waited a step
// (for tests).
int VaryOnWaits();

// The bitfile and inventory calls of the audit: whether a bitfile has a
// disk segment (its id too), and the deletion of an inventory object.
struct DsAuditCalls {
  int (*existsSegment)(tmTxnDesc* transaction, const char* caller, int32_t strategy, int32_t volId, int32_t start,
                       int32_t offset, int* found, uint64_t* bitfileId);
  int (*deleteObject)(tmTxnDesc** transaction, uint64_t objId);
};
// Tests: installs other calls (null: the real ones); the calls before.
DsAuditCalls SetAuditCallsForTest(const DsAuditCalls* calls);

extern const char* const kSegments;
extern const char* const kOverflow;
extern const char* const kShared;
extern const char* const kVolumeStatus;

}  // namespace ds
