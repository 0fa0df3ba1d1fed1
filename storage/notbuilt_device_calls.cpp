// Stand-ins for the device layer's class and name calls that storage
// services make and device/pvr.h does not offer yet (declared in
// storage/ss_int.h). The device layer holds no class of its own in this
// build: a class handed to it defines nothing, and a
// name matches a pattern by the plain wildcard rules (storage/README.md,
// "Neighbours").
#include <cstring>
#include <string>

#include "kernel/notbuilt.h"
#include "kernel/wildcard.h"
#include "storage/ss_int.h"

ZOZ_NOT_BUILT int pvrInitSharedLibMP() { return 0; }
