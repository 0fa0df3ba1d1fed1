// Stand-ins until the retrieve order and the logical attributes of stored
// objects are built: each answers that it is not available.
#include "bitfile/bf.h"
#include "kernel/notbuilt.h"

namespace {
constexpr int kNotAvailable = 2;
}

// 1: no stored data that the layer can place (nothing is stored by it yet).
ZOZ_NOT_BUILT int bfGetRtrvOrder(void* /*session*/, uint32_t, uint32_t, int32_t* /*firstVolumeId*/) { return 1; }
// No store keeps bitfiles yet: their attributes cannot be read.
ZOZ_NOT_BUILT int bfGetLogicalAttr(tmTxnDesc* /*transaction*/, uint32_t, uint32_t, int, uint64_t* storedSize,
                                   int32_t* dataFormat, uint32_t* attribute, int* found) {
  if (storedSize != nullptr) *storedSize = 0;
  if (dataFormat != nullptr) *dataFormat = 0;
  if (attribute != nullptr) *attribute = 0;
  if (found != nullptr) *found = 0;
  return kNotAvailable;
}
