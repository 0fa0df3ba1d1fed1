// Recovery log usage figures, the RESET commands, the statistics the log
// keeps about itself and the SHOW output of the log (variables, restart
// record, segment table, caches, one page, one record, statistics). The
// space figures themselves are kept by log_space.cpp. See database/README.md,
// "Recovery log".
#include <cstring>

#include "database/db.h"
#include "database/log_int.h"
#include "database/lvm.h"
#include "kernel/out.h"
#include "kernel/tm.h"

namespace {

// The anchor is fetched afresh on each call and is null while the log has no state; the entry
// points below test for that before touching anything.
LogVars* Anchor() { return static_cast<LogVars*>(pkGetAnchor(5)); }

const char* Flag(int value) { return value ? "True" : "False"; }

// The slot holding `lsn`'s segment, or -1. Unlike LogFindSegment it never
// stops the process: the dumps run inside fatal-error paths too.
int SlotOf(const LogVars* logv, Lsn lsn) {
  if (logv->segTable == nullptr) return -1;
  // Clearing the low 20 bits gives the start of the 1 MB segment: LSN 0x345678 has base 0x300000.
  // Only slots in use are compared, so a base left in an empty or reserved slot is not taken for a
  // match.
  uint64_t base = LsnValue(lsn) & ~uint64_t{0xFFFFF};
  for (int i = 0; i < logv->SegTableSize; i++) {
    if (logv->segTable[i].state == LOG_SEG_INUSE && LsnValue(logv->segTable[i].BaseLsn) == base) return i;
  }
  return -1;
}

// Bits 12 to 19 are the page number within the segment, 0 to 255: LSN 0x345678 lies in page 0x45,
// which is 69.
int PageInSegment(Lsn lsn) { return static_cast<int>((LsnValue(lsn) >> 12) & 0xFF); }

const char* WhichSegState(int state) {
  switch (state) {
    case LOG_SEG_EMPTY: return "Empty";
    case LOG_SEG_INUSE: return "INUSE";
    case LOG_SEG_RSRVD: return "Rsrvd";
    default: return "Unknown!";
  }
}

const char* WhichOwner(int owner) {
  if (owner == LOG_OWNER_TM) return "TM";
  if (owner == LOG_OWNER_DB) return "DB";
  return "Unknown";
}

// The count is tested first because LogResetStats clears only the count and leaves the old mean in
// place.
double Mean(const Statistic& s) { return s.count > 0 ? s.mean : 0.0; }

// Percentage of requests that were not misses: 200 requests with 30 misses give 85.0. No requests
// at all give 0 instead of a division by zero.
double Hit(int64_t requests, int64_t misses) {
  return requests == 0 ? 0.0 : static_cast<double>(requests - misses) * 100.0 / static_cast<double>(requests);
}

// A position whose segment is not in use is still printed, with segment -1.
void ShowPosition(OutputStream* stream, const LogVars* logv, const char* label, Lsn lsn) {
  char text[64];
  outPrintf(stream, "  %s%s  (segment %d, page %d)\n", label, logPrtLsn(lsn, text), SlotOf(logv, lsn),
            PageInSegment(lsn));
}

// Steps `count` data bytes from `at`, over the markers; null when that
// leaves the page's data area.
unsigned char* StepData(unsigned char* page, unsigned char* at, int count) {
  // Each turn consumes the run of data up to the next marker, then jumps its 8 bytes if data is
  // still owed. With a marker 20 bytes ahead, a step of 50 takes 20, skips 8 and takes 30, so the
  // pointer moves 58. A count that runs out right at a marker leaves the pointer on that marker.
  unsigned char* limit = page + LOG_TRAILER_OFFSET;
  while (count > 0) {
    if (at >= limit) return nullptr;
    unsigned char* marker = LogNextPageMarker(page, at);
    // A marker position beyond the trailer is pulled back to it, so that a run cannot extend into
    // the trailer.
    if (marker > limit) marker = limit;
    int run = static_cast<int>(marker - at);
    int take = run < count ? run : count;
    at += take;
    count -= take;
    if (count > 0) at += 8;
  }
  // Landing exactly on the trailer also gives null, as nothing further can begin in this page.
  return at < limit ? at : nullptr;
}

}  // namespace

// Takes no mutex itself; the calls in log_writer.cpp are made with the log mutex held. An id
// outside the sample array is dropped silently, since it is used directly as an index.
void LogSampleStat(int id, int64_t value) {
  LogVars* logv = Anchor();
  if (logv == nullptr || id < 0 || id >= LOG_SAMPLE_COUNT) return;
  Sample(static_cast<double>(value), &logv->samples[id]);
}

// The caller must hold the log mutex, as logResetMaxUtil and logShowReset do, so that the counters
// are cleared together and no append or force counts in between.
void LogResetStats() {
  LogVars* logv = Anchor();
  if (logv == nullptr) return;
  logv->bytesSinceForce = 0;
  logv->NumForces = logv->NumForceWait = logv->NumPushes = logv->NumPushWait = 0;
  logv->NumRandReq = logv->NumRandRead = 0;
  for (Statistic& s : logv->samples) s.count = 0;
  logv->totalBytesWritten = HiLo64{0, 0};
  logv->ckptBytesWritten = HiLo64{0, 0};
}

void logQueryUsage(int32_t* usablePages, int32_t* pagesInUse, int32_t* maxPagesUsed, int32_t* reduciblePages,
                   int32_t* poolPages, double* poolUtil, double* poolWait, double* consumedMb,
                   uint32_t* consumedReset) {
  LogVars* logv = Anchor();
  // Without log state the caller still gets defined values: every output is set to zero.
  if (logv == nullptr) {
    *usablePages = *pagesInUse = *maxPagesUsed = *reduciblePages = *poolPages = 0;
    *poolUtil = *poolWait = *consumedMb = 0.0;
    *consumedReset = 0;
    return;
  }
  // logHeadLsn takes and releases the log mutex itself, so it is called before the mutex is taken
  // here. The head can therefore be slightly older than the figures read below.
  Lsn head = logHeadLsn();
  int32_t assigned = lvmQueryAssigned(LVM_LOG);
  pkAcquireMutex(&logv->mutex);
  *usablePages = assigned - 512;
  *pagesInUse = logv->PagesInUse;
  *maxPagesUsed = logv->MaxPagesUsed;
  // Reserved pages are rounded up to whole segments of 256 pages and two segments are added. With
  // 600 pages reserved the minimum is 3 + 2 = 5; 14 empty segments then leave 9 spare, and since
  // only whole groups of four count, 9 / 4 * 1024 reports 2048 reducible pages. At or below the
  // minimum the result is 0.
  int32_t minimum = (logv->PagesReserved + 255) / 256 + 2;
  *reduciblePages = logv->EmptySegs > minimum ? (logv->EmptySegs - minimum) / 4 * 1024 : 0;
  *poolPages = logv->readPoolCount + logv->writeCacheCount;
  *poolUtil = logv->NumForces == 0 || logv->writeCacheCount == 0
                  ? 0.0
                  : static_cast<double>(logv->NumPushes) / static_cast<double>(logv->NumForces) * 100.0 /
                        logv->writeCacheCount;
  *poolWait = logv->NumPushes == 0 ? 0.0
                                   : static_cast<double>(logv->NumPushWait) * 100.0 /
                                         static_cast<double>(logv->NumPushes);
  *consumedMb = (LogPageDiff(head, logv->restart.consumedLsn) + 1) / 256.0;
  *consumedReset = logv->restart.consumedReset;
  pkReleaseMutex(&logv->mutex);
}

void logResetMaxUtil() {
  LogVars* logv = Anchor();
  if (logv == nullptr) return;
  pkAcquireMutex(&logv->mutex);
  // The peak restarts from the present usage and not from zero, so it is not left below the pages
  // in use now.
  logv->MaxPagesUsed = logv->PagesInUse;
  LogResetStats();
  pkReleaseMutex(&logv->mutex);
}

void logResetConsumption() {
  LogVars* logv = Anchor();
  if (logv == nullptr) return;
  // Read before the mutex is taken, because logHeadLsn acquires that mutex itself.
  Lsn head = logHeadLsn();
  pkAcquireMutex(&logv->mutex);
  // Batch writes hold this latch in shared mode while their transfer runs without the mutex;
  // shared mode here lets the reset go on beside them.
  AcquireLatchSpecific(&logv->logLatch, LATCH_SHARED, &logv->mutex, "unknown logResetConsumption");
  // Both fields are set before LogUpdateRestartRecord is called, so that the update works on the
  // new values. From here on logQueryUsage measures the consumed megabytes from this head
  // position, at 256 pages to the megabyte.
  logv->restart.consumedLsn = head;
  logv->restart.consumedReset = static_cast<uint32_t>(pkNow());
  LogUpdateRestartRecord();
  ReleaseLatchSpecific(&logv->logLatch, "unknown logResetConsumption");
  pkReleaseMutex(&logv->mutex);
}

void logSetLsnPrtMode(int mode) {
  LogVars* logv = Anchor();
  // Modes 0 to 2 are accepted; another value is ignored and the current mode stays.
  if (logv == nullptr || mode < 0 || mode > 2) return;
  pkAcquireMutex(&logv->mutex);
  logv->printMode = mode;
  pkReleaseMutex(&logv->mutex);
}

// The caller's buffer must have room for 160 bytes; longer text is cut there and still terminated.
void logTrLsn(char* buffer) {
  LogVars* logv = Anchor();
  if (logv == nullptr) {
    buffer[0] = '\0';
    return;
  }
  // One buffer for each position: all four texts are built before snprintf reads them, so a shared
  // buffer would be overwritten.
  char a[64], b[64], c[64], d[64];
  pkAcquireMutex(&logv->mutex);
  std::snprintf(buffer, 160, "headLsn=%s, truncLsn=%s, truncBaseLsn=%s, stableLsn=%s", logPrtLsn(logv->headLsn, a),
                logPrtLsn(logv->truncLsn, b), logPrtLsn(logv->restart.TruncBaseLsn, c),
                logPrtLsn(logv->stableLsn, d));
  pkReleaseMutex(&logv->mutex);
}

uint32_t logGetEpoch() {
  LogVars* logv = Anchor();
  if (logv == nullptr) return 0;
  pkAcquireMutex(&logv->mutex);
  uint32_t epoch = logv->restart.FmtDate;
  pkReleaseMutex(&logv->mutex);
  return epoch;
}

Lsn logGetTruncLsn() {
  LogVars* logv = Anchor();
  if (logv == nullptr) return HiLo64{0, 0};
  // An LSN is two 32-bit halves, so it is copied under the mutex to keep a reader from pairing the
  // halves of two different positions.
  pkAcquireMutex(&logv->mutex);
  Lsn lsn = logv->truncLsn;
  pkReleaseMutex(&logv->mutex);
  return lsn;
}

void logShowVars(OutputStream* stream) {
  LogVars* logv = Anchor();
  if (logv == nullptr) return;
  char a[64], b[64];
  // This is the restart record held in memory; nothing is read from the volume for this output.
  const LogRestartRecord& r = logv->restart;
  outPrintf(stream, "\nLog Global Variables:\n\n");
  outPrintf(stream,
            "SegTableSize=%d, ResizeLocked=%s, EmptySegs=%d, PagesReserved=%d, MaxPagesUsed=%d, PagesInUse=%d, "
            "LastReportedFull=%d\n",
            logv->SegTableSize, Flag(logv->ResizeLocked), logv->EmptySegs, logv->PagesReserved, logv->MaxPagesUsed,
            logv->PagesInUse, logv->LastReportedFull);
  outPrintf(stream, "\n");
  ShowPosition(stream, logv, "HeadLsn:      ", logv->headLsn);
  ShowPosition(stream, logv, "StableLsn:    ", logv->stableLsn);
  ShowPosition(stream, logv, "TruncLsn:     ", logv->truncLsn);
  outPrintf(stream, "  ScanLsn:      %s\n", logPrtLsn(logv->scanLsn, a));
  outPrintf(stream, "  ScanEndLsn:   %s\n", logPrtLsn(logv->scanEndLsn, a));
  outPrintf(stream, "\nLog Restart Record:\n\n");
  outPrintf(stream,
            "VersId=%d, RecLen=%d, InstallId=%.8X, FmtCapacity=%d, Capacity=%d, NewCapacity=%d FmtDate=%u, "
            "ResizeDate=%u, MovePhase=%d, SourceSeg=%d, TargetSeg=%d, consumedLsn=%s, consumedReset=%u\n",
            r.VersId, r.RecLen, r.InstallId, r.FmtCapacity, r.Capacity, r.NewCapacity, r.FmtDate, r.ResizeDate,
            r.MovePhase, r.SourceSeg, r.TargetSeg, logPrtLsn(r.consumedLsn, b), r.consumedReset);
  outPrintf(stream, "\n");
  ShowPosition(stream, logv, "TruncBaseLsn: ", r.TruncBaseLsn);
  outPrintf(stream, "\n");
  outPrintf(stream, "txnDelay: off=%d%%, low=%d%%, med=%d%%, high=%d%%, time=%dms\n", logv->txnDelayOff,
            logv->txnDelayLow, logv->txnDelayMed, logv->txnDelayHigh, logv->currentDelay);
}

void logShowSegTable(OutputStream* stream) {
  LogVars* logv = Anchor();
  if (logv == nullptr) return;
  char a[64], b[64];
  // Same 1 MB rounding as in SlotOf, so the slot whose base equals this value is the one the head
  // lies in.
  uint64_t headBase = LsnValue(logv->headLsn) & ~uint64_t{0xFFFFF};
  outPrintf(stream, "\nLog Segment Table:\n\n");
  // A null table is tested in the loop condition, which leaves just the heading in the output.
  for (int i = 0; logv->segTable != nullptr && i < logv->SegTableSize; i++) {
    const LogSegEntry& e = logv->segTable[i];
    outPrintf(stream, "  %.2d: %s  BaseLsn=%s", i, WhichSegState(e.state), logPrtLsn(e.BaseLsn, a));
    if (LsnValue(e.BaseLsn) == headBase)
      outPrintf(stream, "  <-- Head (Page %d, Lsn %s)", PageInSegment(logv->headLsn), logPrtLsn(logv->headLsn, b));
    outPrintf(stream, "\n");
  }
}

void logShowWriteCache(OutputStream* stream) {
  LogVars* logv = Anchor();
  if (logv == nullptr) return;
  char a[64];
  pkAcquireMutex(&logv->mutex);
  outPrintf(stream, "\nLog Write Cache:\n\n");
  // The chain runs from the oldest buffer at the tail to the head page. PushHeadPage relinks it
  // under the mutex, which is therefore held for the whole walk.
  for (logBufDesc* buf = logv->tailBuf; buf != nullptr; buf = buf->next) {
    // The head page can show Dirty=True right after a force: a batch write clears the flag only on
    // closed pages, since the head page is still being filled. Its pageLsn is the append position
    // and not the start of the page, yet still yields the right page number.
    const LogPageHdr* h = LogHdr(buf->buffer);
    outPrintf(stream,
              "Page Lsn %s --> Segment=%d, PageOffset=%d, Dirty=%s, Full=%s, FirstRec=%d, LastRec=%d, Status=%.2X\n",
              logPrtLsn(h->pageLsn, a), SlotOf(logv, h->pageLsn), PageInSegment(h->pageLsn), Flag(buf->Dirty),
              Flag(buf->Full), h->FirstRec, h->LastRec, h->Status);
    if (buf == logv->headBuf) break;
  }
  outPrintf(stream, "\nWrite Cache Page Count: %d\n", logv->writeCacheCount);
  pkReleaseMutex(&logv->mutex);
}

void logShowReadCache(OutputStream* stream) {
  LogVars* logv = Anchor();
  if (logv == nullptr) return;
  char a[64];
  pkAcquireMutex(&logv->mutex);
  outPrintf(stream, "\nLog Read Cache:\n\n");
  for (logBufDesc* buf = logv->readPool; buf != nullptr; buf = buf->next) {
    Lsn lsn = LogHdr(buf->buffer)->pageLsn;
    // A zero pageLsn is printed as NullLsn instead of being formatted as a position.
    outPrintf(stream, "Page Lsn %s\n", LsnValue(lsn) == 0 ? "NullLsn" : logPrtLsn(lsn, a));
  }
  outPrintf(stream, "\nRead Cache Page Count: %d\n", logv->readPoolCount);
  pkReleaseMutex(&logv->mutex);
}

void logShowStats(OutputStream* stream) {
  LogVars* logv = Anchor();
  if (logv == nullptr) return;
  char a[64];
  pkAcquireMutex(&logv->mutex);
  const Statistic* s = logv->samples;
  outPrintf(stream, "\nLog status information:\n\n");
  outPrintf(stream, "  HeadLsn:        %s\n", logPrtLsn(logv->headLsn, a));
  outPrintf(stream, "  TruncLsn:       %s\n", logPrtLsn(logv->truncLsn, a));
  outPrintf(stream, "\nLog record read statistics:\n\n");
  outPrintf(stream, "  NumRandReq=%d, NumRandRead=%d (Hit %.2f%%)\n\n", static_cast<int>(logv->NumRandReq),
            static_cast<int>(logv->NumRandRead), Hit(logv->NumRandReq, logv->NumRandRead));
  outPrintf(stream, "  Sampled batch read time (ms):\n  ");
  PrintStats(stream, &s[LOG_SAMPLE_SCAN_READ]);
  outPrintf(stream, "  Sampled read batch size (#pages):\n  ");
  PrintStats(stream, &s[LOG_SAMPLE_SCAN_PAGES]);
  outPrintf(stream, "  Sampled random page read time (ms):\n  ");
  PrintStats(stream, &s[LOG_SAMPLE_READ]);
  outPrintf(stream, "\nLog record write statistics:\n\n");
  // A hit is a force whose record was already stable on arrival; logForce counts the others in
  // NumForceWait. 100 forces with 40 waits show 60.00%.
  outPrintf(stream, "  NumForces=%d, NumForceWait=%d (Hit %.2f%%)\n", static_cast<int>(logv->NumForces),
            static_cast<int>(logv->NumForceWait), Hit(logv->NumForces, logv->NumForceWait));
  // A push counts as waiting when PushHeadPage found no read buffer to take over and the oldest
  // write buffer still had to be written by a queued request.
  outPrintf(stream, "  NumPushes=%d, NumPushWait=%d (Hit %.2f%%)\n\n", static_cast<int>(logv->NumPushes),
            static_cast<int>(logv->NumPushWait), Hit(logv->NumPushes, logv->NumPushWait));
  outPrintf(stream, "  Sampled append time (ms):\n  ");
  PrintStats(stream, &s[LOG_SAMPLE_APPEND]);
  outPrintf(stream, "  Sampled push time (ms):\n  ");
  PrintStats(stream, &s[LOG_SAMPLE_PUSH]);
  outPrintf(stream, "  Sampled force time (ms):\n  ");
  PrintStats(stream, &s[LOG_SAMPLE_FORCE]);
  outPrintf(stream, "  Sampled log bytes between forces:\n  ");
  PrintStats(stream, &s[LOG_SAMPLE_FORCE_BYTES]);
  outPrintf(stream, "\nLog Writer thread statistics:\n\n");
  outPrintf(stream, "  Sampled full batch write time (ms):\n  ");
  PrintStats(stream, &s[LOG_SAMPLE_WRITE]);
  outPrintf(stream, "  Sampled full batch size (#pages):\n  ");
  PrintStats(stream, &s[LOG_SAMPLE_WRITE_PAGES]);
  // The mean time of a batch divided by its mean page count: 8 over 4 pages gives 2. Mean returns
  // 0 for a count of zero, which the next line tests before dividing.
  double batchPages = Mean(s[LOG_SAMPLE_WRITE_PAGES]);
  double pageTime = batchPages > 0.0 ? Mean(s[LOG_SAMPLE_WRITE]) / batchPages : 0.0;
  outPrintf(stream, "  Estimated mean page write time (ms): %.2f\n\n", pageTime);
  char total[32], ckpt[32], percent[32];
  outPrintf(stream, "\nTotal Bytes Written : %s\n", I64toCh(logv->totalBytesWritten, total, 10));
  outPrintf(stream, "Ckpt  Bytes Written : %s\n", I64toCh(logv->ckptBytesWritten, ckpt, 10));
  uint64_t totalBytes = LsnValue(logv->totalBytesWritten);
  // Multiplying before dividing keeps the percentage from collapsing to 0 in integer arithmetic;
  // the fraction is dropped, so 2 of 3 bytes show as 66. A total of zero, as after a reset, gives
  // 0.
  uint64_t share = totalBytes == 0 ? 0 : LsnValue(logv->ckptBytesWritten) * 100 / totalBytes;
  outPrintf(stream, "Percent of Log used for Checkpoints: %s\n", I64toCh(MakeLsn(share), percent, 10));
  pkReleaseMutex(&logv->mutex);
}

void logShowReset(OutputStream* stream) {
  LogVars* logv = Anchor();
  if (logv == nullptr) return;
  pkAcquireMutex(&logv->mutex);
  // Unlike logResetMaxUtil this leaves the peak page usage alone.
  LogResetStats();
  pkReleaseMutex(&logv->mutex);
  outPrintf(stream, "Logging service statistical variables reset.\n");
}

void logShowLogPage(OutputStream* stream, const char* lsnText) {
  LogVars* logv = Anchor();
  if (logv == nullptr) return;
  char a[64], b[64];
  Lsn lsn;
  pkAcquireMutex(&logv->mutex);
  if (ConvertLsn(lsnText, &lsn) != 0) {
    pkReleaseMutex(&logv->mutex);
    return;
  }
  // The head position itself is accepted here although logShowLsn refuses it: no record begins
  // there yet, but the page around it can be shown.
  if (LsnLess(logv->headLsn, lsn)) {
    outPrintf(stream, "Lsn %s is greater than the headLsn %s\n", logPrtLsn(lsn, a), logPrtLsn(logv->headLsn, b));
    pkReleaseMutex(&logv->mutex);
    return;
  }
  if (LsnLess(lsn, logv->truncLsn)) {
    outPrintf(stream, "Lsn %s is less than the truncLsn %s\n", logPrtLsn(lsn, a), logPrtLsn(logv->truncLsn, b));
    pkReleaseMutex(&logv->mutex);
    return;
  }
  unsigned char* page = static_cast<unsigned char*>(pkAllocPage());
  if (page == nullptr) {
    outPrintf(stream, "Insufficient memory for page buffer.\n");
    pkReleaseMutex(&logv->mutex);
    return;
  }
  Lsn pageAddress = LogPageLsn(lsn);
  int rc = LogReadPage(pageAddress, page);
  // Released before any record is printed, because logShowLsn takes the mutex itself. The page
  // buffer is private to this call and must be freed on each way out from here.
  pkReleaseMutex(&logv->mutex);
  if (rc != 0) {
    outPrintf(stream, "Log record at LSN %s is invalid.\n", logPrtLsn(lsn, a));
    pkFreePage(page);
    return;
  }
  const LogPageHdr* h = LogHdr(page);
  // A page can lie wholly inside a long record; logWriteV then never sets FirstRec, and there is
  // no starting point for a walk.
  if (h->FirstRec == LOG_NO_RECORD) {
    outPrintf(stream, "No log record begins in page with lsn %s\n", lsnText);
  } else {
    outPrintf(stream, "\nPageLsn:      Lsn=%s\n", logPrtLsn(h->pageLsn, a));
    outPrintf(stream, "LogDataInfo:  FirstRec=%d (Lsn %s)", h->FirstRec, logPrtLsn(LogOffsetToLsn(page, h->FirstRec), a));
    outPrintf(stream, ", LastRec=%d (Lsn %s)\n", h->LastRec, logPrtLsn(LogOffsetToLsn(page, h->LastRec), a));
    outPrintf(stream, "              Status=%.2X, pageFlags=%.2X\n", h->Status, h->pageFlags);
    // Record offsets count from the end of the page header, so FirstRec 0 is the byte right after
    // it.
    unsigned char* at = page + LOG_PAGE_HEADER_SIZE + h->FirstRec;
    int offset = h->FirstRec;
    uint64_t pageEnd = LsnValue(pageAddress) + LOG_PAGE_SIZE;
    while (at != nullptr && offset < h->LastRec && at + sizeof(LogRecHdr) <= page + LOG_TRAILER_OFFSET) {
      Lsn recLsn = LogOffsetToLsn(page, offset);
      if (LsnValue(recLsn) >= pageEnd) break;
      LogRecHdr rec;
      unsigned char* body = nullptr;
      // This step only proves that the whole record header, with any marker inside it, fits in the
      // data area before it is copied out.
      unsigned char* headerEnd = StepData(page, at, static_cast<int>(sizeof(rec)));
      if (headerEnd == nullptr) break;
      LogPageGetBytes(page, at, &rec, static_cast<int>(sizeof(rec)), &body);
      // logWriteV stores the magic and the record's own LSN in each header. Checking both catches
      // a walk that is out of step, before the length of a false header is used to step on.
      if (rec.magic != LOG_RECHDR_MAGIC || !LsnEqual(rec.lsn, recLsn)) {
        outPrintf(stream, "Bad record header at lsn=%s:  magic=0x%.8x, len=%d, owner=%d, flags=%d, lsn=%s\n",
                  logPrtLsn(recLsn, a), rec.magic, rec.len, rec.owner, rec.flags, logPrtLsn(rec.lsn, b));
        break;
      }
      logShowLsn(stream, logPrtLsn(recLsn, a), 0);
      // A negative length, or data that runs to the end of the page or beyond, gives null and ends
      // the walk.
      at = rec.len < 0 ? nullptr : StepData(page, body, rec.len);
      // Back to an offset past the page header: with no marker in the way, a record at offset 0
      // with 100 data bytes ends at page + 132, so the next offset is 132 - 16 = 116.
      if (at != nullptr) offset = static_cast<int>(at - page) - LOG_PAGE_HEADER_SIZE;
    }
  }
  outPrintf(stream, "\nlvmPageTrl:   pageAddr=%u", GetFour(page + 4088));
  outPrintf(stream, ", saveBits1=%.4X, saveBits2=%.4X\n", GetTwo(page + 4092), GetTwo(page + 4094));
  pkFreePage(page);
}

// Checks the position, reads the record into a temporary buffer and hands it to its owner's
// display routine, whose Tsn is returned. On failure or with an unknown owner the Tsn is empty.
// Quiet suppresses the messages written here, except the one for lack of memory.
Tsn logShowLsn(OutputStream* stream, const char* lsnText, int quiet) {
  Tsn none{};
  LogVars* logv = Anchor();
  if (logv == nullptr) return none;
  char a[64];
  Lsn lsn;
  pkAcquireMutex(&logv->mutex);
  if (ConvertLsn(lsnText, &lsn) != 0) {
    pkReleaseMutex(&logv->mutex);
    return none;
  }
  // The head is where the next record will go, so a position equal to it is refused along with
  // those beyond it.
  if (!LsnLess(lsn, logv->headLsn)) {
    if (!quiet) outPrintf(stream, "Lsn %s is not less than the headLsn\n", logPrtLsn(lsn, a));
    pkReleaseMutex(&logv->mutex);
    return none;
  }
  if (LsnLess(lsn, logv->truncLsn)) {
    if (!quiet) outPrintf(stream, "Lsn %s is less than the truncLsn\n", logPrtLsn(lsn, a));
    pkReleaseMutex(&logv->mutex);
    return none;
  }
  // The limits are checked under the mutex, but reading and printing the record go on without it,
  // so appends are not held up by the output.
  pkReleaseMutex(&logv->mutex);
  // A position where no record begins (a page or segment boundary, the
  // inside of a record) is said so, not read as a record.
  if (LogRecordBeginsAt(lsn) == 0) {
    if (!quiet) outPrintf(stream, "No log record begins at lsn %s\n", logPrtLsn(lsn, a));
    return none;
  }
  constexpr int kRecordBuffer = 6144;
  unsigned char* record = static_cast<unsigned char*>(PK_ALLOC(kRecordBuffer));
  if (record == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "log record", kRecordBuffer);
    return none;
  }
  // Cleared so that bytes beyond a short record are zero when the display routines get the buffer.
  std::memset(record, 0, kRecordBuffer);
  int owner = 0, length = 0;
  // logRead bounds the copy by the buffer and refuses a longer record.
  if (logRead(lsn, record, kRecordBuffer, &owner, &length) != 0) {
    if (!quiet) outPrintf(stream, "Log record at LSN %s is invalid.\n", logPrtLsn(lsn, a));
    PK_FREE(record);
    return none;
  }
  if (!quiet) outPrintf(stream, "~Lsn=%s, Owner=%s, Length=%d\n", logPrtLsn(lsn, a), WhichOwner(owner), length);
  Tsn result = none;
  // The owner byte written by logWriteV decides which component can interpret the record body.
  if (owner == LOG_OWNER_TM) {
    result = tmShowLogRecord(stream, record, quiet);
  } else if (owner == LOG_OWNER_DB) {
    result = dbShowLogRecord(stream, record, quiet);
  } else if (!quiet) {
    outPrintf(stream, "Unknown log record owner '%d'\n", owner);
  }
  PK_FREE(record);
  return result;
}
