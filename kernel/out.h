// out: the output service. Output streams of 640-byte blocks, numbered
// messages from the message repository, texts, reports, diagnostics and
// events, and the console sink.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// See kernel/README.md ("Output service") for the stream records, the
// routing of messages and the table layout.

struct OutputStream;    // a queue of output records; defined in kernel/out_int.h
struct LanguageRecord;  // kernel/msg_int.h

// Event receivers, numbered as their bits in a receiver set (bit n is byte
// n / 8 under mask 0x80 >> (n % 8)).
enum ReceiverTable {
  RECEIVER_CONSOLE = 0,
  RECEIVER_ADMIN = 1,
  RECEIVER_ACTLOG = 2,
  RECEIVER_FILE = 3,
  RECEIVER_SNMP = 4,
  RECEIVER_QUILLON = 5,
  RECEIVER_VARNEK = 6,
  RECEIVER_USEREXIT = 7,
  RECEIVER_EVENTSERVER = 8,
  RECEIVER_NTEVENTLOG = 9,
  RECEIVER_FILETEXT = 10,
};
constexpr int RECEIVER_COUNT = 12;

// The event-logging queries by which the service routes messages to the
// receivers (the command processor's admElEventEnabled,
// admElGetEnabledReceivers and admElGetActiveReceivers, contract/adm.h).
// Event logging fills the vector when it starts; the setter copies it (null
// empties every slot) and returns the one in force before. An empty slot
// answers as before event logging has started: CONSOLE, ADMIN and ACTLOG
// only.
struct OutReceiverVector {
  int (*eventEnabled)(int receiver, int unused, int number);
  int (*getEnabledReceivers)(int number, unsigned char* receivers);
  int (*getActiveReceivers)(unsigned char* receivers);
};
OutReceiverVector outSetReceiverVector(const OutReceiverVector* vector);

// Catch options of a stream.
enum OutCatchOption {
  OUT_CATCH_EVENT = 0x10,
  OUT_CATCH_MOUNT = 0x20,
  OUT_CATCH_NUMBERED_ONLY = 0x40,
  OUT_CATCH_DEFAULT = 0x80,
  OUT_NO_LIMIT_Q = 0x08,
  OUT_RE_LIMIT_Q = 0x04,
};

// Catch classes of broadcast records.
enum OutCatchClass {
  OUT_CLASS_CONSOLE = 0x80,  // console messages, texts and diagnostics
  OUT_CLASS_MOUNT = 0xA0,    // mount messages (Default streams take them too)
  OUT_CLASS_PROMPT = 0x40,   // prompts, never broadcast
  OUT_CLASS_EVENT = 0x10,    // client and server events
};

// Output record types.
enum OutRecordType {
  OUT_REC_TEXT = 1,
  OUT_REC_TABLE = 2,
  OUT_REC_MESSAGE = 3,
  OUT_REC_PROMPT = 4,
  OUT_REC_EVENT = 5,
  OUT_REC_WIDTH = 6,
  OUT_REC_END = 255,
};

// Limits of the service.
constexpr int OUT_MAX_MESSAGE = 2000;     // a formatted text, message or insert
constexpr int OUT_STREAM_LIMIT = 32000;   // bytes a stream buffers before writers wait
constexpr int OUT_TEXT_RECORD_MAX = 1997; // text bytes of one type-1 record of outWrite
constexpr int OUT_EVENT_HEADER = 74;      // bytes of an event block before its data

// Return codes of the stream calls.
enum OutResult {
  OUT_OK = 0,
  OUT_NO_MEMORY = 1,
  OUT_NO_LANGUAGE = 2,
  OUT_NO_STREAM = 3,      // outGetNext without a stream
  OUT_BAD_STREAM = 4,     // misuse of a stream handle
  OUT_CANCELLED = 5,      // outGetNext on a cancelled stream
};

// ---------------------------------------------------------------------------
// Output streams and the output service
// ---------------------------------------------------------------------------

int outInit(const char* languageName, int cacheCapacity);
int outSetDefaultLanguage(const char* languageName, int dateFormat, int timeFormat, int numberFormat);
const char* outGetLanguage(OutputStream* stream);
// `owner` is the number of the event receiver the stream serves (1 ADMIN for
// command and session streams, 2 ACTLOG, 8 EVENTSERVER, ...), 0 for none.
int outOpenStream(const char* languageName, int catchOptions, OutputStream** stream, int owner);
int outSetStreamAttr(OutputStream* stream, int options);
int outUpdateStreamAttr(OutputStream* stream, int attribute);
int outCancelStream(OutputStream* stream);
int outStreamIsCancelled(OutputStream* stream);
void outCloseStream(OutputStream* stream);
void outPrintQueues();
// Queues `length` bytes of text as type-1 records of at most 1997 bytes. The
// caller's text is never changed (upper-casing works on a copy).
int outWrite(OutputStream* stream, const char* text, int length);
int outData(OutputStream* stream, const void* bytes, int length);
// Queues the end-of-output record (code, return code) and wakes the reader.
int outFlush(OutputStream* stream, int code, int returnCode = 0);
// Queues a width record: the 16-bit line width, big-endian.
int outSetWidth(OutputStream* stream, int width);
// The reader's call: blocks until `length` bytes are copied (0), 3 without a
// stream, 5 once the stream is cancelled; buffer[0] is set to 255 first.
int outGetNext(OutputStream* stream, void* buffer, int length);
// With a file, console output goes to it; with null, back to standard output.
void outChangeStdOut(FILE* file, const char* name);
// Runs `write(context)` with the console's output held: no message, text or
// diagnostic of another thread is written to the console meanwhile, so what
// `write` writes never lands between the lines of one of them (the server
// console's prompt). `write` must not write through this layer itself.
void outWithConsoleHeld(void (*write)(void* context), void* context);

// ---------------------------------------------------------------------------
// Message, text, diagnostic and event output
// ---------------------------------------------------------------------------

// The origin of a client event or of an event received from another server.
struct EventDescriptor {
  int32_t sourceKind;       // copied into byte 4 of a client event's block
  uint32_t sessionNumber;
  char serverName[512 + 1];
  char nodeName[64 + 1];
  char commMethod[16 + 1];
  char ownerName[64 + 1];
  char highAddress[64 + 1];
  char lowAddress[32 + 1];
  char scheduleName[30 + 1];
  char domainName[30 + 1];
  int32_t textAsGiven;      // 1: the message is not retrieved, the caller's text is used
};

// Event receivers are named by their bit in a 2-byte set: bit n is byte
// n / 8 under mask 0x80 >> (n % 8).

void outMsgf(int number, ...);
void outMountMsgf(int number, ...);
void outTextf(OutputStream* stream, int number, ...);
void outPromptf(OutputStream* stream, int number, ...);
void outRptf(OutputStream* stream, int number, ...);
// A client event: `clientSeverity` is the byte the client sent, `receivers`
// the 2-byte set of receivers enabled for it, `text` the client's own text
// (used when the descriptor says so, or when the message cannot be retrieved).
void outEventf(int number, int clientSeverity, const unsigned char* receivers, const EventDescriptor* origin,
               const char* text, ...);
// An event received from another server, with its typed insert items.
void outServEventf(int number, int severity, const unsigned char* receivers, const EventDescriptor* origin,
                   const char* text, int insertCount, int insertLength, const unsigned char* inserts,
                   int reorder);
void outTextMsgf(OutputStream* stream, int number, ...);
void outPrintf(OutputStream* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
void outDiagf(const char* file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
void outError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void outTee(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats a message of the default language (outSprintf: of the stream's
// language) into `buffer`, which holds OUT_MAX_MESSAGE + 1 bytes; returns its
// length, 0 for the placeholder.
int outFmtMsgf(char* buffer, int number, ...);
int outSprintf(OutputStream* stream, char* buffer, int number, ...);
void outGetDefaultLangNewLine(char* character);

// ---------------------------------------------------------------------------
// Administrative output formatting
// ---------------------------------------------------------------------------

// Writer side: a table description, then one value per column for each row.
// Alignment of outTabColumn and friends: 0 left, 1 right, any other centred.
void outBeginTable(OutputStream* stream, int columns);
void outTabColumn(OutputStream* stream, int width, int alignment, int headingMessage);
void outTabColumnStr(OutputStream* stream, int width, int alignment, const char* heading, int length);
void outTabColSpecial(OutputStream* stream, int width, int unused, int number);
void outTabString(OutputStream* stream, int column, const char* text, int length);
void outTabText(OutputStream* stream, int column, int messageNumber);
void outTabUint(OutputStream* stream, int column, uint32_t value);
void outTabInt(OutputStream* stream, int column, int32_t value);
void outTabFloat(OutputStream* stream, int column, double value, int precision);
void outTabDate(OutputStream* stream, int column, int year, int month, int day);
void outTabTime(OutputStream* stream, int column, int hour, int minute, int second);
void outTabDateTime(OutputStream* stream, int column, int year, int month, int day, int hour, int minute,
                    int second);
void outTabSkip(OutputStream* stream, int column);
void outTabBeginAggr(OutputStream* stream);
void outTabEndAggr(OutputStream* stream);
void outEndTable(OutputStream* stream);

// Value types of the table records.
enum OutTabValueType {
  OUT_TAB_AGGR = 0,
  OUT_TAB_STRING = 1,
  OUT_TAB_UINT = 2,
  OUT_TAB_INT = 3,
  OUT_TAB_FLOAT = 4,
  OUT_TAB_DATE = 10,
  OUT_TAB_TIME = 11,
  OUT_TAB_DATETIME = 12,
  OUT_TAB_SKIP = 253,
  OUT_TAB_END_AGGR = 254,
  OUT_TAB_END = 255,
};

// Reader side. A FormatState belongs to the one reader of a stream; each call
// writes at most one line, ending in a newline, into a caller's buffer of
// OUT_FMT_LINE_SIZE bytes.
constexpr int OUT_FMT_LINE_SIZE = 8192;
constexpr int OUT_FMT_LINE_CHARS = 2045;  // characters of one line at most

struct FmtTable;  // the table being formatted (kernel/out_format.cpp)

struct FormatState {
  FmtTable* table;        // null outside a table
  char* workBuffer;       // text read from the stream by FormatText
  int workLength;         // its length
  char hyphen[8];         // multibyte hyphen character, NUL-terminated
  int wordWrap;
  int noHyphen;
  OutputStream* stream;
  int carriageReturn;     // 1: each line break is written as CR LF
  const char* lastTextPosition;  // stall detection
  int repeatCount;
};

// Sets up a state for `stream` with the locale's line attributes (hyphen "-",
// word wrap on by default).
void outInitFormatState(FormatState* state, OutputStream* stream);
// Called after the type byte 2 has been read: 0, an outGetNext code, or 5
// without memory.
int BeginTabularOutput(FormatState* state, int lineWidth, int unused);
int FormatTableTitle(FormatState* state, char* line);     // 0 a line, 1 done
int FormatTableHeadings(FormatState* state, char* line);  // 0 a line, 1 done
// 0 a line, -1 at the end of the table (or a list line with no room), or an
// outGetNext code on a stream error.
int FormatTableLine(FormatState* state, char* line);
void EndTabularOutput(FormatState* state);
// Fills `line` with the next piece of a text of `*remaining` bytes at
// `*textPosition`, at most `width` display columns; with a null position the
// text is first read from the state's stream. Advances both; returns the
// display columns used.
int FormatText(FormatState* state, char* line, int width, char** textPosition, int* remaining, int unused);
// Pads `text` (a buffer of at least width * 4 + 1 bytes) with blanks to
// `width` columns: 1 after the text, 2 before, 3 half before and the rest after.
void AlignText(char* text, int width, int alignment);

// ---------------------------------------------------------------------------
// Message repository, locale, languages and code conversion (declared by the
// developers of the repository and locale code).
// The platform side (ps*, pkFopen, code conversion) is in kernel/ps.h; the
// records of the repository are in kernel/msg_int.h.
// ---------------------------------------------------------------------------

struct Statistic;

// 0 and the insert count of a message number, or 4 when it has no row.
int outGetNumInserts(int number, int* count);
// 0 and the kinds of the message's inserts in the order they are passed
// ("s" text, "i" int, "l" long, "f" double; a "*" width is an "i") into
// `kinds` (`size` bytes, ended by a zero); 4 when the message has no text in
// the default language, a conversion the formatter refuses, or too many.
int outGetInsertKinds(int number, char* kinds, int size);

// Locale-aware formatters. The language is the stream's, or the default
// language when the stream is null or has none.
int outFmtDate(OutputStream* stream, char* buffer, int year, int month, int day);  // length
int outFmtTime(OutputStream* stream, char* buffer, int hour, int minute, int second);
// Right-aligned in a field of `width` (buffer of width + 1); returns a pointer
// to its first non-blank character.
char* outFmtNumber(OutputStream* stream, char* buffer, uint32_t value, int width, int decimals);
char* outFmtI64(OutputStream* stream, char* buffer, uint32_t low, uint32_t high, int width, int decimals);
void outSetDateFmt(int code);
void outSetTimeFmt(int code);
void outSetNumFmt(int code);
int Num2Int(const char* text, int* value);
char* strUpper(char* text);

// UTF-8 text (ending with the Unicode tag) to the locale's code set; any other
// text is copied (at most targetSize - 1 bytes) and terminated.
int outUTF8toLocal(const char* text, int length, char* target, int targetSize, int* lengthOut);

// Dumps, banners and SHOW output.
void PrintStr(OutputStream* stream, const unsigned char* bytes, int length, int form);
void DumpStr(OutputStream* stream, const unsigned char* bytes, int length);
void DumpStrWithOrigin(OutputStream* stream, const unsigned char* bytes, int length);
void PrintStats(OutputStream* stream, const Statistic* statistic);
void PrintBanners(OutputStream* stream);
int BuildDate();  // 1000 x last digit of the build year + day of the year
int BuildTime();  // 100 x hour + minute
void outShowLanguages(OutputStream* stream);
void outShowMessages(int number, const char* fileName);

// A row of the program's message information table (generated at build time
// from messages/ameng.msg, sorted by number).
struct MsgInfo {
  const char* name;
  int32_t number;
  int32_t inserts;
  // The kind of every argument the program passes, in its order: i an int
  // (a '*' value too), l a long, f a double, s a string, p a pointer.
  const char* kinds;
};
extern const MsgInfo VEK_msgInfoTable[];
extern const int VEK_msgInfoCount;
// The severity letter ("TRIWESLZ") of every row of the table, in its order.
extern const char VEK_msgSeverityLetters[];

// Diagnostic with this program's source position.
#define OUT_DIAG(...) outDiagf(__FILE__, __LINE__, __VA_ARGS__)
