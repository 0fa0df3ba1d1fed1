// Media recovery of a restored database: the redo and undo of the database
// log records that a backup carries, applied to the pages restored from it
// after the engine was started on the new recovery log; and for a restore
// to the latest state the engine without restart recovery, on which the
// backup's redo records and then those of the current recovery log are
// applied (restart recovery runs at the next start, over pages that hold
// every record of the log).
#include <cstring>

#include "database/buf.h"
#include "database/db.h"
#include "database/db_int.h"
#include "database/lvm.h"
#include "database/lvm_io.h"
#include "database/tbtree.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"

namespace {

constexpr int kMediaBufferFrames = 512;

}  // namespace

int dbMediaRecoveryInit(int bufferPoolPages) {
  if (DbAnchor() != nullptr) return 0;
  if (DbCreateAnchor() != 0) return -1;
  int frames = bufferPoolPages > 0 ? bufferPoolPages : kMediaBufferFrames;
  if (bufInit(static_cast<uint32_t>(frames), bufNormalMode) != 0) {
    OUT_DIAG("Unable to start the buffer pool for the media redo.~");
    return -1;
  }
  bufSetReadCheck(TbCheckNodePage);
  lvmSetPageCheck(LVM_DB, TbCheckNodePage);
  return 0;
}

int dbMediaRedoRecord(Lsn lsn, const unsigned char* record, int length) {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return 6;
  if (length < DB_LOGREC_HDR_SIZE || length > DB_LOGREC_MAX) {
    OUT_DIAG("Invalid redo record length %d.~", length);
    return 6;
  }
  unsigned char copy[DB_LOGREC_MAX];
  std::memcpy(copy, record, static_cast<size_t>(length));
  length = DbConvertOldLogRecord(lsn, copy, length);
  int type = DbRecType(copy);
  if (type != DBLOGREC_UPDATE && type != DBLOGREC_COMPENSATION) return 0;
  if ((DbRecFlags(copy) & DBLOGREC_MOVED) != 0 || (DbRecFlags(copy) & DBLOGREC_REDO) == 0) return 0;
  int32_t page = DbRecPage(copy);
  if (page < 0 || page >= dbv->restart.capacity) {
    OUT_DIAG("Redo record for page %d outside the database of %d pages.~", static_cast<int>(page),
             static_cast<int>(dbv->restart.capacity));
    return 6;
  }
  const DbActionEntry* row = DbActionRow(DbRecAction(copy));
  if (row == nullptr || row->redo == nullptr) {
    OUT_DIAG("Redo record with action %d that has no redo.~", DbRecAction(copy));
    return 6;
  }
  uint32_t addr = static_cast<uint32_t>(page);
  if (DbRecAction(copy) == DB_ACTION_INITPAGE) {
    auto* frame = static_cast<unsigned char*>(bufLatch(addr, BUF_LATCH_NEW));
    row->redo(copy, length, frame);
    DbPageSetPageLsn(frame, lsn);
    bufUnlatch(addr, 1);
    return 0;
  }
  auto* frame = static_cast<unsigned char*>(bufLatchChecked(addr, BUF_LATCH_EXCLUSIVE));
  if (frame == nullptr) {
    char volume[256];
    bufVolumeOfPage(addr, volume, sizeof volume);
    outMsgf(7871, addr, volume);
    return 6;
  }
  Lsn pageLsn = DbPageGetPageLsn(frame);
  if (DbCmpLsn(pageLsn, lsn) >= 0) {
    bufUnlatch(addr, 0);
    return 0;
  }
  // The record was made against the page as its update Lsn names it: a page
  // that holds another state misses records (or holds others), and the
  // record cannot be applied to it.
  Lsn updt = DbRecUpdtLsn(copy);
  if (!DbLsnIsZero(updt) && DbCmpLsn(updt, pageLsn) != 0) {
    char a[32], b[32];
    bufUnlatch(addr, 0);
    OUT_DIAG("Error applying update to database page %ld; Page Lsn = %s, Log Record Update Lsn = %s.~",
             static_cast<long>(page), logPrtLsn(pageLsn, a), logPrtLsn(updt, b));
    return 6;
  }
  row->redo(copy, length, frame);
  DbPageSetPageLsn(frame, lsn);
  bufUnlatch(addr, 1);
  return 0;
}

int dbMediaUndoRecord(tmTxnDesc* tid, Lsn lsn, const unsigned char* record, int length) {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return 6;
  if (length < DB_LOGREC_HDR_SIZE || length > DB_LOGREC_MAX) {
    OUT_DIAG("Invalid undo record length %d.~", length);
    return 6;
  }
  unsigned char copy[DB_LOGREC_MAX];
  std::memcpy(copy, record, static_cast<size_t>(length));
  length = DbConvertOldLogRecord(lsn, copy, length);
  if (DbRecType(copy) != DBLOGREC_UPDATE || (DbRecFlags(copy) & DBLOGREC_UNDO) == 0) return 0;
  int32_t page = DbRecPage(copy);
  if (page >= dbv->restart.capacity) {
    OUT_DIAG("Undo record for page %d outside the database of %d pages.~", static_cast<int>(page),
             static_cast<int>(dbv->restart.capacity));
    return 6;
  }
  const DbActionEntry* row = DbActionRow(DbRecAction(copy));
  if (row == nullptr || row->undo == nullptr) {
    OUT_DIAG("Undo record with action %d that has no undo.~", DbRecAction(copy));
    return 6;
  }
  row->undo(tid, lsn, copy, length);
  return 0;
}

int dbMediaRedoLog(Lsn from, DbMediaProgress progress, int32_t* applied) {
  *applied = 0;
  if (DbAnchor() == nullptr) return 6;
  auto* body = static_cast<unsigned char*>(PK_ALLOC(DB_LOGREC_MAX));
  if (body == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "log record", DB_LOGREC_MAX);
    return 3;
  }
  char a[32];
  TRACE(TR_ICREST, "Starting online media REDO pass.\n");
  logBeginScanMode();
  logOpenScan(from, logHeadLsn());
  int rc = 0;
  int32_t read = 0;
  for (;;) {
    int owner = 0, length = 0;
    Lsn lsn{0, 0};
    int got = logReadNext(body, DB_LOGREC_MAX, &owner, &length, &lsn);
    if (got != 0) {
      if (got == -2) rc = 6;
      break;
    }
    ++read;
    if (progress != nullptr && read % 4096 == 0) progress(read);
    if (owner != LOG_OWNER_DB || length < DB_LOGREC_HDR_SIZE) continue;
    int type = DbRecType(body);
    if ((type != DBLOGREC_UPDATE && type != DBLOGREC_COMPENSATION) || (DbRecFlags(body) & DBLOGREC_REDO) == 0)
      continue;
    TRACE(TR_ICLOG, "REDO: Page=%ld, Lsn=%s\n", static_cast<long>(DbRecPage(body)), logPrtLsn(lsn, a));
    rc = dbMediaRedoRecord(lsn, body, length);
    if (rc != 0) break;
    ++*applied;
  }
  logCloseScan();
  logEndScanMode();
  PK_FREE(body);
  if (rc == 0) TRACE(TR_ICREST, "Online media REDO pass complete.\n");
  return rc;
}
