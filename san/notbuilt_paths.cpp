// Stand-ins for the path calls of media management until the SAN paths are
// built: there is no path (a query finds none, a test answers 6, a device
// 27), and no path can be defined yet (21: a conversion of an old row that
// needs one leaves the row as it is for the next start).
#include "kernel/notbuilt.h"
#include "san/na.h"

ZOZ_NOT_BUILT int naOpenQueryPath(tmTxnDesc*, const char*, int, int, naPathQuery** query) {
  if (query != nullptr) *query = nullptr;
  return 0;
}
ZOZ_NOT_BUILT int naGetNextPath(naPathQuery*, naPathEntry*) { return 1; }
ZOZ_NOT_BUILT void naCloseQueryPath(naPathQuery*) {}
ZOZ_NOT_BUILT int naTestPath(tmTxnDesc*, const char*, char*, const char*, int*, int*, int, int* online) {
  if (online != nullptr) *online = 0;
  return NA_RC_NO_PATH;
}
ZOZ_NOT_BUILT int naGetDevice(tmTxnDesc*, const char*, const char*, const char*, int, int, char* device, size_t size,
                              int) {
  if (device != nullptr && size > 0) device[0] = '\0';
  return NA_RC_NO_DEVICE;
}
ZOZ_NOT_BUILT int naResetInUse(const char*, const char*, const char*, int, int, const char*) { return 0; }
ZOZ_NOT_BUILT int naDefineServerPath(tmTxnDesc*, const char*, int, const char*, const char*, const char*) {
  return 21;
}
ZOZ_NOT_BUILT int naDefineExtMgrPath(tmTxnDesc*, const char*, int, const char*, const char*, const char*) {
  return 21;
}
