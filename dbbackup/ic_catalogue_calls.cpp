// The calls of database backup up the floors, to the inventory, through the
// vector the start-up fills (dbbackup/README.md, "Calls up the floors").
#include "kernel/op_vector.h"
#include "dbbackup/ic.h"
#include "dbbackup/ic_int.h"

namespace {

// The kernel's store of operation vectors, constant-initialised, so the
// start-up may fill it from a load-time initialiser of its own.
constinit pk::OpVector<IcCatalogueCalls> gCalls;

}  // namespace

void icSetCatalogueCalls(const IcCatalogueCalls* calls) { gCalls.Set(calls); }

int IcCatalogueExistsObject(tmTxnDesc* transaction, uint64_t objId, void* none, int* exists) {
  const IcCatalogueCalls calls = gCalls.Get();
  if (calls.imAuditExistsObject == nullptr) return 19;
  return calls.imAuditExistsObject(transaction, objId, none, exists);
}
