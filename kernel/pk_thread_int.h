// pk internals of the thread package: the thread control record and the
// thread descriptor, shared by kernel/threads.cpp (the thread table),
// kernel/signals.cpp (shutdown, traps, the abort path, early messages) and
// kernel/symbols.cpp (function names from the executable), and their tests.
//
// Other components use only the calls of kernel/pk.h. The lock rules and the
// signal design are described in kernel/README.md ("Threads, shutdown and
// signal traps").
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/pk.h"
#include "kernel/tr.h"

constexpr int PK_THREAD_NAME_MAX = 32;   // characters of a thread name
constexpr int PK_HELD_MUTEX_RECORDS = 16;
constexpr int PK_CACHED_DESCRIPTORS = 8;
constexpr int PK_TRACE_THREAD = TR_THREAD;  // the THREAD trace class
constexpr int PK_TABLE_INCREMENT = 64;

// Tracking records. Each is written only by the thread that owns the
// descriptor, without a lock; SHOW THREADS reads them under the table mutex.
struct PkHeldRecord {
  std::atomic<int32_t> flag{0};
  std::atomic<MutexHandle> mutex{nullptr};
  std::atomic<void*> caller{nullptr};
};

struct PkAwaitRecord {
  std::atomic<int32_t> flag{0};
  std::atomic<MutexHandle> mutex{nullptr};
  std::atomic<ConditionHandle> condition{nullptr};
  std::atomic<void*> caller{nullptr};
};

// One thread. Tracked memory; kept on a cache of at most 8 after the thread
// ends, with its join condition.
struct PkThreadDesc {
  char eyeCatcher[8];          // "THRDDESC"
  int32_t number;              // index in the thread table
  int32_t parent;              // parent's number; 0 once the parent has ended
  pthread_t thread;            // the system thread
  std::atomic<int32_t> tid;    // the system's id of the thread (0 until it runs)
  int32_t result;              // the entry's result, or pkExitThread's value
  int32_t joining;
  int32_t detached;
  int32_t finished;            // finished and not detached: a zombie
  ConditionHandle joinCondition;
  PkHeldRecord acquiring;      // the mutex being waited for
  PkAwaitRecord awaiting;      // the condition being waited on
  PkHeldRecord held[PK_HELD_MUTEX_RECORDS];
  PkThreadDesc* nextCached;
  char name[PK_THREAD_NAME_MAX + 1];
  std::atomic<void*> session;  // recorded by the session layer for diagnostics
  void* altStack;              // the stack the trap handler runs on
};

// THRV, anchor slot 125. A static record: the stop state in it is valid also
// before PkThreadInit, so that an early fatal stop still runs only once.
struct PkThreadControl {
  MutexHandle mutex = nullptr;        // guards the table and every descriptor
  std::atomic<int32_t> initialised{0};
  pthread_key_t key{};                // thread-specific pointer to the descriptor
  std::atomic<int32_t> tableSize{0};
  int32_t activeThreads = 0;
  int32_t zombieThreads = 0;
  std::atomic<int32_t> shutdown{0};   // set once by the first stop request
  std::atomic<int32_t> exitCode{0};
  PkThreadDesc* cached = nullptr;
  int32_t cachedCount = 0;
  // The table, and beside it the system ids of its threads, which the abort
  // path reads without the mutex. An outgrown table is kept (never freed), so
  // that such a reader never touches freed memory.
  std::atomic<std::atomic<PkThreadDesc*>*> table{nullptr};
  std::atomic<std::atomic<int32_t>*> tids{nullptr};
  pthread_t masterThread{};
  std::atomic<int32_t> masterTid{0};
};

namespace pk {

PkThreadControl& Thrv();

// The caller's thread number, from a thread-local copy that a signal handler
// may read; -1 for a thread that the package did not create.
int SelfNumber();
// The system's id of the calling thread.
int32_t SelfTid();

// signals.cpp: the trap handlers and the signal masks.
int EstablishHandlers();
void SetMasterSignalMask();
void SetWorkerSignalMask();
// An alternate signal stack for the calling thread, so that a trap from a
// stack overflow is still reported; null when none could be had.
void* InstallAltStack();
void RemoveAltStack(void* stack);
// Notes where the error file is and the local time offset, for the lines that
// a signal handler writes.
void PrepareEarlyMessages();
// The abort path; returns only when a stop is already under way.
void AbortServer();
// Sends SIGURG to every thread of the table from number 1 on but the caller.
void KillSubordinates(bool fromHandler);

// The stop messages of one stop, one line per thread of the table.
void ShowStopMessages(int exitCode);

// Snapshot of the table for SHOW THREADS and for tests.
struct ThreadInfo {
  int32_t number;
  int32_t parent;
  int32_t tid;
  int32_t detached;
  int32_t finished;
  int32_t joining;
  int32_t result;
  void* session;
  std::string name;
  struct Held {
    MutexHandle mutex;
    void* caller;
  };
  std::vector<Held> holding;
  bool acquiring;
  Held acquiringRecord;
  bool awaiting;
  MutexHandle awaitMutex;
  ConditionHandle awaitCondition;
  void* awaitCaller;
};
struct ThreadTableInfo {
  int32_t tableSize;
  int32_t activeThreads;
  int32_t zombieThreads;
  int32_t cachedDescriptors;
  std::vector<ThreadInfo> threads;  // every table entry that has a descriptor
};
void SnapshotThreads(ThreadTableInfo* info);
// The lines of SHOW THREADS, without their line ends.
std::vector<std::string> FormatShowThreads(const ThreadTableInfo& info);

// Relatives of a thread for a context report: descendants with their
// generation and the thread each descends from, ancestors with their
// distance. Taken under the table mutex.
struct Relative {
  int32_t number;
  int32_t depth;
  int32_t related;
  std::string name;
};
void CollectRelatives(int number, std::vector<Relative>* ancestors,
                      std::vector<Relative>* descendants);

// Tests: the timed wait of pkDelayThread (real milliseconds; 0, or -1 with
// errno). Null puts back the real one.
typedef int (*DelayWaitFunction)(int64_t realMs);
void SetDelayWaitForTest(DelayWaitFunction function);

// symbols.cpp: function symbols of an ELF64 file.
struct SymbolEntry {
  uintptr_t start;
  uint64_t size;
  const char* name;
};
struct SymbolTable {
  SymbolEntry* entries = nullptr;
  size_t count = 0;
  char* names = nullptr;
};
// Why a table could not be read.
enum SymbolResult {
  SYMBOLS_OK = 0,
  SYMBOLS_NO_FILE = 1,
  SYMBOLS_BAD_HEADER = 2,
  SYMBOLS_NO_SECTIONS = 3,
  SYMBOLS_NO_SECTION_NAMES = 4,
  SYMBOLS_NO_SYMTAB = 5,
  SYMBOLS_NO_STRTAB = 6,
  SYMBOLS_NO_MEMORY_NAMES = 7,
  SYMBOLS_NO_MEMORY_TABLE = 8,
};
// Reads the function symbols of `path` (each with its diagnostic on failure,
// leaving the table empty); `bias` is added to every start address.
int ReadSymbolTable(const char* path, uintptr_t bias, SymbolTable* table);
const char* LookupSymbol(const SymbolTable& table, const void* address);
void FreeSymbolTable(SymbolTable* table);
// The process's own table, from its executable.
int BuildSymbolTable(const char* executablePath);

}  // namespace pk
