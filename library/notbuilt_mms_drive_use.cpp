// Stand-ins for the drive selection of media management and the mount count
// of library volumes, until they are built: no drive is ever usable in time
// (241), so a FILE mount fails and says so; the inventory has no row to
// count in.
#include "kernel/notbuilt.h"
#include "library/mm.h"

ZOZ_NOT_BUILT int MmsAcquireDrive(pvrMountDesc*, int, int, MmsDriveDesc** drive, MmsDriveDesc*) {
  if (drive != nullptr) *drive = nullptr;
  return 241;
}
ZOZ_NOT_BUILT void MmsReleaseDrive(MmsDriveDesc*) {}
ZOZ_NOT_BUILT int MmsIncrMountCount(const char*, const char*) { return 179; }
