// Declarations shared by the files of database backup and the volume
// history.
#pragma once

#include "dbbackup/ic.h"

namespace ic {

// The functions a test installed for the backup-set entries (null: none).
IcAddObjectSetVolumeFunc AddObjectSetVolumeSeam();
IcGetObjectSetVolsFunc GetObjectSetVolsSeam();

}  // namespace ic
