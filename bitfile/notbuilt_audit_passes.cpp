// Stand-ins for the audits of the disk and sequential stores' tables, which
// the bitfile audit runs after its aggregate passes: they are not in this
// build, so each says so and fails, and the storage audit ends with that
// failure after the aggregate tables have been audited.
#include "bitfile/bf.h"
#include "kernel/notbuilt.h"
#include "kernel/pk.h"

namespace {

int NotAvailable(const char* auditName, const char* what) {
  pkShowMsg(9999, 'D', 0, "%s: The audit of the %s tables is not available in this build.\n",
            auditName != nullptr ? auditName : "", what);
  return 87;
}

}  // namespace

ZOZ_NOT_BUILT int DfAuditDB(const char* auditName, AuditControl*) { return NotAvailable(auditName, "disk store's"); }
ZOZ_NOT_BUILT int AfAuditDB(const char* auditName, AuditControl*) {
  return NotAvailable(auditName, "sequential store's");
}
