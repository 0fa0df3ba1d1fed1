// Unsigned 64-bit values held as two 32-bit words (HiLo64), big-endian 16-
// and 32-bit fields of verbs and stored records, the search for the first
// clear or set bit of a bit map, and the local node id.
//
// Byte sizes, object and bitfile ids, log sequence numbers and positions on
// volumes are HiLo64 values; see kernel/README.md for the word order.
#include <cstdint>

#include "kernel/pk.h"

namespace {

uint64_t ToNative(HiLo64 x) { return (static_cast<uint64_t>(x.hi) << 32) | x.lo; }

HiLo64 FromNative(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }

// Position (0 for the most significant bit) of the first bit of `byte` equal
// to `wanted`; the byte is known to hold one.
int FirstBitOf(unsigned char byte, int wanted) {
  for (int position = 0; position < 8; ++position) {
    if (((byte >> (7 - position)) & 1) == wanted) return position;
  }
  return -1;
}

int FindBit(const unsigned char* bytes, int length, unsigned char skip, int wanted) {
  if (bytes == nullptr) return -1;
  for (int i = 0; i < length; ++i) {
    if (bytes[i] != skip) return i * 8 + FirstBitOf(bytes[i], wanted);
  }
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// 64-bit values
// ---------------------------------------------------------------------------

HiLo64 Make64(uint32_t value) { return HiLo64{value, 0}; }

HiLo64 Incr64(HiLo64 x, uint32_t n) { return FromNative(ToNative(x) + n); }

HiLo64 Decr64(HiLo64 x, uint32_t n) { return FromNative(ToNative(x) - n); }

HiLo64 Add64(HiLo64 a, HiLo64 b) { return FromNative(ToNative(a) + ToNative(b)); }

HiLo64 Sub64(HiLo64 a, HiLo64 b) { return FromNative(ToNative(a) - ToNative(b)); }

// Shifts of 64 or more clear the value; 0 or less leave it unchanged.
void ShiftR64(HiLo64* x, int n) {
  if (x == nullptr || n <= 0) return;
  *x = n >= 64 ? HiLo64{0, 0} : FromNative(ToNative(*x) >> n);
}

void ShiftL64(HiLo64* x, int n) {
  if (x == nullptr || n <= 0) return;
  *x = n >= 64 ? HiLo64{0, 0} : FromNative(ToNative(*x) << n);
}

// Shift-and-add. The flag reports a 1 bit shifted out of the top of the
// multiplicand before a later addition; a carry out of the sum itself does
// not set it.
HiLo64 Mul64(HiLo64 a, HiLo64 b, int* overflow) {
  uint64_t multiplicand = ToNative(a);
  uint64_t multiplier = ToNative(b);
  uint64_t sum = 0;
  bool bitLost = false;
  int flag = 0;
  while (multiplier != 0) {
    if (multiplier & 1) {
      if (bitLost) flag = 1;
      sum += multiplicand;
    }
    if (multiplicand >> 63) bitLost = true;
    multiplicand <<= 1;
    multiplier >>= 1;
  }
  if (overflow != nullptr) *overflow = flag;
  return FromNative(sum);
}

// Unsigned division by repeated subtraction of the largest divisor x 2^k
// that fits. A divisor of 0 gives 0 and leaves the remainder alone.
HiLo64 Div64(HiLo64 dividend, HiLo64 divisor, HiLo64* remainder) {
  uint64_t rest = ToNative(dividend);
  const uint64_t d = ToNative(divisor);
  if (d == 0) return HiLo64{0, 0};
  uint64_t quotient = 0;
  while (rest >= d) {
    uint64_t shifted = d;
    uint64_t power = 1;
    // Double while the next step neither overflows nor passes the rest.
    while ((shifted >> 63) == 0 && (shifted << 1) <= rest) {
      shifted <<= 1;
      power <<= 1;
    }
    quotient += power;
    rest -= shifted;
  }
  if (remainder != nullptr) *remainder = FromNative(rest);
  return FromNative(quotient);
}

// Decimal text only (the buffer holds at least 21 bytes); any other base
// gives null and writes nothing.
char* I64toCh(HiLo64 x, char* buffer, int base) {
  if (base != 10 || buffer == nullptr) return nullptr;
  char digits[21];
  int n = 0;
  const HiLo64 ten = Make64(10);
  do {
    HiLo64 rest{0, 0};
    x = Div64(x, ten, &rest);
    digits[n++] = static_cast<char>('0' + rest.lo);
  } while (x.lo != 0 || x.hi != 0);
  for (int i = 0; i < n; ++i) buffer[i] = digits[n - 1 - i];
  buffer[n] = '\0';
  return buffer;
}

// Digits are read from the last to the first; any character that is not a
// decimal digit below the base makes the whole value 0. Overflow wraps.
HiLo64 ChtoI64(const char* text, int base) {
  if (text == nullptr) return HiLo64{0, 0};
  int length = 0;
  while (text[length] != '\0') ++length;
  uint64_t result = 0;
  uint64_t place = 1;
  for (int i = length - 1; i >= 0; --i) {
    int digit = static_cast<signed char>(text[i]) - '0';
    if (digit < 0 || digit > 9 || digit >= base) return HiLo64{0, 0};
    result += static_cast<uint64_t>(digit) * place;
    place *= static_cast<uint64_t>(base);
  }
  return FromNative(result);
}

int64_t I64toLL(HiLo64 x) { return static_cast<int64_t>(ToNative(x)); }

HiLo64 LLtoI64(int64_t value) { return FromNative(static_cast<uint64_t>(value)); }

// The word held second, which is the high word: callers rely on this.
uint32_t GetLowerLong(HiLo64 x) { return x.hi; }

HiLo64 Max64(HiLo64 a, HiLo64 b) { return ToNative(a) > ToNative(b) ? a : b; }

HiLo64 Min64(HiLo64 a, HiLo64 b) { return ToNative(a) < ToNative(b) ? a : b; }

// ---------------------------------------------------------------------------
// Big-endian fields
// ---------------------------------------------------------------------------

uint32_t SetTwo(void* address, uint32_t value) {
  auto* p = static_cast<unsigned char*>(address);
  p[0] = static_cast<unsigned char>(value >> 8);
  p[1] = static_cast<unsigned char>(value);
  return value;
}

uint16_t GetTwo(const void* address) {
  const auto* p = static_cast<const unsigned char*>(address);
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void SetFour(void* address, uint32_t value) {
  auto* p = static_cast<unsigned char*>(address);
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>(value >> 16);
  p[2] = static_cast<unsigned char>(value >> 8);
  p[3] = static_cast<unsigned char>(value);
}

uint32_t GetFour(const void* address) {
  const auto* p = static_cast<const unsigned char*>(address);
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// ---------------------------------------------------------------------------
// Bit search: bit 0 is the most significant bit of byte 0
// ---------------------------------------------------------------------------

int FindZeroBit(const unsigned char* bytes, int length) { return FindBit(bytes, length, 0xFF, 0); }

int FindOneBit(const unsigned char* bytes, int length) { return FindBit(bytes, length, 0x00, 1); }

// ---------------------------------------------------------------------------
// Local node
// ---------------------------------------------------------------------------

int cmGetLocalNodeId() { return 0; }
