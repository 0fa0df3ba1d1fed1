// Stand-in until the sending pass is built: ending a block releases what
// the block owns (no sending pass queues objects on it yet).
#include "inventory/im_int.h"
#include "inventory/im_restore_int.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"

using namespace im;

ZOZ_NOT_BUILT int imTerminateRestoreObjects(RestoreCtl* block, int flag) {
  if (block == nullptr) return 0;
  InventoryAnchor* a = Anchor();
  if (a != nullptr) pkAcquireMutex(&a->restMutex);
  if (flag == 0 && block->registered != 0) {
    // The last session of the restore leaves the row restartable.
    if (SetSinkCount(block, 0, 1) == 0 && block->sinkCount == 0) {
      int rc = SetSessionNum(block);
      if (rc != 0) OUT_DIAG("Error %d getting session num.~", rc);
    }
  }
  CleanUpNames(block);
  int removed = ImRemoveRestCtlP(block, block->isAdditional != 0 ? block->mainCtl : nullptr, 0);
  if (a != nullptr) pkReleaseMutex(&a->restMutex);
  if (removed == 0) {
    pkDestroyCondition(&block->progressCond);
    pkDestroyCondition(&block->sourceEndCond);
    pkDestroyCondition(&block->additionalEndCond);
    pkDestroyMutex(&block->ctlMutex);
    PK_FREE(block);
  }
  return 0;
}
