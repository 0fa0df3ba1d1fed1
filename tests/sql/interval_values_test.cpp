// INTERVAL values: text of every unit, conversions between units, comparison,
// arithmetic, extraction, binary forms and a text round trip.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/sql/sql_test_support.h"

namespace {

using sqltest::Describe;
using sqltest::FromText;
using sqltest::Query;
using sqltest::Text;

// The order matters: these values are passed as unit codes, index HighDtField and LowDtField, and
// are drawn at random as 0 to 12 in the round trip test.
enum { YEAR, YEAR_MONTH, MONTH, DAY, DAY_HOUR, DAY_MINUTE, DAY_SECOND, HOUR, HOUR_MINUTE, HOUR_SECOND, MINUTE,
       MINUTE_SECOND, SECOND };

// A refused text is recorded as a failure, but the value is still returned and the test goes on.
SqlValue* Interval(Query& q, int unit, int leading, int seconds, const std::string& text) {
  SqlValue* v = sqlIntervalValue_Create(q.query, unit, leading, seconds);
  EXPECT_EQ(FromText(v, text), 0) << text;
  return v;
}
// Gives the digit form, in which the fields are written one after another as a single number.
// DecInt_ToBCDStr yields no digits for zero, so that case returns "0" without a sign.
std::string DigitsOf(SqlValue* v) {
  DecInt d = sqlValue_GetInterval(v);
  uint8_t bcd[36];
  int n = DecInt_ToBCDStr(&d, bcd, 36, 0);
  std::string s = d.sign < 0 ? "-" : "";
  for (int i = 0; i < n; ++i) s += static_cast<char>('0' + bcd[i]);
  return n == 0 ? "0" : s;
}

TEST(IntervalValues, TextOfTheUnits) {
  // The third argument selects rounding. The two queries differ in how surplus fraction digits are
  // treated, as the 1.26 checks below show.
  Query rounding("select 1", "ORVA", 1), cutting("select 1");
  // Every field of the unit must be present, and the fields after the first must be in range:
  // 10:60, 1 24 and 1-12 are refused. The first field is limited only by its precision, so
  // 120:59.99 fits three digits but 100 does not fit two. Leading zeros do not count towards that
  // precision, which is why 0000000000000000999 is accepted for 15 digits. When printed, later
  // fields are padded to two digits and a plus sign is dropped.
  struct {
    int unit, leading, seconds;
    const char* text;
    int rc;
    const char* printed;
  } cases[] = {
      {DAY, 2, 0, "99", 0, "99"},
      {DAY, 2, 0, "100", -1, ""},
      {DAY_HOUR, 2, 0, "5", -1, ""},
      {DAY_SECOND, 2, 6, "3 04:05", -1, ""},
      {YEAR_MONTH, 2, 0, "1-5", 0, "1-05"},
      {YEAR_MONTH, 2, 0, "1-12", -1, ""},
      {YEAR_MONTH, 2, 0, "1-5x", 0, "1-05"},
      {MONTH, 2, 0, "7x", 0, "7"},
      {YEAR, 2, 0, "7x", -1, ""},
      {DAY_SECOND, 2, 6, "3 4:5:6.5", 0, "3 04:05:06.500000"},
      {DAY_MINUTE, 2, 0, "-3 4:05", 0, "-3 04:05"},
      {SECOND, 2, 6, "1.23456789", 0, "1.234567"},
      {SECOND, 2, 0, "1.", 0, "1"},
      {HOUR_MINUTE, 2, 0, "+10:07", 0, "10:07"},
      {HOUR_MINUTE, 2, 0, "10:60", -1, ""},
      {MINUTE_SECOND, 3, 2, "120:59.99", 0, "120:59.99"},
      {HOUR_SECOND, 2, 0, "1:2:3", 0, "1:02:03"},
      {DAY_HOUR, 2, 0, "1 24", -1, ""},
      {DAY, 2, 0, "", -1, ""},
      {DAY, 2, 0, "-", -1, ""},
      {DAY, 2, 0, " 5", -1, ""},
      {MINUTE, 15, 0, "0000000000000000999", 0, "999"},
      {MINUTE, 15, 0, "1234567890123456", -1, ""},
  };
  for (const auto& c : cases) {
    SqlValue* v = sqlIntervalValue_Create(cutting.query, c.unit, c.leading, c.seconds);
    EXPECT_EQ(FromText(v, c.text), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(Text(v), c.printed) << c.text;
    } else {
      // A refused text leaves the value null.
      EXPECT_EQ(v->nullFlag, 1) << c.text;
    }
  }
  SqlValue* d2s = Interval(cutting, DAY_SECOND, 2, 6, "3 4:5:6.5");
  // The text 3 4:5:6.5 becomes 3, 04, 05, 06 and 500000 in a row: two digits for each later field
  // and six for the fraction.
  EXPECT_EQ(DigitsOf(d2s), "3040506500000");
  EXPECT_EQ(Text(Interval(rounding, SECOND, 2, 1, "1.26")), "1.3");
  EXPECT_EQ(Text(Interval(cutting, SECOND, 2, 1, "1.26")), "1.2");

  Query q("select 1");
  // The seconds precision of 3 has no effect on a unit without seconds.
  EXPECT_EQ(Describe(sqlIntervalValue_Create(q.query, DAY, 7, 3)), "INTERVAL DAY(7)");
  EXPECT_EQ(Describe(sqlIntervalValue_Create(q.query, HOUR_MINUTE, 2, 0)), "INTERVAL HOUR(2) to MINUTE");
  EXPECT_EQ(Describe(sqlIntervalValue_Create(q.query, DAY_SECOND, 2, 6)), "INTERVAL DAY(2) TO SECOND(6)");
  EXPECT_EQ(Describe(sqlIntervalValue_Create(q.query, SECOND, 2, 6)), "INTERVAL SECOND(2,6)");
  // A leading precision of 0 stands for the default of 2.
  EXPECT_EQ(Describe(sqlIntervalValue_Create(q.query, YEAR, 0, 0)), "INTERVAL YEAR(2)");
  // The widest text is like -99 23:59:59.999999: one sign, two digits of days, nine characters for
  // the blank and hh:mm:ss, and seven for the point and fraction.
  EXPECT_EQ(sqlValue_GetCharWidth(sqlIntervalValue_Create(q.query, DAY_SECOND, 2, 6)), 2 + 9 + 1 + 7);
  // Creation by type code: the scale only for units ending in SECOND.
  SqlValue* byCode = sqlValue_Create(q.query, 19, 2, 6);
  EXPECT_EQ(sqlValue_GetIntervalUnit(byCode), DAY_SECOND);
  EXPECT_EQ(sqlValue_GetSecondsPrecision(byCode), 6);
  EXPECT_EQ(sqlValue_GetSecondsPrecision(sqlValue_Create(q.query, 17, 2, 6)), 0);
  EXPECT_EQ(sqlValue_GetHighDtField(byCode), SQL_DT_DAY);
  EXPECT_EQ(sqlValue_GetLowDtField(byCode), SQL_DT_SECOND);
  // The comparison class divides the units into two families, day-time and year-month. Conversion,
  // comparison, union and addition work only within one of them.
  EXPECT_EQ(byCode->comparisonClass, SQL_CMP_DAY_TIME);
  EXPECT_EQ(sqlValue_Create(q.query, 14, 2, 0)->comparisonClass, SQL_CMP_YEAR_MONTH);
}

TEST(IntervalValues, ConversionsAndComparison) {
  Query q("select 1");
  // The source has nine leading digits and six fraction digits, so a refusal comes from the limits
  // of the target or from the classes, not from a source that is too narrow.
  auto convert = [&](int fromUnit, const std::string& text, int toUnit, int leading = 2, int seconds = 0) {
    SqlValue* from = Interval(q, fromUnit, 9, 6, text);
    SqlValue* to = sqlIntervalValue_Create(q.query, toUnit, leading, seconds);
    int rc = to->vector->Assign(to, from);
    return rc == 0 ? Text(to) : "refused";
  };
  EXPECT_EQ(convert(DAY_HOUR, "1 06", HOUR_MINUTE), "30:00");
  EXPECT_EQ(convert(MONTH, "18", YEAR_MONTH), "1-06");
  EXPECT_EQ(convert(MONTH, "18", YEAR), "1");
  // Fields below the target unit are dropped, not rounded: a day and a half becomes 1.
  EXPECT_EQ(convert(DAY_HOUR, "1 12", DAY), "1");
  EXPECT_EQ(convert(HOUR, "30", DAY_HOUR), "1 06");
  EXPECT_EQ(convert(MINUTE, "-300", HOUR_MINUTE), "-5:00");
  // 86400 + 7200 + 180 + 4.5 gives 93784.5 seconds.
  EXPECT_EQ(convert(DAY_SECOND, "1 02:03:04.5", SECOND, 9, 1), "93784.5");
  EXPECT_EQ(convert(SECOND, "93784.5", DAY_SECOND, 2, 2), "1 02:03:04.50");
  // 300 hours are 12 days and 12 hours. The 3000 hours of the next check make 125 days, which is
  // too many for two digits.
  EXPECT_EQ(convert(HOUR, "300", DAY_HOUR, 2), "12 12");
  EXPECT_EQ(convert(HOUR, "3000", DAY_HOUR, 2), "refused");
  EXPECT_EQ(convert(YEAR_MONTH, "2-03", MONTH, 3), "27");
  EXPECT_EQ(convert(MONTH, "27", DAY), "refused");  // the two classes never mix

  SqlValue* day = Interval(q, DAY, 2, 0, "1");
  SqlValue* hours = Interval(q, HOUR, 2, 0, "24");
  SqlValue* minutes = Interval(q, MINUTE, 4, 0, "1440");
  // Values of different units compare by duration: 1 day, 24 hours and 1440 minutes are equal, and
  // one microsecond less than a day is smaller.
  EXPECT_EQ(sqlValue_TestCompare(day, hours, SQL_CMP_EQ), SQL_TRUE);
  EXPECT_EQ(sqlValue_TestCompare(minutes, day, SQL_CMP_EQ), SQL_TRUE);
  EXPECT_EQ(sqlValue_TestCompare(Interval(q, MINUTE, 4, 0, "1441"), day, SQL_CMP_GT), SQL_TRUE);
  EXPECT_EQ(sqlValue_TestCompare(Interval(q, DAY_SECOND, 2, 6, "0 23:59:59.999999"), day, SQL_CMP_LT), SQL_TRUE);
  SqlValue* year = Interval(q, YEAR, 2, 0, "1");
  // Across the classes Compare gives 1 and has no error return, so the test for equality is the
  // one that shows the pair cannot be compared: it yields unknown, not false.
  EXPECT_EQ(year->vector->Compare(year, day), 1);
  EXPECT_EQ(sqlValue_TestCompare(year, day, SQL_CMP_EQ), SQL_UNKNOWN);

  SqlValue* united = nullptr;
  // The union reaches from the highest to the lowest field of both types, here DAY to SECOND. It
  // takes the larger leading precision, 3, and the seconds precision of the operand that has one.
  ASSERT_EQ(day->vector->UnionType(day, Interval(q, MINUTE_SECOND, 3, 2, "1:00"), &united), 0);
  EXPECT_EQ(Describe(united), "INTERVAL DAY(3) TO SECOND(2)");
  EXPECT_EQ(day->vector->UnionType(day, year, &united), -1);

  // Numbers are taken as the digit form.
  SqlValue* i = sqlValue_Create(q.query, SQL_TYPE_INTEGER, 0, 0);
  SqlValue* hm = sqlIntervalValue_Create(q.query, HOUR_MINUTE, 2, 0);
  // 130 is split from the right into two-digit fields, giving 1 hour and 30 minutes. It is not
  // read as 130 minutes.
  i->vector->SetInteger(i, 130);
  EXPECT_EQ(hm->vector->Assign(hm, i), 0);
  EXPECT_EQ(Text(hm), "1:30");
  // A number is checked less strictly than text: 199 is taken as 1 and 99, whereas a minute field
  // of 60 is refused in a string.
  i->vector->SetInteger(i, 199);
  EXPECT_EQ(hm->vector->Assign(hm, i), 0);
  EXPECT_EQ(DigitsOf(hm), "199");
  EXPECT_EQ(Text(hm), "1:99");
  int32_t n;
  // The way back to a number also uses the digit form, so 3 days 4 hours is 304 and not 76 hours.
  EXPECT_EQ(sqlValue_CastAsInteger(Interval(q, DAY_HOUR, 2, 0, "3 04"), &n), 0);
  EXPECT_EQ(n, 304);
  EXPECT_DOUBLE_EQ(sqlValue_ToDouble(Interval(q, SECOND, 2, 2, "1.25")), 1.25);

  // Reading in another unit, as date arithmetic does.
  SqlValue* d2h = Interval(q, DAY_HOUR, 2, 0, "1 12");
  // The last argument is the number of fraction digits in the result. 36 hours hold 1 whole day
  // and the rest is dropped, and half a second at six digits is 500000.
  DecInt days = sqlValue_GetInterval_InUnit(d2h, DAY, 0);
  EXPECT_EQ(DecInt_ToLong(&days), 1);
  DecInt micro = sqlValue_GetInterval_InUnit(Interval(q, SECOND, 2, 6, "0.5"), SECOND, 6);
  EXPECT_EQ(DecInt_ToLong(&micro), 500000);
  DecInt months = sqlValue_GetInterval_InUnit(Interval(q, YEAR_MONTH, 2, 0, "1-00"), MONTH, 0);
  EXPECT_EQ(DecInt_ToLong(&months), 12);
}

TEST(IntervalValues, ArithmeticExtractionAndBinary) {
  Query q("select 1");
  SqlValue* r = sqlIntervalValue_Create(q.query, HOUR_MINUTE, 2, 0);
  // The last argument of Math is the operation: 0 adds, 1 subtracts, 2 multiplies and 3 divides.
  // The operands may have different units of one class, and the hours may pass 23 because they are
  // the leading field.
  EXPECT_EQ(r->vector->Math(r, Interval(q, HOUR_MINUTE, 2, 0, "23:59"), Interval(q, MINUTE, 2, 0, "1"), 0), 0);
  EXPECT_EQ(Text(r), "24:00");
  EXPECT_EQ(r->vector->Math(r, Interval(q, HOUR_MINUTE, 2, 0, "99:00"), Interval(q, HOUR, 2, 0, "1"), 0), -1);
  // The sum of 100 hours needs three digits. The failed call leaves the earlier result in place.
  EXPECT_EQ(Text(r), "24:00");
  EXPECT_EQ(r->vector->Math(r, Interval(q, HOUR_MINUTE, 2, 0, "1:00"), Interval(q, MINUTE, 3, 0, "90"), 1), 0);
  // 60 minus 90 minutes is -30 minutes. The sign belongs to the whole interval, so it is printed
  // even before a leading 0.
  EXPECT_EQ(Text(r), "-0:30");
  SqlValue* days = sqlIntervalValue_Create(q.query, DAY, 2, 0);
  SqlValue* three = sqlValue_Create(q.query, SQL_TYPE_INTEGER, 0, 0);
  three->vector->SetInteger(three, 3);
  EXPECT_EQ(days->vector->Math(days, Interval(q, DAY, 2, 0, "10"), three, 3), 0);
  EXPECT_EQ(Text(days), "3");
  EXPECT_EQ(days->vector->Math(days, Interval(q, DAY, 2, 0, "10"), three, 2), 0);
  EXPECT_EQ(Text(days), "30");
  three->vector->SetInteger(three, 0);
  // Division by zero returns 1, apart from the -1 of the other failures. The quotient of 10 by 3
  // above is cut to 3.
  EXPECT_EQ(days->vector->Math(days, Interval(q, DAY, 2, 0, "10"), three, 3), 1);
  SqlValue* scaled = sqlValue_Create(q.query, SQL_TYPE_DECIMAL, 5, 1);
  scaled->vector->FromChar(scaled, "2", 1);
  // A DECIMAL(5,1) factor is refused although its value 2 is a whole number.
  EXPECT_EQ(days->vector->Math(days, Interval(q, DAY, 2, 0, "10"), scaled, 2), -1);
  EXPECT_EQ(days->vector->Math(days, Interval(q, DAY, 2, 0, "10"), Interval(q, DAY, 2, 0, "1"), 4), -1);
  EXPECT_EQ(days->vector->Math(days, Interval(q, DAY, 2, 0, "10"), Interval(q, YEAR, 2, 0, "1"), 0), -1);

  // Extraction reads one stored field without converting: 30 hours have no day field and give 0,
  // not 1. Seconds come back with their fraction digits, so 2.5 at scale 1 is 25. Each field
  // carries the sign of the interval.
  auto extract = [&](SqlValue* v, int field) {
    DecInt d = sqlValue_ExtractDtField(v, field);
    return DecInt_ToLong(&d);
  };
  EXPECT_EQ(extract(Interval(q, DAY_MINUTE, 2, 0, "3 04:05"), SQL_DT_HOUR), 4);
  EXPECT_EQ(extract(Interval(q, MINUTE_SECOND, 2, 1, "1:02.5"), SQL_DT_SECOND), 25);
  EXPECT_EQ(extract(Interval(q, HOUR, 2, 0, "30"), SQL_DT_DAY), 0);
  EXPECT_EQ(extract(Interval(q, DAY_SECOND, 2, 6, "-3 04:05:06.5"), SQL_DT_DAY), -3);
  EXPECT_EQ(extract(Interval(q, DAY_SECOND, 2, 6, "-3 04:05:06.5"), SQL_DT_MINUTE), -5);
  EXPECT_EQ(extract(Interval(q, YEAR_MONTH, 2, 0, "2-11"), SQL_DT_MONTH), 11);

  SqlValue* dh = Interval(q, DAY_HOUR, 2, 0, "-3 04");
  // The width is that of a packed decimal: four digits and a sign make five half bytes, rounded up
  // to 3 bytes. SECOND(2,6) has eight digits and a sign, hence 5.
  EXPECT_EQ(sqlValue_GetBinaryWidth(dh), 3);
  EXPECT_EQ(sqlValue_GetBinaryWidth(sqlIntervalValue_Create(q.query, SECOND, 2, 6)), 5);
  unsigned char packed[3];
  EXPECT_EQ(dh->vector->ToBinary(dh, packed, 3), 3);
  // The half bytes read 0 0 3 0 4 D, which is the digit form 304 followed by the minus sign D.
  EXPECT_EQ(packed[0], 0x00);
  EXPECT_EQ(packed[1], 0x30);
  EXPECT_EQ(packed[2], 0x4D);
  SqlValue* back = sqlIntervalValue_Create(q.query, DAY_HOUR, 2, 0);
  EXPECT_EQ(back->vector->FromBinary(back, packed, 3), 0);
  EXPECT_EQ(Text(back), "-3 04");
  // Negate works in place, so the former -3 04 now has sign 1.
  EXPECT_EQ(dh->vector->Negate(dh), 0);
  EXPECT_EQ(dh->vector->Sign(dh), 1);
}

// FromChar of ToChar gives the value back for random values of every unit.
TEST(IntervalValues, TextRoundTrip) {
  Query q("select 1");
  // The fixed seed makes each run draw the same values, so a failure can be repeated.
  std::mt19937 random(132);
  const int tops[] = {0, 12, 24, 60, 60};
  for (int round = 0; round < 5000; ++round) {
    int unit = static_cast<int>(random() % 13);
    int leading = 2 + static_cast<int>(random() % 14);
    int seconds = static_cast<int>(random() % 7);
    SqlValue* v = sqlIntervalValue_Create(q.query, unit, leading, seconds);
    // The precision is read back from the value because units without seconds do not keep the
    // requested one.
    int p = v->part.interval.secondsPrecision;
    // A digit form with subordinate fields in range.
    __int128 digits = static_cast<__int128>(random() % 1000000) % [&] {
      // The leading field must fit its precision: two digits give a limit of 100, so at most 99 is
      // drawn. Beyond six digits the draw itself is the limit.
      __int128 limit = 1;
      for (int i = 0; i < leading && i < 6; ++i) limit *= 10;
      return limit;
    }();
    int high = HighDtField[unit], low = LowDtField[unit];
    // Field codes fall from the coarser to the finer unit. A unit with a single field has high
    // equal to low and skips the loop.
    for (int field = high - 1; field >= low; --field) {
      int top = field == SQL_DT_MONTH ? 12 : tops[field == SQL_DT_HOUR ? 2 : 3];
      // Each step moves the number two digits to the left and adds a field: 3 days, 4 hours and 5
      // minutes grow from 3 to 304 to 30405.
      digits = digits * 100 + static_cast<int>(random() % top);
    }
    for (int i = 0; i < p; ++i) digits = digits * 10 + static_cast<int>(random() % 10);
    if (random() % 2) digits = -digits;
    char text[64];
    int n = 0;
    __int128 x = digits < 0 ? -digits : digits;
    // Digits come out lowest first and are appended in reverse below. The loop runs at least once,
    // so zero gives "0".
    do {
      text[n++] = static_cast<char>('0' + static_cast<int>(x % 10));
      x /= 10;
    } while (x != 0);
    std::string s = digits < 0 ? "-" : "";
    while (n > 0) s += text[--n];
    uint8_t bcd[36];
    int count = 0;
    for (char c : s)
      if (c != '-') bcd[count++] = static_cast<uint8_t>(c - '0');
    // The BCD digits hold no sign, so it is passed separately.
    DecInt d;
    DecInt_FromBCDStr(&d, bcd, count, digits < 0 ? -1 : 1);
    ASSERT_EQ(sqlValue_SetInterval(v, d), 0) << s;
    std::string printed = Text(v);
    SqlValue* back = v->vector->CloneType(v);
    ASSERT_EQ(FromText(back, printed), 0) << printed << " unit " << unit;
    ASSERT_EQ(back->vector->Compare(back, v), 0) << printed;
    ASSERT_EQ(Text(back), printed);
    // Both values are released in each round, so that 5000 rounds do not pile up in the query.
    sqlValue_Destroy(back);
    sqlValue_Destroy(v);
  }
}

}  // namespace
