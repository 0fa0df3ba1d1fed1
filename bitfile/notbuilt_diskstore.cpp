// The disk store's side of the bitfile layer until the disk store is built;
// in the storage agent, where the disk store never starts, these answers
// stay: "not in the disk store" (1), and nothing changes.
#include "bitfile/df.h"
#include "kernel/notbuilt.h"
#include "kernel/pk.h"

namespace {
constexpr int kNotInDiskStore = 1;
}

ZOZ_NOT_BUILT int DfInstall(tmTxnDesc*) { return pkInstallNotBuilt("Disk store"); }
ZOZ_NOT_BUILT int DfUpdateLogOcc(bfTxnDesc*, int32_t, uint64_t, uint64_t, int32_t) { return kNotInDiskStore; }
ZOZ_NOT_BUILT int DfTestBitfile(tmTxnDesc*, int32_t, uint64_t, int) { return kNotInDiskStore; }
ZOZ_NOT_BUILT int DfExistsBitfileInPool(tmTxnDesc*, int32_t, uint64_t, int32_t, int* exists) {
  *exists = 0;
  return kNotInDiskStore;
}
ZOZ_NOT_BUILT int DfIsBitfileDamaged(tmTxnDesc*, int32_t, uint64_t, int32_t, int* damaged) {
  *damaged = 0;
  return kNotInDiskStore;
}
ZOZ_NOT_BUILT int DfSetBitfileDamaged(tmTxnDesc*, int32_t, uint64_t, int32_t) { return kNotInDiskStore; }
ZOZ_NOT_BUILT int DfSetBitfileUnDamaged(tmTxnDesc*, int32_t, uint64_t, int32_t) { return kNotInDiskStore; }
ZOZ_NOT_BUILT void DfUnlockBfRoot(tmTxnDesc*) {}
ZOZ_NOT_BUILT void DfUnlockBitfile(tmTxnDesc*, int32_t, uint64_t) {}
ZOZ_NOT_BUILT void DfFreeBitfile(void* bitfile) { PK_FREE(bitfile); }
ZOZ_NOT_BUILT int DfExistsSegment(tmTxnDesc*, const char*, int32_t, int32_t, int32_t, int* exists,
                                  uint64_t* bitfileId) {
  *exists = 0;
  if (bitfileId != nullptr) *bitfileId = 0;
  return kNotInDiskStore;
}
ZOZ_NOT_BUILT int DfShowTransferStats(OutputStream*, int32_t) { return kNotInDiskStore; }
ZOZ_NOT_BUILT void DfDeletePool(const char*) {}
