// The scheduler's part of the database audit: the attributes row, every
// schedule, every association and every prompt address are checked and,
// with FIX, repaired. See schedule/README.md ("Audit").
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "identity/ident.h"
#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "policy/pm.h"
#include "schedule/cs.h"
#include "schedule/cs_int.h"
#include "schedule/cs_sched_int.h"
#include "contract/sm.h"
#include "contract/admstart.h"
#include "table/tb.h"
#include "table/tb_row.h"

using namespace cs;

namespace {

constexpr int kFailed = 4, kLogFull = 6, kDbFull = 7, kLockFailed = 17;
// The repair loop counts from 0 through this number, so one transaction removes up to 16 rows: 40
// condemned rows take three, of 16, 16 and 8.
constexpr int kRepairBatch = 15;

// A row copied out of the table's buffer, so that it can be written back
// after the scan moved on.
struct Row : tb::CopiedRow {
  explicit Row(int n) : tb::CopiedRow(n) {}
  bool IsInt(int i, uint32_t type) const { return cols[static_cast<size_t>(i)].type == type; }
  // A column that is not a number reads as -32768, outside every range the
  // audit accepts.
  int32_t Int(int i) const { return tbIntColumn(cols[static_cast<size_t>(i)], -32768); }
  // The string is built with an explicit length, because a packed date may contain zero bytes that
  // would end a C string early.
  void SetDate(int i, PackedDate d) {
    unsigned char bytes[PACKED_DATE_LENGTH];
    DateToBytes(d, bytes);
    SetText(i, std::string(reinterpret_cast<char*>(bytes), PACKED_DATE_LENGTH));
  }
  bool ValidDate(int i, int allowNever) const {
    if (cols[static_cast<size_t>(i)].type != TB_COL_STRING) return false;
    const std::string& t = texts[static_cast<size_t>(i)];
    return t.size() == PACKED_DATE_LENGTH &&
           IsValidDateTime(reinterpret_cast<const unsigned char*>(t.data()), PACKED_DATE_LENGTH, 0, allowNever) != 0;
  }
};

// Translates a table error into the audit's message and code. The transaction stays open, so the
// caller must abort it.
int WriteCode(int rc, int insertMessage, const char* table) {
  if (rc == TB_DB_FULL) {
    outMsgf(2028, "AUDIT DB");
    return kDbFull;
  }
  if (rc == TB_LOG_FULL) {
    outMsgf(2027, "AUDIT DB");
    return kLogFull;
  }
  outMsgf(insertMessage, __FILE__, __LINE__, rc, table);
  return kFailed;
}

// Replaces the row (delete, then insert): 0 or the audit's code.
int Replace(TableHandle* h, Row* row, const char* table) {
  // A delete can give the old row back through the vectors it is passed, as in UpgradeAttributes,
  // so it gets a copy; the repaired values then stay intact for the insert. A row that is already
  // gone is simply inserted.
  Row key = *row;
  int rc = tbDelete(h, key.Cols(), nullptr, 0);
  if (rc != TB_OK && rc != TB_NOT_FOUND) return WriteCode(rc, 104, table);
  rc = tbInsert(h, row->Cols());
  return rc == TB_OK ? 0 : WriteCode(rc, 102, table);
}

// A row not found counts as deleted: AuditRows removes rows in a later transaction than the one
// that found them, and they may have gone meanwhile.
int Delete(TableHandle* h, Row* row, const char* table) {
  int rc = tbDelete(h, row->Cols(), nullptr, 0);
  return rc == TB_OK || rc == TB_NOT_FOUND ? 0 : WriteCode(rc, 104, table);
}

int Commit(tmTxnDesc* txn, const char* label) {
  char tid[TM_TSN_TEXT_SIZE] = "";
  tmPrtTid(txn, tid);
  int rc = tmEnd(txn);
  if (rc == 0) return 0;
  if (rc == TM_ABORTED)
    outMsgf(2184, tid, label);
  else
    outMsgf(107, __FILE__, __LINE__, rc);
  return kFailed;
}

tmTxnDesc* Begin() {
  tmTxnDesc* txn = nullptr;
  if (tmBegin(&txn) != TM_OK) {
    OUT_DIAG("Error beginning CS transaction.\n");
    return nullptr;
  }
  return txn;
}

void Count(AuditControl* control) { control->recordsProcessed.fetch_add(1); }

// The largest number of a generated ("@" and digits) schedule name.
int32_t HighestGeneratedNumber(tmTxnDesc* txn) {
  TableHandle* h = nullptr;
  if (tbOpen(txn, kSchedulesTable, &h) != TB_OK || tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != TB_OK)
    return 0;
  int64_t highest = 0;
  for (;;) {
    ColumnVector row[kScheduleColumns] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    if (tbFetchNext(h, row, buffer, sizeof buffer) != TB_OK) break;
    std::string name = TextOf(row[1]);
    if (!IsGeneratedName(name.c_str())) continue;
    int64_t n = std::strtoll(name.c_str() + 1, nullptr, 10);
    if (n > highest) highest = n;
  }
  // The caller adds 1 to the result, which would overflow at INT32_MAX, hence the cap one below
  // it. If no generated name is found the result is 0 and the bound becomes 1, the ceiling that
  // csInstall writes.
  return highest > INT32_MAX - 1 ? INT32_MAX - 1 : static_cast<int32_t>(highest);
}

// A value passes between `low` and `high` or when it equals `alsoValid`, which can admit one value
// outside the range; elsewhere it repeats a value from inside. For csColQuerySchedPeriod -1
// passes, 0 is replaced by -1, and 1 to 9999 pass.
struct Range {
  int column;
  int low, high, alsoValid, repaired;
};
// The repaired values are csInstall's defaults. Modes, date and name ceiling have checks of their
// own in AuditGlobals.
const Range kRanges[] = {
    {csColMaxSchedSessions, 0, 100, 0, 50}, {csColEventRetention, 0, 9999, 0, 10},
    {csColRandomize, 0, 50, 0, 25},         {csColQuerySchedPeriod, 1, 9999, -1, -1},
    {csColMaxCmdRetries, -1, 9999, -1, -1}, {csColRetryPeriod, 1, 9999, -1, -1},
    {csColClientActDuration, 0, 999, 0, 5},
};

// Checks the attributes row, or builds a default one when it is missing, in a single transaction.
// The row is corrected in memory in either mode, but it is written, and then passed to a running
// scheduler, with FIX alone.
int AuditGlobals(const char* label, AuditControl* control) {
  TRACE(TR_AUDIT, "Auditing Central Scheduler Globals\n");
  bool fix = control->fix != 0;
  tmTxnDesc* txn = Begin();
  if (txn == nullptr) return kFailed;
  // Taken before any ceiling is looked at: both modes conflict with RaiseCeiling's sixLock, so no
  // generator moves the stored ceiling during the check.
  if (CsLockGlobalAttr(txn, fix ? xLock : sLock) != 0) {
    tmAbort(txn);
    outMsgf(2033, label);
    return kLockFailed;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kAttributesTable, &h);
  if (rc != TB_OK) {
    tmAbort(txn);
    outMsgf(101, __FILE__, __LINE__, rc, kAttributesTable);
    return kFailed;
  }
  PackedDate now;
  LocalDate(&now);
  csVars* anchor = Anchor();
  int32_t anchorCeiling = 0;
  if (anchor != nullptr) {
    pkAcquireMutex(&anchor->mutex);
    anchorCeiling = anchor->genNameCeiling;
    pkReleaseMutex(&anchor->mutex);
  }
  // No generated name may come twice: the ceiling lies above every number
  // in use and never below the running scheduler's.
  int32_t lowestCeiling = HighestGeneratedNumber(txn) + 1;
  // With @41 the highest name in use the bound is 42; a running scheduler with ceiling 45 lifts it
  // to 45, and a stored ceiling of 40 is then replaced by 45.
  if (anchorCeiling > lowestCeiling) lowestCeiling = anchorCeiling;

  Row row(kAttributesColumns);
  ColumnVector key[kAttributesColumns] = {};
  SetText(key[0], kAttributesKey);
  char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbFetch(h, key, buffer, sizeof buffer);
  bool changed = false;
  if (rc == TB_NOT_FOUND) {
    Count(control);
    outMsgf(fix ? 4144 : 4143, label);
    for (int i = 0; i < kAttributesColumns; ++i) row.cols[static_cast<size_t>(i)] = ColumnVector{};
    row.SetText(0, kAttributesKey);
    for (const Range& r : kRanges) row.SetShort(r.column, r.repaired);
    row.SetInt(csColSchedModes, csModeAny);
    row.SetDate(csColEventsDeletedThrough, now);
    row.SetInt(csColNameCeiling, lowestCeiling);
    if (fix) {
      rc = tbInsert(h, row.Cols());
      if (rc != TB_OK) {
        tmAbort(txn);
        return WriteCode(rc, 102, kAttributesTable);
      }
      changed = true;
    }
  } else if (rc != TB_OK) {
    tmAbort(txn);
    outMsgf(106, __FILE__, __LINE__, rc, kAttributesTable);
    return kFailed;
  } else {
    Count(control);
    row.Take(key);
    bool bad = false;
    for (const Range& r : kRanges) {
      int32_t v = row.Int(r.column);
      // The type is tested as well as the value, so a number stored with another column type is
      // repaired even when it lies in range.
      if (!row.IsInt(r.column, TB_COL_INT16) || ((v < r.low || v > r.high) && v != r.alsoValid)) {
        bad = true;
        row.SetShort(r.column, r.repaired);
      }
    }
    int32_t modes = row.Int(csColSchedModes);
    if (!row.IsInt(csColSchedModes, TB_COL_INT32) || modes < 0 || modes > 2) {
      bad = true;
      row.SetInt(csColSchedModes, csModeAny);
    }
    if (!row.ValidDate(csColEventsDeletedThrough, 0)) {
      bad = true;
      row.SetDate(csColEventsDeletedThrough, now);
    }
    // A ceiling above the bound is left alone, since lowering it could bring back numbers that
    // were handed out.
    if (!row.IsInt(csColNameCeiling, TB_COL_INT32) || row.Int(csColNameCeiling) < lowestCeiling) {
      bad = true;
      row.SetInt(csColNameCeiling, lowestCeiling);
    }
    if (bad) {
      outMsgf(fix ? 4146 : 4145, label);
      if (fix) {
        if ((rc = Replace(h, &row, kAttributesTable)) != 0) {
          tmAbort(txn);
          return rc;
        }
        changed = true;
      }
    }
  }
  if ((rc = Commit(txn, label)) != 0) return rc;
  // The running scheduler takes the repaired settings once they are
  // committed.
  if (changed && control->online && anchor != nullptr) {
    int32_t serverLimit = 0;
    smGetMaxSess(&serverLimit);
    pkAcquireMutex(&anchor->mutex);
    anchor->maxSchedSessions = static_cast<int16_t>(row.Int(csColMaxSchedSessions));
    anchor->schedSessionLimit = SessionLimit(serverLimit, anchor->maxSchedSessions);
    anchor->eventRetention = static_cast<int16_t>(row.Int(csColEventRetention));
    anchor->randomize = static_cast<int16_t>(row.Int(csColRandomize));
    anchor->querySchedPeriod = static_cast<int16_t>(row.Int(csColQuerySchedPeriod));
    anchor->maxCmdRetries = static_cast<int16_t>(row.Int(csColMaxCmdRetries));
    anchor->retryPeriod = static_cast<int16_t>(row.Int(csColRetryPeriod));
    anchor->schedModes = row.Int(csColSchedModes);
    anchor->eventsDeletedThrough = DateFromBytes(reinterpret_cast<const unsigned char*>(row.Text(8).data()));
    // The anchor's ceiling may only rise here: the transaction has ended, and a generator may have
    // raised the value since.
    if (row.Int(csColNameCeiling) > anchor->genNameCeiling) anchor->genNameCeiling = row.Int(csColNameCeiling);
    anchor->clientActDuration = static_cast<int16_t>(row.Int(csColClientActDuration));
    pkReleaseMutex(&anchor->mutex);
  }
  return 0;
}

// The checks of a schedule's attributes, repaired in `row`: true when one
// failed.
bool RepairAttributes(Row* row, PackedDate now) {
  // Changes `row` in memory even without FIX; AuditSchedules decides whether it is written. No
  // check returns early, so one pass covers all the columns tested here.
  bool bad = false;
  int32_t priority = row->Int(3);
  if (!row->IsInt(3, TB_COL_INT16) || priority < 1 || priority > 10) {
    bad = true;
    row->SetShort(3, 5);
  }
  if (!row->ValidDate(4, 0)) {
    bad = true;
    row->SetDate(4, now);
  }
  if (!row->IsInt(5, TB_COL_INT32) || !CsIsValidDayOfWeek(row->Int(5))) {
    bad = true;
    row->SetInt(5, csDayAny);
  }
  // Unlike column 4, this date may also be the special value that `allowNever` admits, and it is
  // repaired to DATE_LATEST instead of the current date.
  if (!row->ValidDate(6, 1)) {
    bad = true;
    row->SetDate(6, DATE_LATEST);
  }
  int32_t du = row->Int(8), pu = row->Int(10);
  int32_t duration = row->Int(7), period = row->Int(9);
  // Types and units are settled first, so CsIsValidDuration is called with known units only: 0 to
  // 3 or csTimeIndefinite for the duration, and 0, 2 to 6 or csTimeOnce for the period. A period
  // unit of 1 is refused.
  bool unitsOk = row->IsInt(7, TB_COL_INT32) && row->IsInt(8, TB_COL_INT32) && row->IsInt(9, TB_COL_INT32) &&
                 row->IsInt(10, TB_COL_INT32) && ((du >= 0 && du <= 3) || du == csTimeIndefinite) &&
                 (pu == 0 || (pu >= 2 && pu <= 6) || pu == csTimeOnce);
  // The four columns are replaced as a set, because an amount makes sense only with its unit: one
  // bad value resets them to a duration of 1 hour and a period of 1 day. The check gets the
  // addresses of local copies, so nothing it may write reaches the row.
  if (!unitsOk || !CsIsValidDuration(&period, pu, &duration, du)) {
    bad = true;
    row->SetInt(7, 1);
    row->SetInt(8, csTimeHours);
    row->SetInt(9, 1);
    row->SetInt(10, csTimeDays);
  }
  int32_t action = row->Int(11);
  if (!row->IsInt(11, TB_COL_INT32) || action < 0 || action > 9) {
    bad = true;
    row->SetInt(11, 0);
  }
  if (row->Text(15).empty() || row->Text(15).size() > 64 || !row->ValidDate(14, 0)) {
    bad = true;
    row->SetText(15, "SERVER_CONSOLE");
    row->SetDate(14, now);
  }
  return bad;
}

// All schedules are handled in one transaction, so a failure on the way undoes the repairs made
// before it. A stop request instead leaves the loop and commits them.
int AuditSchedules(const char* label, AuditControl* control) {
  bool fix = control->fix != 0;
  tmTxnDesc* txn = Begin();
  if (txn == nullptr) return kFailed;
  // An intent lock is enough here, since each schedule gets its own exclusive or shared lock in
  // the loop.
  if (CsLockUniverse(txn, fix ? ixLock : isLock) != 0) {
    tmAbort(txn);
    outMsgf(2033, label);
    return kLockFailed;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, kSchedulesTable, &h);
  if (rc != TB_OK) {
    tmAbort(txn);
    outMsgf(101, __FILE__, __LINE__, rc, kSchedulesTable);
    return kFailed;
  }
  // The rows are read first, so that repairs never run under the scan.
  std::vector<Row> rows;
  if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    tmAbort(txn);
    outMsgf(105, __FILE__, __LINE__, kSchedulesTable);
    return kFailed;
  }
  for (;;) {
    ColumnVector cols[kScheduleColumns] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    if ((rc = tbFetchNext(h, cols, buffer, sizeof buffer)) != TB_OK) break;
    rows.emplace_back(kScheduleColumns);
    rows.back().Take(cols);
  }
  // TB_NOT_FOUND is the regular end of the scan; anything else means that the list is incomplete,
  // and nothing is repaired from it.
  if (rc != TB_NOT_FOUND) {
    tmAbort(txn);
    outMsgf(106, __FILE__, __LINE__, rc, kSchedulesTable);
    return kFailed;
  }
  PackedDate now;
  LocalDate(&now);
  bool changed = false;
  for (Row& row : rows) {
    if (control->stop.load() != 0) break;
    Count(control);
    std::string domain = row.Text(0), name = row.Text(1);
    TRACE(TR_AUDIT, "Auditing schedule %s in domain %s\n", name.c_str(), domain.c_str());
    // The lengths are tested first, because CsLockSchedule builds its key in a fixed buffer and
    // would cut off an overlong one. Such a row ends the audit with kLockFailed.
    if (domain.size() > kMaxName || name.size() > kMaxName ||
        CsLockSchedule(txn, domain.c_str(), name.c_str(), fix ? xLock : sLock) != 0) {
      tmAbort(txn);
      outMsgf(2033, label);
      return kLockFailed;
    }
    if (domain != kServerCmdDomain) {
      int exists = 0;
      if (pmTestDomain(txn, domain.c_str(), &exists) != 0) {
        OUT_DIAG("%s: Error encountered searching for policy domain.~", label);
        tmAbort(txn);
        return kFailed;
      }
      if (!exists) {
        outMsgf(fix ? 4148 : 4147, label, domain.c_str(), name.c_str());
        if (fix) {
          if ((rc = Delete(h, &row, kSchedulesTable)) != 0) {
            tmAbort(txn);
            return rc;
          }
          changed = true;
        }
        // The attributes of such a schedule are not looked at, even when the row stays because FIX
        // is off.
        continue;
      }
    }
    // `detail` governs the attribute checks alone; a missing domain is reported without it.
    if (control->detail && RepairAttributes(&row, now)) {
      outMsgf(fix ? 4150 : 4149, label, name.c_str(), domain.c_str());
      if (fix) {
        if ((rc = Replace(h, &row, kSchedulesTable)) != 0) {
          tmAbort(txn);
          return rc;
        }
        changed = true;
      }
    }
  }
  if ((rc = Commit(txn, label)) != 0) return rc;
  (void)changed;
  return 0;
}

// Scans `table` in a scan transaction and removes, in repair transactions
// of at most 16 changes, the rows `judge` condemns (it issues the message):
// 0 or the audit's code.
template <typename Judge>
int AuditRows(const char* label, AuditControl* control, const char* table, int columns, int universeMode,
              Judge judge) {
  // `judge` runs inside the scan transaction and answers below 0 to give up, 1 to condemn the row
  // and 0 to keep it. A negative `universeMode` means no universe lock, as for associations.
  // `columns` must not exceed the 16 vectors of the scan.
  tmTxnDesc* scan = Begin();
  if (scan == nullptr) return kFailed;
  if (universeMode >= 0 && CsLockUniverse(scan, universeMode) != 0) {
    tmAbort(scan);
    outMsgf(2033, label);
    return kLockFailed;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(scan, table, &h);
  if (rc != TB_OK || tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != TB_OK) {
    tmAbort(scan);
    outMsgf(101, __FILE__, __LINE__, rc, table);
    return kFailed;
  }
  std::vector<Row> condemned;
  for (;;) {
    // After a stop `rc` is still TB_OK, so the test behind the loop lets it pass, and with FIX the
    // rows condemned so far are still removed.
    if (control->stop.load() != 0) break;
    ColumnVector cols[16] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    if ((rc = tbFetchNext(h, cols, buffer, sizeof buffer)) != TB_OK) break;
    Count(control);
    Row row(columns);
    row.Take(cols);
    int verdict = judge(scan, row);
    if (verdict < 0) {
      tmAbort(scan);
      return kFailed;
    }
    if (verdict == 1) condemned.push_back(row);
  }
  if (rc != TB_OK && rc != TB_NOT_FOUND) {
    tmAbort(scan);
    outMsgf(106, __FILE__, __LINE__, rc, table);
    return kFailed;
  }
  // The scan's transaction ends before the first repair begins, so its cursor is not open while
  // rows are deleted.
  if ((rc = Commit(scan, label)) != 0) return rc;
  if (!control->fix) return 0;
  for (size_t i = 0; i < condemned.size();) {
    tmTxnDesc* repair = Begin();
    if (repair == nullptr) return kFailed;
    TableHandle* r = nullptr;
    if ((rc = tbOpen(repair, table, &r)) != TB_OK) {
      tmAbort(repair);
      outMsgf(101, __FILE__, __LINE__, rc, table);
      return kFailed;
    }
    // `i` runs on across the transactions while `n` starts afresh in each. When one batch fails,
    // those committed before it remain.
    for (int n = 0; n <= kRepairBatch && i < condemned.size(); ++n, ++i) {
      if ((rc = Delete(r, &condemned[i], table)) != 0) {
        tmAbort(repair);
        return rc;
      }
    }
    if ((rc = Commit(repair, label)) != 0) return rc;
  }
  return 0;
}

// -1 after a diagnostic, 1 when the node does not exist, else 0.
int NodeMissing(tmTxnDesc* txn, int32_t nodeId, const char* label) {
  char name[ADM_NODE_NAME_MAX + 1];
  int rc = admNodeNameForId(txn, nodeId, name);
  if (rc == 0) return name[0] == '\0' ? 1 : 0;  // no such node: an empty name
  OUT_DIAG("%s: Error in obtaining Node Information,~", label);
  return -1;
}

int AuditAssociations(const char* label, AuditControl* control) {
  TRACE(TR_AUDIT, "Auditing all schedule associations\n");
  bool fix = control->fix != 0;
  return AuditRows(label, control, kAssociationTable, kAssociationColumns, -1, [&](tmTxnDesc* txn, Row& row) {
    std::string domain = row.Text(0), name = row.Text(1);
    TableHandle* s = nullptr;
    if (tbOpen(txn, kSchedulesTable, &s) != TB_OK) return -1;
    ColumnVector key[kScheduleColumns] = {};
    SetScheduleKey(key, domain.c_str(), name.c_str());
    // Only the result matters, so no buffer is given. A code other than found or not found gives
    // up the audit instead of condemning the association because of a read error.
    int rc = tbFetch(s, key, nullptr, 0);
    if (rc != TB_OK && rc != TB_NOT_FOUND) return -1;
    if (rc == TB_NOT_FOUND) {
      outMsgf(fix ? 4152 : 4151, label, name.c_str(), domain.c_str());
      return 1;
    }
    int32_t node = row.Int(2);
    if (domain == kServerCmdDomain) {
      // Associations in kServerCmdDomain carry node 0, so no node lookup follows; another number
      // condemns the row.
      if (node == 0) return 0;
      outMsgf(fix ? 2551 : 2550, label, name.c_str());
      return 1;
    }
    int missing = NodeMissing(txn, node, label);
    if (missing < 0) return -1;
    if (missing) {
      outMsgf(fix ? 4154 : 4153, label, name.c_str(), domain.c_str());
      return 1;
    }
    return 0;
  });
}

int AuditNodeAddresses(const char* label, AuditControl* control) {
  TRACE(TR_AUDIT, "Auditing node addresses\n");
  bool fix = control->fix != 0;
  return AuditRows(label, control, kNodeAddressTable, 9, fix ? xLock : sLock, [&](tmTxnDesc* txn, Row& row) {
    int missing = NodeMissing(txn, row.Int(0), label);
    if (missing < 0) return -1;
    if (missing) outMsgf(fix ? 4158 : 4157, label);
    // NodeMissing's 1 and 0 are already the verdicts that AuditRows expects.
    return missing;
  });
}

}  // namespace

// The order matters: schedules without a domain are deleted before the associations are checked,
// so associations orphaned that way are caught in the same run. The first nonzero code ends the
// audit, and a stop request seen between two steps ends it with 0.
int csAudit(const char* auditName, int, AuditControl* control) {
  if (control == nullptr) return kFailed;
  const char* label = auditName != nullptr ? auditName : "AUDIT DB";
  outMsgf(4135, label);
  int rc = AuditGlobals(label, control);
  if (rc != 0 || control->stop.load() != 0) return rc;
  rc = AuditSchedules(label, control);
  if (rc == 0 && control->stop.load() == 0) rc = AuditAssociations(label, control);
  if (rc != 0 || control->stop.load() != 0) return rc;
  rc = AuditNodeAddresses(label, control);
  if (rc != 0) return rc;
  // A repaired running server rebuilds its pending table from the repaired
  // rows.
  if (control->fix && control->online && Anchor() != nullptr &&
      StartSchedulerThread(CsGeneratePendingTable, nullptr, "CsGeneratePendingTable") != 0) {
    // The repairs are already committed and stay. The result is -1 here, not one of the audit's
    // own codes.
    outMsgf(2711, __FILE__, __LINE__);
    return -1;
  }
  return 0;
}
