// Internals of storage services shared by their files and their tests: the
// catalogue's locks and tables, open segments, the catalogue helpers, the
// calls into the neighbouring components and the transfer steps
// (storage/README.md). The records the stores share with storage services
// (pool descriptors, the transaction part, sessions) are in storage/ss.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel/date.h"
#include "kernel/pk.h"
#include "storage/ss.h"
#include "storage/ss_xfer.h"
#include "storage/ss_records.h"
#include "storage/ss_txn.h"

struct tmTxnDesc;
struct OutputStream;
struct ssSession;
struct ssTxnDesc;

// ===========================================================================
// Locks and tables of the catalogue
// ===========================================================================

// Lock types of storage services.
enum SsLockType : uint32_t {
  SS_LOCK_UNIVERSE = 34000,
  SS_LOCK_POOL = 34001,
  SS_LOCK_VOLNAME = 34030,
  SS_LOCK_SEGMENT = 34040,
  SS_LOCK_GLOBAL_ATTR = 34050,
};

// Table names.
inline constexpr const char* kSsGlobals = "SS.Globals";
inline constexpr const char* kSsClasses = "SS.Classes";
inline constexpr const char* kSsPools = "SS.Pools";
inline constexpr const char* kSsPoolIds = "SS.Pool.Ids";
inline constexpr const char* kSsPoolContents = "SS.Pool.Contents";
inline constexpr const char* kSsVolumeNames = "SS.Volume.Names";
inline constexpr const char* kSsVolumeIds = "SS.Volume.Ids";
inline constexpr const char* kSsGaKey = "SSGAKEY";

// ===========================================================================
// Calls into neighbouring components
// ===========================================================================

// What storage services call of sequential storage, the device layer and
// disk storage. The defaults are those components' own entries; where a
// component is not in this build its entry answers as for a component that
// is not there (storage/README.md). Tests install doubles of their own.
struct SsNeighbourVector {
  // Sequential storage.
  int (*asInit)();
  int (*asInstall)(tmTxnDesc* transaction, PackedDate installDate);
  int (*asCreatePool)(ssPoolDesc* pool);
  int (*asPrepareTxn)(ssTxnDesc* descriptor);
  int (*asEndTxn)(ssTxnDesc* descriptor, int outcome);
  int (*asReserveSpace)(ssTxnDesc* descriptor, int destination, int purpose, HiLo64 size, const int32_t* include,
                        int count);
  int (*asDeallocSeg)(ssTxnDesc* descriptor, int32_t volId, int32_t start, int32_t offset, HiLo64 size,
                      HiLo64 logicalSize);
  void (*asEndSession)(ssSession* session);
  int (*asRepairOrphanSegments)(OutputStream* stream, tmTxnDesc* transaction, const char* volName, int32_t volId);
  // The output and input mount points a session holds; the drive and device
  // names of the drive of its output (else input) mount point.
  int (*asIsMPUsed)(ssSession* session, int32_t* outputCount, int32_t* inputCount);
  int (*asGetMountedDrive)(void* asSession, char* driveName, char* deviceName);
  // Device layer.
  int (*pvrDefineDevClass)(int32_t classId, const char* name, DevClassAttrib* items, int count, void** descriptor);
  void (*pvrEndDefineDevClass)(int32_t classId, void* descriptor, int commit);
  int (*pvrConvDevClassAttribs)(DevClassAttrib* items, int count);
  int (*pvrInitSharedLibMP)();
  // Predefined classes one at a time: 0 with one, non-zero at the end.
  int (*pvrInstallDevClass)(int first, int32_t* classId, char* name, DevClassAttrib* items, int* count);
  int (*pvrTestDevClassReclaim)(const char* className);
  // Disk storage.
  int (*dsCreatePool)(ssPoolDesc* pool);
  int (*dsInstall)(tmTxnDesc* transaction, PackedDate installDate);
  int (*dsPrepareTxn)(ssTxnDesc* descriptor);
  int (*dsEndTxn)(ssTxnDesc* descriptor, int outcome);
  int (*dsDeallocSeg)(ssTxnDesc* descriptor, int32_t volId, int32_t start, int32_t offset, HiLo64 size);
  int (*dsReserveSpace)(ssTxnDesc* descriptor, int purpose, HiLo64 size, const int32_t* include, int count);
  // The device layer's class changes: the two phases of an update and the
  // retirement of a deleted class at commit.
  int (*pvrUpdateDevClass)(int32_t classId, DevClassAttrib* items, int count, void** descriptor);
  void (*pvrEndUpdateDevClass)(int32_t classId, void* descriptor, int commit);
  void (*pvrCommitDeleteDevClass)(int32_t classId);
  int (*pvrGetMountLimit)(int32_t classId, int32_t* limit, const PvrRemoteSource* remoteSource);
  int (*pvrTestLanFreePath)(const char* agentName, const char* className, int* flag);
  int (*pvrTestSrvFreePath)(const char* className, int* flag);
  int (*pvrTestNasDevType)(const char* className);
  // Volume names: non-zero when the class accepts the name (the full name
  // in `fullName`, PVR_FULL_NAME_SIZE bytes); whether a name matches a
  // pattern by the class's rules.
  int (*pvrResolveVolName)(int32_t classId, const char* name, char* fullName);
  int (*pvrMatchVolName)(int32_t classId, const char* name, const char* pattern);
  // Sequential storage: the mount-point agent, class and pool changes.
  void (*asNotifyMPAgent)();
  void (*asUpdateDevClass)(int32_t classId);
  void (*asDeletePool)(ssPoolDesc* pool);
  void (*asUpdatePool)(ssPoolDesc* pool);
  // Disk storage: pool changes.
  void (*dsDeletePool)(ssPoolDesc* pool);
  void (*dsUpdatePool)(ssPoolDesc* pool);
  // The SAN component: whether the storage plug-in of a type is available.
  int (*spiAvailable)(int type);
  // The volumes of the stores: definition, deletion and access change in a
  // transaction, their end, leases, status, reads, vary of disk volumes.
  int (*asDefineVol)(tmTxnDesc* transaction, int32_t volId, int32_t poolId, const char* name, int32_t access,
                     const char* administrator, const char* text);
  int (*dsDefineVol)(tmTxnDesc* transaction, int32_t volId, int32_t poolId, const char* name, int32_t access,
                     const char* administrator);
  // Sequential storage's volume in use for another session than `current`:
  // marked to be checked at its release, 154; otherwise closed, 0.
  int (*asCloseVolForDelete)(int32_t volId, ssSession* current);
  // A deletion refused because a session holds the volume: marked to be
  // checked at its release, 154; a volume no session holds is left, 0.
  int (*asMarkHeldVolForDelete)(int32_t volId);
  int (*asDeleteVol)(tmTxnDesc* transaction, int32_t volId, const char* name);
  int (*dsDeleteVol)(tmTxnDesc* transaction, int32_t volId, const char* name);
  int (*asUpdateVolAccess)(tmTxnDesc* transaction, int32_t volId, int32_t access, const char* location,
                           const char* storeData, int32_t state);
  int (*dsUpdateVolAccess)(tmTxnDesc* transaction, int32_t volId, int32_t access);
  // kind 4 define, 5 delete, 6 access change.
  void (*asEndVolume)(int kind, const char* name, int32_t volId, int32_t poolId, int32_t access, int outcome);
  void (*dsEndVolume)(int kind, const char* name, int32_t volId, int32_t poolId, int32_t access, int outcome);
  int (*asLeaseVol)(ssSession* session, ssLeasedVol* lease);
  void (*asUnleaseVol)(ssSession* session);
  int (*dsLeaseVol)(ssLeasedVol* lease);
  void (*dsUnleaseVol)(ssLeasedVol* lease);
  int (*asGetVolStatus)(tmTxnDesc* transaction, int32_t volId, SsVolStatus* status);
  int (*dsGetVolStatus)(tmTxnDesc* transaction, int32_t volId, SsVolStatus* status);
  int (*asIsVolReadAllowed)(tmTxnDesc* transaction, int32_t volId);
  int (*dsIsVolReadAllowed)(tmTxnDesc* transaction, int32_t volId);
  int (*dsVaryOnDisk)(int32_t volId, OutputStream* stream);
  int (*dsVaryOffDisk)(int32_t volId, OutputStream* stream);
  // The logical volume manager's vary.
  int (*lvmVaryOn)(const char* volumeName, int32_t* processId, OutputStream* out);
  int (*lvmVaryOff)(const char* volumeName, OutputStream* out);
  // Whether a running storage-pool or volume restore has the volume.
  int (*bfTestVolRestoreInProg)(tmTxnDesc* transaction, int32_t volId, int32_t poolId);
  // Sequential storage's in-use volumes (the caller holds the storage
  // services' mutex for the look-up): 1 with the entry's fields, 0 when the
  // volume is not acquired here; the release; whether another server or
  // storage agent has it in use (0 with *inUse, or a failure).
  int (*asFindAcquiredVol)(const char* volName, SsAcquiredVol* entry);
  void (*asReleaseVol)(const char* volName);
  int (*asFindVolByNameRemote)(const char* volName, int* inUse);
  // The extension's displays: a sequential session's part and the pools'.
  void (*asShowSession)(OutputStream* stream, void* asSession, const char* prefix);
  void (*asShowPool)(OutputStream* stream, ssPoolDesc* pool);
  void (*dsShowPool)(OutputStream* stream, ssPoolDesc* pool);
  // The stores' audit of a volume that should be empty (`fix` repairs its
  // rows): 0 when its rows describe an empty volume, 152 when they did not.
  int (*asAuditEmptyVol)(tmTxnDesc* transaction, int fix, int32_t volId);
  int (*dsAuditEmptyVol)(tmTxnDesc* transaction, int fix, int32_t volId);
  // Sequential storage's share of the database audit: its whole audit, its
  // status and assignment rows, and one volume of the storage services'
  // catalogue (0, or the failure).
  int (*asAuditDB)(const char* auditName, AuditControl* control);
  int (*asAuditVolStat)(const char* auditName, AuditControl* control);
  int (*asAuditVolAssignments)(const char* auditName, AuditControl* control);
  int (*asAuditVolume)(tmTxnDesc* transaction, const char* auditName, AuditControl* control, int32_t poolId,
                       int32_t volId, const char* volName, int32_t classId);
};

#include "contract/sm_desc.h"

// ===========================================================================
// Helpers of the catalogue operations (storage/ss_class.cpp)
// ===========================================================================

namespace tb {
struct CopiedRow;
}

namespace ss {
// A failed change of a row: 265 (result 4), 264 (5), else message `number`
// (102 insert, 103 update, 104 delete) and 267.
int TableFailure(const char* file, int line, int number, int rc, const char* table);
// TableFailure that also shows a full database or log: 265 after message
// 131, 264 after message 130, else message `number` and 267 (start-up and
// the volume-id mark).
int ReportChangeFailure(const char* file, int line, int number, int rc, const char* table);
// Ends a transaction of the storage services' own: 0; 268 after message
// 2183 when it was aborted; 267 after message 107.
int EndOwnTxn(tmTxnDesc* txn);
// Sets column `column` of the SSGAKEY row to `mark` in a committed
// transaction of its own, under the global attributes lock.
int RaiseMark(int column, int32_t mark, const char* file, int line);
void Today(unsigned char* bytes);
// Whether `name` matches the wildcard pattern (null or empty: every name).
bool NameMatches(const char* name, const char* pattern);
// Joins the transaction (diagnostic when it cannot).
ssTxnDesc* Join(tmTxnDesc* txn);
// The SS.Classes row of `name`: 0, 101, 267.
int FetchClassRow(tmTxnDesc* txn, const char* name, tb::CopiedRow* out);
// Adds `delta` to the pool count of the class: 0, 264, 265, 267.
int ChangeClassPoolCount(tmTxnDesc* txn, int32_t classId, int delta);
// The end functions of the catalogue's own actions.
void ClassActionEnd(ssAction* action, int outcome);
void PoolActionEnd(ssAction* action, int outcome);
void VolumeActionEnd(ssAction* action, int outcome);
// The session's list of the distinct volumes that a copy or reconstruction
// reads (storage/ss_copy.cpp): built from `segs`, 159 when the transaction
// writes to one of them, 263 without memory; and its release.
int BuildExcludeList(ssTxnDesc* d, ssSession* s, const SegmentDesc* segs, int32_t count);
void FreeSrcVolList(ssSession* s);
// The data formats of a transfer's source and target pools (and the
// target's name into `targetName` when not null), under the storage
// services' mutex: 0, or SS_INTERNAL after a diagnostic naming the pool.
int PoolFormats(tmTxnDesc* transaction, int32_t srcPoolId, int32_t targetPoolId, char* targetName,
                int32_t* srcFormat, int32_t* targetFormat);
}  // namespace ss

// Leases (storage/ss_volume.cpp).
void RemoveLeasedVol(ssSession* session, ssLeasedVol* lease);
int ssGetVolLeaseTag(int32_t volId, int32_t* tag);

// The audits' own helpers (storage/ss_audit.cpp; storage/ss.h has the tests
// by id and the re-creation of a lost volume).
int IsValidMaxSize(uint32_t low, uint32_t high, int32_t poolId);
// Hands the audit of an empty volume to the store of the volume's pool
// (disk or sequential storage): the store's answer; 145 for a volume the
// catalogue does not hold; 267 when its rows cannot be read.
int ssAuditEmptyVol(tmTxnDesc* transaction, int fix, int32_t volId);
namespace ss {
// The audits' report of a failed change of a row: 265 after message 2028
// (database full), 264 after 2027 (log full), 263 after 2026 (memory), else
// message `number` (with `file` and `line`) and 267.
int AuditTableFailure(const char* auditName, int rc, int number, const char* table, const char* file, int line);
// Commits an audit's fix transaction (*fix becomes null): 0; 268 after
// message 2184 when it was aborted; 267 after message 107.
int AuditCommitFix(const char* auditName, tmTxnDesc** fix);
}  // namespace ss

// Displays (storage/ss_show.cpp).
void ShowSession(OutputStream* stream, ssSession* session, const char* prefix);
void ShowPool(OutputStream* stream, ssPoolDesc* pool);

// ===========================================================================
// Device-layer calls the neighbour vector's defaults make
// ===========================================================================

int pvrInitSharedLibMP();
int pvrTestLanFreePath(const char* agentName, const char* className, int* flag);
int pvrTestSrvFreePath(const char* className, int* flag);

// The calls as they stand; the setter copies the vector (null: the
// defaults) and returns the one in force before.
namespace ss {
// tbOpen of a storage table: 0, or SS_INTERNAL after message 101.
int OpenTable(tmTxnDesc* transaction, const char* table, struct TableHandle** handle);
// Bounds that take in every row of `table`: 0, or SS_INTERNAL after 105.
int ScanWholeTable(struct TableHandle* handle, const char* table);
const SsNeighbourVector& Neighbours();
SsNeighbourVector SetNeighboursForTest(const SsNeighbourVector* vector);
// Fills a descriptor from one SS.Pools row (storage/ss_init.cpp): 0, or -1
// after a diagnostic when the copy-pool list does not fit.
int FillPool(ssPoolDesc* p, const ColumnVector* row);
// A new descriptor of the pool of one SS.Pools row, filled and with its
// device class's name read in `txn` (storage/ss_init.cpp): 0 with *out, or
// SS_MEMORY, or -1 after a diagnostic (nothing kept).
int ReadPool(tmTxnDesc* txn, const ColumnVector* row, ssPoolDesc** out);
}  // namespace ss

// ===========================================================================
// Entries of the storage services, under their own names
// ===========================================================================

// Anchor and start-up.
int SsWaitForInitialization();
int SsInitializationIsComplete();

// Look-ups.
ssPoolDesc* SsFindPoolByName(const char* name);
int SsGetPoolAttr(tmTxnDesc* transaction, int32_t poolId, char* name, int32_t* strategy, int32_t* classId,
                  int32_t* access, int32_t* dataFormat);
int SsTestPool(tmTxnDesc* transaction, const char* name, int32_t* poolId, int32_t* strategy, int32_t* classId);
int SsTestClass(tmTxnDesc* transaction, const char* name, int32_t* found, int32_t* strategy, int32_t* classId,
                int32_t* reclaimable);
int SsGetVolAttr(tmTxnDesc* transaction, int32_t volId, char* volName, int32_t* poolId, int32_t* strategy);
int SsTestDisk(tmTxnDesc* transaction, const char* volName, int32_t* kind);
ssLeasedVol* SsFindLeasedVolByName(const char* volName);
int SsLockUniverse(tmTxnDesc* transaction, int mode);
void SsUnlockUniverse(tmTxnDesc* transaction);
int SsLockPool(tmTxnDesc* transaction, const char* name, int mode);
void SsUnlockPool(tmTxnDesc* transaction, const char* name);
int SsTryLockVolName(tmTxnDesc* transaction, const char* volName, int mode);
void SsUnlockVolName(tmTxnDesc* transaction, const char* volName);
int SsLockGlobalAttr(tmTxnDesc* transaction, int mode);
int ssSetSfFrameSize(int32_t* size);
int ssSetSfFrameSequence(unsigned char* headers, int32_t firstSeq, int32_t lastSeq, int32_t frameSize,
                         int32_t lastLength, int ending, int32_t serverId, uint32_t segGroupLow,
                         uint32_t segGroupHigh);

// Transaction participant.
ssTxnDesc* SsSWParticipate(tmTxnDesc* transaction, int* newlyJoined);
ssAction* SsGetAction(ssTxnDesc* descriptor, int kind);
int ssPrepareTxn(tmTxnDesc* transaction, void* descriptor, int distributed);
int ssEndTxn(tmTxnDesc* transaction, void* descriptor, int outcome);

// End functions of the catalogue actions, set by the components that record
// them (pools, volumes, device classes); an empty slot frees the action
// without a call.
typedef void (*SsActionEndFunc)(ssAction* action, int outcome);
namespace ss {
constexpr int SS_ACTION_KINDS = 11;  // kinds 1 to 10
SsActionEndFunc SetActionEndFunc(int kind, SsActionEndFunc function);
}  // namespace ss

// Sessions and transfer buffers.
int ssIsMPUsed(ssSession* session, int32_t* outputCount, int32_t* inputCount);
int SsSetTransferBuffers(ssSession* session, int kind, HiLo64 estimatedSize, int demanded);
int SsDoCalBufConfig(int formatCode, int32_t* config);
int SsSWSetBufConfig(ssSession* session, int kind, HiLo64 estimatedSize, int unused);
unsigned char* SsSWAllocOneBuff(ssSession* session);
void SsSWFreeBufConfig(ssSession* session);
void SsSWFreeNBuffs(ssSession* session, int n);
const char* WhichBufConfig(int config);

// Space allocation and open segments.
int SsSWTestAllocCpList(ssTxnDesc* descriptor, int32_t poolId);
void SsSWFreeAllocCpList(ssTxnDesc* descriptor);
ssOpenSeg* SsInsertOpenSeg(int32_t sessId, int32_t volId, int32_t start, int32_t offset);
void SsRemoveOpenSeg(ssOpenSeg* record);

// Frames.
constexpr uint32_t SS_FRAME_MAGIC = 0x53454652;
constexpr int SS_FRAME_HDR_LEN = 32;
struct FrameHeader {
  uint32_t magic;
  uint16_t version;
  uint16_t hdrLen;
  uint32_t seqNum;
  uint32_t dataLen;
  uint32_t srvId;
  uint64_t segGroupId;
  uint32_t crc;
};
// The header's fields from the 32 bytes as they lie (no conversion), and
// the 32 bytes from the fields, each in this machine's byte order.
FrameHeader ss_GetFrameHeader(const unsigned char* bytes);
void ss_PutFrameHeader(const FrameHeader& header, unsigned char* bytes);
unsigned char* ConvertFrameHeader(unsigned char* header);
int IsValidFrame(unsigned char* header, uint32_t serverId, uint32_t segGroupLow, uint32_t segGroupHigh,
                 uint32_t seqNum, unsigned char* lastFrameHdr);
// The frame size of a data format code: 0, or 267 after its diagnostic.
int SsFrameSizeOfFormat(int32_t formatCode, int32_t* frameSize);
int ssValidateSfFrames(ssSession* session, int32_t firstSeq, unsigned char* headers, int32_t length, int last);

namespace ss {

// Called by the atomic rewrite of a device configuration file: stage 0 just
// before the temporary file is renamed over the target, 1 just after. Tests
// set it to end a child there; null (the default) calls nothing. Returns the
// hook in force before.
using DevconfigRewriteHook = void (*)(int stage, const char* fileName);
DevconfigRewriteHook SetDevconfigRewriteHook(DevconfigRewriteHook hook);
// Forgets the kept lines of the last file read (tests).
void ClearKeptDevconfigLines();

// Frees the anchor and everything in it and empties slot 12 (tests, between
// starts of the component in one process).
void Term();

}  // namespace ss

// ===========================================================================
// Sequential data streams (storage/ss_stream.cpp, ss_stream_header.cpp)
// ===========================================================================

namespace ss {

// The device calls of the streams; tests replace them (null restores the
// device layer's own). Returns the vector in force before.
struct SsStreamDeviceVector {
  int (*getHomePos)(int32_t classId, pvrMountDesc* mp, char* position, int* positionLen);
  int (*pos)(int32_t classId, pvrMountDesc* mp, const char* position, int positionLen, HiLo64* bytesToSkip);
  int (*read)(int32_t classId, pvrMountDesc* mp, void* buffer, int numBytes, int* bytesRead);
  int (*write)(int32_t classId, pvrMountDesc* mp, const void* buffer, int numBytes, int* bytesWritten);
  int (*flush)(int32_t classId, pvrMountDesc* mp);
  int (*accessSide)(int32_t classId, pvrMountDesc* mp, int whichSide);
  int (*checkAttribs)(pvrMountDesc* mp, int* fullAtClose, int* serverA, int* serverB, int* serverC,
                      unsigned char* volAttr, int* volAttrLen);
  int (*getVolCapacity)(const pvrMountDesc* mp, HiLo64* capacity, int* openEnded);
};
const SsStreamDeviceVector& StreamDevice();
SsStreamDeviceVector SetStreamDeviceForTest(const SsStreamDeviceVector* vector);

// What an input stream knows of the headers of its volumes.
struct SdHeaderState {
  int32_t use;            // stream use
  int32_t seqCheck;       // volumes must come in sequence order
  int32_t volsProcessed;  // sequence number of the last volume accepted
  int32_t haveStream;     // the first volume gave the stamp or header
  uint32_t timeStamp;     // export streams
  int32_t seqNum;         // sequence number found on the volume
  int32_t headerLength;   // the stream header, owned (PK_FREE)
  unsigned char* header;
};
// Reads up to `length` bytes at the volume's current place: 0 and the
// count (fewer at its end), or a stream result.
using SdReadFunc = int (*)(void* context, void* buffer, int32_t length, int32_t* got);
// Checks the header at the start of a volume: 0 accepted; 240, 241 or 242
// refused after message 1366, 1367, 1368 or 1369 (*always 1 when the
// refusal stands even if further volumes could be tried); 263; or the
// read's result. Nothing is allocated for a header length above
// SS_SD_MAX_HEADER_LENGTH.
int CheckSdVolumeHeader(SdHeaderState* state, const char* volName, SdReadFunc read, void* context, int* always);
void FreeSdHeaderState(SdHeaderState* state);
// The volume header an output stream writes: the 60-byte export header, or
// the sequence header (8 bytes, writer's byte order) before the stream
// header. `out` holds at least 60 bytes or 8 plus the header's length.
int32_t BuildExportHeader(unsigned char* out, uint32_t timeStamp, int32_t seqNum);
int32_t BuildSequenceHeader(unsigned char* out, int32_t seqNum, const unsigned char* header, int32_t headerLength);

}  // namespace ss
// Simultaneous write: the buffer queue (storage/ss_swrite_queue.cpp), the
// destinations and the sink threads (storage/ss_swrite.cpp)
// ===========================================================================

// One slot of the buffer queue: its id (1 to BufQNumSlots), the sinks that
// still have to take its buffer, the data bytes in it (0: the end of the
// data) and the buffer (the session's bufQSlots entry of the same place).
struct ssBuffDesc {
  ssBuffDesc* next;
  int32_t slotId;
  int32_t readers;
  int32_t dataLen;
  unsigned char* buffer;
};

// The sink control descriptor of one destination (index 0 the primary
// pool). Its sink result is the session's sinkResults entry of the same
// index, its sequential part sinkAsSessions and its wait events
// sinkWaitEvents.
struct ssThreaCtlDesc {
  int32_t poolId;
  char poolName[SS_POOL_NAME_SIZE];
  int32_t started;
  int32_t start;
  ConditionHandle startCond;
  int32_t idle;
  ConditionHandle idleCond;
  int32_t terminate;
  ConditionHandle terminatedCond;
  int32_t bufNum;
  int32_t slotId;
  int32_t endOfData;
  int32_t threadNumber;
};

// The transfer sink attribute descriptor of one destination, in the
// transaction's sinkAttrs (its segment list first, where sequential storage
// adds the destination's segments and bytes).
struct ssTrSinkAttrDesc {
  SsSegList list;
  int32_t poolId;
  char poolName[SS_POOL_NAME_SIZE];
  int32_t strategy;
  int32_t classId;
  char className[SS_CLASS_NAME_SIZE];
};

// The buffer queue; every call but the creation and the freeing with the
// session mutex held.
int SsCreateBufferQueue(ssSession* session, int wanted);
void SsFreeBufferQueue(ssSession* session);
int SsUpdateBufferQueue(ssSession* session, int wanted);
ssBuffDesc* SsGetBuffForDepositOp(ssSession* session);
void SsSignalDepositDone(ssSession* session);
ssBuffDesc* SsGetBuffForFetchOp(ssSession* session, int32_t slotId, int32_t taken);
void SsSignalFetchDone(ssSession* session);
void SsSignalBuffAvailable(ssSession* session);
// Gives every slot the buffer of its place in bufQSlots (after the buffers
// have been built).
void SsAttachQueueBuffers(ssSession* session);

// Destinations and sink threads.
void SsSWFreeResources(ssSession* session);
void SsSWFreeTrSinkAttrList(ssTxnDesc* transaction);
void SsMakeSinkThsIdle(ssSession* session, int code);
int SsGetNumSinkIdleThs(ssSession* session);
int SsSWAreSinkThsIdle(ssSession* session);
void SsSWTerminateSinkThs(ssSession* session);
int SsSWThread(void* session);

// The calls up the floors through the vector of ssSetCatalogueCalls
// (storage/ss_catalogue_calls.cpp), answering as ss.h says for an empty
// slot.
int SsCatalogueDeleteObject(tmTxnDesc** txn, uint64_t objId, int force, int withDependents, int* count,
                            int expireMode, int* committed);
int SsCatalogueSendMediaMount(SessionDescriptor* session, const char* volName, const char* text, int32_t value,
                              int32_t* reply);
// The calls up the road through the vector of ssSetRoadCalls
// (storage/ss_road_calls.cpp), answering as ss.h says for an empty slot.
int SsRoadAuditDB(const char* auditName, AuditControl* control);
int SsRoadExistsSegment(tmTxnDesc* transaction, const char* caller, int32_t strategy, int32_t volId, int32_t start,
                        int32_t offset, int* found, uint64_t* bitfileId);
int SsRoadTestVolRestoreInProg(int32_t volId, int32_t poolId);
int SsRoadIsVolumeUsed(tmTxnDesc* transaction, const char* volName, int* used);
int SsRoadDevClassInVolHist(tmTxnDesc* transaction, const char* className, int* named);
int SsRoadWriteLibs(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount);
int SsRoadWriteDrives(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount);
int SsRoadWriteLibInventory(tmTxnDesc* transaction, FILE* file, uint64_t* byteCount);
