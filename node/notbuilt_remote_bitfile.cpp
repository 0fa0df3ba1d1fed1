// Stand-ins for the bitfile layer's remote operations until that layer
// offers them: no remote operation can start, so every start answers 87
// (message 530 and result 1 for the client) and the other calls find no
// operation.
#include "kernel/notbuilt.h"
#include "node/remote_int.h"

namespace {
constexpr int kNotAvailable = 87;
}

ZOZ_NOT_BUILT int bfInitStoreRemote(const char*, int, const char*, int, void** handle) {
  if (handle != nullptr) *handle = nullptr;
  return kNotAvailable;
}
ZOZ_NOT_BUILT int bfInitRtrvRemote(const char*, int, int, const char*, void** handle) {
  if (handle != nullptr) *handle = nullptr;
  return kNotAvailable;
}
ZOZ_NOT_BUILT int bfDefineStoreRemote(void*, uint64_t, uint64_t, int32_t, int32_t, const node::SfExtent*, int,
                                      const char*, const char*) {
  return kNotAvailable;
}
ZOZ_NOT_BUILT int bfDefineRtrvRemote(void*, uint64_t, uint64_t, uint32_t, const char*) { return kNotAvailable; }
ZOZ_NOT_BUILT int bfStoreRemote(void*, void*, const char*, const char*, int32_t*, PackedDate*) {
  return kNotAvailable;
}
ZOZ_NOT_BUILT int bfRtrvRemote(void*, const char*, const char*, int32_t*, PackedDate*) { return kNotAvailable; }
ZOZ_NOT_BUILT void bfTerminateRemote(void*) {}
