// Stand-in for the removal of a node's administrator until the
// administrator records are built: no administrator is removed, so the
// answer is that it stays (4), never that it went.
#include "identity/adm.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int AdmRemoveUseridForNode(tmTxnDesc* transaction, const char* nodeName, int32_t nodeId) {
  (void)transaction;
  (void)nodeName;
  (void)nodeId;
  return 4;
}
