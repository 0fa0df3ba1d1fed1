// RESTORE STGPOOL and RESTORE VOLUME from the copy pools: the queue thread
// that finds the copy-pool volumes holding copies of the bitfiles being
// restored, the per-bitfile restore test, the workers (the copy engine does
// the copying and deletes each restored bitfile's old copy), the deletion
// of the volumes emptied at the end and the volumes left with files that
// could not be restored (bitfile/README.md, "Storage-pool processes").
#include <cctype>
#include <cstdio>

#include "bitfile/af_move.h"
#include "bitfile/af_remote_int.h"
#include "bitfile/bf_copyctl_int.h"
#include "bitfile/bf_restore_queue_int.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"
#include "bitfile/af_delete_int.h"

namespace {

int LockRoot(tmTxnDesc* t, int mode) { return AfLockBfRoot(t, mode); }
void UnlockRoot(tmTxnDesc* t) { AfUnlockBfRoot(t); }

// Counts an aggregate as its logical files: numFiles 12 counts 12, while an unaggregated bitfile,
// or an aggregate recorded with 0 files, counts 1. On a failure both outputs stay as the caller
// left them.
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

// Turns the worker's result into its closing message and releases the worker. Result 18 in a
// volume restore, for example, gives message 1237 with withPool and pushBack set. The move control
// m is freed here, so a caller may use only c afterwards.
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
  af::EndCopyWorker(m, c, result, message, withPool, c->restorePool, pushBack);
  // The totals are read out of m, so they must be added before it is freed below.
  bf::AddWorkerTotals(c, {m->logFiles, 0, bf::U64(m->logBytes), m->unreadFiles, bf::U64(m->unreadBytes), 0, 0, 0,
                          nullptr});
  PK_FREE(m);
}

// Takes one source volume after another until AfSelectProcessVol fails or finds none. Running out
// of volumes leaves rc at 0, so the worker ends with message 1234 or 1235; a failure leaves the
// loop with the code that picks the message.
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
    // A preview selects volumes but copies nothing, so it goes straight to the next selection.
    if (c->preview != BF_COPY_RUN) continue;
    AfReportSourceVols(m->transaction, m->srcVolId, c);
    if ((rc = AfCopyVolume(m)) != 0) break;
    TRACE(TR_AFCOPY, "Process %d done restoring files on copy pool volume %s(%d), copy pool %s(%d).\n",
          m->processNumber, m->srcVolName, m->srcVolId, c->sourcePool, m->srcPoolId);
    m->srcVolId = 0;
  }
  EndRestoreProc(m, rc);
  // Must follow EndRestoreProc, which still reads c. The 1 stands for a worker; the queue thread
  // passes 0.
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

// Starts one worker and returns without waiting for it. Each failure path calls BfEndRestoreThread
// itself, so the caller must not do so again for this worker.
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
  af::SetUpCopyWorker(m, c, 3, 4);
  // Serves failures up to the registration of the process. Once procBeginProcess has succeeded,
  // EndRestoreProc has to end the worker instead.
  auto fail = [&](int rc) {
    af::DropCopyWorker(m);
    BfEndRestoreThread(c, 1);
    return rc;
  };
  if (af::BeginWorkerTxn(m) != 0) return fail(BF_NO_MEMORY);
  if (af::BeginWorkerSession(m, 8) != 0) return fail(BF_NO_MEMORY);
  char name[OUT_MAX_MESSAGE + 1] = "";
  char upper[OUT_MAX_MESSAGE + 1];
  // Message numbers come in pairs, the run first and its preview next: the preview of a volume
  // restore takes 1204 + 1 = 1205 here and 1232 + 1 = 1233 for the report below.
  bf::ProcessNames((volume ? 1204 : 1202) + preview, false, name, upper);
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
  // The callback is registered before the thread starts, because from then on m belongs to the
  // worker, which frees it at its end.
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

// Returns 0 with *mustRestore 1 as soon as the segment test selects the bitfile. Otherwise a pool
// restore also selects one marked damaged in the restored pool; a volume restore skips that test,
// so there an n of 0 gives BF_NOT_FOUND.
int AfTestRestoreFile(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, bfCopyCtl* c, int* mustRestore) {
  *mustRestore = 0;
  int32_t n = 0;
  int rc = bfrq::SegmentsOnRestoringVolume(kOps, t, c, srvId, bitfileId, mustRestore, &n);
  if (rc != 0 || *mustRestore != 0) return rc;
  int damaged = 0;
  if (CopyKind(c) == BF_COPY_KIND_RESTORE_POOL) {
    if ((rc = AfIsBitfileDamaged(t, srvId, bitfileId, c->restorePoolId, &damaged)) != 0) return rc;
    if (damaged != 0) *mustRestore = 1;
  }
  if (n > 0) return 0;
  if (damaged == 0) return BF_NOT_FOUND;
  // Damaged but with n at 0: the mark alone is not enough, so the pool is asked whether it holds
  // the bitfile. If it does not, *mustRestore goes back from 1 to 0.
  int exists = 0;
  if ((rc = AfExistsBitfileInPool(t, srvId, bitfileId, c->restorePoolId, &exists)) != 0) return rc;
  *mustRestore = exists;
  return exists != 0 ? 0 : BF_NOT_FOUND;
}

int AfDeleteRestoredBitfile(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, uint64_t bitfileId) {
  return AfDeleteBitfileCopy(bfTxn, poolId, srvId, bitfileId, 1);
}

int AfDeleteEmptyRestoredVols(bfCopyCtl* c) { return bfrq::DeleteEmptyVolumes(kOps, c); }

int AfHandleUnrestDamagedBitfiles(bfCopyCtl* c) { return bfrq::ListUnrestoredDamaged(kOps, c); }
