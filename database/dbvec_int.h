// The engine's operation vectors in force, each empty slot filled with its
// answer (database/dbvec.h), for the engine's files.
#pragma once

#include "database/dbvec.h"

namespace db {

DbStorageVector Storage();
DbTableVector Tables();
DbSessionVector Sessions();
DbVolumeAdminVector VolumeAdmin();
DbInstallVector Install();
DbBackupVector Backup();

}  // namespace db
