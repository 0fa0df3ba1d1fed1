// Stand-in for the node-id lookup until the node records are built: no node
// is known.
#include "identity/adm.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int admGetNodeId(const char* /*nodeName*/, int32_t* /*nodeId*/) { return 1; }
