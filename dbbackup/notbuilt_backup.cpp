// Stand-ins for the database backup's triggers until they are built: no
// trigger agent to wake and no trigger is defined.
#include "dbbackup/ic.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT void icSignalTriggerAgent() {}
ZOZ_NOT_BUILT int icIsTriggerDefined() { return 0; }
ZOZ_NOT_BUILT int icIsTriggerEnabled() { return 0; }
