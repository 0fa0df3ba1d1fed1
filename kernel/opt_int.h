// Internals of the options shared by kernel/options.cpp (the option file and
// the server options), kernel/platform_options.cpp (the platform options) and
// kernel/option_display.cpp (QUERY OPTION, the OPTIONS table, typed access):
// the value parsers of option-file lines, the line display and the helpers
// that write option rows. See kernel/README.md ("Options").
#pragma once

#include <cstdint>

#include "kernel/opt.h"

namespace opt {

// Message numbers of the option file.
enum OptMessage {
  MSG_READING = 900,        // path
  MSG_BAD_VALUE = 901,      // keyword, path
  MSG_UNKNOWN_OPTION = 902, // path
  MSG_TOO_LONG = 903,       // path, bound in bytes
  MSG_NO_FILE = 905,        // path
  MSG_LINE_NUMBER = 906,    // line number
  MSG_LINE_TEXT = 907,      // the line
  MSG_LINE_MARKER = 908,    // the marker line
  MSG_NOT_REGULAR = 909,    // path
};

// Messages of the option display.
enum OptDisplayMessage {
  MSG_HEAD_NAME = 23370,
  MSG_HEAD_VALUE = 23371,
  MSG_YES = 23401,
  MSG_NO = 23402,
};

// One line of the option file being handled.
struct OptLine {
  const char* path;     // the option file
  const char* text;     // the line, trailing white space removed
  int number;           // its line number, from 1
  const char* keyword;  // the first word, upper case
  int keywordPosition;  // where the first word begins in the line
};

// Offset of `at` in the line.
int Position(const OptLine& line, const char* at);

// The next blank-delimited word at *cursor (empty at the end of the line)
// into `out` (OPT_LINE_MAX + 1 bytes); *start is where it begins (the end of
// the line for an empty word). Advances the cursor past it.
char* NextWord(char** cursor, char* out, const char** start);

// A decimal number with an optional sign at the start of `word`, as far as it
// goes: *value holds it (0 when no digit starts the word); *overflow is set
// when it lies outside the 32-bit range; *digitsOnly when every character of
// the word is a decimal digit (also for an empty word).
void ConvertDecimal(const char* word, int64_t* value, bool* overflow, bool* digitsOnly);

// A keyword of a keyword list and the value it stands for.
struct Choice {
  const char* word;
  int minimum;
  int32_t value;
};

// Value parsers. Each reads the next word at *cursor and returns 0 with the
// value, or 1 after message 901 for `keyword` and the line display; the
// output is unchanged then.
//
// The server options' integer rule: a word outside minimum..maximum is bad,
// and so is a word that gives 0 unless it is all digits (25X gives 25, X is
// bad, an empty word gives 0).
int ParseLongInt(const char* keyword, const OptLine& line, char** cursor, int32_t minimum, int32_t maximum,
                 int32_t* value);
// The platform options' integer rule: a word that is no number gives 0; a
// value that overflows or lies outside minimum..maximum is bad.
int MinMaxInt(const char* keyword, const OptLine& line, char** cursor, int32_t minimum, int32_t maximum,
              int32_t* value);
// A word of minimum..maximum characters, copied into `out`.
int ParseString(const char* keyword, const OptLine& line, char** cursor, int minimum, int maximum, char* out);
// A file name of minimum..maximum characters (the quoted-token reader);
// the marker of an error stands just after the keyword.
int ParseFileName(const char* keyword, const OptLine& line, char** cursor, int minimum, int maximum, char* out);
// A word, upper-cased, that abbreviates one of the choices.
int ParseChoice(const char* keyword, const OptLine& line, char** cursor, const Choice* choices, int count,
                int32_t* value);

// Messages 906, 907 and 908 for the line.
void PrintLineError(int lineNumber, const char* line, int errorPosition);
// Message 901 for `keyword` and the option file, then the line display.
void ValueError(const char* keyword, const OptLine& line, int errorPosition);

// A TRACE line; the cursor is after the keyword.
void TraceStatement(const OptLine& line, char* cursor);

// Option display helpers --------------------------------------------------

// 1 when a row for `keyword` is shown: every row without a pattern, else
// those whose whole keyword matches the encoded pattern.
bool RequiresDisplay(const char* pattern, const char* keyword);
// The text of a message without inserts (empty for the placeholder), in the
// stream's language (the default language for a null stream).
void MessageText(OutputStream* stream, int number, char* buffer);
// One QUERY OPTION row: the label message and a value text.
void WriteRow(OutputStream* stream, int labelMessage, const char* value);
// One QUERY OPTION row whose value is the text of a message.
void WriteRowText(OutputStream* stream, int labelMessage, int valueMessage);
// One QUERY OPTION row with a decimal value.
void WriteRowInt(OutputStream* stream, int labelMessage, int32_t value);
// The two skipped cells that end a half-filled printed line.
void WriteSkip(OutputStream* stream);

}  // namespace opt
