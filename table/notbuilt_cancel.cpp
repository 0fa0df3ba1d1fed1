// Stand-in until the database-server client is built: there is no session
// pool, so there is nothing to abort.
#include "kernel/notbuilt.h"
#include "table/tb.h"

ZOZ_NOT_BUILT int SmTbAbortSession(SessionDescriptor* /*session*/) { return 1; }
