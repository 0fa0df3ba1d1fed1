// New copies in a disk pool: a bitfile stored from a client (whole or as an
// aggregate in portions), a copy of stored data, a clone under a new id, the
// disk-pool side of simultaneous write, and the space reservation that
// reclaims cached copies when the pool is full (bitfile/README.md, "Disk
// store").
#include <cstring>

#include "bitfile/df_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"
#include "storage/ss_xfer.h"

namespace {

bfVars* Bf() { return BfAnchor(); }

// The low half goes first in HiLo64's braces and U puts the halves back together: 4294967301
// becomes lo 5 and hi 1, and U gives (1 << 32) | 5 again.
HiLo64 H(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }
uint64_t U(HiLo64 v) { return (static_cast<uint64_t>(v.hi) << 32) | v.lo; }

// Null when the transaction has no session; the storage calls below are then handed that null.
ssSession* StorageSession(bfTxnDesc* bfTxn) {
  return bfTxn->session != nullptr ? bfTxn->session->ssSess : nullptr;
}

// Null when no descriptor can be allocated, which the callers answer with BF_NO_MEMORY. Until
// Complete links the copy or it becomes the open bitfile, the caller owns it and must free it on a
// failure.
dfBitfile* NewCopy(int32_t srvId, uint64_t bitfileId, int32_t poolId, int32_t ck1, int32_t ck2) {
  dfBitfile* b = DfAllocBitfile();
  if (b == nullptr) return nullptr;
  b->srvId = srvId;
  b->bitfileId = bitfileId;
  b->poolId = poolId;
  b->ck1 = ck1;
  b->ck2 = ck2;
  LocalDate(&b->date);
  return b;
}

// Takes the segments a transfer handed over into the copy's new list.
void TakeSegments(dfBitfile* b, SegmentDesc* list, int32_t count, const SegmentDesc& inlineSlot) {
  // The copy holds a list of its own only with more than one segment; with one, the segment sits
  // in newSeg. A list from an earlier portion must go here, before the count that tells of it is
  // overwritten.
  if (b->numNewSegs > 1 && b->newSegList != nullptr) PK_FREE(b->newSegList);
  b->numNewSegs = count;
  b->newSegList = nullptr;
  // With several segments the copy takes over the list itself, without copying it, so the caller
  // must not free or use it afterwards.
  if (count > 1) b->newSegList = list;
  else if (count == 1) b->newSeg = inlineSlot;
  // A list that came with no more than one segment is not kept, so it is freed here; either way
  // the caller is rid of it.
  if (count <= 1 && list != nullptr) PK_FREE(list);
}

// Appends a completed copy to the transaction's new copies.
int Complete(dfTxnDesc* d, dfBitfile* b) {
  // `at` points at the link to fill, first the head and then each `next`, so an empty list needs
  // no case of its own.
  dfBitfile** at = &d->newCopies;
  for (int guard = 0; *at != nullptr; at = &(*at)->next)
    if (++guard > 1000000) {
      // The step limit ends the walk of a list that runs in a circle. The copy is freed here,
      // which is why DfCopy and DfClone return at once on this failure without freeing it
      // themselves.
      OUT_DIAG("Invalid transaction descriptor list.~");
      DfFreeBitfile(b);
      return BF_INTERNAL;
    }
  b->next = nullptr;
  *at = b;
  return 0;
}

// The shared table is asked first, then the codes of a store alone: 263 comes back from the table
// as BF_NO_MEMORY, 21 from the switch as 12. The caller must have handled 0 already, since it
// would end in the default as unexpected.
int MapStore(int rc) {
  if (int mapped = 0; df::MapTransferCommon(rc, &mapped)) return mapped;
  switch (rc) {
    case 2: return 21;
    case 4: return 23;
    case 21: return 12;
    case 26: return 14;
    case 27: return 9;
    case 268: return BF_TXN_ABORTED;
    default:
      OUT_DIAG("Unexpected result code (%d) from ssStore.~", rc);
      return BF_INTERNAL;
  }
}

// The results of a copy or of a clone (26 is a clone's only, 35 a copy's:
// a clone marks its source damaged on 35 first).
int MapCopy(int rc, bool clone) {
  // No table entry and no case has -1, so a code that belongs to the other operation ends in the
  // default as an internal error.
  if ((rc == 26 && !clone) || (rc == 35 && clone)) rc = -1;
  if (int mapped = 0; df::MapTransferCommon(rc, &mapped)) return mapped;
  switch (rc) {
    case 20: return 4;
    case 21: return 12;
    case 22: return 11;
    case 23: return 16;
    case 24: return 17;
    case 26: return 14;
    case 29: return 5;
    case 30: return 6;
    case 35: return 11;
    default:
      if (clone) OUT_DIAG("Unexpected result code (%d) from ssClone.~", rc);
      else OUT_DIAG("Unexpected result code (%d) from ssCopy.~", rc);
      return BF_INTERNAL;
  }
}

// The pool is compared from the argument, not from the descriptor, so a caller that names another
// pool than the one the aggregate was opened in is caught as well.
bool MatchesOpenAggregate(const bfTxnDesc* t, const dfBitfile* b, int32_t poolId) {
  return b->srvId == t->aggrSrvId && b->bitfileId == t->aggrId && poolId == t->aggrPoolId && b->ck1 == t->aggrCk1 &&
         b->ck2 == t->aggrCk2;
}

// Reports both sides of a failed MatchesOpenAggregate and changes nothing; the callers then answer
// BF_INTERNAL.
void ReportConflict(const bfTxnDesc* t, const dfBitfile* b, int32_t poolId) {
  OUT_DIAG("Conflicting state information for open aggregate.~");
  OUT_DIAG("Bitfile summary:  srvId=%d, bfId=%u.%u, poolId=%d, ck1=%d, ck2=%d.~", b->srvId, af::Hi(b->bitfileId),
           af::Lo(b->bitfileId), poolId, b->ck1, b->ck2);
  OUT_DIAG("Txn descriptor:  srvId=%d, bfId=%u.%u, poolId=%d, ck1=%d, ck2=%d.~", t->aggrSrvId, af::Hi(t->aggrId),
           af::Lo(t->aggrId), t->aggrPoolId, t->aggrCk1, t->aggrCk2);
}

// A completed copy of new data: on the list, and its space and files in
// the cluster.
int CompleteNew(bfTxnDesc* bfTxn, dfTxnDesc* d, dfBitfile* b) {
  // An aggregate brings its number of files along; with a count of 0 the copy is a plain bitfile
  // and counts as one. So 12 stays 12, and 0 becomes 1.
  int32_t files = bfTxn->aggrFiles > 0 ? bfTxn->aggrFiles : 1;
  int rc = Complete(d, b);
  if (rc != 0) return rc;
  // The space used goes in as both the physical and the logical amount. If this fails, the copy is
  // already on the transaction's list and stays there, so the callers must not free it.
  if (DfUpdateCluster(bfTxn, b->poolId, b->srvId, b->ck1, b->ck2, 0, b->spaceUsed, b->spaceUsed, files) != 0)
    return BF_NO_MEMORY;
  // Cleared last, when the copy is on the list and counted; from here on the transaction may
  // create its next bitfile. For a bitfile stored whole it was null all along.
  d->openBitfile = nullptr;
  return 0;
}

}  // namespace

namespace df {

namespace {

// The transfer results the disk store answers alike, and its answer.
struct TransferResult {
  int result;
  int mapped;
};

// MapStore and MapCopy ask this table before their own switches, so an entry here wins over a case
// there. Add a code only if store, copy and clone must all answer it alike.
constexpr TransferResult kCommonResults[] = {
    {25, 15}, {31, 7}, {32, 8}, {33, 13}, {34, 18}, {262, BF_LOCK_REFUSED}, {263, BF_NO_MEMORY},
    {264, BF_LOG_FULL}, {265, BF_DB_FULL}, {266, BF_NO_THREAD}, {267, BF_INTERNAL},
};

}  // namespace

// Writes *mapped only when the code is in the table; on false the caller's value is untouched and
// its own switch decides.
bool MapTransferCommon(int rc, int* mapped) {
  for (const TransferResult& r : kCommonResults) {
    if (r.result != rc) continue;
    *mapped = r.mapped;
    return true;
  }
  return false;
}

}  // namespace df

// SS_STORE_WHOLE does everything in one call: descriptor, space, transfer, segments, cluster.
// SS_STORE_FIRST leaves the descriptor in d->openBitfile, SS_STORE_NEXT adds data under it, and
// SS_STORE_CLOSE takes the segments and completes it. The calls of one aggregate must come in that
// order and in the same transaction.
int DfCreate(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, uint64_t bitfileId, int32_t ck1, int32_t ck2,
             uint64_t estimate, SsDataSource source, void* sourceArg, int mode, uint64_t* bytesStored) {
  // Set before the first return, so a caller that gets a failure reads 0 bytes.
  if (bytesStored != nullptr) *bytesStored = 0;
  if (DfAnchor() == nullptr) return 22;
  dfTxnDesc* d = df::TxnPart(bfTxn);
  if (d == nullptr) return BF_NO_MEMORY;
  dfBitfile* b = nullptr;
  if (mode == SS_STORE_NEXT || mode == SS_STORE_CLOSE) {
    b = d->openBitfile;
    if (b == nullptr) {
      OUT_DIAG("Invalid storage action requested - aggregate not open.~");
      return BF_INTERNAL;
    }
    // The open copy must agree with the aggregate noted in the transaction and with this call's
    // own arguments. Without both checks a portion could be stored under another bitfile's
    // descriptor.
    if (!MatchesOpenAggregate(bfTxn, b, poolId) || b->srvId != srvId || b->bitfileId != bitfileId ||
        b->ck1 != ck1 || b->ck2 != ck2) {
      ReportConflict(bfTxn, b, poolId);
      return BF_INTERNAL;
    }
  } else {
    // A transaction has one open bitfile at a time. This also refuses a whole store while an
    // aggregate is still open.
    if (d->openBitfile != nullptr) {
      OUT_DIAG("Bitfile cannot be created - bitfile already open for create.~");
      return BF_INTERNAL;
    }
    b = NewCopy(srvId, bitfileId, poolId, ck1, ck2);
    if (b == nullptr) return BF_NO_MEMORY;
    b->newData = 1;
    // Space is asked for before any data moves. The descriptor is not yet in d->openBitfile here,
    // so it can be freed without leaving a pointer behind.
    int rc = DfAllocSpace(bfTxn, poolId, 0, H(estimate), 0);
    if (rc != 0) {
      DfFreeBitfile(b);
      return rc;
    }
    if (mode == SS_STORE_FIRST) d->openBitfile = b;
  }
  SegmentDesc* list = nullptr;
  SegmentDesc one{};
  int32_t count = 0, format = 0;
  HiLo64 stored{0, 0}, total1{0, 0}, total2{0, 0};
  int rc = ssStore(StorageSession(bfTxn), bfTxn->txn, srvId, H(bitfileId), poolId, 8, 1, H(estimate), source,
                   sourceArg, mode, &list, &count, &one, &stored, &total1, &total2, &format);
  if (rc != 0) {
    // Only a descriptor made by this call is dropped. When a later portion or the close fails, the
    // copy stays in d->openBitfile and still belongs to the transaction.
    if (mode == SS_STORE_WHOLE || mode == SS_STORE_FIRST) {
      if (d->openBitfile == b) d->openBitfile = nullptr;
      DfFreeBitfile(b);
    }
    return MapStore(rc);
  }
  // `stored` is reported for portions too, while the two totals are read only when the copy is
  // completed.
  if (bytesStored != nullptr) *bytesStored = U(stored);
  // A portion of an open aggregate: the segment group's segments and totals
  // come with its close.
  if (mode == SS_STORE_FIRST || mode == SS_STORE_NEXT) return 0;
  // The segments and totals must be in the descriptor before CompleteNew, which reads spaceUsed
  // for the cluster.
  TakeSegments(b, list, count, one);
  b->bytesStored = U(total1);
  b->spaceUsed = U(total2);
  b->dataFormat = static_cast<int16_t>(format);
  return CompleteNew(bfTxn, d, b);
}

namespace {

// The disk store's part of the transaction and a new copy's descriptor of
// `bytes` bytes in `dataFormat`, its space allocated in the target pool for
// a copy (mode 2): 0, 22 without the disk store, 83, or the allocation's
// code (nothing is left then).
int BeginNewCopy(bfTxnDesc* bfTxn, int32_t srvId, uint64_t bitfileId, int32_t targetPoolId, int32_t ck1, int32_t ck2,
                 uint64_t bytes, int32_t dataFormat, dfTxnDesc** d, dfBitfile** b) {
  if (DfAnchor() == nullptr) return 22;
  *d = df::TxnPart(bfTxn);
  if (*d == nullptr) return BF_NO_MEMORY;
  *b = NewCopy(srvId, bitfileId, targetPoolId, ck1, ck2);
  if (*b == nullptr) return BF_NO_MEMORY;
  (*b)->bytesStored = bytes;
  (*b)->dataFormat = static_cast<int16_t>(dataFormat);
  // Kind 2 marks the request of a copy or clone; DfCreate and DfSwAlloc ask with 0. The byte count
  // given, which for a clone is an estimate, serves as the size to allocate.
  int rc = DfAllocSpace(bfTxn, targetPoolId, 2, H(bytes), 0);
  if (rc != 0) {
    DfFreeBitfile(*b);
    *b = nullptr;
    return rc;
  }
  return 0;
}

}  // namespace

// The size is known from the source, so bytesStored stays as BeginNewCopy set it and only the
// space used comes back from the transfer.
int DfCopy(bfTxnDesc* bfTxn, int32_t targetPoolId, int32_t srvId, uint64_t bitfileId, int32_t ck1, int32_t ck2,
           uint64_t bytesStored, int32_t srcPoolId, const SegmentDesc* srcSegs, int32_t numSegs, int32_t dataFormat,
           int32_t priority, int aggregate, int32_t* volId) {
  if (volId != nullptr) *volId = 0;
  dfTxnDesc* d = nullptr;
  dfBitfile* b = nullptr;
  int rc = BeginNewCopy(bfTxn, srvId, bitfileId, targetPoolId, ck1, ck2, bytesStored, dataFormat, &d, &b);
  if (rc != 0) return rc;
  SegmentDesc* list = nullptr;
  SegmentDesc one{};
  int32_t count = 0;
  HiLo64 total{0, 0};
  rc = ssCopy(StorageSession(bfTxn), bfTxn->txn, srcPoolId, srcSegs, numSegs, targetPoolId, dataFormat,
              H(bitfileId), priority, H(bytesStored), &list, &count, &one, &total, volId);
  if (rc != 0) {
    DfFreeBitfile(b);
    return MapCopy(rc, false);
  }
  TakeSegments(b, list, count, one);
  b->spaceUsed = U(total);
  if ((rc = Complete(d, b)) != 0) return rc;
  // An aggregate's copy adds its space but no logical space and no files yet, and carries
  // settleAtPrepare. With 4096 used, an aggregate adds 4096, 0 and 0, a plain bitfile 4096, 4096
  // and 1.
  if (aggregate) {
    b->settleAtPrepare = 1;
    return DfUpdateCluster(bfTxn, targetPoolId, srvId, ck1, ck2, 0, b->spaceUsed, 0, 0) == 0 ? 0 : BF_NO_MEMORY;
  }
  return DfUpdateCluster(bfTxn, targetPoolId, srvId, ck1, ck2, 0, b->spaceUsed, b->spaceUsed, 1) == 0 ? 0
                                                                                                        : BF_NO_MEMORY;
}

// Works like DfCopy, but the new copy gets its own server and bitfile id, and its size starts as
// an estimate that the transfer's totals replace.
int DfClone(bfTxnDesc* bfTxn, int32_t srcSrvId, uint64_t srcBitfileId, int32_t srcPoolId, int32_t srcStrategy,
            const SegmentDesc* srcSegs, int32_t numSegs, uint64_t estimate, int32_t dataFormat, int32_t ck1,
            int32_t ck2, int32_t targetPoolId, int32_t newSrvId, uint64_t newBitfileId, int wait) {
  dfTxnDesc* d = nullptr;
  dfBitfile* b = nullptr;
  int rc = BeginNewCopy(bfTxn, newSrvId, newBitfileId, targetPoolId, ck1, ck2, estimate, dataFormat, &d, &b);
  if (rc != 0) return rc;
  SegmentDesc* list = nullptr;
  SegmentDesc one{};
  int32_t count = 0;
  // The source's format goes in; the clone's comes back.
  int32_t format = dataFormat;
  HiLo64 total1{0, 0}, total2{0, 0};
  rc = ssClone(StorageSession(bfTxn), bfTxn->txn, srcSrvId, H(srcBitfileId), srcPoolId, srcSegs, numSegs, newSrvId,
               H(newBitfileId), targetPoolId, 8, wait, H(estimate), &list, &count, &one, &total1, &total2, &format);
  if (rc != 0) {
    DfFreeBitfile(b);
    // The source could not be read, so the source is marked damaged, by the store that its
    // strategy names. The answer is 11 even when the strategy is neither of the two, which gets a
    // diagnostic and no mark.
    if (rc == SS_FRAME_ERROR) {
      if (srcStrategy == DF_STRATEGY)
        DfSetDamaged(srcSrvId, srcBitfileId, srcBitfileId, srcPoolId);
      else if (srcStrategy == BF_STRATEGY_SEQUENTIAL)
        bfSetBitfileDamaged(bfTxn->txn, srcSrvId, srcBitfileId, srcPoolId, srcStrategy);
      else
        OUT_DIAG("Invalid strategy specified for bitfile %u %u  in pool %d.~", af::Hi(srcBitfileId),
                 af::Lo(srcBitfileId), srcPoolId);
      return 11;
    }
    return MapCopy(rc, true);
  }
  TakeSegments(b, list, count, one);
  // Replaces the estimate that BeginNewCopy stored; the cluster update below needs the real space
  // used.
  b->bytesStored = U(total1);
  b->spaceUsed = U(total2);
  b->dataFormat = static_cast<int16_t>(format);
  if ((rc = Complete(d, b)) != 0) return rc;
  return DfUpdateCluster(bfTxn, targetPoolId, newSrvId, ck1, ck2, 0, b->spaceUsed, b->spaceUsed, 1) == 0
             ? 0
             : BF_NO_MEMORY;
}

// ---------------------------------------------------------------------------
// Simultaneous write
// ---------------------------------------------------------------------------

int DfSwAlloc(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, uint64_t bitfileId, int32_t ck1, int32_t ck2,
              uint64_t estimate, dfTxnDesc** destination) {
  // The caller may pass a null descriptor and gets a new one. It stays in *destination when a
  // later step fails, so it remains the caller's to release.
  if (*destination == nullptr) *destination = DfAllocTxnDesc();
  dfTxnDesc* d = *destination;
  if (d == nullptr) return BF_NO_MEMORY;
  if (d->openBitfile != nullptr) {
    OUT_DIAG("Bitfile cannot be created - bitfile already open for create.~");
    return BF_INTERNAL;
  }
  dfBitfile* b = NewCopy(srvId, bitfileId, poolId, ck1, ck2);
  if (b == nullptr) return BF_NO_MEMORY;
  b->newData = 1;
  // The last argument makes DfAllocSpace ask through ssSWAlloc instead of ssAlloc; the reclaim of
  // cached copies is the same for both.
  int rc = DfAllocSpace(bfTxn, poolId, 0, H(estimate), 1);
  if (rc != 0) {
    DfFreeBitfile(b);
    d->openBitfile = nullptr;
    return rc;
  }
  // Opened only once the space is granted. DfSwValidateBitfile and DfSwApplyStoreResults rely on
  // this pointer to find the copy.
  d->openBitfile = b;
  return 0;
}

// Checks, without changing anything, that the descriptor has an open copy and that it is the
// aggregate the transaction describes in the given pool.
int DfSwValidateBitfile(bfTxnDesc* bfTxn, dfTxnDesc* d, int32_t poolId) {
  if (d == nullptr) {
    OUT_DIAG("Invalid DF Transaction detected.~");
    return BF_INTERNAL;
  }
  if (d->openBitfile == nullptr) {
    OUT_DIAG("Invalid DF Bitfile descriptor detected.~");
    return BF_INTERNAL;
  }
  if (!MatchesOpenAggregate(bfTxn, d->openBitfile, poolId)) {
    ReportConflict(bfTxn, d->openBitfile, poolId);
    return BF_INTERNAL;
  }
  return 0;
}

// Works on the descriptor in bfTxn->dfTxn, not on the one passed in, so the open copy must be
// there before the call. The segment list passes to the copy or is freed, as in TakeSegments.
int DfSwApplyStoreResults(bfTxnDesc* bfTxn, dfTxnDesc*, SegmentDesc* segs, int32_t count, const SegmentDesc& inlineSlot,
                          uint64_t spaceUsed, uint64_t bytesStored, int32_t dataFormat, int mode) {
  TRACE(TR_BFCREATE, "DfSwApplyStoreResults: Updating the disk storage pool store information.\n");
  auto* d = static_cast<dfTxnDesc*>(bfTxn->dfTxn);
  if (d == nullptr) {
    TRACE(TR_BFCREATE, "DfSwApplyStoreResults: Primary DF TXN descriptor is missing.\n");
    return BF_INTERNAL;
  }
  dfBitfile* b = d->openBitfile;
  if (b == nullptr) {
    TRACE(TR_BFCREATE, "DfSwApplyStoreResults: Primary DF TXN bitfile descriptor is missing.\n");
    return BF_INTERNAL;
  }
  // Each call replaces the segments and totals of the call before and adds nothing up, so the
  // values passed must cover the copy so far.
  TakeSegments(b, segs, count, inlineSlot);
  b->spaceUsed = spaceUsed;
  b->bytesStored = bytesStored;
  b->dataFormat = static_cast<int16_t>(dataFormat);
  // After a first or middle portion the copy stays open. Any other mode completes it and counts it
  // in the cluster.
  if (mode == SS_STORE_FIRST || mode == SS_STORE_NEXT) return 0;
  return CompleteNew(bfTxn, d, b);
}

// ---------------------------------------------------------------------------
// Space
// ---------------------------------------------------------------------------

int MakeSpace(dfPoolDesc* pool, HiLo64 size) {
  TRACE(TR_DFCREATE, "Reclaming cached bitfile space in disk pool %s.\n", pool->name);
  int rc = DfReclaimCached(pool->poolId, size);
  // Nothing left to reclaim means the pool is full, so it gets 21, the same answer that
  // DfAllocSpace gives for a storage result of 2.
  return rc == BF_NOT_FOUND ? 21 : rc;
}

// Asks storage for the space and, while the answer is 2, reclaims cached copies and asks again.
// Reclaiming is serialized by the pool's latch. The cached copies go in transactions of their own,
// so their space stays free even if the caller's transaction later aborts.
int DfAllocSpace(bfTxnDesc* bfTxn, int32_t poolId, int kind, HiLo64 estimate, int simultaneousWrite) {
  dfPoolDesc* pool = nullptr;
  int rc = DfGetPool(poolId, &pool);
  if (rc != 0) return rc;
  ssSession* s = StorageSession(bfTxn);
  auto ask = [&] {
    return simultaneousWrite ? ssSWAlloc(s, bfTxn->txn, poolId, kind, estimate, nullptr, 0)
                             : ssAlloc(s, bfTxn->txn, poolId, kind, estimate, nullptr, 0);
  };
  auto map = [](int r) {
    switch (r) {
      case 0: return 0;
      case 1: return 20;
      case 2: return 21;
      case 3: return 22;
      case 263: return static_cast<int>(BF_NO_MEMORY);
      case 267: return static_cast<int>(BF_INTERNAL);
      default: OUT_DIAG("Unexpected result code (%d) from ssAlloc.~", r); return static_cast<int>(BF_INTERNAL);
    }
  };
  bfVars* v = Bf();
  pkAcquireMutex(&v->mutex);
  int busy = pool->makingSpace;
  pkReleaseMutex(&v->mutex);
  // With nobody making space, the first request goes without the latch, and any answer but 2 is
  // final.
  if (busy == 0) {
    rc = ask();
    if (rc != 2) return map(rc);
  }
  // Making space: one thread at a time per pool; later ones wait for the
  // latch rather than failing their first request.
  pkAcquireMutex(&v->mutex);
  // Raised before the wait for the latch, so it counts the holder and the waiters. New requests
  // see it above 0 and queue too, instead of taking the space just freed for someone else.
  pool->makingSpace += 1;
  AcquireXLatch(&pool->spaceLatch, &v->mutex);
  pkReleaseMutex(&v->mutex);
  uint64_t size = U(estimate);
  // Twenty tries for each started group of 4 in the size: for 10, (10 + 3) / 4 is 3, which allows
  // 60.
  uint64_t allowed = 20 * ((size + 3) / 4);
  uint64_t attempts = 0;
  // Asked again under the latch, because the thread that held it before may have freed enough.
  rc = ask();
  while (rc == 2) {
    int made = MakeSpace(pool, estimate);
    if (made != 0) {
      // MakeSpace's code is already an answer for the caller. The minus sign carries it past
      // map(), which knows only storage results: 21 is kept as -21 and returned as 21.
      rc = -made;
      break;
    }
    // When the tries run out, rc is still 2, so the caller gets 21 and can turn to another pool.
    if (++attempts >= allowed) {
      OUT_DIAG("Unable to free enough cache space, skipping to next storage pool.~");
      break;
    }
    rc = ask();
  }
  // Every way out of the loop comes through here. A return placed before it would leave the latch
  // held and the count raised, and later requests for the pool would wait for good.
  pkAcquireMutex(&v->mutex);
  pool->makingSpace -= 1;
  ReleaseXLatch(&pool->spaceLatch);
  pkReleaseMutex(&v->mutex);
  return rc < 0 ? -rc : map(rc);
}
