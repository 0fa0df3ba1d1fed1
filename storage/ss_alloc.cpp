// Space reservations and segment frees of a transaction, handed to disk or
// sequential storage by the pool's strategy; the written-segment lists, the
// process-wide open-segment records, the segment lock and the repair of a
// volume's orphan segments. See storage/README.md ("Space and segments").
#include <cstdio>
#include <cstring>

#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss_int.h"
#include "storage/ss_xfer_int.h"

namespace {

// The array holds exactly eight characters and no terminating zero, so SsInsertOpenSeg copies it
// by its size.
constexpr char kOpenSegEye[8] = {'S', 'S', 'O', 'P', 'N', 'S', 'E', 'G'};

// A failed join is reported here, so callers only test for null and return SS_INTERNAL.
ssTxnDesc* Join(tmTxnDesc* txn) {
  ssTxnDesc* d = SsParticipate(txn);
  if (d == nullptr) OUT_DIAG("SS not able to participate in transaction.\n");
  return d;
}

void FailedTxnMessage(tmTxnDesc* txn) {
  char tid[TM_TSN_TEXT_SIZE];
  tid[0] = '\0';
  tmPrtTid(txn, tid);
  outMsgf(1439, __FILE__, __LINE__, tid);
}

// The size with the frame-header allowance of an estimate: one 32-byte
// header for every 16,384 bytes, and two more.
HiLo64 WithAllowance(HiLo64 size) {
  uint64_t s = (static_cast<uint64_t>(size.hi) << 32) | size.lo;
  // For 1,048,576 bytes the shift gives 64 blocks, so the allowance is (64 + 2) * 32 = 2,112
  // bytes. Size 0 still gets 64.
  uint64_t allowance = ((s >> 14) + 2) * 32;
  // A sum below s has wrapped past 64 bits. It is held at the maximum, so that a huge estimate
  // cannot pass a pool limit as a small one.
  uint64_t total = s + allowance < s ? UINT64_MAX : s + allowance;
  return HiLo64{static_cast<uint32_t>(total), static_cast<uint32_t>(total >> 32)};
}

uint64_t U64(HiLo64 v) { return (static_cast<uint64_t>(v.hi) << 32) | v.lo; }

// Steps shared by both reservations: the allowance, the pool open in the
// transaction and its limits. 0 with the pool and the size to reserve, or
// the refusal (1, 3, 267).
int CheckPool(ssTxnDesc* d, int32_t poolId, int purpose, HiLo64* size, ssPoolDesc** pool, bool recordFirst) {
  // Purpose 0 alone gets the allowance. The size is changed in place, so the limit test below and
  // the caller's storage call both use the enlarged figure.
  if (purpose == 0) *size = WithAllowance(*size);
  if (TR_ENABLED(TR_SSTRANS)) {
    char text[32];
    TrPrintf(__FILE__, __LINE__, "Allocating estimated %s bytes in pool id %d.\n", I64toCh(*size, text, 10), poolId);
  }
  ssPoolDesc* p = ss::OpenPoolOfTxn(d, poolId);
  // A pool that is not open marks the transaction failed, unlike the access and size refusals
  // below, which leave that flag alone.
  if (p == nullptr) {
    d->failed = 1;
    OUT_DIAG("Storage pool %d not open by txn.~", poolId);
    return SS_INTERNAL;
  }
  // Only the first pool is kept. It is recorded before the access and size tests, so a pool that
  // then refuses stays recorded.
  if (recordFirst && d->firstPoolId == 0) d->firstPoolId = poolId;
  if (purpose != 1) {
    if (p->access != 0) return SS_NOT_READ_WRITE;
    uint64_t max = U64(p->maxSize);
    // A maximum of 0 means no limit, and a size equal to the maximum still fits.
    if (max != 0 && max < U64(*size)) return SS_TOO_LARGE;
  }
  *pool = p;
  return 0;
}

// Hands the reservation to the pool's storage kind.
int Reserve(ssTxnDesc* d, ssPoolDesc* p, int destination, int purpose, HiLo64 size, const int32_t* include,
            int count) {
  const SsNeighbourVector& n = ss::Neighbours();
  if (p->strategy == SS_STRATEGY_DISK) return n.dsReserveSpace(d, purpose, size, include, count);
  if (p->strategy == SS_STRATEGY_SEQ) return n.asReserveSpace(d, destination, purpose, size, include, count);
  OUT_DIAG("Invalid strategy code - %d.~", p->strategy);
  return SS_INTERNAL;
}

// Adds a segment to an array whose pointer, count and capacity belong to the caller. A full list
// grows by half: 0, 4, 6, 9, 13.
int Append(SegmentDesc** segs, int32_t* num, int32_t* max, int32_t volId, int32_t start, int32_t offset,
           HiLo64 size) {
  if (*num == *max) {
    int32_t capacity = *max == 0 ? 4 : *max + *max / 2;
    size_t bytes = sizeof(SegmentDesc) * static_cast<size_t>(capacity);
    // The new block is obtained before the old one is released, so when memory runs out the list
    // keeps its entries and counts.
    auto* grown = static_cast<SegmentDesc*>(PK_ALLOC(bytes));
    if (grown == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "Extend Segment List Buffer", static_cast<int>(bytes));
      return SS_MEMORY;
    }
    if (*num > 0) std::memcpy(grown, *segs, sizeof(SegmentDesc) * static_cast<size_t>(*num));
    if (*segs != nullptr) PK_FREE(*segs);
    *segs = grown;
    *max = capacity;
  }
  (*segs)[(*num)++] = SegmentDesc{volId, start, offset, size};
  return 0;
}

// Marks the open-segment records of one segment (the mutex held).
void MarkOpenSegs(ssVars* v, int32_t volId, int32_t start, int32_t offset, bool locked) {
  // The walk goes on after a match, because SsInsertOpenSeg does not look for duplicates and
  // several records may describe one segment.
  for (ssOpenSeg* o = v->openSegs; o != nullptr; o = o->next) {
    if (o->volId != volId || o->start != start || o->offset != offset) continue;
    if (locked) o->locked = 1;
    else o->deallocated = 1;
  }
}

void Report(OutputStream* stream, int number, const char* volName) { outRptf(stream, number, volName); }

}  // namespace

// Reserves space in one pool. The pool stays in d->reservation while the reservation stands, and a
// second call during that time fails the transaction.
int ssAlloc(ssSession* session, tmTxnDesc* transaction, int32_t poolId, int purpose, HiLo64 size,
            const int32_t* include, int count) {
  ssTxnDesc* d = Join(transaction);
  if (d == nullptr) return SS_INTERNAL;
  d->session = session;
  if (d->failed != 0) {
    FailedTxnMessage(transaction);
    return SS_INTERNAL;
  }
  if (d->reservation != nullptr) {
    d->failed = 1;
    OUT_DIAG("Space already preallocated.~");
    return SS_INTERNAL;
  }
  ssPoolDesc* p = nullptr;
  int rc = CheckPool(d, poolId, purpose, &size, &p, true);
  if (rc != 0) return rc;
  // The storage calls receive the descriptor but no pool, so the pool is recorded in it first and
  // taken back if they refuse.
  d->reservation = p;
  rc = Reserve(d, p, 0, purpose, size, include, count);
  if (rc == 0) return 0;
  d->reservation = nullptr;
  // Codes 1 to 3 are plain refusals after which the transaction may go on. A negative code or one
  // above 3 marks it failed, which stops later calls at the test above.
  if (rc < 0 || rc > 3) d->failed = 1;
  return rc;
}

// A positive id is the primary pool, kept in d->reservation; negative ids are copy pools, kept in
// the cpReservations list. Storage services must have joined the transaction before this call.
int ssSWAlloc(ssSession* session, tmTxnDesc* transaction, int32_t poolId, int purpose, HiLo64 size,
              const int32_t* include, int count) {
  int newlyJoined = 0;
  ssTxnDesc* d = SsSWParticipate(transaction, &newlyJoined);
  if (d == nullptr) {
    OUT_DIAG("SS not able to participate in transaction.\n");
    return SS_INTERNAL;
  }
  d->session = session;
  // A refusal drops the records of the whole set, primary and copies, and not just the pool of
  // this call.
  auto refuse = [&](int rc) {
    SsSWFreeAllocCpList(d);
    d->reservation = nullptr;
    return rc;
  };
  if (newlyJoined != 0) {
    d->failed = 1;
    OUT_DIAG("The aggregate is not processed under a single transaction.\n");
    return SS_INTERNAL;
  }
  if (d->failed != 0) {
    FailedTxnMessage(transaction);
    return refuse(SS_INTERNAL);
  }
  if ((poolId > 0 && d->reservation != nullptr) || (poolId < 0 && SsSWTestAllocCpList(d, poolId) != 0)) {
    d->failed = 1;
    OUT_DIAG("Space already preallocated in storage pool %d.~", poolId);
    return refuse(SS_INTERNAL);
  }
  ssPoolDesc* p = nullptr;
  int rc = CheckPool(d, poolId, purpose, &size, &p, poolId > 0);
  if (rc != 0) return refuse(rc);
  if (poolId < 1) {
    auto* e = static_cast<ssAllocPool*>(PK_ALLOC(sizeof(ssAllocPool)));
    if (e == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "ssAllocPool", static_cast<int>(sizeof(ssAllocPool)));
      return refuse(SS_MEMORY);
    }
    // The entry is linked before its sink is looked up, so refuse also frees it if a later step
    // fails.
    e->pool = p;
    e->next = d->cpReservations;
    d->cpReservations = e;
    int destination = -1;
    // Slot 0 is skipped and the last match wins. With -2 in slot 1 and -5 in slot 2, a call for -5
    // gets destination 2.
    for (int i = 1; i < d->numSinkAttrs && i < SS_MAX_SINKS; ++i)
      if (d->sinkAttrs[i] != nullptr && d->sinkAttrPoolIds[i] == poolId) destination = i;
    if (destination < 0) {
      TRACE(TR_SSTRANS,
            "Missing allocation or transfer transfer sink attribute descriptor not allocated - copy storage pool "
            "%d.\n",
            poolId);
      OUT_DIAG("Missing allocation copy storage pool %d.~", poolId);
      return refuse(SS_INTERNAL);
    }
    rc = ss::Neighbours().asReserveSpace(d, destination, purpose, size, include, count);
  } else {
    d->reservation = p;
    rc = Reserve(d, p, 0, purpose, size, include, count);
  }
  if (rc == 0) return 0;
  if (rc < 0 || rc > 3) d->failed = 1;
  return refuse(rc);
}

int SsSWTestAllocCpList(ssTxnDesc* descriptor, int32_t poolId) {
  return SsSWGetAllocCpDesc(descriptor, poolId) != nullptr ? 1 : 0;
}

ssPoolDesc* SsSWGetAllocCpDesc(asXferDesc* xfer, int32_t poolId) {
  if (xfer == nullptr) return nullptr;
  auto* descriptor = static_cast<ssTxnDesc*>(xfer);
  for (ssAllocPool* e = descriptor->cpReservations; e != nullptr; e = e->next)
    if (e->pool->poolId == poolId) return e->pool;
  return nullptr;
}

// Frees the entries but not the pools they point to. The head moves on before each free, so the
// list ends empty and a second call does nothing.
void SsSWFreeAllocCpList(ssTxnDesc* descriptor) {
  if (descriptor == nullptr) return;
  while (ssAllocPool* e = descriptor->cpReservations) {
    descriptor->cpReservations = e->next;
    PK_FREE(e);
  }
}

int ssDealloc(tmTxnDesc* transaction, int32_t poolId, const SegmentDesc* segment, HiLo64 logicalSize) {
  ssTxnDesc* d = Join(transaction);
  if (d == nullptr || segment == nullptr) return SS_INTERNAL;
  if (d->failed != 0) {
    OUT_DIAG("Dealloc prohibited - transaction failed.~");
    return SS_INTERNAL;
  }
  ssVars* v = SsAnchor();
  pkAcquireMutex(&v->mutex);
  ssPoolDesc* p = SsFindPoolOfTxn(d, poolId);
  if (p == nullptr) {
    pkReleaseMutex(&v->mutex);
    d->failed = 1;
    OUT_DIAG("Error locating storage pool %d.~", poolId);
    return SS_INTERNAL;
  }
  // The strategy is copied while the mutex is held, so p is not touched after the release.
  int strategy = p->strategy;
  MarkOpenSegs(v, segment->volId, segment->start, segment->offset, false);
  pkReleaseMutex(&v->mutex);
  const SsNeighbourVector& n = ss::Neighbours();
  int rc = 0;
  if (strategy == SS_STRATEGY_DISK)
    rc = n.dsDeallocSeg(d, segment->volId, segment->start, segment->offset, segment->size);
  else if (strategy == SS_STRATEGY_SEQ)
    rc = n.asDeallocSeg(d, segment->volId, segment->start, segment->offset, segment->size, logicalSize);
  // A segment that is not found is passed back to the caller but does not fail the transaction.
  if (rc != 0 && rc != SS_SEG_NOT_FOUND) d->failed = 1;
  return rc;
}

// The volume id is passed as a number and the rest as text: start 12 and offset 3 give "12.3". Two
// 32-bit values need at most 11 + 1 + 11 characters and a terminator, 24 bytes of the 32.
int ssLockSeg(tmTxnDesc* transaction, int32_t volId, int32_t start, int32_t offset) {
  TRACE(TR_SSLOCK, "Acquiring lock on segment VolId=%d, Start=%d, Offset=%d.\n", volId, start, offset);
  char key[32];
  int length = std::snprintf(key, sizeof key, "%d.%d", start, offset);
  if (tmLock(transaction, SS_LOCK_SEGMENT, static_cast<uint32_t>(volId), key, static_cast<uint16_t>(length), xLock,
             0) != TM_LOCK_GRANTED) {
    TRACE(TR_SSLOCK, "Lock not available for segment VolId=%d, Start=%d, Offset=%d.\n", volId, start, offset);
    return -1;
  }
  ssVars* v = SsAnchor();
  if (v != nullptr) {
    pkAcquireMutex(&v->mutex);
    MarkOpenSegs(v, volId, start, offset, true);
    pkReleaseMutex(&v->mutex);
  }
  return 0;
}

int SsAddSegment(asXferDesc* xfer, int32_t volId, int32_t start, int32_t offset, HiLo64 size) {
  if (xfer == nullptr) return SS_INTERNAL;
  auto* descriptor = static_cast<ssTxnDesc*>(xfer);
  return Append(&descriptor->segs, &descriptor->numSegs, &descriptor->maxSegs, volId, start, offset, size);
}

int SsSWAddSegment(asXferDesc* descriptor, int destination, int32_t volId, int32_t start, int32_t offset,
                   HiLo64 size) {
  if (descriptor == nullptr || destination < 0 || destination >= descriptor->numSinkAttrs ||
      destination >= SS_MAX_SINKS || descriptor->sinkAttrs[destination] == nullptr) {
    OUT_DIAG("No transfer sink attribute descriptor for destination %d.~", destination);
    return SS_INTERNAL;
  }
  auto* list = static_cast<SsSegList*>(descriptor->sinkAttrs[destination]);
  return Append(&list->segs, &list->numSegs, &list->maxSegs, volId, start, offset, size);
}

ssOpenSeg* SsInsertOpenSeg(int32_t sessId, int32_t volId, int32_t start, int32_t offset) {
  ssVars* v = SsAnchor();
  if (v == nullptr) return nullptr;
  auto* o = static_cast<ssOpenSeg*>(PK_ALLOC(sizeof(ssOpenSeg)));
  if (o == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ssOpenSeg", static_cast<int>(sizeof(ssOpenSeg)));
    return nullptr;
  }
  // Zeroing clears both flags and leaves prev null, which is how SsRemoveOpenSeg recognises a
  // record at the head of the list.
  std::memset(o, 0, sizeof *o);
  std::memcpy(o->eye, kOpenSegEye, sizeof kOpenSegEye);
  o->threadId = pkGetThreadId();
  o->sessId = sessId;
  o->volId = volId;
  o->start = start;
  o->offset = offset;
  // The record is complete before it is linked, so a walk under the mutex cannot meet a
  // half-filled one.
  pkAcquireMutex(&v->mutex);
  o->next = v->openSegs;
  if (v->openSegs != nullptr) v->openSegs->prev = o;
  v->openSegs = o;
  pkReleaseMutex(&v->mutex);
  return o;
}

void SsRemoveOpenSeg(ssOpenSeg* o) {
  ssVars* v = SsAnchor();
  if (o == nullptr || v == nullptr) return;
  pkAcquireMutex(&v->mutex);
  if (o->prev != nullptr) o->prev->next = o->next;
  else if (v->openSegs == o) v->openSegs = o->next;
  if (o->next != nullptr) o->next->prev = o->prev;
  pkReleaseMutex(&v->mutex);
  // Freed only after unlinking, when no walk of the list can reach it; the caller's pointer is
  // invalid from here on.
  PK_FREE(o);
}

int SsDoRepairSegmentsThread(void* control) {
  auto* ctl = static_cast<SsOrphanSegCtl*>(control);
  if (ctl == nullptr) {
    OUT_DIAG("Invalid control descriptor received.~");
    return SS_INTERNAL;
  }
  int rc = ssRepairVolSegInfo(ctl->stream, ctl->volName);
  // This function owns the control block and frees it only after the repair, which takes the
  // stream and volume name from it.
  PK_FREE(ctl);
  return rc;
}

// Works in its own transaction, ended by tmAbort on every path once begun. After the storage
// repair has been called, its outcome is told by the closing message and the return is 0.
int ssRepairVolSegInfo(OutputStream* stream, const char* volName) {
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    Report(stream, 198, volName);
    OUT_DIAG("Failure starting transaction.\n");
    return SS_MEMORY;
  }
  int32_t volId = 0, poolId = 0, strategy = 0;
  int rc = SsTestVol(txn, volName, &volId, &poolId, &strategy);
  // A successful SsTestVol with volume id 0 means an unknown name. That result goes back without a
  // message, unlike the other failures.
  if (rc == 0 && volId == 0) rc = SS_VOL_NOT_FOUND;
  if (rc != 0) {
    tmAbort(txn);
    if (rc != SS_VOL_NOT_FOUND) {
      Report(stream, 198, volName);
      OUT_DIAG("Failure %d getting volId for volume %s.\n", rc, volName);
    }
    return rc;
  }
  if (strategy == SS_STRATEGY_DISK) {
    tmAbort(txn);
    Report(stream, 198, volName);
    OUT_DIAG("Operation not support for disk volumes.~");
    return SS_INTERNAL;
  }
  if (SsLockVolName(txn, volName, xLock) != 0) {
    tmAbort(txn);
    Report(stream, 198, volName);
    OUT_DIAG("Failure locking volume %s(%d).\n", volName, volId);
    return SS_INTERNAL;
  }
  Report(stream, 195, volName);
  rc = ss::Neighbours().asRepairOrphanSegments(stream, txn, volName, volId);
  // Result 0 gives message 196, 159 or a refused lock gives 197, and anything else gives 198.
  Report(stream, rc == 0 ? 196 : rc == 159 || rc == SS_LOCK_REFUSED ? 197 : 198, volName);
  tmAbort(txn);
  return 0;
}
