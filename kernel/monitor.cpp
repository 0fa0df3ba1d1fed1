// Kernel mutexes and conditions: the pools of mutex and condition objects in
// anchor slot 126, the operations on them and the fatal synchronisation
// errors. Latches built on them are in kernel/latch.cpp; the records are in
// kernel/pk_monitor_int.h, the design in kernel/README.md.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <new>

#include "kernel/pk.h"
#include "kernel/pk_monitor_int.h"

using pk::MonitorCalls;
using pk::MonitorVars;

namespace {

// The pool record; also in anchor slot 126.
MonitorVars* MONV = nullptr;

void* AllocTracked(size_t size) { return PK_ALLOC(size); }

int CondInitDefault(pthread_cond_t* condition, const pthread_condattr_t* attributes) {
  return pthread_cond_init(condition, attributes);
}

const MonitorCalls kRealCalls = {
    .mutexInit = pthread_mutex_init,
    .mutexLock = pthread_mutex_lock,
    .mutexTryLock = pthread_mutex_trylock,
    .mutexUnlock = pthread_mutex_unlock,
    .mutexDestroy = pthread_mutex_destroy,
    .condInit = CondInitDefault,
    .condWait = pthread_cond_wait,
    .condTimedWait = pthread_cond_timedwait,
    .condSignal = pthread_cond_signal,
    .condBroadcast = pthread_cond_broadcast,
    .condDestroy = pthread_cond_destroy,
    .alloc = AllocTracked,
};

MonitorCalls testCalls;
std::atomic<const MonitorCalls*> calls{&kRealCalls};

inline const MonitorCalls& Sys() { return *calls.load(std::memory_order_acquire); }

// Condition objects measure their timed waits on the monotonic clock, so
// that a change of the time of day neither shortens nor stretches them.
pthread_condattr_t* ConditionAttributes() {
  static pthread_condattr_t attributes;
  static bool ready = [] {
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    return true;
  }();
  (void)ready;
  return &attributes;
}

// The system id of the calling thread, kept per thread (a forked child reads
// its own again).
thread_local int32_t cachedTid = 0;

void ForgetTidInChild() { cachedTid = 0; }

int32_t SystemThreadId() {
  if (cachedTid == 0) {
    static bool registered = [] { return pthread_atfork(nullptr, nullptr, ForgetTidInChild) == 0; }();
    (void)registered;
    cachedTid = static_cast<int32_t>(gettid());
  }
  return cachedTid;
}

// A fatal synchronisation error: the text and the caller's thread, then the
// stop of the server. A second fatal error in the same thread (while the first
// is reported) ends the process at once.
thread_local bool inTrap = false;

[[noreturn]] void TrapSyncError(const char* text) {
  if (inTrap) std::abort();
  inTrap = true;
  int number = pkGetThreadId();
  pkShowMsg(9999, 'D', 1, "%s; thread %u (tid %u).\n", text, static_cast<unsigned>(number),
            static_cast<unsigned>(SystemThreadId()));
  pkAbort(nullptr);
  // pkAbort returns only while another stop is under way, which ends every
  // thread of the package: this one goes no further meanwhile.
  if (number > 0) {
    for (;;) pause();
  }
  std::abort();
}

void AcquireMonitorMutex() {
  if (Sys().mutexLock(&MONV->poolMutex) != 0) TrapSyncError("Mutex acquisition failed");
  MONV->poolOwner = SystemThreadId();
}

void ReleaseMonitorMutex() {
  if (Sys().mutexUnlock(&MONV->poolMutex) != 0) TrapSyncError("Monitor mutex release failed");
}

// Carves `count` objects from one tracked block and puts them on the free
// list; the count is halved down to one while no block can be had. Called
// under the pool mutex.
bool ExtendMutexList(int count) {
  for (int n = count; n >= 1; n /= 2) {
    void* block = Sys().alloc(static_cast<size_t>(n) * sizeof(PkMutexObject));
    if (block == nullptr) continue;
    PkMutexObject* objects = static_cast<PkMutexObject*>(block);
    for (int i = n - 1; i >= 0; --i) {
      PkMutexObject* object = new (&objects[i]) PkMutexObject;
      object->magic.store(pk::MUTEX_MAGIC_FREE, std::memory_order_relaxed);
      object->owner.store(pk::NO_OWNER, std::memory_order_relaxed);
      object->link = MONV->freeMutexes;
      MONV->freeMutexes = object;
    }
    MONV->mutexObjects += n;
    MONV->freeMutexCount += n;
    return true;
  }
  return false;
}

bool ExtendCondList(int count) {
  for (int n = count; n >= 1; n /= 2) {
    void* block = Sys().alloc(static_cast<size_t>(n) * sizeof(PkConditionObject));
    if (block == nullptr) continue;
    PkConditionObject* objects = static_cast<PkConditionObject*>(block);
    for (int i = n - 1; i >= 0; --i) {
      PkConditionObject* object = new (&objects[i]) PkConditionObject;
      object->magic.store(pk::CONDITION_MAGIC_FREE, std::memory_order_relaxed);
      object->link = MONV->freeConditions;
      MONV->freeConditions = object;
    }
    MONV->conditionObjects += n;
    MONV->freeConditionCount += n;
    return true;
  }
  return false;
}

// A mutex object in use, or null for anything else.
inline PkMutexObject* LiveMutex(MutexHandle* mutex) {
  if (mutex == nullptr) return nullptr;
  PkMutexObject* object = *mutex;
  if (object == nullptr || object->magic.load(std::memory_order_relaxed) != pk::MUTEX_MAGIC) return nullptr;
  return object;
}

// The condition object of the handle after the pool's check (magic and a null
// link, under the pool mutex); fatal when it is not one in use.
PkConditionObject* ValidateCondVar(ConditionHandle* condition) {
  PkConditionObject* object = condition != nullptr ? *condition : nullptr;
  bool valid = false;
  if (object != nullptr && MONV != nullptr) {
    AcquireMonitorMutex();
    valid = object->magic.load(std::memory_order_relaxed) == pk::CONDITION_MAGIC && object->link == nullptr;
    ReleaseMonitorMutex();
  }
  if (!valid) TrapSyncError("Invalid condition object");
  return object;
}

// Checks before a condition wait: the condition, and that the caller holds
// the mutex. Records the wait; the mutex has no owner while it is released by
// the wait.
PkMutexObject* BeginConditionWait(ConditionHandle* condition, MutexHandle* mutex, void* caller) {
  ValidateCondVar(condition);
  PkMutexObject* object = LiveMutex(mutex);
  if (object == nullptr || object->owner.load(std::memory_order_relaxed) != SystemThreadId())
    TrapSyncError("Mutex not held on condition wait");
  PkTrackCondWait(condition, mutex, caller);
  object->owner.store(pk::NO_OWNER, std::memory_order_relaxed);
  return object;
}

void EndConditionWait(ConditionHandle* condition, PkMutexObject* object) {
  object->owner.store(SystemThreadId(), std::memory_order_relaxed);
  PkTrackCondReady(condition);
}

}  // namespace

// ---------------------------------------------------------------------------
// Pools
// ---------------------------------------------------------------------------

int PkMonInit() {
  MonitorVars* pools = static_cast<MonitorVars*>(Sys().alloc(sizeof(MonitorVars)));
  if (pools == nullptr) {
    pkShowMsg(9999, 'D', 1, "Insufficient memory to initialize monitor functions.\n");
    return -1;
  }
  new (pools) MonitorVars{};
  if (Sys().mutexInit(&pools->poolMutex, nullptr) != 0) {
    pkShowMsg(9999, 'D', 1, "Monitor mutex creation failed.\n");
    PK_FREE(pools);
    return -1;
  }
  pools->freeMutexes = nullptr;
  pools->freeConditions = nullptr;
  pools->poolOwner = pk::NO_OWNER;
  ConditionAttributes();

  // The new record serves every object from now on; objects of an earlier
  // record stay valid and are returned to this one when destroyed.
  MonitorVars* previous = MONV;
  MONV = pools;
  pkSetAnchor(ANCHOR_MONITOR_POOLS, pools);
  if (!ExtendMutexList(pk::INITIAL_MUTEXES)) {
    pkShowMsg(9999, 'D', 1, "Insufficient resources for mutex descriptors.\n");
    MONV = previous;
    pkSetAnchor(ANCHOR_MONITOR_POOLS, previous);
    return -1;
  }
  if (!ExtendCondList(pk::INITIAL_CONDITIONS)) {
    pkShowMsg(9999, 'D', 1, "Insufficient resources for condition descriptors.\n");
    MONV = previous;
    pkSetAnchor(ANCHOR_MONITOR_POOLS, previous);
    return -1;
  }
  return 0;
}

void PkMonTerm() {}

// ---------------------------------------------------------------------------
// Mutexes
// ---------------------------------------------------------------------------

void pkCreateMutex(MutexHandle* mutex) {
  if (mutex == nullptr || MONV == nullptr) TrapSyncError("No mutex objects available");
  AcquireMonitorMutex();
  if (MONV->freeMutexes == nullptr && !ExtendMutexList(pk::EXTEND_MUTEXES)) {
    ReleaseMonitorMutex();
    TrapSyncError("No mutex objects available");
  }
  PkMutexObject* object = MONV->freeMutexes;
  if (Sys().mutexInit(&object->mutex, nullptr) != 0) {
    ReleaseMonitorMutex();
    TrapSyncError("Mutex init failure");
  }
  MONV->freeMutexes = object->link;
  MONV->freeMutexCount -= 1;
  object->link = nullptr;
  object->owner.store(pk::NO_OWNER, std::memory_order_relaxed);
  object->magic.store(pk::MUTEX_MAGIC, std::memory_order_relaxed);
  ReleaseMonitorMutex();
  *mutex = object;
}

void pkAcquireMutex(MutexHandle* mutex) {
  PkMutexObject* object = LiveMutex(mutex);
  if (object == nullptr) TrapSyncError("Mutex acquisition failed");
  int32_t self = SystemThreadId();
  // The mutex is not recursive: locking it again would never return.
  if (object->owner.load(std::memory_order_relaxed) == self) TrapSyncError("Mutex acquisition failed");
  PkTrackMutexWait(mutex, __builtin_return_address(0));
  if (Sys().mutexLock(&object->mutex) != 0) TrapSyncError("Mutex acquisition failed");
  PkTrackMutexAcquired(mutex, __builtin_return_address(0));
  object->owner.store(self, std::memory_order_relaxed);
}

int pkTryMutex(MutexHandle* mutex) {
  PkMutexObject* object = LiveMutex(mutex);
  if (object == nullptr) TrapSyncError("Mutex acquisition failed");
  int rc = Sys().mutexTryLock(&object->mutex);
  if (rc == EBUSY) return 0;
  if (rc != 0) TrapSyncError("Mutex acquisition failed");
  PkTrackMutexAcquired(mutex, __builtin_return_address(0));
  object->owner.store(SystemThreadId(), std::memory_order_relaxed);
  return 1;
}

void pkReleaseMutex(MutexHandle* mutex) {
  PkMutexObject* object = LiveMutex(mutex);
  // Only the holder may release: unlocking a mutex that another thread holds
  // would let two threads into what it guards.
  if (object == nullptr || object->owner.load(std::memory_order_relaxed) != SystemThreadId())
    TrapSyncError("Mutex release failed");
  // The thread's record of held mutexes is cleared before the unlock: once
  // unlocked, the record that holds the handle may be freed by the thread
  // that takes the mutex next, so nothing may read the handle after it.
  PkTrackMutexRelease(mutex);
  object->owner.store(pk::NO_OWNER, std::memory_order_relaxed);
  if (Sys().mutexUnlock(&object->mutex) != 0) TrapSyncError("Mutex release failed");
}

void pkDestroyMutex(MutexHandle* mutex) {
  PkMutexObject* object = mutex != nullptr ? *mutex : nullptr;
  if (object == nullptr || MONV == nullptr) TrapSyncError("Destroying invalid mutex");
  AcquireMonitorMutex();
  if (object->magic.load(std::memory_order_relaxed) != pk::MUTEX_MAGIC || object->link != nullptr) {
    ReleaseMonitorMutex();
    TrapSyncError("Destroying invalid mutex");
  }
  if (Sys().mutexDestroy(&object->mutex) != 0) {
    ReleaseMonitorMutex();
    TrapSyncError("Mutex destruction failed");
  }
  object->magic.store(pk::MUTEX_MAGIC_FREE, std::memory_order_relaxed);
  object->owner.store(pk::NO_OWNER, std::memory_order_relaxed);
  object->link = MONV->freeMutexes;
  MONV->freeMutexes = object;
  MONV->freeMutexCount += 1;
  ReleaseMonitorMutex();
}

// ---------------------------------------------------------------------------
// Conditions
// ---------------------------------------------------------------------------

void pkCreateCondition(ConditionHandle* condition) {
  if (condition == nullptr || MONV == nullptr) TrapSyncError("No condition variables available");
  AcquireMonitorMutex();
  if (MONV->freeConditions == nullptr && !ExtendCondList(pk::EXTEND_CONDITIONS)) {
    ReleaseMonitorMutex();
    TrapSyncError("No condition variables available");
  }
  PkConditionObject* object = MONV->freeConditions;
  if (Sys().condInit(&object->condition, ConditionAttributes()) != 0) {
    ReleaseMonitorMutex();
    TrapSyncError("Condition variable init failure");
  }
  MONV->freeConditions = object->link;
  MONV->freeConditionCount -= 1;
  object->link = nullptr;
  object->magic.store(pk::CONDITION_MAGIC, std::memory_order_relaxed);
  ReleaseMonitorMutex();
  *condition = object;
}

void pkWaitCondition(ConditionHandle* condition, MutexHandle* mutex) {
  PkMutexObject* object = BeginConditionWait(condition, mutex, __builtin_return_address(0));
  int rc;
  do {
    rc = Sys().condWait(&(*condition)->condition, &object->mutex);
  } while (rc == EINTR);
  if (rc != 0) TrapSyncError("Condition wait failed");
  EndConditionWait(condition, object);
}

bool pkLookFor(const int32_t* flag, int64_t us) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (__atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

namespace {

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

PkLook pkLookBeforeWait(const int32_t* flag, int64_t us, bool quick, MutexHandle* mutex) {
  PkLook look{SteadyNs(), false};
  if (quick && __atomic_load_n(flag, __ATOMIC_ACQUIRE) == 0) {
    pkReleaseMutex(mutex);
    look.seen = pkLookFor(flag, us);
    pkAcquireMutex(mutex);
  }
  return look;
}

bool pkLookedQuickly(const PkLook& look, int64_t us) { return look.seen || SteadyNs() - look.startNs < us * 1000; }

int pkTimedWaitCondition(ConditionHandle* condition, MutexHandle* mutex, int64_t ms) {
  PkMutexObject* object = BeginConditionWait(condition, mutex, __builtin_return_address(0));
  int64_t realMs = pkRealWaitMs(ms < 0 ? 0 : ms);
  if (realMs < 0) realMs = 0;
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(realMs / 1000);
  deadline.tv_nsec += static_cast<long>(realMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  int rc;
  do {
    rc = Sys().condTimedWait(&(*condition)->condition, &object->mutex, &deadline);
  } while (rc == EINTR);
  if (rc != 0 && rc != ETIMEDOUT) TrapSyncError("Condition wait failed");
  EndConditionWait(condition, object);
  return rc == ETIMEDOUT ? 1 : 0;
}

void pkSignalCondition(ConditionHandle* condition) {
  PkConditionObject* object = ValidateCondVar(condition);
  if (Sys().condSignal(&object->condition) != 0) TrapSyncError("Condition signal failed");
}

void pkBroadcastCondition(ConditionHandle* condition) {
  PkConditionObject* object = ValidateCondVar(condition);
  if (Sys().condBroadcast(&object->condition) != 0) TrapSyncError("Condition broadcast failed");
}

void pkDestroyCondition(ConditionHandle* condition) {
  PkConditionObject* object = condition != nullptr ? *condition : nullptr;
  if (object == nullptr || MONV == nullptr) TrapSyncError("Destroying invalid condition");
  AcquireMonitorMutex();
  if (object->magic.load(std::memory_order_relaxed) != pk::CONDITION_MAGIC || object->link != nullptr) {
    ReleaseMonitorMutex();
    TrapSyncError("Destroying invalid condition");
  }
  if (Sys().condDestroy(&object->condition) != 0) {
    ReleaseMonitorMutex();
    TrapSyncError("Condition destruction failed");
  }
  object->magic.store(pk::CONDITION_MAGIC_FREE, std::memory_order_relaxed);
  object->link = MONV->freeConditions;
  MONV->freeConditions = object;
  MONV->freeConditionCount += 1;
  ReleaseMonitorMutex();
}

// SHOW MUTEX and SHOW CONDVAR have nothing to show on this platform.
void PkShowMutex(OutputStream*) {}
void PkShowCondition(OutputStream*) {}

// ---------------------------------------------------------------------------
// Test hooks
// ---------------------------------------------------------------------------

namespace pk {

bool GetMonitorFigures(MonitorFigures* figures) {
  if (MONV == nullptr) return false;
  AcquireMonitorMutex();
  figures->mutexObjects = MONV->mutexObjects;
  figures->freeMutexes = MONV->freeMutexCount;
  figures->conditionObjects = MONV->conditionObjects;
  figures->freeConditions = MONV->freeConditionCount;
  ReleaseMonitorMutex();
  return true;
}

const MonitorCalls& RealMonitorCalls() { return kRealCalls; }

void SetMonitorCallsForTest(const MonitorCalls* replacement) {
  if (replacement == nullptr) {
    calls.store(&kRealCalls, std::memory_order_release);
    return;
  }
  testCalls = *replacement;
  calls.store(&testCalls, std::memory_order_release);
}

}  // namespace pk
