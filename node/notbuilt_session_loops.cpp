// Stand-in for the scheduler client's session loop, until the client
// scheduler session is built: the session ends at once.
#include "kernel/notbuilt.h"
#include "node/sf.h"

ZOZ_NOT_BUILT void SmSchedSession(SessionDescriptor*) {}
