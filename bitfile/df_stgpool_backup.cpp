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
#include "inventory/im.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"

using af::Get64;
using af::I64;

namespace {

constexpr int kCancelled = 18;

HiLo64 H(uint64_t v) { return HiLo64{af::Lo(v), af::Hi(v)}; }

// One bitfile of a batch: its copy's descriptor, the damaged copy-pool copy
// its new copy replaces (0 none) and the failed mark of the retry.
struct BatchFile {
  dfBitfile* b;
  uint64_t damagedId;
  int failed;
};

int32_t FilesOf(const dfBitfile* b) { return b->aggregate != 0 && b->aggrFiles > 0 ? b->aggrFiles : 1; }

}  // namespace

// The worker record of one backup process.
struct dfMoveCtl {
  dfPoolDesc* sourcePool;
  int32_t processNumber;
  int32_t moveType;      // 3 storage-pool backup
  int32_t transferType;  // 5
  void* session;
  tmTxnDesc* transaction;
  bfCopyCtl* copyCtl;
  OutputStream* stream;
  int32_t cancel;
  int32_t files;
  uint64_t bytes;
  int32_t failedFiles;
  uint64_t failedBytes;
  PkTime startClock;
  int32_t bitfiles;
  int32_t txnsCommitted;
  int32_t txnsAborted;
  int32_t waitMs;
  df::MediaWaits waits;
  int32_t targetPoolId;
  char targetPoolName[64 + 1];
  int32_t clusterSrvId;
  int32_t clusterCk1;
  int32_t batchCk2;
  int32_t clusterReserved;
  int32_t batchCount;
  uint64_t batchBytes;
  int32_t txnFiles;
  uint64_t txnBytes;
  int32_t txnFailedFiles;
  uint64_t txnFailedBytes;
  uint64_t currentBytes;
  int32_t sourcePoolId;
  char sourcePoolName[BF_POOL_NAME_SIZE];
};

namespace {

MutexHandle* Mutex() { return BfCopyMutex(); }

bool Cancelled(const dfMoveCtl* m) { return __atomic_load_n(&m->cancel, __ATOMIC_ACQUIRE) != 0; }

void DiscardList(std::vector<BatchFile>* batch) {
  for (BatchFile& f : *batch) DfFreeBitfile(f.b);
  batch->clear();
}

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
    files = &self;
    count = 1;
  } else if (rc != 0) {
    return rc;
  }
  rc = 0;
  for (int32_t i = 0; i < count && rc == 0; ++i) {
    auto* names = static_cast<ImResolvedObject*>(PK_ALLOC(sizeof(ImResolvedObject)));
    if (names == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "ImResolvedObject", static_cast<int>(sizeof(ImResolvedObject)));
      rc = BF_NO_MEMORY;
      break;
    }
    std::memset(static_cast<void*>(names), 0, sizeof *names);
    int irc = imResolveObjectAll(t, files[i], 1, names);
    if (irc == 0) {
      outRptf(m->stream, 1257, volName, names->nodeName, names->copyTypeText, names->fsName, names->objName,
              names->versionText);
    } else if (irc != 8) {
      OUT_DIAG("Unexpected result code %d getting object information.~", irc);
      rc = BF_INTERNAL;
    }
    PK_FREE(names);
  }
  if (files != &self) PK_FREE(files);
  return rc;
}

int BeginTxn(dfMoveCtl* m, tmTxnDesc** t, bfTxnDesc** d) {
  *t = nullptr;
  *d = nullptr;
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
  m->currentBytes = b->spaceUsed;
  pkReleaseMutex(Mutex());
  int rc = bf::Neighbours().bfCopy(d, m->targetPoolId, b->srvId, H(b->bitfileId), b->ck1, b->ck2, H(b->bytesStored),
                                   b->date, b->poolId, df::Segs(b), b->numSegs, b->dataFormat, 0, b->aggregate,
                                   volId);
  pkAcquireMutex(Mutex());
  m->currentBytes = 0;
  pkReleaseMutex(Mutex());
  return rc;
}

// The damaged copy-pool copy that the new copy replaces goes in the same
// transaction: 0 or the deletion's failure.
int AfterCopy(dfMoveCtl* m, bfTxnDesc* d, const BatchFile& f) {
  if (f.damagedId == 0) return 0;
  int rc = AfDeleteBitfileCopy(d, m->targetPoolId, f.b->srvId, f.damagedId, 1);
  return rc > 1 ? rc : 0;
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
  if (*volId == 0 || !OnSegmentVolume(b, *volId)) return 0;
  int rc = BfAddInaccessVol(m->transaction, *volId, &m->copyCtl->inaccessVols, 1229);
  if (rc != 0) return rc;
  *noted = true;
  *volId = 0;
  return 0;
}

void AddTxnToTotals(dfMoveCtl* m, int32_t bitfiles) {
  pkAcquireMutex(Mutex());
  m->files += m->txnFiles;
  m->bytes += m->txnBytes;
  m->failedFiles += m->txnFailedFiles;
  m->failedBytes += m->txnFailedBytes;
  m->txnFiles = m->txnFailedFiles = 0;
  m->txnBytes = m->txnFailedBytes = 0;
  m->bitfiles += bitfiles;
  pkReleaseMutex(Mutex());
}

void ClearTxnCounts(dfMoveCtl* m) {
  pkAcquireMutex(Mutex());
  m->txnFiles = m->txnFailedFiles = 0;
  m->txnBytes = m->txnFailedBytes = 0;
  m->currentBytes = 0;
  pkReleaseMutex(Mutex());
}

void CountDone(dfMoveCtl* m, const dfBitfile* b) {
  pkAcquireMutex(Mutex());
  m->txnFiles += FilesOf(b);
  m->txnBytes += b->spaceUsed;
  pkReleaseMutex(Mutex());
}

// The bitfiles of a failed batch one at a time.
int RetryOneByOne(dfMoveCtl* m, std::vector<BatchFile>& batch, bool volumeNoted) {
  TRACE(TR_DFCOPY,
        "Error backing up cluster srvId=%d, ck1=%d for pool %s(%d) - Files will be backed up individually.\n",
        m->clusterSrvId, m->clusterCk1, m->sourcePoolName, m->sourcePoolId);
  ClearTxnCounts(m);
  pkAcquireMutex(Mutex());
  ++m->txnsAborted;
  pkReleaseMutex(Mutex());
  int32_t done = 0;
  for (BatchFile& f : batch) {
    if (f.failed != 0) continue;
    if (volumeNoted && BfSegmentsOnInaccessVols(df::Segs(f.b), f.b->numSegs, &m->copyCtl->inaccessVols) != 0)
      continue;
    for (int attempt = 1;; ++attempt) {
      if (Cancelled(m)) return kCancelled;
      tmTxnDesc* t = nullptr;
      bfTxnDesc* d = nullptr;
      int rc = BeginTxn(m, &t, &d);
      if (rc != 0) return rc;
      int32_t volId = 0;
      rc = CopyOne(m, d, f.b, &volId);
      if (rc == 0) {
        if ((rc = AfterCopy(m, d, f)) != 0) {
          tmAbort(t);
          return rc;
        }
        if ((rc = BfCommitOwnTxn(t)) != 0) return rc;
        CountDone(m, f.b);
        ++done;
        pkAcquireMutex(Mutex());
        ++m->txnsCommitted;
        pkReleaseMutex(Mutex());
        break;
      }
      tmAbort(t);
      if (rc == 1 || rc == 4) break;
      if (rc == 6 || rc == 11) {
        pkAcquireMutex(Mutex());
        m->txnFailedFiles += FilesOf(f.b);
        m->txnFailedBytes += f.b->spaceUsed;
        pkReleaseMutex(Mutex());
        break;
      }
      if (rc == 7 || rc == 8) {
        if (attempt >= 3) return rc;
        continue;
      }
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
  if (c->preview == BF_COPY_PREVIEW) {
    pkAcquireMutex(Mutex());
    for (const BatchFile& f : batch) {
      m->files += FilesOf(f.b);
      m->bytes += f.b->spaceUsed;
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
    rc = CopyOne(m, d, f.b, &volId);
    if (rc == 0) {
      if ((rc = AfterCopy(m, d, f)) != 0) {
        tmAbort(t);
        return rc;
      }
      CountDone(m, f.b);
      ++done;
      continue;
    }
    if (rc == 1) {
      f.failed = 1;
      continue;
    }
    if (rc == 4 || rc == 6 || rc == 11) {
      f.failed = 1;
    } else if (rc == 15) {
      f.failed = 1;
      tmAbort(t);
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

int BackupCluster(dfMoveCtl* m) {
  bfCopyCtl* c = m->copyCtl;
  const ServerOptions* o = optServerOptions();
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
  bool held = false;
  ColumnVector pending[5]{};
  std::vector<BatchFile> batch;
  for (;;) {
    DiscardList(&batch);
    m->batchCount = 0;
    m->batchBytes = 0;
    bool end = false;
    while (m->batchCount < batchSize && m->batchBytes <= threshold) {
      ColumnVector row[5]{};
      if (held) {
        std::memcpy(row, pending, sizeof row);
        held = false;
      } else {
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
      int rc = BfTestBackupFileEx(t, srvId, bitfileId, c, &must, &damagedId);
      if (rc != 0) {
        DiscardList(&batch);
        return rc;
      }
      if (must == 0) continue;
      int damaged = 0;
      if ((rc = DfIsBitfileDamaged(t, srvId, bitfileId, m->sourcePoolId, &damaged)) != 0) {
        DiscardList(&batch);
        return rc;
      }
      if (damaged != 0) {
        if ((rc = ReportDamagedBitfile(m, srvId, bitfileId)) != 0) {
          DiscardList(&batch);
          return rc;
        }
        continue;
      }
      dfBitfile* b = nullptr;
      rc = DfGetBitfileAttr(t, m->sourcePoolId, srvId, bitfileId, &b);
      if (rc == BF_NOT_FOUND) continue;
      if (rc != 0) {
        DiscardList(&batch);
        return rc;
      }
      if (b->cached != 0 ||
          BfSegmentsOnInaccessVols(df::Segs(b), b->numSegs, &c->inaccessVols) != 0) {
        DfFreeBitfile(b);
        continue;
      }
      if (!batch.empty() && ck2 != m->batchCk2) {
        DfFreeBitfile(b);
        std::memcpy(pending, row, sizeof row);
        held = true;
        break;
      }
      if (batch.empty()) m->batchCk2 = ck2;
      batch.push_back(BatchFile{b, damagedId, 0});
      ++m->batchCount;
      m->batchBytes += b->spaceUsed;
    }
    if (batch.empty()) {
      if (end || !held) return 0;
      continue;
    }
    int rc = BackupBatch(m, batch);
    DiscardList(&batch);
    if (rc != 0) return rc;
    if (end) return 0;
  }
}

void EndBackupProc(dfMoveCtl* m, int result) {
  bfCopyCtl* c = m->copyCtl;
  int message = 1227;
  bool pushBack = false, withPool = false;
  switch (result) {
    case 0: message = 1212; withPool = true; break;
    case 18: message = 1213; withPool = true; pushBack = true; break;
    case 2: case 13: case 21: message = 1221; break;
    case 5: message = 1218; break;
    case 7: message = 1219; pushBack = true; break;
    case 8: message = 1220; pushBack = true; break;
    case 15: message = 1216; break;
    case 16: case 17: message = 1217; pushBack = true; break;
    case 82: message = 1224; break;
    case 83: message = 1226; break;
    case 84: message = 1225; break;
    case 85: message = 1222; break;
    case 86: message = 1223; break;
    case 88: message = 1280; break;
    case 87: message = 1227; break;
    default:
      OUT_DIAG("Backup terminated for pool %s - unexpected result code (%d).~", m->sourcePoolName, result);
      message = 1227;
      break;
  }
  if (pushBack) PushCluster(m);
  if (withPool) outRptf(m->stream, message, m->processNumber, m->sourcePoolName);
  else outRptf(m->stream, message, c->command, m->processNumber);
  pkAcquireMutex(Mutex());
  const bool success = result == 0 && m->failedFiles == 0;
  pkReleaseMutex(Mutex());
  if (m->processNumber != 0) procEndProcess(m->processNumber, success ? 1 : 0);
  if (!success) {
    // A failed worker fails the operation and its waiter.
    pkAcquireMutex(Mutex());
    c->procFailed = 1;
    pkReleaseMutex(Mutex());
    if (c->waiter != nullptr) {
      pkAcquireMutex(&c->waiter->mutex);
      c->waiter->failed = 1;
      pkReleaseMutex(&c->waiter->mutex);
    }
  }
  if (m->session != nullptr) bfEndSession(m->session);
  m->session = nullptr;
  if (m->transaction != nullptr) tmAbort(m->transaction);
  m->transaction = nullptr;
  PkTime now{};
  pkGetTime(&now);
  pkAcquireMutex(Mutex());
  c->totCopyFiles += m->files;
  c->totPhysFiles += m->bitfiles;
  c->totCopyBytes += m->bytes;
  c->totErrFiles += m->failedFiles;
  c->totErrBytes += m->failedBytes;
  c->totEndTxns += m->txnsCommitted;
  c->totAbortTxns += m->txnsAborted;
  c->totWaitTime += m->waitMs;
  ++c->totNumProcs;
  c->totProcTime += pkSubTime(&now, &m->startClock);
  pkReleaseMutex(Mutex());
  PK_FREE(m);
}

int DfBackupPoolThread(void* argument) {
  auto* m = static_cast<dfMoveCtl*>(argument);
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
    if ((rc = BackupCluster(m)) != 0) break;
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
  pkAcquireMutex(Mutex());
  const int32_t files = m->files + m->txnFiles, failed = m->failedFiles + m->txnFailedFiles;
  const uint64_t bytes = m->bytes + m->txnBytes, failedBytes = m->failedBytes + m->txnFailedBytes;
  const uint64_t current = m->currentBytes;
  const df::MediaWaits waits = m->waits;
  pkReleaseMutex(Mutex());
  char b1[64], b2[64], b3[32];
  outFmtI64(nullptr, b1, af::Lo(bytes), af::Hi(bytes), 30, 0);
  outFmtI64(nullptr, b2, af::Lo(failedBytes), af::Hi(failedBytes), 30, 0);
  std::snprintf(b3, sizeof b3, "%llu", static_cast<unsigned long long>(current));
  char text[OUT_MAX_MESSAGE + 1] = "";
  outFmtMsgf(text, 1206, m->sourcePoolName, m->targetPoolName, files, b1, failed, b2, current != 0 ? b3 : "None");
  std::string out = text;
  char line[OUT_MAX_MESSAGE + 1] = "";
  if (df::MediaWaitLine(waits, line)) {
    out += "\n";
    out += line;
    out += "\n";
  }
  std::snprintf(status, PROC_STATUS_SIZE, "%s", out.c_str());
  return 0;
}

int DfBackupPoolCancel(int32_t, void* data, const char* administrator) {
  auto* m = static_cast<dfMoveCtl*>(data);
  __atomic_store_n(&m->cancel, 1, __ATOMIC_RELEASE);
  return bfCancelMediaWaits(m->session, administrator);
}

int DfBackupPoolQueryCounts(int32_t, void* data, int32_t* files, HiLo64* bytes) {
  auto* m = static_cast<dfMoveCtl*>(data);
  pkAcquireMutex(Mutex());
  *files = m->files;
  *bytes = H(m->bytes);
  pkReleaseMutex(Mutex());
  return 0;
}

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
  SelectCluster(m);
  if (m->clusterReserved == 0) {
    TRACE(TR_DFCOPY, "Backup process not started for pool %s(%d) - initial cluster not available.\n",
          m->sourcePoolName, m->sourcePoolId);
    return fail(BF_COPY_NOTHING);
  }
  if (bfBeginSession(8, &m->session) != 0) {
    m->session = nullptr;
    OUT_DIAG("Error beginning bf session.~");
    PushCluster(m);
    return fail(BF_NO_MEMORY);
  }
  char name[OUT_MAX_MESSAGE + 1] = "";
  outFmtMsgf(name, c->preview != BF_COPY_RUN ? 1201 : 1200);
  char upper[OUT_MAX_MESSAGE + 1];
  size_t i = 0;
  for (; name[i] != '\0'; ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
  upper[i] = '\0';
  int32_t number = 0;
  if (procBeginProcess(name, m, DfBackupPoolQuery, DfBackupPoolCancel, DfBackupPoolQueryCounts, &number, upper,
                       m->stream) != 0) {
    OUT_DIAG("Insuffient memory to begin storage pool backup process.~");
    PushCluster(m);
    return fail(BF_NO_MEMORY);
  }
  m->processNumber = number;
  pkAcquireMutex(Mutex());
  c->procNum = number;
  pkReleaseMutex(Mutex());
  outRptf(m->stream, 2110, "BACKUP STGPOOL", number);
  *processNumber = c->stream != nullptr ? 0 : number;
  outRptf(m->stream, c->preview != BF_COPY_RUN ? 1211 : 1210, c->sourcePool, c->targetPool, number);
  pkAcquireMutex(Mutex());
  c->procStarted = 1;
  pkReleaseMutex(Mutex());
  bfRegisterEventFunc(m->session, DfBackupPoolEvent, m);
  int thread = 0;
  if (pkBeginNamedThread(DfBackupPoolThread, m, nullptr, &thread, "DfBackupPoolThread") != 0) {
    OUT_DIAG("Unable to create storage pool backup thread.~");
    EndBackupProc(m, BF_NO_MEMORY);
    BfEndBackupThread(c, 1);
    return BF_NO_THREAD;
  }
  pkDetachThread(thread);
  return 0;
}

void DfSaveStgPoolBackupStats(bfCopyCtl* c) {
  dfPoolDesc* p = nullptr;
  if (DfGetPool(c->sourcePoolId, &p) != 0 || p == nullptr) {
    OUT_DIAG("Unable to locate descriptor for pool %d.~", c->sourcePoolId);
    return;
  }
  PkTime now{};
  pkGetTime(&now);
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
