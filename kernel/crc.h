// crc: the CRC-32 of verbs, data verbs and stored frames. Polynomial
// 0x04C11DB7, most significant bit first, no reflection, no inversion before
// or after: callers start from the value their format prescribes and carry
// the running value from piece to piece. Implemented in kernel/crc32.cpp;
// see kernel/README.md ("DES, CRC-32 and security tokens").
#pragma once

#include <cstdint>

// Updates *value over `size` bytes of `data`: for each byte b,
// value = (value << 8) ^ table[(value >> 24) ^ b]. 0; 1 when data is null, 2
// when size is 0 or negative, 3 when value is null (*value is then left as
// it was).
int vek_crc_32(const void* data, int size, uint32_t* value);
