// pk: the platform kernel.
//
// The anchor block and tracked memory, the thread package and the stops of the
// process, mutexes, conditions and latches, 64-bit values, big-endian fields,
// bit search and the clock. Every component reaches these through this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct OutputStream;

// ===========================================================================
// 64-bit values, big-endian fields, bit search, clock
// ===========================================================================

// Unsigned 64-bit quantity as two 32-bit words, the low word first.
struct HiLo64 {
  uint32_t lo;
  uint32_t hi;
};

HiLo64 Make64(uint32_t value);
HiLo64 Incr64(HiLo64 x, uint32_t n);
HiLo64 Decr64(HiLo64 x, uint32_t n);
HiLo64 Add64(HiLo64 a, HiLo64 b);
HiLo64 Sub64(HiLo64 a, HiLo64 b);
void ShiftR64(HiLo64* x, int n);
void ShiftL64(HiLo64* x, int n);
HiLo64 Mul64(HiLo64 a, HiLo64 b, int* overflow);
HiLo64 Div64(HiLo64 dividend, HiLo64 divisor, HiLo64* remainder);
char* I64toCh(HiLo64 x, char* buffer, int base);
HiLo64 ChtoI64(const char* text, int base);
int64_t I64toLL(HiLo64 x);
HiLo64 LLtoI64(int64_t value);
uint32_t GetLowerLong(HiLo64 x);
HiLo64 Max64(HiLo64 a, HiLo64 b);
HiLo64 Min64(HiLo64 a, HiLo64 b);

// Big-endian fields of verbs and stored records; no alignment needed.
uint32_t SetTwo(void* address, uint32_t value);
uint16_t GetTwo(const void* address);
void SetFour(void* address, uint32_t value);
uint32_t GetFour(const void* address);

// Bit maps: bit 0 is the most significant bit of byte 0.
int FindZeroBit(const unsigned char* bytes, int length);
int FindOneBit(const unsigned char* bytes, int length);

// Time stamp: seconds and microseconds since the epoch.
struct PkTime {
  int32_t seconds;
  int32_t microseconds;
};

PkTime* pkGetTime(PkTime* stamp);
int32_t pkSubTime(const PkTime* a, const PkTime* b);  // milliseconds from b to a
int pkCmpTime(const PkTime* a, const PkTime* b);
struct tm* pkLocalTime(const time_t* calendar, struct tm* broken);
struct tm* pkGmtTime(const time_t* calendar, struct tm* broken);
void pkFmtMsecTime(char* buffer);
int cmGetLocalNodeId();

// The program's clock. Every reading of the time and every timed wait goes
// through these, so that tests can move the clock on or make it run faster.
// pkNow: seconds since the epoch on the program's clock.
time_t pkNow();
// Milliseconds on a monotonic scale of the program's clock.
int64_t pkMonotonicMs();
// Tests: the program's clock runs `speed` times faster than real time from
// now on, and `offsetMs` is added to it at once. speed 1, offset 0 is normal:
// the wall readings are the real time of day again. The monotonic reading
// never goes back (a negative offset moves only the wall readings). A speed
// that is not a positive number counts as 1.
void pkSetClockForTest(double speed, int64_t offsetMs);
// How long a wait of `ms` on the program's clock lasts in real milliseconds.
int64_t pkRealWaitMs(int64_t ms);

// ===========================================================================
// Anchor block, tracked memory, page pool
// ===========================================================================

constexpr int PK_ANCHOR_SLOTS = 128;

// Anchor slot numbers.
enum AnchorSlot {
  ANCHOR_SERVER_OPTIONS = 0,
  ANCHOR_TRACE = 1,
  ANCHOR_OUTPUT = 2,
  ANCHOR_LVM = 4,
  ANCHOR_LOG = 5,
  ANCHOR_DATABASE = 6,
  ANCHOR_BUFFER_POOL = 7,
  ANCHOR_TXN = 8,
  ANCHOR_BITFILE = 9,
  ANCHOR_STORAGE = 12,
  ANCHOR_INVENTORY = 13,
  ANCHOR_ADMIN = 14,
  ANCHOR_POLICY = 15,
  ANCHOR_SESSION = 16,
  ANCHOR_SCHEDULER = 17,
  ANCHOR_PROCESS = 18,
  ANCHOR_DRP = 21,
  ANCHOR_TABLE = 23,
  ANCHOR_EVENT = 24,
  ANCHOR_WEB = 25,
  ANCHOR_INTERFACE = 26,
  ANCHOR_CONFIG = 27,
  ANCHOR_RESOURCE = 28,
  ANCHOR_PLUGIN = 29,
  ANCHOR_SAN = 30,
  ANCHOR_LATCH_MONITOR = 31,
  ANCHOR_SESSION_LOCKS = 120,
  ANCHOR_MEDIA = 121,
  ANCHOR_DEVICE = 122,
  ANCHOR_PLATFORM_OPTIONS = 124,
  ANCHOR_THREADS = 125,
  ANCHOR_MONITOR_POOLS = 126,
  ANCHOR_SELF = 127,
};

struct AnchorBlock;            // defined in kernel/pk_int.h
extern AnchorBlock* SHMV;      // the process-wide anchor
void* pkGetAnchor(int slot);   // the record in a slot, or null

// 0, or -1 when the anchor or the first pages cannot be had. A second call
// does nothing; the first allocation sets the anchor up when no call came.
int PkShmInit();
int PkShmMultiThread();
void PkShmTerm();
void* pkSetAnchor(int slot, void* record);
void* pkAllocTracked(const char* file, int line, size_t size);
void pkFreeTracked(const char* file, int line, void* address);
void* pkAllocPage();
void pkFreePage(void* page);
int psCheckBufPoolSize(long* sizeKb);
int psGetRealMemSize(long* megabytes);
void PkShowMemory(OutputStream* stream);
void pkShowAllocMem(OutputStream* stream);
int pkTestMemory();
void psShowMemory(OutputStream* stream);

// Convenience forms that name the caller's source position.
#define PK_ALLOC(size) pkAllocTracked(__FILE__, __LINE__, (size))
#define PK_FREE(address) pkFreeTracked(__FILE__, __LINE__, (address))

// Overwrites a secret (password, key, session key, challenge) with `fill`
// once it is no longer needed. The one wipe routine of the program: the
// stores stay even where the buffer is never read again, which a plain
// memset before the end of a buffer's life does not promise under the
// optimiser. A null address or a zero length does nothing.
void pkWipe(void* address, size_t length, unsigned char fill = 0);

// ===========================================================================
// Mutexes, conditions, latches
// ===========================================================================

struct PkMutexObject;
struct PkConditionObject;
typedef PkMutexObject* MutexHandle;
typedef PkConditionObject* ConditionHandle;

// Pools of mutex and condition objects (anchor slot 126): 0 or -1.
int PkMonInit();
void PkMonTerm();
// Each operation takes the address of the handle. A failing system call, an
// object that is not in use (destroyed, foreign), a mutex locked again or
// released by a thread that does not hold it, and a condition wait without
// the mutex are fatal synchronisation errors that stop the server.
void pkCreateMutex(MutexHandle* mutex);
void pkAcquireMutex(MutexHandle* mutex);
int pkTryMutex(MutexHandle* mutex);  // 1 acquired, 0 busy
void pkReleaseMutex(MutexHandle* mutex);
void pkDestroyMutex(MutexHandle* mutex);
void pkCreateCondition(ConditionHandle* condition);
void pkWaitCondition(ConditionHandle* condition, MutexHandle* mutex);
// A wait of at most `ms` milliseconds on the program's clock: 0 when
// signalled (or woken spuriously), 1 when the time ran out.
int pkTimedWaitCondition(ConditionHandle* condition, MutexHandle* mutex, int64_t ms);
void pkSignalCondition(ConditionHandle* condition);
void pkBroadcastCondition(ConditionHandle* condition);
void pkDestroyCondition(ConditionHandle* condition);
// Looks for *flag to become nonzero for up to `us` microseconds of real
// time without sleeping (the caller holds no mutex the setter needs): true
// once it is, false when the time ran out first. For hand-overs between two
// threads that follow each other within microseconds, where a sleep and a
// wake-up would put a wait for a processor between them; the setter stores
// the flag with release order and still signals its condition for a waiter
// that did not see it in time.
bool pkLookFor(const int32_t* flag, int64_t us);
// One wait of such a hand-over, under the mutex the setter takes too.
// pkLookBeforeWait (mutex held): when `quick` and *flag is not set yet, the
// mutex is released while *flag is looked for up to `us` and taken again.
// The caller then waits on its condition as it always did, and
// pkLookedQuickly tells whether the whole wait ended within `us`: the next
// wait looks only then, so a slow partner (a sync, a mount, a tape) is
// waited for asleep.
struct PkLook {
  int64_t startNs;
  bool seen;
};
PkLook pkLookBeforeWait(const int32_t* flag, int64_t us, bool quick, MutexHandle* mutex);
bool pkLookedQuickly(const PkLook& look, int64_t us);
void PkShowMutex(OutputStream* stream);
void PkShowCondition(OutputStream* stream);

// Shared/exclusive latch used under a mutex that the caller holds.
struct Latch {
  int32_t latchCount;          // -1 exclusive, 0 free, n shared holders
  uint32_t exclusiveWaiters;
  uint32_t sharedWaiters;
  ConditionHandle exclusiveCondition;
  ConditionHandle sharedCondition;
};

// Exclusive-only latch used under a mutex that the caller holds.
struct XLatch {
  uint32_t waiters;
  uint32_t held;
  ConditionHandle condition;
};

enum LatchMode { LATCH_SHARED = 0, LATCH_EXCLUSIVE = 1, LATCH_SHARED_NOWAIT = 2, LATCH_EXCLUSIVE_NOWAIT = 3 };

void CreateLatch(Latch* latch);
void DestroyLatch(Latch* latch);
// 1 held; 0 when a conditional mode (2, 3) cannot be granted at once.
// Exclusive requests are preferred to new shared ones. A requestor text that
// begins with "unknown" is not traced.
int AcquireLatchSpecific(Latch* latch, int mode, MutexHandle* mutex, const char* requestor);
void ReleaseLatchSpecific(Latch* latch, const char* requestor);
void CreateXLatch(XLatch* xlatch);
void AcquireXLatch(XLatch* xlatch, MutexHandle* mutex);
void ReleaseXLatch(XLatch* xlatch);
void DestroyXLatch(XLatch* xlatch);
void ShowLatch(OutputStream* stream);
// The latch monitor (on while the LATCHMONITOR server option is set) follows
// the latches created while it is on.
void MonitorLatch(Latch* latch, int action, const char* requestor);

// ===========================================================================
// Thread package, shutdown and signal traps
// ===========================================================================

typedef int (*PkThreadEntry)(void* argument);

int PkThreadInit(const char* executablePath);
void PkThreadTerm();
int pkBeginNamedThread(PkThreadEntry entry, void* argument, void* unused, int* threadNumber,
                       const char* name);
// Starts a thread named after its entry function.
#define pkBeginThread(entry, argument, threadNumber) \
  pkBeginNamedThread((entry), (argument), nullptr, (threadNumber), #entry)
int pkGetThreadId();
void pkPrtThreadId(int number, char* buffer);
[[noreturn]] void pkExitThread(int result);
uint32_t pkJoinThread(int number);
void pkDetachThread(int number);
void pkYieldThread();
void pkDelayThread(int milliseconds);
void* pkThreadSession(void* session);
const char* pkGetThreadName(int number);  // name of a running thread, or null

void PkTrackMutexWait(MutexHandle* mutex, void* caller);
void PkTrackMutexAcquired(MutexHandle* mutex, void* caller);
void PkTrackMutexRelease(MutexHandle* mutex);
void PkTrackCondWait(ConditionHandle* condition, MutexHandle* mutex, void* caller);
void PkTrackCondReady(ConditionHandle* condition);

// The name of the function that holds a code address, from the symbol table
// of the executable; "*UNKNOWN*" when none does.
const char* PkGetFuncName(void* codeAddress);
void* PkWhoCalledMe(void* frame);  // 0 on this platform
void PkShowThreads(OutputStream* stream);
// The relatives of the thread that `entry` names (its threadId): its name is
// copied into the entry, its descendants (generation 1, 2, ...) appended to
// *descendants and its ancestors (distance 1, 2, ...) to *ancestors through
// the context vector's addContextThread. 0, or -1 for an unknown thread or,
// without `wait`, when the thread table stays busy over 5 tries 500 ms apart.
#include "kernel/date.h"
// One record of a context-thread list (tracked memory; a list owns its
// records and their texts). The list is in insertion order.
struct contextThread {
  contextThread* next;
  int32_t threadId;          // the kernel's thread number; the key of the record
  char* threadName;          // own copy; "<<Thread Name Unavailable>>" when none was given
  int32_t relationshipDepth; // 1 child or parent, 2 grandchild or grandparent, ...
  int32_t relatedThread;     // the thread this one is related to; 0 when none was given
  char* sourceFile;          // own copy, or null
  int32_t line;
  PackedDate date;           // of the registration; zero when none was given
};
int pkGetContextThreads(contextThread* entry, contextThread** ancestors, contextThread** descendants,
                        int wait);
// Context reports: whether diagnostics add one, and the append to a
// context-thread list (the command processor's admIsContextReportingOn and
// admAddContextThread, contract/adm.h), which the administration's first step
// fills. The setter copies the vector (null empties every slot) and returns
// the one in force before. Empty slots answer as before that step: off (0),
// and every append refused as for an absent list (-1).
struct PkContextVector {
  int (*isContextReportingOn)();
  int (*addContextThread)(int32_t threadId, const char* name, int32_t depth, const int32_t* relatedThread,
                          contextThread** list, const char* sourceFile, int32_t line, const PackedDate* date,
                          int allowDuplicate);
};
PkContextVector pkSetContextVector(const PkContextVector* vector);
// The calls of the vector, with their empty slots' answers.
int pkIsContextReportingOn();
int pkAddContextThread(int32_t threadId, const char* name, int32_t depth, const int32_t* relatedThread,
                       contextThread** list, const char* sourceFile, int32_t line, const PackedDate* date,
                       int allowDuplicate);

// The master thread (the one that ran main) waits here after the server
// start-up for a stop: the exit code of the stop (see pkShutdown), -2 after an
// external signal, 1 when the wait failed.
int pkWaitShutdown();
// Asks the master thread to stop the server (any thread but the master): the
// first request's code is the stop's exit code; later requests do nothing. 0.
int pkShutdown(int code);
// Stops the communication methods (HALT): the result of the halt slot of the
// vector below, which the communication methods fill with psCommTerm
// (contract/comm.h) when psCommInit starts them. The setter copies the vector
// (null empties the slot) and returns the one in force before. An empty slot
// answers as with no method started: 0, nothing stopped.
int psHalt();
struct PsCommVector {
  int (*halt)();
};
PsCommVector psSetCommVector(const PsCommVector* vector);

// Fatal stops: the messages, a stop line per thread, the end of every thread
// and of the process by SIGABRT. They return only while a stop is already
// under way.
void pkAbort(const char* identifier);
void pkError();
void pkLogicAbort(const char* expression, const char* file, int line, const char* identifier);
void pkMemoryAbort(const char* objectName, size_t size, const char* file, int line);

// Early messages on standard error, and when asked also appended with a time
// stamp to the error file "kvosta.err".
int pkShowMsg(int number, char severityLetter, int toErrorFile, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Logic assertion: a false expression stops the process through pkLogicAbort.
#define PK_ASSERT(expression, identifier) \
  ((expression) ? (void)0 : pkLogicAbort(#expression, __FILE__, __LINE__, (identifier)))

// ===========================================================================
// Console input
// ===========================================================================

// Starts reading the console (standard input) on a thread of its own for the
// console command loop: 0, or -1 after its message (7810, 7811). On a
// terminal the thread edits each line itself (raw mode, history of ten
// lines); on a pipe or a file it takes the lines as they come.
int pkConsoleInit();
// Waits for the next console line and copies it (at most 251 characters and
// a zero) into `buffer`, which holds at least PK_CONSOLE_LINE_SIZE bytes;
// `*flag` is set to 0, or to a PK_CONSOLE_REFUSED_* reason for a line that
// was refused whole (the buffer is then empty and nothing of it may run).
constexpr int PK_CONSOLE_LINE_SIZE = 252;
constexpr int PK_CONSOLE_REFUSED_LONG = 1;     // longer than 251 characters
constexpr int PK_CONSOLE_REFUSED_CONTROL = 2;  // holds NUL or another control character
void pkGetConsoleInput(char* buffer, int* flag);
// Columns of the terminal on standard output less one; 79 when it is not a
// terminal or reports no width.
int pkGetConsoleLineWidth();
// 1 once the program's stop has begun (HALT, a stop signal, an abort): the
// console command loop prompts no more and runs no further line; else 0.
int pkConsoleHalting();
// Puts back the terminal attributes that the console saved on descriptor
// `fd`: 0, or -1 when they could not be applied. Called from the abort path
// in a signal handler, so it may use only async-signal-safe calls.
int pkTtyReset(int fd);

// ===========================================================================
// Loadable modules, files by directory and the function address map
// ===========================================================================

// Loads the shared library `moduleName` and resolves `count` routine names
// into `addresses` (all null on failure): 0, or -1. The library is looked for
// under the directory named by ZOZUZAR_DIR and then in the installation
// directory, never in the working directory; a module that resolves outside
// those two directories, or whose file or directories are writable by group
// or others, is refused. A failure issues `failureMessage` (path, reason)
// and a success `successMessage` (path) when the number is above 0; a
// missing routine issues nothing.
int pkLoadModule(const char* moduleName, const char* const* routineNames, void** addresses, int count,
                 int failureMessage, int successMessage);
// The installation directory of pkLoadModule (absolute; a built-in default
// until set). The setter copies the text; null or an empty or relative path
// restores the default. Returns the directory in force.
const char* pkGetModuleInstallDir();
const char* pkSetModuleInstallDir(const char* directory);

#include <cstdio>

// Files of the server directory (ZOZUZAR_DIR), opened for binary reading;
// null when no candidate opens, or for a name or language with a directory
// part or "..".
FILE* pkOpenHttpFile(const char* language, const char* fileName);
FILE* pkOpenLanguage(const char* language);  // the message repository "kvo<language>.txt"
FILE* pkOpenHelp(const char* language);

// The function address map: the functions of this program sorted by start
// address, from the executable's symbol table (system memory, not tracked).
struct MapEntry {
  uintptr_t address;   // start of the function
  uint32_t reserved;   // 0
  char* name;          // own copy; null in the sentinel
};
struct MapTable {
  uint32_t reserved;   // 0
  uint32_t count;      // entries, without the sentinel
  uintptr_t lowest;    // address of the first entry
  uintptr_t highest;   // address of the last entry
  uint32_t probes;     // probes of the last lookup
  uint32_t one;        // 1
  MapEntry** entries;  // count + 1 pointers; the last is the sentinel at highest + 1
};
// The platform source of names: the number of functions, and function
// `index` (0 to the number less one) with its name (a buffer of
// MAP_NAME_SIZE bytes): 0, or -1 for an index out of range.
constexpr int MAP_NAME_SIZE = 8192;
int extInitialize();
int extGetNameAndAddress(int index, uintptr_t* address, char* name);
// The table, or null after a line on standard output.
MapTable* mapLoadBinaryTable();
int mapFreeTable(MapTable* table);  // 0
// The name of the function that holds `address`; "???" without a table or
// for an address outside the table.
const char* mapGetFunctionName(MapTable* table, uintptr_t address);
// One line "Entry(<index>): <address>, <name>" per entry to standard output,
// or to a file created for it: 0, or -1 without a table or file.
int mapDumpTable(MapTable* table, const char* fileName);
int mapCompareAddress(const MapEntry* a, const MapEntry* b);  // -1, 0, 1
void mapPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ===========================================================================
// Role
// ===========================================================================

// The role of the process: 0 the storage agent (the default), 1 the server
// role (the utility modes on a local database and the database server that
// storage agents talk to). Set once at start-up, before the components
// initialise; only code whose behaviour differs by role reads it.
int pkIsServerRole();
void pkSetServerRole(int serverRole);
