// Stand-ins for the policy lookups of the import verbs, until the policy
// component is built: every lookup fails as for a policy cache that cannot be
// loaded.
#include "kernel/notbuilt.h"
#include "policy/pm.h"

ZOZ_NOT_BUILT int pmGetMcId(tmTxnDesc*, const char*, int32_t*) { return 14; }
ZOZ_NOT_BUILT int pmGetCgId(tmTxnDesc*, const char*, int32_t*) { return 14; }
ZOZ_NOT_BUILT int pmOpenDomain(int32_t, void** domain) {
  if (domain != nullptr) *domain = nullptr;
  return 14;
}
ZOZ_NOT_BUILT void pmCloseDomain(void*) {}
ZOZ_NOT_BUILT int pmGetDestination(void*, int32_t, int32_t, int, char* pool, int size) {
  if (pool != nullptr && size > 0) pool[0] = '\0';
  return 14;
}
ZOZ_NOT_BUILT int pmGetSpaceMgDest(void*, int32_t, char* pool, int size) {
  if (pool != nullptr && size > 0) pool[0] = '\0';
  return 6;
}
ZOZ_NOT_BUILT int pmDomainNameForNode(tmTxnDesc*, int32_t, char* name, int size) {
  if (name != nullptr && size > 0) name[0] = '\0';
  return 14;
}
