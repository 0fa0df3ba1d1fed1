// Reading disk copies: the copy chosen among the disk pools with the retry
// flag, the read through the storage services, damaged marks, where a
// bitfile lies and in which order, the audit read, and the last-retrieve
// queue with its agent (bitfile/README.md, "Disk store").
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "bitfile/df_int.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ds.h"
#include "table/tb.h"
#include "storage/ss_xfer.h"

using af::Get64;
using af::I64;

namespace {

bfVars* Bf() { return BfAnchor(); }

// Length of the agent's pause, 10000 ms unless a test sets it. It is atomic because StallLastRtrv
// loads it again at each step, so a shorter value stored by SetStallForTest also cuts a stall
// already under way.
std::atomic<int> gStallMs{10000};

// Splits a 64-bit value with the low word first: 0x100000002 becomes lo 2 and hi 1. DfAuditBitfile
// does the reverse when it builds its range.
HiLo64 H(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }

// Reads segment rows 0 .. count-1 of a copy into `out`: 0, 11 (a row is
// missing) or 87.
int ReadSegments(tmTxnDesc* t, int32_t poolId, int32_t srvId, uint64_t bitfileId, int32_t count, SegmentDesc* out) {
  TableHandle* h = nullptr;
  if (af::OpenReused(t, kDfSegments, &h) != 0) return BF_INTERNAL;
  // The rows must be numbered without a gap. With count 3 and rows 0 and 2 present, the fetch for
  // n = 1 finds nothing and the result is 11, with out[0] already filled, so a caller must not use
  // `out` unless the result is 0.
  for (int32_t n = 0; n < count; ++n) {
    ColumnVector row[8] = {tbInt32Column(poolId), tbInt32Column(srvId), I64(bitfileId), tbInt32Column(n)};
    int rc = tbFetch(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) {
      af::Release(t, h);
      OUT_DIAG("Missing table row for segment.~");
      return 11;
    }
    if (rc != 0) return af::TableFailure(__FILE__, __LINE__, rc, 106, kDfSegments);
    out[n] = SegmentDesc{tbIntColumn(row[4], 0), tbIntColumn(row[5], 0), tbIntColumn(row[6], 0),
                         HiLo64{row[7].value, row[7].high}};
  }
  af::Release(t, h);
  return 0;
}

// The usable copy of a bitfile (FindBitfile): 0 with its bytes stored and
// the volume and start of its first segment, 1 when none, 82 or 87.
int FindBitfile(tmTxnDesc* t, TableHandle* bitfiles, TableHandle* segs, int32_t srvId, uint64_t bitfileId,
                int cachedAllowed, uint64_t* bytes, int32_t* volume, int32_t* position) {
  // The share lock covers the whole scan. Everything after it leaves through the unlock at the
  // end, which is why later errors set `result` and break instead of returning.
  if (DfLockBitfile(t, srvId, bitfileId, sLock) != 0) return BF_LOCK_REFUSED;
  int result = BF_NOT_FOUND;
  ColumnVector key[11]{};
  key[0] = tbInt32Column(srvId);
  key[1] = I64(bitfileId);
  // The bounds name the server and bitfile, the first two key columns. The pool is the third, so
  // one scan meets the bitfile's copies in all pools.
  if (tbSearchBounds(bitfiles, key, 2, 0, key, 2, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kDfBitfiles);
    result = BF_INTERNAL;
  }
  // `result` steers the loop: a copy that is passed over leaves it at BF_NOT_FOUND and the scan
  // goes on, while 0 or an error ends it.
  while (result == BF_NOT_FOUND) {
    ColumnVector row[11]{};
    if (tbFetchNext(bitfiles, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) break;
    int32_t poolId = tbIntColumn(row[2], 0);
    if (tbIntColumn(row[5], 0) == DF_KIND_CACHED && !cachedAllowed) continue;
    int damaged = 0;
    if (DfIsBitfileDamaged(t, srvId, bitfileId, poolId, &damaged) != 0) {
      result = BF_INTERNAL;
      break;
    }
    if (damaged) continue;
    int32_t access = 0;
    if (ssGetPoolAccess(poolId, &access, DF_STRATEGY) != 0) {
      result = BF_INTERNAL;
      break;
    }
    if (access != 0 && access != 1) continue;
    uint64_t stored = Get64(row[7]);
    ColumnVector sk[8] = {tbInt32Column(poolId), tbInt32Column(srvId), I64(bitfileId)};
    if (tbSearchBounds(segs, sk, 3, 0, sk, 3, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kDfSegments);
      result = BF_INTERNAL;
      break;
    }
    // One volume that may not be read rules out the whole copy, since a read could need any of its
    // segments. Volume and start come from the first segment row; a copy without segment rows
    // leaves both at 0.
    bool readable = true, first = true;
    int32_t vol = 0, start = 0;
    for (;;) {
      ColumnVector s[8]{};
      if (tbFetchNext(segs, s, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) break;
      if (first) {
        vol = tbIntColumn(s[4], 0);
        start = tbIntColumn(s[5], 0);
        first = false;
      }
      if (ssIsVolReadAllowed(t, poolId, tbIntColumn(s[4], 0)) == 0) readable = false;
    }
    if (!readable) continue;
    // The outputs are written once the copy has passed every test, so a look-up that finds nothing
    // leaves the caller's values as they were. Callers pass null for what they don't need.
    if (bytes != nullptr) *bytes = stored;
    if (volume != nullptr) *volume = vol;
    if (position != nullptr) *position = start;
    result = 0;
  }
  DfUnlockBitfile(t, srvId, bitfileId);
  return result;
}

// The look-up of every entry's bitfile (retrieve information and order).
int FindAny(tmTxnDesc* t, int32_t srvId, const SubBitfileInfo* list, int32_t count, int cachedAllowed,
            uint64_t* bytes, int32_t* volume, int32_t* position) {
  TableHandle *bitfiles = nullptr, *segs = nullptr;
  if (af::OpenReused(t, kDfBitfiles, &bitfiles) != 0 || af::OpenReused(t, kDfSegments, &segs) != 0)
    return BF_INTERNAL;
  if (DfLockBfRoot(t, isLock) != 0) return BF_LOCK_REFUSED;
  int rc = BF_NOT_FOUND;
  // The search stops at the first entry whose look-up gives anything but BF_NOT_FOUND. The outputs
  // therefore describe one bitfile and are no sum: if entries of 100 and 200 bytes are both
  // usable, *bytes is 100.
  for (int32_t i = 0; i < count && rc == BF_NOT_FOUND; ++i)
    rc = FindBitfile(t, bitfiles, segs, srvId, list[i].id, cachedAllowed, bytes, volume, position);
  DfUnlockBfRoot(t);
  af::Release(t, bitfiles);
  af::Release(t, segs);
  return rc;
}

// The read of one copy's range through the storage services.
int ReadCopy(bfSession* s, tmTxnDesc* t, const dfBitfile* b, const SubBitfileInfo& e, int32_t priority,
             int allowUnavailable, int32_t transferValue, SsDataSink sink, void* context, uint64_t* bytes) {
  // Stands between the storage services and the caller's sink to count what was delivered. It
  // lives in this stack frame, so its address serves for the duration of the ssRtrv call and no
  // longer.
  struct Count {
    SsDataSink sink;
    void* context;
    uint64_t bytes;
    static int Call(void* c, const unsigned char* data, int32_t length) {
      auto* k = static_cast<Count*>(c);
      int rc = k->sink(k->context, data, length);
      // A block that the sink refuses is not counted, and the sink's result goes back to the
      // reader unchanged.
      if (rc == 0) k->bytes += static_cast<uint64_t>(length);
      return rc;
    }
  } count{sink, context, 0};
  int rc = ssRtrv(s != nullptr ? s->ssSess : nullptr, t, b->srvId, H(b->bitfileId), H(e.offset), H(e.length),
                  b->poolId, df::Segs(b), b->numSegs, b->dataFormat, priority, 1, allowUnavailable, transferValue,
                  H(b->bytesStored), Count::Call, &count);
  // Set on failure too: a read that breaks off after two accepted blocks of 1000 bytes reports
  // 2000, which tells the caller how much its sink has already taken.
  if (bytes != nullptr) *bytes = count.bytes;
  return rc;
}

// The results of a read (DfRtrv's table; the audit's differs in 29, 30 and
// 35, which mark nothing there).
int MapRead(int rc) {
  // Distinct storage results fall together here: 22 and SS_FRAME_ERROR both become
  // BF_INTEGRITY_ERROR, and 29 and 30 both become 5. Code that must act on the exact cause, such
  // as the damage marking in DfRtrv or the 35 in DfAuditBitfile, has to test the raw result before
  // this call.
  switch (rc) {
    case 0: return 0;
    case SS_SEG_CANCELLED: return BF_SEG_CANCELLED;
    case 22: return BF_INTEGRITY_ERROR;
    case SS_UNAVAILABLE: return BF_UNAVAILABLE;
    case 26: return BF_NO_MOUNT_POINT;
    case SS_SINK_FAILED: return BF_SINK_FAILED;
    case 29:
    case 30: return 5;
    case 32: return BF_DEVICE_ERROR;
    case SS_FRAME_ERROR: return BF_INTEGRITY_ERROR;
    case SS_OFFSET_BEYOND: return BF_OFFSET_BEYOND;
    case SS_RANGE_BEYOND: return BF_RANGE_BEYOND;
    case SS_MEMORY: return BF_NO_MEMORY;
    case SS_NO_THREAD: return BF_NO_THREAD;
    case SS_INTERNAL: return BF_INTERNAL;
    case SS_TXN_ABORTED: return BF_TXN_ABORTED;
    default:
      OUT_DIAG("Unexpected result code (%d) from ssRtrv.~", rc);
      return BF_INTERNAL;
  }
}

// The last-retrieve agent's open transaction.
int CommitLastRtrvTxn(tmTxnDesc* t) {
  TRACE(TR_DFRTRV, "Committing last rtrv transaction\n");
  char tid[TM_TSN_TEXT_SIZE] = "";
  // The identifier is put into text first because the messages below need it after tmEnd, when the
  // descriptor should no longer be touched.
  tmPrtTid(t, tid);
  int rc = tmEnd(t);
  if (rc == TM_ABORTED) outMsgf(2183, tid);
  else if (rc != 0) outMsgf(107, __FILE__, __LINE__, tid);
  return rc;
}

// Pauses the agent after a failure that may pass with time. A lock conflict is ordinary and goes
// to the trace alone; other causes also go to the diagnostic output with the retry notice.
void StallLastRtrv(int rc) {
  switch (rc) {
    case BF_LOCK_REFUSED: TRACE(TR_DFRTRV, "Disk last rtrv agent stalled - lock conflict.\n"); break;
    case BF_NO_MEMORY: OUT_DIAG("Disk last rtrv agent stalled - insufficient memory.~"); break;
    case BF_LOG_FULL: OUT_DIAG("Disk last rtrv agent stalled - insufficient recovery log space.~"); break;
    case BF_DB_FULL: OUT_DIAG("Disk last rtrv agent stalled - insufficient database space.~"); break;
    default: OUT_DIAG("Disk last rtrv agent stalled; rc = %d.~", rc); break;
  }
  if (rc != BF_LOCK_REFUSED) OUT_DIAG("Disk last rtrv agent retry in %d seconds.~", 10);
  // The stall in steps, so that the end of the store is seen within one.
  bfVars* v = Bf();
  dfVars* a = DfAnchor();
  // With the default of 10000 ms this makes up to 100 steps of 100 ms. The stop flag is read under
  // the mutex at each step, and the mutex is not held during the delay, so readers can go on
  // queueing entries.
  for (int waited = 0; waited < gStallMs.load(); waited += 100) {
    pkAcquireMutex(&v->mutex);
    int stop = a->stop;
    pkReleaseMutex(&v->mutex);
    if (stop != 0) return;
    pkDelayThread(100);
  }
}

// Moves the retrieval date of one copy to today. A cached copy also has a row in the
// cached-bitfiles table whose key contains a priority worked out from that date, so both tables
// must change in the same transaction. Any result but 0 makes the agent abort that transaction.
int UpdateLastRtrv(tmTxnDesc* t, const dfLastRtrv* e) {
  TableHandle* h = nullptr;
  if (af::Open(t, kDfBitfiles, &h) != 0) return BF_INTERNAL;
  ColumnVector row[11]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int rc = df::FetchBitfileRow(h, e->srvId, e->bitfileId, e->poolId, row, buffer, sizeof buffer);
  if (rc != 0) return rc;
  // The old date is kept because the cached row can be found again only through the priority that
  // it gave.
  PackedDate old = df::GetDate(row[10]), now{};
  LocalDate(&now);
  unsigned char bytes[PACKED_DATE_LENGTH];
  // Three key columns locate the row and column 10 carries the new date; the other columns of
  // `update` stay empty.
  ColumnVector update[11]{};
  update[0] = row[0];
  update[1] = row[1];
  update[2] = row[2];
  update[10] = df::DateCol(now, bytes);
  rc = tbUpdate(h, update, 10);
  if (rc == TB_DB_FULL) return BF_DB_FULL;
  if (rc == TB_LOG_FULL) return BF_LOG_FULL;
  if (rc != 0) {
    outMsgf(103, __FILE__, __LINE__, rc, kDfBitfiles);
    return BF_INTERNAL;
  }
  if (tbIntColumn(row[5], 0) != DF_KIND_CACHED) {
    TRACE(TR_DFRTRV, "Last retrieval date updated for bitfile %u.%u\n", af::Hi(e->bitfileId), af::Lo(e->bitfileId));
    return 0;
  }
  uint64_t space = Get64(row[8]);
  TableHandle* c = nullptr;
  if (af::Open(t, kDfCachedBitfiles, &c) != 0) return BF_INTERNAL;
  // The old key is rebuilt from the old date and the space used. This matches the stored row as
  // long as whoever inserted it used the same function with the same two values, so a change to
  // how the priority is computed affects existing rows.
  ColumnVector oldRow[5] = {tbInt32Column(e->poolId), tbInt32Column(DfGetReclaimPriority(old, space)),
                            tbInt32Column(e->srvId), I64(e->bitfileId)};
  rc = tbDelete(c, oldRow, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  if (rc == TB_DB_FULL) return BF_DB_FULL;
  if (rc == TB_LOG_FULL) return BF_LOG_FULL;
  if (rc != 0) {
    outMsgf(104, __FILE__, __LINE__, rc, kDfCachedBitfiles);
    return BF_INTERNAL;
  }
  // The priority is part of the key, so the row is deleted and inserted again rather than updated.
  // The delete has to come first: a second read on the same day gives the same priority and thus
  // the same key. Column 4 is carried over from the old row.
  ColumnVector newRow[5] = {tbInt32Column(e->poolId), tbInt32Column(DfGetReclaimPriority(now, space)),
                            tbInt32Column(e->srvId), I64(e->bitfileId), oldRow[4]};
  rc = tbInsert(c, newRow);
  if (rc == TB_DB_FULL) return BF_DB_FULL;
  if (rc == TB_LOG_FULL) return BF_LOG_FULL;
  if (rc != 0) {
    outMsgf(102, __FILE__, __LINE__, rc, kDfCachedBitfiles);
    return BF_INTERNAL;
  }
  TRACE(TR_DFRTRV, "Last retrieval date updated for cached bitfile %u.%u\n", af::Hi(e->bitfileId),
        af::Lo(e->bitfileId));
  return 0;
}

}  // namespace

namespace df {
void SetStallForTest(int milliseconds) { gStallMs.store(milliseconds); }
}  // namespace df

// ---------------------------------------------------------------------------
// Descriptors and segments
// ---------------------------------------------------------------------------

int DfGetBitfileAttr(tmTxnDesc* t, int32_t poolId, int32_t srvId, uint64_t bitfileId, dfBitfile** out) {
  *out = nullptr;
  // The row, its segments and the aggregate figures are read under one set of read locks so that
  // they belong together. `*out` is set as the last step; on each failure after the allocation the
  // descriptor is freed here, so the caller owns something only when the result is 0.
  return df::UnderReadLocks(t, srvId, bitfileId, [&]() -> int {
    TableHandle* h = nullptr;
    if (af::Open(t, kDfBitfiles, &h) != 0) return BF_INTERNAL;
    ColumnVector row[11]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    int rc = df::FetchBitfileRow(h, srvId, bitfileId, poolId, row, buffer, sizeof buffer);
    if (rc != 0) return rc;
    dfBitfile* b = DfAllocBitfile();
    if (b == nullptr) return BF_NO_MEMORY;
    AfSetCopyKeys(b, srvId, bitfileId, poolId, row);
    b->cached = tbIntColumn(row[5], 0) == DF_KIND_CACHED ? 1 : 0;
    b->dataFormat = static_cast<int16_t>(tbIntColumn(row[6], 0));
    b->bytesStored = Get64(row[7]);
    b->spaceUsed = Get64(row[8]);
    b->numSegs = tbIntColumn(row[9], 0);
    b->date = df::GetDate(row[10]);
    // A copy with one segment uses the descriptor's built-in `seg`; a list is allocated from two
    // segments on. Readers go through df::Segs rather than choosing between them.
    SegmentDesc* segs = &b->seg;
    if (b->numSegs > 1) {
      b->segList = static_cast<SegmentDesc*>(PK_ALLOC(sizeof(SegmentDesc) * static_cast<size_t>(b->numSegs)));
      if (b->segList == nullptr) {
        outMsgf(132, __FILE__, __LINE__, "Segment List Block", static_cast<int>(sizeof(SegmentDesc) * b->numSegs));
        DfFreeBitfile(b);
        return BF_NO_MEMORY;
      }
      segs = b->segList;
    }
    if (b->numSegs > 0 && (rc = ReadSegments(t, poolId, srvId, bitfileId, b->numSegs, segs)) != 0) {
      DfFreeBitfile(b);
      return rc;
    }
    uint64_t physical = 0, logical = 0;
    int32_t files = 0;
    // Result 1 is no error here: the bitfile is simply not an aggregate, and the aggregate fields
    // keep what DfAllocBitfile gave them.
    rc = BfGetAggrAttributes(t, srvId, bitfileId, sLock, &physical, &logical, &files);
    if (rc == 0) {
      b->aggregate = 1;
      b->aggrFiles = files;
      b->aggrPhysSize = physical;
      b->aggrLogSize = logical;
    } else if (rc != 1) {
      DfFreeBitfile(b);
      return rc;
    }
    *out = b;
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

int DfRtrv(bfTxnDesc* bfTxn, int32_t srvId, uint64_t objId, const SubBitfileInfo* list, int32_t count,
           int processFlag, int transferValue, SsDataSink sink, void* sinkArg, int* retry, uint64_t* bytes) {
  if (bytes != nullptr) *bytes = 0;
  if (DfAnchor() == nullptr) return BF_NOT_FOUND;
  tmTxnDesc* t = bfTxn->txn;
  bfSession* s = bfTxn->session;
  int allowUnavailable = processFlag == 1 ? 1 : 0;
  // A read from the copy the session read last.
  if (s != nullptr && s->cacheValid != 0 && s->cacheStrategy == DF_STRATEGY && count > 0) {
    auto* b = static_cast<dfBitfile*>(s->cachedBitfile);
    // The saved descriptor and the session's own note of server, bitfile and pool must name the
    // same copy. If they differ, the read ends with an internal error instead of delivering
    // another bitfile's bytes.
    if (b == nullptr || b->srvId != s->cacheSrvId || b->bitfileId != s->cacheBitfileId ||
        b->poolId != s->cachePoolId) {
      OUT_DIAG("Unexpected saved information from last retrieve. SrvId: %d, %d BfId: %u.%u, %u.%u PoolId %d, %d.~",
               b != nullptr ? b->srvId : -1, s->cacheSrvId, b != nullptr ? af::Hi(b->bitfileId) : 0,
               b != nullptr ? af::Lo(b->bitfileId) : 0, af::Hi(s->cacheBitfileId), af::Lo(s->cacheBitfileId),
               b != nullptr ? b->poolId : -1, s->cachePoolId);
      return BF_INTERNAL;
    }
    // The saved index refers to the list of the earlier call, and this list may be shorter. Index
    // 2 is used with three entries, but with two entries the read falls back to entry 0.
    const SubBitfileInfo& e = list[s->cacheIndex < count ? s->cacheIndex : 0];
    int rc = ReadCopy(s, t, b, e, 2, allowUnavailable, transferValue, sink, sinkArg, bytes);
    if (rc == 0) ScheduleUpdateLastRtrv(b->poolId, b->srvId, e.id);
    return MapRead(rc);
  }
  TableHandle* h = nullptr;
  if (af::Open(t, kDfBitfiles, &h) != 0) return BF_INTERNAL;
  int result = BF_NOT_FOUND;
  // Taken once at the start, so setting *retry to 1 below doesn't change this call. With 0
  // undamaged copies are read, with 1 damaged ones. For a bitfile whose sole copy is damaged, the
  // first call returns BF_NOT_FOUND with *retry at 1, and a second call with that value tries the
  // damaged copy.
  int attempt = retry != nullptr ? *retry : 0;
  for (int32_t i = 0; i < count; ++i) {
    const SubBitfileInfo& e = list[i];
    if (DfLockBfRoot(t, isLock) != 0) return BF_LOCK_REFUSED;
    if (DfLockBitfile(t, srvId, e.id, sLock) != 0) {
      DfUnlockBfRoot(t);
      return BF_LOCK_REFUSED;
    }
    // The copies of the entry's bitfile, read first, so that the scan is
    // not held across a read.
    struct Copy {
      int32_t poolId;
    };
    Copy copies[64];
    int n = 0;
    ColumnVector key[11]{};
    key[0] = tbInt32Column(srvId);
    key[1] = I64(e.id);
    if (tbSearchBounds(h, key, 2, 0, key, 2, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kDfBitfiles);
      DfUnlockBitfile(t, srvId, e.id);
      DfUnlockBfRoot(t);
      return BF_INTERNAL;
    }
    while (n < 64) {
      ColumnVector row[11]{};
      if (tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) break;
      copies[n++].poolId = tbIntColumn(row[2], 0);
    }
    // Tells whether this entry's root and bitfile locks are held. They are given up before a read
    // and taken again only if another copy has to be examined; copies passed over by the damage
    // test keep them. The unlock after the loop depends on this flag.
    bool locked = true;
    for (int k = 0; k < n; ++k) {
      if (!locked) {
        if (DfLockBfRoot(t, isLock) != 0) return BF_LOCK_REFUSED;
        if (DfLockBitfile(t, srvId, e.id, sLock) != 0) {
          DfUnlockBfRoot(t);
          return BF_LOCK_REFUSED;
        }
        locked = true;
      }
      int damaged = 0;
      if (DfIsBitfileDamaged(t, srvId, e.id, copies[k].poolId, &damaged) != 0) {
        DfUnlockBitfile(t, srvId, e.id);
        DfUnlockBfRoot(t);
        return BF_INTERNAL;
      }
      if (attempt == 0 && damaged) {
        if (retry != nullptr) *retry = 1;
        continue;
      }
      if (attempt == 1 && !damaged) continue;
      DfUnlockBitfile(t, srvId, e.id);
      DfUnlockBfRoot(t);
      locked = false;
      dfBitfile* b = nullptr;
      // Takes its own read locks, which is why the ones held for the choice could be released
      // first. A failure here ends the retrieve and doesn't lead on to the next copy.
      int rc = DfGetBitfileAttr(t, copies[k].poolId, srvId, e.id, &b);
      if (rc != 0) return rc;
      rc = ReadCopy(s, t, b, e, 2, allowUnavailable, transferValue, sink, sinkArg, bytes);
      if (rc == 0) {
        ScheduleUpdateLastRtrv(b->poolId, srvId, e.id);
        // The session takes over the descriptor, so it must not be freed here; the one it held
        // before is freed first. These fields let the next call skip the look-up. Without a
        // session nobody keeps the descriptor and it is freed at once.
        if (s != nullptr) {
          if (s->cachedBitfile != nullptr) BfFreeCachedBitfile(s);
          s->cachedBitfile = b;
          s->cacheValid = 1;
          s->cachePoolId = b->poolId;
          s->cacheStrategy = DF_STRATEGY;
          s->cacheSrvId = srvId;
          s->cacheKeyId = objId;
          s->cacheBitfileId = e.id;
          s->cacheIndex = i;
        } else {
          DfFreeBitfile(b);
        }
        return 0;
      }
      // An unavailable copy is no final answer: the other copies and the later entries are still
      // tried. If none can be read, 15 is returned instead of BF_NOT_FOUND, so the caller learns
      // that a copy exists.
      if (rc == 25) {
        DfFreeBitfile(b);
        result = 15;
        continue;
      }
      // These three results mark the copy damaged, so that a later look-up with the retry flag at
      // 0 passes it over. This call doesn't go on to another copy by itself, because the sink may
      // already have taken part of the data.
      if (rc == 29 || rc == 30 || rc == 35) DfSetDamaged(srvId, e.id, objId, copies[k].poolId);
      DfFreeBitfile(b);
      return MapRead(rc);
    }
    if (locked) {
      DfUnlockBitfile(t, srvId, e.id);
      DfUnlockBfRoot(t);
    }
  }
  return result;
}

// Reads the range through the normal path, with bfAbsorbFunc and the audit record in place of a
// client's sink. Unavailable volumes are allowed, and neither the retrieval date nor the damaged
// mark is changed.
int DfAuditBitfile(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, uint64_t bitfileId, HiLo64 offset,
                   HiLo64 length, void* auditRecord, uint64_t* bytes) {
  if (bytes != nullptr) *bytes = 0;
  tmTxnDesc* t = bfTxn->txn;
  dfBitfile* b = nullptr;
  int rc = DfGetBitfileAttr(t, poolId, srvId, bitfileId, &b);
  if (rc != 0) return rc;
  SubBitfileInfo e{bitfileId, (static_cast<uint64_t>(offset.hi) << 32) | offset.lo,
                   (static_cast<uint64_t>(length.hi) << 32) | length.lo};
  rc = ReadCopy(bfTxn->session, t, b, e, 4, 1, 0, bfAbsorbFunc, auditRecord, bytes);
  DfFreeBitfile(b);
  // An error noted in the audit record while the data passed through takes precedence over the
  // result of the read, which may be no more than its consequence.
  int recorded = BfAuditRecordError(auditRecord);
  if (recorded != 0) return recorded;
  if (rc == 35) return 11;
  return MapRead(rc);
}

// Gives the stored size of the first entry with a usable copy, and 0 when there is none or the
// disk store isn't running.
int DfGetRtrvInfo(tmTxnDesc* t, int32_t srvId, const SubBitfileInfo* list, int32_t count, int cachedAllowed,
                  uint64_t* size) {
  if (size != nullptr) *size = 0;
  if (DfAnchor() == nullptr) return BF_NOT_FOUND;
  return FindAny(t, srvId, list, count, cachedAllowed, size, nullptr, nullptr);
}

int DfGetRtrvOrder(tmTxnDesc* t, int32_t srvId, const SubBitfileInfo* list, int32_t count, uint8_t* order) {
  if (DfAnchor() == nullptr) return BF_NOT_FOUND;
  int32_t volume = 0, position = 0;
  // A bitfile the disk store does not hold leaves the record's aggregate as
  // the caller named it: the sequential store's place of the aggregate then
  // serves the members after it, as where no disk store runs.
  bfSetOrderPlace(order, 0, 0, 0);
  int rc = FindAny(t, srvId, list, count, 1, nullptr, &volume, &position);
  // The cast through uint32_t stops a start position with its top bit set from being
  // sign-extended: -1 becomes 4294967295 and not a value that fills all 64 bits. Errors other than
  // BF_NOT_FOUND clear the whole order record.
  if (rc == 0)
    bfSetOrder(order, volume, static_cast<uint64_t>(static_cast<uint32_t>(position)), count > 0 ? list[0].offset : 0,
               0);
  else if (rc != BF_NOT_FOUND)
    bfSetOrder(order, 0, 0, 0, 0);
  return rc;
}

int DfBeginAuditVol(tmTxnDesc*, int32_t volId) { return dsIsOnline(volId) != 0 ? 0 : 44; }

void DfNoteRtrvTxnGroupEnd() {}

// Works in a transaction of its own, so the mark doesn't depend on how the reader's transaction
// ends. The result isn't returned: a failure is written to the diagnostic output and the caller
// goes on with its read error.
void DfSetDamaged(int32_t srvId, uint64_t bitfileId, uint64_t logicalFileId, int32_t poolId) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction for marking damaged file.~");
    return;
  }
  int rc = DfSetBitfileDamaged(t, srvId, bitfileId, poolId);
  if (rc != 0) OUT_DIAG("Error %d marking damaged file.~", rc);
  char pool[BF_POOL_NAME_SIZE + 16];
  dfPoolDesc* d = nullptr;
  // If the pool's descriptor can't be had, its number stands in for the name: pool 7 is reported
  // as "(7)".
  if (DfGetPool(poolId, &d) == 0) std::snprintf(pool, sizeof pool, "%s", d->name);
  else std::snprintf(pool, sizeof pool, "(%d)", poolId);
  bf::ReportDamagedObject(t, pool, logicalFileId);
}

// ---------------------------------------------------------------------------
// The last-retrieve queue and its agent
// ---------------------------------------------------------------------------

void ScheduleUpdateLastRtrv(int32_t poolId, int32_t srvId, uint64_t bitfileId) {
  // Leaves the update to the agent, so that a read doesn't wait for an exclusive lock or a table
  // change. With the option against retrieval dates, without the store or without memory, nothing
  // is queued and the read still succeeds.
  auto* o = static_cast<ServerOptions*>(pkGetAnchor(ANCHOR_SERVER_OPTIONS));
  if (o != nullptr && o->noRetrieveDate != 0) return;
  bfVars* v = Bf();
  dfVars* a = DfAnchor();
  if (v == nullptr || a == nullptr) return;
  auto* e = static_cast<dfLastRtrv*>(PK_ALLOC(sizeof(dfLastRtrv)));
  if (e == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "dfLastRtrv", static_cast<int>(sizeof(dfLastRtrv)));
    return;
  }
  *e = dfLastRtrv{nullptr, poolId, srvId, bitfileId};
  pkAcquireMutex(&v->mutex);
  if (a->lrLast != nullptr) a->lrLast->next = e;
  else a->lrFirst = e;
  a->lrLast = e;
  // lrBusy is 0 while the agent waits. When it is 1 no signal is needed, since the agent looks at
  // the queue again under this mutex before it waits.
  if (a->lrBusy == 0) pkSignalCondition(&a->lrCond);
  pkReleaseMutex(&v->mutex);
}

// Groups the updates, committing when the queue is empty, after 32 updates or at a stop. An entry
// stays at the head of the queue while it is worked on and is unlinked afterwards, so an entry
// that met a lock conflict is simply taken again.
int DfLastRtrvAgent(void*) {
  bfVars* v = Bf();
  dfVars* a = DfAnchor();
  if (v == nullptr || a == nullptr) return 0;
  tmTxnDesc* t = nullptr;
  int updates = 0;
  for (;;) {
    pkAcquireMutex(&v->mutex);
    // The commit runs without the mutex, so readers can queue meanwhile. lrBusy is still 1 during
    // it, which keeps DfWaitLastRtrvIdle from reporting idle before the dates are committed.
    if (t != nullptr && (a->lrFirst == nullptr || updates >= 32 || a->stop != 0)) {
      pkReleaseMutex(&v->mutex);
      CommitLastRtrvTxn(t);
      t = nullptr;
      updates = 0;
      pkAcquireMutex(&v->mutex);
    }
    while (a->lrFirst == nullptr && a->stop == 0) {
      a->lrBusy = 0;
      pkWaitCondition(&a->lrCond, &v->mutex);
    }
    // A stop leaves entries still in the queue unprocessed. The open transaction has already been
    // committed above.
    if (a->stop != 0) {
      a->lrBusy = 0;
      a->agentRunning = 0;
      pkReleaseMutex(&v->mutex);
      return 0;
    }
    a->lrBusy = 1;
    dfLastRtrv* e = a->lrFirst;
    pkReleaseMutex(&v->mutex);
    if (t == nullptr && tmBegin(&t) != 0) {
      t = nullptr;
      OUT_DIAG("Error beginning transaction.~");
      StallLastRtrv(BF_INTERNAL);
      continue;
    }
    // The bitfile lock is only tried, so the agent never queues behind a reader while it holds
    // locks from earlier updates. On a refusal it commits what it has, which lets those locks go,
    // and pauses before the next try.
    if (DfLockBfRoot(t, ixLock) != 0 || DfTryLockBitfile(t, e->srvId, e->bitfileId, xLock) != 0) {
      CommitLastRtrvTxn(t);
      t = nullptr;
      updates = 0;
      StallLastRtrv(BF_LOCK_REFUSED);
      continue;
    }
    // After a failure the transaction is aborted and the entry is still removed below. An entry
    // whose copy has since been deleted would otherwise block the queue for good.
    if (UpdateLastRtrv(t, e) == 0) {
      ++updates;
    } else {
      tmAbort(t);
      t = nullptr;
      updates = 0;
    }
    pkAcquireMutex(&v->mutex);
    // `next` is read under the mutex because a reader may just have appended to this entry while
    // it was also the last one.
    a->lrFirst = e->next;
    if (a->lrFirst == nullptr) a->lrLast = nullptr;
    pkReleaseMutex(&v->mutex);
    PK_FREE(e);
  }
}

// Checks every 2 ms until the queue is empty and the agent is not busy. Both are needed, as the
// queue runs empty before the last commit. The state is looked at before the time, so a limit of 0
// seconds still gives one check.
bool DfWaitLastRtrvIdle(int seconds) {
  bfVars* v = Bf();
  dfVars* a = DfAnchor();
  if (v == nullptr || a == nullptr) return true;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    pkAcquireMutex(&v->mutex);
    bool idle = a->lrFirst == nullptr && a->lrBusy == 0;
    pkReleaseMutex(&v->mutex);
    if (idle) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}
