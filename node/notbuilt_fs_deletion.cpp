// Stand-in until the file-space deletion worker exists: no deletion can be
// started, so FSDel answers 1 after message 851 and nothing is deleted.
#include "kernel/notbuilt.h"
#include "node/node_int.h"

namespace node {

ZOZ_NOT_BUILT int StartFsDeletionAtCommit(NodeLoop*, const FsDeletionRequest&) { return 1; }

}  // namespace node
