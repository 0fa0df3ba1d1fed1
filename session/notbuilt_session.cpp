// Stand-in for the session start until it is built: no session can be
// created, so every inbound connection ends at once (its method's session
// thread then tears the connection down).
#include "kernel/notbuilt.h"
#include "session/sm.h"

ZOZ_NOT_BUILT int smExecuteSession(void* /*handle*/, CommBeginRtn /*begin*/, CommSendRtn /*send*/,
                                   CommRecvRtn /*recv*/, CommFlushRtn /*flush*/, CommAbortRtn /*abort*/,
                                   CommQryMethodRtn /*qryMethod*/, CommQueryAddressRtn /*queryAddress*/,
                                   CommAuthenticateRtn /*authenticate*/) {
  return 3;
}
