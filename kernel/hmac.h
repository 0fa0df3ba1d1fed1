// SHA-256 and HMAC-SHA-256 (the program's own code): the keyed check that
// binds every byte of a credential a peer carries (the web sign-on token) to
// a secret of this process. kernel/hmac.cpp holds the code; kernel/README.md
// says where it is used.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int HMAC_SHA256_SIZE = 32;

struct Sha256State {
  uint32_t h[8];
  uint64_t length;  // bytes hashed so far
  unsigned char block[64];
  size_t used;
};

void sha256Begin(Sha256State* s);
void sha256Add(Sha256State* s, const void* data, size_t length);
// Writes the 32-byte digest and wipes the state.
void sha256End(Sha256State* s, unsigned char* digest);

struct HmacSha256State {
  Sha256State inner;
  unsigned char outerPad[64];
};

// A key longer than 64 bytes is hashed first, as the construction says.
void hmacSha256Begin(HmacSha256State* s, const void* key, size_t keyLength);
void hmacSha256Add(HmacSha256State* s, const void* data, size_t length);
// Writes the 32-byte code and wipes the state.
void hmacSha256End(HmacSha256State* s, unsigned char* mac);

// Compares `length` bytes in a time that does not depend on where they
// differ: true when equal.
bool hmacEqual(const unsigned char* a, const unsigned char* b, size_t length);
