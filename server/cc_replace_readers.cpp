// The replacing readers of a refresh for policy domains, client schedules,
// administrative schedules, server definitions and server groups: the
// received definition replaces the local or earlier received one through
// its owner, in the refresh's association transaction.
#include <strings.h>

#include "contract/adm.h"
#include "contract/admstart.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "policy/pm.h"
#include "schedule/cs.h"
#include "server/cc.h"
#include "server/cc_int.h"
#include "server/defverbs.h"
#include "server/srvdef_cmds.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

namespace {

// A null verb counts as length 0, so SmGetVerbLength is never called on it.
int VerbLength(const unsigned char* verb) { return verb != nullptr ? static_cast<int>(SmGetVerbLength(verb)) : 0; }

}  // namespace

// Replaces the domain in a fixed order: read, ask whether it is managed, delete, add. A refusal
// returns 0 with refused set, so the caller must check both; 2 means failure. The transaction is
// not ended here, so after a failed add the caller decides what becomes of the deletion.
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
  // The deletion fills save, which pmAddDomain then uses for the new definition, so it has to come
  // first.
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

// Adds directly, with no managed check or deletion, and so never reports a refusal. The saved
// schedules come in by plain pointer, while SmDoDomainDef takes the address of that pointer
// because its deletion may set it.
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
  // Code 4 is not a failure here: the definition is still added, with wasActive as the deletion
  // left it.
  if (rc != 0 && rc != 4) return 2;
  if (kept) {
    TRACE(TR_CC, "The definition of administrative schedule %s is refused: the local one is active.\n", def.name);
    if (refused != nullptr) *refused = 1;
    return 0;
  }
  // The schedule keeps this server's own active state: a managed one that
  // was active here stays active, a new one arrives inactive, whatever its
  // state on the configuration manager.
  return csAddAdminSchedule(transaction, &def, wasActive) == 0 ? 0 : 2;
}

int SmDoServerDef(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor*) {
  if (refused != nullptr) *refused = 0;
  admServerObject def{};
  admReplacedServerInfo replaced{};
  // Every return after this point goes through done, so both passwords are wiped on success,
  // refusal and failure alike. A new exit must do the same.
  auto done = [&](int code) {
    pkWipe(def.password, sizeof def.password);
    pkWipe(replaced.serverPassword, sizeof replaced.serverPassword);
    return code;
  };
  if (smReadServerDef(verb, VerbLength(verb), &def) != 0) return done(2);
  // A server keeps no definition of itself: one that names this server is
  // passed over, and the rest of the profile applies.
  char own[ADM_NAME_SIZE] = "";
  admGetServerName(own);
  // The comparison ignores case, and an empty own name matches nothing. Skipping is not a refusal:
  // refused stays 0.
  if (own[0] != '\0' && strcasecmp(own, def.name) == 0) {
    TRACE(TR_CC, "The definition of server %s is not stored: it names this server.\n", def.name);
    return done(0);
  }
  int managed = 0;
  if (ccIsManagedObject(transaction, CC_KIND_SERVER, def.name, &managed) != 0) return done(2);
  int notReplaced = 0;
  // Information from the old definition is kept in replaced and handed to admAddServer, so the
  // deletion must run before the add.
  int rc = admDelServerObject(transaction, def.name, managed ? 1 : 0, nullptr, nullptr, &notReplaced, &replaced);
  if (rc != 0) return done(2);
  if (notReplaced) {
    TRACE(TR_CC, "The definition of server %s is refused: the local one may not be replaced.\n", def.name);
    if (refused != nullptr) *refused = 1;
    return done(0);
  }
  // The add is evaluated as the argument, before done runs, so the passwords are still intact
  // while it uses them.
  return done(admAddServer(transaction, &def, &replaced) == 0 ? 0 : 2);
}

int SmDoSrvGroupDef(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor*) {
  if (refused != nullptr) *refused = 0;
  SmSrvGroupDef def{};
  if (smReadSrvGroupDef(verb, VerbLength(verb), &def) != 0) return 2;
  int managed = 0;
  if (ccIsManagedObject(transaction, CC_KIND_SERVER_GROUP, def.name, &managed) != 0) return 2;
  int conflict = 0;
  // A name conflict is found by the deletion step, so a refused group never reaches the add.
  if (admDelSrvGroupObject(transaction, def.name, managed ? 1 : 0, &conflict) != 0) return 2;
  if (conflict) {
    TRACE(TR_CC, "The definition of server group %s is refused: a server has its name.\n", def.name);
    if (refused != nullptr) *refused = 1;
    return 0;
  }
  return admAddSrvGroup(transaction, def.name, def.description) == 0 ? 0 : 2;
}

// A membership is only added, without a managed check or deletion, so refused can only be 0 here
// and any failure of the add returns 2.
int SmDoSrvGroupMemberDef(tmTxnDesc* transaction, unsigned char* verb, int* refused, SessionDescriptor*) {
  if (refused != nullptr) *refused = 0;
  SmSrvGroupMemberDef def{};
  if (smReadSrvGroupMemberDef(verb, VerbLength(verb), &def) != 0) return 2;
  return admAddSrvGroupMember(transaction, def.group, def.member) == 0 ? 0 : 2;
}
