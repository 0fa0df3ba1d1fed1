// Stand-ins for the client node session loops, until the client node
// sessions are built: a signed-on node session has no loop to run and ends
// at once.
#include "kernel/notbuilt.h"
#include "node/sf.h"

ZOZ_NOT_BUILT int SmNodeSession(SessionDescriptor*) { return 1; }
ZOZ_NOT_BUILT void SmSchedSession(SessionDescriptor*) {}
