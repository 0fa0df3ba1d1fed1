// Stand-ins for the device layer's class, path and name calls that storage
// services make and device/pvr.h does not offer yet (declared in
// storage/ss_int.h). The device layer holds no class of its own in this
// build: a class handed to it defines nothing, no path leads anywhere, and a
// name matches a pattern by the plain wildcard rules (storage/README.md,
// "Neighbours").
#include <cstring>
#include <string>

#include "kernel/notbuilt.h"
#include "kernel/wildcard.h"
#include "storage/ss_int.h"

ZOZ_NOT_BUILT int pvrDefineDevClass(int32_t, const char*, DevClassAttrib*, int, void** descriptor) {
  if (descriptor != nullptr) *descriptor = nullptr;
  return 0;
}
ZOZ_NOT_BUILT void pvrEndDefineDevClass(int32_t, void*, int) {}
ZOZ_NOT_BUILT int pvrUpdateDevClass(int32_t, DevClassAttrib*, int, void** descriptor) {
  if (descriptor != nullptr) *descriptor = nullptr;
  return 0;
}
ZOZ_NOT_BUILT void pvrEndUpdateDevClass(int32_t, void*, int) {}
ZOZ_NOT_BUILT void pvrCommitDeleteDevClass(int32_t) {}
ZOZ_NOT_BUILT int pvrConvDevClassAttribs(DevClassAttrib*, int) { return 0; }
// The device layer supplies no predefined class: the end of the list.
ZOZ_NOT_BUILT int pvrInstallDevClass(int, int32_t*, char*, DevClassAttrib*, int*) { return 1; }
ZOZ_NOT_BUILT int pvrInitSharedLibMP() { return 0; }
ZOZ_NOT_BUILT int pvrTestDevClassReclaim(const char*) { return 1; }
// No class is active in the device layer: its mount limit cannot be told.
ZOZ_NOT_BUILT int pvrGetMountLimit(const char*, int32_t* limit, void*) {
  if (limit != nullptr) *limit = 0;
  return 21;
}
ZOZ_NOT_BUILT int pvrTestLanFreePath(const char*, const char*, int* flag) {
  if (flag != nullptr) *flag = 0;
  return 0;
}
ZOZ_NOT_BUILT int pvrTestSrvFreePath(const char*, int* flag) {
  if (flag != nullptr) *flag = 0;
  return 0;
}
ZOZ_NOT_BUILT int pvrMatchVolName(int32_t, const char* name, const char* pattern) {
  if (name == nullptr) return 0;
  if (pattern == nullptr) return 1;
  std::string encoded(pattern);
  if (EncodePattern(encoded.data(), static_cast<int>(encoded.size())) != 0) return 0;
  return Match(name, static_cast<int>(std::strlen(name)), encoded.data(), static_cast<int>(encoded.size()));
}
