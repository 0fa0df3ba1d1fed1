// Stand-in for the policy audit of the AUDITDB mode until it is built: the
// call says on standard error that it is not available and fails.
#include "policy/pm.h"
#include "kernel/notbuilt.h"
#include "kernel/pk.h"

ZOZ_NOT_BUILT int pmAudit(const char*, int, AuditControl*) {
  pkShowMsg(9999, 'D', 0, "%s is not available in this build.\n", "The policy audit");
  return 1;
}
