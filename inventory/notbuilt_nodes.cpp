// Stand-in for the file-space conversion count of a node until the file
// space matches are built: whether file spaces are left to convert cannot be
// told (a failure, never success).
#include "inventory/im.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int imFSToConvert(tmTxnDesc*, int32_t, int32_t* count) {
  if (count != nullptr) *count = 0;
  return 14;
}
