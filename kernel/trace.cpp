// The trace facility: the control record (anchor slot 1), naming classes,
// starting and stopping a trace, trace lines and records in pieces, the two
// file writers with their staging and wrap, format mode with its templates,
// and the focus lists. The tables are in kernel/trace_tables.cpp; the design
// (locks, writers, what a failed write leaves) is in kernel/README.md
// ("Trace facility").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/tr.h"
#include "kernel/tr_int.h"

unsigned char* Trace = nullptr;

namespace {

// A trace file named by an administrator: opened without following a
// symbolic link, created readable by the server's user only, and refused
// unless it is a regular file (a device or a directory). `mode` "w" starts it
// empty, "a" appends.
FILE* OpenTraceFile(const char* name, const char* mode) {
  // Regular files only (a device, FIFO or directory is refused without
  // waiting in the open), no final symbolic link followed, new files 0600.
  int flags = O_WRONLY | O_CREAT | (mode[0] == 'w' ? 0 : O_APPEND);
  int fd = -1;
  if (psOpenRegular(name, flags, 0600, &fd) != PS_FILE_OK) return nullptr;
  if (mode[0] == 'w' && ftruncate(fd, 0) != 0) {
    close(fd);
    return nullptr;
  }
  FILE* file = fdopen(fd, mode[0] == 'w' ? "w" : "a");
  if (file == nullptr) close(fd);
  return file;
}

TraceControl* g_control = nullptr;
// What `Trace` points to when the control record could not be had.
unsigned char g_zeroVector[TR_VECTOR_SIZE];
FILE* g_console = nullptr;  // null: standard output
std::atomic<int> g_allocFailAfter{-1};
// Set while this thread holds the trace lock for a TrStart ... TrStop record.
thread_local bool t_recordOpen = false;

// ---------------------------------------------------------------------------
// Memory, messages, console
// ---------------------------------------------------------------------------

void* Alloc(size_t size, const char* file, int line) {
  int left = g_allocFailAfter.load();
  if (left == 0) return nullptr;
  if (left > 0) g_allocFailAfter.store(left - 1);
  return pkAllocTracked(file, line, size);
}
#define TR_ALLOC(size) Alloc((size), __FILE__, __LINE__)

void Free(void* address) {
  if (address != nullptr) PK_FREE(address);
}

char* CopyText(const char* text) {
  size_t length = std::strlen(text);
  char* copy = static_cast<char*>(TR_ALLOC(length + 1));
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

// A message of the facility: to the stream when there is one, else to the
// message output. Messages are never issued while the trace mutex is held:
// the output service traces its console lines (ADDMSG), which takes it.
void Message(OutputStream* stream, int number) {
  if (stream != nullptr) outTextf(stream, number);
  else outMsgf(number);
}
void Message(OutputStream* stream, int number, const char* text) {
  if (stream != nullptr) outTextf(stream, number, text);
  else outMsgf(number, text);
}
void Message(OutputStream* stream, int number, const char* text1, const char* text2) {
  if (stream != nullptr) outTextf(stream, number, text1, text2);
  else outMsgf(number, text1, text2);
}
void NoMemory(OutputStream* stream, const char* file, int line, const char* object, int size) {
  if (stream != nullptr) outTextf(stream, 132, file, line, object, size);
  else outMsgf(132, file, line, object, size);
}

void ConsoleWrite(const char* text) {
  psPuts(text, g_console, 0, 0, 0);
  std::fflush(g_console != nullptr ? g_console : stdout);
}

uint64_t To64(HiLo64 value) { return (static_cast<uint64_t>(value.hi) << 32) | value.lo; }
HiLo64 From64(uint64_t value) {
  return HiLo64{static_cast<uint32_t>(value & 0xFFFFFFFFu), static_cast<uint32_t>(value >> 32)};
}

// ---------------------------------------------------------------------------
// The trace lock (a busy flag under the mutex)
// ---------------------------------------------------------------------------

void LockTrace(TraceControl* c) {
  while (c->traceLockBusy) pkWaitCondition(&c->condition, &c->mutex);
  c->traceLockBusy = 1;
  c->lockOwner = static_cast<int32_t>(gettid());
}

void UnlockTrace(TraceControl* c) {
  pkSignalCondition(&c->condition);
  c->traceLockBusy = 0;
  c->lockOwner = 0;
}

// ---------------------------------------------------------------------------
// The file writers. Both are called with the mutex and the trace lock held;
// they release the mutex around every write to the file. A false result says
// the write failed: the trace has stopped, and the caller, whose locks are as
// before, must not touch the buffers of the trace any more.
// ---------------------------------------------------------------------------

struct Writer {
  FILE** file;
  int32_t* error;
  unsigned char* staging;
  uint32_t* count;
  uint32_t* room;
  bool counted;  // its bytes count towards the wrap limit
};

Writer FirstWriter(TraceControl* c) {
  // In format mode the first file holds the templates: it never wraps, since
  // a rewind would overwrite templates that data lines still refer to.
  return Writer{&c->firstFile, &c->firstFileError, c->firstStaging, &c->firstStagingCount,
                &c->firstStagingRoom, c->formatMode == 0};
}
Writer SecondWriter(TraceControl* c) {
  return Writer{&c->secondFile, &c->secondFileError, c->secondStaging, &c->secondStagingCount,
                &c->secondStagingRoom, true};
}

void EmptyStaging(const Writer& w) {
  *w.count = 0;
  *w.room = TR_STAGING_SIZE;
}

// Stops the trace after a failed write or flush of one file.
void WriteFailed(TraceControl* c, const Writer& w, bool flush, size_t written, size_t requested) {
  *w.error = 1;
  c->active = 0;
  c->toFile = 0;
  std::memset(c->liveVector, 0, sizeof c->liveVector);
  UnlockTrace(c);
  pkReleaseMutex(&c->mutex);
  if (flush) {
    OUT_DIAG("Error flushing trace data-tracing has been turned off. Issue TRACE END and clear possible "
             "space problem before restarting trace.\n");
  } else {
    OUT_DIAG("Error writing trace data-tracing has been turned off. Issue TRACE END and clear possible space "
             "problem before restarting trace, numBytesWritten = %d, numBytesReq = %d\n",
             static_cast<int>(written), static_cast<int>(requested));
  }
  pkAcquireMutex(&c->mutex);
  LockTrace(c);
}

// Writes `a` and then `b` to the writer's file and flushes it, with the
// mutex released. Only while a trace runs.
bool RawWrite(TraceControl* c, const Writer& w, const unsigned char* a, size_t na, const unsigned char* b,
              size_t nb) {
  FILE* file = *w.file;
  if (!c->active || file == nullptr || na + nb == 0) return true;
  pkReleaseMutex(&c->mutex);
  size_t written = std::fwrite(a, 1, na, file);
  if (written == na && nb > 0) written += std::fwrite(b, 1, nb, file);
  const bool shortWrite = written != na + nb;
  const bool flushFailed = !shortWrite && std::fflush(file) != 0;
  pkAcquireMutex(&c->mutex);
  if (shortWrite || flushFailed) {
    WriteFailed(c, w, flushFailed, written, na + nb);
    return false;
  }
  return true;
}

// Writes the staged bytes; the staging is empty afterwards in every case.
bool WriteStaged(TraceControl* c, const Writer& w) {
  if (*w.error) {
    EmptyStaging(w);
    return true;
  }
  const size_t n = *w.count;
  unsigned char bytes[TR_STAGING_SIZE];
  std::memcpy(bytes, w.staging, n);
  EmptyStaging(w);
  return RawWrite(c, w, bytes, n, nullptr, 0);
}

// One piece of trace data for a file: counted against the wrap limit, then
// staged 5 bytes at a time; every full piece of 5 is written and flushed at
// once (whole pieces that follow in the same data go in the same write).
bool Write(TraceControl* c, const Writer& w, const void* data, size_t length) {
  if (*w.error || length == 0) return true;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  if (c->maxSize != 0 && w.counted) {
    uint64_t total = To64(c->bytesWritten) + length;
    c->bytesWritten = From64(total);
    if (total > To64(c->wrapLimit)) {
      if (!WriteStaged(c, w)) return false;
      if (*w.file != nullptr) std::fseek(*w.file, 0, SEEK_SET);
      c->bytesWritten = From64(length);
    }
  }
  size_t at = 0;
  while (at < length) {
    const size_t used = TR_STAGING_SIZE - *w.room;
    const size_t take = std::min<size_t>(*w.room, length - at);
    std::memcpy(w.staging + used, bytes + at, take);
    *w.count += static_cast<uint32_t>(take);
    *w.room -= static_cast<uint32_t>(take);
    at += take;
    if (*w.room == 0) {
      const size_t whole = (length - at) / TR_STAGING_SIZE * TR_STAGING_SIZE;
      unsigned char piece[TR_STAGING_SIZE];
      std::memcpy(piece, w.staging, TR_STAGING_SIZE);
      EmptyStaging(w);
      if (!RawWrite(c, w, piece, TR_STAGING_SIZE, bytes + at, whole)) return false;
      at += whole;
    }
  }
  return true;
}

bool WriteText(TraceControl* c, const Writer& w, const char* text) {
  return Write(c, w, text, std::strlen(text));
}

// Text of a trace to standard output, written with the mutex released.
void WriteConsole(TraceControl* c, const char* text) {
  pkReleaseMutex(&c->mutex);
  ConsoleWrite(text);
  pkAcquireMutex(&c->mutex);
}

// ---------------------------------------------------------------------------
// Releasing what a trace holds (mutex and trace lock held)
// ---------------------------------------------------------------------------

void FreeTemplates(TraceControl* c) {
  if (c->templateTable == nullptr) return;
  for (int i = 0; i < TR_TEMPLATE_BUCKETS; ++i) {
    TemplateEntry* entry = c->templateTable[i];
    while (entry != nullptr) {
      TemplateEntry* next = entry->next;
      Free(entry->fileName);
      Free(entry);
      entry = next;
    }
  }
  Free(c->templateTable);
  c->templateTable = nullptr;
}

void FreeBuffers(TraceControl* c) {
  Free(c->lineBuffer);
  Free(c->templateBuffer);
  Free(c->convertedFormat);
  c->lineBuffer = c->templateBuffer = c->convertedFormat = nullptr;
  FreeTemplates(c);
}

void CloseFiles(TraceControl* c) {
  if (c->firstFile != nullptr) std::fclose(c->firstFile);
  if (c->secondFile != nullptr) std::fclose(c->secondFile);
  c->firstFile = c->secondFile = nullptr;
}

// The maximum size of a trace recorded for the deferred start stays.
void ResetFileState(TraceControl* c) {
  EmptyStaging(FirstWriter(c));
  EmptyStaging(SecondWriter(c));
  if (!c->recorded) {
    c->maxSize = 0;
    c->wrapLimit = HiLo64{0, 0};
  }
  c->bytesWritten = HiLo64{0, 0};
  c->firstFileError = c->secondFileError = 0;
}

// Everything of a trace that is no longer running: its files, buffers,
// templates and name (a name recorded for the deferred start stays).
void ReleaseStoppedTrace(TraceControl* c) {
  CloseFiles(c);
  FreeBuffers(c);
  if (!c->recorded) {
    Free(c->fileName);
    c->fileName = nullptr;
  }
  ResetFileState(c);
  c->toFile = 0;
}

// ---------------------------------------------------------------------------
// Building lines
// ---------------------------------------------------------------------------

// Appends a formatted text at `used` of a buffer of `size` bytes; a text that
// does not fit is cut and still ends with a newline. Returns the new length.
int AppendV(char* buffer, int used, int size, const char* format, va_list args) {
  if (used >= size - 1) return used;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::vsnprintf(buffer + used, static_cast<size_t>(size - used), format, args);
#pragma GCC diagnostic pop
  if (n < 0) {
    buffer[used] = '\0';
    return used;
  }
  if (used + n >= size) {
    buffer[size - 2] = '\n';
    buffer[size - 1] = '\0';
    return size - 1;
  }
  return used + n;
}

int Append(char* buffer, int used, int size, const char* format, ...) __attribute__((format(printf, 4, 5)));
int Append(char* buffer, int used, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = AppendV(buffer, used, size, format, args);
  va_end(args);
  return n;
}

// Time, thread number, source file and line in the form of a trace line.
int LineHeader(char* buffer, const char* file, int line) {
  char time[32];
  pkFmtMsecTime(time);
  return Append(buffer, 0, TR_LINE_BUFFER_SIZE, "%s [%d][%s][%d]: ", time, pkGetThreadId(),
                file != nullptr ? file : "", line);
}

// The header of a record in pieces.
int RecordHeader(char* buffer, const char* file, int line) {
  char time[32];
  pkFmtMsecTime(time);
  return Append(buffer, 0, TR_LINE_BUFFER_SIZE, "%s <%d>%s(%d): ", time, pkGetThreadId(),
                file != nullptr ? file : "", line);
}

bool HasTemplate(TraceControl* c, const char* file, int line) {
  unsigned bucket = static_cast<unsigned>(line) % TR_TEMPLATE_BUCKETS;
  for (TemplateEntry* e = c->templateTable[bucket]; e != nullptr; e = e->next) {
    if (e->line == line && std::strcmp(e->fileName, file) == 0) return true;
  }
  return false;
}

void AddTemplate(TraceControl* c, const char* file, int line) {
  TemplateEntry* entry = static_cast<TemplateEntry*>(TR_ALLOC(sizeof(TemplateEntry)));
  char* name = entry != nullptr ? CopyText(file) : nullptr;
  if (name == nullptr) {
    // Without an entry the template is simply written again next time.
    Free(entry);
    return;
  }
  unsigned bucket = static_cast<unsigned>(line) % TR_TEMPLATE_BUCKETS;
  entry->fileName = name;
  entry->line = line;
  entry->next = c->templateTable[bucket];
  c->templateTable[bucket] = entry;
}

// One trace line, with the mutex and the trace lock held; false when a
// write failed.
bool WriteLine(TraceControl* c, const char* file, int line, const char* format, va_list args) {
  if (file == nullptr) file = "";
  char* buffer = c->lineBuffer;
  int used = LineHeader(buffer, file, line);
  if (!c->toFile) {
    AppendV(buffer, used, TR_LINE_BUFFER_SIZE, format, args);
    WriteConsole(c, buffer);
    return true;
  }
  if (!c->formatMode) {
    used = AppendV(buffer, used, TR_LINE_BUFFER_SIZE, format, args);
    return Write(c, FirstWriter(c), buffer, static_cast<size_t>(used));
  }
  tr::ConvertFormat(format, c->convertedFormat, TR_LINE_BUFFER_SIZE);
  used = AppendV(buffer, used, TR_LINE_BUFFER_SIZE, c->convertedFormat, args);
  if (!HasTemplate(c, file, line)) {
    AddTemplate(c, file, line);
    char* record = c->templateBuffer;
    int n = Append(record, 0, TR_LINE_BUFFER_SIZE, "<TRACETEMPLATE>[%s][%d]%%s <%%s> %%s (%%s):%s", file, line,
                   format);
    if (n > 0 && record[n - 1] != '\n') n = Append(record, n, TR_LINE_BUFFER_SIZE, "\n");
    if (!Write(c, FirstWriter(c), record, static_cast<size_t>(n))) return false;
  }
  return Write(c, SecondWriter(c), buffer, static_cast<size_t>(used));
}

bool WriteLineF(TraceControl* c, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
bool WriteLineF(TraceControl* c, const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = WriteLine(c, file, line, format, args);
  va_end(args);
  return ok;
}

// A piece of a record (TrStart, TrAppend, TrPrintStr), with the mutex and
// the trace lock held; `tag` goes in front of it in format mode.
void WritePiece(TraceControl* c, const char* tag, const char* text) {
  if (!c->toFile) {
    WriteConsole(c, text);
  } else if (!c->formatMode) {
    WriteText(c, FirstWriter(c), text);
  } else if (WriteText(c, SecondWriter(c), tag)) {
    WriteText(c, SecondWriter(c), text);
  }
}

// ---------------------------------------------------------------------------
// Naming classes
// ---------------------------------------------------------------------------

bool Resolve(const char* name, unsigned char* mask, int depth);

bool ResolveAggregate(const TrAggrEntry* table, const char* name, unsigned char* mask, int depth, bool* ok) {
  for (const TrAggrEntry* row = table; row->name != nullptr; ++row) {
    if (std::strcmp(row->name, name) != 0) continue;
    *ok = true;
    const char* p = row->members;
    while (*p != '\0') {
      while (*p == ' ') ++p;
      const char* start = p;
      while (*p != '\0' && *p != ' ') ++p;
      if (p == start) break;
      std::string member(start, p);
      if (!Resolve(member.c_str(), mask, depth + 1)) *ok = false;
    }
    return true;
  }
  return false;
}

bool ResolveClass(const TrClassEntry* table, const char* name, unsigned char* mask) {
  for (const TrClassEntry* row = table; row->name != nullptr; ++row) {
    if (std::strcmp(row->name, name) == 0) {
      mask[row->code] = 1;
      return true;
    }
  }
  return false;
}

// Resolves a name into the mask: an aggregate (all of whose members must
// resolve) of the server, then of the platform, then a class of each.
bool Resolve(const char* name, unsigned char* mask, int depth) {
  if (depth > 4) return false;
  bool ok = false;
  if (ResolveAggregate(AggrTable, name, mask, depth, &ok)) return ok;
  if (ResolveAggregate(HostAggrTable, name, mask, depth, &ok)) return ok;
  return ResolveClass(ClassTable, name, mask) || ResolveClass(HostClassTable, name, mask);
}

int ChangeClasses(OutputStream* stream, const char* name, bool enable) {
  TraceControl* c = g_control;
  unsigned char mask[TR_VECTOR_SIZE] = {};
  const bool all = name == nullptr || name[0] == '\0' || std::strcmp(name, "*") == 0;
  if (!all) {
    size_t length = std::strlen(name);
    bool known = length < TR_NAME_MAX;
    if (known) {
      char upper[TR_NAME_MAX];
      for (size_t i = 0; i <= length; ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
      known = Resolve(upper, mask, 0);
    }
    if (!known) {
      Message(stream, 927, name);
      return TR_RC_UNKNOWN_CLASS;
    }
  }
  if (c == nullptr) return TR_RC_NO_MEMORY;
  pkAcquireMutex(&c->mutex);
  // ENABLE of every class ("*" or no name) changes nothing; DISABLE of every
  // class switches them all off.
  for (int i = 0; i < TR_VECTOR_SIZE; ++i) {
    if (enable) c->enabledVector[i] |= mask[i];
    else if (all || mask[i]) c->enabledVector[i] = 0;
  }
  if (c->active) std::memcpy(c->liveVector, c->enabledVector, TR_VECTOR_SIZE);
  pkReleaseMutex(&c->mutex);
  return TR_RC_OK;
}

// The first name of a code, "UNKNOWN" for a code without one.
const char* ClassName(int code) {
  for (const TrClassEntry* table : {ClassTable, HostClassTable}) {
    for (const TrClassEntry* row = table; row->name != nullptr; ++row) {
      if (row->code == code) return row->name;
    }
  }
  return "UNKNOWN";
}

// Writes a list of names ("  A, B, C") to a stream in texts that the output
// service takes whole.
class NameList {
 public:
  explicit NameList(OutputStream* stream) : stream_(stream) {}
  void add(const char* name) {
    if (text_.size() > 1800) {
      outPrintf(stream_, "%s", text_.c_str());
      text_.clear();
    }
    text_ += count_++ == 0 ? "  " : ", ";
    text_ += name;
  }
  int count() const { return count_; }
  void finish() {
    if (!text_.empty()) outPrintf(stream_, "%s", text_.c_str());
    text_.clear();
  }

 private:
  OutputStream* stream_;
  std::string text_;
  int count_ = 0;
};

// ---------------------------------------------------------------------------
// Focus lists
// ---------------------------------------------------------------------------

TraceFocusList** FocusHead(TraceThreadInfo* info, int kind) {
  switch (kind) {
    case TR_FOCUS_NODENAME: return &info->nodeNames;
    case TR_FOCUS_SESSIONID: return &info->sessionIds;
    case TR_FOCUS_PROCESSNAME: return &info->processNames;
    default: return nullptr;
  }
}

void PrintList(const char* title, const TraceFocusList* list) {
  ConsoleWrite(title);
  for (; list != nullptr; list = list->next) {
    std::string line = std::string(list->name) + "\n";
    ConsoleWrite(line.c_str());
  }
}

void FreeFocusList(TraceFocusList** head) {
  while (*head != nullptr) {
    TraceFocusList* next = (*head)->next;
    Free(*head);
    *head = next;
  }
}

void PrintFocusf(const char* format, const char* name) __attribute__((format(printf, 1, 0)));
void PrintFocusf(const char* format, const char* name) {
  char text[TR_NAME_MAX + 128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(text, sizeof text, format, name);
#pragma GCC diagnostic pop
  ConsoleWrite(text);
}

}  // namespace

// ===========================================================================
// Set-up
// ===========================================================================

int TrInitMem() {
  if (g_control != nullptr) return TR_RC_OK;
  TraceControl* c = static_cast<TraceControl*>(TR_ALLOC(sizeof(TraceControl)));
  if (c == nullptr) {
    Trace = g_zeroVector;
    outMsgf(929);
    return TR_RC_NO_MEMORY;
  }
  std::memset(static_cast<void*>(c), 0, sizeof(TraceControl));
  c->firstStagingRoom = c->secondStagingRoom = TR_STAGING_SIZE;
  pkCreateMutex(&c->mutex);
  pkCreateCondition(&c->condition);
  pkSetAnchor(ANCHOR_TRACE, c);
  g_control = c;
  Trace = c->liveVector;
  return TR_RC_OK;
}

int TrInitThrd() {
  TraceControl* c = g_control;
  if (c == nullptr) return TR_RC_OK;
  pkAcquireMutex(&c->mutex);
  const bool start = !c->threadsReady && c->recorded && c->fileName != nullptr;
  c->threadsReady = 1;
  std::string name = start ? c->fileName : "";
  const int maxSize = static_cast<int>(c->maxSize);
  const int formatMode = c->recordedFormatMode;
  pkReleaseMutex(&c->mutex);
  return start ? TrBegin(nullptr, name.c_str(), maxSize, formatMode) : TR_RC_OK;
}

unsigned char* TrGetTracePtr() { return Trace; }

int TrIsActive() {
  TraceControl* c = g_control;
  if (c == nullptr) return 0;
  pkAcquireMutex(&c->mutex);
  int active = c->active ? 1 : 0;
  pkReleaseMutex(&c->mutex);
  return active;
}

// ===========================================================================
// Starting, stopping, flushing
// ===========================================================================

int TrBegin(OutputStream* stream, const char* fileName, int maxSizeMb, int formatMode) {
  TraceControl* c = g_control;
  if (c == nullptr) {
    Message(stream, 929);
    return TR_RC_NO_MEMORY;
  }
  if (fileName != nullptr && fileName[0] == '\0') fileName = nullptr;
  const uint32_t maxSize = maxSizeMb > 0 ? static_cast<uint32_t>(maxSizeMb) : 0;
  formatMode = formatMode != 0 ? 1 : 0;

  pkAcquireMutex(&c->mutex);
  LockTrace(c);
  auto leave = [c]() {
    UnlockTrace(c);
    pkReleaseMutex(&c->mutex);
  };

  if (c->active) {
    std::string running = c->toFile && c->fileName != nullptr ? c->fileName : "";
    const bool toFile = c->toFile != 0;
    leave();
    if (toFile) Message(stream, 924, running.c_str());
    else Message(stream, 925);
    return TR_RC_ALREADY_ACTIVE;
  }
  // A trace stopped by a failed write leaves its files and buffers behind.
  ReleaseStoppedTrace(c);

  if (!c->threadsReady && fileName != nullptr) {
    // A TRACE line of the option file: the trace starts in TrInitThrd.
    char* copy = CopyText(fileName);
    if (copy == nullptr) {
      leave();
      Message(stream, 929);
      return TR_RC_NO_MEMORY;
    }
    Free(c->fileName);
    c->fileName = copy;
    c->recorded = 1;
    c->maxSize = maxSize;
    c->wrapLimit = From64(static_cast<uint64_t>(maxSize) * 1048576u);
    c->formatMode = formatMode;
    c->recordedFormatMode = formatMode;
    std::memcpy(c->liveVector, c->enabledVector, TR_VECTOR_SIZE);
    leave();
    return TR_RC_OK;
  }

  struct Buffer {
    char** slot;
    const char* name;
  } buffers[] = {{&c->lineBuffer, "dataBuf"}, {&c->templateBuffer, "mydataBuf"}, {&c->convertedFormat, "myfmtStr"}};
  for (const Buffer& b : buffers) {
    *b.slot = static_cast<char*>(TR_ALLOC(TR_LINE_BUFFER_SIZE));
    if (*b.slot == nullptr) {
      FreeBuffers(c);
      leave();
      NoMemory(stream, __FILE__, __LINE__, b.name, TR_LINE_BUFFER_SIZE);
      return TR_RC_NO_MEMORY;
    }
    (*b.slot)[0] = '\0';
  }
  if (formatMode) {
    c->templateTable = static_cast<TemplateEntry**>(TR_ALLOC(sizeof(TemplateEntry*) * TR_TEMPLATE_BUCKETS));
    if (c->templateTable == nullptr) {
      FreeBuffers(c);
      leave();
      NoMemory(stream, __FILE__, __LINE__, "templateTable",
               static_cast<int>(sizeof(TemplateEntry*) * TR_TEMPLATE_BUCKETS));
      return TR_RC_NO_MEMORY;
    }
    for (int i = 0; i < TR_TEMPLATE_BUCKETS; ++i) c->templateTable[i] = nullptr;
  }
  c->formatMode = formatMode;

  std::string started;
  if (fileName != nullptr) {
    c->maxSize = maxSize;
    c->wrapLimit = From64(static_cast<uint64_t>(maxSize) * 1048576u);
    // With a maximum size the files start empty, so that the wrap keeps
    // them within it; without one a new trace appends.
    const char* mode = maxSize != 0 ? "w" : "a";
    const std::string name = fileName;
    const std::string firstName = formatMode ? name + ".template" : name;
    pkReleaseMutex(&c->mutex);
    FILE* first = OpenTraceFile(firstName.c_str(), mode);
    FILE* second = nullptr;
    std::string failed;
    if (first == nullptr) {
      failed = firstName;
    } else if (formatMode) {
      second = OpenTraceFile(name.c_str(), mode);
      if (second == nullptr) failed = name;
    }
    pkAcquireMutex(&c->mutex);
    if (!failed.empty()) {
      if (first != nullptr) std::fclose(first);
      FreeBuffers(c);
      c->recorded = 0;
      Free(c->fileName);
      c->fileName = nullptr;
      ResetFileState(c);
      leave();
      return TrFileFailure(failed.c_str(), stream);
    }
    if (c->fileName == nullptr || std::strcmp(c->fileName, fileName) != 0) {
      char* copy = CopyText(name.c_str());
      if (copy == nullptr) {
        std::fclose(first);
        if (second != nullptr) std::fclose(second);
        FreeBuffers(c);
        leave();
        Message(stream, 929);
        return TR_RC_NO_MEMORY;
      }
      Free(c->fileName);
      c->fileName = copy;
    }
    c->recorded = 0;
    c->firstFile = first;
    c->secondFile = second;
    c->toFile = 1;
    c->firstFileError = c->secondFileError = 0;
    EmptyStaging(FirstWriter(c));
    EmptyStaging(SecondWriter(c));
    c->bytesWritten = HiLo64{0, 0};
    started = c->fileName;
  }
  std::memcpy(c->liveVector, c->enabledVector, TR_VECTOR_SIZE);
  c->active = 1;
  const bool toFile = c->toFile != 0;
  leave();
  if (toFile) Message(stream, 921, started.c_str());
  else Message(stream, 920);
  return TR_RC_OK;
}

int TrFileFailure(const char* fileName, OutputStream* stream) {
  TraceControl* c = g_control;
  if (c != nullptr) {
    pkAcquireMutex(&c->mutex);
    c->active = 0;
    c->toFile = 0;
    c->firstFileError = 1;
    pkReleaseMutex(&c->mutex);
  }
  Message(stream, 928, fileName != nullptr ? fileName : "");
  return TR_RC_FILE_ERROR;
}

int TrEnd(OutputStream* stream) {
  TraceControl* c = g_control;
  if (c == nullptr) {
    Message(stream, 923);
    return TR_RC_NOT_ACTIVE;
  }
  pkAcquireMutex(&c->mutex);
  LockTrace(c);
  if (!c->active) {
    // Also what releases a trace that a failed write stopped.
    ReleaseStoppedTrace(c);
    UnlockTrace(c);
    pkReleaseMutex(&c->mutex);
    Message(stream, 923);
    return TR_RC_NOT_ACTIVE;
  }
  std::memset(c->liveVector, 0, sizeof c->liveVector);
  if (c->toFile) {
    bool ok = WriteLineF(c, __FILE__, __LINE__, "========================= ENDOFTRACE =======================\n");
    if (ok) ok = WriteStaged(c, FirstWriter(c));
    if (ok && c->formatMode) ok = WriteStaged(c, SecondWriter(c));
    if (!ok && c->active) {
      // The write failed and released the locks for its diagnostic, and
      // another thread began a new trace meanwhile: that one stays.
      UnlockTrace(c);
      pkReleaseMutex(&c->mutex);
      Message(stream, 922);
      return TR_RC_OK;
    }
  }
  c->recorded = 0;
  ReleaseStoppedTrace(c);
  c->active = 0;
  c->toFile = 0;
  UnlockTrace(c);
  pkReleaseMutex(&c->mutex);
  Message(stream, 922);
  return TR_RC_OK;
}

int TrFlush(OutputStream* stream) {
  TraceControl* c = g_control;
  if (c != nullptr) {
    pkAcquireMutex(&c->mutex);
    if (c->active) {
      if (c->toFile) {
        LockTrace(c);
        if (WriteStaged(c, FirstWriter(c)) && c->formatMode) WriteStaged(c, SecondWriter(c));
        UnlockTrace(c);
      }
      pkReleaseMutex(&c->mutex);
      return TR_RC_OK;
    }
    pkReleaseMutex(&c->mutex);
  }
  Message(stream, 923);
  return TR_RC_NOT_ACTIVE;
}

// ===========================================================================
// Query and list
// ===========================================================================

int TrQuery(OutputStream* stream) {
  TraceControl* c = g_control;
  unsigned char enabled[TR_VECTOR_SIZE] = {};
  bool active = false, toFile = false;
  std::string fileName;
  uint32_t maxSize = 0;
  if (c != nullptr) {
    pkAcquireMutex(&c->mutex);
    std::memcpy(enabled, c->enabledVector, sizeof enabled);
    active = c->active != 0;
    toFile = c->toFile != 0;
    if (c->fileName != nullptr) fileName = c->fileName;
    maxSize = c->maxSize;
    pkReleaseMutex(&c->mutex);
  }
  if (stream != nullptr) {
    outTextf(stream, 933);
    NameList names(stream);
    for (int code = 0; code < TR_VECTOR_SIZE; ++code) {
      if (enabled[code]) names.add(ClassName(code));
    }
    names.finish();
    if (names.count() == 0) outPrintf(stream, "** None **~~");
    else outPrintf(stream, "~~");
  }
  if (active && toFile) {
    std::string size = maxSize != 0 ? "maxSize=" + std::to_string(maxSize) : "";
    Message(stream, 932, fileName.c_str(), size.c_str());
  } else if (active) {
    Message(stream, 931);
  } else {
    Message(stream, 930);
  }
  return TR_RC_OK;
}

int TrList(OutputStream* stream) {
  if (stream == nullptr) return TR_RC_OK;
  outPrintf(stream, "~");
  outTextf(stream, 934);
  NameList aggregates(stream);
  for (const TrAggrEntry* table : {AggrTable, HostAggrTable}) {
    for (const TrAggrEntry* row = table; row->name != nullptr; ++row) aggregates.add(row->name);
  }
  aggregates.finish();
  outPrintf(stream, "~~");
  outTextf(stream, 935);
  NameList classes(stream);
  for (const TrClassEntry* table : {ClassTable, HostClassTable}) {
    for (const TrClassEntry* row = table; row->name != nullptr; ++row) classes.add(row->name);
  }
  classes.finish();
  outPrintf(stream, "~~");
  return TR_RC_OK;
}

int TrEnable(OutputStream* stream, const char* name) { return ChangeClasses(stream, name, true); }
int TrDisable(OutputStream* stream, const char* name) { return ChangeClasses(stream, name, false); }

// ===========================================================================
// Trace lines and records
// ===========================================================================

void TrPrintf(const char* file, int line, const char* format, ...) {
  TraceControl* c = g_control;
  // A line inside this thread's own record would wait for the trace lock
  // that the thread holds: it is dropped.
  if (c == nullptr || format == nullptr || t_recordOpen) return;
  pkAcquireMutex(&c->mutex);
  if (c->active) {
    LockTrace(c);
    if (c->active) {
      va_list args;
      va_start(args, format);
      WriteLine(c, file, line, format, args);
      va_end(args);
    }
    UnlockTrace(c);
  }
  pkReleaseMutex(&c->mutex);
}

void TrStart(const char* file, int line) {
  TraceControl* c = g_control;
  if (c == nullptr || t_recordOpen) return;
  pkAcquireMutex(&c->mutex);
  if (c->active) {
    LockTrace(c);
    if (c->active) {
      t_recordOpen = true;
      char header[TR_LINE_BUFFER_SIZE];
      RecordHeader(header, file, line);
      WritePiece(c, "<trstar>", header);
    } else {
      UnlockTrace(c);
    }
  }
  pkReleaseMutex(&c->mutex);
}

void TrAppend(const char* format, ...) {
  TraceControl* c = g_control;
  if (c == nullptr || !t_recordOpen || format == nullptr) return;
  // This thread holds the trace lock: nobody else uses the line buffer, nor
  // starts or ends a trace, until its TrStop.
  pkAcquireMutex(&c->mutex);
  char* buffer = c->active ? c->lineBuffer : nullptr;
  pkReleaseMutex(&c->mutex);
  if (buffer == nullptr) return;
  va_list args;
  va_start(args, format);
  AppendV(buffer, 0, TR_LINE_BUFFER_SIZE, format, args);
  va_end(args);
  pkAcquireMutex(&c->mutex);
  if (c->active) WritePiece(c, "<trapnd>", buffer);
  pkReleaseMutex(&c->mutex);
}

void TrPrintStr(const void* bytes, int length, int type) {
  TraceControl* c = g_control;
  if (c == nullptr || !t_recordOpen || length < 0 || (bytes == nullptr && length > 0)) return;
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  std::string text;
  char hex[4];
  switch (type) {
    case TR_STR_EBCDIC:
    case TR_STR_SIGNED:
    case TR_STR_UNSIGNED:
      for (int i = 0; i < length; ++i) {
        unsigned char ch = type == TR_STR_EBCDIC ? EbcdicToAscii[p[i]] : p[i];
        text += ch < 0x80 && std::isprint(ch) ? static_cast<char>(ch) : '.';
      }
      break;
    case TR_STR_HEX:
    case TR_STR_HEXGROUPS:
      for (int i = 0; i < length; ++i) {
        if (type == TR_STR_HEXGROUPS && i > 0 && i % 4 == 0) text += ' ';
        std::snprintf(hex, sizeof hex, "%.2X", p[i]);
        text += hex;
        if (type == TR_STR_HEXGROUPS && (i + 1) % 32 == 0) text += '\n';
      }
      break;
    case TR_STR_SECRET:
      text = "<secret of " + std::to_string(length) + " bytes>";
      break;
    default:
      return;
  }
  // Written in pieces of at most TR_PRINTSTR_BUFFER - 1 bytes.
  for (size_t at = 0; at < text.size(); at += TR_PRINTSTR_BUFFER - 1) {
    std::string piece = text.substr(at, TR_PRINTSTR_BUFFER - 1);
    pkAcquireMutex(&c->mutex);
    if (c->active) WritePiece(c, "<trpstr>", piece.c_str());
    pkReleaseMutex(&c->mutex);
  }
}

void TrStop() {
  TraceControl* c = g_control;
  if (c == nullptr || !t_recordOpen) return;
  pkAcquireMutex(&c->mutex);
  if (c->active && c->toFile && c->formatMode) WriteText(c, SecondWriter(c), "<trstop>\n");
  UnlockTrace(c);
  t_recordOpen = false;
  pkReleaseMutex(&c->mutex);
}

void TrDumpHex(const char* file, int line, const void* buffer, int size) {
  if (g_control == nullptr || size < 0 || (buffer == nullptr && size > 0)) return;
  // Inside a record of its own the dump joins it.
  const bool own = !t_recordOpen;
  if (own) {
    TrStart(file, line);
    if (!t_recordOpen) return;
  }
  TrAppend("tracing %d bytes from buffer(%p)\n", size, buffer);
  const unsigned char* p = static_cast<const unsigned char*>(buffer);
  for (int at = 0; at < size; at += 32) {
    std::string text;
    char hex[4];
    for (int i = at; i < size && i < at + 32; ++i) {
      if (i > at && (i - at) % 4 == 0) text += ' ';
      std::snprintf(hex, sizeof hex, "%2.2x", p[i]);
      text += hex;
    }
    TrAppend(" %s\n", text.c_str());
  }
  if (own) TrStop();
}

// ===========================================================================
// Focus lists
// ===========================================================================

void TrSetFocusKind(int kind) {
  TraceControl* c = g_control;
  if (c == nullptr || kind < TR_FOCUS_NONE || kind > TR_FOCUS_PROCESSNAME) return;
  pkAcquireMutex(&c->mutex);
  c->focusKind = kind;
  pkReleaseMutex(&c->mutex);
}

int TrGetFocusKind() {
  TraceControl* c = g_control;
  if (c == nullptr) return TR_FOCUS_NONE;
  pkAcquireMutex(&c->mutex);
  int kind = c->focusKind;
  pkReleaseMutex(&c->mutex);
  return kind;
}

int TrFocus(const char* name) {
  TraceControl* c = g_control;
  if (c == nullptr) return TR_RC_NO_MEMORY;
  if (name == nullptr) name = "";
  char cut[TR_NAME_MAX];
  std::snprintf(cut, sizeof cut, "%s", name);
  pkAcquireMutex(&c->mutex);
  if (c->focusKind < TR_FOCUS_NODENAME || c->focusKind > TR_FOCUS_PROCESSNAME) {
    pkReleaseMutex(&c->mutex);
    return TR_RC_UNKNOWN_CLASS;
  }
  if (c->focusLists == nullptr) {
    c->focusLists = static_cast<TraceThreadInfo*>(TR_ALLOC(sizeof(TraceThreadInfo)));
    if (c->focusLists == nullptr) {
      pkReleaseMutex(&c->mutex);
      NoMemory(nullptr, __FILE__, __LINE__, "TraceThreadInfo", static_cast<int>(sizeof(TraceThreadInfo)));
      return TR_RC_NO_MEMORY;
    }
    std::memset(static_cast<void*>(c->focusLists), 0, sizeof(TraceThreadInfo));
  }
  TraceFocusList** head = FocusHead(c->focusLists, c->focusKind);
  for (TraceFocusList* e = *head; e != nullptr; e = e->next) {
    if (std::strcmp(e->name, cut) == 0) {
      pkReleaseMutex(&c->mutex);
      ConsoleWrite("Error message: Trace Focus is already in progress\n");
      return TR_RC_ALREADY_ACTIVE;
    }
  }
  TraceFocusList* entry = static_cast<TraceFocusList*>(TR_ALLOC(sizeof(TraceFocusList)));
  if (entry == nullptr) {
    pkReleaseMutex(&c->mutex);
    NoMemory(nullptr, __FILE__, __LINE__, "TraceFocusList", static_cast<int>(sizeof(TraceFocusList)));
    return TR_RC_NO_MEMORY;
  }
  std::memcpy(entry->name, cut, sizeof cut);
  entry->threadNumber = pkGetThreadId();
  if (*head == nullptr || std::strcmp(cut, (*head)->name) < 0) {
    entry->next = *head;
    *head = entry;
  } else {
    TraceFocusList* after = *head;
    while (after->next != nullptr && std::strcmp(after->next->name, cut) < 0) after = after->next;
    entry->next = after->next;
    after->next = entry;
    PrintList("prolist\n", c->focusLists->processNames);
    PrintList("nnlist\n", c->focusLists->nodeNames);
    PrintList("slist\n", c->focusLists->sessionIds);
  }
  pkReleaseMutex(&c->mutex);
  return TR_RC_OK;
}

int TrFocusEnd(const char* name) {
  TraceControl* c = g_control;
  if (c == nullptr) return TR_RC_NOT_ACTIVE;
  if (name == nullptr) name = "";
  char cut[TR_NAME_MAX];
  std::snprintf(cut, sizeof cut, "%s", name);
  pkAcquireMutex(&c->mutex);
  const int kind = c->focusKind;
  TraceFocusList** head = c->focusLists != nullptr ? FocusHead(c->focusLists, kind) : nullptr;
  int rc = TR_RC_NOT_ACTIVE;
  if (head == nullptr) {
    ConsoleWrite("Error message: No trace focus is in progress\n");
  } else if (*head == nullptr) {
    ConsoleWrite(kind == TR_FOCUS_NODENAME ? "There is no Trace FocusEnd traceForNode going on right now\n"
                 : kind == TR_FOCUS_PROCESSNAME
                     ? "There is no Trace FocusEnd traceForProcess going on right now\n"
                     : "There is no Trace FocusEnd traceForSession going on right now\n");
  } else {
    const int order = std::strcmp(cut, (*head)->name);
    if (order == 0) {
      TraceFocusList* first = *head;
      *head = first->next;
      Free(first);
      rc = TR_RC_OK;
    } else if (order < 0) {
      PrintFocusf(kind == TR_FOCUS_NODENAME      ? "Error Message: NODENAME=%s not found\n"
                  : kind == TR_FOCUS_PROCESSNAME ? "Error Message: PROCESSNAME=%s not found\n"
                                                 : "Error Message: SESSIONID=%s not found\n",
                  name);
    } else {
      TraceFocusList* before = *head;
      while (before->next != nullptr && std::strcmp(before->next->name, cut) != 0) before = before->next;
      if (before->next != nullptr) {
        TraceFocusList* found = before->next;
        before->next = found->next;
        Free(found);
        PrintList("nnlist\n", c->focusLists->nodeNames);
        rc = TR_RC_OK;
      } else {
        PrintFocusf("Error Message: %s not found in trace focus\n", name);
      }
    }
  }
  pkReleaseMutex(&c->mutex);
  return rc;
}

void TrFocusEndAll() {
  TraceControl* c = g_control;
  if (c == nullptr) return;
  pkAcquireMutex(&c->mutex);
  if (c->focusLists != nullptr) {
    FreeFocusList(&c->focusLists->nodeNames);
    FreeFocusList(&c->focusLists->sessionIds);
    FreeFocusList(&c->focusLists->processNames);
  }
  c->focusKind = TR_FOCUS_NONE;
  pkReleaseMutex(&c->mutex);
}

// ===========================================================================
// Internals shared with the tests
// ===========================================================================

namespace tr {

TraceControl* Control() { return g_control; }

namespace {

bool IsSeparator(const char* p) {
  switch (*p) {
    case ',': case ' ': case '(': case ')': case '\'': case '"': case '\n': case '\0':
      return true;
    case '.':
      return p[1] == ' ' || p[1] == '\n' || p[1] == '\0';
    default:
      return false;
  }
}

// Copies one whole conversion ("%" to its letter) so that the converted
// format consumes the caller's arguments exactly as the caller's format
// does. A "%" without a conversion letter becomes "%%", which consumes none.
const char* CopyConversion(const char* p, std::string& out) {
  const char* start = p++;
  while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr) ++p;
  if (*p == '*') ++p;
  else while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
  if (*p == '.') {
    ++p;
    if (*p == '*') ++p;
    else while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
  }
  while (*p != '\0' && std::strchr("hlLqjzt", *p) != nullptr) ++p;
  if (*p != '\0' && (std::isalpha(static_cast<unsigned char>(*p)) || *p == '%')) {
    ++p;
    out.append(start, p);
  } else {
    out += "%%";
    p = start + 1;
  }
  return p;
}

}  // namespace

int ConvertFormat(const char* format, char* out, int size) {
  if (out == nullptr || size <= 0) return 0;
  std::string converted;
  const char* p = format != nullptr ? format : "";
  while (*p != '\0') {
    if (*p != '%') {
      ++p;
      continue;
    }
    std::string group = "[";
    while (*p != '\0') {
      if (*p == '%') {
        p = CopyConversion(p, group);
      } else if (IsSeparator(p)) {
        break;
      } else {
        group += *p++;
      }
    }
    group += ']';
    // Only whole groups: a conversion cut in two could not be formatted.
    if (converted.size() + group.size() + 1 >= static_cast<size_t>(size)) break;
    converted += group;
  }
  if (converted.size() + 1 >= static_cast<size_t>(size)) converted.clear();
  converted += '\n';
  std::memcpy(out, converted.c_str(), converted.size() + 1);
  return static_cast<int>(converted.size());
}

void ResetForTest(bool threadsReady) {
  TraceControl* c = g_control;
  if (c == nullptr) return;
  pkAcquireMutex(&c->mutex);
  LockTrace(c);
  c->recorded = 0;
  ReleaseStoppedTrace(c);
  c->active = 0;
  std::memset(c->liveVector, 0, sizeof c->liveVector);
  std::memset(c->enabledVector, 0, sizeof c->enabledVector);
  c->formatMode = 0;
  if (c->focusLists != nullptr) {
    FreeFocusList(&c->focusLists->nodeNames);
    FreeFocusList(&c->focusLists->sessionIds);
    FreeFocusList(&c->focusLists->processNames);
    Free(c->focusLists);
    c->focusLists = nullptr;
  }
  c->focusKind = TR_FOCUS_NONE;
  c->threadsReady = threadsReady ? 1 : 0;
  UnlockTrace(c);
  pkReleaseMutex(&c->mutex);
}

void TermForTest() {
  TraceControl* c = g_control;
  if (c != nullptr) {
    ResetForTest(false);
    pkDestroyCondition(&c->condition);
    pkDestroyMutex(&c->mutex);
    if (pkGetAnchor(ANCHOR_TRACE) == c) pkSetAnchor(ANCHOR_TRACE, nullptr);
    g_control = nullptr;
    Free(c);
  }
  Trace = nullptr;
}

void SetConsoleForTest(FILE* file) { g_console = file; }

void SetAllocFailAfterForTest(int count) { g_allocFailAfter.store(count); }

}  // namespace tr
