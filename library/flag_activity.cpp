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

// The table of the activity gate.
const int32_t (&FlagActivitiesCompatible)[FLAG_ACTIVITIES][FLAG_ACTIVITIES] = LibActivitiesCompatible;

namespace {

// Passes the addresses of the head and tail pointers, so the shared gate code edits the queue and
// the counters of the configuration in place. The configuration must not be null here; the callers
// check it first.
LibActivityQueue Queue(FlagConfig* c) { return {&c->waitHead, &c->waitTail, c->activityCount}; }

int32_t* ActivityCounts(MmsLibDesc* lib) {
  FlagConfig* c = Config(lib);
  return c != nullptr ? c->activityCount : nullptr;
}

// The activity number indexes the compatibility table and the counters, so the entry points test
// it before touching either.
bool Valid(int a) { return a >= 0 && a < FLAG_ACTIVITIES; }

// The compatibility table is handed over as a flat pointer to its first element, so the activity
// count also tells the gate the length of a row. The retry pause comes to 120000 ms, two minutes.
const LibActivityGate kGate = {
    .traceClass = TR_MMSFLAG,
    .activities = FLAG_ACTIVITIES,
    .compatible = &LibActivitiesCompatible[0][0],
    .initActivity = FLAG_ACT_INIT,
    .auditActivity = FLAG_ACT_AUDIT,
    .onlineMessage = 8451,
    .initFailedMessage = 8453,
    .notInitialisedRc = FLAG_RC_NOT_INITIALISED,
    .traceWake = true,
    .canBegin = ActivityCanBegin,
    .performInit = PerformInit,
    .endActivity = EndActivity,
    .retryMessage = 8452,
    .noRetryRc = FLAG_RC_NO_RETRY,
    .retryPauseMs = 120 * 1000,
    .activityCounts = ActivityCounts,
};

}  // namespace

const LibActivityGate& ActivityGate() { return kGate; }

// The extension pointer is untyped, and the library type test is what makes the cast valid. A null
// library, another library type or a configuration not yet created all give null.
FlagConfig* Config(const MmsLibDesc* library) {
  return library != nullptr && library->libType == MMS_LIBTYPE_661X
             ? static_cast<FlagConfig*>(library->libraryExtension)
             : nullptr;
}

FlagDrivePart* DrivePart(const MmsDriveDesc* drive) {
  return drive != nullptr ? static_cast<FlagDrivePart*>(drive->libTypeData) : nullptr;
}

// Does nothing when an extension already exists, so BeginActivity can call it on each activity. It
// does so under the MMS mutex, which keeps two first activities from both allocating.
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

// The catalogue mutex is destroyed without being taken, so no other thread may still be using the
// configuration.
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

// Replaces the drive's pointer without looking at its old value, so the drive must not already own
// a part.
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

const char* ActivityName(int activity) { return LibActivityName(activity); }

// An audit has a condition beyond the table: it cannot begin while mountedVolumes is above zero,
// even when the running activities would allow it.
int ActivityCanBegin(MmsLibDesc* lib, int a, int checkWaiters) {
  FlagConfig* c = Config(lib);
  if (c == nullptr || !Valid(a)) return 0;
  if (!ActivityCompatible(kGate, Queue(c), a, checkWaiters)) return 0;
  if (a == FLAG_ACT_AUDIT && c->mountedVolumes > 0) return 0;
  return 1;
}

// On 0 the caller owes an EndActivity with the same name and activity. The waiter output is
// cleared first, so the early failures leave it null.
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
  // The mutex is still held here and there is no unlock on this path, unlike the error returns
  // above: the gate takes over the held lock.
  return EnterActivityGate(kGate, name, lib, Queue(Config(lib)), activity, waiterOut);
}

void EndActivity(const char* name, int activity) {
  if (!Valid(activity)) return;
  TRACE(TR_MMSFLAG, "Ending %s activity for 661X library %s.\n", ActivityName(activity), name);
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(name, 1);
  FlagConfig* c = Config(lib);
  // Config accepts null, so the result of the lookup could be passed to it before being tested.
  if (lib == nullptr || c == nullptr) {
    TRACE(TR_MMSFLAG, "Could not find descriptor for library %s.\n", name);
    MmsUnlockMutex();
    return;
  }
  LeaveActivityGate(kGate, lib, Queue(c), activity);
  MmsUnlockMutex();
}

// Acts on an audit that is still queued. A waiter already woken or one of another activity is left
// alone, and the waiter is read here without taking a lock.
void CancelWaitingAudit(MmsLibDesc* lib, FlagWaiter* w) {
  FlagConfig* c = Config(lib);
  if (c == nullptr || w == nullptr || w->woken != 0 || w->activity != FLAG_ACT_AUDIT) return;
  CancelAtActivityGate(kGate, lib, Queue(c), w, FLAG_RC_AUDIT_CANCELLED);
}

}  // namespace mm::flag
