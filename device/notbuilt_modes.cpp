// Stand-ins for the calls of the stand-alone utility modes into the
// sequential device layer until that component is built. The start goes on
// without the layer (as with pvrInitPart1 and pvrInitPart2), no class is of
// type NAS and there is nothing to halt; the calls that need the layer say
// on standard error that it is not available and fail.
// The install creates none of the component's tables, says so and answers
// 0, so that a database format completes (kernel/notbuilt.h).
#include "device/pvr.h"
#include "kernel/notbuilt.h"
#include "kernel/pk.h"

namespace {

int NotAvailable(const char* what, int result) {
  pkShowMsg(9999, 'D', 0, "%s is not available in this build.\n", what);
  return result;
}

}  // namespace

// Like pvrInitPart1 and pvrInitPart2, the stand-alone start goes on without the layer.
ZOZ_NOT_BUILT int pvrInit(int) { return 0; }
ZOZ_NOT_BUILT int pvrInstall(tmTxnDesc*, PackedDate) { return pkInstallNotBuilt("The sequential device layer"); }
ZOZ_NOT_BUILT int pvrTestNasDevType(const char*) { return 0; }
ZOZ_NOT_BUILT void pvrStandaloneHalt() {}
ZOZ_NOT_BUILT int pvrAudit(const char*, AuditControl*) { return NotAvailable("The device audit", 1); }
