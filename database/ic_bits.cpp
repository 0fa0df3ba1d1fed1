// The changed-page bits of incremental backup in the space map pages
// (action 5 for one bit, action 6 for a whole map) and the logged changes
// of the image copy header page (action 7): the marking, and the redo,
// undo and trace formatters that the database's action table names. Bit i
// of a map is the bit 0x80 >> (i % 8) of byte i / 8, the order of the
// allocation map beside it (see database/README.md).
#include <cstdio>
#include <cstring>

#include "database/buf.h"
#include "database/db_int.h"
#include "database/icbits.h"
#include "database/log.h"
#include "database/ic_engine_int.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/tr.h"

namespace {

// Keeps, in each space map page, a map of which pages changed, logs every change to it, and
// replays, reverses or prints those log records. Marking starts in MarkChanged, which filters out
// pages already marked, writes the log record and only then sets the bits; redo sets them through
// the same MarkBits. The undo functions change the latched page and log a compensation record that
// the matching redo function can replay. Each path that flips map bits adjusts the shared
// changed-page counter by the number that really flipped, so repeats do not count twice. Header
// page records go through one table from code to field, which redo, undo and formatting share.
constexpr int kSetIcbAction = 5;
constexpr int kSetIcbRangeAction = 6;
constexpr int kUpdHdrAction = 7;

// No bounds check here: i must stay below the 1024 bits of the 128-byte map. Bit 10, for example,
// is mask 0x20 of byte 1.
bool TestBit(const unsigned char* map, int i) { return (map[i / 8] & (0x80 >> (i % 8))) != 0; }
void SetBit(unsigned char* map, int i) { map[i / 8] = static_cast<unsigned char>(map[i / 8] | (0x80 >> (i % 8))); }
void ClearBit(unsigned char* map, int i) {
  map[i / 8] = static_cast<unsigned char>(map[i / 8] & ~(0x80 >> (i % 8)));
}

// Sets the page's bit (and the space map page's own bit 0): the count set.
int MarkBits(unsigned char* smp, int bit) {
  unsigned char* map = smp + IC_CHANGED_MAP_OFFSET;
  int count = 0;
  if (!TestBit(map, bit)) {
    SetBit(map, bit);
    ++count;
  }
  if (!TestBit(map, 0)) {
    SetBit(map, 0);
    ++count;
  }
  return count;
}

// Steps of icSetBit and icSetBitLatched; `latched` says the caller holds
// the transaction's descriptor (the record goes through it directly).
int MarkChanged(tmTxnDesc* tid, uint32_t pageAddr, void* frame, bool latched) {
  DbVars* dbv = DbAnchor();
  IcVars* icv = IcAnchor();
  // Without the engine or its backup anchor there is no position to compare with, so nothing is
  // marked and the caller sees success.
  if (dbv == nullptr || icv == nullptr) return 0;
  pkAcquireMutex(&dbv->mutex);
  // A page whose Lsn has reached IcbuLsn has already been changed, and so marked, since that
  // position; this skips the space map latch for later changes. The caller must therefore call
  // before it gives the page the Lsn of its new change.
  bool done = DbCmpLsn(DbPageGetPageLsn(frame), icv->IcbuLsn) >= 0;
  pkReleaseMutex(&dbv->mutex);
  if (done) return 0;
  // The masks rely on DB_SMP_PAGES being a power of two. With 1024 pages to a map, page 2053 gives
  // space map page 2048 and bit 5.
  uint32_t smpAddr = pageAddr & ~static_cast<uint32_t>(DB_SMP_PAGES - 1);
  int bit = static_cast<int>(pageAddr & (DB_SMP_PAGES - 1));
  bool own = smpAddr == pageAddr;
  // When the page is itself the space map page, the caller's frame is used directly; latching it
  // again here would ask for a page the caller already works on.
  auto* smp = own ? static_cast<unsigned char*>(frame) : static_cast<unsigned char*>(bufLatch(smpAddr, BUF_LATCH_EXCLUSIVE));
  // Both bits must be set to skip the log record, as MarkBits would otherwise still have something
  // to change. The test runs under the latch, so the answer holds until the bits are set.
  if (TestBit(smp + IC_CHANGED_MAP_OFFSET, bit) && TestBit(smp + IC_CHANGED_MAP_OFFSET, 0)) {
    if (!own) bufUnlatch(smpAddr, 0);
    return 0;
  }
  TRACE(TR_ICLOG, "Setting Image Copy Bit: smp %ld, bit %d\n", static_cast<long>(smpAddr), bit);
  unsigned char hdr[IC_SETBIT_RECORD_SIZE];
  // The record is redo only, so a mark stays when its transaction aborts. That errs on the side of
  // copying a page too many. The bit number travels in the header's count field, where
  // icRedoSetBit finds it.
  DbBuildLogRecHdr(hdr, DBLOGREC_UPDATE, DBLOGREC_REDO, kSetIcbAction, static_cast<int32_t>(smpAddr), Lsn{0, 0},
                   Lsn{0, 0}, static_cast<uint32_t>(bit));
  Lsn lsn{0, 0};
  int rc = 0;
  if (latched) {
    // The mutex covers only the table lookup and is released before the log write.
    pkAcquireMutex(&dbv->mutex);
    dbTxnDesc* txn = DbFindTxn(tmGetTsn(tid));
    pkReleaseMutex(&dbv->mutex);
    if (txn == nullptr) pkLogicAbort("txnP != NULL", __FILE__, __LINE__, "DBLOG889");
    rc = DbWriteLogRecord(txn, hdr, IC_SETBIT_RECORD_SIZE, &lsn);
  } else {
    rc = dbLogWrite(tid, hdr, IC_SETBIT_RECORD_SIZE, &lsn);
  }
  int count = 0;
  // The page changes only after its record is in the log, and takes that record's Lsn before the
  // latch is released. After a failed write the page is handed back unchanged and count stays 0.
  if (rc == 0) {
    count = MarkBits(smp, bit);
    DbPageSetPageLsn(smp, lsn);
  }
  if (!own) bufUnlatch(smpAddr, rc == 0 ? 1 : 0);
  if (count > 0) IcIncrChangedPages(count);
  return rc;
}

// The field an action-7 code changes: its page offset and width.
struct HdrField {
  int offset;
  int width;
  const char* name;
};
// Returns false and leaves *f alone for an unknown code, so callers must test the result before
// using the offset.
bool FieldOf(int code, HdrField* f) {
  switch (code) {
    case 1: *f = {IC_HDR_ICBU_LSN, 8, "IcbuLsn"}; return true;
    case 2: case 3: *f = {IC_HDR_FULL_BACKUP_REQ, 2, "FullBackupReq"}; return true;
    case 4: case 5: *f = {IC_HDR_DUMP_TAIL_LSN, 8, "DumpTailLsn"}; return true;
    case 6: case 7: *f = {IC_HDR_BACKUP_ID, 8, "BackupId"}; return true;
    case 8: case 9: *f = {IC_HDR_VOL_HIST_LSN, 8, "VolHistLsn"}; return true;
    case 10: *f = {IC_HDR_LAST_BACKUP_DATE, 4, "LastBackupDate"}; return true;
    case 11: case 12: *f = {IC_HDR_SNAPSHOT_ID, 4, "SnapshotBackupId"}; return true;
    default: return false;
  }
}
// The codes whose change is taken back on abort. Parity is no guide: 3 to 9 are undoable when odd,
// but so are 10 and 12, while 1 and 11 are not.
bool Undoable(int code) { return code == 3 || code == 5 || code == 7 || code == 9 || code == 10 || code == 12; }

}  // namespace

int icSetBit(tmTxnDesc* tid, uint32_t pageAddr, void* frame) { return MarkChanged(tid, pageAddr, frame, false); }

int icSetBitLatched(tmTxnDesc* tid, uint32_t pageAddr, void* frame) {
  return MarkChanged(tid, pageAddr, frame, true);
}

void icRedoSetBit(const unsigned char* record, int, unsigned char* page) {
  // The mask keeps the index inside the map whatever the record holds.
  int bit = static_cast<int>(DbRecCount(record) & (DB_SMP_PAGES - 1));
  TRACE(TR_ICLOG, "Redoing Set Icb: smp %ld, bit %d\n", static_cast<long>(DbRecPage(record)), bit);
  // Bits already on the page are not counted again, so replaying a record over a page that has
  // them leaves the counter alone.
  int count = MarkBits(page, bit);
  if (count > 0) IcIncrChangedPages(count);
}

int icFmtSetBit(const unsigned char* record, int, char* text, int room) {
  return std::snprintf(text, static_cast<size_t>(room), "Bit Offset = %d", static_cast<int>(DbRecCount(record)));
}

// The record's first map selects the bits to change; the direction depends on the record type. An
// ordinary record clears them, as a backup does, and a compensation record sets them again. Bits
// outside the selection keep their value.
void icRedoSetBitRange(const unsigned char* record, int length, unsigned char* page) {
  if (length < IC_SETRANGE_RECORD_SIZE) return;
  const unsigned char* first = record + DB_LOGREC_HDR_SIZE;
  unsigned char* map = page + IC_CHANGED_MAP_OFFSET;
  bool comp = DbRecType(record) == DBLOGREC_COMPENSATION;
  TRACE(TR_ICLOG, comp ? "Redoing Set Icb Range (comp): smp %ld\n" : "Redoing Set Icb Range: smp %ld\n",
        static_cast<long>(DbRecPage(record)));
  int count = 0;
  for (int i = 0; i < DB_SMP_PAGES; ++i) {
    if (!TestBit(first, i)) continue;
    // Only real flips count: if the record selects bits 3, 4 and 9 and the page has just 3 and 9
    // set, an ordinary record lowers the counter by 2.
    if (comp && !TestBit(map, i)) {
      SetBit(map, i);
      ++count;
    } else if (!comp && TestBit(map, i)) {
      ClearBit(map, i);
      ++count;
    }
  }
  if (comp)
    IcIncrChangedPages(count);
  else
    IcDecrChangedPages(count);
}

void icUndoSetBitRange(tmTxnDesc* tid, Lsn, const unsigned char* record, int length) {
  if (length < IC_SETRANGE_RECORD_SIZE) return;
  uint32_t smpAddr = static_cast<uint32_t>(DbRecPage(record));
  TRACE(TR_ICLOG, "Undoing Set Icb Range: smp %ld\n", static_cast<long>(smpAddr));
  auto* smp = static_cast<unsigned char*>(bufLatch(smpAddr, BUF_LATCH_EXCLUSIVE));
  const unsigned char* first = record + DB_LOGREC_HDR_SIZE;
  int count = 0;
  for (int i = 0; i < DB_SMP_PAGES; ++i) {
    // Bits that were set again after the clearing stay set and are not counted twice.
    if (TestBit(first, i) && !TestBit(smp + IC_CHANGED_MAP_OFFSET, i)) {
      SetBit(smp + IC_CHANGED_MAP_OFFSET, i);
      ++count;
    }
  }
  IcIncrChangedPages(count);
  unsigned char comp[IC_SETRANGE_RECORD_SIZE];
  std::memset(comp, 0, sizeof(comp));
  // Takes the page's Lsn before it is replaced below, and the undone record's previous Lsn, so
  // that undo can go on with the record before this one.
  DbBuildLogRecHdr(comp, DBLOGREC_COMPENSATION, DBLOGREC_REDO, kSetIcbRangeAction, static_cast<int32_t>(smpAddr),
                   DbPageGetPageLsn(smp), DbRecPrevLsn(record), 0);
  // Redo of this compensation reads the first map as the bits to set, so it must be the same
  // selection that was just restored.
  std::memcpy(comp + DB_LOGREC_HDR_SIZE, first, IC_MAP_BYTES);
  std::memcpy(comp + DB_LOGREC_HDR_SIZE + IC_MAP_BYTES, first, IC_MAP_BYTES);
  Lsn lsn{0, 0};
  int rc = dbLogWrite(tid, comp, IC_SETRANGE_RECORD_SIZE, &lsn);
  // The page is already changed by now, so a failed log write cannot be passed back and stops the
  // server instead.
  if (rc != 0) pkLogicAbort("rc == 0", __FILE__, __LINE__, "DBBACK048");
  DbPageSetPageLsn(smp, lsn);
  bufUnlatch(smpAddr, 1);
}

void icRedoUpdHdrPage(const unsigned char* record, int length, unsigned char* page) {
  if (length < IC_HDR_RECORD_SIZE) return;
  int code = static_cast<int>(DbGet32(record + IC_HDR_RECORD_CODE));
  HdrField f{};
  if (!FieldOf(code, &f)) return;
  // Images start at page byte 40, so a page offset needs that base taken off. BackupId at page
  // byte 68 lies 28 bytes into an image, which is record byte 164 in the after image and 84 in the
  // before image.
  int at = f.offset - IC_HDR_IMAGE_BASE;
  // Only the field named by the code is copied, although the image spans 80 bytes; its neighbours
  // on the page keep their own values.
  std::memcpy(page + f.offset, record + IC_HDR_RECORD_AFTER + at, static_cast<size_t>(f.width));
  if (code == 1) {
    IcVars* icv = IcAnchor();
    // The anchor holds a copy of this position that MarkChanged compares with, so it has to follow
    // the page. The anchor may not exist yet, hence the test.
    if (icv != nullptr) icv->IcbuLsn = DbGetLsn(page + IC_HDR_ICBU_LSN);
  }
  if (TR_ENABLED(TR_ICLOG)) {
    char text[128];
    icFmtUpdHdrPage(record, length, text, sizeof(text));
    TrPrintf(__FILE__, __LINE__, "Redoing %s\n", text);
  }
}

void icUndoUpdHdrPage(tmTxnDesc* tid, Lsn, const unsigned char* record, int length) {
  if (length < IC_HDR_RECORD_SIZE) return;
  uint32_t pageAddr = static_cast<uint32_t>(DbRecPage(record));
  int code = static_cast<int>(DbGet32(record + IC_HDR_RECORD_CODE));
  auto* page = static_cast<unsigned char*>(bufLatch(pageAddr, BUF_LATCH_EXCLUSIVE));
  HdrField f{};
  // Undoable is asked first, so a "Set" code leaves the page field as it stands.
  if (Undoable(code) && FieldOf(code, &f)) {
    int at = f.offset - IC_HDR_IMAGE_BASE;
    std::memcpy(page + f.offset, record + IC_HDR_RECORD_BEFORE + at, static_cast<size_t>(f.width));
  }
  if (TR_ENABLED(TR_ICLOG)) {
    char text[128];
    icFmtUpdHdrPage(record, length, text, sizeof(text));
    TrPrintf(__FILE__, __LINE__, "Undoing %s\n", text);
  }
  unsigned char comp[IC_HDR_RECORD_SIZE];
  std::memset(comp, 0, sizeof(comp));
  DbBuildLogRecHdr(comp, DBLOGREC_COMPENSATION, DBLOGREC_REDO, kUpdHdrAction, static_cast<int32_t>(pageAddr),
                   DbPageGetPageLsn(page), DbRecPrevLsn(record), 0);
  DbPut32(comp + IC_HDR_RECORD_CODE, static_cast<uint32_t>(code));
  std::memcpy(comp + IC_HDR_RECORD_BEFORE, record + IC_HDR_RECORD_BEFORE, IC_HDR_IMAGE_SIZE);
  // The old values go into the after image too, because redo copies from there: replaying the
  // compensation of an undoable code puts the old field value back.
  std::memcpy(comp + IC_HDR_RECORD_AFTER, record + IC_HDR_RECORD_BEFORE, IC_HDR_IMAGE_SIZE);
  Lsn lsn{0, 0};
  int rc = dbLogWrite(tid, comp, IC_HDR_RECORD_SIZE, &lsn);
  if (rc != 0) pkLogicAbort("rc == 0", __FILE__, __LINE__, "DBBACK094");
  DbPageSetPageLsn(page, lsn);
  bufUnlatch(pageAddr, 1);
}

// Returns what snprintf returns, the length the full text needs, which can exceed room when the
// text was cut.
int icFmtUpdHdrPage(const unsigned char* record, int length, char* text, int room) {
  if (length < IC_HDR_RECORD_SIZE) return std::snprintf(text, static_cast<size_t>(room), "(short record)");
  int code = static_cast<int>(DbGet32(record + IC_HDR_RECORD_CODE));
  HdrField f{};
  if (!FieldOf(code, &f)) return std::snprintf(text, static_cast<size_t>(room), "Unknown code %d", code);
  const char* kind = Undoable(code) ? "Update" : "Set";
  // The field in the before and the after image.
  const unsigned char* before = record + IC_HDR_RECORD_BEFORE + (f.offset - IC_HDR_IMAGE_BASE);
  const unsigned char* after = record + IC_HDR_RECORD_AFTER + (f.offset - IC_HDR_IMAGE_BASE);
  const size_t n = static_cast<size_t>(room);
  auto lsns = [&](const char* format) {
    // The buffers must outlive the snprintf call that reads them, so the formatting happens inside
    // the lambda.
    char b[32], a[32];
    return std::snprintf(text, n, format, kind, logPrtLsn(DbGetLsn(before), b), logPrtLsn(DbGetLsn(after), a));
  };
  auto numbers = [&](const char* format, int32_t b, int32_t a) { return std::snprintf(text, n, format, kind, b, a); };
  switch (code) {
    case 1: {
      char b[32], a[32];
      return std::snprintf(text, n, "Set ICHP icbuLsn: before=%s, after=%s", logPrtLsn(DbGetLsn(before), b),
                           logPrtLsn(DbGetLsn(after), a));
    }
    case 2:
    case 3:
      return numbers("%s ICHP Full Required: before=%d, after=%d", static_cast<int16_t>(DbGet16(before)),
                     static_cast<int16_t>(DbGet16(after)));
    case 4:
    case 5: return lsns("%s ICHP dumpTailLsn: before=%s, after=%s");
    case 6:
    case 7:
      // The eight bytes are two 32-bit numbers, series first, shown as series.number.
      return std::snprintf(text, n, "%s ICHP Copy Id: before=%d.%d, after=%d.%d", kind,
                           static_cast<int32_t>(DbGet32(before)), static_cast<int32_t>(DbGet32(before + 4)),
                           static_cast<int32_t>(DbGet32(after)), static_cast<int32_t>(DbGet32(after + 4)));
    case 8:
    case 9: return lsns("%s ICHP volHistLsn: before=%s, after=%s");
    case 10: {
      // Four separate buffers, because all four texts are used in one call.
      char bd[DATE_TEXT_SIZE], bt[DATE_TEXT_SIZE], ad[DATE_TEXT_SIZE], at[DATE_TEXT_SIZE];
      PackedDate b = ConvertFromTimeT(static_cast<time_t>(DbGet32(before)));
      PackedDate a = ConvertFromTimeT(static_cast<time_t>(DbGet32(after)));
      return std::snprintf(text, n, "Update ICHP backupDate: before=%s %s, after=%s %s", FmtDate(b, bd),
                           FmtTime(b, bt), FmtDate(a, ad), FmtTime(a, at));
    }
    // Only codes 11 and 12 get here, as FieldOf has turned away the unknown ones.
    default:
      return numbers("%s ICHP Snapshot Series: before=%d, after=%d", static_cast<int32_t>(DbGet32(before)),
                     static_cast<int32_t>(DbGet32(after)));
  }
}
