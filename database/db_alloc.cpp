// Page allocation: the space map pages (one per 1024 pages), the
// allocation state built from them at start-up, the allocation, new-page
// logging and freeing of permanent pages inside transactions with their
// log records, redo and undo, the deferral of frees until commit, page
// reservations, resizing, and the temporary segments that temporary tables
// take unlogged pages from. See database/README.md ("Page allocation").
#include <cstring>

#include "database/buf.h"
#include "database/db_int.h"
#include "database/lvm.h"
#include "database/lvm_io.h"
#include "database/icbits.h"
#include "kernel/out.h"
#include "kernel/tr.h"

namespace {

// Space map page fields.
constexpr int kSmpNum = DB_SMP_OFF_NUM;
// The free count and first-free hint kept in the page are shortcuts for the bitmap. TakeBit and
// ReleaseBit must move them together with the bits, because DbAllocInit recounts the bitmap at
// start-up and rejects or repairs a page whose zero count disagrees.
constexpr int kZeroBits = DB_SMP_OFF_ZEROBITS;
constexpr int kLowZero = DB_SMP_OFF_LOWZERO;
constexpr int kAllocMap = DB_SMP_OFF_ALLOCMAP;
constexpr int kIcMap = DB_SMP_OFF_ICMAP;
constexpr int kMapBytes = DB_SMP_MAP_BYTES;
constexpr int kImageOffset = 8;  // the logged image: page bytes 8 to 4087
// The first eight bytes of a page and its trailer stay out of logged images, so restoring or
// zeroing an image leaves them as they are.
constexpr int kImageBytes = DB_PAGE_TRAILER_OFFSET - kImageOffset;
// Each reservation sets aside this many pages. With two reservations outstanding, a transaction
// without one needs (2 + 1) * 16 = 48 spare pages to allocate.
constexpr int kPageReservePages = 16;
constexpr const char* kSmpName = "Db_Space_Map_Page";

unsigned char* Bytes(void* frame) { return static_cast<unsigned char*>(frame); }

// Bits run from the high end of each byte: bit 0 is 0x80 of byte 0 and bit 10 is 0x20 of byte 1.
// The initial map bytes in DbFormatSpaceMapPage depend on this order.
bool TestBit(const unsigned char* map, int n) { return (map[n / 8] & (0x80 >> (n % 8))) != 0; }
void SetBit(unsigned char* map, int n) { map[n / 8] = static_cast<unsigned char>(map[n / 8] | (0x80 >> (n % 8))); }
void ClearBit(unsigned char* map, int n) {
  map[n / 8] = static_cast<unsigned char>(map[n / 8] & ~(0x80 >> (n % 8)));
}
int32_t Field(const unsigned char* page, int offset) { return static_cast<int32_t>(DbGet32(page + offset)); }
void SetField(unsigned char* page, int offset, int32_t value) { DbPut32(page + offset, static_cast<uint32_t>(value)); }
int CountBits(const unsigned char* map, bool ones) {
  int n = 0;
  for (int i = 0; i < DB_SMP_PAGES; ++i) n += TestBit(map, i) == ones ? 1 : 0;
  return n;
}
// A space map page is the first page of the range it describes, so number 3 sits at page 3072 and
// bit n of its map stands for page 3072 + n. Bit 0 is therefore the map page itself.
uint32_t SmpAddr(int32_t smp) { return static_cast<uint32_t>(smp) * DB_SMP_PAGES; }

// A damaged space map page at start-up, in plain words.
void SpaceMapDamaged(uint32_t page) {
  char volume[256];
  bufVolumeOfPage(page, volume, sizeof volume);
  outMsgf(7871, page, volume);
}

// The pages left for ordinary allocation once the kept-back pages and the
// temporary segments are set aside.
int32_t SpareSpace(const DbVars* dbv) {
  // Segments are deducted whole, whether or not their slots are in use. With 5000 free pages, 64
  // kept back and two segments, 5000 - 64 - 2048 leaves 2888. The result can be negative, which
  // the callers' comparisons treat as no room.
  return dbv->freePages - dbv->minFreePages - dbv->numTempSegs * DB_SMP_PAGES;
}

// Clears bit `bit` of a latched SMP and the counters it moves (a free that
// commits, an undone allocation, a redone free). Mutex not held.
void ReleaseBit(DbVars* dbv, unsigned char* smp, int32_t smpNum, int bit, bool raiseLowWater) {
  ClearBit(smp + kAllocMap, bit);
  int32_t zeroBits = Field(smp, kZeroBits) + 1;
  SetField(smp, kZeroBits, zeroBits);
  // The hint moves down to a lower freed bit. It is a starting guess, and dbAllocPage tests the
  // bit before it uses it.
  if (bit < Field(smp, kLowZero)) SetField(smp, kLowZero, bit);
  pkAcquireMutex(&dbv->mutex);
  // With 1023 zero bits just the map page itself is left in the range, so smpHigh drops by one.
  // The range below may be empty too, so smpHigh is an upper bound on the ranges with permanent
  // pages, not an exact figure.
  if (zeroBits == DB_SMP_PAGES - 1 && smpNum == dbv->smpHigh && smpNum > 0) dbv->smpHigh -= 1;
  // If the low-water mark equals the current free count, it rises with it, so that an allocation
  // that was undone does not leave its trace in the mark. This must be tested before freePages
  // changes.
  if (raiseLowWater && dbv->lwmFreePages == dbv->freePages) dbv->lwmFreePages += 1;
  dbv->freePages += 1;
  // dbAllocPage scans upward from smpHint, so the hint must come down to this range or the freed
  // page would be passed over.
  if (smpNum < dbv->smpHint) dbv->smpHint = smpNum;
  pkReleaseMutex(&dbv->mutex);
}

// Sets bit `bit` of a latched SMP; the counters of the range (mutex not held).
void TakeBit(DbVars* dbv, unsigned char* smp, int32_t smpNum, int bit) {
  // Unlike ReleaseBit, this leaves freePages, lwmFreePages and smpHigh alone. Both callers,
  // dbAllocPage and DbRedoAllocPage, adjust those afterwards.
  SetBit(smp + kAllocMap, bit);
  int32_t zeroBits = Field(smp, kZeroBits) - 1;
  SetField(smp, kZeroBits, zeroBits);
  // After the last bit the hint wraps to 1, not 0, because bit 0 belongs to the map page.
  SetField(smp, kLowZero, bit == DB_SMP_PAGES - 1 ? 1 : bit + 1);
  pkAcquireMutex(&dbv->mutex);
  // A range that has just become full stops being the starting point of the search. The hint stays
  // on the last range rather than running past smpCount.
  if (zeroBits == 0 && smpNum == dbv->smpHint && dbv->smpHint < dbv->smpCount - 1) dbv->smpHint += 1;
  pkReleaseMutex(&dbv->mutex);
}

// A 56-byte allocation record (actions 1 and 2).
void AllocRecord(unsigned char hdr[DB_LOGREC_HDR_SIZE], int type, int flags, int action, uint32_t smp,
                 Lsn updtLsn, Lsn undoNext, int bit) {
  // The page field carries the address of the space map page and the count field the bit number.
  // Redo and undo read the bit back with DbRecCount.
  DbBuildLogRecHdr(hdr, type, flags, action, static_cast<int32_t>(smp), updtLsn, undoNext,
                   static_cast<uint32_t>(bit));
}

// Writes a page image record (actions 3 and 4) with the image taken from
// the frame: 0 or 2.
int WriteImage(tmTxnDesc* tid, int type, int flags, int action, uint32_t page, Lsn updtLsn, Lsn undoNext,
               unsigned char* frame, Lsn* lsn) {
  unsigned char hdr[DB_LOGREC_HDR_SIZE];
  DbBuildLogRecHdr(hdr, type, flags, action, static_cast<int32_t>(page), updtLsn, undoNext, 0);
  // Header and image go to the log as two pieces, so the image is not copied first. It is the
  // frame as it stands at this moment, which makes the order of logging and changing the page
  // matter to each caller.
  const void* pieces[2] = {hdr, frame + kImageOffset};
  int lengths[2] = {DB_LOGREC_HDR_SIZE, kImageBytes};
  return dbLogWriteV(tid, pieces, lengths, 2, lsn);
}

// Temporary segments (mutex held).
DbTempSeg* FindSeg(DbVars* dbv, int32_t segNum) {
  for (DbTempSeg* s = dbv->tempSegs; s != nullptr; s = s->next)
    if (s->segNum == segNum) return s;
  return nullptr;
}

// The number the next segment would get, or -1 when the segment rule
// refuses one.
int32_t NextSegNum(DbVars* dbv) {
  // A new segment needs a full range of 1024 spare pages on top of 16 for each page reservation.
  if (SpareSpace(dbv) < dbv->pageReserve * kPageReservePages + DB_SMP_PAGES) return -1;
  // Segments are taken from the top of the volume downward, towards the permanent pages growing up
  // from the bottom. With 10 ranges, segments 9 and 8 and smpHigh 5, the next is 7; with smpHigh 7
  // it is refused.
  int32_t lowest = dbv->smpCount;
  for (DbTempSeg* s = dbv->tempSegs; s != nullptr; s = s->next)
    if (s->segNum < lowest) lowest = s->segNum;
  int32_t candidate = lowest - 1;
  return candidate > dbv->smpHigh ? candidate : -1;
}

// Creates a segment in memory alone: nothing is logged and no space map page changes. Null means
// the segment rule refused or memory ran out, and in both cases the counters are as before. The
// mutex must be held.
DbTempSeg* AllocTempSeg(DbVars* dbv) {
  int32_t segNum = NextSegNum(dbv);
  if (segNum < 0) return nullptr;
  auto* seg = static_cast<DbTempSeg*>(PK_ALLOC(sizeof(DbTempSeg)));
  if (seg == nullptr) return nullptr;
  // Zeroing marks every slot free and clears the link that the tail search relies on.
  std::memset(seg, 0, sizeof(DbTempSeg));
  seg->segNum = segNum;
  TRACE(TR_DBALLOC, "Allocating temp segment %d.\n", segNum);
  dbv->numTempSegs += 1;
  // The new segment goes to the end of the list, so dbAllocTemp, which calls this when it stands
  // on the last segment, can go on with the returned one.
  DbTempSeg** tail = &dbv->tempSegs;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = seg;
  return seg;
}

// Unlinks and frees a segment with no used slots. freePages is not touched, since ReleaseSlot gave
// back the pages slot by slot. The pointer is dead afterwards, so a caller walking the list has to
// fetch the next segment first.
void GiveUpSeg(DbVars* dbv, DbTempSeg* seg) {
  PK_ASSERT(seg->allocCount == 0, "DBALLOC035");
  for (DbTempSeg** p = &dbv->tempSegs; *p != nullptr; p = &(*p)->next) {
    if (*p == seg) {
      *p = seg->next;
      break;
    }
  }
  TRACE(TR_DBALLOC, "Deallocating temp segment number %d.\n", seg->segNum);
  dbv->numTempSegs -= 1;
  PK_FREE(seg);
}

void GiveUpEmptySegs(DbVars* dbv) {
  DbTempSeg* s = dbv->tempSegs;
  while (s != nullptr) {
    DbTempSeg* next = s->next;
    if (s->allocCount == 0) GiveUpSeg(dbv, s);
    s = next;
  }
}

// Gives back a full slot's worth of pages even for slot 0, whose block is one page shorter.
// dbAllocTemp deducts the same full amount, so the two cancel out.
void ReleaseSlot(DbVars* dbv, DbTempSeg* seg, int slot) {
  PK_ASSERT(seg->allocMap[slot] == 1, "DBALLOC023");
  seg->allocMap[slot] = 0;
  seg->allocCount -= 1;
  dbv->tempSlotsUsed -= 1;
  dbv->freePages += DB_TEMP_SLOT_PAGES;
}

// The block of slot 0 starts one page in, after the map page, but the division still puts it in
// slot 0.
int SlotOfPage(uint32_t page) { return static_cast<int>(page % DB_SMP_PAGES) / DB_TEMP_SLOT_PAGES; }

// The descriptor of the context's transaction with the DBV mutex taken, or
// null (no database, no transaction: the diagnostic, the mutex free).
dbTxnDesc* LockTxn(DbVars* dbv, tmTxnDesc* tid) {
  if (dbv == nullptr || tid == nullptr) return nullptr;
  pkAcquireMutex(&dbv->mutex);
  dbTxnDesc* txn = DbFindTxn(tmGetTsn(tid));
  if (txn == nullptr) {
    pkReleaseMutex(&dbv->mutex);
    OUT_DIAG("Error locating transaction.~");
  }
  return txn;
}

// The utilisation warning (mutex held).
void CheckUtilisation(DbVars* dbv) {
  int32_t assigned = lvmQueryAssigned(LVM_DB);
  // Also keeps the division below from a zero divisor.
  if (assigned <= 0) return;
  // The product is formed in 64 bits, because a page count times 100 can exceed 32 bits on a large
  // database.
  int32_t u = static_cast<int32_t>(static_cast<int64_t>(dbv->restart.capacity - dbv->freePages) * 100 / assigned);
  int32_t& t = dbv->utilThreshold;
  // The threshold moves in steps of 2 and lags the utilisation, so small swings do not repeat the
  // message. With t at 78 and u at 83, t steps to 82 and the message reports 82. It comes down
  // again once u + 2 is below it: at u = 79, t drops to 80. It is not lowered once it is at 78 or
  // less.
  if (u > t + 2) {
    while (t < u - 2) t += 2;
    outMsgf(362, t);
  } else {
    while (t > 78 && u + 2 < t) t -= 2;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Space map pages and the allocation state
// ---------------------------------------------------------------------------

int DbFormatSpaceMapPage(int32_t smpNum, void* buffer) {
  // Builds an empty map in the caller's buffer and writes it straight to the volume, with no log
  // record.
  unsigned char* page = Bytes(buffer);
  std::memset(page, 0, DB_PAGE_SIZE);
  page[DB_PAGE_OBJTYPE_OFFSET] = DB_OBJ_SPACE_MAP;
  page[DB_PAGE_PAGETYPE_OFFSET] = DB_SMP_PAGE;
  std::memcpy(page + DB_PAGE_OBJNAME_OFFSET, kSmpName, std::strlen(kSmpName));
  SetField(page, kSmpNum, smpNum);
  // Range 0 starts with pages 0 to 2 taken: 1021 zero bits, first free bit 3 and map byte 0xE0
  // (1110 0000). Any other range has just its own map page taken: 1023 zero bits, first free bit 1
  // and 0x80. The three fields must agree or DbAllocInit reports a mismatch.
  SetField(page, kZeroBits, smpNum == 0 ? DB_SMP_PAGES - 3 : DB_SMP_PAGES - 1);
  SetField(page, kLowZero, smpNum == 0 ? 3 : 1);
  page[kAllocMap] = smpNum == 0 ? 0xE0 : 0x80;
  if (lvmWrite(LVM_DB, SmpAddr(smpNum), page, 0) != 0) {
    OUT_DIAG("Error formatting database space map page %d.~", smpNum);
    return -1;
  }
  return 0;
}

// Rebuilds the allocation counters by reading every space map page. The scan works in local
// variables without the mutex, and the results are published together at the end. Returns 0, -1
// for a failure of memory, capacity or volume access, or DB_START_PAGE_DAMAGED for a bad page.
int DbAllocInit(int repair) {
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  dbv->smpCount = 0;
  dbv->smpHint = 0;
  dbv->smpHigh = 0;
  dbv->freePages = 0;
  dbv->lwmFreePages = 0;
  dbv->minFreePages = 64;
  dbv->pageReserve = 0;
  // The latches are created on the first call alone; a later call resets the counters but keeps
  // them.
  if (dbv->allocReady == 0) {
    CreateXLatch(&dbv->allocLatch);
    CreateLatch(&dbv->deallocLatch);
    dbv->allocReady = 1;
  }
  int32_t capacity = dbv->restart.capacity;
  pkReleaseMutex(&dbv->mutex);
  auto* page = static_cast<unsigned char*>(pkAllocPage());
  if (page == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "space map page", DB_PAGE_SIZE);
    return -1;
  }
  // Each range needs its own map page, so a partial range could not be described.
  if (capacity < DB_SMP_PAGES || capacity % DB_SMP_PAGES != 0) {
    OUT_DIAG("Database capacity (%d pages) is not a multiple of the SMP capacity (%d pages).~", capacity,
             DB_SMP_PAGES);
    pkFreePage(page);
    return -1;
  }
  int32_t count = capacity / DB_SMP_PAGES;
  int32_t hint = -1, high = 0, freePages = 0;
  int64_t changed = 0;
  for (int32_t i = 0; i < count; ++i) {
    uint16_t checkBit = 0;
    if (lvmRead(LVM_DB, SmpAddr(i), page, &checkBit) != 0) {
      OUT_DIAG("Error reading space map page from disk.~");
      pkFreePage(page);
      return -1;
    }
    // A space map page read from the volume is outside input: one that is
    // not a space map page, or not the one expected, stops the start with
    // the page and its volume named.
    if (DbPageGetPageType(page) != DB_SMP_PAGE || Field(page, kSmpNum) != i) {
      OUT_DIAG("Sequence number mismatch for SMP page addr %d; HeaderSmpNum = %d, Expected = %d.~",
               static_cast<int>(SmpAddr(i)), Field(page, kSmpNum), i);
      SpaceMapDamaged(SmpAddr(i));
      pkFreePage(page);
      return DB_START_PAGE_DAMAGED;
    }
    // The bitmap is counted afresh and compared with the count in the header, as either may have
    // been spoiled.
    int zeros = CountBits(page + kAllocMap, false);
    changed += CountBits(page + kIcMap, true);
    if (zeros != Field(page, kZeroBits)) {
      OUT_DIAG("Zero bit count mismatch for SMP page addr %d; Zero Bits = %d, HeaderZeroBits = %d.~",
               static_cast<int>(SmpAddr(i)), zeros, Field(page, kZeroBits));
      // Repair goes ahead only when it was asked for and DbSetFormatLoadNeeded has succeeded. That
      // call comes before the page is overwritten, so a failure there leaves the page on the
      // volume as it was.
      if (repair == 0 || DbSetFormatLoadNeeded() != 0) {
        SpaceMapDamaged(SmpAddr(i));
        pkFreePage(page);
        return DB_START_PAGE_DAMAGED;
      }
      outMsgf(364);
      // The whole range is marked allocated, because its map no longer tells which pages are in
      // use. With a zero count of 0 dbAllocPage passes the range by, so no page holding data is
      // handed out again.
      std::memset(page + kAllocMap, 0xFF, kMapBytes);
      SetField(page, kZeroBits, 0);
      if (lvmWrite(LVM_DB, SmpAddr(i), page, static_cast<uint16_t>(checkBit ^ 1)) != 0) {
        OUT_DIAG("Error writing space map page to disk.~");
        pkFreePage(page);
        return -1;
      }
    }
    int32_t zeroBits = Field(page, kZeroBits);
    freePages += zeroBits;
    if (zeroBits > 0 && hint < 0) hint = i;
    // 1022 zero bits or fewer means something besides the map page is allocated. A repaired range,
    // with 0, counts as used as well.
    if (zeroBits <= DB_SMP_PAGES - 2) high = i;
  }
  pkFreePage(page);
  pkAcquireMutex(&dbv->mutex);
  dbv->smpCount = count;
  // With no free page anywhere the hint rests on the last range, and ReleaseBit brings it down at
  // the next free.
  dbv->smpHint = hint < 0 ? count - 1 : hint;
  dbv->smpHigh = high;
  dbv->freePages = freePages;
  dbv->lwmFreePages = freePages;
  pkReleaseMutex(&dbv->mutex);
  icSetChangedPages(changed);
  return 0;
}

// ---------------------------------------------------------------------------
// Permanent pages
// ---------------------------------------------------------------------------

int dbAllocPage(tmTxnDesc* tid, uint32_t* pageAddr) {
  // Returns 0 with the page address, 1 when there is no transaction or no space, and 2 when the
  // log write fails. The page itself is neither read nor changed here, just its bit in the space
  // map.
  DbVars* dbv = DbAnchor();
  dbTxnDesc* txn = LockTxn(dbv, tid);
  if (txn == nullptr) return 1;
  // The latch is held through the whole search, while the mutex is dropped around page latching.
  // Temporary allocation, reservations and resizing take the same latch, so the set of ranges and
  // segments does not shift under the scan through them.
  AcquireXLatch(&dbv->allocLatch, &dbv->mutex);
  // Recovery and rollback must be able to finish, and a transaction with a reservation passed the
  // space test in dbPageReserve. Others must leave 16 pages for each outstanding reservation and
  // have 16 spare besides.
  bool exempt = dbv->inRecovery != 0 || txn->inRollback != 0 || txn->pageReserve > 0;
  if (!exempt && SpareSpace(dbv) < (dbv->pageReserve + 1) * kPageReservePages) {
    ReleaseXLatch(&dbv->allocLatch);
    pkReleaseMutex(&dbv->mutex);
    return 1;
  }
  CheckUtilisation(dbv);
  int32_t s = dbv->smpHint < 0 ? 0 : dbv->smpHint;
  int32_t smpCount = dbv->smpCount;
  pkReleaseMutex(&dbv->mutex);

  unsigned char* smp = nullptr;
  int bit = -1;
  for (; s < smpCount; ++s) {
    pkAcquireMutex(&dbv->mutex);
    // Temporary slots are not recorded in the space map, so the map of a segment's range shows its
    // pages as free. A range with slots in use must be skipped; an empty segment is given up and
    // its range used for permanent pages.
    DbTempSeg* seg = FindSeg(dbv, s);
    if (seg != nullptr && seg->allocCount == 0) {
      GiveUpSeg(dbv, seg);
      seg = nullptr;
    }
    pkReleaseMutex(&dbv->mutex);
    if (seg != nullptr) continue;
    smp = Bytes(bufLatch(SmpAddr(s), BUF_LATCH_EXCLUSIVE));
    if (Field(smp, kZeroBits) > 0) {
      int low = Field(smp, kLowZero);
      // The hint is used if it is in range and its bit is really zero; otherwise the map is
      // searched. The zero count above says there is a free bit, hence the assertion.
      bit = low >= 1 && low < DB_SMP_PAGES && !TestBit(smp + kAllocMap, low) ? low : FindZeroBit(smp + kAllocMap, kMapBytes);
      PK_ASSERT(bit >= 0, "DBALLOC065");
      break;
    }
    bufUnlatch(SmpAddr(s), 0);
    smp = nullptr;
    pkAcquireMutex(&dbv->mutex);
    // The hint advances only if it still names this range, since ReleaseBit may have lowered it
    // while the mutex was free.
    if (s == dbv->smpHint && s < dbv->smpCount - 1) dbv->smpHint += 1;
    pkReleaseMutex(&dbv->mutex);
  }
  if (smp == nullptr) {
    // No space map page has a free page: no space, as for the space rule.
    pkAcquireMutex(&dbv->mutex);
    ReleaseXLatch(&dbv->allocLatch);
    pkReleaseMutex(&dbv->mutex);
    return 1;
  }

  // This comes before the record is built, so the page LSN put in the header is the one the page
  // has after this call.
  icSetBitLatched(tid, SmpAddr(s), smp);
  unsigned char hdr[DB_LOGREC_HDR_SIZE];
  AllocRecord(hdr, DBLOGREC_UPDATE, DBLOGREC_REDO | DBLOGREC_UNDO, DB_ACTION_ALLOCPAGE, SmpAddr(s),
              DbPageGetPageLsn(smp), Lsn{0, 0}, bit);
  Lsn lsn{0, 0};
  // The record is written before the bit is set. If that fails, the map and the free count still
  // show the page as free and there is nothing to take back.
  if (dbLogWrite(tid, hdr, DB_LOGREC_HDR_SIZE, &lsn) != 0) {
    bufUnlatch(SmpAddr(s), 0);
    pkAcquireMutex(&dbv->mutex);
    ReleaseXLatch(&dbv->allocLatch);
    pkReleaseMutex(&dbv->mutex);
    return 2;
  }
  TakeBit(dbv, smp, s, bit);
  // The LSN is stamped while the page is still latched, so the changed map and the LSN of its
  // record become visible together.
  DbPageSetPageLsn(smp, lsn);
  bufUnlatch(SmpAddr(s), 1);

  pkAcquireMutex(&dbv->mutex);
  if (s > dbv->smpHigh) dbv->smpHigh = s;
  dbv->freePages -= 1;
  if (dbv->freePages < dbv->lwmFreePages) dbv->lwmFreePages = dbv->freePages;
  ReleaseXLatch(&dbv->allocLatch);
  pkReleaseMutex(&dbv->mutex);
  *pageAddr = SmpAddr(s) + static_cast<uint32_t>(bit);
  TRACE(TR_DBALLOC, "Allocating Db page %u.\n", *pageAddr);
  return 0;
}

// Logs the first contents of a new page. The caller fills the frame beforehand, since the image is
// taken from it as it stands. Redo copies the image back, and undo zeroes the page. On 2 the page
// LSN is left unchanged.
int dbInitPage(tmTxnDesc* tid, uint32_t pageAddr, void* frame) {
  icSetBit(tid, pageAddr, frame);
  Lsn lsn{0, 0};
  if (WriteImage(tid, DBLOGREC_UPDATE, DBLOGREC_REDO | DBLOGREC_UNDO, DB_ACTION_INITPAGE, pageAddr, Lsn{0, 0},
                 Lsn{0, 0}, Bytes(frame), &lsn) != 0)
    return 2;
  DbPageSetPageLsn(frame, lsn);
  return 0;
}

// Empties the page now but leaves its bit in the space map set. The bit is cleared when the entry
// added here is committed, so until then dbAllocPage cannot give the page to anyone else and a
// rollback can still restore it.
int dbFreePage(tmTxnDesc* tid, uint32_t pageAddr, void* frame) {
  TRACE(TR_DBALLOC, "Deallocating Db page %u.\n", pageAddr);
  icSetBit(tid, pageAddr, frame);
  Lsn lsn{0, 0};
  // The record must hold the old contents, so it is written before the frame is zeroed.
  // DbUndoResetPage copies them back; redo ignores them and zeroes the page.
  if (WriteImage(tid, DBLOGREC_UPDATE, DBLOGREC_REDO | DBLOGREC_UNDO, DB_ACTION_RESETPAGE, pageAddr,
                 DbPageGetPageLsn(frame), Lsn{0, 0}, Bytes(frame), &lsn) != 0)
    return 2;
  DbPageSetPageLsn(frame, lsn);
  std::memset(Bytes(frame) + kImageOffset, 0, kImageBytes);
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  dbTxnDesc* txn = DbFindTxnOrAbort(tid, "DBALLOC019");
  bool latch = txn->inRollback == 0;
  if (latch) DbLatchTxn(txn);
  auto* entry = static_cast<dbDealloc*>(PK_ALLOC(sizeof(dbDealloc)));
  // The reset is logged and the page is zeroed by now, so there is no plain error return from
  // here.
  if (entry == nullptr) pkMemoryAbort("dbDealloc", sizeof(dbDealloc), __FILE__, __LINE__);
  // Entries are pushed at the head with the current save point, so the list runs from the deepest
  // save point to the outermost, for example 2, 2, 1, 0. DbCommitDealloc and DbAbortDealloc rely
  // on this when they stop at the first entry that does not match.
  entry->savePoint = txn->savePointNum;
  entry->pageAddr = pageAddr;
  entry->listed = 0;
  entry->next = txn->deallocList;
  txn->deallocList = entry;
  if (latch) DbUnlatchTxn(txn);
  pkReleaseMutex(&dbv->mutex);
  return 0;
}

// ---------------------------------------------------------------------------
// Deferred frees
// ---------------------------------------------------------------------------

namespace {

// The free of a committed entry: its DeallocPage record, the bit cleared,
// the entry released.
void FreeCommitted(DbVars* dbv, dbTxnDesc* txn, dbDealloc* e) {
  // Page 3077, for example, gives range 3 and bit 5.
  int32_t s = static_cast<int32_t>(e->pageAddr / DB_SMP_PAGES);
  int bit = static_cast<int>(e->pageAddr % DB_SMP_PAGES);
  unsigned char* smp = Bytes(bufLatch(SmpAddr(s), BUF_LATCH_EXCLUSIVE));
  icSetBitLatched(txn->tid, SmpAddr(s), smp);
  unsigned char hdr[DB_LOGREC_HDR_SIZE];
  // The record carries redo but no undo, because a committed free is final.
  AllocRecord(hdr, DBLOGREC_UPDATE, DBLOGREC_REDO, DB_ACTION_DEALLOCPAGE, SmpAddr(s), Lsn{0, 0}, Lsn{0, 0}, bit);
  Lsn lsn{0, 0};
  int rc = DbWriteLogRecord(txn, hdr, DB_LOGREC_HDR_SIZE, &lsn);
  PK_ASSERT(rc == 0, "DBALLOC054");
  TRACE(TR_DBALLOC, "Committing Db page deallocation, pageAddr=%u.\n", e->pageAddr);
  // The low-water mark stays where it is: the pages really were in use.
  ReleaseBit(dbv, smp, s, bit, false);
  DbPageSetPageLsn(smp, lsn);
  bufUnlatch(SmpAddr(s), 1);
  // The entry is freed here, so both callers take it off the list before the call.
  PK_FREE(e);
}

bool AnyEnded(const dbTxnDesc* txn) {
  for (const dbDealloc* e = txn->deallocList; e != nullptr; e = e->next)
    if (e->listed == DB_DEALLOC_ENDED) return true;
  return false;
}

}  // namespace

void DbCommitDealloc(dbTxnDesc* txn, int savePoint) {
  DbVars* dbv = DbAnchor();
  // Save point 0 is the end of the whole transaction. A nested top action also makes its frees
  // final at once, even if the surrounding transaction is rolled back later. The test for 0 comes
  // first, so savePointPtr is not read for it.
  bool commits = savePoint == 0 || txn->savePointPtr[savePoint].nestedTopAction != 0;
  if (!commits) {
    // An ordinary save point passes its frees to the enclosing one: ending save point 2 turns 2,
    // 2, 1 into 1, 1, 1. The list stays in order, and the pages wait for the outer level to end.
    for (dbDealloc* e = txn->deallocList; e != nullptr && e->savePoint == savePoint; e = e->next)
      e->savePoint = savePoint - 1;
    return;
  }
  while (txn->deallocList != nullptr && txn->deallocList->savePoint == savePoint) {
    dbDealloc* e = txn->deallocList;
    txn->deallocList = e->next;
    FreeCommitted(dbv, txn, e);
  }
}

void DbCommitEndedDeallocs(dbTxnDesc* txn) {
  DbVars* dbv = DbAnchor();
  // Ended entries can stand anywhere in the list, so the walk holds the address of the link.
  // Removing an entry rewrites that link, and the entries that have not ended keep their place.
  dbDealloc** p = &txn->deallocList;
  while (*p != nullptr) {
    dbDealloc* e = *p;
    if (e->listed != DB_DEALLOC_ENDED) {
      p = &e->next;
      continue;
    }
    *p = e->next;
    FreeCommitted(dbv, txn, e);
  }
  txn->endNTA = 0;
}

void DbAbortDealloc(dbTxnDesc* txn, int savePoint) {
  // Takes the given save point and any deeper ones. Dropping the entry is enough to keep the page
  // allocated, as its bit was never cleared. The contents come back through DbUndoResetPage.
  while (txn->deallocList != nullptr && txn->deallocList->savePoint >= savePoint) {
    dbDealloc* e = txn->deallocList;
    txn->deallocList = e->next;
    TRACE(TR_DBALLOC, "Aborting Db page deallocation, pageAddr=%u.\n", e->pageAddr);
    PK_FREE(e);
  }
}

void DbPrepareDealloc(dbTxnDesc* txn, int savePoint) {
  for (dbDealloc* e = txn->deallocList; e != nullptr && e->savePoint == savePoint; e = e->next) {
    // One record is written for each pending free: the type in byte 0, the transaction number at 4
    // and the page address at 16. DbLoadDeallocPage reads the same offsets, so the two must change
    // together. The entries stay on the list.
    unsigned char record[DB_DEALLOC_LIST_RECORD_SIZE] = {};
    record[0] = DBLOGREC_DEALLOCPAGE;
    DbPutTsn(record + 4, txn->tsn);
    DbPut32(record + 16, e->pageAddr);
    Lsn lsn{0, 0};
    logWrite(LOG_OWNER_DB, record, DB_DEALLOC_LIST_RECORD_SIZE, &lsn);
  }
}

void DbDeallocCheckpoint(dbTxnDesc* txn) { DbPrepareDealloc(txn, 0); }

void DbLoadDeallocPage(const unsigned char* record) {
  DbVars* dbv = DbAnchor();
  Tsn tsn = DbGetTsn(record + 4);
  uint32_t page = DbGet32(record + 16);
  pkAcquireMutex(&dbv->mutex);
  dbTxnDesc* txn = DbFindTxn(tsn);
  // A listed free has to belong to a transaction already known at this point; without one there is
  // no list to put it on.
  if (txn == nullptr) pkLogicAbort("txnP != NULL", __FILE__, __LINE__, "DBALLOC068");
  // The same page can be listed more than once, as DbPrepareDealloc and DbDeallocCheckpoint write
  // the same kind of record. A page already on the list is marked again instead of added, which
  // would free it twice. An entry already marked as ended keeps that state.
  dbDealloc* known = nullptr;
  for (dbDealloc* e = txn->deallocList; e != nullptr && known == nullptr; e = e->next)
    if (e->pageAddr == page) known = e;
  if (known == nullptr) {
    auto* entry = static_cast<dbDealloc*>(PK_ALLOC(sizeof(dbDealloc)));
    if (entry == nullptr) pkMemoryAbort("dbDealloc", sizeof(dbDealloc), __FILE__, __LINE__);
    entry->savePoint = 0;
    entry->pageAddr = page;
    entry->listed = DB_DEALLOC_LISTED;
    entry->next = txn->deallocList;
    txn->deallocList = entry;
  } else if (known->listed != DB_DEALLOC_ENDED) {
    known->listed = DB_DEALLOC_LISTED;
  }
  pkReleaseMutex(&dbv->mutex);
}

void DbSettleListedDeallocs(dbTxnDesc* txn, bool endNta) {
  // Settles the entries that DbLoadDeallocPage marked as listed. Those of an ended nested top
  // action become due for DbCommitEndedDeallocs; the others return to ordinary pending frees that
  // follow the transaction's outcome.
  for (dbDealloc* e = txn->deallocList; e != nullptr; e = e->next)
    if (e->listed == DB_DEALLOC_LISTED) e->listed = endNta ? DB_DEALLOC_ENDED : 0;
  // endNTA is a summary of the list, telling whether an ended entry is left, and is recomputed
  // after the marks change.
  txn->endNTA = AnyEnded(txn) ? 1 : 0;
}

void DbDiscardDeallocPage(dbTxnDesc* txn, uint32_t pageAddr) {
  // Forgets a pending free without touching the space map. A page that is not on the list is
  // ignored.
  for (dbDealloc** p = &txn->deallocList; *p != nullptr; p = &(*p)->next) {
    if ((*p)->pageAddr != pageAddr) continue;
    dbDealloc* e = *p;
    *p = e->next;
    PK_FREE(e);
    txn->endNTA = AnyEnded(txn) ? 1 : 0;
    return;
  }
}

// ---------------------------------------------------------------------------
// Redo and undo
// ---------------------------------------------------------------------------

void DbRedoAllocPage(const unsigned char* record, int, unsigned char* page) {
  DbVars* dbv = DbAnchor();
  int bit = static_cast<int>(DbRecCount(record));
  // The page handed in is the space map page, not the allocated one, and the range number is read
  // from it.
  int32_t s = Field(page, kSmpNum);
  TRACE(TR_DBALLOC, "Redoing allocate Db page, pageAddr=%u.\n", SmpAddr(s) + static_cast<uint32_t>(bit));
  TakeBit(dbv, page, s, bit);
  // The counters follow the map during redo as they do in dbAllocPage, otherwise they would drift
  // from the pages DbAllocInit counted them from.
  pkAcquireMutex(&dbv->mutex);
  if (s > dbv->smpHigh) dbv->smpHigh = s;
  dbv->freePages -= 1;
  if (dbv->freePages < dbv->lwmFreePages) dbv->lwmFreePages = dbv->freePages;
  pkReleaseMutex(&dbv->mutex);
}

void DbRedoDeallocPage(const unsigned char* record, int, unsigned char* page) {
  DbVars* dbv = DbAnchor();
  int bit = static_cast<int>(DbRecCount(record));
  int32_t s = Field(page, kSmpNum);
  TRACE(TR_DBALLOC, "Redoing deallocate Db page, pageAddr=%u.\n", SmpAddr(s) + static_cast<uint32_t>(bit));
  // This one handler serves committed frees and the compensation records of DbUndoAllocPage, as
  // both use the DeallocPage action.
  ReleaseBit(dbv, page, s, bit, false);
}

void DbRedoInitPage(const unsigned char* record, int length, unsigned char* page) {
  int body = length - DB_LOGREC_HDR_SIZE;
  // A record longer than an image is cut to fit, so the copy cannot run into the page trailer. A
  // record with no body leaves the page alone.
  if (body > kImageBytes) body = kImageBytes;
  if (body > 0) std::memcpy(page + kImageOffset, record + DB_LOGREC_HDR_SIZE, static_cast<size_t>(body));
}

void DbRedoResetPage(const unsigned char*, int, unsigned char* page) {
  // The image in the record is the old contents and serves undo; redoing a reset just needs zeros.
  std::memset(page + kImageOffset, 0, kImageBytes);
}

void DbUndoAllocPage(tmTxnDesc* tid, Lsn, const unsigned char* record, int) {
  DbVars* dbv = DbAnchor();
  uint32_t smpAddr = static_cast<uint32_t>(DbRecPage(record));
  int bit = static_cast<int>(DbRecCount(record));
  TRACE(TR_DBALLOC, "Undoing allocate Db page, pageAddr=%u.\n", smpAddr + static_cast<uint32_t>(bit));
  unsigned char* smp = Bytes(bufLatch(smpAddr, BUF_LATCH_EXCLUSIVE));
  icSetBitLatched(tid, smpAddr, smp);
  unsigned char hdr[DB_LOGREC_HDR_SIZE];
  // The compensation record is redo only and points on to the record before the one being undone.
  // A rollback that is interrupted and resumed thus continues from there and does not undo the
  // same allocation twice.
  AllocRecord(hdr, DBLOGREC_COMPENSATION, DBLOGREC_REDO, DB_ACTION_DEALLOCPAGE, smpAddr, DbPageGetPageLsn(smp),
              DbRecPrevLsn(record), bit);
  Lsn lsn{0, 0};
  int rc = dbLogWrite(tid, hdr, DB_LOGREC_HDR_SIZE, &lsn);
  PK_ASSERT(rc == 0, "DBALLOC088");
  // Passing true lets the low-water mark rise again, since the page was not really used.
  ReleaseBit(dbv, smp, static_cast<int32_t>(smpAddr / DB_SMP_PAGES), bit, true);
  DbPageSetPageLsn(smp, lsn);
  bufUnlatch(smpAddr, 1);
}

namespace {

// The undo of a page image record: the page gets the zero image (an undone
// InitPage) or the record's image (an undone ResetPage), logged as a
// compensation of `action`, which must be written.
void UndoImage(tmTxnDesc* tid, const unsigned char* record, int length, int action, const char* code) {
  uint32_t pageAddr = static_cast<uint32_t>(DbRecPage(record));
  unsigned char* frame = Bytes(bufLatch(pageAddr, BUF_LATCH_EXCLUSIVE));
  // The redo handlers make the change, so undoing now and replaying the compensation record later
  // give the same bytes.
  if (action == DB_ACTION_RESETPAGE)
    DbRedoResetPage(record, length, frame);
  else
    DbRedoInitPage(record, length, frame);
  icSetBit(tid, pageAddr, frame);
  Lsn lsn{0, 0};
  // The frame is changed before it is logged, because the record must carry the restored contents
  // for its own redo. The exclusive latch covers the step between the two.
  int rc = WriteImage(tid, DBLOGREC_COMPENSATION, DBLOGREC_REDO, action, pageAddr, DbPageGetPageLsn(frame),
                      DbRecPrevLsn(record), frame, &lsn);
  // The frame has already been changed at this point, so a missing record cannot be reported as an
  // ordinary error.
  if (rc != 0) pkLogicAbort("rc == 0", __FILE__, __LINE__, code);
  DbPageSetPageLsn(frame, lsn);
  bufUnlatch(pageAddr, 1);
}

}  // namespace

void DbUndoInitPage(tmTxnDesc* tid, Lsn, const unsigned char* record, int length) {
  // The action is the opposite of the one undone: taking back an InitPage is logged as a
  // ResetPage, and DbUndoResetPage logs an InitPage with the old image.
  UndoImage(tid, record, length, DB_ACTION_RESETPAGE, "DBALLOC038");
}

void DbUndoResetPage(tmTxnDesc* tid, Lsn, const unsigned char* record, int length) {
  UndoImage(tid, record, length, DB_ACTION_INITPAGE, "DBALLOC048");
}

// ---------------------------------------------------------------------------
// Temporary pages
// ---------------------------------------------------------------------------

int dbAllocTemp(int wanted, uint32_t* firstPage, DbTempBlock** lastBlock) {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return 1;
  // The request counts slots, not pages, and is held between 1 and 16. Fewer may be delivered: the
  // result is 0 once at least one slot was taken, 3 if none was, and 1 if there is no database or
  // no first segment.
  int want = wanted < 1 ? 1 : (wanted > 16 ? 16 : wanted);
  pkAcquireMutex(&dbv->mutex);
  AcquireXLatch(&dbv->allocLatch, &dbv->mutex);
  if (dbv->tempSegs == nullptr && AllocTempSeg(dbv) == nullptr) {
    ReleaseXLatch(&dbv->allocLatch);
    pkReleaseMutex(&dbv->mutex);
    return 1;
  }
  DbTempSeg* seg = dbv->tempSegs;
  DbTempBlock* first = nullptr;
  DbTempBlock* current = nullptr;
  int prevSlot = -1;  // in `seg`, during this call
  int taken = 0;
  int rc = 0;
  while (taken < want) {
    // The search goes on after the last slot taken in this segment, so the blocks of one call run
    // upward and neighbouring slots can be joined.
    int k = prevSlot + 1;
    while (k < DB_TEMP_SLOTS_PER_SEG && seg->allocMap[k] != 0) ++k;
    if (seg->allocCount >= DB_TEMP_SLOTS_PER_SEG || k >= DB_TEMP_SLOTS_PER_SEG) {
      // The segment has no free slot after the last one taken: the next.
      DbTempSeg* next = seg->next != nullptr ? seg->next : AllocTempSeg(dbv);
      if (next == nullptr) {
        rc = taken > 0 ? 0 : 3;
        break;
      }
      seg = next;
      // A new segment is searched from its slot 0.
      prevSlot = -1;
      continue;
    }
    // A slot right after the previous one lengthens the current block. Slot 0 is excluded because
    // prevSlot is -1 after a change of segment, so slot 0 would look adjacent although the current
    // block lies in another segment. A block therefore stays within one segment, which dbFreeTemp
    // depends on.
    bool extends = current != nullptr && k != 0 && k == prevSlot + 1;
    if (extends) {
      current->size += DB_TEMP_SLOT_PAGES;
      current->remaining += DB_TEMP_SLOT_PAGES;
      TRACE(TR_DBALLOC, "Extending temp page block: hint=%d, start=%u, size=%d.\n", k, current->firstPage,
            current->size);
    } else {
      auto* block = static_cast<DbTempBlock*>(PK_ALLOC(sizeof(DbTempBlock)));
      // The block is obtained before the slot is marked, so running out of memory here leaves no
      // slot to give back.
      if (block == nullptr) {
        rc = taken > 0 ? 0 : 3;
        break;
      }
      uint32_t start = SmpAddr(seg->segNum) + static_cast<uint32_t>(DB_TEMP_SLOT_PAGES * k);
      block->next = nullptr;
      // The first page of slot 0 is the range's space map page and must not be handed out. In
      // segment 9 the range begins at 9216, so the block begins at 9217 and is one page shorter.
      block->firstPage = k == 0 ? start + 1 : start;
      block->size = k == 0 ? DB_TEMP_SLOT_PAGES - 1 : DB_TEMP_SLOT_PAGES;
      block->remaining = block->size;
      TRACE(TR_DBALLOC, "Allocating temp page block: hint=%d, start=%u, size=%d.\n", k, block->firstPage,
            block->size);
      if (first == nullptr) {
        first = block;
        // The new blocks are linked after the caller's block, replacing its next pointer. On a
        // repeated call *lastBlock must therefore be the tail of the chain, or the blocks behind
        // it would be lost.
        if (*lastBlock != nullptr) (*lastBlock)->next = block;
      } else {
        current->next = block;
      }
      current = block;
    }
    seg->allocMap[k] = 1;
    seg->allocCount += 1;
    dbv->tempSlotsUsed += 1;
    dbv->freePages -= DB_TEMP_SLOT_PAGES;
    if (dbv->freePages < dbv->lwmFreePages) dbv->lwmFreePages = dbv->freePages;
    prevSlot = k;
    ++taken;
  }
  if (first != nullptr) {
    *firstPage = first->firstPage;
    // The page returned in *firstPage counts as used already. *lastBlock is set to the first new
    // block, not the last one, so further pages come from there and then along next. If nothing
    // was obtained, both outputs keep their values.
    first->remaining -= 1;
    *lastBlock = first;
  }
  ReleaseXLatch(&dbv->allocLatch);
  pkReleaseMutex(&dbv->mutex);
  return rc;
}

void dbFreeTemp(DbTempBlock* firstBlock) {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return;
  pkAcquireMutex(&dbv->mutex);
  DbTempBlock* block = firstBlock;
  while (block != nullptr) {
    // The link is read before the block is freed at the end of the pass.
    DbTempBlock* next = block->next;
    DbTempSeg* seg = FindSeg(dbv, static_cast<int32_t>(block->firstPage / DB_SMP_PAGES));
    PK_ASSERT(seg != nullptr, "DBALLOC024");
    TRACE(TR_DBALLOC, "Deallocating temp Db page block: start=%u, size=%d.\n", block->firstPage, block->size);
    // First and last page are turned into slot numbers. A block that starts at page 1 of its range
    // still begins at slot 0, so the missing map page does no harm to the count.
    int from = SlotOfPage(block->firstPage);
    int to = SlotOfPage(block->firstPage + static_cast<uint32_t>(block->size) - 1);
    for (int k = from; k <= to; ++k) ReleaseSlot(dbv, seg, k);
    pkReleaseMutex(&dbv->mutex);
    bufDelete(block->firstPage, static_cast<uint32_t>(block->size));
    pkAcquireMutex(&dbv->mutex);
    PK_FREE(block);
    block = next;
  }
  // Emptied segments are given up after the whole chain is done, which returns their ranges to
  // permanent allocation.
  GiveUpEmptySegs(dbv);
  pkReleaseMutex(&dbv->mutex);
}

void dbFreeFrozen(DbTempBlock* firstBlock) {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return;
  pkAcquireMutex(&dbv->mutex);
  for (DbTempBlock* block = firstBlock; block != nullptr; block = block->next) {
    // Cuts whole unused slots off the end of each block and keeps the pages already handed out at
    // the front. A block with two and a half slots remaining loses two and keeps the half. The
    // block itself stays on the chain.
    while (block->remaining > DB_TEMP_SLOT_PAGES) {
      uint32_t last = block->firstPage + static_cast<uint32_t>(block->size) - 1;
      DbTempSeg* seg = FindSeg(dbv, static_cast<int32_t>(last / DB_SMP_PAGES));
      PK_ASSERT(seg != nullptr, "DBALLOC074");
      ReleaseSlot(dbv, seg, SlotOfPage(last));
      block->size -= DB_TEMP_SLOT_PAGES;
      block->remaining -= DB_TEMP_SLOT_PAGES;
    }
  }
  GiveUpEmptySegs(dbv);
  pkReleaseMutex(&dbv->mutex);
}

// ---------------------------------------------------------------------------
// Reservations
// ---------------------------------------------------------------------------

int dbPageReserve(tmTxnDesc* tid) {
  DbVars* dbv = DbAnchor();
  dbTxnDesc* txn = LockTxn(dbv, tid);
  if (txn == nullptr) return 1;
  int rc = 0;
  // During rollback nothing is counted and the call succeeds, as dbAllocPage skips the space test
  // there anyway.
  if (txn->inRollback == 0) {
    AcquireXLatch(&dbv->allocLatch, &dbv->mutex);
    if (SpareSpace(dbv) < (dbv->pageReserve + 1) * kPageReservePages) {
      rc = 1;
    } else {
      // The transaction's count exempts it in dbAllocPage, and the total holds the pages back from
      // everyone else. The two must move together.
      txn->pageReserve += 1;
      dbv->pageReserve += 1;
    }
    ReleaseXLatch(&dbv->allocLatch);
  }
  pkReleaseMutex(&dbv->mutex);
  return rc;
}

void dbPageRelease(tmTxnDesc* tid) {
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  dbTxnDesc* txn = DbFindTxnOrAbort(tid, "DBALLOC022");
  // Matches dbPageReserve, which counts nothing during rollback either.
  if (txn->inRollback == 0) {
    PK_ASSERT(txn->pageReserve > 0, "DBALLOC049");
    txn->pageReserve -= 1;
    dbv->pageReserve -= 1;
  }
  pkReleaseMutex(&dbv->mutex);
}

int dbTempPageReserve() {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return 1;
  pkAcquireMutex(&dbv->mutex);
  AcquireXLatch(&dbv->allocLatch, &dbv->mutex);
  // Reservations are counted in slots. There is room if the free slots of the present segments
  // cover all outstanding reservations and this one, or if a further segment could be created. No
  // segment is created here.
  bool room = dbv->numTempSegs * DB_TEMP_SLOTS_PER_SEG - dbv->tempSlotsUsed >= dbv->tempPageReserve + 1 ||
              NextSegNum(dbv) >= 0;
  if (room) dbv->tempPageReserve += 1;
  ReleaseXLatch(&dbv->allocLatch);
  pkReleaseMutex(&dbv->mutex);
  return room ? 0 : 1;
}

void dbTempPageRelease() {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return;
  pkAcquireMutex(&dbv->mutex);
  if (dbv->tempPageReserve > 0) dbv->tempPageReserve -= 1;
  pkReleaseMutex(&dbv->mutex);
}

// ---------------------------------------------------------------------------
// Resizing
// ---------------------------------------------------------------------------

void DbAllocExtend(int32_t ranges) {
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  AcquireXLatch(&dbv->allocLatch, &dbv->mutex);
  dbv->smpCount += ranges;
  // Each new range adds 1023 free pages, as its map page is taken: two ranges add 2046. The
  // low-water mark rises by the same amount and so keeps its distance. The new map pages must be
  // formatted first, since dbAllocPage can read them once smpCount covers them.
  dbv->freePages += ranges * (DB_SMP_PAGES - 1);
  dbv->lwmFreePages += ranges * (DB_SMP_PAGES - 1);
  ReleaseXLatch(&dbv->allocLatch);
  pkReleaseMutex(&dbv->mutex);
}

int DbAllocReduce(int32_t ranges) {
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  AcquireXLatch(&dbv->allocLatch, &dbv->mutex);
  int rc = -1;
  int32_t newCount = dbv->smpCount - ranges;
  // Whole ranges are cut from the top, and just those above smpHigh: with 10 ranges and smpHigh 6,
  // at most 3. What is left must still cover the reservations and the kept-back pages.
  bool fits = ranges >= 0 && dbv->smpCount - dbv->smpHigh - 1 >= ranges &&
              dbv->freePages - ranges * (DB_SMP_PAGES - 1) >= dbv->pageReserve * kPageReservePages + dbv->minFreePages;
  bool busy = false;
  // A temporary segment with used slots in the cut part refuses the reduction, while empty ones
  // are given up below. All tests come before the first change, so -1 means nothing was altered.
  for (DbTempSeg* s = dbv->tempSegs; fits && s != nullptr; s = s->next)
    busy = busy || (s->segNum >= newCount && s->allocCount > 0);
  if (fits && !busy) {
    DbTempSeg* s = dbv->tempSegs;
    while (s != nullptr) {
      DbTempSeg* next = s->next;
      if (s->segNum >= newCount) GiveUpSeg(dbv, s);
      s = next;
    }
    dbv->smpCount = newCount;
    dbv->freePages -= ranges * (DB_SMP_PAGES - 1);
    dbv->lwmFreePages -= ranges * (DB_SMP_PAGES - 1);
    // The hint must stay within the remaining ranges.
    if (dbv->smpHint > dbv->smpCount - 1) dbv->smpHint = dbv->smpCount - 1;
    rc = 0;
  }
  ReleaseXLatch(&dbv->allocLatch);
  pkReleaseMutex(&dbv->mutex);
  return rc;
}

int32_t DbGetMaxReduce() {
  DbVars* dbv = DbAnchor();
  // Applies the limits of DbAllocReduce to find the largest count it would accept. With 12 ranges,
  // smpHigh 5 and a used segment 8, the start is 12 - 1 - 8 = 3, which then shrinks until enough
  // free pages remain. No mutex is taken here, and DbAllocReduce makes its own tests again.
  int32_t h = dbv->smpHigh;
  for (DbTempSeg* s = dbv->tempSegs; s != nullptr; s = s->next)
    if (s->allocCount > 0 && s->segNum > h) h = s->segNum;
  int32_t r = dbv->smpCount - 1 - h;
  while (r > 0 && dbv->freePages - r * (DB_SMP_PAGES - 1) < dbv->pageReserve * kPageReservePages + dbv->minFreePages)
    --r;
  return r < 0 ? 0 : r;
}
