// pk internals of the monitor objects: the mutex and condition pool objects,
// the pool record in anchor slot 126, the latch monitor's records in anchor
// slot 31, and the test hooks of kernel/monitor.cpp and kernel/latch.cpp.
//
// Other components use only the calls of kernel/pk.h. The object states, the
// checks and the lock order are described in kernel/README.md ("Mutexes,
// conditions and latches").
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/pk.h"

// ---------------------------------------------------------------------------
// Pool objects
// ---------------------------------------------------------------------------

namespace pk {

constexpr uint32_t MUTEX_MAGIC = 0x4D555458u;         // "MUTX" read as a 32-bit value
constexpr uint32_t MUTEX_MAGIC_FREE = ~MUTEX_MAGIC;   // on the free list
constexpr uint32_t CONDITION_MAGIC = 0x434F4E44u;     // "COND"
constexpr uint32_t CONDITION_MAGIC_FREE = ~CONDITION_MAGIC;

constexpr int INITIAL_MUTEXES = 300;
constexpr int INITIAL_CONDITIONS = 5000;
constexpr int EXTEND_MUTEXES = 100;
constexpr int EXTEND_CONDITIONS = 1000;

constexpr int32_t NO_OWNER = -1;

}  // namespace pk

// A mutex object. In use: magic MUTEX_MAGIC and a null link. On the free
// list: magic MUTEX_MAGIC_FREE (whether or not the link is null, so that the
// last object of the list is recognised as free too).
struct PkMutexObject {
  std::atomic<uint32_t> magic;
  PkMutexObject* link;           // next free object; null while in use
  pthread_mutex_t mutex;         // default attributes: not recursive
  std::atomic<int32_t> owner;    // system thread id of the holder, NO_OWNER when released
};

// A condition object: the same states with CONDITION_MAGIC.
struct PkConditionObject {
  std::atomic<uint32_t> magic;
  PkConditionObject* link;
  pthread_cond_t condition;      // timed waits measure on the monotonic clock
};

namespace pk {

// The pool record (MONV), anchor slot 126.
struct MonitorVars {
  pthread_mutex_t poolMutex;        // a plain system mutex, never held while waiting
  PkMutexObject* freeMutexes;       // head of the free list of mutex objects
  PkConditionObject* freeConditions;
  int32_t poolOwner;                // system id of the thread that last took poolMutex
  // Figures for the tests and for the record.
  int32_t mutexObjects;             // objects carved, in use or free
  int32_t freeMutexCount;
  int32_t conditionObjects;
  int32_t freeConditionCount;
};

// Figures of the pool in use, read under its mutex.
struct MonitorFigures {
  int32_t mutexObjects;
  int32_t freeMutexes;
  int32_t conditionObjects;
  int32_t freeConditions;
};
// False when the pools have not been set up.
bool GetMonitorFigures(MonitorFigures* figures);

// The system calls behind the objects, and the allocation of the pool record
// and of the blocks of objects.
// Tests swap the table to make one call fail; the program uses the real one.
struct MonitorCalls {
  int (*mutexInit)(pthread_mutex_t* mutex, const pthread_mutexattr_t* attributes);
  int (*mutexLock)(pthread_mutex_t* mutex);
  int (*mutexTryLock)(pthread_mutex_t* mutex);
  int (*mutexUnlock)(pthread_mutex_t* mutex);
  int (*mutexDestroy)(pthread_mutex_t* mutex);
  int (*condInit)(pthread_cond_t* condition, const pthread_condattr_t* attributes);
  int (*condWait)(pthread_cond_t* condition, pthread_mutex_t* mutex);
  int (*condTimedWait)(pthread_cond_t* condition, pthread_mutex_t* mutex, const struct timespec* deadline);
  int (*condSignal)(pthread_cond_t* condition);
  int (*condBroadcast)(pthread_cond_t* condition);
  int (*condDestroy)(pthread_cond_t* condition);
  void* (*alloc)(size_t size);  // the pool record and blocks of objects: tracked memory, or null
};
// The table the program uses.
const MonitorCalls& RealMonitorCalls();
// Tests: use `calls` from now on (copied); null puts the real table back.
void SetMonitorCallsForTest(const MonitorCalls* calls);

// ---------------------------------------------------------------------------
// Latch monitor
// ---------------------------------------------------------------------------

enum LatchMonitorAction {
  LATCH_ACTION_REGISTER = 0,
  LATCH_ACTION_DESTROYED = 1,
  LATCH_ACTION_ACQUIRED = 2,
  LATCH_ACTION_RELEASED = 3,
  LATCH_ACTION_WAITING = 4,
};

enum LatchMonitorState {
  LATCH_STATE_HELD = 0,
  LATCH_STATE_WAITING = 1,
  LATCH_STATE_NOT_HELD = 2,
};

constexpr int LATCH_HISTORY_KEPT = 5;
constexpr int LATCH_REQUESTOR_LENGTH = 15;

// One action on a latch, newest first from its monitor entry.
struct LatchHistoryEntry {
  LatchHistoryEntry* next;                    // next older entry
  char requestor[LATCH_REQUESTOR_LENGTH + 1];
  int32_t action;                             // LatchMonitorAction
  int32_t thread;                             // thread number of the actor
};

// One monitored latch; the list runs from the newest entry.
struct LatchMonitorEntry {
  LatchMonitorEntry* previous;
  LatchMonitorEntry* next;
  Latch* latch;
  int32_t state;          // LatchMonitorState
  int32_t holdCount;
  int32_t historyCount;   // at most LATCH_HISTORY_KEPT
  LatchHistoryEntry* newest;
};

// The monitor record, anchor slot 31, created on first use.
struct LatchVars {
  MutexHandle mutex;      // taken after the caller's mutex
  int32_t count;          // monitored latches
  LatchMonitorEntry* monList;
};

// One line of SHOW LATCH, without its line end: for the stream, or a
// diagnostic.
struct LatchReportLine {
  bool diagnostic;
  std::string text;
};
// The lines of SHOW LATCH, taken under the monitor mutex; false when the
// monitor is off (or its record cannot be had).
bool FormatLatchReport(std::vector<LatchReportLine>* lines);

}  // namespace pk
