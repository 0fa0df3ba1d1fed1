// Stand-in until the client node session is built: the objects of a
// no-query restore cannot be sent to a client (a test may take them through
// a hook, which the session's own bookkeeping then follows).
#include <atomic>

#include "inventory/im_restore.h"
#include "inventory/im_restsink.h"
#include "kernel/notbuilt.h"
#include "node/sf.h"
#include "session/sm.h"

namespace {
constexpr int kNotAvailable = 2;
std::atomic<SfNqrSendHook> gHook{nullptr};
}  // namespace

SfNqrSendHook smSetNoQueryRestoreSendHook(SfNqrSendHook hook) { return gHook.exchange(hook); }

ZOZ_NOT_BUILT int smSendNoQueryRestoreObject(SessionDescriptor* session, objectDescriptor* descriptor, int retry) {
  SfNqrSendHook hook = gHook.load();
  if (hook == nullptr || session == nullptr) return kNotAvailable;
  int rc = hook(session, descriptor, retry);
  if ((rc == 0 || rc == 1) && session->restoreCtl != nullptr)
    imNotifyRestoreObject(static_cast<RestoreCtl*>(session->restoreCtl));
  return rc;
}
