// Stand-ins for the drive services that the device layer calls and that
// media management does not hold yet (drive selection and drive paths): no
// drive is usable, and every path failure is an internal one.
#include "kernel/notbuilt.h"
#include "device/pvr.h"
#include "library/mm_int.h"

ZOZ_NOT_BUILT int MmsCheckDrivesForMP(const char*, int, int* usable, int* polled, const PvrRemoteSource*) {
  if (usable != nullptr) *usable = 0;
  if (polled != nullptr) *polled = 0;
  return 145;
}
ZOZ_NOT_BUILT int MmsAcquireDrivePath(void*, MmsDriveDesc*, const char*, int*, int*, int, int) { return 1; }
ZOZ_NOT_BUILT int MmsCheckAvailableDrives(const char*, int, int* count, int* second, const PvrRemoteSource*) {
  if (count != nullptr) *count = 0;
  if (second != nullptr) *second = 0;
  return 145;
}
// Until the drive paths are built every path failure is an internal one.
ZOZ_NOT_BUILT int MmsTranslateNaRc(int rc) { return rc == 0 ? 0 : 132; }

// The volumes of a library's device classes are not listed yet: none.
ZOZ_NOT_BUILT int pvrGetLibraryVolumeList(const char*, char*** list) {
  if (list != nullptr) *list = nullptr;
  return 0;
}
