// as: sequential storage. The mount-point queue and its agent, volume
// acquisition, scratch volumes and segments on sequential volumes. Each part
// keeps its declarations in a section of its own.
#pragma once

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of sequential storage with their column counts, for the
// database's column registry: the number of tables (4), with the list in
// *list.
int asGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Anchor, pool extensions, locks and the volume latch (as_anchor.cpp)
// ===========================================================================

#include <cstdint>
#include <string>

#include "kernel/date.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "san/spi.h"

struct tmTxnDesc;
struct ssPoolDesc;
struct ssSession;
struct pvrMountDesc;
struct PvrRemoteSource;
struct asVolDesc;
struct asMpReq;
struct asDelVol;
struct asVolErrList;

// Results of sequential storage.
enum AsResult {
  AS_OK = 0,
  AS_NO_MP_NOW = 23,
  AS_NO_MP_EVER = 24,
  AS_VOL_NOT_USABLE = 25,
  AS_CANCELLED = 34,
  AS_NO_VOLUME = 40,
  AS_MOUNT_FAILED = 41,
  AS_VOL_UNUSABLE = 42,
  AS_RETRY_OTHER_DRIVE = 43,
  AS_VOL_NOT_FOUND = 145,
  AS_NOT_ACQUIRED = 151,
  AS_VOL_HAS_DATA = 152,
  AS_VOL_IN_USE = 154,
  AS_VOL_UNAVAILABLE = 157,
  AS_OFFSITE_SERVER = 160,
  AS_VOL_OFFSITE = 162,
  AS_VOL_DESTROYED = 163,
  AS_VOL_DELETED = 164,
  AS_DELETE_REFUSED = 166,
  AS_LOCK_REFUSED = 262,
  AS_NO_MEMORY = 263,
  AS_NO_LOG_SPACE = 264,
  AS_NO_DB_SPACE = 265,
  AS_INTERNAL = 267,
  AS_TXN_ABORTED = 268,
  AS_LIB_UNAVAILABLE = 280,
};

// VolumeAccess of a sequential volume.
enum VolumeAccess {
  VOL_READWRITE = 0,
  VOL_READONLY = 1,
  VOL_UNAVAILABLE = 2,
  VOL_OFFSITE = 3,
  VOL_DESTROYED = 4,
};

// Lock classes of the volume rows (object 0 the root, else the volume id).
constexpr uint32_t AS_LOCK_VOL_ROOT = 36001;
constexpr uint32_t AS_LOCK_VOL_ID = 36002;

constexpr int AS_VOL_NAME_SIZE = 4100;
constexpr int AS_CLASS_NAME_SIZE = 32;
constexpr int AS_POOL_NAME_SIZE = 32;
constexpr int AS_POSITION_SIZE = 48;
constexpr int AS_VOLATTR_SIZE = 56;
constexpr int AS_SW_CLASSES = 11;

// The callback into the sequential bitfile store: `what` 0 the pool's volume
// counts changed, 1 its definition changed.
typedef void (*AsPoolNotifyFunc)(int32_t poolId, int what);

// The process-wide record of sequential storage; storage services' anchor
// holds it and their mutex guards every field but the last two.
struct asVars {
  asVolDesc* acquiredVols;
  XLatch volLatch;
  asMpReq* mpQueue;
  int32_t agentWake;
  ConditionHandle agentCond;
  asDelVol* deletedVols;
  int32_t poolNotifySet;
  AsPoolNotifyFunc poolNotify;
  int32_t scratchDelActive;
  char** scratchDelList;  // names waiting for the scratch thread (PK_FREE'd list, null-ended)
  int32_t mpRetrying;
  MutexHandle errListMutex;
  asVolErrList* scratchErrList;
  // The agent thread's end (for the component's term); not in the list above.
  int32_t agentHalt;
  int32_t agentThread;
  int32_t agentRunning;
  ConditionHandle threadsDone;
};

// The sequential extension of a pool descriptor.
// (struct asPoolDesc is storage/ss_int.h's: pool, definedVols, emptyVols,
// scratchVols, reservedScratchVols.)

// Starts sequential storage (storage services' start-up calls it): 0 or -1.
int AsInit();
// Creates the tables at database formatting (server role): 0 or -1.
int AsInstall(tmTxnDesc* transaction);
// Stops the threads of sequential storage and frees its anchor (storage
// services' term, for tests that start the component again).
void AsTerm();
// The anchor, or null before AsInit.
asVars* AsAnchor();

int asGetPoolAttr(int32_t poolId, char* name, int32_t* attr1, int32_t* attr2, int32_t* classId, int32_t* highMig,
                  int32_t* lowMig, int32_t* collocate, int32_t* attrAfter, int32_t* usedVols, int32_t* usableVols,
                  int32_t* endAttr1, int32_t* endAttr2);
int asGetPoolAccess(int32_t poolId, int32_t* access);
void asRegisterPoolNotify(AsPoolNotifyFunc callback);
// Tells the registered watcher of the pools (the bitfile layer, whose
// migration and reclamation look at the volume counts) that the counts of
// pool `poolId` changed elsewhere: a storage agent's volumes.
void asNotifyPool(int32_t poolId);
int AsCreatePool(ssPoolDesc* pool);
void AsRemovePool(ssPoolDesc* pool);
void AsUpdatePool(ssPoolDesc* pool);
void AsUpdateDevClass();
int AsGetPoolStatus(int32_t poolId, double* capacityMB, double* pctUtil, double* pctLogical);
int AsLockVolRoot(tmTxnDesc* transaction, int mode);
void AsUnlockVolRoot(tmTxnDesc* transaction);
int AsLockVolId(tmTxnDesc* transaction, int32_t volId, int mode);
void AsUnlockVolId(tmTxnDesc* transaction, int32_t volId);
void AsAcquireVolLatchTracked(const char* file, int line);
void AsReleaseVolLatchTracked(const char* file, int line);
#define AsAcquireVolLatch() AsAcquireVolLatchTracked(__FILE__, __LINE__)
#define AsReleaseVolLatch() AsReleaseVolLatchTracked(__FILE__, __LINE__)
int AsIsMPUsed(ssSession* session, int32_t* outCount, int32_t* inCount);
int AsCheckVolOcc(tmTxnDesc* transaction, int32_t volId, int* exists);

// ===========================================================================
// Mount-point requests and the mount-point agent (as_mountpoint.cpp)
// ===========================================================================

// A session's sequential part as far as the mount points and the acquired
// volumes go: its mount points (class -1 when none), the mount point of its
// sequential data stream, and its acquired volumes.
struct asSession {
  ssSession* owner;
  pvrMountDesc* inMP;
  int32_t inClassId;
  pvrMountDesc* outMP;
  int32_t outClassId;
  pvrMountDesc* streamMP;
  int32_t streamClassId;
  asVolDesc* vols;
  // ==== volume acquisition: the current volumes and the forced release.
  asVolDesc* outVol;
  asVolDesc* inVol;
  int32_t forceRelease;  // give everything up when the transaction ends
  void* sdStream;        // the session's open sequential data stream, or null
  // ==== the input segment held open between transactions (AsHoldSeg): the
  // input volume stays positioned where the last read ended.
  int32_t heldSeg;
  asVolDesc* heldVol;
  int32_t heldVolId;
  int32_t heldStart;
  int32_t heldOffset;
  HiLo64 heldLeft;
  // ==== the row of the input segment the session opened last (AsOpenSeg):
  // its key, the size it was opened with, the bytes it left to read after
  // the row's checks, and its place on the volume. Used only with the hold
  // of that same segment (AsRepositionHeldSeg).
  int32_t rowValid;
  int32_t rowVolId;
  int32_t rowStart;
  int32_t rowOffset;
  HiLo64 rowSize;
  HiLo64 rowLeft;
  char rowPos[AS_POSITION_SIZE];
  int32_t rowPosLen;
};
// The sequential part of a storage-service session (null when none).
asSession* AsSessionOf(ssSession* session);

// One waiting mount-point request.
struct asMpReq {
  asMpReq* next;
  int32_t sessionId;
  int32_t priority;
  int32_t inClassId;
  int32_t outClassId;
  int32_t done;
  ConditionHandle cond;
  int32_t result;
  pvrMountDesc* inMp;
  pvrMountDesc* outMp;
  char volName[AS_VOL_NAME_SIZE];
  int32_t volId;
  const char* remoteName;  // null: native access
  int32_t remoteArg1;
  int32_t remoteArg2;
  void* remoteSession;
  asSession* owner;
  void* swClasses[AS_SW_CLASSES];
};

int AsWaitMP(ssSession* session, int priority, int32_t inClassId, const char* inClassName, const char* volName,
             int32_t outClassId, const char* outClassName, int toHead, int32_t volId);
int AsSWWaitMP(ssSession* session, int priority);
// Gives up the current output volumes of a simultaneous-write store's
// destinations (those with no segment allocated) and their output mount
// points: 1 when everything was released.
int AsSWReleaseVolsMPs(ssSession* session, int force);
int asWaitMountPoint(const char* volName, int priority, pvrMountDesc** inMp, int32_t inClassId,
                     pvrMountDesc** outMp, int32_t outClassId, const PvrRemoteSource* remote);
int AsTryInputMP(asSession* session, int32_t classId, int priority);
int AsTryOutputMP(asSession* session, int32_t classId, int priority);
void AsReleaseInputMP(asSession* session);
void AsReleaseOutputMP(asSession* session);
int AsRetryMP(ssSession* session, asVolDesc* volDesc, int input, int destIndex);
void asCancelMPReq(ssSession* session);
// Cancel a pending operator mount on the session's input, or output, mount
// point (for a simultaneous-write session the output variant reaches every
// copy destination's too), under the storage-services mutex.
void asCancelInputMountWait(ssSession* session, const char* name);
void asCancelOutputMountWait(ssSession* session, const char* name);
void asNotifyMPAgent();
int AsGetMountedDrive(asSession* session, char* libraryName, char* driveName);
int asForceVolPreempt(const char* volName);
// The agent thread's entry.
int AsMPAgent(void* unused);

// ===========================================================================
// Acquired volumes: descriptors, lists and release (as_volumes.cpp)
// ===========================================================================

struct asVolReq;

struct asVolDesc {
  char eyeCatcher[8];  // "AVOLDESC"
  asVolDesc* acqNext;
  asVolDesc* acqPrev;
  asVolDesc* sessNext;
  asVolDesc* sessPrev;
  int32_t use;
  ssSession* session;
  int32_t mode;  // 1 output, 0 input
  int32_t threadId;
  int32_t volId;
  char volName[AS_VOL_NAME_SIZE];
  int32_t classId;
  char className[AS_CLASS_NAME_SIZE];
  int32_t isScratch;
  int32_t volSeqNum;
  int32_t twoSided;
  char location[256];
  int32_t volAttr1;
  int32_t volAttr2;
  int32_t volAttr3;
  HiLo64 bytesWritten;
  int32_t poolId;
  char poolName[AS_POOL_NAME_SIZE];
  int32_t allocated;
  int32_t nextSeqNum;
  char appendPos[AS_POSITION_SIZE];
  int32_t appendPosLen;
  int32_t sideSeqNum;
  int32_t posUncertain;
  int32_t open;
  int32_t openInProgress;
  pvrMountDesc* mpHandle;
  int32_t mountMode;
  int32_t reuse;
  int32_t reopenActive;
  int32_t isFirstMount;
  int32_t isEmpty;
  int32_t isNewScratch;
  int32_t checkDelete;
  char volAttr[AS_VOLATTR_SIZE];
  int32_t volAttrLen;
  int32_t retryCount;
  PkTime retryStart;
  asVolReq* waitHead;
  asVolReq* waitTail;
  int32_t waiters;
  int32_t preemptAccess;
};

struct asVolReq {
  asVolReq* next;
  ssSession* session;
  int32_t mode;
  int32_t seqKey;
  int32_t done;
  ConditionHandle cond;
  int32_t result;
};

asVolDesc* AllocVolDesc();
void FreeVolDesc(asVolDesc* descriptor);
asVolReq* AllocVolReq();
void FreeVolReq(asVolReq* waiter);
asVolDesc* AsFindVol(int32_t volId);
asVolDesc* AsFindVolByName(const char* name);
int AsFindVolRemote(tmTxnDesc* transaction, int32_t volId, int* inUseElsewhere);
int AsFindVolByNameRemote(tmTxnDesc* transaction, const char* name, int* inUseElsewhere);
int AddVol(tmTxnDesc* transaction, asVolDesc* descriptor);
int AsUpdateVolList(tmTxnDesc* transaction, int32_t volId, const char* name, const int* flag);
int AddVolToSession(asVolDesc* descriptor);
int RemoveVolFromSession(asVolDesc* descriptor);
void AsReleaseVol(asVolDesc* descriptor, int latchHeld);
// Releases the acquired volume of that name when no session, mount or
// waiter uses it (SHOW VOLINUSE's removal); a volume still in use stays.
void AsReleaseVolByName(const char* name);
int RemoveVolRemote(int32_t volId, int* checkDelete);
void asRemoveVol(const char* volName);
void CheckForDelete(int32_t volId, const char* volName);
// Before a volume's deletion: a volume that a session other than `current`
// holds is marked to be checked for deletion when it is released, and the
// answer is AS_VOL_IN_USE; a volume that `current` holds (or none) is closed
// and the answer is 0. The caller must not hold the anchor's mutex.
int AsCloseVolForDelete(int32_t volId, ssSession* current);
// A deletion refused because a session holds the volume: the volume is
// marked as above (AS_VOL_IN_USE); one that no session holds is left as it
// is (0).
int AsMarkHeldVolForDelete(int32_t volId);

// ===========================================================================
// Sequential volume records (as_volrec.cpp)
// ===========================================================================

// A lease as the lease checks read it (the storage-service lease record).
struct ssLeasedVol;

int AsVolRestart();
int AsUpdateVolAccess(tmTxnDesc* transaction, int32_t volId, int32_t access, const char* location,
                      const PackedDate* moveDate, int32_t moveState);
void AsEndUpdateVolAccess(int32_t volId, int32_t access, int aborted);
int AsSetVolAccess(tmTxnDesc* transaction, int32_t volId, int32_t access, const char* location, int32_t errorFlag,
                   const PackedDate* moveDate, int32_t moveState);
int AsLeaseVol(ssLeasedVol* lease);
void AsUnleaseVol(ssLeasedVol* lease);
void AsSetVolWriteError(int32_t volId);
void AsSetVolReadDate(int32_t volId, int readError);
int AsUpdateMountCount(int32_t volId);
int AsUpdateEmptyVol(int32_t volId, const char* homePos, int homePosLen, const unsigned char* attribs, int attribLen,
                     uint32_t estCapLow, uint32_t estCapHigh, int twoSided);

// The status query's outputs.
struct AsVolStatus {
  double estCapMB;
  double pctUtil;
  int32_t status;  // 0 EMPTY, 1 FILLING, 2 FULL, 3 PENDING
  int32_t access;
  double pctReclaim;
  int32_t scratch;
  int32_t errorState;
  int32_t numSides;
  int32_t timesMounted;
  int32_t writePass;
  PackedDate lastWriteDate;
  PackedDate lastReadDate;
  PackedDate pendingDate;
  int32_t writeErrors;
  int32_t readErrors;
  char location[256];
  PackedDate moveDate;
  int32_t moveState;
};
int AsGetVolStatus(tmTxnDesc* transaction, int32_t volId, AsVolStatus* status);
int AsIsVolReadAllowed(tmTxnDesc* transaction, int32_t volId);

// ===========================================================================
// Return of scratch volumes (as_scratch.cpp)
// ===========================================================================

struct asVolErrList {
  asVolErrList* next;
  asVolErrList* prev;
  char volName[AS_VOL_NAME_SIZE];
  int32_t volId;
  int32_t errors;
};

void AsScheduleDeleteScratch(const char* volName);
int AsScratchDeleteThread(void* unused);
int DeleteScratch(tmTxnDesc* transaction, const char* volName, int32_t* volId);
void asNoteVolError(asVolDesc* volDesc, int error);
int asCheckVolError(const char* volName, int32_t volId);

// ===========================================================================
// Definition and deletion of sequential volumes (as_define.cpp)
// ===========================================================================

struct asDelVol {
  asDelVol* next;
  asDelVol* prev;
  int32_t volId;
  char volName[AS_VOL_NAME_SIZE];
  int32_t classId;
  int32_t scratch;
  int32_t poolId;
  char poolName[31];
  unsigned char attribs[57];
  int32_t attribLen;
  // The empty count raised by the occupancy check, applied at commit only.
  int32_t emptyRaised;
};

int AsDefineVol(tmTxnDesc* transaction, int32_t volId, int32_t poolId, const char* volName, int32_t access,
                const char* location, const char* unused);
void AsEndDefineVol(const char* volName, int32_t volId, int32_t poolId, const char* unused, int aborted);
int AsInsertVolId(tmTxnDesc* transaction, int32_t volId, const char* volName, int32_t poolId, int32_t access,
                  const char* location, int scratch);
int AsDeleteVol(tmTxnDesc* transaction, const char* volName, int32_t volId, int32_t poolId);
void AsEndDeleteVol(int32_t volId, int aborted);
int DeleteVolId(tmTxnDesc* transaction, int32_t volId, asDelVol** descriptor);
int CheckVolOcc(tmTxnDesc* transaction, int32_t volId, int32_t poolId, HiLo64* occupancy, asDelVol* descriptor);
int DeleteVolSegs(tmTxnDesc* transaction, int32_t volId);

// ===========================================================================
// Calls of the device layer into sequential storage
// ===========================================================================

// The device layer calls asNotifyMPAgent whenever a mount point is freed or
// dismounted, after releasing its own locks, and asRemoveVol when an idle
// volume of a SHARED or EXTERNAL library was dismounted (both above).
// Sets the volume's access to UNAVAILABLE in a transaction of its own: 0
// (also when the volume no longer exists), 262, 267, 268 or the error of
// the access change.
int asMakeVolUnavailable(int32_t volId);

// ==== volume acquisition
// ===========================================================================
// Opening, choosing and giving up sequential volumes; transfer set-up;
// orphan-segment repair; volume services for other components
// (as_open.cpp, as_outvol.cpp, as_invol.cpp, as_xfer.cpp, as_repair.cpp,
// as_volsvc.cpp)
// ===========================================================================

struct OutputStream;

// Opens an acquired volume on a mount point by its intended use (side 0 or
// 1; `destIndex` the destination the mount events name); closes it.
int AsOpenVol(asVolDesc* volDesc, pvrMountDesc* mp, int side, int destIndex);
void AsCloseVol(asVolDesc* volDesc);
// Defines the scratch volume the library mounted (40: the name is taken);
// accepts the cartridge mounted for a stream (40: taken).
int AsTestScratchVol(asVolDesc* volDesc, const char* name);
int AsTestSdVol(asVolDesc* volDesc, const char* name);

// Output volumes: an empty one, the emptiest writable one, any writable one,
// a named one; the opened descriptor through *vol.
int AsAcquireEmptyVol(ssSession* session, int32_t poolId, int destIndex, asVolDesc** vol);
int AsAcquireEmptiestVol(ssSession* session, int32_t poolId, int destIndex, asVolDesc** vol);
int AsAcquireAnyWritableVol(ssSession* session, int32_t poolId, int priority, int destIndex, asVolDesc** vol);
int AsAcquireOutputVol(ssSession* session, int32_t volId, int priority, int destIndex, asVolDesc** vol);
// Input and stream volumes.
int AsAcquireInputVol(ssSession* session, int32_t volId, int32_t seqKey, int priority, asVolDesc** vol);
int AsAcquireSdVol(ssSession* session, int32_t classId, const char* className, const char* volName,
                   int32_t volSeqNum, int mode, pvrMountDesc* mp, int streamType, asVolDesc** vol);
// Wakes the waiters of a volume: every writer (40); the readers of the
// segment starting at seqKey (with `result`); the session's first waiter of
// every volume (34); every media wait of an export or import.
void AsCancelVolWrite(int32_t volId);
void AsCancelVolRead(int32_t volId, int32_t seqKey, int result);
void asCancelVolWait(ssSession* session);
void asCancelXiMediaWaits(void* exportObject, const char* name);

// The transaction's sequential part.
struct asVolAlloc {
  asVolAlloc* next;
  asVolDesc* vol;
  HiLo64 activeIncr;
  HiLo64 logicalIncr;
  int32_t nextSeqNum;
  int32_t sideSeqNum;
  char appendPos[AS_POSITION_SIZE];
  int32_t appendPosLen;
  int32_t full;
  int32_t wasEmpty;
  int32_t forceFull;
};

struct asVolDealloc {
  asVolDealloc* next;
  int32_t volId;
  HiLo64 activeDecr;
  HiLo64 logicalDecr;
  int32_t nowEmpty;
  int32_t nowPending;
  int32_t poolId;
  int32_t scratch;
  int16_t access;
  int16_t moveState;
  char volName[4097];
  char poolName[31];
  int32_t returnScratch;
};

struct asTxnDesc {
  asVolAlloc* allocList;
  asVolDealloc* deallocList;
  asVolAlloc* curAlloc;
  int32_t* inclVolList;
  int32_t inclVolCount;
  int32_t inclVolOne;
  int32_t lastSegFull;
  int32_t allocSegOpen;
  int32_t segVolId;
  int32_t segStart;
  int32_t segOffset;
  HiLo64 segSize;
  char segPos[AS_POSITION_SIZE];
  int32_t segPosLen;
  int32_t rtrvSegOpen;
  int32_t rtrvVolId;
  int32_t rtrvStart;
  int32_t rtrvOffset;
  HiLo64 rtrvLeft;
  char rtrvPos[AS_POSITION_SIZE];
  int32_t rtrvPosLen;
  // Whether this transaction holds the volume latch (prepare to end).
  int32_t latchHeld;
};

asSession* AsAllocSession(ssSession* session);
asTxnDesc* AsAllocTxnDesc();
void AsFreeTxnDesc(asTxnDesc* descriptor);
void AsEndSession(ssSession* session);
void AsForceRelease(ssSession* session, asSession* sequential, int index, int noEvents, int latchHeld);

// Deletes the segment rows of a volume no bitfile references and resets
// its status row: 0; 159 not possible now; 262; 263; 267.
int AsRepairOrphanSegments(OutputStream* output, tmTxnDesc* transaction, const char* volName, int32_t volId);

// Services for the device layer, the library layer, the bitfile layer and
// the storage-pool processes. (asMakeVolUnavailable is declared below.)
int asTestVolAccessible(tmTxnDesc* transaction, int32_t volId);
int asGetVolAttribs(int32_t volId, unsigned char* buffer, int* length, HiLo64* bytesWritten);
void asExpectedUse(tmTxnDesc* transaction, const int32_t* volIds, int count);
int asMakeVolReadOnly(const char* volName);
int asGetVolInfo(tmTxnDesc* transaction, int32_t poolId, int32_t volId, int32_t* access, int32_t* mounted,
                 int32_t* automatic);
int asIncrementVolLogOcc(tmTxnDesc* transaction, int32_t volId, uint32_t amountLow, uint32_t amountHigh,
                         int32_t poolId);
int asDecrementVolLogOcc(tmTxnDesc* transaction, int32_t volId, uint32_t amountLow, uint32_t amountHigh);
int asCheckPendingVols();

// ===========================================================================
// The server-free attribute record
// ===========================================================================

// The current server-free attribute record of a data-mover session, as
// sequential storage fills it before the data mover moves a segment.
struct SfCurAttrib {
  void* mountPoint;
  int32_t direction;  // 1 input, 2 output
  char position[48];  // the volume's append position, or the segment's
  int32_t positionLen;
  uint32_t byteOffset;  // from positioning
};

// ===========================================================================
// Calls up the floors (sequential/as_node_calls.cpp)
// ===========================================================================

// Sequential storage stands beneath the client node sessions: the
// media-mount verb to the client and the server-free attribute record of
// the current data-mover session go through this vector, which the
// start-up fills with the node component's own calls when the program is
// loaded. An empty slot answers as a component that is not there:
// ndSendMediaMount -1, sfGetCurAttribP null (no record).
struct SessionDescriptor;
struct AsNodeCalls {
  int (*ndSendMediaMount)(SessionDescriptor* session, const char* volName, const char* text, int32_t value,
                          int32_t* reply);
  void* (*sfGetCurAttribP)();
};
// Copies the vector (null: every slot empty).
void asSetNodeCalls(const AsNodeCalls* calls);

// The vectors of the calls up the road, to the bitfile layer, the database
// backup and storage services: sequential/as_calls.h.
