// Restart recovery: the analysis, redo and undo passes over the recovery
// log at the server role's start-up, the names of the record types and
// actions with the formatters of the log trace, and the one-line formatter
// of a database log record. See database/README.md ("Restart recovery").
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "database/bv.h"
#include "database/buf.h"
#include "database/db_int.h"
#include "database/lvm.h"
#include "database/lvm_io.h"
#include "database/icbits.h"
#include "kernel/out.h"
#include "kernel/tr.h"

namespace {

constexpr int kFmtTextSize = 256;

// Record type names, indexed by the record's type; a type beyond the table
// is "Unknown".
const char* const kTypeNames[] = {"Unknown",  "Update",    "Compensation", "Prepare",     "End",
                                  "EndNTA",   "BeginCkpt", "EndCkpt",      "Trans",       "LsnMap",
                                  "DeallocPage", "DirtyPage", "ImageCopySeries", "ImageCopyVolume"};
constexpr int kTypeCount = static_cast<int>(sizeof(kTypeNames) / sizeof(kTypeNames[0]));

char* LsnText(Lsn lsn, char* buffer) { return logPrtLsn(lsn, buffer); }
char* TsnText(const Tsn& tsn, char* buffer) { return tmPrtTsn(tsn.node, tsn.high, tsn.low, buffer); }

// Recovery cannot go on: the process ends (pkAbort returns only while a stop
// is already under way).
[[noreturn]] void Fatal(const char* code) {
  pkAbort(code);
  std::abort();
}

// The descriptor the analysis found last (the records of a transaction
// mostly come in a row), forgotten with any descriptor it ends.
dbTxnDesc* gLastTxn = nullptr;

// The transaction of a record found in the log, created (resurrected in the
// transaction manager) when the table does not hold it yet.
dbTxnDesc* FindOrResurrect(const Tsn& tsn, const char* code, bool* created) {
  DbVars* dbv = DbAnchor();
  *created = false;
  if (gLastTxn != nullptr && gLastTxn->tsn.node == tsn.node && gLastTxn->tsn.high == tsn.high &&
      gLastTxn->tsn.low == tsn.low)
    return gLastTxn;
  pkAcquireMutex(&dbv->mutex);
  dbTxnDesc* txn = DbFindTxn(tsn);
  pkReleaseMutex(&dbv->mutex);
  if (txn != nullptr) return gLastTxn = txn;
  tmTxnDesc* tid = nullptr;
  if (tmResurrect(tsn.node, tsn.high, tsn.low, &tid) != 0 || tid == nullptr) {
    OUT_DIAG("Insufficient memory to resurrect transaction during restart-recovery.~");
    Fatal(code);
  }
  pkAcquireMutex(&dbv->mutex);
  txn = DbInsertTxn(tid);
  txn->state = 2;
  pkReleaseMutex(&dbv->mutex);
  *created = true;
  return gLastTxn = txn;
}

// Ends a transaction found complete or fully undone: its map and pending
// frees dropped, the transaction manager's side ended, the descriptor gone.
void ForgetTxn(dbTxnDesc* txn) {
  DbVars* dbv = DbAnchor();
  gLastTxn = nullptr;
  DbDeleteMappedLsns(txn);
  DbAbortDealloc(txn, 0);
  tmTxnDesc* tid = txn->tid;
  pkAcquireMutex(&dbv->mutex);
  txn->logReserve = 0;
  txn->pageReserve = 0;
  txn->savePointNum = 0;
  DbDeleteTxn(txn);
  pkReleaseMutex(&dbv->mutex);
  if (tid != nullptr) tmEnd(tid);
}

Lsn MaxLsn(Lsn a, Lsn b) { return DbCmpLsn(a, b) >= 0 ? a : b; }

// The recovery Lsn of a record's page in the dirty pages set, as the
// analysis of the record left it.
struct PageInSet {
  bool known = false;
  Lsn recLsn{0, 0};
};

// The page of an update or compensation enters the recovery dirty pages set.
void NoteDirty(const unsigned char* record, Lsn lsn, int32_t capacity, PageInSet* seen) {
  int32_t page = DbRecPage(record);
  Lsn held{0, 0};
  if (page < 0 || page >= capacity) return;
  if (bufTestDirtyPage(static_cast<uint32_t>(page), &held) == 0) {
    bufAddDirtyPage(static_cast<uint32_t>(page), lsn);
    held = lsn;
  }
  if (seen != nullptr) *seen = PageInSet{true, held};
}

// A checkpointed transaction (Trans record, 40 bytes: type, flags, state,
// zero, tsn at 4, lastLsn 16, minLsn 24, maxLsn 32).
void LoadTrans(const unsigned char* record, int length) {
  if (length < DB_TRANS_RECORD_SIZE) Fatal("DBLOG3871");
  bool created = false;
  dbTxnDesc* txn = FindOrResurrect(DbGetTsn(record + 4), "DBLOG3871", &created);
  txn->inRollback = 1;
  txn->state = record[2];
  txn->lastLsn = DbGetLsn(record + 16);
  txn->undoNextLsn = txn->lastLsn;
  txn->minLsn = DbGetLsn(record + 24);
  txn->maxLsn = DbGetLsn(record + 32);
}

// What the analysis pass reads of a record: of an update or a compensation
// in the current header form only the header, whose fields are all it
// uses (the page images and row changes of their bodies are the redo's);
// all of every other record, and all while the log trace shows records.
int AnalysisCopy(int owner, const unsigned char* body, int length) {
  if (owner == LOG_OWNER_TM || length < DB_LOGREC_HDR_SIZE || TR_ENABLED(TR_DBLOG)) return length;
  int type = body[DB_LOGREC_OFF_TYPE];
  if (type != DBLOGREC_UPDATE && type != DBLOGREC_COMPENSATION) return length;
  return (body[DB_LOGREC_OFF_FLAGS] & DBLOGREC_NEWHDR) != 0 ? DB_LOGREC_HDR_SIZE : length;
}

// The analysis of one database record (converted already) read at `lsn`.
// In the one forward pass (`redoing`), a DirtyPage record of a later
// checkpoint enters only a page the set does not hold: a page already in it
// may have been redone from its recovery Lsn in this pass, and a later start
// point would pass over records its frame does not hold yet. `seen` gets
// the recovery Lsn of the record's page when the analysis entered or found
// the page in the set (the redo need not look it up again).
void AnalyseRecord(Lsn lsn, const unsigned char* record, int length, bool redoing, PageInSet* seen) {
  DbVars* dbv = DbAnchor();
  char a[32], t[TM_TSN_TEXT_SIZE];
  int type = length > 0 ? DbRecType(record) : 0;
  if (length >= 2 && (DbRecFlags(record) & DBLOGREC_MOVED) != 0 &&
      (type == DBLOGREC_UPDATE || type == DBLOGREC_COMPENSATION || type == DBLOGREC_ENDNTA)) {
    TRACE(TR_DBTXN, "ANAL: skipping Moved Lsn=%s during log analysis pass.\n", LsnText(lsn, a));
    return;
  }
  dbTxnDesc* txn = nullptr;
  if (type == DBLOGREC_UPDATE || type == DBLOGREC_COMPENSATION || type == DBLOGREC_END ||
      type == DBLOGREC_ENDNTA || type == DBLOGREC_DEALLOCPAGE) {
    bool headed = type != DBLOGREC_DEALLOCPAGE;
    if (length < (headed ? DB_LOGREC_HDR_SIZE : DB_DEALLOC_LIST_RECORD_SIZE)) {
      OUT_DIAG("Unknown log record type read during analysis pass; type=%.2X~", type);
      Fatal("DBTXN091");
    }
    bool created = false;
    txn = FindOrResurrect(DbRecTsn(record), "DBREC8911", &created);
    if (created) {
      txn->inRollback = 1;
      txn->minLsn = txn->maxLsn = txn->lastLsn = lsn;
      txn->undoNextLsn = headed ? DbRecPrevLsn(record) : Lsn{0, 0};
      TRACE(TR_DBTXN, "ANAL: Tid %s inserted in txn table during analysis pass.\n", TsnText(txn->tsn, t));
    }
  }
  // Frees listed by a record before this one commit only through an
  // EndNTA that follows them directly.
  if (type == DBLOGREC_UPDATE || type == DBLOGREC_COMPENSATION || type == DBLOGREC_ENDNTA)
    DbSettleListedDeallocs(txn, type == DBLOGREC_ENDNTA);
  switch (type) {
    case DBLOGREC_UPDATE:
      txn->lastLsn = lsn;
      txn->maxLsn = MaxLsn(txn->maxLsn, lsn);
      if ((DbRecFlags(record) & DBLOGREC_UNDO) != 0) txn->undoNextLsn = lsn;
      if ((DbRecFlags(record) & DBLOGREC_REDO) != 0) NoteDirty(record, lsn, dbv->restart.capacity, seen);
      if (DbRecAction(record) == DB_ACTION_DEALLOCPAGE) {
        if (!((DbRecFlags(record) & DBLOGREC_REDO) != 0 && (DbRecFlags(record) & DBLOGREC_UNDO) == 0))
          pkLogicAbort("(logRecP->flags & DBLOGREC_REDO) && !(logRecP->flags & DBLOGREC_UNDO)", __FILE__,
                       __LINE__, "DBREC068");
        DbDiscardDeallocPage(txn, static_cast<uint32_t>(DbRecPage(record)) + DbRecCount(record));
      }
      break;
    case DBLOGREC_COMPENSATION:
      txn->lastLsn = lsn;
      txn->maxLsn = MaxLsn(txn->maxLsn, lsn);
      txn->undoNextLsn = DbRecUndoNextLsn(record);
      NoteDirty(record, lsn, dbv->restart.capacity, seen);
      break;
    case DBLOGREC_END:
      TRACE(TR_DBTXN, "Anal: Tid %s deleted from txn table during analysis pass.\n", TsnText(txn->tsn, t));
      ForgetTxn(txn);
      break;
    case DBLOGREC_ENDNTA:
      txn->lastLsn = lsn;
      txn->maxLsn = MaxLsn(txn->maxLsn, lsn);
      txn->undoNextLsn = DbRecUndoNextLsn(record);
      break;
    case DBLOGREC_TRANS:
      LoadTrans(record, length);
      break;
    case DBLOGREC_LSNMAP:
      if (length < DB_LSNMAP_RECORD_SIZE) Fatal("DBTXN091");
      DbLoadLsnMap(record);
      break;
    case DBLOGREC_DEALLOCPAGE:
      DbLoadDeallocPage(record);
      break;
    case DBLOGREC_DIRTYPAGE:
      if (length < BUF_DIRTY_PAGE_RECORD_SIZE) Fatal("DBTXN091");
      if (!redoing || bufTestDirtyPage(DbGet32(record + 4), nullptr) == 0)
        bufLoadDirtyPage(record, static_cast<uint32_t>(dbv->restart.capacity));
      break;
    case DBLOGREC_BEGINCKPT:
    case DBLOGREC_ENDCKPT:
    case DBLOGREC_IMAGECOPYSERIES:
    case DBLOGREC_IMAGECOPYVOLUME:
      break;
    default:
      OUT_DIAG("Unknown log record type read during analysis pass; type=%.2X~", type);
      Fatal("DBTXN091");
  }
}

// Restart recovery reads the log once unless a test asks for the two passes;
// the passes the last recovery made.
bool gTwoPassesForTest = false;
int gLastPasses = 0;

// The salvage start and the pages its recovery left out (read and written
// by the start-up's thread only).
bool gSalvage = false;
std::set<uint32_t> gSkippedPages;

// In a salvage start, a page that failed its read check: recorded and
// reported once; true when it is to be left out.
bool SkipDamagedPage(uint32_t addr) {
  if (!gSalvage) return false;
  if (gSkippedPages.insert(addr).second) {
    char volume[256];
    bufVolumeOfPage(addr, volume, sizeof volume);
    outMsgf(29121, addr, volume);
  }
  return true;
}

// The analysis pass from ckptLsn. With `toCheckpointEnd`, it stops after
// the EndCkpt of the checkpoint that begins at ckptLsn and answers true
// with that record's Lsn in *ckptEnd: the dirty page set then holds every
// page whose recovery Lsn lies before ckptLsn, and the rest of the analysis
// is done by the redo's forward pass. It reads to the head and answers
// false when the range does not begin with a checkpoint that ends before
// another begins (the marker of a fresh database, say).
bool AnalysisPass(unsigned char* record, bool toCheckpointEnd, Lsn* ckptEnd) {
  DbVars* dbv = DbAnchor();
  char a[32];
  outMsgf(353);
  TRACE(TR_DBTXN, "ANAL: Log Analysis pass started from ckptLsn=%s\n", LsnText(dbv->restart.ckptLsn, a));
  // Up to the checkpoint's end the pass reads a few pages, in small batches
  // of its own: no reader ahead of it to start or to wait for at its end,
  // and no run of pages left in the page cache ahead of the redo, whose read
  // of the log's file from its own start (before the checkpoint, as a rule)
  // would have to step over them. Past a range that turns out not to begin
  // with the checkpoint, the pass reads to the head, and reads ahead from
  // there on.
  bool ahead = !toCheckpointEnd;
  if (ahead)
    logOpenScanAhead(dbv->restart.ckptLsn, logHeadLsn());
  else
    logOpenScanFew(dbv->restart.ckptLsn, logHeadLsn());
  bool first = true;
  bool stopped = false;
  Lsn lsn{0, 0};
  for (;;) {
    if (!ahead && !toCheckpointEnd) {
      uint64_t after = DbLsnValue(lsn) + 1;  // past the record read last
      logReopenScanAhead(Lsn{static_cast<uint32_t>(after), static_cast<uint32_t>(after >> 32)}, logHeadLsn());
      ahead = true;
    }
    int owner = 0, length = 0;
    if (logReadNextPart(record, DB_LOGREC_MAX, AnalysisCopy, &owner, &length, &lsn) != 0) break;
    if (owner == LOG_OWNER_TM) {
      tmAnalysis(record);
      toCheckpointEnd = toCheckpointEnd && !first;
      first = false;
      continue;
    }
    length = DbConvertOldLogRecord(lsn, record, length);
    if (TR_ENABLED(TR_DBLOG)) DbTrLogRecord(lsn, record, length, 0);
    AnalyseRecord(lsn, record, length, false, nullptr);
    if (toCheckpointEnd) {
      int type = length > 0 ? DbRecType(record) : 0;
      bool begins = type == DBLOGREC_BEGINCKPT;
      if (first ? !begins || DbCmpLsn(lsn, dbv->restart.ckptLsn) != 0 : begins) {
        toCheckpointEnd = false;
      } else if (type == DBLOGREC_ENDCKPT) {
        *ckptEnd = lsn;
        stopped = true;
        break;
      }
    }
    first = false;
  }
  // Stopped at the checkpoint's end, the scan stays open for the redo,
  // which begins at that end or before it: where it begins in the batch the
  // scan holds, it goes on from there without reading that batch again.
  if (!stopped) logCloseScan();
  if (!stopped) TRACE(TR_DBTXN, "ANAL: Log Analysis pass complete.\n");
  return stopped;
}

// What restart recovery changed: records redone, transactions rolled back.
int gRecoveryWork = 0;

// The redo of one database record (converted already) read at `lsn`:
// true, or false after message 7871 when its page failed its read check
// (no mirror copy held it sound): its records cannot be applied to it.
// `seen`: what the record's analysis found of its page in the set.
bool RedoRecord(Lsn lsn, unsigned char* record, int length, const PageInSet& seen) {
  DbVars* dbv = DbAnchor();
  char a[32], b[32], c[32];
  if (length < DB_LOGREC_HDR_SIZE) return true;
  int type = DbRecType(record);
  if (type != DBLOGREC_UPDATE && type != DBLOGREC_COMPENSATION && type != DBLOGREC_ENDNTA) return true;
  if ((DbRecFlags(record) & DBLOGREC_MOVED) != 0) {
    TRACE(TR_DBTXN, "REDO: skipping Moved Lsn=%s.\n", LsnText(lsn, a));
    return true;
  }
  if (type == DBLOGREC_ENDNTA || (DbRecFlags(record) & DBLOGREC_REDO) == 0) return true;
  int32_t page = DbRecPage(record);
  Lsn recLsn{0, 0};
  if (page < 0 || page >= dbv->restart.capacity) {
    // A page outside the database is never in the set; one that is would
    // be a record the database cannot hold.
    if (page >= 0 && bufTestDirtyPage(static_cast<uint32_t>(page), &recLsn) == 1)
      pkLogicAbort("(int32) logRecP->page < DBV->restart.capacity", __FILE__, __LINE__, "DBREC105");
    return true;
  }
  uint32_t addr = static_cast<uint32_t>(page);
  if (seen.known)
    recLsn = seen.recLsn;
  else if (bufTestDirtyPage(addr, &recLsn) != 1)
    return true;
  if (DbCmpLsn(lsn, recLsn) < 0) return true;
  const DbActionEntry* row = DbActionRow(DbRecAction(record));
  if (row == nullptr || row->redo == nullptr)
    pkLogicAbort("actionTable[ logRecP->action ].redo != NULL", __FILE__, __LINE__, "DBREC107");
  if (DbRecAction(record) == DB_ACTION_INITPAGE) {
    TRACE(TR_DBTXN, "REDO: Page=%d will have Lsn=%s after format.\n", page, LsnText(lsn, a));
    auto* frame = static_cast<unsigned char*>(bufLatch(addr, BUF_LATCH_NEW));
    row->redo(record, length, frame);
    DbPageSetPageLsn(frame, lsn);
    bufUnlatch(addr, 1);
    return true;
  }
  if (gSkippedPages.count(addr) != 0) return true;
  auto* frame = static_cast<unsigned char*>(bufLatchChecked(addr, BUF_LATCH_EXCLUSIVE));
  if (frame == nullptr) {
    if (SkipDamagedPage(addr)) return true;
    char volume[256];
    bufVolumeOfPage(addr, volume, sizeof volume);
    outMsgf(7871, addr, volume);
    return false;
  }
  Lsn pageLsn = DbPageGetPageLsn(frame);
  TRACE(TR_DBTXN, "REDO: Page=%d has Lsn=%s on disk.\n", page, LsnText(pageLsn, a));
  if (DbCmpLsn(pageLsn, lsn) >= 0) {
    TRACE(TR_DBTXN, "REDO: Page=%d already has Lsn=%s applied.\n", page, LsnText(lsn, a));
    uint64_t next = DbLsnValue(pageLsn) + 1;
    bufUpdateDirtyPage(addr, Lsn{static_cast<uint32_t>(next), static_cast<uint32_t>(next >> 32)});
    bufUnlatch(addr, 0);
    return true;
  }
  TRACE(TR_DBTXN, "REDO: Redo of page=%d by Lsn=%s\n", page, LsnText(lsn, a));
  Lsn updt = DbRecUpdtLsn(record);
  if (!DbLsnIsZero(updt) && DbCmpLsn(updt, pageLsn) != 0) {
    OUT_DIAG("Error applying update to database page %ld; Page Lsn = %s, Log Record Update Lsn = %s.~",
             static_cast<long>(page), LsnText(pageLsn, b), LsnText(updt, c));
    Fatal("DBREC106");
  }
  row->redo(record, length, frame);
  DbPageSetPageLsn(frame, lsn);
  bufUnlatch(addr, 1);
  ++gRecoveryWork;
  return true;
}

// Redo of the records from the lowest recLsn of the dirty pages: true, or
// false after message 7871. With `analyseAfter`, the analysis of every
// record past that Lsn (the checkpoint's end) is done in the same forward
// pass, each record analysed before it is redone: the redo starts at the
// checkpoint's end at the latest, so the log is read once. A record's redo
// needs of the analysis only the dirty page set, and at its turn the set
// already holds its page from the record's own analysis; a later record
// cannot take the page out or move its recovery Lsn (a later checkpoint's
// DirtyPage record enters only pages it does not hold). What is applied is
// decided by the page Lsns, as in the separate passes.
bool RedoPass(unsigned char* record, bool analyseAfter, Lsn ckptEnd) {
  DbVars* dbv = DbAnchor();
  char a[32];
  outMsgf(354);
  Lsn redoLsn = bufMinDirtyLsn();
  if (analyseAfter && DbCmpLsn(ckptEnd, redoLsn) < 0) redoLsn = ckptEnd;
  TRACE(TR_DBTXN, "REDO: Redo Log Pass started: Redo LSN=%s\n", LsnText(redoLsn, a));
  // After an analysis stopped at the checkpoint's end its scan is still
  // open: the redo goes on from it where it holds redoLsn's page.
  if (analyseAfter)
    logReopenScanAhead(redoLsn, logHeadLsn());
  else
    logOpenScanAhead(redoLsn, logHeadLsn());
  bool sound = true;
  for (;;) {
    int owner = 0, length = 0;
    Lsn lsn{0, 0};
    if (logReadNext(record, DB_LOGREC_MAX, &owner, &length, &lsn) != 0) break;
    bool analyse = analyseAfter && DbCmpLsn(lsn, ckptEnd) > 0;
    if (owner == LOG_OWNER_TM) {
      if (analyse) tmAnalysis(record);
      continue;
    }
    length = DbConvertOldLogRecord(lsn, record, length);
    if (TR_ENABLED(TR_DBLOG)) DbTrLogRecord(lsn, record, length, 0);
    PageInSet seen;
    if (analyse) AnalyseRecord(lsn, record, length, true, &seen);
    if (!RedoRecord(lsn, record, length, seen)) {
      sound = false;
      break;
    }
  }
  logCloseScan();
  if (!sound) return false;
  if (analyseAfter) TRACE(TR_DBTXN, "ANAL: Log Analysis pass complete.\n");
  pkAcquireMutex(&dbv->mutex);
  dbv->ckptEnabled = 1;
  pkReleaseMutex(&dbv->mutex);
  TRACE(TR_DBTXN, "Log Redo pass complete.\n");
  return true;
}

// The End record of a transaction that the undo pass rolled back fully.
void WriteEnd(dbTxnDesc* txn) {
  unsigned char hdr[DB_LOGREC_HDR_SIZE];
  dbInitLogRecHdr(hdr);
  hdr[DB_LOGREC_OFF_TYPE] = DBLOGREC_END;
  hdr[DB_LOGREC_OFF_FLAGS] = DBLOGREC_NEWHDR;
  DbPut16(hdr + DB_LOGREC_OFF_VERSION, 1);
  DbPutTsn(hdr + DB_LOGREC_OFF_TSN, txn->tsn);
  DbPutLsn(hdr + DB_LOGREC_OFF_PREVLSN, txn->lastLsn);
  Lsn lsn{0, 0};
  logWrite(LOG_OWNER_DB, hdr, DB_LOGREC_HDR_SIZE, &lsn);
}

void UndoPass(unsigned char* record) {
  DbVars* dbv = DbAnchor();
  char a[32], t[TM_TSN_TEXT_SIZE];
  outMsgf(355);
  TRACE(TR_DBTXN, "UNDO: Log Undo pass started.\n");
  for (;;) {
    pkAcquireMutex(&dbv->mutex);
    dbTxnDesc* txn = DbMaxUndoTxn();
    pkReleaseMutex(&dbv->mutex);
    if (txn == nullptr) break;
    ++gRecoveryWork;
    Lsn lsn = txn->undoNextLsn;
    int length = DbReadLogRecord(txn, lsn, record);
    int type = length >= 1 ? DbRecType(record) : 0;
    if (length < DB_LOGREC_HDR_SIZE) {
      txn->undoNextLsn = Lsn{0, 0};
      continue;
    }
    if (type == DBLOGREC_UPDATE) {
      // A page that a salvage start left out takes no undo either.
      bool skipped = gSkippedPages.count(static_cast<uint32_t>(DbRecPage(record))) != 0;
      if ((DbRecFlags(record) & DBLOGREC_UNDO) != 0 && !skipped) {
        TRACE(TR_DBTXN, "UNDO: Undo of page=%d by Lsn=%s\n", DbRecPage(record), LsnText(lsn, a));
        const DbActionEntry* row = DbActionRow(DbRecAction(record));
        if (row == nullptr || row->undo == nullptr)
          pkLogicAbort("actionTable[ hdrP->action ].undo != NULL", __FILE__, __LINE__, "DBREC108");
        row->undo(txn->tid, lsn, record, length);
        DbKillPoint("undo");
      }
      txn->undoNextLsn = DbRecPrevLsn(record);
      if (DbLsnIsZero(txn->undoNextLsn)) {
        WriteEnd(txn);
        TRACE(TR_DBTXN, "UNDO: Tsn=%s deleted from txn table during undo pass.\n", TsnText(txn->tsn, t));
        ForgetTxn(txn);
      }
    } else if (type == DBLOGREC_COMPENSATION || type == DBLOGREC_ENDNTA) {
      txn->undoNextLsn = DbRecUndoNextLsn(record);
    } else {
      txn->undoNextLsn = DbRecPrevLsn(record);
    }
  }
  TRACE(TR_DBTXN, "UNDO: Log Undo pass complete.\n");
}

// ---------------------------------------------------------------------------
// Formatters of the trace table
// ---------------------------------------------------------------------------

int FmtBitOffset(const unsigned char* record, int, char* text, int room) {
  return std::snprintf(text, static_cast<size_t>(room), "Bit Offset = %d", static_cast<int>(DbRecCount(record)));
}

int FmtImage(const unsigned char* record, int length, char* text, int room) {
  if (length < DB_LOGREC_HDR_SIZE + 2) return std::snprintf(text, static_cast<size_t>(room), "(no image)");
  char name[DB_PAGE_OBJNAME_SIZE];
  int n = 0;
  for (int i = DB_LOGREC_HDR_SIZE + 2; i < length && n < DB_PAGE_OBJNAME_SIZE - 1 && record[i] != 0; ++i)
    name[n++] = static_cast<char>(record[i]);
  name[n] = '\0';
  return std::snprintf(text, static_cast<size_t>(room), "ObjType=%.2X, PageType=%.2X, ObjName=%s",
                       record[DB_LOGREC_HDR_SIZE], record[DB_LOGREC_HDR_SIZE + 1], name);
}

const DbActionTrace kTrace[DB_ACTION_COUNT] = {
    {nullptr, "Dummy"},       {FmtBitOffset, "AllocPage"}, {FmtBitOffset, "DeallocPage"},
    {FmtImage, "InitPage"},   {FmtImage, "ResetPage"},     {icFmtSetBit, "SetIcb"},
    {nullptr, "SetIcbRange"}, {icFmtUpdHdrPage, "UpdIcHdrPage"},   {nullptr, "Rsvd0008"},
    {nullptr, "Rsvd0009"},    {nullptr, "Rsvd000A"},       {nullptr, "Rsvd000B"},
    {nullptr, "Rsvd000C"},    {nullptr, "Rsvd000D"},       {nullptr, "Rsvd000E"},
    {nullptr, "Rsvd000F"},    {nullptr, "ExtInsert"},      {nullptr, "IntInsert"},
    {nullptr, "ExtDelete"},   {nullptr, "IntDelete"},      {nullptr, "PartInsert"},
    {nullptr, "PartDelete"},  {nullptr, "UpdLevel"},       {nullptr, "UpdLeftSib"},
    {nullptr, "UpdRightSib"}, {nullptr, "Rsvd0019"},       {nullptr, "Rsvd001A"},
    {nullptr, "Rsvd001B"},    {nullptr, "Rsvd001C"},       {nullptr, "Rsvd001D"},
    {nullptr, "Rsvd001E"},    {nullptr, "Rsvd001F"},       {bvFmtRange, "SetRange"},
    {bvFmtRange, "ResetRange"},
};

}  // namespace

const char* DbRecTypeName(int type) { return type >= 0 && type < kTypeCount ? kTypeNames[type] : "Unknown"; }

const DbActionTrace* DbActionTraceRow(int action) {
  return action >= 0 && action < DB_ACTION_COUNT ? &kTrace[action] : nullptr;
}

void DbRecoveryTwoPassesForTest(bool twoPasses) { gTwoPassesForTest = twoPasses; }
int DbRecoveryPassesForTest() { return gLastPasses; }

int dbInRecovery() {
  DbVars* dbv = DbAnchor();
  return dbv != nullptr && dbv->inRecovery != 0 ? 1 : 0;
}

void dbSetSalvageStart(int on) {
  gSalvage = on != 0;
  if (gSalvage) gSkippedPages.clear();
}

int dbSalvageSkippedPages() { return static_cast<int>(gSkippedPages.size()); }

int DbRestartRecovery(int readMode) {
  DbVars* dbv = DbAnchor();
  gRecoveryWork = 0;
  gLastTxn = nullptr;
  auto* record = static_cast<unsigned char*>(PK_ALLOC(DB_LOGREC_MAX));
  if (record == nullptr) pkMemoryAbort("recovery record", DB_LOGREC_MAX, __FILE__, __LINE__);
  logBeginScanMode();
  Lsn ckptEnd{0, 0};
  bool onePass = AnalysisPass(record, !gTwoPassesForTest, &ckptEnd);
  gLastPasses = onePass ? 1 : 2;
  if (!RedoPass(record, onePass, ckptEnd)) {
    logEndScanMode();
    PK_FREE(record);
    return -1;
  }
  logEndScanMode();
  lvmSetReadMode(LVM_DB, readMode);
  DbFinishNTA();
  bufScrubDirtyPages();
  UndoPass(record);
  DbFinishTxns();
  PK_FREE(record);
  pkAcquireMutex(&dbv->mutex);
  dbv->inRecovery = 0;
  pkReleaseMutex(&dbv->mutex);
  outMsgf(352);
  return gRecoveryWork;
}

char* DbFmtLogRecord(const unsigned char* record, int length, char* text) {
  char a[32], b[32], c[32], d[32], t[TM_TSN_TEXT_SIZE];
  int type = length >= 1 ? record[0] : 0;
  const char* name = DbRecTypeName(type);
  int flags = length >= 2 ? record[1] : 0;
  bool headed = length >= DB_LOGREC_HDR_SIZE;
  switch (type) {
    case DBLOGREC_UPDATE:
    case DBLOGREC_COMPENSATION: {
      if (!headed) break;
      const DbActionTrace* row = DbActionTraceRow(DbRecAction(record));
      int n = std::snprintf(text, kFmtTextSize,
                            "Type=%s, Flags=%.2X, Action=%s, Page=%ld, Tsn=%s, PrevLsn=%s, UndoNextLsn=%s, UpdtLsn=%s",
                            name, flags, row != nullptr ? row->name : "Unknown", static_cast<long>(DbRecPage(record)),
                            TsnText(DbRecTsn(record), t), LsnText(DbRecPrevLsn(record), a),
                            LsnText(DbRecUndoNextLsn(record), b), LsnText(DbRecUpdtLsn(record), c));
      if (row != nullptr && row->fmt != nullptr && n > 0 && n + 8 < kFmtTextSize) {
        n += std::snprintf(text + n, static_cast<size_t>(kFmtTextSize - n), " ===> ");
        row->fmt(record, length, text + n, kFmtTextSize - n);
      }
      return text;
    }
    case DBLOGREC_END:
      if (!headed) break;
      std::snprintf(text, kFmtTextSize, "Type=%s, Flags=%.2X, Tsn=%s, PrevLsn=%s", name, flags,
                    TsnText(DbRecTsn(record), t), LsnText(DbRecPrevLsn(record), a));
      return text;
    case DBLOGREC_ENDNTA:
      if (!headed) break;
      std::snprintf(text, kFmtTextSize, "Type=%s, Flags=%.2X, Tsn=%s, PrevLsn=%s, UndoNextLsn=%s", name, flags,
                    TsnText(DbRecTsn(record), t), LsnText(DbRecPrevLsn(record), a),
                    LsnText(DbRecUndoNextLsn(record), b));
      return text;
    case DBLOGREC_TRANS:
      if (length < DB_TRANS_RECORD_SIZE) break;
      std::snprintf(text, kFmtTextSize, "Type=%s, Flags=%.2X, State=%.2X, Tsn=%s, LastLsn=%s, MinLsn=%s, MaxLsn=%s",
                    name, flags, record[2], TsnText(DbGetTsn(record + 4), t), LsnText(DbGetLsn(record + 16), a),
                    LsnText(DbGetLsn(record + 24), b), LsnText(DbGetLsn(record + 32), d));
      return text;
    case DBLOGREC_LSNMAP:
      if (length < DB_LSNMAP_RECORD_SIZE) break;
      std::snprintf(text, kFmtTextSize, "Type=%s, Flags=%.2X, Tsn=%s, OldLsn=%s, NewLsn=%s", name, flags,
                    TsnText(DbGetTsn(record + 4), t), LsnText(DbGetLsn(record + 16), a),
                    LsnText(DbGetLsn(record + 24), b));
      return text;
    case DBLOGREC_DEALLOCPAGE:
      if (length < DB_DEALLOC_LIST_RECORD_SIZE) break;
      std::snprintf(text, kFmtTextSize, "Type=%s, Flags=%.2X, Tsn=%s, PageAddr=%ld", name, flags,
                    TsnText(DbGetTsn(record + 4), t), static_cast<long>(static_cast<int32_t>(DbGet32(record + 16))));
      return text;
    case DBLOGREC_DIRTYPAGE:
      if (length < BUF_DIRTY_PAGE_RECORD_SIZE) break;
      char dirty[128];
      std::snprintf(text, kFmtTextSize, "%s", bufFmtLogRecord(record, dirty));
      return text;
    default:
      break;
  }
  std::snprintf(text, kFmtTextSize, "Type=%s, Flags=%.2X", name, flags);
  return text;
}
