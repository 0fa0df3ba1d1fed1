// Stand-in for the inbound registration session loop, until that
// conversation is built: a signed-on session ends at once.
#include "kernel/notbuilt.h"
#include "server/cc.h"

ZOZ_NOT_BUILT void smRegServSession(SessionDescriptor*) {}
