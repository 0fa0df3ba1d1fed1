// Stand-ins for the calls of the stand-alone utility modes into storage
// services until that component is built: each call says on standard error
// that it is not available and fails.
#include <atomic>

#include "storage/ss.h"
#include "kernel/notbuilt.h"
#include "kernel/pk.h"

namespace {

int NotAvailable(const char* what, int result) {
  pkShowMsg(9999, 'D', 0, "%s is not available in this build.\n", what);
  return result;
}

}  // namespace

ZOZ_NOT_BUILT int ssAudit(const char*, int, AuditControl*) { return NotAvailable("The storage audit", 1); }
