// Stand-ins for the web console and web proxy sessions until they are built:
// the session is not served and ends at once.
#include "kernel/notbuilt.h"
#include "session/sm.h"

ZOZ_NOT_BUILT void SmWebConsoleSession(SessionDescriptor* /*session*/) {}

ZOZ_NOT_BUILT void SmProxyClientSession(SessionDescriptor* /*session*/) {}
