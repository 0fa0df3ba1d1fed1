// The schedule time model: arithmetic on dates by schedule time unit, the
// day of the week, the roll-forward that finds the start window current or
// next after a reference time, and the random start delay of polling
// clients. See schedule/README.md ("Time model").
#include <algorithm>
#include <cstdint>

#include "kernel/date.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "schedule/cs_int.h"

namespace {

constexpr int64_t kDaySeconds = 86400;
constexpr int kLastYear = 254;  // the last year byte of a real date

// Days from 1 January of year 0 of the proleptic calendar, shifted so that
// 1 January 1970 is day 0.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

void CivilFromDays(int64_t days, int64_t* year, int64_t* month, int64_t* day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  *day = dayOfYear - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = yearOfEra + era * 400 + (*month <= 2 ? 1 : 0);
}

const int64_t kEpochDays = DaysFromCivil(1900, 1, 1);

// Days of a date from 1 January 1900 (year byte 0), on the date parts only.
int64_t DayIndex(PackedDate date) { return DaysFromCivil(1900 + int64_t{date.year}, date.mon, date.day) - kEpochDays; }

// 1 May 1960, a Sunday: the origin of the day of the week.
const int64_t kSundayIndex = DayIndex(PackedDate{60, 5, 1, 0, 0, 0});

// A real date as seconds from 1900-01-01 00:00:00, and back; past the last
// real date the latest date, before the first one held there (as the
// kernel's date arithmetic does).
int64_t ToLinear(PackedDate date) {
  return DayIndex(date) * kDaySeconds + date.hour * int64_t{3600} + date.min * int64_t{60} + date.sec;
}

PackedDate FromLinear(int64_t seconds) {
  if (seconds < 0) return PackedDate{0, 1, 1, 0, 0, 0};
  int64_t year = 0;
  int64_t month = 0;
  int64_t day = 0;
  CivilFromDays(seconds / kDaySeconds + kEpochDays, &year, &month, &day);
  if (year - 1900 > kLastYear) return DATE_LATEST;
  const int64_t rest = seconds % kDaySeconds;
  return PackedDate{static_cast<uint8_t>(year - 1900), static_cast<uint8_t>(month), static_cast<uint8_t>(day),
                    static_cast<uint8_t>(rest / 3600), static_cast<uint8_t>(rest % 3600 / 60),
                    static_cast<uint8_t>(rest % 60)};
}

bool IsLatest(PackedDate date) { return date.year == DATE_LATEST_YEAR; }

// Seconds of one unit of the fixed-length units (SECONDS to WEEKS), else 0.
int64_t UnitSeconds(int unit) {
  switch (unit) {
    case csTimeSeconds:
      return 1;
    case csTimeMinutes:
      return 60;
    case csTimeHours:
      return 3600;
    case csTimeDays:
      return kDaySeconds;
    case csTimeWeeks:
      return 7 * kDaySeconds;
    default:
      return 0;
  }
}

int32_t Clamp32(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v); }

// The date moved by n years: 29 February becomes the last day of February of
// the year reached.
PackedDate ShiftYears(PackedDate date, int64_t years) {
  if (years == 0 || IsLatest(date)) return date;
  const int64_t year = date.year + years;
  if (year > kLastYear) return DATE_LATEST;
  if (year < 0) return PackedDate{0, 1, 1, 0, 0, 0};
  PackedDate moved = date;
  moved.year = static_cast<uint8_t>(year);
  if (moved.mon == 2 && moved.day == 29) moved.day = static_cast<uint8_t>(DaysPerMonth(static_cast<int>(year), 2));
  return moved;
}

bool DayAllowed(int weekDay, int dayOfWeek) {
  switch (dayOfWeek) {
    case csDayAny:
      return true;
    case csDayWeekday:
      return weekDay >= 1 && weekDay <= 5;
    case csDayWeekend:
      return weekDay == 0 || weekDay == 6;
    default:
      return weekDay == dayOfWeek;
  }
}

// The day of the week of a point given as linear seconds.
int WeekDayLinear(int64_t seconds) {
  const int64_t d = (seconds / kDaySeconds - kSundayIndex) % 7;
  return static_cast<int>(d < 0 ? d + 7 : d);
}

// The alignment to the day code, on linear seconds.
int64_t AlignLinear(int64_t seconds, int dayOfWeek) {
  if (dayOfWeek == csDayAny) return seconds;
  int weekDay = WeekDayLinear(seconds);
  for (int i = 0; i < 7 && !DayAllowed(weekDay, dayOfWeek); ++i) {
    seconds += kDaySeconds;
    weekDay = (weekDay + 1) % 7;
  }
  return seconds;
}

// The deadline of a window that opens at `start`: the start plus the
// duration; the latest date stays the latest date.
PackedDate WindowEnd(PackedDate start, int32_t duration, int durationUnits) {
  if (IsLatest(start)) return DATE_LATEST;
  return cs::CsIncrementTime(start, duration, durationUnits);
}

// An upper bound of (deadline - step point) in seconds: the alignment adds
// less than seven days, a month at most 31 days, a year at most 366.
int64_t WindowReach(int32_t duration, int durationUnits) {
  int64_t reach = 7 * kDaySeconds;
  const int64_t fixed = UnitSeconds(durationUnits);
  if (fixed > 0)
    reach += std::max<int64_t>(0, duration * fixed);
  else if (durationUnits == csTimeMonths)
    reach += std::max<int64_t>(0, duration * 31 * kDaySeconds);
  else if (durationUnits == csTimeYears)
    reach += std::max<int64_t>(0, duration * 366 * kDaySeconds);
  return reach;
}

struct Window {
  PackedDate step;  // the point of the period grid
  PackedDate next;  // the aligned step point
  PackedDate deadline;
};

// The first window from the grid point `start` + k x period on whose
// deadline is later than the reference, for a period of fixed length
// (`periodSeconds` > 0). The grid points known to give earlier deadlines are
// passed over without being computed:
// - a point more than the window reach before the reference ends too early;
// - within one day, moving a point on by d seconds moves its aligned start
//   and its deadline on by d (the same allowed day, the same month or year
//   of the duration), so a deadline `gap` seconds before the reference rules
//   out the next `gap` seconds of that day.
// Each pass therefore ends at a window or reaches a later day; the days
// between the first point looked at and the window are bounded by the
// window reach.
Window RollFixed(PackedDate start, int64_t periodSeconds, int32_t duration, int durationUnits, int dayOfWeek,
                 PackedDate reference) {
  const int64_t origin = ToLinear(start);
  const int64_t ref = ToLinear(reference);
  const int64_t durationSeconds = duration * UnitSeconds(durationUnits);
  const int64_t lead = ref - WindowReach(duration, durationUnits) - origin;
  int64_t k = lead > 0 ? lead / periodSeconds : 0;
  for (;;) {
    const int64_t point = origin + k * periodSeconds;
    const int64_t opens = AlignLinear(point, dayOfWeek);
    PackedDate end = DATE_LATEST;
    int64_t ends = INT64_MAX;
    if (UnitSeconds(durationUnits) > 0) {
      ends = opens + durationSeconds;
      end = FromLinear(ends);
    } else {
      end = WindowEnd(FromLinear(opens), duration, durationUnits);
      if (!IsLatest(end)) ends = ToLinear(end);
    }
    if (ends > ref || IsLatest(end)) return Window{FromLinear(point), FromLinear(opens), end};
    const int64_t gap = ref - ends;
    const int64_t dayEnd = (point / kDaySeconds + 1) * kDaySeconds;
    const int64_t target = std::min(point + gap + 1, dayEnd);
    const int64_t after = (target - origin + periodSeconds - 1) / periodSeconds;
    k = std::max(k + 1, after);
  }
}

}  // namespace

namespace cs {

int CsIsValidTimeUnit(int code) { return code >= 0 && code <= 8 ? 1 : 0; }

int CsIsValidDayOfWeek(int code) { return (code >= 0 && code <= 6) || (code >= 99 && code <= 101) ? 1 : 0; }

PackedDate CsIncrementTime(PackedDate date, int32_t n, int unit) {
  switch (unit) {
    case csTimeSeconds:
      return IncrSecs(date, n);
    case csTimeMinutes:
      return IncrMins(date, n);
    case csTimeHours:
      return IncrHours(date, n);
    case csTimeDays:
      return IncrDate(date, n);
    case csTimeWeeks:
      return IncrDate(date, Clamp32(int64_t{7} * n));
    case csTimeMonths:
      return IncrMonths(date, n);
    case csTimeYears:
      return ShiftYears(date, n);
    default:
      pkLogicAbort("False", __FILE__, __LINE__, "CSDT002");
      return date;
  }
}

PackedDate CsDecrementTime(PackedDate date, int32_t n, int unit) {
  switch (unit) {
    case csTimeSeconds:
      return DecrSecs(date, n);
    case csTimeMinutes:
      return DecrMins(date, n);
    case csTimeHours:
      return DecrHours(date, n);
    case csTimeDays:
      return DecrDate(date, n);
    case csTimeWeeks:
      return DecrDate(date, Clamp32(int64_t{7} * n));
    case csTimeMonths:
      return DecrMonths(date, n);
    case csTimeYears:
      return ShiftYears(date, -int64_t{n});
    default:
      pkLogicAbort("False", __FILE__, __LINE__, "CSDT003");
      return date;
  }
}

int CsDayInWeek(PackedDate day) {
  const PackedDate referenceDate = {60, 5, 1, 12, 0, 0};
  if (CmpDate(day, referenceDate) != 1) {
    pkLogicAbort("CmpDate( day, referenceDate ) == GREATERTHAN", __FILE__, __LINE__, "CSDT001");
    return 0;
  }
  // The checks of the day count between two dates.
  if (!(day.mon >= 1 && day.mon <= 12)) {
    PK_ASSERT(day.mon >= 1 && day.mon <= 12, "DATE005");
    return 0;
  }
  if (!(day.day >= 1 && day.day <= 31)) {
    PK_ASSERT(day.day >= 1 && day.day <= 31, "DATE006");
    return 0;
  }
  return static_cast<int>((DayIndex(day) - kSundayIndex) % 7);
}

PackedDate CsAlignToDay(PackedDate date, int dayOfWeek) {
  if (dayOfWeek == csDayAny || IsLatest(date)) return date;
  for (int i = 0; i < 7 && !DayAllowed(CsDayInWeek(date), dayOfWeek); ++i) date = IncrDate(date, 1);
  return date;
}

int CsRollForwardSched(PackedDate start, int32_t duration, int durationUnits, int32_t period, int periodUnits,
                       int dayOfWeek, PackedDate reference, PackedDate* nextExecution, PackedDate* deadline,
                       PackedDate* base) {
  if (nextExecution == nullptr) {
    pkLogicAbort("nextExecution != NULL", __FILE__, __LINE__, "CSRF001");
    return -1;
  }
  if (deadline == nullptr) {
    pkLogicAbort("deadline != NULL", __FILE__, __LINE__, "CSRF002");
    return -1;
  }
  if (!CsIsValidTimeUnit(durationUnits)) {
    pkLogicAbort("CsIsValidTimeUnit( durationUnits )", __FILE__, __LINE__, "CSRF003");
    return -1;
  }
  if (!CsIsValidTimeUnit(periodUnits)) {
    pkLogicAbort("CsIsValidTimeUnit( periodUnits )", __FILE__, __LINE__, "CSRF004");
    return -1;
  }
  if (!CsIsValidDayOfWeek(dayOfWeek)) {
    pkLogicAbort("CsIsValidDayOfWeek( dayOfWeek )", __FILE__, __LINE__, "CSRF005");
    return -1;
  }
  if (durationUnits == csTimeOnce) {
    pkLogicAbort("durationUnits != csTimeOnce", __FILE__, __LINE__, "CSRF006");
    return -1;
  }
  if (periodUnits == csTimeIndefinite) {
    pkLogicAbort("periodUnits != csTimeIndefinite", __FILE__, __LINE__, "CSRF007");
    return -1;
  }

  PackedDate step = start;
  PackedDate next = CsAlignToDay(start, dayOfWeek);
  if (durationUnits == csTimeIndefinite) {
    *nextExecution = next;
    *deadline = DATE_LATEST;
    if (base != nullptr) *base = start;
    return 0;
  }
  PackedDate end = WindowEnd(next, duration, durationUnits);
  if (periodUnits == csTimeOnce) {
    *nextExecution = CmpDate(end, reference) <= 0 ? DATE_NONE : next;
    *deadline = end;
    if (base != nullptr) *base = start;
    return 0;
  }

  if (CmpDate(end, reference) <= 0) {
    // The grid never moves on without a positive period.
    if (period <= 0) {
      pkLogicAbort("period > 0", __FILE__, __LINE__, "CSRF008");
      return -1;
    }
    const int64_t unitSeconds = UnitSeconds(periodUnits);
    if (unitSeconds > 0) {
      const Window window = RollFixed(start, period * unitSeconds, duration, durationUnits, dayOfWeek, reference);
      step = window.step;
      next = window.next;
      end = window.deadline;
    } else {
      // Months and years have no fixed length: step one period at a time,
      // keeping the step point's clipped day.
      while (CmpDate(end, reference) <= 0 && !IsLatest(step)) {
        step = CsIncrementTime(step, period, periodUnits);
        next = CsAlignToDay(step, dayOfWeek);
        end = WindowEnd(next, duration, durationUnits);
      }
    }
  }

  // No window runs into the next one.
  if (!IsLatest(next)) {
    const PackedDate following = CsAlignToDay(CsIncrementTime(next, period, periodUnits), dayOfWeek);
    if (CmpDate(end, following) > 0) end = CsDecrementTime(following, 1, csTimeMinutes);
  }
  *nextExecution = next;
  *deadline = end;
  if (base != nullptr) *base = step;
  return 0;
}

uint32_t FindStartDelay(PackedDate now, PackedDate start, PackedDate deadline, int percentage) {
  if (CmpDate(now, start) > 0) start = now;
  const auto toStart = static_cast<uint32_t>(SecondsBetween(now, start));
  const auto toDeadline = static_cast<uint32_t>(SecondsBetween(now, deadline));
  const uint32_t length = deadline.year == DATE_LATEST_YEAR ? 1440u : (toDeadline - toStart) / 60u;
  const uint32_t spread = length * static_cast<uint32_t>(percentage) / 100u;
  uint32_t random = 0;
  csVars* anchor = Anchor();
  if (anchor != nullptr) {
    pkAcquireMutex(&anchor->mutex);
    random = static_cast<uint32_t>(RandInt(&anchor->randomState));
    pkReleaseMutex(&anchor->mutex);
  }
  const uint32_t divisor = spread + 1u == 0u ? 1u : 4294967295u / (spread + 1u);
  uint32_t delay = random / divisor + toStart / 60u;
  if (delay * 60u < toStart) ++delay;
  if (delay > 0u && delay * 60u >= toDeadline) --delay;
  return delay;
}

}  // namespace cs

int isWeekday(int day) { return day >= 1 && day <= 5 ? 1 : 0; }

int isWeekend(int day) { return day == 0 || day == 6 ? 1 : 0; }
