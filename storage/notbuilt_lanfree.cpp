// Stand-ins until storage services are built: no volume's pool and no
// LAN-free path is known; each answers that it is not available.
#include "kernel/notbuilt.h"
#include "storage/ss.h"

namespace {
constexpr int kNotAvailable = 2;
}

ZOZ_NOT_BUILT int ssGetVolPoolId(int32_t /*volumeId*/, int32_t* /*poolId*/) { return kNotAvailable; }
