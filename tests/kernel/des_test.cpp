// DES and what is built on it: the published test vectors (single blocks,
// the iterated encipher/decipher chain and the chaining example of the
// standard's modes), the key schedule's layout, the residual-block rule in
// both directions, key derivation under the protocol settings, random keys
// from the system's source, and security tokens (round trips, refusals and a
// fixed token that another peer must reproduce). When the system's crypto
// library can be loaded, random keys and blocks are also compared with it.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/des.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/pk_int.h"

namespace {

std::vector<unsigned char> Hex(const std::string& text) {
  std::vector<unsigned char> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string ToHex(const unsigned char* bytes, size_t length) {
  std::string text;
  char digits[3];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    text += digits;
  }
  return text;
}

// A schedule for 8 key bytes, the words taken from the key's memory.
struct Key {
  explicit Key(const unsigned char* bytes) {
    uint32_t words[2];
    std::memcpy(words, bytes, 8);
    EXPECT_EQ(desOpenKey(words[0], words[1], &schedule), 0);
  }
  explicit Key(const std::string& hex) : Key(Hex(hex).data()) {}
  ~Key() { desCloseKey(schedule); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  DesKeySchedule* schedule = nullptr;
};

const unsigned char kZeroChain[8] = {0, 0, 0, 0, 0, 0, 0, 0};

// One block with a zero chaining value is the plain block cipher.
std::string EncipherBlock(const std::string& keyHex, const std::string& blockHex, int direction) {
  Key key(keyHex);
  std::vector<unsigned char> block = Hex(blockHex);
  EXPECT_EQ(desEncodeData(key.schedule, direction, kZeroChain, block.data(), 8), 0);
  return ToHex(block.data(), 8);
}

// Puts the protocol settings back after each test.
class DesTest : public ::testing::Test {
 protected:
  void SetUp() override { PkShmInit(); }
  void TearDown() override { desResetProtocolSettings(); }
  std::mt19937 random_{7321u};
};

// ---------------------------------------------------------------------------
// The cipher
// ---------------------------------------------------------------------------

TEST_F(DesTest, PublishedSingleBlockVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
      {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
      {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},  // variable plaintext
      {"0101010101010101", "0000000000000001", "166b40b44aba4bd6"},
      {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},  // variable key
      {"7ca110454a1a6e57", "01a1d6d039776742", "690f5b0d9a26939b"},  // S-box test
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncipherBlock(c.key, c.plain, DES_ENCIPHER), c.cipher) << "key " << c.key;
    EXPECT_EQ(EncipherBlock(c.key, c.cipher, DES_DECIPHER), c.plain) << "key " << c.key;
  }
}

// x(i+1) = E_x(i)(x(i)) for even i, D_x(i)(x(i)) for odd i: every step uses a
// new key, so any fault of the schedule or of either direction shows.
TEST_F(DesTest, IteratedEncipherDecipherChain) {
  std::vector<unsigned char> x = Hex("9474b8e8c73bca7d");
  DesKeySchedule* schedule = nullptr;
  ASSERT_EQ(desOpenKey(0, 0, &schedule), 0);
  for (int i = 0; i < 16; ++i) {
    uint32_t words[2];
    std::memcpy(words, x.data(), 8);
    desReopenKey(schedule, words[0], words[1]);
    ASSERT_EQ(desEncodeData(schedule, i % 2 == 0 ? DES_ENCIPHER : DES_DECIPHER, kZeroChain, x.data(), 8), 0);
  }
  desCloseKey(schedule);
  EXPECT_EQ(ToHex(x.data(), 8), "1b1a2ddb4c642438");
}

TEST_F(DesTest, PublishedChainingExample) {
  Key key("0123456789abcdef");
  std::vector<unsigned char> chain = Hex("1234567890abcdef");
  std::string text = "Now is the time for all ";
  std::vector<unsigned char> data(text.begin(), text.end());
  ASSERT_EQ(desEncodeData(key.schedule, DES_ENCIPHER, chain.data(), data.data(), 24), 0);
  EXPECT_EQ(ToHex(data.data(), 24), "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6");
  EXPECT_EQ(ToHex(chain.data(), 8), "1234567890abcdef");  // never written back
  ASSERT_EQ(desEncodeData(key.schedule, DES_DECIPHER, chain.data(), data.data(), 24), 0);
  EXPECT_EQ(std::string(data.begin(), data.end()), text);
}

// The worked example of the standard's key schedule: the halves after PC-1
// and the first and last subkeys, as 24-bit halves.
TEST_F(DesTest, ScheduleLayout) {
  EXPECT_EQ(sizeof(DesKeySchedule), 480u);
  Key key("133457799bbcdff1");
  const char* c0 = "1111000011001100101010101111";
  const char* d0 = "0101010101100110011110001111";
  for (int i = 0; i < 28; ++i) {
    EXPECT_EQ(key.schedule->keyBits[0][i], static_cast<uint32_t>(c0[i] - '0')) << "C bit " << i;
    EXPECT_EQ(key.schedule->keyBits[1][i], static_cast<uint32_t>(d0[i] - '0')) << "D bit " << i;
  }
  // K1 = 000110 110000 001011 101111 | 111111 000111 000001 110010
  EXPECT_EQ(key.schedule->encrypt[0], 0x1B02EFu);
  EXPECT_EQ(key.schedule->encrypt[1], 0xFC7072u);
  // K16 = 110010 110011 110110 001011 | 000011 100001 011111 110101
  EXPECT_EQ(key.schedule->encrypt[30], 0xCB3D8Bu);
  EXPECT_EQ(key.schedule->encrypt[31], 0x0E17F5u);
  for (int round = 0; round < 16; ++round) {
    EXPECT_EQ(key.schedule->decrypt[2 * round], key.schedule->encrypt[2 * (15 - round)]);
    EXPECT_EQ(key.schedule->decrypt[2 * round + 1], key.schedule->encrypt[2 * (15 - round) + 1]);
  }
}

TEST_F(DesTest, ParityBitsAreIgnored) {
  std::vector<unsigned char> key = Hex("133457799bbcdff1");
  std::vector<unsigned char> flipped = key;
  for (auto& b : flipped) b ^= 1;
  std::string plain = "0123456789abcdef";
  Key a(key.data()), b(flipped.data());
  std::vector<unsigned char> x = Hex(plain), y = Hex(plain);
  desEncodeData(a.schedule, DES_ENCIPHER, kZeroChain, x.data(), 8);
  desEncodeData(b.schedule, DES_ENCIPHER, kZeroChain, y.data(), 8);
  EXPECT_EQ(x, y);
}

// A last block of r bytes is XORed with the encipherment of the last whole
// ciphertext block (of the chaining value when there is none), in both
// directions, and the length never changes.
TEST_F(DesTest, ResidualBytesTakeTheEnciphermentOfTheLastCipherBlock) {
  Key key("0123456789abcdef");
  std::vector<unsigned char> chain = Hex("1234567890abcdef");

  // Five bytes alone: the XOR with E(chaining value).
  std::vector<unsigned char> mask = chain;
  desEncodeData(key.schedule, DES_ENCIPHER, kZeroChain, mask.data(), 8);
  unsigned char five[5] = {'h', 'e', 'l', 'l', 'o'};
  unsigned char expected[5];
  for (int i = 0; i < 5; ++i) expected[i] = five[i] ^ mask[i];
  ASSERT_EQ(desEncodeData(key.schedule, DES_ENCIPHER, chain.data(), five, 5), 0);
  EXPECT_EQ(ToHex(five, 5), ToHex(expected, 5));
  ASSERT_EQ(desEncodeData(key.schedule, DES_DECIPHER, chain.data(), five, 5), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(five), 5), "hello");

  // Two blocks and three bytes: the blocks as in plain chaining, the tail
  // XORed with E(second cipher block).
  std::string text = "Now is the time for";
  std::vector<unsigned char> data(text.begin(), text.end());
  ASSERT_EQ(desEncodeData(key.schedule, DES_ENCIPHER, chain.data(), data.data(), 19), 0);
  EXPECT_EQ(ToHex(data.data(), 16), "e5c7cdde872bf27c43e934008c389c0f");
  std::vector<unsigned char> tailMask(data.begin() + 8, data.begin() + 16);
  desEncodeData(key.schedule, DES_ENCIPHER, kZeroChain, tailMask.data(), 8);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(data[16 + i], static_cast<unsigned char>(text[16 + i] ^ tailMask[i]));
  ASSERT_EQ(desEncodeData(key.schedule, DES_DECIPHER, chain.data(), data.data(), 19), 0);
  EXPECT_EQ(std::string(data.begin(), data.end()), text);
}

TEST_F(DesTest, EveryLengthRoundTripsUnderRandomKeysAndChains) {
  for (int length = 0; length <= 70; ++length) {
    unsigned char keyBytes[8], chain[8];
    for (auto& b : keyBytes) b = static_cast<unsigned char>(random_());
    for (auto& b : chain) b = static_cast<unsigned char>(random_());
    std::vector<unsigned char> plain(length);
    for (auto& b : plain) b = static_cast<unsigned char>(random_());
    Key key(keyBytes);
    std::vector<unsigned char> data = plain;
    ASSERT_EQ(desEncodeData(key.schedule, DES_ENCIPHER, chain, data.data(), length), 0);
    if (length >= 4) {
      EXPECT_NE(data, plain) << "length " << length;
    }
    ASSERT_EQ(desEncodeData(key.schedule, DES_DECIPHER, chain, data.data(), length), 0);
    EXPECT_EQ(data, plain) << "length " << length;
  }
}

TEST_F(DesTest, BadArgumentsAreRefused) {
  Key key("0123456789abcdef");
  unsigned char buffer[8] = {};
  struct Case {
    const DesKeySchedule* schedule;
    int direction;
    const unsigned char* chain;
    unsigned char* buffer;
    int length;
    int expected;
  } cases[] = {
      {nullptr, DES_ENCIPHER, kZeroChain, buffer, 8, -1},
      {key.schedule, DES_ENCIPHER, nullptr, buffer, 8, -1},
      {key.schedule, 2, kZeroChain, buffer, 8, -1},
      {key.schedule, -1, kZeroChain, buffer, 8, -1},
      {key.schedule, DES_ENCIPHER, kZeroChain, buffer, -8, -1},
      {key.schedule, DES_DECIPHER, kZeroChain, nullptr, 8, -1},
      {key.schedule, DES_DECIPHER, kZeroChain, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desEncodeData(c.schedule, c.direction, c.chain, c.buffer, c.length), c.expected)
        << "direction " << c.direction << " length " << c.length;
  }
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 8), std::string(8, '\0'));
  EXPECT_EQ(desOpenKey(1, 2, nullptr), -1);
  desCloseKey(nullptr);
}

// Schedules live in tracked memory while open; nothing else that the calls
// allocate outlives them.
TEST_F(DesTest, SchedulesAreTrackedAndNothingLeaks) {
  int before = pk::CountLiveBlocks();
  DesKeySchedule* schedule = nullptr;
  ASSERT_EQ(desOpenKey(0x01020304, 0x05060708, &schedule), 0);
  EXPECT_EQ(pk::CountLiveBlocks(), before + 1);
  desCloseKey(schedule);
  EXPECT_EQ(pk::CountLiveBlocks(), before);

  uint32_t key[2];
  ASSERT_EQ(desEncodeKey("some password text", 18, key), 0);
  char secret[] = "SECRET";
  char token[64];
  ASSERT_EQ(MakeSecurityToken("ADMIN", PackedDate{104, 5, 6, 10, 0, 0}, secret, token), 0);
  char again[] = "SECRET";
  char text[8];
  PackedDate date;
  ASSERT_EQ(OpenSecurityToken(token, "ADMIN", again, text, &date), 0);
  EXPECT_EQ(pk::CountLiveBlocks(), before);
}

// ---------------------------------------------------------------------------
// Key derivation, protocol settings, random keys
// ---------------------------------------------------------------------------

std::string DerivedKey(const std::string& text) {
  uint32_t key[2] = {0, 0};
  EXPECT_EQ(desEncodeKey(text.data(), static_cast<int>(text.size()), key), 0);
  unsigned char bytes[8];
  std::memcpy(bytes, key, 8);
  return ToHex(bytes, 8);
}

// Keys under the built-in settings; another peer configured with the
// defaults of kernel/README.md derives the same ones.
TEST_F(DesTest, DerivedKeysUnderTheDefaultSettings) {
  struct Case {
    std::string text;
    const char* key;
  } cases[] = {
      {"PASSWORD", "f7d3268924577f95"},
      {"secret", "176c00a03a2a32df"},
      {"", "5615bc0c69d84cbd"},  // an empty text is one zero block
      {"LONGERPASSWORD", "db3e3343019f9c82"},
  };
  for (const Case& c : cases) EXPECT_EQ(DerivedKey(c.text), c.key) << '"' << c.text << '"';
  // Zero padding: trailing zero bytes within the block change nothing.
  EXPECT_EQ(DerivedKey(std::string("secret\0\0", 8)), "176c00a03a2a32df");
  EXPECT_EQ(DerivedKey(std::string(8, '\0')), "5615bc0c69d84cbd");
}

TEST_F(DesTest, DerivationFollowsTheProtocolSettings) {
  std::string before = DerivedKey("PASSWORD");
  DesProtocolSettings settings;
  desGetProtocolSettings(&settings);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(settings.chain), 8), "qqqqqqqq");

  DesProtocolSettings other = settings;
  std::memset(other.chain, 'A', 8);
  ASSERT_EQ(desSetProtocolSettings(&other), 0);
  unsigned char chain[8];
  desGetChainingValue(chain);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(chain), 8), "AAAAAAAA");
  std::string withOtherChain = DerivedKey("PASSWORD");
  EXPECT_NE(withOtherChain, before);

  other.fixedKey[0] ^= 0x80;
  ASSERT_EQ(desSetProtocolSettings(&other), 0);
  EXPECT_NE(DerivedKey("PASSWORD"), withOtherChain);

  desResetProtocolSettings();
  EXPECT_EQ(DerivedKey("PASSWORD"), before);
}

TEST_F(DesTest, ChainingValueMustBeOnePrintableByteRepeated) {
  DesProtocolSettings good;
  desGetProtocolSettings(&good);
  struct Case {
    const char* chain;
  } cases[] = {{"qqqqqqqr"}, {"        "}, {"\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f"}, {"\x01\x01\x01\x01\x01\x01\x01\x01"}};
  for (const Case& c : cases) {
    DesProtocolSettings bad = good;
    std::memcpy(bad.chain, c.chain, 8);
    bad.fixedKey[3] ^= 0x10;
    EXPECT_EQ(desSetProtocolSettings(&bad), -1) << ToHex(bad.chain, 8);
    DesProtocolSettings now;
    desGetProtocolSettings(&now);
    EXPECT_EQ(std::memcmp(&now, &good, sizeof now), 0);
  }
  EXPECT_EQ(desSetProtocolSettings(nullptr), -1);
}

TEST_F(DesTest, DerivationRefusesBadArguments) {
  uint32_t key[2] = {1, 2};
  EXPECT_EQ(desEncodeKey("abc", -1, key), -1);
  EXPECT_EQ(desEncodeKey(nullptr, 3, key), -1);
  EXPECT_EQ(desEncodeKey("abc", 3, nullptr), -1);
  EXPECT_EQ(desEncodeKey(nullptr, 0, key), 0);  // the empty text
  EXPECT_EQ(desRandomKey(nullptr), -1);
}

// Keys come from the system's random source: keys drawn at once (in the
// same second of the clock, which seeded generators would repeat) differ.
TEST_F(DesTest, RandomKeysDoNotRepeat) {
  pkSetClockForTest(1e-9, 0);  // the program's clock all but stands still
  std::set<uint64_t> seen;
  for (int i = 0; i < 256; ++i) {
    uint32_t key[2] = {0, 0};
    ASSERT_EQ(desRandomKey(key), 0);
    seen.insert((uint64_t{key[0]} << 32) | key[1]);
  }
  pkSetClockForTest(1, 0);
  EXPECT_EQ(seen.size(), 256u);
  EXPECT_EQ(seen.count(0), 0u);
}

// ---------------------------------------------------------------------------
// Security tokens
// ---------------------------------------------------------------------------

PackedDate D(int year, int mon, int day, int hour, int min, int sec) {
  return PackedDate{static_cast<uint8_t>(year - 1900), static_cast<uint8_t>(mon), static_cast<uint8_t>(day),
                    static_cast<uint8_t>(hour), static_cast<uint8_t>(min), static_cast<uint8_t>(sec)};
}

struct Opened {
  int rc;
  std::string text;
  PackedDate date;
};

std::string MakeToken(const std::string& text, PackedDate date, const std::string& secret) {
  std::vector<char> secretBuffer(secret.begin(), secret.end());
  secretBuffer.push_back('\0');
  std::vector<char> token(2 * (text.size() + 7) + 1, 'x');
  EXPECT_EQ(MakeSecurityToken(text.c_str(), date, secretBuffer.data(), token.data()), 0);
  EXPECT_EQ(std::string(secretBuffer.data(), secret.size()), std::string(secret.size(), '\0'));
  return token.data();
}

Opened OpenToken(const std::string& token, const std::string& text, const std::string& secret) {
  std::vector<char> tokenBuffer(token.begin(), token.end());
  tokenBuffer.push_back('\0');
  std::vector<char> secretBuffer(secret.begin(), secret.end());
  secretBuffer.push_back('\0');
  std::vector<char> textOut(text.size() + 1, 'x');
  PackedDate date = D(2001, 2, 3, 4, 5, 6);
  Opened opened;
  opened.rc = OpenSecurityToken(tokenBuffer.data(), text.c_str(), secretBuffer.data(), textOut.data(), &date);
  opened.text = textOut.data();
  opened.date = date;
  return opened;
}

bool IsZero(PackedDate d) { return d.year == 0 && d.mon == 0 && d.day == 0 && d.hour == 0 && d.min == 0 && d.sec == 0; }

TEST_F(DesTest, TokenOfTheDefaultSettingsIsFixed) {
  // "ADMIN", 2004-05-06 10:00:00, secret "SECRET": what another peer of the
  // web administration must produce under the default settings.
  EXPECT_EQ(MakeToken("ADMIN", D(2004, 5, 6, 10, 0, 0), "SECRET"), "919911b105ed9eb517e1cc0b");
}

TEST_F(DesTest, TokenRoundTrips) {
  struct Case {
    std::string text;
    PackedDate date;
  } cases[] = {
      {"ADMIN", D(2004, 5, 6, 10, 0, 0)},  // minute and second 0 travel as 99
      {"A", D(1999, 12, 31, 23, 59, 59)},
      {"", D(2020, 1, 1, 0, 0, 0)},
      {"SOMEONE", D(2048, 2, 29, 1, 2, 3)},  // the low byte of the year is 0
      {std::string(SECURITY_TOKEN_TEXT_MAX, 'N'), D(2154, 7, 8, 9, 10, 11)},
  };
  for (const Case& c : cases) {
    std::string token = MakeToken(c.text, c.date, "pass word");
    EXPECT_EQ(token.size(), 2 * (c.text.size() + 7));
    EXPECT_LE(token.size(), static_cast<size_t>(SECURITY_TOKEN_MAX));
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    Opened opened = OpenToken(token, c.text, "pass word");
    EXPECT_EQ(opened.rc, 0) << c.text;
    EXPECT_EQ(opened.text, c.text);
    EXPECT_EQ(std::memcmp(&opened.date, &c.date, sizeof(PackedDate)), 0) << c.text;
  }
}

TEST_F(DesTest, TokensThatDoNotOpen) {
  std::string token = MakeToken("ADMIN", D(2004, 5, 6, 10, 0, 0), "SECRET");
  std::string upper = token;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string flipped = token;
  flipped[3] = flipped[3] == '0' ? '1' : '0';
  struct Case {
    const char* why;
    std::string token;
    std::string text;
    std::string secret;
    int expected;
  } cases[] = {
      {"another text of the same length", token, "ADMIM", "SECRET", 1},
      {"a text of another length", token, "ADMINS", "SECRET", 1},
      {"another secret", token, "ADMIN", "SECRET2", 1},
      {"a changed digit", flipped, "ADMIN", "SECRET", 1},
      {"a character that is no digit", token.substr(0, 22) + "zz", "ADMIN", "SECRET", 1},
      {"an empty token", "", "ADMIN", "SECRET", 1},
      {"upper-case digits of the same token open too", upper, "ADMIN", "SECRET", 0},
  };
  for (const Case& c : cases) {
    Opened opened = OpenToken(c.token, c.text, c.secret);
    EXPECT_EQ(opened.rc, c.expected) << c.why;
    if (c.expected != 0) {
      EXPECT_EQ(opened.text, "") << c.why;
      EXPECT_TRUE(IsZero(opened.date)) << c.why;
    }
  }
}

TEST_F(DesTest, TokenWithAnImpossibleDateDoesNotOpen) {
  PackedDate dates[] = {D(2004, 13, 6, 10, 0, 0), D(2004, 5, 32, 10, 0, 0), D(2004, 5, 6, 24, 0, 0),
                        D(2004, 5, 6, 10, 60, 0), D(2004, 5, 6, 10, 0, 60), D(2004, 0, 6, 10, 0, 0)};
  for (PackedDate date : dates) {
    std::string token = MakeToken("ADMIN", date, "SECRET");
    Opened opened = OpenToken(token, "ADMIN", "SECRET");
    EXPECT_EQ(opened.rc, 1);
    EXPECT_EQ(opened.text, "");
    EXPECT_TRUE(IsZero(opened.date));
  }
}

// Standard output and standard error of this process go to a file while
// the object lives; Text() gives what was written.
class CapturedOutput {
 public:
  CapturedOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
    fd_ = mkstemp(path_);
    savedOut_ = dup(1);
    savedErr_ = dup(2);
    dup2(fd_, 1);
    dup2(fd_, 2);
  }
  ~CapturedOutput() {
    Restore();
    unlink(path_);
  }
  std::string Text() {
    Restore();
    std::string text;
    char buffer[512];
    ssize_t n;
    lseek(fd_, 0, SEEK_SET);
    while ((n = read(fd_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
  }

 private:
  void Restore() {
    if (savedOut_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut_, 1);
    dup2(savedErr_, 2);
    close(savedOut_);
    close(savedErr_);
    savedOut_ = savedErr_ = -1;
  }
  char path_[32] = "/tmp/des_test_outXXXXXX";
  int fd_ = -1, savedOut_ = -1, savedErr_ = -1;
};

TEST_F(DesTest, OddTokenLengthGivesTheDiagnostic) {
  std::string token = MakeToken("ADMIN", D(2004, 5, 6, 10, 0, 0), "SECRET") + "a";  // 25: halved still 12
  CapturedOutput output;
  Opened opened = OpenToken(token, "ADMIN", "SECRET");
  std::string written = output.Text();
  EXPECT_EQ(opened.rc, 1);
  EXPECT_EQ(opened.text, "");
  EXPECT_TRUE(IsZero(opened.date));
  EXPECT_NE(written.find("Invalid Password Length"), std::string::npos) << written;
}

TEST_F(DesTest, TokenArgumentsAreChecked) {
  char secret[] = "SECRET";
  char token[SECURITY_TOKEN_MAX + 8] = "unchanged";
  std::string tooLong(SECURITY_TOKEN_TEXT_MAX + 1, 'N');
  EXPECT_EQ(MakeSecurityToken(tooLong.c_str(), D(2004, 5, 6, 10, 0, 0), secret, token), -2);
  EXPECT_STREQ(token, "");
  EXPECT_EQ(secret[0], '\0');  // zeroed also when no token is made
  char secret2[] = "SECRET";
  EXPECT_EQ(MakeSecurityToken(nullptr, D(2004, 5, 6, 10, 0, 0), secret2, token), -2);
  EXPECT_EQ(MakeSecurityToken("A", D(2004, 5, 6, 10, 0, 0), nullptr, token), -2);
  char secret3[] = "SECRET";
  EXPECT_EQ(MakeSecurityToken("A", D(2004, 5, 6, 10, 0, 0), secret3, nullptr), -2);

  char text[8];
  PackedDate date = D(2004, 5, 6, 10, 0, 0);
  char secret4[] = "SECRET";
  EXPECT_EQ(OpenSecurityToken(nullptr, "A", secret4, text, &date), -1);
  EXPECT_TRUE(IsZero(date));
  EXPECT_EQ(OpenSecurityToken(token, "A", secret4, text, nullptr), -1);

  char odd[] = "abc";
  char secret5[] = "SECRET";
  EXPECT_EQ(DecodeBuffer(odd, secret5), -2);
  EXPECT_EQ(secret5[0], '\0');
  unsigned char block[4] = {1, 2, 3, 4};
  char hex[16];
  char secret6[] = "SECRET";
  EXPECT_EQ(EncodeBuffer(hex, secret6, block, -1), -2);
}

TEST_F(DesTest, EncodeAndDecodeBufferAreInverse) {
  unsigned char block[13];
  for (auto& b : block) b = static_cast<unsigned char>(random_() | 1);  // no zero bytes
  unsigned char original[13];
  std::memcpy(original, block, sizeof block);
  char hex[2 * sizeof block + 1];
  char secret[] = "key text";
  ASSERT_EQ(EncodeBuffer(hex, secret, block, sizeof block), 0);
  EXPECT_EQ(std::strlen(hex), 2 * sizeof block);
  char again[] = "key text";
  ASSERT_EQ(DecodeBuffer(hex, again), static_cast<int>(sizeof block));
  EXPECT_EQ(std::memcmp(hex, original, sizeof block), 0);
  EXPECT_EQ(again[0], '\0');
}

// ---------------------------------------------------------------------------
// Against the system's crypto library, when it can be loaded
// ---------------------------------------------------------------------------

// The library's single-block call on its own schedule type, reached by name
// so that the test needs neither its headers nor a link with it.
struct SystemDes {
  SystemDes() {
    for (const char* name : {"libcrypto.so.3", "libcrypto.so"}) {
      library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (library != nullptr) break;
    }
    if (library == nullptr) return;
    setKey = reinterpret_cast<SetKey>(dlsym(library, "DES_set_key_unchecked"));
    ecb = reinterpret_cast<Ecb>(dlsym(library, "DES_ecb_encrypt"));
  }
  ~SystemDes() {
    if (library != nullptr) dlclose(library);
  }
  bool Usable() const { return library != nullptr && setKey != nullptr && ecb != nullptr; }
  std::string Encipher(const unsigned char* key, const unsigned char* block, int encipher) {
    alignas(16) unsigned char schedule[512] = {};  // larger than the library's 128-byte schedule
    unsigned char in[8], out[8];
    std::memcpy(in, block, 8);
    setKey(key, schedule);
    ecb(in, out, schedule, encipher);
    return ToHex(out, 8);
  }
  using SetKey = void (*)(const void* key, void* schedule);
  using Ecb = void (*)(const void* in, void* out, void* schedule, int encipher);
  void* library = nullptr;
  SetKey setKey = nullptr;
  Ecb ecb = nullptr;
};

TEST_F(DesTest, AgreesWithTheSystemLibraryOnRandomKeysAndBlocks) {
  SystemDes system;
  ASSERT_TRUE(system.Usable()) << "the system's crypto library is not available";
  for (int i = 0; i < 2000; ++i) {
    unsigned char keyBytes[8], block[8];
    for (auto& b : keyBytes) b = static_cast<unsigned char>(random_());
    for (auto& b : block) b = static_cast<unsigned char>(random_());
    Key key(keyBytes);
    unsigned char ours[8];
    std::memcpy(ours, block, 8);
    desEncodeData(key.schedule, DES_ENCIPHER, kZeroChain, ours, 8);
    ASSERT_EQ(ToHex(ours, 8), system.Encipher(keyBytes, block, 1)) << "key " << ToHex(keyBytes, 8);
    std::memcpy(ours, block, 8);
    desEncodeData(key.schedule, DES_DECIPHER, kZeroChain, ours, 8);
    ASSERT_EQ(ToHex(ours, 8), system.Encipher(keyBytes, block, 0)) << "key " << ToHex(keyBytes, 8);
  }
}

}  // namespace
