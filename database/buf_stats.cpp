// The buffer pool's statistics, its SHOW output, the DirtyPage record's text
// for the log trace, and the self-tuning of the pool size. See
// database/README.md, "Buffer pool".
#include <cstdio>
#include <cstring>

#include "database/buf_int.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/tr.h"

namespace {

const char* TrueFalse(int flag) { return flag ? "True" : "False"; }

// Gives up the frame at the head of list 0 with its descriptor: false when
// the list is empty.
bool FreeEmptyFrame(BufVars* bv) {
  BufDesc* d = bv->lists[BUF_EMPTY_LIST];
  if (d == nullptr) return false;
  // The descriptor leaves the list before its frame is released, and the buffer pointer is cleared
  // before FreeDesc gets the descriptor, so nothing still names a page that is gone.
  buf::ListRemove(bv, d);
  pkFreePage(d->buffer);
  d->buffer = nullptr;
  buf::FreeDesc(bv, d);
  // An empty frame counts in both clean totals, so both drop by one. The pool size and its
  // thresholds are left to the caller, who calls SetThresholds once the final number of frames is
  // known.
  --bv->numClean;
  --bv->numTempClean;
  return true;
}

// The part becomes a double before the multiplication, so neither integer overflow nor truncation
// can occur: 1 of 8 gives 12.5. A whole of 0 gives 0.0 instead of a division by zero.
double Pct(uint32_t part, uint32_t whole) { return whole == 0 ? 0.0 : static_cast<double>(part) * 100.0 / whole; }

}  // namespace

// The counters are copied under one hold of the mutex, so the figures belong to the same moment.
// Any output pointer may be null, and without a pool every figure is 0. With 200 requests and 10
// reads the hit percentage is 95.0.
void bufGetStats(uint32_t* frameCount, uint32_t* latchRequests, double* hitPct, double* waitPct) {
  BufVars* bv = buf::Anchor();
  uint32_t frames = 0, requests = 0, reads = 0, waits = 0;
  if (bv != nullptr) {
    pkAcquireMutex(&bv->mutex);
    frames = bv->bufPoolSize;
    requests = bv->latchRequests;
    reads = bv->reads;
    waits = bv->waits;
    pkReleaseMutex(&bv->mutex);
  }
  if (frameCount != nullptr) *frameCount = frames;
  if (latchRequests != nullptr) *latchRequests = requests;
  // Pre-fetched pages count as reads as well, so the reads may exceed the
  // requests; the hit figure never goes below 0.
  if (hitPct != nullptr) *hitPct = requests == 0 ? 0.0 : (reads >= requests ? 0.0 : Pct(requests - reads, requests));
  if (waitPct != nullptr) *waitPct = Pct(waits, requests);
}

void bufResetStats() {
  BufVars* bv = buf::Anchor();
  if (bv == nullptr) return;
  pkAcquireMutex(&bv->mutex);
  // Only the running counters go back to zero. The pool size, the clean and dirty counts and the
  // checkpoint ids stay, because the pool works from them.
  bv->latchRequests = bv->scavenges = bv->steals = bv->waits = bv->reads = 0;
  pkReleaseMutex(&bv->mutex);
}

void bufShowStats(OutputStream* stream) {
  BufVars* bv = buf::Anchor();
  if (bv == nullptr) return;
  pkAcquireMutex(&bv->mutex);
  uint32_t requests = bv->latchRequests, scavenges = bv->scavenges, steals = bv->steals, waits = bv->waits,
           reads = bv->reads;
  pkReleaseMutex(&bv->mutex);
  double hit = 0;
  // bufGetStats takes the mutex itself, so it is called after the release above. Its figure comes
  // from a later moment than the copied counters and may include requests that the printed rows do
  // not.
  bufGetStats(nullptr, nullptr, &hit, nullptr);
  outPrintf(stream, "~Database Buffer Pool Statistics:~~");
  outPrintf(stream, "   Total Buffer Latch Requests:   %8u~", requests);
  outPrintf(stream, "   Times Scavenging Required:     %8u  %8.2f%%~", scavenges, Pct(scavenges, requests));
  outPrintf(stream, "   Times Scavenging by Stealing:  %8u  %8.2f%%~", steals, Pct(steals, requests));
  outPrintf(stream, "   Times Scavenging by Waiting:   %8u  %8.2f%%~", waits, Pct(waits, requests));
  outPrintf(stream, "   Times Read Required:           %8u  %8.2f%%~~", reads, Pct(reads, requests));
  outPrintf(stream, "   Cache Hit Percentage:          %8.2f%%~~", hit);
}

void bufShowVars(OutputStream* stream) {
  BufVars* bv = buf::Anchor();
  if (bv == nullptr) return;
  // The mutex stays held across the printing here, so that the counts shown agree with one
  // another.
  pkAcquireMutex(&bv->mutex);
  outPrintf(stream, "~Database buffer pool global variables:~~");
  outPrintf(
      stream,
      "  CkptId=%d, NumClean=%d, MinClean=%d, NumTempClean=%d, MinTempClean=%d,~  BufPoolSize=%u, BufDescCount=%d, BufDescMaxFree=%d,~  DpTableSize=%d, DpCount=%d, DpDirty=%d, DpCkptId=%d, DpCursor=%d,~  NumEmergency=%d CumEmergency=%d, MaxEmergency=%d. ~",
      bv->ckptId, bv->numClean, bv->minClean, bv->numTempClean, bv->minTempClean, bv->bufPoolSize, bv->bufDescCount,
      bv->bufDescMaxFree, bv->dpTableSize, bv->dpCount, bv->dpDirty, bv->dpCkptId, bv->dpCursor, bv->numEmergency,
      bv->cumEmergency, bv->maxEmergency);
  outPrintf(stream, "  BuffersXlatched=%d, xLatchesStopped=%s, FullFlushWaiting=%s.~", bv->buffersXlatched,
            TrueFalse(bv->xLatchesStopped == 1), TrueFalse(bv->fullFlushWaiting == 1));
  pkReleaseMutex(&bv->mutex);
}

// Takes no mutex of its own: the callers, bufShowClean and bufShowDirty, hold it, so the
// descriptor can't change or be freed while it is printed.
void buf::ShowDesc(OutputStream* stream, const BufDesc* d) {
  char text[40];
  outPrintf(
      stream,
      "  PageAddr %d: Valid=%d, Dirty=%d, Temp=%d, TempDirty=%d, Working=%d, List=%d,~    DpIndex=%d, InDP=%d, InRecDP=%d, LatchCount=%d, CkptId=%d,~    RecLsn=%s, xLatched=%s, CheckBit=%d.~",
      static_cast<int>(d->pageAddr), d->valid, d->dirty, d->temp, d->tempDirty, d->working, d->list, d->dpIndex,
      d->inDirtyPages, d->inRecDirtyPages, d->latchCount, d->ckptId, logPrtLsn(d->recLsn, text), TrueFalse(d->xLatched),
      d->checkBit);
}

void bufShowClean(OutputStream* stream) {
  BufVars* bv = buf::Anchor();
  if (bv == nullptr) return;
  pkAcquireMutex(&bv->mutex);
  const int lists[2] = {BUF_HOT_LIST, BUF_COLD_LIST};
  const char* titles[2] = {"~Database Buffer Pool - Hot Clean List:~~", "~Database Buffer Pool - Cold Clean List:~~"};
  for (int l = 0; l < 2; ++l) {
    outPrintf(stream, "%s", titles[l]);
    BufDesc* head = bv->lists[lists[l]];
    // The lists are circular, so the walk ends when it is back at the head; the null test covers
    // an empty list. The mutex must stay held, since a descriptor moved to another list would lead
    // the walk astray.
    for (BufDesc* d = head; d != nullptr;) {
      buf::ShowDesc(stream, d);
      d = d->listNext;
      if (d == head) break;
    }
  }
  pkReleaseMutex(&bv->mutex);
}

void bufShowDirty(OutputStream* stream) {
  BufVars* bv = buf::Anchor();
  if (bv == nullptr) return;
  pkAcquireMutex(&bv->mutex);
  outPrintf(stream, "~Database Buffer Pool - Dirty Pages Table:~~");
  // The table can have empty slots, so the scan covers its whole size and not just the first
  // dpCount entries. It also shows restart recovery's entries, which may have no frame yet.
  for (int32_t i = 0; i < bv->dpTableSize; ++i)
    if (bv->dpTable[i] != nullptr) buf::ShowDesc(stream, bv->dpTable[i]);
  pkReleaseMutex(&bv->mutex);
}

// Reads the layout that bufCheckpoint writes: type in byte 0, page number at 4, recLsn at 8 (low
// half) and 12 (high half). The record must have 16 readable bytes and the text buffer room for
// 128; longer output is cut off.
char* bufFmtLogRecord(const void* record, char* text) {
  const auto* r = static_cast<const unsigned char*>(record);
  char lsn[40];
  logPrtLsn(Lsn{buf::GetLe32(r + 8), buf::GetLe32(r + 12)}, lsn);
  std::snprintf(text, 128, "Type=%s, Flags=%.2X, Page=%ld, RecLsn=%s",
                r[0] == BUF_DIRTY_PAGE_RECORD_TYPE ? "DirtyPage" : "Unknown", r[1], static_cast<long>(buf::GetLe32(r + 4)),
                lsn);
  return text;
}

// ---------------------------------------------------------------------------
// Self-tuning
// ---------------------------------------------------------------------------

void bufAdjustBufPoolSize() {
  BufVars* bv = buf::Anchor();
  if (bv == nullptr) return;
  ServerOptions* options = optServerOptions();
  if (options == nullptr || options->selfTuneBufPoolSize == 0) {
    TRACE(TR_DBBUF,
          "bufAdjustBufPoolSize: No bufpool size adjstment because option for self-tuning bufpoolsize is no\n");
    return;
  }
  double hit = 0;
  bufGetStats(nullptr, nullptr, &hit, nullptr);
  TRACE(TR_DBBUF, "bufAdjustBufPoolSize: bufReqPctHits percentage is %f \n", hit);
  // The pool is tuned only below a 98 percent hit rate, so the size computed further down is never
  // smaller than the present one.
  if (!(hit < 98.0)) {
    TRACE(TR_DBBUF, "bufAdjustBufPoolSize: bufpoolsize needed no adjustment\n");
    return;
  }
  pkAcquireMutex(&bv->mutex);
  double frames = bv->bufPoolSize;
  long oldKb = static_cast<long>(bv->bufPoolSize) * 4;
  pkReleaseMutex(&bv->mutex);
  // Grows the pool by half a percent for each point missing to 98. A hit rate of 48 with 1000
  // frames gives 50 / 200 = 0.25, so 1250 frames or 5000 KB. The growth in one call is at most 49
  // percent, at a hit rate of 0.
  auto newKb = static_cast<long>(((98.0 - hit) / 200.0 * frames + frames) * 4.0);
  TRACE(TR_DBBUF, "bufAdjustBufPoolSize: current bufpoolsize is: %ld\n", oldKb);
  TRACE(TR_DBBUF, "bufAdjustBufPoolSize: new bufPoolSize will be:  %ld\n", newKb);
  // The check gets the address of the size and may alter it, which is why the result is compared
  // with the old size before anything is changed.
  if (psCheckBufPoolSize(&newKb) != 0) {
    TRACE(TR_DBBUF, "bufAdjustBufPoolSize: platform specific code disallowed bufPoolSize change\n");
    return;
  }
  TRACE(TR_DBBUF, "bufAdjustBufPoolSize: after platform specific check, new bufpoolsize will be: %ld\n", newKb);
  if (newKb != oldKb) bufChangeEmptyList(newKb);
}

// Returns 0 when the size is reached or was already right, 3 when there is no pool or an expansion
// was undone, and 97 when a shrink stopped early.
int bufChangeEmptyList(long sizeKb) {
  BufVars* bv = buf::Anchor();
  if (bv == nullptr) return 3;
  TRACE(TR_DBBUF, "bufChangeEmptyList: changing BUFPOOLSize to %ld\n", sizeKb);
  if (sizeKb < 4) sizeKb = 4;
  // Rounds up to whole 4 KB frames: 10 KB gives 13 / 4 = 3 frames. With the lower limit above, the
  // target is at least one frame.
  auto target = static_cast<uint32_t>((sizeKb + 3) / 4);
  pkAcquireMutex(&bv->mutex);
  uint32_t old = bv->bufPoolSize;
  int rc = 0;
  if (target == old) {
    pkReleaseMutex(&bv->mutex);
    outMsgf(386, static_cast<int>(old * 4));
    return 0;
  }
  if (target > old) {
    // The thresholds, the new frames and a possible undoing all happen under one hold of the
    // mutex, so other threads don't work with a half-grown pool.
    buf::SetThresholds(bv, target);
    uint32_t added = 0;
    for (; added < target - old; ++added) {
      void* frame = pkAllocPage();
      if (frame == nullptr) break;
      buf::AddEmptyFrame(bv, static_cast<unsigned char*>(frame));
    }
    if (added < target - old) {
      // Takes back as many empty frames as were added. They need not be the same ones, since any
      // frame on the empty list will do.
      uint32_t removed = 0;
      while (removed < added && FreeEmptyFrame(bv)) ++removed;
      buf::SetThresholds(bv, old);
      TRACE(TR_DBBUF, "bufChangeEmptyList: expand of BUFPOOLSize to %d failed, resetting to %ld\n",
            static_cast<int>(target * 4), static_cast<long>(old) * 4);
      pkReleaseMutex(&bv->mutex);
      return 3;
    }
    TRACE(TR_DBBUF, "bufChangeEmptyList: BUFPOOLSize is now %ld\n", static_cast<long>(target) * 4);
    pkReleaseMutex(&bv->mutex);
    outMsgf(386, static_cast<int>(target * 4));
    return 0;
  }
  TRACE(TR_DBBUF, "bufChangeEmptyList: BUFPOOLSize shrinkage of %ld requested\n",
        (static_cast<long>(target) - static_cast<long>(old)) * 4);
  // Only frames on the empty list are given up; frames that hold pages are left alone. Going from
  // 100 frames to 60 with 25 empty ones therefore stops at 75, returns 97 and reports 300 KB.
  uint32_t reached = old;
  while (reached > target && FreeEmptyFrame(bv)) --reached;
  // The thresholds follow the number of frames really left, not the number asked for.
  if (reached != old) buf::SetThresholds(bv, reached);
  if (reached > target) {
    TRACE(TR_DBBUF, "bufChangeEmptyList: BUFPOOLSize incomplete shrinkage to %ld\n", static_cast<long>(reached) * 4);
    rc = 97;
  }
  pkReleaseMutex(&bv->mutex);
  outMsgf(386, static_cast<int>(reached * 4));
  return rc;
}
