// Stand-ins for the start-up of the device layer until it is built. The layer
// is not there: nothing is started, its anchor slots (121, 122) stay empty, and
// the start-up goes on, as it does for a layer that has no device to serve.
#include "device/pvr.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int pvrInitPart1(int) { return 0; }

ZOZ_NOT_BUILT int pvrInitPart2(int) { return 0; }
