// Simultaneous write: one bitfile stored in its primary pool and in the copy
// storage pools of that pool's copy-pool list in one pass over the data.
// The destination list, the sink control and transfer sink attribute
// descriptors with their set-up and reuse between stores of a session
// (ssSWInit) and their tear-down; the sink threads with their handshakes;
// the source side of the store (ssSWStore). See storage/README.md
// ("Simultaneous write").
#include <cstring>

#include "kernel/crc.h"
#include "kernel/out.h"
#include "kernel/tr.h"
#include "sequential/as.h"
#include "storage/ds.h"
#include "storage/ss_int.h"
#include "storage/ss_xfer_int.h"

namespace {

// Passed as the source's code when the sinks are only to come to rest and the source has not
// failed. SsMakeSinkThsIdle puts it in sourceRc so that running sinks stop writing, and sets
// sourceRc back to 0 once they are idle; it leaves other codes in place, and PrepareRing clears
// them.
constexpr int kEndThreads = 290;
// Byte offsets inside a frame header. The version is read with Get16, the data length, sequence
// number and CRC with Get32, so the fields are two and four bytes wide.
constexpr int kDataLen = 12, kVersion = 4, kSeq = 8, kCrc = 28;

using ss::Get16;
using ss::Get32;
using ss::Put16;
using ss::Put32;
// Joins the halves so that two ids can be compared in one step: hi 1 and lo 5 give 4294967301.
uint64_t U(HiLo64 v) { return (static_cast<uint64_t>(v.hi) << 32) | v.lo; }
HiLo64 H(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }

using ss::FormatHeader;

ssThreaCtlDesc* Ctl(ssSession* s, int i) {
  return i >= 0 && i < SS_MAX_SINKS ? static_cast<ssThreaCtlDesc*>(s->sinkDescs[i]) : nullptr;
}
// Null can mean no transaction, an index outside 0 to SS_MAX_SINKS - 1, or a slot with no
// descriptor. The callers that create a missing descriptor rely on the last meaning.
ssTrSinkAttrDesc* Attr(ssTxnDesc* d, int i) {
  return d != nullptr && i >= 0 && i < SS_MAX_SINKS ? static_cast<ssTrSinkAttrDesc*>(d->sinkAttrs[i]) : nullptr;
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

ssSWStoreInfo* AllocStoreInfo(int32_t poolId, const char* name, int32_t strategy) {
  auto* e = static_cast<ssSWStoreInfo*>(PK_ALLOC(sizeof(ssSWStoreInfo)));
  if (e == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ssSWStoreInfo", static_cast<int>(sizeof(ssSWStoreInfo)));
    return nullptr;
  }
  std::memset(e, 0, sizeof *e);
  e->poolId = poolId;
  std::snprintf(e->poolName, sizeof e->poolName, "%s", name != nullptr ? name : "");
  e->strategy = strategy;
  return e;
}

// The zeroed descriptor has started 0, which is what makes StartSWThreads create a thread for it
// later; none runs yet. Its three conditions are waited on with the session mutex and live until
// FreeSinkCtlDesc. Slots of the ring are numbered from 1, hence the first slotId.
ssThreaCtlDesc* AllocSinkCtlDesc(int32_t poolId, const char* name) {
  auto* c = static_cast<ssThreaCtlDesc*>(PK_ALLOC(sizeof(ssThreaCtlDesc)));
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ssThreaCtlDesc", static_cast<int>(sizeof(ssThreaCtlDesc)));
    return nullptr;
  }
  std::memset(c, 0, sizeof *c);
  c->poolId = poolId;
  std::snprintf(c->poolName, sizeof c->poolName, "%s", name);
  c->slotId = 1;
  pkCreateCondition(&c->startCond);
  pkCreateCondition(&c->idleCond);
  pkCreateCondition(&c->terminatedCond);
  return c;
}

// Frees descriptor i with its sequential part (its mount point released
// first) and its wait-event records.
void FreeSinkCtlDesc(ssSession* s, int i) {
  // The sequential part is released before its memory goes, because the release works on that
  // record. Index i must still be the one the part was used under, which is why ReInitSinkCtls
  // moves descriptor and part together.
  if (auto* a = static_cast<asSession*>(s->sinkAsSessions[i])) {
    AsForceRelease(s, a, i, 1, 0);
    PK_FREE(a);
    s->sinkAsSessions[i] = nullptr;
  }
  for (void*& e : s->sinkWaitEvents[i]) {
    if (e != nullptr) PK_FREE(e);
    e = nullptr;
  }
  // The descriptor's thread must have ended by now: it waits on startCond and broadcasts on the
  // other two conditions, all destroyed here. SsSWTerminateSinkThs joins the threads and so gives
  // that guarantee.
  if (ssThreaCtlDesc* c = Ctl(s, i)) {
    pkDestroyCondition(&c->startCond);
    pkDestroyCondition(&c->idleCond);
    pkDestroyCondition(&c->terminatedCond);
    PK_FREE(c);
  }
  s->sinkDescs[i] = nullptr;
  s->sinkResults[i] = 0;
}

ssTrSinkAttrDesc* AllocTrSinkAttrDesc(int32_t poolId, const char* name, int32_t strategy) {
  auto* a = static_cast<ssTrSinkAttrDesc*>(PK_ALLOC(sizeof(ssTrSinkAttrDesc)));
  if (a == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ssTrSinkAttrDesc", static_cast<int>(sizeof(ssTrSinkAttrDesc)));
    return nullptr;
  }
  std::memset(a, 0, sizeof *a);
  a->poolId = poolId;
  std::snprintf(a->poolName, sizeof a->poolName, "%s", name);
  a->strategy = strategy;
  // No device class is known yet; SetSinkClasses copies it from the pool's reservation when a
  // transfer is prepared.
  a->classId = -1;
  return a;
}

void FreeAttr(ssTxnDesc* d, int i) {
  // The segment array belongs to the descriptor and goes with it. After SaveStoreOpInfo has handed
  // an array to the destination list, segs is null here, so the array is not freed twice. The slot
  // and its pool id are cleared even when the slot was empty.
  if (ssTrSinkAttrDesc* a = Attr(d, i)) {
    if (a->list.segs != nullptr) PK_FREE(a->list.segs);
    PK_FREE(a);
  }
  d->sinkAttrs[i] = nullptr;
  d->sinkAttrPoolIds[i] = 0;
}

// Puts a new attribute descriptor into slot i: 0 or 263.
int SetAttr(ssTxnDesc* d, int i, int32_t poolId, const char* name, int32_t strategy) {
  ssTrSinkAttrDesc* a = AllocTrSinkAttrDesc(poolId, name, strategy);
  if (a == nullptr) return SS_MEMORY;
  d->sinkAttrs[i] = a;
  d->sinkAttrPoolIds[i] = poolId;
  return 0;
}

int CountAttrs(ssTxnDesc* d) {
  // Counts up to the first empty slot, not all filled ones: with slots 0, 1 and 3 filled the
  // answer is 2. A gap therefore shows up as a difference from numSinkDescs, which the callers
  // report through CountMismatch.
  int n = 0;
  while (n < SS_MAX_SINKS && d->sinkAttrs[n] != nullptr) ++n;
  return n;
}

int ListLength(const ssSWStoreInfo* list) {
  // The count stops at SS_MAX_SINKS, the size of the descriptor arrays, so a longer list counts as
  // exactly that many.
  int n = 0;
  for (; list != nullptr && n < SS_MAX_SINKS; list = list->next) ++n;
  return n;
}

int CountMismatch(ssSession* s, ssTxnDesc* d) {
  OUT_DIAG("The number of sink control entries (%d) is not equal to the number of transfer sink attribute entries "
           "(%d).~ ",
           s->numSinkDescs, d->numSinkAttrs);
  return SS_INTERNAL;
}

// Whether the reservation of copy pool `poolId` is still active in the
// transaction.
bool Reserved(ssTxnDesc* d, int32_t poolId) { return SsSWGetAllocCpDesc(d, poolId) != nullptr; }

// ---------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------

int InitTrSinkAttrs(ssSession* s, ssTxnDesc* d) {
  for (int i = 0; i < s->numSinkDescs; ++i) {
    ssThreaCtlDesc* c = Ctl(s, i);
    if (c == nullptr) {
      OUT_DIAG("Unexpected error - the pointer to the sink control descriptor in NULL.~");
      return SS_INTERNAL;
    }
    s->sinkResults[i] = 0;
    if (ssTrSinkAttrDesc* a = Attr(d, i)) {
      // Only descriptor 0 may change its pool here, since ssSWInit comes this way when the primary
      // pool differs and the copy pools are the same. An attribute descriptor for another copy
      // pool means that the transaction was set up with a different list.
      if (i > 0 && a->poolId != c->poolId) {
        TRACE(TR_SSSWINIT, "Transfer sink attribute descriptor for storage pool %d is not valid; index = %d.\n",
              a->poolId, i);
        OUT_DIAG("Transfer sink attribute descriptor for storage pool %d is not valid; index = %d.~", a->poolId, i);
        return SS_INTERNAL;
      }
      if (i == 0) {
        a->poolId = c->poolId;
        std::memcpy(a->poolName, c->poolName, SS_POOL_NAME_SIZE);
        d->sinkAttrPoolIds[0] = c->poolId;
      }
      continue;
    }
    // Reached when the transaction has no attribute descriptor for this destination yet, as when a
    // new transaction reuses the session's sinks. ssSWInit has filled slot 0 before the call, so
    // the sequential strategy given here concerns copy pools.
    int rc = SetAttr(d, i, c->poolId, c->poolName, SS_STRATEGY_SEQ);
    if (rc != 0) return rc;
  }
  d->numSinkAttrs = CountAttrs(d);
  if (d->numSinkAttrs != s->numSinkDescs) return CountMismatch(s, d);
  return 0;
}

// Whether descriptors 1 to D-1 name the copy entries in the same order.
int DoCopyPoolsMatch(ssSession* s, const ssSWStoreInfo* copies, bool* match) {
  *match = false;
  // The search goes on behind the last hit, so order counts. Descriptors -2, -3 against the list
  // -2, -3 find 2, which is D - 1 for three descriptors, and match. Against -3, -2 the hit for -2
  // is the last entry, -3 is no longer found, and 1 is too few. ssSWInit compares the lengths
  // first, so a match means the same list.
  int found = 0;
  const ssSWStoreInfo* from = copies;
  for (int i = 1; i < s->numSinkDescs; ++i) {
    ssThreaCtlDesc* c = Ctl(s, i);
    if (c == nullptr) {
      OUT_DIAG("Unexpected error - the pointer to the sink control descriptor in NULL.~");
      return SS_INTERNAL;
    }
    for (const ssSWStoreInfo* e = from; e != nullptr; e = e->next)
      if (e->poolId == c->poolId) {
        s->sinkResults[i] = 0;
        ++found;
        from = e->next;
        break;
      }
  }
  *match = found == s->numSinkDescs - 1;
  if (*match) TRACE(TR_SSSWINIT, "The copy storage pools match.\n");
  return 0;
}

// The same primary pool as the descriptors: reuse, or drop the copy pools
// that have left the list.
int ReInitSinkCtls(ssSession* s, ssTxnDesc* d, const ssSWStoreInfo* list, int n) {
  // With descriptors 1, -2, -3, -4 and the list 1, -2, -4, D is 4 and n is 3. The first loop
  // matches two and stops at -3 against -4. Then all threads end, -3 is freed, -4 moves from slot
  // 3 to slot 2, and three descriptors remain, equal to the list. A list of the same pools in
  // another order ends in the error at the bottom.
  const int D = s->numSinkDescs;
  if (n > D) {
    OUT_DIAG("Invalid number of copy storage pools: %d.~", n - 1);
    return SS_INTERNAL;
  }
  int matched = 0;
  const ssSWStoreInfo* e = list;
  for (int i = 0; i < D && e != nullptr && matched < n; ++i, e = e->next) {
    ssThreaCtlDesc* c = Ctl(s, i);
    if (c == nullptr) {
      OUT_DIAG("Unexpected error - the pointer to the sink control descriptor in NULL.~");
      return SS_INTERNAL;
    }
    // The first difference ends the comparison. What follows it is sorted out by the compaction
    // below, which starts again from slot 1.
    if (c->poolId != e->poolId) break;
    s->sinkResults[i] = 0;
    if (ssTrSinkAttrDesc* a = Attr(d, i)) {
      // An existing attribute descriptor comes from an earlier store of the same transaction, so
      // it has to name the same pool at the same index; space and segments are kept by that index.
      if (a->poolId != c->poolId) {
        OUT_DIAG("Unexpected error - a primary pool in the same transaction has a different copy pool list.~");
        return SS_INTERNAL;
      }
    } else {
      int rc = SetAttr(d, i, c->poolId, c->poolName, i == 0 ? e->strategy : SS_STRATEGY_SEQ);
      if (rc != 0) return rc;
    }
    ++matched;
  }
  if (matched == D && n == D) {
    d->numSinkAttrs = CountAttrs(d);
    return d->numSinkAttrs == D ? 0 : CountMismatch(s, d);
  }
  if (matched < D) {
    // Copy pools have left the list: every thread ends, the kept
    // descriptors move down in list order, the others are removed.
    SsSWTerminateSinkThs(s);
    // A removed destination must not hold reserved space.
    for (int i = 1; i < D; ++i) {
      ssThreaCtlDesc* c = Ctl(s, i);
      bool listed = false;
      for (const ssSWStoreInfo* x = list->next; x != nullptr && !listed; x = x->next) listed = x->poolId == c->poolId;
      if (!listed && Reserved(d, c->poolId)) {
        OUT_DIAG("Unexpected error - a primary pool in the same transaction has a different copy pool list.~");
        return SS_INTERNAL;
      }
    }
    // Slot 0 stays, since the caller has already found the same primary pool there. `kept` is the
    // next slot to fill and `next` the next list entry to find; both advance only on a hit, so
    // kept is never greater than i and a move cannot overwrite a descriptor not yet looked at.
    int kept = 1;
    const ssSWStoreInfo* next = list->next;
    for (int i = 1; i < D; ++i) {
      ssThreaCtlDesc* c = Ctl(s, i);
      if (next != nullptr && c->poolId == next->poolId) {
        // Moving is possible only because the threads have ended: a sink thread reads its index
        // once at its start and uses it for its whole life, so after a move it would write to
        // another destination's slot.
        if (kept != i) {
          s->sinkDescs[kept] = c;
          s->sinkDescs[i] = nullptr;
          s->sinkAsSessions[kept] = s->sinkAsSessions[i];
          s->sinkAsSessions[i] = nullptr;
          // The event records are moved as pointers and the old slot is zeroed, so that each
          // record has one owner and FreeSinkCtlDesc cannot free it a second time through the old
          // index.
          std::memcpy(s->sinkWaitEvents[kept], s->sinkWaitEvents[i], sizeof s->sinkWaitEvents[i]);
          std::memset(s->sinkWaitEvents[i], 0, sizeof s->sinkWaitEvents[i]);
          // Sequential storage's part of the transaction moves with it;
          // the one left behind is freed with the parts beyond the
          // destinations at the transaction's end.
          void* part = d->sinkAttrAsTxn[kept];
          d->sinkAttrAsTxn[kept] = d->sinkAttrAsTxn[i];
          d->sinkAttrAsTxn[i] = part;
        }
        s->sinkResults[kept] = 0;
        ++kept;
        next = next->next;
        continue;
      }
      TRACE(TR_SSSWINIT, "Cleanup the environment set to process SW of data.\n");
      FreeSinkCtlDesc(s, i);
    }
    for (int i = kept; i < D; ++i) s->sinkResults[i] = 0;
    s->numSinkDescs = kept;
    // The attribute descriptors follow their descriptors.
    for (int i = 1; i < SS_MAX_SINKS; ++i) FreeAttr(d, i);
    // Slot 0 keeps its attribute descriptor; the copy pools get fresh ones, in the new order and
    // with the sequential strategy.
    for (int i = 1; i < kept; ++i) {
      ssThreaCtlDesc* c = Ctl(s, i);
      int rc = SetAttr(d, i, c->poolId, c->poolName, SS_STRATEGY_SEQ);
      if (rc != 0) return rc;
    }
    // No thread exists any more, so the next PrepareRing finds numSinksStarted 0 and creates one
    // for each descriptor that is left.
    s->startIndex = -1;
    s->numSinksStarted = 0;
    s->swPendingAcks = 0;
    d->numSinkAttrs = CountAttrs(d);
    if (d->numSinkAttrs != s->numSinkDescs) return CountMismatch(s, d);
    // What is left must be the list itself, in its order.
    bool same = n == kept;
    const ssSWStoreInfo* x = list;
    for (int i = 0; same && i < kept; ++i, x = x->next) same = x != nullptr && Ctl(s, i)->poolId == x->poolId;
    if (same) return 0;
  }
  OUT_DIAG("Unexpected error - a primary pool in the same transaction has a different copy pool list.~");
  return SS_INTERNAL;
}

// ---------------------------------------------------------------------------
// Sink threads
// ---------------------------------------------------------------------------

// The segment calls of one destination, one sink at a time (the session's
// segment mutex).
struct SegCall {
  // The constructor locks and the destructor unlocks, so each early return of the three functions
  // below gives the mutex back. SinkStore calls them with the session mutex released; the source
  // and the other sinks can go on using the ring during a slow segment call.
  MutexHandle* m;
  explicit SegCall(ssTxnDesc* d) : m(&d->session->swSegMutex) { pkAcquireMutex(m); }
  ~SegCall() { pkReleaseMutex(m); }
  SegCall(const SegCall&) = delete;
  SegCall& operator=(const SegCall&) = delete;
};

int DoAllocSeg(ssTxnDesc* d, int index) {
  SegCall serial(d);
  // Index 0 is the primary pool, which may be on disk or sequential storage and is told apart by
  // the transaction's sinkStrategy. Copy destinations go straight to sequential storage and need
  // an index below numSinkAttrs. DoWriteSeg and DoApplySeg choose in the same way.
  if (index == 0) {
    if (d->sinkStrategy == SS_STRATEGY_DISK) return DsAllocSeg(d);
    if (d->sinkStrategy == SS_STRATEGY_SEQ) return AsAllocSeg(d, 0);
    OUT_DIAG("Invalid strategy code - %d.~", d->sinkStrategy);
    return SS_INTERNAL;
  }
  if (index < 1 || index >= d->numSinkAttrs) {
    OUT_DIAG("Unexpected error; invalid index %d.~", index);
    return SS_INTERNAL;
  }
  return AsAllocSeg(d, index);
}

int DoWriteSeg(ssTxnDesc* d, int index, unsigned char* data, int32_t size, int32_t* written) {
  SegCall serial(d);
  if (index == 0) {
    if (d->sinkStrategy == SS_STRATEGY_DISK) return DsWriteSeg(d, data, size, written);
    if (d->sinkStrategy == SS_STRATEGY_SEQ) return AsWriteSeg(d, 0, data, size, written);
    OUT_DIAG("Invalid strategy code - %d.~", d->sinkStrategy);
    return SS_INTERNAL;
  }
  if (index < 1 || index >= d->numSinkAttrs) {
    OUT_DIAG("Unexpected error; invalid index %d.~", index);
    return SS_INTERNAL;
  }
  return AsWriteSeg(d, index, data, size, written);
}

int DoApplySeg(ssTxnDesc* d, int index) {
  SegCall serial(d);
  if (index == 0) {
    if (d->sinkStrategy == SS_STRATEGY_DISK) return DsApplySeg(d);
    if (d->sinkStrategy == SS_STRATEGY_SEQ) return AsApplySeg(d, 0);
    OUT_DIAG("Invalid strategy code - %d.~", d->sinkStrategy);
    return SS_INTERNAL;
  }
  if (index < 1 || index >= d->numSinkAttrs) {
    OUT_DIAG("Unexpected error - invalid index %d.~", index);
    return SS_INTERNAL;
  }
  return AsApplySeg(d, index);
}

// A sink's failure: its own code (when it has none yet) and 28 for the
// others (mutex held).
void RecordSinkFailure(ssSession* s, int index, int rc) {
  // Two levels of result: sinkRc tells the source and the other sinks that some sink failed, while
  // sinkResults keeps this sink's own code for the destination list. The first code stays in both,
  // so a later consequence does not hide the cause.
  if (s->sinkRc == 0) s->sinkRc = SS_SINK_FAILED;
  if (s->sinkResults[index] == 0) s->sinkResults[index] = rc;
}

// A taken buffer: one reader fewer, the slot released by the last (mutex
// held).
void TakeDone(ssSession* s, ssBuffDesc* b) {
  // With three sinks a deposited slot starts with readers 3. The first two calls bring it to 1,
  // the third to 0, and only then is the slot reported as fetched. A sink that left without this
  // call would hold the slot and in the end stop the source.
  if (b->readers > 0) --b->readers;
  if (b->readers == 0) SsSignalFetchDone(s);
}

void Advance(ssSession* s, ssThreaCtlDesc* c) {
  // Slot numbers run from 1 to bufQNumSlots and wrap: with 4 slots, 3 becomes 4 and 4 becomes 1.
  // The buffer number does not wrap, so it tells a new deposit from an old one in the same slot.
  c->slotId = c->slotId % s->bufQNumSlots + 1;
  ++c->bufNum;
}

// The sink's acknowledgement of the end of the transfer (mutex held).
void SignalSinkDone(ssSession* s, ssBuffDesc* b) {
  // Gives back the end-of-data slot if there is one, then takes one off the count that PrepareRing
  // set to the number of started sinks. A sink must come here exactly once in a transfer, or
  // WaitSinkThsRetToIdle would wait for ever or return early.
  if (b != nullptr) TakeDone(s, b);
  if (s->swPendingAcks > 0) --s->swPendingAcks;
  pkSignalCondition(&s->swSinkDoneCond);
}

// Consumes every later buffer without writing up to the end-of-data buffer,
// which it acknowledges (mutex held).
void WaitUntilEndOfData(ssSession* s, ssThreaCtlDesc* c) {
  for (;;) {
    TRACE(TR_SSSWTHR, "Sink for storage pool %d waiting until a buffer is available.\n", c->poolId);
    ssBuffDesc* b = SsGetBuffForFetchOp(s, c->slotId, c->bufNum);
    // A failed sink goes on taking buffers because the source counts it among the readers of each
    // slot. A missing buffer is treated as the end as well, so the acknowledgement is still sent.
    if (b == nullptr || b->dataLen == 0) {
      c->endOfData = 1;
      SignalSinkDone(s, b);
      return;
    }
    TakeDone(s, b);
    Advance(s, c);
  }
}

// The drain of a failed or stopped sink, given the buffer in hand (mutex
// held).
void SinkErrorHandler(ssSession* s, ssThreaCtlDesc* c, ssBuffDesc* inHand) {
  // The buffer in hand must be given back here, as the caller has not done so. If it is the
  // end-of-data buffer itself there is nothing more to wait for, and waiting would mean looking
  // for a buffer after the last one.
  if (inHand != nullptr && inHand->dataLen == 0) {
    c->endOfData = 1;
    SignalSinkDone(s, inHand);
    return;
  }
  if (inHand != nullptr) {
    TakeDone(s, inHand);
    Advance(s, c);
  }
  WaitUntilEndOfData(s, c);
}

// Whether a stop is asked (mutex taken): traced with the step's name.
bool Stopped(ssSession* s, ssThreaCtlDesc* c, const char* what) {
  pkAcquireMutex(&s->mutex);
  // Both codes are copied under the mutex and tested afterwards, so one consistent pair decides.
  // The caller must not hold the session mutex; SinkStore releases it before each call.
  int source = s->sourceRc, sink = s->sinkRc;
  pkReleaseMutex(&s->mutex);
  if (source != 0)
    TRACE(TR_SSSWTHR, "Source error detected. Thread for storage pool %d will not %s segment.\n", c->poolId, what);
  else if (sink != 0)
    TRACE(TR_SSSWTHR, "Sink error detected. Thread for storage pool %d  will not %s segment.\n", c->poolId, what);
  return source != 0 || sink != 0;
}

// One transfer as seen by one destination: a segment is allocated, each buffer is written to it, a
// full segment is applied and replaced, and the last one is applied at the end of data. Whatever
// goes wrong, the sink still consumes buffers up to the end mark and acknowledges it, so that the
// source can finish. The mutex is held while ring and results are touched and released around
// segment calls.
void SinkStore(ssSession* s, ssThreaCtlDesc* c, int index) {
  pkAcquireMutex(&s->mutex);
  ssTxnDesc* d = SsCurTxn(s);
  // PrepareRing has restarted the ring, so the first buffer has number 0 and lies in the front
  // slot. All sinks begin at the same place and then move on at their own speed.
  c->bufNum = 0;
  c->slotId = s->BufQFront;
  c->endOfData = 0;
  pkReleaseMutex(&s->mutex);
  TRACE(TR_SSSWTHR, "Sink thread for storage pool %d allocating initial segment.\n", c->poolId);
  int rc = 0;
  bool stop = d == nullptr || Stopped(s, c, "allocate");
  if (d == nullptr) rc = SS_INTERNAL;
  if (!stop) {
    rc = DoAllocSeg(d, index);
    if (rc != 0) TRACE(TR_SSSWTHR, "Sink thread for storage pool %d - DoAllocSeg() returned %d.\n", c->poolId, rc);
  }
  pkAcquireMutex(&s->mutex);
  // A stop caused by another party leaves this sink's own result at 0; only its own error code is
  // recorded. In both cases the buffers still to come are drained.
  if (stop || rc != 0) {
    if (rc != 0) RecordSinkFailure(s, index, rc);
    SinkErrorHandler(s, c, nullptr);
    pkReleaseMutex(&s->mutex);
    return;
  }
  pkSignalCondition(&s->bufQSlotFreeCond);
  for (;;) {
    TRACE(TR_SSSWTHR, "Sink thread for storage pool %d - waiting for data.\n", c->poolId);
    ssBuffDesc* b = SsGetBuffForFetchOp(s, c->slotId, c->bufNum);
    if (b == nullptr) {
      RecordSinkFailure(s, index, SS_INTERNAL);
      SinkErrorHandler(s, c, nullptr);
      pkReleaseMutex(&s->mutex);
      return;
    }
    if (b->dataLen == 0) {
      c->endOfData = 1;
      TRACE(TR_SSSWTHR,
            "Sink for storage pool %d - End of data has been signalled. Sink uses communication buffer at slot %d; "
            "buffer number = %d.\n",
            c->poolId, c->slotId, c->bufNum);
      // The last segment is applied only when neither the source nor a sink has failed. The test
      // is made under the mutex but the apply runs without it, since it may take long.
      bool clear = s->sourceRc == 0 && s->sinkRc == 0;
      pkReleaseMutex(&s->mutex);
      int arc = 0;
      if (clear) {
        TRACE(TR_SSSWTHR, "Sink thread for storage pool %d applying final segment.\n", c->poolId);
        arc = DoApplySeg(d, index);
      }
      pkAcquireMutex(&s->mutex);
      // The outcome of the apply is stored before the acknowledgement below, because the source
      // reads sinkRc once all acknowledgements are in.
      if (arc != 0 && s->sinkResults[index] == 0) s->sinkResults[index] = arc;
      if (s->sinkResults[index] != 0 && s->sinkRc == 0) s->sinkRc = SS_SINK_FAILED;
      TRACE(TR_SSSWTHR, "Sink thread for storage pool %d sending final ack.\n", c->poolId);
      SignalSinkDone(s, b);
      pkReleaseMutex(&s->mutex);
      return;
    }
    unsigned char* at = b->buffer;
    int32_t left = b->dataLen;
    pkReleaseMutex(&s->mutex);
    int failure = 0;
    bool stopped = false;
    // A write may take fewer bytes than offered, which means that the segment is full. With 262144
    // bytes in the buffer and 100000 written, the pointer moves on by 100000, the segment is
    // applied, a new one is allocated and the remaining 162144 bytes go there. When the buffer is
    // used up the segment stays open for the next buffer.
    while (left > 0) {
      if (Stopped(s, c, "write")) {
        stopped = true;
        break;
      }
      int32_t written = 0;
      rc = DoWriteSeg(d, index, at, left, &written);
      if (rc != 0) {
        TRACE(TR_SSSWTHR, "Sink thread for storage pool %d - DoWriteSeg() returned %d.\n", c->poolId, rc);
        failure = rc;
        break;
      }
      if (written < 0 || written > left) written = left;
      at += written;
      left -= written;
      if (left == 0) break;
      TRACE(TR_SSSWTHR, "Sink thread for storage pool %d switching segments.\n", c->poolId);
      if (Stopped(s, c, "apply")) {
        stopped = true;
        break;
      }
      int arc = DoApplySeg(d, index);
      if (arc != 0) {
        TRACE(TR_SSSWTHR, "Sink thread for storage pool %d - DoAppySeg() returned %d.\n", c->poolId, arc);
        failure = arc;
        break;
      }
      rc = DoAllocSeg(d, index);
      if (rc != 0) {
        TRACE(TR_SSSWTHR, "Sink thread for storage pool %d - DoAllocSeg() returned %d.\n", c->poolId, rc);
        failure = rc;
        break;
      }
    }
    pkAcquireMutex(&s->mutex);
    // The buffer is still counted as in this sink's hands, so it goes to the handler, which gives
    // it back before draining the rest.
    if (failure != 0 || stopped) {
      if (failure != 0) RecordSinkFailure(s, index, failure);
      SinkErrorHandler(s, c, b);
      pkReleaseMutex(&s->mutex);
      return;
    }
    TakeDone(s, b);
    Advance(s, c);
  }
}

int StartSWThreads(ssSession* s) {
  for (int i = 0; i < s->numSinkDescs; ++i) {
    ssThreaCtlDesc* c = Ctl(s, i);
    if (c == nullptr) {
      OUT_DIAG("Unexpected error - cannot start thread; sink thread  descriptor at index %d is NULL.~", i);
      return SS_INTERNAL;
    }
    // Expects the session mutex to be held. A thread created for an earlier store is kept and used
    // again, so only descriptors without one get a thread.
    if (c->started != 0) continue;
    c->start = c->idle = c->terminate = 0;
    // The new thread learns its index from this one shared field. The loop therefore waits below
    // until the thread reports idle before it goes on to the next descriptor; without that wait a
    // slow thread could read its successor's index.
    s->startIndex = i;
    TRACE(TR_SSSWTHR, "Starting thread for storage pool %d.\n", c->poolId);
    int number = -1;
    if (pkBeginNamedThread(SsSWThread, s, nullptr, &number, "SsSWThread") != 0) {
      OUT_DIAG("Error starting data transfer thread for storage pool %d .~", c->poolId);
      return SS_NO_THREAD;
    }
    c->threadNumber = number;
    c->started = 1;
    ++s->numSinksStarted;
    TRACE(TR_SSSWTHR, "Sink thread for storage pool %d was created.\n", c->poolId);
    while (c->idle == 0) pkWaitCondition(&c->idleCond, &s->mutex);
  }
  return 0;
}

// Waits until every sink has acknowledged the end of the transfer and is
// idle; a sink with a result makes sinkRc 28 (mutex held).
void WaitSinkThsRetToIdle(ssSession* s) {
  TRACE(TR_SSSWTHR, "Source thread waiting for sink threads to complete.\n");
  // The end mark may have been deposited while sinks sleep, so they are signalled again before
  // each wait. The wait releases the mutex, which the sinks need to acknowledge.
  while (s->swPendingAcks > 0) {
    SsSignalBuffAvailable(s);
    pkWaitCondition(&s->swSinkDoneCond, &s->mutex);
  }
  // An acknowledgement comes before the thread is back in its idle loop, so this second wait is
  // needed too. idle alone is not enough: a sink told to start but not yet awake still has idle 1,
  // and start shows that it has work ahead.
  for (int i = 0; i < s->numSinkDescs; ++i) {
    ssThreaCtlDesc* c = Ctl(s, i);
    if (c == nullptr || c->started == 0) continue;
    while (c->start != 0 || c->idle == 0) pkWaitCondition(&c->idleCond, &s->mutex);
    if (s->sinkResults[i] != 0) s->sinkRc = SS_SINK_FAILED;
  }
  TRACE(TR_SSSWTHR, "All the sink threads returned to idle wait state.\n");
}

// Deposits the end-of-data mark in `slot` for every started sink (mutex
// held).
void DepositEnd(ssSession* s, ssBuffDesc* slot) {
  // Length 0 is the end mark itself, so no data buffer may be deposited with that length. The mark
  // takes a place in the ring and a buffer number like data does, and needs a reader count for
  // every started sink.
  slot->dataLen = 0;
  slot->readers = s->numSinksStarted;
  ++s->SourceBufCounter;
  s->bufQEodSignalled = 1;
  SsSignalDepositDone(s);
}

void TraceSinkRcs(const ssSWStoreInfo* list) {
  for (const ssSWStoreInfo* e = list; e != nullptr; e = e->next)
    TRACE(TR_SSSWTHR, "Pool Id %d; rc = %d.\n", e->poolId, e->storeRc);
}

void SaveSinkRc(ssSession* s, ssSWStoreInfo* list) {
  // All entries are cleared first, so an entry whose sink reported nothing shows 0 and not the
  // code of an earlier store. Results are then matched by pool id, not by position.
  for (ssSWStoreInfo* e = list; e != nullptr; e = e->next) e->storeRc = 0;
  for (int i = 0; i < s->numSinkDescs; ++i) {
    ssThreaCtlDesc* c = Ctl(s, i);
    if (c == nullptr || s->sinkResults[i] == 0) continue;
    for (ssSWStoreInfo* e = list; e != nullptr; e = e->next)
      if (e->poolId == c->poolId) e->storeRc = s->sinkResults[i];
  }
  TraceSinkRcs(list);
}

// The source's failure inside the data loop: the end of the data in its
// slot, the sinks back to idle, their results in the list (mutex held).
void SourceErrorHandler(ssSession* s, ssBuffDesc* slot, ssSWStoreInfo* list) {
  if (slot != nullptr) DepositEnd(s, slot);
  WaitSinkThsRetToIdle(s);
  SaveSinkRc(s, list);
}

// Hands the segments written for one destination to its list entry. Slot 0 is taken from the
// transaction itself, the others from their attribute descriptors; the pointers let the rest work
// the same way for both. An empty list is an error, since a completed store has written at least
// one segment.
int SaveStoreOpInfo(ssTxnDesc* d, int slot, ssSWStoreInfo* e) {
  SegmentDesc** segs = nullptr;
  int32_t* count = nullptr;
  int32_t* capacity = nullptr;
  HiLo64 stored{}, occupied{};
  if (slot == 0) {
    segs = &d->segs;
    count = &d->numSegs;
    capacity = &d->maxSegs;
    stored = d->total1;
    occupied = d->total2;
  } else if (slot >= 1 && slot < d->numSinkAttrs && Attr(d, slot) != nullptr) {
    ssTrSinkAttrDesc* a = Attr(d, slot);
    segs = &a->list.segs;
    count = &a->list.numSegs;
    capacity = &a->list.maxSegs;
    stored = a->list.total1;
    occupied = a->list.total2;
  } else {
    OUT_DIAG("Unexpected error; invalid index %d.~", slot);
    return SS_INTERNAL;
  }
  if (*count == 0) {
    TRACE(TR_SSSWTHR, "Segment list count is zero.\n");
    OUT_DIAG("Segment list count is zero; index %d.~", slot);
    return SS_INTERNAL;
  }
  if (*segs == nullptr) {
    TRACE(TR_SSSWTHR, "Segment list count %d with null list.\n", *count);
    OUT_DIAG("Segment list count %d with null list;index %d.~", *count, slot);
    return SS_INTERNAL;
  }
  // Ownership differs by number. Two or more segments stay in their array, which the list entry
  // takes over; a single one is copied into the entry's inlineSlot and its array is freed. Either
  // way the source pointer is set to null, so that later clean-up does not free what was handed
  // over.
  if (*count >= 2) {
    e->segs = *segs;
  } else {
    if (e->inlineSlot != nullptr) *e->inlineSlot = (*segs)[0];
    e->segs = e->inlineSlot;
    PK_FREE(*segs);
  }
  *segs = nullptr;
  e->numSegs = *count;
  e->storedSize = stored;
  e->occupiedSize = occupied;
  *count = 0;
  *capacity = 0;
  return 0;
}

void DoReleaseSpace(ssTxnDesc* d) {
  TRACE(TR_SSSWTHR, "DoReleaseSpace() starts.\n");
  if (d->reservation != nullptr) {
    int32_t strategy = d->reservation->strategy;
    if (strategy == SS_STRATEGY_DISK) DsReleaseSpace(d);
    else if (strategy == SS_STRATEGY_SEQ) AsReleaseSpace(d);
    else OUT_DIAG("Invalid strategy code - %d.~", strategy);
  }
  for (int i = 1; i < d->numSinkAttrs; ++i) {
    if (Attr(d, i) == nullptr) {
      OUT_DIAG("The pointer to the transfer sink attribute descriptor  at %d location is NULL.~", i);
      continue;
    }
    // A copy destination's reservation is sequential storage's part of the
    // destination; what it did not use goes back with the transaction.
    TRACE(TR_SSSWTHR, "Releasing space reserved in storage pool %d.\n", d->sinkAttrPoolIds[i]);
  }
  TRACE(TR_SSSWTHR, "DoReleaseSpace () ends.\n");
}

}  // namespace

// ===========================================================================
// Destination list
// ===========================================================================

ssSWStoreInfo* ssSWCreateStoreInfoList(int32_t poolId, const char* poolName, int32_t strategy) {
  return AllocStoreInfo(poolId, poolName, strategy);
}

int ssSWAddCpStoreInfo(ssSWStoreInfo* entry, int32_t poolId, const char* poolName) {
  if (entry == nullptr) {
    OUT_DIAG("Null SW store information list.~");
    return SS_INTERNAL;
  }
  // The new entry goes directly behind `entry`, not at the end. Adding -2 and then -3 to the head
  // gives head, -3, -2; to keep the order of the calls, pass the entry added last. Order matters,
  // as ssSWInit compares lists by position.
  ssSWStoreInfo* e = AllocStoreInfo(poolId, poolName, SS_STRATEGY_SEQ);
  if (e == nullptr) return SS_MEMORY;
  e->next = entry->next;
  entry->next = e;
  return 0;
}

void ssSWDestroyStoreInfoList(ssSWStoreInfo* list) {
  // Only the entries are freed. A segment array that a store left in segs is the list holder's to
  // free before this call.
  while (list != nullptr) {
    ssSWStoreInfo* next = list->next;
    PK_FREE(list);
    list = next;
  }
}

// ===========================================================================
// Set-up and tear-down
// ===========================================================================

int ssSWInit(ssSession* s, tmTxnDesc* transaction, ssSWStoreInfo* list) {
  if (s == nullptr) {
    OUT_DIAG("Invalid session pointer - SW control variables cannot be initialized.~");
    return SS_INTERNAL;
  }
  // The head of the list must be the primary pool, whose id is positive. CheckDestinations later
  // uses the sign to decide where to look for the reservation.
  if (list == nullptr || list->poolId <= 0) {
    OUT_DIAG("Invalid storage pool type.~");
    return SS_INTERNAL;
  }
  ssTxnDesc* d = SsParticipate(transaction);
  if (d == nullptr) {
    OUT_DIAG("SS not able to participate in transaction.~");
    return SS_INTERNAL;
  }
  d->session = s;
  s->curTxnDesc = d;
  const int n = ListLength(list);
  // Marks the transaction failed as well as returning the code, so a later ssSWStore under it
  // stops at once. The checks above return directly, as there is no usable transaction at that
  // point.
  auto fail = [&](int rc) {
    d->failed = 1;
    return rc;
  };
  // The copy destinations' space is reserved before the store runs, in a
  // store transfer: the transaction carries that type from here on.
  if (d->transferType == 0) d->transferType = 1;
  if (d->transferType != 1) {
    OUT_DIAG("Mixed transfer types not permitted within txn.~");
    return fail(SS_INTERNAL);
  }
  TRACE(TR_SSSWINIT, "Destination storage pools:\n");
  for (const ssSWStoreInfo* e = list; e != nullptr; e = e->next) TRACE(TR_SSSWINIT, "  %s(%d)\n", e->poolName, e->poolId);
  TRACE(TR_SSSWINIT, "Number of destination storage pools: %d.\n", n);
  // The session may still have sinks from an earlier store. With the same primary pool they are
  // reused or reduced; with another primary pool but the same copy pools only descriptor 0 is
  // retargeted; otherwise everything is torn down and built afresh below. Keeping the sinks saves
  // creating threads for each store.
  if (s->numSinkDescs > 0) {
    ssThreaCtlDesc* first = Ctl(s, 0);
    if (first != nullptr && first->poolId == list->poolId) {
      if (ReInitSinkCtls(s, d, list, n) != 0) return fail(SS_INTERNAL);
    } else {
      bool match = false;
      if (n == s->numSinkDescs) {
        // With a single destination there are no copy pools to compare, so equal length is already
        // a match.
        if (n == 1) {
          match = true;
        } else {
          int rc = DoCopyPoolsMatch(s, list->next, &match);
          if (rc != 0) return fail(rc);
        }
      }
      if (match) {
        // The idle threads survive the change, but a running one still uses the pool id of
        // descriptor 0. The started count is tested first because SsSWAreSinkThsIdle answers 0
        // when no thread was started.
        if (s->numSinksStarted > 0 && SsSWAreSinkThsIdle(s) == 0) {
          OUT_DIAG("Sink threads not in idle state.~");
          return fail(SS_INTERNAL);
        }
        std::memset(first->poolName, 0, SS_POOL_NAME_SIZE);
        first->poolId = list->poolId;
        std::snprintf(first->poolName, sizeof first->poolName, "%s", list->poolName);
        s->sinkResults[0] = 0;
        if (ssTrSinkAttrDesc* a = Attr(d, 0)) {
          a->poolId = list->poolId;
          std::memcpy(a->poolName, first->poolName, SS_POOL_NAME_SIZE);
          a->strategy = list->strategy;
          d->sinkAttrPoolIds[0] = list->poolId;
        } else if (SetAttr(d, 0, list->poolId, list->poolName, list->strategy) != 0) {
          return fail(SS_MEMORY);
        }
        int rc = InitTrSinkAttrs(s, d);
        if (rc != 0) return fail(rc);
      } else {
        // Reserved space is tied to the old destinations and their indexes, so the sinks may not
        // be replaced while this transaction still holds any for a copy pool.
        for (int i = 1; i < d->numSinkAttrs; ++i)
          if (Attr(d, i) != nullptr && Reserved(d, d->sinkAttrPoolIds[i])) {
            OUT_DIAG("Unexpected error - primary pools in the same transaction have different copy pool list.~");
            return fail(SS_INTERNAL);
          }
        SsSWCleanupEnv(s);
        s->curTxnDesc = d;
      }
    }
  }
  if (s->numSinkDescs == 0) {
    // Also reached after the clean-up above, which has freed the current transaction's attribute
    // descriptors along with the sinks. Any found here belong to a store under this transaction
    // whose sinks are gone, and new ones must not overwrite them.
    if (CountAttrs(d) != 0) {
      OUT_DIAG("Unexpected error - the transaction for the previous aggregate has not been commited or aborted.~");
      return fail(SS_INTERNAL);
    }
    int i = 0;
    for (const ssSWStoreInfo* e = list; e != nullptr && i < SS_MAX_SINKS; e = e->next, ++i) {
      ssThreaCtlDesc* c = AllocSinkCtlDesc(e->poolId, e->poolName);
      if (c == nullptr) return fail(SS_MEMORY);
      s->sinkDescs[i] = c;
      s->sinkResults[i] = 0;
      // The counts grow with each entry, not once at the end, so that when an allocation fails
      // they cover what has been set up.
      ++s->numSinkDescs;
      if (SetAttr(d, i, e->poolId, e->poolName, i == 0 ? e->strategy : SS_STRATEGY_SEQ) != 0) return fail(SS_MEMORY);
      ++d->numSinkAttrs;
    }
    if (s->numSinkDescs != d->numSinkAttrs) return fail(CountMismatch(s, d));
    s->startIndex = 0;
    s->numSinksStarted = 0;
    s->swPendingAcks = 0;
  }
  int rc = s->bufQList != nullptr ? SsUpdateBufferQueue(s, s->numSinkDescs) : SsCreateBufferQueue(s, s->numSinkDescs);
  if (rc != 0) {
    OUT_DIAG("Creation of the communication buffer queue failed.~");
    return fail(rc);
  }
  // swEnabled records that these three conditions and the segment mutex exist. They are created
  // once for the session, kept between stores and destroyed in SsSWFreeResources, which clears the
  // flag again.
  if (s->swEnabled == 0) {
    pkCreateCondition(&s->bufQSlotFreeCond);
    pkCreateCondition(&s->bufQBufAvailCond);
    pkCreateCondition(&s->swSinkDoneCond);
    pkCreateMutex(&s->swSegMutex);
    s->swEnabled = 1;
  }
  return 0;
}

void SsSWCleanupEnv(ssSession* s) {
  if (s == nullptr) return;
  TRACE(TR_SSSWINIT, "Cleanup the environment set to process SW of data.\n");
  // The threads end first, since the steps after it free the descriptors, conditions and buffers
  // they work with.
  SsSWTerminateSinkThs(s);
  for (int i = 1; i < s->numSinkDescs && i < SS_MAX_SINKS; ++i)
    if (auto* a = static_cast<asSession*>(s->sinkAsSessions[i])) AsForceRelease(s, a, i, 0, 0);
  SsSWFreeResources(s);
  s->numSinkDescs = 0;
}

void SsSWFreeResources(ssSession* s) {
  if (s == nullptr) return;
  // Ends no thread itself: whoever calls it must have done that, as SsSWCleanupEnv does. It may be
  // called again without harm to the freed parts, because pointers are set to null and swEnabled
  // guards the conditions.
  for (void*& c : s->swClasses) {
    if (c != nullptr) PK_FREE(c);
    c = nullptr;
  }
  for (int i = 0; i < SS_MAX_SINKS; ++i)
    if (s->sinkDescs[i] != nullptr || s->sinkAsSessions[i] != nullptr) FreeSinkCtlDesc(s, i);
  s->numSinkDescs = 0;
  s->numSinksStarted = 0;
  if (s->curTxnDesc != nullptr) SsSWFreeTrSinkAttrList(SsCurTxn(s));
  SsFreeBufferQueue(s);
  if (s->swEnabled != 0) {
    pkDestroyCondition(&s->bufQSlotFreeCond);
    pkDestroyCondition(&s->bufQBufAvailCond);
    pkDestroyCondition(&s->swSinkDoneCond);
    pkDestroyMutex(&s->swSegMutex);
    s->swEnabled = 0;
  }
}

void SsSWFreeTrSinkAttrList(ssTxnDesc* d) {
  if (d == nullptr) return;
  for (int i = 0; i < SS_MAX_SINKS; ++i) FreeAttr(d, i);
  d->numSinkAttrs = 0;
}

// ===========================================================================
// Sink threads
// ===========================================================================

int SsSWThread(void* argument) {
  auto* s = static_cast<ssSession*>(argument);
  pkAcquireMutex(&s->mutex);
  // Read under the mutex and before idle is reported below. StartSWThreads changes startIndex only
  // after that report, so the thread keeps the right index for all its transfers.
  const int index = s->startIndex;
  ssThreaCtlDesc* c = Ctl(s, index);
  TRACE(TR_SSSWTHR, "Processing control thread at index %d.\n", index);
  if (c == nullptr) {
    OUT_DIAG("Unexpected error - sink thread descriptor at index %d is NULL.~", index);
    pkReleaseMutex(&s->mutex);
    return SS_INTERNAL;
  }
  for (;;) {
    c->idle = 1;
    pkBroadcastCondition(&c->idleCond);
    TRACE(TR_SSSWTHR, "Thread for storage pool %d entering idle state.\n", c->poolId);
    TRACE(TR_SSSWTHR, "Thread for storage pool %d waiting for signal to start next transfer operation.\n", c->poolId);
    while (c->start == 0) pkWaitCondition(&c->startCond, &s->mutex);
    // The flags are tested and changed under the mutex, so a start given before the thread waits
    // is not lost. start is cleared here and idle with it, so the thread counts as busy from the
    // moment it wakes.
    c->start = 0;
    c->idle = 0;
    if (c->terminate != 0) break;
    pkReleaseMutex(&s->mutex);
    TRACE(TR_SSSWTHR, "Thread for storage pool %d: Starting transfer.\n", c->poolId);
    SinkStore(s, c, index);
    pkAcquireMutex(&s->mutex);
  }
  // Clearing terminate is the acknowledgement that SsSWTerminateSinkThs waits for. The thread does
  // not touch the descriptor after releasing the mutex, and it is joined before the descriptor is
  // freed.
  c->terminate = 0;
  pkBroadcastCondition(&c->terminatedCond);
  pkReleaseMutex(&s->mutex);
  return 0;
}

int SsGetNumSinkIdleThs(ssSession* s) {
  int n = 0;
  for (int i = 0; i < s->numSinkDescs; ++i) {
    ssThreaCtlDesc* c = Ctl(s, i);
    // Expects the mutex to be held. A thread that has been told to start but has not woken still
    // has idle 1; testing start as well keeps it from being counted as idle.
    if (c != nullptr && c->started != 0 && c->idle != 0 && c->start == 0) ++n;
  }
  return n;
}

int SsSWAreSinkThsIdle(ssSession* s) {
  if (s == nullptr) return 0;
  pkAcquireMutex(&s->mutex);
  // Answers 0 when no thread was started, so 0 does not by itself mean that a sink is busy.
  int yes = s->numSinksStarted > 0 && SsGetNumSinkIdleThs(s) == s->numSinksStarted ? 1 : 0;
  pkReleaseMutex(&s->mutex);
  return yes;
}

void SsMakeSinkThsIdle(ssSession* s, int code) {
  // Takes the session mutex itself, so callers must have released it. With swEnabled 0 there are
  // no sinks to stop.
  if (s == nullptr || s->swEnabled == 0) return;
  TRACE(TR_SSSWTHR, "SsMakeSinkThsIdle(): Starting.\n");
  pkAcquireMutex(&s->mutex);
  // Set before the end mark is deposited: sinks that see it stop writing, and skip the final apply
  // when they reach the mark.
  s->sourceRc = code;
  if (s->numSinksStarted > 0 && SsGetNumSinkIdleThs(s) < s->numSinksStarted) {
    // An end mark is deposited only once in a transfer. A second one would have no readers left,
    // and its slot would stay in use.
    if (s->bufQEodSignalled == 0) {
      TRACE(TR_SSSWTHR, "Source thread waiting until a buffer is available.\n");
      if (ssBuffDesc* b = SsGetBuffForDepositOp(s)) DepositEnd(s, b);
    }
    TRACE(TR_SSSWTHR, "Waiting for the sink threads to be idle.\n");
    WaitSinkThsRetToIdle(s);
  }
  if (code == kEndThreads) s->sourceRc = 0;
  // Sequence 0 says that no aggregate is open, so ResumeAggregate refuses a later portion instead
  // of adding to a transfer that was stopped.
  s->nextFrameSeq = 0;
  pkReleaseMutex(&s->mutex);
  TRACE(TR_SSSWTHR, "SsMakeSinkThsIdle(): Ending.\n");
}

void SsSWTerminateSinkThs(ssSession* s) {
  if (s == nullptr || s->swEnabled == 0) return;
  TRACE(TR_SSSWTHR, "SsSWTerminateSinkThs(): Starting.\n");
  pkAcquireMutex(&s->mutex);
  // Busy sinks must finish their transfer first, because a thread looks at terminate only in its
  // idle loop. The mutex is released again before SsMakeSinkThsIdle, which takes it.
  bool busy = s->numSinksStarted > 0 && SsGetNumSinkIdleThs(s) < s->numSinksStarted;
  pkReleaseMutex(&s->mutex);
  if (busy) {
    TRACE(TR_SSSWTHR, "Found at least one sink thread not in idle state.\n");
    SsMakeSinkThsIdle(s, kEndThreads);
  }
  TRACE(TR_SSSWTHR, "Signaling sink threads to terminate.\n");
  int numbers[SS_MAX_SINKS];
  int count = 0;
  pkAcquireMutex(&s->mutex);
  for (int i = 0; i < s->numSinkDescs; ++i) {
    ssThreaCtlDesc* c = Ctl(s, i);
    if (c == nullptr || c->started == 0) continue;
    // start is set as well as terminate, since the idle thread waits for start alone and tests
    // terminate after waking.
    c->start = 1;
    c->terminate = 1;
    pkSignalCondition(&c->startCond);
    TRACE(TR_SSSWTHR, "Waiting for sink thread for storage pool %d to terminate.\n", c->poolId);
    while (c->terminate != 0) pkWaitCondition(&c->terminatedCond, &s->mutex);
    TRACE(TR_SSSWTHR, "Sink thread for storage pool %d ack'd termination.\n", c->poolId);
    c->started = 0;
    if (s->numSinksStarted > 0) --s->numSinksStarted;
    if (c->threadNumber > 0) numbers[count++] = c->threadNumber;
    c->threadNumber = 0;
  }
  pkReleaseMutex(&s->mutex);
  // Joined after the mutex is released, so that nobody has to wait for it while a thread finishes.
  // After this the descriptors and their conditions may be freed.
  for (int k = 0; k < count; ++k) pkJoinThread(numbers[k]);
  TRACE(TR_SSSWTHR, "SsSWTerminateSinkThs(): Ending.\n");
}

// ===========================================================================
// The store
// ===========================================================================

namespace {

// One store call on the source thread: the transaction, the destinations,
// the slot being filled and the frame version written.
struct SWStoreRun {
  ssSession* s;
  ssTxnDesc* d;
  ssSWStoreInfo* list;
  // The slot the source is filling, not yet seen by any sink. FailRunning uses it for the end
  // mark, so it has to be kept up to date after each deposit.
  ssBuffDesc* slot = nullptr;
  uint16_t version = 2;
  // The reservation of the last destination in the list, set by CheckDestinations; its crcData
  // chooses the frame version, 3 with it and 2 without.
  ssPoolDesc* lastPool = nullptr;

  // A refusal before the data moves: the sinks idle, the store dropped.
  int Refuse(int rc) {
    // The mutex must not be held here. With the sinks already idle nothing is deposited and
    // nothing is waited for; only the code is left in sourceRc.
    SsMakeSinkThsIdle(s, rc);
    ss::DropRefusedStore(s, d);
    return rc;
  }

  // A failure inside the data loop (the mutex held): the transaction
  // failed, the sinks drained and idle, their results in the list.
  int FailRunning(int result) {
    // Comes with the mutex held and returns with it released, so a caller must go back at once and
    // not release it again. The end mark in the current slot lets the sinks drain, and their codes
    // are saved before the session lets go of the transaction.
    d->failed = 1;
    SourceErrorHandler(s, slot, list);
    s->nextFrameSeq = 0;
    s->curTxnDesc = nullptr;
    pkReleaseMutex(&s->mutex);
    return result;
  }

  // Hands the filled slot (the mutex held) to the sinks and takes the next
  // one; false, with what the call answers in *result, when the sinks failed
  // or no slot came back.
  bool DepositSlot(int32_t dataLen, int* result) {
    // The reader count and the length must be in place before the deposit is signalled, since a
    // sink may take the slot as soon as it gets the mutex.
    slot->readers = s->numSinksStarted;
    slot->dataLen = dataLen;
    ++s->SourceBufCounter;
    SsSignalDepositDone(s);
    // The next slot is taken before sinkRc is tested, because FailRunning needs a free slot for
    // the end mark; the one just deposited belongs to the sinks. On false the mutex has been
    // released, on true it is still held.
    slot = SsGetBuffForDepositOp(s);
    if (s->sinkRc != 0) {
      *result = FailRunning(s->sinkRc);
      return false;
    }
    if (slot == nullptr) {
      OUT_DIAG("Unexpected error - no communication buffer.~");
      d->failed = 1;
      WaitSinkThsRetToIdle(s);
      s->nextFrameSeq = 0;
      s->curTxnDesc = nullptr;
      pkReleaseMutex(&s->mutex);
      *result = SS_INTERNAL;
      return false;
    }
    return true;
  }
};

// The first destination's data format, then every destination open in the
// transaction with reserved space.
int CheckDestinations(SWStoreRun& r, tmTxnDesc* transaction) {
  char firstName[SS_POOL_NAME_SIZE] = "";
  int32_t dataFormat = 0;
  ssVars* v = SsAnchor();
  pkAcquireMutex(&v->mutex);
  // The attributes are read under the mutex of the storage anchor, not of the session. Only the
  // first destination's data format is tested, and formats other than 0 and 2 are refused.
  int rc = SsGetPoolAttr(transaction, r.list->poolId, firstName, nullptr, nullptr, nullptr, &dataFormat);
  pkReleaseMutex(&v->mutex);
  if (rc != 0) {
    OUT_DIAG("Unable to get storage pool attributes for pool %d, rc: %d\n", r.list->poolId, rc);
    return r.Refuse(SS_INTERNAL);
  }
  if (dataFormat != 0 && dataFormat != 2) {
    outMsgf(1442, __FILE__, __LINE__, firstName);
    return r.Refuse(SS_BAD_FOR_FORMAT);
  }
  ssTxnDesc* d = r.d;
  int n = 0;
  for (const ssSWStoreInfo* e = r.list; e != nullptr && n < SS_MAX_SINKS; e = e->next, ++n) {
    if (ss::OpenPoolOfTxn(d, e->poolId) == nullptr) {
      OUT_DIAG("Storage pool %d not open by txn.~", e->poolId);
      return r.Refuse(SS_INTERNAL);
    }
    ssPoolDesc* reserved = e->poolId > 0 ? (d->reservation != nullptr && d->reservation->poolId == e->poolId
                                                ? d->reservation
                                                : nullptr)
                                         : SsSWGetAllocCpDesc(d, e->poolId);
    if (reserved == nullptr) {
      OUT_DIAG("Space not preallocated in storage pool %d.~", e->poolId);
      return r.Refuse(SS_INTERNAL);
    }
    // Overwritten for each destination, so after the loop it holds the last one. A list of a
    // primary pool and two copy pools leaves the second copy pool's reservation here.
    r.lastPool = reserved;
  }
  return 0;
}

// Every sink's device class from its reservation and its segment list
// emptied (mutex held).
void SetSinkClasses(ssTxnDesc* d) {
  if (ssTrSinkAttrDesc* a0 = Attr(d, 0)) {
    // The reservation cannot be null here: CheckDestinations has refused a store whose positive
    // pool id has none.
    a0->classId = d->reservation->classId;
    std::memcpy(a0->className, d->reservation->className, SS_CLASS_NAME_SIZE);
  }
  for (int i = 1; i < d->numSinkAttrs; ++i) {
    ssTrSinkAttrDesc* a = Attr(d, i);
    if (a == nullptr) continue;
    if (ssPoolDesc* p = SsSWGetAllocCpDesc(d, a->poolId)) {
      a->classId = p->classId;
      std::memcpy(a->className, p->className, SS_CLASS_NAME_SIZE);
    } else {
      TRACE(TR_SSSWTHR, "Space not preallocated in storage pool %d.\n", a->poolId);
    }
    if (a->list.segs != nullptr) PK_FREE(a->list.segs);
    a->list = SsSegList{};
    TRACE(TR_SSSWTHR,
          " Processing transfer attributes for copy storage pool %s (pool Id %d), device class %s (class Id %d).\n",
          a->poolName, a->poolId, a->className, a->classId);
  }
}

// The sinks started (or found idle), the ring of slots afresh and the first
// slot taken for the source.
int PrepareRing(SWStoreRun& r) {
  ssSession* s = r.s;
  pkAcquireMutex(&s->mutex);
  SsAttachQueueBuffers(s);
  // Threads are created at the first store after a set-up and reused later. Either all descriptors
  // have a thread and all are idle, or the store is refused; a ring restarted under a running sink
  // would mix two transfers.
  if (s->numSinksStarted == 0) {
    TRACE(TR_SSSWTHR, "Creating auxiliary threads.\n");
    int rc = StartSWThreads(s);
    if (rc != 0) {
      // Released before Refuse, which takes the same mutex through SsMakeSinkThsIdle. The other
      // refusals in this function do the same.
      pkReleaseMutex(&s->mutex);
      return r.Refuse(rc);
    }
  } else if (s->numSinksStarted < s->numSinkDescs) {
    pkReleaseMutex(&s->mutex);
    OUT_DIAG("Sink threads in illegal state.~");
    return r.Refuse(SS_INTERNAL);
  } else if (SsGetNumSinkIdleThs(s) < s->numSinksStarted) {
    pkReleaseMutex(&s->mutex);
    OUT_DIAG("Sink threads not in idle state.~");
    return r.Refuse(SS_INTERNAL);
  }
  // Every sink is idle and no slot is in use: the ring starts afresh.
  s->BufQFront = s->BufQRear = 1;
  s->BufQNumUsedSlots = 0;
  s->SourceBufCounter = 0;
  s->bufQEodSignalled = 0;
  for (ssBuffDesc* b = s->bufQList; b != nullptr; b = b->next) b->readers = b->dataLen = 0;
  s->sourceRc = 0;
  s->sinkRc = 0;
  r.slot = SsGetBuffForDepositOp(s);
  if (r.slot == nullptr || r.slot->buffer == nullptr) {
    pkReleaseMutex(&s->mutex);
    OUT_DIAG("Unexpected error - no communication buffer.~");
    return r.Refuse(SS_INTERNAL);
  }
  // One acknowledgement is due from each started sink, given in SignalSinkDone and awaited in
  // WaitSinkThsRetToIdle. The count is set before any sink is told to start.
  s->swPendingAcks = s->numSinksStarted;
  s->bufPtr = r.slot->buffer;
  s->bufLeft = s->swBufSize;
  // If this is still set when the aggregate closes, CloseAggregate answers SS_NO_DATA and nothing
  // is stored.
  s->noDataYet = 1;
  s->curTxnDesc = r.d;
  ss::SetStoreEnds(r.d);
  SetSinkClasses(r.d);
  pkReleaseMutex(&s->mutex);
  return 0;
}

// The first portion of an aggregate: the segment group begun, the buffers
// sized, the sinks prepared and set up, the first frame header written and
// every sink started.
int BeginAggregate(SWStoreRun& r, int32_t serverId, HiLo64 segGroupId, int32_t priority, int32_t mountWaitMode,
                   HiLo64 estimatedSize) {
  ssSession* s = r.s;
  ssTxnDesc* d = r.d;
  if (ss::BeginSegmentGroup(s, d, serverId, segGroupId, priority, mountWaitMode) != 0) return r.Refuse(SS_INTERNAL);
  if (SsSWSetBufConfig(s, SS_XFER_STORE, estimatedSize, 0) != 0) return r.Refuse(SS_MEMORY);
  int rc = PrepareRing(r);
  if (rc != 0) return rc;
  rc = AsSWSetupStore(d);
  if (rc != 0) {
    // The sinks have not been told to start, so they are all idle and this returns without
    // waiting, although acknowledgements are already counted as due; the next PrepareRing sets
    // that count anew.
    SsMakeSinkThsIdle(s, rc);
    pkAcquireMutex(&s->mutex);
    SaveSinkRc(s, r.list);
    s->nextFrameSeq = 0;
    s->curTxnDesc = nullptr;
    pkReleaseMutex(&s->mutex);
    TRACE(TR_SSSWTHR, "Setup for the store operation failed: %d.\n", rc);
    d->failed = 1;
    return rc;
  }
  r.version = r.lastPool != nullptr && r.lastPool->crcData != 0 ? 3 : 2;
  FormatHeader(s->bufPtr, r.version, 1, d->serverId, d->segGroupId);
  s->curFrameHdr = s->bufPtr;
  // Frame 1 has just been written into the first slot, so the next header gets number 2. Its
  // length is taken off the slot, leaving swBufSize - SS_FRAME_HDR_LEN bytes for data.
  s->nextFrameSeq = 2;
  s->bufPtr += SS_FRAME_HDR_LEN;
  s->bufLeft -= SS_FRAME_HDR_LEN;
  pkAcquireMutex(&s->mutex);
  s->bufQEodSignalled = 0;
  for (int i = 0; i < s->numSinkDescs; ++i) {
    ssThreaCtlDesc* c = Ctl(s, i);
    if (c == nullptr) continue;
    // Sinks start only after the set-up has succeeded and the first header is in place. They
    // allocate their segments while the source is still filling the slot, and wait for the first
    // deposit.
    c->start = 1;
    c->terminate = 0;
    TRACE(TR_SSSWTHR, "Starting transfer for storage pool <%d>.\n", c->poolId);
    pkSignalCondition(&c->startCond);
  }
  pkReleaseMutex(&s->mutex);
  return 0;
}

// A later portion of an open aggregate: the same transfer, its sinks still
// started, and the slot to go on filling.
int ResumeAggregate(SWStoreRun& r, int32_t serverId, HiLo64 segGroupId) {
  ssSession* s = r.s;
  ssTxnDesc* d = r.d;
  const char* broken = nullptr;
  pkAcquireMutex(&s->mutex);
  // A later portion cannot start threads of its own: the sinks are in the middle of the transfer
  // and hold open segments, so a missing one means that the aggregate cannot go on.
  bool allStarted = true;
  for (int i = 0; i < s->numSinkDescs; ++i)
    if (Ctl(s, i) == nullptr || Ctl(s, i)->started == 0) allStarted = false;
  pkReleaseMutex(&s->mutex);
  if (d->transferType != 1) broken = "Unexpected transfer type for open aggregate.~";
  else if (d->serverId != serverId || U(d->segGroupId) != U(segGroupId))
    broken = "Unexpected server id or segment group id for open aggregate.~";
  else if (!allStarted) broken = "One or more sink threads were not started for open aggregate.~";
  else if (s->nextFrameSeq == 0) broken = "Unexpected next frame sequence number for open aggregate.~";
  if (broken != nullptr) {
    OUT_DIAG("%s", broken);
    return r.Refuse(SS_INTERNAL);
  }
  pkAcquireMutex(&s->mutex);
  // The portion before left its slot undeposited, with curFrameHdr, bufPtr and bufLeft still
  // describing it. The slot asked for here has to be that same one, so that new data follows the
  // old within the frame.
  r.slot = SsGetBuffForDepositOp(s);
  pkReleaseMutex(&s->mutex);
  if (r.slot == nullptr || s->curFrameHdr == nullptr) {
    OUT_DIAG("Unexpected next frame sequence number for open aggregate.~");
    return r.Refuse(SS_INTERNAL);
  }
  r.version = Get16(s->curFrameHdr + kVersion) >= 3 ? 3 : 2;
  if (r.lastPool != nullptr) r.version = r.lastPool->crcData != 0 ? 3 : 2;
  return 0;
}

// Moves the source's data into frames for the sinks until the source ends.
// True when the aggregate closes here (the end of data still to mark);
// false with what the call answers in *result otherwise.
bool TransferData(SWStoreRun& r, SsDataSource source, void* sourceContext, int action, uint64_t* stored,
                  int* result) {
  ssSession* s = r.s;
  ssTxnDesc* d = r.d;
  // Only these two actions end the aggregate. With the others the source running dry ends just
  // this portion, and the partly filled slot waits for the next call.
  const bool closing = action == SS_STORE_WHOLE || action == SS_STORE_CLOSE;
  unsigned char trailer[SS_FRAME_HDR_LEN];
  if (closing) FormatHeader(trailer, 2, 0, d->serverId, d->segGroupId);
  TRACE(TR_SSSWTHR, "Source is starting store transfer.\n");
  for (;;) {
    TRACE(TR_SSSWTHR, "Source waiting for data.\n");
    int32_t got = 0;
    // A close brings no data of its own: got stays 0 and the loop goes straight to finishing the
    // last frame, which is why ssSWStore accepts a null source for it.
    if (action != SS_STORE_CLOSE) {
      int rc = ss::ReadSource(s, source, sourceContext, &got);
      if (rc != 0) {
        pkAcquireMutex(&s->mutex);
        // The sinks and the session see the read's own code, while the caller gets
        // SS_SOURCE_FAILED. It is set before FailRunning deposits the end mark, so no sink applies
        // its last segment.
        s->sourceRc = rc;
        *result = r.FailRunning(SS_SOURCE_FAILED);
        return false;
      }
    }
    unsigned char* header = s->curFrameHdr;
    int32_t pending = 0;
    unsigned char residue[SS_FRAME_HDR_LEN];
    if (got > 0) {
      ss::AddSourceBytes(s, d, got);
      *stored += static_cast<uint64_t>(got);
    } else if (!closing) {
      TRACE(TR_SSSWTHR, "End of data for this portion of aggregate.\n");
      // A sink may have failed since the last deposit. Looking here reports it with this portion,
      // before the caller goes on to read the next one.
      pkAcquireMutex(&s->mutex);
      if (s->sinkRc != 0) {
        *result = r.FailRunning(s->sinkRc);
        return false;
      }
      pkReleaseMutex(&s->mutex);
      *result = 0;
      return false;
    } else if (Get32(header + kDataLen) > 0) {
      // The trailer follows the data of the last frame. If the slot has too little room, the bytes
      // that did not fit come back in residue and `pending` is their number; they travel in a slot
      // of their own below.
      pending = ss::PlaceTrailer(s, trailer, residue);
    }
    // A slot goes out when it is full, or at the end when data has come. Only the filled part is
    // announced: with 262144 bytes in a buffer and 162144 left, 100000 are deposited.
    if (s->bufLeft == 0 || (got == 0 && s->noDataYet == 0)) {
      pkAcquireMutex(&s->mutex);
      if (!r.DepositSlot(s->swBufSize - s->bufLeft, result)) return false;
      if (pending > 0) {
        std::memcpy(r.slot->buffer, residue, static_cast<size_t>(pending));
        if (!r.DepositSlot(pending, result)) return false;
      }
      pkReleaseMutex(&s->mutex);
      TRACE(TR_CRCDATA, "CRC %u generated for frame %u (segId %u %u) for bytes %u.\n", Get32(header + kCrc),
            Get32(header + kSeq), d->segGroupId.hi, d->segGroupId.lo, Get32(header + kDataLen));
      // Prepared also after the last deposit, where it is not sent: CloseAggregate uses this slot
      // for the end mark, and its length 0 tells the sinks to read nothing.
      FormatHeader(r.slot->buffer, r.version, static_cast<uint32_t>(s->nextFrameSeq++), d->serverId,
                   d->segGroupId);
      s->curFrameHdr = r.slot->buffer;
      s->bufPtr = r.slot->buffer + SS_FRAME_HDR_LEN;
      s->bufLeft = s->swBufSize - SS_FRAME_HDR_LEN;
    }
    if (got == 0) return true;
  }
}

// The end of the bitfile: the end-of-data mark, every sink back to idle,
// the unused reservation released and every destination's segments saved.
int CloseAggregate(SWStoreRun& r, int32_t* formatCode) {
  ssSession* s = r.s;
  ssTxnDesc* d = r.d;
  pkAcquireMutex(&s->mutex);
  // An aggregate without data fails before any segment is applied: sourceRc is set first, and the
  // sinks test it when they take the end mark.
  if (s->noDataYet != 0) {
    s->sourceRc = SS_NO_DATA;
    TRACE(TR_SSSWTHR, "Error %d detected - inform the sink threads. Using buffer %d to communicate the error.\n",
          SS_NO_DATA, r.slot->slotId);
    return r.FailRunning(SS_NO_DATA);
  }
  TRACE(TR_SSSWTHR, "End of data reached - inform sink threads. Using communication buffer %d.\n", r.slot->slotId);
  // Segments are complete only after the wait, because each sink applies its last one on seeing
  // the mark. sinkRc must therefore be read after it.
  DepositEnd(s, r.slot);
  WaitSinkThsRetToIdle(s);
  int rc = 0;
  if (s->sinkRc != 0) {
    SaveSinkRc(s, r.list);
    rc = s->sinkRc;
  }
  s->curTxnDesc = nullptr;
  s->nextFrameSeq = 0;
  const int32_t bufferSize = s->swBufSize;
  pkReleaseMutex(&s->mutex);
  if (rc != 0) {
    d->failed = 1;
    return rc;
  }
  TRACE(TR_SSSWTHR, "Source releasing unused reserved space.\n");
  DoReleaseSpace(d);
  // Cleared after DoReleaseSpace, which needs it to find the strategy. A further store in the
  // transaction must reserve again, or CheckDestinations refuses it.
  d->reservation = nullptr;
  SsSWFreeAllocCpList(d);
  // The simultaneous-write buffers are 4, 32, 64 or 256 KiB (never 16 KiB).
  if (formatCode != nullptr) *formatCode = ss::FormatCodeOfFrameSize(bufferSize);
  // Sinks and list entries are paired by pool id, so each destination's segments reach its own
  // entry. A storeRc left from an earlier store is cleared.
  for (int i = 0; i < d->numSinkAttrs; ++i) {
    int32_t poolId = d->sinkAttrPoolIds[i];
    for (ssSWStoreInfo* e = r.list; e != nullptr; e = e->next)
      if (e->poolId == poolId) {
        SaveStoreOpInfo(d, i, e);
        e->storeRc = 0;
        break;
      }
  }
  return 0;
}

// Every copy destination's segment list emptied after a completed store.
void ClearCopySegLists(ssTxnDesc* d) {
  // Arrays handed over by SaveStoreOpInfo are null by now, so only those still owned by the
  // transaction are freed. Slot 0 has its list in the transaction itself and is not touched.
  for (int i = 1; i < d->numSinkAttrs; ++i)
    if (ssTrSinkAttrDesc* a = Attr(d, i)) {
      if (a->list.segs != nullptr) PK_FREE(a->list.segs);
      a->list = SsSegList{};
    }
}

}  // namespace

int ssSWStore(ssSession* s, tmTxnDesc* transaction, int32_t serverId, HiLo64 segGroupId, ssSWStoreInfo* list,
              int32_t priority, int32_t mountWaitMode, HiLo64 estimatedSize, SsDataSource source,
              void* sourceContext, int action, HiLo64* bytesStored, int32_t* formatCode) {
  if (bytesStored != nullptr) *bytesStored = HiLo64{0, 0};
  // The range test relies on SS_STORE_WHOLE being the smallest action and SS_STORE_CLOSE the
  // largest. These refusals leave the transaction and the sinks as they were.
  if (s == nullptr || list == nullptr || action < SS_STORE_WHOLE || action > SS_STORE_CLOSE ||
      (source == nullptr && action != SS_STORE_CLOSE)) {
    OUT_DIAG("Invalid store request (store action %d).~", action);
    return SS_INTERNAL;
  }
  TRACE(TR_SSSWTHR, "Store operation: The destination storage pools are:\n");
  for (const ssSWStoreInfo* e = list; e != nullptr; e = e->next) TRACE(TR_SSSWTHR, "  %s(%d)\n", e->poolName, e->poolId);
  TRACE(TR_SSSWTHR, "Store action: %d; mountwaitmode: %d.\n", action, mountWaitMode);
  int newlyJoined = 0;
  ssTxnDesc* d = SsSWParticipate(transaction, &newlyJoined);
  if (d == nullptr) {
    OUT_DIAG("SS not able to participate in transaction.\n");
    return SS_INTERNAL;
  }
  d->session = s;
  // A failed transaction stores nothing more, but sinks of an open aggregate may still wait for
  // data and are brought to rest first. A close gets SS_TXN_ABORTED, as ending the aggregate is
  // then the expected step; other actions are an internal error.
  if (d->failed != 0) {
    SsMakeSinkThsIdle(s, SS_TXN_ABORTED);
    if (action == SS_STORE_CLOSE) return SS_TXN_ABORTED;
    OUT_DIAG("Reserve prohibited - transaction failed.~");
    return SS_INTERNAL;
  }
  SWStoreRun r{s, d, list};
  // A later portion must come under the transaction that began the aggregate, because the open
  // segments and the reservations are kept there.
  if (newlyJoined != 0 && (action == SS_STORE_NEXT || action == SS_STORE_CLOSE)) {
    OUT_DIAG("The aggregate is not processed under a single transaction.\n");
    return r.Refuse(SS_INTERNAL);
  }
  // ssSWInit must have run for this session: it creates the descriptors, the ring and the
  // conditions that everything below uses.
  if (s->swEnabled == 0 || s->numSinkDescs < 1) {
    OUT_DIAG("Sink threads in illegal state.~");
    return r.Refuse(SS_INTERNAL);
  }
  int rc = CheckDestinations(r, transaction);
  if (rc != 0) return rc;
  rc = action == SS_STORE_WHOLE || action == SS_STORE_FIRST
           ? BeginAggregate(r, serverId, segGroupId, priority, mountWaitMode, estimatedSize)
           : ResumeAggregate(r, serverId, segGroupId);
  if (rc != 0) return rc;
  uint64_t stored = 0;
  int result = 0;
  // False covers both a failure and a portion that ended in order; result 0 marks the second, and
  // only then are the bytes of this call reported. The aggregate then stays open and nothing is
  // closed or saved.
  if (!TransferData(r, source, sourceContext, action, &stored, &result)) {
    if (result == 0 && bytesStored != nullptr) *bytesStored = H(stored);
    return result;
  }
  rc = CloseAggregate(r, formatCode);
  if (rc != 0) return rc;
  if (bytesStored != nullptr) *bytesStored = H(stored);
  // The lists have been handed over by CloseAggregate, so the transaction's own are emptied for
  // the next bitfile. Otherwise its segments would be added to those of this one.
  ss::ResetWrittenSegs(d);
  ClearCopySegLists(d);
  TRACE(TR_SSSWTHR, "Source has ended STORE transfer.\n");
  return 0;
}
