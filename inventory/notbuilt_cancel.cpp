// Stand-in until the inventory is built: no no-query restore runs.
#include "inventory/im.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int imCancelRestore(void* /*restoreCtl*/) { return 1; }
