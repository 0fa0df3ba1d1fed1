// RESTORE STGPOOL and RESTORE VOLUME of a disk pool: the queue thread that
// finds the bitfiles on the pool's destroyed volumes (and, for a pool
// restore, its damaged bitfiles) and queues the copy-pool volumes that hold
// their best copies for the sequential workers, the per-bitfile restore
// test, the deletion of a restored bitfile's old disk copy, of the emptied
// volumes, and the volumes left with files that could not be restored
// (bitfile/README.md, "Storage-pool processes").
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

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
  char tid[TM_TSN_TEXT_SIZE] = "";
  tmPrtTid(t, tid);
  rc = tmEnd(t);
  if (rc == 0) return 0;
  if (rc == 2) {
    outMsgf(2183, tid);
    return BF_TXN_ABORTED;
  }
  outMsgf(107, __FILE__, __LINE__, tid);
  return BF_INTERNAL;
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

int DfTestRestoreFile(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, bfCopyCtl* c, int* mustRestore) {
  *mustRestore = 0;
  int cached = 0;
  int rc = IsCachedCopy(t, c->restorePoolId, srvId, bitfileId, &cached);
  if (rc != 0) return rc;
  if (cached != 0) return 0;
  if ((rc = bfrq::LockBitfile(kOps, t, srvId, bitfileId)) != 0) return rc;
  int32_t vols[bfrq::kMaxSegVols];
  int32_t n = 0;
  rc = bfrq::SegmentVolumes(kOps, t, c->restorePoolId, srvId, bitfileId, vols, bfrq::kMaxSegVols, &n);
  bfrq::UnlockBitfile(kOps, t, srvId, bitfileId);
  if (rc != 0) return rc;
  for (int32_t i = 0; i < n; ++i)
    if (bfrq::Restoring(c, vols[i])) {
      *mustRestore = 1;
      return 0;
    }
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

int DfDeleteEmptyRestoredVols(bfCopyCtl* c) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction for deletion of volumes.~");
    return BF_INTERNAL;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kDfVolContents, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kDfVolContents);
    tmAbort(t);
    return BF_NO_MEMORY;
  }
  auto commit = [&]() {
    char tid[64] = "";
    tmPrtTid(t, tid);
    int erc = tmEnd(t);
    t = nullptr;
    if (erc == 0) return 0;
    if (erc == 2) {
      outMsgf(2183, tid);
      return static_cast<int>(BF_TXN_ABORTED);
    }
    outMsgf(107, __FILE__, __LINE__, tid);
    return static_cast<int>(BF_INTERNAL);
  };
  int32_t last = INT_MIN, deleted = 0;
  for (;;) {
    pkAcquireMutex(BfCopyMutex());
    bfVolElement* e = bfFindElement(last, &c->checkVols, bfFindGreater);
    int32_t volId = e != nullptr ? e->volId : 0;
    std::string listed = e != nullptr ? e->volName : "";
    pkReleaseMutex(BfCopyMutex());
    if (e == nullptr) break;
    last = volId;
    ColumnVector key[1] = {tbInt32Column(volId)};
    if (tbSearchBounds(h, key, 1, 0, key, 1, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kDfVolContents);
      tmAbort(t);
      return BF_INTERNAL;
    }
    ColumnVector row[7]{};
    rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == 0) {
      bfVolElement* kept = BfNewVolElement(volId, listed.c_str(), c->restorePoolId, DF_STRATEGY, 0, 0);
      if (kept == nullptr) {
        tmAbort(t);
        return BF_NO_MEMORY;
      }
      pkAcquireMutex(BfCopyMutex());
      if (bfFindElement(volId, &c->unrestVols, bfFindEqual) == nullptr) bfVolListAdd(kept, &c->unrestVols);
      else PK_FREE(kept);
      pkReleaseMutex(BfCopyMutex());
      continue;
    }
    if (rc != TB_NOT_FOUND) {
      outMsgf(106, __FILE__, __LINE__, rc, kDfVolContents);
      tmAbort(t);
      return BF_INTERNAL;
    }
    char name[SS_QUERY_VOL_NAME_SIZE] = "";
    rc = ssGetVolName(t, volId, name);
    if (rc == 145) continue;
    if (rc == 262) {
      tmAbort(t);
      return BF_LOCK_REFUSED;
    }
    if (rc != 0) {
      OUT_DIAG("Error %d obtaining name for volume %d.~", rc, volId);
      tmAbort(t);
      return BF_INTERNAL;
    }
    if (listed != name) {
      OUT_DIAG("Restore processing encountered unexpected name for volume %s(%d).~", name, volId);
      tmAbort(t);
      return BF_INTERNAL;
    }
    rc = ssDeleteVolume(t, name);
    if (rc == 145) continue;
    if (rc != 0) {
      if (rc == 152)
        OUT_DIAG("Restore processing cannot delete volume %s(%d) - volume may still contain data.~", name, volId);
      tmAbort(t);
      return rc == 262 ? BF_LOCK_REFUSED : rc == 263 ? BF_NO_MEMORY : rc == 264 ? BF_LOG_FULL
                                                                    : rc == 265 ? BF_DB_FULL : BF_INTERNAL;
    }
    outRptf(c->stream, 2208, name, c->restorePool);
    if (++deleted % bfrq::kDeletesPerCommit == 0) {
      if ((rc = commit()) != 0) return rc;
      if (tmBegin(&t) != 0) {
        OUT_DIAG("Error beginning transaction for deletion of volumes.~");
        return BF_INTERNAL;
      }
      if ((rc = tbOpen(t, kDfVolContents, &h)) != 0) {
        outMsgf(101, __FILE__, __LINE__, rc, kDfVolContents);
        tmAbort(t);
        return BF_NO_MEMORY;
      }
    }
  }
  return commit();
}

int DfHandleUnrestDamagedBitfiles(bfCopyCtl* c) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return BF_NO_MEMORY;
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kDfDamaged, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kDfDamaged);
    tmAbort(t);
    return BF_INTERNAL;
  }
  if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kDfDamaged);
    tmAbort(t);
    return BF_INTERNAL;
  }
  rc = 0;
  while (rc == 0) {
    ColumnVector row[3]{};
    if (tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) break;
    if (tbIntColumn(row[2], 0) != c->restorePoolId) continue;
    const int32_t srvId = tbIntColumn(row[0], 0);
    const uint64_t bitfileId = af::Get64(row[1]);
    if ((rc = bfrq::LockBitfile(kOps, t, srvId, bitfileId)) != 0) break;
    int32_t vols[bfrq::kMaxSegVols];
    int32_t n = 0;
    rc = bfrq::SegmentVolumes(kOps, t, c->restorePoolId, srvId, bitfileId, vols, bfrq::kMaxSegVols, &n);
    bfrq::UnlockBitfile(kOps, t, srvId, bitfileId);
    for (int32_t i = 0; i < n && rc == 0; ++i) rc = bfrq::AddOnce(kOps, t, c, &c->unrestVols, vols[i], c->restorePoolId, 0);
  }
  tmAbort(t);
  return rc;
}
