// The calls of the device layer up the floors, to disaster recovery,
// through the vector the start-up fills (device/README.md, "Calls up the
// floors").
#include "device/pvr.h"
#include "device/pvr_int.h"

namespace {

// Zero-initialised before any load-time initialiser runs, so the start-up
// may fill it from its own.
PvrRecoveryCalls gCalls;

}  // namespace

void pvrSetRecoveryCalls(const PvrRecoveryCalls* calls) { gCalls = calls != nullptr ? *calls : PvrRecoveryCalls{}; }

void PvrRecoveryFormatFloat(double value, char* buffer, int decimals) {
  if (gCalls.rvxPrFormatFloat != nullptr) gCalls.rvxPrFormatFloat(value, buffer, decimals);
}

int PvrRecoveryInitSQL() { return gCalls.RvxInitSQL != nullptr ? gCalls.RvxInitSQL() : -1; }

int PvrRecoverySetCheckLabel(tmTxnDesc* transaction, int setting) {
  if (gCalls.rvxSetRVXcheckLabel == nullptr) return 7;
  return gCalls.rvxSetRVXcheckLabel(transaction, setting);
}
