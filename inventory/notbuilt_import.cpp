// Stand-ins for the inventory calls of the import verbs, until imports are
// built: every lookup and change fails as an internal error.
#include "inventory/im.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int imIsDuplicateBackup(tmTxnDesc*, const ImImportObject*, int* duplicate, int* active,
                                      uint64_t* existingId) {
  if (duplicate != nullptr) *duplicate = 0;
  if (active != nullptr) *active = 0;
  if (existingId != nullptr) *existingId = 0;
  return 14;
}
ZOZ_NOT_BUILT int imQueueImportArchive(void*, const ImImportObject*) { return 1; }
ZOZ_NOT_BUILT int imQueueImportBackup(void*, const ImImportObject*) { return 1; }
ZOZ_NOT_BUILT int imQueueImportBackDeactivate(void*, uint64_t, const PackedDate*) { return 1; }
