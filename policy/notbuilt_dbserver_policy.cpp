// Stand-ins for the policy definitions that travel between a storage agent
// and its database server, until the policy cache and its definition verbs
// are built. The agent's handlers refuse every definition (the load ends and
// its session is not pooled again); the server role's domain open answers
// that the domain cannot be opened.
#include "kernel/notbuilt.h"
#include "policy/pm.h"

namespace {
constexpr int kNotAvailable = 2;
}

ZOZ_NOT_BUILT int SmDoDomainDef(SessionDescriptor*, unsigned char*, void*) { return kNotAvailable; }
ZOZ_NOT_BUILT int SmDoPolicySetDefEx(SessionDescriptor*, unsigned char*, void*) { return kNotAvailable; }
ZOZ_NOT_BUILT int SmDoMgmtClassDefEx(SessionDescriptor*, unsigned char*, void*) { return kNotAvailable; }
ZOZ_NOT_BUILT int SmDoCopyGroupDefEx(SessionDescriptor*, unsigned char*, void*) { return kNotAvailable; }
ZOZ_NOT_BUILT int pmOpenDomainById(int32_t, void** domain, uint32_t* cacheHandle) {
  if (domain != nullptr) *domain = nullptr;
  if (cacheHandle != nullptr) *cacheHandle = 0;
  return kNotAvailable;
}
ZOZ_NOT_BUILT int pmGetDomainIdForOpenDomain(const char*, int, uint32_t* cacheHandle) {
  if (cacheHandle != nullptr) *cacheHandle = 0;
  return kNotAvailable;
}
ZOZ_NOT_BUILT void pmIncrCount(void*, const char*) {}
ZOZ_NOT_BUILT void pmDecrCount(int32_t, const char*, int) {}
ZOZ_NOT_BUILT int smSendDomainStream(SessionDescriptor*, void*) { return kNotAvailable; }
