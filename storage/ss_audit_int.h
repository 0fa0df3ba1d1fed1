// What the storage services' audit and the disk-storage audit share: the
// pass over catalogue rows in fix transactions of 16 rows each, its
// cancellation and progress counts, and the read of every row a search
// finds. See storage/README.md ("Audit").
#pragma once

#include <vector>

#include "contract/admstart.h"
#include "storage/ss_int.h"
#include "table/tb.h"
#include "table/tb_row.h"

namespace ss {

// One audit's pass: its process name, its control block (null: no
// cancellation, nothing counted), the name its fix transactions begin under
// and the fix transaction with the rows checked in it.
struct AuditPass {
  const char* name = "";
  AuditControl* control = nullptr;
  const char* txnName = "";
  bool fix = false;
  bool online = false;
  tmTxnDesc* t = nullptr;
  int rows = 0;
};

constexpr int kAuditCommitEvery = 16;
constexpr int kAuditRowBuffer = 8192;

inline bool AuditCancelled(const AuditPass& a) { return a.control != nullptr && a.control->stop.load() != 0; }

inline void AuditExamined(const AuditPass& a) {
  if (a.control != nullptr) a.control->recordsProcessed.fetch_add(1);
}

// A new fix transaction: 0; 267 after a diagnostic.
int AuditBeginFix(AuditPass& a);

inline int AuditEndFix(AuditPass& a) { return AuditCommitFix(a.name, &a.t); }

inline void AuditAbortFix(AuditPass& a) {
  if (a.t != nullptr) tmAbort(a.t);
  a.t = nullptr;
}

// Runs `check` over `rows` in fix transactions of 16 rows each; an online
// audit stops at its cancellation. 0, or the first failure (its fix
// transaction aborted).
template <typename Pass, typename Check>
int AuditEachRow(Pass& a, std::vector<tb::CopiedRow>& rows, Check check) {
  int rc = AuditBeginFix(a);
  if (rc != 0) return rc;
  for (tb::CopiedRow& row : rows) {
    if (a.online && AuditCancelled(a)) break;
    AuditExamined(a);
    rc = check(row);
    if (rc != 0) {
      AuditAbortFix(a);
      return rc;
    }
    if (++a.rows == kAuditCommitEvery) {
      rc = AuditEndFix(a);
      if (rc == 0) rc = AuditBeginFix(a);
      if (rc != 0) return rc;
    }
  }
  return AuditEndFix(a);
}

// Every row the search of `h` finds, appended to *rows: 0; 267 after
// message 106.
int AuditFetchAll(TableHandle* h, const char* table, int columns, std::vector<tb::CopiedRow>* rows);

}  // namespace ss
