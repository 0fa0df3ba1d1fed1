// The scheduler's tables and its attributes row: their creation at format
// (csInstall), the scheduler's start-up from the row (csInit), the readiness
// answer of the session services, the four lock classes, generated schedule
// names and the transaction participant that carries committed setting
// changes into the anchor. See schedule/README.md ("Tables and start-up").
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "schedule/cs.h"
#include "schedule/cs_int.h"
#include "contract/sm.h"
#include "table/tb.h"

namespace {

using namespace cs;

// Column helpers -------------------------------------------------------------

void SetText(ColumnVector& c, const char* text) {
  // The vector borrows `text`, so the string must outlive the row. The length comes from strlen,
  // so bytes that may contain a zero, such as a packed date, cannot go through here; csInstall
  // fills that column by hand.
  c = ColumnVector{};
  c.type = TB_COL_STRING;
  c.pointer = const_cast<char*>(text);
  c.value = static_cast<uint32_t>(std::strlen(text));
}

// The detour through uint16_t keeps a negative number from being sign-extended into the upper half
// of the 32-bit field: -1 is stored as 65535, not as 4294967295.
void SetInt16(ColumnVector& c, int16_t v) {
  c = ColumnVector{};
  c.type = TB_COL_INT16;
  c.value = static_cast<uint32_t>(static_cast<uint16_t>(v));
}

void SetInt32(ColumnVector& c, int32_t v) {
  c = ColumnVector{};
  c.type = TB_COL_INT32;
  c.value = static_cast<uint32_t>(v);
}

// The key of the attributes row in column 0, every other column null.
void KeyRow(ColumnVector* row) {
  for (int i = 0; i < kAttributesColumns; ++i) row[i] = ColumnVector{};
  SetText(row[csColKey], kAttributesKey);
}

// The settings of columns 1 to 10 as read from the row.
struct Attributes {
  int16_t maxSchedSessions = 0;
  int16_t eventRetention = 0;
  int16_t randomize = 0;
  int16_t querySchedPeriod = 0;
  int16_t maxCmdRetries = 0;
  int16_t retryPeriod = 0;
  int32_t schedModes = 0;
  PackedDate eventsDeletedThrough = DATE_NONE;
  bool ceilingUsable = false;  // column 9 present and not negative
  int32_t nameCeiling = 0;
  bool durationUsable = false;  // column 10 present and not negative
  int16_t clientActDuration = 0;
};

// Reads columns 1 to 10 of a fetched row. The row is input: a column of
// another type than the one the scheduler writes, or a date that is not six
// bytes, is refused (false, with a diagnostic naming the column), never read
// as a number. Columns 9 and 10 may be absent (a row of an older format).
bool ReadAttributes(const ColumnVector* row, Attributes* a) {
  // Indexed by column number; slot 0 stands for the key column, which the loop does not visit. A
  // change to the order or type of the columns must be made here and in csInstall.
  static const uint32_t kTypes[] = {0, TB_COL_INT16, TB_COL_INT16, TB_COL_INT16, TB_COL_INT16,
                                    TB_COL_INT16, TB_COL_INT16, TB_COL_INT32, TB_COL_STRING,
                                    TB_COL_INT32, TB_COL_INT16};
  for (int c = csColMaxSchedSessions; c <= csColClientActDuration; ++c) {
    bool optional = c >= csColNameCeiling;
    if (optional && row[c].type == TB_COL_NULL) continue;
    bool ok = row[c].type == kTypes[c];
    if (ok && c == csColEventsDeletedThrough) ok = row[c].value == PACKED_DATE_LENGTH && row[c].pointer != nullptr;
    if (!ok) {
      OUT_DIAG("Column %d of the %s row of table %s is missing or of type %u.~", c, kAttributesKey,
               kAttributesTable, static_cast<unsigned>(row[c].type));
      return false;
    }
  }
  // Every column has passed before the first field is written, so a refused row leaves `*a` as it
  // was.
  a->maxSchedSessions = static_cast<int16_t>(tbIntColumn(row[csColMaxSchedSessions], 0));
  a->eventRetention = static_cast<int16_t>(tbIntColumn(row[csColEventRetention], 0));
  a->randomize = static_cast<int16_t>(tbIntColumn(row[csColRandomize], 0));
  a->querySchedPeriod = static_cast<int16_t>(tbIntColumn(row[csColQuerySchedPeriod], 0));
  a->maxCmdRetries = static_cast<int16_t>(tbIntColumn(row[csColMaxCmdRetries], 0));
  a->retryPeriod = static_cast<int16_t>(tbIntColumn(row[csColRetryPeriod], 0));
  a->schedModes = tbIntColumn(row[csColSchedModes], 0);
  a->eventsDeletedThrough =
      DateFromBytes(static_cast<const unsigned char*>(row[csColEventsDeletedThrough].pointer));
  a->nameCeiling = tbIntColumn(row[csColNameCeiling], -1);
  a->ceilingUsable = row[csColNameCeiling].type != TB_COL_NULL && a->nameCeiling >= 0;
  a->clientActDuration = static_cast<int16_t>(tbIntColumn(row[csColClientActDuration], -1));
  a->durationUsable = row[csColClientActDuration].type != TB_COL_NULL && a->clientActDuration >= 0;
  return true;
}

// Begins a transaction of the start-up, opens the attributes table in it and
// fetches the CSGAKEY row into `row` (texts in `buffer`): -1 after message
// 2704 or 101 (no transaction left open), else the fetch's code with the
// transaction open.
int BeginAndFetch(tmTxnDesc** txn, TableHandle** handle, ColumnVector* row, char* buffer, int size) {
  // A negative result tells the caller that there is no transaction to end. With any other result,
  // a failed fetch included, the caller must commit or abort `*txn`.
  int rc = tmBegin(txn);
  if (rc != TM_OK) {
    outMsgf(2704, __FILE__, __LINE__, rc);
    return -1;
  }
  if ((rc = tbOpen(*txn, kAttributesTable, handle)) != TB_OK) {
    tmAbort(*txn);
    outMsgf(101, __FILE__, __LINE__, rc, kAttributesTable);
    return -1;
  }
  KeyRow(row);
  return tbFetch(*handle, row, buffer, size);
}

// Reads the row in a transaction of its own: 0, or -1 after a message.
int FetchAttributes(Attributes* a) {
  tmTxnDesc* txn = nullptr;
  TableHandle* handle = nullptr;
  ColumnVector row[kAttributesColumns];
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = BeginAndFetch(&txn, &handle, row, buffer, static_cast<int>(sizeof buffer));
  if (rc < 0) return -1;
  if (rc != TB_OK) {
    tmAbort(txn);
    outMsgf(2706, __FILE__, __LINE__, rc);
    return -1;
  }
  if (!ReadAttributes(row, a)) {
    tmAbort(txn);
    return -1;
  }
  // CommitTxn's codes 10 and 4 are folded into -1. `*a` is already filled by then, so it may be
  // used only after 0.
  return cs::CommitTxn(txn) == 0 ? 0 : -1;
}

// Rewrites a row of the older format with the name ceiling 1 and
// CLIENTACTDURATION 5 where they are absent or negative: 0, or -1 after a
// diagnostic.
int UpgradeAttributes(Attributes* a) {
  tmTxnDesc* txn = nullptr;
  TableHandle* handle = nullptr;
  ColumnVector row[kAttributesColumns];
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = BeginAndFetch(&txn, &handle, row, buffer, static_cast<int>(sizeof buffer));
  if (rc < 0) return -1;
  if (rc != TB_OK) {
    tmAbort(txn);
    OUT_DIAG("Error %d fetch from table %s.~", rc, kAttributesTable);
    return -1;
  }
  KeyRow(row);
  if ((rc = tbDelete(handle, row, buffer, static_cast<int>(sizeof buffer))) != TB_OK) {
    tmAbort(txn);
    OUT_DIAG("Error %d delete from table %s.~", rc, kAttributesTable);
    return -1;
  }
  // The row given back by the delete is input again.
  Attributes again;
  if (!ReadAttributes(row, &again)) {
    tmAbort(txn);
    return -1;
  }
  SetText(row[csColKey], kAttributesKey);
  // Each column is judged on its own, so a usable value survives: a row with ceiling 41 and no
  // duration keeps 41 and gains duration 5.
  if (!again.ceilingUsable) {
    again.nameCeiling = 1;
    SetInt32(row[csColNameCeiling], 1);
  }
  if (!again.durationUsable) {
    again.clientActDuration = 5;
    SetInt16(row[csColClientActDuration], 5);
  }
  // The old row is already deleted in this transaction, so a failed insert must abort to bring it
  // back.
  if ((rc = tbInsert(handle, row)) != TB_OK) {
    tmAbort(txn);
    if (rc == TB_DB_FULL)
      OUT_DIAG("Insufficient db space to update table %s.~", kAttributesTable);
    else if (rc == TB_LOG_FULL)
      OUT_DIAG("Insufficient log space to update table %s.~", kAttributesTable);
    else
      OUT_DIAG("Error %d updating table %s.~", rc, kAttributesTable);
    return -1;
  }
  if (cs::CommitTxn(txn) != 0) return -1;
  again.ceilingUsable = again.durationUsable = true;
  *a = again;
  return 0;
}

int Lock(tmTxnDesc* transaction, uint32_t type, uint32_t nameSpace, const void* key, uint16_t keyLength,
         int mode) {
  return tmLock(transaction, type, nameSpace, key, keyLength, mode, 1) == TM_LOCK_GRANTED ? 0 : -1;
}

}  // namespace

namespace cs {

// On false the transaction is already aborted and the message issued, so the caller must not end
// the transaction again; `*rc` keeps the table code. `file` and `line` are passed in so that the
// message can name the place of the call.
bool OpenOrAbort(tmTxnDesc* transaction, const char* table, TableHandle** handle, int* rc, const char* file,
                 int line) {
  *rc = tbOpen(transaction, table, handle);
  if (*rc == TB_OK) return true;
  tmAbort(transaction);
  outMsgf(101, file, line, *rc, table);
  return false;
}

// Turns a table error into a message and a result: 2 when the database is full, 1 when the log is
// full, else 4 with `diagnostic` as the message number. It does not end the transaction;
// RaiseCeiling aborts before calling it.
int WriteFailure(int rc, int diagnostic, const char* table, const char* file, int line) {
  if (rc == TB_DB_FULL) {
    outMsgf(131);
    return 2;
  }
  if (rc == TB_LOG_FULL) {
    outMsgf(130);
    return 1;
  }
  outMsgf(diagnostic, file, line, rc, table);
  return 4;
}

// The descriptor must not be used afterwards, whatever the result, so callers do not abort after a
// failure. 10 means that the commit turned into an abort, 4 any other error.
int CommitTxn(tmTxnDesc* transaction) {
  // The descriptor is gone after the end: its text is taken first.
  char tid[TM_TSN_TEXT_SIZE] = "";
  tmPrtTid(transaction, tid);
  int rc = tmEnd(transaction);
  if (rc == TM_OK) return 0;
  if (rc == TM_ABORTED) {
    outMsgf(2183, tid);
    return 10;
  }
  outMsgf(107, __FILE__, __LINE__, tid);
  return 4;
}

// Takes `percentage` of the server's sessions, rounded down: 25 sessions at 50 percent give 12.
// The product is formed in 64 bits, because two large 32-bit factors would overflow, and is
// clamped to 0 through 32767 before it is narrowed.
int16_t SessionLimit(int32_t serverSessionLimit, int32_t percentage) {
  int64_t limit = static_cast<int64_t>(serverSessionLimit) * percentage / 100;
  if (limit > INT16_MAX) limit = INT16_MAX;
  if (limit < 0) limit = 0;
  return static_cast<int16_t>(limit);
}

}  // namespace cs

// ---------------------------------------------------------------------------
// Installation
// ---------------------------------------------------------------------------

int csInstall(tmTxnDesc* transaction, int loadFormat) {
  // Works in the caller's transaction and never ends it, so after a nonzero result the caller has
  // to undo what was created. Results are 0, -1 after a message, and 2 or 1 without a message when
  // the insert finds the database or the log full.
  PackedDate now;
  LocalDate(&now);
  int rc = tbCreate(transaction, kAttributesTable, kAttributesColumns, 1, 0);
  if (rc != TB_OK) {
    outMsgf(100, __FILE__, __LINE__, rc, kAttributesTable);
    return -1;
  }
  // Another load format leaves the table without its row, and until one is put in, FetchAttributes
  // fails and csInit with it.
  if (loadFormat == 0) {
    TableHandle* handle = nullptr;
    if ((rc = tbOpen(transaction, kAttributesTable, &handle)) != TB_OK) {
      outMsgf(101, __FILE__, __LINE__, rc, kAttributesTable);
      return -1;
    }
    ColumnVector row[kAttributesColumns];
    KeyRow(row);
    // These defaults are repeated as the repaired values of kRanges in the audit; both places have
    // to change together.
    SetInt16(row[csColMaxSchedSessions], 50);
    SetInt16(row[csColEventRetention], 10);
    SetInt16(row[csColRandomize], 25);
    SetInt16(row[csColQuerySchedPeriod], -1);
    SetInt16(row[csColMaxCmdRetries], -1);
    SetInt16(row[csColRetryPeriod], -1);
    SetInt32(row[csColSchedModes], csModeAny);
    unsigned char date[PACKED_DATE_LENGTH];
    DateToBytes(now, date);
    // The column points straight at `date`, so that array must stay in scope until tbInsert has
    // run.
    row[csColEventsDeletedThrough].type = TB_COL_STRING;
    row[csColEventsDeletedThrough].pointer = date;
    row[csColEventsDeletedThrough].value = PACKED_DATE_LENGTH;
    SetInt32(row[csColNameCeiling], 1);
    SetInt16(row[csColClientActDuration], 5);
    rc = tbInsert(handle, row);
    if (rc == TB_DB_FULL) return 2;
    if (rc == TB_LOG_FULL) return 1;
    if (rc != TB_OK) {
      outMsgf(102, __FILE__, __LINE__, rc, kAttributesTable);
      return -1;
    }
  }
  static const struct {
    const char* name;
    int columns;
    int keyColumns;
  } kTables[] = {
      {kSchedulesTable, 20, 2}, {kAssociationTable, 9, 3}, {kPendingTable, 10, 4},
      {kEventTable, 13, 4},     {kNodeAddressTable, 9, 1},
      {kPendingByEndTable, kPendingByEndColumns, kPendingByEndKeys},
  };
  for (const auto& t : kTables) {
    if ((rc = tbCreate(transaction, t.name, t.columns, t.keyColumns, 0)) != TB_OK) {
      outMsgf(100, __FILE__, __LINE__, rc, t.name);
      return -1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

int csInit(int serverSessionLimit, int startThreads) {
  if (cs::Anchor() != nullptr) return 0;  // started already
  csVars* anchor = cs::NewAnchor(startThreads);
  if (anchor == nullptr) return -1;
  Attributes a;
  // The upgrade runs only if the fetch succeeded and column 9 or 10 was unusable. On failure the
  // anchor is freed unpublished, so a later call can start afresh.
  if (FetchAttributes(&a) != 0 || ((!a.ceilingUsable || !a.durationUsable) && UpgradeAttributes(&a) != 0)) {
    cs::FreeAnchor(anchor);
    return -1;
  }
  // Nothing else can see the record before it is published.
  anchor->maxSchedSessions = a.maxSchedSessions;
  anchor->schedSessionLimit = cs::SessionLimit(serverSessionLimit, a.maxSchedSessions);
  anchor->eventRetention = a.eventRetention;
  anchor->randomize = a.randomize;
  anchor->querySchedPeriod = a.querySchedPeriod;
  anchor->maxCmdRetries = a.maxCmdRetries;
  anchor->retryPeriod = a.retryPeriod;
  anchor->schedModes = a.schedModes;
  anchor->eventsDeletedThrough = a.eventsDeletedThrough;
  anchor->genNameCeiling = a.nameCeiling;
  // The ceiling is an upper bound, not the last number used: any number below it may have been
  // handed out. With a stored ceiling of 9 the next name is @9, even if the last run stopped at
  // @5; the gap keeps names from coming twice.
  anchor->lastGenNumber = a.nameCeiling - 1;
  anchor->clientActDuration = a.clientActDuration;
  // Publishing comes last. From here on CsWaitForInitialization answers 0 and other threads may
  // use the anchor, so later changes go under its mutex, as in csEndTxn.
  pkSetAnchor(ANCHOR_SCHEDULER, anchor);
  outMsgf(2718);
  return 0;
}

// Does not block: it reports the state at the moment of the call, 0 once csInit has published the
// anchor and 4 before.
int CsWaitForInitialization() { return cs::Anchor() != nullptr ? 0 : 4; }

// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------

int CsLockGlobalAttr(tmTxnDesc* transaction, int mode) {
  // The type alone names this lock. RaiseCeiling and AuditGlobals take it before they touch the
  // attributes row; the start-up reads the row without it.
  TRACE(TR_SCHED, "Acquiring CS global attributes lock (%s).\n", tmLockMode(mode));
  if (Lock(transaction, csLockGlobalAttr, 0, nullptr, 0, mode) == 0) return 0;
  TRACE(TR_SCHED, "Lock acquisition (%s) failed for CS global attributes.\n", tmLockMode(mode));
  return -1;
}

int CsLockUniverse(tmTxnDesc* transaction, int mode) {
  TRACE(TR_SCHED, "Acquiring CS Universe lock (%s).\n", tmLockMode(mode));
  if (Lock(transaction, csLockUniverse, 0, nullptr, 0, mode) == 0) return 0;
  TRACE(TR_SCHED, "Lock acquisition (%s) failed for CS universe\n", tmLockMode(mode));
  return -1;
}

// The node ID travels in the name space argument and the key stays empty, so that argument alone
// tells two nodes apart.
int CsLockNode(tmTxnDesc* transaction, int32_t nodeId, int mode) {
  TRACE(TR_SCHED, "Acquiring CS Node Lock on ID %ld (%s).\n", static_cast<long>(nodeId), tmLockMode(mode));
  if (Lock(transaction, csLockNode, static_cast<uint32_t>(nodeId), nullptr, 0, mode) == 0) return 0;
  TRACE(TR_SCHED, "Lock acquisition (%s) failed for CS Node ID %ld\n", tmLockMode(mode), static_cast<long>(nodeId));
  return -1;
}

// The lock is named by the text of both parts, a null part counting as empty: domain STANDARD and
// schedule NIGHTLY give the key STANDARD.NIGHTLY with length 16. The length is measured on the
// finished key, which has at most 63 characters.
int CsLockSchedule(tmTxnDesc* transaction, const char* domain, const char* schedule, int mode) {
  char key[64];
  std::snprintf(key, sizeof key, "%s.%s", domain != nullptr ? domain : "", schedule != nullptr ? schedule : "");
  TRACE(TR_SCHED, "Acquiring CS Schedule Lock %s (%s).\n", key, tmLockMode(mode));
  if (Lock(transaction, csLockSchedule, 0, key, static_cast<uint16_t>(std::strlen(key)), mode) == 0) return 0;
  TRACE(TR_SCHED, "Lock acquisition (%s) failed for CS Schedule %s\n", tmLockMode(mode), key);
  return -1;
}

// ---------------------------------------------------------------------------
// Generated schedule names
// ---------------------------------------------------------------------------

namespace {

// Raises the committed ceiling to `ceiling` in a transaction of its own: a
// result of CsGenSchedName.
int RaiseCeiling(int32_t ceiling) {
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != TM_OK) {
    OUT_DIAG("Error beginning CS sched name transaction.\n");
    return 4;
  }
  // This mode conflicts with both modes that AuditGlobals uses, so the audit does not judge the
  // stored ceiling while it is being moved.
  int rc = CsLockGlobalAttr(txn, sixLock);
  if (rc != 0) {
    outMsgf(2705, __FILE__, __LINE__, rc);
    tmAbort(txn);
    return 4;
  }
  TableHandle* handle = nullptr;
  if ((rc = tbOpen(txn, kAttributesTable, &handle)) != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kAttributesTable);
    tmAbort(txn);
    return 4;
  }
  ColumnVector row[kAttributesColumns];
  KeyRow(row);
  SetInt32(row[csColNameCeiling], ceiling);
  rc = tbUpdate(handle, row, csColNameCeiling);
  if (rc != TB_OK) {
    tmAbort(txn);
    return cs::WriteFailure(rc, 103, kAttributesTable, __FILE__, __LINE__);
  }
  return cs::CommitTxn(txn);
}

}  // namespace

// Takes the next number and keeps a reserve of numbers committed in the table. With ceiling 1 and
// last number 0, the first call takes 1 and commits ceiling 5 before it returns; 2 and 3 need no
// transaction; 4 uses up the reserve and commits 9. `name` must hold CS_GEN_NAME_SIZE bytes. The
// result is 0, 4, or a code from RaiseCeiling.
int CsGenSchedName(char* name) {
  csVars* anchor = cs::Anchor();
  if (name != nullptr) name[0] = '\0';
  if (anchor == nullptr || name == nullptr) return 4;
  pkAcquireMutex(&anchor->mutex);
  AcquireXLatch(&anchor->nameLatch, &anchor->mutex);
  int64_t n = static_cast<int64_t>(anchor->lastGenNumber) + 1;
  if (n > INT32_MAX - 4) {
    // The numbers are used up: hand out none rather than one twice.
    ReleaseXLatch(&anchor->nameLatch);
    pkReleaseMutex(&anchor->mutex);
    OUT_DIAG("No generated schedule number is left.~");
    return 4;
  }
  anchor->lastGenNumber = static_cast<int32_t>(n);
  std::snprintf(name, CS_GEN_NAME_SIZE, "@%" PRId64, n);
  // Testing n + 1 makes the last number below the ceiling trigger the raise, not the first one
  // beyond it: n = 4 with ceiling 5 goes on to the transaction.
  if (n + 1 < anchor->genNameCeiling) {
    ReleaseXLatch(&anchor->nameLatch);
    pkReleaseMutex(&anchor->mutex);
    return 0;
  }
  // The mutex is given up for the transaction, which may have to wait for its lock, while csEndTxn
  // and the audit need the mutex for their own updates.
  int32_t ceiling = anchor->genNameCeiling;
  pkReleaseMutex(&anchor->mutex);
  // The latch stays held: no other generator raises the ceiling meanwhile,
  // and the anchor's ceiling never runs ahead of the committed one.
  int rc = RaiseCeiling(ceiling + 4);
  pkAcquireMutex(&anchor->mutex);
  // After a failure the old ceiling stays, so the next call tries the raise again. The number is
  // used up all the same and its text stands in `name`, so callers must go by the result.
  if (rc == 0) anchor->genNameCeiling = ceiling + 4;
  ReleaseXLatch(&anchor->nameLatch);
  pkReleaseMutex(&anchor->mutex);
  return rc;
}

// ---------------------------------------------------------------------------
// The transaction participant
// ---------------------------------------------------------------------------

CsChangeRecord* CsParticipate(tmTxnDesc* transaction) {
  // One record serves the whole transaction: a second change of settings finds it through
  // tmGetAnchor and adds to it.
  auto* record = static_cast<CsChangeRecord*>(tmGetAnchor(TM_PARTICIPANT_CS, transaction));
  if (record != nullptr) return record;
  record = static_cast<CsChangeRecord*>(PK_ALLOC(sizeof(CsChangeRecord)));
  if (record == nullptr) return nullptr;
  // Zero clears the changed flags; csEndTxn copies just the fields whose flag has been set since.
  std::memset(static_cast<void*>(record), 0, sizeof(CsChangeRecord));
  // Once registered, the record is freed by csEndTxn; if the registration fails, it has to be
  // freed here.
  if (tmParticipate(TM_PARTICIPANT_CS, transaction, record, csPrepareTxn, csEndTxn) != 0) {
    PK_FREE(record);
    return nullptr;
  }
  return record;
}

int csPrepareTxn(tmTxnDesc*, void*, int) { return tmVoteCommit; }

// Settings reach the anchor after a commit alone, but the record is freed on every path. All
// changes of a transaction are copied under one hold of the mutex, so a reader holding it sees all
// of them or none.
int csEndTxn(tmTxnDesc*, void* data, int outcome) {
  auto* record = static_cast<CsChangeRecord*>(data);
  if (record == nullptr) return 0;
  csVars* anchor = cs::Anchor();
  if (outcome == TM_OUTCOME_COMMIT && anchor != nullptr) {
    int32_t serverLimit = 0;
    if (record->maxSchedSessionsChanged) smGetMaxSess(&serverLimit);  // before the anchor's mutex
    pkAcquireMutex(&anchor->mutex);
    if (record->maxSchedSessionsChanged) {
      anchor->maxSchedSessions = record->maxSchedSessions;
      // The derived limit must move with the percentage, or the anchor would keep a limit computed
      // from the old one.
      anchor->schedSessionLimit = cs::SessionLimit(serverLimit, record->maxSchedSessions);
    }
    if (record->eventRetentionChanged) anchor->eventRetention = record->eventRetention;
    if (record->randomizeChanged) anchor->randomize = record->randomize;
    if (record->querySchedPeriodChanged) anchor->querySchedPeriod = record->querySchedPeriod;
    if (record->maxCmdRetriesChanged) anchor->maxCmdRetries = record->maxCmdRetries;
    if (record->retryPeriodChanged) anchor->retryPeriod = record->retryPeriod;
    if (record->schedModesChanged) {
      anchor->schedModes = record->schedModes;
      // A change of modes discards the stored next prompt time; the condition is signalled only
      // while no prompter is marked active.
      anchor->nextPromptTime = DATE_NONE;
      if (anchor->prompterActive == 0) pkSignalCondition(&anchor->prompterCondition);
    }
    if (record->eventsDeletedThroughChanged) {
      anchor->eventsDeletedThrough = record->eventsDeletedThrough;
      anchor->deletionInProgress = 0;
    }
    if (record->clientActDurationChanged) anchor->clientActDuration = record->clientActDuration;
    pkReleaseMutex(&anchor->mutex);
  }
  PK_FREE(record);
  return 0;
}
