// Stand-ins for the recovery log writer and the volume manager's restart
// records, which the transaction manager calls, until the database engine is
// built: no log is mounted and the volume manager is not started.
#include "database/log.h"
#include "database/lvm.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int logWrite(int /*owner*/, const void* /*bytes*/, int /*length*/, Lsn* lsn) {
  if (lsn != nullptr) *lsn = HiLo64{0, 0};
  return 1;
}

ZOZ_NOT_BUILT void logForce(Lsn /*lsn*/) {}

ZOZ_NOT_BUILT int lvmWriteRestartRecord(int /*slot*/, const void* /*buffer*/, int /*length*/) { return 1; }
