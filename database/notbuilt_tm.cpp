// Stand-ins for the recovery log writer, which the transaction manager
// calls, until the recovery log is built: no log is mounted.
#include "database/log.h"
#include "database/lvm.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int logWrite(int /*owner*/, const void* /*bytes*/, int /*length*/, Lsn* lsn) {
  if (lsn != nullptr) *lsn = HiLo64{0, 0};
  return 1;
}

ZOZ_NOT_BUILT void logForce(Lsn /*lsn*/) {}
