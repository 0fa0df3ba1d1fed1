// 64-bit values as word pairs, big-endian fields and the bit search.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/pk.h"

namespace {

constexpr uint64_t kMax = UINT64_MAX;
constexpr uint64_t kTop = uint64_t{1} << 63;

// The braces fill lo first and hi second, the order the layout test below relies on. The cast
// keeps the low 32 bits, so H(2^32 + 5) is {5, 1}.
HiLo64 H(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }
// The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t N(HiLo64 x) { return (uint64_t{x.hi} << 32) | x.lo; }

TEST(HiLo64Test, LowWordFirstLikeANativeLittleEndianInteger) {
  HiLo64 x = H(0x0102030405060708ull);
  EXPECT_EQ(x.lo, 0x05060708u);
  EXPECT_EQ(x.hi, 0x01020304u);
  uint64_t native = 0;
  // The copy below reads eight bytes out of the pair, so padding or a wider field has to stop the
  // build.
  static_assert(sizeof(HiLo64) == sizeof(uint64_t));
  // Compares the bytes in memory, not the value. On a little-endian host they run 08 07 06 05 04
  // 03 02 01, which needs lo at offset 0.
  std::memcpy(&native, &x, sizeof native);
  EXPECT_EQ(native, 0x0102030405060708ull);
  EXPECT_EQ(N(Make64(0xDEADBEEF)), 0xDEADBEEFull);
}

TEST(HiLo64Test, AdditionAndSubtractionCarryBetweenWordsAndWrap) {
  struct Case {
    const char* what;
    HiLo64 result;
    uint64_t expected;
  };
  // The operations run while the table is built; the loop only compares. In "Add64 carries" the
  // low words add up to 0xFFFFFFFE with a carry of 1, which becomes the high word.
  const Case cases[] = {
      {"Incr64 carries into the high word", Incr64(HiLo64{0xFFFFFFFF, 0}, 1), uint64_t{1} << 32},
      {"Decr64 borrows from the high word", Decr64(HiLo64{0, 1}, 1), 0xFFFFFFFFull},
      {"Incr64 wraps at 2^64", Incr64(H(kMax), 2), 1},
      {"Decr64 wraps below 0", Decr64(H(0), 1), kMax},
      {"Sub64 of 0 and 1", Sub64(H(0), H(1)), kMax},
      {"Add64 carries", Add64(H(0xFFFFFFFF), H(0xFFFFFFFF)), 0x1FFFFFFFEull},
      {"Add64 wraps", Add64(H(kMax), H(kMax)), kMax - 1},
      {"Sub64 borrows", Sub64(H(uint64_t{5} << 32), H(1)), (uint64_t{5} << 32) - 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(N(c.result), c.expected) << c.what;
  }
}

TEST(HiLo64Test, Shifts) {
  struct Case {
    bool right;
    uint64_t value;
    int n;
    uint64_t expected;
  };
  // Counts of 0, 32 and 64 are the edges for an implementation on 32-bit words, because C++ leaves
  // a shift by the full word width undefined. In the left shift by 1, bit 63 drops out and bit 31
  // crosses into the high word, which gives 0x100000000.
  const Case cases[] = {
      {true, kTop, 63, 1},
      {true, 0xAABBCCDD11223344ull, 32, 0xAABBCCDDull},  // high word moves into the low word
      {true, 0xAABBCCDD11223344ull, 0, 0xAABBCCDD11223344ull},
      {true, kMax, 1, kMax >> 1},                       // logical: no sign fill
      {true, kMax, 64, 0},
      {false, 1, 63, kTop},
      {false, 0x11223344ull, 32, 0x1122334400000000ull},
      {false, kMax, 0, kMax},
      {false, 0x8000000080000000ull, 1, 0x100000000ull},
      {false, kMax, 64, 0},
  };
  for (const Case& c : cases) {
    HiLo64 x = H(c.value);
    // Both shifts change their operand in place, so x is made afresh for each case.
    c.right ? ShiftR64(&x, c.n) : ShiftL64(&x, c.n);
    EXPECT_EQ(N(x), c.expected) << (c.right ? "right " : "left ") << c.value << " by " << c.n;
  }
}

TEST(HiLo64Test, MultiplyAndItsOverflowFlag) {
  struct Case {
    uint64_t a, b, product;
    int flag;
  };
  // 2^63 x 2 pushes the single set bit out and leaves 0 with the flag set, while 2^32 x 2^31 just
  // fits as 2^63. The expected products use native unsigned arithmetic, which wraps modulo 2^64 as
  // well.
  const Case cases[] = {
      {kTop, 2, 0, 1},
      {uint64_t{1} << 32, uint64_t{1} << 31, kTop, 0},
      {123456789, 1000, 123456789000ull, 0},
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE00000001ull, 0},
      {kMax, 0, 0, 0},
      {0, kMax, 0, 0},
      {uint64_t{3} << 62, 3, (uint64_t{3} << 62) * 3, 1},
      // Only a bit shifted out of the multiplicand counts, not a carry out
      // of the running sum: 3 x (2^63 - 1) wraps with the flag clear.
      {kTop - 1, 3, (kTop - 1) * 3, 0},
  };
  for (const Case& c : cases) {
    // Starting at -1 exposes a call that leaves the flag unwritten, since the expected values are
    // 0 and 1.
    int flag = -1;
    HiLo64 p = Mul64(H(c.a), H(c.b), &flag);
    EXPECT_EQ(N(p), c.product) << c.a << " x " << c.b;
    EXPECT_EQ(flag, c.flag) << c.a << " x " << c.b;
  }
  // The flag pointer may be null when the caller has no use for the overflow.
  EXPECT_EQ(N(Mul64(H(6), H(7), nullptr)), 42u);
}

TEST(HiLo64Test, DivideGivesQuotientAndRemainder) {
  struct Case {
    uint64_t dividend, divisor, quotient, remainder;
  };
  // Divisors close to 2^63 leave no spare bit above the remainder. In the last case 2^63 + 5 holds
  // 2^63 - 1 once, and 6 is left over.
  const Case cases[] = {
      {10, 3, 3, 1},
      {kMax, kTop, 1, kTop - 1},
      {5, 7, 0, 5},
      {kMax, 1, kMax, 0},
      {kMax, kMax, 1, 0},
      {kMax, 10, kMax / 10, kMax % 10},
      {0x123456789ABCDEF0ull, 0x12345ull, 0x123456789ABCDEF0ull / 0x12345, 0x123456789ABCDEF0ull % 0x12345},
      {kTop + 5, kTop - 1, 1, 6},
  };
  for (const Case& c : cases) {
    // The fill pattern shows whether both words of the remainder get written, also where the
    // result is 0.
    HiLo64 rest{0xEEEEEEEE, 0xEEEEEEEE};
    HiLo64 q = Div64(H(c.dividend), H(c.divisor), &rest);
    EXPECT_EQ(N(q), c.quotient) << c.dividend << " / " << c.divisor;
    EXPECT_EQ(N(rest), c.remainder) << c.dividend << " / " << c.divisor;
  }
  // By zero: quotient 0, remainder untouched.
  HiLo64 rest{0x12345678, 0x9ABCDEF0};
  EXPECT_EQ(N(Div64(H(99), H(0), &rest)), 0u);
  EXPECT_EQ(rest.lo, 0x12345678u);
  EXPECT_EQ(rest.hi, 0x9ABCDEF0u);
}

TEST(HiLo64Test, DecimalText) {
  struct Case {
    uint64_t value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"}, {7, "7"}, {10, "10"}, {4294967296ull, "4294967296"}, {kMax, "18446744073709551615"},
  };
  for (const Case& c : cases) {
    // 2^64 - 1 has 20 digits, so 21 bytes are just enough with the terminator.
    char buffer[21];
    // Without zeros in the buffer beforehand, a missing terminator makes the text comparison fail.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(I64toCh(H(c.value), buffer, 10), buffer);
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(N(ChtoI64(c.text, 10)), c.value) << c.text;
  }
  // Base 10 is the one base this test finds accepted for output; these give null and leave the
  // buffer as it was. ChtoI64 does read other bases.
  for (int base : {16, 2, 8, 0, -10}) {
    char buffer[21] = "untouched";
    EXPECT_EQ(I64toCh(H(255), buffer, base), nullptr) << base;
    EXPECT_STREQ(buffer, "untouched");
  }
}

TEST(HiLo64Test, DigitStringsInABase) {
  struct Case {
    const char* text;
    int base;
    uint64_t value;
  };
  // The value builds up digit by digit: "17" in base 8 is 1 x 8 + 7 = 15. A result of 0 can mean
  // zero, an empty string, bad input or a wrapped value, so a caller can't tell these apart.
  const Case cases[] = {
      {"00042", 10, 42},
      {"4a2", 10, 0},  // one non-digit makes the whole value 0
      {"", 10, 0},
      {"-5", 10, 0},
      {" 5", 10, 0},
      {"5 ", 10, 0},
      {"\xB5", 10, 0},  // a byte above 0x7F reads as negative
      {"17", 8, 15},
      {"8", 8, 0},      // a digit not below the base
      {"101", 2, 5},
      {"10", 16, 16},
      {"ff", 16, 0},    // only decimal digits are digits, whatever the base
      {"99", 36, 9 * 36 + 9},
      {"18446744073709551616", 10, 0},  // 2^64 wraps
  };
  for (const Case& c : cases) {
    EXPECT_EQ(N(ChtoI64(c.text, c.base)), c.value) << '"' << c.text << "\" base " << c.base;
  }
}

TEST(HiLo64Test, NativeConversionsWordsAndOrdering) {
  // The extremes and 2^32 show that the sign and both words survive the round trip.
  for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{-1}, INT64_MIN, INT64_MAX, int64_t{0x100000000}}) {
    EXPECT_EQ(I64toLL(LLtoI64(v)), v);
  }
  HiLo64 minusOne = LLtoI64(-1);
  EXPECT_EQ(minusOne.lo, 0xFFFFFFFFu);
  EXPECT_EQ(minusOne.hi, 0xFFFFFFFFu);
  // GetLowerLong answers the word held second.
  EXPECT_EQ(GetLowerLong(HiLo64{0x11111111, 0x22222222}), 0x22222222u);

  struct Case {
    HiLo64 a, b;
    uint64_t max, min;
  };
  // The pairs are written low word first, so {0xFFFFFFFF, 0} is smaller than {0, 1} despite its
  // larger low word.
  const Case cases[] = {
      {{0xFFFFFFFF, 0}, {0, 1}, uint64_t{1} << 32, 0xFFFFFFFF},  // high words decide first
      {{5, 7}, {6, 7}, (uint64_t{7} << 32) | 6, (uint64_t{7} << 32) | 5},
      {{9, 9}, {9, 9}, (uint64_t{9} << 32) | 9, (uint64_t{9} << 32) | 9},
  };
  for (const Case& c : cases) {
    // Both argument orders are tried, so that a function returning a fixed argument fails.
    EXPECT_EQ(N(Max64(c.a, c.b)), c.max);
    EXPECT_EQ(N(Max64(c.b, c.a)), c.max);
    EXPECT_EQ(N(Min64(c.a, c.b)), c.min);
    EXPECT_EQ(N(Min64(c.b, c.a)), c.min);
  }
}

TEST(BigEndianFieldsTest, MostSignificantByteFirstAtAnyAlignment) {
  const unsigned char two[] = {0x01, 0x02};
  EXPECT_EQ(GetTwo(two), 258);
  const unsigned char high[] = {0xFF, 0xFE, 0xFD, 0xFC};
  EXPECT_EQ(GetTwo(high), 0xFFFE);
  EXPECT_EQ(GetFour(high), 0xFFFEFDFCu);

  // Four successive offsets cover every alignment of a four-byte field. The highest index touched
  // is 3 + 7 = 10, inside the 12 bytes.
  for (int offset = 0; offset < 4; ++offset) {
    SCOPED_TRACE(offset);
    unsigned char buffer[12] = {};
    SetFour(buffer + offset, 0x0A0B0C0D);
    const unsigned char expected[] = {0x0A, 0x0B, 0x0C, 0x0D};
    EXPECT_EQ(std::memcmp(buffer + offset, expected, 4), 0);
    EXPECT_EQ(GetFour(buffer + offset), 0x0A0B0C0Du);
    EXPECT_EQ(buffer[offset + 4], 0);  // nothing written past the field
    // SetTwo stores the low 16 bits and returns the value given.
    EXPECT_EQ(SetTwo(buffer + offset + 5, 0x12345), 0x12345u);
    EXPECT_EQ(buffer[offset + 5], 0x23);
    EXPECT_EQ(buffer[offset + 6], 0x45);
    EXPECT_EQ(buffer[offset + 7], 0);
    EXPECT_EQ(GetTwo(buffer + offset + 5), 0x2345);
  }
}

TEST(BitSearchTest, FirstClearAndFirstSetBit) {
  struct Case {
    std::vector<unsigned char> bytes;
    int length;  // bytes searched
    int firstZero, firstOne;
  };
  // Bits are numbered from the most significant bit of the first byte. In FF FF 7F the first clear
  // bit is the top bit of the third byte, number 16; in 00 00 01 the set bit is the last one,
  // number 23. -1 means that no such bit was found.
  const Case cases[] = {
      {{0xFF, 0xFF, 0x7F}, 3, 16, 0},
      {{0xFF, 0xFE}, 2, 15, 0},
      {{0xFF, 0xFF}, 2, -1, 0},
      {{0x00, 0x00, 0x01}, 3, 0, 23},
      {{0x00, 0x80}, 2, 0, 8},
      {{0x00, 0x00}, 2, 0, -1},
      {{0xFF, 0xFF, 0x00}, 2, -1, 0},  // only `length` bytes are looked at
      {{0x00, 0x00, 0xFF}, 2, 0, -1},
      {{0xDF}, 1, 2, 0},
      {{0x20}, 1, 0, 2},
      {{0x55}, 0, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes) + " length " + std::to_string(c.length));
    EXPECT_EQ(FindZeroBit(c.bytes.data(), c.length), c.firstZero);
    EXPECT_EQ(FindOneBit(c.bytes.data(), c.length), c.firstOne);
  }
  // A null pointer gives the not-found answer even with a length above zero.
  EXPECT_EQ(FindZeroBit(nullptr, 4), -1);
  EXPECT_EQ(FindOneBit(nullptr, 4), -1);
}

TEST(LocalNodeTest, IsNodeZero) { EXPECT_EQ(cmGetLocalNodeId(), 0); }

}  // namespace
