// Stand-in for the drive-mapping directory of SHARED libraries until the
// device layer reads this server's drive paths: no library has a path
// directory, so FILE volume names are used as the library manager gives
// them.
#include "device/pvr.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int PvrGetDriveMappingDir(pvrClassDesc*, char* out, size_t outSize) {
  if (out != nullptr && outSize > 0) out[0] = '\0';
  return 0;
}
