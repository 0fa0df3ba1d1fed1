// Stand-ins for what the policy commands ask of enterprise configuration
// and storage services until those parts are built. This server is neither
// a configuration manager nor a managed server: every change may go on, no
// domain belongs to a profile.
#include "kernel/notbuilt.h"
#include "kernel/tm.h"
#include "policy/pm_int.h"
#include "server/cc.h"
#include "storage/ss.h"

ZOZ_NOT_BUILT int ccChangeObject(tmTxnDesc*, const char*, int, int, int* inProfile) {
  if (inProfile != nullptr) *inProfile = 0;
  return 0;
}

ZOZ_NOT_BUILT int ccGetObjectProfile(tmTxnDesc*, int, const char*, slist* profiles) {
  if (profiles != nullptr) *profiles = nullptr;
  return 0;
}

// No storage pool is defined in this build: every name is unknown.
ZOZ_NOT_BUILT int ssGetPoolId(tmTxnDesc*, const char*, int32_t* id) {
  if (id != nullptr) *id = 0;
  return 321;
}

ZOZ_NOT_BUILT int ssMatchPools(tmTxnDesc*, const char*, char*** pools) {
  if (pools != nullptr) *pools = nullptr;
  return 321;
}
