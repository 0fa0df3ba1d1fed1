// The storage-pool copy processes as the administrative commands start
// them: storage-pool backup (a primary pool into a copy pool), storage-pool
// restore and volume restore (from the copy pools back into a primary pool).
// Each runs as a copy control with a queue thread and worker processes
// (bitfile/README.md, "Storage-pool processes").
#pragma once

#include <cstdint>

#include "kernel/pk.h"

struct tmTxnDesc;
struct OutputStream;
struct bfCopyCtl;

// The issuer's wait for the end of an operation. The operation sets done
// (and signals) when its copy control is freed, and failed when a worker
// ended with an error or with files it could not copy.
struct bfCopyWait {
  MutexHandle mutex;
  int32_t done;
  ConditionHandle condition;
  int32_t failed;
};
void bfInitCopyWait(bfCopyWait* wait);
// Waits until done; returns the failed flag.
int bfWaitCopyDone(bfCopyWait* wait);
void bfDestroyCopyWait(bfCopyWait* wait);

// Preview modes.
constexpr int32_t BF_COPY_RUN = 0;
constexpr int32_t BF_COPY_PREVIEW = 1;
constexpr int32_t BF_COPY_PREVIEW_VOLUMES = 2;

// Results beyond the bitfile layer's common codes.
constexpr int BF_COPY_NOTHING = 1;          // no volume to read
constexpr int BF_COPY_BACKUP_RUNNING = 30;  // a backup of the same two pools runs
constexpr int BF_COPY_RESTORE_RUNNING = 31; // a restore of the pool runs

// Storage-pool backup: the begin (procPending = processes), then one
// bfBackupStgPool per process; an issuer that stops early calls
// bfNotifyLastCopyProc. A nonzero begin result leaves nothing to free.
int bfBeginStgPoolBackup(int32_t strategy, int32_t sourcePoolId, int32_t targetPoolId, const char* sourcePool,
                         const char* targetPool, int32_t preview, int32_t processes, const char* command,
                         OutputStream* stream, const char* schedName, bfCopyCtl** control, bfCopyWait* wait);
int bfBackupStgPool(bfCopyCtl* control, int32_t* processNumber);

// Storage-pool restore (the DESTROYED volumes of the pool and its damaged
// bitfiles) and volume restore (the volumes named); sourcePoolId 0 reads the
// best copy pool, targetPoolId is the pool the restored copies go to.
int bfBeginStgPoolRestore(int32_t strategy, int32_t restorePoolId, int32_t sourcePoolId, int32_t targetPoolId,
                          const char* restorePool, const char* sourcePool, const char* targetPool, int32_t preview,
                          int32_t processes, const char* command, OutputStream* stream, bfCopyCtl** control,
                          bfCopyWait* wait);
int bfBeginVolumeRestore(int32_t strategy, int32_t restorePoolId, int32_t sourcePoolId, int32_t targetPoolId,
                         const char* restorePool, const char* sourcePool, const char* targetPool, int32_t preview,
                         const int32_t* volIds, const char* const* volNames, int32_t volCount, int32_t processes,
                         const char* command, OutputStream* stream, bfCopyCtl** control, bfCopyWait* wait);
int bfRestoreStgPool(bfCopyCtl* control, int32_t* processNumber);
int bfRestoreVolume(bfCopyCtl* control, int32_t* processNumber);

void bfNotifyLastCopyProc(bfCopyCtl* control);

// 1 when a restore of pool `poolId` has volume `volId` among the volumes it
// restores, else 0.
int bfTestVolRestoreInProg(int32_t volId, int32_t poolId);
// The copy controls that the thread of the context record (its first field
// a thread number) allocated, on the console: 0, or -1.
int bfCopyCtlReportContext(void* context);

// MOVE DATA: moves the bitfiles of volume `volName` into pool `targetPool`
// (the volume's own pool to rewrite them on its other volumes), the
// aggregates with deleted space rebuilt when `reconstruct` is 1. 0 once the
// background process started (its number in *processNumber, 0 with an
// output stream, when the call returns at the process's end with its
// result); 40 no such target pool; 42 no such volume; 46 nothing on it; 47,
// 56, 57 the volume is not accessible (unavailable, destroyed, offsite); 48
// and 59 another volume holding parts of its files is not accessible (its
// name in `outVolName`, 4,097 bytes); 49 to 53 the volume is leased by
// another operation; 82; 83; 84; 87; 90 the target pool is not allowed.
int bfMoveData(tmTxnDesc* transaction, const char* volName, const char* targetPool, const char* command,
               int reconstruct, int32_t* processNumber, char* outVolName, OutputStream* stream);

// Move node data: the data of the nodes of `nodes` (bfMoveNodeEntry, taken
// over by the copy control, freed with it) moves out of the volumes of the
// sequential pool `sourcePoolId` into `targetPoolId`; then one
// bfMoveNodeData per process. 0; 31 a restore of the pool runs; 120 a move
// of one of these nodes from the pool runs; 82; 83; 84; 87.
// One node of a move node data: all its file spaces, or those listed.
constexpr int BF_MOVE_NODE_FS_MAX = 32;
struct bfMoveNodeEntry {
  bfMoveNodeEntry* next;
  int32_t nodeId;
  int32_t allFs;
  int32_t fsCount;
  int32_t fsIds[BF_MOVE_NODE_FS_MAX];
};
constexpr int BF_MOVE_NODE_RUNNING = 120;
int bfBeginMoveNodeData(int32_t strategy, int32_t sourcePoolId, int32_t targetPoolId, const char* sourcePool,
                        const char* targetPool, int32_t processes, int32_t reconstruct, bfMoveNodeEntry* nodes,
                        const char* command, OutputStream* stream, bfCopyCtl** control, bfCopyWait* wait);
int bfMoveNodeData(bfCopyCtl* control, int32_t* processNumber);

// Deletion of a storage-pool volume (DELETE VOLUME). bfBeginDeleteVol leases
// the volume to a bitfile session of its own (mode 2 when its data is to be
// discarded, else 1; holder tag 1) so that no move, reclamation or audit
// takes it meanwhile: 0 with the handle; 42 no such volume, 43 in use, 49 to
// 53 leased by another operation (by its tag), 82, 83, 87. bfEndDeleteVol
// deletes the volume in `transaction` and frees the handle, whatever the
// result: 0; 42; 43; 45 the volume still holds data; 57; 82; 85; 87; 100.
// bfAbortDeleteVol releases the lease and frees the handle.
struct bfDeleteVolCtl {
  void* session;
  int32_t volId;
  int32_t poolId;
  int32_t strategy;
  char volName[4097];
};
int bfBeginDeleteVol(tmTxnDesc* transaction, int discardData, const char* volName, bfDeleteVolCtl** handle);
int bfEndDeleteVol(bfDeleteVolCtl* handle, tmTxnDesc* transaction);
void bfAbortDeleteVol(bfDeleteVolCtl* handle);
// The lease refusals of a bitfile session's volume lease as the storage
// services give them, mapped to the bitfile layer's codes (the holder's tag
// `holder` for 155): 42, 43, 49 to 53, 82, 83, 87.
int BfLeaseRefusal(int ssResult, int32_t holder);
// Deletes the copy of a bitfile in copy pool `copyPoolId` in `transaction`
// (the backup optimisation of its primary volumes kept when
// `keepOptimization`): 0, 1 no copy there, 83, or the store's code.
int bfDeleteBitfileCopy(tmTxnDesc* transaction, int32_t copyPoolId, int32_t srvId, uint64_t bitfileId,
                        int keepOptimization);
// Deletes the cached copy of a bitfile in disk pool `poolId` (the primary
// copy elsewhere stays): 0, 1 no cached copy there, or the store's code.
int bfDeleteCachedCopy(tmTxnDesc* transaction, int32_t poolId, int32_t srvId, uint64_t bitfileId);
