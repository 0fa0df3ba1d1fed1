#include "kernel/notbuilt.h"
#include "sequential/as_int.h"

// Stand-in for the device layer's medium check of optical volumes, until
// optical device types are in this build: no other device type has a
// medium of the wrong kind.
ZOZ_NOT_BUILT int pvrCheckVolMediaType(pvrMountDesc*) { return 0; }

