// Latches: the shared/exclusive Latch and the exclusive-only XLatch, both used
// under a mutex that the caller holds, and the latch monitor behind SHOW
// LATCH (anchor slot 31). The mutexes and conditions are those of
// kernel/monitor.cpp; records in kernel/pk_monitor_int.h, design in
// kernel/README.md.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/pk_monitor_int.h"
#include "kernel/tr.h"

using pk::LatchHistoryEntry;
using pk::LatchMonitorEntry;
using pk::LatchVars;

namespace {

// The LATCHMONITOR server option.
bool LatchMonitorOn() {
  // Asked anew for each latch action; a missing options record counts as off.
  const ServerOptions* options = optServerOptions();
  return options != nullptr && options->latchMonitor != 0;
}

// A requestor whose name begins with "unknown" is kept out of the trace, while a null name is
// traced and printed as an empty string.
bool TraceRequestor(const char* requestor) {
  return TR_ENABLED(TR_INSTR) && (requestor == nullptr || std::strncmp(requestor, "unknown", 7) != 0);
}

const char* Requestor(const char* requestor) { return requestor != nullptr ? requestor : ""; }

// Formats the calling thread's id on construction, so the text can be handed straight to a trace
// call and lasts as long as the object.
struct ThreadText {
  char text[16];
  ThreadText() { pkPrtThreadId(pkGetThreadId(), text); }
};

inline unsigned long Address(const void* p) { return reinterpret_cast<unsigned long>(p); }

// The option is tested first, so that with the monitor off a latch action takes no monitor mutex
// and creates no monitor record.
void TellMonitor(Latch* latch, int action, const char* requestor) {
  if (LatchMonitorOn()) MonitorLatch(latch, action, requestor);
}

// The monitor record, created on first use; null when it cannot be had. It
// is also kept in anchor slot 31.
std::mutex creationMutex;
// The release store in GetLatchVars pairs with its acquire load: a thread that sees the pointer
// also sees the filled record and its mutex.
std::atomic<LatchVars*> latchVars{nullptr};

LatchVars* GetLatchVars() {
  LatchVars* vars = latchVars.load(std::memory_order_acquire);
  if (vars != nullptr) return vars;
  std::lock_guard<std::mutex> guard(creationMutex);
  // Looked up again under creationMutex, because another thread may have made the record between
  // the first load and the lock. A second record would split the list of latches in two.
  vars = static_cast<LatchVars*>(pkGetAnchor(ANCHOR_LATCH_MONITOR));
  if (vars == nullptr) {
    vars = static_cast<LatchVars*>(PK_ALLOC(sizeof(LatchVars)));
    if (vars == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "latchVars", static_cast<int>(sizeof(LatchVars)));
      // latchVars stays null here, so the next call tries the allocation again.
      return nullptr;
    }
    vars->count = 0;
    vars->monList = nullptr;
    pkCreateMutex(&vars->mutex);
    pkSetAnchor(ANCHOR_LATCH_MONITOR, vars);
  }
  latchVars.store(vars, std::memory_order_release);
  return vars;
}

// Linear search from the latest registration. The caller holds vars->mutex, since entries are
// unlinked and freed under it.
LatchMonitorEntry* FindEntry(LatchVars* vars, const Latch* latch) {
  for (LatchMonitorEntry* entry = vars->monList; entry != nullptr; entry = entry->next)
    if (entry->latch == latch) return entry;
  return nullptr;
}

void FreeHistory(LatchHistoryEntry* history) {
  while (history != nullptr) {
    // The link is read before the record is freed.
    LatchHistoryEntry* older = history->next;
    PK_FREE(history);
    history = older;
  }
}

// Registering writes no history and destroying frees it, so of the known actions it is waiting
// that reaches the default.
const char* ActionName(int action) {
  switch (action) {
    case pk::LATCH_ACTION_ACQUIRED:
      return "ACQ";
    case pk::LATCH_ACTION_RELEASED:
      return "REL";
    default:
      return "WAIT";
  }
}

// Text beyond 255 characters is cut, and such a line may have lost its "~" already, which is why
// the end is tested before it is removed.
__attribute__((format(printf, 3, 4))) void AddReportLine(std::vector<pk::LatchReportLine>* lines, bool diagnostic,
                                                         const char* format, ...) {
  char buffer[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(buffer, sizeof(buffer), format, arguments);
  va_end(arguments);
  // Every line of the report ends with the line break "~", which is written
  // with the format when the line is put out.
  std::string text = buffer;
  if (!text.empty() && text.back() == '~') text.pop_back();
  lines->push_back(pk::LatchReportLine{diagnostic, text});
}

}  // namespace

// ---------------------------------------------------------------------------
// Latch
// ---------------------------------------------------------------------------

void CreateLatch(Latch* latch) {
  // latchCount holds the whole state: 0 is free, -1 is held exclusive, and 3 means three shared
  // holders.
  latch->latchCount = 0;
  latch->exclusiveWaiters = 0;
  latch->sharedWaiters = 0;
  pkCreateCondition(&latch->exclusiveCondition);
  pkCreateCondition(&latch->sharedCondition);
  TellMonitor(latch, pk::LATCH_ACTION_REGISTER, nullptr);
}

void DestroyLatch(Latch* latch) {
  latch->latchCount = 0;
  latch->exclusiveWaiters = 0;
  latch->sharedWaiters = 0;
  pkDestroyCondition(&latch->exclusiveCondition);
  pkDestroyCondition(&latch->sharedCondition);
  // Makes the monitor drop its entry, so that a later latch at the same address does not carry on
  // this one's history.
  TellMonitor(latch, pk::LATCH_ACTION_DESTROYED, "FREE");
}

// The caller holds *mutex, which is what protects the counts. The result is 1 with the latch held,
// or 0 when a no-wait request would have had to wait or an assertion returned. Each wait sits in a
// loop, because another thread may take the latch between the signal and the moment the waiter
// runs.
int AcquireLatchSpecific(Latch* latch, int mode, MutexHandle* mutex, const char* requestor) {
  // The assertions return only while another stop is under way; the latch is
  // then left alone.
  if (latch->latchCount < -1) {
    pkLogicAbort("latchP->latchCount >= -1", __FILE__, __LINE__, "LATCH001");
    return 0;
  }
  if (mode < LATCH_SHARED || mode > LATCH_EXCLUSIVE_NOWAIT) {
    pkLogicAbort("mode >= 0 && mode <= 3", __FILE__, __LINE__, "LATCH003");
    return 0;
  }
  bool trace = TraceRequestor(requestor);
  if (trace) {
    ThreadText thread;
    TrPrintf(__FILE__, __LINE__, "LATCH Acquire ATTEMPTED for latch %lx, mode %d, using mutex %lx by requestor %s(%s).\n",
             Address(latch), mode, Address(mutex != nullptr ? *mutex : nullptr), Requestor(requestor),
             thread.text);
  }

  if (mode == LATCH_EXCLUSIVE || mode == LATCH_EXCLUSIVE_NOWAIT) {
    // A no-wait exclusive request also gives way to exclusive requests already waiting, even if
    // the latch is free at that moment.
    if (mode == LATCH_EXCLUSIVE_NOWAIT && (latch->latchCount != 0 || latch->exclusiveWaiters != 0)) return 0;
    TellMonitor(latch, pk::LATCH_ACTION_WAITING, requestor);
    // Counted before the wait so that shared requests arriving meanwhile hold back. The count is
    // taken back after latchCount has become -1, which keeps them out from then on.
    latch->exclusiveWaiters += 1;
    // Exclusive requests do not queue: whichever finds the latch free first
    // takes it.
    while (latch->latchCount != 0) pkWaitCondition(&latch->exclusiveCondition, mutex);
    latch->latchCount = -1;
    latch->exclusiveWaiters -= 1;
  } else {
    // Writers are preferred: a new shared request waits while an exclusive
    // request is waiting, even when the latch is held shared.
    if (latch->latchCount == -1 || latch->exclusiveWaiters != 0) {
      // Leaves before sharedWaiters changes and before the monitor is told, so a refused request
      // needs no undoing.
      if (mode == LATCH_SHARED_NOWAIT) return 0;
      TellMonitor(latch, pk::LATCH_ACTION_WAITING, requestor);
      latch->sharedWaiters += 1;
      while (latch->latchCount == -1 || latch->exclusiveWaiters != 0)
        pkWaitCondition(&latch->sharedCondition, mutex);
      latch->sharedWaiters -= 1;
    }
    // Reached both directly and after a wait; a second reader takes the count from 1 to 2.
    latch->latchCount += 1;
  }

  TellMonitor(latch, pk::LATCH_ACTION_ACQUIRED, requestor);
  if (trace) {
    ThreadText thread;
    TrPrintf(__FILE__, __LINE__, "LATCH Acquire SUCCESSFUL for latch %lx, mode %d, using mutex %lx by requestor %s(%s).\n",
             Address(latch), mode, Address(mutex != nullptr ? *mutex : nullptr), Requestor(requestor),
             thread.text);
  }
  return 1;
}

void ReleaseLatchSpecific(Latch* latch, const char* requestor) {
  // An exclusive hold goes from -1 to 0 and a shared one from 3 to 2. Releasing a free latch gives
  // -1 here and stops at the assertion with latchCount unchanged.
  int32_t count = latch->latchCount == -1 ? 0 : latch->latchCount - 1;
  if (count < 0) {
    pkLogicAbort("latchP->latchCount >= 0", __FILE__, __LINE__, "LATCH002");
    return;
  }
  latch->latchCount = count;
  // Waiters are woken when the last holder leaves. One exclusive waiter is enough, as one alone
  // can take the latch. Shared waiters can hold it together, so all are woken, but not while an
  // exclusive request waits, since they would go back to waiting.
  if (count == 0) {
    if (latch->exclusiveWaiters != 0)
      pkSignalCondition(&latch->exclusiveCondition);
    else if (latch->sharedWaiters != 0)
      pkBroadcastCondition(&latch->sharedCondition);
  }
  TellMonitor(latch, pk::LATCH_ACTION_RELEASED, requestor);
  if (TraceRequestor(requestor)) {
    ThreadText thread;
    TrPrintf(__FILE__, __LINE__, "LATCH Release for latch %lx with count %d by requestor %s(%s).\n", Address(latch),
             count, Requestor(requestor), thread.text);
  }
}

// ---------------------------------------------------------------------------
// XLatch
// ---------------------------------------------------------------------------

void CreateXLatch(XLatch* xlatch) {
  xlatch->waiters = 0;
  xlatch->held = 0;
  pkCreateCondition(&xlatch->condition);
}

// The caller holds the mutex. The latch does not know its owner, so a thread that asks again while
// holding it waits for itself.
void AcquireXLatch(XLatch* xlatch, MutexHandle* mutex) {
  xlatch->waiters += 1;
  while (xlatch->held != 0) pkWaitCondition(&xlatch->condition, mutex);
  xlatch->waiters -= 1;
  xlatch->held = 1;
}

void ReleaseXLatch(XLatch* xlatch) {
  // Another thread may take the latch before the signalled waiter runs; the loop in AcquireXLatch
  // then sends the waiter back to wait.
  xlatch->held = 0;
  if (xlatch->waiters != 0) pkSignalCondition(&xlatch->condition);
}

void DestroyXLatch(XLatch* xlatch) {
  xlatch->waiters = 0;
  xlatch->held = 0;
  pkDestroyCondition(&xlatch->condition);
}

// ---------------------------------------------------------------------------
// Latch monitor
// ---------------------------------------------------------------------------

void MonitorLatch(Latch* latch, int action, const char* requestor) {
  // Acquire and release come here with the latch's own mutex held, so vars->mutex is the inner of
  // the two. Code under it must not ask for a latch's mutex.
  LatchVars* vars = GetLatchVars();
  if (vars == nullptr) return;

  if (action == pk::LATCH_ACTION_REGISTER) {
    LatchMonitorEntry* entry = static_cast<LatchMonitorEntry*>(PK_ALLOC(sizeof(LatchMonitorEntry)));
    if (entry == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "latchMonitor", static_cast<int>(sizeof(LatchMonitorEntry)));
      return;
    }
    entry->latch = latch;
    entry->state = pk::LATCH_STATE_NOT_HELD;
    entry->holdCount = 0;
    entry->historyCount = 0;
    entry->newest = nullptr;
    entry->previous = nullptr;
    // The entry is complete by now; the mutex is needed just for linking it in at the head and for
    // the count.
    pkAcquireMutex(&vars->mutex);
    entry->next = vars->monList;
    if (vars->monList != nullptr) vars->monList->previous = entry;
    vars->monList = entry;
    vars->count += 1;
    pkReleaseMutex(&vars->mutex);
    return;
  }

  pkAcquireMutex(&vars->mutex);
  // A latch created while the monitor was off has no entry (the list may even
  // be empty): its actions are not recorded.
  LatchMonitorEntry* entry = FindEntry(vars, latch);
  if (entry == nullptr) {
    pkReleaseMutex(&vars->mutex);
    return;
  }
  LatchHistoryEntry* history = static_cast<LatchHistoryEntry*>(PK_ALLOC(sizeof(LatchHistoryEntry)));
  if (history == nullptr) {
    // Released before the message is written, so that other latches are not held up by the output.
    pkReleaseMutex(&vars->mutex);
    outMsgf(132, __FILE__, __LINE__, "latchHistory", static_cast<int>(sizeof(LatchHistoryEntry)));
    return;
  }
  // The name is copied, and cut to the field, so the record does not depend on how long the
  // caller's string lives.
  std::snprintf(history->requestor, sizeof(history->requestor), "%s", Requestor(requestor));
  history->action = action;
  history->thread = pkGetThreadId();
  history->next = entry->newest;
  entry->newest = history;
  // The list is newest first and now one record over the limit. Were the limit 3, the walk would
  // make 2 steps to the third record and free the fourth, and historyCount would stay at 3.
  if (entry->historyCount == pk::LATCH_HISTORY_KEPT) {
    LatchHistoryEntry* keep = history;
    for (int i = 1; i < pk::LATCH_HISTORY_KEPT; ++i) keep = keep->next;
    PK_FREE(keep->next);
    keep->next = nullptr;
  } else {
    entry->historyCount += 1;
  }

  switch (action) {
    case pk::LATCH_ACTION_DESTROYED:
      // An entry without a previous one is the head of the list, so monList itself has to move on.
      if (entry->previous != nullptr)
        entry->previous->next = entry->next;
      else
        vars->monList = entry->next;
      if (entry->next != nullptr) entry->next->previous = entry->previous;
      vars->count -= 1;
      // This includes the record just added for the destruction itself.
      FreeHistory(entry->newest);
      PK_FREE(entry);
      break;
    case pk::LATCH_ACTION_ACQUIRED:
      entry->state = pk::LATCH_STATE_HELD;
      entry->holdCount += 1;
      break;
    case pk::LATCH_ACTION_RELEASED:
      // A release can be recorded whose acquire was not, for example when the monitor was off at
      // that time; the test keeps the count from going below 0.
      if (entry->holdCount > 0) entry->holdCount -= 1;
      if (entry->holdCount == 0) entry->state = pk::LATCH_STATE_NOT_HELD;
      break;
    case pk::LATCH_ACTION_WAITING:
      // holdCount is left alone, because others may still hold the latch while this requestor
      // waits.
      entry->state = pk::LATCH_STATE_WAITING;
      break;
    default:
      OUT_DIAG("Invalid latch monitor action %d.~", action);
      break;
  }
  pkReleaseMutex(&vars->mutex);
}

namespace pk {

bool FormatLatchReport(std::vector<LatchReportLine>* lines) {
  // The option is checked first, so asking for a report with the monitor off does not create the
  // record.
  LatchVars* vars = LatchMonitorOn() ? GetLatchVars() : nullptr;
  if (vars == nullptr) return false;
  pkAcquireMutex(&vars->mutex);
  AddReportLine(lines, false, "******  Latch Monitor Information:~");
  AddReportLine(lines, false, "           Latches Monitored:  %d.~", vars->count);
  int held = 0;
  int waiting = 0;
  int monitorEntries = 0;
  int historyEntries = 0;
  int number = 0;
  // The number is the place in the list and also advances for latches that are neither held nor
  // waited for, so the numbers shown can have gaps.
  for (LatchMonitorEntry* entry = vars->monList; entry != nullptr; entry = entry->next, ++number) {
    monitorEntries += 1;
    historyEntries += entry->historyCount;
    if (entry->state == LATCH_STATE_HELD) {
      held += 1;
      AddReportLine(lines, false, "          Held Latch entry %d, address %lx with holdCount %d and history %d~",
                    number, Address(entry->latch), entry->holdCount, entry->historyCount);
    } else if (entry->state == LATCH_STATE_WAITING) {
      waiting += 1;
      AddReportLine(lines, false, "         Wait Latch entry %d, address %lx and history %d~", number,
                    Address(entry->latch), entry->historyCount);
    } else {
      continue;
    }
    AddReportLine(lines, true, "Processing %d history entries for %lx.~", entry->historyCount, Address(entry));
    for (LatchHistoryEntry* history = entry->newest; history != nullptr; history = history->next) {
      char thread[16];
      pkPrtThreadId(history->thread, thread);
      AddReportLine(lines, false, "                 ++ Requestor %s, Action %s, Thread %s.~", history->requestor,
                    ActionName(history->action), thread);
    }
  }
  pkReleaseMutex(&vars->mutex);
  // What the monitor's records take, in this build's sizes.
  long memory = static_cast<long>(monitorEntries) * static_cast<long>(sizeof(LatchMonitorEntry)) +
                static_cast<long>(historyEntries) * static_cast<long>(sizeof(LatchHistoryEntry));
  AddReportLine(lines, false,
                "           Latches Held:  %d Wait:  %d  MemoryConsumed:  %ld  MonCount %d  HistoryCount %d.~", held,
                waiting, memory, monitorEntries, historyEntries);
  AddReportLine(lines, false, "******  END: Latch Monitor Information ******~");
  return true;
}

}  // namespace pk

void ShowLatch(OutputStream* stream) {
  // The report is put together under the monitor mutex and written after it
  // is released, so that a stream whose reader is slow holds up no latch.
  std::vector<pk::LatchReportLine> lines;
  if (!pk::FormatLatchReport(&lines)) {
    OUT_DIAG("Latch monitor information NOT available.~");
    return;
  }
  for (const pk::LatchReportLine& line : lines) {
    // The finished text goes through "%s", so a percent sign in a requestor's name is not read as
    // a format.
    if (line.diagnostic)
      OUT_DIAG("%s~", line.text.c_str());
    else
      outPrintf(stream, "%s~", line.text.c_str());
  }
}
