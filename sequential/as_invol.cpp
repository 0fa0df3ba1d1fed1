// Input volumes of a retrieve and volumes of sequential data streams: the
// wait behind a session of this process that holds the volume, with the
// preemption of a holder of lower priority; the cancellations of volume
// waits. Opens through as_open.cpp; the waiter FIFO and the hand-over are
// as_volumes.cpp's. See sequential/README.md ("Volume acquisition").
#include <cstdio>
#include <cstring>

#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "sequential/as_int.h"
#include "contract/sm.h"
#include "table/tb.h"

using as::EndSelection;

namespace {

// Takes a waiter off its volume's FIFO and wakes it (mutex held).
void Cancel(asVolDesc* d, asVolReq* w, int result) {
  // The walk keeps prev so that the singly linked FIFO can be repaired around w. A request that is
  // no longer queued is not found, and the call then changes nothing.
  asVolReq* prev = nullptr;
  for (asVolReq* r = d->waitHead; r != nullptr; prev = r, r = r->next) {
    if (r != w) continue;
    if (prev != nullptr) prev->next = r->next;
    else d->waitHead = r->next;
    // When the last waiter leaves, the tail steps back to prev. That is null if w was the only
    // one, so head and tail become empty together.
    if (d->waitTail == r) d->waitTail = prev;
    r->next = nullptr;
    --d->waiters;
    // The result is stored before done is set, and both under the mutex, because WaitVolReq reads
    // the result as soon as it sees done. The waiter frees the request itself, so a caller must
    // not touch it once the mutex is released.
    r->result = result;
    r->done = 1;
    pkSignalCondition(&r->cond);
    return;
  }
}

// Cancels, with `result`, each waiter for the volume that `match` picks.
template <typename Match>
void CancelWaiters(int32_t volId, int result, Match match) {
  MutexHandle* m = as::Mutex();
  if (m == nullptr) return;
  pkAcquireMutex(m);
  asVolDesc* d = AsFindVol(volId);
  if (d != nullptr) {
    for (asVolReq* w = d->waitHead; w != nullptr;) {
      // The successor is read first because Cancel clears w->next, which would end the walk after
      // the first match.
      asVolReq* next = w->next;
      if (match(w)) Cancel(d, w, result);
      w = next;
    }
  }
  pkReleaseMutex(m);
}

// Maps a stream type to the intended use stored in the descriptor, or to -1 when it is outside the
// table: type 0 gives 4, type 3 gives 6, type 8 gives -1.
int StreamUse(int streamType) {
  static const int kUses[] = {4, 5, 2, 6, 7, 8, 9, 10};
  if (streamType < 0 || streamType >= static_cast<int>(sizeof kUses / sizeof kUses[0])) return -1;
  return kUses[streamType];
}

// The input side for a segment starting at seqKey.
int InputSide(const asVolDesc* d, int32_t seqKey) {
  // Side 1 needs a two-sided volume, a known boundary (not -1) and a key strictly beyond it. With
  // sideSeqNum 40, key 40 is read from side 0 and key 41 from side 1.
  return d->twoSided != 0 && d->sideSeqNum != -1 && seqKey > d->sideSeqNum ? 1 : 0;
}

// Closes before releasing: after the release the volume may go to another session, so d must not
// be used again.
void ReleaseInput(asVolDesc* d) {
  AsCloseVol(d);
  AsReleaseVol(d, 0);
}

}  // namespace

namespace as {

// Ends the transaction and then gives back the volume latch, in that order, so the outcome is
// settled before another selection can start. The latch is released even if the commit fails,
// which is reported as AS_INTERNAL; an abort returns 0.
int EndSelection(tmTxnDesc* t, bool commit) {
  int rc = 0;
  if (commit) rc = tmEnd(t) != 0 ? AS_INTERNAL : 0;
  else tmAbort(t);
  AsReleaseVolLatch();
  return rc;
}

// Takes the latch before the transaction. On failure the latch is given back, so the caller holds
// both or neither.
int BeginLatchedTxn(tmTxnDesc** txn) {
  AsAcquireVolLatch();
  if (tmBegin(txn) != 0) {
    AsReleaseVolLatch();
    OUT_DIAG("Error beginning transaction.~");
    return AS_INTERNAL;
  }
  return 0;
}

// On success the caller owns the latch, the open transaction and the locks, and must finish with
// EndSelection. On failure all of it is already undone and *txn is left alone. The root is locked
// before the volume id, the same order as in RecheckWaitedVol.
int BeginSelection(int32_t volId, int forWrite, tmTxnDesc** txn) {
  tmTxnDesc* t = nullptr;
  if (int rc = BeginLatchedTxn(&t); rc != 0) return rc;
  if (AsLockVolRoot(t, AS_SIX) != 0 || AsLockVolId(t, volId, AS_X) != 0) {
    EndSelection(t, false);
    return AS_LOCK_REFUSED;
  }
  int rc = TestVol(t, volId, forWrite);
  if (rc != 0) {
    EndSelection(t, false);
    return rc;
  }
  *txn = t;
  return 0;
}

// Appends at the tail, so waiters stand in order of arrival. The mutex must be held, and w->next
// must already be null, since it is not set here and the walks stop at null.
void QueueVolReq(asVolDesc* held, asVolReq* w) {
  if (held->waitTail != nullptr) held->waitTail->next = w;
  else held->waitHead = w;
  held->waitTail = w;
  ++held->waiters;
}

// The selection transaction ended before the wait, so the volume's state may have changed
// meanwhile. A fresh transaction tests it again and refills the attributes. If that fails, the
// volume this session was handed is released, not kept.
int RecheckWaitedVol(int32_t volId, int forWrite, asVolDesc** vol) {
  MutexHandle* m = Mutex();
  pkAcquireMutex(m);
  asVolDesc* d = AsFindVol(volId);
  pkReleaseMutex(m);
  if (d == nullptr) return AS_INTERNAL;
  tmTxnDesc* t2 = nullptr;
  if (tmBegin(&t2) != 0) {
    AsReleaseVol(d, 0);
    return AS_INTERNAL;
  }
  int rc = AsLockVolRoot(t2, AS_IS) != 0 || AsLockVolId(t2, volId, AS_S) != 0 ? AS_LOCK_REFUSED : 0;
  if (rc == 0) rc = TestVol(t2, volId, forWrite);
  if (rc == 0) rc = FetchVolAttr(t2, d);
  // Aborted on success as well: the transaction serves the locks and the test, and nothing in it
  // needs a commit.
  tmAbort(t2);
  if (rc != 0) {
    AsReleaseVol(d, 0);
    return rc;
  }
  *vol = d;
  return 0;
}

// Expects the latch and transaction from BeginSelection and ends them on each path. *vol is set
// only on success; *elsewhere tells a volume held by another server from other causes of
// AS_VOL_NOT_USABLE.
int TakeFreeVol(ssSession* session, tmTxnDesc* t, int32_t volId, int forWrite, asVolDesc** vol, bool* elsewhere) {
  if (elsewhere != nullptr) *elsewhere = false;
  int remote = 0;
  if (AsFindVolRemote(t, volId, &remote) != 0) {
    EndSelection(t, false);
    return AS_INTERNAL;
  }
  if (remote != 0) {
    EndSelection(t, false);
    if (elsewhere != nullptr) *elsewhere = true;
    return AS_VOL_NOT_USABLE;
  }
  asVolDesc* d = AllocVolDesc();
  if (d == nullptr) {
    EndSelection(t, false);
    return AS_NO_MEMORY;
  }
  d->session = session;
  d->mode = forWrite;
  d->volId = volId;
  int rc = FetchVolAttr(t, d);
  if (rc == 0) rc = SetIntendedUse(d);
  if (rc == 0) rc = AddVol(t, d);
  if (rc != 0) {
    // Until AddVol has succeeded the descriptor is private and is simply freed. Once it is added,
    // as when the commit below fails, it has to go through AsReleaseVol.
    FreeVolDesc(d);
    EndSelection(t, false);
    return rc;
  }
  rc = EndSelection(t, true);
  if (rc != 0) {
    AsReleaseVol(d, 0);
    return rc;
  }
  *vol = d;
  return 0;
}

// Entered with the mutex, latch and transaction held, and gives up all three, also when it returns
// null for lack of memory. The session must not hold them while it sleeps, or the holder could not
// give the volume back.
asVolReq* QueueBehindHolder(ssSession* session, asSession* a, tmTxnDesc* t, asVolDesc* held, int forWrite,
                            int32_t seqKey, int destIndex, char* name) {
  asVolReq* w = AllocVolReq();
  if (w == nullptr) {
    pkReleaseMutex(Mutex());
    EndSelection(t, false);
    return nullptr;
  }
  w->session = session;
  w->mode = forWrite;
  w->seqKey = seqKey;
  // Queued before the mutex is released, so a release by the holder cannot slip in between and
  // miss this waiter.
  QueueVolReq(held, w);
  // The name is copied under the mutex because held may be gone once it is released, while the
  // event and the caller's message still need the name.
  std::snprintf(name, AS_VOL_NAME_SIZE, "%s", held->volName);
  pkReleaseMutex(Mutex());
  // A mount point of this direction alone is given back while the session waits.
  if (forWrite == 0 && a->inMP != nullptr && a->outMP == nullptr) AsReleaseInputMP(a);
  if (forWrite != 0 && a->outMP != nullptr && a->inMP == nullptr) AsReleaseOutputMP(a);
  (void)EndSelection(t, true);
  // Codes 9 and 7 mark the start of a wait for writing and reading; AwaitHeldVol sends the
  // matching 10 or 8 at its end.
  AsStoreSendVolEvent(session, forWrite != 0 ? 9 : 7, name, destIndex);
  return w;
}

// Sleeps until the request is done. A nonzero result, such as a cancellation, is returned without
// a recheck, and *vol stays as it was.
int AwaitHeldVol(ssSession* session, asVolReq* w, int32_t volId, int forWrite, int destIndex, asVolDesc** vol) {
  const int wrc = WaitVolReq(w);
  AsStoreSendVolEvent(session, forWrite != 0 ? 10 : 8, nullptr, destIndex);
  if (wrc != 0) return wrc;
  return RecheckWaitedVol(volId, forWrite, vol);
}

int TryVolMountPoint(asSession* a, asVolDesc* d, int forWrite, int priority, MpWait* wait) {
  const int rc = forWrite != 0 ? AsTryOutputMP(a, d->classId, priority) : AsTryInputMP(a, d->classId, priority);
  // These two codes mean that waiting may still help. Any other error is final, and the volume is
  // released at once.
  if (rc != 0 && rc != AS_NO_MP_NOW && rc != AS_RETRY_OTHER_DRIVE) {
    AsReleaseVol(d, 0);
    return rc;
  }
  // What decides is whether the session now has a mount point for this direction, not the return
  // code.
  if ((forWrite != 0 ? a->outMP : a->inMP) != nullptr) return 0;
  wait->tryRc = rc;
  wait->classId = d->classId;
  // Class and volume names are copied out before the release, since the caller waits for a mount
  // point without the descriptor. Releasing the volume keeps it from being blocked by a session
  // that cannot mount it yet.
  std::snprintf(wait->className, sizeof wait->className, "%s", d->className);
  std::snprintf(wait->volName, sizeof wait->volName, "%s", d->volName);
  AsReleaseVol(d, 0);
  return AS_NO_MP_NOW;
}

// Must be called without the mutex. The loop on done copes with spurious wakeups, and the request
// is freed here, so w is dead to the caller afterwards.
int WaitVolReq(asVolReq* w) {
  MutexHandle* m = Mutex();
  pkAcquireMutex(m);
  while (w->done == 0) pkWaitCondition(&w->cond, m);
  int rc = w->result;
  pkReleaseMutex(m);
  FreeVolReq(w);
  return rc;
}

// Returns 1 only if the holder has a mount point in the direction it uses the volume and
// AsRoadTestPreemption accepts the two priorities. Otherwise it returns 0 with *procNum 0 and
// *holder null. A requester without a current transaction counts as priority 1.
int TestVolAccPreemption(ssSession* session, asVolDesc* held, int32_t* procNum, ssSession** holder) {
  *procNum = 0;
  *holder = nullptr;
  if (session == nullptr || held == nullptr || held->session == nullptr) return 0;
  asSession* ha = AsSessionOf(held->session);
  if (ha == nullptr) return 0;
  pvrMountDesc* mp = held->mode == 1 ? ha->outMP : ha->inMP;
  if (mp == nullptr) return 0;
  int holderPriority = 0;
  if (pvrGetPriority(mp, &holderPriority) != 0) return 0;
  int request = session->curTxnDesc != nullptr ? session->curTxnDesc->mpPriority : 1;
  if (AsRoadTestPreemption(request, holderPriority) != 1) return 0;
  *procNum = held->session->procNum;
  *holder = held->session;
  return 1;
}

}  // namespace as

namespace {

// How long a reader waits, at most, for a volume that another server or
// storage agent holds, and how often it looks again.
constexpr int64_t kOtherServerWaitMs = 30000;
constexpr int64_t kOtherServerStepMs = 200;

// A volume that another server holds for reading is mostly one that the
// other's session is giving back as it ends (a restore of the same node
// there just before): the reader looks again a while before it gives up.
// True when it should look again (*waitedMs counts the time waited).
bool WaitForOtherServer(int32_t volId, int64_t* waitedMs) {
  asVars* v = AsAnchor();
  // The limit is tested before a step, so the total can overshoot slightly: at 29900 ms one more
  // step of 200 ms is still taken.
  if (v == nullptr || *waitedMs >= kOtherServerWaitMs) return false;
  TRACE(TR_ASVOL, "Volume id %d is in use by another server; looking again (waited %d ms).\n", volId,
        static_cast<int>(*waitedMs));
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  const int64_t start = pkMonotonicMs();
  const int64_t deadline = start + kOtherServerStepMs;
  // Waits on a condition instead of sleeping, so a signal can end the step early. The loop then
  // checks the halt flag and the deadline again.
  while (v->agentHalt == 0 && pkMonotonicMs() < deadline)
    pkTimedWaitCondition(&v->threadsDone, m, deadline - pkMonotonicMs());
  const bool halting = v->agentHalt != 0;
  pkReleaseMutex(m);
  *waitedMs += pkMonotonicMs() - start;
  return !halting;
}

}  // namespace

// Each pass selects the volume afresh and finds it in one of three states: already this session's,
// held by another session here, or free. It then needs a mount point and an open. On failure *vol
// stays null.
int AsAcquireInputVol(ssSession* session, int32_t volId, int32_t seqKey, int priority, asVolDesc** vol) {
  TRACE(TR_ASVOL, "Session %d acquiring specific input volume id %d.\n", session != nullptr ? session->SessId : 0,
        volId);
  *vol = nullptr;
  asSession* a = AsSessionOf(session);
  if (a == nullptr) return AS_INTERNAL;
  int64_t waitedMs = 0;
  for (;;) {
    tmTxnDesc* t = nullptr;
    int rc = as::BeginSelection(volId, 0, &t);
    if (rc != 0) return rc;
    asVolDesc* d = nullptr;
    MutexHandle* m = as::Mutex();
    pkAcquireMutex(m);
    asVolDesc* held = AsFindVol(volId);
    if (held != nullptr && held->session == session) {
      // Already this session's (its output volume, say): read it as it is.
      pkReleaseMutex(m);
      EndSelection(t, false);
      d = held;
    } else if (held != nullptr) {
      int32_t procNum = 0;
      ssSession* holder = nullptr;
      // Judged while the mutex is still held, because QueueBehindHolder releases it and the holder
      // may change after that.
      const int preempt = as::TestVolAccPreemption(session, held, &procNum, &holder);
      char name[AS_VOL_NAME_SIZE];
      asVolReq* w = as::QueueBehindHolder(session, a, t, held, 0, seqKey, 0, name);
      if (w == nullptr) return AS_NO_MEMORY;
      // The holder is preempted only after this session is queued, so that the volume it gives up
      // finds a waiter.
      if (preempt != 0) {
        outMsgf(1441, name, procNum);
        if (procNum != 0) procCancelProcess(procNum, "SYSTEM");
        else smPreemptSession(holder->owner, name);
      }
      rc = as::AwaitHeldVol(session, w, volId, 0, 0, &d);
      if (rc != 0) return rc;
    } else {
      pkReleaseMutex(m);
      bool elsewhere = false;
      rc = as::TakeFreeVol(session, t, volId, 0, &d, &elsewhere);
      // TakeFreeVol has already ended the transaction and released the latch, so the wait blocks
      // no other selection. The next pass starts from BeginSelection.
      if (rc == AS_VOL_NOT_USABLE && elsewhere && WaitForOtherServer(volId, &waitedMs)) continue;
      if (rc != 0) return rc;
    }
    // A volume that is already open is handed out as it stands, without a mount point or a new
    // open.
    if (d->open != 0) {
      *vol = d;
      return 0;
    }
    if (a->inMP == nullptr) {
      as::MpWait mw;
      rc = as::TryVolMountPoint(a, d, 0, priority, &mw);
      if (rc == AS_NO_MP_NOW) {
        rc = AsWaitMP(session, priority, mw.classId, mw.className, mw.volName, -1, nullptr, 0, volId);
        if (rc != 0) return rc;
        // TryVolMountPoint released the volume before the wait, and another session may have taken
        // it since, so the selection has to start again.
        continue;
      }
      if (rc != 0) return rc;
    }
    for (;;) {
      // a->inMP is read anew on each pass, since AsRetryMP may have replaced the mount point.
      rc = AsOpenVol(d, a->inMP, InputSide(d, seqKey), 0);
      if (rc == 0) {
        a->inVol = d;
        AsForgetHeldSeg(a);
        *vol = d;
        return 0;
      }
      if (rc == AS_MOUNT_FAILED || rc == AS_VOL_UNUSABLE) {
        ReleaseInput(d);
        return AS_VOL_NOT_USABLE;
      }
      if (rc == AS_RETRY_OTHER_DRIVE || rc == AS_LIB_UNAVAILABLE) {
        rc = AsRetryMP(session, d, 1, 0);
        if (rc == 0) continue;
      }
      // Reached by other open errors and by a failed retry, whose code then replaces the one from
      // the open.
      ReleaseInput(d);
      return rc;
    }
  }
}

// A named volume outside utility mode gets an id and is checked for conflicts and registered
// before it is opened. Utility mode and scratch requests skip that part and go straight to the
// open.
int AsAcquireSdVol(ssSession* session, int32_t classId, const char* className, const char* volName,
                   int32_t volSeqNum, int mode, pvrMountDesc* mp, int streamType, asVolDesc** vol) {
  *vol = nullptr;
  const int use = StreamUse(streamType);
  if (use < 0) {
    OUT_DIAG("Unexpected intended use: %d.~", streamType);
    return AS_INTERNAL;
  }
  ssVars* s = as::Ss();
  const bool utility = s == nullptr || s->utilityMode != 0;
  const bool named = volName != nullptr && volName[0] != '\0';
  if (named) {
    TRACE(TR_ASVOL, "Session %d acquiring sequential data volume %s(%d).\n",
          session != nullptr ? session->SessId : 0, volName, volSeqNum);
  } else if (utility) {
    TRACE(TR_ASVOL, "Acquiring sequential data scratch volume (%d).\n", volSeqNum);
  } else {
    TRACE(TR_ASVOL, "Session %d acquiring sequential data scratch volume (%d).\n",
          session != nullptr ? session->SessId : 0, volSeqNum);
  }
  if (mp == nullptr) {
    OUT_DIAG("Invalid mount point for sequential data volume.~");
    return AS_INTERNAL;
  }
  asVolDesc* d = AllocVolDesc();
  if (d == nullptr) return AS_NO_MEMORY;
  d->use = use;
  d->session = session;
  d->mode = mode == 1 ? 1 : 0;
  // Only a nameless volume for writing is marked scratch; a nameless one for reading is not.
  if (named) std::snprintf(d->volName, sizeof d->volName, "%s", volName);
  else if (d->mode == 1) d->isScratch = 1;
  d->classId = classId;
  if (className != nullptr) std::snprintf(d->className, sizeof d->className, "%s", className);
  d->volSeqNum = volSeqNum;
  d->reuse = 1;
  if (d->mode == 1) {
    d->mountMode = 1;
    d->isFirstMount = 1;
    d->isEmpty = 1;
  } else {
    d->mountMode = 0;
  }
  const auto* stream = static_cast<const asSdStream*>(
      session != nullptr && AsSessionOf(session) != nullptr ? AsSessionOf(session)->sdStream : nullptr);
  // Utility mode skips the checks against the server's volumes below, so only the names this
  // stream has used are compared here.
  if (utility && named && AsStoreSdStreamUsedVol(stream, volName) != 0) {
    TRACE(TR_ASVOL, "Sequential data volume %s was used by the stream already.\n", volName);
    FreeVolDesc(d);
    return AS_VOL_IN_USE;
  }
  if (!utility && named) {
    uint32_t id = 0;
    if (AsStoreAssignVolId(&id) != 0) {
      OUT_DIAG("Error setting stream data volume id.~");
      FreeVolDesc(d);
      return AS_INTERNAL;
    }
    d->volId = static_cast<int32_t>(id);
    AsAcquireVolLatch();
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) != 0) {
      AsReleaseVolLatch();
      FreeVolDesc(d);
      return AS_INTERNAL;
    }
    // Valid only until AddVol succeeds: it aborts, releases the latch and frees the descriptor.
    // After that, cleanup goes through AsReleaseVol.
    auto fail = [&](int rc) {
      EndSelection(t, false);
      FreeVolDesc(d);
      return rc;
    };
    // The name is locked before the tests, so that they and the registration run under the same
    // lock.
    if (AsStoreLockVolName(t, volName, AS_S) != 0) return fail(AS_LOCK_REFUSED);
    int32_t existing = 0, poolId = 0, strategy = 0;
    if (AsStoreTestVol(t, volName, &existing, &poolId, &strategy) == 0 && existing != 0) return fail(AS_VOL_IN_USE);
    // Only a write consults the history and the stream's used names; a read may well ask for a
    // volume recorded there.
    if (d->mode == 1) {
      int used = 0;
      if (AsRoadIsVolumeUsed(t, volName, &used) != 0) {
        OUT_DIAG("Error %d querying Volume History for volme name conflict.~", 1);
        return fail(AS_INTERNAL);
      }
      if (used != 0 || AsStoreSdStreamUsedVol(stream, volName) != 0) return fail(AS_VOL_IN_USE);
    }
    if (use != MPUSE_DUMPLOADDB && (AsLockVolRoot(t, AS_SIX) != 0 || AsLockVolId(t, d->volId, AS_X) != 0)) {
      OUT_DIAG("Error locking volid.~");
      return fail(AS_LOCK_REFUSED);
    }
    MutexHandle* m = as::Mutex();
    pkAcquireMutex(m);
    // The answer is kept and the mutex released before fail runs, so the abort and the freeing
    // happen outside it.
    bool here = AsFindVolByName(volName) != nullptr;
    pkReleaseMutex(m);
    int remote = 0;
    if (here) return fail(AS_VOL_IN_USE);
    if (AsFindVolByNameRemote(t, volName, &remote) != 0) return fail(AS_INTERNAL);
    if (remote != 0) return fail(AS_VOL_IN_USE);
    if (AddVol(t, d) != 0) return fail(AS_INTERNAL);
    if (EndSelection(t, true) != 0) {
      AsReleaseVol(d, 0);
      return AS_INTERNAL;
    }
  }
  *vol = d;
  for (;;) {
    int rc = AsOpenVol(d, mp, 0, 0);
    if (rc == 0) return 0;
    if (rc == AS_MOUNT_FAILED || rc == AS_VOL_UNUSABLE) {
      if (named) {
        // Outside utility mode a named volume was registered above and must be released; in
        // utility mode it was only allocated.
        if (!utility) AsReleaseVol(d, 0);
        else FreeVolDesc(d);
      } else {
        // A scratch cartridge is acquired only once its name was accepted.
        MutexHandle* m = as::Mutex();
        pkAcquireMutex(m);
        // Both the id and the descriptor address are compared, so another descriptor found under
        // that id does not count as this one.
        const bool acquired = d->volId != 0 && AsFindVol(d->volId) == d;
        pkReleaseMutex(m);
        if (acquired) AsReleaseVol(d, 0);
        else FreeVolDesc(d);
      }
      *vol = nullptr;
      return AS_VOL_NOT_USABLE;
    }
    if (rc == AS_RETRY_OTHER_DRIVE || rc == AS_LIB_UNAVAILABLE) {
      // The flag is 1 for reading and 0 for writing, matching the 1 that AsAcquireInputVol passes
      // for its input volume.
      int rrc = AsRetryMP(session, d, d->mode != 1 ? 1 : 0, 0);
      asSession* a = AsSessionOf(session);
      if (rrc == 0 && a != nullptr && a->streamMP != nullptr) {
        mp = a->streamMP;
        continue;
      }
      if (named && !utility) {
        AsReleaseVol(d, 0);
        *vol = nullptr;
      }
      // If the retry itself succeeded but left no stream mount point, the original open error is
      // returned, so the caller never sees 0 here.
      return rrc != 0 ? rrc : rc;
    }
    return rc;
  }
}

void AsCancelVolWrite(int32_t volId) {
  CancelWaiters(volId, AS_NO_VOLUME, [](const asVolReq* w) { return w->mode == 1; });
}

void AsCancelVolRead(int32_t volId, int32_t seqKey, int result) {
  // Only readers waiting for exactly this segment key are cancelled; readers of other segments on
  // the same volume stay queued.
  CancelWaiters(volId, result, [seqKey](const asVolReq* w) { return w->mode == 0 && w->seqKey == seqKey; });
}

// Searches the waiters of each acquired volume, because the session does not say here which one it
// waits for.
void asCancelVolWait(ssSession* session) {
  asVars* v = AsAnchor();
  MutexHandle* m = as::Mutex();
  if (v == nullptr || m == nullptr || session == nullptr) return;
  pkAcquireMutex(m);
  for (asVolDesc* d = v->acquiredVols; d != nullptr; d = d->acqNext)
    for (asVolReq* w = d->waitHead; w != nullptr; w = w->next)
      if (w->session == session) {
        Cancel(d, w, AS_CANCELLED);
        // Cancel has cleared w->next, so the inner walk must stop here. At most one request per
        // volume is cancelled, and the outer loop goes on to the next volume.
        break;
      }
  pkReleaseMutex(m);
}

void asCancelXiMediaWaits(void* exportObject, const char* name) {
  // The session that runs the export or import is the one whose owner is
  // the export object.
  ssVars* s = as::Ss();
  if (s == nullptr || exportObject == nullptr) return;
  ssSession* found = nullptr;
  MutexHandle* m = as::Mutex();
  pkAcquireMutex(m);
  for (ssSession* x = s->sessions; x != nullptr; x = x->next)
    if (x->owner == exportObject) {
      found = x;
      break;
    }
  // Released before the cancellations below, since asCancelVolWait acquires the same mutex itself.
  pkReleaseMutex(m);
  if (found == nullptr) {
    TRACE(TR_ASMOUNT, "No session found for export or import %s.\n", name != nullptr ? name : "");
    return;
  }
  // Which kind of wait the session is in is not known here, so mount point, volume and both mount
  // waits are each cancelled in turn.
  asCancelMPReq(found);
  asCancelVolWait(found);
  asCancelInputMountWait(found, name);
  asCancelOutputMountWait(found, name);
}
