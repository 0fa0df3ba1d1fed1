// Signals and the stops of the process: the signal masks and the trap
// handler, the master thread's shutdown wait and pkShutdown, the abort path
// and its fatal-stop entries, the stop messages, psHalt, and the early
// messages of pkShowMsg with the error file "kvosta.err".
//
// Works with kernel/threads.cpp, which owns the thread table that the stops
// walk. What a signal handler may do here, and why, is in kernel/README.md
// ("Threads, shutdown and signal traps").
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "kernel/op_vector.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/pk_thread_int.h"
#include "kernel/ps.h"
#include "kernel/tr.h"

namespace {

// Received by the master thread's shutdown wait.
const int SigCatchTable[] = {SIGQUIT, SIGTRAP, SIGABRT, SIGTERM, SIGINT, SIGPWR, SIGXCPU, SIGURG, SIGXFSZ};
// Handled in every thread by the trap handler.
const int TrapCatchTable[] = {SIGILL, SIGFPE, SIGBUS, SIGURG, SIGABRT, SIGSEGV};

struct SignalName {
  int number;
  const char* text;
};
const SignalName SigStringTable[] = {
    {SIGQUIT, "Quit"},
    {SIGTRAP, "Trace/breakpoint trap"},
    {SIGABRT, "Abort"},
    {SIGTERM, "Terminate"},
    {SIGINT, "Interrupt"},
    {SIGPWR, "Power failure"},
    {SIGXCPU, "CPU limit exceeded"},
    {SIGXFSZ, "File size limited exceeded"},
    {SIGILL, "Illegal instruction"},
    {SIGFPE, "Floating point exception"},
    {SIGBUS, "Bus error"},
    {SIGSEGV, "Segmentation violation"},
};

const char* GetSignalString(int number) {
  for (const SignalName& row : SigStringTable)
    if (row.number == number) return row.text;
  return "Unknown";
}

constexpr size_t kAltStackSize = 64 * 1024;
constexpr int kTextMax = 2000;  // an early message's text, as a message's
constexpr int kPathMax = 4096;

// Serialises stop requests: exactly one of them sets the shutdown flag.
std::mutex gStopMutex;

// ---------------------------------------------------------------------------
// Early lines that a signal handler can write: a text built without stdio or
// allocation, written with write(2).
// ---------------------------------------------------------------------------

class SafeText {
 public:
  void Add(const char* text) {
    while (text != nullptr && *text != '\0') AddChar(*text++);
  }
  void Add(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) AddChar(text[i]);
  }
  void AddChar(char c) {
    if (length_ < sizeof(data_)) data_[length_++] = c;
  }
  // Unsigned decimal with at least `minDigits` digits.
  void AddUnsigned(uint64_t value, int minDigits = 1) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && n < 24);
    while (n < minDigits && n < 24) digits[n++] = '0';
    while (n > 0) AddChar(digits[--n]);
  }
  void AddSigned(int64_t value) {
    if (value < 0) {
      AddChar('-');
      AddUnsigned(static_cast<uint64_t>(-(value + 1)) + 1);
    } else {
      AddUnsigned(static_cast<uint64_t>(value));
    }
  }
  const char* data() const { return data_; }
  size_t length() const { return length_; }

 private:
  char data_[64 + kTextMax];
  size_t length_ = 0;
};

void WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    length -= static_cast<size_t>(n);
  }
}

// Where the error file is and the offset of local time, noted outside the
// signal handlers for the lines that the handlers write. The path has two
// buffers, so that a handler never reads one that is being rewritten.
char gErrorPaths[2][kPathMax + 16];
std::atomic<int> gErrorPathIndex{-1};
std::mutex gPathMutex;
std::atomic<long> gLocalOffset{0};

void NoteLocalOffset() {
  time_t now = pkNow();
  struct tm local;
  if (pkLocalTime(&now, &local) != nullptr) gLocalOffset.store(local.tm_gmtoff);
}

void NoteErrorPath() {
  std::lock_guard<std::mutex> guard(gPathMutex);
  int next = gErrorPathIndex.load() == 0 ? 1 : 0;
  // The rule of the file opener: a relative name lies in the server directory.
  const char* dir = std::getenv("ZOZUZAR_DIR");
  if (dir != nullptr && *dir != '\0') {
    size_t n = std::strlen(dir);
    std::snprintf(gErrorPaths[next], sizeof(gErrorPaths[next]), "%s%skvosta.err", dir,
                  dir[n - 1] == '/' ? "" : "/");
  } else {
    std::snprintf(gErrorPaths[next], sizeof(gErrorPaths[next]), "kvosta.err");
  }
  gErrorPathIndex.store(next);
}

// Broken-down local time without the locale's calls (which take locks): the
// program's clock moved by the offset noted last.
void SafeLocalTime(int* year, int* month, int* day, int* hour, int* minute, int* second) {
  int64_t t = static_cast<int64_t>(pkNow()) + gLocalOffset.load();
  int64_t days = t / 86400;
  int64_t rest = t % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  *hour = static_cast<int>(rest / 3600);
  *minute = static_cast<int>(rest % 3600 / 60);
  *second = static_cast<int>(rest % 60);
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

void AddIdentifier(SafeText* line, int number, char letter) {
  line->Add("BQX");
  line->AddUnsigned(static_cast<uint32_t>(number), 4);
  line->AddChar(letter);
  line->AddChar(' ');
}

void AddStamp(SafeText* line, int year, int month, int day, int hour, int minute, int second) {
  line->AddUnsigned(static_cast<unsigned>(month), 2);
  line->AddChar('/');
  line->AddUnsigned(static_cast<unsigned>(day), 2);
  line->AddChar('/');
  line->AddUnsigned(static_cast<unsigned>(year), 4);
  line->AddChar(' ');
  line->AddUnsigned(static_cast<unsigned>(hour), 2);
  line->AddChar(':');
  line->AddUnsigned(static_cast<unsigned>(minute), 2);
  line->AddChar(':');
  line->AddUnsigned(static_cast<unsigned>(second), 2);
  line->Add("  ");
}

// One early message from a signal handler (or from the abort path): the line
// on standard error and, when asked, its stamped copy in the error file.
// Async-signal-safe. Returns the characters written to standard error.
int SafeShowLine(int number, char letter, bool toErrorFile, const char* text, size_t length) {
  SafeText line;
  AddIdentifier(&line, number, letter);
  line.Add(text, length);
  WriteAll(2, line.data(), line.length());
  if (toErrorFile) {
    int index = gErrorPathIndex.load();
    if (index >= 0) {
      SafeText stamped;
      int year, month, day, hour, minute, second;
      SafeLocalTime(&year, &month, &day, &hour, &minute, &second);
      AddStamp(&stamped, year, month, day, hour, minute, second);
      AddIdentifier(&stamped, number, letter);
      stamped.Add(text, length);
      int fd = open(gErrorPaths[index], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) {
        WriteAll(fd, stamped.data(), stamped.length());
        close(fd);
      }
    }
  }
  return static_cast<int>(line.length());
}

// "Server thread %u terminated in response to %s.\n" for every thread of the
// table from number 1 on, read without the table mutex (the abort path may
// run while the mutex is held, also by the caller).
void UnlockedStopLines(int number, const char* reason) {
  PkThreadControl& t = pk::Thrv();
  int32_t size = t.tableSize.load(std::memory_order_acquire);
  std::atomic<PkThreadDesc*>* table = t.table.load(std::memory_order_acquire);
  if (table == nullptr) return;
  for (int32_t i = 1; i < size; ++i) {
    if (table[i].load(std::memory_order_relaxed) == nullptr) continue;
    SafeText text;
    text.Add("Server thread ");
    text.AddUnsigned(static_cast<uint32_t>(i));
    text.Add(" terminated in response to ");
    text.Add(reason);
    text.Add(".\n");
    SafeShowLine(number, 'S', true, text.data(), text.length());
  }
}

// Blocks the calling thread for good; only the take-down's SIGURG ends it.
[[noreturn]] void ParkThread() {
  sigset_t mask;
  sigfillset(&mask);
  sigdelset(&mask, SIGURG);
  for (;;) sigsuspend(&mask);
}

void TrapHandler(int signal, siginfo_t* info, void*) {
  int savedErrno = errno;
  if (signal == SIGURG) {
    // Sent by this process to one thread: the take-down ends the thread here,
    // with no bookkeeping.
    if (info != nullptr && info->si_code == SI_TKILL && info->si_pid == getpid()) syscall(SYS_exit, 0);
    // From outside, SIGURG asks for a stop like the other signals of the
    // catch set: it goes on to the master thread's wait.
    int32_t master = pk::Thrv().masterTid.load();
    if (master > 0 && master != pk::SelfTid()) syscall(SYS_tgkill, getpid(), master, SIGURG);
    errno = savedErrno;
    return;
  }
  SafeText text;
  text.Add("Thread ");
  text.AddUnsigned(static_cast<uint32_t>(pk::SelfNumber()));
  text.Add(" (tid ");
  text.AddUnsigned(static_cast<uint32_t>(pk::SelfTid()));
  text.Add(") terminating on signal ");
  text.AddSigned(signal);
  text.Add(" (");
  text.Add(GetSignalString(signal));
  text.Add(").\n");
  SafeShowLine(7821, 'S', true, text.data(), text.length());
  pk::AbortServer();
  // A stop is already under way. After abort's SIGABRT the process ends by its
  // default action; after a fault, going back would fault again, so the
  // thread waits for the stop to end it.
  errno = savedErrno;
  if (signal == SIGABRT) return;
  ParkThread();
}

void FillMask(sigset_t* mask, bool master) {
  sigfillset(mask);
  for (int signal : TrapCatchTable) sigdelset(mask, signal);
  // The master takes SIGURG and SIGABRT through its shutdown wait.
  if (master) {
    sigaddset(mask, SIGURG);
    sigaddset(mask, SIGABRT);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Masks, handlers, alternate stacks
// ---------------------------------------------------------------------------

namespace pk {

int EstablishHandlers() {
  for (int signal : TrapCatchTable) {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = TrapHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    if (sigaction(signal, &action, nullptr) != 0) {
      TRACE(PK_TRACE_THREAD, "Unable to establish handler for trap %d.\n", signal);
      return -1;
    }
  }
  return 0;
}

void SetMasterSignalMask() {
  sigset_t mask;
  FillMask(&mask, true);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

void SetWorkerSignalMask() {
  sigset_t mask;
  FillMask(&mask, false);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

void* InstallAltStack() {
  void* memory = std::malloc(kAltStackSize);
  if (memory == nullptr) return nullptr;
  stack_t stack;
  stack.ss_sp = memory;
  stack.ss_flags = 0;
  stack.ss_size = kAltStackSize;
  if (sigaltstack(&stack, nullptr) != 0) {
    std::free(memory);
    return nullptr;
  }
  return memory;
}

void RemoveAltStack(void* memory) {
  if (memory == nullptr) return;
  stack_t stack;
  stack.ss_sp = nullptr;
  stack.ss_flags = SS_DISABLE;
  stack.ss_size = 0;
  sigaltstack(&stack, nullptr);
  std::free(memory);
}

void PrepareEarlyMessages() {
  NoteErrorPath();
  NoteLocalOffset();
}

void KillSubordinates(bool /*fromHandler*/) {
  PkThreadControl& t = Thrv();
  int32_t size = t.tableSize.load(std::memory_order_acquire);
  std::atomic<int32_t>* tids = t.tids.load(std::memory_order_acquire);
  if (tids == nullptr) return;
  int32_t self = SelfTid();
  pid_t pid = getpid();
  for (int32_t i = 1; i < size; ++i) {
    int32_t tid = tids[i].load(std::memory_order_relaxed);
    if (tid > 0 && tid != self) syscall(SYS_tgkill, pid, tid, SIGURG);
  }
}

void AbortServer() {
  PkThreadControl& t = Thrv();
  if (t.shutdown.exchange(1) != 0) return;
  // The call chain is not shown on this platform.
  t.exitCode.store(-1);
  UnlockedStopLines(7820, "program abort");
  KillSubordinates(true);
  pkTtyReset(1);
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
  std::abort();
}

void ShowStopMessages(int exitCode) {
  PkThreadControl& t = Thrv();
  if (exitCode == -1) {
    UnlockedStopLines(7820, "program abort");
    return;
  }
  std::vector<int32_t> numbers;
  if (t.initialised.load() != 0) {
    pkAcquireMutex(&t.mutex);
    int32_t size = t.tableSize.load(std::memory_order_acquire);
    std::atomic<PkThreadDesc*>* table = t.table.load(std::memory_order_acquire);
    for (int32_t i = 1; i < size; ++i)
      if (table[i].load(std::memory_order_relaxed) != nullptr) numbers.push_back(i);
    pkReleaseMutex(&t.mutex);
  }
  for (int32_t number : numbers) {
    if (exitCode == -2)
      pkShowMsg(7821, 'S', 1, "Server thread %u terminated in response to %s.\n", static_cast<unsigned>(number),
                "external signal");
    else
      outMsgf(7822, static_cast<unsigned>(number));
  }
}

}  // namespace pk

// ---------------------------------------------------------------------------
// Early messages
// ---------------------------------------------------------------------------

int pkShowMsg(int number, char severityLetter, int toErrorFile, const char* format, ...) {
  char text[kTextMax + 1];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(text, sizeof(text), format != nullptr ? format : "", args);
  va_end(args);
  if (length < 0) length = 0;
  if (length > kTextMax) length = kTextMax;

  SafeText line;
  AddIdentifier(&line, number, severityLetter);
  line.Add(text, static_cast<size_t>(length));
  WriteAll(2, line.data(), line.length());

  // Kept up to date for the lines that signal handlers write.
  NoteErrorPath();
  NoteLocalOffset();
  if (toErrorFile) {
    time_t now = pkNow();
    struct tm local;
    if (pkLocalTime(&now, &local) != nullptr) {
      SafeText stamped;
      AddStamp(&stamped, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
               local.tm_sec);
      AddIdentifier(&stamped, number, severityLetter);
      stamped.Add(text, static_cast<size_t>(length));
      // A file that cannot be opened is skipped: these messages must get out
      // whatever the state of the file system.
      FILE* file = pkFopen("kvosta.err", "a");
      if (file != nullptr) {
        std::fwrite(stamped.data(), 1, stamped.length(), file);
        pkFclose(file);
      }
    }
  }
  return static_cast<int>(line.length());
}

// ---------------------------------------------------------------------------
// Fatal stops
// ---------------------------------------------------------------------------

void pkAbort(const char* identifier) {
  if (pk::Thrv().shutdown.load() != 0) return;
  pkShowMsg(7824, 'S', 1, "Server operation terminated.\n");
  if (identifier != nullptr) pkShowMsg(7823, 'S', 1, "Internal error %s detected.\n", identifier);
  pk::AbortServer();
}

void pkError() { pkAbort("<FATAL ERROR>"); }

void pkLogicAbort(const char* expression, const char* file, int line, const char* identifier) {
  OUT_DIAG("Run-time assertion failed: \"%s\", Thread %u, File %s, Line %u.~", expression != nullptr ? expression : "",
           static_cast<unsigned>(pkGetThreadId()), file != nullptr ? file : "", static_cast<unsigned>(line));
  pkAbort(identifier);
}

void pkMemoryAbort(const char* objectName, size_t size, const char* file, int line) {
  OUT_DIAG("Insufficient memory available to allocate a \"%s\" object of (%lu) bytes, Thread %u, File %s, Line %u.~",
           objectName != nullptr ? objectName : "", static_cast<unsigned long>(size),
           static_cast<unsigned>(pkGetThreadId()), file != nullptr ? file : "", static_cast<unsigned>(line));
  pkAbort(nullptr);
}

// ---------------------------------------------------------------------------
// Shutdown
// ---------------------------------------------------------------------------

int pkWaitShutdown() {
  PkThreadControl& t = pk::Thrv();
  if (t.initialised.load() == 0 || pkGetThreadId() != 0) {
    pkAbort("<NON-MASTER SHUTDOWN WAIT>");
    return t.exitCode.load();
  }
  sigset_t set;
  sigemptyset(&set);
  for (int signal : SigCatchTable) sigaddset(&set, signal);
  int signal = 0;
  if (sigwait(&set, &signal) != 0) {
    OUT_DIAG("sigwait failed in pkWaitShutdown.~");
    return 1;
  }
  if (signal == SIGABRT) pk::AbortServer();
  {
    std::lock_guard<std::mutex> guard(gStopMutex);
    t.shutdown.store(1);
    if (signal != SIGURG) t.exitCode.store(-2);
  }
  int code = t.exitCode.load();
  TRACE(PK_TRACE_THREAD, "Master thread ended shutdown wait; code=%d.\n", code);
  pk::ShowStopMessages(code);
  return code;
}

int pkShutdown(int code) {
  PkThreadControl& t = pk::Thrv();
  if (t.initialised.load() != 0 && pkGetThreadId() == 0) {
    pkAbort("<MASTER SHUTDOWN REQUEST>");
    return 0;
  }
  TRACE(PK_TRACE_THREAD, "Initiating shutdown processing.\n");
  {
    std::lock_guard<std::mutex> guard(gStopMutex);
    if (t.shutdown.exchange(1) != 0) return 0;
    pkTtyReset(0);
    t.exitCode.store(code);
  }
  TRACE(PK_TRACE_THREAD, "Sending wakeup signal to master thread.\n");
  if (t.initialised.load() == 0 || pthread_kill(t.masterThread, SIGURG) != 0) std::abort();
  return 0;
}

namespace {

pk::OpVector<PsCommVector> gComm;

}  // namespace

PsCommVector psSetCommVector(const PsCommVector* vector) { return gComm.Set(vector); }

int psHalt() {
  PsCommVector v = gComm.Get();
  return v.halt != nullptr ? v.halt() : 0;
}
