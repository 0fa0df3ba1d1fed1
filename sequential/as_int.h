// Internals of sequential storage shared by its files and tests: table
// names and columns, the row helpers, the failure mapping and the calls into
// the device layer (sequential/README.md).
#pragma once

#include <cstdint>

#include "device/pvr.h"
#include "san/spi.h"
#include "sequential/as.h"
#include "sequential/as_calls.h"
#include "sequential/as_xfer.h"
#include "sequential/as_store.h"
#include "table/tb_row.h"

struct TmLockAsk;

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
  // pvrCancelMountWait: ends a pending operator mount on a mount point.
  int (*cancelMountWait)(void* mp, const char* name);
  // pvrCheckAttribs: the mounted volume's full-at-close mark, its SERVER
  // marks and attribute bytes.
  int (*checkAttribs)(pvrMountDesc* mp, int* fullAtClose, int* serverA, int* serverB, int* serverC,
                      unsigned char* volAttr, int* volAttrLen);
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
// AsLockVolRoot (IX) and AsLockVolId (X), then `table` opened: in the
// storage agent the two locks and the open in one round trip. 0 with the
// handle, AS_LOCK_REFUSED (the caller ends the transaction), or AS_INTERNAL
// when the open failed (message 101).
int LockVolAndOpen(tmTxnDesc* txn, int32_t volId, const char* table, TableHandle** handle);
// The share locks of a volume's read (AsLockVolRoot IS, then AsLockVolId S)
// asked together, then `table` opened as OpenReused opens it, and the
// locks' names for their release (the volume's, then the root's) in `names`,
// their keys in `keys`: in the storage agent one round trip where there
// were three (none for the open of a handle given back). 0 with the handle,
// AS_LOCK_REFUSED (a refused root lock can leave the volume's granted: it is
// held to the transaction's end), or AS_INTERNAL when the open failed
// (message 101; the locks are held).
int LockVolSharedAndOpen(tmTxnDesc* txn, int32_t volId, const char* table, TableHandle** handle,
                         unsigned char (*keys)[4], TmLockAsk* names);
// As Open, through tbOpenReused (table/tb_reused.h): the caller gives the
// handle back with tbRelease.
int OpenReused(tmTxnDesc* txn, const char* table, TableHandle** handle);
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
// The same for the class name alone, taking the mutex itself.
bool PoolClassNameLocked(int32_t poolId, char* className);
// The pool's reuse delay in days into *days (under the storage-services
// mutex, taken here): false when the pool is not known.
bool PoolReuseDelayLocked(int32_t poolId, int32_t* days);

// The volume history's results: 0; 1 265; 2 264; 5 262; 6 267; another
// value a diagnostic naming the call and 267.
int MapHistory(int rc, const char* call);
// Puts a deleted volume's descriptor at the head of the pending-deletion
// list (takes the mutex).
void PushDeleted(asDelVol* d);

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
// The selection of a specific volume (sequential/as_invol.cpp), for
// reading (forWrite 0) or writing (1). Begin: under the volume latch, a new
// transaction with the volume root (SIX) and the volume (X) locked and the
// volume tested: 0 with the transaction; else the latch released and
// AS_INTERNAL, AS_LOCK_REFUSED or the test's code. End: the transaction
// committed (AS_INTERNAL when that fails) or aborted, the latch released.
int BeginSelection(int32_t volId, int forWrite, tmTxnDesc** txn);
// A new transaction under the volume latch: 0; else the latch released and
// AS_INTERNAL after a diagnostic.
int BeginLatchedTxn(tmTxnDesc** txn);
int EndSelection(tmTxnDesc* txn, bool commit);
// Queues a waiter last on the held volume's FIFO (the mutex held).
void QueueVolReq(asVolDesc* held, asVolReq* waiter);
// After its wait the volume is the session's: tested again and its
// attributes read in a short transaction of their own: 0 with *vol; else
// the volume released and the code (AS_INTERNAL when it is not found).
int RecheckWaitedVol(int32_t volId, int forWrite, asVolDesc** vol);
// A volume no session holds, taken for `session` in the selection's
// transaction, which ends (committed on success): 0 with *vol;
// AS_VOL_NOT_USABLE for a volume of another server (*elsewhere set when
// given), AS_INTERNAL, AS_NO_MEMORY, or the attribute, add or commit
// failure.
int TakeFreeVol(ssSession* session, tmTxnDesc* txn, int32_t volId, int forWrite, asVolDesc** vol,
                bool* elsewhere = nullptr);
// Queues `session` behind the holder of `held` (the mutex held on entry and
// released here) for reading (forWrite 0) the segment at seqKey or for
// writing: a mount point the session holds for this direction alone is
// given back, the selection committed and the client told of the wait (event
// 7 reading, 9 writing) with the volume's name, also left in `name`
// (AS_VOL_NAME_SIZE bytes). Null when no waiter could be made: the selection
// aborted (the caller gives AS_NO_MEMORY).
asVolReq* QueueBehindHolder(ssSession* session, asSession* a, tmTxnDesc* txn, asVolDesc* held, int forWrite,
                            int32_t seqKey, int destIndex, char* name);
// The wait of a queued waiter, the client told it ended (event 8 reading, 10
// writing) and the volume checked again (RecheckWaitedVol): 0 with *vol.
int AwaitHeldVol(ssSession* session, asVolReq* waiter, int32_t volId, int forWrite, int destIndex, asVolDesc** vol);
// What a selection waits for when no mount point was free for its volume.
struct MpWait {
  int tryRc;  // what the try gave: 0, AS_NO_MP_NOW or AS_RETRY_OTHER_DRIVE
  int32_t classId;
  char className[AS_CLASS_NAME_SIZE];
  char volName[AS_VOL_NAME_SIZE];
};
// A mount point of the volume's class for the session's reading (forWrite 0)
// or writing: 0 when the session has one; AS_NO_MP_NOW when none was free,
// the volume released and what to wait for in *wait; any other code, the
// volume released.
int TryVolMountPoint(asSession* a, asVolDesc* volDesc, int forWrite, int priority, MpWait* wait);
// The asSession of a destination (0 the session's own).
asSession* DestSession(ssSession* session, int destIndex);

}  // namespace as

// ==== segment writing (as_segwrite.cpp); the volume services call it too
// Adds the freed sizes to the transaction's record of the volume (a new
// record starts with moveState 8 and returnScratch 1): 0 or 263.
int AsUpdateDealloc(asTxnDesc* txn, int32_t volId, HiLo64 activeDecr, HiLo64 logicalDecr);

// ==== segments
// The transaction's part of sequential storage: the volumes written and
// freed in it and the segment open for writing or reading (as_alloc.cpp,
// as_segwrite.cpp, as_segread.cpp, as_txn.cpp).

// Volume reuse values of pvrClose.
constexpr int AS_REUSE_KEEP = 0;
constexpr int AS_REUSE_REMOVE = 1;

// Segments of the transaction (sequential/as.h has the space reservation
// and the vote that the storage services' neighbour vector points at).
int AsPrepareOutput(asXferDesc* descriptor, int index);
int AsRecordWastedSpace(asVolDesc* volume, HiLo64 wasted, const char* appendPos, int appendPosLen);
// The data-mover variants of allocation and opening: the session's current
// server-free attribute record (looked for first: without it 267 and
// nothing allocated or opened) gets the mount point, the direction (2
// output, 1 input), the volume's append position and, for an opened
// segment, the byte offset of the block the device positioned to.
int AsAllocSegRemote(asXferDesc* descriptor, int index);
int AsOpenSegRemote(asXferDesc* descriptor, int32_t volId, int32_t start, int32_t offset, HiLo64 size,
                    HiLo64* bytesToSkip);
void AsAbortOpenSeg(asXferDesc* descriptor);

namespace as {

// The destination `index` of a transfer: its transaction and session parts
// (index 0 the transfer's own, above 0 a copy destination of a
// simultaneous-write store). 0, 263, or 267 after the diagnostic.
int Destination(asXferDesc* descriptor, int index, asTxnDesc** txn, asSession** session, bool create);
// Installs a collocation include list in the transaction's part (copied:
// one entry inline, more in a block of its own, none as null): 0, 263, or
// 267 for a count with no list.
int InstallInclude(asTxnDesc* txn, const int32_t* ids, int count);
// The transaction's part of index 0, created on first use when `create`
// (null after message 132).
asTxnDesc* TxnPart(asXferDesc* descriptor, bool create);
// The pool a destination writes (null when missing).
ssPoolDesc* DestinationPool(asXferDesc* descriptor, int index);
// Destination and DestinationPool together: 0; Destination's code; or
// AS_INTERNAL after "Missing allocation storage pool" when there is none.
int DestinationWithPool(asXferDesc* descriptor, int index, bool create, asTxnDesc** txn, asSession** session,
                        ssPoolDesc** pool);
// Kills the current output volume of the destination (closed for removal,
// waiting writers released).
void KillCurrentVol(asXferDesc* descriptor, int index);
// Flushes the volume and takes its position (device results mapped).
int FlushVolume(asVolDesc* volume);
int GetPosition(asVolDesc* volume, char* position, int32_t* positionLen);
int InitSeg(asXferDesc* descriptor, int index);
int AllocNewVol(asXferDesc* descriptor, int index, asVolDesc** vol);
int AddAllocList(asTxnDesc* txn, asVolAlloc* record, asVolDesc* vol);
bool TestAllocList(asTxnDesc* txn, int32_t volId);
asVolAlloc* AllocVolAlloc();
// A status-row change in a transaction of its own under the volume locks:
// `change` may refuse with a result; 0, 262, 145, 263/264/265/267/268.
int OwnStatusChange(int32_t volId, int (*change)(StatusRow& row, void* context), void* context, bool moveAssignment);

}  // namespace as

namespace as {
// The double of the segment calls a unit test of storage services installed
// (asSetSegmentCallsForTest), or null: every segment call goes to it first.
const AsSegmentCalls* SegmentDouble();
}  // namespace as

// One device class of a simultaneous-write store (the session's class
// slots; the mount-point queue's requests point at them).
struct ssSWClass {
  int32_t count;
  int32_t classId;
  char className[31];
  pvrMountDesc* mp[AS_SW_CLASSES];
};
// A class record with count 0, class id -1, no name and no mount points;
// null after message 132.
ssSWClass* AllocSWClassDesc();

namespace as {
// The destinations of a simultaneous-write store of the session (its
// transfer's sink attribute count; 0 when simultaneous write is not set
// up), at most 11.
int DestCount(const ssSession* session);
// The device class a destination writes to (its pool's; -1 none, 0 disk)
// with its name (AS_CLASS_NAME_SIZE bytes).
int32_t DestClass(const asXferDesc* descriptor, int index, char* className);
// Forgets a volume that is being released as the current volume of every
// copy destination of its session (their volumes are on the session's
// own list).
void ForgetInDestinations(const asVolDesc* volume);
// AsReleaseVol, with the check of a volume marked for deletion only when
// `checkDelete`: a caller inside the commit of a transaction that holds the
// volume's lock settles an emptied volume itself, since the check's own
// transaction would wait for that lock for ever.
void ReleaseVol(asVolDesc* descriptor, int latchHeld, bool checkDelete);
}  // namespace as

// The calls up the floors through the vector of asSetNodeCalls
// (sequential/as_node_calls.cpp), answering as as.h says for an empty slot.
int AsNodeSendMediaMount(SessionDescriptor* session, const char* volName, const char* text, int32_t value,
                         int32_t* reply);
void* AsNodeGetCurAttribP();
// The calls up the road through the vector of asSetRoadCalls
// (sequential/as_road_calls.cpp), answering as as.h says for an empty slot.
int AsRoadExistsSegment(tmTxnDesc* transaction, const char* caller, int32_t strategy, int32_t volId, int32_t start,
                        int32_t offset, int* found, uint64_t* bitfileId);
int AsRoadVolumeHoldsBitfiles(tmTxnDesc* transaction, int32_t volId, int32_t strategy);
int AsRoadTestPreemption(int request, int holder);
int AsRoadExtendIncludeList(tmTxnDesc* transaction, int32_t** list, int32_t* count, int32_t** altList,
                            int32_t* altCount, int32_t poolId);
int AsRoadRefreshIncludeList(tmTxnDesc* transaction, int32_t** list, int32_t* count, int32_t poolId);
int AsRoadResetBackupOptimization(tmTxnDesc* transaction, int32_t volId, int32_t copyPoolId);
int AsRoadAddNewStgVol(tmTxnDesc* transaction, const char* volName, const char* className, PackedDate date);
int AsRoadAddDeletedStgVol(tmTxnDesc* transaction, const char* volName, const char* className, PackedDate date);
int AsRoadAddReusedStgVol(tmTxnDesc* transaction, const char* volName, const char* className, PackedDate date);
int AsRoadIsVolumeUsed(tmTxnDesc* transaction, const char* volName, int* used);
void AsRoadRefreshHistoryFiles();
int AsRoadFixOpticalInfo(OutputStream* output, const char* className, asOpticalVolEntry* list);
// The calls of storage services through the vector of asSetStorageCalls
// (sequential/as_storage_calls.cpp), answering as as.h says for an empty
// slot.
ssPoolDesc* AsStoreFindPool(int32_t poolId);
ssPoolDesc* AsStoreFindPoolOfTxn(asXferDesc* descriptor, int32_t poolId);
int AsStoreLoadPool(int32_t poolId);
ssPoolDesc* AsStoreSWGetAllocCpDesc(asXferDesc* descriptor, int32_t poolId);
ssLeasedVol* AsStoreFindLeasedVol(int32_t volId);
asXferDesc* AsStoreParticipateXfer(tmTxnDesc* transaction);
int AsStoreTestVol(tmTxnDesc* transaction, const char* volName, int32_t* volId, int32_t* poolId, int32_t* strategy);
int AsStoreLockVolName(tmTxnDesc* transaction, const char* volName, int mode);
int AsStoreGetClassName(tmTxnDesc* transaction, int32_t classId, char* name);
int AsStoreGetVolName(tmTxnDesc* transaction, int32_t volId, char* buffer);
int AsStoreGetVolId(tmTxnDesc* transaction, const char* volName, int32_t* volId);
int AsStoreGetVolPoolId(int32_t volumeId, int32_t* poolId);
int AsStoreGetClassId(tmTxnDesc* transaction, const char* deviceClass, int32_t* classId, int lockKind);
int AsStoreGetMountLimit(int32_t classId, int32_t* limit, const PvrRemoteSource* remoteSource);
int AsStoreGetVolListForDevClass(tmTxnDesc* transaction, const int32_t* classIds, int count, char*** volNames);
int AsStoreAssignVolId(uint32_t* volumeId);
int AsStoreInsertVolume(tmTxnDesc* transaction, const char* volName, int32_t volId, int32_t poolId, int32_t strategy,
                        const char* administrator);
int AsStoreRemoveVolume(tmTxnDesc* transaction, const char* volName, int32_t volId, int32_t poolId);
int AsStoreDeleteVolume(tmTxnDesc* transaction, const char* volName);
int AsStoreTestPoolId(tmTxnDesc* transaction, const char* auditName, int32_t poolId, int* found, char* poolName,
                      int32_t* strategy, int32_t* classId);
int AsStoreTestClassId(tmTxnDesc* transaction, const char* auditName, int32_t classId, int* found, int32_t* strategy);
int AsStoreReCreateVolume(tmTxnDesc* transaction, const char* auditName, const char* volName, int32_t volId,
                          int32_t poolId, int32_t strategy, const unsigned char* date, const char* administrator);
int AsStoreAddSegment(asXferDesc* descriptor, int32_t volId, int32_t start, int32_t offset, HiLo64 size);
int AsStoreSWAddSegment(asXferDesc* descriptor, int destination, int32_t volId, int32_t start, int32_t offset,
                        HiLo64 size);
int AsStoreDoRepairSegmentsThread(void* control);
int AsStoreSdStreamUsedVol(const asSdStream* stream, const char* volName);
int AsStoreSendMediaMount(ssSession* session, int32_t volId, int32_t request1, int32_t request2, int32_t* reply);
void AsStoreSendMpEvent(ssSession* session, int code, int32_t waitKind, const char* inputName, const char* outputName,
                        int destination);
void AsStoreSendMountEvent(ssSession* session, int code, const char* volName, int destination);
void AsStoreSendVolEvent(ssSession* session, int code, const char* volName, int destination);
void AsStoreSWCleanupEnv(ssSession* session);
