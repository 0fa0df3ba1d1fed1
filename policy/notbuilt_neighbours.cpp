// Stand-ins for what the policy commands ask of enterprise configuration
// until it is built. This server is neither a configuration manager nor a
// managed server: every change may go on, no domain belongs to a profile.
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
