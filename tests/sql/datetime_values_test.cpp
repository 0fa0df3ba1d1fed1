// DATE, TIME and TIMESTAMP values: assignment, text, binary forms, date and
// time arithmetic with intervals, FindInterval, and a text round trip.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/sql/sql_test_support.h"

namespace {

using sqltest::Describe;
using sqltest::FromText;
using sqltest::Query;
using sqltest::Text;

// Drives DATE, TIME and TIMESTAMP values through the functions in their `vector` table: a text or
// number goes in, an assignment, conversion or calculation runs, and the result is compared as
// text, bytes or fields. Each test has its own Query, and the values are created on it. Its
// currentDate and dateTimeFormat change what later conversions give, so statements that follow
// such a setting depend on it. Make reports a refused text without ending the test and still
// returns the value.
SqlValue* Make(Query& q, int code, const std::string& text) {
  SqlValue* v = sqlValue_Create(q.query, code, 2, 6);
  EXPECT_EQ(FromText(v, text), 0) << text;
  return v;
}

TEST(DateTimeValues, AssignmentAndText) {
  Query q("select 1");
  SqlValue* date = sqlValue_Create(q.query, SQL_TYPE_DATE, 0, 0);
  SqlValue* i = sqlValue_Create(q.query, SQL_TYPE_INTEGER, 0, 0);
  // Days are numbered from 1 for 0001-01-01 to 3652059 for 9999-12-31; the numbers just outside, 0
  // and 3652060, are refused.
  struct {
    int32_t day;
    int rc;
    const char* text;
  } days[] = {{1, 0, "0001-01-01"}, {731595, 0, "2004-01-15"}, {3652059, 0, "9999-12-31"},
              {0, -1, ""},          {-5, -1, ""},              {3652060, -1, ""}};
  for (const auto& d : days) {
    i->vector->SetInteger(i, d.day);
    EXPECT_EQ(date->vector->Assign(date, i), d.rc) << d.day;
    if (d.rc == 0) {
      EXPECT_EQ(Text(date), d.text);
      // The cast to integer must undo the assignment and give the same day number.
      int32_t back = 0;
      EXPECT_EQ(sqlValue_CastAsInteger(date, &back), 0);
      EXPECT_EQ(back, d.day);
    }
  }
  // Blanks around a date are skipped, but a time after it is refused, and so is a text that is
  // empty or all blanks.
  EXPECT_EQ(FromText(date, " 2004-01-15 "), 0);
  EXPECT_EQ(FromText(date, "2004-01-15 10:00"), -1);
  EXPECT_EQ(FromText(date, ""), -1);
  EXPECT_EQ(FromText(date, "   "), -1);
  SqlValue* ts = Make(q, SQL_TYPE_TIMESTAMP, "2004-01-15");
  EXPECT_EQ(Text(ts), "2004-01-15 00:00:00.000000");
  // A TIME keeps whole seconds only. The fraction is dropped from the stored value as well as from
  // the text, hence the check of the microsecond field.
  SqlValue* time = Make(q, SQL_TYPE_TIME, "10:20:30.5");
  EXPECT_EQ(Text(time), "10:20:30");
  EXPECT_EQ(time->part.time.microsecond, 0);
  ts = Make(q, SQL_TYPE_TIMESTAMP, "2004-01-15-10.20.30.123456");
  EXPECT_EQ(time->vector->Assign(time, ts), 0);
  EXPECT_EQ(Text(time), "10:20:30");
  EXPECT_EQ(time->part.time.microsecond, 0);
  // A TIMESTAMP from a TIME takes the query's current date.
  q.query->currentDate = GcDate{2005, 6, 7};
  SqlValue* fromTime = sqlValue_Create(q.query, SQL_TYPE_TIMESTAMP, 0, 0);
  EXPECT_EQ(fromTime->vector->Assign(fromTime, time), 0);
  EXPECT_EQ(Text(fromTime), "2005-06-07 10:20:30.000000");
  // DATE and TIME share no fields, so neither can be assigned to the other, while a TIMESTAMP
  // gives its part to both.
  EXPECT_EQ(date->vector->Assign(date, time), -1);
  EXPECT_EQ(time->vector->Assign(time, date), -1);
  EXPECT_EQ(date->vector->Assign(date, ts), 0);
  EXPECT_EQ(Text(date), "2004-01-15");

  SqlValue* set = sqlValue_Create(q.query, SQL_TYPE_TIMESTAMP, 0, 0);
  // SetTimestamp pulls each field into range: day 29 becomes 28 in February 2003, and 24:61
  // becomes 23:59. SetDate refuses the same date instead.
  EXPECT_EQ(sqlValue_SetTimestamp(set, SqlTimestamp{{2003, 2, 29}, {24, 61, 0, 0}}), 0);
  EXPECT_EQ(Text(set), "2003-02-28 23:59:00.000000");
  EXPECT_EQ(sqlValue_SetDate(date, GcDate{2003, 2, 29}), -1);
  // Compare answers 1 for types that cannot be compared, the same number as for "greater";
  // TestCompare is the call that reports the result as unknown.
  EXPECT_EQ(date->vector->Compare(date, time), 1);
  EXPECT_EQ(sqlValue_TestCompare(date, time, SQL_CMP_EQ), SQL_UNKNOWN);

  // USA texts are longer than the widths; a buffer of width + 1 keeps the start.
  q.query->dateTimeFormat = SQL_DTFMT_USA;
  // The size is the TIMESTAMP width of 26 plus the terminator.
  char buffer[27];
  // The full length is returned, 11 for "10:20:30 AM", while the buffer keeps only the 8
  // characters of the width.
  EXPECT_EQ(time->vector->ToChar(time, buffer, sqlValue_GetCharWidth(time) + 1), 11);
  EXPECT_STREQ(buffer, "10:20:30");
  EXPECT_EQ(ts->vector->ToChar(ts, buffer, sqlValue_GetCharWidth(ts) + 1), 29);
  EXPECT_STREQ(buffer, "01/15/2004 10:20:30.123456");
  // FormatDateTime goes by the format it is given, so the query's USA setting does not matter
  // here.
  EXPECT_EQ(sqlValue_FormatDateTime(ts, SQL_DTFMT_EUR, buffer, sizeof buffer), 26);
  EXPECT_STREQ(buffer, "15.01.2004 10.20.30.123456");
}

TEST(DateTimeValues, BinaryFormsAndFields) {
  Query q("select 1");
  SqlValue* date = Make(q, SQL_TYPE_DATE, "2004-01-15");
  unsigned char bytes[10];
  ASSERT_EQ(date->vector->ToBinary(date, bytes, 10), 4);
  // The year is split into century and year of the century, each a plain byte: 2004 is 20 and 4.
  EXPECT_EQ(std::vector<int>(bytes, bytes + 4), (std::vector<int>{20, 4, 1, 15}));
  SqlValue* ts = Make(q, SQL_TYPE_TIMESTAMP, "2004-01-15 10:20:30.123456");
  ASSERT_EQ(ts->vector->ToBinary(ts, bytes, 10), 10);
  // Microseconds take three bytes of two digits each, so 123456 is 12, 34, 56.
  EXPECT_EQ(std::vector<int>(bytes, bytes + 10), (std::vector<int>{20, 4, 1, 15, 10, 20, 30, 12, 34, 56}));
  SqlValue* back = sqlValue_Create(q.query, SQL_TYPE_TIMESTAMP, 0, 0);
  // The length must fit the type's form exactly enough to hold all ten bytes; one byte less is
  // refused.
  EXPECT_EQ(back->vector->FromBinary(back, bytes, 9), -1);
  EXPECT_EQ(back->vector->FromBinary(back, bytes, 10), 0);
  EXPECT_EQ(back->vector->Compare(back, ts), 0);
  SqlValue* time = Make(q, SQL_TYPE_TIME, "23:01:02");
  ASSERT_EQ(time->vector->ToBinary(time, bytes, 10), 3);
  EXPECT_EQ(std::vector<int>(bytes, bytes + 3), (std::vector<int>{23, 1, 2}));

  auto field = [&](SqlValue* v, int f) {
    DecInt d = sqlValue_ExtractDtField(v, f);
    return DecInt_ToLong(&d);
  };
  SqlValue* half = Make(q, SQL_TYPE_TIMESTAMP, "2004-01-15 10:20:30.5");
  // The seconds of a TIMESTAMP come back scaled to microseconds, 30.5 as 30500000, whereas a TIME
  // gives plain seconds, as 2 below shows.
  EXPECT_EQ(field(half, SQL_DT_SECOND), 30500000);
  // A field the type does not have reads as 0 and is no error.
  EXPECT_EQ(field(date, SQL_DT_HOUR), 0);
  EXPECT_EQ(field(date, SQL_DT_YEAR), 2004);
  EXPECT_EQ(field(time, SQL_DT_SECOND), 2);
  EXPECT_EQ(field(time, SQL_DT_DAY), 0);
  EXPECT_EQ(sqlValue_GetHighDtField(time), SQL_DT_HOUR);
  EXPECT_EQ(sqlValue_GetLowDtField(date), SQL_DT_DAY);
  EXPECT_EQ(sqlValue_GetSecondsPrecision(ts), 6);
  EXPECT_EQ(sqlValue_GetSecondsPrecision(time), 0);
}

TEST(DateTimeValues, ArithmeticWithIntervals) {
  Query q("select 1");
  // `leading` is the number of digits allowed in the first field and `seconds` the number of
  // fraction digits.
  auto interval = [&](int code, int leading, int seconds, const std::string& text) {
    SqlValue* v = sqlValue_Create(q.query, code, leading, seconds);
    EXPECT_EQ(v->vector->FromChar(v, text.data(), static_cast<int>(text.size())), 0) << text;
    return v;
  };
  // `op` 0 adds the interval and 1 subtracts it. A failure becomes the text "refused", so that one
  // comparison covers both outcomes.
  auto apply = [&](int code, const std::string& start, SqlValue* by, int op) {
    SqlValue* operand = Make(q, code, start);
    SqlValue* result = sqlValue_Create(q.query, code, 0, 0);
    int rc = result->vector->Math(result, operand, by, op);
    return rc == 0 ? Text(result) : "refused";
  };
  SqlValue* oneMonth = interval(15, 2, 0, "1");
  SqlValue* oneYear = interval(14, 2, 0, "1-00");
  SqlValue* dayAndHalf = interval(17, 2, 0, "1 12");
  SqlValue* oneDay = interval(16, 2, 0, "1");
  SqlValue* twoHours = interval(20, 2, 0, "2");
  SqlValue* hours26 = interval(20, 2, 0, "26");
  SqlValue* micro = interval(25, 2, 6, "0.000001");
  SqlValue* oneHour = interval(20, 2, 0, "1");
  SqlValue* halfSecond = interval(25, 2, 6, "0.5");
  // Moving by months or years keeps the day and cuts it to the length of the new month: 31 January
  // plus a month is 29 February in 2004.
  EXPECT_EQ(apply(SQL_TYPE_DATE, "2004-01-31", oneMonth, 0), "2004-02-29");
  EXPECT_EQ(apply(SQL_TYPE_DATE, "2004-02-29", oneYear, 0), "2005-02-28");
  // A DATE uses only the whole days of the interval; the 12 hours are dropped and do not round up.
  EXPECT_EQ(apply(SQL_TYPE_DATE, "2004-01-31", dayAndHalf, 0), "2004-02-01");
  EXPECT_EQ(apply(SQL_TYPE_DATE, "9999-12-31", oneDay, 0), "refused");
  EXPECT_EQ(apply(SQL_TYPE_DATE, "0001-01-01", oneDay, 1), "refused");
  EXPECT_EQ(apply(SQL_TYPE_DATE, "2004-03-31", oneMonth, 1), "2004-02-29");
  // A TIME wraps around midnight without an error: 26 hours back from 01:00 is the same as 2 hours
  // back, 23:00.
  EXPECT_EQ(apply(SQL_TYPE_TIME, "23:00:00", twoHours, 0), "01:00:00");
  EXPECT_EQ(apply(SQL_TYPE_TIME, "01:00:00", hours26, 1), "23:00:00");
  EXPECT_EQ(apply(SQL_TYPE_TIME, "01:00:00", oneMonth, 0), "refused");
  // One microsecond carries through every time field into the date.
  EXPECT_EQ(apply(SQL_TYPE_TIMESTAMP, "2004-01-15 23:59:59.999999", micro, 0), "2004-01-16 00:00:00.000000");
  EXPECT_EQ(apply(SQL_TYPE_TIMESTAMP, "9999-12-31 23:00:00", oneHour, 0), "refused");
  EXPECT_EQ(apply(SQL_TYPE_TIMESTAMP, "2004-01-16 00:00:00", halfSecond, 1), "2004-01-15 23:59:59.500000");
  EXPECT_EQ(apply(SQL_TYPE_TIMESTAMP, "2004-01-31 10:00:00", oneMonth, 0), "2004-02-29 10:00:00.000000");
  EXPECT_EQ(apply(SQL_TYPE_TIMESTAMP, "2004-01-01 00:00:00", hours26, 1), "2003-12-30 22:00:00.000000");

  // The result is `a` minus `b`, negative when `b` is later. Nine leading digits leave room for
  // the differences used here.
  auto between = [&](int code, const std::string& a, const std::string& b, int intervalCode, int seconds) {
    SqlValue* left = Make(q, code, a);
    SqlValue* right = Make(q, code, b);
    SqlValue* result = sqlValue_Create(q.query, intervalCode, 9, seconds);
    int rc = left->vector->FindInterval(left, right, result);
    return rc == 0 ? Text(result) : "refused";
  };
  EXPECT_EQ(between(SQL_TYPE_DATE, "2004-03-01", "2004-02-01", 16, 0), "29");
  EXPECT_EQ(between(SQL_TYPE_DATE, "2004-03-01", "2004-02-01", 15, 0), "1");
  // Months are counted from the year and month fields alone, so one day across a month's end
  // already makes -1.
  EXPECT_EQ(between(SQL_TYPE_DATE, "2004-01-31", "2004-02-01", 15, 0), "-1");
  // The half second is borrowed across midnight, which leaves zero days.
  EXPECT_EQ(between(SQL_TYPE_TIMESTAMP, "2004-01-16 00:00:00", "2004-01-15 23:59:59.5", 19, 6), "0 00:00:00.500000");
  EXPECT_EQ(between(SQL_TYPE_TIMESTAMP, "2004-01-17 01:00:00", "2004-01-15 23:00:00", 19, 0), "1 02:00:00");
  // An hour and a half has no hour field to go to, so it all lands in the minutes: -90:00.
  EXPECT_EQ(between(SQL_TYPE_TIME, "10:00:00", "11:30:00", 24, 0), "-90:00");
  EXPECT_EQ(between(SQL_TYPE_TIME, "10:00:00", "11:30:00", 15, 0), "refused");
  SqlValue* small = sqlValue_Create(q.query, 16, 2, 0);
  SqlValue* far = Make(q, SQL_TYPE_DATE, "2004-01-01");
  SqlValue* near = Make(q, SQL_TYPE_DATE, "2003-01-01");
  EXPECT_EQ(far->vector->FindInterval(far, near, small), -1);  // 365 days need three digits
}

// FromChar of ToChar gives the value back for random timestamps, in every
// format but USA with its fraction.
TEST(DateTimeValues, TimestampTextRoundTrip) {
  Query q("select 1");
  // The fixed seed gives the same values in every run, so a failure can be repeated.
  std::mt19937 random(131);
  SqlValue* v = sqlValue_Create(q.query, SQL_TYPE_TIMESTAMP, 0, 0);
  SqlValue* back = sqlValue_Create(q.query, SQL_TYPE_TIMESTAMP, 0, 0);
  for (int round = 0; round < 5000; ++round) {
    SqlTimestamp t;
    t.date.year = static_cast<int16_t>(1 + random() % 9999);
    t.date.month = static_cast<int16_t>(1 + random() % 12);
    t.date.day = static_cast<int16_t>(1 + random() % 31);
    // The day is drawn up to 31 whatever the month, so a draw such as 31 April must first be
    // turned into a real date.
    t.date = gcDate_Adjust(&t.date);
    t.time = GcTime{static_cast<int16_t>(random() % 24), static_cast<int16_t>(random() % 60),
                    static_cast<int16_t>(random() % 60), static_cast<int32_t>(random() % 1000000)};
    ASSERT_EQ(sqlValue_SetTimestamp(v, t), 0);
    for (int format : {SQL_DTFMT_ISO, SQL_DTFMT_EUR, SQL_DTFMT_JIS, SQL_DTFMT_LOCAL}) {
      // The format is a setting of the query, so it has to be set before Text prints the value.
      q.query->dateTimeFormat = format;
      std::string text = Text(v);
      ASSERT_EQ(FromText(back, text), 0) << text;
      ASSERT_EQ(back->vector->Compare(back, v), 0) << text;
    }
  }
  q.query->dateTimeFormat = SQL_DTFMT_USA;
  // A TIMESTAMP prints six fraction digits even when they are zero, so in the USA layout the
  // marker always follows a fraction and the text is refused, whatever the last round drew.
  EXPECT_EQ(FromText(back, Text(v)), -1);
}

}  // namespace
