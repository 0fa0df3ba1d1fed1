// Stand-ins for the media-move services of media management (the library
// type of a library for a move, the in-library test of a volume, the
// check-out of a volume for a move) until they are built: each answers
// that the service is not available (132), which the media-move wrappers
// report as a failure (21).
#include "kernel/notbuilt.h"
#include "library/mm.h"

ZOZ_NOT_BUILT int MmsGetLibType(tmTxnDesc*, const char*, int* exists, int* libType, int* manual) {
  if (exists != nullptr) *exists = 0;
  if (libType != nullptr) *libType = -1;
  if (manual != nullptr) *manual = 0;
  return MMS_RC_INTERNAL;
}
ZOZ_NOT_BUILT int MmsChkIfVolInLib(tmTxnDesc*, const char*, PvrDevLibDesc*, PvrExtLibEntry**) {
  return MMS_RC_INTERNAL;
}
ZOZ_NOT_BUILT int MmsCheckoutLibVol(tmTxnDesc*, const char*, const char*, char**, void*, int, int, int, int32_t,
                                    int32_t, int32_t, PvrExtLibEntry**, char*) {
  return MMS_RC_INTERNAL;
}
