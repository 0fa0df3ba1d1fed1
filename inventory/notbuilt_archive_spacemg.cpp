// Stand-ins until the database server's apply of batched archive changes,
// the volume history and the bitfile layer's destroy are built: each
// answers that the operation is not available (a failure, never success or
// "no data").
#include "inventory/im_backup.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"

namespace im {

ZOZ_NOT_BUILT int ImApplyNotBuilt(int action) {
  OUT_DIAG("Inventory change %d is not available.~", action);
  return IM_INTERNAL;
}

// The volumes of a backup set cannot be deleted from the volume history
// yet: a backup set stays.
ZOZ_NOT_BUILT int DelObjectSetVols(PackedDate, uint64_t) { return 3; }

// Stored data cannot be destroyed yet: an object that has some stays.
ZOZ_NOT_BUILT int BitfileDestroy(tmTxnDesc*, uint64_t) { return 87; }

}  // namespace im
