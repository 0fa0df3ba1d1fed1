// Stand-in for the disaster-recovery label-check setting until
// disaster-recovery planning is built: the setting is not available (14).
#include "device/pvr_cmd.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int rvxSetRVXcheckLabel(tmTxnDesc*, int) { return 14; }
