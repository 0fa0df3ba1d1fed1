// Stand-in for the server definitions until they are built: the
// SETSTORAGESERVER mode cannot define the database server and fails.
#include "kernel/notbuilt.h"
#include "kernel/pk.h"
#include "session/sm.h"

ZOZ_NOT_BUILT int admSetStorageServer(const char*, int) {
  pkShowMsg(9999, 'D', 0, "The SETSTORAGESERVER mode is not available in this build.\n");
  return 1;
}
