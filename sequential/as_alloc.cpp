// Space reservation and segment allocation: which volume the next output
// segment goes to (the transaction's volume, an earlier one of the
// transaction remounted, the session's, a new or continuation volume) and
// the positioning of that volume for appending. See sequential/README.md
// ("Segments").
#include <atomic>
#include <cstdio>
#include <cstring>

#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "sequential/as_int.h"
#include "table/tb.h"

namespace {

std::atomic<const AsSegmentCalls*> gSegmentDouble{nullptr};

constexpr int kRetryBudget = 2;

// Set by InitSeg when the volume it positioned refused its append position,
// for AsAllocSeg on the same thread.
thread_local bool tAppendRefused = false;
constexpr int kCopyMpAttempts = 12;

bool Excluded(ssSession* s, int32_t volId) {
  if (s == nullptr) return false;
  return SsTestVolInList(volId, s->srcVolList, s->srcVolCount) != 0 ||
         SsTestVolInList(volId, s->excludeVols, s->excludeVolCount) != 0;
}

// Releases the output mount point when it is of another class than `classId`.
void ReleaseOtherClassMP(asSession* a, int32_t classId) {
  if (a->outMP != nullptr && a->outClassId != classId) AsReleaseOutputMP(a);
}

// Closes the session's output volume and gives it up (event 23).
void GiveUpOutputVol(asXferDesc* d, asSession* a, int index) {
  asVolDesc* v = a->outVol;
  if (v == nullptr) return;
  AsCloseVol(v);
  a->outVol = nullptr;
  AsStoreSendVolEvent(d->session, 23, v->volName, index);
  AsReleaseVol(v, 0);
}

// Makes sure the destination holds an output mount point of the pool's
// class.
int EnsureOutputMP(asXferDesc* d, asSession* a, ssPoolDesc* pool, int index, int32_t volId) {
  ReleaseOtherClassMP(a, pool->classId);
  if (a->outMP != nullptr) return 0;
  int rc;
  if (a->inMP != nullptr) {
    rc = AsTryOutputMP(a, pool->classId, d->mpPriority);
  } else if (index == 0) {
    rc = AsWaitMP(d->session, d->mpPriority, -1, nullptr, nullptr, pool->classId, pool->className, 0, volId);
  } else {
    rc = AS_NO_MP_NOW;
    for (int i = 0; i < kCopyMpAttempts && rc != 0; ++i) {
      pkDelayThread(15000);
      rc = AsTryOutputMP(a, pool->classId, d->mpPriority);
    }
  }
  if (rc == AS_NO_MP_NOW) a->forceRelease = 1;
  return rc;
}

// An earlier volume of the transaction whose remount failed: unlinked from
// the allocation list and released; the transfer is marked failed.
void ReleaseRemounted(asXferDesc* d, asTxnDesc* t, asSession* a, asVolAlloc* record) {
  for (asVolAlloc** at = &t->allocList; *at != nullptr; at = &(*at)->next)
    if (*at == record) {
      *at = record->next;
      break;
    }
  if (t->curAlloc == record) t->curAlloc = nullptr;
  asVolDesc* v = record->vol;
  PK_FREE(record);
  if (a->outVol == v) a->outVol = nullptr;
  d->failed = 1;
  char name[AS_VOL_NAME_SIZE];
  std::snprintf(name, sizeof name, "%s", v->volName);
  const bool scratch = v->isScratch != 0 && v->isEmpty != 0;
  TRACE(TR_ASALLOC, "Releasing txn volume %s(%d) after its remount failed.\n", v->volName, v->volId);
  v->allocated = 0;
  AsCloseVol(v);
  AsReleaseVol(v, 0);
  if (scratch) AsScheduleDeleteScratch(name);
}

// Result of an acquirer: 0 done (vol set), 1 go on, else a code to return.
int Acquired(int rc, int* budget) {
  if (rc == 0) return 0;
  if (rc == AS_VOL_NOT_USABLE) {
    if (*budget <= 0) return AS_VOL_NOT_USABLE;
    --*budget;
    return 1;
  }
  if (rc == AS_NO_VOLUME) return 1;
  return rc;
}

// The scan of the collocation include list: 0 with a volume, 1 none taken,
// else a code to return.
int ScanInclude(asXferDesc* d, asTxnDesc* t, int index, int* budget, asVolDesc** vol) {
  for (int k = 0; k < t->inclVolCount; ++k) {
    int32_t id = t->inclVolList[k];
    if (id == 0) continue;
    if (as::TestAllocList(t, id)) {
      t->inclVolList[k] = 0;
      continue;
    }
    const int before = t->inclVolCount;
    int rc = AsAcquireOutputVol(d->session, id, d->mpPriority, index, vol);
    if (t->inclVolCount != before && rc != 0) {
      k = -1;
      *budget = kRetryBudget;
      continue;
    }
    if (rc == 0 || rc == AS_VOL_NOT_USABLE || rc == AS_NO_VOLUME)
      for (int j = 0; j < t->inclVolCount; ++j)
        if (t->inclVolList[j] == id) t->inclVolList[j] = 0;
    if (rc == 0) return 0;
    if (rc == AS_VOL_NOT_USABLE) {
      if (*budget <= 0) return AS_VOL_NOT_USABLE;
      --*budget;
      continue;
    }
    if (rc == AS_NO_VOLUME) continue;
    return rc;
  }
  return 1;
}

int CheckInclude(asTxnDesc* t);

// The include list extended by the bitfile layer and scanned again: the
// volumes of the pool that hold the collocation group's data (`alternate`:
// for file-space collocation, those holding the node's other file spaces,
// installed only when there are any). 0 with a volume, 1 none taken, else
// a code to return.
int ExtendAndScan(asXferDesc* d, asTxnDesc* t, int index, ssPoolDesc* pool, bool alternate, int* budget,
                  asVolDesc** vol) {
  int32_t* list = nullptr;
  int32_t* alt = nullptr;
  int32_t count = 0, altCount = 0;
  if (AsRoadExtendIncludeList(d->txn, &list, &count, &alt, &altCount, pool->poolId) != 0) {
    if (list != nullptr) PK_FREE(list);
    if (alt != nullptr) PK_FREE(alt);
    return AS_INTERNAL;
  }
  int rc = 0;
  if (!alternate) rc = as::InstallInclude(t, list, count);
  else if (altCount > 0) rc = as::InstallInclude(t, alt, altCount);
  const bool installed = !alternate || altCount > 0;
  if (list != nullptr) PK_FREE(list);
  if (alt != nullptr) PK_FREE(alt);
  if (rc != 0) return rc;
  if (!installed) return 1;
  if ((rc = CheckInclude(t)) != 0) return rc;
  return ScanInclude(d, t, index, budget, vol);
}

int CheckInclude(asTxnDesc* t) {
  if (t->inclVolCount > 0 && t->inclVolList == nullptr) {
    TRACE(TR_ASALLOC, "Include volume count (%d) does not match include volume list.\n", t->inclVolCount);
    return AS_INTERNAL;
  }
  if (t->inclVolCount == 1 && t->inclVolList != &t->inclVolOne) {
    OUT_DIAG("Invalid vol list reference - count %d with list not pointing to one.~", t->inclVolCount);
    return AS_INTERNAL;
  }
  return 0;
}

// Maps a result of the device layer's position, flush and append calls.
int MapDevice(int rc, asVolDesc* v, bool markWriteError, const char* call) {
  switch (rc) {
    case 0: return 0;
    case 20: return AS_NO_MEMORY;
    case 21: return AS_INTERNAL;
    case 30:
      if (markWriteError) AsSetVolWriteError(v->volId);
      return 31;
    case 31: return 31;
    case 32: return 32;
    case 33:
      if (markWriteError) AsSetVolWriteError(v->volId);
      return 32;
    case 60: return AS_LIB_UNAVAILABLE;
    default:
      OUT_DIAG("Unknown result code (%d) from %s.~", rc, call);
      return AS_INTERNAL;
  }
}

}  // namespace

namespace as {

const AsSegmentCalls* SegmentDouble() { return gSegmentDouble.load(); }

// Installs an include list: 0 on success, 263, or 267 for a count with no
// list.
int InstallInclude(asTxnDesc* t, const int32_t* ids, int count) {
  if (t->inclVolList != nullptr && t->inclVolList != &t->inclVolOne) PK_FREE(t->inclVolList);
  t->inclVolList = nullptr;
  t->inclVolCount = 0;
  if (count <= 0) return 0;
  if (ids == nullptr) {
    TRACE(TR_ASALLOC, "Include volume count %d with null list.\n", count);
    return AS_INTERNAL;
  }
  if (count == 1) {
    t->inclVolOne = ids[0];
    t->inclVolList = &t->inclVolOne;
  } else {
    const int bytes = count * 4;
    auto* list = static_cast<int32_t*>(PK_ALLOC(static_cast<size_t>(bytes)));
    if (list == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "Collocation Volume Inclusion List", bytes);
      return AS_NO_MEMORY;
    }
    std::memcpy(list, ids, static_cast<size_t>(bytes));
    t->inclVolList = list;
  }
  t->inclVolCount = count;
  return 0;
}

asTxnDesc* TxnPart(asXferDesc* d, bool create) {
  if (d == nullptr) return nullptr;
  if (d->asTxn == nullptr && create) d->asTxn = AsAllocTxnDesc();
  return static_cast<asTxnDesc*>(d->asTxn);
}

int Destination(asXferDesc* d, int index, asTxnDesc** txn, asSession** session, bool create) {
  *txn = nullptr;
  *session = nullptr;
  if (d == nullptr) {
    OUT_DIAG("Invalid transaction pointer.~");
    return AS_INTERNAL;
  }
  if (d->session == nullptr) {
    OUT_DIAG("Invalid session pointer.~");
    return AS_INTERNAL;
  }
  if (index != 0) {
    // A copy destination of a simultaneous-write store: its parts hang
    // beside its attribute and sink records.
    ssSession* s = d->session;
    if (index < 0 || index >= SS_MAX_SINKS || (d->transferType != 1 && d->transferType != 3) ||
        index >= d->numSinkAttrs || d->sinkAttrs[index] == nullptr || index >= DestCount(s) ||
        index >= s->numSinkDescs || s->sinkDescs[index] == nullptr) {
      OUT_DIAG("Unexpected error - invalid index %d.~", index);
      return AS_INTERNAL;
    }
    if (create && d->sinkAttrAsTxn[index] == nullptr) d->sinkAttrAsTxn[index] = AsAllocTxnDesc();
    if (create && s->sinkAsSessions[index] == nullptr) s->sinkAsSessions[index] = AsAllocSession(s);
    *txn = static_cast<asTxnDesc*>(d->sinkAttrAsTxn[index]);
    *session = static_cast<asSession*>(s->sinkAsSessions[index]);
    if (*txn != nullptr && *session != nullptr) return 0;
    if (create) return AS_NO_MEMORY;
    OUT_DIAG("Unexpected error (index %d) - missing AS txn or AS session.~", index);
    return AS_INTERNAL;
  }
  *txn = TxnPart(d, create);
  if (d->session->asSession == nullptr && create) d->session->asSession = AsAllocSession(d->session);
  *session = AsSessionOf(d->session);
  if (create && (*txn == nullptr || *session == nullptr)) return AS_NO_MEMORY;
  return 0;
}

ssPoolDesc* DestinationPool(asXferDesc* d, int index) {
  if (index != 0) return index < SS_MAX_SINKS ? AsStoreSWGetAllocCpDesc(d, d->sinkAttrPoolIds[index]) : nullptr;
  // The transfer's allocation pool: the reservation's (space is reserved
  // before the store names its sink pool), else the sink pool.
  if (d->reservation != nullptr) return d->reservation;
  MutexHandle* m = Mutex();
  pkAcquireMutex(m);
  ssPoolDesc* p = AsStoreFindPool(d->sinkPoolId);
  pkReleaseMutex(m);
  return p;
}

int DestinationWithPool(asXferDesc* d, int index, bool create, asTxnDesc** txn, asSession** session,
                        ssPoolDesc** pool) {
  int rc = Destination(d, index, txn, session, create);
  if (rc != 0) return rc;
  *pool = DestinationPool(d, index);
  if (*pool == nullptr) {
    OUT_DIAG("Missing allocation storage pool %d.~", d->sinkPoolId);
    return AS_INTERNAL;
  }
  return 0;
}

asVolAlloc* AllocVolAlloc() {
  auto* r = static_cast<asVolAlloc*>(PK_ALLOC(sizeof(asVolAlloc)));
  if (r == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "asVolAlloc", static_cast<int>(sizeof(asVolAlloc)));
    return nullptr;
  }
  std::memset(r, 0, sizeof *r);
  return r;
}

int AddAllocList(asTxnDesc* t, asVolAlloc* r, asVolDesc* v) {
  v->allocated = 1;
  r->vol = v;
  r->next = t->allocList;
  t->allocList = r;
  r->nextSeqNum = v->nextSeqNum;
  r->sideSeqNum = v->sideSeqNum;
  const int len = v->appendPosLen < 0 || v->appendPosLen > AS_POSITION_SIZE ? 0 : v->appendPosLen;
  std::memcpy(r->appendPos, v->appendPos, static_cast<size_t>(len));
  r->appendPosLen = len;
  return 0;
}

bool TestAllocList(asTxnDesc* t, int32_t volId) {
  for (asVolAlloc* r = t->allocList; r != nullptr; r = r->next)
    if (r->vol != nullptr && r->vol->volId == volId) return true;
  return false;
}

void KillCurrentVol(asXferDesc* d, int index) {
  asTxnDesc* t = nullptr;
  asSession* a = nullptr;
  if (Destination(d, index, &t, &a, false) != 0 || t == nullptr || t->curAlloc == nullptr) return;
  asVolDesc* v = t->curAlloc->vol;
  v->reuse = AS_REUSE_REMOVE;
  AsCloseVol(v);
  AsCancelVolWrite(v->volId);
  t->curAlloc = nullptr;
  if (a != nullptr && a->outVol == v) a->outVol = nullptr;
  AsStoreSendVolEvent(d->session, 23, v->volName, index);
}

int GetPosition(asVolDesc* v, char* position, int32_t* positionLen) {
  TRACE(TR_ASALLOC, "Getting append position for volume %s(%d).\n", v->volName, v->volId);
  int len = 0;
  char pos[PVR_POSITION_SIZE > AS_POSITION_SIZE ? PVR_POSITION_SIZE : AS_POSITION_SIZE] = {};
  int rc = pvrGetPos(v->classId, v->mpHandle, pos, &len);
  if (rc != 0) return MapDevice(rc, v, false, "pvrGetPos");
  if (len < 0 || len > AS_POSITION_SIZE) {
    OUT_DIAG("Unknown result code (%d) from pvrGetPos.~", len);
    return AS_INTERNAL;
  }
  std::memcpy(position, pos, static_cast<size_t>(len));
  *positionLen = len;
  return 0;
}

int FlushVolume(asVolDesc* v) {
  TRACE(TR_ASALLOC, "Flushing data to volume %s(%d).\n", v->volName, v->volId);
  return MapDevice(pvrFlush(v->classId, v->mpHandle), v, true, "pvrFlush");
}

int InitSeg(asXferDesc* d, int index) {
  asTxnDesc* t = nullptr;
  asSession* a = nullptr;
  int rc = Destination(d, index, &t, &a, false);
  if (rc != 0) return rc;
  asVolAlloc* r = t->curAlloc;
  asVolDesc* v = r->vol;
  t->segVolId = v->volId;
  t->segStart = r->nextSeqNum++;
  t->segOffset = 0;
  t->segSize = Make64(0);
  TRACE(TR_ASALLOC, "Allocating archival segment on volume %s(%d), start %d, pool %s(%d).\n", v->volName,
        v->volId, t->segStart, v->poolName, v->poolId);
  if (!v->posUncertain) {
    rc = GetPosition(v, t->segPos, &t->segPosLen);
    if (rc != 0) KillCurrentVol(d, index);
    return rc;
  }
  const bool sideB = v->twoSided && v->sideSeqNum != -1;
  TRACE(TR_ASALLOC, "Position uncertain for volume %s(%d) - repositioning for append on side %c.\n", v->volName,
        v->volId, sideB ? 'B' : 'A');
  int dev = 0;
  const char* call = "pvrAccessSide";
  (void)call;
  if (v->twoSided) dev = pvrAccessSide(v->classId, v->mpHandle, sideB ? 1 : 0);
  // A volume with no recorded append position (nothing written yet)
  // appends at its home position.
  if (dev == 0 && r->appendPosLen <= 0) {
    char home[PVR_POSITION_SIZE > AS_POSITION_SIZE ? PVR_POSITION_SIZE : AS_POSITION_SIZE] = {};
    int len = 0;
    dev = pvrGetHomePos(v->classId, v->mpHandle, home, &len);
    if (dev == 0 && (len < 0 || len > AS_POSITION_SIZE)) dev = 21;
    if (dev == 0) {
      std::memcpy(r->appendPos, home, static_cast<size_t>(len));
      r->appendPosLen = len;
    }
  }
  if (dev == 0) {
    call = "pvrPos";
    dev = pvrPos(v->classId, v->mpHandle, r->appendPos, r->appendPosLen, nullptr);
  }
  HiLo64 wasted = Make64(0);
  if (dev == 0) {
    call = "pvrSeekAppendPos";
    char pos[PVR_POSITION_SIZE > AS_POSITION_SIZE ? PVR_POSITION_SIZE : AS_POSITION_SIZE] = {};
    std::memcpy(pos, r->appendPos, static_cast<size_t>(r->appendPosLen));
    int len = r->appendPosLen;
    dev = pvrSeekAppendPos(v->classId, v->mpHandle, pos, &len, &wasted);
    if (dev == 0) {
      if (len < 0 || len > AS_POSITION_SIZE) {
        KillCurrentVol(d, index);
        OUT_DIAG("Unknown result code (%d) from %s.~", len, call);
        return AS_INTERNAL;
      }
      std::memcpy(r->appendPos, pos, static_cast<size_t>(len));
      r->appendPosLen = len;
    }
  }
  if (dev != 0) {
    rc = MapDevice(dev, v, true, "pvrAccessSide/pvrPos/pvrSeekAppendPos");
    // A volume whose recorded end cannot be reached for writing (a FILE
    // volume that another server wrote past it, a device error) takes no
    // more of this transaction: the segment goes to another volume.
    if (dev == 30 || dev == 33) {
      r->full = 1;
      tAppendRefused = true;
    }
    KillCurrentVol(d, index);
    return rc;
  }
  if (wasted.lo != 0 || wasted.hi != 0) {
    TRACE(TR_ASALLOC, "Recording wasted space for volume %s(%d) - %u bytes wasted.\n", v->volName, v->volId,
          wasted.lo);
    if (AsRecordWastedSpace(v, wasted, r->appendPos, r->appendPosLen) != 0) {
      OUT_DIAG("Unable to record wasted space for volume %s(%d).~", v->volName, v->volId);
      KillCurrentVol(d, index);
      return AS_INTERNAL;
    }
  }
  std::memcpy(t->segPos, r->appendPos, static_cast<size_t>(r->appendPosLen));
  t->segPosLen = r->appendPosLen;
  v->posUncertain = 0;
  return 0;
}

namespace {

// One search for a volume of the destination: its parts (the transaction's,
// the session's, the pool) and the retry budget for result 25.
struct VolSearch {
  asXferDesc* d;
  int index;
  asVolDesc** vol;
  asTxnDesc* t = nullptr;
  asSession* a = nullptr;
  ssPoolDesc* pool = nullptr;
  int budget = kRetryBudget;
};

// The destination and its pool, with the output mount point ensured.
int StartSearch(VolSearch* s) {
  int rc = DestinationWithPool(s->d, s->index, false, &s->t, &s->a, &s->pool);
  if (rc != 0) return rc;
  return EnsureOutputMP(s->d, s->a, s->pool, s->index, 0);
}

// The collocation include list, then, when it had entries, the list the
// bitfile layer extends it to: 0 with a volume, 1 none taken, else a code
// to return.
int IncludedVols(VolSearch* s) {
  if (int rc = CheckInclude(s->t); rc != 0) return rc;
  const bool hadEntries = s->t->inclVolCount > 0;
  int rc = ScanInclude(s->d, s->t, s->index, &s->budget, s->vol);
  if (rc != 1 || !hadEntries) return rc;
  return ExtendAndScan(s->d, s->t, s->index, s->pool, false, &s->budget, s->vol);
}

int EmptyVol(VolSearch* s) {
  return Acquired(AsAcquireEmptyVol(s->d->session, s->pool->poolId, s->index, s->vol), &s->budget);
}

// File-space collocation: the volumes of the node's other file spaces.
int AlternateVols(VolSearch* s) {
  return ExtendAndScan(s->d, s->t, s->index, s->pool, true, &s->budget, s->vol);
}

// What is left once the collocation choices are spent: the emptiest volume,
// then any writable one (none: 33).
int LastResorts(VolSearch* s) {
  int rc = Acquired(AsAcquireEmptiestVol(s->d->session, s->pool->poolId, s->index, s->vol), &s->budget);
  if (rc != 1) return rc;
  rc = AsAcquireAnyWritableVol(s->d->session, s->pool->poolId, s->d->mpPriority, s->index, s->vol);
  return rc == AS_NO_VOLUME ? 33 : rc;
}

}  // namespace

// A new volume for the destination (retry budget 2 for result 25).
int AllocNewVol(asXferDesc* d, int index, asVolDesc** vol) {
  VolSearch s{d, index, vol};
  int rc = StartSearch(&s);
  if (rc != 0) return rc;
  if (s.pool->collocate == 0) {
    for (;;) {
      rc = AsAcquireAnyWritableVol(d->session, s.pool->poolId, d->mpPriority, index, vol);
      TRACE(TR_ASALLOC, "AsAcquireAnyWritableVol returned rc %d\n", rc);
      if (rc == AS_VOL_NOT_USABLE && s.budget-- > 0) continue;
      return rc == AS_NO_VOLUME ? 33 : rc;
    }
  }
  if ((rc = IncludedVols(&s)) != 1) return rc;
  if ((rc = EnsureOutputMP(d, s.a, s.pool, index, 0)) != 0) return rc;
  if ((rc = EmptyVol(&s)) != 1) return rc;
  if (s.pool->collocate == 2 && (rc = AlternateVols(&s)) != 1) return rc;
  return LastResorts(&s);
}

// After a volume filled: an empty volume first.
int AllocContinuationVol(asXferDesc* d, int index, asVolDesc** vol) {
  VolSearch s{d, index, vol};
  int rc = StartSearch(&s);
  if (rc != 0) return rc;
  if ((rc = EmptyVol(&s)) != 1) return rc;
  if (s.pool->collocate != 0) {
    if ((rc = IncludedVols(&s)) != 1) return rc;
    if (s.pool->collocate == 2 && (rc = AlternateVols(&s)) != 1) return rc;
    if ((rc = EnsureOutputMP(d, s.a, s.pool, index, 0)) != 0) return rc;
  }
  return LastResorts(&s);
}

}  // namespace as

const AsSegmentCalls* asSetSegmentCallsForTest(const AsSegmentCalls* calls) { return gSegmentDouble.exchange(calls); }

namespace {

// The transaction's current volume given up for one of another pool: its
// data flushed and its append position kept, closed, the destination's
// output volume forgotten (`tell`: the session hears of it, event 23) and
// the mount points of other classes than `classId` released. A failure
// kills the volume.
int CloseTxnVol(asXferDesc* d, int index, asTxnDesc* t, asSession* a, int32_t classId, bool tell) {
  asVolAlloc* cur = t->curAlloc;
  asVolDesc* v = cur->vol;
  int rc = as::FlushVolume(v);
  if (rc == 0) rc = as::GetPosition(v, cur->appendPos, &cur->appendPosLen);
  if (rc != 0) {
    as::KillCurrentVol(d, index);
    return rc;
  }
  TRACE(TR_ASALLOC, "Closing txn volume %s(%d).\n", v->volName, v->volId);
  AsCloseVol(v);
  t->curAlloc = nullptr;
  a->outVol = nullptr;
  if (tell) AsStoreSendVolEvent(d->session, 23, v->volName, index);
  ReleaseOtherClassMP(a, classId);
  return 0;
}

// The destination and its pool for a new segment: 0, or its refusal (also
// 267 when a segment is still open for allocation).
int DestinationForNewSeg(asXferDesc* d, int index, asTxnDesc** t, asSession** a, ssPoolDesc** pool) {
  int rc = as::DestinationWithPool(d, index, true, t, a, pool);
  if (rc != 0) return rc;
  if ((*t)->allocSegOpen) {
    OUT_DIAG("Segment still open for allocation in storage pool %d.~", (*pool)->poolId);
    return AS_INTERNAL;
  }
  return 0;
}

}  // namespace

int AsReserveSpace(asXferDesc* d, int index, int, HiLo64, const int32_t* includeIds, int includeCount) {
  TRACE(TR_ASALLOC, "ReserveSpace() begins.\n");
  asTxnDesc* t = nullptr;
  asSession* a = nullptr;
  ssPoolDesc* pool = nullptr;
  int rc = DestinationForNewSeg(d, index, &t, &a, &pool);
  if (rc != 0) return rc;
  TRACE(TR_ASALLOC, "Reserving space in storage pool %d.\n", pool->poolId);
  if (asVolAlloc* cur = t->curAlloc) {
    asVolDesc* v = cur->vol;
    if (v->poolId == pool->poolId) {
      TRACE(TR_ASALLOC, "Reserving txn volume %s(%d), pool %s(%d).\n", v->volName, v->volId, pool->name,
            pool->poolId);
      rc = as::InstallInclude(t, includeIds, includeCount);
      TRACE(TR_ASALLOC, "ReserveSpace() ends.\n");
      return rc;
    }
    rc = CloseTxnVol(d, index, t, a, pool->classId, false);
    if (rc != 0) return rc;
  }
  if (pool->collocate == 0) {
    TRACE(TR_ASALLOC, "Storage pool %d is not collocated.\n", pool->poolId);
    TRACE(TR_ASALLOC, "ReserveSpace() ends.\n");
    return 0;
  }
  if (asVolDesc* v = a->outVol) {
    if (SsTestVolInList(v->volId, includeIds, includeCount) == 0) {
      TRACE(TR_ASALLOC, "Releasing session volume %s(%d); not in collocation include list.\n", v->volName,
            v->volId);
      GiveUpOutputVol(d, a, index);
      ReleaseOtherClassMP(a, pool->classId);
    }
  }
  rc = as::InstallInclude(t, includeIds, includeCount);
  TRACE(TR_ASALLOC, "ReserveSpace() ends.\n");
  return rc;
}

void AsReleaseSpace(asXferDesc* d) {
  if (as::SegmentDouble() != nullptr) return;
  asTxnDesc* t = as::TxnPart(d, false);
  if (t == nullptr) {
    OUT_DIAG("AS not participant in txn.~");
    return;
  }
  if (t->allocSegOpen) OUT_DIAG("Warning: segment still open for allocation.~");
  if (t->inclVolList != nullptr && t->inclVolList != &t->inclVolOne) PK_FREE(t->inclVolList);
  t->inclVolList = nullptr;
  t->inclVolCount = 0;
  t->lastSegFull = 0;
}

namespace {

int AllocSegOnce(asXferDesc* d, int index);

}  // namespace

int AsAllocSeg(asXferDesc* d, int index) {
  if (const AsSegmentCalls* c = as::SegmentDouble()) return c->allocSeg(d, index);
  // A volume refused at its append position is left (marked full and with
  // a write error); another one is tried, a few times at the most.
  constexpr int kAppendRetries = 3;
  int rc = 0;
  for (int attempt = 0; attempt <= kAppendRetries; ++attempt) {
    tAppendRefused = false;
    rc = AllocSegOnce(d, index);
    if (rc == 0 || !tAppendRefused) break;
    TRACE(TR_ASALLOC, "Append position refused (%d); trying another volume.\n", rc);
  }
  tAppendRefused = false;
  return rc;
}

namespace {

int AllocSegOnce(asXferDesc* d, int index) {
  asTxnDesc* t = nullptr;
  asSession* a = nullptr;
  ssPoolDesc* pool = nullptr;
  int rc = DestinationForNewSeg(d, index, &t, &a, &pool);
  if (rc != 0) return rc;
  ssSession* s = d->session;
  // The transaction's current volume.
  if (asVolAlloc* cur = t->curAlloc) {
    asVolDesc* v = cur->vol;
    if (v->poolId == pool->poolId && !Excluded(s, v->volId)) {
      TRACE(TR_ASALLOC, "Reusing txn volume %s(%d), pool %s(%d).\n", v->volName, v->volId, pool->name, pool->poolId);
      goto init;
    }
    rc = CloseTxnVol(d, index, t, a, pool->classId, true);
    if (rc != 0) return rc;
  }
  // An earlier volume of the transaction, remounted.
  for (asVolAlloc* r = t->allocList; r != nullptr; r = r->next) {
    asVolDesc* v = r->vol;
    if (v->poolId != pool->poolId || r->full || Excluded(s, v->volId)) continue;
    TRACE(TR_ASALLOC, "Remounting txn volume %s(%d), pool %s(%d).\n", v->volName, v->volId, pool->name,
          pool->poolId);
    if ((rc = EnsureOutputMP(d, a, pool, index, v->volId)) != 0) return rc;
    v->reopenActive = 1;
    for (;;) {
      rc = AsOpenVol(v, a->outMP, v->twoSided && r->sideSeqNum >= 0 ? 1 : 0, index);
      if (rc == AS_RETRY_OTHER_DRIVE || rc == AS_LIB_UNAVAILABLE) {
        if ((rc = AsRetryMP(s, v, 0, index)) != 0) break;
        continue;
      }
      break;
    }
    if (rc != 0) {
      v->reopenActive = 0;
      if (rc == AS_NO_MEMORY || rc == AS_INTERNAL) {
        // The volume leaves the transaction and the session: it is
        // released (an empty scratch volume goes back to scratch), and the
        // transfer is failed, since the record of what the transaction
        // wrote on it is gone and the transaction must not commit.
        ReleaseRemounted(d, t, a, r);
        return rc;
      }
      // The volume stays in the transaction's list, closed, for the end of
      // the transaction; whatever the open answered ends the allocation.
      if (rc == AS_MOUNT_FAILED) return AS_VOL_NOT_USABLE;
      if (rc == AS_VOL_UNUSABLE) return 32;
      return rc;
    }
    v->reopenActive = 0;
    t->curAlloc = r;
    a->outVol = v;
    AsStoreSendVolEvent(s, 22, v->volName, index);
    goto init;
  }
  {
    asVolAlloc* r = as::AllocVolAlloc();
    if (r == nullptr) return AS_NO_MEMORY;
    if (asVolDesc* v = a->outVol) {
      if (v->poolId == pool->poolId && !Excluded(s, v->volId)) {
        if (t->inclVolCount > 0 && t->inclVolList == nullptr) {
          TRACE(TR_ASALLOC, "Include volume count (%d) does not match include volume list.\n", t->inclVolCount);
          PK_FREE(r);
          return AS_INTERNAL;
        }
        for (int k = 0; k < t->inclVolCount; ++k)
          if (t->inclVolList[k] == v->volId) {
            t->inclVolList[k] = 0;
            break;
          }
        as::AddAllocList(t, r, v);
        t->curAlloc = r;
        AsStoreSendVolEvent(s, 22, v->volName, index);
        TRACE(TR_ASALLOC, "Reusing session volume %s(%d), pool %s(%d).\n", v->volName, v->volId, pool->name,
              pool->poolId);
        goto init;
      }
      TRACE(TR_ASALLOC, "Releasing session output volume %s(%d), pool %s(%d).\n", v->volName, v->volId,
            v->poolName, v->poolId);
      GiveUpOutputVol(d, a, index);
    }
    ReleaseOtherClassMP(a, pool->classId);
    TRACE(TR_ASALLOC, "Allocating new volume, mountWaitMode = %d, lastSegFull = %d.\n", d->mountWaitMode,
          t->lastSegFull);
    if (d->mountWaitMode != 0 && t->lastSegFull != 1) {
      TRACE(TR_ASALLOC, "Cannot wait for mount of new volume.\n");
      PK_FREE(r);
      return 26;
    }
    asVolDesc* v = nullptr;
    rc = t->lastSegFull ? as::AllocContinuationVol(d, index, &v) : as::AllocNewVol(d, index, &v);
    if (rc == 0 && v == nullptr) rc = AS_INTERNAL;
    if (rc != 0) {
      PK_FREE(r);
      return rc;
    }
    as::AddAllocList(t, r, v);
    t->curAlloc = r;
    a->outVol = v;
    AsStoreSendVolEvent(s, 22, v->volName, index);
  }
init:
  rc = as::InitSeg(d, index);
  if (rc != 0) return rc;
  t->lastSegFull = 0;
  t->allocSegOpen = 1;
  return 0;
}

}  // namespace

int AsPrepareOutput(asXferDesc* d, int index) {
  asTxnDesc* t = nullptr;
  asSession* a = nullptr;
  if (as::Destination(d, index, &t, &a, false) != 0) return AS_INTERNAL;
  if (t == nullptr || t->curAlloc == nullptr) return 0;
  asVolAlloc* cur = t->curAlloc;
  if (as::FlushVolume(cur->vol) != 0) return -1;
  if (as::GetPosition(cur->vol, cur->appendPos, &cur->appendPosLen) != 0) return -1;
  return 0;
}

int AsRecordWastedSpace(asVolDesc* v, HiLo64 wasted, const char* appendPos, int appendPosLen) {
  if (v == nullptr || appendPosLen < 0 || appendPosLen > AS_POSITION_SIZE) return -1;
  struct Ctx {
    HiLo64 wasted;
    const char* pos;
    int len;
  } ctx{wasted, appendPos, appendPosLen};
  int rc = as::OwnStatusChange(
      v->volId,
      [](as::StatusRow& s, void* p) {
        auto* c = static_cast<Ctx*>(p);
        const uint64_t w = static_cast<uint64_t>(c->wasted.hi) << 32 | c->wasted.lo;
        s.row.Set(ST_BYTESWRITTEN, as::Put64(s.U64(ST_BYTESWRITTEN) + w));
        if (c->pos != nullptr && c->len > 0) s.row.SetText(ST_APPENDPOS, std::string(c->pos, static_cast<size_t>(c->len)));
        else s.row.SetNull(ST_APPENDPOS);
        return 0;
      },
      &ctx, true);
  if (rc != 0) return -1;
  std::memcpy(v->appendPos, appendPos, static_cast<size_t>(appendPosLen));
  v->appendPosLen = appendPosLen;
  return 0;
}

int asIsVolAllocated(asXferDesc* d, int32_t volId) {
  if (const AsSegmentCalls* c = as::SegmentDouble()) return c->volAllocated != nullptr ? c->volAllocated(d, volId) : 0;
  asTxnDesc* t = as::TxnPart(d, false);
  return t != nullptr && as::TestAllocList(t, volId) ? 1 : 0;
}

int AsAllocSegRemote(asXferDesc* d, int index) {
  // The data mover's record is looked for first, so that its absence
  // leaves no segment allocated.
  auto* record = static_cast<SfCurAttrib*>(AsNodeGetCurAttribP());
  if (record == nullptr) {
    TRACE(TR_SPI, "NULL pointer found for volume info.\n");
    OUT_DIAG("No server-free attributes for the data mover's segment.~");
    return AS_INTERNAL;
  }
  int rc = AsAllocSeg(d, index);
  if (rc != 0) return rc;
  asTxnDesc* t = nullptr;
  asSession* a = nullptr;
  if ((rc = as::Destination(d, index, &t, &a, false)) != 0) return rc;
  asVolDesc* v = a->outVol;
  if (a->outMP != nullptr) {
    record->mountPoint = a->outMP;
    record->direction = 2;
  } else if (a->inMP != nullptr) {
    record->mountPoint = a->inMP;
    record->direction = 1;
    v = a->inVol;
  } else {
    TRACE(TR_SPI, "NULL pointer found for mount point info.\n");
    return AS_INTERNAL;
  }
  const int32_t len = v != nullptr ? v->appendPosLen : 0;
  if (len < 0 || len > static_cast<int32_t>(sizeof record->position)) return AS_INTERNAL;
  if (len > 0) std::memcpy(record->position, v->appendPos, static_cast<size_t>(len));
  record->positionLen = len;
  record->byteOffset = 0;
  return 0;
}
