// Stand-ins for the calls of the stand-alone utility modes into the database
// until the database engine is built. No database exists: each call that
// would start or use one says so on standard error and fails; the flush has
// nothing to do.
#include "database/db.h"
#include "database/log.h"
#include "database/lvm.h"
#include "kernel/notbuilt.h"
#include "kernel/pk.h"

namespace {

int NotAvailable(const char* what, int result) {
  pkShowMsg(9999, 'D', 0, "%s is not available in this build.\n", what);
  return result;
}

}  // namespace

ZOZ_NOT_BUILT int dbFormat() { return NotAvailable("The database", -1); }
ZOZ_NOT_BUILT int dbExtend(int, int32_t* processNumber) {
  if (processNumber != nullptr) *processNumber = 0;
  return NotAvailable("The database", -1);
}
ZOZ_NOT_BUILT void dbForceFlush() {}
// Without a database no update transaction is active.
ZOZ_NOT_BUILT int dbQuiesceUpdateTxns() { return 0; }
// Without a database no dump can be marked; there is no mark to clear. The
// answer tells the caller that the database is missing, not busy.
ZOZ_NOT_BUILT int dbIndicateDumpActive() { return NotAvailable("The database", DB_NOT_AVAILABLE); }
ZOZ_NOT_BUILT void dbIndicateDumpComplete() {}
ZOZ_NOT_BUILT int dbMapCkpts() { return NotAvailable("The database", 4); }
ZOZ_NOT_BUILT int dbReadActlog(int) { return NotAvailable("The database", 4); }
