// Recovery log reduce: shrinking a mounted log by whole 4 MB partitions. The
// segments in slots above the new end are copied page for page into empty
// slots below it that were reserved for them, the segment table is switched
// and the old slot cleared; then the LOG volume is cut. Every step is in the
// restart record, so that start-up finishes or undoes a reduce that a crash
// interrupted (LogRecoverFromReduce). See database/README.md, "Recovery log".
#include <cstring>

#include "database/log_int.h"
#include "database/lvm.h"
#include "database/lvm_io.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tr.h"

namespace {

// The result may be null. logReduce and LogRecoverFromReduce test for that; the helpers and the
// mover thread run only after one of them has, so they use the pointer without a test.
LogVars* Anchor() { return static_cast<LogVars*>(pkGetAnchor(5)); }

constexpr int kMoveBufferBytes = LOG_BATCH_PAGES * LOG_PAGE_SIZE;  // 256 KB
const char* const kLatchUser = "unknown LogReduce";

// One running reduce, shared by the mover thread and the process callbacks. It owns newTable and
// moveBuffer, so FreeCtl releases all three. The callbacks get the same pointer, so it must
// outlive the process entry.
struct ReduceCtl {
  int32_t processId;
  // oldSize and newCapacity count segments of 1 MB, not partitions; a partition is four of them,
  // hence the n / 4 in the volume manager calls.
  int32_t oldSize;
  int32_t newCapacity;
  int32_t moved;
  int32_t toMove;
  // Set by LogCancelReduce and polled by the mover thread. Nothing sets it back to 0, so a cancel
  // holds until the reduce ends.
  int32_t cancel;
  // Allocated before the reduce begins, so that the commit cannot fail for lack of memory once the
  // volume is cut. It must be set to null when it becomes the live table, or FreeCtl would free
  // that table.
  LogSegEntry* newTable;
  unsigned char* moveBuffer;
};

// Without a hook this gives 0. Only the "reduce.copy" caller acts on the result, as if a write had
// failed; at the two phase points it is ignored.
int Fault(LogVars* logv, const char* point) { return logv->faultHook != nullptr ? logv->faultHook(point) : 0; }

void LockLog(LogVars* logv) {
  pkAcquireMutex(&logv->mutex);
  AcquireLatchSpecific(&logv->logLatch, LATCH_EXCLUSIVE, &logv->mutex, kLatchUser);
}

void UnlockLog(LogVars* logv) {
  ReleaseLatchSpecific(&logv->logLatch, kLatchUser);
  pkReleaseMutex(&logv->mutex);
}

// Counting also changes the table: reserved slots turn back into empty ones. Commit and abort both
// rely on this to drop whatever reservations the reduce has left, so it must not be called while
// segments are still to be moved.
int CountEmpty(LogVars* logv) {
  int empty = 0;
  for (int i = 0; i < logv->SegTableSize; i++) {
    if (logv->segTable[i].state == LOG_SEG_RSRVD) logv->segTable[i].state = LOG_SEG_EMPTY;
    if (logv->segTable[i].state == LOG_SEG_EMPTY) empty++;
  }
  return empty;
}

// Mutex held.
void ResetMove(LogVars* logv) {
  logv->restart.MovePhase = 0;
  logv->restart.SourceSeg = -1;
  logv->restart.TargetSeg = -1;
  LogUpdateRestartRecord();
}

// Writes one empty page over the first page of `slot`, so that the slot reads
// as empty at the next mount: 0 or the volume manager's error.
int ClearSegment(int slot) {
  unsigned char* page = static_cast<unsigned char*>(pkAllocPage());
  if (page == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Page Buffer", LOG_PAGE_SIZE);
    return -1;
  }
  // Only the first page needs writing, because SlotStateOnVolume judges a slot by the Lsn on its
  // first page alone. Slot 10 is cleared by writing page 2560.
  LogInitEmptyPage(page);
  int rc = lvmWrite(LVM_LOG, static_cast<uint32_t>(slot) * LOG_SEGMENT_PAGES, page, 0);
  pkFreePage(page);
  return rc;
}

// Mutex and latch held.
void AbortReduction(LogVars* logv) {
  lvmAbortReduce(LVM_LOG);
  // Segments already moved stay in their new slots. Their old slots are still marked reserved, so
  // the recount makes them empty again and no move has to be reversed.
  logv->EmptySegs = CountEmpty(logv);
  // Equal capacities in the record mean that no reduce is under way; logReduce refuses to start
  // until they match.
  logv->restart.NewCapacity = logv->restart.Capacity;
  TRACE(TR_LOGRESIZE, "Log Reduce: updating restart record to abnort reduce.\n");
  LogUpdateRestartRecord();
  TRACE(TR_LOGRESIZE, "Log Reduce: aborted.\n");
}

// Mutex and latch held. `newTable` becomes the segment table on success.
int CommitReduction(LogVars* logv, LogSegEntry* newTable) {
  int32_t n = logv->restart.NewCapacity;
  TRACE(TR_LOGRESIZE, "Log Reduce: reducing log volume to %d LVM partitions.\n", n / 4);
  // The volume is cut before the record gets its new capacity. After a crash between the two,
  // start-up finds a volume that already has the new size and has only the record left to finish.
  // On an error nothing in memory has changed and newTable still belongs to the caller.
  int rc = lvmCommitReduce(LVM_LOG, n / 4);
  if (rc != 0) {
    OUT_DIAG("Received error %d from lvmCommitReduce.~", rc);
    return 23;
  }
  // Only the first n entries are kept. The slots above must hold no segment by now, since their
  // entries are lost with the old table.
  std::memcpy(newTable, logv->segTable, sizeof(LogSegEntry) * static_cast<size_t>(n));
  PK_FREE(logv->segTable);
  logv->segTable = newTable;
  logv->SegTableSize = n;
  // This has to follow the change of SegTableSize, or the count would run past the end of the
  // shorter table.
  logv->EmptySegs = CountEmpty(logv);
  // The high-water mark starts again from the present use, as the earlier peak belongs to the
  // larger log.
  logv->MaxPagesUsed = logv->PagesInUse;
  logv->restart.ResizeDate = static_cast<uint32_t>(pkNow());
  logv->restart.Capacity = n;
  TRACE(TR_LOGRESIZE, "Log Reduce: updating restart record to commit reduce.\n");
  LogUpdateRestartRecord();
  TRACE(TR_LOGRESIZE, "Log Reduce: committed.\n");
  return 0;
}

// Copies slot `source` to slot `target` in batches of 64 pages (latch held,
// mutex not): 0, 22 on an I/O error, 1 when cancelled.
int CopySegment(ReduceCtl* ctl, int source, int target) {
  LvmBatchEntry entries[LOG_BATCH_PAGES];
  for (int batch = 0; batch < LOG_SEGMENT_PAGES / LOG_BATCH_PAGES; batch++) {
    // Cancel is looked at once per batch, so at most 256 KB more is copied after the request. The
    // caller must then clear the target, which may be partly written.
    if (ctl->cancel) return 1;
    for (int k = 0; k < LOG_BATCH_PAGES; k++) {
      entries[k] = LvmBatchEntry{};
      // With 256 pages to a segment, source 10 and batch 1 start at page 10 * 256 + 64 = 2624.
      // Each entry gets its own 4 KB piece of the move buffer.
      entries[k].page = static_cast<uint32_t>(source * LOG_SEGMENT_PAGES + batch * LOG_BATCH_PAGES + k);
      entries[k].buffer = ctl->moveBuffer + static_cast<size_t>(k) * LOG_PAGE_SIZE;
    }
    int rc = lvmBatchReadPages(LVM_LOG, entries, LOG_BATCH_PAGES, 0);
    if (rc != 0) {
      OUT_DIAG("Error %d reading from recovery log.~", rc);
      return 22;
    }
    // The entries of the read serve for the write as well: the buffers stay, the page numbers now
    // point into the target slot, and the check bit left by the read is inverted.
    for (int k = 0; k < LOG_BATCH_PAGES; k++) {
      entries[k].page = static_cast<uint32_t>(target * LOG_SEGMENT_PAGES + batch * LOG_BATCH_PAGES + k);
      entries[k].checkBit = static_cast<uint16_t>(entries[k].checkBit ^ 1);
      entries[k].unused = 0;
    }
    rc = lvmBatchWrite(LVM_LOG, entries, LOG_BATCH_PAGES);
    if (rc != 0) {
      OUT_DIAG("Error %d writing to recovery log.~", rc);
      return 22;
    }
    if (Fault(Anchor(), "reduce.copy") != 0) {
      OUT_DIAG("Error %d writing to recovery log.~", -1);
      return 22;
    }
  }
  return 0;
}

// Moves every segment above the reduce line: 0 (also when cancelled), 22 or
// 23. Called and returns with the mutex and the latch held.
int MoveSegments(LogVars* logv, ReduceCtl* ctl) {
  int n = ctl->newCapacity;
  for (int i = n; i < ctl->oldSize; i++) {
    if (logv->segTable[i].state != LOG_SEG_INUSE) continue;
    int j = -1;
    // The lowest reserved slot is taken. logReduce reserved one for each segment to be moved, so
    // finding none means that the table and the plan disagree.
    for (int k = 0; k < n && j < 0; k++) {
      if (logv->segTable[k].state == LOG_SEG_RSRVD) j = k;
    }
    if (j < 0) {
      OUT_DIAG("No reserved segment found below reduce line.~");
      return 23;
    }
    if (TR_ENABLED(TR_LOGRESIZE)) {
      char text[64];
      TrPrintf(__FILE__, __LINE__, "Log Reduce: Source segment %d will be moved to target segment %d, BaseLsn=%s.\n",
               i, j, logPrtLsn(logv->segTable[i].BaseLsn, text));
    }
    // The record must name the target before the first page is copied. A crash during the copy
    // then leaves phase 1, and start-up clears the target while the source stays valid.
    logv->restart.MovePhase = 1;
    logv->restart.SourceSeg = i;
    logv->restart.TargetSeg = j;
    LogUpdateRestartRecord();
    Fault(logv, "reduce.phase1");
    // The mutex is let go for the disk work, so that callers needing only the mutex, such as
    // logCheckDelay, can go on. The exclusive latch stays held and keeps truncation and
    // reservation out while the segment is in two places.
    pkReleaseMutex(&logv->mutex);
    int rc = CopySegment(ctl, i, j);
    // The flag is tested again because a cancel may arrive after the last batch. Even a complete
    // copy is then given up, as the source is still the valid one.
    if (rc != 0 || ctl->cancel) {
      // The target may hold part of the copy: clear it before the move is
      // forgotten, so that no two slots carry the same segment.
      int cleared = ClearSegment(j);
      if (cleared != 0) OUT_DIAG("Error %d writing to recovery log.~", cleared);
      pkAcquireMutex(&logv->mutex);
      ResetMove(logv);
      // A cancel is no error: the 1 from CopySegment becomes 0, and the mover thread finds the
      // cancel by testing the flag itself.
      return rc == 22 ? 22 : 0;
    }
    pkAcquireMutex(&logv->mutex);
    // Phase 2 turns the move round: the copy is complete, so from here a crash makes start-up
    // clear the source and keep the target. It must not be recorded before CopySegment has
    // succeeded.
    logv->restart.MovePhase = 2;
    LogUpdateRestartRecord();
    logv->segTable[j].BaseLsn = logv->segTable[i].BaseLsn;
    logv->segTable[j].state = LOG_SEG_INUSE;
    logv->segTable[i].BaseLsn = HiLo64{0, 0};
    // The source is marked reserved and not empty, so that it does not count as free room above
    // the line, which is about to be cut off.
    logv->segTable[i].state = LOG_SEG_RSRVD;
    Fault(logv, "reduce.phase2");
    // Both locks are dropped between moves, and the thread yields, so that waiting log work gets a
    // turn instead of standing still for the whole reduce.
    UnlockLog(logv);
    pkYieldThread();
    rc = ClearSegment(i);
    if (rc != 0) {
      OUT_DIAG("Error %d writing to recovery log.~", rc);
      // Going on would leave the same segment in two slots. The record still shows phase 2, so the
      // next start-up clears the source.
      pkAbort("LOGRDU001");
    }
    ctl->moved++;
    if (ctl->moved % 4 == 0) outMsgf(311, ctl->moved, ctl->toMove);
    LockLog(logv);
    // The move is forgotten only after the source has been cleared on the volume; before that the
    // record is the one thing that tells which copy is stale.
    ResetMove(logv);
    if (ctl->cancel) return 0;
  }
  return 0;
}

// Accepts null and a partly filled block. Call it after procEndProcess, never before.
void FreeCtl(ReduceCtl* ctl) {
  if (ctl == nullptr) return;
  if (ctl->moveBuffer != nullptr) PK_FREE(ctl->moveBuffer);
  if (ctl->newTable != nullptr) PK_FREE(ctl->newTable);
  PK_FREE(ctl);
}

// Ends in one of three ways: given up, committed, or commit failed. In each, ResizeLocked is
// cleared under the locks, the process is ended with 1 for success or 0, and the control block is
// freed last.
int LogReduceMoveThread(void* argument) {
  ReduceCtl* ctl = static_cast<ReduceCtl*>(argument);
  LogVars* logv = Anchor();
  LockLog(logv);
  int rc = MoveSegments(logv, ctl);
  int32_t process = ctl->processId;
  // This is the last look at the cancel flag. A cancel that comes later has no effect, because
  // CommitReduction does not test it.
  if (rc != 0 || ctl->cancel) {
    if (rc == 0) outMsgf(313);
    AbortReduction(logv);
    logv->ResizeLocked = 0;
    UnlockLog(logv);
    procEndProcess(process, 0);  // its callbacks still read the control block
    FreeCtl(ctl);
    return 0;
  }
  rc = CommitReduction(logv, ctl->newTable);
  if (rc == 0) {
    ctl->newTable = nullptr;  // installed
    logv->ResizeLocked = 0;
    UnlockLog(logv);
    procEndProcess(process, 1);
    FreeCtl(ctl);
    outMsgf(2270);
    return 0;
  }
  AbortReduction(logv);
  logv->ResizeLocked = 0;
  UnlockLog(logv);
  procEndProcess(process, 0);
  FreeCtl(ctl);
  return 0;
}

// While a cancel is pending the status is message 310; otherwise it gives the segments moved and
// the number planned. A number that does not match leaves the status untouched.
int LogQueryReduce(int32_t number, void* userData, char* status) {
  ReduceCtl* ctl = static_cast<ReduceCtl*>(userData);
  if (ctl->processId != number) {
    OUT_DIAG("Querying reduce log process %d; process id passed = %d.~", ctl->processId, number);
    return 0;
  }
  char text[OUT_MAX_MESSAGE + 1];
  if (ctl->cancel)
    outFmtMsgf(text, 310);
  else
    outFmtMsgf(text, 312, ctl->moved, ctl->toMove);
  std::snprintf(status, PROC_STATUS_SIZE, "%s", text);
  return 0;
}

// Progress is given in bytes at 1 MB per segment: three moved segments give 3 << 20 = 3145728. The
// item count is always 0.
int LogQueryReduceCounts(int32_t number, void* userData, int32_t* items, HiLo64* bytes) {
  ReduceCtl* ctl = static_cast<ReduceCtl*>(userData);
  if (ctl->processId != number) {
    OUT_DIAG("Querying reduce log process %d; process id passed = %d.~", ctl->processId, number);
    return 0;
  }
  *items = 0;
  *bytes = MakeLsn(static_cast<uint64_t>(ctl->moved) << 20);
  return 0;
}

// Only leaves a request. The mover thread notices it at its next batch or after its current move,
// and does the clearing up itself.
int LogCancelReduce(int32_t number, void* userData, const char*) {
  ReduceCtl* ctl = static_cast<ReduceCtl*>(userData);
  if (ctl->processId != number) {
    OUT_DIAG("Cancelling reduce log process %d; process id passed = %d.~", ctl->processId, number);
    return 0;
  }
  ctl->cancel = 1;
  return 0;
}

// The state of `slot` as the segment table build would find it.
int SlotStateOnVolume(LogVars* logv, int slot, int* state) {
  unsigned char* page = static_cast<unsigned char*>(pkAllocPage());
  if (page == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Page Buffer", LOG_PAGE_SIZE);
    return -1;
  }
  uint16_t checkBit = 0;
  int rc = lvmRead(LVM_LOG, static_cast<uint32_t>(slot) * LOG_SEGMENT_PAGES, page, &checkBit);
  if (rc == 0) {
    // Rounding down to 1 MB gives the base of the segment the page belongs to, for example
    // 0x3401000 gives 0x3400000. A base of 0, or one below the recorded truncation base, counts as
    // empty, so leftovers of truncated segments do not block a reduce.
    uint64_t base = LsnValue(LogHdr(page)->pageLsn) & ~uint64_t{0xFFFFF};
    *state = base != 0 && base >= LsnValue(logv->restart.TruncBaseLsn) ? LOG_SEG_INUSE : LOG_SEG_EMPTY;
  } else {
    OUT_DIAG("Error %d reading from recovery log.~", rc);
  }
  pkFreePage(page);
  return rc == 0 ? 0 : -1;
}

}  // namespace

// Checks the request, then either commits at once when nothing lies above the new end, or starts
// the mover thread. A 0 with a nonzero processId means that the reduce is still running; a 0 with
// processId 0 means that it is done.
int logReduce(int32_t megabytes, int32_t* processId) {
  *processId = 0;
  LogVars* logv = Anchor();
  if (logv == nullptr) return 11;
  if (megabytes <= 0) return 11;
  // Rounded up to whole 4 MB partitions: a request for 5 gives 8 / 4 * 4 = 8 segments.
  int32_t decrement = (megabytes + 3) / 4 * 4;
  LockLog(logv);
  LogRestartRecord& r = logv->restart;
  if (logv->ResizeLocked) {
    UnlockLog(logv);
    return 12;
  }
  if (r.Capacity != r.NewCapacity) {
    OUT_DIAG("Capacity mismatch in log restart record; Capacity=%d, NewCapacity=%d.~", r.Capacity, r.NewCapacity);
    UnlockLog(logv);
    return 23;
  }
  int32_t s = lvmQueryAssigned(LVM_LOG) / LOG_SEGMENT_PAGES;
  if (s != r.Capacity || logv->SegTableSize != r.Capacity) {
    OUT_DIAG("Log size mismatch; LVM size = %d, expected size = %d.~", s, r.Capacity);
    UnlockLog(logv);
    return 23;
  }
  int32_t n = s - decrement;
  if (decrement > s || n <= 3) {
    UnlockLog(logv);
    return 11;
  }
  int belowEmpty = 0, toMove = 0, aboveEmpty = 0;
  for (int i = 0; i < s; i++) {
    int state = logv->segTable[i].state;
    // Outside a reduce each slot is either empty or in use, so a reserved slot here is refused as
    // well.
    if (state != LOG_SEG_EMPTY && state != LOG_SEG_INUSE) {
      OUT_DIAG("Segment %d state (%d) unexpected.~", i, state);
      UnlockLog(logv);
      return 11;
    }
    if (i < n && state == LOG_SEG_EMPTY) belowEmpty++;
    if (i >= n && state == LOG_SEG_INUSE) toMove++;
    if (i >= n && state == LOG_SEG_EMPTY) aboveEmpty++;
  }
  TRACE(TR_LOGRESIZE, "Log Reduce: %d empty log segments below reduce line.\n", belowEmpty);
  TRACE(TR_LOGRESIZE, "Log Reduce: %d log segments must be moved for reduction, %d empty segments above reduce line.\n",
        toMove, aboveEmpty);
  if (belowEmpty + aboveEmpty != logv->EmptySegs) {
    OUT_DIAG("Below empties (%d) + above empties (%d) not equal to total empties (%d).\n", belowEmpty, aboveEmpty,
             logv->EmptySegs);
    UnlockLog(logv);
    return 11;
  }
  if (belowEmpty < toMove) {
    UnlockLog(logv);
    return 11;
  }
  // The pages reserved, rounded up to segments, plus the two that logReserveKeeping also holds
  // back: 600 reserved pages give 3 + 2 = 5.
  int32_t minimum = (logv->PagesReserved + 255) / 256 + 2;
  if (logv->EmptySegs < minimum) {
    OUT_DIAG("Too few empty segments in reserve; Empty=%d, MinEmpty=%d.~", logv->EmptySegs, minimum);
    UnlockLog(logv);
    return 23;
  }
  // Both the empties above the line and the targets of the moves are used up. With 20 empty, 6
  // above and 5 to move, 9 are left, and these must still cover the minimum.
  if (logv->EmptySegs - aboveEmpty - toMove < minimum) {
    UnlockLog(logv);
    return 11;
  }
  size_t tableBytes = sizeof(LogSegEntry) * static_cast<size_t>(n);
  LogSegEntry* newTable = static_cast<LogSegEntry*>(PK_ALLOC(tableBytes));
  if (newTable == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "New Segment Table", static_cast<int>(tableBytes));
    UnlockLog(logv);
    return 20;
  }
  logv->ResizeLocked = 1;
  TRACE(TR_LOGRESIZE, "Log Reduce: Beginning LVM reduce, newPartitions=%d.\n", n / 4);
  int rc = lvmBeginReduce(LVM_LOG, n / 4);
  if (rc != 0) {
    logv->ResizeLocked = 0;
    UnlockLog(logv);
    PK_FREE(newTable);
    if (rc >= 41 && rc <= 46) return 12;
    OUT_DIAG("Received error %d from lvmBeginReduce.~", rc);
    return 23;
  }
  // From this record on a crash is handled by LogRecoverFromReduce. It is written before any
  // segment moves, so the new end is known whenever a move is found.
  r.NewCapacity = n;
  TRACE(TR_LOGRESIZE, "Log Reduce: updating restart record, newCapacity=%d, capacity=%d (decrement=%d).\n", n,
        r.Capacity, decrement);
  LogUpdateRestartRecord();
  if (toMove == 0) {
    for (int i = n; i < s; i++) {
      if (logv->segTable[i].state != LOG_SEG_EMPTY) {
        OUT_DIAG("Segment %d above reduction line is not in empty state (state=%d).~", i, logv->segTable[i].state);
        AbortReduction(logv);
        logv->ResizeLocked = 0;
        UnlockLog(logv);
        PK_FREE(newTable);
        return 23;
      }
    }
    rc = CommitReduction(logv, newTable);
    if (rc != 0) {
      AbortReduction(logv);
      PK_FREE(newTable);
    }
    logv->ResizeLocked = 0;
    UnlockLog(logv);
    // The caller reports the reduction done at once (2270).
    return rc;
  }
  // Taken off at once, so that logReserve no longer counts on these slots while the move runs. An
  // abort gets the figure back by counting the table again.
  logv->EmptySegs -= aboveEmpty + toMove;
  int marked = 0;
  for (int i = 0; i < n && marked < toMove; i++) {
    if (logv->segTable[i].state == LOG_SEG_EMPTY) {
      logv->segTable[i].state = LOG_SEG_RSRVD;
      marked++;
    }
  }
  for (int i = n; i < s; i++) {
    if (logv->segTable[i].state == LOG_SEG_EMPTY) logv->segTable[i].state = LOG_SEG_RSRVD;
  }
  ReduceCtl* ctl = static_cast<ReduceCtl*>(PK_ALLOC(sizeof(ReduceCtl)));
  unsigned char* moveBuffer = static_cast<unsigned char*>(PK_ALLOC(kMoveBufferBytes));
  int failure = 0;
  // The control block has not taken over newTable yet, so it is freed here by hand. ctl is set to
  // null to keep the cleanup below from touching it.
  if (ctl == nullptr || moveBuffer == nullptr) {
    outMsgf(132, __FILE__, __LINE__, ctl == nullptr ? "ReduceCtl" : "Move Buffer",
            ctl == nullptr ? static_cast<int>(sizeof(ReduceCtl)) : kMoveBufferBytes);
    if (ctl != nullptr) PK_FREE(ctl);
    if (moveBuffer != nullptr) PK_FREE(moveBuffer);
    ctl = nullptr;
    PK_FREE(newTable);
    failure = 20;
  } else {
    *ctl = ReduceCtl{0, s, n, 0, toMove, 0, newTable, moveBuffer};
    int32_t number = 0;
    if (procBeginProcess("REDUCE LOG", ctl, LogQueryReduce, LogCancelReduce, LogQueryReduceCounts, &number,
                         "Reduce Log", nullptr) != 0) {
      failure = 20;
    } else {
      // The number must be in place before the thread starts, because the thread ends the process
      // by it and the callbacks compare against it.
      ctl->processId = number;
      int thread = 0;
      // The new thread waits in LockLog until this function unlocks, so it cannot move or free
      // anything while the start is still being settled.
      if (pkBeginNamedThread(LogReduceMoveThread, ctl, nullptr, &thread, "LogReduceMoveThread") != 0) {
        OUT_DIAG("Unable to begin log reduce segment mover thread.~");
        procEndProcess(number, 0);
        failure = 21;
      } else {
        pkDetachThread(thread);
        *processId = number;
      }
    }
    if (failure != 0) FreeCtl(ctl);
  }
  if (failure != 0) {
    // Besides the volume and the record, this turns the reserved slots back to empty and restores
    // EmptySegs.
    AbortReduction(logv);
    logv->ResizeLocked = 0;
    *processId = 0;
  }
  UnlockLog(logv);
  return failure;
}

// Settles a half-done move first, then decides by what is on the volume: a segment left above the
// new end rolls the reduce back, none lets it finish. Returns 0 for both outcomes and -1 when the
// state cannot be settled.
int LogRecoverFromReduce() {
  LogVars* logv = Anchor();
  if (logv == nullptr) return -1;
  TRACE(TR_LOGRESIZE, "Recovering from Log Reduce.\n");
  // Start-up runs alone: the volume is read and written without the mutex,
  // which is taken for the restart record writes only.
  LogRestartRecord& r = logv->restart;
  if (r.MovePhase == 1 || r.MovePhase == 2) {
    int slot;
    if (r.MovePhase == 1) {
      TRACE(TR_LOGRESIZE, "Recovering from in-flight segment move.\n");
      // The target may hold the first pages of the copy, with the segment's
      // own Lsns: clear it so that only the source carries the segment.
      slot = r.TargetSeg;
    } else {
      TRACE(TR_LOGRESIZE, "Committing prepared segment move (source=%d, target=%d).\n", r.SourceSeg, r.TargetSeg);
      slot = r.SourceSeg;
    }
    if (slot < 0 || slot >= r.Capacity) {
      OUT_DIAG("Residual segment move operation present; Source Seg = %d, Target Seg = %d.~", r.SourceSeg,
               r.TargetSeg);
      return -1;
    }
    // Clearing can be repeated without harm. The phase is reset only afterwards, so a crash in
    // between makes the next start-up clear the same slot again.
    int rc = ClearSegment(slot);
    if (rc != 0) {
      OUT_DIAG("Error %d writing to recovery log.~", rc);
      return -1;
    }
    pkAcquireMutex(&logv->mutex);
    ResetMove(logv);
    pkReleaseMutex(&logv->mutex);
  } else if (r.MovePhase != 0) {
    OUT_DIAG("Unexpected restart move phase - %d.~", r.MovePhase);
    return -1;
  }
  int32_t volumeSegs = lvmQueryAssigned(LVM_LOG) / LOG_SEGMENT_PAGES;
  bool remaining = false;
  // Slots the volume no longer has were all moved before it was cut.
  for (int i = r.NewCapacity; i < r.Capacity && i < volumeSegs && !remaining; i++) {
    int state = LOG_SEG_EMPTY;
    if (SlotStateOnVolume(logv, i, &state) != 0) return -1;
    remaining = state == LOG_SEG_INUSE;
  }
  if (remaining) {
    TRACE(TR_LOGRESIZE, "Rolling back log reduce: lvmSize=%d, restartRec=%d.\n", volumeSegs, r.Capacity);
    if (volumeSegs != r.Capacity) {
      OUT_DIAG("Log size mismatch: Lvm=%d, Log=%d.~", volumeSegs, r.Capacity);
      return -1;
    }
    TRACE(TR_LOGRESIZE, "Resetting restart record.\n");
    pkAcquireMutex(&logv->mutex);
    // Moves that were completed stay as they are; only the intended size is withdrawn. This needs
    // a volume that still has its full size, hence the check before it.
    r.NewCapacity = r.Capacity;
    LogUpdateRestartRecord();
    pkReleaseMutex(&logv->mutex);
    return 0;
  }
  TRACE(TR_LOGRESIZE, "Commit log reduce: resizing log to newCapacity=%d (capacity was %d).\n", r.NewCapacity,
        r.Capacity);
  // With Capacity 40 and NewCapacity 32, a volume of 32 segments was cut before the crash, so only
  // the record is updated. A volume of 40 is cut here first.
  if (volumeSegs != r.NewCapacity) {
    int rc = lvmBeginReduce(LVM_LOG, r.NewCapacity / 4);
    if (rc != 0) {
      OUT_DIAG("Error %d from lvmBeginReduce.~", rc);
      return -1;
    }
    rc = lvmCommitReduce(LVM_LOG, r.NewCapacity / 4);
    if (rc != 0) {
      OUT_DIAG("Error %d from lvmCommitReduce.~", rc);
      return -1;
    }
  }
  pkAcquireMutex(&logv->mutex);
  r.ResizeDate = static_cast<uint32_t>(pkNow());
  r.Capacity = r.NewCapacity;
  LogUpdateRestartRecord();
  pkReleaseMutex(&logv->mutex);
  outMsgf(2270);
  return 0;
}
