// The mount and remote consoles, which relay the broadcast messages that an
// output stream catches to an administrative client in AdmCmdResp verbs, and
// the scheduled console, which runs one command of an administrative
// schedule and turns its output into numbered messages. The local console and
// its job counter are in session/local_console.cpp; the administrative
// session's relay in session/admin_session.cpp. See session/README.md
// ("Mount, remote and scheduled consoles").
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "session/sm_services_int.h"
#include "contract/adm.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "session/local_console_int.h"
#include "contract/sm_console.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

namespace {

// Mount and remote sessions share one path: RunConsole opens a catching stream, stores it in the
// session and lets RelayConsole read it record by record, with SendRecord passing on what the
// client takes. The scheduled console works with two threads on one stream: SmExecScheduledCommand
// runs the command and writes, while SmFormatCommandOutput reads the records and issues them as
// messages. Both threads share a ScheduledCommand block, which smScheduledConsoleSession allocates
// and frees once the formatter has been joined. A record begins with a type byte and has to be
// read to its end, because the next type byte is found only by position.
constexpr uint8_t kAdmCmdRespCode = 0xF1;
constexpr int kVerbHeader = 4;
constexpr int kMessageHead = 13;         // a type-3 record before its text
// The limit includes the 4-byte verb header, so the largest record that travels has 32,764 bytes.
constexpr int kShortVerbMax = 32768;
constexpr int kScheduledSelector = 2;
constexpr int kLabelSize = 64;

enum class ConsoleKind { Mount, Remote };

const char* KindText(ConsoleKind kind) { return kind == ConsoleKind::Mount ? "mount" : "default"; }

// Reads `length` bytes into `into` (appended): 0 or -1.
int ReadInto(OutputStream* stream, std::vector<unsigned char>& into, int length) {
  // The old size is kept as an offset because the resize may move the storage; a pointer into the
  // vector taken before this call must not be used after it.
  size_t at = into.size();
  into.resize(at + static_cast<size_t>(length));
  if (length == 0) return 0;
  return outGetNext(stream, into.data() + at, length) == 0 ? 0 : -1;
}

// Reads and drops `length` bytes: 0 or -1.
int Skip(OutputStream* stream, int length) {
  unsigned char chunk[512];
  while (length > 0) {
    // A length of 1,200 is dropped in reads of 512, 512 and 176 bytes.
    int n = length < static_cast<int>(sizeof(chunk)) ? length : static_cast<int>(sizeof(chunk));
    if (outGetNext(stream, chunk, n) != 0) return -1;
    length -= n;
  }
  return 0;
}

// Reads the rest of a table whose type byte was read: 0; -1 when the stream
// failed or was cancelled.
int SkipTable(OutputStream* stream) {
  unsigned char head[4];
  // The first two bytes give the column count, the next two the number of bytes that follow before
  // the first column.
  if (outGetNext(stream, head, 4) != 0 || Skip(stream, GetTwo(head + 2)) != 0) return -1;
  int columns = GetTwo(head);
  // A count of 0 still has one column entry in the stream; without this its bytes would be read as
  // a row.
  if (columns < 1) columns = 1;
  for (int i = 0; i < columns; ++i) {
    unsigned char column[5];
    if (outGetNext(stream, column, 5) != 0 || Skip(stream, GetTwo(column + 3)) != 0) return -1;
  }
  for (;;) {
    // The number of rows is not known beforehand, so cancellation is tested before each row and
    // not just between records.
    if (outStreamIsCancelled(stream)) return -1;
    unsigned char row[6];
    if (outGetNext(stream, row, 6) != 0 || Skip(stream, GetTwo(row + 4)) != 0) return -1;
    // The end is marked in a row head of the normal form, so its own data has been skipped by now
    // and the stream stands at the next record.
    if (row[0] == OUT_TAB_END) return 0;
  }
}

// An event block whose type byte was read, whole: head and data. 0 or -1.
int ReadEventBlock(OutputStream* stream, std::vector<unsigned char>& block) {
  // The type byte is put back in front so that the head offsets used here and in EventAsMessage
  // count from the record's start.
  block.assign(1, OUT_REC_EVENT);
  if (ReadInto(stream, block, OUT_EVENT_HEADER - 1) != 0) return -1;
  // The head has no total for the data behind it, so the farthest end among the 14 offset and
  // length pairs is taken. Pairs (0, 5) and (5, 12) give 17 bytes to read. A pair of length 0 is
  // passed over, whatever its offset.
  int end = 0;
  for (int pair = 0; pair < 14; ++pair) {
    int offset = GetTwo(block.data() + 18 + pair * 4);
    int length = GetTwo(block.data() + 20 + pair * 4);
    if (length > 0 && offset + length > end) end = offset + length;
  }
  return ReadInto(stream, block, end);
}

// `headOffset` is the place of a field's offset and length pair in the head; the offset itself
// counts from the end of the head. A field that starts past the block comes back empty, and one
// that runs past it is cut at the block's end.
std::string EventField(const std::vector<unsigned char>& block, int headOffset) {
  size_t offset = GetTwo(block.data() + headOffset);
  size_t length = GetTwo(block.data() + headOffset + 2);
  size_t start = OUT_EVENT_HEADER + offset;
  if (start > block.size()) return std::string();
  if (start + length > block.size()) length = block.size() - start;
  return std::string(reinterpret_cast<const char*>(block.data()) + start, length);
}

// Sends one record in one AdmCmdResp verb and flushes it: 0 or -1.
int SendRecord(SessionDescriptor* session, const std::vector<unsigned char>& record) {
  // The result is 0, not -1, so one oversized record is lost but the relay goes on.
  if (record.size() + kVerbHeader > static_cast<size_t>(kShortVerbMax)) return 0;  // cannot travel; dropped
  std::vector<unsigned char> verb(kVerbHeader + record.size());
  SetTwo(verb.data(), static_cast<uint32_t>(verb.size()));
  verb[2] = kAdmCmdRespCode;
  std::memcpy(verb.data() + kVerbHeader, record.data(), record.size());
  if (SmSendVerb(session, verb.data()) != 0) return -1;
  return SmFlushVerb(session) == 0 ? 0 : -1;
}

// The labels of the remote console's event lines.
struct Labels {
  char session[kLabelSize];
  char node[kLabelSize];
  char origin[kLabelSize];
};

// Turns a catalogue message into a bare label: the text is cut at its first newline character,
// then to 63 characters. `text` starts empty, so a format call that writes nothing yields an empty
// label.
void FormatLabel(char* label, int number, char newline) {
  char text[OUT_MAX_MESSAGE + 1] = "";
  outFmtMsgf(text, number);
  if (char* end = std::strchr(text, newline)) *end = '\0';
  std::snprintf(label, kLabelSize, "%s", text);
}

// An event block as a type-3 record: "id (Session: n, Node: name) text".
std::vector<unsigned char> EventAsMessage(const std::vector<unsigned char>& block, const Labels& labels) {
  std::string text = EventField(block, 18 + 8 * 4);  // pair 9: the message text
  int kind = block[4];
  // Kind 5 takes its name from the first pair (offset 18) under the origin label; other kinds take
  // the second pair (offset 22) under the node label.
  const char* label = kind == 5 ? labels.origin : labels.node;
  std::string name = EventField(block, kind == 5 ? 18 : 22);
  std::string rest;
  // The first eight characters of the text go in front of the parenthesis and the remainder behind
  // it: "BQX1234I Done" is split into "BQX1234I" and " Done".
  if (text.compare(0, 3, "BQX") == 0 || text.compare(0, 3, "BQY") == 0) rest = text.size() > 8 ? text.substr(8) : "";
  char line[OUT_MAX_MESSAGE + 1];
  int length = std::snprintf(line, sizeof(line), "%.8s (%s: %d, %s: %s) %.*s", text.c_str(), labels.session,
                             static_cast<int>(GetFour(block.data() + 5)), label, name.c_str(),
                             static_cast<int>(rest.size()), rest.c_str());
  if (length < 0) length = 0;
  // snprintf returns the length the whole line would have had, which can exceed what `line` holds;
  // without the cap the copy below would read past the array.
  if (length > OUT_MAX_MESSAGE) length = OUT_MAX_MESSAGE;
  // The head adds up to kMessageHead: type 1, time 7, message number 2, severity 1 and text length
  // 2 make 13 bytes.
  std::vector<unsigned char> record(kMessageHead + static_cast<size_t>(length));
  record[0] = OUT_REC_MESSAGE;
  std::memcpy(record.data() + 1, block.data() + 11, 7);  // year (2), month, day, hour, minute, second
  std::memcpy(record.data() + 8, block.data() + 1, 2);   // message number
  record[10] = block[3];                                   // severity
  SetTwo(record.data() + 11, static_cast<uint32_t>(length));
  std::memcpy(record.data() + kMessageHead, line, static_cast<size_t>(length));
  return record;
}

// The relay of a mount or remote console's stream until it is cancelled, a
// send fails or a record ends the session.
void RelayConsole(SessionDescriptor* session, OutputStream* stream, ConsoleKind kind, const Labels* labels) {
  // The '~' stays in force if the call does not set another newline character.
  char newline = '~';
  outGetDefaultLangNewLine(&newline);
  int number = static_cast<int>(session->sessNum);
  while (!outStreamIsCancelled(stream)) {
    // The type byte stays at index 0 because the client gets the record whole; the length offsets
    // below count from it.
    std::vector<unsigned char> record(1);
    if (outGetNext(stream, record.data(), 1) != 0) return;
    int type = record[0];
    switch (type) {
      case OUT_REC_TEXT:
        if (ReadInto(stream, record, 2) != 0 || ReadInto(stream, record, GetTwo(record.data() + 1)) != 0) return;
        if (SendRecord(session, record) != 0) return;
        break;
      case OUT_REC_MESSAGE: {
        if (ReadInto(stream, record, kMessageHead - 1) != 0) return;
        int length = GetTwo(record.data() + 11);
        if (ReadInto(stream, record, length) != 0) return;
        // The client is given '~' as the line end instead of the server language's own character.
        // The length test matters: with no text, the last byte would belong to the head's length
        // field.
        if (kind == ConsoleKind::Remote && length > 0 && record.back() == static_cast<unsigned char>(newline))
          record.back() = '~';
        if (SendRecord(session, record) != 0) return;
        break;
      }
      case OUT_REC_TABLE:
        // Tables are not relayed, but must be consumed so that the next read finds a type byte.
        if (SkipTable(stream) != 0) return;
        if (kind == ConsoleKind::Mount)
          OUT_DIAG("Received type %.2X message from mount output for mount console session %d.\n", type, number);
        else
          TRACE(TR_SESSION, "Received type %.2X message from default output for remote console session %d.\n", type,
                number);
        break;
      case OUT_REC_EVENT: {
        std::vector<unsigned char> block;
        if (ReadEventBlock(stream, block) != 0) return;
        // The block has been read in full by now, so leaving it unsent, as for kind 4, does not
        // disturb the stream's position.
        if (kind == ConsoleKind::Remote && block[4] != 4 && SendRecord(session, EventAsMessage(block, *labels)) != 0)
          return;
        break;
      }
      case OUT_REC_END:
        if (Skip(stream, 6) != 0) return;
        // This leaves the switch, not the loop: an end record closes one piece of mount output and
        // the console waits for more, whereas the remote console returns below.
        if (kind == ConsoleKind::Mount) break;
        TRACE(TR_SESSION,
              "Received type %.2X message from default output for remote console session %d - session will be "
              "closed.\n",
              type, number);
        return;
      // The length of an unknown record cannot be told, so there is no way to find the one after
      // it and the relay ends.
      default:
        if (kind == ConsoleKind::Mount)
          OUT_DIAG("Received type %.2X message from mount output for mount console session %d - session will be "
                   "closed.\n",
                   type, number);
        else
          TRACE(TR_SESSION,
                "Received type %.2X message from %s output for remote console session %d - session will be "
                "closed.\n",
                type, KindText(kind), number);
        return;
    }
  }
}

// The pointer changes under the session manager's mutex, so a thread holding that mutex does not
// see it change. Without an anchor it is set unlocked.
void SetSessionStream(SessionDescriptor* session, OutputStream* stream) {
  SmAnchor* smv = smGetAnchor();
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  session->outStream = stream;
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
}

void RunConsole(SessionDescriptor* session, ConsoleKind kind) {
  Labels labels{};
  if (kind == ConsoleKind::Remote) {
    char newline = '~';
    outGetDefaultLangNewLine(&newline);
    FormatLabel(labels.session, 14985, newline);
    FormatLabel(labels.node, 14986, newline);
    FormatLabel(labels.origin, 25144, newline);
  }
  OutputStream* stream = nullptr;
  // The owner and the catch options go together: mount output is opened with owner 1, default
  // output with events with owner 0.
  int catchOptions = kind == ConsoleKind::Mount ? OUT_CATCH_MOUNT : OUT_CATCH_DEFAULT | OUT_CATCH_EVENT;
  int owner = kind == ConsoleKind::Mount ? 1 : 0;
  if (outOpenStream(session->language, catchOptions, &stream, owner) != 0 || stream == nullptr) {
    if (kind == ConsoleKind::Mount)
      OUT_DIAG("Unable to open stream to catch mount output.\n");
    else
      OUT_DIAG("Unable to open stream to catch default output.\n");
    return;
  }
  SetSessionStream(session, stream);
  RelayConsole(session, stream, kind, &labels);
  // The session lets go of the stream before it is closed, so that the descriptor does not point
  // at a closed stream.
  SetSessionStream(session, nullptr);
  outCloseStream(stream);
}

// ---------------------------------------------------------------------------
// The scheduled console
// ---------------------------------------------------------------------------

// One scheduled command (tracked memory, 2,048 bytes in all).
struct ScheduledCommand {
  int32_t jobNumber;
  char scheduleName[31 + 1];
  OutputStream* stream;
  // This is the caller's record: the command's return code and completion are written back into
  // it, and it is not freed with the block.
  SmScheduleRecord* schedule;
  // With 8-byte pointers this is 1,996 bytes, so a command of more than 1,995 characters is cut
  // when the block is filled.
  char command[2048 - 4 - 32 - 2 * sizeof(void*)];
};

// The command text as it may be shown: every password value masked, as in
// the command's record in the message log. A text that does not parse shows
// its first word only.
std::string ShownCommand(const char* text) {
  int32_t length = static_cast<int32_t>(std::strlen(text));
  std::vector<char> buffer(static_cast<size_t>(length) + 1);
  char* tokens[ADM_MAX_TOKENS] = {};
  char* values[ADM_MAX_TOKENS] = {};
  int32_t count = 0;
  int rc = admParseCommand(text, length, buffer.data(), tokens, values, &count, length + 1);
  if (count <= 0 || tokens[0] == nullptr) return std::string();
  // After a failed parse it is not known which part is a password, so one mask stands for
  // everything behind the first word.
  if (rc < 0) return std::string(tokens[0]) + " " + ADM_PASSWORD_MASK;
  char name[ADM_COMMAND_NAME_SIZE] = "";
  // The second word is tried as part of the command name only if it has no value; failing that,
  // the first word is resolved alone. If neither resolves, the name is left empty.
  if (admResolveCommand(tokens[0], count > 1 && values[1] == nullptr ? tokens[1] : nullptr, name) != 0 &&
      admResolveCommand(tokens[0], nullptr, name) != 0)
    name[0] = '\0';
  // Counts the leading tokens without a value: "update node joe password=x" has three.
  int32_t positional = 0;
  while (positional < count && values[positional] == nullptr) ++positional;
  AdmRoutedCommand routed{text, length, name, tokens, values, count, positional, positional};
  // A mask can be longer than the value it replaces, so the output gets twice the command's length
  // plus 64 bytes.
  std::vector<char> out(static_cast<size_t>(length) * 2 + 64);
  int32_t shown = 0;
  // On failure nothing is shown, rather than a text whose passwords may still be readable.
  if (admHidePassword(&routed, out.data(), &shown, static_cast<int32_t>(out.size())) != 0) return std::string();
  return std::string(out.data(), static_cast<size_t>(shown));
}

// Writes to the console file, with the command passed through ShownCommand so that its passwords
// are masked here too.
void Discarded(const char* why, const char* command) {
  FILE* out = sm::ConsoleFile();
  std::fputs(why, out);
  std::fprintf(out, "Command \"%s\" discarded.\n", ShownCommand(command).c_str());
  std::fflush(out);
}

// Issues one formatted line as message 2753, cut at the first newline or '~': "abc~def" gives
// "abc". An empty line issues no message.
void IssueOutputLine(const char* scheduleName, const char* line) {
  std::string piece(line);
  size_t cut = piece.find_first_of("\n~");
  if (cut != std::string::npos) piece.resize(cut);
  if (!piece.empty()) outMsgf(2753, scheduleName, piece.c_str());
}

int FormatScheduled(ScheduledCommand* block, FormatState* state) {
  OutputStream* stream = block->stream;
  int console = pkGetConsoleLineWidth();
  // An 80-column console gives a width of 60. Text lines also leave room for the schedule name and
  // three more characters, so a six-letter name leaves 51. A 31-character name at the smallest
  // width would give -4, hence the floor of 1.
  int width = console <= 50 ? 30 : console - 20;
  int pieceWidth = width - static_cast<int>(std::strlen(block->scheduleName)) - 3;
  if (pieceWidth < 1) pieceWidth = 1;
  char line[OUT_FMT_LINE_SIZE];
  for (;;) {
    unsigned char type = 0;
    if (outGetNext(stream, &type, 1) != 0) return -1;
    switch (type) {
      case OUT_REC_TEXT: {
        unsigned char length[2];
        if (outGetNext(stream, length, 2) != 0) return -1;
        char* position = nullptr;
        int remaining = GetTwo(length);
        while (remaining > 0) {
          int before = remaining;
          FormatText(state, line, pieceWidth, &position, &remaining, 0);
          // No progress together with an empty line would repeat forever, so it counts as a failed
          // read.
          if (remaining >= before && line[0] == '\0') return -1;  // the text could not be read
          IssueOutputLine(block->scheduleName, line);
        }
        break;
      }
      case OUT_REC_TABLE: {
        if (BeginTabularOutput(state, width, 0) != 0) {
          EndTabularOutput(state);
          return -1;
        }
        while (FormatTableTitle(state, line) == 0) IssueOutputLine(block->scheduleName, line);
        while (FormatTableHeadings(state, line) == 0) IssueOutputLine(block->scheduleName, line);
        // 0 means a line to issue, and any other value stops the loop. A negative one is taken as
        // the table's end, a positive one as a failure, which is tested after the table state has
        // been released.
        int rc;
        while ((rc = FormatTableLine(state, line)) == 0) IssueOutputLine(block->scheduleName, line);
        EndTabularOutput(state);
        if (rc > 0) return -1;
        break;
      }
      case OUT_REC_END: {
        unsigned char end[6];
        // The end record is the sole way to a result of 0; its six remaining bytes are read first.
        return outGetNext(stream, end, 6) == 0 ? 0 : -1;
      }
      case OUT_REC_PROMPT:
        // Scheduled commands run without prompts.
        pkLogicAbort("prompt record in a scheduled command's output", __FILE__, __LINE__, "PROMPTINSCHED");
        return -1;
      default:
        outMsgf(547);
        TRACE(TR_SESSION, "Invalid output Identifier was %d (x%x)\n", type, type);
        return -1;
    }
  }
}

const char* Language() {
  const ServerOptions* options = optServerOptions();
  return options != nullptr ? optGetLanguage(options) : "AMENG";
}

}  // namespace

void SmMountConsoleSession(SessionDescriptor* session) { RunConsole(session, ConsoleKind::Mount); }

void SmRemoteConsoleSession(SessionDescriptor* session) { RunConsole(session, ConsoleKind::Remote); }

int SmFormatCommandOutput(void* argument) {
  auto* block = static_cast<ScheduledCommand*>(argument);
  FormatState state;
  // The state lives on this thread's stack, but its work buffer is allocated while formatting and
  // has to be freed here on success and failure alike.
  outInitFormatState(&state, block->stream);
  int rc = FormatScheduled(block, &state);
  if (state.workBuffer != nullptr) PK_FREE(state.workBuffer);
  state.workBuffer = nullptr;
  // A formatter that stops early releases the command's writes.
  if (rc != 0) outCancelStream(block->stream);
  return rc;
}

// Closes the block's stream on each path but leaves the block to its caller. The result is 0 even
// when the command could not be run; the command's own outcome goes into the schedule record.
int SmExecScheduledCommand(void* argument) {
  auto* block = static_cast<ScheduledCommand*>(argument);
  SmScheduleRecord* schedule = block->schedule;
  admCmdDesc* descriptor = admAllocCmdDesc();
  void* sql = descriptor != nullptr ? admCreateSQLSession(1) : nullptr;
  if (descriptor == nullptr || sql == nullptr) {
    Discarded("Insufficient memory to run command.\n", block->command);
    if (descriptor != nullptr) admFreeCmdDesc(descriptor);
    outCloseStream(block->stream);
    return 0;
  }
  descriptor->outputStream = block->stream;
  std::snprintf(descriptor->adminName, sizeof(descriptor->adminName), "%s", schedule->adminName);
  // The descriptor points into the block instead of copying the text, so the block must outlive
  // the command.
  descriptor->commandText = block->command;
  descriptor->commandLength = static_cast<int32_t>(std::strlen(block->command));
  // Prompting is off to match FormatScheduled, which treats a prompt record as a logic error.
  descriptor->prompt = 0;
  descriptor->sqlSession = sql;
  std::snprintf(descriptor->scheduleName, sizeof(descriptor->scheduleName), "%.*s",
                static_cast<int>(sizeof(descriptor->scheduleName) - 1), block->scheduleName);
  std::snprintf(descriptor->language, sizeof(descriptor->language), "%s", Language());

  // The formatter starts before the command so that output is read while it is being written.
  int formatter = -1;
  if (pkBeginNamedThread(SmFormatCommandOutput, block, nullptr, &formatter, "SmFormatCommandOutput") != 0) {
    Discarded("Console session unable to create thread.\n", block->command);
    outCloseStream(block->stream);
    admDestroySQLSession(sql);
    admFreeCmdDesc(descriptor);
    return 0;
  }
  int rc = admCommand(descriptor, kScheduledSelector, 1, 0, 0);
  // The flush has to come before the join: the formatter runs until it reads an end record or
  // fails, so waiting for it with output still unflushed could last forever.
  outFlush(block->stream, rc, static_cast<int>(descriptor->completion));
  pkJoinThread(formatter);
  schedule->returnCode = rc;
  schedule->completion = descriptor->completion;
  // The formatter reads this stream and may cancel it, so it is closed only after the join.
  outCloseStream(block->stream);
  admDestroySQLSession(sql);
  admFreeCmdDesc(descriptor);
  return 0;
}

int sm::impl::smScheduledConsoleSession(SmScheduleRecord* schedule) {
  const char* command = schedule != nullptr && schedule->command != nullptr ? schedule->command : "";
  auto* block = static_cast<ScheduledCommand*>(PK_ALLOC(sizeof(ScheduledCommand)));
  if (block == nullptr) {
    Discarded("Insufficient memory to build command block.\n", command);
    return 3;
  }
  // Zeroing leaves the stream pointer null, which the check after the open relies on.
  std::memset(static_cast<void*>(block), 0, sizeof(ScheduledCommand));
  if (outOpenStream(Language(), 0, &block->stream, 0) != 0 || block->stream == nullptr) {
    Discarded("Insufficient memory to build command block.\n", command);
    PK_FREE(block);
    return 3;
  }
  block->schedule = schedule;
  std::snprintf(block->scheduleName, sizeof(block->scheduleName), "%s", schedule->scheduleName);
  std::snprintf(block->command, sizeof(block->command), "%s", command);
  block->jobNumber = sm::NextConsoleJob();
  // Issued before the command runs, so it precedes the output messages in the log.
  outMsgf(2750, block->scheduleName, ShownCommand(block->command).c_str());
  SmExecScheduledCommand(block);
  // RC_NOTFOUND counts as a normal end: with a completion of 0 it leads to message 2751, as RC_OK
  // does. The completion is looked at only when the return code is one of these two.
  if (schedule->returnCode != RC_OK && schedule->returnCode != RC_NOTFOUND)
    outMsgf(2752, block->scheduleName);
  else if (schedule->completion != 0)
    outMsgf(2756, block->scheduleName);
  else
    outMsgf(2751, block->scheduleName);
  // The formatter thread has ended by now, so nothing still uses the block.
  PK_FREE(block);
  return 0;
}
