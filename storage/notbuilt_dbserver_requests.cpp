// Stand-in for the volume history's rewrite of its files, which a storage
// agent's database-server session asks for: it answers that it failed.
#include "kernel/notbuilt.h"
#include "storage/ss.h"

namespace {
constexpr int kNotAvailable = 2;
}

ZOZ_NOT_BUILT int icRefreshHistoryFiles() { return kNotAvailable; }
