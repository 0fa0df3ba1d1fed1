// Stand-ins for object creation until it is built: no bitfile can be
// created (result 87, an internal failure, which a client sees as a failed
// insert), no aggregate is ever open, and no remote operation runs.
#include "bitfile/bf.h"
#include "kernel/notbuilt.h"

namespace {
constexpr int kBfInternal = 87;
}

ZOZ_NOT_BUILT int bfCreate(void*, tmTxnDesc*, uint64_t, uint64_t, uint64_t, int32_t, int32_t, const char*, int,
                           BfDataSource, void*, int32_t) {
  return kBfInternal;
}
ZOZ_NOT_BUILT int bfEndObject(void*, uint64_t* size) {
  if (size != nullptr) *size = 0;
  return 0;
}
ZOZ_NOT_BUILT int bfTestEndSessRemote(void*) { return 0; }

// Ending a group of retrieves asks nothing of the bitfile layer.
void bfEndRetrieveGroup(void*) {}
