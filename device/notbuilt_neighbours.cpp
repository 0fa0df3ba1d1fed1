// Stand-ins for the parts of the device layer that this build does not hold
// yet: the remote drives of data movers and the SERVER device type. They
// answer as a layer that has no data mover and no SERVER volume.
#include "device/pvr_int.h"
#include "kernel/notbuilt.h"

// No drive is reached through a data-mover session.
ZOZ_NOT_BUILT int PvrRemoteOpenDrive(MmsDriveDesc*, int, int*) { return 21; }
ZOZ_NOT_BUILT int PvrRemoteCloseDrive(MmsDriveDesc*) { return 21; }
ZOZ_NOT_BUILT void* pvrRemoteInitDesc(void*, const char*, int) { return nullptr; }
ZOZ_NOT_BUILT void* pvrRemoteFreeDesc(void*) { return nullptr; }
// No SERVER volume can be asked.
ZOZ_NOT_BUILT int ServCancelRetry(pvrMountDesc*) { return 0; }
ZOZ_NOT_BUILT int ServCheckAttribs(pvrMountDesc*, unsigned char*, int*) { return 30; }
ZOZ_NOT_BUILT int ServGetVolAttribs(const unsigned char*, int, HiLo64* value) {
  if (value != nullptr) *value = HiLo64{0, 0};
  return 30;
}
