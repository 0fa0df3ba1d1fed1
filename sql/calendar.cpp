// sql: the engine's calendar. Dates from 0001-01-01 to 9999-12-31 on the
// Gregorian calendar extended backwards, times of day with microseconds; plain
// functions over GcDate and GcTime that work on a copy brought into range.
// See sql/README.md ("Calendar").
#include "sql/sql.h"

// Both month tables are indexed by the month number, 1 to 12. Entry 0 only fills its place, so an
// index has to be a month that was checked or clamped beforehand.
const int32_t DaysPerMonth_NormalYear[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const int32_t DaysPerMonth_LeapYear[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const int32_t BaseWeek_Year = 1996;
const int32_t BaseWeek_Month = 1;
const int32_t BaseWeek_DayOfMonth = 1;
// Weekdays run from 0 for Monday to 6 for Sunday, the order of DayName_Table. The four base values
// belong together: they state that 1996-01-01 was a Monday.
const int32_t BaseWeek_DayOfWeek = 0;
const char* const MonthName_Table[13] = {"",     "January", "February",  "March",   "April",    "May",     "June",
                                         "July", "August",  "September", "October", "November", "December"};
const char* const DayName_Table[7] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
const GcDate gcDate_MinDate = {1, 1, 1};
const GcDate gcDate_MaxDate = {9999, 12, 31};
const GcTime gcTime_MinTime = {0, 0, 0, 0};
const GcTime gcTime_MaxTime = {23, 59, 59, 999999};

namespace {

// Month indexes start at 0 for 0001-01, so the last one is 12 * 9998 + 11 = 119987.
constexpr int32_t kMaxMonthIndex = 119987;  // 9999-12
constexpr int64_t kMaxEpochDay = 3652059;   // 9999-12-31

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int MonthLength(int year, int month) {
  return IsLeap(year) ? DaysPerMonth_LeapYear[month] : DaysPerMonth_NormalYear[month];
}

// Days before January 1 of `year` counted from 0001-01-01.
int64_t DaysBeforeYear(int64_t year) {
  // Only completed years count, so year 1 gives 0. For 2001, y is 2000 and the sum is 730000 + 500
  // - 20 + 5 = 730485.
  int64_t y = year - 1;
  return y * 365 + y / 4 - y / 100 + y / 400;
}

// Day of the epoch of a valid date (1 = 0001-01-01).
int64_t EpochDay(const GcDate& d) {
  int64_t days = DaysBeforeYear(d.year);
  for (int m = 1; m < d.month; ++m) days += MonthLength(d.year, m);
  return days + d.day;
}

// The valid date of a day of the epoch in 1..kMaxEpochDay.
GcDate FromEpochDay(int64_t day) {
  // The day is split into blocks of 400, 100, 4 and 1 years. Fixed block lengths work because the
  // irregular block, the one longer or shorter by a leap day, comes last in its group.
  int64_t n = day - 1;  // days since 0001-01-01
  int64_t y400 = n / 146097;
  n %= 146097;
  int64_t y100 = n / 36524;
  if (y100 == 4) y100 = 3;  // the last day of a 400-year cycle
  n -= y100 * 36524;
  int64_t y4 = n / 1461;
  n %= 1461;
  int64_t y1 = n / 365;
  // The 366th day of a leap year would start a fifth year. For 0004-12-31 n is 1460, which gives
  // 4; taking 3 leaves n = 365, the last day of year 4.
  if (y1 == 4) y1 = 3;
  n -= y1 * 365;
  GcDate d;
  d.year = static_cast<int16_t>(y400 * 400 + y100 * 100 + y4 * 4 + y1 + 1);
  // From here n is the zero-based day within the year; the loop takes off whole months until the
  // rest fits into one.
  int month = 1;
  while (n >= MonthLength(d.year, month)) n -= MonthLength(d.year, month++);
  d.month = static_cast<int16_t>(month);
  d.day = static_cast<int16_t>(n + 1);
  return d;
}

int32_t MonthIndex(const GcDate& d) { return 12 * (d.year - 1) + (d.month - 1); }

int Sign3(int a, int b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

int gcDate_IsValid(const GcDate* date) {
  if (date->year < 1 || date->year > 9999 || date->month < 1 || date->month > 12) return 0;
  return date->day >= 1 && date->day <= MonthLength(date->year, date->month) ? 1 : 0;
}

// The order matters: the month's length can be looked up only once year and month are in range.
// 2023-02-31 becomes 2023-02-28, and 2023-13-05 becomes 2023-12-05.
GcDate gcDate_Adjust(const GcDate* date) {
  GcDate d = *date;
  if (d.year < 1) d.year = 1;
  if (d.year > 9999) d.year = 9999;
  if (d.month < 1) d.month = 1;
  if (d.month > 12) d.month = 12;
  if (d.day < 1) d.day = 1;
  int length = MonthLength(d.year, d.month);
  if (d.day > length) d.day = static_cast<int16_t>(length);
  return d;
}

int gcDate_DayOfYear(const GcDate* date) {
  GcDate d = gcDate_Adjust(date);
  return static_cast<int>(EpochDay(d) - DaysBeforeYear(d.year));
}

int gcDate_DayOfWeek(const GcDate* date) {
  static const GcDate kBase = {static_cast<int16_t>(BaseWeek_Year), static_cast<int16_t>(BaseWeek_Month),
                               static_cast<int16_t>(BaseWeek_DayOfMonth)};
  int64_t d = EpochDay(gcDate_Adjust(date)) - EpochDay(kBase);
  int64_t r = d % 7;  // -6..6, with the sign of d
  // Adding 7 before the last remainder keeps days before the base from going negative: 1995-12-31
  // gives r = -1, then (-1 + 0 + 7) % 7 = 6, a Sunday.
  return static_cast<int>((r + BaseWeek_DayOfWeek + 7) % 7);
}

uint32_t gcDate_DayOfEpoch(const GcDate* date) { return static_cast<uint32_t>(EpochDay(gcDate_Adjust(date))); }

int gcDate_DaysInYear(const GcDate* date) { return IsLeap(gcDate_Adjust(date).year) ? 366 : 365; }

int gcDate_DaysInMonth(const GcDate* date) {
  GcDate d = gcDate_Adjust(date);
  return MonthLength(d.year, d.month);
}

// Weeks are plain blocks of seven days from January 1, whatever its weekday: days 1 to 7 are week
// 1, day 8 is week 2 and day 365 is week 53.
int gcDate_WeekOfYear(const GcDate* date) { return (gcDate_DayOfYear(date) + 6) / 7; }

const char* gcDate_MonthName(const GcDate* date) { return MonthName_Table[gcDate_Adjust(date).month]; }

const char* gcDate_DayName(const GcDate* date) { return DayName_Table[gcDate_DayOfWeek(date)]; }

int gcDate_Quarter(const GcDate* date) { return (gcDate_Adjust(date).month + 2) / 3; }

int gcDate_IsLeapYear(const GcDate* date) { return IsLeap(gcDate_Adjust(date).year) ? 1 : 0; }

// The fields are compared as they stand, without gcDate_Adjust, so an invalid date takes part with
// its raw values.
int gcDate_Compare(const GcDate* a, const GcDate* b) {
  if (a->year != b->year) return Sign3(a->year, b->year);
  if (a->month != b->month) return Sign3(a->month, b->month);
  return Sign3(a->day, b->day);
}

int gcDate_IncrByYears(GcDate* date, int32_t years) {
  // The product is formed in 64 bits and clamped to 32. A clamped count still lies far beyond the
  // calendar, so gcDate_IncrByMonths ends at the first or last date just as the full count would.
  int64_t months = int64_t{12} * years;
  if (months > INT32_MAX) months = INT32_MAX;
  if (months < INT32_MIN) months = INT32_MIN;
  return gcDate_IncrByMonths(date, static_cast<int32_t>(months));
}

int gcDate_IncrByMonths(GcDate* date, int32_t months) {
  *date = gcDate_Adjust(date);
  // A zero step still leaves the date brought into range, and answers 0 even if that changed it.
  if (months == 0) return 0;
  // The sum is 64 bits wide, so the extreme month counts can't overflow before the range checks
  // below.
  int64_t m = int64_t{MonthIndex(*date)} + months;
  if (m > kMaxMonthIndex) {
    *date = gcDate_MaxDate;
    return -1;
  }
  if (m < 0) {
    *date = gcDate_MinDate;
    return -1;
  }
  date->year = static_cast<int16_t>(m / 12 + 1);
  date->month = static_cast<int16_t>(m % 12 + 1);
  int length = MonthLength(date->year, date->month);
  // The day is cut to the new month's length and the answer 1 reports it. 2023-01-31 plus one
  // month has index 24265, which is 2023-02, so the day becomes 28.
  if (date->day > length) {
    date->day = static_cast<int16_t>(length);
    return 1;
  }
  return 0;
}

int gcDate_IncrByDays(GcDate* date, int32_t days) {
  *date = gcDate_Adjust(date);
  if (days == 0) return 0;
  // Unlike a step by months, a step by days never has to shorten the day: it answers 0, or -1 when
  // the result was held at an end of the calendar.
  int64_t e = EpochDay(*date) + days;
  if (e > kMaxEpochDay) {
    *date = gcDate_MaxDate;
    return -1;
  }
  if (e < 1) {
    *date = gcDate_MinDate;
    return -1;
  }
  *date = FromEpochDay(e);
  return 0;
}

int32_t gcDate_IntervalYears(const GcDate* a, const GcDate* b) {
  return gcDate_Adjust(a).year - gcDate_Adjust(b).year;
}

int32_t gcDate_IntervalMonths(const GcDate* a, const GcDate* b) {
  return MonthIndex(gcDate_Adjust(a)) - MonthIndex(gcDate_Adjust(b));
}

int32_t gcDate_IntervalDays(const GcDate* a, const GcDate* b) {
  return static_cast<int32_t>(EpochDay(gcDate_Adjust(a)) - EpochDay(gcDate_Adjust(b)));
}

int gcTime_IsValid(const GcTime* time) {
  return time->hour >= 0 && time->hour <= 23 && time->minute >= 0 && time->minute <= 59 && time->second >= 0 &&
                 time->second <= 59 && time->microsecond >= 0 && time->microsecond <= 999999
             ? 1
             : 0;
}

GcTime gcTime_Adjust(const GcTime* time) {
  auto clamp16 = [](int16_t v, int16_t top) { return static_cast<int16_t>(v < 0 ? 0 : (v > top ? top : v)); };
  GcTime t = *time;
  t.hour = clamp16(t.hour, 23);
  t.minute = clamp16(t.minute, 59);
  t.second = clamp16(t.second, 59);
  if (t.microsecond < 0) t.microsecond = 0;
  if (t.microsecond > 999999) t.microsecond = 999999;
  return t;
}

int gcTime_Compare(const GcTime* a, const GcTime* b) {
  if (a->hour != b->hour) return Sign3(a->hour, b->hour);
  if (a->minute != b->minute) return Sign3(a->minute, b->minute);
  if (a->second != b->second) return Sign3(a->second, b->second);
  return Sign3(a->microsecond, b->microsecond);
}

namespace {

// field += amount within 0..top, with one carry or borrow into the result.
int32_t AddField(int32_t* field, int32_t amount, int32_t top) {
  *field += amount;
  // A single correction is enough only while the field starts within 0..top and the amount is at
  // most top + 1 in size. The callers keep to this by adjusting the time and splitting the amount
  // first.
  if (*field > top) {
    *field -= top + 1;
    return 1;
  }
  if (*field < 0) {
    *field += top + 1;
    return -1;
  }
  return 0;
}

struct Fields {
  int32_t hour, minute, second, microsecond;
};

Fields Split(const GcTime& t) { return {t.hour, t.minute, t.second, t.microsecond}; }

GcTime Join(const Fields& f) {
  return {static_cast<int16_t>(f.hour), static_cast<int16_t>(f.minute), static_cast<int16_t>(f.second),
          f.microsecond};
}

}  // namespace

int32_t gcTime_IncrByHours(GcTime* time, int32_t hours) {
  *time = gcTime_Adjust(time);
  if (hours == 0) return 0;
  Fields f = Split(*time);
  // Both / and % round toward zero, so the parts share the sign of hours. At 01:00, -26 hours
  // gives -1 day and -2 hours; the hour borrows to 23 and the answer is -2 days.
  int32_t days = hours / 24 + AddField(&f.hour, hours % 24, 23);
  *time = Join(f);
  return days;
}

int32_t gcTime_IncrByMinutes(GcTime* time, int32_t minutes) {
  *time = gcTime_Adjust(time);
  if (minutes == 0) return 0;
  Fields f = Split(*time);
  int32_t days = minutes / 1440;
  int32_t hours = (minutes % 1440) / 60;
  int32_t rest = (minutes % 1440) % 60;
  hours += AddField(&f.minute, rest, 59);
  days += AddField(&f.hour, hours, 23);
  *time = Join(f);
  return days;
}

int32_t gcTime_IncrBySeconds(GcTime* time, int32_t seconds, int32_t microseconds) {
  *time = gcTime_Adjust(time);
  // A microsecond part that is out of range or opposes the sign of the seconds is dropped, while
  // the seconds still apply.
  if (microseconds > 999999 || microseconds < -999999 || (microseconds > 0 && seconds < 0) ||
      (microseconds < 0 && seconds > 0))
    microseconds = 0;
  if (seconds == 0 && microseconds == 0) return 0;
  Fields f = Split(*time);
  int32_t days = seconds / 86400;
  int32_t rest = seconds % 86400;
  int32_t hours = rest / 3600;
  int32_t minutes = (rest % 3600) / 60;
  int32_t secs = (rest % 3600) % 60;
  // Carries run from the smallest field up, each joining the next amount before that is added. At
  // 00:00:00, -1 second borrows through every larger field, giving 23:59:59 and -1 day.
  secs += AddField(&f.microsecond, microseconds, 999999);
  minutes += AddField(&f.second, secs, 59);
  hours += AddField(&f.minute, minutes, 59);
  days += AddField(&f.hour, hours, 23);
  *time = Join(f);
  return days;
}

int32_t gcTime_IntervalHours(const GcTime* a, const GcTime* b) {
  return gcTime_Adjust(a).hour - gcTime_Adjust(b).hour;
}

int32_t gcTime_IntervalMinutes(const GcTime* a, const GcTime* b) {
  GcTime x = gcTime_Adjust(a), y = gcTime_Adjust(b);
  return (60 * x.hour + x.minute) - (60 * y.hour + y.minute);
}

int32_t gcTime_IntervalSeconds(const GcTime* a, const GcTime* b, int32_t* microseconds) {
  int32_t s = gcTime_SecondsSinceMidnight(a, nullptr) - gcTime_SecondsSinceMidnight(b, nullptr);
  if (microseconds == nullptr) return s;
  // The microseconds are kept non-negative by borrowing a second. From 10:00:00.5 to 10:00:01.2
  // the answer is 0 seconds with 700000 microseconds, not 1 second with -300000.
  if (a->microsecond >= b->microsecond) {
    *microseconds = a->microsecond - b->microsecond;
    return s;
  }
  *microseconds = a->microsecond - b->microsecond + 1000000;
  return s - 1;
}

int32_t gcTime_SecondsSinceMidnight(const GcTime* time, int32_t* microseconds) {
  GcTime t = gcTime_Adjust(time);
  if (microseconds != nullptr) *microseconds = time->microsecond;
  return 3600 * t.hour + 60 * t.minute + t.second;
}
