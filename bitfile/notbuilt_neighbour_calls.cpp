// The calls of bitfile services into sequential storage, the storage
// catalogue and the storage-pool processes, which are not in this build.
// Each default answers as for a component that is not there, with the code
// its callers expect for that case (bitfile/README.md, "Neighbours"); the
// storage-pool processes' entries carry their own names. Tests install
// doubles through bf::SetNeighboursForTest.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "bitfile/bf_int.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"
#include "sequential/as.h"

namespace {

constexpr int kSsInternal = 267;

// Sequential storage: its pool attributes, pool access and pool-notify
// registration, the volume information and the volume waits are its own
// (sequential/as.h); the mount-point cancellations are not wired here yet.
int AsDecrementVolLogOccEntry(tmTxnDesc* t, int32_t volId, HiLo64 amount) {
  return asDecrementVolLogOcc(t, volId, amount.lo, amount.hi);
}
ZOZ_NOT_BUILT void AsCancelNotBuilt(ssSession*) {}
ZOZ_NOT_BUILT void AsCancelMountNotBuilt(ssSession*, const char*) {}

// The storage catalogue: no pool is defined.
ZOZ_NOT_BUILT int SsGetPoolInfoNotBuilt(tmTxnDesc*, const char*, int32_t*, int32_t*, int32_t*) { return 321; }
ZOZ_NOT_BUILT int SsGetPoolStrategyNotBuilt(const char* name, int32_t* strategy) {
  *strategy = 0;
  OUT_DIAG("Pool id %s not found.~", name != nullptr ? name : "");
  return kSsInternal;
}
ZOZ_NOT_BUILT int SsPoolGetCpStgListNotBuilt(const char*, int32_t*, int32_t* count) {
  *count = 0;
  return 321;
}
ZOZ_NOT_BUILT int SsGetPoolNameNotBuilt(tmTxnDesc*, int32_t poolId, char* buffer) {
  std::snprintf(buffer, 32, "(%d)", poolId);
  return 0;
}
ZOZ_NOT_BUILT int SsGetVolNameNotBuilt(tmTxnDesc*, int32_t, char* buffer) {
  buffer[0] = '\0';
  return 145;
}

int TestCopyFile(int kind, tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, void* copyCtl, int* needed,
                 int* alias);

const BfNeighbourVector kDefaults = {
    .asGetPoolAttr = asGetPoolAttr,
    .asRegisterPoolNotify = asRegisterPoolNotify,
    .asDecrementVolLogOcc = AsDecrementVolLogOccEntry,
    .asGetPoolAccess = asGetPoolAccess,
    .asGetVolInfo = asGetVolInfo,
    .asCancelMPReq = AsCancelNotBuilt,
    .asCancelVolWait = asCancelVolWait,
    .asCancelInputMountWait = AsCancelMountNotBuilt,
    .asCancelOutputMountWait = AsCancelMountNotBuilt,
    .ssGetPoolInfo = SsGetPoolInfoNotBuilt,
    .ssGetPoolStrategy = SsGetPoolStrategyNotBuilt,
    .ssPoolGetCpStgList = SsPoolGetCpStgListNotBuilt,
    .ssGetPoolName = SsGetPoolNameNotBuilt,
    .ssGetVolName = SsGetVolNameNotBuilt,
    .afResetBackupOptimBitfileCopy = AfResetBackupOptimBitfileCopy,
    .bfTestCopyFile = TestCopyFile,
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

// The storage-pool processes: backup optimisation and the tests of
// storage-pool backup, restore and offsite moves are not available.
ZOZ_NOT_BUILT int AfResetBackupOptimBitfileCopy(tmTxnDesc*, int32_t, int32_t, uint64_t) {
  OUT_DIAG("Backup optimisation is not available in this build.~");
  return BF_INTERNAL;
}
ZOZ_NOT_BUILT int BfTestBackupFile(tmTxnDesc*, int32_t, uint64_t, void*, int* needed, int* alias) {
  *needed = *alias = 0;
  return BF_INTERNAL;
}
ZOZ_NOT_BUILT int BfTestRestoreFile(tmTxnDesc*, int32_t, uint64_t, void*, int* needed, int* alias) {
  *needed = *alias = 0;
  return BF_INTERNAL;
}
ZOZ_NOT_BUILT int BfTestOffsiteMoveFile(tmTxnDesc*, int32_t, uint64_t, void*, int* needed, int* alias) {
  *needed = *alias = 0;
  return BF_INTERNAL;
}

namespace bf {

const BfNeighbourVector& Neighbours() { return gCurrent; }

BfNeighbourVector SetNeighboursForTest(const BfNeighbourVector* vector) {
  std::lock_guard<std::mutex> g(gMutex);
  BfNeighbourVector before = gCurrent;
  gCurrent = vector != nullptr ? *vector : kDefaults;
  return before;
}

}  // namespace bf

// No backup-optimisation record is kept, so there is nothing to delete.
ZOZ_NOT_BUILT int bfResetBackupOptimization(tmTxnDesc*, int32_t, int32_t) { return 0; }
