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
#include "bitfile/df_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"

namespace {

constexpr int kIntentShared = 1;
constexpr int kSharedLock = 3;
constexpr int kWorkerCheck = 500;
constexpr int kDeletesPerCommit = 16;
constexpr int32_t kMaxSegVols = 256;

bool Restoring(bfCopyCtl* c, int32_t volId) {
  pkAcquireMutex(BfCopyMutex());
  bool in = bfFindElement(volId, &c->checkVols, bfFindEqual) != nullptr;
  pkReleaseMutex(BfCopyMutex());
  return in;
}

// Adds volume `volId` to `list` unless it is there: 0, 83 or 87.
int AddOnce(tmTxnDesc* t, bfCopyCtl* c, bfVolList* list, int32_t volId, int32_t poolId, int message) {
  pkAcquireMutex(BfCopyMutex());
  bool there = bfFindElement(volId, list, bfFindEqual) != nullptr;
  pkReleaseMutex(BfCopyMutex());
  if (there) return 0;
  char name[SS_QUERY_VOL_NAME_SIZE] = "";
  int rc = ssGetVolName(t, volId, name);
  if (rc != 0) {
    OUT_DIAG("Error %d getting volume name for volId %d.~", rc, volId);
    return BF_INTERNAL;
  }
  bfVolElement* e = BfNewVolElement(volId, name, poolId, DF_STRATEGY, 0, 0);
  if (e == nullptr) return BF_NO_MEMORY;
  pkAcquireMutex(BfCopyMutex());
  bfVolListAdd(e, list);
  pkReleaseMutex(BfCopyMutex());
  if (message != 0) outRptf(c->stream, message, name);
  return 0;
}

// The volumes of a disk copy's segments, in segment order.
int SegmentVolumes(tmTxnDesc* t, int32_t poolId, int32_t srvId, uint64_t bitfileId, int32_t* vols, int32_t room,
                   int32_t* count) {
  *count = 0;
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kDfSegments, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kDfSegments);
    return BF_INTERNAL;
  }
  ColumnVector key[3] = {tbInt32Column(poolId), tbInt32Column(srvId), af::I64(bitfileId)};
  if (tbSearchBounds(h, key, 3, 0, key, 3, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kDfSegments);
    return BF_INTERNAL;
  }
  for (;;) {
    ColumnVector row[8]{};
    rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kDfSegments);
      return BF_INTERNAL;
    }
    int32_t volId = tbIntColumn(row[4], 0);
    if (volId != 0 && *count < room) vols[(*count)++] = volId;
  }
}

int LockBitfile(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId) {
  if (DfLockBfRoot(t, kIntentShared) != 0) return BF_LOCK_REFUSED;
  if (DfLockBitfile(t, srvId, bitfileId, kSharedLock) != 0) {
    DfUnlockBfRoot(t);
    return BF_LOCK_REFUSED;
  }
  return 0;
}
void UnlockBitfile(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId) {
  DfUnlockBitfile(t, srvId, bitfileId);
  DfUnlockBfRoot(t);
}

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

// The queue thread's step for one bitfile of the restore pool (volId 0:
// a damaged bitfile found in AF.Damaged).
int HandlePrimaryFile(int32_t srvId, uint64_t bitfileId, int32_t volId, bfCopyCtl* c, bfVolList* queued) {
  tmTxnDesc* t = c->seekTxnId;
  // Cached copies are deleted, not restored.
  int cached = 0;
  int rc0 = IsCachedCopy(t, c->restorePoolId, srvId, bitfileId, &cached);
  if (rc0 != 0) return rc0;
  if (cached != 0) return DeleteCachedCopy(c->restorePoolId, srvId, bitfileId);
  int32_t copyPool = 0, count = 0;
  int32_t* vols = nullptr;
  int rc = BfGetBestCopyPoolVols(t, srvId, bitfileId, c->sourcePoolId, &copyPool, &vols, &count);
  const bool copyExists = rc == 0 && count > 0;
  if (rc != 0 && rc != BF_NOT_FOUND) {
    if (vols != nullptr) PK_FREE(vols);
    return rc;
  }
  for (int32_t i = 0; i < count; ++i) {
    if (bfFindElement(vols[i], queued, bfFindEqual) != nullptr) continue;
    char name[SS_QUERY_VOL_NAME_SIZE] = "";
    int nrc = ssGetVolName(t, vols[i], name);
    if (nrc != 0) {
      OUT_DIAG("Error %d getting volume name for volId %d~", nrc, vols[i]);
      PK_FREE(vols);
      return BF_INTERNAL;
    }
    bfVolElement* a = BfNewVolElement(vols[i], name, copyPool, AF_STRATEGY, 0, 0);
    bfVolElement* b = a != nullptr ? BfNewVolElement(vols[i], name, copyPool, AF_STRATEGY, 0, 0) : nullptr;
    if (b == nullptr) {
      if (a != nullptr) PK_FREE(a);
      PK_FREE(vols);
      return BF_NO_MEMORY;
    }
    bfVolListAdd(b, queued);
    pkAcquireMutex(BfCopyMutex());
    bfVolListAdd(a, &c->processVols);
    pkSignalCondition(&c->queueCond);
    pkReleaseMutex(BfCopyMutex());
    TRACE(TR_DFCOPY, "Queuing copy pool volume %s(%d) for storage pool restore.\n", name, vols[i]);
  }
  if (vols != nullptr) PK_FREE(vols);
  if (c->preview == BF_COPY_RUN && volId != 0) return 0;
  if ((rc = LockBitfile(t, srvId, bitfileId)) != 0) return rc;
  int32_t segVols[kMaxSegVols];
  int32_t n = 0;
  rc = SegmentVolumes(t, c->restorePoolId, srvId, bitfileId, segVols, kMaxSegVols, &n);
  if (rc != 0) {
    UnlockBitfile(t, srvId, bitfileId);
    return rc;
  }
  bool countHere = false;
  for (int32_t i = 0; i < n && rc == 0; ++i) {
    const int32_t v = segVols[i];
    if (volId == 0) rc = AddOnce(t, c, &c->damagedBfVols, v, c->restorePoolId, 1260);
    if (rc != 0 || c->preview == BF_COPY_RUN) continue;
    if (copyExists) {
      if (volId != 0 && Restoring(c, v)) {
        if (v != volId) {
          UnlockBitfile(t, srvId, bitfileId);
          return 0;
        }
        countHere = true;
        break;
      }
      if (volId == 0 && Restoring(c, v)) {
        UnlockBitfile(t, srvId, bitfileId);
        return 0;
      }
    } else if (volId == 0 || v == volId) {
      rc = AddOnce(t, c, &c->unrestVols, v, c->restorePoolId, 0);
    }
  }
  UnlockBitfile(t, srvId, bitfileId);
  if (rc != 0) return rc;
  if (c->preview != BF_COPY_RUN && copyExists && (countHere || volId == 0)) {
    dfBitfile* b = nullptr;
    rc = DfGetBitfileAttr(t, c->restorePoolId, srvId, bitfileId, &b);
    if (rc == BF_NOT_FOUND) return BF_INTERNAL;
    if (rc != 0) return rc;
    pkAcquireMutex(BfCopyMutex());
    c->totCopyFiles += b->aggregate != 0 && b->aggrFiles > 0 ? b->aggrFiles : 1;
    c->totCopyBytes += b->bytesStored;
    pkReleaseMutex(BfCopyMutex());
    DfFreeBitfile(b);
  }
  return 0;
}

void QueueError(int rc) {
  OUT_DIAG("Error %d queuing copy pool volumes for storage pool restore.  Restore processing may be incomplete.~",
           rc);
}
void QueueInternal() {
  OUT_DIAG("Error queuing copy pool volumes for storage pool restore.  Restore processing may be incomplete.~");
}

bool WorkersLeft(bfCopyCtl* c) {
  pkAcquireMutex(BfCopyMutex());
  bool left = c->procPending != 0 || c->procActive != 0;
  pkReleaseMutex(BfCopyMutex());
  return left;
}

// The walk of the volumes being restored: 0, or -1 after the report.
int QueueVolumes(bfCopyCtl* c, bfVolList* queued) {
  TableHandle* h = nullptr;
  int rc = tbOpen(c->seekTxnId, kDfVolContents, &h);
  if (rc != 0) {
    outRptf(c->stream, 101, __FILE__, __LINE__, rc, kDfVolContents);
    QueueInternal();
    return -1;
  }
  int32_t last = INT_MIN;
  for (;;) {
    pkAcquireMutex(BfCopyMutex());
    bool left = c->procPending != 0 || c->procActive != 0;
    bfVolElement* e = left ? bfFindElement(last, &c->checkVols, bfFindGreater) : nullptr;
    const int32_t volId = e != nullptr ? e->volId : 0;
    pkReleaseMutex(BfCopyMutex());
    if (e == nullptr) return 0;
    last = volId;
    ColumnVector key[1] = {tbInt32Column(volId)};
    if (tbSearchBounds(h, key, 1, 0, key, 1, 0) != 0) {
      outRptf(c->stream, 105, __FILE__, __LINE__, kDfVolContents);
      QueueInternal();
      return -1;
    }
    int counter = 0;
    for (;;) {
      if (++counter > kWorkerCheck) {
        counter = 0;
        if (!WorkersLeft(c)) return 0;
      }
      if (DfLockBfRoot(c->seekTxnId, kSharedLock) != 0) {
        OUT_DIAG("Lock conflict queuing copy pool volumes for storage pool restore.  Restore processing may be "
                 "incomplete.~");
        return -1;
      }
      ColumnVector row[7]{};
      rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
      DfUnlockBfRoot(c->seekTxnId);
      if (rc == TB_NOT_FOUND) break;
      if (rc != 0) {
        outMsgf(106, __FILE__, __LINE__, rc, kDfVolContents);
        QueueInternal();
        return -1;
      }
      if (tbIntColumn(row[3], 0) != c->restorePoolId) continue;
      rc = HandlePrimaryFile(tbIntColumn(row[4], 0), af::Get64(row[5]), volId, c, queued);
      if (rc != 0 && rc != 1) {
        QueueError(rc);
        return -1;
      }
    }
  }
}

// The damaged bitfiles of the restore pool (a storage-pool restore).
void QueueDamaged(bfCopyCtl* c, bfVolList* queued) {
  TableHandle* h = nullptr;
  int rc = tbOpen(c->seekTxnId, kDfDamaged, &h);
  if (rc != 0) {
    outRptf(c->stream, 101, __FILE__, __LINE__, rc, kDfDamaged);
    QueueInternal();
    return;
  }
  if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outRptf(c->stream, 105, __FILE__, __LINE__, kDfDamaged);
    QueueInternal();
    return;
  }
  for (;;) {
    ColumnVector row[3]{};
    rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc != 0) return;
    if (tbIntColumn(row[2], 0) != c->restorePoolId) continue;
    rc = HandlePrimaryFile(tbIntColumn(row[0], 0), af::Get64(row[1]), 0, c, queued);
    if (rc != 0 && rc != 1) {
      QueueError(rc);
      return;
    }
  }
}

}  // namespace

int DfRestorePoolQueueThread(void* argument) {
  auto* c = static_cast<bfCopyCtl*>(argument);
  bfVolList queued{};
  if (bfVolListInit(&queued) == 0) {
    if (QueueVolumes(c, &queued) == 0 && CopyKind(c) == BF_COPY_KIND_RESTORE_POOL) QueueDamaged(c, &queued);
  } else {
    QueueInternal();
  }
  TRACE(TR_DFCOPY, "Queue thread ending for restore of disk pool %s(%d).\n", c->restorePool, c->restorePoolId);
  bfDestroyVolList(&queued);
  BfEndRestoreThread(c, 0);
  return 0;
}

int DfTestRestoreFile(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, bfCopyCtl* c, int* mustRestore) {
  *mustRestore = 0;
  int cached = 0;
  int rc = IsCachedCopy(t, c->restorePoolId, srvId, bitfileId, &cached);
  if (rc != 0) return rc;
  if (cached != 0) return 0;
  if ((rc = LockBitfile(t, srvId, bitfileId)) != 0) return rc;
  int32_t vols[kMaxSegVols];
  int32_t n = 0;
  rc = SegmentVolumes(t, c->restorePoolId, srvId, bitfileId, vols, kMaxSegVols, &n);
  UnlockBitfile(t, srvId, bitfileId);
  if (rc != 0) return rc;
  for (int32_t i = 0; i < n; ++i)
    if (Restoring(c, vols[i])) {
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
    if (++deleted % kDeletesPerCommit == 0) {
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
    if ((rc = LockBitfile(t, srvId, bitfileId)) != 0) break;
    int32_t vols[kMaxSegVols];
    int32_t n = 0;
    rc = SegmentVolumes(t, c->restorePoolId, srvId, bitfileId, vols, kMaxSegVols, &n);
    UnlockBitfile(t, srvId, bitfileId);
    for (int32_t i = 0; i < n && rc == 0; ++i) rc = AddOnce(t, c, &c->unrestVols, vols[i], c->restorePoolId, 0);
  }
  tmAbort(t);
  return rc;
}
