// Stand-ins for the authority and node checks of the import verbs, until the
// administrator records are built. System authority is read through the
// logon-authority answerer (bit 8), which tests install.
#include "identity/adm.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int admHasSystemAuth(tmTxnDesc* transaction, const char* administrator) {
  uint16_t mask = 0;
  int rc = admGetAdminLogonAuths(transaction, administrator, 0, &mask);
  if (rc != 0) return rc;
  return (mask & 8) != 0 ? 0 : 15;
}

// No node records: the server status cannot be read.
ZOZ_NOT_BUILT int admNodeIsServer(tmTxnDesc*, int32_t, int* isServer) {
  if (isServer != nullptr) *isServer = 0;
  return 14;
}
