// Start-up of policy (anchor, temporary sets, class-row completion, id
// marks) and the install of the policy tables with the default policy.
#include <cstring>
#include <string>
#include <vector>

#include "kernel/out.h"
#include "kernel/tm.h"
#include "policy/pm_int.h"

namespace {

using namespace pm;

// Creates the policy tables with their default rows and, at each start, brings the policy anchor
// up from what those tables hold. pmInstall works inside the caller's transaction and leaves
// ending it to the caller, whereas pmInit begins and ends its own. The attributes row links the
// two: InstallDefaults writes the id marks into it, and pmInit fails if it cannot fetch that row.
// The helpers report a failure by message and return -1 without aborting, so the function that
// owns the transaction has to do that.
struct TableDef {
  const char* name;
  int columns;
  int keys;
};

// Key columns lead each row, so the key count also says which columns identify it: the 5 of
// kGroups are domain, set, class, copy type and group, filled as row[0] to row[4] below.
const TableDef kTableDefs[] = {
    {kAttributes, 7, 1}, {kDomains, 17, 1}, {kStgPoolLimits, 6, 2}, {kMembers, 2, 1},  {kSets, 11, 2},
    {kClasses, 15, 3},   {kGroups, 22, 5},  {kClassIds, 3, 1},      {kGroupIds, 3, 1},
};

constexpr const char* kStandard = "STANDARD";
constexpr const char* kConsole = "SERVER_CONSOLE";
// Stays below the class mark of 16 that InstallDefaults stores, so pmInit resumes at 15 and this
// id counts as already used.
constexpr int32_t kStandardMcId = 15;
constexpr int32_t kStandardCgId = 1;

int Insert(tmTxnDesc* txn, const char* table, ColumnVector* row) {
  TableHandle* handle = nullptr;
  int rc = tbOpen(txn, table, &handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    return -1;
  }
  rc = tbInsert(handle, row);
  if (rc != TB_OK) {
    outMsgf(102, __FILE__, __LINE__, rc, table);
    return -1;
  }
  return 0;
}

// The rows refer to one another by name and id: the domain names its default class and carries
// that class's id, which the class, group and id rows repeat. A change to one of these values has
// to be made in all of them.
int InstallDefaults(tmTxnDesc* txn, PackedDate date) {
  unsigned char dateBytes[PACKED_DATE_LENGTH];
  // Sized for the widest table, kGroups with 22 columns; the narrower tables use the leading part.
  ColumnVector row[22];

  // Each row starts from null columns because the array is reused. Without this, the archive
  // groups, which leave columns 10 to 13 unset, would inherit 2, 1, 30 and 60 from the backup
  // groups inserted before them.
  auto clear = [&] {
    for (ColumnVector& c : row) c = ColumnVector{};
  };
  clear();
  TextCol(row[0], kGaKey);
  IntCol(row[1], 16);
  IntCol(row[2], 16);
  if (Insert(txn, kAttributes, row) != 0) return -1;

  clear();
  TextCol(row[0], kStandard);
  TextCol(row[1], "Installed default policy domain.");
  IntCol(row[2], 0);
  TextCol(row[3], kStandard);
  TextCol(row[4], kStandard);
  IntCol(row[5], kStandardMcId);
  DateCol(row[8], dateBytes, date);
  ShortCol(row[9], 30);
  ShortCol(row[10], 365);
  row[11] = row[8];
  TextCol(row[12], kConsole);
  if (Insert(txn, kDomains, row) != 0) return -1;

  // The same definition is stored twice, as the active set and as the set it is named after in
  // column 3.
  for (const char* set : {kActive, kStandard}) {
    clear();
    TextCol(row[0], kStandard);
    TextCol(row[1], set);
    TextCol(row[2], "Installed default policy set.");
    TextCol(row[3], kStandard);
    DateCol(row[5], dateBytes, date);
    TextCol(row[6], kConsole);
    if (Insert(txn, kSets, row) != 0) return -1;
  }
  for (const char* set : {kActive, kStandard}) {
    clear();
    TextCol(row[0], kStandard);
    TextCol(row[1], set);
    TextCol(row[2], kStandard);
    IntCol(row[3], kStandardMcId);
    TextCol(row[4], "Installed default management class.");
    DateCol(row[5], dateBytes, date);
    TextCol(row[6], kConsole);
    ShortCol(row[7], 3);
    ShortCol(row[8], 0);
    ShortCol(row[9], 1);
    // Filled here, so on a fresh install CompleteClasses stops at the first class row and rewrites
    // nothing.
    TextCol(row[10], kSpaceMgPool);
    if (Insert(txn, kClasses, row) != 0) return -1;
  }
  // Two copy types in two sets give four group rows, all sharing one group id.
  for (int16_t type : {PM_COPY_BACKUP, PM_COPY_ARCHIVE}) {
    for (const char* set : {kActive, kStandard}) {
      clear();
      TextCol(row[0], kStandard);
      TextCol(row[1], set);
      TextCol(row[2], kStandard);
      ShortCol(row[3], type);
      TextCol(row[4], kStandard);
      IntCol(row[5], kStandardMcId);
      IntCol(row[6], kStandardCgId);
      ShortCol(row[9], 2);
      ShortCol(row[14], 365);
      if (type == PM_COPY_BACKUP) {
        ShortCol(row[7], 0);
        ShortCol(row[8], 1);
        ShortCol(row[10], 2);
        ShortCol(row[11], 1);
        ShortCol(row[12], 30);
        ShortCol(row[13], 60);
        TextCol(row[15], "BACKUPPOOL");
      } else {
        ShortCol(row[7], 10000);
        ShortCol(row[8], 2);
        TextCol(row[15], "ARCHIVEPOOL");
      }
      DateCol(row[16], dateBytes, date);
      TextCol(row[17], kConsole);
      if (Insert(txn, kGroups, row) != 0) return -1;
    }
  }
  clear();
  TextCol(row[0], kStandard);
  IntCol(row[1], kStandardMcId);
  // The reference count of the name: the class exists once in each of the two sets.
  IntCol(row[2], 2);
  if (Insert(txn, kClassIds, row) != 0) return -1;
  clear();
  TextCol(row[0], kStandard);
  IntCol(row[1], kStandardCgId);
  // Four references, one for each group row inserted above (2 types x 2 sets).
  IntCol(row[2], 4);
  return Insert(txn, kGroupIds, row);
}

// Fills column 10 of the leading class rows that lack it; the scan stops at
// the first row that has one. The keys are collected before any rewrite.
int CompleteClasses(tmTxnDesc* txn) {
  TableHandle* handle = nullptr;
  int rc = tbOpen(txn, kClasses, &handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kClasses);
    return -1;
  }
  // No bounds are given, so the scan runs over the whole table in key order.
  if (tbSearchBounds(handle, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kClasses);
    return -1;
  }
  // Holds its own copies of the key texts, since the next fetch reuses the row buffer.
  struct Key {
    std::string domain, set, name;
  };
  std::vector<Key> keys;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    ColumnVector row[15] = {};
    rc = tbFetchNext(handle, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, kClasses);
      return -1;
    }
    if (row[10].type != TB_COL_NULL) break;
    Key k;
    for (int i = 0; i < 3; ++i) {
      std::string& target = i == 0 ? k.domain : i == 1 ? k.set : k.name;
      // The text is taken by pointer and length, not up to a terminator. A column that is not a
      // string leaves its key part empty.
      if (row[i].type == TB_COL_STRING && row[i].pointer != nullptr)
        target.assign(static_cast<const char*>(row[i].pointer), row[i].value);
    }
    keys.push_back(std::move(k));
  }
  for (const Key& k : keys) {
    // Only the three key columns and column 10 are set; the update is told to work on column 10,
    // so the null columns in between are not meant as new values.
    ColumnVector row[15] = {};
    TextCol(row[0], k.domain.c_str());
    TextCol(row[1], k.set.c_str());
    TextCol(row[2], k.name.c_str());
    TextCol(row[10], kSpaceMgPool);
    rc = tbUpdate(handle, row, 10);
    // A full database and a full log have their own messages, but every failure ends the pass with
    // -1, upon which pmInit aborts the transaction.
    if (rc == TB_DB_FULL) outMsgf(1607);
    else if (rc == TB_LOG_FULL) outMsgf(1606);
    else if (rc != TB_OK) outMsgf(103, __FILE__, __LINE__, rc, kClasses);
    if (rc != TB_OK) return -1;
  }
  return 0;
}

}  // namespace

// Returns 0, or -1 after a message. The tables must all exist before InstallDefaults opens them.
int pmInstall(tmTxnDesc* transaction, PackedDate installDate, int loadFormat) {
  for (const TableDef& t : kTableDefs) {
    int rc = tbCreate(transaction, t.name, t.columns, t.keys, 0);
    if (rc != TB_OK) {
      outMsgf(100, __FILE__, __LINE__, rc, t.name);
      return -1;
    }
  }
  // A nonzero loadFormat leaves the tables empty, without even the attributes row that pmInit
  // reads.
  if (loadFormat) return 0;
  return InstallDefaults(transaction, installDate);
}

// Returns 0 once the id counters are set, otherwise -1. The attribute read, the removal of
// temporary sets and the class completion share one transaction, so a failure in a later step also
// takes back the earlier changes.
int pmInit(int cacheLimit) {
  pmTerm();  // a second start in one process begins from nothing
  if (CreateAnchor(cacheLimit) != 0) return -1;
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != TM_OK || txn == nullptr) {
    OUT_DIAG("Unable to begin PM init read transaction.\n");
    return -1;
  }
  TableHandle* handle = nullptr;
  int rc = tbOpen(txn, kAttributes, &handle);
  if (rc != TB_OK) {
    tmAbort(txn);
    outMsgf(101, __FILE__, __LINE__, rc, kAttributes);
    return -1;
  }
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[7] = {};
  TextCol(row[0], kGaKey);
  rc = tbFetch(handle, row, buffer, sizeof buffer);
  if (rc != TB_OK) {
    tmAbort(txn);
    OUT_DIAG("Error %d fetch from table %s.\n", rc, kAttributes);
    return -1;
  }
  uint32_t hwmMcId = static_cast<uint32_t>(tbIntColumn(row[1], 16));
  uint32_t hwmCgId = static_cast<uint32_t>(tbIntColumn(row[2], 16));
  // The temporary sets of an import are the database server's to remove at
  // its own start: an agent removing them would break an import running there.
  if (pkIsServerRole()) {
    rc = PmDelTempPolicySets(txn);
    if (rc != 0) {
      tmAbort(txn);
      OUT_DIAG("Error %d deleting temporary policy sets.~", rc);
      return -1;
    }
  }
  if (CompleteClasses(txn) != 0) {
    tmAbort(txn);
    return -1;
  }
  // The transaction's text id is taken while it still exists, because the messages after a failed
  // tmEnd need it.
  char tid[TM_TSN_TEXT_SIZE] = "";
  tmPrtTid(txn, tid);
  rc = tmEnd(txn);
  if (rc != TM_OK) {
    if (rc == TM_ABORTED) outMsgf(2183, tid);
    else outMsgf(107, __FILE__, __LINE__, tid);
    return -1;
  }
  // The anchor gets its counters only after the commit succeeded, and under the mutex that guards
  // it.
  pmVars* v = Vars();
  pkAcquireMutex(&v->mutex);
  v->mcIdLimit = hwmMcId;
  // The last used id is one below the stored mark: a fresh install stores 16, which gives a limit
  // of 16 and a last id of 15.
  v->lastMcId = hwmMcId - 1;
  v->cgIdLimit = hwmCgId;
  v->lastCgId = hwmCgId - 1;
  pkReleaseMutex(&v->mutex);
  return 0;
}
