// Helpers of the output service tests: a message repository compiled by the
// project's compiler from a small source written by the test, the service
// started on it with the console going to a file, a reader of stream records,
// threads of the thread package and bounded polling.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/msg_int.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/out_int.h"
#include "kernel/pk.h"
#include "tests/support/process.h"
#include "tests/support/stream_records.h"

namespace outtest {

inline void InitKernel() {
  PkShmInit();
  if (pkGetAnchor(ANCHOR_MONITOR_POOLS) == nullptr) PkMonInit();
  PkThreadInit(nullptr);
}

// Bounded polling on real time.
inline bool PollUntil(const std::function<bool()>& condition, int boundMs = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    pkYieldThread();
    usleep(1000);
  }
  return condition();
}

// One message line of a test source. Its text gets as many " %s" inserts as
// the program's table gives the number, so that every call passes strings.
struct TestMessage {
  int number;
  char severity;
  std::string text;
  bool asWritten = false;  // the text already has the inserts of the number's row
};

// Twelve string arguments: enough for any message of the table.
#define OUTTEST_ARGS "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "a10", "a11", "a12"

inline std::string SourceLine(const TestMessage& m) {
  int inserts = 0;
  if (outGetNumInserts(m.number, &inserts) != 0) inserts = 0;
  std::string text = m.text;
  for (int i = 0; i < inserts && !m.asWritten; ++i) text += " %s";
  return std::to_string(m.number) + " " + m.severity + " TEST_" + std::to_string(m.number) + " " + text + "\n";
}

// The messages every test repository holds: the three texts each language
// reads, and a few of each severity.
inline std::vector<TestMessage> BaseMessages() {
  return {
      {1, 'T', "~"},
      {14985, 'T', "Session"},
      {14986, 'T', "Node"},
      {25144, 'T', "Server"},
      {29001, 'I', "Information text."},
      {29002, 'T', "Plain text without identifier."},
      {29003, 'E', "Error text."},
      {29004, 'T', "Heading One"},
      {29005, 'W', "A long warning text that goes on and on so that it has to be wrapped over several "
                   "console lines when the console is only seventy-nine columns wide, which it is here in "
                   "every test run of this program."},
      {14952, 'I', "Client says hello."},
      {14500, 'W', "Forwarded event text."},
      {1001, 'I', "Numbered information."},
      {1009, 'T', "Numbered text of severity T."},
      {7801, 'I', "Server process ID is %u.", true},  // one insert in the program's table
  };
}

// The output service started on a repository of its own, in a scratch
// directory, with the console written to a file there.
class OutputService {
 public:
  explicit OutputService(const std::vector<TestMessage>& messages = BaseMessages()) {
    InitKernel();
    std::string source;
    for (const auto& m : messages) source += SourceLine(m);
    dir_.write("test.msg", source);
    std::string command = std::string(ZOZ_BINARY_DIR) + "/tools/msgc " + dir_.file("test.msg") + " " +
                          dir_.file("kvoameng.txt") + " >" + dir_.file("msgc.out") + " 2>&1";
    compiled_ = std::system(command.c_str()) == 0;
    if (const char* old = std::getenv("ZOZUZAR_DIR")) savedDir_ = old;
    setenv("ZOZUZAR_DIR", dir_.path().c_str(), 1);
    rc_ = compiled_ ? outInit("AMENG", 3000) : -1;
    console_ = std::fopen(dir_.file("console.txt").c_str(), "w+");
    if (rc_ == 0 && console_ != nullptr) outChangeStdOut(console_, dir_.file("console.txt").c_str());
  }
  ~OutputService() {
    out::SetReceiverQueries(nullptr);
    out::OutTerm();
    if (console_ != nullptr) std::fclose(console_);
    if (savedDir_) setenv("ZOZUZAR_DIR", savedDir_->c_str(), 1); else unsetenv("ZOZUZAR_DIR");
    if (pkGetAnchor(ANCHOR_SERVER_OPTIONS) == &options_) pkSetAnchor(ANCHOR_SERVER_OPTIONS, nullptr);
  }
  OutputService(const OutputService&) = delete;
  OutputService& operator=(const OutputService&) = delete;

  bool ok() const { return compiled_ && rc_ == 0 && console_ != nullptr; }
  std::string compilerOutput() const { return dir_.exists("msgc.out") ? dir_.read("msgc.out") : ""; }
  const zoztest::TempDir& dir() const { return dir_; }

  // Everything written to the console so far.
  std::string console() {
    std::fflush(console_);
    return dir_.read("console.txt");
  }
  // A server options record of the test's own in anchor slot 0.
  ServerOptions* options() {
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, &options_);
    return &options_;
  }

 private:
  zoztest::TempDir dir_;
  std::optional<std::string> savedDir_;
  bool compiled_ = false;
  int rc_ = -1;
  FILE* console_ = nullptr;
  ServerOptions options_{};
};

// A field of a stream, read under the service's mutex (other threads may be
// changing it).
inline int Field(OutputStream* stream, int32_t OutputStream::*field) {
  OUTV* outv = out::Outv();
  pkAcquireMutex(&outv->mutex);
  int value = stream->*field;
  pkReleaseMutex(&outv->mutex);
  return value;
}
inline int Buffered(OutputStream* stream) { return Field(stream, &OutputStream::buffered); }
inline int WaitingWriters(OutputStream* stream) { return Field(stream, &OutputStream::waitingWriters); }
inline int ReaderWaiting(OutputStream* stream) { return Field(stream, &OutputStream::readerWaiting); }

inline OutputStream* Open(int catchOptions, int owner) {
  OutputStream* stream = nullptr;
  EXPECT_EQ(outOpenStream("AMENG", catchOptions, &stream, owner), 0);
  return stream;
}

// One record read back from a stream: its type, its text (types 1, 3, 4),
// and all its bytes.
struct Record {
  int type = -1;
  std::string text;
  std::vector<unsigned char> bytes;
  int rc = 0;
};

inline int ReadBytes(OutputStream* stream, std::vector<unsigned char>& into, int n) {
  size_t at = into.size();
  into.resize(at + n);
  return n > 0 ? outGetNext(stream, into.data() + at, n) : 0;
}

// Reads one whole record; only call it when a record is queued.
inline Record ReadRecord(OutputStream* stream) {
  Record r;
  r.rc = ReadBytes(stream, r.bytes, 1);
  if (r.rc != 0) return r;
  r.type = r.bytes[0];
  auto two = [&](size_t at) { return (r.bytes[at] << 8) | r.bytes[at + 1]; };
  switch (r.type) {
    case OUT_REC_TEXT:
    case OUT_REC_PROMPT: {
      r.rc = ReadBytes(stream, r.bytes, 2);
      int n = two(1);
      r.rc = r.rc ? r.rc : ReadBytes(stream, r.bytes, n);
      r.text.assign(r.bytes.begin() + 3, r.bytes.end());
      break;
    }
    case OUT_REC_MESSAGE: {
      r.rc = ReadBytes(stream, r.bytes, 12);
      int n = two(11);
      r.rc = r.rc ? r.rc : ReadBytes(stream, r.bytes, n);
      r.text.assign(r.bytes.begin() + 13, r.bytes.end());
      break;
    }
    case OUT_REC_EVENT: {
      r.rc = ReadBytes(stream, r.bytes, OUT_EVENT_HEADER - 1);
      int end = 0;
      for (int pair = 0; pair < 14; ++pair) {
        int offset = two(18 + pair * 4);
        int length = two(18 + pair * 4 + 2);
        if (length > 0 && offset + length > end) end = offset + length;
      }
      r.rc = r.rc ? r.rc : ReadBytes(stream, r.bytes, end);
      break;
    }
    case OUT_REC_TABLE: {
      r.rc = ReadBytes(stream, r.bytes, 4);
      int n = two(3);
      r.rc = r.rc ? r.rc : ReadBytes(stream, r.bytes, n);
      break;
    }
    case OUT_REC_WIDTH:
      r.rc = ReadBytes(stream, r.bytes, 2);
      break;
    case OUT_REC_END:
      r.rc = ReadBytes(stream, r.bytes, 6);
      break;
    default:
      break;
  }
  return r;
}

// All whole records queued now.
inline std::vector<Record> Drain(OutputStream* stream) {
  std::vector<Record> records;
  while (Buffered(stream) > 0) records.push_back(ReadRecord(stream));
  return records;
}

// An event block's field `pair` (1 to 14).
inline std::string EventField(const Record& r, int pair) {
  auto two = [&](size_t at) { return (r.bytes[at] << 8) | r.bytes[at + 1]; };
  int offset = two(18 + (pair - 1) * 4);
  int length = two(18 + (pair - 1) * 4 + 2);
  return std::string(r.bytes.begin() + OUT_EVENT_HEADER + offset,
                     r.bytes.begin() + OUT_EVENT_HEADER + offset + length);
}

// A thread of the thread package running a function; joined at destruction.
class Thread {
 public:
  explicit Thread(std::function<void()> body) : body_(std::move(body)) {
    EXPECT_EQ(pkBeginNamedThread(&Thread::Entry, this, nullptr, &number_, "OutTestThread"), 0);
  }
  ~Thread() { join(); }
  void join() {
    if (!joined_) {
      pkJoinThread(number_);
      joined_ = true;
    }
  }
  bool done() const { return done_; }

 private:
  static int Entry(void* argument) {
    auto* self = static_cast<Thread*>(argument);
    self->body_();
    __atomic_store_n(&self->done_, true, __ATOMIC_SEQ_CST);
    return 0;
  }
  std::function<void()> body_;
  int number_ = -1;
  bool joined_ = false;
  bool done_ = false;
};

// Receiver queries of a test: which receivers are active, and which are
// enabled for which message numbers.
struct TestReceivers {
  unsigned char active[2] = {0x80 | 0x40 | 0x20, 0};
  // Receivers (bit set) enabled for every message, unless listed below.
  unsigned char enabled[2] = {0x80 | 0x40 | 0x20, 0};
  int disabledNumber = -1;      // this number is enabled for no receiver but those in `only`
  unsigned char only[2] = {0, 0};

  static TestReceivers*& Current() {
    static TestReceivers* current = nullptr;
    return current;
  }
  static bool Bit(const unsigned char* set, int n) { return (set[n / 8] & (0x80 >> (n % 8))) != 0; }
  static int EventEnabled(int receiver, int, int number) {
    unsigned char set[2];
    GetEnabled(number, set);
    return Bit(set, receiver) ? 1 : 0;
  }
  static int GetEnabled(int number, unsigned char* set) {
    TestReceivers* t = Current();
    const unsigned char* from = number == t->disabledNumber ? t->only : t->enabled;
    set[0] = static_cast<unsigned char>(from[0] & t->active[0]);
    set[1] = static_cast<unsigned char>(from[1] & t->active[1]);
    return 0;
  }
  static int GetActive(unsigned char* set) {
    set[0] = Current()->active[0];
    set[1] = Current()->active[1];
    return 0;
  }
  void install() {
    Current() = this;
    static const out::ReceiverQueries queries = {EventEnabled, GetEnabled, GetActive};
    out::SetReceiverQueries(&queries);
  }
};

inline void SetBit(unsigned char* set, int n) { set[n / 8] |= static_cast<unsigned char>(0x80 >> (n % 8)); }
inline void ClearBit(unsigned char* set, int n) { set[n / 8] &= static_cast<unsigned char>(~(0x80 >> (n % 8))); }

// Console text with its wrapped lines joined again: each line break becomes
// the blank that the wrap consumed.
inline std::string Unwrap(std::string text) {
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

// Standard output of the process while `body` runs.
inline std::string CaptureStdout(const std::function<void()>& body) {
  std::fflush(stdout);
  char path[] = "/tmp/outtest_stdout_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  int saved = dup(1);
  dup2(fd, 1);
  body();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, n);
  close(fd);
  unlink(path);
  return text;
}

// What a command wrote to `stream` once it was flushed: each text and
// message a line, each table formatted as the consoles show it (400
// columns wide).
inline std::string ReadCommandOutput(OutputStream* stream) {
  std::string text;
  for (;;) {
    unsigned char type = 0;
    if (outGetNext(stream, &type, 1) != 0 || type == OUT_REC_END) break;
    if (type == OUT_REC_TABLE) {
      FormatState state;
      outInitFormatState(&state, stream);
      if (BeginTabularOutput(&state, 400, 0) != 0) break;
      char line[OUT_FMT_LINE_SIZE];
      while (FormatTableTitle(&state, line) == 0) text += line;
      while (FormatTableHeadings(&state, line) == 0) text += line;
      while (FormatTableLine(&state, line) == 0) text += line;
      EndTabularOutput(&state);
      continue;
    }
    text += zoztest::RecordText(stream, type) + "\n";
  }
  return text;
}

}  // namespace outtest
