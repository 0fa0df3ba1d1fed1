// Stand-ins for the calls of the stand-alone utility modes into the
// sequential device layer until that component is built. The start goes on
// without the layer (as with pvrInitPart1 and pvrInitPart2), no class is of
// type NAS and there is nothing to halt; the calls that need the layer say
// on standard error that it is not available and fail.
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
ZOZ_NOT_BUILT int pvrInstall(tmTxnDesc*, PackedDate) { return NotAvailable("The sequential device layer", -1); }
ZOZ_NOT_BUILT int pvrResolveVolName(int32_t, const char*, char* fullName) {
  if (fullName != nullptr) fullName[0] = '\0';
  return NotAvailable("Volume name resolution of the sequential device layer", 0);
}
ZOZ_NOT_BUILT int pvrTestNasDevType(const char*) { return 0; }
ZOZ_NOT_BUILT void pvrStandaloneHalt() {}
ZOZ_NOT_BUILT int pvrAudit(const char*, AuditControl*) { return NotAvailable("The device audit", 1); }
