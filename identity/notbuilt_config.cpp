// Stand-ins for the verbs of the configuration sessions until those sessions
// are built: no definition can be sent, so every send fails and the caller
// reports the object as not sent.
#include "identity/config_send.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int smSendClientOptSet(SessionDescriptor*, const char*, const char*) { return 14; }
ZOZ_NOT_BUILT int smSendClientOption(SessionDescriptor*, const char*, const char*, int32_t, const char*, int16_t) {
  return 14;
}
ZOZ_NOT_BUILT int smSendAdminDef(SessionDescriptor*, const AdminDef*) { return 14; }
ZOZ_NOT_BUILT int smSendAdminPolicyAuth(SessionDescriptor*, const char*, const char*) { return 14; }
ZOZ_NOT_BUILT int smSendAdminStorageAuth(SessionDescriptor*, const char*, const char*) { return 14; }
