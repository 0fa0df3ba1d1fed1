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

ZOZ_NOT_BUILT int dbMapCkpts() { return NotAvailable("The database", 4); }
ZOZ_NOT_BUILT int dbReadActlog(int) { return NotAvailable("The database", 4); }
