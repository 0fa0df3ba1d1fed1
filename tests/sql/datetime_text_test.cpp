// Date and time text: the parsers' prefixes and refusals, and the printers'
// layouts and buffer bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sql/sql.h"

namespace {

// Runs tables of texts through the date, time and timestamp parsers and checks how many characters
// each one accepts and which fields it sets, then checks the printers' layouts, returned lengths
// and truncation. The three wrappers hand a std::string on as pointer and length. A count of 0 is
// a refusal, and a positive count may be shorter than the text, so a caller that needs a whole
// match compares the count with the length. The timestamp test joins both halves by parsing what
// the printer wrote.
int ParseDate(const std::string& text, GcDate* d) {
  return sqlValue_Char2Date(text.data(), static_cast<int>(text.size()), d);
}
int ParseTime(const std::string& text, GcTime* t) {
  return sqlValue_Char2Time(text.data(), static_cast<int>(text.size()), t);
}
int ParseTimestamp(const std::string& text, SqlTimestamp* ts) {
  return sqlValue_Char2Timestamp(text.data(), static_cast<int>(text.size()), ts);
}

TEST(DateTimeText, DateParser) {
  // The separator decides the order of the fields: '-' puts the year first, '/' the month, '.' the
  // day. Two-digit years split between 50 and 51, so "50-01-01" is 2050 and "51-01-01" is 1951.
  // Text after a complete date is left unread: "2004-01-1599" gives count 10 and day 15.
  struct {
    const char* text;
    int count;
    int y, m, d;
  } cases[] = {
      {"2004-01-15", 10, 2004, 1, 15}, {"1/15/2004", 9, 2004, 1, 15}, {"15.1.2004", 9, 2004, 1, 15},
      {"1/5/2004", 8, 2004, 1, 5},     {"04-1-15", 7, 2004, 1, 15},   {"51-01-01", 8, 1951, 1, 1},
      {"50-01-01", 8, 2050, 1, 1},     {"2004-01-15 10:20", 10, 2004, 1, 15},
      {"2004-01-1599", 10, 2004, 1, 15}, {"2004/01/15", 0, 0, 0, 0}, {"2004-13-01", 0, 0, 0, 0},
      {"2003-02-29", 0, 0, 0, 0},      {"204-01-15", 0, 0, 0, 0},     {"20040-1-1", 0, 0, 0, 0},
      {"12345", 0, 0, 0, 0},           {"2004-01", 0, 0, 0, 0},       {"2004-01/15", 0, 0, 0, 0},
      {"2004:01:15", 0, 0, 0, 0},      {"2004-001-15", 0, 0, 0, 0},   {"2004-1-", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    GcDate d{};
    ASSERT_EQ(ParseDate(c.text, &d), c.count) << c.text;
    // A refused text has only its count checked, so nothing is promised here about what the parser
    // leaves in `d`.
    if (c.count > 0) {
      EXPECT_EQ(d.year, c.y) << c.text;
      EXPECT_EQ(d.month, c.m) << c.text;
      EXPECT_EQ(d.day, c.d) << c.text;
    }
  }
  GcDate d{};
  // Only the first 10 characters are looked at.
  EXPECT_EQ(sqlValue_Char2Date("2004-01-1", 9, &d), 9);
  // The length bounds the parse, not the terminator: with 3 the parser may use only "200",
  // although a whole date follows in memory.
  EXPECT_EQ(sqlValue_Char2Date("2004-01-15", 3, &d), 0);
}

TEST(DateTimeText, TimeParsers) {
  // Hour 24 is taken only as 24:00 or 24:00:00 and becomes hour 0. With a marker, "12 AM" is hour
  // 0, "12 PM" stays 12 and "1:05 pm" is 13, while "0 PM" and "13 PM" are refused. A fraction
  // followed by a marker is refused too.
  struct {
    const char* text;
    int count;
    // `us` is the fraction scaled to microseconds, so ".5" is 500000. Digits past the sixth are
    // cut, not rounded, and at most nine are consumed: ten fraction digits give count 18, which is
    // 9 characters up to the point plus 9.
    int h, m, s, us;
  } cases[] = {
      {"10:20", 5, 10, 20, 0, 0},
      {"10.20.30", 8, 10, 20, 30, 0},
      {"10,20,30", 8, 10, 20, 30, 0},
      {"9:5:7", 5, 9, 5, 7, 0},
      {"10:20.30", 0, 0, 0, 0, 0},
      {"10:20:30.5", 10, 10, 20, 30, 500000},
      {"10:20:30.1234567", 16, 10, 20, 30, 123456},
      {"10:20:30.", 0, 0, 0, 0, 0},
      {"24:00", 5, 0, 0, 0, 0},
      {"24:00:00", 8, 0, 0, 0, 0},
      {"24:00:01", 0, 0, 0, 0, 0},
      {"10:20:30.1234567890", 18, 10, 20, 30, 123456},
      {"10:20:30-07", 11, 10, 20, 30, 0},
      {"25:00", 0, 0, 0, 0, 0},
      {"10:60", 0, 0, 0, 0, 0},
      {"100:20", 0, 0, 0, 0, 0},
      {"10", 0, 0, 0, 0, 0},
      {"10:", 0, 0, 0, 0, 0},
      {"12 AM", 5, 0, 0, 0, 0},
      {"12 PM", 5, 12, 0, 0, 0},
      {"1:05 pm", 7, 13, 5, 0, 0},
      {"10:20:30 a", 10, 10, 20, 30, 0},
      {"11:59:59PM", 10, 23, 59, 59, 0},
      {"0 PM", 0, 0, 0, 0, 0},
      {"13 PM", 0, 0, 0, 0, 0},
      {"10:20:30.5 PM", 0, 0, 0, 0, 0},
      {"10 PX", 0, 0, 0, 0, 0},
      {"10 B", 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    GcTime t{};
    ASSERT_EQ(ParseTime(c.text, &t), c.count) << c.text;
    if (c.count > 0) {
      EXPECT_EQ(t.hour, c.h) << c.text;
      EXPECT_EQ(t.minute, c.m) << c.text;
      EXPECT_EQ(t.second, c.s) << c.text;
      EXPECT_EQ(t.microsecond, c.us) << c.text;
    }
  }
}

TEST(DateTimeText, TimestampParser) {
  struct {
    const char* text;
    bool whole;
    int y, mo, d, h, mi, s, us;
  } cases[] = {
      {"2004-01-15", true, 2004, 1, 15, 0, 0, 0, 0},
      {"2004-01-15 10:20:30", true, 2004, 1, 15, 10, 20, 30, 0},
      {"2004-01-15-10.20.30.123456", true, 2004, 1, 15, 10, 20, 30, 123456},
      {"01/15/2004 10:20 PM", true, 2004, 1, 15, 22, 20, 0, 0},
      {"15.01.2004 10.20.30", true, 2004, 1, 15, 10, 20, 30, 0},
  };
  for (const auto& c : cases) {
    SqlTimestamp ts{};
    int n = ParseTimestamp(c.text, &ts);
    // These texts must be consumed to their end; a date alone counts as whole and gives midnight.
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.text))) << c.text;
    EXPECT_EQ(ts.date.year, c.y);
    EXPECT_EQ(ts.date.month, c.mo);
    EXPECT_EQ(ts.date.day, c.d);
    EXPECT_EQ(ts.time.hour, c.h) << c.text;
    EXPECT_EQ(ts.time.minute, c.mi);
    EXPECT_EQ(ts.time.second, c.s);
    EXPECT_EQ(ts.time.microsecond, c.us);
  }
  SqlTimestamp ts{};
  // Unlike the date parser, which stops after a valid date and returns 10, the timestamp parser
  // refuses the whole text when what follows the date is not a time.
  for (const char* bad : {"2004-01-15 ", "2004-01-15x10:20", "2004-01-15 xx", "x2004-01-15"})
    EXPECT_EQ(ParseTimestamp(bad, &ts), 0) << bad;

  // A printed timestamp reads back in every layout but USA with a fraction.
  SqlTimestamp value{{2004, 1, 15}, {22, 20, 30, 0}};
  for (int format = 0; format <= 5; ++format) {
    for (int fraction : {0, 6}) {
      char text[64];
      int length = sqlValue_Timestamp2Char(value, fraction, format, text, sizeof text);
      SqlTimestamp back{};
      int used = ParseTimestamp(std::string(text, length), &back);
      // The USA layout puts AM or PM after the fraction, a form the time parser refuses, so only
      // this combination must fail to read back in full.
      if (format == SQL_DTFMT_USA && fraction > 0) {
        EXPECT_NE(used, length) << text;
        continue;
      }
      EXPECT_EQ(used, length) << text;
      EXPECT_EQ(back.date.day, 15);
      // Hour 22 shows that the marker was read, since the USA layout prints it as 10 PM.
      EXPECT_EQ(back.time.hour, 22) << text;
      EXPECT_EQ(back.time.second, 30);
    }
  }
}

TEST(DateTimeText, PrintersWriteTheLayoutWithinTheBuffer) {
  GcDate date{2004, 1, 15};
  char buffer[64];
  struct {
    int format;
    const char* text;
  } dates[] = {{0, "2004-01-15"}, {1, "01/15/2004"}, {2, "15.01.2004"}, {3, "2004-01-15"}, {4, "2004-01-15"}, {9, "2004-01-15"}};
  for (const auto& c : dates) {
    EXPECT_EQ(sqlValue_Date2Char(date, c.format, buffer, sizeof buffer), 10);
    EXPECT_STREQ(buffer, c.text);
  }
  // The fill makes stray writes visible: a byte the printer must not touch still holds 'x'.
  std::memset(buffer, 'x', sizeof buffer);
  // The return value is the full length of 10 even when the text is cut. Size 5 leaves room for
  // "2004" and the terminator, size 1 for the terminator alone, and size 0 for nothing.
  EXPECT_EQ(sqlValue_Date2Char(date, 0, buffer, 5), 10);
  EXPECT_STREQ(buffer, "2004");
  EXPECT_EQ(buffer[5], 'x');
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(sqlValue_Date2Char(date, 0, buffer, 0), 10);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(sqlValue_Date2Char(date, 0, buffer, 1), 10);
  EXPECT_EQ(buffer[0], '\0');

  // Any nonzero `fraction` here prints six digits, so 1 and 6 look alike. The USA layout writes
  // the hour after midnight as 00, not 12.
  struct {
    GcTime time;
    int fraction, format;
    const char* text;
  } times[] = {
      {{0, 30, 0, 0}, 0, 1, "00:30:00 AM"},       {{12, 30, 0, 0}, 0, 1, "12:30:00 PM"},
      {{22, 5, 9, 7}, 1, 1, "10:05:09.000007 PM"}, {{22, 5, 9, 7}, 0, 2, "22.05.09"},
      {{22, 5, 9, 7}, 6, 2, "22.05.09.000007"},    {{22, 5, 9, 7}, 0, 0, "22:05:09"},
      {{22, 5, 9, 7}, 6, 4, "22:05:09.000007"},    {{11, 0, 0, 0}, 0, 1, "11:00:00 AM"},
  };
  for (const auto& c : times) {
    int n = sqlValue_Time2Char(c.time, c.fraction, c.format, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.text)));
  }
  SqlTimestamp ts{{2004, 1, 15}, {22, 5, 9, 7}};
  EXPECT_EQ(sqlValue_Timestamp2Char(ts, 6, 2, buffer, sizeof buffer), 26);
  EXPECT_STREQ(buffer, "15.01.2004 22.05.09.000007");
  // The full USA text has 10 + 1 + 18 = 29 characters; a buffer of 12 keeps the first 11, up to
  // the blank after the date.
  EXPECT_EQ(sqlValue_Timestamp2Char(ts, 6, 1, buffer, 12), 29);
  EXPECT_STREQ(buffer, "01/15/2004 ");
}

}  // namespace
