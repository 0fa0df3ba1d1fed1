// Fuzz target of the client verbs that carry lists the client lays out: each
// input is one verb, copied into a heap block of exactly its size, with its
// length field set to the block's. The first byte chooses the handler:
// EventLog (its inserts and text), or GroupHandler ASSIGNTO or REMOVE (the
// member list). A read past the block is a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "node/node_handlers.h"
#include "node/node_int.h"
#include "contract/sm_desc.h"
#include "contract/verb.h"

namespace {

SessionDescriptor* gSession = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzStartKernelUnchecked();
  gSession = static_cast<SessionDescriptor*>(std::calloc(1, sizeof(SessionDescriptor)));
  std::snprintf(gSession->nodeName, sizeof gSession->nodeName, "%s", "NODE1");
  std::snprintf(gSession->platform, sizeof gSession->platform, "%s", "Linux86");
  gSession->eventVectors = static_cast<unsigned char*>(std::calloc(12, 313));
  std::memset(gSession->eventVectors, 0xFF, 12 * 313);
  gSession->eventVectorsSize = 12 * 313;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int which = data[0] % 3;
  std::vector<unsigned char> block(data + 1, data + size);
  node::NodeLoop loop;
  std::memset(&loop, 0, sizeof loop);
  loop.s = gSession;
  if (which == 0) {
    // A short verb: EventLog, its length the block's.
    if (block.size() < 4 || block.size() > 0xFFFF) return 0;
    SetTwo(block.data(), static_cast<uint32_t>(block.size()));
    block[2] = 224;
    block[3] = 0xA5;
    node::NdDoEventLog(&loop, block.data());
  } else {
    // An extended verb: GroupHandler ASSIGNTO (5) or REMOVE (6).
    if (block.size() < 14) return 0;
    std::memset(block.data(), 0, 4);
    block[2] = SM_VERB_EXTENDED_MARK;
    block[3] = 0xA5;
    SetFour(block.data() + 4, 0x3E00);
    SetFour(block.data() + 8, static_cast<uint32_t>(block.size()));
    SetTwo(block.data() + 12, which == 1 ? 5 : 6);
    if (which == 1)
      node::DoAssignToGroup(&loop, block.data());
    else
      node::DoRemoveFromGroup(&loop, block.data());
  }
  return 0;
}
