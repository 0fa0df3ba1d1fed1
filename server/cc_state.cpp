// The start-up of enterprise configuration (its five tables and the CCGAKEY
// row), the global record in anchor slot 27, the record of a transaction's
// pending changes (participant 9), the three transaction locks, the role
// queries and the three global settings. See server/README.md
// ("Enterprise-configuration state").
#include <cstring>

#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "server/cc.h"
#include "server/cc_int.h"
#include "contract/sm_srvdef.h"
#include "table/tb.h"

namespace {

// The column numbers below count from zero, and column 0 of the attributes table holds the key. An
// update hands its column number to tbUpdate along with a row in which only that column and the
// key are filled.
constexpr int kAttrColumns = 9;
constexpr int kStateColumn = 1;
constexpr int kIntervalColumn = 2;
constexpr int kRefreshColumn = 3;
constexpr int kDateBytes = 6;
constexpr int kProfileColumns = 9;
constexpr int kAssocColumns = 9;
constexpr int kObjectNameColumns = 4;
constexpr int kSubscriptionColumns = 9;

// What ccInstall needs to create a table that isn't there yet: its name, its number of columns,
// and how many of the leading ones form the key.
struct TableShape {
  const char* name;
  int columns;
  int keys;
};

const TableShape kShapes[] = {
    {CC_ATTRIBUTES_TABLE, kAttrColumns, 1},
    {CC_PROFILES_TABLE, kProfileColumns, 2},
    {CC_ASSOCIATIONS_TABLE, kAssocColumns, 4},
    {CC_OBJECT_NAMES_TABLE, kObjectNameColumns, 4},
    {CC_SUBSCRIPTIONS_TABLE, kSubscriptionColumns, 3},
};

// ccInstall inserts one row under this key, and reads and updates of the attributes table go
// through the same key, so the table serves as a single record.
ColumnVector KeyColumn() { return tbStringColumn(CC_GLOBAL_KEY); }

// Table code 5 becomes 5 (log full), 4 becomes 6 (database full); any
// other failure reports `message` and becomes 2.
int MapTableCode(int rc, int message, const char* table, int line) {
  // Both full conditions return without a message here and keep codes of their own, so that a
  // caller can tell them from a general table error. The line argument is the caller's, which
  // makes the message point at the call that failed.
  if (rc == TB_LOG_FULL) return 5;
  if (rc == TB_DB_FULL) return 6;
  outMsgf(message, __FILE__, line, rc, table);
  return 2;
}

// A column value carries a length and needs no terminator, so lengths are compared before bytes.
// For an empty text the length test alone decides, and memcmp is not called on a pointer that may
// be null.
bool SameText(const ColumnVector& c, const char* text) {
  size_t n = std::strlen(text);
  return c.type == TB_COL_STRING && c.value == n && (n == 0 || std::memcmp(c.pointer, text, n) == 0);
}

// The transaction's printable identifier goes into both messages. Code 2 from tmEnd has a message
// of its own, and other codes are reported with the source line of the caller.
void EndFailed(tmTxnDesc* transaction, int rc, int line) {
  char tid[TM_TSN_TEXT_SIZE] = "";
  tmPrtTid(transaction, tid);
  if (rc == 2) outMsgf(2183, tid);
  else outMsgf(107, __FILE__, line, tid);
}

int EndTransaction(tmTxnDesc* transaction) {
  int rc = tmEnd(transaction);
  if (rc != 0) EndFailed(transaction, rc, __LINE__);
  return rc;
}

// Compares each registered column count with that of the stored table and works inside the
// caller's transaction. On -1 ccInit aborts that transaction, so a half-finished round of
// extensions is not committed.
int CheckTableSizes(tmTxnDesc* transaction) {
  const DbTableCols* registry = nullptr;
  int count = ccGetColumnCounts(&registry);
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(registry[i].tableName, CC_SUBSCRIPTIONS_TABLE) == 0) continue;
    TableHandle* handle = nullptr;
    int rc = tbOpen(transaction, registry[i].tableName, &handle);
    if (rc != TB_OK) {
      outMsgf(101, __FILE__, __LINE__, rc, registry[i].tableName);
      return -1;
    }
    int columns = 0;
    tbGetAttr(handle, &columns, nullptr, nullptr);
    // Tables only grow: one stored with 7 columns and registered with 9 gets 9 - 7 = 2 more, while
    // one that already has as many or more is left alone.
    if (columns < registry[i].numCols) {
      TRACE(TR_CC, "Extending table %s from %d to %d columns.\n", registry[i].tableName, columns, registry[i].numCols);
      if (tbExtend(handle, registry[i].numCols - columns) != TB_OK) return -1;
    }
  }
  return 0;
}

// The first subscription of this server's own: its configuration manager
// into `name` (empty when none): 0, or non-zero when the scan failed.
int FindConfigManager(tmTxnDesc* transaction, char* name) {
  // Cleared first, so that the name is a valid empty string on each failure return and when no row
  // matches.
  name[0] = '\0';
  if (cc::LockSubscription(transaction, sLock) != 0) return 7;
  TableHandle* handle = nullptr;
  int rc = tbOpenScan(transaction, CC_SUBSCRIPTIONS_TABLE, &handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, CC_SUBSCRIPTIONS_TABLE);
    cc::UnlockSubscription(transaction);
    return 2;
  }
  rc = tbSearchBounds(handle, nullptr, 0, 0, nullptr, 0, 0);
  if (rc != TB_OK) outMsgf(105, __FILE__, __LINE__, CC_SUBSCRIPTIONS_TABLE);
  // A failed tbSearchBounds leaves rc set, which skips the loop and still reaches the common
  // close, unlock and return code below.
  while (rc == TB_OK) {
    ColumnVector row[kSubscriptionColumns]{};
    char buffer[512];
    rc = tbFetchNext(handle, row, buffer, sizeof buffer);
    if (rc != TB_OK) break;
    // Column 0 names the configuration manager and column 1 the subscriber. A row with the local
    // marker in column 0 records a subscriber of this server instead, and must not be taken for a
    // subscription of its own.
    if (!SameText(row[0], CC_LOCAL_SERVER) && SameText(row[1], CC_LOCAL_SERVER)) {
      // The text is copied out before the break, because the fetch buffer exists only inside this
      // loop pass.
      tbTextColumn(row[0], name, CC_NAME_SIZE);
      break;
    }
  }
  tbCloseScan(transaction, handle);
  cc::UnlockSubscription(transaction);
  // Reaching the end of the scan gives TB_NOT_FOUND, which is a success with an empty name: the
  // server simply has no configuration manager.
  return rc == TB_OK || rc == TB_NOT_FOUND ? 0 : 2;
}

// Builds a complete record aside, filling it from the CCGAKEY row and the subscriptions, and puts
// it in the anchor only once the transaction has ended well. Until then other code sees the former
// record or none. Returns 0, 1 when memory is short, or 2 for a transaction or table failure.
int InitGlobals() {
  auto* g = static_cast<CcGlobalVars*>(PK_ALLOC(sizeof(CcGlobalVars)));
  if (g == nullptr) {
    OUT_DIAG("Insufficient memory to initialize CC component.~");
    return 1;
  }
  // Zero bytes give the record its idle state: no thread running, null lists, and refresh entries
  // with empty server names, which ccShowGlobalVars treats as unused.
  std::memset(static_cast<void*>(g), 0, sizeof(CcGlobalVars));
  pkCreateMutex(&g->mutex);
  pkCreateCondition(&g->refreshCondition);
  pkCreateCondition(&g->notifyCondition);
  std::memset(&g->notifyDeadline, 0xFF, sizeof g->notifyDeadline);
  std::memset(&g->refreshDeadline, 0xFF, sizeof g->refreshDeadline);
  // Undoes the set-up above and passes the code through, so a failing step can leave with one
  // return. It doesn't touch the transaction, which the steps below abort themselves while it is
  // still open.
  auto fail = [&](int rc) {
    pkDestroyCondition(&g->refreshCondition);
    pkDestroyCondition(&g->notifyCondition);
    pkDestroyMutex(&g->mutex);
    PK_FREE(g);
    return rc;
  };

  tmTxnDesc* transaction = nullptr;
  if (tmBegin(&transaction) != 0) {
    OUT_DIAG("Unable to begin CC init transaction.\n");
    return fail(2);
  }
  TableHandle* handle = nullptr;
  int rc = tbOpen(transaction, CC_ATTRIBUTES_TABLE, &handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, CC_ATTRIBUTES_TABLE);
    tmAbort(transaction);
    return fail(2);
  }
  ColumnVector row[kAttrColumns]{};
  row[0] = KeyColumn();
  unsigned char buffer[256];
  // A missing row is an error here like any other, since ccInstall inserts it when it creates the
  // table.
  rc = tbFetch(handle, row, buffer, sizeof buffer);
  if (rc != TB_OK) {
    tmAbort(transaction);
    OUT_DIAG("Error %d fetch from table %s.\n", rc, CC_ATTRIBUTES_TABLE);
    return fail(2);
  }
  char manager[CC_NAME_SIZE] = "";
  if (FindConfigManager(transaction, manager) != 0) {
    tmAbort(transaction);
    OUT_DIAG("Unable to Check Subscriptions Table.~");
    return fail(2);
  }
  g->configMgrState = static_cast<int16_t>(tbIntColumn(row[kStateColumn], 0));
  // A null interval is replaced in the record and in the table alike, so that the two agree and
  // the next start finds a value there.
  if (row[kIntervalColumn].type != TB_COL_NULL) {
    g->refreshInterval = tbIntColumn(row[kIntervalColumn], CC_DEFAULT_REFRESH);
  } else {
    g->refreshInterval = CC_DEFAULT_REFRESH;
    // A separate row is used because the fetched one is still needed: its refresh column is read
    // further down.
    ColumnVector update[kAttrColumns]{};
    update[0] = KeyColumn();
    update[kIntervalColumn] = tbInt32Column(CC_DEFAULT_REFRESH);
    if ((rc = tbUpdate(handle, update, kIntervalColumn)) != TB_OK) {
      OUT_DIAG("Unable to set config refresh, rc=%d.~", rc);
      tmAbort(transaction);
      return fail(2);
    }
  }
  // Only a string of exactly six bytes is taken as a date. Anything else, null included, becomes a
  // zero date in memory and six zero bytes in the table.
  if (row[kRefreshColumn].type == TB_COL_STRING && row[kRefreshColumn].value == kDateBytes) {
    g->lastRefresh = DateFromBytes(static_cast<const unsigned char*>(row[kRefreshColumn].pointer));
  } else {
    std::memset(&g->lastRefresh, 0, sizeof g->lastRefresh);
    unsigned char zeros[kDateBytes] = {};
    ColumnVector update[kAttrColumns]{};
    update[0] = KeyColumn();
    update[kRefreshColumn] = tbBytesColumn(zeros, kDateBytes);
    if ((rc = tbUpdate(handle, update, kRefreshColumn)) != TB_OK) {
      OUT_DIAG("Unable to set refresh time, rc=%d.~", rc);
      tmAbort(transaction);
      return fail(2);
    }
  }
  // The defaults written above must be committed before the record that reflects them is
  // published. If the commit fails, the new record is dropped and the anchor keeps what it had.
  if (EndTransaction(transaction) != 0) return fail(2);
  // No column stores this role. It follows from the subscriptions alone: one row naming another
  // server as configuration manager makes this a managed server.
  g->managed = manager[0] != '\0' ? 1 : 0;
  std::memcpy(g->configMgrName, manager, sizeof manager);
  pkAcquireMutex(&g->mutex);
  CcGlobalVars* old = static_cast<CcGlobalVars*>(pkGetAnchor(ANCHOR_CONFIG));
  pkSetAnchor(ANCHOR_CONFIG, g);
  pkReleaseMutex(&g->mutex);
  if (old != nullptr) {
    pkDestroyCondition(&old->refreshCondition);
    pkDestroyCondition(&old->notifyCondition);
    pkDestroyMutex(&old->mutex);
    PK_FREE(old);
  }
  return 0;
}

// The lock type by itself identifies the lock, as no resource name is passed. The raw lock code is
// returned, and the three lock functions in cc turn it into 7 or -1 for their callers.
int LockTraced(tmTxnDesc* transaction, uint32_t type, int mode, const char* what) {
  TRACE(TR_CCLOCK, "Acquiring %s lock (%s).\n", what, tmLockMode(mode));
  int rc = tmLock(transaction, type, 0, nullptr, 0, mode, 1);
  if (rc != TM_LOCK_GRANTED) TRACE(TR_CCLOCK, "Lock acquisition (%s) failed for %s.\n", tmLockMode(mode), what);
  return rc;
}

// Writes one column of the CCGAKEY row under the global-attributes lock.
int WriteGlobalColumn(tmTxnDesc* transaction, int column, ColumnVector value) {
  // The pending record is secured before anything is locked or written. Setters call Participate
  // again after the write and receive this same record to note the new value in.
  if (cc::Participate(transaction) == nullptr) return 1;
  // The lock is not released here on success or failure, so it stays with the transaction and
  // keeps the written value and its commit together.
  if (cc::LockGlobalAttr(transaction, sixLock) != 0) return 7;
  TableHandle* handle = nullptr;
  int rc = tbOpen(transaction, CC_ATTRIBUTES_TABLE, &handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, CC_ATTRIBUTES_TABLE);
    return 2;
  }
  ColumnVector row[kAttrColumns]{};
  row[0] = KeyColumn();
  row[column] = value;
  rc = tbUpdate(handle, row, column);
  return rc == TB_OK ? 0 : MapTableCode(rc, 103, CC_ATTRIBUTES_TABLE, __LINE__);
}

// Whether a row of `table` has "$$LOCALSERVER$$" in its first column.
int AnyLocalRow(tmTxnDesc* transaction, const char* table, int columns, int* found) {
  *found = 0;
  TableHandle* handle = nullptr;
  int rc = tbOpen(transaction, table, &handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    return 2;
  }
  // Nine entries match the widest of the table shapes above. Only the first leading key column is
  // given to tbAbbrev, so one lookup answers the question without a scan.
  ColumnVector row[9]{};
  row[0] = tbStringColumn(CC_LOCAL_SERVER);
  char buffer[512];
  rc = tbAbbrev(handle, row, 1, buffer, sizeof buffer);
  (void)columns;
  if (rc == TB_OK) *found = 1;
  return rc == TB_OK || rc == TB_NOT_FOUND ? 0 : MapTableCode(rc, 106, table, __LINE__);
}

// Deletes every Subscriptions row recorded for managed servers of this
// configuration manager.
int DeleteLocalSubscriptions(tmTxnDesc* transaction) {
  // An exclusive request marks the transaction's record as changed, and from then on
  // UnlockSubscription leaves the lock in place until the transaction ends.
  if (cc::LockSubscription(transaction, xLock) != 0) return 7;
  TableHandle* handle = nullptr;
  int rc = tbOpen(transaction, CC_SUBSCRIPTIONS_TABLE, &handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, CC_SUBSCRIPTIONS_TABLE);
    return 2;
  }
  // Each pass looks up the leading key afresh, because the row found last time has been deleted.
  // With three matching rows there are four lookups, the last of which answers TB_NOT_FOUND and
  // ends the loop with success.
  for (;;) {
    ColumnVector row[kSubscriptionColumns]{};
    row[0] = tbStringColumn(CC_LOCAL_SERVER);
    char buffer[512];
    rc = tbAbbrev(handle, row, 1, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != TB_OK) return MapTableCode(rc, 106, CC_SUBSCRIPTIONS_TABLE, __LINE__);
    // The lookup above also fills in the remaining key columns, so the delete addresses that one
    // row and not the whole prefix.
    rc = tbDelete(handle, row, nullptr, 0);
    if (rc != TB_OK) return MapTableCode(rc, 104, CC_SUBSCRIPTIONS_TABLE, __LINE__);
  }
}

// DEFAULT_PROFILE with a match-all association for servers and one for
// each defined server, then the same for server groups; every association
// raises the profile's version by one.
int DefineDefaultProfile(tmTxnDesc* transaction) {
  // Taken exclusively before the names are matched, and kept until the transaction ends, as the
  // profile and its associations are written under it.
  if (cc::LockUniverse(transaction, xLock) != 0) return 7;
  slist servers = nullptr;
  slist groups = nullptr;
  int rc = admMatchServers(transaction, "*", &servers);
  if (rc != 0) {
    OUT_DIAG("Error %d matching server names.\n", rc);
    return 2;
  }
  rc = admMatchSrvGroups(transaction, "*", &groups);
  if (rc != 0) {
    if (servers != nullptr) PK_FREE(servers);
    OUT_DIAG("Error %d matching server groups.\n", rc);
    return 2;
  }
  // The profile has to exist before associations can be added to it. From here on rc guards each
  // step: the first failure skips the remaining ones but still reaches the release of both lists.
  rc = ccDefineProfile(transaction, CC_LOCAL_SERVER, CC_DEFAULT_PROFILE, nullptr, 0, 1, 0);
  // The match-all object is a one-character string holding CC_MATCH_ALL. With two servers and one
  // server group defined, this makes 1 + 2 + 1 + 1 = 5 associations.
  const char all[2] = {static_cast<char>(CC_MATCH_ALL), '\0'};
  auto add = [&](int kind, const char* name) {
    return ccDefineProfAssoc(transaction, CC_LOCAL_SERVER, CC_DEFAULT_PROFILE, kind, name);
  };
  if (rc == 0) rc = add(CC_KIND_SERVER, all);
  for (int i = 0; rc == 0 && servers != nullptr && servers[i] != nullptr; ++i) rc = add(CC_KIND_SERVER, servers[i]);
  if (rc == 0) rc = add(CC_KIND_SERVER_GROUP, all);
  for (int i = 0; rc == 0 && groups != nullptr && groups[i] != nullptr; ++i)
    rc = add(CC_KIND_SERVER_GROUP, groups[i]);
  if (servers != nullptr) PK_FREE(servers);
  if (groups != nullptr) PK_FREE(groups);
  return rc;
}

}  // namespace

namespace cc {

// Null before InitGlobals has succeeded, after TermGlobalsForTest, and in a storage agent that
// started without its database server, so callers test the result.
CcGlobalVars* Globals() { return static_cast<CcGlobalVars*>(pkGetAnchor(ANCHOR_CONFIG)); }

// Gives a transaction one pending record, created at the first request and found through the
// transaction's anchor afterwards. Null means that memory or the registration failed. The
// transaction manager hands the record to EndTxn, which frees it, so callers must not free it or
// keep the pointer past the end of the transaction.
CcPendingChanges* Participate(tmTxnDesc* transaction) {
  auto* record = static_cast<CcPendingChanges*>(tmGetAnchor(TM_PARTICIPANT_CC, transaction));
  if (record != nullptr) return record;
  record = static_cast<CcPendingChanges*>(PK_ALLOC(sizeof(CcPendingChanges)));
  if (record == nullptr) return nullptr;
  std::memset(static_cast<void*>(record), 0, sizeof(CcPendingChanges));
  // Preparing has nothing to check: table changes belong to the transaction itself, and the record
  // holds only values to be copied to memory after the commit.
  auto prepare = [](tmTxnDesc*, void*, int) { return static_cast<int>(tmVoteCommit); };
  if (tmParticipate(TM_PARTICIPANT_CC, transaction, record, prepare, EndTxn) != 0) {
    // Without a registration EndTxn will not be called for this record, so it has to be freed
    // here.
    PK_FREE(record);
    return nullptr;
  }
  return record;
}

// The point where noted changes reach the global record. After any outcome other than a commit
// they are discarded with the record, which leaves memory in line with the tables.
int EndTxn(tmTxnDesc*, void* data, int outcome) {
  auto* record = static_cast<CcPendingChanges*>(data);
  if (record == nullptr) return 0;
  if (outcome == TM_OUTCOME_COMMIT) ApplyCommitted(record);
  PK_FREE(record);
  return 0;
}

namespace {

// Notes a granted lock in the transaction's record (without a record a
// release ends the lock as asked).
void NoteLock(tmTxnDesc* transaction, int mode, bool universe) {
  CcPendingChanges* r = Participate(transaction);
  if (r == nullptr) return;
  // One pair of counters exists for the universe lock and one for the subscription lock. The
  // references pick the pair once, so the code below serves both.
  int32_t& shared = universe ? r->universeShared : r->subscriptionShared;
  int32_t& changed = universe ? r->universeChanged : r->subscriptionChanged;
  // Shared requests are counted because nested callers each release their own. A stronger mode
  // sets a flag that no release clears, as changed rows must stay locked until the transaction
  // ends.
  if (mode == sLock || mode == isLock) ++shared;
  else changed = 1;
}
// Whether a release asked for may end the lock now.
bool MayRelease(tmTxnDesc* transaction, bool universe) {
  // Looks the record up without creating one, unlike Participate, since a release should not make
  // the transaction a participant.
  auto* r = static_cast<CcPendingChanges*>(tmGetAnchor(TM_PARTICIPANT_CC, transaction));
  if (r == nullptr) return true;
  int32_t& shared = universe ? r->universeShared : r->subscriptionShared;
  int32_t changed = universe ? r->universeChanged : r->subscriptionChanged;
  // After two shared locks the first release counts 2 down to 1 and answers no, and the second
  // reaches 0 and answers yes. If an exclusive lock was granted as well, the answer stays no even
  // at 0.
  if (shared > 0) --shared;
  return shared == 0 && changed == 0;
}

}  // namespace

int LockUniverse(tmTxnDesc* transaction, int mode) {
  if (LockTraced(transaction, CC_LOCK_UNIVERSE, mode, "cc universe") != TM_LOCK_GRANTED) return 7;
  NoteLock(transaction, mode, true);
  return 0;
}
// A request rather than an order: the lock ends only when no other shared use in this transaction
// remains and nothing was locked for change.
void UnlockUniverse(tmTxnDesc* transaction) {
  if (!MayRelease(transaction, true)) return;
  TRACE(TR_CCLOCK, "Releasing cc universe lock.\n");
  tmUnlock(transaction, CC_LOCK_UNIVERSE, 0, nullptr, 0);
}
int LockSubscription(tmTxnDesc* transaction, int mode) {
  if (LockTraced(transaction, CC_LOCK_SUBSCRIPTION, mode, "cc subscription") != TM_LOCK_GRANTED) return 7;
  NoteLock(transaction, mode, false);
  return 0;
}
void UnlockSubscription(tmTxnDesc* transaction) {
  if (!MayRelease(transaction, false)) return;
  TRACE(TR_CCLOCK, "Releasing cc subscription lock.\n");
  tmUnlock(transaction, CC_LOCK_SUBSCRIPTION, 0, nullptr, 0);
}
// Not counted in the pending record, unlike the two locks above, and a refusal gives -1 instead of
// 7.
int LockGlobalAttr(tmTxnDesc* transaction, int mode) {
  return LockTraced(transaction, CC_LOCK_GLOBAL_ATTR, mode, "CC global attributes") == TM_LOCK_GRANTED ? 0 : -1;
}

void TermGlobalsForTest() {
  CcGlobalVars* g = Globals();
  if (g == nullptr) return;
  // Threads stop first, because they work with the record and its mutex, both of which disappear
  // below.
  StopThreads();
  pkSetAnchor(ANCHOR_CONFIG, nullptr);
  pkDestroyCondition(&g->refreshCondition);
  pkDestroyCondition(&g->notifyCondition);
  pkDestroyMutex(&g->mutex);
  PK_FREE(g);
}

}  // namespace cc

// ===========================================================================
// Start-up
// ===========================================================================

int ccInstall(tmTxnDesc* transaction) {
  for (const TableShape& shape : kShapes) {
    TableHandle* handle = nullptr;
    if (tbOpen(transaction, shape.name, &handle) == TB_OK) continue;
    int rc = tbCreate(transaction, shape.name, shape.columns, shape.keys, 0);
    if (rc != TB_OK) {
      outMsgf(100, __FILE__, __LINE__, rc, shape.name);
      return -1;
    }
    if (shape.name != CC_ATTRIBUTES_TABLE) continue;
    if ((rc = tbOpen(transaction, shape.name, &handle)) != TB_OK) {
      outMsgf(101, __FILE__, __LINE__, rc, shape.name);
      return -1;
    }
    // The starting row: state off, the default interval and a zero refresh date. InitGlobals
    // refuses to start without this row.
    unsigned char zeros[kDateBytes] = {};
    ColumnVector row[kAttrColumns]{};
    row[0] = KeyColumn();
    row[kStateColumn] = tbInt16Column(0);
    row[kIntervalColumn] = tbInt32Column(CC_DEFAULT_REFRESH);
    row[kRefreshColumn] = tbBytesColumn(zeros, kDateBytes);
    if ((rc = tbInsert(handle, row)) != TB_OK) {
      outMsgf(102, __FILE__, __LINE__, rc, shape.name);
      return -1;
    }
  }
  return 0;
}

// Works in two transactions. The first creates and extends the tables and is committed, and
// InitGlobals then reads the finished tables in one of its own. Returns 0 on success, and
// otherwise 2, or the code of InitGlobals.
int ccInit() {
  tmTxnDesc* transaction = nullptr;
  if (tmBegin(&transaction) != 0) {
    OUT_DIAG("Unable to begin CC init read transaction.\n");
    // A storage agent whose database server cannot be reached starts
    // without the record: every role query answers "neither" and every
    // command is refused for want of a transaction.
    return pkIsServerRole() ? 2 : 0;
  }
  if (ccInstall(transaction) != 0) {
    tmAbort(transaction);
    return 2;
  }
  if (CheckTableSizes(transaction) != 0) {
    OUT_DIAG("A Central Configuration table definition has changed and tables could not be extended.~");
    tmAbort(transaction);
    return 2;
  }
  if (tmEnd(transaction) != 0) {
    OUT_DIAG("Error committing transaction.~");
    return 2;
  }
  int rc = InitGlobals();
  // A managed server refreshes from its configuration manager at start-up
  // and then every refresh interval.
  if (rc == 0 && pkIsServerRole() && ccIsManagedServer()) ccCheckRefresh();
  return rc;
}

// ===========================================================================
// Role queries
// ===========================================================================

int ccIsConfigMgr() {
  CcGlobalVars* g = cc::Globals();
  if (g == nullptr) return 0;
  pkAcquireMutex(&g->mutex);
  // Only the value 1 counts as on; any other stored state reads as off, here and in the other
  // functions that test it.
  int on = g->configMgrState == 1 ? 1 : 0;
  pkReleaseMutex(&g->mutex);
  return on;
}

int ccIsManagedServer() {
  CcGlobalVars* g = cc::Globals();
  if (g == nullptr) return 0;
  pkAcquireMutex(&g->mutex);
  int managed = g->managed;
  pkReleaseMutex(&g->mutex);
  return managed;
}

// Copies the whole name array, so the buffer must be at least as large as that field. Returns -1
// for an empty name. Without a global record the buffer isn't touched, which is why callers set it
// to an empty string beforehand.
int ccGetConfigMgr(char* buffer) {
  CcGlobalVars* g = cc::Globals();
  if (g == nullptr || buffer == nullptr) return -1;
  pkAcquireMutex(&g->mutex);
  std::memcpy(buffer, g->configMgrName, sizeof g->configMgrName);
  pkReleaseMutex(&g->mutex);
  return buffer[0] != '\0' ? 0 : -1;
}

// Each result pointer may be null when the caller has no use for that value. The values are read
// under one hold of the mutex, so they belong to the same moment; without a record they are all
// zero.
void ccGetStatusInfo(int* configMgr, int* managed, int32_t* refreshMinutes, PackedDate* lastRefresh) {
  CcGlobalVars* g = cc::Globals();
  if (g == nullptr) {
    if (configMgr != nullptr) *configMgr = 0;
    if (managed != nullptr) *managed = 0;
    if (refreshMinutes != nullptr) *refreshMinutes = 0;
    if (lastRefresh != nullptr) std::memset(lastRefresh, 0, sizeof *lastRefresh);
    return;
  }
  pkAcquireMutex(&g->mutex);
  if (configMgr != nullptr) *configMgr = g->configMgrState == 1 ? 1 : 0;
  if (managed != nullptr) *managed = g->managed;
  if (refreshMinutes != nullptr) *refreshMinutes = g->refreshInterval;
  if (lastRefresh != nullptr) *lastRefresh = g->lastRefresh;
  pkReleaseMutex(&g->mutex);
}

// Returns 0 or 7. The shared lock counts as one use of the universe lock, to be given back with
// UnlockUniverse or held to the end of the transaction.
int ccPrepareQuery(tmTxnDesc* transaction) { return cc::LockUniverse(transaction, sLock); }

int ccShowGlobalVars(OutputStream* stream) {
  CcGlobalVars* g = cc::Globals();
  if (g == nullptr) return 0;
  auto yes = [](int flag) { return flag ? "True" : "False"; };
  // Two buffers, because a date and a time appear in the same call. They can be reused from line
  // to line, as each call has finished with them before the next.
  char d[32], t[32];
  pkAcquireMutex(&g->mutex);
  outPrintf(stream, "Central Configuration Variables:~");
  outPrintf(stream, "   Configuration Manager State : %s~", g->configMgrState == 1 ? "On" : "Off");
  outPrintf(stream, "    Configuration Refresh Time : %d~", g->refreshInterval);
  outPrintf(stream, "                Managed Server : %s~", yes(g->managed));
  outPrintf(stream, "    Configuration Manager Name : %s~", g->configMgrName);
  outPrintf(stream, "         Notify Thread Running : %s~", yes(g->notifyThreadRunning));
  outPrintf(stream, "               Notify Deadline : %s %s~", FmtDate(g->notifyDeadline, d), FmtTime(g->notifyDeadline, t));
  outPrintf(stream, "           Notify List is NULL : %s~", yes(g->notifyRetryList == nullptr));
  outPrintf(stream, "   Refresh Server List is NULL : %s~", yes(g->pendingNotifyList == nullptr));
  outPrintf(stream, "      Ping Server List is NULL : %s~", "True");
  outPrintf(stream, "        Refresh Thread Running : %s~", yes(g->refreshThreadRunning));
  outPrintf(stream, "              Refresh Deadline : %s %s~", FmtDate(g->refreshDeadline, d),
            FmtTime(g->refreshDeadline, t));
  outPrintf(stream, "             Last Refresh Time : %s %s~", FmtDate(g->lastRefresh, d), FmtTime(g->lastRefresh, t));
  for (int i = 0; i < 2; ++i) {
    const CcRefreshEntry& e = g->refreshTable[i];
    // An empty server name marks a free entry, which is left out of the listing.
    if (e.serverName[0] == '\0') continue;
    outPrintf(stream, "~         Refresh Table Entry %d :~", i);
    outPrintf(stream, "                   Server Name : %s~", e.serverName);
    outPrintf(stream, "              Refresh Deadline : %s %s~", FmtDate(e.deadline, d), FmtTime(e.deadline, t));
    outPrintf(stream, "                   Retry Count : %d~", e.retryCount);
    outPrintf(stream, "                 Doing Refresh : %s~", yes(e.doingRefresh));
    outPrintf(stream, "           Retry Unconditional : %s~", yes(e.retryUnconditional));
  }
  pkReleaseMutex(&g->mutex);
  return 0;
}

// ===========================================================================
// Setters
// ===========================================================================

int ccSetConfigManager(tmTxnDesc* transaction, int state) {
  CcGlobalVars* g = cc::Globals();
  if (g == nullptr) return 2;
  pkAcquireMutex(&g->mutex);
  const int current = g->configMgrState == 1 ? 1 : 0;
  const int managed = g->managed;
  // The mutex is given up before any transaction lock is requested, so a wait for such a lock
  // doesn't hold up the role queries.
  pkReleaseMutex(&g->mutex);
  // Any non-zero argument means on: a state of 5 becomes 1, and that is the value compared and
  // stored.
  const int wanted = state != 0 ? 1 : 0;
  if (wanted == current) return 3;
  if (wanted == 1 && managed) return 8;
  int rc = 0;
  if (wanted == 0) {
    // The shared lock keeps others from adding a profile between the check below and the commit,
    // and is therefore not released here.
    if (cc::LockUniverse(transaction, sLock) != 0) return 7;
    int found = 0;
    if ((rc = AnyLocalRow(transaction, CC_PROFILES_TABLE, kProfileColumns, &found)) != 0) return rc;
    if (found) return 9;
    // Once no profiles are left, the subscriber rows of this server go too, in the same
    // transaction as the change of state.
    if ((rc = DeleteLocalSubscriptions(transaction)) != 0) return rc;
  }
  if ((rc = WriteGlobalColumn(transaction, kStateColumn, tbInt16Column(wanted))) != 0) return rc;
  CcPendingChanges* pending = cc::Participate(transaction);
  if (pending == nullptr) return 1;
  // The role queries keep giving the old answer until EndTxn sees the commit. An abort leaves the
  // global record as it was.
  pending->stateChanged = 1;
  pending->newState = static_cast<int16_t>(wanted);
  // Comes after the change is noted. A failure here is returned with the state already written, so
  // the caller has to abort the transaction to undo both.
  if (wanted == 1) return DefineDefaultProfile(transaction);
  return 0;
}

int ccSetConfigRefresh(tmTxnDesc* transaction, int32_t minutes) {
  int rc = WriteGlobalColumn(transaction, kIntervalColumn, tbInt32Column(minutes));
  if (rc != 0) return rc;
  // WriteGlobalColumn has already created the record, so this call finds it and doesn't allocate.
  CcPendingChanges* pending = cc::Participate(transaction);
  CcGlobalVars* g = cc::Globals();
  if (pending == nullptr) return 1;
  int managed = 0;
  if (g != nullptr) {
    pkAcquireMutex(&g->mutex);
    managed = g->managed;
    pkReleaseMutex(&g->mutex);
  }
  pending->intervalChanged = 1;
  pending->newInterval = minutes;
  // An immediate refresh is asked for only on a managed server and with a positive interval.
  // Setting 60 there requests one, whereas setting 0 stores the value and requests none.
  if (managed && minutes > 0) pending->refreshNow = 1;
  return 0;
}

int ccUpdateRefreshTime(tmTxnDesc* transaction, PackedDate when) {
  // The table gets the six-byte form that InitGlobals reads back at the next start, while the
  // pending record keeps the PackedDate for the global record.
  unsigned char bytes[kDateBytes];
  DateToBytes(when, bytes);
  int rc = WriteGlobalColumn(transaction, kRefreshColumn, tbBytesColumn(bytes, kDateBytes));
  if (rc != 0) return rc;
  CcPendingChanges* pending = cc::Participate(transaction);
  if (pending == nullptr) return 1;
  pending->lastRefreshChanged = 1;
  pending->lastRefresh = when;
  return 0;
}
