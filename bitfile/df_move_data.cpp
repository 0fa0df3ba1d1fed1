// MOVE DATA of a disk volume: every bitfile with data on the volume leaves
// it. Within the volume's own pool each of its segments there is copied to
// other space of the pool and the bitfile's segment rows are rewritten
// (a segment copied in k pieces shifts the following segments by k-1);
// into another pool the whole bitfile is copied and its disk copy deleted.
// Cached copies met on the volume are deleted, damaged bitfiles reported
// and left. One background process with one worker thread; batches of one
// cluster, one transaction each, retried one bitfile a transaction after a
// batch failed (bitfile/README.md, "Disk move data").
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "bitfile/af_move.h"
#include "bitfile/bf_copyctl.h"
#include "bitfile/df_int.h"
#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ds.h"
#include "storage/ss.h"
#include "storage/ss_xfer.h"

using af::Get64;
using af::I64;

namespace {

// A move that stops with this result ends in message 1143 (EndMessage), and bitfiles whose
// transactions were already committed stay moved.
constexpr int kCancelled = 18;
// The deletion's result for a copy that is no longer a primary one. RetryOneByOne counts it apart
// from failures and goes on with the next bitfile.
constexpr int kNotDeleted = 81;
constexpr int kNameSize = 4096 + 1;

// The low word comes first in HiLo64, so 0x100000005 becomes {5, 1}. The summary in
// DfMoveDataThread depends on the same order when it writes HiLo64{n, 0}.
HiLo64 H(uint64_t v) { return HiLo64{af::Lo(v), af::Hi(v)}; }
// Inverse of H. The high word is widened before the shift, because shifting a 32-bit value by 32
// is undefined.
uint64_t U(HiLo64 v) { return (static_cast<uint64_t>(v.hi) << 32) | v.lo; }

// Guards the counters in MoveCtl, which the worker writes and the process callbacks read from
// other threads. The pool descriptor's name is read under BfAnchor()->mutex instead.
MutexHandle* Mutex() { return BfCopyMutex(); }

// One bitfile of a batch: its descriptor, the place of the segment whose
// volume-contents row selected it (the one a move within the pool copies)
// and the failed mark.
struct MoveItem {
  // Owned by the batch and released by DiscardList. The struct has no destructor, so dropping an
  // item any other way leaks the descriptor.
  dfBitfile* b;
  int32_t volId, start, offset;
  // Set for a bitfile that the batch could not take. RetryOneByOne passes over it, and the
  // deletion loop in MoveBatch leaves its disk copy alone.
  int failed;
};

// Collocation key of a bitfile: two bitfiles share a cluster only when all three values agree.
// Lists of clusters are ordered by srvId, then ck1, then ck2.
struct Cluster {
  int32_t srvId, ck1, ck2;
};

// The worker record of one move.
struct MoveCtl {
  dfPoolDesc* sourcePool;
  int32_t sourcePoolId;
  char sourcePoolName[BF_POOL_NAME_SIZE];
  // Assigned after procBeginProcess succeeds and before the worker thread starts, so the thread
  // can read it without a lock.
  int32_t processNumber;
  int32_t moveType;      // 1 move data
  int32_t transferType;  // 6
  // Supplied by the caller of DfMoveData. The worker ends it after a success or when there is no
  // stream; after a failure with a stream it is left open.
  void* session;
  // Serves the scans and lookups only. It is ended by an abort, so no change may be made in it;
  // moves and deletions run in transactions of their own.
  tmTxnDesc* transaction;
  OutputStream* stream;
  // Points to a variable on DfMoveData's stack while a caller waits for the result, and is null
  // for a background move.
  bfCopyWait* wait;
  // Set by the cancel callback without the mutex and read through Cancelled. It is not cleared
  // again during the move.
  int32_t cancel;
  df::WorkerCounts counts;
  int32_t notDeleted;
  PackedDate startDate;
  // Wait state (the events only set and clear it).
  df::MediaWaits waits;
  // The volume and the target.
  int32_t volId;
  char volName[kNameSize];
  int32_t targetPoolId;
  char targetPoolName[BF_POOL_NAME_SIZE];
  // The batch.
  Cluster cluster;
};

// The acquire load pairs with the release store in DfMoveDataCancel, so the worker can poll
// between rows and bitfiles without taking the mutex.
bool Cancelled(const MoveCtl* m) { return __atomic_load_n(&m->cancel, __ATOMIC_ACQUIRE) != 0; }
// Decides the unit of work. Within the pool one segment is relocated for each volume-contents row;
// otherwise the whole bitfile is copied once and its disk copy deleted.
bool WithinPool(const MoveCtl* m) { return m->targetPoolId == m->sourcePoolId; }

// Every exit from MoveRows that may leave descriptors in the batch has to come through here, since
// clearing the vector alone would not free them.
void DiscardList(std::vector<MoveItem>* batch) {
  for (MoveItem& f : *batch) DfFreeBitfile(f.b);
  batch->clear();
}

// Without self tuning, an option that is absent or not positive falls back to 40 bitfiles and 500
// megabytes, that is 500 * 1048576 = 524288000 bytes.
void Limits(int32_t* count, uint64_t* bytes) {
  const ServerOptions* o = optServerOptions();
  if (o != nullptr && o->selfTuneTxnSize != 0) {
    *count = 1000;
    *bytes = 2147483648ULL;
    TRACE(TR_DFMOVE, "Self tuning enabled, moveSizeThreshold=%d.%d, moveBatchSize=%d\n", 0, static_cast<int>(*bytes),
          1000);
    return;
  }
  *count = o != nullptr && o->moveBatchSize > 0 ? o->moveBatchSize : 40;
  *bytes = static_cast<uint64_t>(o != nullptr && o->moveSizeThresh > 0 ? o->moveSizeThresh : 500) * 1048576ULL;
}

// On failure no transaction is left open and *t is null, so callers return the result without
// aborting anything.
int BeginTxn(MoveCtl* m, tmTxnDesc** t, bfTxnDesc** d, const char* failure) {
  *t = nullptr;
  *d = nullptr;
  if (tmBegin(t) != 0) {
    *t = nullptr;
    OUT_DIAG("%s", failure);
    return BF_INTERNAL;
  }
  *d = BfParticipate(*t, static_cast<bfSession*>(m->session));
  // The disk part is checked here as well, so that the code after it can use the descriptor
  // without testing for a failed allocation again.
  if (*d == nullptr || df::TxnPart(*d) == nullptr) {
    tmAbort(*t);
    *t = nullptr;
    return BF_NO_MEMORY;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Damaged and cached copies
// ---------------------------------------------------------------------------

// Names each object of a damaged bitfile in message 1161 with the volume
// being moved; a backup's report (1257) looks the volume up instead.
int ReportDamagedBitfile(MoveCtl* m, int32_t srvId, uint64_t bitfileId) {
  if (m->moveType != 1) {
    OUT_DIAG("Unexpected moveType %d.~", m->moveType);
    return 0;
  }
  tmTxnDesc* t = m->transaction;
  uint64_t* files = nullptr;
  int32_t count = 0;
  uint64_t self = bitfileId;
  int rc = bfResolveSuperBitfile(t, srvId, bitfileId, &files, &count);
  // A bitfile that resolves to no members stands for itself: the list then points at the local
  // variable self. An array that came back empty is freed first, because its pointer is about to
  // be overwritten.
  if (rc == 1 || (rc == 0 && count == 0)) {
    if (files != nullptr) PK_FREE(files);
    files = &self;
    count = 1;
  } else if (rc != 0) {
    return rc;
  }
  rc = bf::ForEachResolvedObject(t, files, count, true, [&](const ImResolvedObject& names) {
    outRptf(m->stream, 1161, m->volName, names.nodeName, names.copyTypeText, names.fsName, names.objName);
  });
  // Only an array handed back by bfResolveSuperBitfile may be freed; self lives on the stack.
  if (files != &self) PK_FREE(files);
  return rc;
}

// A cached copy on the volume goes in a transaction of its own.
int DeleteCachedCopy(MoveCtl* m, const dfBitfile* b) {
  TRACE(TR_DFMOVE, "Deleting cached bitfile SrvId=%d, BfId=%u.%u, PoolId=%d.\n", b->srvId, af::Hi(b->bitfileId),
        af::Lo(b->bitfileId), b->poolId);
  // The scan's transaction m->transaction ends in an abort, which would bring the cached copy
  // back, so the deletion needs one that is committed.
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction.~");
    return BF_INTERNAL;
  }
  (void)m;
  // Aggregate, then root, then bitfile: DeleteMovedBitfile takes its locks in the same order.
  // Taking them in another order here could deadlock the two paths.
  if (BfLockAggregate(t, b->srvId, b->bitfileId, xLock) != 0 || DfLockBfRoot(t, ixLock) != 0 ||
      DfLockBitfile(t, b->srvId, b->bitfileId, xLock) != 0) {
    tmAbort(t);
    return BF_LOCK_REFUSED;
  }
  int rc = DfDeleteCached(t, b->poolId, b->srvId, b->bitfileId, 0, 0);
  if (rc != 0) {
    tmAbort(t);
    return rc;
  }
  return BfCommitOwnTxn(t);
}

// DF.Segments opened on the rows of one copy: 0, or 87 (after message 105
// when the scan cannot be bounded).
int OpenSegmentRows(tmTxnDesc* t, int32_t poolId, int32_t srvId, uint64_t bitfileId, TableHandle** h) {
  if (af::Open(t, kDfSegments, h) != 0) return BF_INTERNAL;
  // Only the first three key columns are bounded. The fourth, the segment number, stays open, so
  // the scan returns the copy's rows in segment order, on which IsFirstSegOnVolume and
  // ReadSegments depend.
  ColumnVector key[8] = {tbInt32Column(poolId), tbInt32Column(srvId), I64(bitfileId)};
  if (tbSearchBounds(*h, key, 3, 0, key, 3, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kDfSegments);
    return BF_INTERNAL;
  }
  return 0;
}

// Whether the volume-contents row at `start` holds the bitfile's first
// segment (in segment order) on the volume: 0 and the flag, or 87.
int IsFirstSegOnVolume(tmTxnDesc* t, int32_t poolId, int32_t srvId, uint64_t bitfileId, int32_t volId, int32_t start,
                       int* first) {
  *first = 1;
  TableHandle* h = nullptr;
  if (OpenSegmentRows(t, poolId, srvId, bitfileId, &h) != 0) return BF_INTERNAL;
  for (;;) {
    ColumnVector row[8]{};
    if (tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) break;
    // The first row on the volume decides. With segment 0 on volume 5 and segments 1 and 2 on
    // volume 7 at starts 10 and 3, the contents row at start 10 is the first on volume 7 and the
    // row at start 3 is not.
    if (tbIntColumn(row[4], 0) != volId) continue;
    *first = tbIntColumn(row[5], 0) == start ? 1 : 0;
    return 0;
  }
  TRACE(TR_DFMOVE, "Segment not found\n");
  return BF_INTERNAL;
}

// ---------------------------------------------------------------------------
// Relocation within the pool
// ---------------------------------------------------------------------------

// The bitfile's segment rows now, in segment order: 0, 1 gone, 87.
int ReadSegments(tmTxnDesc* t, int32_t poolId, int32_t srvId, uint64_t bitfileId, std::vector<SegmentDesc>* segs) {
  segs->clear();
  TableHandle* h = nullptr;
  if (OpenSegmentRows(t, poolId, srvId, bitfileId, &h) != 0) return BF_INTERNAL;
  for (;;) {
    ColumnVector row[8]{};
    if (tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) break;
    // The position in the vector serves as the segment number in RelocateSegment and
    // UpdateRelocatedSegment, so the rows have to be numbered from 0 without gaps. The renumbering
    // after a relocation keeps them so.
    segs->push_back(SegmentDesc{tbIntColumn(row[4], 0), tbIntColumn(row[5], 0), tbIntColumn(row[6], 0),
                                HiLo64{row[7].value, row[7].high}});
  }
  // A copy without segment rows is taken as gone, which makes MoveBatch mark the bitfile and go on
  // instead of ending the move.
  return segs->empty() ? BF_NOT_FOUND : 0;
}

int MapRelocation(int rc) {
  // The mapping shared with other transfers is tried first; the switch sees only codes which that
  // one does not claim.
  if (int mapped = 0; df::MapTransferCommon(rc, &mapped)) return mapped;
  switch (rc) {
    case 0: return 0;
    // The mapped value decides how far a failure reaches. MoveBatch answers 4, 6 and 11 by falling
    // back to single bitfiles, while 5, 16 and 17 end the move with their own messages in
    // EndMessage.
    case 20: return 4;
    case 21: return 12;
    case 22:
    case 35: return 11;
    case 23: return 16;
    case 24: return 17;
    case 29: return 5;
    case 30: return 6;
    default: OUT_DIAG("Unexpected result code (%d) from ssCopy.~", rc); return BF_INTERNAL;
  }
}

// Copies the selected segment to other space of its pool: 0 with the new
// segments, 1 when the segment is no longer the bitfile's, or the mapped
// failure. The segment is found by its place, as the bitfile's earlier
// relocations in this transaction may have renumbered it.
int RelocateSegment(MoveCtl* m, bfTxnDesc* d, const MoveItem& f, int32_t* segNo, std::vector<SegmentDesc>* now,
                    std::vector<SegmentDesc>* out, uint64_t* length) {
  const dfBitfile* b = f.b;
  out->clear();
  // The rows are read again in the moving transaction, because the segments held in the descriptor
  // date from when the batch was collected.
  int rc = ReadSegments(d->txn, b->poolId, b->srvId, b->bitfileId, now);
  if (rc != 0) return rc;
  *segNo = -1;
  // All three parts of the place must match. If segment 0 was just copied in two pieces, the old
  // segment 1 now has number 2, but its volume, start and offset are unchanged and still find it.
  for (size_t i = 0; i < now->size(); ++i)
    if ((*now)[i].volId == f.volId && (*now)[i].start == f.start && (*now)[i].offset == f.offset)
      *segNo = static_cast<int32_t>(i);
  if (*segNo < 0) return BF_NOT_FOUND;
  const SegmentDesc seg = (*now)[static_cast<size_t>(*segNo)];
  *length = U(seg.size);
  int32_t strategy = 0;
  rc = ssOpenPoolById(d->txn, b->poolId, &strategy);
  // 40 reports a pool that no longer exists; failures other than that and lack of memory become
  // BF_INTERNAL.
  if (rc != 0) return rc == SS_MEMORY ? BF_NO_MEMORY : rc == SS_POOL_NOT_FOUND ? 40 : BF_INTERNAL;
  // Space is requested for this segment's size, not for the whole bitfile, since the other
  // segments stay where they are.
  rc = DfAllocSpace(d, b->poolId, 2, seg.size, 0);
  // No space in the pool is turned into 13. MoveBatch has no case for it, so the batch is aborted
  // and the whole move ends with message 1149.
  if (rc == 21) return 13;
  if (rc != 0) return rc;
  SegmentDesc* list = nullptr;
  SegmentDesc one{};
  int32_t count = 0, badVol = 0;
  HiLo64 total{0, 0};
  // The storage session carries the volume exclusion set in DfMoveVolume. That keeps the new space
  // off the volume being emptied, although source and target pool are the same here.
  ssSession* s = d->session != nullptr ? d->session->ssSess : nullptr;
  rc = ssCopy(s, d->txn, b->poolId, &seg, 1, b->poolId, b->dataFormat, H(b->bitfileId), 0, seg.size, &list, &count,
              &one, &total, &badVol);
  if (rc != 0) {
    // The list is freed on this path too, since a failed copy may already have allocated it.
    if (list != nullptr) PK_FREE(list);
    return MapRelocation(rc);
  }
  // A single resulting segment may come back in `one` with no list allocated, so the list is used
  // only when it exists. Several segments come back in the list.
  if (count == 1) out->push_back(list != nullptr ? list[0] : one);
  else
    for (int32_t i = 0; i < count; ++i) out->push_back(list[i]);
  if (list != nullptr) PK_FREE(list);
  (void)m;
  // Success guarantees at least one new segment, so k is 1 or more in UpdateRelocatedSegment and
  // the segment count cannot shrink.
  return out->empty() ? BF_INTERNAL : 0;
}

int RowFailure(int line, int rc, const char* table, bool insert) {
  // Result 4 counts as a full database only when the caller passes insert as true, which the
  // update of the volume contents does as well. For the delete it is reported with message 102
  // like other failures.
  if (rc == 5) return BF_LOG_FULL;
  if (insert && rc == 4) return BF_DB_FULL;
  outMsgf(102, __FILE__, line, rc, table);
  return BF_INTERNAL;
}

// Rewrites the bitfile's segment rows: segment s (of c) is replaced by the
// k new ones, the segments after it shift by k-1.
int UpdateRelocatedSegment(bfTxnDesc* d, const MoveItem& f, int32_t s, const std::vector<SegmentDesc>& old,
                           const std::vector<SegmentDesc>& fresh) {
  const dfBitfile* b = f.b;
  tmTxnDesc* t = d->txn;
  const int32_t c = static_cast<int32_t>(old.size()), k = static_cast<int32_t>(fresh.size());
  for (int32_t i = 0; i < c; ++i)
    TRACE(TR_DFMOVE, "CurSeg[%d]: VolId=%d, Start=%d, Offset=%d\n", i, old[i].volId, old[i].start, old[i].offset);
  for (int32_t i = 0; i < k; ++i)
    TRACE(TR_DFMOVE, "NewSeg[%d]: VolId=%d, Start=%d, Offset=%d\n", s + i, fresh[i].volId, fresh[i].start,
          fresh[i].offset);
  // ReadSegments took no such locks itself; from here on the rows are changed, so the bitfile is
  // locked exclusively under an intent lock on the root.
  if (DfLockBfRoot(t, ixLock) != 0 || DfLockBitfile(t, b->srvId, b->bitfileId, xLock) != 0) return BF_LOCK_REFUSED;
  TableHandle *bitfiles = nullptr, *segs = nullptr, *contents = nullptr;
  if (tbOpen(t, kDfBitfiles, &bitfiles) != 0 || tbOpen(t, kDfSegments, &segs) != 0 ||
      tbOpen(t, kDfVolContents, &contents) != 0) {
    outMsgf(101, __FILE__, __LINE__, 0, kDfSegments);
    return BF_INTERNAL;
  }
  ColumnVector update[11] = {tbInt32Column(b->srvId), I64(b->bitfileId), tbInt32Column(b->poolId)};
  // One segment leaves and k arrive: with c = 4 and k = 3 the bitfile ends with 6 segments. With k
  // = 1 the count stays the same.
  update[9] = tbInt32Column(c + k - 1);
  int rc = tbUpdate(bitfiles, update, 9);
  // The copy's row has gone since the batch was collected. The result tells the caller to drop
  // this bitfile and carry on.
  if (rc == TB_NOT_FOUND) return BF_NOT_FOUND;
  if (rc == 4) return BF_DB_FULL;
  if (rc == 5) return BF_LOG_FULL;
  if (rc != 0) {
    outMsgf(103, __FILE__, __LINE__, rc, kDfBitfiles);
    return BF_INTERNAL;
  }
  // The old segment is given up before the new rows go in, because the first new row takes over
  // its number s.
  if ((rc = DfDeallocSegments(t, b->poolId, b->srvId, b->bitfileId, s, 1, 0)) != 0) return rc;
  // Runs from the highest number down so that each row moves into a free number. With c = 4, s = 1
  // and k = 3, segment 3 becomes 5 and then 2 becomes 4, leaving 1 to 3 for the new pieces. Going
  // upwards with k = 2 would put 2 on the still existing 3. With k = 1 no number changes and the
  // loop does not run.
  for (int32_t i = c - 1; k > 1 && i > s; --i) {
    ColumnVector row[8] = {tbInt32Column(b->poolId), tbInt32Column(b->srvId), I64(b->bitfileId), tbInt32Column(i)};
    // The delete also hands back the row's other columns in `row`. The insert below and the update
    // of the volume contents rely on them.
    if ((rc = tbDelete(segs, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE)) != 0)
      return RowFailure(__LINE__, rc, kDfSegments, false);
    row[3] = tbInt32Column(i + k - 1);
    if ((rc = tbInsert(segs, row)) != 0) return RowFailure(__LINE__, rc, kDfSegments, true);
    // The volume-contents row is found by volume, start and offset. The data itself has not moved,
    // so only its segment number, column 6, is updated.
    ColumnVector place[7] = {row[4], row[5], row[6]};
    place[6] = tbInt32Column(i + k - 1);
    if ((rc = tbUpdate(contents, place, 6)) != 0) return RowFailure(__LINE__, rc, kDfVolContents, true);
  }
  // Each new piece needs a row in both tables: DF.Segments leads from the bitfile to the place,
  // and the volume contents from the place back to the bitfile. Later walks over a volume would
  // miss a piece that lacks the second.
  for (int32_t i = 0; i < k; ++i) {
    const SegmentDesc& n = fresh[static_cast<size_t>(i)];
    ColumnVector sr[8] = {tbInt32Column(b->poolId), tbInt32Column(b->srvId), I64(b->bitfileId),
                          tbInt32Column(s + i),     tbInt32Column(n.volId),  tbInt32Column(n.start),
                          tbInt32Column(n.offset),  tbInt64Column(n.size.hi, n.size.lo)};
    if ((rc = tbInsert(segs, sr)) != 0) return RowFailure(__LINE__, rc, kDfSegments, true);
    ColumnVector cr[7] = {tbInt32Column(n.volId),   tbInt32Column(n.start), tbInt32Column(n.offset),
                          tbInt32Column(b->poolId), tbInt32Column(b->srvId), I64(b->bitfileId), tbInt32Column(s + i)};
    if ((rc = tbInsert(contents, cr)) != 0) return RowFailure(__LINE__, rc, kDfVolContents, true);
  }
  return 0;
}

// Runs only after the copy into the other pool succeeded, in the same transaction, so an abort
// takes back the copy and the deletion together.
int DeleteMovedBitfile(bfTxnDesc* d, const dfBitfile* b) {
  tmTxnDesc* t = d->txn;
  if (BfLockAggregate(t, b->srvId, b->bitfileId, xLock) != 0 || DfLockBfRoot(t, ixLock) != 0 ||
      DfLockBitfile(t, b->srvId, b->bitfileId, xLock) != 0)
    return BF_LOCK_REFUSED;
  return DfDeletePrimary(d, b->poolId, b->srvId, b->bitfileId, 0, 0);
}

// ---------------------------------------------------------------------------
// One bitfile in a transaction, and the batches
// ---------------------------------------------------------------------------

bool LockSegments(tmTxnDesc* t, const dfBitfile* b) {
  const SegmentDesc* s = df::Segs(b);
  // Stops at the first refusal. Locks obtained before it are not released here, so they stay with
  // the transaction.
  for (int32_t i = 0; i < b->numSegs; ++i)
    if (ssLockSeg(t, s[i].volId, s[i].start, s[i].offset) != 0) return false;
  return true;
}

// The move of one bitfile and what follows it in the transaction: 0 with
// the bytes moved, or the move's result (`moved` says whether the move
// itself succeeded, so that a failure after it is the follow-up's).
int MoveOne(MoveCtl* m, bfTxnDesc* d, const MoveItem& f, bool follow, uint64_t* bytes, bool* moved) {
  const dfBitfile* b = f.b;
  *bytes = 0;
  *moved = false;
  pkAcquireMutex(Mutex());
  // Shown by the query callback as the bitfile in progress. It is reset after the copy whether or
  // not the copy succeeded.
  m->counts.currentBytes = b->spaceUsed;
  pkReleaseMutex(Mutex());
  int rc;
  int32_t segNo = -1;
  std::vector<SegmentDesc> old, fresh;
  if (WithinPool(m)) {
    // Reports the size of the one relocated segment in *bytes, whereas the other branch reports
    // the whole bitfile's space.
    rc = RelocateSegment(m, d, f, &segNo, &old, &fresh, bytes);
  } else {
    int32_t volId = 0;
    rc = bf::Neighbours().bfCopy(d, m->targetPoolId, b->srvId, H(b->bitfileId), b->ck1, b->ck2, H(b->bytesStored),
                                 b->date, b->poolId, df::Segs(b), b->numSegs, b->dataFormat, 0, b->aggregate,
                                 &volId);
    *bytes = b->spaceUsed;
  }
  pkAcquireMutex(Mutex());
  m->counts.currentBytes = 0;
  pkReleaseMutex(Mutex());
  // Without the follow-up, `moved` stays false even after a good copy. MoveBatch therefore handles
  // a copy into another pool in its switch, where result 0 counts it.
  if (rc != 0 || !follow) return rc;
  *moved = true;
  return WithinPool(m) ? UpdateRelocatedSegment(d, f, segNo, old, fresh) : DeleteMovedBitfile(d, b);
}

// MoveBatch calls this only after its commit, so the work of a batch that was rolled back does not
// reach the totals.
void AddTxnToTotals(MoveCtl* m) {
  pkAcquireMutex(Mutex());
  df::AddTxnCounts(&m->counts);
  pkReleaseMutex(Mutex());
}

// The totals are left alone. If 7 bitfiles of a batch of 10 were counted before it was aborted,
// clearing before the retry makes the retry count 10 instead of 17.
void ClearTxnCounts(MoveCtl* m) {
  pkAcquireMutex(Mutex());
  m->counts.txnFiles = m->counts.txnFailedFiles = 0;
  m->counts.txnBytes = m->counts.txnFailedBytes = 0;
  m->counts.currentBytes = 0;
  pkReleaseMutex(Mutex());
}

// `bytes` is what MoveOne reported: the segment's size within the pool, the bitfile's space
// otherwise.
void CountDone(MoveCtl* m, const dfBitfile* b, uint64_t bytes) {
  pkAcquireMutex(Mutex());
  m->counts.txnFiles += df::FilesOf(b);
  m->counts.txnBytes += bytes;
  pkReleaseMutex(Mutex());
}

void CountNotDeleted(MoveCtl* m) {
  pkAcquireMutex(Mutex());
  ++m->notDeleted;
  pkReleaseMutex(Mutex());
}

// The bitfiles of a failed batch, one transaction each (3 attempts).
int RetryOneByOne(MoveCtl* m, std::vector<MoveItem>& batch) {
  ClearTxnCounts(m);
  for (MoveItem& f : batch) {
    // Marked during the batch attempt, for instance because the bitfile was gone or one of its
    // segments could not be locked.
    if (f.failed != 0) continue;
    for (int attempt = 1;; ++attempt) {
      if (Cancelled(m)) return kCancelled;
      tmTxnDesc* t = nullptr;
      bfTxnDesc* d = nullptr;
      int rc = BeginTxn(m, &t, &d, "Error beginning migration transaction.~");
      if (rc != 0) return rc;
      if (!LockSegments(t, f.b)) {
        tmAbort(t);
        break;
      }
      uint64_t bytes = 0;
      bool moved = false;
      rc = MoveOne(m, d, f, true, &bytes, &moved);
      if (rc == 0) {
        // A failed commit is not tried again; its result ends the move.
        if ((rc = BfCommitOwnTxn(t)) != 0) return rc;
        CountDone(m, f.b, bytes);
        break;
      }
      tmAbort(t);
      // `moved` separates the two kinds of failure, since the same code can come from the copy or
      // from the step after it. Only a failed copy is a candidate for another attempt.
      if (moved) {
        // The follow-up failed: the bitfile stays where it was.
        if (rc == kNotDeleted) CountNotDeleted(m);
        // The bitfile is gone or its copy is no longer primary, so the next one can be tried. Any
        // other failure of the follow-up ends the move.
        if (rc == 1 || rc == kNotDeleted) break;
        return rc;
      }
      // Receives the counters and the attempt number and decides whether to give this bitfile up,
      // repeat it or end the move.
      const df::RetryStep step = df::AfterFailedCopy(&m->counts, f.b, rc, attempt);
      if (step == df::RetryStep::kGiveUp) break;
      if (step == df::RetryStep::kAgain) continue;
      if (step == df::RetryStep::kEnd) return rc;
      return rc;
    }
  }
  AddTxnToTotals(m);
  return 0;
}

int MoveBatch(MoveCtl* m, std::vector<MoveItem>& batch) {
  TRACE(TR_DFMOVE, "Moving bitfile batch SrvId=%d, PoolId=%d, Ck1=%d, Ck2=%d, Count=%d, for volume %d (%s)\n",
        m->cluster.srvId, m->sourcePoolId, m->cluster.ck1, m->cluster.ck2, static_cast<int>(batch.size()), m->volId,
        m->volName);
  ClearTxnCounts(m);
  // Marks belong to this attempt only.
  for (MoveItem& f : batch) f.failed = 0;
  tmTxnDesc* t = nullptr;
  bfTxnDesc* d = nullptr;
  int rc = BeginTxn(m, &t, &d, "Error beginning transaction.~");
  if (rc != 0) return rc;
  std::vector<uint64_t> bytesOf(batch.size(), 0);
  bool failed = false;
  for (size_t i = 0; i < batch.size() && !failed; ++i) {
    MoveItem& f = batch[i];
    if (Cancelled(m)) {
      tmAbort(t);
      return kCancelled;
    }
    // A refused lock costs only this bitfile: it is marked and the rest of the batch continues in
    // the same transaction.
    if (!LockSegments(t, f.b)) {
      f.failed = 1;
      continue;
    }
    // A relocation's segment rows are rewritten right after its copy, so
    // that a second segment of the same bitfile is found in its new order.
    bool moved = false;
    // Across pools the follow-up is left out, so the deletions come after all the copies of the
    // batch, in the second loop.
    rc = MoveOne(m, d, f, WithinPool(m), &bytesOf[i], &moved);
    if (moved) {
      if (rc == 0) {
        CountDone(m, f.b, bytesOf[i]);
      } else {
        // The copy is made but its rows could not be rewritten, so the whole batch has to be
        // rolled back. The item is left unmarked and the retry takes it again.
        failed = true;
      }
      continue;
    }
    switch (rc) {
      case 0: CountDone(m, f.b, bytesOf[i]); break;
      // The bitfile or the selected segment is gone, so there is nothing to move and the batch
      // stays valid.
      case 1: f.failed = 1; break;
      case 4:
      case 6:
      case 11: f.failed = 1; failed = true; break;
      // The batch is given up but the item is not marked, so RetryOneByOne tries this bitfile
      // again by itself.
      case 7:
      case 8: failed = true; break;
      // Results that concern more than one bitfile, such as 13 for no space, end the move without
      // a retry.
      default: tmAbort(t); return rc;
    }
  }
  // The disk copies of the bitfiles copied into another pool go in the same
  // transaction.
  for (size_t i = 0; i < batch.size() && !failed && !WithinPool(m); ++i) {
    MoveItem& f = batch[i];
    // A marked bitfile has no copy in the target pool; deleting its disk copy here would lose the
    // data.
    if (f.failed != 0) continue;
    // A copy that is no longer a primary one (81) is counted by the retry.
    if (DeleteMovedBitfile(d, f.b) != 0) failed = true;
  }
  if (!failed) {
    // New copies, rewritten rows and deletions take effect together at this commit. If it fails,
    // the result ends the move and the batch is not retried.
    if ((rc = BfCommitOwnTxn(t)) != 0) return rc;
    AddTxnToTotals(m);
    return 0;
  }
  // The abort has to come before the retry: it puts each bitfile back in its old place and frees
  // the locks that the single transactions will ask for.
  tmAbort(t);
  return RetryOneByOne(m, batch);
}

// ---------------------------------------------------------------------------
// The walks over the volume
// ---------------------------------------------------------------------------

// Walks the volume's rows in place order and moves them in batches: every
// bitfile, or only those of one cluster (a collocated target pool).
int MoveRows(MoveCtl* m, const Cluster* only) {
  int32_t limitCount = 0;
  uint64_t limitBytes = 0;
  Limits(&limitCount, &limitBytes);
  if (only != nullptr)
    TRACE(TR_DFMOVE, "Moving bitfiles for cluster SrvId=%d, Ck1=%d, Ck2=%d, for volume %s(%d) in PoolId=%d\n",
          only->srvId, only->ck1, only->ck2, m->volName, m->volId, m->sourcePoolId);
  tmTxnDesc* t = m->transaction;
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kDfVolContents, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kDfVolContents);
    return BF_INTERNAL;
  }
  // Only the volume is bounded, so the scan visits its rows by start and offset.
  ColumnVector key[7] = {tbInt32Column(m->volId)};
  if (tbSearchBounds(h, key, 1, 0, key, 1, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kDfVolContents);
    return BF_INTERNAL;
  }
  // Set when `pending` holds a row that was fetched but belongs to the next batch.
  bool held = false;
  ColumnVector pending[7]{};
  std::vector<MoveItem> batch;
  for (;;) {
    DiscardList(&batch);
    m->counts.batchCount = 0;
    m->counts.batchBytes = 0;
    bool end = false;
    // The bytes are tested before a bitfile is added, so a batch can pass the limit by its last
    // bitfile: at a limit of 500 MB, a batch of 499 MB still takes one more.
    while (m->counts.batchCount < limitCount && m->counts.batchBytes <= limitBytes) {
      // Checked for each row, since a long run of rows that are passed over would otherwise delay
      // a cancel.
      if (Cancelled(m)) {
        DiscardList(&batch);
        return kCancelled;
      }
      ColumnVector row[7]{};
      if (held) {
        std::memcpy(row, pending, sizeof row);
        held = false;
      } else {
        // Held for one fetch only. The batch transactions take the root with ixLock, which
        // conflicts with a shared lock, so keeping it across MoveBatch would make the move block
        // itself.
        if (DfLockBfRoot(t, sLock) != 0) {
          DiscardList(&batch);
          return BF_LOCK_REFUSED;
        }
        rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
        DfUnlockBfRoot(t);
        if (rc != 0) {
          end = true;
          break;
        }
      }
      const int32_t start = tbIntColumn(row[1], 0), offset = tbIntColumn(row[2], 0);
      const int32_t srvId = tbIntColumn(row[4], 0);
      const uint64_t bitfileId = Get64(row[5]);
      // As in a backup's batch, but a cached copy is deleted, not skipped.
      dfBitfile* b = nullptr;
      rc = df::TakeBatchBitfile(
          t, m->sourcePoolId, srvId, bitfileId, [&] { return ReportDamagedBitfile(m, srvId, bitfileId); }, &b);
      if (rc != 0) {
        DiscardList(&batch);
        return rc;
      }
      // There is no descriptor to move, so the row is passed over without ending the walk.
      if (b == nullptr) continue;
      if (b->cached != 0) {
        rc = DeleteCachedCopy(m, b);
        DfFreeBitfile(b);
        // BF_NOT_FOUND means that the cached copy has already gone, which is the wanted outcome.
        if (rc == 0 || rc == BF_NOT_FOUND) continue;
        DiscardList(&batch);
        return rc;
      }
      const Cluster mine{b->srvId, b->ck1, b->ck2};
      auto same = [](const Cluster& a, const Cluster& c) {
        return a.srvId == c.srvId && a.ck1 == c.ck1 && a.ck2 == c.ck2;
      };
      // In a collocated move the other clusters are left for their own pass over the volume.
      if (only != nullptr && !same(mine, *only)) {
        DfFreeBitfile(b);
        continue;
      }
      if (batch.empty()) {
        m->cluster = mine;
      } else if (!same(mine, m->cluster)) {
        DfFreeBitfile(b);
        // The scan cannot step back, so the row is kept and read again as the first of the next
        // batch. Its descriptor is freed here and fetched anew, as the current batch is moved in
        // between.
        std::memcpy(pending, row, sizeof row);
        held = true;
        break;
      }
      // The whole bitfile leaves at once, so it must enter a batch only once. Within the pool each
      // segment on the volume needs its own item, and this test is skipped.
      if (!WithinPool(m)) {
        int first = 0;
        if ((rc = IsFirstSegOnVolume(t, m->sourcePoolId, srvId, bitfileId, m->volId, start, &first)) != 0) {
          DfFreeBitfile(b);
          DiscardList(&batch);
          return rc;
        }
        if (first == 0) {
          DfFreeBitfile(b);
          continue;
        }
      }
      // The batch owns b from here on. The earlier paths that drop the row have to free it
      // themselves.
      batch.push_back(MoveItem{b, m->volId, start, offset, 0});
      ++m->counts.batchCount;
      // Adds the whole bitfile's space even if only one of its segments is moved. Within the pool,
      // a bitfile of 300 MB with two segments on the volume adds 600 MB and closes a batch limited
      // to 500 MB.
      m->counts.batchBytes += b->spaceUsed;
    }
    if (batch.empty()) {
      if (held) continue;
      return 0;
    }
    rc = MoveBatch(m, batch);
    DiscardList(&batch);
    if (rc != 0) return rc;
    // The scan ran out while this batch was being filled, so the batch just moved was the last
    // one.
    if (end) return 0;
  }
}

// The clusters with data on the volume, in ascending order: 0, 82, 83, 87.
int GetClusterList(MoveCtl* m, std::vector<Cluster>* list) {
  list->clear();
  tmTxnDesc* t = m->transaction;
  TableHandle *contents = nullptr, *bitfiles = nullptr;
  if (tbOpen(t, kDfVolContents, &contents) != 0 || tbOpen(t, kDfBitfiles, &bitfiles) != 0) {
    outMsgf(101, __FILE__, __LINE__, 0, kDfVolContents);
    return BF_INTERNAL;
  }
  ColumnVector key[7] = {tbInt32Column(m->volId)};
  if (tbSearchBounds(contents, key, 1, 0, key, 1, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kDfVolContents);
    return BF_NO_MEMORY;
  }
  bool havePrevious = false;
  Cluster previous{};
  for (;;) {
    ColumnVector row[7]{};
    // The root is locked in shared mode for the fetch alone, then again in intent mode for the
    // lookup of the one bitfile, so that other transactions can work between rows.
    if (DfLockBfRoot(t, sLock) != 0) return BF_LOCK_REFUSED;
    int got = tbFetchNext(contents, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    DfUnlockBfRoot(t);
    if (got != 0) return 0;
    const int32_t poolId = tbIntColumn(row[3], 0), srvId = tbIntColumn(row[4], 0);
    const uint64_t bitfileId = Get64(row[5]);
    if (DfLockBfRoot(t, isLock) != 0) return BF_LOCK_REFUSED;
    if (DfLockBitfile(t, srvId, bitfileId, sLock) != 0) {
      DfUnlockBfRoot(t);
      return BF_LOCK_REFUSED;
    }
    ColumnVector b[11]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    int rc = df::FetchBitfileRow(bitfiles, srvId, bitfileId, poolId, b, buffer, sizeof buffer);
    DfUnlockBitfile(t, srvId, bitfileId);
    DfUnlockBfRoot(t);
    // The bitfile was deleted between the fetch of its contents row and this lookup.
    if (rc == BF_NOT_FOUND) continue;
    if (rc != 0) return rc;
    const Cluster c{srvId, tbIntColumn(b[3], 0), tbIntColumn(b[4], 0)};
    // Only a shortcut for neighbouring rows of one cluster; it saves the search but does not make
    // the list unique.
    if (havePrevious && c.srvId == previous.srvId && c.ck1 == previous.ck1 && c.ck2 == previous.ck2) continue;
    havePrevious = true;
    previous = c;
    auto less = [](const Cluster& a, const Cluster& x) {
      return std::tie(a.srvId, a.ck1, a.ck2) < std::tie(x.srvId, x.ck1, x.ck2);
    };
    // Keeps the list sorted and free of duplicates. Rows of clusters (1,5,2), (1,3,9) and (1,5,2)
    // give (1,3,9), (1,5,2): the third passes the shortcut above but is found here.
    auto at = std::lower_bound(list->begin(), list->end(), c, less);
    if (at == list->end() || less(c, *at)) list->insert(at, c);
  }
}

// Makes one pass over the volume for each cluster, so that a cluster's bitfiles are written
// together. The cost grows with the number of clusters times the rows still on the volume.
int MoveVolumeCollocated(MoveCtl* m) {
  std::vector<Cluster> clusters;
  int rc = GetClusterList(m, &clusters);
  if (rc != 0) return rc;
  const int n = static_cast<int>(clusters.size());
  for (int i = 0; i < n; ++i) {
    outRptf(m->stream, 1142, i + 1, n, m->volName);
    m->cluster = clusters[static_cast<size_t>(i)];
    if ((rc = MoveRows(m, &clusters[static_cast<size_t>(i)])) != 0) return rc;
  }
  return 0;
}

int DfMoveVolume(MoveCtl* m) {
  int32_t collocate = 0;
  // The target pool's setting chooses the walk, also when the target is the volume's own pool.
  if (ssGetPoolCollocation(m->targetPoolId, &collocate) != 0) return BF_INTERNAL;
  // New data of this session never lands on the volume being emptied.
  auto* s = static_cast<bfSession*>(m->session);
  if (s != nullptr) ssSetExcludeVols(s->ssSess, &m->volId, 1);
  int rc = collocate != 0 ? MoveVolumeCollocated(m) : MoveRows(m, nullptr);
  // Cleared whatever the result was, because a session with a stream outlives a failed move and
  // would otherwise keep avoiding this volume.
  if (s != nullptr) ssSetExcludeVols(s->ssSess, nullptr, 0);
  return rc;
}

// Several results share a message: 2, 13 and 21 all give 1149. For a result without one it returns
// -1, and the thread then writes a diagnostic and uses 1156.
int EndMessage(int result) {
  switch (result) {
    case 0: return 1141;
    case 18: return 1143;
    case 15: return 1144;
    case 16:
    case 17: return 1145;
    case 5: return 1146;
    case 7: return 1147;
    case 8: return 1148;
    case 2:
    case 13:
    case 21: return 1149;
    case 3: return 1150;
    case 85: return 1151;
    case 86: return 1152;
    case 82: return 1153;
    case 84: return 1154;
    case 83: return 1155;
    case 87: return 1156;
    case 88: return 1160;
    default: return -1;
  }
}

// ---------------------------------------------------------------------------
// The process
// ---------------------------------------------------------------------------

int DfMoveDataQuery(int32_t, void* data, char* status) {
  auto* m = static_cast<MoveCtl*>(data);
  if (m == nullptr || status == nullptr) return 0;
  df::QueryFigures f;
  df::TakeQueryFigures(m->counts, m->waits, &f);
  char text[OUT_MAX_MESSAGE + 1] = "";
  outFmtMsgf(text, 1159, m->volName, m->sourcePoolName, m->targetPoolName, f.files, f.bytes, f.failed, f.failedBytes,
             f.current != 0 ? f.currentText : "None");
  df::WorkerStatus(text, f.waits, false, status);
  return 0;
}

int DfMoveDataCancel(int32_t, void* data, const char* administrator) {
  auto* m = static_cast<MoveCtl*>(data);
  if (m == nullptr) return 0;
  // The flag is set before the media waits are cancelled, so a worker woken from such a wait finds
  // the cancel already requested.
  __atomic_store_n(&m->cancel, 1, __ATOMIC_RELEASE);
  return bfCancelMediaWaits(m->session, administrator);
}

int DfMoveDataQueryCounts(int32_t, void* data, int32_t* files, HiLo64* bytes) {
  auto* m = static_cast<MoveCtl*>(data);
  *files = 0;
  *bytes = HiLo64{0, 0};
  if (m == nullptr) return 0;
  // Files and bytes are read under one lock, so that they belong to the same moment.
  pkAcquireMutex(Mutex());
  *files = m->counts.files;
  *bytes = H(m->counts.bytes);
  pkReleaseMutex(Mutex());
  return 0;
}

// A move adds no wait time up (a backup does).
void DfMoveDataEvent(void* owner, int type, void* record) {
  auto* m = static_cast<MoveCtl*>(owner);
  if (m != nullptr) df::NoteMediaWait(&m->waits, type, record, nullptr);
}

MoveCtl* DfAllocMoveCtl() {
  auto* m = static_cast<MoveCtl*>(PK_ALLOC(sizeof(MoveCtl)));
  if (m == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "dfMoveCtl", static_cast<int>(sizeof(MoveCtl)));
    return nullptr;
  }
  // The record starts as zero bytes without a constructor and is freed without a destructor. A
  // member that needs either, such as a std::string, must not be added to MoveCtl.
  std::memset(static_cast<void*>(m), 0, sizeof *m);
  return m;
}

int DfMoveDataThread(void* argument) {
  auto* m = static_cast<MoveCtl*>(argument);
  LocalDate(&m->startDate);
  int rc = DfMoveVolume(m);
  pkAcquireMutex(Mutex());
  // Copied while the record still exists: m is freed before the thread ends, and the summary needs
  // the figures.
  const int32_t files = m->counts.files, failed = m->counts.failedFiles, notDeleted = m->notDeleted;
  const uint64_t bytes = m->counts.bytes;
  pkReleaseMutex(Mutex());
  int message = EndMessage(rc);
  if (message < 0) {
    OUT_DIAG("Unexpected result code (%d) for Move Data.~", rc);
    message = 1156;
  }
  // A move can succeed although some bitfiles could not be deleted from the volume; this extra
  // message says so before the closing one.
  if (rc == 0 && notDeleted > 0) {
    outMsgf(1174, m->volName);
    if (m->stream != nullptr) outRptf(m->stream, 1174, m->volName);
  }
  outRptf(m->stream, message, m->volName);
  // The process callbacks use m as their data, so the process has to end before m is freed. It
  // counts as successful only if no bitfile failed.
  procEndProcess(m->processNumber, rc == 0 && failed == 0 ? 1 : 0);
  // With a stream, the caller still has use for the session after a failure, so it is then left
  // open.
  if (rc == 0 || m->stream == nullptr) {
    bfEndSession(m->session);
    m->session = nullptr;
  }
  // The transaction was used for reading only, so the abort loses nothing and releases its locks.
  if (m->transaction != nullptr) tmAbort(m->transaction);
  m->transaction = nullptr;
  PackedDate end{};
  LocalDate(&end);
  // Has to live until admLogSummary returns, because the summary holds only a pointer to its text.
  // For volume V1 and target pool P2 it reads "V1 -> P2".
  const std::string entity = std::string(m->volName) + " -> " + m->targetPoolName;
  ActivitySummary summary{};
  summary.startTime = m->startDate;
  summary.endTime = end;
  summary.number = m->processNumber;
  summary.activity = "MOVE DATA";
  summary.entity = entity.c_str();
  summary.examined = HiLo64{static_cast<uint32_t>(files), 0};
  summary.affected = HiLo64{static_cast<uint32_t>(files), 0};
  summary.failed = HiLo64{static_cast<uint32_t>(failed), 0};
  summary.bytes = H(bytes);
  summary.mediaWait = 0;
  summary.processes = 1;
  summary.successful = rc != 0 || failed != 0 ? 0 : 1;
  admup::admLogSummary(summary);
  // Taken out before m is freed. The signal comes last because the waiting DfMoveData may then
  // return, and the wait object on its stack ends with it.
  bfCopyWait* wait = m->wait;
  PK_FREE(m);
  bf::SignalCopyWait(wait, rc);
  return rc;
}

}  // namespace

int DfMoveData(void* session, const char* volName, int32_t volId, int32_t poolId, const char* targetPool,
               int32_t targetPoolId, const char* command, int32_t* processNumber, OutputStream* stream) {
  (void)command;
  // Set first, so that a caller finds 0 after any early failure.
  if (processNumber != nullptr) *processNumber = 0;
  if (DfAnchor() == nullptr) return BF_INTERNAL;
  // Refused with 44 before anything is allocated, since an offline volume cannot be read.
  if (dsIsOnline(volId) == 0) return 44;
  MoveCtl* m = DfAllocMoveCtl();
  if (m == nullptr) return BF_NO_MEMORY;
  m->moveType = 1;
  m->transferType = 6;
  m->volId = volId;
  std::snprintf(m->volName, sizeof m->volName, "%s", volName);
  m->targetPoolId = targetPoolId;
  std::snprintf(m->targetPoolName, sizeof m->targetPoolName, "%s", targetPool);
  m->session = session;
  m->sourcePoolId = poolId;
  // Cleanup for failures before the worker runs: it ends the scan transaction and frees the
  // record, but leaves the session to the caller. It must not be used once the thread owns m.
  auto fail = [&](int rc) {
    if (m->transaction != nullptr) tmAbort(m->transaction);
    PK_FREE(m);
    return rc;
  };
  int rc = DfGetPool(poolId, &m->sourcePool);
  if (rc != 0) return fail(rc);
  // The pool's name is copied under the anchor's mutex, so later messages and queries can use it
  // without the lock.
  pkAcquireMutex(&BfAnchor()->mutex);
  std::snprintf(m->sourcePoolName, sizeof m->sourcePoolName, "%s", m->sourcePool->name);
  pkReleaseMutex(&BfAnchor()->mutex);
  if (tmBegin(&m->transaction) != 0) {
    m->transaction = nullptr;
    OUT_DIAG("Error beginning transaction.~");
    return fail(BF_INTERNAL);
  }
  {
    // Looks for a first entry on the volume, so that an empty one is answered with 46 before a
    // process is registered or a thread started.
    dfContentsQuery q{};
    q.volId = volId;
    q.strategy = DF_STRATEGY;
    q.txn = m->transaction;
    if (DfOpenQryContents(&q) != 0) {
      DfCloseQryContents(&q);
      return fail(BF_INTERNAL);
    }
    rc = DfGetNextContents(&q);
    DfCloseQryContents(&q);
    if (rc == BF_CONTENTS_END) return fail(46);
    if (rc != 0) return fail(rc == BF_LOCK_REFUSED ? rc : BF_INTERNAL);
  }
  char name[OUT_MAX_MESSAGE + 1] = "";
  char upper[OUT_MAX_MESSAGE + 1];
  bf::ProcessNames(1158, true, name, upper);
  int32_t number = 0;
  if (procBeginProcess(name, m, DfMoveDataQuery, DfMoveDataCancel, DfMoveDataQueryCounts, &number, upper, stream) !=
      0)
    return fail(BF_NO_MEMORY);
  m->processNumber = number;
  m->stream = stream;
  // A number is returned only for a background move. With a stream the caller waits for the end
  // and gets 0 here.
  if (processNumber != nullptr) *processNumber = stream != nullptr ? 0 : number;
  outRptf(stream, 1140, m->volName, number);
  // Registered before the thread starts, so that the first media wait of the move is already
  // recorded in m.
  bfRegisterEventFunc(m->session, DfMoveDataEvent, m);
  // Lives on this stack frame, which is sound only because a move with a stream does not return
  // before the worker has signalled.
  bfCopyWait wait{};
  const bool waits = stream != nullptr;
  if (waits) bfInitCopyWait(&wait);
  m->wait = waits ? &wait : nullptr;
  bool started = false;
  rc = bf::RunMoveThread(DfMoveDataThread, m, "DfMoveDataThread", number, waits ? &wait : nullptr, &started);
  // Once started, the worker frees m and ends the transaction itself, so calling fail then would
  // free both twice.
  return started ? rc : fail(rc);
}
