// The activity gate of the library types that keep a table of which
// activities may run together: the queue of the work that waits (in arrival
// order), the initialisation that the first activity on a library not yet
// on line runs itself, and the cancel of a waiting audit.
#include <cstring>
#include <string>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "library/mm_int.h"

namespace mm {

// The row is the activity that wants to begin, the column one that runs or waits, and a 0 keeps
// the two apart. While a CHECKOUT runs, a MOUNT may begin (row 5, column 4 is 1), but a second
// CHECKOUT may not (row 4, column 4 is 0). The table is symmetric, and its order must match the
// names in LibActivityName.
const int32_t LibActivitiesCompatible[LIB_ACTIVITIES][LIB_ACTIVITIES] = {
    {0, 0, 0, 0, 0, 0, 0},  // INIT
    {0, 0, 0, 0, 0, 0, 1},  // AUDIT
    {0, 0, 0, 0, 0, 1, 1},  // MANUAL CHECKIN
    {0, 0, 0, 0, 0, 1, 1},  // AUTO CHECKIN
    {0, 0, 0, 0, 0, 1, 1},  // CHECKOUT
    {0, 0, 1, 1, 1, 1, 1},  // MOUNT
    {0, 1, 1, 1, 1, 1, 1},  // DISMOUNT
};

namespace {

void AppendActivityWaiter(const LibActivityQueue& q, LibActivityWaiter* w) {
  w->next = nullptr;
  w->prev = *q.tail;
  if (*q.tail != nullptr) (*q.tail)->next = w;
  else *q.head = w;
  *q.tail = w;
}

// The result is stored before the flag, because the waiter leaves its loop on `woken` and then
// reads `rc`. The waiter reads both under the global mutex.
void WakeActivityWaiter(LibActivityWaiter* w, int rc) {
  w->rc = rc;
  w->woken = 1;
  pkSignalCondition(&w->condition);
}

// Starts the waiters from the head while they may begin.
void StartActivityWaiters(const LibActivityGate& gate, MmsLibDesc* lib, const LibActivityQueue& q) {
  // Only the head is tested, so a later waiter never overtakes one that still has to wait, even if
  // it could run now.
  while (*q.head != nullptr && gate.canBegin(lib, (*q.head)->activity, 0) != 0) {
    LibActivityWaiter* w = *q.head;
    UnlinkActivityWaiter(q, w);
    // The activity is counted here and not by the woken thread, so the test of the next head
    // already sees it as running.
    q.activityCount[w->activity] += 1;
    WakeActivityWaiter(w, 0);
  }
}

}  // namespace

const char* LibActivityName(int activity) {
  static const char* const kNames[] = {"INIT",     "AUDIT", "MANUAL CHECKIN", "AUTO CHECKIN",
                                       "CHECKOUT", "MOUNT", "DISMOUNT"};
  return activity >= 0 && activity < LIB_ACTIVITIES ? kNames[activity] : "?";
}

// The links are cleared, so that a second unlink of the same waiter leaves
// the queue as it is.
void UnlinkActivityWaiter(const LibActivityQueue& q, LibActivityWaiter* w) {
  if (w->prev != nullptr) w->prev->next = w->next;
  else if (*q.head == w) *q.head = w->next;
  if (w->next != nullptr) w->next->prev = w->prev;
  else if (*q.tail == w) *q.tail = w->prev;
  w->prev = w->next = nullptr;
}

// `gate.compatible` is a flat table: with 7 activities, the row of activity 5 begins at element
// 35. A test for a waiter that is still queued must pass `checkWaiters` 0, or a waiting CHECKOUT
// would find itself in the queue and be refused.
bool ActivityCompatible(const LibActivityGate& gate, const LibActivityQueue& q, int a, int checkWaiters) {
  const int32_t* row = gate.compatible + a * gate.activities;
  for (int b = 0; b < gate.activities; ++b)
    if (q.activityCount[b] > 0 && row[b] == 0) return false;
  if (checkWaiters != 0)
    for (LibActivityWaiter* w = *q.head; w != nullptr; w = w->next)
      if (row[w->activity] == 0) return false;
  return true;
}

// Entered with the global mutex held and left with it released on every path. After 0 the activity
// is counted and the library's reference is kept until LeaveActivityGate; after another code
// neither remains.
int EnterActivityGate(const LibActivityGate& gate, const char* name, MmsLibDesc* lib, const LibActivityQueue& q,
                      int activity, LibActivityWaiter** waiterOut) {
  lib->referenceCount += 1;
  // With the library off line and no INIT counted, the activity must queue even if nothing stands
  // against it, since this thread then runs the initialisation itself.
  if ((lib->online != 0 || q.activityCount[gate.initActivity] > 0) && gate.canBegin(lib, activity, 1) != 0) {
    q.activityCount[activity] += 1;
    MmsUnlockMutex();
    return 0;
  }
  auto* w = static_cast<LibActivityWaiter*>(PK_ALLOC(sizeof(LibActivityWaiter)));
  if (w == nullptr) {
    if (lib->referenceCount > 0) lib->referenceCount -= 1;
    MmsUnlockMutex();
    return MMS_RC_NO_MEMORY;
  }
  std::memset(w, 0, sizeof *w);
  pkCreateCondition(&w->condition);
  w->activity = activity;
  AppendActivityWaiter(q, w);
  // The waiting audit is made known to the caller so that it can be cancelled; the pointer is
  // cleared below, under the mutex, before the waiter is freed.
  if (activity == gate.auditActivity && waiterOut != nullptr) *waiterOut = w;
  if (lib->online == 0 && q.activityCount[gate.initActivity] == 0) {
    // Counted before the mutex is released, so that a second activity arriving meanwhile finds
    // INIT under way and does not start another.
    q.activityCount[gate.initActivity] = 1;
    MmsUnlockMutex();
    int rc = gate.performInit(lib);
    MmsLockMutex();
    if (rc == 0) {
      lib->online = 1;
      outMountMsgf(gate.onlineMessage, lib->name);
    } else {
      outMountMsgf(gate.initFailedMessage, lib->name);
    }
    MmsUnlockMutex();
    gate.endActivity(name, gate.initActivity);
    MmsLockMutex();
  }
  if (w->woken == 0) TRACE(gate.traceClass, "Activity %s waiting to start.\n", LibActivityName(activity));
  while (w->woken == 0) pkWaitCondition(&w->condition, &MmsGetGlobals()->mutex);
  const int rc = w->rc;
  if (gate.traceWake)
    TRACE(gate.traceClass, "Activity %s reawakened with rc %d. \n", LibActivityName(activity), rc);
  if (rc != 0 && lib->referenceCount > 0) lib->referenceCount -= 1;
  if (waiterOut != nullptr) *waiterOut = nullptr;
  MmsUnlockMutex();
  pkDestroyCondition(&w->condition);
  PK_FREE(w);
  return rc;
}

// INIT gives back no reference, because EnterActivityGate takes none for it. `online` must be
// settled before INIT ends: it decides whether the waiters are all failed or started in order.
void LeaveActivityGate(const LibActivityGate& gate, MmsLibDesc* lib, const LibActivityQueue& q, int activity) {
  if (q.activityCount[activity] > 0) q.activityCount[activity] -= 1;
  if (activity != gate.initActivity && lib->referenceCount > 0) lib->referenceCount -= 1;
  if (activity == gate.initActivity && lib->online == 0) {
    while (LibActivityWaiter* w = *q.head) {
      UnlinkActivityWaiter(q, w);
      WakeActivityWaiter(w, gate.notInitialisedRc);
    }
  } else {
    StartActivityWaiters(gate, lib, q);
  }
}

// The cancelled waiter may have held up others: a MOUNT queued behind an AUDIT that waits for a
// CHECKOUT can begin once the AUDIT is gone.
void CancelAtActivityGate(const LibActivityGate& gate, MmsLibDesc* lib, const LibActivityQueue& q,
                          LibActivityWaiter* w, int rc) {
  UnlinkActivityWaiter(q, w);
  WakeActivityWaiter(w, rc);
  StartActivityWaiters(gate, lib, q);
}

// The result is 0 even when the library stays off line; `lib->online` tells the outcome. One
// reference, which the caller must have taken, is given back at the end.
int InitLibraryWithRetry(const LibActivityGate& gate, MmsLibDesc* lib) {
  const std::string name = lib->name;
  MmsLockMutex();
  int32_t* counts = gate.activityCounts(lib);
  for (int attempt = 1; lib->online == 0 && counts != nullptr && attempt <= 2; ++attempt) {
    // Waiting for another thread's INIT uses up the first attempt. If that INIT has failed by the
    // second look, this thread makes one try of its own.
    if (counts[gate.initActivity] != 0) {
      // A first activity initialises the library: look again later.
      if (attempt == 2) break;
      outMountMsgf(gate.retryMessage, lib->name, 2);
      MmsUnlockMutex();
      pkDelayThread(gate.retryPauseMs);
      MmsLockMutex();
      continue;
    }
    counts[gate.initActivity] = 1;
    MmsUnlockMutex();
    const int rc = gate.performInit(lib);
    MmsLockMutex();
    if (rc == 0) lib->online = 1;
    MmsUnlockMutex();
    gate.endActivity(name.c_str(), gate.initActivity);
    MmsLockMutex();
    if (rc == 0) {
      outMountMsgf(gate.onlineMessage, lib->name);
      break;
    }
    if (rc == gate.noRetryRc || attempt == 2) break;
    outMountMsgf(gate.retryMessage, lib->name, 2);
    MmsUnlockMutex();
    pkDelayThread(gate.retryPauseMs);
    MmsLockMutex();
  }
  if (lib->referenceCount > 0) lib->referenceCount -= 1;
  if (lib->online == 0) outMountMsgf(gate.initFailedMessage, lib->name);
  MmsUnlockMutex();
  return 0;
}

}  // namespace mm
