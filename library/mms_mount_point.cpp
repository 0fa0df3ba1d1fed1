// The only place where media management reads the device layer's mount
// point and device class records (the device layer's own records of
// device/pvr.h). See library/README.md.
#include "device/pvr.h"
#include "library/mm.h"

const char* MmsMpLibraryName(const pvrMountDesc* mountPoint) {
  if (mountPoint == nullptr || mountPoint->devClass == nullptr) return "";
  return mountPoint->devClass->library;
}

int32_t MmsMpMountWait(const pvrMountDesc* mountPoint) {
  if (mountPoint == nullptr || mountPoint->devClass == nullptr) return 0;
  return mountPoint->devClass->mountWait;
}

MmsDriveDesc* MmsMpDrive(const pvrMountDesc* mountPoint) {
  return mountPoint != nullptr ? mountPoint->drive : nullptr;
}
