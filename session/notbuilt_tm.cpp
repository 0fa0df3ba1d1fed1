// Stand-in for the database-server client's operation queue until it is
// built: nothing can be queued (the table calls that would queue are not
// built either), so a flush has nothing to send and succeeds.
#include "kernel/notbuilt.h"
#include "session/sm.h"

ZOZ_NOT_BUILT int smFlushOpQueueImmediate(uint32_t, uint32_t) { return 0; }
