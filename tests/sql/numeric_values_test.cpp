// The value framework and the numeric types: creation by type code, the
// slot defaults, comparison across the numeric types, SMALLINT, INTEGER,
// REAL/FLOAT/DOUBLE and DECIMAL with their text, binary forms, conversions
// and arithmetic in both math modes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "tests/sql/sql_test_support.h"

namespace {

using sqltest::Describe;
using sqltest::FromText;
using sqltest::Query;
using sqltest::Text;


// Creates numeric values under a Query, feeds them text, numbers or bytes through their vector
// slots and the sqlValue_ functions, and checks return code and result together. Each value is
// entered in its query, whose third constructor argument sets the math mode: 1 rounds, 0 cuts, and
// a query made without it cuts. Conversions return 0 or -1; Math also returns 1 for a zero
// divisor. Its operation codes are 0 add, 1 subtract, 2 multiply, 3 divide and 4 remainder.
TEST(ValueFramework, CreationByTypeCodeAndDefaults) {
  Query q("select 1");
  // A type code that is not known gives a null pointer, so a caller has to test the result before
  // using a slot.
  EXPECT_EQ(sqlValue_Create(q.query, 27, 0, 0), nullptr);
  EXPECT_EQ(sqlValue_Create(q.query, -1, 0, 0), nullptr);
  struct {
    int code;
    const char* describe;
    // The class is coarser than the creation code: codes 3 and 4 share class 3, and codes 5 to 7
    // share class 4, so the two numberings must not be mixed.
    uint32_t typeClass;
  } made[] = {{1, "SMALLINT", 1}, {2, "INTEGER", 2}, {3, "DECIMAL(7,2)", 3}, {4, "NUMERIC(7,2)", 3},
              {5, "REAL", 4},     {6, "FLOAT", 4},   {7, "DOUBLE", 4}};
  for (const auto& m : made) {
    SqlValue* v = sqlValue_Create(q.query, m.code, 7, 2);
    ASSERT_NE(v, nullptr) << m.code;
    EXPECT_EQ(Describe(v), m.describe);
    EXPECT_EQ(sqlValue_GetType(v), m.typeClass);
    EXPECT_EQ(v->comparisonClass, SQL_CMP_NUMERIC);
    // A new value is null until something is stored in it; later failure checks build on this.
    EXPECT_EQ(v->nullFlag, 1);
    EXPECT_EQ(v->query, q.query);
    EXPECT_GE(v->bindIndex, 0);
    // Defaults of slots the numeric types leave alone.
    EXPECT_EQ(sqlValue_GetEnumType(v), -1);
    EXPECT_EQ(sqlValue_GetStringForm(v), 1);
    EXPECT_EQ(sqlValue_GetStringMaxLen(v), 0);
    EXPECT_EQ(sqlValue_SetDate(v, GcDate{2004, 1, 15}), -1);
    EXPECT_EQ(sqlValue_SetChar_FromHex(v, "41", 2), -1);
    EXPECT_EQ(sqlValue_GetInterval(v).sign, 0);
    EXPECT_EQ(sqlValue_ToTimestamp(v).date.year, 1);
    // The buffer starts filled so the check can tell that the default slot writes an empty string
    // and does not just return 0.
    char buffer[4] = "xyz";
    EXPECT_EQ(sqlValue_FormatDateTime(v, 0, buffer, 4), 0);
    EXPECT_EQ(buffer[0], '\0');
  }
  SqlValue* integer = sqlValue_Create(q.query, 2, 0, 0);
  // A Fetch callback that sets a SMALLINT into an INTEGER column changes nothing.
  integer->vector->SetInteger(integer, 7);
  EXPECT_EQ(sqlValue_SetSmallInt(integer, 5), -1);
  EXPECT_EQ(Text(integer), "7");
  // Widths count the longest text with its sign: -2147483648 has 11 characters and -32768 has 6.
  EXPECT_EQ(sqlValue_GetCharWidth(integer), 11);
  SqlValue* small = sqlValue_Create(q.query, 1, 0, 0);
  EXPECT_EQ(sqlValue_GetCharWidth(small), 6);
  EXPECT_EQ(small->vector->GetDecimalPrecision(small), 5);

  // A value destroyed before its query is released once: its entry is cleared.
  int index = integer->bindIndex;
  // The index was copied out beforehand because the value must not be read after this call.
  sqlValue_Destroy(integer);
  EXPECT_EQ(q.query->values[index], nullptr);
}

// Operands of different numeric types are compared by value, whichever side each stands on, so the
// slots of every type must cope with the others.
TEST(ValueFramework, TestCompareAcrossTheNumericTypes) {
  Query q("select 1");
  SqlValue* three = sqlValue_Create(q.query, 1, 0, 0);
  sqlValue_SetSmallInt(three, 3);
  SqlValue* decimal = sqlValue_Create(q.query, 3, 5, 2);
  ASSERT_EQ(FromText(decimal, "2.50"), 0);
  EXPECT_EQ(sqlValue_TestCompare(three, decimal, SQL_CMP_GT), SQL_TRUE);
  EXPECT_EQ(sqlValue_TestCompare(decimal, three, SQL_CMP_GT), SQL_FALSE);
  EXPECT_EQ(sqlValue_TestCompare(three, decimal, SQL_CMP_LE), SQL_FALSE);
  SqlValue* two = sqlValue_Create(q.query, 2, 0, 0);
  two->vector->SetInteger(two, 2);
  SqlValue* twoDecimal = sqlValue_Create(q.query, 3, 5, 2);
  FromText(twoDecimal, "2.00");
  // Scale plays no part in equality: 2.00 is held as 200 hundredths and still equals the integer
  // 2.
  EXPECT_EQ(sqlValue_TestCompare(twoDecimal, two, SQL_CMP_EQ), SQL_TRUE);
  EXPECT_EQ(sqlValue_TestCompare(two, twoDecimal, SQL_CMP_NE), SQL_FALSE);
  SqlValue* real = sqlValue_Create(q.query, 5, 0, 0);
  // 2.5 has an exact binary form, so equality with the DECIMAL 2.50 does not hang on rounding.
  sqlValue_SetFloat(real, 2.5);
  EXPECT_EQ(sqlValue_TestCompare(decimal, real, SQL_CMP_EQ), SQL_TRUE);
  EXPECT_EQ(sqlValue_TestCompare(three, real, SQL_CMP_GE), SQL_TRUE);
  EXPECT_EQ(sqlValue_TestCompare(real, three, SQL_CMP_LT), SQL_TRUE);
  EXPECT_EQ(sqlValue_TestCompare(two, three, 9), SQL_FALSE);
}

TEST(IntegerValues, TextRangesAndConversions) {
  Query q("select 1");
  SqlValue* i = sqlValue_Create(q.query, 2, 0, 0);
  struct {
    const char* text;
    int rc;
    int32_t value;
  } integers[] = {{" 42 ", 0, 42},      {"-1.9", 0, -1},   {"1e3", 0, 1000}, {"2147483648", -1, 0},
                  {"", -1, 0},          {"1,5", -1, 0},    {"12abc", -1, 0}, {".", -1, 0},
                  {"5.", 0, 5},         {"+.5", 0, 0},     {"-2147483648", 0, INT32_MIN},
                  {"2147483647", 0, INT32_MAX}, {"  ", -1, 0}, {"1E", -1, 0}};
  for (const auto& c : integers) {
    // The 99 is put in before each text so that a refused text can be seen to leave the old number
    // in place.
    i->vector->SetInteger(i, 99);
    EXPECT_EQ(FromText(i, c.text), c.rc) << c.text;
    EXPECT_EQ(i->vector->GetInteger(i), c.rc == 0 ? c.value : 99) << c.text;
  }
  SqlValue* s = sqlValue_Create(q.query, 1, 0, 0);
  EXPECT_EQ(FromText(s, "32767"), 0);
  EXPECT_EQ(FromText(s, "32768"), -1);
  EXPECT_EQ(FromText(s, "-32768"), 0);
  EXPECT_EQ(sqlValue_GetSmallInt(s), -32768);
  EXPECT_EQ(sqlValue_FromDouble(s, 32767.0), 0);
  EXPECT_EQ(sqlValue_FromDouble(s, 32767.5), -1);  // the range is checked before truncation
  EXPECT_EQ(sqlValue_FromDouble(s, -1.9), 0);
  EXPECT_EQ(sqlValue_GetSmallInt(s), -1);
  SqlValue* f = sqlValue_Create(q.query, 6, 0, 0);
  // Cut toward zero this would be INT32_MIN, but the range test sees the fraction first and
  // refuses it. A double holds both this number and the exact limit below without error.
  sqlValue_SetFloat(f, -2147483648.5);
  int32_t n = 0;
  EXPECT_EQ(sqlValue_CastAsInteger(f, &n), -1);
  sqlValue_SetFloat(f, -2147483648.0);
  EXPECT_EQ(sqlValue_CastAsInteger(f, &n), 0);
  EXPECT_EQ(n, INT32_MIN);
  // Assignment between the integer types checks the target's range.
  i->vector->SetInteger(i, 40000);
  EXPECT_EQ(s->vector->Assign(s, i), -1);
  i->vector->SetInteger(i, -300);
  EXPECT_EQ(s->vector->Assign(s, i), 0);
  EXPECT_EQ(sqlValue_GetSmallInt(s), -300);
  DecInt d;
  // The last argument is the scale wanted: -300 at scale 2 comes back as -30000 hundredths.
  EXPECT_EQ(sqlValue_CastAsDecimal(i, &d, 2), 0);
  EXPECT_EQ(DecInt_ToLong(&d), -30000);
  // Binary forms: native order, exact lengths.
  unsigned char bytes[8];
  EXPECT_EQ(i->vector->ToBinary(i, bytes, sizeof bytes), 4);
  SqlValue* back = sqlValue_Create(q.query, 2, 0, 0);
  EXPECT_EQ(back->vector->FromBinary(back, bytes, 4), 0);
  EXPECT_EQ(back->vector->GetInteger(back), -300);
  EXPECT_EQ(back->vector->FromBinary(back, bytes, 2), -1);
}

TEST(IntegerValues, Arithmetic) {
  Query q("select 1");
  // Each call makes a fresh value entered in the query, so operands may be written inline and are
  // left to the query.
  auto integer = [&](int32_t n) {
    SqlValue* v = sqlValue_Create(q.query, 2, 0, 0);
    v->vector->SetInteger(v, n);
    return v;
  };
  auto small = [&](int16_t n) {
    SqlValue* v = sqlValue_Create(q.query, 1, 0, 0);
    sqlValue_SetSmallInt(v, n);
    return v;
  };
  SqlValue* r = sqlValue_Create(q.query, 2, 0, 0);
  // The products sit at the edge: 46341 squared is 2147488281, above INT32_MAX, while 46340 times
  // 46341 is 2147441940 and fits. Division cuts toward zero, so 7 / -2 is -3, and a remainder
  // takes the sign of the dividend. INT32_MIN with -1 is refused for the remainder as well as the
  // quotient, and operation 5 is refused as unknown.
  struct {
    int32_t a, b;
    int op, rc;
    int32_t result;
  } cases[] = {
      {INT32_MAX, 1, 0, -1, 0},     {INT32_MIN, 1, 1, -1, 0},     {46341, 46341, 2, -1, 0},
      {-46340, 46341, 2, 0, -2147441940}, {7, -2, 3, 0, -3},      {7, -2, 4, 0, 1},
      {-7, 2, 4, 0, -1},            {5, 0, 4, 1, 0},              {5, 0, 3, 1, 0},
      {INT32_MIN, -1, 3, -1, 0},    {INT32_MIN, -1, 4, -1, 0},    {INT32_MIN, 1, 2, 0, INT32_MIN},
      {-5, 9, 0, 0, 4},             {5, 9, 5, -1, 0},
  };
  for (const auto& c : cases) {
    // The preset keeps the result of the previous case from passing as the result of this one.
    r->vector->SetInteger(r, 12345);
    EXPECT_EQ(r->vector->Math(r, integer(c.a), integer(c.b), c.op), c.rc) << c.a << " op" << c.op << " " << c.b;
    if (c.rc == 0) {
      EXPECT_EQ(r->vector->GetInteger(r), c.result) << c.a << " op" << c.op << " " << c.b;
    }
  }
  int32_t p;
  // The true product is 2147483648, one above INT32_MAX. 65536 times 32768 is the same number, and
  // only its negative fits.
  EXPECT_EQ(sqlValue_SafeIntMultiply(INT32_MIN, -1, &p), -1);
  EXPECT_EQ(sqlValue_SafeIntMultiply(65536, 32768, &p), -1);
  EXPECT_EQ(sqlValue_SafeIntMultiply(-65536, 32768, &p), 0);
  EXPECT_EQ(p, INT32_MIN);
  SqlValue* rs = sqlValue_Create(q.query, 1, 0, 0);
  EXPECT_EQ(rs->vector->Math(rs, small(-32768), small(-1), 3), -1);
  EXPECT_EQ(rs->vector->Math(rs, small(200), small(200), 2), -1);
  EXPECT_EQ(rs->vector->Math(rs, small(7), small(0), 4), 1);
  // Unlike INT32_MIN with -1, this remainder succeeds: 32768, the quotient, fits in the int that
  // C++ promotes 16-bit operands to.
  EXPECT_EQ(rs->vector->Math(rs, small(-32768), small(-1), 4), 0);
  EXPECT_EQ(rs->vector->Math(rs, integer(1), small(1), 0), -1);  // an operand above the result's type
  // An operand of a smaller type is widened to the INTEGER result, so mixed operands need no cast.
  EXPECT_EQ(r->vector->Math(r, small(20), integer(22), 0), 0);
  EXPECT_EQ(r->vector->GetInteger(r), 42);
  SqlValue* m = integer(INT32_MIN);
  // The lowest number has no positive counterpart in two's complement, so negating it must fail
  // rather than wrap to itself.
  EXPECT_EQ(m->vector->Negate(m), -1);
  SqlValue* ms = small(INT16_MIN);
  EXPECT_EQ(ms->vector->Negate(ms), -1);
  EXPECT_EQ(ms->vector->Sign(ms), -1);
}

// The text has a fixed 22 characters: sign, digit, point, 14 digits, E, exponent sign and three
// exponent digits. The largest double prints ...6231 and not ...6232, which would be too large to
// read back as a double.
TEST(FloatValues, TextFormAndArithmetic) {
  Query q("select 1");
  SqlValue* v = sqlValue_Create(q.query, 7, 0, 0);
  struct {
    double number;
    const char* text;
  } texts[] = {{0.0, "+0.00000000000000E+000"},    {1.5, "+1.50000000000000E+000"},
               {-0.00025, "-2.50000000000000E-004"}, {123.456, "+1.23456000000000E+002"},
               {1.0, "+1.00000000000000E+000"},    {1000.0, "+1.00000000000000E+003"},
               {1e-300, "+1.00000000000000E-300"},  {9.9999999999999999e22, "+1.00000000000000E+023"},
               {1.7976931348623157e308, "+1.79769313486231E+308"}};
  for (const auto& t : texts) {
    ASSERT_EQ(sqlValue_SetFloat(v, t.number), 0);
    EXPECT_EQ(Text(v), t.text) << t.number;
  }
  // Every power of ten and its neighbours print a mantissa from 1 to below 10.
  for (int e = -307; e <= 308; ++e) {
    // The number just below a power of ten is the hard one: a poor scaling step could print its
    // mantissa as 10 or as 0.99.
    for (double d : {std::pow(10.0, e), std::nextafter(std::pow(10.0, e), 0.0)}) {
      // A number that the type refuses has no text to check; 1e-310 below is one.
      if (sqlValue_SetFloat(v, d) != 0) continue;
      std::string text = Text(v);
      ASSERT_EQ(text.size(), 22u) << d;
      ASSERT_TRUE(text[1] >= '1' && text[1] <= '9') << text;
      double read = 0;
      ASSERT_EQ(sqlValue_Char2Double(text.data(), 22, &read), 0) << text;
      // Fifteen digits cannot carry a whole double, so the ratio may be off by 1e-14; a ratio
      // works for tiny and huge numbers alike.
      ASSERT_NEAR(read / d, 1.0, 1e-14) << text;
    }
  }
  // This is below the smallest normal double, about 2.2e-308, and is refused instead of being
  // stored with fewer digits.
  EXPECT_EQ(sqlValue_SetFloat(v, 1e-310), -1);
  double d = 7;
  EXPECT_EQ(sqlValue_Char2Double("1e400", 5, &d), -1);
  EXPECT_EQ(sqlValue_Char2Double("-0", 2, &d), 0);
  EXPECT_EQ(d, 0.0);
  EXPECT_EQ(sqlValue_Char2Double("1.5e-3", 6, &d), 0);
  EXPECT_DOUBLE_EQ(d, 0.0015);

  auto real = [&](double x) {
    SqlValue* f = sqlValue_Create(q.query, 6, 0, 0);
    sqlValue_SetFloat(f, x);
    return f;
  };
  // A zero divisor is reported as 1 for division and remainder alike, so no infinity or NaN
  // reaches the result; overflow, as in 1e308 times 10, gives -1.
  EXPECT_EQ(v->vector->Math(v, real(1.0), real(0.0), 3), 1);
  EXPECT_EQ(v->vector->Math(v, real(1.0), real(0.0), 4), 1);
  EXPECT_EQ(v->vector->Math(v, real(1e308), real(10.0), 2), -1);
  // The quotient -3.75 is cut to -3, and 7.5 minus -3 times -2 leaves 1.5, with the sign of the
  // dividend.
  EXPECT_EQ(v->vector->Math(v, real(7.5), real(-2.0), 4), 0);
  EXPECT_DOUBLE_EQ(sqlValue_GetFloat(v), 1.5);
  SqlValue* i = sqlValue_Create(q.query, 2, 0, 0);
  i->vector->SetInteger(i, 3);
  EXPECT_EQ(v->vector->Math(v, real(0.5), i, 0), 0);
  EXPECT_DOUBLE_EQ(sqlValue_GetFloat(v), 3.5);
  DecInt digits;
  sqlValue_SetFloat(v, 2.675);
  EXPECT_EQ(sqlValue_CastAsDecimal(v, &digits, 2), 0);
  EXPECT_EQ(DecInt_ToLong(&digits), 267);  // TRUNCATE
}

// A text is split so that its value is sign times digits times ten to the power exponent minus
// scale: -12.5e-3 gives -1, 125, 1 and -3, which is -0.0125. Leading zeros are dropped but
// trailing ones stay, so 000.0500 gives 500 at scale 4. Zero has sign 0 and no digits.
TEST(NumericText, MantissaAndExponent) {
  struct {
    const char* text;
    int rc, sign;
    const char* digits;
    int scale, exponent;
  } cases[] = {
      {"000.0500", 0, 1, "500", 4, 0}, {"0.000", 0, 0, "", 0, 0},   {"1E00012", 0, 1, "1", 0, 12},
      {"1E12345", -1, 0, "", 0, 0},    {"1E", -1, 0, "", 0, 0},     {"-12.5e-3", 0, -1, "125", 1, -3},
      {"1.2.3", -1, 0, "", 0, 0},      {"E5", -1, 0, "", 0, 0},     {"1E+0", 0, 1, "1", 0, 0},
      {"1e5x", -1, 0, "", 0, 0},
  };
  for (const auto& c : cases) {
    // Sign, scale and exponent start at 9, which no case expects, so an output left unwritten
    // shows up.
    int sign = 9, count = 0, scale = 9, exponent = 9;
    char digits[40] = {};
    EXPECT_EQ(sqlValue_Char2MantExp(c.text, static_cast<int>(std::strlen(c.text)), 30, &sign, digits, &count, &scale,
                                    &exponent),
              c.rc)
        << c.text;
    if (c.rc != 0) continue;
    EXPECT_EQ(sign, c.sign) << c.text;
    EXPECT_EQ(std::string(digits, static_cast<size_t>(count)), c.digits) << c.text;
    EXPECT_EQ(scale, c.scale) << c.text;
    EXPECT_EQ(exponent, c.exponent) << c.text;
  }
  int32_t n;
  int16_t h;
  EXPECT_EQ(sqlValue_Char2LongDecInt("123456789", 9, &n), 0);
  EXPECT_EQ(n, 123456789);
  // The limit is on digits, not value: 1234567890 would fit in 32 bits, yet ten digits are
  // refused.
  EXPECT_EQ(sqlValue_Char2LongDecInt("1234567890", 10, &n), -1);
  EXPECT_EQ(sqlValue_Char2LongDecInt("12a", 3, &n), -1);
  // Empty text counts as zero here, whereas FromText on an INTEGER refuses it.
  EXPECT_EQ(sqlValue_Char2LongDecInt("", 0, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(sqlValue_Char2ShortDecInt("2004", 4, &h), 0);
  EXPECT_EQ(h, 2004);
  // Five digits are refused although 20040 is within the range of 16 bits.
  EXPECT_EQ(sqlValue_Char2ShortDecInt("20040", 5, &h), -1);
}

TEST(DecimalValues, TextInBothMathModes) {
  // The mode belongs to the query, so each text is stored through two queries to see both results.
  Query rounding("select 1", "ORVA", 1), cutting("select 1", "ORVA", 0);
  // Rounding comes before the precision check: 999.995 becomes 1000.00, too long for DECIMAL(5,2),
  // while cutting keeps 999.99. Halves go away from zero, so -0.5 gives -1, and a result of zero
  // loses its minus sign. Digits lost below the scale are no error, as 1E-40 shows. The zero
  // before the point is left out when scale equals precision.
  struct {
    int precision, scale;
    const char* text;
    int rcRound;
    const char* round;
    int rcCut;
    const char* cut;
  } cases[] = {
      {5, 2, "123.456", 0, "123.46", 0, "123.45"}, {5, 2, "1234.5", -1, "", -1, ""},
      {5, 2, " 12.5 ", 0, "12.50", 0, "12.50"},   {3, 0, "-0.5", 0, "-1", 0, "0"},
      {3, 0, "-0.4", 0, "0", 0, "0"},             {5, 1, "1.5E2", 0, "150.0", 0, "150.0"},
      {31, 31, "1E-40", 0, ".0000000000000000000000000000000", 0, ".0000000000000000000000000000000"},
      {5, 2, "0", 0, "0.00", 0, "0.00"},          {2, 2, ".05", 0, ".05", 0, ".05"},
      {5, 2, "-.05", 0, "-0.05", 0, "-0.05"},     {3, 0, "0", 0, "0", 0, "0"},
      {5, 2, "999.995", -1, "", 0, "999.99"},     {5, 2, "abc", -1, "", -1, ""},
  };
  for (const auto& c : cases) {
    for (int mode = 0; mode < 2; ++mode) {
      Query& q = mode ? rounding : cutting;
      SqlValue* v = sqlValue_Create(q.query, 3, c.precision, c.scale);
      int rc = FromText(v, c.text);
      EXPECT_EQ(rc, mode ? c.rcRound : c.rcCut) << c.text << " mode " << mode;
      if (rc == 0) {
        EXPECT_EQ(Text(v), mode ? c.round : c.cut) << c.text << " mode " << mode;
      } else {
        EXPECT_EQ(v->nullFlag, 1);
      }
    }
  }
  SqlValue* v = sqlValue_Create(rounding.query, 3, 31, 0);
  ASSERT_EQ(FromText(v, "1" + std::string(30, '0')), 0);
  EXPECT_EQ(Text(v), "1" + std::string(30, '0'));
  EXPECT_EQ(Describe(v), "DECIMAL(31,0)");
  // The width is two above the 31 digits, enough for a sign and a point.
  EXPECT_EQ(sqlValue_GetCharWidth(v), 33);
  // A failed FromChar of a number that does not fit leaves the value null;
  // a text that is no number leaves it unchanged.
  SqlValue* w = sqlValue_Create(rounding.query, 3, 5, 2);
  FromText(w, "1.25");
  EXPECT_EQ(FromText(w, "x"), -1);
  EXPECT_EQ(w->nullFlag, 0);
  EXPECT_EQ(sqlValue_FromDouble(w, 1e40), -1);
  EXPECT_EQ(w->nullFlag, 0);
  // This value has held no number yet, so it is null from creation, and the refused call must not
  // clear the flag. The one above held 1.25 and stays not null.
  SqlValue* big = sqlValue_Create(rounding.query, 3, 31, 0);
  EXPECT_EQ(sqlValue_FromDouble(big, 1e31), -1);
  EXPECT_EQ(big->nullFlag, 1);
  SqlValue* tenth = sqlValue_Create(rounding.query, 3, 5, 3);
  EXPECT_EQ(sqlValue_FromDouble(tenth, 0.1), 0);
  EXPECT_EQ(Text(tenth), "0.100");
}

TEST(DecimalValues, CompareConvertAndBinary) {
  Query q("select 1", "ORVA", 1);
  auto dec = [&](int p, int s, const std::string& text) {
    SqlValue* v = sqlValue_Create(q.query, 3, p, s);
    EXPECT_EQ(FromText(v, text), 0) << text;
    return v;
  };
  // Brought to scale 31, ten to the 30th would need 62 digits, twice what a DECIMAL declares here,
  // so the comparison must give the right order even where scales lie this far apart.
  EXPECT_EQ(sqlValue_TestCompare(dec(31, 31, ".5"), dec(31, 0, "1" + std::string(30, '0')), SQL_CMP_LT), SQL_TRUE);
  EXPECT_EQ(sqlValue_TestCompare(dec(31, 0, "1" + std::string(30, '0')), dec(31, 31, ".5"), SQL_CMP_GT), SQL_TRUE);
  EXPECT_EQ(sqlValue_TestCompare(dec(31, 0, "-1" + std::string(30, '0')), dec(31, 31, "-.5"), SQL_CMP_LT), SQL_TRUE);
  // The stored digits are -25 and -225, which alone would order the wrong way; at a common scale
  // they are -250 and -225.
  EXPECT_EQ(sqlValue_TestCompare(dec(5, 1, "-2.5"), dec(5, 2, "-2.25"), SQL_CMP_LT), SQL_TRUE);
  int32_t n;
  EXPECT_EQ(sqlValue_CastAsInteger(dec(5, 1, "2.5"), &n), 0);
  EXPECT_EQ(n, 3);
  // The same 2.5 gives 3 under the rounding query and 2 under this one, because the cast follows
  // the mode of the value's own query.
  Query cut("select 1");
  SqlValue* c = sqlValue_Create(cut.query, 3, 5, 1);
  FromText(c, "2.5");
  EXPECT_EQ(sqlValue_CastAsInteger(c, &n), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(sqlValue_CastAsInteger(dec(10, 0, "3000000000"), &n), -1);
  // Five digits and a sign take six half-bytes, thus three bytes: 00123 followed by D for minus
  // gives 00 12 3D.
  unsigned char packed[3];
  EXPECT_EQ(dec(5, 2, "-1.23")->vector->ToBinary(dec(5, 2, "-1.23"), packed, 3), 3);
  EXPECT_EQ(packed[0], 0x00);
  EXPECT_EQ(packed[1], 0x12);
  EXPECT_EQ(packed[2], 0x3D);
  // The packed bytes carry no scale, so the reading value has to be made with the same precision
  // and scale as the written one.
  SqlValue* back = sqlValue_Create(q.query, 3, 5, 2);
  EXPECT_EQ(back->vector->FromBinary(back, packed, 3), 0);
  EXPECT_EQ(Text(back), "-1.23");
  EXPECT_DOUBLE_EQ(sqlValue_ToDouble(back), -1.23);
  // SetDecimal takes the digits at the column's own scale.
  SqlValue* column = sqlValue_Create(q.query, 3, 5, 2);
  EXPECT_EQ(sqlValue_SetDecimal(column, DecInt_FromLong(12345)), 0);
  EXPECT_EQ(Text(column), "123.45");
  // Six digits exceed the precision of 5; the call is refused and the old 123.45 stays.
  EXPECT_EQ(sqlValue_SetDecimal(column, DecInt_FromLong(123456)), -1);
  EXPECT_EQ(Text(column), "123.45");
  // Assignment from the integer and float types.
  SqlValue* i = sqlValue_Create(q.query, 2, 0, 0);
  i->vector->SetInteger(i, 999);
  // At scale 2 the integer 999 needs five digits, 99900, and just fits; 1000 would need six.
  EXPECT_EQ(column->vector->Assign(column, i), 0);
  EXPECT_EQ(Text(column), "999.00");
  i->vector->SetInteger(i, 1000);
  EXPECT_EQ(column->vector->Assign(column, i), -1);
  SqlValue* f = sqlValue_Create(q.query, 7, 0, 0);
  // 0.125 is exact in binary and lies halfway between 0.12 and 0.13, so the result shows the
  // rounding mode.
  sqlValue_SetFloat(f, 0.125);
  EXPECT_EQ(column->vector->Assign(column, f), 0);
  EXPECT_EQ(Text(column), "0.13");
  SqlValue* united = nullptr;
  // The common type is the same whichever operand is asked: scale 2 from the column and precision
  // 10, the digit count of INT32_MAX. A float operand turns it into DOUBLE.
  ASSERT_EQ(column->vector->UnionType(column, i, &united), 0);
  EXPECT_EQ(Describe(united), "DECIMAL(10,2)");
  ASSERT_EQ(i->vector->UnionType(i, column, &united), 0);
  EXPECT_EQ(Describe(united), "DECIMAL(10,2)");
  ASSERT_EQ(column->vector->UnionType(column, f, &united), 0);
  EXPECT_EQ(Describe(united), "DOUBLE");
}

TEST(DecimalValues, Arithmetic) {
  Query rounding("select 1", "ORVA", 1), cutting("select 1", "ORVA", 0);
  // The result's own scale decides where a quotient ends: 2 / 3 at scale 2 is 0.67 rounded and
  // 0.66 cut. 99999 squared has ten digits and does not fit in five. DECIMAL has no remainder, so
  // operation 4 gives -1 even with a nonzero divisor.
  struct {
    const char *a, *b;
    int op, precision, scale;
    int rc;
    const char *round, *cut;
  } cases[] = {
      {"0.00", "5.00", 1, 7, 2, 0, "-5.00", "-5.00"},
      {"1", "3", 3, 31, 10, 0, "0.3333333333", "0.3333333333"},
      {"2", "3", 3, 5, 2, 0, "0.67", "0.66"},
      {"7", "0", 3, 5, 2, 1, "", ""},
      {"0", "7", 3, 5, 2, 0, "0.00", "0.00"},
      {"-7", "2", 3, 5, 2, 0, "-3.50", "-3.50"},
      {"100", "0.001", 3, 10, 0, 0, "100000", "100000"},
      {"1.5", "2.25", 2, 7, 3, 0, "3.375", "3.375"},
      {"99999", "99999", 2, 5, 0, -1, "", ""},
      {"7", "2", 4, 5, 2, -1, "", ""},
  };
  for (const auto& c : cases) {
    for (int mode = 0; mode < 2; ++mode) {
      Query& q = mode ? rounding : cutting;
      // Operands share one wide type, so differences between cases come from the numbers and the
      // result type alone.
      SqlValue* a = sqlValue_Create(q.query, 3, 31, 6);
      SqlValue* b = sqlValue_Create(q.query, 3, 31, 6);
      ASSERT_EQ(FromText(a, c.a), 0);
      ASSERT_EQ(FromText(b, c.b), 0);
      SqlValue* r = sqlValue_Create(q.query, 3, c.precision, c.scale);
      int rc = r->vector->Math(r, a, b, c.op);
      EXPECT_EQ(rc, c.rc) << c.a << " op" << c.op << " " << c.b;
      if (rc == 0) {
        EXPECT_EQ(Text(r), mode ? c.round : c.cut) << c.a << " op" << c.op << " " << c.b;
      }
    }
  }
  // The product's scale is cut to 36 before the rescale to the result.
  SqlValue* x = sqlValue_Create(rounding.query, 3, 31, 20);
  ASSERT_EQ(FromText(x, "0.00000000001234567890"), 0);
  SqlValue* square = sqlValue_Create(rounding.query, 3, 31, 30);
  // Two scales of 20 make 40. The square is about 1.52415787502E-22, and at scale 30 its last
  // digits, 152415787.50, round up to 152415788.
  ASSERT_EQ(square->vector->Math(square, x, x, 2), 0);
  EXPECT_EQ(Text(square), "0.000000000000000000000152415788");
}

// FromChar of ToChar gives the value back, for random digits at several
// precisions and scales.
TEST(DecimalValues, TextRoundTrip) {
  Query q("select 1");
  // A fixed seed makes each run draw the same numbers, so a failure can be repeated.
  std::mt19937 random(27);
  for (int round = 0; round < 3000; ++round) {
    int precision = 1 + static_cast<int>(random() % 31);
    // Scale may equal precision, which covers texts without a zero before the point.
    int scale = static_cast<int>(random() % (precision + 1));
    // With no more digits than the precision, SetDecimal has no reason to refuse the number.
    // Leading zeros may be drawn, so short numbers and zero occur too.
    int digits = 1 + static_cast<int>(random() % precision);
    std::string number;
    for (int i = 0; i < digits; ++i) number += static_cast<char>('0' + random() % 10);
    uint8_t bcd[36];
    for (int i = 0; i < digits; ++i) bcd[i] = static_cast<uint8_t>(number[i] - '0');
    DecInt d;
    DecInt_FromBCDStr(&d, bcd, digits, random() % 2 ? -1 : 1);
    SqlValue* v = sqlValue_Create(q.query, random() % 2 ? 3 : 4, precision, scale);
    ASSERT_EQ(sqlValue_SetDecimal(v, d), 0);
    std::string text = Text(v);
    // The clone has the same precision and scale but not the number, so the text is the only way
    // the digits can reach it.
    SqlValue* back = v->vector->CloneType(v);
    ASSERT_EQ(FromText(back, text), 0) << text;
    DecInt again = sqlValue_GetDecimal(back);
    ASSERT_EQ(DecInt_Compare(&again, &d), 0) << text;
    // Destroying both values in each round keeps thousands of them from piling up in the query.
    sqlValue_Destroy(back);
    sqlValue_Destroy(v);
  }
}

}  // namespace
