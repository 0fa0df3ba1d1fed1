// Stand-in for the file-space search of the session start until the
// inventory is built: the search cannot be made, which counts as a node with
// a Unicode file space (the conservative answer).
#include <cstdint>

#include "inventory/im.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int imHasUnicodeFS(tmTxnDesc* /*transaction*/, int32_t /*nodeId*/) { return 1; }
