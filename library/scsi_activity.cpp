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

// The table of the activity gate.
const int32_t (&ActivitiesCompatible)[SCSI_ACTIVITIES][SCSI_ACTIVITIES] = LibActivitiesCompatible;

namespace {

LibActivityQueue Queue(ScsiLibConfig* c) { return {&c->waitHead, &c->waitTail, c->activityCount}; }

int32_t* ActivityCounts(MmsLibDesc* lib) {
  ScsiLibConfig* c = Config(lib);
  return c != nullptr ? c->activityCount : nullptr;
}

bool ValidActivity(int a) { return a >= 0 && a < SCSI_ACTIVITIES; }

const LibActivityGate kGate = {
    .traceClass = TR_MMSSCSI,
    .activities = SCSI_ACTIVITIES,
    .compatible = &LibActivitiesCompatible[0][0],
    .initActivity = ACT_INIT,
    .auditActivity = ACT_AUDIT,
    .onlineMessage = 8439,
    .initFailedMessage = 8441,
    .notInitialisedRc = SCSI_RC_NOT_INITIALISED,
    .traceWake = false,
    .canBegin = ActivityCanBegin,
    .performInit = PerformInit,
    .endActivity = EndActivity,
    .retryMessage = 8440,
    .noRetryRc = SCSI_RC_NO_RETRY,
    .retryPauseMs = 120 * 1000,
    .activityCounts = ActivityCounts,
};

}  // namespace

const LibActivityGate& ActivityGate() { return kGate; }

const char* ActivityName(int activity) { return LibActivityName(activity); }

void RemoveFromWaitList(ScsiLibConfig* c, ActivityWaiter* w) { UnlinkActivityWaiter(Queue(c), w); }

// The audit counts the mounts under the config mutex, where the 661X
// library keeps its count under the media-management mutex alone.
int ActivityCanBegin(MmsLibDesc* lib, int a, int checkWaiters) {
  ScsiLibConfig* c = Config(lib);
  if (c == nullptr || !ValidActivity(a)) return 0;
  if (!ActivityCompatible(kGate, Queue(c), a, checkWaiters)) return 0;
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
  return EnterActivityGate(kGate, name, lib, Queue(c), activity, waiterSlot);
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
  LeaveActivityGate(kGate, lib, Queue(c), activity);
  MmsUnlockMutex();
}

void CancelWaitingAudit(MmsLibDesc* lib, ActivityWaiter* w) {
  if (lib == nullptr || w == nullptr || w->woken != 0 || w->activity != ACT_AUDIT) return;
  ScsiLibConfig* c = Config(lib);
  if (c == nullptr) return;
  CancelAtActivityGate(kGate, lib, Queue(c), w, SCSI_RC_AUDIT_CANCELLED);
}

}  // namespace mm::scsi
