// What the disk and sequential stores' table audits share: the row and
// temporary-table services (bitfile/df_audit_db.cpp) and the steps both
// audits walk (bitfile/bf_audit_store.cpp).
#pragma once

#include <initializer_list>

#include "bitfile/af_int.h"
#include "bitfile/bf_audit_int.h"

namespace dfaudit {

// Both stores' rows carry 64-bit values in their columns.
using af::Get64;
using af::Hi;
using af::I64;
using af::Lo;

// A store audit's update transaction commits after this many rows.
constexpr int kInterval = 16;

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

// ---------------------------------------------------------------------------
// Steps of both stores' audits
// ---------------------------------------------------------------------------

// The first checks of a store's bitfile row `row` (server `srv`, bitfile
// `bfId`, pool `pool`), which counts toward the commit interval only once
// the caller says so: its locks through `lock`, online its row read again
// from `table`, its aggregate attributes and pool into *a (BitfileBasics),
// and for a plain bitfile whether the inventory knows its object. *done when
// the row needs nothing more: it is gone, or its unknown object's inventory
// was deleted with FIX (4270); *unknown when the object is unknown and FIX
// is off. 0, or the failure of a step.
int BitfileRowFront(bfaudit::Pass& p, const char* table, int (*lock)(bfaudit::Pass&, int32_t, uint64_t),
                    bfaudit::Row& row, int32_t srv, uint64_t bfId, int32_t pool, Aggr* a, bool* done, bool* unknown);

// The segment rows of a bitfile in `table` (eight columns: pool, server,
// bitfile, number, volume, start, offset, length), the last first when
// `lastFirst`: 0, or 87 after message 101, 105 or 106.
int ReadSegments(bfaudit::Pass& p, const char* table, int32_t pool, int32_t srv, uint64_t bfId, bool lastFirst,
                 std::vector<bfaudit::Row>* rows);
// A segment row read by ReadSegments, added to *sum and *count, with the
// look-up of its volume (*found, its name in volName).
struct Segment {
  int32_t seg, vol, start, offset;
  uint64_t length;
  int found;
  char volName[SS_VOL_NAME_SIZE];
};
// 0, or 87 when the volume could not be looked up.
int CountSegment(bfaudit::Pass& p, bfaudit::Row& s, uint64_t* sum, int32_t* count, Segment* out);

// The size (column `col`) and the number of segments (column `col`) of a
// bitfile row against those of its segments: each mismatch reported (4278
// with FIX, else 4277) and, with FIX, set right in `row` (*changed).
void CheckSize(bfaudit::Pass& p, bfaudit::Row& row, int col, uint64_t bfId, uint64_t sum, bool* changed);
void CheckSegmentCount(bfaudit::Pass& p, bfaudit::Row& row, int col, uint64_t bfId, int32_t count, bool* changed);
// A row set right: the stored row deleted by its key and `row` inserted.
int Rewrite(bfaudit::Pass& p, const char* table, bfaudit::Row row);

// The computed totals of a cluster (by the key at the start of `row`) taken
// out of the temporary table `tempName`: 0 with the row, TB_NOT_FOUND, or
// 83 after 2026, 86 or 85 after 2028 or 2027, 87 after 106.
int TakeTempRow(bfaudit::Pass& p, TableHandle* temp, const char* tempName, ColumnVector* row);
// The totals put (back) into the temporary table: 0, or 86 after 4423.
int PutTempRow(bfaudit::Pass& p, TableHandle* temp, ColumnVector* row);
// A stored cluster's look-up in the temporary table answered `rc`: true
// when the cluster is in no bitfile row and FIX deletes it (the caller
// does, then reports 4304). Otherwise *result is the row's answer: 0 (found,
// or reported orphan with 4305), or 87 after message 106.
bool OrphanCluster(bfaudit::Pass& p, int rc, const char* tempName, int32_t ck1, int32_t ck2, int* result);

// A store's audit: its start message, its temporary table, its passes over
// the bitfile rows and the clusters (none online) and then the passes over
// its derived tables. `freezeAlways`: the temporary table is frozen after
// the bitfile pass even when the cluster passes do not run.
using PassFn = int (*)(const char* name, AuditControl* control);
using TempPassFn = int (*)(const char* name, AuditControl* control, TableHandle* temp);
struct StoreAudit {
  int startMessage;
  const char* tempName;
  int tempColumns;
  int tempKeys;
  TempPassFn bitfiles;
  TempPassFn compareClusters;
  TempPassFn clusters;
  bool freezeAlways;
  const PassFn* passes;
  int passCount;
};
// Runs the audit's passes in order until one fails or the audit stops.
int RunStoreAudit(const StoreAudit& audit, const char* name, AuditControl* control);

}  // namespace dfaudit
