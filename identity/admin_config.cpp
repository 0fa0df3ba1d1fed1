// Administrators received from a configuration manager: on a managed
// server the administrator held under a received name is deleted (its id,
// password-set date, lock state, last access and invalid count saved for
// the replacement) and the received definition with its authority is
// stored. Everything runs in the caller's transaction, which the caller
// rolls back on a non-zero answer or when the last-system or in-use flag
// comes back set. See identity/README.md, "Administrators received from a
// configuration manager".
#include <cstdio>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "identity/ident.h"
#include "identity/admin_int.h"
#include "identity/config_send.h"
#include "identity/node_cmd_int.h"
#include "identity/node_rec_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "schedule/cs.h"
#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"
#include "table/tb.h"

using namespace adm;

namespace {

// The name rule of every received administrator: a valid administrator
// name that is neither the console's nor NONE, so that no configuration
// manager can replace or create an administrator that checks by name treat
// specially.
bool Receivable(const char* name) {
  return admValidAdminName(name) && std::strcmp(name, kConsoleAdmin) != 0 && std::strcmp(name, "NONE") != 0;
}

int Refused(const char* name) {
  OUT_DIAG("Administrator name %.64s received from the configuration manager is not valid.~", name);
  return ADM_ADMIN_FAILURE;
}

// A changing table call's failure: 12, 11, or 14 after diagnostic `number`.
int Failed(int number, int rc, const char* table, int line) {
  if (rc == TB_DB_FULL) {
    outMsgf(131);
    return ADM_ADMIN_NO_DB;
  }
  if (rc == TB_LOG_FULL) {
    outMsgf(130);
    return ADM_ADMIN_NO_LOG;
  }
  outMsgf(number, __FILE__, line, rc, table);
  return ADM_ADMIN_FAILURE;
}

void NowBytes(unsigned char* bytes) {
  PackedDate now;
  LocalDate(&now);
  DateToBytes(now, bytes);
}

bool Ignorable(int rc) { return rc == 0 || rc == ADM_ADMIN_NOT_FOUND; }

// Inserts an authority row (id, [scope,] now, "$$CONFIG_MANAGER$$").
int InsertAuthority(TableHandle* table, const char* tableName, int32_t id, const char* scope, bool scoped,
                    const unsigned char* now) {
  ColumnVector row[kAuthColumns] = {};
  int column = 0;
  row[column++] = Int32(id);
  if (scoped) row[column++] = scope != nullptr ? Text(scope) : ColumnVector{};
  row[column++] = Bytes(now, PACKED_DATE_LENGTH);
  row[column] = Text(ADM_CONFIG_MANAGER);
  int rc = tbInsert(table, row);
  return rc == TB_OK ? 0 : Failed(102, rc, tableName, __LINE__);
}

}  // namespace

int admDelAdminObject(tmTxnDesc* transaction, const char* name, int mode, int* inUse, int* lastSystem, int* schedules,
                      AdmSavedAdmin* saved) {
  if (inUse != nullptr) *inUse = 0;
  if (lastSystem != nullptr) *lastSystem = 0;
  if (schedules != nullptr) *schedules = 0;
  if (saved != nullptr) {
    pkWipe(saved, sizeof *saved);
    saved->present = 0;
  }
  if (!Receivable(name)) return Refused(name);
  if (mode < 0 || mode > 3) {
    OUT_DIAG("Invalid object deletion mode %d.~", mode);
    return 4;
  }
  if (AdmLockAdmin(transaction, name, xLock) != 0) {
    OUT_DIAG("Unable to delete administrator--lock conflict detected.~");
    return ADM_ADMIN_LOCK_REFUSED;
  }
  TableHandle* admins = nullptr;
  if (OpenAdminTable(transaction, kAdmins, &admins) != 0) return ADM_ADMIN_FAILURE;
  ColumnVector row[ADM_ADMIN_COLUMNS];
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = FetchAdmin(admins, name, row, buffer);
  if (rc == ADM_ADMIN_NOT_FOUND) return 0;
  if (rc != 0) return rc;
  int32_t id = tbIntColumn(row[AC_ID], 0);
  if (saved != nullptr) {
    int length = 0;
    if (ReadAdminPassword(row, saved->password, &length) != 0) return ADM_ADMIN_FAILURE;
    saved->present = 1;
    saved->id = id;
    saved->passwordSet = DateOfColumn(row[AC_PWSET]);
    saved->locked = static_cast<int16_t>(tbIntColumn(row[AC_LOCKED], 0));
    saved->lastAccess = DateOfColumn(row[AC_LASTACCESS]);
    saved->invalidCount = static_cast<int16_t>(tbIntColumn(row[AC_INVALID_COUNT], 0));
  }
  if (mode >= 2 && AdminIsOpen(name)) {
    if (inUse != nullptr) *inUse = 1;
    if (mode == 2) outMsgf(3363, name);
    return 0;
  }
  rc = RevokeSystemAuthority(transaction, id);
  if (rc == ADM_ADMIN_LAST_SYSTEM && lastSystem != nullptr) {
    *lastSystem = 1;
    if (mode == 0) outMsgf(3358, name);
    else if (mode == 1) outMsgf(3360, name);
    else if (mode == 2) outMsgf(3359, name);
    return 0;
  }
  if (!Ignorable(rc) && rc != ADM_ADMIN_LAST_SYSTEM) {
    OUT_DIAG("Error %d revoking system authority for admin %s.~", rc, name);
    return rc;
  }
  const char* what = nullptr;
  if (!Ignorable(rc = RevokePolicyAuthority(transaction, id, nullptr))) what = "policy";
  else if (!Ignorable(rc = RevokeStorageAuthority(transaction, id, nullptr))) what = "storage";
  else if (!Ignorable(rc = RevokeAnalystAuthority(transaction, id))) what = "analyst";
  else if (!Ignorable(rc = RevokeOperatorAuthority(transaction, id))) what = "operator";
  else if (mode >= 2 && !Ignorable(rc = RevokeClientAdminAuthority(transaction, id, 0, 0))) what = "client";
  if (what != nullptr) {
    OUT_DIAG("Error %d revoking %s authority for admin %s.~", rc, what, name);
    return rc;
  }
  if ((rc = PutAdminPassExp(transaction, name, 0, true)) != 0) return rc;
  TRACE(TR_CC, "Deleting administrator %s in mode %d.\n", name, mode);
  ColumnVector key[ADM_ADMIN_COLUMNS] = {};
  key[AC_NAME] = Text(name);
  NoteCredentialChange(name);
  if ((rc = tbDelete(admins, key, nullptr, 0)) != TB_OK) return Failed(104, rc, kAdmins, __LINE__);
  int owns = 0;
  rc = csCheckForSchedules(transaction, name, &owns);
  if (rc == 9) {
    OUT_DIAG("Lock conflict checking schedules.~");
    return 17;
  }
  if (rc != 0) {
    OUT_DIAG("Error %d checking schedules.~", rc);
    return 4;
  }
  if (schedules != nullptr) *schedules = owns;
  if (mode == 0) {
    outMsgf(3361, name);
  } else if (mode == 2) {
    outMsgf(3362, name);
    if (owns) outMsgf(3364, name);
  }
  return 0;
}

int admAddAdmin(tmTxnDesc* transaction, const AdminDef* def, const AdmSavedAdmin* saved) {
  const char* name = def->name;
  if (strnlen(name, sizeof def->name) >= sizeof def->name || !Receivable(name)) return Refused(name);
  if (AdmLockAdmin(transaction, name, xLock) != 0) {
    OUT_DIAG("Unable to add administrator--lock conflict detected.~");
    return ADM_ADMIN_LOCK_REFUSED;
  }
  const char* const tables[] = {kAdmins, kSystemAdmins, kPolicyAdmins, kStorageAdmins, kOperatorAdmins,
                                kAnalystAdmins};
  TableHandle* handles[6] = {};
  for (int i = 0; i < 6; ++i)
    if (OpenAdminTable(transaction, tables[i], &handles[i]) != 0) return ADM_ADMIN_FAILURE;
  bool kept = saved != nullptr && saved->present;
  int32_t id = 0;
  int rc;
  if (kept) {
    id = saved->id;
  } else if ((rc = AdmAssignAdminId(&id)) != 0) {
    OUT_DIAG("Error %d assigning admin ID.~", rc);
    return rc;
  }
  TRACE(TR_CC, "Adding administrator %s.\n", name);
  PackedDate now;
  LocalDate(&now);
  unsigned char nowBytes[PACKED_DATE_LENGTH], setBytes[PACKED_DATE_LENGTH], accessBytes[PACKED_DATE_LENGTH];
  DateToBytes(now, nowBytes);
  PackedDate set = now;
  if (def->forcedReset) set = DATE_NONE;
  else if (kept && std::strncmp(def->password, saved->password, sizeof def->password) == 0) set = saved->passwordSet;
  DateToBytes(set, setBytes);
  DateToBytes(kept ? saved->lastAccess : now, accessBytes);
  ColumnVector row[ADM_ADMIN_COLUMNS] = {};
  unsigned char cipher[ADM_PASSWORD_SIZE] = {};
  row[AC_NAME] = Text(name);
  row[AC_ID] = Int32(id);
  rc = StoreAdminPassword(row, id, def->password, cipher);
  if (rc != 0) return rc;
  row[AC_PWSET] = Bytes(setBytes, PACKED_DATE_LENGTH);
  if (def->contact[0] != '\0') row[AC_CONTACT] = Text(def->contact);
  row[AC_LOCKED] = Int16(kept ? saved->locked : 0);
  row[AC_LASTACCESS] = Bytes(accessBytes, PACKED_DATE_LENGTH);
  row[AC_REGDATE] = Bytes(nowBytes, PACKED_DATE_LENGTH);
  row[AC_REGISTRAR] = Text(ADM_CONFIG_MANAGER);
  row[AC_INVALID_COUNT] = Int16(kept ? saved->invalidCount : 0);
  NoteCredentialChange(name);
  rc = tbInsert(handles[0], row);
  pkWipe(cipher, sizeof cipher);
  if (rc != TB_OK) return Failed(102, rc, kAdmins, __LINE__);

  struct Grant {
    int32_t held;
    int table;
    bool scoped;
    bool clearsClient;
  } grants[] = {{def->system, 1, false, true},
                {def->unrestrictedPolicy, 2, true, true},
                {def->unrestrictedStorage, 3, true, false},
                {def->oper, 4, false, false},
                {def->analyst, 5, false, false}};
  for (const Grant& g : grants) {
    if (!g.held) continue;
    if ((rc = InsertAuthority(handles[g.table], tables[g.table], id, nullptr, g.scoped, nowBytes)) != 0) return rc;
    if (g.clearsClient && !Ignorable(rc = RevokeClientAdminAuthority(transaction, id, 0, 0))) return rc;
  }
  if (def->passExpiration != 0) return PutAdminPassExp(transaction, name, def->passExpiration, false);
  return 0;
}

namespace {

// The administrator's id for a received restricted authority: 0 and `*id`,
// or the answer.
int ReceivingAdmin(tmTxnDesc* transaction, const char* administrator, const char* lockText, const char* table,
                   TableHandle** scoped, int32_t* id) {
  if (AdmLockAdmin(transaction, administrator, xLock) != 0) {
    OUT_DIAG("%s", lockText);
    return ADM_ADMIN_LOCK_REFUSED;
  }
  TableHandle* admins = nullptr;
  if (OpenAdminTable(transaction, kAdmins, &admins) != 0 || OpenAdminTable(transaction, table, scoped) != 0)
    return ADM_ADMIN_FAILURE;
  ColumnVector row[ADM_ADMIN_COLUMNS];
  char buffer[TB_ROW_BUFFER_SIZE];
  if (FetchAdmin(admins, administrator, row, buffer) != 0) {
    OUT_DIAG("Missing row for admin %s.~", administrator);
    return ADM_ADMIN_FAILURE;
  }
  *id = tbIntColumn(row[AC_ID], 0);
  return 0;
}

}  // namespace

namespace {

// Inserts one received restricted authority row (`scope` a domain or a
// pool): 0 and the administrator's `*id`, or the answer.
int ReceiveScoped(tmTxnDesc* transaction, const char* administrator, const char* scope, const char* lockText,
                  const char* table, const char* traceText, int32_t* id) {
  TableHandle* scoped = nullptr;
  int rc = ReceivingAdmin(transaction, administrator, lockText, table, &scoped, id);
  if (rc != 0) return rc;
  TRACE(TR_CC, traceText, administrator, scope);
  unsigned char nowBytes[PACKED_DATE_LENGTH];
  NowBytes(nowBytes);
  return InsertAuthority(scoped, table, *id, scope, true, nowBytes);
}

}  // namespace

int admAddPolicyAuth(tmTxnDesc* transaction, const char* administrator, const char* domain) {
  int32_t id = 0;
  int rc = ReceiveScoped(transaction, administrator, domain,
                         "Unable to add restricted policy authority--lock conflict detected.~", kPolicyAdmins,
                         "Adding restricted policy authority for administrator %s (%s).\n", &id);
  if (rc != 0) return rc;
  // The client authority over the domain's nodes is covered by the new row.
  slist nodes = nullptr;
  const char* domains[] = {domain, nullptr};
  if (admMatchDomainNodes(transaction, "*", domains, &nodes) != 0) return 4;
  int answer = 0;
  for (int i = 0; nodes != nullptr && nodes[i] != nullptr && answer == 0; ++i) {
    int32_t nodeId = 0;
    if (admGetNodeIdForNodeName(transaction, nodes[i], &nodeId) != 0 || nodeId == 0) {
      OUT_DIAG("Could not access information for node %s.~", nodes[i]);
      continue;
    }
    for (int owner = 0; owner <= 1 && answer == 0; ++owner) {
      rc = RevokeClientAdminAuthority(transaction, id, nodeId, owner);
      if (Ignorable(rc)) continue;
      if (rc == ADM_ADMIN_LOCK_REFUSED) answer = 17;
      else if (rc == ADM_ADMIN_NO_LOG) answer = (outMsgf(130), 6);
      else if (rc == ADM_ADMIN_NO_DB) answer = (outMsgf(131), 7);
      else {
        OUT_DIAG("Could not revoke access information for node %s, rc=%d", nodes[i], rc);
        answer = 4;
      }
    }
  }
  if (nodes != nullptr) PK_FREE(nodes);
  return answer;
}

int admAddStorageAuth(tmTxnDesc* transaction, const char* administrator, const char* pool) {
  int32_t id = 0;
  return ReceiveScoped(transaction, administrator, pool,
                       "Unable to add restricted storage authority--lock conflict detected.~", kStorageAdmins,
                       "Adding restricted storage authority for administrator %s (%s).\n", &id);
}

// ---------------------------------------------------------------------------
// Sending (a configuration manager)
// ---------------------------------------------------------------------------

namespace {

// The definition carries a clear password: only a session whose verbs are
// protected by a session key may take it.
bool HoldsSessionKey(const SessionDescriptor* session) {
  if (session == nullptr) return false;
  if (session->hasSessionKey) return true;
  return session->servSess != nullptr && session->servSess->keyValid;
}

// Sends every restricted row of `id` in `table` with `send`.
int SendScoped(SessionDescriptor* session, TableHandle* table, const char* tableName, int32_t id, const char* name,
               int (*send)(SessionDescriptor*, const char*, const char*), const char* traceText,
               const char* failureText) {
  ColumnVector bound[1] = {Int32(id)};
  if (tbSearchBounds(table, bound, 1, 0, bound, 1, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, tableName);
    return 14;
  }
  ColumnVector row[kAuthColumns];
  char buffer[TB_ROW_BUFFER_SIZE];
  while (tbFetchNext(table, row, buffer, sizeof buffer) == TB_OK) {
    if (IsNull(row[1])) continue;
    std::string scope = ColumnText(row[1]);
    TRACE(TR_CC, traceText, name, scope.c_str());
    if (send(session, name, scope.c_str()) != 0) {
      OUT_DIAG(failureText, name);
      return 14;
    }
  }
  return 0;
}

}  // namespace

int admSendAdminObject(const char* name, SessionDescriptor* session) {
  if (!HoldsSessionKey(session)) {
    OUT_DIAG("Administrator %s is not sent: the session to the managed server has no session key.~", name);
    return 14;
  }
  tmTxnDesc* transaction = nullptr;
  if (tmBegin(&transaction) != 0) {
    OUT_DIAG("Error beginning transaction.~");
    return 13;
  }
  AdminDef def{};
  auto done = [&](int rc) {
    pkWipe(&def, sizeof def);
    tmAbort(transaction);
    return rc;
  };
  if (AdmLockAdmin(transaction, name, sLock) != 0) {
    OUT_DIAG("Unable to send administrator %s to managed server--lock conflict detected.~", name);
    return done(10);
  }
  const char* const tables[] = {kAdmins, kSystemAdmins, kPolicyAdmins, kStorageAdmins, kAnalystAdmins,
                                kOperatorAdmins, kExtAttrs};
  TableHandle* h[7] = {};
  for (int i = 0; i < 7; ++i)
    if (OpenAdminTable(transaction, tables[i], &h[i]) != 0) return done(14);
  ColumnVector row[ADM_ADMIN_COLUMNS];
  char buffer[TB_ROW_BUFFER_SIZE];
  if (FetchAdmin(h[0], name, row, buffer) != 0) {
    OUT_DIAG("Administrator %s not found.~", name);
    return done(14);
  }
  int32_t id = tbIntColumn(row[AC_ID], 0);
  std::snprintf(def.name, sizeof def.name, "%s", name);
  int length = 0;
  if (ReadAdminPassword(row, def.password, &length) != 0) return done(14);
  tbTextColumn(row[AC_CONTACT], def.contact, sizeof def.contact);
  def.locked = static_cast<int16_t>(tbIntColumn(row[AC_LOCKED], 0));
  def.forcedReset = CmdIsZeroDate(DateOfColumn(row[AC_PWSET])) ? 1 : 0;
  ColumnVector auth[kAuthColumns] = {};
  char authBuffer[TB_ROW_BUFFER_SIZE];
  auth[0] = Int32(id);
  bool restrictedPolicy = false;
  bool restrictedStorage = false;
  if (tbAbbrev(h[1], auth, 1, authBuffer, sizeof authBuffer) == TB_OK) {
    def.system = 1;
  } else {
    struct Scoped {
      TableHandle* table;
      int32_t* unrestricted;
      bool* restricted;
    } scoped[] = {{h[2], &def.unrestrictedPolicy, &restrictedPolicy}, {h[3], &def.unrestrictedStorage, &restrictedStorage}};
    for (const Scoped& s : scoped) {
      for (ColumnVector& c : auth) c = ColumnVector{};
      auth[0] = Int32(id);
      if (tbAbbrev(s.table, auth, 1, authBuffer, sizeof authBuffer) != TB_OK) continue;
      if (IsNull(auth[1])) *s.unrestricted = 1;
      else *s.restricted = true;
    }
    for (int i : {4, 5}) {
      for (ColumnVector& c : auth) c = ColumnVector{};
      auth[0] = Int32(id);
      if (tbAbbrev(h[i], auth, 1, authBuffer, sizeof authBuffer) == TB_OK) (i == 4 ? def.analyst : def.oper) = 1;
    }
  }
  ColumnVector ext[ADM_EXT_ATTR_COLUMNS];
  char extBuffer[TB_ROW_BUFFER_SIZE];
  if (ReadExtAttr(h[6], ADM_EXT_ADMIN_PASSEXP, name, ext, extBuffer)) def.passExpiration = tbIntColumn(ext[2], 0);
  TRACE(TR_CC, "Sending information for administrator %s.\n", name);
  if (smSendAdminDef(session, &def) != 0) {
    OUT_DIAG("Error sending information for administrator %s to managed server.~", name);
    return done(14);
  }
  if (restrictedPolicy &&
      SendScoped(session, h[2], kPolicyAdmins, id, name, smSendAdminPolicyAuth,
                 "Sending restricted policy information for administrator %s (%s).\n",
                 "Error sending restricted policy information for administrator %s to managed server.~") != 0)
    return done(14);
  if (restrictedStorage &&
      SendScoped(session, h[3], kStorageAdmins, id, name, smSendAdminStorageAuth,
                 "Sending restricted storage information for administrator %s (%s).\n",
                 "Error sending restricted storage information for administrator %s to managed server.~") != 0)
    return done(14);
  return done(0);
}
