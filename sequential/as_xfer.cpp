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
#include "node/sf.h"
#include "sequential/as_int.h"
#include "session/sm.h"

namespace {

constexpr int kNoMountAllowed = 26;

void CountMount(ssSession* s) {
  if (s->mountCount != nullptr) smIncrementMountCount(static_cast<SessionDescriptor*>(s->mountCount));
}
void UncountMount(ssSession* s) {
  if (s->mountCount != nullptr) smDecrementMountCount(static_cast<SessionDescriptor*>(s->mountCount));
}

// Both extensions, and no output segment open: 0, 263 or 267.
int Extensions(ssTxnDesc* d, asSession** a, asTxnDesc** t) {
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

// A side's device class: -1 none, 0 disk, else the sequential pool's class.
int32_t ClassOf(int32_t poolId, int32_t strategy, char* className) {
  className[0] = '\0';
  if (strategy == SS_STRATEGY_DISK) return 0;
  if (strategy != SS_STRATEGY_SEQ) return -1;
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  ssPoolDesc* pool = SsFindPool(poolId);
  int32_t classId = pool != nullptr ? pool->classId : -1;
  if (pool != nullptr) std::snprintf(className, AS_CLASS_NAME_SIZE, "%s", pool->className);
  pkReleaseMutex(m);
  return classId;
}

void GiveUpVol(asSession* a, bool input, bool events, int latchHeld, int dest) {
  asVolDesc*& v = input ? a->inVol : a->outVol;
  if (v == nullptr) return;
  asVolDesc* d = v;
  v = nullptr;
  char name[AS_VOL_NAME_SIZE];
  std::snprintf(name, sizeof name, "%s", d->volName);
  AsCloseVol(d);
  AsReleaseVol(d, latchHeld);
  if (events) SsSendVolEvent(a->owner, input ? 21 : 23, name, dest);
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

int Priority(const ssTxnDesc* d) { return d->mpPriority; }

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
int AskClientToMount(ssTxnDesc* d, ssSession* s, int32_t inClass, const char* inClassName, const char* volName,
                     int32_t firstVolId) {
  if (d->mediaMountAllowed == 0) {
    UncountMount(s);
    return kNoMountAllowed;
  }
  const int prompt = s->mediaMountState == 0 ? 1 : (s->mediaMountState == 1 ? 1 : 0);
  int32_t reply = -1;
  if (smSendMediaMount(s->clientSession, volName, inClassName, prompt, &reply) != 0) {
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

int AsSetupStore(ssTxnDesc* d) {
  if (const AsSegmentCalls* c = as::SegmentDouble()) return c->setupStore(d);
  if (d == nullptr) return AS_INTERNAL;
  asSession* a = nullptr;
  asTxnDesc* t = nullptr;
  int rc = Extensions(d, &a, &t);
  if (rc != 0) return rc;
  ssSession* s = d->session;
  GiveUpInput(a);
  char outName[AS_CLASS_NAME_SIZE];
  const int32_t out = ClassOf(d->sinkPoolId, d->sinkStrategy, outName);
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

int AsSetupRtrv(ssTxnDesc* d) {
  if (const AsSegmentCalls* c = as::SegmentDouble()) return c->setupRtrv(d);
  if (d == nullptr) return AS_INTERNAL;
  asSession* a = nullptr;
  asTxnDesc* t = nullptr;
  int rc = Extensions(d, &a, &t);
  if (rc != 0) return rc;
  ssSession* s = d->session;
  if (a->outVol != nullptr && a->outVol->allocated != 0) {
    OUT_DIAG("Volume marked allocated.~");
    return AS_INTERNAL;
  }
  GiveUpVol(a, false, true, 0, 0);
  if (a->outMP != nullptr) AsReleaseOutputMP(a);
  char inName[AS_CLASS_NAME_SIZE];
  const int32_t in = ClassOf(d->srcPoolId, d->srcStrategy, inName);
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
  if (ssGetVolName(d->txn, firstVolId, volName) != 0 || volName[0] == '\0') {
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

int AsSetupCopy(ssTxnDesc* d) {
  if (const AsSegmentCalls* c = as::SegmentDouble()) return c->setupCopy(d);
  if (d == nullptr) return AS_INTERNAL;
  asSession* a = nullptr;
  asTxnDesc* t = nullptr;
  int rc = Extensions(d, &a, &t);
  if (rc != 0) return rc;
  ssSession* s = d->session;
  char inName[AS_CLASS_NAME_SIZE], outName[AS_CLASS_NAME_SIZE];
  const int32_t in = ClassOf(d->srcPoolId, d->srcStrategy, inName);
  const int32_t out = ClassOf(d->sinkPoolId, d->sinkStrategy, outName);
  const int priority = Priority(d);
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
  if (session == nullptr || session->asSession == nullptr) return;
  auto* a = static_cast<asSession*>(session->asSession);
  ReleaseHoldings(a, 0, true, 0);
  PK_FREE(a);
  session->asSession = nullptr;
}

void AsForceRelease(ssSession* session, asSession* sequential, int index, int noEvents, int latchHeld) {
  (void)session;
  if (sequential == nullptr) return;
  ReleaseHoldings(sequential, index, noEvents != 0, latchHeld);
}
