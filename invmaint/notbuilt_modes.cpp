// Stand-ins for the calls of the stand-alone utility modes into inventory
// maintenance until that component is built: the inventory audit says on
// standard error that it is not available and fails.
#include "invmaint/im.h"
#include "kernel/notbuilt.h"
#include "kernel/pk.h"

namespace {

int NotAvailable(const char* what, int result) {
  pkShowMsg(9999, 'D', 0, "%s is not available in this build.\n", what);
  return result;
}

}  // namespace

ZOZ_NOT_BUILT int imAudit(const char*, int, AuditControl*, int) { return NotAvailable("The inventory audit", 1); }
// The audit of the archive description index has nothing to do in this build.
ZOZ_NOT_BUILT int imAuditArchConverted(int, const char*, void*, AuditControl*) { return 0; }
