// The thread package: the thread table and its descriptors, pkBeginNamedThread,
// the end, join and detach of a thread, the delay and yield calls, the
// tracking records that the mutex and condition operations keep, SHOW THREADS
// and the relatives of a thread for context reports.
//
// Works with kernel/signals.cpp (signal masks, traps, the stops of the
// process) and kernel/symbols.cpp (function names). The lock rules are in
// kernel/README.md ("Threads, shutdown and signal traps").
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kernel/op_vector.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/pk_thread_int.h"
#include "kernel/tr.h"

namespace {

PkThreadControl gThrv;

// The caller's thread number, readable from a signal handler.
thread_local int32_t tSelfNumber = -1;

// What a new thread starts with.
struct StartRecord {
  PkThreadEntry entry;
  void* argument;
  PkThreadDesc* desc;
};

// Holds the table mutex for a scope. Nothing that may report (messages,
// diagnostics, trace) runs while it is held: those take locks of their own and
// may ask for thread names.
class TableLock {
 public:
  TableLock() { pkAcquireMutex(&gThrv.mutex); }
  ~TableLock() { pkReleaseMutex(&gThrv.mutex); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
};

bool Initialised() { return gThrv.initialised.load(std::memory_order_acquire) != 0; }

// The caller's descriptor: the thread-specific value, or null.
PkThreadDesc* AccessThreadDesc() {
  if (!Initialised()) return nullptr;
  return static_cast<PkThreadDesc*>(pthread_getspecific(gThrv.key));
}

int32_t TableSize() { return gThrv.tableSize.load(std::memory_order_acquire); }

PkThreadDesc* Entry(int number) {
  return gThrv.table.load(std::memory_order_acquire)[number].load(std::memory_order_relaxed);
}

void SetEntry(int number, PkThreadDesc* desc, int32_t tid) {
  gThrv.table.load(std::memory_order_acquire)[number].store(desc, std::memory_order_relaxed);
  gThrv.tids.load(std::memory_order_acquire)[number].store(tid, std::memory_order_relaxed);
}

// Arrays a growth of the table replaced. They stay allocated, since the
// abort path may be reading them, and stay listed here so that they remain
// reachable memory rather than lost blocks.
struct RetiredTables {
  std::atomic<PkThreadDesc*>* table;
  std::atomic<int32_t>* tids;
  RetiredTables* next;
};
std::atomic<RetiredTables*> gRetiredTables{nullptr};

// Grows the table by 64 entries, or fewer when memory is short (down to 1).
// The old arrays stay allocated: the abort path may be reading them.
bool ExtendThreadTable() {
  int32_t size = TableSize();
  for (int increment = PK_TABLE_INCREMENT; increment >= 1; increment /= 2) {
    int32_t newSize = size + increment;
    auto* table = new (std::nothrow) std::atomic<PkThreadDesc*>[newSize]();
    auto* tids = new (std::nothrow) std::atomic<int32_t>[newSize]();
    if (table == nullptr || tids == nullptr) {
      delete[] table;
      delete[] tids;
      continue;
    }
    auto* oldTable = gThrv.table.load(std::memory_order_relaxed);
    auto* oldTids = gThrv.tids.load(std::memory_order_relaxed);
    for (int32_t i = 0; i < size; ++i) {
      table[i].store(oldTable[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
      tids[i].store(oldTids[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    gThrv.table.store(table, std::memory_order_release);
    gThrv.tids.store(tids, std::memory_order_release);
    gThrv.tableSize.store(newSize, std::memory_order_release);
    if (oldTable != nullptr || oldTids != nullptr) {
      auto* retired = new (std::nothrow) RetiredTables{oldTable, oldTids, nullptr};
      if (retired != nullptr) {
        retired->next = gRetiredTables.load(std::memory_order_relaxed);
        while (!gRetiredTables.compare_exchange_weak(retired->next, retired, std::memory_order_release,
                                                     std::memory_order_relaxed)) {
        }
      }
    }
    return true;
  }
  return false;
}

void ClearTracking(PkThreadDesc* desc) {
  desc->acquiring.flag.store(0, std::memory_order_relaxed);
  desc->acquiring.mutex.store(nullptr, std::memory_order_relaxed);
  desc->acquiring.caller.store(nullptr, std::memory_order_relaxed);
  desc->awaiting.flag.store(0, std::memory_order_relaxed);
  desc->awaiting.mutex.store(nullptr, std::memory_order_relaxed);
  desc->awaiting.condition.store(nullptr, std::memory_order_relaxed);
  desc->awaiting.caller.store(nullptr, std::memory_order_relaxed);
  for (PkHeldRecord& held : desc->held) {
    held.flag.store(0, std::memory_order_relaxed);
    held.mutex.store(nullptr, std::memory_order_relaxed);
    held.caller.store(nullptr, std::memory_order_relaxed);
  }
}

// Takes a descriptor for table entry `number` (under the table mutex): a
// cached one when there is one, else a new one with its join condition.
PkThreadDesc* TakeDescriptor(int number) {
  PkThreadDesc* desc = gThrv.cached;
  if (desc != nullptr) {
    gThrv.cached = desc->nextCached;
    gThrv.cachedCount -= 1;
  } else {
    void* memory = PK_ALLOC(sizeof(PkThreadDesc));
    if (memory == nullptr) return nullptr;
    desc = new (memory) PkThreadDesc();
    pkCreateCondition(&desc->joinCondition);
  }
  std::memcpy(desc->eyeCatcher, "THRDDESC", 8);
  desc->number = number;
  desc->parent = 0;
  desc->thread = pthread_t{};
  desc->tid.store(0, std::memory_order_relaxed);
  desc->result = 0;
  desc->joining = 0;
  desc->detached = 0;
  desc->finished = 0;
  ClearTracking(desc);
  desc->nextCached = nullptr;
  desc->name[0] = '\0';
  desc->session.store(nullptr, std::memory_order_relaxed);
  desc->altStack = nullptr;
  SetEntry(number, desc, 0);
  return desc;
}

// The first free entry from 1 up, extending the table when none is free
// (under the table mutex).
PkThreadDesc* AllocThreadDesc() {
  int32_t size = TableSize();
  int number = 1;
  while (number < size && Entry(number) != nullptr) ++number;
  if (number >= size && !ExtendThreadTable()) return nullptr;
  return TakeDescriptor(number);
}

// Frees the descriptor's table entry, and keeps the descriptor for reuse when
// fewer than 8 are kept (under the table mutex).
void FreeThreadDesc(PkThreadDesc* desc) {
  SetEntry(desc->number, nullptr, 0);
  if (gThrv.cachedCount < PK_CACHED_DESCRIPTORS) {
    std::memcpy(desc->eyeCatcher, "THRDFREE", 8);
    desc->nextCached = gThrv.cached;
    gThrv.cached = desc;
    gThrv.cachedCount += 1;
    return;
  }
  pkDestroyCondition(&desc->joinCondition);
  desc->~PkThreadDesc();
  PK_FREE(desc);
}

void CopyName(char* target, const char* name) {
  std::snprintf(target, PK_THREAD_NAME_MAX + 1, "%s", name != nullptr ? name : "");
}

// Ends the caller's part in the table: its children lose their parent, and
// its descriptor is freed (detached) or kept with the result for a joiner.
// The caller's own pointer to the descriptor is cleared first, so that the
// tracking of the table mutex's release no longer touches the descriptor.
void FinishThread(PkThreadDesc* desc, int result) {
  int number = desc->number;
  TRACE(PK_TRACE_THREAD, "Thread %u exiting; result=%d\n", static_cast<unsigned>(number), result);
  void* altStack = desc->altStack;
  {
    TableLock lock;
    int32_t size = TableSize();
    for (int32_t i = 1; i < size; ++i) {
      PkThreadDesc* other = Entry(i);
      if (other != nullptr && other->parent == number) other->parent = 0;
    }
    gThrv.activeThreads -= 1;
    pthread_setspecific(gThrv.key, nullptr);
    tSelfNumber = -1;
    desc->altStack = nullptr;
    if (desc->detached) {
      FreeThreadDesc(desc);
    } else {
      desc->result = result;
      desc->finished = 1;
      gThrv.zombieThreads += 1;
      pkSignalCondition(&desc->joinCondition);
    }
  }
  pk::RemoveAltStack(altStack);
}

void* StartThread(void* argument) {
  StartRecord* start = static_cast<StartRecord*>(argument);
  PkThreadDesc* desc = start->desc;
  pk::SetWorkerSignalMask();
  int32_t tid = pk::SelfTid();
  {
    TableLock lock;
    desc->tid.store(tid, std::memory_order_relaxed);
    SetEntry(desc->number, desc, tid);
  }
  desc->altStack = pk::InstallAltStack();
  // The system keeps 15 characters of a thread's name (for debuggers).
  char shortName[16];
  size_t shortLength = strnlen(desc->name, sizeof(shortName) - 1);
  std::memcpy(shortName, desc->name, shortLength);
  shortName[shortLength] = '\0';
  pthread_setname_np(pthread_self(), shortName);
  PkThreadEntry entry = start->entry;
  void* entryArgument = start->argument;
  PK_FREE(start);
  if (pthread_setspecific(gThrv.key, desc) != 0) {
    pkShowMsg(9999, 'D', 1, "%s(%d): Thread startup fault; thread %u (tid %u).\n", __FILE__, __LINE__,
              static_cast<unsigned>(desc->number), static_cast<unsigned>(tid));
    FinishThread(desc, -1);
    return nullptr;
  }
  tSelfNumber = desc->number;
  int result = entry(entryArgument);
  FinishThread(desc, result);
  return nullptr;
}

// The descriptor of `number` when a join or detach may take it (under the
// table mutex): a thread from 1 up with a descriptor, neither detached nor
// being joined.
struct Eligibility {
  bool hasDescriptor = false;
  int32_t tid = 0;
  int detached = 0;
  int joining = 0;
};

PkThreadDesc* Eligible(int number, Eligibility* e) {
  if (number < 1 || number >= TableSize()) return nullptr;
  PkThreadDesc* desc = Entry(number);
  if (desc == nullptr) return nullptr;
  e->hasDescriptor = true;
  e->tid = desc->tid.load(std::memory_order_relaxed);
  e->detached = desc->detached;
  e->joining = desc->joining;
  if (desc->detached || desc->joining) return nullptr;
  return desc;
}

int RealDelayWait(int64_t realMs) {
  if (realMs < 0) realMs = 0;
  struct timeval timeout;
  timeout.tv_sec = static_cast<time_t>(realMs / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((realMs % 1000) * 1000);
  return select(0, nullptr, nullptr, nullptr, &timeout) < 0 ? -1 : 0;
}

pk::DelayWaitFunction gDelayWait = RealDelayWait;

// Raises the soft limit of open files to the hard one, unless either is
// unlimited. False when the change was refused.
bool RaiseOpenFileLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    OUT_DIAG("Unable to GET max-open-file information.~");
    return true;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_max == RLIM_INFINITY) return true;
  if (limit.rlim_cur >= limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    OUT_DIAG("Unable to SET max-open-file flag.~");
    return false;
  }
  return true;
}

// Undoes a failed PkThreadInit.
void DiscardControlRecord(bool keyCreated) {
  if (keyCreated) pthread_key_delete(gThrv.key);
  auto* table = gThrv.table.load(std::memory_order_relaxed);
  if (table != nullptr && table[0].load(std::memory_order_relaxed) != nullptr) {
    PkThreadDesc* master = table[0].load(std::memory_order_relaxed);
    pkDestroyCondition(&master->joinCondition);
    master->~PkThreadDesc();
    PK_FREE(master);
  }
  delete[] table;
  delete[] gThrv.tids.load(std::memory_order_relaxed);
  gThrv.table.store(nullptr);
  gThrv.tids.store(nullptr);
  gThrv.tableSize.store(0);
  if (gThrv.mutex != nullptr) pkDestroyMutex(&gThrv.mutex);
  gThrv.mutex = nullptr;
  gThrv.activeThreads = 0;
}

}  // namespace

namespace pk {

PkThreadControl& Thrv() { return gThrv; }

int SelfNumber() { return tSelfNumber; }

int32_t SelfTid() { return static_cast<int32_t>(gettid()); }

void SetDelayWaitForTest(DelayWaitFunction function) {
  gDelayWait = function != nullptr ? function : RealDelayWait;
}

void SnapshotThreads(ThreadTableInfo* info) {
  info->threads.clear();
  if (!Initialised()) {
    info->tableSize = info->activeThreads = info->zombieThreads = info->cachedDescriptors = 0;
    return;
  }
  TableLock lock;
  int32_t size = TableSize();
  info->tableSize = size;
  info->activeThreads = gThrv.activeThreads;
  info->zombieThreads = gThrv.zombieThreads;
  info->cachedDescriptors = gThrv.cachedCount;
  for (int32_t i = 0; i < size; ++i) {
    PkThreadDesc* desc = Entry(i);
    if (desc == nullptr) continue;
    ThreadInfo t;
    t.number = desc->number;
    t.parent = desc->parent;
    t.tid = desc->tid.load(std::memory_order_relaxed);
    t.detached = desc->detached;
    t.finished = desc->finished;
    t.joining = desc->joining;
    t.result = desc->result;
    t.session = desc->session.load(std::memory_order_relaxed);
    t.name = desc->name;
    for (const PkHeldRecord& held : desc->held) {
      if (held.flag.load(std::memory_order_relaxed) == 0) continue;
      t.holding.push_back({held.mutex.load(std::memory_order_relaxed), held.caller.load(std::memory_order_relaxed)});
    }
    t.acquiring = desc->acquiring.flag.load(std::memory_order_relaxed) != 0;
    t.acquiringRecord = {desc->acquiring.mutex.load(std::memory_order_relaxed),
                         desc->acquiring.caller.load(std::memory_order_relaxed)};
    t.awaiting = desc->awaiting.flag.load(std::memory_order_relaxed) != 0;
    t.awaitMutex = desc->awaiting.mutex.load(std::memory_order_relaxed);
    t.awaitCondition = desc->awaiting.condition.load(std::memory_order_relaxed);
    t.awaitCaller = desc->awaiting.caller.load(std::memory_order_relaxed);
    // The thread changes its records while they are read: a condition wait
    // lets its mutex go before it marks the wait, and takes it back after
    // the wait's mark is gone, so a thread never holds the mutex it awaits.
    // A hold read before the thread went to wait is dropped, and the wait
    // shown as it then was.
    if (t.awaiting) {
      for (auto it = t.holding.begin(); it != t.holding.end(); ++it) {
        if (it->mutex == t.awaitMutex) {
          t.holding.erase(it);
          break;
        }
      }
    }
    info->threads.push_back(std::move(t));
  }
}

std::vector<std::string> FormatShowThreads(const ThreadTableInfo& info) {
  std::vector<std::string> lines;
  char line[512];
  auto add = [&lines, &line]() { lines.emplace_back(line); };
  auto summary = [&]() {
    std::snprintf(line, sizeof(line), "Server PID:         %d", static_cast<int>(getpid()));
    add();
    lines.emplace_back("");
    std::snprintf(line, sizeof(line), "Thread table size:  %d", info.tableSize);
    add();
    std::snprintf(line, sizeof(line), "Active threads:     %d", info.activeThreads);
    add();
    std::snprintf(line, sizeof(line), "Zombie threads:     %d", info.zombieThreads);
    add();
    std::snprintf(line, sizeof(line), "Cached descriptors: %d", info.cachedDescriptors);
    add();
    lines.emplace_back("");
  };
  auto address = [](const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); };
  summary();
  for (const ThreadInfo& t : info.threads) {
    std::snprintf(line, sizeof(line), "Thread %u: %s", static_cast<unsigned>(t.number), t.name.c_str());
    add();
    std::snprintf(line, sizeof(line),
                  "  tid=%d, parent=%d, detached=%d, zombie=%d, joining=%d, result=%d, session=%lu", t.tid,
                  t.parent, t.detached, t.finished, t.joining, t.result, address(t.session));
    add();
    for (const ThreadInfo::Held& held : t.holding) {
      std::snprintf(line, sizeof(line), "  Holding mutex %lX, acquired at %lX (%s)", address(held.mutex),
                    address(held.caller), PkGetFuncName(held.caller));
      add();
    }
    if (t.acquiring) {
      std::snprintf(line, sizeof(line), "  Acquiring mutex %lX at %lX (%s)", address(t.acquiringRecord.mutex),
                    address(t.acquiringRecord.caller), PkGetFuncName(t.acquiringRecord.caller));
      add();
    }
    if (t.awaiting) {
      std::snprintf(line, sizeof(line), "  Awaiting cond %lX (using mutex %lX) at %lX (%s)",
                    address(t.awaitCondition), address(t.awaitMutex), address(t.awaitCaller),
                    PkGetFuncName(t.awaitCaller));
      add();
    }
  }
  summary();
  return lines;
}

void CollectRelatives(int number, std::vector<Relative>* ancestors, std::vector<Relative>* descendants) {
  ancestors->clear();
  descendants->clear();
  if (!Initialised()) return;
  TableLock lock;
  int32_t size = TableSize();
  if (number < 0 || number >= size || Entry(number) == nullptr) return;
  // Generation by generation: the children of the thread, then the children of
  // each thread of the previous generation.
  std::vector<int32_t> generation{number};
  for (int32_t depth = 1; !generation.empty(); ++depth) {
    std::vector<int32_t> next;
    for (int32_t parent : generation) {
      for (int32_t i = 1; i < size; ++i) {
        PkThreadDesc* desc = Entry(i);
        if (desc == nullptr || i == parent || desc->parent != parent) continue;
        descendants->push_back({i, depth, parent, desc->name});
        next.push_back(i);
      }
    }
    generation.swap(next);
    if (depth > size) break;  // a table without cycles never gets here
  }
  // The parent chain up to the first parent below 1.
  int32_t current = number;
  for (int32_t distance = 1; distance <= size; ++distance) {
    int32_t parent = Entry(current)->parent;
    if (parent < 1 || parent >= size || Entry(parent) == nullptr) break;
    ancestors->push_back({parent, distance, current, Entry(parent)->name});
    current = parent;
  }
}

}  // namespace pk

// ---------------------------------------------------------------------------
// Set-up and take-down
// ---------------------------------------------------------------------------

int PkThreadInit(const char* executablePath) {
  if (Initialised()) return 0;
  if (PkShmMultiThread() != 0)
    pkShowMsg(7823, 'S', 1, "Multi-thread shared memory initialization failed.\n");
  pk::PrepareEarlyMessages();

  pkCreateMutex(&gThrv.mutex);
  if (pthread_key_create(&gThrv.key, nullptr) != 0) {
    pkShowMsg(7823, 'S', 1, "Unable to create thread data key\n");
    DiscardControlRecord(false);
    return -1;
  }
  gThrv.activeThreads = 0;
  gThrv.zombieThreads = 0;
  PkThreadDesc* master = nullptr;
  if (ExtendThreadTable()) master = TakeDescriptor(0);
  if (master == nullptr) {
    pkShowMsg(7823, 'S', 1, "Unable to allocate master thread descriptor\n");
    DiscardControlRecord(true);
    return -1;
  }
  CopyName(master->name, "main");
  master->thread = pthread_self();
  int32_t tid = pk::SelfTid();
  master->tid.store(tid, std::memory_order_relaxed);
  SetEntry(0, master, tid);
  gThrv.masterThread = pthread_self();
  gThrv.masterTid.store(tid);
  gThrv.activeThreads = 1;

  if (pk::EstablishHandlers() != 0) {
    pkShowMsg(7823, 'S', 1, "Unable to initialize signal handlers\n");
    DiscardControlRecord(true);
    return -1;
  }
  pk::SetMasterSignalMask();
  master->altStack = pk::InstallAltStack();

  if (pthread_setspecific(gThrv.key, master) != 0) {
    pkShowMsg(7823, 'S', 1, "Unable to set master thread key value\n");
    DiscardControlRecord(true);
    return -1;
  }
  tSelfNumber = 0;
  pkSetAnchor(ANCHOR_THREADS, &gThrv);
  gThrv.initialised.store(1, std::memory_order_release);

  // A refused change of the limit ends the set-up here, without the symbol
  // table; function names are then unknown.
  if (!RaiseOpenFileLimit()) return 0;
  if (executablePath != nullptr) pk::BuildSymbolTable(executablePath);
  return 0;
}

void PkThreadTerm() {
  if (!Initialised()) return;
  gThrv.shutdown.store(1);
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  pk::KillSubordinates(false);
  pkTtyReset(0);
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

int pkBeginNamedThread(PkThreadEntry entry, void* argument, void* /*unused*/, int* threadNumber,
                       const char* name) {
  if (entry == nullptr || !Initialised()) {
    OUT_DIAG("Thread creation failed - descriptor unavailable.~");
    return -1;
  }
  int self = pkGetThreadId();
  char parentName[PK_THREAD_NAME_MAX + 1] = "";
  char childName[PK_THREAD_NAME_MAX + 1];
  int number = -1;
  int createResult = 0;
  int createErrno = 0;
  enum { STARTED, NO_DESCRIPTOR, NO_MEMORY, CREATE_FAILED } outcome = STARTED;
  {
    TableLock lock;
    PkThreadDesc* desc = AllocThreadDesc();
    if (desc == nullptr) {
      outcome = NO_DESCRIPTOR;
    } else {
      desc->parent = self > 0 ? self : 0;
      CopyName(desc->name, name);
      CopyName(childName, desc->name);
      if (self >= 0 && self < TableSize() && Entry(self) != nullptr) CopyName(parentName, Entry(self)->name);
      auto* start = static_cast<StartRecord*>(PK_ALLOC(sizeof(StartRecord)));
      if (start == nullptr) {
        FreeThreadDesc(desc);
        outcome = NO_MEMORY;
      } else {
        start->entry = entry;
        start->argument = argument;
        start->desc = desc;
        number = desc->number;
        errno = 0;
        createResult = pthread_create(&desc->thread, nullptr, StartThread, start);
        createErrno = errno;
        if (createResult != 0) {
          PK_FREE(start);
          FreeThreadDesc(desc);
          outcome = CREATE_FAILED;
        } else {
          gThrv.activeThreads += 1;
          if (threadNumber != nullptr) *threadNumber = number;
        }
      }
    }
  }
  switch (outcome) {
    case NO_DESCRIPTOR:
      OUT_DIAG("Thread creation failed - descriptor unavailable.~");
      return -1;
    case NO_MEMORY:
      OUT_DIAG("Thread creation failed - insufficient memory.~");
      return -1;
    case CREATE_FAILED:
      OUT_DIAG("Thread creation failed; rc=%d,%d.~", createResult, createErrno);
      return -1;
    case STARTED:
      break;
  }
  TRACE(PK_TRACE_THREAD, "Thread %u (%s) has created new thread %u (%s)\n", static_cast<unsigned>(self), parentName,
        static_cast<unsigned>(number), childName);
  return 0;
}

int pkGetThreadId() {
  PkThreadDesc* desc = AccessThreadDesc();
  return desc != nullptr ? desc->number : -1;
}

void pkPrtThreadId(int number, char* buffer) {
  if (buffer != nullptr) std::sprintf(buffer, "%u", static_cast<unsigned>(number));
}

const char* pkGetThreadName(int number) {
  PkThreadDesc* self = AccessThreadDesc();
  if (self != nullptr && self->number == number) return self->name;
  if (!Initialised()) return nullptr;
  TableLock lock;
  if (number < 0 || number >= TableSize()) return nullptr;
  PkThreadDesc* desc = Entry(number);
  return desc != nullptr ? desc->name : nullptr;
}

void pkExitThread(int result) {
  PkThreadDesc* desc = AccessThreadDesc();
  if (desc != nullptr && desc->number == 0) {
    pkAbort("<MASTER EXIT ATTEMPTED>");
    // Another stop is under way; the master may not go on as if it had ended.
    std::abort();
  }
  if (desc != nullptr) FinishThread(desc, result);
  pthread_exit(nullptr);
}

namespace {

// Thread `number`'s descriptor when it may be joined or detached, `claim`
// applied to it under the table's lock (which may free it: the caller then
// only tests the result against null); null when it may not, with `e`
// saying why.
template <class Claim>
PkThreadDesc* ClaimEligible(int number, Eligibility* e, Claim claim) {
  if (!Initialised()) return nullptr;
  TableLock lock;
  PkThreadDesc* desc = Eligible(number, e);
  if (desc != nullptr) claim(desc);
  return desc;
}

// The state of a thread that could not be joined or detached, when it has a
// descriptor.
void ReportEligibility(int number, const Eligibility& e) {
  if (e.hasDescriptor)
    OUT_DIAG("Thread %u (tid %u): detached=%d, joining=%d\n", static_cast<unsigned>(number),
             static_cast<unsigned>(e.tid), e.detached, e.joining);
}

}  // namespace

uint32_t pkJoinThread(int number) {
  int self = pkGetThreadId();
  int32_t selfTid = pk::SelfTid();
  Eligibility e;
  int32_t targetTid = 0;
  PkThreadDesc* desc = ClaimEligible(number, &e, [&](PkThreadDesc* d) {
    d->joining = 1;
    targetTid = d->tid.load(std::memory_order_relaxed);
  });
  if (desc == nullptr) {
    OUT_DIAG("Thread %u (tid %u) attempted to join with thread %u, which is not eligible for joining.\n",
             static_cast<unsigned>(self), static_cast<unsigned>(selfTid), static_cast<unsigned>(number));
    ReportEligibility(number, e);
    return static_cast<uint32_t>(-1);
  }
  TRACE(PK_TRACE_THREAD, "Thread %u (tid %u) waiting for thread %u (tid %u) to exit.\n", static_cast<unsigned>(self),
        static_cast<unsigned>(selfTid), static_cast<unsigned>(number), static_cast<unsigned>(targetTid));
  int result = 0;
  {
    TableLock lock;
    // Marked as being joined, the descriptor stays ours meanwhile.
    while (!desc->finished) pkWaitCondition(&desc->joinCondition, &gThrv.mutex);
    targetTid = desc->tid.load(std::memory_order_relaxed);
    pthread_join(desc->thread, nullptr);
    gThrv.zombieThreads -= 1;
    result = desc->result;
    FreeThreadDesc(desc);
  }
  TRACE(PK_TRACE_THREAD, "Thread %u (tid %u) joined with thread %u (tid %u); result=%d\n",
        static_cast<unsigned>(self), static_cast<unsigned>(selfTid), static_cast<unsigned>(number),
        static_cast<unsigned>(targetTid), result);
  return static_cast<uint32_t>(result);
}

void pkDetachThread(int number) {
  int self = pkGetThreadId();
  int32_t selfTid = pk::SelfTid();
  Eligibility e;
  int32_t targetTid = 0;
  PkThreadDesc* desc = ClaimEligible(number, &e, [&](PkThreadDesc* d) {
    targetTid = d->tid.load(std::memory_order_relaxed);
    d->detached = 1;
    pthread_detach(d->thread);
    if (d->finished) {
      gThrv.zombieThreads -= 1;
      FreeThreadDesc(d);
    }
  });
  if (desc == nullptr) {
    OUT_DIAG("Thread %u (tid %u) attempted to detach thread %u, but was not allowed.\n", static_cast<unsigned>(self),
             static_cast<unsigned>(selfTid), static_cast<unsigned>(number));
    ReportEligibility(number, e);
    return;
  }
  TRACE(PK_TRACE_THREAD, "Thread %u (tid %u) has detached thread %u (tid %u).\n", static_cast<unsigned>(self),
        static_cast<unsigned>(selfTid), static_cast<unsigned>(number), static_cast<unsigned>(targetTid));
}

void pkYieldThread() {
  TRACE(PK_TRACE_THREAD, "Thread %u (tid %u) is yielding.\n", static_cast<unsigned>(pkGetThreadId()),
        static_cast<unsigned>(pk::SelfTid()));
  sched_yield();
}

// Waits `milliseconds` on the program's clock. An interrupted wait goes on
// for what is left by whole seconds of the clock: interrupted before a second
// has passed, the full time is waited again.
void pkDelayThread(int milliseconds) {
  int64_t ms = milliseconds > 0 ? milliseconds : 0;
  unsigned self = static_cast<unsigned>(pkGetThreadId());
  unsigned tid = static_cast<unsigned>(pk::SelfTid());
  TRACE(PK_TRACE_THREAD, "Thread %u (tid %u) delaying for %ld ms.\n", self, tid, static_cast<long>(ms));
  time_t start = pkNow();
  int64_t remaining = ms;
  for (;;) {
    int rc = gDelayWait(pkRealWaitMs(remaining));
    if (rc == 0) break;
    int error = errno;
    int64_t elapsed = static_cast<int64_t>(pkNow() - start);
    TRACE(PK_TRACE_THREAD, "Select failed; elapsed=%u, rc=%d, errno=%d.\n", static_cast<unsigned>(elapsed), rc,
          error);
    if (error != EINTR || elapsed * 1000 >= ms) break;
    remaining = ms - elapsed * 1000;
  }
  TRACE(PK_TRACE_THREAD, "Thread %u (tid %u) awakened after %ld ms.\n", self, tid, static_cast<long>(ms));
}

void* pkThreadSession(void* session) {
  PkThreadDesc* desc = AccessThreadDesc();
  if (desc == nullptr) return nullptr;
  desc->session.store(session, std::memory_order_relaxed);
  return session;
}

// ---------------------------------------------------------------------------
// Tracking records (the caller's own descriptor only, without a lock)
// ---------------------------------------------------------------------------

namespace {

void RecordHeld(PkThreadDesc* desc, MutexHandle mutex, void* caller) {
  for (PkHeldRecord& held : desc->held) {
    if (held.flag.load(std::memory_order_relaxed) != 0) continue;
    held.mutex.store(mutex, std::memory_order_relaxed);
    held.caller.store(caller, std::memory_order_relaxed);
    held.flag.store(1, std::memory_order_release);
    return;
  }
}

void ClearHeld(PkThreadDesc* desc, MutexHandle mutex) {
  for (PkHeldRecord& held : desc->held) {
    if (held.flag.load(std::memory_order_relaxed) != 0 && held.mutex.load(std::memory_order_relaxed) == mutex) {
      held.flag.store(0, std::memory_order_release);
      return;
    }
  }
}

}  // namespace

void PkTrackMutexWait(MutexHandle* mutex, void* caller) {
  PkThreadDesc* desc = AccessThreadDesc();
  if (desc == nullptr || mutex == nullptr) return;
  desc->acquiring.mutex.store(*mutex, std::memory_order_relaxed);
  desc->acquiring.caller.store(caller, std::memory_order_relaxed);
  desc->acquiring.flag.store(1, std::memory_order_release);
}

void PkTrackMutexAcquired(MutexHandle* mutex, void* caller) {
  PkThreadDesc* desc = AccessThreadDesc();
  if (desc == nullptr || mutex == nullptr) return;
  desc->acquiring.flag.store(0, std::memory_order_release);
  RecordHeld(desc, *mutex, caller);
}

void PkTrackMutexRelease(MutexHandle* mutex) {
  PkThreadDesc* desc = AccessThreadDesc();
  if (desc == nullptr || mutex == nullptr) return;
  ClearHeld(desc, *mutex);
}

void PkTrackCondWait(ConditionHandle* condition, MutexHandle* mutex, void* caller) {
  PkThreadDesc* desc = AccessThreadDesc();
  if (desc == nullptr || mutex == nullptr) return;
  ClearHeld(desc, *mutex);
  desc->awaiting.mutex.store(*mutex, std::memory_order_relaxed);
  desc->awaiting.condition.store(condition != nullptr ? *condition : nullptr, std::memory_order_relaxed);
  desc->awaiting.caller.store(caller, std::memory_order_relaxed);
  desc->awaiting.flag.store(1, std::memory_order_release);
}

void PkTrackCondReady(ConditionHandle* /*condition*/) {
  PkThreadDesc* desc = AccessThreadDesc();
  if (desc == nullptr || desc->awaiting.flag.load(std::memory_order_relaxed) == 0) return;
  desc->awaiting.flag.store(0, std::memory_order_release);
  RecordHeld(desc, desc->awaiting.mutex.load(std::memory_order_relaxed),
             desc->awaiting.caller.load(std::memory_order_relaxed));
}

void* PkWhoCalledMe(void* /*frame*/) { return nullptr; }

// ---------------------------------------------------------------------------
// SHOW THREADS and context reports
// ---------------------------------------------------------------------------

void PkShowThreads(OutputStream* stream) {
  pk::ThreadTableInfo info;
  pk::SnapshotThreads(&info);
  for (const std::string& line : pk::FormatShowThreads(info)) outPrintf(stream, "%s~", line.c_str());
}

namespace {

pk::OpVector<PkContextVector> gContext;

}  // namespace

PkContextVector pkSetContextVector(const PkContextVector* vector) { return gContext.Set(vector); }

int pkIsContextReportingOn() {
  PkContextVector v = gContext.Get();
  return v.isContextReportingOn != nullptr ? v.isContextReportingOn() : 0;
}

int pkAddContextThread(int32_t threadId, const char* name, int32_t depth, const int32_t* relatedThread,
                       contextThread** list, const char* sourceFile, int32_t line, const PackedDate* date,
                       int allowDuplicate) {
  PkContextVector v = gContext.Get();
  return v.addContextThread != nullptr
             ? v.addContextThread(threadId, name, depth, relatedThread, list, sourceFile, line, date, allowDuplicate)
             : -1;
}

int pkGetContextThreads(contextThread* entry, contextThread** ancestors, contextThread** descendants, int wait) {
  if (entry == nullptr || !Initialised()) return -1;
  // The table mutex is tried here only to learn whether the table can be read
  // now; the relatives are collected under it afterwards.
  if (wait) {
    pkAcquireMutex(&gThrv.mutex);
  } else {
    int attempt = 1;
    while (pkTryMutex(&gThrv.mutex) != 1) {
      std::printf("Context report: thread table busy, attempt %d.\n", attempt);
      std::fflush(stdout);
      if (attempt == 5) return -1;
      ++attempt;
      pkDelayThread(500);
    }
  }
  char name[PK_THREAD_NAME_MAX + 1] = "";
  int number = entry->threadId;
  bool known = number >= 0 && number < TableSize() && Entry(number) != nullptr;
  if (known) CopyName(name, Entry(number)->name);
  pkReleaseMutex(&gThrv.mutex);
  if (!known) return -1;
  // The entry owns its copy of the name, as every record of a context list.
  size_t length = std::strlen(name) + 1;
  char* copy = static_cast<char*>(PK_ALLOC(length));
  if (copy != nullptr) {
    std::memcpy(copy, name, length);
    if (entry->threadName != nullptr) PK_FREE(entry->threadName);
    entry->threadName = copy;
  }

  std::vector<pk::Relative> up;
  std::vector<pk::Relative> down;
  pk::CollectRelatives(number, &up, &down);
  for (const pk::Relative& r : down) {
    int32_t related = r.related;
    if (pkAddContextThread(r.number, r.name.c_str(), r.depth, &related, descendants, __FILE__, __LINE__, nullptr,
                            0) != 0)
      break;
  }
  for (const pk::Relative& r : up) {
    int32_t related = r.related;
    if (pkAddContextThread(r.number, r.name.c_str(), r.depth, &related, ancestors, __FILE__, __LINE__, nullptr, 0) !=
        0)
      break;
  }
  return 0;
}
