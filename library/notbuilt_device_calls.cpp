// Stand-in for the device layer's list of library volumes, until it is built.
#include "kernel/notbuilt.h"
#include "device/pvr.h"
#include "library/mm_int.h"

// The volumes of a library's device classes are not listed yet: none.
ZOZ_NOT_BUILT int pvrGetLibraryVolumeList(const char*, char*** list) {
  if (list != nullptr) *list = nullptr;
  return 0;
}
