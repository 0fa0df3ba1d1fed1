// SHA-256 (FIPS 180-4) and HMAC-SHA-256 (RFC 2104) of the program's own.
// See kernel/hmac.h.
#include "kernel/hmac.h"

#include <cstring>

#include "kernel/pk.h"

namespace {

// Hashes bytes with SHA-256 and builds the keyed HMAC on top of it. Input is gathered into 64-byte
// blocks in the caller's state, and each full block is folded into eight running words. The keyed
// form runs the same begin, add and end steps twice: an inner hash over one padded key and the
// data, then an outer hash over the other padded key and the inner digest. Begin must come first,
// and end wipes the state, so a further use needs a new begin.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The 16 big-endian words of the 64-byte block are stretched to 64, mixed over 64 rounds into a
// copy of h, and the copy is added back to h at the end. The additions wrap modulo 2^32, as the
// algorithm needs.
void Compress(uint32_t* h, const unsigned char* block) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = static_cast<uint32_t>(block[4 * i]) << 24 | static_cast<uint32_t>(block[4 * i + 1]) << 16 |
           static_cast<uint32_t>(block[4 * i + 2]) << 8 | static_cast<uint32_t>(block[4 * i + 3]);
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = k + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += k;
  // The schedule is derived from the input, which is key material when the HMAC pads are hashed,
  // so it is not left on the stack.
  pkWipe(w, sizeof w);
}

}  // namespace

void sha256Begin(Sha256State* s) {
  static const uint32_t kStart[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(s->h, kStart, sizeof kStart);
  s->length = 0;
  s->used = 0;
}

void sha256Add(Sha256State* s, const void* data, size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  s->length += length;
  while (length > 0) {
    // With 60 bytes pending and 10 to add, 4 fill the block, it is compressed, and the other 6
    // start the next one. So used is below 64 on return.
    size_t take = sizeof s->block - s->used;
    if (take > length) take = length;
    std::memcpy(s->block + s->used, p, take);
    s->used += take;
    p += take;
    length -= take;
    if (s->used == sizeof s->block) {
      Compress(s->h, s->block);
      s->used = 0;
    }
  }
}

void sha256End(Sha256State* s, unsigned char* digest) {
  // Taken before the padding, because sha256Add counts pad bytes in length too. For 3 bytes of
  // data it is 24.
  uint64_t bits = s->length * 8;
  unsigned char pad = 0x80;
  sha256Add(s, &pad, 1);
  // Zeros run up to position 56, leaving 8 bytes for the bit count. With 60 bytes pending the
  // padding finishes that block and goes on to 56 in the next.
  unsigned char zero = 0;
  while (s->used != 56) sha256Add(s, &zero, 1);
  unsigned char tail[8];
  for (int i = 0; i < 8; ++i) tail[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  sha256Add(s, tail, sizeof tail);
  for (int i = 0; i < 8; ++i) {
    digest[4 * i] = static_cast<unsigned char>(s->h[i] >> 24);
    digest[4 * i + 1] = static_cast<unsigned char>(s->h[i] >> 16);
    digest[4 * i + 2] = static_cast<unsigned char>(s->h[i] >> 8);
    digest[4 * i + 3] = static_cast<unsigned char>(s->h[i]);
  }
  pkWipe(s, sizeof *s);
}

void hmacSha256Begin(HmacSha256State* s, const void* key, size_t keyLength) {
  unsigned char block[64] = {};
  // The digest fills the first 32 bytes and the rest stay zero, like the space after a short key.
  // A key of exactly 64 bytes is used as it is.
  if (keyLength > sizeof block) {
    Sha256State k;
    sha256Begin(&k);
    sha256Add(&k, key, keyLength);
    sha256End(&k, block);
  } else if (keyLength > 0) {
    std::memcpy(block, key, keyLength);
  }
  unsigned char innerPad[64];
  for (size_t i = 0; i < sizeof block; ++i) {
    innerPad[i] = static_cast<unsigned char>(block[i] ^ 0x36);
    s->outerPad[i] = static_cast<unsigned char>(block[i] ^ 0x5c);
  }
  sha256Begin(&s->inner);
  sha256Add(&s->inner, innerPad, sizeof innerPad);
  pkWipe(block, sizeof block);
  pkWipe(innerPad, sizeof innerPad);
}

void hmacSha256Add(HmacSha256State* s, const void* data, size_t length) { sha256Add(&s->inner, data, length); }

void hmacSha256End(HmacSha256State* s, unsigned char* mac) {
  unsigned char innerDigest[HMAC_SHA256_SIZE];
  sha256End(&s->inner, innerDigest);
  Sha256State outer;
  sha256Begin(&outer);
  sha256Add(&outer, s->outerPad, sizeof s->outerPad);
  sha256Add(&outer, innerDigest, sizeof innerDigest);
  sha256End(&outer, mac);
  pkWipe(innerDigest, sizeof innerDigest);
  pkWipe(s, sizeof *s);
}

bool hmacEqual(const unsigned char* a, const unsigned char* b, size_t length) {
  unsigned difference = 0;
  // Differences are collected with OR and the loop has no early exit. A length of 0 gives true.
  for (size_t i = 0; i < length; ++i) difference |= static_cast<unsigned>(a[i] ^ b[i]);
  return difference == 0;
}
