// Stand-in for the inbound configuration session loop, until that
// conversation is built: a signed-on session ends at once.
#include "kernel/notbuilt.h"
#include "server/cc.h"

ZOZ_NOT_BUILT void SmConfigSession(SessionDescriptor*) {}
