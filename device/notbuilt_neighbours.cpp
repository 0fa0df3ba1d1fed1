// Stand-ins for the library layer's check-out of a library volume (no such
// volume, 145) and the volume history's volumes of device classes, which
// this build does not hold yet.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "device/pvr_int.h"
#include "device/pvr_tape.h"
#include "device/pvr_platform.h"
#include "kernel/notbuilt.h"
#include "kernel/out.h"
#include "library/mm.h"

ZOZ_NOT_BUILT int MmsCheckoutVolume(tmTxnDesc*, const char*, const char*, const char*, int, int, int, int, int*,
                                    int*, void*, void*) {
  return 145;
}
// The volume history is not built: it records no volume of any class.
ZOZ_NOT_BUILT int icGetVolListForDevClass(tmTxnDesc*, char**, int, char***) { return 0; }
