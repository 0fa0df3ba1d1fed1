// Stand-in for the inbound database-server session loop, until the
// database-server client is built: the signed-on session ends at once.
#include "kernel/notbuilt.h"
#include "table/tb.h"

ZOZ_NOT_BUILT void SmDatabaseServerSession(SessionDescriptor*) {}
