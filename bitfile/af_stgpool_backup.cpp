// BACKUP STGPOOL of a sequential primary pool: the source volumes, the
// queue thread that finds on each volume the first bitfile still without a
// usable copy in the copy pool (from the volume's backup-optimisation
// mark), the workers that copy volume after volume with the copy engine,
// their ends and the pool's backup statistics (bitfile/README.md,
// "Storage-pool processes").
#include <cctype>
#include <cstdio>
#include <cstring>

#include "bitfile/af_move.h"
#include "bitfile/af_remote_int.h"
#include "bitfile/bf_copyctl_int.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"

namespace {

// Backs up a sequential primary pool by feeding volumes from one queue thread to copying workers.
// AfBeginStgPoolBackup gathers the pool's usable volumes in checkVols and starts the queue thread,
// which moves those still holding uncopied bitfiles to processVols. Workers started by
// AfBackupPool take volumes through AfSelectProcessVol, copy them and add their totals to the
// shared bfCopyCtl. The lists and counters there are used under BfCopyMutex once threads run.
// AfSaveStgPoolBackupStats then copies the totals into the source pool's descriptor.
constexpr int32_t kEmpty = 0;
constexpr int kSharedLock = 3;
constexpr int kExclusiveLock = 6;
constexpr int kWorkerCheck = 500;

// Counts pending workers as well as active ones, so the queue thread does not stop before the
// first worker has begun. It takes the mutex itself; AfBackupPoolQueueThread repeats the test
// inline because it already holds it.
bool WorkersLeft(bfCopyCtl* c) {
  pkAcquireMutex(BfCopyMutex());
  bool left = c->procPending != 0 || c->procActive != 0;
  pkReleaseMutex(BfCopyMutex());
  return left;
}

// Pass null for `t` when there is no transaction to abort, as after a failed tmBegin or tmEnd. It
// only aborts and reports; the caller still has to return -1.
void QueueFailure(tmTxnDesc* t, bool lock) {
  if (t != nullptr) tmAbort(t);
  OUT_DIAG(lock ? "Lock conflict while queuing source volumes for storage pool backup.  Backup processing may be "
                  "incomplete.~"
                : "Error queuing source volumes for storage pool backup.  Backup processing may be incomplete.~");
}

// One volume of the queue thread: 0 (queued or not), or -1 after the
// failure's report.
int ExamineVolume(bfCopyCtl* c, TableHandle* h, bfVolElement* e, bool* queued) {
  *queued = false;
  // Once queued, the element belongs to the backup process that takes it
  // (and frees it): what comes after the queueing uses this copy.
  const int32_t volId = e->volId;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    QueueFailure(nullptr, false);
    return -1;
  }
  int32_t markStart = 1, markOffset = 0;
  // The shared lock covers only the reading of the mark, so the long scan below runs without it.
  // That is why the mark is read again before it is moved.
  if (LockBackupOptimization(t, kSharedLock) != 0) {
    QueueFailure(t, false);
    return -1;
  }
  int rc = GetBackupOptimization(t, volId, c->targetPoolId, &markStart, &markOffset);
  UnlockBackupOptimization(t);
  if (rc != 0) {
    QueueFailure(t, false);
    return -1;
  }
  // The scan starts at the mark itself, inclusive, and runs to the volume's last row, since the
  // upper bound names the volume alone. The marked row must be tested again: it may be the bitfile
  // that stopped an earlier scan because it still needed a copy.
  ColumnVector low[3] = {tbInt32Column(volId), tbInt32Column(markStart), tbInt32Column(markOffset)};
  ColumnVector high[1] = {tbInt32Column(volId)};
  if (tbSearchBounds(h, low, 3, 0, high, 1, 0) != 0) {
    outRptf(c->stream, 105, __FILE__, __LINE__, kAfVolSegments);
    QueueFailure(t, false);
    return -1;
  }
  int32_t lastStart = markStart, lastOffset = markOffset;
  int counter = 0;
  for (;;) {
    // The workers are looked for only now and then, to spare the mutex: 500 rows are read before
    // the first check, on pass 501. If none is left the scan stops, but the rows already passed
    // still advance the mark.
    if (++counter > kWorkerCheck) {
      counter = 0;
      if (!WorkersLeft(c)) break;
    }
    // The root lock is held for one fetch at a time and in the seek transaction, under which the
    // table was opened, not in `t`. The test of the bitfile below therefore runs without it.
    if (AfLockBfRoot(c->seekTxnId, kSharedLock) != 0) {
      QueueFailure(t, true);
      return -1;
    }
    ColumnVector row[7]{};
    rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    AfUnlockBfRoot(c->seekTxnId);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kAfVolSegments);
      QueueFailure(t, false);
      return -1;
    }
    // Recorded before the test, so the mark ends on the first bitfile that needs a copy, or on the
    // last row read when none does. It never passes a bitfile that still needs one.
    lastStart = tbIntColumn(row[1], 0);
    lastOffset = tbIntColumn(row[2], 0);
    int must = 0;
    uint64_t damaged = 0;
    if (BfTestBackupFileEx(t, tbIntColumn(row[4], 0), af::Get64(row[5]), c, &must, &damaged) != 0) {
      QueueFailure(t, false);
      return -1;
    }
    if (must == 0) continue;
    // The position must be stored before the element is added, because a worker can take it as
    // soon as the mutex is released.
    e->start = lastStart;
    e->offset = lastOffset;
    pkAcquireMutex(BfCopyMutex());
    bfVolListAdd(e, &c->processVols);
    pkSignalCondition(&c->queueCond);
    pkReleaseMutex(BfCopyMutex());
    *queued = true;
    break;
  }
  // No progress means nothing to save. With a mark of (1, 0) and no rows on the volume, for
  // example, the last position is still (1, 0). The volume may have been queued all the same, when
  // the marked row itself needs a copy.
  if (lastStart == markStart && lastOffset == markOffset) {
    tmAbort(t);
    return 0;
  }
  // The mark moves to the last row read, unless another backup moved it
  // meanwhile.
  int32_t again = 0, againOffset = 0;
  if (LockBackupOptimization(t, kExclusiveLock) != 0 ||
      GetBackupOptimization(t, volId, c->targetPoolId, &again, &againOffset) != 0) {
    QueueFailure(t, false);
    return -1;
  }
  // Suppose the scan began at (1, 0) and the mark now reads (7, 0): the other backup's value stays
  // and this one's progress is dropped. That is not a failure, and a queued volume remains queued.
  if (again != markStart || againOffset != markOffset) {
    tmAbort(t);
    return 0;
  }
  if (SetBackupOptimization(t, volId, c->targetPoolId, lastStart, lastOffset) != 0) {
    QueueFailure(t, false);
    return -1;
  }
  if (tmEnd(t) != 0) {
    QueueFailure(nullptr, false);
    return -1;
  }
  return 0;
}

// Examines the volumes one by one, lowest item first, while workers remain. The first failure ends
// the thread, leaving the rest of checkVols unexamined, though volumes already queued can still be
// copied.
int AfBackupPoolQueueThread(void* argument) {
  auto* c = static_cast<bfCopyCtl*>(argument);
  TableHandle* h = nullptr;
  int rc = tbOpen(c->seekTxnId, kAfVolSegments, &h);
  if (rc != 0) {
    outRptf(c->stream, 101, __FILE__, __LINE__, rc, kAfVolSegments);
    OUT_DIAG("Error queuing source volumes for storage pool backup.  Backup processing may be incomplete~");
    BfEndBackupThread(c, 0);
    return 0;
  }
  for (;;) {
    pkAcquireMutex(BfCopyMutex());
    bfVolElement* e = nullptr;
    if (c->procPending != 0 || c->procActive != 0) e = bfFindAndRemoveLowestItem(&c->checkVols);
    pkReleaseMutex(BfCopyMutex());
    if (e == nullptr) break;
    bool queued = false;
    if (ExamineVolume(c, h, e, &queued) != 0) {
      // A failure can come after the queueing, when the mark is being saved. The element is then
      // in processVols or with a worker, and freeing it here would free it twice.
      if (!queued) PK_FREE(e);
      BfEndBackupThread(c, 0);
      return 0;
    }
    if (!queued) PK_FREE(e);
  }
  TRACE(TR_AFCOPY, "Queue thread ending for backup of sequential pool %s(%d).\n", c->sourcePool, c->sourcePoolId);
  BfEndBackupThread(c, 0);
  return 0;
}

// Serves both the worker's normal end and, as the callback given to StartBackupWorker, an end
// without it. The totals are taken from `m` before it is freed, so callers must not touch `m`
// afterwards.
void EndBackupProc(afMoveCtl* m, int result) {
  auto* c = static_cast<bfCopyCtl*>(m->copyCtl);
  bool pushBack = false, withPool = false;
  const int message = bf::BackupEndMessage(result, c->sourcePool, &withPool, &pushBack);
  af::EndCopyWorker(m, c, result, message, withPool, c->sourcePool, pushBack);
  bf::AddWorkerTotals(c, {m->logFiles, m->physFiles, bf::U64(m->logBytes), m->unreadFiles, bf::U64(m->unreadBytes),
                          m->txnsCommitted, m->batchesRetried, static_cast<int32_t>(m->waitMs), &m->startClock});
  PK_FREE(m);
}

int AfBackupPoolThread(void* argument) {
  auto* m = static_cast<afMoveCtl*>(argument);
  auto* c = static_cast<bfCopyCtl*>(m->copyCtl);
  TRACE(TR_AFCOPY, "Beginning backup thread for sequential pool %s(%d) to copy pool %s(%d).\n", c->sourcePool,
        c->sourcePoolId, c->targetPool, c->targetPoolId);
  int rc = 0;
  for (;;) {
    int found = 0;
    if ((rc = AfSelectProcessVol(m, &found)) != 0) break;
    if (found == 0) {
      TRACE(TR_AFCOPY, "Backup process %d ending for sequential pool %s(%d) - no volumes available.\n",
            m->processNumber, c->sourcePool, c->sourcePoolId);
      break;
    }
    // A volume preview only selects volumes until none is left. Preview values other than this and
    // BF_COPY_RUN do go through AfCopyVolume, but without the messages naming the volumes.
    if (c->preview == BF_COPY_PREVIEW_VOLUMES) continue;
    if (c->preview == BF_COPY_RUN) {
      // The volume read first, then the others its files span onto: the
      // messages name every volume the backup reads.
      outRptf(c->stream, 1228, m->srcVolName);
      AfReportSourceVols(m->transaction, m->srcVolId, c);
    }
    if ((rc = AfCopyVolume(m)) != 0) break;
    TRACE(TR_AFCOPY, "Process %d done backing up volume %s(%d) for pool %s(%d).\n", m->processNumber,
          m->srcVolName, m->srcVolId, c->sourcePool, c->sourcePoolId);
    m->srcVolId = 0;
  }
  EndBackupProc(m, rc);
  // Uses `c`, fetched at the start, because EndBackupProc has freed `m`. The argument 1 marks a
  // worker's end; the queue thread passes 0.
  BfEndBackupThread(c, 1);
  return rc;
}

}  // namespace

int AfBeginStgPoolBackup(bfCopyCtl* c) {
  auto* q = static_cast<VolumeQuery*>(PK_ALLOC(sizeof(VolumeQuery)));
  if (q == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "VolumeQuery", static_cast<int>(sizeof(VolumeQuery)));
    return BF_NO_MEMORY;
  }
  std::memset(static_cast<void*>(q), 0, sizeof *q);
  q->poolPattern = c->sourcePool;
  int rc = ssOpenQueryVolume(c->seekTxnId, q);
  if (rc != 0) {
    PK_FREE(q);
    if (rc == SS_LOCK_REFUSED) return BF_LOCK_REFUSED;
    OUT_DIAG("Error opening volume query.~");
    return BF_INTERNAL;
  }
  rc = 0;
  while (rc == 0 && ssGetNextVolume(q) == 0) {
    if (q->status == kEmpty) continue;
    // Such a volume is reported and left out; it does not fail the backup.
    if (q->access == AF_VOL_UNAVAILABLE || q->access == AF_VOL_DESTROYED) {
      outRptf(c->stream, 1229, q->volName);
      continue;
    }
    if ((rc = BfAddCheckVolume(c, q->volId, q->volName, c->sourcePoolId)) != 0) break;
  }
  ssCloseQueryVolume(q);
  PK_FREE(q);
  // Tested only after the query is closed and freed, so a failed BfAddCheckVolume leaks neither.
  if (rc != 0) return rc;
  if (c->checkVols.count == 0) return BF_COPY_NOTHING;
  if (BfRestartSeekTxn(c) != 0) return BF_NO_MEMORY;
  pkAcquireMutex(BfCopyMutex());
  // Set before the thread is created: AfBackupPool takes a zero here with an empty processVols to
  // mean there is nothing to do. It is put back to 0 if the thread cannot start.
  c->queueThread = 1;
  pkReleaseMutex(BfCopyMutex());
  int thread = 0;
  if (pkBeginNamedThread(AfBackupPoolQueueThread, c, nullptr, &thread, "AfBackupPoolQueueThread") != 0) {
    pkAcquireMutex(BfCopyMutex());
    c->queueThread = 0;
    pkReleaseMutex(BfCopyMutex());
    OUT_DIAG("Unable to create queue thread for storage pool backup.~");
    return BF_NO_THREAD;
  }
  pkDetachThread(thread);
  return 0;
}

// Prepares one worker and starts its thread. Each failure before the start also calls
// BfEndBackupThread with 1, just as a worker that ran does at its end.
int AfBackupPool(bfCopyCtl* c, int32_t* processNumber) {
  *processNumber = 0;
  afMoveCtl* m = AfAllocMoveCtl();
  if (m == nullptr) {
    OUT_DIAG("Insuffient memory to begin storage pool backup process.~");
    BfEndBackupThread(c, 1);
    return BF_NO_MEMORY;
  }
  af::SetUpCopyWorker(m, c, 3, 5);
  auto fail = [&](int rc) {
    af::DropCopyWorker(m);
    BfEndBackupThread(c, 1);
    return rc;
  };
  if (af::BeginWorkerTxn(m) != 0) return fail(BF_NO_MEMORY);
  pkAcquireMutex(BfCopyMutex());
  // An empty list alone is not enough: while the queue thread runs it may still add a volume, so
  // the worker is started and waits its turn in AfSelectProcessVol.
  const bool nothing = c->queueThread == 0 && c->processVols.count == 0;
  pkReleaseMutex(BfCopyMutex());
  if (nothing) {
    TRACE(TR_AFCOPY, "Backup process not started for pool %s(%d) - initial volume not available.\n", c->sourcePool,
          c->sourcePoolId);
    return fail(BF_COPY_NOTHING);
  }
  if (af::BeginWorkerSession(m, 8) != 0) return fail(BF_NO_MEMORY);
  if (bf::BeginBackupProcess(c, m, AfCopyQuery, AfCopyCancel, AfCopyQueryCounts, m->report, &m->processNumber,
                             processNumber) != 0)
    return fail(BF_NO_MEMORY);
  // Registered before the worker starts, so that its media waits are recorded from the first mount
  // on.
  bfRegisterEventFunc(m->session, AfMoveEvent, m);
  return bf::StartBackupWorker(c, AfBackupPoolThread, m, "AfBackupPoolThread",
                               [](void* w, int result) { EndBackupProc(static_cast<afMoveCtl*>(w), result); });
}

void AfSaveStgPoolBackupStats(bfCopyCtl* c) {
  afPoolDesc* p = nullptr;
  if (AfGetPool(c->sourcePoolId, &p) != 0 || p == nullptr) {
    OUT_DIAG("Unable to locate descriptor for pool %d.~", c->sourcePoolId);
    return;
  }
  PkTime now{};
  pkGetTime(&now);
  pkAcquireMutex(BfCopyMutex());
  afRunStats& s = p->lastBackup;
  std::snprintf(s.name, sizeof s.name, "%s", c->targetPool);
  s.startDate = c->startDate;
  s.logFiles = c->totCopyFiles;
  s.physFiles = c->totPhysFiles;
  // Splits the total into low and high words: 5,000,000,000 bytes become 705,032,704 and 1.
  s.bytes = HiLo64{static_cast<uint32_t>(c->totCopyBytes), static_cast<uint32_t>(c->totCopyBytes >> 32)};
  s.txns = c->totEndTxns;
  s.batchAborted = c->totAbortTxns;
  s.elapsedMs = pkSubTime(&now, &c->startClock);
  s.waitMs = c->totWaitTime;
  s.processes = c->totNumProcs;
  s.processMs = c->totProcTime;
  pkReleaseMutex(BfCopyMutex());
}
