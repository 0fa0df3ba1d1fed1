// Recovery log start-up: the anchor LOGV, the restart record, the page pool,
// the segment table, the search for the last intact page (with the cut of a
// partial write) and the new head page; and the segment-table operations,
// the restart-record update and the small switches used while the log runs.
#include <cstring>
#include <initializer_list>
#include <vector>

#include "database/log_int.h"
#include "database/lvm.h"
#include "database/lvm_disk.h"
#include "database/lvm_io.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"

namespace {

constexpr uint64_t kSegmentBytes = uint64_t{1} << 20;
constexpr uint64_t kAllOnes = ~uint64_t{0};
constexpr int kWriteCopyBytes = LOG_BATCH_PAGES * LOG_PAGE_SIZE;
// LogBatchPageRead: the first page of the read is torn and keeps nothing.
constexpr int kTornNothingKept = -2;

void MemoryShort(const char* label, size_t size) {
  outMsgf(132, __FILE__, __LINE__, label, static_cast<int>(size));
}

void* Alloc(const char* label, size_t size) {
  void* memory = PK_ALLOC(size);
  if (memory == nullptr) MemoryShort(label, size);
  return memory;
}

// Transaction delay thresholds from the TXNDELAY option.
void SetTxnDelay(LogVars* logv, uint32_t v) {
  if (v == 0) {
    logv->txnDelayOff = logv->txnDelayLow = logv->txnDelayMed = logv->txnDelayHigh = 100;
    logv->txnDelayTime = 0;
  } else if (v == 1) {
    logv->txnDelayOff = 75;
    logv->txnDelayLow = 80;
    logv->txnDelayMed = 90;
    logv->txnDelayHigh = 95;
    logv->txnDelayTime = 3;
  } else {
    logv->txnDelayOff = static_cast<int32_t>(v % 100);
    logv->txnDelayLow = static_cast<int32_t>((v / 100) % 100);
    logv->txnDelayMed = static_cast<int32_t>((v / 10000) % 100);
    logv->txnDelayHigh = static_cast<int32_t>((v / 1000000) % 100);
    logv->txnDelayTime = static_cast<int32_t>(v / 100000000);
  }
}

unsigned char* EntryPage(LvmBatchEntry* entries, int i) { return static_cast<unsigned char*>(entries[i].buffer); }

Lsn EntryLsn(LvmBatchEntry* entries, int i) { return LogHdr(EntryPage(entries, i))->pageLsn; }

// Formats the pages after volume page `page` to the end of its slot.
int CutAfter(uint32_t page) {
  uint32_t next = page + 1;
  int count = LOG_SEGMENT_PAGES - static_cast<int>(next % LOG_SEGMENT_PAGES);
  if (count == LOG_SEGMENT_PAGES) return 0;  // the page was the last of its slot
  return LogFormatPages(next, count);
}

// After a batch read failed: reads its pages one by one. A page that only
// an unchecked read returns, with a broken torn-write stamp, is flagged in
// `torn`; any other failure is the read's result.
int RereadTornPages(LvmBatchEntry* entries, int count, bool* torn) {
  for (int i = 0; i < count; ++i) {
    int rc = lvmBatchReadPages(LVM_LOG, &entries[i], 1, 0);
    if (rc == 0) continue;
    if (rc != LVM_READ_FAILED) return rc;
    int broken = 0;
    rc = lvmReadPageUnchecked(LVM_LOG, entries[i].page, entries[i].buffer, &broken);
    if (rc != 0) return rc;
    if (broken == 0) return LVM_READ_FAILED;
    torn[i] = true;
  }
  return 0;
}

// Cuts a partly written page to the part its complete writes share and
// writes it back whole, so that later reads find it intact: 1 kept, 0
// nothing to keep, -1 the write failed.
int KeepTornPart(LvmBatchEntry* entry) {
  auto* page = static_cast<unsigned char*>(entry->buffer);
  if (LogCutTornPage(page) == 0) return 0;
  // A check bit other than the header sector's, so that a write of it torn
  // again still shows in the stamp.
  uint16_t bit = static_cast<uint16_t>(((page[LVM_SAVE_A_OFFSET] | page[LVM_SAVE_A_OFFSET + 1]) & 1) ^ 1);
  int rc = lvmWrite(LVM_LOG, entry->page, page, bit);
  if (rc != 0) {
    OUT_DIAG("Error %d writing back partly written log page %ld.~", rc, static_cast<long>(entry->page));
    return -1;
  }
  return 1;
}

// A page the writer would still have appended to: a record header's room
// is left after its data. The writer moves to the next page only when less
// than that is left, so in the log such a page is followed only by the head
// page of a start-up. Any other page written after it means that the last
// write of this page, which filled it, never reached the volume while a
// later page of the same batch did: a batch's pages go out in volume order,
// so the first pages of a new slot can land before the last page of the
// slot before it.
bool PageOpen(const unsigned char* page) {
  return LogPageCapacity(page) - LogPageBytes(page) >= LOG_PAGE_HEADER_SIZE;
}

// `next` (its page Lsn and status) is written after the page `page` and
// cannot follow it: `page` holds an older write than the pages after it.
bool StaleBefore(const unsigned char* page, Lsn next, uint8_t nextStatus) {
  return LogPageDiff(next, LogHdr(page)->pageLsn) == 1 && PageOpen(page) && (nextStatus & LOG_STATUS_RESTART) == 0;
}

void ReportPartialWrite(uint32_t page, Lsn lsn) {
  char text[32];
  OUT_DIAG(
      "A Partial Write was detected in the server recovery log.  The log will automatically be truncated at "
      "page %d, (lsn %s)~",
      static_cast<int>(page), logPrtLsn(lsn, text));
}

}  // namespace

// ---------------------------------------------------------------------------
// The anchor
// ---------------------------------------------------------------------------

LogVars* LogAnchor() { return static_cast<LogVars*>(pkGetAnchor(ANCHOR_LOG)); }

void LogSetAnchor(LogVars* logv) { pkSetAnchor(ANCHOR_LOG, logv); }

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

void logInstallTmVector() {
  static_assert(TM_LOG_OWNER == LOG_OWNER_TM && TM_RESTART_SLOT == LVM_RESTART_TM);
  const TmLogVector vector = {logWrite, logForce, lvmWriteRestartRecord};
  tmSetLogVector(&vector);
}

int logInit(int poolPages, int /*twiceSessions*/, int readMode, int writeMode) {
  // 1. The anchor, its locks and the volume modes.
  LogVars* logv = static_cast<LogVars*>(Alloc("logVars", sizeof(LogVars)));
  if (logv == nullptr) return -1;
  std::memset(logv, 0, sizeof(LogVars));
  LogSetAnchor(logv);
  logInstallTmVector();
  lvmSetReadMode(LVM_LOG, LVM_READ_VERIFY);
  lvmSetWriteMode(LVM_LOG, writeMode);
  pkCreateMutex(&logv->mutex);
  CreateXLatch(&logv->headLatch);
  CreateLatch(&logv->logLatch);
  pkCreateCondition(&logv->writerCondition);
  pkCreateCondition(&logv->batchCondition);
  pkCreateCondition(&logv->readPoolCondition);

  // 2. Print mode, warning level, transaction delay, read mode.
  logv->printMode = 1;
  ServerOptions* options = optServerOptions();
  logv->LastReportedFull = options != nullptr ? options->logWarnFullPercent : 90;
  uint32_t txnDelay = options != nullptr ? static_cast<uint32_t>(options->txnDelay) : 1;
  SetTxnDelay(logv, txnDelay);
  logv->lastDelayMessage = ConvertFromTimeT(pkNow());
  TRACE(TR_LOGSEG, "txnDelay: off=%d, low=%d, med=%d, high=%d, base=%d\n", logv->txnDelayOff, logv->txnDelayLow,
        logv->txnDelayMed, logv->txnDelayHigh, logv->txnDelayTime);
  logv->logReadMode = readMode;
  logv->writeBatchLimit = LOG_BATCH_PAGES;

  // 3. The restart record.
  if (lvmReadRestartRecord(LOG_RESTART_SLOT, &logv->restart, sizeof(LogRestartRecord)) != 0) {
    OUT_DIAG("Error reading log restart record.~");
    return -1;
  }
  logv->truncLsn = logv->restart.TruncBaseLsn;
  if (logv->restart.consumedReset == 0) {
    logv->restart.consumedLsn = logv->restart.TruncBaseLsn;
    logv->restart.consumedReset = static_cast<uint32_t>(pkNow());
  }

  // 4. The write copy area and the page pool.
  logv->writeCopyArea = static_cast<unsigned char*>(Alloc("Write Copy Buffer", kWriteCopyBytes));
  if (logv->writeCopyArea == nullptr) return -1;
  for (int i = 0; i < LOG_BATCH_PAGES; ++i) logv->writeCopyPages[i] = logv->writeCopyArea + i * LOG_PAGE_SIZE;
  logBufDesc* last = nullptr;
  for (int i = 0; i < poolPages; ++i) {
    logBufDesc* desc = static_cast<logBufDesc*>(Alloc("logBufDesc", sizeof(logBufDesc)));
    if (desc == nullptr) return -1;
    std::memset(desc, 0, sizeof(logBufDesc));
    desc->buffer = static_cast<unsigned char*>(pkAllocPage());
    if (desc->buffer == nullptr) {
      MemoryShort("Log Page Buffer", LOG_PAGE_SIZE);
      PK_FREE(desc);
      return -1;
    }
    std::memset(desc->buffer, 0, LOG_PAGE_SIZE);
    desc->Full = 1;
    if (last == nullptr) {
      logv->readPool = desc;
    } else {
      last->next = desc;
    }
    last = desc;
    ++logv->readPoolCount;
  }

  // 5. An interrupted resize.
  outMsgf(306);
  if (logv->restart.NewCapacity > logv->restart.Capacity) {
    if (LogRecoverFromExtend() != 0) return -1;
  } else if (logv->restart.NewCapacity < logv->restart.Capacity) {
    if (LogRecoverFromReduce() != 0) return -1;
  }

  // 6. The segment table and the head.
  if (LogBuildSegmentTable() != 0) return -1;
  if (LogSetHead() != 0) return -1;

  // 7. The writer.
  pkAcquireMutex(&logv->mutex);
  int rc = LogStartWriter();
  pkReleaseMutex(&logv->mutex);
  if (rc != 0) {
    OUT_DIAG("Unable to begin log writer thread.\n");
    return -1;
  }
  return 0;
}

namespace {

// The first page of every slot read by lvmReadPagesTogether, in groups of
// at most this many slots (the pages of one group are held at once).
constexpr int kSlotHeadsTogether = 1024;
// The pages of a group are one area of at least 8 pages (32 KB, from which
// the tracked allocator aligns an area on a page, as direct reads need).
constexpr int kSlotHeadsAreaLeast = 8;

// Each slot's first page to take(slot, lsn of the page): 0, or -1 when the
// pages are to be read the usual way (nothing taken then). The area the
// pages were read into is kept for the recovery's read-ahead ring
// (LogVars::mountArea): the system has faulted its pages in for this read,
// where a fresh ring's pages are faulted in and cleared one by one by the
// reader's first read into them, on the restart's path.
template <class Take>
int ReadSlotHeadsTogether(Take take) {
  LogVars* logv = LogAnchor();
  const int slots = logv->SegTableSize;
  const int held = slots < kSlotHeadsTogether ? slots : kSlotHeadsTogether;
  const size_t areaBytes =
      static_cast<size_t>(held < kSlotHeadsAreaLeast ? kSlotHeadsAreaLeast : held) * LOG_PAGE_SIZE;
  auto* area = static_cast<unsigned char*>(PK_ALLOC(areaBytes));
  if (area == nullptr) return -1;
  std::vector<LvmBatchEntry> heads(static_cast<size_t>(held));
  for (int i = 0; i < held; ++i) heads[static_cast<size_t>(i)].buffer = area + static_cast<size_t>(i) * LOG_PAGE_SIZE;
  auto release = [&]() { PK_FREE(area); };
  std::vector<Lsn> firsts(static_cast<size_t>(slots));
  for (int slot = 0; slot < slots; slot += held) {
    int count = slots - slot < held ? slots - slot : held;
    for (int i = 0; i < count; ++i) {
      void* buffer = heads[static_cast<size_t>(i)].buffer;
      heads[static_cast<size_t>(i)] = LvmBatchEntry{};
      heads[static_cast<size_t>(i)].page = static_cast<uint32_t>(slot + i) * LOG_SEGMENT_PAGES;
      heads[static_cast<size_t>(i)].buffer = buffer;
    }
    if (lvmReadPagesTogether(LVM_LOG, heads.data(), count) != LVM_OK) {
      release();
      return -1;
    }
    for (int i = 0; i < count; ++i)
      firsts[static_cast<size_t>(slot + i)] = EntryLsn(heads.data(), i);
  }
  pkAcquireMutex(&logv->mutex);
  if (logv->mountArea != nullptr) PK_FREE(logv->mountArea);
  logv->mountArea = area;
  logv->mountAreaBytes = areaBytes;
  pkReleaseMutex(&logv->mutex);
  for (int slot = 0; slot < slots; ++slot) take(slot, firsts[static_cast<size_t>(slot)]);
  return 0;
}

}  // namespace

int LogBuildSegmentTable() {
  LogVars* logv = LogAnchor();
  LogRestartRecord* rr = &logv->restart;
  if (rr->Capacity != rr->NewCapacity) {
    OUT_DIAG("Residual extend/reduce operation present; NewCapacity = %d, Capacity = %d.~", rr->NewCapacity,
             rr->Capacity);
    return -1;
  }
  if (rr->MovePhase != 0) {
    OUT_DIAG("Residual segment move operation present; Source Seg = %d, Target Seg = %d.~", rr->SourceSeg,
             rr->TargetSeg);
    return -1;
  }
  if (rr->Capacity <= 0) {
    OUT_DIAG("Log restart record holds no log capacity (%d).~", rr->Capacity);
    return -1;
  }
  logv->SegTableSize = rr->Capacity;
  size_t tableBytes = sizeof(LogSegEntry) * static_cast<size_t>(rr->Capacity);
  logv->segTable = static_cast<LogSegEntry*>(Alloc("Log Segment Table", tableBytes));
  if (logv->segTable == nullptr) return -1;
  std::memset(logv->segTable, 0, tableBytes);
  LvmBatchEntry entries[LOG_BATCH_PAGES];
  if (LogAllocReadBuffers(entries) != 0) {
    OUT_DIAG("Insufficient memory to read recovery log.~");
    return -1;
  }
  logv->EmptySegs = 0;
  uint64_t truncBase = LsnValue(rr->TruncBaseLsn);
  auto takeSlot = [&](int slot, Lsn first) {
    LogSegEntry* entry = &logv->segTable[slot];
    entry->BaseLsn = LogSegmentLsn(first);
    if (LsnValue(entry->BaseLsn) >= truncBase && LsnValue(entry->BaseLsn) != 0) {
      entry->state = LOG_SEG_INUSE;
    } else {
      entry->state = LOG_SEG_EMPTY;
      ++logv->EmptySegs;
    }
  };
  // The first pages of the slots read all at once past the system's cache,
  // one wait for all of them: neither a wait per batch nor pages left
  // cached (which would cut the restart's sequential read of the log into
  // short runs). Where that read is not offered or meets anything amiss,
  // the slots are read as below, which reports what it finds.
  if (ReadSlotHeadsTogether(takeSlot) == 0) {
    LogFreeReadBuffers(entries);
    return 0;
  }
  // Every slot's first page is announced before the first batch is read:
  // the system then fetches them all together, where each batch of them
  // was one wait after the other. Advice only.
  for (int slot = 0; slot < logv->SegTableSize; slot += LOG_BATCH_PAGES) {
    LvmBatchEntry heads[LOG_BATCH_PAGES];
    int count = logv->SegTableSize - slot < LOG_BATCH_PAGES ? logv->SegTableSize - slot : LOG_BATCH_PAGES;
    for (int i = 0; i < count; ++i) {
      heads[i] = LvmBatchEntry{};
      heads[i].page = static_cast<uint32_t>(slot + i) * LOG_SEGMENT_PAGES;
    }
    lvmWillNeedPages(LVM_LOG, heads, count);
  }
  for (int slot = 0; slot < logv->SegTableSize; slot += LOG_BATCH_PAGES) {
    int count = logv->SegTableSize - slot;
    if (count > LOG_BATCH_PAGES) count = LOG_BATCH_PAGES;
    uint32_t first = static_cast<uint32_t>(slot) * LOG_SEGMENT_PAGES;
    int rc = LogBatchPageRead(first, count, LOG_SEGMENT_PAGES, entries, nullptr, nullptr);
    if (rc != 0) {
      OUT_DIAG("Error %d reading %d pages from page %ld, offset %d.~", rc, count, static_cast<long>(first),
               LOG_SEGMENT_PAGES);
      LogFreeReadBuffers(entries);
      return -1;
    }
    // The first pages of the slots are read here only: left in the system's
    // cache, they cut the log's later sequential read (the restart's
    // analysis and redo) into short runs around cached pages, which the
    // system reads more slowly than one run. Advice only.
    lvmDontNeedPages(LVM_LOG, entries, count);
    for (int i = 0; i < count; ++i) takeSlot(slot + i, EntryLsn(entries, i));
  }
  LogFreeReadBuffers(entries);
  return 0;
}

int LogAllocReadBuffers(LvmBatchEntry* entries) {
  for (int i = 0; i < LOG_BATCH_PAGES; ++i) {
    entries[i] = LvmBatchEntry{};
    entries[i].page = static_cast<uint32_t>(-1);
  }
  for (int i = 0; i < LOG_BATCH_PAGES; ++i) {
    entries[i].buffer = pkAllocPage();
    if (entries[i].buffer == nullptr) {
      LogFreeReadBuffers(entries);
      return -1;
    }
  }
  return 0;
}

void LogFreeReadBuffers(LvmBatchEntry* entries) {
  for (int i = 0; i < LOG_BATCH_PAGES; ++i) {
    if (entries[i].buffer != nullptr) pkFreePage(entries[i].buffer);
    entries[i].buffer = nullptr;
  }
}

int LogBatchPageRead(uint32_t first, int count, int stride, LvmBatchEntry* entries, int* lastGood,
                     int* partial) {
  if (count < 1 || count > LOG_BATCH_PAGES) return -1;
  for (int i = 0; i < LOG_BATCH_PAGES; ++i) {
    entries[i].page = i < count ? first + static_cast<uint32_t>(i * stride) : static_cast<uint32_t>(-1);
    entries[i].checkBit = 0;
    entries[i].driverWord = 0;
    entries[i].unused = 0;
  }
  bool torn[LOG_BATCH_PAGES] = {};
  int rc = lvmBatchReadPages(LVM_LOG, entries, count, 0);
  if (rc == LVM_READ_FAILED) rc = RereadTornPages(entries, count, torn);
  if (rc != 0) return rc;
  if (lastGood == nullptr) return 0;
  if (partial != nullptr) *partial = 0;

  LogVars* logv = LogAnchor();
  uint64_t marker = logv != nullptr ? LsnValue(logv->restart.MarkerLsn) : kAllOnes;
  *lastGood = 0;
  int bad = -1;
  bool kept = false;
  // The base page of the sequence is tested too: the first page of a slot
  // is the base of every read of that slot, so a tear in it (seen by its
  // markers where the volume keeps no sector stamp) would pass untested.
  if (!torn[0]) {
    Lsn base = EntryLsn(entries, 0);
    if (LsnValue(base) != 0 && (marker == kAllOnes || LsnValue(base) >= marker) &&
        LogTestPageMarkers(EntryPage(entries, 0), base) != 0)
      torn[0] = true;
  }
  if (torn[0]) {
    // The first page of the read is taken as intact by the search; torn,
    // it must keep a part, or the search has nothing to stand on.
    rc = KeepTornPart(&entries[0]);
    if (rc < 0) return LVM_READ_FAILED;
    if (rc == 0) {
      OUT_DIAG("Log page %ld is partly written and holds nothing that can be kept.~",
               static_cast<long>(entries[0].page));
      return kTornNothingKept;
    }
    bad = 0;
    kept = true;
  }
  Lsn prev = EntryLsn(entries, 0);
  bool decreased = false;
  for (int i = 1; i < count && bad < 0; ++i) {
    Lsn cur = EntryLsn(entries, i);
    if (LsnLess(cur, prev)) {
      decreased = true;
      continue;
    }
    if (decreased || LogPageDiff(cur, prev) > stride) {
      bad = i;
      break;
    }
    if (stride == 1 && StaleBefore(EntryPage(entries, i - 1), cur, LogHdr(EntryPage(entries, i))->Status)) {
      bad = i;
      break;
    }
    bool markersBad =
        (marker == kAllOnes || LsnValue(cur) >= marker) && LogTestPageMarkers(EntryPage(entries, i), cur) != 0;
    if (torn[i] || markersBad) {
      // A partial write: the part of the page that earlier, complete writes
      // of it put there stays, and the search cuts after it.
      bad = i;
      rc = KeepTornPart(&entries[i]);
      if (rc < 0) return LVM_READ_FAILED;
      if (rc > 0) {
        *lastGood = i;
        kept = true;
      }
      break;
    }
    prev = cur;
    *lastGood = i;
  }
  if (bad < 0) return 0;

  OUT_DIAG("!!! Incomplete batch write detected !!!~~");
  OUT_DIAG("start=%ld, count=%d, offset=%d, index=%d~", static_cast<long>(first), count, stride, bad);
  for (int i = 0; i < count; ++i) {
    char text[32];
    OUT_DIAG("  Batch[%d]: pageAddr=%ld, Lsn=%s~", i, static_cast<long>(entries[i].page),
             logPrtLsn(EntryLsn(entries, i), text));
  }
  if (kept) {
    char text[32];
    OUT_DIAG("Partly written log page %ld keeps its records up to lsn %s.~", static_cast<long>(entries[*lastGood].page),
             logPrtLsn(EntryLsn(entries, *lastGood), text));
  }
  if (partial == nullptr) return -1;
  // 2: the last good page is a torn page cut to its kept part.
  *partial = kept ? 2 : 1;
  return 0;
}

int LogSetHead() {
  LogVars* logv = LogAnchor();
  LogRestartRecord* rr = &logv->restart;
  char text1[32];
  char text2[32];

  // 2. The newest slot (looked for first: a log without one is not mounted).
  auto findNewest = [logv]() {
    int found = -1;
    for (int s = 0; s < logv->SegTableSize; ++s) {
      const LogSegEntry& e = logv->segTable[s];
      if (e.state != LOG_SEG_INUSE || LsnValue(e.BaseLsn) == 0) continue;
      if (found < 0 || LsnValue(e.BaseLsn) > LsnValue(logv->segTable[found].BaseLsn)) found = s;
    }
    return found;
  };
  int newest = findNewest();
  if (newest < 0) {
    OUT_DIAG("No log segment in use was found; the recovery log cannot be mounted.~");
    return -1;
  }

  LvmBatchEntry entries[LOG_BATCH_PAGES];
  if (LogAllocReadBuffers(entries) != 0) {
    OUT_DIAG("Insufficient memory to mount recovery log.~");
    return -1;
  }
  unsigned char* lastPage = nullptr;
  auto fail = [&]() {
    LogFreeReadBuffers(entries);
    if (lastPage != nullptr) pkFreePage(lastPage);
    return -1;
  };

  // 3. Sample the four quarters of the newest slot.
  uint32_t slotFirst = static_cast<uint32_t>(newest) * LOG_SEGMENT_PAGES;
  TRACE(TR_LOGREC, "Reading %d pages from %ld, offset %d\n", 4, static_cast<long>(slotFirst), 64);
  int lastGood = 0;
  int partial = 0;
  int rc = LogBatchPageRead(slotFirst, 4, 64, entries, &lastGood, &partial);
  // The first page of the newest slot torn in its first write: the batch
  // that began the segment never finished, so nothing in the slot was
  // forced. The slot is emptied and the log ends in the segment before it.
  while (rc == kTornNothingKept) {
    uint64_t prevBase = LsnValue(logv->segTable[newest].BaseLsn) - kSegmentBytes;
    bool hasPrevious = false;
    for (int s = 0; s < logv->SegTableSize; ++s) {
      const LogSegEntry& e = logv->segTable[s];
      if (e.state == LOG_SEG_INUSE && LsnValue(e.BaseLsn) == prevBase) hasPrevious = true;
    }
    if (!hasPrevious) break;
    OUT_DIAG("A Partial Write was detected in the server recovery log.  Log segment slot %d, begun by a write "
             "that did not finish, is emptied.~",
             newest);
    if (LogFormatPages(slotFirst, LOG_SEGMENT_PAGES) != 0) return fail();
    logv->segTable[newest].state = LOG_SEG_EMPTY;
    logv->segTable[newest].BaseLsn = MakeLsn(0);
    ++logv->EmptySegs;
    newest = findNewest();
    if (newest < 0) {
      OUT_DIAG("No log segment in use was found; the recovery log cannot be mounted.~");
      return fail();
    }
    slotFirst = static_cast<uint32_t>(newest) * LOG_SEGMENT_PAGES;
    TRACE(TR_LOGREC, "Reading %d pages from %ld, offset %d\n", 4, static_cast<long>(slotFirst), 64);
    rc = LogBatchPageRead(slotFirst, 4, 64, entries, &lastGood, &partial);
  }
  if (rc != 0) {
    OUT_DIAG("Error %d reading %d pages from page %ld, offset %d.~", rc, 4, static_cast<long>(slotFirst), 64);
    return fail();
  }
  uint32_t blockStart = slotFirst + static_cast<uint32_t>(lastGood) * 64;
  // A sample page cut to its kept part ends the log: pages after it that
  // still look in sequence are from the same torn batch.
  const bool keptSample = partial == 2;

  // 4. The block of 64 pages. It is announced together with the pages of
  // the slot before it, which step 5 reads when the last write batch may
  // have begun there: the system fetches both at once where the second
  // read was a wait after the first. Advice only; the reads and checks
  // are the same.
  {
    LvmBatchEntry ahead[LOG_BATCH_PAGES];
    for (int i = 0; i < LOG_BATCH_PAGES; ++i) {
      ahead[i] = LvmBatchEntry{};
      ahead[i].page = blockStart + static_cast<uint32_t>(i);
    }
    lvmWillNeedPages(LVM_LOG, ahead, LOG_BATCH_PAGES);
    if (blockStart > slotFirst) {
      for (int i = 0; i < LOG_BATCH_PAGES; ++i)
        ahead[i].page = blockStart - static_cast<uint32_t>(LOG_BATCH_PAGES - i);
      lvmWillNeedPages(LVM_LOG, ahead, LOG_BATCH_PAGES);
    }
  }
  TRACE(TR_LOGREC, "Reading %d pages from %ld, offset %d\n", LOG_BATCH_PAGES, static_cast<long>(blockStart), 1);
  rc = LogBatchPageRead(blockStart, LOG_BATCH_PAGES, 1, entries, &lastGood, &partial);
  if (rc != 0) {
    OUT_DIAG("Error %d reading %d pages from page %ld, offset %d.~", rc, LOG_BATCH_PAGES,
             static_cast<long>(blockStart), 1);
    return fail();
  }
  if (keptSample && lastGood > 0) {
    lastGood = 0;
    partial = 1;
  }
  uint32_t lastVolPage = blockStart + static_cast<uint32_t>(lastGood);
  if (partial != 0) {
    ReportPartialWrite(lastVolPage, EntryLsn(entries, lastGood));
    if (CutAfter(lastVolPage) != 0) return fail();
  }
  lastPage = static_cast<unsigned char*>(pkAllocPage());
  if (lastPage == nullptr) {
    OUT_DIAG("Insufficient page memory to mount log.~");
    return fail();
  }
  std::memcpy(lastPage, EntryPage(entries, lastGood), LOG_PAGE_SIZE);
  // The first page of the block, which the pages read before it must lead
  // up to.
  const Lsn blockFirstLsn = EntryLsn(entries, 0);
  const uint8_t blockFirstStatus = LogHdr(EntryPage(entries, 0))->Status;

  // 5. The start of the last write batch may lie before the block.
  int rest = LOG_BATCH_PAGES - lastGood;
  if (rest > 1) {
    int64_t from = -1;
    bool previousSlot = false;
    if (blockStart != slotFirst) {
      from = static_cast<int64_t>(blockStart) - rest;
    } else {
      uint64_t prevBase = LsnValue(logv->segTable[newest].BaseLsn) - kSegmentBytes;
      for (int s = 0; s < logv->SegTableSize; ++s) {
        const LogSegEntry& e = logv->segTable[s];
        if (e.state == LOG_SEG_INUSE && LsnValue(e.BaseLsn) == prevBase) {
          from = static_cast<int64_t>(s + 1) * LOG_SEGMENT_PAGES - rest;
          previousSlot = true;
          break;
        }
      }
    }
    if (from >= 0) {
      uint32_t first = static_cast<uint32_t>(from);
      int before = 0;
      int cut = 0;
      rc = LogBatchPageRead(first, rest, 1, entries, &before, &cut);
      if (rc != 0) {
        OUT_DIAG("Error %d reading %d pages from page %ld, offset %d.~", rc, rest, static_cast<long>(first), 1);
        return fail();
      }
      // In a whole log these pages run in sequence up to the block and the
      // last of them leads into it. Older pages among them, or a last page
      // the block cannot follow, are the place where the last batch did not
      // reach the volume: the log ends before it.
      if (cut == 0 && (before < rest - 1 || StaleBefore(EntryPage(entries, before), blockFirstLsn, blockFirstStatus))) {
        OUT_DIAG("!!! Incomplete batch write detected !!!~~");
        OUT_DIAG("start=%ld, count=%d, offset=%d, index=%d~", static_cast<long>(first), rest, 1, before + 1);
        cut = 1;
      }
      if (cut != 0) {
        lastVolPage = first + static_cast<uint32_t>(before);
        ReportPartialWrite(lastVolPage, EntryLsn(entries, before));
        std::memcpy(lastPage, EntryPage(entries, before), LOG_PAGE_SIZE);
        if (CutAfter(lastVolPage) != 0) return fail();
        if (previousSlot && LogFormatPages(slotFirst, LOG_SEGMENT_PAGES) != 0) return fail();
      }
    }
  }
  TRACE(TR_LOGREC, "Last written log page: PageAddr=%ld, Capacity=%d, Lsn=%s.\n", static_cast<long>(lastVolPage),
        LOG_CAPACITY_MARKERS, logPrtLsn(LogHdr(lastPage)->pageLsn, text1));

  // 6. The new head page.
  logBufDesc* head = LogStealReadBuf();
  if (head == nullptr) {
    OUT_DIAG("Unable to steal read buffer for head page.~");
    return fail();
  }
  head->Dirty = 1;
  head->Full = 0;
  head->checkBit = 0;
  head->next = nullptr;
  LogInitEmptyPage(head->buffer);
  LogPageHdr* hdr = LogHdr(head->buffer);
  hdr->pageLsn = MakeLsn(LsnValue(LogPageLsn(LogHdr(lastPage)->pageLsn)) + LOG_PAGE_SIZE + LOG_PAGE_HEADER_SIZE);
  hdr->Status = LOG_STATUS_RESTART;
  logv->headLsn = hdr->pageLsn;
  logv->headOffset = 0;
  logv->headRoom = LOG_CAPACITY_MARKERS;
  logv->headBuf = head;
  logv->tailBuf = head;
  logv->writeCacheCount = 1;

  // 7. A log written before markers existed tests markers from here on.
  if (LsnValue(rr->MarkerLsn) == 0) {
    rr->MarkerLsn = logv->headLsn;
    pkAcquireMutex(&logv->mutex);
    LogUpdateRestartRecord();
    pkReleaseMutex(&logv->mutex);
  }

  // 8. Stable position and pages in use.
  logv->stableLsn = logv->headLsn;
  logv->writtenLsn = logv->headLsn;
  TRACE(TR_LOGREC, "HeadLsn=%s, TruncLsn=%s\n", logPrtLsn(logv->headLsn, text1), logPrtLsn(rr->TruncBaseLsn, text2));
  logv->PagesInUse = LogPageDiff(logv->headLsn, rr->TruncBaseLsn) + 1;
  logv->MaxPagesUsed = logv->PagesInUse;
  LogFreeReadBuffers(entries);
  pkFreePage(lastPage);
  return 0;
}

// ---------------------------------------------------------------------------
// Segments and the restart record while the log runs
// ---------------------------------------------------------------------------

int LogFindSegment(Lsn lsn) {
  LogVars* logv = LogAnchor();
  Lsn base = LogSegmentLsn(lsn);
  if (LsnLess(base, logv->restart.TruncBaseLsn)) {
    char text1[32];
    char text2[32];
    OUT_DIAG("Attempt made to locate segment for LSN %s below truncation base LSN %s.~", logPrtLsn(lsn, text1),
             logPrtLsn(logv->restart.TruncBaseLsn, text2));
    OUT_DIAG("LOG SEGMENT ERROR Encountered - Please get the following information to development:~");
    LogDumpState();
    pkAbort("LOGSEG415");
    return -1;
  }
  for (int s = 0; s < logv->SegTableSize; ++s) {
    const LogSegEntry& e = logv->segTable[s];
    if (e.state == LOG_SEG_INUSE && LsnEqual(e.BaseLsn, base)) return s;
  }
  return -1;
}

int LogAllocSegment(Lsn lsn) {
  LogVars* logv = LogAnchor();
  Lsn base = LogSegmentLsn(lsn);
  for (int s = 0; s < logv->SegTableSize; ++s) {
    LogSegEntry& e = logv->segTable[s];
    if (e.state != LOG_SEG_EMPTY) continue;
    e.BaseLsn = base;
    e.state = LOG_SEG_INUSE;
    --logv->EmptySegs;
    TRACE(TR_LOGSEG, "#Empty log segments decremented to %d.\n", logv->EmptySegs);
    return s;
  }
  char text[32];
  OUT_DIAG("Log space has been overcommitted (no empty segment found) - base LSN = %s.~", logPrtLsn(base, text));
  pkReleaseMutex(&logv->mutex);
  pkAbort("LOGSEG871");
  return -1;
}

void LogUpdateRestartRecord() {
  LogVars* logv = LogAnchor();
  LogRestartRecord copy = logv->restart;
  pkReleaseMutex(&logv->mutex);
  int rc = lvmWriteRestartRecord(LOG_RESTART_SLOT, &copy, sizeof(copy));
  pkAcquireMutex(&logv->mutex);
  if (rc != 0) {
    OUT_DIAG("Error %d updating log restart record.~", rc);
    pkAbort("LOGSEG901");
  }
}

// ---------------------------------------------------------------------------
// Switches and services
// ---------------------------------------------------------------------------

void logTurnOffLogging() {
  LogVars* logv = LogAnchor();
  if (logv == nullptr) return;
  pkAcquireMutex(&logv->mutex);
  logv->loggingOff = -99;
  pkReleaseMutex(&logv->mutex);
}

void logTurnOnLogging() {
  LogVars* logv = LogAnchor();
  if (logv == nullptr) return;
  pkAcquireMutex(&logv->mutex);
  logv->loggingOff = 0;
  pkReleaseMutex(&logv->mutex);
}

int logIsLoggingOff() {
  LogVars* logv = LogAnchor();
  return logv != nullptr && logv->loggingOff == -99 ? 1 : 0;
}

void logSetCkptThreadId(int threadId) {
  LogVars* logv = LogAnchor();
  if (logv == nullptr) return;
  pkAcquireMutex(&logv->mutex);
  logv->ckptThreadId = threadId;
  pkReleaseMutex(&logv->mutex);
}

int logReportVolExceptions() {
  tmTxnDesc* txn = nullptr;
  int rc = tmBegin(&txn);
  if (rc != 0) return rc;
  LvmVolQuery* query = static_cast<LvmVolQuery*>(Alloc("LvmVolQuery", sizeof(LvmVolQuery)));
  if (query != nullptr) {
    const int ids[] = {LVM_LOG, LVM_LOG2};
    for (int id : ids) {
      std::memset(query, 0, sizeof(LvmVolQuery));
      query->lvId = id;
      if (lvmQueryVolOpen(query) != 0) continue;
      while (lvmQueryVolNext(query) == 0) {
        for (int c = 0; c < query->copies && c < LVM_MAX_COPIES; ++c) {
          if (query->status[c] == LVM_QUERY_OFFLINE) outMsgf(215, query->names[c]);
        }
      }
      lvmQueryVolClose(query);
    }
    PK_FREE(query);
  }
  return tmEnd(txn);
}

// ---------------------------------------------------------------------------
// Dump and test release
// ---------------------------------------------------------------------------

void LogDumpState() {
  LogVars* logv = LogAnchor();
  if (logv == nullptr) return;
  char t1[32];
  char t2[32];
  char t3[32];
  const LogRestartRecord& rr = logv->restart;
  outPrintf(nullptr, "\nLog Variables:\n  headLsn=%s, stableLsn=%s, truncLsn=%s\n", logPrtLsn(logv->headLsn, t1),
            logPrtLsn(logv->stableLsn, t2), logPrtLsn(logv->truncLsn, t3));
  outPrintf(nullptr, "  Capacity=%d, NewCapacity=%d, EmptySegs=%d, PagesInUse=%d, TruncBaseLsn=%s, MarkerLsn=%s\n",
            rr.Capacity, rr.NewCapacity, logv->EmptySegs, logv->PagesInUse, logPrtLsn(rr.TruncBaseLsn, t1),
            logPrtLsn(rr.MarkerLsn, t2));
  outPrintf(nullptr, "\nLog Segment Table:\n\n");
  static const char* const kStates[] = {"Empty", "INUSE", "Rsrvd"};
  for (int s = 0; logv->segTable != nullptr && s < logv->SegTableSize; ++s) {
    int state = logv->segTable[s].state;
    outPrintf(nullptr, "  %.2d: %s  BaseLsn=%s\n", s, state >= 0 && state <= 2 ? kStates[state] : "Unknown!",
              logPrtLsn(logv->segTable[s].BaseLsn, t1));
  }
}

void LogReleaseForTest() {
  LogVars* logv = LogAnchor();
  if (logv == nullptr) return;
  LogStopWriter();
  // Every buffer is in the read pool or in the write cache.
  for (logBufDesc* list : {logv->readPool, logv->tailBuf}) {
    while (list != nullptr) {
      logBufDesc* next = list->next;
      if (list->buffer != nullptr) pkFreePage(list->buffer);
      PK_FREE(list);
      list = next;
    }
  }
  for (logForceReq* r = logv->freeForceReqs; r != nullptr;) {
    logForceReq* next = r->next;
    pkDestroyCondition(&r->condition);
    PK_FREE(r);
    r = next;
  }
  if (logv->segTable != nullptr) PK_FREE(logv->segTable);
  if (logv->mountArea != nullptr) PK_FREE(logv->mountArea);
  if (logv->writeCopyArea != nullptr) PK_FREE(logv->writeCopyArea);
  LogSetAnchor(nullptr);
  PK_FREE(logv);
}
