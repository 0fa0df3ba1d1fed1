// Stand-in for the close of a server-to-server session of library sharing
// until library sharing is built: no such session is ever opened, so there
// is nothing to sign off.
#include "kernel/notbuilt.h"
#include "session/sm.h"

ZOZ_NOT_BUILT int smServClose(SmServSess*) { return 0; }
