// The schedule manager: the scheduler's main thread that records ended
// windows as missed and replaces their pending rows, the event rows
// (CsUpdateEvent), and the deletion of old events (the deletion thread,
// CsDelEventRecords, DELETE EVENT). See schedule/README.md ("Schedule
// manager").
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "identity/ident.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "schedule/cs.h"
#include "schedule/cs_int.h"
#include "schedule/cs_sched_int.h"
#include "contract/sm.h"
#include "contract/admstart.h"
#include "table/tb.h"

using namespace cs;

namespace {

// Length of the pause after a recoverable failure. The retry messages in CsScheduleManager carry
// the same minute as a literal 60, so a change here needs the same change there.
constexpr int kRetryMs = 60 * 1000;
// Columns 0 to 3 are the key: node, domain, schedule and scheduled start. Then come actual start
// (4), completion (5), window end (6), state (7) and result (8). CsUpdateEvent leaves 9 to 12
// empty when it inserts a row.
constexpr int kEventColumns = 13;
// Set by csHalt and StopManagerForTest, and cleared again by CsStartScheduleManager and
// ClearManagerStopForTest. It is atomic because threads poll it without holding the anchor's
// mutex.
std::atomic<bool> gStopManager{false};
// The scheduler threads started and not yet ended (counted before each
// start, so that a test that stops them can wait for none).
std::atomic<int> gThreads{0};

// Every scheduler thread is started joinable and listed here under a ticket
// until it is joined: the end of its body marks its entry, and the next
// start and the halt join the threads that have ended. The list is made
// once and never freed, so a thread that ends late never finds it gone.
struct ThreadEntry {
  uint64_t ticket;
  // JoinEnded passes over an entry that still holds -1, so a thread whose body ends before its
  // start has returned stays listed until StartListed stores the number.
  int number;  // -1 until its start has returned
  bool ended;
};
// The mutex may be taken while the anchor's mutex is held, as StartDeletionIfDue does when it
// starts a thread. The opposite order could deadlock, so nothing that holds this mutex may go on
// to take the anchor's.
struct ThreadList {
  std::mutex mutex;
  // Notified by MarkEnded and waited on by csHalt.
  std::condition_variable changed;
  std::vector<ThreadEntry> entries;
  // Tickets start at 1, which keeps 0 free to mean a thread that is not listed.
  uint64_t nextTicket = 1;
};
ThreadList& Threads() {
  static ThreadList* list = new ThreadList;
  return *list;
}
// The ticket of the scheduler thread that runs this code; 0 on any other.
thread_local uint64_t tTicket = 0;
// Set on a scheduler thread that ran the halt itself (a scheduled HALT).
thread_local bool tHaltedHere = false;

// Carries the real entry point through the thread start to RunCounted. StartListed allocates it.
// RunCounted frees it once the thread runs, and StartListed frees it when the start fails.
struct CountedStart {
  int (*entry)(void*);
  void* argument;
  uint64_t ticket;
};

// The entry is marked but stays in the list, because the thread still has to be joined; JoinEnded
// takes it out. The notification lets a waiting csHalt count again at once.
void MarkEnded(uint64_t ticket) {
  ThreadList& list = Threads();
  std::lock_guard<std::mutex> guard(list.mutex);
  for (ThreadEntry& e : list.entries)
    if (e.ticket == ticket) e.ended = true;
  gThreads.fetch_sub(1);
  list.changed.notify_all();
}

// The body every listed thread runs. It sets the thread's ticket before the real entry is called,
// so that the entry can itself call JoinEnded or csHalt without being joined or waited for.
int RunCounted(void* argument) {
  auto* start = static_cast<CountedStart*>(argument);
  int (*entry)(void*) = start->entry;
  void* body = start->argument;
  tTicket = start->ticket;
  // The fields have been copied out, so the block can go before a body that may run for the life
  // of the server.
  PK_FREE(start);
  int rc = entry(body);
  MarkEnded(tTicket);
  tTicket = 0;
  return rc;
}

// Joins the listed threads whose bodies have ended (never the caller).
void JoinEnded() {
  // The numbers are collected under the mutex and joined after it is released, so a slow join does
  // not hold up other threads that are starting or marking their end.
  std::vector<int> numbers;
  {
    ThreadList& list = Threads();
    std::lock_guard<std::mutex> guard(list.mutex);
    for (auto e = list.entries.begin(); e != list.entries.end();) {
      // All three conditions are needed: the body is over, the thread number is known, and the
      // entry is not the caller's own, since a thread cannot join itself.
      if (e->ended && e->number > 0 && e->ticket != tTicket) {
        numbers.push_back(e->number);
        e = list.entries.erase(e);
      } else {
        ++e;
      }
    }
  }
  for (int number : numbers) pkJoinThread(number);
}

// The listed threads still running, the caller left out (under the list's
// mutex).
int RunningOthers(const ThreadList& list) {
  int running = 0;
  for (const ThreadEntry& e : list.entries)
    if (!e.ended && e.ticket != tTicket) ++running;
  return running;
}

// Starts a listed scheduler thread: 0 or the start's code.
int StartListed(int (*entry)(void*), void* argument, const char* name) {
  // Threads are joined here as new ones start, so ended threads do not pile up between halts.
  JoinEnded();
  auto* start = static_cast<CountedStart*>(PK_ALLOC(sizeof(CountedStart)));
  if (start == nullptr) return -1;
  ThreadList& list = Threads();
  {
    // The entry is listed and counted before the thread exists. A body that ends at once then
    // still finds its entry to mark, and a halt during the start already counts the thread.
    std::lock_guard<std::mutex> guard(list.mutex);
    start->ticket = list.nextTicket++;
    list.entries.push_back(ThreadEntry{start->ticket, -1, false});
    gThreads.fetch_add(1);
  }
  start->entry = entry;
  start->argument = argument;
  // Copied because the new thread may free the start block before pkBeginNamedThread has returned
  // here.
  const uint64_t ticket = start->ticket;
  int thread = 0;
  int rc = pkBeginNamedThread(RunCounted, start, nullptr, &thread, name);
  std::lock_guard<std::mutex> guard(list.mutex);
  // The mutex was released during the start and the vector may have changed, so the entry is
  // looked up again by ticket. It is still there, because JoinEnded does not remove an entry whose
  // number is -1.
  for (auto e = list.entries.begin(); e != list.entries.end(); ++e) {
    if (e->ticket != ticket) continue;
    if (rc != 0) {
      list.entries.erase(e);
      gThreads.fetch_sub(1);
    } else {
      e->number = thread;
    }
    break;
  }
  // After a failed start RunCounted does not run, so the block is still owned here. The argument
  // stays with the caller, which has to free it, as StartDeletionIfDue does.
  if (rc != 0) PK_FREE(start);
  return rc;
}

template <int (*Entry)(void*)>
int StartThread(void* argument, const char* name) {
  return StartListed(Entry, argument, name);
}

// Wakes every scheduler thread that waits on a condition of the anchor.
void WakeAll() {
  csVars* anchor = Anchor();
  if (anchor == nullptr) return;
  // Broadcasting under the mutex closes the gap between a waiter's last look at the stop flag and
  // its wait: the waiter holds the mutex throughout, so the broadcast comes either before the look
  // or after the wait has begun.
  pkAcquireMutex(&anchor->mutex);
  pkBroadcastCondition(&anchor->managerCondition);
  pkBroadcastCondition(&anchor->prompterCondition);
  pkBroadcastCondition(&anchor->clientActionCondition);
  pkReleaseMutex(&anchor->mutex);
}

const char* StateWord(int32_t status) {
  switch (status) {
    case 0: return "None";
    case CS_EVENT_STARTED: return "Started";
    case CS_EVENT_RESTARTED: return "ReStarted";
    case CS_EVENT_MISSED: return "Missed";
    case CS_EVENT_SEVERED: return "Comm Severed";
    case CS_EVENT_FAILED: return "Failed";
    case CS_EVENT_COMPLETED: return "Completed";
    case 64: return "Failed by manager";
    case CS_EVENT_IN_PROGRESS: return "In Progress";
    default: return "Unknown";
  }
}

// The packed year counts from 1900, so 125 is shown as 2025.
void TraceDate(const char* label, PackedDate d) {
  TrPrintf(__FILE__, __LINE__, "         %s%02d/%02d/%4d %02d:%02d:%02d\n", label, d.mon, d.day, d.year + 1900, d.hour,
           d.min, d.sec);
}

// The run list of administrative commands is filled only by the command
// scheduler; while it holds anything, an ended administrative window is left
// for the command thread that may be running it.
bool AdminCommandsRunning() {
  csVars* anchor = Anchor();
  if (anchor == nullptr) return false;
  pkAcquireMutex(&anchor->mutex);
  bool running = anchor->adminRunList != nullptr;
  pkReleaseMutex(&anchor->mutex);
  return running;
}

// Turns a table code into the code shared by the manager and the deletion: 1 for a full log, 2 for
// a full database, 4 for the rest. The manager uses 1 and 2 as recovery states that lead to a
// retry.
int SpaceCode(int rc) { return rc == TB_DB_FULL ? 2 : rc == TB_LOG_FULL ? 1 : 4; }

bool Stopping() { return gStopManager.load() || admHalting(); }

}  // namespace

// ---------------------------------------------------------------------------
// Event rows
// ---------------------------------------------------------------------------

int CsUpdateEvent(tmTxnDesc* txn, int32_t nodeId, const char* domain, int domainLength, const char* schedule,
                  int scheduleLength, PackedDate scheduledStart, PackedDate actualStart, PackedDate completion,
                  PackedDate windowEnd, int32_t mask, int32_t newStatus, int32_t result) {
  // Inserts the event row, or changes an existing one if its state allows. Returns 0 when done, 1
  // for a full log, 2 for a full database, 4 for another error and 7 when the row exists but its
  // state is not in the mask. It neither commits nor aborts; the transaction stays with the
  // caller.
  std::string d(domain, static_cast<size_t>(domainLength)), s(schedule, static_cast<size_t>(scheduleLength));
  char node[ADM_NODE_NAME_MAX + 1] = "";
  if (TR_ENABLED(TR_SCHED)) {
    if (nodeId != 0) admNodeNameForId(txn, nodeId, node);
    TrPrintf(__FILE__, __LINE__, "Updating schedule event table :\n");
    TrPrintf(__FILE__, __LINE__, "         Node     : %s      \n", node);
    TrPrintf(__FILE__, __LINE__, "         Domain   : %s\n", d.c_str());
    TrPrintf(__FILE__, __LINE__, "         Schedule : %s\n", s.c_str());
    TraceDate("Start    : ", scheduledStart);
    TrPrintf(__FILE__, __LINE__, "         State:   : %s\n", StateWord(newStatus));
  }
  TableHandle* events = nullptr;
  int rc = tbOpen(txn, kEventTable, &events);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kEventTable);
    return 4;
  }
  ColumnVector row[kEventColumns] = {};
  // The date columns are built over these arrays, which therefore live as long as the whole call
  // and not just one block.
  unsigned char startBytes[PACKED_DATE_LENGTH], actualBytes[PACKED_DATE_LENGTH], completionBytes[PACKED_DATE_LENGTH],
      endBytes[PACKED_DATE_LENGTH];
  SetInt(row[0], TB_COL_INT32, nodeId);
  SetText(row[1], d.c_str());
  SetText(row[2], s.c_str());
  SetDate(row[3], startBytes, scheduledStart);
  char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbFetch(events, row, buffer, static_cast<int>(sizeof buffer));
  if (rc == TB_NOT_FOUND) {
    // No row yet: the four key columns are already set in the vector and the rest is added. The
    // mask plays no part here, so an insert goes through whatever mask was given.
    SetDate(row[4], actualBytes, actualStart);
    SetDate(row[5], completionBytes, completion);
    SetDate(row[6], endBytes, windowEnd);
    SetInt(row[7], TB_COL_INT32, newStatus);
    SetInt(row[8], TB_COL_INT32, result);
    for (int c = 9; c < kEventColumns; ++c) row[c] = ColumnVector{};
    rc = tbInsert(events, row);
    if (rc == TB_OK) return 0;
    if (rc == TB_DB_FULL || rc == TB_LOG_FULL) return SpaceCode(rc);
    outMsgf(102, __FILE__, __LINE__, rc, kEventTable);
    return 4;
  }
  if (rc != TB_OK) {
    outMsgf(2706, __FILE__, __LINE__, rc);
    return 4;
  }
  // A state column without an integer is read as 0, which the test below refuses like a state
  // outside the mask.
  int32_t current = row[7].type == TB_COL_INT32 ? tbIntColumn(row[7], 0) : 0;
  if (TR_ENABLED(TR_SCHED)) {
    TrPrintf(__FILE__, __LINE__, "Existing schedule event table entry found :\n");
    TrPrintf(__FILE__, __LINE__, "         Node     : %s      \n", node);
    TrPrintf(__FILE__, __LINE__, "         Domain   : %s      \n", d.c_str());
    TrPrintf(__FILE__, __LINE__, "         Schedule : %s\n", s.c_str());
    TraceDate("Start    : ", scheduledStart);
    TrPrintf(__FILE__, __LINE__, "         Current State : %s\n", StateWord(current));
  }
  // With a mask of 0 this refuses every existing row, which makes the call insert-only.
  // ProcessEnded relies on that to record a missed window without overwriting a client's result.
  if ((current & mask) == 0 || current == 0) return 7;
  // A fresh vector holds the key and the changed columns, so nothing read from the old row is
  // carried into the update.
  ColumnVector update[kEventColumns] = {};
  SetInt(update[0], TB_COL_INT32, nodeId);
  SetText(update[1], d.c_str());
  SetText(update[2], s.c_str());
  SetDate(update[3], startBytes, scheduledStart);
  // The state is written every time, the others only when the caller gave a value. With DATE_NONE
  // for both dates and CS_NO_RESULT, the loop updates column 7 and nothing else.
  struct Change {
    bool wanted;
    int column;
  } changes[] = {{true, 7}, {actualStart.year != DATE_NONE_YEAR, 4}, {completion.year != DATE_NONE_YEAR, 5},
                 {result != CS_NO_RESULT, 8}};
  // Each column is a separate update. If a later one fails, the earlier ones are already in the
  // transaction, so a caller that gets 1, 2 or 4 has to abort to avoid a half-changed row.
  for (const Change& c : changes) {
    if (!c.wanted) continue;
    if (c.column == 7) SetInt(update[7], TB_COL_INT32, newStatus);
    if (c.column == 4) SetDate(update[4], actualBytes, actualStart);
    if (c.column == 5) SetDate(update[5], completionBytes, completion);
    if (c.column == 8) SetInt(update[8], TB_COL_INT32, result);
    rc = tbUpdate(events, update, c.column);
    if (rc == TB_DB_FULL || rc == TB_LOG_FULL) return SpaceCode(rc);
    if (rc != TB_OK) {
      outMsgf(103, __FILE__, __LINE__, rc, kEventTable);
      return 4;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The manager's pass over the ended windows
// ---------------------------------------------------------------------------

namespace {

// Kept apart from the recovery states 1 to 3: those make the manager wait and try again, while
// this one ends it.
constexpr int kGiveUp = -1;

// The key of a window-end row, kept across the batches of a pass.
struct EndKey {
  // False until a first batch has been handled; the scan then starts at the beginning of the
  // table.
  bool set = false;
  PackedDate end{};
  int32_t node = 0;
  PackedDate start{};
  std::string domain, schedule;
};

// One ended window: the event, the pending row replaced. 0 processed, 7
// left for a later pass (a lock refused or the command still running), a
// recovery state, or kGiveUp.
int ProcessEnded(tmTxnDesc* txn, TableHandle* pending, TableHandle* schedules, const EndKey& k, PackedDate* next) {
  // Node 0 stands for the administrative schedules, which run in the server itself and not on a
  // client node.
  if (k.node == 0 && AdminCommandsRunning()) {
    TRACE(TR_SCHED, "Schedule manager: Admin schedule %s running.\n", k.schedule.c_str());
    return 7;
  }
  if (CsLockNode(txn, k.node, xLock) != 0) {
    outMsgf(2705, __FILE__, __LINE__, -1);
    return 7;
  }
  char node[ADM_NODE_NAME_MAX + 1] = "";
  // If the name cannot be found the messages show the node's number instead, so the window is
  // still processed.
  if (k.node != 0 && !NodeName(txn, k.node, node)) std::snprintf(node, sizeof node, "%d", static_cast<int>(k.node));
  TRACE(TR_SCHED,
        "Schedule manager: Deadline %02d/%02d/%4d %02d:%02d passed for schedule %s in domain %s for node %s\n",
        k.end.mon, k.end.day, k.end.year + 1900, k.end.hour, k.end.min, k.schedule.c_str(), k.domain.c_str(), node);
  int dl = static_cast<int>(k.domain.size()), sl = static_cast<int>(k.schedule.size());
  // First try, with mask 0: inserts a missed event if the client left none. A result of 7 means
  // that an event exists, so the window was not missed.
  int rc = CsUpdateEvent(txn, k.node, k.domain.c_str(), dl, k.schedule.c_str(), sl, k.start, DATE_NONE, DATE_NONE,
                         k.end, 0, CS_EVENT_MISSED, CS_NO_RESULT);
  bool existed = rc == 7;
  // The second call moves an event to in progress only if it is started or restarted. A completed
  // or failed event gives 7 again and keeps its state; that 7 is not an error, and the pending row
  // is replaced all the same.
  if (existed && smFindSchedSession(k.node, k.schedule.c_str(), sl, k.start) == 0)
    rc = CsUpdateEvent(txn, k.node, k.domain.c_str(), dl, k.schedule.c_str(), sl, k.start, DATE_NONE, DATE_NONE,
                       k.end, CS_EVENT_STARTED | CS_EVENT_RESTARTED, CS_EVENT_IN_PROGRESS, CS_NO_RESULT);
  if (!existed) {
    if (k.domain == kServerCmdDomain)
      outMsgf(2581, k.schedule.c_str());
    else
      outMsgf(2578, k.schedule.c_str(), k.domain.c_str(), node);
  }
  // These codes go back to ScanPending unchanged and become the manager's recovery state.
  if (rc == 1 || rc == 2 || rc == 3) return rc;
  if (rc != 0 && rc != 7) return kGiveUp;

  ColumnVector key[kPendingColumns] = {};
  unsigned char startBytes[PACKED_DATE_LENGTH];
  SetInt(key[0], TB_COL_INT32, k.node);
  SetDate(key[1], startBytes, k.start);
  SetText(key[2], k.domain.c_str());
  SetText(key[3], k.schedule.c_str());
  // The ended window's row has to go before the next one is generated. A row that is already gone
  // is accepted, so only a real table error gives up.
  rc = PendingDelete(txn, pending, key);
  if (rc == TB_DB_FULL) return 2;
  if (rc == TB_LOG_FULL) return 1;
  if (rc != TB_OK && rc != TB_NOT_FOUND) {
    outMsgf(104, __FILE__, __LINE__, rc, kPendingTable);
    return kGiveUp;
  }
  ColumnVector row[kScheduleColumns] = {};
  SetScheduleKey(row, k.domain.c_str(), k.schedule.c_str());
  char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbFetch(schedules, row, buffer, static_cast<int>(sizeof buffer));
  if (rc == TB_NOT_FOUND) return 0;  // the schedule went: nothing comes next
  if (rc != TB_OK) {
    outMsgf(2706, __FILE__, __LINE__, rc);
    return kGiveUp;
  }
  char d[kMaxName + 1], n[kMaxName + 1];
  ScheduleTimes times{};
  if (!ReadSchedule(row, d, n, &times)) return 0;  // a damaged row gets no window
  rc = CsGeneratePendingEntry(txn, k.domain.c_str(), k.schedule.c_str(), k.node, &times, nullptr);
  if (rc == 1 || rc == 2) return rc;
  if (rc != 0) return kGiveUp;
  // Keeps the earliest deadline of the pass. If next is 18:00 and the new window's deadline is
  // 14:00, next becomes 14:00; a later deadline leaves it alone. A schedule with no next start
  // adds no deadline.
  if (times.nextStart.year != DATE_NONE_YEAR && CmpDate(times.deadline, *next) < 0) *next = times.deadline;
  return 0;
}

void SetRunning(csVars* anchor, int32_t running) {
  pkAcquireMutex(&anchor->mutex);
  anchor->managerRunning = running;
  pkReleaseMutex(&anchor->mutex);
}

// One scan of the ended windows, earliest end first, in batches of at most
// 16 processed rows. 0 with the new next deadline, a recovery state, or
// kGiveUp.
int ScanPending(csVars* anchor, PackedDate* nextDeadline) {
  TRACE(TR_SCHED, "Schedule manager: Evaluating schedule pending table\n");
  // DATE_LATEST stands for no deadline at all. If no open window lowers it, the manager waits
  // without a time limit until it is woken.
  PackedDate next = DATE_LATEST;
  EndKey resume;
  // Each round is one transaction with its own locks. Batches that have committed stay done when a
  // later one fails, and the next pass picks up what is left.
  for (;;) {
    tmTxnDesc* txn = nullptr;
    int rc = tmBegin(&txn);
    if (rc != TM_OK) {
      outMsgf(2704, __FILE__, __LINE__, rc);
      return 3;
    }
    if (CsLockUniverse(txn, sixLock) != 0) {
      tmAbort(txn);
      outMsgf(2705, __FILE__, __LINE__, -1);
      // Returns without writing the caller's deadline, which CsScheduleManager has preset to
      // DATE_LATEST.
      if (Stopping()) return 0;
      continue;
    }
    TableHandle *schedules = nullptr, *pending = nullptr, *ends = nullptr;
    if ((rc = tbOpen(txn, kSchedulesTable, &schedules)) != TB_OK ||
        (rc = tbOpen(txn, kPendingTable, &pending)) != TB_OK ||
        (rc = tbOpen(txn, kPendingByEndTable, &ends)) != TB_OK) {
      tmAbort(txn);
      outMsgf(101, __FILE__, __LINE__, rc, kPendingByEndTable);
      outMsgf(2700);
      return kGiveUp;
    }
    ColumnVector low[kPendingByEndColumns] = {};
    unsigned char endBytes[PACKED_DATE_LENGTH], startBytes[PACKED_DATE_LENGTH];
    // Later rounds start from the last key handled, with every key column bound, so rows that
    // share a window end are still told apart.
    if (resume.set) {
      SetDate(low[0], endBytes, resume.end);
      SetInt(low[1], TB_COL_INT32, resume.node);
      SetDate(low[2], startBytes, resume.start);
      SetText(low[3], resume.domain.c_str());
      SetText(low[4], resume.schedule.c_str());
    }
    if (tbSearchBounds(ends, low, resume.set ? kPendingByEndKeys : 0, resume.set ? 1 : 0, nullptr, 0, 0) != TB_OK) {
      tmAbort(txn);
      outMsgf(105, __FILE__, __LINE__, kPendingByEndTable);
      return 3;
    }
    PackedDate now;
    LocalDate(&now);
    int processed = 0;
    bool atEnd = false;
    // The rows come by window end: the first one still open gives the next
    // deadline and nothing after it is due.
    std::vector<EndKey> due;
    for (;;) {
      ColumnVector row[kPendingByEndColumns] = {};
      char buffer[TB_ROW_BUFFER_SIZE];
      rc = tbFetchNext(ends, row, buffer, static_cast<int>(sizeof buffer));
      if (rc == TB_NOT_FOUND) {
        atEnd = true;
        break;
      }
      if (rc != TB_OK || !IsDate(row[0]) || !IsDate(row[2]) || row[1].type != TB_COL_INT32) {
        tmAbort(txn);
        OUT_DIAG("Error %d reading table %s.~", rc, kPendingByEndTable);
        outMsgf(2700);
        return kGiveUp;
      }
      EndKey k;
      k.set = true;
      k.end = DateOf(row[0]);
      k.node = tbIntColumn(row[1], 0);
      k.start = DateOf(row[2]);
      k.domain = TextOf(row[3]);
      k.schedule = TextOf(row[4]);
      // A window whose end equals the current second counts as ended: with an end of 10:00:00 the
      // row is still open at 09:59:59 and due at 10:00:00. An open row also ends the pass, since
      // the rows behind it end no earlier.
      if (CmpDate(now, k.end) < 0) {
        if (CmpDate(k.end, next) < 0) next = k.end;
        atEnd = true;
        break;
      }
      // Rows are gathered first and changed afterwards, because processing a row deletes and
      // inserts pending rows while this search would still be reading them.
      due.push_back(k);
      if (static_cast<int>(due.size()) == kBatch) break;
    }
    for (const EndKey& k : due) {
      rc = ProcessEnded(txn, pending, schedules, k, &next);
      // Moved on before the result is looked at, so a row that was left alone is passed over too.
      // Otherwise a full batch of such rows would be read again and again in the same pass.
      resume = k;
      if (rc == 7) continue;
      if (rc != 0) {
        // The abort undoes the whole batch, including rows that had succeeded. Their pending rows
        // are still there, so a retry handles them again.
        tmAbort(txn);
        if (rc == kGiveUp) outMsgf(2700);
        return rc;
      }
      ++processed;
    }
    if ((rc = CommitTxn(txn)) != 0) {
      outMsgf(2700);
      return kGiveUp;
    }
    // A full batch that met neither the table's end nor an open window goes round again. With 20
    // ended windows, the first round takes 16 and the second 4.
    if (atEnd || Stopping()) break;
    pkYieldThread();
  }
  (void)anchor;
  *nextDeadline = next;
  return 0;
}

// The event deletion when it is due (under the anchor's mutex).
void StartDeletionIfDue(csVars* anchor, PackedDate now) {
  if (anchor->deletionInProgress) return;
  // The cutoff is cut back to midnight, so it moves once a day. With a retention of 10 days, 20
  // March 14:30 gives 10 March 00:00, and every later check on that day finds the date already
  // reached and starts nothing.
  PackedDate cutoff = CsDecrementTime(now, anchor->eventRetention, csTimeDays);
  cutoff.hour = 0, cutoff.min = 0, cutoff.sec = 0;
  if (CmpDate(anchor->eventsDeletedThrough, cutoff) >= 0) return;
  auto* argument = static_cast<PackedDate*>(PK_ALLOC(sizeof(PackedDate)));
  if (argument == nullptr) return;
  *argument = cutoff;
  // Set before the start. The caller holds the anchor's mutex, so even a thread that ends at once
  // can clear the flag only after this function is done with it.
  anchor->deletionInProgress = 1;
  if (StartThread<CsEventDeletionThread>(argument, "CsEventDeletionThread") != 0) {
    outMsgf(2709);
    anchor->deletionInProgress = 0;
    PK_FREE(argument);
  }
}

}  // namespace

// Body of the manager thread. Each round first sits out a recovery wait if there is one, scans if
// the deadline has passed, and then sleeps until the next deadline or a wake-up. Returns 0 on a
// stop and -1 when it cannot go on; managerRunning is cleared on each of these ways out once it
// has been set.
int CsScheduleManager(void*) {
  csVars* anchor = Anchor();
  if (anchor == nullptr) return -1;
  outMsgf(2560);
  SetRunning(anchor, 1);
  if (StartThread<CsGeneratePendingTable>(nullptr, "CsGeneratePendingTable") != 0) {
    outMsgf(2711, __FILE__, __LINE__);
    SetRunning(anchor, 0);
    return -1;
  }
  if (anchor->startThreads == 1) {
    if (int rc = StartThread<CsSchedulePrompter>(nullptr, "CsSchedulePrompter"); rc != 0) {
      outMsgf(2702, rc);
      SetRunning(anchor, 0);
      return -1;
    }
    if (int rc = StartThread<CsCmdSchedulerThread>(nullptr, "CsCmdSchedulerThread"); rc != 0) {
      outMsgf(2702, rc);
      SetRunning(anchor, 0);
      return -1;
    }
  }

  int recovery = 0;
  for (;;) {
    TRACE(TR_SCHED, "Schedule manager awake\n");
    switch (recovery) {
      case 0: break;
      case 1: outMsgf(2574, 60); DelayUnlessStopping(kRetryMs); break;
      case 2: outMsgf(2575, 60); DelayUnlessStopping(kRetryMs); break;
      case 3: outMsgf(2573, 60); DelayUnlessStopping(kRetryMs); break;
      default:
        OUT_DIAG("Invalid recovery criteria encountered in the central scheduler - the task is terminating.~");
        SetRunning(anchor, 0);
        return -1;
    }
    if (recovery != 0) {
      // Scanning resumes: client scheduler sessions are admitted again.
      SetRunning(anchor, 1);
      recovery = 0;
    }
    if (Stopping()) {
      SetRunning(anchor, 0);
      return 0;
    }
    PackedDate now;
    LocalDate(&now);
    pkAcquireMutex(&anchor->mutex);
    PackedDate deadline = anchor->nextDeadline;
    pkReleaseMutex(&anchor->mutex);
    // Strictly later: at the very second of the deadline no scan is made, which is why the sleep
    // below is one second longer than the distance.
    if (CmpDate(now, deadline) > 0) {
      PackedDate next = DATE_LATEST;
      int rc = ScanPending(anchor, &next);
      if (rc == kGiveUp) {
        SetRunning(anchor, 0);
        return -1;
      }
      if (rc != 0) {
        // The flag stays off during the recovery wait and is set again at the top of the loop.
        SetRunning(anchor, 0);
        recovery = rc;
        continue;
      }
      pkAcquireMutex(&anchor->mutex);
      anchor->nextDeadline = next;
      pkReleaseMutex(&anchor->mutex);
    } else {
      TRACE(TR_SCHED, "Schedule manager: Pending table scan not done\n");
    }
    pkAcquireMutex(&anchor->mutex);
    // Tested under the mutex that the wait releases. A stop requested after this test can
    // broadcast only once the wait has begun, so it is not missed.
    if (gStopManager.load()) {
      pkReleaseMutex(&anchor->mutex);
      continue;
    }
    // Read again instead of using the value just stored, because another thread may have changed
    // it while the mutex was free.
    PackedDate next = anchor->nextDeadline;
    if (CmpDate(next, DATE_LATEST) == 0) {
      TRACE(TR_SCHED, "Schedule manager: No deadlines, waiting on attention\n ");
      anchor->managerTimedSleep = 0;
      pkWaitCondition(&anchor->managerCondition, &anchor->mutex);
      pkReleaseMutex(&anchor->mutex);
      continue;
    }
    TRACE(TR_SCHED, "Schedule manager: Next deadline: %02d/%02d/%4d %02d:%02d:%02d\n", next.mon, next.day,
          next.year + 1900, next.hour, next.min, next.sec);
    // Tells a timed sleep (1) from the open-ended wait above (0), for code that looks at the
    // anchor.
    anchor->managerTimedSleep = 1;
    if (next.year != DATE_NONE_YEAR) StartDeletionIfDue(anchor, now);
    // A cleared deadline gives 0 seconds and so a sleep of one second, which brings the loop round
    // quickly.
    int64_t seconds = next.year == DATE_NONE_YEAR ? 0 : SecondsBetween(next, now);
    if (seconds < 0) seconds = 0;
    // One second past the deadline, and at most ten minutes: 30 seconds away sleeps 31, 599 sleeps
    // 600, and 4000 also sleeps 600. The cap brings the loop round regularly, so the deletion
    // check is made even when the next deadline is far off.
    int64_t sleep = seconds > 599 ? 600 : seconds + 1;
    TRACE(TR_SCHED, "Schedule manager: Sleeping %lu seconds\n", static_cast<unsigned long>(sleep));
    // A wake-up (the next deadline cleared) ends the sleep early.
    pkTimedWaitCondition(&anchor->managerCondition, &anchor->mutex, sleep * 1000);
    anchor->managerTimedSleep = 0;
    pkReleaseMutex(&anchor->mutex);
  }
}

// Asks all scheduler threads to stop and waits up to waitMs for them. Returns how many are still
// running, the caller not counted. A wait of zero or less still makes one round of wake-ups and
// one count.
int csHalt(int waitMs) {
  gStopManager.store(true);
  // A scheduler thread that runs the halt cannot wait for its own end. It is left out of the count
  // and marked, so that ThisThreadHalted can report it later.
  if (tTicket != 0) tHaltedHere = true;
  ThreadList& list = Threads();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs > 0 ? waitMs : 0);
  int left = 0;
  for (;;) {
    // Woken again on every round: a thread that looked at the stop request
    // just before it was made and then began to wait is woken too.
    WakeAll();
    // Taken only after WakeAll has released the anchor's mutex, which keeps the order of the two
    // locks.
    std::unique_lock<std::mutex> lock(list.mutex);
    left = RunningOthers(list);
    if (left == 0 || std::chrono::steady_clock::now() >= deadline) break;
    // The short limit makes the loop repeat its wake-up at least about every 100 milliseconds,
    // even if no thread reports its end.
    list.changed.wait_for(lock, std::chrono::milliseconds(100));
    left = RunningOthers(list);
    if (left == 0) break;
  }
  JoinEnded();
  if (left > 0) OUT_DIAG("%d central scheduler threads did not end within %d seconds of the halt.~", left, waitMs / 1000);
  return left;
}

int CsStartScheduleManager() {
  csVars* anchor = Anchor();
  if (anchor == nullptr) return 0;  // the scheduler does not run here
  // Cleared before the start, or a manager started after a halt would see the old request and end
  // at once.
  gStopManager.store(false);
  if (StartThread<CsScheduleManager>(nullptr, "CsScheduleManager") != 0) {
    outMsgf(2711, __FILE__, __LINE__);
    return -1;
  }
  return 0;
}

namespace cs {

void StopManagerForTest() {
  gStopManager.store(true);
  WakeAll();
}

void ClearManagerStopForTest() { gStopManager.store(false); }

bool ManagerStopRequested() { return gStopManager.load() || admHalting(); }

int SchedulerThreadsRunning() { return gThreads.load(); }

int StartSchedulerThread(int (*entry)(void*), void* argument, const char* name) {
  return StartListed(entry, argument, name);
}

bool ThisThreadHalted() { return tHaltedHere; }

// Sleeps in slices of at most a second, so a stop is noticed within about that time. 2500
// milliseconds become 1000, 1000 and 500.
void DelayUnlessStopping(int milliseconds) {
  for (int waited = 0; waited < milliseconds && !ManagerStopRequested(); waited += 1000)
    pkDelayThread(milliseconds - waited < 1000 ? milliseconds - waited : 1000);
}

// Runs one scan on the calling thread, without the manager's waits and retries. kGiveUp becomes 4;
// the recovery states 1 to 3 come back as they are.
int ManagerPass(PackedDate* nextDeadline) {
  csVars* anchor = Anchor();
  if (anchor == nullptr) return 4;
  int rc = ScanPending(anchor, nextDeadline);
  return rc == kGiveUp ? 4 : rc;
}

}  // namespace cs

// ---------------------------------------------------------------------------
// Event deletion
// ---------------------------------------------------------------------------

namespace {

void SetDeleting(int32_t value) {
  csVars* anchor = Anchor();
  if (anchor == nullptr) return;
  pkAcquireMutex(&anchor->mutex);
  anchor->deletionInProgress = value;
  pkReleaseMutex(&anchor->mutex);
}

// The key of an event row to delete.
struct EventKey {
  int32_t node;
  std::string domain, schedule;
  PackedDate start;
};

// Deletes the event rows the scan met in a transaction of its own: 0, 1, 4
// or 9.
int DeleteBatch(const std::vector<EventKey>& keys, int32_t* count) {
  tmTxnDesc* txn = nullptr;
  int rc = tmBegin(&txn);
  if (rc != TM_OK) {
    outMsgf(2704, __FILE__, __LINE__, rc);
    return 4;
  }
  TableHandle* events = nullptr;
  if (!OpenOrAbort(txn, kEventTable, &events, &rc, __FILE__, __LINE__)) return 4;
  int32_t deleted = 0;
  for (const EventKey& k : keys) {
    // One refused lock gives up the whole batch: the rows already deleted in it come back with the
    // abort, and the caller gets 9.
    if (CsLockNode(txn, k.node, xLock) != 0) {
      tmAbort(txn);
      return 9;
    }
    ColumnVector key[kEventColumns] = {};
    unsigned char startBytes[PACKED_DATE_LENGTH];
    SetInt(key[0], TB_COL_INT32, k.node);
    SetText(key[1], k.domain.c_str());
    SetText(key[2], k.schedule.c_str());
    SetDate(key[3], startBytes, k.start);
    rc = tbDelete(events, key, nullptr, 0);
    if (rc == TB_LOG_FULL) {
      tmAbort(txn);
      return 1;
    }
    // A row that is already gone is no error, but it is not counted either.
    if (rc != TB_OK && rc != TB_NOT_FOUND) {
      outMsgf(104, __FILE__, __LINE__, rc, kEventTable);
      tmAbort(txn);
      return 4;
    }
    if (rc == TB_OK) ++deleted;
  }
  // The caller's count is raised only after the commit, so it does not include rows whose deletion
  // was undone.
  if (CommitTxn(txn) != 0) return 4;
  *count += deleted;
  return 0;
}

// Raises the events-deleted-through date (column 8, then the anchor at
// commit) to the cutoff in a committed transaction of its own; a date
// already later stays. 0; 1; 2; 4; 9 lock refused.
int RecordDeletedThrough(PackedDate cutoff) {
  csVars* anchor = Anchor();
  if (anchor != nullptr) {
    pkAcquireMutex(&anchor->mutex);
    // The date does not move back. If the anchor holds 10 March and the cutoff is 5 March, 10
    // March is written again.
    if (CmpDate(anchor->eventsDeletedThrough, cutoff) > 0) cutoff = anchor->eventsDeletedThrough;
    // The mutex is released before the transaction starts, so waiting for a table lock does not
    // block the other users of the anchor.
    pkReleaseMutex(&anchor->mutex);
  }
  tmTxnDesc* own = nullptr;
  int rc = tmBegin(&own);
  if (rc != TM_OK) {
    outMsgf(2704, __FILE__, __LINE__, rc);
    return 4;
  }
  if (CsLockGlobalAttr(own, sixLock) != 0) {
    tmAbort(own);
    return 9;
  }
  TableHandle* attributes = nullptr;
  if ((rc = tbOpen(own, kAttributesTable, &attributes)) != TB_OK) {
    tmAbort(own);
    outMsgf(101, __FILE__, __LINE__, rc, kAttributesTable);
    return 4;
  }
  ColumnVector attr[kAttributesColumns] = {};
  unsigned char cutoffBytes[PACKED_DATE_LENGTH];
  SetText(attr[0], kAttributesKey);
  // Only the key and this one column are set, and the update names the column, so the other
  // attributes keep their values.
  SetDate(attr[csColEventsDeletedThrough], cutoffBytes, cutoff);
  rc = tbUpdate(attributes, attr, csColEventsDeletedThrough);
  if (rc != TB_OK) {
    tmAbort(own);
    if (rc == TB_DB_FULL) return 2;
    if (rc == TB_LOG_FULL) return 1;
    outMsgf(103, __FILE__, __LINE__, rc, kAttributesTable);
    return 4;
  }
  if (CommitTxn(own) != 0) return 4;
  // Committed: the anchor follows at once (the deletion goes on, so the
  // deletion-in-progress flag stays set).
  if (anchor != nullptr) {
    pkAcquireMutex(&anchor->mutex);
    anchor->eventsDeletedThrough = cutoff;
    pkReleaseMutex(&anchor->mutex);
  }
  return 0;
}

}  // namespace

int CsDelEventRecords(PackedDate cutoff, tmTxnDesc* txn, int32_t* count, int clients, int administrative) {
  *count = 0;
  // Set here even if the caller has set it already. The guard object below clears it on every way
  // out of the function, so callers need not do so after this call.
  SetDeleting(1);
  struct Clear {
    ~Clear() { SetDeleting(0); }
  } clear;
  PackedDate now;
  LocalDate(&now);
  int valid = 0;
  // With a server date that is not accepted nothing is deleted, since the age of every event is
  // judged by the clock.
  if (admCheckServerDate(&valid) != 0 || valid == 0) {
    outMsgf(110);
    return 4;
  }
  int rc = 0;
  // The caller's transaction takes this lock and does the reading. It is not ended here on any
  // path; the caller commits or aborts it.
  if (CsLockUniverse(txn, sixLock) != 0) return 9;
  // The deletion batches commit on their own, so the date that says how far
  // events may have been deleted is committed first, in a transaction of
  // its own: an abort of the caller's transaction cannot leave a deleted
  // window shown as missed.
  if ((rc = RecordDeletedThrough(cutoff)) != 0) return rc;
  TableHandle *schedules = nullptr, *events = nullptr, *associations = nullptr;
  rc = tbOpen(txn, kSchedulesTable, &schedules);
  if (rc == TB_OK) rc = tbOpen(txn, kEventTable, &events);
  if (rc == TB_OK) rc = tbOpen(txn, kAssociationTable, &associations);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kEventTable);
    return 4;
  }
  if (tbSearchBounds(events, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kEventTable);
    return 4;
  }
  // The rows to delete are gathered 16 at a time and deleted in a
  // transaction of their own, which commits whatever the caller's
  // transaction does later.
  std::vector<EventKey> batch;
  for (;;) {
    ColumnVector row[kEventColumns] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(events, row, buffer, static_cast<int>(sizeof buffer));
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, kEventTable);
      return 4;
    }
    if (row[0].type != TB_COL_INT32 || !IsDate(row[3])) continue;  // not a key this table holds
    int32_t node = tbIntColumn(row[0], 0);
    std::string domain = TextOf(row[1]), schedule = TextOf(row[2]);
    ColumnVector probe[kScheduleColumns] = {};
    SetScheduleKey(probe, domain.c_str(), schedule.c_str());
    bool gone = tbFetch(schedules, probe, nullptr, 0) != TB_OK;
    // An event is also an orphan if its schedule exists but the node is no longer associated with
    // it.
    if (!gone) {
      ColumnVector a[kAssociationColumns] = {};
      SetScheduleKey(a, domain.c_str(), schedule.c_str());
      SetInt(a[2], TB_COL_INT32, node);
      gone = tbFetch(associations, a, nullptr, 0) != TB_OK;
    }
    // Node 0 marks an administrative event; any other node is a client's.
    bool selected = node == 0 ? administrative != 0 : clients != 0;
    // Both tests are needed, so that an event is kept while its window is open. With a cutoff of
    // 10 March 00:00, a window that started on 9 March at 23:00 and ends on 11 March is before the
    // cutoff, but at noon on 10 March it has not ended and stays.
    bool old = IsDate(row[6]) && CmpDate(DateOf(row[3]), cutoff) < 0 && CmpDate(DateOf(row[6]), now) < 0;
    // Orphans are deleted whatever their age and whichever types were asked for; the other rows
    // must be both selected and old.
    if (!gone && !(selected && old)) continue;
    batch.push_back(EventKey{node, domain, schedule, DateOf(row[3])});
    if (batch.size() == static_cast<size_t>(kBatch)) {
      if ((rc = DeleteBatch(batch, count)) != 0) return rc;
      batch.clear();
    }
  }
  // The last, partly filled batch. With 35 rows, the loop deletes 16 twice and this deletes 3.
  if (!batch.empty() && (rc = DeleteBatch(batch, count)) != 0) return rc;

  return 0;
}

// Takes over the cutoff allocated by StartDeletionIfDue, which has also set the deletion flag.
// Each return before CsDelEventRecords is called must clear that flag itself, or no further
// deletion would start; from that call on, its guard does so.
int CsEventDeletionThread(void* argument) {
  PackedDate cutoff = *static_cast<PackedDate*>(argument);
  PK_FREE(argument);
  int valid = 0;
  if (admCheckServerDate(&valid) != 0 || valid == 0) {
    outMsgf(110);
    SetDeleting(0);
    return -1;
  }
  outMsgf(2562);
  csVars* anchor = Anchor();
  int16_t days = 0;
  if (anchor != nullptr) {
    pkAcquireMutex(&anchor->mutex);
    days = anchor->clientActDuration;
    pkReleaseMutex(&anchor->mutex);
  }
  // Generated client action schedules are removed only when a duration is set. A failure here is
  // reported and the event deletion still goes ahead.
  if (days > 0) {
    int32_t deleted = 0;
    if (CsDelGenSchedules(&deleted) == 0)
      outMsgf(2565, static_cast<int>(deleted));
    else
      outMsgf(2566, 0);
  }
  char text[DATETIME_TEXT_SIZE + 16];
  outMsgf(2563, CsShowDate(nullptr, cutoff, text));
  tmTxnDesc* txn = nullptr;
  int rc = tmBegin(&txn);
  if (rc != TM_OK) {
    outMsgf(2704, __FILE__, __LINE__, rc);
    SetDeleting(0);
    return -1;
  }
  int32_t count = 0;
  rc = CsDelEventRecords(cutoff, txn, &count, 1, 1);
  if (rc == 0)
    outMsgf(2564, static_cast<int>(count));
  else
    outMsgf(104, __FILE__, __LINE__, rc, kEventTable);
  if (rc != 0) {
    // Ends the reading transaction and its locks. Batches already deleted have committed on their
    // own and stay deleted.
    tmAbort(txn);
    return -1;
  }
  return CommitTxn(txn) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// DELETE EVENT
// ---------------------------------------------------------------------------

int csDeleteEvent(admCmdDesc* command) {
  OutputStream* out = command->outputStream;
  const char* cmdName = command->commandName;
  tmTxnDesc* txn = command->transaction;
  // Authority is checked before the syntax, so an administrator without it gets that answer
  // whatever the command's form.
  if (int rc = AuthOutcome(command, admAuthPolicy(txn, command->adminName, nullptr)); rc != RC_OK) return rc;
  if (command->positionalCount < 3) {
    outTextf(out, 2022, cmdName);
    return RC_SYNTAX;
  }
  // The longest form has five tokens: the two command words, a date, a time and one keyword. The
  // message names the first token too many: the sixth if there are six, otherwise the fifth
  // positional one.
  if (command->tokenCount >= 6 || command->positionalCount > 4) {
    int at = command->tokenCount >= 6 ? 5 : 4;
    outTextf(out, 2023, cmdName, command->tokens[at]);
    return RC_SYNTAX;
  }
  PackedDate cutoff{};
  if (ParseDate(command->tokens[2], &cutoff) != 0) {
    outTextf(out, 2628, cmdName, command->tokens[2]);
    return RC_SYNTAX;
  }
  // Without a time the cutoff is the start of the given day, so events of that day itself are
  // kept.
  cutoff.hour = 0, cutoff.min = 0, cutoff.sec = 0;
  if (command->positionalCount == 4 && ParseTime(command->tokens[3], &cutoff) != 0) {
    outTextf(out, 2629, cmdName, command->tokens[3]);
    return RC_SYNTAX;
  }
  int clients = 0, administrative = 0;
  bool typed = false;
  // Repeated TYPE keywords add up: one with CLIENT and one with ADMINISTRATIVE select the same
  // events as ALL.
  for (int i = command->firstKeyword; i < command->tokenCount; ++i) {
    std::string keyword = Upper(command->tokens[i]);
    if (command->values[i] == nullptr || !Abbrev(keyword.c_str(), "TYPE", 4)) {
      outTextf(out, 2020, cmdName, command->tokens[i]);
      return RC_SYNTAX;
    }
    std::string value = Upper(command->values[i]);
    typed = true;
    if (Abbrev(value.c_str(), "ADMINISTRATIVE", 2)) {
      administrative = 1;
    } else if (Abbrev(value.c_str(), "CLIENT", 1)) {
      clients = 1;
    } else if (Abbrev(value.c_str(), "ALL", 2)) {
      clients = 1;
      administrative = 1;
    } else {
      outTextf(out, 2647, cmdName, command->values[i]);
      return RC_SYNTAX;
    }
  }
  // Without TYPE only client events are selected, though orphaned administrative ones still go.
  if (!typed) clients = 1;
  // Returns after all the parsing and before the deletion flag or a row is touched, so a malformed
  // command is refused without a prompt.
  if (command->prompt) return 1;
  PackedDate now;
  LocalDate(&now);
  // A cutoff in the future is brought back to now. Otherwise the recorded deleted-through date
  // would cover windows that have not yet started.
  if (CmpDate(cutoff, now) > 0) cutoff = now;
  csVars* anchor = Anchor();
  if (anchor != nullptr) {
    pkAcquireMutex(&anchor->mutex);
    // Tested and set under one hold of the mutex, so two commands, or a command and the manager,
    // cannot both begin a deletion. CsDelEventRecords clears the flag again.
    bool busy = anchor->deletionInProgress != 0;
    if (!busy) anchor->deletionInProgress = 1;
    pkReleaseMutex(&anchor->mutex);
    // Still RC_OK: a deletion already running is reported to the administrator, not treated as a
    // failed command.
    if (busy) {
      outTextf(out, 2630, cmdName);
      return RC_OK;
    }
  }
  int32_t count = 0;
  switch (CsDelEventRecords(cutoff, txn, &count, clients, administrative)) {
    case 0: outTextf(out, 2512, static_cast<int>(count)); return RC_OK;
    case 1: outTextf(out, 2027, cmdName); return RC_NOLOG;
    case 2: outTextf(out, 2028, cmdName); return RC_NODB;
    case 3: outTextf(out, 2026, cmdName); return RC_NOMEMORY;
    case 9: outTextf(out, 2033, cmdName); return RC_NOLOCK;
    default: outTextf(out, 2032, cmdName); return RC_ERROR;
  }
}
