// Stand-ins for the storage services that a storage agent's database-server
// session asks for, until they are built: each answers that it failed, never
// an invented value.
#include "kernel/notbuilt.h"
#include "storage/ss.h"

namespace {
constexpr int kNotAvailable = 2;
}

ZOZ_NOT_BUILT int ssNetGetStgPoolInfo(int32_t, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*,
                                      int32_t*, uint16_t*, uint16_t*) {
  return kNotAvailable;
}
ZOZ_NOT_BUILT int ssNetUpdateStgPoolInfo(int32_t, uint32_t) { return kNotAvailable; }
ZOZ_NOT_BUILT int icRefreshHistoryFiles() { return kNotAvailable; }
