// Stand-ins for the SCSI library type's entry points that its element model
// calls and that are not built yet: the wait until a drive answers (polled
// once a second for up to 360 seconds of the program's clock, 154 when it
// never does) and the setting of a drive's library device (done, result 1).
#include "device/pvr.h"
#include "kernel/notbuilt.h"
#include "kernel/pk.h"
#include "library/scsi_int.h"

ZOZ_NOT_BUILT int ScsiWaitUntilReady(MmsDriveDesc* drive, pvrMountDesc* mountPoint) {
  PkTime start{};
  pkGetTime(&start);
  for (;;) {
    if (PvrTestReady(drive, mountPoint) != 0) return 0;
    PkTime now{};
    pkGetTime(&now);
    if (pkSubTime(&now, &start) > 360000) return 154;
    pkDelayThread(1000);
  }
}

ZOZ_NOT_BUILT int ScsiSetLibDevice(MmsDriveDesc*, int32_t* result) {
  if (result != nullptr) *result = 1;
  return 0;
}
