// Stand-ins for the drive selection of media management, until it is built:
// no drive is ever usable in time (241), so a FILE mount fails and says so.
#include "kernel/notbuilt.h"
#include "library/mm.h"

ZOZ_NOT_BUILT int MmsAcquireDrive(pvrMountDesc*, int, int, MmsDriveDesc** drive, MmsDriveDesc*) {
  if (drive != nullptr) *drive = nullptr;
  return 241;
}
ZOZ_NOT_BUILT void MmsReleaseDrive(MmsDriveDesc*) {}
