// The buffer pool's threads and the operations that drive its dirty page
// table: the writer ("DbBufferWriter"), which writes dirty pages back in
// batches of up to 64 after forcing the recovery log to the batch's highest
// pageLsn; the pre-fetcher ("DbBufferPreFetcher"); restart recovery's
// operations; checkpoints, hard and full flushes. See database/README.md,
// "Buffer pool".
#include <cstring>

#include "database/buf_int.h"
#include "database/db_int.h"
#include "kernel/out.h"
#include "kernel/tr.h"
#include "database/lvm_io.h"

namespace {

using buf::LsnOf;
using buf::LsnV;

bool Less(Lsn a, Lsn b) { return LsnV(a) < LsnV(b); }

// bufInit counted the thread before it started it.
void ThreadEnded(BufVars* bv) {
  // Called with the mutex held, and releases it. The count changes under the mutex, so a thread
  // waiting for the count can't miss the broadcast. The callers return straight afterwards and
  // must not touch the pool again.
  --bv->threadsRunning;
  pkBroadcastCondition(&bv->threadsCondition);
  pkReleaseMutex(&bv->mutex);
}

// The writer's state between passes.
struct WriterState {
  // Passes in a row that selected nothing; reset by a batch and before each sleep.
  int emptyPasses = 0;
  // The last table slot that the open full-flush pass visits.
  int32_t fullFlushEnd = -1;  // -1: no full-flush pass open
  // Kept between batches, because one full-flush pass may need several of them to reach its end
  // slot.
  bool passedEnd = false;
  // The highest emergency count already reported, so that message 380 appears only for a new
  // maximum.
  int32_t reportedMax = 0;
};

// A thread waiting on list 3 for a frame keeps the writer awake: in a pool
// of fewer than 160 frames numClean is always above minClean, and the
// waiter would wait for ever.
bool WriterMaySleep(const BufVars* bv, const WriterState& w) {
  // Comes before the other tests so that the writer doesn't spin on work it can't do, such as
  // pages that stay latched exclusively: after two passes without a page it sleeps whatever else
  // is pending.
  if (w.emptyPasses >= 2) return true;
  // The writer may sleep with 63 dirty pages, but 64, a full batch, keep it running. Unequal
  // checkpoint ids mean that a checkpoint still waits for older pages to be written.
  return bv->dpDirty <= 63 && bv->numClean > bv->minClean && bv->ckptId == bv->dpCkptId && !bv->fullFlushWaiting &&
         bv->lists[BUF_WAIT_LIST] == nullptr;
}

// The caller holds the mutex. The flushing thread waits until fullFlushWaiting is 0, so the flag
// is cleared before the broadcast, and the pass state is reset so that the next flush opens a pass
// of its own.
void CloseFullFlush(BufVars* bv, WriterState* w, const char* text) {
  w->fullFlushEnd = -1;
  w->passedEnd = false;
  bv->fullFlushWaiting = 0;
  TRACE(TR_DBBUFWR, "%s", text);
  pkBroadcastCondition(&bv->fullFlushCondition);
}

// Step 8 of a batch: settles each written page (mutex held).
void SettleBatch(BufVars* bv, int count, int mode) {
  char t1[40], t2[40], t3[40], t4[40];
  for (int j = 0; j < count; ++j) {
    BufBatchEntry& e = bv->writeBatch[j];
    // The mutex was free during the write, so a descriptor seen at selection may be gone by now.
    // Each page is therefore looked up again by its number.
    BufDesc* d = buf::Lookup(bv, e.entry.page);
    if (d == nullptr || d->buffer == nullptr) {
      if (e.temp) {
        TRACE(TR_DBBUFWR,
              "Temporary table page %d skipped - not found after batch write (table destroyed during I/O)\n",
              static_cast<int>(e.entry.page));
        continue;
      }
      BUF_ASSERT(d != nullptr, "bufP != NULL", "BUF059");
      continue;
    }
    Lsn copyLsn = DbPageGetPageLsn(e.entry.buffer);
    Lsn frameLsn = DbPageGetPageLsn(d->buffer);
    if (TR_ENABLED(TR_DBBUFWR)) {
      TrPrintf(__FILE__, __LINE__, "DBBUFWR: Flushed Page=%d, RecLsn=%s, CopyRecLsn=%s, PageLsn=%s, CopyPageLsn=%s\n",
               static_cast<int>(e.entry.page), logPrtLsn(d->recLsn, t1), logPrtLsn(e.selectLsn, t2),
               logPrtLsn(frameLsn, t3), logPrtLsn(copyLsn, t4));
    }
    // The writer cleared tempDirty when it copied the page, so a set flag means a change after the
    // copy. The page stays dirty, but its recLsn moves up, as the written copy holds everything
    // before the selection.
    if (e.temp && d->tempDirty) {
      d->ckptId = e.ckptId;
      d->recLsn = e.selectLsn;
      TRACE(TR_DBBUFWR, "DBBUFWR: Temp page=%d still dirty; New RecLsn=%s\n", static_cast<int>(e.entry.page),
            logPrtLsn(d->recLsn, t1));
      continue;
    }
    // Without this exit the clean branch below would lower dpDirty for a page that is no longer
    // dirty.
    if (e.temp && !d->dirty) {
      TRACE(TR_DBBUFWR, "DBBUFWR: Dirty temp table page %d found clean after I/O - table destroyed direing I/O",
            static_cast<int>(e.entry.page));
      continue;
    }
    // A copy with LSN 500 and a frame still at 500 means no change since the copy; a change logged
    // at 540 during the write makes them differ. In bufNoLogMode tempDirty decides instead of the
    // LSNs.
    bool unchanged = mode == bufNoLogMode ? d->tempDirty == 0 : LsnV(frameLsn) == LsnV(copyLsn);
    // An exclusive holder may be in the middle of a change that the page's LSN doesn't show yet,
    // so a latched page stays dirty even if the LSNs are equal.
    if (!d->xLatched && unchanged) {
      TRACE(TR_DBBUFWR, "DBBUFWR: Dirty page=%d made clean.\n", static_cast<int>(e.entry.page));
      BUF_ASSERT(d->dirty, "bufP->dirty", "BUF072");
      d->dirty = 0;
      --bv->dpDirty;
      d->inDirtyPages = 0;
      // The table slot is shared with restart recovery's entry, so it is given up only when
      // neither mark is left. The frame is recycled only if nobody holds or waits for the page.
      if (!d->inRecDirtyPages) buf::DpRemove(bv, d);
      if (d->latchCount == 0) buf::Recycle(bv, d);
    } else {
      BUF_ASSERT(d->dirty, "bufP->dirty", "BUF017");
      d->ckptId = e.ckptId;
      // Changes missing from the written copy were logged at or after the head read at selection,
      // so recLsn can move up to it. An entry of restart recovery keeps its own recLsn.
      if (!d->inRecDirtyPages) d->recLsn = mode == bufNoWalMode ? Lsn{0, 0} : e.selectLsn;
      TRACE(TR_DBBUFWR, "DBBUFWR: Page=%d still dirty; New RecLsn=%s\n", static_cast<int>(e.entry.page),
            logPrtLsn(d->recLsn, t1));
    }
  }
}

}  // namespace

int buf::DbBufferWriter(void* /*argument*/) {
  BufVars* bv = Anchor();
  if (bv == nullptr) return 0;
  pkAcquireMutex(&bv->mutex);
  WriterState w;
  char t1[40], t2[40], t3[40];
  for (;;) {
    // 1. Sleep while nothing asks for a pass.
    while (!bv->stopThreads && WriterMaySleep(bv, w)) {
      // Gives the writer two fresh attempts after it wakes. The surrounding loop then tests again
      // whether there is work, so a wake without any leads back to sleep.
      w.emptyPasses = 0;
      while (!bv->writerWake && !bv->stopThreads) pkWaitCondition(&bv->writerCondition, &bv->mutex);
      bv->writerWake = 0;
    }
    if (bv->stopThreads) break;
    // A wake that came while the writer was busy is served by the pass that starts now.
    bv->writerWake = 0;
    // 2.
    TRACE(TR_DBBUFWR, "DB buffer writer running.\n");
    // Waits until no emergency frame is left, so that one message gives the peak. The second
    // figure is in KB: 5 frames make 20.
    if (bv->maxEmergency > w.reportedMax && bv->numEmergency == 0) {
      outMsgf(380, static_cast<int>(bv->maxEmergency), static_cast<int>(bv->maxEmergency * 4));
      w.reportedMax = bv->maxEmergency;
    }
    // 3. Checkpoint completion.
    if (bv->ckptId > bv->dpCkptId) {
      bool older = false;
      for (int32_t i = 0; i < bv->dpTableSize && !older; ++i) {
        BufDesc* d = bv->dpTable[i];
        // Pages of the current and the previous checkpoint don't hold up completion. With ckptId
        // at 7, a dirty page tagged 6 may stay, but one tagged 5 keeps the checkpoint open.
        older = d != nullptr && d->dirty && d->ckptId < bv->ckptId - 1;
      }
      if (!older) bv->dpCkptId = bv->ckptId;
    }
    // 4. A full flush opens its pass.
    if (bv->fullFlushWaiting && w.fullFlushEnd < 0) {
      // The pass ends one slot behind the cursor and so goes round the table once. In a table of
      // 100 slots, a cursor at 10 gives 9, and a cursor at 0 wraps to 99.
      w.fullFlushEnd = bv->dpCursor - 1;
      if (w.fullFlushEnd < 0) w.fullFlushEnd = bv->dpTableSize - 1;
      w.passedEnd = false;
    }
    // 5. Selection.
    int mode = bv->mode;
    // The log head is read before any page is copied. A change that misses its copy then has an
    // LSN no lower than this one; read later, the head could lie beyond such a change, and
    // SettleBatch would set recLsn too high.
    Lsn selectLsn = mode == bufNoWalMode ? Lsn{0, 0} : logHeadLsn();
    uint64_t maxPageLsn = 0;
    int k = 0;
    int32_t size = bv->dpTableSize;
    int32_t lastVisited = bv->dpCursor;
    // The mutex is given up during selection, for latch waits and page copies. These flags show
    // other threads that a selection and a batch are under way; selectingCondition is broadcast
    // when either ends.
    bv->writerSelecting = 1;
    bv->writerInBatch = 1;
    for (int32_t p = 0; p < size && k < BUF_BATCH_PAGES; ++p) {
      if (w.fullFlushEnd >= 0 && w.passedEnd) break;
      int32_t i = (bv->dpCursor + p) % size;
      // The end slot itself is still examined; the test at the top of the loop stops the pass at
      // the slot after it.
      if (w.fullFlushEnd >= 0 && i == w.fullFlushEnd) w.passedEnd = true;
      lastVisited = i;
      BufDesc* d = bv->dpTable[i];
      if (d == nullptr || !d->dirty) continue;
      // A flush up to LSN 800 passes over a page with recLsn 900, whose oldest unwritten change is
      // newer than the flush asks for. A page at exactly 800 is written.
      if (w.fullFlushEnd >= 0 && Less(bv->fullFlushLsn, d->recLsn)) {
        TRACE(TR_DBBUFWR, "DBBUFWR: Skipping buffer page %ld; recLsn=%s.\n", static_cast<long>(d->pageAddr),
              logPrtLsn(d->recLsn, t1));
        continue;
      }
      // A page latched exclusively is being changed: outside a full flush the
      // writer leaves it for a later batch instead of waiting for its latch,
      // since its holder may itself be waiting for a frame that only this
      // batch can give back.
      if (d->xLatched && (w.fullFlushEnd < 0 || bv->fullFlushSkipsLatched)) continue;
      // Counted before the latch is requested, because the mutex may be given up during the wait.
      // The count keeps the descriptor from being recycled meanwhile.
      ++d->latchCount;
      // The flush for a caller that may hold latches itself waits for none:
      // a shared request waits behind an exclusive one that waits for the
      // caller. A dirty page passed over stays as it was.
      int latchMode = bv->fullFlushSkipsLatched && w.fullFlushEnd >= 0 ? LATCH_SHARED_NOWAIT : LATCH_SHARED;
      if (AcquireLatchSpecific(&d->latch, latchMode, &bv->mutex, "unknown DbBufferWriter") == 0) {
        --d->latchCount;
        continue;
      }
      // The page may have become clean while the writer waited for the latch. If the writer was
      // its last user, it has to recycle the frame itself.
      if (!d->dirty) {
        BUF_ASSERT(!d->inDirtyPages, "!bufP->inDirtyPages", "BUF067");
        BUF_ASSERT(d->inRecDirtyPages || d->dpIndex == -1, "bufP->inRecDirtyPages || bufP->dpIndex == -1", "BUF078");
        ReleaseLatchSpecific(&d->latch, "unknown DbBufferWriter");
        if (--d->latchCount == 0) Recycle(bv, d);
        continue;
      }
      BufBatchEntry& e = bv->writeBatch[k];
      e.selectLsn = selectLsn;
      e.ckptId = bv->ckptId;
      // Every write carries the other check bit than the version before it,
      // so the torn-write stamp can tell a write that did not finish.
      d->checkBit = d->checkBit == 0 ? 1 : 0;
      e.entry.checkBit = static_cast<uint16_t>(d->checkBit);
      e.entry.unused = 0;
      e.entry.driverWord = 0;
      // The shared latch keeps changes out during the copy, so the pool needn't be locked for it.
      // The batch writes the copy and not the frame, so the page can be latched and changed again
      // while the write runs.
      pkReleaseMutex(&bv->mutex);
      e.entry.page = d->pageAddr;
      std::memcpy(e.entry.buffer, d->buffer, DB_PAGE_SIZE);
      pkAcquireMutex(&bv->mutex);
      // Cleared while the latch is still held: any change made after the release sets it again,
      // and SettleBatch can tell that the copy is out of date.
      d->tempDirty = 0;
      e.temp = d->temp;
      uint64_t pageLsn = LsnV(DbPageGetPageLsn(e.entry.buffer));
      if (pageLsn > maxPageLsn) maxPageLsn = pageLsn;
      if (TR_ENABLED(TR_DBBUFWR)) {
        TrPrintf(__FILE__, __LINE__, "DBBUFWR: Selected Page=%d, PageLsn=%s, RecLsn=%s, HeadLsn=%s\n",
                 static_cast<int>(d->pageAddr), logPrtLsn(LsnOf(pageLsn), t1), logPrtLsn(d->recLsn, t2),
                 logPrtLsn(selectLsn, t3));
      }
      ReleaseLatchSpecific(&d->latch, "unknown DbBufferWriter");
      --d->latchCount;
      ++k;
    }
    bv->writerSelecting = 0;
    pkBroadcastCondition(&bv->selectingCondition);
    // 6. Nothing selected.
    if (k == 0) {
      // The cursor doesn't move on an empty pass. The count lets WriterMaySleep end the passes
      // after two such rounds.
      ++w.emptyPasses;
      bv->writerInBatch = 0;
      pkBroadcastCondition(&bv->selectingCondition);
      if (bv->fullFlushWaiting)
        CloseFullFlush(bv, &w, "DBBUFWR: Broadcasting full flush completed - no batch constructed.\n");
      continue;
    }
    // 7. Force the log, write the batch.
    w.emptyPasses = 0;
    // The next batch starts behind the last slot visited, so that pages late in the table get
    // their turn. In a table of 100 slots, 99 is followed by 0.
    bv->dpCursor = (lastVisited + 1) % size;
    TRACE(TR_DBBUFWR, "DBBUFWR: forcing Lsn %s, flushing a batch of %d page(s).\n", logPrtLsn(LsnOf(maxPageLsn), t1),
          k);
    LvmBatchEntry entries[BUF_BATCH_PAGES];
    for (int j = 0; j < k; ++j) entries[j] = bv->writeBatch[j].entry;
    pkReleaseMutex(&bv->mutex);
    // The log must be on disk before any page whose changes it describes, or a crash could leave
    // changes that recovery can't undo. One force up to the highest LSN covers the batch: pages at
    // 300, 520 and 410 need a force to 520. The mutex is free during this I/O and the write.
    if (mode == bufNormalMode) logForce(LsnOf(maxPageLsn));
    // Written in two halves where a crash test waits between them.
    int first = DbKillPointHook != nullptr && k > 1 ? k / 2 : k;
    int rc = lvmBatchWrite(LVM_DB, entries, first);
    if (rc == 0 && first < k) {
      DbKillPoint("writer-batch");
      rc = lvmBatchWrite(LVM_DB, entries + first, k - first);
    }
    // After a failed write SettleBatch must not run, since it would mark pages clean whose
    // contents may not be on disk.
    if (rc != 0) {
      OUT_DIAG("Error writing to database logical volume.~");
      pkAbort("BUF087");
    }
    pkAcquireMutex(&bv->mutex);
    // 8.
    SettleBatch(bv, k, mode);
    // Cleared only after settling, so a thread that waits for the batch to end finds the dirty
    // marks up to date.
    bv->writerInBatch = 0;
    pkBroadcastCondition(&bv->selectingCondition);
    // 9.
    if (bv->fullFlushWaiting && w.fullFlushEnd >= 0 && w.passedEnd)
      CloseFullFlush(bv, &w, "DBBUFWR: Broadcasting full flush complete.\n");
  }
  ThreadEnded(bv);
  return 0;
}

// ---------------------------------------------------------------------------
// Pre-fetch
// ---------------------------------------------------------------------------

int buf::DbBufferPreFetcher(void* /*argument*/) {
  BufVars* bv = Anchor();
  if (bv == nullptr) return 0;
  pkAcquireMutex(&bv->mutex);
  for (;;) {
    while (!bv->preFetchRequest && !bv->stopThreads) pkWaitCondition(&bv->preFetchCondition, &bv->mutex);
    if (bv->stopThreads) break;
    TRACE(TR_DBBUFPF, "DB buffer pre-fetcher running.\n");
    // Empties the queue batch by batch. Requests that arrive during a read are picked up here
    // without another wait.
    while (bv->preFetchHead != nullptr && !bv->stopThreads) {
      int n = 0;
      while (bv->preFetchHead != nullptr && n < BUF_PREFETCH_PAGES) {
        BufPreFetchReq* r = bv->preFetchHead;
        // A batch may combine several requests, and a request may be split: with room for two more
        // pages, a request of five gives two now and stays at the head with taken at 2. Pages
        // already in the pool use no room.
        while (r->taken < r->count && n < BUF_PREFETCH_PAGES) {
          uint32_t page = r->pages[r->taken++];
          if (Lookup(bv, page) != nullptr) {
            TRACE(TR_DBBUFPF, "BUF Prefetch found page %d already in pool\n", static_cast<int>(page));
            continue;
          }
          bv->preFetchBatch[n].page = page;
          bv->preFetchBatch[n].checkBit = 0;
          bv->preFetchBatch[n].unused = 0;
          bv->preFetchBatch[n].driverWord = 0;
          ++n;
        }
        if (r->taken >= r->count) {
          bv->preFetchHead = r->next;
          // bufRequestPreFetch looks at the tail to decide whether the queue is empty, so the tail
          // must not keep pointing to the request freed next.
          if (bv->preFetchHead == nullptr) bv->preFetchTail = nullptr;
          PK_FREE(r);
        }
      }
      if (n == 0) continue;
      pkReleaseMutex(&bv->mutex);
      TRACE(TR_DBBUFPF, "BUF Prefetch READING the following pages:\n");
      for (int i = 0; i < n; ++i)
        TRACE(TR_DBBUFPF, "  Database Page %d\n", static_cast<int>(bv->preFetchBatch[i].page));
      // The pages are read into the batch's own buffers, without the mutex. Frames are claimed
      // only after a successful read, so a failed one leaves no descriptor behind.
      int rc = lvmBatchReadPages(LVM_DB, bv->preFetchBatch, n, 0);
      if (rc != 0) {
        OUT_DIAG("Error reading from database logical volume.~");
        OUT_DIAG(">>>> Please get the following to development <<<");
        OUT_DIAG("Buffer Prefetcher Error reading one of the following pages:~");
        for (int i = 0; i < n; ++i) OUT_DIAG(" %d~", static_cast<int>(bv->preFetchBatch[i].page));
        OUT_DIAG("Buffer prefetcher will continue....~");
      }
      pkAcquireMutex(&bv->mutex);
      bv->reads += static_cast<uint32_t>(n);
      // Pre-fetching only saves time, so a failed read drops the batch and the thread goes on,
      // where the writer aborts. A latch that needs one of these pages later has to read it
      // itself.
      if (rc != 0) continue;
      for (int i = 0; i < n; ++i) {
        uint32_t page = bv->preFetchBatch[i].page;
        // Looked up a second time because another thread may have brought the page in, and even
        // changed it, while the read ran; the copy just read could then be older.
        if (Lookup(bv, page) != nullptr) continue;
        // A page that fails the read check is left to the latch that needs
        // it, which reads it again and reports it.
        if (ReadCheck(bv->preFetchBatch[i].buffer) != nullptr) continue;
        BufDesc* d = NewDesc(bv);
        d->pageAddr = page;
        // The descriptor is entered in the hash table before it has a frame. From here on, a
        // thread that looks the page up finds this descriptor instead of creating a second one,
        // and the exclusive latch holds it back until the contents are in place.
        HashInsert(bv, d);
        ++d->latchCount;
        AcquireLatchSpecific(&d->latch, LATCH_EXCLUSIVE, &bv->mutex, "unknown DbBufferPreFetcher");
        d->xLatched = 1;
        ++bv->buffersXlatched;
        d->working = 1;
        Scavenge(bv, d);
        std::memcpy(d->buffer, bv->preFetchBatch[i].buffer, DB_PAGE_SIZE);
        // Takes over the bit the page was written with, so that the writer's next write carries
        // the other one.
        d->checkBit = static_cast<int16_t>(bv->preFetchBatch[i].checkBit & 1);
        d->working = 0;
        d->valid = 1;
        // No one has asked for the page by latching it yet, so it goes on the cold list, not the
        // hot one.
        ListAppend(bv, BUF_COLD_LIST, d);
        ++bv->numClean;
        d->xLatched = 0;
        --bv->buffersXlatched;
        ReleaseLatchSpecific(&d->latch, "unknown DbBufferPreFetcher");
        --d->latchCount;
        // A thread waiting for a frame gets this one rather than waiting
        // for the writer while a clean frame lies on the cold list.
        if (d->latchCount == 0 && d->list == BUF_COLD_LIST && bv->lists[BUF_WAIT_LIST] != nullptr) {
          ListRemove(bv, d);
          CountClean(bv, false);
          Recycle(bv, d);
        }
      }
    }
    // The queue can still hold requests here if the inner loop ended because of stopThreads. The
    // flag is cleared under the mutex, so a request added afterwards sets it again and isn't lost.
    if (bv->preFetchHead == nullptr) {
      bv->preFetchRequest = 0;
      TRACE(TR_DBBUFPF, "DB prefetcher returning to sleep (waiting = %s)\n", bv->preFetchRequest ? "True" : "False");
    }
  }
  ThreadEnded(bv);
  return 0;
}

// A request is only a hint: a count outside 1 to BUF_PREFETCH_PAGES or a failed allocation drops
// it, and the caller gets no result. The page numbers are copied, so the caller may reuse its
// array at once. The pre-fetcher frees the request.
void bufRequestPreFetch(int count, const uint32_t* pageAddrs) {
  BufVars* bv = buf::Anchor();
  if (bv == nullptr || count < 1 || count > BUF_PREFETCH_PAGES || pageAddrs == nullptr) return;
  auto* r = static_cast<BufPreFetchReq*>(PK_ALLOC(sizeof(BufPreFetchReq)));
  if (r == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Buffer preferch request", 136);
    return;
  }
  std::memset(r, 0, sizeof(*r));
  r->count = count;
  std::memcpy(r->pages, pageAddrs, sizeof(uint32_t) * static_cast<size_t>(count));
  pkAcquireMutex(&bv->mutex);
  if (bv->preFetchTail != nullptr) {
    bv->preFetchTail->next = r;
  } else {
    bv->preFetchHead = r;
  }
  bv->preFetchTail = r;
  bv->preFetchRequest = 1;
  pkSignalCondition(&bv->preFetchCondition);
  pkReleaseMutex(&bv->mutex);
}

// ---------------------------------------------------------------------------
// Restart recovery's dirty page table
// ---------------------------------------------------------------------------

namespace {

// Needs the mutex. A descriptor created here has a page number but no frame yet, which is how
// bufScrubDirtyPages later recognizes pages that were never read in.
BufDesc* FindOrCreate(BufVars* bv, uint32_t pageAddr) {
  BufDesc* d = buf::Lookup(bv, pageAddr);
  if (d == nullptr) {
    d = buf::NewDesc(bv);
    d->pageAddr = pageAddr;
    buf::HashInsert(bv, d);
  }
  return d;
}

}  // namespace

void bufAddDirtyPage(uint32_t pageAddr, Lsn recLsn) {
  BufVars* bv = buf::Anchor();
  if (bv == nullptr) return;
  pkAcquireMutex(&bv->mutex);
  BufDesc* d = FindOrCreate(bv, pageAddr);
  BUF_ASSERT(!d->inDirtyPages, "!bufP->inDirtyPages", "BUF071");
  // The first recLsn wins, because redo has to begin at the oldest change that may be missing on
  // disk. If a page is added at 400 and again at 700, it stays at 400.
  if (!d->inRecDirtyPages) {
    d->inRecDirtyPages = 1;
    d->recLsn = recLsn;
    buf::DpInsert(bv, d);
    char text[40];
    TRACE(TR_DBBUF, "Page=%d add to recovery dirty pages table, RecLsn=%s\n", static_cast<int>(pageAddr),
          logPrtLsn(recLsn, text));
  }
  pkReleaseMutex(&bv->mutex);
}

int bufTestDirtyPage(uint32_t pageAddr, Lsn* recLsn) {
  BufVars* bv = buf::Anchor();
  if (bv == nullptr) return 0;
  pkAcquireMutex(&bv->mutex);
  BufDesc* d = buf::Lookup(bv, pageAddr);
  // Only entries made by restart recovery count; a page that is merely dirty gives 0. When nothing
  // is found, the caller's recLsn is left unchanged.
  int found = d != nullptr && d->inRecDirtyPages ? 1 : 0;
  if (found) {
    if (recLsn != nullptr) *recLsn = d->recLsn;
    char text[40];
    TRACE(TR_DBBUF, "Page=%d found in recovery dirty pages table, RecLsn=%s\n", static_cast<int>(pageAddr),
          logPrtLsn(d->recLsn, text));
  }
  pkReleaseMutex(&bv->mutex);
  return found;
}

// The page must already be in the recovery table, as both assertions demand; this method never
// creates an entry.
void bufUpdateDirtyPage(uint32_t pageAddr, Lsn recLsn) {
  BufVars* bv = buf::Anchor();
  if (bv == nullptr) return;
  pkAcquireMutex(&bv->mutex);
  BufDesc* d = buf::Lookup(bv, pageAddr);
  BUF_ASSERT(d != nullptr, "bufP != NULL", "BUF032");
  BUF_ASSERT(d->inRecDirtyPages, "bufP->inRecDirtyPages", "BUF043");
  d->recLsn = recLsn;
  char text[40];
  TRACE(TR_DBBUF, "Page=%d updated in recovery dirty pages table, NewRecLsn=%s\n", static_cast<int>(pageAddr),
        logPrtLsn(recLsn, text));
  pkReleaseMutex(&bv->mutex);
}

void bufLoadDirtyPage(const void* record, uint32_t capacity) {
  BufVars* bv = buf::Anchor();
  if (bv == nullptr || record == nullptr) return;
  const auto* r = static_cast<const unsigned char*>(record);
  uint32_t page = buf::GetLe32(r + 4);
  Lsn lsn{buf::GetLe32(r + 8), buf::GetLe32(r + 12)};
  char text[40];
  // Valid page numbers run from 0 to capacity - 1, so a record for a page equal to the capacity is
  // dropped too.
  if (page >= capacity) {
    TRACE(TR_DBBUF, "Page=%d NOT loaded from log to recovery dirty pages table; exceeds capacity=%d (RecLsn=%s)\n",
          static_cast<int>(page), static_cast<int>(capacity), logPrtLsn(lsn, text));
    return;
  }
  // Single-threaded restart analysis: no lock is needed, and taking it costs
  // nothing there.
  pkAcquireMutex(&bv->mutex);
  BufDesc* d = FindOrCreate(bv, page);
  BUF_ASSERT(!d->inDirtyPages, "!bufP->inDirtyPages", "BUF074");
  if (!d->inRecDirtyPages) {
    d->inRecDirtyPages = 1;
    buf::DpInsert(bv, d);
  }
  // Set outside the test above, so the record's recLsn also replaces the value of an existing
  // entry, unlike in bufAddDirtyPage.
  d->recLsn = lsn;
  TRACE(TR_DBBUF, "Page=%d loaded from log to recovery dirty pages table, RecLsn=%s\n", static_cast<int>(page),
        logPrtLsn(lsn, text));
  pkReleaseMutex(&bv->mutex);
}

void bufScrubDirtyPages() {
  BufVars* bv = buf::Anchor();
  if (bv == nullptr) return;
  pkAcquireMutex(&bv->mutex);
  for (int32_t i = 0; i < bv->dpTableSize; ++i) {
    BufDesc* d = bv->dpTable[i];
    if (d == nullptr) continue;
    // A page with a frame is in normal use and loses only its recovery mark. It keeps its table
    // slot if it is dirty in its own right.
    if (d->buffer != nullptr) {
      d->inRecDirtyPages = 0;
      if (!d->inDirtyPages) buf::DpRemove(bv, d);
      continue;
    }
    BUF_ASSERT(d->inRecDirtyPages, "bufP->inRecDirtyPages", "BUF015");
    d->inRecDirtyPages = 0;
    // Without a frame the descriptor existed only for the recovery table, so it leaves the table
    // and the hash before it is freed. The trace comes before FreeDesc because it still reads the
    // page number.
    buf::DpRemove(bv, d);
    buf::HashRemove(bv, d);
    TRACE(TR_DBBUF, "Page=%d scrubbed from dirty pages table.\n", static_cast<int>(d->pageAddr));
    buf::FreeDesc(bv, d);
  }
  pkReleaseMutex(&bv->mutex);
}

// ---------------------------------------------------------------------------
// Checkpoints and flushes
// ---------------------------------------------------------------------------

Lsn bufMinDirtyLsn() {
  // The head is read before the scan, so a page dirtied in between can't have an older recLsn that
  // the result would miss. It is also the result when the table is empty. With the head at 900 and
  // pages at 640 and 710, the result is 640.
  Lsn head = logHeadLsn();
  BufVars* bv = buf::Anchor();
  if (bv == nullptr) return head;
  pkAcquireMutex(&bv->mutex);
  uint64_t low = LsnV(head);
  for (int32_t i = 0; i < bv->dpTableSize; ++i) {
    BufDesc* d = bv->dpTable[i];
    if (d != nullptr && LsnV(d->recLsn) < low) low = LsnV(d->recLsn);
  }
  pkReleaseMutex(&bv->mutex);
  return LsnOf(low);
}

void bufCheckpoint() {
  BufVars* bv = buf::Anchor();
  if (bv == nullptr) return;
  pkAcquireMutex(&bv->mutex);
  // Adding one leaves pages tagged with the previous id time until the next checkpoint; the writer
  // has to write only the older ones before this checkpoint is complete.
  ++bv->ckptId;
  buf::WakeWriter(bv);
  for (int32_t i = 0; i < bv->dpTableSize; ++i) {
    BufDesc* d = bv->dpTable[i];
    // Temporary pages get no record, so restart recovery won't put them in its table.
    if (d == nullptr || d->temp) continue;
    unsigned char record[BUF_DIRTY_PAGE_RECORD_SIZE] = {};
    record[0] = BUF_DIRTY_PAGE_RECORD_TYPE;
    buf::PutLe32(record + 4, d->pageAddr);
    buf::PutLe32(record + 8, d->recLsn.lo);
    buf::PutLe32(record + 12, d->recLsn.hi);
    // The mutex is free during the log write. The record is a copy on the stack, the descriptor
    // isn't used again, and the loop reads the table slot and the table size afresh after locking.
    pkReleaseMutex(&bv->mutex);
    Lsn lsn{};
    logWrite(LOG_OWNER_DB, record, BUF_DIRTY_PAGE_RECORD_SIZE, &lsn);
    pkAcquireMutex(&bv->mutex);
  }
  pkReleaseMutex(&bv->mutex);
}

void bufHardFlush() {
  BufVars* bv = buf::Anchor();
  if (bv == nullptr) return;
  pkAcquireMutex(&bv->mutex);
  // Adding two makes every page tagged so far too old: going from 7 to 9, even a page tagged 7
  // falls below the limit of 8. The method only wakes the writer and doesn't wait for the pages.
  bv->ckptId += 2;
  buf::WakeWriter(bv);
  pkReleaseMutex(&bv->mutex);
}

void bufFlushUnlatched(Lsn lsn) {
  BufVars* bv = buf::Anchor();
  if (bv == nullptr) return;
  pkAcquireMutex(&bv->mutex);
  // If another full flush is under way, the method returns at once instead of queueing behind it,
  // as that flush may wait for a latch this caller holds.
  if (bv->fullFlushWaiting) {
    pkReleaseMutex(&bv->mutex);
    return;
  }
  AcquireXLatch(&bv->fullFlushLatch, &bv->mutex);
  BUF_ASSERT(!bv->fullFlushWaiting, "!BUFV->fullFlushWaiting", "BUF042");
  bv->ckptId += 2;
  bv->fullFlushLsn = lsn;
  bv->fullFlushWaiting = 1;
  // Makes the writer pass over latched pages, so on return some pages up to the given LSN may
  // still be dirty.
  bv->fullFlushSkipsLatched = 1;
  buf::WakeWriter(bv);
  while (bv->fullFlushWaiting && !bv->stopThreads) pkWaitCondition(&bv->fullFlushCondition, &bv->mutex);
  // Cleared before the flush latch is released; otherwise the next bufFullFlush would pass over
  // latched pages as well.
  bv->fullFlushSkipsLatched = 0;
  bv->fullFlushLsn = Lsn{0, 0};
  ReleaseXLatch(&bv->fullFlushLatch);
  pkReleaseMutex(&bv->mutex);
}

// The caller must hold no exclusive page latch: this flush waits for the latches of the pages it
// writes, so the writer would wait for the caller and the caller for the writer. bufFlushUnlatched
// is the variant for callers that may hold latches.
void bufFullFlush(Lsn lsn) {
  BufVars* bv = buf::Anchor();
  if (bv == nullptr) return;
  pkAcquireMutex(&bv->mutex);
  // Lets one flush in at a time, since fullFlushLsn and fullFlushWaiting describe a single flush.
  // The latch is held until the wait below is over, which also ends when the threads are told to
  // stop.
  AcquireXLatch(&bv->fullFlushLatch, &bv->mutex);
  BUF_ASSERT(!bv->fullFlushWaiting, "!BUFV->fullFlushWaiting", "BUF042");
  bv->ckptId += 2;
  bv->fullFlushLsn = lsn;
  bv->fullFlushWaiting = 1;
  buf::WakeWriter(bv);
  while (bv->fullFlushWaiting && !bv->stopThreads) pkWaitCondition(&bv->fullFlushCondition, &bv->mutex);
  bv->fullFlushLsn = Lsn{0, 0};
  ReleaseXLatch(&bv->fullFlushLatch);
  pkReleaseMutex(&bv->mutex);
}
