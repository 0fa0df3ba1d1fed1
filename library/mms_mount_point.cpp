// The only place where media management reads the device layer's mount
// point and device class records (device/pvr_mount_records.h). See
// library/README.md.
#include "device/pvr_mount_records.h"
#include "library/mm.h"

const char* MmsMpLibraryName(const pvrMountDesc* mountPoint) {
  if (mountPoint == nullptr || mountPoint->deviceClass == nullptr) return "";
  return mountPoint->deviceClass->libraryName;
}

int32_t MmsMpMountWait(const pvrMountDesc* mountPoint) {
  if (mountPoint == nullptr || mountPoint->deviceClass == nullptr) return 0;
  return mountPoint->deviceClass->mountWait;
}

MmsDriveDesc* MmsMpDrive(const pvrMountDesc* mountPoint) {
  return mountPoint != nullptr ? mountPoint->drive : nullptr;
}
