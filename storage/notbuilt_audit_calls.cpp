// Stand-in for the bitfile layer's audit of its tables, which the storage
// audit runs after its own: the bitfile audit is not in this build, so it
// says so and fails, and the audit ends with that failure after the storage
// tables have been audited.
#include "kernel/notbuilt.h"
#include "kernel/pk.h"
#include "storage/ss_int.h"

ZOZ_NOT_BUILT int bfAuditDB(const char* auditName, AuditControl*) {
  pkShowMsg(9999, 'D', 0, "%s: The bitfile audit is not available in this build.\n",
            auditName != nullptr ? auditName : "");
  return SS_INTERNAL;
}
