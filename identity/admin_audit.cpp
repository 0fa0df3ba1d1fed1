// The administration's database audit: the rows of nodes, administrators,
// their authorities, server definitions and extended attributes, then the
// global attribute row and the id high-water marks. Each finding is a
// numbered message whose first insert is the audit's name; with FIX the row
// is repaired or deleted. Rows are judged under the owner's object lock,
// taken in a working transaction that is committed every 16 rows.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "identity/admin_int.h"
#include "identity/ident.h"
#include "identity/option_sets.h"
#include "inventory/im.h"
#include "identity/node_rec_int.h"
#include "kernel/date.h"
#include "kernel/des.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "policy/pm.h"
#include "contract/admstart.h"
#include "storage/ss.h"
#include "table/tb.h"
#include "table/tb_row.h"

namespace {

using namespace adm;

// NextBatch commits and restarts the working transaction on each multiple of this count, so a stop
// or a failure in the scans that use it drops the uncommitted repairs of one batch at most. A
// table of 40 rows is committed after row 16, after row 32 and once more at the end.
constexpr int kBatchRows = 16;
// These counts size the column arrays that the table calls fill, and columns are addressed by
// position, such as 19 and 23 in the attribute table. They have to agree with the layouts of the
// three tables named below.
constexpr int kAttrColumns = 24;
constexpr int kServerColumns = 28;
constexpr int kServerInfoColumns = 27;
constexpr const char* kAttributes = "Administrative.Attributes";
constexpr const char* kServers = "Server.Connect";
constexpr const char* kServerInfo = "Server.Connect.Info";
constexpr const char* kStandard = "STANDARD";

// A row copied out of the table's buffer, so that the table may change while
// it is judged.
using Row = tb::CopiedRow;

// Built once per audit and passed by const reference to the helpers. Every finding reads its name,
// switches and stop flag from here; `control` may be null, in which case `fix` and `detail` are 0
// and nothing is repaired.
struct Audit {
  const char* name;
  AuditControl* control;
  int fix;     // not 0: repair
  int detail;  // 1: the value checks of single rows
};

// The stop flag is atomic, so another thread may set it while rows are being judged. Without a
// control block there is nothing to set, and the audit runs to its end.
bool Stopped(const Audit& a) { return a.control != nullptr && a.control->stop.load() != 0; }
void Examined(const Audit& a) {
  if (a.control != nullptr) a.control->recordsProcessed.fetch_add(1);
}

// A failed table call: the space messages, or the call's diagnostic.
int Failure(const Audit& a, int rc, int number, const char* table, int line) {
  // A full database gives 7 and a full log 6, each with its own message, so that a caller can tell
  // lack of space from other failures, which give 4. Message 105 takes no return code among its
  // inserts, hence its separate call; the other numbers passed here print `rc` before the table
  // name.
  if (rc == TB_DB_FULL) {
    outMsgf(2028, a.name);
    return 7;
  }
  if (rc == TB_LOG_FULL) {
    outMsgf(2027, a.name);
    return 6;
  }
  if (number == 105) outMsgf(105, __FILE__, line, table);
  else outMsgf(number, __FILE__, line, rc, table);
  return 4;
}

// On failure the pointer is left null, so a later Abort or End on it does nothing.
int Begin(tmTxnDesc** t) {
  if (tmBeginNamed(__FILE__, __LINE__, t) != TM_OK) {
    *t = nullptr;
    OUT_DIAG("Error beginning an audit transaction.\n");
    return 4;
  }
  return 0;
}

// Accepts a transaction that is already null. Cleanup code can therefore call it without knowing
// whether an earlier End has consumed the transaction.
void Abort(tmTxnDesc** t) {
  if (*t != nullptr) tmAbort(*t);
  *t = nullptr;
}

// Commits and gives 0 or 4. The caller's pointer is cleared before tmEnd, so an Abort that follows
// a failed commit does not touch the ended transaction a second time.
int End(const Audit& a, tmTxnDesc** t) {
  tmTxnDesc* txn = *t;
  *t = nullptr;
  if (txn == nullptr) return 0;
  char tid[TM_TSN_TEXT_SIZE] = "";
  // The identifier text is fetched while the transaction is still open, because the messages below
  // need it after tmEnd has finished with the descriptor.
  tmPrtTid(txn, tid);
  int rc = tmEnd(txn);
  if (rc == TM_OK) return 0;
  if (rc == TM_ABORTED) outMsgf(2184, tid, a.name);
  else outMsgf(107, __FILE__, __LINE__, tid);
  return 4;
}

// Every row of `table`, in key order: 0, or the failure code.
int ReadAll(const Audit& a, tmTxnDesc* t, const char* table, int columns, std::vector<Row>* rows) {
  rows->clear();
  TableHandle* h = nullptr;
  int rc = tbOpen(t, table, &h);
  if (rc != TB_OK) return Failure(a, rc, 101, table, __LINE__);
  // No bounds on either side make the search cover the whole table.
  rc = tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0);
  if (rc != TB_OK) return Failure(a, rc, 105, table, __LINE__);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  std::vector<ColumnVector> row(static_cast<size_t>(columns));
  for (;;) {
    // The columns are reset before each fetch so that nothing of the previous row carries over
    // into the next one.
    for (ColumnVector& c : row) c = ColumnVector{};
    rc = tbFetchNext(h, row.data(), buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != TB_OK) return Failure(a, rc, 106, table, __LINE__);
    rows->emplace_back(columns);
    // Take has to run before the next fetch: fetched strings point into `buffer`, which each fetch
    // reuses. Once copied, the rows stay valid after the table changes or the transaction ends,
    // which the scans below depend on.
    rows->back().Take(row.data());
  }
}

// The row whose leading `keys` columns equal those of `key`: 0 found (in
// `out`), 2 none, or the failure code.
int FetchRow(const Audit& a, tmTxnDesc* t, const char* table, int columns, Row key, int keys, Row* out) {
  TableHandle* h = nullptr;
  int rc = tbOpen(t, table, &h);
  if (rc != TB_OK) return Failure(a, rc, 101, table, __LINE__);
  // The probe carries the key columns and also receives the fetched row. Non-key columns are left
  // unset, so stale values in the caller's row take no part in the lookup.
  Row probe(columns);
  for (int i = 0; i < keys; ++i) {
    if (key.cols[static_cast<size_t>(i)].type == TB_COL_STRING) probe.SetText(i, key.Text(i));
    else probe.Set(i, key.cols[static_cast<size_t>(i)]);
  }
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbFetch(h, probe.Cols(), buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return 2;
  if (rc != TB_OK) return Failure(a, rc, 106, table, __LINE__);
  // A null `out` turns the call into a plain existence test. Otherwise the row is copied here,
  // because the fetched strings lie in the local `buffer`, which is gone after the return.
  if (out != nullptr) {
    *out = Row(columns);
    out->Take(probe.cols.data());
  }
  return 0;
}

int DeleteRow(const Audit& a, tmTxnDesc* t, const char* table, Row row, int diagnostic) {
  TableHandle* h = nullptr;
  int rc = tbOpen(t, table, &h);
  if (rc != TB_OK) return Failure(a, rc, 101, table, __LINE__);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbDelete(h, row.Cols(), buffer, sizeof buffer);
  // A row that is already gone counts as deleted, so removing the same row twice is no failure.
  if (rc == TB_OK || rc == TB_NOT_FOUND) return 0;
  return Failure(a, rc, diagnostic, table, __LINE__);
}

// A repaired row: deleted by its key and inserted as it is now.
int Rewrite(const Audit& a, tmTxnDesc* t, const char* table, Row& row) {
  // Delete and insert run in the same transaction. If the insert fails, the nonzero code makes the
  // callers abort, which brings the old row back; committing between the two steps could lose the
  // row.
  int rc = DeleteRow(a, t, table, row, 103);
  if (rc != 0) return rc;
  TableHandle* h = nullptr;
  rc = tbOpen(t, table, &h);
  if (rc != TB_OK) return Failure(a, rc, 101, table, __LINE__);
  rc = tbInsert(h, row.Cols());
  return rc == TB_OK ? 0 : Failure(a, rc, 103, table, __LINE__);
}

// The working transaction of a table audit: ended and begun anew after every
// 16 rows, so that the object locks do not pile up.
int NextBatch(const Audit& a, tmTxnDesc** work, int* rows) {
  // The count is raised first, so the commit falls after the 16th row and not before the first. If
  // ending fails, no new transaction is begun and `*work` stays null, which Abort accepts.
  if (++*rows % kBatchRows != 0) return 0;
  int rc = End(a, work);
  if (rc == 0) rc = Begin(work);
  return rc;
}

// The scan of a table whose rows are judged under their owner's lock: the
// rows are read in a reading transaction; each is counted, its owner locked
// in the working transaction (`lock`: 0, or the code after its diagnostic),
// read again there (gone: passed over) and handed to `judge`, which works in
// the working transaction. A set stop aborts both transactions, so that the
// repairs not yet committed are dropped, and answers 0.
typedef int (*LockOwner)(const Audit& a, tmTxnDesc* work, const Row& row);
// `keys` is the number of leading columns that identify a row for the second read: 1 for nodes and
// administrators, 2 for extended attributes. `lock` may be null. `judge` gets the freshly read row
// and may change the table, since the loop runs over copies.
template <typename Judge>
int ScanLocked(const Audit& a, const char* table, int columns, int keys, LockOwner lock, Judge judge) {
  tmTxnDesc* read = nullptr;
  tmTxnDesc* work = nullptr;
  if (Begin(&read) != 0) return 4;
  if (Begin(&work) != 0) {
    Abort(&read);
    return 4;
  }
  // The whole table is copied before the first row is judged, so repairs and the commits between
  // batches cannot disturb the scan. The copies may be out of date by the time their turn comes,
  // and they serve just as keys for locking and reading again.
  std::vector<Row> rows;
  int rc = ReadAll(a, read, table, columns, &rows);
  int counted = 0;
  for (size_t i = 0; rc == 0 && i < rows.size() && !Stopped(a); ++i) {
    Examined(a);
    // The lock comes before the second read. In the other order the row could change between being
    // read and being locked, and a repair would then write old values back.
    if (lock != nullptr && (rc = lock(a, work, rows[i])) != 0) break;
    Row row;
    int found = FetchRow(a, work, table, columns, rows[i], keys, &row);
    if (found == 0) rc = judge(work, row);
    else if (found != 2) rc = found;
    // A row that has vanished still counts towards the batch, because its owner's lock was taken
    // and is held until the commit.
    if (rc == 0) rc = NextBatch(a, &work, &counted);
  }
  // A stop gives 0 even when a row failed as well. Batches committed earlier stay in place; the
  // abort drops just the work done since the last commit.
  if (rc != 0 || Stopped(a)) {
    Abort(&work);
    Abort(&read);
    return Stopped(a) ? 0 : rc;
  }
  // The working transaction holds the repairs, so it is ended first and its failure is the one
  // reported. The reading transaction is ended in either case.
  rc = End(a, &work);
  int ended = End(a, &read);
  return rc != 0 ? rc : ended;
}

// The lock is exclusive when repairs may follow and shared otherwise, so a run that only reports
// lets other readers of the node go on. A failure ends the scan with 4 after its diagnostic.
int LockNodeRow(const Audit& a, tmTxnDesc* work, const Row& row) {
  int rc = AdmLockNode(work, row.Text(NC_NAME).c_str(), a.fix != 0 ? xLock : sLock);
  if (rc == 0) return 0;
  OUT_DIAG("%s: Failure in locking Node Information (%d)~", a.name, rc);
  return 4;
}

int LockAdminRow(const Audit& a, tmTxnDesc* work, const Row& row) {
  int rc = AdmLockAdmin(work, row.Text(AC_NAME).c_str(), a.fix != 0 ? xLock : sLock);
  if (rc == 0) return 0;
  OUT_DIAG("%s: Failure in locking Admin Information (%d)~", a.name, rc);
  return 4;
}

// The owner of an extended attribute: an administrator for kind 0, a node
// for kinds 1 to 3; a row of another kind has no owner to lock.
int LockAttrOwner(const Audit& a, tmTxnDesc* work, const Row& row) {
  int32_t kind = row.Int(0);
  if (kind < ADM_EXT_ADMIN_PASSEXP || kind > ADM_EXT_NODE_NETWORK_ID) return 0;
  // The owner's name is put into column 0 of a makeshift row so that the two lock functions can be
  // used as they are; they read nothing but the name column.
  Row owner(ADM_NODE_COLUMNS);
  owner.SetText(0, row.Text(1));
  return kind == ADM_EXT_ADMIN_PASSEXP ? LockAdminRow(a, work, owner) : LockNodeRow(a, work, owner);
}

// The smallest id mark of the form 1 + 8k above `highest`.
int32_t MarkAbove(int32_t highest) {
  // Integer division rounds down to the start of the current group of eight. A highest id of 8
  // gives 1 + 8 * (7 / 8 + 1) = 9, an id of 9 gives 1 + 8 * (8 / 8 + 1) = 17, and 0, meaning no id
  // seen, gives 1.
  if (highest < 1) return 1;
  return 1 + 8 * ((highest - 1) / 8 + 1);
}

// ---------------------------------------------------------------------------
// Nodes
// ---------------------------------------------------------------------------

// The node's domain membership against its domain column: 0, or 4.
int CheckDomainName(const Audit& a, tmTxnDesc* t, Row& node) {
  // The node row names a domain, and the policy records separately list the node as a member of
  // one. The row's column is taken as right where its domain exists, and the membership is moved
  // to match it.
  char listed[PM_NAME_SIZE] = "";
  int32_t id = node.Int(NC_ID);
  int rc = pmDomainNameForNode(t, id, listed);
  // A node listed nowhere is a normal finding, not an error. The empty name then differs from a
  // filled domain column and leads to the mismatch handling below.
  if (rc == PM_NO_MEMBERSHIP) listed[0] = '\0';
  else if (rc != 0) {
    OUT_DIAG("%s: Error %d in Locating Policy Domain for node %s.~", a.name, rc, node.Text(NC_NAME).c_str());
    return 4;
  }
  std::string domain = node.Text(NC_DOMAIN), name = node.Text(NC_NAME);
  if (domain == listed) return 0;
  if (a.fix == 0) {
    outMsgf(4041, a.name, name.c_str(), domain.c_str());
    return 0;
  }
  outMsgf(4042, a.name, name.c_str(), domain.c_str(), domain.c_str());
  // The old membership is removed before the new one is added. That there was none to remove is
  // accepted, since this is one of the mismatches being repaired.
  rc = pmDeleteNodeId(t, id);
  if (rc != 0 && rc != PM_NO_MEMBERSHIP) {
    OUT_DIAG("%s: Unexpected Return Code %d from deleteing domain member for node %d.~", a.name, rc, id);
    return 14;
  }
  rc = pmAddNodeId(t, id, domain.c_str());
  if (rc == 0) return 0;
  if (rc != PM_NO_DOMAIN) {
    OUT_DIAG("%s: Unexpected Return Code %d from adding a node to a new domain.~", a.name, rc);
    return 0;
  }
  // The domain in the column does not exist, so the node goes back to the domain that listed it,
  // or to STANDARD if none did. With column ENG, membership OPS and no domain ENG, the node
  // rejoins OPS and the column becomes OPS.
  std::string newDomain = listed[0] != '\0' ? listed : kStandard;
  outMsgf(4043, a.name, name.c_str(), newDomain.c_str());
  TableHandle* h = nullptr;
  rc = tbOpen(t, kNodes, &h);
  if (rc != TB_OK) return Failure(a, rc, 101, kNodes, __LINE__);
  // The copy in memory is changed along with the table. AuditNodes may later rewrite the whole row
  // from this copy, and an old domain left in it would undo the update.
  node.SetText(NC_DOMAIN, newDomain);
  rc = tbUpdate(h, node.Cols(), NC_DOMAIN);
  if (rc != TB_OK) return Failure(a, rc, 103, kNodes, __LINE__);
  rc = pmAddNodeId(t, id, newDomain.c_str());
  if (rc == PM_NO_DOMAIN) outMsgf(4044, a.name, name.c_str());
  else if (rc != 0)
    OUT_DIAG("%s: Unexpected Return Code %d from adding a node to domain %s.~", a.name, rc, newDomain.c_str());
  return 0;
}

// The value checks of one node row: true when a column was replaced.
bool CheckNodeValues(const Audit& a, tmTxnDesc* t, Row& node) {
  std::string name = node.Text(NC_NAME);
  bool repaired = false;
  // Without fix it prints the plain message and leaves the row alone; with fix it prints the
  // second message and replaces the column in the copy. Writing the row back is left to
  // AuditNodes, so several bad columns cost a single rewrite.
  auto report = [&](int plain, int fixed, int column, ColumnVector value) {
    outMsgf(a.fix != 0 ? fixed : plain, a.name, name.c_str());
    if (a.fix != 0) {
      node.Set(column, value);
      repaired = true;
    }
  };
  // Values are narrowed to 16 bits before the range tests, matching the Int16 values that repairs
  // store.
  auto s16 = [&](int column) { return static_cast<int16_t>(node.Int(column)); };
  // The unsigned view catches negative types with a single comparison: -1 becomes 65535, which is
  // above 5. Types 0 to 5 pass.
  if (node.Null(NC_TYPE) || static_cast<uint16_t>(node.Int(NC_TYPE)) > 5) report(4395, 4396, NC_TYPE, Int16(1));
  if (s16(NC_COMPRESSION) < 0 || s16(NC_COMPRESSION) > 2) report(4045, 4046, NC_COMPRESSION, Int16(0));
  if (s16(NC_ARCHDEL) < 0 || s16(NC_ARCHDEL) > 1) report(4047, 4048, NC_ARCHDEL, Int16(1));
  if (s16(NC_BACKDEL) < 0 || s16(NC_BACKDEL) > 1) report(4049, 4050, NC_BACKDEL, Int16(0));
  if (s16(NC_LOCKED) < 0 || s16(NC_LOCKED) > 1) report(4051, 4052, NC_LOCKED, Int16(0));
  int16_t state = s16(NC_CONVSTATE);
  // Valid states are 0 to 3 and 5. The replacement depends on the node's data: 5 when the
  // inventory reports a Unicode file space for this node id, otherwise 3.
  if (state < 0 || state == 4 || state > 5)
    report(4053, 4054, NC_CONVSTATE, Int16(imHasUnicodeFS(t, node.Int(NC_ID)) == 1 ? 5 : 3));
  if (node.Null(NC_INVALID_COUNT) || s16(NC_INVALID_COUNT) < 0 || s16(NC_INVALID_COUNT) > 9999) {
    outMsgf(4071, a.name, name.c_str());
    if (a.fix == 1) {
      node.Set(NC_INVALID_COUNT, Int16(0));
      repaired = true;
    }
  }
  // Null is accepted in both aggregation columns. One message covers both, but just the bad column
  // is replaced: with a valid flag and a size of 30000, the size becomes 2048 and the flag stays.
  bool badAggregation = !node.Null(NC_AGGREGATION) && node.Int(NC_AGGREGATION) > 1;
  bool badSize = !node.Null(NC_AGGRSIZE) && node.Int(NC_AGGRSIZE) > 25600;
  if (badAggregation || badSize) {
    outMsgf(a.fix != 0 ? 4073 : 4072, a.name, name.c_str());
    if (a.fix != 0) {
      if (badAggregation) node.Set(NC_AGGREGATION, Int8(1));
      if (badSize) node.Set(NC_AGGRSIZE, Int32(2048));
      repaired = true;
    }
  }
  return repaired;
}

int AuditNodes(const Audit& a, int32_t* highest) {
  *highest = 0;
  // `*highest` is raised for each row that is still there under its lock, whether or not the row
  // has findings. AuditGlobals later compares it with the stored node mark, so it must cover every
  // node.
  return ScanLocked(a, kNodes, ADM_NODE_COLUMNS, 1, LockNodeRow, [&](tmTxnDesc* work, Row& node) {
    *highest = std::max(*highest, node.Int(NC_ID));
    TRACE(TR_AUDIT, "Auditing Node %s (%d).\n", node.Text(NC_NAME).c_str(), static_cast<int>(node.Int(NC_ID)));
    // Nodes of type 3 skip the domain check. It runs before the value checks, so that a domain it
    // corrects is already in `node` when Rewrite stores the row.
    if ((node.Null(NC_TYPE) || node.Int(NC_TYPE) != 3) && CheckDomainName(a, work, node) != 0) return 4;
    if (a.detail == 1 && CheckNodeValues(a, work, node)) return Rewrite(a, work, kNodes, node);
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Administrators and their authorities
// ---------------------------------------------------------------------------

struct AuthTable {
  const char* name;
  int columns;
  int scoped;  // 1 policy domains, 2 storage pools
};

// AuditAdmins works through these in order, the system table first. `columns` has to fit each
// table; the two scoped tables have a sixth column because they carry a scope in column 1.
const AuthTable kAuthTables[] = {
    {kSystemAdmins, 5, 0}, {kPolicyAdmins, 6, 1}, {kStorageAdmins, 6, 2}, {kAnalystAdmins, 5, 0},
    {kOperatorAdmins, 5, 0},
};

// Whether a policy domain of that name exists: 1, 0, or -1 after the
// diagnostic.
int DomainExists(const Audit& a, tmTxnDesc* t, const std::string& domain) {
  // pmMatchDomains takes a writable pattern, so the name is copied into a buffer with its own
  // terminator.
  std::vector<char> pattern(domain.begin(), domain.end());
  pattern.push_back('\0');
  slist list = nullptr;
  int rc = pmMatchDomains(t, pattern.data(), &list);
  if (rc != 0) {
    OUT_DIAG("%s: Internal Error %d encountered in searching Policy Domains.~", a.name, rc);
    // An error is kept apart from "none". If a failed search answered 0, the caller would take the
    // domain for missing and delete a valid authority.
    return -1;
  }
  int found = list != nullptr && list[0] != nullptr ? 1 : 0;
  if (list != nullptr) PK_FREE(list);
  return found;
}

// 1 when a storage pool of that name exists, 0 when none, -1 when the pools
// cannot be searched.
int PoolExists(const Audit& a, tmTxnDesc* t, const std::string& pool) {
  char** list = nullptr;
  int rc = ssMatchPools(t, pool.c_str(), &list);
  constexpr int kNoPoolMatched = 321;
  // The code for no match is an ordinary answer here and has to be tested before the general error
  // branch.
  if (rc == kNoPoolMatched) return 0;
  if (rc != 0) {
    OUT_DIAG("%s: Internal Error %d encountered in searching Storage Pools.~", a.name, rc);
    return -1;
  }
  int found = list != nullptr && list[0] != nullptr ? 1 : 0;
  if (list != nullptr) PK_FREE(list);
  return found;
}

// The whole table is judged in one transaction without batches, so any failure drops all the
// deletions made in this table. The administrator and system rows are read in the same
// transaction, so the rows are compared within one unit of work.
int AuditAdminAuths(const Audit& a, const AuthTable& table) {
  tmTxnDesc* t = nullptr;
  if (Begin(&t) != 0) return 4;
  std::vector<Row> rows, admins, system;
  int rc = ReadAll(a, t, table.name, table.columns, &rows);
  if (rc == 0) rc = ReadAll(a, t, kAdmins, ADM_ADMIN_COLUMNS, &admins);
  if (rc == 0) rc = ReadAll(a, t, kSystemAdmins, 5, &system);
  if (rc != 0) {
    Abort(&t);
    return -1;
  }
  std::set<int32_t> adminIds, systemIds, unrestricted;
  for (const Row& r : admins) adminIds.insert(r.Int(AC_ID));
  for (const Row& r : system) systemIds.insert(r.Int(0));
  if (table.scoped != 0)
    for (const Row& r : rows)
      if (r.Null(1)) unrestricted.insert(r.Int(0));
  // The tests run from the broadest reason to the narrowest and stop at the first that applies, so
  // a row gets one message and is deleted once: unknown administrator, authority already covered
  // by system authority, scope covered by an unrestricted row, scope that does not exist.
  for (Row& row : rows) {
    Examined(a);
    int32_t id = row.Int(0);
    bool remove = false;
    if (adminIds.count(id) == 0) {
      outMsgf(a.fix != 0 ? 4066 : 4065, a.name, static_cast<int>(id));
      // The system table is left out of the next test because its own rows are what fills
      // `systemIds`: each of them would otherwise be judged redundant and removed.
      remove = true;
    } else if (std::strcmp(table.name, kSystemAdmins) != 0 && systemIds.count(id) != 0) {
      outMsgf(a.fix != 0 ? 4280 : 4279, a.name, static_cast<int>(id));
      remove = true;
    } else if (table.scoped != 0 && !row.Null(1)) {
      // A null scope means authority over all domains or pools. If administrator 5 has a row with
      // a null scope and another for ENG, the ENG row adds nothing and is the one to go.
      std::string scope = row.Text(1);
      if (unrestricted.count(id) != 0) {
        int number = table.scoped == 1 ? (a.fix != 0 ? 4282 : 4281) : (a.fix != 0 ? 4284 : 4283);
        outMsgf(number, a.name, static_cast<int>(id), scope.c_str());
        remove = true;
      } else {
        const bool policy = table.scoped == 1;
        int exists = policy ? DomainExists(a, t, scope) : PoolExists(a, t, scope);
        if (exists < 0) {
          Abort(&t);
          return -1;
        }
        if (exists == 0) {
          outMsgf(policy ? (a.fix != 0 ? 4068 : 4067) : (a.fix != 0 ? 4070 : 4069), a.name, scope.c_str());
          remove = true;
        }
      }
    }
    if (remove && a.fix == 1) {
      rc = DeleteRow(a, t, table.name, row, 104);
      if (rc != 0) {
        Abort(&t);
        return rc;
      }
    }
  }
  return End(a, &t);
}

// The value checks of one administrator row: true when a column was
// replaced.
bool CheckAdminValues(const Audit& a, Row& admin) {
  std::string name = admin.Text(AC_NAME);
  bool repaired = false;
  int16_t lockState = static_cast<int16_t>(admin.Int(AC_LOCKED));
  if (lockState < 0 || lockState > 1) {
    outMsgf(a.fix != 0 ? 4056 : 4055, a.name, name.c_str());
    if (a.fix != 0) {
      admin.Set(AC_LOCKED, Int16(0));
      repaired = true;
    }
  }
  int16_t count = static_cast<int16_t>(admin.Int(AC_INVALID_COUNT));
  // The administrator with id 1 is exempt from the count check, so a null or out-of-range count in
  // that row is left as it is.
  if (admin.Int(AC_ID) != 1 && (admin.Null(AC_INVALID_COUNT) || count < 0 || count > 9999)) {
    outMsgf(4071, a.name, name.c_str());
    if (a.fix == 1) {
      admin.Set(AC_INVALID_COUNT, Int16(0));
      repaired = true;
    }
  }
  return repaired;
}

int AuditAdmins(const Audit& a, int32_t* highest) {
  *highest = 0;
  int rc = ScanLocked(a, kAdmins, ADM_ADMIN_COLUMNS, 1, LockAdminRow, [&](tmTxnDesc* work, Row& admin) {
    *highest = std::max(*highest, admin.Int(AC_ID));
    TRACE(TR_AUDIT, "Auditing Admin %s (%d).\n", admin.Text(AC_NAME).c_str(), static_cast<int>(admin.Int(AC_ID)));
    if (a.detail == 1 && CheckAdminValues(a, admin)) return Rewrite(a, work, kAdmins, admin);
    return 0;
  });
  // The authority tables are read after the administrator scan has committed its repairs. Each
  // table then commits by itself, so system rows removed in the first pass no longer count as
  // system authority when the later tables are judged.
  if (rc != 0 || Stopped(a)) return rc;
  for (const AuthTable& table : kAuthTables) {
    rc = AuditAdminAuths(a, table);
    if (rc != 0) return rc;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Server definitions
// ---------------------------------------------------------------------------

// The rows of `table` whose name has no row in `other`: deleted with fix.
// The highest server id seen (column 1 of the information rows) is raised.
int AuditServerPair(const Audit& a, const char* table, int columns, const char* other, int otherColumns,
                    int32_t* highest) {
  // Called twice with the tables swapped, so that a row missing on either side is noticed. No
  // owner lock is taken; the rows are matched by their first column, the server's name.
  tmTxnDesc* t = nullptr;
  if (Begin(&t) != 0) return 4;
  std::vector<Row> rows;
  int rc = ReadAll(a, t, table, columns, &rows);
  int counted = 0;
  for (size_t i = 0; rc == 0 && i < rows.size(); ++i) {
    if (Stopped(a)) break;
    Examined(a);
    Row match;
    int found = FetchRow(a, t, other, otherColumns, rows[i], 1, &match);
    if (found == 0) {
      // The server id is in the information row, which is the scanned row in one call and the
      // matching row in the other. Unmatched rows do not raise `*highest`.
      const Row& info = std::strcmp(table, kServerInfo) == 0 ? rows[i] : match;
      *highest = std::max(*highest, info.Int(1));
    } else if (found == 2) {
      if (a.fix != 0) rc = DeleteRow(a, t, table, rows[i], 103);
    } else {
      OUT_DIAG("Error (%d) auditing server information.~", found);
      rc = 4;
    }
    if (rc == 0) rc = NextBatch(a, &t, &counted);
  }
  if (rc != 0 || Stopped(a)) {
    Abort(&t);
    return Stopped(a) ? 0 : rc;
  }
  return End(a, &t);
}

// ---------------------------------------------------------------------------
// Extended attributes
// ---------------------------------------------------------------------------

// The findings of one extended attribute: 0, or the failure code; `*bad`
// when the row is to go.
int JudgeExtAttr(const Audit& a, tmTxnDesc* work, Row& attr, bool* bad) {
  int32_t kind = attr.Int(0);
  std::string owner = attr.Text(1);
  TRACE(TR_AUDIT, "Auditing Extended Attribute %d for object %s.\n", static_cast<int>(kind), owner.c_str());
  // With fix set to 1 it prints both messages, the finding and then the repair; otherwise the loop
  // ends after the first. It just marks the row as bad, and AuditExtAttrs does the deleting.
  auto finding = [&](int plain, int fixed, bool withValue, int value) {
    for (int number : {plain, fixed}) {
      if (number == fixed && a.fix != 1) break;
      if (withValue) outMsgf(number, a.name, value, owner.c_str());
      else outMsgf(number, a.name, owner.c_str());
    }
    *bad = true;
  };
  // This test has to come first: `kind` later serves as the index into the four message pairs of
  // `kMissing`, and it decides which table holds the owner.
  if (kind < ADM_EXT_ADMIN_PASSEXP || kind > ADM_EXT_NODE_NETWORK_ID) {
    outMsgf(4442, a.name, static_cast<int>(kind));
    if (a.fix == 1) outMsgf(4443, a.name, static_cast<int>(kind));
    *bad = true;
    return 0;
  }
  bool admin = kind == ADM_EXT_ADMIN_PASSEXP;
  int columns = admin ? ADM_ADMIN_COLUMNS : ADM_NODE_COLUMNS;
  Row ownerKey(columns);
  ownerKey.SetText(0, owner);
  int exists = FetchRow(a, work, admin ? kAdmins : kNodes, columns, ownerKey, 1, nullptr);
  if (exists != 0 && exists != 2) return exists;
  // The pairs are ordered by kind, 0 to 3. An attribute without its owner is a finding at every
  // detail level, unlike the value checks further down.
  if (exists == 2) {
    static const int kMissing[][2] = {{4438, 4439}, {4434, 4435}, {4457, 4458}, {4461, 4462}};
    finding(kMissing[kind][0], kMissing[kind][1], false, 0);
    return 0;
  }
  if (a.detail != 1) return 0;
  int32_t value = attr.Int(2);
  // Valid periods are -1 and 1 to 9999, so 0 is a finding.
  bool days = value == -1 || (value >= 1 && value <= 9999);
  if (kind == ADM_EXT_ADMIN_PASSEXP && !days) finding(4440, 4441, true, value);
  else if (kind == ADM_EXT_NODE_PASSEXP && !days) finding(4436, 4437, true, value);
  else if (kind == ADM_EXT_NODE_KEEPMP && value != 0 && value != 1) finding(4459, 4460, true, value);
  else if (kind == ADM_EXT_NODE_NETWORK_ID) {
    // Picks the first text that is too long, with limits of 64, 64 and 16 characters, and reports
    // its length. If columns 2 and 4 hold 10 and 20 characters, 20 is reported; 0 means that all
    // three fit.
    int length = attr.Length(2) > 64 ? attr.Length(2)
                 : attr.Length(3) > 64 ? attr.Length(3)
                 : attr.Length(4) > 16 ? attr.Length(4)
                                       : 0;
    if (length != 0) finding(4463, 4464, true, length);
  }
  return 0;
}

int AuditExtAttrs(const Audit& a) {
  // Two key columns identify a row here, the kind and the owner's name, because one owner can have
  // attributes of several kinds. A bad row is deleted, not corrected.
  return ScanLocked(a, kExtAttrs, ADM_EXT_ATTR_COLUMNS, 2, LockAttrOwner, [&](tmTxnDesc* work, Row& attr) {
    bool bad = false;
    int rc = JudgeExtAttr(a, work, attr, &bad);
    if (rc == 0 && bad && a.fix != 0) rc = DeleteRow(a, work, kExtAttrs, attr, 103);
    return rc;
  });
}

// ---------------------------------------------------------------------------
// Client option sets
// ---------------------------------------------------------------------------

constexpr const char* kOptionSets = "Client.Optionset";
constexpr const char* kOptionMembers = "Clientopt.Members";

// Every member of "Clientopt.Members" against its set and the option table,
// all in the reading transaction, the sets' locks kept to its end. The
// highest set id seen goes to `*highest`.
int AuditOptionSets(const Audit& a, int32_t* highest) {
  *highest = 0;
  tmTxnDesc* t = nullptr;
  if (Begin(&t) != 0) return 4;
  std::vector<Row> sets, members;
  int rc = ReadAll(a, t, kOptionSets, ADM_OPTSET_COLUMNS, &sets);
  if (rc == 0) rc = ReadAll(a, t, kOptionMembers, ADM_OPTION_COLUMNS, &members);
  int32_t tracedSet = -1;
  // A member is kept when its set exists and its option is valid; a member failing either test is
  // reported and, with fix, deleted. No batches are used, so a stop or a failure undoes every
  // deletion of this pass.
  for (size_t i = 0; rc == 0 && i < members.size() && !Stopped(a); ++i) {
    Row& member = members[i];
    Examined(a);
    int32_t setId = member.Int(0);
    std::string setName;
    bool haveSet = false;
    for (const Row& set : sets) {
      // Members refer to their set by id, while the set is locked and looked up by name, so the
      // name has to be found first. The loop ends at the first set with the id.
      if (set.Int(1) != setId) continue;
      Examined(a);
      if (set.Int(1) > *highest) *highest = set.Int(1);
      if (AdmLockOptSet(t, set.Text(0).c_str(), xLock) != 0) {
        OUT_DIAG("%s: Failure in locking Option Set %s.~", a.name, set.Text(0).c_str());
        rc = 10;
        break;
      }
      // The set is read again once its lock is held. If it was deleted in the meantime, `haveSet`
      // stays false and the member is treated as having no set.
      int found = FetchRow(a, t, kOptionSets, ADM_OPTSET_COLUMNS, set, 1, nullptr);
      if (found != 0 && found != 2) {
        rc = found;
        break;
      }
      if (found == 0) {
        haveSet = true;
        setName = set.Text(0);
      }
      if (setId != tracedSet) {
        TRACE(TR_AUDIT, "Auditing Options Set %s (%d).\n", set.Text(0).c_str(), static_cast<int>(setId));
        tracedSet = setId;
      }
      break;
    }
    // The breaks above leave just the loop over the sets, so the failure has to be tested again
    // here to end the loop over the members.
    if (rc != 0) break;
    std::string option = member.Text(1);
    const char* typed = option.c_str();
    int valid = 0;
    AdmValidateClientOption(&typed, &valid);
    if (haveSet && valid == 1) continue;
    int sequence = static_cast<int>(member.Int(2));
    if (a.fix == 0) {
      if (!haveSet) outMsgf(4407, a.name, option.c_str(), sequence);
      else outMsgf(4409, a.name, option.c_str(), sequence, setName.c_str());
      continue;
    }
    rc = DeleteRow(a, t, kOptionMembers, member, 104);
    if (rc != 0) break;
    if (!haveSet) outMsgf(4406, a.name, option.c_str(), sequence);
    else outMsgf(4408, a.name, option.c_str(), sequence, setName.c_str());
  }
  if (rc != 0 || Stopped(a)) {
    Abort(&t);
    return Stopped(a) ? 0 : rc;
  }
  return End(a, &t);
}

// ---------------------------------------------------------------------------
// Global attributes and id marks
// ---------------------------------------------------------------------------

struct GlobalValue {
  // `low` and `high` are inclusive. `mustBePresent` makes a null a finding; where it is false,
  // null is accepted. `repair` replaces a bad value and also fills a rebuilt row, so it has to lie
  // within the range.
  int column;
  int low, high;
  bool mustBePresent;
  int repair;
};

// CopyGlobals shows what the columns feed: 4 authentication, 5 registration, 6 password
// expiration, 7 accounting, 8 activity log retention, 10 invalid password limit, 11 minimum
// password length, 23 context messaging. A column 6 of 10000, for example, is replaced by 90.
const GlobalValue kGlobals[] = {
    {4, 0, 1, false, 1},    {5, 0, 1, false, 0},    {6, 0, 9999, false, 90}, {7, 0, 1, false, 0},
    {8, 0, 9999, false, 1}, {10, 0, 9999, true, 0}, {11, 0, 64, true, 0},    {13, 0, 9999, true, 10},
    {23, 0, 1, true, 0},
};

// Builds a complete default row with today's date. It is made even when nothing is repaired, but
// AuditGlobalsIn stores it only with fix.
Row RebuiltGlobals() {
  Row row(kAttrColumns);
  row.SetText(0, "ADGAKEY");
  PackedDate now;
  LocalDate(&now);
  unsigned char date[PACKED_DATE_LENGTH];
  DateToBytes(now, date);
  row.SetText(3, std::string(reinterpret_cast<char*>(date), PACKED_DATE_LENGTH));
  for (const GlobalValue& g : kGlobals) row.Set(g.column, Int16(g.repair));
  row.SetText(9, "SERVER1");
  row.SetText(14, "0000.0000.0000.0000");
  row.Set(21, Int16(0));
  return row;
}

// Copies the repaired globals and the id marks into the running server's
// administration record.
void CopyGlobals(const Row& globals, int32_t nodeMark, int32_t adminMark) {
  admVars* vars = admGetVars();
  if (vars == nullptr) return;
  // The record is shared with the running server, so all its fields change under one hold of the
  // mutex and no other holder sees a mixture of old and new settings.
  pkAcquireMutex(&vars->mutex);
  if (!globals.Null(3) && globals.Length(3) == PACKED_DATE_LENGTH)
    vars->installDate = DateFromBytes(reinterpret_cast<const unsigned char*>(globals.texts[3].data()));
  vars->actLogRetention = static_cast<int16_t>(globals.Int(8));
  vars->authentication = static_cast<int16_t>(globals.Int(4));
  vars->accounting = static_cast<int16_t>(globals.Int(7));
  vars->passExpiration = static_cast<int16_t>(globals.Int(6));
  vars->registration = static_cast<int16_t>(globals.Int(5));
  if (!globals.Null(9)) std::snprintf(vars->serverName, sizeof vars->serverName, "%s", globals.Text(9).c_str());
  vars->invalidPwLimit = static_cast<int16_t>(globals.Int(10));
  vars->minPwLength = static_cast<int16_t>(globals.Int(11));
  vars->contextMessaging = static_cast<int16_t>(globals.Int(23));
  // A mark of 0 means that none was read or stored, and the range in memory is then left alone. A
  // mark of 17 gives {16, 17, 1}, which makes 17 the next id, in step with the table.
  if (nodeMark > 0) vars->nodeIdRange = AdmIdRange{nodeMark - 1, nodeMark, 1};
  if (adminMark > 0) vars->adminIdRange = AdmIdRange{adminMark - 1, adminMark, 1};
  pkReleaseMutex(&vars->mutex);
}

int AuditGlobalsIn(const Audit& a, tmTxnDesc* t, int32_t highNode, int32_t highAdmin, int32_t highServer,
                   int online) {
  // One handle serves the inserts and the mark updates. The global settings and the three id marks
  // are separate rows of this table, told apart by their keys.
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kAttributes, &h);
  if (rc != TB_OK) return Failure(a, rc, 101, kAttributes, __LINE__);
  bool changed = false;
  Examined(a);
  Row key(kAttrColumns);
  key.SetText(0, "ADGAKEY");
  Row globals;
  rc = FetchRow(a, t, kAttributes, kAttrColumns, key, 1, &globals);
  if (rc == 2) {
    outMsgf(a.fix != 0 ? 4058 : 4057, a.name);
    globals = RebuiltGlobals();
    if (a.fix != 0) {
      rc = tbInsert(h, globals.Cols());
      if (rc != TB_OK) return Failure(a, rc, 102, kAttributes, __LINE__);
      changed = true;
    }
  } else if (rc != 0) {
    return rc;
  } else {
    bool bad = false;
    for (const GlobalValue& g : kGlobals) {
      int16_t value = static_cast<int16_t>(globals.Int(g.column));
      bool missing = globals.Null(g.column);
      // A null is a finding just where the column is required, and the range test is skipped for
      // nulls. Several bad columns lead to one message and one rewrite.
      if ((missing && g.mustBePresent) || (!missing && (value < g.low || value > g.high))) {
        bad = true;
        if (a.fix == 1) globals.Set(g.column, Int16(g.repair));
      }
    }
    if (bad) {
      outMsgf(a.fix != 0 ? 4062 : 4061, a.name);
      if (a.fix == 1) {
        rc = Rewrite(a, t, kAttributes, globals);
        if (rc != 0) {
          outMsgf(2032, a.name);
          return rc;
        }
        changed = true;
      }
    }
  }
  Examined(a);
  struct Mark {
    const char* key;
    int column;
    int32_t highest;
    int32_t stored;
  } marks[] = {{"HWMNODEIDKEY", 1, highNode, 0}, {"HWMADMINIDKEY", 2, highAdmin, 0}, {"HWMSRVIDKEY", 19, highServer, 0}};
  // Collects low marks, so that several of them give one message after the loop. A missing mark is
  // reported at once, row by row.
  bool low = false;
  for (Mark& m : marks) {
    Row markKey(kAttrColumns);
    markKey.SetText(0, m.key);
    Row row;
    rc = FetchRow(a, t, kAttributes, kAttrColumns, markKey, 1, &row);
    if (rc == 2) {
      outMsgf(a.fix != 0 ? 4058 : 4057, a.name);
      if (a.fix != 0) {
        markKey.Set(m.column, Int32(MarkAbove(m.highest)));
        rc = tbInsert(h, markKey.Cols());
        if (rc != TB_OK) return Failure(a, rc, 102, kAttributes, __LINE__);
        m.stored = MarkAbove(m.highest);
        changed = true;
      }
      continue;
    }
    if (rc != 0) return rc;
    m.stored = row.Int(m.column);
    // The next id handed out is the mark itself: a mark not above the
    // highest id in use would hand that id out again.
    if (m.stored <= m.highest) {
      low = true;
      if (a.fix == 1) {
        m.stored = MarkAbove(m.highest);
        row.Set(m.column, Int32(m.stored));
        rc = tbUpdate(h, row.Cols(), m.column);
        if (rc != TB_OK) return Failure(a, rc, 103, kAttributes, __LINE__);
        changed = true;
      }
    }
  }
  if (low) outMsgf(a.fix != 0 ? 4060 : 4059, a.name);
  // The running server is updated only for an online audit that changed something. The server id
  // mark is not passed on, since CopyGlobals takes just the node and administrator marks.
  if (a.fix == 1 && online == 1 && changed) CopyGlobals(globals, marks[0].stored, marks[1].stored);
  return 0;
}

int AuditGlobals(const Audit& a, int32_t highNode, int32_t highAdmin, int32_t highServer) {
  TRACE(TR_AUDIT, "Auditing Administrator Global Variables.\n");
  tmTxnDesc* t = nullptr;
  if (Begin(&t) != 0) return 4;
  // Without a control block the audit counts as offline, and the record in memory is not touched.
  int online = a.control != nullptr ? a.control->online : 0;
  int rc = AuditGlobalsIn(a, t, highNode, highAdmin, highServer, online);
  if (rc != 0) {
    Abort(&t);
    return rc;
  }
  return End(a, &t);
}

}  // namespace

// Makes the rounding of the id marks callable from outside the unnamed namespace, with the same
// result that the audit stores.
int32_t admAuditMarkAbove(int32_t highest) { return MarkAbove(highest); }

// The steps hand results forward: the scans of nodes, administrators and servers supply the
// highest ids that AuditGlobals needs. A failure in one of them ends the audit before the marks
// are judged, since a scan cut short could give too low an id. A stop gives 0 at each check
// between the steps.
int admAudit(const char* auditName, int reserved, AuditControl* control) {
  (void)reserved;
  Audit a{auditName != nullptr ? auditName : "AUDITDB", control, control != nullptr ? control->fix : 0,
          control != nullptr ? control->detail : 0};
  outMsgf(4040, a.name);
  int32_t highNode = 0, highAdmin = 0, highServer = 0;
  int rc = AuditNodes(a, &highNode);
  TRACE(TR_AUDIT, "Highest Node Id Seen is %d.\n", static_cast<int>(highNode));
  if (rc != 0 || Stopped(a)) return Stopped(a) ? 0 : rc;
  rc = AuditAdmins(a, &highAdmin);
  TRACE(TR_AUDIT, "Highest Admin Id Seen is %d.\n", static_cast<int>(highAdmin));
  if (rc != 0 || Stopped(a)) return Stopped(a) ? 0 : rc;
  int32_t highSet = 0;
  rc = AuditOptionSets(a, &highSet);
  TRACE(TR_AUDIT, "Highest Option Set Id Seen is %d.\n", static_cast<int>(highSet));
  if (rc != 0 || Stopped(a)) return Stopped(a) ? 0 : rc;
  rc = AuditServerPair(a, kServers, kServerColumns, kServerInfo, kServerInfoColumns, &highServer);
  if (rc == 0 && !Stopped(a))
    rc = AuditServerPair(a, kServerInfo, kServerInfoColumns, kServers, kServerColumns, &highServer);
  if (rc != 0 || Stopped(a)) return Stopped(a) ? 0 : rc;
  (void)AuditExtAttrs(a);
  // The result of the attribute scan is dropped because nothing later depends on it: the marks
  // come from the earlier scans. Only a stop ends the audit here.
  if (Stopped(a)) return 0;
  rc = AuditGlobals(a, highNode, highAdmin, highServer);
  TRACE(TR_AUDIT, "Exiting admAudit \n");
  return rc;
}

// ---------------------------------------------------------------------------
// Nodes that other audits find missing
// ---------------------------------------------------------------------------

namespace {

// Whether a node with id `nodeId` exists (its name into `name`): 0 and
// `*found`, or 4 after the diagnostic.
int FindNodeById(tmTxnDesc* t, int32_t nodeId, std::string* name, bool* found) {
  *found = false;
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kNodes, &h);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kNodes);
    return 4;
  }
  if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kNodes);
    return 4;
  }
  std::vector<ColumnVector> row(ADM_NODE_COLUMNS);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    // The node table is keyed by name, so finding an id means walking the rows until one matches,
    // a cost that grows with the number of nodes.
    for (ColumnVector& c : row) c = ColumnVector{};
    rc = tbFetchNext(h, row.data(), buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, kNodes);
      return 4;
    }
    if (tbIntColumn(row[NC_ID], -1) != nodeId) continue;
    *found = true;
    // The text is taken by its length and not up to a terminator. `*found` is already set, so a
    // match without a usable name still counts as found, and `*name` is left as it was.
    if (row[NC_NAME].type == TB_COL_STRING && row[NC_NAME].pointer != nullptr)
      name->assign(static_cast<const char*>(row[NC_NAME].pointer), row[NC_NAME].value);
    return 0;
  }
}

// The domain for a placeholder node: the one that lists the node, else
// STANDARD, else the first domain that takes it. 0, or 4 after the
// diagnostic.
int PlaceholderDomain(const char* description, tmTxnDesc* t, int32_t nodeId, std::string* domain) {
  // Apart from finding a name, this may change the policy records: when no domain lists the node,
  // it is added to the chosen one in the caller's transaction. A domain that already lists it is
  // used without another add.
  char listed[PM_NAME_SIZE] = "";
  int rc = pmDomainNameForNode(t, nodeId, listed);
  if (rc == 0) {
    *domain = listed;
    return 0;
  }
  if (rc != PM_NO_MEMBERSHIP) {
    OUT_DIAG("%s: Internal error finding the policy domain for a node (%d).~", description, rc);
    return 4;
  }
  *domain = kStandard;
  rc = pmAddNodeId(t, nodeId, kStandard);
  if (rc == 0) return 0;
  if (rc != PM_NO_DOMAIN) {
    OUT_DIAG("%s: Internal error adding a node to a policy domain (%d).~", description, rc);
    return 4;
  }
  char pattern[] = "*";
  slist list = nullptr;
  if (pmMatchDomains(t, pattern, &list) == 0 && list != nullptr) {
    for (char** d = list; *d != nullptr; ++d) {
      int added = pmAddNodeId(t, nodeId, *d);
      // A result of 4 moves on to the next name. Any other result ends the search, and only 0
      // makes that name the answer.
      if (added == 4) continue;
      if (added == 0) *domain = *d;
      break;
    }
  }
  if (list != nullptr) PK_FREE(list);
  return 0;
}

}  // namespace

// An unknown id gives 0 with an empty name, so callers have to test the text as well as the code.
// `nodeName` must not be null and needs room for ADM_NODE_NAME_MAX + 1 characters.
int admAuditNodeNameForId(tmTxnDesc* transaction, int32_t nodeId, char* nodeName) {
  if (nodeName == nullptr) pkLogicAbort("nodeName != NULL", __FILE__, __LINE__, "ADMNS001");
  nodeName[0] = '\0';
  std::string name;
  bool found = false;
  int rc = FindNodeById(transaction, nodeId, &name, &found);
  if (rc != 0) return rc;
  if (found) std::snprintf(nodeName, ADM_NODE_NAME_MAX + 1, "%s", name.c_str());
  return 0;
}

int admFindOrCreateNode(tmTxnDesc* transaction, const char* description, int32_t nodeId, int reserved,
                        AuditControl* control) {
  (void)reserved;
  std::string existing;
  bool found = false;
  int rc = FindNodeById(transaction, nodeId, &existing, &found);
  // An existing node needs nothing more. A missing one is reported in any case, but without a
  // control block or without fix the call ends with 0 and creates nothing.
  if (rc != 0 || found) return rc;
  outMsgf(4063, description, static_cast<int>(nodeId));
  if (control == nullptr || control->fix == 0) return 0;
  std::string domain;
  if (PlaceholderDomain(description, transaction, nodeId, &domain) != 0) return 4;

  // The placeholder gets a random password of its own, kept enciphered, and
  // stays locked until an administrator sets it up.
  unsigned char random[12];
  char password[2 * sizeof random + 1];
  if (desRandomBytes(random, sizeof random) != 0) {
    OUT_DIAG("%s: No random password could be made for node id %d.~", description, static_cast<int>(nodeId));
    return 4;
  }
  // Each byte becomes two hexadecimal digits, so 12 bytes give 24 characters. The limit of 3
  // leaves room for the terminator, which the next round overwrites; the last one lands at index
  // 24, the end of the 25-byte array.
  for (size_t i = 0; i < sizeof random; ++i) std::snprintf(password + 2 * i, 3, "%02X", random[i]);
  unsigned char cipher[sizeof password];
  rc = AdmEncryptPassword(static_cast<uint32_t>(nodeId), reinterpret_cast<unsigned char*>(password),
                          static_cast<int>(2 * sizeof random), 0, cipher);
  // Both clear values are wiped before `rc` is tested, so they do not stay on the stack when the
  // encryption fails either.
  pkWipe(random, sizeof random);
  pkWipe(password, sizeof password);
  if (rc != 0) return 4;
  PackedDate today;
  LocalDate(&today);
  unsigned char date[PACKED_DATE_LENGTH];
  DateToBytes(today, date);
  // The columns hold pointers to local storage such as `domain`, `cipher`, `date` and `name`,
  // which has to stay alive and unchanged until the insert is done.
  ColumnVector row[ADM_NODE_COLUMNS] = {};
  char name[ADM_NODE_NAME_MAX + 1];
  std::snprintf(name, sizeof name, "UNKNOWN");
  row[NC_ID] = Int32(nodeId);
  row[NC_DOMAIN] = Text(domain.c_str());
  row[NC_PASSWORD] = Bytes(cipher, 2 * sizeof random);
  for (int c : {NC_PWSET, NC_LASTACCESS, NC_REGDATE}) row[c] = Bytes(date, PACKED_DATE_LENGTH);
  row[NC_COMPRESSION] = Int16(0);
  row[NC_ARCHDEL] = Int16(1);
  row[NC_BACKDEL] = Int16(0);
  // The stored 1 keeps the node locked. The values set here lie within the ranges that
  // CheckNodeValues accepts, so a later audit does not report them.
  row[NC_LOCKED] = Int16(1);
  row[NC_REGISTRAR] = Text("SERVER_CONSOLE");
  row[NC_CONVSTATE] = Int16(0);
  row[NC_BYTES_RECEIVED] = Int64(HiLo64{});
  row[NC_BYTES_SENT] = Int64(HiLo64{});
  for (int c : {NC_DURATION, NC_IDLEWAIT, NC_COMMWAIT, NC_MEDIAWAIT}) row[c] = Int32(0);
  row[NC_PW_ENCIPHERED] = Int8(1);
  row[NC_INVALID_COUNT] = Int16(0);
  row[NC_TYPE] = Int16(0);
  TableHandle* h = nullptr;
  rc = tbOpen(transaction, kNodes, &h);
  if (rc != TB_OK) {
    pkWipe(cipher, sizeof cipher);
    outMsgf(101, __FILE__, __LINE__, rc, kNodes);
    return 4;
  }
  for (int counter = 0;; ++counter) {
    // The column is built again in each round because it carries the length of the name, which
    // changes. The names tried are UNKNOWN, UNKNOWN0, UNKNOWN1 and so on, until the insert gives
    // something other than a duplicate.
    row[NC_NAME] = Text(name);
    rc = tbInsert(h, row);
    if (rc != TB_DUPLICATE) break;
    std::snprintf(name, sizeof name, "UNKNOWN%d", counter);
  }
  pkWipe(cipher, sizeof cipher);
  if (rc != TB_OK) {
    outMsgf(102, __FILE__, __LINE__, rc, kNodes);
    return 4;
  }
  outMsgf(4064, description, static_cast<int>(nodeId), name, domain.c_str());
  Audit a{description, control, control->fix, control->detail};
  // Brings the node id mark above the new id, because new ids are handed out from the mark and
  // this one could otherwise be given to a second node. The zeros stand for no administrator or
  // server id seen, so positive marks of those two stay as they are.
  return AuditGlobals(a, nodeId, 0, 0);
}
