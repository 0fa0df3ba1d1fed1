// SHOW output of sequential storage: acquired and mounted volumes, the
// mount-point queue, the scratch-volume error list, the sequential parts of
// a session and a pool, and the volumes of a failing thread for the
// error-context report.
#include <cstdio>
#include <cstring>

#include "kernel/opt.h"
#include "kernel/out.h"
#include "sequential/as_int.h"
#include "sequential/as_admin.h"

namespace {

// Any nonzero flag prints as "True", so a flag holding 2 reads the same as one holding 1.
const char* TF(int flag) { return flag != 0 ? "True" : "False"; }

// The mutex is held by the caller.
bool AnyOpen(asVars* v, int threadId, bool byThread) {
  // With byThread false the thread test is skipped and threadId is ignored, which is why
  // asShowMountedVols can pass 0 for it.
  for (asVolDesc* d = v->acquiredVols; d != nullptr; d = d->acqNext)
    if (d->open && (!byThread || d->threadId == threadId)) return true;
  return false;
}

}  // namespace

// Codes 1 and 11 share one label, so the output cannot tell them apart. An unlisted code prints
// "?" instead of failing the whole SHOW.
const char* WhichUse(int use) {
  if (use == 1 || use == 11) return "Bitfile";
  if (use == 4) return "Export";
  return "?";
}

const char* WhichReuse(int reuse) {
  if (reuse == AS_REUSE_KEEP) return "Keep";
  if (reuse == AS_REUSE_REMOVE) return "Remove";
  return "?";
}

// Takes no lock itself, although it reads the descriptor and follows d->session, so the callers
// here hold as::Mutex() around it. A volume without a session prints SessId=-1, and a null prefix
// prints as nothing. The arguments must stay in step with the format string: each added field
// needs its conversion and its value at the same position.
void ShowVol(OutputStream* out, const asVolDesc* d, const char* prefix) {
  outPrintf(out,
            "%sVolume %s(%d) --> SessId=%d, Mode=%s, Use=%s, ClassId=%d, ClassName=%s, IsScratch=%s, VolSeqNum=%d, "
            "Pool=%s(%d), Allocated=%s, NextSeqNum=%d, PosUncertain=%s, Open=%s, OpenInProg=%s, MountMode=%s, "
            "Reuse=%s, IsFirstMount=%s, IsEmpty=%s, IsNewScratch=%s, PreemptAccess=%s, Waiters=%d, TwoSided=%s, "
            "SideSeqNum=%d~~",
            prefix != nullptr ? prefix : "", d->volName, d->volId, d->session != nullptr ? d->session->SessId : -1,
            d->mode == 1 ? "Output" : "Input", WhichUse(d->use), d->classId, d->className, TF(d->isScratch),
            d->volSeqNum, d->poolName, d->poolId, TF(d->allocated), d->nextSeqNum, TF(d->posUncertain), TF(d->open),
            TF(d->openInProgress), d->mountMode == 1 ? "Read/Write" : "Read-only", WhichReuse(d->reuse),
            TF(d->isFirstMount), TF(d->isEmpty), TF(d->isNewScratch), TF(d->preemptAccess), d->waiters,
            TF(d->twoSided), d->sideSeqNum);
}

// The caller holds the storage-services mutex.
void ShowMpReq(OutputStream* out, const asMpReq* r) {
  // Sixteen bytes hold the longest 32-bit value, "-2147483648", which takes 11 characters and a
  // terminator.
  char in[16], outClass[16];
  if (r->inClassId == -1) std::snprintf(in, sizeof in, "Null");
  else std::snprintf(in, sizeof in, "%d", r->inClassId);
  if (r->outClassId == -1) std::snprintf(outClass, sizeof outClass, "Null");
  else std::snprintf(outClass, sizeof outClass, "%d", r->outClassId);
  // Both values stay 0 unless the request names a volume that AsFindVolByName finds, and zero then
  // selects the short form of the line below.
  int requeued = 0, seconds = 0;
  if (r->volName[0] != '\0') {
    if (const asVolDesc* d = AsFindVolByName(r->volName)) {
      requeued = d->retryCount;
      PkTime now{};
      pkGetTime(&now);
      // The difference is divided by 1000 to give whole seconds, dropping the remainder: 12500
      // prints as 12.
      seconds = pkSubTime(&now, &d->retryStart) / 1000;
    }
  }
  // A volume that was found but has a retryCount of 0 also takes the short form, so its computed
  // time is not printed.
  if (requeued > 0)
    outPrintf(out, "Priority %d --> Sessid=%d, InClassId=%s, OutClassId=%s, Requeued=%d, Time queued=%d seconds.~",
              r->priority, r->sessionId, in, outClass, requeued, seconds);
  else
    outPrintf(out, "Priority %d --> Sessid=%d, InClassId=%s, OutClassId=%s.~", r->priority, r->sessionId, in,
              outClass);
  // Tracks whether an entry was printed, to place commas and the closing full stop. With class 5
  // in slot 0 and class 7 in slot 1 the output is "SWClassId[0]=5 ,SWClassId[1]=7 ." and with no
  // usable slot nothing is printed.
  bool any = false;
  for (int i = 0; i < AS_SW_CLASSES; ++i) {
    const auto* c = static_cast<const ssSWClass*>(r->swClasses[i]);
    if (c == nullptr) continue;
    if (c->classId != -1) {
      outPrintf(out, "%sSWClassId[%d]=%d ", any ? "," : "", i, c->classId);
      any = true;
    }
  }
  if (any) outPrintf(out, ".~");
}

// A null anchor gives the same message as an empty list and returns before the mutex is touched.
// Otherwise the mutex is held for the whole walk, output included, so the list cannot change under
// the loop for code that honours the lock.
void asShowAcquiredVols(OutputStream* out) {
  asVars* v = AsAnchor();
  if (v == nullptr) {
    outPrintf(out, "~No acquired removable volumes.~~");
    return;
  }
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  if (v->acquiredVols == nullptr) {
    outPrintf(out, "~No acquired removable volumes.~~");
  } else {
    outPrintf(out, "~Acquired removable volumes:~~");
    for (asVolDesc* d = v->acquiredVols; d != nullptr; d = d->acqNext) ShowVol(out, d, "");
  }
  pkReleaseMutex(m);
}

void asShowMountedVols(OutputStream* out) {
  asVars* v = AsAnchor();
  if (v == nullptr) {
    outPrintf(out, "~No mounted (or mount in progress) volumes.~~");
    return;
  }
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  // The first pass picks the heading, the second prints. Both run under one hold of the mutex, so
  // the heading cannot disagree with the volumes listed after it.
  if (!AnyOpen(v, 0, false)) {
    outPrintf(out, "~No mounted (or mount in progress) volumes.~~");
  } else {
    outPrintf(out, "~Mounted (or mount in progress) volumes:~~");
    for (asVolDesc* d = v->acquiredVols; d != nullptr; d = d->acqNext)
      if (d->open) ShowVol(out, d, "");
  }
  pkReleaseMutex(m);
}

void asShowMountQueues(OutputStream* out) {
  asVars* v = AsAnchor();
  if (v == nullptr) {
    outPrintf(out, "~Mount point queue empty.~~");
    return;
  }
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  if (v->mpQueue == nullptr) {
    outPrintf(out, "~Mount point queue empty.~~");
  } else {
    outPrintf(out, "~Mount Point Queue:~~");
    // Requests print in queue order from the head. ShowMpReq also looks up volume descriptors, so
    // the mutex must stay held until the loop ends.
    for (asMpReq* r = v->mpQueue; r != nullptr; r = r->next) ShowMpReq(out, r);
  }
  pkReleaseMutex(m);
}

// A volId of 0 only lists. Any other value first removes the matching entry and then lists what
// remains, so this SHOW can change state. The list has its own mutex, separate from the one
// guarding the volumes.
void asShowScratchVolError(OutputStream* out, int32_t volId) {
  const ServerOptions* o = optServerOptions();
  outPrintf(out, "Scratch Volume Error List\n");
  outPrintf(out, "Max %d errors allowed\n\n", o != nullptr ? o->scratchVolError : 0);
  // Before sequential storage starts the list is empty.
  asVars* v = AsAnchor();
  if (v != nullptr) pkAcquireMutex(&v->errListMutex);
  // The head is read only after the mutex is taken. With a null anchor it stays null, so the
  // search finds nothing and the unlinking code, which dereferences v, is not reached.
  asVolErrList* head = v != nullptr ? v->scratchErrList : nullptr;
  if (volId != 0) {
    outPrintf(out, "Removing volId %d\n", volId);
    asVolErrList* e = head;
    while (e != nullptr && e->volId != volId) e = e->next;
    if (e == nullptr) {
      outPrintf(out, "Didn't find entry %d\n", volId);
    } else {
      // An entry without a predecessor is the head, so the anchor itself must move. Removing 7
      // from 7, 9, 12 makes scratchErrList point to 9, whose prev becomes null.
      if (e->prev != nullptr) e->prev->next = e->next;
      else v->scratchErrList = e->next;
      if (e->next != nullptr) e->next->prev = e->prev;
      PK_FREE(e);
      // The local head may still point to the entry just freed, so it is read again before the
      // listing loop uses it.
      head = v->scratchErrList;
    }
  }
  if (head == nullptr) outPrintf(out, "No entries found on scratch volume error list\n");
  for (asVolErrList* e = head; e != nullptr; e = e->next)
    outPrintf(out, "VolId [%d] for volume [%s] has [%d] error(s).\n", e->volId, e->volName, e->errors);
  if (v != nullptr) pkReleaseMutex(&v->errListMutex);
  outPrintf(out, "Scratch Volume Error Listing complete\n");
}

// The part arrives untyped and is cast without a check, so the caller must pass an asSession or
// null. Null prints nothing.
void AsShowSession(OutputStream* out, void* part, const char* prefix) {
  const auto* a = static_cast<const asSession*>(part);
  if (a == nullptr) return;
  outPrintf(out, "%s   AS Extension: WrMpClassId=%d, RdMpClassId=%d, ForceRelease=%s.~", prefix != nullptr ? prefix : "",
            a->outClassId, a->inClassId, TF(a->forceRelease));
}

// A null pool, or one without a sequential extension, prints nothing.
void AsShowPool(OutputStream* out, ssPoolDesc* pool) {
  const asPoolDesc* e = pool != nullptr ? pool->asExt : nullptr;
  if (e == nullptr) return;
  outPrintf(out, "        AS Extension: NumDefVols=%d, NumEmptyVols=%d,~", e->definedVols, e->emptyVols);
  outPrintf(out, "        NumScratchVols=%d, NumRsvdScratch=%d~", e->scratchVols, e->reservedScratchVols);
}

// Returns 0 once the report is written, and -1 when storage is not started, context is null or the
// mutex could not be had. Context points to the thread id whose volumes are wanted.
int asVolReportContext(const int32_t* context) {
  asVars* v = AsAnchor();
  if (as::Ss() == nullptr || v == nullptr || context == nullptr) return -1;
  char thread[32];
  pkPrtThreadId(*context, thread);
  MutexHandle* m = as::Mutex();
  bool held = false;
  // Tries the mutex instead of waiting on it, so a holder that does not let go costs a bounded
  // delay and not a hung report. Each failure is followed by a delay, the fifth included.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    if (pkTryMutex(m) != 0) {
      held = true;
      break;
    }
    outPrintf(nullptr, "(%s) Failed attempt #%d to get SSV->mutex~", thread, attempt);
    pkDelayThread(500);
  }
  if (!held) return -1;
  outPrintf(nullptr, "(%s) Generating AS Vol Context Report: ~", thread);
  // The thread text is at most 31 characters, so the prefix needs at most 36 bytes with its
  // brackets, two spaces and terminator.
  char prefix[48];
  std::snprintf(prefix, sizeof prefix, "(%s)  ", thread);
  if (!AnyOpen(v, *context, true)) {
    outPrintf(nullptr, "(%s)  No mounted (or mount in progress) volumes.~", thread);
  } else {
    outPrintf(nullptr, "(%s)  Mounted (or mount in progress) volumes:~", thread);
    for (asVolDesc* d = v->acquiredVols; d != nullptr; d = d->acqNext)
      if (d->open && d->threadId == *context) ShowVol(nullptr, d, prefix);
  }
  pkReleaseMutex(m);
  return 0;
}
