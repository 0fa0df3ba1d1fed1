#include "kernel/notbuilt.h"
#include "sequential/as_int.h"

// Stand-in for the device layer's medium check of optical volumes, until
// optical device types are in this build: no other device type has a
// medium of the wrong kind.
ZOZ_NOT_BUILT int pvrCheckVolMediaType(pvrMountDesc*) { return 0; }

// Stand-in for the bitfile layer's extension of the include list, until it
// is in this build: it finds no further volume.
ZOZ_NOT_BUILT int bfExtendIncludeList(tmTxnDesc*, int32_t** list, int32_t* count, int32_t** altList,
                                      int32_t* altCount, int32_t) {
  if (list != nullptr) *list = nullptr;
  if (count != nullptr) *count = 0;
  if (altList != nullptr) *altList = nullptr;
  if (altCount != nullptr) *altCount = 0;
  return 0;
}
