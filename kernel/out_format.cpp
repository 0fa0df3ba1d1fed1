// Administrative output formatting: the writer calls that queue a table
// (description, then one value per column and row) into a stream, and the
// reader side that turns those records into lines of the terminal's width,
// as columns with headings or, when the columns cannot fit, as a list of
// "heading: value" lines; with the line filler FormatText that the console
// writers use too. Record layouts and layout rules: kernel/README.md
// ("Output service").
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "kernel/msg_int.h"
#include "kernel/out.h"
#include "kernel/out_int.h"
#include "kernel/pk.h"
#include "kernel/ps.h"

// One column of the table being formatted.
struct FmtColumn {
  int width;
  int alignment;       // 1 left, 2 right, 3 centred
  char* heading;       // NUL-terminated copy
  int headingLength;
  char* headingPos;    // heading text not yet written
  int headingRemaining;
  char* leftover;      // the rest of the current cell, or null
  char* leftoverPos;
  int leftoverLength;
};

struct FmtTable {
  int columns;
  int lineWidth;
  int gap;             // 1 to 5 blanks between columns
  int listForm;
  int longestHeading;  // list form
  int listColumn;      // list form: the next cell's column; -1 an empty line comes next
  int continuation;    // a row still has leftover text
  int dashesDone;      // the line of dashes under the headings is written
  char* title;
  int titleLength;
  char* titlePos;
  int titleRemaining;
  FmtColumn* cols;
};

namespace {

constexpr int kValueHeader = 6;        // type, column (2), precision, length (2)
constexpr int kStringCellMax = 1999;   // escaped string data
constexpr int kHeadingMax = 1995;
constexpr int kAggregateStep = 500;
constexpr int kCellSize = OUT_FMT_LINE_SIZE;
constexpr int kNoMemory = 5;          // the table state or a buffer cannot be had
constexpr int kAggregateLeftover = 4; // a value inside an aggregate left text over

// A buffer that cannot be allocated: the line on standard output; the caller
// drops what it was for.
void* AllocOrReport(size_t size, const char* file, int line) {
  void* p = pkAllocTracked(file, line, size);
  if (p == nullptr)
    std::printf("BQX9999D %s(%d):  Error allocating memory for %d bytes.\n", file, line, static_cast<int>(size));
  return p;
}
#define OUT_ALLOC(size) AllocOrReport((size), __FILE__, __LINE__)

// ---------------------------------------------------------------------------
// Characters and widths
// ---------------------------------------------------------------------------

// Length in bytes and display width of the character at `p` (at most `left`
// bytes). Bytes that do not form a character count as one column each.
void CharAt(const char* p, int left, int* bytes, int* width) {
  std::mbstate_t mb{};
  wchar_t wc = 0;
  size_t n = std::mbrtowc(&wc, p, static_cast<size_t>(left), &mb);
  if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
    *bytes = 1;
    *width = 1;
    return;
  }
  *bytes = static_cast<int>(n);
  int w = ::wcwidth(wc);
  if (w < 1) w = 1;
  if (w > *bytes) w = *bytes;
  *width = w;
}

int DisplayWidth(const char* text, int length) {
  int columns = 0;
  for (int at = 0; at < length;) {
    int bytes = 0;
    int width = 0;
    CharAt(text + at, length - at, &bytes, &width);
    at += bytes;
    columns += width;
  }
  return columns;
}

char StateNewline(const FormatState* state) {
  const LanguageRecord* language = nullptr;
  OUTV* outv = out::Outv();
  if (state->stream != nullptr && outv != nullptr) language = state->stream->langP;
  if (language == nullptr) language = out::DefLangP;
  return out::NewlineChar(language);
}

void ResetStall(FormatState* state) {
  state->lastTextPosition = nullptr;
  state->repeatCount = 0;
}

// Ends a composed line with a newline (CR LF with the carriage-return flag).
void EndLine(const FormatState* state, char* line) {
  size_t n = std::strlen(line);
  if (n > 0 && line[n - 1] == '\n') return;
  if (n + 3 > static_cast<size_t>(OUT_FMT_LINE_SIZE)) n = OUT_FMT_LINE_SIZE - 3;
  if (state->carriageReturn) line[n++] = '\r';
  line[n++] = '\n';
  line[n] = '\0';
}

// Drops a line break at the end of a cell piece.
void StripBreak(char* text) {
  size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
}

void StripTrailingBlanks(char* line) {
  size_t n = std::strlen(line);
  while (n > 0 && line[n - 1] == ' ') line[--n] = '\0';
}

void AppendBlanks(char* line, size_t* at, int count) {
  for (int i = 0; i < count && *at + 4 < static_cast<size_t>(OUT_FMT_LINE_SIZE); ++i) line[(*at)++] = ' ';
  line[*at] = '\0';
}

void Append(char* line, size_t* at, const char* text) {
  size_t n = std::strlen(text);
  if (*at + n + 4 > static_cast<size_t>(OUT_FMT_LINE_SIZE)) n = OUT_FMT_LINE_SIZE - 4 - *at;
  std::memcpy(line + *at, text, n);
  *at += n;
  line[*at] = '\0';
}

// ---------------------------------------------------------------------------
// Table state
// ---------------------------------------------------------------------------

void FreeTable(FmtTable* table) {
  if (table == nullptr) return;
  if (table->cols != nullptr) {
    for (int i = 0; i < table->columns; ++i) {
      if (table->cols[i].heading != nullptr) PK_FREE(table->cols[i].heading);
      if (table->cols[i].leftover != nullptr) PK_FREE(table->cols[i].leftover);
    }
    PK_FREE(table->cols);
  }
  if (table->title != nullptr) PK_FREE(table->title);
  PK_FREE(table);
}

int ReadStream(FormatState* state, void* buffer, int length) {
  return outGetNext(state->stream, buffer, length);
}

// Reads `length` bytes into a new NUL-terminated buffer.
int ReadText(FormatState* state, int length, char** text) {
  *text = static_cast<char*>(OUT_ALLOC(static_cast<size_t>(length) + 1));
  if (*text == nullptr) return kNoMemory;
  int rc = length > 0 ? ReadStream(state, *text, length) : 0;
  if (rc != 0) {
    PK_FREE(*text);
    *text = nullptr;
    return rc;
  }
  (*text)[length] = '\0';
  return 0;
}

// Longest blank-separated word of a heading, in columns.
int LongestWord(const char* text, int length) {
  int longest = 0;
  int start = 0;
  for (int i = 0; i <= length; ++i) {
    if (i == length || text[i] == ' ') {
      int w = DisplayWidth(text + start, i - start);
      if (w > longest) longest = w;
      start = i + 1;
    }
  }
  return longest;
}

// Keeps the rest of a cell as the column's leftover; a copy that cannot be
// had cuts the cell there.
void KeepLeftover(FmtColumn* column, const char* rest, int length) {
  if (column->leftover != nullptr) PK_FREE(column->leftover);
  column->leftover = nullptr;
  column->leftoverPos = nullptr;
  column->leftoverLength = 0;
  if (rest == nullptr || length <= 0) return;
  char* copy = static_cast<char*>(OUT_ALLOC(static_cast<size_t>(length) + 1));
  if (copy == nullptr) return;
  std::memcpy(copy, rest, length);
  copy[length] = '\0';
  column->leftover = copy;
  column->leftoverPos = copy;
  column->leftoverLength = length;
}

// Fills `cell` with the next piece of the column's leftover.
void TakeLeftover(FormatState* state, FmtColumn* column, char* cell, int width) {
  cell[0] = '\0';
  if (column->leftover == nullptr) return;
  ResetStall(state);
  FormatText(state, cell, width, &column->leftoverPos, &column->leftoverLength, 0);
  StripBreak(cell);
  if (column->leftoverLength <= 0) KeepLeftover(column, nullptr, 0);
}

// A value text that must be cut as it stands: the first characters fill the
// column, the rest becomes leftover.
void CutValue(FmtColumn* column, const char* value, char* cell, int width) {
  int length = static_cast<int>(std::strlen(value));
  int at = 0;
  int columns = 0;
  while (at < length) {
    int bytes = 0;
    int w = 0;
    CharAt(value + at, length - at, &bytes, &w);
    if (columns + w > width && at > 0) break;
    at += bytes;
    columns += w;
  }
  std::memcpy(cell, value, at);
  cell[at] = '\0';
  KeepLeftover(column, value + at, length - at);
}

// A value text that wraps: filled by FormatText, the rest becomes leftover.
void WrapValue(FormatState* state, FmtColumn* column, char* value, char* cell, int width) {
  char* position = value;
  int remaining = static_cast<int>(std::strlen(value));
  ResetStall(state);
  FormatText(state, cell, width, &position, &remaining, 0);
  StripBreak(cell);
  KeepLeftover(column, position, remaining);
}

// The decimal text of a signed magnitude with the language's separators.
void NumberText(FormatState* state, bool negative, uint64_t magnitude, int decimals, char* text) {
  char field[64];
  const char* digits;
  if (magnitude < 4294967295u) {
    digits = outFmtNumber(state->stream, field, static_cast<uint32_t>(magnitude), 40, decimals);
  } else {
    digits = outFmtI64(state->stream, field, static_cast<uint32_t>(magnitude & 0xFFFFFFFFu),
                       static_cast<uint32_t>(magnitude >> 32), 40, decimals);
  }
  std::snprintf(text, 80, "%s%s", negative ? "-" : "", digits != nullptr ? digits : "");
}

struct ValueHeader {
  int type;
  int column;
  int precision;
  int length;
};

int ReadValueHeader(FormatState* state, ValueHeader* header) {
  unsigned char bytes[kValueHeader];
  int rc = ReadStream(state, bytes, kValueHeader);
  if (rc != 0) return rc;
  header->type = bytes[0];
  header->column = GetTwo(bytes + 1);
  header->precision = bytes[3];
  header->length = GetTwo(bytes + 4);
  return 0;
}

int FormatColumn(FormatState* state, FmtColumn* column, const ValueHeader& header, char* cell, int width);

// The text of one value inside an aggregate, without any width limit.
int AggregateValue(FormatState* state, const ValueHeader& header, char* text) {
  FmtColumn scratch{};
  int rc = FormatColumn(state, &scratch, header, text, OUT_FMT_LINE_CHARS);
  bool leftover = scratch.leftover != nullptr;
  KeepLeftover(&scratch, nullptr, 0);
  if (rc != 0) return rc;
  return leftover ? kAggregateLeftover : 0;
}

// Formats one value record into `cell` (at most `width` columns); the rest of
// the value becomes the column's leftover.
int FormatColumn(FormatState* state, FmtColumn* column, const ValueHeader& header, char* cell, int width) {
  ResetStall(state);
  cell[0] = '\0';
  KeepLeftover(column, nullptr, 0);
  char value[kCellSize];
  switch (header.type) {
    case OUT_TAB_STRING: {
      char* position = nullptr;  // FormatText reads the text from the stream
      int remaining = header.length;
      if (remaining <= 0) return 0;
      FormatText(state, cell, width, &position, &remaining, 0);
      StripBreak(cell);
      if (remaining > 0 && position != nullptr) KeepLeftover(column, position, remaining);
      if (state->workBuffer != nullptr) {
        PK_FREE(state->workBuffer);
        state->workBuffer = nullptr;
      }
      return 0;
    }
    case OUT_TAB_UINT:
    case OUT_TAB_INT: {
      unsigned char bytes[4];
      if (header.length != 4) break;
      int rc = ReadStream(state, bytes, 4);
      if (rc != 0) return rc;
      uint32_t raw = GetFour(bytes);
      bool negative = header.type == OUT_TAB_INT && static_cast<int32_t>(raw) < 0;
      uint64_t magnitude = negative ? static_cast<uint64_t>(-static_cast<int64_t>(static_cast<int32_t>(raw))) : raw;
      NumberText(state, negative, magnitude, 0, value);
      CutValue(column, value, cell, width);
      return 0;
    }
    case OUT_TAB_FLOAT: {
      char* text = nullptr;
      int rc = ReadText(state, header.length, &text);
      if (rc != 0) return rc;
      double number = std::strtod(text, nullptr);
      PK_FREE(text);
      int decimals = header.precision;
      double scaled = number;
      for (int i = 0; i < decimals; ++i) scaled *= 10.0;
      scaled = std::round(scaled);  // half away from zero
      bool negative = scaled < 0;
      double magnitude = std::fabs(scaled);
      uint64_t whole = magnitude >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(magnitude);
      NumberText(state, negative, whole, decimals, value);
      CutValue(column, value, cell, width);
      return 0;
    }
    case OUT_TAB_DATE:
    case OUT_TAB_TIME:
    case OUT_TAB_DATETIME: {
      unsigned char bytes[7];
      if (header.length != 7) break;
      int rc = ReadStream(state, bytes, 7);
      if (rc != 0) return rc;
      char date[64] = "";
      char time[64] = "";
      if (header.type != OUT_TAB_TIME) outFmtDate(state->stream, date, GetTwo(bytes), bytes[2], bytes[3]);
      if (header.type != OUT_TAB_DATE) outFmtTime(state->stream, time, bytes[4], bytes[5], bytes[6]);
      std::snprintf(value, sizeof(value), "%s%s%s", date, header.type == OUT_TAB_DATETIME ? " " : "", time);
      if (header.type == OUT_TAB_DATETIME)
        WrapValue(state, column, value, cell, width);
      else
        CutValue(column, value, cell, width);
      return 0;
    }
    case OUT_TAB_AGGR: {
      int size = kAggregateStep;
      int used = 0;
      char* joined = static_cast<char*>(OUT_ALLOC(size));
      if (joined == nullptr) return kNoMemory;
      joined[0] = '\0';
      int rc = 0;
      for (;;) {
        ValueHeader inner{};
        rc = ReadValueHeader(state, &inner);
        if (rc != 0 || inner.type == OUT_TAB_END_AGGR) break;
        if (inner.type == OUT_TAB_END) {
          rc = -1;
          break;
        }
        rc = AggregateValue(state, inner, value);
        if (rc != 0) break;
        int n = static_cast<int>(std::strlen(value));
        while (used + n + 2 > size) {
          char* bigger = static_cast<char*>(OUT_ALLOC(size + kAggregateStep));
          if (bigger == nullptr) {
            PK_FREE(joined);
            return kNoMemory;
          }
          std::memcpy(bigger, joined, used + 1);
          PK_FREE(joined);
          joined = bigger;
          size += kAggregateStep;
        }
        if (used > 0) joined[used++] = ' ';
        std::memcpy(joined + used, value, n + 1);
        used += n;
      }
      if (rc == 0) {
        if (DisplayWidth(joined, used) <= width) {
          std::memcpy(cell, joined, used + 1);
        } else {
          char* position = joined;
          int remaining = used;
          ResetStall(state);
          FormatText(state, cell, width, &position, &remaining, 0);
          StripBreak(cell);
          KeepLeftover(column, position, remaining);
        }
      }
      PK_FREE(joined);
      return rc;
    }
    default:
      break;
  }
  // A skipped cell, an unknown type or a value of the wrong size: its data is
  // read past and the cell stays empty.
  for (int left = header.length; left > 0;) {
    int n = left < static_cast<int>(sizeof(value)) ? left : static_cast<int>(sizeof(value));
    int rc = ReadStream(state, value, n);
    if (rc != 0) return rc;
    left -= n;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Writer side
// ---------------------------------------------------------------------------

unsigned char AlignmentCode(int alignment) {
  if (alignment == 0) return 1;
  if (alignment == 1) return 2;
  return 3;
}

void QueueColumn(OutputStream* stream, int width, unsigned char alignment, const char* heading, int length) {
  if (length < 0) length = 0;
  if (length > kHeadingMax) length = kHeadingMax;
  unsigned char record[5 + kHeadingMax];
  SetTwo(record, static_cast<uint32_t>(width));
  record[2] = alignment;
  SetTwo(record + 3, static_cast<uint32_t>(length));
  if (length > 0) std::memcpy(record + 5, heading, length);
  out::QueueRecord(stream, record, 5 + length);
}

void QueueValue(OutputStream* stream, int type, int column, int precision, const void* data, int length) {
  unsigned char record[kValueHeader + OUT_MAX_MESSAGE + 64];
  if (length < 0) length = 0;
  if (length > OUT_MAX_MESSAGE + 64) length = OUT_MAX_MESSAGE + 64;
  record[0] = static_cast<unsigned char>(type);
  SetTwo(record + 1, static_cast<uint32_t>(column));
  record[3] = static_cast<unsigned char>(precision);
  SetTwo(record + 4, static_cast<uint32_t>(length));
  if (length > 0) std::memcpy(record + kValueHeader, data, length);
  out::QueueRecord(stream, record, kValueHeader + length);
}

// Retrieves a message's text without inserts in the stream's language
// (the placeholder's null flag in *nullFlag); null without memory.
MessageRecord* StreamMessage(OutputStream* stream, int number, int* nullFlag) {
  OUTV* outv = out::Outv();
  if (outv == nullptr) return nullptr;
  pkAcquireMutex(&outv->mutex);
  LanguageRecord* language = out::IsRegistered(outv, stream) ? stream->langP : nullptr;
  MessageRecord* message = out::OutGetMsg(number, language != nullptr ? language : out::DefLangP, nullptr, nullFlag, 0);
  pkReleaseMutex(&outv->mutex);
  return message;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writer calls
// ---------------------------------------------------------------------------

void outBeginTable(OutputStream* stream, int columns) {
  unsigned char record[5];
  record[0] = OUT_REC_TABLE;
  SetTwo(record + 1, static_cast<uint32_t>(columns));
  SetTwo(record + 3, 0);  // no title
  out::QueueRecord(stream, record, sizeof(record));
}

void outTabColumn(OutputStream* stream, int width, int alignment, int headingMessage) {
  int nullFlag = 0;
  MessageRecord* message = StreamMessage(stream, headingMessage, &nullFlag);
  if (message == nullptr) {
    std::printf("Memory constrained!  Error issuing message %d.\n", headingMessage);
    return;
  }
  const char* heading = nullFlag ? "HEADING UNAVAILABLE" : message->text;
  int length = static_cast<int>(strnlen(heading, OUT_MAX_MESSAGE));
  QueueColumn(stream, width, AlignmentCode(alignment), heading, length);
  PK_FREE(message);
}

void outTabColumnStr(OutputStream* stream, int width, int alignment, const char* heading, int length) {
  QueueColumn(stream, width, AlignmentCode(alignment), heading != nullptr ? heading : "", heading != nullptr ? length : 0);
}

void outTabColSpecial(OutputStream* stream, int width, int, int number) {
  char heading[16];
  int length = std::snprintf(heading, sizeof(heading), "%d", number);
  QueueColumn(stream, width, 1, heading, length);
}

void outTabString(OutputStream* stream, int column, const char* text, int length) {
  char escaped[kStringCellMax + 1];
  int used = 0;
  for (int i = 0; text != nullptr && i < length; ++i) {
    int need = text[i] == '~' ? 2 : 1;
    if (used + need > kStringCellMax) break;
    if (text[i] == '~') escaped[used++] = '\\';
    escaped[used++] = text[i];
  }
  QueueValue(stream, OUT_TAB_STRING, column, 0, escaped, used);
}

void outTabText(OutputStream* stream, int column, int messageNumber) {
  int nullFlag = 0;
  MessageRecord* message = StreamMessage(stream, messageNumber, &nullFlag);
  if (message == nullptr) {
    std::printf("Memory constrained!  Error issuing message %d.\n", messageNumber);
    return;
  }
  int length = nullFlag ? 0 : static_cast<int>(strnlen(message->text, OUT_MAX_MESSAGE));
  QueueValue(stream, OUT_TAB_STRING, column, 0, message->text, length);
  PK_FREE(message);
}

void outTabUint(OutputStream* stream, int column, uint32_t value) {
  unsigned char data[4];
  SetFour(data, value);
  QueueValue(stream, OUT_TAB_UINT, column, 0, data, 4);
}

void outTabInt(OutputStream* stream, int column, int32_t value) {
  unsigned char data[4];
  SetFour(data, static_cast<uint32_t>(value));
  QueueValue(stream, OUT_TAB_INT, column, 0, data, 4);
}

void outTabFloat(OutputStream* stream, int column, double value, int precision) {
  if (precision < 0) precision = 0;
  if (precision > 20) precision = 20;
  char text[512];
  int length = std::snprintf(text, sizeof(text), "%.*f", precision, value);
  if (length < 0) length = 0;
  if (length >= static_cast<int>(sizeof(text))) length = sizeof(text) - 1;
  QueueValue(stream, OUT_TAB_FLOAT, column, precision, text, length);
}

void outTabDate(OutputStream* stream, int column, int year, int month, int day) {
  unsigned char data[7] = {0, 0, static_cast<unsigned char>(month), static_cast<unsigned char>(day), 0, 0, 0};
  SetTwo(data, static_cast<uint32_t>(year));
  QueueValue(stream, OUT_TAB_DATE, column, 0, data, 7);
}

void outTabTime(OutputStream* stream, int column, int hour, int minute, int second) {
  unsigned char data[7] = {0, 0, 0, 0, static_cast<unsigned char>(hour), static_cast<unsigned char>(minute),
                           static_cast<unsigned char>(second)};
  QueueValue(stream, OUT_TAB_TIME, column, 0, data, 7);
}

void outTabDateTime(OutputStream* stream, int column, int year, int month, int day, int hour, int minute,
                    int second) {
  unsigned char data[7] = {0,
                           0,
                           static_cast<unsigned char>(month),
                           static_cast<unsigned char>(day),
                           static_cast<unsigned char>(hour),
                           static_cast<unsigned char>(minute),
                           static_cast<unsigned char>(second)};
  SetTwo(data, static_cast<uint32_t>(year));
  QueueValue(stream, OUT_TAB_DATETIME, column, 0, data, 7);
}

void outTabSkip(OutputStream* stream, int column) { QueueValue(stream, OUT_TAB_SKIP, column, 0, nullptr, 0); }
void outTabBeginAggr(OutputStream* stream) { QueueValue(stream, OUT_TAB_AGGR, 0, 0, nullptr, 0); }
void outTabEndAggr(OutputStream* stream) { QueueValue(stream, OUT_TAB_END_AGGR, 0, 0, nullptr, 0); }
void outEndTable(OutputStream* stream) { QueueValue(stream, OUT_TAB_END, 0, 0, nullptr, 0); }

// ---------------------------------------------------------------------------
// Reader side
// ---------------------------------------------------------------------------

void outInitFormatState(FormatState* state, OutputStream* stream) {
  std::memset(state, 0, sizeof(*state));
  PsLineAttrs attrs{'-', 1, 0};
  psGetLineAttrs(&attrs);
  state->hyphen[0] = attrs.hyphen != '\0' ? attrs.hyphen : '-';
  state->hyphen[1] = '\0';
  state->wordWrap = attrs.wordWrap;
  state->noHyphen = attrs.noHyphen;
  state->stream = stream;
}

void AlignText(char* text, int width, int alignment) {
  int length = static_cast<int>(std::strlen(text));
  int columns = DisplayWidth(text, length);
  if (columns >= width) return;
  int pad = width - columns;
  int before = 0;
  if (alignment == 2) before = pad;
  if (alignment == 3) before = pad / 2;
  int after = pad - before;
  std::memmove(text + before, text, length + 1);
  std::memset(text, ' ', before);
  std::memset(text + before + length, ' ', after);
  text[before + length + after] = '\0';
}

int FormatText(FormatState* state, char* line, int width, char** textPosition, int* remaining, int) {
  line[0] = '\0';
  if (*remaining <= 0) return 0;
  if (width <= 0) {
    const char* shown = *textPosition != nullptr ? *textPosition : "";
    int shownLength = *textPosition != nullptr ? *remaining : 0;
    std::printf("BQX9999D %s(%d):  Error (%d) formatting text '%.*s', text will be discarded - try setting a wider "
                "screen width.\n",
                __FILE__, __LINE__, width, shownLength, shown);
    if (*textPosition == nullptr) {
      // The text is still in the stream: read it past.
      char* discard = nullptr;
      if (ReadText(state, *remaining, &discard) == 0) PK_FREE(discard);
    } else {
      *textPosition += *remaining;
    }
    *remaining = 0;
    return 0;
  }

  if (*textPosition == nullptr) {
    if (state->workBuffer != nullptr) PK_FREE(state->workBuffer);
    state->workBuffer = nullptr;
    int rc = ReadText(state, *remaining, &state->workBuffer);
    if (rc != 0) {
      *remaining = 0;
      return 0;
    }
    state->workLength = *remaining;
    *textPosition = state->workBuffer;
    // A new text has made no calls yet: its buffer may be where the last
    // one's was, which is no stall.
    ResetStall(state);
  }

  // A text that makes no progress over several calls has stalled.
  if (*textPosition == state->lastTextPosition) {
    if (state->repeatCount > 4) {
      std::printf("\nBQX9999D %s(%d): This stream has stalled.  buffer(%s) linewidth=%d text(%.*s) remaining=%d.\n",
                  __FILE__, __LINE__, line, width, *remaining, *textPosition, *remaining);
      *textPosition += *remaining;
      *remaining = 0;
      ResetStall(state);
      return 0;
    }
    ++state->repeatCount;
  } else {
    state->lastTextPosition = *textPosition;
    state->repeatCount = 1;
  }

  const char newline = StateNewline(state);
  char* p = *textPosition;
  char* end = p + *remaining;
  size_t out = 0;
  const size_t outLimit = OUT_FMT_LINE_SIZE - 16;
  int columns = 0;
  int chars = 0;
  size_t lastBlankOut = SIZE_MAX;  // where the last blank of the line is
  char* lastBlankIn = nullptr;     // the text after it
  int charsAfterBlank = 0;
  size_t lastCharOut = 0;          // where the last character of the line starts
  char* lastCharIn = nullptr;
  int lastCharWidth = 0;
  auto putBreak = [&] {
    if (state->carriageReturn) line[out++] = '\r';
    line[out++] = '\n';
  };
  // Outside a table (messages, command output) a word is never cut: a path
  // or a name that does not fit begins the next line, and one wider than a
  // whole line stands whole where it begins. Where
  // word wrap is off (languages written without blanks) a line may still end
  // beside a multibyte character. Table cells keep to their columns.
  const bool keepWords = state->table == nullptr;
  size_t lastCutOut = SIZE_MAX;  // the last place beside a multibyte character
  char* lastCutIn = nullptr;
  int lastBytes = 0;             // bytes of the character before p
  bool overlong = false;         // a word wider than the line, kept whole
  int columnsAtBlank = 0;        // the columns before the last blank
  int columnsAtCut = 0;          // and before the last place beside a wide one

  while (p < end && chars < OUT_FMT_LINE_CHARS && out < outLimit) {
    int bytes = 1;
    int w = 1;
    bool literal = false;
    if (*p == '\\' && p + 1 < end && p[1] == newline) {
      literal = true;  // "\~" stands for the character itself
      bytes = 2;
    } else if (*p == newline || *p == '\n') {
      ++p;
      putBreak();
      break;
    } else {
      CharAt(p, static_cast<int>(end - p), &bytes, &w);
    }

    if (keepWords && chars > 0 && (overlong || columns + w > width)) {
      bool besideWide = !state->wordWrap && (bytes > 1 || lastBytes > 1) && !literal;
      if (*p == ' ') {
        ++p;
        if (p < end && (*p == newline || *p == '\n')) ++p;
        break;
      }
      if (besideWide) break;  // the line ends before this character
      // A word wider than a whole line gains nothing on the next one: it
      // goes on where it stands (after a message's identifier, say).
      if (!overlong && lastBlankIn != nullptr && !besideWide) {
        int wordColumns = 0;
        for (const char* q = lastBlankIn; q < end && *q != ' ' && *q != newline && *q != '\n';) {
          int b = 1;
          int cw = 1;
          CharAt(q, static_cast<int>(end - q), &b, &cw);
          wordColumns += cw;
          q += b;
        }
        if (wordColumns > width) overlong = true;
      }
      if (!overlong) {
        size_t cutOut = lastBlankOut;
        char* cutIn = lastBlankIn;
        if (lastCutOut != SIZE_MAX && (cutOut == SIZE_MAX || lastCutOut > cutOut)) {
          cutOut = lastCutOut;
          cutIn = lastCutIn;
        }
        if (cutOut != SIZE_MAX) {
          columns = cutOut == lastBlankOut ? columnsAtBlank : columnsAtCut;
          out = cutOut;
          p = cutIn;
          break;
        }
        overlong = true;  // no place to end the line: the word stands whole
      }
    } else if (!keepWords && columns + w > width && chars > 0) {
      if (*p == ' ') {
        ++p;
        if (p < end && (*p == newline || *p == '\n')) ++p;
      } else if (lastBlankOut != SIZE_MAX && state->wordWrap && charsAfterBlank <= 10) {
        out = lastBlankOut;
        p = lastBlankIn;
      } else if (!state->noHyphen && chars >= 2) {
        out = lastCharOut;
        p = lastCharIn;
        size_t h = std::strlen(state->hyphen);
        std::memcpy(line + out, state->hyphen, h);
        out += h;
        columns = columns - lastCharWidth + 1;
      }
      break;
    }

    if (!state->wordWrap && !literal && (bytes > 1 || lastBytes > 1) && chars > 0) {
      lastCutOut = out;
      lastCutIn = p;
      columnsAtCut = columns;
    }
    lastBytes = literal ? 1 : bytes;
    lastCharOut = out;
    lastCharIn = p;
    lastCharWidth = w;
    if (literal) {
      line[out++] = newline;
    } else {
      std::memcpy(line + out, p, bytes);
      out += bytes;
    }
    if (*p == ' ') {
      lastBlankOut = out - 1;
      lastBlankIn = p + 1;
      columnsAtBlank = columns;
      charsAfterBlank = 0;
    } else {
      ++charsAfterBlank;
    }
    p += bytes;
    columns += w;
    ++chars;
  }
  line[out] = '\0';

  *remaining = static_cast<int>(end - p);
  *textPosition = p;
  if (*remaining <= 0 && state->workBuffer != nullptr && p >= state->workBuffer &&
      p <= state->workBuffer + state->workLength) {
    PK_FREE(state->workBuffer);
    state->workBuffer = nullptr;
    *textPosition = nullptr;
  }
  return columns;
}

int BeginTabularOutput(FormatState* state, int lineWidth, int) {
  if (state->table != nullptr) EndTabularOutput(state);
  unsigned char head[4];
  int rc = ReadStream(state, head, 4);
  if (rc != 0) return rc;
  int columns = GetTwo(head);
  int titleLength = GetTwo(head + 2);

  auto* table = static_cast<FmtTable*>(OUT_ALLOC(sizeof(FmtTable)));
  if (table == nullptr) return kNoMemory;
  std::memset(table, 0, sizeof(*table));
  table->columns = columns;
  table->lineWidth = lineWidth;
  if (columns > 0) {
    table->cols = static_cast<FmtColumn*>(OUT_ALLOC(sizeof(FmtColumn) * columns));
    if (table->cols == nullptr) {
      table->columns = 0;
      FreeTable(table);
      return kNoMemory;
    }
    std::memset(table->cols, 0, sizeof(FmtColumn) * columns);
  }
  rc = ReadText(state, titleLength, &table->title);
  if (rc != 0) {
    FreeTable(table);
    return rc;
  }
  table->titleLength = titleLength;
  table->titlePos = table->title;
  table->titleRemaining = titleLength;

  int totalWidth = 0;
  int longest = 0;
  for (int i = 0; i < columns; ++i) {
    FmtColumn& column = table->cols[i];
    unsigned char bytes[5];
    rc = ReadStream(state, bytes, 5);
    if (rc == 0) {
      column.width = GetTwo(bytes);
      column.alignment = bytes[2];
      column.headingLength = GetTwo(bytes + 3);
      rc = ReadText(state, column.headingLength, &column.heading);
    }
    if (rc != 0) {
      FreeTable(table);
      return rc;
    }
    column.headingPos = column.heading;
    column.headingRemaining = column.headingLength;
    int word = LongestWord(column.heading, column.headingLength);
    if (column.width < word) column.width = word;
    totalWidth += column.width;
    int headingWidth = DisplayWidth(column.heading, column.headingLength);
    if (headingWidth > longest) longest = headingWidth;
  }

  table->gap = 0;
  for (int gap = 5; gap >= 1; --gap) {
    if ((columns - 1) * gap + totalWidth <= lineWidth) {
      table->gap = gap;
      break;
    }
  }
  table->listForm = table->gap == 0 ? 1 : 0;
  table->longestHeading = longest;
  table->listColumn = 0;
  state->table = table;
  return 0;
}

int FormatTableTitle(FormatState* state, char* line) {
  line[0] = '\0';
  FmtTable* table = state->table;
  if (table == nullptr || table->titleRemaining <= 0) return 1;
  ResetStall(state);
  FormatText(state, line, table->lineWidth, &table->titlePos, &table->titleRemaining, 0);
  EndLine(state, line);
  return 0;
}

int FormatTableHeadings(FormatState* state, char* line) {
  line[0] = '\0';
  FmtTable* table = state->table;
  if (table == nullptr || table->listForm || table->dashesDone) return 1;
  bool textLeft = false;
  for (int i = 0; i < table->columns; ++i)
    if (table->cols[i].headingRemaining > 0) textLeft = true;
  size_t at = 0;
  if (textLeft) {
    char cell[kCellSize];
    for (int i = 0; i < table->columns; ++i) {
      FmtColumn& column = table->cols[i];
      cell[0] = '\0';
      if (column.headingRemaining > 0) {
        ResetStall(state);
        FormatText(state, cell, column.width, &column.headingPos, &column.headingRemaining, 0);
        StripBreak(cell);
      }
      AlignText(cell, column.width, column.alignment);
      Append(line, &at, cell);
      if (i + 1 < table->columns) AppendBlanks(line, &at, table->gap);
    }
  } else {
    for (int i = 0; i < table->columns; ++i) {
      for (int k = 0; k < table->cols[i].width && at + 4 < static_cast<size_t>(OUT_FMT_LINE_SIZE); ++k)
        line[at++] = '-';
      line[at] = '\0';
      if (i + 1 < table->columns) AppendBlanks(line, &at, table->gap);
    }
    table->dashesDone = 1;
  }
  StripTrailingBlanks(line);
  EndLine(state, line);
  return 0;
}

namespace {

// The header of the next value: 0, -1 at the end of the table, or the
// reader's code.
int NextValueHeader(FormatState* state, ValueHeader* header) {
  int rc = ReadValueHeader(state, header);
  if (rc != 0) return rc;
  return header->type == OUT_TAB_END ? -1 : 0;
}

// Column `i`'s cell appended to the line, with the gap after all but the
// last; `more` is set while the column holds text for another line.
void PutCell(const FmtTable* table, int i, const char* cell, char* line, size_t* at, bool* more) {
  if (table->cols[i].leftover != nullptr) *more = true;
  Append(line, at, cell);
  if (i + 1 < table->columns) AppendBlanks(line, at, table->gap);
}

// The end of a line of the rows, which a continuation follows when `more`.
int EndRowLine(FormatState* state, FmtTable* table, char* line, bool more) {
  table->continuation = more ? 1 : 0;
  StripTrailingBlanks(line);
  EndLine(state, line);
  return 0;
}

// Column form: the next line of the rows.
int ColumnFormLine(FormatState* state, FmtTable* table, char* line) {
  char cell[kCellSize + 8];
  size_t at = 0;
  if (table->continuation) {
    bool more = false;
    for (int i = 0; i < table->columns; ++i) {
      FmtColumn& column = table->cols[i];
      if (column.leftover != nullptr) {
        cell[0] = ' ';
        TakeLeftover(state, &column, cell + 1, column.width - 1);
        AlignText(cell + 1, column.width - 1, column.alignment);
      } else {
        cell[0] = '\0';
        AlignText(cell, column.width, 1);
      }
      PutCell(table, i, cell, line, &at, &more);
    }
    return EndRowLine(state, table, line, more);
  }

  ValueHeader header{};
  int rc = NextValueHeader(state, &header);
  if (rc != 0) return rc;
  if (table->columns <= 0) {
    // No columns to put values in: read the value past.
    char scratch[kCellSize];
    FmtColumn column{};
    rc = FormatColumn(state, &column, header, scratch, OUT_FMT_LINE_CHARS);
    KeepLeftover(&column, nullptr, 0);
    return rc != 0 ? rc : ColumnFormLine(state, table, line);
  }
  bool more = false;
  for (int i = 0; i < table->columns; ++i) {
    FmtColumn& column = table->cols[i];
    if (i > 0) {
      rc = NextValueHeader(state, &header);
      if (rc != 0) return rc;
    }
    rc = FormatColumn(state, &column, header, cell, column.width);
    if (rc != 0) return rc;
    AlignText(cell, column.width, column.alignment);
    PutCell(table, i, cell, line, &at, &more);
  }
  return EndRowLine(state, table, line, more);
}

void NextListColumn(FmtTable* table) {
  if (++table->listColumn >= table->columns) table->listColumn = -1;
}

// List form: the next "heading: value" line, continuation or empty line.
int ListFormLine(FormatState* state, FmtTable* table, char* line) {
  if (table->listColumn < 0) {
    table->listColumn = 0;
    EndLine(state, line);
    return 0;
  }
  int headingArea = table->longestHeading + 2;
  FmtColumn& column = table->cols[table->listColumn];
  char cell[kCellSize + 8];
  size_t at = 0;
  if (column.leftover != nullptr) {
    int indent = table->longestHeading + 3;
    AppendBlanks(line, &at, indent);
    TakeLeftover(state, &column, cell, table->lineWidth - indent);
    Append(line, &at, cell);
    if (column.leftover == nullptr) NextListColumn(table);
    StripTrailingBlanks(line);
    EndLine(state, line);
    return 0;
  }

  ValueHeader header{};
  int rc = NextValueHeader(state, &header);
  if (rc != 0) return rc;
  int valueWidth = table->lineWidth - headingArea;
  if (headingArea >= table->lineWidth || valueWidth <= 0) {
    std::printf("\nBQX9999D %s(%d): Error (%d) formatting text '%.*s', text will be discarded - try setting a wider "
                "screen width.\n",
                __FILE__, __LINE__, valueWidth, column.headingLength, column.heading);
    FmtColumn scratch{};
    FormatColumn(state, &scratch, header, cell, OUT_FMT_LINE_CHARS);
    KeepLeftover(&scratch, nullptr, 0);
    return -1;
  }
  char heading[kCellSize + 8];
  std::snprintf(heading, kCellSize, "%s: ", column.heading);
  AlignText(heading, headingArea, 2);
  Append(line, &at, heading);
  rc = FormatColumn(state, &column, header, cell, valueWidth);
  if (rc != 0) return rc;
  Append(line, &at, cell);
  if (column.leftover == nullptr) NextListColumn(table);
  StripTrailingBlanks(line);
  EndLine(state, line);
  return 0;
}

}  // namespace

int FormatTableLine(FormatState* state, char* line) {
  line[0] = '\0';
  FmtTable* table = state->table;
  if (table == nullptr) return -1;
  if (table->listForm) {
    if (table->columns <= 0) {
      // Nothing can be listed: read the rows past up to the end.
      return ColumnFormLine(state, table, line);
    }
    return ListFormLine(state, table, line);
  }
  return ColumnFormLine(state, table, line);
}

void EndTabularOutput(FormatState* state) {
  FreeTable(state->table);
  state->table = nullptr;
  if (state->workBuffer != nullptr) {
    PK_FREE(state->workBuffer);
    state->workBuffer = nullptr;
  }
}
