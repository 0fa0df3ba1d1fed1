// The sequential extensions of a storage-service session and transaction,
// and the set-up before a store, retrieve or copy moves data: what the new
// transfer cannot use is given up, the mount points it needs are queued for
// or tried once, the client node's mount count follows every mount point;
// the end of a session and the forced release of its volumes. See
// sequential/README.md ("Transfer set-up").
#include <cstdio>
#include <cstring>

#include "kernel/out.h"
#include "kernel/tr.h"
#include "sequential/as_int.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"

namespace {

constexpr int kNoMountAllowed = 26;

void CountMount(ssSession* s) {
  if (s->mountCount != nullptr) smIncrementMountCount(static_cast<SessionDescriptor*>(s->mountCount));
}
void UncountMount(ssSession* s) {
  if (s->mountCount != nullptr) smDecrementMountCount(static_cast<SessionDescriptor*>(s->mountCount));
}

int Extensions(asXferDesc* d, asSession** a, asTxnDesc** t);

// The start of a store or a retrieve: an ordinary transfer ends what a
// simultaneous write left on the session; then the extensions as
// Extensions gives them.
int BeginOrdinaryTransfer(asXferDesc* d, asSession** a, asTxnDesc** t) {
  if (d == nullptr) return AS_INTERNAL;
  if (d->session != nullptr && d->session->swEnabled != 0) AsStoreSWCleanupEnv(d->session);
  return Extensions(d, a, t);
}

// Both extensions, and no output segment open: 0, 263 or 267.
int Extensions(asXferDesc* d, asSession** a, asTxnDesc** t) {
  ssSession* s = d->session;
  if (s == nullptr) {
    OUT_DIAG("Unexpected error (index %d) - missing AS txn or AS session.~", 0);
    return AS_INTERNAL;
  }
  if (d->asTxn == nullptr) {
    d->asTxn = AsAllocTxnDesc();
    if (d->asTxn == nullptr) return AS_NO_MEMORY;
  }
  if (s->asSession == nullptr) {
    s->asSession = AsAllocSession(s);
    if (s->asSession == nullptr) return AS_NO_MEMORY;
  }
  *a = static_cast<asSession*>(s->asSession);
  *t = static_cast<asTxnDesc*>(d->asTxn);
  if ((*t)->allocSegOpen != 0) {
    OUT_DIAG("Segment still open for allocation.~");
    return AS_INTERNAL;
  }
  return 0;
}

// A side's device class: -1 none, 0 disk, else the sequential pool's class
// (looked up as the transaction's pool when a transaction part is given, so
// refreshed once in the transaction).
int32_t ClassOf(asXferDesc* d, int32_t poolId, int32_t strategy, char* className) {
  className[0] = '\0';
  if (strategy == SS_STRATEGY_DISK) return 0;
  if (strategy != SS_STRATEGY_SEQ) return -1;
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  ssPoolDesc* pool = AsStoreFindPoolOfTxn(d, poolId);
  int32_t classId = pool != nullptr ? pool->classId : -1;
  if (pool != nullptr) std::snprintf(className, AS_CLASS_NAME_SIZE, "%s", pool->className);
  pkReleaseMutex(m);
  return classId;
}

void GiveUpVol(asSession* a, bool input, bool events, int latchHeld, int dest) {
  asVolDesc*& v = input ? a->inVol : a->outVol;
  if (v == nullptr) return;
  if (input) AsForgetHeldSeg(a);
  asVolDesc* d = v;
  v = nullptr;
  // A volume the session reads as it writes it is one descriptor on both
  // sides: the other side keeps it open and acquired, and releases it.
  if ((input ? a->outVol : a->inVol) == d) return;
  char name[AS_VOL_NAME_SIZE];
  std::snprintf(name, sizeof name, "%s", d->volName);
  AsCloseVol(d);
  AsReleaseVol(d, latchHeld);
  if (events) AsStoreSendVolEvent(a->owner, input ? 21 : 23, name, dest);
}

void GiveUpInput(asSession* a) {
  GiveUpVol(a, true, true, 0, 0);
  if (a->inMP != nullptr) AsReleaseInputMP(a);
}

// An output volume not allocated in the transaction is given up; without
// an output volume the output mount point goes too.
void DropUnallocatedOutput(asSession* a) {
  if (a->outVol != nullptr && a->outVol->allocated == 0) GiveUpVol(a, false, true, 0, 0);
  if (a->outVol == nullptr && a->outMP != nullptr) AsReleaseOutputMP(a);
}

int Priority(const asXferDesc* d) { return d->mpPriority; }

// The three steps of a release; events unless `noEvents`.
void ReleaseHoldings(asSession* a, int dest, bool noEvents, int latchHeld) {
  if (a->inVol != nullptr) {
    TRACE(TR_ASTXN, "Releasing input volume %s(%d).\n", a->inVol->volName, a->inVol->volId);
    GiveUpVol(a, true, !noEvents, latchHeld, dest);
  }
  if (a->inMP != nullptr) AsReleaseInputMP(a);
  if (a->outVol != nullptr) {
    TRACE(TR_ASTXN, "Releasing output volume %s(%d).\n", a->outVol->volName, a->outVol->volId);
    GiveUpVol(a, false, !noEvents, latchHeld, dest);
  }
  if (a->outMP != nullptr) AsReleaseOutputMP(a);
  while (a->vols != nullptr) {
    asVolDesc* d = a->vols;
    TRACE(TR_ASTXN, "Releasing volume %s(%d), mode %s.\n", d->volName, d->volId, d->mode == 1 ? "Output" : "Input");
    as::ForgetInDestinations(d);
    AsCloseVol(d);
    AsReleaseVol(d, latchHeld);
    if (a->vols == d) {
      // A release that could not unlink the descriptor: stop rather than
      // loop over it.
      OUT_DIAG("Volume %s could not be released.~", d->volName);
      break;
    }
  }
  a->forceRelease = 0;
}

// The retrieve's media-mount path after a try answered 23 or 43. The
// mount is counted on entry.
int AskClientToMount(asXferDesc* d, ssSession* s, int32_t inClass, const char* inClassName, const char* volName,
                     int32_t firstVolId) {
  if (d->mediaMountAllowed == 0) {
    UncountMount(s);
    return kNoMountAllowed;
  }
  const int prompt = s->mediaMountState == 0 ? 1 : (s->mediaMountState == 1 ? 1 : 0);
  int32_t reply = -1;
  if (AsNodeSendMediaMount(s->clientSession, volName, inClassName, prompt, &reply) != 0) {
    UncountMount(s);
    return AS_INTERNAL;
  }
  switch (reply) {
    case 0:
      s->mediaMountState = 1;
      s->mediaMountVolId = firstVolId;
      break;
    case 1: UncountMount(s); return AS_CANCELLED;
    case 2:
      s->mediaMountState = 1;
      UncountMount(s);
      return kNoMountAllowed;
    default: s->mediaMountState = 2; break;
  }
  int rc = AsWaitMP(s, Priority(d), inClass, inClassName, volName, -1, nullptr, 0, s->mediaMountVolId);
  if (rc != 0) UncountMount(s);
  return rc;
}

// A try for one mount point of a copy, counted: 0; 23 (forceRelease set)
// for a busy class; another code.
int TryForCopy(ssSession* s, asSession* a, bool input, int32_t classId, int priority) {
  CountMount(s);
  int rc = input ? AsTryInputMP(a, classId, priority) : AsTryOutputMP(a, classId, priority);
  if (rc == 0) return 0;
  UncountMount(s);
  if (rc == AS_NO_MP_NOW || rc == AS_RETRY_OTHER_DRIVE) {
    a->forceRelease = 1;
    return AS_NO_MP_NOW;
  }
  return rc;
}

}  // namespace

asSession* AsAllocSession(ssSession* session) {
  auto* a = static_cast<asSession*>(PK_ALLOC(sizeof(asSession)));
  if (a == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "asSession", static_cast<int>(sizeof(asSession)));
    return nullptr;
  }
  std::memset(a, 0, sizeof *a);
  a->owner = session;
  a->inClassId = a->outClassId = a->streamClassId = -1;
  return a;
}

asTxnDesc* AsAllocTxnDesc() {
  auto* t = static_cast<asTxnDesc*>(PK_ALLOC(sizeof(asTxnDesc)));
  if (t == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "asTxnDesc", static_cast<int>(sizeof(asTxnDesc)));
    return nullptr;
  }
  std::memset(t, 0, sizeof *t);
  return t;
}

void AsFreeTxnDesc(asTxnDesc* descriptor) {
  if (descriptor == nullptr) return;
  if (descriptor->inclVolCount > 1 && descriptor->inclVolList != nullptr &&
      descriptor->inclVolList != &descriptor->inclVolOne)
    PK_FREE(descriptor->inclVolList);
  PK_FREE(descriptor);
}

int AsSetupStore(asXferDesc* d) {
  if (const AsSegmentCalls* c = as::SegmentDouble()) return c->setupStore(d);
  asSession* a = nullptr;
  asTxnDesc* t = nullptr;
  int rc = BeginOrdinaryTransfer(d, &a, &t);
  if (rc != 0) return rc;
  ssSession* s = d->session;
  GiveUpInput(a);
  char outName[AS_CLASS_NAME_SIZE];
  const int32_t out = ClassOf(d, d->sinkPoolId, d->sinkStrategy, outName);
  if (out != 0) {
    if (a->outMP != nullptr) return 0;
    if (d->mountWaitMode == 2) return kNoMountAllowed;
    CountMount(s);
    if (d->mountWaitMode == 1) {
      rc = AsTryOutputMP(a, out, Priority(d));
      if (rc == 0) return 0;
      UncountMount(s);
      return rc == AS_NO_MP_NOW || rc == AS_RETRY_OTHER_DRIVE ? kNoMountAllowed : rc;
    }
    rc = AsWaitMP(s, Priority(d), -1, nullptr, nullptr, out, outName, 0, 0);
    if (rc != 0) UncountMount(s);
    return rc;
  }
  if (s->keepMP != 0) return 0;
  DropUnallocatedOutput(a);
  return 0;
}

int AsSetupRtrv(asXferDesc* d) {
  if (const AsSegmentCalls* c = as::SegmentDouble()) return c->setupRtrv(d);
  asSession* a = nullptr;
  asTxnDesc* t = nullptr;
  int rc = BeginOrdinaryTransfer(d, &a, &t);
  if (rc != 0) return rc;
  ssSession* s = d->session;
  if (a->outVol != nullptr && a->outVol->allocated != 0) {
    OUT_DIAG("Volume marked allocated.~");
    return AS_INTERNAL;
  }
  GiveUpVol(a, false, true, 0, 0);
  if (a->outMP != nullptr) AsReleaseOutputMP(a);
  char inName[AS_CLASS_NAME_SIZE];
  const int32_t in = ClassOf(d, d->srcPoolId, d->srcStrategy, inName);
  if (in == 0 || in == -1) {
    if (s->keepMP == 0) GiveUpInput(a);
    return 0;
  }
  if (a->inMP != nullptr && a->inClassId != in) GiveUpInput(a);
  if (d->srcSegs == nullptr || d->srcNumSegs <= 0) {
    OUT_DIAG("Unable to get volume name for volId %d.~", 0);
    return AS_INTERNAL;
  }
  const int32_t firstVolId = d->srcSegs[0].volId;
  char volName[AS_VOL_NAME_SIZE] = "";
  if (AsStoreGetVolName(d->txn, firstVolId, volName) != 0 || volName[0] == '\0') {
    OUT_DIAG("Unable to get volume name for volId %d.~", firstVolId);
    return AS_INTERNAL;
  }
  if (a->inMP != nullptr) return 0;
  CountMount(s);
  if (d->mountWaitMode == 0) {
    rc = AsWaitMP(s, Priority(d), in, inName, volName, -1, nullptr, 0, firstVolId);
    if (rc != 0) UncountMount(s);
    return rc;
  }
  rc = AsTryInputMP(a, in, Priority(d));
  if (rc == 0) return 0;
  if (rc == AS_NO_MP_NOW || rc == AS_RETRY_OTHER_DRIVE) return AskClientToMount(d, s, in, inName, volName, firstVolId);
  // Any other failure of the try: the count goes back and the code is
  // returned, as for every other failed mount-point request.
  UncountMount(s);
  return rc;
}

int AsSetupCopy(asXferDesc* d) {
  if (const AsSegmentCalls* c = as::SegmentDouble()) return c->setupCopy(d);
  if (d == nullptr) return AS_INTERNAL;
  asSession* a = nullptr;
  asTxnDesc* t = nullptr;
  int rc = Extensions(d, &a, &t);
  if (rc != 0) return rc;
  // A copy may write the volume it reads: no read goes on from a held place.
  AsForgetHeldSeg(a);
  ssSession* s = d->session;
  char inName[AS_CLASS_NAME_SIZE], outName[AS_CLASS_NAME_SIZE];
  const int32_t in = ClassOf(d, d->srcPoolId, d->srcStrategy, inName);
  const int32_t out = ClassOf(d, d->sinkPoolId, d->sinkStrategy, outName);
  const int priority = Priority(d);
  // The output volume an earlier transaction left mounted is given up when
  // the copy reads from it: the reading side acquires it on its own mount
  // point, and the writing side may change volumes while it is read.
  if (a->outVol != nullptr && a->outVol->allocated == 0)
    for (int32_t i = 0; d->srcSegs != nullptr && i < d->srcNumSegs; ++i)
      if (d->srcSegs[i].volId == a->outVol->volId) {
        GiveUpVol(a, false, true, 0, 0);
        if (a->outMP != nullptr) AsReleaseOutputMP(a);
        break;
      }
  if (in == 0 && out == 0) {
    DropUnallocatedOutput(a);
    return 0;
  }
  if (in == 0 && out > 0) {
    if (a->outMP != nullptr) return 0;
    CountMount(s);
    rc = AsWaitMP(s, priority, -1, nullptr, nullptr, out, outName, 0, 0);
    if (rc != 0) UncountMount(s);
    return rc;
  }
  if (in > 0 && out == 0) {
    if (a->inMP != nullptr && a->inClassId == in) return 0;
    if (a->inMP != nullptr) GiveUpInput(a);
    else if (a->outMP != nullptr) {
      OUT_DIAG("Input mount point missing.~");
      return AS_INTERNAL;
    }
    CountMount(s);
    rc = AsWaitMP(s, priority, in, inName, nullptr, -1, nullptr, 0, 0);
    if (rc != 0) UncountMount(s);
    return rc;
  }
  // Between two sequential pools (a side of -1 needs nothing).
  if (in > 0 && out > 0 && a->inMP == nullptr && a->outMP == nullptr) {
    CountMount(s);
    CountMount(s);
    rc = AsWaitMP(s, priority, in, inName, nullptr, out, outName, 0, 0);
    if (rc != 0) {
      UncountMount(s);
      UncountMount(s);
    }
    return rc;
  }
  if (in > 0) {
    if (a->inMP != nullptr && a->inClassId != in) GiveUpInput(a);
    if (a->inMP == nullptr) {
      // A failed try is returned whether or not an input mount point of
      // another class was held: the copy cannot read without one.
      rc = TryForCopy(s, a, true, in, priority);
      if (rc != 0) return rc;
    }
  }
  if (out > 0 && a->outMP == nullptr) return TryForCopy(s, a, false, out, priority);
  return 0;
}

void AsEndSession(ssSession* session) {
  if (session == nullptr) return;
  // The copy destinations first: their volumes are on the session's own
  // list, which the release of the session's part walks.
  for (int i = 1; i < SS_MAX_SINKS; ++i) {
    auto* c = static_cast<asSession*>(session->sinkAsSessions[i]);
    if (c == nullptr) continue;
    ReleaseHoldings(c, i, true, 0);
    PK_FREE(c);
    session->sinkAsSessions[i] = nullptr;
  }
  for (void*& c : session->swClasses)
    if (c != nullptr) {
      PK_FREE(c);
      c = nullptr;
    }
  if (session->asSession == nullptr) return;
  auto* a = static_cast<asSession*>(session->asSession);
  ReleaseHoldings(a, 0, true, 0);
  PK_FREE(a);
  session->asSession = nullptr;
  // The volumes the session read and kept mounted for its next objects go
  // with it, and in the storage agent their rows of the shared in-use list
  // with them (the server role kept none for them).
  pvrDismountKeptInput(session, pkIsServerRole() != 0 ? nullptr : asRemoveVol);
}

void AsForceRelease(ssSession* session, asSession* sequential, int index, int noEvents, int latchHeld) {
  (void)session;
  if (sequential == nullptr) return;
  ReleaseHoldings(sequential, index, noEvents != 0, latchHeld);
}

// ===========================================================================
// Simultaneous-write store set-up
// ===========================================================================

ssSWClass* AllocSWClassDesc() {
  auto* c = static_cast<ssSWClass*>(PK_ALLOC(sizeof(ssSWClass)));
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ssSWClass", static_cast<int>(sizeof(ssSWClass)));
    return nullptr;
  }
  std::memset(c, 0, sizeof *c);
  c->classId = -1;
  return c;
}

namespace as {

int DestCount(const ssSession* s) {
  if (s == nullptr || s->swEnabled == 0) return 0;
  int n = s->curTxnDesc != nullptr ? s->curTxnDesc->numSinkAttrs : s->numSinkDescs;
  if (n > SS_MAX_SINKS) n = SS_MAX_SINKS;
  return n < 0 ? 0 : n;
}

int32_t DestClass(const asXferDesc* d, int index, char* className) {
  className[0] = '\0';
  if (d == nullptr) return -1;
  if (index == 0) return ClassOf(nullptr, d->sinkPoolId, d->sinkStrategy, className);
  if (index < 0 || index >= SS_MAX_SINKS || index >= d->numSinkAttrs) return -1;
  return ClassOf(nullptr, d->sinkAttrPoolIds[index], SS_STRATEGY_SEQ, className);
}

void ForgetInDestinations(const asVolDesc* v) {
  ssSession* s = v != nullptr ? v->session : nullptr;
  if (s == nullptr) return;
  for (int i = 1; i < SS_MAX_SINKS; ++i)
    if (auto* c = static_cast<asSession*>(s->sinkAsSessions[i])) {
      if (c->outVol == v) c->outVol = nullptr;
      if (c->inVol == v) c->inVol = nullptr;
    }
}

}  // namespace as

namespace {

constexpr int kDestDropped = 28;

void ResetClass(ssSWClass* c) {
  c->count = 0;
  c->classId = -1;
  c->className[0] = '\0';
  for (pvrMountDesc*& mp : c->mp) mp = nullptr;
}

// Whether copy destination i has its destination and sink records.
bool HasRecords(const asXferDesc* d, const ssSession* s, int i) {
  return i > 0 && i < SS_MAX_SINKS && i < d->numSinkAttrs && d->sinkAttrs[i] != nullptr && i < s->numSinkDescs &&
         s->sinkDescs[i] != nullptr;
}

asSession* Part(ssSession* s, int i) {
  return i == 0 ? AsSessionOf(s) : static_cast<asSession*>(s->sinkAsSessions[i]);
}

// Counts one more destination of a class in the session's class slots.
int UseClass(ssSession* s, int* used, int32_t classId, const char* name) {
  for (int k = 0; k < *used; ++k) {
    auto* c = static_cast<ssSWClass*>(s->swClasses[k]);
    if (c->classId == classId) {
      ++c->count;
      return 0;
    }
  }
  if (*used >= SS_MAX_SINKS) return AS_INTERNAL;
  if (s->swClasses[*used] == nullptr) s->swClasses[*used] = AllocSWClassDesc();
  auto* c = static_cast<ssSWClass*>(s->swClasses[*used]);
  if (c == nullptr) return AS_NO_MEMORY;
  c->count = 1;
  c->classId = classId;
  std::snprintf(c->className, sizeof c->className, "%s", name);
  ++*used;
  return 0;
}

int SetupFailed(int rc) {
  TRACE(TR_SSSWINIT, "SW setup for store operation failed; rc = %d.\n", rc);
  TRACE(TR_SSSWINIT, "End processing the store setup operation; rc = %d.\n", rc);
  return rc;
}

// The state of one simultaneous-write store set-up, shared by its steps.
struct SWSetup {
  asXferDesc* d;
  ssSession* s;
  int n;  // destinations, the primary pool's included
  char outName[AS_CLASS_NAME_SIZE];
  int32_t out;  // the primary pool's class (not above 0: not sequential)
  bool primarySeq;
  asSession* a;  // the session's sequential part (the primary's)
  int used;      // class slots in use
  int priority;
  // The mounts counted for the node, by destination (taken back for those
  // that end without a mount point).
  bool counted[SS_MAX_SINKS];

  void Count(int i) {
    CountMount(s);
    counted[i] = true;
  }
  void Uncount() {
    TRACE(TR_SSSWINIT, "Decrement the mount point counter.\n");
    for (int i = 0; i < n; ++i) {
      asSession* p = Part(s, i);
      if (counted[i] && (p == nullptr || p->outMP == nullptr)) {
        UncountMount(s);
        counted[i] = false;
      }
    }
  }
  // Counts a mount for each destination from the first sequential one that
  // has no output mount point yet.
  void CountMissing() {
    for (int i = primarySeq ? 0 : 1; i < n; ++i)
      if (Part(s, i) != nullptr && Part(s, i)->outMP == nullptr) Count(i);
  }
};

// The primary destination: its transaction part (when its pool is
// sequential), the session's sequential part and its class slot.
int PreparePrimary(SWSetup& w) {
  asXferDesc* d = w.d;
  ssSession* s = w.s;
  w.out = as::DestClass(d, 0, w.outName);
  w.primarySeq = w.out > 0;
  if (w.primarySeq) {
    if (d->asTxn == nullptr && (d->asTxn = AsAllocTxnDesc()) == nullptr) return AS_NO_MEMORY;
    if (static_cast<asTxnDesc*>(d->asTxn)->allocSegOpen != 0) {
      OUT_DIAG("Segment still open for allocation.~");
      return AS_INTERNAL;
    }
  }
  if (s->asSession == nullptr && (s->asSession = AsAllocSession(s)) == nullptr) return AS_NO_MEMORY;
  w.a = AsSessionOf(s);
  GiveUpInput(w.a);
  if (!w.primarySeq) {
    if (s->keepMP == 0) DropUnallocatedOutput(w.a);
    return 0;
  }
  return UseClass(s, &w.used, w.out, w.outName);
}

// The copy destinations, grouped by class: each gets its transaction and
// session parts.
int GroupCopyDestinations(SWSetup& w) {
  asXferDesc* d = w.d;
  ssSession* s = w.s;
  for (int i = 1; i < w.n; ++i) {
    if (!HasRecords(d, s, i)) {
      OUT_DIAG("Unexpected error - invalid pointer.~");
      return AS_INTERNAL;
    }
    if (d->sinkAttrAsTxn[i] == nullptr && (d->sinkAttrAsTxn[i] = AsAllocTxnDesc()) == nullptr) return AS_NO_MEMORY;
    if (s->sinkAsSessions[i] == nullptr && (s->sinkAsSessions[i] = AsAllocSession(s)) == nullptr)
      return AS_NO_MEMORY;
    if (static_cast<asTxnDesc*>(d->sinkAttrAsTxn[i])->allocSegOpen != 0) {
      OUT_DIAG("Segment still open for allocation.~");
      return AS_INTERNAL;
    }
    char name[AS_CLASS_NAME_SIZE];
    const int32_t cls = as::DestClass(d, i, name);
    if (cls <= 0) {
      OUT_DIAG("Missing allocation storage pool %d.~", d->sinkAttrPoolIds[i]);
      return AS_INTERNAL;
    }
    if (int rc = UseClass(s, &w.used, cls, name); rc != 0) return rc;
  }
  return 0;
}

// Frees the class slots beyond those in use.
void FreeUnusedClasses(ssSession* s, int used) {
  for (int k = used; k < SS_MAX_SINKS; ++k)
    if (s->swClasses[k] != nullptr) {
      TRACE(TR_SSSWINIT, "Initialize session's devCl[%d] entry.\n", k);
      PK_FREE(s->swClasses[k]);
      s->swClasses[k] = nullptr;
    }
}

// Mount limits: copy destinations of a class beyond its limit are dropped,
// the last first. 0 when every class fits, else the set-up's result.
int CheckMountLimits(SWSetup& w) {
  ssSession* s = w.s;
  for (int k = 0; k < w.used; ++k) {
    auto* c = static_cast<ssSWClass*>(s->swClasses[k]);
    int32_t limit = 0;
    if (int rc = AsStoreGetMountLimit(c->classId, &limit, nullptr); rc != 0) return SetupFailed(rc);
    TRACE(TR_SSSWINIT, "The mount point limit for device class %s is %d.\n", c->className, limit);
    if (limit >= c->count) continue;
    outMsgf(4743, c->className);
    int dropped = 0;
    for (int i = w.n - 1; i >= 1 && c->count > limit; --i) {
      if (!HasRecords(w.d, s, i)) {
        OUT_DIAG("Invalid sink control pointers.~");
        return SetupFailed(AS_INTERNAL);
      }
      char name[AS_CLASS_NAME_SIZE];
      if (as::DestClass(w.d, i, name) != c->classId) continue;
      s->sinkResults[i] = AS_NO_MP_NOW;
      --c->count;
      ++dropped;
    }
    const int rc = dropped > 0 ? kDestDropped : AS_NO_MP_NOW;
    TRACE(TR_SSSWINIT, "SW setup for the store operation failed; rc = %d.\n", rc);
    return rc;
  }
  return 0;
}

// The output mount point of destination i for the mount-wait modes that do
// not wait (1 try now, 2 no mount allowed): 0 when it has one (or, for the
// primary pool in mode 2 with copy destinations, when they decide), else
// the set-up's result.
int AcquireOneNow(SWSetup& w, int i) {
  asXferDesc* d = w.d;
  ssSession* s = w.s;
  asSession* p = Part(s, i);
  if (p == nullptr || (i > 0 && !HasRecords(d, s, i))) {
    OUT_DIAG("Unexpected error - invalid pointer.~");
    TRACE(TR_SSSWINIT, "Invalid pointer found processing storage pool; index = %d.\n", i);
    return AS_INTERNAL;
  }
  if (d->mountWaitMode == 2) {
    outMsgf(4744);
    if (i == 0) {
      if (w.n > 1) return 0;
      const int rc = kNoMountAllowed;
      s->sinkRc = rc;
      TRACE(TR_SSSWINIT, "Cannot get mount point - no mount allowed; rc = %d.\n", rc);
      return rc;
    }
    for (int j = i; j < w.n; ++j) s->sinkResults[j] = AS_NO_MP_NOW;
    return kDestDropped;
  }
  char name[AS_CLASS_NAME_SIZE];
  const int32_t cls = as::DestClass(d, i, name);
  if (p->outMP != nullptr && p->outClassId != cls) {
    TRACE(TR_SSSWINIT, "Device class %d does not match session's device class %d.\n", cls, p->outClassId);
    if (p->outVol != nullptr && p->outVol->allocated == 0) GiveUpVol(p, false, true, 0, i);
    if (p->outVol == nullptr) {
      TRACE(TR_SSSWINIT, "Releasing output MP in class id %d.\n", p->outClassId);
      AsReleaseOutputMP(p);
      TRACE(TR_SSSWINIT, "Increment the mount point counter.\n");
      w.Count(i);
    }
  }
  if (p->outMP != nullptr && p->outClassId == cls) return 0;
  const int trc = AsTryOutputMP(p, cls, w.priority);
  if (trc == 0) return 0;
  outMsgf(4744);
  s->sinkRc = trc;
  if (i == 0) return trc == AS_NO_MP_NOW || trc == AS_RETRY_OTHER_DRIVE ? kNoMountAllowed : trc;
  if (trc == AS_NO_MEMORY || trc == AS_INTERNAL) return trc;
  for (int j = i; j < w.n; ++j) {
    char other[AS_CLASS_NAME_SIZE];
    if (as::DestClass(d, j, other) == cls) s->sinkResults[j] = trc;
  }
  TRACE(TR_SSSWINIT, "Cannot get mount point for device class %s; rc = %d; savedRc = %d .\n", name, trc,
        kDestDropped);
  return kDestDropped;
}

// The mount-wait modes that do not wait: each destination in turn.
int AcquireNow(SWSetup& w) {
  TRACE(TR_SSSWINIT, "Increment the mount point counter.\n");
  if (w.d->mountWaitMode == 1) w.CountMissing();
  for (int i = w.primarySeq ? 0 : 1; i < w.n; ++i) {
    if (int rc = AcquireOneNow(w, i); rc != 0) return rc;
  }
  return 0;
}

// The waiting mount-wait mode: when a destination lacks its mount point,
// the session's mount points are given up and all are asked for at once.
int WaitForMountPoints(SWSetup& w) {
  ssSession* s = w.s;
  TRACE(TR_SSSWINIT, "Wait for a mount point if required.\n");
  bool need = w.primarySeq && (w.a->outMP == nullptr || w.a->outClassId != w.out);
  for (int i = 1; i < w.n && !need; ++i) {
    asSession* p = Part(s, i);
    char name[AS_CLASS_NAME_SIZE];
    need = p == nullptr || p->outMP == nullptr || p->outClassId != as::DestClass(w.d, i, name);
  }
  if (!need) return 0;
  TRACE(TR_SSSWINIT, "SW store setup waiting to acquire mount points.\n");
  if (AsSWReleaseVolsMPs(s, 1) == 0) {
    outMsgf(1406);
    TRACE(TR_SSSWINIT, "Could not release all the acquired mount points.\n");
    return kNoMountAllowed;
  }
  TRACE(TR_SSSWINIT, "Increment the mount point counter.\n");
  w.CountMissing();
  const int rc = AsSWWaitMP(s, w.priority);
  if (rc != 0) TRACE(TR_SSSWINIT, "SW setup for store operation failed; rc = %d.\n", rc);
  return rc;
}

}  // namespace

int AsSWSetupStore(asXferDesc* d) {
  if (d == nullptr) {
    OUT_DIAG("Invalid transaction pointer.~");
    return AS_INTERNAL;
  }
  ssSession* s = d->session;
  if (s == nullptr) {
    OUT_DIAG("Invalid session pointer.~");
    return AS_INTERNAL;
  }
  TRACE(TR_SSSWINIT, "Begin processing a store setup operation.\n");
  // The grouped mount-point request finds the destinations through the
  // session's transfer.
  if (s->swEnabled == 0 || s->curTxnDesc != d) return SetupFailed(AS_INTERNAL);
  AsForgetHeldSeg(AsSessionOf(s));
  SWSetup w{};
  w.d = d;
  w.s = s;
  w.n = as::DestCount(s);
  for (void* c : s->swClasses)
    if (c != nullptr) ResetClass(static_cast<ssSWClass*>(c));
  int rc = PreparePrimary(w);
  if (rc == 0) rc = GroupCopyDestinations(w);
  if (rc != 0) return SetupFailed(rc);
  TRACE(TR_SSSWINIT, "Number of sequential device classes %d.\n", w.used);
  if (w.used == 0) {
    TRACE(TR_SSSWINIT, "End processing the store setup operation; rc = %d.\n", 0);
    return 0;
  }
  FreeUnusedClasses(s, w.used);
  if ((rc = CheckMountLimits(w)) != 0) return rc;
  w.priority = Priority(d);
  rc = d->mountWaitMode == 1 || d->mountWaitMode == 2 ? AcquireNow(w) : WaitForMountPoints(w);
  if (rc != 0) {
    TRACE(TR_SSSWINIT, "Cannot get the required mount points; rc = %d.\n", rc);
    w.Uncount();
  }
  TRACE(TR_SSSWINIT, "End processing the store setup operation; rc = %d.\n", rc);
  return rc;
}
