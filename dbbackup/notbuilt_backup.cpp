// Stand-ins for the running database backup until backup is built: no
// backup ever runs, so there is no trigger agent to wake.
#include "dbbackup/ic.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int icIsBackupRunning() { return 0; }
ZOZ_NOT_BUILT void icSignalTriggerAgent() {}
