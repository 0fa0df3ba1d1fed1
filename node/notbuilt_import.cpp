// Stand-in for recording delta objects of a node, until the client node
// sessions are built: the mark cannot be stored (reason 1).
#include "kernel/notbuilt.h"
#include "node/sf.h"

ZOZ_NOT_BUILT int SmSetDeltaStored(SessionDescriptor*, tmTxnDesc*, const char*) { return 1; }
