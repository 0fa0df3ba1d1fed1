// The parts of the sequential store not in this build: the logical
// attributes of a stored copy and its transfer statistics display. Each
// answers that it is not available.
#include "bitfile/af_int.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"

namespace {
constexpr int kNotAvailable = 2;
}

ZOZ_NOT_BUILT int AfGetLogicalAttr(tmTxnDesc*, int32_t, uint64_t, uint64_t* size, int32_t* dataFormat,
                                   uint32_t* attribute) {
  if (size != nullptr) *size = 0;
  if (dataFormat != nullptr) *dataFormat = 0;
  if (attribute != nullptr) *attribute = 0;
  return kNotAvailable;
}

ZOZ_NOT_BUILT int AfShowTransferStats(OutputStream*, int32_t) {
  OUT_DIAG("Sequential pool transfer statistics are not available in this build.~");
  return BF_INTERNAL;
}
