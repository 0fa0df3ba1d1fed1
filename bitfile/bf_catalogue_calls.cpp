// The vector of bitfile services' calls into the catalogue and
// administration above the storage road (bitfile/README.md, "Calls up the
// floors"). The start-up fills it when the program is loaded; until then,
// and in any slot left empty, each call answers as for a catalogue that is
// not there.
#include "bitfile/bf_catalogue_calls.h"
#include "bitfile/bf_int.h"
#include "kernel/op_vector.h"

namespace {

int AbsentResolveObject(tmTxnDesc*, uint64_t, int*, char*, char*, char*, char*, int, int32_t*) {
  return BF_CATALOGUE_ABSENT;
}
int AbsentResolveObjectAll(tmTxnDesc*, uint64_t, int, ImResolvedObject*) { return BF_CATALOGUE_ABSENT; }
int AbsentGetFsName(tmTxnDesc*, int32_t, int32_t, char*) { return BF_CATALOGUE_ABSENT; }
int AbsentTestRestoreCluster(tmTxnDesc*, int32_t, int32_t, const char*, int32_t, const char*, int32_t) {
  return BF_CATALOGUE_ABSENT;
}
int AbsentGetObjectSize(SessionDescriptor*, HiLo64, HiLo64*, int32_t*) { return BF_CATALOGUE_ABSENT; }
int AbsentAuditExistsObject(tmTxnDesc*, uint64_t, void*, int*) { return BF_CATALOGUE_ABSENT; }
int AbsentDeleteObject(tmTxnDesc**, uint64_t, int, int, int*, int, int*) { return BF_CATALOGUE_ABSENT; }
int AbsentAssignObjId(uint64_t*) { return BF_CATALOGUE_ABSENT; }
int AbsentUpdateInventory(void*, SessionDescriptor*, tmTxnDesc*) { return BF_CATALOGUE_ABSENT; }
int AbsentQueueBackupUpdRecToken(void*, uint64_t, const unsigned char*, int32_t) { return BF_CATALOGUE_ABSENT; }
// Without an inventory no queue was made: there is nothing to free.
void AbsentDestroyUpdateQueue(void** queue) {
  if (queue != nullptr) *queue = nullptr;
}
int AbsentIncludeObjInSet(void*, uint32_t, uint32_t, unsigned char*, int32_t*, int*) { return BF_CATALOGUE_ABSENT; }
int AbsentRecordObjInTOC(void*, const unsigned char*, int32_t, uint32_t, uint32_t) { return BF_CATALOGUE_ABSENT; }
int AbsentPrepareReclaimTables(int, int*) { return BF_CATALOGUE_ABSENT; }
int AbsentInsertReclaimSuspect(uint32_t, uint32_t, int, int) { return BF_CATALOGUE_ABSENT; }
int AbsentNodeNameForId(tmTxnDesc*, int32_t, char*) { return BF_CATALOGUE_ABSENT; }
void AbsentCloseNode(const char*) {}

constexpr BfCatalogueCalls kAbsent = {
    .imResolveObject = AbsentResolveObject,
    .imResolveObjectAll = AbsentResolveObjectAll,
    .imGetFsName = AbsentGetFsName,
    .imTestRestoreCluster = AbsentTestRestoreCluster,
    .imGetObjectSize = AbsentGetObjectSize,
    .imAuditExistsObject = AbsentAuditExistsObject,
    .imDeleteObject = AbsentDeleteObject,
    .imAssignObjId = AbsentAssignObjId,
    .imUpdateInventory = AbsentUpdateInventory,
    .imQueueBackupUpdRecToken = AbsentQueueBackupUpdRecToken,
    .imDestroyUpdateQueue = AbsentDestroyUpdateQueue,
    .imIncludeObjInSet = AbsentIncludeObjInSet,
    .imRecordObjInTOC = AbsentRecordObjInTOC,
    .imPrepareReclaimTables = AbsentPrepareReclaimTables,
    .imInsertReclaimSuspect = AbsentInsertReclaimSuspect,
    .admNodeNameForId = AbsentNodeNameForId,
    .admCloseNode = AbsentCloseNode,
};

// The kernel's store of operation vectors, constant-initialised, so that
// the start-up's load-time initialiser in another file may fill it whatever
// the order of the files.
constinit pk::OpVector<BfCatalogueCalls> gCalls;

}  // namespace

void bfSetCatalogueCalls(const BfCatalogueCalls* calls) { gCalls.Set(calls); }

namespace bf {

BfCatalogueCalls Catalogue() { return gCalls.GetFilled(kAbsent); }

}  // namespace bf
