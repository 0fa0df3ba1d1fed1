// Stand-ins until archive copies, space-managed files, imports and the
// bitfile layer's destroy are built: each answers that the operation is not
// available (a failure, never success or "no data").
#include "inventory/im_backup.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"

namespace im {

ZOZ_NOT_BUILT int ImDeleteArchiveObject(imTxnDesc*, uint64_t objId, int, int* hasData) {
  *hasData = 0;
  OUT_DIAG("Archive object %u.%u cannot be deleted: archive copies are not available.~",
           static_cast<unsigned>(objId >> 32), static_cast<unsigned>(objId));
  return IM_INTERNAL;
}

ZOZ_NOT_BUILT int ImDeleteSpaceMgObject(imTxnDesc*, uint64_t objId, int, int* hasData) {
  *hasData = 0;
  OUT_DIAG("Space-managed object %u.%u cannot be deleted: space-managed files are not available.~",
           static_cast<unsigned>(objId >> 32), static_cast<unsigned>(objId));
  return IM_INTERNAL;
}

ZOZ_NOT_BUILT int ImApplyNotBuilt(int action) {
  OUT_DIAG("Inventory change %d is not available.~", action);
  return IM_INTERNAL;
}

// Stored data cannot be destroyed yet: an object that has some stays.
ZOZ_NOT_BUILT int BitfileDestroy(tmTxnDesc*, uint64_t) { return 87; }

}  // namespace im
