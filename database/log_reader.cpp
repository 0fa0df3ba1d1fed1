// The recovery log reader: single records by their Lsn through the read pool
// (a small cache of log pages shared with the writer, which takes buffers
// from it for new head pages), and scans of a range of records through a
// 64-page scan buffer filled by batch reads. Every length read from the log
// is bounded by the caller's buffer and by the pages it lies in. See
// database/README.md, "Recovery log reader".
#include <cstdio>
#include <cstring>

#include "database/log_int.h"
#include "kernel/out.h"
#include "kernel/tr.h"
#include "database/lvm_io.h"

namespace {

constexpr int kScanBufferBytes = LOG_BATCH_PAGES * LOG_PAGE_SIZE;

bool IsNullLsn(Lsn lsn) { return lsn.lo == 0 && lsn.hi == 0; }


uint32_t Get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

LogRecHdr DecodeRecHdr(const unsigned char* in) {
  LogRecHdr h;
  h.magic = Get32(in);
  h.len = static_cast<int16_t>(static_cast<uint16_t>(in[4] | (in[5] << 8)));
  h.owner = in[6];
  h.flags = in[7];
  h.lsn.lo = Get32(in + 8);
  h.lsn.hi = Get32(in + 12);
  return h;
}

Lsn AddLsn(Lsn lsn, uint64_t n) { return MakeLsn(LsnValue(lsn) + n); }

// The Lsn of a position inside a page buffer.
Lsn PosLsn(const unsigned char* page, const unsigned char* at) {
  return AddLsn(LogPageLsn(LogHdr(page)->pageLsn), static_cast<uint64_t>(at - page));
}

// Data bytes of the page after `at`, counted against the page's pageLsn.
int BytesAfter(const unsigned char* page, const unsigned char* at) {
  return LogPageBytes(page) - LogPageBytesAtOffset(page, at);
}

// An in-page address where a record header can lie whole.
bool HeaderFits(Lsn lsn) {
  uint32_t inPage = lsn.lo & 0xFFF;
  return inPage >= LOG_PAGE_HEADER_SIZE && inPage + LOG_PAGE_HEADER_SIZE <= LOG_TRAILER_OFFSET;
}

void RemoveFromPool(LogVars* lv, logBufDesc* buf) {
  for (logBufDesc** link = &lv->readPool; *link != nullptr; link = &(*link)->next) {
    if (*link == buf) {
      *link = buf->next;
      buf->next = nullptr;
      return;
    }
  }
}

// The volume pages of the `n` log pages from `first` into `entries`, read
// into `buffer` (mutex held): the index of the first page whose segment is
// not in the table, or -1 when every page was found.
int MapScanPages(Lsn first, int n, unsigned char* buffer, LvmBatchEntry* entries) {
  // The pages of one segment share its slot: the segment table is searched
  // once per segment the batch touches, not once per page.
  Lsn slotBase{0, 0};
  int slot = -1;
  for (int i = 0; i < n; ++i) {
    Lsn pageAddr = AddLsn(first, static_cast<uint64_t>(i) * LOG_PAGE_SIZE);
    if (slot < 0 || !LsnEqual(LogSegmentLsn(pageAddr), slotBase)) {
      slotBase = LogSegmentLsn(pageAddr);
      slot = LogFindSegment(pageAddr);
    }
    if (slot < 0) return i;
    entries[i].page = static_cast<uint32_t>(slot) * LOG_SEGMENT_PAGES + ((pageAddr.lo >> 12) & 0xFF);
    entries[i].buffer = buffer + static_cast<size_t>(i) * LOG_PAGE_SIZE;
    entries[i].unused = 0;
    entries[i].checkBit = 0;
    entries[i].driverWord = 0;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Read-ahead of a scan. A scan takes its pages strictly in order, a batch of
// 64 after the other, so the batches of its range are known when it opens:
// threads of its own read them ahead of it into a ring of batch buffers,
// the next batch while the caller works on the records of the one before
// (the redo of restart recovery), and the caller's batch read becomes a
// hand-over. The pages read, the batches and every check of the records
// are those of the scan's own reads; a batch whose read ahead failed (its
// segment not found, a read error) is read again by the scan itself, which
// ends as it always did when that read fails too. A batch read ahead that
// the scan never takes (it is closed early) is dropped unseen.
// ---------------------------------------------------------------------------

// Batches read ahead at most (4 MB of log), and the threads that read them.
// Each batch buffer is fresh memory that the system faults in and clears
// page by page on the reader's first read into it, on the restart's path
// (a ring of 16 cost 1.1 to 3.1 ms of a 16 MB restart so): a scan's ring
// holds a sixteenth of its range's batches, at least kAheadBatchesLeast
// and at most kAheadBatches. A long scan needs the room (with 4 batches
// the reader fell behind a 256 MB redo after its stalls, and the redo
// read batches itself), a short one cannot pay for it.
constexpr int kAheadBatches = 16;
constexpr int kAheadBatchesLeast = 4;
constexpr int kAheadRangeShare = 16;
constexpr int kAheadThreads = 1;

enum AheadState { kAheadEmpty = 0, kAheadReading = 1, kAheadReady = 2, kAheadFailed = 3 };

struct AheadSlot {
  int64_t batch;
  int state;
  unsigned char* buffer;
};

}  // namespace

// Every field is guarded by the log mutex.
struct LogScanAhead {
  Lsn firstPage;     // the page of the scan's start
  int64_t pages;     // pages of the range from firstPage
  int64_t batches;   // batches of LOG_BATCH_PAGES over them
  int64_t next;      // the next batch a thread reads
  int64_t taken;     // batches the scan has taken (the last is in use)
  int32_t stop;
  int32_t threads[kAheadThreads];
  int32_t started;
  ConditionHandle condition;  // a batch read, a batch taken, the stop
  unsigned char* area;
  int32_t ring;  // the slots in use, from the first
  AheadSlot slots[kAheadBatches];
};

namespace {

// The pages a scan of [scanLsn, endLsn) reads from the page of scanLsn:
// the end page too when the range ends behind its first data byte.
int64_t RangePages(Lsn scanLsn, Lsn endLsn) {
  int64_t n = LogPageDiff(endLsn, scanLsn);
  if (static_cast<uint32_t>(LogLsnToOffset(endLsn)) > 0) ++n;
  return n;
}

int AheadBatchPages(const LogScanAhead* ra, int64_t batch) {
  int64_t left = ra->pages - batch * LOG_BATCH_PAGES;
  return static_cast<int>(left < LOG_BATCH_PAGES ? left : LOG_BATCH_PAGES);
}

Lsn AheadBatchPage(const LogScanAhead* ra, int64_t batch) {
  return AddLsn(ra->firstPage, static_cast<uint64_t>(batch) * LOG_BATCH_PAGES * LOG_PAGE_SIZE);
}

// A read-ahead thread: the next batch not yet read whose slot the scan has
// left, until the range is read or the scan stops it.
int LogScanReadAhead(void* argument) {
  auto* ra = static_cast<LogScanAhead*>(argument);
  LogVars* lv = LogAnchor();
  pkAcquireMutex(&lv->mutex);
  for (;;) {
    // Batch k reuses the slot of batch k - ring, which the scan
    // has passed once it took a later one. The window opens as the scan
    // takes batches (2, 4, 8, then its ring ahead of the one in use), so a scan
    // that is closed after a few records (the analysis pass, at the end of
    // its checkpoint) has not read megabytes it never uses.
    int64_t opened = ra->taken < 3 ? (int64_t{2} << ra->taken) : ra->ring;
    if (opened > ra->ring) opened = ra->ring;
    int64_t window = (ra->taken > 0 ? ra->taken - 1 : 0) + opened;
    if (ra->stop || ra->next >= ra->batches) break;
    if (ra->next >= window) {
      pkWaitCondition(&ra->condition, &lv->mutex);
      continue;
    }
    int64_t batch = ra->next++;
    AheadSlot& slot = ra->slots[batch % ra->ring];
    slot.batch = batch;
    slot.state = kAheadReading;
    int n = AheadBatchPages(ra, batch);
    LvmBatchEntry entries[LOG_BATCH_PAGES];
    bool mapped = MapScanPages(AheadBatchPage(ra, batch), n, slot.buffer, entries) < 0;
    pkReleaseMutex(&lv->mutex);
    int64_t started = LogNowUs();
    int rc = mapped ? lvmBatchReadPages(LVM_LOG, entries, n, 0) : -1;
    int64_t took = LogNowUs() - started;
    pkAcquireMutex(&lv->mutex);
    lv->scanAheadReadUs += took;
    if (LogInstrOn() && rc == 0) {
      LogSampleStat(LOG_SAMPLE_SCAN_READ, took);
      LogSampleStat(LOG_SAMPLE_SCAN_PAGES, n);
    }
    slot.state = rc == 0 ? kAheadReady : kAheadFailed;
    pkBroadcastCondition(&ra->condition);
  }
  pkReleaseMutex(&lv->mutex);
  return 0;
}

// Starts the read-ahead of a scan of [scanLsn, endLsn) that spans more
// than one batch (mutex not held): null when it spans one or none, or no
// thread could be started (the scan then reads its batches itself).
LogScanAhead* StartReadAhead(Lsn scanLsn, Lsn endLsn) {
  if (!LsnLess(scanLsn, endLsn)) return nullptr;
  int64_t pages = RangePages(scanLsn, endLsn);
  if (pages <= LOG_BATCH_PAGES) return nullptr;
  const int64_t batches = (pages + LOG_BATCH_PAGES - 1) / LOG_BATCH_PAGES;
  int64_t ring = batches / kAheadRangeShare;
  if (ring < kAheadBatchesLeast) ring = kAheadBatchesLeast;
  if (ring > kAheadBatches) ring = kAheadBatches;
  const size_t ringBytes = static_cast<size_t>(ring) * kScanBufferBytes;
  auto* ra = static_cast<LogScanAhead*>(PK_ALLOC(sizeof(LogScanAhead)));
  // The mount's slot pages, when the ring fits in them: memory faulted in
  // already (LogVars::mountArea). Taken once; a fresh area otherwise.
  unsigned char* area = nullptr;
  LogVars* lv = LogAnchor();
  pkAcquireMutex(&lv->mutex);
  if (ra != nullptr && lv->mountArea != nullptr && lv->mountAreaBytes >= ringBytes) {
    area = lv->mountArea;
    lv->mountArea = nullptr;
    lv->mountAreaBytes = 0;
    ++lv->scanRingsKept;
  }
  pkReleaseMutex(&lv->mutex);
  if (area == nullptr) area = static_cast<unsigned char*>(PK_ALLOC(ringBytes));
  if (ra == nullptr || area == nullptr) {
    if (ra != nullptr) PK_FREE(ra);
    if (area != nullptr) PK_FREE(area);
    return nullptr;
  }
  std::memset(ra, 0, sizeof(*ra));
  ra->firstPage = LogPageLsn(scanLsn);
  ra->pages = pages;
  ra->batches = batches;
  ra->area = area;
  ra->ring = static_cast<int32_t>(ring);
  for (int i = 0; i < ra->ring; ++i)
    ra->slots[i] = AheadSlot{-1, kAheadEmpty, area + static_cast<size_t>(i) * kScanBufferBytes};
  pkCreateCondition(&ra->condition);
  for (int i = 0; i < kAheadThreads; ++i) {
    int thread = -1;
    if (pkBeginNamedThread(LogScanReadAhead, ra, nullptr, &thread, "LogScanReadAhead") != 0) break;
    ra->threads[ra->started++] = thread;
  }
  if (ra->started > 0) return ra;
  pkDestroyCondition(&ra->condition);
  PK_FREE(area);
  PK_FREE(ra);
  return nullptr;
}

// Stops the read-ahead threads and frees the ring (mutex held; released
// while the threads end their reads).
void StopReadAhead(LogVars* lv) {
  LogScanAhead* ra = lv->scanAhead;
  if (ra == nullptr) return;
  ra->stop = 1;
  pkBroadcastCondition(&ra->condition);
  pkReleaseMutex(&lv->mutex);
  for (int i = 0; i < ra->started; ++i) pkJoinThread(ra->threads[i]);
  pkAcquireMutex(&lv->mutex);
  lv->scanAhead = nullptr;
  pkDestroyCondition(&ra->condition);
  PK_FREE(ra->area);
  PK_FREE(ra);
}

// The batch of `n` pages from the page of scanLsn taken from the read-ahead
// (mutex held): true when it was read ahead and is the scan's buffer now;
// false when the scan must read it itself into lv->scanBuffer, which is
// then the batch's slot or, for a batch the read-ahead does not hold, the
// scan's own buffer. *claimed tells a batch of the range that no reader had
// begun, which the scan reads first.
bool TakeReadAhead(LogVars* lv, int n, bool* claimed) {
  LogScanAhead* ra = lv->scanAhead;
  *claimed = false;
  lv->scanBuffer = lv->scanOwnBuffer;
  if (ra == nullptr) return false;
  int64_t batch = ra->taken;
  if (batch >= ra->batches || !LsnEqual(LogPageLsn(lv->scanLsn), AheadBatchPage(ra, batch)) ||
      AheadBatchPages(ra, batch) != n)
    return false;
  ra->taken = batch + 1;
  pkBroadcastCondition(&ra->condition);  // the slot of the batch before is free
  AheadSlot& slot = ra->slots[batch % ra->ring];
  if (ra->next == batch) {
    // No thread has begun this batch (the readers are behind, or still
    // waiting for a processor): the scan reads it itself into its slot at
    // once rather than waking a reader and waiting for it; the readers go
    // on with the batches after it meanwhile.
    ra->next = batch + 1;
    slot.batch = batch;
    slot.state = kAheadReading;
    lv->scanBuffer = slot.buffer;
    ++lv->scanOwnReads;
    *claimed = true;
    return false;
  }
  if (slot.batch != batch || (slot.state != kAheadReady && slot.state != kAheadFailed)) {
    int64_t started = LogNowUs();
    while (slot.batch != batch || (slot.state != kAheadReady && slot.state != kAheadFailed))
      pkWaitCondition(&ra->condition, &lv->mutex);
    lv->scanAheadWaitUs += LogNowUs() - started;
  }
  lv->scanBuffer = slot.buffer;
  return slot.state == kAheadReady;
}

// Fills the scan buffer from the page of scanLsn (mutex held).
void FillScanBuffer(LogVars* lv) {
  PK_ASSERT(!LsnLess(lv->scanEndLsn, lv->scanLsn), "LOGREAD912");
  lv->scanIndex = 0;
  lv->scanPageCount = 0;
  if (LsnEqual(lv->scanLsn, lv->scanEndLsn)) return;
  int64_t n = RangePages(lv->scanLsn, lv->scanEndLsn);
  if (n > lv->scanBatchLimit) n = lv->scanBatchLimit;
  if (n <= 0) return;
  lv->scanBatchPage = LogPageLsn(lv->scanLsn);
  if (lv->scanBatchLimit < LOG_BATCH_PAGES) lv->scanBatchLimit *= 2;
  bool claimed = false;
  if (TakeReadAhead(lv, static_cast<int>(n), &claimed)) {
    lv->scanPageCount = static_cast<int32_t>(n);
    return;
  }
  LvmBatchEntry entries[LOG_BATCH_PAGES];
  int missing = MapScanPages(LogPageLsn(lv->scanLsn), static_cast<int>(n), lv->scanBuffer, entries);
  if (missing >= 0) {
    outPrintf(nullptr, "LOG SEGMENT ERROR Encountered - Please get the following information to development:~");
    outPrintf(nullptr, "Database backup state: not available (no database mounted).~");
    LogDumpState();
    PK_ASSERT(missing < 0, "LOGREAD891");
  }
  pkReleaseMutex(&lv->mutex);
  int64_t started = LogInstrOn() || claimed ? LogNowUs() : 0;
  int rc = lvmBatchReadPages(LVM_LOG, entries, static_cast<int>(n), 0);
  // A batch the scan took over from its readers gets a second read, as a
  // batch whose read ahead failed gets the scan's own.
  if (rc != 0 && claimed) rc = lvmBatchReadPages(LVM_LOG, entries, static_cast<int>(n), 0);
  if (rc != 0) {
    OUT_DIAG("Error %d reading from recovery log.~", rc);
    pkAbort("LOGREAD915");
  }
  pkAcquireMutex(&lv->mutex);
  // A batch taken over from the readers is part of the scan's read of its
  // range.
  if (claimed) lv->scanAheadReadUs += LogNowUs() - started;
  if (started != 0 && LogInstrOn()) {
    LogSampleStat(LOG_SAMPLE_SCAN_READ, LogNowUs() - started);
    LogSampleStat(LOG_SAMPLE_SCAN_PAGES, n);
  }
  lv->scanPageCount = static_cast<int32_t>(n);
}

unsigned char* ScanPage(LogVars* lv) {
  return lv->scanBuffer + static_cast<size_t>(lv->scanIndex) * LOG_PAGE_SIZE;
}

// Moves the scan to data offset 0 of the next page (mutex held): the new
// page, or null when the range or the log holds no more pages.
unsigned char* NextScanPage(LogVars* lv, const unsigned char* page) {
  Lsn next = AddLsn(LogPageLsn(LogHdr(page)->pageLsn), LOG_PAGE_SIZE + LOG_PAGE_HEADER_SIZE);
  if (LsnLess(lv->scanEndLsn, next)) next = lv->scanEndLsn;
  lv->scanLsn = next;
  ++lv->scanIndex;
  if (lv->scanIndex >= lv->scanPageCount) {
    FillScanBuffer(lv);
    if (lv->scanPageCount == 0) return nullptr;
  }
  unsigned char* fresh = ScanPage(lv);
  PK_ASSERT(LsnEqual(LogPageLsn(lv->scanLsn), LogPageLsn(LogHdr(fresh)->pageLsn)), "LOGREAD188");
  return fresh;
}

}  // namespace

// ===========================================================================
// Read pool
// ===========================================================================

logBufDesc* LogStealReadBuf() {
  LogVars* lv = LogAnchor();
  if (lv == nullptr || lv->readPoolCount <= LOG_READ_POOL_KEEP || lv->readPool == nullptr) return nullptr;
  logBufDesc* buf = lv->readPool;
  lv->readPool = buf->next;
  buf->next = nullptr;
  --lv->readPoolCount;
  return buf;
}

logBufDesc* ReadPage(Lsn pageAddress) {
  LogVars* lv = LogAnchor();
  Lsn want = LogPageLsn(pageAddress);
  ++lv->NumRandReq;
  for (logBufDesc* b = lv->readPool; b != nullptr; b = b->next) {
    Lsn held = LogBufPageLsn(b);
    if (!IsNullLsn(held) && LsnEqual(LogPageLsn(held), want)) {
      RemoveFromPool(lv, b);
      return b;
    }
  }
  while (lv->readPool == nullptr) pkWaitCondition(&lv->readPoolCondition, &lv->mutex);
  logBufDesc* buf = lv->readPool;
  lv->readPool = buf->next;
  buf->next = nullptr;
  Lsn held = LogBufPageLsn(buf);
  if (!IsNullLsn(held) && LsnEqual(LogPageLsn(held), want)) return buf;

  if (lv->tailBuf != nullptr && !LsnLess(want, LogPageLsn(LogBufPageLsn(lv->tailBuf)))) {
    // The page is in the write cache: lend a copy of it.
    logBufDesc* wrP = lv->tailBuf;
    while (wrP != nullptr && !LsnEqual(LogPageLsn(LogBufPageLsn(wrP)), want)) wrP = wrP->next;
    PK_ASSERT(wrP != nullptr, "LOGREAD344");
    std::memcpy(buf->buffer, wrP->buffer, LOG_PAGE_SIZE);
    buf->Dirty = wrP->Dirty;
    buf->Full = wrP->Full;
    return buf;
  }

  ++lv->NumRandRead;
  AcquireLatchSpecific(&lv->logLatch, LATCH_SHARED, &lv->mutex, "unknown ReadPage");
  int segNum = LogFindSegment(want);
  PK_ASSERT(segNum >= 0, "LOGREAD678");
  LogHdr(buf->buffer)->pageLsn = HiLo64{0, 0};
  pkReleaseMutex(&lv->mutex);
  int64_t started = LogInstrOn() ? LogNowUs() : 0;
  uint32_t volumePage = static_cast<uint32_t>(segNum) * LOG_SEGMENT_PAGES + ((want.lo >> 12) & 0xFF);
  uint16_t checkBit = 0;
  int rc = lvmRead(LVM_LOG, volumePage, buf->buffer, &checkBit);
  char a[40];
  char b[40];
  if (rc != 0) {
    OUT_DIAG("Error %d reading recovery log page %d (Lsn=%s)~", rc, static_cast<int>(volumePage), logPrtLsn(want, a));
    pkAbort("LOGREAD563");
  }
  if (!LsnEqual(LogPageLsn(LogBufPageLsn(buf)), want)) {
    OUT_DIAG("Page LSN mismatch on read; expected LSN %s, actual LSN %s.~", logPrtLsn(want, a),
             logPrtLsn(LogBufPageLsn(buf), b));
    pkAbort("LOGREAD566");
  }
  pkAcquireMutex(&lv->mutex);
  ReleaseLatchSpecific(&lv->logLatch, "unknown ReadPage");
  if (started != 0) LogSampleStat(LOG_SAMPLE_READ, LogNowUs() - started);
  buf->Dirty = 0;
  buf->Full = 1;
  return buf;
}

void ReturnPageBuf(logBufDesc* buffer) {
  LogVars* lv = LogAnchor();
  if (buffer->Dirty || !buffer->Full) {
    // A copy of a page that is not wholly on the volume is not kept.
    LogHdr(buffer->buffer)->pageLsn = HiLo64{0, 0};
    buffer->Dirty = 0;
    buffer->Full = 1;
  }
  Lsn mine = LogBufPageLsn(buffer);
  logBufDesc** link = &lv->readPool;
  while (*link != nullptr && !LsnLess(mine, LogBufPageLsn(*link))) link = &(*link)->next;
  buffer->next = *link;
  *link = buffer;
  pkSignalCondition(&lv->readPoolCondition);
}

int LogReadPage(Lsn pageAddress, unsigned char* target) {
  logBufDesc* buf = ReadPage(pageAddress);
  std::memcpy(target, buf->buffer, LOG_PAGE_SIZE);
  ReturnPageBuf(buf);
  return 0;
}

// ===========================================================================
// One record by its Lsn
// ===========================================================================

int logRead(Lsn lsn, void* body, int bufferSize, int* owner, int* length) {
  LogVars* lv = LogAnchor();
  char a[40];
  char b[40];
  // A refusal is told after the mutex is released: the console may block
  // (a full pipe, a stopped terminal), and every log writer, the checkpoint
  // and the buffer pool's writer would wait on the log meanwhile.
  char diag[200];
  diag[0] = '\0';
  if (lv == nullptr || lv->headBuf == nullptr) {
    OUT_DIAG("The recovery log is not mounted.~");
    return -1;
  }
  pkAcquireMutex(&lv->mutex);
  if (LsnLess(lsn, lv->truncLsn)) {
    std::snprintf(diag, sizeof diag, "Attempt to read LSN %s below trunc LSN %s.", logPrtLsn(lsn, a),
                  logPrtLsn(lv->truncLsn, b));
    pkReleaseMutex(&lv->mutex);
    OUT_DIAG("%s~", diag);
    return -1;
  }
  if (!LsnLess(lsn, lv->headLsn)) {
    std::snprintf(diag, sizeof diag, "Attempt to read LSN %s at or above head LSN %s.", logPrtLsn(lsn, a),
                  logPrtLsn(lv->headLsn, b));
    pkReleaseMutex(&lv->mutex);
    OUT_DIAG("%s~", diag);
    return -1;
  }
  logBufDesc* buf = ReadPage(LogPageLsn(lsn));
  unsigned char* page = buf->buffer;
  unsigned char raw[LOG_PAGE_HEADER_SIZE];
  unsigned char* cursor = nullptr;
  LogRecHdr hdr{};
  bool headerInPage = HeaderFits(lsn) && LsnLess(lsn, LogHdr(page)->pageLsn);
  if (headerInPage) {
    LogPageGetBytes(page, LogDataPtr(page, lsn), raw, LOG_PAGE_HEADER_SIZE, &cursor);
    hdr = DecodeRecHdr(raw);
  }
  int rc = 0;
  if (!headerInPage || hdr.magic != LOG_RECHDR_MAGIC) {
    std::snprintf(diag, sizeof diag, "Log record at LSN %s has invalid magic number.", logPrtLsn(lsn, a));
    rc = -1;
  } else if (!LsnEqual(hdr.lsn, lsn)) {
    std::snprintf(diag, sizeof diag, "Log record at LSN %s has header LSN %s.", logPrtLsn(lsn, a),
                  logPrtLsn(hdr.lsn, b));
    rc = -1;
  } else if (hdr.len < 0) {
    std::snprintf(diag, sizeof diag, "Log record at LSN %s has invalid length %d.", logPrtLsn(lsn, a),
                  static_cast<int>(hdr.len));
    rc = -1;
  } else {
    if (owner != nullptr) *owner = hdr.owner;
    if (length != nullptr) *length = hdr.len;
    if (hdr.len > bufferSize || (hdr.len > 0 && body == nullptr)) {
      std::snprintf(diag, sizeof diag, "Log record at LSN %s has %d bytes; the buffer holds %d.", logPrtLsn(lsn, a),
                    static_cast<int>(hdr.len), bufferSize);
      rc = -1;
    }
  }
  auto* out = static_cast<unsigned char*>(body);
  int remaining = rc == 0 ? hdr.len : 0;
  Lsn headPage = LogPageLsn(lv->headLsn);
  while (remaining > 0) {
    int avail = BytesAfter(page, cursor);
    int n = avail < remaining ? (avail > 0 ? avail : 0) : remaining;
    LogPageGetBytes(page, cursor, out, n, &cursor);
    out += n;
    remaining -= n;
    if (remaining == 0) break;
    Lsn next = AddLsn(LogPageLsn(LogHdr(page)->pageLsn), LOG_PAGE_SIZE);
    if (LsnLess(headPage, next)) {
      std::snprintf(diag, sizeof diag, "Log record at LSN %s runs past the head of the log.", logPrtLsn(lsn, a));
      rc = -1;
      break;
    }
    ReturnPageBuf(buf);
    buf = ReadPage(next);
    page = buf->buffer;
    if (LogHdr(page)->Status & LOG_STATUS_RESTART) {
      std::snprintf(diag, sizeof diag, "Log record at LSN %s found restart-truncated by LSN %s.", logPrtLsn(lsn, a),
                    logPrtLsn(next, b));
      rc = -1;
      break;
    }
    cursor = page + LOG_PAGE_HEADER_SIZE;
  }
  ReturnPageBuf(buf);
  pkReleaseMutex(&lv->mutex);
  if (diag[0] != '\0') OUT_DIAG("%s~", diag);
  return rc;
}

// Whether a record begins at `lsn`, found by walking the records of its
// page from the first that begins there (the SHOW of a position such as the
// truncation point, which may be a page or segment boundary or lie inside a
// record). 1: a record begins there; 0: none does (or `lsn` lies outside the
// log); -1: a record header on the way does not hold together, which the
// read of `lsn` itself then reports.
int LogRecordBeginsAt(Lsn lsn) {
  LogVars* lv = LogAnchor();
  if (lv == nullptr || lv->headBuf == nullptr || !HeaderFits(lsn)) return 0;
  pkAcquireMutex(&lv->mutex);
  if (LsnLess(lsn, lv->truncLsn) || !LsnLess(lsn, lv->headLsn)) {
    pkReleaseMutex(&lv->mutex);
    return 0;
  }
  logBufDesc* buf = ReadPage(LogPageLsn(lsn));
  unsigned char* page = buf->buffer;
  const LogPageHdr* ph = LogHdr(page);
  int result = 0;
  if (ph->FirstRec != LOG_NO_RECORD && ph->LastRec != LOG_NO_RECORD) {
    Lsn pageAddr = LogPageLsn(lsn);
    Lsn walk = AddLsn(pageAddr, LOG_PAGE_HEADER_SIZE + ph->FirstRec);
    Lsn last = AddLsn(pageAddr, LOG_PAGE_HEADER_SIZE + ph->LastRec);
    while (!LsnLess(lsn, walk) && !LsnLess(last, walk)) {
      if (LsnEqual(walk, lsn)) {
        result = 1;
        break;
      }
      // `lsn` lies after the start of the last record that begins here.
      if (LsnEqual(walk, last)) break;
      if (!HeaderFits(walk) || !LsnLess(walk, ph->pageLsn)) {
        result = -1;
        break;
      }
      unsigned char raw[LOG_PAGE_HEADER_SIZE];
      unsigned char* end = nullptr;
      LogPageGetBytes(page, LogDataPtr(page, walk), raw, LOG_PAGE_HEADER_SIZE, &end);
      LogRecHdr hdr = DecodeRecHdr(raw);
      // A record before the last one of the page ends in the page.
      if (hdr.magic != LOG_RECHDR_MAGIC || !LsnEqual(hdr.lsn, walk) || hdr.len < 0 ||
          hdr.len > BytesAfter(page, end)) {
        result = -1;
        break;
      }
      LogPageGetBytes(page, end, nullptr, hdr.len, &end);
      walk = PosLsn(page, end);
    }
  }
  ReturnPageBuf(buf);
  pkReleaseMutex(&lv->mutex);
  return result;
}

// ===========================================================================
// Scans
// ===========================================================================

void logBeginScanMode() {
  LogVars* lv = LogAnchor();
  PK_ASSERT(lv != nullptr, "LOGREC420");
  pkAcquireMutex(&lv->mutex);
  PK_ASSERT(!lv->scanMode, "LOGREC421");
  lv->scanMode = 1;
  pkReleaseMutex(&lv->mutex);
}

void logEndScanMode() {
  LogVars* lv = LogAnchor();
  PK_ASSERT(lv != nullptr, "LOGREC791");
  pkAcquireMutex(&lv->mutex);
  PK_ASSERT(lv->scanMode, "LOGREC792");
  lv->scanMode = 0;
  bool apply = !lv->readModeApplied;
  lv->readModeApplied = 1;
  int mode = lv->logReadMode;
  unsigned char* mountArea = lv->mountArea;
  lv->mountArea = nullptr;
  lv->mountAreaBytes = 0;
  pkReleaseMutex(&lv->mutex);
  if (mountArea != nullptr) PK_FREE(mountArea);
  if (apply) lvmSetReadMode(LVM_LOG, mode);
}

namespace {

// Positions the open scan on the first record that begins at or after
// scanLsn (mutex held): from the page of lv->scanIndex in the scan buffer
// (scanIndex at scanPageCount: from a fill at the page of scanLsn), with
// lv->scanLsn at scanLsn.
void PositionScan(LogVars* lv, Lsn scanLsn, Lsn endLsn) {
  if (LsnLess(scanLsn, endLsn)) {
    // Position on the first record that begins at or after the start.
    for (;;) {
      if (lv->scanIndex >= lv->scanPageCount) {
        FillScanBuffer(lv);
        if (lv->scanPageCount == 0) {
          lv->scanLsn = endLsn;
          break;
        }
      }
      unsigned char* page = ScanPage(lv);
      const LogPageHdr* ph = LogHdr(page);
      Lsn pageAddr = LogPageLsn(lv->scanLsn);
      if (ph->LastRec == LOG_NO_RECORD || LsnLess(AddLsn(pageAddr, LOG_PAGE_HEADER_SIZE + ph->LastRec), scanLsn)) {
        Lsn next = AddLsn(pageAddr, LOG_PAGE_SIZE + LOG_PAGE_HEADER_SIZE);
        ++lv->scanIndex;
        if (!LsnLess(next, endLsn)) {
          lv->scanLsn = endLsn;
          break;
        }
        lv->scanLsn = next;
        continue;
      }
      Lsn walk = AddLsn(pageAddr, LOG_PAGE_HEADER_SIZE + ph->FirstRec);
      for (;;) {
        char a[40];
        char b[40];
        bool fits = ph->FirstRec != LOG_NO_RECORD && HeaderFits(walk) && LsnLess(walk, ph->pageLsn);
        LogRecHdr hdr{};
        unsigned char* end = nullptr;
        if (fits) {
          unsigned char raw[LOG_PAGE_HEADER_SIZE];
          LogPageGetBytes(page, LogDataPtr(page, walk), raw, LOG_PAGE_HEADER_SIZE, &end);
          hdr = DecodeRecHdr(raw);
        }
        if (!fits || !LsnEqual(hdr.lsn, walk)) {
          OUT_DIAG("LSN %s does not match record header LSN %s.~", logPrtLsn(walk, a), logPrtLsn(hdr.lsn, b));
          pkAbort("LOGREAD512");
        }
        if (!LsnLess(walk, scanLsn)) break;
        // A record before the last one of the page ends in the page.
        if (hdr.len < 0 || hdr.len > BytesAfter(page, end)) {
          OUT_DIAG("LSN %s does not match record header LSN %s.~", logPrtLsn(walk, a), logPrtLsn(hdr.lsn, b));
          pkAbort("LOGREAD512");
        }
        LogPageGetBytes(page, end, nullptr, hdr.len, &end);
        walk = PosLsn(page, end);
      }
      lv->scanLsn = walk;
      break;
    }
  }
}

// The first batch of a scan opened by logOpenScanFew: the pages a sequential
// read of the log's file later steps over in the page cache stay few.
constexpr int kFewFirstPages = 4;

// logOpenScan, logOpenScanFew (firstPages: its first batch) and
// logOpenScanAhead.
void OpenScan(Lsn scanLsn, Lsn endLsn, bool readAhead, int firstPages = LOG_BATCH_PAGES) {
  LogVars* lv = LogAnchor();
  PK_ASSERT(lv != nullptr, "LOGREAD386");
  pkAcquireMutex(&lv->mutex);
  AcquireXLatch(&lv->headLatch, &lv->mutex);
  PK_ASSERT(!LsnLess(scanLsn, lv->truncLsn), "LOGREAD387");
  PK_ASSERT(!LsnLess(lv->headLsn, scanLsn), "LOGREAD388");
  PK_ASSERT(!IsNullLsn(scanLsn), "LOGREAD389");
  PK_ASSERT(!LsnLess(endLsn, lv->truncLsn), "LOGREAD390");
  PK_ASSERT(!LsnLess(lv->headLsn, endLsn), "LOGREAD391");
  PK_ASSERT(!IsNullLsn(endLsn), "LOGREAD392");
  ReleaseXLatch(&lv->headLatch);
  pkReleaseMutex(&lv->mutex);
  // Every page the scan reads is on the volume.
  logForce(endLsn);
  LogScanAhead* ahead = readAhead ? StartReadAhead(scanLsn, endLsn) : nullptr;
  pkAcquireMutex(&lv->mutex);
  PK_ASSERT(lv->scanMode, "LOGREAD768");
  PK_ASSERT(!lv->scanOpen, "LOGREAD292");
  lv->scanOpen = 1;
  lv->scanLsn = scanLsn;
  lv->scanEndLsn = endLsn;
  lv->scanAhead = ahead;
  lv->scanOwnBuffer = lv->scanBuffer = static_cast<unsigned char*>(PK_ALLOC(kScanBufferBytes));
  if (lv->scanBuffer == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Scan Buffer", kScanBufferBytes);
    pkAbort("LOGREAD293");
  }
  lv->scanIndex = 0;
  lv->scanPageCount = 0;
  lv->scanBatchLimit = ahead != nullptr ? LOG_BATCH_PAGES : firstPages;
  PositionScan(lv, scanLsn, endLsn);
  pkReleaseMutex(&lv->mutex);
}

}  // namespace

void logOpenScan(Lsn scanLsn, Lsn endLsn) { OpenScan(scanLsn, endLsn, false); }

void logOpenScanFew(Lsn scanLsn, Lsn endLsn) { OpenScan(scanLsn, endLsn, false, kFewFirstPages); }

void logOpenScanAhead(Lsn scanLsn, Lsn endLsn) { OpenScan(scanLsn, endLsn, true); }

void logReopenScanAhead(Lsn scanLsn, Lsn endLsn) {
  LogVars* lv = LogAnchor();
  PK_ASSERT(lv != nullptr, "LOGREAD394");
  pkAcquireMutex(&lv->mutex);
  PK_ASSERT(lv->scanMode, "LOGREAD769");
  PK_ASSERT(lv->scanOpen, "LOGREAD343");
  // The batch in the scan buffer: its pages as read, checked as a fresh
  // read of them would be by the positioning and by each record's read.
  // The pages, their order and the checks from there on are those of a
  // scan opened at scanLsn; only the batch bounds differ, which nothing the
  // scan hands out depends on.
  int64_t index = LogPageDiff(LogPageLsn(scanLsn), lv->scanBatchPage);
  bool held = lv->scanPageCount > 0 && !IsNullLsn(scanLsn) && !LsnLess(scanLsn, lv->truncLsn) &&
              !LsnLess(LogPageLsn(scanLsn), lv->scanBatchPage) && index < lv->scanPageCount &&
              LsnEqual(endLsn, lv->scanEndLsn) && LsnLess(scanLsn, endLsn) &&
              LsnEqual(LogPageLsn(LogHdr(lv->scanBuffer + static_cast<size_t>(index) * LOG_PAGE_SIZE)->pageLsn),
                       LogPageLsn(scanLsn));
  if (!held) {
    pkReleaseMutex(&lv->mutex);
    logCloseScan();
    OpenScan(scanLsn, endLsn, true);
    return;
  }
  if (lv->scanAhead == nullptr) {
    // A scan that reads its batches itself: the batches after the one it
    // holds are read ahead from now on, whole.
    Lsn after = AddLsn(lv->scanBatchPage, static_cast<uint64_t>(lv->scanPageCount) * LOG_PAGE_SIZE);
    pkReleaseMutex(&lv->mutex);
    LogScanAhead* ahead = LsnLess(after, endLsn) ? StartReadAhead(after, endLsn) : nullptr;
    pkAcquireMutex(&lv->mutex);
    lv->scanAhead = ahead;
    lv->scanBatchLimit = LOG_BATCH_PAGES;
  }
  lv->scanLsn = scanLsn;
  lv->scanIndex = static_cast<int32_t>(index);
  PositionScan(lv, scanLsn, endLsn);
  pkReleaseMutex(&lv->mutex);
}

int logReadNext(void* body, int bufferSize, int* owner, int* length, Lsn* lsn) {
  return logReadNextPart(body, bufferSize, nullptr, owner, length, lsn);
}

int logReadNextPart(void* body, int bufferSize, LogCopyRule rule, int* owner, int* length, Lsn* lsn) {
  LogVars* lv = LogAnchor();
  PK_ASSERT(lv != nullptr, "LOGREAD190");
  pkAcquireMutex(&lv->mutex);
  PK_ASSERT(lv->scanMode, "LOGREAD191");
  PK_ASSERT(lv->scanOpen, "LOGREAD871");
  int rc = 0;
  for (;;) {
    if (!LsnLess(lv->scanLsn, lv->scanEndLsn)) {
      rc = -1;
      break;
    }
    PK_ASSERT(!LsnLess(lv->scanLsn, lv->truncLsn), "LOGREAD872");
    if (lv->scanIndex >= lv->scanPageCount) {
      FillScanBuffer(lv);
      if (lv->scanPageCount == 0) {
        rc = -1;
        break;
      }
    }
    unsigned char* page = ScanPage(lv);
    PK_ASSERT(LsnEqual(LogPageLsn(lv->scanLsn), LogPageLsn(LogHdr(page)->pageLsn)), "LOGREAD189");
    bool fits = HeaderFits(lv->scanLsn) && LsnLess(lv->scanLsn, LogHdr(page)->pageLsn);
    LogRecHdr hdr{};
    unsigned char* cursor = nullptr;
    if (fits) {
      unsigned char raw[LOG_PAGE_HEADER_SIZE];
      LogPageGetBytes(page, LogDataPtr(page, lv->scanLsn), raw, LOG_PAGE_HEADER_SIZE, &cursor);
      hdr = DecodeRecHdr(raw);
    }
    const auto* hdrP = reinterpret_cast<const LogRecHdr*>(LogDataPtr(page, lv->scanLsn));
    if (hdr.magic != LOG_RECHDR_MAGIC) {
      DumpLogInfo(hdrP, page);
      PK_ASSERT(hdr.magic == LOG_RECHDR_MAGIC, "LOGREAD393");
    }
    if (!LsnEqual(hdr.lsn, lv->scanLsn)) {
      DumpLogInfo(hdrP, page);
      PK_ASSERT(LsnEqual(hdr.lsn, lv->scanLsn), "LOGREAD456");
    }
    if (hdr.len < 0) {
      DumpLogInfo(hdrP, page);
      PK_ASSERT(hdr.len >= 0, "LOGREAD457");
    }
    if (lsn != nullptr) *lsn = lv->scanLsn;
    if (owner != nullptr) *owner = hdr.owner;
    if (length != nullptr) *length = hdr.len;
    if (hdr.len > bufferSize || (hdr.len > 0 && body == nullptr)) {
      char a[40];
      OUT_DIAG("Log record at LSN %s has %d bytes; the buffer holds %d.~", logPrtLsn(lv->scanLsn, a),
               static_cast<int>(hdr.len), bufferSize);
      rc = -2;
      break;
    }
    lv->scanLsn = PosLsn(page, cursor);
    auto* out = static_cast<unsigned char*>(body);
    int remaining = hdr.len;
    // The body bytes copied into the caller's buffer; the rest is passed
    // over. The rule sets it once the first bytes of the body are in.
    int limit = hdr.len;
    bool decided = rule == nullptr;
    const int peek = hdr.len < LOG_COPY_RULE_PEEK ? hdr.len : LOG_COPY_RULE_PEEK;
    bool cut = false;
    for (;;) {
      if (remaining == 0 && LsnLess(lv->scanEndLsn, lv->scanLsn)) {
        rc = -1;  // the range ends inside the record
        break;
      }
      // The writer closes a page when fewer than 16 bytes of its room are
      // left; a page that holds no more data after the cursor (the head
      // page, the last page written before a start-up) is left as well.
      int roomAfter = LogPageCapacity(page) - LogPageBytesAtOffset(page, cursor);
      if (roomAfter < LOG_PAGE_HEADER_SIZE || BytesAfter(page, cursor) <= 0) {
        page = NextScanPage(lv, page);
        if (page == nullptr) {
          rc = remaining > 0 ? -1 : 0;
          break;
        }
        if (remaining > 0 && !LsnLess(lv->scanLsn, lv->scanEndLsn)) {
          rc = -1;  // the range ends inside the record
          break;
        }
        cursor = LogDataPtr(page, lv->scanLsn);
        if (remaining > 0 && (LogHdr(page)->Status & LOG_STATUS_RESTART)) {
          cut = true;  // cut by a start-up: dropped
          break;
        }
      }
      if (remaining == 0) break;
      int avail = BytesAfter(page, cursor);
      int n = avail < remaining ? avail : remaining;
      while (n > 0) {
        // Before the rule is asked, only the bytes it is shown are taken.
        int done = hdr.len - remaining;
        int room = (decided ? limit : peek) - done;
        int copy = n < room ? n : (room > 0 ? room : 0);
        int step = decided ? n : copy;
        LogPageGetBytes(page, cursor, out, copy, &cursor);
        if (step > copy) LogPageGetBytes(page, cursor, nullptr, step - copy, &cursor);
        out += copy;
        remaining -= step;
        n -= step;
        if (!decided && hdr.len - remaining >= peek) {
          decided = true;
          int want = rule(hdr.owner, static_cast<const unsigned char*>(body), hdr.len);
          limit = want < peek ? peek : (want > hdr.len ? hdr.len : want);
        }
      }
      lv->scanLsn = PosLsn(page, cursor);
    }
    if (cut) continue;
    break;
  }
  pkReleaseMutex(&lv->mutex);
  return rc;
}

void logCloseScan() {
  LogVars* lv = LogAnchor();
  PK_ASSERT(lv != nullptr, "LOGREAD473");
  pkAcquireMutex(&lv->mutex);
  PK_ASSERT(lv->scanMode, "LOGREAD474");
  PK_ASSERT(lv->scanOpen, "LOGREAD342");
  StopReadAhead(lv);
  PK_FREE(lv->scanOwnBuffer);
  lv->scanOwnBuffer = lv->scanBuffer = nullptr;
  lv->scanOpen = 0;
  pkReleaseMutex(&lv->mutex);
}

// ===========================================================================
// Diagnostics
// ===========================================================================

void DumpLogInfo(const LogRecHdr* header, const unsigned char* page) {
  outPrintf(nullptr, "LOG SCAN ERROR Encountered - Please get the following information to development:\n");
  outPrintf(nullptr, "Database backup state: not available (no database mounted).\n");
  LogDumpState();
  outPrintf(nullptr, "\n");
  const auto* hdrBytes = reinterpret_cast<const unsigned char*>(header);
  // The header bytes are shown only where they lie inside the page.
  bool inPage = page != nullptr && hdrBytes >= page && hdrBytes + 4 <= page + LOG_PAGE_SIZE;
  outPrintf(nullptr, "Log header Magic: %.8X\n", inPage ? Get32(hdrBytes) : 0u);
  outPrintf(nullptr, "Log header magic expected: %.8X\n", LOG_RECHDR_MAGIC);
  outPrintf(nullptr, "PageP=0x%p HdrP=0x%p\n", static_cast<const void*>(page), static_cast<const void*>(header));
  if (page == nullptr) return;
  outPrintf(nullptr, "LogPageAddr : %d\n", static_cast<int>(Get32(page + LOG_TRAILER_OFFSET)));
  outPrintf(nullptr, "\nEntire Log Page :\n\n");
  DumpStr(nullptr, page, LOG_PAGE_SIZE);
  outPrintf(nullptr, "\nLog Record:\n\n");
  if (inPage) {
    int n = static_cast<int>(page + LOG_PAGE_SIZE - hdrBytes);
    DumpStr(nullptr, hdrBytes, n < 200 ? n : 200);
  }
}
