// Stand-in for the audit of the enterprise-configuration tables in the
// stand-alone utility modes until that audit is built: the call says on
// standard error that it is not available and fails.
#include "server/cc.h"
#include "kernel/notbuilt.h"
#include "kernel/pk.h"

ZOZ_NOT_BUILT int ccAudit(const char*, int, AuditControl*) {
  pkShowMsg(9999, 'D', 0, "%s is not available in this build.\n", "The configuration audit");
  return 1;
}
