// BACKUP STGPOOL of a disk primary pool: the list of the pool's clusters
// (server id and node), the workers that take a cluster at a time and copy
// its bitfiles that lack a usable copy in the copy pool, in batches of one
// transaction each (one transaction per bitfile after a batch failed),
// their ends and the pool's backup statistics (bitfile/README.md,
// "Storage-pool processes").
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bitfile/bf_copyctl_int.h"
#include "bitfile/df_int.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"
#include "bitfile/af_delete_int.h"

using af::Get64;
using af::I64;

namespace {

constexpr int kCancelled = 18;

HiLo64 H(uint64_t v) { return HiLo64{af::Lo(v), af::Hi(v)}; }

// One bitfile of a batch: its copy's descriptor, the damaged copy-pool copy
// its new copy replaces (0 none) and the failed mark of the retry.
struct BatchFile {
  // `b` is a plain pointer owned by the batch: clearing the vector doesn't free it, so a batch has
  // to be emptied through DiscardList.
  dfBitfile* b;
  uint64_t damagedId;
  int failed;
};


}  // namespace

// The worker record of one backup process.
struct dfMoveCtl {
  // Belongs to one process and is freed by EndBackupProc, or by DfBackupPool if the start fails.
  // It is made by zeroing allocated memory, so each member must be valid with all bytes 0.
  // `transaction` serves the reading of tables and locks; the copies run in transactions of their
  // own.
  dfPoolDesc* sourcePool;
  int32_t processNumber;
  int32_t moveType;      // 3 storage-pool backup
  int32_t transferType;  // 5
  void* session;
  tmTxnDesc* transaction;
  bfCopyCtl* copyCtl;
  OutputStream* stream;
  // Set by another thread, hence read and written with atomic operations and not under the mutex.
  int32_t cancel;
  df::WorkerCounts counts;
  PkTime startClock;
  int32_t bitfiles;
  int32_t txnsCommitted;
  int32_t txnsAborted;
  int32_t waitMs;
  df::MediaWaits waits;
  int32_t targetPoolId;
  char targetPoolName[64 + 1];
  // The cluster in hand. These two values mean something only while clusterReserved is 1.
  int32_t clusterSrvId;
  int32_t clusterCk1;
  int32_t batchCk2;
  int32_t clusterReserved;
  int32_t sourcePoolId;
  char sourcePoolName[BF_POOL_NAME_SIZE];
};

namespace {

MutexHandle* Mutex() { return BfCopyMutex(); }

// The acquire load pairs with the release store in DfBackupPoolCancel. It is tested between
// bitfiles, so a copy in progress is not broken off by this flag itself.
bool Cancelled(const dfMoveCtl* m) { return __atomic_load_n(&m->cancel, __ATOMIC_ACQUIRE) != 0; }

void DiscardList(std::vector<BatchFile>* batch) {
  for (BatchFile& f : *batch) DfFreeBitfile(f.b);
  batch->clear();
}

// Takes the head of the shared list under the mutex, so two workers can't get the same cluster. It
// does nothing if one is already reserved. An empty list leaves clusterReserved at 0, which
// callers read as no work left.
void SelectCluster(dfMoveCtl* m) {
  if (m->clusterReserved != 0) return;
  bfCopyCtl* c = m->copyCtl;
  pkAcquireMutex(Mutex());
  bfProcClusterEntry* e = c->clusters;
  if (e != nullptr) {
    c->clusters = e->next;
    m->clusterSrvId = e->srvId;
    m->clusterCk1 = e->ck1;
    m->clusterReserved = 1;
  }
  pkReleaseMutex(Mutex());
  if (e == nullptr) return;
  PK_FREE(e);
  TRACE(TR_DFCOPY, "Process %d reserving cluster srvId=%d, ck1=%d for backup of pool %s(%d).\n", m->processNumber,
        m->clusterSrvId, m->clusterCk1, m->sourcePoolName, m->sourcePoolId);
}

// Returns a reserved cluster to the head of the list for another worker. The flag is cleared once
// the entry is linked, so a second call adds no duplicate.
void PushCluster(dfMoveCtl* m) {
  if (m->clusterReserved == 0) return;
  TRACE(TR_DFCOPY, "Process %d pushing cluster srvId=%d, ck1=%d for backup of pool %s(%d).\n", m->processNumber,
        m->clusterSrvId, m->clusterCk1, m->sourcePoolName, m->sourcePoolId);
  auto* e = static_cast<bfProcClusterEntry*>(PK_ALLOC(sizeof(bfProcClusterEntry)));
  if (e == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "bfCluster", static_cast<int>(sizeof(bfProcClusterEntry)));
    return;
  }
  std::memset(e, 0, sizeof *e);
  e->srvId = m->clusterSrvId;
  e->ck1 = m->clusterCk1;
  pkAcquireMutex(Mutex());
  e->next = m->copyCtl->clusters;
  m->copyCtl->clusters = e;
  pkReleaseMutex(Mutex());
  m->clusterReserved = 0;
}

// Names each object of a damaged disk bitfile in message 1257.
int ReportDamagedBitfile(dfMoveCtl* m, int32_t srvId, uint64_t bitfileId) {
  tmTxnDesc* t = m->transaction;
  TableHandle* h = nullptr;
  int rc = af::Open(t, kDfSegments, &h);
  if (rc != 0) return rc;
  if (DfLockBfRoot(t, isLock) != 0) return BF_LOCK_REFUSED;
  if (DfLockBitfile(t, srvId, bitfileId, sLock) != 0) {
    DfUnlockBfRoot(t);
    return BF_LOCK_REFUSED;
  }
  // The key has pool, server and bitfile but no segment number, so one segment row is enough to
  // supply the volume for the message. Without such a row there is nothing to name and the result
  // is 0.
  ColumnVector row[8] = {tbInt32Column(m->sourcePoolId), tbInt32Column(srvId), I64(bitfileId)};
  rc = tbAbbrev(h, row, 3, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  DfUnlockBitfile(t, srvId, bitfileId);
  DfUnlockBfRoot(t);
  if (rc != 0) return 0;
  const int32_t volId = tbIntColumn(row[4], 0);
  char volName[SS_QUERY_VOL_NAME_SIZE] = "";
  if ((rc = ssGetVolName(t, volId, volName)) != 0) {
    OUT_DIAG("Error %d getting volume name for volId %d~", rc, volId);
    return BF_INTERNAL;
  }
  uint64_t* files = nullptr;
  int32_t count = 0;
  uint64_t self = bitfileId;
  rc = bfResolveSuperBitfile(t, srvId, bitfileId, &files, &count);
  if (rc == 1 || count == 0) {
    if (files != nullptr) PK_FREE(files);
    // A bitfile that is no aggregate is reported as a list of one, itself. `files` then points at
    // a local variable, which is why the free below is made conditional.
    files = &self;
    count = 1;
  } else if (rc != 0) {
    return rc;
  }
  rc = bf::ReportObjectsOnVolume(t, m->stream, volName, files, count);
  if (files != &self) PK_FREE(files);
  return rc;
}

int BeginTxn(dfMoveCtl* m, tmTxnDesc** t, bfTxnDesc** d) {
  *t = nullptr;
  *d = nullptr;
  // A copy transaction needs both the transaction and the bitfile services' part in it. If the
  // second can't be had the transaction is aborted here, so a caller has nothing to end after a
  // failure.
  if (tmBegin(t) != 0) {
    OUT_DIAG("Error beginning backup transaction.~");
    return BF_INTERNAL;
  }
  *d = BfParticipate(*t, static_cast<bfSession*>(m->session));
  if (*d == nullptr || df::TxnPart(*d) == nullptr) {
    tmAbort(*t);
    return BF_NO_MEMORY;
  }
  return 0;
}

int CopyOne(dfMoveCtl* m, bfTxnDesc* d, const dfBitfile* b, int32_t* volId) {
  pkAcquireMutex(Mutex());
  // Shown by a query while the copy runs, and set back to 0 afterwards whatever the result. The
  // mutex is released for the copy itself, which can take long.
  m->counts.currentBytes = b->spaceUsed;
  pkReleaseMutex(Mutex());
  int rc = bf::Neighbours().bfCopy(d, m->targetPoolId, b->srvId, H(b->bitfileId), b->ck1, b->ck2, H(b->bytesStored),
                                   b->date, b->poolId, df::Segs(b), b->numSegs, b->dataFormat, 0, b->aggregate,
                                   volId);
  pkAcquireMutex(Mutex());
  m->counts.currentBytes = 0;
  pkReleaseMutex(Mutex());
  return rc;
}

// The damaged copy-pool copy that the new copy replaces goes in the same
// transaction: 0 or the deletion's failure.
int AfterCopy(dfMoveCtl* m, bfTxnDesc* d, const BatchFile& f) {
  if (f.damagedId == 0) return 0;
  int rc = AfDeleteBitfileCopy(d, m->targetPoolId, f.b->srvId, f.damagedId, 1);
  // Results 0 and 1 both count as success here, so a 1 does not undo the new copy; a 4, for
  // example, is passed on as 4.
  return rc > 1 ? rc : 0;
}

// One bitfile copied in `t` (the volume of a read failure in *volId) and,
// when it was copied, the damaged copy it replaces deleted: the copy's
// result, or (*afterFailed, `t` aborted) the deletion's failure.
int CopyAndReplace(dfMoveCtl* m, tmTxnDesc* t, bfTxnDesc* d, const BatchFile& f, int32_t* volId, bool* afterFailed) {
  *afterFailed = false;
  // The flag keeps the two kinds of failure apart, because the callers give copy results such as 4
  // or 15 a meaning of their own. When it is set the transaction is already aborted: the caller
  // has to return and must not abort again.
  int rc = CopyOne(m, d, f.b, volId);
  if (rc != 0) return rc;
  if ((rc = AfterCopy(m, d, f)) != 0) {
    tmAbort(t);
    *afterFailed = true;
  }
  return rc;
}

bool OnSegmentVolume(const dfBitfile* b, int32_t volId) {
  const SegmentDesc* s = df::Segs(b);
  for (int32_t i = 0; i < b->numSegs; ++i)
    if (s[i].volId == volId) return true;
  return false;
}

// Result 15: the volume that could not be read, when it is one of the
// bitfile's, becomes inaccessible for the rest of the operation. 0 or the
// failure of that.
int Inaccessible(dfMoveCtl* m, const dfBitfile* b, int32_t* volId, bool* noted) {
  // A volume number of 0, or one that is not among the bitfile's segments, is no reason to shut
  // out a volume, so nothing is recorded. Otherwise `*noted` tells the retry that other bitfiles
  // of the batch may lie on the same volume.
  if (*volId == 0 || !OnSegmentVolume(b, *volId)) return 0;
  int rc = BfAddInaccessVol(m->transaction, *volId, &m->copyCtl->inaccessVols, 1229);
  if (rc != 0) return rc;
  *noted = true;
  *volId = 0;
  return 0;
}

// Called after commits, so the totals contain work that is really in the copy pool.
void AddTxnToTotals(dfMoveCtl* m, int32_t bitfiles) {
  pkAcquireMutex(Mutex());
  df::AddTxnCounts(&m->counts);
  m->bitfiles += bitfiles;
  pkReleaseMutex(Mutex());
}

// Drops the counts of a transaction that was rolled back, or prepares for a new one. Without it,
// bitfiles copied before a batch failed would be counted again when they are retried.
void ClearTxnCounts(dfMoveCtl* m) {
  pkAcquireMutex(Mutex());
  m->counts.txnFiles = m->counts.txnFailedFiles = 0;
  m->counts.txnBytes = m->counts.txnFailedBytes = 0;
  m->counts.currentBytes = 0;
  pkReleaseMutex(Mutex());
}

// Adds to the transaction's counts and not yet to the totals. df::FilesOf may differ from 1, so
// files and bitfiles are kept as separate figures.
void CountDone(dfMoveCtl* m, const dfBitfile* b) {
  pkAcquireMutex(Mutex());
  m->counts.txnFiles += df::FilesOf(b);
  m->counts.txnBytes += b->spaceUsed;
  pkReleaseMutex(Mutex());
}

// The bitfiles of a failed batch one at a time.
int RetryOneByOne(dfMoveCtl* m, std::vector<BatchFile>& batch, bool volumeNoted) {
  TRACE(TR_DFCOPY,
        "Error backing up cluster srvId=%d, ck1=%d for pool %s(%d) - Files will be backed up individually.\n",
        m->clusterSrvId, m->clusterCk1, m->sourcePoolName, m->sourcePoolId);
  // The batch's transaction is gone, and with it the copies made before the failure. If the
  // eleventh of 40 failed, the ten before it are copied again here.
  ClearTxnCounts(m);
  pkAcquireMutex(Mutex());
  ++m->txnsAborted;
  pkReleaseMutex(Mutex());
  int32_t done = 0;
  for (BatchFile& f : batch) {
    // Bitfiles marked in the batch are not tried again. One that failed with 7 or 8 was left
    // unmarked and gets its retry.
    if (f.failed != 0) continue;
    // Spares an attempt that would fail on the volume just recorded. It is tested per bitfile
    // because the list can grow during this loop.
    if (volumeNoted && BfSegmentsOnInaccessVols(df::Segs(f.b), f.b->numSegs, &m->copyCtl->inaccessVols) != 0)
      continue;
    // Each attempt has a transaction of its own, so a failure costs this one bitfile and not those
    // already committed.
    for (int attempt = 1;; ++attempt) {
      if (Cancelled(m)) return kCancelled;
      tmTxnDesc* t = nullptr;
      bfTxnDesc* d = nullptr;
      int rc = BeginTxn(m, &t, &d);
      if (rc != 0) return rc;
      int32_t volId = 0;
      bool afterFailed = false;
      rc = CopyAndReplace(m, t, d, f, &volId, &afterFailed);
      if (afterFailed) return rc;
      if (rc == 0) {
        if ((rc = BfCommitOwnTxn(t)) != 0) return rc;
        CountDone(m, f.b);
        ++done;
        pkAcquireMutex(Mutex());
        ++m->txnsCommitted;
        pkReleaseMutex(Mutex());
        break;
      }
      tmAbort(t);
      // Decides from the result and the attempt number: give this bitfile up and go on with the
      // next, try it again, or end the process with the result. What it leaves undecided is
      // handled below, where 15 records the volume and moves on.
      const df::RetryStep step = df::AfterFailedCopy(&m->counts, f.b, rc, attempt);
      if (step == df::RetryStep::kGiveUp) break;
      if (step == df::RetryStep::kAgain) continue;
      if (step == df::RetryStep::kEnd) return rc;
      if (rc == 15) {
        bool noted = false;
        if ((rc = Inaccessible(m, f.b, &volId, &noted)) != 0) return rc;
        break;
      }
      return rc;
    }
  }
  AddTxnToTotals(m, done);
  return 0;
}

int BackupBatch(dfMoveCtl* m, std::vector<BatchFile>& batch) {
  bfCopyCtl* c = m->copyCtl;
  // A preview adds the batch to the totals as if it had been copied, without starting a
  // transaction.
  if (c->preview == BF_COPY_PREVIEW) {
    pkAcquireMutex(Mutex());
    for (const BatchFile& f : batch) {
      m->counts.files += df::FilesOf(f.b);
      m->counts.bytes += f.b->spaceUsed;
    }
    pkReleaseMutex(Mutex());
    return 0;
  }
  ClearTxnCounts(m);
  for (BatchFile& f : batch) f.failed = 0;
  tmTxnDesc* t = nullptr;
  bfTxnDesc* d = nullptr;
  int rc = BeginTxn(m, &t, &d);
  if (rc != 0) return rc;
  bool failed = false, volumeNoted = false;
  int32_t done = 0;
  for (BatchFile& f : batch) {
    if (Cancelled(m)) {
      tmAbort(t);
      return kCancelled;
    }
    int32_t volId = 0;
    bool afterFailed = false;
    rc = CopyAndReplace(m, t, d, f, &volId, &afterFailed);
    if (afterFailed) return rc;
    if (rc == 0) {
      CountDone(m, f.b);
      ++done;
      continue;
    }
    // Result 1 spoils nothing: the bitfile is left out, and the others of the batch are still
    // copied and committed together.
    if (rc == 1) {
      f.failed = 1;
      continue;
    }
    // The remaining results end the batch and lead to the retry or out of the process. 4, 6, 11
    // and 15 mark the bitfile so that the retry leaves it out, 7 and 8 don't, and any other result
    // ends the process.
    if (rc == 4 || rc == 6 || rc == 11) {
      f.failed = 1;
    } else if (rc == 15) {
      f.failed = 1;
      tmAbort(t);
      // Records that the transaction has ended, so that the abort below isn't made a second time.
      // It is ended before the volume is recorded, which uses the worker's own transaction.
      t = nullptr;
      if ((rc = Inaccessible(m, f.b, &volId, &volumeNoted)) != 0) return rc;
    } else if (rc != 7 && rc != 8) {
      tmAbort(t);
      return rc;
    }
    failed = true;
    break;
  }
  if (failed) {
    if (t != nullptr) tmAbort(t);
    return RetryOneByOne(m, batch, volumeNoted);
  }
  if ((rc = BfCommitOwnTxn(t)) != 0) return rc;
  AddTxnToTotals(m, done);
  pkAcquireMutex(Mutex());
  ++m->txnsCommitted;
  pkReleaseMutex(Mutex());
  return 0;
}

// Reads the cluster's rows, forms batches and copies each before reading on. A batch holds
// bitfiles with one value of ck2 and ends at the count, the size or a change of that value.
int BackupCluster(dfMoveCtl* m) {
  bfCopyCtl* c = m->copyCtl;
  const ServerOptions* o = optServerOptions();
  // Without usable options a batch takes up to 40 bitfiles and has a size threshold of 500 MB,
  // that is 500 * 1048576 = 524288000 bytes.
  const int32_t batchSize = o != nullptr && o->moveBatchSize > 0 ? o->moveBatchSize : 40;
  const uint64_t threshold =
      static_cast<uint64_t>(o != nullptr && o->moveSizeThresh > 0 ? o->moveSizeThresh : 500) * 1048576ULL;
  tmTxnDesc* t = m->transaction;
  TableHandle* h = nullptr;
  if (tbOpen(t, kDfMigrBitfiles, &h) != 0) {
    outRptf(m->stream, 101, __FILE__, __LINE__, 0, kDfMigrBitfiles);
    return BF_INTERNAL;
  }
  ColumnVector key[5] = {tbInt32Column(m->sourcePoolId), tbInt32Column(m->clusterSrvId),
                         tbInt32Column(m->clusterCk1)};
  if (tbSearchBounds(h, key, 3, 0, key, 3, 0) != 0) {
    outRptf(m->stream, 105, __FILE__, __LINE__, kDfMigrBitfiles);
    return BF_NO_MEMORY;
  }
  // Keeps the row that ended a batch by its different ck2, since the scan can't step back. For ck2
  // values 7, 7, 9 the first batch has two bitfiles and the third row opens the next.
  bool held = false;
  ColumnVector pending[5]{};
  std::vector<BatchFile> batch;
  for (;;) {
    DiscardList(&batch);
    m->counts.batchCount = 0;
    m->counts.batchBytes = 0;
    bool end = false;
    // The size is tested before a bitfile is added, so the last one may carry the batch past the
    // threshold. A single bitfile larger than the threshold is thus still copied, as a batch of
    // one.
    while (m->counts.batchCount < batchSize && m->counts.batchBytes <= threshold) {
      ColumnVector row[5]{};
      if (held) {
        std::memcpy(row, pending, sizeof row);
        held = false;
      } else {
        // The root lock is held for the one fetch, not across the copying of a batch.
        if (DfLockBfRoot(t, sLock) != 0) {
          DiscardList(&batch);
          return BF_LOCK_REFUSED;
        }
        int rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
        DfUnlockBfRoot(t);
        if (rc != 0) {
          end = true;
          break;
        }
      }
      const int32_t srvId = tbIntColumn(row[1], 0);
      const int32_t ck2 = tbIntColumn(row[3], 0);
      const uint64_t bitfileId = Get64(row[4]);
      int must = 0;
      uint64_t damagedId = 0;
      // Decides whether the bitfile still needs a copy in the copy pool, and names a damaged copy
      // there that the new one is to replace.
      int rc = BfTestBackupFileEx(t, srvId, bitfileId, c, &must, &damagedId);
      if (rc != 0) {
        DiscardList(&batch);
        return rc;
      }
      if (must == 0) continue;
      dfBitfile* b = nullptr;
      // The callback is there to name the objects of a damaged bitfile. A result of 0 with no
      // descriptor means that this bitfile is passed over, not that the cluster ends.
      rc = df::TakeBatchBitfile(
          t, m->sourcePoolId, srvId, bitfileId, [&] { return ReportDamagedBitfile(m, srvId, bitfileId); }, &b);
      if (rc != 0) {
        DiscardList(&batch);
        return rc;
      }
      if (b == nullptr) continue;
      // Cached copies are not backed up from here, nor are bitfiles with a segment on a volume
      // already found inaccessible.
      if (b->cached != 0 ||
          BfSegmentsOnInaccessVols(df::Segs(b), b->numSegs, &c->inaccessVols) != 0) {
        DfFreeBitfile(b);
        continue;
      }
      // The descriptor is freed and only the row kept. When the row is taken up again it passes
      // all the tests afresh, so a change made while the batch was copied is noticed.
      if (!batch.empty() && ck2 != m->batchCk2) {
        DfFreeBitfile(b);
        std::memcpy(pending, row, sizeof row);
        held = true;
        break;
      }
      if (batch.empty()) m->batchCk2 = ck2;
      batch.push_back(BatchFile{b, damagedId, 0});
      ++m->counts.batchCount;
      m->counts.batchBytes += b->spaceUsed;
    }
    if (batch.empty()) {
      if (end || !held) return 0;
      continue;
    }
    int rc = BackupBatch(m, batch);
    DiscardList(&batch);
    if (rc != 0) return rc;
    // The rows ran out while this batch was being filled, so it was the cluster's last.
    if (end) return 0;
  }
}

// Ends a process whether its work succeeded or not. The result decides the message and whether the
// cluster goes back to the list. The record is freed last, because the process entry and the
// session's event function hold its address until they are ended.
void EndBackupProc(dfMoveCtl* m, int result) {
  bfCopyCtl* c = m->copyCtl;
  bool pushBack = false, withPool = false;
  const int message = bf::BackupEndMessage(result, m->sourcePoolName, &withPool, &pushBack);
  if (pushBack) PushCluster(m);
  if (withPool) outRptf(m->stream, message, m->processNumber, m->sourcePoolName);
  else outRptf(m->stream, message, c->command, m->processNumber);
  bf::EndCopyProcess(c, m->processNumber, result, &m->counts.failedFiles, true);
  if (m->session != nullptr) bfEndSession(m->session);
  m->session = nullptr;
  if (m->transaction != nullptr) tmAbort(m->transaction);
  m->transaction = nullptr;
  bf::AddWorkerTotals(c, {m->counts.files, m->bitfiles, m->counts.bytes, m->counts.failedFiles, m->counts.failedBytes,
                          m->txnsCommitted, m->txnsAborted, m->waitMs, &m->startClock});
  PK_FREE(m);
}

int DfBackupPoolThread(void* argument) {
  auto* m = static_cast<dfMoveCtl*>(argument);
  // Kept in a local variable because EndBackupProc frees `m`, while the control record is still
  // needed for the call after it.
  bfCopyCtl* c = m->copyCtl;
  TRACE(TR_DFCOPY, "Backup thread beginning for disk pool %s(%d) to copy pool %s(%d).\n", m->sourcePoolName,
        m->sourcePoolId, m->targetPoolName, m->targetPoolId);
  int rc = 0;
  for (;;) {
    SelectCluster(m);
    if (m->clusterReserved == 0) {
      TRACE(TR_DFCOPY, "Backup thread ending for disk pool %s(%d) - no clusters available.\n", m->sourcePoolName,
            m->sourcePoolId);
      break;
    }
    // On a failure the cluster stays reserved, so that EndBackupProc can put it back.
    if ((rc = BackupCluster(m)) != 0) break;
    // A finished cluster must be let go before the next turn: SelectCluster would otherwise keep
    // it and the same rows would be read again.
    m->clusterReserved = 0;
    TRACE(TR_DFCOPY, "Process %d done backing up cluster srvId=%d, ck1=%d for pool %s(%d).\n", m->processNumber,
          m->clusterSrvId, m->clusterCk1, m->sourcePoolName, m->sourcePoolId);
  }
  EndBackupProc(m, rc);
  BfEndBackupThread(c, 1);
  return 0;
}

int DfBackupPoolQuery(int32_t, void* data, char* status) {
  auto* m = static_cast<dfMoveCtl*>(data);
  df::QueryFigures f;
  df::TakeQueryFigures(m->counts, m->waits, &f);
  char text[OUT_MAX_MESSAGE + 1] = "";
  outFmtMsgf(text, 1206, m->sourcePoolName, m->targetPoolName, f.files, f.bytes, f.failed, f.failedBytes,
             f.current != 0 ? f.currentText : "None");
  df::WorkerStatus(text, f.waits, true, status);
  return 0;
}

int DfBackupPoolCancel(int32_t, void* data, const char* administrator) {
  auto* m = static_cast<dfMoveCtl*>(data);
  // The flag is set before the media waits are cancelled, so a worker that wakes from a wait finds
  // it when it next looks.
  __atomic_store_n(&m->cancel, 1, __ATOMIC_RELEASE);
  return bfCancelMediaWaits(m->session, administrator);
}

int DfBackupPoolQueryCounts(int32_t, void* data, int32_t* files, HiLo64* bytes) {
  auto* m = static_cast<dfMoveCtl*>(data);
  pkAcquireMutex(Mutex());
  *files = m->counts.files;
  *bytes = H(m->counts.bytes);
  pkReleaseMutex(Mutex());
  return 0;
}

// Runs as the session's event function with the worker record as owner, and adds up the time spent
// waiting for media in waitMs.
void DfBackupPoolEvent(void* owner, int type, void* record) {
  auto* m = static_cast<dfMoveCtl*>(owner);
  if (m != nullptr) df::NoteMediaWait(&m->waits, type, record, &m->waitMs);
}

}  // namespace

int DfBeginStgPoolBackup(bfCopyCtl* c) {
  tmTxnDesc* t = c->seekTxnId;
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kDfClusters, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kDfClusters);
    return BF_INTERNAL;
  }
  if (DfLockPool(t, c->sourcePoolId, sLock) != 0) return BF_LOCK_REFUSED;
  // Bounded by the pool alone, so the scan gives the clusters of all servers and nodes in it.
  ColumnVector key[7] = {tbInt32Column(c->sourcePoolId)};
  if (tbSearchBounds(h, key, 1, 0, key, 1, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kDfClusters);
    DfUnlockPool(t, c->sourcePoolId);
    return BF_INTERNAL;
  }
  int32_t lastSrv = 0, lastCk1 = 0;
  bool any = false;
  for (;;) {
    ColumnVector row[7]{};
    if (tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) break;
    const int32_t srvId = tbIntColumn(row[1], 0), ck1 = tbIntColumn(row[2], 0);
    // Several rows can share a server and node and differ in later columns. Comparing with the
    // previous row suffices as long as equal pairs follow each other: (1,5), (1,5), (1,6) gives
    // two entries. `any` is needed because a real first pair could equal the starting values 0 and
    // 0.
    if (any && srvId == lastSrv && ck1 == lastCk1) continue;
    any = true;
    lastSrv = srvId;
    lastCk1 = ck1;
    auto* e = static_cast<bfProcClusterEntry*>(PK_ALLOC(sizeof(bfProcClusterEntry)));
    if (e == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "bfCluster", static_cast<int>(sizeof(bfProcClusterEntry)));
      DfUnlockPool(t, c->sourcePoolId);
      return BF_NO_MEMORY;
    }
    std::memset(e, 0, sizeof *e);
    e->srvId = srvId;
    e->ck1 = ck1;
    pkAcquireMutex(Mutex());
    // Entries are added at the head, so workers take the clusters in the reverse of the order read
    // here.
    e->next = c->clusters;
    c->clusters = e;
    pkReleaseMutex(Mutex());
  }
  DfUnlockPool(t, c->sourcePoolId);
  pkAcquireMutex(Mutex());
  const bool empty = c->clusters == nullptr;
  pkReleaseMutex(Mutex());
  return empty ? BF_COPY_NOTHING : 0;
}

// Prepares one process and starts its thread. Each failure up to the registration of the process
// ends with BfEndBackupThread, which keeps the control record's count of threads right although no
// thread ran.
int DfBackupPool(bfCopyCtl* c, int32_t* processNumber) {
  *processNumber = 0;
  auto* m = static_cast<dfMoveCtl*>(PK_ALLOC(sizeof(dfMoveCtl)));
  if (m == nullptr) {
    outRptf(c->stream, 132, __FILE__, __LINE__, "dfMoveCtl", static_cast<int>(sizeof(dfMoveCtl)));
    OUT_DIAG("Insuffient memory to begin storage pool backup process.~");
    BfEndBackupThread(c, 1);
    return BF_NO_MEMORY;
  }
  std::memset(static_cast<void*>(m), 0, sizeof *m);
  int rc = DfGetPool(c->sourcePoolId, &m->sourcePool);
  if (rc != 0) {
    OUT_DIAG("Error %d obtaining source pool descriptor.~", rc);
    PK_FREE(m);
    BfEndBackupThread(c, 1);
    return rc;
  }
  auto fail = [&](int result) {
    if (m->session != nullptr) bfEndSession(m->session);
    if (m->transaction != nullptr) tmAbort(m->transaction);
    PK_FREE(m);
    BfEndBackupThread(c, 1);
    return result;
  };
  if (tmBegin(&m->transaction) != 0) {
    // Cleared so that `fail` doesn't abort a transaction that never began.
    m->transaction = nullptr;
    OUT_DIAG("Error beginning transaction.~");
    return fail(BF_NO_MEMORY);
  }
  m->moveType = 3;
  m->transferType = 5;
  m->copyCtl = c;
  m->stream = c->stream;
  m->sourcePoolId = c->sourcePoolId;
  std::snprintf(m->sourcePoolName, sizeof m->sourcePoolName, "%s", c->sourcePool);
  m->targetPoolId = c->targetPoolId;
  std::snprintf(m->targetPoolName, sizeof m->targetPoolName, "%s", c->targetPool);
  pkGetTime(&m->startClock);
  // A first cluster is reserved before a session and a process are set up, so a process with
  // nothing to do isn't started or shown.
  SelectCluster(m);
  if (m->clusterReserved == 0) {
    TRACE(TR_DFCOPY, "Backup process not started for pool %s(%d) - initial cluster not available.\n",
          m->sourcePoolName, m->sourcePoolId);
    return fail(BF_COPY_NOTHING);
  }
  if (bfBeginSession(8, &m->session) != 0) {
    m->session = nullptr;
    OUT_DIAG("Error beginning bf session.~");
    // The reservation exists only in `m`, which `fail` frees. Without this step no other worker
    // would back the cluster up.
    PushCluster(m);
    return fail(BF_NO_MEMORY);
  }
  if (bf::BeginBackupProcess(c, m, DfBackupPoolQuery, DfBackupPoolCancel, DfBackupPoolQueryCounts, m->stream,
                             &m->processNumber, processNumber) != 0) {
    PushCluster(m);
    return fail(BF_NO_MEMORY);
  }
  // Registered before the thread starts, so that no media wait of the worker goes uncounted.
  bfRegisterEventFunc(m->session, DfBackupPoolEvent, m);
  // From here on `fail` must not be used, as the process is registered. The function passed along
  // closes it through EndBackupProc, the same way the thread does.
  return bf::StartBackupWorker(c, DfBackupPoolThread, m, "DfBackupPoolThread",
                               [](void* w, int result) { EndBackupProc(static_cast<dfMoveCtl*>(w), result); });
}

void DfSaveStgPoolBackupStats(bfCopyCtl* c) {
  dfPoolDesc* p = nullptr;
  if (DfGetPool(c->sourcePoolId, &p) != 0 || p == nullptr) {
    OUT_DIAG("Unable to locate descriptor for pool %d.~", c->sourcePoolId);
    return;
  }
  PkTime now{};
  pkGetTime(&now);
  // The figures are replaced together under the mutex, so a reader that takes it doesn't see
  // values of two backups mixed. The elapsed time is worked out here from the start of the
  // operation; the others are copied from the control record's totals, so the workers must have
  // added theirs before.
  pkAcquireMutex(Mutex());
  std::snprintf(p->bkTarget, sizeof p->bkTarget, "%s", c->targetPool);
  p->bkStartDate = c->startDate;
  p->bkLogFiles = static_cast<uint32_t>(c->totCopyFiles);
  p->bkPhysFiles = static_cast<uint32_t>(c->totPhysFiles);
  p->bkBytes = c->totCopyBytes;
  p->bkTxnsEnded = static_cast<uint32_t>(c->totEndTxns);
  p->bkBatchAborted = static_cast<uint32_t>(c->totAbortTxns);
  p->bkElapsedMs = static_cast<uint32_t>(pkSubTime(&now, &c->startClock));
  p->bkWaitMs = static_cast<uint32_t>(c->totWaitTime);
  p->bkProcessCount = static_cast<uint32_t>(c->totNumProcs);
  p->bkProcessMs = static_cast<uint32_t>(c->totProcTime);
  pkReleaseMutex(Mutex());
}
