// Stand-ins for the node calls of the inventory until it is built: the
// counters of a new node cannot be made, and whether file spaces are left to
// convert cannot be told (failures, never success).
#include "inventory/im.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int imAddNodeId(tmTxnDesc*, int32_t) { return 14; }
ZOZ_NOT_BUILT int imFSToConvert(tmTxnDesc*, int32_t, int32_t* count) {
  if (count != nullptr) *count = 0;
  return 14;
}
