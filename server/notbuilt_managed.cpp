// Stand-in for the managed-object question until profile associations are
// built: on a server that subscribes to no configuration manager none of its
// objects is managed; on a managed server whether an object is managed could
// not be told (a failure, never an answer).
#include "kernel/notbuilt.h"
#include "server/cc.h"

ZOZ_NOT_BUILT int ccIsManagedObject(tmTxnDesc*, int, const char*, int* managed) {
  if (managed != nullptr) *managed = 0;
  return ccIsManagedServer() ? 14 : 0;
}
