// Exact decimals: the listed edge cases, the packed and digit-string forms,
// and random arithmetic checked against 128-bit integers.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "sql/sql.h"

namespace {

using i128 = __int128;

// Compares exact decimals with values worked out by hand and with 128-bit integers. Make builds a
// decimal from an integer through the digit-string form, Value reads its digit pairs back, and
// ExpectWellFormed checks the representation after a calculation. This constant, 36 nines, is the
// largest magnitude a decimal holds; sums, differences and products beyond it must return -1. The
// random test relies on all three helpers, so a fault in one of them shows up as an arithmetic
// failure.
const i128 kMax36 = [] {
  i128 v = 1;
  for (int i = 0; i < 36; ++i) v *= 10;
  return v - 1;
}();

// In C++ the remainder of a negative number is negative or zero, so each digit loses its sign by
// itself and `v` is never negated, which would overflow for the lowest value.
std::string ToString(i128 v) {
  if (v == 0) return "0";
  bool negative = v < 0;
  std::string s;
  while (v != 0) {
    int digit = static_cast<int>(v % 10);
    s.insert(s.begin(), static_cast<char>('0' + (digit < 0 ? -digit : digit)));
    v /= 10;
  }
  return negative ? "-" + s : s;
}

// The magnitude must not exceed kMax36, since the array has room for 36 digits. Zero goes in as
// the single digit 0 with sign 1 and relies on DecInt_FromBCDStr to set the sign to 0.
DecInt Make(i128 v) {
  uint8_t digits[36];
  int n = 0;
  std::string s = ToString(v < 0 ? -v : v);
  for (char c : s) digits[n++] = static_cast<uint8_t>(c - '0');
  DecInt d;
  EXPECT_EQ(DecInt_FromBCDStr(&d, digits, n, v < 0 ? -1 : 1), 0);
  return d;
}

// The digits are base-100 pairs, the most significant first; 36 decimal digits stay well within
// 128 bits.
i128 Value(const DecInt& d) {
  i128 v = 0;
  for (uint8_t pair : d.digits) v = v * 100 + pair;
  return d.sign < 0 ? -v : v;
}

// The sign word agrees with the digits and every pair is a base-100 digit.
void ExpectWellFormed(const DecInt& d) {
  bool zero = true;
  for (uint8_t pair : d.digits) {
    EXPECT_LE(pair, 99);
    if (pair != 0) zero = false;
  }
  // Zero has one form only, sign 0, so there is no negative zero.
  EXPECT_EQ(zero, d.sign == 0);
  EXPECT_TRUE(d.sign >= -1 && d.sign <= 1);
}

TEST(DecInt, IntegerConversionsAndComparison) {
  DecInt minimum = DecInt_FromLong(INT32_MIN);
  EXPECT_EQ(minimum.sign, -1);
  // 2147483648 fills the last five of the 18 pairs: 21, 47, 48, 36, 48.
  EXPECT_EQ(minimum.digits[13], 21);
  EXPECT_EQ(minimum.digits[14], 47);
  EXPECT_EQ(minimum.digits[15], 48);
  EXPECT_EQ(minimum.digits[16], 36);
  EXPECT_EQ(minimum.digits[17], 48);
  EXPECT_EQ(DecInt_FitsInLong(&minimum), 1);
  EXPECT_EQ(DecInt_ToLong(&minimum), INT32_MIN);
  DecInt below = minimum;
  ASSERT_EQ(DecInt_Round(&below), 0);  // one more in magnitude
  // -2147483649 is the first value below the range, as 2147483648 is the first above it.
  EXPECT_EQ(DecInt_FitsInLong(&below), 0);
  DecInt maximum = DecInt_FromLong(INT32_MAX);
  EXPECT_EQ(DecInt_FitsInLong(&maximum), 1);
  ASSERT_EQ(DecInt_Round(&maximum), 0);
  EXPECT_EQ(DecInt_FitsInLong(&maximum), 0);

  DecInt zeroU = DecInt_FromUnsignedLong(0), zero = DecInt_FromLong(0);
  EXPECT_EQ(zeroU.sign, 0);
  EXPECT_EQ(DecInt_Compare(&zeroU, &zero), 0);
  DecInt big = DecInt_FromUnsignedLong(4294967295u);
  EXPECT_EQ(DecInt_GetLength(&big), 10);
  EXPECT_EQ(Value(big), 4294967295);

  struct {
    int a, b, expected;
  } compares[] = {{-5, -3, -1}, {0, 1, -1}, {1, 0, 1}, {-1, 0, -1}, {7, 7, 0}, {-3, -5, 1}};
  for (const auto& c : compares) {
    DecInt a = DecInt_FromLong(c.a), b = DecInt_FromLong(c.b);
    EXPECT_EQ(DecInt_Compare(&a, &b), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(DecInt, EdgeCasesOfTheArithmetic) {
  DecInt v = DecInt_FromLong(0);
  ASSERT_EQ(DecInt_Subtract(&v, DecInt_FromLong(5)), 0);
  EXPECT_EQ(Value(v), -5);
  v = DecInt_FromLong(5);
  ASSERT_EQ(DecInt_Subtract(&v, DecInt_FromLong(5)), 0);
  EXPECT_EQ(v.sign, 0);
  v = Make(kMax36);
  // The sum is 10 to the 36th, which has 37 digits.
  EXPECT_EQ(DecInt_Add(&v, DecInt_FromLong(1)), -1);

  i128 e18 = 1;
  for (int i = 0; i < 18; ++i) e18 *= 10;
  v = Make(e18);
  // 10^18 times 10^17 is 10^35, which has 36 digits and just fits; one more factor of ten is
  // refused below.
  EXPECT_EQ(DecInt_Multiply(&v, Make(e18 / 10)), 0);
  EXPECT_EQ(Value(v), e18 * (e18 / 10));
  v = Make(e18);
  EXPECT_EQ(DecInt_Multiply(&v, Make(e18)), -1);

  // The quotient is cut towards zero. The remainder takes the sign of the quotient's exact value,
  // not that of the dividend as in C++: 7 / -2 leaves -1 here, where 7 % -2 is 1.
  struct {
    int a, b, quotient, remainder;
  } divisions[] = {{7, 2, 3, 1}, {-7, 2, -3, -1}, {7, -2, -3, -1}, {-7, -2, 3, 1}, {1, 5, 0, 1}, {100, 10, 10, 0}};
  for (const auto& d : divisions) {
    DecInt q = DecInt_FromLong(d.a), r;
    ASSERT_EQ(DecInt_Divide(&q, DecInt_FromLong(d.b), &r), 0);
    EXPECT_EQ(Value(q), d.quotient) << d.a << "/" << d.b;
    EXPECT_EQ(Value(r), d.remainder) << d.a << "/" << d.b;
    ExpectWellFormed(q);
    ExpectWellFormed(r);
  }
  v = DecInt_FromLong(5);
  // Division by zero fails and leaves the dividend as it was; the remainder pointer may be null.
  EXPECT_EQ(DecInt_Divide(&v, DecInt_FromLong(0), nullptr), -1);
  EXPECT_EQ(Value(v), 5);

  DecInt dropped;
  v = DecInt_FromLong(12345);
  // The digits cut off are handed back as a number with the sign of the value, so -12345 splits
  // into -123 and -45.
  DecInt_DivPow10(&v, 2, &dropped);
  EXPECT_EQ(Value(v), 123);
  EXPECT_EQ(Value(dropped), 45);
  v = DecInt_FromLong(-12345);
  DecInt_DivPow10(&v, 2, &dropped);
  EXPECT_EQ(Value(v), -123);
  EXPECT_EQ(Value(dropped), -45);
  v = DecInt_FromLong(-12345);
  DecInt_DivPow10(&v, 40, &dropped);  // clamped to 36
  EXPECT_EQ(v.sign, 0);
  EXPECT_EQ(Value(dropped), -12345);

  v = DecInt_FromLong(123);
  // 3 digits and 33 zeros fill all 36 places, so the next factor of ten has to fail.
  EXPECT_EQ(DecInt_MultPow10(&v, 33), 0);
  EXPECT_EQ(DecInt_GetLength(&v), 36);
  EXPECT_EQ(DecInt_MultPow10(&v, 1), -1);
  EXPECT_EQ(DecInt_GetLength(&v), 36);  // unchanged

  v = Make(kMax36);
  // On overflow Round returns -1 and leaves zero behind, whereas MultPow10 keeps the old value.
  EXPECT_EQ(DecInt_Round(&v), -1);
  EXPECT_EQ(v.sign, 0);
  v = DecInt_FromLong(0);
  EXPECT_EQ(DecInt_Round(&v), 0);
  EXPECT_EQ(Value(v), 1);
  // Round adds one away from zero, so -9 becomes -10.
  v = DecInt_FromLong(-9);
  EXPECT_EQ(DecInt_Round(&v), 0);
  EXPECT_EQ(Value(v), -10);

  v = DecInt_FromLong(-42);
  EXPECT_EQ(Value(*DecInt_Negate(&v)), 42);
  v = DecInt_FromLong(0);
  EXPECT_EQ(DecInt_Negate(&v)->sign, 0);
}

TEST(DecInt, DigitStringsAndPackedDecimal) {
  DecInt v = DecInt_FromLong(1005);
  uint8_t digits[36];
  // With a last argument of 0 the leading zeros are left out, one digit per byte; with 1 the
  // number is padded to all 36 places.
  ASSERT_EQ(DecInt_ToBCDStr(&v, digits, 36, 0), 4);
  EXPECT_EQ(std::string(digits, digits + 4), std::string("\1\0\0\5", 4));
  ASSERT_EQ(DecInt_ToBCDStr(&v, digits, 36, 1), 36);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(digits[i], 0);
  EXPECT_EQ(digits[32], 1);
  // Positions count from the most significant place, so the units are at 35; a position outside 0
  // to 35 reads as 0.
  EXPECT_EQ(DecInt_GetDigit(&v, 35), 5);
  EXPECT_EQ(DecInt_GetDigit(&v, 32), 1);
  EXPECT_EQ(DecInt_GetDigit(&v, 36), 0);
  EXPECT_EQ(DecInt_GetDigit(&v, -1), 0);
  DecInt zero = DecInt_FromLong(0);
  // Without padding, zero has no digits at all and the length is 0.
  EXPECT_EQ(DecInt_ToBCDStr(&zero, digits, 36, 0), 0);

  uint8_t bad[] = {1, 10};
  EXPECT_EQ(DecInt_FromBCDStr(&v, bad, 2, 1), -1);
  uint8_t zeros[] = {0, 0, 0};
  ASSERT_EQ(DecInt_FromBCDStr(&v, zeros, 3, -1), 0);
  EXPECT_EQ(v.sign, 0);
  uint8_t many[37] = {};
  // The count alone decides: 37 digits are refused even though all of them are zero.
  EXPECT_EQ(DecInt_FromBCDStr(&v, many, 37, 1), -1);

  // Packed form holds two digits per byte and the sign in the last half byte, so 3 bytes take 5
  // digits: -123 is 00 12 3D.
  uint8_t packed[3];
  v = DecInt_FromLong(-123);
  DecInt_ToPacked(&v, packed, 3);
  EXPECT_EQ(packed[0], 0x00);
  EXPECT_EQ(packed[1], 0x12);
  EXPECT_EQ(packed[2], 0x3D);
  v = DecInt_FromLong(0);
  DecInt_ToPacked(&v, packed, 3);
  EXPECT_EQ(packed[2], 0x0C);

  // Signs C and F read as plus and D as minus, and a zero with sign D becomes the ordinary zero.
  // Half byte A is refused both as a sign and as a digit.
  struct {
    uint8_t bytes[3];
    int rc;
    int value;
  } reads[] = {{{0x00, 0x12, 0x3F}, 0, 123},
               {{0x00, 0x12, 0x3C}, 0, 123},
               {{0x00, 0x12, 0x3D}, 0, -123},
               {{0x00, 0x00, 0x0D}, 0, 0},
               {{0x00, 0x12, 0x3A}, -1, 0},
               {{0x0A, 0x12, 0x3C}, -1, 0}};
  for (const auto& r : reads) {
    EXPECT_EQ(DecInt_FromPacked(&v, r.bytes, 3), r.rc);
    if (r.rc == 0) {
      EXPECT_EQ(Value(v), r.value);
      ExpectWellFormed(v);
    }
  }
  uint8_t wide[20] = {};
  wide[19] = 0x0C;
  EXPECT_EQ(DecInt_FromPacked(&v, wide, 20), -1);
  // 19 bytes hold 37 digits: the leading one must be zero.
  uint8_t full[19];
  DecInt nines;
  uint8_t nineDigits[36];
  for (auto& d : nineDigits) d = 9;
  DecInt_FromBCDStr(&nines, nineDigits, 36, -1);
  DecInt_ToPacked(&nines, full, 19);
  // 36 nines in 37 places leave the first half byte zero, hence 09.
  EXPECT_EQ(full[0], 0x09);
  ASSERT_EQ(DecInt_FromPacked(&v, full, 19), 0);
  EXPECT_EQ(DecInt_Compare(&v, &nines), 0);
  full[0] = 0x19;
  EXPECT_EQ(DecInt_FromPacked(&v, full, 19), -1);
  // A value wider than the form loses its leading digits.
  v = DecInt_FromLong(123456);
  // Two bytes hold three digits, so 123456 keeps 456 and is written as 45 6C.
  DecInt_ToPacked(&v, packed, 2);
  EXPECT_EQ(packed[0], 0x45);
  EXPECT_EQ(packed[1], 0x6C);
}

TEST(DecInt, BcdStringHelpers) {
  const uint8_t a[] = {1, 2, 3}, b[] = {9, 9}, c[] = {1, 2, 4};
  // The longer string is the greater one whatever its digits, 123 against 99; this holds for
  // strings without leading zeros.
  EXPECT_EQ(DecInt_CompareBCDStr(a, 3, b, 2), 1);
  EXPECT_EQ(DecInt_CompareBCDStr(b, 2, a, 3), -1);
  EXPECT_EQ(DecInt_CompareBCDStr(a, 3, c, 3), -1);
  EXPECT_EQ(DecInt_CompareBCDStr(a, 3, a, 3), 0);
  uint8_t x[] = {1, 0, 0};
  // 100 - 99 leaves one digit, moved to the front of `x`, and the new length is returned. Equal
  // strings give length 0.
  EXPECT_EQ(DecInt_SubtractBCDStr(x, 3, b, 2), 1);
  EXPECT_EQ(x[0], 1);
  uint8_t y[] = {5, 5};
  EXPECT_EQ(DecInt_SubtractBCDStr(y, 2, y, 2), 0);
}

// Random operands of every size, against 128-bit arithmetic.
TEST(DecInt, RandomArithmeticAgreesWith128BitIntegers) {
  std::mt19937_64 random(20261227);
  auto operand = [&]() {
    // The length is drawn from 0 to 36, so short numbers are as frequent as long ones; length 0
    // gives zero, which also brings in division by zero.
    int digits = static_cast<int>(random() % 37);
    i128 v = 0;
    for (int i = 0; i < digits; ++i) v = v * 10 + static_cast<int>(random() % 10);
    return random() % 2 ? -v : v;
  };
  auto mag = [](i128 v) { return v < 0 ? -v : v; };
  for (int round = 0; round < 20000; ++round) {
    i128 a = operand(), b = operand();
    if (round % 4 == 0) b = b % 1000000;  // small divisors and factors too
    DecInt da = Make(a), db = Make(b);
    ASSERT_EQ(DecInt_Compare(&da, &db), a < b ? -1 : (a > b ? 1 : 0));

    // The operations change their first operand in place, so each works on a copy of `da`.
    DecInt sum = da;
    int rc = DecInt_Add(&sum, db);
    if (mag(a + b) > kMax36) {
      EXPECT_EQ(rc, -1);
    } else {
      ASSERT_EQ(rc, 0);
      ASSERT_EQ(Value(sum), a + b) << ToString(a) << " + " << ToString(b);
      ExpectWellFormed(sum);
    }
    DecInt difference = da;
    rc = DecInt_Subtract(&difference, db);
    if (mag(a - b) > kMax36) {
      EXPECT_EQ(rc, -1);
    } else {
      ASSERT_EQ(rc, 0);
      ASSERT_EQ(Value(difference), a - b) << ToString(a) << " - " << ToString(b);
      ExpectWellFormed(difference);
    }
    // The product fits 128 bits only when the lengths allow it; otherwise
    // it is surely beyond 36 digits or decided by the length test below.
    int lengthA = DecInt_GetLength(&da), lengthB = DecInt_GetLength(&db);
    DecInt product = da;
    rc = DecInt_Multiply(&product, db);
    // Lengths adding up to 37 give a product below 10^37, which 128 bits can hold but 36 digits
    // may not, so the exact product decides. From 38 on the product is at least 10^36 and must be
    // refused.
    if (lengthA + lengthB <= 37) {
      i128 p = a * b;
      if (mag(p) > kMax36) {
        EXPECT_EQ(rc, -1) << ToString(a) << " * " << ToString(b);
      } else {
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(Value(product), p) << ToString(a) << " * " << ToString(b);
        ExpectWellFormed(product);
      }
    } else if (lengthA > 0 && lengthB > 0 && lengthA + lengthB > 37) {
      EXPECT_EQ(rc, -1);
    }
    DecInt quotient = da, remainder;
    rc = DecInt_Divide(&quotient, db, &remainder);
    if (b == 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(Value(quotient), a);
    } else {
      ASSERT_EQ(rc, 0);
      ASSERT_EQ(Value(quotient), a / b) << ToString(a) << " / " << ToString(b);
      // The expected remainder is built from magnitudes because C++ would give it the sign of `a`.
      i128 r = mag(a) % mag(b);
      int signProduct = (a < 0) != (b < 0) ? -1 : 1;
      ASSERT_EQ(Value(remainder), signProduct * r) << ToString(a) << " % " << ToString(b);
      ExpectWellFormed(quotient);
      ExpectWellFormed(remainder);
    }
    // 19 bytes give 37 places, enough for every decimal, so the packed form must read back
    // unchanged.
    uint8_t packed[19];
    DecInt_ToPacked(&da, packed, 19);
    DecInt back;
    ASSERT_EQ(DecInt_FromPacked(&back, packed, 19), 0);
    ASSERT_EQ(DecInt_Compare(&back, &da), 0);
  }
}

}  // namespace
