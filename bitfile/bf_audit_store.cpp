// The steps both stores' table audits walk (bitfile/df_audit_db.cpp,
// bitfile/af_audit_db.cpp): the first checks of a bitfile row and of its
// segments, the temporary table of recomputed cluster totals and the order
// of a store's passes. What differs between the stores comes
// in as a parameter or a row of StoreAudit (bitfile/README.md, "Table
// audit").
#include <cstring>
#include <vector>

#include "bitfile/af_int.h"
#include "bitfile/bf.h"
#include "bitfile/bf_audit_int.h"
#include "bitfile/bf_int.h"
#include "bitfile/df_audit_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"

using namespace bfaudit;

namespace dfaudit {

// ---------------------------------------------------------------------------
// Steps of both stores' audits
// ---------------------------------------------------------------------------

int BitfileRowFront(Pass& p, const char* table, int (*lock)(Pass&, int32_t, uint64_t), Row& row, int32_t srv,
                    uint64_t bfId, int32_t pool, Aggr* a, bool* done, bool* unknown) {
  // WalkBatches clears this mark before each check, so the row stays uncounted unless the caller
  // clears it again after this call.
  p.uncounted = true;
  *done = false;
  *unknown = false;
  // The lock comes before the second read. Online, the row came from an earlier scan and may have
  // changed or gone since; only what is fetched under the lock is judged. A row that has gone is
  // simply done.
  if (int rc = lock(p, srv, bfId); rc != 0) return rc;
  if (p.online) {
    int rc = Fetch(p, table, &row);
    if (rc == TB_NOT_FOUND) {
      *done = true;
      return 0;
    }
    if (rc != 0) return rc;
  }
  int rc = BitfileBasics(p, srv, bfId, pool, a);
  // An aggregate is not looked up as an object, so it leaves here with both done and unknown
  // false.
  if (rc != 0 || a->aggregate) return rc;
  int exists = 0;
  if ((rc = bf::Neighbours().imAuditExistsObject(p.update, bfId, nullptr, &exists)) != 0) return rc;
  if (exists != 0) return 0;
  // With fix on, the object's inventory is removed and the row needs no further checks. Otherwise
  // the caller learns through unknown that no object was found and goes on with the row.
  if (p.fix) {
    DeleteInventory(p, bfId, 4270);
    *done = true;
    return 0;
  }
  *unknown = true;
  return 0;
}

int ReadSegments(Pass& p, const char* table, int32_t pool, int32_t srv, uint64_t bfId, bool lastFirst,
                 std::vector<Row>* rows) {
  TableHandle* h = Open(p, table);
  if (h == nullptr) return kFailed;
  // The same three columns serve as lower and upper bound, so the scan yields exactly the segments
  // of this one bitfile in this pool and server. The rows are appended; the caller's vector is not
  // cleared first.
  ColumnVector bound[3] = {tbInt32Column(pool), tbInt32Column(srv), I64(bfId)};
  if (lastFirst) tbScanDirection(h, -1);
  if (tbSearchBounds(h, bound, 3, 0, bound, 3, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, table);
    return kFailed;
  }
  for (;;) {
    ColumnVector c[8] = {};
    int rc = lastFirst ? tbFetchPrev(h, c, af::RowBuffer(), TB_ROW_BUFFER_SIZE)
                       : tbFetchNext(h, c, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, table);
      return kFailed;
    }
    rows->emplace_back(8);
    rows->back().Take(c);
  }
  return 0;
}

// Adds to running totals that the caller must set to zero before the first segment: lengths of 100
// and 50 leave a count of 2 and a sum of 150. A segment whose volume is not found is counted too,
// and out->found tells the caller.
int CountSegment(Pass& p, Row& s, uint64_t* sum, int32_t* count, Segment* out) {
  out->seg = s.Int(3);
  out->vol = s.Int(4);
  out->start = s.Int(5);
  out->offset = s.Int(6);
  out->length = Get64(s.cols[7]);
  ++*count;
  *sum += out->length;
  out->found = 0;
  std::memset(out->volName, 0, sizeof out->volName);
  return ssTestVolId(p.update, p.name, out->vol, &out->found, out->volName) != 0 ? kFailed : 0;
}

// Corrects only the row in memory; the caller has to write it back. A stored size of 4096 against
// segments adding up to 4000 gives message 4277, or with fix 4278 and a column of 4000. The
// changed mark is set but never cleared here, so several checks can share one.
void CheckSize(Pass& p, Row& row, int col, uint64_t bfId, uint64_t sum, bool* changed) {
  const uint64_t size = Get64(row.cols[col]);
  if (size == sum) return;
  outMsgf(p.fix ? 4278 : 4277, p.name);
  TRACE(TR_AUDIT, "%s: Invalid bitfile size (%d.%d) detected for bitfile %d.%d (expected %d.%d).\n", p.name,
        Hi(size), Lo(size), Hi(bfId), Lo(bfId), Hi(sum), Lo(sum));
  if (p.fix) row.Set(col, I64(sum)), *changed = true;
}

void CheckSegmentCount(Pass& p, Row& row, int col, uint64_t bfId, int32_t count, bool* changed) {
  if (row.Int(col) == count) return;
  outMsgf(p.fix ? 4278 : 4277, p.name);
  TRACE(TR_AUDIT, "%s: Invalid number of bitfile segments (%d) detected for bitfile %d.%d (expected %d).\n",
        p.name, row.Int(col), Hi(bfId), Lo(bfId), count);
  if (p.fix) row.SetInt(col, count), *changed = true;
}

// The old row is deleted by its key before the new one goes in under it. The row must therefore
// carry all its columns, not just the key.
int Rewrite(Pass& p, const char* table, Row row) {
  if (int rc = DeleteRow(p, table, row, false); rc != 0) return rc;
  return InsertAnswer(p, table, row);
}

// TB_NOT_FOUND goes back without a message, as an answer and not a failure; OrphanCluster judges
// that same code.
int TakeTempRow(Pass& p, TableHandle* temp, const char* tempName, ColumnVector* row) {
  int rc = tbDelete(temp, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  if (rc == 0 || rc == TB_NOT_FOUND) return rc;
  if (rc == 3) {
    outMsgf(2026, p.name);
    return kNoMemory;
  }
  if (rc == TB_DB_FULL || rc == TB_LOG_FULL) return Refused(p, rc, 106, tempName, __LINE__);
  outMsgf(106, __FILE__, __LINE__, rc, tempName);
  return kFailed;
}

// Whatever the reason for a failed insert, the answer is kDbFull.
int PutTempRow(Pass& p, TableHandle* temp, ColumnVector* row) {
  if (tbInsert(temp, row) == 0) return 0;
  outMsgf(4423, p.name);
  return kDbFull;
}

// True only when the total is missing and fix is on. False has three meanings, so the caller must
// also look at result and rc: the total was found, the look-up failed, or the orphan was only
// reported.
bool OrphanCluster(Pass& p, int rc, const char* tempName, int32_t ck1, int32_t ck2, int* result) {
  *result = 0;
  if (rc == 0) return false;
  if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, tempName);
    *result = kFailed;
    return false;
  }
  if (p.fix) return true;
  outMsgf(4305, p.name, tempName, ck1, ck2);
  return false;
}

// The control record must not be null here, although MakePass accepts that. A stop ends the run
// with the last pass's code, usually 0.
int RunStoreAudit(const StoreAudit& s, const char* name, AuditControl* control) {
  outMsgf(s.startMessage, name);
  TableHandle* temp = nullptr;
  int rc = CreateTempTable(name, control, s.tempName, s.tempColumns, s.tempKeys, &temp);
  if (rc != 0) return rc;
  // Unlike Cancelled, this heeds the control record's stop offline too: a running offline pass
  // goes on to its end, but no further one starts.
  auto stopped = [&] { return control->stop.load() != 0 || StopFlag().load() != 0; };
  if (!stopped()) {
    rc = s.bitfiles(name, control, temp);
    if (s.freezeAlways && temp != nullptr) tbFreezeTemp(temp);
    // The cluster steps run offline only, and only after the bitfiles pass, which is given the
    // temporary table first, has succeeded.
    if (rc == 0 && !stopped() && control->online == 0) {
      // The opposite condition to the one above, so the table is frozen at most once.
      if (!s.freezeAlways) tbFreezeTemp(temp);
      rc = s.compareClusters(name, control, temp);
      if (rc == 0 && !stopped()) rc = s.clusters(name, control, temp);
    }
    // These passes run online and offline alike, in the order of the array, and the first failure
    // is the code returned.
    for (int i = 0; i < s.passCount; ++i) {
      if (rc != 0 || stopped()) break;
      rc = s.passes[i](name, control);
    }
  }
  if (temp != nullptr) tbDestroyTemp(temp);
  return rc;
}

}  // namespace dfaudit
