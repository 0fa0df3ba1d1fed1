// Disk space allocation and writing: reservations over a pool's volumes with
// the rover, segments of a primary range and overflow ranges, the staging
// buffer, the driver's write batches, and the deallocation of segments. See
// storage/README.md ("Disk storage").
#include <cstdio>
#include <cstring>

#include "database/bd.h"
#include "database/bv.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ds_int.h"
#include "storage/ss_int.h"
#include "table/tb.h"

namespace ds {
void DsSetVolWriteError(dsVolDesc* volume);
}

using namespace ds;

namespace {

// The result is null until DsReserveSpace attaches a descriptor to the transaction, so the entry
// points below test it before use.
dsTxnDesc* Desc(ssTxnDesc* s) { return static_cast<dsTxnDesc*>(s->dsTxn); }

// The caller's buffer must hold at least 24 bytes. The largest value, 2^64 - 1, has 20 digits plus
// the terminator. Returning b lets the call stand directly among the trace arguments.
const char* Text64(HiLo64 v, char* b) {
  std::snprintf(b, 24, "%llu", static_cast<unsigned long long>((static_cast<uint64_t>(v.hi) << 32) | v.lo));
  return b;
}

// Tests whether a volume can take new space. ReserveSpace calls this with the mutex held, because
// it reads the state and access fields of a shared descriptor. A null slot in the pool's list
// simply counts as not eligible.
bool Eligible(const dsVolDesc* v) {
  return v != nullptr && v->State == DS_ONLINE && v->Access == DS_ACCESS_READWRITE && v->IsLeased == 0;
}

// A session without an exclusion list, or with an empty one, excludes nothing.
bool Excluded(ssTxnDesc* s, int32_t volId) {
  return s->session != nullptr && s->session->excludeVolCount > 0 && s->session->excludeVols != nullptr &&
         SsTestVolInList(volId, s->session->excludeVols, s->session->excludeVolCount) != 0;
}


// A full database or log becomes its own DS code with no message here. Any other table error is
// reported under the given message number and reduced to DS_INTERNAL.
int TableCode(int rc, int number, const char* table) {
  if (rc == TB_DB_FULL) return DS_DB_FULL;
  if (rc == TB_LOG_FULL) return DS_LOG_FULL;
  outMsgf(number, __FILE__, __LINE__, rc, table);
  return DS_INTERNAL;
}

// Gives back a dsVolUse's counts; the caller holds the mutex.
void Uncount(dsVolUse* u) {
  // The amount subtracted is counted, not reserved: DsWriteSeg lowers reserved as blocks are
  // allocated, while counted keeps what this entry added to BlocksInUse. Subtracting reserved
  // would leave the volume looking busier than it is.
  u->volume->UsageCount -= 1;
  u->volume->BlocksInUse -= u->counted;
}

// Gives back the volumes that have not yet become the current one. The bit vector is released
// before the mutex is taken, so the mutex covers only the shared counts. An empty list is a no-op.
void ReleaseSpaceList(dsTxnDesc* d) {
  while (dsVolUse* u = d->reservedList) {
    d->reservedList = u->next;
    if (u->bitVector != nullptr) bvRelease(u->bitVector);
    pkAcquireMutex(Mutex());
    Uncount(u);
    pkReleaseMutex(Mutex());
    PK_FREE(u);
  }
}

// Reserves bits blocks across the pool's eligible volumes, all or nothing: on success reservedList
// holds one entry per volume used, on failure it is empty again. The caller must have checked that
// s->reservation is set, and the list must start out empty.
int ReserveSpace(ssTxnDesc* s, dsTxnDesc* d, int32_t bits) {
  if (d->reservedList != nullptr) {
    OUT_DIAG("Reserved list not empty.~");
    return DS_INTERNAL;
  }
  ssPoolDesc* pool = s->reservation;
  pkAcquireMutex(Mutex());
  auto* p = static_cast<dsPoolDesc*>(pool->dsExt);
  if (p == nullptr || p->VolListSize == 0) {
    pkReleaseMutex(Mutex());
    TRACE(TR_DSALLOC, "Residual %d disk blocks could not be reserved in pool %s(%d).\n", bits, pool->name,
          pool->poolId);
    return DS_POOL_FULL;
  }
  // The rover moves at least one slot on each call, then on to the next eligible volume, so
  // successive reservations start on different volumes. If none is eligible, it comes back to
  // where it began after a full turn.
  for (int32_t i = 0; i < p->VolListSize; ++i) {
    p->VolLast = (p->VolLast + 1) % p->VolListSize;
    if (Eligible(p->VolList[p->VolLast])) break;
  }
  dsVolUse* tail = nullptr;
  // The first pass passes over busy volumes when the request is large; the second accepts them, so
  // a load preference alone never makes a reservation fail.
  for (int pass = 1; pass <= 2 && bits > 0; ++pass) {
    for (int32_t k = 0; k < p->VolListSize && bits > 0; ++k) {
      int32_t slot = (p->VolLast + k) % p->VolListSize;
      dsVolDesc* v = p->VolList[slot];
      if (!Eligible(v) || Excluded(s, v->VolId)) continue;
      bool have = false;
      // A volume may appear only once in the transaction's reservations. The second pass would
      // otherwise meet volumes already taken in the first, and the current volume has its own path
      // in ReserveCurrentVol.
      for (dsVolUse* u = d->reservedList; u != nullptr; u = u->next) have = have || u->volume == v;
      if (d->current != nullptr && d->current->volume == v) have = true;
      if (have) continue;
      // The test uses what is still missing, not the original request. With 6000 blocks wanted, a
      // volume with 30000 in use is skipped; once 1000 have been obtained elsewhere, the remaining
      // 5000 no longer trigger the skip.
      if (pass == 1 && bits > 5120 && v->BlocksInUse > 20480) continue;
      // The whole remaining request is counted before the mutex is dropped, so other transactions
      // see the load while the bit vector is being worked on. For 100 wanted and 60 obtained, the
      // count goes up by 100 and then down by the residual 40, a net 60.
      v->UsageCount += 1;
      v->BlocksInUse += bits;
      pkReleaseMutex(Mutex());
      DbOpenInstance* bv = nullptr;
      int rc = bvOpen(s->txn, v->BvObjName, &bv);
      int32_t got = 0;
      if (rc != 0) {
        OUT_DIAG("Error %d opening bit vector %s for disk %s.~", rc, v->BvObjName, v->name);
      } else {
        int32_t nominal = bits < d->stagingCapacity ? bits : d->stagingCapacity;
        if (nominal < 1) nominal = 1;
        rc = bvReserve(bv, bits, nominal, &got);
      }
      auto* u = rc == 0 && got > 0 ? static_cast<dsVolUse*>(PK_ALLOC(sizeof(dsVolUse))) : nullptr;
      if (rc != 0 || (got > 0 && u == nullptr)) {
        if (rc == 0) {
          outMsgf(132, __FILE__, __LINE__, "dsVolUse", static_cast<int>(sizeof(dsVolUse)));
          bvRelease(bv);
        }
        pkAcquireMutex(Mutex());
        // Here bits has not been reduced yet, so this takes back exactly what was added above. The
        // volume is not in the reserved list at this point, and ReleaseSpaceList undoes only the
        // earlier ones.
        v->UsageCount -= 1;
        v->BlocksInUse -= bits;
        pkReleaseMutex(Mutex());
        ReleaseSpaceList(d);
        return rc == 0 || rc == BV_NO_MEMORY ? DS_MEMORY : DS_INTERNAL;
      }
      if (got > 0) {
        std::memset(u, 0, sizeof *u);
        u->reserved = u->counted = got;
        u->bitVector = bv;
        u->volume = v;
        if (tail == nullptr) d->reservedList = u;
        else tail->next = u;
        tail = u;
        TRACE(TR_DSALLOC, "Reserved %d blocks on disk volume %s(%d), pool %s(%d), pass %d.\n", got, v->name,
              v->VolId, pool->name, pool->poolId, pass);
        pkAcquireMutex(Mutex());
        bits -= got;
      } else {
        pkAcquireMutex(Mutex());
        v->UsageCount -= 1;
        TRACE(TR_DSALLOC, "Disk volume %s(%d) skipped - no space available.\n", v->name, v->VolId);
      }
      // The volume's count grows only by what was obtained.
      v->BlocksInUse -= bits;
    }
  }
  pkReleaseMutex(Mutex());
  if (bits == 0) return 0;
  TRACE(TR_DSALLOC, "Residual %d disk blocks could not be reserved in pool %s(%d).\n", bits, pool->name,
        pool->poolId);
  // A partial reservation is of no use to the callers, so every volume obtained so far is given
  // back before the pool is reported full.
  ReleaseSpaceList(d);
  return DS_POOL_FULL;
}

int FlushStaging(dsTxnDesc* d);

// Gives up the current volume: unused bits first, then the staged pages, then the counts and the
// entry itself. FlushStaging finds its target through d->current, so the flush has to come before
// the free.
int ReleaseCurrentVol(dsTxnDesc* d) {
  dsVolUse* u = d->current;
  if (u == nullptr) return 0;
  if (u->reserved > 0 && u->bitVector != nullptr) bvRelease(u->bitVector);
  // Cleared before the flush, which may fail and leave the volume current. A repeated call then
  // does not release the same bits again.
  u->reserved = 0;
  if (d->stagedCount > 0) {
    int rc = FlushStaging(d);
    if (rc != 0) return rc;
  }
  pkAcquireMutex(Mutex());
  Uncount(u);
  pkReleaseMutex(Mutex());
  PK_FREE(u);
  d->current = nullptr;
  return 0;
}

// Extends the current volume's reservation to `blocks`: 0 (the volume may
// have been given up when it had too little), 20 or a failure.
int ReserveCurrentVol(dsTxnDesc* d, int32_t blocks) {
  dsVolUse* u = d->current;
  if (u == nullptr) return 0;
  if (u->reserved > 0) {
    OUT_DIAG("Residual reserved blocks on current volume.~");
    return DS_INTERNAL;
  }
  pkAcquireMutex(Mutex());
  int32_t access = u->volume->Access;
  pkReleaseMutex(Mutex());
  if (access != DS_ACCESS_READWRITE) return DS_PREEMPTED;
  int32_t got = 0;
  int32_t nominal = blocks < d->stagingCapacity ? blocks : d->stagingCapacity;
  if (nominal < 1) nominal = 1;
  int rc = bvReserve(u->bitVector, blocks, nominal, &got);
  if (rc != 0) return rc == BV_NO_MEMORY ? DS_MEMORY : DS_INTERNAL;
  if (got < blocks) {
    TRACE(TR_DSALLOC, "Not enough space for %d blocks; releasing current disk volume %s(%d).\n", blocks,
          u->volume->name, u->volume->VolId);
    // The partial amount is recorded so that ReleaseCurrentVol sees a reservation and returns
    // those bits. The result can be 0 with d->current now null, so callers must look at the
    // pointer as well as the code.
    u->reserved = got;
    return ReleaseCurrentVol(d);
  }
  u->reserved = blocks;
  pkAcquireMutex(Mutex());
  // Only the difference is applied, since the volume still carries the earlier count. If counted
  // was 100 and 30 blocks are now reserved, BlocksInUse changes by -70.
  u->volume->BlocksInUse += blocks - u->counted;
  pkReleaseMutex(Mutex());
  u->counted = blocks;
  return 0;
}

// Records a volume in the transaction's written list once, however many batches go to it, and so
// raises its usage count once.
int AddWrDiskToTxn(dsTxnDesc* d, dsVolDesc* v) {
  for (dsVolUse* w = d->written; w != nullptr; w = w->next)
    if (w->volume == v) return 0;
  auto* w = static_cast<dsVolUse*>(PK_ALLOC(sizeof(dsVolUse)));
  if (w == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "dsVolUse", static_cast<int>(sizeof(dsVolUse)));
    return DS_MEMORY;
  }
  std::memset(w, 0, sizeof *w);
  w->volume = v;
  // The written volume stays in use until its sync at prepare.
  pkAcquireMutex(Mutex());
  v->UsageCount += 1;
  pkReleaseMutex(Mutex());
  w->next = d->written;
  d->written = w;
  return 0;
}

// Writes `count` logical blocks from consecutive pages of `buffer` (or the
// pages in `pages`) in batches of at most MaxTransfer blocks: 0 or 31.
int DiskWrite(dsVolDesc* v, const int32_t* blocks, int count, unsigned char* buffer) {
  // With 70 blocks and a MaxTransfer of 32, the batches are 32, 32 and 6. A failed batch ends the
  // loop, and earlier batches stay written.
  for (int done = 0; done < count;) {
    int n = count - done < v->MaxTransfer ? count - done : v->MaxTransfer;
    unsigned char* pages[DS_MAX_ALLOC];
    for (int i = 0; i < n; ++i) pages[i] = buffer + static_cast<size_t>(done + i) * DS_PAGE;
    int32_t status = 0;
    HaltGate();
    int rc = DiskIo(v, BD_WRITE, blocks + done, n, pages, &status);
    // Both results matter: rc is the outcome of the batch call, which is also nonzero when DiskIo
    // refuses the batch itself, and status is the summary word filled in for its entries.
    if (rc != 0 || status != 0) {
      HaltGate();
      OUT_DIAG("Error writing to volume %s: execRc=%d, summaryRc=%d.~", v->name, rc, status);
      // The number shown is the logical block plus 1, the same block number DiskIo passes to the
      // driver.
      for (int i = 0; i < n; ++i) OUT_DIAG("Volume %s, Logical Block %d~", v->name, blocks[done + i] + 1);
      DsSetVolWriteError(v);
      return DS_WRITE_ERROR;
    }
    done += n;
  }
  return 0;
}

// Writes out the staged pages, all of which belong to the current volume because ReleaseCurrentVol
// flushes before another can take its place. After a write error stagedCount is unchanged and the
// pages remain in the buffer.
int FlushStaging(dsTxnDesc* d) {
  if (d->stagedCount == 0 || d->current == nullptr) return 0;
  dsVolDesc* v = d->current->volume;
  TRACE(TR_DSALLOC, "Flushing %d blocks from staging buffer to disk %s(%d).\n", d->stagedCount, v->name, v->VolId);
  int rc = DiskWrite(v, d->stagedBlocks, d->stagedCount, d->staging);
  if (rc != 0) return rc;
  d->stagedCount = 0;
  return AddWrDiskToTxn(d, v);
}

}  // namespace

namespace ds {

// Writes the collected overflow ranges as rows keyed by volume, segment start and sequence number.
// The sequence runs on across calls through overflowWritten: if one call wrote 0 to 9, the next
// starts at 10. DsDeallocSeg relies on this unbroken numbering from 0.
int FlushRanges(ssTxnDesc* s, dsTxnDesc* d) {
  if (d->pending == 0) return 0;
  TableHandle* h = nullptr;
  if (ds::OpenTable(s->txn, kOverflow, &h) != 0) return DS_INTERNAL;
  for (int i = 0; i < d->pending; ++i) {
    TRACE(TR_DSALLOC, "Inserting overflow range (%d,%d) for disk segment (DiskId=%d, Start=%d).\n",
          d->pendingStarts[i], d->pendingCounts[i], d->VolId, d->Start);
    ColumnVector row[5] = {tbInt32Column(d->VolId), tbInt32Column(d->Start), tbInt32Column(d->overflowWritten),
                           tbInt32Column(d->pendingStarts[i]), tbInt32Column(d->pendingCounts[i])};
    int rc = tbInsert(h, row);
    if (rc != 0) return TableCode(rc, 102, kOverflow);
    d->overflowWritten += 1;
  }
  d->pending = 0;
  return 0;
}

// Folds newly allocated blocks into ranges in the order the data was written. Blocks 10, 11, 12,
// 20, 21, 13 give the primary range (10,3) and the overflow ranges (20,2) and (13,1). Block 13
// touches the primary range but comes after 21 in the data, so once an overflow range exists the
// primary one no longer grows.
int AddBlocks(ssTxnDesc* s, dsTxnDesc* d, const int32_t* bits, int count) {
  for (int i = 0; i < count; ++i) {
    int32_t b = bits[i];
    if (d->PrimaryCount == 0) {
      d->Start = b;
      d->PrimaryCount = 1;
    } else if (d->NumOverflow == 0 && d->Start + d->PrimaryCount == b) {
      d->PrimaryCount += 1;
    } else if (d->pending > 0 && d->pendingStarts[d->pending - 1] + d->pendingCounts[d->pending - 1] == b) {
      d->pendingCounts[d->pending - 1] += 1;
    } else {
      // Reached only when the block starts a new range, so a full array can still have its last
      // range extended. The flush empties the array, and the new range goes into slot 0.
      if (d->pending == DS_MAX_PENDING) {
        int rc = FlushRanges(s, d);
        if (rc != 0) return rc;
      }
      d->pendingStarts[d->pending] = b;
      d->pendingCounts[d->pending] = 1;
      d->pending += 1;
      d->NumOverflow += 1;
    }
  }
  return 0;
}

}  // namespace ds

namespace {

// Frees a run of blocks in the volume's free map. The bit vector is found by a name built from the
// id, so no volume descriptor is needed here.
int DeallocRange(tmTxnDesc* txn, int32_t volId, int32_t start, int32_t count) {
  if (start < 0 || count <= 0) {
    OUT_DIAG("Invalid block deallocation request for volid %d (start=%d, count=%d).~", volId, start, count);
    return DS_INTERNAL;
  }
  char bvName[16];
  // Volume 7 gives DSKV0000000007. Ten digits hold any 32-bit id, and even with a minus sign the
  // name and its terminator fit in 16 bytes.
  std::snprintf(bvName, sizeof bvName, "DSKV%.10ld", static_cast<long>(volId));
  DbOpenInstance* bv = nullptr;
  int rc = bvOpen(txn, bvName, &bv);
  if (rc != 0) {
    OUT_DIAG("Error %d opening bit vector %s for volid %d.\n", rc, bvName, volId);
    return DS_INTERNAL;
  }
  rc = bvDealloc(bv, start, count);
  if (rc == 0) return 0;
  if (rc == BV_NO_MEMORY) return DS_MEMORY;
  if (rc == BV_NO_LOG_SPACE) return DS_LOG_FULL;
  OUT_DIAG("Error %d deallocating free map bits for volume id %d.~", rc, volId);
  return DS_INTERNAL;
}

}  // namespace

namespace ds {

int DiskIo(dsVolDesc* v, int operation, const int32_t* blocks, int count, unsigned char* const* buffers,
           int32_t* statusWord) {
  *statusWord = 0;
  if (count <= 0) return 0;
  // The limit is tested in physical blocks, before the entry array is filled. An oversized request
  // returns -1 without reaching the driver and leaves the status word 0, so callers must check the
  // return value too.
  if (count * v->BlockingFactor > BD_MAX_BATCH) return -1;
  // Each logical block is BlockingFactor physical blocks starting at
  // (L + 1) << BlockShift: byte (L + 1) x 4096, one page of the driver.
  bdBatchEntry entries[BD_MAX_BATCH];
  for (int i = 0; i < count; ++i) {
    entries[i].blockNum = blocks[i] + 1;
    entries[i].buffer = buffers[i];
    entries[i].userWord = static_cast<uint32_t>(i);
    entries[i].status = 0;
  }
  return bdBatch(v->diskHandle, operation, entries, count, statusWord);
}

}  // namespace ds

// Reserves space for coming segments, first on the volume the transaction already holds and
// otherwise across the pool. The first call also creates the transaction's descriptor and staging
// buffer. No segment may be open, and earlier reservations must have been released.
int DsReserveSpace(ssTxnDesc* s, int kind, HiLo64 size, const int32_t*, int) {
  if (int rc = NotStarted("DsReserveSpace"); rc != 0) return rc;
  dsTxnDesc* d = Desc(s);
  if (d == nullptr) {
    d = DsAllocTxnDesc();
    if (d == nullptr) return DS_MEMORY;
    s->dsTxn = d;
  }
  if (s->reservation == nullptr) {
    OUT_DIAG("Missing allocation storage pool.~");
    return DS_INTERNAL;
  }
  if (d->segOpen != 0) {
    OUT_DIAG("Segment still open for allocation.~");
    return DS_INTERNAL;
  }
  if (d->reservedList != nullptr) {
    OUT_DIAG("Disk space still reserved.~");
    return DS_INTERNAL;
  }
  if (d->staging == nullptr && DsAllocStagingBuffer(d) != 0) return DS_MEMORY;
  uint64_t bytes = (static_cast<uint64_t>(size.hi) << 32) | size.lo;
  // Rounds up to whole pages: one byte needs one block, and DS_PAGE + 1 bytes need two.
  uint64_t blocks = (bytes + DS_PAGE - 1) / DS_PAGE;
  // Block counts are kept as signed 32-bit values. A size of 2^31 blocks or more is refused,
  // except for kind 1, where it is cut down to 2^31 - 1.
  if (kind != 1 && blocks >= (1ULL << 31)) return DS_TOO_LARGE;
  if (blocks >= (1ULL << 31)) blocks = (1ULL << 31) - 1;
  auto bits = static_cast<int32_t>(blocks);
  if (d->current != nullptr) {
    dsVolDesc* v = d->current->volume;
    // A large request starts afresh across the pool instead of staying on one volume. Releasing
    // the volume also flushes its staged pages, so a write error can surface here.
    if (bits > 5120) {
      TRACE(TR_DSALLOC, "Releasing disk volume %s(%d)for large space request.\n", v->name, v->VolId);
      if (int rc = ReleaseCurrentVol(d); rc != 0) return rc;
    } else if (v->PoolId != s->reservation->poolId || Excluded(s, v->VolId)) {
      TRACE(TR_DSALLOC, "Releasing disk volume %s(%d); not in pool %d.\n", v->name, v->VolId,
            s->reservation->poolId);
      if (int rc = ReleaseCurrentVol(d); rc != 0) return rc;
    }
  }
  if (d->current != nullptr) {
    int rc = ReserveCurrentVol(d, bits);
    // If the volume is still current, it holds the whole reservation and the work is done. If it
    // was given up for lack of space, rc is 0 and the pool is tried next.
    if (d->current != nullptr || rc != 0) return rc;
  }
  if (bits == 0) return 0;
  int rc = ReserveSpace(s, d, bits);
  return rc == DS_POOL_FULL ? DS_NO_SPACE : rc;
}

int DsReleaseSpace(ssTxnDesc* s) {
  if (int rc = NotStarted("DsReleaseSpace"); rc != 0) return rc;
  dsTxnDesc* d = Desc(s);
  if (d == nullptr) {
    OUT_DIAG("DS not participant in txn.~");
    return DS_INTERNAL;
  }
  if (d->segOpen != 0) {
    OUT_DIAG("Segment still open for allocation.~");
    return DS_INTERNAL;
  }
  ReleaseSpaceList(d);
  // Only the unused bits go back; the volume stays current with its staged pages, ready for the
  // next segment. Its counted value stays too, until ReserveCurrentVol adjusts it or the volume is
  // released.
  if (d->current != nullptr && d->current->reserved > 0) {
    bvRelease(d->current->bitVector);
    d->current->reserved = 0;
  }
  return 0;
}

// Opens a segment on the current volume, or else on the first reserved one. A segment lies on a
// single volume, so VolId is fixed here. DsWriteSeg then adds data and DsApplySeg records and
// closes the segment.
int DsAllocSeg(ssTxnDesc* s) {
  if (int rc = NotStarted("DsAllocSeg"); rc != 0) return rc;
  dsTxnDesc* d = Desc(s);
  if (d == nullptr) {
    OUT_DIAG("DS not participant in txn.~");
    return DS_INTERNAL;
  }
  if (d->segOpen != 0) {
    OUT_DIAG("Segment already open for allocation.~");
    return DS_INTERNAL;
  }
  if (d->current == nullptr) {
    if (d->reservedList == nullptr) {
      TRACE(TR_DSALLOC, "Reserved disk volume list depleted.\n");
      if (s->reservation == nullptr) {
        OUT_DIAG("Missing allocation storage pool.~");
        return DS_INTERNAL;
      }
      // With no reservation left, a small one of 16 blocks is tried. A full pool is reported as
      // DS_NO_SEG_SPACE, distinct from the DS_NO_SPACE that DsReserveSpace returns.
      int rc = ReserveSpace(s, d, 16);
      if (rc == DS_POOL_FULL) return DS_NO_SEG_SPACE;
      if (rc != 0) return rc;
    }
    if (d->reservedList == nullptr) {
      OUT_DIAG("Missing reserved volume.~");
      return DS_INTERNAL;
    }
    d->current = d->reservedList;
    d->reservedList = d->current->next;
    d->current->next = nullptr;
  }
  d->VolId = d->current->volume->VolId;
  d->Size = HiLo64{0, 0};
  d->Start = -1;
  d->Offset = 0;
  // A PrimaryCount of 0 is what tells AddBlocks that the next block starts the segment, and
  // DsApplySeg that nothing was written.
  d->PrimaryCount = d->NumOverflow = d->overflowWritten = d->pending = 0;
  d->segOpen = 1;
  TRACE(TR_DSALLOC, "Disk segment allocated (VolId=%d).\n", d->VolId);
  return 0;
}

// The transaction's descriptor of a segment open for allocation: 0, else
// DS_INTERNAL with the reason.
static int CheckAllocating(dsTxnDesc* d) {
  if (d == nullptr) {
    OUT_DIAG("DS not participant in txn.~");
    return DS_INTERNAL;
  }
  if (d->segOpen == 0) {
    OUT_DIAG("Segment not open for allocation.~");
    return DS_INTERNAL;
  }
  return 0;
}

// Appends data to the open segment, as far as its volume allows. A result of 0 with written below
// length means the volume can take no more: the rest belongs in another segment, after DsApplySeg
// and DsAllocSeg.
int DsWriteSeg(ssTxnDesc* s, const unsigned char* buffer, int32_t length, int32_t* written) {
  *written = 0;
  if (int rc = NotStarted("DsWriteSeg"); rc != 0) return rc;
  dsTxnDesc* d = Desc(s);
  if (int rc = CheckAllocating(d); rc != 0) return rc;
  if (d->current == nullptr) {
    OUT_DIAG("No output volume assigned.~");
    return DS_INTERNAL;
  }
  dsVolDesc* v = d->current->volume;
  pkAcquireMutex(Mutex());
  int32_t access = v->Access;
  pkReleaseMutex(Mutex());
  if (access != DS_ACCESS_READWRITE) return DS_NOT_READWRITE;
  if (length < 0) return DS_INTERNAL;
  int32_t full = length / DS_PAGE, residual = length % DS_PAGE;
  int32_t needed = full + (residual != 0 ? 1 : 0);
  if (needed > v->MaxTransfer) {
    OUT_DIAG("Disk block count exceeds disk driver max.~");
    return DS_INTERNAL;
  }
  if (needed == 0) return 0;
  int32_t take = d->current->reserved < needed ? d->current->reserved : needed;
  if (take == 0) {
    // Other volumes are still reserved, so nothing is written and the caller can move on to the
    // next one. Only when the list is empty is the current volume asked for more.
    if (d->reservedList != nullptr) return 0;
    int rc = ReserveCurrentVol(d, needed);
    if (rc != 0) return rc;
    if (d->current == nullptr) return 0;
    if (d->current->reserved < needed) {
      OUT_DIAG("Insufficient #blocks reserved.~");
      return DS_INTERNAL;
    }
    take = needed;
  }
  int32_t wrote = length;
  // A short reservation cuts the write to whole pages. With 4096-byte pages, 10000 bytes need 3
  // blocks (2 full, 1808 bytes over); if 2 are reserved, 8192 bytes are written and the residual
  // waits for the next segment.
  if (take < needed) {
    full = take;
    residual = 0;
    wrote = take * DS_PAGE;
  }
  int32_t bits[DS_MAX_ALLOC];
  if (take > DS_MAX_ALLOC) {
    OUT_DIAG("Block allocation (%d) exceeds array size for volume %s.~", take, v->name);
    return DS_INTERNAL;
  }
  int rc = bvAlloc(d->current->bitVector, take, bits);
  if (rc != 0) {
    if (rc == BV_NO_MEMORY) return DS_MEMORY;
    if (rc == BV_NO_LOG_SPACE) return DS_LOG_FULL;
    OUT_DIAG("Error %d allocating blocks for volume %s.~", rc, v->name);
    return DS_INTERNAL;
  }
  if ((rc = AddBlocks(s, d, bits, take)) != 0) return rc;
  d->current->reserved -= take;
  uint64_t size = ((static_cast<uint64_t>(d->Size.hi) << 32) | d->Size.lo) + static_cast<uint64_t>(wrote);
  d->Size = HiLo64{static_cast<uint32_t>(size), static_cast<uint32_t>(size >> 32)};
  uint64_t t1 = ((static_cast<uint64_t>(s->total1.hi) << 32) | s->total1.lo) + static_cast<uint64_t>(wrote);
  s->total1 = HiLo64{static_cast<uint32_t>(t1), static_cast<uint32_t>(t1 >> 32)};
  // Size and total1 grow by the bytes stored, total2 by the pages occupied: 10000 bytes in three
  // 4096-byte pages add 10000 to the first two and 12288 to the last.
  uint64_t t2 = ((static_cast<uint64_t>(s->total2.hi) << 32) | s->total2.lo) + static_cast<uint64_t>(take) * DS_PAGE;
  s->total2 = HiLo64{static_cast<uint32_t>(t2), static_cast<uint32_t>(t2 >> 32)};

  // Small writes are gathered in the staging buffer, larger ones go straight to disk. With a
  // capacity of 64 blocks, 31 are staged and 32 written directly. Pages staged earlier may reach
  // the disk later than these, which is harmless because each page carries its own block number.
  if (full > 0 && full < d->stagingCapacity / 2) {
    TRACE(TR_DSALLOC, "Moving %d bytes (%d full blocks) to disk staging buffer.\n", full * DS_PAGE, full);
    for (int32_t i = 0; i < full; ++i) {
      if (d->stagedCount == d->stagingCapacity && (rc = FlushStaging(d)) != 0) return rc;
      std::memcpy(d->staging + static_cast<size_t>(d->stagedCount) * DS_PAGE, buffer + static_cast<size_t>(i) * DS_PAGE,
                  DS_PAGE);
      d->stagedBlocks[d->stagedCount++] = bits[i];
    }
  } else if (full > 0) {
    TRACE(TR_DSALLOC, "Writing %d bytes (%d blocks) directly to disk %s(%d).\n", full * DS_PAGE, full, v->name,
          v->VolId);
    if ((rc = DiskWrite(v, bits, full, const_cast<unsigned char*>(buffer))) != 0) return rc;
    if ((rc = AddWrDiskToTxn(d, v)) != 0) return rc;
  }
  // The partial last page is staged even when the full pages were written directly, since the
  // caller's buffer does not hold a whole page there. A residual remains only if all needed blocks
  // were taken, so its block is the last one in bits.
  if (residual > 0) {
    if (d->stagedCount == d->stagingCapacity && (rc = FlushStaging(d)) != 0) return rc;
    TRACE(TR_DSALLOC, "Moving %d residual bytes to disk staging buffer.\n", residual);
    unsigned char* slot = d->staging + static_cast<size_t>(d->stagedCount) * DS_PAGE;
    std::memcpy(slot, buffer + static_cast<size_t>(full) * DS_PAGE, static_cast<size_t>(residual));
    // The rest of the slot is cleared: no earlier object's bytes reach the
    // volume behind the segment's last byte.
    std::memset(slot + residual, 0, static_cast<size_t>(DS_PAGE - residual));
    d->stagedBlocks[d->stagedCount++] = bits[take - 1];
  }
  *written = wrote;
  return 0;
}

// Records the open segment in the tables and closes it. Its last pages may still be in the staging
// buffer afterwards; they are written when the buffer fills or the volume is released, or through
// FlushOnly.
int DsApplySeg(ssTxnDesc* s) {
  if (int rc = NotStarted("DsApplySeg"); rc != 0) return rc;
  dsTxnDesc* d = Desc(s);
  if (int rc = CheckAllocating(d); rc != 0) return rc;
  if (d->PrimaryCount == 0) {
    if (d->current != nullptr) {
      OUT_DIAG("Attempt to apply zero-length disk segment.~");
      return DS_INTERNAL;
    }
    // Nothing was written before the volume was given up: the segment is
    // closed so that the next one can open.
    d->segOpen = 0;
    return 0;
  }
  // The ranges still pending must become rows here, because the segment's row carries NumOverflow
  // and DsDeallocSeg looks for that many.
  int rc = FlushRanges(s, d);
  if (rc != 0) return rc;
  TRACE(TR_DSALLOC,
        "Inserting primary range (%d,%d) for disk segment VolId=%d, Start=%d, Offset=%d, NumOverflow = %d.\n",
        d->Start, d->PrimaryCount, d->VolId, d->Start, d->Offset, d->NumOverflow);
  TableHandle* h = nullptr;
  if (ds::OpenTable(s->txn, kSegments, &h) != 0) return DS_INTERNAL;
  ColumnVector row[6] = {tbInt32Column(d->VolId),        tbInt32Column(d->Start),
                         tbInt32Column(d->Offset),       tbInt32Column(d->PrimaryCount),
                         tbInt32Column(d->NumOverflow),  tbInt64Column(d->Size.hi, d->Size.lo)};
  rc = tbInsert(h, row);
  if (rc != 0) return TableCode(rc, 102, kSegments);
  // A volume with nothing left reserved is given up now, so that the next DsAllocSeg takes the
  // next reserved volume.
  if (d->current != nullptr && d->current->reserved == 0 && (rc = ReleaseCurrentVol(d)) != 0) return rc;
  if (SsAddSegment(s, d->VolId, d->Start, d->Offset, d->Size) != 0) return DS_MEMORY;
  char b[24];
  TRACE(TR_DSALLOC, "Disk segment applied (VolId=%d, Start=%d, Offset=%d, Size=%s).\n", d->VolId, d->Start,
        d->Offset, Text64(d->Size, b));
  d->segOpen = 0;
  return 0;
}

// Deletes the segment's row and uses the column values the delete returns to free the primary
// range, then each overflow range.
int DsDeallocSeg(ssTxnDesc* s, int32_t volId, int32_t start, int32_t offset, HiLo64 size) {
  if (int rc = NotStarted("DsDeallocSeg"); rc != 0) return rc;
  char b[24];
  TRACE(TR_DSDEALLOC, "Deallocating disk segment (VolId=%d, Start=%d, Offset=%d, Size=%s).\n", volId, start, offset,
        Text64(size, b));
  TableHandle* h = nullptr;
  ColumnVector row[6]{};
  if (ds::OpenSegmentKey(s->txn, volId, start, offset, &h, row) != 0) return DS_INTERNAL;
  unsigned char buffer[256];
  int rc = tbDelete(h, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return DS_SEG_NOT_FOUND;
  if (rc == TB_LOG_FULL) return DS_LOG_FULL;
  if (rc != 0) {
    outMsgf(104, __FILE__, __LINE__, rc, kSegments);
    return DS_INTERNAL;
  }
  // A different size is only reported. The blocks to free come from the stored ranges, not from
  // the size passed in.
  if (row[5].value != size.lo || row[5].high != size.hi) OUT_DIAG("Warning - segment size mismatch.~");
  int32_t primary = tbIntColumn(row[3], 0);
  int32_t numOverflow = tbIntColumn(row[4], 0);
  // A negative stored count is used by its magnitude, since DeallocRange rejects counts that are
  // not positive.
  if ((rc = DeallocRange(s->txn, volId, start, primary < 0 ? -primary : primary)) != 0) return rc;
  TableHandle* o = nullptr;
  if (numOverflow > 0 && ds::OpenTable(s->txn, kOverflow, &o) != 0) return DS_INTERNAL;
  for (int32_t seq = 0; seq < numOverflow; ++seq) {
    ColumnVector r[5]{};
    r[0] = tbInt32Column(volId);
    r[1] = tbInt32Column(start);
    r[2] = tbInt32Column(seq);
    rc = tbDelete(o, r, buffer, sizeof buffer);
    // Unlike a missing segment row, a missing overflow row does not end the call; the remaining
    // ranges are still freed.
    if (rc == TB_NOT_FOUND) {
      OUT_DIAG("Warning - overflow range %d not found for segment (%d,%d).~", seq, volId, start);
      continue;
    }
    if (rc == TB_LOG_FULL) return DS_LOG_FULL;
    if (rc != 0) {
      outMsgf(104, __FILE__, __LINE__, rc, kOverflow);
      return DS_INTERNAL;
    }
    if ((rc = DeallocRange(s->txn, volId, tbIntColumn(r[3], 0), tbIntColumn(r[4], 0))) != 0) return rc;
  }
  return 0;
}

namespace ds {

// For the participant: the staging flush and the release of the current
// volume at prepare.
int FlushAndRelease(dsTxnDesc* d) { return ReleaseCurrentVol(d); }
// Unlike FlushAndRelease, this keeps the current volume and its reservation, so the transaction
// can go on writing to it.
int FlushOnly(dsTxnDesc* d) { return FlushStaging(d); }

}  // namespace ds
