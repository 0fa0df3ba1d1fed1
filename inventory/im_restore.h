// No-query restores: the control block of a restore, its chain, the
// restore tables' columns and the calls that the client node sessions, the
// database server's wait handler and the list builder share.
//
// A restore is one row of "Restore.Sessions" (its request and state) and its
// list, the rows of "Restore.Objects" under the restore's `restoreTs`. Every
// session taking part has a control block; the first block of a restore in
// the chain is its main block, the others are additional sessions chained to
// it. Lock order: the anchor's `restMutex` before any block's `ctlMutex`.
#pragma once

#include <cstdint>

#include "kernel/date.h"
#include "kernel/pk.h"
#include "contract/sm_desc.h"

struct tmTxnDesc;
struct SessionDescriptor;
struct admResourceObject;
struct TableHandle;
struct ColumnVector;
struct bfVolList;
struct objectDescriptor;  // a queued object of the sending pass

// One owned text of a block's name lists (NUL-terminated; `length` bytes
// before the NUL).
struct RestoreName {
  char* text;
  int32_t length;
};

constexpr int IM_REST_OWNER_SIZE = 64;  // owner: at most 63 characters and the NUL
constexpr int IM_REST_AGENT_SIZE = 65;  // storage agent name: at most 64 and the NUL
constexpr int32_t IM_REST_END_SEQ = 2147483647;  // seqNum of a list's end row

// The control block of one session of a no-query restore.
struct RestoreCtl {
  MutexHandle ctlMutex;  // guards the flags, counts and queues below
  int32_t sessNodeId;    // node of the requesting session (key column 5)
  const char* sessOwner; // owner of the requesting session (key column 6); not owned
  SessionDescriptor* session;  // the session sending this block's objects
  int32_t sessNum;
  int32_t txnGroupMax;
  int32_t nodeId;  // the file space's node (imAcquireRestoreInfo)
  char owner[IM_REST_OWNER_SIZE];
  int32_t fsId;    // (imAcquireRestoreInfo)
  int32_t nodeNameCount, fsNameCount;
  RestoreName* nodeNames;
  RestoreName* fsNames;
  PackedDate restoreTs;  // the restore's identity
  PackedDate pitDate;    // year byte 0: none
  RestoreName* hlPatterns;
  RestoreName* llPatterns;
  unsigned char* clientOptions;  // owned (PK_ALLOC), opaque
  int32_t clientOptionsLen;
  int32_t patternCount;
  int32_t objType;        // 0 all, 1 directories, 2 files, 5 images
  int32_t subdirMode;     // 0 none, 1 top directory only, 2 all subdirectories
  int32_t spaceMgWanted;
  int32_t reqOpt1, reqOpt2, reqOpt3;
  int32_t reqWord1, reqWord2;
  char dirDelim;          // blank until imAcquireRestoreInfo reads it (subdirMode 2)
  // Set on the main block by the creator of the list (imBeginRestoreList):
  // imTerminateRestoreObjects then lowers the row's sink count itself and,
  // when the last session of the restore ends, gives the row a negative
  // session number (so a new request restarts it and joins nobody).
  int32_t registered;
  int32_t sourceActive;   // 1 while the list builder runs
  int32_t sinkCount;      // as this block last set it or copied it
  int32_t sinkRc;         // the sending pass's result
  int32_t sourceRc;       // the list builder's result once it stopped
  int32_t wakeFlag;
  ConditionHandle progressCond;   // after each committed step of the builder, and on cancel
  ConditionHandle sourceEndCond;  // when the builder stops
  int32_t nextSeqNum;     // next seqNum of a "Restore.Objects" row; 1 at creation
  HiLo64 aggId;           // the builder's last look-up: its aggregate (0 none)
  uint8_t rtrvOrder[32];  // ... its retrieve order (bitfile/bf.h readers)
  int32_t onDisk;         // ... 1 when in a random-access pool
  bfVolList* volList;     // volumes already listed (created by imInitRestoreObjects)
  int32_t restartFlag;    // the request restarts an existing restore
  int32_t cancelFlag;
  objectDescriptor* sendQueue;
  int32_t sendQueueCount;
  objectDescriptor* sentList;  // newest first
  int32_t sentCount;
  int32_t isAdditional;
  int32_t reqValue;
  int32_t clientInfo;     // 1: the client takes RestoreObjectInfo
  RestoreCtl* nextMain;
  RestoreCtl* nextAdditional;
  RestoreCtl* mainCtl;
  int32_t sinkDone;
  int32_t activeAdditional;
  int32_t inChain;
  uint16_t newLanFreeVols, newLanOnlyVols;
  uint16_t totalLanFreeVols, totalLanOnlyVols;
  ConditionHandle additionalEndCond;
  char agentName[IM_REST_AGENT_SIZE];
  HiLo64 batchBytes;
  // Set by the server role's NoQueryRestore for its own sessions' blocks:
  // the sink then sends every row of the list (objects outside the
  // sequential store and volumes without a LAN-free path too) and waits for
  // the list builder on the block's own conditions instead of asking a
  // database server.
  int32_t serverSink;
};
using imRestCtl = RestoreCtl;

// Columns of "Restore.Sessions" (31, the first 7 the key).
enum RestSessCol {
  RS_NODE_ID = 0,
  RS_FS_ID = 1,
  RS_OWNER = 2,
  RS_HL_PATTERN = 3,
  RS_LL_PATTERN = 4,
  RS_SESS_NODE_ID = 5,
  RS_SESS_OWNER = 6,
  RS_SESS_NUM = 7,
  RS_RESTORE_TS = 8,
  RS_FIXED_ONE = 9,
  RS_SOURCE_ACTIVE = 10,
  RS_SINK_COUNT = 11,
  RS_OBJ_TYPE = 12,
  RS_PIT_DATE = 13,
  RS_SPACEMG_WANTED = 14,
  RS_REQ_OPT1 = 15,
  RS_REQ_OPT2 = 16,
  RS_REQ_OPT3 = 17,
  RS_SUBDIR_MODE = 18,
  RS_REQ_WORD1 = 19,
  RS_REQ_WORD2 = 20,
  RS_CLIENT_OPTIONS = 21,
  RS_CKPT_STATE1 = 22,
  RS_CKPT_STATE2 = 23,
  RS_CKPT_HL = 24,
  RS_CKPT_LL = 25,
  RS_CKPT_PHASE = 26,
  RS_LANFREE_VOLS = 27,
  RS_LANONLY_VOLS = 28,
  RS_COLUMNS = 31,
  RS_KEYS = 7,
};

// Columns of "Restore.Objects" (11, the first 3 the key).
enum RestObjCol {
  RO_RESTORE_TS = 0,
  RO_SEQ_NUM = 1,
  RO_VOL_ID = 2,
  RO_VOL_OFFSET = 3,
  RO_ROW_OBJ_ID = 4,
  RO_ORIG_OBJ_ID = 5,
  RO_PROCESSED = 6,
  RO_LANFREE_PATH = 7,
  RO_COLUMNS = 11,
  RO_KEYS = 3,
};

// Transaction lock types of the restore tables.
constexpr uint32_t IM_LOCK_REST_SESSION = 19011;  // no key
constexpr uint32_t IM_LOCK_REST_OBJECTS = 19012;  // "%d.%d" node, file space
constexpr uint32_t IM_LOCK_REST_VOLUME = 19014;   // "%d %x%x%x%x%x%x" volume, restoreTs

// ---------------------------------------------------------------------------
// Control blocks (inventory/im_restore.cpp)
// ---------------------------------------------------------------------------

// A new block (zero-filled, nextSeqNum 1, dirDelim blank, its mutex and
// three conditions made, its volume list initialised), or null when memory
// runs out (message 132) or the agent name has more than 64 characters (a
// diagnostic). The block takes over `clientOptions` (PK_ALLOC'd or null);
// `pitDate` is six bytes (null: none); `mainCtl` is kept only when
// `additional` is set; `agentName` may be null or empty. The transaction is
// not used.
RestoreCtl* imInitRestoreObjects(tmTxnDesc* transaction, SessionDescriptor* session, int32_t objType,
                                 int32_t subdirMode, int32_t spaceMgWanted, int32_t reqOpt1, int32_t reqOpt2,
                                 int32_t reqOpt3, int32_t reqWord1, int32_t reqWord2, unsigned char* clientOptions,
                                 int32_t clientOptionsLen, int32_t sessNodeId, const char* sessOwner,
                                 const unsigned char* pitDate, int32_t sessNum, int32_t txnGroupMax, int additional,
                                 int32_t clientInfo, int32_t reqValue, RestoreCtl* mainCtl, const char* agentName);
// The request's names (each copied with a NUL): 0, 14 when memory runs out
// (message 132), 19 for an owner of more than 63 characters (a diagnostic;
// nothing is cut).
int imSetRestoreKeyNames(RestoreCtl* block, const char* nodeName, int32_t nodeNameLen, const char* fsName,
                         int32_t fsNameLen, const char* owner, int32_t ownerLen, const char* hl, int32_t hlLen,
                         const char* ll, int32_t llLen);
// Resolves nodeId, fsId (and dirDelim for subdirMode 2): 0 or 19.
int imAcquireRestoreInfo(tmTxnDesc* transaction, RestoreCtl* block);
// Registers the block as a sink: the row's sink count raised and the block
// chained (as an additional session of the main block of its restoreTs, or
// as a main block): 0, 8 (no row), 17, 19, 21. On a non-zero result the
// caller ends the block with imTerminateRestoreObjects.
int imRegisterRestore(RestoreCtl* block, void* ignored = nullptr);
// Unchains an additional session from `mainCtl` (lowering the row's sink
// count when `decrement` is set): 0, 8 (not found), 17, 19, 21.
int imDeRegisterRestore(RestoreCtl* block, RestoreCtl* mainCtl, int decrement);
// The main block of the restore `restoreTs`, or null; `lockFlag` 1 takes
// restMutex for the walk.
RestoreCtl* imFindRestCtlP(PackedDate restoreTs, int lockFlag = 1);
// A storage agent's wait on the no-query restore begun at `restoreTs`
// (its NQRWaitCondition, which the database server reads): the agent is
// added as a sender of the restore and held until condition 1 (more of the
// list, or the builder's end) or 2 (the builder's end), or until `ending`
// says that the agent's session ends. The code to answer: 0, or a code of
// tb::NqrWaitCode (table/smbf.h).
int imServeNqrWait(SessionDescriptor* agent, PackedDate restoreTs, int conditionType,
                   bool (*ending)(SessionDescriptor*));
// The resource waiter's cancel of that wait.
int NQRWaitConditionCB(admResourceObject* waiter);
// An additional session's end wakes its main block.
void imNotifyRestoreTermination(RestoreCtl* block);

// Ends a block (with `flag` 0 and `registered` set, the row's sink count
// lowered first), frees what it owns and, once unchained, the block itself:
// 0.
int imTerminateRestoreObjects(RestoreCtl* block, int flag);

// ---------------------------------------------------------------------------
// Restore rows (inventory/im_restrow.cpp)
// ---------------------------------------------------------------------------

// 0 when no restore is pending on the file space (for these names, when
// given), 17 when one is, 19 when that could not be found out (among
// others, the storage agent's database server lost).
int imTestRestoreCluster(tmTxnDesc* transaction, int32_t nodeId, int32_t fsId, const char* hlName, int32_t hlLen,
                         const char* llName, int32_t llLen);
// Deletes the restartable restores idle for RESTOREINTERVAL minutes.
void imExpireRestore();
// Cancels and deletes every restore of the file space: 0 or the first
// failure.
int ImDeleteRestoreForFs(int32_t nodeId, int32_t fsId);

// ---------------------------------------------------------------------------
// The list (server role; inventory/im_restlist.cpp)
// ---------------------------------------------------------------------------

// Starts the restore that `block` (made by imInitRestoreObjects and named by
// imSetRestoreKeyNames, `restartFlag` set to restart an existing one)
// requests: its row made or taken over, the block chained and, unless it
// joined a running restore as an additional session, the list builder
// started. 0 (the builder's thread number in `*thread` when one started,
// else 0), 9 (joining not allowed), or a row or table code; on a non-zero
// result the block is left to the caller (imTerminateRestoreObjects).
int imBeginRestoreList(RestoreCtl* block, int* thread);
// Deletes the list and the row of a restore whose list was sent to its end
// (its end row there, every other row processed: nothing is left to
// restart), named by the block's keys; *deleted tells whether it is gone
// (also when another session deleted it first). 0, or the check's or the
// deletion's code. A list with rows left (volumes a storage agent still
// reads) stays.
int imDeleteFinishedRestore(RestoreCtl* block, int* deleted);
