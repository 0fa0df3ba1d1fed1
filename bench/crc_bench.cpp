// CRC-32 throughput: the program's CRC (as vek_crc_32 chooses it, and each
// of its three ways) over buffers of 64 bytes to 256 KB, and zlib's crc32 over
// the same buffers where zlib is at hand. zlib's CRC runs in the other bit
// order; the work per byte is the same, so bytes per second compare.
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "kernel/crc.h"
#include "kernel/crc_int.h"

#if defined(ZOZ_BENCH_WITH_ZLIB)
#include <zlib.h>
#endif

namespace {

std::vector<unsigned char> Buffer(size_t length) {
  std::mt19937 random(42);
  std::vector<unsigned char> bytes(length);
  for (auto& b : bytes) b = static_cast<unsigned char>(random());
  return bytes;
}

// One of the CRC's ways over the buffer of the argument's length.
void Rate(benchmark::State& state, uint32_t (*update)(uint32_t, const unsigned char*, size_t)) {
  std::vector<unsigned char> buffer = Buffer(static_cast<size_t>(state.range(0)));
  uint32_t value = 0;
  for (auto _ : state) {
    value = update(value, buffer.data(), buffer.size());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void CrcVek(benchmark::State& state) {
  std::vector<unsigned char> buffer = Buffer(static_cast<size_t>(state.range(0)));
  uint32_t value = 0;
  for (auto _ : state) {
    vek_crc_32(buffer.data(), static_cast<int>(buffer.size()), &value);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void CrcSliced(benchmark::State& state) {
  Rate(state, crc::UpdateSliced);
}

void CrcCarryless(benchmark::State& state) {
  if (!crc::HasCarrylessMultiply()) {
    state.SkipWithError("no carry-less multiply on this processor");
    return;
  }
  Rate(state, crc::UpdateCarryless);
}

void CrcWide(benchmark::State& state) {
  if (!crc::HasWideCarrylessMultiply()) {
    state.SkipWithError("no 512-bit carry-less multiply on this processor");
    return;
  }
  Rate(state, crc::UpdateWide);
}

#if defined(ZOZ_BENCH_WITH_ZLIB)
void CrcZlib(benchmark::State& state) {
  std::vector<unsigned char> buffer = Buffer(static_cast<size_t>(state.range(0)));
  uLong value = crc32(0L, Z_NULL, 0);
  for (auto _ : state) {
    value = crc32(value, buffer.data(), static_cast<uInt>(buffer.size()));
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(CrcZlib)->Arg(64)->Arg(4096)->Arg(256 * 1024);
#endif

BENCHMARK(CrcVek)->Arg(64)->Arg(4096)->Arg(256 * 1024);
BENCHMARK(CrcSliced)->Arg(64)->Arg(4096)->Arg(256 * 1024);
BENCHMARK(CrcCarryless)->Arg(64)->Arg(4096)->Arg(256 * 1024);
BENCHMARK(CrcWide)->Arg(64)->Arg(4096)->Arg(256 * 1024);

}  // namespace
