// The database's diagnostics for service use: the SHOW displays of the
// anchor, the transaction table and the pages, the display of one database
// log record, the four-byte page patch, the analysis of what pins the
// recovery log (with its cancel), and the two offline tools of the
// stand-alone diagnostic start. See database/README.md ("Diagnostics of the
// database").
#include <cstdio>
#include <cstring>

#include "database/buf.h"
#include "database/buf_int.h"
#include "database/bv.h"
#include "database/db.h"
#include "database/db_int.h"
#include "database/dbvec_int.h"
#include "database/log_int.h"
#include "database/lvm.h"
#include "database/lvm_io.h"
#include "database/tbtree.h"
#include "database/icbits.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"

namespace {

// Any nonzero flag counts as true, so counters and int flags may be passed as they are.
const char* TF(int flag) { return flag != 0 ? "True" : "False"; }

const unsigned char* Bytes(const void* p) { return static_cast<const unsigned char*>(p); }

// The caller supplies the buffer, and the returned pointer is used as a printf argument. A call
// that prints several LSNs therefore needs one buffer per LSN, or the texts would overwrite each
// other before printing.
char* LsnText(Lsn lsn, char* buffer) { return logPrtLsn(lsn, buffer); }

// The B-tree types are tested as a range, which relies on leaf, internal and root having
// neighbouring numbers. A new page type must be added here as well as to the switch in dbShowPage,
// or dbShowRawPage and dbSetRawPage will refuse it as unknown.
bool KnownPageType(int type) {
  return type == DB_UNUSED_PAGE || type == DB_SMP_PAGE || type == DB_IMAGE_COPY_HEADER_PAGE ||
         (type >= DB_TBLEAF_PAGE && type <= DB_TBROOT_PAGE) || type == DB_BITVECTOR_PAGE;
}

// A page address inside the database, after the caller's text for others.
bool ValidPage(OutputStream* out, long page, const char* invalidText) {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr || page < 0 || page >= dbv->restart.capacity) {
    outPrintf(out, invalidText, page);
    return false;
  }
  return true;
}

// Bits are numbered from the high end of each byte. Bit 10, for example, is in byte 10 / 8 = 1
// under the mask 0x80 >> 2 = 0x20. The caller must keep the bit within the map, as there is no
// range check here.
bool SmpBit(const unsigned char* map, int bit) { return (map[bit / 8] & (0x80 >> (bit % 8))) != 0; }

// Whether the space map holds the page allocated. A page that was never
// allocated may never have been written, and the pool ends the server on a
// page it cannot read: such a page is shown as unused without a latch.
bool Allocated(long page) {
  // Rounds down to the space map page that covers the address. With 1024 pages to a map, page 2500
  // gives map page 2048 and bit 452, which is byte 56 under mask 0x08.
  auto smp = static_cast<uint32_t>(page - page % DB_SMP_PAGES);
  const unsigned char* p = Bytes(bufLatch(smp, BUF_LATCH_SHARED));
  // If the covering page does not carry the space map type, its bytes are not read as a map and
  // the page counts as not allocated.
  bool set = DbPageGetPageType(p) == DB_SMP_PAGE && SmpBit(p + DB_SMP_OFF_ALLOCMAP, static_cast<int>(page % DB_SMP_PAGES));
  bufUnlatch(smp, 0);
  return set;
}

}  // namespace

// ---------------------------------------------------------------------------
// SHOW displays of the anchor and the transactions
// ---------------------------------------------------------------------------

void dbShowVars(OutputStream* out) {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return;
  char a[32], b[32];
  pkAcquireMutex(&dbv->mutex);
  outPrintf(out, "~Database Service Global Variables:~~");
  // The two 64-bit values are formatted into a and b inside the argument list with the comma
  // operator. They need separate buffers, since both texts must exist when outPrintf runs and the
  // order in which arguments are evaluated is not fixed. Further down, a is free again for the
  // checkpoint LSN.
  outPrintf(out,
            "TxnDescCount=%d, TxnDescMaxFree=%d, TxnCount=%d, TxnTableSize=%d, SmpCount=%d, SmpHint=%d, "
            "SmpHigh=%d, FreePages=%d, LwmFreePages=%d, MinFreePages=%d, PageReserve=%d, numTempSegs=%d, "
            "tempSlotsUsed=%d, tempPageReserve=%d, UndoLogRecs=%d, UndoLogBytes=%s, LogReserve=%d, "
            "LogReservePerTxn=%s, LogCompressReserve=%d, LogReclaimActive=%s, CkptLogBytes=%d, CkptInterval=%d, "
            "CkptWanted=%s, CkptInProgress=%s, CkptCompleted=%s, OpenObjCount=%d, OpenObjMaxFree=%d, "
            "OpInProgress=%s, updateTxnCount=%d, txnsBlocked=%s, logWritesBlocked=%s.~",
            dbv->txnDescCount, dbv->txnDescMaxFree, dbv->txnCount, dbv->txnTableSize, dbv->smpCount, dbv->smpHint,
            dbv->smpHigh, dbv->freePages, dbv->lwmFreePages, dbv->minFreePages, dbv->pageReserve, dbv->numTempSegs,
            dbv->tempSlotsUsed, dbv->tempPageReserve, dbv->undoLogRecs,
            (std::snprintf(a, sizeof(a), "%llu", static_cast<unsigned long long>(dbv->undoLogBytes)), a),
            dbv->logReserve,
            (std::snprintf(b, sizeof(b), "%llu", static_cast<unsigned long long>(dbv->logReservePerTxn)), b),
            dbv->logCompressReserve, TF(dbv->logReclaimActive), static_cast<int>(dbv->ckptLogBytes),
            static_cast<int>(dbv->ckptInterval), TF(dbv->ckptWanted), TF(dbv->ckptInProgress),
            TF(dbv->ckptCompleted), DbOpenObjectCount(), DbOpenObjectMaxFree(), TF(dbv->opInProgress),
            dbv->updateTxnCount, TF(dbv->txnsBlocked), TF(dbv->logWritesBlocked));
  for (DbTempSeg* s = dbv->tempSegs; s != nullptr; s = s->next)
    outPrintf(out, "Temp Segment: segNum=%d, allocCount=%d~", s->segNum, s->allocCount);
  // This is a reference into the anchor and not a copy, so the mutex has to stay held until the
  // restart record has been printed.
  const DbRestartRecord& r = dbv->restart;
  outPrintf(out, "~Database Restart Record:~~");
  outPrintf(out,
            "CkptLsn=%s, RecVersId=%d, RecLen=%d, InstallId=%u, DbVersId=%d, FmtCapacity=%d, Capacity=%d, "
            "NewCapacity=%d, FmtDate=%u, ResizeDate=%u~",
            LsnText(r.ckptLsn, a), static_cast<int>(r.recVersId), static_cast<int>(r.recLen), r.installId, static_cast<int>(r.dbVersId), r.fmtCapacity,
            r.capacity, r.newCapacity, r.fmtDate, r.resizeDate);
  outPrintf(out, "txnDelayTime=%d\n", dbv->txnDelayTime);
  pkReleaseMutex(&dbv->mutex);
}

// Walks the slots of the transaction table under the DBV mutex. The mutex also covers the three
// lists hanging off each descriptor, which are followed by pointer and must not change during the
// walk.
void dbShowTxnTable(OutputStream* out) {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return;
  char t[TM_TSN_TEXT_SIZE], a[32], b[32], c[32], d[32];
  PackedDate now{};
  // The clock is read once, before the mutex is taken, so the elapsed times of all transactions
  // are measured against the same moment.
  LocalDate(&now);
  pkAcquireMutex(&dbv->mutex);
  outPrintf(out, "Database Transaction Table:~~");
  for (int slot = 0; slot < dbv->txnTableSize; ++slot) {
    dbTxnDesc* x = dbv->txnTable[slot];
    // Slots without a transaction are null and are passed over; the table may have gaps, so the
    // loop cannot stop at the first one.
    if (x == nullptr) continue;
    tmPrtTsn(x->tsn.node, x->tsn.high, x->tsn.low, t);
    outPrintf(out,
              "Tsn=%s --> Valid=%d, inRollback=%d, endNTA=%d, State=%d, Index=%d, LatchCount=%d, SavePoint=%d, "
              "TotLogRecs=%d, TotLogBytes=%d, UndoLogRecs=%d, UndoLogBytes=%d, LogReserve=%d, PageReserve=%d, "
              "Elapsed=%d (secs), MinLsn=%s, MaxLsn=%s, LastLsn=%s, UndoNextLsn=%s, logWriter=%s, backupTxn=%s~~",
              t, x->valid, x->inRollback, x->endNTA, x->state, x->index, x->latchCount, x->savePointNum,
              x->totLogRecs, x->totLogBytes, x->undoLogRecs, x->undoLogBytes, x->logReserve, x->pageReserve,
              static_cast<int>(SecondsBetween(x->startTime, now)), LsnText(x->minLsn, a), LsnText(x->maxLsn, b),
              LsnText(x->lastLsn, c), LsnText(x->undoNextLsn, d), TF(x->logWriter), TF(x->backupTxn));
    if (x->deallocList != nullptr) {
      outPrintf(out, "  Deallocated pages:");
      for (dbDealloc* e = x->deallocList; e != nullptr; e = e->next)
        outPrintf(out, " Page=%u (sp=%d),", e->pageAddr, e->savePoint);
      outPrintf(out, "~");
    }
    if (x->objList != nullptr) {
      outPrintf(out, "  Created/destroyed objects:~");
      // The objects are chained here by txnNext, the link that belongs to the transaction.
      for (auto* o = static_cast<dbObjDesc*>(x->objList); o != nullptr; o = o->txnNext)
        outPrintf(out, "    name ->%s<- (sp=%d)~", o->name, o->savePoint);
    }
    if (x->openList != nullptr) {
      outPrintf(out, "  Open objects:~");
      // An open instance sits on two lists: txnNext links the instances of one transaction,
      // objNext those of one object, which ShowObject follows. An instance without an object
      // descriptor is shown with an empty name.
      for (auto* i = static_cast<DbOpenInstance*>(x->openList); i != nullptr; i = i->txnNext)
        outPrintf(out, "    name ->%s<- (sp=%d)~", i->objP != nullptr ? i->objP->name : "", i->savePoint);
    }
  }
  pkReleaseMutex(&dbv->mutex);
}

// The three samples are printed under one hold of the mutex, so they describe the same state of
// the statistics.
void dbShowTxnStats(OutputStream* out) {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return;
  pkAcquireMutex(&dbv->mutex);
  outPrintf(out, "~Database Transaction Statistics:~~");
  outPrintf(out, "  Sampled transaction duration (ms):~");
  PrintStats(out, &dbv->txnDuration);
  outPrintf(out, "~~");
  outPrintf(out, "  Sampled transaction log records written:~");
  PrintStats(out, &dbv->txnLogRecs);
  outPrintf(out, "~~");
  outPrintf(out, "  Sampled transaction log space consumed (bytes):~");
  PrintStats(out, &dbv->txnLogBytes);
  outPrintf(out, "~~");
  pkReleaseMutex(&dbv->mutex);
}

// ---------------------------------------------------------------------------
// Page displays
// ---------------------------------------------------------------------------

namespace {

// A page inside the database that the space map holds allocated; else its
// text and false.
// The space map page `page` latched shared, or null after the text for a
// page outside the database or one that is not a space map page. Space map
// pages lie at multiples of 1024; no other page is latched.
const unsigned char* LatchSmp(OutputStream* out, long page) {
  if (!ValidPage(out, page, "Invalid page address %ld.~")) return nullptr;
  auto pageAddr = static_cast<uint32_t>(page);
  // The address is tested before the type: page 2048 is latched and its type checked, while page
  // 2050 is refused without touching the pool.
  const unsigned char* p = page % DB_SMP_PAGES == 0 ? Bytes(bufLatch(pageAddr, BUF_LATCH_SHARED)) : nullptr;
  if (p != nullptr && DbPageGetPageType(p) == DB_SMP_PAGE) return p;
  if (p != nullptr) bufUnlatch(pageAddr, 0);
  outPrintf(out, "Page %d is not a space map page.~", static_cast<int>(page));
  return nullptr;
}

// The range check must come before Allocated, which latches a map page computed from the address.
bool Showable(OutputStream* out, long page) {
  if (!ValidPage(out, page, "Invalid page address %ld.~")) return false;
  if (Allocated(page)) return true;
  outPrintf(out, "Page %ld is unused.~", page);
  return false;
}

}  // namespace

// Reads the page type under a short latch and hands the page to the display for that type. The
// latch is dropped before the dispatch, so the page may change in between; the raw and space map
// displays read the type again under their own latch.
void dbShowPage(OutputStream* out, long page, int displayMode, int brief) {
  if (!Showable(out, page)) return;
  auto pageAddr = static_cast<uint32_t>(page);
  void* frame = bufLatch(pageAddr, BUF_LATCH_SHARED);
  int type = DbPageGetPageType(frame);
  bufUnlatch(pageAddr, 0);
  // Each display latches the page shared itself.
  switch (type) {
    case DB_UNUSED_PAGE: outPrintf(out, "Page %ld is unused.~", page); break;
    case DB_SMP_PAGE: dbShowSpaceMapPage(out, page, displayMode, brief); break;
    case DB_IMAGE_COPY_HEADER_PAGE: dbShowRawPage(out, page); break;
    case DB_TBLEAF_PAGE:
    case DB_TBINTERNAL_PAGE:
    case DB_TBROOT_PAGE: tbShowNode(out, pageAddr, displayMode, brief); break;
    case DB_BITVECTOR_PAGE: bvShowDataPage(out, pageAddr, 0, brief); break;
    default: outPrintf(out, "Unknown page type '%.2X' in page %ld.~", type, page); break;
  }
}

// Dumps the whole page under one shared latch, so the bytes shown are one consistent state. The
// type is read again here because dbShowPage has let go of its latch by the time it calls this,
// and because the function can also be called directly.
void dbShowRawPage(OutputStream* out, long page) {
  if (!Showable(out, page)) return;
  auto pageAddr = static_cast<uint32_t>(page);
  void* frame = bufLatch(pageAddr, BUF_LATCH_SHARED);
  int type = DbPageGetPageType(frame);
  if (type == DB_UNUSED_PAGE) outPrintf(out, "Page %ld is unused.~", page);
  // DB_UNUSED_PAGE is among the known types, so an allocated page of that type gets its text and
  // then the dump as well.
  if (KnownPageType(type))
    DumpStrWithOrigin(out, Bytes(frame), DB_PAGE_SIZE);
  else
    outPrintf(out, "Unknown page type '%.2X' in page %ld.~", type, page);
  bufUnlatch(pageAddr, 0);
}

void dbShowSpaceMapPage(OutputStream* out, long page, int displayMode, int brief) {
  // The address is checked as dbShowPage checks it: a latch beyond the
  // database would end the server with a read error.
  auto pageAddr = static_cast<uint32_t>(page);
  const unsigned char* p = LatchSmp(out, page);
  if (p == nullptr) return;
  char a[32], name[DB_PAGE_OBJNAME_SIZE];
  DbPageGetObjName(p, name);
  outPrintf(out, "pageLsn:      %s~", LsnText(DbPageGetPageLsn(p), a));
  outPrintf(out, "dataPageInfo: objType=%.2X~", DbPageGetObjType(p));
  outPrintf(out, "              pageType=%.2X~", DbPageGetPageType(p));
  outPrintf(out, "              objName=%s~", name);
  outPrintf(out, "smpInfo:      smpNum=%d~", static_cast<int>(DbGet32(p + DB_SMP_OFF_NUM)));
  outPrintf(out, "              zeroBits=%d~", static_cast<int>(DbGet32(p + DB_SMP_OFF_ZEROBITS)));
  outPrintf(out, "              lowZero=%d~", static_cast<int>(DbGet32(p + DB_SMP_OFF_LOWZERO)));
  // The two bit maps are the bulk of the output and are left out when brief is set; the header,
  // counters and trailer are printed either way.
  if (brief == 0) {
    outPrintf(out, "~alloc: ->");
    PrintStr(out, p + DB_SMP_OFF_ALLOCMAP, DB_SMP_MAP_BYTES, displayMode);
    outPrintf(out, "<-~");
    outPrintf(out, "~   ic: ->");
    PrintStr(out, p + DB_SMP_OFF_ICMAP, DB_SMP_MAP_BYTES, displayMode);
    outPrintf(out, "<-~");
  }
  outPrintf(out, "~lvmPageTrl:   pageAddr=%u~", DbGet32(p + DB_PAGE_TRAILER_OFFSET));
  outPrintf(out, "              saveBits1=%.8X, saveBits2=%.8X~", DbGet16(p + DB_PAGE_TRAILER_OFFSET + 4),
            DbGet16(p + DB_PAGE_TRAILER_OFFSET + 6));
  bufUnlatch(pageAddr, 0);
  // The address is simply this page plus DB_SMP_PAGES and is not compared with the capacity. After
  // the last map it names a page outside the database, which LatchSmp would refuse.
  outPrintf(out, "~-> Next SMP is at page address %u.~", static_cast<uint32_t>(page + DB_SMP_PAGES));
}

// Looks up one bit in both maps of a space map page. The bit is the page's offset within the map's
// range: for page 2500 the map page is 2048 and the bit is 452.
void dbShowSpaceMapPageBits(OutputStream* out, long page, int bit) {
  auto pageAddr = static_cast<uint32_t>(page);
  const unsigned char* p = LatchSmp(out, page);
  if (p == nullptr) return;
  // The latch is already held at this point, so the refusal has to release it before returning.
  if (bit < 0 || bit >= DB_SMP_PAGES) {
    bufUnlatch(pageAddr, 0);
    outPrintf(out, "Bit offset %d is invalid.~", bit);
    return;
  }
  bool alloc = SmpBit(p + DB_SMP_OFF_ALLOCMAP, bit);
  bool ic = SmpBit(p + DB_SMP_OFF_ICMAP, bit);
  // Both bits have been copied into locals, so the latch can go before the output is written.
  bufUnlatch(pageAddr, 0);
  outPrintf(out, "~Smp %ld bit %d status: Alloc=%s, Ic=%s.~", page, bit, alloc ? "On" : "Off", ic ? "On" : "Off");
  outPrintf(out, "~-> Next SMP is at page address %u.~", static_cast<uint32_t>(page + DB_SMP_PAGES));
}

// Shows the LSN of one page, or of every allocated page when all is nonzero. With quiet set, the
// page lines go to the trace alone, though an address out of range is still reported on the
// output.
void dbShowPageLsn(OutputStream* out, long page, int all, int quiet) {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return;
  char a[32];
  // Takes the LSN under the latch and formats it afterwards, so no latch is held while output or
  // trace is written. The caller must have made sure that the page is allocated, because this
  // reads it from the pool.
  auto show = [&](uint32_t pageAddr) {
    void* frame = bufLatch(pageAddr, BUF_LATCH_SHARED);
    Lsn lsn = DbPageGetPageLsn(frame);
    bufUnlatch(pageAddr, 0);
    if (quiet == 0) outPrintf(out, "Page=%ld, Lsn=%s~", static_cast<long>(pageAddr), LsnText(lsn, a));
    TRACE(TR_DBBACKUP, "Page=%ld, Lsn=%s\n", static_cast<long>(pageAddr), LsnText(lsn, a));
  };
  if (all == 0) {
    if (!ValidPage(out, page, "Invalid page address %ld.~")) return;
    if (Allocated(page))
      show(static_cast<uint32_t>(page));
    else if (quiet == 0)
      outPrintf(out, "Page %ld is unused.~", page);
    return;
  }
  int32_t assigned = lvmQueryAssigned(LVM_DB);
  int32_t capacity = dbv->restart.capacity;
  // Clamping to the capacity keeps the map pages latched below inside the database even when the
  // volumes have more pages assigned than the database uses.
  if (assigned > capacity) assigned = capacity;
  // Rounds up so that a partly used last map is included: 2500 assigned pages with 1024 to a map
  // give 3 maps, at pages 0, 1024 and 2048.
  int32_t smps = (assigned + DB_SMP_PAGES - 1) / DB_SMP_PAGES;
  unsigned char map[DB_SMP_MAP_BYTES];
  for (int32_t s = 0; s < smps; ++s) {
    auto smp = static_cast<uint32_t>(s * DB_SMP_PAGES);
    const unsigned char* p = Bytes(bufLatch(smp, BUF_LATCH_SHARED));
    // The map is copied so that its latch can be released before the pages it describes are
    // latched in turn. Pages allocated or freed after the copy are not noticed in this pass.
    std::memcpy(map, p + DB_SMP_OFF_ALLOCMAP, DB_SMP_MAP_BYTES);
    bufUnlatch(smp, 0);
    // The last map covers addresses beyond the end of the database. With a capacity of 2500, the
    // map at 2048 is used up to bit 451, and bit 452 would already be page 2500. The sum is formed
    // in 64 bits so that it cannot wrap.
    for (int bit = 0; bit < DB_SMP_PAGES; ++bit)
      if (SmpBit(map, bit) && static_cast<int64_t>(smp) + bit < capacity) show(smp + static_cast<uint32_t>(bit));
  }
}

// ---------------------------------------------------------------------------
// One database log record
// ---------------------------------------------------------------------------

Tsn dbShowLogRecord(OutputStream* out, const unsigned char* record, int quiet) {
  // The log's record display reads every record into a zeroed buffer of
  // DB_LOGREC_MAX bytes, so the formatter may look that far.
  char text[256];
  DbFmtLogRecord(record, DB_LOGREC_MAX, text);
  if (quiet == 0) outPrintf(out, "%s~", text);
  switch (DbRecType(record)) {
    case DBLOGREC_UPDATE:
    case DBLOGREC_COMPENSATION:
    case DBLOGREC_PREPARE:
    case DBLOGREC_END:
    case DBLOGREC_ENDNTA: return DbRecTsn(record);
    default: return Tsn{};
  }
}

// ---------------------------------------------------------------------------
// The service patch of four bytes of a page
// ---------------------------------------------------------------------------

int dbSetRawPage(OutputStream* out, long page, int offset, const unsigned char* expected,
                 const unsigned char* value) {
  if (!ValidPage(out, page, "Invalid page address %ld. Not in database range.~")) return -1;
  // The bytes must lie in the page before its trailer word boundary.
  if (offset < 0 || offset > DB_PAGE_SIZE - 4 || offset % 4 != 0) {
    outPrintf(out, "Invalid offset %d.~", offset);
    return -1;
  }
  if (!Allocated(page)) {
    // Never written, perhaps: the pool could not read it.
    outPrintf(out, "Page %ld is unused.~", page);
    return -1;
  }
  auto pageAddr = static_cast<uint32_t>(page);
  auto* frame = static_cast<unsigned char*>(bufLatch(pageAddr, BUF_LATCH_EXCLUSIVE));
  int type = DbPageGetPageType(frame);
  if (type == DB_UNUSED_PAGE) {
    outPrintf(out, "Page %ld is unused.~", page);
  } else if (!KnownPageType(type)) {
    OUT_DIAG("Unknown page type '%.2X' in page %ld.~", type, page);
    bufUnlatch(pageAddr, 0);
    return -1;
  }
  unsigned char* at = frame + offset;
  // The comparison guards against a mistyped address or offset and against a page that has changed
  // since the operator looked at it. It has to happen under the exclusive latch, or the value
  // could change between test and store.
  if (std::memcmp(at, expected, 4) != 0) {
    outPrintf(out,
              "Node %d Offset %3.3X current value (%2.2X%2.2X%2.2X%2.2X) does not match value specified "
              "(%2.2X%2.2X%2.2X%2.2X)~",
              static_cast<int>(page), offset, at[0], at[1], at[2], at[3], expected[0], expected[1], expected[2],
              expected[3]);
    bufUnlatch(pageAddr, 0);
    return -1;
  }
  // The frame may hold changes whose records are not on the log yet: the
  // write-ahead rule holds for this write as for the pool's own.
  logForce(DbPageGetPageLsn(frame));
  unsigned char old[4];
  // The old bytes are kept both to undo the change if the write fails and to show them in the
  // final message.
  std::memcpy(old, at, 4);
  std::memcpy(at, value, 4);
  LvmBatchEntry entry{};
  entry.page = pageAddr;
  entry.buffer = frame;
  BufVars* bv = buf::Anchor();
  BufDesc* d = nullptr;
  if (bv != nullptr) {
    pkAcquireMutex(&bv->mutex);
    // The descriptor supplies the check bit of the last write. If there is none, the entry keeps
    // the zero bit from its initialisation and no descriptor is updated afterwards.
    d = buf::Lookup(bv, pageAddr);
    // Every write differs in its check bit from the version on the volume.
    if (d != nullptr) entry.checkBit = static_cast<uint16_t>(d->checkBit == 0 ? 1 : 0);
    pkReleaseMutex(&bv->mutex);
  }
  int rc = lvmBatchWrite(LVM_DB, &entry, 1);
  if (rc != 0) {
    outPrintf(out, "lvmBatchWrite failed with rc %d for page %ld.~", rc, page);
    // The volume write was not confirmed, so the frame gets its old bytes back. Otherwise users of
    // the buffered page would see a patch that was reported as failed.
    std::memcpy(at, old, 4);
    bufUnlatch(pageAddr, 0);
    return -1;
  }
  if (d != nullptr) {
    pkAcquireMutex(&bv->mutex);
    // The new bit is recorded after the write has succeeded. Storing it earlier would leave the
    // descriptor out of step with the volume after a failed write, and the next write would choose
    // its bit from a wrong starting point.
    d->checkBit = static_cast<int16_t>(entry.checkBit & 1);
    pkReleaseMutex(&bv->mutex);
  }
  outPrintf(out, "(Node %d, Offset %3.3X): value (%2.2X%2.2X%2.2X%2.2X) changed to (%2.2X%2.2X%2.2X%2.2X)~",
            static_cast<int>(page), offset, old[0], old[1], old[2], old[3], at[0], at[1], at[2], at[3]);
  bufUnlatch(pageAddr, 0);
  return 0;
}

// ---------------------------------------------------------------------------
// Objects
// ---------------------------------------------------------------------------

namespace {

// Carries the arguments of ShowObjects through the untyped argument of DbWalkObjects to the
// callback. It lives on the stack of ShowObjects, so it is valid for the duration of the walk and
// no longer.
struct ObjShow {
  OutputStream* out;
  int brief;
  bool openOnly;
};

// Callback for DbWalkObjects, run while ShowObjects holds the DBV mutex. That mutex is what keeps
// the descriptor and its list of open instances stable here.
void ShowObject(dbObjDesc* d, void* arg) {
  auto* s = static_cast<ObjShow*>(arg);
  if (s->openOnly && d->openList == nullptr) return;
  OutputStream* out = s->out;
  char t[TM_TSN_TEXT_SIZE + 16];
  outPrintf(out, "~Type=%.2X, Name ->%s<-,~  homeAddr=%u,  create=%d, destroy=%d, savePointNum=%d,~", d->objType,
            d->name, static_cast<uint32_t>(d->homePage), d->created, d->destroyed, d->savePoint);
  // The descriptor has one tid for both roles, and the flags decide how it is labelled. An object
  // created and destroyed under the same descriptor shows that tid on both lines.
  if (d->created != 0 && d->tid != nullptr) outPrintf(out, "  Creating Tid=%s,~", tmPrtTid(d->tid, t));
  if (d->destroyed != 0 && d->tid != nullptr) outPrintf(out, "  Destroying Tid=%s,~", tmPrtTid(d->tid, t));
  if (d->openList != nullptr) {
    outPrintf(out, "  openList:");
    DbOpenInstance* head = d->openList;
    // The walk ends at a null link or on coming back to the head, so it copes with both a plain
    // and a circular list. The step forward comes before the comparison with the head; otherwise
    // the loop would stop at the first element. A ring of two prints both instances and then
    // stops.
    for (DbOpenInstance* i = head; i != nullptr;) {
      outPrintf(out, " Tid=%s (sp=%d),", i->tid != nullptr ? tmPrtTid(i->tid, t) : "", i->savePoint);
      i = i->objNext;
      if (i == head) break;
    }
    outPrintf(out, "~");
  }
  if (s->brief == 0) {
    outPrintf(out, "  info ->");
    PrintStr(out, d->typeState, DB_OBJ_TYPE_STATE, 2);
    outPrintf(out, "<-~");
  }
}

void ShowObjects(OutputStream* out, int brief, bool openOnly) {
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return;
  ObjShow s{out, brief, openOnly};
  pkAcquireMutex(&dbv->mutex);
  if (openOnly) outPrintf(out, "Open Objects:~~");
  DbWalkObjects(ShowObject, &s);
  pkReleaseMutex(&dbv->mutex);
}

}  // namespace

// Lists the object directory by reading its table in a transaction of its own, in contrast to
// dbShowObjects, which walks the descriptors in memory. A failure to open the table or set up the
// search aborts that transaction without any output.
void dbShowObjDir(OutputStream* out) {
  tmTxnDesc* tid = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &tid) != 0) return;
  TableHandle* handle = nullptr;
  if (db::Tables().open(tid, "$Object_Directory$", &handle) != 0 || db::Tables().searchBounds(handle, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    tmAbort(tid);
    return;
  }
  outPrintf(out, "~Defined Database Object Names (Home Address):~~");
  int count = 0;
  ColumnVector row[3] = {};
  char buffer[TB_ROW_BUFFER_SIZE];
  while (db::Tables().fetchNext(handle, row, buffer, sizeof(buffer)) == 0) {
    // For a string column, value holds the length and pointer the characters. The name is printed
    // with an explicit length, so it need not be null-terminated; a column of another type gives
    // an empty name.
    int length = row[0].type == TB_COL_STRING ? static_cast<int>(row[0].value) : 0;
    const char* name = length > 0 ? static_cast<const char*>(row[0].pointer) : "";
    // The separator goes in front of each name but the first, so the list has no trailing comma.
    outPrintf(out, count == 0 ? "%.*s(%d)" : ", %.*s(%d)", length, name, static_cast<int>(row[2].value));
    ++count;
  }
  outPrintf(out, "~~Number of defined objects: %d.~~", count);
  tmEnd(tid);
}

void dbShowObjects(OutputStream* out, int brief) { ShowObjects(out, brief, false); }
void dbShowOpenObjects(OutputStream* out, int brief) { ShowObjects(out, brief, true); }

// ---------------------------------------------------------------------------
// What pins the recovery log
// ---------------------------------------------------------------------------

namespace {

// These are the results of dbShowLogPinned and its helpers. 90 is returned when there is no
// database anchor, or when the pin moved before a cancel could be issued; 93 means that the
// truncation point matched none of the known causes. 95 covers both a transaction that was just
// reported and a cancel that went through, while 97 and 98 tell of a cancel already pending or
// failed.
constexpr int kPinNothing = 90;
constexpr int kPinLastBackup = 91;
constexpr int kPinRunningBackup = 92;
constexpr int kPinNone = 93;
constexpr int kPinDirtyPage = 94;
constexpr int kPinTxn = 95;
constexpr int kPinCancelPending = 97;
constexpr int kPinCancelFailed = 98;
constexpr int kPinUnknown = 99;

bool SameLsn(Lsn a, Lsn b) { return a.lo == b.lo && a.hi == b.hi; }

// The oldest transaction's minLsn still equals `trunc`; else the text and
// false, so that nothing is cancelled.
bool StillPinned(OutputStream* out, int quiet, Lsn trunc) {
  DbVars* dbv = DbAnchor();
  pkAcquireMutex(&dbv->mutex);
  dbTxnDesc* tail = DbTailTxn();
  Lsn now = tail != nullptr ? tail->minLsn : Lsn{0, 0};
  pkReleaseMutex(&dbv->mutex);
  if (SameLsn(now, trunc)) return true;
  if (quiet == 0) outPrintf(out, "LSN changed during processing.  Log not pinned.~");
  return false;
}

void FreeContextList(contextThread* list) {
  while (list != nullptr) {
    // The link is saved before the element is freed, since it cannot be read afterwards. The two
    // strings belong to the element and are released with it.
    contextThread* next = list->next;
    if (list->threadName != nullptr) PK_FREE(list->threadName);
    if (list->sourceFile != nullptr) PK_FREE(list->sourceFile);
    PK_FREE(list);
    list = next;
  }
}

// Totals over the threads examined by ReportThread. lastSession and lastProcess hold the most
// recent hit, and PinnedByLocalTxn relies on them only when the matching count is exactly 1.
struct Found {
  int sessions = 0;
  uint32_t lastSession = 0;
  int processes = 0;
  int32_t lastProcess = 0;
  bool mutexFailed = false;
};

// Asks the session and process reports about one thread and adds the hits to the totals. Sessions
// are asked only if the session anchor exists.
void ReportThread(int32_t thread, OutputStream* out, int quiet, Found* f) {
  if (pkGetAnchor(ANCHOR_SESSION) != nullptr) {
    SmContextReport sc{};
    sc.threadNum = thread;
    if (db::Sessions().reportContext(&sc, out, quiet, 0) != 0) {
      // A failed report is remembered instead of being counted as no session. PinnedByLocalTxn
      // then refuses to cancel, since the search may have missed an owner.
      f->mutexFailed = true;
    } else if (sc.sessionsFound > 0) {
      f->sessions += sc.sessionsFound;
      f->lastSession = sc.lastSessNum;
    }
  }
  procContextRecord pc{};
  pc.threadId = thread;
  procReportContext(&pc, out, 1);
  if (pc.count > 0) {
    f->processes += pc.count;
    // The count may exceed the number of entries that fit the record, so the index is capped. With
    // a count of PROC_CONTEXT_MAX + 3, the last stored entry, PROC_CONTEXT_MAX - 1, is used.
    int last = pc.count < PROC_CONTEXT_MAX ? pc.count : PROC_CONTEXT_MAX;
    f->lastProcess = pc.numbers[last - 1];
  }
}

// The pinning transaction is a local one: find its session or process.
int PinnedByLocalTxn(OutputStream* out, int cancel, int quiet, tmTxnDesc* tid, Lsn trunc) {
  int result = kPinTxn;
  Found f;
  int32_t thread = tmGetThreadId(tid);
  contextThread entry{};
  entry.threadId = thread;
  contextThread* ancestors = nullptr;
  contextThread* descendants = nullptr;
  // The transaction's own thread may not be the one that carries the session or process, so its
  // descendants and ancestors are asked too. If the relatives cannot be listed, the search
  // continues with the thread alone.
  if (pkGetContextThreads(&entry, &ancestors, &descendants, 0) == 0) {
    for (contextThread* c = descendants; c != nullptr; c = c->next) ReportThread(c->threadId, out, quiet, &f);
    for (contextThread* c = ancestors; c != nullptr; c = c->next) ReportThread(c->threadId, out, quiet, &f);
  }
  ReportThread(thread, out, quiet, &f);
  // The strings and both lists are released before the results are judged, so the many returns
  // below have nothing left to free.
  if (entry.threadName != nullptr) PK_FREE(entry.threadName);
  if (entry.sourceFile != nullptr) PK_FREE(entry.sourceFile);
  FreeContextList(ancestors);
  FreeContextList(descendants);
  if (f.mutexFailed) {
    if (quiet == 0)
      outPrintf(out, "SM context report failed to get Mutex, can not locate session associated with transaction.~");
    result = kPinUnknown;
  }
  // Nothing found and a mixture of both kinds are treated alike, because neither tells which one
  // to cancel. One session together with one process, for example, ends here.
  if ((f.sessions == 0 && f.processes == 0) || (f.sessions > 0 && f.processes > 0)) {
    if (quiet == 0)
      outPrintf(out,
                "No session or process assoicated with this transaction can be located, or one or more session and "
                "process found.~");
    return kPinUnknown;
  }
  if (f.sessions > 1) {
    if (quiet == 0) outPrintf(out, "More than one session assoicated with this transaction can be located.~");
    return kPinUnknown;
  }
  if (f.processes > 1) {
    if (quiet == 0) outPrintf(out, "More than one process assoicated with this transaction can be located.~");
    return kPinUnknown;
  }
  if (f.mutexFailed) return result;  // a session may have been missed: nothing is cancelled
  if (f.sessions == 1) {
    auto session = static_cast<int32_t>(f.lastSession);
    if (quiet == 0) outPrintf(out, "Session %d is assoicated with this transaction.~", session);
    if (cancel == 0) return result;
    if (!StillPinned(out, quiet, trunc)) return kPinNothing;
    if (quiet == 0) outPrintf(out, "Cancelling session %d.~", session);
    int rc = db::Sessions().killSessionNumber(session, out, quiet);
    // Only the codes 20 and 21 change the outcome; with other codes the result stays 95.
    if (rc == 20) {
      if (quiet == 0) outPrintf(out, "Cancel already pending for session %d.~", session);
      return kPinCancelPending;
    }
    if (rc == 21) {
      if (quiet == 0) outPrintf(out, "Cancel failed for session %d.~", session);
      return kPinCancelFailed;
    }
    return result;
  }
  int32_t process = f.lastProcess;
  if (quiet == 0) outPrintf(out, "Process %d is assoicated with this transaction.~", process);
  if (cancel == 0) return result;
  if (!StillPinned(out, quiet, trunc)) return kPinNothing;
  if (quiet == 0) outPrintf(out, "Cancelling process %d.~", process);
  int rc = procCancelProcess(process, "SYSTEM");
  // This code must be tested before the general failure test, since a pending cancel would
  // otherwise be reported as failed.
  if (rc == PROC_ALREADY_CANCELLED) {
    if (quiet == 0) outPrintf(out, "Cancel already pending for process %d.~", process);
    return kPinCancelPending;
  }
  if (rc != 0) {
    if (quiet == 0) outPrintf(out, "Cancel failed for process %d.~", process);
    return kPinCancelFailed;
  }
  return result;
}

// Works out who owns the transaction: a zero number or a missing descriptor gives 99, a storage
// agent is handled here, and the rest goes to PinnedByLocalTxn. trunc is passed along so that
// StillPinned can repeat the comparison just before a cancel.
int PinnedByTxn(OutputStream* out, int cancel, int quiet, Tsn tsn, Lsn trunc) {
  if (tsn.node == 0 && tsn.high == 0 && tsn.low == 0) {
    if (quiet == 0)
      outPrintf(out, "The recovery log is pinned by an outstanding transaction but that transaction can not be "
                     "identified.~");
    return kPinUnknown;
  }
  tmTxnDesc* tid = tmGetTransId(tsn.node, tsn.high, tsn.low);
  if (tid == nullptr) {
    if (quiet == 0)
      outPrintf(out,
                "The recovery log is pinned by an outstanding transaction but that transaction can not be found.~");
    return kPinUnknown;
  }
  char agent[65] = {};
  Tsn index{};
  if (db::Tables().staCacheFind(tid, agent, &index) == 1) {
    // If the lookup returns the same number that was searched for, the agent is treated as unknown
    // and nothing is cancelled.
    if (index.high == tsn.high && index.low == tsn.low) {
      if (quiet == 0) outPrintf(out, "The recovery log is pinned by an unknown storage agent transaction");
      return kPinUnknown;
    }
    if (quiet == 0) outPrintf(out, "The recovery log is pinned by storage agent %s", agent);
    if (cancel == 0) return kPinTxn;
    if (!StillPinned(out, quiet, trunc)) return kPinNothing;
    if (quiet == 0) outPrintf(out, "Cancelling storage agent transaction.~");
    // The low half of the index is passed before the high half, unlike tmGetTransId above, which
    // takes high before low.
    int rc = db::Tables().staSetTxnAbort(agent, index.low, index.high);
    if (rc == DB_STA_ALREADY_MARKED) {
      if (quiet == 0) outPrintf(out, "Cancel already pending for storage agent transaction.~");
      return kPinCancelPending;
    }
    if (rc == DB_STA_NO_ENTRY) {
      if (quiet == 0) outPrintf(out, "Cancel failed for storage agent transaction.~");
      return kPinCancelFailed;
    }
    return kPinTxn;
  }
  return PinnedByLocalTxn(out, cancel, quiet, tid, trunc);
}

}  // namespace

// Compares the log's truncation point with the positions that can hold it back: the oldest dirty
// page, the last backup, the oldest transaction and a running backup. Several may match at once;
// the text of each is shown, but the result is that of the last match. If the dirty page and the
// transaction both match, for instance, the result comes from PinnedByTxn and not 94.
int dbShowLogPinned(OutputStream* out, int cancel, int quiet) {
  int result = kPinNothing;
  DbVars* dbv = DbAnchor();
  if (dbv == nullptr) return result;
  Lsn dirty{0, 0}, backup{0, 0}, txnLsn{0, 0}, running{0, 0};
  // The pool's and the log's positions are read under their own mutexes,
  // not inside the DBV mutex.
  dirty = bufMinDirtyLsn();
  icDumpTailLsn(&backup);
  pkAcquireMutex(&dbv->mutex);
  dbTxnDesc* tail = DbTailTxn();
  // With no transaction in the table, txnLsn stays zero.
  if (tail != nullptr) txnLsn = tail->minLsn;
  pkReleaseMutex(&dbv->mutex);
  // No database backup runs in this build: the running backup needs nothing.
  if (db::Backup().isBackupRunning() != 0) running = backup;
  // The positions are read one after another and not as one snapshot, so the log may move on
  // between the reads. This is why a cancel is preceded by StillPinned.
  Lsn trunc = logGetTruncLsn();
  logSetLsnPrtMode(1);
  char a[32], b[32], c[32], d[32], e[32];
  if (quiet == 0)
    outPrintf(out,
              "Dirty page Lsn=%s, Last DB backup Lsn=%s, Transaction table Lsn=%s, Running DB backup Lsn=%s, Log "
              "truncation Lsn=%s~",
              logPrtLsn(dirty, a), logPrtLsn(backup, b), logPrtLsn(txnLsn, c), logPrtLsn(running, d),
              logPrtLsn(trunc, e));
  // Finds the transaction behind the truncation point. The position is handed over as text, and
  // the returned number is used only if the transaction table turns out to be the cause.
  Tsn tsn = logShowLsn(out, logPrtLsn(trunc, e), quiet);
  bool matched = false;
  if (SameLsn(trunc, dirty)) {
    matched = true;
    if (quiet == 0) {
      outPrintf(out,
                "The recovery log is pinned by a dirty page in the data base buffer pool.  Check the buffer pool "
                "statistics.  If the associated transaction is still active then more information will be "
                "displayed about that transaction.~");
      bufShowVars(out);
    }
    result = kPinDirtyPage;
  }
  if (SameLsn(trunc, backup)) {
    matched = true;
    if (quiet == 0)
      outPrintf(out, "The recovery log is pinned by the last data base backup.  Space will not be freed until data "
                     "base backup is run again.~");
    result = kPinLastBackup;
  }
  if (SameLsn(trunc, txnLsn)) {
    matched = true;
    result = PinnedByTxn(out, cancel, quiet, tsn, trunc);
  }
  // A zero position stands for no running backup and must not count as a match, hence the extra
  // test.
  if (!DbLsnIsZero(running) && SameLsn(trunc, running)) {
    matched = true;
    if (quiet == 0) outPrintf(out, "The recovery log is pinned by a data base backup that is currently running.~");
    result = kPinRunningBackup;
  }
  if (!matched) {
    if (quiet == 0)
      outPrintf(out, "The recovery log is not pinned.  Space in the recovery log will be freed at the next "
                     "checkpoint~");
    result = kPinNone;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Offline tools of the stand-alone diagnostic start
// ---------------------------------------------------------------------------

namespace {

// Holds a copy of one activity log page together with the LSN by which the pages are ordered for
// display. The list is raw memory from PK_ALLOC, so lsn, page and image have no meaning until
// inUse is set to 1.
struct ActlogPage {
  Lsn lsn;
  uint32_t page;
  int inUse;
  unsigned char image[DB_PAGE_SIZE];
};

// Decodes one record of a saved leaf page and prints it. The key columns go to the front of v and
// the data columns follow, so that v is indexed like a row of the table. v must have room for
// numCols entries and keyCols must not exceed numCols; dbReadActlog checks both.
void ShowActlogRecord(const unsigned char* leaf, int index, ColumnVector* v, int numCols, int keyCols) {
  unsigned char buffer[TB_MAX_CONTENT];
  int kl = 0, dl = 0;
  const unsigned char* key = TbNodeKey(leaf, index, &kl);
  const unsigned char* data = TbNodeData(leaf, index, &dl);
  for (int i = 0; i < numCols; ++i) v[i] = ColumnVector{};
  // The result is the number of buffer bytes used, or negative on failure. The data columns are
  // decoded behind those bytes, because the key columns in v may still point into the front of the
  // buffer. A failed key decode skips the second call, which would otherwise start before the
  // buffer.
  int used = TbDecodeCols(key, kl, keyCols, buffer, sizeof(buffer), v);
  int more = used < 0 ? -1
                      : TbDecodeCols(data, dl, numCols - keyCols, buffer + used, static_cast<int>(sizeof(buffer)) - used,
                                     v + keyCols);
  outPrintf(nullptr, "++++ Record %d:  ", index);
  if (used < 0 || more < 0) {
    outPrintf(nullptr, "The record cannot be decoded.\n");
    return;
  }
  if (v[0].type != TB_COL_STRING || v[0].value < 6 || v[0].pointer == nullptr) {
    outPrintf(nullptr, "The date time is NULL!\n");
    return;
  }
  const auto* t = static_cast<const unsigned char*>(v[0].pointer);
  // The time stamp is at least six bytes, with the year counted from 1900. The bytes 124, 3, 9,
  // 14, 5, 7 print as 03/09/2024 14:05:07. They are read as unsigned, since a year byte of 128 or
  // more would otherwise turn negative.
  outPrintf(nullptr, " %02d/%02d/%02d %02d:%02d:%02d ", t[1], t[2], t[0] + 1900, t[3], t[4], t[5]);
  // The column count is tested before the column, because only the first numCols entries of v were
  // cleared for this record. Entries beyond them may hold values from an earlier page or
  // uninitialised memory.
  if (numCols > 4 && v[4].type != TB_COL_NULL) outPrintf(nullptr, "(ORIGINATOR=%d) ", static_cast<int>(v[4].value));
  if (numCols > 5 && v[5].type != TB_COL_NULL) outPrintf(nullptr, "(SESSIONID=%d) ", static_cast<int>(v[5].value));
  if (numCols > 3 && v[3].type == TB_COL_STRING && v[3].pointer != nullptr)
    outPrintf(nullptr, " %.*s \n", static_cast<int>(v[3].value), static_cast<const char*>(v[3].pointer));
  else
    outPrintf(nullptr, "The message is NULL!\n");
}

}  // namespace

// Scans the database's pages offline for leaf pages of the activity log, keeps copies of at most
// the given number of them, and prints the copies in ascending order of LSN. The result is 0, or 4
// for a bad count, a failed allocation, a failed query or an unreadable page.
int dbReadActlog(int pages) {
  // A count that is not positive, or a list that cannot be sized, is refused.
  constexpr int kEntry = static_cast<int>(sizeof(ActlogPage));
  // The bound keeps the product of count and entry size within an int, which the allocation
  // message below also passes as an int.
  if (pages <= 0 || pages > INT32_MAX / kEntry) {
    OUT_DIAG("Invalid number of activity log pages %d.~", pages);
    return 4;
  }
  auto* buffer = static_cast<unsigned char*>(PK_ALLOC(DB_PAGE_SIZE));
  if (buffer == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "PageBuffer", DB_PAGE_SIZE);
    return 4;
  }
  auto* list = static_cast<ActlogPage*>(PK_ALLOC(static_cast<size_t>(pages) * sizeof(ActlogPage)));
  if (list == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "LSN Page Info List", pages * kEntry);
    PK_FREE(buffer);
    return 4;
  }
  // PK_ALLOC does not run constructors, so the slots have to be marked free by hand.
  for (int i = 0; i < pages; ++i) list[i].inUse = 0;
  int rc = 0;
  // The database's pages: the usable pages of the database query.
  SsQueryDb query{};
  int32_t count = db::Storage().queryDb(nullptr, &query) == 0 ? query.usablePages : -1;
  if (count < 0) {
    OUT_DIAG("Error getting db usage statistics.~");
    rc = 4;
  }
  for (int32_t p = 0; rc == 0 && p < count; ++p) {
    if (lvmOfflineReadPage(LVM_DB, static_cast<uint32_t>(p), buffer, 0) != 0) {
      outPrintf(nullptr, "Error reading database page %d.\n", p);
      rc = 4;
      break;
    }
    char name[DB_PAGE_OBJNAME_SIZE];
    DbPageGetObjName(buffer, name);
    // Both tests are needed: other tables have leaf pages too, and the activity log also has pages
    // that are not leaves.
    if (DbPageGetPageType(buffer) != DB_TBLEAF_PAGE || std::strcmp(name, "Activity.Log") != 0) continue;
    Lsn lsn = DbPageGetPageLsn(buffer);
    ActlogPage* slot = nullptr;
    // A free slot is taken first. The second search runs only when all slots are in use, so the
    // LSNs it compares have all been set.
    for (int i = 0; i < pages && slot == nullptr; ++i)
      if (list[i].inUse == 0) slot = &list[i];
    for (int i = 0; i < pages && slot == nullptr; ++i)
      if (DbCmpLsn(list[i].lsn, lsn) < 0) slot = &list[i];
    // No slot is free and none holds an older page, so this page is left out.
    if (slot == nullptr) continue;
    slot->lsn = lsn;
    slot->page = static_cast<uint32_t>(p);
    slot->inUse = 1;
    // The image is copied because the buffer is overwritten by the next page read.
    std::memcpy(slot->image, buffer, DB_PAGE_SIZE);
  }
  ColumnVector* v = nullptr;
  for (;;) {
    // After a failed scan nothing is displayed; the loop is left at once and the memory is
    // released below.
    if (rc != 0) break;
    ActlogPage* oldest = nullptr;
    // Selects the page with the lowest LSN among those not yet shown. Clearing inUse below removes
    // it from the next round, so pages with LSNs 30, 10 and 20 appear as 10, 20, 30 and the loop
    // ends when none is left.
    for (int i = 0; i < pages; ++i)
      if (list[i].inUse != 0 && (oldest == nullptr || DbCmpLsn(list[i].lsn, oldest->lsn) < 0)) oldest = &list[i];
    if (oldest == nullptr) break;
    oldest->inUse = 0;
    char a[32];
    outPrintf(nullptr, "\n\n++ Displaying actlog page %d with lsn %s.\n", static_cast<int>(oldest->page),
              logPrtLsn(oldest->lsn, a));
    int numCols = TbNodeNumCols(oldest->image);
    int keyCols = TbNodeKeyCols(oldest->image);
    // The counts come from the page itself and decide how far ShowActlogRecord writes into v. A
    // page with counts out of range is passed over and the display goes on with the next one.
    if (numCols <= 0 || numCols > TB_MAX_COLUMNS || keyCols <= 0 || keyCols > numCols) {
      outPrintf(nullptr, "The page's column counts are not valid.\n");
      continue;
    }
    // The row vector is allocated for the first page that needs it and reused for the rest. It is
    // sized for TB_MAX_COLUMNS, so it fits each page that passed the check above.
    if (v == nullptr) {
      v = static_cast<ColumnVector*>(PK_ALLOC(TB_MAX_COLUMNS * sizeof(ColumnVector)));
      if (v == nullptr) {
        outMsgf(132, __FILE__, __LINE__, "Activity Log Row", static_cast<int>(TB_MAX_COLUMNS * sizeof(ColumnVector)));
        rc = 4;
        break;
      }
    }
    for (int r = 0; r < TbNodeNumRecs(oldest->image); ++r) ShowActlogRecord(oldest->image, r, v, numCols, keyCols);
  }
  if (v != nullptr) PK_FREE(v);
  PK_FREE(list);
  PK_FREE(buffer);
  return rc;
}

// Reads the log volume page by page offline and prints where checkpoint records of the database
// lie. Records are found by searching for the header's magic number and not by following the log's
// structure. The first unreadable page ends the scan with result 4; lines already printed stand.
int dbMapCkpts() {
  auto* buffer = static_cast<unsigned char*>(PK_ALLOC(DB_PAGE_SIZE));
  if (buffer == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "PageBuffer", DB_PAGE_SIZE);
    return 4;
  }
  // The names are indexed by record type minus DBLOGREC_BEGINCKPT, so their order must follow the
  // type numbers up to DBLOGREC_LSNMAP. The range test in the loop keeps the index inside this
  // table.
  static const char* const kNames[] = {"BEGIN CKPT", "END CKPT", "TXN TBL ENTRY", "LSN MAP"};
  constexpr int kScanEnd = 4024;
  constexpr int kHeader = static_cast<int>(sizeof(LogRecHdr));
  int rc = 0;
  int32_t available = lvmQueryAvailable(LVM_LOG);
  for (int32_t p = 0; p < available; ++p) {
    if (lvmOfflineReadPage(LVM_LOG, static_cast<uint32_t>(p), buffer, 0) != 0) {
      outPrintf(nullptr, "Error reading database page %d.\n", p);
      rc = 4;
      break;
    }
    // The whole header must fit before kScanEnd for a position to be examined.
    for (int off = 0; off + kHeader <= kScanEnd;) {
      if (DbGet32(buffer + off) != LOG_RECHDR_MAGIC) {
        // Records may begin at any byte, so the search moves on by one byte when the magic number
        // is not found.
        ++off;
        continue;
      }
      int owner = buffer[off + 6];
      int type = buffer[off + kHeader];
      int flags = buffer[off + kHeader + 1];
      // The magic number may also turn up by chance within data, so owner, type range and flags
      // must all fit before the position is reported.
      if (owner == LOG_OWNER_DB && off < 4007 && type >= DBLOGREC_BEGINCKPT && type <= DBLOGREC_LSNMAP &&
          flags == 0) {
        // The offset printed is that of the record's contents behind the type and flag bytes, and
        // not that of the header. For a header found at 100 it is 100 + kHeader + 2.
        outPrintf(nullptr, "Page %d at offset %d contains %s type checkpoint record.\n", p, off + kHeader + 2,
                  kNames[type - DBLOGREC_BEGINCKPT]);
        off += kHeader + 2;
      } else {
        // A header of another kind is skipped by its own size only, so the contents of its record
        // are searched as well.
        off += kHeader;
      }
    }
  }
  PK_FREE(buffer);
  return rc;
}
