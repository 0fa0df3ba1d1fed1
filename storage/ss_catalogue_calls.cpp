// The calls of storage services up the floors, to the inventory and the
// client node sessions, through the vector the start-up fills
// (storage/README.md, "Calls up the floors").
#include "kernel/op_vector.h"
#include "storage/ss.h"
#include "storage/ss_int.h"

namespace {

// The kernel's store of operation vectors, constant-initialised, so the
// start-up may fill it from a load-time initialiser of its own.
constinit pk::OpVector<SsCatalogueCalls> gCalls;

}  // namespace

void ssSetCatalogueCalls(const SsCatalogueCalls* calls) { gCalls.Set(calls); }

int SsCatalogueDeleteObject(tmTxnDesc** txn, uint64_t objId, int force, int withDependents, int* count,
                            int expireMode, int* committed) {
  const SsCatalogueCalls calls = gCalls.Get();
  if (calls.imDeleteObject == nullptr) return 19;
  return calls.imDeleteObject(txn, objId, force, withDependents, count, expireMode, committed);
}

int SsCatalogueSendMediaMount(SessionDescriptor* session, const char* volName, const char* text, int32_t value,
                              int32_t* reply) {
  const SsCatalogueCalls calls = gCalls.Get();
  if (calls.ndSendMediaMount == nullptr) return -1;
  return calls.ndSendMediaMount(session, volName, text, value, reply);
}
