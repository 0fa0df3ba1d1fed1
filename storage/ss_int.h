// Internals of storage services shared by their files and their tests: the
// anchor, pool descriptors, the transaction part, sessions, open segments
// and the calls into the neighbouring components (storage/README.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel/date.h"
#include "kernel/pk.h"
#include "storage/ss.h"

struct tmTxnDesc;
struct OutputStream;
struct ssSession;
struct ssTxnDesc;

// ===========================================================================
// Results and constants
// ===========================================================================

enum SsResult {
  SS_OK = 0,
  SS_TOO_LARGE = 1,
  SS_NOT_READ_WRITE = 3,
  SS_FRAME_ERROR = 35,
  SS_NOT_FOUND = 101,
  SS_VOL_NOT_FOUND = 145,
  SS_LOCK_REFUSED = 262,
  SS_MEMORY = 263,
  SS_LOG_FULL = 264,
  SS_DB_FULL = 265,
  SS_NO_THREAD = 266,
  SS_INTERNAL = 267,
  SS_TXN_ABORTED = 268,
  SS_ID_REQUEST_FAILED = 274,
  SS_SEG_NOT_FOUND = 275,
  SS_POOL_NOT_FOUND = 321,
  SS_NO_NEXT_POOL = 322,
};

// Results of the catalogue operations (device classes, pools, volumes).
enum SsCatalogueResult {
  SS_CLASS_EXISTS = 100,
  SS_NOT_DELETABLE = 102,
  SS_NOT_UPDATABLE = 103,
  SS_IN_USE = 104,
  SS_BAD_FOR_STRATEGY = 105,
  SS_COPY_OF_DISK = 106,
  SS_IN_VOLHIST = 107,
  SS_BAD_VOL_NAME = 140,
  SS_AMBIGUOUS_VOL = 141,
  SS_VOL_EXISTS = 142,
  SS_VOL_IN_USE = 154,
  SS_VOL_LEASED = 155,
  SS_VOL_NOT_LEASED = 156,
  SS_OFFSITE_PRIMARY = 160,
  SS_DESTROYED_COPY = 161,
  SS_VOL_RESTORING = 165,
  SS_END_OF_QUERY = 260,
  SS_NO_DATABASE = 272,
  SS_POOL_EXISTS = 320,
  SS_NEXT_CYCLE = 323,
  SS_PRIMARY_REFERENCED = 324,
  SS_POOL_HAS_VOLS = 325,
  SS_POOL_IN_USE = 326,
  SS_HIGH_BELOW_LOW = 327,
  SS_BAD_FOR_COPY = 328,
  SS_NEXT_IS_COPY = 329,
  SS_NO_RECLAIM_POOL = 330,
  SS_RECLAIM_IS_COPY = 331,
  SS_RECLAIM_NOT_SEQ = 332,
  SS_NO_MAXSCRATCH = 333,
  SS_NEXT_NOT_SEQ = 334,
  SS_RECLAIM_IS_SELF = 335,
  SS_BAD_FOR_FORMAT = 336,
  SS_NEXT_NAS_FORMAT = 337,
  SS_COPY_LIST_UNKNOWN = 338,
  SS_COPY_LIST_PRIMARY = 339,
  SS_COPY_LIST_SELF = 340,
  SS_COPY_REFERENCED = 341,
  SS_RECLAIM_NAS_FORMAT = 342,
  SS_COPYCONTINUE_ALONE = 343,
};

// Kinds of the catalogue actions recorded in a transaction.
enum SsActionKind {
  SS_ACT_DEFINE_POOL = 1,
  SS_ACT_DELETE_POOL = 2,
  SS_ACT_UPDATE_POOL = 3,
  SS_ACT_DEFINE_VOL = 4,
  SS_ACT_DELETE_VOL = 5,
  SS_ACT_UPDATE_VOL_ACCESS = 6,
  SS_ACT_DEFINE_CLASS = 7,
  SS_ACT_DELETE_CLASS = 8,
  SS_ACT_UPDATE_CLASS = 9,
  SS_ACT_RENAME_POOL = 10,
};

constexpr int SS_POOL_SLOTS = 999;
constexpr int SS_VOL_CACHE_ENTRIES = 5;
constexpr int SS_VOL_NAME_SIZE = 4097;
constexpr int SS_POOL_NAME_SIZE = 32;
constexpr int SS_CLASS_NAME_SIZE = 32;
constexpr int SS_MAX_COPY_POOLS = 10;
constexpr int SS_ATTRIB_COUNT = 32;      // device class attributes, columns 4 to 35
constexpr int SS_ATTRIB_PLACE = 4096;    // bytes of one attribute's place
constexpr int SS_STRATEGY_DISK = 10;
constexpr int SS_STRATEGY_SEQ = 30;
constexpr int SS_CACHE_LIFE_SECONDS = 29;
constexpr int SS_INIT_TRIES = 600;
constexpr int SS_INIT_DELAY_MS = 500;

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
// Records
// ===========================================================================

// The sequential extension of a pool descriptor (sequential storage's own
// record; the storage services refresh its counters in the storage agent).
struct asPoolDesc {
  struct ssPoolDesc* pool;
  int32_t definedVols;
  int32_t emptyVols;
  int32_t scratchVols;
  int32_t reservedScratchVols;
};

struct ssPoolDesc {
  char name[SS_POOL_NAME_SIZE];
  int32_t poolId;
  int32_t strategy;
  int32_t classId;
  char className[SS_CLASS_NAME_SIZE];
  int32_t dataFormat;
  int32_t nextPoolId;
  int32_t reclaimPoolId;
  int32_t highMig;
  int32_t lowMig;
  int32_t migProcess;
  int32_t access;
  HiLo64 maxSize;
  int32_t cache;
  int32_t collocate;
  int32_t reclaim;
  int32_t maxScratch;
  int32_t reuseDelay;
  int32_t migDelay;
  int32_t migContinue;
  int32_t copyPoolIds[SS_MAX_COPY_POOLS];
  int32_t numCopyPools;
  int32_t copyContinue;
  int32_t crcData;
  int32_t verifyData;
  int32_t slot;       // -1 while the descriptor has none
  int32_t openCount;  // transactions that have the pool open
  int32_t pending;    // defined in a transaction not yet committed
  int32_t deleting;   // a deletion runs
  void* dsExt;        // disk storage's extension
  asPoolDesc* asExt;  // sequential storage's extension
};

struct ssVolCacheEntry {
  int32_t inUse;
  int32_t volId;
  int32_t poolId;
  int16_t strategy;
  char volName[SS_VOL_NAME_SIZE];
  PackedDate filled;
};

struct ssOpenSeg;
struct ssLeasedVol;

struct ssVars {
  MutexHandle mutex;
  int32_t LastClassId;
  int32_t HwmClassId;
  XLatch classIdLatch;
  int32_t LastPoolId;
  int32_t LastCopyPoolId;
  int32_t HwmPoolId;
  int32_t LwmCopyPoolId;
  XLatch poolIdLatch;
  int32_t LastVolId;
  int32_t HwmVolId;
  XLatch volIdLatch;
  ssPoolDesc* pools[SS_POOL_SLOTS];
  ssSession* sessions;
  ssLeasedVol* leasedVols;
  ssOpenSeg* openSegs;
  int32_t lastSessId;
  int32_t halt;
  ConditionHandle haltCondition;
  void* dsAnchor;
  void* asAnchor;
  int32_t utilityMode;
  int32_t initialised;
  ssVolCacheEntry volCache[SS_VOL_CACHE_ENTRIES];
};


// A written segment of a bitfile.
struct SegmentDesc {
  int32_t volId;
  int32_t start;
  int32_t offset;
  HiLo64 size;
};

struct ssOpenPool {
  ssOpenPool* next;
  ssPoolDesc* pool;
};

struct ssAllocPool {
  ssAllocPool* next;
  ssPoolDesc* pool;
};

// A catalogue action recorded in a transaction; the payload belongs to the
// recording operation.
struct ssAction {
  ssAction* next;
  ssAction* prev;
  int32_t kind;
  void* payload;
};

constexpr int SS_MAX_SINKS = 11;
// Sequential pools whose attributes one transaction remembers having
// refreshed from the database server (storage agent).
constexpr int SS_TXN_REFRESHED_POOLS = 8;

struct ssTxnDesc {
  tmTxnDesc* txn;
  int32_t failed;
  ssSession* session;
  // Identity of the current transfer.
  int32_t transferType;
  int32_t serverId;
  HiLo64 segGroupId;
  int32_t mpPriority;
  int32_t mountWaitMode;
  int32_t callerValue;
  int32_t firstPoolId;
  ssOpenPool* openPools;
  ssPoolDesc* reservation;
  ssAllocPool* cpReservations;
  // Source and sink sides.
  int32_t srcPoolId;
  int32_t srcStrategy;
  int32_t sinkPoolId;
  int32_t sinkStrategy;
  // The primary destination's written segments.
  SegmentDesc* segs;
  int32_t numSegs;
  int32_t maxSegs;
  HiLo64 total1;
  HiLo64 total2;
  // Simultaneous write: transfer sink attribute descriptors (index 0 the
  // primary pool, 1 to 10 copy pools), each naming its pool.
  int32_t numSinkAttrs;
  void* sinkAttrs[SS_MAX_SINKS];
  int32_t sinkAttrPoolIds[SS_MAX_SINKS];
  // ... and sequential storage's transaction part (asTxnDesc) of each copy
  // destination (the primary's is asTxn below).
  void* sinkAttrAsTxn[SS_MAX_SINKS];
  ssAction* firstAction;
  ssAction* lastAction;
  void* dsTxn;
  void* asTxn;
  // Reading side of the current transfer (retrieve, copy, clone): the
  // source pool's name and further value, its segments, and where reading
  // starts and ends (storage/README.md, "Transfers").
  char srcPoolName[SS_POOL_NAME_SIZE];
  int32_t srcPoolValue;
  char sinkPoolName[SS_POOL_NAME_SIZE];
  SegmentDesc* srcSegs;
  int32_t srcNumSegs;
  HiLo64 bytesToSkip;
  int32_t bytesToSkipInFrame;
  HiLo64 lastByte;
  int32_t lastByteVolId;
  int32_t twoSidedSegs;
  // Whether the client may be asked to mount a volume of a retrieve.
  int32_t mediaMountAllowed;
  // The pools this transaction has looked up through SsFindPoolOfTxn since
  // it began: in the storage agent each is refreshed once a transaction.
  int32_t refreshedPools[SS_TXN_REFRESHED_POOLS];
  int32_t numRefreshedPools;
};

// A segment that a transfer has open.
struct ssOpenSeg {
  char eye[8];  // "SSOPNSEG"
  ssOpenSeg* next;
  ssOpenSeg* prev;
  int32_t sessId;
  int32_t volId;
  int32_t start;
  int32_t offset;
  int32_t locked;
  int32_t deallocated;
  int32_t threadId;
};

// The lease of a volume to a storage-service session: in the anchor's list
// and in its session's list, at most one per volume.
struct ssLeasedVol {
  ssLeasedVol* next;
  ssLeasedVol* prev;
  ssLeasedVol* sessNext;
  ssLeasedVol* sessPrev;
  int32_t mode;  // 1 delete, otherwise access
  char volName[SS_VOL_NAME_SIZE];
  int32_t volId;
  int32_t poolId;
  int32_t strategy;
  int32_t sessId;
  int32_t tag;
};

// An in-use volume of sequential storage, as SHOW VOLINUSE reports it.
struct SsAcquiredVol {
  int32_t open;
  void* mpHandle;
  int32_t intendedUse;
  int32_t acquireMode;
  int32_t removalPending;
};

// What a volume's store reports of it for a query.
struct SsVolStatus {
  int32_t access;
  int32_t status;
  double capacity;
  double pctUsed;
  double pctReclaim;
  char location[256];
  int32_t value;  // disk storage's further value
  // Sequential storage's further fields, as its status query gives them.
  int32_t scratch, errorState, numSides, timesMounted, writePass, writeErrors, readErrors, moveState;
  PackedDate lastWriteDate, lastReadDate, pendingDate, moveDate;
};

// The repair thread's control record.
struct SsOrphanSegCtl {
  OutputStream* stream;
  char volName[SS_VOL_NAME_SIZE];
};

// Buffer configurations.
enum SsBufConfig { SS_BUF_NONE = 0, SS_BUF_SMALL = 1, SS_BUF_DEFAULT = 2, SS_BUF_MEDIUM = 3, SS_BUF_LARGE = 4,
                   SS_BUF_XLARGE = 5 };
// Transfer kinds of the buffer choice.
enum SsTransferKind { SS_XFER_STORE = 1, SS_XFER_RETRIEVE = 2, SS_XFER_COPY = 3, SS_XFER_RECON = 4 };

// The handshake of one auxiliary thread of reconstruction.
struct ssAuxHandshake {
  int32_t started;
  int32_t go;
  ConditionHandle goCond;
  int32_t idle;
  ConditionHandle idleCond;
  int32_t terminate;
  ConditionHandle terminateCond;
  int32_t threadNumber;  // joined at the session's end
};

constexpr int SS_WAIT_EVENT_SLOTS = 5;

typedef void (*SsEventFunc)(void* userData, int eventCode, void* record);

// Where a session's partial retrieves of one stored object in a sequential
// pool read on from (storage/ss_rtrv_held.cpp): the object's identity, the
// next object byte, the frame read last and the stream position after it.
constexpr int32_t SS_HOLD_SEGS = 8;
struct ssRtrvHold {
  int32_t active;  // the next piece of the same object may read on
  int32_t serverId;
  HiLo64 bitfileId;
  int32_t poolId;
  int32_t dataFormat;
  int32_t numSegs;
  SegmentDesc segs[SS_HOLD_SEGS];
  uint64_t nextOffset;  // the object byte where the next piece starts
  uint64_t readAt;      // the stored-stream byte the input reads next
  int32_t segIndex;     // the segment sequential storage holds open, or -1
  unsigned char* frame; // `frameSize` bytes of the stream from a frame's start
  int32_t frameSize;
  int32_t have;         // stream bytes in `frame`
  int32_t frameLen;     // 0, or the checked frame at its start (header + data)
  uint64_t frameObjAt;  // the object byte of that frame's first data byte
  uint32_t nextSeq;     // the sequence number of the frame after it
};

struct ssSession {
  char eye[8];  // "SSSESION"
  ssSession* next;
  ssSession* prev;
  MutexHandle mutex;
  int32_t SessId;
  int32_t procNum;
  int32_t threadId;
  void* owner;
  int32_t kind;
  ssLeasedVol* leasedVols;
  int32_t* srcVolList;
  int32_t srcVolCount;
  int32_t srcVolInline;
  int32_t msg1430Issued;
  int32_t* excludeDiskVols;
  int32_t excludeDiskCount;
  unsigned char lastFrameHdr[32];
  int32_t* excludeVols;
  int32_t excludeVolCount;
  void* mountCount;
  // Buffer configuration group.
  int32_t bufConfig;
  int32_t allocConfig;
  unsigned char* buf1;
  unsigned char* buf2;
  int32_t transBufSize;
  unsigned char* fillBuf;
  unsigned char* drainBuf;
  // Write handshake.
  int32_t wrCount;
  int32_t wrBufIsEmpty;
  ConditionHandle wrBufIsEmptyCond;
  int32_t wrBufIsFull;
  ConditionHandle wrBufIsFullCond;
  // A store's full fill buffer left for a sink still draining the other
  // (HandOverFull): its byte count, taken by the sink when it is done.
  int32_t handOffReady;
  int32_t handOffCount;
  // Frame state.
  unsigned char* curFrameHdr;
  int32_t nextFrameSeq;
  unsigned char* bufPtr;
  int32_t bufLeft;
  int32_t noDataYet;
  void* xferBlock;
  int32_t ending;
  // Second transfer side (reconstruction).
  unsigned char* recBlocks[4];
  int32_t recBufSize;
  unsigned char* recFill1;
  unsigned char* recDrain1;
  int32_t wr2Count;
  ConditionHandle wr2Conds[3];
  unsigned char* recFill2;
  unsigned char* recDrain2;
  int32_t keepMP;
  int32_t sourceRc;
  int32_t sinkRc;
  ssTxnDesc* curTxnDesc;
  // Auxiliary thread handshake.
  int32_t auxStarted;
  int32_t auxGo;
  ConditionHandle auxGoCond;
  int32_t auxIsSink;
  int32_t auxIdle;
  ConditionHandle auxIdleCond;
  int32_t auxTerminate;
  ConditionHandle auxTerminateCond;
  ssAuxHandshake aux1;
  ssAuxHandshake aux2;
  void* asSession;
  // Event registration.
  int32_t eventsRegistered;
  SsEventFunc eventFunc;
  void* eventUserData;
  void* waitEvents[SS_WAIT_EVENT_SLOTS];
  // Media-mount relay.
  int32_t mountReqPending;
  ConditionHandle mountReqCond;
  int32_t mountVolId;
  int32_t mountReq1;
  int32_t mountReq2;
  int32_t mountReply;
  int32_t mountRc;
  // The client's media-mount state (0 never asked, 1 asked, 2 asked not to
  // be asked again) and the volume it agreed to wait for.
  int32_t mediaMountState;
  int32_t mediaMountVolId;
  // Storage plug-in.
  int32_t spiType;
  void* spiHandle;
  void* remoteBlocks;
  // The path source of a session whose data move over a remote path (a data
  // mover or another storage agent reaches the drive): with `remoteAccess`
  // set, the source's name, its remote type and its source type go with the
  // session's mount-point requests. 0: native access.
  int32_t remoteAccess;
  char remoteSrcName[65];
  int32_t remoteType;
  int32_t remoteSrcType;
  // Simultaneous write.
  int32_t swEnabled;
  unsigned char** bufQSlots;
  int32_t bufQNumSlots;
  int32_t swBufConfig;
  int32_t swAllocConfig;
  int32_t swBufSize;
  int32_t swKind;
  int32_t numSinkDescs;
  void* sinkDescs[SS_MAX_SINKS];
  // Of each sink (index 0 the primary pool): the result with which it was
  // dropped from the current store (0: not dropped) and sequential
  // storage's session part (asSession; the primary's is asSession below).
  int32_t sinkResults[SS_MAX_SINKS];
  void* sinkAsSessions[SS_MAX_SINKS];
  // The device classes of a simultaneous-write store (ssSWClass records,
  // filled and owned by sequential storage).
  void* swClasses[SS_MAX_SINKS];
  int32_t startIndex;
  int32_t numSinksStarted;
  int32_t sfNextSeq;
  // The client session that media-mount requests go to (null: none).
  struct SessionDescriptor* clientSession;
  // The auxiliary thread's number (joined at its end).
  int32_t auxThreadNumber;
  // The wait-event slots of the simultaneous-write destinations 1 to 10:
  // mount-point wait, output volume mount wait, output volume access wait.
  void* sinkWaitEvents[SS_MAX_SINKS][3];
  // Simultaneous write: the buffer queue's slot list and counters, the
  // end-of-data mark, the acknowledgements still pending and the three
  // conditions (storage/ss_swrite_queue.cpp, storage/ss_swrite.cpp).
  struct ssBuffDesc* bufQList;
  int32_t BufQFront;
  int32_t BufQRear;
  int32_t BufQNumUsedSlots;
  int32_t SourceBufCounter;
  int32_t bufQEodSignalled;
  int32_t swPendingAcks;
  ConditionHandle bufQSlotFreeCond;
  ConditionHandle bufQBufAvailCond;
  ConditionHandle swSinkDoneCond;
  // Serialises the sinks' segment calls: sequential storage's calls of one
  // transaction (volume choice, catalogue rows) run one at a time.
  MutexHandle swSegMutex;
  // The running reconstruction's shared state (storage/ss_reconstruct.cpp).
  void* reconCtl;
  // The held place of the session's partial retrieves, and whether the
  // calling thread reads the source itself now (a media-mount request is
  // then sent from it, not relayed to it).
  ssRtrvHold rtrvHold;
  int32_t callerReads;
};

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

// ===========================================================================
// Volume history calls (dbbackup/ic.h)
// ===========================================================================

#include "dbbackup/ic.h"
#include "contract/sm_desc.h"

// The bitfile layer's audit of its tables (bitfile/bf_audit_db.cpp): 0, or
// a failure.
struct AuditControl;
int bfAuditDB(const char* auditName, AuditControl* control);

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
int ssLeaseVolId(ssSession* session, tmTxnDesc* transaction, int32_t volId, int32_t mode, int32_t tag,
                 int32_t* holderTag);
void ssUnleaseVolId(ssSession* session, int32_t volId);
void RemoveLeasedVol(ssSession* session, ssLeasedVol* lease);
int ssGetVolLeaseTag(int32_t volId, int32_t* tag);
int SsInsertVolume(tmTxnDesc* transaction, const char* volName, int32_t volId, int32_t poolId, int32_t strategy,
                   const char* administrator);
int SsRemoveVolume(tmTxnDesc* transaction, const char* volName, int32_t volId, int32_t poolId);

// The tests by id and the re-creation of a lost volume for the stores'
// audits (storage/ss_audit.cpp).
int IsValidMaxSize(uint32_t low, uint32_t high, int32_t poolId);
int ssTestPoolId(tmTxnDesc* transaction, const char* auditName, int32_t poolId, int* found, char* poolName,
                 int32_t* strategy, int32_t* classId);
int ssTestVolId(tmTxnDesc* transaction, const char* auditName, int32_t volId, int* found, char* volName);
// Hands the audit of an empty volume to the store of the volume's pool
// (disk or sequential storage): the store's answer; 145 for a volume the
// catalogue does not hold; 267 when its rows cannot be read.
int ssAuditEmptyVol(tmTxnDesc* transaction, int fix, int32_t volId);
int SsTestClassId(tmTxnDesc* transaction, const char* auditName, int32_t classId, int* found, int32_t* strategy);
int SsReCreateVolume(tmTxnDesc* transaction, const char* auditName, const char* volName, int32_t volId,
                     int32_t poolId, int32_t strategy, const unsigned char* date, const char* administrator);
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
}  // namespace ss

// ===========================================================================
// Entries of the storage services, under their own names
// ===========================================================================

// Anchor and start-up.
ssVars* SsAnchor();
int SsWaitForInitialization();
int SsInitializationIsComplete();

// Look-ups.
ssPoolDesc* SsFindPool(int32_t poolId);
ssPoolDesc* SsFindPoolByName(const char* name);
// SsFindPool for a transaction's store, retrieve or deallocation (mutex
// held): the first look-up of a pool in the transaction refreshes it as
// SsFindPool does, later ones return the descriptor so refreshed.
ssPoolDesc* SsFindPoolOfTxn(ssTxnDesc* descriptor, int32_t poolId);
int SsGetPoolAttr(tmTxnDesc* transaction, int32_t poolId, char* name, int32_t* strategy, int32_t* classId,
                  int32_t* access, int32_t* dataFormat);
int SsTestPool(tmTxnDesc* transaction, const char* name, int32_t* poolId, int32_t* strategy, int32_t* classId);
int SsTestClass(tmTxnDesc* transaction, const char* name, int32_t* found, int32_t* strategy, int32_t* classId,
                int32_t* reclaimable);
int SsGetClassName(tmTxnDesc* transaction, int32_t classId, char* name);
int SsTestVol(tmTxnDesc* transaction, const char* volName, int32_t* volId, int32_t* poolId, int32_t* strategy);
int SsGetVolAttr(tmTxnDesc* transaction, int32_t volId, char* volName, int32_t* poolId, int32_t* strategy);
int SsTestDisk(tmTxnDesc* transaction, const char* volName, int32_t* kind);
int SsTestVolInList(int32_t volId, const int32_t* list, int count);
ssLeasedVol* SsFindLeasedVol(int32_t volId);
ssLeasedVol* SsFindLeasedVolByName(const char* volName);
int SsLockUniverse(tmTxnDesc* transaction, int mode);
void SsUnlockUniverse(tmTxnDesc* transaction);
int SsLockPool(tmTxnDesc* transaction, const char* name, int mode);
void SsUnlockPool(tmTxnDesc* transaction, const char* name);
int SsLockVolName(tmTxnDesc* transaction, const char* volName, int mode);
int SsTryLockVolName(tmTxnDesc* transaction, const char* volName, int mode);
void SsUnlockVolName(tmTxnDesc* transaction, const char* volName);
int SsLockGlobalAttr(tmTxnDesc* transaction, int mode);
int ssOpenPoolByName(tmTxnDesc* transaction, const char* name, int32_t* poolId, int32_t* strategy);
int ssOpenPoolById(tmTxnDesc* transaction, int32_t poolId, int32_t* strategy);
int ssOpenNextPoolById(tmTxnDesc* transaction, int32_t poolId, int32_t* nextPoolId, int32_t* strategy);
int SsAssignVolId(uint32_t* volumeId);
int ssSetSfFrameSize(int32_t* size);
int ssSetSfFrameSequence(unsigned char* headers, int32_t firstSeq, int32_t lastSeq, int32_t frameSize,
                         int32_t lastLength, int ending, int32_t serverId, uint32_t segGroupLow,
                         uint32_t segGroupHigh);

// Transaction participant.
ssTxnDesc* SsParticipate(tmTxnDesc* transaction);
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
int ssBeginSession(int kind, void* owner, ssSession** session);
void ssEndSession(ssSession* session);
void ssRegisterEventFunc(ssSession* session, SsEventFunc function, int32_t procNum, void* userData);
void ssRegisterMountCountFunc(ssSession* session, void* record);
void ssResetSession(ssSession* session);
void ssSetKeepMP(ssSession* session, int flag);
int ssIsMPUsed(ssSession* session, int32_t* outputCount, int32_t* inputCount);
int ssGetMountedDrive(ssSession* session, char* driveName, char* deviceName);
int SsSetTransferBuffers(ssSession* session, int kind, HiLo64 estimatedSize, int demanded);
int SsDoCalBufConfig(int formatCode, int32_t* config);
int SsSWSetBufConfig(ssSession* session, int kind, HiLo64 estimatedSize, int unused);
unsigned char* SsSWAllocOneBuff(ssSession* session);
void SsSWFreeBufConfig(ssSession* session);
void SsSWFreeNBuffs(ssSession* session, int n);
const char* WhichBufConfig(int config);

// Space allocation and open segments.
int ssAlloc(ssSession* session, tmTxnDesc* transaction, int32_t poolId, int purpose, HiLo64 size,
            const int32_t* include, int count);
int ssSWAlloc(ssSession* session, tmTxnDesc* transaction, int32_t poolId, int purpose, HiLo64 size,
              const int32_t* include, int count);
int SsSWTestAllocCpList(ssTxnDesc* descriptor, int32_t poolId);
ssPoolDesc* SsSWGetAllocCpDesc(ssTxnDesc* descriptor, int32_t poolId);
void SsSWFreeAllocCpList(ssTxnDesc* descriptor);
int ssDealloc(tmTxnDesc* transaction, int32_t poolId, const SegmentDesc* segment, HiLo64 logicalSize);
int ssLockSeg(tmTxnDesc* transaction, int32_t volId, int32_t start, int32_t offset);
int SsAddSegment(ssTxnDesc* descriptor, int32_t volId, int32_t start, int32_t offset, HiLo64 size);
int SsSWAddSegment(ssTxnDesc* descriptor, int destination, int32_t volId, int32_t start, int32_t offset,
                   HiLo64 size);
ssOpenSeg* SsInsertOpenSeg(int32_t sessId, int32_t volId, int32_t start, int32_t offset);
void SsRemoveOpenSeg(ssOpenSeg* record);
int SsDoRepairSegmentsThread(void* control);
int ssRepairVolSegInfo(OutputStream* stream, const char* volName);

// The segment list of a simultaneous-write destination (the sink attribute
// descriptor's list).
struct SsSegList {
  SegmentDesc* segs;
  int32_t numSegs;
  int32_t maxSegs;
  // The bytes written to the destination (sequential storage adds them as
  // it writes; equal on sequential volumes).
  HiLo64 total1;
  HiLo64 total2;
};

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
// Transfers: the auxiliary thread, the two-buffer handshake and the segment
// steps (storage/ss_aux.cpp), wait events (storage/ss_wait.cpp)
// ===========================================================================

// Sent by sequential storage on the auxiliary thread while it opens a
// segment for reading: the calling thread asks the client to mount the
// volume. 0 with *reply; 28 at once when the sink has failed; 267 when the
// request could not be sent.
int SsSendMediaMount(ssSession* session, int32_t volId, int32_t request1, int32_t request2, int32_t* reply);
// Wait events (codes 1 and 2; 3 to 6; 7 to 10 and 20 to 23) for the
// session's registered event function; `destination` 0, or a
// simultaneous-write destination.
void SsSendMpEvent(ssSession* session, int code, int32_t waitKind, const char* inputName, const char* outputName,
                   int destination);
void SsSendMountEvent(ssSession* session, int code, const char* volName, int destination);
void SsSendVolEvent(ssSession* session, int code, const char* volName, int destination);

// Wait-event records as the event function receives them.
constexpr int SS_EVENT_POOL_NAME = 31;
struct ssMpWaitEvent {
  int32_t waitKind;  // 1 input mount point, 2 output, 3 both
  int32_t poolId;
  char poolName[SS_EVENT_POOL_NAME];
  char inputName[31];
  char outputName[34];
};
struct ssVolEventRecord {  // ssMountWaitEvent, ssVolWaitEvent, ssSetVolEvent
  int32_t poolId;
  char poolName[SS_EVENT_POOL_NAME];
  char volName[SS_VOL_NAME_SIZE];
};
// Session slots of the wait events (ssSession::waitEvents).
enum SsWaitSlot { SS_SLOT_MP = 0, SS_SLOT_IN_MOUNT = 1, SS_SLOT_OUT_MOUNT = 2, SS_SLOT_IN_VOL = 3, SS_SLOT_OUT_VOL = 4 };

namespace ss {

// The auxiliary thread: started once per session (266 when it cannot be),
// made idle, waited for, ended.
int StartAuxThread(ssSession* session);
void MakeAuxIdle(ssSession* session, int result);
// Empties the transfer's list of written segments and its two byte totals,
// before a transfer begins.
void ResetWrittenSegs(ssTxnDesc* descriptor);
void WaitAuxIdle(ssSession* session);   // the mutex held
// Sets the idle auxiliary thread going, as the sink of a transfer (isSink 1)
// or as its source (0); takes and gives back the session mutex.
void GoAux(ssSession* session, int isSink);
// Takes the session out of its transfer: its current transaction cleared
// under the session mutex.
void ClearCurrentTxn(ssSession* session);
// A store refused before its transfer ran: the frame numbering reset, the
// session out of the transaction (when it was in it), the transaction failed.
void DropRefusedStore(ssSession* session, ssTxnDesc* descriptor);
// Inserts a volume's SS.Volume.Names row (the packed date, or an empty one
// where date is null) and then its SS.Volume.Ids row: 0, or the failure of
// the table (storage/ss_volume.cpp).
int InsertVolNameRows(struct TableHandle* names, struct TableHandle* ids, const char* volName, int32_t volId,
                      int32_t poolId, int32_t strategy, const unsigned char* date, const char* administrator);
void WaitAuxTerm(ssSession* session);
// The handshake, each with the session mutex held.
void SignalBufFull(ssSession* session, int32_t count);
int WaitBufFull(ssSession* session);    // sourceRc
void SignalBufEmpty(ssSession* session);
int WaitBufEmpty(ssSession* session);   // sinkRc
// Swaps the fill and drain buffers (the mutex held).
void SwapBuffers(ssSession* session);
// A store's hand-over of its full fill buffer (`count` bytes), the mutex
// held: the sink's buffer-empty awaited, the buffers swapped and buffer-full
// signalled; while the sink still drains the other buffer, the full one is
// left for it and the sink swaps and takes it itself when it is done
// (TakeHandOff), without waiting for this thread to wake. Returns sinkRc.
// With `wakeSink`, a buffer handed over to a waiting sink sets it and the
// sink is not yet woken: the caller wakes it (WakeSink) after releasing the
// mutex, so that the sink does not wake only to wait for the mutex.
int HandOverFull(ssSession* session, int32_t count, bool* wakeSink = nullptr);
void WakeSink(ssSession* session);  // the mutex not held
// The sink's end of a drain, the mutex held: true when it took a full
// buffer left by HandOverFull (swapped, `wrCount` set, the source woken);
// false when there was none (buffer-empty is then for the caller to signal).
bool TakeHandOff(ssSession* session);
// TakeHandOff, or buffer-empty signalled when there was nothing to take,
// the mutex held on entry and released on return: the source is woken
// after the release.
bool TakeHandOffOrSignalEmpty(ssSession* session);

// Segment steps by the strategy of the sink pool (writing) or of the source
// pool (reading): 10 disk storage, 30 sequential storage, else the
// diagnostic "Invalid strategy code - %d.~" and 267.
int DoAllocSeg(ssTxnDesc* descriptor);
int DoWriteSeg(ssTxnDesc* descriptor, unsigned char* buffer, int32_t length, int32_t* written);
int DoApplySeg(ssTxnDesc* descriptor);
void DoReleaseSpace(ssTxnDesc* descriptor);
int DoOpenSeg(ssTxnDesc* descriptor, const SegmentDesc& segment, HiLo64* bytesToSkip);
int DoSkipSeg(ssTxnDesc* descriptor, HiLo64 bytes, ssSession* session);
int DoReadSeg(ssTxnDesc* descriptor, unsigned char* buffer, int32_t room, int32_t* got);
void DoCloseSeg(ssTxnDesc* descriptor);

// The common steps of the transfers: the transaction part with its failed
// flag and transfer type; the pool open in the transaction; the written
// segments handed to the caller (fewer than 2 in the inline slot); the
// frame size limit of a data format code (0 when none is known).
ssPoolDesc* OpenPoolOfTxn(ssTxnDesc* descriptor, int32_t poolId);
// The session's part in a transfer's transaction, the session recorded in
// it: null after a diagnostic when it cannot take part or the transaction
// has failed already (the caller gives SS_INTERNAL).
ssTxnDesc* JoinTransferTxn(tmTxnDesc* transaction, ssSession* session);
// The target pool open in the transaction with space reserved in it: 0; else
// SS_INTERNAL after a diagnostic, the transaction marked failed.
int CheckTargetReserved(ssTxnDesc* descriptor, int32_t targetPoolId);
// A pool-to-pool transfer's source (the pool and the segments to read) and
// its sink (the pool of the reservation), set in the descriptor.
void SetTransferPools(ssTxnDesc* descriptor, int32_t srcPoolId, int32_t srcStrategy, int32_t srcClass,
                      const char* srcName, const SegmentDesc* srcSegs, int32_t srcCount);
// A store's new segment group: no aggregate open in the session, the
// transaction's transfer type a store's, the group's identity and mount
// priorities set, the session's list of source volumes emptied: 0; else
// SS_INTERNAL after a diagnostic.
int BeginSegmentGroup(ssSession* session, ssTxnDesc* descriptor, int32_t serverId, HiLo64 segGroupId,
                      int32_t priority, int32_t mountWaitMode);
// A store's ends in the descriptor (the session mutex held): no source pool
// or segments, nothing to skip, no written segments yet, the sink the
// reservation's pool.
void SetStoreEnds(ssTxnDesc* descriptor);
// Whether the open segment was cancelled (deallocated while open).
bool SegCancelled(ssOpenSeg* open);
void HandOverSegments(ssTxnDesc* descriptor, SegmentDesc** segs, int32_t* numSegs, SegmentDesc* inlineSlot);
int32_t FrameLimitOfFormat(int32_t formatCode);
// Whether objects of the format are read by frames that a retrieve can start
// within (4, 5, 6, 7, 9, 101, 103): those a partial retrieve serves.
bool PartlyReadableFormat(int32_t formatCode);
// The data format code of a frame size: 4096 4, 16384 5, 32768 6, 65536 7,
// 262144 9, any other 1.
int32_t FormatCodeOfFrameSize(int32_t size);
// A frame header of the segment group in native byte order at `at`.
void FormatHeader(unsigned char* at, uint16_t version, uint32_t seq, int32_t serverId, HiLo64 segGroup);
// The end-of-group header `trailer`, stamped with the session's next frame
// sequence number, written at the fill position: what does not fit goes to
// `residue` (the buffer then full) and its length is returned, else 0.
int32_t PlaceTrailer(ssSession* session, unsigned char* trailer, unsigned char* residue);
// Asks a store's data source for at most the room left in the fill buffer:
// the source's result, or -1 after the diagnostic when it claims fewer than
// no bytes or more than the room.
int ReadSource(ssSession* session, SsDataSource source, void* context, int32_t* got);
// Counts `got` bytes the source put at the fill position into the current
// frame: its CRC (a version-3 header; one that fails to compute turns the
// header to version 2), its data length, and the fill position.
void AddSourceBytes(ssSession* session, const ssTxnDesc* descriptor, int32_t got);
// Unaligned 16- and 32-bit values in native byte order.
inline uint32_t Get32(const unsigned char* at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}
inline void Put32(unsigned char* at, uint32_t v) { std::memcpy(at, &v, 4); }
inline uint16_t Get16(const unsigned char* at) {
  uint16_t v;
  std::memcpy(&v, at, 2);
  return v;
}
inline void Put16(unsigned char* at, uint16_t v) { std::memcpy(at, &v, 2); }
// The legacy-format sinks (storage/ss_legacy.cpp).
int RtrvZeltFramed(ssSession* session, ssTxnDesc* descriptor, SsDataSink sink, void* context);
int RtrvZeltUnframed(ssSession* session, ssTxnDesc* descriptor, SsDataSink sink, void* context);
int IsValidZeltFrame(const unsigned char* header, uint32_t expectedSeq);
int IsValidZeltFile(const unsigned char* header, uint32_t low, uint32_t high);
// The framed sink of a retrieve (storage/ss_rtrv.cpp).
int RtrvFramed(ssSession* session, ssTxnDesc* descriptor, SsDataSink sink, void* context, int partial,
               uint32_t startingFrame, int32_t bytesToSkipInFirstFrame, HiLo64 length, int32_t formatCode);
int ValidatePartialRtrv(const SegmentDesc* segs, int32_t count, int32_t frameSize, HiLo64 offset, HiLo64 length,
                        HiLo64* objectSize);
// A partial retrieve from a sequential pool on the calling thread, reading
// on from the session's held place when it starts where the last piece of
// the same object ended (storage/ss_rtrv_held.cpp): 0, 20, 28, 35, or the
// results of the segment calls.
int RtrvHeld(ssSession* session, ssTxnDesc* descriptor, const SegmentDesc* segs, int32_t numSegs, int32_t formatCode,
             int32_t frameSize, uint64_t offset, uint64_t length, SsDataSink sink, void* context);
// Whether a retrieve goes that way.
bool RtrvHeldApplies(int32_t strategy, int32_t formatCode, int32_t numSegs);
// Forgets the held place; frees its frame buffer too (the session's end).
void DropRtrvHold(ssSession* session);
void FreeRtrvHold(ssSession* session);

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
void SsSWCleanupEnv(ssSession* session);
void SsSWFreeResources(ssSession* session);
void SsSWFreeTrSinkAttrList(ssTxnDesc* transaction);
void SsMakeSinkThsIdle(ssSession* session, int code);
int SsGetNumSinkIdleThs(ssSession* session);
int SsSWAreSinkThsIdle(ssSession* session);
void SsSWTerminateSinkThs(ssSession* session);
int SsSWThread(void* session);
