// Stand-ins for the SCSI library type's check-in workers, until they are
// built: they answer that the operation is not available (150).
#include <cstring>

#include "kernel/notbuilt.h"
#include "kernel/pk.h"
#include "library/scsi_int.h"

namespace mm::scsi {

ZOZ_NOT_BUILT int AutoCheckinVolume(MmsCheckinReq*) { return MMS_RC_NOT_SUPPORTED; }
ZOZ_NOT_BUILT int EECheckinVolume(MmsCheckinReq*) { return MMS_RC_NOT_SUPPORTED; }
ZOZ_NOT_BUILT int ManualCheckinVolume(MmsCheckinReq*) { return MMS_RC_NOT_SUPPORTED; }

}  // namespace mm::scsi
