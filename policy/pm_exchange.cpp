// Policy exchanged with a configuration manager: sending a domain with its
// sets, classes and copy groups to a managed server, and on the managed
// server deleting or replacing a managed domain and inserting the received
// definitions (chgAdmin "$$CONFIG_MANAGER$$").
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "policy/pm_int.h"
#include "schedule/cs.h"
#include "server/defverbs.h"
#include "contract/sm_desc.h"

namespace {

using namespace pm;

// Column counts size the ColumnVector arrays given to the table calls, so each has to match its
// table's layout. A column added to a table means changing the count here as well as the row
// indexes used by the senders and the pmAdd functions below.
constexpr int kDomainCols = 17, kSetCols = 11, kClassCols = 15, kGroupCols = 22;
constexpr int kTraceConfig = 115;
constexpr int kFailed = 10, kLockConflict = 13, kNoTxn = 7, kNoLog = 8, kNoDb = 9;

// Moves a text column into a fixed char array of a definition. If TakeText fails, the target
// becomes an empty string, so the definition carries no half-copied or stale text.
void Copy(char* target, size_t size, const ColumnVector& c) {
  if (TakeText(c, target, static_cast<int>(size)) != 0) target[0] = '\0';
}

// A failed insert: 4 database full, 5 log full, another code.
int InsertResult(int rc, const char* table, int line) {
  // A full database gives 9 after message 131, a full log gives 8 after message 130, and another
  // failure gives 10 after message 102. The line comes from the caller, so message 102 names the
  // place that asked for the insert.
  if (rc == TB_OK) return 0;
  if (rc == TB_DB_FULL) {
    outMsgf(131);
    return kNoDb;
  }
  if (rc == TB_LOG_FULL) {
    outMsgf(130);
    return kNoLog;
  }
  outMsgf(102, __FILE__, line, rc, table);
  return kFailed;
}

// The rows of a domain in `table`, in key order.
int DomainRows(tmTxnDesc* t, const char* table, int columns, const char* domain,
               std::vector<std::vector<ColumnVector>>* rows, std::vector<std::vector<unsigned char>>* buffers) {
  // Reads all rows of one domain into memory before the caller sends anything. Rows are appended,
  // and on an error those read so far stay in the vectors, so callers must test the return code
  // before using them.
  TableHandle* h = nullptr;
  int rc = tbOpen(t, table, &h);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    return kFailed;
  }
  // One bound column serves as both the lower and the upper limit, which restricts the scan to
  // keys whose first column equals the domain, whatever the remaining key columns hold.
  ColumnVector bound[1];
  TextCol(bound[0], domain);
  if (tbSearchBounds(h, bound, 1, 0, bound, 1, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, table);
    return kFailed;
  }
  for (;;) {
    std::vector<ColumnVector> row(static_cast<size_t>(columns));
    // Each row gets a buffer of its own because its text columns are pointers into that buffer; a
    // shared one would be overwritten by the next fetch. Moving a vector keeps its heap storage in
    // place, so the pointers stay valid when row and buffer are pushed and when the outer vectors
    // grow. The caller must keep `buffers` alive as long as it reads `rows`.
    std::vector<unsigned char> buffer(TB_ROW_BUFFER_SIZE);
    rc = tbFetchNext(h, row.data(), buffer.data(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, table);
      return kFailed;
    }
    rows->push_back(std::move(row));
    buffers->push_back(std::move(buffer));
  }
}

// A column is a length and a pointer, not a terminated string, so strcmp cannot be used. The type
// test comes first to skip a column without text, and the length test keeps memcmp inside both
// texts.
bool IsActive(const ColumnVector& set) {
  return set.type == TB_COL_STRING && set.value == std::strlen(kActive) &&
         std::memcmp(set.pointer, kActive, set.value) == 0;
}

// Sends the sets of the domain, except the one named kActive, and stops at the first that fails.
// All three senders leave out rows of that set; to match, pmDelDomainObject in mode 1 leaves the
// receiving domain's own kActive set in place.
int SendPolicySets(tmTxnDesc* t, const char* domain, SessionDescriptor* s) {
  std::vector<std::vector<ColumnVector>> rows;
  std::vector<std::vector<unsigned char>> buffers;
  int rc = DomainRows(t, kSets, kSetCols, domain, &rows, &buffers);
  if (rc != 0) return rc;
  for (const auto& r : rows) {
    if (IsActive(r[1])) continue;
    PolicySetDefEx def{};
    Copy(def.domainName, sizeof def.domainName, r[0]);
    Copy(def.setName, sizeof def.setName, r[1]);
    Copy(def.description, sizeof def.description, r[2]);
    Copy(def.defMcName, sizeof def.defMcName, r[3]);
    TRACE(kTraceConfig, "Sending information for policy set %s in domain %s.\n", def.setName, domain);
    if (smSendPolicySet(s, def) != 0) {
      OUT_DIAG("Error sending information for policy set %s in domain %s to managed server.~", def.setName, domain);
      return kFailed;
    }
  }
  return 0;
}

int SendMgmtClasses(tmTxnDesc* t, const char* domain, SessionDescriptor* s) {
  std::vector<std::vector<ColumnVector>> rows;
  std::vector<std::vector<unsigned char>> buffers;
  int rc = DomainRows(t, kClasses, kClassCols, domain, &rows, &buffers);
  if (rc != 0) return rc;
  for (const auto& r : rows) {
    if (IsActive(r[1])) continue;
    // Column 3, the class id, is not sent, since ids belong to the server that assigned them;
    // pmAddMgmtClass obtains one by name at the other end. Columns 5 and 6 are left out too,
    // because Stamp writes the date and administrator anew on insertion.
    MgmtClassDefEx def{};
    Copy(def.domainName, sizeof def.domainName, r[0]);
    Copy(def.setName, sizeof def.setName, r[1]);
    Copy(def.className, sizeof def.className, r[2]);
    Copy(def.description, sizeof def.description, r[4]);
    def.spaceMgTechnique = static_cast<int16_t>(tbIntColumn(r[7], 0));
    def.autoMigNonUse = static_cast<int16_t>(tbIntColumn(r[8], 0));
    def.migRequiresBkup = static_cast<int16_t>(tbIntColumn(r[9], 0));
    Copy(def.migDestination, sizeof def.migDestination, r[10]);
    TRACE(kTraceConfig, "Sending information for management class %s in domain %s, set %s.\n", def.className,
          domain, def.setName);
    if (smSendMgmtClass(s, def) != 0) {
      OUT_DIAG("Error sending information for management class %s in domain %s, policy set %s to managed server.~",
               def.className, domain, def.setName);
      return kFailed;
    }
  }
  return 0;
}

int SendCopyGroups(tmTxnDesc* t, const char* domain, SessionDescriptor* s) {
  std::vector<std::vector<ColumnVector>> rows;
  std::vector<std::vector<unsigned char>> buffers;
  int rc = DomainRows(t, kGroups, kGroupCols, domain, &rows, &buffers);
  if (rc != 0) return rc;
  for (const auto& r : rows) {
    if (IsActive(r[1])) continue;
    CopyGroupDefEx def{};
    Copy(def.domainName, sizeof def.domainName, r[0]);
    Copy(def.setName, sizeof def.setName, r[1]);
    Copy(def.className, sizeof def.className, r[2]);
    def.copyType = static_cast<int16_t>(tbIntColumn(r[3], 0));
    Copy(def.groupName, sizeof def.groupName, r[4]);
    def.frequency = static_cast<int16_t>(tbIntColumn(r[7], 0));
    def.mode = static_cast<int16_t>(tbIntColumn(r[8], 0));
    def.serialization = static_cast<int16_t>(tbIntColumn(r[9], 0));
    // The copy type decides which limits are meaningful: backup groups carry columns 10 to 13,
    // others carry column 14. The fields of the other kind keep the zeros from the initialisation.
    if (def.copyType == PM_COPY_BACKUP) {
      def.verExists = static_cast<int16_t>(tbIntColumn(r[10], 0));
      def.verDeleted = static_cast<int16_t>(tbIntColumn(r[11], 0));
      def.retExtra = static_cast<int16_t>(tbIntColumn(r[12], 0));
      def.retOnly = static_cast<int16_t>(tbIntColumn(r[13], 0));
    } else {
      def.retVer = static_cast<int16_t>(tbIntColumn(r[14], 0));
    }
    Copy(def.destination, sizeof def.destination, r[15]);
    const char* kind = def.copyType == PM_COPY_BACKUP ? "backup" : def.copyType == PM_COPY_ARCHIVE ? "archive" : nullptr;
    TRACE(kTraceConfig,
          "Sending information for %s copy group %s, in domain %s, policy set %s, management class %s to managed "
          "server.\n",
          kind != nullptr ? kind : "unknown", def.groupName, domain, def.setName, def.className);
    // A copy type that is neither backup nor archive leaves `kind` null. The short-circuit then
    // skips the send, and the whole transfer of the domain ends with 10 instead of passing on a
    // group of unknown type.
    if (kind == nullptr || smSendCopyGroup(s, def) != 0) {
      OUT_DIAG("Error sending information for %s copy group %s, in domain %s, policy set %s, management class %s "
               "to managed server.~",
               kind != nullptr ? kind : "unknown", def.groupName, domain, def.setName, def.className);
      return kFailed;
    }
  }
  return 0;
}

// The locks of a change from a configuration manager: 0, or 13 after the
// diagnostic naming `what`.
int ConfigLocks(tmTxnDesc* t, const char* what, std::initializer_list<const char*> names) {
  // The number of names selects the level that is locked exclusively; levels above it get ixLock.
  // One name locks the domain with xLock. Two give ixLock on the domain and xLock on the set.
  // Three give ixLock on domain and set and xLock on the class, which pmAddCopyGroup also uses for
  // the class that will own the group. The array holds three names, so no caller may pass more.
  const char* n[3] = {nullptr, nullptr, nullptr};
  int count = 0;
  for (const char* s : names) n[count++] = s;
  // Locks are requested from the top down, and the first refusal stops the sequence. Locks already
  // granted are not given back here; they stay with the caller's transaction.
  bool ok = PmLockUniverse(t, ixLock) == 0;
  if (ok) ok = pmLockDomain(t, n[0], count == 1 ? xLock : ixLock) == 0;
  if (ok && count >= 2) ok = PmLockPolicySet(t, n[0], n[1], count == 2 ? xLock : ixLock) == 0;
  if (ok && count >= 3) ok = PmLockMgmtClass(t, n[0], n[1], n[2], xLock) == 0;
  if (ok) return 0;
  OUT_DIAG("Unable to add %s--lock conflict detected.~", what);
  return kLockConflict;
}

// 0 when the row of the key exists, 10 after the diagnostic when it does not.
int MustExist(tmTxnDesc* t, const char* table, int columns, std::initializer_list<const char*> key) {
  // Guards the parent chain: a set needs its domain, a class its set, a group its class. The key
  // texts fill the leading columns in order and must form the complete key of the table, at most
  // three names.
  TableHandle* h = nullptr;
  int rc = tbOpen(t, table, &h);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    return kFailed;
  }
  std::vector<ColumnVector> row(static_cast<size_t>(columns));
  int i = 0;
  for (const char* k : key) TextCol(row[static_cast<size_t>(i++)], k);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbFetch(h, row.data(), buffer, sizeof buffer);
  if (rc == TB_OK) return 0;
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, table);
    return kFailed;
  }
  const char* k[3] = {"", "", ""};
  i = 0;
  for (const char* s : key) k[i++] = s;
  // The table is recognised by comparing pointers, not text, so callers must pass the pm table
  // constants themselves. Anything other than kDomains or kSets is reported as a management class.
  if (table == kDomains) OUT_DIAG("Missing definition for domain %s.~", k[0]);
  else if (table == kSets) OUT_DIAG("Missing definition for policy set %s in domain %s.~", k[1], k[0]);
  else OUT_DIAG("Missing definition for management class %s in domain %s, policy set %s.~", k[2], k[0], k[1]);
  return kFailed;
}

// Common last step of the pmAdd functions. `line` is the caller's line, so that messages 101 and
// 102 lead to the function that built the row and not to this helper.
int InsertRow(tmTxnDesc* t, const char* table, ColumnVector* row, int line) {
  TableHandle* h = nullptr;
  int rc = tbOpen(t, table, &h);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, line, rc, table);
    return kFailed;
  }
  return InsertResult(tbInsert(h, row), table, line);
}

// Fills two neighbouring columns, the date at `at` and the administrator name at `at + 1`; for a
// class, `at` is 5 and columns 5 and 6 are written. The packed date lives in the caller's array,
// which therefore has to outlast the insert.
void Stamp(ColumnVector* row, int at, unsigned char* date) {
  PackedDate now;
  LocalDate(&now);
  DateCol(row[at], date, now);
  TextCol(row[at + 1], ADM_CONFIG_MANAGER);
}

}  // namespace

// Sets the empty state: `valid` is 0, and an activation date of 0xFF bytes means that there is
// none. pmAddDomain tests the first byte for exactly that value, so the fill and the test must be
// changed together. A null pointer is accepted, for callers that save nothing.
void pmInitActivationSave(ActivationSave* save) {
  if (save == nullptr) return;
  std::memset(save, 0, sizeof *save);
  std::memset(save->activateDate, 0xFF, sizeof save->activateDate);
}

// Sends the domain first, then sets, classes, copy groups and finally schedules. The order matters
// to the receiver, because pmAddPolicySet, pmAddMgmtClass and pmAddCopyGroup each refuse a
// definition whose parents are absent. It works in a transaction of its own, and a failure partway
// does not recall what has already been sent.
int pmSendDomainObject(const char* domain, SessionDescriptor* session) {
  tmTxnDesc* t = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &t) != TM_OK) {
    OUT_DIAG("Error beginning transaction.~");
    return kNoTxn;
  }
  auto fail = [&](int rc) {
    tmAbort(t);
    return rc;
  };
  // The shared lock conflicts with the ixLock that ConfigLocks, TakeLocks and pmDelDomainObject
  // take on the universe. The separate scans below therefore see one consistent state of the
  // policy tables.
  if (PmLockUniverse(t, sLock) != 0) {
    OUT_DIAG("Unable to send domain %s to managed server--lock conflict detected.~", domain);
    return fail(kLockConflict);
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kDomains, &h);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kDomains);
    return fail(kFailed);
  }
  ColumnVector row[kDomainCols] = {};
  TextCol(row[0], domain);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  if (tbFetch(h, row, buffer, sizeof buffer) != TB_OK) {
    OUT_DIAG("Domain %s not found.~", domain);
    return fail(kFailed);
  }
  DomainDef def{};
  Copy(def.domainName, sizeof def.domainName, row[0]);
  Copy(def.description, sizeof def.description, row[1]);
  def.backRetention = static_cast<int16_t>(tbIntColumn(row[9], 0));
  def.archRetention = static_cast<int16_t>(tbIntColumn(row[10], 0));
  TRACE(kTraceConfig, "Sending information for domain %s.\n", def.domainName);
  if (smSendDomain(session, def) != 0) {
    OUT_DIAG("Error sending information for domain %s to managed server.~", def.domainName);
    return fail(kFailed);
  }
  if ((rc = SendPolicySets(t, def.domainName, session)) != 0) return fail(rc);
  if ((rc = SendMgmtClasses(t, def.domainName, session)) != 0) return fail(rc);
  if ((rc = SendCopyGroups(t, def.domainName, session)) != 0) return fail(rc);
  rc = csSendScheduleObjects(def.domainName, session);
  // Translates the schedule code's results into this function's own: 3 becomes 7 (no transaction),
  // 9 becomes 13 (lock conflict), and other failures become 10.
  if (rc != 0) return fail(rc == 3 ? kNoTxn : rc == 9 ? kLockConflict : kFailed);
  // Nothing was changed.
  tmAbort(t);
  return 0;
}

// Mode 1 clears the domain so that it can be replaced: it keeps the kActive set and the
// administrators' authority, and hands the activation state back in `save`. The other modes remove
// the domain completely, but only when no nodes are assigned. The caller owns the transaction:
// nothing is aborted here, so after an error some rows may already be deleted within it.
int pmDelDomainObject(tmTxnDesc* t, const char* domain, int mode, int* notDeleted, ActivationSave* save,
                      CsSavedSchedules** schedules) {
  if (notDeleted != nullptr) *notDeleted = 0;
  pmInitActivationSave(save);
  if (PmLockUniverse(t, ixLock) != 0 || pmLockDomain(t, domain, xLock) != 0) {
    OUT_DIAG("Unable to delete domain on managed server--lock conflict detected.~");
    return kLockConflict;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kDomains, &h);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kDomains);
    return kFailed;
  }
  ColumnVector row[kDomainCols] = {};
  TextCol(row[0], domain);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  if (tbFetch(h, row, buffer, sizeof buffer) != TB_OK) return 0;
  if (mode < 0 || mode > 3) {
    OUT_DIAG("Invalid object deletion mode %d.~", mode);
    return kFailed;
  }
  // Column 2 counts the domain's nodes. Outside mode 1, a count above 0 keeps the domain, and the
  // function still returns 0; callers learn of it through `notDeleted`. With 3 nodes, mode 0
  // issues message 3350, mode 2 issues 3351, and mode 3 says nothing.
  if (mode != 1 && tbIntColumn(row[2], 0) > 0) {
    if (mode == 0) outMsgf(3350, domain);
    else if (mode == 2) outMsgf(3351, domain);
    if (notDeleted != nullptr) *notDeleted = 1;
    return 0;
  }
  TRACE(kTraceConfig, "Deleting domain %s in mode %d.\n", domain, mode);
  // The sets go before the domain row because PmDelPolicySet checks that the domain still exists.
  // The names are collected first, so no scan of the set table is open while its rows are being
  // deleted.
  std::vector<std::string> sets;
  if (CollectNames(t, kSets, {domain}, 1, &sets) != 0) return kFailed;
  for (const std::string& set : sets) {
    if (mode == 1 && set == kActive) continue;
    rc = PmDelPolicySet(t, domain, set.c_str());
    if (rc != 0) {
      OUT_DIAG("Error deleting policy set %s in domain %s.~", set.c_str(), domain);
      return rc;
    }
  }
  rc = csDeleteDomain(t, domain, mode == 1 ? 1 : 0, schedules);
  if (rc == 1) {
    outMsgf(130);
    return kNoLog;
  }
  if (rc == 9) {
    OUT_DIAG("Unable to delete client schedules for domain on managed server--lock conflict detected.~");
    return kLockConflict;
  }
  if (rc != 0) {
    OUT_DIAG("Unable to delete client schedules for domain on managed server (%d).~", rc);
    return kFailed;
  }
  // A replaced domain returns under the same name, so mode 1 leaves the administrators' references
  // to it alone.
  if (mode != 1) {
    rc = admDelDomainAuth(t, domain);
    if (rc == 11) {
      outMsgf(130);
      return kNoLog;
    }
    if (rc == 12) {
      outMsgf(131);
      return kNoDb;
    }
    if (rc != 0) {
      OUT_DIAG("Error deleting policy administrator references to domain %s.~", domain);
      return kFailed;
    }
  }
  ColumnVector key[kDomainCols] = {};
  TextCol(key[0], domain);
  unsigned char deleted[TB_ROW_BUFFER_SIZE];
  // The delete also returns the removed row through `key`, with its texts in `deleted`. The code
  // below reads the activation state from there, so both must stay untouched until it has been
  // copied.
  rc = tbDelete(h, key, deleted, sizeof deleted);
  if (rc == TB_LOG_FULL) {
    outMsgf(130);
    return kNoLog;
  }
  if (rc != TB_OK) {
    outMsgf(104, __FILE__, __LINE__, rc, kDomains);
    return kFailed;
  }
  if (mode == 1 && save != nullptr) {
    save->valid = 1;
    save->numNodes = tbIntColumn(key[2], 0);
    Copy(save->setLastActivated, sizeof save->setLastActivated, key[3]);
    Copy(save->defMcName, sizeof save->defMcName, key[4]);
    save->defMcId = tbIntColumn(key[5], 0);
    // The date is copied only if the column holds exactly PACKED_DATE_LENGTH bytes. Otherwise the
    // 0xFF fill from pmInitActivationSave remains, and pmAddDomain leaves the column unset.
    if (key[8].type == TB_COL_STRING && key[8].value == PACKED_DATE_LENGTH)
      std::memcpy(save->activateDate, key[8].pointer, PACKED_DATE_LENGTH);
  }
  if (mode == 0) outMsgf(3352, domain);
  else if (mode == 2) outMsgf(3353, domain);
  return 0;
}

// Inserts the domain row, either new with 0 nodes or, with a valid `save` from pmDelDomainObject
// in mode 1, with the node count, last activated set, default class and activation date it had
// before. Without that, a replaced domain would lose its link to the nodes and the active set that
// were kept.
int pmAddDomain(tmTxnDesc* t, const DomainDef* def, const ActivationSave* save) {
  int rc = ConfigLocks(t, "domain", {def->domainName});
  if (rc != 0) return rc;
  TRACE(kTraceConfig, "Adding policy domain %s.\n", def->domainName);
  ColumnVector row[kDomainCols] = {};
  unsigned char date[PACKED_DATE_LENGTH];
  unsigned char activated[PACKED_DATE_LENGTH];
  TextCol(row[0], def->domainName);
  if (def->description[0] != '\0') TextCol(row[1], def->description);
  IntCol(row[2], 0);
  ShortCol(row[9], def->backRetention);
  ShortCol(row[10], def->archRetention);
  Stamp(row, 11, date);
  if (save != nullptr && save->valid) {
    IntCol(row[2], save->numNodes);
    if (save->setLastActivated[0] != '\0') TextCol(row[3], save->setLastActivated);
    if (save->defMcName[0] != '\0') TextCol(row[4], save->defMcName);
    if (save->defMcId != 0) IntCol(row[5], save->defMcId);
    if (save->activateDate[0] != 0xFF) {
      // The column refers to this local copy, which is declared at function level so that it still
      // exists when InsertRow runs.
      std::memcpy(activated, save->activateDate, PACKED_DATE_LENGTH);
      row[8] = tbBytesColumn(activated, PACKED_DATE_LENGTH);
    }
  }
  return InsertRow(t, kDomains, row, __LINE__);
}

int pmAddPolicySet(tmTxnDesc* t, const PolicySetDefEx* def) {
  int rc = ConfigLocks(t, "policy set", {def->domainName, def->setName});
  // Existence is tested only after the locks are held, so the parent cannot be deleted between the
  // test and the insert. The later add functions follow the same order.
  if (rc == 0) rc = MustExist(t, kDomains, kDomainCols, {def->domainName});
  if (rc != 0) return rc;
  TRACE(kTraceConfig, "Adding policy set %s in domain %s.\n", def->setName, def->domainName);
  ColumnVector row[kSetCols] = {};
  unsigned char date[PACKED_DATE_LENGTH];
  TextCol(row[0], def->domainName);
  TextCol(row[1], def->setName);
  if (def->description[0] != '\0') TextCol(row[2], def->description);
  if (def->defMcName[0] != '\0') TextCol(row[3], def->defMcName);
  Stamp(row, 5, date);
  return InsertRow(t, kSets, row, __LINE__);
}

int pmAddMgmtClass(tmTxnDesc* t, const MgmtClassDefEx* def) {
  int rc = ConfigLocks(t, "management class", {def->domainName, def->setName, def->className});
  if (rc == 0) rc = MustExist(t, kDomains, kDomainCols, {def->domainName});
  if (rc == 0) rc = MustExist(t, kSets, kSetCols, {def->domainName, def->setName});
  if (rc != 0) return rc;
  TRACE(kTraceConfig, "Adding information for management class %s in domain %s, set %s.\n", def->className,
        def->domainName, def->setName);
  int32_t mcId = 0;
  // The id depends on the class name alone. If two sets each have a class of the same name, both
  // rows get the same id and its reference count goes from 1 to 2. The count is raised before the
  // row is inserted, so a caller that gets an error must abort the transaction to undo it.
  if ((rc = AssignMcId(t, def->className, &mcId)) != 0) return rc;
  ColumnVector row[kClassCols] = {};
  unsigned char date[PACKED_DATE_LENGTH];
  TextCol(row[0], def->domainName);
  TextCol(row[1], def->setName);
  TextCol(row[2], def->className);
  IntCol(row[3], mcId);
  if (def->description[0] != '\0') TextCol(row[4], def->description);
  Stamp(row, 5, date);
  ShortCol(row[7], def->spaceMgTechnique);
  ShortCol(row[8], def->autoMigNonUse);
  ShortCol(row[9], def->migRequiresBkup);
  if (def->migDestination[0] != '\0') TextCol(row[10], def->migDestination);
  return InsertRow(t, kClasses, row, __LINE__);
}

int pmAddCopyGroup(tmTxnDesc* t, const CopyGroupDefEx* def) {
  int rc = ConfigLocks(t, "copy group", {def->domainName, def->setName, def->className});
  if (rc == 0) rc = MustExist(t, kDomains, kDomainCols, {def->domainName});
  if (rc == 0) rc = MustExist(t, kSets, kSetCols, {def->domainName, def->setName});
  if (rc == 0) rc = MustExist(t, kClasses, kClassCols, {def->domainName, def->setName, def->className});
  if (rc != 0) return rc;
  // The class's id.
  TableHandle* classes = nullptr;
  // MustExist discards the row it reads, so the class is fetched again for its id in column 3,
  // which is stored in column 5 of the group.
  if ((rc = tbOpen(t, kClasses, &classes)) != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kClasses);
    return kFailed;
  }
  ColumnVector mc[kClassCols] = {};
  TextCol(mc[0], def->domainName);
  TextCol(mc[1], def->setName);
  TextCol(mc[2], def->className);
  unsigned char mcBuffer[TB_ROW_BUFFER_SIZE];
  if ((rc = tbFetch(classes, mc, mcBuffer, sizeof mcBuffer)) != TB_OK) {
    outMsgf(106, __FILE__, __LINE__, rc, kClasses);
    return kFailed;
  }
  int32_t cgId = 0;
  if ((rc = AssignCgId(t, def->groupName, &cgId)) != 0) return rc;
  const bool backup = def->copyType == PM_COPY_BACKUP;
  TRACE(kTraceConfig,
        "Adding information for %s copy group %s, in domain %s, policy set %s, management class %s to managed "
        "server.\n",
        backup ? "backup" : "archive", def->groupName, def->domainName, def->setName, def->className);
  ColumnVector row[kGroupCols] = {};
  unsigned char date[PACKED_DATE_LENGTH];
  TextCol(row[0], def->domainName);
  TextCol(row[1], def->setName);
  TextCol(row[2], def->className);
  ShortCol(row[3], def->copyType);
  TextCol(row[4], def->groupName);
  IntCol(row[5], tbIntColumn(mc[3], 0));
  IntCol(row[6], cgId);
  ShortCol(row[7], def->frequency);
  ShortCol(row[8], def->mode);
  ShortCol(row[9], def->serialization);
  if (backup) {
    ShortCol(row[10], def->verExists);
    ShortCol(row[11], def->verDeleted);
    ShortCol(row[12], def->retExtra);
    ShortCol(row[13], def->retOnly);
    // Backup groups get a fixed value in column 14, which archive groups use for `retVer`.
    // SendCopyGroups does not transmit that column for backup groups, so it is set here on
    // insertion.
    ShortCol(row[14], 365);
  } else {
    ShortCol(row[14], def->retVer);
  }
  if (def->destination[0] != '\0') TextCol(row[15], def->destination);
  Stamp(row, 16, date);
  return InsertRow(t, kGroups, row, __LINE__);
}
