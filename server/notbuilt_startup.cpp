// Stand-ins for the start-up calls of server-to-server and enterprise
// configuration until they are built. ccInit creates nothing (anchor slot 27
// stays empty) and the start-up goes on.
#include "kernel/notbuilt.h"
#include "kernel/out.h"
#include "server/cc.h"
#include "session/sm.h"

ZOZ_NOT_BUILT int ccInit() { return 0; }
