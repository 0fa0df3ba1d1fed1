// The administrative command scheduler: the thread that starts the command
// of an administrative schedule when its window opens, and the thread of one
// command run, which records the event, runs the command under the authority
// of the schedule's administrator and writes the next window. See
// schedule/README.md ("Administrative command scheduler").
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "schedule/cs.h"
#include "schedule/cs_int.h"
#include "schedule/cs_sched_int.h"
#include "contract/sm_console.h"
#include "table/tb.h"

using namespace cs;

namespace {

// In milliseconds, while Sleep takes seconds, hence the division by 1000 at its uses. Messages
// 2573 to 2575 are given a literal 60 for the same wait, so a change here must be made there too.
constexpr int kRetryMs = 60 * 1000;
constexpr int kIdleSeconds = 30;
constexpr int kFirstDelaySeconds = 2;

// Sleeps `seconds` of the program's clock in one-second steps, ending early
// once the scheduler threads are asked to stop.
void Sleep(int seconds) {
  // The stop request is tested before each step, so a 30-second wait ends about a second after a
  // halt asks for it, and a count of 0 returns at once.
  for (int i = 0; i < seconds && !ManagerStopRequested(); ++i) pkDelayThread(1000);
}

// The copy belongs to the caller, who releases it with PK_FREE. The length includes the
// terminator, so an empty text still gets one byte; `label` serves only the no-memory message.
char* CopyText(const char* text, const char* label) {
  size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(PK_ALLOC(n));
  if (copy == nullptr) {
    outMsgf(132, __FILE__, __LINE__, label, static_cast<int>(n));
    return nullptr;
  }
  std::memcpy(copy, text, n);
  return copy;
}

// The best row seen so far, held as values because the row and its buffer live for a single turn
// of the fetch loop.
struct Candidate {
  std::string name;
  PackedDate start;
  PackedDate end;
  int16_t priority;
};

// One pass over the pending rows of node id 0. 0 a command was started (or
// none was due: *idle), 5 an expired row was found, a recovery state (3), or
// -2 for a row that is not an administrative command (back to the loop).
int Pass(std::vector<std::string>* started, bool* idle) {
  *idle = false;
  TRACE(TR_SCHED, "Command Scheduler: starting foundExpiredEntry\n");
  tmTxnDesc* txn = nullptr;
  int rc = tmBegin(&txn);
  if (rc != TM_OK) {
    outMsgf(2704, __FILE__, __LINE__, rc);
    // Forgetting the names on a failure makes every open schedule eligible again once the retry
    // wait is over.
    started->clear();
    return 3;
  }
  if (CsLockUniverse(txn, sLock) != 0) {
    tmAbort(txn);
    outMsgf(2705, __FILE__, __LINE__, -1);
    started->clear();
    return 3;
  }
  TableHandle* pending = nullptr;
  if ((rc = tbOpen(txn, kPendingTable, &pending)) != TB_OK) {
    tmAbort(txn);
    outMsgf(101, __FILE__, __LINE__, rc, kPendingTable);
    started->clear();
    return 3;
  }
  ColumnVector bound[kPendingColumns] = {};
  // One vector with only the node id set serves as both the lower and the upper bound, which
  // limits the scan to rows whose first column is 0.
  SetInt(bound[0], TB_COL_INT32, 0);
  if (tbSearchBounds(pending, bound, 1, 0, bound, 1, 0) != TB_OK) {
    tmAbort(txn);
    outMsgf(105, __FILE__, __LINE__, kPendingTable);
    started->clear();
    return 3;
  }
  // Taken once, so that all rows of the pass are judged against the same moment.
  PackedDate now;
  LocalDate(&now);
  bool have = false, expired = false;
  Candidate best{};
  for (;;) {
    TRACE(TR_SCHED, "Command Scheduler: Fetching from pending table\n");
    ColumnVector row[kPendingColumns] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(pending, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) {
      tmAbort(txn);
      outMsgf(106, __FILE__, __LINE__, rc, kPendingTable);
      started->clear();
      return 3;
    }
    // A row that is not well formed is the audit's to repair, never run.
    if (!IsDate(row[1]) || !IsDate(row[5]) || row[3].type != TB_COL_STRING || row[3].value > kMaxName ||
        TextOf(row[2]) != kServerCmdDomain)
      continue;
    std::string name = TextOf(row[3]);
    PackedDate start = DateOf(row[1]), end = DateOf(row[5]);
    // The window includes its start and excludes its end: for 10:00 to 11:00 a row is open at
    // 10:00 exactly and over at 11:00 exactly.
    bool open = CmpDate(now, start) >= 0, over = CmpDate(now, end) >= 0;
    if (over) {
      // Run threads insert and remove elements of this list under the same mutex. Only the yes or
      // no leaves the locked section, never the element, which its run may remove right
      // afterwards.
      pkAcquireMutex(&Anchor()->mutex);
      bool running = CsFindEventElem(0, "", name.c_str(), start, Anchor()->adminRunList) != nullptr;
      pkReleaseMutex(&Anchor()->mutex);
      // The row is left alone because the run itself deletes it in RecordResult and writes the
      // next window there.
      if (running) {
        TRACE(TR_SCHED, "Command Scheduler: Schedule %s is expired, but still running.\n", name.c_str());
        continue;
      }
      TRACE(TR_SCHED, "Command Scheduler: Schedule %s is expired.\n", name.c_str());
      // One expired row is enough to end the scan. A candidate found before it is dropped and
      // looked for again in the next pass.
      expired = true;
      break;
    }
    if (!open) continue;
    bool already = false;
    // A started schedule keeps its pending row until RecordResult deletes it, so without this list
    // the next pass would pick the same row again. Names alone are compared, not window starts.
    for (const std::string& s : *started) already = already || s == name;
    if (already) {
      TRACE(TR_SCHED, "Command Scheduler: Skipping schedule %s.\n", name.c_str());
      continue;
    }
    int16_t priority = static_cast<int16_t>(tbIntColumn(row[4], 5));
    // The smallest priority number, then the earlier start, then the later row.
    if (!have || priority < best.priority || (priority == best.priority && CmpDate(start, best.start) <= 0)) {
      // For example, priority 1 at 10:00 replaces priority 5 at 09:00, and among two rows of
      // priority 5 the one at 09:00 wins whichever is fetched first.
      best = Candidate{name, start, end, priority};
      have = true;
    }
  }
  if (expired) {
    TRACE(TR_SCHED, "Command Scheduler: Cleaning up expired entry\n");
    // The pass has changed nothing, so the abort merely ends the transaction. It comes before the
    // wake-up so that the schedule manager does not meet this pass's lock.
    tmAbort(txn);
    CsWakeScheduleManager();
    // The caller starts the next pass without sleeping, so the processor is offered to other
    // threads first.
    pkYieldThread();
    return 5;
  }
  if (!have) {
    tmAbort(txn);
    TRACE(TR_SCHED, "Command Scheduler: Didn't find any candidates\n");
    // Nothing is left to start, which closes the round. After the idle sleep a schedule of the
    // same name can be started again for its next window.
    started->clear();
    *idle = true;
    return 0;
  }
  TRACE(TR_SCHED, "Command Scheduler: foundAtLeastOne\n");
  TableHandle* schedules = nullptr;
  if (!OpenOrAbort(txn, kSchedulesTable, &schedules, &rc, __FILE__, __LINE__)) return 3;
  ColumnVector row[kScheduleColumns] = {};
  SetScheduleKey(row, kServerCmdDomain, best.name.c_str());
  char buffer[TB_ROW_BUFFER_SIZE];
  // `row` goes in with the key and comes back with the columns. Their texts are read further down,
  // so `buffer` has to stay in scope until then.
  if ((rc = tbFetch(schedules, row, buffer, static_cast<int>(sizeof buffer))) != TB_OK) {
    tmAbort(txn);
    OUT_DIAG("Cannot find schedule %s in domain %s referenced in schedule pending table\n", best.name.c_str(),
             kServerCmdDomain);
    return 3;
  }
  // The column types are checked before the values are used, and an administrator name over 64
  // characters is refused, not cut, since a cut name could be another administrator's.
  if (row[11].type != TB_COL_INT32 || tbIntColumn(row[11], 0) != kActionAdminCommand ||
      row[13].type != TB_COL_STRING || row[15].type != TB_COL_STRING || row[15].value > 64) {
    OUT_DIAG("Command %s is NOT an administrative command.~", best.name.c_str());
    tmAbort(txn);
    return -2;
  }
  std::string command = TextOf(row[13]);
  // This function owns the record until the thread has started, so each failure path up to there
  // frees it.
  CsParms* parms = CsCreateRecord(best.name.c_str(), command.c_str());
  if (parms == nullptr) {
    tmAbort(txn);
    return 3;
  }
  parms->result = static_cast<ScheduleReport*>(PK_ALLOC(sizeof(ScheduleReport)));
  if (parms->result == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "csResultRec", static_cast<int>(sizeof(ScheduleReport)));
    csFreeRecord(&parms);
    tmAbort(txn);
    return 3;
  }
  std::memset(static_cast<void*>(parms->result), 0, sizeof(ScheduleReport));
  parms->result->nodeId = 0;
  std::snprintf(parms->result->scheduleName, sizeof parms->result->scheduleName, "%s", best.name.c_str());
  parms->result->scheduledStart = best.start;
  parms->result->completed = 1;
  parms->result->result = 0;
  parms->windowEnd = best.end;
  tbTextColumn(row[15], parms->administrator, sizeof parms->administrator);
  // Entered before the thread exists; if the start fails, the whole list is cleared again.
  started->push_back(best.name);
  // On success the record passes to the run thread, which frees it at its end, perhaps before the
  // next line here. Nothing below may touch `parms`, which is why the trace uses `best.name`.
  if (StartSchedulerThread(CsRunCmdThread, parms, "CsRunCmdThread") != 0) {
    OUT_DIAG("Scheduled command thread not started.~");
    csFreeRecord(&parms);
    tmAbort(txn);
    started->clear();
    return 3;
  }
  TRACE(TR_SCHED, "Command Scheduler: Schedule %s started.\n", best.name.c_str());
  // If the commit fails the command has been started all the same. The name therefore stays in
  // `started`, and the pass after the retry wait skips it.
  return CommitTxn(txn) == 0 ? 0 : 3;
}

// Takes the universe lock IX and node 0's lock X in a new transaction:
// 0 with *txn, or -1 after the message.
int BeginRunTxn(tmTxnDesc** txn) {
  int rc = tmBegin(txn);
  if (rc != TM_OK) {
    outMsgf(2704, __FILE__, __LINE__, rc);
    *txn = nullptr;
    return -1;
  }
  // The universe comes first, then the node, from the wider lock to the narrower. The exclusive
  // lock on node 0 lets one run at a time write its event and pending row.
  if (CsLockUniverse(*txn, ixLock) != 0 || CsLockNode(*txn, 0, xLock) != 0) {
    outMsgf(2705, __FILE__, __LINE__, 99);
    tmAbort(*txn);
    *txn = nullptr;
    return -1;
  }
  return 0;
}

// The result transaction of a run: the event, the pending row replaced by
// the next window. 0 to commit, -1 to abort.
int RecordResult(tmTxnDesc* txn, CsParms* parms, PackedDate actualStart) {
  // The caller owns the transaction and aborts it on -1, so the event, the deleted row and the
  // next window take effect together or not at all.
  const char* name = parms->scheduleName;
  int nl = static_cast<int>(std::strlen(name));
  int dl = static_cast<int>(std::strlen(kServerCmdDomain));
  int32_t result = parms->result->result;
  // A command that found nothing to work on counts as completed, not as failed.
  bool ok = result == RC_OK || result == RC_NOTFOUND;
  PackedDate completion = DATE_NONE;
  // A failed run keeps DATE_NONE as its completion time.
  if (ok) LocalDate(&completion);
  // Node, domain, name and scheduled start are those of the update made before the command ran, so
  // this changes that same event.
  int rc = CsUpdateEvent(txn, 0, kServerCmdDomain, dl, name, nl, parms->result->scheduledStart, actualStart,
                         completion, parms->windowEnd, CS_EVENT_STARTED | CS_EVENT_IN_PROGRESS,
                         ok ? CS_EVENT_COMPLETED : CS_EVENT_FAILED, result);
  if (rc != 0) {
    OUT_DIAG("Error %d updating event for executed schedule %s~", rc, name);
    return -1;
  }
  TableHandle* pending = nullptr;
  if ((rc = tbOpen(txn, kPendingTable, &pending)) != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kPendingTable);
    return -1;
  }
  ColumnVector key[kPendingColumns] = {};
  unsigned char startBytes[PACKED_DATE_LENGTH];
  // The key names one window of the schedule: node, start, domain and name. Rows for other starts
  // are not touched.
  SetInt(key[0], TB_COL_INT32, 0);
  SetDate(key[1], startBytes, parms->result->scheduledStart);
  SetText(key[2], kServerCmdDomain);
  SetText(key[3], name);
  rc = PendingDelete(txn, pending, key);
  if (rc == TB_DB_FULL) {
    outMsgf(2708);
    return -1;
  }
  if (rc == TB_LOG_FULL) {
    outMsgf(2707);
    return -1;
  }
  // A row that is already gone is accepted, as its absence is what this step is for.
  if (rc != TB_OK && rc != TB_NOT_FOUND) {
    outMsgf(104, __FILE__, __LINE__, rc, kPendingTable);
    return -1;
  }
  // The definition is read afresh, not carried over from the pass, because it may have been
  // changed while the command ran.
  TableHandle* schedules = nullptr;
  if ((rc = tbOpen(txn, kSchedulesTable, &schedules)) != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kSchedulesTable);
    return -1;
  }
  ColumnVector row[kScheduleColumns] = {};
  SetScheduleKey(row, kServerCmdDomain, name);
  char buffer[TB_ROW_BUFFER_SIZE];
  if ((rc = tbFetch(schedules, row, buffer, static_cast<int>(sizeof buffer))) != TB_OK) {
    outMsgf(2706, __FILE__, __LINE__, rc);
    return -1;
  }
  char d[kMaxName + 1], n[kMaxName + 1];
  ScheduleTimes times{};
  if (!ReadSchedule(row, d, n, &times)) return -1;
  // A one-time schedule has no next window, so the event and the deletion are all there is to
  // commit.
  if (times.periodUnits == csTimeOnce) return 0;
  int made = 0;
  rc = CsGeneratePendingEntry(txn, kServerCmdDomain, name, 0, &times, &made);
  // A schedule past its expiration has no further window: its last run is
  // recorded all the same.
  if (rc == 1 || rc == 2 || rc == 4) {
    OUT_DIAG("Error generating a pending entry for command schedule %s.~", name);
    return -1;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The record of one run
// ---------------------------------------------------------------------------

CsParms* CsCreateRecord(const char* scheduleName, const char* command) {
  auto* parms = static_cast<CsParms*>(PK_ALLOC(sizeof(CsParms)));
  if (parms == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "CS Parms", static_cast<int>(sizeof(CsParms)));
    return nullptr;
  }
  // Zeroing leaves `result` null, so csFreeRecord can take a record whose report was never
  // allocated.
  std::memset(static_cast<void*>(parms), 0, sizeof(CsParms));
  // A null command becomes an empty text, so a returned record always has a command to free. The
  // copy is made before the mutex is created, which leaves just the structure to release on
  // failure.
  parms->command = CopyText(command != nullptr ? command : "", "CS Parms command");
  if (parms->command == nullptr) {
    PK_FREE(parms);
    return nullptr;
  }
  pkCreateMutex(&parms->mutex);
  std::snprintf(parms->scheduleName, sizeof parms->scheduleName, "%s", scheduleName != nullptr ? scheduleName : "");
  return parms;
}

// Accepts null, an already cleared pointer and a record without a report, and clears the caller's
// pointer so that a second call does nothing. No thread may still use the record or its mutex.
void csFreeRecord(CsParms** record) {
  if (record == nullptr || *record == nullptr) return;
  CsParms* parms = *record;
  pkDestroyMutex(&parms->mutex);
  if (parms->command != nullptr) {
    // A command text may carry a password (UPDATE ADMIN, REGISTER NODE).
    pkWipe(parms->command, std::strlen(parms->command));
    PK_FREE(parms->command);
  }
  if (parms->result != nullptr) PK_FREE(parms->result);
  PK_FREE(parms);
  *record = nullptr;
}

// ---------------------------------------------------------------------------
// The threads
// ---------------------------------------------------------------------------

int CsCmdSchedulerThread(void*) {
  TRACE(TR_SCHED, "Command Scheduler: started\n");
  Sleep(kFirstDelaySeconds);
  std::vector<std::string> started;
  // Carries the code of a failed pass into the next turn, where it selects the message and the
  // wait. A code outside 0 to 3 ends the thread.
  int recovery = 0;
  for (;;) {
    TRACE(TR_SCHED, "Administrative Command prompter awake\n");
    switch (recovery) {
      case 0: break;
      case 1: outMsgf(2574, 60); Sleep(kRetryMs / 1000); break;
      case 2: outMsgf(2575, 60); Sleep(kRetryMs / 1000); break;
      case 3: outMsgf(2573, 60); Sleep(kRetryMs / 1000); break;
      default:
        OUT_DIAG("Invalid recovery criteria encountered in the central scheduler - the task is terminating.~");
        return -1;
    }
    recovery = 0;
    // Tested after the recovery wait, so a stop that cut the wait short ends the thread before
    // another pass begins.
    if (ManagerStopRequested() || Anchor() == nullptr) return 0;
    bool idle = false;
    int rc = Pass(&started, &idle);
    // Neither code is a failure: the next pass follows at once and `started` keeps its names.
    if (rc == 5 || rc == -2) continue;
    if (rc != 0) {
      recovery = rc;
      continue;
    }
    // A pass starts one command at most, and there is no sleep after a start. With three windows
    // open, three passes start one each, the fourth finds nothing and the thread then sleeps.
    if (idle) {
      TRACE(TR_SCHED, "Command Scheduler: Sleeping %d seconds\n", kIdleSeconds);
      Sleep(kIdleSeconds);
    }
  }
}

int CsRunCmdThread(void* argument) {
  auto* parms = static_cast<CsParms*>(argument);
  csVars* anchor = Anchor();
  // Points into the record, so it is valid only until csFreeRecord.
  const char* name = parms->scheduleName;
  // Without an anchor or an element nothing has been counted or listed yet, so this exit skips the
  // clean-up at the end and frees only the record.
  csEventElem* element =
      anchor != nullptr ? CsCreateEventElem(0, "", name, parms->result->scheduledStart, 0) : nullptr;
  if (element == nullptr) {
    OUT_DIAG("Admin schedule %s cannot be executed - no memory.~", name);
    csFreeRecord(&parms);
    return 0;
  }
  // The counter and the list change together under the mutex, and the end of the run undoes both.
  // While the element is listed, a pass treats an expired row as still running.
  pkAcquireMutex(&anchor->mutex);
  ++anchor->cmdThreadsRunning;
  CsInsertEventElem(element, &anchor->adminRunList);
  pkReleaseMutex(&anchor->mutex);

  tmTxnDesc* txn = nullptr;
  int nl = static_cast<int>(std::strlen(name));
  int dl = static_cast<int>(std::strlen(kServerCmdDomain));
  PackedDate actualStart;
  LocalDate(&actualStart);
  // Means that there is a next step to go on to: first that the start is on record, later that a
  // result is ready to be written.
  bool ran = false;
  if (BeginRunTxn(&txn) == 0) {
    // The start is committed in a transaction of its own before the command runs, so it stays on
    // record whatever the command does, and node 0 is not locked during a long command.
    int rc = CsUpdateEvent(txn, 0, kServerCmdDomain, dl, name, nl, parms->result->scheduledStart, actualStart,
                           DATE_NONE, parms->windowEnd, 0, CS_EVENT_STARTED, CS_NO_RESULT);
    if (rc == 7) {
      TRACE(TR_SCHED, "Schedule %s has already been run - cannot start again\n", name);
      tmAbort(txn);
    } else if (rc != 0) {
      OUT_DIAG("Error %d updating event for schedule %s~", rc, name);
      tmAbort(txn);
    } else {
      ran = CommitTxn(txn) == 0;
    }
    txn = nullptr;
  }
  if (ran) {
    // The administrator's registration is read at run time; the command
    // processor then checks that administrator's authority for the command.
    ran = false;
    int rc = tmBegin(&txn);
    if (rc != TM_OK) {
      outMsgf(2704, __FILE__, __LINE__, rc);
    } else {
      // 0 means registered and 4 not registered; any other code is a failed lookup, after which no
      // result is written.
      int registered = admTestAdmin(txn, parms->administrator);
      CommitTxn(txn);
      txn = nullptr;
      if (registered != 0 && registered != 4) {
        OUT_DIAG("Error %d checking administrator %s for schedule %s~", registered, parms->administrator, name);
      } else if (registered == 4) {
        // The command is not run, but the refusal counts as a result: it is recorded in the event
        // and the next window is still generated.
        parms->result->result = 25;
        outMsgf(2174, parms->administrator, name);
        ran = true;
      } else {
        SmScheduleRecord record{};
        std::snprintf(record.scheduleName, sizeof record.scheduleName, "%s", name);
        std::snprintf(record.adminName, sizeof record.adminName, "%s", parms->administrator);
        // Borrowed, not copied: the text stays the property of `parms`, which outlives the
        // session.
        record.command = parms->command;
        rc = smScheduledConsoleSession(&record);
        // This code tells whether the session itself worked. The command's own outcome is in
        // `record.returnCode`, and a command that fails there still has its result recorded.
        if (rc != 0) {
          OUT_DIAG("Error %d executing command session for schedule %s~", rc, name);
        } else {
          parms->result->result = record.returnCode;
          parms->outputFlag = record.completion != 0 ? 1 : 0;
          TRACE(TR_SCHED, "Returned from console rc = %d \n", static_cast<int>(record.returnCode));
          ran = true;
        }
      }
    }
  }
  // A command that halted the server has stopped the volume manager under
  // this thread: its result cannot be written, and the event stays Started.
  if (ran && ThisThreadHalted()) {
    TRACE(TR_SCHED, "Schedule %s halted the server: no result is recorded\n", name);
    ran = false;
  }
  if (ran && BeginRunTxn(&txn) == 0) {
    if (RecordResult(txn, parms, actualStart) == 0) {
      CommitTxn(txn);
      TRACE(TR_SCHED, "Leaving CsRunCmdThread \n");
    } else {
      tmAbort(txn);
    }
    txn = nullptr;
  }
  // Done after the result transaction has ended, so a pass does not take the window for an
  // abandoned one while its row is being replaced.
  pkAcquireMutex(&anchor->mutex);
  --anchor->cmdThreadsRunning;
  CsRemoveEventElem(element, &anchor->adminRunList);
  pkReleaseMutex(&anchor->mutex);
  csFreeRecord(&parms);
  return 0;
}
