// CRC-32, polynomial 0x04C11DB7, most significant bit first. Three ways to
// the same value: eight bytes a step through eight tables; where the
// processor has carry-less multiplication, folding 64 bytes a step; and
// where it multiplies four lanes at once in 512-bit registers, folding 256
// bytes a step; the choice is made once per process. See kernel/README.md
// ("DES, CRC-32 and security tokens").
#include <immintrin.h>

#include <array>
#include <cstring>

#include "kernel/crc.h"
#include "kernel/crc_int.h"

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7;

// tables[k][i]: the register after byte i followed by k zero bytes.
using SliceTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr SliceTables BuildTables() {
  SliceTables tables{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i << 24;
    for (int bit = 0; bit < 8; ++bit) value = (value & 0x80000000u) ? (value << 1) ^ kPolynomial : value << 1;
    tables[0][i] = value;
  }
  for (int k = 1; k < 8; ++k) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t previous = tables[k - 1][i];
      tables[k][i] = (previous << 8) ^ tables[0][previous >> 24];
    }
  }
  return tables;
}

constexpr SliceTables kTables = BuildTables();
static_assert(kTables[0][1] == kPolynomial, "entry 1 of the CRC table is the polynomial");

inline uint32_t LoadBig32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// x^n mod P, as a 32-bit remainder.
constexpr uint64_t PowerModP(int n) {
  uint32_t remainder = 1;
  for (int i = 0; i < n; ++i) remainder = (remainder & 0x80000000u) ? (remainder << 1) ^ kPolynomial : remainder << 1;
  return remainder;
}

// Folding a 128-bit lane X = Xhi x^64 + Xlo forward by d bits:
// X x^d = Xhi x^(d+64) + Xlo x^d, with both powers taken mod P. The high
// 64-bit half of each constant multiplies Xhi, the low half Xlo.
constexpr uint64_t kFold512High = PowerModP(512 + 64);
constexpr uint64_t kFold512Low = PowerModP(512);
constexpr uint64_t kFold128High = PowerModP(128 + 64);
constexpr uint64_t kFold128Low = PowerModP(128);
constexpr uint64_t kFold2048High = PowerModP(2048 + 64);
constexpr uint64_t kFold2048Low = PowerModP(2048);

using UpdateFunction = uint32_t (*)(uint32_t, const unsigned char*, size_t);

UpdateFunction ChooseUpdate() {
  if (crc::HasWideCarrylessMultiply()) return crc::UpdateWide;
  return crc::HasCarrylessMultiply() ? crc::UpdateCarryless : crc::UpdateSliced;
}

// Below this length the set-up of the folding costs more than it saves.
constexpr size_t kFoldMinimum = 128;
// Below this length the 512-bit folding goes the 128-bit way: its four
// registers take 256 bytes before the first step.
constexpr size_t kWideMinimum = 512;

// 16 bytes as a big-endian number and back.
__attribute__((target("pclmul,ssse3"))) inline __m128i ByteReverse() {
  return _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}

__attribute__((target("pclmul,ssse3"))) inline __m128i LoadLane(__m128i reverse, const unsigned char* p) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

// The lane moved forward by the distance of the constants (see above).
__attribute__((target("pclmul,ssse3"))) inline __m128i Fold(__m128i lane, __m128i constants) {
  return _mm_xor_si128(_mm_clmulepi64_si128(lane, constants, 0x11), _mm_clmulepi64_si128(lane, constants, 0x00));
}

// 64 bytes in one 512-bit register as four big-endian 128-bit lanes; and
// each lane moved forward by the distance of the constants, the next 64
// bytes added.
__attribute__((target("avx512f,avx512bw,vpclmulqdq"))) inline __m512i LoadWide(__m512i reverse,
                                                                               const unsigned char* p) {
  return _mm512_shuffle_epi8(_mm512_loadu_si512(p), reverse);
}

__attribute__((target("avx512f,avx512bw,vpclmulqdq"))) inline __m512i FoldWide(__m512i lanes, __m512i constants,
                                                                               __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(lanes, constants, 0x11),
                                   _mm512_clmulepi64_epi128(lanes, constants, 0x00), next, 0x96);
}

}  // namespace

namespace crc {

const uint32_t* Table() { return kTables[0].data(); }

uint32_t UpdateSliced(uint32_t value, const unsigned char* data, size_t length) {
  const auto& t = kTables;
  while (length >= 8) {
    value ^= LoadBig32(data);
    value = t[7][value >> 24] ^ t[6][(value >> 16) & 0xFF] ^ t[5][(value >> 8) & 0xFF] ^ t[4][value & 0xFF] ^
            t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
    data += 8;
    length -= 8;
  }
  while (length-- > 0) value = (value << 8) ^ t[0][(value >> 24) ^ *data++];
  return value;
}

bool HasCarrylessMultiply() {
  static const bool has = [] {
    __builtin_cpu_init();  // also right when the first call comes from a static constructor
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  }();
  return has;
}

// The last lane of a folding `x`, the whole 16-byte lanes left of the data
// folded into it, then its 16 bytes and the tail of under 16 through the
// tables.
__attribute__((target("pclmul,ssse3"))) static inline uint32_t FinishLanes(__m128i x, __m128i by128, __m128i reverse,
                                                                           const unsigned char* data, size_t length) {
  while (length >= 16) {
    x = _mm_xor_si128(Fold(x, by128), LoadLane(reverse, data));
    data += 16;
    length -= 16;
  }
  alignas(16) unsigned char rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), _mm_shuffle_epi8(x, reverse));
  return UpdateSliced(UpdateSliced(0, rest, sizeof rest), data, length);
}

// The lanes hold the data as big-endian 128-bit numbers (the first byte's
// top bit is the highest power), so no bit reflection is needed. The
// starting value is added to the first four bytes. What is left after
// folding, 16 bytes and a tail of under 16, goes through the tables.
__attribute__((target("pclmul,ssse3"))) uint32_t UpdateCarryless(uint32_t value, const unsigned char* data,
                                                                  size_t length) {
  if (length < kFoldMinimum) return UpdateSliced(value, data, length);
  const __m128i reverse = ByteReverse();
  const __m128i by512 = _mm_set_epi64x(static_cast<long long>(kFold512High), static_cast<long long>(kFold512Low));
  const __m128i by128 = _mm_set_epi64x(static_cast<long long>(kFold128High), static_cast<long long>(kFold128Low));

  __m128i x0 = _mm_xor_si128(LoadLane(reverse, data), _mm_set_epi32(static_cast<int>(value), 0, 0, 0));
  __m128i x1 = LoadLane(reverse, data + 16);
  __m128i x2 = LoadLane(reverse, data + 32);
  __m128i x3 = LoadLane(reverse, data + 48);
  data += 64;
  length -= 64;
  while (length >= 64) {
    x0 = _mm_xor_si128(Fold(x0, by512), LoadLane(reverse, data));
    x1 = _mm_xor_si128(Fold(x1, by512), LoadLane(reverse, data + 16));
    x2 = _mm_xor_si128(Fold(x2, by512), LoadLane(reverse, data + 32));
    x3 = _mm_xor_si128(Fold(x3, by512), LoadLane(reverse, data + 48));
    data += 64;
    length -= 64;
  }
  x1 = _mm_xor_si128(Fold(x0, by128), x1);
  x2 = _mm_xor_si128(Fold(x1, by128), x2);
  x3 = _mm_xor_si128(Fold(x2, by128), x3);
  return FinishLanes(x3, by128, reverse, data, length);
}

bool HasWideCarrylessMultiply() {
  static const bool has = [] {
    __builtin_cpu_init();
    return HasCarrylessMultiply() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("vpclmulqdq");
  }();
  return has;
}

// As UpdateCarryless, with sixteen lanes in four 512-bit registers, 256
// bytes a step. The registers are then folded into the last, its four
// lanes into one, and that goes on as the 128-bit way's last lane does.
__attribute__((target("avx512f,avx512bw,vpclmulqdq,pclmul,ssse3"))) uint32_t UpdateWide(uint32_t value,
                                                                                        const unsigned char* data,
                                                                                        size_t length) {
  if (length < kWideMinimum) return UpdateCarryless(value, data, length);
  const __m128i reverse = ByteReverse();
  // ByteReverse() in each 128-bit lane.
  const __m512i reverseWide = _mm512_set4_epi32(0x00010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F);
  const __m512i by2048 =
      _mm512_set4_epi64(static_cast<long long>(kFold2048High), static_cast<long long>(kFold2048Low),
                        static_cast<long long>(kFold2048High), static_cast<long long>(kFold2048Low));
  const __m512i by512 =
      _mm512_set4_epi64(static_cast<long long>(kFold512High), static_cast<long long>(kFold512Low),
                        static_cast<long long>(kFold512High), static_cast<long long>(kFold512Low));
  const __m128i by128 = _mm_set_epi64x(static_cast<long long>(kFold128High), static_cast<long long>(kFold128Low));
  const __m512i start =
      _mm512_inserti32x4(_mm512_setzero_si512(), _mm_set_epi32(static_cast<int>(value), 0, 0, 0), 0);
  __m512i z0 = _mm512_xor_si512(LoadWide(reverseWide, data), start);
  __m512i z1 = LoadWide(reverseWide, data + 64);
  __m512i z2 = LoadWide(reverseWide, data + 128);
  __m512i z3 = LoadWide(reverseWide, data + 192);
  data += 256;
  length -= 256;
  while (length >= 256) {
    z0 = FoldWide(z0, by2048, LoadWide(reverseWide, data));
    z1 = FoldWide(z1, by2048, LoadWide(reverseWide, data + 64));
    z2 = FoldWide(z2, by2048, LoadWide(reverseWide, data + 128));
    z3 = FoldWide(z3, by2048, LoadWide(reverseWide, data + 192));
    data += 256;
    length -= 256;
  }
  z1 = FoldWide(z0, by512, z1);
  z2 = FoldWide(z1, by512, z2);
  z3 = FoldWide(z2, by512, z3);
  while (length >= 64) {
    z3 = FoldWide(z3, by512, LoadWide(reverseWide, data));
    data += 64;
    length -= 64;
  }
  alignas(64) unsigned char lanes[64];
  _mm512_store_si512(lanes, z3);
  __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
  for (int lane = 1; lane < 4; ++lane)
    x = _mm_xor_si128(Fold(x, by128), _mm_load_si128(reinterpret_cast<const __m128i*>(lanes + 16 * lane)));
  return FinishLanes(x, by128, reverse, data, length);
}

}  // namespace crc

int vek_crc_32(const void* data, int size, uint32_t* value) {
  if (data == nullptr) return 1;
  if (size <= 0) return 2;
  if (value == nullptr) return 3;
  static const UpdateFunction update = ChooseUpdate();
  *value = update(*value, static_cast<const unsigned char*>(data), static_cast<size_t>(size));
  return 0;
}
