// The DES block cipher (FIPS 46) with its key schedule, cipher-block chaining
// with the residual-block rule, key derivation from texts, random keys and
// the protocol settings (fixed key, fixed chaining value). The tables are
// built at compile time from the standard's permutations and S-boxes.
// Security tokens are in kernel/security_token.cpp; see kernel/README.md.
#include "kernel/des.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "kernel/pk.h"

namespace {

// ---------------------------------------------------------------------------
// The standard's tables (bit positions counted from 1, most significant first)
// ---------------------------------------------------------------------------

constexpr unsigned char kIP[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4, 62, 54, 46, 38, 30, 22,
    14, 6,  64, 56, 48, 40, 32, 24, 16, 8, 57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
    27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr unsigned char kFP[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31, 38, 6, 46, 14, 54, 22,
    62, 30, 37, 5, 45, 13, 53, 21, 61, 29, 36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11,
    51, 19, 59, 27, 34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

constexpr unsigned char kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr unsigned char kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                                    23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                                    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                                    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr unsigned char kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr unsigned char kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                  2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr unsigned char kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7, 0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2, 11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4, 13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4,  3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6, 8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9, 8,  6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7, 1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9, 7,  5,  10, 6, 1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1, 4,  11, 13, 12, 3, 7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7, 1,  15, 13, 8,  10, 3,
     7,  4,  12, 5, 6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2, 0,  6,  10, 13,
     15, 3,  5,  8, 2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// ---------------------------------------------------------------------------
// Tables built from them
// ---------------------------------------------------------------------------

// A 64-bit permutation applied byte by byte: entry [i][v] is the output of
// byte i of the input holding v (all other bytes zero).
using BytePermutation = std::array<std::array<uint64_t, 256>, 8>;

constexpr BytePermutation BuildBytePermutation(const unsigned char (&table)[64]) {
  BytePermutation result{};
  for (int byte = 0; byte < 8; ++byte) {
    for (int value = 0; value < 256; ++value) {
      uint64_t out = 0;
      for (int position = 0; position < 64; ++position) {
        int source = table[position] - 1;  // input bit, 0 = most significant
        if (source / 8 != byte) continue;
        if ((value >> (7 - source % 8)) & 1) out |= uint64_t{1} << (63 - position);
      }
      result[byte][value] = out;
    }
  }
  return result;
}

constexpr BytePermutation kIPTable = BuildBytePermutation(kIP);
constexpr BytePermutation kFPTable = BuildBytePermutation(kFP);

// Combined S-box and P permutation: entry [box][six] is the 32-bit output of
// S-box `box` for the 6 input bits `six`, moved to its place and permuted.
using SPTable = std::array<std::array<uint32_t, 64>, 8>;

constexpr SPTable BuildSP() {
  SPTable sp{};
  for (int box = 0; box < 8; ++box) {
    for (int six = 0; six < 64; ++six) {
      int row = ((six >> 4) & 2) | (six & 1);
      int column = (six >> 1) & 0xF;
      uint32_t nibble = kS[box][row * 16 + column];
      uint32_t before = nibble << (28 - 4 * box);  // S-box output bits 4box+1..4box+4
      uint32_t after = 0;
      for (int position = 0; position < 32; ++position) {
        int source = kP[position] - 1;
        if ((before >> (31 - source)) & 1) after |= uint32_t{1} << (31 - position);
      }
      sp[box][six] = after;
    }
  }
  return sp;
}

constexpr SPTable kSP = BuildSP();

inline uint64_t Permute(const BytePermutation& table, uint64_t in) {
  uint64_t out = 0;
  for (int byte = 0; byte < 8; ++byte) out |= table[byte][(in >> (56 - 8 * byte)) & 0xFF];
  return out;
}

inline uint32_t RotateRight(uint32_t value, unsigned count) {
  count &= 31;
  return count == 0 ? value : (value >> count) | (value << (32 - count));
}

// The round function: expansion, subkey, S-boxes and P. The subkey is two
// 24-bit halves, S-boxes 1-4 in the first and 5-8 in the second, each box's
// six bits most significant first.
inline uint32_t Feistel(uint32_t right, uint32_t keyHigh, uint32_t keyLow) {
  uint32_t out = 0;
  for (int box = 0; box < 8; ++box) {
    // Expansion: the six bits around the box's four, DES bits 4box..4box+5.
    uint32_t six = RotateRight(right, static_cast<unsigned>(27 - 4 * box)) & 0x3F;
    uint32_t key = box < 4 ? (keyHigh >> (18 - 6 * box)) : (keyLow >> (18 - 6 * (box - 4)));
    out ^= kSP[box][six ^ (key & 0x3F)];
  }
  return out;
}

inline uint64_t Load64(const unsigned char* p) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | p[i];
  return value;
}

inline void Store64(unsigned char* p, uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(value);
    value >>= 8;
  }
}

// One block under the 32 subkey words in the order given.
inline uint64_t CipherBlock(const uint32_t* subkeys, uint64_t block) {
  uint64_t permuted = Permute(kIPTable, block);
  uint32_t left = static_cast<uint32_t>(permuted >> 32);
  uint32_t right = static_cast<uint32_t>(permuted);
  for (int round = 0; round < 16; ++round) {
    uint32_t next = left ^ Feistel(right, subkeys[2 * round], subkeys[2 * round + 1]);
    left = right;
    right = next;
  }
  // The halves are swapped after the last round.
  return Permute(kFPTable, (uint64_t{right} << 32) | left);
}

void BuildSchedule(DesKeySchedule* schedule, uint32_t keyWord1, uint32_t keyWord2) {
  unsigned char key[DES_BLOCK_SIZE];
  desKeyBytes(keyWord1, keyWord2, key);
  uint64_t bits = Load64(key);
  for (int i = 0; i < 56; ++i) {
    schedule->keyBits[i / 28][i % 28] = static_cast<uint32_t>((bits >> (64 - kPC1[i])) & 1);
  }
  uint32_t halves[2][28];
  std::memcpy(halves, schedule->keyBits, sizeof halves);
  for (int round = 0; round < 16; ++round) {
    for (auto& half : halves) {
      for (int s = 0; s < kShifts[round]; ++s) {
        uint32_t first = half[0];
        std::memmove(half, half + 1, 27 * sizeof half[0]);
        half[27] = first;
      }
    }
    uint32_t sub[2] = {0, 0};
    for (int i = 0; i < 48; ++i) {
      int source = kPC2[i] - 1;  // 0..55 over both halves
      sub[i / 24] = (sub[i / 24] << 1) | halves[source / 28][source % 28];
    }
    schedule->encrypt[2 * round] = sub[0];
    schedule->encrypt[2 * round + 1] = sub[1];
  }
  for (int round = 0; round < 16; ++round) {
    schedule->decrypt[2 * round] = schedule->encrypt[2 * (15 - round)];
    schedule->decrypt[2 * round + 1] = schedule->encrypt[2 * (15 - round) + 1];
  }
  pkWipe(halves, sizeof halves);
  pkWipe(key, sizeof key);
}

// ---------------------------------------------------------------------------
// Protocol settings
// ---------------------------------------------------------------------------

// The built-in defaults; kernel/README.md records them for other peers.
constexpr DesProtocolSettings kDefaultSettings = {
    {0x3B, 0x79, 0xC4, 0x0E, 0x92, 0x5D, 0xA6, 0x17},
    {'q', 'q', 'q', 'q', 'q', 'q', 'q', 'q'},
};

std::mutex settingsMutex;
DesProtocolSettings settings = kDefaultSettings;

DesProtocolSettings CurrentSettings() {
  std::lock_guard<std::mutex> guard(settingsMutex);
  return settings;
}

// Enciphers `length` bytes (a multiple of 8) under the fixed key and the
// fixed chaining value, and gives the last block as the key words.
int DeriveUnderFixedKey(unsigned char* buffer, int length, uint32_t* keyOut) {
  DesProtocolSettings fixed = CurrentSettings();
  DesKeySchedule schedule;
  uint32_t word1, word2;
  desKeyWords(fixed.fixedKey, &word1, &word2);
  BuildSchedule(&schedule, word1, word2);
  int rc = desEncodeData(&schedule, DES_ENCIPHER, fixed.chain, buffer, length);
  if (rc == 0) desKeyWords(buffer + length - DES_BLOCK_SIZE, &keyOut[0], &keyOut[1]);
  pkWipe(&schedule, sizeof schedule);
  pkWipe(&fixed, sizeof fixed);
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------
// Keys and schedules
// ---------------------------------------------------------------------------

void desKeyWords(const unsigned char* keyBytes, uint32_t* keyWord1, uint32_t* keyWord2) {
  std::memcpy(keyWord1, keyBytes, 4);
  std::memcpy(keyWord2, keyBytes + 4, 4);
}

void desKeyBytes(uint32_t keyWord1, uint32_t keyWord2, unsigned char* keyBytes) {
  std::memcpy(keyBytes, &keyWord1, 4);
  std::memcpy(keyBytes + 4, &keyWord2, 4);
}

int desOpenKey(uint32_t keyWord1, uint32_t keyWord2, DesKeySchedule** scheduleOut) {
  if (scheduleOut == nullptr) return -1;
  *scheduleOut = nullptr;
  auto* schedule = static_cast<DesKeySchedule*>(PK_ALLOC(sizeof(DesKeySchedule)));
  if (schedule == nullptr) return -1;
  BuildSchedule(schedule, keyWord1, keyWord2);
  *scheduleOut = schedule;
  return 0;
}

int desOpenKeyBytes(const unsigned char* keyBytes, DesKeySchedule** scheduleOut) {
  uint32_t word1 = 0, word2 = 0;
  desKeyWords(keyBytes, &word1, &word2);
  int rc = desOpenKey(word1, word2, scheduleOut);
  pkWipe(&word1, sizeof word1);
  pkWipe(&word2, sizeof word2);
  return rc;
}

void desReopenKey(DesKeySchedule* schedule, uint32_t keyWord1, uint32_t keyWord2) {
  if (schedule != nullptr) BuildSchedule(schedule, keyWord1, keyWord2);
}

void desCloseKey(DesKeySchedule* schedule) {
  if (schedule == nullptr) return;
  pkWipe(schedule, sizeof *schedule);
  PK_FREE(schedule);
}

// ---------------------------------------------------------------------------
// Cipher-block chaining
// ---------------------------------------------------------------------------

int desEncodeData(const DesKeySchedule* schedule, int direction, const unsigned char* chainingValue,
                  unsigned char* buffer, int length) {
  if (schedule == nullptr || chainingValue == nullptr || length < 0 ||
      (direction != DES_ENCIPHER && direction != DES_DECIPHER) || (buffer == nullptr && length > 0))
    return -1;
  const int blocks = length / DES_BLOCK_SIZE;
  const int residual = length % DES_BLOCK_SIZE;
  const uint64_t chain = Load64(chainingValue);

  // The residual bytes take the encipherment of the last whole ciphertext
  // block, in both directions.
  auto residualMask = [&](uint64_t lastCipher) {
    unsigned char mask[DES_BLOCK_SIZE];
    Store64(mask, CipherBlock(schedule->encrypt, lastCipher));
    unsigned char* tail = buffer + blocks * DES_BLOCK_SIZE;
    for (int i = 0; i < residual; ++i) tail[i] ^= mask[i];
  };

  if (direction == DES_ENCIPHER) {
    uint64_t previous = chain;
    for (int i = 0; i < blocks; ++i) {
      unsigned char* block = buffer + i * DES_BLOCK_SIZE;
      previous = CipherBlock(schedule->encrypt, Load64(block) ^ previous);
      Store64(block, previous);
    }
    if (residual > 0) residualMask(previous);
  } else {
    if (residual > 0) residualMask(blocks > 0 ? Load64(buffer + (blocks - 1) * DES_BLOCK_SIZE) : chain);
    for (int i = blocks - 1; i >= 0; --i) {
      unsigned char* block = buffer + i * DES_BLOCK_SIZE;
      uint64_t before = i > 0 ? Load64(block - DES_BLOCK_SIZE) : chain;
      Store64(block, CipherBlock(schedule->decrypt, Load64(block)) ^ before);
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Key derivation and random keys
// ---------------------------------------------------------------------------

int desEncodeKey(const char* text, int length, uint32_t* keyOut) {
  if (keyOut == nullptr || length < 0 || (text == nullptr && length > 0)) return -1;
  if (length > INT32_MAX - DES_BLOCK_SIZE) return -1;
  // At least one block, so that an empty text has a last block too.
  int padded = length == 0 ? DES_BLOCK_SIZE : (length + DES_BLOCK_SIZE - 1) / DES_BLOCK_SIZE * DES_BLOCK_SIZE;
  auto* buffer = static_cast<unsigned char*>(PK_ALLOC(static_cast<size_t>(padded)));
  if (buffer == nullptr) return -1;
  std::memset(buffer, 0, static_cast<size_t>(padded));
  if (length > 0) std::memcpy(buffer, text, static_cast<size_t>(length));
  int rc = DeriveUnderFixedKey(buffer, padded, keyOut);
  pkWipe(buffer, static_cast<size_t>(padded));
  PK_FREE(buffer);
  return rc;
}

int desRandomBytes(void* out, size_t length) {
  if (out == nullptr) return -1;
  auto* p = static_cast<unsigned char*>(out);
  while (length > 0) {
    ssize_t got = getrandom(p, length, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += got;
    length -= static_cast<size_t>(got);
  }
  return 0;
}

int desRandomKey(uint32_t* keyOut) {
  if (keyOut == nullptr) return -1;
  unsigned char key[DES_BLOCK_SIZE];
  if (desRandomBytes(key, sizeof key) != 0) return -1;
  desKeyWords(key, &keyOut[0], &keyOut[1]);
  pkWipe(key, sizeof key);
  return 0;
}

// ---------------------------------------------------------------------------
// Protocol settings
// ---------------------------------------------------------------------------

void desGetProtocolSettings(DesProtocolSettings* out) {
  if (out != nullptr) *out = CurrentSettings();
}

int desSetProtocolSettings(const DesProtocolSettings* newSettings) {
  if (newSettings == nullptr) return -1;
  unsigned char first = newSettings->chain[0];
  if (first < 0x21 || first > 0x7E) return -1;
  for (unsigned char byte : newSettings->chain) {
    if (byte != first) return -1;
  }
  std::lock_guard<std::mutex> guard(settingsMutex);
  settings = *newSettings;
  return 0;
}

void desResetProtocolSettings() {
  std::lock_guard<std::mutex> guard(settingsMutex);
  settings = kDefaultSettings;
}

void desGetChainingValue(unsigned char* out) {
  if (out == nullptr) return;
  DesProtocolSettings current = CurrentSettings();
  std::memcpy(out, current.chain, DES_BLOCK_SIZE);
  pkWipe(&current, sizeof current);
}
