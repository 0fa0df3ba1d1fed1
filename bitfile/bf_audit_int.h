// The frame of the bitfile layer's table audits (bf_audit_db.cpp and the
// disk and sequential stores' audits): a pass reads its table in batches,
// each in a scan transaction of its own, and judges and repairs the rows in
// an update transaction that commits every so many rows.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "contract/admstart.h"
#include "table/tb.h"
#include "table/tb_row.h"

struct tmTxnDesc;

namespace bfaudit {

using Row = tb::CopiedRow;

// Results of a pass: the lock refused, the log or the database full, a
// table or transaction failure, a transaction rolled back.
constexpr int kLockFailed = 82;
constexpr int kNoMemory = 83;
constexpr int kLogFull = 85;
constexpr int kDbFull = 86;
constexpr int kFailed = 87;
constexpr int kAborted = 88;

// The stop flag of one storage audit: set by a thread whose pass failed, it
// ends the other passes at their next row. One storage audit runs at a time.
std::atomic<int>& StopFlag();

struct Pass {
  const char* name;
  AuditControl* control;
  bool fix;
  bool online;
  tmTxnDesc* update = nullptr;
  int rows = 0;          // rows since the last commit
  bool uncounted = false;  // the row being judged does not count toward it
  bool examine = true;     // the walk's rows add to the examined count
};

Pass MakePass(const char* name, AuditControl* control);
bool Stopped(const Pass& p);
// The control record's stop (heeded online only) or the storage audit's own.
bool Cancelled(const Pass& p);
void Examined(const Pass& p);

int Begin(Pass& p);
void Abort(Pass& p);
// 0, 88 after message 2184 (rolled back) or 87 after 107.
int Commit(Pass& p);
// A table of the update transaction: null after message 101.
TableHandle* Open(Pass& p, const char* table);
// 86 after 2028, 85 after 2027, else 87 after the table message `number`.
int Refused(const Pass& p, int rc, int number, const char* table, int line);
// The row whose key `row` carries, fetched in the update transaction into
// `row`: 0, 2, or 87 after message 106.
int Fetch(Pass& p, const char* table, Row* row);
// An insert in the update transaction: 0 or Refused's code.
int Insert(Pass& p, const char* table, Row row);
// A delete by key; a row already gone counts as deleted.
int Delete(Pass& p, const char* table, Row row);

// Every row of `table` in key order: `check` answers 0 or the pass's
// failure; the update transaction commits every `interval` rows that count
// (0: only at the end). The flags end the walk with 0.
int Walk(Pass& p, const char* table, const std::function<int(Row&)>& check, int interval);
// The same over a temporary table's handle (read without a transaction).
int WalkTemp(Pass& p, TableHandle* temp, int columns, const std::function<int(Row&)>& check, int interval);

}  // namespace bfaudit
