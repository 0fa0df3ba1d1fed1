// The administrator commands of the server role: REGISTER, UPDATE, REMOVE,
// RENAME, LOCK and UNLOCK ADMIN (also under the object word USERID), and the
// removal of a node's own administrator. The rows are those of identity/
// admin_records.cpp and identity/authority_rows.cpp; see identity/README.md,
// "Administrators".
#include <cstdio>
#include <cstring>

#include "contract/adm.h"
#include "identity/ident.h"
#include "identity/admin_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "schedule/cs.h"
#include "server/cc.h"
#include "table/tb.h"

using namespace adm;

namespace {

constexpr int kPassExpMax = 9999;

OutputStream* Out(admCmdDesc* c) { return c->outputStream; }

int NotAuthorized(admCmdDesc* c, int rc) {
  if (rc == ADM_AUTH_REFUSED) {
    outTextf(Out(c), 2035, c->commandName, c->adminName);
    return RC_NOAUTH;
  }
  outTextf(Out(c), 2032, c->commandName);
  return RC_ERROR;
}

int RequireSystem(admCmdDesc* c) {
  int rc = admAuthSystem(c->transaction, c->adminName);
  return rc == ADM_AUTH_OK ? RC_OK : NotAuthorized(c, rc);
}

// Exactly `wanted` positional tokens (or between `least` and `most`), no
// keyword unless `keywords`: RC_OK or the refusal.
int CheckOperands(admCmdDesc* c, int least, int most, bool keywords) {
  int positional = c->positionalCount;
  if (positional < least) {
    outTextf(Out(c), 2022, c->commandName);
    return RC_SYNTAX;
  }
  if (positional > most) {
    outTextf(Out(c), 2023, c->commandName, c->tokens[most]);
    return RC_SYNTAX;
  }
  for (int i = c->firstKeyword; i < c->tokenCount; ++i) {
    if (c->values[i] == nullptr) {
      outTextf(Out(c), 2023, c->commandName, c->tokens[i]);
      return RC_SYNTAX;
    }
    if (!keywords) {
      outTextf(Out(c), 2020, c->commandName, c->tokens[i]);
      return RC_SYNTAX;
    }
  }
  return RC_OK;
}

// The name rule: upper-cased in place, 1 to 64 characters of the
// administrator alphabet, and never the console administrator.
int CheckName(admCmdDesc* c, char* name) {
  StrUpper(name);
  if (!admValidAdminName(name)) {
    outTextf(Out(c), 2154, c->commandName, name);
    return RC_SYNTAX;
  }
  if (std::strcmp(name, kConsoleAdmin) == 0) {
    outTextf(Out(c), 2163, c->commandName, kConsoleAdmin);
    return RC_SYNTAX;
  }
  return RC_OK;
}

// The password rule: upper-cased in place, at most 64 characters and valid.
int CheckPassword(admCmdDesc* c, char* password) {
  StrUpper(password);
  if (strnlen(password, ADM_PASSWORD_SIZE) >= static_cast<size_t>(ADM_PASSWORD_SIZE) ||
      !AdmIsValidPassword(password)) {
    outTextf(Out(c), 2144, c->commandName, ADM_PASSWORD_MASK);
    return RC_SYNTAX;
  }
  return RC_OK;
}

struct AdminKeywords {
  const char* contact = nullptr;  // given (may be empty)
  int forceReset = 0;             // 1 YES
  bool forceGiven = false;
  int32_t passExp = 0;            // 0 not given; -1 never; else days
  bool passExpGiven = false;
};

int ParseKeywords(admCmdDesc* c, AdminKeywords* k) {
  for (int i = c->firstKeyword; i < c->tokenCount; ++i) {
    char *key = nullptr, *value = nullptr;
    if (int rc = KeywordAt(c, i, &key, &value); rc != RC_OK) return rc;
    if (Abbrev(key, "CONTACT", 3)) {
      if (std::strlen(value) > static_cast<size_t>(ADM_CONTACT_MAX)) {
        outTextf(Out(c), 2145, c->commandName, ADM_CONTACT_MAX);
        return RC_SYNTAX;
      }
      k->contact = value;
    } else if (Abbrev(key, "FORCEPWRESET", 6)) {
      StrUpper(value);
      if (Abbrev(value, "YES", 1)) k->forceReset = 1;
      else if (Abbrev(value, "NO", 1)) k->forceReset = 0;
      else {
        outTextf(Out(c), 2020, c->commandName, value);
        return RC_SYNTAX;
      }
      k->forceGiven = true;
    } else if (Abbrev(key, "PASSEXP", 5)) {
      size_t n = std::strlen(value);
      int32_t days = 0;
      bool ok = n >= 1 && n <= 4;
      for (size_t j = 0; ok && j < n; ++j) {
        if (value[j] < '0' || value[j] > '9') ok = false;
        else days = days * 10 + (value[j] - '0');
      }
      // A leading zero is not a period of this form ("00001").
      if (ok && n > 1 && value[0] == '0') ok = false;
      if (!ok || days > kPassExpMax) {
        outTextf(Out(c), 2141, c->commandName, value);
        return RC_SYNTAX;
      }
      k->passExp = days == 0 ? -1 : days;
      k->passExpGiven = true;
    } else {
      outTextf(Out(c), 2020, c->commandName, key);
      return RC_SYNTAX;
    }
  }
  return RC_OK;
}

// ccChangeObject for an administrator: RC_OK (and *inProfile) or the
// refusal; `managed` is the message for a managed administrator (0: a
// managed one may go on).
int ChangeHook(admCmdDesc* c, const char* name, int action, int managed, int* inProfile) {
  int flag = 0;
  int rc = ccChangeObject(c->transaction, name, CC_OBJECT_ADMIN, action, &flag);
  if (inProfile != nullptr) *inProfile = flag;
  switch (rc) {
    case 0: return RC_OK;
    case CC_CHANGE_NO_LOG: outTextf(Out(c), 2027, c->commandName); return RC_NOLOG;
    case CC_CHANGE_NO_DB: outTextf(Out(c), 2028, c->commandName); return RC_NODB;
    case CC_CHANGE_LOCK_REFUSED: outTextf(Out(c), 2033, c->commandName); return RC_NOLOCK;
    case CC_CHANGE_MANAGED:
      if (managed == 0) return RC_OK;
      outTextf(Out(c), managed, c->commandName, name);
      return RC_INUSE;
    default: outTextf(Out(c), 2032, c->commandName); return RC_ERROR;
  }
}

int LockOrRefuse(admCmdDesc* c, const char* name) {
  if (AdmLockAdmin(c->transaction, name, xLock) == 0) return RC_OK;
  outTextf(Out(c), 2033, c->commandName);
  return RC_NOLOCK;
}

// Locks the name, opens "Administrators" and fetches the row.
int TakeAdmin(admCmdDesc* c, const char* name, TableHandle** admins, ColumnVector* row, char* buffer,
              int openFailure) {
  int rc = LockOrRefuse(c, name);
  if (rc != RC_OK) return rc;
  if (OpenAdminTable(c->transaction, kAdmins, admins) != 0) {
    outTextf(Out(c), 2032, c->commandName);
    return openFailure;
  }
  rc = FetchAdmin(*admins, name, row, buffer);
  if (rc == 0) return RC_OK;
  return ServiceOutcome(c, rc, name);
}

// Replaces the row by name (delete, insert).
int Rewrite(admCmdDesc* c, TableHandle* admins, const char* oldName, ColumnVector* row) {
  ColumnVector key[ADM_ADMIN_COLUMNS] = {};
  key[AC_NAME] = Text(oldName);
  char scratch[TB_ROW_BUFFER_SIZE];
  int rc = tbDelete(admins, key, scratch, sizeof scratch);
  if (rc != TB_OK) return TableOutcome(c, rc, 104, kAdmins, __LINE__);
  rc = tbInsert(admins, row);
  if (rc != TB_OK) return TableOutcome(c, rc, 102, kAdmins, __LINE__);
  return RC_OK;
}

}  // namespace

// ===========================================================================
// Outcomes shared with the authority commands
// ===========================================================================

int adm::ServiceOutcome(admCmdDesc* c, int rc, const char* name) {
  switch (rc) {
    case 0: return RC_OK;
    case ADM_ADMIN_NOT_FOUND: outTextf(Out(c), 2148, c->commandName, name); return RC_NOTFOUND;
    case ADM_ADMIN_LOCK_REFUSED: outTextf(Out(c), 2033, c->commandName); return RC_NOLOCK;
    case ADM_ADMIN_NO_LOG: outTextf(Out(c), 2027, c->commandName); return RC_NOLOG;
    case ADM_ADMIN_NO_DB: outTextf(Out(c), 2028, c->commandName); return RC_NODB;
    default: outTextf(Out(c), 2032, c->commandName); return RC_ERROR;
  }
}

int adm::KeywordAt(admCmdDesc* c, int i, char** key, char** value) {
  *key = StrUpper(c->tokens[i]);
  *value = c->values[i];
  if (*value != nullptr) return RC_OK;
  outTextf(Out(c), 2020, c->commandName, *key);
  return RC_SYNTAX;
}

int adm::OwnedSchedules(admCmdDesc* c, const char* name, int* owns) {
  int rc = csCheckForSchedules(c->transaction, name, owns);
  if (rc == 9) {
    outTextf(Out(c), 2033, c->commandName);
    return RC_NOLOCK;
  }
  if (rc != 0) {
    outTextf(Out(c), 2032, c->commandName);
    return RC_ERROR;
  }
  return RC_OK;
}

int adm::TableOutcome(admCmdDesc* c, int rc, int diagnostic, const char* table, int line) {
  if (rc == TB_DB_FULL) {
    outTextf(Out(c), 2028, c->commandName);
    return RC_NODB;
  }
  if (rc == TB_LOG_FULL) {
    outTextf(Out(c), 2027, c->commandName);
    return RC_NOLOG;
  }
  if (diagnostic == 105) outMsgf(105, __FILE__, line, table);
  else outMsgf(diagnostic, __FILE__, line, rc, table);
  outTextf(Out(c), 2032, c->commandName);
  return RC_ERROR;
}

// ===========================================================================
// REGISTER ADMIN
// ===========================================================================

int AdmRegisterAdmin(admCmdDesc* c) {
  int rc = RequireSystem(c);
  if (rc == RC_OK) rc = CheckOperands(c, 4, 4, true);
  if (rc != RC_OK) return rc;
  char* name = c->tokens[2];
  rc = CheckName(c, name);
  if (rc != RC_OK) return rc;
  if (std::strcmp(name, "NONE") == 0) {
    outTextf(Out(c), 2154, c->commandName, name);
    return RC_SYNTAX;
  }
  rc = ChangeHook(c, name, 2, 0, nullptr);
  if (rc != RC_OK) return rc;
  char* password = c->tokens[3];
  rc = CheckPassword(c, password);
  if (rc != RC_OK) return rc;
  AdminKeywords k;
  rc = ParseKeywords(c, &k);
  if (rc != RC_OK) return rc;
  rc = admAddAdministrator(c->transaction, name, password, k.contact, 0, c->adminName, k.forceReset, k.passExp);
  pkWipe(password, std::strlen(password));
  if (rc == 0) {
    outTextf(Out(c), 2068, name);
    return RC_OK;
  }
  if (rc == ADM_ADMIN_EXISTS) {
    outTextf(Out(c), 2149, c->commandName, name);
    return RC_EXISTS;
  }
  return ServiceOutcome(c, rc, name);
}

// ===========================================================================
// UPDATE ADMIN
// ===========================================================================

int AdmUpdateAdmin(admCmdDesc* c) {
  int rc = CheckOperands(c, 3, 4, true);
  if (rc != RC_OK) return rc;
  char* name = StrUpper(c->tokens[2]);
  if (std::strcmp(name, c->adminName) != 0) {
    rc = RequireSystem(c);
    if (rc != RC_OK) return rc;
  }
  rc = CheckName(c, name);
  if (rc == RC_OK) rc = ChangeHook(c, name, 1, 3218, nullptr);
  if (rc != RC_OK) return rc;
  char* password = c->positionalCount > 3 ? c->tokens[3] : nullptr;
  if (password != nullptr) {
    rc = CheckPassword(c, password);
    if (rc != RC_OK) return rc;
  }
  auto wipe = [&] {
    if (password != nullptr) pkWipe(password, std::strlen(password));
  };
  AdminKeywords k;
  rc = ParseKeywords(c, &k);
  if (rc == RC_OK && password == nullptr && k.contact == nullptr && !k.passExpGiven && k.forceReset == 0) {
    outTextf(Out(c), 2031, c->commandName);
    rc = RC_SYNTAX;
  }
  if (rc != RC_OK) {
    wipe();
    return rc;
  }
  TableHandle* admins = nullptr;
  ColumnVector row[ADM_ADMIN_COLUMNS];
  char buffer[TB_ROW_BUFFER_SIZE];
  rc = TakeAdmin(c, name, &admins, row, buffer, RC_ERROR);
  if (rc == RC_OK && k.passExpGiven) {
    TableHandle* ext = nullptr;
    if (OpenAdminTable(c->transaction, kExtAttrs, &ext) != 0) rc = RC_NOTAVAILABLE;
  }
  if (rc != RC_OK) {
    wipe();
    return rc;
  }
  PackedDate now;
  LocalDate(&now);
  unsigned char nowBytes[PACKED_DATE_LENGTH], zero[PACKED_DATE_LENGTH];
  DateToBytes(now, nowBytes);
  DateToBytes(DATE_NONE, zero);
  unsigned char cipher[ADM_PASSWORD_SIZE] = {};
  if (password != nullptr) {
    NoteCredentialChange(name);
    int stored = StoreAdminPassword(row, tbIntColumn(row[AC_ID], 0), password, cipher);
    wipe();
    if (stored != 0) return RC_NOTAVAILABLE;
    row[AC_PWSET] = Bytes(k.forceReset ? zero : nowBytes, PACKED_DATE_LENGTH);
    row[AC_INVALID_COUNT] = Int16(0);
  } else if (k.forceReset) {
    row[AC_PWSET] = Bytes(zero, PACKED_DATE_LENGTH);
  }
  if (k.contact != nullptr) row[AC_CONTACT] = k.contact[0] != '\0' ? Text(k.contact) : ColumnVector{};
  rc = Rewrite(c, admins, name, row);
  pkWipe(cipher, sizeof cipher);
  if (rc != RC_OK) return rc;
  if (k.passExpGiven) {
    int put = PutAdminPassExp(c->transaction, name, k.passExp, true);
    if (put == ADM_ADMIN_NO_DB) {
      outTextf(Out(c), 2028, c->commandName);
      return RC_NODB;
    }
    if (put == ADM_ADMIN_NO_LOG) {
      outTextf(Out(c), 2027, c->commandName);
      return RC_NOLOG;
    }
    if (put != 0) return RC_NOTAVAILABLE;
  }
  outTextf(Out(c), 2071, name);
  return RC_OK;
}

// ===========================================================================
// REMOVE ADMIN
// ===========================================================================

int AdmRemoveAdmin(admCmdDesc* c) {
  int rc = RequireSystem(c);
  if (rc == RC_OK) rc = CheckOperands(c, 3, 3, false);
  if (rc != RC_OK) return rc;
  char* name = c->tokens[2];
  rc = CheckName(c, name);
  int inProfile = 0;
  if (rc == RC_OK) rc = ChangeHook(c, name, 0, 3217, &inProfile);
  if (rc != RC_OK) return rc;
  int owns = 0;
  if ((rc = OwnedSchedules(c, name, &owns)) != RC_OK) return rc;
  if (c->prompt) {
    if (inProfile) outPromptf(Out(c), 3010);
    if (owns) outPromptf(Out(c), 2235, name);
    return RC_PROMPTED;
  }
  rc = admDeleteAdministrator(c->transaction, name);
  switch (rc) {
    case 0:
      outTextf(Out(c), 2069, name);
      if (owns) outTextf(Out(c), 2236, name);
      return RC_OK;
    case ADM_ADMIN_LAST_SYSTEM: outTextf(Out(c), 2164, c->commandName, name); return RC_INUSE;
    case ADM_ADMIN_IN_USE: outTextf(Out(c), 2151, c->commandName, name); return RC_INUSE;
    default: return ServiceOutcome(c, rc, name);
  }
}

// ===========================================================================
// RENAME ADMIN
// ===========================================================================

int AdmRenameAdmin(admCmdDesc* c) {
  int rc = RequireSystem(c);
  if (rc == RC_OK) rc = CheckOperands(c, 4, 4, false);
  if (rc != RC_OK) return rc;
  char* oldName = StrUpper(c->tokens[2]);
  char* newName = StrUpper(c->tokens[3]);
  int inProfile = 0;
  rc = ChangeHook(c, oldName, 3, 3219, &inProfile);
  if (rc != RC_OK) return rc;
  if (inProfile) {
    outTextf(Out(c), 3238, c->commandName, oldName);
    return RC_INUSE;
  }
  if (std::strcmp(oldName, kConsoleAdmin) == 0) {
    outTextf(Out(c), 2163, c->commandName, kConsoleAdmin);
    return RC_SYNTAX;
  }
  rc = CheckName(c, newName);
  if (rc == RC_OK) rc = LockOrRefuse(c, oldName);
  if (rc == RC_OK) rc = LockOrRefuse(c, newName);
  if (rc != RC_OK) return rc;
  if (AdminIsOpen(oldName)) {
    outTextf(Out(c), 2151, c->commandName, oldName);
    return RC_INUSE;
  }
  TableHandle* admins = nullptr;
  if (OpenAdminTable(c->transaction, kAdmins, &admins) != 0) {
    outTextf(Out(c), 2032, c->commandName);
    return RC_ERROR;
  }
  ColumnVector row[ADM_ADMIN_COLUMNS], other[ADM_ADMIN_COLUMNS];
  char buffer[TB_ROW_BUFFER_SIZE], otherBuffer[TB_ROW_BUFFER_SIZE];
  rc = FetchAdmin(admins, oldName, row, buffer);
  if (rc != 0) return ServiceOutcome(c, rc, oldName);
  rc = FetchAdmin(admins, newName, other, otherBuffer);
  if (rc == 0) {
    outTextf(Out(c), 2149, c->commandName, newName);
    return RC_EXISTS;
  }
  if (rc != ADM_ADMIN_NOT_FOUND) return ServiceOutcome(c, rc, newName);
  row[AC_NAME] = Text(newName);
  NoteCredentialChange(oldName);
  NoteCredentialChange(newName);
  rc = Rewrite(c, admins, oldName, row);
  if (rc != RC_OK) return rc;
  TableHandle* ext = nullptr;
  if (OpenAdminTable(c->transaction, kExtAttrs, &ext) != 0) {
    outTextf(Out(c), 2032, c->commandName);
    return RC_ERROR;
  }
  ColumnVector attr[ADM_EXT_ATTR_COLUMNS] = {};
  attr[0] = Int32(ADM_EXT_ADMIN_PASSEXP);
  attr[1] = Text(oldName);
  char attrBuffer[TB_ROW_BUFFER_SIZE];
  rc = tbDelete(ext, attr, attrBuffer, sizeof attrBuffer);
  if (rc == TB_OK) {
    attr[1] = Text(newName);
    rc = tbInsert(ext, attr);
    if (rc != TB_OK) return TableOutcome(c, rc, 102, kExtAttrs, __LINE__);
  } else if (rc != TB_NOT_FOUND) {
    return TableOutcome(c, rc, 104, kExtAttrs, __LINE__);
  }
  outTextf(Out(c), 2070, oldName, newName);
  return RC_OK;
}

// ===========================================================================
// LOCK and UNLOCK ADMIN
// ===========================================================================

int AdmCmdLockAdmin(admCmdDesc* c) {
  int rc = RequireSystem(c);
  if (rc == RC_OK) rc = CheckOperands(c, 3, 3, false);
  if (rc != RC_OK) return rc;
  char* name = c->tokens[2];
  rc = CheckName(c, name);
  if (rc == RC_OK) rc = LockOrRefuse(c, name);
  if (rc != RC_OK) return rc;
  if (AdminIsOpen(name)) {
    outTextf(Out(c), 2151, c->commandName, name);
    return RC_INUSE;
  }
  TableHandle* admins = nullptr;
  ColumnVector row[ADM_ADMIN_COLUMNS];
  char buffer[TB_ROW_BUFFER_SIZE];
  rc = TakeAdmin(c, name, &admins, row, buffer, RC_NOTAVAILABLE);
  if (rc != RC_OK) return rc;
  if (tbIntColumn(row[AC_LOCKED], 0) == 1) {
    outTextf(Out(c), 2073, name);
    return RC_OK;
  }
  row[AC_LOCKED] = Int16(1);
  rc = tbUpdate(admins, row, AC_LOCKED);
  if (rc != TB_OK) return TableOutcome(c, rc, 103, kAdmins, __LINE__);
  outTextf(Out(c), 2072, name);
  return RC_OK;
}

int AdmUnlockAdmin(admCmdDesc* c) {
  int rc = RequireSystem(c);
  if (rc == RC_OK) rc = CheckOperands(c, 3, 3, false);
  if (rc != RC_OK) return rc;
  char* name = c->tokens[2];
  rc = CheckName(c, name);
  if (rc != RC_OK) return rc;
  TableHandle* admins = nullptr;
  ColumnVector row[ADM_ADMIN_COLUMNS];
  char buffer[TB_ROW_BUFFER_SIZE];
  rc = TakeAdmin(c, name, &admins, row, buffer, RC_NOTAVAILABLE);
  if (rc != RC_OK) return rc;
  if (tbIntColumn(row[AC_LOCKED], 0) == 0) {
    outTextf(Out(c), 2075, name);
    return RC_OK;
  }
  row[AC_LOCKED] = Int16(0);
  row[AC_INVALID_COUNT] = Int16(0);
  rc = Rewrite(c, admins, name, row);
  if (rc != RC_OK) return rc;
  outTextf(Out(c), 2074, name);
  return RC_OK;
}

// ===========================================================================
// A node's own administrator
// ===========================================================================

int AdmRemoveUseridForNode(tmTxnDesc* transaction, const char* name, int32_t nodeId) {
  if (name == nullptr) return ADM_ADMIN_NOT_FOUND;
  if (AdmLockAdmin(transaction, name, xLock) != 0) {
    outMsgf(2033, "");
    return ADM_ADMIN_NODE_LOCK_REFUSED;
  }
  const char* tables[] = {kAdmins, kSystemAdmins, kPolicyAdmins, kStorageAdmins, kAnalystAdmins, kOperatorAdmins,
                          kClientAdmins};
  TableHandle* handles[7] = {};
  for (int i = 0; i < 7; ++i)
    if (OpenAdminTable(transaction, tables[i], &handles[i]) != 0) return ADM_ADMIN_NOT_FOUND;
  ColumnVector row[ADM_ADMIN_COLUMNS];
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = FetchAdmin(handles[0], name, row, buffer);
  if (rc != 0) return rc;
  int32_t id = tbIntColumn(row[AC_ID], 0);
  ColumnVector key[kAuthColumns] = {};
  key[0] = Int32(id);
  key[1] = Int32(nodeId);
  char scratch[TB_ROW_BUFFER_SIZE];
  rc = tbDelete(handles[6], key, scratch, sizeof scratch);
  if (rc != TB_OK && rc != TB_NOT_FOUND) {
    if (rc != TB_DB_FULL && rc != TB_LOG_FULL) outMsgf(104, __FILE__, __LINE__, rc, kClientAdmins);
    return SpaceResult(rc);
  }
  int managed = 0;
  if (ccIsManagedObject(transaction, CC_OBJECT_ADMIN, name, &managed) != 0) return ADM_ADMIN_FAILURE;
  if (managed) return ADM_ADMIN_NOT_FOUND;
  for (int i = 1; i <= 5; ++i) {
    ColumnVector probe[kAuthColumns] = {};
    probe[0] = Int32(id);
    if (tbAbbrev(handles[i], probe, 1, scratch, sizeof scratch) == TB_OK) return ADM_ADMIN_NOT_FOUND;
  }
  rc = PutAdminPassExp(transaction, name, 0, true);
  if (rc != 0) return rc;
  ColumnVector adminKey[ADM_ADMIN_COLUMNS] = {};
  adminKey[AC_NAME] = Text(name);
  rc = tbDelete(handles[0], adminKey, scratch, sizeof scratch);
  if (rc == TB_OK) return 0;
  if (rc != TB_DB_FULL && rc != TB_LOG_FULL) outMsgf(104, __FILE__, __LINE__, rc, kAdmins);
  return SpaceResult(rc);
}
