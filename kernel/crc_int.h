// Internals of the CRC-32 (kernel/crc32.cpp): the byte table and the three
// ways of computing the same value, for the tests and the benchmark.
#pragma once

#include <cstddef>
#include <cstdint>

namespace crc {

// The 256 entries of the byte table: entry i is the CRC of byte i placed in
// the top 8 bits of a zero register.
const uint32_t* Table();

// The running value after `length` bytes, eight bytes a step through eight
// tables (any length, any alignment).
uint32_t UpdateSliced(uint32_t value, const unsigned char* data, size_t length);

// The same with carry-less multiplication, folding 64 bytes a step. Only
// where HasCarrylessMultiply() is true.
uint32_t UpdateCarryless(uint32_t value, const unsigned char* data, size_t length);
bool HasCarrylessMultiply();

// The same with four lanes a multiplication in 512-bit registers, folding
// 256 bytes a step. Only where HasWideCarrylessMultiply() is true.
uint32_t UpdateWide(uint32_t value, const unsigned char* data, size_t length);
bool HasWideCarrylessMultiply();

}  // namespace crc
