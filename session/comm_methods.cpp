// What the communication methods share: which methods start and stop (by the
// platform options), the session-lock list through which a method's Abort
// and the session's own thread exclude each other, and the table of outbound
// open routines. The TCP/IP and HTTP method is session/tcpip.cpp. See
// session/README.md ("Communication methods").
#include <mutex>

#include "session/sm_services_int.h"
#include "contract/snmp.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "contract/comm.h"
#include "session/comm_int.h"

// ===========================================================================
// Starting and stopping the methods
// ===========================================================================

namespace {

// The session-lock list (anchor slot 120): 0, or 1 when it cannot be
// allocated.
int MakeSessionLocks() {
  if (comm::SessionLocks() == nullptr) {
    auto* list = static_cast<SessionLockList*>(PK_ALLOC(sizeof(SessionLockList)));
    if (list == nullptr) {
      OUT_DIAG("Error allocating storage for session lock list~");
      return 1;
    }
    list->head = nullptr;
    list->mutex = nullptr;
    pkCreateMutex(&list->mutex);
    pkSetAnchor(ANCHOR_SESSION_LOCKS, list);
  }
  return 0;
}

}  // namespace

int psCommInitOutbound() {
  if (MakeSessionLocks() != 0) return 1;
  // The TCP/IP open routine of outbound sessions when the platform options
  // name TCP/IP (or no method); no acceptor, so no port.
  const PlatformOptions* p = psPlatformOptions();
  if (p == nullptr || p->commMethods[PS_COMM_NONE] != 0) return 0;
  if (p->commMethods[PS_COMM_TCPIP] == 0 && p->commMethods[PS_COMM_DEFAULT] == 0) return 0;
  return tcpInitOutbound() == 0 ? 0 : 1;
}

int psCommInit() {
  // HALT stops the methods through the kernel's psHalt.
  static const PsCommVector kHalt = {psCommTerm};
  psSetCommVector(&kHalt);
  if (MakeSessionLocks() != 0) return 1;

  // Without platform options nothing is configured, so nothing starts.
  PlatformOptions* p = psPlatformOptions();
  if (p == nullptr) return 0;
  int32_t* flags = p->commMethods;
  if (flags[PS_COMM_NONE] != 0) return 0;
  if (flags[PS_COMM_DEFAULT] != 0) {
    flags[PS_COMM_DEFAULT] = 0;
    flags[PS_COMM_TCPIP] = 1;
  }
  // Each method reports its own start failure; the server goes on.
  if (flags[PS_COMM_TCPIP] != 0) tcpInit();
  if (flags[PS_COMM_HTTP] != 0) httpInit();
  if (flags[PS_COMM_SHMEM] != 0) shmInit();
  if (flags[PS_COMM_SNMP] != 0) snmpInit();
  return 0;
}

int psCommListening(int64_t boundMs) {
  const PlatformOptions* p = psPlatformOptions();
  if (p == nullptr || p->commMethods[PS_COMM_NONE] != 0 || p->commMethods[PS_COMM_TCPIP] == 0) return 0;
  if (tcpAwaitListening(boundMs) >= 0) return 0;
  return p->tcpPort > 0 ? p->tcpPort : 1;
}

int psCommTerm() {
  PlatformOptions* p = psPlatformOptions();
  if (p == nullptr) return 0;
  const int32_t* flags = p->commMethods;
  if (flags[PS_COMM_NONE] != 0) return 0;
  if (flags[PS_COMM_TCPIP] != 0) tcpHalt();
  if (flags[PS_COMM_HTTP] != 0) httpHalt();
  if (flags[PS_COMM_SHMEM] != 0) shmHalt();
  if (flags[PS_COMM_SNMP] != 0) snmpHalt();
  return 0;
}

int psCommNetworkSupported() {
  const PlatformOptions* p = psPlatformOptions();
  return p != nullptr && p->commMethods[PS_COMM_TCPIP] != 0 ? 1 : 0;
}

// ===========================================================================
// Session locks
// ===========================================================================

namespace comm {

SessionLockList* SessionLocks() { return static_cast<SessionLockList*>(pkGetAnchor(ANCHOR_SESSION_LOCKS)); }

}  // namespace comm

namespace {

// The node of a session number; the caller holds the list's mutex.
SessionLockNode* FindNode(SessionLockList* list, int32_t sessionNumber) {
  for (SessionLockNode* node = list->head; node != nullptr; node = node->next)
    if (node->sessionNumber == sessionNumber) return node;
  return nullptr;
}

}  // namespace

void psCreateSessionLock(int32_t sessionNumber) {
  SessionLockList* list = comm::SessionLocks();
  if (list == nullptr) {
    OUT_DIAG("Session lock for session %d not created: the communication methods are not started~",
             static_cast<int>(sessionNumber));
    return;
  }
  auto* node = static_cast<SessionLockNode*>(PK_ALLOC(sizeof(SessionLockNode)));
  if (node == nullptr) {
    OUT_DIAG("Error allocating storage for session lock~");
    return;
  }
  node->previous = nullptr;
  node->sessionNumber = sessionNumber;
  node->mutex = nullptr;
  node->waiters.store(0);
  node->removed = 0;
  pkCreateMutex(&node->mutex);

  bool duplicate = false;
  pkAcquireMutex(&list->mutex);
  if (FindNode(list, sessionNumber) != nullptr) {
    duplicate = true;
  } else {
    node->next = list->head;
    if (list->head != nullptr) list->head->previous = node;
    list->head = node;
  }
  pkReleaseMutex(&list->mutex);

  if (duplicate) {
    // One lock per session number: the one there stays.
    pkDestroyMutex(&node->mutex);
    PK_FREE(node);
    OUT_DIAG("Session lock for session %d already exists~", static_cast<int>(sessionNumber));
  }
}

MutexHandle* psLockSession(int32_t sessionNumber) {
  SessionLockList* list = comm::SessionLocks();
  if (list == nullptr) return nullptr;
  pkAcquireMutex(&list->mutex);
  SessionLockNode* node = FindNode(list, sessionNumber);
  // Counted as a waiter under the list's mutex, the node stays while this
  // thread waits for it; the list's mutex is not held meanwhile, so that a
  // holder of a session lock can look for another one.
  if (node != nullptr) node->waiters.fetch_add(1);
  pkReleaseMutex(&list->mutex);
  if (node == nullptr) return nullptr;
  pkAcquireMutex(&node->mutex);
  bool removed = node->removed != 0;
  node->waiters.fetch_sub(1);
  if (removed) {
    // Destroyed while this thread waited: the session has no lock now.
    pkReleaseMutex(&node->mutex);
    return nullptr;
  }
  return &node->mutex;
}

void psUnlockSession(MutexHandle* lock) {
  if (lock != nullptr) pkReleaseMutex(lock);
}

void psDestroySessionLock(int32_t sessionNumber) {
  SessionLockList* list = comm::SessionLocks();
  SessionLockNode* node = nullptr;
  if (list != nullptr) {
    pkAcquireMutex(&list->mutex);
    node = FindNode(list, sessionNumber);
    if (node != nullptr) {
      if (node->previous != nullptr) node->previous->next = node->next;
      else list->head = node->next;
      if (node->next != nullptr) node->next->previous = node->previous;
    }
    pkReleaseMutex(&list->mutex);
  }
  if (node == nullptr) {
    OUT_DIAG("Session lock for session %d was not found for deletion~", static_cast<int>(sessionNumber));
    return;
  }
  // Unlinked, the node can be found no more; a holder finishes first, and
  // so does every locker that found it before.
  for (;;) {
    pkAcquireMutex(&node->mutex);
    node->removed = 1;
    bool waited = node->waiters.load() != 0;
    pkReleaseMutex(&node->mutex);
    if (!waited) break;
    pkYieldThread();
  }
  pkDestroyMutex(&node->mutex);
  PK_FREE(node);
}

// ===========================================================================
// Outbound open routines
// ===========================================================================

namespace {

struct OpenRoutineEntry {
  int32_t methodCode;  // -1: free
  int32_t registered;
  CommOpenRtn routine;
};

// The table belongs with the session manager's record; until that is built
// it lives here with a mutex of its own. Every entry starts free.
std::mutex gOpenMutex;
OpenRoutineEntry gOpenTable[COMM_OPEN_ROUTINES] = {
    {-1, 0, nullptr}, {-1, 0, nullptr}, {-1, 0, nullptr}, {-1, 0, nullptr},
    {-1, 0, nullptr}, {-1, 0, nullptr}, {-1, 0, nullptr},
};

// The first entry of the code that has a routine; the caller holds the mutex.
OpenRoutineEntry* FindRoutine(int32_t methodCode) {
  for (OpenRoutineEntry& entry : gOpenTable)
    if (entry.methodCode == methodCode && entry.routine != nullptr) return &entry;
  return nullptr;
}

}  // namespace

namespace comm {

void ResetOpenRoutines() {
  std::lock_guard<std::mutex> guard(gOpenMutex);
  for (OpenRoutineEntry& entry : gOpenTable) entry = {-1, 0, nullptr};
}

}  // namespace comm

int smOutBoundRegisterOpenRtn(int32_t methodCode, CommOpenRtn openRoutine) {
  // A null routine or the free code would make an entry that opens nothing.
  if (openRoutine == nullptr || methodCode == -1) return 3;
  std::lock_guard<std::mutex> guard(gOpenMutex);
  OpenRoutineEntry* entry = FindRoutine(methodCode);
  if (entry == nullptr) {
    for (OpenRoutineEntry& candidate : gOpenTable) {
      if (candidate.methodCode == -1) {
        entry = &candidate;
        break;
      }
    }
  }
  if (entry == nullptr) return 3;
  entry->methodCode = methodCode;
  entry->registered = 1;
  entry->routine = openRoutine;
  return 0;
}

int smOutBoundClearOpenRtn(int32_t methodCode) {
  std::lock_guard<std::mutex> guard(gOpenMutex);
  if (methodCode == -1 || FindRoutine(methodCode) == nullptr) return 2;
  for (OpenRoutineEntry& entry : gOpenTable)
    if (entry.methodCode == methodCode) entry = {-1, 0, nullptr};
  return 0;
}

int sm::impl::smOutBoundIsSupported(int32_t methodCode) {
  if (methodCode == -1) return 0;
  std::lock_guard<std::mutex> guard(gOpenMutex);
  return FindRoutine(methodCode) != nullptr ? 1 : 0;
}

int smOutBoundSessionIsRegistered(int32_t methodCode) {
  if (methodCode == -1) return 0;
  std::lock_guard<std::mutex> guard(gOpenMutex);
  for (const OpenRoutineEntry& entry : gOpenTable)
    if (entry.methodCode == methodCode && entry.registered != 0) return 1;
  return 0;
}

int sm::impl::smOutBoundOpenSession(int32_t methodCode, const char* address, const char* portText,
                          CommMethodVector* vectorOut) {
  if (smOutBoundIsSupported(methodCode) == 0) return 2;
  CommOpenRtn routine = nullptr;
  {
    std::lock_guard<std::mutex> guard(gOpenMutex);
    if (OpenRoutineEntry* entry = FindRoutine(methodCode)) routine = entry->routine;
  }
  if (routine == nullptr) return 2;
  // Called outside the table's mutex: a connect may take long.
  return routine(address, portText, vectorOut);
}
