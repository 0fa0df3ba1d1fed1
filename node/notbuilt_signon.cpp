// Stand-in for the legacy client protocol's session until the client node
// sessions are built: the session is not served and ends at once.
#include "kernel/notbuilt.h"
#include "session/sm.h"

ZOZ_NOT_BUILT void SmExecuteZeltSession(SessionDescriptor* /*session*/) {}
