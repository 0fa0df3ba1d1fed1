// Stand-ins for the session manager's start-up until the session manager is
// built. No session manager record is created (anchor slot 16 stays empty),
// no console session or session monitor runs, and the start-up goes on;
// the communication methods hand their connections to smExecuteSession,
// which ends them at once while there is no session manager.
#include "kernel/notbuilt.h"
#include "session/sm.h"

ZOZ_NOT_BUILT int smInit(int, int, int) { return 0; }

ZOZ_NOT_BUILT void smSetServerReady() {}
