// The schedule time model: unit arithmetic, the day of the week, the
// roll-forward to the current or next start window (a table of cases, and a
// randomised comparison with plain stepping through the period grid), and
// the random start delay on the scheduler anchor's generator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "kernel/date.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "schedule/cs_int.h"
#include "tests/support/process.h"

using namespace cs;

namespace {

// Checks the scheduler's date arithmetic, roll-forward and start delay against fixed dates and
// against a slow model written here. D builds dates and Text prints them, so that a mismatch shows
// as two readable times. PlainRoll is the model: it walks the period grid one step at a time,
// while Roll calls the real CsRollForwardSched, and ExpectPlainResult compares the three dates
// that both give. The randomised tests draw from fixed seeds, so adding or moving a draw changes
// every later case. The start delay tests swap the process-wide scheduler anchor and must put the
// old one back.
PackedDate D(int year, int mon, int day, int hour = 0, int min = 0, int sec = 0) {
  // The year is held as a byte counted from 1900, so only 1900 to 2155 can be written; 2156 would
  // wrap round to 1900.
  return PackedDate{static_cast<uint8_t>(year - 1900), static_cast<uint8_t>(mon), static_cast<uint8_t>(day),
                    static_cast<uint8_t>(hour), static_cast<uint8_t>(min), static_cast<uint8_t>(sec)};
}

std::string Text(PackedDate d) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%d-%02d-%02d %02d:%02d:%02d", d.year + 1900, d.mon, d.day, d.hour, d.min,
                d.sec);
  return buffer;
}

// EXPECT_PRED2 needs a predicate it can call, and equality here is whatever CmpDate calls equal.
bool Same(PackedDate a, PackedDate b) { return CmpDate(a, b) == 0; }

// ---------------------------------------------------------------------------
// Plain stepping: the window found one period at a time from the start, with
// the day alignment one day at a time.
// ---------------------------------------------------------------------------

bool Allows(int weekDay, int code) {
  // Days run from 0 for Sunday to 6 for Saturday. The three group codes are tested first; what is
  // left is a single day, which has to match exactly.
  if (code == csDayAny) return true;
  if (code == csDayWeekday) return weekDay >= 1 && weekDay <= 5;
  if (code == csDayWeekend) return weekDay == 0 || weekDay == 6;
  return weekDay == code;
}

// Moves a date forward to the first day the code allows and leaves it alone if it is allowed
// already. Saturday 3 January 2004 with csDayWeekday passes Sunday the 4th and stops on Monday the
// 5th. The code must be a valid one: with a code such as 7 no day would match and the loop would
// not end.
PackedDate PlainAlign(PackedDate d, int code) {
  if (code == csDayAny) return d;
  while (!Allows(CsDayInWeek(d), code)) d = IncrDate(d, 1);
  return d;
}

// One start window. next and deadline bound it, and base is the grid point it came from, before
// the day alignment. Weekly from Wednesday 7 January on Friday gives next on the 9th but base on
// the 7th.
struct Result {
  PackedDate next;
  PackedDate deadline;
  PackedDate base;
};

// The model that the real roll-forward is measured against. It returns early for an INDEFINITE
// duration and for a ONETIME schedule, and otherwise steps until a window ends after the
// reference. It trusts its arguments: with a period of zero the loop would stand still.
Result PlainRoll(PackedDate start, int32_t duration, int durationUnits, int32_t period, int periodUnits, int day,
                 PackedDate reference) {
  PackedDate base = start;
  PackedDate step = start;
  PackedDate next = PlainAlign(start, day);
  // This comes before any look at the reference, so an open-ended window is the aligned start even
  // when the reference is years later.
  if (durationUnits == csTimeIndefinite) return {next, DATE_LATEST, base};
  PackedDate deadline = CsIncrementTime(next, duration, durationUnits);
  if (periodUnits == csTimeOnce) {
    // A deadline equal to the reference counts as over. Only next is cleared; the deadline is
    // still reported, as the ONETIME cases in the table expect.
    if (CmpDate(deadline, reference) <= 0) next = DATE_NONE;
    return {next, deadline, base};
  }
  // The deadline is exclusive, so a window from 9:00 to 9:30 is passed over when the reference is
  // 9:30.
  while (CmpDate(deadline, reference) <= 0) {
    // Each step starts from the previous grid point, not from the first one, so a day lost to a
    // short month stays lost: 31 January, 28 February, 28 March.
    step = CsIncrementTime(step, period, periodUnits);
    // The alignment goes into next and never back into step. Otherwise the weekly Wednesday grid
    // would drift to Fridays, and base would be 16 January instead of 14 January.
    next = PlainAlign(step, day);
    deadline = CsIncrementTime(next, duration, durationUnits);
  }
  base = step;
  // The following window is counted from the aligned next, not from step. Daily on weekdays from
  // Saturday the 3rd opens on Monday the 5th; one day after step is Sunday, which aligns to that
  // same Monday and would cut the window before it opened.
  PackedDate following = PlainAlign(CsIncrementTime(next, period, periodUnits), day);
  // Windows must not overlap. From 31 January 2003 at 10:00, 29 days reach 1 March, past the
  // following start on 28 February at 10:00, so the deadline becomes 9:59 that day. A deadline
  // equal to the following start is left as it is.
  if (CmpDate(deadline, following) > 0) deadline = CsDecrementTime(following, 1, csTimeMinutes);
  return {next, deadline, base};
}

Result Roll(PackedDate start, int32_t duration, int durationUnits, int32_t period, int periodUnits, int day,
            PackedDate reference) {
  // The result starts out zeroed, so the comparisons read defined values even if the call fails.
  // The return code is checked with EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  Result r{};
  EXPECT_EQ(CsRollForwardSched(start, duration, durationUnits, period, periodUnits, day, reference, &r.next,
                               &r.deadline, &r.base),
            0);
  return r;
}

// The roll-forward against plain stepping for one schedule and reference.
void ExpectPlainResult(PackedDate start, int32_t duration, int durationUnits, int32_t period, int periodUnits,
                       int day, PackedDate reference) {
  const Result want = PlainRoll(start, duration, durationUnits, period, periodUnits, day, reference);
  const Result got = Roll(start, duration, durationUnits, period, periodUnits, day, reference);
  // The trace carries every argument, which is enough to turn a failing random case into a row of
  // the Windows table.
  SCOPED_TRACE("start " + Text(start) + " duration " + std::to_string(duration) + "/" +
               std::to_string(durationUnits) + " period " + std::to_string(period) + "/" +
               std::to_string(periodUnits) + " day " + std::to_string(day) + " reference " + Text(reference));
  EXPECT_EQ(Text(got.next), Text(want.next));
  EXPECT_EQ(Text(got.deadline), Text(want.deadline));
  EXPECT_EQ(Text(got.base), Text(want.base));
}

}  // namespace

TEST(ScheduleTimeUnits, CodesAndArithmetic) {
  EXPECT_EQ(CsIsValidTimeUnit(8), 1);
  EXPECT_EQ(CsIsValidTimeUnit(9), 0);
  EXPECT_EQ(CsIsValidTimeUnit(-1), 0);
  for (int code : {0, 6, 99, 100, 101}) EXPECT_EQ(CsIsValidDayOfWeek(code), 1) << code;
  for (int code : {-1, 7, 98, 102}) EXPECT_EQ(CsIsValidDayOfWeek(code), 0) << code;
  // Adding the answers pins their value as well as their truth: two weekdays must add up to
  // exactly 2, so a nonzero answer other than 1 would show.
  EXPECT_EQ(isWeekday(1) + isWeekday(5), 2);
  // 99 is a valid day code but not a day, so it must not pass for a weekday.
  EXPECT_EQ(isWeekday(0) + isWeekday(6) + isWeekday(99), 0);
  EXPECT_EQ(isWeekend(0) + isWeekend(6), 2);
  EXPECT_EQ(isWeekend(1) + isWeekend(101), 0);

  EXPECT_EQ(CsDayInWeek(D(1960, 5, 2)), 1);
  EXPECT_EQ(CsDayInWeek(D(2004, 1, 3)), 6);  // a Saturday
  // The last second of a leap day must still count as that day, a Tuesday.
  EXPECT_EQ(CsDayInWeek(D(2000, 2, 29, 23, 59, 59)), 2);
  // 2100 is not a leap year; counting a 29 February in it would move this Friday to Saturday.
  EXPECT_EQ(CsDayInWeek(D(2100, 12, 31)), 5);

  // Seconds to weeks are fixed lengths, while months and years move the calendar field and fall
  // back to the last day of a shorter month. 29 February 2000 plus one year is 28 February 2001,
  // but plus four years in a single call is 29 February 2004 again.
  struct Case {
    PackedDate from;
    int32_t n;
    int unit;
    PackedDate up;
  } cases[] = {
      {D(2004, 12, 31, 23, 59, 59), 1, csTimeSeconds, D(2005, 1, 1)},
      {D(2004, 2, 28, 23, 30), 45, csTimeMinutes, D(2004, 2, 29, 0, 15)},
      {D(2004, 2, 28, 23, 30, 7), 25, csTimeHours, D(2004, 3, 1, 0, 30, 7)},
      {D(2004, 12, 30, 8), 3, csTimeDays, D(2005, 1, 2, 8)},
      {D(2004, 12, 30, 8), 2, csTimeWeeks, D(2005, 1, 13, 8)},
      {D(2004, 1, 31, 8), 1, csTimeMonths, D(2004, 2, 29, 8)},
      {D(2000, 2, 29, 8), 1, csTimeYears, D(2001, 2, 28, 8)},
      {D(2000, 2, 29, 8), 4, csTimeYears, D(2004, 2, 29, 8)},
      {D(2000, 3, 31, 8), 3, csTimeYears, D(2003, 3, 31, 8)},
  };
  for (const Case& c : cases) {
    EXPECT_PRED2(Same, CsIncrementTime(c.from, c.n, c.unit), c.up) << "unit " << c.unit;
  }
  EXPECT_PRED2(Same, CsDecrementTime(D(2005, 1, 1), 1, csTimeSeconds), D(2004, 12, 31, 23, 59, 59));
  EXPECT_PRED2(Same, CsDecrementTime(D(2004, 3, 31, 8), 1, csTimeMonths), D(2004, 2, 29, 8));
  EXPECT_PRED2(Same, CsDecrementTime(D(2004, 2, 29, 8), 1, csTimeYears), D(2003, 2, 28, 8));
  EXPECT_PRED2(Same, CsDecrementTime(D(2005, 1, 13, 8), 2, csTimeWeeks), D(2004, 12, 30, 8));
  // 2160 does not fit the year byte, so the sum must stop at DATE_LATEST instead of wrapping round
  // to 1904.
  EXPECT_PRED2(Same, CsIncrementTime(D(2150, 6, 1), 10, csTimeYears), DATE_LATEST);
}

TEST(ScheduleTimeUnitsDeathTest, BrokenCallsStopTheServer) {
  // In this style the child process runs the test binary afresh instead of going on from a fork,
  // which matters once other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zoztest::TempDir dir;
  PackedDate a{}, b{};
  const PackedDate day = D(2004, 1, 1);
  // The calls are stored as plain function pointers, so the lambdas cannot capture anything; the
  // output dates and the start day have to come in as arguments.
  struct Bad {
    const char* code;
    void (*call)(PackedDate*, PackedDate*, PackedDate);
  } bad[] = {
      {"CSDT002", [](PackedDate*, PackedDate*, PackedDate d) { CsIncrementTime(d, 1, csTimeIndefinite); }},
      {"CSDT003", [](PackedDate*, PackedDate*, PackedDate d) { CsDecrementTime(d, 1, csTimeOnce); }},
      {"CSDT001", [](PackedDate*, PackedDate*, PackedDate) { CsDayInWeek(D(1960, 5, 1, 12)); }},
      {"CSRF001", [](PackedDate*, PackedDate* y, PackedDate d) { CsRollForwardSched(d, 1, 2, 1, 3, 99, d, nullptr, y, nullptr); }},
      {"CSRF002", [](PackedDate* x, PackedDate*, PackedDate d) { CsRollForwardSched(d, 1, 2, 1, 3, 99, d, x, nullptr, nullptr); }},
      {"CSRF003", [](PackedDate* x, PackedDate* y, PackedDate d) { CsRollForwardSched(d, 1, 9, 1, 3, 99, d, x, y, nullptr); }},
      {"CSRF004", [](PackedDate* x, PackedDate* y, PackedDate d) { CsRollForwardSched(d, 1, 2, 1, 9, 99, d, x, y, nullptr); }},
      {"CSRF005", [](PackedDate* x, PackedDate* y, PackedDate d) { CsRollForwardSched(d, 1, 2, 1, 3, 7, d, x, y, nullptr); }},
      {"CSRF006", [](PackedDate* x, PackedDate* y, PackedDate d) { CsRollForwardSched(d, 1, 8, 1, 3, 99, d, x, y, nullptr); }},
      {"CSRF007", [](PackedDate* x, PackedDate* y, PackedDate d) { CsRollForwardSched(d, 1, 2, 1, 7, 99, d, x, y, nullptr); }},
      // Without a positive period the grid would never pass the reference.
      {"CSRF008", [](PackedDate* x, PackedDate* y, PackedDate d) {
         // The reference lies 30 days after the start, so the first window is over and the
         // roll-forward really needs a period to go on.
         CsRollForwardSched(d, 1, 2, 0, 3, 99, IncrDate(d, 30), x, y, nullptr);
       }},
  };
  for (const Bad& c : bad) {
    // The child must end with a failure status and have the code in its error output. A failed
    // chdir also ends it with a failure, but without the code, so it cannot pass for the expected
    // stop. Working in the temporary directory keeps files written under relative names out of the
    // caller's directory.
    EXPECT_DEATH(
        {
          if (chdir(dir.path().c_str()) != 0) _exit(3);
          c.call(&a, &b, day);
        },
        c.code);
  }
}

// The windows of the schedule definitions that the scheduler stores.
TEST(ScheduleRollForward, Windows) {
  const PackedDate none = DATE_NONE;
  // The wanted dates are in the order next, deadline, base. In the last row the reference is
  // Wednesday 2 January 2030. Each second of the weekend before has its own window, already over,
  // so the first grid point that still leads to an open one is Monday 31 December at 0:00, which
  // aligns to Saturday 5 January. That is why base lies before the reference and next after it.
  struct Case {
    const char* what;
    PackedDate start;
    int32_t duration;
    int durationUnits;
    int32_t period;
    int periodUnits;
    int day;
    PackedDate reference;
    Result want;
  } cases[] = {
      {"monthly from 31 January: the last day of February", D(2003, 1, 31, 10), 1, csTimeHours, 1, csTimeMonths,
       csDayAny, D(2003, 2, 1), {D(2003, 2, 28, 10), D(2003, 2, 28, 11), D(2003, 2, 28, 10)}},
      {"monthly from 31 January: the step point keeps the 28th", D(2003, 1, 31, 10), 1, csTimeHours, 1,
       csTimeMonths, csDayAny, D(2003, 3, 1), {D(2003, 3, 28, 10), D(2003, 3, 28, 11), D(2003, 3, 28, 10)}},
      {"monthly from 31 January of a leap year", D(2004, 1, 31, 10), 1, csTimeHours, 1, csTimeMonths, csDayAny,
       D(2004, 3, 1), {D(2004, 3, 29, 10), D(2004, 3, 29, 11), D(2004, 3, 29, 10)}},
      {"yearly from 29 February 2000: 2001", D(2000, 2, 29, 6), 2, csTimeHours, 1, csTimeYears, csDayAny,
       D(2000, 3, 1), {D(2001, 2, 28, 6), D(2001, 2, 28, 8), D(2001, 2, 28, 6)}},
      {"yearly from 29 February 2000: 28 February also in 2004", D(2000, 2, 29, 6), 2, csTimeHours, 1, csTimeYears,
       csDayAny, D(2003, 3, 1), {D(2004, 2, 28, 6), D(2004, 2, 28, 8), D(2004, 2, 28, 6)}},
      {"daily WEEKDAY from a Saturday opens on Monday", D(2004, 1, 3, 9), 1, csTimeHours, 1, csTimeDays,
       csDayWeekday, D(2004, 1, 1), {D(2004, 1, 5, 9), D(2004, 1, 5, 10), D(2004, 1, 3, 9)}},
      {"daily WEEKDAY after Monday's window: Tuesday", D(2004, 1, 3, 9), 1, csTimeHours, 1, csTimeDays,
       csDayWeekday, D(2004, 1, 5, 10, 30), {D(2004, 1, 6, 9), D(2004, 1, 6, 10), D(2004, 1, 6, 9)}},
      {"weekly from a Wednesday on FRIDAY", D(2004, 1, 7, 8), 2, csTimeHours, 1, csTimeWeeks, csDayFriday,
       D(2004, 1, 1), {D(2004, 1, 9, 8), D(2004, 1, 9, 10), D(2004, 1, 7, 8)}},
      {"weekly on FRIDAY, the following week", D(2004, 1, 7, 8), 2, csTimeHours, 1, csTimeWeeks, csDayFriday,
       D(2004, 1, 9, 11), {D(2004, 1, 16, 8), D(2004, 1, 16, 10), D(2004, 1, 14, 8)}},
      {"INDEFINITE: the aligned start and never", D(2004, 1, 3, 9), 0, csTimeIndefinite, 1, csTimeDays,
       csDayWeekday, D(2020, 6, 1), {D(2004, 1, 5, 9), DATE_LATEST, D(2004, 1, 3, 9)}},
      {"ONETIME ended at the reference", D(2004, 1, 5, 9), 1, csTimeHours, 0, csTimeOnce, csDayAny,
       D(2004, 1, 5, 10), {none, D(2004, 1, 5, 10), D(2004, 1, 5, 9)}},
      {"ONETIME still open", D(2004, 1, 5, 9), 1, csTimeHours, 0, csTimeOnce, csDayAny, D(2004, 1, 5, 9, 59, 59),
       {D(2004, 1, 5, 9), D(2004, 1, 5, 10), D(2004, 1, 5, 9)}},
      {"a 29-day window is cut a minute before 28 February", D(2003, 1, 31, 10), 29, csTimeDays, 1, csTimeMonths,
       csDayAny, D(2003, 1, 1), {D(2003, 1, 31, 10), D(2003, 2, 28, 9, 59), D(2003, 1, 31, 10)}},
      {"a window ending at the reference is over", D(2004, 1, 5, 9), 30, csTimeMinutes, 1, csTimeHours, csDayAny,
       D(2004, 1, 5, 9, 30), {D(2004, 1, 5, 10), D(2004, 1, 5, 10, 30), D(2004, 1, 5, 10)}},
      {"hourly, started decades ago", D(1995, 3, 10, 7, 15), 10, csTimeMinutes, 1, csTimeHours, csDayAny,
       D(2024, 6, 1, 12, 20), {D(2024, 6, 1, 12, 15), D(2024, 6, 1, 12, 25), D(2024, 6, 1, 12, 15)}},
      {"every second on WEEKEND, started decades ago", D(1990, 1, 1), 1, csTimeSeconds, 1, csTimeSeconds,
       csDayWeekend, D(2030, 1, 2, 12), {D(2030, 1, 5), D(2030, 1, 5, 0, 0, 1), D(2029, 12, 31)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result got = Roll(c.start, c.duration, c.durationUnits, c.period, c.periodUnits, c.day, c.reference);
    EXPECT_EQ(Text(got.next), Text(c.want.next));
    EXPECT_EQ(Text(got.deadline), Text(c.want.deadline));
    EXPECT_EQ(Text(got.base), Text(c.want.base));
  }
  // The base may be left out.
  PackedDate next{}, deadline{};
  // Only the base is optional: a null next or deadline stops the process with CSRF001 or CSRF002,
  // as the death test shows.
  EXPECT_EQ(CsRollForwardSched(D(2004, 1, 7, 8), 2, csTimeHours, 1, csTimeWeeks, csDayFriday, D(2004, 1, 9, 11),
                               &next, &deadline, nullptr),
            0);
  EXPECT_EQ(Text(next), Text(D(2004, 1, 16, 8)));
}

// The roll-forward against plain stepping from the start, over every period
// unit, duration unit and day code, with references before the start, inside
// the first windows and up to a thousand periods on.
TEST(ScheduleRollForward, MatchesPlainStepping) {
  std::mt19937 random(20261227);
  // Both ends are included. The 64-bit type is needed because offsets of a thousand long periods
  // do not fit in 32 bits.
  auto pick = [&random](int64_t low, int64_t high) {
    return std::uniform_int_distribution<int64_t>(low, high)(random);
  };
  const int days[] = {0, 1, 2, 3, 4, 5, 6, csDayAny, csDayWeekday, csDayWeekend};
  // Indexed by the unit code, from seconds to years. A month is a twelfth of the average year of
  // 31,556,952 seconds. These lengths only place the reference and are not used for expected
  // results.
  const int64_t approxSeconds[] = {1, 60, 3600, 86400, 604800, 2629746, 31556952};
  int compared = 0;
  for (int periodUnits = csTimeSeconds; periodUnits <= csTimeOnce; ++periodUnits) {
    // INDEFINITE is used only as a duration, and approxSeconds has no entry for it.
    if (periodUnits == csTimeIndefinite) continue;
    for (int durationUnits = csTimeSeconds; durationUnits <= csTimeIndefinite; ++durationUnits) {
      for (int day : days) {
        for (int round = 0; round < 16; ++round) {
          // A hundred years of seconds, 3,153,600,000, overflow a 32-bit count, so the start is
          // drawn as two halves of up to 1,576,800,000 each. Starts fall between 1990 and the end
          // of 2089.
          PackedDate start = IncrSecs(D(1990, 1, 1), static_cast<int32_t>(pick(0, 100LL * 365 * 86400 / 2)));
          start = IncrSecs(start, static_cast<int32_t>(pick(0, 100LL * 365 * 86400 / 2)));
          // Early rounds keep the period small, so that the reference stays close and few are
          // skipped; later ones go up to 999.
          const int32_t period = periodUnits == csTimeOnce ? 0 : static_cast<int32_t>(pick(1, round < 6 ? 3 : 999));
          // Even rounds allow durations up to 400 units, often longer than the period, which
          // brings in the cut before the following window.
          const int32_t duration = durationUnits == csTimeIndefinite ? 0 : static_cast<int32_t>(pick(1, round % 2 ? 3 : 400));
          const int64_t periodSeconds = periodUnits == csTimeOnce ? 86400 : approxSeconds[periodUnits] * period;
          int64_t offset = pick(-2 * periodSeconds, 1000 * periodSeconds);
          // A thousand months or years would mostly run past the dates allowed below, so every
          // third round puts the reference between a day before the start and 60 days after it.
          if (periodUnits >= csTimeMonths && round % 3 == 0) offset = pick(-86400, 60 * 86400);
          // start.year counts from 1900, so 200 stands for 2100. Later references are dropped
          // before any date is computed for them.
          if (offset > (200 - start.year) * int64_t{31556952}) continue;
          PackedDate reference = offset >= 0 ? start : DecrSecs(start, static_cast<int32_t>(-offset));
          // IncrSecs is given 32-bit counts, about 68 years at most, so a longer offset is added
          // in pieces.
          while (offset > INT32_MAX) {
            reference = IncrSecs(reference, INT32_MAX);
            offset -= INT32_MAX;
          }
          if (offset > 0) reference = IncrSecs(reference, static_cast<int32_t>(offset));
          // The windows looked at stay well inside the dates there are.
          if (reference.year > 200 || reference.year + 3 * periodSeconds / 31556952 > 240) continue;
          ExpectPlainResult(start, duration, durationUnits, period, periodUnits, day, reference);
          // The first mismatch ends the test, so the output holds one traced case and not
          // thousands.
          if (HasFailure()) return;
          ++compared;
        }
      }
    }
  }
  // The skips above could quietly empty the test. There are 10,240 rounds in all, and well over
  // half of them must reach the comparison.
  EXPECT_GT(compared, 6000) << "cases compared";
}

// References far enough from the start that the roll-forward passes over
// grid points without computing them: periods of seconds and minutes against
// plain stepping through thousands of points, for every day code and
// duration unit.
TEST(ScheduleRollForward, FarReferencesMatchPlainStepping) {
  std::mt19937 random(4711);
  auto pick = [&random](int64_t low, int64_t high) {
    return std::uniform_int_distribution<int64_t>(low, high)(random);
  };
  const int days[] = {0, 1, 2, 3, 4, 5, 6, csDayAny, csDayWeekday, csDayWeekend};
  const int durationUnits[] = {csTimeSeconds, csTimeMinutes, csTimeHours, csTimeDays, csTimeWeeks, csTimeMonths,
                               csTimeYears};
  for (int day : days) {
    for (int durationUnit : durationUnits) {
      // Months and years reach further: longer periods keep the steps few.
      const bool longReach = durationUnit >= csTimeMonths;
      // The grid gets coarser as the window gets longer, to bound the work of the plain model. Its
      // worst case is a period of 20 seconds over nearly 15 days, just under 65,000 steps; a
      // year's window with hourly steps needs fewer than 9,200.
      const int periodUnits = longReach ? csTimeHours : durationUnit >= csTimeDays ? csTimeMinutes : csTimeSeconds;
      const int32_t period = static_cast<int32_t>(periodUnits == csTimeSeconds ? pick(20, 60) : pick(1, 3));
      const int32_t duration = static_cast<int32_t>(pick(1, durationUnit == csTimeYears ? 1 : 3));
      const PackedDate start = IncrSecs(D(1995, 1, 1), static_cast<int32_t>(pick(0, 20LL * 365 * 86400)));
      // Days from start to reference: the longest the window can be plus more than a week. Day
      // alignment adds at most six days, so the first window is over whatever the day code, and
      // the roll-forward has to move on.
      const int64_t reach = durationUnit == csTimeYears ? 380
                            : longReach               ? 8 + 31 * duration
                            : durationUnit == csTimeWeeks ? 8 + 7 * duration
                                                          : 9 + duration;
      // The extra days and seconds let the reference fall on varying weekdays and times of day.
      const int64_t span = (reach + pick(0, 2)) * 86400 + pick(0, 86399);
      const PackedDate reference = IncrSecs(start, static_cast<int32_t>(span));
      ExpectPlainResult(start, duration, durationUnit, period, periodUnits, day, reference);
      if (HasFailure()) return;
    }
  }
}

// Frequent schedules started long ago roll forward at once, whatever the day
// code: each call costs the same as for a schedule started yesterday.
TEST(ScheduleRollForward, CostDoesNotGrowWithAge) {
  const int days[] = {0, 3, 6, csDayAny, csDayWeekday, csDayWeekend};
  const int64_t begin = pkMonotonicMs();
  int calls = 0;
  for (int i = 0; i < 200; ++i) {
    // The references move on by 7,919 seconds a time, over about 18 days in all, so they meet
    // every day of the week at changing times.
    const PackedDate reference = IncrSecs(D(2040, 3, 1), i * 7919);
    for (int day : days) {
      Result r = Roll(D(1990, 1, 1, 0, 0, 1), 1, csTimeSeconds, 1, csTimeSeconds, day, reference);
      // Plain stepping is far too slow for an exact comparison here, so the check is only that the
      // window has not ended yet.
      ASSERT_GT(CmpDate(r.deadline, reference), 0);
      r = Roll(D(1990, 1, 1, 0, 30), 15, csTimeMinutes, 1, csTimeHours, day, reference);
      ASSERT_GT(CmpDate(r.deadline, reference), 0);
      // A 36-hour period starts by turns at 0:30 and 12:30 and does not divide a week evenly,
      // unlike the two schedules above.
      r = Roll(D(1990, 1, 1, 0, 30), 1, csTimeDays, 36, csTimeHours, day, reference);
      ASSERT_GT(CmpDate(r.deadline, reference), 0);
      calls += 3;
    }
  }
  // Plain stepping would take over a billion steps for each per-second call.
  EXPECT_LT(pkMonotonicMs() - begin, 2000) << calls << " calls";
}

// ---------------------------------------------------------------------------
// Start delay
// ---------------------------------------------------------------------------

namespace {

// Gives each test a new scheduler anchor, so that it can set the generator's state without
// disturbing whatever was installed before.
class ScheduleStartDelay : public ::testing::Test {
 protected:
  void SetUp() override {
    PkShmInit();
    // The anchor table belongs to the process, and an earlier test may have set up the pool
    // monitor already.
    if (pkGetAnchor(ANCHOR_MONITOR_POOLS) == nullptr) PkMonInit();
    anchor_ = NewAnchor(1);
    ASSERT_NE(anchor_, nullptr);
    // pkSetAnchor answers the record it stores, not the one it replaces.
    previous_ = pkGetAnchor(ANCHOR_SCHEDULER);
    pkSetAnchor(ANCHOR_SCHEDULER, anchor_);
  }
  void TearDown() override {
    // The slot is put back before the record is freed, so it does not point to freed memory in
    // between.
    pkSetAnchor(ANCHOR_SCHEDULER, previous_);
    FreeAnchor(anchor_);
  }
  // Owned by the fixture, unlike previous_, which is only kept to be put back.
  csVars* anchor_ = nullptr;
  void* previous_ = nullptr;
};

}  // namespace

TEST_F(ScheduleStartDelay, NewAnchorIsSeededFromTheClock) {
  // Read after SetUp has made the anchor, so the seed cannot be later than this unless the clock
  // is set back; five seconds allow for a slow start.
  const auto now = static_cast<int32_t>(pkNow());
  EXPECT_LE(anchor_->randomState, now);
  EXPECT_GE(anchor_->randomState, now - 5);
  EXPECT_EQ(anchor_->startThreads, 1);
  EXPECT_EQ(anchor_->nextPromptTime.year, 0);
  EXPECT_EQ(anchor_->nextDeadline.year, 0);
  EXPECT_EQ(Anchor(), anchor_);
}

TEST_F(ScheduleStartDelay, SpreadsOverTheFrontOfTheWindow) {
  const PackedDate now = D(2004, 1, 5, 9);
  // A 60-minute window opening now, RANDOMIZE 25: 0 to 15 minutes.
  anchor_->randomState = 12345;
  // Each delay is checked against the upper limit, but a generator stuck at 0 would pass that too.
  // The highest value seen must therefore come near the limit. The fixed state makes the thousand
  // draws the same in every run.
  uint32_t highest = 0;
  for (int i = 0; i < 1000; ++i) {
    const uint32_t delay = FindStartDelay(now, now, D(2004, 1, 5, 10), 25);
    ASSERT_LE(delay, 15u);
    highest = std::max(highest, delay);
  }
  EXPECT_GE(highest, 12u);
  // An INDEFINITE deadline counts as a day: the minutes to the start and 0 to
  // 360 more.
  highest = 0;
  for (int i = 0; i < 1000; ++i) {
    const uint32_t delay = FindStartDelay(now, D(2004, 1, 5, 9, 30), DATE_LATEST, 25);
    ASSERT_GE(delay, 30u);
    // A quarter of 1,440 minutes is 360, and the 30 minutes to the start make 390.
    ASSERT_LE(delay, 390u);
    highest = std::max(highest, delay);
  }
  EXPECT_GE(highest, 350u);
}

TEST_F(ScheduleStartDelay, GeneratorValuesAndRounding) {
  const PackedDate now = D(2004, 1, 5, 9);
  const PackedDate end = D(2004, 1, 5, 10);
  // The generator's value is read as unsigned: a negative one lies high.
  anchor_->randomState = 200000;
  // 0 to 15 minutes are 16 values, and the divisor is 4,294,967,295 / 16 rounded down. 200,000
  // times 16,807 gives 3,361,400,000, and the quotient of 12.5 is cut to 12.
  EXPECT_EQ(FindStartDelay(now, now, end, 25), 12u);  // 3,361,400,000 / 268,435,455
  // The state is stored signed: 3,361,400,000 less 4,294,967,296 is -933,567,296. Dividing that
  // signed value would give a negative delay.
  EXPECT_EQ(anchor_->randomState, -933567296);
  anchor_->randomState = 1;
  EXPECT_EQ(FindStartDelay(now, now, end, 25), 0u);  // 16,807 / 268,435,455
  EXPECT_EQ(anchor_->randomState, 16807);
  // RANDOMIZE 0: the minutes until the window opens, rounded up; 0 inside.
  EXPECT_EQ(FindStartDelay(now, D(2004, 1, 5, 9, 1, 30), end, 0), 2u);
  EXPECT_EQ(FindStartDelay(now, D(2004, 1, 5, 8), end, 0), 0u);
  // The work begins before the deadline: a window ending within the minute.
  EXPECT_EQ(FindStartDelay(now, D(2004, 1, 5, 8), D(2004, 1, 5, 9, 0, 30), 0), 0u);
  // Rounded up to 2 minutes, which is past the deadline: 1.
  EXPECT_EQ(FindStartDelay(now, D(2004, 1, 5, 9, 1, 30), D(2004, 1, 5, 9, 1, 50), 0), 1u);
}

TEST(ScheduleStartDelayWithoutAnchor, NoSpread) {
  void* previous = pkGetAnchor(ANCHOR_SCHEDULER);
  pkSetAnchor(ANCHOR_SCHEDULER, nullptr);
  const PackedDate now = D(2004, 1, 5, 9);
  // The window lasts 110 minutes, so RANDOMIZE 50 could add up to 55. With no anchor there is no
  // generator state, and only the 10 minutes to the start remain.
  EXPECT_EQ(FindStartDelay(now, D(2004, 1, 5, 9, 10), D(2004, 1, 5, 11), 50), 10u);
  // The check above is an EXPECT, so this line runs even when it fails and later tests find the
  // anchor they had.
  pkSetAnchor(ANCHOR_SCHEDULER, previous);
}
