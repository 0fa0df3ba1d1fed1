// Stand-in for the domain membership of new nodes until the policy domains
// are built: no domain can take a node (a failure, never success).
#include "kernel/notbuilt.h"
#include "policy/pm.h"

ZOZ_NOT_BUILT int pmAddNodeId(tmTxnDesc*, const char*, int32_t) { return 16; }
