// The activity gate of a SCSI library: which operations may run on one
// library at the same time, the queue of those that wait (first come,
// first served), the initialisation that the first activity on a library
// not yet on line runs itself, and the cancellation of a waiting audit.
#include <cstring>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "library/mm_int.h"
#include "library/scsi_int.h"

namespace mm::scsi {

// Row a, column b: activity a may start while activity b runs.
const int32_t ActivitiesCompatible[SCSI_ACTIVITIES][SCSI_ACTIVITIES] = {
    {0, 0, 0, 0, 0, 0, 0},  // INIT
    {0, 0, 0, 0, 0, 0, 1},  // AUDIT
    {0, 0, 0, 0, 0, 1, 1},  // MANUAL CHECKIN
    {0, 0, 0, 0, 0, 1, 1},  // AUTO CHECKIN
    {0, 0, 0, 0, 0, 1, 1},  // CHECKOUT
    {0, 0, 1, 1, 1, 1, 1},  // MOUNT
    {0, 1, 1, 1, 1, 1, 1},  // DISMOUNT
};

namespace {

MutexHandle* GlobalMutex() { return &MmsGetGlobals()->mutex; }

bool ValidActivity(int a) { return a >= 0 && a < SCSI_ACTIVITIES; }

void Append(ScsiLibConfig* c, ActivityWaiter* w) {
  w->next = nullptr;
  w->prev = c->waitTail;
  if (c->waitTail != nullptr) c->waitTail->next = w;
  else c->waitHead = w;
  c->waitTail = w;
}

void Wake(ActivityWaiter* w, int rc) {
  w->rc = rc;
  w->done = 1;
  pkSignalCondition(&w->condition);
}

// Starts the waiters from the head of the queue while they can begin.
void StartWaiters(MmsLibDesc* lib, ScsiLibConfig* c) {
  while (c->waitHead != nullptr && ActivityCanBegin(lib, c->waitHead->activity, 0) != 0) {
    ActivityWaiter* w = c->waitHead;
    RemoveFromWaitList(c, w);
    c->activityCount[w->activity] += 1;
    Wake(w, 0);
  }
}

}  // namespace

const char* ActivityName(int activity) {
  static const char* const kNames[] = {"INIT",     "AUDIT", "MANUAL CHECKIN", "AUTO CHECKIN",
                                       "CHECKOUT", "MOUNT", "DISMOUNT"};
  return activity >= 0 && activity < SCSI_ACTIVITIES ? kNames[activity] : "?";
}

void RemoveFromWaitList(ScsiLibConfig* c, ActivityWaiter* w) {
  if (w->prev != nullptr) w->prev->next = w->next;
  else if (c->waitHead == w) c->waitHead = w->next;
  if (w->next != nullptr) w->next->prev = w->prev;
  else if (c->waitTail == w) c->waitTail = w->prev;
}

// Kept apart from the 661X library's (library/flag_activity.cpp): other
// descriptors, and an audit here counts the mounts under the config mutex.
int ActivityCanBegin(MmsLibDesc* lib, int a, int checkWaiters) {
  ScsiLibConfig* c = Config(lib);
  if (c == nullptr || !ValidActivity(a)) return 0;
  for (int b = 0; b < SCSI_ACTIVITIES; ++b)
    if (ActivitiesCompatible[a][b] == 0 && c->activityCount[b] > 0) return 0;
  if (checkWaiters != 0)
    for (ActivityWaiter* w = c->waitHead; w != nullptr; w = w->next)
      if (ActivitiesCompatible[a][w->activity] == 0) return 0;
  if (a == ACT_AUDIT) {
    pkAcquireMutex(&c->mutex);
    const int mounted = c->mountCount;
    pkReleaseMutex(&c->mutex);
    if (mounted != 0) return 0;
  }
  return 1;
}

int BeginActivity(const char* name, int activity, ActivityWaiter** waiterSlot) {
  if (waiterSlot != nullptr) *waiterSlot = nullptr;
  if (!ValidActivity(activity)) return MMS_RC_INTERNAL;
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(name, 0);
  if (lib == nullptr) {
    MmsUnlockMutex();
    return MMS_RC_NO_LIBRARY;
  }
  if (lib->changeState == MMS_LIB_BEING_DELETED) {
    TRACE(TR_MMSSCSI, "Library %s is currently being deleted.\n", lib->name);
    MmsUnlockMutex();
    return MMS_RC_LIB_DELETING;
  }
  ScsiLibConfig* c = Config(lib);
  if (c == nullptr) {
    MmsUnlockMutex();
    return MMS_RC_INTERNAL;
  }
  lib->referenceCount += 1;
  if ((lib->online != 0 || c->activityCount[ACT_INIT] > 0) && ActivityCanBegin(lib, activity, 1) != 0) {
    c->activityCount[activity] += 1;
    MmsUnlockMutex();
    return 0;
  }
  auto* w = static_cast<ActivityWaiter*>(PK_ALLOC(sizeof(ActivityWaiter)));
  if (w == nullptr) {
    if (lib->referenceCount > 0) lib->referenceCount -= 1;
    MmsUnlockMutex();
    return MMS_RC_NO_MEMORY;
  }
  std::memset(w, 0, sizeof *w);
  pkCreateCondition(&w->condition);
  w->activity = activity;
  Append(c, w);
  if (activity == ACT_AUDIT && waiterSlot != nullptr) *waiterSlot = w;
  if (lib->online == 0 && c->activityCount[ACT_INIT] == 0) {
    c->activityCount[ACT_INIT] = 1;
    MmsUnlockMutex();
    int rc = PerformInit(lib);
    MmsLockMutex();
    if (rc == 0) {
      lib->online = 1;
      outMountMsgf(8439, lib->name);
    } else {
      outMountMsgf(8441, lib->name);
    }
    MmsUnlockMutex();
    EndActivity(name, ACT_INIT);
    MmsLockMutex();
  }
  if (w->done == 0) TRACE(TR_MMSSCSI, "Activity %s waiting to start.\n", ActivityName(activity));
  while (w->done == 0) pkWaitCondition(&w->condition, GlobalMutex());
  const int rc = w->rc;
  if (rc != 0 && lib->referenceCount > 0) lib->referenceCount -= 1;
  if (waiterSlot != nullptr) *waiterSlot = nullptr;
  MmsUnlockMutex();
  pkDestroyCondition(&w->condition);
  PK_FREE(w);
  return rc;
}

void EndActivity(const char* name, int activity) {
  if (!ValidActivity(activity)) return;
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(name, 1);
  ScsiLibConfig* c = Config(lib);
  if (lib == nullptr || c == nullptr) {
    TRACE(TR_MMSSCSI, "Could not find descriptor for library %s.\n", name);
    MmsUnlockMutex();
    return;
  }
  if (c->activityCount[activity] > 0) c->activityCount[activity] -= 1;
  if (activity != ACT_INIT && lib->referenceCount > 0) lib->referenceCount -= 1;
  if (activity == ACT_INIT && lib->online == 0) {
    while (c->waitHead != nullptr) {
      ActivityWaiter* w = c->waitHead;
      RemoveFromWaitList(c, w);
      Wake(w, SCSI_RC_NOT_INITIALISED);
    }
  } else {
    StartWaiters(lib, c);
  }
  MmsUnlockMutex();
}

void CancelWaitingAudit(MmsLibDesc* lib, ActivityWaiter* w) {
  if (lib == nullptr || w == nullptr || w->done != 0 || w->activity != ACT_AUDIT) return;
  ScsiLibConfig* c = Config(lib);
  if (c == nullptr) return;
  // Out of the queue at once, so that no walk starts it after the cancel.
  RemoveFromWaitList(c, w);
  Wake(w, SCSI_RC_AUDIT_CANCELLED);
  StartWaiters(lib, c);
}

}  // namespace mm::scsi
