// Domain membership of nodes, the existence tests and the policy locks.
#include <cstring>
#include <string>

#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "policy/pm_int.h"

namespace {

// Takes a policy lock whose key is the names joined by "." (no terminator).
int Lock(tmTxnDesc* txn, uint32_t type, std::initializer_list<const char*> names, int mode, const char* what) {
  // The names "D1", "S1" and "M1" give the 8-byte key "D1.S1.M1". Everyone who locks the same
  // object must build the same bytes, since a different key would be a different lock.
  std::string key;
  for (const char* n : names) {
    if (!key.empty()) key += '.';
    key += n;
  }
  TRACE(TR_PMLOCK, "Acquiring lock (%s) on %s %s.\n", tmLockMode(mode), what, key.c_str());
  int rc = tmLock(txn, type, 0, key.data(), static_cast<uint16_t>(key.size()), mode, 1);
  // Any result other than granted becomes -1. Callers turn it into their own code, so it has to
  // stay distinct from the PM_ codes.
  if (rc == TM_LOCK_GRANTED) return 0;
  TRACE(TR_PMLOCK, "Lock acquisition (%s) failed for %s name %s.\n", tmLockMode(mode), what, key.c_str());
  return -1;
}

// For locks of which there is only one per type: the key has length 0, and the one-byte array
// merely provides a valid pointer.
int LockNoKey(tmTxnDesc* txn, uint32_t type, int mode, const char* what) {
  TRACE(TR_PMLOCK, "Acquiring lock (%s) on %s.\n", tmLockMode(mode), what);
  static const char kNone[1] = {0};
  int rc = tmLock(txn, type, 0, kNone, 0, mode, 1);
  if (rc == TM_LOCK_GRANTED) return 0;
  TRACE(TR_PMLOCK, "Lock acquisition (%s) failed for %s.\n", tmLockMode(mode), what);
  return -1;
}

// Opens the node memberships, the key of the node's row in `row`: 0, or
// PM_FAILED after message 101.
int OpenMembership(tmTxnDesc* txn, int32_t nodeId, TableHandle** table, ColumnVector* row) {
  if (pm::OpenTable(txn, pm::kMembers, table, __FILE__, __LINE__) != 0) return PM_FAILED;
  pm::IntCol(row[0], nodeId);
  return 0;
}

// The membership row of the node in the open `table`: 0 with the name, 5
// none, 10.
int FetchMember(TableHandle* table, int32_t nodeId, char* name) {
  // Column 0 is the node id, which is the whole key, so a node belongs to at most one domain;
  // column 1 is the domain's name.
  ColumnVector row[2] = {};
  pm::IntCol(row[0], nodeId);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbFetch(table, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return 5;
  if (rc != TB_OK) {
    outMsgf(106, __FILE__, __LINE__, rc, pm::kMembers);
    return PM_FAILED;
  }
  // A row without a usable name counts as damage (PM_FAILED) and not as "no membership" (5), so
  // callers do not take the node for unassigned.
  if (pm::TakeText(row[1], name, PM_NAME_SIZE) != 0 || name[0] == '\0') {
    OUT_DIAG("The domain name of node id %d in table %s is not valid.\n", static_cast<int>(nodeId), pm::kMembers);
    return PM_FAILED;
  }
  return 0;
}

}  // namespace

namespace pm {

// Reads the node's membership row: 0 with the name, 5 none, 10.
int ReadMember(tmTxnDesc* txn, int32_t nodeId, char* name) {
  // The name is emptied first, so it is a valid string on each failure before the fetch. No lock
  // is taken here; the caller must already hold the universe lock.
  name[0] = '\0';
  TableHandle* table = nullptr;
  if (OpenTable(txn, kMembers, &table, __FILE__, __LINE__) != 0) return PM_FAILED;
  return FetchMember(table, nodeId, name);
}

// Does the work of PmLockUniverse and ReadMember with the lock and the table open joined in one
// call. A refused lock gives -1, apart from 5 and PM_FAILED, so callers must test for -1 on its
// own.
int PmLockUniverseAndReadMember(tmTxnDesc* txn, int mode, int32_t nodeId, char* name) {
  name[0] = '\0';
  TRACE(TR_PMLOCK, "Acquiring lock (%s) on %s.\n", tmLockMode(mode), "PM universe lock");
  static const char kNone[1] = {0};
  const TmLockAsk universe = {LOCK_UNIVERSE, 0, kNone, 0, mode};
  TableHandle* table = nullptr;
  // `opened` starts as a failure, so the table is used only if the call really reported TB_OK.
  int refused = 1, opened = TB_NOT_AVAILABLE;
  if (tbLockAndOpen(txn, &universe, 1, 1, &refused, kMembers, &table, &opened) != TM_LOCK_GRANTED) {
    TRACE(TR_PMLOCK, "Lock acquisition (%s) failed for %s.\n", tmLockMode(mode), "PM universe lock");
    return -1;
  }
  if (opened != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, opened, kMembers);
    return PM_FAILED;
  }
  return FetchMember(table, nodeId, name);
}

int PmLockDomainAndEnd(tmTxnDesc* txn, const char* domainName, int mode, int* ended) {
  TRACE(TR_PMLOCK, "Acquiring lock (%s) on %s %s.\n", tmLockMode(mode), "domain", domainName);
  // The type and key must be the same as those pmLockDomain builds, the bare domain name without a
  // terminator, or the two would not exclude each other.
  const TmLockAsk ask = {LOCK_DOMAIN, 0, domainName, static_cast<uint16_t>(std::strlen(domainName)), mode};
  if (tbLockAndEnd(txn, &ask, 1, ended) == TM_LOCK_GRANTED) return 0;
  TRACE(TR_PMLOCK, "Lock acquisition (%s) failed for %s name %s.\n", tmLockMode(mode), "domain", domainName);
  return -1;
}

}  // namespace pm

namespace {

using pm::ReadMember;

// Rewrites the domain's row with numNodes moved by `delta`: 0, 1 no row, 4
// never activated (when `needActive`), 8, 9, 10.
int MoveNodeCount(tmTxnDesc* txn, const char* domain, int delta, bool needActive) {
  TableHandle* table = nullptr;
  if (pm::OpenTable(txn, pm::kDomains, &table, __FILE__, __LINE__) != 0) return PM_FAILED;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  // This first read only checks, so that a missing row, a domain that is not active or a bad count
  // is found before anything is deleted.
  ColumnVector row[17] = {};
  pm::TextCol(row[0], domain);
  int rc = tbFetch(table, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return 1;
  if (rc != TB_OK) {
    outMsgf(106, __FILE__, __LINE__, rc, pm::kDomains);
    return PM_FAILED;
  }
  // Column 3 is empty until the domain has been activated. Adding a node requires it; removing one
  // does not, so a node can always leave.
  if (needActive && row[3].type == TB_COL_NULL) return 4;
  // An empty count reads as 0. With `delta` -1 that gives -1, which is reported as a failure and
  // leaves the row as it was.
  int32_t count = tbIntColumn(row[2], 0) + delta;
  if (count < 0) {
    OUT_DIAG("Node count went negative for domain %.*s.\n", PM_NAME_MAX, domain);
    return PM_FAILED;
  }
  // A second row that takes the deleted contents, so the insert puts back all 17 columns with only
  // column 2 changed.
  ColumnVector full[17] = {};
  pm::TextCol(full[0], domain);
  unsigned char old[TB_ROW_BUFFER_SIZE];
  rc = tbDelete(table, full, old, sizeof old);
  if (rc != TB_OK) return pm::MapTableFailure(__FILE__, __LINE__, 104, rc, pm::kDomains, false);
  pm::IntCol(full[2], count);
  rc = tbInsert(table, full);
  if (rc != TB_OK) return pm::MapTableFailure(__FILE__, __LINE__, 102, rc, pm::kDomains, false);
  return 0;
}

int AddMember(tmTxnDesc* txn, int32_t nodeId, const char* domain) {
  // The count is moved first because that step also proves that the domain exists and is active.
  // On 1 or 4 no membership row is written.
  int rc = MoveNodeCount(txn, domain, 1, true);
  if (rc != 0) return rc;
  TableHandle* table = nullptr;
  ColumnVector row[2] = {};
  if (OpenMembership(txn, nodeId, &table, row) != 0) return PM_FAILED;
  pm::TextCol(row[1], domain);
  rc = tbInsert(table, row);
  if (rc != TB_OK) return pm::MapTableFailure(__FILE__, __LINE__, 102, rc, pm::kMembers, false);
  return 0;
}

// Needs the domain that the membership row names, which callers read beforehand, so that the right
// count goes down.
int RemoveMember(tmTxnDesc* txn, int32_t nodeId, const char* domain) {
  TableHandle* table = nullptr;
  ColumnVector row[2] = {};
  if (OpenMembership(txn, nodeId, &table, row) != 0) return PM_FAILED;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbDelete(table, row, buffer, sizeof buffer);
  if (rc != TB_OK) return pm::MapTableFailure(__FILE__, __LINE__, 104, rc, pm::kMembers, false);
  rc = MoveNodeCount(txn, domain, -1, false);
  // A missing domain row here means that the tables disagree. It is not passed on as 1, because to
  // the callers 1 means that the domain name they gave is wrong.
  return rc == 1 ? PM_FAILED : rc;
}

// Tests only for presence and length, not for the characters in the name.
bool ValidName(const char* name) { return name != nullptr && name[0] != '\0' && std::strlen(name) <= PM_NAME_MAX; }

// Whether a row with the first `keys` key columns exists in `table`.
int Exists(tmTxnDesc* txn, const char* table, std::initializer_list<const char*> keys, int* exists, int32_t* id,
           int idColumn) {
  *exists = 0;
  TableHandle* handle = nullptr;
  int rc = tbOpen(txn, table, &handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    return PM_FAILED;
  }
  // One array serves domain, set and class rows, so it must be at least as wide as the widest of
  // them. Only the key columns are filled.
  ColumnVector row[22] = {};
  int n = 0;
  for (const char* k : keys) pm::TextCol(row[n++], k);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  // Without `id` the fetch gets no buffer, as only the presence of the row matters. With `id` the
  // columns are needed to read `idColumn`.
  rc = tbFetch(handle, row, id != nullptr ? buffer : nullptr, id != nullptr ? sizeof buffer : 0);
  if (rc == TB_OK) {
    *exists = 1;
    if (id != nullptr) *id = tbIntColumn(row[idColumn], 0);
  }
  return 0;
}

}  // namespace

namespace pm {

int PmLockUniverse(tmTxnDesc* txn, int mode) { return LockNoKey(txn, LOCK_UNIVERSE, mode, "PM universe lock"); }

int PmLockPolicySet(tmTxnDesc* txn, const char* domain, const char* set, int mode) {
  return Lock(txn, LOCK_SET, {domain, set}, mode, "policy set");
}

int PmLockMgmtClass(tmTxnDesc* txn, const char* domain, const char* set, const char* mgmtClass, int mode) {
  return Lock(txn, LOCK_CLASS, {domain, set, mgmtClass}, mode, "management class");
}

int PmLockGlobalAttr(tmTxnDesc* txn, int mode) {
  return LockNoKey(txn, LOCK_GLOBAL, mode, "PM global attributes lock");
}

int PmTestPolicySet(tmTxnDesc* txn, const char* domain, const char* set, int* exists) {
  return Exists(txn, kSets, {domain, set}, exists, nullptr, 0);
}

int PmTestMgmtClass(tmTxnDesc* txn, const char* domain, const char* set, const char* mgmtClass, int* exists,
                    int32_t* mcId) {
  // Column 3 of a class row is the class id. `*mcId` is written only when the class exists, so a
  // caller must look at `*exists` before using it.
  int32_t id = 0;
  int rc = Exists(txn, kClasses, {domain, set, mgmtClass}, exists, &id, 3);
  if (mcId != nullptr && *exists) *mcId = id;
  return rc;
}

}  // namespace pm

int pmLockDomain(tmTxnDesc* txn, const char* domainName, int mode) {
  return Lock(txn, pm::LOCK_DOMAIN, {domainName}, mode, "domain");
}

int pmTestDomain(tmTxnDesc* txn, const char* domainName, int* exists) {
  return Exists(txn, pm::kDomains, {domainName}, exists, nullptr, 0);
}

// Takes the universe before the domain, the order used throughout. The universe lock is only an
// intent lock, so work on other domains can go on. An unusable name gives 1, the same code as a
// domain without a row.
int pmAddNodeId(tmTxnDesc* txn, int32_t nodeId, const char* domainName) {
  if (!ValidName(domainName)) return 1;
  if (pm::PmLockUniverse(txn, ixLock) != 0 || pmLockDomain(txn, domainName, xixLock) != 0) return PM_FAILED;
  return AddMember(txn, nodeId, domainName);
}

int pmDeleteNodeId(tmTxnDesc* txn, int32_t nodeId) {
  char domain[PM_NAME_SIZE];
  // The node's domain is not known until its membership is read, so the universe lock comes with
  // the read and the domain lock follows.
  int rc = pm::PmLockUniverseAndReadMember(txn, ixLock, nodeId, domain);
  // -1 is no public code, so the refused lock is translated before the other codes are passed on.
  if (rc == -1) return PM_FAILED;
  if (rc != 0) return rc;
  if (pmLockDomain(txn, domain, xixLock) != 0) return PM_FAILED;
  return RemoveMember(txn, nodeId, domain);
}

int pmTransferNodeId(tmTxnDesc* txn, int32_t nodeId, const char* domainName) {
  if (!ValidName(domainName)) return 1;
  char domain[PM_NAME_SIZE];
  // The exclusive universe lock shuts out the intent locks that adding and deleting take, so
  // neither of the two domains is locked by itself.
  int rc = pm::PmLockUniverseAndReadMember(txn, xLock, nodeId, domain);
  if (rc == -1) return PM_FAILED;
  if (rc != 0) return rc;
  // The old row has to go first, since the node id alone is the key and a second row for it could
  // not be inserted. A transfer to the same domain is not special: a count of 3 goes to 2 and back
  // to 3.
  rc = RemoveMember(txn, nodeId, domain);
  if (rc != 0) return rc;
  return AddMember(txn, nodeId, domainName);
}

int pmDomainNameForNode(tmTxnDesc* txn, int32_t nodeId, char* domainName) {
  // A null result pointer is treated as a programming error and ends in pkAbort, not in a return
  // code.
  if (domainName == nullptr) pkAbort("PMNP001");
  domainName[0] = '\0';
  if (pm::PmLockUniverse(txn, ixLock) != 0) return PM_FAILED;
  return ReadMember(txn, nodeId, domainName);
}

int pmMatchDomains(tmTxnDesc* txn, char* patterns, slist* list) {
  // A refused lock has its own code here, unlike in the functions above, which answer PM_FAILED.
  if (pm::PmLockUniverse(txn, sLock) != 0) return PM_LOCK_CONFLICT;
  // Folds the caller's buffer in place, so `patterns` must be writable and comes back changed.
  StrUpper(patterns);
  return tuMatchStrCol(txn, patterns, pm::kDomains, 0, list) != 0 ? PM_FAILED : 0;
}
