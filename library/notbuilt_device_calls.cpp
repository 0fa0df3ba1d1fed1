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

// The library manager's shared-library services of the device layer: until
// they exist every library is unknown to them (20), so a library client is
// told the library is not available; the path test finds no path.
ZOZ_NOT_BUILT int pvrQuerySharedLibrary(const char*, SmLibDesc** description) {
  if (description != nullptr) *description = nullptr;
  return 20;
}
ZOZ_NOT_BUILT int pvrQuerySharedLibVols(const char*, const char*, char*** list) {
  if (list != nullptr) *list = nullptr;
  return 20;
}
ZOZ_NOT_BUILT int pvrAcquireSharedLibVol(const char*, const char*, const char*) { return 20; }
ZOZ_NOT_BUILT int pvrCheckSharedLibVolOwner(const char*, const char*, const char*) { return 20; }
ZOZ_NOT_BUILT int pvrMountSharedLibVol(const char*, char*, const char*, int, int, int, int32_t, int, char**, char*,
                                       const char*, uint32_t, uint32_t, uint32_t, uint32_t, int, SessionDescriptor*,
                                       char*, const char*) {
  return 20;
}
ZOZ_NOT_BUILT int pvrDismountSharedLibVol(const char*, const char*, const char*, const char*) { return 21; }
ZOZ_NOT_BUILT int pvrFreeSharedLibDrives(const char*, const char*) { return 0; }
ZOZ_NOT_BUILT int pvrConfirmSharedDriveOwner(const char*, const char*, const char*) { return 46; }
ZOZ_NOT_BUILT int pvrCheckoutSharedLibVol(const char*, const char*, int, int, int, int) { return 20; }
ZOZ_NOT_BUILT int pvrChangeSharedMpStatus(const char*, const char*, const char*, int32_t, int, int, const char*) {
  return 21;
}
ZOZ_NOT_BUILT int pvrGetLibraryVolumeList(const char*, char*** list) {
  if (list != nullptr) *list = nullptr;
  return 0;
}
ZOZ_NOT_BUILT int naTestAnyDrivePath(tmTxnDesc*, const char*, const char*, int* exists) {
  if (exists != nullptr) *exists = 0;
  return 6;
}
// The saved library attributes of sequential volumes are not kept yet: a
// volume has none, so a mount passes the mount request's own value on.
ZOZ_NOT_BUILT int asGetVolAttribs(tmTxnDesc*, int32_t, unsigned char*, int* entries) {
  if (entries != nullptr) *entries = 0;
  return 0;
}
