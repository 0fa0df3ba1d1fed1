// Stand-in for the check-out of a volume for a media move until it is
// built: it answers that the service is not available (132), which the
// media-move wrappers report as a failure (21).
#include "kernel/notbuilt.h"
#include "library/mm.h"

ZOZ_NOT_BUILT int MmsCheckoutLibVol(tmTxnDesc*, const char*, const char*, char**, void*, int, int, int, int32_t,
                                    int32_t, int32_t, PvrExtLibEntry**, char*) {
  return MMS_RC_INTERNAL;
}
