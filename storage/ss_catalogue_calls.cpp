// The calls of storage services up the floors, to the inventory and the
// client node sessions, through the vector the start-up fills
// (storage/README.md, "Calls up the floors").
#include "storage/ss.h"
#include "storage/ss_int.h"

namespace {

// Zero-initialised before any load-time initialiser runs, so the start-up
// may fill it from its own.
SsCatalogueCalls gCalls;

}  // namespace

void ssSetCatalogueCalls(const SsCatalogueCalls* calls) { gCalls = calls != nullptr ? *calls : SsCatalogueCalls{}; }

int SsCatalogueDeleteObject(tmTxnDesc** txn, uint64_t objId, int force, int withDependents, int* count,
                            int expireMode, int* committed) {
  if (gCalls.imDeleteObject == nullptr) return 19;
  return gCalls.imDeleteObject(txn, objId, force, withDependents, count, expireMode, committed);
}

int SsCatalogueSendMediaMount(SessionDescriptor* session, const char* volName, const char* text, int32_t value,
                              int32_t* reply) {
  if (gCalls.ndSendMediaMount == nullptr) return -1;
  return gCalls.ndSendMediaMount(session, volName, text, value, reply);
}
