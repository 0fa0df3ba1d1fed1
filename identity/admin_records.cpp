// Administrator records: registration, removal and the system grant, the
// sign-on services (open and close with the open-administrator list, the
// invalid sign-on count and lock), stored passwords, name matches and the
// test for the last usable system administrator. The authority rows are in
// identity/authority_rows.cpp; see identity/README.md, "Administrators".
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "contract/adm.h"
#include "identity/ident.h"
#include "identity/admin_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "policy/pm.h"
#include "server/cc.h"
#include "contract/admstart.h"
#include "table/tb.h"

using namespace adm;

// An entry of the open-administrator list (tracked memory), under the
// administration mutex.
struct AdmOpenAdminEntry {
  AdmOpenAdminEntry* next;
  // At least 1 for an entry in the list: NoteOpen starts it at 1, and CloseAdmin removes the entry
  // when it falls to 0.
  int32_t useCount;
  char name[ADM_ADMIN_NAME_MAX + 4];
};

namespace {

constexpr int kSeconds = 600;  // the last access is rewritten at most this often

// Resets every column to the empty state. The table calls use one array for key and result, so
// values from an earlier use must be gone before a new key is set.
void NullRow(ColumnVector* row, int columns) {
  for (int c = 0; c < columns; ++c) row[c] = ColumnVector{};
}

int DeleteAdminRow(TableHandle* admins, const char* name, ColumnVector* row, char* buffer) {
  // The caller's row is cleared and reused as the key, so its earlier contents are lost. `name`
  // must not point into that row's buffer.
  NullRow(row, ADM_ADMIN_COLUMNS);
  row[AC_NAME] = Text(name);
  int rc = tbDelete(admins, row, buffer, TB_ROW_BUFFER_SIZE);
  if (rc == TB_OK) return 0;
  if (rc == TB_NOT_FOUND) return ADM_ADMIN_NOT_FOUND;
  // A full log is passed back without a message, so that the caller can report it. Only unexpected
  // codes are written as message 104.
  if (rc == TB_LOG_FULL) return ADM_ADMIN_NO_LOG;
  outMsgf(104, __FILE__, __LINE__, rc, kAdmins);
  return ADM_ADMIN_FAILURE;
}

// Writes the columns of `row` that differ from `before` (the row as
// FetchAdmin read it) in place: the row is never missing from the table,
// so a match of administrator names, which takes no lock, still finds it.
// 0, ADM_ADMIN_NO_LOG, ADM_ADMIN_NO_DB, or ADM_ADMIN_FAILURE after message
// 103.
int RewriteAdminRow(TableHandle* admins, const ColumnVector* before, ColumnVector* row) {
  int rc = tuUpdateChanged(admins, before, row, ADM_ADMIN_COLUMNS);
  if (rc == TB_OK) return 0;
  // Lack of space is not reported here, because SpaceResult turns it into a code the caller can
  // act on.
  if (rc != TB_DB_FULL && rc != TB_LOG_FULL) outMsgf(103, __FILE__, __LINE__, rc, kAdmins);
  return SpaceResult(rc);
}

int InsertAdminRow(TableHandle* admins, ColumnVector* row) {
  int rc = tbInsert(admins, row);
  if (rc == TB_OK) return 0;
  // The name is the key, so a duplicate means that the administrator is already registered.
  if (rc == TB_DUPLICATE) return ADM_ADMIN_EXISTS;
  if (rc != TB_DB_FULL && rc != TB_LOG_FULL) outMsgf(102, __FILE__, __LINE__, rc, kAdmins);
  return SpaceResult(rc);
}

// The administrator's own password period (kind 0 row): true and `*days`.
bool AdminPassExp(TableHandle* extAttrs, const char* name, int32_t* days) {
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[ADM_EXT_ATTR_COLUMNS] = {};
  row[0] = Int32(ADM_EXT_ADMIN_PASSEXP);
  row[1] = Text(name);
  // On false `*days` keeps its value. OpenAdmin relies on this: it passes in the server-wide
  // period, which stays in force when the administrator has no period of its own.
  if (tbFetch(extAttrs, row, buffer, sizeof buffer) != TB_OK) return false;
  *days = tbIntColumn(row[2], -1);
  return true;
}

// Raises the administrator's use count, under the mutex: 0 and whether the
// entry is new, or 13.
int NoteOpen(admVars* vars, const char* name, bool* added) {
  *added = false;
  // Each name has at most one entry. A second open only raises the count, so two opens need two
  // closes.
  for (AdmOpenAdminEntry* e = vars->openAdmins; e != nullptr; e = e->next) {
    if (std::strcmp(e->name, name) != 0) continue;
    ++e->useCount;
    return 0;
  }
  auto* entry = static_cast<AdmOpenAdminEntry*>(PK_ALLOC(sizeof(AdmOpenAdminEntry)));
  if (entry == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "admOpenName", static_cast<int>(sizeof(AdmOpenAdminEntry)));
    return ADM_ADMIN_NO_MEMORY;
  }
  // The entry comes from raw storage, so it is cleared before its fields are set.
  std::memset(static_cast<void*>(entry), 0, sizeof *entry);
  std::snprintf(entry->name, sizeof entry->name, "%s", name);
  entry->useCount = 1;
  entry->next = vars->openAdmins;
  vars->openAdmins = entry;
  *added = true;
  return 0;
}

// Ends the update transaction of an open; a failure is reported only.
void EndOpenUpdate(tmTxnDesc* transaction, const char* name) {
  // The transaction's text is taken before tmEnd, since the messages below need it after the
  // transaction has ended.
  char tid[TM_TSN_TEXT_SIZE] = {};
  tmPrtTid(transaction, tid);
  int rc = tmEnd(transaction);
  if (rc == TM_OK) return;
  if (rc == TM_ABORTED) {
    outMsgf(2189, __FILE__, __LINE__, tid, name);
  } else {
    OUT_DIAG("Error committing ADM update transaction.~");
    outMsgf(2182, name);
  }
}

// Ends the lock transaction of an open; a failure is reported only.
void EndOpenLock(tmTxnDesc* transaction, const char* name, bool added) {
  char tid[TM_TSN_TEXT_SIZE] = {};
  tmPrtTid(transaction, tid);
  int rc = tmEnd(transaction);
  if (rc == TM_OK) return;
  if (rc == TM_ABORTED) {
    // The message depends on whether this open created the list entry. In both cases the entry
    // stays and the open itself still counts as done.
    if (added) outMsgf(2183, tid);
    else outMsgf(2189, __FILE__, __LINE__, tid, name);
    return;
  }
  outMsgf(107, __FILE__, __LINE__, tid);
  OUT_DIAG("Error committing ADM open transaction.~");
}

// Rewrites the last access date in the update transaction: 0, 11, 12, 14
// (the transaction is left for the caller to end or abort).
int RewriteLastAccess(TableHandle* admins, const char* name, PackedDate now) {
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[ADM_ADMIN_COLUMNS];
  // The row is read again inside this function with a buffer of its own. The caller's copy, which
  // it needs afterwards for the password and the lock flag, is left as it was.
  int rc = adm::FetchAdmin(admins, name, row, buffer);
  if (rc != 0) return ADM_ADMIN_FAILURE;
  ColumnVector before[ADM_ADMIN_COLUMNS];
  // Copies the column descriptors, whose data stays in `buffer`. Replacing an entry of `row` below
  // therefore leaves the old value reachable through `before`, and the comparison finds what
  // changed.
  std::memcpy(before, row, sizeof before);
  unsigned char nowBytes[PACKED_DATE_LENGTH];
  DateToBytes(now, nowBytes);
  row[AC_LASTACCESS] = Bytes(nowBytes, PACKED_DATE_LENGTH);
  row[AC_RESERVED] = ColumnVector{};
  rc = RewriteAdminRow(admins, before, row);
  // Each reason has its own message, and the code goes back unchanged so that OpenAdmin can abort.
  if (rc == ADM_ADMIN_NO_DB) outMsgf(2181, name);
  else if (rc == ADM_ADMIN_NO_LOG) outMsgf(2180, name);
  else if (rc != 0) outMsgf(2182, name);
  return rc;
}

}  // namespace

// ===========================================================================
// Shared helpers
// ===========================================================================

int adm::OpenAdminTable(tmTxnDesc* transaction, const char* table, TableHandle** handle) {
  // Reports the failure itself, so callers only pass the code on and add no second message.
  int rc = tbOpen(transaction, table, handle);
  if (rc == TB_OK) return 0;
  outMsgf(101, __FILE__, __LINE__, rc, table);
  return ADM_ADMIN_FAILURE;
}

// `row` is the key on the way in and the record on the way out. Its columns refer to `buffer`,
// which must hold TB_ROW_BUFFER_SIZE bytes and live as long as the row is used. An unknown name
// gives its own code without a message.
int adm::FetchAdmin(TableHandle* admins, const char* name, ColumnVector* row, char* buffer) {
  NullRow(row, ADM_ADMIN_COLUMNS);
  row[AC_NAME] = Text(name);
  int rc = tbFetch(admins, row, buffer, TB_ROW_BUFFER_SIZE);
  if (rc == TB_OK) return 0;
  if (rc == TB_NOT_FOUND) return ADM_ADMIN_NOT_FOUND;
  outMsgf(106, __FILE__, __LINE__, rc, kAdmins);
  return ADM_ADMIN_FAILURE;
}

// `password` must have room for ADM_PASSWORD_SIZE bytes: a failed decipher wipes that much, and
// success adds a terminator after the text.
int adm::ReadAdminPassword(const ColumnVector* row, char* password, int* length) {
  char stored[ADM_PASSWORD_SIZE];
  int storedLength = 0;
  if (CopyColumn(row[AC_PASSWORD], stored, sizeof stored, AC_PASSWORD, &storedLength) != 0) return 14;
  // A null flag counts as not enciphered, and the stored bytes are then copied as they are.
  bool enciphered = !IsNull(row[AC_PW_ENCIPHERED]) && tbIntColumn(row[AC_PW_ENCIPHERED], 0) != 0;
  int rc = 0;
  if (enciphered && storedLength > 0) {
    // The administrator's id goes into the cipher, so the stored bytes can be read only together
    // with the id they were written under. The argument 1 deciphers, and StoreAdminPassword passes
    // 0 for the other direction.
    if (AdmEncryptPassword(static_cast<uint32_t>(tbIntColumn(row[AC_ID], 0)),
                           reinterpret_cast<const unsigned char*>(stored), storedLength, 1,
                           reinterpret_cast<unsigned char*>(password)) != 0) {
      pkWipe(password, ADM_PASSWORD_SIZE);
      rc = ADM_ADMIN_FAILURE;
    }
  } else {
    // Also reached for an empty password, which is stored as a null column with the enciphered
    // flag set. Nothing is copied and the result is "".
    std::memcpy(password, stored, static_cast<size_t>(storedLength));
  }
  // Runs on success and on failure alike, which is why the failure above sets `rc` instead of
  // returning at once.
  pkWipe(stored, sizeof stored);
  if (rc != 0) return rc;
  password[storedLength] = '\0';
  *length = storedLength;
  return 0;
}

namespace {

// One counter serves all names, so no two changes share a number. If A, B and A change in turn
// they get 1, 2 and 3, and A's epoch goes from 1 to 3. The data lives in memory only and starts
// again with the process.
struct CredentialEpochs {
  std::mutex mutex;
  uint64_t last = 0;
  std::map<std::string, uint64_t> byName;  // upper-case names
};

CredentialEpochs& Epochs() {
  // Created on first use. C++ makes this initialization happen once even if several threads arrive
  // together.
  static CredentialEpochs epochs;
  return epochs;
}

// Folds the letters a to z only and leaves other bytes alone, so the result does not depend on the
// locale. A null name becomes the empty string.
std::string UpperName(const char* name) {
  std::string upper = name != nullptr ? name : "";
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

}  // namespace

void adm::NoteCredentialChange(const char* name) {
  CredentialEpochs& e = Epochs();
  std::lock_guard<std::mutex> hold(e.mutex);
  // The callers do this before they write the row, so the epoch rises even when the write then
  // fails.
  e.byName[UpperName(name)] = ++e.last;
}

uint64_t admAdminCredentialEpoch(const char* name) {
  CredentialEpochs& e = Epochs();
  std::lock_guard<std::mutex> hold(e.mutex);
  auto found = e.byName.find(UpperName(name));
  // 0 means that no change was noted for this name since the process started, since the first
  // change already gets 1.
  return found != e.byName.end() ? found->second : 0;
}

// Puts a password into `row` without writing the table. The password column refers to `cipher`, so
// the caller must keep that array until the row is written and wipe it only then.
int adm::StoreAdminPassword(ColumnVector* row, int32_t id, const char* password, unsigned char* cipher) {
  size_t length = strnlen(password, ADM_PASSWORD_SIZE);
  // strnlen stops at the size limit, so a text with no terminator within it is refused. The
  // longest accepted password has ADM_PASSWORD_SIZE - 1 bytes, which leaves room for the
  // terminator on reading.
  if (length >= static_cast<size_t>(ADM_PASSWORD_SIZE)) return ADM_ADMIN_FAILURE;
  if (length > 0 && AdmEncryptPassword(static_cast<uint32_t>(id), reinterpret_cast<const unsigned char*>(password),
                                       static_cast<int>(length), 0, cipher) != 0)
    return ADM_ADMIN_FAILURE;
  // The cipher is not called for an empty password. Its column is null, while the flag below is
  // still set.
  row[AC_PASSWORD] = length > 0 ? Bytes(cipher, length) : ColumnVector{};
  row[AC_PW_ENCIPHERED] = Int8(1);
  return 0;
}

// Replaces, adds or removes the administrator's own period. Period 0 stores no row, so 0 with
// `deleteOld` removes it and the server-wide period applies again.
int adm::PutAdminPassExp(tmTxnDesc* transaction, const char* name, int32_t period, bool deleteOld) {
  TableHandle* ext = nullptr;
  if (OpenAdminTable(transaction, kExtAttrs, &ext) != 0) return ADM_ADMIN_FAILURE;
  ColumnVector row[ADM_EXT_ATTR_COLUMNS] = {};
  if (deleteOld) {
    char buffer[TB_ROW_BUFFER_SIZE];
    row[0] = Int32(ADM_EXT_ADMIN_PASSEXP);
    row[1] = Text(name);
    int rc = tbDelete(ext, row, buffer, sizeof buffer);
    // A missing old row is fine, since the aim is only that none is left.
    if (rc != TB_OK && rc != TB_NOT_FOUND) {
      if (rc != TB_DB_FULL && rc != TB_LOG_FULL) outMsgf(104, __FILE__, __LINE__, rc, kExtAttrs);
      return SpaceResult(rc);
    }
  }
  if (period == 0) return 0;
  // The array was the key of the delete and may refer to its buffer, which no longer exists here.
  // It is cleared before the new row is built.
  NullRow(row, ADM_EXT_ATTR_COLUMNS);
  row[0] = Int32(ADM_EXT_ADMIN_PASSEXP);
  row[1] = Text(name);
  row[2] = Int32(period);
  int rc = tbInsert(ext, row);
  if (rc == TB_OK) return 0;
  if (rc != TB_DB_FULL && rc != TB_LOG_FULL) outMsgf(102, __FILE__, __LINE__, rc, kExtAttrs);
  return SpaceResult(rc);
}

bool adm::AdminIsOpen(const char* name) { return admOpenAdminUseCount(name) > 0; }

int admValidAdminName(const char* name) {
  if (name == nullptr) return 0;
  // Looks at no more than one character past the limit, which is enough to tell that a name is too
  // long.
  size_t length = strnlen(name, ADM_ADMIN_NAME_MAX + 1);
  return length >= 1 && length <= static_cast<size_t>(ADM_ADMIN_NAME_MAX) && IsAlphaNumericStr(name) ? 1 : 0;
}

// ===========================================================================
// Registration, system grant and removal
// ===========================================================================

namespace {

// The administrator's row read under an exclusive lock of the name, its
// table open in *admins: FetchAdmin's answer, ADM_ADMIN_LOCK_REFUSED, or
// ADM_ADMIN_FAILURE when the table does not open.
int ReadAdminLocked(tmTxnDesc* transaction, const char* name, TableHandle** admins, ColumnVector* row, char* buffer) {
  // The lock comes before the read. In the other order another transaction could add or remove the
  // name between the two, and the caller would act on an outdated answer.
  if (AdmLockAdmin(transaction, name, xLock) != 0) return ADM_ADMIN_LOCK_REFUSED;
  if (OpenAdminTable(transaction, kAdmins, admins) != 0) return ADM_ADMIN_FAILURE;
  return FetchAdmin(*admins, name, row, buffer);
}

}  // namespace

int admAddAdministrator(tmTxnDesc* transaction, const char* name, const char* password, const char* contact,
                        int locked, const char* registrar, int forceReset, int passExpiration) {
  if (name == nullptr || password == nullptr) return ADM_ADMIN_FAILURE;
  TableHandle* admins = nullptr;
  ColumnVector row[ADM_ADMIN_COLUMNS];
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = ReadAdminLocked(transaction, name, &admins, row, buffer);
  // Here finding the row is the failure. Only "not found" lets the registration go on, and lock or
  // table errors are returned as they are.
  if (rc == 0) return ADM_ADMIN_EXISTS;
  if (rc != ADM_ADMIN_NOT_FOUND) return rc;
  int32_t id = 0;
  rc = AdmAssignAdminId(&id);
  if (rc != 0) return rc;

  PackedDate now;
  LocalDate(&now);
  unsigned char nowBytes[PACKED_DATE_LENGTH], setBytes[PACKED_DATE_LENGTH];
  DateToBytes(now, nowBytes);
  // A forced reset stores the empty date instead of today's. OpenAdmin looks for its year and
  // reports the password as expired at the first sign-on.
  DateToBytes(forceReset ? DATE_NONE : now, setBytes);
  unsigned char cipher[ADM_PASSWORD_SIZE] = {};
  NullRow(row, ADM_ADMIN_COLUMNS);
  row[AC_NAME] = Text(name);
  row[AC_ID] = Int32(id);
  // The id has to be assigned before this, because the password is enciphered with it.
  rc = StoreAdminPassword(row, id, password, cipher);
  if (rc != 0) return rc;
  row[AC_PWSET] = Bytes(setBytes, PACKED_DATE_LENGTH);
  if (contact != nullptr && contact[0] != '\0') row[AC_CONTACT] = Text(contact);
  row[AC_LOCKED] = Int16(locked ? 1 : 0);
  row[AC_LASTACCESS] = Bytes(nowBytes, PACKED_DATE_LENGTH);
  row[AC_REGDATE] = Bytes(nowBytes, PACKED_DATE_LENGTH);
  row[AC_REGISTRAR] = Text(registrar != nullptr ? registrar : "");
  // Starting at zero matters beyond the lock limit: IsLastSystemAdmin does not count an
  // administrator with failed attempts as usable.
  row[AC_INVALID_COUNT] = Int16(0);
  NoteCredentialChange(name);
  rc = InsertAdminRow(admins, row);
  // Wiped only after the insert, because the password column refers to this array until then.
  pkWipe(cipher, sizeof cipher);
  if (rc != 0) return rc;
  // `deleteOld` is false because the name is new. Without a period of its own no row is written,
  // and the server-wide one applies.
  if (passExpiration != 0) return PutAdminPassExp(transaction, name, passExpiration, false);
  return 0;
}

// Makes sure that an administrator exists and has owner authority over the node. The client row is
// added only if neither system authority nor policy authority over the node's domain already
// covers it.
int adm::AddUseridForNode(tmTxnDesc* transaction, const char* nodeName, const char* administrator,
                          const char* password, const char* contact, const char* registrar, int flags) {
  if (nodeName == nullptr || administrator == nullptr || password == nullptr) return ADM_ADMIN_FAILURE;
  if (AdmLockAdmin(transaction, administrator, xLock) != 0) {
    outMsgf(2033, "");
    return ADM_ADMIN_NODE_LOCK_REFUSED;
  }
  int rc = admAddAdministrator(transaction, administrator, password, contact, 0, registrar, flags, 0);
  // An administrator who exists already is accepted and keeps the stored password and contact. The
  // function then goes on to the authority.
  if (rc != 0 && rc != ADM_ADMIN_EXISTS) return rc;
  TableHandle* admins = nullptr;
  TableHandle* clients = nullptr;
  if (OpenAdminTable(transaction, kAdmins, &admins) != 0 || OpenAdminTable(transaction, kClientAdmins, &clients) != 0)
    return ADM_ADMIN_NOT_FOUND;
  ColumnVector row[ADM_ADMIN_COLUMNS];
  char buffer[TB_ROW_BUFFER_SIZE];
  rc = FetchAdmin(admins, administrator, row, buffer);
  if (rc == ADM_ADMIN_NOT_FOUND) return ADM_ADMIN_NO_LOG;  // the row just made is gone
  if (rc != 0) return rc;
  int32_t adminId = tbIntColumn(row[AC_ID], 0);
  rc = admAuthSystem(transaction, administrator);
  if (rc == ADM_AUTH_OK) return 0;
  // Only a plain refusal means that the authority is missing. Any other answer is a failure of the
  // check and must not lead to a grant.
  if (rc != ADM_AUTH_REFUSED) return ADM_ADMIN_NOT_FOUND;
  int32_t nodeId = 0;
  rc = admGetNodeIdForNodeName(transaction, nodeName, &nodeId);
  if (rc != 0) return rc;
  // Policy authority can be restricted to domains, so the node's own domain is the one to ask
  // about.
  char domain[ADM_DOMAIN_SIZE] = {};
  if (pmDomainNameForNode(transaction, nodeId, domain) != 0) return ADM_ADMIN_FAILURE;
  rc = admAuthPolicy(transaction, administrator, domain);
  if (rc == ADM_AUTH_OK) return 0;
  if (rc != ADM_AUTH_REFUSED) return ADM_ADMIN_NOT_FOUND;
  PackedDate now;
  LocalDate(&now);
  unsigned char nowBytes[PACKED_DATE_LENGTH];
  DateToBytes(now, nowBytes);
  ColumnVector client[kAuthColumns] = {};
  client[0] = Int32(adminId);
  client[1] = Int32(nodeId);
  client[2] = Bytes(nowBytes, PACKED_DATE_LENGTH);
  client[3] = Text(registrar != nullptr ? registrar : "");
  // Kind 1 marks the row as owner authority. Kind 0 would be access.
  client[4] = Int8(1);
  rc = tbInsert(clients, client);
  if (rc == TB_OK) return 0;
  if (rc != TB_DB_FULL && rc != TB_LOG_FULL) outMsgf(102, __FILE__, __LINE__, rc, kClientAdmins);
  return SpaceResult(rc);
}

// Gives system authority and takes away the narrower classes it replaces. The granting
// administrator must hold system authority.
int admGrantSystemAuth(tmTxnDesc* transaction, const char* administrator, const char* granting) {
  if (administrator == nullptr || granting == nullptr) return ADM_ADMIN_FAILURE;
  // A refusal and a failed check get different codes, so the caller can tell a missing right from
  // an error.
  int rc = admAuthSystem(transaction, granting);
  if (rc == ADM_AUTH_REFUSED) return ADM_ADMIN_GRANTOR_NOT_SYSTEM;
  if (rc != 0) return ADM_ADMIN_FAILURE;
  if (AdmLockAdmin(transaction, administrator, xLock) != 0) return ADM_ADMIN_LOCK_REFUSED;
  TableHandle* admins = nullptr;
  TableHandle* system = nullptr;
  if (OpenAdminTable(transaction, kAdmins, &admins) != 0 || OpenAdminTable(transaction, kSystemAdmins, &system) != 0)
    return ADM_ADMIN_FAILURE;
  ColumnVector row[ADM_ADMIN_COLUMNS];
  char buffer[TB_ROW_BUFFER_SIZE];
  rc = FetchAdmin(admins, administrator, row, buffer);
  if (rc != 0) return rc;
  int32_t id = tbIntColumn(row[AC_ID], 0);
  // The revoke functions come in two shapes, hence two lists. Having nothing to revoke is normal,
  // while any other failure stops the grant and leaves the caller to undo what was already removed
  // in the transaction.
  int (*const scoped[])(tmTxnDesc*, int32_t, const char*) = {RevokePolicyAuthority, RevokeStorageAuthority};
  for (auto revoke : scoped) {
    rc = revoke(transaction, id, nullptr);
    if (rc != 0 && rc != ADM_ADMIN_NOT_FOUND) return rc;
  }
  int (*const single[])(tmTxnDesc*, int32_t) = {RevokeAnalystAuthority, RevokeOperatorAuthority};
  for (auto revoke : single) {
    rc = revoke(transaction, id);
    if (rc != 0 && rc != ADM_ADMIN_NOT_FOUND) return rc;
  }
  PackedDate now;
  LocalDate(&now);
  unsigned char nowBytes[PACKED_DATE_LENGTH];
  DateToBytes(now, nowBytes);
  ColumnVector grant[kAuthColumns] = {};
  grant[0] = Int32(id);
  grant[1] = Bytes(nowBytes, PACKED_DATE_LENGTH);
  grant[2] = Text(granting);
  rc = tbInsert(system, grant);
  // A duplicate means that the administrator already has system authority, so repeating the grant
  // succeeds and the first grant row stays.
  if (rc == TB_OK || rc == TB_DUPLICATE) return 0;
  if (rc != TB_DB_FULL && rc != TB_LOG_FULL) outMsgf(102, __FILE__, __LINE__, rc, kSystemAdmins);
  return SpaceResult(rc);
}

int admDeleteAdministrator(tmTxnDesc* transaction, const char* name) {
  if (name == nullptr) return ADM_ADMIN_FAILURE;
  TableHandle* admins = nullptr;
  ColumnVector row[ADM_ADMIN_COLUMNS];
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = ReadAdminLocked(transaction, name, &admins, row, buffer);
  if (rc != 0) return rc;
  // OpenAdmin keeps its lock on the name until the use count has been raised. Checking the count
  // under the exclusive lock therefore also covers an open that was just finishing.
  if (AdminIsOpen(name)) return ADM_ADMIN_IN_USE;
  int32_t id = tbIntColumn(row[AC_ID], 0);
  // The steps run in a chain. Each goes on if the one before succeeded or found nothing, and the
  // first real failure skips the rest and is returned below. The authority rows are keyed by id,
  // so they must go while the id is still known.
  rc = RevokeSystemAuthority(transaction, id);
  if (rc == 0 || rc == ADM_ADMIN_NOT_FOUND) rc = RevokePolicyAuthority(transaction, id, nullptr);
  if (rc == 0 || rc == ADM_ADMIN_NOT_FOUND) rc = RevokeStorageAuthority(transaction, id, nullptr);
  if (rc == 0 || rc == ADM_ADMIN_NOT_FOUND) rc = RevokeAnalystAuthority(transaction, id);
  if (rc == 0 || rc == ADM_ADMIN_NOT_FOUND) rc = RevokeOperatorAuthority(transaction, id);
  if (rc == 0 || rc == ADM_ADMIN_NOT_FOUND) rc = RevokeClientAdminAuthority(transaction, id, 0, 0);
  if (rc != 0 && rc != ADM_ADMIN_NOT_FOUND) return rc;
  // Period 0 with `deleteOld` only removes the old row.
  rc = PutAdminPassExp(transaction, name, 0, true);
  if (rc != 0) return rc;
  NoteCredentialChange(name);
  rc = DeleteAdminRow(admins, name, row, buffer);
  // The row was read under the lock a moment ago, so "not found" now is an internal failure and
  // not the answer for an unknown name.
  return rc == ADM_ADMIN_NOT_FOUND ? ADM_ADMIN_FAILURE : rc;
}

// ===========================================================================
// Sign-on services
// ===========================================================================

int adm::OpenAdmin(const char* name, char* password, int* passwordLength, int* expired, PackedDate* lastAccess,
                   char* notice) {
  // The outputs are set before the first return, so a caller never sees old contents after a
  // failure.
  if (notice != nullptr) notice[0] = '\0';
  if (expired != nullptr) *expired = 0;
  if (passwordLength != nullptr) *passwordLength = 0;
  if (password != nullptr) password[0] = '\0';
  // Only a name of the administrator alphabet can have a row: the special
  // names of configuration definitions never open a session.
  if (!admValidAdminName(name)) return ADM_ADMIN_NOT_FOUND;
  admVars* vars = admGetVars();
  if (vars == nullptr) return ADM_ADMIN_FAILURE;
  PackedDate now;
  LocalDate(&now);

  // Two transactions are used. `lock` holds the name until the end, while `work` carries the last
  // access update and is committed early, so that the new date does not depend on the rest of the
  // open.
  tmTxnDesc* lock = nullptr;
  tmTxnDesc* work = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &lock) != TM_OK || lock == nullptr) {
    outMsgf(3611);
    return ADM_ADMIN_NO_TXN;
  }
  if (tmBeginNamed(__FILE__, __LINE__, &work) != TM_OK || work == nullptr) {
    tmAbort(lock);
    outMsgf(3611);
    return ADM_ADMIN_NO_TXN;
  }
  // Aborts whatever is still open. This relies on `work` being set to null once it has ended, or
  // it would be aborted after its end.
  auto fail = [&](int rc) {
    if (work != nullptr) tmAbort(work);
    if (lock != nullptr) tmAbort(lock);
    return rc;
  };
  if (AdmLockAdmin(lock, name, sixLock) != 0) return fail(ADM_ADMIN_FAILURE);
  TableHandle* admins = nullptr;
  TableHandle* ext = nullptr;
  // The extended attributes are opened under `lock` because they are read after `work` has ended.
  if (OpenAdminTable(work, kAdmins, &admins) != 0 || OpenAdminTable(lock, kExtAttrs, &ext) != 0)
    return fail(ADM_ADMIN_FAILURE);
  ColumnVector row[ADM_ADMIN_COLUMNS];
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = FetchAdmin(admins, name, row, buffer);
  if (rc != 0) return fail(rc);
  // Saved before the rewrite, so the caller receives the time of the previous access and not of
  // this one.
  PackedDate previous = DateOfColumn(row[AC_LASTACCESS]);
  if (lastAccess != nullptr) *lastAccess = previous;
  int64_t since = SecondsBetween(now, previous);
  // An open exactly 600 seconds after the stored time leaves it alone, and one at 601 rewrites it.
  // A negative difference, with the stored time ahead of the clock, also causes a rewrite.
  if (since >= 0 && since <= kSeconds) {
    tmEnd(work);
  } else {
    rc = RewriteLastAccess(admins, name, now);
    if (rc != 0) return fail(rc);
    // The fetched row's texts stay valid: `buffer` is this function's.
    EndOpenUpdate(work, name);
  }
  work = nullptr;

  // The record's settings are copied under its mutex and the administrator's
  // own period read after it: at the agent a read may open a session to the
  // database server, which reads the record's server name under the mutex.
  pkAcquireMutex(&vars->mutex);
  bool authenticating = vars->authentication != 0;
  int32_t period = vars->passExpiration;
  pkReleaseMutex(&vars->mutex);
  int isExpired = 0;
  // The console's password never counts as expired, and neither does any password while
  // authentication is off.
  if (authenticating && std::strcmp(name, kConsoleAdmin) != 0) {
    PackedDate set = DateOfColumn(row[AC_PWSET]);
    if (set.year == DATE_NONE_YEAR) {
      isExpired = 1;
    } else {
      AdminPassExp(ext, name, &period);
      // A period of -1 means that the password does not expire. Otherwise the limit is the set
      // date plus the period, and reaching it is enough: set on day 100 with a period of 30, the
      // password is expired from day 130 on.
      if (period != -1 && CmpDate(IncrDate(set, period), now) <= 0) isExpired = 1;
    }
  }
  // Expiry is only reported. The open goes on, and the caller decides what to do.
  if (expired != nullptr) *expired = isExpired;

  pkAcquireMutex(&vars->mutex);
  auto failLocked = [&](int code) {
    // The mutex is released before the transactions are aborted, so it is not held during that
    // work.
    pkReleaseMutex(&vars->mutex);
    return fail(code);
  };
  char clear[ADM_PASSWORD_SIZE] = {};
  int length = 0;
  if (ReadAdminPassword(row, clear, &length) != 0) return failLocked(ADM_ADMIN_FAILURE);
  // The extra byte is the terminator that ReadAdminPassword has set.
  if (password != nullptr) std::memcpy(password, clear, static_cast<size_t>(length) + 1);
  if (passwordLength != nullptr) *passwordLength = length;
  pkWipe(clear, sizeof clear);
  // Tested before NoteOpen, so a locked administrator never gets an entry in the list.
  if (tbIntColumn(row[AC_LOCKED], 0) == 1) return failLocked(ADM_ADMIN_IS_LOCKED);
  bool added = false;
  rc = NoteOpen(vars, name, &added);
  if (rc != 0) {
    if (password != nullptr) pkWipe(password, ADM_PASSWORD_SIZE);
    return failLocked(rc);
  }
  pkReleaseMutex(&vars->mutex);
  // The lock ends only after the entry is in the list. Ended earlier, it would let a removal find
  // a use count of 0 and delete an administrator who is signing on.
  EndOpenLock(lock, name, added);
  return 0;
}

void adm::CloseAdmin(const char* name) {
  admVars* vars = admGetVars();
  if (vars == nullptr || name == nullptr) return;
  pkAcquireMutex(&vars->mutex);
  // Walks the links and not the entries, so the first entry is taken out in the same way as any
  // other. A name that is not in the list changes nothing.
  for (AdmOpenAdminEntry** link = &vars->openAdmins; *link != nullptr; link = &(*link)->next) {
    AdmOpenAdminEntry* entry = *link;
    if (std::strcmp(entry->name, name) != 0) continue;
    if (--entry->useCount <= 0) {
      *link = entry->next;
      PK_FREE(entry);
    }
    // Leaves the loop at once, because the entry may have been freed and names are not repeated in
    // the list.
    break;
  }
  pkReleaseMutex(&vars->mutex);
}

int admOpenAdminUseCount(const char* name) {
  admVars* vars = admGetVars();
  if (vars == nullptr || name == nullptr) return 0;
  // Takes the mutex itself, so the answer is the count at that moment and can change right after.
  // Names are compared with case, and an unknown one gives 0.
  pkAcquireMutex(&vars->mutex);
  int count = 0;
  for (AdmOpenAdminEntry* e = vars->openAdmins; e != nullptr; e = e->next)
    if (std::strcmp(e->name, name) == 0) count = e->useCount;
  pkReleaseMutex(&vars->mutex);
  return count;
}

// Returns the limit kept in the database and refreshes the copy in memory. If the table or its row
// cannot be read, the copy in memory is the answer.
int16_t adm::StoredInvalidPwLimit(tmTxnDesc* transaction) {
  admVars* vars = admGetVars();
  if (vars == nullptr) return 0;
  pkAcquireMutex(&vars->mutex);
  int16_t limit = vars->invalidPwLimit;
  // Released during the table access and taken again to store the result. OpenAdmin does the same
  // around its read of the password period.
  pkReleaseMutex(&vars->mutex);
  constexpr int kAttributeColumns = 24;
  constexpr int kLimitColumn = 10;
  TableHandle* attributes = nullptr;
  if (tbOpen(transaction, "Administrative.Attributes", &attributes) != TB_OK) return limit;
  ColumnVector row[kAttributeColumns];
  NullRow(row, kAttributeColumns);
  row[0] = Text("ADGAKEY");
  char buffer[TB_ROW_BUFFER_SIZE];
  if (tbFetch(attributes, row, buffer, TB_ROW_BUFFER_SIZE) != TB_OK) return limit;
  // A null column falls back to the limit already known.
  limit = static_cast<int16_t>(tbIntColumn(row[kLimitColumn], limit));
  pkAcquireMutex(&vars->mutex);
  vars->invalidPwLimit = limit;
  pkReleaseMutex(&vars->mutex);
  return limit;
}

// Records the outcome of a sign-on in a transaction of its own. A success clears the failure
// count, and a failure raises it and locks the administrator once the limit is reached.
int adm::UpdateAdminSignOn(const char* name, int success) {
  admVars* vars = admGetVars();
  if (vars == nullptr || name == nullptr) return ADM_ADMIN_FAILURE;

  tmTxnDesc* transaction = nullptr;
  if (BeginOwnTxn(&transaction, "Error beginning ADM transaction.~") != 0) return ADM_ADMIN_FAILURE;
  auto fail = [&](int rc) {
    tmAbort(transaction);
    return rc;
  };
  int16_t limit = StoredInvalidPwLimit(transaction);
  // A limit of 0 turns counting off, so a failed attempt leaves no trace in the row.
  if (limit == 0 && !success) {
    EndOwnTxn(transaction);
    return 0;
  }
  if (AdmLockAdmin(transaction, name, xLock) != 0) return fail(ADM_ADMIN_FAILURE);
  TableHandle* admins = nullptr;
  if (OpenAdminTable(transaction, kAdmins, &admins) != 0) return fail(ADM_ADMIN_FAILURE);
  ColumnVector row[ADM_ADMIN_COLUMNS];
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = adm::FetchAdmin(admins, name, row, buffer);
  if (rc != 0) return fail(rc);
  ColumnVector before[ADM_ADMIN_COLUMNS];
  std::memcpy(before, row, sizeof before);
  int count = 0;
  bool lockedNow = false, lastSystem = false;
  if (limit != 0) {
    // For a success `count` stays 0, and that value clears the stored one below.
    if (!success) count = tbIntColumn(row[AC_INVALID_COUNT], 0) + 1;
    // With a limit of 3 and a stored count of 2, the next failure gives 3 and sets the lock. The
    // last usable system administrator is spared, so that someone can still administer the server,
    // but the count is stored all the same.
    if (!success && count >= limit) {
      int last = 1;
      if (IsLastSystemAdmin(transaction, tbIntColumn(row[AC_ID], 0), &last) != 0) return fail(ADM_ADMIN_FAILURE);
      if (last) {
        lastSystem = true;
      } else {
        // Notes whether this attempt made the change. An administrator who was locked before gets
        // the count message, but not a second lock message.
        lockedNow = tbIntColumn(row[AC_LOCKED], 0) != 1;
        row[AC_LOCKED] = Int16(1);
      }
    }
    row[AC_INVALID_COUNT] = Int16(count);
  }
  rc = RewriteAdminRow(admins, before, row);
  if (rc != 0) return fail(rc);
  // The row is committed before the messages, so they describe a count already handed over for
  // storing.
  EndOwnTxn(transaction);
  if (success) return 0;
  outMsgf(2177, name, count, static_cast<int>(limit));
  if (lockedNow) {
    outMsgf(2178, name, static_cast<int>(limit));
    return ADM_ADMIN_IS_LOCKED;
  }
  if (lastSystem) outMsgf(2179, name);
  return 0;
}

// ===========================================================================
// Passwords
// ===========================================================================

int adm::SetAdminPw(tmTxnDesc* transaction, const char* name, const char* password, int length) {
  if (name == nullptr || password == nullptr || length < 0 || length > ADM_PASSWORD_SIZE - 1)
    return ADM_ADMIN_BAD_PASSWORD;
  // The given password comes with a length and may lack a terminator, so a terminated copy is
  // made. `done` wipes it on every way out from here.
  char clear[ADM_PASSWORD_SIZE] = {};
  std::memcpy(clear, password, static_cast<size_t>(length));
  clear[length] = '\0';
  auto done = [&](int rc) {
    pkWipe(clear, sizeof clear);
    return rc;
  };
  if (!AdmIsValidPassword(clear)) return done(ADM_ADMIN_BAD_PASSWORD);
  int inProfile = 0;
  // Asks first whether this object may be changed here. A managed administrator is refused before
  // any row is read.
  int rc = ccChangeObject(transaction, name, CC_OBJECT_ADMIN, 1, &inProfile);
  switch (rc) {
    case 0: break;
    case CC_CHANGE_NO_LOG: outMsgf(130); return done(ADM_ADMIN_NO_LOG);
    case CC_CHANGE_NO_DB: outMsgf(131); return done(ADM_ADMIN_NO_DB);
    case CC_CHANGE_LOCK_REFUSED:
      OUT_DIAG("Lock conflict from ccChangeObject while setting password for administrator %s.~", name);
      return done(ADM_ADMIN_FAILURE);
    case CC_CHANGE_MANAGED:
      OUT_DIAG("Unexpected attempt to set password for administrator %s, which is a managed object.~", name);
      return done(ADM_ADMIN_FAILURE);
    default:
      OUT_DIAG("Error %d from ccChangeObject while setting password for administrator %s.~", rc, name);
      return done(ADM_ADMIN_FAILURE);
  }
  TableHandle* admins = nullptr;
  if (OpenAdminTable(transaction, kAdmins, &admins) != 0) return done(ADM_ADMIN_FAILURE);
  ColumnVector row[ADM_ADMIN_COLUMNS];
  char buffer[TB_ROW_BUFFER_SIZE];
  rc = adm::FetchAdmin(admins, name, row, buffer);
  if (rc != 0) return done(rc);
  ColumnVector before[ADM_ADMIN_COLUMNS];
  std::memcpy(before, row, sizeof before);
  PackedDate now;
  LocalDate(&now);
  unsigned char nowBytes[PACKED_DATE_LENGTH];
  DateToBytes(now, nowBytes);
  unsigned char cipher[ADM_PASSWORD_SIZE] = {};
  // Noted before the new password is stored, so the epoch moves even if one of the steps below
  // fails.
  NoteCredentialChange(name);
  rc = StoreAdminPassword(row, tbIntColumn(row[AC_ID], 0), clear, cipher);
  if (rc == 0) {
    row[AC_PWSET] = Bytes(nowBytes, PACKED_DATE_LENGTH);
    // A new password clears the failed attempts but leaves the lock flag as it is, so a locked
    // administrator stays locked.
    row[AC_INVALID_COUNT] = Int16(0);
    rc = RewriteAdminRow(admins, before, row);
  }
  // The new row refers to `cipher`, so the wipe has to wait until the rewrite is over.
  pkWipe(cipher, sizeof cipher);
  return done(rc);
}

int admGetAdminPw(tmTxnDesc* transaction, const char* name, int nameLength, char* password) {
  if (name == nullptr || password == nullptr || nameLength < 0 || nameLength > ADM_ADMIN_NAME_MAX)
    return ADM_ADMIN_PW_NOT_FOUND;
  TableHandle* admins = nullptr;
  if (OpenAdminTable(transaction, kAdmins, &admins) != 0) return ADM_ADMIN_FAILURE;
  // The name is given by length, so it is copied to add the terminator that the lock and the key
  // need.
  char key[ADM_ADMIN_NAME_MAX + 1];
  std::memcpy(key, name, static_cast<size_t>(nameLength));
  key[nameLength] = '\0';
  if (AdmLockAdmin(transaction, key, sLock) != 0) {
    OUT_DIAG("Lock conflict locking administrator %s.~", key);
    return ADM_ADMIN_FAILURE;
  }
  ColumnVector row[ADM_ADMIN_COLUMNS] = {};
  char buffer[TB_ROW_BUFFER_SIZE];
  row[AC_NAME] = Text(key);
  // Fetches directly instead of through FetchAdmin, because an unknown name and a full log have
  // result codes of their own here.
  int rc = tbFetch(admins, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return ADM_ADMIN_PW_NOT_FOUND;
  if (rc == TB_LOG_FULL) return ADM_ADMIN_NO_LOG;
  if (rc != TB_OK) {
    outMsgf(106, __FILE__, __LINE__, rc, kAdmins);
    return ADM_ADMIN_FAILURE;
  }
  int length = 0;
  // `password` needs ADM_PASSWORD_SIZE bytes, the size ReadAdminPassword wipes when it cannot
  // decipher.
  return ReadAdminPassword(row, password, &length);
}

// ===========================================================================
// Look-ups
// ===========================================================================

int admMatchAdmins(tmTxnDesc* transaction, char* patterns, char*** names) {
  if (patterns == nullptr || names == nullptr) return ADM_ADMIN_FAILURE;
  // Changes the caller's text in place, so `patterns` must be writable.
  StrUpper(patterns);
  return tuMatchStrCol(transaction, patterns, kAdmins, AC_NAME, names) == 0 ? 0 : ADM_ADMIN_FAILURE;
}

namespace {

// Visits every row of "Administrators" in key order until `visit` answers
// true: 0, or 14 (message 105 for the bounds).
template <typename Visit>
int ScanAdmins(TableHandle* admins, Visit visit) {
  if (tbSearchBounds(admins, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kAdmins);
    return ADM_ADMIN_FAILURE;
  }
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[ADM_ADMIN_COLUMNS];
  for (;;) {
    // One row and one buffer serve the whole scan. What `visit` receives is valid only during the
    // call, so anything to be kept must be copied.
    NullRow(row, ADM_ADMIN_COLUMNS);
    int rc = tbFetchNext(admins, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != TB_OK) return ADM_ADMIN_FAILURE;
    if (visit(row)) return 0;
  }
}

}  // namespace

int AdmAdminNameForId(tmTxnDesc* transaction, int32_t id, char* name) {
  if (name == nullptr) return ADM_ADMIN_FAILURE;
  name[0] = '\0';
  TableHandle* admins = nullptr;
  if (OpenAdminTable(transaction, kAdmins, &admins) != 0) return ADM_ADMIN_FAILURE;
  int copied = 0;
  // The table is keyed by name, so finding an id means reading rows until it turns up. If none has
  // it, the scan still succeeds: the result is 0 with an empty name, which callers have to test
  // for.
  int rc = ScanAdmins(admins, [&](const ColumnVector* row) {
    if (tbIntColumn(row[AC_ID], 0) != id) return false;
    copied = CopyColumn(row[AC_NAME], name, ADM_ADMIN_NAME_MAX + 1, AC_NAME, nullptr);
    return true;
  });
  return rc == 0 && copied == 0 ? 0 : ADM_ADMIN_FAILURE;
}

int IsLastSystemAdmin(tmTxnDesc* transaction, int32_t id, int* last) {
  if (last == nullptr) return ADM_ADMIN_FAILURE;
  *last = 1;
  TableHandle* admins = nullptr;
  TableHandle* system = nullptr;
  if (OpenAdminTable(transaction, kAdmins, &admins) != 0 || OpenAdminTable(transaction, kSystemAdmins, &system) != 0)
    return ADM_ADMIN_FAILURE;
  // All callers lock the same reserved name, so these checks run one at a time. Otherwise two
  // transactions, each about to disable one of the last two system administrators, could both see
  // the other as still usable.
  if (AdmLockAdmin(transaction, ADM_LAST_SYSTEM_LOCK, xLock) != 0) return ADM_ADMIN_FAILURE;
  auto holdsSystem = [&](int32_t who) {
    ColumnVector key[kAuthColumns] = {};
    key[0] = Int32(who);
    // Only the existence of the row matters, so no buffer is supplied.
    return tbFetch(system, key, nullptr, 0) == TB_OK;
  };
  // Someone without system authority cannot be the last to hold it. If the console, id 1, holds
  // it, there is always one left, and the scan is not needed.
  if (!holdsSystem(id) || holdsSystem(1)) {
    *last = 0;
    return 0;
  }
  // Another usable system administrator: not locked, no failed attempt
  // counted, holding system authority.
  return ScanAdmins(admins, [&](const ColumnVector* row) {
    int32_t other = tbIntColumn(row[AC_ID], 0);
    if (other == id || other == 1) return false;
    // These tests need only the row at hand and so come before the fetch from the other table. If
    // 5 and 7 both hold system authority but 7 has one failed attempt, 5 counts as the last.
    if (tbIntColumn(row[AC_LOCKED], 0) != 0 || tbIntColumn(row[AC_INVALID_COUNT], 0) != 0) return false;
    if (!holdsSystem(other)) return false;
    *last = 0;
    return true;
  });
}
