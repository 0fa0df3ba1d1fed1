// Stand-in until disk storage is built: the frames of a stored object are
// not known, so its client size cannot be computed.
#include "kernel/notbuilt.h"
#include "storage/ss.h"

ZOZ_NOT_BUILT int ssComputeObjSize(tmTxnDesc* /*transaction*/, uint32_t, uint32_t, uint64_t, int32_t, uint64_t,
                                   uint64_t* size) {
  if (size != nullptr) *size = 0;
  return 2;
}
