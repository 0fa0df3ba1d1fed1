// Stand-in for the accounting records until they are built: no record is
// written (as with accounting off).
#include "kernel/notbuilt.h"
#include "kernel/ps.h"

ZOZ_NOT_BUILT void psAccount(const char*, const char*, const char*, int32_t, const char*, int32_t, int32_t, HiLo64,
                             int32_t, HiLo64, int32_t, HiLo64, int32_t, HiLo64, HiLo64, int32_t, int32_t, int32_t,
                             int32_t, uint8_t, int32_t, HiLo64, int32_t, HiLo64) {}
