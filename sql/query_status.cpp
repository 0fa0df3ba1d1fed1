// sql: the query's status area. The recorders through which every part of
// the engine reports a condition (the first error wins, an error replaces a
// warning), the report of a status as numbered messages, and the pointer to
// the offending token. See sql/README.md ("Status and error report").
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kernel/out.h"
#include "sql/sql_int.h"
#include "sql/sql_lex_int.h"

namespace {

// An SQL code and the message that reports it.
struct CodeMessage {
  // Matched exactly against the status code by sqlQuery_ReportError.
  int code;
  // Number of the message text passed to outTextf, which also receives the five inserts.
  int message;
};

// Codes reported by a message of their own, with the status area's inserts.
// -329, -405 and -406 come from the conversion functions.
const CodeMessage kCodeMessages[] = {
    {1, 2900},    {2, 2901},    {-200, 2902}, {-300, 2903}, {-301, 2904}, {-302, 2960}, {-303, 2905},
    {-304, 2906}, {-305, 2907}, {-306, 2908}, {-307, 2909}, {-308, 2910}, {-309, 2911}, {-310, 2912},
    {-311, 2913}, {-312, 2961}, {-313, 2914}, {-314, 2915}, {-315, 2916}, {-316, 2962}, {-317, 2917},
    {-321, 2918}, {-322, 2919}, {-323, 2920}, {-324, 2921}, {-325, 2922}, {-326, 2923}, {-327, 2924},
    {-328, 2925}, {-329, 2967}, {-330, 2926}, {-331, 2927}, {-332, 2928}, {-333, 2929}, {-334, 2930},
    {-335, 2931}, {-336, 2932}, {-337, 2933}, {-338, 2934}, {-339, 2935}, {-340, 2936}, {-341, 2937},
    {-342, 2938}, {-343, 2939}, {-344, 2940}, {-345, 2941}, {-346, 2942}, {-347, 2943}, {-348, 2944},
    {-349, 2945}, {-350, 2946}, {-351, 2964}, {-352, 2965}, {-400, 2947}, {-401, 2948}, {-402, 2949},
    {-403, 2950}, {-404, 2951}, {-405, 2968}, {-406, 2969}, {-407, 2952}, {-408, 2953}, {-409, 2954},
    {-410, 2955}, {-411, 2956}, {-412, 2957}, {-413, 2958}, {-414, 2959},
};

// Being odd, the width leaves 31 characters on both sides of a middle column.
constexpr int kWindow = 63;   // characters of the statement shown
constexpr int kIndent = 9;    // blanks before the window

// Whether a new code may replace the status's code.
bool MayRecord(const SqlStatusArea* status, int code) {
  // From 0 any code is accepted. A warning gives way to an error but not to a second warning, and
  // an error stays: after 1, -302 is recorded, and a following -405 is dropped.
  return status->code == 0 || (status->code > 0 && code < 0);
}

// Stores at most SQL_INSERT_MAX characters and always ends them with a zero. Null counts as empty,
// and a smaller length cuts further: "ABCDEFGH" with length 5 is stored as "ABCDE".
void SetInsert(SqlStatusArea* status, int i, const char* text, size_t length = SIZE_MAX) {
  if (text == nullptr) text = "";
  size_t n = strnlen(text, SQL_INSERT_MAX);
  if (length < n) n = length;
  std::memcpy(status->insert[i], text, n);
  status->insert[i][n] = '\0';
}

const char* TokenText(SqlQuery* query, int token) {
  const char* text = sqlLex_CharPtr(query->scanner, token);
  return text != nullptr ? text : "";
}

// Starts a record: false when the precedence forbids the code. Sets the
// code and the token's place and clears the inserts.
bool Begin(SqlQuery* query, int code, int token) {
  if (query == nullptr || query->status == nullptr || !MayRecord(query->status, code)) return false;
  SqlStatusArea* status = query->status;
  // Clearing before the code is set keeps the inserts of a replaced warning from appearing in the
  // error's message.
  sql::ClearStatus(status);
  status->code = code;
  // A negative token means the condition has no place in the statement. The length then stays 0,
  // and sqlQuery_ReportError leaves out the pointer.
  if (token >= 0) {
    status->tokenOffset = sqlLex_Offset(query->scanner, token);
    status->tokenLength = sqlLex_Length(query->scanner, token);
  }
  return true;
}

// A value's text (ToChar into 33 characters) and type description.
void ValueText(SqlQuery* query, int i, SqlValue* value) {
  // Starts empty, so a missing value, or one whose vector has no ToChar, yields an empty insert.
  char text[SQL_INSERT_MAX + 1] = "";
  if (value != nullptr && value->vector != nullptr && value->vector->ToChar != nullptr)
    value->vector->ToChar(value, text, sizeof text);
  SetInsert(query->status, i, text);
}

void ValueType(SqlQuery* query, int i, SqlValue* value) {
  char text[SQL_INSERT_MAX + 1] = "";
  if (value != nullptr && value->vector != nullptr && value->vector->Describe != nullptr)
    value->vector->Describe(value, text);
  SetInsert(query->status, i, text);
}

}  // namespace

// Records a code with no token and no inserts. It does not touch the scanner, so it also works
// before the statement has been scanned.
void sqlQuery_LogRC(SqlQuery* query, int code) { Begin(query, code, -1); }

// The inserts are filled only when Begin accepted the code; otherwise they would overwrite those
// of the condition already recorded.
void sqlQuery_LogError(SqlQuery* query, int code, int token) {
  if (Begin(query, code, token)) SetInsert(query->status, 0, TokenText(query, token));
}

void sqlQuery_LogNoMemory(SqlQuery* query, int token) { sqlQuery_LogError(query, SQL_ERR_NO_MEMORY, token); }

// Differs from sqlQuery_LogError in the insert: the name comes from the caller, while the token
// still gives the place.
void sqlQuery_LogIdError(SqlQuery* query, int code, int token, const char* name) {
  if (Begin(query, code, token)) SetInsert(query->status, 0, name);
}

// The format is a bare run of %d and %s pairs without text between them, one pair per insert and
// at most five. With "%s%d" the string becomes insert 0 and the number insert 1.
void sqlQuery_LogScalarError(SqlQuery* query, int code, const char* format, ...) {
  if (!Begin(query, code, -1)) return;
  va_list args;
  va_start(args, format);
  // Two characters are consumed per insert. The loop ends at the first thing that is not a pair,
  // since the type of the next argument would be unknown.
  for (int i = 0; i < 5 && format != nullptr && format[0] == '%'; ++i, format += 2) {
    if (format[1] == 'd') {
      char number[16];
      std::snprintf(number, sizeof number, "%d", va_arg(args, int));
      SetInsert(query->status, i, number);
    } else if (format[1] == 's') {
      SetInsert(query->status, i, va_arg(args, const char*));
    } else {
      break;
    }
  }
  va_end(args);
}

// The sign of result picks the condition: negative is a failed assignment, anything else a
// truncation warning, which is dropped if a warning or error is already recorded.
void sqlQuery_LogAssignError(SqlQuery* query, int result, int token, SqlValue* source, SqlValue* target) {
  if (!Begin(query, result < 0 ? SQL_ERR_ASSIGNMENT : SQL_STRING_TRUNCATED_WARN, token)) return;
  ValueText(query, 0, source);
  ValueType(query, 1, target);
}

void sqlQuery_LogAssignStrError(SqlQuery* query, int result, int token, const char* text, int length,
                                SqlValue* target) {
  if (!Begin(query, result < 0 ? SQL_ERR_ASSIGNMENT : SQL_STRING_TRUNCATED_WARN, token)) return;
  // A negative length is taken as 0 and gives an empty insert; cast directly, it would turn into a
  // huge size.
  SetInsert(query->status, 0, text, length < 0 ? 0 : static_cast<size_t>(length));
  ValueType(query, 1, target);
}

void sqlQuery_LogIncompatError(SqlQuery* query, int token, SqlValue* first, SqlValue* second) {
  if (!Begin(query, SQL_ERR_DATATYPES_INCOMPATIBLE, token)) return;
  ValueType(query, 0, first);
  ValueType(query, 1, second);
  SetInsert(query->status, 2, TokenText(query, token));
}

// Uses all five inserts in the order operator, left text, left type, right text, right type. The
// message text depends on this order.
void sqlQuery_LogBinaryMathOverflow(SqlQuery* query, int token, SqlValue* left, SqlValue* right) {
  if (!Begin(query, SQL_ERR_BINARY_MATH_OVERFLOW, token)) return;
  SetInsert(query->status, 0, TokenText(query, token));
  ValueText(query, 1, left);
  ValueType(query, 2, left);
  ValueText(query, 3, right);
  ValueType(query, 4, right);
}

void sqlQuery_LogExpectedType(SqlQuery* query, int code, int token, SqlValue* value) {
  if (!Begin(query, code, token)) return;
  SetInsert(query->status, 0, TokenText(query, token));
  ValueType(query, 1, value);
}

// Two tokens are involved: the first gives the place that is marked, the second the argument text
// shown in insert 2.
void sqlQuery_LogInvalidArg(SqlQuery* query, int code, int token, SqlValue* value, int argumentToken) {
  if (!Begin(query, code, token)) return;
  ValueText(query, 0, value);
  ValueType(query, 1, value);
  SetInsert(query->status, 2, TokenText(query, argumentToken));
}

void sqlQuery_LogDTFieldNotPresent(SqlQuery* query, int token, SqlValue* value, const char* fieldName) {
  if (!Begin(query, SQL_ERR_DATETIME_FIELD_NOT_PRESENT, token)) return;
  SetInsert(query->status, 0, fieldName);
  SetInsert(query->status, 1, TokenText(query, token));
  ValueType(query, 2, value);
}

// Returns 0 when there is nothing to report and for known warnings, and the negative code for
// known errors. A cancelled query returns its code without printing.
int sqlQuery_ReportError(OutputStream* stream, const char* text, int length, const SqlStatusArea* status) {
  if (status == nullptr) return 0;
  int code = status->code;
  if (code == SQL_OK || code == SQL_NO_MORE_ROWS) return 0;
  if (code == SQL_ERR_CANCELLED) return code;
  int result = code > 0 ? 0 : code;
  if (code == SQL_LARGE_RESULT_WARN) {
    // the caller asks for confirmation; nothing to report
  } else if (code == SQL_ERR_DECLARATION_CONFLICT) {
    outDiagf(__FILE__, __LINE__, "Internal SQL table declaration conflict.~");
  } else if (code == SQL_ERR_PROTOCOL_CONFLICT) {
    outDiagf(__FILE__, __LINE__, "Internal SQL table protocol conflict.~");
  } else if (code == SQL_ERR_NO_TEMP_TABLES) {
    outDiagf(__FILE__, __LINE__, "Support for SQL temporary tables has not been declared.~");
  } else {
    const CodeMessage* found = nullptr;
    for (const CodeMessage& entry : kCodeMessages)
      if (entry.code == code) found = &entry;
    if (found != nullptr) {
      // All five inserts are passed whatever the message uses; those not filled are empty strings,
      // because Begin cleared them.
      outTextf(stream, found->message, status->insert[0], status->insert[1], status->insert[2], status->insert[3],
               status->insert[4]);
    } else {
      outDiagf(__FILE__, __LINE__, "Unknown SQL result code %d.~", code);
      // Replaces the result for an unknown positive code too, so such a code is not passed off as
      // a harmless warning.
      result = SQL_ERR_UNKNOWN_CODE;
    }
  }
  // The offset counts from the start of the statement, so text has to be the same statement that
  // was scanned.
  if (status->tokenLength > 0 && text != nullptr)
    sqlQuery_ShowError(stream, text, length, status->tokenOffset, status->tokenLength);
  return result;
}

void sqlQuery_ShowError(OutputStream* stream, const char* text, int length, int tokenOffset, int tokenLength) {
  if (text == nullptr || length <= 0) return;
  // A place outside the text is brought inside it.
  int offset = tokenOffset < 0 ? 0 : (tokenOffset > length ? length : tokenOffset);
  // Comparing with length - offset avoids adding two large numbers. With length 50, offset 45 and
  // token length 10, the token is cut to end at 50, which gives size 5.
  int tokenEnd = tokenLength < 0 ? offset : (tokenLength > length - offset ? length : offset + tokenLength);
  int size = tokenEnd - offset;
  int start, width, caret;
  // A token that fills the window is shown from its first character, and its tail may be cut off.
  if (size > kWindow - 1) {
    start = offset;
    width = length - start < kWindow ? length - start : kWindow;
    caret = 0;
  } else if (offset + size <= kWindow) {
    start = 0;
    width = length < kWindow ? length : kWindow;
    caret = offset;
  } else {
    // Otherwise the token's middle goes to column 31. With length 200, offset 100 and size 10,
    // start is 74, the caret 26, and the middle character 105 lands on 31. If at most 30
    // characters follow the middle, the window is set against the end instead: length 120, offset
    // 110 and size 4 give start 57 and caret 53.
    if (length - offset - size / 2 - 1 <= 30) start = length - kWindow;
    else start = offset + size / 2 - 31;
    if (start < 0) start = 0;
    width = length - start < kWindow ? length - start : kWindow;
    caret = offset - start;
  }
  // A place just past the end has no character to mark. With length 10 and offset 10 the caret
  // would be 10, so it moves back to 9.
  if (caret >= width) caret = width > 0 ? width - 1 : 0;
  char dots[kWindow + 1];
  std::memset(dots, '.', static_cast<size_t>(width));
  dots[width] = '\0';
  if (width > 0) dots[caret] = 'V';
  outPrintf(stream, "~");
  // Padding by the caret plus the indent puts the bar right above the V of the next line.
  outPrintf(stream, "%*s|~", caret + kIndent, "");
  outPrintf(stream, "%*s%s~", kIndent, "", dots);
  // The precision limits the output to the window, so the text needs no terminator there.
  outPrintf(stream, "%*s%.*s~", kIndent, "", width, text + start);
  outPrintf(stream, "~");
}
