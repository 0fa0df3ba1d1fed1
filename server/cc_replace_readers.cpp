// The replacing readers of a refresh for policy domains, client schedules
// and administrative schedules: the received definition replaces the local
// or earlier received one through its owner, in the refresh's association
// transaction.
#include "kernel/out.h"
#include "kernel/tr.h"
#include "policy/pm.h"
#include "schedule/cs.h"
#include "server/cc.h"
#include "server/cc_int.h"
#include "server/defverbs.h"
#include "session/verb.h"

namespace {

int VerbLength(const unsigned char* verb) { return verb != nullptr ? static_cast<int>(SmGetVerbLength(verb)) : 0; }

}  // namespace

int SmDoDomainDef(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor*,
                  CsSavedSchedules** schedules) {
  if (refused != nullptr) *refused = 0;
  DomainDef def{};
  if (smReadDomainDef(verb, VerbLength(verb), &def) != 0) return 2;
  int managed = 0;
  int rc = ccIsManagedObject(transaction, CC_OBJECT_DOMAIN, def.domainName, &managed);
  if (rc != 0) return 2;
  int notDeleted = 0;
  ActivationSave save{};
  rc = pmDelDomainObject(transaction, def.domainName, managed ? 1 : 0, &notDeleted, &save, schedules);
  if (rc != 0) return 2;
  if (notDeleted) {
    TRACE(TR_CC, "The definition of policy domain %s is refused: the local domain cannot be replaced.\n",
          def.domainName);
    if (refused != nullptr) *refused = 1;
    return 0;
  }
  return pmAddDomain(transaction, &def, &save) == 0 ? 0 : 2;
}

int SmDoScheduleDef(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor*,
                    CsSavedSchedules* schedules) {
  if (refused != nullptr) *refused = 0;
  ScheduleDef def{};
  if (smReadScheduleDef(verb, VerbLength(verb), &def) != 0) return 2;
  return csAddSchedule(transaction, &def, schedules) == 0 ? 0 : 2;
}

int SmDoAdminScheduleDef(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor*) {
  if (refused != nullptr) *refused = 0;
  AdminScheduleDef def{};
  if (smReadAdminScheduleDef(verb, VerbLength(verb), &def) != 0) return 2;
  int managed = 0;
  int rc = ccIsManagedObject(transaction, CC_KIND_ADMIN_SCHEDULE, def.name, &managed);
  if (rc != 0) return 2;
  int kept = 0, wasActive = 0;
  rc = csDelAdminScheduleObject(transaction, def.name, managed ? 1 : 0, &kept, &wasActive);
  if (rc != 0 && rc != 4) return 2;
  if (kept) {
    TRACE(TR_CC, "The definition of administrative schedule %s is refused: the local one is active.\n", def.name);
    if (refused != nullptr) *refused = 1;
    return 0;
  }
  return csAddAdminSchedule(transaction, &def, def.active != 0) == 0 ? 0 : 2;
}
