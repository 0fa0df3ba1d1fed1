// Internals of sequential storage shared by its files and tests: table
// names and columns, the row helpers, the failure mapping and the calls into
// the device layer (sequential/README.md).
#pragma once

#include <cstdint>

#include "device/pvr.h"
#include "sequential/as.h"
#include "storage/ss_int.h"
#include "table/tb_row.h"

inline constexpr const char* kAsVolList = "AS.VolList";
inline constexpr const char* kAsSegments = "AS.Segments";
inline constexpr const char* kAsVolStatus = "AS.Volume.Status";
inline constexpr const char* kAsVolAssign = "AS.Volume.Assignment";
inline constexpr const char* kAfVolSegs = "AF.Vol.Segments";

// Columns of AS.Volume.Status.
enum AsStatusCol {
  ST_VOLID = 0, ST_VOLNAME, ST_POOLID, ST_CLASSID, ST_BYTESWRITTEN, ST_PHYSOCC, ST_FULLSTATE, ST_ERRORSTATE,
  ST_ACCESS, ST_APPENDPOS, ST_NEXTSEQ, ST_SIDESEQ, ST_ESTCAP, ST_VOLATTR, ST_WRITEPASS, ST_SCRATCH, ST_TWOSIDED,
  ST_LASTWRITE, ST_LASTREAD, ST_TIMESMOUNTED, ST_WRITEERRORS, ST_READERRORS, ST_PENDINGDATE, ST_LOCATION,
  ST_MOVEDATE, ST_MOVESTATE, ST_LOGOCC, ST_COLUMNS
};
constexpr int VL_COLUMNS = 4;
constexpr int SEG_COLUMNS = 5;
constexpr int ASSIGN_COLUMNS = 5;

// Lock modes of the transaction manager.
enum AsLockMode { AS_IS = 1, AS_IX = 2, AS_S = 3, AS_SIX = 5, AS_X = 6 };

// What sequential storage asks of the device layer, through one vector so
// that a unit test can put a double of its own in place.
struct AsDeviceVector {
  int (*acquireMountPoint)(int32_t classId, int count, int mpUse, pvrMountDesc** handles,
                           const PvrRemoteSource* remoteSource);
  void (*releaseMountPoint)(int32_t classId, pvrMountDesc* mp);
  int (*testVolumeMounted)(const char* volName, void* unused, int32_t classId);
  int (*isSharedVolInUse)(int32_t classId, const char* volName);
  int (*getLowestPriorityMp)(int32_t classId, int* priority, pvrMountDesc** mp);
  int (*getServerName)(const char* name, int32_t classId, int* isServer, char* serverNameOut);
  int (*testDevClassReclaim)(const char* className);
  int (*getMountedDrive)(const pvrMountDesc* mp, char* libraryOut, char* driveOut);
  // pvrDelete of a volume whose deletion committed (`final` 1 for a scratch
  // volume, which leaves the library's inventory).
  int (*deleteVolume)(int32_t classId, const char* volName, int32_t nameLength, int final);
};

namespace as {

const AsDeviceVector& Device();
// Copies the vector in (null: the device layer's own calls) and returns the
// one in force before.
AsDeviceVector SetDeviceForTest(const AsDeviceVector* vector);

// The storage-services mutex.
MutexHandle* Mutex();
// The anchor's storage-services anchor (null before storage services start).
ssVars* Ss();

// tbOpen: 0, or 267 after message 101.
int Open(tmTxnDesc* txn, const char* table, TableHandle** handle);
// A failed change of a row: 5 gives message 130 and 264, 4 message 131 and
// 265, anything else message `number` and 267.
int ChangeFailure(const char* file, int line, int number, int rc, const char* table);
// As ChangeFailure, without messages for 4 and 5.
int RecordFailure(const char* file, int line, int number, int rc, const char* table);
// Ends an own transaction: 0; 268 after message 2183; 267 after 107.
int EndOwnTxn(const char* file, int line, tmTxnDesc* txn);
// This server's own name.
void OwnName(char* buffer);  // 65 bytes
// Whether `holder` names this server (wildcard-aware).
bool IsOwnName(const char* holder);
// Today as the six bytes of a date column.
void Today(unsigned char* bytes);
// A pool's count changed by `action` (0 to 3 add one to defined, empty,
// scratch, reserved scratch; 4 to 7 subtract one); caller holds the mutex.
// In the storage agent the change is also sent to the database server.
int ChangePoolCount(ssPoolDesc* pool, uint32_t action);
// The pool-notify callback when one is registered.
void NotifyPool(int32_t poolId, int what);
// The 64-bit value of a column (0 for a null one).
uint64_t Get64(const ColumnVector& c);
ColumnVector Put64(uint64_t value);

// A status row read by fetch-and-delete (or fetch) and written back.
struct StatusRow {
  tb::CopiedRow row{ST_COLUMNS};
  // Fetch by volume id (delete: fetch and delete): 0; 2 when there is none;
  // another table code.
  int Read(TableHandle* h, int32_t volId, bool remove);
  int Insert(TableHandle* h);
  int32_t Int(int c) const { return row.Int(c); }
  uint64_t U64(int c) const { return Get64(row.cols[static_cast<size_t>(c)]); }
};
// The assignment row's key from a status row: delete or insert it.
int DeleteAssignment(TableHandle* h, const StatusRow& status);
int InsertAssignment(TableHandle* h, const StatusRow& status);

// The volume id of a descriptor on the pending-deletion list, unlinked
// (null when none); caller holds the mutex.
asDelVol* TakeDeleted(int32_t volId);

// The device-class name of a pool (caller holds the mutex): false when the
// pool is missing.
bool PoolClassName(int32_t poolId, char* className, int32_t* classId, char* poolName);

// The scratch thread and the agent thread are joined by AsTerm.
void StopThreads();

}  // namespace as

// ==== volume acquisition
namespace as {

// Whether a volume may be used (locks held): for writing 40 when not; for
// reading 145 without a row, 25 when UNAVAILABLE, OFFSITE or DESTROYED.
int TestVol(tmTxnDesc* txn, int32_t volId, int forWrite);
// Fills a descriptor from the status row and its pool.
int FetchVolAttr(tmTxnDesc* txn, asVolDesc* volDesc);
// Use 11 for a pool of data format 2, else 1.
int SetIntendedUse(asVolDesc* volDesc);
// Gives back one scratch reservation of the pool.
void ResetScratch(int32_t poolId);
// Whether an empty-looking volume must be skipped (segment rows remain: a
// repair thread is started).
int CheckRepairVol(tmTxnDesc* txn, int32_t volId, const char* name, int* skip);
// Selection mode 0 empty, 1 emptiest, 2 any writable: 0 with the
// descriptor acquired; 40 none (the held volume with the fewest waiters in
// *heldVol when asked).
int GetWritableVol(int mode, asVolDesc* volDesc, int32_t* heldVol);
// An idle mounted volume of the descriptor's pool: 0 acquired, 40 none.
int GetMountedVol(asVolDesc* volDesc);
// Whether `session` may preempt the holder of `held`: 1 with the holder's
// process number and session.
int TestVolAccPreemption(ssSession* session, asVolDesc* held, int32_t* procNum, ssSession** holder);
// Waits on a queued waiter until it is done (the mutex is not held); gives
// its result and frees it.
int WaitVolReq(asVolReq* waiter);
// The asSession of a destination (0 the session's own).
asSession* DestSession(ssSession* session, int destIndex);
// While a test has the double of the transfer calls installed
// (asSetSegmentCallsForTest), the set-ups go to it.
const AsSegmentCalls* InstalledSegmentCalls();

}  // namespace as

// ==== volume acquisition (segment writing's call, sequential/notbuilt_acquire_calls.cpp)
// Adds the freed sizes to the transaction's record of the volume (a new
// record starts with moveState 8 and returnScratch 1): 0 or 263.
int AsUpdateDealloc(asTxnDesc* txn, int32_t volId, HiLo64 activeDecr, HiLo64 logicalDecr);
