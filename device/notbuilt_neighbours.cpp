// Stand-ins for the parts of the device layer's neighbours that this build
// does not hold yet: the path from a library client to a drive, and the
// library-sharing session's end. They answer as a build that has no paths
// and whose identity requests go to the device as they stand.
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

ZOZ_NOT_BUILT int PvrDeleteDrivePaths(tmTxnDesc*, const char*, const char*) { return 0; }
// The end of a library-sharing session is not known yet: a session lasts.
ZOZ_NOT_BUILT int PvrClientSessionEnded(void*) { return 0; }
