// Media recovery of a restored database: the redo and undo of the database
// log records that a backup carries, applied to the pages restored from it
// after the engine was started on the new recovery log.
#include <cstring>

#include "database/buf.h"
#include "database/db.h"
#include "database/db_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"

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
  if (DbCmpLsn(DbPageGetPageLsn(frame), lsn) >= 0) {
    bufUnlatch(addr, 0);
    return 0;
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
