// Mount-point requests: the direct tries and releases of a session's input
// and output mount points, the queue by priority with its agent thread
// "AsMPAgent", preemption of a lower-priority holder, the retry loop after a
// drive was found taken, and cancellation. See sequential/README.md
// ("Mount-point queue").
#include <cstdio>
#include <cstring>

#include "bitfile/bf.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tr.h"
#include "sequential/as_int.h"
#include "session/sm.h"

namespace {

constexpr int kRetryWaitMs = 15 * 1000;
constexpr int kRetryTries = 12;

const ServerOptions* Options() { return optServerOptions(); }

// A device-layer code of a direct try as sequential storage's own.
int Translate(int rc) {
  switch (rc) {
    case 0: return 0;
    case PVR_MP_LIMIT_NOW: return AS_NO_MP_NOW;
    case PVR_MP_NEVER: return AS_NO_MP_EVER;
    case PVR_MP_NO_MEMORY: return AS_NO_MEMORY;
    case PVR_MP_INTERNAL: return AS_INTERNAL;
    case PVR_MP_NO_DRIVE_FREED: return AS_RETRY_OTHER_DRIVE;
    case 60: return AS_LIB_UNAVAILABLE;
    default: OUT_DIAG("Unexpected result code (%d) from pvrAcquireMountPoint.~", rc); return AS_INTERNAL;
  }
}

// The path-source descriptor of a request (null for native access).
const PvrRemoteSource* Source(const asMpReq* r, PvrRemoteSource* out) {
  if (r->remoteName == nullptr) return nullptr;
  std::memset(out, 0, sizeof *out);
  std::snprintf(out->sourceName, sizeof out->sourceName, "%s", r->remoteName);
  out->kind = r->remoteArg1;
  out->sessionHandle = r->remoteSession;
  return out;
}

// One try of a queued request: true when it is settled (granted or failed).
bool TestMpReq(asMpReq* r) {
  const AsDeviceVector& dev = as::Device();
  if (r->inClassId == -1 && r->outClassId == -1) {
    r->result = AS_INTERNAL;
    r->done = 1;
    return true;
  }
  int rc = 0;
  PvrRemoteSource source{};
  if (r->inClassId != -1 && r->inClassId == r->outClassId) {
    TRACE(TR_ASMOUNT, "Trying input and output MPs in class %d.\n", r->inClassId);
    pvrMountDesc* both[2] = {nullptr, nullptr};
    rc = dev.acquireMountPoint(r->inClassId, 2, MPUSE_BITFILE, both, nullptr);
    if (rc == 0) {
      r->inMp = both[0];
      r->outMp = both[1];
    }
  } else {
    if (r->inClassId != -1) {
      TRACE(TR_ASMOUNT, "Trying input MP in class %d.\n", r->inClassId);
      rc = dev.acquireMountPoint(r->inClassId, 1, MPUSE_BITFILE, &r->inMp, Source(r, &source));
    }
    if (rc == 0 && r->outClassId != -1) {
      TRACE(TR_ASMOUNT, "Trying %s output MP in class %d.\n", r->remoteName != nullptr ? "remote" : "native",
            r->outClassId);
      rc = dev.acquireMountPoint(r->outClassId, 1, MPUSE_BITFILE, &r->outMp, Source(r, &source));
      if (rc != 0 && r->inMp != nullptr) {
        dev.releaseMountPoint(r->inClassId, r->inMp);
        r->inMp = nullptr;
      }
    }
  }
  TRACE(TR_ASMOUNT, "Result %d for MP request.\n", rc);
  if (rc == PVR_MP_LIMIT_NOW || rc == PVR_MP_NO_DRIVE_FREED) return false;
  r->result = Translate(rc);
  r->done = 1;
  return true;
}

void Insert(asVars* v, asMpReq* r, bool toHead) {
  if (toHead) {
    r->next = v->mpQueue;
    v->mpQueue = r;
    return;
  }
  asMpReq** at = &v->mpQueue;
  while (*at != nullptr && (*at)->priority <= r->priority) at = &(*at)->next;
  r->next = *at;
  *at = r;
}

void Unlink(asVars* v, asMpReq* r) {
  for (asMpReq** at = &v->mpQueue; *at != nullptr; at = &(*at)->next)
    if (*at == r) {
      *at = r->next;
      r->next = nullptr;
      return;
    }
}

void Wake(asVars* v) {
  v->agentWake = 1;
  pkSignalCondition(&v->agentCond);
}

// One pass over the queue (mutex held); `mountedOnly` serves only requests
// whose volume is mounted in their input class.
void Pass(asVars* v, bool mountedOnly) {
  for (asMpReq* r = v->mpQueue; r != nullptr;) {
    asMpReq* next = r->next;
    bool eligible = !mountedOnly || (r->volName[0] != '\0' && r->inClassId != -1 &&
                                     as::Device().testVolumeMounted(r->volName, nullptr, r->inClassId) != 0);
    if (eligible && TestMpReq(r)) {
      Unlink(v, r);
      pkSignalCondition(&r->cond);
    }
    r = next;
  }
}

struct Preemption {
  int32_t procNum;
  ssSession* session;
};

// Whether a holder may be preempted for the request (mutex held).
bool TestMpPreemption(asVars* v, const asMpReq* r, Preemption* out) {
  if ((r->inClassId == -1) == (r->outClassId == -1)) return false;
  int32_t classId = r->inClassId != -1 ? r->inClassId : r->outClassId;
  int holderPriority = 0;
  pvrMountDesc* mp = nullptr;
  if (as::Device().getLowestPriorityMp(classId, &holderPriority, &mp) != 0 || mp == nullptr) return false;
  if (bfTestPreemption(r->priority, holderPriority) != 1) return false;
  for (asVolDesc* d = v->acquiredVols; d != nullptr; d = d->acqNext)
    if (d->mpHandle == mp && d->open != 0 && d->session != nullptr) {
      out->procNum = d->session->procNum;
      out->session = d->session;
      return true;
    }
  return false;
}

void Preempt(const Preemption& p, const char* volName) {
  if (p.procNum != 0) {
    outMsgf(1440, p.procNum);
    procCancelProcess(p.procNum, "SYSTEM");
  } else {
    smPreemptSession(p.session->owner, volName);
  }
}

// Queues a request that its first try did not settle and waits until it is
// (caller does not hold the mutex).
void QueueAndWait(asVars* v, asMpReq* r, bool toHead) {
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  Preemption p{};
  bool preempt = TestMpPreemption(v, r, &p);
  Insert(v, r, toHead);
  Wake(v);
  pkReleaseMutex(m);
  if (preempt) Preempt(p, r->volName[0] != '\0' ? r->volName : nullptr);
  pkAcquireMutex(m);
  while (r->done == 0) pkWaitCondition(&r->cond, m);
  pkReleaseMutex(m);
}

asMpReq* NewRequest() {
  auto* r = static_cast<asMpReq*>(PK_ALLOC(sizeof(asMpReq)));
  if (r == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "asMpReq", static_cast<int>(sizeof(asMpReq)));
    return nullptr;
  }
  std::memset(r, 0, sizeof *r);
  r->inClassId = r->outClassId = -1;
  pkCreateCondition(&r->cond);
  return r;
}

void FreeRequest(asMpReq* r) {
  pkDestroyCondition(&r->cond);
  PK_FREE(r);
}

int TryOne(asSession* a, int32_t classId, bool input) {
  pvrMountDesc* mp = nullptr;
  int rc = as::Device().acquireMountPoint(classId, 1, MPUSE_BITFILE, &mp, nullptr);
  rc = Translate(rc);
  if (rc == 0) {
    if (input) {
      a->inMP = mp;
      a->inClassId = classId;
    } else {
      a->outMP = mp;
      a->outClassId = classId;
    }
  }
  return rc;
}

void ReleaseOne(asSession* a, bool input) {
  pvrMountDesc*& mp = input ? a->inMP : a->outMP;
  int32_t& classId = input ? a->inClassId : a->outClassId;
  if (mp == nullptr) {
    OUT_DIAG(input ? "Input mount point not acquired.~" : "Output mount point not acquired.~");
    return;
  }
  as::Device().releaseMountPoint(classId, mp);
  mp = nullptr;
  classId = -1;
  if (a->owner != nullptr && a->owner->mountCount != nullptr)
    smDecrementMountCount(static_cast<SessionDescriptor*>(a->owner->mountCount));
  asNotifyMPAgent();
}

}  // namespace

int AsWaitMP(ssSession* session, int priority, int32_t inClassId, const char* inClassName, const char* volName,
             int32_t outClassId, const char* outClassName, int toHead, int32_t volId) {
  asSession* a = AsSessionOf(session);
  asVars* v = AsAnchor();
  if (a == nullptr || v == nullptr) {
    OUT_DIAG("Invalid mount point request.~");
    return AS_INTERNAL;
  }
  if (a->inMP != nullptr || a->outMP != nullptr) {
    OUT_DIAG("Mount point deadlock possible.~");
    return AS_INTERNAL;
  }
  if (inClassId == -1 && outClassId == -1) {
    OUT_DIAG("Invalid mount point request.~");
    return AS_INTERNAL;
  }
  if (a->streamMP != nullptr && (a->streamClassId == inClassId || a->streamClassId == outClassId)) {
    int32_t limit = 0;
    if (ssGetMountLimit(a->streamClassId, &limit, nullptr) == 0 && limit <= 1) {
      outMsgf(1370, a->streamClassId == inClassId ? (inClassName != nullptr ? inClassName : "")
                                                  : (outClassName != nullptr ? outClassName : ""));
      return AS_NO_MP_NOW;
    }
  }
  asMpReq* r = NewRequest();
  if (r == nullptr) return AS_NO_MEMORY;
  r->sessionId = session->SessId;
  r->priority = priority;
  r->inClassId = inClassId;
  r->outClassId = outClassId;
  r->volId = volId;
  r->owner = a;
  if (volName != nullptr) std::snprintf(r->volName, sizeof r->volName, "%s", volName);
  if (toHead != 0 || !TestMpReq(r)) QueueAndWait(v, r, toHead != 0);
  int rc = r->result;
  if (rc == 0) {
    if (r->inMp != nullptr) {
      a->inMP = r->inMp;
      a->inClassId = inClassId;
    }
    if (r->outMp != nullptr) {
      a->outMP = r->outMp;
      a->outClassId = outClassId;
    }
  }
  FreeRequest(r);
  return rc;
}

int AsSWWaitMP(ssSession* session, int) {
  // Simultaneous write keeps its class records with the write set-up, which
  // this build does not hold: no such request can be valid yet.
  (void)session;
  OUT_DIAG("Invalid mount point request.~");
  return AS_INTERNAL;
}

int asWaitMountPoint(const char* volName, int priority, pvrMountDesc** inMp, int32_t inClassId,
                     pvrMountDesc** outMp, int32_t outClassId, const PvrRemoteSource* remote) {
  asVars* v = AsAnchor();
  if (v == nullptr) return AS_INTERNAL;
  asMpReq* r = NewRequest();
  if (r == nullptr) return AS_NO_MEMORY;
  r->sessionId = 0;
  r->priority = priority;
  r->inClassId = inClassId;
  r->outClassId = outClassId;
  if (volName != nullptr) std::snprintf(r->volName, sizeof r->volName, "%s", volName);
  if (remote != nullptr) {
    r->remoteName = remote->sourceName;
    r->remoteArg1 = remote->kind;
    r->remoteArg2 = 0;
    r->remoteSession = remote->sessionHandle;
  }
  if (!TestMpReq(r)) QueueAndWait(v, r, false);
  int rc = r->result;
  if (inMp != nullptr) *inMp = rc == 0 ? r->inMp : nullptr;
  if (outMp != nullptr) *outMp = rc == 0 ? r->outMp : nullptr;
  FreeRequest(r);
  return rc;
}

int AsTryInputMP(asSession* session, int32_t classId, int) {
  if (session == nullptr) return AS_INTERNAL;
  if (session->inMP != nullptr) {
    OUT_DIAG("Input mount point already acquired.~");
    return AS_INTERNAL;
  }
  TRACE(TR_ASMOUNT, "Trying input MP in class id %d.\n", classId);
  TRACE(TR_ASMOUNT, "Trying input MP for native access\n");
  return TryOne(session, classId, true);
}

int AsTryOutputMP(asSession* session, int32_t classId, int) {
  if (session == nullptr) return AS_INTERNAL;
  if (session->outMP != nullptr) {
    OUT_DIAG("Output mount point already acquired.~");
    return AS_INTERNAL;
  }
  TRACE(TR_ASMOUNT, "Trying output MP in class id %d.\n", classId);
  TRACE(TR_ASMOUNT, "Trying output MP for native access\n");
  return TryOne(session, classId, false);
}

void AsReleaseInputMP(asSession* session) {
  if (session != nullptr) ReleaseOne(session, true);
}

void AsReleaseOutputMP(asSession* session) {
  if (session != nullptr) ReleaseOne(session, false);
}

int AsRetryMP(ssSession* session, asVolDesc* volDesc, int input, int) {
  ssVars* s = as::Ss();
  asVars* v = AsAnchor();
  asSession* a = AsSessionOf(session);
  if (s == nullptr || v == nullptr || s->utilityMode != 0 || a == nullptr || volDesc == nullptr)
    return AS_VOL_NOT_USABLE;
  TRACE(TR_ASMOUNT, "Mount point retry %d due to drive busy\n", volDesc->retryCount);
  const ServerOptions* o = Options();
  const int32_t limit = o != nullptr ? o->driveAcquireRetry : 0;
  const int32_t timeout = o != nullptr && o->mpTimeout > 0 ? o->mpTimeout : 30;
  if (limit != 0 && volDesc->retryCount >= limit) return AS_VOL_NOT_USABLE;
  ++volDesc->retryCount;
  PkTime now{};
  pkGetTime(&now);
  if (volDesc->retryCount == 1) {
    volDesc->retryStart = now;
  } else if (pkSubTime(&now, &volDesc->retryStart) > static_cast<int64_t>(timeout) * 1000) {
    return AS_VOL_NOT_USABLE;
  }
  int priority = session->curTxnDesc != nullptr ? session->curTxnDesc->mpPriority : 1;
  pvrMountDesc*& slot = input != 0 ? a->inMP : a->outMP;
  int32_t& slotClass = input != 0 ? a->inClassId : a->outClassId;
  const bool fromStream = a->streamMP != nullptr;
  int32_t classId = slotClass;
  if (fromStream) {
    if (slot != nullptr) ReleaseOne(a, input != 0);
    slot = a->streamMP;
    slotClass = a->streamClassId;
    classId = a->streamClassId;
  }
  if (slot != nullptr) ReleaseOne(a, input != 0);
  a->streamMP = nullptr;
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  ++v->mpRetrying;
  pkReleaseMutex(m);
  int rc = AS_NO_MP_NOW;
  for (int i = 0; i < kRetryTries; ++i) {
    pkAcquireMutex(m);
    int64_t deadline = pkMonotonicMs() + kRetryWaitMs;
    while (v->agentHalt == 0 && pkMonotonicMs() < deadline)
      pkTimedWaitCondition(&v->threadsDone, m, deadline - pkMonotonicMs());
    bool halting = v->agentHalt != 0;
    pkReleaseMutex(m);
    if (halting) break;
    rc = input != 0 ? AsTryInputMP(a, classId, priority) : AsTryOutputMP(a, classId, priority);
    if (rc == 0) break;
  }
  if (rc == 0 && fromStream) {
    a->streamMP = slot;
    a->streamClassId = slotClass;
    slot = nullptr;
    slotClass = -1;
  }
  pkAcquireMutex(m);
  --v->mpRetrying;
  pkReleaseMutex(m);
  return rc;
}

void asCancelMPReq(ssSession* session) {
  asVars* v = AsAnchor();
  MutexHandle* m = as::Mutex();
  if (v == nullptr || m == nullptr || session == nullptr) return;
  pkAcquireMutex(m);
  for (asMpReq* r = v->mpQueue; r != nullptr; r = r->next) {
    if (r->sessionId != session->SessId) continue;
    TRACE(TR_ASMOUNT, "Cancelling MP for session id %d \n", session->SessId);
    Unlink(v, r);
    r->result = AS_CANCELLED;
    r->done = 1;
    pkSignalCondition(&r->cond);
    break;
  }
  pkReleaseMutex(m);
}

void asNotifyMPAgent() {
  asVars* v = AsAnchor();
  MutexHandle* m = as::Mutex();
  if (v == nullptr || m == nullptr) return;
  pkAcquireMutex(m);
  Wake(v);
  pkReleaseMutex(m);
}

int AsGetMountedDrive(asSession* session, char* libraryName, char* driveName) {
  if (libraryName != nullptr) libraryName[0] = '\0';
  if (driveName != nullptr) driveName[0] = '\0';
  if (session == nullptr) {
    TRACE(TR_ASMOUNT, "Invalid session pointer\n");
    return AS_INTERNAL;
  }
  pvrMountDesc* mp = session->outMP != nullptr ? session->outMP : session->inMP;
  if (mp == nullptr) return 0;
  return as::Device().getMountedDrive(mp, libraryName, driveName);
}

int asForceVolPreempt(const char* volName) {
  asVars* v = AsAnchor();
  MutexHandle* m = as::Mutex();
  if (v == nullptr || m == nullptr) return AS_NOT_ACQUIRED;
  pkAcquireMutex(m);
  asVolDesc* d = AsFindVolByName(volName);
  Preemption p{};
  if (d != nullptr && d->session != nullptr) p = Preemption{d->session->procNum, d->session};
  pkReleaseMutex(m);
  if (p.session == nullptr) return AS_NOT_ACQUIRED;
  if (p.procNum != 0) {
    outMsgf(1441, volName, p.procNum);
    procCancelProcess(p.procNum, "SYSTEM");
  } else {
    smPreemptSession(p.session->owner, volName);
  }
  return 0;
}

int AsMPAgent(void*) {
  asVars* v = AsAnchor();
  MutexHandle* m = as::Mutex();
  if (v == nullptr || m == nullptr) return 0;
  pkAcquireMutex(m);
  while (v->agentHalt == 0) {
    TRACE(TR_ASMOUNT, "Mount point agent active.\n");
    const ServerOptions* o = Options();
    if (o != nullptr && o->searchMpQueue != 0) Pass(v, true);
    Pass(v, false);
    TRACE(TR_ASMOUNT, "Mount point agent waiting.\n");
    while (v->agentWake == 0 && v->agentHalt == 0) pkWaitCondition(&v->agentCond, m);
    v->agentWake = 0;
    if (v->mpRetrying != 0 && v->agentHalt == 0) {
      int64_t deadline = pkMonotonicMs() + kRetryWaitMs;
      while (v->agentHalt == 0 && pkMonotonicMs() < deadline)
        pkTimedWaitCondition(&v->threadsDone, m, deadline - pkMonotonicMs());
    }
  }
  v->agentRunning = 0;
  pkBroadcastCondition(&v->threadsDone);
  pkReleaseMutex(m);
  return 0;
}

namespace as {

void StopThreads() {
  asVars* v = AsAnchor();
  MutexHandle* m = Mutex();
  if (v == nullptr || m == nullptr) return;
  pkAcquireMutex(m);
  v->agentHalt = 1;
  pkBroadcastCondition(&v->agentCond);
  pkBroadcastCondition(&v->threadsDone);
  // Every queued request ends as cancelled.
  while (v->mpQueue != nullptr) {
    asMpReq* r = v->mpQueue;
    v->mpQueue = r->next;
    r->next = nullptr;
    r->result = AS_CANCELLED;
    r->done = 1;
    pkSignalCondition(&r->cond);
  }
  while (v->agentRunning != 0 || v->scratchDelActive != 0) {
    pkBroadcastCondition(&v->threadsDone);
    pkTimedWaitCondition(&v->threadsDone, m, 100);
  }
  pkReleaseMutex(m);
}

}  // namespace as
