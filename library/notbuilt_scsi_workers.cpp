// Stand-ins for the SCSI library type's check-in workers and the optical
// type's disk information, until they are built. The workers answer that
// the operation is not available (150); the disk information cannot be
// read (4).
#include <cstring>

#include "kernel/notbuilt.h"
#include "kernel/pk.h"
#include "library/scsi_int.h"

namespace mm::scsi {

ZOZ_NOT_BUILT int AutoCheckinVolume(MmsCheckinReq*) { return MMS_RC_NOT_SUPPORTED; }
ZOZ_NOT_BUILT int EECheckinVolume(MmsCheckinReq*) { return MMS_RC_NOT_SUPPORTED; }
ZOZ_NOT_BUILT int ManualCheckinVolume(MmsCheckinReq*) { return MMS_RC_NOT_SUPPORTED; }
ZOZ_NOT_BUILT int ODskGetInfo(MmsDriveDesc*, OpticalDiskInfo*) { return SCSI_RC_MOUNT_FAILED; }
ZOZ_NOT_BUILT uint32_t ODskDefaultCapacity(int, const OpticalDiskInfo*) { return 0; }

}  // namespace mm::scsi
