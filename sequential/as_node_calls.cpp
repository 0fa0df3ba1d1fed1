// The calls of sequential storage up the floors, to the client node
// sessions and their server-free data movement, through the vector the
// start-up fills (sequential/README.md, "Calls up the floors").
#include "kernel/op_vector.h"
#include "sequential/as.h"
#include "sequential/as_int.h"

namespace {

// The kernel's store of operation vectors, constant-initialised, so the
// start-up may fill it from a load-time initialiser of its own.
constinit pk::OpVector<AsNodeCalls> gCalls;

}  // namespace

void asSetNodeCalls(const AsNodeCalls* calls) { gCalls.Set(calls); }

int AsNodeSendMediaMount(SessionDescriptor* session, const char* volName, const char* text, int32_t value,
                         int32_t* reply) {
  const AsNodeCalls calls = gCalls.Get();
  if (calls.ndSendMediaMount == nullptr) return -1;
  return calls.ndSendMediaMount(session, volName, text, value, reply);
}

void* AsNodeGetCurAttribP() {
  const AsNodeCalls calls = gCalls.Get();
  return calls.sfGetCurAttribP != nullptr ? calls.sfGetCurAttribP() : nullptr;
}
