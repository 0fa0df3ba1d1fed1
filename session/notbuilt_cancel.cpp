// Stand-in for the cancel of a session by its descriptor, until the session
// manager is built. No session table exists yet, so there is nothing to
// cancel; a test may set a hook that stands for the session manager.
#include <atomic>

#include "kernel/notbuilt.h"
#include "session/sm.h"

namespace {
std::atomic<SmCancelSessionPtrHook> gHook{nullptr};
}  // namespace

SmCancelSessionPtrHook smSetCancelSessionPtrHook(SmCancelSessionPtrHook hook) { return gHook.exchange(hook); }

ZOZ_NOT_BUILT int smCancelSessionPtr(SessionDescriptor* session) {
  SmCancelSessionPtrHook hook = gHook.load();
  return hook != nullptr ? hook(session) : 0;
}
