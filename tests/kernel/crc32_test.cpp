// CRC-32 of verbs and frames: the byte table, published check values, the
// argument codes, and every way of computing it (eight tables a step, and
// carry-less folding, 128 or 512 bits wide, where the processor has it)
// against a plain
// bit-at-a-time register on random buffers, lengths, offsets and start
// values, whole and in pieces.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/crc.h"
#include "kernel/crc_int.h"

namespace {

// The register one bit at a time: most significant bit first, no reflection.
uint32_t BitwiseCrc(uint32_t value, const unsigned char* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    value ^= uint32_t{data[i]} << 24;
    for (int bit = 0; bit < 8; ++bit) value = (value & 0x80000000u) ? (value << 1) ^ 0x04C11DB7u : value << 1;
  }
  return value;
}

std::vector<unsigned char> RandomBytes(std::mt19937& random, size_t length) {
  std::vector<unsigned char> bytes(length);
  for (auto& b : bytes) b = static_cast<unsigned char>(random());
  return bytes;
}

TEST(Crc32Table, EveryEntryIsTheRegisterOfItsByte) {
  const uint32_t* table = crc::Table();
  EXPECT_EQ(table[0], 0u);
  EXPECT_EQ(table[1], 0x04C11DB7u);
  for (int i = 0; i < 256; ++i) {
    unsigned char byte = static_cast<unsigned char>(i);
    EXPECT_EQ(table[i], BitwiseCrc(0, &byte, 1)) << "entry " << i;
  }
}

TEST(Crc32, PublishedValues) {
  struct Case {
    const char* text;
    uint32_t start;
    uint32_t expected;
  } cases[] = {
      {"abc", 0, 0x2C17398Cu},
      // The check value of this polynomial started from all ones, without
      // final inversion.
      {"123456789", 0xFFFFFFFFu, 0x0376E6E7u},
      // The same from 0: the check value of the inverted variant, inverted.
      {"123456789", 0, 0x765E7680u ^ 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    uint32_t value = c.start;
    ASSERT_EQ(vek_crc_32(c.text, static_cast<int>(std::strlen(c.text)), &value), 0);
    EXPECT_EQ(value, c.expected) << c.text << " from " << c.start;
  }
}

TEST(Crc32, ArgumentErrorsLeaveTheValue) {
  const unsigned char data[4] = {1, 2, 3, 4};
  struct Case {
    const void* data;
    int size;
    bool withValue;
    int expected;
  } cases[] = {
      {nullptr, 4, true, 1},
      {nullptr, 0, true, 1},  // the data is checked first
      {data, 0, true, 2},
      {data, -1, true, 2},
      {data, INT32_MIN, true, 2},
      {data, 4, false, 3},
  };
  for (const Case& c : cases) {
    uint32_t value = 0x12345678u;
    EXPECT_EQ(vek_crc_32(c.data, c.size, c.withValue ? &value : nullptr), c.expected)
        << "size " << c.size << (c.data ? "" : " without data") << (c.withValue ? "" : " without value");
    EXPECT_EQ(value, 0x12345678u);
  }
}

// Every way (and the one the program chose) agree with the bitwise register
// for every length up to past the folding thresholds, at every alignment,
// from random start values, and on a few long buffers.
class Crc32Implementations : public ::testing::Test {
 protected:
  void CheckAll(uint32_t start, const unsigned char* data, size_t length) {
    uint32_t expected = BitwiseCrc(start, data, length);
    ASSERT_EQ(crc::UpdateSliced(start, data, length), expected) << "sliced, length " << length;
    if (crc::HasCarrylessMultiply()) {
      ASSERT_EQ(crc::UpdateCarryless(start, data, length), expected) << "carry-less, length " << length;
    }
    if (crc::HasWideCarrylessMultiply()) {
      ASSERT_EQ(crc::UpdateWide(start, data, length), expected) << "512-bit carry-less, length " << length;
    }
    if (length > 0 && length <= static_cast<size_t>(INT32_MAX)) {
      uint32_t value = start;
      ASSERT_EQ(vek_crc_32(data, static_cast<int>(length), &value), 0);
      ASSERT_EQ(value, expected) << "vek_crc_32, length " << length;
    }
  }
  std::mt19937 random_{20240611u};
};

TEST_F(Crc32Implementations, AgreeWithTheBitwiseRegisterOnShortLengthsAndOffsets) {
  std::vector<unsigned char> buffer = RandomBytes(random_, 1100);
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t length = 0; length + offset <= 1040; ++length) {
      CheckAll(static_cast<uint32_t>(random_()), buffer.data() + offset, length);
    }
  }
}

TEST_F(Crc32Implementations, AgreeWithTheBitwiseRegisterOnRandomLongBuffers) {
  for (int round = 0; round < 40; ++round) {
    size_t length = std::uniform_int_distribution<size_t>(1, 300000)(random_);
    size_t offset = random_() % 16;
    std::vector<unsigned char> buffer = RandomBytes(random_, length + offset);
    CheckAll(static_cast<uint32_t>(random_()), buffer.data() + offset, length);
  }
}

TEST_F(Crc32Implementations, RunningValueCarriesAcrossPieces) {
  std::vector<unsigned char> buffer = RandomBytes(random_, 200000);
  uint32_t whole = BitwiseCrc(0, buffer.data(), buffer.size());
  for (int round = 0; round < 20; ++round) {
    uint32_t value = 0;
    size_t at = 0;
    while (at < buffer.size()) {
      size_t piece = std::min<size_t>(buffer.size() - at, 1 + random_() % (round % 2 ? 70000 : 300));
      ASSERT_EQ(vek_crc_32(buffer.data() + at, static_cast<int>(piece), &value), 0);
      at += piece;
    }
    EXPECT_EQ(value, whole) << "round " << round;
  }
}

TEST_F(Crc32Implementations, SpecialBuffers) {
  // All zeros from 0 stay 0; all ones and a single set bit at the end or at
  // the start of a long buffer exercise the first and last lanes.
  for (size_t length : {size_t{128}, size_t{1000}, size_t{65536}, size_t{262144}}) {
    std::vector<unsigned char> zeros(length, 0);
    CheckAll(0, zeros.data(), length);
    EXPECT_EQ(BitwiseCrc(0, zeros.data(), length), 0u);
    std::vector<unsigned char> ones(length, 0xFF);
    CheckAll(0xFFFFFFFFu, ones.data(), length);
    zeros.front() = 0x80;
    CheckAll(0, zeros.data(), length);
    zeros.front() = 0;
    zeros.back() = 1;
    CheckAll(0, zeros.data(), length);
  }
}

// Values that frames and verbs already stored carry: fixed vectors taken
// from the byte-at-a-time register the program used before the wider ways,
// over a fixed buffer at many lengths (past every threshold of the folding)
// and offsets, from several start values. Every way must still give them,
// or stored volumes with CRCDATA=YES would no longer verify.
TEST(Crc32, StoredValuesStillMatch) {
  // Byte i of the buffer: (i * 167 + (i / 512) * 13 + 91) mod 256.
  std::vector<unsigned char> buffer((1 << 20) + 64);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<unsigned char>(i * 167 + (i >> 9) * 13 + 91);
  struct Case {
    size_t offset, length;
    uint32_t start, expected;
  } cases[] = {
      {0, 1, 0x00000000u, 0x53DC6066u},
      {1, 1, 0x00000000u, 0x09823B6Eu},
      {0, 3, 0x00000000u, 0x1419400Fu},
      {5, 7, 0x12345678u, 0x7D155E54u},
      {0, 8, 0x00000000u, 0x949FBEA4u},
      {3, 15, 0x00000000u, 0x46E854E1u},
      {0, 16, 0xFFFFFFFFu, 0xB7D13676u},
      {7, 17, 0x00000000u, 0x40A72F9Bu},
      {1, 31, 0x00000000u, 0xC78DAC8Au},
      {0, 63, 0xDEADBEEFu, 0xD43B6331u},
      {0, 64, 0x00000000u, 0x010A4FDBu},
      {9, 65, 0x00000000u, 0x3ABA8741u},
      {2, 127, 0x00000000u, 0xD4999243u},
      {0, 128, 0x00000000u, 0x8932C886u},
      {15, 129, 0xFFFFFFFFu, 0x05064B21u},
      {4, 191, 0x00000000u, 0x4C82DA74u},
      {0, 255, 0x00000000u, 0x6B35A253u},
      {11, 256, 0x00000000u, 0x0A75AE69u},
      {6, 1000, 0x0BADF00Du, 0x3AD55B2Cu},
      {0, 4096, 0x00000000u, 0x3AA5182Bu},
      {13, 4099, 0x00000000u, 0xFC828DECu},
      {8, 65536, 0xFFFFFFFFu, 0xA30A185Bu},
      {0, 262144, 0x00000000u, 0x7E99D76Cu},
      {3, 262173, 0x00000000u, 0x8A741AD7u},
      {0, 1048576, 0x00000000u, 0xCF24DE22u},
      {61, 1048515, 0xCAFEBABEu, 0x72DAA808u},
  };
  for (const Case& c : cases) {
    const unsigned char* data = buffer.data() + c.offset;
    EXPECT_EQ(crc::UpdateSliced(c.start, data, c.length), c.expected) << "sliced, " << c.offset << "+" << c.length;
    if (crc::HasCarrylessMultiply()) {
      EXPECT_EQ(crc::UpdateCarryless(c.start, data, c.length), c.expected)
          << "carry-less, " << c.offset << "+" << c.length;
    }
    if (crc::HasWideCarrylessMultiply()) {
      EXPECT_EQ(crc::UpdateWide(c.start, data, c.length), c.expected)
          << "512-bit carry-less, " << c.offset << "+" << c.length;
    }
    uint32_t value = c.start;
    ASSERT_EQ(vek_crc_32(data, static_cast<int>(c.length), &value), 0);
    EXPECT_EQ(value, c.expected) << "vek_crc_32, " << c.offset << "+" << c.length;
    // As the frames take it: in the pieces the data verbs bring (here
    // uneven ones), the running value carried from piece to piece.
    value = c.start;
    for (size_t at = 0, piece = 1; at < c.length; at += piece, piece = piece * 3 + 5) {
      piece = std::min(piece, c.length - at);
      ASSERT_EQ(vek_crc_32(data + at, static_cast<int>(piece), &value), 0);
    }
    EXPECT_EQ(value, c.expected) << "in pieces, " << c.offset << "+" << c.length;
  }
}

}  // namespace
