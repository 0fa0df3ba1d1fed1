// The row and temporary-table services that the disk and sequential stores'
// table audits share (bitfile/df_audit_db.cpp, bitfile/af_audit_db.cpp).
#pragma once

#include <initializer_list>

#include "bitfile/bf_audit_int.h"

namespace dfaudit {

// A bitfile's aggregate attributes; a plain bitfile counts 0, 0 and 1.
struct Aggr {
  bool aggregate = false;
  uint64_t phys = 0;
  uint64_t logical = 0;
  int32_t files = 1;
};

// A row of `columns` columns beginning with `cols`.
bfaudit::Row Key(std::initializer_list<ColumnVector> cols, int columns);
// An insert in the update transaction: 0, or 86, 85 or 87 after the message.
int InsertAnswer(bfaudit::Pass& p, const char* table, bfaudit::Row row);
// Found (1) or not (0) in `table` by the key of `row`; a failure as Fetch.
int Exists(bfaudit::Pass& p, const char* table, bfaudit::Row* row, int* found);
// The checks every bitfile row of a store gets first: its aggregate
// attributes into *a, and its pool (4267 when the pool does not exist).
// 0, or the attribute look-up's failure after its diagnostic.
int BitfileBasics(bfaudit::Pass& p, int32_t srv, uint64_t bfId, int32_t pool, Aggr* a);
// Deletes an inventory object with `message` (4303 names the object); a
// failure gives only its diagnostic.
void DeleteInventory(bfaudit::Pass& p, uint64_t objId, int message);
// With FIX, the inventory objects of a damaged bitfile: the bitfile's own,
// or each logical file's of an aggregate (4303 each).
void DeleteDamaged(bfaudit::Pass& p, int32_t srv, uint64_t bfId, const Aggr& a);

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
