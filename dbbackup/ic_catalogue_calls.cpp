// The calls of database backup up the floors, to the inventory, through the
// vector the start-up fills (dbbackup/README.md, "Calls up the floors").
#include "dbbackup/ic.h"
#include "dbbackup/ic_int.h"

namespace {

// Zero-initialised before any load-time initialiser runs, so the start-up
// may fill it from its own.
IcCatalogueCalls gCalls;

}  // namespace

void icSetCatalogueCalls(const IcCatalogueCalls* calls) { gCalls = calls != nullptr ? *calls : IcCatalogueCalls{}; }

int IcCatalogueExistsObject(tmTxnDesc* transaction, uint64_t objId, void* none, int* exists) {
  if (gCalls.imAuditExistsObject == nullptr) return 19;
  return gCalls.imAuditExistsObject(transaction, objId, none, exists);
}
