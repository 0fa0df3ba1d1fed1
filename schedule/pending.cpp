// The pending table: the one current or next window of every (node,
// schedule) association, written one row at a time (CsGeneratePendingEntry),
// emptied (CsClearPendingTable) and rebuilt by the generation thread. See
// schedule/README.md ("Pending table").
#include <cstring>
#include <initializer_list>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "schedule/cs_int.h"
#include "table/tb.h"

namespace cs {

// Keeps the pending table in step with a second table keyed by window end, and builds both from
// the schedules, their associations and the recorded events. CsGeneratePendingTable repeats
// GeneratePass until it succeeds, gives up or is halted; a pass clears the table, scans the
// schedules and has GenerateForSchedule call CsGeneratePendingEntry for each associated node. Rows
// are committed in batches, so a failed pass can leave part of the table behind, which the next
// pass clears first. The small integers handed upward double as the thread's retry states.
constexpr int kEventColumns = 13;
constexpr int kRetryMs = 60 * 1000;

// The column borrows the text and copies nothing, so the text must outlive every use of the
// column. An empty text becomes length 0 with a null pointer.
void SetText(ColumnVector& c, const char* text) {
  c = ColumnVector{};
  c.type = TB_COL_STRING;
  c.value = static_cast<uint32_t>(std::strlen(text));
  c.pointer = c.value > 0 ? const_cast<char*>(text) : nullptr;
}
void SetScheduleKey(ColumnVector* row, const char* domain, const char* schedule) {
  SetText(row[0], domain);
  SetText(row[1], schedule);
}
// The column points into `bytes`, the caller's storage of PACKED_DATE_LENGTH bytes; filling that
// storage again changes every column set from it.
void SetDate(ColumnVector& c, unsigned char* bytes, PackedDate date) {
  DateToBytes(date, bytes);
  c = ColumnVector{};
  c.type = TB_COL_STRING;
  c.pointer = bytes;
  c.value = PACKED_DATE_LENGTH;
}
// A 16-bit value is narrowed before it is widened, which keeps the upper half clear: -1 is stored
// as 65535 for TB_COL_INT16 and as 4294967295 for other types.
void SetInt(ColumnVector& c, uint32_t type, int32_t value) {
  c = ColumnVector{};
  c.type = type;
  c.value = type == TB_COL_INT16 ? static_cast<uint32_t>(static_cast<uint16_t>(value)) : static_cast<uint32_t>(value);
}

bool IsDate(const ColumnVector& c) {
  return c.type == TB_COL_STRING && c.value == PACKED_DATE_LENGTH && c.pointer != nullptr;
}
PackedDate DateOf(const ColumnVector& c) { return DateFromBytes(static_cast<const unsigned char*>(c.pointer)); }

// The timing of a Schedules row into `times` and its names into `domain`
// and `name`. The row is input: a column of another type, a date that is not
// six bytes, an unknown unit or day code or a name over 30 characters gives
// a diagnostic and false, so that no such row reaches the roll-forward.
bool ReadSchedule(const ColumnVector* row, char* domain, char* name, ScheduleTimes* times) {
  // Types and lengths come first, since the conversions below rely on them and the names must fit
  // buffers of kMaxName + 1. The outputs may be used only after true: they stay unset when this
  // test fails, and are filled although the row is refused when a later one does.
  bool ok = row[0].type == TB_COL_STRING && row[0].value <= kMaxName && row[1].type == TB_COL_STRING &&
            row[1].value <= kMaxName && row[3].type == TB_COL_INT16 && IsDate(row[4]) && IsDate(row[6]);
  for (int c : {5, 7, 8, 9, 10}) ok = ok && row[c].type == TB_COL_INT32;
  if (ok) {
    tbTextColumn(row[0], domain, kMaxName + 1);
    tbTextColumn(row[1], name, kMaxName + 1);
    *times = ScheduleTimes{};
    times->priority = static_cast<int16_t>(tbIntColumn(row[3], 5));
    times->start = DateOf(row[4]);
    times->dayOfWeek = tbIntColumn(row[5], -1);
    times->expiration = DateOf(row[6]);
    times->duration = tbIntColumn(row[7], -1);
    times->durationUnits = tbIntColumn(row[8], -1);
    times->period = tbIntColumn(row[9], -1);
    times->periodUnits = tbIntColumn(row[10], -1);
    // Units and amounts must agree. A period of 0 passes only with csTimeOnce and a duration of 0
    // only with csTimeIndefinite: 0 with csTimeOnce is a one-time schedule, while 0 with a
    // repeating unit would give the roll-forward no step.
    ok = CsIsValidTimeUnit(times->durationUnits) && CsIsValidTimeUnit(times->periodUnits) &&
         times->durationUnits != csTimeOnce && times->periodUnits != csTimeIndefinite &&
         CsIsValidDayOfWeek(times->dayOfWeek) && times->duration >= 0 && times->period >= 0 &&
         (times->period > 0 || times->periodUnits == csTimeOnce) &&
         (times->duration > 0 || times->durationUnits == csTimeIndefinite) &&
         IsValidDateTime(static_cast<const unsigned char*>(row[4].pointer), PACKED_DATE_LENGTH, 0, 0) &&
         CmpDate(times->start, kEarliestStart) > 0 &&
         IsValidDateTime(static_cast<const unsigned char*>(row[6].pointer), PACKED_DATE_LENGTH, 0, 1);
  }
  if (!ok) {
    char d[kMaxName + 1] = "", n[kMaxName + 1] = "";
    tbTextColumn(row[0], d, sizeof d);
    tbTextColumn(row[1], n, sizeof n);
    OUT_DIAG("Schedule %s in domain %s has a damaged row in table %s; it is passed over.~", n, d, kSchedulesTable);
  }
  return ok;
}

// The window-end row of a pending row whose columns 0, 1, 2, 3 and 5 are
// set (its texts point into the pending row).
void EndRow(const ColumnVector* pending, ColumnVector* end) {
  // The window end leads the key, so rows sort by when their windows close; node, start, domain
  // and schedule follow and keep windows with the same end distinct.
  for (int c = 0; c < kPendingByEndColumns; ++c) end[c] = ColumnVector{};
  end[0] = pending[5];
  end[1] = pending[0];
  end[2] = pending[1];
  end[3] = pending[2];
  end[4] = pending[3];
}

// Opens the window-end table first, so that a failed open leaves nothing written. A duplicate
// pending row is returned as TB_DUPLICATE with the window-end table untouched, whereas a
// window-end row already there counts as success. If the second insert fails otherwise, the
// pending row is already in, and the caller has to abort to keep the tables in step.
int PendingInsert(tmTxnDesc* transaction, TableHandle* pending, ColumnVector* row) {
  TableHandle* ends = nullptr;
  int rc = tbOpen(transaction, kPendingByEndTable, &ends);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kPendingByEndTable);
    return rc;
  }
  if ((rc = tbInsert(pending, row)) != TB_OK) return rc;
  ColumnVector end[kPendingByEndColumns];
  EndRow(row, end);
  rc = tbInsert(ends, end);
  return rc == TB_DUPLICATE ? TB_OK : rc;
}

// Only the four key columns of `row` (node, start, domain, schedule) are read. The window end that
// leads to the second row comes from the deleted row, which tbDelete hands back in `stored`;
// `buffer` backs it and must live until the second delete. A window-end row already gone is no
// error.
int PendingDelete(tmTxnDesc* transaction, TableHandle* pending, const ColumnVector* row) {
  TableHandle* ends = nullptr;
  int rc = tbOpen(transaction, kPendingByEndTable, &ends);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kPendingByEndTable);
    return rc;
  }
  ColumnVector stored[kPendingColumns] = {};
  for (int c = 0; c < 4; ++c) stored[c] = row[c];
  char buffer[TB_ROW_BUFFER_SIZE];
  if ((rc = tbDelete(pending, stored, buffer, static_cast<int>(sizeof buffer))) != TB_OK) return rc;
  // A row without a well-formed window end has no window-end row.
  if (!IsDate(stored[5])) return TB_OK;
  ColumnVector end[kPendingByEndColumns];
  EndRow(stored, end);
  rc = tbDelete(ends, end, nullptr, 0);
  return rc == TB_NOT_FOUND ? TB_OK : rc;
}

}  // namespace cs

using namespace cs;

// ---------------------------------------------------------------------------
// One pending row
// ---------------------------------------------------------------------------

int CsGeneratePendingEntry(tmTxnDesc* transaction, const char* domain, const char* schedule, int32_t nodeId,
                           ScheduleTimes* times, int* made) {
  // Answers 0 also when there was nothing to insert, 1 for a full log, 2 for a full database and 4
  // for other errors. `made` becomes 1 when the row was inserted or already there, and also when
  // no window is left before the expiration; nextStart and deadline are set only in the first two
  // cases and otherwise stay DATE_NONE.
  PK_ASSERT(domain != nullptr, "CSRF005");
  PK_ASSERT(schedule != nullptr, "CSRF006");
  PK_ASSERT(times != nullptr, "CSRF007");
  int madeFlag = 0;
  if (made == nullptr) made = &madeFlag;
  times->nextStart = DATE_NONE;
  times->deadline = DATE_NONE;
  *made = 0;
  PackedDate now;
  LocalDate(&now);
  if (CmpDate(now, times->expiration) > 0) return 0;

  TableHandle* pending = nullptr;
  TableHandle* events = nullptr;
  int rc = tbOpen(transaction, kPendingTable, &pending);
  if (rc == TB_OK && (rc = tbOpen(transaction, kEventTable, &events)) != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kEventTable);
    return 4;
  }
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kPendingTable);
    return 4;
  }
  PackedDate start = DATE_NONE, deadline = DATE_NONE;
  if (CsRollForwardSched(times->start, times->duration, times->durationUnits, times->period, times->periodUnits,
                         times->dayOfWeek, now, &start, &deadline, nullptr) != 0)
    return 4;
  auto over = [&](PackedDate s) {
    // A start equal to the expiration still counts: with an expiration of 12:00:00, a window
    // starting at 12:00:00 is kept and one at 12:00:01 is not. DATE_NONE_YEAR marks that no window
    // was found.
    if (s.year != DATE_NONE_YEAR && CmpDate(times->expiration, s) >= 0) return false;
    TRACE(TR_SCHED, "Schedule %s in domain %s is expired or elapsed.\n", schedule, domain);
    *made = 1;
    return true;
  };
  if (over(start)) return 0;

  ColumnVector key[kEventColumns] = {};
  unsigned char startBytes[PACKED_DATE_LENGTH];
  SetInt(key[0], TB_COL_INT32, nodeId);
  SetText(key[1], domain);
  SetText(key[2], schedule);
  SetDate(key[3], startBytes, start);
  char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbFetch(events, key, buffer, static_cast<int>(sizeof buffer));
  if (rc != TB_OK && rc != TB_NOT_FOUND) {
    outMsgf(2706, __FILE__, __LINE__, rc);
    return 4;
  }
  if (rc == TB_OK) {
    int32_t status = tbIntColumn(key[7], 0);
    bool done = status == CS_EVENT_COMPLETED || status == CS_EVENT_FAILED;
    // A finished one-time schedule needs no row. A finished repeating one is rolled forward from
    // one minute after its deadline: a daily window from 08:00 to 09:00 is rolled from 09:01 and
    // gives 08:00 the next day. A window of indefinite duration has no end to step past, so it
    // keeps its start. Any other event status leaves the current window in place.
    if (times->periodUnits == csTimeOnce) {
      if (done) return 0;
    } else if (times->durationUnits != csTimeIndefinite && done) {
      if (CsRollForwardSched(times->start, times->duration, times->durationUnits, times->period, times->periodUnits,
                             times->dayOfWeek, IncrMins(deadline, 1), &start, &deadline, nullptr) != 0)
        return 4;
      if (over(start)) return 0;
    }
  }

  if (TR_ENABLED(TR_SCHED)) {
    TrPrintf(__FILE__, __LINE__, "Schedule %s in domain %s pending for node %ld : \n", schedule, domain,
             static_cast<long>(nodeId));
    TrPrintf(__FILE__, __LINE__, "  Next Execution %02d/%02d/%4d %02d:%02d:%02d\n", start.mon, start.day,
             start.year + 1900, start.hour, start.min, start.sec);
    TrPrintf(__FILE__, __LINE__, "  Deadline       %02d/%02d/%4d %02d:%02d:%02d\n", deadline.mon, deadline.day,
             deadline.year + 1900, deadline.hour, deadline.min, deadline.sec);
  }
  ColumnVector row[kPendingColumns] = {};
  unsigned char deadlineBytes[PACKED_DATE_LENGTH];
  SetInt(row[0], TB_COL_INT32, nodeId);
  // startBytes is used again, which also changes what key[3] points to; the event key is no longer
  // needed.
  SetDate(row[1], startBytes, start);
  SetText(row[2], domain);
  SetText(row[3], schedule);
  SetInt(row[4], TB_COL_INT16, times->priority);
  SetDate(row[5], deadlineBytes, deadline);
  rc = PendingInsert(transaction, pending, row);
  if (rc == TB_OK || rc == TB_DUPLICATE) {
    times->nextStart = start;
    times->deadline = deadline;
    *made = 1;
    return 0;
  }
  if (rc == TB_DB_FULL) {
    outMsgf(2708);
    return 2;
  }
  if (rc == TB_LOG_FULL) {
    outMsgf(2707);
    return 1;
  }
  outMsgf(102, __FILE__, __LINE__, rc, kPendingTable);
  return 4;
}

// ---------------------------------------------------------------------------
// Emptying the table
// ---------------------------------------------------------------------------

int CsClearPendingTable() {
  TRACE(TR_SCHED, "Clearing schedule pending table.\n");
  for (bool end = false; !end;) {
    tmTxnDesc* txn = nullptr;
    // Each batch has its own transaction, which bounds the work of one commit. With 40 rows the
    // batches delete 16, 16 and 8; with 32 a third transaction finds nothing and ends the loop.
    int rc = tmBegin(&txn);
    if (rc != TM_OK) {
      outMsgf(2704, __FILE__, __LINE__, rc);
      return 3;
    }
    TableHandle* pending = nullptr;
    if (!OpenOrAbort(txn, kPendingTable, &pending, &rc, __FILE__, __LINE__)) return 4;
    // Each batch deletes the first rows of the table; a batch that finds
    // fewer than 16 reached the end.
    int deleted = 0;
    while (deleted < kBatch) {
      ColumnVector row[kPendingColumns] = {};
      char buffer[TB_ROW_BUFFER_SIZE];
      // Empty bounds cover the whole table. They are set again for each row, so that the fetch
      // reads the first remaining row and no scan is carried across a deletion.
      rc = tbSearchBounds(pending, nullptr, 0, 0, nullptr, 0, 0);
      if (rc == TB_OK) rc = tbFetchNext(pending, row, buffer, static_cast<int>(sizeof buffer));
      if (rc == TB_NOT_FOUND) {
        end = true;
        break;
      }
      if (rc == TB_OK) rc = PendingDelete(txn, pending, row);
      if (rc == TB_LOG_FULL) {
        tmAbort(txn);
        return 1;
      }
      if (rc != TB_OK) {
        outMsgf(104, __FILE__, __LINE__, rc, kPendingTable);
        tmAbort(txn);
        return 4;
      }
      ++deleted;
    }
    if ((rc = cs::CommitTxn(txn)) != 0) return rc;
  }
  TRACE(TR_SCHED, "Schedule pending table cleared.\n");
  return 0;
}

// ---------------------------------------------------------------------------
// The generation thread
// ---------------------------------------------------------------------------

namespace {

constexpr int kFirstPass = -99;
constexpr int kGiveUp = -1;

// An entry transaction holding the universe lock in X mode: 0, 3 (no
// transaction, or the lock refused: wait and retry the pass).
int BeginEntryTxn(tmTxnDesc** txn) {
  int rc = tmBegin(txn);
  if (rc != TM_OK) {
    outMsgf(2704, __FILE__, __LINE__, rc);
    return 3;
  }
  // A refused lock ends the transaction here, so after a nonzero answer the caller has none to
  // abort.
  if (CsLockUniverse(*txn, xLock) != 0) {
    tmAbort(*txn);
    outMsgf(2705, __FILE__, __LINE__, -1);
    return 3;
  }
  return 0;
}

// The rows of one schedule's associations, in entry transactions of at most
// 16: 0, the state to retry with (1, 2, 3, 4, 10), or kGiveUp.
int GenerateForSchedule(TableHandle* associations, const char* domain, const char* name, ScheduleTimes* times,
                        uint32_t* count) {
  // `associations` was opened under the scan transaction, while the entries are written under
  // transactions of their own; the commits below therefore do not end the scan.
  ColumnVector bound[kAssociationColumns] = {};
  SetScheduleKey(bound, domain, name);
  if (tbSearchBounds(associations, bound, 2, 0, bound, 2, 0) != TB_OK) {
    outMsgf(105, __FILE__, __LINE__, kAssociationTable);
    return kGiveUp;
  }
  tmTxnDesc* txn = nullptr;
  if (int rc = BeginEntryTxn(&txn); rc != 0) return rc;
  int inTxn = 0;
  for (;;) {
    ColumnVector row[kAssociationColumns] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    int rc = tbFetchNext(associations, row, buffer, static_cast<int>(sizeof buffer));
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK || row[2].type != TB_COL_INT32) {
      tmAbort(txn);
      OUT_DIAG("Error %d reading the associations of schedule %s in domain %s.~", rc, name, domain);
      return kGiveUp;
    }
    int made = 0;
    rc = CsGeneratePendingEntry(txn, domain, name, tbIntColumn(row[2], 0), times, &made);
    // A full log or database may pass, so these go up as retry states; other errors end the
    // generation.
    if (rc == 1 || rc == 2) {
      tmAbort(txn);
      return rc;
    }
    if (rc != 0) {
      tmAbort(txn);
      return kGiveUp;
    }
    *count += static_cast<uint32_t>(made);
    // Counts associations read, not rows made. The commit gives up the universe lock, and the
    // yield lets other threads run before it is taken again. With 40 associations the commits come
    // after 16, 32 and 40.
    if (++inTxn == kBatch) {
      if ((rc = cs::CommitTxn(txn)) != 0) return rc;
      pkYieldThread();
      inTxn = 0;
      if ((rc = BeginEntryTxn(&txn)) != 0) return rc;
    }
  }
  return cs::CommitTxn(txn);
}

// One pass: clear, then rebuild from every unexpired schedule. 0, a state
// to retry with, or kGiveUp.
int GeneratePass(uint32_t* count) {
  *count = 0;
  // This transaction deletes nothing itself: it holds the universe lock while CsClearPendingTable
  // works in transactions of its own, which do not ask for that lock.
  tmTxnDesc* clearTxn = nullptr;
  int rc = BeginEntryTxn(&clearTxn);
  if (rc != 0) return rc;
  rc = CsClearPendingTable();
  if (rc != 0) {
    tmAbort(clearTxn);
    return rc == 1 || rc == 3 ? rc : kGiveUp;
  }
  if (cs::CommitTxn(clearTxn) != 0) return kGiveUp;

  // The scan takes no universe lock, since BeginEntryTxn asks for it in X mode from another
  // transaction for every batch.
  tmTxnDesc* scanTxn = nullptr;
  if ((rc = tmBegin(&scanTxn)) != TM_OK) {
    outMsgf(2704, __FILE__, __LINE__, rc);
    return 3;
  }
  TableHandle* schedules = nullptr;
  TableHandle* associations = nullptr;
  if ((rc = tbOpen(scanTxn, kSchedulesTable, &schedules)) != TB_OK ||
      (rc = tbOpen(scanTxn, kAssociationTable, &associations)) != TB_OK ||
      (rc = tbSearchBounds(schedules, nullptr, 0, 0, nullptr, 0, 0)) != TB_OK) {
    tmAbort(scanTxn);
    outMsgf(101, __FILE__, __LINE__, rc, kSchedulesTable);
    return kGiveUp;
  }
  for (;;) {
    ColumnVector row[kScheduleColumns] = {};
    char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(schedules, row, buffer, static_cast<int>(sizeof buffer));
    if (rc == TB_NOT_FOUND) break;
    if (rc != TB_OK) {
      tmAbort(scanTxn);
      OUT_DIAG("Error %d reading table %s.~", rc, kSchedulesTable);
      return kGiveUp;
    }
    char domain[kMaxName + 1], name[kMaxName + 1];
    ScheduleTimes times{};
    if (!ReadSchedule(row, domain, name, &times)) continue;
    PackedDate now;
    LocalDate(&now);
    if (CmpDate(times.expiration, now) < 0) {
      TRACE(TR_SCHED, "Schedule %s in domain %s is expired.\n", name, domain);
      continue;
    }
    rc = GenerateForSchedule(associations, domain, name, &times, count);
    if (rc != 0) {
      // Ends the scan only; entries already committed stay until the next pass clears them.
      tmAbort(scanTxn);
      return rc;
    }
  }
  return cs::CommitTxn(scanTxn) == 0 ? 0 : kGiveUp;
}

}  // namespace

// Answers 0 when the table is complete and also when a halt ends a recovery wait, -1 when it gives
// up. Only completion sets pendingTableGenerated, so the answer 0 alone does not tell that the
// table is ready.
int CsGeneratePendingTable(void*) {
  TRACE(TR_SCHED, "Generating schedule pending table.\n");
  int state = kFirstPass;
  uint32_t count = 0;
  for (;;) {
    switch (state) {
      case kFirstPass: break;
      case 0: {
        csVars* anchor = cs::Anchor();
        if (anchor != nullptr) {
          pkAcquireMutex(&anchor->mutex);
          // Set under the mutex before both conditions are signalled, so a thread that tests it
          // under the same mutex and then waits cannot miss the change.
          anchor->pendingTableGenerated = 1;
          pkSignalCondition(&anchor->managerCondition);
          pkSignalCondition(&anchor->prompterCondition);
          pkReleaseMutex(&anchor->mutex);
        }
        TRACE(TR_SCHED, "Schedule pending table generation completed: %u entries generated \n", count);
        return 0;
      }
      case 1: outMsgf(2574, 60); cs::DelayUnlessStopping(kRetryMs); break;
      case 2: outMsgf(2575, 60); cs::DelayUnlessStopping(kRetryMs); break;
      case 3: outMsgf(2573, 60); cs::DelayUnlessStopping(kRetryMs); break;
      case 10:
        OUT_DIAG("The schedule pending table generation ends: a commit was aborted.~");
        return -1;
      default:
        OUT_DIAG("Invalid recovery criteria encountered in the central scheduler - the task is terminating.~");
        return -1;
    }
    // A halt during a recovery wait ends the generation.
    if (state != kFirstPass && cs::ManagerStopRequested()) return 0;
    // A retry starts from the beginning with the count at 0, so entries of failed passes are not
    // reported.
    state = GeneratePass(&count);
    if (state == kGiveUp) return -1;
  }
}
