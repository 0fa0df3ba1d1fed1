// Stand-in for the completion of a shared FILE device class (its FILE library
// and drives) after DEFINE and UPDATE DEVCLASS. The device layer's completion
// (pvrDoAdditionalDefines, pvrDoAdditionalUpdates) defines the library and
// its drives through the library layer's DEFINE LIBRARY and DEFINE DRIVE,
// which are not in this build; until they are, no library or drive is made
// or changed and the command's result stays the storage services' (0). The
// hook is called at the point where the completion belongs, so that only
// these two bodies change.
#include "kernel/notbuilt.h"

#include <cstdint>

struct admCmdDesc;

namespace stg {

ZOZ_NOT_BUILT int AdditionalDefines(admCmdDesc*, int32_t, const char*, void*) { return 0; }
ZOZ_NOT_BUILT int AdditionalUpdates(admCmdDesc*, int32_t, const char*, void*) { return 0; }

}  // namespace stg
