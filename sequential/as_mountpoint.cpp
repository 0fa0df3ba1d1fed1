// Mount-point requests: the direct tries and releases of a session's input
// and output mount points, the queue by priority with its agent thread
// "AsMPAgent", preemption of a lower-priority holder, the retry loop after a
// drive was found taken, and cancellation. See sequential/README.md
// ("Mount-point queue").
#include <cstdio>
#include <cstring>

#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tr.h"
#include "sequential/as_int.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"

namespace {

// Obtains mount points for sessions and for the device layer, and gives them back. A request
// normally gets one direct try; if nothing is free at the moment, it is queued and its thread
// sleeps on the request's own condition until the agent, a cancellation or the shutdown sets done.
// The agent walks the queue when agentWake is set, which both queueing a request and releasing a
// session's mount point do. The queue, agentWake, agentHalt and mpRetrying are shared under one
// mutex, and so is a request's done flag once the request is queued.
constexpr int kRetryWaitMs = 15 * 1000;
// With the 15-second wait before each try, twelve tries keep AsRetryMP busy for up to 12 * 15 =
// 180 seconds, plus the time of the tries themselves.
constexpr int kRetryTries = 12;

const ServerOptions* Options() { return optServerOptions(); }

// A device-layer code of a direct try as sequential storage's own.
int Translate(int rc) {
  switch (rc) {
    case 0: return 0;
    // This code and PVR_MP_NO_DRIVE_FREED are translated for direct tries through TryOne; the
    // tries for a request return before translating them and leave the request waiting.
    case PVR_MP_LIMIT_NOW: return AS_NO_MP_NOW;
    case PVR_MP_NEVER: return AS_NO_MP_EVER;
    case PVR_MP_NO_MEMORY: return AS_NO_MEMORY;
    case PVR_MP_INTERNAL: return AS_INTERNAL;
    case PVR_MP_NO_DRIVE_FREED: return AS_RETRY_OTHER_DRIVE;
    case 60: return AS_LIB_UNAVAILABLE;
    // An unknown code becomes AS_INTERNAL, which settles a queued request instead of leaving it to
    // wait.
    default: OUT_DIAG("Unexpected result code (%d) from pvrAcquireMountPoint.~", rc); return AS_INTERNAL;
  }
}

// The path-source descriptor of a request (null for native access).
const PvrRemoteSource* Source(const asMpReq* r, PvrRemoteSource* out) {
  // The result points into the caller's `out`, so that buffer has to live until the device call
  // returns.
  if (r->remoteName == nullptr) return nullptr;
  std::memset(out, 0, sizeof *out);
  std::snprintf(out->sourceName, sizeof out->sourceName, "%s", r->remoteName);
  out->kind = r->remoteArg1;
  out->sessionHandle = r->remoteSession;
  return out;
}

// The path-source descriptor of a session whose data move over a remote
// path (null for native access).
const PvrRemoteSource* SessionSource(const ssSession* s, PvrRemoteSource* out) {
  if (s == nullptr || s->remoteAccess == 0) return nullptr;
  std::memset(out, 0, sizeof *out);
  std::snprintf(out->sourceName, sizeof out->sourceName, "%s", s->remoteSrcName);
  out->kind = s->remoteType;
  return out;
}

// A request names its classes either in inClassId and outClassId or in swClasses; one non-null
// record makes it the second kind.
bool IsSwRequest(const asMpReq* r) {
  for (void* c : r->swClasses)
    if (c != nullptr) return true;
  return false;
}

// Gives back the handles a class record holds and clears them.
void GiveBackClass(ssSWClass* c) {
  // Walks the whole handle array rather than count entries, and nulls what it released, so a
  // second call on the same record releases nothing twice.
  for (pvrMountDesc*& mp : c->mp)
    if (mp != nullptr) {
      as::Device().releaseMountPoint(c->classId, mp);
      mp = nullptr;
    }
}

// One try of a simultaneous-write request: every class's mount points in
// one call each; a class that cannot have its mount points now gives back
// what the classes before it got. True when settled.
bool TestSwMpReq(asMpReq* r) {
  int rc = 0;
  int failed = -1;
  // The request gets its mount points in all classes or keeps none. If class 0 is granted and
  // class 1 answers PVR_MP_LIMIT_NOW, failed is 1, class 0 goes back and the request waits
  // empty-handed; holding class 0 meanwhile could block another request that needs it.
  for (int k = 0; k < AS_SW_CLASSES; ++k) {
    auto* c = static_cast<ssSWClass*>(r->swClasses[k]);
    if (c == nullptr || c->classId == -1 || c->count <= 0) continue;
    TRACE(TR_ASMOUNT, "Getting multiple mounts points for SW.\n");
    // AssignSwMps applies the same cap; the two have to agree, or it would miscount the granted
    // handles.
    const int count = c->count > AS_SW_CLASSES ? AS_SW_CLASSES : c->count;
    rc = as::Device().acquireMountPoint(c->classId, count, MPUSE_BITFILE, c->mp, nullptr);
    if (rc != 0) {
      TRACE(TR_ASMOUNT, "MP request in device class %s for %d mount points failed with rc %d.\n", c->className, count,
            rc);
      for (pvrMountDesc*& mp : c->mp) mp = nullptr;
      failed = k;
      break;
    }
  }
  if (failed >= 0)
    for (int k = 0; k < failed; ++k)
      if (auto* c = static_cast<ssSWClass*>(r->swClasses[k])) GiveBackClass(c);
  // A lack of free mount points or drives leaves the request open for a later try; other codes
  // settle it. If every record was skipped, rc is still 0 and the request settles as granted.
  bool settled = !(rc == PVR_MP_LIMIT_NOW || rc == PVR_MP_NO_DRIVE_FREED);
  TRACE(TR_ASMOUNT, "Simultaneous write mp request was %s with rc %d.\n", settled ? "Completed" : "Not completed", rc);
  if (!settled) return false;
  r->result = Translate(rc);
  r->done = 1;
  return true;
}

// One try of a queued request: true when it is settled (granted or failed).
bool TestMpReq(asMpReq* r) {
  const AsDeviceVector& dev = as::Device();
  // Without a single class this is a simultaneous-write request or an empty one. The empty one
  // fails at once, since no later try could grant it.
  if (r->inClassId == -1 && r->outClassId == -1) {
    if (IsSwRequest(r)) return TestSwMpReq(r);
    r->result = AS_INTERNAL;
    r->done = 1;
    return true;
  }
  int rc = 0;
  PvrRemoteSource source{};
  // Two mount points of one class are asked for in one call, so the request takes both handles or
  // neither.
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
      // A failed output try gives the input mount point back, so a queued request holds nothing
      // that another may be waiting for.
      if (rc != 0 && r->inMp != nullptr) {
        dev.releaseMountPoint(r->inClassId, r->inMp);
        r->inMp = nullptr;
      }
    }
  }
  TRACE(TR_ASMOUNT, "Result %d for MP request.\n", rc);
  // Returning with result and done untouched keeps the request in the queue, or sends a first try
  // there.
  if (rc == PVR_MP_LIMIT_NOW || rc == PVR_MP_NO_DRIVE_FREED) return false;
  r->result = Translate(rc);
  r->done = 1;
  return true;
}

// Keeps the queue in ascending order of the priority number; the caller holds the mutex. Equal
// numbers are passed over, so requests of one priority stay in order of arrival: a new 3 in a
// queue of 1, 3, 5 lands between 3 and 5. toHead skips the comparison.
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

// Walks the links themselves, so removing the head needs no special case; a request that is not
// queued is left alone.
void Unlink(asVars* v, asMpReq* r) {
  for (asMpReq** at = &v->mpQueue; *at != nullptr; at = &(*at)->next)
    if (*at == r) {
      *at = r->next;
      r->next = nullptr;
      return;
    }
}

// The caller holds the mutex. The agent tests the flag before it sleeps, so a wake sent while it
// is not waiting on agentCond is not lost.
void Wake(asVars* v) {
  v->agentWake = 1;
  pkSignalCondition(&v->agentCond);
}

// One pass over the queue (mutex held); `mountedOnly` serves only requests
// whose volume is mounted in their input class.
void Pass(asVars* v, bool mountedOnly) {
  for (asMpReq* r = v->mpQueue; r != nullptr;) {
    // Read first because Unlink clears r->next. The signalled thread will free its request, but it
    // needs the mutex to leave its wait, so r stays valid during this pass.
    asMpReq* next = r->next;
    // The walk goes on past a request that cannot be served, so one waiting for a full class does
    // not hold up requests for other classes.
    bool eligible = !mountedOnly || (r->volName[0] != '\0' && r->inClassId != -1 &&
                                     as::Device().testVolumeMounted(r->volName, nullptr, r->inClassId) != 0);
    if (eligible && TestMpReq(r)) {
      Unlink(v, r);
      pkSignalCondition(&r->cond);
    }
    r = next;
  }
}

// What is kept of a holder after the mutex is released: a nonzero procNum leads to cancelling the
// process, zero to preempting the session.
struct Preemption {
  int32_t procNum;
  ssSession* session;
};

// Whether a holder may be preempted for the request (mutex held).
bool TestMpPreemption(asVars* v, const asMpReq* r, Preemption* out) {
  // Equal sides mean two classes or none, as in a simultaneous-write request, and such requests
  // preempt nobody. Input class 4 with output -1 passes, and classId becomes 4.
  if ((r->inClassId == -1) == (r->outClassId == -1)) return false;
  int32_t classId = r->inClassId != -1 ? r->inClassId : r->outClassId;
  int holderPriority = 0;
  pvrMountDesc* mp = nullptr;
  if (as::Device().getLowestPriorityMp(classId, &holderPriority, &mp) != 0 || mp == nullptr) return false;
  if (AsRoadTestPreemption(r->priority, holderPriority) != 1) return false;
  // The device layer names the holder by its mount handle; this list leads from the handle to a
  // session. A mount point without an open volume that belongs to a session is not preempted.
  for (asVolDesc* d = v->acquiredVols; d != nullptr; d = d->acqNext)
    if (d->mpHandle == mp && d->open != 0 && d->session != nullptr) {
      out->procNum = d->session->procNum;
      out->session = d->session;
      return true;
    }
  return false;
}

// QueueAndWait calls this after giving up the mutex, so neither the process cancellation nor the
// session preemption runs under it.
void Preempt(const Preemption& p, const char* volName) {
  if (p.procNum != 0) {
    outMsgf(1440, p.procNum);
    procCancelProcess(p.procNum, "SYSTEM");
  } else {
    smPreemptSession(p.session->owner, volName);
  }
}

// The wait events of a request (code 1 when it starts waiting, 2 when the
// wait ended); none for the device layer's own requests.
struct WaitEvents {
  // Left null, as in the default argument of QueueAndWait, it switches both events off.
  void (*send)(const WaitEvents& events, int code) = nullptr;
  ssSession* session = nullptr;
  int32_t kind = 0;  // 1 input only, 2 output only, 3 both
  const char* inName = nullptr;
  const char* outName = nullptr;
};

void SendMpEvents(const WaitEvents& e, int code) {
  AsStoreSendMpEvent(e.session, code, e.kind, e.inName, e.outName, 0);
}

// Queues a request that its first try did not settle and waits until it is
// (caller does not hold the mutex).
void QueueAndWait(asVars* v, asMpReq* r, bool toHead, const WaitEvents& events = WaitEvents{}) {
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  Preemption p{};
  bool preempt = TestMpPreemption(v, r, &p);
  Insert(v, r, toHead);
  // A mount point may have come free between the failed first try and the insertion; the wake gets
  // the request tried again even if no further release follows.
  Wake(v);
  pkReleaseMutex(m);
  if (events.send != nullptr) events.send(events, 1);
  // The request is queued by now, so the mount point the holder gives up finds it waiting.
  if (preempt) Preempt(p, r->volName[0] != '\0' ? r->volName : nullptr);
  // done is tested under the mutex before the first sleep, so a request settled during the event
  // or the preemption is noticed without a signal.
  pkAcquireMutex(m);
  while (r->done == 0) pkWaitCondition(&r->cond, m);
  pkReleaseMutex(m);
  if (events.send != nullptr) events.send(events, 2);
}

// After an output mount point was granted upon a wait, the collocation
// include list of the transaction part may have grown meanwhile (other
// sessions stored into the pool): it is asked again of the bitfile layer.
// A refresh that fails leaves the list as it was. 0, or 267 for a list
// whose count names entries it does not have.
int RefreshInclude(asXferDesc* d, asTxnDesc* t, int32_t poolId) {
  if (d == nullptr || t == nullptr) return 0;
  // A count of 2 without a list is refused, while a count of 0 or 1 without one passes.
  if (t->inclVolCount > 1 && t->inclVolList == nullptr) {
    OUT_DIAG("Invalid mount point request.~");
    return AS_INTERNAL;
  }
  int32_t* list = nullptr;
  int32_t count = 0;
  int rc = AsRoadRefreshIncludeList(d->txn, &list, &count, poolId);
  if (rc != 0) {
    TRACE(TR_ASMOUNT, "Include list of pool %d not refreshed (rc %d).\n", poolId, rc);
    // A failed call may still have allocated a list, and freeing it is up to this function on both
    // paths.
    if (list != nullptr) PK_FREE(list);
    return 0;
  }
  rc = as::InstallInclude(t, list, count);
  if (list != nullptr) PK_FREE(list);
  return rc;
}

asMpReq* NewRequest() {
  auto* r = static_cast<asMpReq*>(PK_ALLOC(sizeof(asMpReq)));
  if (r == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "asMpReq", static_cast<int>(sizeof(asMpReq)));
    return nullptr;
  }
  std::memset(r, 0, sizeof *r);
  // The zeroed ids would pass for class 0 in the tries, where -1 is the mark for no class.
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
  PvrRemoteSource source{};
  int rc = as::Device().acquireMountPoint(classId, 1, MPUSE_BITFILE, &mp, SessionSource(a->owner, &source));
  rc = Translate(rc);
  // The session's fields change on success alone, so a failed try leaves its slot as it was.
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

// Handle and class id are references into the session, so clearing them empties its slot. Call
// this without the mutex, because asNotifyMPAgent takes it to wake the agent for the queued
// requests.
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

// Returns the request's result, which is AS_CANCELLED if asCancelMPReq or StopThreads ended the
// wait. On success the handles pass to the session, which gives them back through AsReleaseInputMP
// and AsReleaseOutputMP.
int AsWaitMP(ssSession* session, int priority, int32_t inClassId, const char* inClassName, const char* volName,
             int32_t outClassId, const char* outClassName, int toHead, int32_t volId) {
  asSession* a = AsSessionOf(session);
  asVars* v = AsAnchor();
  if (a == nullptr || v == nullptr) {
    OUT_DIAG("Invalid mount point request.~");
    return AS_INTERNAL;
  }
  // A session that waits while holding a mount point could block the very request it is waiting
  // behind, so it must come with both slots empty.
  if (a->inMP != nullptr || a->outMP != nullptr) {
    OUT_DIAG("Mount point deadlock possible.~");
    return AS_INTERNAL;
  }
  if (inClassId == -1 && outClassId == -1) {
    OUT_DIAG("Invalid mount point request.~");
    return AS_INTERNAL;
  }
  // With a limit of 1 in the class of the stream's own mount point, the session would be waiting
  // for itself. With a limit of 2, or when the limit cannot be read, the request goes ahead.
  if (a->streamMP != nullptr && (a->streamClassId == inClassId || a->streamClassId == outClassId)) {
    int32_t limit = 0;
    if (AsStoreGetMountLimit(a->streamClassId, &limit, nullptr) == 0 && limit <= 1) {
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
  asXferDesc* d = session->curTxnDesc;
  if (d != nullptr && (d->transferType == 5 || d->transferType == 6) && session->remoteAccess != 0) {
    // The name is borrowed from the session, which works because this thread stays here until the
    // request is freed.
    r->remoteName = session->remoteSrcName;
    r->remoteArg1 = session->remoteType;
    r->remoteArg2 = session->remoteSrcType;
  }
  bool waited = false;
  // toHead skips the direct try, so such a request goes through the agent even if a mount point is
  // free.
  if (toHead != 0 || !TestMpReq(r)) {
    WaitEvents events;
    events.send = SendMpEvents;
    events.session = session;
    events.kind = inClassId != -1 && outClassId != -1 ? 3 : inClassId != -1 ? 1 : 2;
    events.inName = inClassName;
    events.outName = outClassName;
    QueueAndWait(v, r, toHead != 0, events);
    waited = true;
  }
  int rc = r->result;
  if (rc == 0) {
    if (r->inMp != nullptr) {
      a->inMP = r->inMp;
      a->inClassId = inClassId;
    }
    if (r->outMp != nullptr) {
      a->outMP = r->outMp;
      a->outClassId = outClassId;
      if (waited && d != nullptr) {
        ssPoolDesc* pool = as::DestinationPool(d, 0);
        if (pool != nullptr) rc = RefreshInclude(d, as::TxnPart(d, false), pool->poolId);
      }
    }
  }
  FreeRequest(r);
  return rc;
}

namespace {

// The asSession of destination i of a simultaneous-write session.
asSession* DestPart(ssSession* s, int i) {
  return i == 0 ? AsSessionOf(s) : static_cast<asSession*>(s->sinkAsSessions[i]);
}

// Hands the granted mount points of every class to the destinations of
// that class that hold no output mount point (primary first); handles
// left over, or missing, are an internal error (and go back).
int AssignSwMps(ssSession* s, asMpReq* r) {
  asXferDesc* d = s->curTxnDesc;
  const int n = as::DestCount(s);
  int rc = 0;
  for (int k = 0; k < AS_SW_CLASSES; ++k) {
    auto* c = static_cast<ssSWClass*>(r->swClasses[k]);
    if (c == nullptr || c->classId == -1 || c->count <= 0) continue;
    int left = c->count > AS_SW_CLASSES ? AS_SW_CLASSES : c->count;
    for (int i = 0; i < n && rc == 0; ++i) {
      asSession* a = DestPart(s, i);
      char name[AS_CLASS_NAME_SIZE];
      if (a == nullptr || a->outMP != nullptr || as::DestClass(d, i, name) != c->classId) continue;
      if (left == 0) {
        TRACE(TR_ASMOUNT, "Count of mount points for device class %sunexpectedly reached 0.\n", c->className);
        OUT_DIAG("Count of mount points for device class %sunexpectedly reached 0.~", c->className);
        rc = AS_INTERNAL;
        break;
      }
      // Handles are taken from the end: with a count of 2 the first matching destination gets
      // mp[1], the second mp[0], and a third finds left at 0 and causes the internal error.
      --left;
      a->outMP = c->mp[left];
      a->outClassId = c->classId;
      c->mp[left] = nullptr;
    }
    if (rc == 0 && left != 0) {
      TRACE(TR_ASMOUNT, "%d mount points for device class %s were not used.\n", left, c->className);
      OUT_DIAG("%d mount points for device class %s were not used.~", left, c->className);
      rc = AS_INTERNAL;
    }
    // Reached after an error too: the inner loop no longer runs once rc is set, so the later
    // classes come here with their handles in place and give them back.
    GiveBackClass(c);
  }
  return rc;
}

void SendSwEvents(ssSession* s, int code) {
  const int n = as::DestCount(s);
  for (int i = 0; i < n; ++i) {
    char name[AS_CLASS_NAME_SIZE];
    const int32_t cls = as::DestClass(s->curTxnDesc, i, name);
    if (cls > 0) AsStoreSendMpEvent(s, code, 2, nullptr, name, i);
  }
}

// Gives up a destination's current output volume when no segment was
// allocated on it, then its output mount point: false when the volume is
// still in use (its mount point stays).
bool ReleaseDestination(ssSession* s, asSession* a, int index) {
  if (a->outVol != nullptr && a->outVol->allocated == 0) {
    asVolDesc* v = a->outVol;
    // The name is copied while the descriptor is still held, because it is not read again after
    // AsReleaseVol. The mount point goes back last, once the volume on it has been closed.
    a->outVol = nullptr;
    char name[AS_VOL_NAME_SIZE];
    std::snprintf(name, sizeof name, "%s", v->volName);
    AsCloseVol(v);
    AsReleaseVol(v, 0);
    AsStoreSendVolEvent(s, 23, name, index);
  }
  if (a->outVol != nullptr) {
    TRACE(TR_ASMOUNT, "The output MP in class id %d was not released.\n", a->outClassId);
    return false;
  }
  if (a->outMP != nullptr) {
    TRACE(TR_ASMOUNT, "Releasing output MP in class id %d.\n", a->outClassId);
    AsReleaseOutputMP(a);
  }
  return true;
}

}  // namespace

int AsSWWaitMP(ssSession* session, int priority) {
  asVars* v = AsAnchor();
  bool valid = v != nullptr && session != nullptr && session->curTxnDesc != nullptr;
  bool anyClass = false;
  if (valid)
    for (void* c : session->swClasses)
      anyClass = anyClass || (c != nullptr && static_cast<ssSWClass*>(c)->classId != -1);
  if (!valid || !anyClass) {
    OUT_DIAG("Invalid mount point request.~");
    return AS_INTERNAL;
  }
  asMpReq* r = NewRequest();
  if (r == nullptr) return AS_NO_MEMORY;
  r->sessionId = session->SessId;
  r->priority = priority;
  r->owner = AsSessionOf(session);
  // The request shares the session's class records, so granted handles land there and AssignSwMps
  // moves them on to the destinations.
  for (int k = 0; k < AS_SW_CLASSES; ++k) r->swClasses[k] = session->swClasses[k];
  bool waited = false;
  if (!TestSwMpReq(r)) {
    TRACE(TR_ASMOUNT, "Requestor must wait.\n");
    WaitEvents events;
    events.send = [](const WaitEvents& e, int code) { SendSwEvents(e.session, code); };
    events.session = session;
    QueueAndWait(v, r, false, events);
    waited = true;
  }
  int rc = r->result;
  // Has to come before FreeRequest, as it reaches the class records through the request.
  if (rc == 0) rc = AssignSwMps(session, r);
  FreeRequest(r);
  if (rc == 0 && waited && session->curTxnDesc != nullptr) {
    asXferDesc* d = session->curTxnDesc;
    const int n = as::DestCount(session);
    for (int i = 0; i < n && rc == 0; ++i) {
      asTxnDesc* t = i == 0 ? as::TxnPart(d, false) : static_cast<asTxnDesc*>(d->sinkAttrAsTxn[i]);
      const int32_t poolId = i == 0 ? (as::DestinationPool(d, 0) != nullptr ? as::DestinationPool(d, 0)->poolId : 0)
                                    : d->sinkAttrPoolIds[i];
      rc = RefreshInclude(d, t, poolId);
    }
  }
  return rc;
}

// Answers 1 when no destination had to keep its volume, or when simultaneous write is off, and 0
// otherwise. keepMP spares the primary destination unless force is set; the other destinations
// heed neither.
int AsSWReleaseVolsMPs(ssSession* session, int force) {
  if (session == nullptr || session->swEnabled == 0) return 1;
  bool all = true;
  char name[AS_CLASS_NAME_SIZE];
  asSession* primary = AsSessionOf(session);
  if (primary != nullptr && as::DestClass(session->curTxnDesc, 0, name) > 0 && (force != 0 || session->keepMP == 0))
    all = ReleaseDestination(session, primary, 0) && all;
  const int n = as::DestCount(session);
  // The call stands to the left of &&, so one destination's refusal does not keep the later ones
  // from being released.
  for (int i = 1; i < n; ++i)
    if (asSession* a = DestPart(session, i)) all = ReleaseDestination(session, a, i) && all;
  return all ? 1 : 0;
}

// Serves a caller without a session, so no wait events are sent. Both class ids at -1 give
// AS_INTERNAL. A caller that names a class must pass the matching output pointer, since the handle
// is handed over nowhere else.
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

// Makes one direct try and does not queue: a full class comes back as AS_NO_MP_NOW. The last
// argument is unused.
int AsTryInputMP(asSession* session, int32_t classId, int) {
  if (session == nullptr) return AS_INTERNAL;
  if (session->inMP != nullptr) {
    OUT_DIAG("Input mount point already acquired.~");
    return AS_INTERNAL;
  }
  TRACE(TR_ASMOUNT, "Trying input MP in class id %d.\n", classId);
  if (session->owner != nullptr && session->owner->remoteAccess != 0)
    TRACE(TR_ASMOUNT, "Trying input MP for remote access\n");
  else
    TRACE(TR_ASMOUNT, "Trying input MP for native access\n");
  return TryOne(session, classId, true);
}

int AsTryOutputMP(asSession* session, int32_t classId, int) {
  if (session == nullptr) return AS_INTERNAL;
  // Keeps TryOne from overwriting a handle that still has to be released.
  if (session->outMP != nullptr) {
    OUT_DIAG("Output mount point already acquired.~");
    return AS_INTERNAL;
  }
  TRACE(TR_ASMOUNT, "Trying output MP in class id %d.\n", classId);
  if (session->owner != nullptr && session->owner->remoteAccess != 0)
    TRACE(TR_ASMOUNT, "Trying output MP for remote access\n");
  else
    TRACE(TR_ASMOUNT, "Trying output MP for native access\n");
  return TryOne(session, classId, false);
}

void AsReleaseInputMP(asSession* session) {
  if (session != nullptr) ReleaseOne(session, true);
}

void AsReleaseOutputMP(asSession* session) {
  if (session != nullptr) ReleaseOne(session, false);
}

// Gives up the held mount point and tries for another in the same class. The volume descriptor
// carries the count and the start time from call to call, so the limits cover the whole series of
// retries. It sleeps and takes the mutex itself, so call it without the mutex.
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
  // A limit of 0 means none. With a limit of 3, the calls that find retryCount at 0, 1 and 2 go
  // on, and the one that finds 3 is refused.
  if (limit != 0 && volDesc->retryCount >= limit) return AS_VOL_NOT_USABLE;
  ++volDesc->retryCount;
  PkTime now{};
  pkGetTime(&now);
  // The first retry starts the clock and later ones are measured from it. The default timeout of
  // 30 gives a bound of 30 * 1000 = 30000; the cast makes the product 64-bit.
  if (volDesc->retryCount == 1) {
    volDesc->retryStart = now;
  } else if (pkSubTime(&now, &volDesc->retryStart) > static_cast<int64_t>(timeout) * 1000) {
    return AS_VOL_NOT_USABLE;
  }
  int priority = session->curTxnDesc != nullptr ? session->curTxnDesc->mpPriority : 1;
  pvrMountDesc*& slot = input != 0 ? a->inMP : a->outMP;
  int32_t& slotClass = input != 0 ? a->inClassId : a->outClassId;
  const bool fromStream = a->streamMP != nullptr;
  // Copied now because ReleaseOne sets the slot's class id to -1.
  int32_t classId = slotClass;
  // ReleaseOne knows the input and output slots alone, so a stream's mount point is moved into the
  // slot for its release, after the slot's former handle has gone back.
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
  // While this is nonzero, AsMPAgent holds off before its next pass, so the decrement at the end
  // must be reached on every path from here.
  ++v->mpRetrying;
  pkReleaseMutex(m);
  int rc = AS_NO_MP_NOW;
  for (int i = 0; i < kRetryTries; ++i) {
    pkAcquireMutex(m);
    int64_t deadline = pkMonotonicMs() + kRetryWaitMs;
    // Other events broadcast threadsDone too, so the wait resumes until the halt flag is set or
    // the 15 seconds are over.
    while (v->agentHalt == 0 && pkMonotonicMs() < deadline)
      pkTimedWaitCondition(&v->threadsDone, m, deadline - pkMonotonicMs());
    bool halting = v->agentHalt != 0;
    pkReleaseMutex(m);
    if (halting) break;
    // A failure of whatever kind leads to the next try, and the last code is returned. A shutdown
    // before the first try leaves AS_NO_MP_NOW.
    rc = input != 0 ? AsTryInputMP(a, classId, priority) : AsTryOutputMP(a, classId, priority);
    if (rc == 0) break;
  }
  // The try filled the ordinary slot; a stream's handle moves back to streamMP and the slot is
  // cleared, so the handle is recorded in one place.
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
  // A request that was already granted has left the queue and is not found here. The waiting
  // thread, not this one, frees the cancelled request.
  for (asMpReq* r = v->mpQueue; r != nullptr; r = r->next) {
    if (r->sessionId != session->SessId) continue;
    TRACE(TR_ASMOUNT, "Cancelling MP for session id %d \n", session->SessId);
    Unlink(v, r);
    r->result = AS_CANCELLED;
    r->done = 1;
    pkSignalCondition(&r->cond);
    // Unlink has cleared r->next, so the walk ends here; one call cancels one request.
    break;
  }
  pkReleaseMutex(m);
}

void asCancelInputMountWait(ssSession* session, const char* name) {
  asSession* a = AsSessionOf(session);
  MutexHandle* m = as::Mutex();
  if (a == nullptr || m == nullptr) return;
  pkAcquireMutex(m);
  if (a->inMP != nullptr) as::Device().cancelMountWait(a->inMP, name);
  pkReleaseMutex(m);
}

void asCancelOutputMountWait(ssSession* session, const char* name) {
  asSession* a = AsSessionOf(session);
  MutexHandle* m = as::Mutex();
  if (a == nullptr || m == nullptr) return;
  pkAcquireMutex(m);
  if (a->outMP != nullptr) as::Device().cancelMountWait(a->outMP, name);
  if (session->swEnabled != 0) {
    const int n = as::DestCount(session);
    for (int i = 1; i < n; ++i)
      if (auto* c = static_cast<asSession*>(session->sinkAsSessions[i]); c != nullptr && c->outMP != nullptr)
        as::Device().cancelMountWait(c->outMP, name);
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
  // The output mount point is preferred if both are held. With neither, the answer is 0 and the
  // names stay empty.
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
  // Noted under the mutex and acted on after its release. Unlike TestMpPreemption, no priorities
  // are compared.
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
    // With searchMpQueue set, requests whose input volume is already mounted are tried ahead of
    // the queue order; the second pass then takes the rest by position.
    if (o != nullptr && o->searchMpQueue != 0) Pass(v, true);
    Pass(v, false);
    TRACE(TR_ASMOUNT, "Mount point agent waiting.\n");
    while (v->agentWake == 0 && v->agentHalt == 0) pkWaitCondition(&v->agentCond, m);
    // Cleared ahead of the hold-off and the next pass, so a wake that arrives during the hold-off
    // sets it again and brings one more pass.
    v->agentWake = 0;
    // The hold-off lasts as long as one wait in AsRetryMP, and the halt alone ends it early.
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
  // Set before both broadcasts, since the agent and the retry loops test it on waking. They sleep
  // on two different conditions, so both are needed.
  v->agentHalt = 1;
  pkBroadcastCondition(&v->agentCond);
  pkBroadcastCondition(&v->threadsDone);
  // Every queued request ends as cancelled.
  while (v->mpQueue != nullptr) {
    asMpReq* r = v->mpQueue;
    // The requests belong to their waiting threads, which free them; here they are just taken off
    // the queue and settled.
    v->mpQueue = r->next;
    r->next = nullptr;
    r->result = AS_CANCELLED;
    r->done = 1;
    pkSignalCondition(&r->cond);
  }
  // The broadcast is repeated after each short wait, so a thread that was not yet sleeping at the
  // first one is reached by a later one.
  while (v->agentRunning != 0 || v->scratchDelActive != 0) {
    pkBroadcastCondition(&v->threadsDone);
    pkTimedWaitCondition(&v->threadsDone, m, 100);
  }
  pkReleaseMutex(m);
}

}  // namespace as
