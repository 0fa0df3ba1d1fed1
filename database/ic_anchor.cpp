// The backup anchor ICV as this build has it (the header page's icbu Lsn,
// the log mode of restart record 7 and the changed-page counter), the
// formatting of restart record 7 and of the header page, and the log
// position that backup keeps from truncation.
#include <cstring>

#include "database/buf.h"
#include "database/db.h"
#include "database/db_int.h"
#include "database/lvm.h"
#include "database/lvm_io.h"
#include "database/icbits.h"
#include "database/ic_engine_int.h"
#include "kernel/out.h"

IcVars* IcAnchor() {
  DbVars* dbv = DbAnchor();
  return dbv != nullptr ? static_cast<IcVars*>(dbv->ICV) : nullptr;
}

int icFormatRestartRecord() {
  unsigned char r[IC_RESTART_RECORD_LENGTH];
  std::memset(r, 0, sizeof(r));
  DbPut16(r + 0, IC_RESTART_RECORD_VERSION);
  DbPut16(r + 2, IC_RESTART_RECORD_LENGTH);
  DbPut32(r + 4, 1);
  if (lvmWriteRestartRecord(IC_RESTART_SLOT, r, IC_RESTART_RECORD_LENGTH) != 0) {
    OUT_DIAG("Unable to write image copy restart record.~");
    return -1;
  }
  return 0;
}

int icFormatHeaderPage(void* pageBuffer) {
  auto* page = static_cast<unsigned char*>(pageBuffer);
  std::memset(page, 0, DB_PAGE_SIZE);
  DbPageSetObjType(page, DB_OBJ_TABLE);
  DbPageSetPageType(page, DB_IMAGE_COPY_HEADER_PAGE);
  DbPageSetObjName(page, "$Image_Copy_Header_Page$");
  DbPut16(page + IC_HDR_VERSION, IC_HDR_PAGE_VERSION);
  DbPut16(page + IC_HDR_FULL_BACKUP_REQ, 1);
  if (lvmWrite(LVM_DB, IC_HDR_PAGE, page, 0) != 0) {
    OUT_DIAG("Error formatting database ICHP.~");
    return -1;
  }
  return 0;
}

int icGetLogMode() {
  IcVars* icv = IcAnchor();
  if (icv != nullptr) return icv->logMode;
  unsigned char r[IC_RESTART_RECORD_LENGTH];
  if (pkGetAnchor(ANCHOR_LVM) == nullptr || lvmReadRestartRecord(IC_RESTART_SLOT, r, IC_RESTART_RECORD_LENGTH) != 0)
    return 1;
  int mode = static_cast<int>(DbGet32(r + 4));
  return mode == 2 ? 2 : 1;
}

int IcInitAnchor() {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr || dbv->ICV != nullptr) return 0;
  auto* icv = static_cast<IcVars*>(PK_ALLOC(sizeof(IcVars)));
  if (icv == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ICV", static_cast<int>(sizeof(IcVars)));
    return -1;
  }
  std::memset(icv, 0, sizeof(IcVars));
  icv->logMode = icGetLogMode();
  unsigned char r[IC_RESTART_RECORD_LENGTH];
  if (icv->logMode == 2 && lvmReadRestartRecord(IC_RESTART_SLOT, r, IC_RESTART_RECORD_LENGTH) == 0)
    icv->restartDumpTail = DbGetLsn(r + IC_RESTART_DUMP_TAIL_LSN);
  auto* page = static_cast<unsigned char*>(bufLatch(IC_HDR_PAGE, BUF_LATCH_SHARED));
  // A header page never formatted (version other than 2) marks nothing.
  if (DbGet16(page + IC_HDR_VERSION) == IC_HDR_PAGE_VERSION) icv->IcbuLsn = DbGetLsn(page + IC_HDR_ICBU_LSN);
  bufUnlatch(IC_HDR_PAGE, 0);
  pkAcquireMutex(&dbv->mutex);
  dbv->ICV = icv;
  pkReleaseMutex(&dbv->mutex);
  return 0;
}

void IcReleaseAnchor() {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr || dbv->ICV == nullptr) return;
  PK_FREE(dbv->ICV);
  dbv->ICV = nullptr;
}

void icDumpTailLsn(Lsn* lsn) {
  // The roll-forward tail of the last backup, else the oldest position a
  // running backup still reads; without either nothing below the head is
  // needed. A backup fixes its tail in the same hold of the database mutex
  // in which it reads the commit position (IcFixBackupTail), so a backup
  // whose tail is not fixed yet needs nothing below that position. The
  // checkpoint calls this with the mutex held; the fields are words.
  IcVars* icv = IcAnchor();
  if (icv != nullptr && icv->logMode == 2 && !DbLsnIsZero(icv->restartDumpTail)) {
    *lsn = icv->restartDumpTail;
    return;
  }
  if (icv != nullptr && icv->backupRunning != 0 && icv->completing == 0 && !DbLsnIsZero(icv->backupTailLsn)) {
    *lsn = icv->backupTailLsn;
    return;
  }
  *lsn = logHeadLsn();
}

void icSetChangedPages(int64_t count) {
  IcVars* icv = IcAnchor();
  if (icv != nullptr) icv->changedPages = static_cast<int32_t>(count);
}

void IcIncrChangedPages(int32_t count) {
  DbVars* dbv = DbAnchor();
  IcVars* icv = IcAnchor();
  if (icv == nullptr) return;
  pkAcquireMutex(&dbv->mutex);
  icv->changedPages += count;
  pkReleaseMutex(&dbv->mutex);
}

void IcDecrChangedPages(int32_t count) {
  DbVars* dbv = DbAnchor();
  IcVars* icv = IcAnchor();
  if (icv == nullptr) return;
  pkAcquireMutex(&dbv->mutex);
  icv->changedPages = icv->changedPages > count ? icv->changedPages - count : 0;
  pkReleaseMutex(&dbv->mutex);
}

int icRepairRestartRecord() {
  unsigned char r[IC_RESTART_RECORD_LENGTH];
  if (lvmReadRestartRecord(IC_RESTART_SLOT, r, IC_RESTART_RECORD_LENGTH) != 0) {
    OUT_DIAG("Unable to read image copy restart record.~");
    return -1;
  }
  if (DbGet32(r + IC_RESTART_BACKUP_PHASE) != 1) return 0;
  // A backup stopped while it changed its roll-forward volume list: the
  // header page holds the positions that were committed.
  // The start-up runs before any backup can: the page latch alone orders
  // this against the header page's writers.
  auto* page = static_cast<unsigned char*>(bufLatch(IC_HDR_PAGE, BUF_LATCH_SHARED));
  DbPutLsn(r + IC_RESTART_DUMP_TAIL_LSN, DbGetLsn(page + IC_HDR_DUMP_TAIL_LSN));
  DbPutLsn(r + IC_RESTART_VOL_HIST_LSN, DbGetLsn(page + IC_HDR_VOL_HIST_LSN));
  bufUnlatch(IC_HDR_PAGE, 0);
  DbPut32(r + IC_RESTART_BACKUP_PHASE, 0);
  int rc = lvmWriteRestartRecord(IC_RESTART_SLOT, r, IC_RESTART_RECORD_LENGTH);
  if (rc != 0) {
    OUT_DIAG("Unable to write image copy restart record.~");
    return -1;
  }
  dbForceCkpt();
  return 1;
}

void icGetHeaderBackupIds(HiLo64* backupId, uint32_t* snapshotSeries) {
  *backupId = HiLo64{};
  *snapshotSeries = 0;
  if (DbAnchor() == nullptr) return;
  auto* page = static_cast<unsigned char*>(bufLatch(IC_HDR_PAGE, BUF_LATCH_SHARED));
  if (DbGet16(page + IC_HDR_VERSION) == IC_HDR_PAGE_VERSION) {
    backupId->hi = DbGet32(page + IC_HDR_BACKUP_ID);
    backupId->lo = DbGet32(page + IC_HDR_BACKUP_ID + 4);
    *snapshotSeries = DbGet32(page + IC_HDR_SNAPSHOT_ID);
  }
  bufUnlatch(IC_HDR_PAGE, 0);
}

int icIsBackupRunning() {
  DbVars* dbv = DbAnchor();
  IcVars* icv = IcAnchor();
  if (icv == nullptr) return 0;
  pkAcquireMutex(&dbv->mutex);
  int running = icv->backupRunning;
  pkReleaseMutex(&dbv->mutex);
  return running;
}

int icIsRollForwardPossible() {
  unsigned char r[IC_RESTART_RECORD_LENGTH];
  if (pkGetAnchor(ANCHOR_LVM) == nullptr || lvmReadRestartRecord(IC_RESTART_SLOT, r, IC_RESTART_RECORD_LENGTH) != 0)
    return 0;
  return DbGet32(r + 4) == 2 && !DbLsnIsZero(DbGetLsn(r + IC_RESTART_DUMP_TAIL_LSN)) ? 1 : 0;
}
