// The backup figures that QUERY DB and the DB view show, read from the image
// copy anchor (ICV) under the database mutex.
#include "database/db_int.h"
#include "database/ic_engine_int.h"
#include "database/icbits.h"
#include "kernel/pk.h"

void icQueryBackupFigures(int32_t* changedPages, int32_t* backupType) {
  *changedPages = 0;
  *backupType = 0;
  DbVars* dbv = DbAnchor();
  IcVars* icv = IcAnchor();
  if (dbv == nullptr || icv == nullptr) return;
  pkAcquireMutex(&dbv->mutex);
  *changedPages = icv->changedPages;
  *backupType = icv->backupRunning != 0 ? icv->backupType : 0;
  pkReleaseMutex(&dbv->mutex);
}
