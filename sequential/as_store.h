// as_store: the records that storage services share with their stores
// (sequential storage, disk storage) and the bitfile layer: pool
// descriptors, the anchor, segments, leases and the storage-service session,
// with the sizes and strategy codes they are built on. Sequential storage
// stands beneath storage services and keeps them; storage/ss.h and
// storage/ss_records.h carry them on to their includers.
#pragma once

#include <cstdint>

#include "kernel/date.h"
#include "kernel/pk.h"

struct asXferDesc;  // sequential/as_xfer.h
struct OutputStream;
struct SessionDescriptor;
struct ssBuffDesc;
struct ssSession;

constexpr int SS_POOL_SLOTS = 999;
constexpr int SS_VOL_CACHE_ENTRIES = 5;
constexpr int SS_VOL_NAME_SIZE = 4097;
constexpr int SS_POOL_NAME_SIZE = 32;
constexpr int SS_CLASS_NAME_SIZE = 32;
constexpr int SS_MAX_COPY_POOLS = 10;
constexpr int SS_STRATEGY_DISK = 10;
constexpr int SS_STRATEGY_SEQ = 30;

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

constexpr int SS_MAX_SINKS = 11;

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
  // The current transfer's transaction descriptor (the storage services'
  // ssTxnDesc, which SsCurTxn gives), or null.
  asXferDesc* curTxnDesc;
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

// The anchor of storage services (the kernel's slot ANCHOR_STORAGE), null
// before they start.
inline ssVars* SsAnchor() { return static_cast<ssVars*>(pkGetAnchor(ANCHOR_STORAGE)); }
// 1 when `volId` is among the `count` ids of `list` (null: none), else 0.
inline int SsTestVolInList(int32_t volId, const int32_t* list, int count) {
  if (list == nullptr) return 0;
  for (int i = 0; i < count; ++i)
    if (list[i] == volId) return 1;
  return 0;
}
