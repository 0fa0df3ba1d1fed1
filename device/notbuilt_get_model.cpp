// Stand-in for the identification of a drive's device until the device
// layer's probe is built: a FILE drive is known at once, any other device
// cannot be identified (30).
#include <strings.h>

#include "device/pvr.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int PvrGetModel(PvrModelQuery* query) {
  if (query == nullptr) return 30;
  if (query->device != nullptr && strcasecmp(query->device, "FILE") == 0) {
    query->devType = DEVTYPE_FILE;
    query->model = 999;
    return 0;
  }
  return 30;
}
