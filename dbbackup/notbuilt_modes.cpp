// Stand-in for the log mode change until it is built: the call says so on
// standard error and fails.
#include "dbbackup/ic.h"
#include "kernel/notbuilt.h"
#include "kernel/pk.h"

ZOZ_NOT_BUILT int icSetLogMode(int) {
  pkShowMsg(9999, 'D', 0, "%s is not available in this build.\n", "Database backup");
  return 1;
}
