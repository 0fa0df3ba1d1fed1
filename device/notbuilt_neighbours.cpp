// Stand-in for the volume history's volumes of device classes, which this
// build does not hold yet.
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

// The volume history is not built: it records no volume of any class.
ZOZ_NOT_BUILT int icGetVolListForDevClass(tmTxnDesc*, char**, int, char***) { return 0; }
