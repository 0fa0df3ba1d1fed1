// The completion of a shared FILE device class after DEFINE and UPDATE
// DEVCLASS: the device layer defines the class's FILE library when it is
// missing and brings its FILE drives to the class's MOUNTLIMIT
// (pvrDoAdditionalDefines, pvrDoAdditionalUpdates). Any other class is left
// as it is.
#include <cstdint>

#include "device/pvr.h"

struct admCmdDesc;

namespace stg {

// `deviceClass`: the class descriptor the storage services built (define)
// or the attribute record of the update.
int AdditionalDefines(admCmdDesc* command, int32_t, const char* className, void* deviceClass) {
  return pvrDoAdditionalDefines(command, nullptr, className, static_cast<pvrClassDesc*>(deviceClass));
}

int AdditionalUpdates(admCmdDesc* command, int32_t classId, const char* className, void* deviceClass) {
  return pvrDoAdditionalUpdates(command, classId, className, static_cast<const DevClassAttrRecord*>(deviceClass));
}

}  // namespace stg
