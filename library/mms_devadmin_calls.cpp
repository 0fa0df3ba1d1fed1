// The DDTRACE commands' call of the device layer's administration, through
// the vector the start-up fills (library/mms_cmd.h).
#include "contract/adm.h"
#include "kernel/op_vector.h"
#include "library/mms_cmd.h"

namespace {

// Constant-initialised, so the start-up may fill it from a load-time
// initialiser of its own.
constinit pk::OpVector<MmDeviceAdminCalls> gCalls;

}  // namespace

void mmSetDeviceAdminCalls(const MmDeviceAdminCalls* calls) { gCalls.Set(calls); }

namespace mmadmin {

int pvrDdt(int operation, const char* library, const char* drive) {
  const MmDeviceAdminCalls calls = gCalls.Get();
  return calls.pvrDdt != nullptr ? calls.pvrDdt(operation, library, drive) : RC_NOTAVAILABLE;
}

}  // namespace mmadmin
