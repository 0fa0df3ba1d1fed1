// The calendar: the listed edge cases, and day numbers and weekdays checked
// against an independent count on the first and last day of every month of
// sample years.
#include <gtest/gtest.h>

#include <cstring>

#include "sql/sql.h"

namespace {

// Checks the date and time functions against a slow, simple day count and against tables of edge
// cases. The short builders narrow plain ints to the field types without checking them, so that
// invalid dates and times can be passed in on purpose. The step functions change their argument in
// place, so the tests work on copies and compare both the return code and the value left behind.
// Results outside the years 1 to 9999 are expected to stop at the nearest end of that range.
GcDate D(int y, int m, int d) { return GcDate{static_cast<int16_t>(y), static_cast<int16_t>(m), static_cast<int16_t>(d)}; }
GcTime T(int h, int m, int s, int us = 0) {
  return GcTime{static_cast<int16_t>(h), static_cast<int16_t>(m), static_cast<int16_t>(s), us};
}

::testing::AssertionResult Same(const GcDate& a, const GcDate& b) {
  // Returns an assertion result rather than a bool, so that a failed check prints both values.
  if (a.year == b.year && a.month == b.month && a.day == b.day) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a.year << "-" << a.month << "-" << a.day << " is not " << b.year << "-"
                                       << b.month << "-" << b.day;
}

::testing::AssertionResult Same(const GcTime& a, const GcTime& b) {
  if (a.hour == b.hour && a.minute == b.minute && a.second == b.second && a.microsecond == b.microsecond)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a.hour << ":" << a.minute << ":" << a.second << "." << a.microsecond
                                       << " is not " << b.hour << ":" << b.minute << ":" << b.second << "."
                                       << b.microsecond;
}

// The independent count: days of whole years and months walked one by one.
bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int MonthDays(int y, int m) {
  // Entry 0 is a filler so that months index the table from 1.
  static const int kDays[] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && Leap(y) ? 29 : kDays[m];
}
// Day 1 is 0001-01-01, so the sum starts at 0 and the day is added as it stands. For 0004-01-01 it
// gives 3 * 365 + 1 = 1096.
long CountDays(int y, int m, int d) {
  long days = 0;
  for (int year = 1; year < y; ++year) days += Leap(year) ? 366 : 365;
  for (int month = 1; month < m; ++month) days += MonthDays(y, month);
  return days + d;
}

TEST(Calendar, DayNumbersAndWeekdaysAgreeWithAnIndependentCount) {
  // 100, 1900 and 2100 are century years without a leap day, while 400 and 2000 have one. 1582 is
  // counted like any other year, with no days skipped.
  for (int year : {1, 4, 100, 400, 1582, 1900, 1995, 1996, 2000, 2004, 2100, 9999}) {
    for (int month = 1; month <= 12; ++month) {
      for (int day : {1, MonthDays(year, month)}) {
        GcDate date = D(year, month, day);
        long expected = CountDays(year, month, day);
        ASSERT_EQ(static_cast<long>(gcDate_DayOfEpoch(&date)), expected) << year << "-" << month << "-" << day;
        // 0001-01-01 was a Monday on this calendar.
        ASSERT_EQ(gcDate_DayOfWeek(&date), (expected - 1) % 7) << year << "-" << month << "-" << day;
        // The 1 is added because January 1 is day 1 of the year, not day 0.
        ASSERT_EQ(gcDate_DayOfYear(&date), expected - CountDays(year, 1, 1) + 1);
        ASSERT_EQ(gcDate_DaysInMonth(&date), MonthDays(year, month));
        ASSERT_EQ(gcDate_WeekOfYear(&date), (gcDate_DayOfYear(&date) + 6) / 7);
        // A day's increments land where the count says.
        GcDate next = date;
        int rc = gcDate_IncrByDays(&next, 1);
        // The last date supported has no next day, so the step must report -1.
        if (year == 9999 && month == 12 && day == 31) {
          EXPECT_EQ(rc, -1);
        } else {
          ASSERT_EQ(rc, 0);
          EXPECT_EQ(static_cast<long>(gcDate_DayOfEpoch(&next)), expected + 1);
          // The later date goes first to give a positive interval.
          EXPECT_EQ(gcDate_IntervalDays(&next, &date), 1);
        }
      }
    }
  }
  GcDate first = D(1, 1, 1), last = D(9999, 12, 31);
  // One less than the day number of the last date, 3652059, because numbering starts at 1. It is
  // also the longest step that stays in range, tried below in both directions.
  EXPECT_EQ(gcDate_IntervalDays(&last, &first), 3652058);
  GcDate walked = first;
  ASSERT_EQ(gcDate_IncrByDays(&walked, 3652058), 0);
  EXPECT_TRUE(Same(walked, last));
  ASSERT_EQ(gcDate_IncrByDays(&walked, -3652058), 0);
  EXPECT_TRUE(Same(walked, first));
}

TEST(Calendar, TheListedDateCases) {
  GcDate d = D(2001, 2, 30);
  EXPECT_TRUE(Same(gcDate_Adjust(&d), D(2001, 2, 28)));
  // Each field is clamped on its own with no carry: month 13 becomes 12 and does not move the
  // year. The day comes last, since its limit depends on the year and month, as with February 30
  // above.
  d = D(0, 13, 40);
  EXPECT_TRUE(Same(gcDate_Adjust(&d), D(1, 12, 31)));
  d = D(10000, -3, 0);
  EXPECT_TRUE(Same(gcDate_Adjust(&d), D(9999, 1, 1)));

  // The code is 0 when the day is kept, 1 when it is cut to the end of a shorter month, and -1
  // when the range is left and the date stops at its first or last day. A step of 0 months still
  // adjusts an invalid date, February 31 to 29, and returns 0.
  struct {
    GcDate from;
    int months;
    GcDate to;
    int rc;
  } monthSteps[] = {
      {D(2004, 1, 31), 1, D(2004, 2, 29), 1},  {D(2004, 3, 15), -2, D(2004, 1, 15), 0},
      {D(9999, 12, 15), 1, D(9999, 12, 31), -1}, {D(1, 2, 10), -2, D(1, 1, 1), -1},
      {D(1, 2, 10), -1, D(1, 1, 10), 0},        {D(2004, 5, 31), 0, D(2004, 5, 31), 0},
      {D(2004, 2, 31), 0, D(2004, 2, 29), 0},   {D(1999, 12, 31), 2, D(2000, 2, 29), 1},
  };
  for (const auto& s : monthSteps) {
    GcDate date = s.from;
    EXPECT_EQ(gcDate_IncrByMonths(&date, s.months), s.rc);
    EXPECT_TRUE(Same(date, s.to));
  }
  d = D(2000, 2, 29);
  EXPECT_EQ(gcDate_IncrByYears(&d, 1), 1);
  EXPECT_TRUE(Same(d, D(2001, 2, 28)));
  d = D(2000, 1, 1);
  // The target year does not fit the 16-bit field, and the step in months would not fit 32 bits,
  // yet the result must be the plain stop at the last date.
  EXPECT_EQ(gcDate_IncrByYears(&d, 2000000000), -1);
  EXPECT_TRUE(Same(d, D(9999, 12, 31)));

  // Day steps need no cut to a month's end, so only 0 and -1 occur. The two largest steps are the
  // limits of a 32-bit int; the lower one is written as a subtraction because 2147483648 is not an
  // int literal.
  struct {
    GcDate from;
    int days;
    GcDate to;
    int rc;
  } daySteps[] = {
      {D(9999, 12, 31), 1, D(9999, 12, 31), -1}, {D(1, 1, 1), -1, D(1, 1, 1), -1},
      {D(2004, 2, 28), 1, D(2004, 2, 29), 0},    {D(2004, 3, 1), -1, D(2004, 2, 29), 0},
      {D(2003, 12, 31), 1, D(2004, 1, 1), 0},    {D(2000, 1, 1), 2147483647, D(9999, 12, 31), -1},
      {D(2000, 1, 1), -2147483647 - 1, D(1, 1, 1), -1},
  };
  for (const auto& s : daySteps) {
    GcDate date = s.from;
    EXPECT_EQ(gcDate_IncrByDays(&date, s.days), s.rc);
    EXPECT_TRUE(Same(date, s.to));
  }

  d = D(1996, 1, 1);
  EXPECT_EQ(gcDate_DayOfWeek(&d), 0);
  EXPECT_STREQ(gcDate_DayName(&d), "Monday");
  d = D(2004, 1, 15);
  EXPECT_EQ(gcDate_DayOfWeek(&d), 3);
  EXPECT_STREQ(gcDate_DayName(&d), "Thursday");
  // Agrees with the weekday above: (731595 - 1) % 7 is 3, and with Monday as 0 that is Thursday.
  EXPECT_EQ(gcDate_DayOfEpoch(&d), 731595u);
  EXPECT_STREQ(gcDate_MonthName(&d), "January");
  EXPECT_EQ(gcDate_Quarter(&d), 1);
  d = D(1995, 12, 31);
  EXPECT_EQ(gcDate_DayOfWeek(&d), 6);
  EXPECT_STREQ(gcDate_DayName(&d), "Sunday");
  d = D(9999, 12, 31);
  EXPECT_EQ(gcDate_DayOfEpoch(&d), 3652059u);

  // Weeks are blocks of seven days from January 1, whatever the weekday: 2005 began on a Saturday,
  // yet its first seven days are all week 1. Day 365 gives (365 + 6) / 7 = 53.
  for (int day = 1; day <= 7; ++day) {
    d = D(2005, 1, day);
    EXPECT_EQ(gcDate_WeekOfYear(&d), 1);
  }
  d = D(2005, 1, 8);
  EXPECT_EQ(gcDate_WeekOfYear(&d), 2);
  d = D(2005, 12, 31);
  EXPECT_EQ(gcDate_WeekOfYear(&d), 53);
  d = D(2004, 12, 31);
  EXPECT_EQ(gcDate_WeekOfYear(&d), 53);

  GcDate a = D(2004, 3, 1), b = D(2004, 2, 1);
  EXPECT_EQ(gcDate_IntervalDays(&a, &b), 29);
  EXPECT_EQ(gcDate_IntervalDays(&b, &a), -29);
  // Months are counted by calendar month, not by elapsed time, so one day across a month's end is
  // 1. Years work alike: 2004 - 1990 is 14, though fewer than 14 full years have passed.
  a = D(2004, 2, 1), b = D(2004, 1, 31);
  EXPECT_EQ(gcDate_IntervalMonths(&a, &b), 1);
  a = D(2004, 6, 1), b = D(1990, 12, 31);
  EXPECT_EQ(gcDate_IntervalYears(&a, &b), 14);

  struct {
    int year, leap;
  } leaps[] = {{1900, 0}, {2100, 0}, {2000, 1}, {2004, 1}, {2003, 0}, {4, 1}, {1, 0}};
  for (const auto& l : leaps) {
    d = D(l.year, 6, 1);
    EXPECT_EQ(gcDate_IsLeapYear(&d), l.leap) << l.year;
    EXPECT_EQ(gcDate_DaysInYear(&d), 365 + l.leap);
  }
  d = D(1900, 2, 29);
  EXPECT_EQ(gcDate_IsValid(&d), 0);
  d = D(2000, 2, 29);
  EXPECT_EQ(gcDate_IsValid(&d), 1);
  a = D(2004, 1, 2), b = D(2004, 1, 1);
  EXPECT_EQ(gcDate_Compare(&a, &b), 1);
  EXPECT_EQ(gcDate_Compare(&b, &a), -1);
  EXPECT_EQ(gcDate_Compare(&a, &a), 0);
}

TEST(Calendar, TheListedTimeCases) {
  // The fields of the steps give the time expected and the midnights crossed, negative when going
  // back: 23:00 plus 49 hours is hour 72, so midnight and 3 days. Microseconds are ignored when
  // their sign opposes the seconds, as in 10 and -5, or when they reach 1000000; with -1 and -1
  // both count.
  struct {
    GcTime from;
    int kind;  // 0 hours, 1 minutes, 2 seconds
    int amount, micro;
    GcTime to;
    int days;
  } steps[] = {
      {T(1, 0, 0), 0, -25, 0, T(0, 0, 0), -1},
      {T(23, 0, 0), 0, 49, 0, T(0, 0, 0), 3},
      {T(0, 30, 0), 1, -45, 0, T(23, 45, 0), -1},
      {T(23, 59, 0), 1, 1441, 0, T(0, 0, 0), 2},
      {T(23, 59, 59, 500000), 2, 0, 600000, T(0, 0, 0, 100000), 1},
      {T(10, 0, 0, 0), 2, 10, -5, T(10, 0, 10, 0), 0},
      {T(10, 0, 0, 0), 2, -10, 5, T(9, 59, 50, 0), 0},
      {T(10, 0, 0, 0), 2, 0, 1000000, T(10, 0, 0, 0), 0},
      {T(0, 0, 0, 0), 2, -1, -1, T(23, 59, 58, 999999), -1},
      {T(12, 0, 0, 0), 2, 86400 * 2 + 3661, 0, T(13, 1, 1, 0), 2},
  };
  for (const auto& s : steps) {
    GcTime t = s.from;
    int days = s.kind == 0 ? gcTime_IncrByHours(&t, s.amount)
                           : s.kind == 1 ? gcTime_IncrByMinutes(&t, s.amount)
                                         : gcTime_IncrBySeconds(&t, s.amount, s.micro);
    EXPECT_EQ(days, s.days);
    EXPECT_TRUE(Same(t, s.to));
  }
  GcTime a = T(10, 0, 0, 200000), b = T(9, 59, 59, 700000);
  // Starts at a value the call must not leave, so a missing store is noticed.
  int32_t micro = -1;
  EXPECT_EQ(gcTime_IntervalSeconds(&a, &b, &micro), 0);
  EXPECT_EQ(micro, 500000);
  // The seconds are rounded down and the microseconds stay positive: -0.5 seconds is -1 plus
  // 500000 microseconds.
  EXPECT_EQ(gcTime_IntervalSeconds(&b, &a, &micro), -1);
  EXPECT_EQ(micro, 500000);
  // Compares the hour numbers, 10 and 9, so half a second across the hour counts as 1. Minutes do
  // the same with 600 and 599.
  EXPECT_EQ(gcTime_IntervalHours(&a, &b), 1);
  EXPECT_EQ(gcTime_IntervalMinutes(&a, &b), 1);
  EXPECT_EQ(gcTime_SecondsSinceMidnight(&a, &micro), 36000);
  EXPECT_EQ(micro, 200000);
  GcTime wild = T(30, -2, 75, 2000000);
  EXPECT_TRUE(Same(gcTime_Adjust(&wild), T(23, 0, 59, 999999)));
  // Still invalid, because the adjusted time is returned and the argument is left as it was.
  EXPECT_EQ(gcTime_IsValid(&wild), 0);
  EXPECT_EQ(gcTime_IsValid(&gcTime_MaxTime), 1);
  EXPECT_EQ(gcTime_Compare(&a, &b), 1);
  GcTime c = T(10, 0, 0, 200001);
  EXPECT_EQ(gcTime_Compare(&a, &c), -1);
}

}  // namespace
