// The recovery log writer: appending records to the head page in memory,
// closing full pages into the write cache, and the writer thread that makes
// records stable on the LOG volume in batches of up to 64 pages, serving
// every waiting forcer together (group commit). A force syncs every copy
// of the LOG volume once, after its last batch, before its waiters are
// released; batches written ahead of a force are not synced. The page
// utilities are in log_page.cpp, the read pool the writer takes buffers
// from in log_reader.cpp; see database/README.md, "Recovery log writer".
#include <cstring>

#include "database/bd.h"
#include "database/log_int.h"
#include "kernel/out.h"
#include "kernel/tr.h"
#include "database/lvm_io.h"

namespace {

constexpr int kMaxRecordLength = 32767;

// The 16-byte record header, little-endian, field by field.
void EncodeRecHdr(unsigned char* out, int length, int owner, Lsn lsn) {
  auto put32 = [](unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
  };
  put32(out, LOG_RECHDR_MAGIC);
  out[4] = static_cast<unsigned char>(length);
  out[5] = static_cast<unsigned char>(length >> 8);
  out[6] = static_cast<unsigned char>(owner);
  out[7] = 0;
  put32(out + 8, lsn.lo);
  put32(out + 12, lsn.hi);
}

// Moves the head fields over the bytes just placed in the head page
// (markers passed included); `dataBytes` excludes the markers.
void AdvanceHead(LogVars* lv, unsigned char* page, unsigned char* end, int dataBytes) {
  Lsn pageAddr = LogPageLsn(LogHdr(page)->pageLsn);
  Lsn at = MakeLsn(LsnValue(pageAddr) + static_cast<uint64_t>(end - page));
  LogHdr(page)->pageLsn = at;
  lv->headLsn = at;
  lv->headOffset = static_cast<int32_t>(end - page) - LOG_PAGE_HEADER_SIZE;
  lv->headRoom -= dataBytes;
}

// Queues a request and waits until the writer marks it done (mutex held;
// it is released while waiting).
void QueueAndWait(LogVars* lv, Lsn lsn, int tailWait) {
  logForceReq* req = lv->freeForceReqs;
  if (req != nullptr) {
    lv->freeForceReqs = req->next;
  } else {
    req = static_cast<logForceReq*>(PK_ALLOC(sizeof(logForceReq)));
    if (req == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "logForceReq", static_cast<int>(sizeof(logForceReq)));
      pkAbort("LOGWRITE612");
      return;
    }
    std::memset(req, 0, sizeof(*req));
    pkCreateCondition(&req->condition);
  }
  req->lsn = lsn;
  req->done = 0;
  req->tailWait = tailWait;
  // Ascending lsn order, a new request after any with an equal lsn.
  logForceReq** link = &lv->forceQueue;
  while (*link != nullptr && !LsnLess(lsn, (*link)->lsn)) link = &(*link)->next;
  req->next = *link;
  *link = req;
  lv->writerWake = 1;
  pkSignalCondition(&lv->writerCondition);
  while (!req->done) pkWaitCondition(&req->condition, &lv->mutex);
  req->next = lv->freeForceReqs;
  lv->freeForceReqs = req;
}

bool IsDeferred(const logForceReq* req, logForceReq* const* deferred, int count) {
  for (int i = 0; i < count; ++i) {
    if (deferred[i] == req) return true;
  }
  return false;
}

void Unqueue(LogVars* lv, logForceReq* req) {
  for (logForceReq** link = &lv->forceQueue; *link != nullptr; link = &(*link)->next) {
    if (*link == req) {
      *link = req->next;
      return;
    }
  }
}

// Forces the synchronised copies of the LOG volume to stable storage
// (mutex not held): 0 when at least one of them synced, as a batch write
// succeeds while one synchronised copy took it; else -1.
int SyncLogVolume() {
  int32_t handles[LVM_VOLUME_LIST_MAX];
  int count = 0;
  if (LVMV == nullptr) return -1;
  pkAcquireMutex(&LVMV->mutex);
  LvmDiskTable* table = LVMV->diskTable;
  for (int i = 0; table != nullptr && i < table->slots && count < LVM_VOLUME_LIST_MAX; ++i) {
    LvmDiskDesc* disk = table->disks[i];
    if (disk == nullptr || disk->lvId != LVM_LOG) continue;
    if ((disk->copyState & LVM_COPY_OFFLINE) || !(disk->copyState & LVM_COPY_SYNCD)) continue;
    if (!(disk->serverFlags & LVM_SERVER_DISK_OPEN)) continue;
    handles[count++] = disk->request.bdHandle;
  }
  pkReleaseMutex(&LVMV->mutex);
  int synced = 0;
  for (int i = 0; i < count; ++i) {
    if (bdSync(handles[i]) == 0) {
      ++synced;
    } else {
      OUT_DIAG("Recovery log sync failed on volume copy %d.~", i + 1);
    }
  }
  return synced > 0 ? 0 : -1;
}

// Serves one queued request (mutex held): 1 done, 0 deferred. A request
// is deferred only while a head page close waits for the tail buffer and
// the record asked for lies in the page being closed: the close ends soon
// and wakes the writer again.
int ServeRequest(LogVars* lv, logForceReq* req) {
  if (req->tailWait) {
    // A head page close waits for the oldest buffer of the write cache,
    // which is always a closed page, to be written (not synced: a clean
    // buffer is all the close needs).
    while (lv->tailBuf != nullptr && lv->tailBuf->Dirty && lv->tailBuf->Full) {
      if (WriteLogPages(0) != 0) break;
    }
    return 1;
  }
  // The batches up to the record are written, then synced once: one sync
  // makes every page written before it stable, so a force of a record
  // behind many closed pages costs one sync, not one a batch. A force of
  // the head position itself, which moved on while the sync ran, goes
  // round again (as the head written then is the record's start).
  auto covered = [lv] { return LsnLess(lv->stableLsn, lv->writtenLsn) ? lv->writtenLsn : lv->stableLsn; };
  for (;;) {
    bool onHead = LsnEqual(LogPageLsn(req->lsn), LogPageLsn(LogBufPageLsn(lv->headBuf)));
    while (LsnLess(covered(), lv->headLsn) && !LsnLess(req->lsn, covered())) {
      if (WriteLogPages(onHead ? 1 : 0) != 0) break;
    }
    if (!onHead && LsnLess(covered(), lv->headLsn) && !LsnLess(req->lsn, covered())) {
      WriteLogPages(1);
    }
    Lsn before = lv->stableLsn;
    if (!LsnLess(req->lsn, lv->stableLsn)) SyncWrittenLogPages();
    if (LsnEqual(lv->stableLsn, lv->headLsn) || LsnLess(req->lsn, lv->stableLsn)) break;
    if (lv->headBuf->Full || LsnEqual(before, lv->stableLsn)) break;
  }
  bool stable = LsnEqual(lv->stableLsn, lv->headLsn) || LsnLess(req->lsn, lv->stableLsn);
  if (!stable && lv->headBuf->Full) return 0;
  PK_ASSERT(LsnEqual(lv->stableLsn, lv->headLsn) || LsnLess(req->lsn, lv->stableLsn), "LOGWRITE134");
  return 1;
}

// A force that finds no batch under way and nobody queued serves itself in
// the caller's thread, exactly as the writer thread would serve it, instead
// of handing it to the writer and waiting to be woken again (mutex held;
// released during the transfer). 1 when the record is stable; 0 when it
// must be queued after all (a head page close is under way).
int ForceInline(LogVars* lv, Lsn lsn) {
  lv->forcing = 1;
  logForceReq req{};
  req.lsn = lsn;
  int served = ServeRequest(lv, &req);
  lv->forcing = 0;
  // The writer thread waits while a force is under way only when it was
  // asked for work meanwhile; otherwise it sleeps on and is not woken.
  if (lv->writerWake || lv->writerStop || lv->forceQueue != nullptr) pkBroadcastCondition(&lv->writerCondition);
  return served;
}

}  // namespace

int logWriteV(int owner, const void* const* pieces, const int* lengths, int count, int total, Lsn* lsn) {
  if (lsn != nullptr) *lsn = HiLo64{0, 0};
  LogVars* lv = LogAnchor();
  if (lv == nullptr) return 1;
  // A length that the 16-bit header cannot hold, or pieces that do not add
  // up to it, would leave a record that no reader can follow: refused.
  int64_t sum = 0;
  bool bad = total < 0 || total > kMaxRecordLength || count < 0 || (count > 0 && (pieces == nullptr || lengths == nullptr));
  for (int i = 0; !bad && i < count; ++i) {
    if (lengths[i] < 0 || (lengths[i] > 0 && pieces[i] == nullptr)) bad = true;
    sum += lengths[i];
  }
  if (bad || sum != total) {
    OUT_DIAG("Invalid log record: %d bytes in %d pieces.~", total, count);
    return 2;
  }
  // The head page is read under the mutex only: the writer thread moves it.
  pkAcquireMutex(&lv->mutex);
  if (lv->headBuf == nullptr) {
    pkReleaseMutex(&lv->mutex);
    return 1;
  }
  if (lv->loggingOff != 0) {
    if (lsn != nullptr) *lsn = LogBufPageLsn(lv->headBuf);
    pkReleaseMutex(&lv->mutex);
    return 0;
  }
  int64_t started = LogInstrOn() ? LogNowUs() : 0;
  lv->bytesSinceForce += total + LOG_PAGE_HEADER_SIZE;
  lv->totalBytesWritten = Incr64(lv->totalBytesWritten, static_cast<uint32_t>(total + LOG_PAGE_HEADER_SIZE));
  if (lv->ckptThreadId != 0 && pkGetThreadId() == lv->ckptThreadId) {
    lv->ckptBytesWritten = Incr64(lv->ckptBytesWritten, static_cast<uint32_t>(total + LOG_PAGE_HEADER_SIZE));
  }
  AcquireXLatch(&lv->headLatch, &lv->mutex);

  unsigned char* page = lv->headBuf->buffer;
  Lsn recLsn = LogHdr(page)->pageLsn;
  unsigned char header[LOG_PAGE_HEADER_SIZE];
  EncodeRecHdr(header, total, owner, recLsn);
  unsigned char* end = nullptr;
  LogPagePutBytes(page, LogDataPtr(page, recLsn), header, LOG_PAGE_HEADER_SIZE, &end);
  if (lsn != nullptr) *lsn = recLsn;
  auto offset = static_cast<uint16_t>(LogLsnToOffset(recLsn));
  if (LogHdr(page)->FirstRec == LOG_NO_RECORD) LogHdr(page)->FirstRec = offset;
  LogHdr(page)->LastRec = offset;
  AdvanceHead(lv, page, end, LOG_PAGE_HEADER_SIZE);

  int remaining = total;
  int piece = 0;
  int pieceAt = 0;
  for (;;) {
    if (lv->headRoom < LOG_PAGE_HEADER_SIZE) {
      if (remaining > 0) LogHdr(page)->Status |= LOG_STATUS_CONTINUED;
      page = PushHeadPage();
    }
    if (remaining == 0) break;
    while (piece < count && pieceAt == lengths[piece]) {
      ++piece;
      pieceAt = 0;
    }
    int n = lengths[piece] - pieceAt;
    if (n > lv->headRoom) n = lv->headRoom;
    const auto* source = static_cast<const unsigned char*>(pieces[piece]) + pieceAt;
    LogPagePutBytes(page, LogDataPtr(page, lv->headLsn), source, n, &end);
    AdvanceHead(lv, page, end, n);
    pieceAt += n;
    remaining -= n;
  }

  ReleaseXLatch(&lv->headLatch);
  if (started != 0) LogSampleStat(LOG_SAMPLE_APPEND, LogNowUs() - started);
  pkReleaseMutex(&lv->mutex);
  return 0;
}

int logWrite(int owner, const void* bytes, int length, Lsn* lsn) {
  const void* pieces[1] = {bytes};
  int lengths[1] = {length};
  return logWriteV(owner, pieces, lengths, 1, length, lsn);
}

Lsn logHeadLsn() {
  LogVars* lv = LogAnchor();
  if (lv == nullptr) return HiLo64{0, 0};
  pkAcquireMutex(&lv->mutex);
  AcquireXLatch(&lv->headLatch, &lv->mutex);
  Lsn head = lv->headLsn;
  ReleaseXLatch(&lv->headLatch);
  pkReleaseMutex(&lv->mutex);
  return head;
}

void logForce(Lsn lsn) {
  LogVars* lv = LogAnchor();
  if (lv == nullptr) return;
  // The head page moves under the log mutex (PushHeadPage): it is looked at
  // under it too.
  pkAcquireMutex(&lv->mutex);
  if (lv->headBuf == nullptr) {
    pkReleaseMutex(&lv->mutex);
    return;
  }
  bool instr = LogInstrOn();
  int64_t started = instr ? LogNowUs() : 0;
  if (instr) LogSampleStat(LOG_SAMPLE_FORCE_BYTES, lv->bytesSinceForce);
  lv->bytesSinceForce = 0;
  ++lv->NumForces;
  if (!LsnLess(lsn, lv->stableLsn)) {
    ++lv->NumForceWait;
    if (lv->forcing || lv->forceQueue != nullptr || ForceInline(lv, lsn) == 0) RequestForce(lsn);
  }
  if (instr) LogSampleStat(LOG_SAMPLE_FORCE, LogNowUs() - started);
  pkReleaseMutex(&lv->mutex);
}

void RequestForce(Lsn lsn) { QueueAndWait(LogAnchor(), lsn, 0); }

unsigned char* PushHeadPage() {
  LogVars* lv = LogAnchor();
  int64_t started = LogInstrOn() ? LogNowUs() : 0;
  ++lv->NumPushes;
  logBufDesc* old = lv->headBuf;
  old->Full = 1;
  ++lv->fullPageCount;
  // The writer thread acts on full pages only once a batch of them waits
  // (or a force is queued): waking it for every page only made it take the
  // mutex from the appender and sleep again.
  if (lv->fullPageCount >= LOG_BATCH_PAGES || lv->forceQueue != nullptr) {
    lv->writerWake = 1;
    pkSignalCondition(&lv->writerCondition);
  }

  logBufDesc* buf = LogStealReadBuf();
  if (buf != nullptr) {
    ++lv->writeCacheCount;
  } else {
    buf = lv->tailBuf;
    PK_ASSERT(lv->tailBuf != lv->headBuf, "LOGWRITE294");
    // A full cache while a forcer only syncs (the writer thread cannot
    // write meanwhile): the closed pages are written here, unsynced, so the
    // appender goes on filling instead of waiting out the sync and then the
    // writer's write.
    if (buf->Dirty && lv->syncing && !lv->batchWriting) WriteLogPages(0);
    if (buf->Dirty) {
      ++lv->NumPushWait;
      QueueAndWait(lv, LogBufPageLsn(buf), 1);
    }
    lv->tailBuf = buf->next;
  }
  buf->next = nullptr;
  old->next = buf;
  lv->headBuf = buf;
  buf->checkBit = 0;
  buf->Dirty = 1;
  buf->Full = 0;
  LogPageHdr* hdr = LogHdr(buf->buffer);
  hdr->pageLsn = MakeLsn(LsnValue(LogPageLsn(LogBufPageLsn(old))) + LOG_PAGE_SIZE + LOG_PAGE_HEADER_SIZE);
  hdr->FirstRec = LOG_NO_RECORD;
  hdr->LastRec = LOG_NO_RECORD;
  hdr->Status = 0;
  hdr->pageFlags = LOG_FLAG_MARKERS;
  hdr->reserved = 0;
  lv->headLsn = hdr->pageLsn;
  lv->headOffset = 0;
  lv->headRoom = LOG_CAPACITY_MARKERS;
  LogComputePagesInUse();
  if (lv->forceQueue != nullptr) {
    // Requests deferred while the close waited are served now.
    lv->writerWake = 1;
    pkSignalCondition(&lv->writerCondition);
  }
  if (started != 0) LogSampleStat(LOG_SAMPLE_PUSH, LogNowUs() - started);
  return buf->buffer;
}

namespace {

// One batch of dirty pages written, and synced when `sync` (mutex held;
// released during the transfer).
int WriteBatchOnce(LogVars* lv, int withHead, bool sync);

// One batch at a time uses the copy area: a forcer whose sync ended while an
// appender writes the closed pages waits for that write.
int WriteBatch(int withHead, bool sync) {
  LogVars* lv = LogAnchor();
  while (lv->batchWriting) pkWaitCondition(&lv->batchCondition, &lv->mutex);
  lv->batchWriting = 1;
  int rc = WriteBatchOnce(lv, withHead, sync);
  lv->batchWriting = 0;
  pkBroadcastCondition(&lv->batchCondition);
  return rc;
}

int WriteBatchOnce(LogVars* lv, int withHead, bool sync) {
  AcquireLatchSpecific(&lv->logLatch, LATCH_SHARED, &lv->mutex, "unknown ForceLogPages");
  logBufDesc* buf = lv->tailBuf;
  while (buf != nullptr && !buf->Dirty) buf = buf->next;
  // Nothing dirty happens only while a head page close is under way (the
  // old head is closed, the new one not yet linked): nothing to write.
  if (buf == nullptr || (!buf->Full && !withHead)) {
    ReleaseLatchSpecific(&lv->logLatch, "unknown ForceLogPages");
    return -1;
  }

  LvmBatchEntry entries[LOG_BATCH_PAGES];
  logBufDesc* written[LOG_BATCH_PAGES];
  int closedWritten[LOG_BATCH_PAGES];
  int count = 0;
  bool weForcedHead = false;
  Lsn forcedHeadLsn = HiLo64{0, 0};
  int limit = lv->writeBatchLimit > 0 && lv->writeBatchLimit < LOG_BATCH_PAGES ? lv->writeBatchLimit : LOG_BATCH_PAGES;
  for (; buf != nullptr && count < limit; buf = buf->next) {
    unsigned char* page = buf->buffer;
    Lsn pageLsn = LogHdr(page)->pageLsn;
    if (!buf->Full) {
      if (!withHead) break;
      PK_ASSERT(buf == lv->headBuf, "LOGWRITE629");
      PK_ASSERT(LsnEqual(pageLsn, lv->headLsn), "LOGWRITE775");
      weForcedHead = true;
      forcedHeadLsn = pageLsn;
      if (lv->headRoom == LogPageCapacity(page)) break;
    }
    int slot = LogFindSegment(pageLsn);
    if (slot < 0) slot = LogAllocSegment(pageLsn);
    LogSetPageMarkers(page, pageLsn);
    std::memcpy(lv->writeCopyPages[count], page, LOG_PAGE_SIZE);
    buf->checkBit ^= 1;
    LvmBatchEntry& e = entries[count];
    e.page = static_cast<uint32_t>(slot) * LOG_SEGMENT_PAGES + ((pageLsn.lo >> 12) & 0xFF);
    e.buffer = lv->writeCopyPages[count];
    e.unused = 0;
    e.checkBit = buf->checkBit;
    e.driverWord = 0;
    written[count] = buf;
    closedWritten[count] = buf->Full;
    ++count;
    if (!buf->Full) break;
  }

  if (count == 0 && !sync) {
    PK_ASSERT(weForcedHead, "LOGWRITE410");
    if (LsnLess(lv->writtenLsn, forcedHeadLsn)) lv->writtenLsn = forcedHeadLsn;
    ReleaseLatchSpecific(&lv->logLatch, "unknown ForceLogPages");
    return 0;
  }
  if (count == 0) {
    PK_ASSERT(weForcedHead, "LOGWRITE410");
    // An empty head page: stable as far as the pages before it are.
    if (!LsnLess(lv->stableLsn, lv->writtenLsn)) {
      if (LsnLess(lv->stableLsn, forcedHeadLsn)) lv->stableLsn = forcedHeadLsn;
      ReleaseLatchSpecific(&lv->logLatch, "unknown ForceLogPages");
      return 0;
    }
  }

  // Every page written before this batch becomes stable with its sync.
  Lsn before = lv->writtenLsn;
  pkReleaseMutex(&lv->mutex);
  int64_t started = LogInstrOn() ? LogNowUs() : 0;
  int rc = count > 0 ? lvmBatchWrite(LVM_LOG, entries, count) : 0;
  if (rc == 0 && sync) rc = SyncLogVolume();
  if (rc != 0) {
    OUT_DIAG("Recovery log write failed.~");
    pkAbort("LOGWRITE561");
  }
  pkAcquireMutex(&lv->mutex);
  if (started != 0) {
    LogSampleStat(LOG_SAMPLE_WRITE, LogNowUs() - started);
    LogSampleStat(LOG_SAMPLE_WRITE_PAGES, count);
  }

  Lsn stable = sync && LsnLess(lv->stableLsn, before) ? before : lv->stableLsn;
  if (weForcedHead) {
    stable = forcedHeadLsn;
  } else {
    for (int i = count - 1; i >= 0; --i) {
      const LogPageHdr* hdr = LogHdr(static_cast<unsigned char*>(entries[i].buffer));
      Lsn pageAddr = LogPageLsn(hdr->pageLsn);
      if (!(hdr->Status & LOG_STATUS_CONTINUED)) {
        stable = MakeLsn(LsnValue(pageAddr) + LOG_PAGE_SIZE);
        break;
      }
      if (hdr->LastRec != LOG_NO_RECORD) {
        stable = MakeLsn(LsnValue(pageAddr) + LOG_PAGE_HEADER_SIZE + hdr->LastRec);
        break;
      }
    }
  }
  if (LsnLess(lv->writtenLsn, stable)) lv->writtenLsn = stable;
  if (sync && LsnLess(lv->stableLsn, stable)) lv->stableLsn = stable;
  for (int i = 0; i < count; ++i) {
    if (closedWritten[i]) {
      written[i]->Dirty = 0;
      --lv->fullPageCount;
    }
  }
  ReleaseLatchSpecific(&lv->logLatch, "unknown ForceLogPages");
  return 0;
}

}  // namespace

int ForceLogPages(int withHead) { return WriteBatch(withHead, true); }

int WriteLogPages(int withHead) { return WriteBatch(withHead, false); }

int SyncWrittenLogPages() {
  LogVars* lv = LogAnchor();
  if (!LsnLess(lv->stableLsn, lv->writtenLsn)) return 0;
  AcquireLatchSpecific(&lv->logLatch, LATCH_SHARED, &lv->mutex, "unknown SyncWrittenLogPages");
  Lsn target = lv->writtenLsn;
  lv->syncing = 1;
  pkReleaseMutex(&lv->mutex);
  int64_t started = LogInstrOn() ? LogNowUs() : 0;
  if (SyncLogVolume() != 0) {
    OUT_DIAG("Recovery log write failed.~");
    pkAbort("LOGWRITE562");
  }
  pkAcquireMutex(&lv->mutex);
  lv->syncing = 0;
  if (started != 0) LogSampleStat(LOG_SAMPLE_WRITE, LogNowUs() - started);
  if (LsnLess(lv->stableLsn, target)) lv->stableLsn = target;
  ReleaseLatchSpecific(&lv->logLatch, "unknown SyncWrittenLogPages");
  return 0;
}

int LogWriterThread(void* /*argument*/) {
  LogVars* lv = LogAnchor();
  if (lv == nullptr) return 0;
  pkAcquireMutex(&lv->mutex);
  lv->writerRunning = 1;
  for (;;) {
    while ((!lv->writerWake && !lv->writerStop) || lv->forcing) pkWaitCondition(&lv->writerCondition, &lv->mutex);
    lv->writerWake = 0;
    if (lv->forceQueue == nullptr) {
      if (lv->writerStop) break;
      if (lv->fullPageCount >= LOG_BATCH_PAGES) {
        // Full pages go out ahead of any force, unsynced: the force that
        // needs them syncs them with its own batch.
        lv->forcing = 1;
        WriteLogPages(0);
        lv->forcing = 0;
      }
      continue;
    }
    lv->forcing = 1;
    // Requests queued while a batch is written join the queue (possibly in
    // front of the one being served) and are usually found stable already.
    logForceReq* deferred[64];
    int deferredCount = 0;
    for (;;) {
      logForceReq* req = lv->forceQueue;
      while (req != nullptr && IsDeferred(req, deferred, deferredCount)) req = req->next;
      if (req == nullptr) break;
      // The highest record asked for is forced first: its batches and its
      // one sync cover every request queued below it, which are then found
      // stable, where serving them in turn cost a sync each whose record
      // lay on another page. Should that force have to wait for a head
      // page close, the requests are served one by one as before.
      if (!req->tailWait) {
        const logForceReq* top = nullptr;
        for (const logForceReq* r = req->next; r != nullptr; r = r->next)
          if (!r->tailWait && !IsDeferred(r, deferred, deferredCount) && LsnLess(req->lsn, r->lsn)) top = r;
        if (top != nullptr) {
          logForceReq all{};
          all.lsn = top->lsn;
          ServeRequest(lv, &all);
        }
      }
      if (ServeRequest(lv, req) == 0) {
        if (deferredCount == 64) break;
        deferred[deferredCount++] = req;
        continue;
      }
      Unqueue(lv, req);
      req->done = 1;
      pkSignalCondition(&req->condition);
    }
    lv->forcing = 0;
  }
  lv->writerRunning = 0;
  lv->writerExited = 1;
  pkBroadcastCondition(&lv->writerCondition);
  pkReleaseMutex(&lv->mutex);
  return 0;
}

int LogStartWriter() {
  LogVars* lv = LogAnchor();
  int thread = -1;
  if (lv == nullptr || pkBeginNamedThread(LogWriterThread, nullptr, nullptr, &thread, "LogWriterThread") != 0)
    return -1;
  lv->writerThread = thread;
  lv->writerJoin = 1;
  return 0;
}

void LogStopWriter() {
  LogVars* lv = LogAnchor();
  if (lv == nullptr) return;
  pkAcquireMutex(&lv->mutex);
  // A thread that has been started but has not taken the mutex yet sees the
  // stop at once when it does.
  lv->writerStop = 1;
  lv->writerWake = 1;
  pkBroadcastCondition(&lv->writerCondition);
  bool join = lv->writerJoin != 0;
  int thread = lv->writerThread;
  lv->writerJoin = 0;
  pkReleaseMutex(&lv->mutex);
  if (join) pkJoinThread(thread);
}
