// The row and temporary-table services that the disk and sequential stores'
// table audits share (bitfile/df_audit_db.cpp, bitfile/af_audit_db.cpp).
#pragma once

#include "bitfile/bf_audit_int.h"

namespace dfaudit {

// Deletes the row that the key of `row` names in the update transaction. A
// row already gone is a success (with a trace) when `goneIsSuccess`, else
// 87 after message 104; 86 or 85 after 2028 or 2027; 87 after 104.
int DeleteRow(bfaudit::Pass& p, const char* table, bfaudit::Row row, bool goneIsSuccess);
// The audit's temporary table (none online): a residual permanent table of
// the name is emptied and dropped first. 0, 87, or 86 after 4423.
int CreateTempTable(const char* name, AuditControl* control, const char* tempName, int columns, int keys,
                    TableHandle** handle);
// Empties the permanent table `tempName` 17 rows a transaction.
int EmptyTempTable(const char* name, const char* tempName, int columns);
// Empties and drops the permanent table `tempName` (nothing online);
// `beginFailure` is the answer when no transaction begins.
int DeleteTempTable(const char* name, AuditControl* control, const char* tempName, int columns, int beginFailure);

}  // namespace dfaudit
