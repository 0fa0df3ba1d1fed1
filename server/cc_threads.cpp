// The refresh thread of a managed server and the notify thread of a
// configuration manager, with their retries; and the application of a
// committed transaction's enterprise-configuration changes to the global
// record. Both threads look for due work before every wait and wait until
// the nearest deadline, so periodic refreshes and retries run without
// another signal. See server/README.md ("Refresh and notify threads").
#include <cstring>
#include <string>
#include <vector>

#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "server/cc.h"
#include "server/cc_int.h"
#include "contract/sm_outbound.h"

struct CcNotifyRetry {
  char serverName[CC_NAME_SIZE];
  PackedDate deadline;
  int32_t retryCount;
  CcNotifyRetry* next;
};

namespace {

constexpr int kRetryMinutes = 15;
constexpr int kMaxRetry = 2;
constexpr int kStartWaitMs = 1000;
constexpr int64_t kLongestWaitMs = 24LL * 3600 * 1000;

bool IsFree(const CcRefreshEntry& e) { return e.serverName[0] == '\0'; }

void Free(CcRefreshEntry* e) {
  std::memset(e, 0, sizeof *e);
  e->deadline = DATE_LATEST;
}

// Whether `deadline` has come at `now`; the latest date never comes and
// "no date" is at once.
bool Passed(const PackedDate& deadline, const PackedDate& now) {
  if (deadline.year == DATE_LATEST_YEAR) return false;
  if (deadline.year == 0) return true;
  return CmpDate(deadline, now) <= 0;
}

PackedDate Earlier(const PackedDate& a, const PackedDate& b) {
  if (a.year == DATE_LATEST_YEAR) return b;
  if (b.year == DATE_LATEST_YEAR) return a;
  if (a.year == 0 || b.year == 0) return DATE_NONE;
  return CmpDate(a, b) <= 0 ? a : b;
}

PackedDate Later(const PackedDate& a, const PackedDate& b) {
  if (a.year == 0) return b;
  if (b.year == 0) return a;
  return CmpDate(a, b) >= 0 ? a : b;
}

// Waits on `condition` until `deadline` (the latest date: a long wait that
// ends early at a signal).
void WaitUntil(ConditionHandle* condition, MutexHandle* mutex, const PackedDate& deadline) {
  PackedDate now;
  LocalDate(&now);
  int64_t ms = kLongestWaitMs;
  if (deadline.year != DATE_LATEST_YEAR) {
    if (Passed(deadline, now)) return;
    ms = SecondsBetween(deadline, now) * 1000;
    if (ms < 0) ms = -ms;
    if (ms <= 0) return;
  }
  pkTimedWaitCondition(condition, mutex, ms);
}

// ---------------------------------------------------------------------------
// Refresh thread
// ---------------------------------------------------------------------------

int CcRefreshThread(void*);

// Under the mutex: starts the refresh thread unless it runs: 0, or 2.
int StartRefresh(CcGlobalVars* g, const char* trace) {
  if (g->refreshThreadRunning || g->stopping) return 0;
  TRACE(TR_CC, "%s", trace);
  int number = 0;
  if (pkBeginNamedThread(CcRefreshThread, nullptr, nullptr, &number, "CcRefreshThread") != 0) {
    OUT_DIAG("Refresh thread not running.~");
    return 2;
  }
  pkDetachThread(number);
  g->refreshThreadRunning = 1;
  return 0;
}

// Under the mutex: a refresh from `server` as soon as possible.
void Queue(CcGlobalVars* g, const char* server) {
  CcRefreshEntry* named = nullptr;
  CcRefreshEntry* free = nullptr;
  for (CcRefreshEntry& e : g->refreshTable) {
    if (!IsFree(e) && std::strcmp(e.serverName, server) == 0) named = &e;
    else if (IsFree(e)) free = &e;
  }
  if (named != nullptr) {
    named->retryCount = 0;
    named->deadline = DATE_NONE;
    if (named->doingRefresh) named->retryUnconditional = 1;
  } else if (free != nullptr) {
    Free(free);
    std::snprintf(free->serverName, sizeof free->serverName, "%s", server);
    free->deadline = DATE_NONE;
  } else {
    OUT_DIAG("Retry table is full.~");
    return;
  }
  TRACE(TR_CC, "Signalling refresh condition\n");
  pkSignalCondition(&g->refreshCondition);
}

// One refresh conversation with `server`: its result.
int RunRefresh(const char* server) {
  SmServSess* session = nullptr;
  int rc = smConfigServOpen(&session, server);
  if (rc != 0) return rc;
  outMsgf(3152, server);
  rc = smSendRefreshConfig(session);
  if (rc == 0) outMsgf(3153, server);
  smServClose(session);
  return rc;
}

int CcRefreshThread(void*) {
  CcGlobalVars* g = cc::Globals();
  if (g == nullptr) return 0;
  pkAcquireMutex(&g->mutex);
  g->refreshDeadline = DATE_NONE;
  ServerOptions* options = optServerOptions();
  const bool skipFirst = options != nullptr && options->noConfigRefresh != 0;
  PackedDate lastAttempt;
  LocalDate(&lastAttempt);
  // The thread refreshes from the configuration manager when it starts,
  // unless NOCONFIGREF holds that first refresh back.
  if (g->managed && !skipFirst) Queue(g, g->configMgrName);
  pkTimedWaitCondition(&g->refreshCondition, &g->mutex, kStartWaitMs);
  for (;;) {
    if (g->stopping) {
      g->refreshThreadRunning = 0;
      pkReleaseMutex(&g->mutex);
      return 0;
    }
    PackedDate now;
    LocalDate(&now);
    // The periodic refresh comes due the interval after the later of the
    // last refresh and the last attempt (a refresh that kept its time, a
    // locked profile, must not run again at once).
    PackedDate periodic = DATE_LATEST;
    if (g->managed && g->refreshInterval > 0)
      periodic = IncrMins(Later(g->lastRefresh, lastAttempt), g->refreshInterval);
    if (g->managed && Passed(periodic, now)) {
      bool queued = false;
      for (const CcRefreshEntry& e : g->refreshTable)
        if (!IsFree(e) && std::strcmp(e.serverName, g->configMgrName) == 0) queued = true;
      if (!queued) Queue(g, g->configMgrName);
      lastAttempt = now;
    }
    CcRefreshEntry* chosen = nullptr;
    for (CcRefreshEntry& e : g->refreshTable)
      if (!IsFree(e) && !e.doingRefresh && Passed(e.deadline, now)) chosen = &e;
    if (chosen != nullptr && (!g->managed || std::strcmp(chosen->serverName, g->configMgrName) != 0)) {
      // The server is no longer this server's configuration manager: a
      // refresh from it would report the subscriptions of another.
      TRACE(TR_CC, "No more retries will be attempted to %s\n", chosen->serverName);
      Free(chosen);
      continue;
    }
    if (chosen != nullptr) {
      chosen->doingRefresh = 1;
      const std::string server = chosen->serverName;
      pkReleaseMutex(&g->mutex);
      int rc = RunRefresh(server.c_str());
      pkAcquireMutex(&g->mutex);
      LocalDate(&now);
      lastAttempt = now;
      chosen->doingRefresh = 0;
      if (chosen->retryUnconditional) {
        chosen->retryUnconditional = 0;
        chosen->retryCount = 0;
        chosen->deadline = DATE_NONE;
        TRACE(TR_CC, "Setting up unconditional retry to %s\n", server.c_str());
      } else if (rc == 8 && chosen->retryCount <= kMaxRetry) {
        ++chosen->retryCount;
        chosen->deadline = IncrMins(now, kRetryMinutes);
        outMsgf(3150, server.c_str(), "15");
        TRACE(TR_CC, "Setting up to do retry to %s\n", server.c_str());
      } else {
        if (rc != 0) {
          g->lastRefresh = now;
          outMsgf(3151, server.c_str());
        }
        TRACE(TR_CC, "No more retries will be attempted to %s\n", server.c_str());
        Free(chosen);
      }
      continue;
    }
    PackedDate next = periodic;
    for (const CcRefreshEntry& e : g->refreshTable)
      if (!IsFree(e) && !e.doingRefresh) next = Earlier(next, e.deadline);
    g->refreshDeadline = next;
    WaitUntil(&g->refreshCondition, &g->mutex, next);
  }
}

// ---------------------------------------------------------------------------
// Notify thread
// ---------------------------------------------------------------------------

int CcNotifyThread(void*);

int StartNotify(CcGlobalVars* g, const char* trace) {
  if (g->notifyThreadRunning || g->stopping) return 0;
  TRACE(TR_CC, "%s", trace);
  int number = 0;
  if (pkBeginNamedThread(CcNotifyThread, nullptr, nullptr, &number, "CcNotifyThread") != 0) {
    OUT_DIAG("Notify thread not running!\n");
    return 2;
  }
  pkDetachThread(number);
  g->notifyThreadRunning = 1;
  return 0;
}

// A ping with the refresh flag: 0 acknowledged, 8 unreachable or lost, 2.
int DoNotify(const char* server) {
  SmServSess* session = nullptr;
  int rc = smConfigServOpen(&session, server);
  if (rc != 0) return 8;
  TRACE(TR_CC, "Notifying managed server %s\n", server);
  rc = smSendPingSubscriber(session, server, 1);
  smServClose(session);
  return rc;
}

// Under the mutex: server on the retry list, 15 minutes from now, count 0.
void PutOnRetryList(CcGlobalVars* g, const char* server) {
  PackedDate now;
  LocalDate(&now);
  for (CcNotifyRetry* r = g->notifyRetryList; r != nullptr; r = r->next) {
    if (std::strcmp(r->serverName, server) != 0) continue;
    r->deadline = IncrMins(now, kRetryMinutes);
    r->retryCount = 0;
    return;
  }
  auto* r = static_cast<CcNotifyRetry*>(PK_ALLOC(sizeof(CcNotifyRetry)));
  if (r == nullptr) {
    OUT_DIAG("Server %s could not be put on the notify retry list.~", server);
    return;
  }
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  std::snprintf(r->serverName, sizeof r->serverName, "%s", server);
  r->deadline = IncrMins(now, kRetryMinutes);
  r->next = g->notifyRetryList;
  g->notifyRetryList = r;
  TRACE(TR_CC, "Server %s put on Notify retry list.\n", server);
}

void DoNotifies(CcGlobalVars* g, slist servers) {
  for (int i = 0; servers != nullptr && servers[i] != nullptr; ++i) {
    if (DoNotify(servers[i]) != 8) continue;
    outMsgf(3154, servers[i], "15");
    pkAcquireMutex(&g->mutex);
    PutOnRetryList(g, servers[i]);
    pkReleaseMutex(&g->mutex);
  }
}

int CcNotifyThread(void*) {
  CcGlobalVars* g = cc::Globals();
  if (g == nullptr) return 0;
  pkAcquireMutex(&g->mutex);
  for (;;) {
    if (g->stopping) {
      g->notifyThreadRunning = 0;
      pkReleaseMutex(&g->mutex);
      return 0;
    }
    PackedDate now;
    LocalDate(&now);
    bool worked = false;
    for (CcNotifyRetry** link = &g->notifyRetryList; *link != nullptr;) {
      CcNotifyRetry* r = *link;
      if (!Passed(r->deadline, now)) {
        link = &r->next;
        continue;
      }
      worked = true;
      const std::string server = r->serverName;
      // Nobody else removes entries, so r stays valid while the mutex is
      // released; a new entry may be put in front of it.
      r->deadline = DATE_LATEST;
      pkReleaseMutex(&g->mutex);
      int rc = DoNotify(server.c_str());
      pkAcquireMutex(&g->mutex);
      LocalDate(&now);
      bool remove = true;
      if (rc == 8 && ++r->retryCount <= kMaxRetry) {
        r->deadline = IncrMins(now, kRetryMinutes);
        outMsgf(3154, server.c_str(), "15");
        TRACE(TR_CC, "Server %s put on Notify retry list.\n", server.c_str());
        remove = false;
      } else if (rc != 0) {
        outMsgf(3155, server.c_str());
        if (rc == 8) TRACE(TR_CC, "All retry attempts to notify managed server %s failed.\n", server.c_str());
      }
      if (remove) {
        CcNotifyRetry** at = &g->notifyRetryList;
        while (*at != nullptr && *at != r) at = &(*at)->next;
        if (*at == r) *at = r->next;
        PK_FREE(r);
      }
      break;  // the list may have changed: look again from its head
    }
    if (worked) continue;
    if (g->pendingNotifyList != nullptr) {
      slist pending = g->pendingNotifyList;
      g->pendingNotifyList = nullptr;
      pkReleaseMutex(&g->mutex);
      DoNotifies(g, pending);
      PK_FREE(pending);
      pkAcquireMutex(&g->mutex);
      continue;
    }
    PackedDate next = DATE_LATEST;
    for (CcNotifyRetry* r = g->notifyRetryList; r != nullptr; r = r->next) next = Earlier(next, r->deadline);
    g->notifyDeadline = next;
    WaitUntil(&g->notifyCondition, &g->mutex, next);
  }
}

}  // namespace

// ===========================================================================
// Requests of the other parts
// ===========================================================================

int ccDoRefresh(const char* server) {
  CcGlobalVars* g = cc::Globals();
  if (g == nullptr) return 2;
  pkAcquireMutex(&g->mutex);
  TRACE(TR_CC, "Do Refresh: called for server %s\n", server);
  if (!g->managed) {
    pkReleaseMutex(&g->mutex);
    OUT_DIAG("ccDoRefresh called on non-managed server!\n");
    return 2;
  }
  if (StartRefresh(g, "Starting refresh thread in ccDoRefresh\n") != 0) {
    pkReleaseMutex(&g->mutex);
    return 2;
  }
  Queue(g, server);
  pkReleaseMutex(&g->mutex);
  return 0;
}

int ccCheckRefresh() {
  CcGlobalVars* g = cc::Globals();
  if (g == nullptr) return 2;
  pkAcquireMutex(&g->mutex);
  int rc = 0;
  if (g->managed) {
    rc = StartRefresh(g, "Starting refresh thread in ccCheckRefresh\n");
    PackedDate now;
    LocalDate(&now);
    if (rc == 0 && Passed(g->refreshDeadline, now)) {
      TRACE(TR_CC, "Signalling Refresh condition\n");
      pkSignalCondition(&g->refreshCondition);
    }
  }
  pkReleaseMutex(&g->mutex);
  return rc;
}

int CcDoNotify(slist servers) {
  CcGlobalVars* g = cc::Globals();
  if (g == nullptr) {
    if (servers != nullptr) PK_FREE(servers);
    return 2;
  }
  pkAcquireMutex(&g->mutex);
  if (g->configMgrState != 1) {
    pkReleaseMutex(&g->mutex);
    if (servers != nullptr) PK_FREE(servers);
    OUT_DIAG("CcDoNotify called on non-config manager!\n");
    return 2;
  }
  if (StartNotify(g, "Starting notify thread in CcDoNotify\n") != 0) {
    pkReleaseMutex(&g->mutex);
    if (servers != nullptr) PK_FREE(servers);
    return 2;
  }
  if (servers != nullptr) {
    if (g->pendingNotifyList == nullptr) {
      g->pendingNotifyList = servers;
    } else {
      for (int i = 0; servers[i] != nullptr; ++i) {
        if (IsStringInList(servers[i], g->pendingNotifyList) >= 0) continue;
        slist grown = AddString(servers[i], g->pendingNotifyList);
        if (grown != nullptr) g->pendingNotifyList = grown;
      }
      PK_FREE(servers);
    }
    g->notifyDeadline = DATE_NONE;
    TRACE(TR_CC, "Signalling notify subscribers condition\n");
    pkSignalCondition(&g->notifyCondition);
  }
  pkReleaseMutex(&g->mutex);
  return 0;
}

int ccCheckNotify() {
  CcGlobalVars* g = cc::Globals();
  if (g == nullptr) return 2;
  pkAcquireMutex(&g->mutex);
  int rc = 0;
  if (g->configMgrState == 1) {
    rc = StartNotify(g, "Starting notify thread in ccCheckNotify\n");
    PackedDate now;
    LocalDate(&now);
    if (rc == 0 && Passed(g->notifyDeadline, now)) {
      TRACE(TR_CC, "Signalling notify subscribers condition\n");
      pkSignalCondition(&g->notifyCondition);
    }
  }
  pkReleaseMutex(&g->mutex);
  return rc;
}

namespace cc {

void ApplyCommitted(CcPendingChanges* record) {
  CcGlobalVars* g = Globals();
  if (g == nullptr) return;
  pkAcquireMutex(&g->mutex);
  if (record->stateChanged) {
    if (record->newState == 1 && g->configMgrState == 0)
      StartNotify(g, "Starting notify thread at the configuration manager's commit\n");
    g->configMgrState = record->newState;
  }
  if (record->intervalChanged) {
    g->refreshInterval = record->newInterval;
    pkSignalCondition(&g->refreshCondition);
  }
  bool started = false;
  if (record->becameManaged) {
    g->managed = 1;
    std::memcpy(g->configMgrName, record->configMgrName, sizeof g->configMgrName);
    if (!g->refreshThreadRunning) {
      // A starting refresh thread refreshes from the manager at once.
      started = StartRefresh(g, "Starting refresh thread at the managed server's commit\n") == 0;
    }
  }
  if (record->lastRefreshChanged) g->lastRefresh = record->lastRefresh;
  if (record->refreshNow && g->managed && !started) {
    char name[CC_NAME_SIZE];
    std::memcpy(name, g->configMgrName, sizeof name);
    pkReleaseMutex(&g->mutex);
    ccDoRefresh(name);
    pkAcquireMutex(&g->mutex);
  }
  if (record->noLongerManaged) {
    g->managed = 0;
    g->configMgrName[0] = '\0';
    g->lastRefresh = DATE_NONE;
  }
  pkReleaseMutex(&g->mutex);
}

void StopThreads() {
  CcGlobalVars* g = Globals();
  if (g == nullptr) return;
  pkAcquireMutex(&g->mutex);
  g->stopping = 1;
  for (int waited = 0; (g->refreshThreadRunning || g->notifyThreadRunning) && waited < 60000; waited += 10) {
    pkBroadcastCondition(&g->refreshCondition);
    pkBroadcastCondition(&g->notifyCondition);
    pkReleaseMutex(&g->mutex);
    pkDelayThread(10);
    pkAcquireMutex(&g->mutex);
  }
  pkReleaseMutex(&g->mutex);
}

}  // namespace cc
