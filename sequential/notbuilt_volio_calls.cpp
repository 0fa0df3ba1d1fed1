// Stand-in for the call of the device layer into sequential storage that
// changes a volume's access until the forced access changes are in this
// build. It records the call and does nothing else: there is no volume row
// to change.
#include <mutex>

#include "kernel/notbuilt.h"
#include "sequential/as.h"

namespace {
std::mutex gMutex;
int gUnavailableCalls = 0;
int32_t gUnavailableLast = 0;
}  // namespace

ZOZ_NOT_BUILT int asMakeVolUnavailable(int32_t volId) {
  std::lock_guard<std::mutex> g(gMutex);
  ++gUnavailableCalls;
  gUnavailableLast = volId;
  return 0;
}

int asMakeVolUnavailableCallsNotBuilt(int32_t* lastVolId) {
  std::lock_guard<std::mutex> g(gMutex);
  if (lastVolId != nullptr) *lastVolId = gUnavailableLast;
  return gUnavailableCalls;
}
