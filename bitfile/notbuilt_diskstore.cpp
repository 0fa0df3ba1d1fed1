// The disk store's side of the bitfile layer until the disk store is built;
// in the storage agent, where the disk store never starts, these answers
// stay: "not in the disk store" (1), and nothing changes.
#include "bitfile/df.h"
#include "kernel/notbuilt.h"
#include "kernel/pk.h"

namespace {
// Answers the disk store's entry points with fixed codes and cleared results, touching no table
// and taking no lock. Look-ups and retrieves report that the bitfile is not in the disk store,
// while DfCreate alone reports a pool that cannot be written. Outputs are set before the return,
// so a caller that reads them despite the code finds zeroes.
constexpr int kNotInDiskStore = 1;
constexpr int kPoolNotWritable = 22;
}

// Unlike the other calls, the answer comes from the shared install helper, so that formatting a
// database can go on.
ZOZ_NOT_BUILT int DfInstall(tmTxnDesc*) { return pkInstallNotBuilt("Disk store"); }
ZOZ_NOT_BUILT int DfUpdateLogOcc(bfTxnDesc*, int32_t, uint64_t, uint64_t, int32_t) { return kNotInDiskStore; }
ZOZ_NOT_BUILT int DfTestBitfile(tmTxnDesc*, int32_t, uint64_t, int) { return kNotInDiskStore; }
// The result pointer is written without a test, so it must not be null; the same holds for damaged
// and exists below.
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
// DfTestBitfile takes no lock here, so there is none to release.
ZOZ_NOT_BUILT void DfUnlockBfRoot(tmTxnDesc*) {}
ZOZ_NOT_BUILT void DfUnlockBitfile(tmTxnDesc*, int32_t, uint64_t) {}
// Releases just the block itself and nothing it may point to.
ZOZ_NOT_BUILT void DfFreeBitfile(void* bitfile) { PK_FREE(bitfile); }
ZOZ_NOT_BUILT int DfExistsSegment(tmTxnDesc*, const char*, int32_t, int32_t, int32_t, int* exists,
                                  uint64_t* bitfileId) {
  *exists = 0;
  // The bitfile id is optional, unlike exists.
  if (bitfileId != nullptr) *bitfileId = 0;
  return kNotInDiskStore;
}
ZOZ_NOT_BUILT int DfShowTransferStats(OutputStream*, int32_t) { return kNotInDiskStore; }
ZOZ_NOT_BUILT void DfDeletePool(const char*) {}
// The data source is never called, so no data is consumed before the refusal.
ZOZ_NOT_BUILT int DfCreate(bfTxnDesc*, int32_t, int32_t, uint64_t, int32_t, int32_t, uint64_t, SsDataSource, void*, int,
                           uint64_t* bytesStored) {
  if (bytesStored != nullptr) *bytesStored = 0;
  return kPoolNotWritable;
}
ZOZ_NOT_BUILT int DfRtrv(bfTxnDesc*, int32_t, uint64_t, const SubBitfileInfo*, int32_t, int, int, SsDataSink, void*,
                         int* retry, uint64_t* bytes) {
  if (retry != nullptr) *retry = 0;
  if (bytes != nullptr) *bytes = 0;
  return kNotInDiskStore;
}
ZOZ_NOT_BUILT int DfGetRtrvInfo(tmTxnDesc*, int32_t, const SubBitfileInfo*, int32_t, int, uint64_t* size) {
  if (size != nullptr) *size = 0;
  return kNotInDiskStore;
}
// The order buffer is left as the caller passed it; only the code tells that it holds no order.
ZOZ_NOT_BUILT int DfGetRtrvOrder(tmTxnDesc*, int32_t, const SubBitfileInfo*, int32_t, uint8_t*) {
  return kNotInDiskStore;
}
ZOZ_NOT_BUILT int DfGetLogicalAttr(tmTxnDesc*, int32_t, uint64_t, uint64_t* size, int32_t* dataFormat,
                                   uint32_t* attribute) {
  if (size != nullptr) *size = 0;
  if (dataFormat != nullptr) *dataFormat = 0;
  if (attribute != nullptr) *attribute = 0;
  return kNotInDiskStore;
}
