// Class and copy-group ids (names to ids and back, the id blocks, the
// reference counts) and the deletion of policy sets, classes and copy
// groups that start-up and the policy commands use.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kernel/out.h"
#include "kernel/tm.h"
#include "policy/pm_int.h"

namespace {

// Supplies this file's name, so that callers pass only their own line for the message OpenTable
// issues.
int Open(tmTxnDesc* txn, const char* table, TableHandle** handle, int line) {
  return pm::OpenTable(txn, table, handle, __FILE__, line);
}

// Full scan of an id table for the name of `id` (column 1).
int NameOfId(tmTxnDesc* txn, const char* table, int32_t id, char* name) {
  // The id tables are keyed by name, so finding a name by id means reading rows until one matches;
  // the cost grows with the table. `name` must have room for PM_NAME_SIZE bytes and is an empty
  // string when no row has the id.
  name[0] = '\0';
  TableHandle* handle = nullptr;
  if (Open(txn, table, &handle, __LINE__) != 0) return PM_FAILED;
  if (tbSearchBounds(handle, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, table);
    return PM_FAILED;
  }
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    ColumnVector row[3] = {};
    int rc = tbFetchNext(handle, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return PM_NOT_FOUND;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, table);
      return PM_FAILED;
    }
    if (tbIntColumn(row[1], 0) == id) {
      if (pm::TakeText(row[0], name, PM_NAME_SIZE) != 0) return PM_FAILED;
      return 0;
    }
  }
}

// Direct lookup by key. A null, empty or overlong name cannot be a key, so it gives PM_NOT_FOUND
// without opening the table. The id is 0 whenever the result is not 0.
int IdOfName(tmTxnDesc* txn, const char* table, const char* name, int32_t* id) {
  *id = 0;
  if (name == nullptr || name[0] == '\0' || std::strlen(name) > PM_NAME_MAX) return PM_NOT_FOUND;
  TableHandle* handle = nullptr;
  if (Open(txn, table, &handle, __LINE__) != 0) return PM_FAILED;
  ColumnVector row[3] = {};
  pm::TextCol(row[0], name);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbFetch(handle, row, buffer, sizeof buffer);
  if (rc == TB_OK) {
    *id = tbIntColumn(row[1], 0);
    return 0;
  }
  if (rc == TB_NOT_FOUND) return PM_NOT_FOUND;
  return pm::MapTableFailure(__FILE__, __LINE__, 106, rc, table, true);
}

// Locks a name's id row exclusively and opens its table: 0, or PM_FAILED.
int LockAndOpen(tmTxnDesc* txn, uint32_t lockType, const char* table, const char* name, TableHandle** handle) {
  // The lock comes before any read of the row, because both callers read a count, change it and
  // write it back. Without it, two transactions could start from the same count and one change
  // would be lost.
  if (tmLock(txn, lockType, 0, name, static_cast<uint16_t>(std::strlen(name)), xLock, 1) != TM_LOCK_GRANTED)
    return PM_FAILED;
  return Open(txn, table, handle, __LINE__) != 0 ? PM_FAILED : 0;
}

// Lowers the reference count of a name's id row; `failAtZero` refuses a
// count already 0 (copy groups) instead of keeping it at 0 (classes).
int LowerRefCount(tmTxnDesc* txn, uint32_t lockType, const char* table, const char* name, bool failAtZero) {
  TableHandle* handle = nullptr;
  if (LockAndOpen(txn, lockType, table, name, &handle) != 0) return PM_FAILED;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[3] = {};
  pm::TextCol(row[0], name);
  int rc = tbFetch(handle, row, buffer, sizeof buffer);
  if (rc != TB_OK) {
    outMsgf(104, __FILE__, __LINE__, rc, table);
    return PM_FAILED;
  }
  // The row is kept even when the count reaches 0, so the name retains its id and RaiseRefCount
  // finds it again later. A count of 3 becomes 2, and 1 becomes 0; at 0, a class stays at 0 while
  // a copy group fails before anything is changed.
  int32_t count = tbIntColumn(row[2], 0);
  if (count <= 0 && failAtZero) {
    OUT_DIAG("Usage count went below zero for copy group %s.\n", name);
    return PM_FAILED;
  }
  ColumnVector full[3] = {};
  pm::TextCol(full[0], name);
  // The change is made as a delete followed by an insert. Only the name is set in `full`
  // beforehand; the delete fills in the rest, including the id in column 1, which the insert then
  // writes back unchanged.
  rc = tbDelete(handle, full, buffer, sizeof buffer);
  if (rc == TB_LOG_FULL) return PM_LOG_FULL;
  if (rc != TB_OK) {
    outMsgf(104, __FILE__, __LINE__, rc, table);
    return PM_FAILED;
  }
  pm::IntCol(full[2], std::max(0, count - 1));
  rc = tbInsert(handle, full);
  if (rc != TB_OK) return pm::MapTableFailure(__FILE__, __LINE__, 102, rc, table, true);
  return 0;
}

// Raises the reference count of a name's id row, reserving a new id with
// `next` when the name has none: 0 with the id; 8, 9 (after 1606, 1607),
// 19, 10.
int RaiseRefCount(tmTxnDesc* txn, uint32_t lockType, const char* table, const char* name, int (*next)(int32_t*),
                  int32_t* id) {
  *id = 0;
  TableHandle* handle = nullptr;
  if (LockAndOpen(txn, lockType, table, name, &handle) != 0) return PM_FAILED;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[3] = {};
  pm::TextCol(row[0], name);
  // The delete doubles as the lookup: on success `row` holds the old id and count. If the name is
  // absent, nothing has been removed, and `next` supplies a new id.
  int rc = tbDelete(handle, row, buffer, sizeof buffer);
  int32_t count = 0;
  if (rc == TB_OK) {
    *id = tbIntColumn(row[1], 0);
    count = tbIntColumn(row[2], 0);
  } else if (rc == TB_NOT_FOUND) {
    rc = next(id);
    if (rc != 0) return rc;
  } else {
    return pm::MapTableFailure(__FILE__, __LINE__, 104, rc, table, true);
  }
  ColumnVector full[3] = {};
  pm::TextCol(full[0], name);
  pm::IntCol(full[1], *id);
  // A new name starts at count 1. An existing count of 4 becomes 5, and a negative one is treated
  // as 0 and becomes 1.
  pm::IntCol(full[2], std::max(0, count) + 1);
  rc = tbInsert(handle, full);
  if (rc != TB_OK) return pm::MapTableFailure(__FILE__, __LINE__, 102, rc, table, true);
  return 0;
}

// The next id of a block kept in the anchor; the block is extended by
// `step` in a transaction of its own. The stored mark is read first, so a
// mark raised elsewhere (an audit) is never handed out again.
int NextId(XLatch pmVars::*latch, uint32_t pmVars::*last, uint32_t pmVars::*limit, int column, int32_t step,
           int32_t* id) {
  *id = 0;
  // The pointers to members select the latch, last id and limit, so one routine serves both class
  // and copy-group ids. Latch before reading: whoever holds it is the only one to change that pair
  // of counters.
  pmVars* v = pm::Vars();
  if (v == nullptr) return PM_FAILED;
  pkAcquireMutex(&v->mutex);
  AcquireXLatch(&(v->*latch), &v->mutex);
  // `last` is the id handed out most recently and `limit` is the first one not reserved. With last
  // 5 and limit 8, ids 6 and 7 come straight from memory; at last 7 the test 8 < 8 fails and a new
  // block is needed.
  if (v->*last + 1 < v->*limit) {
    *id = static_cast<int32_t>(++(v->*last));
    ReleaseXLatch(&(v->*latch));
    pkReleaseMutex(&v->mutex);
    return 0;
  }
  uint32_t end = v->*limit;
  // The mutex is released for the duration of the table work, but the latch is kept. Other users
  // of the mutex can go on, while a second request for the same kind of id waits instead of
  // reserving a block too. Each way out from here must release the latch, which is what `fail`
  // does.
  pkReleaseMutex(&v->mutex);
  auto fail = [&](int code) {
    pkAcquireMutex(&v->mutex);
    ReleaseXLatch(&(v->*latch));
    pkReleaseMutex(&v->mutex);
    return code;
  };
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != TM_OK || txn == nullptr) return fail(PM_FAILED);
  if (pm::PmLockGlobalAttr(txn, sixLock) != 0) {
    tmAbort(txn);
    return fail(PM_FAILED);
  }
  TableHandle* handle = nullptr;
  if (Open(txn, pm::kAttributes, &handle, __LINE__) != 0) {
    tmAbort(txn);
    return fail(PM_FAILED);
  }
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[7] = {};
  pm::TextCol(row[0], pm::kGaKey);
  int rc = tbFetch(handle, row, buffer, sizeof buffer);
  if (rc != TB_OK) {
    outMsgf(106, __FILE__, __LINE__, rc, pm::kAttributes);
    tmAbort(txn);
    return fail(PM_FAILED);
  }
  uint32_t stored = static_cast<uint32_t>(tbIntColumn(row[column], 0));
  // Starting from the higher of the two marks prevents reuse. With end 8, stored 8 and step 8, the
  // block is 8 to 15 and the new mark is 16. If the stored mark is 40, the block is 40 to 47 and
  // the mark becomes 48.
  uint32_t from = std::max(stored, end);
  uint32_t newEnd = from + static_cast<uint32_t>(step);
  pm::IntCol(row[column], static_cast<int32_t>(newEnd));
  rc = tbUpdate(handle, row, column);
  if (rc != TB_OK) {
    int code = pm::MapTableFailure(__FILE__, __LINE__, 103, rc, pm::kAttributes, true);
    tmAbort(txn);
    return fail(code);
  }
  // The transaction's text id is taken while the transaction is still open, since the messages
  // after tmEnd need it.
  char tid[TM_TSN_TEXT_SIZE] = "";
  tmPrtTid(txn, tid);
  // The new mark is committed before an id of the block is handed out. If the commit fails, the
  // counters in memory are unchanged and no id is given. Being a separate transaction, the
  // reservation also stands when the caller's own transaction is rolled back; such ids are merely
  // skipped.
  rc = tmEnd(txn);
  if (rc != TM_OK) {
    if (rc == TM_ABORTED) {
      outMsgf(2183, tid);
      return fail(PM_ROLLED_BACK);
    }
    outMsgf(107, __FILE__, __LINE__, tid);
    return fail(PM_FAILED);
  }
  pkAcquireMutex(&v->mutex);
  // For the stored mark 40, `last` becomes 39 so that the increment below yields 40. When both
  // marks agree, `last` already stands just below the new block and simply runs on.
  if (from > end) v->*last = from - 1;  // a mark raised elsewhere: continue above it
  v->*limit = newEnd;
  *id = static_cast<int32_t>(++(v->*last));
  ReleaseXLatch(&(v->*latch));
  pkReleaseMutex(&v->mutex);
  return 0;
}

// The path to a set or class on which one deletion works, shared by TakeLocks and TestPath. It
// borrows the caller's strings. A null `mgmtClass` means that the deletion concerns the set
// itself, and both functions then stop at that level.
struct Lockset {
  tmTxnDesc* txn;
  const char* domain;
  const char* set;
  const char* mgmtClass;
};

// Universe ixLock, domain ixLock, set `setMode`, class xLock (when named):
// 0 or 13.
int TakeLocks(const Lockset& l, int setMode) {
  // Requests run from the universe downwards. PmDelPolicySet asks for xLock on the set, whereas
  // class and group deletions use ixLock there and lock only their class exclusively. Nested
  // deletions repeat these requests within the same transaction.
  if (pm::PmLockUniverse(l.txn, ixLock) != 0 || pmLockDomain(l.txn, l.domain, ixLock) != 0 ||
      pm::PmLockPolicySet(l.txn, l.domain, l.set, setMode) != 0)
    return PM_LOCK_CONFLICT;
  if (l.mgmtClass != nullptr && pm::PmLockMgmtClass(l.txn, l.domain, l.set, l.mgmtClass, xLock) != 0)
    return PM_LOCK_CONFLICT;
  return 0;
}

// 0 when the domain, set and class (when named) exist; 1, 2, 12 otherwise.
int TestPath(const Lockset& l) {
  // Called after TakeLocks, so the answer still holds when the rows are deleted. The test goes
  // from the top down and reports the first missing level.
  int exists = 0;
  if (pmTestDomain(l.txn, l.domain, &exists) != 0) return PM_FAILED;
  if (!exists) return 1;
  if (pm::PmTestPolicySet(l.txn, l.domain, l.set, &exists) != 0) return PM_FAILED;
  if (!exists) return 2;
  if (l.mgmtClass == nullptr) return 0;
  if (pm::PmTestMgmtClass(l.txn, l.domain, l.set, l.mgmtClass, &exists, nullptr) != 0) return PM_FAILED;
  return exists ? 0 : 12;
}

// The rows under a key prefix of text columns: the texts of `column` (and
// the 16-bit values of `shortColumn` when not -1), collected before any of
// them is deleted.
int Collect(tmTxnDesc* txn, const char* table, std::initializer_list<const char*> prefix, int column,
            int shortColumn, std::vector<std::pair<std::string, int16_t>>* out) {
  TableHandle* handle = nullptr;
  if (Open(txn, table, &handle, __LINE__) != 0) return PM_FAILED;
  // Five bound columns cover the longest key prefix, that of the copy-group table. An empty prefix
  // passes null bounds and scans the whole table. The row array below has 22 columns to fit the
  // widest table scanned, the copy groups.
  ColumnVector bound[5] = {};
  int n = 0;
  for (const char* p : prefix) pm::TextCol(bound[n++], p);
  if (tbSearchBounds(handle, n > 0 ? bound : nullptr, n, 0, n > 0 ? bound : nullptr, n, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, table);
    return PM_FAILED;
  }
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    ColumnVector row[22] = {};
    int rc = tbFetchNext(handle, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, table);
      return PM_FAILED;
    }
    // The buffer is reused for every row, so the text is copied out before the next fetch. A name
    // that does not fit ends the collection with an error, because a shortened one would later
    // address the wrong row.
    char text[PM_NAME_SIZE];
    if (pm::TakeText(row[column], text, sizeof text) != 0) {
      OUT_DIAG("A name in table %s is longer than %d characters.\n", table, PM_NAME_MAX);
      return PM_FAILED;
    }
    int16_t value = shortColumn >= 0 ? static_cast<int16_t>(tbIntColumn(row[shortColumn], 0)) : 0;
    out->emplace_back(text, value);
  }
}

// Deletes by the key columns in `key`. A missing row counts as a failure here, since callers have
// already established that it exists.
int DeleteRow(tmTxnDesc* txn, const char* table, ColumnVector* key) {
  TableHandle* handle = nullptr;
  if (Open(txn, table, &handle, __LINE__) != 0) return PM_FAILED;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbDelete(handle, key, buffer, sizeof buffer);
  if (rc == TB_OK) return 0;
  return pm::MapTableFailure(__FILE__, __LINE__, 104, rc, table, true);
}

}  // namespace

// ===========================================================================
// Names and ids
// ===========================================================================

int pmGetMcName(tmTxnDesc* txn, int32_t mcId, char* name) {
  // The two reserved ids have fixed names and are answered without reading the id table. `name`
  // must be large enough for these texts as well as for a table name of PM_NAME_SIZE bytes.
  if (mcId == PM_DEFAULT_MC_ID) {
    std::strcpy(name, "DEFAULT");
    return 0;
  }
  if (mcId == PM_GRACE_MC_ID) {
    std::strcpy(name, "GRACE_PERIOD");
    return 0;
  }
  return NameOfId(txn, pm::kClassIds, mcId, name);
}

int pmGetMcId(tmTxnDesc* txn, const char* name, int32_t* mcId) {
  if (name != nullptr && std::strcmp(name, "DEFAULT") == 0) {
    *mcId = PM_DEFAULT_MC_ID;
    return 0;
  }
  return IdOfName(txn, pm::kClassIds, name, mcId);
}

int pmGetCgName(tmTxnDesc* txn, int32_t cgId, char* name) { return NameOfId(txn, pm::kGroupIds, cgId, name); }

int pmGetCgId(tmTxnDesc* txn, const char* name, int32_t* cgId) { return IdOfName(txn, pm::kGroupIds, name, cgId); }

namespace pm {

// File and line come from the caller, so message 101 points to the place that needed the table.
int OpenTable(tmTxnDesc* txn, const char* table, TableHandle** handle, const char* file, int line) {
  int rc = tbOpen(txn, table, handle);
  if (rc != TB_OK) {
    outMsgf(101, file, line, rc, table);
    return PM_FAILED;
  }
  return 0;
}

int RemoveMcId(tmTxnDesc* txn, const char* name) { return LowerRefCount(txn, LOCK_MC_ID, kClassIds, name, false); }

int RemoveCgId(tmTxnDesc* txn, const char* name) { return LowerRefCount(txn, LOCK_CG_ID, kGroupIds, name, true); }

// Each successful call adds one reference and must be matched by one RemoveMcId when the class row
// is deleted. GetNextMcId is used only if the name has no id row yet. AssignCgId and RemoveCgId
// pair up in the same way.
int AssignMcId(tmTxnDesc* txn, const char* name, int32_t* mcId) {
  return RaiseRefCount(txn, LOCK_MC_ID, kClassIds, name, GetNextMcId, mcId);
}

int AssignCgId(tmTxnDesc* txn, const char* name, int32_t* cgId) {
  return RaiseRefCount(txn, LOCK_CG_ID, kGroupIds, name, GetNextCgId, cgId);
}

int GetNextMcId(int32_t* mcId) {
  // Class ids are reserved 8 at a time with their mark in column 1 of the attributes row;
  // copy-group ids are reserved 16 at a time in column 2. Separate latches let the two kinds be
  // served from memory independently.
  return NextId(&pmVars::mcIdLatch, &pmVars::lastMcId, &pmVars::mcIdLimit, 1, 8, mcId);
}

int GetNextCgId(int32_t* cgId) {
  return NextId(&pmVars::cgIdLatch, &pmVars::lastCgId, &pmVars::cgIdLimit, 2, 16, cgId);
}

// ===========================================================================
// Deletion
// ===========================================================================

int PmDelCopyGroup(tmTxnDesc* txn, const char* domain, const char* set, const char* mgmtClass, const char* group,
                   int16_t copyType) {
  Lockset l{txn, domain, set, mgmtClass};
  int rc = TakeLocks(l, ixLock);
  if (rc != 0) return rc;
  rc = TestPath(l);
  if (rc != 0) return rc;
  TableHandle* handle = nullptr;
  if (Open(txn, kGroups, &handle, __LINE__) != 0) return PM_FAILED;
  ColumnVector key[22] = {};
  TextCol(key[0], domain);
  TextCol(key[1], set);
  TextCol(key[2], mgmtClass);
  ShortCol(key[3], copyType);
  TextCol(key[4], group);
  // Serves only to test existence, so no row buffer is given. It has to precede RemoveCgId;
  // otherwise a request for an absent group would lower the count of a name still in use
  // elsewhere.
  if (tbFetch(handle, key, nullptr, 0) != TB_OK) return 14;
  rc = RemoveCgId(txn, group);
  if (rc != 0) return rc == PM_LOG_FULL || rc == PM_DB_FULL ? rc : PM_FAILED;
  return DeleteRow(txn, kGroups, key);
}

int PmDelMgmtClass(tmTxnDesc* txn, const char* domain, const char* set, const char* mgmtClass) {
  Lockset l{txn, domain, set, mgmtClass};
  int rc = TakeLocks(l, ixLock);
  if (rc != 0) return rc;
  rc = TestPath(l);
  if (rc != 0) return rc;
  std::vector<std::pair<std::string, int16_t>> groups;
  // The name in column 4 does not identify a group by itself: the copy type in column 3 is part of
  // the key, so a class can have a backup and an archive group of the same name. Both values are
  // collected and passed on.
  rc = Collect(txn, kGroups, {domain, set, mgmtClass}, 4, 3, &groups);
  if (rc != 0) return rc;
  for (const auto& [group, type] : groups) {
    rc = PmDelCopyGroup(txn, domain, set, mgmtClass, group.c_str(), type);
    // Lock conflicts and full log or database keep their codes so that the top caller can report
    // them. Other results, such as 14 for a missing group, are reduced to PM_FAILED, because they
    // would be misread as concerning the class.
    if (rc == PM_LOG_FULL || rc == PM_DB_FULL || rc == PM_LOCK_CONFLICT) return rc;
    if (rc != 0) return PM_FAILED;
  }
  rc = RemoveMcId(txn, mgmtClass);
  if (rc != 0) return rc == PM_LOG_FULL || rc == PM_DB_FULL ? rc : PM_FAILED;
  ColumnVector key[15] = {};
  TextCol(key[0], domain);
  TextCol(key[1], set);
  TextCol(key[2], mgmtClass);
  rc = DeleteRow(txn, kClasses, key);
  if (rc != 0) return rc;
  // The set loses its default class when that was the class.
  TableHandle* sets = nullptr;
  if (Open(txn, kSets, &sets, __LINE__) != 0) return PM_FAILED;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[11] = {};
  TextCol(row[0], domain);
  TextCol(row[1], set);
  // The set row must still exist at this point, which is why PmDelPolicySet deletes it only after
  // all its classes.
  rc = tbFetch(sets, row, buffer, sizeof buffer);
  if (rc != TB_OK) return MapTableFailure(__FILE__, __LINE__, 106, rc, kSets, true);
  char defMc[PM_NAME_SIZE];
  if (TakeText(row[3], defMc, sizeof defMc) == 0 && std::strcmp(defMc, mgmtClass) == 0) {
    // A default naming a deleted class would point at nothing, so the column is set to null. Only
    // column 3 is updated.
    NullCol(row[3]);
    rc = tbUpdate(sets, row, 3);
    if (rc != TB_OK) return MapTableFailure(__FILE__, __LINE__, 104, rc, kSets, true);
  }
  return 0;
}

int PmDelPolicySet(tmTxnDesc* txn, const char* domain, const char* set) {
  Lockset l{txn, domain, set, nullptr};
  // Unlike class and group deletion, this holds the whole set exclusively, so no class can be
  // added between collecting the names and deleting the set row.
  int rc = TakeLocks(l, xLock);
  if (rc != 0) return rc;
  rc = TestPath(l);
  if (rc != 0) return rc;
  std::vector<std::pair<std::string, int16_t>> classes;
  rc = Collect(txn, kClasses, {domain, set}, 2, -1, &classes);
  if (rc != 0) return rc;
  for (const auto& entry : classes) {
    rc = PmDelMgmtClass(txn, domain, set, entry.first.c_str());
    if (rc == PM_LOG_FULL || rc == PM_DB_FULL || rc == PM_LOCK_CONFLICT) return rc;
    if (rc != 0) return PM_FAILED;
  }
  ColumnVector key[11] = {};
  TextCol(key[0], domain);
  TextCol(key[1], set);
  TableHandle* handle = nullptr;
  if (Open(txn, kSets, &handle, __LINE__) != 0) return PM_FAILED;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  // A full log is returned without a message here; PmDelTempPolicySets, for one, issues 130 itself
  // when it sees that code.
  rc = tbDelete(handle, key, buffer, sizeof buffer);
  if (rc == TB_OK) return 0;
  if (rc == TB_LOG_FULL) return PM_LOG_FULL;
  outMsgf(104, __FILE__, __LINE__, rc, kSets);
  return PM_FAILED;
}

int CollectNames(tmTxnDesc* txn, const char* table, std::initializer_list<const char*> prefix, int column,
                 std::vector<std::string>* names) {
  std::vector<std::pair<std::string, int16_t>> rows;
  int rc = Collect(txn, table, prefix, column, -1, &rows);
  // Names are appended to what the vector already holds, and those read before an error are passed
  // on too. The return code therefore decides whether the list is complete.
  for (auto& entry : rows) names->push_back(std::move(entry.first));
  return rc;
}

int PmDelTempPolicySets(tmTxnDesc* txn) {
  TableHandle* handle = nullptr;
  if (Open(txn, kSets, &handle, __LINE__) != 0) return PM_FAILED;
  if (tbSearchBounds(handle, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kSets);
    return PM_FAILED;
  }
  // The set name is the second key column, so a domain prefix cannot narrow the search and every
  // set row is read. Only domain names are noted during the scan; deletion starts after it ends,
  // as it removes rows from the same table.
  std::vector<std::string> domains;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    ColumnVector row[11] = {};
    int rc = tbFetchNext(handle, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, kSets);
      return PM_FAILED;
    }
    char domain[PM_NAME_SIZE];
    char set[PM_NAME_SIZE];
    if (TakeText(row[0], domain, sizeof domain) != 0 || TakeText(row[1], set, sizeof set) != 0) continue;
    if (std::strcmp(set, kTempActive) == 0) domains.emplace_back(domain);
  }
  for (const std::string& domain : domains) {
    int rc = PmDelPolicySet(txn, domain.c_str(), kTempActive);
    // The first failure stops the loop and is returned after its message. Sets deleted before it
    // remain deleted within the caller's transaction, and committing or aborting is left to the
    // caller.
    if (rc == 0) continue;
    if (rc == PM_LOG_FULL) outMsgf(130);
    else if (rc == PM_DB_FULL) outMsgf(131);
    else if (rc == PM_LOCK_CONFLICT) OUT_DIAG("Lock conflict deleting temporary policy sets.~");
    else OUT_DIAG("Internal error deleting temporary policy sets.~");
    return rc;
  }
  return 0;
}

}  // namespace pm
