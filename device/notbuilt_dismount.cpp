// Stand-in for the dismount of an idle volume by name until the device
// layer keeps idle volumes: a volume on a mount point is always in use.
#include "device/pvr.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int PvrDismountVolume(const char*, char* resolvedOut) {
  if (resolvedOut != nullptr) resolvedOut[0] = '\0';
  return 13;
}
