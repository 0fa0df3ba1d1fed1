// Stand-ins for the scheduler's session count until the central scheduler
// is built: the scheduler never initialised, so no scheduler session is
// admitted.
#include "kernel/notbuilt.h"
#include "schedule/cs.h"

ZOZ_NOT_BUILT int csStartSession() { return 4; }

ZOZ_NOT_BUILT void csEndSession() {}
