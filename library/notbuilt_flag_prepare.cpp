// Stand-in for the 661X library type's drive preparation until that type is
// built: the drive cannot be made ready (4).
#include "device/ps_ext.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int FlagPrepareDrive(MmsDriveDesc*, int, pvrMountDesc*, const char*, int) { return 4; }
