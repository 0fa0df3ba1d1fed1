// Stand-in until the client node session is built: no media mount can be
// asked of a client (a test may answer the requests through a hook).
#include <atomic>

#include "kernel/notbuilt.h"
#include "node/sf.h"

namespace {
std::atomic<SfMediaMountHook> gHook{nullptr};
}  // namespace

SfMediaMountHook smSetMediaMountHookForTest(SfMediaMountHook hook) { return gHook.exchange(hook); }

ZOZ_NOT_BUILT int smSendMediaMount(SessionDescriptor* session, const char* volName, const char* text, int32_t value,
                                   int32_t* reply) {
  if (SfMediaMountHook hook = gHook.load()) return hook(session, volName, text, value, reply);
  if (reply != nullptr) *reply = 0;
  return -1;
}
