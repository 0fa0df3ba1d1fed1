// Stand-ins for the calls of the stand-alone utility modes into the SAN paths
// until that component is built: each call says on standard error that it is
// not available and fails.
#include "san/na.h"
#include "kernel/notbuilt.h"
#include "kernel/pk.h"

namespace {

int NotAvailable(const char* what, int result) {
  pkShowMsg(9999, 'D', 0, "%s is not available in this build.\n", what);
  return result;
}

}  // namespace

ZOZ_NOT_BUILT int naAudit(const char*, int, AuditControl*) { return NotAvailable("The SAN audit", 1); }
