// SHA-256 and HMAC-SHA-256 against the published test vectors, whole and
// fed in pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kernel/hmac.h"

namespace {

// Writes the high four bits of a byte before the low four, in lower case, to match the form of the
// expected digests: the byte 0x0B becomes "0b".
std::string HexOf(const unsigned char* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

TEST(Sha256, PublishedVectorsWholeAndInPieces) {
  struct Case {
    std::string data;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // A step of size + 1 feeds the data in one call and stays above zero for the empty message,
    // where no sha256Add call is made at all. 63 is one less than the 64-byte SHA-256 block, so
    // the pieces cross block borders at shifting offsets.
    for (size_t piece : {c.data.size() + 1, size_t{1}, size_t{63}}) {
      Sha256State s;
      sha256Begin(&s);
      // The last piece is cut to what is left: a million bytes in steps of 63 make 15873 full
      // pieces (999999 bytes) and one of a single byte.
      for (size_t at = 0; at < c.data.size(); at += piece)
        sha256Add(&s, c.data.data() + at, std::min(piece, c.data.size() - at));
      unsigned char digest[32];
      sha256End(&s, digest);
      EXPECT_EQ(HexOf(digest, sizeof digest), c.digest) << c.data.size() << " bytes in pieces of " << piece;
    }
  }
}

TEST(HmacSha256, PublishedVectors) {
  struct Case {
    std::string key;
    std::string data;
    const char* mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  // The 131-byte key exceeds the 64-byte block and is hashed first; the other two are padded with
  // zeros.
  for (const Case& c : cases) {
    HmacSha256State h;
    hmacSha256Begin(&h, c.key.data(), c.key.size());
    hmacSha256Add(&h, c.data.data(), c.data.size());
    unsigned char mac[HMAC_SHA256_SIZE];
    hmacSha256End(&h, mac);
    EXPECT_EQ(HexOf(mac, sizeof mac), c.mac) << c.data;
  }
  unsigned char a[4] = {1, 2, 3, 4};
  // Differs from a in the last byte alone, so a comparison that stopped short would miss it.
  unsigned char b[4] = {1, 2, 3, 5};
  EXPECT_TRUE(hmacEqual(a, a, 4));
  EXPECT_FALSE(hmacEqual(a, b, 4));
}

}  // namespace
