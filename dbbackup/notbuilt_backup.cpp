// Stand-ins for the running database backup until backup is built: no
// backup ever runs, so there is no trigger agent to wake, no trigger is
// defined and no backup series allows a roll-forward to a point in time.
#include "dbbackup/ic.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int icIsBackupRunning() { return 0; }
ZOZ_NOT_BUILT void icSignalTriggerAgent() {}
ZOZ_NOT_BUILT int icIsRollForwardPossible() { return 0; }
ZOZ_NOT_BUILT int icIsTriggerDefined() { return 0; }
ZOZ_NOT_BUILT int icIsTriggerEnabled() { return 0; }
