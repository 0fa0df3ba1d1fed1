// Stand-ins for the calls of the device layer into sequential storage until
// the mount-point agent, the shared in-use volume list and the forced access
// changes are in this build. Each records the call and does nothing else:
// there is no agent to wake, no list row to remove and no volume row to
// change.
#include <cstdio>
#include <mutex>
#include <string>

#include "kernel/notbuilt.h"
#include "sequential/as.h"

namespace {
std::mutex gMutex;
int gNotifyCalls = 0;
int gRemoveCalls = 0;
std::string gRemoveLast;
int gUnavailableCalls = 0;
int32_t gUnavailableLast = 0;
}  // namespace

ZOZ_NOT_BUILT void asNotifyMPAgent() {
  std::lock_guard<std::mutex> g(gMutex);
  ++gNotifyCalls;
}

ZOZ_NOT_BUILT void asRemoveVol(const char* volName) {
  std::lock_guard<std::mutex> g(gMutex);
  ++gRemoveCalls;
  gRemoveLast = volName != nullptr ? volName : "";
}

ZOZ_NOT_BUILT int asMakeVolUnavailable(int32_t volId) {
  std::lock_guard<std::mutex> g(gMutex);
  ++gUnavailableCalls;
  gUnavailableLast = volId;
  return 0;
}

int asNotifyMPAgentCallsNotBuilt() {
  std::lock_guard<std::mutex> g(gMutex);
  return gNotifyCalls;
}

int asRemoveVolCallsNotBuilt(char* lastName, int size) {
  std::lock_guard<std::mutex> g(gMutex);
  if (lastName != nullptr && size > 0) std::snprintf(lastName, static_cast<size_t>(size), "%s", gRemoveLast.c_str());
  return gRemoveCalls;
}

int asMakeVolUnavailableCallsNotBuilt(int32_t* lastVolId) {
  std::lock_guard<std::mutex> g(gMutex);
  if (lastVolId != nullptr) *lastVolId = gUnavailableLast;
  return gUnavailableCalls;
}
