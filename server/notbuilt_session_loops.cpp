// Stand-ins for the inbound configuration and registration session loops,
// until those conversations are built: a signed-on session ends at once.
#include "kernel/notbuilt.h"
#include "server/cc.h"

ZOZ_NOT_BUILT void SmConfigSession(SessionDescriptor*) {}
ZOZ_NOT_BUILT void smRegServSession(SessionDescriptor*) {}
