// The calls of sequential storage up the floors, to the client node
// sessions and their server-free data movement, through the vector the
// start-up fills (sequential/README.md, "Calls up the floors").
#include "sequential/as.h"
#include "sequential/as_int.h"

namespace {

// Zero-initialised before any load-time initialiser runs, so the start-up
// may fill it from its own.
AsNodeCalls gCalls;

}  // namespace

void asSetNodeCalls(const AsNodeCalls* calls) { gCalls = calls != nullptr ? *calls : AsNodeCalls{}; }

int AsNodeSendMediaMount(SessionDescriptor* session, const char* volName, const char* text, int32_t value,
                         int32_t* reply) {
  if (gCalls.ndSendMediaMount == nullptr) return -1;
  return gCalls.ndSendMediaMount(session, volName, text, value, reply);
}

void* AsNodeGetCurAttribP() { return gCalls.sfGetCurAttribP != nullptr ? gCalls.sfGetCurAttribP() : nullptr; }
