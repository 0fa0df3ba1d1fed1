// The queue side of RESTORE STGPOOL and RESTORE VOLUME that the two stores
// share: the walk of the destroyed volumes' contents (and, for a pool
// restore, of the damaged bitfiles) that queues the copy-pool volumes
// holding each bitfile's best copy for the sequential workers, and the
// helpers of the per-bitfile tests and the end functions. What differs
// between the stores (their tables, locks and copy descriptors) comes in
// through the store's vector of calls.
#pragma once

#include <cstdint>

#include "bitfile/bf_copyctl_int.h"

struct BfRestoreStoreOps {
  int32_t strategy;  // of the store's volume elements
  int traceClass;
  const char* segments;      // key pool id, server id, bitfile id, number; volume in column 4
  const char* contents;      // key volume id first; server id and bitfile id in columns 4 and 5
  int contentsPoolColumn;    // the pool id's column of a contents row, -1 when it has none
  const char* damaged;       // the damaged marks
  int damagedKeyedByPool;    // 1: key pool id, server id, bitfile id; 0: server id, bitfile id, pool id
  int (*lockRoot)(tmTxnDesc* transaction, int mode);
  void (*unlockRoot)(tmTxnDesc* transaction);
  int (*lockBitfile)(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId, int mode);
  void (*unlockBitfile)(tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId);
  // Before a bitfile of the restore pool is handled (null: nothing): 0 to
  // go on, or with *handled set the bitfile's answer (a cached copy that is
  // deleted, not restored).
  int (*beforeBitfile)(tmTxnDesc* transaction, bfCopyCtl* control, int32_t srvId, uint64_t bitfileId,
                       int* handled);
  // The logical files and the bytes of the restore pool's copy that a
  // preview counts: 0, 1 when there is none, or the failure.
  int (*copySize)(tmTxnDesc* transaction, int32_t poolId, int32_t srvId, uint64_t bitfileId, int32_t* files,
                  uint64_t* bytes);
};

namespace bfrq {

constexpr int32_t kMaxSegVols = 256;
constexpr int kDeletesPerCommit = 16;

// Whether the volume is one of those being restored.
bool Restoring(bfCopyCtl* control, int32_t volId);
// Adds volume `volId` to `list` unless it is there (issuing `message` with
// its name when not 0): 0, 83 or 87.
int AddOnce(const BfRestoreStoreOps& ops, tmTxnDesc* transaction, bfCopyCtl* control, bfVolList* list,
            int32_t volId, int32_t poolId, int message);
// The volume ids of the bitfile's segments in the pool, in segment order
// (at most `room`): 0 or 87.
int SegmentVolumes(const BfRestoreStoreOps& ops, tmTxnDesc* transaction, int32_t poolId, int32_t srvId,
                   uint64_t bitfileId, int32_t* vols, int32_t room, int32_t* count);
// The intent-share root lock and the bitfile's share lock: 0 or 82.
int LockBitfile(const BfRestoreStoreOps& ops, tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId);
void UnlockBitfile(const BfRestoreStoreOps& ops, tmTxnDesc* transaction, int32_t srvId, uint64_t bitfileId);
// Under the bitfile's share lock: whether a segment of the bitfile in the
// restore pool is on a volume being restored, and on how many volumes its
// segments are: 0, 82 or 87.
int SegmentsOnRestoringVolume(const BfRestoreStoreOps& ops, tmTxnDesc* transaction, bfCopyCtl* control,
                              int32_t srvId, uint64_t bitfileId, int* restoring, int32_t* volumes);

// The end of a restore in the store's tables: each volume being restored
// that no longer holds data is deleted (message 2208, committed every
// kDeletesPerCommit volumes), one that still does is added to the
// unrestored volumes; 0 or the failure.
int DeleteEmptyVolumes(const BfRestoreStoreOps& ops, bfCopyCtl* control);
// The volumes of the restore pool's damaged bitfiles that are still marked
// after the restore, added to the unrestored volumes: 0 or the failure.
int ListUnrestoredDamaged(const BfRestoreStoreOps& ops, bfCopyCtl* control);

// Called after each emptied volume is deleted, before the deletion's
// transaction commits: nothing unless a test set a call (the setter
// returns the one in force before; null removes it).
using VolumeDeletedCall = void (*)(const char* volume);
VolumeDeletedCall SetVolumeDeletedCallForTest(VolumeDeletedCall call);
void VolumeDeleted(const char* volume);

}  // namespace bfrq

// The queue thread's work for the copy control's restore pool in the
// store's tables; the caller ends the thread (BfEndRestoreThread).
void BfRunRestoreQueue(bfCopyCtl* control, const BfRestoreStoreOps& ops);
