// Stand-ins for the calls of the stand-alone utility modes into enterprise
// configuration until that component is built: each call says on standard
// error that it is not available and fails.
// The install creates none of the component's tables, says so and answers
// 0, so that a database format completes (kernel/notbuilt.h).
#include "server/cc.h"
#include "kernel/notbuilt.h"
#include "kernel/pk.h"

namespace {

int NotAvailable(const char* what, int result) {
  pkShowMsg(9999, 'D', 0, "%s is not available in this build.\n", what);
  return result;
}

}  // namespace

ZOZ_NOT_BUILT int ccInstall(tmTxnDesc*) { return pkInstallNotBuilt("Enterprise configuration"); }
ZOZ_NOT_BUILT int ccAudit(const char*, int, AuditControl*) { return NotAvailable("The configuration audit", 1); }
