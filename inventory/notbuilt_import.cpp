// Stand-in for the duplicate test of imported archive copies, until it is
// built: every lookup fails as an internal error.
#include "inventory/im.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int imIsDuplicateArchive(tmTxnDesc*, const ImImportObject*, int* duplicate) {
  if (duplicate != nullptr) *duplicate = 0;
  return 14;
}
