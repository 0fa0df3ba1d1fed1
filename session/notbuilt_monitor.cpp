// Stand-in for the session monitor until it is built: its thread ends at
// once, so no idle or stalled session is ended by time-out.
#include "kernel/notbuilt.h"
#include "session/sm.h"

ZOZ_NOT_BUILT int SmMonitorThread(void*) { return 0; }
