// Stand-ins for the inbound server session loops, until server-to-server
// communication is built: a signed-on server session ends at once.
#include "kernel/notbuilt.h"
#include "server/cc.h"

ZOZ_NOT_BUILT void SmEventLogSession(SessionDescriptor*) {}
ZOZ_NOT_BUILT void SmConfigSession(SessionDescriptor*) {}
ZOZ_NOT_BUILT void smRegServSession(SessionDescriptor*) {}
