// MOVE DATA of a disk volume, which is not in this build.
#include "bitfile/af_move.h"
#include "bitfile/bf_copyctl_int.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"

ZOZ_NOT_BUILT int DfMoveData(void*, const char*, int32_t, int32_t, const char*, int32_t, const char*,
                             int32_t* processNumber, OutputStream*) {
  if (processNumber != nullptr) *processNumber = 0;
  OUT_DIAG("Move data of a disk volume is not available.~");
  return BF_INTERNAL;
}
