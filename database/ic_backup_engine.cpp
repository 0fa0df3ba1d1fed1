// What database backup calls on in the engine: the logged changes and the
// readers of the image copy header page, restart record 7's backup fields,
// the run state in the backup anchor, the space map check, the space-map
// records that fix which pages a backup copies, the consistency point, and
// the walks of the recovery log that give a backup its redo and undo
// records. See database/README.md ("Database backup's calls").
#include <cstdio>
#include <cstring>

#include "database/buf.h"
#include "database/db.h"
#include "database/db_int.h"
#include "database/ic_engine_int.h"
#include "database/icbits.h"
#include "database/lvm.h"
#include "database/lvm_disk.h"
#include "database/lvm_io.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"

// Changes and reads the stored and in-memory state a database backup depends on, and feeds it log
// records. Header page fields change under the exclusive page latch with their log record written
// first, while the anchor's run state is set under the database mutex. IcBeginDatabaseOp clears
// the run state, so IcFixBackupTail has to follow it, and IcEndDatabaseOp clears it again.
// IcLogSpaceMap writes the bitmaps that IcReadSpaceMapRecord later fetches by Lsn.
// IcConsistencyPoint supplies the transaction arrays that IcCopyUndoLog walks backward, and
// IcCopyRedoLog scans a log range forward; both hand records to the caller's sink.
static_assert(IC_LOG_RECORD_MAX == DB_LOGREC_MAX, "a backup's sink takes every log record");

namespace {

constexpr int kSetIcbRangeAction = 6;
constexpr int kUpdHdrAction = 7;
// Size of the heap buffer into which both log walks read one record at a time.
constexpr int kMaxLogRecord = 32768;

// Bit 0 is the high-order bit of byte 0. For i = 10 the byte is 1 and the mask is 0x80 >> 2 =
// 0x20.
bool TestBit(const unsigned char* map, int i) { return (map[i / 8] & (0x80 >> (i % 8))) != 0; }

// One logged change of a header page field (the steps every writer shares).
int ChangeHeader(tmTxnDesc* tid, int code, int offset, const unsigned char* value, int width) {
  if (DbAnchor() == nullptr) return 6;
  // The exclusive latch is held from before the before-image is taken until the page carries its
  // new Lsn, so no other writer can slip between the record and the change.
  auto* page = static_cast<unsigned char*>(bufLatch(IC_HDR_PAGE, BUF_LATCH_EXCLUSIVE));
  icSetBit(tid, IC_HDR_PAGE, page);
  // These codes belong to the IcUpdate functions, whose records can be undone from the
  // before-image. The IcSet functions use 1, 2, 4, 6, 8 and 11, which are redo only. A new code
  // that must roll back has to be added here.
  bool undoable = code == 3 || code == 5 || code == 7 || code == 9 || code == 10 || code == 12;
  unsigned char r[IC_HDR_RECORD_SIZE];
  std::memset(r, 0, sizeof(r));
  DbBuildLogRecHdr(r, DBLOGREC_UPDATE, undoable ? (DBLOGREC_REDO | DBLOGREC_UNDO) : DBLOGREC_REDO, kUpdHdrAction,
                   IC_HDR_PAGE, Lsn{0, 0}, Lsn{0, 0}, 0);
  DbPut32(r + IC_HDR_RECORD_CODE, static_cast<uint32_t>(code));
  // Both images start at IC_HDR_IMAGE_BASE of the page, so a field sits at the same relative place
  // in each. The bytes around it stay zero, and the code tells which field the record is about.
  int at = offset - IC_HDR_IMAGE_BASE;
  std::memcpy(r + IC_HDR_RECORD_BEFORE + at, page + offset, static_cast<size_t>(width));
  std::memcpy(r + IC_HDR_RECORD_AFTER + at, value, static_cast<size_t>(width));
  Lsn lsn{0, 0};
  int rc = dbLogWrite(tid, r, IC_HDR_RECORD_SIZE, &lsn);
  // Nothing has been copied into the field yet, so the latch is released with 0. Result 2 of the
  // log write is passed through to the caller, and other failures become 6.
  if (rc != 0) {
    bufUnlatch(IC_HDR_PAGE, 0);
    if (rc == 2) return 2;
    OUT_DIAG("Rc=%d writing log record.~", rc);
    return 6;
  }
  if (TR_ENABLED(TR_ICHDRPG)) {
    char text[128];
    icFmtUpdHdrPage(r, IC_HDR_RECORD_SIZE, text, sizeof(text));
    TrPrintf(__FILE__, __LINE__, "%s\n", text);
  }
  // The field changes only after its record is in the log, and the page Lsn then names that
  // record. This order lets recovery decide whether the change has reached the page.
  std::memcpy(page + offset, value, static_cast<size_t>(width));
  DbPageSetPageLsn(page, lsn);
  bufUnlatch(IC_HDR_PAGE, 1);
  return 0;
}

int ChangeLsn(tmTxnDesc* tid, int code, int offset, Lsn value) {
  unsigned char v[8];
  DbPutLsn(v, value);
  return ChangeHeader(tid, code, offset, v, 8);
}

int Change32(tmTxnDesc* tid, int code, int offset, uint32_t value) {
  unsigned char v[4];
  DbPut32(v, value);
  return ChangeHeader(tid, code, offset, v, 4);
}

// Returns 0 when the engine has no anchor, which a caller cannot tell from a stored 0.
uint32_t ReadHeader32(int offset) {
  if (DbAnchor() == nullptr) return 0;
  auto* page = static_cast<unsigned char*>(bufLatch(IC_HDR_PAGE, BUF_LATCH_SHARED));
  uint32_t v = DbGet32(page + offset);
  bufUnlatch(IC_HDR_PAGE, 0);
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// Header page
// ---------------------------------------------------------------------------

int IcIsFullBackupReq() {
  // Without an engine anchor the answer is that a full backup is required. On the page, only the
  // value 1 means required; other values give 0.
  if (DbAnchor() == nullptr) return 1;
  auto* page = static_cast<unsigned char*>(bufLatch(IC_HDR_PAGE, BUF_LATCH_SHARED));
  int req = DbGet16(page + IC_HDR_FULL_BACKUP_REQ) == 1 ? 1 : 0;
  bufUnlatch(IC_HDR_PAGE, 0);
  return req;
}

void IcGetBackupId(HiLo64* id) {
  id->hi = ReadHeader32(IC_HDR_BACKUP_ID);
  id->lo = ReadHeader32(IC_HDR_BACKUP_ID + 4);
}

uint32_t IcGetSnapshotId() { return ReadHeader32(IC_HDR_SNAPSHOT_ID); }

int32_t icLastBackupDate() { return static_cast<int32_t>(ReadHeader32(IC_HDR_LAST_BACKUP_DATE)); }

int IcSetIcbuLsn(tmTxnDesc* tid, Lsn lsn) {
  int rc = ChangeLsn(tid, 1, IC_HDR_ICBU_LSN, lsn);
  // The anchor's copy follows the page only when the logged change succeeded, so a failed call
  // leaves both at the old Lsn.
  if (rc == 0) IcSetAnchorIcbuLsn(lsn);
  return rc;
}

// Writes the same field as IcUpdateFullBackupReq, but as code 2 and redo only: a rollback of the
// transaction does not withdraw the request. The Update form takes the value and can be undone.
int IcSetFullBackupReq(tmTxnDesc* tid) {
  unsigned char v[2];
  DbPut16(v, 1);
  return ChangeHeader(tid, 2, IC_HDR_FULL_BACKUP_REQ, v, 2);
}

int IcUpdateFullBackupReq(tmTxnDesc* tid, int value) {
  unsigned char v[2];
  DbPut16(v, static_cast<uint16_t>(value));
  return ChangeHeader(tid, 3, IC_HDR_FULL_BACKUP_REQ, v, 2);
}

int IcSetDumpTailLsn(tmTxnDesc* tid, Lsn lsn) { return ChangeLsn(tid, 4, IC_HDR_DUMP_TAIL_LSN, lsn); }
int IcUpdateDumpTailLsn(tmTxnDesc* tid, Lsn lsn) { return ChangeLsn(tid, 5, IC_HDR_DUMP_TAIL_LSN, lsn); }

int IcSetBackupId(tmTxnDesc* tid, HiLo64 id) {
  unsigned char v[8];
  DbPut32(v, id.hi);
  DbPut32(v + 4, id.lo);
  return ChangeHeader(tid, 6, IC_HDR_BACKUP_ID, v, 8);
}

int IcUpdateBackupId(tmTxnDesc* tid, HiLo64 id) {
  unsigned char v[8];
  DbPut32(v, id.hi);
  DbPut32(v + 4, id.lo);
  return ChangeHeader(tid, 7, IC_HDR_BACKUP_ID, v, 8);
}

int IcSetVolHistLsn(tmTxnDesc* tid, Lsn lsn) { return ChangeLsn(tid, 8, IC_HDR_VOL_HIST_LSN, lsn); }
int IcUpdateVolHistLsn(tmTxnDesc* tid, Lsn lsn) { return ChangeLsn(tid, 9, IC_HDR_VOL_HIST_LSN, lsn); }
int IcUpdateBackupDate(tmTxnDesc* tid, int32_t seconds) {
  return Change32(tid, 10, IC_HDR_LAST_BACKUP_DATE, static_cast<uint32_t>(seconds));
}
int IcSetSnapshotId(tmTxnDesc* tid, uint32_t series) { return Change32(tid, 11, IC_HDR_SNAPSHOT_ID, series); }
int IcUpdateSnapshotId(tmTxnDesc* tid, uint32_t series) { return Change32(tid, 12, IC_HDR_SNAPSHOT_ID, series); }

// ---------------------------------------------------------------------------
// Restart record 7 and the anchor's run state
// ---------------------------------------------------------------------------

int IcReadRestartState(IcRestartState* state) {
  unsigned char r[IC_RESTART_RECORD_LENGTH];
  *state = IcRestartState{};
  if (pkGetAnchor(ANCHOR_LVM) == nullptr || lvmReadRestartRecord(IC_RESTART_SLOT, r, IC_RESTART_RECORD_LENGTH) != 0)
    return -1;
  state->logMode = DbGet32(r + 4) == 2 ? 2 : 1;
  state->backupPhase = static_cast<int32_t>(DbGet32(r + IC_RESTART_BACKUP_PHASE));
  state->volHistLsn = DbGetLsn(r + IC_RESTART_VOL_HIST_LSN);
  state->dumpTailLsn = DbGetLsn(r + IC_RESTART_DUMP_TAIL_LSN);
  return 0;
}

int IcWriteRestartState(const IcRestartState* state) {
  unsigned char r[IC_RESTART_RECORD_LENGTH];
  // The record is read first so that bytes not set below keep their stored content when the whole
  // record is written back.
  if (pkGetAnchor(ANCHOR_LVM) == nullptr || lvmReadRestartRecord(IC_RESTART_SLOT, r, IC_RESTART_RECORD_LENGTH) != 0)
    return -1;
  DbPut16(r + 0, IC_RESTART_RECORD_VERSION);
  DbPut16(r + 2, IC_RESTART_RECORD_LENGTH);
  DbPut32(r + 4, static_cast<uint32_t>(state->logMode));
  DbPut32(r + IC_RESTART_BACKUP_PHASE, static_cast<uint32_t>(state->backupPhase));
  DbPutLsn(r + IC_RESTART_VOL_HIST_LSN, state->volHistLsn);
  DbPutLsn(r + IC_RESTART_DUMP_TAIL_LSN, state->dumpTailLsn);
  if (lvmWriteRestartRecord(IC_RESTART_SLOT, r, IC_RESTART_RECORD_LENGTH) != 0) return -1;
  DbVars* dbv = DbAnchor();
  IcVars* icv = IcAnchor();
  // The anchor is brought in line only after the record is on the volume. icDumpTailLsn takes its
  // truncation limit from these two fields, so a failed write must not move them.
  if (icv != nullptr) {
    pkAcquireMutex(&dbv->mutex);
    icv->logMode = state->logMode;
    // Outside log mode 2 the tail is held as zero, which keeps IcFixBackupTail from lowering its
    // position to a roll-forward tail that no longer applies.
    icv->restartDumpTail = state->logMode == 2 ? state->dumpTailLsn : Lsn{0, 0};
    pkReleaseMutex(&dbv->mutex);
  }
  return 0;
}

// Claims the single operation-in-progress state and sets the run state in one hold of the mutex.
// Type 0 claims the operation without marking a backup as running. A refused claim gives 11 and
// leaves the fields of the running backup untouched.
int IcBeginDatabaseOp(int backupType) {
  DbVars* dbv = DbAnchor();
  IcVars* icv = IcAnchor();
  if (dbv == nullptr || icv == nullptr) return 11;
  pkAcquireMutex(&dbv->mutex);
  int rc = dbSetOpInProgress();
  if (rc == 0 && backupType != 0) {
    icv->backupRunning = 1;
    icv->backupType = backupType;
    icv->completing = 0;
    icv->backupTailLsn = Lsn{0, 0};
  }
  pkReleaseMutex(&dbv->mutex);
  return rc == 0 ? 0 : 11;
}

// Clears the run state and releases the claim together, so no other thread sees the operation free
// while a backup still counts as running. It has no check of who made the claim, so call it only
// after IcBeginDatabaseOp returned 0.
void IcEndDatabaseOp() {
  DbVars* dbv = DbAnchor();
  IcVars* icv = IcAnchor();
  if (dbv == nullptr) return;
  pkAcquireMutex(&dbv->mutex);
  if (icv != nullptr) {
    icv->backupRunning = 0;
    icv->completing = 0;
    icv->backupTailLsn = Lsn{0, 0};
  }
  dbResetOpInProgress();
  pkReleaseMutex(&dbv->mutex);
}

void IcFixBackupTail(Lsn* dumpTail) {
  DbVars* dbv = DbAnchor();
  IcVars* icv = IcAnchor();
  *dumpTail = Lsn{0, 0};
  if (dbv == nullptr || icv == nullptr) return;
  // The commit Lsn and the tail are fixed in one hold of the mutex, so the
  // checkpoint's truncation never passes a record the backup still reads.
  pkAcquireMutex(&dbv->mutex);
  Lsn lsn = logHeadLsn();
  dbTxnDesc* oldest = DbTailTxn();
  // The position starts at the log head and moves back to the oldest transaction's first needed
  // record. A zero minLsn is ignored, since it names no record.
  if (oldest != nullptr && !DbLsnIsZero(oldest->minLsn) && DbCmpLsn(oldest->minLsn, lsn) < 0) lsn = oldest->minLsn;
  *dumpTail = lsn;
  Lsn tail = lsn;
  // Only the anchor's tail is lowered further, not the value returned to the caller. With the head
  // at 900, the oldest transaction at 700 and the last backup's tail at 500, the caller gets 700
  // and backupTailLsn becomes 500.
  if (!DbLsnIsZero(icv->restartDumpTail) && DbCmpLsn(icv->restartDumpTail, tail) < 0) tail = icv->restartDumpTail;
  icv->backupTailLsn = tail;
  pkReleaseMutex(&dbv->mutex);
}

// From here on icDumpTailLsn no longer holds the log for this backup: it answers with the restart
// record's tail in log mode 2, else the log head. Call it only when the backup has finished
// reading the log.
void IcSetBackupCompleting() {
  DbVars* dbv = DbAnchor();
  IcVars* icv = IcAnchor();
  if (icv == nullptr) return;
  pkAcquireMutex(&dbv->mutex);
  icv->backupTailLsn = Lsn{0, 0};
  icv->completing = 1;
  pkReleaseMutex(&dbv->mutex);
}

void IcSetAnchorIcbuLsn(Lsn lsn) {
  DbVars* dbv = DbAnchor();
  IcVars* icv = IcAnchor();
  if (icv == nullptr) return;
  pkAcquireMutex(&dbv->mutex);
  icv->IcbuLsn = lsn;
  pkReleaseMutex(&dbv->mutex);
}

int32_t IcGetChangedPages() {
  DbVars* dbv = DbAnchor();
  IcVars* icv = IcAnchor();
  if (icv == nullptr) return 0;
  pkAcquireMutex(&dbv->mutex);
  int32_t n = icv->changedPages;
  pkReleaseMutex(&dbv->mutex);
  return n;
}

// ---------------------------------------------------------------------------
// Space maps
// ---------------------------------------------------------------------------

int32_t IcDatabaseCapacity() { return DbAnchor() != nullptr ? lvmQueryAssigned(LVM_DB) : 0; }

// Reads each map through lvmRead into a private page, not through the buffer pool, and stops at
// the first bad one. Returns 0 when all agree, 3 when the page cannot be allocated and 30 for a
// read error or a mismatch.
int IcCheckSpaceMaps() {
  int32_t capacity = IcDatabaseCapacity();
  auto* page = static_cast<unsigned char*>(pkAllocPage());
  if (page == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "space map page", DB_PAGE_SIZE);
    return 3;
  }
  int rc = 0;
  // A last group that is only partly inside the capacity is still checked, because the test is on
  // the group's first page. A capacity of 0 checks nothing and returns 0.
  for (int32_t n = 0; n * DB_SMP_PAGES < capacity && rc == 0; ++n) {
    uint32_t addr = static_cast<uint32_t>(n) * DB_SMP_PAGES;
    if (lvmRead(LVM_DB, addr, page, nullptr) != 0) {
      OUT_DIAG("Error reading space map page (smpNum=%d, smpAddr=%d) from disk.~", n, static_cast<int>(addr));
      rc = 30;
      break;
    }
    int32_t smpNum = static_cast<int32_t>(DbGet32(page + DB_SMP_OFF_NUM));
    if (smpNum != n) {
      OUT_DIAG("Sequence number mismatch for SMP page addr %d; HeaderSmpNum = %d, Expected = %d.~",
               static_cast<int>(addr), smpNum, n);
      rc = 30;
      break;
    }
    // The count covers the full map even for a partial last group, so zero bits beyond the end of
    // the database must be included in the header's figure too.
    int zeros = 0;
    for (int i = 0; i < DB_SMP_PAGES; ++i)
      if (!TestBit(page + DB_SMP_OFF_ALLOCMAP, i)) ++zeros;
    int32_t header = static_cast<int32_t>(DbGet32(page + DB_SMP_OFF_ZEROBITS));
    if (zeros != header) {
      OUT_DIAG("Zero bit count mismatch for SMP page addr %d; Zero Bits = %d, HeaderZeroBits = %d.~",
               static_cast<int>(addr), zeros, header);
      rc = 30;
    }
  }
  pkFreePage(page);
  return rc;
}

// Logs one group's changed-page and allocation maps, returns the record's Lsn and counts the pages
// to copy. Types other than 3 also clear the changed map, which starts the next round of change
// tracking. The log write result 2 is passed on; other failures give 6 with nothing cleared.
int IcLogSpaceMap(tmTxnDesc* tid, int32_t group, int backupType, Lsn* lsn, int32_t* toCopy) {
  *toCopy = 0;
  *lsn = Lsn{0, 0};
  uint32_t addr = static_cast<uint32_t>(group) * DB_SMP_PAGES;
  int32_t capacity = IcDatabaseCapacity();
  // The last group may reach past the end of the database. If DB_SMP_PAGES were 1000, a capacity
  // of 2500 would give group 2 only 500 pages to count.
  int pages = capacity - static_cast<int32_t>(addr) < DB_SMP_PAGES ? capacity - static_cast<int>(addr) : DB_SMP_PAGES;
  bool snapshot = backupType == 3;
  auto* smp = static_cast<unsigned char*>(bufLatch(addr, BUF_LATCH_EXCLUSIVE));
  unsigned char r[IC_SETRANGE_RECORD_SIZE];
  std::memset(r, 0, sizeof(r));
  // A snapshot's record carries neither redo nor undo, since it changes nothing on the page and
  // serves only to keep the maps.
  DbBuildLogRecHdr(r, DBLOGREC_UPDATE, snapshot ? 0 : (DBLOGREC_REDO | DBLOGREC_UNDO), kSetIcbRangeAction,
                   static_cast<int32_t>(addr), Lsn{0, 0}, Lsn{0, 0}, 0);
  unsigned char* changed = smp + IC_CHANGED_MAP_OFFSET;
  std::memcpy(r + DB_LOGREC_HDR_SIZE, changed, IC_MAP_BYTES);
  // The record holds three maps: changed before, changed after and allocated. A snapshot leaves
  // the changed map as it is, so after equals before; otherwise the after map stays zero from the
  // memset.
  if (snapshot) std::memcpy(r + DB_LOGREC_HDR_SIZE + IC_MAP_BYTES, changed, IC_MAP_BYTES);
  std::memcpy(r + DB_LOGREC_HDR_SIZE + 2 * IC_MAP_BYTES, smp + DB_SMP_OFF_ALLOCMAP, IC_MAP_BYTES);
  int rc = dbLogWrite(tid, r, IC_SETRANGE_RECORD_SIZE, lsn);
  if (rc != 0) {
    bufUnlatch(addr, 0);
    return rc == 2 ? 2 : 6;
  }
  int32_t found = 0;
  for (int i = 0; i < pages; ++i) {
    bool isChanged = TestBit(changed, i);
    if (isChanged) ++found;
    // Type 2 counts only changed pages, while the other types add the allocated ones. With pages 0
    // to 3 allocated and pages 2 and 5 changed, type 2 gives 2 and the others give 5. A page in
    // both maps counts once.
    if (isChanged || (backupType != 2 && TestBit(smp + DB_SMP_OFF_ALLOCMAP, i))) ++*toCopy;
  }
  char a[32];
  if (snapshot) {
    TRACE(TR_ICBITS, "Obtaining IC bit vector for SMP %ld, lsn=%s.\n", static_cast<long>(addr), logPrtLsn(*lsn, a));
    bufUnlatch(addr, 0);
    return 0;
  }
  // The map is cleared after its record is logged and after the loop above, which still reads the
  // old bits through the same pointer.
  std::memset(changed, 0, IC_MAP_BYTES);
  DbPageSetPageLsn(smp, *lsn);
  bufUnlatch(addr, 1);
  TRACE(TR_ICBITS, "Resetting IC bit vector for SMP %ld, lsn=%s.\n", static_cast<long>(addr), logPrtLsn(*lsn, a));
  // The counter drops by the bits found here and not to zero, because other groups still have
  // their changes. IcDecrChangedPages takes the database mutex itself, so it must not be held by
  // the caller.
  IcDecrChangedPages(found);
  return 0;
}

// Fetches the maps as they stood when IcLogSpaceMap logged them, so later page changes do not
// alter the backup's choice. The first map is the changed map before clearing, and the middle one
// is skipped. A record of another owner or length gives 6, and the maps are then left unwritten.
int IcReadSpaceMapRecord(Lsn lsn, unsigned char* changedMap, unsigned char* allocMap) {
  unsigned char r[IC_SETRANGE_RECORD_SIZE + 8];
  int owner = 0, length = 0;
  if (logRead(lsn, r, sizeof(r), &owner, &length) != 0 || owner != LOG_OWNER_DB || length != IC_SETRANGE_RECORD_SIZE)
    return 6;
  std::memcpy(changedMap, r + DB_LOGREC_HDR_SIZE, IC_MAP_BYTES);
  std::memcpy(allocMap, r + DB_LOGREC_HDR_SIZE + 2 * IC_MAP_BYTES, IC_MAP_BYTES);
  return 0;
}

// ---------------------------------------------------------------------------
// Consistency point and the log walks
// ---------------------------------------------------------------------------

int IcConsistencyPoint(Lsn* lsn, int32_t* count, Tsn** tsns, Lsn** undoLsns) {
  DbVars* dbv = DbAnchor();
  *count = 0;
  *tsns = nullptr;
  *undoLsns = nullptr;
  if (dbv == nullptr) return 6;
  pkAcquireMutex(&dbv->mutex);
  // Log writes are stopped before the head is read, so no record can fall between the returned Lsn
  // and the copied table.
  dbQuiesceLogWrites();
  *lsn = logHeadLsn();
  pkReleaseMutex(&dbv->mutex);
  // Log writes stay stopped while the table is copied: no transaction moves
  // its undo chain meanwhile.
  int rc = dbSnapTxnTable(count, tsns, undoLsns);
  pkAcquireMutex(&dbv->mutex);
  // Runs whether or not the snapshot worked; leaving early on an error would keep all log writers
  // stopped.
  dbResumeLogWrites();
  pkReleaseMutex(&dbv->mutex);
  return rc == 0 ? 0 : 3;
}

// Passes the database's redo records from the range to the sink in log order. Returns 3 without
// memory, 6 for a log error, 12 when cancelled, or the sink's own nonzero code, which ends the
// scan. The body buffer is reused for the next record, so a sink that needs the data later must
// copy it.
int IcCopyRedoLog(Lsn from, Lsn to, const volatile int32_t* cancel, IcLogSink sink, void* context) {
  char a[32], b[32];
  TRACE(TR_ICBACK, "Copying log REDO records from Lsn=%s to Lsn=%s.\n", logPrtLsn(from, a), logPrtLsn(to, b));
  auto* body = static_cast<unsigned char*>(PK_ALLOC(kMaxLogRecord));
  if (body == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "log record", kMaxLogRecord);
    return 3;
  }
  // Scan mode and the open scan are both closed below. Errors inside the loop break out instead of
  // returning, so that this cleanup and the free of the buffer still run.
  logBeginScanMode();
  logOpenScan(from, to);
  int rc = 0;
  int owner = 0, length = 0;
  Lsn lsn{0, 0};
  while (rc == 0) {
    int read = logReadNext(body, kMaxLogRecord, &owner, &length, &lsn);
    if (read != 0) {
      // Only -2 counts as a failure; other nonzero results end the scan with rc still 0.
      if (read == -2) rc = 6;
      break;
    }
    if (*cancel != 0) {
      rc = 12;
      break;
    }
    // The end of the range is exclusive, so a record at exactly this Lsn is already an error.
    if (DbCmpLsn(lsn, to) >= 0) {
      OUT_DIAG("Read past end of log scan, recordLsn=%s, endLsn=%s.~", logPrtLsn(lsn, a), logPrtLsn(to, b));
      rc = 6;
      break;
    }
    // Records of other owners, or too short to hold a database header, are skipped before the
    // header fields are read.
    if (owner != LOG_OWNER_DB || length < DB_LOGREC_HDR_SIZE) continue;
    int type = DbRecType(body);
    if ((type != DBLOGREC_UPDATE && type != DBLOGREC_COMPENSATION) || (DbRecFlags(body) & DBLOGREC_REDO) == 0)
      continue;
    TRACE(TR_ICLOG, "REDO: Page=%ld, Lsn=%s\n", static_cast<long>(DbRecPage(body)), logPrtLsn(lsn, a));
    rc = sink(context, lsn, body, length);
    if (rc != 0) OUT_DIAG("Rc=%d writing redo log record.~", rc);
  }
  TRACE(TR_ICBACK, "Ending scan with Lsn=%s, length=%d.\n", logPrtLsn(lsn, a), length);
  logCloseScan();
  logEndScanMode();
  PK_FREE(body);
  return rc;
}

// Merges the transactions' undo chains into one stream, newest record first. The caller's undoLsns
// array is the working state: each entry moves back along its chain and reaches zero when done, so
// it cannot be used for a second walk.
int IcCopyUndoLog(int32_t count, const Tsn* tsns, Lsn* undoLsns, Tsn own, const volatile int32_t* cancel,
                  IcLogSink sink, void* context) {
  // The caller's own transaction is dropped from the walk, so its changes do not go to the sink as
  // undo records.
  for (int32_t i = 0; i < count; ++i)
    if (tsns[i].high == own.high && tsns[i].low == own.low) undoLsns[i] = Lsn{0, 0};
  TRACE(TR_ICBACK, "Copying log UNDO records.\n");
  auto* body = static_cast<unsigned char*>(PK_ALLOC(kMaxLogRecord));
  if (body == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "log record", kMaxLogRecord);
    return 3;
  }
  int rc = 0;
  char a[32];
  Lsn last{0, 0};
  for (;;) {
    int slot = -1;
    // Picks the chain with the highest Lsn. With chains at 900 and 700, where 900 leads back to
    // 500, the records are read as 900, 700, 500, the order in which a rollback needs them.
    for (int32_t i = 0; i < count; ++i)
      if (!DbLsnIsZero(undoLsns[i]) && (slot < 0 || DbCmpLsn(undoLsns[i], undoLsns[slot]) > 0)) slot = i;
    if (slot < 0) break;
    if (*cancel != 0) {
      rc = 12;
      break;
    }
    Lsn lsn = undoLsns[slot];
    last = lsn;
    int owner = 0, length = 0;
    int read = logRead(lsn, body, kMaxLogRecord, &owner, &length);
    if (read != 0) {
      OUT_DIAG("Rc=%d reading undo log record.~", read);
      rc = 6;
      break;
    }
    if (owner != LOG_OWNER_DB || length < DB_LOGREC_HDR_SIZE) {
      // Not a record of the database: the chain cannot be followed past it.
      OUT_DIAG("Undo chain of transaction slot %d ends at a record of owner %d (Lsn=%s).~", slot, owner,
               logPrtLsn(lsn, a));
      // Ends only this chain; the others are still followed and the result code is not changed.
      undoLsns[slot] = Lsn{0, 0};
      continue;
    }
    switch (DbRecType(body)) {
      case DBLOGREC_UPDATE:
        // The slot moves on before the record goes to the sink. A zero previous Lsn marks the
        // start of the transaction and ends the chain.
        undoLsns[slot] = DbRecPrevLsn(body);
        if ((DbRecFlags(body) & DBLOGREC_UNDO) != 0) {
          Tsn t = DbRecTsn(body);
          // A record of another transaction means the chain itself is broken, so the process is
          // stopped instead of writing wrong undo data to the backup.
          if (t.high != tsns[slot].high || t.low != tsns[slot].low)
            pkLogicAbort("tmCmpTsn( ctlP->undoTsnTable[slot], logRecP->tsn ) == EQUAL", __FILE__, __LINE__,
                         "ICLOG020");
          TRACE(TR_ICLOG, "UNDO: Page=%ld, Lsn=%s\n", static_cast<long>(DbRecPage(body)), logPrtLsn(lsn, a));
          rc = sink(context, lsn, body, length);
          if (rc != 0) OUT_DIAG("Rc=%d writing undo log record.~", rc);
        }
        break;
      case DBLOGREC_COMPENSATION:
      // These records point past work that needs no undo. If update 200 was compensated by record
      // 300 with undo-next 100, the walk goes from 300 to 100 and never sends 200 to the sink.
      case DBLOGREC_ENDNTA: undoLsns[slot] = DbRecUndoNextLsn(body); break;
      case DBLOGREC_END: undoLsns[slot] = Lsn{0, 0}; break;
      // Other record types carry nothing to undo but still link the chain, so the walk steps over
      // them.
      default: undoLsns[slot] = DbRecPrevLsn(body); break;
    }
    if (rc != 0) break;
  }
  TRACE(TR_ICBACK, "Oldest UNDO record Lsn=%s.\n", logPrtLsn(last, a));
  PK_FREE(body);
  return rc;
}

// ---------------------------------------------------------------------------
// Views for the SHOW output
// ---------------------------------------------------------------------------

int IcGetHeaderView(IcHeaderView* view) {
  std::memset(view, 0, sizeof(*view));
  if (DbAnchor() == nullptr) return -1;
  // One shared latch covers all the reads, so the fields shown belong to the same state of the
  // page. On -1 the view is all zero.
  auto* page = static_cast<unsigned char*>(bufLatch(IC_HDR_PAGE, BUF_LATCH_SHARED));
  view->pageLsn = DbPageGetPageLsn(page);
  view->objType = page[DB_PAGE_OBJTYPE_OFFSET];
  view->pageType = page[DB_PAGE_PAGETYPE_OFFSET];
  DbPageGetObjName(page, view->objName);
  view->version = static_cast<int32_t>(DbGet16(page + IC_HDR_VERSION));
  view->fullBackupReq = static_cast<int32_t>(DbGet16(page + IC_HDR_FULL_BACKUP_REQ));
  view->icbuLsn = DbGetLsn(page + IC_HDR_ICBU_LSN);
  view->dumpTailLsn = DbGetLsn(page + IC_HDR_DUMP_TAIL_LSN);
  view->volHistLsn = DbGetLsn(page + IC_HDR_VOL_HIST_LSN);
  view->backupId.hi = DbGet32(page + IC_HDR_BACKUP_ID);
  view->backupId.lo = DbGet32(page + IC_HDR_BACKUP_ID + 4);
  view->snapshotId = DbGet32(page + IC_HDR_SNAPSHOT_ID);
  view->lastBackupDate = static_cast<int32_t>(DbGet32(page + IC_HDR_LAST_BACKUP_DATE));
  view->pageAddr = DbGet32(page + LVM_TRAILER_OFFSET);
  view->saveBits1 = DbGet16(page + LVM_SAVE_A_OFFSET);
  view->saveBits2 = DbGet16(page + LVM_SAVE_B_OFFSET);
  bufUnlatch(IC_HDR_PAGE, 0);
  return 0;
}

int IcGetAnchorView(IcAnchorView* view) {
  std::memset(view, 0, sizeof(*view));
  DbVars* dbv = DbAnchor();
  IcVars* icv = IcAnchor();
  if (dbv == nullptr || icv == nullptr) return -1;
  // The fields are copied in one hold of the mutex, so the running flag, the type and the tail
  // match each other.
  pkAcquireMutex(&dbv->mutex);
  view->icbuLsn = icv->IcbuLsn;
  view->backupTailLsn = icv->backupTailLsn;
  view->changedPages = icv->changedPages;
  view->backupRunning = icv->backupRunning;
  view->backupType = icv->backupType;
  pkReleaseMutex(&dbv->mutex);
  return 0;
}
