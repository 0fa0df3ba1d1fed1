// sql: exact decimal integers of up to 36 digits (DecInt), held as a sign and
// 18 base-100 pairs, with their digit-string and packed-decimal forms. Plain
// functions over the record; nothing here allocates or records an error.
// See sql/README.md ("Exact decimals").
#include <cstring>

#include "sql/sql.h"

namespace {

constexpr int kLast = DECINT_PAIRS - 1;  // the units pair

// The one form of zero: every pair 0 and sign 0. The arithmetic below tests the sign alone to
// recognise zero, so a result must not keep a sign on zero digits.
DecInt Zero() {
  DecInt d;
  std::memset(&d, 0, sizeof d);
  return d;
}

bool MagnitudeIsZero(const DecInt& d) {
  for (uint8_t pair : d.digits)
    if (pair != 0) return false;
  return true;
}

// -1, 0, 1 comparing the magnitudes.
int CompareMagnitude(const DecInt& a, const DecInt& b) {
  // The first pair is the most significant, so the first difference decides.
  for (int k = 0; k < DECINT_PAIRS; ++k) {
    if (a.digits[k] != b.digits[k]) return a.digits[k] < b.digits[k] ? -1 : 1;
  }
  return 0;
}

// a += 1 in magnitude; -1 when the carry leaves the top pair.
int IncrementMagnitude(DecInt* a) {
  for (int k = kLast; k >= 0; --k) {
    // A pair of 99 turns to 0 and carries on to the left; any other pair takes the 1 and ends the
    // walk.
    if (a->digits[k] < 99) {
      ++a->digits[k];
      return 0;
    }
    a->digits[k] = 0;
  }
  return -1;
}

// a += b in magnitude; -1 on a carry out of the top pair.
int AddMagnitude(DecInt* a, const DecInt& b) {
  int carry = 0;
  for (int k = kLast; k >= 0; --k) {
    int sum = a->digits[k] + b.digits[k] + carry;
    carry = sum >= 100;
    a->digits[k] = static_cast<uint8_t>(carry ? sum - 100 : sum);
  }
  // On overflow the pairs have already been overwritten with the wrapped sum.
  return carry ? -1 : 0;
}

// a -= b in magnitude; a's magnitude must not be smaller.
void SubtractMagnitude(DecInt* a, const DecInt& b) {
  int borrow = 0;
  for (int k = kLast; k >= 0; --k) {
    // The larger operand on the left guarantees that no borrow is left after the top pair.
    int diff = a->digits[k] - b.digits[k] - borrow;
    borrow = diff < 0;
    a->digits[k] = static_cast<uint8_t>(borrow ? diff + 100 : diff);
  }
}

// The 36 digits with leading zeros.
void AllDigits(const DecInt& d, uint8_t* out) {
  for (int k = 0; k < DECINT_PAIRS; ++k) {
    out[2 * k] = d.digits[k] / 10;
    out[2 * k + 1] = d.digits[k] % 10;
  }
}

// The magnitude from 36 digits; the sign from `sign` unless all are zero.
DecInt FromAllDigits(const uint8_t* all, int sign) {
  DecInt d = Zero();
  for (int k = 0; k < DECINT_PAIRS; ++k) d.digits[k] = static_cast<uint8_t>(all[2 * k] * 10 + all[2 * k + 1]);
  // Zero digits get sign 0 whatever the caller passed.
  d.sign = MagnitudeIsZero(d) ? 0 : static_cast<int16_t>(sign < 0 ? -1 : 1);
  return d;
}

}  // namespace

DecInt DecInt_FromUnsignedLong(uint32_t value) {
  DecInt d = Zero();
  d.sign = value == 0 ? 0 : 1;
  // Pairs are filled from the units end: 12345 gives 45, then 23, then 1.
  for (int k = kLast; k >= 0 && value != 0; --k) {
    d.digits[k] = static_cast<uint8_t>(value % 100);
    value /= 100;
  }
  return d;
}

DecInt DecInt_FromLong(int32_t value) {
  // The most negative number has no positive counterpart in 32 bits, so its magnitude is built as
  // 2147483647 plus one.
  if (value == INT32_MIN) {
    DecInt d = DecInt_FromUnsignedLong(2147483647u);
    IncrementMagnitude(&d);
    d.sign = -1;
    return d;
  }
  DecInt d = DecInt_FromUnsignedLong(static_cast<uint32_t>(value < 0 ? -value : value));
  if (value < 0) d.sign = -1;
  return d;
}

int DecInt_FromBCDStr(DecInt* out, const uint8_t* digits, int length, int sign) {
  *out = Zero();
  // The output is already zero at this point, so a refused input leaves zero and not old digits.
  // An empty string is valid and means zero.
  if (length < 0 || length > DECINT_DIGITS || (length > 0 && digits == nullptr)) return -1;
  uint8_t all[DECINT_DIGITS] = {};
  for (int i = 0; i < length; ++i) {
    if (digits[i] > 9) return -1;
    // Digits are aligned to the right, with the last one in the units place.
    all[DECINT_DIGITS - length + i] = digits[i];
  }
  *out = FromAllDigits(all, sign);
  return 0;
}

int DecInt_FromPacked(DecInt* out, const uint8_t* bytes, int count) {
  *out = Zero();
  if (count < 1 || count > DECINT_MAX_PACKED || bytes == nullptr) return -1;
  // The low half of the last byte is the sign: D is negative, while C and F are both positive.
  // Other codes are refused.
  int signNibble = bytes[count - 1] & 0x0F;
  if (signNibble != 0x0C && signNibble != 0x0D && signNibble != 0x0F) return -1;
  int digitCount = 2 * count - 1;
  uint8_t packed[2 * DECINT_MAX_PACKED];
  for (int i = 0; i < digitCount; ++i) {
    uint8_t byte = bytes[i / 2];
    // Even positions are the high half of a byte and odd ones the low half. The bytes 12 3D hold
    // 1, 2, 3 and a minus, so -123.
    packed[i] = (i % 2 == 0) ? byte >> 4 : byte & 0x0F;
    if (packed[i] > 9) return -1;
  }
  const uint8_t* digits = packed;
  if (digitCount > DECINT_DIGITS) {
    // The 37th digit of a 19-byte form has no place: it must be 0.
    if (packed[0] != 0) return -1;
    ++digits;
    --digitCount;
  }
  return DecInt_FromBCDStr(out, digits, digitCount, signNibble == 0x0D ? -1 : 1);
}

int DecInt_FitsInLong(const DecInt* value) {
  static const DecInt kMax = DecInt_FromLong(INT32_MAX);
  static const DecInt kMin = DecInt_FromLong(INT32_MIN);
  // The limits carry signs, so the comparison covers both ends of the range.
  return DecInt_Compare(value, &kMax) <= 0 && DecInt_Compare(value, &kMin) >= 0;
}

int32_t DecInt_ToLong(const DecInt* value) {
  int64_t magnitude = 0;
  for (int k = 0; k < DECINT_PAIRS; ++k) {
    magnitude = magnitude * 100 + value->digits[k];
    // Leaving early keeps the 64-bit product from overflowing on long values. The result is
    // meaningful only for numbers that DecInt_FitsInLong accepts.
    if (magnitude > (int64_t{1} << 32)) break;  // outside the defined range anyway
  }
  return static_cast<int32_t>(value->sign < 0 ? -magnitude : magnitude);
}

int DecInt_ToBCDStr(const DecInt* value, uint8_t* buffer, int maxCount, int keepLeadingZeros) {
  uint8_t all[DECINT_DIGITS];
  AllDigits(*value, all);
  // Without leading zeros the copy starts at the first nonzero digit, so zero gives an empty
  // string. When maxCount is too small, it is the low digits that are left out.
  int first = keepLeadingZeros ? 0 : DECINT_DIGITS - DecInt_GetLength(value);
  int n = 0;
  for (int i = first; i < DECINT_DIGITS && n < maxCount; ++i) buffer[n++] = all[i];
  return n;
}

void DecInt_ToPacked(const DecInt* value, uint8_t* buffer, int count) {
  if (count <= 0 || buffer == nullptr) return;
  uint8_t all[DECINT_DIGITS];
  AllDigits(*value, all);
  // The loop combines half-bytes with OR, so every byte must start at 0.
  std::memset(buffer, 0, static_cast<size_t>(count));
  int slots = 2 * count - 1;  // digit half-bytes, the sign takes the last
  // Digits beyond the available slots are dropped silently; the caller chooses a count wide
  // enough.
  for (int i = 0; i < slots && i < DECINT_DIGITS; ++i) {
    int slot = slots - 1 - i;  // from the units digit leftwards
    uint8_t digit = all[DECINT_DIGITS - 1 - i];
    // For 123 in two bytes there are three slots: 3 goes to the high half of the second byte, and
    // 2 and 1 to the low and high halves of the first. With the sign that makes 12 3C.
    if (slot % 2 == 0) buffer[slot / 2] |= static_cast<uint8_t>(digit << 4);
    else buffer[slot / 2] |= digit;
  }
  buffer[count - 1] |= value->sign < 0 ? 0x0D : 0x0C;
}

int DecInt_GetLength(const DecInt* value) {
  for (int k = 0; k < DECINT_PAIRS; ++k) {
    // The first nonzero pair settles the length; below 10 it counts as one digit. A 7 in the units
    // pair gives 1, a 42 there gives 2.
    if (value->digits[k] != 0) return (DECINT_PAIRS - k) * 2 - (value->digits[k] < 10 ? 1 : 0);
  }
  return 0;
}

// Position 0 is the highest of the 36 places and 35 the units. Positions outside the number read
// as 0.
int DecInt_GetDigit(const DecInt* value, int position) {
  if (position < 0 || position >= DECINT_DIGITS) return 0;
  uint8_t pair = value->digits[position / 2];
  return position % 2 == 0 ? pair / 10 : pair % 10;
}

int DecInt_Compare(const DecInt* a, const DecInt* b) {
  if (a->sign != b->sign) return a->sign < b->sign ? -1 : 1;
  int m = CompareMagnitude(*a, *b);
  // Between two negatives the larger magnitude is the smaller number.
  return a->sign < 0 ? -m : m;
}

int DecInt_Add(DecInt* value, DecInt other) {
  if (other.sign == 0) return 0;
  if (value->sign == 0) {
    *value = other;
    return 0;
  }
  if (value->sign == other.sign) return AddMagnitude(value, other);
  // With opposite signs the smaller magnitude is taken from the larger, and the result has the
  // sign of the larger. Equal magnitudes must give the plain zero, sign included.
  int m = CompareMagnitude(*value, other);
  if (m == 0) {
    *value = Zero();
  } else if (m > 0) {
    SubtractMagnitude(value, other);
  } else {
    // The second operand is a private copy, so it can hold the difference before it replaces the
    // value.
    SubtractMagnitude(&other, *value);
    *value = other;
  }
  return 0;
}

int DecInt_Subtract(DecInt* value, DecInt other) {
  other.sign = static_cast<int16_t>(-other.sign);
  return DecInt_Add(value, other);
}

int DecInt_Multiply(DecInt* value, DecInt other) {
  if (value->sign == 0 || other.sign == 0) {
    *value = Zero();
    return 0;
  }
  // Schoolbook in base 100 over a double-width accumulator; what spills
  // above the 18 pairs is overflow.
  int wide[2 * DECINT_PAIRS] = {};
  for (int j = kLast; j >= 0; --j) {
    if (other.digits[j] == 0) continue;
    int carry = 0;
    for (int i = kLast; i >= 0; --i) {
      // Units are the last pair of both operands and of the accumulator, so pairs i and j meet at
      // i + j + 1: 17 and 17 land on 35.
      int at = i + j + 1;
      int t = wide[at] + value->digits[i] * other.digits[j] + carry;
      wide[at] = t % 100;
      carry = t / 100;
    }
    // What is left after the top pair belongs at index j and may ripple further left.
    for (int at = j; carry != 0 && at >= 0; --at) {
      int t = wide[at] + carry;
      wide[at] = t % 100;
      carry = t / 100;
    }
  }
  // The check comes before anything is written back, so an overflow leaves the value unchanged.
  for (int k = 0; k < DECINT_PAIRS; ++k)
    if (wide[k] != 0) return -1;
  int sign = value->sign * other.sign;
  for (int k = 0; k < DECINT_PAIRS; ++k) value->digits[k] = static_cast<uint8_t>(wide[DECINT_PAIRS + k]);
  value->sign = static_cast<int16_t>(sign);
  return 0;
}

int DecInt_CompareBCDStr(const uint8_t* a, int lengthA, const uint8_t* b, int lengthB) {
  // Length alone decides when it differs, which is right only for strings without leading zeros.
  if (lengthA != lengthB) return lengthA < lengthB ? -1 : 1;
  for (int i = 0; i < lengthA; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// The first string must not be the smaller one. The difference replaces it, and its new length is
// returned with leading zeros removed, so equal strings give length 0.
int DecInt_SubtractBCDStr(uint8_t* a, int lengthA, const uint8_t* b, int lengthB) {
  int borrow = 0;
  for (int i = lengthA - 1, j = lengthB - 1; i >= 0; --i, --j) {
    int diff = a[i] - (j >= 0 ? b[j] : 0) - borrow;
    borrow = diff < 0;
    a[i] = static_cast<uint8_t>(borrow ? diff + 10 : diff);
  }
  int lead = 0;
  while (lead < lengthA && a[lead] == 0) ++lead;
  // Source and target overlap, which memmove allows.
  if (lead > 0) std::memmove(a, a + lead, static_cast<size_t>(lengthA - lead));
  return lengthA - lead;
}

int DecInt_Divide(DecInt* value, DecInt divisor, DecInt* remainder) {
  if (divisor.sign == 0) return -1;
  int sign = value->sign * divisor.sign;
  uint8_t a[DECINT_DIGITS], b[DECINT_DIGITS];
  int lengthA = DecInt_ToBCDStr(value, a, DECINT_DIGITS, 0);
  int lengthB = DecInt_ToBCDStr(&divisor, b, DECINT_DIGITS, 0);
  uint8_t quotient[DECINT_DIGITS];
  int lengthQ = 0;
  uint8_t r[DECINT_DIGITS + 1];
  int lengthR = 0;
  // A dividend with fewer digits than the divisor gives quotient 0, and all of it is the
  // remainder.
  if (lengthA < lengthB) {
    std::memcpy(r, a, static_cast<size_t>(lengthA));
    lengthR = lengthA;
  } else {
    std::memcpy(r, a, static_cast<size_t>(lengthB));
    lengthR = lengthB;
    int next = lengthB;
    for (;;) {
      uint8_t count = 0;
      // Each round counts how often the divisor goes into the running remainder, then brings down
      // the next digit. For 1234 by 56 the rounds see 12, 123 and 114, giving the quotient 22 and
      // the remainder 2.
      while (DecInt_CompareBCDStr(r, lengthR, b, lengthB) >= 0) {
        lengthR = DecInt_SubtractBCDStr(r, lengthR, b, lengthB);
        ++count;
      }
      if (lengthQ > 0 || count > 0) quotient[lengthQ++] = count;
      if (next >= lengthA) break;
      if (lengthR > 0 || a[next] != 0) r[lengthR++] = a[next];
      ++next;
    }
  }
  DecInt q;
  DecInt_FromBCDStr(&q, quotient, lengthQ, sign);
  if (remainder != nullptr) DecInt_FromBCDStr(remainder, r, lengthR, sign);
  *value = q;
  return 0;
}

DecInt* DecInt_Negate(DecInt* value) {
  value->sign = static_cast<int16_t>(-value->sign);
  return value;
}

int DecInt_MultPow10(DecInt* value, int count) {
  if (value->sign == 0 || count <= 0) return 0;
  int length = DecInt_GetLength(value);
  // Tested before shifting, so the value is intact when the result would need more than 36 digits.
  // Zero never fails, whatever the count.
  if (length + count > DECINT_DIGITS) return -1;
  uint8_t all[DECINT_DIGITS];
  AllDigits(*value, all);
  uint8_t shifted[DECINT_DIGITS] = {};
  for (int i = count; i < DECINT_DIGITS; ++i) shifted[i - count] = all[i];
  *value = FromAllDigits(shifted, value->sign);
  return 0;
}

// Cuts toward zero without rounding. Dividing 12345 by two powers of ten leaves 123, and the
// dropped part is 45, returned as a number of its own.
int DecInt_DivPow10(DecInt* value, int count, DecInt* dropped) {
  if (count < 0) count = 0;
  if (count > DECINT_DIGITS) count = DECINT_DIGITS;
  uint8_t all[DECINT_DIGITS];
  AllDigits(*value, all);
  uint8_t kept[DECINT_DIGITS] = {}, rest[DECINT_DIGITS] = {};
  for (int i = 0; i < DECINT_DIGITS - count; ++i) kept[i + count] = all[i];
  for (int i = DECINT_DIGITS - count; i < DECINT_DIGITS; ++i) rest[i] = all[i];
  int sign = value->sign;
  if (dropped != nullptr) *dropped = FromAllDigits(rest, sign);
  *value = FromAllDigits(kept, sign);
  return 0;
}

int DecInt_Round(DecInt* value) {
  // Adds one to the magnitude, so -12 becomes -13. Zero has no direction and becomes plus one; a
  // caller that rounded a negative number down to zero has to restore the sign itself.
  if (value->sign == 0) {
    *value = DecInt_FromLong(1);
    return 0;
  }
  // Only 36 nines can fail here, and the value is then left as zero.
  if (IncrementMagnitude(value) != 0) {
    *value = Zero();
    return -1;
  }
  return 0;
}
