// Stand-ins for the start-up calls of server-to-server and enterprise
// configuration until they are built. ccInit creates nothing (anchor slot 27
// stays empty) and the start-up goes on. smAdjustTime measures the database
// server's clock over a database-server session; it goes through the slot of
// SmDbStartupVector (session/sm.h) that a test or the database-server client
// fills, and without one no session can be had: message 3602, the time
// adjustments stay as they are.
#include "kernel/notbuilt.h"
#include "kernel/out.h"
#include "server/cc.h"
#include "session/sm.h"

ZOZ_NOT_BUILT int ccInit() { return 0; }

ZOZ_NOT_BUILT void smAdjustTime() {
  SmDbStartupVector v = smGetDbStartupVector();
  if (v.adjustTime != nullptr) {
    v.adjustTime();
    return;
  }
  outMsgf(3602);
}
