// The administration's utilities: the authority checks over the authority
// tables, the administration's transaction locks, id assignment from the
// high-water marks of "Administrative.Attributes", the server attributes of
// the administration record, the node conversion state, password validity
// and the context-thread registry. See command/README.md, "Authority, locks
// and ids".
#include <cstdio>
#include <cstring>
#include <vector>

#include "contract/adm.h"
#include "identity/ident.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "policy/pm.h"
#include "server/cc.h"
#include "contract/admstart.h"
#include "table/tb.h"

namespace {

constexpr const char* kAdmins = "Administrators";
constexpr const char* kSystem = "System.Administrators";
constexpr const char* kAnalyst = "Analyst.Administrators";
constexpr const char* kOperator = "Operator.Administrators";
constexpr const char* kPolicy = "Policy.Administrators";
constexpr const char* kStorage = "Storage.Administrators";
constexpr const char* kClient = "Client.Administrators";
constexpr const char* kAttributes = "Administrative.Attributes";
constexpr const char* kNodes = "Nodes";
// Sizes the row array of RaiseMark, so it must stay above the highest mark column in the IdRange
// constants, which is 19.
constexpr int kAttributeColumns = 24;
constexpr int kNodeColumns = 48;
constexpr int kNodeConvStateColumn = 17;
constexpr int kMaxPassword = 64;
// How far the stored mark is raised at a time. One table update pays for eight ids; the ids of a
// block that were not handed out are skipped when the range is next loaded from the table.
constexpr int kIdBlock = 8;
constexpr int kHistoryLimit = 25;

// Nesting depth of configuration refreshes on this thread. Being thread-local, it lets the
// configuration manager pass the checks only on the thread that runs the refresh.
thread_local int t_configRefresh = 0;

ColumnVector Text(const char* text) { return tbStringColumn(text); }
ColumnVector Int32(int32_t value) { return tbInt32Column(value); }
ColumnVector Int16(int16_t value) { return tbInt16Column(value); }

// Outside a refresh the configuration manager's name gets no special treatment and is looked up in
// the tables like any other.
bool IsConfigManager(const char* administrator) {
  return t_configRefresh > 0 && administrator != nullptr && std::strcmp(administrator, ADM_CONFIG_MANAGER) == 0;
}

// ---------------------------------------------------------------------------
// Authority checks
// ---------------------------------------------------------------------------

// The tables of one check, opened in order after "Administrators".
struct AuthTables {
  TableHandle* admins = nullptr;
  TableHandle* first = nullptr;
  TableHandle* second = nullptr;
};

int OpenAuthTable(tmTxnDesc* transaction, const char* name, TableHandle** handle) {
  int rc = tbOpen(transaction, name, handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, name);
    return ADM_AUTH_TABLE_FAILURE;
  }
  return 0;
}

// Opens the tables and looks the administrator up: 0 and the id, 4, 14.
int BeginCheck(tmTxnDesc* transaction, const char* administrator, const char* first, const char* second,
               AuthTables* tables, int32_t* id) {
  // A missing name is answered before any table is opened. After that the tables are opened in a
  // fixed order, and the first failure ends the check. `first` and `second` may be null, as for
  // admTestAdmin, which needs only the lookup in "Administrators".
  if (administrator == nullptr) return ADM_AUTH_NOT_REGISTERED;
  int rc = OpenAuthTable(transaction, kAdmins, &tables->admins);
  if (rc == 0 && first != nullptr) rc = OpenAuthTable(transaction, first, &tables->first);
  if (rc == 0 && second != nullptr) rc = OpenAuthTable(transaction, second, &tables->second);
  if (rc != 0) return rc;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[12] = {};
  // "Administrators" is keyed by name and holds the id in column 1; the other authority tables are
  // keyed by that id, so each check needs this lookup first.
  row[0] = Text(administrator);
  rc = tbFetch(tables->admins, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return ADM_AUTH_NOT_REGISTERED;
  if (rc != TB_OK) {
    outMsgf(106, __FILE__, __LINE__, rc, kAdmins);
    return ADM_AUTH_TABLE_FAILURE;
  }
  *id = tbIntColumn(row[1], 0);
  return 0;
}

// Only the existence of the row counts, so no buffer is passed. Any result but TB_OK reads as no
// row, which leads to a refusal.
bool HasIdRow(TableHandle* table, int32_t id) {
  ColumnVector row[6] = {};
  row[0] = Int32(id);
  return tbFetch(table, row, nullptr, 0) == TB_OK;
}

// Searches on the first key column alone, so a row for the id is enough whatever domain or pool it
// names.
bool HasAnyRow(TableHandle* table, int32_t id) {
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[6] = {};
  row[0] = Int32(id);
  return tbAbbrev(table, row, 1, buffer, sizeof buffer) == TB_OK;
}

// System authority, unrestricted authority (the id's first row has a null
// second key column) or the row (id, name).
bool HasScopedRow(TableHandle* table, int32_t id, const char* name) {
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[6] = {};
  row[0] = Int32(id);
  if (tbAbbrev(table, row, 1, buffer, sizeof buffer) == TB_OK && row[1].type == TB_COL_NULL) return true;
  if (name == nullptr || name[0] == '\0') return false;
  // A fresh row is used for the exact key because the search above may have filled the other
  // columns of `row`.
  ColumnVector exact[6] = {};
  exact[0] = Int32(id);
  exact[1] = Text(name);
  return tbFetch(table, exact, nullptr, 0) == TB_OK;
}

// The Any rules accept authority over at least one domain or pool; Policy and Storage ask for the
// one named by the scope.
enum class Rule { System, Analyst, Operator, AnyPolicy, Policy, AnyStorage, Storage };

// Common path of the checks on system, analyst, operator, policy and storage authority. The rule
// first selects the second table, then BeginCheck finds the id, and last the rule selects how that
// table is searched. Results other than 0 from BeginCheck are passed on, so callers can tell an
// unknown administrator or a table failure from a refusal.
int Check(tmTxnDesc* transaction, const char* administrator, Rule rule, const char* scope) {
  if (IsConfigManager(administrator)) return ADM_AUTH_OK;
  const char* second = nullptr;
  switch (rule) {
    case Rule::System: break;
    case Rule::Analyst: second = kAnalyst; break;
    case Rule::Operator: second = kOperator; break;
    case Rule::AnyPolicy:
    case Rule::Policy: second = kPolicy; break;
    case Rule::AnyStorage:
    case Rule::Storage: second = kStorage; break;
  }
  AuthTables tables;
  int32_t id = 0;
  int rc = BeginCheck(transaction, administrator, kSystem, second, &tables, &id);
  if (rc != 0) return rc;
  // A row in the system table satisfies every rule, so the narrower table is searched only without
  // one. For Rule::System nothing else is left to try and `granted` stays false.
  if (HasIdRow(tables.first, id)) return ADM_AUTH_OK;
  bool granted = false;
  switch (rule) {
    case Rule::System: break;
    case Rule::Analyst:
    case Rule::Operator: granted = HasIdRow(tables.second, id); break;
    case Rule::AnyPolicy:
    case Rule::AnyStorage: granted = HasAnyRow(tables.second, id); break;
    case Rule::Policy:
    case Rule::Storage: granted = HasScopedRow(tables.second, id, scope); break;
  }
  return granted ? ADM_AUTH_OK : ADM_AUTH_REFUSED;
}

// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------

struct LockText {
  int traceClass;
  const char* acquiring;  // null: not traced
  const char* failure;
};

// Reduces the lock manager's answers to 0 for a granted lock and -1 for anything else. A null or
// an empty key is passed as a null key of length 0, so both name the same lock of the class.
int TakeLock(tmTxnDesc* transaction, uint32_t lockClass, const char* key, int mode, const LockText& text) {
  const char* modeName = tmLockMode(mode);
  const char* keyText = key != nullptr ? key : "";
  if (text.acquiring != nullptr) TRACE(text.traceClass, text.acquiring, modeName, keyText);
  size_t length = key != nullptr ? std::strlen(key) : 0;
  // The length goes through uint16_t below. Without the cap a key of 65,536 bytes would become
  // length 0 and take the lock of the whole class instead of its own.
  if (length > 0xFFFF) length = 0xFFFF;
  int rc = tmLock(transaction, lockClass, 0, length > 0 ? key : nullptr, static_cast<uint16_t>(length), mode, 1);
  if (rc == TM_LOCK_GRANTED) return 0;
  TRACE(text.traceClass, text.failure, modeName, keyText);
  return -1;
}

// ---------------------------------------------------------------------------
// Id assignment
// ---------------------------------------------------------------------------

struct IdRange {
  AdmIdRange admVars::*range;
  XLatch admVars::*latch;
  const char* key;
  int column;
  int (*lock)(tmTxnDesc*, int);
};

const IdRange kNodeIds{&admVars::nodeIdRange, &admVars::nodeIdLatch, "HWMNODEIDKEY", 1, AdmLockHWMNodeId};
const IdRange kAdminIds{&admVars::adminIdRange, &admVars::adminIdLatch, "HWMADMINIDKEY", 2, AdmLockHWMAdminId};
const IdRange kOptSetIds{&admVars::optionSetIdRange, &admVars::optionSetIdLatch, "HWMOPTSETIDKEY", 12,
                         AdmLockHWMOptsetId};
const IdRange kServerIds{&admVars::serverIdRange, &admVars::serverIdLatch, "HWMSRVIDKEY", 19, AdmLockHWMSrvId};

// Separates a full database (12) and a full log (11) from other table failures (14). The callers
// write no message for the two space cases and leave them to the return code.
int TableSpaceResult(int rc) { return rc == TB_DB_FULL ? 12 : rc == TB_LOG_FULL ? 11 : 14; }

// Ends an own transaction: 0, 20 after message 2183, 14 after message 107.
int EndOwn(tmTxnDesc* transaction) {
  char tid[TM_TSN_TEXT_SIZE] = {};
  // The identifier is put into text before tmEnd, because the messages need it once the
  // transaction is over.
  tmPrtTid(transaction, tid);
  int rc = tmEnd(transaction);
  if (rc == TM_OK) return 0;
  if (rc == TM_ABORTED) {
    outMsgf(2183, tid);
    return 20;
  }
  outMsgf(107, __FILE__, __LINE__, tid);
  return 14;
}

// Reads the stored mark (the range is set from it at its first use) and
// raises it by a block, in one transaction that holds the mark's lock:
// 0 and the old mark, or the assignment's failure code.
int RaiseMark(const IdRange& r, bool load, int32_t* oldMark) {
  tmTxnDesc* transaction = nullptr;
  if (tmBegin(&transaction) != TM_OK || transaction == nullptr) {
    OUT_DIAG("Error beginning ADM update transaction.\n");
    return 14;
  }
  // The lock comes before the read, so that two transactions cannot both read the same mark and
  // hand out the same block.
  if (r.lock(transaction, xLock) != 0) {
    tmAbort(transaction);
    return 14;
  }
  TableHandle* handle = nullptr;
  int rc = tbOpen(transaction, kAttributes, &handle);
  if (rc != TB_OK) {
    OUT_DIAG("Error %d opening table %s.\n", rc, kAttributes);
    tmAbort(transaction);
    return 14;
  }
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[kAttributeColumns] = {};
  row[0] = Text(r.key);
  rc = tbFetch(handle, row, buffer, sizeof buffer);
  if (rc != TB_OK) {
    outMsgf(106, __FILE__, __LINE__, rc, kAttributes);
    tmAbort(transaction);
    return 14;
  }
  int32_t mark = tbIntColumn(row[r.column], 0);
  // With `load` the stored mark counts; otherwise the caller's limit does, which is the value the
  // last raise stored. A limit of 108 is written back as 116.
  if (!load) mark = *oldMark;
  row[r.column] = Int32(mark + kIdBlock);
  rc = tbUpdate(handle, row, r.column);
  if (rc != TB_OK) {
    if (rc != TB_DB_FULL && rc != TB_LOG_FULL) OUT_DIAG("Error %d updating table %s.\n", rc, kAttributes);
    tmAbort(transaction);
    return TableSpaceResult(rc);
  }
  rc = EndOwn(transaction);
  if (rc != 0) return rc;
  *oldMark = mark;
  return 0;
}

// Hands out the next id from memory and goes to the table only when the block is used up. With a
// stored mark of 100, the first call stores 108 and returns 100; the next seven return 101 to 107
// without table access; the ninth stores 116 and returns 108.
int AssignId(const IdRange& r, int32_t* id) {
  admVars* vars = admGetVars();
  if (vars == nullptr || id == nullptr) return 14;
  AdmIdRange& range = vars->*r.range;
  XLatch* latch = &(vars->*r.latch);
  // A latch without its condition has not been set up and cannot be waited on.
  if (latch->condition == nullptr) return 14;
  pkAcquireMutex(&vars->mutex);
  AcquireXLatch(latch, &vars->mutex);
  // `limit` is the first id not covered by the stored mark, so it must not be handed out: with
  // last 106 and limit 108 the answer is 107, and with last 107 a new block is needed.
  if (range.loaded && range.last + 1 < range.limit) {
    *id = ++range.last;
    ReleaseXLatch(latch);
    pkReleaseMutex(&vars->mutex);
    return 0;
  }
  bool load = range.loaded == 0;
  int32_t mark = range.limit;
  // The mutex is given up during the table work so that other users of admVars are not held up,
  // while the latch stays held and keeps a second assignment of the same kind waiting. `range` can
  // therefore be changed after the call without reading it again.
  pkReleaseMutex(&vars->mutex);
  int rc = RaiseMark(r, load, &mark);
  pkAcquireMutex(&vars->mutex);
  // On failure the range stays as it was, so the next call tries the same raise again.
  if (rc == 0) {
    if (load) {
      range.limit = mark;
      // One below the mark, because the increment further down hands out the mark itself as the
      // first id.
      range.last = mark - 1;
      range.loaded = 1;
    }
    range.limit = mark + kIdBlock;
    *id = ++range.last;
  }
  ReleaseXLatch(latch);
  pkReleaseMutex(&vars->mutex);
  return rc;
}

// ---------------------------------------------------------------------------
// Context threads
// ---------------------------------------------------------------------------

char* CopyText(const char* text, const char* what) {
  size_t length = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(PK_ALLOC(length));
  if (copy == nullptr) {
    outMsgf(132, __FILE__, __LINE__, what, static_cast<int>(length));
    return nullptr;
  }
  std::memcpy(copy, text, length);
  return copy;
}

// Also takes a half-built record: the null tests depend on admAddContextThread zeroing a record
// before it fills it.
void FreeRecord(contextThread* record) {
  if (record->threadName != nullptr) PK_FREE(record->threadName);
  if (record->sourceFile != nullptr) PK_FREE(record->sourceFile);
  PK_FREE(record);
}

// Two absent file names do not count as the same file.
bool SameFile(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

}  // namespace

// ===========================================================================
// Authority checks
// ===========================================================================

void admBeginConfigRefresh() { ++t_configRefresh; }
// The guard keeps an unmatched call from taking the depth to -1, from which the next begin would
// only reach 0 and leave the refresh without its exemption.
void admEndConfigRefresh() {
  if (t_configRefresh > 0) --t_configRefresh;
}

int admAuthSystem(tmTxnDesc* transaction, const char* administrator) {
  return Check(transaction, administrator, Rule::System, nullptr);
}
int admAuthAnalyst(tmTxnDesc* transaction, const char* administrator) {
  return Check(transaction, administrator, Rule::Analyst, nullptr);
}
int admAuthOperator(tmTxnDesc* transaction, const char* administrator) {
  return Check(transaction, administrator, Rule::Operator, nullptr);
}
int admAuthANYPolicy(tmTxnDesc* transaction, const char* administrator) {
  return Check(transaction, administrator, Rule::AnyPolicy, nullptr);
}
// A null or empty domain asks for unrestricted policy authority, which system authority also
// satisfies.
int admAuthPolicy(tmTxnDesc* transaction, const char* administrator, const char* domain) {
  return Check(transaction, administrator, Rule::Policy, domain);
}
int admAuthANYStorage(tmTxnDesc* transaction, const char* administrator) {
  return Check(transaction, administrator, Rule::AnyStorage, nullptr);
}
int admAuthStorage(tmTxnDesc* transaction, const char* administrator, const char* pool) {
  return Check(transaction, administrator, Rule::Storage, pool);
}

// Looks at the row (administrator id, node id) only, so system or policy authority does not help
// here. Column 4 is 1 on an owner row, and the kind of row must match the question: an owner row
// answers owner 1 and is refused for owner 0.
int admAuthClient(tmTxnDesc* transaction, const char* administrator, int32_t nodeId, int owner) {
  if (IsConfigManager(administrator)) return ADM_AUTH_OK;
  AuthTables tables;
  int32_t id = 0;
  int rc = BeginCheck(transaction, administrator, kClient, nullptr, &tables, &id);
  if (rc != 0) return rc;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[6] = {};
  row[0] = Int32(id);
  row[1] = Int32(nodeId);
  if (tbFetch(tables.first, row, buffer, sizeof buffer) != TB_OK) return ADM_AUTH_REFUSED;
  bool ownerRow = tbIntColumn(row[4], 0) == 1;
  return (owner == 1) == ownerRow ? ADM_AUTH_OK : ADM_AUTH_REFUSED;
}

int admTestAdmin(tmTxnDesc* transaction, const char* administrator) {
  if (IsConfigManager(administrator)) return ADM_AUTH_OK;
  AuthTables tables;
  int32_t id = 0;
  return BeginCheck(transaction, administrator, nullptr, nullptr, &tables, &id);
}

// Tries the widest authority first and moves on only after a refusal. Success, an unknown
// administrator and a table failure all end the search at once, so a failure is not hidden by a
// later refusal.
int admAuthOwner(tmTxnDesc* transaction, const char* administrator, const char* nodeName) {
  int rc = admAuthSystem(transaction, administrator);
  if (rc != ADM_AUTH_REFUSED) return rc;
  // The null domain finds unrestricted policy authority before the node is looked up, so such an
  // administrator is accepted even when the node's attributes cannot be read.
  rc = admAuthPolicy(transaction, administrator, nullptr);
  if (rc != ADM_AUTH_REFUSED) return rc;
  NodeAttributes attributes{};
  rc = admGetNodeAttrs(transaction, nodeName, &attributes);
  if (rc != 0) return rc;
  rc = admAuthPolicy(transaction, administrator, attributes.domainName);
  if (rc != ADM_AUTH_REFUSED) return rc;
  // The id is read in the caller's transaction, which may hold the node's
  // lock already.
  int32_t nodeId = 0;
  rc = admGetNodeIdForNodeName(transaction, nodeName, &nodeId);
  if (rc != 0) return rc;
  return admAuthClient(transaction, administrator, nodeId, 1);
}

// Adds bits to *bits and clears none, so the caller sets the starting value. A refusal leaves a
// bit out and the next check goes on; other failures return at once, perhaps with some bits
// already added. System authority also passes the policy check, so a system administrator without
// client rows gets 8 + 4 = 12. A handler in the identity vector replaces all of this.
int admGetAdminLogonAuths(tmTxnDesc* transaction, const char* administrator, int32_t nodeId, uint16_t* bits) {
  AdmIdentityVector v = admGetIdentityVector();
  if (v.getAdminLogonAuths != nullptr) return v.getAdminLogonAuths(transaction, administrator, nodeId, bits);
  if (bits == nullptr) return 14;
  int rc = admAuthSystem(transaction, administrator);
  if (rc == 0) *bits |= 8;
  else if (rc != ADM_AUTH_REFUSED) return rc;
  char domain[PM_NAME_SIZE] = {};
  // The policy check needs the node's own domain; without it the result would be incomplete, so
  // the call fails.
  if (pmDomainNameForNode(transaction, nodeId, domain) != 0) return 14;
  rc = admAuthPolicy(transaction, administrator, domain);
  if (rc == 0) *bits |= 4;
  else if (rc != ADM_AUTH_REFUSED) return rc;
  rc = admAuthClient(transaction, administrator, nodeId, 1);
  if (rc == 0) *bits |= 2;
  else if (rc != ADM_AUTH_REFUSED) return rc;
  rc = admAuthClient(transaction, administrator, nodeId, 0);
  if (rc == 0) *bits |= 1;
  else if (rc != ADM_AUTH_REFUSED) return rc;
  return 0;
}

// Asks the identity vector's handler when there is one, with node id 0 because only the system
// bit, 8, is of interest. The table check is the fallback.
int admHasSystemAuth(tmTxnDesc* transaction, const char* administrator) {
  AdmIdentityVector v = admGetIdentityVector();
  if (v.getAdminLogonAuths != nullptr) {
    uint16_t bits = 0;
    int rc = v.getAdminLogonAuths(transaction, administrator, 0, &bits);
    if (rc != 0) return rc;
    return (bits & 8) != 0 ? 0 : ADM_AUTH_REFUSED;
  }
  return admAuthSystem(transaction, administrator);
}

// ===========================================================================
// Locks
// ===========================================================================

int AdmLockNode(tmTxnDesc* transaction, const char* name, int mode) {
  return TakeLock(transaction, ADM_LOCK_NODE, name, mode,
                  {TR_ADMNODE, "Acquiring lock (%s) on node %s.\n", "Lock acquisition (%s) failed for node name %s.\n"});
}
int AdmLockOptSet(tmTxnDesc* transaction, const char* name, int mode) {
  return TakeLock(transaction, ADM_LOCK_OPTION_SET, name, mode,
                  {TR_ADMNODE, "Acquiring lock (%s) on optionset %s.\n",
                   "Lock acquisition (%s) failed for optionset name %s.\n"});
}
int AdmLockAdmin(tmTxnDesc* transaction, const char* name, int mode) {
  return TakeLock(transaction, ADM_LOCK_ADMIN, name, mode,
                  {TR_ADMNODE, "Acquiring lock (%s) on admin %s.\n", "Lock acquisition (%s) failed for admin name %s.\n"});
}
// No text for the attempt is given, so only a failure is traced.
int AdmLockServer(tmTxnDesc* transaction, const char* name, int mode) {
  return TakeLock(transaction, ADM_LOCK_SERVER, name, mode,
                  {TR_ADMCMD, nullptr, "Lock acquisition (%s) failed for server name %s.\n"});
}
int AdmLockCommand(tmTxnDesc* transaction, const char* name, int mode) {
  return TakeLock(transaction, ADM_LOCK_COMMAND, name, mode,
                  {TR_ADMCMD, "Acquiring lock (%s) on command %s.\n", "Lock acquisition (%s) failed for command %s.\n"});
}
// Without a key there is one such lock for the whole server, and the mode alone decides who can
// share it.
int AdmLockStorage(tmTxnDesc* transaction, int mode) {
  return TakeLock(transaction, ADM_LOCK_STORAGE, nullptr, mode,
                  {TR_ADMNODE, "Acquiring ADM storage mgmt lock (%s).\n",
                   "Lock acquisition (%s) failed for ADM storage mgmt lock.\n"});
}
int AdmLockGlobalAttr(tmTxnDesc* transaction, int mode) {
  return TakeLock(transaction, ADM_LOCK_GLOBAL_ATTR, nullptr, mode,
                  {TR_ADMNODE, "Acquiring ADM global attributes lock (%s).\n",
                   "Lock acquisition (%s) failed for ADM global attributes.\n"});
}
// Also called through IdRange::lock by RaiseMark, so its signature must stay that of the other
// three mark locks.
int AdmLockHWMNodeId(tmTxnDesc* transaction, int mode) {
  return TakeLock(transaction, ADM_LOCK_HWM_NODE_ID, nullptr, mode,
                  {TR_ADMNODE, "Acquiring ADM HWM NodeId lock (%s).\n",
                   "Lock acquisition (%s) failed for ADM HWM NodeId attribute.\n"});
}
int AdmLockHWMAdminId(tmTxnDesc* transaction, int mode) {
  return TakeLock(transaction, ADM_LOCK_HWM_ADMIN_ID, nullptr, mode,
                  {TR_ADMNODE, "Acquiring ADM HWM AdminId lock (%s).\n",
                   "Lock acquisition (%s) failed for ADM HWM AdminId attribute.\n"});
}
int AdmLockHWMOptsetId(tmTxnDesc* transaction, int mode) {
  return TakeLock(transaction, ADM_LOCK_HWM_OPTSET_ID, nullptr, mode,
                  {TR_ADMNODE, "Acquiring ADM HWM OptsetId lock (%s).\n",
                   "Lock acquisition (%s) failed for ADM HWM OptsetId attribute.\n"});
}
int AdmLockHWMSrvId(tmTxnDesc* transaction, int mode) {
  return TakeLock(transaction, ADM_LOCK_HWM_SRV_ID, nullptr, mode,
                  {TR_ADMNODE, nullptr, "Lock acquisition (%s) failed for ADM HWM SrvId attribute.\n"});
}

// ===========================================================================
// Id assignment
// ===========================================================================

int AdmAssignNodeId(int32_t* id) { return AssignId(kNodeIds, id); }
int AdmAssignAdminId(int32_t* id) { return AssignId(kAdminIds, id); }
int AdmAssignOptSetId(int32_t* id) { return AssignId(kOptSetIds, id); }
int AdmAssignSrvId(int32_t* id) { return AssignId(kServerIds, id); }

// ===========================================================================
// Server attributes
// ===========================================================================

namespace {

// Copies a text field of the record under its mutex (a SET may change it at
// the same time); an empty text without the record.
char* CopyField(const char* (*field)(const admVars*), size_t fieldSize, char* buffer) {
  buffer[0] = '\0';
  admVars* vars = admGetVars();
  if (vars == nullptr) return buffer;
  pkAcquireMutex(&vars->mutex);
  const char* source = field(vars);
  // Stops at fieldSize - 1, so a field without an ending zero is not read past its end. The
  // caller's buffer needs room for fieldSize bytes, the zero included.
  size_t n = strnlen(source, fieldSize - 1);
  std::memcpy(buffer, source, n);
  buffer[n] = '\0';
  pkReleaseMutex(&vars->mutex);
  return buffer;
}

// Reads one setting under the record's mutex. `fallback` is the answer while there is no record.
int16_t Flag(int16_t admVars::*field, int16_t fallback = 0) {
  admVars* vars = admGetVars();
  if (vars == nullptr) return fallback;
  pkAcquireMutex(&vars->mutex);
  int16_t value = vars->*field;
  pkReleaseMutex(&vars->mutex);
  return value;
}

}  // namespace

char* admGetServerHLA(char* buffer) { return admGetServerHla(buffer); }
char* admGetServerLLA(char* buffer) { return admGetServerLla(buffer); }
char* admGetServerURL(char* buffer) {
  return CopyField([](const admVars* v) -> const char* { return v->serverUrl; }, sizeof(admVars::serverUrl), buffer);
}
int admGetEventServerName(char* buffer) {
  char name[ADM_NAME_SIZE];
  CopyField([](const admVars* v) -> const char* { return v->eventServerName; }, ADM_NAME_SIZE, name);
  // The name is read into a local copy first, so that the caller's buffer stays untouched when no
  // event server is set and the result is -1.
  if (name[0] == '\0') return -1;
  std::memcpy(buffer, name, std::strlen(name) + 1);
  return 0;
}
int admCrossdefine() {
  AdmIdentityVector v = admGetIdentityVector();
  // A handler in the identity vector decides alone; the stored setting is read only without one.
  if (v.crossdefine != nullptr) return v.crossdefine();
  return Flag(&admVars::crossDefine) == 1 ? 1 : 0;
}
int admOpenRegAllowed() { return 0; }
int admSubfileAllowed() { return Flag(&admVars::subfile) == 1 ? 1 : 0; }
// Before the administration record exists authentication counts as on, the
// setting a new server starts with.
int admAuthenticating() { return Flag(&admVars::authentication, 1) == 1 ? 1 : 0; }
int admAccountingEnabled() { return Flag(&admVars::accounting) == 1 ? 1 : 0; }
int admIsContextReportingOn() { return 0; }
int AdmTestDiskVol() { return 0; }

// ===========================================================================
// Node conversion state
// ===========================================================================

namespace {

// The Nodes row of `nodeName` in `row` (its strings in `buffer`) and the
// table's handle: 0, 1 when there is no such node, 14 (after 101 or 106)
// when the table fails.
int FetchNodeRow(tmTxnDesc* transaction, const char* nodeName, TableHandle** handle, ColumnVector* row, char* buffer,
                 int size) {
  int rc = tbOpen(transaction, kNodes, handle);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kNodes);
    return 14;
  }
  // Column 0 carries the key in and is part of the row on return. The caller clears the array
  // beforehand and gives it kNodeColumns entries, since the conversion state sits in column 17.
  row[0] = Text(nodeName);
  rc = tbFetch(*handle, row, buffer, size);
  if (rc != TB_OK) {
    // A missing node is an ordinary answer and gets no message.
    if (rc != TB_NOT_FOUND) outMsgf(106, __FILE__, __LINE__, rc, kNodes);
    return rc == TB_NOT_FOUND ? 1 : 14;
  }
  return 0;
}

}  // namespace

// Uses two transactions, one that only holds the node's lock and one that reads, so the lock can
// be given up as soon as the row is in local storage. *state is set to 0 before anything can fail,
// and a stored value outside 1 to 5 is also reported as 0.
int admGetNodeConvState(const char* nodeName, int32_t* state) {
  if (state == nullptr) return 14;
  *state = 0;
  if (nodeName == nullptr) return 14;
  tmTxnDesc* lockTxn = nullptr;
  tmTxnDesc* readTxn = nullptr;
  if (tmBegin(&lockTxn) != TM_OK || lockTxn == nullptr) {
    OUT_DIAG("Error beginning ADM lock transaction.\n");
    return 14;
  }
  if (tmBegin(&readTxn) != TM_OK || readTxn == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Transaction ID", 0);
    // The first transaction is already open at this point and would otherwise stay open.
    tmAbort(lockTxn);
    return 14;
  }
  auto abortBoth = [&](int rc) {
    tmAbort(readTxn);
    tmAbort(lockTxn);
    return rc;
  };
  // Conflicts with the exclusive lock that admSetNodeConvState takes, so the read waits for a
  // change in progress to end or fails.
  if (AdmLockNode(lockTxn, nodeName, sixLock) != 0) return abortBoth(14);
  TableHandle* handle = nullptr;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[kNodeColumns] = {};
  if (int rc = FetchNodeRow(readTxn, nodeName, &handle, row, buffer, sizeof buffer)) return abortBoth(rc);
  tmEnd(lockTxn);
  int32_t stored = tbIntColumn(row[kNodeConvStateColumn], 0);
  *state = stored >= 1 && stored <= 5 ? stored : 0;
  // Nothing was changed, so aborting is enough to end the read.
  tmAbort(readTxn);
  return 0;
}

// Allows only certain steps: 5 from any state, 1 to 2 or 3, and 2 to 3. States 3 and 4 accept just
// themselves, besides 5. From any other stored value, such as 0 or 5, the states 1 to 4 may be
// set. A step not allowed returns 14 and changes nothing.
int admSetNodeConvState(const char* nodeName, int32_t requested) {
  if (nodeName == nullptr) return 14;
  tmTxnDesc* transaction = nullptr;
  if (tmBegin(&transaction) != TM_OK || transaction == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Transaction ID", 0);
    return 14;
  }
  auto fail = [&](int rc) {
    tmAbort(transaction);
    return rc;
  };
  // Exclusive from before the read until the end, so the stored state cannot change between the
  // test of the step and the update.
  if (AdmLockNode(transaction, nodeName, xLock) != 0) {
    OUT_DIAG("Lock conflict encounterd in locking node %s.~", nodeName);
    return fail(14);
  }
  TableHandle* handle = nullptr;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[kNodeColumns] = {};
  int rc = FetchNodeRow(transaction, nodeName, &handle, row, buffer, sizeof buffer);
  if (rc != 0) return fail(rc);
  int32_t stored = tbIntColumn(row[kNodeConvStateColumn], 0);
  bool store = false;
  if (requested == 5) {
    store = true;
  } else if (stored == 1) {
    store = requested == 2 || requested == 3;
  } else if (stored == 2) {
    store = requested == 3;
  } else if (stored == 3) {
    // The state is already the requested one: the transaction is aborted because there is nothing
    // to write, and the caller still gets 0.
    if (requested == 3) return fail(0);
    OUT_DIAG("Invalid conversion state: db: ORVAV2, passed: %d.~", static_cast<int>(requested));
  } else if (stored == 4) {
    if (requested == 4) return fail(0);
    OUT_DIAG("Invalid conversion state: db: ORVAV2NLS, passed: %d.~", static_cast<int>(requested));
  } else {
    store = requested >= 1 && requested <= 4;
  }
  if (!store) return fail(14);
  row[kNodeConvStateColumn] = Int16(static_cast<int16_t>(requested));
  rc = tbUpdate(handle, row, kNodeConvStateColumn);
  if (rc != TB_OK) {
    if (rc != TB_DB_FULL && rc != TB_LOG_FULL) outMsgf(103, __FILE__, __LINE__, rc, kNodes);
    return fail(TableSpaceResult(rc));
  }
  // Not passed through `fail`, since EndOwn has already finished the transaction.
  return EndOwn(transaction);
}

// ===========================================================================
// Passwords
// ===========================================================================

int AdmIsValidPassword(const char* text) {
  if (text == nullptr) return 0;
  int16_t minimum = Flag(&admVars::minPwLength);
  // Counts one character past the maximum, enough to tell a text that is too long without reading
  // all of it.
  size_t length = strnlen(text, kMaxPassword + 1);
  if (length > static_cast<size_t>(kMaxPassword)) return 0;
  if (minimum > 0 && length < static_cast<size_t>(minimum)) return 0;
  return IsAlphaNumericStr(text);
}

// ===========================================================================
// Context threads
// ===========================================================================

int admAddContextThread(int32_t threadId, const char* name, int32_t depth, const int32_t* relatedThread,
                        contextThread** list, const char* sourceFile, int32_t line, const PackedDate* date,
                        int allowDuplicate) {
  // Takes no mutex itself: a list that threads share must be locked by the caller, as
  // admRegContextThread does. Results are 0, 1 for a thread already listed, 13 without memory and
  // -1 without a list.
  if (list == nullptr) return -1;
  // `tail` points at the link to be filled and not at a record, so an empty list needs no case of
  // its own. Appending keeps the list in order of age, which the trimming of the history depends
  // on.
  contextThread** tail = list;
  for (; *tail != nullptr; tail = &(*tail)->next)
    if (!allowDuplicate && (*tail)->threadId == threadId) return 1;
  auto* record = static_cast<contextThread*>(PK_ALLOC(sizeof(contextThread)));
  if (record == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "contextThread", static_cast<int>(sizeof(contextThread)));
    return 13;
  }
  // The text pointers must be null before the first copy, because FreeRecord looks at them when a
  // copy fails.
  std::memset(static_cast<void*>(record), 0, sizeof *record);
  record->threadName = name != nullptr ? CopyText(name, "pkThread Name")
                                       : CopyText("<<Thread Name Unavailable>>", "<<Thread Name Unavailable>>");
  // The record is linked in only when it is complete, so a failure can free it without touching
  // the list.
  if (record->threadName == nullptr) {
    FreeRecord(record);
    return 13;
  }
  if (sourceFile != nullptr) {
    record->sourceFile = CopyText(sourceFile, "srcFile");
    if (record->sourceFile == nullptr) {
      FreeRecord(record);
      return 13;
    }
  }
  record->threadId = threadId;
  record->relationshipDepth = depth;
  record->relatedThread = relatedThread != nullptr ? *relatedThread : 0;
  record->line = line;
  record->date = date != nullptr ? *date : DATE_NONE;
  *tail = record;
  return 0;
}

// Unlinks and frees the first record of the thread: 0 when one was found, 1 when none was. The
// mutex is optional, but a caller that already holds it should pass null so that it is not taken
// twice.
int admRemoveContextThread(int32_t threadId, contextThread** list, MutexHandle* mutex) {
  if (list == nullptr) return -1;
  if (mutex != nullptr) pkAcquireMutex(mutex);
  int rc = 1;
  // `link` is the pointer that leads to the record, so the head of the list is removed in the same
  // way as any other record.
  for (contextThread** link = list; *link != nullptr; link = &(*link)->next) {
    if ((*link)->threadId != threadId) continue;
    contextThread* record = *link;
    *link = record->next;
    FreeRecord(record);
    rc = 0;
    break;
  }
  if (mutex != nullptr) pkReleaseMutex(mutex);
  return rc;
}

void admDelContextThreadList(contextThread** list, MutexHandle* mutex) {
  if (list == nullptr) return;
  if (mutex != nullptr) pkAcquireMutex(mutex);
  while (*list != nullptr) {
    // The head is moved on before the record is freed, because the next pointer lies inside it.
    contextThread* record = *list;
    *list = record->next;
    FreeRecord(record);
  }
  if (mutex != nullptr) pkReleaseMutex(mutex);
}

// Registers a thread once, and refuses with -1 one that is registered already or that came from
// nearly the same place shortly before. A refused repeat is still added to the history, so further
// attempts extend the waiting time; an attempt by a registered thread returns earlier and leaves
// no trace there.
int admRegContextThread(int32_t threadId, const char* sourceFile, int32_t line) {
  admVars* vars = admGetVars();
  if (vars == nullptr) return -1;
  PackedDate now;
  LocalDate(&now);
  pkAcquireMutex(&vars->contextMutex);
  // Every exit after the mutex is taken goes through here, so none can leave it held.
  auto done = [&](int rc) {
    pkReleaseMutex(&vars->contextMutex);
    return rc;
  };
  for (contextThread* r = vars->registeredThreads; r != nullptr; r = r->next)
    if (r->threadId == threadId) return done(-1);
  bool repeat = false;
  for (contextThread* r = vars->threadHistory; r != nullptr; r = r->next) {
    if (r->threadId != threadId || r->sourceFile == nullptr || sourceFile == nullptr) continue;
    if (!SameFile(r->sourceFile, sourceFile)) continue;
    int32_t distance = r->line > line ? r->line - line : line - r->line;
    int64_t seconds = SecondsBetween(r->date, now);
    if (distance <= 3 && seconds >= 0 && seconds <= 299 && CmpDate(r->date, now) <= 0) repeat = true;
  }
  // Duplicates are allowed because the history keeps one record for each attempt, not for each
  // thread.
  if (admAddContextThread(threadId, nullptr, 0, nullptr, &vars->threadHistory, sourceFile, line, &now, 1) != 0)
    return done(-1);
  int count = 0;
  for (contextThread* r = vars->threadHistory; r != nullptr; r = r->next) ++count;
  // Each call adds one record, so removing one is enough to keep the limit of 25. The head is the
  // oldest, since records are appended at the end.
  if (count > kHistoryLimit) {
    contextThread* oldest = vars->threadHistory;
    vars->threadHistory = oldest->next;
    FreeRecord(oldest);
  }
  // Acted on only now, so that the repeat itself is in the history first.
  if (repeat) return done(-1);
  if (admAddContextThread(threadId, nullptr, 0, nullptr, &vars->registeredThreads, nullptr, 0, nullptr, 0) != 0)
    return done(-1);
  return done(0);
}

void admUnRegContextThread(int32_t threadId) {
  admVars* vars = admGetVars();
  if (vars == nullptr) return;
  // The mutex is handed over and not taken here, because admRemoveContextThread takes it. The
  // history is left alone, so registering again soon from the same place can still be refused.
  admRemoveContextThread(threadId, &vars->registeredThreads, &vars->contextMutex);
}

// ===========================================================================
// Authority-row maintenance
// ===========================================================================

namespace {

// The administrator's name for its id (a scan of "Administrators"): 0, or 14.
int AdminNameForId(tmTxnDesc* transaction, int32_t id, char* name, size_t size) {
  name[0] = '\0';
  TableHandle* handle = nullptr;
  if (OpenAuthTable(transaction, kAdmins, &handle) != 0) return 14;
  if (tbSearchBounds(handle, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kAdmins);
    return 14;
  }
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[12];
  for (;;) {
    for (ColumnVector& c : row) c = ColumnVector{};
    int rc = tbFetchNext(handle, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return 14;
    if (rc != TB_OK) return 14;
    if (tbIntColumn(row[1], 0) != id) continue;
    // A name as long as the buffer leaves no room for the ending zero and is refused, not cut
    // short, since a shortened name could be that of another administrator.
    if (row[0].type != TB_COL_STRING || row[0].value >= size) return 14;
    tbTextColumn(row[0], name, size);
    return 0;
  }
}

// Removes (or, with `newName`, renames) the rows of `table` whose second key
// column is `name`. The keys are gathered first, then changed.
int ChangeScopedRows(tmTxnDesc* transaction, const char* table, const char* name, const char* newName) {
  if (name == nullptr) return 14;
  TableHandle* handle = nullptr;
  if (OpenAuthTable(transaction, table, &handle) != 0) return 14;
  if (tbSearchBounds(handle, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, table);
    return 14;
  }
  std::vector<int32_t> ids;
  char buffer[TB_ROW_BUFFER_SIZE];
  ColumnVector row[6];
  size_t nameLength = std::strlen(name);
  for (;;) {
    for (ColumnVector& c : row) c = ColumnVector{};
    int rc = tbFetchNext(handle, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) {
      outMsgf(106, __FILE__, __LINE__, rc, table);
      return 14;
    }
    // Length and bytes must both match, so "POOL" does not select "POOLA". An unrestricted row has
    // a null second column and is passed over, since it names no domain or pool.
    if (row[1].type != TB_COL_STRING || row[1].value != nameLength ||
        std::memcmp(row[1].pointer, name, nameLength) != 0)
      continue;
    ids.push_back(tbIntColumn(row[0], 0));
  }
  bool managedServer = ccIsManagedServer() != 0;
  for (int32_t id : ids) {
    // On a managed server the rows of centrally managed administrators stay as they are. That
    // state is kept by name, so the id is turned back into a name first; a failure of either
    // lookup ends the whole change.
    if (managedServer) {
      char admin[ADM_CMD_NAME_SIZE];
      int rc = AdminNameForId(transaction, id, admin, sizeof admin);
      if (rc != 0) return rc;
      int managed = 0;
      if (ccIsManagedObject(transaction, CC_OBJECT_ADMIN, admin, &managed) != 0) return 14;
      if (managed) continue;
    }
    for (ColumnVector& c : row) c = ColumnVector{};
    row[0] = Int32(id);
    row[1] = Text(name);
    int rc = tbDelete(handle, row, buffer, sizeof buffer);
    if (rc != TB_OK) {
      if (rc != TB_DB_FULL && rc != TB_LOG_FULL) outMsgf(104, __FILE__, __LINE__, rc, table);
      return TableSpaceResult(rc);
    }
    // The second column is part of the key, so a rename is a delete followed by an insert; a
    // removal is done at this point.
    if (newName == nullptr) continue;
    row[1] = Text(newName);
    rc = tbInsert(handle, row);
    if (rc != TB_OK) {
      if (rc != TB_DB_FULL && rc != TB_LOG_FULL) outMsgf(102, __FILE__, __LINE__, rc, table);
      return TableSpaceResult(rc);
    }
  }
  return 0;
}

}  // namespace

int admDelDomainAuth(tmTxnDesc* transaction, const char* domain) {
  return ChangeScopedRows(transaction, kPolicy, domain, nullptr);
}
int AdmDelStgPoolAuth(tmTxnDesc* transaction, const char* pool) {
  return ChangeScopedRows(transaction, kStorage, pool, nullptr);
}
int AdmRenameStgPoolAuth(tmTxnDesc* transaction, const char* oldPool, const char* newPool) {
  // A null new name would tell ChangeScopedRows to remove the rows, so it is refused before the
  // call.
  if (newPool == nullptr) return 14;
  return ChangeScopedRows(transaction, kStorage, oldPool, newPool);
}
