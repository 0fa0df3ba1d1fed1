// The parts of the sequential store not in this build: the attributes of a
// stored copy (its retrieval) and its transfer statistics display. Each
// answers that it is not available.
#include "bitfile/af_int.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"

ZOZ_NOT_BUILT int AfGetBitfileAttr(tmTxnDesc*, int32_t, uint64_t, int32_t, void** descriptor) {
  if (descriptor != nullptr) *descriptor = nullptr;
  OUT_DIAG("Sequential bitfile attributes are not available in this build.~");
  return BF_INTERNAL;
}

ZOZ_NOT_BUILT int AfShowTransferStats(OutputStream*, int32_t) {
  OUT_DIAG("Sequential pool transfer statistics are not available in this build.~");
  return BF_INTERNAL;
}

// The sequential store's open bitfile descriptor is a plain block until its
// retrieval is built.
ZOZ_NOT_BUILT void AfFreeBitfile(void* bitfile) {
  if (bitfile != nullptr) PK_FREE(bitfile);
}
