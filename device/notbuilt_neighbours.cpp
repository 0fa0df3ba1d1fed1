// Stand-ins for the parts of the device layer that this build does not hold
// yet: the remote drives of data movers and the mount points of shared
// libraries on the library manager's side. They answer as a layer that has
// no data mover and keeps no volume mounted idle for a library client.
#include "device/pvr_int.h"
#include "kernel/notbuilt.h"

// No drive is reached through a data-mover session.
ZOZ_NOT_BUILT int PvrRemoteOpenDrive(MmsDriveDesc*, int, int*) { return 21; }
ZOZ_NOT_BUILT int PvrRemoteCloseDrive(MmsDriveDesc*) { return 21; }
ZOZ_NOT_BUILT void* pvrRemoteInitDesc(void*, const char*, int) { return nullptr; }
ZOZ_NOT_BUILT void* pvrRemoteFreeDesc(void*) { return nullptr; }
// No volume is kept mounted idle for shared use.
ZOZ_NOT_BUILT int pvrIsSharedVolInUse(int32_t, const char*) { return 0; }
