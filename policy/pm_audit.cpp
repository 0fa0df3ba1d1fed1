// The policy audit: the name-to-id tables and their marks, the parents of
// every membership, set, class and copy group, then every domain with its
// sets, classes and copy groups. Each finding is a message; with FIX the
// row is rewritten (deleted and inserted again).
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "identity/ident.h"
#include "policy/pm_int.h"
#include "contract/admstart.h"
#include "storage/ss.h"
#include "table/tb_row.h"

namespace {

using namespace pm;

// Travels the same return path as a failure code, so each loop that meets it unwinds at once and
// End aborts the step's transaction. The two entry points turn it into 0.
constexpr int kStopped = -1;  // stop was set: the audit ends with 0
constexpr const char* kConsole = "SERVER_CONSOLE";
constexpr const char* kStandard = "STANDARD";
constexpr int kDomainCols = 17, kSetCols = 11, kClassCols = 15, kGroupCols = 22, kIdCols = 3, kAttrCols = 7,
              kMemberCols = 2;
constexpr uint16_t kMaxDays = 9999;
// One above kMaxDays. Checks against kMaxDays refuse it, while checks of the form "> kNoLimit" let
// 10000 through and refuse 10001.
constexpr uint16_t kNoLimit = 10000;

// A row read into storage of its own, so that the table may change while
// the rows are worked through; the audit's date checks on top.
struct Row : tb::CopiedRow {
  explicit Row(int columns) : tb::CopiedRow(columns) {}
  // The date is kept as its packed bytes in a text column of PACKED_DATE_LENGTH bytes, the form in
  // which ValidDate reads it back.
  void SetToday(int i) {
    PackedDate now;
    LocalDate(&now);
    unsigned char bytes[PACKED_DATE_LENGTH];
    DateToBytes(now, bytes);
    SetText(i, std::string(reinterpret_cast<char*>(bytes), PACKED_DATE_LENGTH));
  }
  // A null column counts as invalid, so a missing date is repaired in the same way as a damaged
  // one.
  bool ValidDate(int i) const {
    if (Null(i)) return false;
    const std::string& t = texts[static_cast<size_t>(i)];
    return IsValidDateTime(reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()), 0, 0) != 0;
  }
};

// State carried through one audit call. The options stay as MakeAudit set them; t is the
// transaction of the current step, set by Begin and cleared by End; the two highest ids are
// gathered by CheckIDs and used by AuditGlobals.
struct Audit {
  const char* name;
  AuditControl* control;
  bool fix;
  bool detail;
  bool locks;
  int mode;
  tmTxnDesc* t = nullptr;
  int32_t highestMc = 0;
  int32_t highestCg = 0;
};

// Without a control block there is nothing that could ask for a stop, so the audit runs to its
// end.
bool Stopped(const Audit& a) { return a.control != nullptr && a.control->stop.load() != 0; }
void Examined(Audit& a) {
  if (a.control != nullptr) a.control->recordsProcessed.fetch_add(1);
}

// A failed table call: the space messages or the message of the call.
int Failure(Audit& a, int rc, int number, const char* table, int line) {
  // Running out of database or log space gets its own message and code (7 or 6), whatever call
  // failed. Other errors give 4, and callers pass these codes up unchanged.
  if (rc == TB_DB_FULL) {
    outMsgf(2028, a.name);
    return 7;
  }
  if (rc == TB_LOG_FULL) {
    outMsgf(2027, a.name);
    return 6;
  }
  // Message 105 takes no return code, unlike the other table messages, so its inserts differ.
  if (number == 105) outMsgf(105, __FILE__, line, table);
  else outMsgf(number, __FILE__, line, rc, table);
  return 4;
}

// Starts the transaction of a step and, if the control block says online, takes the universe lock
// and then the global attribute lock. On failure a.t is left null and nothing remains open, so the
// caller returns without calling End.
int Begin(Audit& a) {
  if (tmBeginNamed(__FILE__, __LINE__, &a.t) != TM_OK) {
    OUT_DIAG("%s: Unable to start a transaction for the policy audit.~", a.name);
    a.t = nullptr;
    return 4;
  }
  if (a.locks && (PmLockUniverse(a.t, a.mode) != 0 || PmLockGlobalAttr(a.t, a.mode) != 0)) {
    tmAbort(a.t);
    a.t = nullptr;
    return 4;
  }
  return 0;
}

// Ends the step's transaction: committed when the step succeeded.
int End(Audit& a, int rc) {
  tmTxnDesc* t = a.t;
  a.t = nullptr;
  if (t == nullptr) return rc;
  // Any nonzero code aborts, kStopped included: a stop undoes the repairs of the step it
  // interrupts, while steps that ended earlier stay committed.
  if (rc != 0) {
    tmAbort(t);
    return rc;
  }
  char tid[TM_TSN_TEXT_SIZE] = "";
  // The id is turned into text before tmEnd because the messages below need it after the
  // transaction has ended.
  tmPrtTid(t, tid);
  int ended = tmEnd(t);
  if (ended == TM_OK) return 0;
  if (ended == TM_ABORTED) outMsgf(2184, tid, a.name);
  else outMsgf(107, __FILE__, __LINE__, tid);
  return 4;
}

// The rows of `table` whose leading key columns equal `prefix`, in key
// order: 0, or the failure code.
int ReadAll(Audit& a, const char* table, int columns, const std::vector<std::string>& prefix, std::vector<Row>* rows) {
  rows->clear();
  TableHandle* h = nullptr;
  int rc = tbOpen(a.t, table, &h);
  if (rc != TB_OK) return Failure(a, rc, 101, table, __LINE__);
  std::vector<ColumnVector> bound(prefix.size());
  for (size_t i = 0; i < prefix.size(); ++i) bound[i] = tbBytesColumn(prefix[i].data(), prefix[i].size());
  int n = static_cast<int>(prefix.size());
  // With an empty prefix both bounds are null and the scan covers the whole table. Otherwise the
  // same prefix serves as lower and upper bound: {domain, set} on the class table yields the
  // classes of that one set.
  rc = tbSearchBounds(h, n > 0 ? bound.data() : nullptr, n, 0, n > 0 ? bound.data() : nullptr, n, 0);
  if (rc != TB_OK) return Failure(a, rc, 105, table, __LINE__);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  std::vector<ColumnVector> row(static_cast<size_t>(columns));
  for (;;) {
    for (ColumnVector& c : row) c = ColumnVector{};
    rc = tbFetchNext(h, row.data(), buffer, sizeof buffer);
    // The end of the scan is the normal way out; a range without rows gives 0 and an empty vector.
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != TB_OK) return Failure(a, rc, 106, table, __LINE__);
    // The next fetch reuses buffer, so each row is copied out before the loop goes on.
    rows->emplace_back(columns);
    rows->back().Take(row.data());
  }
}

// The row of the key (the leading columns of `key`): 0 found, 2 none, or
// the failure code.
int FetchKey(Audit& a, const char* table, int columns, const std::vector<std::string>& key, Row* out) {
  TableHandle* h = nullptr;
  int rc = tbOpen(a.t, table, &h);
  if (rc != TB_OK) return Failure(a, rc, 101, table, __LINE__);
  std::vector<ColumnVector> row(static_cast<size_t>(columns));
  for (size_t i = 0; i < key.size(); ++i) row[i] = tbBytesColumn(key[i].data(), key[i].size());
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbFetch(h, row.data(), buffer, sizeof buffer);
  // 2 is an answer and not an error: no message is issued, and callers must tell it apart from the
  // failure codes 4, 6 and 7.
  if (rc == TB_NOT_FOUND) return 2;
  if (rc != TB_OK) return Failure(a, rc, 106, table, __LINE__);
  // Callers that just ask whether the row exists pass null for out.
  if (out != nullptr) out->Take(row.data());
  return 0;
}

// Gives 0 when inserted, 1 when the key is already there, or a failure code. The duplicate is left
// to the caller: the FindOrAdd functions accept it as success, Rewrite reports it as a failure,
// and AuditGroups drops the row.
int Insert(Audit& a, const char* table, Row& row) {
  TableHandle* h = nullptr;
  int rc = tbOpen(a.t, table, &h);
  if (rc != TB_OK) return Failure(a, rc, 101, table, __LINE__);
  rc = tbInsert(h, row.Cols());
  if (rc == TB_DUPLICATE) return 1;
  return rc == TB_OK ? 0 : Failure(a, rc, 102, table, __LINE__);
}

int Delete(Audit& a, const char* table, const Row& row) {
  TableHandle* h = nullptr;
  int rc = tbOpen(a.t, table, &h);
  if (rc != TB_OK) return Failure(a, rc, 101, table, __LINE__);
  // tbDelete hands back the deleted row through the column array it is given. Working on a copy
  // keeps the repaired values in the caller's row, which Rewrite inserts right afterwards.
  Row key = row;
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbDelete(h, key.Cols(), buffer, sizeof buffer);
  return rc == TB_OK ? 0 : Failure(a, rc, 104, table, __LINE__);
}

// A repaired row: deleted by its key and inserted as it is now.
int Rewrite(Audit& a, const char* table, Row& row) {
  int rc = Delete(a, table, row);
  if (rc == 0) rc = Insert(a, table, row);
  return rc == 1 ? Failure(a, TB_DUPLICATE, 102, table, __LINE__) : rc;
}

int UpdateColumn(Audit& a, const char* table, Row& row, int column) {
  TableHandle* h = nullptr;
  int rc = tbOpen(a.t, table, &h);
  if (rc != TB_OK) return Failure(a, rc, 101, table, __LINE__);
  rc = tbUpdate(h, row.Cols(), column);
  return rc == TB_OK ? 0 : Failure(a, rc, 103, table, __LINE__);
}

// Only a damaged table holds a row without its names: it is reported and
// passed over.
bool EmptyName(Audit& a, const char* table, const Row& row, int names) {
  // `names` is the number of leading columns that hold names; one empty name among them is enough
  // to pass the row over.
  for (int i = 0; i < names; ++i) {
    if (row.Text(i).empty()) {
      outMsgf(4121, a.name, table);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Parents
// ---------------------------------------------------------------------------

int ClassId(Audit& a, const std::string& name, int32_t* id) {
  // Gives the id of a class name for a class row that is about to be added or repaired, and counts
  // that use. It writes in both branches, so callers reach it with FIX set and nowhere else.
  Row ids(kIdCols);
  int rc = FetchKey(a, kClassIds, kIdCols, {name}, &ids);
  if (rc == 0) {
    *id = ids.Int(1);
    // CheckIDs has already set the use counts from the rows present then; a class row added later
    // has to raise its count here to stay in step.
    ids.SetInt(2, ids.Int(2) + 1);
    return UpdateColumn(a, kClassIds, ids, 2);
  }
  if (rc != 2) return rc;
  TRACE(TR_AUDIT, "Generating id for management class %s\n", name.c_str());
  Row attrs(kAttrCols);
  rc = FetchKey(a, kAttributes, kAttrCols, {kGaKey}, &attrs);
  if (rc == 2) {
    OUT_DIAG("%s: Internal Audit Error - Policy Global Attributes are Missing.~", a.name);
    return 4;
  }
  if (rc != 0) return rc;
  *id = attrs.Int(1);
  // The attribute row holds the next free class id, and ids are handed out in steps of 8. With 24
  // stored, the new class gets 24 and the row then says 32.
  attrs.SetInt(1, *id + 8);
  if ((rc = UpdateColumn(a, kAttributes, attrs, 1)) != 0) return rc;
  Row fresh(kIdCols);
  fresh.SetText(0, name);
  fresh.SetInt(1, *id);
  fresh.SetInt(2, 1);
  rc = Insert(a, kClassIds, fresh);
  return rc == 1 ? Failure(a, TB_DUPLICATE, 102, kClassIds, __LINE__) : rc;
}

// Makes sure the parent domain exists. Without FIX a missing one is reported and 0 returned, so
// the message comes again for each row that names it; with FIX the first such row adds it and
// later rows find it.
int FindOrAddDomain(Audit& a, const std::string& domain) {
  int rc = FetchKey(a, kDomains, kDomainCols, {domain}, nullptr);
  if (rc != 2) return rc;
  if (!a.fix) {
    outMsgf(4115, a.name, domain.c_str());
    return 0;
  }
  outMsgf(4116, a.name, domain.c_str());
  Row row(kDomainCols);
  row.SetText(0, domain);
  // The member count starts at 0 even if members name the domain; AuditOneDomain counts them in
  // the last step and corrects the column.
  row.SetInt(2, 0);
  // The values 30 and 365 are the same ones AuditOneDomain puts in columns 9 and 10 when it finds
  // them out of range.
  row.SetShort(9, 30);
  row.SetShort(10, 365);
  row.SetToday(11);
  row.SetText(12, kConsole);
  rc = Insert(a, kDomains, row);
  return rc == 1 ? 0 : rc;
}

int FindOrAddSet(Audit& a, const std::string& domain, const std::string& set) {
  // Parents are settled from the top down, so a set is not added under a domain that FIX has yet
  // to create. Without FIX the missing domain gives 0 here, and the set is still looked for and
  // reported.
  int rc = FindOrAddDomain(a, domain);
  if (rc != 0) return rc;
  rc = FetchKey(a, kSets, kSetCols, {domain, set}, nullptr);
  if (rc != 2) return rc;
  if (!a.fix) {
    outMsgf(4117, a.name, set.c_str(), domain.c_str());
    return 0;
  }
  outMsgf(4118, a.name, set.c_str(), domain.c_str());
  Row row(kSetCols);
  row.SetText(0, domain);
  row.SetText(1, set);
  row.SetToday(5);
  row.SetText(6, kConsole);
  rc = Insert(a, kSets, row);
  return rc == 1 ? 0 : rc;
}

int FindOrAddClass(Audit& a, const std::string& domain, const std::string& set, const std::string& mgmtClass) {
  int rc = FindOrAddSet(a, domain, set);
  if (rc != 0) return rc;
  rc = FetchKey(a, kClasses, kClassCols, {domain, set, mgmtClass}, nullptr);
  if (rc != 2) return rc;
  if (!a.fix) {
    outMsgf(4119, a.name, mgmtClass.c_str(), set.c_str(), domain.c_str());
    return 0;
  }
  outMsgf(4120, a.name, mgmtClass.c_str(), set.c_str(), domain.c_str());
  int32_t id = 0;
  // The id is obtained before the row is built because the class row stores it in column 3; if no
  // id can be had, the row is not inserted.
  if ((rc = ClassId(a, mgmtClass, &id)) != 0) return rc;
  Row row(kClassCols);
  row.SetText(0, domain);
  row.SetText(1, set);
  row.SetText(2, mgmtClass);
  row.SetInt(3, id);
  row.SetToday(5);
  row.SetText(6, kConsole);
  rc = Insert(a, kClasses, row);
  return rc == 1 ? 0 : rc;
}

// ---------------------------------------------------------------------------
// Steps 1 to 6
// ---------------------------------------------------------------------------

int CountIds(Audit& a, const char* idTable, const char* rowsTable, int rowsCols, int nameCol, bool classes) {
  // Compares the use count in an id table with the number of rows that carry each name, and notes
  // the highest id on the way. nameCol is the column of rowsTable with the name: 2 for classes, 4
  // for copy groups.
  std::vector<Row> ids, rows;
  int rc = ReadAll(a, idTable, kIdCols, {}, &ids);
  if (rc == 0) rc = ReadAll(a, rowsTable, rowsCols, {}, &rows);
  if (rc != 0) return rc;
  std::map<std::string, int32_t> counts;
  for (const Row& r : rows) ++counts[r.Text(nameCol)];
  for (Row& id : ids) {
    Examined(a);
    std::string name = id.Text(0);
    int32_t value = id.Int(1);
    int32_t& highest = classes ? a.highestMc : a.highestCg;
    if (value > highest) highest = value;
    // A different id for the STANDARD group is reported in both modes and left as it is.
    if (!classes && name == kStandard && value != 1) outMsgf(4107, a.name, value, kStandard, 1);
    // A name that no row uses counts as 0 and its id row is kept. For example, a stored count of 5
    // with three rows found is rewritten to 3 under FIX.
    int32_t count = counts.count(name) > 0 ? counts[name] : 0;
    if (count != id.Int(2)) {
      outMsgf(classes ? (a.fix ? 4123 : 4122) : (a.fix ? 4125 : 4124), a.name, name.c_str(), count);
      if (a.fix) {
        id.SetInt(2, count);
        if ((rc = UpdateColumn(a, idTable, id, 2)) != 0) return rc;
      }
    }
    if (Stopped(a)) return kStopped;
  }
  return 0;
}

int CheckIDs(Audit& a) {
  TRACE(TR_AUDIT, "Auditing Management Class and Copy Group Ids\n");
  int rc = CountIds(a, kClassIds, kClasses, kClassCols, 2, true);
  return rc == 0 ? CountIds(a, kGroupIds, kGroups, kGroupCols, 4, false) : rc;
}

// Checks that the next ids to be handed out lie above those in use. It relies on the highest ids
// from CheckIDs, so it has to run after that step.
int AuditGlobals(Audit& a) {
  TRACE(TR_AUDIT, "Auditing Policy Global Variables\n");
  Row row(kAttrCols);
  int rc = FetchKey(a, kAttributes, kAttrCols, {kGaKey}, &row);
  Examined(a);
  if (rc != 0 && rc != 2) return rc;
  // Starting values for a row that has to be rebuilt. They grow by 8 and 16 until they pass the
  // highest id seen: with 24 as the highest class id, 16 becomes 24 and then 32.
  int32_t mc = 16, cg = 16;
  if (rc == 2) {
    outMsgf(a.fix ? 4127 : 4126, a.name);
    if (!a.fix) return 0;
    while (mc <= a.highestMc) mc += 8;
    while (cg <= a.highestCg) cg += 16;
    Row fresh(kAttrCols);
    fresh.SetText(0, kGaKey);
    fresh.SetInt(1, mc);
    fresh.SetInt(2, cg);
    rc = Insert(a, kAttributes, fresh);
    return rc == 1 ? 0 : rc;
  }
  mc = row.Int(1);
  cg = row.Int(2);
  // Equal is not enough, since the stored value is the next id to be given out and would then be
  // issued twice. With 24 stored and 40 the highest class id, the loop goes 32, 40, 48 and stops
  // at 48.
  if (mc > a.highestMc && cg > a.highestCg) return 0;
  outMsgf(a.fix ? 4129 : 4128, a.name);
  if (!a.fix) return 0;
  while (mc <= a.highestMc) mc += 8;
  while (cg <= a.highestCg) cg += 16;
  row.SetInt(1, mc);
  row.SetInt(2, cg);
  return Rewrite(a, kAttributes, row);
}

int CheckNodes(Audit& a) {
  TRACE(TR_AUDIT, "Checking Policy Domain Node Assignments\n");
  std::vector<Row> rows;
  int rc = ReadAll(a, kMembers, kMemberCols, {}, &rows);
  if (rc != 0) return rc;
  for (Row& r : rows) {
    Examined(a);
    char node[65] = "";
    if (admNodeNameForId(a.t, r.Int(0), node) != 0) {
      OUT_DIAG("%s: Error in obtaining Node Information,~", a.name);
      return 4;
    }
    std::string domain = r.Text(1);
    // An empty name means that no node has this id. FIX removes the membership; without FIX the
    // row goes on to the domain check below.
    if (node[0] == '\0') {
      outMsgf(a.fix ? 4087 : 4086, a.name, r.Int(0), domain.c_str());
      if (a.fix) {
        if ((rc = Delete(a, kMembers, r)) != 0) return rc;
        if (Stopped(a)) return kStopped;
        // A removed membership no longer needs its domain, so none is created on its account.
        continue;
      }
    }
    if (domain.empty()) outMsgf(4121, a.name, kMembers);
    else if ((rc = FindOrAddDomain(a, domain)) != 0) return rc;
    if (Stopped(a)) return kStopped;
  }
  return 0;
}

// Steps 4 to 6: every row's parents.
int CheckParents(Audit& a, const char* trace, const char* table, int columns, int names) {
  // `names` says how many leading columns name the parent: 1 for sets (a domain), 2 for classes (a
  // set), 3 for copy groups (a class). With 2 or 3, the parents above that one are checked too.
  TRACE(TR_AUDIT, "%s", trace);
  std::vector<Row> rows;
  int rc = ReadAll(a, table, columns, {}, &rows);
  if (rc != 0) return rc;
  for (Row& r : rows) {
    Examined(a);
    if (!EmptyName(a, table, r, names)) {
      if (names == 1) rc = FindOrAddDomain(a, r.Text(0));
      else if (names == 2) rc = FindOrAddSet(a, r.Text(0), r.Text(1));
      else rc = FindOrAddClass(a, r.Text(0), r.Text(1), r.Text(2));
      if (rc != 0) return rc;
    }
    if (Stopped(a)) return kStopped;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Step 7: domains, sets, classes, copy groups
// ---------------------------------------------------------------------------

bool PoolExists(Audit& a, const std::string& pool, int* rc) {
  // The answer is in the return code; the list of matches is not used and is freed at once.
  char** pools = nullptr;
  int found = ssMatchPools(a.t, pool.c_str(), &pools);
  if (pools != nullptr) PK_FREE(pools);
  *rc = 0;
  if (found == 0) return true;
  // 321 yields a plain "no" with *rc 0, while other nonzero codes set *rc to 4. Callers have to
  // look at *rc before they report the pool as missing.
  if (found != 321) {
    OUT_DIAG("%s: Internal Error %d encountered in searching Storage Pools.~", a.name, found);
    *rc = 4;
  }
  return false;
}

// Checks who last changed a row and when; a bad value in either column has both replaced. `plain`
// is the message without FIX and the next number the one with it, such as 4113 and 4114. Returns
// true just when the row was altered, which tells the caller to rewrite it. At most four inserts
// fit.
bool CheckChange(Audit& a, Row& row, int dateCol, int adminCol, int plain, std::initializer_list<const char*> inserts) {
  if (!a.detail || (!row.Null(adminCol) && row.ValidDate(dateCol))) return false;
  const char* v[4] = {"", "", "", ""};
  int n = 0;
  for (const char* s : inserts) v[n++] = s;
  outMsgf(a.fix ? plain + 1 : plain, a.name, v[0], v[1], v[2], v[3]);
  if (!a.fix) return false;
  row.SetText(adminCol, kConsole);
  row.SetToday(dateCol);
  return true;
}

// Keeps the use count of a copy group name right when the audit renames or
// drops a group.
int AdjustGroupCount(Audit& a, const std::string& name, int delta) {
  Row ids(kIdCols);
  int rc = FetchKey(a, kGroupIds, kIdCols, {name}, &ids);
  // A name without an id row has no count to keep, so this is not an error.
  if (rc == 2) return 0;
  if (rc != 0) return rc;
  ids.SetInt(2, ids.Int(2) + delta);
  return UpdateColumn(a, kGroupIds, ids, 2);
}

// Audits the copy groups of one class. classId is the id the class has after its own repair, and
// the groups are brought into line with it. Repairs are collected in the row and written once at
// the end, except for a change of name or type.
int AuditGroups(Audit& a, const std::string& domain, const std::string& set, const std::string& mgmtClass,
                int32_t classId) {
  Row standard(kIdCols);
  int rc = FetchKey(a, kGroupIds, kIdCols, {kStandard}, &standard);
  if (rc == 2) rc = 4;
  if (rc != 0) return rc;
  int32_t standardId = standard.Int(1);
  std::vector<Row> rows;
  if ((rc = ReadAll(a, kGroups, kGroupCols, {domain, set, mgmtClass}, &rows)) != 0) return rc;
  for (Row& r : rows) {
    Examined(a);
    std::string group = r.Text(4);
    int type = r.Int(3);
    TRACE(TR_AUDIT, "Auditing %s copy group %s in management class %s, policy set %s, domain %s\n",
          type == PM_COPY_BACKUP ? "BACKUP" : type == PM_COPY_ARCHIVE ? "ARCHIVE" : "UNKNOWN", group.c_str(),
          mgmtClass.c_str(), set.c_str(), domain.c_str());
    bool repaired = false;
    if (group != kStandard || (type != PM_COPY_BACKUP && type != PM_COPY_ARCHIVE)) {
      outMsgf(4099, a.name, group.c_str(), mgmtClass.c_str(), set.c_str(), domain.c_str());
      if (a.fix) {
        // The type is part of the key, so the stored row must go while `r` still holds the old
        // type.
        if ((rc = Delete(a, kGroups, r)) != 0) return rc;
        // The type is worked out from the contents: an archive group has 10000 in column 7 and
        // null in column 12. A row with 0 in column 7 and 30 in column 12 becomes a backup group;
        // one with 10000 in column 7 becomes an archive group.
        type = !r.Null(12) && r.Int(7) != kNoLimit ? PM_COPY_BACKUP : PM_COPY_ARCHIVE;
        r.SetText(4, kStandard);
        r.SetShort(3, type);
        rc = Insert(a, kGroups, r);
        const bool backup = type == PM_COPY_BACKUP;
        // The class already has a group of that type. The existing one wins: the damaged row stays
        // deleted, and the count of its old name goes down by one.
        if (rc == 1) {
          outMsgf(backup ? 4101 : 4103, a.name, group.c_str(), mgmtClass.c_str(), set.c_str(), domain.c_str());
          if ((rc = AdjustGroupCount(a, group, -1)) != 0) return rc;
          if (Stopped(a)) return kStopped;
          continue;
        }
        if (rc != 0) return rc;
        // A row that kept its name and changed its type leaves the counts alone; a renamed one
        // moves one use from the old name to STANDARD.
        if (group != kStandard) {
          if ((rc = AdjustGroupCount(a, group, -1)) != 0) return rc;
          if ((rc = AdjustGroupCount(a, kStandard, 1)) != 0) return rc;
        }
        outMsgf(backup ? 4100 : 4102, a.name, group.c_str(), mgmtClass.c_str(), set.c_str(), domain.c_str());
        group = kStandard;
      }
    }
    // Zero stands for a class without an id. The groups could not be matched to it, so the audit
    // ends with 4.
    if (classId == 0) {
      OUT_DIAG("Management class identifier not defined for copy group in management class %s, policy set %s, "
               "policy domain %s.~",
               mgmtClass.c_str(), set.c_str(), domain.c_str());
      return 4;
    }
    if (r.Int(5) != classId) {
      outMsgf(a.fix ? 4105 : 4104, a.name, r.Int(5), mgmtClass.c_str(), set.c_str(), domain.c_str(), classId);
      if (a.fix) {
        r.SetInt(5, classId);
        repaired = true;
      }
    }
    if (r.Int(6) != standardId)
      outMsgf(4106, a.name, r.Int(6), mgmtClass.c_str(), set.c_str(), domain.c_str(), standardId);
    if (a.detail) {
      bool bad = false;
      // Notes a wrong column in either mode and replaces it just with FIX. All wrong columns of a
      // row share one message, which is why `bad` is gathered first and tested after the last
      // check.
      auto check = [&](bool wrong, int column, int value) {
        if (!wrong) return;
        bad = true;
        if (a.fix) r.SetShort(column, value);
      };
      if (type == PM_COPY_BACKUP) {
        check(r.U16(7) > kMaxDays, 7, 0);
        check(r.Int(8) != 1 && r.Int(8) != 2, 8, 1);
        check(r.Int(9) < 1 || r.Int(9) > 4, 9, 2);
        // Column 10 must be 1 to 10000, so 0 is replaced as well as 10001; columns 11 to 13 also
        // accept 0.
        check(r.U16(10) == 0 || r.U16(10) > kNoLimit, 10, 2);
        check(r.U16(11) > kNoLimit, 11, 1);
        check(r.U16(12) > kNoLimit, 12, 30);
        check(r.U16(13) > kNoLimit, 13, 60);
        if (bad) outMsgf(a.fix ? 4109 : 4108, a.name, group.c_str(), mgmtClass.c_str(), set.c_str(), domain.c_str());
      } else if (type == PM_COPY_ARCHIVE) {
        // Columns 7, 8 and 12 have a single permitted content in an archive group: 10000, 2 and
        // null.
        check(r.U16(7) != kNoLimit, 7, kNoLimit);
        check(r.Int(8) != 2, 8, 2);
        check(r.Int(9) < 1 || r.Int(9) > 4, 9, 2);
        check(r.U16(14) > kNoLimit, 14, 365);
        if (!r.Null(12)) {
          bad = true;
          if (a.fix) r.SetNull(12);
        }
        if (bad) outMsgf(a.fix ? 4111 : 4110, a.name, group.c_str(), mgmtClass.c_str(), set.c_str(), domain.c_str());
      } else {
        // Reached without FIX alone, because with FIX an unknown type has already been turned into
        // backup or archive above. Nothing is waiting to be written when the row is skipped.
        OUT_DIAG("Internal error during audit of copy group.~");
        if (Stopped(a)) return kStopped;
        continue;
      }
      repaired = repaired || (bad && a.fix);
      int poolRc = 0;
      std::string destination = r.Text(15);
      if (!PoolExists(a, destination, &poolRc)) {
        if (poolRc != 0) return poolRc;
        // A missing destination pool is reported in both modes; the audit does not choose another
        // one.
        outMsgf(4112, a.name, destination.c_str(), group.c_str(), mgmtClass.c_str(), set.c_str(), domain.c_str());
      }
      if (CheckChange(a, r, 16, 17, 4113, {group.c_str(), mgmtClass.c_str(), set.c_str(), domain.c_str()}))
        repaired = true;
    }
    if (repaired && (rc = Rewrite(a, kGroups, r)) != 0) return rc;
    if (Stopped(a)) return kStopped;
  }
  return 0;
}

int AuditClasses(Audit& a, const std::string& domain, const std::string& set) {
  std::vector<Row> rows;
  int rc = ReadAll(a, kClasses, kClassCols, {domain, set}, &rows);
  if (rc != 0) return rc;
  for (Row& r : rows) {
    Examined(a);
    std::string name = r.Text(2);
    TRACE(TR_AUDIT, "Auditing management class %s in policy set %s in domain %s\n", name.c_str(), set.c_str(),
          domain.c_str());
    if (name.empty()) {
      outMsgf(4121, a.name, kClasses);
      continue;
    }
    bool repaired = false;
    Row ids(kIdCols);
    rc = FetchKey(a, kClassIds, kIdCols, {name}, &ids);
    if (rc != 0 && rc != 2) return rc;
    int32_t classId = r.Int(3);
    // The id table decides: a class row that disagrees with it takes over the registered id, and
    // the id row is not changed.
    if (rc == 0 && ids.Int(1) != classId) {
      outMsgf(a.fix ? 4096 : 4095, a.name, classId, name.c_str(), set.c_str(), domain.c_str(), ids.Int(1));
      if (a.fix) {
        classId = ids.Int(1);
        r.SetInt(3, classId);
        repaired = true;
      }
    } else if (rc == 2) {
      outMsgf(a.fix ? 4094 : 4093, a.name, name.c_str(), set.c_str(), domain.c_str());
      if (a.fix) {
        if ((rc = ClassId(a, name, &classId)) != 0) return rc;
        r.SetInt(3, classId);
        repaired = true;
      }
    }
    // A null technique skips all the checks of columns 7 to 10. Techniques 1 and 2 have their
    // settings checked, 3 is accepted as it stands, and another value resets the four columns
    // together.
    if (!r.Null(7)) {
      int technique = r.Int(7);
      if (technique == 1 || technique == 2) {
        if (r.U16(8) > kMaxDays) {
          outMsgf(a.fix ? 4325 : 4324, a.name, name.c_str(), set.c_str(), domain.c_str());
          if (a.fix) r.SetShort(8, 0), repaired = true;
        }
        if (r.Int(9) != 1 && r.Int(9) != 2) {
          outMsgf(a.fix ? 4327 : 4326, a.name, name.c_str(), set.c_str(), domain.c_str());
          if (a.fix) r.SetShort(9, 1), repaired = true;
        }
        int poolRc = 0;
        std::string pool = r.Text(10);
        if (!PoolExists(a, pool, &poolRc)) {
          if (poolRc != 0) return poolRc;
          outMsgf(4328, a.name, pool.c_str(), name.c_str(), set.c_str(), domain.c_str());
        }
      } else if (technique != 3) {
        outMsgf(a.fix ? 4323 : 4322, a.name, name.c_str(), set.c_str(), domain.c_str());
        if (a.fix) {
          r.SetShort(7, 3);
          r.SetShort(8, 0);
          r.SetShort(9, 1);
          r.SetText(10, kSpaceMgPool);
          repaired = true;
        }
      }
    }
    if (CheckChange(a, r, 5, 6, 4097, {name.c_str(), set.c_str(), domain.c_str()})) repaired = true;
    if (repaired && (rc = Rewrite(a, kClasses, r)) != 0) return rc;
    // Comes after the id repairs, so that the groups are compared with the corrected classId and
    // not with the one the row was read with.
    if ((rc = AuditGroups(a, domain, set, name, classId)) != 0) return rc;
    if (Stopped(a)) return kStopped;
  }
  return 0;
}

// The sets of a domain; *activeDefault the default class of "ACTIVE" when
// that class exists.
int AuditSets(Audit& a, const std::string& domain, std::string* activeDefault, bool* haveActiveDefault) {
  *haveActiveDefault = false;
  std::vector<Row> rows;
  int rc = ReadAll(a, kSets, kSetCols, {domain}, &rows);
  if (rc != 0) return rc;
  for (Row& r : rows) {
    Examined(a);
    std::string set = r.Text(1);
    TRACE(TR_AUDIT, "Auditing Policy Set %s in domain %s\n", set.c_str(), domain.c_str());
    if (set.empty()) {
      outMsgf(4121, a.name, kSets);
      continue;
    }
    if ((rc = AuditClasses(a, domain, set)) != 0) return rc;
    bool repaired = false;
    bool defaultExists = false;
    if (!r.Null(3)) {
      std::string def = r.Text(3);
      // The default class must exist in this same set; a class of that name in another set of the
      // domain does not count.
      rc = FetchKey(a, kClasses, kClassCols, {domain, set, def}, nullptr);
      if (rc != 0 && rc != 2) return rc;
      defaultExists = rc == 0;
      if (!defaultExists) {
        outMsgf(a.fix ? 4089 : 4088, a.name, def.c_str(), set.c_str(), domain.c_str());
        // The reference is cleared and no class is created for it. For the "ACTIVE" set this also
        // means that AuditOneDomain gets no default to compare the domain row with.
        if (a.fix) r.SetNull(3), repaired = true;
      } else if (set == kActive) {
        *activeDefault = def;
        *haveActiveDefault = true;
      }
    }
    // Reported in both modes, also when the default was null from the start; the audit does not
    // pick a default class.
    if (set == kActive && !defaultExists) outMsgf(4090, a.name, domain.c_str());
    if (CheckChange(a, r, 5, 6, 4091, {set.c_str(), domain.c_str()})) repaired = true;
    if (repaired && (rc = Rewrite(a, kSets, r)) != 0) return rc;
    if (Stopped(a)) return kStopped;
  }
  return 0;
}

int AuditOneDomain(Audit& a, Row& r) {
  Examined(a);
  std::string domain = r.Text(0);
  TRACE(TR_AUDIT, "Auditing Policy Domain %s\n", domain.c_str());
  if (domain.empty()) {
    outMsgf(4121, a.name, kDomains);
    return 0;
  }
  bool repaired = false;
  // Members naming the domain.
  std::vector<Row> members;
  // The domain is the second column of the member table, so a key prefix cannot select by it and
  // the whole table is read for each domain.
  int rc = ReadAll(a, kMembers, kMemberCols, {}, &members);
  if (rc != 0) return rc;
  int32_t count = 0;
  for (const Row& m : members) {
    Examined(a);
    if (m.Text(1) == domain) ++count;
  }
  if (count != r.Int(2)) {
    outMsgf(a.fix ? 4077 : 4076, a.name, domain.c_str());
    if (a.fix) r.SetInt(2, count), repaired = true;
  }
  std::string activeDefault;
  bool haveActiveDefault = false;
  // Has to come before the activation checks, which need the default class that the "ACTIVE" set
  // really has.
  if ((rc = AuditSets(a, domain, &activeDefault, &haveActiveDefault)) != 0) return rc;
  // The activation group, columns 3 to 8.
  bool any = false;
  for (int c = 3; c <= 8; ++c) any = any || !r.Null(c);
  // Activation fills columns 3, 4, 5 and 8 with the set, its default class, that class's id and
  // the date. Columns 6 and 7 are not required here, but a value in them still sets `any`.
  bool complete = !r.Null(3) && !r.Null(4) && !r.Null(5) && !r.Null(8) && haveActiveDefault;
  if (complete) {
    Row ids(kIdCols);
    rc = FetchKey(a, kClassIds, kIdCols, {r.Text(4)}, &ids);
    if (rc != 0 && rc != 2) return rc;
    int32_t registered = rc == 0 ? ids.Int(1) : 0;
    // The domain row, the "ACTIVE" set and the id table must agree on the default class. If the
    // row says class A with id 16 while A is registered as 24, the mismatch is reported and left
    // alone, with FIX too.
    if (activeDefault != r.Text(4) || registered == 0 || registered != r.Int(5)) {
      outMsgf(4090, a.name, domain.c_str());
    } else if (!r.ValidDate(8)) {
      outMsgf(a.fix ? 4079 : 4078, a.name, domain.c_str());
      if (a.fix) r.SetToday(8), repaired = true;
    }
  } else if (any) {
    outMsgf(a.fix ? 4079 : 4078, a.name, domain.c_str());
    if (a.fix) {
      // A half-filled group is cleared as a whole, leaving the domain as one without an
      // activation. A domain with all six columns null gets no message.
      for (int c = 3; c <= 8; ++c) r.SetNull(c);
      repaired = true;
    }
  }
  if (a.detail) {
    if (r.U16(9) > kMaxDays) {
      outMsgf(a.fix ? 4081 : 4080, a.name, domain.c_str());
      if (a.fix) r.SetShort(9, 30), repaired = true;
    }
    if (r.U16(10) > kMaxDays) {
      outMsgf(a.fix ? 4083 : 4082, a.name, domain.c_str());
      if (a.fix) r.SetShort(10, 365), repaired = true;
    }
    if (CheckChange(a, r, 11, 12, 4084, {domain.c_str()})) repaired = true;
  }
  if (repaired && (rc = Rewrite(a, kDomains, r)) != 0) {
    // Codes 6 and 7 have already produced their own space messages in Failure.
    if (rc == 4) outMsgf(2032, a.name);
    return rc;
  }
  return 0;
}

// Runs the last step in one transaction for all the domains it covers, so a failure or a stop at a
// later domain also undoes the repairs of the earlier ones. A null domainName means every domain.
int DomainStep(Audit& a, const char* domainName) {
  int rc = Begin(a);
  if (rc != 0) return rc;
  TableHandle* h = nullptr;
  if ((rc = tbOpen(a.t, kDomains, &h)) != TB_OK) return End(a, Failure(a, rc, 101, kDomains, __LINE__));
  // Taken whether or not the audit is online, unlike the locks in Begin; exclusive when rows may
  // be rewritten, shared otherwise.
  if (PmLockUniverse(a.t, a.fix ? xLock : sLock) != 0) {
    OUT_DIAG("%s: Failure in locking Policy Information (%d)~", a.name, -1);
    return End(a, 4);
  }
  std::vector<Row> domains;
  if (domainName != nullptr) {
    Row one(kDomainCols);
    rc = FetchKey(a, kDomains, kDomainCols, {domainName}, &one);
    if (rc == 0) domains.push_back(one);
    else if (rc != 2) return End(a, rc);
  } else if ((rc = ReadAll(a, kDomains, kDomainCols, {}, &domains)) != 0) {
    return End(a, rc);
  }
  if (domains.empty()) {
    OUT_DIAG("%s: Policy domain not found.~", a.name);
    // 1 sets "no such domain" apart from the failure codes; a full audit that finds no domain at
    // all gets it too.
    return End(a, 1);
  }
  for (Row& d : domains) {
    if ((rc = AuditOneDomain(a, d)) != 0) return End(a, rc);
    if (Stopped(a)) return End(a, kStopped);
  }
  return End(a, 0);
}

// A null control block gives an audit that only reports, without the detail checks, locks, stop or
// progress count.
Audit MakeAudit(const char* auditName, AuditControl* control) {
  Audit a{};
  a.name = auditName != nullptr ? auditName : "";
  a.control = control;
  a.fix = control != nullptr && control->fix != 0;
  a.detail = control != nullptr && control->detail != 0;
  a.locks = control != nullptr && control->online != 0;
  a.mode = a.fix ? xLock : sLock;
  return a;
}

}  // namespace

// Runs the domain step alone: the id counts, the global attributes and the parents of rows are not
// checked first. With FIX, a class without an id can therefore fail with 4 if the attribute row is
// missing.
int pmAuditDomain(const char* domain, const char* auditName, int, AuditControl* control) {
  Audit a = MakeAudit(auditName, control);
  int rc = DomainStep(a, domain);
  return rc == kStopped ? 0 : rc;
}

int pmAudit(const char* auditName, int, AuditControl* control) {
  Audit a = MakeAudit(auditName, control);
  outMsgf(4075, a.name);
  using Step = int (*)(Audit&);
  // The order matters. CheckIDs finds the highest ids, AuditGlobals uses them to set the next free
  // ones, and the parent checks may then draw new class ids from there. Sets come before classes
  // and classes before copy groups, so each level finds the parents already repaired.
  static const Step kSteps[] = {
      CheckIDs,
      AuditGlobals,
      CheckNodes,
      [](Audit& x) { return CheckParents(x, "Checking Policy Sets\n", kSets, kSetCols, 1); },
      [](Audit& x) { return CheckParents(x, "Checking Management Classes\n", kClasses, kClassCols, 2); },
      [](Audit& x) { return CheckParents(x, "Checking Copy Groups\n", kGroups, kGroupCols, 3); },
  };
  for (size_t i = 0; i < sizeof kSteps / sizeof kSteps[0]; ++i) {
    // Each step has a transaction of its own, so the repairs of a finished step survive a failure
    // in a later one.
    int rc = Begin(a);
    if (rc == 0) rc = End(a, kSteps[i](a));
    if (i == 0) {
      TRACE(TR_AUDIT, "Highest MC Id seen is %d.\n", a.highestMc);
      TRACE(TR_AUDIT, "Highest CG Id seen is %d.\n", a.highestCg);
    }
    // The second test catches a stop set after the step's last look at it; that step has been
    // committed, and the audit ends before the next one begins.
    if (rc == kStopped || (rc == 0 && Stopped(a))) return 0;
    if (rc != 0) return rc;
  }
  // Runs last because it expects the parents and ids that the earlier steps have checked or added.
  int rc = DomainStep(a, nullptr);
  return rc == kStopped ? 0 : rc;
}
