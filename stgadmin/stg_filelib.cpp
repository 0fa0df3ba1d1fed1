// The completion of a shared FILE device class after DEFINE and UPDATE
// DEVCLASS: the device layer defines the class's FILE library when it is
// missing and brings its FILE drives to the class's MOUNTLIMIT
// (pvrDoAdditionalDefines, pvrDoAdditionalUpdates). Any other class is left
// as it is, and so is every class while the device layer has not started
// (it has no libraries to complete then).
#include <cstdint>

#include "devadmin/devadmin.h"
#include "device/pvr.h"

struct admCmdDesc;

namespace stg {

// `deviceClass`: the class descriptor the storage services built (define)
// or the attribute record of the update.
int AdditionalDefines(admCmdDesc* command, int32_t, const char* className, void* deviceClass) {
  if (pvrVars() == nullptr) return 0;
  return pvrDoAdditionalDefines(command, nullptr, className, static_cast<pvrClassDesc*>(deviceClass));
}

int AdditionalUpdates(admCmdDesc* command, int32_t classId, const char* className, void* deviceClass) {
  if (pvrVars() == nullptr) return 0;
  return pvrDoAdditionalUpdates(command, classId, className, static_cast<const DevClassAttrRecord*>(deviceClass));
}

}  // namespace stg
