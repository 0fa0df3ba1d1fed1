// Deletion of disk copies: every copy of a destroyed bitfile, one primary or
// cached copy with its rows, damaged mark and segments, the reclaim of
// cached copies when a pool needs space, and the tolerant deletions that
// scan whole tables (bitfile/README.md, "Disk store").
#include <cstring>
#include <vector>

#include "bitfile/df_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"
#include "table/tb.h"

using af::Get64;
using af::I64;

namespace {

// Deletes the DF.Bitfiles row of a copy, reading it back into `row`: 0, 1
// when there is none, or a failure.
int DeleteBitfileRow(tmTxnDesc* t, int32_t poolId, int32_t srvId, uint64_t bitfileId, ColumnVector* row) {
  TableHandle* h = nullptr;
  int rc = af::Open(t, kDfBitfiles, &h);
  if (rc != 0) return rc;
  // The key order is server, bitfile, pool, unlike the order of the parameters.
  row[0] = tbInt32Column(srvId);
  row[1] = I64(bitfileId);
  row[2] = tbInt32Column(poolId);
  // The delete also fills in the remaining columns of `row`. The callers need them afterwards for
  // the cluster, the space and the number of segments, when the row can no longer be fetched.
  rc = tbDelete(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  if (rc == TB_NOT_FOUND) return BF_NOT_FOUND;
  return rc == 0 ? 0 : bf::DeleteFailure(__FILE__, __LINE__, rc, kDfBitfiles);
}

// The kind of a copy in a pool: 1 or 2, 0 when there is none, -1 on a
// failure.
int KindOf(tmTxnDesc* t, int32_t poolId, int32_t srvId, uint64_t bitfileId) {
  TableHandle* h = nullptr;
  // -1 keeps a failure apart from 0, so the callers do not take an unreadable table for a missing
  // copy.
  if (af::Open(t, kDfBitfiles, &h) != 0) return -1;
  ColumnVector row[11]{};
  int rc = df::FetchBitfileRow(h, srvId, bitfileId, poolId, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  if (rc == BF_NOT_FOUND) return 0;
  return rc == 0 ? tbIntColumn(row[5], 0) : -1;
}

// Commits a transaction of the reclaim: 0, 88 (aborted) or 87.
int Commit(tmTxnDesc* t) { return BfCommitOwnTxn(t); }

// Deletes every row of `table` whose 64-bit column `column` holds the
// bitfile id (and, when `srvColumn` is not -1, the server id): the number
// deleted, or -1.
int ScanDelete(tmTxnDesc* t, const char* table, int columns, int column, int srvColumn, int32_t srvId,
               uint64_t bitfileId, bool firstOnly, std::vector<std::vector<ColumnVector>>* deleted = nullptr) {
  TableHandle* h = nullptr;
  if (af::Open(t, table, &h) != 0) return -1;
  // No bounds on either side: the whole table is read, since the bitfile id does not lead these
  // tables' keys.
  if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, table);
    return -1;
  }
  // Matching rows are gathered first and deleted after the scan, so the scan does not run over
  // rows that are being removed.
  std::vector<std::vector<ColumnVector>> rows;
  for (;;) {
    std::vector<ColumnVector> row(static_cast<size_t>(columns));
    if (tbFetchNext(h, row.data(), af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) break;
    if (Get64(row[static_cast<size_t>(column)]) != bitfileId) continue;
    if (srvColumn >= 0 && tbIntColumn(row[static_cast<size_t>(srvColumn)], 0) != srvId) continue;
    // Only numbers are kept: string columns would point into the buffer.
    for (ColumnVector& c : row)
      if (c.type == TB_COL_STRING) c = ColumnVector{};
    rows.push_back(row);
    if (firstOnly) break;
  }
  int n = 0;
  for (auto& row : rows) {
    int rc = tbDelete(h, row.data(), nullptr, 0);
    // A row that is already gone is neither a failure nor counted.
    if (rc == TB_NOT_FOUND) continue;
    if (rc != 0) {
      bf::DeleteFailure(__FILE__, __LINE__, rc, table);
      return -1;
    }
    ++n;
  }
  // Hands back the gathered rows, including those found gone at the delete; on -1 the caller's
  // vector is left alone.
  if (deleted != nullptr) *deleted = rows;
  return n;
}

}  // namespace

namespace df {

// The return value tells only whether the table could be opened. A failed delete goes into
// *deleteRc, so the caller reports it from its own place; a missing row gives a warning and counts
// as success.
int DeleteMigratableRow(tmTxnDesc* t, int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2, uint64_t bitfileId,
                        int* deleteRc) {
  *deleteRc = 0;
  TableHandle* migr = nullptr;
  if (int rc = af::Open(t, kDfMigrBitfiles, &migr); rc != 0) return rc;
  ColumnVector m[5] = {tbInt32Column(poolId), tbInt32Column(srvId), tbInt32Column(ck1), tbInt32Column(ck2),
                       I64(bitfileId)};
  int rc = tbDelete(migr, m, nullptr, 0);
  if (rc == TB_NOT_FOUND)
    OUT_DIAG("Warning - bitfile (%u,%u) not found in DFMF.~", af::Hi(bitfileId), af::Lo(bitfileId));
  else if (rc != 0)
    *deleteRc = rc;
  return 0;
}

// Works out what a copy of `space` contributes to its cluster, so that DfDeletePrimary can take
// out the same amount.
int ClusterShare(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, uint64_t space, uint64_t* logical, int32_t* files,
                 bool* aggregate) {
  uint64_t physical = 0;
  *logical = 0;
  *files = 0;
  int rc = BfGetAggrAttributes(t, srvId, bitfileId, sLock, &physical, logical, files);
  *aggregate = rc == 0;
  // 1 means a plain bitfile: one file, logical space equal to physical. For an aggregate the
  // difference between its physical and logical size is taken off this copy's space: with 100
  // physical, 80 logical and a copy of 110, the share is 80 + 110 - 100 = 90.
  if (rc == 1) {
    *files = 1;
    *logical = space;
  } else if (rc == 0) {
    *logical = *logical + space - physical;
  } else {
    OUT_DIAG("Error %d getting aggregate attributes.~", rc);
    return rc;
  }
  return 0;
}

}  // namespace df

// Handles segment numbers `first` to first + count - 1, so 0 and 3 mean 0, 1 and 2; a count of 0
// does nothing. For each it removes the segment row, the storage and the volume contents row, in
// that order.
int DfDeallocSegments(tmTxnDesc* t, int32_t poolId, int32_t srvId, uint64_t bitfileId, int32_t first, int32_t count,
                      int tolerant) {
  TableHandle *segs = nullptr, *contents = nullptr;
  if (af::Open(t, kDfSegments, &segs) != 0 || af::Open(t, kDfVolContents, &contents) != 0) return BF_INTERNAL;
  for (int32_t n = first; n < first + count; ++n) {
    ColumnVector row[8] = {tbInt32Column(poolId), tbInt32Column(srvId), I64(bitfileId), tbInt32Column(n)};
    // The first four columns are the key; the delete fills in volume, start, offset and length,
    // which the two steps below need.
    int rc = tbDelete(segs, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    // Only a tolerant caller may meet a gap in the numbers; otherwise a missing segment row stops
    // the deletion.
    if (rc == TB_NOT_FOUND && tolerant) continue;
    if (rc != 0)
      return rc == TB_NOT_FOUND ? bf::DeleteFailure(__FILE__, __LINE__, rc, kDfSegments)
                                : bf::DeleteFailure(__FILE__, __LINE__, rc, kDfSegments);
    SegmentDesc seg{tbIntColumn(row[4], 0), tbIntColumn(row[5], 0), tbIntColumn(row[6], 0),
                    HiLo64{row[7].value, row[7].high}};
    rc = ssDealloc(t, poolId, &seg, seg.size);
    // A full log keeps its own code, so the caller can tell it from an internal error.
    if (rc == SS_LOG_FULL) {
      outMsgf(130);
      return BF_LOG_FULL;
    }
    // Storage that no longer knows the segment is accepted, since the aim is to have it gone; the
    // contents row is still removed.
    if (rc != 0 && rc != SS_SEG_NOT_FOUND) return BF_INTERNAL;
    ColumnVector c[7] = {tbInt32Column(seg.volId), tbInt32Column(seg.start), tbInt32Column(seg.offset)};
    rc = tbDelete(contents, c, nullptr, 0);
    if (rc != 0 && rc != TB_NOT_FOUND) return bf::DeleteFailure(__FILE__, __LINE__, rc, kDfVolContents);
  }
  return 0;
}

// Takes no store locks itself; DfDestroyAll, for one, gets them first. A failure after the first
// delete leaves the work half done in the caller's transaction, so the caller must not commit it.
int DfDeletePrimary(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, uint64_t bitfileId, int tolerant, int list) {
  if (df::TxnPart(bfTxn) == nullptr) return BF_NO_MEMORY;
  tmTxnDesc* t = bfTxn->txn;
  // The copy's kind is read before anything is deleted: a cached copy keeps
  // its rows and its damaged mark.
  int kind = KindOf(t, poolId, srvId, bitfileId);
  if (kind < 0) return BF_INTERNAL;
  if (kind == 0) return BF_NOT_FOUND;
  if (kind != DF_KIND_PRIMARY) return 81;
  ColumnVector row[11]{};
  int rc = DeleteBitfileRow(t, poolId, srvId, bitfileId, row);
  if (rc != 0) return rc;
  // The damaged mark goes with the row, so a later copy of the same bitfile in this pool does not
  // inherit it.
  if ((rc = DfSetBitfileUnDamaged(t, srvId, bitfileId, poolId)) != 0) return rc;
  int32_t ck1 = tbIntColumn(row[3], 0), ck2 = tbIntColumn(row[4], 0);
  uint64_t space = Get64(row[8]);
  int32_t numSegs = tbIntColumn(row[9], 0);
  int failed = 0;
  if ((rc = df::DeleteMigratableRow(t, poolId, srvId, ck1, ck2, bitfileId, &failed)) != 0) return rc;
  if (failed != 0) return bf::DeleteFailure(__FILE__, __LINE__, failed, kDfMigrBitfiles);
  uint64_t logical = 0;
  int32_t files = 0;
  bool aggregate = false;
  // The share must be known before the cluster is updated: it depends on the aggregate's
  // attributes and on the space read back from the deleted row.
  if ((rc = df::ClusterShare(t, srvId, bitfileId, space, &logical, &files, &aggregate)) != 0) return rc;
  if ((rc = DfUpdateCluster(bfTxn, poolId, srvId, ck1, ck2, 1, space, logical, files)) != 0) return rc;
  if ((rc = DfDeallocSegments(t, poolId, srvId, bitfileId, 0, numSegs, tolerant)) != 0) return rc;
  // The caller decides with `list` whether a deleted aggregate is listed; DfDestroyAll passes 0.
  if (aggregate && list) return BfListDeletedAggregate(bfTxn, srvId, bitfileId);
  return 0;
}

// Differs from DfDeletePrimary in that it removes a row of the cached table instead of the
// migration table, and leaves the cluster totals alone.
int DfDeleteCached(tmTxnDesc* t, int32_t poolId, int32_t srvId, uint64_t bitfileId, int tolerant, int) {
  bfTxnDesc* bfTxn = BfParticipate(t, nullptr);
  if (bfTxn == nullptr) return BF_NO_MEMORY;
  int kind = KindOf(t, poolId, srvId, bitfileId);
  if (kind < 0) return BF_INTERNAL;
  if (kind == 0) return BF_NOT_FOUND;
  if (kind != DF_KIND_CACHED) {
    OUT_DIAG("Attempt to delete non-cached copy.~");
    return BF_INTERNAL;
  }
  ColumnVector row[11]{};
  int rc = DeleteBitfileRow(t, poolId, srvId, bitfileId, row);
  if (rc != 0) return rc;
  if ((rc = DfSetBitfileUnDamaged(t, srvId, bitfileId, poolId)) != 0) return rc;
  uint64_t space = Get64(row[8]);
  int32_t numSegs = tbIntColumn(row[9], 0);
  PackedDate date = df::GetDate(row[10]);
  TableHandle* cached = nullptr;
  if ((rc = af::Open(t, kDfCachedBitfiles, &cached)) != 0) return rc;
  // The reclaim priority is part of this table's key and is worked out again from the copy's date
  // and space. Both must still give the value the row was stored under, or the row is not found
  // and only a warning follows.
  ColumnVector c[5] = {tbInt32Column(poolId), tbInt32Column(DfGetReclaimPriority(date, space)), tbInt32Column(srvId),
                       I64(bitfileId)};
  rc = tbDelete(cached, c, nullptr, 0);
  if (rc == TB_NOT_FOUND)
    OUT_DIAG("Warning - bitfile (%u,%u) not found in DFCF.~", af::Hi(bitfileId), af::Lo(bitfileId));
  else if (rc != 0)
    return bf::DeleteFailure(__FILE__, __LINE__, rc, kDfCachedBitfiles);
  if ((rc = DfDeallocSegments(t, poolId, srvId, bitfileId, 0, numSegs, tolerant)) != 0) return rc;
  return BfListDeletedAggregate(bfTxn, srvId, bitfileId);
}

// Locks from the aggregate down to the bitfile, in the same order as DfReclaimCached. Keep the two
// alike, or the two paths could wait for each other.
int DfDestroyCachedCopy(tmTxnDesc* t, int32_t poolId, int32_t srvId, uint64_t bitfileId, int tolerant) {
  if (BfLockAggregate(t, srvId, bitfileId, xLock) != 0 || DfLockBfRoot(t, ixLock) != 0 ||
      DfLockBitfile(t, srvId, bitfileId, xLock) != 0)
    return BF_LOCK_REFUSED;
  return DfDeleteCached(t, poolId, srvId, bitfileId, tolerant, 0);
}

int DfScanDeletePrimary(bfTxnDesc* bfTxn, int32_t srvId, uint64_t bitfileId) {
  tmTxnDesc* t = bfTxn->txn;
  std::vector<std::vector<ColumnVector>> rows;
  int n = ScanDelete(t, kDfBitfiles, 11, 1, 0, srvId, bitfileId, false, &rows);
  if (n < 0) return BF_INTERNAL;
  // The deleted rows name the pools that held a copy, and the damaged mark is kept per pool.
  for (auto& row : rows)
    if (DfSetBitfileUnDamaged(t, srvId, bitfileId, tbIntColumn(row[2], 0)) != 0) return BF_INTERNAL;
  int m = ScanDelete(t, kDfMigrBitfiles, 5, 4, -1, srvId, bitfileId, false);
  if (m < 0) return BF_INTERNAL;
  // Rows in either table count as found, so a bitfile with just a leftover migration row is still
  // a success.
  return n + m > 0 ? 0 : BF_NOT_FOUND;
}

// Stops at the first match, so one call deletes at most one row. The server id passed on is 0 and
// unused, because no server column is given.
int DfScanDeleteCached(tmTxnDesc* t, uint64_t bitfileId) {
  int n = ScanDelete(t, kDfCachedBitfiles, 5, 3, -1, 0, bitfileId, true);
  if (n < 0) return BF_INTERNAL;
  return n > 0 ? 0 : BF_NOT_FOUND;
}

int DfScanDeleteSegments(tmTxnDesc* t, uint64_t bitfileId) {
  std::vector<std::vector<ColumnVector>> rows;
  int n = ScanDelete(t, kDfSegments, 8, 2, -1, 0, bitfileId, false, &rows);
  if (n < 0) return BF_INTERNAL;
  TableHandle* contents = nullptr;
  if (af::Open(t, kDfVolContents, &contents) != 0) return BF_INTERNAL;
  for (auto& row : rows) {
    // Columns 4 to 6 of a segment row are volume, start and offset, the key of the contents row. A
    // contents row already missing is accepted.
    ColumnVector c[7] = {row[4], row[5], row[6]};
    int rc = tbDelete(contents, c, nullptr, 0);
    if (rc != 0 && rc != TB_NOT_FOUND) return bf::DeleteFailure(__FILE__, __LINE__, rc, kDfVolContents);
  }
  return n > 0 ? 0 : BF_NOT_FOUND;
}

// The tolerant way scans the tables and copes with rows that do not fit together; the normal way
// deletes copy by copy under locks and stops at the first failure.
int DfDestroyAll(bfTxnDesc* bfTxn, int32_t srvId, uint64_t bitfileId, int tolerant) {
  if (DfAnchor() == nullptr) return BF_NOT_FOUND;
  tmTxnDesc* t = bfTxn->txn;
  if (tolerant) {
    int a = DfScanDeletePrimary(bfTxn, srvId, bitfileId);
    // 0 and 1 (nothing found) both let the next scan run; anything higher is a failure.
    if (a > 1) {
      OUT_DIAG("Error from DfScanDeletePrimary bitfile (%u %u).~", af::Hi(bitfileId), af::Lo(bitfileId));
      return BF_INTERNAL;
    }
    int b = DfScanDeleteCached(t, bitfileId);
    if (b > 1) {
      OUT_DIAG("Error from DfScanDeleteCached for bitfile (%u %u).~", af::Hi(bitfileId), af::Lo(bitfileId));
      return BF_INTERNAL;
    }
    int c = DfScanDeleteSegments(t, bitfileId);
    if (c > 1) {
      OUT_DIAG("Error from DfScanDeleteSegment for bitfile (%u %u).~", af::Hi(bitfileId), af::Lo(bitfileId));
      return BF_INTERNAL;
    }
    // Not found only if all three scans came up empty; one leftover row in any of them makes it a
    // success.
    return a == 1 && b == 1 && c == 1 ? BF_NOT_FOUND : 0;
  }
  if (df::TxnPart(bfTxn) == nullptr) return BF_NO_MEMORY;
  if (DfLockBfRoot(t, ixLock) != 0 || DfLockBitfile(t, srvId, bitfileId, xLock) != 0) return BF_LOCK_REFUSED;
  bool deleted = false;
  for (;;) {
    // Each round opens and bounds the table anew and takes the first row left, because the round
    // before deleted rows from it. The loop ends because each round either removes the row it
    // fetched or returns.
    TableHandle* h = nullptr;
    int rc = af::Open(t, kDfBitfiles, &h);
    if (rc != 0) return rc;
    if (df::BoundBitfile(h, srvId, bitfileId) != 0) return BF_NO_MEMORY;
    ColumnVector row[11]{};
    if (tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) break;
    int32_t poolId = tbIntColumn(row[2], 0);
    rc = tbIntColumn(row[5], 0) == DF_KIND_CACHED ? DfDeleteCached(t, poolId, srvId, bitfileId, 0, 0)
                                                  : DfDeletePrimary(bfTxn, poolId, srvId, bitfileId, 0, 0);
    if (rc != 0) return rc;
    deleted = true;
  }
  return deleted ? 0 : BF_NOT_FOUND;
}

// Deletes cached copies of one pool in batches, each in its own transaction, until enough is
// reclaimed or none are left. Must not be called with the pool's copies locked by the caller's own
// transaction, since each batch needs exclusive locks on them.
int DfReclaimCached(int32_t poolId, HiLo64 size) {
  // A quarter of the size, but at least 1048576: a size of 8388608 asks for 2097152, one of
  // 1000000 gives 250000 and is raised to 1048576.
  uint64_t wanted = ((static_cast<uint64_t>(size.hi) << 32) | size.lo) / 4;
  if (wanted < 1048576) wanted = 1048576;
  uint64_t reclaimed = 0;
  for (;;) {
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) != 0) {
      OUT_DIAG("Error beginning transaction.~");
      return BF_INTERNAL;
    }
    if (BfParticipate(t, nullptr) == nullptr) {
      tmAbort(t);
      return BF_NO_MEMORY;
    }
    struct Copy {
      int32_t srvId;
      uint64_t bitfileId;
      uint64_t size;
    };
    std::vector<Copy> batch;
    bool exhausted = false;
    {
      TableHandle* h = nullptr;
      if (af::Open(t, kDfCachedBitfiles, &h) != 0) {
        tmAbort(t);
        return BF_INTERNAL;
      }
      ColumnVector key[5] = {tbInt32Column(poolId)};
      // The same one-column key on both sides keeps the scan to the rows of this pool.
      if (tbSearchBounds(h, key, 1, 0, key, 1, 0) != 0) {
        outMsgf(105, __FILE__, __LINE__, kDfCachedBitfiles);
        tmAbort(t);
        return BF_NO_MEMORY;
      }
      uint64_t inBatch = 0;
      // A batch ends at 64 copies, which limits the locks and log of one transaction, or as soon
      // as the copies gathered would reach the wanted amount.
      while (batch.size() < 64 && reclaimed + inBatch < wanted) {
        ColumnVector row[5]{};
        if (tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) {
          exhausted = true;
          break;
        }
        batch.push_back({tbIntColumn(row[2], 0), Get64(row[3]), Get64(row[4])});
        inBatch += Get64(row[4]);
      }
    }
    // Nothing was changed in this transaction, so it is aborted. Space freed by earlier batches
    // still makes the call a success; with none, the answer lets MakeSpace report the pool full.
    if (batch.empty()) {
      tmAbort(t);
      return reclaimed > 0 ? 0 : BF_NOT_FOUND;
    }
    for (const Copy& c : batch) {
      TRACE(TR_DFDESTROY, "Reclaiming cached bitfile %u.%u.\n", af::Hi(c.bitfileId), af::Lo(c.bitfileId));
      // The copies were picked before they were locked. A refusal gives up this batch, while
      // batches already committed stay deleted.
      if (BfLockAggregate(t, c.srvId, c.bitfileId, xLock) != 0 || DfLockBfRoot(t, ixLock) != 0 ||
          DfLockBitfile(t, c.srvId, c.bitfileId, xLock) != 0) {
        tmAbort(t);
        return BF_LOCK_REFUSED;
      }
      int rc = DfDeleteCached(t, poolId, c.srvId, c.bitfileId, 0, 0);
      // BF_NOT_FOUND is no failure here: another transaction may have deleted the copy between the
      // scan and the lock.
      if (rc != 0 && rc != BF_NOT_FOUND) {
        tmAbort(t);
        return rc;
      }
      reclaimed += c.size;
    }
    int rc = Commit(t);
    if (rc != 0) return rc;
    // Running out of rows is a success even below the wanted amount, because something was freed.
    // DfAllocSpace then asks storage again and comes back if that was not enough.
    if (exhausted || reclaimed >= wanted) return 0;
  }
}
