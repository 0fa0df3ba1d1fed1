// The event receivers that run a thread of their own: psReceiverInit, the
// receiver thread that turns the output service's records into external
// event records, and the FILE, FILETEXT and USEREXIT receivers.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "contract/el.h"
#include "contract/snmp.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "server/event_log.h"

namespace {

constexpr int kEventLogEnded = 1822;
constexpr int kEventLogEndedAll = 1823;
constexpr int kStreamKinds = 0x90;  // console records and events
constexpr int kMessageHeader = 12;  // after the kind byte
constexpr int kEventHeader = OUT_EVENT_HEADER - 1;
// One term for each of the ten offset and length pairs of an event block, 4212 bytes in all.
// ReadEvent refuses a larger total, and the receiver thread reuses the buffer to skip free text.
constexpr int kEventDataMax = 512 + 64 + 64 + 16 + 64 + 32 + 30 + 30 + 1400 + 2000;
constexpr int kApplServer = 4;  // the server's own event for the event server

// Allocated by elBeginReceiverThread and handed to the new thread, which frees it. The starter may
// not touch it once the thread has begun.
struct ElRecvThreadInfo {
  int32_t receiver;
  ElDeliveryRtn deliver;
  ElCancelRtn cancel;
  OutputStream* stream;
};

// Which receivers have a thread, so that a receiver is not started twice
// while its last thread is still ending and tests can wait for the end.
struct Running {
  // Guards the three arrays below.
  MutexHandle mutex;
  // One condition serves both the waits for a thread's end and the waits for a wake, for all
  // receivers. It is therefore broadcast, and each waiter tests its own state again.
  ConditionHandle ended;
  int count[RECEIVER_COUNT];
  OutputStream* stream[RECEIVER_COUNT];  // the running thread's, until it closes it
  bool woken[RECEIVER_COUNT];            // asked to end since its thread began
};

Running& Threads() {
  // Built once, at first use; the language makes this initialisation thread-safe. The object is
  // not deleted, so a receiver thread that is still ending at process exit finds its mutex.
  static Running* running = [] {
    auto* r = new Running{};
    pkCreateMutex(&r->mutex);
    pkCreateCondition(&r->ended);
    return r;
  }();
  return *running;
}

void MarkRunning(int receiver, int delta) {
  Running& r = Threads();
  pkAcquireMutex(&r.mutex);
  r.count[receiver] += delta;
  // Just a lowered count can satisfy elWaitReceiverEnded, so a start wakes nobody.
  if (delta < 0) pkBroadcastCondition(&r.ended);
  pkReleaseMutex(&r.mutex);
}

// Process-wide handles of the receivers, one per kind.
FILE* gFileExit = nullptr;
FILE* gFileTextExit = nullptr;
// Both are set before the USEREXIT thread starts and cleared together by UserExitCanc; the entry
// is valid only while the module is loaded.
void* gUserExitModule = nullptr;
ElUserExitRtn gUserExitEntry = nullptr;

// memcpy, because a field's address in a byte record need not be aligned. The values keep the
// host's byte order, so a record is to be read on a machine of the same order.
void PutHost16(unsigned char* at, int16_t value) { std::memcpy(at, &value, sizeof value); }
void PutHost32(unsigned char* at, int32_t value) { std::memcpy(at, &value, sizeof value); }
int16_t GetHost16(const unsigned char* at) {
  int16_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}
int32_t GetHost32(const unsigned char* at) {
  int32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// A string field: at most size - 1 characters, NUL-terminated, zero-filled.
void PutText(unsigned char* at, const char* text, size_t size) {
  std::memset(at, 0, size);
  size_t n = strnlen(text, size - 1);
  std::memcpy(at, text, n);
}
// The counterpart of PutText. Bytes behind the NUL are left as they were, so the target should be
// zeroed beforehand.
void GetText(const unsigned char* at, char* text, size_t size) {
  size_t n = strnlen(reinterpret_cast<const char*>(at), size - 1);
  std::memcpy(text, at, n);
  text[n] = '\0';
}

// The data need not end in a NUL. A negative length gives an empty field, and 80 bytes for a field
// of 65 keep the first 64.
void CopyPiece(char* field, size_t size, const unsigned char* data, int length) {
  size_t n = length < 0 ? 0 : static_cast<size_t>(length);
  if (n > size - 1) n = size - 1;
  std::memcpy(field, data, n);
  field[n] = '\0';
}

// The console text puts the message between double quotes, so a double quote inside it would end
// the slot early.
void QuotesToApostrophes(char* text) {
  for (char* p = text; *p != '\0'; ++p)
    if (*p == '"') *p = '\'';
}

// The date is a two-byte year followed by one byte each for month, day, hour, minute and second.
// The year is kept as an offset from 1900 in one byte: 2024 becomes 124, an earlier year than 1900
// becomes 0, and 2155 is the last that fits.
void SetTimeStamp(ExternalEvent* e, const unsigned char* date) {
  int year = static_cast<int>(GetTwo(date));
  e->timeStamp[0] = static_cast<uint8_t>(year >= 1900 ? year - 1900 : 0);
  for (int i = 1; i < 6; ++i) e->timeStamp[i] = date[1 + i];
}

void TraceEvent(const char* name, const ExternalEvent* e) {
  TRACE(TR_EXTERNAL,
        "Receiver(%s), eventNum(%d), sevCode(%d), applType(%d), sessId(%d), version(%d), eventType(%d), "
        "timeStamp(%02d%02d%02d-%02d%02d%02d), serverName(%s), nodeName(%s), commMethod(%s), ownerName(%s), "
        "hlAddress(%s), llAddress(%s), schedName(%s), domainName(%s), event(%s), numInserts(%d), "
        "totInsertsLen(%d), inserts(%s)\n",
        name, e->eventNum, e->sevCode, e->applType, e->sessId, e->version, e->eventType, e->timeStamp[0] % 100,
        e->timeStamp[1], e->timeStamp[2], e->timeStamp[3], e->timeStamp[4], e->timeStamp[5], e->serverName,
        e->nodeName, e->commMethod, e->ownerName, e->hlAddress, e->llAddress, e->schedName, e->domainName,
        e->event, e->numInserts, e->totInsertsLen, "");
}

// What ends a receiver: its own 1822 (the seventh word of the AMENG text
// names the receiver), any 1822 once its own flag is clear, a 1823.
enum class Verdict { Deliver, DeliverAndEnd, Drop };

// Decides from the event alone and from the receiver's active flag. DeliverAndEnd lets the
// receiver see the message that ends it.
Verdict Judge(int receiver, const ExternalEvent* e) {
  // Only this server's own messages can end a receiver; a client event with the same number is
  // delivered like any other.
  if (e->eventType != 3) return Verdict::Deliver;
  if (e->eventNum == kEventLogEndedAll) return Verdict::DeliverAndEnd;
  if (e->eventNum != kEventLogEnded) return Verdict::Deliver;
  char named[65] = "";
  char word[65] = "";
  // Six words are skipped and the next two kept; skipped words do not count in the result, hence
  // 2. In "a b c d e f FILE receiver." the name is FILE, and comparing eight characters lets the
  // full stop pass.
  bool parsed = std::sscanf(e->event, "%*s %*s %*s %*s %*s %*s %64s %64s", named, word) == 2 &&
                std::strncmp(word, "receiver", 8) == 0;
  if (parsed && std::strcmp(named, GetReceiverName(receiver)) == 0) return Verdict::DeliverAndEnd;
  // An end message for another receiver, or one that cannot be read, does not concern a receiver
  // that is still active.
  if (elReceiverActive(receiver)) return Verdict::Drop;
  // This receiver was ended: a text that names another receiver is not
  // delivered; one that names none (another language) is taken as its own.
  bool other = parsed && (FindReceiver(named) >= 0 || std::strcmp(named, "ADMIN") == 0);
  return other ? Verdict::Drop : Verdict::DeliverAndEnd;
}

// Reads a kind-3 message record (after its kind byte) into the record: 0,
// or -1 when the stream failed.
int ReadMessage(OutputStream* stream, ExternalEvent* e) {
  unsigned char head[kMessageHeader];
  // The header holds the date in bytes 0 to 6, the message number at 7, the severity at 9 and the
  // text length at 10.
  if (outGetNext(stream, head, kMessageHeader) != 0) return -1;
  int length = static_cast<int>(GetTwo(head + 10));
  unsigned char text[OUT_MAX_MESSAGE];
  int kept = length < OUT_MAX_MESSAGE ? length : OUT_MAX_MESSAGE;
  if (kept > 0 && outGetNext(stream, text, kept) != 0) return -1;
  for (int rest = length - kept; rest > 0;) {
    int n = rest < OUT_MAX_MESSAGE ? rest : OUT_MAX_MESSAGE;
    if (outGetNext(stream, text + 0, n) != 0) return -1;
    rest -= n;
  }
  // The record is reused from event to event, so it is cleared; the client fields have no source
  // here and stay empty.
  std::memset(e, 0, sizeof(*e));
  e->eventType = 3;
  e->version = 2;
  e->eventNum = static_cast<int32_t>(GetTwo(head + 7));
  e->sevCode = head[9];
  SetTimeStamp(e, head);
  // The message was issued by this server, so the name comes from the server itself and not from
  // the stream.
  char server[128] = "";
  admGetServerName(server);
  CopyPiece(e->serverName, sizeof e->serverName, reinterpret_cast<const unsigned char*>(server),
            static_cast<int>(strnlen(server, sizeof server)));
  CopyPiece(e->event, sizeof e->event, text, kept);
  QuotesToApostrophes(e->event);
  return 0;
}

// Reads a kind-5 event block (after its kind byte): 1 when it is delivered,
// 0 when it is read and dropped, -1 when the stream failed or the block is
// malformed.
int ReadEvent(OutputStream* stream, ExternalEvent* e, unsigned char* data) {
  unsigned char head[kEventHeader];
  if (outGetNext(stream, head, kEventHeader) != 0) return -1;
  int total = 0;
  // The pairs start at byte 17, four bytes each with the offset first. The sum of the ten lengths
  // is the size of the body that follows the header.
  for (int pair = 0; pair < 10; ++pair) total += static_cast<int>(GetTwo(head + 17 + pair * 4 + 2));
  // Tested before the read, which would otherwise run past the buffer.
  if (total > kEventDataMax) return -1;
  if (total > 0 && outGetNext(stream, data, total) != 0) return -1;
  int applType = head[3];
  // Dropped only after its body has been read, so that the stream stands at the next kind byte.
  if (applType == kApplServer) return 0;
  auto piece = [&](int pair, char* field, size_t size) {
    int offset = static_cast<int>(GetTwo(head + 17 + (pair - 1) * 4));
    int length = static_cast<int>(GetTwo(head + 17 + (pair - 1) * 4 + 2));
    // A field that reaches past the body is shortened. With 100 bytes, offset 90 and length 20
    // keep 10 bytes, and offset 120 gives an empty field.
    if (offset + length > total) length = offset < total ? total - offset : 0;
    CopyPiece(field, size, data + (offset < total ? offset : 0), length);
  };
  std::memset(e, 0, sizeof(*e));
  e->eventType = 5;
  e->version = 2;
  e->eventNum = static_cast<int32_t>(GetTwo(head + 0));
  e->sevCode = head[2];
  e->applType = static_cast<int16_t>(applType);
  e->sessId = static_cast<int32_t>(GetFour(head + 4));
  SetTimeStamp(e, head + 10);
  piece(1, e->serverName, sizeof e->serverName);
  piece(2, e->nodeName, sizeof e->nodeName);
  piece(3, e->ownerName, sizeof e->ownerName);
  piece(4, e->commMethod, sizeof e->commMethod);
  piece(5, e->hlAddress, sizeof e->hlAddress);
  piece(6, e->llAddress, sizeof e->llAddress);
  piece(7, e->schedName, sizeof e->schedName);
  piece(8, e->domainName, sizeof e->domainName);
  // The tenth pair is read with the body but not copied, so numInserts and totInsertsLen stay 0.
  piece(9, e->event, sizeof e->event);
  QuotesToApostrophes(e->event);
  return 1;
}

// Reads records until one ends the receiver or the stream fails, delivers the events, then runs
// the cancel function and closes the stream. The result is 10 after a stream error and 0
// otherwise.
int ElReceiverThread(void* argument) {
  auto* info = static_cast<ElRecvThreadInfo*>(argument);
  const int receiver = info->receiver;
  ElDeliveryRtn deliver = info->deliver;
  ElCancelRtn cancel = info->cancel;
  OutputStream* stream = info->stream;
  // The values are in locals now, and this thread owns the block.
  PK_FREE(info);
  const char* name = GetReceiverName(receiver);

  ExternalEvent* event = nullptr;
  auto* data = static_cast<unsigned char*>(PK_ALLOC(kEventDataMax));
  int result = 0;
  // Without the buffer the loop is skipped, but the cleanup below still runs, so the count and the
  // stream are not left behind.
  bool running = data != nullptr;
  if (!running) outMsgf(132, __FILE__, __LINE__, "External Event Buffer", kEventDataMax);
  while (running) {
    unsigned char kind = 0;
    if (outGetNext(stream, &kind, 1) != 0) {
      OUT_DIAG("Receiver %s:  Steam canceled.~", name);
      result = 10;
      break;
    }
    int rc = 0;
    switch (kind) {
      case OUT_REC_TEXT: {
        // A free text: read past it; it is not an event.
        unsigned char length[2];
        rc = outGetNext(stream, length, 2) == 0 ? 0 : -1;
        int n = rc == 0 ? static_cast<int>(GetTwo(length)) : 0;
        // The text may be longer than the buffer, so it is read in pieces until its whole length
        // is consumed; otherwise its bytes would be taken for kind bytes.
        while (rc == 0 && n > 0) {
          int chunk = n < kEventDataMax ? n : kEventDataMax;
          rc = outGetNext(stream, data, chunk) == 0 ? 0 : -1;
          n -= chunk;
        }
        if (rc != 0) {
          OUT_DIAG("Receiver %s:  Error reading from stream.~", name);
          result = 10;
          running = false;
        }
        continue;
      }
      case OUT_REC_MESSAGE:
      case OUT_REC_EVENT:
        break;
      case OUT_REC_TABLE:
      case OUT_REC_PROMPT:
        OUT_DIAG("Receiver %s:  Unexpected message type %.2X.~", name, kind);
        continue;
      case OUT_REC_END: {
        unsigned char rest[6];
        outGetNext(stream, rest, 6);
        running = false;
        continue;
      }
      default:
        OUT_DIAG("Receiver %s:  Error reading from stream.~", name);
        result = 10;
        running = false;
        continue;
    }
    // Allocated with the first message or event and reused for the rest. Both readers clear it
    // before they fill it.
    if (event == nullptr) {
      event = static_cast<ExternalEvent*>(PK_ALLOC(sizeof(ExternalEvent)));
      if (event == nullptr) {
        outMsgf(132, __FILE__, __LINE__, "External Event Buffer", EL_EXTERNAL_EVENT_SIZE);
        break;
      }
    }
    // ReadMessage knows no dropped records, so its 0 is mapped to the 1 that ReadEvent gives for a
    // record to deliver.
    rc = kind == OUT_REC_MESSAGE ? (ReadMessage(stream, event) == 0 ? 1 : -1) : ReadEvent(stream, event, data);
    if (rc < 0) {
      OUT_DIAG("Receiver %s:  Error reading from stream.~", name);
      result = 10;
      break;
    }
    if (rc == 0) continue;
    Verdict verdict = Judge(receiver, event);
    if (verdict == Verdict::Drop) continue;
    TraceEvent(name, event);
    deliver(event);
    TRACE(TR_EXTERNAL, "Receiver(%s) eventNum(%d) return.\n", name, event->eventNum);
    // The deliver call comes first, so the end message is the last event the receiver gets.
    if (verdict == Verdict::DeliverAndEnd) break;
  }
  // The cancel function also runs after a stream failure, so that no file
  // or module stays open behind a receiver that has ended.
  if (cancel != nullptr) cancel();
  if (event != nullptr) PK_FREE(event);
  if (data != nullptr) PK_FREE(data);
  Running& threads = Threads();
  // The pointer is withdrawn under the mutex before the stream is closed, so elWakeReceiver, which
  // flushes under the same mutex, cannot reach a closed stream.
  pkAcquireMutex(&threads.mutex);
  if (threads.stream[receiver] == stream) threads.stream[receiver] = nullptr;
  pkReleaseMutex(&threads.mutex);
  outCloseStream(stream);
  // Last, because a count of 0 tells waiters and a new start that the cancel function has run and
  // the stream is closed.
  MarkRunning(receiver, -1);
  return result;
}

// ---------------------------------------------------------------------------
// FILE and FILETEXT
// ---------------------------------------------------------------------------

// Writes one record to an exit file; a failed write closes the file and
// inactivates its receiver.
void WriteToExit(FILE** exit, const void* bytes, size_t length, const char* name, int receiver) {
  // The flush hands each record to the system at once, so a full disk usually shows here and a
  // reader of the file sees whole records.
  if (std::fwrite(bytes, 1, length, *exit) == length && std::fflush(*exit) == 0) return;
  // Saved first, because fclose may change errno.
  int error = errno;
  std::fclose(*exit);
  *exit = nullptr;
  OUT_DIAG("Error:  Unable to write to %s.  File closed. Errno = %d~", name, error);
  // The file pointer is null by now, so events that arrive before the thread ends are ignored by
  // the exit.
  admElInactivateReceiver(receiver);
}

// Clears the pointer as well, so a file that a failed write has already closed is not closed
// twice.
void CloseExit(FILE** exit) {
  if (*exit != nullptr) std::fclose(*exit);
  *exit = nullptr;
}

void FileExit(ExternalEvent* event) {
  if (gFileExit == nullptr) return;
  unsigned char record[EL_EXTERNAL_EVENT_SIZE];
  elPackExternalEvent(event, record);
  WriteToExit(&gFileExit, record, sizeof record, "file-exit", RECEIVER_FILE);
}

void FileExitCanc() { CloseExit(&gFileExit); }

void FileTextExit(ExternalEvent* event) {
  if (gFileTextExit == nullptr) return;
  char line[EL_FILETEXT_LINE];
  elFormatTextLine(event, line);
  // The line has a fixed length and no NUL, so its size is the array's size and not a string
  // length.
  WriteToExit(&gFileTextExit, line, sizeof line, "fileText-exit", RECEIVER_FILETEXT);
}

void FileTextExitCanc() { CloseExit(&gFileTextExit); }

// Opens the exit file without following a final link, creating it with mode
// 0600, and only when it is a regular file; PRESERVE never opens a file that
// is there.
int OpenExitFile(const char* name, int mode, FILE** file) {
  char path[PS_NAME_SIZE + PS_PATH_SIZE];
  elAbsoluteName(name, path, sizeof path);
  struct stat status;
  // lstat also finds a link whose target is missing, so PRESERVE treats any entry of that name as
  // a file that is there.
  if (mode == PS_EXIT_PRESERVE && lstat(path, &status) == 0) {
    outMsgf(8675, path);
    return -1;
  }
  // O_EXCL makes the creation itself fail when a file appears after the lstat above. APPEND keeps
  // the old content and the remaining mode empties the file.
  int flags = O_WRONLY | O_CREAT;
  if (mode == PS_EXIT_APPEND)
    flags |= O_APPEND;
  else if (mode == PS_EXIT_PRESERVE)
    flags |= O_EXCL;
  else
    flags |= O_TRUNC;
  int fd = -1;
  int rc = psOpenRegular(path, flags, 0600, &fd);
  if (rc != PS_FILE_OK) {
    // A file that came into being between the two steps gets the same message as one found by the
    // first.
    if (mode == PS_EXIT_PRESERVE && errno == EEXIST)
      outMsgf(8675, path);
    else
      outMsgf(7806, path);
    return -1;
  }
  *file = ::fdopen(fd, mode == PS_EXIT_APPEND ? "ab" : "wb");
  if (*file == nullptr) {
    ::close(fd);
    outMsgf(7806, path);
    return -1;
  }
  return 0;
}

int FileExitInit(const char* name, int mode, int receiver) {
  FILE*& handle = receiver == RECEIVER_FILE ? gFileExit : gFileTextExit;
  FILE* file = nullptr;
  if (OpenExitFile(name, mode, &file) != 0) return -1;
  // Set before the thread starts, because the delivery functions ignore events while the handle is
  // null.
  handle = file;
  int rc = receiver == RECEIVER_FILE ? elBeginReceiverThread(RECEIVER_FILE, FileExit, FileExitCanc)
                                     : elBeginReceiverThread(RECEIVER_FILETEXT, FileTextExit, FileTextExitCanc);
  // No thread has started, so no cancel function will run and the file has to be closed here.
  // After a successful start the thread's cancel function closes it.
  if (rc != 0) {
    std::fclose(handle);
    handle = nullptr;
  }
  return rc;
}

// ---------------------------------------------------------------------------
// USEREXIT
// ---------------------------------------------------------------------------

void UserExit(ExternalEvent* event) {
  if (gUserExitEntry == nullptr) return;
  // The exit gets a packed copy, so what it writes into the record does not reach the event.
  unsigned char record[EL_EXTERNAL_EVENT_SIZE];
  elPackExternalEvent(event, record);
  gUserExitEntry(record);
}

void UserExitCanc() {
  // Runs at the end of the thread, and also from UserExitInit when the thread could not be
  // started.
  if (gUserExitModule != nullptr && dlclose(gUserExitModule) != 0) outMsgf(8679, errno);
  gUserExitModule = nullptr;
  gUserExitEntry = nullptr;
}

// No component of the path may be a symbolic link.
bool ReachedWithoutLink(const char* path) {
  // The path is tested one component longer each time: /a/b is checked as /a and then as /a/b.
  // O_NOFOLLOW covers just the last component, so the directories need this loop.
  std::string prefix;
  const char* p = path;
  while (*p != '\0') {
    const char* slash = std::strchr(p + 1, '/');
    size_t n = slash == nullptr ? std::strlen(p) : static_cast<size_t>(slash - p);
    prefix.append(p, n);
    p += n;
    struct stat status;
    if (prefix != "/" && lstat(prefix.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) return false;
  }
  return true;
}

int UserExitInit(const char* name) {
  char path[PS_NAME_SIZE + PS_PATH_SIZE];
  elAbsoluteName(name, path, sizeof path);
  // O_NONBLOCK keeps the open from hanging on a named pipe. A final link gives ELOOP, which is
  // passed on to the refusal below and not reported as a file that cannot be opened.
  int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno != ELOOP) {
    outMsgf(7806, path);
    return -1;
  }
  // The module is code the server runs: a regular file reached without a
  // link, owned by root or the server's user, writable by nobody else.
  struct stat status;
  // The order matters: status is filled only once fstat has been reached, and it describes the
  // opened file, not whatever the name points to by then.
  bool acceptable = fd >= 0 && ReachedWithoutLink(path) && fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                    (status.st_uid == 0 || status.st_uid == geteuid()) &&
                    (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (!acceptable) {
    int error = fd < 0 ? ELOOP : EPERM;
    if (fd >= 0) ::close(fd);
    outMsgf(8677, path, error);
    return -1;
  }
  // The file that was checked is the one loaded.
  char byDescriptor[64];
  std::snprintf(byDescriptor, sizeof byDescriptor, "/proc/self/fd/%d", fd);
  struct stat viaProc;
  // The descriptor's name under /proc is used when it can be examined and shows the same inode
  // number; otherwise the load goes by the path. The descriptor has to stay open until dlopen is
  // done.
  const char* loadName = stat(byDescriptor, &viaProc) == 0 && viaProc.st_ino == status.st_ino ? byDescriptor : path;
  void* module = dlopen(loadName, RTLD_LAZY);
  // Taken before the close, which may change it.
  int error = errno;
  ::close(fd);
  if (module == nullptr) {
    const char* why = dlerror();
    OUT_DIAG("dlopen error msg:  %s~", why != nullptr ? why : "");
    outMsgf(8677, path, error);
    return -1;
  }
  void* entry = dlsym(module, EL_USER_EXIT_SYMBOL);
  if (entry == nullptr) {
    error = errno;
    dlclose(module);
    outMsgf(8678, error);
    return -1;
  }
  // Both globals are in place before the thread starts, since UserExit ignores events while the
  // entry is null.
  gUserExitModule = module;
  gUserExitEntry = reinterpret_cast<ElUserExitRtn>(entry);
  int rc = elBeginReceiverThread(RECEIVER_USEREXIT, UserExit, UserExitCanc);
  // There is no thread to run the cancel function, so the module is unloaded here.
  if (rc != 0) UserExitCanc();
  return rc;
}

void NotConfigured(int receiver, int quiet) {
  if (!quiet) outMsgf(1830, GetReceiverName(receiver));
}

}  // namespace

void elAbsoluteName(const char* name, char* path, int size) {
  // A name that starts with a dot or a slash is kept. For others, exit.out becomes /opt/x/exit.out
  // when the variable holds /opt/x, and ./exit.out when it is not set. The result is cut to size.
  if (name[0] == '.' || name[0] == '/') {
    std::snprintf(path, size, "%s", name);
    return;
  }
  const char* dir = std::getenv("ZOZUZAR_DIR");
  if (dir != nullptr)
    std::snprintf(path, size, "%s/%s", dir, name);
  else
    std::snprintf(path, size, "./%s", name);
}

// The layout is fixed and unpadded: each offset is the one before plus that field's size, as in 26
// + 65 = 91. elUnpackExternalEvent uses the same offsets, so the two must change together.
void elPackExternalEvent(const ExternalEvent* e, unsigned char* r) {
  // The callers pass an uninitialised buffer, so the clearing keeps stray stack bytes out of the
  // exit file.
  std::memset(r, 0, EL_EXTERNAL_EVENT_SIZE);
  PutHost32(r + 0, e->eventNum);
  PutHost16(r + 4, e->sevCode);
  PutHost16(r + 6, e->applType);
  PutHost32(r + 8, e->sessId);
  PutHost32(r + 12, e->version);
  PutHost32(r + 16, e->eventType);
  std::memcpy(r + 20, e->timeStamp, 6);
  PutText(r + 26, e->serverName, 65);
  PutText(r + 91, e->nodeName, 65);
  PutText(r + 156, e->commMethod, 17);
  PutText(r + 173, e->ownerName, 65);
  PutText(r + 238, e->hlAddress, 65);
  PutText(r + 303, e->llAddress, 33);
  PutText(r + 336, e->schedName, 31);
  PutText(r + 367, e->domainName, 31);
  PutText(r + 398, e->event, EL_EVENT_TEXT_SIZE);
  PutHost16(r + 1998, e->numInserts);
  PutHost16(r + 2000, e->totInsertsLen);
  // The inserts are copied as raw bytes at full size, without looking for a NUL.
  std::memcpy(r + 2002, e->inserts, sizeof e->inserts);
}

// The reverse of elPackExternalEvent. The record is cleared first because GetText writes no
// further than the NUL.
void elUnpackExternalEvent(const unsigned char* r, ExternalEvent* e) {
  std::memset(e, 0, sizeof(*e));
  e->eventNum = GetHost32(r + 0);
  e->sevCode = GetHost16(r + 4);
  e->applType = GetHost16(r + 6);
  e->sessId = GetHost32(r + 8);
  e->version = GetHost32(r + 12);
  e->eventType = GetHost32(r + 16);
  std::memcpy(e->timeStamp, r + 20, 6);
  GetText(r + 26, e->serverName, 65);
  GetText(r + 91, e->nodeName, 65);
  GetText(r + 156, e->commMethod, 17);
  GetText(r + 173, e->ownerName, 65);
  GetText(r + 238, e->hlAddress, 65);
  GetText(r + 303, e->llAddress, 33);
  GetText(r + 336, e->schedName, 31);
  GetText(r + 367, e->domainName, 31);
  GetText(r + 398, e->event, EL_EVENT_TEXT_SIZE);
  e->numInserts = GetHost16(r + 1998);
  e->totInsertsLen = GetHost16(r + 2000);
  std::memcpy(e->inserts, r + 2002, sizeof e->inserts);
}

void elFormatTextLine(const ExternalEvent* e, char* line) {
  // The blanks fill the line behind the formatted part, since every line has the same length.
  std::memset(line, ' ', EL_FILETEXT_LINE);
  // Numbers are filled with zeros and strings with blanks to fixed widths, which gives fixed
  // columns: event number 42 is printed as 000042.
  int n = std::snprintf(line, EL_FILETEXT_LINE,
                        "%06d %03d %02d %09d %03d %03d %04d%02d%02d%02d%02d%02d %-*s %-*s %-*s %-*s %-*s %-*s %-*s "
                        "%-*s %-*s",
                        e->eventNum, e->sevCode, e->applType, e->sessId, e->version, e->eventType,
                        e->timeStamp[0] + 1900, e->timeStamp[1], e->timeStamp[2], e->timeStamp[3], e->timeStamp[4],
                        e->timeStamp[5], 64, e->serverName, 64, e->nodeName, 16, e->commMethod, 64, e->ownerName, 64,
                        e->hlAddress, 32, e->llAddress, 30, e->schedName, 30, e->domainName, 1600, e->event);
  // snprintf has ended the text with a NUL, which becomes a blank again. When the text was cut,
  // the NUL is in the last byte and the newline below replaces it.
  if (n >= 0 && n < EL_FILETEXT_LINE) line[n] = ' ';
  line[EL_FILETEXT_LINE - 1] = '\n';
}

// Returns 0 when the thread runs, 11 without memory for the thread's block, and 10 when the stream
// or the thread cannot be had. The cancel function may be null and is not called on a failure, so
// the caller releases what it opened.
int elBeginReceiverThread(int receiver, ElDeliveryRtn deliver, ElCancelRtn cancel) {
  auto* info = static_cast<ElRecvThreadInfo*>(PK_ALLOC(sizeof(ElRecvThreadInfo)));
  if (info == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ElRecvThreadInfo", 12);
    return 11;
  }
  info->receiver = receiver;
  info->deliver = deliver;
  info->cancel = cancel;
  info->stream = nullptr;
  // The stream is opened here, before the receiver is marked active, so that
  // no event issued after the start is missed.
  if (outOpenStream(nullptr, kStreamKinds, &info->stream, receiver) != 0) {
    PK_FREE(info);
    OUT_DIAG("Insufficient memory to open receiver stream.~");
    return 10;
  }
  // Counted before the thread exists, so that elReceiverThreadRunning reports it from the start
  // and the thread's own decrement cannot come first.
  MarkRunning(receiver, 1);
  Running& threads = Threads();
  pkAcquireMutex(&threads.mutex);
  threads.stream[receiver] = info->stream;
  // A wake meant for the previous thread would otherwise end the first wait of this one.
  threads.woken[receiver] = false;
  pkReleaseMutex(&threads.mutex);
  int thread = 0;
  if (pkBeginNamedThread(ElReceiverThread, info, nullptr, &thread, "ElReceiverThread") != 0) {
    // The steps are undone here because the thread, which does this at its normal end, does not
    // exist. The stream is withdrawn before it is closed, as in the thread.
    pkAcquireMutex(&threads.mutex);
    threads.stream[receiver] = nullptr;
    pkReleaseMutex(&threads.mutex);
    MarkRunning(receiver, -1);
    outCloseStream(info->stream);
    PK_FREE(info);
    OUT_DIAG("Error beginning event log receiver thread.~");
    return 10;
  }
  // A detached thread cannot be joined; elWaitReceiverEnded uses the count to learn of its end.
  pkDetachThread(thread);
  return 0;
}

void elWakeReceiver(int receiver) {
  if (receiver < 0 || receiver >= RECEIVER_COUNT) return;
  Running& r = Threads();
  pkAcquireMutex(&r.mutex);
  // Done while the mutex is held, so that the receiver thread cannot withdraw and close the stream
  // meanwhile.
  if (r.stream[receiver] != nullptr) outFlush(r.stream[receiver], 0, 0);
  // Stays set until the next start, so a wake that comes just before a wait is not lost.
  r.woken[receiver] = true;
  pkBroadcastCondition(&r.ended);
  pkReleaseMutex(&r.mutex);
}

// Lets a receiver pause, up to ms milliseconds, and still end promptly. Returns 1 when it was
// asked to end, also when that happened before the call, and 0 when the time ran out or the number
// is out of range.
int elWaitReceiverWake(int receiver, int64_t ms) {
  if (receiver < 0 || receiver >= RECEIVER_COUNT) return 0;
  Running& r = Threads();
  int64_t end = pkMonotonicMs() + ms;
  pkAcquireMutex(&r.mutex);
  while (!r.woken[receiver]) {
    // The time left is worked out again after each wake-up, because broadcasts for other receivers
    // also arrive here and must not lengthen the wait.
    int64_t left = end - pkMonotonicMs();
    if (left <= 0) break;
    pkTimedWaitCondition(&r.ended, &r.mutex, left);
  }
  int woken = r.woken[receiver] ? 1 : 0;
  pkReleaseMutex(&r.mutex);
  return woken;
}

int elReceiverThreadRunning(int receiver) {
  if (receiver < 0 || receiver >= RECEIVER_COUNT) return 0;
  Running& r = Threads();
  pkAcquireMutex(&r.mutex);
  int running = r.count[receiver] > 0 ? 1 : 0;
  pkReleaseMutex(&r.mutex);
  return running;
}

// Returns 0 once no thread is left for the receiver and -1 when one still runs after the time. An
// unknown receiver counts as ended.
int elWaitReceiverEnded(int receiver, int64_t ms) {
  if (receiver < 0 || receiver >= RECEIVER_COUNT) return 0;
  Running& r = Threads();
  int64_t end = pkMonotonicMs() + ms;
  pkAcquireMutex(&r.mutex);
  while (r.count[receiver] > 0) {
    int64_t left = end - pkMonotonicMs();
    if (left <= 0) break;
    pkTimedWaitCondition(&r.ended, &r.mutex, left);
  }
  int rc = r.count[receiver] > 0 ? -1 : 0;
  pkReleaseMutex(&r.mutex);
  return rc;
}

// Returns 0 when the receiver was started. FILE, FILETEXT and USEREXIT pass on the start's own
// code, such as 10 or 11, while VARNEK and SNMP turn a failed start into -1.
int psReceiverInit(int receiver, int quiet) {
  if (pkGetAnchor(ANCHOR_EVENT) == nullptr) {
    OUT_DIAG("EVENTLOGV is NULL, unable to start the receiver.\n");
    return -1;
  }
  if (receiver < 0 || receiver > EL_ANY_RECEIVER) return -1;
  PlatformOptions* options = psPlatformOptions();
  switch (receiver) {
    case RECEIVER_FILE:
    case RECEIVER_FILETEXT: {
      // The flag alone is not enough: a thread may still be ending after its receiver became
      // inactive, and its cancel function would close the file that a new start had just put into
      // the shared handle.
      if (elReceiverActive(receiver) || elReceiverThreadRunning(receiver)) return -1;
      const bool text = receiver == RECEIVER_FILETEXT;
      const char* name = options == nullptr ? "" : (text ? options->fileTextExitName : options->fileExitName);
      if (name[0] == '\0') {
        NotConfigured(receiver, quiet);
        return -1;
      }
      return FileExitInit(name, text ? options->fileTextExitMode : options->fileExitMode, receiver);
    }
    case RECEIVER_USEREXIT: {
      if (elReceiverActive(receiver) || elReceiverThreadRunning(receiver)) return -1;
      const char* name = options == nullptr ? "" : options->userExitName;
      if (name[0] == '\0') {
        NotConfigured(receiver, quiet);
        // An unconfigured user exit gives 1, where the other configurable receivers in this switch
        // give -1.
        return 1;
      }
      return UserExitInit(name);
    }
    case RECEIVER_VARNEK: {
      if (elReceiverActive(receiver) || elReceiverThreadRunning(receiver)) return -1;
      if (options == nullptr || options->qncHostName[0] == '\0') {
        NotConfigured(receiver, quiet);
        return -1;
      }
      // A successful start says nothing about the console, since the connection is made with the
      // first event.
      int rc = elBeginReceiverThread(RECEIVER_VARNEK, elQncReceiver, elQncCancel);
      if (rc != 0) {
        OUT_DIAG("Error (%d) starting the Varnek receiver for event logging.~", rc);
        return -1;
      }
      return 0;
    }
    case RECEIVER_SNMP: {
      if (elReceiverActive(receiver) || elReceiverThreadRunning(receiver)) return -1;
      if (options == nullptr || options->commMethods[PS_COMM_SNMP] == 0) {
        NotConfigured(receiver, quiet);
        return -1;
      }
      // This receiver has no cancel function; the thread tests for null before it calls one.
      int rc = elBeginReceiverThread(RECEIVER_SNMP, smSNMPReceiver, nullptr);
      if (rc != 0) {
        outMsgf(4672);
        OUT_DIAG("Error (%d) starting the SNMP receiver for event logging.~", 1);
        return -1;
      }
      TRACE(TR_SNMP, "SNMPReceiver started.\n");
      return 0;
    }
    case RECEIVER_EVENTSERVER:
      return smEventServerInit(quiet, nullptr);
    case RECEIVER_QUILLON:
    case RECEIVER_NTEVENTLOG:
      // These two are not started here; the caller gets a message unless it asked for quiet, and
      // the result 1.
      if (!quiet) outMsgf(1810, GetReceiverName(receiver), GetReceiverName(receiver));
      return 1;
    default:
      return 1;
  }
}
