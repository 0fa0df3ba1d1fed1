// Dates and times: calendar arithmetic with carries, borrows and leap years,
// comparison and distances, validity, the TODAY/NOW and fixed texts of
// commands, the clock with its adjustments, and formatting. Expected values
// of clock-relative cases come from the C library's own calendar, on a clock
// held still for the test.
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "kernel/date.h"
#include "kernel/opt.h"
#include "kernel/pk.h"
#include "tests/kernel/out_test_support.h"
#include "tests/support/process.h"

namespace {

// The year is held as one byte counted from 1900, so 2004 becomes 104 and 2154 becomes 254.
// Nothing is checked here: a year before 1900 or after 2155 wraps in the cast, and 2155 gives 255,
// the year byte of DATE_LATEST. Dates that must be invalid are built with PackedDate braces
// instead.
PackedDate D(int year, int mon, int day, int hour = 0, int min = 0, int sec = 0) {
  return PackedDate{static_cast<uint8_t>(year - 1900), static_cast<uint8_t>(mon), static_cast<uint8_t>(day),
                    static_cast<uint8_t>(hour), static_cast<uint8_t>(min), static_cast<uint8_t>(sec)};
}

// The raw year byte is printed as well because the ends look like ordinary years in the text:
// DATE_LATEST, with year byte 255, shows as 2155.
std::string Show(PackedDate d) {
  char text[64];
  std::snprintf(text, sizeof(text), "%d-%02d-%02d %02d:%02d:%02d (year byte %d)", 1900 + d.year, d.mon, d.day,
                d.hour, d.min, d.sec, d.year);
  return text;
}

// Compares every byte, so a wrong second fails a test as surely as a wrong year. It does not go
// through CmpDate, which is itself under test here.
bool Same(PackedDate a, PackedDate b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// Holds the program's clock (almost) still while a test compares it with
// the C library's calendar, and puts it back afterwards.
class StillClock {
 public:
  StillClock() { pkSetClockForTest(1e-9, 0); }
  // As a destructor this also runs when a failed ASSERT returns early, so a slowed clock does not
  // reach later tests in the process. It sets fixed values and does not bring back an earlier
  // setting, so two of these must not be nested.
  ~StillClock() { pkSetClockForTest(1, 0); }
};

// struct tm counts years from 1900 and months from 0, while D takes the full year and months from
// 1. A tm_year of 104 with tm_mon 0 goes in as 2004 and 1 and is stored as bytes 104 and 1.
PackedDate FromTm(const struct tm& t) { return D(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec); }

// The expected local time comes from the C library in the time zone of the process, independently
// of the program's own conversion.
PackedDate LocalOf(time_t t) {
  struct tm broken;
  localtime_r(&t, &broken);
  return FromTm(broken);
}

// Calendar arithmetic without time zones: the date `d` moved by `seconds`.
PackedDate UtcShift(PackedDate d, long seconds) {
  struct tm t = {};
  t.tm_year = d.year;
  t.tm_mon = d.mon - 1;
  t.tm_mday = d.day;
  t.tm_hour = d.hour;
  t.tm_min = d.min;
  t.tm_sec = d.sec;
  // timegm and gmtime_r work in UTC, where no hour is skipped or repeated, so the seconds are
  // added to the fields as they stand. 2004-12-31 23:30 plus 3600 gives 2005-01-01 00:30 in every
  // time zone.
  time_t at = timegm(&t) + seconds;
  struct tm out;
  gmtime_r(&at, &out);
  return FromTm(out);
}

// ---------------------------------------------------------------------------
// Arithmetic
// ---------------------------------------------------------------------------

struct ShiftCase {
  const char* what;
  // The day, month, hour, minute and second shifts share this signature, which lets one table and
  // one loop drive them all.
  PackedDate (*shift)(PackedDate, int32_t);
  PackedDate from;
  // Signed: a negative count given to an Incr function must move the date back.
  int32_t count;
  PackedDate expected;
};

TEST(DateArithmetic, ShiftsCarryBorrowAndFollowTheCalendar) {
  // Month shifts first find the month, then cut the day: 31 May less one month is 30 April, and 10
  // January 2004 less 13 months is 10 December 2002. At the upper end, a day after 2154-12-31
  // would need year byte 255, so the result is DATE_LATEST itself. At the lower end the result
  // stops at 1900-01-01 00:00:00 and the hour of the starting date is dropped. That date has month
  // and day 1, so it stays distinct from six zero bytes.
  const ShiftCase cases[] = {
      // Leap years: a year divisible by 4, not by 100, or by 400.
      {"leap day reached", IncrDate, D(2004, 2, 28, 7, 8, 9), 1, D(2004, 2, 29, 7, 8, 9)},
      {"leap day passed", IncrDate, D(2004, 2, 28), 2, D(2004, 3, 1)},
      {"1900 is no leap year", IncrDate, D(1900, 2, 28), 1, D(1900, 3, 1)},
      {"2000 is a leap year", IncrDate, D(2000, 2, 28), 1, D(2000, 2, 29)},
      {"a year of days", IncrDate, D(2004, 1, 1, 12), 366, D(2005, 1, 1, 12)},
      {"10000 days", IncrDate, D(2004, 1, 15), 10000, D(2031, 6, 2)},
      {"back over the leap day", DecrDate, D(2004, 3, 1, 23, 59, 59), 1, D(2004, 2, 29, 23, 59, 59)},
      {"back over the year", DecrDate, D(2005, 1, 1), 1, D(2004, 12, 31)},
      {"back a leap year", DecrDate, D(2005, 3, 1), 366, D(2004, 2, 29)},
      {"negative days go back", IncrDate, D(2004, 3, 1), -1, D(2004, 2, 29)},
      // Months cut the day to the month reached.
      {"to a short February", IncrMonths, D(2004, 1, 31), 1, D(2004, 2, 29)},
      {"to December", IncrMonths, D(2004, 1, 31), 11, D(2004, 12, 31)},
      {"a whole year", IncrMonths, D(2004, 1, 31), 12, D(2005, 1, 31)},
      {"from December", IncrMonths, D(2004, 12, 15), 1, D(2005, 1, 15)},
      {"February of a common year", IncrMonths, D(2003, 3, 31), -1, D(2003, 2, 28)},
      {"back into the last year", DecrMonths, D(2004, 3, 15), 3, D(2003, 12, 15)},
      {"back within the year", DecrMonths, D(2004, 3, 15), 2, D(2004, 1, 15)},
      {"back twelve months", DecrMonths, D(2004, 1, 10), 12, D(2003, 1, 10)},
      {"back thirteen months", DecrMonths, D(2004, 1, 10), 13, D(2002, 12, 10)},
      {"back to a 30-day month", DecrMonths, D(2004, 5, 31), 1, D(2004, 4, 30)},
      // Seconds, minutes and hours carry into the larger units.
      {"seconds borrow a minute", DecrSecs, D(2004, 6, 1, 10, 0, 5), 10, D(2004, 6, 1, 9, 59, 55)},
      {"seconds borrow a day", DecrSecs, D(2004, 1, 1, 0, 0, 0), 1, D(2003, 12, 31, 23, 59, 59)},
      {"seconds carry into the year", IncrSecs, D(2004, 12, 31, 23, 59, 59), 1, D(2005, 1, 1, 0, 0, 0)},
      {"a day of seconds", IncrSecs, D(2004, 2, 28, 12, 0, 0), 86400, D(2004, 2, 29, 12, 0, 0)},
      {"minutes carry", IncrMins, D(2004, 6, 1, 23, 30, 15), 45, D(2004, 6, 2, 0, 15, 15)},
      {"minutes borrow", DecrMins, D(2004, 6, 1, 0, 10, 15), 20, D(2004, 5, 31, 23, 50, 15)},
      {"hours carry", IncrHours, D(2004, 2, 28, 20, 1, 2), 30, D(2004, 3, 1, 2, 1, 2)},
      {"hours borrow", DecrHours, D(2004, 3, 1, 2, 1, 2), 3, D(2004, 2, 29, 23, 1, 2)},
      {"negative hours go back", IncrHours, D(2004, 3, 1, 2), -3, D(2004, 2, 29, 23)},
      // The ends of the year byte: never a wrap into "no date".
      {"past the last year", IncrDate, D(2154, 12, 31), 1, DATE_LATEST},
      {"past the last year by seconds", IncrSecs, D(2154, 12, 31, 23, 59, 59), 1, DATE_LATEST},
      {"before 1900", DecrDate, D(1900, 1, 1, 5), 1, D(1900, 1, 1)},
      {"before 1900 by months", DecrMonths, D(1900, 2, 1), 5, D(1900, 1, 1)},
  };
  for (const ShiftCase& c : cases) {
    PackedDate got = c.shift(c.from, c.count);
    EXPECT_TRUE(Same(got, c.expected)) << c.what << ": " << Show(got) << ", expected " << Show(c.expected);
  }
}

TEST(DateArithmetic, CompareDistancesAndMonthLengths) {
  struct Cmp {
    PackedDate a, b;
    int expected;
  };
  // The results are compared exactly, so CmpDate must return -1, 0 or 1 and not just a value of
  // the right sign. DATE_NONE sorts before real dates and DATE_LATEST after them, without special
  // handling by the caller.
  const Cmp cmps[] = {
      {D(2004, 1, 1), D(2004, 1, 1), 0},
      {D(2004, 1, 2), D(2004, 1, 1), 1},
      {D(2003, 12, 31, 23, 59, 59), D(2004, 1, 1), -1},
      {D(2004, 1, 1, 0, 0, 1), D(2004, 1, 1), 1},
      {DATE_LATEST, D(2100, 1, 1), 1},
      {DATE_NONE, D(1901, 1, 1), -1},
  };
  for (const Cmp& c : cmps) EXPECT_EQ(CmpDate(c.a, c.b), c.expected) << Show(c.a) << " vs " << Show(c.b);

  struct Dist {
    PackedDate later, earlier;
    int32_t days;
    // 64 bits wide because the year byte spans more than 32 bits of seconds: 1901-01-01 to
    // 2154-12-31 is 92771 days, or 8015414400 seconds.
    int64_t seconds;
  };
  // Days and seconds are separate measures. From 28 February 23:00 to 1 March 01:00 in 2004 is 26
  // hours but two calendar days, and ten seconds across midnight already count as one day.
  const Dist dists[] = {
      {D(2004, 1, 20), D(2004, 1, 5), 15, 15 * 86400},
      {D(2004, 3, 1), D(2004, 2, 28), 2, 2 * 86400},
      {D(2005, 1, 1), D(2004, 1, 1), 366, 366 * 86400},
      {D(2004, 3, 1, 1), D(2004, 2, 28, 23), 2, 26 * 3600},  // days count dates only
      {D(2004, 6, 1, 0, 0, 5), D(2004, 5, 31, 23, 59, 55), 1, 10},
      {D(2004, 6, 1, 8), D(2004, 6, 1, 8), 0, 0},
  };
  for (const Dist& c : dists) {
    EXPECT_EQ(SubDate(c.later, c.earlier), c.days) << Show(c.later) << " - " << Show(c.earlier);
    EXPECT_EQ(SecondsBetween(c.later, c.earlier), c.seconds);
    EXPECT_EQ(SecondsBetween(c.earlier, c.later), c.seconds) << "never negative";
  }
  // When either side is an end value there is no distance, and the answer is -1. Real distances
  // are the same in both orders and never negative, so -1 cannot be mistaken for one.
  EXPECT_EQ(SecondsBetween(DATE_LATEST, D(2004, 1, 1)), -1);
  EXPECT_EQ(SecondsBetween(D(2004, 1, 1), PackedDate{255, 1, 1, 0, 0, 0}), -1);
  EXPECT_EQ(SecondsBetween(DATE_NONE, D(2004, 1, 1)), -1);
  // The largest distance does not wrap: 2154 - 1901 is more than 2^32 seconds.
  EXPECT_GT(SecondsBetween(D(2154, 12, 31), D(1901, 1, 1)), int64_t{4294967296});

  // The first argument is the year byte, not the year: 104 means 2004. Passing 2004 would ask
  // about a different year.
  EXPECT_EQ(DaysPerMonth(104, 2), 29);
  EXPECT_EQ(DaysPerMonth(100, 2), 29);  // 2000
  EXPECT_EQ(DaysPerMonth(0, 2), 28);    // 1900
  EXPECT_EQ(DaysPerMonth(103, 4), 30);
  EXPECT_EQ(DaysPerMonth(103, 12), 31);
  // A month past December gives 0 here, whereas IncrDate stops the server on one.
  EXPECT_EQ(DaysPerMonth(103, 13), 0);
}

TEST(DateArithmetic, LaterBeforeEarlierGivesZero) {
  // SubDate reports reversed dates on the console, so the output service has to be running before
  // the call. Unlike SecondsBetween, it does not accept its dates in either order: it returns 0.
  outtest::OutputService service;
  ASSERT_TRUE(service.ok()) << service.compilerOutput();
  EXPECT_EQ(SubDate(D(2004, 1, 1), D(2004, 1, 2)), 0);
  EXPECT_NE(outtest::Unwrap(service.console()).find("Date 1/1/2004 is LESS THAN 1/2/2004."), std::string::npos)
      << service.console();
}

// A month or day outside its range handed to the day arithmetic is a
// program error that stops the server with the check's code.
TEST(DateArithmeticDeathTest, BadMonthOrDayStopsTheServer) {
  // The threadsafe style starts the test program again for each death statement instead of
  // continuing in a forked copy, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zoztest::TempDir dir;
  struct Bad {
    PackedDate date;
    const char* code;
    // Chooses the function called. The table reaches the upper limits (month 13, day 32) through
    // IncrDate and the lower ones (month 0, day 0) through SubDate, each with its own code.
    bool subtract;
  };
  const Bad bad[] = {
      {PackedDate{104, 13, 1, 0, 0, 0}, "DATE002", false},
      {PackedDate{104, 1, 32, 0, 0, 0}, "DATE003", false},
      {PackedDate{104, 0, 1, 0, 0, 0}, "DATE005", true},
      {PackedDate{104, 1, 0, 0, 0, 0}, "DATE006", true},
  };
  for (const Bad& b : bad) {
    // The child moves into the temporary directory first, so files it writes to its working
    // directory while stopping land there and the parent's directory is unchanged. If chdir fails,
    // _exit(3) ends the child without printing the code, and the missing text fails the check.
    EXPECT_DEATH(
        {
          if (chdir(dir.path().c_str()) != 0) _exit(3);
          if (b.subtract)
            SubDate(b.date, D(2004, 1, 1));
          else
            IncrDate(b.date, 1);
        },
        b.code);
  }
}

// ---------------------------------------------------------------------------
// Validity and parsing
// ---------------------------------------------------------------------------

TEST(DateValidity, SixBytesInRangeWithTheEndsOnlyWhenAllowed) {
  struct Case {
    unsigned char bytes[6];
    int length, allowNull, allowMax, expected;
  };
  // The flags admit one pattern each: allowNull only six zero bytes, allowMax only six bytes of
  // 255. Neither stands in for the other, and neither excuses a wrong length, as the five-byte row
  // with both flags set shows.
  const Case cases[] = {
      {{104, 2, 29, 23, 59, 59}, 6, 0, 0, 1},
      {{103, 2, 29, 0, 0, 0}, 6, 0, 0, 0},
      {{104, 4, 31, 0, 0, 0}, 6, 0, 0, 0},
      {{104, 0, 1, 0, 0, 0}, 6, 0, 0, 0},
      {{104, 13, 1, 0, 0, 0}, 6, 0, 0, 0},
      {{104, 1, 0, 0, 0, 0}, 6, 0, 0, 0},
      {{104, 1, 1, 24, 0, 0}, 6, 0, 0, 0},
      {{104, 1, 1, 0, 60, 0}, 6, 0, 0, 0},
      {{104, 1, 1, 0, 0, 60}, 6, 0, 0, 0},
      {{104, 1, 1, 0, 0, 0}, 5, 1, 1, 0},
      {{0, 0, 0, 0, 0, 0}, 6, 1, 0, 1},
      {{0, 0, 0, 0, 0, 0}, 6, 0, 1, 0},
      {{255, 255, 255, 255, 255, 255}, 6, 0, 1, 1},
      {{255, 255, 255, 255, 255, 255}, 6, 1, 0, 0},
  };
  // The bytes are cast to int for the message because a stream would print an unsigned char as a
  // character.
  for (const Case& c : cases)
    EXPECT_EQ(IsValidDateTime(c.bytes, c.length, c.allowNull, c.allowMax), c.expected)
        << int(c.bytes[0]) << "/" << int(c.bytes[1]) << "/" << int(c.bytes[2]) << " " << int(c.bytes[3]) << ":"
        << int(c.bytes[4]) << ":" << int(c.bytes[5]) << " length " << c.length;
  EXPECT_EQ(IsValidDateTime(nullptr, 6, 1, 1), 0);
}

TEST(DateParsing, DateTextsAreCheckedAndFillOnlyTheDate) {
  // The expected dates are worked out before ParseDate reads the clock. With a running clock,
  // midnight could fall between the two and put every relative case off by a day.
  StillClock still;
  time_t now = pkNow();
  struct tm today;
  localtime_r(&now, &today);
  // Works on a copy of today and lets mktime normalize the day: 31 January plus 30 is day 61,
  // which becomes 1 March in a leap year and 2 March otherwise. A tm_isdst of -1 makes mktime find
  // out for itself whether daylight saving applies on the new date.
  auto daysFromToday = [&](int days) {
    struct tm t = today;
    t.tm_mday += days;
    t.tm_hour = 12;  // away from daylight-saving changes
    t.tm_isdst = -1;
    mktime(&t);
    return D(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  };
  struct Case {
    const char* text;
    int rc;
    PackedDate expected;  // year, month and day are compared
  };
  // The rows sit on both sides of each limit: a shift of 9999 days is taken and 10000 refused, and
  // years run from 1990 to 2100. Case and surrounding blanks do not matter, but the text as given
  // must not be too long, so the last row fails although trimming would leave TODAY.
  const Case cases[] = {
      {"TODAY", 0, daysFromToday(0)},
      {"  today-7  ", 0, daysFromToday(-7)},
      {"Today+30", 0, daysFromToday(30)},
      {"+9999", 0, daysFromToday(9999)},
      {"-1", 0, daysFromToday(-1)},
      {"02/29/2004", 0, D(2004, 2, 29)},
      {"12/31/2100", 0, D(2100, 12, 31)},
      {"01/01/1990", 0, D(1990, 1, 1)},
      {"TODAY+10000", 1, {}},
      {"TODAY+", 1, {}},
      {"TODAY 7", 1, {}},
      {"TODAYS", 1, {}},
      {"+7x", 1, {}},
      {"02/30/2004", 1, {}},
      {"02/29/2003", 1, {}},
      {"01/01/1989", 1, {}},
      {"01/01/2101", 1, {}},
      {"13/01/2000", 1, {}},
      {"1/01/2000", 1, {}},
      {"01-01-2000", 1, {}},
      {"", 1, {}},
      {"                                          TODAY", 1, {}},  // 47 characters
  };
  for (const Case& c : cases) {
    // The time starts at 11:22:33, a value no date text could produce, so any write to the time
    // fields shows up below.
    PackedDate date = {0, 0, 0, 11, 22, 33};
    ASSERT_EQ(ParseDate(c.text, &date), c.rc) << "\"" << c.text << "\"";
    if (c.rc != 0) continue;
    EXPECT_EQ(date.year, c.expected.year) << c.text;
    EXPECT_EQ(date.mon, c.expected.mon) << c.text;
    EXPECT_EQ(date.day, c.expected.day) << c.text;
    EXPECT_EQ(date.hour, 11) << c.text << ": the time stays";
    EXPECT_EQ(date.min, 22) << c.text;
    EXPECT_EQ(date.sec, 33) << c.text;
  }
  PackedDate date = {};
  EXPECT_EQ(ParseDate(nullptr, &date), 1);
}

TEST(DateParsing, TimeTextsAreCheckedAndFillOnlyTheTime) {
  StillClock still;
  time_t now = pkNow();
  PackedDate current = LocalOf(now);
  // The shift moves the fields of the local time (a daylight-saving change
  // in between is not looked at), as calendar arithmetic does.
  PackedDate in90 = UtcShift(current, 90 * 60);
  PackedDate ago5 = UtcShift(current, -5 * 3600);
  struct Case {
    const char* text;
    int rc;
    int hour, min, sec;
  };
  // A shift is hours with optional minutes, so NOW-5 means five hours. Its minutes may exceed 59:
  // +0:90 equals +1:30. A plain time is stricter, needing two digits in each field and values in
  // range, with the seconds taken as 0 when left out.
  const Case cases[] = {
      {"NOW", 0, current.hour, current.min, current.sec},
      {" now+1:30 ", 0, in90.hour, in90.min, in90.sec},
      {"+0:90", 0, in90.hour, in90.min, in90.sec},
      {"NOW-5", 0, ago5.hour, ago5.min, ago5.sec},
      {"23:59:59", 0, 23, 59, 59},
      {"00:00", 0, 0, 0, 0},
      {" 10:20:30 ", 0, 10, 20, 30},
      {"24:00", 1, 0, 0, 0},
      {"12:60", 1, 0, 0, 0},
      {"12:30:60", 1, 0, 0, 0},
      {"9:30", 1, 0, 0, 0},
      {"12:3", 1, 0, 0, 0},
      {"12.30", 1, 0, 0, 0},
      {"NOW+", 1, 0, 0, 0},
      {"NOW+1:", 1, 0, 0, 0},
      {"NOW*2", 1, 0, 0, 0},
      {"NOWX", 1, 0, 0, 0},
      {"     10:20:30       ", 1, 0, 0, 0},  // 20 characters as given
  };
  for (const Case& c : cases) {
    // Year, month and day of zero mean that no date was given. A shift across midnight then wraps
    // the time only: +0:90 at 23:30 gives 01:00 and the date fields stay zero.
    PackedDate date = {0, 0, 0, 1, 2, 3};
    ASSERT_EQ(ParseTime(c.text, &date), c.rc) << "\"" << c.text << "\"";
    if (c.rc != 0) continue;
    EXPECT_EQ(date.hour, c.hour) << c.text;
    EXPECT_EQ(date.min, c.min) << c.text;
    EXPECT_EQ(date.sec, c.sec) << c.text;
    EXPECT_EQ(date.year, 0) << c.text << ": without a date only the time is set";
    EXPECT_EQ(date.mon, 0) << c.text;
  }
  PackedDate date = {};
  EXPECT_EQ(ParseTime(nullptr, &date), 1);
}

TEST(DateParsing, ShiftFromNowMovesAGivenDateToo) {
  StillClock still;
  PackedDate current = LocalOf(pkNow());
  // 30 hours back from 1 March 2004 at the current time of day.
  PackedDate date = D(2004, 3, 1, 0, 0, 0);
  // The time of day in the date passed in is replaced by the current one before the shift. At
  // 14:00 this gives 1 March 14:00 less 30 hours, which is 29 February 08:00.
  ASSERT_EQ(ParseTime("NOW-30", &date), 0);
  PackedDate expected = UtcShift(D(2004, 3, 1, current.hour, current.min, current.sec), -30 * 3600);
  EXPECT_TRUE(Same(date, expected)) << Show(date) << ", expected " << Show(expected);
  // A given date that is no calendar date is refused rather than trusted.
  PackedDate bad = PackedDate{104, 2, 30, 0, 0, 0};
  EXPECT_EQ(ParseTime("NOW+1", &bad), 1);
  // The latest date counts as no date: only the time is set.
  PackedDate latest = DATE_LATEST;
  ASSERT_EQ(ParseTime("NOW", &latest), 0);
  EXPECT_EQ(latest.year, 255);
  EXPECT_EQ(latest.hour, current.hour);
}

// ---------------------------------------------------------------------------
// The clock
// ---------------------------------------------------------------------------

TEST(DateClock, LocalAndGmtFollowTheClockAndTheirAdjustments) {
  StillClock still;
  ServerOptions options{};
  // Both adjustments begin as "none", so the first comparison sees the plain clock.
  options.localTimeAdjust = OPT_NO_TIME_ADJUST;
  options.gmtAdjust = OPT_NO_TIME_ADJUST;
  void* before = pkGetAnchor(ANCHOR_SERVER_OPTIONS);
  // The anchor now points to a record on this test's stack, so it must be put back before the test
  // returns. The checks up to that point are all EXPECT: an ASSERT would return early and leave
  // the pointer dangling.
  pkSetAnchor(ANCHOR_SERVER_OPTIONS, &options);

  time_t now = pkNow();
  struct tm gmt;
  gmtime_r(&now, &gmt);
  PackedDate local, utc;
  LocalDate(&local);
  GmtDate(&utc);
  EXPECT_TRUE(Same(local, LocalOf(now))) << Show(local);
  EXPECT_TRUE(Same(utc, FromTm(gmt))) << Show(utc);

  // The two adjustments are in seconds and independent: local time moves an hour ahead while GMT
  // moves 90 seconds back, so mixing them up would show.
  SetTimeAdjust(3600, -90);
  EXPECT_EQ(options.localTimeAdjust, 3600);
  EXPECT_EQ(options.gmtAdjust, -90);
  LocalDate(&local);
  GmtDate(&utc);
  EXPECT_TRUE(Same(local, UtcShift(LocalOf(now), 3600))) << Show(local);
  EXPECT_TRUE(Same(utc, UtcShift(FromTm(gmt), -90))) << Show(utc);

  // Uses the 3600 seconds set above on a date that is already stored: 23:30 on 31 December becomes
  // 00:30 in the new year.
  PackedDate stored = D(2004, 12, 31, 23, 30);
  AdjustLocalDate(&stored);
  EXPECT_TRUE(Same(stored, D(2005, 1, 1, 0, 30))) << Show(stored);
  PackedDate none = DATE_NONE;
  AdjustLocalDate(&none);
  EXPECT_TRUE(Same(none, DATE_NONE)) << "no date stays no date";

  pkSetAnchor(ANCHOR_SERVER_OPTIONS, before);
  SetTimeAdjust(1, 1);  // without the options record nothing is stored
  EXPECT_EQ(options.localTimeAdjust, 3600);
}

TEST(DateClock, CalendarTimeRoundTrips) {
  PackedDate d = D(2004, 7, 4, 13, 45, 30);
  time_t t = ConvertToTimeT(d);
  // The value -1 is the failure result, and converting it back would only hide the cause of a
  // mismatch.
  ASSERT_NE(t, static_cast<time_t>(-1));
  EXPECT_TRUE(Same(ConvertFromTimeT(t), d));
  // Shows that ConvertToTimeT reads the date as local time. The round trip above would also
  // succeed if both directions used UTC.
  EXPECT_TRUE(Same(LocalOf(t), d));
  struct tm broken = {};
  broken.tm_year = 104;
  broken.tm_mon = 0;  // January
  broken.tm_mday = 15;
  broken.tm_hour = 13;
  broken.tm_min = 45;
  broken.tm_sec = 30;
  EXPECT_TRUE(Same(ConvertFromTM(&broken), D(2004, 1, 15, 13, 45, 30)));
  unsigned char bytes[6];
  DateToBytes(d, bytes);
  // The byte order is fixed with the year first and the seconds last, which a round trip alone
  // would not prove.
  EXPECT_EQ(bytes[0], 104);
  EXPECT_EQ(bytes[5], 30);
  EXPECT_TRUE(Same(DateFromBytes(bytes), d));
}

// ---------------------------------------------------------------------------
// Formatting
// ---------------------------------------------------------------------------

TEST(DateFormatting, ServerAndStreamFormatsAndTheEnds) {
  outtest::OutputService service;
  ASSERT_TRUE(service.ok()) << service.compilerOutput();
  PackedDate d = D(2004, 1, 15, 13, 45, 30);
  char date[DATE_TEXT_SIZE], time[DATE_TEXT_SIZE], both[DATETIME_TEXT_SIZE];
  FmtDate(d, date);
  FmtTime(d, time);
  FmtDateTime(d, both);
  char expectedDate[DATE_TEXT_SIZE], expectedTime[DATE_TEXT_SIZE];
  // The expected texts come from the output layer's own formatter, so the test does not depend on
  // which date format is in effect. It is given the full year 2004, so FmtDate has to add 1900 to
  // the byte 104 to match.
  outFmtDate(nullptr, expectedDate, 2004, 1, 15);
  outFmtTime(nullptr, expectedTime, 13, 45, 30);
  EXPECT_STREQ(date, expectedDate);
  EXPECT_STREQ(time, expectedTime);
  EXPECT_EQ(std::string(both), std::string(expectedDate) + " " + expectedTime);
  // Guards against both sides agreeing on a wrong or shortened year.
  EXPECT_NE(std::string(both).find("2004"), std::string::npos) << both;

  OutputStream* stream = outtest::Open(0, 1);
  char shown[DATETIME_TEXT_SIZE];
  EXPECT_EQ(std::string(ShowDate(stream, d, shown)), std::string(both));
  // Both end values show as empty text, so a listing never prints them as the years 1900 or 2155.
  EXPECT_STREQ(ShowDate(stream, DATE_NONE, shown), "");
  EXPECT_STREQ(ShowDate(stream, DATE_LATEST, shown), "");
  outCloseStream(stream);
}

}  // namespace
