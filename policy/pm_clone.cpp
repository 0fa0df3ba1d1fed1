// Copies of policy sets, classes and copy groups: the clones of COPY DOMAIN
// and COPY POLICYSET, and the replacement of a domain's "ACTIVE" classes and
// groups by an activation. Every copied class and group takes the id of its
// name with the name's reference count raised.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/out.h"
#include "policy/pm_int.h"

namespace {

using pm::kClasses;
using pm::kGroups;
using pm::kSets;

// One fetched row with the buffer its texts point into.
struct StoredRow {
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[22];
};
using Rows = std::vector<std::unique_ptr<StoredRow>>;

// The rows of `table` whose leading key columns are `prefix`, in key order:
// 0, or 10 after message 101, 105 or 106.
int ReadRows(tmTxnDesc* txn, const char* table, std::initializer_list<const char*> prefix, Rows* rows,
             TableHandle** handle) {
  int rc = tbOpen(txn, table, handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    return PM_FAILED;
  }
  ColumnVector bound[5] = {};
  int n = 0;
  for (const char* p : prefix) pm::TextCol(bound[n++], p);
  if (tbSearchBounds(*handle, bound, n, 0, bound, n, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, table);
    return PM_FAILED;
  }
  for (;;) {
    auto stored = std::make_unique<StoredRow>();
    std::memset(stored->row, 0, sizeof stored->row);
    rc = tbFetchNext(*handle, stored->row, stored->buffer, sizeof stored->buffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, table);
      return PM_FAILED;
    }
    rows->push_back(std::move(stored));
  }
}

// The result of an id assignment for a clone or an activation: 8, 9 and 19
// as they are (the reservation reported its rolled-back transaction with
// 2183), other failures 10.
int IdFailure(int rc) {
  if (rc == PM_LOG_FULL || rc == PM_DB_FULL || rc == PM_ROLLED_BACK) return rc;
  return PM_FAILED;
}

struct Change {
  unsigned char date[PACKED_DATE_LENGTH];
};

// Sets a row's change date and administrator (columns `at`, `at` + 1); a
// null administrator keeps them.
void Stamp(ColumnVector* row, int at, Change* change, const char* admin) {
  if (admin == nullptr) return;
  PackedDate now;
  LocalDate(&now);
  pm::DateCol(row[at], change->date, now);
  pm::TextCol(row[at + 1], admin);
}

// Copies the groups of class (d, s, c) to class (nd, ns, nc) whose id is
// `mcId`, or to the same class id as the source (`mcId` 0).
int CopyGroups(tmTxnDesc* txn, const char* d, const char* s, const char* c, const char* nd, const char* ns,
               const char* nc, int32_t mcId, const char* admin) {
  Rows rows;
  TableHandle* table = nullptr;
  int rc = ReadRows(txn, kGroups, {d, s, c}, &rows, &table);
  if (rc != 0) return rc;
  for (auto& stored : rows) {
    ColumnVector* row = stored->row;
    char group[PM_NAME_SIZE];
    if (pm::TakeText(row[4], group, sizeof group) != 0) {
      OUT_DIAG("A copy group name in table %s is longer than %d characters.\n", kGroups, PM_NAME_MAX);
      return PM_FAILED;
    }
    int32_t cgId = 0;
    rc = pm::AssignCgId(txn, group, &cgId);
    if (rc != 0) return IdFailure(rc);
    pm::TextCol(row[0], nd);
    pm::TextCol(row[1], ns);
    pm::TextCol(row[2], nc);
    if (mcId != 0) pm::IntCol(row[5], mcId);
    pm::IntCol(row[6], cgId);
    Change change;
    Stamp(row, 16, &change, admin);
    rc = tbInsert(table, row);
    if (rc != TB_OK) return pm::MapTableFailure(__FILE__, __LINE__, 102, rc, kGroups, true);
  }
  return 0;
}

// Releases the ids of the rows of (d, s) in `table` and deletes the rows.
int DropRows(tmTxnDesc* txn, const char* table, const char* d, const char* s, int nameColumn,
             int (*release)(tmTxnDesc*, const char*)) {
  Rows rows;
  TableHandle* handle = nullptr;
  int rc = ReadRows(txn, table, {d, s}, &rows, &handle);
  if (rc != 0) return rc;
  for (auto& stored : rows) {
    char name[PM_NAME_SIZE];
    if (pm::TakeText(stored->row[nameColumn], name, sizeof name) != 0) {
      OUT_DIAG("A name in table %s is longer than %d characters.\n", table, PM_NAME_MAX);
      return PM_FAILED;
    }
    rc = release(txn, name);
    if (rc == PM_LOG_FULL || rc == PM_DB_FULL) return rc;
    if (rc != 0) return PM_FAILED;
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbDelete(handle, stored->row, buffer, sizeof buffer);
    if (rc == TB_LOG_FULL) {
      outMsgf(1606);
      return PM_LOG_FULL;
    }
    if (rc != TB_OK) {
      outMsgf(104, __FILE__, __LINE__, rc, table);
      return PM_FAILED;
    }
  }
  return 0;
}

}  // namespace

namespace {

// The class name of a "Mgmt.Classes" row into `name` and a new class id for
// its copy: 0, PM_FAILED for a name too long, or the assignment's failure.
int ClassAndNewId(tmTxnDesc* txn, const ColumnVector* row, char (&name)[PM_NAME_SIZE], int32_t* mcId) {
  if (pm::TakeText(row[2], name, sizeof name) != 0) {
    OUT_DIAG("A class name in table %s is longer than %d characters.\n", pm::kClasses, PM_NAME_MAX);
    return PM_FAILED;
  }
  int rc = pm::AssignMcId(txn, name, mcId);
  return rc != 0 ? IdFailure(rc) : 0;
}

}  // namespace

namespace pm {

int PmCloneCopyGroups(tmTxnDesc* txn, const char* domain, const char* set, const char* mgmtClass,
                      const char* newDomain, const char* newSet, const char* newClass, const char* admin) {
  int32_t mcId = 0;
  int rc = pmGetMcId(txn, newClass, &mcId);
  if (rc != 0) return rc;
  return CopyGroups(txn, domain, set, mgmtClass, newDomain, newSet, newClass, mcId, admin);
}

int PmCloneMgmtClasses(tmTxnDesc* txn, const char* domain, const char* set, const char* newDomain,
                       const char* newSet, const char* admin) {
  Rows rows;
  TableHandle* table = nullptr;
  int rc = ReadRows(txn, kClasses, {domain, set}, &rows, &table);
  if (rc != 0) return rc;
  for (auto& stored : rows) {
    ColumnVector* row = stored->row;
    char name[PM_NAME_SIZE];
    int32_t mcId = 0;
    if ((rc = ClassAndNewId(txn, row, name, &mcId)) != 0) return rc;
    TextCol(row[0], newDomain);
    TextCol(row[1], newSet);
    IntCol(row[3], mcId);
    Change change;
    Stamp(row, 5, &change, admin);
    rc = tbInsert(table, row);
    if (rc != TB_OK) return MapTableFailure(__FILE__, __LINE__, 102, rc, kClasses, true);
    rc = PmCloneCopyGroups(txn, domain, set, name, newDomain, newSet, name, admin);
    if (rc != 0) return rc;
  }
  return 0;
}

int PmClonePolicySets(tmTxnDesc* txn, const char* domain, const char* newDomain, const char* admin) {
  Rows rows;
  TableHandle* table = nullptr;
  int rc = ReadRows(txn, kSets, {domain}, &rows, &table);
  if (rc != 0) return rc;
  for (auto& stored : rows) {
    ColumnVector* row = stored->row;
    char set[PM_NAME_SIZE];
    if (TakeText(row[1], set, sizeof set) != 0) {
      OUT_DIAG("A policy set name in table %s is longer than %d characters.\n", kSets, PM_NAME_MAX);
      return PM_FAILED;
    }
    TextCol(row[0], newDomain);
    Change change;
    Stamp(row, 5, &change, admin);
    rc = tbInsert(table, row);
    if (rc == TB_DB_FULL) return PM_DB_FULL;
    if (rc == TB_LOG_FULL) return PM_LOG_FULL;
    if (rc != TB_OK) {
      outMsgf(102, __FILE__, __LINE__, rc, kSets);
      return PM_FAILED;
    }
    rc = PmCloneMgmtClasses(txn, domain, set, newDomain, set, admin);
    if (rc != 0) return rc;
  }
  return 0;
}

int PmActivateMgmtClasses(tmTxnDesc* txn, const char* domain, const char* set) {
  int rc = DropRows(txn, kClasses, domain, kActive, 2, RemoveMcId);
  if (rc != 0) return rc;
  Rows rows;
  TableHandle* table = nullptr;
  if ((rc = ReadRows(txn, kClasses, {domain, set}, &rows, &table)) != 0) return rc;
  for (auto& stored : rows) {
    ColumnVector* row = stored->row;
    char name[PM_NAME_SIZE];
    int32_t mcId = 0;
    if ((rc = ClassAndNewId(txn, row, name, &mcId)) != 0) return rc;
    TextCol(row[1], kActive);
    IntCol(row[3], mcId);
    rc = tbInsert(table, row);
    if (rc != TB_OK) return MapTableFailure(__FILE__, __LINE__, 102, rc, kClasses, true);
  }
  return 0;
}

int PmActivateCopyGroups(tmTxnDesc* txn, const char* domain, const char* set) {
  int rc = DropRows(txn, kGroups, domain, kActive, 4, RemoveCgId);
  if (rc != 0) return rc;
  std::vector<std::string> classes;
  if ((rc = CollectNames(txn, kClasses, {domain, set}, 2, &classes)) != 0) return rc;
  for (const std::string& c : classes) {
    rc = CopyGroups(txn, domain, set, c.c_str(), domain, kActive, c.c_str(), 0, nullptr);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace pm
