// Stand-ins until the bitfile layer reads stored objects back: no object
// has data a read could reach, so a read answers "internal failure" (87),
// every object lies outside the sequential store and its media position is
// zero.
#include "kernel/notbuilt.h"
#include "node/bf_calls.h"

namespace {
constexpr int kInternal = 87;
}  // namespace

ZOZ_NOT_BUILT int bfRtrv(void*, uint64_t, HiLo64, HiLo64, int, int, int, BfRtrvSink, void*) { return kInternal; }
ZOZ_NOT_BUILT int bfIsAuxFile(tmTxnDesc*, uint64_t, int* aux, HiLo64* value) {
  if (aux != nullptr) *aux = 0;
  if (value != nullptr) *value = HiLo64{};
  return 0;
}
ZOZ_NOT_BUILT void bfCompressRestoreOrder(const unsigned char*, uint64_t, uint32_t* word1, uint32_t* word2) {
  if (word1 != nullptr) *word1 = 0;
  if (word2 != nullptr) *word2 = 0;
}
ZOZ_NOT_BUILT void bfDisplayBadRtrvVol(tmTxnDesc*, void*) {}
