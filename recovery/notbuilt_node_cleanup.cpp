// Stand-in for the machine associations of nodes until disaster-recovery
// planning is built: no machine can be defined yet, so a node has no
// association to delete.
#include "kernel/notbuilt.h"
#include "recovery/rvx.h"

ZOZ_NOT_BUILT int rvxDeleteNodeId(tmTxnDesc* transaction, int32_t nodeId, const char* nodeName) {
  (void)transaction;
  (void)nodeId;
  (void)nodeName;
  return 0;
}
