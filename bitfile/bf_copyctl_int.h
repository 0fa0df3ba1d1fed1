// Inside the storage-pool copy processes: the copy control, the ends of
// its workers and queue threads, and the sequential side (copy engine,
// backup, restore) that the entry points of bitfile/bf_copyctl.cpp call.
#pragma once

#include <cstdint>

#include "bitfile/af_int.h"
#include "bitfile/bf.h"
#include "bitfile/bf_copyctl.h"
#include "kernel/date.h"
#include "kernel/pk.h"

// Copy operation kinds.
enum BfCopyKind {
  BF_COPY_KIND_BACKUP = 0,
  BF_COPY_KIND_RESTORE_VOL = 1,
  BF_COPY_KIND_RESTORE_POOL = 2,
  BF_COPY_KIND_OFFSITE = 3,
  BF_COPY_KIND_MOVE_NODE = 4,
};

constexpr int BF_COPY_NAME_SIZE = 32;

// The copy control of one running operation. Its operation kind comes
// first (the view the sequential store's volume lists read); everything
// after the links is guarded by the bitfile anchor's mutex.
struct bfCopyCtl : afCopyCtlView {
  char eyeCatcher[8];  // "BFCOPYCT"
  bfCopyCtl* next;
  bfCopyCtl* prev;
  tmTxnDesc* seekTxnId;
  OutputStream* stream;
  int32_t procNum;
  int32_t ownerThread;
  char command[32];
  int32_t strategy;
  int32_t restorePoolId;
  int32_t sourcePoolId;
  int32_t targetPoolId;
  char restorePool[BF_COPY_NAME_SIZE];
  char sourcePool[BF_COPY_NAME_SIZE];
  char targetPool[BF_COPY_NAME_SIZE];
  char schedName[BF_COPY_NAME_SIZE];
  int32_t preview;
  void* moveHandle;
  int32_t queueThread;
  int32_t procStarted;
  int32_t procPending;
  int32_t procActive;
  ConditionHandle queueCond;
  bfProcClusterEntry* clusters;
  bfVolList checkVols;
  bfVolList processVols;
  bfVolList previewVols;
  bfVolList unrestVols;
  bfVolList inaccessVols;
  bfVolList damagedBfVols;
  bfCopyWait* waiter;
  int32_t totCopyFiles;
  int32_t totPhysFiles;
  uint64_t totCopyBytes;
  int32_t totErrFiles;
  uint64_t totErrBytes;
  PackedDate startDate;
  PkTime startClock;
  int32_t totEndTxns;
  int32_t totAbortTxns;
  int32_t totWaitTime;
  int32_t totNumProcs;
  int32_t totProcTime;
  int32_t procFailed;
  int32_t linked;
  // Set when the last worker has ended: the end messages are due once the
  // operation has left the list.
  int32_t endDue;
  // Move node data: the nodes whose data moves, the reconstruct option, and
  // the volumes that hold data of the nodes (the workers' exclude list).
  struct bfMoveNodeEntry* nodeList;
  int32_t reconstruct;
  int32_t* excludeVols;
  int32_t excludeCount;
  // Offsite moves: the disk bitfiles deferred for the transfer from disk
  // (their number and bytes); the offsite move's end frees what is left.
  struct dfBitfile* transferHead;
  struct dfBitfile* transferTail;
  int32_t transferCount;
  uint64_t transferBytes;
};


inline int32_t CopyKind(const bfCopyCtl* c) { return c->operation; }

// The anchor's mutex (BFV->mutex).
MutexHandle* BfCopyMutex();
// The volume lists of a new copy control set up: true, or false with none
// of them left (the caller frees the control and reports 132).
bool BfInitCopyCtlVolLists(bfCopyCtl* control);
void BfDestroyCopyCtlVolLists(bfCopyCtl* control);
// Restarts the copy control's transaction, which drops the catalogue
// locks of the volume query: 0, or 83.
int BfRestartSeekTxn(bfCopyCtl* control);
// A volume of pool `poolId` added to the volumes to check: 0, or 83.
int BfAddCheckVolume(bfCopyCtl* control, int32_t volId, const char* volName, int32_t poolId);

// Ends of a worker (workerFlag 1) or of the queue thread (0).
void BfEndBackupThread(bfCopyCtl* control, int workerFlag);
void BfEndRestoreThread(bfCopyCtl* control, int workerFlag);
void BfFreeCopyControl(bfCopyCtl* control);
void ShowbfCopyCtl(bfCopyCtl* control, const char* prefix);

// A new volume element (message 132 and null on failure).
bfVolElement* BfNewVolElement(int32_t volId, const char* name, int32_t poolId, int32_t strategy, int32_t start,
                              int32_t offset);

// The per-bitfile tests with the 64-bit id of the alias they name: the
// damaged copy-pool copy a backup replaces, the restore-pool copy a restore
// deletes (0 when none).
int BfTestBackupFileEx(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, bfCopyCtl* control,
                       int* mustCopy, uint64_t* damagedId);
int BfTestRestoreFileEx(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, bfCopyCtl* control,
                        int* mustRestore, uint64_t* aliasId);

// The alias-expanding dispatchers.
int BfGetBestCopyPoolVols(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, int32_t copyPoolId,
                          int32_t* poolId, int32_t** volIds, int32_t* count);
int BfDeleteRestoredBitfile(bfTxnDesc* bfTxn, int32_t strategy, int32_t poolId, int32_t srvId, uint64_t bitfileId);

// ---------------------------------------------------------------------------
// The sequential copy engine (bitfile/af_copy_engine.cpp)
// ---------------------------------------------------------------------------

int AfSelectProcessVol(afMoveCtl* control, int* found);
int AfPushProcessVolume(afMoveCtl* control);
void AfReportSourceVols(tmTxnDesc* transaction, int32_t volId, bfCopyCtl* control);
int AfCopyVolume(afMoveCtl* control);
int AfCopyQuery(int32_t number, void* control, char* status);
int AfCopyQueryCounts(int32_t number, void* control, int32_t* files, HiLo64* bytes);
int AfCopyCancel(int32_t number, void* control, const char* administrator);

// ---------------------------------------------------------------------------
// Sequential storage-pool backup (bitfile/af_stgpool_backup.cpp)
// ---------------------------------------------------------------------------

int AfBeginStgPoolBackup(bfCopyCtl* control);
int AfBackupPool(bfCopyCtl* control, int32_t* processNumber);
void AfSaveStgPoolBackupStats(bfCopyCtl* control);

// ---------------------------------------------------------------------------
// Sequential storage-pool and volume restore (bitfile/af_stgpool_restore.cpp)
// ---------------------------------------------------------------------------

int AfRestorePoolQueueThread(void* control);
int AfRestorePool(bfCopyCtl* control, int32_t* processNumber);
int AfTestRestoreFile(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, bfCopyCtl* control,
                      int* mustRestore);
int AfDeleteRestoredBitfile(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, uint64_t bitfileId);
int AfDeleteEmptyRestoredVols(bfCopyCtl* control);
int AfHandleUnrestDamagedBitfiles(bfCopyCtl* control);

// ---------------------------------------------------------------------------
// The disk store's side of these processes (not in this build)
// ---------------------------------------------------------------------------

int DfBeginStgPoolBackup(bfCopyCtl* control);
int DfBackupPool(bfCopyCtl* control, int32_t* processNumber);
int DfRestorePoolQueueThread(void* control);
int DfTestRestoreFile(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, bfCopyCtl* control,
                      int* mustRestore);
int DfDeleteRestoredBitfile(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, uint64_t bitfileId);
int DfDeleteEmptyRestoredVols(bfCopyCtl* control);
int DfHandleUnrestDamagedBitfiles(bfCopyCtl* control);
void DfSaveStgPoolBackupStats(bfCopyCtl* control);
// Move node data (bitfile/bf_copyctl.cpp, bitfile/af_move_node.cpp).
void BfEndMoveNodeDataThread(bfCopyCtl* control, int workerFlag);
int BfTestVolForMoveNode(tmTxnDesc* transaction, int32_t volId, const bfMoveNodeEntry* nodes, int* flag);
int BfTestFileForMoveNode(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, int32_t poolId,
                          bfCopyCtl* control, int* flag, uint64_t* outId);
int BfTestClusterForMoveNode(int32_t nodeId, int32_t fsId, bfCopyCtl* control, int* flag);
int AfMoveNodeDataQueueThread(void* control);
int AfMoveNodeData(bfCopyCtl* control, int32_t* processNumber);
// The offsite move's test of one bitfile.
int AfTestOffsiteMoveFile(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, bfCopyCtl* control,
                          int* mustMove);
