// The parts of a 661X library's and drive's descriptors, and the activity
// gate: which work may run on one library at the same time, the queue of
// the work that waits (in arrival order), the initialisation that the first
// activity on a library not yet initialised runs itself, and the cancel of
// a waiting audit.
#include <cstring>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "library/flag_int.h"
#include "library/mm_int.h"

namespace mm::flag {

// Row a, column b: activity a may start while activity b runs.
const int32_t FlagActivitiesCompatible[FLAG_ACTIVITIES][FLAG_ACTIVITIES] = {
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

bool Valid(int a) { return a >= 0 && a < FLAG_ACTIVITIES; }

void Append(FlagConfig* c, FlagWaiter* w) {
  w->next = nullptr;
  w->prev = c->waitTail;
  if (c->waitTail != nullptr) c->waitTail->next = w;
  else c->waitHead = w;
  c->waitTail = w;
}

void Unlink(FlagConfig* c, FlagWaiter* w) {
  if (w->prev != nullptr) w->prev->next = w->next;
  else if (c->waitHead == w) c->waitHead = w->next;
  if (w->next != nullptr) w->next->prev = w->prev;
  else if (c->waitTail == w) c->waitTail = w->prev;
  w->prev = w->next = nullptr;
}

void Wake(FlagWaiter* w, int rc) {
  w->rc = rc;
  w->woken = 1;
  pkSignalCondition(&w->condition);
}

// Starts the waiters from the head while they may begin.
void StartWaiters(MmsLibDesc* lib, FlagConfig* c) {
  while (c->waitHead != nullptr && ActivityCanBegin(lib, c->waitHead->activity, 0) != 0) {
    FlagWaiter* w = c->waitHead;
    Unlink(c, w);
    c->activityCount[w->activity] += 1;
    Wake(w, 0);
  }
}

}  // namespace

FlagConfig* Config(const MmsLibDesc* library) {
  return library != nullptr && library->libType == MMS_LIBTYPE_661X
             ? static_cast<FlagConfig*>(library->libraryExtension)
             : nullptr;
}

FlagDrivePart* DrivePart(const MmsDriveDesc* drive) {
  return drive != nullptr ? static_cast<FlagDrivePart*>(drive->libTypeData) : nullptr;
}

int CreateConfig(MmsLibDesc* library) {
  if (library->libraryExtension != nullptr) return 0;
  TRACE(TR_MMSFLAG, "Allocating configuration structure for library %s.\n", library->name);
  auto* c = static_cast<FlagConfig*>(PK_ALLOC(sizeof(FlagConfig)));
  if (c == nullptr) return MMS_RC_NO_MEMORY;
  std::memset(c, 0, sizeof *c);
  c->devType = FLAG_DEVTYPE_UNKNOWN;
  pkCreateMutex(&c->catMutex);
  library->libraryExtension = c;
  return 0;
}

void DestroyConfig(MmsLibDesc* library) {
  FlagConfig* c = Config(library);
  if (c == nullptr) return;
  while (FlagCatChange* x = c->catHead) {
    c->catHead = x->next;
    PK_FREE(x);
  }
  while (FlagResidual* r = c->residual) {
    c->residual = r->next;
    PK_FREE(r);
  }
  pkDestroyMutex(&c->catMutex);
  PK_FREE(c);
  library->libraryExtension = nullptr;
}

int CreateDrivePart(MmsDriveDesc* drive) {
  auto* p = static_cast<FlagDrivePart*>(PK_ALLOC(sizeof(FlagDrivePart)));
  if (p == nullptr) return MMS_RC_NO_MEMORY;
  std::memset(p, 0, sizeof *p);
  p->deviceNumber = -1;
  drive->libTypeData = p;
  return 0;
}

void FreeDrivePart(MmsDriveDesc* drive) {
  if (drive == nullptr || drive->libTypeData == nullptr) return;
  PK_FREE(drive->libTypeData);
  drive->libTypeData = nullptr;
}

const char* ActivityName(int activity) {
  static const char* const kNames[] = {"INIT",     "AUDIT", "MANUAL CHECKIN", "AUTO CHECKIN",
                                       "CHECKOUT", "MOUNT", "DISMOUNT"};
  return Valid(activity) ? kNames[activity] : "?";
}

int ActivityCanBegin(MmsLibDesc* lib, int a, int checkWaiters) {
  FlagConfig* c = Config(lib);
  if (c == nullptr || !Valid(a)) return 0;
  for (int b = 0; b < FLAG_ACTIVITIES; ++b)
    if (c->activityCount[b] > 0 && FlagActivitiesCompatible[a][b] == 0) return 0;
  if (checkWaiters != 0)
    for (FlagWaiter* w = c->waitHead; w != nullptr; w = w->next)
      if (FlagActivitiesCompatible[a][w->activity] == 0) return 0;
  if (a == FLAG_ACT_AUDIT && c->mountedVolumes > 0) return 0;
  return 1;
}

int BeginActivity(const char* name, int activity, FlagWaiter** waiterOut) {
  if (waiterOut != nullptr) *waiterOut = nullptr;
  if (!Valid(activity)) return MMS_RC_INTERNAL;
  TRACE(TR_MMSFLAG, "Beginning %s activity for 661X library %s.\n", ActivityName(activity), name);
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(name, 0);
  if (lib == nullptr || lib->libType != MMS_LIBTYPE_661X) {
    MmsUnlockMutex();
    return MMS_RC_NO_LIBRARY;
  }
  if (lib->changeState == MMS_LIB_BEING_DELETED) {
    TRACE(TR_MMSFLAG, "Library %s is currently being deleted.\n", lib->name);
    MmsUnlockMutex();
    return MMS_RC_LIB_DELETING;
  }
  if (int rc = CreateConfig(lib); rc != 0) {
    MmsUnlockMutex();
    return rc;
  }
  FlagConfig* c = Config(lib);
  lib->referenceCount += 1;
  if ((lib->online != 0 || c->activityCount[FLAG_ACT_INIT] > 0) && ActivityCanBegin(lib, activity, 1) != 0) {
    c->activityCount[activity] += 1;
    MmsUnlockMutex();
    return 0;
  }
  auto* w = static_cast<FlagWaiter*>(PK_ALLOC(sizeof(FlagWaiter)));
  if (w == nullptr) {
    if (lib->referenceCount > 0) lib->referenceCount -= 1;
    MmsUnlockMutex();
    return MMS_RC_NO_MEMORY;
  }
  std::memset(w, 0, sizeof *w);
  pkCreateCondition(&w->condition);
  w->activity = activity;
  Append(c, w);
  if (activity == FLAG_ACT_AUDIT && waiterOut != nullptr) *waiterOut = w;
  if (lib->online == 0 && c->activityCount[FLAG_ACT_INIT] == 0) {
    c->activityCount[FLAG_ACT_INIT] = 1;
    MmsUnlockMutex();
    int rc = PerformInit(lib);
    MmsLockMutex();
    if (rc == 0) {
      lib->online = 1;
      outMountMsgf(8451, lib->name);
    } else {
      outMountMsgf(8453, lib->name);
    }
    MmsUnlockMutex();
    EndActivity(name, FLAG_ACT_INIT);
    MmsLockMutex();
  }
  if (w->woken == 0) TRACE(TR_MMSFLAG, "Activity %s waiting to start.\n", ActivityName(activity));
  while (w->woken == 0) pkWaitCondition(&w->condition, GlobalMutex());
  const int rc = w->rc;
  TRACE(TR_MMSFLAG, "Activity %s reawakened with rc %d. \n", ActivityName(activity), rc);
  if (rc == FLAG_RC_AUDIT_CANCELLED) Unlink(c, w);
  if (rc != 0 && lib->referenceCount > 0) lib->referenceCount -= 1;
  if (waiterOut != nullptr) *waiterOut = nullptr;
  MmsUnlockMutex();
  pkDestroyCondition(&w->condition);
  PK_FREE(w);
  return rc;
}

void EndActivity(const char* name, int activity) {
  if (!Valid(activity)) return;
  TRACE(TR_MMSFLAG, "Ending %s activity for 661X library %s.\n", ActivityName(activity), name);
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(name, 1);
  FlagConfig* c = Config(lib);
  if (lib == nullptr || c == nullptr) {
    TRACE(TR_MMSFLAG, "Could not find descriptor for library %s.\n", name);
    MmsUnlockMutex();
    return;
  }
  if (c->activityCount[activity] > 0) c->activityCount[activity] -= 1;
  if (activity != FLAG_ACT_INIT && lib->referenceCount > 0) lib->referenceCount -= 1;
  if (activity != FLAG_ACT_INIT || lib->online != 0) {
    StartWaiters(lib, c);
  } else {
    while (FlagWaiter* w = c->waitHead) {
      Unlink(c, w);
      Wake(w, FLAG_RC_NOT_INITIALISED);
    }
  }
  MmsUnlockMutex();
}

void CancelWaitingAudit(MmsLibDesc* lib, FlagWaiter* w) {
  FlagConfig* c = Config(lib);
  if (c == nullptr || w == nullptr || w->woken != 0 || w->activity != FLAG_ACT_AUDIT) return;
  // Out of the queue at once, so that no later walk starts it.
  Unlink(c, w);
  Wake(w, FLAG_RC_AUDIT_CANCELLED);
  StartWaiters(lib, c);
}

}  // namespace mm::flag
