// Stand-ins for the managed-server questions until enterprise configuration
// is built: this server subscribes to no configuration manager, so none of
// its objects is managed by one; on a managed server whether an object is
// managed could not be told (a failure, never an answer).
#include "kernel/notbuilt.h"
#include "server/cc.h"

ZOZ_NOT_BUILT int ccIsManagedServer() { return 0; }
ZOZ_NOT_BUILT int ccIsManagedObject(tmTxnDesc*, int, const char*, int* managed) {
  if (managed != nullptr) *managed = 0;
  return ccIsManagedServer() ? 14 : 0;
}
// No configuration profile exists in this build, so nothing can hold the
// enterprise-configuration lock against the caller: granted.
ZOZ_NOT_BUILT int ccPrepareQuery(tmTxnDesc*) { return 0; }
