// The put side of the output service: numbered messages, texts, prompts,
// reports, client events and events from other servers, free texts and
// diagnostics, and the console lines they end in. Routing rules and the
// event block layout are in kernel/README.md ("Output service"); streams and
// the console sink are in kernel/output_stream.cpp.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kernel/date.h"
#include "kernel/msg_int.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/out_int.h"
#include "kernel/pk.h"
#include "kernel/ps.h"

namespace {

// Output kinds of a numbered message.
enum PutKind { KIND_CONSOLE = 0, KIND_TEXT = 1, KIND_PROMPT = 2, KIND_EVENT = 3, KIND_REPORT = 4 };

constexpr int kDiagnosticNumber = 9999;
constexpr int kDiagnosticSeverity = 6;
// Byte 4 of an event block tells the source: 4 for this server's own messages and diagnostics, 5
// for events passed on by outServEventf. outEventf takes the value from its descriptor, or 0
// without one.
constexpr int kSourceServer = 4;
constexpr int kSourceForwarded = 5;
constexpr int kMessageHeader = 13;  // type, date (7), number (2), severity, length (2)

struct DateParts {
  int year, month, day, hour, minute, second;
};

// The local date and time, with the adjustment agreed with the database
// server.
DateParts Now() {
  // The packed year counts from 1900, so a stored 124 becomes 2024; the other parts are passed on
  // unchanged.
  PackedDate now{};
  LocalDate(&now);
  return {now.year + 1900, now.mon, now.day, now.hour, now.min, now.sec};
}

// Receivers are numbered from the high bit of the first byte: receiver 9 is byte 1, mask 0x80 >> 1
// = 0x40. A null set counts as empty. The receiver is not range-checked here, so with the two-byte
// sets of this service it must lie in 0 to 15.
bool HasBit(const unsigned char* set, int receiver) {
  return set != nullptr && (set[receiver / 8] & (0x80 >> (receiver % 8))) != 0;
}

// A message counts as enabled for the console unless it is a numbered
// message of this server, of nonzero severity, disabled for CONSOLE.
bool ConsoleEnabled(int number, int severity) {
  // Severity 0 passes this test, but StdPutMsg checks the severity again before it writes a
  // console line, so for such a message the pass matters just for the text record of a stream with
  // owner 0.
  if (number >= 1 && number <= 9999 && severity != 0)
    return out::Receivers().eventEnabled(RECEIVER_CONSOLE, 0, number) != 0;
  return true;
}

int TextLength(const char* text) {
  return text == nullptr ? 0 : static_cast<int>(strnlen(text, OUT_MAX_MESSAGE));
}

// A text or prompt record: type, length (2), text.
int BuildTextRecord(unsigned char* record, int type, const char* text, int length) {
  // The text is copied without a terminator, so a reader depends on the length field. A text of 5
  // characters gives a record of 8 bytes; the caller's buffer must hold 3 + length.
  record[0] = static_cast<unsigned char>(type);
  SetTwo(record + 1, static_cast<uint32_t>(length));
  std::memcpy(record + 3, text, length);
  return 3 + length;
}

// The date of an event's parts: year, month, day, hour, minute, second.
void SetEventDate(out::EventParts* parts, const DateParts& date) {
  parts->date[0] = date.year;
  parts->date[1] = date.month;
  parts->date[2] = date.day;
  parts->date[3] = date.hour;
  parts->date[4] = date.minute;
  parts->date[5] = date.second;
}

// A message record: type 3, year (2), month, day, hour, minute, second,
// number (2), severity, text length (2), text.
int BuildMessageRecord(unsigned char* record, const DateParts& date, int number, int severity, const char* text,
                       int length) {
  record[0] = OUT_REC_MESSAGE;
  SetTwo(record + 1, static_cast<uint32_t>(date.year));
  record[3] = static_cast<unsigned char>(date.month);
  record[4] = static_cast<unsigned char>(date.day);
  record[5] = static_cast<unsigned char>(date.hour);
  record[6] = static_cast<unsigned char>(date.minute);
  record[7] = static_cast<unsigned char>(date.second);
  SetTwo(record + 8, static_cast<uint32_t>(number));
  record[10] = static_cast<unsigned char>(severity);
  SetTwo(record + 11, static_cast<uint32_t>(length));
  std::memcpy(record + kMessageHeader, text, length);
  return kMessageHeader + length;
}

// The event block of a message or diagnostic of this server.
int BuildServerEvent(unsigned char* block, const DateParts& date, int number, int severity,
                     const MessageRecord* message, const char* text, int length) {
  // The parts start zeroed, which leaves the session at 0 and the origin null; BuildEventBlock
  // then fills just the text and insert pairs. The parts point into the message, so the caller
  // must keep it until the block is built.
  out::EventParts parts{};
  parts.number = number;
  parts.severity = severity;
  parts.source = kSourceServer;
  SetEventDate(&parts, date);
  if (message != nullptr) {
    parts.insertCount = message->insertCount;
    parts.insertArea = message->insertArea;
    parts.insertLength = message->insertLength;
  }
  parts.text = text;
  parts.textLength = length;
  return out::BuildEventBlock(parts, block);
}

void ReportNoMemory(int number) { std::printf("Memory constrained!  Error issuing message %d.\n", number); }

// Numbered message of kinds 0, 1, 2 and 4.
void StdPutMsg(int kind, OutputStream* stream, int catchClass, int number, va_list* args) {
  // The time is taken once per message, so the event block and the message record built further
  // down carry the same date.
  DateParts date = Now();
  OUTV* outv = out::Outv();
  if (outv == nullptr) {
    std::fprintf(stderr, "Message %d issued before the output service started.\n", number);
    return;
  }
  pkAcquireMutex(&outv->mutex);
  int nullFlag = 0;
  MessageRecord* message = out::OutGetMsg(number, out::DefLangP, args, &nullFlag, 0);
  if (message == nullptr) {
    pkReleaseMutex(&outv->mutex);
    ReportNoMemory(number);
    return;
  }
  const char* text = message->text;
  int length = TextLength(text);
  int severity = message->severity;
  // One buffer serves the text, event and message layouts in turn. That works because QueueData
  // copies the bytes into the stream's blocks before it returns.
  unsigned char record[out::OUT_EVENT_BLOCK_MAX];

  // IsRegistered compares addresses and does not look into the handle, so the handle of a closed
  // stream can be tested here before its fields are read.
  bool haveStream = stream != nullptr && out::IsRegistered(outv, stream);
  if (stream != nullptr && !haveStream) stream = nullptr;  // a stale handle counts as none
  if ((kind == KIND_TEXT || kind == KIND_PROMPT || kind == KIND_REPORT) && haveStream) {
    // A stream with owner 0 stands for the console and gets the text just when the message is
    // enabled there; a stream of another owner gets it regardless.
    if (stream->owner != 0 || ConsoleEnabled(number, severity)) {
      int n = BuildTextRecord(record, kind == KIND_PROMPT ? OUT_REC_PROMPT : OUT_REC_TEXT, text, length);
      out::QueueData(stream, record, n);
    }
  }
  if (kind == KIND_CONSOLE || kind == KIND_TEXT || kind == KIND_REPORT) {
    unsigned char receivers[2] = {0, 0};
    out::Receivers().getEnabledReceivers(number, receivers);
    // Severity 0 keeps a message out of both broadcasts and off the console, so it can reach no
    // one but the stream named by the caller. The event block goes out in addition to the message
    // record when the set names the event server.
    if (HasBit(receivers, RECEIVER_EVENTSERVER) && severity != 0) {
      int n = BuildServerEvent(record, date, number, severity, message, text, length);
      out::BroadcastQueueData(catchClass, record, n, number, receivers);
    }
    if (severity != 0) {
      int n = BuildMessageRecord(record, date, number, severity, text, length);
      out::BroadcastQueueData(catchClass, record, n, number, receivers);
    }
    // A text with a live stream gets no console line; a report loses it just when that stream has
    // owner 0. So an enabled message put by outRptf to another owner's stream also shows on the
    // console, by outTextf it does not, and outTextf with a null or stale stream does show it.
    bool skipConsole = (haveStream && stream->owner == 0) || (kind == KIND_TEXT && haveStream);
    if (!skipConsole && ConsoleEnabled(number, severity) && severity != 0) out::PutConsoleMsg(text, length);
  }
  PK_FREE(message);
  pkReleaseMutex(&outv->mutex);
}

// The part of an event text after its 9-character identifier, when it has one
// with one of the given prefixes.
const char* AfterIdentifier(const char* text, int length, bool allowBqx, int* restLength) {
  // For "BQY4005I Hello" (14 characters) the result points at "Hello" with a rest of 5. Without an
  // identifier the text itself comes back, and outEventf compares the pointers to tell the two
  // cases apart.
  bool identified = length >= MSG_ID_LENGTH &&
                    (std::strncmp(text, "BQY", 3) == 0 || (allowBqx && std::strncmp(text, "BQX", 3) == 0));
  if (!identified) {
    *restLength = length;
    return text;
  }
  *restLength = length - MSG_ID_LENGTH;
  return text + MSG_ID_LENGTH;
}

// "%.8s (%s: %d, %s: %s) %.*s" on the console (mutex held).
void PutEventConsoleLine(const char* text, int length, const char* sessionWord, uint32_t session,
                         const char* nameWord, const char* name, const char* rest, int restLength) {
  char line[OUT_MAX_MESSAGE + 1];
  // The first 8 characters are the identifier without its blank; a shorter text prints none. A
  // negative precision would mean no limit to snprintf, so a rest of 0 or less is passed as 0.
  int n = std::snprintf(line, sizeof(line), "%.8s (%s: %d, %s: %s) %.*s", length >= 8 ? text : "", sessionWord,
                        static_cast<int>(session), nameWord, name, restLength > 0 ? restLength : 0, rest);
  if (n < 0) return;
  out::PutConsoleMsg(line, n < OUT_MAX_MESSAGE ? n : OUT_MAX_MESSAGE);
}

// Cuts an insert area to the whole items that fit in the message insert
// area; a malformed item ends the area there.
void WholeItems(const unsigned char* area, int length, int count, int* keptLength, int* keptCount) {
  *keptLength = 0;
  *keptCount = 0;
  if (area == nullptr || length <= 0 || count <= 0) return;
  int at = 0;
  int items = 0;
  while (items < count && at + 4 <= length) {
    // Each item begins with its own total length in two bytes and takes at least 4. With a length
    // of 16, a count of 2 and items of 12 and 8 bytes, the first is kept; the second would end at
    // 20, so the loop stops with 12 bytes and one item. The lower bound of 4 also makes each turn
    // advance.
    int itemLength = GetTwo(area + at);
    if (itemLength < 4 || at + itemLength > length || at + itemLength > MSG_INSERT_AREA) break;
    at += itemLength;
    ++items;
  }
  *keptLength = at;
  *keptCount = items;
}

}  // namespace

namespace out {

int BuildEventBlock(const EventParts& parts, unsigned char* block) {
  // Clearing the header gives offset 0 and length 0 to pairs that are not filled below, as happens
  // to pairs 1 to 8 without an origin.
  std::memset(block, 0, OUT_EVENT_HEADER);
  block[0] = OUT_REC_EVENT;
  SetTwo(block + 1, static_cast<uint32_t>(parts.number));
  block[3] = static_cast<unsigned char>(parts.severity);
  block[4] = static_cast<unsigned char>(parts.source);
  SetFour(block + 5, parts.session);
  SetTwo(block + 11, static_cast<uint32_t>(parts.date[0]));
  // The year takes bytes 11 and 12; i = 1 puts the month at byte 13 and i = 5 the second at byte
  // 17, just before the first pair at 18.
  for (int i = 1; i < 6; ++i) block[12 + i] = static_cast<unsigned char>(parts.date[i]);

  int insertLength = 0;
  int insertCount = 0;
  // The header states the count of items that were kept, not the count passed in, so it agrees
  // with the bytes copied for pair 10.
  WholeItems(parts.insertArea, parts.insertLength, parts.insertCount, &insertLength, &insertCount);
  SetTwo(block + 9, static_cast<uint32_t>(insertCount));
  int textLength = parts.textLength < 0 ? 0 : (parts.textLength > OUT_MAX_MESSAGE ? OUT_MAX_MESSAGE : parts.textLength);

  unsigned char* data = block + OUT_EVENT_HEADER;
  int at = 0;
  // Pair p sits at byte 18 + (p - 1) * 4 and holds an offset from the start of the data area and a
  // length: pair 9 has its offset at byte 50 and its length at 52. An empty value still records
  // the current offset but copies nothing, so its pointer may be null.
  auto put = [&](int pair, const void* bytes, int length) {
    SetTwo(block + 18 + (pair - 1) * 4, static_cast<uint32_t>(at));
    SetTwo(block + 18 + (pair - 1) * 4 + 2, static_cast<uint32_t>(length));
    if (length > 0) std::memcpy(data + at, bytes, length);
    at += length;
  };
  // The order of the data depends on the origin: text before inserts without one; origin fields,
  // inserts, then text with one. outEventf and outServEventf pass an empty descriptor rather than
  // null, so their blocks have the second form.
  if (parts.origin == nullptr) {
    put(9, parts.text, textLength);
    put(10, parts.insertArea, insertLength);
  } else {
    const EventDescriptor& o = *parts.origin;
    auto field = [&](int pair, const char* text, size_t max) { put(pair, text, static_cast<int>(strnlen(text, max))); };
    field(1, o.serverName, 512);
    field(2, o.nodeName, 64);
    field(3, o.ownerName, 64);
    field(4, o.commMethod, 16);
    field(5, o.highAddress, 64);
    field(6, o.lowAddress, 32);
    field(7, o.scheduleName, 30);
    field(8, o.domainName, 30);
    put(10, parts.insertArea, insertLength);
    put(9, parts.text, textLength);
  }
  return OUT_EVENT_HEADER + at;
}

// Changes the text in place: in "a~b\~c" the first '~' becomes the newline character and the
// second stays, with its backslash still in front of it.
void FilterNewline(char* text, char newline) {
  if (text == nullptr) return;
  for (char* p = text; *p != '\0'; ++p)
    if (*p == '~' && (p == text || p[-1] != '\\')) *p = newline;
}

// Returns the characters stored, not the length wanted: 25 characters into a size of 10 give 9. A
// formatting failure leaves an empty string and 0; a size of 0 or less leaves the buffer
// untouched.
int BoundedVFormat(char* buffer, int size, const char* format, va_list args) {
  if (size <= 0) return 0;
  int n = std::vsnprintf(buffer, size, format, args);
  if (n < 0) {
    buffer[0] = '\0';
    return 0;
  }
  return n < size ? n : size - 1;
}

// The caller must hold the service's mutex: the default language and the console file are read
// here and in PutOutBuf, which may also release and retake the mutex.
void PutConsoleMsg(const char* text, int length) {
  if (text == nullptr) return;
  const char* end = text + length;
  LanguageRecord* language = DefaultLanguage();
  char newline = NewlineChar(language);
  while (text < end && (*text == ' ' || *text == '~' || *text == newline)) ++text;
  int rest = static_cast<int>(end - text);
  if (rest <= 0) return;

  // An identifier is "BQX1234I " or "BQY1234I ": a prefix and a first word of
  // eight characters.
  bool identified = rest > 8 && (std::strncmp(text, "BQX", 3) == 0 || std::strncmp(text, "BQY", 3) == 0) &&
                    text[8] == ' ' && std::memchr(text, ' ', 8) == nullptr;
  auto* options = static_cast<ServerOptions*>(pkGetAnchor(ANCHOR_SERVER_OPTIONS));
  bool repeatIdentifier = identified && options != nullptr && options->messageFormat == 2;
  int width = ConsoleWidth();

  FormatState state;
  outInitFormatState(&state, nullptr);
  char* position = const_cast<char*>(text);
  int remaining = rest;
  bool first = true;
  bool atBreak = true;
  char line[OUT_FMT_LINE_SIZE + MSG_ID_LENGTH];
  while (remaining > 0) {
    // The prefix goes on a continuation line that FormatText wrapped, not on one that follows a
    // line ending in '\n'. It takes its room from the line: a width of 80 leaves 71 for the text.
    int prefix = (!first && repeatIdentifier && !atBreak) ? MSG_ID_LENGTH : 0;
    if (prefix > 0) std::memcpy(line, text, MSG_ID_LENGTH);
    FormatText(&state, line + prefix, width - prefix, &position, &remaining, 0);
    size_t n = std::strlen(line);
    atBreak = n > 0 && line[n - 1] == '\n';
    // The last line of a message ends the console line.
    if (remaining == 0 && n > 0 && std::isprint(static_cast<unsigned char>(line[n - 1]))) {
      // PutOutBuf adds a newline just when more lines follow, so a last line that ends in a
      // printing character gets its own here.
      line[n] = '\n';
      line[n + 1] = '\0';
    }
    PutOutBuf(line, remaining > 0);
    first = false;
  }
  if (state.workBuffer != nullptr) PK_FREE(state.workBuffer);
}

// Unlike PutConsoleMsg this keeps leading blanks, repeats no identifier and adds no newline after
// the last line. The rule about holding the mutex is the same.
void PutConsoleText(const char* text, int length) {
  if (text == nullptr || length <= 0) return;
  FormatState state;
  outInitFormatState(&state, nullptr);
  char* position = const_cast<char*>(text);
  int remaining = length;
  char line[OUT_FMT_LINE_SIZE];
  int width = ConsoleWidth();
  while (remaining > 0) {
    FormatText(&state, line, width, &position, &remaining, 0);
    PutOutBuf(line, remaining > 0);
  }
  if (state.workBuffer != nullptr) PK_FREE(state.workBuffer);
}

}  // namespace out

namespace {

// Free text (type-1 record) or diagnostic (type-3 record of 9999), already
// formatted.
void StdPutText(bool diagnostic, OutputStream* stream, char* text, int length) {
  DateParts date = Now();
  OUTV* outv = out::Outv();
  if (outv == nullptr) {
    std::fwrite(text, 1, length, diagnostic ? stderr : stdout);
    std::fputc('\n', diagnostic ? stderr : stdout);
    return;
  }
  pkAcquireMutex(&outv->mutex);
  bool haveStream = stream != nullptr && out::IsRegistered(outv, stream);
  const LanguageRecord* language = out::DefLangP;
  // The text is changed in place, so callers pass a buffer of their own. A default language with
  // upperCase 1 is enough when there is no stream; a live stream must also have attribute 1.
  if (language != nullptr && language->upperCase == 1 && (stream == nullptr || (haveStream && stream->attribute == 1)))
    out::UpperCase(text, length);
  unsigned char record[out::OUT_EVENT_BLOCK_MAX];
  int n = diagnostic ? BuildMessageRecord(record, date, kDiagnosticNumber, kDiagnosticSeverity, text, length)
                     : BuildTextRecord(record, OUT_REC_TEXT, text, length);
  // A text for a stream goes nowhere else. With a stale handle it is dropped, whereas StdPutMsg
  // treats such a handle as no stream.
  if (stream != nullptr) {
    if (haveStream) out::QueueData(stream, record, n);
    pkReleaseMutex(&outv->mutex);
    return;
  }
  unsigned char receivers[2] = {0xFF, 0xF0};  // every one of the 12 receivers
  if (diagnostic) out::Receivers().getEnabledReceivers(kDiagnosticNumber, receivers);
  // Free text is sent as number 0, for which BroadcastQueueData picks streams by their owner and
  // does not look at `receivers`. For a diagnostic the set just fetched decides, except for ADMIN
  // streams.
  out::BroadcastQueueData(OUT_CLASS_CONSOLE, record, n, diagnostic ? kDiagnosticNumber : 0, receivers);
  if (!diagnostic) {
    out::PutConsoleText(text, length);
  } else {
    if (HasBit(receivers, RECEIVER_CONSOLE)) out::PutConsoleMsg(text, length);
    if (HasBit(receivers, RECEIVER_EVENTSERVER)) {
      int e = BuildServerEvent(record, date, kDiagnosticNumber, kDiagnosticSeverity, nullptr, text, length);
      out::BroadcastQueueData(OUT_CLASS_CONSOLE, record, e, kDiagnosticNumber, receivers);
    }
  }
  pkReleaseMutex(&outv->mutex);
}

// Takes the mutex itself, so PrepareFormat has to run before StdPutText takes it, as in outPrintf
// and outDiagf. Without the service the answer is '~', with which FilterNewline changes nothing.
char DefaultNewline() {
  OUTV* outv = out::Outv();
  if (outv == nullptr) return '~';
  pkAcquireMutex(&outv->mutex);
  char newline = out::NewlineChar(out::DefLangP);
  pkReleaseMutex(&outv->mutex);
  return newline;
}

// Copies at most OUT_MAX_MESSAGE characters of a format and applies the
// newline rule.
void PrepareFormat(char* copy, const char* format) {
  // The newline rule is applied to the format before the arguments are merged in, so a '~' inside
  // an argument is not touched by FilterNewline. A null format gives an empty text.
  std::snprintf(copy, OUT_MAX_MESSAGE + 1, "%s", format != nullptr ? format : "");
  out::FilterNewline(copy, DefaultNewline());
}

void DiagContextReport(const char* threadId) {
  char line[200];
  std::snprintf(line, sizeof(line), "(%s) Context report~", threadId);
  outPrintf(nullptr, "%s", line);
  std::snprintf(line, sizeof(line), "(%s) %s : BQX9999D calling thread~", threadId, threadId);
  outPrintf(nullptr, "%s", line);
  std::snprintf(line, sizeof(line), "(%s) End Context report~", threadId);
  outPrintf(nullptr, "%s", line);
}

// Retrieves a message into a caller's buffer of OUT_MAX_MESSAGE + 1 bytes.
int FormatInto(LanguageRecord* language, char* buffer, int number, va_list* args) {
  if (buffer == nullptr) return 0;
  buffer[0] = '\0';
  OUTV* outv = out::Outv();
  if (outv == nullptr) return 0;
  pkAcquireMutex(&outv->mutex);
  int nullFlag = 0;
  MessageRecord* message = out::OutGetMsg(number, language != nullptr ? language : out::DefLangP, args, &nullFlag, 0);
  pkReleaseMutex(&outv->mutex);
  if (message == nullptr) {
    ReportNoMemory(number);
    return 0;
  }
  int length = TextLength(message->text);
  std::memcpy(buffer, message->text, length);
  buffer[length] = '\0';
  PK_FREE(message);
  // When the lookup sets nullFlag the caller gets 0, though the buffer still holds whatever text
  // came back.
  return nullFlag ? 0 : length;
}

// `prefix` (a text without conversions) and then `format` with `args` in
// `text` (`size` bytes): the length, cut to fit.
int PrefixedVFormat(char* text, int size, const char* prefix, const char* format, va_list args) {
  int length = std::snprintf(text, static_cast<size_t>(size), "%s", prefix);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  length += out::BoundedVFormat(text + length, size - length, format, args);
#pragma GCC diagnostic pop
  return length;
}

}  // namespace

void outMsgf(int number, ...) {
  va_list args;
  va_start(args, number);
  StdPutMsg(KIND_CONSOLE, nullptr, OUT_CLASS_CONSOLE, number, &args);
  va_end(args);
}

void outMountMsgf(int number, ...) {
  va_list args;
  va_start(args, number);
  StdPutMsg(KIND_CONSOLE, nullptr, OUT_CLASS_MOUNT, number, &args);
  va_end(args);
}

void outTextf(OutputStream* stream, int number, ...) {
  va_list args;
  va_start(args, number);
  StdPutMsg(KIND_TEXT, stream, OUT_CLASS_CONSOLE, number, &args);
  va_end(args);
}

void outPromptf(OutputStream* stream, int number, ...) {
  va_list args;
  va_start(args, number);
  StdPutMsg(KIND_PROMPT, stream, OUT_CLASS_PROMPT, number, &args);
  va_end(args);
}

void outRptf(OutputStream* stream, int number, ...) {
  va_list args;
  va_start(args, number);
  StdPutMsg(KIND_REPORT, stream, OUT_CLASS_CONSOLE, number, &args);
  va_end(args);
}

void outEventf(int number, int clientSeverity, const unsigned char* receivers, const EventDescriptor* origin,
               const char* text, ...) {
  DateParts date = Now();
  OUTV* outv = out::Outv();
  if (outv == nullptr) return;
  va_list args;
  va_start(args, text);
  pkAcquireMutex(&outv->mutex);
  MessageRecord* message = nullptr;
  int nullFlag = 1;
  // A descriptor with textAsGiven 1 skips the lookup; `message` then stays null, and the caller's
  // text and severity are used.
  if (origin == nullptr || origin->textAsGiven != 1)
    message = out::OutGetMsg(number, out::DefLangP, &args, &nullFlag, 0);
  va_end(args);
  bool retrieved = message != nullptr && !nullFlag;

  int severity = retrieved ? message->severity : clientSeverity;
  if (clientSeverity == 7) severity = SEV_I;
  const char* eventText = retrieved ? message->text
                          : (text != nullptr ? text : (message != nullptr ? message->text : ""));
  int eventLength = TextLength(eventText);
  // Numbers 10000 to 19999 are shown without their offset: 14005 becomes 4005, and with client
  // severity 7 the text then starts with "BQY4005I ". The number as passed in still goes to the
  // broadcast and the console test below.
  int shown = number >= 10000 && number < 20000 ? number - 10000 : number;
  char given[OUT_MAX_MESSAGE + 1];
  if (clientSeverity == 7) {
    int n = std::snprintf(given, sizeof(given), "BQY%dI %.*s", shown, eventLength, eventText);
    eventText = given;
    eventLength = n < 0 ? 0 : (n > OUT_MAX_MESSAGE ? OUT_MAX_MESSAGE : n);
  }

  unsigned char block[out::OUT_EVENT_BLOCK_MAX];
  out::EventParts parts{};
  parts.number = shown;
  parts.severity = severity;
  parts.source = origin != nullptr ? origin->sourceKind : 0;
  parts.session = origin != nullptr ? origin->sessionNumber : 0;
  parts.origin = origin;
  SetEventDate(&parts, date);
  EventDescriptor none{};
  // With an empty descriptor in place of null the block takes the form with origin fields, and the
  // console line can read nodeName without a test.
  if (parts.origin == nullptr) parts.origin = &none;
  if (retrieved) {
    parts.insertCount = message->insertCount;
    parts.insertArea = message->insertArea;
    parts.insertLength = message->insertLength;
  }
  parts.text = eventText;
  parts.textLength = eventLength;
  int n = out::BuildEventBlock(parts, block);
  out::BroadcastQueueData(OUT_CLASS_EVENT, block, n, number, receivers);

  unsigned char active[2] = {0, 0};
  out::Receivers().getActiveReceivers(active);
  if (number >= 14000 && number <= 14999 && HasBit(receivers, RECEIVER_CONSOLE) && HasBit(active, RECEIVER_CONSOLE)) {
    const LanguageRecord* language = out::DefLangP;
    int restLength = 0;
    const char* rest = AfterIdentifier(eventText, eventLength, false, &restLength);
    if (rest != eventText && restLength > 0) --restLength;  // without its last character
    PutEventConsoleLine(eventText, eventLength, language != nullptr ? language->eventSessionText : "",
                        parts.session, language != nullptr ? language->eventNodeText : "",
                        parts.origin->nodeName, rest, restLength);
  }
  if (message != nullptr) PK_FREE(message);
  pkReleaseMutex(&outv->mutex);
}

void outServEventf(int number, int severity, const unsigned char* receivers, const EventDescriptor* origin,
                   const char* text, int insertCount, int insertLength, const unsigned char* inserts,
                   int reorder) {
  DateParts date = Now();
  OUTV* outv = out::Outv();
  if (outv == nullptr) return;

  MessageRecord* message = nullptr;
  if (reorder == 1) {
    pkAcquireMutex(&outv->mutex);
    int nullFlag = 0;
    // The lookup gets no arguments here, and OutOrderEventInsert puts the received inserts into
    // the text it returns. If either step fails, `message` stays null and the text and severity
    // passed in are used.
    MessageRecord* raw = out::OutGetMsg(number, out::DefLangP, nullptr, &nullFlag, 1);
    pkReleaseMutex(&outv->mutex);
    // The inserts are filled outside the service's mutex: their faults are
    // reported as diagnostics, which take it.
    if (raw != nullptr && !nullFlag)
      message = out::OutOrderEventInsert(raw->text, raw->textLength, number, raw->severity, insertCount, inserts,
                                         insertLength);
    if (raw != nullptr) PK_FREE(raw);
  }
  const char* eventText = message != nullptr ? message->text : (text != nullptr ? text : "");
  int eventLength = TextLength(eventText);
  int eventSeverity = message != nullptr ? message->severity : severity;

  pkAcquireMutex(&outv->mutex);
  LanguageRecord* language = out::DefLangP;
  // The latch is held while the language's words are read. It is let go before the broadcast,
  // where QueueData can wait for room in a stream.
  if (language != nullptr) AcquireXLatch(&language->latch, &outv->mutex);
  // Here just 14000 to 14999 lose the offset, a narrower range than in outEventf: 14005 is shown
  // as 4005, but 12005 stays 12005.
  bool clientRange = number >= 14000 && number <= 14999;
  int shown = clientRange ? number - 10000 : number;
  char given[OUT_MAX_MESSAGE + 1];
  // This test must come before severity 0 is turned into SEV_I below, or the identifier would not
  // be put in front.
  if (clientRange && eventSeverity == 0) {
    int n = std::snprintf(given, sizeof(given), "BQY%dI %.*s", shown, eventLength, eventText);
    eventText = given;
    eventLength = n < 0 ? 0 : (n > OUT_MAX_MESSAGE ? OUT_MAX_MESSAGE : n);
  }
  if (eventSeverity == 0) eventSeverity = SEV_I;

  EventDescriptor none{};
  unsigned char block[out::OUT_EVENT_BLOCK_MAX];
  out::EventParts parts{};
  parts.number = shown;
  parts.severity = eventSeverity;
  parts.source = kSourceForwarded;
  parts.session = origin != nullptr ? origin->sessionNumber : 0;
  parts.origin = origin != nullptr ? origin : &none;
  SetEventDate(&parts, date);
  // The received items go on as they came: 32-bit integer items stay whole.
  parts.insertCount = insertCount;
  parts.insertArea = inserts;
  parts.insertLength = insertLength;
  parts.text = eventText;
  parts.textLength = eventLength;
  int n = out::BuildEventBlock(parts, block);
  // The two words are copied because the latch is released before the console line that needs them
  // is written.
  char sessionWord[OUT_MAX_MESSAGE + 1];
  char originWord[OUT_MAX_MESSAGE + 1];
  std::snprintf(sessionWord, sizeof(sessionWord), "%s", language != nullptr ? language->eventSessionText : "");
  std::snprintf(originWord, sizeof(originWord), "%s", language != nullptr ? language->eventOriginText : "");
  if (language != nullptr) ReleaseXLatch(&language->latch);

  out::BroadcastQueueData(OUT_CLASS_EVENT, block, n, number, receivers);
  unsigned char active[2] = {0, 0};
  out::Receivers().getActiveReceivers(active);
  if (HasBit(receivers, RECEIVER_CONSOLE) && HasBit(active, RECEIVER_CONSOLE)) {
    int restLength = 0;
    const char* rest = AfterIdentifier(eventText, eventLength, true, &restLength);
    PutEventConsoleLine(eventText, eventLength, sessionWord, parts.session, originWord, parts.origin->serverName,
                        rest, restLength);
  }
  pkReleaseMutex(&outv->mutex);
  if (message != nullptr) PK_FREE(message);
}

// A direct route to one stream or to the console, with no broadcast and no check of severity or
// enabled receivers. A stale handle drops the message.
void outTextMsgf(OutputStream* stream, int number, ...) {
  OUTV* outv = out::Outv();
  if (outv == nullptr) return;
  va_list args;
  va_start(args, number);
  pkAcquireMutex(&outv->mutex);
  int nullFlag = 0;
  MessageRecord* message = out::OutGetMsg(number, out::DefLangP, &args, &nullFlag, 0);
  va_end(args);
  if (message == nullptr) {
    pkReleaseMutex(&outv->mutex);
    ReportNoMemory(number);
    return;
  }
  int length = TextLength(message->text);
  if (stream != nullptr) {
    if (out::IsRegistered(outv, stream)) {
      unsigned char record[3 + OUT_MAX_MESSAGE];
      int n = BuildTextRecord(record, OUT_REC_TEXT, message->text, length);
      out::QueueData(stream, record, n);
    }
  } else {
    out::PutConsoleMsg(message->text, length);
  }
  PK_FREE(message);
  pkReleaseMutex(&outv->mutex);
}

void outPrintf(OutputStream* stream, const char* format, ...) {
  char filtered[OUT_MAX_MESSAGE + 1];
  PrepareFormat(filtered, format);
  char text[OUT_MAX_MESSAGE + 1];
  va_list args;
  va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int length = out::BoundedVFormat(text, sizeof(text), filtered, args);
#pragma GCC diagnostic pop
  va_end(args);
  StdPutText(false, stream, text, length);
}

void outDiagf(const char* file, int line, const char* format, ...) {
  char threadId[32];
  pkPrtThreadId(pkGetThreadId(), threadId);
  char text[OUT_MAX_MESSAGE + 1];
  // The header is formatted apart from the caller's format, so a '%' in the file name stays plain
  // text. If the header fills the buffer, one byte is left, which holds the terminator alone.
  int length = std::snprintf(text, sizeof(text), "BQX9999D %s(%d): ThreadId<%s> ", file != nullptr ? file : "",
                             line, threadId);
  if (length < 0) length = 0;
  if (length > OUT_MAX_MESSAGE) length = OUT_MAX_MESSAGE;
  char filtered[OUT_MAX_MESSAGE + 1];
  PrepareFormat(filtered, format);
  va_list args;
  va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  length += out::BoundedVFormat(text + length, static_cast<int>(sizeof(text)) - length, filtered, args);
#pragma GCC diagnostic pop
  va_end(args);
  StdPutText(true, nullptr, text, length);
  if (pkIsContextReportingOn()) DiagContextReport(threadId);
}

void outError(const char* format, ...) {
  char text[OUT_MAX_MESSAGE + 1];
  va_list args;
  va_start(args, format);
  int length = PrefixedVFormat(text, static_cast<int>(sizeof(text)), "BQX9999D ", format, args);
  va_end(args);

  OUTV* outv = out::Outv();
  // PutOutBuf calls outError with the mutex held when a redirection fails, so the mutex is tried
  // rather than waited for. If it is not obtained the text still goes out, without upper-casing.
  // Writing to stdout directly also keeps this from going back into PutOutBuf.
  bool took = outv != nullptr && pkTryMutex(&outv->mutex) == 1;
  if (took && out::DefLangP != nullptr && out::DefLangP->upperCase == 1) out::UpperCase(text, length);
  FormatState state;
  outInitFormatState(&state, nullptr);
  char* position = text;
  int remaining = length;
  int width = pkGetConsoleLineWidth();
  if (width < 50) width = 50;
  char line[OUT_FMT_LINE_SIZE];
  while (remaining > 0) {
    FormatText(&state, line, width, &position, &remaining, 0);
    std::fputs(line, stdout);
    size_t n = std::strlen(line);
    if (remaining > 0 && n > 0 && std::isprint(static_cast<unsigned char>(line[n - 1]))) std::fputc('\n', stdout);
  }
  std::fflush(stdout);
  if (took) pkReleaseMutex(&outv->mutex);
}

void outTee(const char* format, ...) {
  char text[OUT_MAX_MESSAGE + 1];
  va_list args;
  va_start(args, format);
  int length = PrefixedVFormat(text, static_cast<int>(sizeof(text)), "BQX9999D: ", format, args);
  va_end(args);
  OUTV* outv = out::Outv();
  if (outv != nullptr) {
    pkAcquireMutex(&outv->mutex);
    out::PutConsoleText(text, length);
    pkReleaseMutex(&outv->mutex);
  } else {
    std::fputs(text, stdout);
  }
  FILE* errorFile = pkFopen("kvosta.err", "a");
  if (errorFile == nullptr) {
    std::fputs("Error opening error log file.\n", stderr);
    return;
  }
  std::fwrite(text, 1, length, errorFile);
  if (length == 0 || text[length - 1] != '\n') std::fputc('\n', errorFile);
  pkFclose(errorFile);
}

int outFmtMsgf(char* buffer, int number, ...) {
  va_list args;
  va_start(args, number);
  int length = FormatInto(nullptr, buffer, number, &args);
  va_end(args);
  return length;
}

int outSprintf(OutputStream* stream, char* buffer, int number, ...) {
  OUTV* outv = out::Outv();
  LanguageRecord* language = nullptr;
  // The language comes from a live stream; with a null or stale handle it stays null and
  // FormatInto uses the default. The mutex is released first because FormatInto takes it itself.
  if (outv != nullptr && stream != nullptr) {
    pkAcquireMutex(&outv->mutex);
    if (out::IsRegistered(outv, stream)) language = stream->langP;
    pkReleaseMutex(&outv->mutex);
  }
  va_list args;
  va_start(args, number);
  int length = FormatInto(language, buffer, number, &args);
  va_end(args);
  return length;
}

void outGetDefaultLangNewLine(char* character) {
  if (character != nullptr) *character = DefaultNewline();
}

// `write` runs with the mutex held, as PutConsoleMsg and PutConsoleText require, so lines that
// other threads put through the service wait until it returns. Before the service starts it is
// called without a lock.
void outWithConsoleHeld(void (*write)(void* context), void* context) {
  OUTV* outv = out::Outv();
  if (outv == nullptr) {
    write(context);
    return;
  }
  pkAcquireMutex(&outv->mutex);
  write(context);
  pkReleaseMutex(&outv->mutex);
}
