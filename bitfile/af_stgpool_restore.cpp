// RESTORE STGPOOL and RESTORE VOLUME from the copy pools: the queue thread
// that finds the copy-pool volumes holding copies of the bitfiles being
// restored, the per-bitfile restore test, the workers (the copy engine does
// the copying and deletes each restored bitfile's old copy), the deletion
// of the volumes emptied at the end and the volumes left with files that
// could not be restored (bitfile/README.md, "Storage-pool processes").
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "bitfile/af_remote_int.h"
#include "bitfile/bf_copyctl_int.h"
#include "bitfile/bf_restore_queue_int.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"

namespace {

int LockRoot(tmTxnDesc* t, int mode) { return AfLockBfRoot(t, mode); }
void UnlockRoot(tmTxnDesc* t) { AfUnlockBfRoot(t); }

int CopySize(tmTxnDesc* t, int32_t poolId, int32_t srvId, uint64_t bitfileId, int32_t* files, uint64_t* bytes) {
  afBitfile* b = nullptr;
  int rc = AfGetBitfileAttr(t, poolId, srvId, bitfileId, &b);
  if (rc != 0) return rc;
  *files = b->aggregate != 0 && b->numFiles > 0 ? b->numFiles : 1;
  *bytes = b->size;
  AfFreeBitfile(b);
  return 0;
}

// The sequential store's tables and locks for the shared restore queue.
const BfRestoreStoreOps kOps = {AF_STRATEGY,  TR_AFCOPY,  kAfSegments, kAfVolSegments, -1,       kAfDamaged, 1,
                                LockRoot,     UnlockRoot, AfLockBitfile, AfUnlockBitfile, nullptr, CopySize};

void EndRestoreProc(afMoveCtl* m, int result) {
  auto* c = static_cast<bfCopyCtl*>(m->copyCtl);
  const bool volume = CopyKind(c) == BF_COPY_KIND_RESTORE_VOL;
  int message = 1253;
  bool pushBack = false, withPool = false;
  switch (result) {
    case 0: message = volume ? 1235 : 1234; withPool = true; break;
    case 18: message = volume ? 1237 : 1236; withPool = true; pushBack = true; break;
    case 2: case 13: case 21: message = 1247; break;
    case 5: message = 1244; break;
    case 7: message = 1245; pushBack = true; break;
    case 8: message = 1246; pushBack = true; break;
    case 15: message = 1242; break;
    case 16: case 17: message = 1243; pushBack = true; break;
    case 82: message = 1250; break;
    case 83: message = 1252; break;
    case 84: message = 1251; break;
    case 85: message = 1248; break;
    case 86: message = 1249; break;
    case 87: message = 1253; break;
    case 88: message = 1281; break;
    default:
      OUT_DIAG("Storage pool restore terminated - unexpected result code (%d).~", result);
      message = 1253;
      break;
  }
  if (withPool) outRptf(m->report, message, m->processNumber, c->restorePool);
  else outRptf(m->report, message, c->command, m->processNumber);
  if (pushBack) AfPushProcessVolume(m);
  pkAcquireMutex(BfCopyMutex());
  const bool success = result == 0 && m->unreadFiles == 0;
  pkReleaseMutex(BfCopyMutex());
  if (m->processNumber != 0) procEndProcess(m->processNumber, success ? 1 : 0);
  // A failed worker fails the operation, as a backup worker does, so that
  // a waiting command and the operation's outcome report it.
  if (!success) {
    pkAcquireMutex(BfCopyMutex());
    c->procFailed = 1;
    pkReleaseMutex(BfCopyMutex());
    if (c->waiter != nullptr) {
      pkAcquireMutex(&c->waiter->mutex);
      c->waiter->failed = 1;
      pkReleaseMutex(&c->waiter->mutex);
    }
  }
  bfEndSession(m->session);
  m->session = nullptr;
  if (m->transaction != nullptr) tmAbort(m->transaction);
  pkAcquireMutex(BfCopyMutex());
  c->totCopyFiles += m->logFiles;
  c->totCopyBytes += (static_cast<uint64_t>(m->logBytes.hi) << 32) | m->logBytes.lo;
  c->totErrFiles += m->unreadFiles;
  c->totErrBytes += (static_cast<uint64_t>(m->unreadBytes.hi) << 32) | m->unreadBytes.lo;
  pkReleaseMutex(BfCopyMutex());
  PK_FREE(m);
}

int AfRestorePoolThread(void* argument) {
  auto* m = static_cast<afMoveCtl*>(argument);
  auto* c = static_cast<bfCopyCtl*>(m->copyCtl);
  TRACE(TR_AFCOPY, "Beginning restore thread for primary pool %s(%d) to target pool %s(%d).\n", c->restorePool,
        c->restorePoolId, c->targetPool, c->targetPoolId);
  int rc = 0;
  for (;;) {
    int found = 0;
    if ((rc = AfSelectProcessVol(m, &found)) != 0) break;
    if (found == 0) {
      TRACE(TR_AFCOPY, "Restore process %d ending for storage pool %s(%d) - no volumes available.\n",
            m->processNumber, c->restorePool, c->restorePoolId);
      break;
    }
    if (c->preview != BF_COPY_RUN) continue;
    AfReportSourceVols(m->transaction, m->srcVolId, c);
    if ((rc = AfCopyVolume(m)) != 0) break;
    TRACE(TR_AFCOPY, "Process %d done restoring files on copy pool volume %s(%d), copy pool %s(%d).\n",
          m->processNumber, m->srcVolName, m->srcVolId, c->sourcePool, m->srcPoolId);
    m->srcVolId = 0;
  }
  EndRestoreProc(m, rc);
  BfEndRestoreThread(c, 1);
  return rc;
}

}  // namespace

int AfRestorePoolQueueThread(void* argument) {
  auto* c = static_cast<bfCopyCtl*>(argument);
  BfRunRestoreQueue(c, kOps);
  BfEndRestoreThread(c, 0);
  return 0;
}

int AfRestorePool(bfCopyCtl* c, int32_t* processNumber) {
  *processNumber = 0;
  const bool volume = CopyKind(c) == BF_COPY_KIND_RESTORE_VOL;
  const int preview = c->preview != BF_COPY_RUN ? 1 : 0;
  afMoveCtl* m = AfAllocMoveCtl();
  if (m == nullptr) {
    OUT_DIAG("Insuffient memory to begin storage pool restore process.~");
    BfEndRestoreThread(c, 1);
    return BF_NO_MEMORY;
  }
  m->report = c->stream;
  m->processClass = 3;
  m->opCode = 4;
  m->copyCtl = c;
  m->targetPoolId = c->targetPoolId;
  std::snprintf(m->targetPoolName, sizeof m->targetPoolName, "%s", c->targetPool);
  std::snprintf(m->command, sizeof m->command, "%s", c->command);
  LocalDate(&m->startDate);
  pkGetTime(&m->startClock);
  auto fail = [&](int rc) {
    if (m->session != nullptr) bfEndSession(m->session);
    if (m->transaction != nullptr) tmAbort(m->transaction);
    PK_FREE(m);
    BfEndRestoreThread(c, 1);
    return rc;
  };
  if (tmBegin(&m->transaction) != 0) {
    m->transaction = nullptr;
    OUT_DIAG("Error beginning transaction.~");
    return fail(BF_NO_MEMORY);
  }
  if (bfBeginSession(8, &m->session) != 0) {
    m->session = nullptr;
    OUT_DIAG("Error beginning bf session.~");
    return fail(BF_NO_MEMORY);
  }
  char name[OUT_MAX_MESSAGE + 1] = "";
  outFmtMsgf(name, (volume ? 1204 : 1202) + preview);
  char upper[OUT_MAX_MESSAGE + 1];
  size_t i = 0;
  for (; name[i] != '\0'; ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
  upper[i] = '\0';
  int32_t number = 0;
  if (procBeginProcess(name, m, AfCopyQuery, AfCopyCancel, AfCopyQueryCounts, &number, upper, m->report) != 0) {
    OUT_DIAG("Insuffient memory to begin storage pool restore process.~");
    return fail(BF_NO_MEMORY);
  }
  m->processNumber = number;
  *processNumber = c->stream != nullptr ? 0 : number;
  outRptf(m->report, (volume ? 1232 : 1230) + preview, c->restorePool, number);
  pkAcquireMutex(BfCopyMutex());
  c->procNum = number;
  c->procStarted = 1;
  pkReleaseMutex(BfCopyMutex());
  bfRegisterEventFunc(m->session, AfMoveEvent, m);
  int thread = 0;
  if (pkBeginNamedThread(AfRestorePoolThread, m, nullptr, &thread, "AfRestorePoolThread") != 0) {
    OUT_DIAG("Unable to create storage pool restore thread.~");
    EndRestoreProc(m, BF_NO_MEMORY);
    BfEndRestoreThread(c, 1);
    return BF_NO_THREAD;
  }
  pkDetachThread(thread);
  return 0;
}

int AfTestRestoreFile(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, bfCopyCtl* c, int* mustRestore) {
  *mustRestore = 0;
  int rc = bfrq::LockBitfile(kOps, t, srvId, bitfileId);
  if (rc != 0) return rc;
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
  int damaged = 0;
  if (CopyKind(c) == BF_COPY_KIND_RESTORE_POOL) {
    if ((rc = AfIsBitfileDamaged(t, srvId, bitfileId, c->restorePoolId, &damaged)) != 0) return rc;
    if (damaged != 0) *mustRestore = 1;
  }
  if (n > 0) return 0;
  if (damaged == 0) return BF_NOT_FOUND;
  int exists = 0;
  if ((rc = AfExistsBitfileInPool(t, srvId, bitfileId, c->restorePoolId, &exists)) != 0) return rc;
  *mustRestore = exists;
  return exists != 0 ? 0 : BF_NOT_FOUND;
}

int AfDeleteRestoredBitfile(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, uint64_t bitfileId) {
  return AfDeleteBitfileCopy(bfTxn, poolId, srvId, bitfileId, 1);
}

int AfDeleteEmptyRestoredVols(bfCopyCtl* c) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction for deletion of volumes.~");
    return BF_INTERNAL;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kAfVolSegments, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kAfVolSegments);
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
      outMsgf(105, __FILE__, __LINE__, kAfVolSegments);
      tmAbort(t);
      return BF_INTERNAL;
    }
    ColumnVector row[7]{};
    rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == 0) {
      bfVolElement* kept = BfNewVolElement(volId, listed.c_str(), c->restorePoolId, AF_STRATEGY, 0, 0);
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
      outMsgf(106, __FILE__, __LINE__, rc, kAfVolSegments);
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
    bfrq::VolumeDeleted(name);
    if (++deleted % bfrq::kDeletesPerCommit == 0) {
      if ((rc = commit()) != 0) return rc;
      if (tmBegin(&t) != 0) {
        OUT_DIAG("Error beginning transaction for deletion of volumes.~");
        return BF_INTERNAL;
      }
      if ((rc = tbOpen(t, kAfVolSegments, &h)) != 0) {
        outMsgf(101, __FILE__, __LINE__, rc, kAfVolSegments);
        tmAbort(t);
        return BF_NO_MEMORY;
      }
    }
  }
  return commit();
}

int AfHandleUnrestDamagedBitfiles(bfCopyCtl* c) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return BF_NO_MEMORY;
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kAfDamaged, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kAfDamaged);
    tmAbort(t);
    return BF_INTERNAL;
  }
  ColumnVector key[1] = {tbInt32Column(c->restorePoolId)};
  if (tbSearchBounds(h, key, 1, 0, key, 1, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAfDamaged);
    tmAbort(t);
    return BF_INTERNAL;
  }
  rc = 0;
  while (rc == 0) {
    ColumnVector row[3]{};
    if (tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) break;
    if (tbIntColumn(row[0], 0) != c->restorePoolId) continue;
    const int32_t srvId = tbIntColumn(row[1], 0);
    const uint64_t bitfileId = af::Get64(row[2]);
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
