// The record and network forms of a row, the key comparison and the
// routines around them. Expected bytes are written out from the layouts.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "table/tb.h"
#include "tests/database/db_test_support.h"
#include "tests/kernel/tm_test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

ColumnVector Null() { return ColumnVector{}; }
ColumnVector Int(uint32_t type, int64_t value) {
  ColumnVector c{};
  c.type = type;
  c.value = static_cast<uint32_t>(value);
  return c;
}
ColumnVector Int64(uint32_t high, uint32_t low) {
  ColumnVector c{};
  c.type = TB_COL_INT64;
  c.high = high;
  c.value = low;
  return c;
}
// A string that outlives the column.
ColumnVector Str(const std::string& text) {
  ColumnVector c{};
  c.type = TB_COL_STRING;
  c.pointer = text.empty() ? nullptr : const_cast<char*>(text.data());
  c.value = static_cast<uint32_t>(text.size());
  return c;
}
// A string literal (its bytes live as long as the program).
ColumnVector Str(const char* text) {
  ColumnVector c{};
  c.type = TB_COL_STRING;
  size_t n = std::strlen(text);
  c.pointer = n == 0 ? nullptr : const_cast<char*>(text);
  c.value = static_cast<uint32_t>(n);
  return c;
}
ColumnVector Double(double value) {
  ColumnVector c{};
  c.type = TB_COL_EXTENDED;
  c.subtype = TB_EXT_DOUBLE;
  std::memcpy(&c.value, &value, 4);
  std::memcpy(&c.extra, reinterpret_cast<const char*>(&value) + 4, 4);
  return c;
}
ColumnVector Packed(const Bytes& bytes) {
  ColumnVector c{};
  c.type = TB_COL_EXTENDED;
  c.subtype = TB_EXT_PACKED;
  c.pointer = const_cast<unsigned char*>(bytes.data());
  c.value = static_cast<uint32_t>(bytes.size());
  return c;
}
ColumnVector Infinity(uint32_t type) {
  ColumnVector c{};
  c.type = type;
  return c;
}

Bytes Encode(const std::vector<ColumnVector>& row) {
  Bytes out(4000);
  int n = TbEncodeCols(row.data(), static_cast<int>(row.size()), out.data(), static_cast<int>(out.size()));
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

Bytes NetEncode(const std::vector<ColumnVector>& row) {
  Bytes out(4000);
  int n = tbNetEncodeCols(row.data(), static_cast<int>(row.size()), out.data(), static_cast<int>(out.size()));
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Repeat(unsigned char byte, size_t n) { return Bytes(n, byte); }

std::string Text(const ColumnVector& c) {
  return c.pointer == nullptr ? std::string() : std::string(static_cast<const char*>(c.pointer), c.value);
}

// A column as the decoders give it back, for comparison with what was encoded.
std::string Describe(const ColumnVector& c) {
  std::string s = std::to_string(c.type) + "/";
  switch (c.type) {
    case TB_COL_INT8: return s + std::to_string(c.value & 0xFF);
    case TB_COL_INT16: return s + std::to_string(static_cast<int16_t>(c.value & 0xFFFF));
    case TB_COL_INT32: return s + std::to_string(static_cast<int32_t>(c.value));
    case TB_COL_INT64: return s + std::to_string(c.high) + ":" + std::to_string(c.value);
    case TB_COL_STRING: return s + Text(c);
    case TB_COL_EXTENDED:
      if (c.subtype == TB_EXT_DOUBLE) return s + std::to_string(c.value) + ":" + std::to_string(c.extra);
      return s + "packed:" + std::string(static_cast<const char*>(c.pointer), c.value);
    default: return s;
  }
}

const std::string k126(126, 'x');
const std::string k127(127, 'y');
const Bytes kMinus12345 = {0x12, 0x34, 0x5D};
const Bytes kPlus15Digits = {0x01, 0x23, 0x45, 0x67, 0x89, 0x01, 0x23, 0x4C};

struct RecordCase {
  const char* name;
  std::vector<ColumnVector> row;
  Bytes expected;
};

TEST(ColumnEncoding, RecordFormGoldenBytes) {
  const std::vector<RecordCase> cases = {
      {"null", {Null()}, {0x00}},
      {"8-bit zero", {Int(TB_COL_INT8, 0)}, {0x01}},
      {"8-bit 7", {Int(TB_COL_INT8, 7)}, {0x11, 0x07}},
      {"16-bit -300", {Int(TB_COL_INT16, -300)}, {0x2A, 0x2C, 0x01}},
      {"16-bit zero", {Int(TB_COL_INT16, 0)}, {0x02}},
      {"16-bit -32768", {Int(TB_COL_INT16, -32768)}, {0x2A, 0x00, 0x80}},
      {"32-bit -1", {Int(TB_COL_INT32, -1)}, {0x1B, 0x01}},
      {"32-bit 0x12345678", {Int(TB_COL_INT32, 0x12345678)}, {0x43, 0x78, 0x56, 0x34, 0x12}},
      {"64-bit high 1 low 0", {Int64(1, 0)}, {0x54, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {"64-bit zero", {Int64(0, 0)}, {0x14, 0x00}},
      {"64-bit low 0x10000", {Int64(0, 0x10000)}, {0x34, 0x00, 0x00, 0x01}},
      {"64-bit eight bytes", {Int64(0x01020304, 5)}, {0x04, 0x04, 0x03, 0x02, 0x01, 0x05, 0x00, 0x00, 0x00}},
      {"empty string", {Str("")}, {0x80}},
      {"string AB", {Str("AB")}, {0x82, 'A', 'B'}},
      {"126-byte string", {Str(k126)}, Cat({0xFE}, Repeat('x', 126))},
      {"127-byte string", {Str(k127)}, Cat({0xFF, 0x7F, 0x00}, Repeat('y', 127))},
      {"double 1.0", {Double(1.0)}, {0x07, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}},
      {"packed -12345", {Packed(kMinus12345)}, {0x3F, 0x02, 0x12, 0x34, 0x50}},
      {"packed 8 bytes", {Packed(kPlus15Digits)}, {0x07, 0x02, 0x08, 0x01, 0x23, 0x45, 0x67, 0x89, 0x01, 0x23, 0x40}},
      {"infinities", {Infinity(TB_COL_PLUS_INFINITY), Infinity(TB_COL_MINUS_INFINITY)}, {0x05, 0x06}},
      {"key and data", {Int(TB_COL_INT32, 5), Str("N"), Null()}, {0x13, 0x05, 0x81, 'N', 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes got = Encode(c.row);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(TbTestCols(c.expected.data(), static_cast<int>(c.expected.size())), static_cast<int>(c.row.size()));
    EXPECT_EQ(TbPrefixLen(c.expected.data(), static_cast<int>(c.row.size())), static_cast<int>(c.expected.size()));

    // Decoding gives the values back (a packed decimal with its sign nibble
    // restored as 13 or 12).
    std::vector<ColumnVector> back(c.row.size());
    unsigned char buffer[2000];
    ASSERT_GE(TbDecodeCols(c.expected.data(), static_cast<int>(c.expected.size()), static_cast<int>(back.size()),
                           buffer, sizeof(buffer), back.data()),
              0);
    for (size_t i = 0; i < back.size(); ++i) {
      if (c.row[i].type == TB_COL_EXTENDED && c.row[i].subtype == TB_EXT_PACKED) {
        Bytes restored(static_cast<const unsigned char*>(back[i].pointer),
                       static_cast<const unsigned char*>(back[i].pointer) + back[i].value);
        Bytes original(static_cast<const unsigned char*>(c.row[i].pointer),
                       static_cast<const unsigned char*>(c.row[i].pointer) + c.row[i].value);
        EXPECT_EQ(restored, original);
      } else {
        EXPECT_EQ(Describe(back[i]), Describe(c.row[i]));
      }
    }
  }
}

TEST(ColumnEncoding, NetworkFormGoldenBytes) {
  const std::vector<RecordCase> cases = {
      {"null", {Null()}, {0x00}},
      {"8-bit", {Int(TB_COL_INT8, 0xAB)}, {0x01, 0xAB}},
      {"16-bit -300", {Int(TB_COL_INT16, -300)}, {0x02, 0xFE, 0xD4}},
      {"32-bit", {Int(TB_COL_INT32, 0x12345678)}, {0x03, 0x12, 0x34, 0x56, 0x78}},
      {"64-bit", {Int64(1, 2)}, {0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02}},
      {"string", {Str("AB")}, {0x80, 0x00, 0x02, 'A', 'B'}},
      {"empty string", {Str("")}, {0x80, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NetEncode(c.row), c.expected);
    std::vector<ColumnVector> back(c.row.size());
    unsigned char buffer[2000];
    ASSERT_GE(tbNetDecodeCols(c.expected.data(), static_cast<int>(c.expected.size()), static_cast<int>(back.size()),
                              buffer, sizeof(buffer), back.data()),
              0);
    for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(Describe(back[i]), Describe(c.row[i]));
  }
  // Infinities are accepted when decoding.
  Bytes bounds = {0x05, 0x06};
  ColumnVector v[2];
  EXPECT_EQ(tbNetDecodeCols(bounds.data(), 2, 2, nullptr, 0, v), 0);
  EXPECT_EQ(v[0].type, TB_COL_PLUS_INFINITY);
  EXPECT_EQ(v[1].type, TB_COL_MINUS_INFINITY);
}

TEST(ColumnEncoding, ShortInputGivesNulls) {
  Bytes record = {0x13, 0x05, 0x82, 'A', 'B'};
  Bytes net = {0x03, 0x00, 0x00, 0x00, 0x05, 0x80, 0x00, 0x02, 'A', 'B'};
  for (int network = 0; network < 2; ++network) {
    SCOPED_TRACE(network);
    const Bytes& in = network ? net : record;
    ColumnVector v[4];
    std::memset(static_cast<void*>(v), 0x5A, sizeof(v));
    unsigned char buffer[16];
    int used = network ? tbNetDecodeCols(in.data(), static_cast<int>(in.size()), 4, buffer, sizeof(buffer), v)
                       : TbDecodeCols(in.data(), static_cast<int>(in.size()), 4, buffer, sizeof(buffer), v);
    EXPECT_EQ(used, 2);
    EXPECT_EQ(Describe(v[0]), "3/5");
    EXPECT_EQ(Describe(v[1]), "128/AB");
    EXPECT_EQ(v[2].type, TB_COL_NULL);
    EXPECT_EQ(v[3].type, TB_COL_NULL);
  }
}

struct BadInput {
  const char* name;
  Bytes input;
  int count;
  int bufferSize;
  bool wellFormed = false;  // only the buffer is too small
};

TEST(ColumnEncoding, RecordDecoderRefusals) {
  Bytes two1000 = Cat(Cat({0xFF, 0xE8, 0x03}, Repeat('a', 1000)), Cat({0xFF, 0xE8, 0x03}, Repeat('b', 1000)));
  Bytes sixteen126;
  for (int i = 0; i < 16; ++i) sixteen126 = Cat(Cat(sixteen126, {0xFE}), Repeat('c', 126));
  const std::vector<BadInput> cases = {
      {"long string shorter than 127", Cat({0xFF, 0x05, 0x00}, Repeat('a', 5)), 1, 100},
      {"string past the end", {0x83, 'A', 'B'}, 1, 100},
      {"long length cut off", {0xFF, 0x80}, 1, 100},
      {"32-bit past the end", {0x43, 0x01, 0x02}, 1, 100},
      {"64-bit past the end", {0x04, 0x01, 0x02, 0x03}, 1, 100},
      {"double past the end", {0x07, 0x01, 0x00}, 1, 100},
      {"packed past the end", {0x3F, 0x02, 0x12}, 1, 100},
      {"unknown extended subtype", {0x07, 0x03, 0x00}, 1, 100},
      {"unknown type", {0x08}, 1, 100},
      {"16-bit with three bytes", {0x32, 0x01, 0x02, 0x03}, 1, 100},
      {"negative zero", {0x0B}, 1, 100},
      {"more than 50 columns", {0x00}, 51, 100},
      {"more than 1950 content bytes", two1000, 2, 4000},
      {"more than 1950 content bytes in short strings", sixteen126, 16, 4000},
      {"buffer too small", {0x83, 'A', 'B', 'C'}, 1, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ColumnVector> v(static_cast<size_t>(std::max(c.count, 1)));
    Bytes buffer(static_cast<size_t>(c.bufferSize));
    EXPECT_EQ(TbDecodeCols(c.input.data(), static_cast<int>(c.input.size()), c.count, buffer.data(), c.bufferSize,
                           v.data()),
              -1);
    if (c.count <= 1 && !c.wellFormed) {
      EXPECT_EQ(TbTestCols(c.input.data(), static_cast<int>(c.input.size())), -1);
    }
  }
  Bytes fiftyOne(51, 0x00);
  EXPECT_EQ(TbTestCols(fiftyOne.data(), 51), -1);
  EXPECT_EQ(TbTestCols(fiftyOne.data(), 50), 50);
  EXPECT_EQ(TbTestCols(two1000.data(), static_cast<int>(two1000.size())), -1);
}

TEST(ColumnEncoding, NetworkDecoderRefusals) {
  const std::vector<BadInput> cases = {
      {"1951-byte string", Cat({0x80, 0x07, 0x9F}, Repeat('s', 1951)), 1, 4000},
      {"string past the end", {0x80, 0x00, 0x05, 'A'}, 1, 100},
      {"32-bit past the end", {0x03, 0x00, 0x01}, 1, 100},
      {"64-bit past the end", {0x04, 0x00, 0x00, 0x00, 0x01}, 1, 100},
      {"extended", {0x07, 0x01}, 1, 100},
      {"unknown type", {0x09}, 1, 100},
      {"type 129", {0x81, 0x00, 0x00}, 1, 100},
      {"left over", {0x01, 0x02, 0x00}, 1, 100},
      {"more than 50 columns", {0x00}, 51, 100},
      {"buffer too small", {0x80, 0x00, 0x03, 'A', 'B', 'C'}, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ColumnVector> v(static_cast<size_t>(c.count));
    Bytes buffer(static_cast<size_t>(c.bufferSize));
    EXPECT_EQ(tbNetDecodeCols(c.input.data(), static_cast<int>(c.input.size()), c.count, buffer.data(),
                              c.bufferSize, v.data()),
              -1);
  }
  Bytes exact = Cat({0x80, 0x07, 0x9E}, Repeat('s', 1950));
  ColumnVector v;
  Bytes buffer(1950);
  EXPECT_EQ(tbNetDecodeCols(exact.data(), static_cast<int>(exact.size()), 1, buffer.data(), 1950, &v), 1950);
  // The row's texts together: 1950 bytes pass, 1951 are refused by the
  // decoder, the row check, the prefix length and the decode in place.
  for (int second : {950, 951}) {
    SCOPED_TRACE(second);
    Bytes row = Cat(Cat(Cat({0x80, 0x03, 0xE8}, Repeat('a', 1000)), {0x80, 0x03, static_cast<unsigned char>(second - 768)}),
                    Repeat('b', static_cast<size_t>(second)));
    int n = static_cast<int>(row.size());
    bool passes = second == 950;
    std::vector<ColumnVector> two(2);
    Bytes texts(4000);
    EXPECT_EQ(tbNetDecodeCols(row.data(), n, 2, texts.data(), 4000, two.data()) >= 0, passes);
    EXPECT_EQ(tbNetTestCols(row.data(), n, 2, 1, nullptr) == 0, passes);
    EXPECT_EQ(tbNetPrefixLength(row.data(), n, 2) == n, passes);
    EXPECT_EQ(tbNetDecodeColsInPlace(row.data(), n, 2, 2, two.data()) == 0, passes);
    EXPECT_EQ(tbNetTestDecodeCols(row.data(), n, 2, 1, 3, two.data(), nullptr) == 0, passes);
    // The key (the first column) passes alone; the rest refused with it.
    int keyLength = 0;
    ASSERT_EQ(tbNetTestKeyCols(row.data(), n, 2, 1, &keyLength), 0);
    EXPECT_EQ(keyLength, 1003);
    for (uint64_t wanted : {0ull, 1ull, 2ull, 3ull})
      EXPECT_EQ(tbNetTestDecodeAfterKey(row.data(), n, 2, 1, keyLength, wanted, two.data()) == 0, passes) << wanted;
  }
  // A key's own texts past the limit fail the key's check.
  for (int length : {1950, 1951}) {
    SCOPED_TRACE(length);
    Bytes row = Cat(Cat({0x80, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length & 0xFF)},
                        Repeat('k', static_cast<size_t>(length))),
                    {static_cast<unsigned char>(TB_COL_NULL)});
    int keyLength = 0;
    EXPECT_EQ(tbNetTestKeyCols(row.data(), static_cast<int>(row.size()), 2, 1, &keyLength) == 0, length == 1950);
    EXPECT_EQ(tbNetTestCols(row.data(), static_cast<int>(row.size()), 2, 1, nullptr) == 0, length == 1950);
  }
  // The malformed rows above are refused by the row check too (it is given
  // room for the texts, so the last case passes it).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tbNetTestCols(c.input.data(), static_cast<int>(c.input.size()), c.count, 0, nullptr),
              c.bufferSize < 4 ? 0 : -1);
    std::vector<ColumnVector> v(static_cast<size_t>(c.count > 0 ? c.count : 1));
    EXPECT_EQ(tbNetTestDecodeCols(c.input.data(), static_cast<int>(c.input.size()), c.count, 0, ~0ull, v.data(),
                                  nullptr),
              c.bufferSize < 4 ? 0 : -1);
  }
}

// Each column a decode in the check's pass writes is the whole element a
// zeroed element with its fields set would be, byte for byte (subtype and
// extra zero, the pointer null for no text, a 64-bit column's high half
// alone in its word), whatever the element held before; a column not
// asked for keeps its bytes. Through the whole row's check and through the
// key's check with the rest decoded after it.
TEST(ColumnEncoding, NetworkColumnsDecodedInTheCheckAreWholeElements) {
  const Bytes row = {0x00,                                            // null
                     0x01, 0xF7,                                      // 8-bit
                     0x02, 0xFF, 0xFE,                                // 16-bit, negative
                     0x03, 0x81, 0x02, 0x03, 0x04,                    // 32-bit
                     0x04, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67,  // 64-bit
                     0x80, 0x00, 0x00,                                // empty text
                     0x80, 0x00, 0x03, 'a', 'b', 'c',                 // text
                     0x05, 0x06};                                     // the infinities
  constexpr int kCount = 9;
  auto element = [](uint32_t type, uint32_t value, const void* pointer = nullptr, uint32_t high = 0) {
    ColumnVector c;
    std::memset(&c, 0, sizeof c);
    c.type = type;
    if (pointer != nullptr) c.pointer = const_cast<void*>(pointer);
    if (type == TB_COL_INT64) c.high = high;
    c.value = value;
    return c;
  };
  const ColumnVector expected[kCount] = {
      element(TB_COL_NULL, 0),
      element(TB_COL_INT8, 0xF7),
      element(TB_COL_INT16, 0xFFFFFFFEu),
      element(TB_COL_INT32, 0x81020304u),
      element(TB_COL_INT64, 0x01234567u, nullptr, 0x89ABCDEFu),
      element(TB_COL_STRING, 0),
      element(TB_COL_STRING, 3, row.data() + 26),
      element(TB_COL_PLUS_INFINITY, 0),
      element(TB_COL_MINUS_INFINITY, 0),
  };
  const int n = static_cast<int>(row.size());
  int keyLength = -1;
  ASSERT_EQ(tbNetTestKeyCols(row.data(), n, kCount, 3, &keyLength), 0);
  struct Call {
    const char* name;
    uint64_t wanted;
    bool afterKey;
  };
  const Call calls[] = {{"all, whole row", 0x1FF, false},
                        {"every other, whole row", 0x155, false},
                        {"the others, whole row", 0x0AA, false},
                        {"all, after the key", 0x1FF, true},
                        {"the rest only, after the key", 0x1F8, true},
                        {"every other, after the key", 0x155, true}};
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    ColumnVector got[kCount];
    std::memset(static_cast<void*>(got), 0xAB, sizeof got);
    ColumnVector untouched;
    std::memset(static_cast<void*>(&untouched), 0xAB, sizeof untouched);
    int prefix = -1;
    ASSERT_EQ(c.afterKey ? tbNetTestDecodeAfterKey(row.data(), n, kCount, 3, keyLength, c.wanted, got)
                         : tbNetTestDecodeCols(row.data(), n, kCount, 3, c.wanted, got, &prefix),
              0);
    if (!c.afterKey) {
      EXPECT_EQ(prefix, keyLength);
    }
    for (int i = 0; i < kCount; ++i) {
      const ColumnVector& want = (c.wanted >> i & 1u) != 0 ? expected[i] : untouched;
      EXPECT_EQ(std::memcmp(&got[i], &want, sizeof want), 0) << "column " << i;
    }
  }
}

TEST(ColumnEncoding, EncoderRefusals) {
  std::string big(32768, 'b');
  std::string s1951(1951, 'n');
  std::string s1000(1000, 'h');
  ColumnVector bad{};
  bad.type = 9;
  std::vector<ColumnVector> fiftyOne(51, Null());
  Bytes out(40000);
  int size = static_cast<int>(out.size());
  struct EncodeCase {
    const char* name;
    std::vector<ColumnVector> row;
    int outputSize;
    bool network;
  };
  const std::vector<EncodeCase> cases = {
      {"record: string over 32767", {Str(big)}, size, false},
      {"record: unknown type", {bad}, size, false},
      {"record: 51 columns", fiftyOne, size, false},
      {"record: 2000 content bytes", {Str(s1000), Str(s1000)}, size, false},
      {"record: 32-bit needs 5 bytes", {Int(TB_COL_INT32, 0)}, 4, false},
      {"record: 64-bit needs 9 bytes", {Int64(0, 0)}, 8, false},
      {"record: double needs 10 bytes", {Double(2.5)}, 9, false},
      {"record: string needs length + 1", {Str("ABC")}, 3, false},
      {"record: long string needs length + 3", {Str(k127)}, 129, false},
      {"network: 1951-byte string", {Str(s1951)}, size, true},
      {"network: extended", {Double(1.0)}, size, true},
      {"network: infinity", {Infinity(TB_COL_PLUS_INFINITY)}, size, true},
      {"network: 64-bit needs 9 bytes", {Int64(1, 1)}, 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int n = c.network ? tbNetEncodeCols(c.row.data(), static_cast<int>(c.row.size()), out.data(), c.outputSize)
                      : TbEncodeCols(c.row.data(), static_cast<int>(c.row.size()), out.data(), c.outputSize);
    EXPECT_EQ(n, -1);
  }
  // The space left decreases by what was written: three zero columns fit
  // in exactly the bytes they take once the widest test passes for the last.
  std::vector<ColumnVector> row = {Int(TB_COL_INT16, 0), Int(TB_COL_INT8, 0), Int(TB_COL_INT32, 0)};
  EXPECT_EQ(TbEncodeCols(row.data(), 3, out.data(), 1 + 1 + 5), 3);
  EXPECT_EQ(TbEncodeCols(row.data(), 3, out.data(), 1 + 1 + 4), -1);
}

int Cmp(const Bytes& a, const Bytes& b, int count, const int* order = nullptr) {
  return TbCmpKeyCols(a.data(), b.data(), count, order);
}

TEST(ColumnEncoding, KeyComparisonCases) {
  const int descending[] = {1, 1};
  const int ascending[] = {0, 0};
  Bytes nullKey = Encode({Null()});
  Bytes plus = Encode({Infinity(TB_COL_PLUS_INFINITY)});
  Bytes minus = Encode({Infinity(TB_COL_MINUS_INFINITY)});
  Bytes ab = Encode({Str("AB")});
  Bytes abc = Encode({Str("ABC")});
  EXPECT_EQ(Cmp(nullKey, plus, 1), -1);
  EXPECT_EQ(Cmp(nullKey, plus, 1, descending), -1);  // infinities ignore the sort order
  EXPECT_EQ(Cmp(minus, nullKey, 1, descending), -1);
  EXPECT_EQ(Cmp(plus, plus, 1), 0);
  EXPECT_EQ(Cmp(ab, abc, 1, ascending), -1);
  EXPECT_EQ(Cmp(ab, abc, 1, descending), 1);
  EXPECT_EQ(Cmp(Encode({Int(TB_COL_INT32, -2)}), Encode({Int(TB_COL_INT32, -1)}), 1), -1);
  EXPECT_EQ(Cmp(Encode({Int(TB_COL_INT16, -300)}), Encode({Int(TB_COL_INT16, 2)}), 1), -1);
  EXPECT_EQ(Cmp(nullKey, ab, 1), -1);
  EXPECT_EQ(Cmp(nullKey, ab, 1, descending), 1);
  // Equal infinities end the comparison: later columns are not looked at.
  EXPECT_EQ(Cmp(Encode({Infinity(TB_COL_PLUS_INFINITY), Str("A")}), Encode({Infinity(TB_COL_PLUS_INFINITY), Str("B")}),
                2),
            0);
  // Only the first n columns count.
  EXPECT_EQ(Cmp(Encode({Str("A"), Str("A")}), Encode({Str("A"), Str("B")}), 1), 0);
  EXPECT_EQ(Cmp(Encode({Str("A"), Str("A")}), Encode({Str("A"), Str("B")}), 2), -1);
  // Columns of different types are ordered by type without reading past
  // either column.
  Bytes intKey = Encode({Int(TB_COL_INT32, 300)});
  EXPECT_EQ(Cmp(intKey, ab, 1), -Cmp(ab, intKey, 1));
  EXPECT_NE(Cmp(intKey, ab, 1), 0);
}

TEST(ColumnEncoding, PrefixAndInfinityRoutines) {
  Bytes key = Encode({Int(TB_COL_INT32, 7), Str(k127), Int64(1, 0), Packed(kPlus15Digits), Double(3.0)});
  EXPECT_EQ(TbPrefixLen(key.data(), 1), 2);
  EXPECT_EQ(TbPrefixLen(key.data(), 2), 2 + 130);
  EXPECT_EQ(TbPrefixLen(key.data(), 3), 2 + 130 + 6);
  EXPECT_EQ(TbPrefixLen(key.data(), 5), static_cast<int>(key.size()));

  // A key shorter than its column count: the bytes up to the maximum are
  // cleared, so the missing columns read as nulls.
  unsigned char buffer[16];
  std::memset(buffer, 0xEE, sizeof(buffer));
  buffer[0] = 0x13;
  buffer[1] = 0x09;
  EXPECT_EQ(TbPrefixLenExtended(buffer, 2, 16, 3), 4);
  for (int i = 2; i < 16; ++i) EXPECT_EQ(buffer[i], 0);

  unsigned char bound[4] = {};
  EXPECT_EQ(TbMakePlusInfinite(bound, 3), 3);
  EXPECT_EQ(Bytes(bound, bound + 4), (Bytes{5, 5, 5, 0}));
  EXPECT_EQ(TbMakeMinusInfinite(bound, 2), 2);
  EXPECT_EQ(Bytes(bound, bound + 4), (Bytes{6, 6, 5, 0}));
  Bytes any = Encode({Str("ZZZ"), Int(TB_COL_INT32, -5)});
  unsigned char high[2] = {5, 5};
  unsigned char low[2] = {6, 6};
  EXPECT_EQ(TbCmpKeyCols(any.data(), high, 2, nullptr), -1);
  EXPECT_EQ(TbCmpKeyCols(any.data(), low, 2, nullptr), 1);
}

TEST(ColumnEncoding, PrintsKeys) {
  tmtest::Manager manager(0);
  ASSERT_TRUE(manager.ok());
  Bytes key = Encode({Null(), Str("ABC"), Str(""), Int(TB_COL_INT16, -300), Int64(1, 2),
                      Infinity(TB_COL_PLUS_INFINITY), Infinity(TB_COL_MINUS_INFINITY), Double(1.5),
                      Packed(kMinus12345)});
  std::string text = manager.Show([&](OutputStream* s) { TbPrintCols(s, key.data(), static_cast<int>(key.size()), 1); });
  EXPECT_EQ(text,
            "(Null)(ABC)(<empty string>)(FED4)(0000000100000002)(+Infinite)(-Infinite)(1.5000E+00)(12345D)");
  EXPECT_EQ(manager.Show([&](OutputStream* s) { TbPrintCols(s, key.data(), 0, 1); }), "(Zero length key)");
  EXPECT_EQ(manager.Show([&](OutputStream* s) { PrintKeyColumns(s, key.data(), 0, 1); }), "(Zero Columns)");
  EXPECT_EQ(manager.Show([&](OutputStream* s) { PrintKeyColumns(s, key.data(), 2, 2); }), "(Null)(414243)");
  // A malformed key is printed up to the column that does not parse.
  Bytes bad = {0x00, 0x85, 'A'};
  EXPECT_EQ(manager.Show([&](OutputStream* s) { TbPrintCols(s, bad.data(), 3, 1); }), "(Null)(Malformed column 2)");
}

// ---------------------------------------------------------------------------
// Property: sorting encoded keys with TbCmpKeyCols gives the order of the
// values, for every column type, sign and sort order.
// ---------------------------------------------------------------------------

struct Value {
  ColumnVector column;
  long double number = 0;  // numeric value (integers, doubles, decimals)
  std::string text;        // strings
  Bytes storage;           // bytes a string or decimal points into
};

Bytes PackDecimal(int64_t value, int length) {
  Bytes b(static_cast<size_t>(length), 0);
  uint64_t magnitude = value < 0 ? static_cast<uint64_t>(-value) : static_cast<uint64_t>(value);
  // The last byte holds the lowest digit and the sign nibble.
  int nibble = 2 * length - 2;
  b[static_cast<size_t>(length - 1)] = value < 0 ? 0x0D : 0x0C;
  for (int pos = nibble; pos >= 0 && magnitude > 0; --pos) {
    int digit = static_cast<int>(magnitude % 10);
    magnitude /= 10;
    size_t at = static_cast<size_t>(pos / 2);
    if (pos % 2 == 0) b[at] |= static_cast<unsigned char>(digit << 4);
    else b[at] |= static_cast<unsigned char>(digit);
  }
  return b;
}

std::vector<Value> Values(int kind, std::mt19937& random) {
  std::vector<Value> values(60);
  for (size_t i = 0; i < values.size(); ++i) {
    Value& v = values[i];
    switch (kind) {
      case 0: {
        int x = static_cast<int>(random() % 256);
        if (i < 2) x = i == 0 ? 0 : 255;
        v.column = Int(TB_COL_INT8, x);
        v.number = x;
        break;
      }
      case 1: {
        int x = static_cast<int16_t>(random());
        if (i < 4) x = std::vector<int>{-32768, 32767, 0, -1}[i];
        if (i % 3 == 0 && i >= 4) x %= 300;
        v.column = Int(TB_COL_INT16, x);
        v.number = x;
        break;
      }
      case 2: {
        int64_t x = static_cast<int32_t>(random());
        if (i < 4) x = std::vector<int64_t>{INT32_MIN, INT32_MAX, 0, -256}[i];
        if (i % 3 == 0 && i >= 4) x >>= (random() % 31);
        v.column = Int(TB_COL_INT32, x);
        v.number = static_cast<long double>(x);
        break;
      }
      case 3: {
        uint64_t x = (static_cast<uint64_t>(random()) << 32) | random();
        x >>= (random() % 64);
        if (i < 3) x = std::vector<uint64_t>{0, UINT64_MAX, 1ull << 32}[i];
        v.column = Int64(static_cast<uint32_t>(x >> 32), static_cast<uint32_t>(x));
        v.number = static_cast<long double>(x);
        break;
      }
      case 4: {
        std::string s;
        size_t length = random() % 6;
        if (i == 0) length = 0;
        if (i == 1) length = 200;  // the long form
        for (size_t k = 0; k < length; ++k) s += static_cast<char>("AB\x01\xFFz"[random() % 5]);
        v.text = s;
        v.storage.assign(s.begin(), s.end());
        v.column = Str("");
        v.column.value = static_cast<uint32_t>(s.size());
        break;
      }
      case 5: {
        double x = static_cast<double>(static_cast<int32_t>(random())) / 1000.0;
        if (i < 3) x = std::vector<double>{0.0, -1e300, 1e300}[i];
        v.column = Double(x);
        v.number = x;
        break;
      }
      default: {
        int64_t x = static_cast<int64_t>(random() % 2000001) - 1000000;
        if (i < 2) x = i == 0 ? 0 : -999999;
        int length = 4 + static_cast<int>(random() % 6);  // lengths 4 to 9 on either form
        v.storage = PackDecimal(x, length);
        v.number = static_cast<long double>(x);
        v.column = Packed({});
        v.column.value = static_cast<uint32_t>(length);
        break;
      }
    }
  }
  for (Value& v : values)
    if (!v.storage.empty()) v.column.pointer = v.storage.data();
  return values;
}

TEST(ColumnEncoding, SortingEncodedKeysFollowsTheValues) {
  std::mt19937 random(20231227);
  const char* kinds[] = {"8-bit", "16-bit", "32-bit", "64-bit", "string", "double", "packed decimal"};
  for (int kind = 0; kind < 7; ++kind) {
    for (int descending = 0; descending < 2; ++descending) {
      SCOPED_TRACE(std::string(kinds[kind]) + (descending ? " descending" : " ascending"));
      std::vector<Value> values = Values(kind, random);
      // Each key is the value, then its position, so equal values sort by
      // the second (always ascending) column.
      struct Key {
        Bytes bytes;
        size_t index;
      };
      std::vector<Key> keys;
      for (size_t i = 0; i < values.size(); ++i) {
        Bytes encoded = Encode({values[i].column, Int(TB_COL_INT32, static_cast<int64_t>(i))});
        ASSERT_FALSE(encoded.empty());
        keys.push_back({encoded, i});
      }
      const int order[] = {descending, 0};
      std::stable_sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
        return TbCmpKeyCols(a.bytes.data(), b.bytes.data(), 2, order) < 0;
      });
      auto valueLess = [&](size_t a, size_t b) {
        const Value& x = values[a];
        const Value& y = values[b];
        int d;
        if (kind == 4) {
          // Bytes compare unsigned.
          d = std::lexicographical_compare(x.storage.begin(), x.storage.end(), y.storage.begin(), y.storage.end())
                  ? -1
                  : (std::lexicographical_compare(y.storage.begin(), y.storage.end(), x.storage.begin(),
                                                  x.storage.end())
                         ? 1
                         : 0);
        } else {
          d = x.number < y.number ? -1 : (y.number < x.number ? 1 : 0);
        }
        if (descending) d = -d;
        return d != 0 ? d < 0 : a < b;
      };
      for (size_t i = 1; i < keys.size(); ++i)
        EXPECT_TRUE(valueLess(keys[i - 1].index, keys[i].index))
            << "position " << i << ": value " << keys[i - 1].index << " before " << keys[i].index;
    }
  }
}


// Random rows of every kind of column the two forms hold, with the values
// at their edges: nulls, zero and the extremes of each integer width,
// empty strings, strings of 126 and 127 bytes (the two record forms) and
// of 1950 (the network form's most) and 1951, infinities, doubles, packed
// decimals.
class RandomRows {
 public:
  explicit RandomRows(uint32_t seed) : random_(seed) {}

  uint32_t Next() { return static_cast<uint32_t>(random_()); }

  ColumnVector Column() {
    uint32_t kind = Next() % 100;
    if (kind < 10) return Null();
    if (kind < 20) {
      const int edges[] = {0, 1, 255};
      return Int(TB_COL_INT8, Next() % 2 == 0 ? edges[Next() % 3] : static_cast<int>(Next() % 256));
    }
    if (kind < 30) {
      const int edges[] = {0, 1, -1, 32767, -32768, 255, 256, -256};
      return Int(TB_COL_INT16, Next() % 2 == 0 ? edges[Next() % 8] : static_cast<int16_t>(Next()));
    }
    if (kind < 45) {
      const int64_t edges[] = {0, 1, -1, INT32_MAX, INT32_MIN, 65535, 65536, -16777216};
      int64_t x = Next() % 2 == 0 ? edges[Next() % 8] : static_cast<int32_t>(Next()) >> (Next() % 31);
      return Int(TB_COL_INT32, x);
    }
    if (kind < 55) {
      const uint64_t edges[] = {0, 1, UINT64_MAX, 1ull << 32, 0xFFFFFFFFull, 1ull << 56};
      uint64_t x = Next() % 2 == 0 ? edges[Next() % 6] : ((static_cast<uint64_t>(Next()) << 32) | Next()) >> (Next() % 64);
      return Int64(static_cast<uint32_t>(x >> 32), static_cast<uint32_t>(x));
    }
    if (kind < 90) {
      const size_t edges[] = {0, 1, 126, 127, 1950, 1951};
      uint32_t pick = Next() % 40;
      size_t length = pick < 6 ? edges[pick] : Next() % 24;
      std::string& text = texts_.emplace_back();
      for (size_t k = 0; k < length; ++k) text += static_cast<char>("AB\x00\x01\xFFz/"[Next() % 7]);
      ColumnVector c{};
      c.type = TB_COL_STRING;
      c.value = static_cast<uint32_t>(text.size());
      c.pointer = text.empty() ? nullptr : text.data();
      return c;
    }
    if (kind < 93) return Infinity(Next() % 2 == 0 ? TB_COL_PLUS_INFINITY : TB_COL_MINUS_INFINITY);
    if (kind < 96) return Double(static_cast<double>(static_cast<int32_t>(Next())) / 7.0);
    Bytes& packed = packed_.emplace_back(PackDecimal(static_cast<int64_t>(Next() % 2000001) - 1000000,
                                                     4 + static_cast<int>(Next() % 6)));
    return Packed(packed);
  }

  std::vector<ColumnVector> Row(int count) {
    std::vector<ColumnVector> row;
    for (int i = 0; i < count; ++i) row.push_back(Column());
    return row;
  }

  // Now and then a byte changed, the bytes cut short or one added, or a
  // byte set to one that is nearly a column's header in either form (a
  // negative zero, a byte count past its width or not minimal, a type with
  // no form, an infinity, an extended column).
  void Spoil(Bytes* bytes) {
    static const unsigned char kNearHeaders[] = {0x0A, 0x0B, 0x32, 0x53, 0x0C, 0x94, 0xF4, 0x19, 0x21, 0x10,
                                                 0x08, 0x05, 0x06, 0x07, 0x09, 0x81, 0xFF, 0x00, 0x01, 0x02,
                                                 0x03, 0x04, 0x80, 0x11, 0x12, 0x13, 0x14, 0x84};
    uint32_t how = Next() % 10;
    if (how == 0 && !bytes->empty()) (*bytes)[Next() % bytes->size()] = static_cast<unsigned char>(Next());
    if (how == 1 && !bytes->empty()) bytes->resize(Next() % bytes->size());
    if (how == 2) bytes->push_back(static_cast<unsigned char>(Next()));
    if (how == 3 && !bytes->empty())
      (*bytes)[Next() % bytes->size()] = kNearHeaders[Next() % sizeof kNearHeaders];
  }

 private:
  std::mt19937 random_;
  std::deque<std::string> texts_;
  std::deque<Bytes> packed_;
};

// Columns [from, to) of `row`, as many of them as it has.
Bytes EncodeSome(const std::vector<ColumnVector>& row, size_t from, size_t to) {
  if (to > row.size()) to = row.size();
  if (from > to) from = to;
  std::vector<ColumnVector> part(row.begin() + static_cast<std::ptrdiff_t>(from),
                                 row.begin() + static_cast<std::ptrdiff_t>(to));
  return part.empty() ? Bytes{} : Encode(part);
}

// The network form of the first `count` columns of `row`.
Bytes EncodeNet(const std::vector<ColumnVector>& row, int count) {
  Bytes out(4000);
  int n = tbNetEncodeCols(row.data(), count, out.data(), static_cast<int>(out.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// The network form of a stored row as the server built it column by
// column: each part decoded where it lies, then the row encoded; false
// when either step refuses.
bool DecodedAndEncoded(const Bytes& key, int keyCount, const Bytes& data, int dataCount, Bytes* out) {
  std::vector<ColumnVector> row(static_cast<size_t>(keyCount + dataCount));
  Bytes packed(4000);
  int k = TbDecodeColsInPlace(key.data(), static_cast<int>(key.size()), key.data(), keyCount, ~0ull, ~0ull,
                              packed.data(), 1950, row.data());
  if (k < 0) return false;
  int d = TbDecodeColsInPlace(data.data(), static_cast<int>(data.size()), data.data(), dataCount, ~0ull, ~0ull,
                              packed.data() + k, 1950, row.data() + keyCount);
  if (d < 0) return false;
  out->assign(4000, 0);
  int n = tbNetEncodeCols(row.data(), keyCount + dataCount, out->data(), static_cast<int>(out->size()));
  if (n < 0) return false;
  out->resize(static_cast<size_t>(n));
  return true;
}

TEST(ColumnEncoding, NetworkFormStraightFromTheRecordIsTheDecodedRowEncoded) {
  RandomRows random(20261229);
  int sent = 0, refused = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    int keyCount = 1 + static_cast<int>(random.Next() % 8);
    int dataCount = static_cast<int>(random.Next() % 14);
    std::vector<ColumnVector> row = random.Row(keyCount + dataCount + 2);
    // A stored part may hold fewer columns (an older row, read as nulls)
    // or more than the count read.
    size_t keyStored = static_cast<size_t>(keyCount);
    size_t dataStored = static_cast<size_t>(dataCount);
    if (random.Next() % 6 == 0) keyStored = random.Next() % (keyStored + 2);
    if (random.Next() % 6 == 0) dataStored = random.Next() % (dataStored + 3);
    Bytes key = EncodeSome(row, 0, keyStored);
    Bytes data = EncodeSome(row, keyStored, keyStored + dataStored);
    if ((keyStored > 0 && key.empty()) || (dataStored > 0 && data.empty())) continue;  // no such record
    random.Spoil(&key);
    random.Spoil(&data);
    SCOPED_TRACE("trial " + std::to_string(trial));
    Bytes expected;
    bool travels = DecodedAndEncoded(key, keyCount, data, dataCount, &expected);
    Bytes out(4000, 0);
    int n = tbNetEncodeRecord(key.data(), static_cast<int>(key.size()), keyCount, data.data(),
                              static_cast<int>(data.size()), dataCount, out.data(), static_cast<int>(out.size()));
    ASSERT_EQ(n >= 0, travels);
    if (!travels) {
      ++refused;
      continue;
    }
    ++sent;
    out.resize(static_cast<size_t>(n));
    ASSERT_EQ(out, expected);
    // An output one byte short is refused; one of the exact length is not.
    Bytes exact(static_cast<size_t>(n) + 1, 0xEE);
    EXPECT_EQ(tbNetEncodeRecord(key.data(), static_cast<int>(key.size()), keyCount, data.data(),
                                static_cast<int>(data.size()), dataCount, exact.data(), n),
              n);
    EXPECT_EQ(exact[static_cast<size_t>(n)], 0xEE);
    if (n > 0) {
      EXPECT_EQ(tbNetEncodeRecord(key.data(), static_cast<int>(key.size()), keyCount, data.data(),
                                  static_cast<int>(data.size()), dataCount, exact.data(), n - 1),
                -1);
    }
  }
  // Both outcomes were met many times.
  EXPECT_GT(sent, 5000);
  EXPECT_GT(refused, 2000);
  // The row's texts together, in its key and its data: 1950 bytes travel,
  // 1951 do not, in long strings and in short ones.
  const std::string a1000(1000, 'a'), a122(122, 'a'), b950(950, 'b'), b951(951, 'b'), b120(120, 'b'), b121(121, 'b');
  for (int c = 0; c < 4; ++c) {
    SCOPED_TRACE(c);
    std::vector<ColumnVector> keyRow, dataRow{Int(TB_COL_INT32, 7)};
    if (c < 2) {
      keyRow.push_back(Str(a1000));
      dataRow.push_back(Str(c == 0 ? b950 : b951));
    } else {
      for (int k = 0; k < 8; ++k) keyRow.push_back(Str(a122));
      for (int k = 0; k < 7; ++k) dataRow.push_back(Str(a122));
      dataRow.push_back(Str(c == 2 ? b120 : b121));
    }
    int keyCount = static_cast<int>(keyRow.size()), dataCount = static_cast<int>(dataRow.size());
    Bytes key = Encode(keyRow), data = Encode(dataRow);
    Bytes out(4000), expected;
    bool travels = DecodedAndEncoded(key, keyCount, data, dataCount, &expected);
    EXPECT_EQ(travels, c % 2 == 0);
    int n = tbNetEncodeRecord(key.data(), static_cast<int>(key.size()), keyCount, data.data(),
                              static_cast<int>(data.size()), dataCount, out.data(), static_cast<int>(out.size()));
    EXPECT_EQ(n >= 0, travels);
    if (n >= 0) {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + n), expected);
    }
  }
}

// Bytes placed so that they end where a page no byte may be read begins:
// a read past them faults.
class GuardedBytes {
 public:
  GuardedBytes() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* area = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area != MAP_FAILED) {
      area_ = static_cast<unsigned char*>(area);
      if (mprotect(area_ + page_, page_, PROT_NONE) != 0) {
        munmap(area_, 2 * page_);
        area_ = nullptr;
      }
    }
  }
  ~GuardedBytes() {
    if (area_ != nullptr) munmap(area_, 2 * page_);
  }
  bool ok() const { return area_ != nullptr; }
  // `bytes` copied to end at the guard page: their first byte.
  const unsigned char* Place(const Bytes& bytes) {
    unsigned char* at = area_ + page_ - bytes.size();
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    return at;
  }
  // `n` bytes that may be written, ending at the guard page (at most a
  // page): a write past them faults.
  unsigned char* Room(size_t n) { return area_ + page_ - n; }

 private:
  size_t page_ = 0;
  unsigned char* area_ = nullptr;
};

// Every header byte of the record form, followed by bytes that make an
// integer minimal or not and in its range or not (zeros, 0x01, 0x7F, 0x80
// and 0xFF at each place after it), first with the part running on past
// the column (at least nine bytes from its header, the bytes of a string
// after them) and then with the part ending within those bytes, its last
// byte the last of a readable page: the network form straight from the
// record is the decoded row encoded, what the one refuses the other
// refuses, and no byte past the part is read.
TEST(ColumnEncoding, NetworkFormOfEveryHeaderIsTheDecodedColumnEncoded) {
  GuardedBytes guarded;
  ASSERT_TRUE(guarded.ok());
  std::vector<Bytes> after{Bytes(8, 0x00), Bytes(8, 0xFF), Bytes(8, 0x01)};
  for (int at = 0; at < 8; ++at) {
    for (unsigned char b : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      Bytes zeros(8, 0x00), ones(8, 0x01);
      zeros[static_cast<size_t>(at)] = b;
      ones[static_cast<size_t>(at)] = b;
      after.push_back(zeros);
      after.push_back(ones);
    }
  }
  const Bytes key = Encode({Str("/key/")});
  const Bytes runOn = Encode({Str("after it"), Int(TB_COL_INT32, 7)});
  int sent = 0, refused = 0;
  for (int h = 0; h < 256; ++h) {
    for (size_t a = 0; a < after.size(); ++a) {
      for (size_t kept = 0; kept <= 9; ++kept) {
        // kept 9: the column's eight bytes and the rest of the part after
        // them; fewer: the part ends within them.
        Bytes data{static_cast<unsigned char>(h)};
        data.insert(data.end(), after[a].begin(), after[a].begin() + static_cast<std::ptrdiff_t>(kept < 8 ? kept : 8));
        if (kept == 9) data.insert(data.end(), runOn.begin(), runOn.end());
        for (int dataCount : {1, 4}) {
          SCOPED_TRACE("header " + std::to_string(h) + ", bytes after it " + std::to_string(a) + ", kept " +
                       std::to_string(kept) + ", columns " + std::to_string(dataCount));
          Bytes expected;
          bool travels = DecodedAndEncoded(key, 1, data, dataCount, &expected);
          Bytes out(4000, 0);
          int n = tbNetEncodeRecord(key.data(), static_cast<int>(key.size()), 1, guarded.Place(data),
                                    static_cast<int>(data.size()), dataCount, out.data(),
                                    static_cast<int>(out.size()));
          ASSERT_EQ(n >= 0, travels);
          if (!travels) {
            ++refused;
            continue;
          }
          ++sent;
          out.resize(static_cast<size_t>(n));
          ASSERT_EQ(out, expected);
        }
      }
    }
  }
  EXPECT_GT(sent, 10000);
  EXPECT_GT(refused, 10000);
}

// A part read where it lies to its end (tbNetEncodeRecordFollowed, for a
// record in its leaf page): for every header byte with the bytes after it
// of the test above, the part whole or ending within its column, and each
// part followed by exactly 8 bytes of any sort before a guard page (nulls,
// 0xFF, a string header and integers that a column cut short there would
// take for its own), the result is tbNetEncodeRecord's byte for byte,
// what the one refuses the other refuses, and no byte past those 8 is
// read. Followed by fewer than 8, a part is copied as before.
TEST(ColumnEncoding, NetworkFormOfAPartReadWhereItLiesIsThatOfItsCopy) {
  GuardedBytes keyPage, dataPage;
  ASSERT_TRUE(keyPage.ok() && dataPage.ok());
  std::vector<Bytes> after{Bytes(8, 0x00), Bytes(8, 0xFF), Bytes(8, 0x01), Bytes{0x00, 0x80, 0x00, 0x7F, 0, 0, 0, 1}};
  const std::vector<Bytes> followers{Bytes(8, 0x00), Bytes(8, 0xFF), Bytes{0x85, 'a', 'b', 'c', 'd', 'e', 0x13, 0x07},
                                     Bytes{0x44, 0x01, 0x02, 0x03, 0x04, 0x11, 0x00, 0x24}};
  const Bytes key = Encode({Str("/key/"), Int(TB_COL_INT32, 7)});
  const Bytes runOn = Encode({Str("after it"), Int(TB_COL_INT32, 7)});
  int sent = 0, refused = 0;
  for (int h = 0; h < 256; ++h) {
    for (size_t a = 0; a < after.size(); ++a) {
      for (size_t kept = 0; kept <= 9; ++kept) {
        Bytes data{static_cast<unsigned char>(h)};
        data.insert(data.end(), after[a].begin(), after[a].begin() + static_cast<std::ptrdiff_t>(kept < 8 ? kept : 8));
        if (kept == 9) data.insert(data.end(), runOn.begin(), runOn.end());
        for (int dataCount : {1, 4}) {
          Bytes copied(4000, 0);
          int expected = tbNetEncodeRecord(key.data(), static_cast<int>(key.size()), 2, data.data(),
                                           static_cast<int>(data.size()), dataCount, copied.data(),
                                           static_cast<int>(copied.size()));
          for (size_t f = 0; f < followers.size(); ++f) {
            for (int followed : {8, 7}) {
              SCOPED_TRACE("header " + std::to_string(h) + ", bytes after it " + std::to_string(a) + ", kept " +
                           std::to_string(kept) + ", columns " + std::to_string(dataCount) + ", followed by " +
                           std::to_string(f) + " (" + std::to_string(followed) + " bytes)");
              Bytes keyThere = key, dataThere = data;
              keyThere.insert(keyThere.end(), followers[f].begin(), followers[f].begin() + followed);
              dataThere.insert(dataThere.end(), followers[f].begin(), followers[f].begin() + followed);
              Bytes out(4000, 0);
              int n = tbNetEncodeRecordFollowed(keyPage.Place(keyThere), static_cast<int>(key.size()), 2, followed,
                                                dataPage.Place(dataThere), static_cast<int>(data.size()), dataCount,
                                                followed, out.data(), static_cast<int>(out.size()));
              ASSERT_EQ(n, expected);
              if (n < 0) {
                ++refused;
                continue;
              }
              ++sent;
              ASSERT_EQ(Bytes(out.begin(), out.begin() + n), Bytes(copied.begin(), copied.begin() + expected));
            }
          }
        }
      }
    }
  }
  EXPECT_GT(sent, 10000);
  EXPECT_GT(refused, 10000);
}

// The way that converts a part without measuring its columns is taken
// when the room holds its widest form (a column grows by 8 bytes at most),
// and it writes several bytes at once (a run of nulls, a short string):
// with the parts and the answer's room each ending at a guard page, and the
// room exactly that widest form, no byte past the room is written and none
// past a part is read, and the bytes are the decoded row encoded. The rows
// lean to nulls and short strings, and to parts that end within a run of
// them.
TEST(ColumnEncoding, NetworkFormInTheLeastRoomOfTheFastWayStaysWithinItsBytes) {
  GuardedBytes keyPage, dataPage, outPage;
  ASSERT_TRUE(keyPage.ok() && dataPage.ok() && outPage.ok());
  RandomRows random(20270103);
  const std::string texts[] = {"", "a", "/dir7/", "/file0042.dat", "sixteen bytes ok", "seventeen bytes!!",
                               std::string(40, 'x')};
  int sent = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    int keyCount = 1 + static_cast<int>(random.Next() % 8);
    int dataCount = static_cast<int>(random.Next() % 20);
    std::vector<ColumnVector> row;
    for (int c = 0; c < keyCount + dataCount; ++c) {
      uint32_t kind = random.Next() % 10;
      if (kind < 4) row.push_back(ColumnVector{});
      else if (kind < 7) row.push_back(Str(texts[random.Next() % (sizeof texts / sizeof texts[0])]));
      else row.push_back(random.Column());
    }
    // Trailing nulls stored or not, and a part cut after any column.
    size_t keyStored = static_cast<size_t>(keyCount), dataStored = static_cast<size_t>(dataCount);
    if (random.Next() % 4 == 0) dataStored = random.Next() % (dataStored + 1);
    Bytes key = EncodeSome(row, 0, keyStored);
    Bytes data = EncodeSome(row, keyStored, keyStored + dataStored);
    if (key.empty() || (dataStored > 0 && data.empty())) continue;
    SCOPED_TRACE("trial " + std::to_string(trial));
    Bytes expected;
    bool travels = DecodedAndEncoded(key, keyCount, data, dataCount, &expected);
    int room = static_cast<int>(key.size() + data.size()) + 8 * (keyCount + dataCount);
    unsigned char* out = outPage.Room(static_cast<size_t>(room));
    int n = tbNetEncodeRecord(keyPage.Place(key), static_cast<int>(key.size()), keyCount, dataPage.Place(data),
                              static_cast<int>(data.size()), dataCount, out, room);
    ASSERT_EQ(n >= 0, travels);
    if (!travels) continue;
    ++sent;
    ASSERT_EQ(Bytes(out, out + n), expected);
  }
  EXPECT_GT(sent, 10000);
}

TEST(ColumnEncoding, NetworkRowCheckedThenDecodedInStepsIsTheRowDecoded) {
  RandomRows random(1229);
  int decoded = 0, refused = 0, laterRefused = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    int count = 1 + static_cast<int>(random.Next() % 20);
    int keyColumns = static_cast<int>(random.Next() % (count + 1));
    // The row may hold fewer columns than the count read (nulls).
    int present = random.Next() % 6 == 0 ? static_cast<int>(random.Next() % (count + 1)) : count;
    std::vector<ColumnVector> row = random.Row(present);
    Bytes net = present > 0 ? NetEncode(row) : Bytes{};
    if (present > 0 && net.empty()) continue;  // it has no network form
    net.reserve(net.size() + 1);  // a row of no bytes still lies somewhere
    bool whole = true;
    Bytes before = net;
    random.Spoil(&net);
    whole = net == before && present == count;
    SCOPED_TRACE("trial " + std::to_string(trial));
    std::vector<ColumnVector> old(static_cast<size_t>(count));
    Bytes buffer(4000);
    int rc = tbNetDecodeCols(net.data(), static_cast<int>(net.size()), count, buffer.data(), 4000, old.data());
    int prefix = -1;
    ASSERT_EQ(tbNetTestCols(net.data(), static_cast<int>(net.size()), count, keyColumns, &prefix) == 0, rc >= 0);
    // The check and the decode of the columns asked for in one pass: the
    // same verdict and key length, those columns as decoded whole, the
    // others left as they were.
    uint64_t wanted = (static_cast<uint64_t>(random.Next()) << 32 | random.Next()) & ((1ull << count) - 1);
    if (trial % 3 == 0) wanted = (1ull << count) - 1;
    ColumnVector mark{};
    mark.type = 99;
    std::vector<ColumnVector> once(static_cast<size_t>(count), mark);
    int oncePrefix = -1;
    ASSERT_EQ(tbNetTestDecodeCols(net.data(), static_cast<int>(net.size()), count, keyColumns, wanted, once.data(),
                                  &oncePrefix) == 0,
              rc >= 0);
    // The key columns checked alone, the rest by the first decode of a
    // column after: a row the whole check passes passes the key's, with its
    // key length; one it refuses decodes no column but fails with 3602 and
    // the fetch's 17; the others decode as decoded whole.
    const int n = static_cast<int>(net.size());
    int keyLength = -1;
    bool keyPasses = tbNetTestKeyCols(net.data(), n, count, keyColumns, &keyLength) == 0;
    if (rc >= 0) {
      ASSERT_TRUE(keyPasses);
      EXPECT_EQ(keyLength, prefix);
    }
    if (keyColumns >= count) {
      EXPECT_EQ(keyPasses, rc >= 0);
    }
    if (keyPasses) {
      uint64_t first = wanted != 0 ? wanted : 1;
      std::vector<ColumnVector> late(static_cast<size_t>(count), mark);
      TbRowRest unchecked{net.data(), net.data() + keyLength, keyLength, n - keyLength, keyColumns, count, 1, true};
      int code = -1;
      std::string said = dbtest::ConsoleDuring([&] { code = tbDecodeRest(&unchecked, first, late.data(), nullptr, 0); });
      ASSERT_EQ(code, rc >= 0 ? TB_OK : TB_COMM_FAILURE);
      EXPECT_EQ(said.find("BQX3602E") != std::string::npos, rc < 0) << said;
      for (int i = 0; rc >= 0 && i < count; ++i)
        EXPECT_EQ(Describe(late[static_cast<size_t>(i)]),
                  (first >> i & 1u) != 0 ? Describe(old[static_cast<size_t>(i)]) : Describe(mark))
            << "column " << i;
    }
    if (rc < 0) {
      if (keyPasses) ++laterRefused;
      ++refused;
      continue;
    }
    ++decoded;
    EXPECT_EQ(oncePrefix, prefix);
    for (int i = 0; i < count; ++i) {
      if ((wanted >> i & 1u) != 0)
        EXPECT_EQ(Describe(once[static_cast<size_t>(i)]), Describe(old[static_cast<size_t>(i)])) << "column " << i;
      else
        EXPECT_EQ(once[static_cast<size_t>(i)].type, 99u) << "column " << i;
    }
    // First the columns asked for, the others left as they were; then the
    // rest through the row's rest, as a scan in two steps gives them.
    std::vector<ColumnVector> steps(static_cast<size_t>(count), mark);
    ASSERT_EQ(tbNetDecodeColsInPlace(net.data(), static_cast<int>(net.size()), count, wanted, steps.data()), 0);
    for (int i = 0; i < count; ++i) {
      if ((wanted >> i & 1u) == 0) {
        EXPECT_EQ(steps[static_cast<size_t>(i)].type, 99u) << "column " << i;
      }
    }
    TbRowRest rest{net.data(), net.data() + prefix, prefix, static_cast<int>(net.size()) - prefix, keyColumns, count,
                   true, false};
    ASSERT_EQ(tbDecodeRest(&rest, ~wanted, steps.data(), nullptr, 0), 0);
    for (int i = 0; i < count; ++i)
      EXPECT_EQ(Describe(steps[static_cast<size_t>(i)]), Describe(old[static_cast<size_t>(i)])) << "column " << i;
    // The stored key of the first columns is their network form.
    for (int j = 0; j <= keyColumns; ++j) {
      int length = -1;
      const unsigned char* stored = tbRestKey(&rest, j, &length);
      if (!whole) continue;
      ASSERT_NE(stored, nullptr) << j << " key columns";
      EXPECT_EQ(stored, net.data());
      EXPECT_EQ(length, static_cast<int>(EncodeNet(row, j).size())) << j << " key columns";
    }
  }
  EXPECT_GT(decoded, 5000);
  EXPECT_GT(refused, 1000);
  EXPECT_GT(laterRefused, 300);
}

// Key comparison against the order of the values themselves over random
// keys of a text, an integer and a 64-bit integer column: texts of every
// length to 40 with long common prefixes, integers of the three widths
// mixed in one column, a column now and then of another class, ascending
// and descending columns.
struct KeyValue {
  int rank;         // 1 integers, 2 64-bit integers, 6 texts
  int64_t integer;  // ranks 1 and 2 (the 64-bit ones as unsigned bits)
  std::string text;
};

int CompareValues(const KeyValue& a, const KeyValue& b) {
  if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
  if (a.rank == 2) {
    auto x = static_cast<uint64_t>(a.integer), y = static_cast<uint64_t>(b.integer);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.rank == 1) return a.integer < b.integer ? -1 : (a.integer > b.integer ? 1 : 0);
  int d = a.text.compare(b.text) < 0 ? -1 : (a.text == b.text ? 0 : 1);
  // std::string compares as unsigned char: the bytes' own order.
  return d;
}

TEST(ColumnEncoding, KeyComparisonFollowsTheValuesOfEveryWidthAndLength) {
  std::mt19937 random(20261229);
  const std::string letters("A\x01\x80\xFFz", 5);
  auto makeText = [&] {
    std::string s(random() % 41, 'N');
    for (char& c : s)
      if (random() % 4 == 0) c = letters[random() % letters.size()];
    return s;
  };
  auto makeColumn = [&](int kind, std::string* keep, KeyValue* v) {
    if (kind == 0) {
      *keep = makeText();
      v->rank = 6;
      v->text = *keep;
      return Str(*keep);
    }
    if (kind == 1) {
      v->rank = 1;
      switch (random() % 3) {
        case 0: v->integer = static_cast<int64_t>(random() % 256); return Int(TB_COL_INT8, v->integer);
        case 1: v->integer = static_cast<int16_t>(random() % 600) - 300; return Int(TB_COL_INT16, v->integer);
        default: {
          int64_t x = static_cast<int32_t>(random());
          if (random() % 2 == 0) x = static_cast<int64_t>(random() % 600) - 300;
          v->integer = x;
          return Int(TB_COL_INT32, x);
        }
      }
    }
    uint64_t x = (static_cast<uint64_t>(random()) << 32) | random();
    x >>= random() % 64;
    if (random() % 3 == 0) x = random() % 4;
    v->rank = 2;
    v->integer = static_cast<int64_t>(x);
    return Int64(static_cast<uint32_t>(x >> 32), static_cast<uint32_t>(x));
  };
  const int orders[4][3] = {{0, 0, 0}, {1, 0, 1}, {0, 1, 0}, {1, 1, 1}};
  int checked = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string keepA[3], keepB[3];
    KeyValue va[3], vb[3];
    std::vector<ColumnVector> a, b;
    for (int c = 0; c < 3; ++c) {
      // Mostly the column's own class; now and then another one.
      int kind = random() % 10 == 0 ? static_cast<int>(random() % 3) : c;
      a.push_back(makeColumn(kind, &keepA[c], &va[c]));
      int kindB = random() % 10 == 0 ? static_cast<int>(random() % 3) : c;
      if (random() % 3 == 0) {
        b.push_back(a.back());  // an equal column: the next one decides
        vb[c] = va[c];
      } else {
        b.push_back(makeColumn(kindB, &keepB[c], &vb[c]));
      }
    }
    Bytes ka = Encode(a), kb = Encode(b);
    ASSERT_FALSE(ka.empty());
    ASSERT_FALSE(kb.empty());
    int count = 1 + static_cast<int>(random() % 3);
    int which = static_cast<int>(random() % 5);
    const int* order = which == 4 ? nullptr : orders[which];
    int expected = 0;
    for (int c = 0; c < count && expected == 0; ++c) {
      int d = CompareValues(va[c], vb[c]);
      expected = order != nullptr && order[c] != 0 ? -d : d;
    }
    ASSERT_EQ(Cmp(ka, kb, count, order), expected) << "round " << round;
    ASSERT_EQ(Cmp(kb, ka, count, order), -expected) << "round " << round;
    ++checked;
  }
  EXPECT_EQ(checked, 20000);
}

}  // namespace
