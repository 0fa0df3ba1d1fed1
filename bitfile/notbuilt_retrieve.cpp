// Stand-ins until bitfile services are built: no bitfile session opens and
// no retrieve order is known; each answers that it is not available.
#include "bitfile/bf.h"
#include "bitfile/bf_int.h"
#include "kernel/notbuilt.h"

namespace {
constexpr int kNotAvailable = 2;
}

// A test's backup-set stream (bfSetObjSetVector) may open its own sessions.
ZOZ_NOT_BUILT int bfBeginSession(int type, void** session) {
  if (session != nullptr) *session = nullptr;
  if (bf::ObjSetVector().beginSession != nullptr) return bf::ObjSetVector().beginSession(type, session);
  return kNotAvailable;
}
ZOZ_NOT_BUILT void bfEndSession(void* session) {
  if (session != nullptr && bf::ObjSetVector().endSession != nullptr) bf::ObjSetVector().endSession(session);
}
ZOZ_NOT_BUILT int bfSetAggregateSize(void* /*session*/, HiLo64 /*size*/) { return kNotAvailable; }
ZOZ_NOT_BUILT int bfSetKeepMP(void* /*session*/, int /*keep*/) { return kNotAvailable; }
ZOZ_NOT_BUILT int bfRegisterEventFunc(void* /*session*/, void (*)(void*, int, void*), void* /*owner*/) {
  return kNotAvailable;
}
// 1: no stored data that the layer can place (nothing is stored by it yet).
ZOZ_NOT_BUILT int bfGetRtrvOrder(void* /*session*/, uint32_t, uint32_t, int32_t* /*firstVolumeId*/) { return 1; }
