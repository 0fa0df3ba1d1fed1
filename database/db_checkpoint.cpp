// The database checkpoint and log compression: the checkpoint thread that
// records the dirty pages and active transactions in the log, stores the
// checkpoint's position in the restart record and truncates the log; the
// copying of an old transaction's records to the log head with its map of
// moved records; and the reclamation of log space for a writer that finds
// the log full. See database/README.md ("Checkpoints and log compression").
#include <cstring>

#include "database/buf.h"
#include "database/db_int.h"
#include "database/dbvec_int.h"
#include "database/lvm.h"
#include "database/icbits.h"
#include "kernel/out.h"
#include "kernel/tr.h"

namespace {

char* LsnText(Lsn lsn, char* buffer) { return logPrtLsn(lsn, buffer); }
char* TsnText(const Tsn& tsn, char* buffer) { return tmPrtTsn(tsn.node, tsn.high, tsn.low, buffer); }

Lsn WriteMarker(int type) {
  unsigned char record[4] = {static_cast<unsigned char>(type), 0, 0, 0};
  Lsn lsn{0, 0};
  logWrite(LOG_OWNER_DB, record, sizeof(record), &lsn);
  return lsn;
}

void WriteTrans(const dbTxnDesc* txn) {
  unsigned char r[DB_TRANS_RECORD_SIZE];
  std::memset(r, 0, sizeof(r));
  r[0] = DBLOGREC_TRANS;
  r[2] = txn->state;
  DbPutTsn(r + 4, txn->tsn);
  DbPutLsn(r + 16, txn->lastLsn);
  DbPutLsn(r + 24, txn->minLsn);
  DbPutLsn(r + 32, txn->maxLsn);
  Lsn lsn{0, 0};
  logWrite(LOG_OWNER_DB, r, sizeof(r), &lsn);
}

// The truncation point: the oldest of the dirty pages' recovery Lsns, the
// position the database backup needs and the oldest transaction's first
// record. Mutex held.
void FindMinLsn(Lsn* lsn) {
  *lsn = bufMinDirtyLsn();
  Lsn tail{0, 0};
  icDumpTailLsn(&tail);
  if (!DbLsnIsZero(tail) && DbCmpLsn(tail, *lsn) < 0) *lsn = tail;
  dbTxnDesc* oldest = DbTailTxn();
  if (oldest != nullptr) {
    if (DbLsnIsZero(oldest->minLsn)) pkLogicAbort("!IsNullLsn( minLsn )", __FILE__, __LINE__, "DBLOG024");
    if (DbCmpLsn(oldest->minLsn, *lsn) < 0) *lsn = oldest->minLsn;
  }
}

// The sync of the database volume that a checkpoint runs beside its own
// records and log force.
struct VolumeSync {
  int rc = 0;
};

int SyncDbVolumeThread(void* argument) {
  static_cast<VolumeSync*>(argument)->rc = lvmSyncVolumeWrites(LVM_DB);
  return 0;
}

void Checkpoint(DbVars* dbv) {
  char a[32];
  Lsn trunc{0, 0};
  FindMinLsn(&trunc);
  TRACE(TR_DBCKPT, "Recovery checkpoint started; truncLsn will be %s.\n", LsnText(trunc, a));
  pkReleaseMutex(&dbv->mutex);

  // Pages the buffer pool wrote before the truncation point was chosen may
  // still be only in the system's cache: they reach stable storage before
  // the restart record gives up the log records that could rebuild them.
  // The database volume is synced on a thread of its own meanwhile the
  // checkpoint's records are written and the log forced (another file), so
  // the two forces overlap; both have ended before the restart record is
  // written. Without the thread the sync runs after the log force. A copy
  // that took no write since its last sync (the restart page of the
  // checkpoint before, itself a forced write, ends with one) is not synced
  // again: its pages are on stable storage already.
  VolumeSync volumeSync;
  int syncThread = 0;
  const bool beside =
      pkBeginNamedThread(SyncDbVolumeThread, &volumeSync, nullptr, &syncThread, "DbCkptVolumeSync") == 0;

  Lsn ckptLsn = WriteMarker(DBLOGREC_BEGINCKPT);
  TRACE(TR_DBCKPT, "Checkpoint begin LSN = %s\n", LsnText(ckptLsn, a));
  bufCheckpoint();
  DbKillPoint("checkpoint");
  pkAcquireMutex(&dbv->mutex);
  // No transaction is between the listing of its frees and their end
  // meanwhile (they hold the deallocation latch shared throughout).
  AcquireLatchSpecific(&dbv->deallocLatch, LATCH_EXCLUSIVE, &dbv->mutex, "unknown DbCheckpoint");
  for (int i = 0; i < dbv->txnTableSize; ++i) {
    dbTxnDesc* txn = dbv->txnTable[i];
    if (txn == nullptr) continue;
    DbLatchTxn(txn);
    if (txn->valid != 0 && !DbLsnIsZero(txn->lastLsn)) {
      pkReleaseMutex(&dbv->mutex);
      WriteTrans(txn);
      DbDeallocCheckpoint(txn);
      Lsn last{0, 0};
      DumpTxnLsnMap(txn->tsn, txn->lsnMapList, &last);
      pkAcquireMutex(&dbv->mutex);
    }
    DbUnlatchTxn(txn);
  }
  ReleaseLatchSpecific(&dbv->deallocLatch, "unknown DbCheckpoint");
  pkReleaseMutex(&dbv->mutex);
  tmCheckpoint();
  Lsn end = WriteMarker(DBLOGREC_ENDCKPT);
  logForce(end);
  TRACE(TR_DBCKPT, "Checkpoint end LSN = %s\n", LsnText(end, a));

  if (beside) pkJoinThread(syncThread);
  if ((beside ? volumeSync.rc : lvmSyncVolumeWrites(LVM_DB)) != 0) {
    OUT_DIAG("Error writing DB restart record.~");
    pkAbort("DBCKPT001");
  }
  pkAcquireMutex(&dbv->mutex);
  AcquireXLatch(&dbv->restartLatch, &dbv->mutex);
  dbv->restart.ckptLsn = ckptLsn;
  pkReleaseMutex(&dbv->mutex);
  // The restart record with the new checkpoint goes out with the log's
  // when the truncation gives segments back: one write of the restart page
  // on each volume instead of two, and never a truncation on a copy whose
  // restart record still names the checkpoint before.
  unsigned char record[DB_RESTART_RECORD_LENGTH];
  DbEncodeRestartRecord(dbv->restart, record);
  if (logTruncateWithRecord(trunc, DB_RESTART_SLOT, record, DB_RESTART_RECORD_LENGTH) != 0) {
    OUT_DIAG("Error writing DB restart record.~");
    pkAbort("DBCKPT002");
  }
  pkAcquireMutex(&dbv->mutex);
  ReleaseXLatch(&dbv->restartLatch);
  dbv->ckptInProgress = 0;
  dbv->ckptCompleted = 1;
  dbv->ckptCount += 1;
  pkBroadcastCondition(&dbv->ckptCompletedCondition);
  pkReleaseMutex(&dbv->mutex);
  TRACE(TR_DBCKPT, "Recovery checkpoint complete, truncLsn=%s.\n", LsnText(trunc, a));
  db::Backup().signalTriggerAgent();
  spcSignalTriggerAgent();
}

// Copies the transaction's chain to the log head, newest first: the list of
// the moved records, oldest first. The descriptor is latched.
DbLsnMap* MoveTxnLogRecords(dbTxnDesc* txn) {
  char a[32], b[32], t[TM_TSN_TEXT_SIZE];
  auto* record = static_cast<unsigned char*>(PK_ALLOC(DB_LOGREC_MAX));
  if (record == nullptr) pkMemoryAbort("moved record", DB_LOGREC_MAX, __FILE__, __LINE__);
  DbLsnMap* list = nullptr;
  Lsn first{0, 0}, last{0, 0};
  for (Lsn cur = txn->lastLsn; !DbLsnIsZero(cur);) {
    DbLsnMap* entry = AllocLsnMapDesc();
    entry->oldLsn = cur;
    int length = DbReadLogRecord(txn, cur, record);
    record[DB_LOGREC_OFF_FLAGS] |= DBLOGREC_MOVED;
    Lsn copy{0, 0};
    if (logWrite(LOG_OWNER_DB, record, length, &copy) != 0) pkAbort("DBLOG046");
    entry->newLsn = copy;
    if (DbLsnIsZero(first)) first = copy;
    last = copy;
    TRACE(TR_LOGCOMP, "Tsn=%s: Lsn=%s moved to Lsn=%s.\n", TsnText(txn->tsn, t), LsnText(cur, a),
          LsnText(copy, b));
    entry->next = list;
    list = entry;
    cur = length >= DB_LOGREC_HDR_SIZE ? DbRecPrevLsn(record) : Lsn{0, 0};
  }
  PK_FREE(record);
  if (!DbLsnIsZero(first)) {
    txn->minLsn = first;
    txn->maxLsn = last;
  }
  return list;
}

}  // namespace

// ---------------------------------------------------------------------------
// Maps of moved records
// ---------------------------------------------------------------------------

DbLsnMap* AllocLsnMapDesc() {
  auto* entry = static_cast<DbLsnMap*>(PK_ALLOC(sizeof(DbLsnMap)));
  if (entry == nullptr) pkMemoryAbort("dbLsnMapDesc", sizeof(DbLsnMap), __FILE__, __LINE__);
  std::memset(entry, 0, sizeof(DbLsnMap));
  return entry;
}

void FreeLsnMapDesc(DbLsnMap* entry) { PK_FREE(entry); }

DbLsnMap* FindRemap(dbTxnDesc* txn, Lsn lsn) {
  for (DbLsnMap* m = txn->lsnMapList; m != nullptr; m = m->next)
    if (DbCmpLsn(m->oldLsn, lsn) == 0) return m;
  return nullptr;
}

void DumpTxnLsnMap(const Tsn& tsn, const DbLsnMap* list, Lsn* lsn) {
  *lsn = Lsn{0, 0};
  for (const DbLsnMap* m = list; m != nullptr; m = m->next) {
    unsigned char r[DB_LSNMAP_RECORD_SIZE];
    std::memset(r, 0, sizeof(r));
    r[0] = DBLOGREC_LSNMAP;
    DbPutTsn(r + 4, tsn);
    DbPutLsn(r + 16, m->oldLsn);
    DbPutLsn(r + 24, m->newLsn);
    logWrite(LOG_OWNER_DB, r, sizeof(r), lsn);
  }
}

void DbLoadLsnMap(const unsigned char* record) {
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  dbTxnDesc* txn = DbFindTxn(DbGetTsn(record + 4));
  if (txn == nullptr) pkLogicAbort("txnP != NULL", __FILE__, __LINE__, "DBLOG061");
  Lsn oldLsn = DbGetLsn(record + 16);
  DbLsnMap* m = FindRemap(txn, oldLsn);
  if (m == nullptr) {
    m = AllocLsnMapDesc();
    m->oldLsn = oldLsn;
    m->next = txn->lsnMapList;
    txn->lsnMapList = m;
  }
  m->newLsn = DbGetLsn(record + 24);
  pkReleaseMutex(&dbv->mutex);
}

// ---------------------------------------------------------------------------
// Compression and reclamation
// ---------------------------------------------------------------------------

int CompressLog() {
  DbVars* dbv = DbAnchor();
  char a[32], b[32], t[TM_TSN_TEXT_SIZE];
  if (icGetLogMode() != 1 || db::Backup().isBackupRunning() != 0) {
    TRACE(TR_LOGCOMP, "Log compression not possible; roll-forward log mode or backup running.\n");
    return -1;
  }
  pkAcquireMutex(&dbv->mutex);
  // A compression and a checkpoint never overlap: the map records of a
  // compression written after a checkpoint's BeginCkpt but before its Trans
  // record would name a transaction that restart analysis does not know yet.
  while (dbv->ckptInProgress != 0 || dbv->logCompressActive != 0)
    pkWaitCondition(&dbv->ckptCompletedCondition, &dbv->mutex);
  dbv->logCompressActive = 1;
  auto refuse = [dbv]() {
    dbv->logCompressActive = 0;
    pkBroadcastCondition(&dbv->ckptCompletedCondition);
    pkReleaseMutex(&dbv->mutex);
    return -1;
  };
  dbTxnDesc* txn = nullptr;
  for (;;) {
    txn = DbTailTxn();
    if (txn == nullptr) {
      TRACE(TR_LOGCOMP, "Log compression not possible: no transactions with log records.\n");
      return refuse();
    }
    if (DbLsnIsZero(txn->minLsn)) pkLogicAbort("!IsNullLsn( txnP->minLsn )", __FILE__, __LINE__, "DBLOG045");
    if (DbLsnIsZero(txn->lastLsn)) pkLogicAbort("!IsNullLsn( txnP->lastLsn )", __FILE__, __LINE__, "DBLOG078");
    pkReleaseMutex(&dbv->mutex);
    Lsn minScan{0, 0};
    DbMinScanLsn(&minScan);
    pkAcquireMutex(&dbv->mutex);
    if (DbCmpLsn(txn->lastLsn, minScan) >= 0) {
      TRACE(TR_LOGCOMP, "Log compression not possible: Tsn=%s, txnP->lastLsn=%s, minScanLsn=%s.\n",
            TsnText(txn->tsn, t), LsnText(txn->lastLsn, a), LsnText(minScan, b));
      return refuse();
    }
    if (txn->totLogRecs > dbv->logCompressMaxRecs ||
        static_cast<int64_t>(txn->totLogBytes) * 2 > static_cast<int64_t>(dbv->logCompressReserve)) {
      TRACE(TR_LOGCOMP,
            "Log compression not possible: Tsn=%s, TotLogRecs=%d, LogCompressMaxRecs=%d, TotLogBytes*2=%d, "
            "LogCompressReserve=%d.\n",
            TsnText(txn->tsn, t), txn->totLogRecs, dbv->logCompressMaxRecs, txn->totLogBytes * 2,
            dbv->logCompressReserve);
      return refuse();
    }
    if (txn->inRollback != 0) {
      TRACE(TR_LOGCOMP, "Log compression not possible: Tsn=%s is already rolling back.\n", TsnText(txn->tsn, t));
      return refuse();
    }
    DbLatchTxn(txn);
    if (txn->valid != 0) break;
    DbUnlatchTxn(txn);
  }
  pkReleaseMutex(&dbv->mutex);
  outMsgf(356);
  TRACE(TR_LOGCOMP, "Moving log records for Tsn=%s.\n", TsnText(txn->tsn, t));
  DbLsnMap* moved = MoveTxnLogRecords(txn);
  Lsn last{0, 0};
  DumpTxnLsnMap(txn->tsn, moved, &last);
  if (!DbLsnIsZero(last)) logForce(last);
  pkAcquireMutex(&dbv->mutex);
  while (moved != nullptr) {
    DbLsnMap* entry = moved;
    moved = entry->next;
    DbLsnMap* known = FindRemap(txn, entry->oldLsn);
    if (known != nullptr) {
      known->newLsn = entry->newLsn;
      FreeLsnMapDesc(entry);
    } else {
      entry->next = txn->lsnMapList;
      txn->lsnMapList = entry;
    }
  }
  DbUnlatchTxn(txn);
  dbv->logCompressActive = 0;
  pkBroadcastCondition(&dbv->ckptCompletedCondition);
  pkReleaseMutex(&dbv->mutex);
  outMsgf(357);
  return 0;
}

int ReclaimLogSpace(dbTxnDesc* txn) {
  DbVars* dbv = DbAnchor();
  char t[TM_TSN_TEXT_SIZE];
  DbUnlatchTxn(txn);
  if (dbv->logReclaimActive != 0) {
    TRACE(TR_LOGCOMP, "Tsn=%s waiting for log reclaim to finish.\n", TsnText(txn->tsn, t));
    while (dbv->logReclaimActive != 0) pkWaitCondition(&dbv->logReclaimCondition, &dbv->mutex);
    TRACE(TR_LOGCOMP, "Tsn=%s active after log reclaim finished.\n", TsnText(txn->tsn, t));
    DbLatchTxn(txn);
    return 0;
  }
  dbv->logReclaimActive = 1;
  bufHardFlush();
  if (TR_ENABLED(TR_LOGCOMP)) {
    char summary[192], a[32], b[32];
    logTrLsn(summary);
    TrPrintf(__FILE__, __LINE__, "Tsn=%s starting log reclamation.\n", TsnText(txn->tsn, t));
    dbTxnDesc* oldest = DbTailTxn();
    if (oldest != nullptr)
      TrPrintf(__FILE__, __LINE__, "%s, MinDpLsn=%s, MinTxnLsn=%s (Tsn=%s).\n", summary,
               LsnText(bufMinDirtyLsn(), a), LsnText(oldest->minLsn, b), TsnText(oldest->tsn, t));
    else
      TrPrintf(__FILE__, __LINE__, "%s, MinDpLsn=%s.\n", summary, LsnText(bufMinDirtyLsn(), a));
  }
  pkReleaseMutex(&dbv->mutex);
  int rc = CompressLog();
  // The checkpoint truncates only up to the oldest dirty page: the pages the
  // hard flush asked for are written first (not those latched exclusively:
  // their holder may be this thread), so that a log pinned by pages the
  // writer had not reached yet is freed now, not refused as full.
  bufFlushUnlatched(logHeadLsn());
  pkAcquireMutex(&dbv->mutex);
  // Nothing to move (no transaction pins the log's tail, as after a restart
  // whose undo pass filled the log): a checkpoint alone may free the log
  // up to its oldest dirty page. It counts as reclaimed only when the
  // truncation point moved into a later segment (freeing one), so a caller's retry loop ends.
  bool checkpointOnly = rc != 0 && dbv->ckptThreadRunning != 0 && dbv->ckptEnabled != 0 && dbv->inRecovery == 0;
  Lsn truncBefore = checkpointOnly ? logGetTruncLsn() : Lsn{0, 0};
  if (rc == 0 || checkpointOnly) {
    TRACE(TR_LOGCOMP, "Tsn=%s waiting for checkpoint to complete after successful log compression.\n",
          TsnText(txn->tsn, t));
    // The checkpoint waited for is one that begins after the pages were
    // written: one in progress now chose its truncation point before them,
    // and its end would leave the log as full as it found it (on a loaded
    // machine, where checkpoints take long, often enough to fail writers).
    const int64_t awaited = dbv->ckptCount + (dbv->ckptInProgress != 0 ? 2 : 1);
    dbv->ckptWanted = 1;
    dbv->ckptCompleted = 0;
    pkSignalCondition(&dbv->ckptWantedCondition);
    while (dbv->ckptCount < awaited && dbv->ckptThreadRunning != 0)
      pkWaitCondition(&dbv->ckptCompletedCondition, &dbv->mutex);
    TRACE(TR_LOGCOMP, "Tsn=%s resumed after checkpoint.\n", TsnText(txn->tsn, t));
    if (checkpointOnly && (DbLsnValue(logGetTruncLsn()) >> 20) > (DbLsnValue(truncBefore) >> 20)) rc = 0;
  }
  DbLatchTxn(txn);
  dbv->logReclaimActive = 0;
  pkBroadcastCondition(&dbv->logReclaimCondition);
  return rc;
}

// ---------------------------------------------------------------------------
// The checkpoint thread
// ---------------------------------------------------------------------------

int DbCheckpointThread(void*) {
  DbVars* dbv = DbAnchor();
  logSetCkptThreadId(pkGetThreadId());
  pkAcquireMutex(&dbv->mutex);
  for (;;) {
    while (dbv->ckptWanted == 0 && dbv->ckptThreadStop == 0)
      pkWaitCondition(&dbv->ckptWantedCondition, &dbv->mutex);
    if (dbv->ckptThreadStop != 0) break;
    dbv->ckptWanted = 0;
    dbv->ckptInProgress = 1;
    while (dbv->logWritesBlocked != 0) pkWaitCondition(&dbv->writesResumedCondition, &dbv->mutex);
    while (dbv->logCompressActive != 0) pkWaitCondition(&dbv->ckptCompletedCondition, &dbv->mutex);
    dbv->ckptLogBytes = 0;
    Checkpoint(dbv);
    pkAcquireMutex(&dbv->mutex);
  }
  dbv->ckptThreadRunning = 0;
  pkBroadcastCondition(&dbv->ckptCompletedCondition);
  pkReleaseMutex(&dbv->mutex);
  return 0;
}

int DbStartCheckpointThread() {
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  dbv->ckptThreadRunning = 1;
  dbv->ckptThreadStop = 0;
  pkReleaseMutex(&dbv->mutex);
  int number = 0;
  if (pkBeginNamedThread(DbCheckpointThread, nullptr, nullptr, &number, "DbCheckpointThread") != 0) {
    pkAcquireMutex(&dbv->mutex);
    dbv->ckptThreadRunning = 0;
    pkReleaseMutex(&dbv->mutex);
    OUT_DIAG("Unable to start the database checkpoint thread.~");
    return -1;
  }
  return 0;
}

void DbStopCheckpointThread() {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return;
  pkAcquireMutex(&dbv->mutex);
  dbv->ckptThreadStop = 1;
  pkSignalCondition(&dbv->ckptWantedCondition);
  while (dbv->ckptThreadRunning != 0) pkWaitCondition(&dbv->ckptCompletedCondition, &dbv->mutex);
  pkReleaseMutex(&dbv->mutex);
}
