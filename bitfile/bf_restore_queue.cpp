// The restore queue that the disk and the sequential store share
// (bitfile/bf_restore_queue_int.h, bitfile/README.md, "Storage-pool
// processes").
#include "bitfile/bf_restore_queue_int.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <string>

#include "bitfile/af_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"

namespace {

constexpr int kIntentShared = 1;
constexpr int kSharedLock = 3;
constexpr int kWorkerCheck = 500;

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

// The queue thread's step for one bitfile of the restore pool (volId 0: a
// damaged bitfile).
int HandlePrimaryFile(const BfRestoreStoreOps& ops, int32_t srvId, uint64_t bitfileId, int32_t volId, bfCopyCtl* c,
                      bfVolList* queued) {
  tmTxnDesc* t = c->seekTxnId;
  if (ops.beforeBitfile != nullptr) {
    int handled = 0;
    int rc = ops.beforeBitfile(t, c, srvId, bitfileId, &handled);
    if (rc != 0 || handled != 0) return rc;
  }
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
    // Copy pools are sequential.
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
    TRACE(ops.traceClass, "Queuing copy pool volume %s(%d) for storage pool restore.\n", name, vols[i]);
  }
  if (vols != nullptr) PK_FREE(vols);
  if (c->preview == BF_COPY_RUN && volId != 0) return 0;
  if ((rc = bfrq::LockBitfile(ops, t, srvId, bitfileId)) != 0) return rc;
  int32_t segVols[bfrq::kMaxSegVols];
  int32_t n = 0;
  rc = bfrq::SegmentVolumes(ops, t, c->restorePoolId, srvId, bitfileId, segVols, bfrq::kMaxSegVols, &n);
  if (rc != 0) {
    bfrq::UnlockBitfile(ops, t, srvId, bitfileId);
    return rc;
  }
  bool countHere = false;
  for (int32_t i = 0; i < n && rc == 0; ++i) {
    const int32_t v = segVols[i];
    if (volId == 0) rc = bfrq::AddOnce(ops, t, c, &c->damagedBfVols, v, c->restorePoolId, 1260);
    if (rc != 0 || c->preview == BF_COPY_RUN) continue;
    if (copyExists) {
      if (volId != 0 && bfrq::Restoring(c, v)) {
        if (v != volId) {
          bfrq::UnlockBitfile(ops, t, srvId, bitfileId);
          return 0;
        }
        countHere = true;
        break;
      }
      if (volId == 0 && bfrq::Restoring(c, v)) {
        bfrq::UnlockBitfile(ops, t, srvId, bitfileId);
        return 0;
      }
    } else if (volId == 0 || v == volId) {
      rc = bfrq::AddOnce(ops, t, c, &c->unrestVols, v, c->restorePoolId, 0);
    }
  }
  bfrq::UnlockBitfile(ops, t, srvId, bitfileId);
  if (rc != 0) return rc;
  if (c->preview != BF_COPY_RUN && copyExists && (countHere || volId == 0)) {
    int32_t files = 0;
    uint64_t bytes = 0;
    rc = ops.copySize(t, c->restorePoolId, srvId, bitfileId, &files, &bytes);
    if (rc == BF_NOT_FOUND) return BF_INTERNAL;
    if (rc != 0) return rc;
    pkAcquireMutex(BfCopyMutex());
    c->totCopyFiles += files;
    c->totCopyBytes += bytes;
    pkReleaseMutex(BfCopyMutex());
  }
  return 0;
}

// The walk of the volumes being restored: 0, or -1 after the report.
int QueueVolumes(const BfRestoreStoreOps& ops, bfCopyCtl* c, bfVolList* queued) {
  TableHandle* h = nullptr;
  int rc = tbOpen(c->seekTxnId, ops.contents, &h);
  if (rc != 0) {
    outRptf(c->stream, 101, __FILE__, __LINE__, rc, ops.contents);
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
      outRptf(c->stream, 105, __FILE__, __LINE__, ops.contents);
      QueueInternal();
      return -1;
    }
    int counter = 0;
    for (;;) {
      if (++counter > kWorkerCheck) {
        counter = 0;
        if (!WorkersLeft(c)) return 0;
      }
      if (ops.lockRoot(c->seekTxnId, kSharedLock) != 0) {
        OUT_DIAG("Lock conflict queuing copy pool volumes for storage pool restore.  Restore processing may be "
                 "incomplete.~");
        return -1;
      }
      ColumnVector row[7]{};
      rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
      ops.unlockRoot(c->seekTxnId);
      if (rc == TB_NOT_FOUND) break;
      if (rc != 0) {
        outMsgf(106, __FILE__, __LINE__, rc, ops.contents);
        QueueInternal();
        return -1;
      }
      if (ops.contentsPoolColumn >= 0 && tbIntColumn(row[ops.contentsPoolColumn], 0) != c->restorePoolId) continue;
      rc = HandlePrimaryFile(ops, tbIntColumn(row[4], 0), af::Get64(row[5]), volId, c, queued);
      if (rc != 0 && rc != 1) {
        QueueError(rc);
        return -1;
      }
    }
  }
}

// The damaged bitfiles of the restore pool (a storage-pool restore).
void QueueDamaged(const BfRestoreStoreOps& ops, bfCopyCtl* c, bfVolList* queued) {
  TableHandle* h = nullptr;
  int rc = tbOpen(c->seekTxnId, ops.damaged, &h);
  if (rc != 0) {
    outRptf(c->stream, 101, __FILE__, __LINE__, rc, ops.damaged);
    QueueInternal();
    return;
  }
  ColumnVector key[1] = {tbInt32Column(c->restorePoolId)};
  rc = ops.damagedKeyedByPool != 0 ? tbSearchBounds(h, key, 1, 0, key, 1, 0)
                                   : tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0);
  if (rc != 0) {
    outRptf(c->stream, 105, __FILE__, __LINE__, ops.damaged);
    QueueInternal();
    return;
  }
  const int poolColumn = ops.damagedKeyedByPool != 0 ? 0 : 2;
  const int srvColumn = ops.damagedKeyedByPool != 0 ? 1 : 0;
  for (;;) {
    ColumnVector row[3]{};
    rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc != 0) return;
    if (tbIntColumn(row[poolColumn], 0) != c->restorePoolId) continue;
    rc = HandlePrimaryFile(ops, tbIntColumn(row[srvColumn], 0), af::Get64(row[srvColumn + 1]), 0, c, queued);
    if (rc != 0 && rc != 1) {
      QueueError(rc);
      return;
    }
  }
}

}  // namespace

namespace bfrq {

namespace {
std::atomic<VolumeDeletedCall> gVolumeDeleted{nullptr};
}  // namespace

VolumeDeletedCall SetVolumeDeletedCallForTest(VolumeDeletedCall call) { return gVolumeDeleted.exchange(call); }

void VolumeDeleted(const char* volume) {
  VolumeDeletedCall call = gVolumeDeleted.load();
  if (call != nullptr) call(volume);
}


bool Restoring(bfCopyCtl* c, int32_t volId) {
  pkAcquireMutex(BfCopyMutex());
  bool in = bfFindElement(volId, &c->checkVols, bfFindEqual) != nullptr;
  pkReleaseMutex(BfCopyMutex());
  return in;
}

int AddOnce(const BfRestoreStoreOps& ops, tmTxnDesc* t, bfCopyCtl* c, bfVolList* list, int32_t volId,
            int32_t poolId, int message) {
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
  bfVolElement* e = BfNewVolElement(volId, name, poolId, ops.strategy, 0, 0);
  if (e == nullptr) return BF_NO_MEMORY;
  pkAcquireMutex(BfCopyMutex());
  bfVolListAdd(e, list);
  pkReleaseMutex(BfCopyMutex());
  if (message != 0) outRptf(c->stream, message, name);
  return 0;
}

int SegmentVolumes(const BfRestoreStoreOps& ops, tmTxnDesc* t, int32_t poolId, int32_t srvId, uint64_t bitfileId,
                   int32_t* vols, int32_t room, int32_t* count) {
  *count = 0;
  TableHandle* h = nullptr;
  int rc = tbOpen(t, ops.segments, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, ops.segments);
    return BF_INTERNAL;
  }
  ColumnVector key[3] = {tbInt32Column(poolId), tbInt32Column(srvId), af::I64(bitfileId)};
  if (tbSearchBounds(h, key, 3, 0, key, 3, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, ops.segments);
    return BF_INTERNAL;
  }
  for (;;) {
    ColumnVector row[8]{};
    rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, ops.segments);
      return BF_INTERNAL;
    }
    int32_t volId = tbIntColumn(row[4], 0);
    if (volId != 0 && *count < room) vols[(*count)++] = volId;
  }
}

int LockBitfile(const BfRestoreStoreOps& ops, tmTxnDesc* t, int32_t srvId, uint64_t bitfileId) {
  if (ops.lockRoot(t, kIntentShared) != 0) return BF_LOCK_REFUSED;
  if (ops.lockBitfile(t, srvId, bitfileId, kSharedLock) != 0) {
    ops.unlockRoot(t);
    return BF_LOCK_REFUSED;
  }
  return 0;
}

void UnlockBitfile(const BfRestoreStoreOps& ops, tmTxnDesc* t, int32_t srvId, uint64_t bitfileId) {
  ops.unlockBitfile(t, srvId, bitfileId);
  ops.unlockRoot(t);
}

int SegmentsOnRestoringVolume(const BfRestoreStoreOps& ops, tmTxnDesc* t, bfCopyCtl* c, int32_t srvId,
                              uint64_t bitfileId, int* restoring, int32_t* volumes) {
  *restoring = 0;
  *volumes = 0;
  int rc = LockBitfile(ops, t, srvId, bitfileId);
  if (rc != 0) return rc;
  int32_t vols[kMaxSegVols];
  int32_t n = 0;
  rc = SegmentVolumes(ops, t, c->restorePoolId, srvId, bitfileId, vols, kMaxSegVols, &n);
  UnlockBitfile(ops, t, srvId, bitfileId);
  if (rc != 0) return rc;
  *volumes = n;
  for (int32_t i = 0; i < n; ++i)
    if (Restoring(c, vols[i])) {
      *restoring = 1;
      break;
    }
  return 0;
}

int DeleteEmptyVolumes(const BfRestoreStoreOps& ops, bfCopyCtl* c) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction for deletion of volumes.~");
    return BF_INTERNAL;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(t, ops.contents, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, ops.contents);
    tmAbort(t);
    return BF_NO_MEMORY;
  }
  auto commit = [&]() {
    int erc = BfCommitOwnTxn(t);
    t = nullptr;
    return erc;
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
      outMsgf(105, __FILE__, __LINE__, ops.contents);
      tmAbort(t);
      return BF_INTERNAL;
    }
    ColumnVector row[7]{};
    rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == 0) {
      bfVolElement* kept = BfNewVolElement(volId, listed.c_str(), c->restorePoolId, ops.strategy, 0, 0);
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
      outMsgf(106, __FILE__, __LINE__, rc, ops.contents);
      tmAbort(t);
      return BF_INTERNAL;
    }
    char name[SS_QUERY_VOL_NAME_SIZE] = "";
    rc = ssGetVolName(t, volId, name);
    if (rc == SS_VOL_NOT_FOUND) continue;
    if (rc == SS_LOCK_REFUSED) {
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
    if (rc == SS_VOL_NOT_FOUND) continue;
    if (rc != 0) {
      if (rc == 152)
        OUT_DIAG("Restore processing cannot delete volume %s(%d) - volume may still contain data.~", name, volId);
      tmAbort(t);
      return rc == SS_LOCK_REFUSED ? BF_LOCK_REFUSED : rc == SS_MEMORY ? BF_NO_MEMORY : rc == SS_LOG_FULL ? BF_LOG_FULL
                                                                    : rc == SS_DB_FULL ? BF_DB_FULL : BF_INTERNAL;
    }
    outRptf(c->stream, 2208, name, c->restorePool);
    VolumeDeleted(name);
    if (++deleted % kDeletesPerCommit == 0) {
      if ((rc = commit()) != 0) return rc;
      if (tmBegin(&t) != 0) {
        OUT_DIAG("Error beginning transaction for deletion of volumes.~");
        return BF_INTERNAL;
      }
      if ((rc = tbOpen(t, ops.contents, &h)) != 0) {
        outMsgf(101, __FILE__, __LINE__, rc, ops.contents);
        tmAbort(t);
        return BF_NO_MEMORY;
      }
    }
  }
  return commit();
}

int ListUnrestoredDamaged(const BfRestoreStoreOps& ops, bfCopyCtl* c) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return BF_NO_MEMORY;
  TableHandle* h = nullptr;
  int rc = tbOpen(t, ops.damaged, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, ops.damaged);
    tmAbort(t);
    return BF_INTERNAL;
  }
  ColumnVector key[1] = {tbInt32Column(c->restorePoolId)};
  rc = ops.damagedKeyedByPool != 0 ? tbSearchBounds(h, key, 1, 0, key, 1, 0)
                                   : tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0);
  if (rc != 0) {
    outMsgf(105, __FILE__, __LINE__, ops.damaged);
    tmAbort(t);
    return BF_INTERNAL;
  }
  const int poolColumn = ops.damagedKeyedByPool != 0 ? 0 : 2;
  const int srvColumn = ops.damagedKeyedByPool != 0 ? 1 : 0;
  rc = 0;
  while (rc == 0) {
    ColumnVector row[3]{};
    if (tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) break;
    if (tbIntColumn(row[poolColumn], 0) != c->restorePoolId) continue;
    const int32_t srvId = tbIntColumn(row[srvColumn], 0);
    const uint64_t bitfileId = af::Get64(row[srvColumn + 1]);
    if ((rc = LockBitfile(ops, t, srvId, bitfileId)) != 0) break;
    int32_t vols[kMaxSegVols];
    int32_t n = 0;
    rc = SegmentVolumes(ops, t, c->restorePoolId, srvId, bitfileId, vols, kMaxSegVols, &n);
    UnlockBitfile(ops, t, srvId, bitfileId);
    for (int32_t i = 0; i < n && rc == 0; ++i) rc = AddOnce(ops, t, c, &c->unrestVols, vols[i], c->restorePoolId, 0);
  }
  tmAbort(t);
  return rc;
}

}  // namespace bfrq

void BfRunRestoreQueue(bfCopyCtl* c, const BfRestoreStoreOps& ops) {
  bfVolList queued{};
  if (bfVolListInit(&queued) == 0) {
    if (QueueVolumes(ops, c, &queued) == 0 && CopyKind(c) == BF_COPY_KIND_RESTORE_POOL) QueueDamaged(ops, c, &queued);
  } else {
    QueueInternal();
  }
  TRACE(ops.traceClass, "Queue thread ending for restore of pool %s(%d).\n", c->restorePool, c->restorePoolId);
  bfDestroyVolList(&queued);
}
