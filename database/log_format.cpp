// Recovery log format and extend: empty pages over the LOG volume, the first
// page of a new log, the restart after a given Lsn, the background format,
// the "EXTEND LOG" process and the roll-back of an extend that a crash
// interrupted.
#include <cstring>

#include "database/log_int.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tr.h"
#include "database/lvm_io.h"

namespace {

// One segment is 1 MB, so below a number of megabytes is also a number of segments. A slot is the
// position of a segment in the volume, counted from 0.
constexpr uint64_t kSegmentBytes = uint64_t{1} << 20;
constexpr int kFormatBufferBytes = LOG_BATCH_PAGES * LOG_PAGE_SIZE;
// Four segments make one volume manager partition, which is why capacities are divided by 4 before
// they go to the lvm calls.
constexpr int kMinSegments = 4;

// A message to the process's output stream, or to the console without one.
#define LOG_STREAM_MSG(stream, ...) \
  ((stream) != nullptr ? outTextf((stream), __VA_ARGS__) : outMsgf(__VA_ARGS__))

// Fires the test hook of the anchor at a named point: non-zero fails there.
int FaultAt(const char* point) {
  LogVars* logv = LogAnchor();
  // Without a mounted log or an installed hook the answer is 0, so the named points do nothing in
  // normal running.
  if (logv == nullptr || logv->faultHook == nullptr) return 0;
  return logv->faultHook(point);
}

// Reads the flag under the same mutex that logFormatCancel holds to set it, because the format
// runs on another thread than the cancel.
bool FormatCancelled(LogFormatDesc* handle) {
  pkAcquireMutex(&handle->mutex);
  bool cancelled = handle->cancel != 0;
  pkReleaseMutex(&handle->mutex);
  return cancelled;
}

// Always fills the whole batch buffer, even when fewer pages will be written. The pages are built
// without a volume address, so one filled buffer serves for any position in the log.
void FillEmptyPages(unsigned char* buffer) {
  for (int i = 0; i < LOG_BATCH_PAGES; ++i) LogInitEmptyPage(buffer + i * LOG_PAGE_SIZE);
}

// Writes `count` (1..64) pages of `buffer` from volume page `first`.
int WriteBatch(uint32_t first, int count, unsigned char* buffer) {
  LvmBatchEntry entries[LOG_BATCH_PAGES];
  for (int i = 0; i < count; ++i) {
    entries[i] = LvmBatchEntry{};
    entries[i].page = first + static_cast<uint32_t>(i);
    entries[i].buffer = buffer + i * LOG_PAGE_SIZE;
    entries[i].checkBit = 0;
  }
  return lvmBatchWrite(LVM_LOG, entries, count);
}

// Writes the same buffer again for each batch and moves only the volume page. With batches of 64,
// a count of 150 goes out as 64, 64 and 22 pages. A count of 0 writes nothing and succeeds; the
// first failing batch ends the run, and the batches before it stay written.
int WriteEmptyRange(uint32_t first, int count, unsigned char* buffer) {
  while (count > 0) {
    int n = count < LOG_BATCH_PAGES ? count : LOG_BATCH_PAGES;
    int rc = WriteBatch(first, n, buffer);
    if (rc != 0) {
      OUT_DIAG("Error %d formatting recovery log.~", rc);
      return -1;
    }
    first += static_cast<uint32_t>(n);
    count -= n;
  }
  return 0;
}

// Builds the restart record of a newly formatted log of `segments` segments. The caller writes it
// to the volume.
void FreshRestartRecord(LogRestartRecord* rr, int32_t segments) {
  // Fields not set below are stored as zero rather than as whatever was on the stack.
  std::memset(rr, 0, sizeof(*rr));
  uint32_t now = static_cast<uint32_t>(pkNow());
  rr->VersId = 1;
  rr->RecLen = sizeof(LogRestartRecord);
  rr->InstallId = now;
  // Capacity and NewCapacity must start equal: a difference between them marks an unfinished
  // resize, and logExtend refuses to run on one.
  rr->FmtCapacity = segments;
  rr->Capacity = segments;
  rr->NewCapacity = segments;
  rr->FmtDate = now;
  rr->ResizeDate = 0;
  // The log begins at the second segment's address, 1048576. This has to agree with the address
  // that logFormatFirstPage(0) puts into volume page 0.
  rr->TruncBaseLsn = MakeLsn(kSegmentBytes);
  rr->MarkerLsn = MakeLsn(~uint64_t{0});
  rr->MovePhase = 0;
  // Slot 0 is a real segment, so "no segment" is -1 and not 0.
  rr->SourceSeg = -1;
  rr->TargetSeg = -1;
  rr->consumedLsn = MakeLsn(kSegmentBytes);
  rr->consumedReset = now;
}

// The control block of one extend.
struct ExtendCtl {
  int32_t processId;
  OutputStream* stream;
  int32_t firstSlot;  // the old Capacity
  int32_t endSlot;    // the new capacity
  int32_t formatted;
  int32_t cancel;
  LogSegEntry* newTable;
  unsigned char* buffer;
};

// Under the mutex and the log latch: the stored target goes back to the
// current capacity and the log may be resized again.
void ResetRestart() {
  LogVars* logv = LogAnchor();
  // The mutex is taken before the latch and released after it, as in every locked part of this
  // code. ResetRestart takes both itself, so its callers must hold neither.
  pkAcquireMutex(&logv->mutex);
  AcquireLatchSpecific(&logv->logLatch, LATCH_EXCLUSIVE, &logv->mutex, "ResetRestart");
  TRACE(TR_LOGRESIZE, "Resetting restart record after failed log extension attempt.\n");
  logv->restart.NewCapacity = logv->restart.Capacity;
  LogUpdateRestartRecord();
  logv->ResizeLocked = 0;
  ReleaseLatchSpecific(&logv->logLatch, "ResetRestart");
  pkReleaseMutex(&logv->mutex);
}

// Undoes an extend once lvmBeginExtend has succeeded: first the volume goes back to the old
// capacity, then the restart record. Before that point ResetRestart alone is enough. If the volume
// cannot be put back the process aborts, since the record would otherwise claim a size the volume
// does not have.
void AbortExtend() {
  LogVars* logv = LogAnchor();
  int rc = lvmAbortExtend(LVM_LOG, logv->restart.Capacity / 4);
  if (rc != 0) {
    OUT_DIAG("Received error %d from lvmAbortExtend.~", rc);
    pkAbort("LOGEXT001");
  }
  ResetRestart();
}

// Accepts a partly built block: members that are still null, or were set to null when handed over,
// are skipped.
void FreeExtendCtl(ExtendCtl* ctl) {
  if (ctl == nullptr) return;
  if (ctl->buffer != nullptr) PK_FREE(ctl->buffer);
  if (ctl->newTable != nullptr) PK_FREE(ctl->newTable);
  PK_FREE(ctl);
}

// Formats the new slots while the log stays in use, commits the volume's growth, then installs the
// larger segment table and the new capacity in one locked step. It owns `ctl` from its start and
// frees it on both ways out.
int LogExtendFormatThread(void* argument) {
  ExtendCtl* ctl = static_cast<ExtendCtl*>(argument);
  LogVars* logv = LogAnchor();
  int newSlots = ctl->endSlot - ctl->firstSlot;
  bool ok = true;
  pkYieldThread();
  for (int slot = ctl->firstSlot; slot < ctl->endSlot && ok; ++slot) {
    if (FaultAt("extend-slot") != 0) {
      ok = false;
      break;
    }
    // Cancel is looked at once before each segment, so a request takes effect after the segment
    // being written and follows the same path as a failure.
    if (ctl->cancel != 0) {
      LOG_STREAM_MSG(ctl->stream, 309);
      ok = false;
      break;
    }
    TRACE(TR_LOGRESIZE, "Log Extend: formatting segment %d.\n", slot);
    if (LogFormatSegment(slot, ctl->buffer) != 0) {
      ok = false;
      break;
    }
    ++ctl->formatted;
    // Reports progress after every fourth segment, that is, once per partition.
    if (ctl->formatted % 4 == 0) LOG_STREAM_MSG(ctl->stream, 307, ctl->formatted, newSlots);
    pkYieldThread();
  }
  if (ok) {
    PK_FREE(ctl->buffer);
    // Set to null so that FreeExtendCtl does not free the buffer a second time.
    ctl->buffer = nullptr;
    if (FaultAt("extend-commit") != 0 || lvmCommitExtend(LVM_LOG) != 0) ok = false;
  }
  if (!ok) {
    // The process is ended before its control block is freed, because the query and cancel
    // routines registered for it read that block. AbortExtend needs only the anchor, so it can run
    // after the block is gone.
    procEndProcess(ctl->processId, 0);
    FreeExtendCtl(ctl);
    AbortExtend();
    return LOG_RESIZE_FAILED;
  }

  pkAcquireMutex(&logv->mutex);
  AcquireLatchSpecific(&logv->logLatch, LATCH_EXCLUSIVE, &logv->mutex, "LogExtendFormatThread");
  TRACE(TR_LOGRESIZE, "Log Extend: installing new segment table.\n");
  // The old entries are copied only now, under the latch, because the log went on using its table
  // during the format. The new table was allocated before the thread started, so no allocation can
  // fail after the volume commit.
  std::memcpy(ctl->newTable, logv->segTable, sizeof(LogSegEntry) * static_cast<size_t>(logv->SegTableSize));
  // The added slots join as empty segments. Growing from 8 to 20 slots sets entries 8 to 19 and
  // raises EmptySegs by 12.
  for (int slot = logv->SegTableSize; slot < ctl->endSlot; ++slot) {
    ctl->newTable[slot].BaseLsn = MakeLsn(0);
    ctl->newTable[slot].state = LOG_SEG_EMPTY;
    ++logv->EmptySegs;
  }
  PK_FREE(logv->segTable);
  logv->segTable = ctl->newTable;
  // The table now belongs to the anchor. Without this, FreeExtendCtl would free the table in use.
  ctl->newTable = nullptr;
  logv->SegTableSize = ctl->endSlot;
  logv->restart.ResizeDate = static_cast<uint32_t>(pkNow());
  // Making the two capacities equal and storing the record is what completes the extend. After a
  // crash before that, LogRecoverFromExtend finds them different and shrinks the volume back.
  logv->restart.Capacity = logv->restart.NewCapacity;
  TRACE(TR_LOGRESIZE, "Log Extend: updating restart record to commit extend.\n");
  LogUpdateRestartRecord();
  logv->ResizeLocked = 0;
  // The highest-use figure starts again from the present use, now that the log has a new size.
  logv->MaxPagesUsed = logv->PagesInUse;
  ReleaseLatchSpecific(&logv->logLatch, "LogExtendFormatThread");
  pkReleaseMutex(&logv->mutex);
  TRACE(TR_LOGRESIZE, "Log Extend: committed.\n");

  LOG_STREAM_MSG(ctl->stream, 2268, ctl->endSlot);
  procEndProcess(ctl->processId, 1);
  FreeExtendCtl(ctl);
  return LOG_RESIZE_OK;
}

// Runs logFormat for a background format and hands its result to logFormatSync. Result and done
// are set together under the mutex; once it is released the waiter may free the handle, so the
// thread does not touch it again.
int LogFormatThread(void* argument) {
  LogFormatDesc* handle = static_cast<LogFormatDesc*>(argument);
  int rc = logFormat(handle);
  pkAcquireMutex(&handle->mutex);
  handle->result = rc;
  handle->done = 1;
  pkSignalCondition(&handle->condition);
  pkReleaseMutex(&handle->mutex);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Empty pages
// ---------------------------------------------------------------------------

int LogFormatSegment(int slot, unsigned char* buffer) {
  // Refills the caller's buffer on each call, so its earlier contents do not matter. It must hold
  // a full batch of pages.
  FillEmptyPages(buffer);
  return WriteEmptyRange(static_cast<uint32_t>(slot) * LOG_SEGMENT_PAGES, LOG_SEGMENT_PAGES, buffer);
}

int LogFormatPages(uint32_t first, int count) {
  // The range is cut at the end of the slot that holds `first`, so the next segment is never
  // touched. If `first` is 3 pages before that end and count is 10, only 3 pages are written and
  // the result is still 0.
  int toSlotEnd = LOG_SEGMENT_PAGES - static_cast<int>(first % LOG_SEGMENT_PAGES);
  if (count > toSlotEnd) count = toSlotEnd;
  if (count <= 0) return 0;
  unsigned char* buffer = static_cast<unsigned char*>(PK_ALLOC(kFormatBufferBytes));
  if (buffer == nullptr) return -1;
  FillEmptyPages(buffer);
  int rc = WriteEmptyRange(first, count, buffer);
  PK_FREE(buffer);
  return rc;
}

// ---------------------------------------------------------------------------
// Format
// ---------------------------------------------------------------------------

int logFormat(void* control) {
  LogFormatDesc* handle = static_cast<LogFormatDesc*>(control);
  int32_t assigned = lvmQueryAssigned(LVM_LOG);
  int segments = (assigned + LOG_SEGMENT_PAGES - 1) / LOG_SEGMENT_PAGES;
  // Less than one partition cannot be formatted, as the loop below works in groups of four
  // segments.
  if (segments < kMinSegments) {
    OUT_DIAG("Too few segments for log format; actual=%d, minimum=%d.~", segments, kMinSegments);
    return -1;
  }
  unsigned char* buffer = static_cast<unsigned char*>(PK_ALLOC(kFormatBufferBytes));
  if (buffer == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Format Buffer", kFormatBufferBytes);
    return -1;
  }
  outMsgf(300, assigned / LOG_SEGMENT_PAGES);
  int64_t started = pkMonotonicMs();
  int groups = segments / 4;
  for (int g = 0; g < groups; ++g) {
    for (int slot = 4 * g; slot < 4 * g + 4; ++slot) {
      if (LogFormatSegment(slot, buffer) != 0) {
        OUT_DIAG("Unable to format recovery log segment %d.~", slot);
        PK_FREE(buffer);
        return -1;
      }
      // A cancelled format leaves the log unusable: it must not look done.
      if (handle != nullptr && FormatCancelled(handle)) {
        PK_FREE(buffer);
        return LOG_FORMAT_CANCELLED;
      }
    }
    outMsgf(301, 4 * g + 4, segments);
  }
  PK_FREE(buffer);
  int64_t ms = pkMonotonicMs() - started;
  // Avoids a division by zero in the rates below when the clock shows no elapsed time.
  if (ms <= 0) ms = 1000;
  outMsgf(302, static_cast<int>(ms));
  outMsgf(303, static_cast<double>(assigned) * 1000.0 / static_cast<double>(ms));
  outMsgf(304, static_cast<double>(ms) / static_cast<double>(assigned));
  outMsgf(305);

  // Volume page 0 was written empty with the first segment, so the real first page has to come
  // after the loop. The restart record goes last: a format that fails or is cancelled earlier does
  // not store a fresh one.
  if (logFormatFirstPage(MakeLsn(0)) != 0) return -1;
  LogRestartRecord rr;
  FreshRestartRecord(&rr, segments);
  if (lvmWriteRestartRecord(LOG_RESTART_SLOT, &rr, sizeof(rr)) != 0) {
    OUT_DIAG("Error writing log restart record.~");
    return -1;
  }
  return 0;
}

LogFormatDesc* logFormatGetHandle() {
  LogFormatDesc* handle = static_cast<LogFormatDesc*>(PK_ALLOC(sizeof(LogFormatDesc)));
  if (handle == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Log Format Desc", static_cast<int>(sizeof(LogFormatDesc)));
    return nullptr;
  }
  // Clears cancel, done and result, which the format thread and logFormatSync rely on.
  std::memset(handle, 0, sizeof(*handle));
  pkCreateMutex(&handle->mutex);
  pkCreateCondition(&handle->condition);
  return handle;
}

// On failure no thread runs and the handle still belongs to the caller.
int logFormatStart(LogFormatDesc* handle) {
  PK_ASSERT(handle != nullptr, "LOGFMT001");
  if (handle == nullptr) return -1;
  int thread = 0;
  if (pkBeginNamedThread(LogFormatThread, handle, nullptr, &thread, "LogFormatThread") != 0) {
    OUT_DIAG("Unable to start log format thread.~");
    return -1;
  }
  // Nobody joins this thread; its end is learned through the handle's done flag and condition.
  pkDetachThread(thread);
  return 0;
}

// Waits for the format to end, then destroys the handle, so it may be used once per handle and not
// after logFormatCancel. Only the format thread sets done, so the wait needs a start that
// succeeded. A null handle gives 0.
int logFormatSync(LogFormatDesc* handle) {
  if (handle == nullptr) return 0;
  pkAcquireMutex(&handle->mutex);
  while (handle->done == 0) pkWaitCondition(&handle->condition, &handle->mutex);
  int result = handle->result;
  pkReleaseMutex(&handle->mutex);
  pkDestroyCondition(&handle->condition);
  pkDestroyMutex(&handle->mutex);
  PK_FREE(handle);
  return result;
}

// Asks for the cancel and waits until the thread has stopped, which also frees the handle. The
// format checks the flag after each segment; a request that comes after the last check changes
// nothing, and the result is then that of the finished format.
int logFormatCancel(LogFormatDesc* handle) {
  if (handle == nullptr) return 0;
  pkAcquireMutex(&handle->mutex);
  handle->cancel = 1;
  pkReleaseMutex(&handle->mutex);
  return logFormatSync(handle);
}

// ---------------------------------------------------------------------------
// Restarting after an Lsn
// ---------------------------------------------------------------------------

int logFormatFirstPage(Lsn lsn) {
  // Adding one segment and taking the segment start gives the segment after the one of `lsn`. Lsn
  // 0x2ABCDE becomes 0x3ABCDE and then 0x300000; Lsn 0 gives 0x100000.
  uint64_t base = LsnValue(LogSegmentLsn(MakeLsn(LsnValue(lsn) + kSegmentBytes)));
  unsigned char* page = static_cast<unsigned char*>(pkAllocPage());
  if (page == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Page Buffer", LOG_PAGE_SIZE);
    return -1;
  }
  std::memset(page, 0, LOG_PAGE_SIZE);
  LogPageHdr* hdr = LogHdr(page);
  hdr->pageLsn = MakeLsn(base + 32);
  hdr->FirstRec = 0;
  hdr->LastRec = 0;
  hdr->Status = LOG_STATUS_RESTART;
  hdr->pageFlags = LOG_FLAG_MARKERS;
  LogRecHdr rec{};
  rec.magic = LOG_RECHDR_MAGIC;
  rec.len = 0;
  rec.owner = LOG_OWNER_EMPTY;
  rec.flags = 0;
  // Addresses in the page come from the new base although the page lies at volume page 0: the
  // place in the volume does not give the Lsn.
  rec.lsn = MakeLsn(base + LOG_PAGE_HEADER_SIZE);
  std::memcpy(page + LOG_PAGE_HEADER_SIZE, &rec, sizeof(rec));
  // Like every page written, it carries its pageLsn in its eight markers.
  LogSetPageMarkers(page, hdr->pageLsn);
  int rc = lvmWrite(LVM_LOG, 0, page, 0);
  pkFreePage(page);
  if (rc != 0) {
    OUT_DIAG("Error formatting first log data page.~");
    return -1;
  }
  return 0;
}

// The record is read first so that only its truncation base changes. The base is computed as in
// logFormatFirstPage, so both must be given the same `lsn` for the first page and the record to
// agree.
int logFormatTruncLsn(Lsn lsn) {
  LogRestartRecord rr;
  if (lvmReadRestartRecord(LOG_RESTART_SLOT, &rr, sizeof(rr)) != 0) {
    OUT_DIAG("Error reading log restart record.~");
    return -1;
  }
  rr.TruncBaseLsn = LogSegmentLsn(MakeLsn(LsnValue(lsn) + kSegmentBytes));
  if (lvmWriteRestartRecord(LOG_RESTART_SLOT, &rr, sizeof(rr)) != 0) {
    OUT_DIAG("Error writing log restart record.~");
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Extend
// ---------------------------------------------------------------------------

int logExtend(int background, int megabytes, int32_t* processId, void* output) {
  OutputStream* stream = static_cast<OutputStream*>(output);
  // Cleared first, so every failure and every foreground run leaves 0 here.
  if (processId != nullptr) *processId = 0;
  LogVars* logv = LogAnchor();
  if (logv == nullptr) {
    OUT_DIAG("The recovery log is not mounted.~");
    return LOG_RESIZE_FAILED;
  }
  if (megabytes <= 0 || megabytes > (1 << 24)) {
    OUT_DIAG("Invalid log extend size %d.~", megabytes);
    return LOG_RESIZE_FAILED;
  }
  // Rounds up to whole partitions: 1 and 4 give 4, 5 gives 8, 10 gives 12. The upper limit above
  // keeps the sum from overflowing.
  int increment = (megabytes + 3) / 4 * 4;

  pkAcquireMutex(&logv->mutex);
  AcquireLatchSpecific(&logv->logLatch, LATCH_EXCLUSIVE, &logv->mutex, "logExtend");
  auto unlock = [&]() {
    ReleaseLatchSpecific(&logv->logLatch, "logExtend");
    pkReleaseMutex(&logv->mutex);
  };
  LogRestartRecord* rr = &logv->restart;
  if (logv->ResizeLocked != 0) {
    unlock();
    return LOG_RESIZE_IN_PROGRESS;
  }
  if (rr->Capacity != rr->NewCapacity) {
    OUT_DIAG("Capacity mismatch in log restart record; Capacity=%d, NewCapacity=%d.~", rr->Capacity,
             rr->NewCapacity);
    unlock();
    return LOG_RESIZE_FAILED;
  }
  int lvmSegments = lvmQueryAssigned(LVM_LOG) / LOG_SEGMENT_PAGES;
  // The volume and the record must agree before growth starts, because the old capacity is the
  // size that an abort or a restart goes back to.
  if (lvmSegments != rr->Capacity) {
    OUT_DIAG("Log size mismatch; LVM size = %d, expected size = %d.~", lvmSegments, rr->Capacity);
    unlock();
    return LOG_RESIZE_FAILED;
  }
  int newCapacity = rr->Capacity + increment;
  // The volume manager is given the new total, not the increase. With 8 segments and 10 MB asked
  // for, the increment is 12, the new capacity 20 and the partitions 5.
  int partitions = newCapacity / 4;
  if (partitions > lvmQueryAvailable(LVM_LOG) / LVM_PARTITION_PAGES) {
    unlock();
    return LOG_RESIZE_NO_SPACE;
  }
  // The target is stored before the volume grows. A crash from here on leaves Capacity and
  // NewCapacity different, which tells start-up recovery what to undo.
  logv->ResizeLocked = 1;
  rr->NewCapacity = newCapacity;
  TRACE(TR_LOGRESIZE, "Log Extend: updating restart record, newCapacity=%d, capacity=%d (increment=%d).\n",
        newCapacity, rr->Capacity, increment);
  LogUpdateRestartRecord();
  int oldCapacity = rr->Capacity;
  // The latch is given up for the long work, so the log can be used meanwhile. ResizeLocked stays
  // set and keeps a second extend out until the commit or ResetRestart clears it.
  unlock();

  if (FaultAt("extend-volume") != 0) {
    ResetRestart();
    return LOG_RESIZE_FAILED;
  }
  TRACE(TR_LOGRESIZE, "Log Extend: extending log volume to %d LVM partitions.\n", partitions);
  int rc = lvmBeginExtend(LVM_LOG, partitions);
  if (rc == LVM_NOT_ENOUGH_PARTITIONS) {
    ResetRestart();
    return LOG_RESIZE_NO_SPACE;
  }
  if (rc >= 41 && rc <= 46) {
    ResetRestart();
    return LOG_RESIZE_IN_PROGRESS;
  }
  if (rc != 0) {
    OUT_DIAG("Received error %d from lvmResize.~", rc);
    ResetRestart();
    return LOG_RESIZE_FAILED;
  }

  // From here on the volume has begun to grow, so each failure has to go through AbortExtend and
  // not just ResetRestart.
  ExtendCtl* ctl = static_cast<ExtendCtl*>(PK_ALLOC(sizeof(ExtendCtl)));
  if (ctl == nullptr) {
    LOG_STREAM_MSG(stream, 132, __FILE__, __LINE__, "ExtendCtl", static_cast<int>(sizeof(ExtendCtl)));
    AbortExtend();
    return LOG_RESIZE_NO_MEMORY;
  }
  // Null members let FreeExtendCtl work at any of the failure exits below.
  std::memset(ctl, 0, sizeof(*ctl));
  ctl->stream = stream;
  ctl->firstSlot = oldCapacity;
  ctl->endSlot = newCapacity;
  size_t tableBytes = sizeof(LogSegEntry) * static_cast<size_t>(newCapacity);
  ctl->newTable = static_cast<LogSegEntry*>(PK_ALLOC(tableBytes));
  if (ctl->newTable == nullptr) {
    LOG_STREAM_MSG(stream, 132, __FILE__, __LINE__, "New Log Segment Table", static_cast<int>(tableBytes));
    FreeExtendCtl(ctl);
    AbortExtend();
    return LOG_RESIZE_NO_MEMORY;
  }
  std::memset(ctl->newTable, 0, tableBytes);
  ctl->buffer = static_cast<unsigned char*>(PK_ALLOC(kFormatBufferBytes));
  if (ctl->buffer == nullptr) {
    LOG_STREAM_MSG(stream, 132, __FILE__, __LINE__, "Format Buffer", kFormatBufferBytes);
    FreeExtendCtl(ctl);
    AbortExtend();
    return LOG_RESIZE_NO_MEMORY;
  }
  int32_t number = 0;
  if (procBeginProcess("EXTEND LOG", ctl, LogQueryExtend, LogCancelExtend, LogQueryExtendCounts, &number,
                       "Extend Log", stream) != 0) {
    FreeExtendCtl(ctl);
    AbortExtend();
    return LOG_RESIZE_NO_MEMORY;
  }
  // Set before the thread starts, since the thread ends the process by this number and the query
  // and cancel routines compare against it.
  ctl->processId = number;
  int thread = 0;
  if (pkBeginNamedThread(LogExtendFormatThread, ctl, nullptr, &thread, "LogExtendFormatThread") != 0) {
    OUT_DIAG("Unable to begin log extend format thread.~");
    procEndProcess(number, 0);
    FreeExtendCtl(ctl);
    AbortExtend();
    return LOG_RESIZE_NO_THREAD;
  }
  // The thread owns `ctl` now and may already have freed it, so only the local `number` is used
  // from here.
  if (background != 0) {
    if (processId != nullptr) *processId = number;
    pkDetachThread(thread);
    return LOG_RESIZE_OK;
  }
  int result = static_cast<int>(pkJoinThread(thread));
  switch (result) {
    case LOG_RESIZE_OK:
    case LOG_RESIZE_NO_SPACE:
    case LOG_RESIZE_IN_PROGRESS:
    case LOG_RESIZE_NO_MEMORY:
    case LOG_RESIZE_NO_THREAD:
    case LOG_RESIZE_IO_ERROR:
      return result;
    default:
      return LOG_RESIZE_FAILED;
  }
}

// Fills in the status text of a running extend: the cancel message once a cancel is pending,
// otherwise segments done out of segments to add. A process number that does not match gives a
// diagnostic and leaves `text` unchanged.
int LogQueryExtend(int32_t processId, void* control, char* text) {
  ExtendCtl* ctl = static_cast<ExtendCtl*>(control);
  if (ctl->processId != processId) {
    OUT_DIAG("Querying extend log process %d; process id passed = %d.~", ctl->processId, processId);
    return 0;
  }
  char message[OUT_MAX_MESSAGE + 1];
  if (ctl->cancel != 0) {
    outFmtMsgf(message, 310);
  } else {
    outFmtMsgf(message, 308, ctl->formatted, ctl->endSlot - ctl->firstSlot);
  }
  // Cuts the message so that it and its terminating zero fit into PROC_STATUS_SIZE bytes.
  size_t length = strnlen(message, PROC_STATUS_SIZE - 1);
  std::memcpy(text, message, length);
  text[length] = '\0';
  return 0;
}

// Reports formatted segments as bytes: 3 segments are 3145728. The product is formed in 64 bits
// because 2048 segments would already exceed a signed 32-bit number.
int LogQueryExtendCounts(int32_t processId, void* control, int32_t* word, HiLo64* bytes) {
  ExtendCtl* ctl = static_cast<ExtendCtl*>(control);
  if (ctl->processId != processId) {
    OUT_DIAG("Querying extend log process %d; process id passed = %d.~", ctl->processId, processId);
    return 0;
  }
  *word = 0;
  *bytes = LLtoI64(static_cast<int64_t>(ctl->formatted) * static_cast<int64_t>(kSegmentBytes));
  return 0;
}

// Only sets the flag; the format thread sees it before its next segment and does the undoing
// itself. Once the last segment has been started, the extend goes on to its commit.
int LogCancelExtend(int32_t processId, void* control, const char* /*administrator*/) {
  ExtendCtl* ctl = static_cast<ExtendCtl*>(control);
  if (ctl->processId != processId) {
    OUT_DIAG("Cancelling extend log process %d; process id passed = %d.~", ctl->processId, processId);
    return 0;
  }
  ctl->cancel = 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Start-up recovery
// ---------------------------------------------------------------------------

int LogRecoverFromExtend() {
  LogVars* logv = LogAnchor();
  LogRestartRecord* rr = &logv->restart;
  TRACE(TR_LOGRESIZE, "Recovering from incomplete log extension.\n");
  int segments = lvmQueryAssigned(LVM_LOG) / LOG_SEGMENT_PAGES;
  if (segments == rr->NewCapacity) {
    TRACE(TR_LOGRESIZE, "Reducing log capacity from %d segments back to %d segments.\n", rr->NewCapacity,
          rr->Capacity);
    int rc = lvmBeginReduce(LVM_LOG, rr->Capacity / 4);
    if (rc != 0) {
      OUT_DIAG("Error %d from lvmBeginReduce.~", rc);
      return LOG_RESIZE_FAILED;
    }
    rc = lvmCommitReduce(LVM_LOG, rr->Capacity / 4);
    if (rc != 0) {
      OUT_DIAG("Error %d from lvmCommitReduce.~", rc);
      return LOG_RESIZE_FAILED;
    }
  } else if (segments != rr->Capacity) {
    OUT_DIAG("LVM log capacity (%d) does not match either old (%d) or new (%d) restart log capacity.\n", segments,
             rr->Capacity, rr->NewCapacity);
    return LOG_RESIZE_FAILED;
  }
  TRACE(TR_LOGRESIZE, "Resetting restart record.\n");
  // The record is reset only after the volume has its old size. A crash or failure in between
  // leaves the target stored, so the next start comes here again and finds the volume either still
  // large or already reduced.
  rr->NewCapacity = rr->Capacity;
  if (lvmWriteRestartRecord(LOG_RESTART_SLOT, rr, sizeof(*rr)) != 0) {
    OUT_DIAG("Error writing log restart record.~");
    return LOG_RESIZE_FAILED;
  }
  return 0;
}
