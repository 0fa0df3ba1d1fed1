// The database anchor DBV (anchor slot 6): its creation with the restart
// record read from restart slot 2, the exclusion of long database
// operations, the dump indications, the usage figures, the report of
// offline database volume copies, and the engine start-up of the server
// role that dbInit runs. See database/README.md ("Database anchor and
// start-up").
#include <cstring>

#include "database/buf.h"
#include "database/buf_int.h"
#include "database/log_int.h"
#include "kernel/tm.h"
#include "database/db_int.h"
#include "database/dbvec_int.h"
#include "database/tbtree.h"
#include "database/lvm.h"
#include "database/lvm_io.h"
#include "database/icbits.h"
#include "database/ic_engine_int.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/tr.h"

namespace {

// Start-up settings of the engine.
constexpr int kDefaultBufferFrames = 512;       // 2 MB when BUFPOOLSIZE gives none
constexpr int kMinLogPoolPages = 16;
constexpr uint64_t kLogReservePerTxn = 8 * DB_LOGREC_MAX;  // the undo of one split or merge
constexpr int64_t kDefaultCkptInterval = 16 * 1024 * 1024;
constexpr int32_t kLogCompressMaxRecs = 1000;
constexpr int32_t kLogCompressReserve = 1024 * 1024;  // bytes: twice what a moved transaction wrote
constexpr int32_t kUtilThresholdStart = 80;
constexpr int32_t kOpenObjMaxFree = 64;  // open instance records kept for reuse

void CreateConditions(DbVars* dbv) {
  pkCreateCondition(&dbv->txnsBlockedCondition);
  pkCreateCondition(&dbv->ckptWantedCondition);
  pkCreateCondition(&dbv->ckptCompletedCondition);
  pkCreateCondition(&dbv->logReclaimCondition);
  pkCreateCondition(&dbv->writesResumedCondition);
  pkCreateCondition(&dbv->writersGoneCondition);
}

void DestroyConditions(DbVars* dbv) {
  pkDestroyCondition(&dbv->txnsBlockedCondition);
  pkDestroyCondition(&dbv->ckptWantedCondition);
  pkDestroyCondition(&dbv->ckptCompletedCondition);
  pkDestroyCondition(&dbv->logReclaimCondition);
  pkDestroyCondition(&dbv->writesResumedCondition);
  pkDestroyCondition(&dbv->writersGoneCondition);
}

}  // namespace

// ---------------------------------------------------------------------------
// The anchor and the restart record
// ---------------------------------------------------------------------------

DbVars* DbAnchor() { return static_cast<DbVars*>(pkGetAnchor(ANCHOR_DATABASE)); }

bool dbNestedTopActionActive(tmTxnDesc* tid) {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr || tid == nullptr) return false;
  pkAcquireMutex(&dbv->mutex);
  dbTxnDesc* txn = DbFindTxn(tmGetTsn(tid));
  bool active = txn != nullptr && txn->ntaActive != 0;
  pkReleaseMutex(&dbv->mutex);
  return active;
}

int32_t dbGetSmpCount() {
  DbVars* dbv = DbAnchor();
  return dbv != nullptr ? dbv->smpCount : 0;
}

int64_t dbExchangeCkptInterval(int64_t interval) {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return 0;
  pkAcquireMutex(&dbv->mutex);
  int64_t before = dbv->ckptInterval;
  dbv->ckptInterval = interval;
  pkReleaseMutex(&dbv->mutex);
  return before;
}

void DbLockAnchor() {
  DbVars* dbv = DbAnchor();
  if (dbv != nullptr) pkAcquireMutex(&dbv->mutex);
}

void DbUnlockAnchor() {
  DbVars* dbv = DbAnchor();
  if (dbv != nullptr) pkReleaseMutex(&dbv->mutex);
}

void DbEncodeRestartRecord(const DbRestartRecord& r, unsigned char b[DB_RESTART_RECORD_LENGTH]) {
  std::memset(b, 0, DB_RESTART_RECORD_LENGTH);
  DbPut16(b + 0, r.recVersId);
  DbPut16(b + 2, r.recLen);
  DbPut32(b + 4, r.installId);
  DbPut32(b + 8, r.dbVersId);
  DbPut32(b + 12, static_cast<uint32_t>(r.fmtCapacity));
  DbPut32(b + 16, static_cast<uint32_t>(r.capacity));
  DbPut32(b + 20, static_cast<uint32_t>(r.newCapacity));
  DbPut32(b + 24, r.fmtDate);
  DbPut32(b + 28, r.resizeDate);
  DbPutLsn(b + 32, r.ckptLsn);
}

void DbDecodeRestartRecord(const unsigned char b[DB_RESTART_RECORD_LENGTH], DbRestartRecord* r) {
  r->recVersId = DbGet16(b + 0);
  r->recLen = DbGet16(b + 2);
  r->installId = DbGet32(b + 4);
  r->dbVersId = DbGet32(b + 8);
  r->fmtCapacity = static_cast<int32_t>(DbGet32(b + 12));
  r->capacity = static_cast<int32_t>(DbGet32(b + 16));
  r->newCapacity = static_cast<int32_t>(DbGet32(b + 20));
  r->fmtDate = DbGet32(b + 24);
  r->resizeDate = DbGet32(b + 28);
  r->ckptLsn = DbGetLsn(b + 32);
}

int DbWriteRestartRecord() {
  DbVars* dbv = DbAnchor();
  unsigned char bytes[DB_RESTART_RECORD_LENGTH];
  DbEncodeRestartRecord(dbv->restart, bytes);
  return lvmWriteRestartRecord(DB_RESTART_SLOT, bytes, DB_RESTART_RECORD_LENGTH);
}

int DbCreateAnchor() {
  if (DbAnchor() != nullptr) return 0;
  unsigned char bytes[DB_RESTART_RECORD_LENGTH];
  int rc = lvmReadRestartRecord(DB_RESTART_SLOT, bytes, DB_RESTART_RECORD_LENGTH);
  if (rc != 0) {
    OUT_DIAG("Error %d reading the database restart record.~", rc);
    return -1;
  }
  DbRestartRecord restart{};
  DbDecodeRestartRecord(bytes, &restart);
  if (restart.recVersId != DB_RESTART_VERSION || restart.recLen != DB_RESTART_RECORD_LENGTH ||
      restart.capacity < DB_SMP_PAGES || restart.capacity % DB_SMP_PAGES != 0) {
    OUT_DIAG("The database restart record is not valid (version %u, length %u, capacity %d).~",
             static_cast<unsigned>(restart.recVersId), static_cast<unsigned>(restart.recLen), restart.capacity);
    return -1;
  }
  auto* dbv = static_cast<DbVars*>(PK_ALLOC(sizeof(DbVars)));
  if (dbv == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "DBV", static_cast<int>(sizeof(DbVars)));
    return -1;
  }
  std::memset(dbv, 0, sizeof(DbVars));
  pkCreateMutex(&dbv->mutex);
  dbv->restart = restart;
  CreateXLatch(&dbv->restartLatch);
  CreateConditions(dbv);
  dbv->logReservePerTxn = kLogReservePerTxn;
  dbv->logCompressMaxRecs = kLogCompressMaxRecs;
  dbv->logCompressReserve = kLogCompressReserve;
  dbv->ckptInterval = kDefaultCkptInterval;
  dbv->utilThreshold = kUtilThresholdStart;
  // No delay before log writes at the start: TXNDELAY gives the log's delay
  // control its thresholds, and that control sets the delay once the log
  // fills (taken as milliseconds here, its default 1 slowed every write of
  // an empty log).
  dbv->txnDelayTime = 0;
  pkSetAnchor(ANCHOR_DATABASE, dbv);
  return 0;
}

void DbReleaseForTest() {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return;
  DbStopCheckpointThread();
  IcReleaseAnchor();
  DbObjTerm();
  pkSetAnchor(ANCHOR_DATABASE, nullptr);
  while (dbv->freeTxnList != nullptr) {
    dbTxnDesc* txn = dbv->freeTxnList;
    dbv->freeTxnList = txn->freeNext;
    DestroyXLatch(&txn->latch);
    pkDestroyCondition(&txn->latchCountCondition);
    pkDestroyCondition(&txn->savePointCondition);
    pkDestroyCondition(&txn->ntaCondition);
    PK_FREE(txn);
  }
  while (dbv->tempSegs != nullptr) {
    DbTempSeg* seg = dbv->tempSegs;
    dbv->tempSegs = seg->next;
    PK_FREE(seg);
  }
  if (dbv->txnTable != nullptr) PK_FREE(dbv->txnTable);
  if (dbv->txnHash != nullptr) PK_FREE(dbv->txnHash);
  if (dbv->allocReady != 0) {
    DestroyXLatch(&dbv->allocLatch);
    DestroyLatch(&dbv->deallocLatch);
  }
  DestroyXLatch(&dbv->restartLatch);
  DestroyConditions(dbv);
  pkDestroyMutex(&dbv->mutex);
  PK_FREE(dbv);
}

void DbHaltForTest() {
  if (DbAnchor() != nullptr) DbStopCheckpointThread();
  if (pkGetAnchor(ANCHOR_BUFFER_POOL) != nullptr) buf::ReleaseForTest();
  DbReleaseForTest();
  txnmgr::TmTerm();
  LogReleaseForTest();
  lvmHalt();
  LvmReleaseDBPageShadow();
  lvm::ReleaseForTest();
}

// ---------------------------------------------------------------------------
// Long operations and dump indications
// ---------------------------------------------------------------------------

int dbSetOpInProgress() {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr || dbv->opInProgress != 0) return 30;
  dbv->opInProgress = 1;
  return 0;
}

void dbResetOpInProgress() {
  DbVars* dbv = DbAnchor();
  if (dbv != nullptr) dbv->opInProgress = 0;
}

int dbIndicateDumpActive() {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return -1;
  pkAcquireMutex(&dbv->mutex);
  int rc = dbSetOpInProgress() == 0 ? 0 : -1;
  pkReleaseMutex(&dbv->mutex);
  return rc;
}

int dbIsStarted() { return DbAnchor() != nullptr ? 1 : 0; }

void dbIndicateDumpComplete() {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return;
  pkAcquireMutex(&dbv->mutex);
  dbResetOpInProgress();
  pkReleaseMutex(&dbv->mutex);
}

int dbSetCkptInterval(int32_t) { return 0; }

// ---------------------------------------------------------------------------
// Offline volume copies and usage
// ---------------------------------------------------------------------------

int dbReportVolExceptions() {
  tmTxnDesc* txn = nullptr;
  int rc = tmBeginNamed(__FILE__, __LINE__, &txn);
  if (rc != 0) return rc;
  auto* query = static_cast<ssLvmQueryDesc*>(PK_ALLOC(sizeof(ssLvmQueryDesc)));
  if (query == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ssLvmQueryDesc", static_cast<int>(sizeof(ssLvmQueryDesc)));
  } else {
    std::memset(query, 0, sizeof(ssLvmQueryDesc));
    if (db::Storage().openQueryDbVolume(txn, query) == 0) {
      while (db::Storage().getNextDbVolume(query) == 0) {
        for (int c = 0; c < SS_LVM_QUERY_COPIES; ++c)
          if (query->status[c] == SS_COPY_OFFLINE) outMsgf(214, query->names[c]);
      }
      db::Storage().closeQueryDbVolume(query);
    }
    PK_FREE(query);
  }
  return tmEnd(txn);
}

void dbQueryUsage(int32_t* usedPages, int32_t* maxUsedPages, int32_t* reduciblePages, uint32_t* frames,
                  uint32_t* latchRequests, double* hitPct, double* waitPct) {
  *usedPages = 0;
  *maxUsedPages = 0;
  *reduciblePages = 0;
  *frames = 0;
  *latchRequests = 0;
  *hitPct = 0;
  *waitPct = 0;
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return;
  pkAcquireMutex(&dbv->mutex);
  *usedPages = dbv->restart.capacity - dbv->freePages;
  *maxUsedPages = dbv->restart.capacity - dbv->lwmFreePages;
  *reduciblePages = dbv->allocReady != 0 ? DbGetMaxReduce() * DB_SMP_PAGES : 0;
  pkReleaseMutex(&dbv->mutex);
  bufGetStats(frames, latchRequests, hitPct, waitPct);
}

void dbQueryTempUsage(int32_t* freeTempPages, int32_t* tempSegPages, int32_t* tempSlotPages) {
  *freeTempPages = 0;
  *tempSegPages = 0;
  *tempSlotPages = 0;
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return;
  pkAcquireMutex(&dbv->mutex);
  *freeTempPages = lvmQueryAssigned(LVM_DB) - (dbv->smpHigh + 1) * DB_SMP_PAGES;
  *tempSegPages = dbv->numTempSegs * DB_SMP_PAGES;
  *tempSlotPages = dbv->tempSlotsUsed * DB_TEMP_SLOT_PAGES;
  pkReleaseMutex(&dbv->mutex);
}

void dbResetBufStats() {
  if (DbAnchor() != nullptr) bufResetStats();
}

void dbResetMaxUtil() {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return;
  pkAcquireMutex(&dbv->mutex);
  dbv->lwmFreePages = dbv->freePages;
  pkReleaseMutex(&dbv->mutex);
}

// ---------------------------------------------------------------------------
// Engine start-up of the server role
// ---------------------------------------------------------------------------

int DbStartEngine(int bufferPoolPages, int checkpointBytes, int lvmReadMode) {
  if (DbAnchor() != nullptr) return 0;
  const ServerOptions* options = optServerOptions();
  int32_t sessions = options != nullptr ? options->maxSessions : 0;
  int rc = 0;
  if (pkGetAnchor(ANCHOR_LVM) == nullptr && (rc = lvmInit(0, 0, 0, 0)) != 0) {
    OUT_DIAG("Error %d from lvmInit.~", rc);
    return -1;
  }
  if (pkGetAnchor(ANCHOR_LOG) == nullptr) {
    int pool = options != nullptr ? (options->logPoolSize + 3) / 4 : 0;
    int readNormal = options != nullptr && options->logMirrorRead == 0 ? 1 : 0;
    int writeSequential = options != nullptr && options->logMirrorWrite == 0 ? 1 : 0;
    if ((rc = logInit(pool < kMinLogPoolPages ? kMinLogPoolPages : pool, sessions * 2, readNormal,
                      writeSequential)) != 0) {
      OUT_DIAG("Error %d from logInit.~", rc);
      return -1;
    }
  }
  // The lock table and its deadlock detector: the engine's transactions lock
  // through them.
  if ((rc = tmInit(sessions + 32, 1)) != 0) {
    OUT_DIAG("Error %d from tmInit.~", rc);
    return -1;
  }
  if (DbCreateAnchor() != 0) return -1;
  DbVars* dbv = DbAnchor();
  if (checkpointBytes > 0) dbv->ckptInterval = checkpointBytes;
  // A checkpoint at least every eighth of the log: the buffer writer leaves
  // up to a batch of pages dirty until a checkpoint asks for them, and the
  // log is truncated only up to the oldest of them, so an interval near the
  // log's size (the engine's own 16 MB on a small log) lets them pin it
  // until it is full.
  int64_t eighth = static_cast<int64_t>(lvmQueryAssigned(LVM_LOG)) * DB_PAGE_SIZE / 8;
  if (eighth > 0 && dbv->ckptInterval > eighth) dbv->ckptInterval = eighth;
  int frames = bufferPoolPages > 0 ? bufferPoolPages : kDefaultBufferFrames;
  if ((rc = bufInit(static_cast<uint32_t>(frames), bufNormalMode)) != 0) {
    OUT_DIAG("Error %d from bufInit.~", rc);
    return -1;
  }
  // Every node read from the volume is checked before the tree sees it.
  bufSetReadCheck(TbCheckNodePage);
  // A mirror copy that holds the node sound is read in place of a damaged one.
  lvmSetPageCheck(LVM_DB, TbCheckNodePage);
  if (TbInit() != 0) return -1;
  if (DbTxnInit(sessions + 32) != 0) return -1;
  pkAcquireMutex(&dbv->mutex);
  dbv->inRecovery = 1;
  pkReleaseMutex(&dbv->mutex);
  if (DbRecoverResize() != 0) return -1;
  if ((rc = DbAllocInit(0)) != 0) return rc == DB_START_PAGE_DAMAGED ? rc : -1;
  if (DbObjInit(kOpenObjMaxFree) != 0) return -1;
  // The pages the start reads first after recovery (the object directory's
  // root, the backup header page) are read meanwhile by the pool's
  // pre-fetcher, so that their reads from a cold volume overlap the
  // recovery's instead of following it; a page recovery reaches first is
  // left to it (the pre-fetcher keeps no page the pool holds already).
  const uint32_t mountPages[] = {DB_OBJ_DIRECTORY_ROOT, static_cast<uint32_t>(IC_HDR_PAGE)};
  bufRequestPreFetch(2, mountPages);
  int recovered = DbRestartRecovery(lvmReadMode);
  if (recovered < 0) return DB_START_PAGE_DAMAGED;
  if ((rc = DbMountObjects()) != 0) {
    if (rc == DB_START_PAGE_DAMAGED) return rc;
    OUT_DIAG("Error %d mounting the objects of the object directory.~", rc);
    return -1;
  }
  // The table calls run on this engine from now on.
  db::Tables().installLocalBackend();
  if (IcInitAnchor() != 0) return -1;
  if (DbStartCheckpointThread() != 0) return -1;
  // What recovery redid and undid (the compensations of a transaction that
  // may have filled the log) is written out and a checkpoint taken before
  // anyone writes, as at a halt: the log is then truncated, so the first
  // transactions of the start-up find the log's space again.
  // Only when the log is more than half in use: a restart with room to
  // spare leaves it to the usual checkpoints.
  if (recovered != 0) {
    int32_t usable = 0, inUse = 0, maxUsed = 0, reducible = 0, poolPages = 0;
    double poolUtil = 0, poolWait = 0, consumed = 0;
    uint32_t reset = 0;
    logQueryUsage(&usable, &inUse, &maxUsed, &reducible, &poolPages, &poolUtil, &poolWait, &consumed, &reset);
    if (usable > 0 && static_cast<int64_t>(inUse) * 2 > usable) {
      dbForceFlush();
      dbForceWaitCkpt();
    }
  }
  TRACE(TR_DBTXN, "Database engine started: capacity %d pages, %d free.\n", dbv->restart.capacity, dbv->freePages);
  return 0;
}

void dbHalt() {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return;
  // HALT stops the volume manager itself before the stop (after its
  // quiesce and flush, when asked): no page can be written any more, and
  // restart recovery settles what stayed in the pool.
  auto* lvmv = static_cast<LvmVars*>(pkGetAnchor(ANCHOR_LVM));
  if (lvmv != nullptr) {
    pkAcquireMutex(&lvmv->mutex);
    bool halting = lvmv->halting != 0;
    pkReleaseMutex(&lvmv->mutex);
    if (halting) {
      TRACE(TR_DBTXN, "Database engine halted with its volumes.\n");
      return;
    }
  }
  // Every changed page on the volume and a checkpoint after them, so that
  // the next start finds little to redo; then the threads of the engine
  // stop in the reverse order of their start. The state stays in memory:
  // a session thread still running until the process ends finds it there
  // (its later changes go nowhere, restart recovery settles them).
  dbForceFlush();
  dbForceWaitCkpt();
  DbStopCheckpointThread();
  logForce(logHeadLsn());
  lvmHalt();
  lvmSetPageCheck(LVM_DB, nullptr);
  TRACE(TR_DBTXN, "Database engine halted.\n");
}
