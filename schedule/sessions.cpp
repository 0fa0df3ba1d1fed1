// The scheduler's side of client scheduler sessions: admission within the
// scheduler session limit, the next-schedule query with the prompt address,
// the start, result and abnormal-end reports, and the listing of a node's
// pending schedules. See schedule/README.md ("Client sessions").
#include <cstdio>
#include <cstring>
#include <string>

#include "identity/ident.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "policy/pm.h"
#include "schedule/cs.h"
#include "schedule/cs_int.h"
#include "schedule/cs_sched_int.h"
#include "contract/comm.h"
#include "contract/sm_desc.h"
#include "table/tb.h"

using namespace cs;

namespace {

// The event states a start or result report passes to CsUpdateEvent as its mask. Completed and
// failed are left out; an update that answers 7 goes to AlreadyDone. csReportAbnormal builds
// narrower masks of its own.
constexpr int32_t kAnyOpen = CS_EVENT_STARTED | CS_EVENT_RESTARTED | CS_EVENT_MISSED | CS_EVENT_SEVERED |
                             CS_EVENT_IN_PROGRESS;
constexpr int kEventColumns = 13;

// A transaction of the session services: null after message 2704.
tmTxnDesc* Begin() {
  tmTxnDesc* txn = nullptr;
  int rc = tmBegin(&txn);
  if (rc != TM_OK) {
    outMsgf(2704, __FILE__, __LINE__, rc);
    return nullptr;
  }
  return txn;
}

// Takes the universe lock before the node lock, so that the services here acquire the two in one
// order. A failure of either gives message 2705 and 4, but the transaction stays open: ending it
// is up to the caller.
int LockNode(tmTxnDesc* txn, int32_t nodeId, int universeMode, int nodeMode) {
  if (CsLockUniverse(txn, universeMode) != 0 || CsLockNode(txn, nodeId, nodeMode) != 0) {
    outMsgf(2705, __FILE__, __LINE__, 99);
    return 4;
  }
  return 0;
}

// The node's name for messages: false after the internal diagnostic.
bool ReportName(tmTxnDesc* txn, int32_t nodeId, char* name) {
  if (admNodeNameForId(txn, nodeId, name) != 0) {
    OUT_DIAG("Unable to obtain node name for nodeId %d,~", static_cast<int>(nodeId));
    return false;
  }
  // The lookup can succeed and still leave the name empty; that means the id is not defined, and
  // it is refused like a failed lookup.
  if (name[0] == '\0') {
    OUT_DIAG("NodeId %d not defined,~", static_cast<int>(nodeId));
    return false;
  }
  return true;
}

// Minutes from `now` to `later`, rounded up; 0 when it is not later.
int32_t MinutesUntil(PackedDate now, PackedDate later) {
  // The early return also keeps a negative difference out of the division below. Adding 59 rounds
  // up: 1 second gives 60 / 60 = 1 minute, 60 seconds give 119 / 60 = 1, and 61 seconds give 120 /
  // 60 = 2.
  if (CmpDate(later, now) <= 0) return 0;
  return static_cast<int32_t>((SecondsBetween(later, now) + 59) / 60);
}

}  // namespace

// ---------------------------------------------------------------------------
// Admission
// ---------------------------------------------------------------------------

int csStartSession() {
  // Returns 0 when the session is admitted, 4 when initialization failed and -1 when the session
  // is refused. Only a 0 has counted the session, so only a 0 is to be paired with csEndSession.
  if (CsWaitForInitialization() != 0) return 4;
  csVars* anchor = Anchor();
  // The limit test and the increment stay under one hold of the mutex; otherwise two sessions
  // could both take the last place. With a limit of 10 and 9 in use, the first caller makes it 10
  // and the next gets -1, without a message.
  pkAcquireMutex(&anchor->mutex);
  int rc = -1;
  if (!anchor->managerRunning) {
    outMsgf(2570);
  } else if (anchor->sessionsInUse < anchor->schedSessionLimit) {
    ++anchor->sessionsInUse;
    rc = 0;
  }
  pkReleaseMutex(&anchor->mutex);
  return rc;
}

// Gives back the place taken by a successful csStartSession; call it once for each such success.
// Without an anchor there is no count to lower.
void csEndSession() {
  csVars* anchor = Anchor();
  if (anchor == nullptr) return;
  pkAcquireMutex(&anchor->mutex);
  PK_ASSERT(anchor->sessionsInUse > 0, "CSES001");
  // Tested again after the assertion so that the count cannot drop below zero where execution
  // continues past it; a negative count would admit more sessions than the limit.
  if (anchor->sessionsInUse > 0) --anchor->sessionsInUse;
  pkReleaseMutex(&anchor->mutex);
}

// ---------------------------------------------------------------------------
// The next-schedule query
// ---------------------------------------------------------------------------

ScheduleRecord* AllocSchedRec(int nameLength, int objectsLength, int optionsLength) {
  auto* record = static_cast<ScheduleRecord*>(PK_ALLOC(sizeof(ScheduleRecord)));
  if (record == nullptr) return nullptr;
  // Clearing the record first makes the three text pointers null, so csFreeSchedRec can release a
  // record of which only some allocations succeeded.
  std::memset(static_cast<void*>(record), 0, sizeof(ScheduleRecord));
  // The lengths exclude the terminator; the extra byte holds it. A length of 0 therefore still
  // yields a valid one-byte buffer.
  record->scheduleName = static_cast<char*>(PK_ALLOC(static_cast<size_t>(nameLength) + 1));
  record->objects = static_cast<char*>(PK_ALLOC(static_cast<size_t>(objectsLength) + 1));
  record->options = static_cast<char*>(PK_ALLOC(static_cast<size_t>(optionsLength) + 1));
  if (record->scheduleName == nullptr || record->objects == nullptr || record->options == nullptr) {
    csFreeSchedRec(record);
    return nullptr;
  }
  return record;
}

// Releases the record together with its three texts. It accepts null and partly built records,
// which both AllocSchedRec and the commit failure path of csQueryPending rely on.
void csFreeSchedRec(ScheduleRecord* record) {
  if (record == nullptr) return;
  for (char* text : {record->scheduleName, record->objects, record->options})
    if (text != nullptr) PK_FREE(text);
  PK_FREE(record);
}

// Registers the client's prompt address, then picks the one pending schedule the node should run
// next. A return of 0 with a null record means that nothing is pending. A returned record belongs
// to the caller, to be released with csFreeSchedRec. Other returns are 3 for no storage, 10 passed
// on from the commit, and 4 for the remaining failures.
int csQueryPending(SessionDescriptor* session, const char* nodeName, int32_t addressType, const char* address,
                   const char* port, ScheduleRecord** record, int16_t* maxCmdRetries, int16_t* retryPeriod,
                   int16_t* querySchedPeriod, int32_t* schedMode) {
  *record = nullptr;
  if (CsWaitForInitialization() != 0) return 4;
  csVars* anchor = Anchor();
  // The settings are copied in one hold of the mutex, so they belong together, and the mutex is
  // released before the table work begins. A mode outside the range csModeAny to csModePrompted is
  // answered as 3.
  pkAcquireMutex(&anchor->mutex);
  *maxCmdRetries = anchor->maxCmdRetries;
  *retryPeriod = anchor->retryPeriod;
  *querySchedPeriod = anchor->querySchedPeriod;
  int16_t randomize = anchor->randomize;
  int32_t modes = anchor->schedModes;
  pkReleaseMutex(&anchor->mutex);
  *schedMode = modes >= csModeAny && modes <= csModePrompted ? modes : 3;
  int32_t nodeId = 0;
  if (admGetNodeId(nodeName, &nodeId) != 0) return 4;
  bool prompted = false;
  // Address type 0 stands for no prompt address. It skips the checks, leaves `prompted` false and
  // is still registered below.
  if (addressType != 0) {
    bool supported = smOutBoundIsSupported(addressType) != 0;
    // A missing or empty address or port passes this test; only a complete pair is handed to
    // ValidPromptAddress. Message 2715 is therefore reached only with two non-null strings.
    bool wellFormed = address == nullptr || address[0] == '\0' || port == nullptr || port[0] == '\0' ||
                      ValidPromptAddress(address, port);
    if (!supported) {
      OUT_DIAG("Cannot register client address type: %d (%s %s) communication protocol not supported on server\n",
               static_cast<int>(addressType), address != nullptr ? address : "", port != nullptr ? port : "");
    } else if (!wellFormed) {
      outMsgf(2715, nodeName, static_cast<int>(addressType), address, port);
    }
    if (!supported || !wellFormed) {
      // A client that cannot be prompted is not turned away: its address is registered as type 0,
      // and a prompted-only mode is widened to 3.
      addressType = 0;
      if (*schedMode == csModePrompted) *schedMode = 3;
    } else {
      prompted = true;
    }
  }
  tmTxnDesc* txn = Begin();
  if (txn == nullptr) return 4;
  int rc = CsRegisterClientAddress(txn, session, nodeId, addressType, address, port);
  if (rc != 0) {
    tmAbort(txn);
    // An address the session gave that is not well formed is handled as one
    // the server cannot open.
    if (rc == 4 && addressType != 0) {
      if (*schedMode == csModePrompted) *schedMode = 3;
      // The failed registration ended its transaction, so the second attempt needs a new one. The
      // rest of the query then runs in it, with `prompted` false so that the start delay is worked
      // out as for a client without an address.
      txn = Begin();
      if (txn == nullptr) return 4;
      prompted = false;
      if (CsRegisterClientAddress(txn, session, nodeId, 0, nullptr, nullptr) != 0) {
        tmAbort(txn);
        return 4;
      }
    } else {
      return 4;
    }
  }
  // The query only reads the node's rows, so it asks for weaker modes than the ixLock and xLock
  // used by the report services, which change them.
  if (LockNode(txn, nodeId, isLock, sLock) != 0) {
    tmAbort(txn);
    return 4;
  }
  TableHandle* pending = nullptr;
  if (!OpenOrAbort(txn, kPendingTable, &pending, &rc, __FILE__, __LINE__)) return 4;
  ColumnVector bound[kPendingColumns] = {};
  SetInt(bound[0], TB_COL_INT32, nodeId);
  // The same one-column vector serves as lower and upper bound, which limits the scan to the rows
  // of this node.
  if (tbSearchBounds(pending, bound, 1, 0, bound, 1, 0) != TB_OK) {
    tmAbort(txn);
    outMsgf(105, __FILE__, __LINE__, kPendingTable);
    return 4;
  }
  PackedDate now;
  LocalDate(&now);
  // The best row seen so far. Domain and schedule are copied into strings because the row buffer
  // lives only for one pass of the loop.
  struct Choice {
    bool set = false, open = false;
    PackedDate start{}, end{};
    int16_t priority = 0;
    std::string domain, schedule;
  } chosen;
  bool stale = false;
  for (;;) {
    ColumnVector p[kPendingColumns] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    if (tbFetchNext(pending, p, buffer, static_cast<int>(sizeof buffer)) != TB_OK) break;
    if (!IsDate(p[1]) || !IsDate(p[5])) continue;
    PackedDate start = DateOf(p[1]), end = DateOf(p[5]);
    // A row whose window has ended is the manager's to replace: it is
    // passed over, never waited for.
    if (CmpDate(now, end) >= 0) {
      stale = true;
      continue;
    }
    bool open = CmpDate(now, start) >= 0;
    int16_t priority = static_cast<int16_t>(tbIntColumn(p[4], 5));
    // An open window beats one still to come. Among open windows the lower priority number wins,
    // then the earlier start; among future ones the earlier start wins, then the lower number.
    // Open rows with priority 3 from 09:00 and priority 1 from 09:30 give the second; were both
    // still ahead, the first would win. A full tie keeps the row found first.
    bool take = !chosen.set;
    if (!take && chosen.open && open)
      take = priority < chosen.priority || (priority == chosen.priority && CmpDate(start, chosen.start) < 0);
    else if (!take && !chosen.open && open)
      take = true;
    else if (!take && !chosen.open && !open)
      take = CmpDate(start, chosen.start) < 0 || (CmpDate(start, chosen.start) == 0 && priority < chosen.priority);
    if (take) {
      chosen.set = true;
      chosen.open = open;
      chosen.start = start;
      chosen.end = end;
      chosen.priority = priority;
      chosen.domain = TextOf(p[2]);
      chosen.schedule = TextOf(p[3]);
    }
  }
  // Ended rows were seen, so the manager is woken to replace them. Clearing the deadline and
  // signalling happen under the anchor's mutex, and are left out while managerTimedSleep is set.
  if (stale) {
    pkAcquireMutex(&anchor->mutex);
    if (!anchor->managerTimedSleep) {
      anchor->nextDeadline = DATE_NONE;
      pkSignalCondition(&anchor->managerCondition);
    }
    pkReleaseMutex(&anchor->mutex);
  }
  // With no row chosen this block is skipped, but the commit below still runs, because the address
  // registration has to be kept.
  if (chosen.set) {
    TableHandle* schedules = nullptr;
    ColumnVector s[kScheduleColumns] = {};
    SetScheduleKey(s, chosen.domain.c_str(), chosen.schedule.c_str());
    char buffer[TB_ROW_BUFFER_SIZE];
    // A pending row must have its schedule definition. If it has none, the whole query fails and
    // the address registration is rolled back with it.
    if (tbOpen(txn, kSchedulesTable, &schedules) != TB_OK ||
        tbFetch(schedules, s, buffer, static_cast<int>(sizeof buffer)) != TB_OK) {
      tmAbort(txn);
      OUT_DIAG("Cannot find schedule %s in domain %s referenced in schedule pending table\n", chosen.schedule.c_str(),
               chosen.domain.c_str());
      return 4;
    }
    std::string options = TextOf(s[12]), objects = TextOf(s[13]);
    ScheduleRecord* r = AllocSchedRec(static_cast<int>(chosen.schedule.size()), static_cast<int>(objects.size()),
                                      static_cast<int>(options.size()));
    if (r == nullptr) {
      tmAbort(txn);
      outMsgf(132, __FILE__, __LINE__, "Schedule Record",
              static_cast<int>(36 + chosen.schedule.size() + objects.size() + options.size()));
      return 3;
    }
    r->nodeId = nodeId;
    // Copying size() + 1 bytes takes the terminator along and exactly fills the buffers, which
    // were sized from the same strings.
    std::memcpy(r->scheduleName, chosen.schedule.c_str(), chosen.schedule.size() + 1);
    std::memcpy(r->objects, objects.c_str(), objects.size() + 1);
    std::memcpy(r->options, options.c_str(), options.size() + 1);
    r->windowStart = chosen.start;
    r->action = s[11].type == TB_COL_INT32 ? tbIntColumn(s[11], 0) : 0;
    // A client to be prompted gets the plain wait until the window starts, 0 if it is open. For
    // the others FindStartDelay works out the delay from the window and the randomize setting.
    r->startDelay = prompted ? MinutesUntil(now, chosen.start)
                             : static_cast<int32_t>(FindStartDelay(now, chosen.start, chosen.end, randomize));
    // -1 marks a window without an end. Otherwise this is the whole minutes from now to the end,
    // rounded down: 150 seconds left give 2, and 59 give 0.
    r->windowLength =
        CmpDate(chosen.end, DATE_LATEST) == 0 ? -1 : static_cast<int32_t>(SecondsBetween(chosen.end, now) / 60);
    *record = r;
  }
  rc = CommitTxn(txn);
  if (rc != 0) {
    // The caller must not receive a schedule from a transaction that did not commit, so the record
    // is dropped and the pointer set back to null. Nothing may have been chosen, and
    // csFreeSchedRec accepts that null.
    csFreeSchedRec(*record);
    *record = nullptr;
    return rc == 10 ? 10 : 4;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Start, result and abnormal-end reports
// ---------------------------------------------------------------------------

namespace {

// The timing of a schedule and, when asked for, the latest start a report
// of an older window is accepted until: 0, or 4 (the transaction aborted).
int GetScheduleInfo(tmTxnDesc* txn, const char* domain, const char* schedule, PackedDate now, ScheduleTimes* times,
                    PackedDate* restartLimit) {
  TableHandle* schedules = nullptr;
  int rc = tbOpen(txn, kSchedulesTable, &schedules);
  if (rc != TB_OK) {
    tmAbort(txn);
    outMsgf(101, __FILE__, __LINE__, rc, kSchedulesTable);
    return 4;
  }
  ColumnVector row[kScheduleColumns] = {};
  SetScheduleKey(row, domain, schedule);
  char buffer[TB_ROW_BUFFER_SIZE];
  char d[kMaxName + 1], n[kMaxName + 1];
  if (tbFetch(schedules, row, buffer, static_cast<int>(sizeof buffer)) != TB_OK ||
      !ReadSchedule(row, d, n, times)) {
    tmAbort(txn);
    TRACE(TR_SCHED, "Cannot find schedule %s in domain %s - Start operation ABORTED\n", schedule, domain);
    return 4;
  }
  // Callers that only need the timing to generate the next pending entry pass null and skip the
  // roll-forward.
  if (restartLimit == nullptr) return 0;
  // A one-time schedule has no later window to bound a late start, so its expiration is the limit.
  if (times->periodUnits == csTimeOnce) {
    *restartLimit = times->expiration;
    return 0;
  }
  // For a repeating schedule the limit is the next execution or the expiration, whichever comes
  // first. With the next execution on the 2nd at 09:00 and expiration on the 1st at 18:00, the
  // limit is the 1st at 18:00.
  PackedDate next = DATE_NONE, deadline = DATE_NONE;
  if (CsRollForwardSched(times->start, times->duration, times->durationUnits, times->period, times->periodUnits,
                         times->dayOfWeek, now, &next, &deadline, nullptr) != 0) {
    tmAbort(txn);
    return 4;
  }
  *restartLimit = CmpDate(next, times->expiration) > 0 ? times->expiration : next;
  TRACE(TR_SCHED, "got nextExecution(%02d/%02d/%4d %02d:%02d:%02d) for domain (%s) schedule (%s)\n", next.mon,
        next.day, next.year + 1900, next.hour, next.min, next.sec, domain, schedule);
  return 0;
}

// The domain of the report's node: 0, or the code after aborting.
int NodeDomain(tmTxnDesc* txn, int32_t nodeId, char* domain) {
  int rc = pmDomainNameForNode(txn, nodeId, domain);
  if (rc != 0) tmAbort(txn);
  return rc;
}

// The DEFINE CLIENTACTION waiter of the window gets the result: the
// client's result, else 0 for a completed operation and 4 for another.
void SignalWaiter(const ScheduleReport& report, const char* domain) {
  // An explicit result wins over the completed flag: result 8 with completed 1 signals 8. Without
  // a result, completed 1 signals 0 and any other value signals 4.
  int32_t result = report.result != CS_NO_RESULT ? report.result : report.completed == 1 ? 0 : 4;
  cs::ReportToWaiter(report.nodeId, domain, report.scheduleName, report.scheduledStart, result);
}

// Opens Schedule.Pending and sets the key of the report's window: 0, or 4
// after aborting the transaction.
int OpenPendingKey(tmTxnDesc* txn, const ScheduleReport& report, const char* domain, TableHandle** pending,
                   ColumnVector* key, unsigned char* startBytes) {
  // The caller supplies startBytes along with the key, so that the encoded start date lasts as
  // long as the key that uses it. The key order is node, scheduled start, domain, schedule, the
  // same columns csQueryPending reads back.
  int rc = tbOpen(txn, kPendingTable, pending);
  if (rc != TB_OK) {
    tmAbort(txn);
    outMsgf(101, __FILE__, __LINE__, rc, kPendingTable);
    return 4;
  }
  SetInt(key[0], TB_COL_INT32, report.nodeId);
  SetDate(key[1], startBytes, report.scheduledStart);
  SetText(key[2], domain);
  SetText(key[3], report.scheduleName);
  return 0;
}

// A report for an event that is complete or failed already: message 2576,
// the transaction aborted; `answer`, or 4 when the node's name is missing.
int AlreadyDone(tmTxnDesc* txn, const ScheduleReport& report, const char* domain, const char* what, int answer) {
  char node[ADM_NODE_NAME_MAX + 1] = "";
  // The name is looked up before the abort because the lookup needs the transaction.
  if (!ReportName(txn, report.nodeId, node)) {
    tmAbort(txn);
    return 4;
  }
  TRACE(TR_SCHED, "Schedule %s in domain %s already marked complete or failed for node %s. %s\n",
        report.scheduleName, domain, node, what);
  outMsgf(2576, node);
  tmAbort(txn);
  return answer;
}

// Reduces the commit's outcome to the codes the services answer with: 0, 10 passed through, and 4
// for everything else.
int Commit(tmTxnDesc* txn) {
  int rc = CommitTxn(txn);
  return rc == 0 ? 0 : rc == 10 ? 10 : 4;
}

}  // namespace

// Records that a client has begun a scheduled operation. It first tries to mark the event started
// within its pending window, and falls back to a restart if the pending row is gone or that update
// is refused. Returns 5 when the report comes too late, 7 when the event is already complete or
// failed, and 10 from the commit.
int csStartOperation(const ScheduleReport* report) {
  if (CsWaitForInitialization() != 0) return 4;
  PackedDate now;
  LocalDate(&now);
  tmTxnDesc* txn = Begin();
  if (txn == nullptr) return 4;
  char domain[PM_NAME_SIZE] = "";
  int rc = pmDomainNameForNode(txn, report->nodeId, domain);
  if (rc != 0) {
    TRACE(TR_SCHED, "Cannot get policy domain assigned to node %d - Start operation aborting\n",
          static_cast<int>(report->nodeId));
    tmAbort(txn);
    return rc;
  }
  if (LockNode(txn, report->nodeId, ixLock, xLock) != 0) {
    TRACE(TR_SCHED, "Cannot obtain locks - Start operation is aborted\n");
    tmAbort(txn);
    return 4;
  }
  TableHandle* pending = nullptr;
  ColumnVector key[kPendingColumns] = {};
  unsigned char startBytes[PACKED_DATE_LENGTH];
  if (OpenPendingKey(txn, *report, domain, &pending, key, startBytes) != 0) return 4;
  char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbFetch(pending, key, buffer, static_cast<int>(sizeof buffer));
  // A missing row is an expected outcome, handled below as a report for an older window. Any other
  // code is a read error and ends the operation.
  if (rc != TB_OK && rc != TB_NOT_FOUND) {
    tmAbort(txn);
    outMsgf(2706, __FILE__, __LINE__, rc);
    return 4;
  }
  int dl = static_cast<int>(std::strlen(domain)), sl = static_cast<int>(std::strlen(report->scheduleName));
  PackedDate windowEnd = DATE_NONE;
  bool startedInWindow = false;
  if (rc == TB_OK) {
    windowEnd = IsDate(key[5]) ? DateOf(key[5]) : DATE_LATEST;
    // The window is over but its row is still there, so the next pending entry is generated in
    // this same transaction. The start is then recorded against the old window end, which was read
    // beforehand.
    if (CmpDate(now, windowEnd) > 0) {
      ScheduleTimes times{};
      // GetScheduleInfo has already aborted the transaction on failure, so this returns without
      // another abort.
      if ((rc = GetScheduleInfo(txn, domain, report->scheduleName, now, &times, nullptr)) != 0) return rc;
      if (CsGeneratePendingEntry(txn, domain, report->scheduleName, report->nodeId, &times, nullptr) != 0) {
        tmAbort(txn);
        return 4;
      }
    }
    // The first attempt passes an empty mask with the started status. A nonzero answer is not yet
    // an error: it leads to the restart attempt below.
    rc = CsUpdateEvent(txn, report->nodeId, domain, dl, report->scheduleName, sl, report->scheduledStart, now,
                       DATE_NONE, windowEnd, 0, CS_EVENT_STARTED, CS_NO_RESULT);
    startedInWindow = rc == 0;
  } else {
    TRACE(TR_SCHED, "Pending schedule %s in domain %s not found for node %d, Start operation rejected\n",
          report->scheduleName, domain, static_cast<int>(report->nodeId));
    ScheduleTimes times{};
    PackedDate limit = DATE_NONE;
    if ((rc = GetScheduleInfo(txn, domain, report->scheduleName, now, &times, &limit)) != 0) return rc;
    // The limit is exclusive. With a limit of 09:00, a report at 08:59 goes on as a restart and
    // one at 09:00 is answered with 5.
    if (CmpDate(now, limit) >= 0) {
      tmAbort(txn);
      return 5;
    }
    windowEnd = limit;
  }
  if (!startedInWindow) {
    // Reached without a pending row or after the first update was refused. The mask now admits an
    // event in any open state, and the status becomes restarted.
    rc = CsUpdateEvent(txn, report->nodeId, domain, dl, report->scheduleName, sl, report->scheduledStart, now,
                       DATE_NONE, windowEnd, kAnyOpen, CS_EVENT_RESTARTED, CS_NO_RESULT);
    if (rc == 7) return AlreadyDone(txn, *report, domain, "Start operation rejected.", 7);
    if (rc != 0) {
      OUT_DIAG("Unnexpected return code in updating a scheduled event: %d.~", rc);
      tmAbort(txn);
      return rc;
    }
  }
  return Commit(txn);
}

// Records the final result of an operation and moves the schedule on to its next pending entry,
// both in one transaction, so that neither is kept without the other. The waiter is told last.
int csReportResults(const ScheduleReport* report) {
  if (CsWaitForInitialization() != 0) return 4;
  tmTxnDesc* txn = Begin();
  if (txn == nullptr) return 4;
  char domain[PM_NAME_SIZE] = "";
  int rc = NodeDomain(txn, report->nodeId, domain);
  if (rc != 0) {
    OUT_DIAG("Could not obtain policy domain for node %d.~", static_cast<int>(report->nodeId));
    return rc;
  }
  if (LockNode(txn, report->nodeId, ixLock, xLock) != 0) {
    tmAbort(txn);
    return 4;
  }
  char node[ADM_NODE_NAME_MAX + 1] = "";
  if (!ReportName(txn, report->nodeId, node)) {
    tmAbort(txn);
    return 4;
  }
  PackedDate now;
  LocalDate(&now);
  char startText[DATETIME_TEXT_SIZE + 16], nowText[DATETIME_TEXT_SIZE + 16];
  if (report->completed == 1)
    outMsgf(2507, report->scheduleName, domain, CsShowDate(nullptr, report->scheduledStart, startText), node,
            CsShowDate(nullptr, now, nowText));
  else
    outMsgf(2579, report->scheduleName, domain, node, static_cast<int>(report->result));
  int dl = static_cast<int>(std::strlen(domain)), sl = static_cast<int>(std::strlen(report->scheduleName));
  // Here `now` goes in the second of the two dates after the scheduled start and DATE_NONE in the
  // first, the reverse of csStartOperation: the report supplies the end, not the start.
  rc = CsUpdateEvent(txn, report->nodeId, domain, dl, report->scheduleName, sl, report->scheduledStart, DATE_NONE,
                     now, DATE_NONE, kAnyOpen, report->completed == 1 ? CS_EVENT_COMPLETED : CS_EVENT_FAILED,
                     report->result);
  // A repeated result is answered with 0, so the client sees success although nothing changes.
  // This path leaves the pending row alone and does not signal the waiter.
  if (rc == 7) return AlreadyDone(txn, *report, domain, "Results will not be updated.", 0);
  if (rc != 0) {
    OUT_DIAG("Unnexpected return code in updating a scheduled event: %d.~", rc);
    tmAbort(txn);
    return rc;
  }
  TableHandle* pending = nullptr;
  ColumnVector key[kPendingColumns] = {};
  unsigned char startBytes[PACKED_DATE_LENGTH];
  if (OpenPendingKey(txn, *report, domain, &pending, key, startBytes) != 0) return 4;
  // Deleting the window's row decides whether a successor is needed. If the row was there, the
  // next entry is generated; if it was not found, the event update alone is committed.
  rc = PendingDelete(txn, pending, key);
  if (rc == TB_OK) {
    ScheduleTimes times{};
    if (GetScheduleInfo(txn, domain, report->scheduleName, now, &times, nullptr) != 0) return 4;
    if (CsGeneratePendingEntry(txn, domain, report->scheduleName, report->nodeId, &times, nullptr) != 0) {
      OUT_DIAG("Could not update schedule pending table for node %d, schedule %s in domain %s.~",
               static_cast<int>(report->nodeId), report->scheduleName, domain);
      tmAbort(txn);
      return 4;
    }
  } else if (rc != TB_NOT_FOUND) {
    outMsgf(104, __FILE__, __LINE__, rc, kPendingTable);
    tmAbort(txn);
    return 4;
  }
  if ((rc = Commit(txn)) != 0) return rc;
  // Signalled only after the commit, so this path never reports a result to the waiter that was
  // then rolled back.
  SignalWaiter(*report, domain);
  return 0;
}

// Handles an operation that ended without a normal result report. A communication failure is
// recorded as severed at once; any other end is recorded as failed, and only when the event's
// window is over. It does not wait for initialization: without an anchor it answers 4.
int csReportAbnormal(const CsAbnormalRecord* record, int commFailure) {
  if (Anchor() == nullptr) return 4;
  // The record is recast as a report so that the helpers of the other services can be used.
  // `completed` stays 0, so a record without a result signals 4 to the waiter.
  ScheduleReport report{};
  report.nodeId = record->nodeId;
  // A null operation name becomes an empty one, and a name too long for the field is cut to fit,
  // still terminated.
  std::snprintf(report.scheduleName, sizeof report.scheduleName, "%s",
                record->operationName != nullptr ? record->operationName : "");
  report.scheduledStart = record->operationDate;
  report.result = record->result;
  PackedDate now;
  LocalDate(&now);
  tmTxnDesc* txn = Begin();
  if (txn == nullptr) return 4;
  char domain[PM_NAME_SIZE] = "";
  int rc = NodeDomain(txn, report.nodeId, domain);
  if (rc != 0) {
    OUT_DIAG("Could not obtain policy domain for node %d.~", static_cast<int>(report.nodeId));
    return rc;
  }
  // The waiter is told before the locks and the event update, so it gets its answer even if those
  // fail or the window is still open and nothing is recorded.
  SignalWaiter(report, domain);
  if (LockNode(txn, report.nodeId, ixLock, xLock) != 0) {
    tmAbort(txn);
    return 4;
  }
  int32_t status = CS_EVENT_SEVERED;
  int32_t mask = CS_EVENT_STARTED | CS_EVENT_RESTARTED | CS_EVENT_SEVERED | CS_EVENT_IN_PROGRESS;
  if (!commFailure) {
    TableHandle* events = nullptr;
    if (!OpenOrAbort(txn, kEventTable, &events, &rc, __FILE__, __LINE__)) return 4;
    ColumnVector e[kEventColumns] = {};
    unsigned char startBytes[PACKED_DATE_LENGTH];
    SetInt(e[0], TB_COL_INT32, report.nodeId);
    SetText(e[1], domain);
    SetText(e[2], report.scheduleName);
    SetDate(e[3], startBytes, report.scheduledStart);
    char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetch(events, e, buffer, static_cast<int>(sizeof buffer));
    // Unlike the pending row in csStartOperation, the event row has to exist here: not found is
    // treated as an error too.
    if (rc != TB_OK) {
      tmAbort(txn);
      outMsgf(2706, __FILE__, __LINE__, rc);
      return 4;
    }
    // Inside its window the operation may still be run again: nothing is
    // recorded.
    if (IsDate(e[6]) && CmpDate(DateOf(e[6]), now) > 0) return Commit(txn);
    status = CS_EVENT_FAILED;
    // This mask lacks the severed state, which the communication failure mask above includes.
    mask = CS_EVENT_STARTED | CS_EVENT_RESTARTED | CS_EVENT_IN_PROGRESS;
  }
  int dl = static_cast<int>(std::strlen(domain)), sl = static_cast<int>(std::strlen(report.scheduleName));
  rc = CsUpdateEvent(txn, report.nodeId, domain, dl, report.scheduleName, sl, report.scheduledStart, DATE_NONE, now,
                     DATE_NONE, mask, status, report.result);
  if (rc == 7) return AlreadyDone(txn, report, domain, "Results will not be updated.", 0);
  if (rc != 0) {
    OUT_DIAG("Unexpected return code in reporting an abnormal termination: %d.~", rc);
    tmAbort(txn);
    return rc;
  }
  return Commit(txn);
}

// ---------------------------------------------------------------------------
// The listing of a node's pending schedules
// ---------------------------------------------------------------------------

int csOpenSchedQuery(tmTxnDesc* txn, ScheduleQuery* query) {
  if (LockNode(txn, query->nodeId, isLock, sLock) != 0) return 4;
  int rc = tbOpen(txn, kSchedulesTable, &query->schedules);
  if (rc == TB_OK) rc = tbOpen(txn, kPendingTable, &query->pending);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kPendingTable);
    return 4;
  }
  ColumnVector bound[kPendingColumns] = {};
  SetInt(bound[0], TB_COL_INT32, query->nodeId);
  if (tbSearchBounds(query->pending, bound, 1, 0, bound, 1, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kPendingTable);
    return 4;
  }
  return 0;
}

// Returns 0 with the next schedule filled in, 8 at the end of the node's rows and 4 on an error.
// The description, options and objects are not copied, so they are to be used before the next
// call, which reuses query->buffer.
int csGetNextSched(ScheduleQuery* query) {
  ColumnVector p[kPendingColumns] = {};
  char pbuffer[TB_ROW_BUFFER_SIZE];
  int rc = tbFetchNext(query->pending, p, pbuffer, static_cast<int>(sizeof pbuffer));
  if (rc == TB_NOT_FOUND) return 8;
  if (rc != TB_OK || !IsDate(p[1])) return 4;
  std::string domain = TextOf(p[2]), schedule = TextOf(p[3]);
  ColumnVector s[kScheduleColumns] = {};
  SetScheduleKey(s, domain.c_str(), schedule.c_str());
  char d[kMaxName + 1], n[kMaxName + 1];
  ScheduleTimes times{};
  // The schedule row is read into the query's own buffer, not a local one like the pending row,
  // because the texts handed out must outlast this call.
  if (tbFetch(query->schedules, s, query->buffer, static_cast<int>(sizeof query->buffer)) != TB_OK ||
      !ReadSchedule(s, d, n, &times)) {
    outMsgf(2710, __FILE__, __LINE__, schedule.c_str(), domain.c_str());
    return 4;
  }
  auto text = [](const ColumnVector& c, const char** out, int32_t* length) {
    *out = c.type == TB_COL_STRING && c.pointer != nullptr ? static_cast<const char*>(c.pointer) : "";
    *length = c.type == TB_COL_STRING ? static_cast<int32_t>(c.value) : 0;
  };
  // The name comes from a local string that ends with this call, so it is copied into the query;
  // the length is taken from the copy in case it was cut.
  std::snprintf(query->nameBuffer, sizeof query->nameBuffer, "%s", schedule.c_str());
  query->scheduleName = query->nameBuffer;
  query->scheduleNameLength = static_cast<int32_t>(std::strlen(query->nameBuffer));
  text(s[2], &query->description, &query->descriptionLength);
  text(s[12], &query->options, &query->optionsLength);
  text(s[13], &query->objects, &query->objectsLength);
  PackedDate now;
  LocalDate(&now);
  // An open window gives 0. Rows whose window has ended are listed as well, also with 0, since the
  // end is not examined here.
  query->minutesUntilStart = MinutesUntil(now, DateOf(p[1]));
  query->action = s[11].type == TB_COL_INT32 ? tbIntColumn(s[11], 0) : 0;
  query->priority = times.priority;
  query->duration = times.duration;
  query->durationUnits = times.durationUnits;
  query->period = times.period;
  query->periodUnits = times.periodUnits;
  query->dayOfWeek = times.dayOfWeek;
  query->expiration = times.expiration;
  return 0;
}

// Touches neither the query nor its handles; ending the transaction given to csOpenSchedQuery
// remains the caller's task.
int csCloseSchedQuery(ScheduleQuery*) { return 0; }
