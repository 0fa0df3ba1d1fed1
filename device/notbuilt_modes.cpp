// Stand-in for the device-layer part of the database audit until it is
// built: it says on standard error that it is not available and fails.
#include "device/pvr.h"
#include "kernel/notbuilt.h"
#include "kernel/pk.h"

ZOZ_NOT_BUILT int pvrAudit(const char*, AuditControl*) {
  pkShowMsg(9999, 'D', 0, "The device audit is not available in this build.\n");
  return 1;
}
