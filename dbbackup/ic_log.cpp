// The log position that database backup keeps from truncation.
#include "database/log.h"
#include "dbbackup/ic.h"

void icDumpTailLsn(Lsn* lsn) {
  // A running backup would hold the log at the oldest position it still
  // reads; without one nothing below the head is needed.
  *lsn = logHeadLsn();
}
