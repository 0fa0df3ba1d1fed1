// Stand-ins for the managed-server questions until enterprise configuration
// is built: this server subscribes to no configuration manager, and whether
// an object is managed cannot be told (a failure, never an answer).
#include "kernel/notbuilt.h"
#include "server/cc.h"

ZOZ_NOT_BUILT int ccIsManagedServer() { return 0; }
ZOZ_NOT_BUILT int ccIsManagedObject(tmTxnDesc*, int, const char*, int* managed) {
  if (managed != nullptr) *managed = 0;
  return 14;
}
