// The calls of the device layer up the floors, to disaster recovery,
// through the vector the start-up fills (device/README.md, "Calls up the
// floors").
#include "kernel/op_vector.h"
#include "device/pvr.h"
#include "device/pvr_calls.h"
#include "device/pvr_int.h"

namespace {

// The kernel's store of operation vectors, constant-initialised, so the
// start-up may fill it from a load-time initialiser of its own.
constinit pk::OpVector<PvrRecoveryCalls> gCalls;

}  // namespace

void pvrSetRecoveryCalls(const PvrRecoveryCalls* calls) { gCalls.Set(calls); }

void PvrRecoveryFormatFloat(double value, char* buffer, int decimals) {
  const PvrRecoveryCalls calls = gCalls.Get();
  if (calls.rvxPrFormatFloat != nullptr) calls.rvxPrFormatFloat(value, buffer, decimals);
}

int PvrRecoveryInitSQL() {
  const PvrRecoveryCalls calls = gCalls.Get();
  return calls.RvxInitSQL != nullptr ? calls.RvxInitSQL() : -1;
}

int PvrRecoverySetCheckLabel(tmTxnDesc* transaction, int setting) {
  const PvrRecoveryCalls calls = gCalls.Get();
  if (calls.rvxSetRVXcheckLabel == nullptr) return 7;
  return calls.rvxSetRVXcheckLabel(transaction, setting);
}
