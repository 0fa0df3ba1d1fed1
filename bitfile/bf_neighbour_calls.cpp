// The calls of bitfile services into sequential storage, the storage
// catalogue, the storage-pool processes and the inventory: each default is
// the component's own call, adapted where the arguments differ; the
// inventory's goes through the calls up the floors at the time of the call
// (bitfile/README.md, "Neighbours"). Tests install doubles through
// bf::SetNeighboursForTest.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "bitfile/bf_int.h"
#include "kernel/out.h"
#include "sequential/as.h"
#include "storage/ss.h"
#include "storage/ss_xfer.h"
#include "storage/ss_records.h"

namespace {

// Sequential storage: its pool attributes, pool access and pool-notify
// registration, the volume information, the expected use of volumes, the
// volume waits and the cancels of a session's mount-point request and of
// its input and output mount waits are its own (sequential/as.h).
int AsDecrementVolLogOccEntry(tmTxnDesc* t, int32_t volId, HiLo64 amount) {
  return asDecrementVolLogOcc(t, volId, amount.lo, amount.hi);
}
int AsIncrementVolLogOccEntry(tmTxnDesc* t, int32_t volId, HiLo64 amount, int32_t poolId) {
  return asIncrementVolLogOcc(t, volId, amount.lo, amount.hi, poolId);
}
int AsExpectedUseEntry(tmTxnDesc* t, const int32_t* volIds, int32_t count) {
  asExpectedUse(t, volIds, count);
  return 0;
}
// The reconstruction transfer of the storage services, its regions as
// AfReconstruct passes them (SsReconRegions).
int SsReconstructEntry(ssSession* s, tmTxnDesc* t, int32_t serverId, HiLo64 aggrId, HiLo64 newBitfileId,
                       int32_t srcPoolId, const SegmentDesc* srcSegs, int32_t srcCount, int32_t targetPoolId,
                       const void* regions, int32_t srcDataFormat, int32_t priority, SegmentDesc** segs,
                       int32_t* numSegs, SegmentDesc* inlineSlot, HiLo64* newSize, int32_t* dataFormat) {
  const auto* r = static_cast<const SsReconRegions*>(regions);
  HiLo64 occupied{};
  return ssReconstruct(s, t, serverId, aggrId, priority, srcPoolId, srcDataFormat, r != nullptr ? r->offsets : nullptr,
                       r != nullptr ? r->lengths : nullptr, r != nullptr ? r->count : 0, srcSegs, srcCount,
                       newBitfileId, targetPoolId, segs, numSegs, inlineSlot, newSize, &occupied, dataFormat);
}

// The inventory's existence test, through the catalogue calls in force when
// it is called (they are filled at load time, perhaps after this file's
// defaults are copied).
int ImAuditExistsObjectEntry(tmTxnDesc* t, uint64_t objId, void* none, int* exists) {
  return bf::Catalogue().imAuditExistsObject(t, objId, none, exists);
}

int TestCopyFile(int kind, tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, void* copyCtl, int* needed,
                 int* alias);

const BfNeighbourVector kDefaults = {
    .asGetPoolAttr = asGetPoolAttr,
    .asRegisterPoolNotify = asRegisterPoolNotify,
    .asDecrementVolLogOcc = AsDecrementVolLogOccEntry,
    .asIncrementVolLogOcc = AsIncrementVolLogOccEntry,
    .asTestVolAccessible = asTestVolAccessible,
    .asExpectedUse = AsExpectedUseEntry,
    .asGetPoolAccess = asGetPoolAccess,
    .asGetVolInfo = asGetVolInfo,
    .asCancelMPReq = asCancelMPReq,
    .asCancelVolWait = asCancelVolWait,
    .asCancelInputMountWait = asCancelInputMountWait,
    .asCancelOutputMountWait = asCancelOutputMountWait,
    .ssGetPoolInfo = ssGetPoolInfo,
    .ssGetPoolStrategy = ssGetPoolStrategy,
    .ssPoolGetCpStgList = ssPoolGetCpStgList,
    .ssGetPoolName = ssGetPoolName,
    .ssGetVolName = ssGetVolName,
    .ssReconstruct = SsReconstructEntry,
    .afResetBackupOptimBitfileCopy = AfResetBackupOptimBitfileCopy,
    .bfTestCopyFile = TestCopyFile,
    .bfCopy = BfCopy,
    .imAuditExistsObject = ImAuditExistsObjectEntry,
    .dfTransferBitFile = DfTransferBitFile,
    .afDeleteMovedBitfile = AfDeleteMovedBitfile,
    .asGetPoolStatus = AsGetPoolStatus,
};

std::mutex gMutex;
BfNeighbourVector gCurrent = kDefaults;

int TestCopyFile(int kind, tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, void* copyCtl, int* needed,
                 int* alias) {
  switch (kind) {
    case 0: return BfTestBackupFile(t, srvId, bitfileId, copyCtl, needed, alias);
    case 3: return BfTestOffsiteMoveFile(t, srvId, bitfileId, copyCtl, needed, alias);
    default: return BfTestRestoreFile(t, srvId, bitfileId, copyCtl, needed, alias);
  }
}

}  // namespace

namespace bf {

const BfNeighbourVector& Neighbours() { return gCurrent; }

BfNeighbourVector SetNeighboursForTest(const BfNeighbourVector* vector) {
  std::lock_guard<std::mutex> g(gMutex);
  BfNeighbourVector before = gCurrent;
  gCurrent = vector != nullptr ? *vector : kDefaults;
  return before;
}

}  // namespace bf

