// Stand-ins for the library and drive services that the device layer calls
// and that media management does not hold yet. They answer as a layer that
// holds no library and no drive: no library is found, automated, in use or
// loaded, and there is nothing to write to the device configuration file.
#include <cctype>
#include <cstring>

#include "kernel/notbuilt.h"
#include "library/mm.h"

ZOZ_NOT_BUILT int MmsTestLibraryAutomated(const char*) { return 0; }
// No library is loaded.
ZOZ_NOT_BUILT int MmsTestLibtypeLanfree(const char*, int* exists, int* libType, int*, int*) {
  if (exists != nullptr) *exists = 0;
  if (libType != nullptr) *libType = -1;
  return 145;
}
ZOZ_NOT_BUILT int MmsCheckDrivesForMP(const char*, int, int* usable, int* polled, const PvrRemoteSource*) {
  if (usable != nullptr) *usable = 0;
  if (polled != nullptr) *polled = 0;
  return 145;
}
ZOZ_NOT_BUILT int MmsAcquireDriveList(const char*) { return 145; }
ZOZ_NOT_BUILT void MmsReleaseDriveList(const char*) {}
ZOZ_NOT_BUILT int MmsAcquireDrivePath(void*, MmsDriveDesc*, const char*, int*, int*, int, int) { return 1; }
ZOZ_NOT_BUILT int MmsCheckAvailableDrives(const char*, int, int* count, int* second, const PvrRemoteSource*) {
  if (count != nullptr) *count = 0;
  if (second != nullptr) *second = 0;
  return 145;
}
// The rule of a library name holds whether or not libraries exist:
// alphanumeric, 1 to 30 characters.
ZOZ_NOT_BUILT int MmsIsValidLibName(const char* name) {
  if (name == nullptr) return 0;
  size_t length = std::strlen(name);
  if (length == 0 || length > 30) return 0;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '+' || c == '&')) return 0;
  }
  return 1;
}
ZOZ_NOT_BUILT int MmsServerInUse(const char*) { return 0; }
ZOZ_NOT_BUILT const char* MmsGetDriveString(const MmsDriveDesc* drive) {
  return drive != nullptr ? drive->displayName : "";
}
ZOZ_NOT_BUILT int MmsWriteLibs(tmTxnDesc*, FILE*, int) { return 0; }
ZOZ_NOT_BUILT int MmsWriteDrives(tmTxnDesc*, FILE*, int) { return 0; }
ZOZ_NOT_BUILT int MmsWriteLibInventory(tmTxnDesc*, FILE*, int) { return 0; }
