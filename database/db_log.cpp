// The database's side of the recovery log: the 56-byte record header, the
// write path of a transaction's records with the undo space account handed
// to the log's reservation, reading a record back (through its moved-record
// map, converting the older header form), reservations for multi-record
// changes, checkpoint and flush requests, the commit and recovery Lsns, the
// quiesce of log writes and the write delay. See database/README.md
// ("Database log records").
#include <cstring>

#include "database/buf.h"
#include "database/db_int.h"
#include "database/lvm.h"
#include "database/ic_engine_int.h"
#include "database/icbits.h"
#include "database/log_int.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/tr.h"

namespace {

constexpr int kFmtTextSize = 256;

// The calls of dbUseLogReserve(1) not yet matched by dbUseLogReserve(0) on
// this thread: above 0, its writes may take the log's reserve.
thread_local int tReserveUse = 0;

// When message 363 was last issued (seconds on the program's clock); words
// changed under the DBV mutex.
int64_t gReserveMessageAt = 0;
bool gReserveMessaged = false;

// The empty segments the log keeps in reserve (mutex held): none in NORMAL
// mode, where the checkpoint frees the log. In ROLLFORWARD mode the room of
// one database backup's own records: its space-map records (440 bytes for
// each 1024 pages), the header page, the volume lists, the checkpoint at
// its end and the volume and id rows of its output, with a quarter
// megabyte to spare, in whole 1 MB segments, and never more than a third of
// the log.
int32_t ReserveSegments(DbVars* dbv) {
  IcVars* icv = IcAnchor();
  if (icv == nullptr || icv->logMode != 2) return 0;
  int64_t bytes = static_cast<int64_t>(dbv->smpCount) * 512 + (256 << 10);
  int32_t segments = static_cast<int32_t>((bytes + (1 << 20) - 1) >> 20);
  LogVars* logv = LogAnchor();
  int32_t most = logv != nullptr ? logv->SegTableSize / 3 : 0;
  if (segments > most) segments = most;
  return segments < 0 ? 0 : segments;
}

// Asks the log for room for the undo account: the ordinary writer keeps the
// reserve, a thread that works for the backup, the start-up or more log
// space may take it. 0, -1, or -2 (only the reserve is left).
int ReserveUndo(DbVars* dbv, int32_t records, HiLo64 bytes) {
  int32_t kept = tReserveUse > 0 ? 0 : ReserveSegments(dbv);
  return logReserveKeeping(records, bytes, kept);
}

// An ordinary write was refused with only the reserve left (mutex held):
// message 363 names the log and the way out, at most once a minute on the
// program's clock while the log stays full.
void ReserveRefused(DbVars*) {
  int64_t now = static_cast<int64_t>(pkNow());
  if (gReserveMessaged && now - gReserveMessageAt < 60) return;
  gReserveMessaged = true;
  gReserveMessageAt = now;
  outMsgf(363, LogUtilPercent());
}

// The log refused the reservation: marks the oldest transaction (NORMAL log
// mode) so that its end asks for a checkpoint. Mutex held.
void NoteLogFull(DbVars* dbv, dbTxnDesc* txn) {
  bool wasWaiting = dbv->logFullWait != 0;
  if (icGetLogMode() == 1 && !wasWaiting) {
    dbv->logFullWait = 1;
    dbTxnDesc* tail = DbTailTxn();
    dbv->logFullTxn = tail != nullptr ? tail : txn;
  }
}

// Reclaims log space for the latched transaction before it asks the log
// for room once more: true when space was reclaimed, or when the log was
// truncated into a later segment since `refusedAt`, the truncation point
// read before the refused reservation (a checkpoint that ended meanwhile,
// such as the one a transaction that found the log full asks for at its
// end, freed it). The mutex is held on entry and on return.
bool Reclaim(DbVars* dbv, dbTxnDesc* txn, Lsn refusedAt) {
  bool reclaimed = ReclaimLogSpace(txn) == 0 || (DbLsnValue(logGetTruncLsn()) >> 20) > (DbLsnValue(refusedAt) >> 20);
  if (reclaimed) {
    pkReleaseMutex(&dbv->mutex);
    logCheckDelay();
    pkAcquireMutex(&dbv->mutex);
  }
  return reclaimed;
}

// While log writes are quiesced (a backup's consistency point), waits for
// them to resume with the transaction unlatched, so that the quiescer sees
// it idle. Mutex held.
void WaitWritesResumed(DbVars* dbv, dbTxnDesc* txn) {
  if (dbv->logWritesBlocked == 0 || dbv->inRecovery != 0) return;
  DbUnlatchTxn(txn);
  while (dbv->logWritesBlocked != 0) {
    pkSignalCondition(&dbv->writersGoneCondition);
    pkWaitCondition(&dbv->writesResumedCondition, &dbv->mutex);
  }
  DbLatchTxn(txn);
}

int TotalLength(const int* lengths, int count) {
  int total = 0;
  for (int i = 0; i < count; ++i) total += lengths[i];
  return total;
}

}  // namespace

// ---------------------------------------------------------------------------
// Headers
// ---------------------------------------------------------------------------

void dbInitLogRecHdr(void* header) {
  auto* h = static_cast<unsigned char*>(header);
  std::memset(h, 0, DB_LOGREC_HDR_SIZE);
  DbPut32(h + DB_LOGREC_OFF_PAGE, 0xFFFFFFFFu);
}

void DbBuildLogRecHdr(unsigned char hdr[DB_LOGREC_HDR_SIZE], int type, int flags, int action, int32_t page,
                      Lsn updtLsn, Lsn undoNextLsn, uint32_t count) {
  dbInitLogRecHdr(hdr);
  hdr[DB_LOGREC_OFF_TYPE] = static_cast<unsigned char>(type);
  hdr[DB_LOGREC_OFF_FLAGS] = static_cast<unsigned char>(flags);
  DbPut16(hdr + DB_LOGREC_OFF_ACTION, static_cast<uint32_t>(action));
  DbPut32(hdr + DB_LOGREC_OFF_PAGE, static_cast<uint32_t>(page));
  DbPutLsn(hdr + DB_LOGREC_OFF_UPDTLSN, updtLsn);
  DbPutLsn(hdr + DB_LOGREC_OFF_UNDONEXTLSN, undoNextLsn);
  DbPut32(hdr + DB_LOGREC_OFF_COUNT, count);
}

// ---------------------------------------------------------------------------
// The write path
// ---------------------------------------------------------------------------

int dbLogWrite(tmTxnDesc* tid, const void* record, int length, Lsn* lsn) {
  const void* pieces[1] = {record};
  int lengths[1] = {length};
  return dbLogWriteV(tid, pieces, lengths, 1, lsn);
}

int dbLogWriteV(tmTxnDesc* tid, const void* const* pieces, const int* lengths, int count, Lsn* lsn) {
  const auto* hdr = static_cast<const unsigned char*>(pieces[0]);
  PK_ASSERT(hdr[0] == DBLOGREC_UPDATE || hdr[0] == DBLOGREC_COMPENSATION, "DBLOG097");
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  dbTxnDesc* txn = DbFindTxnOrAbort(tid, "DBLOG089");
  DbLatchTxn(txn);
  pkReleaseMutex(&dbv->mutex);
  int rc = DbWriteLogRecordV(txn, pieces, lengths, count, lsn);
  pkAcquireMutex(&dbv->mutex);
  DbUnlatchTxn(txn);
  pkReleaseMutex(&dbv->mutex);
  return rc;
}

int DbWriteLogRecord(dbTxnDesc* txn, const void* record, int length, Lsn* lsn) {
  const void* pieces[1] = {record};
  int lengths[1] = {length};
  return DbWriteLogRecordV(txn, pieces, lengths, 1, lsn);
}

int DbWriteLogRecordV(dbTxnDesc* txn, const void* const* pieces, const int* lengths, int count, Lsn* lsn) {
  DbVars* dbv = DbAnchor();
  // The header is completed in place; the caller's first piece is its own.
  auto* hdr = static_cast<unsigned char*>(const_cast<void*>(pieces[0]));
  int total = TotalLength(lengths, count);
  bool needsUndo = (hdr[DB_LOGREC_OFF_FLAGS] & DBLOGREC_UNDO) != 0 && txn->inRollback == 0;

  pkAcquireMutex(&dbv->mutex);
  WaitWritesResumed(dbv, txn);
  txn->logWriter = 1;

  if (needsUndo && txn->logReserve == 0 && txn->backupTxn == 0) {
    for (;;) {
      Lsn truncated = logGetTruncLsn();
      HiLo64 bytes = LLtoI64(static_cast<int64_t>(dbv->undoLogBytes + static_cast<uint64_t>(total)));
      int reserved = ReserveUndo(dbv, dbv->undoLogRecs + 1, bytes);
      if (reserved == 0) break;
      // No log writer while it waits for the reclamation's checkpoint: a
      // backup's consistency point waits for the log writers to go, and
      // checkpoints wait for the consistency point, so a writer that
      // reclaims as one would hold all three for ever.
      txn->logWriter = 0;
      pkSignalCondition(&dbv->writersGoneCondition);
      bool reclaimed = Reclaim(dbv, txn, truncated);
      WaitWritesResumed(dbv, txn);
      txn->logWriter = 1;
      if (reclaimed) continue;
      if (reserved == -2) ReserveRefused(dbv);
      txn->logWriter = 0;
      NoteLogFull(dbv, txn);
      pkSignalCondition(&dbv->writersGoneCondition);
      pkReleaseMutex(&dbv->mutex);
      return 2;
    }
    // The log had room for the undo account again.
    dbv->logFullWait = 0;
    dbv->logFullTxn = nullptr;
  }

  if (needsUndo) {
    txn->undoLogRecs += 1;
    txn->undoLogBytes += total;
    dbv->undoLogRecs += 1;
    dbv->undoLogBytes += static_cast<uint64_t>(total);
  }
  hdr[DB_LOGREC_OFF_FLAGS] |= DBLOGREC_NEWHDR;
  DbPut16(hdr + DB_LOGREC_OFF_VERSION, 1);
  DbPutLsn(hdr + DB_LOGREC_OFF_PREVLSN, txn->lastLsn);
  DbPutTsn(hdr + DB_LOGREC_OFF_TSN, txn->tsn);
  int32_t delay = dbv->txnDelayTime;
  // The delay slows the writers that follow the oldest transaction, so that
  // it can end and the log be freed behind it. The oldest transaction that
  // wrote to the log holds the log's tail: delayed itself (300 ms a record
  // in the top band), it could not end, and the log stayed full.
  if (delay > 0 && DbTailTxn() == txn) delay = 0;
  pkReleaseMutex(&dbv->mutex);

  // A rollback gives log space back: its compensations are never delayed
  // (at the high delay band a large rollback would otherwise take hours
  // while the log stays full).
  if (delay > 0 && txn->backupTxn == 0 && txn->inRollback == 0) {
    pkYieldThread();
    pkDelayThread(delay);
  }

  Lsn written{0, 0};
  if (logWriteV(LOG_OWNER_DB, pieces, lengths, count, total, &written) != 0) {
    // No log is mounted: nothing was written, the accounts go back.
    pkAcquireMutex(&dbv->mutex);
    if (needsUndo) {
      txn->undoLogRecs -= 1;
      txn->undoLogBytes -= total;
      dbv->undoLogRecs -= 1;
      dbv->undoLogBytes -= static_cast<uint64_t>(total);
    }
    txn->logWriter = 0;
    pkSignalCondition(&dbv->writersGoneCondition);
    pkReleaseMutex(&dbv->mutex);
    return 2;
  }
  if (TR_ENABLED(TR_DBLOG)) DbTrLogRecordV(written, pieces, lengths, count, 1);
  if (logIsLoggingOff() == 0 && (hdr[DB_LOGREC_OFF_FLAGS] & DBLOGREC_REDO) != 0) {
    Lsn updt = DbRecUpdtLsn(hdr);
    if (DbCmpLsn(written, updt) < 0)
      pkLogicAbort("CmpLsn( *pageLsnP, hdrP->updtLsn ) != LESSTHAN", __FILE__, __LINE__, "DBLOG666");
  }

  pkAcquireMutex(&dbv->mutex);
  txn->lastLsn = written;
  txn->maxLsn = written;
  if (DbLsnIsZero(txn->minLsn)) txn->minLsn = written;
  if (txn->totLogRecs == 0) dbv->updateTxnCount += 1;
  txn->logWriter = 0;
  if (dbv->logWritesBlocked != 0) pkSignalCondition(&dbv->writersGoneCondition);
  dbv->ckptLogBytes += total;
  txn->totLogBytes += total;
  txn->totLogRecs += 1;
  if (dbv->ckptEnabled != 0 && dbv->ckptLogBytes > dbv->ckptInterval) {
    dbv->ckptWanted = 1;
    pkSignalCondition(&dbv->ckptWantedCondition);
  }
  pkReleaseMutex(&dbv->mutex);
  if (lsn != nullptr) *lsn = written;
  return 0;
}

void DbReserveUndoAccount(DbVars* dbv) {
  logReserve(dbv->undoLogRecs, LLtoI64(static_cast<int64_t>(dbv->undoLogBytes)));
}

// ---------------------------------------------------------------------------
// Reading and converting
// ---------------------------------------------------------------------------

int DbReadLogRecord(dbTxnDesc* txn, Lsn lsn, unsigned char* record) {
  DbLsnMap* moved = FindRemap(txn, lsn);
  Lsn at = moved != nullptr ? moved->newLsn : lsn;
  int owner = 0;
  int length = 0;
  int rc = logRead(at, record, DB_LOGREC_MAX, &owner, &length);
  PK_ASSERT(rc == 0, "DBLOG077");
  PK_ASSERT(owner == LOG_OWNER_DB, "DBLOG078");
  length = DbConvertOldLogRecord(lsn, record, length);
  if (TR_ENABLED(TR_DBLOG)) DbTrLogRecord(lsn, record, length, 0);
  return length;
}

int DbConvertOldLogRecord(Lsn lsn, unsigned char* record, int length) {
  if (length < 1) return length;
  int type = record[0];
  if (type != DBLOGREC_UPDATE && type != DBLOGREC_COMPENSATION && type != DBLOGREC_END && type != DBLOGREC_ENDNTA)
    return length;
  if (length >= 2 && (record[1] & DBLOGREC_NEWHDR) != 0) return length;
  if (TR_ENABLED(TR_DBLOG)) {
    char text[32];
    TrPrintf(__FILE__, __LINE__, "Converting old-format log record with LSN = %s\n", logPrtLsn(lsn, text));
  }
  // The old header lies in the first 40 bytes; a shorter record keeps zeroes
  // in the fields it lacks.
  unsigned char old[DB_LOGREC_MAX];
  std::memset(old, 0, DB_OLD_LOGREC_HDR_SIZE);
  int copy = length < DB_LOGREC_MAX ? length : DB_LOGREC_MAX;
  std::memcpy(old, record, static_cast<size_t>(copy));
  int body = copy > DB_OLD_LOGREC_HDR_SIZE ? copy - DB_OLD_LOGREC_HDR_SIZE : 0;
  if (body > DB_LOGREC_MAX - DB_LOGREC_HDR_SIZE) body = DB_LOGREC_MAX - DB_LOGREC_HDR_SIZE;
  std::memset(record, 0, DB_LOGREC_HDR_SIZE);
  record[DB_LOGREC_OFF_TYPE] = old[0];
  record[DB_LOGREC_OFF_FLAGS] = static_cast<unsigned char>(old[1] | DBLOGREC_NEWHDR);
  DbPut16(record + DB_LOGREC_OFF_VERSION, 1);
  std::memcpy(record + DB_LOGREC_OFF_TSN, old + 24, 12);
  std::memcpy(record + DB_LOGREC_OFF_ACTION, old + 2, 2);
  std::memcpy(record + DB_LOGREC_OFF_PAGE, old + 4, 4);
  std::memcpy(record + DB_LOGREC_OFF_PREVLSN, old + 8, 8);
  std::memcpy(record + DB_LOGREC_OFF_UNDONEXTLSN, old + 16, 8);
  std::memcpy(record + DB_LOGREC_OFF_COUNT, old + 36, 4);
  if (body > 0) std::memcpy(record + DB_LOGREC_HDR_SIZE, old + DB_OLD_LOGREC_HDR_SIZE, static_cast<size_t>(body));
  return DB_LOGREC_HDR_SIZE + body;
}

void DbTrLogRecord(Lsn lsn, const unsigned char* record, int length, int written) {
  char lsnText[32];
  char text[kFmtTextSize];
  TrPrintf(__FILE__, __LINE__, "%sLsn=%s, %s\n", written != 0 ? "(DBLWR) " : "(DBLRD) ", logPrtLsn(lsn, lsnText),
           DbFmtLogRecord(record, length, text));
}

void DbTrLogRecordV(Lsn lsn, const void* const* pieces, const int* lengths, int count, int written) {
  unsigned char joined[DB_LOGREC_MAX];
  int at = 0;
  for (int i = 0; i < count && at < DB_LOGREC_MAX; ++i) {
    int n = lengths[i] < DB_LOGREC_MAX - at ? lengths[i] : DB_LOGREC_MAX - at;
    std::memcpy(joined + at, pieces[i], static_cast<size_t>(n));
    at += n;
  }
  DbTrLogRecord(lsn, joined, at, written);
}

void DbDeleteMappedLsns(dbTxnDesc* txn) {
  while (txn->lsnMapList != nullptr) {
    DbLsnMap* m = txn->lsnMapList;
    txn->lsnMapList = m->next;
    PK_FREE(m);
  }
}

// ---------------------------------------------------------------------------
// Reservations
// ---------------------------------------------------------------------------

int dbLogReserve(tmTxnDesc* tid) {
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  dbTxnDesc* txn = DbFindTxnOrAbort(tid, "DBLOG019");
  if (txn->inRollback != 0) {
    pkReleaseMutex(&dbv->mutex);
    return 0;
  }
  DbLatchTxn(txn);
  for (;;) {
    Lsn truncated = logGetTruncLsn();
    HiLo64 bytes = LLtoI64(static_cast<int64_t>(dbv->undoLogBytes + dbv->logReservePerTxn));
    int reserved = ReserveUndo(dbv, dbv->undoLogRecs, bytes);
    if (reserved == 0) {
      txn->logReserve += 1;
      dbv->logReserve += 1;
      dbv->undoLogBytes += dbv->logReservePerTxn;
      DbUnlatchTxn(txn);
      dbv->logFullWait = 0;
      dbv->logFullTxn = nullptr;
      pkReleaseMutex(&dbv->mutex);
      logCheckDelay();
      return 0;
    }
    if (Reclaim(dbv, txn, truncated)) continue;
    if (reserved == -2) ReserveRefused(dbv);
    DbUnlatchTxn(txn);
    NoteLogFull(dbv, txn);
    pkReleaseMutex(&dbv->mutex);
    return 2;
  }
}

void dbLogRelease(tmTxnDesc* tid) {
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  dbTxnDesc* txn = DbFindTxnOrAbort(tid, "DBLOG010");
  if (txn->inRollback == 0) {
    PK_ASSERT(txn->logReserve > 0, "DBLOG011");
    PK_ASSERT(dbv->logReserve > 0, "DBLOG012");
    txn->logReserve -= 1;
    dbv->logReserve -= 1;
    dbv->undoLogBytes -= dbv->logReservePerTxn;
  }
  pkReleaseMutex(&dbv->mutex);
}

// ---------------------------------------------------------------------------
// Checkpoints, flushes, commit and recovery Lsns
// ---------------------------------------------------------------------------

void dbForceCkpt() {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return;
  pkAcquireMutex(&dbv->mutex);
  dbv->ckptWanted = 1;
  dbv->ckptCompleted = 0;
  pkSignalCondition(&dbv->ckptWantedCondition);
  pkReleaseMutex(&dbv->mutex);
}

void dbForceWaitCkpt() {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return;
  pkAcquireMutex(&dbv->mutex);
  while (dbv->ckptInProgress != 0) pkWaitCondition(&dbv->ckptCompletedCondition, &dbv->mutex);
  dbv->ckptWanted = 1;
  dbv->ckptCompleted = 0;
  pkSignalCondition(&dbv->ckptWantedCondition);
  while (dbv->ckptCompleted == 0) pkWaitCondition(&dbv->ckptCompletedCondition, &dbv->mutex);
  pkReleaseMutex(&dbv->mutex);
}

void dbForceFlush() {
  if (DbAnchor() == nullptr) return;
  char text[32];
  Lsn head = logHeadLsn();
  TRACE(TR_DBLOG, "Forcing buffer pool full flush, lsn=%s.\n", logPrtLsn(head, text));
  bufFullFlush(head);
  TRACE(TR_DBLOG, "Full buffer pool flush complete for lsn=%s.\n", logPrtLsn(head, text));
  TRACE(TR_DBLOG, "Current logHeadLsn=%s\n", logPrtLsn(logHeadLsn(), text));
}

void dbFindCommitLsn(Lsn* lsn) {
  *lsn = logHeadLsn();
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return;
  pkAcquireMutex(&dbv->mutex);
  dbTxnDesc* tail = DbTailTxn();
  if (tail != nullptr && DbCmpLsn(tail->minLsn, *lsn) < 0) *lsn = tail->minLsn;
  pkReleaseMutex(&dbv->mutex);
}

int dbFormatRecoveryLsn(Lsn* lsn) {
  unsigned char record[4] = {DBLOGREC_BEGINCKPT, 0, 0, 0};
  return logWrite(LOG_OWNER_DB, record, sizeof(record), lsn) == 0 ? 0 : -1;
}

int dbSetRecoveryLsn() {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return -1;
  Lsn lsn{0, 0};
  if (dbFormatRecoveryLsn(&lsn) != 0) {
    OUT_DIAG("Error writing database restart record.~");
    return -1;
  }
  pkAcquireMutex(&dbv->mutex);
  AcquireXLatch(&dbv->restartLatch, &dbv->mutex);
  Lsn old = dbv->restart.ckptLsn;
  dbv->restart.ckptLsn = lsn;
  pkReleaseMutex(&dbv->mutex);
  int rc = DbWriteRestartRecord();
  pkAcquireMutex(&dbv->mutex);
  // A record that did not reach the volume leaves the old recovery Lsn in
  // force, in memory as on the volume.
  if (rc != 0) dbv->restart.ckptLsn = old;
  ReleaseXLatch(&dbv->restartLatch);
  pkReleaseMutex(&dbv->mutex);
  if (rc != 0) {
    OUT_DIAG("Error writing database restart record.~");
    return -1;
  }
  return 0;
}

int dbLogRecordsMoved() {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return 0;
  pkAcquireMutex(&dbv->mutex);
  int moved = DbCompressedTxn() != nullptr ? 1 : 0;
  pkReleaseMutex(&dbv->mutex);
  return moved;
}

// ---------------------------------------------------------------------------
// Quiesce of log writes and the write delay
// ---------------------------------------------------------------------------

void dbQuiesceLogWrites() {
  DbVars* dbv = DbAnchor();
  while (dbv->ckptInProgress != 0) pkWaitCondition(&dbv->ckptCompletedCondition, &dbv->mutex);
  dbv->logWritesBlocked = 1;
  while (DbUpdateTxn() != nullptr) pkWaitCondition(&dbv->writersGoneCondition, &dbv->mutex);
}

void dbResumeLogWrites() {
  DbVars* dbv = DbAnchor();
  dbv->logWritesBlocked = 0;
  pkBroadcastCondition(&dbv->writesResumedCondition);
}

int dbSetLogWriteDelay(int32_t milliseconds) {
  if (static_cast<uint32_t>(milliseconds) > 1000) {
    OUT_DIAG("Invalid delay %d specified.\n", milliseconds);
    return -1;
  }
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return 0;
  pkAcquireMutex(&dbv->mutex);
  dbv->txnDelayTime = milliseconds;
  pkReleaseMutex(&dbv->mutex);
  return 0;
}

// ---------------------------------------------------------------------------
// The log's reserve
// ---------------------------------------------------------------------------

void dbUseLogReserve(int use) {
  if (use != 0)
    ++tReserveUse;
  else if (tReserveUse > 0)
    --tReserveUse;
}


int dbReportLogReserve() {
  DbVars* dbv = DbAnchor();
  LogVars* logv = LogAnchor();
  if (dbv == nullptr || logv == nullptr) return 0;
  pkAcquireMutex(&dbv->mutex);
  int32_t kept = ReserveSegments(dbv);
  pkAcquireMutex(&logv->mutex);
  bool reached = kept > 0 && logv->EmptySegs <= 2 + kept;
  pkReleaseMutex(&logv->mutex);
  if (reached) ReserveRefused(dbv);
  pkReleaseMutex(&dbv->mutex);
  return reached ? 1 : 0;
}
