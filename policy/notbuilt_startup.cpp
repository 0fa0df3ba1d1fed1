// Stand-in for the start-up of policy until it is built: no anchor or cache
// is created (slot 15 stays empty); the start-up goes on.
#include "kernel/notbuilt.h"
#include "policy/pm.h"

ZOZ_NOT_BUILT int pmInit(int) { return 0; }
