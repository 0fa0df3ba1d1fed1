// RESTORE STGPOOL and RESTORE VOLUME of a disk pool: the queue thread that
// finds the bitfiles on the pool's destroyed volumes (and, for a pool
// restore, its damaged bitfiles) and queues the copy-pool volumes that hold
// their best copies for the sequential workers, the per-bitfile restore
// test, the deletion of a restored bitfile's old disk copy, of the emptied
// volumes, and the volumes left with files that could not be restored
// (bitfile/README.md, "Storage-pool processes").
#include <cstdio>

#include "bitfile/bf_copyctl_int.h"
#include "bitfile/bf_restore_queue_int.h"
#include "bitfile/df_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"

namespace {

// The kind of the restore pool's copy: 0 with `cached` set for a cached
// copy, 1 when there is none, or 87.
int IsCachedCopy(tmTxnDesc* t, int32_t poolId, int32_t srvId, uint64_t bitfileId, int* cached) {
  *cached = 0;
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kDfBitfiles, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kDfBitfiles);
    return BF_INTERNAL;
  }
  ColumnVector row[11]{};
  rc = df::FetchBitfileRow(h, srvId, bitfileId, poolId, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  if (rc != 0) return rc;
  *cached = tbIntColumn(row[5], 0) == DF_KIND_CACHED ? 1 : 0;
  return 0;
}

int DeleteCachedCopy(int32_t poolId, int32_t srvId, uint64_t bitfileId) {
  TRACE(TR_DFCOPY, "Deleting cached bitfile SrvId=%d, BfId=%u.%u, PoolId=%d.\n", srvId, af::Hi(bitfileId),
        af::Lo(bitfileId), poolId);
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction to delete cached copy.~");
    return BF_INTERNAL;
  }
  int rc = DfDestroyCachedCopy(t, poolId, srvId, bitfileId, 0);
  if (rc != 0) {
    tmAbort(t);
    return rc;
  }
  return BfCommitOwnTxn(t);
}

// A cached copy of the restore pool is deleted, not restored.
int BeforeBitfile(tmTxnDesc* t, bfCopyCtl* c, int32_t srvId, uint64_t bitfileId, int* handled) {
  int cached = 0;
  int rc = IsCachedCopy(t, c->restorePoolId, srvId, bitfileId, &cached);
  if (rc != 0) return rc;
  if (cached == 0) return 0;
  *handled = 1;
  return DeleteCachedCopy(c->restorePoolId, srvId, bitfileId);
}

int CopySize(tmTxnDesc* t, int32_t poolId, int32_t srvId, uint64_t bitfileId, int32_t* files, uint64_t* bytes) {
  dfBitfile* b = nullptr;
  int rc = DfGetBitfileAttr(t, poolId, srvId, bitfileId, &b);
  if (rc != 0) return rc;
  *files = b->aggregate != 0 && b->aggrFiles > 0 ? b->aggrFiles : 1;
  *bytes = b->bytesStored;
  DfFreeBitfile(b);
  return 0;
}

int LockRoot(tmTxnDesc* t, int mode) { return DfLockBfRoot(t, mode); }
void UnlockRoot(tmTxnDesc* t) { DfUnlockBfRoot(t); }

// The disk store's tables and locks for the shared restore queue.
const BfRestoreStoreOps kOps = {DF_STRATEGY, TR_DFCOPY,  kDfSegments,   kDfVolContents, 3,          kDfDamaged, 0,
                                LockRoot,    UnlockRoot, DfLockBitfile, DfUnlockBitfile, BeforeBitfile, CopySize};

}  // namespace

int DfRestorePoolQueueThread(void* argument) {
  auto* c = static_cast<bfCopyCtl*>(argument);
  BfRunRestoreQueue(c, kOps);
  BfEndRestoreThread(c, 0);
  return 0;
}

// Unlike the sequential store's test, a cached copy is never restored (the
// queue deletes it), and a bitfile without segments in the pool is no error.
int DfTestRestoreFile(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, bfCopyCtl* c, int* mustRestore) {
  *mustRestore = 0;
  int cached = 0;
  int rc = IsCachedCopy(t, c->restorePoolId, srvId, bitfileId, &cached);
  if (rc != 0) return rc;
  if (cached != 0) return 0;
  int32_t n = 0;
  rc = bfrq::SegmentsOnRestoringVolume(kOps, t, c, srvId, bitfileId, mustRestore, &n);
  if (rc != 0 || *mustRestore != 0) return rc;
  if (CopyKind(c) == BF_COPY_KIND_RESTORE_POOL) {
    int damaged = 0;
    if ((rc = DfIsBitfileDamaged(t, srvId, bitfileId, c->restorePoolId, &damaged)) != 0) return rc;
    if (damaged != 0) *mustRestore = 1;
  }
  return 0;
}

int DfDeleteRestoredBitfile(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, uint64_t bitfileId) {
  tmTxnDesc* t = bfTxn->txn;
  if (BfLockAggregate(t, srvId, bitfileId, xLock) != 0 || DfLockBfRoot(t, ixLock) != 0 ||
      DfLockBitfile(t, srvId, bitfileId, xLock) != 0)
    return BF_LOCK_REFUSED;
  return DfDeletePrimary(bfTxn, poolId, srvId, bitfileId, 0, 0);
}

int DfDeleteEmptyRestoredVols(bfCopyCtl* c) { return bfrq::DeleteEmptyVolumes(kOps, c); }

int DfHandleUnrestDamagedBitfiles(bfCopyCtl* c) { return bfrq::ListUnrestoredDamaged(kOps, c); }
