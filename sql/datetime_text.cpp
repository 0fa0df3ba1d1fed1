// sql: the text forms of dates, times and timestamps. The parsers accept the
// ISO, USA and European layouts without being told and report how many
// characters they used; the printers write the layout of a date-time format
// code and never more than the caller's buffer holds.
// See sql/README.md ("Date and time text").
#include <cctype>
#include <cstdio>
#include <cstring>

#include "sql/sql_int.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The run of digits from `at`: its end; `value` gets the number (the run is
// at most a few digits where it matters; longer runs only need their length).
int DigitRun(const char* text, int n, int at, int* value) {
  int v = 0;
  int end = at;
  while (end < n && IsDigit(text[end])) {
    if (v < 100000000) v = v * 10 + (text[end] - '0');
    ++end;
  }
  *value = v;
  return end;
}

}  // namespace

int sqlValue_Char2Date(const char* text, int length, GcDate* date) {
  *date = GcDate{0, 0, 0};
  int n = length;
  if (text == nullptr || n <= 5) return 0;
  if (n > 10) n = 10;
  int g1, g2, g3;
  int e1 = DigitRun(text, n, 0, &g1);
  if (e1 >= n) return 0;
  char separator = text[e1];
  int e2 = DigitRun(text, n, e1 + 1, &g2);
  if (e2 >= n || text[e2] != separator) return 0;
  int e3 = DigitRun(text, n, e2 + 1, &g3);
  int len1 = e1, len2 = e2 - e1 - 1, len3 = e3 - e2 - 1;
  int year, month, day, yearLength, monthLength, dayLength;
  switch (separator) {
    case '-':
      year = g1, month = g2, day = g3;
      yearLength = len1, monthLength = len2, dayLength = len3;
      break;
    case '/':
      month = g1, day = g2, year = g3;
      monthLength = len1, dayLength = len2, yearLength = len3;
      break;
    case '.':
      day = g1, month = g2, year = g3;
      dayLength = len1, monthLength = len2, yearLength = len3;
      break;
    default:
      return 0;
  }
  if (yearLength != 2 && yearLength != 4) return 0;
  if (monthLength < 1 || monthLength > 2 || dayLength < 1 || dayLength > 2) return 0;
  if (yearLength == 2) year += year <= 50 ? 2000 : 1900;
  date->year = static_cast<int16_t>(year);
  date->month = static_cast<int16_t>(month);
  date->day = static_cast<int16_t>(day);
  return gcDate_IsValid(date) ? e3 : 0;
}

int Char2USATime(const char* text, int n, GcTime* time) {
  *time = GcTime{0, 0, 0, 0};
  if (text == nullptr) return 0;
  int hour, minute = 0, second = 0;
  int at = DigitRun(text, n, 0, &hour);
  if (at < 1 || at > 2 || at >= n) return 0;
  if (text[at] == ':') {
    int end = DigitRun(text, n, at + 1, &minute);
    if (end - at - 1 < 1 || end - at - 1 > 2 || end >= n) return 0;
    at = end;
    if (text[at] == ':') {
      end = DigitRun(text, n, at + 1, &second);
      if (end - at - 1 < 1 || end - at - 1 > 2 || end >= n) return 0;
      at = end;
    }
  }
  if (text[at] == ' ') ++at;
  if (at >= n) return 0;
  bool afternoon;
  if (text[at] == 'A' || text[at] == 'a') afternoon = false;
  else if (text[at] == 'P' || text[at] == 'p') afternoon = true;
  else return 0;
  ++at;
  if (at < n) {
    if (text[at] != 'M' && text[at] != 'm') return 0;
    ++at;
  }
  time->hour = static_cast<int16_t>(hour);
  time->minute = static_cast<int16_t>(minute);
  time->second = static_cast<int16_t>(second);
  if (!gcTime_IsValid(time) || hour > 12) return 0;
  if (afternoon) {
    if (hour == 0) return 0;
    if (hour < 12) time->hour = static_cast<int16_t>(hour + 12);
  } else if (hour == 12) {
    time->hour = 0;
  }
  return at;
}

int sqlValue_Char2Time(const char* text, int length, GcTime* time) {
  *time = GcTime{0, 0, 0, 0};
  int n = length;
  if (text == nullptr || n <= 1) return 0;
  if (n > 18) n = 18;
  for (int i = 0; i < n; ++i)
    if (std::isalpha(static_cast<unsigned char>(text[i]))) return Char2USATime(text, n, time);
  int hour, minute, second = 0, microsecond = 0;
  int e1 = DigitRun(text, n, 0, &hour);
  if (e1 < 1 || e1 > 2 || e1 >= n) return 0;
  char separator = text[e1];
  if (separator != ':' && separator != '.' && separator != ',') return 0;
  int e2 = DigitRun(text, n, e1 + 1, &minute);
  if (e2 - e1 - 1 < 1 || e2 - e1 - 1 > 2) return 0;
  int count = n;
  if (e2 < n) {
    if (text[e2] != separator) return 0;
    int e3 = DigitRun(text, n, e2 + 1, &second);
    if (e3 - e2 - 1 < 1 || e3 - e2 - 1 > 2) return 0;
    if (e3 < n && text[e3] == '.') {
      int end = e3 + 1;
      int digits = 0;
      while (end < n && IsDigit(text[end])) {
        if (digits < 6) microsecond = microsecond * 10 + (text[end] - '0');
        ++digits;
        ++end;
      }
      if (digits == 0) return 0;
      for (int pad = digits; pad < 6; ++pad) microsecond *= 10;
      count = end;
    }
  }
  if (hour == 24 && minute == 0 && second == 0 && microsecond == 0) hour = 0;
  time->hour = static_cast<int16_t>(hour);
  time->minute = static_cast<int16_t>(minute);
  time->second = static_cast<int16_t>(second);
  time->microsecond = microsecond;
  return gcTime_IsValid(time) ? count : 0;
}

int sqlValue_Char2Timestamp(const char* text, int length, SqlTimestamp* timestamp) {
  timestamp->time = GcTime{0, 0, 0, 0};
  int used = sqlValue_Char2Date(text, length, &timestamp->date);
  if (used == 0) return 0;
  if (used == length) return length;
  if ((text[used] != '-' && text[used] != ' ') || used + 1 >= length) return 0;
  int timeUsed = sqlValue_Char2Time(text + used + 1, length - used - 1, &timestamp->time);
  if (timeUsed == 0) return 0;
  return used + 1 + timeUsed;
}

int sqlValue_Date2Char(GcDate date, int format, char* buffer, int size) {
  char whole[100];
  int length;
  if (format == SQL_DTFMT_USA)
    length = std::snprintf(whole, sizeof whole, "%2.2d/%2.2d/%4.4d", date.month, date.day, date.year);
  else if (format == SQL_DTFMT_EUR)
    length = std::snprintf(whole, sizeof whole, "%2.2d.%2.2d.%4.4d", date.day, date.month, date.year);
  else
    length = std::snprintf(whole, sizeof whole, "%4.4d-%2.2d-%2.2d", date.year, date.month, date.day);
  return sql::PutText(whole, length, buffer, size);
}

int sqlValue_Time2Char(GcTime time, int fraction, int format, char* buffer, int size) {
  char whole[100];
  int length;
  long micro = time.microsecond;
  if (format == SQL_DTFMT_USA) {
    const char* suffix = time.hour >= 12 ? "PM" : "AM";
    int hour = time.hour > 12 ? time.hour - 12 : time.hour;
    if (fraction > 0)
      length = std::snprintf(whole, sizeof whole, "%2.2d:%2.2d:%2.2d.%6.6ld %s", hour, time.minute, time.second,
                             micro, suffix);
    else
      length = std::snprintf(whole, sizeof whole, "%2.2d:%2.2d:%2.2d %s", hour, time.minute, time.second, suffix);
  } else {
    const char* layout = format == SQL_DTFMT_EUR ? (fraction > 0 ? "%2.2d.%2.2d.%2.2d.%6.6ld" : "%2.2d.%2.2d.%2.2d")
                                                 : (fraction > 0 ? "%2.2d:%2.2d:%2.2d.%6.6ld" : "%2.2d:%2.2d:%2.2d");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    length = std::snprintf(whole, sizeof whole, layout, time.hour, time.minute, time.second, micro);
#pragma GCC diagnostic pop
  }
  return sql::PutText(whole, length, buffer, size);
}

int sqlValue_Timestamp2Char(SqlTimestamp timestamp, int fraction, int format, char* buffer, int size) {
  char whole[100];
  int length = sqlValue_Date2Char(timestamp.date, format, whole, sizeof whole);
  whole[length++] = ' ';
  length += sqlValue_Time2Char(timestamp.time, fraction, format, whole + length, static_cast<int>(sizeof whole) - length);
  return sql::PutText(whole, length, buffer, size);
}
