// Dates and times (kernel/date.h): the clock as a PackedDate with the time
// adjustments of the server options, calendar arithmetic with carries and
// borrows, the TODAY/NOW and fixed date and time texts of commands, and the
// formatting through the output service's date and time formats. See
// kernel/README.md ("Dates and times").
#include "kernel/date.h"

#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"

namespace {

constexpr int kMonthDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr int kLastYear = 254;  // the last year byte of a real date
constexpr int kTextMax = 44;    // the longest date or time text accepted
constexpr int kTimeTextMax = 19;

// A date being worked on, with room for values that leave the byte ranges.
struct Cal {
  int64_t year;
  int64_t mon;
  int64_t day;
  int64_t hour;
  int64_t min;
  int64_t sec;
};

Cal ToCal(PackedDate d) { return {d.year, d.mon, d.day, d.hour, d.min, d.sec}; }

// Packs a worked date: past the last real date it is the latest date, before
// 1900-01-01 00:00:00 it is held there.
PackedDate Pack(const Cal& c) {
  if (c.year > kLastYear) return DATE_LATEST;
  if (c.year < 0) return PackedDate{0, 1, 1, 0, 0, 0};
  return PackedDate{static_cast<uint8_t>(c.year), static_cast<uint8_t>(c.mon), static_cast<uint8_t>(c.day),
                    static_cast<uint8_t>(c.hour), static_cast<uint8_t>(c.min), static_cast<uint8_t>(c.sec)};
}

bool IsLeap(int64_t yearByte) {
  int64_t y = 1900 + yearByte;
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int MonthLength(int64_t yearByte, int64_t month) {
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeap(yearByte) ? 29 : kMonthDays[month];
}

// The month and day checks of the day arithmetic; false when the check
// failed and the stop it started returned.
bool CheckMonthDay(PackedDate date) {
  bool ok = true;
  if (!(date.mon >= 1 && date.mon <= 12)) {
    PK_ASSERT(date.mon >= 1 && date.mon <= 12, "DATE002");
    ok = false;
  }
  if (!(date.day >= 1 && date.day <= 31)) {
    PK_ASSERT(date.day >= 1 && date.day <= 31, "DATE003");
    ok = false;
  }
  return ok;
}

void AddDays(Cal& c, int64_t days) {
  c.day += days;
  while (c.year <= kLastYear && c.day > MonthLength(c.year, c.mon)) {
    c.day -= MonthLength(c.year, c.mon);
    if (++c.mon > 12) {
      c.mon = 1;
      ++c.year;
    }
  }
}

void SubtractDays(Cal& c, int64_t days) {
  int64_t d = c.day;
  while (c.year >= 0 && d <= days) {
    if (--c.mon < 1) {
      c.mon = 12;
      --c.year;
    }
    d += MonthLength(c.year, c.mon);
  }
  c.day = d - days;
}

PackedDate ShiftDays(PackedDate date, int64_t days) {
  if (days == 0) return date;
  if (!CheckMonthDay(date)) return date;
  Cal c = ToCal(date);
  if (days > 0)
    AddDays(c, days);
  else
    SubtractDays(c, -days);
  return Pack(c);
}

PackedDate ShiftMonths(PackedDate date, int64_t months) {
  if (months == 0) return date;
  if (!(date.mon >= 1 && date.mon <= 12)) {
    PK_ASSERT(date.mon >= 1 && date.mon <= 12, "DATE002");
    return date;
  }
  Cal c = ToCal(date);
  if (months > 0) {
    int64_t index = c.mon + months;
    c.year += (index - 1) / 12;
    c.mon = (index - 1) % 12 + 1;
  } else {
    // Add 12 to the month until it exceeds the count, a year less for each.
    int64_t count = -months;
    int64_t additions = c.mon > count ? 0 : (count - c.mon) / 12 + 1;
    c.mon += 12 * additions - count;
    c.year -= additions;
  }
  if (c.year > kLastYear || c.year < 0) return Pack(c);
  int length = MonthLength(c.year, c.mon);
  if (c.day > length) c.day = length;
  return Pack(c);
}

// Shifts by seconds: whole minutes, hours and days carry into the larger
// units (or are borrowed from them).
PackedDate ShiftSeconds(PackedDate date, int64_t seconds, int64_t unitSeconds) {
  if (seconds == 0) return date;
  // The unit being shifted and the units below it, as seconds of the day.
  int64_t below = 0;
  if (unitSeconds <= 1) below += date.sec;
  if (unitSeconds <= 60) below += date.min * 60;
  below += date.hour * 3600;
  int64_t total = below + seconds;
  int64_t days = total >= 0 ? total / 86400 : -((-total + 86399) / 86400);
  int64_t rest = total - days * 86400;
  PackedDate moved = date;
  moved.hour = static_cast<uint8_t>(rest / 3600);
  if (unitSeconds <= 60) moved.min = static_cast<uint8_t>(rest % 3600 / 60);
  if (unitSeconds <= 1) moved.sec = static_cast<uint8_t>(rest % 60);
  return ShiftDays(moved, days);
}

bool IsRealDate(PackedDate d) { return d.year != DATE_NONE_YEAR && d.year != DATE_LATEST_YEAR; }

// The two adjustments are one unit: a writer makes the sequence odd, stores
// both and makes it even again; a reader of both retries until it read them
// under one even sequence, so it never takes one pass's local adjustment
// with another pass's UTC adjustment.
std::atomic<uint32_t> gAdjustSequence{0};

void TimeAdjustments(int32_t* local, int32_t* utc) {
  ServerOptions* options = optServerOptions();
  if (options == nullptr) {
    *local = *utc = OPT_NO_TIME_ADJUST;
    return;
  }
  for (;;) {
    uint32_t before = gAdjustSequence.load(std::memory_order_acquire);
    if ((before & 1) == 0) {
      *local = std::atomic_ref<int32_t>(options->localTimeAdjust).load(std::memory_order_relaxed);
      *utc = std::atomic_ref<int32_t>(options->gmtAdjust).load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (gAdjustSequence.load(std::memory_order_relaxed) == before) return;
    }
  }
}

int32_t TimeAdjustment(bool local) {
  int32_t l = 0, u = 0;
  TimeAdjustments(&l, &u);
  return local ? l : u;
}

PackedDate Adjusted(PackedDate date, int32_t adjustment) {
  if (adjustment == OPT_NO_TIME_ADJUST || adjustment == 0 || !IsRealDate(date)) return date;
  return ShiftSeconds(date, adjustment, 1);
}

// The clock's date without adjustment: false (and no date) when the time
// cannot be broken down.
bool ReadRawAt(time_t timeVal, PackedDate* date, bool local) {
  if (!(timeVal >= 0)) {
    PK_ASSERT(timeVal >= 0, "BadTimeValue");
    *date = DATE_NONE;
    return false;
  }
  struct tm broken = {};
  if ((local ? pkLocalTime(&timeVal, &broken) : pkGmtTime(&timeVal, &broken)) == nullptr) {
    *date = DATE_NONE;
    return false;
  }
  *date = ConvertFromTM(&broken);
  return true;
}

void ReadClockAt(time_t timeVal, PackedDate* date, bool local) {
  if (date == nullptr) return;
  if (ReadRawAt(timeVal, date, local)) *date = Adjusted(*date, TimeAdjustment(local));
}

void ReadClock(PackedDate* date, bool local) { ReadClockAt(pkNow(), date, local); }

// The text without the blanks around it, upper-cased, into `out` (at least
// kTextMax + 1 bytes); false for no text or one longer than kTextMax.
bool Normalise(const char* text, char* out) {
  if (text == nullptr || std::strlen(text) > static_cast<size_t>(kTextMax)) return false;
  const char* begin = text;
  while (*begin != '\0' && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
  const char* end = begin + std::strlen(begin);
  while (end > begin && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
  size_t n = 0;
  for (const char* p = begin; p < end; ++p) out[n++] = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  out[n] = '\0';
  return true;
}

// Reads 1 to `maxDigits` decimal digits at *p: true and the value, with *p
// moved past them.
bool ReadNumber(const char** p, int maxDigits, int64_t* value) {
  int digits = 0;
  int64_t v = 0;
  while (std::isdigit(static_cast<unsigned char>(**p))) {
    if (++digits > maxDigits) return false;
    v = v * 10 + (**p - '0');
    ++*p;
  }
  *value = v;
  return digits > 0;
}

// Two decimal digits at `p`.
bool TwoDigits(const char* p, int* value) {
  if (!std::isdigit(static_cast<unsigned char>(p[0])) || !std::isdigit(static_cast<unsigned char>(p[1])))
    return false;
  *value = (p[0] - '0') * 10 + (p[1] - '0');
  return true;
}

int32_t Clamp32(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v); }

}  // namespace

// ---------------------------------------------------------------------------
// Bytes
// ---------------------------------------------------------------------------

void DateToBytes(PackedDate date, unsigned char* bytes) {
  if (bytes == nullptr) return;
  bytes[0] = date.year;
  bytes[1] = date.mon;
  bytes[2] = date.day;
  bytes[3] = date.hour;
  bytes[4] = date.min;
  bytes[5] = date.sec;
}

// The six bytes are the date's six fields in their order: copied as one.
// Built field by field, the date was put together in memory by stores of
// a byte and read back as a wider word, a read that cannot take its bytes
// from those stores and waits for them (4% of a plain backup query's time
// at the storage agent, one date a row).
static_assert(sizeof(PackedDate) == 6 && offsetof(PackedDate, sec) == 5, "a date is its six bytes");
PackedDate DateFromBytes(const unsigned char* bytes) {
  if (bytes == nullptr) return DATE_NONE;
  PackedDate date;
  std::memcpy(&date, bytes, sizeof date);
  return date;
}

// ---------------------------------------------------------------------------
// The clock
// ---------------------------------------------------------------------------

void LocalDate(PackedDate* date) { ReadClock(date, true); }

void GmtDate(PackedDate* date) { ReadClock(date, false); }

void LocalAndGmtDate(PackedDate* local, PackedDate* gmt) {
  time_t now = pkNow();
  int32_t l = 0, u = 0;
  TimeAdjustments(&l, &u);
  // Both adjusted by the one pair read above.
  if (local != nullptr && ReadRawAt(now, local, true)) *local = Adjusted(*local, l);
  if (gmt != nullptr && ReadRawAt(now, gmt, false)) *gmt = Adjusted(*gmt, u);
}

void AdjustLocalDate(PackedDate* date) {
  if (date != nullptr) *date = Adjusted(*date, TimeAdjustment(true));
}

void SetTimeAdjust(int32_t local, int32_t utc) {
  ServerOptions* options = optServerOptions();
  if (options == nullptr) return;
  uint32_t sequence = gAdjustSequence.load(std::memory_order_relaxed);
  gAdjustSequence.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  std::atomic_ref<int32_t>(options->localTimeAdjust).store(local, std::memory_order_relaxed);
  std::atomic_ref<int32_t>(options->gmtAdjust).store(utc, std::memory_order_relaxed);
  gAdjustSequence.store(sequence + 2, std::memory_order_release);
}

time_t ConvertToTimeT(PackedDate date) {
  struct tm broken = {};
  broken.tm_year = date.year;
  broken.tm_mon = date.mon - 1;
  broken.tm_mday = date.day;
  broken.tm_hour = date.hour;
  broken.tm_min = date.min;
  broken.tm_sec = date.sec;
  broken.tm_isdst = -1;
  return std::mktime(&broken);
}

PackedDate ConvertFromTimeT(time_t calendar) {
  struct tm broken = {};
  if (pkLocalTime(&calendar, &broken) == nullptr) return DATE_NONE;
  return ConvertFromTM(&broken);
}

PackedDate ConvertFromTM(const struct tm* broken) {
  if (broken == nullptr) return DATE_NONE;
  return Pack(Cal{broken->tm_year, broken->tm_mon + 1, broken->tm_mday, broken->tm_hour, broken->tm_min,
                  broken->tm_sec});
}

// ---------------------------------------------------------------------------
// Comparison and arithmetic
// ---------------------------------------------------------------------------

int CmpDate(PackedDate a, PackedDate b) {
  const uint8_t x[6] = {a.year, a.mon, a.day, a.hour, a.min, a.sec};
  const uint8_t y[6] = {b.year, b.mon, b.day, b.hour, b.min, b.sec};
  for (int i = 0; i < 6; ++i) {
    if (x[i] > y[i]) return 1;
    if (x[i] < y[i]) return -1;
  }
  return 0;
}

PackedDate IncrDate(PackedDate date, int32_t days) { return ShiftDays(date, days); }
PackedDate DecrDate(PackedDate date, int32_t days) { return ShiftDays(date, -static_cast<int64_t>(days)); }
PackedDate IncrMonths(PackedDate date, int32_t months) { return ShiftMonths(date, months); }
PackedDate DecrMonths(PackedDate date, int32_t months) { return ShiftMonths(date, -static_cast<int64_t>(months)); }
PackedDate IncrHours(PackedDate date, int32_t hours) { return ShiftSeconds(date, int64_t{hours} * 3600, 3600); }
PackedDate DecrHours(PackedDate date, int32_t hours) { return ShiftSeconds(date, -int64_t{hours} * 3600, 3600); }
PackedDate IncrMins(PackedDate date, int32_t minutes) { return ShiftSeconds(date, int64_t{minutes} * 60, 60); }
PackedDate DecrMins(PackedDate date, int32_t minutes) { return ShiftSeconds(date, -int64_t{minutes} * 60, 60); }
PackedDate IncrSecs(PackedDate date, int32_t seconds) { return ShiftSeconds(date, seconds, 1); }
PackedDate DecrSecs(PackedDate date, int32_t seconds) { return ShiftSeconds(date, -int64_t{seconds}, 1); }

int32_t SubDate(PackedDate later, PackedDate earlier) {
  bool ok = true;
  if (!(later.mon >= 1 && later.mon <= 12)) {
    PK_ASSERT(later.mon >= 1 && later.mon <= 12, "DATE005");
    ok = false;
  }
  if (!(later.day >= 1 && later.day <= 31)) {
    PK_ASSERT(later.day >= 1 && later.day <= 31, "DATE006");
    ok = false;
  }
  if (!(earlier.mon >= 1 && earlier.mon <= 12)) {
    PK_ASSERT(earlier.mon >= 1 && earlier.mon <= 12, "DATE008");
    ok = false;
  }
  if (!(earlier.day >= 1 && earlier.day <= 31)) {
    PK_ASSERT(earlier.day >= 1 && earlier.day <= 31, "DATE009");
    ok = false;
  }
  if (!ok) return 0;
  PackedDate a = {later.year, later.mon, later.day, 0, 0, 0};
  PackedDate b = {earlier.year, earlier.mon, earlier.day, 0, 0, 0};
  if (CmpDate(a, b) < 0) {
    OUT_DIAG("Date %d/%d/%d is LESS THAN %d/%d/%d.~", later.mon, later.day, 1900 + later.year, earlier.mon,
             earlier.day, 1900 + earlier.year);
    return 0;
  }
  if (a.year == b.year && a.mon == b.mon) return a.day - b.day;
  int64_t days = MonthLength(b.year, b.mon) - b.day;
  int64_t year = b.year;
  int64_t mon = b.mon;
  for (;;) {
    if (++mon > 12) {
      mon = 1;
      ++year;
    }
    if (year == a.year && mon == a.mon) break;
    days += MonthLength(year, mon);
  }
  return Clamp32(days + a.day);
}

int64_t SecondsBetween(PackedDate a, PackedDate b) {
  if (!IsRealDate(a) || !IsRealDate(b)) return -1;
  if (CmpDate(a, b) < 0) {
    PackedDate t = a;
    a = b;
    b = t;
  }
  int64_t days = SubDate(a, b);
  return days * 86400 + (a.hour - b.hour) * int64_t{3600} + (a.min - b.min) * int64_t{60} + (a.sec - b.sec);
}

int DaysPerMonth(int year, int month) { return MonthLength(year, month); }

// ---------------------------------------------------------------------------
// Checking and parsing
// ---------------------------------------------------------------------------

int IsValidDateTime(const unsigned char* bytes, int length, int allowNull, int allowMax) {
  if (bytes == nullptr || length != PACKED_DATE_LENGTH) return 0;
  if (bytes[0] == DATE_NONE_YEAR) return allowNull ? 1 : 0;
  if (bytes[0] == DATE_LATEST_YEAR) return allowMax ? 1 : 0;
  if (bytes[1] < 1 || bytes[1] > 12) return 0;
  if (bytes[2] < 1 || bytes[2] > MonthLength(bytes[0], bytes[1])) return 0;
  if (bytes[3] > 23 || bytes[4] > 59 || bytes[5] > 59) return 0;
  return 1;
}

int ParseDate(const char* text, PackedDate* date) {
  char buffer[kTextMax + 1];
  if (date == nullptr || !Normalise(text, buffer)) return 1;
  const char* p = buffer;
  bool today = std::strncmp(p, "TODAY", 5) == 0;
  if (today) p += 5;
  if (today || *p == '+' || *p == '-') {
    PackedDate now;
    LocalDate(&now);
    int64_t days = 0;
    if (*p != '\0') {
      if (*p != '+' && *p != '-') return 1;
      bool forward = *p == '+';
      ++p;
      if (!ReadNumber(&p, 4, &days) || *p != '\0') return 1;
      if (!forward) days = -days;
    }
    PackedDate shifted = ShiftDays(now, days);
    date->year = shifted.year;
    date->mon = shifted.mon;
    date->day = shifted.day;
    return 0;
  }
  if (std::strlen(buffer) != 10 || buffer[2] != '/' || buffer[5] != '/') return 1;
  int month = 0, day = 0, high = 0, low = 0;
  if (!TwoDigits(buffer, &month) || !TwoDigits(buffer + 3, &day) || !TwoDigits(buffer + 6, &high) ||
      !TwoDigits(buffer + 8, &low))
    return 1;
  int year = high * 100 + low;
  if (month < 1 || month > 12 || year < 1990 || year > 2100) return 1;
  if (day < 1 || day > MonthLength(year - 1900, month)) return 1;
  date->year = static_cast<uint8_t>(year - 1900);
  date->mon = static_cast<uint8_t>(month);
  date->day = static_cast<uint8_t>(day);
  return 0;
}

int ParseTime(const char* text, PackedDate* date) {
  char buffer[kTextMax + 1];
  if (date == nullptr || !Normalise(text, buffer)) return 1;
  const char* p = buffer;
  bool now = std::strncmp(p, "NOW", 3) == 0;
  if (now) p += 3;
  if (now || *p == '+' || *p == '-') {
    PackedDate current;
    LocalDate(&current);
    if (*p == '\0') {
      date->hour = current.hour;
      date->min = current.min;
      date->sec = current.sec;
      return 0;
    }
    if (*p != '+' && *p != '-') return 1;
    bool forward = *p == '+';
    ++p;
    int64_t hours = 0, minutes = 0;
    if (!ReadNumber(&p, 9, &hours)) return 1;
    if (*p == ':') {
      ++p;
      if (!ReadNumber(&p, 9, &minutes)) return 1;
    }
    if (*p != '\0') return 1;
    bool fromGivenDate = IsRealDate(*date);
    PackedDate base = current;
    if (fromGivenDate) {
      unsigned char bytes[PACKED_DATE_LENGTH];
      PackedDate given = {date->year, date->mon, date->day, current.hour, current.min, current.sec};
      DateToBytes(given, bytes);
      if (!IsValidDateTime(bytes, PACKED_DATE_LENGTH, 0, 0)) return 1;
      base = given;
    }
    int64_t seconds = hours * 3600 + minutes * 60;
    PackedDate shifted = ShiftSeconds(base, forward ? seconds : -seconds, 1);
    if (fromGivenDate) {
      *date = shifted;
    } else {
      date->hour = shifted.hour;
      date->min = shifted.min;
      date->sec = shifted.sec;
    }
    return 0;
  }
  if (std::strlen(text) > static_cast<size_t>(kTimeTextMax)) return 1;
  size_t length = std::strlen(buffer);
  if ((length != 5 && length != 8) || buffer[2] != ':' || (length == 8 && buffer[5] != ':')) return 1;
  int hour = 0, minute = 0, second = 0;
  if (!TwoDigits(buffer, &hour) || !TwoDigits(buffer + 3, &minute)) return 1;
  if (length == 8 && !TwoDigits(buffer + 6, &second)) return 1;
  if (hour > 23 || minute > 59 || second > 59) return 1;
  date->hour = static_cast<uint8_t>(hour);
  date->min = static_cast<uint8_t>(minute);
  date->sec = static_cast<uint8_t>(second);
  return 0;
}

// ---------------------------------------------------------------------------
// Formatting
// ---------------------------------------------------------------------------

char* FmtDate(PackedDate date, char* buffer) {
  if (buffer == nullptr) return nullptr;
  buffer[0] = '\0';
  outFmtDate(nullptr, buffer, 1900 + date.year, date.mon, date.day);
  return buffer;
}

char* FmtTime(PackedDate date, char* buffer) {
  if (buffer == nullptr) return nullptr;
  buffer[0] = '\0';
  outFmtTime(nullptr, buffer, date.hour, date.min, date.sec);
  return buffer;
}

char* FmtDateTime(PackedDate date, char* buffer) {
  if (buffer == nullptr) return nullptr;
  FmtDate(date, buffer);
  size_t n = std::strlen(buffer);
  buffer[n] = ' ';
  FmtTime(date, buffer + n + 1);
  return buffer;
}

char* ShowDate(OutputStream* stream, PackedDate date, char* outdate) {
  if (outdate == NULL) {
    PK_ASSERT(outdate != NULL, "BADDATE01");
    return outdate;
  }
  outdate[0] = '\0';
  if (!IsRealDate(date)) return outdate;
  outFmtDate(stream, outdate, 1900 + date.year, date.mon, date.day);
  size_t n = std::strlen(outdate);
  outdate[n] = ' ';
  outdate[n + 1] = '\0';
  outFmtTime(stream, outdate + n + 1, date.hour, date.min, date.sec);
  return outdate;
}
