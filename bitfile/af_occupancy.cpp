// Cluster and volume occupancy of the sequential store: the change records
// a transaction merges per cluster and per cluster and volume, their
// application at prepare (each row read and rewritten once), the recounts
// that replace a value that would go negative, and the logical occupancy
// of an aggregate's copies when files leave it (bitfile/README.md).
#include <cstring>

#include "bitfile/af_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "table/tb.h"

using af::Get64;
using af::Hi;
using af::I64;
using af::Lo;

namespace {

// Starts the private transaction a recount reads under. Whoever calls this owns the descriptor
// afterwards and closes it with tmAbort, since a recount writes nothing. A failed begin is
// reported here and returned as BF_INTERNAL.
int RecountBegin(tmTxnDesc** t) {
  if (tmBegin(t) != 0) {
    OUT_DIAG("Error beginning audit transaction.~");
    return BF_INTERNAL;
  }
  return 0;
}

// Opens `table` in `t` and bounds a scan of every row (or of the rows of
// the first key column `first`, when given).
int ScanAll(tmTxnDesc* t, const char* table, TableHandle** h, const int32_t* first) {
  int rc = tbOpen(t, table, h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    return BF_INTERNAL;
  }
  // With `first` null, count stays 0 and neither bound has a column, so the scan runs over the
  // whole table. Otherwise the same one-column key is both low and high, and the scan ends after
  // the last row with that value.
  ColumnVector low[1]{}, high[1]{};
  int count = 0;
  if (first != nullptr) {
    low[0] = high[0] = tbInt32Column(*first);
    count = 1;
  }
  if (tbSearchBounds(*h, low, count, 0, high, count, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, table);
    return BF_INTERNAL;
  }
  return 0;
}

// Expects a row of AF.Bitfiles: server in column 0, pool in column 2, the two cluster keys in
// columns 3 and 4. Column 1, the bitfile id, plays no part in the match.
bool SameCluster(const ColumnVector* row, int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2) {
  return tbIntColumn(row[0], 0) == srvId && tbIntColumn(row[2], 0) == poolId && tbIntColumn(row[3], 0) == ck1 &&
         tbIntColumn(row[4], 0) == ck2;
}

// Walks AF.Bitfiles in a read-only transaction of its own, calling `each`
// for the rows of the cluster; `each` may fail with a code.
template <typename F>
int WalkCluster(int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2, F each) {
  tmTxnDesc* t = nullptr;
  int rc = RecountBegin(&t);
  if (rc != 0) return rc;
  TableHandle* h = nullptr;
  // The scan is unbounded because the table's key starts with server and bitfile id, so a
  // cluster's rows do not lie together. The cost of a recount therefore grows with the whole
  // table, not with the cluster.
  rc = ScanAll(t, kAfBitfiles, &h, nullptr);
  while (rc == 0) {
    ColumnVector row[9]{};
    // The row has a buffer of its own, so table reads that `each` makes through other buffers
    // leave it intact.
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    int frc = tbFetchNext(h, row, buffer, sizeof buffer);
    if (frc == TB_NOT_FOUND) break;
    if (frc != 0) {
      outMsgf(106, __FILE__, __LINE__, frc, kAfBitfiles);
      rc = BF_INTERNAL;
      break;
    }
    // A nonzero code from `each` ends the loop and becomes the result, so callers can tell a
    // partial sum from a complete one.
    if (SameCluster(row, poolId, srvId, ck1, ck2)) rc = each(t, row);
  }
  tmAbort(t);
  return rc;
}

int PoolName(int32_t poolId, char* name) {
  int rc = bf::Neighbours().ssGetPoolName(nullptr, poolId, name);
  if (rc != 0) OUT_DIAG("Error %d obtaining name for storage pool %d.~", rc, poolId);
  return rc;
}

// By the time this runs the old row has already been deleted in the same transaction. A failure
// therefore means the row is missing, and the caller must pass the -1 up instead of going on to
// the next record.
int Reinsert(TableHandle* h, ColumnVector* row, const char* table) {
  int rc = tbInsert(h, row);
  if (rc == 0) return 0;
  af::TableFailure(__FILE__, __LINE__, rc, 102, table);
  return -1;
}

// Reads and removes a row in one call: `row` goes in with its key columns set and comes back with
// the deleted row's values. A missing row is no error; it returns 0 with *existed false, and the
// caller starts from zero.
int DeleteKeeping(TableHandle* h, ColumnVector* row, const char* table, bool* existed) {
  *existed = false;
  int rc = tbDelete(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  if (rc == 0) {
    *existed = true;
    return 0;
  }
  if (rc == TB_NOT_FOUND) return 0;
  if (rc == TB_LOG_FULL)
    outMsgf(130);
  else
    outMsgf(104, __FILE__, __LINE__, rc, table);
  return -1;
}

}  // namespace

// Creates the extension on first use and hangs it on the transaction, so later calls get the same
// one. Returns null for a null transaction or when storage runs out, and callers turn that into
// BF_NO_MEMORY.
afTxnDesc* AfGetTxnExtension(bfTxnDesc* bfTxn) {
  if (bfTxn == nullptr) return nullptr;
  if (bfTxn->afTxn == nullptr) {
    auto* x = static_cast<afTxnDesc*>(PK_ALLOC(sizeof(afTxnDesc)));
    if (x == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "afTxnDesc", static_cast<int>(sizeof(afTxnDesc)));
      return nullptr;
    }
    // Zeroing makes both change lists start out empty, which the searches and the free loops
    // depend on.
    std::memset(x, 0, sizeof *x);
    bfTxn->afTxn = x;
  }
  return bfTxn->afTxn;
}

// Drops the records that were not applied. Both list heads end up null, so a second call does
// nothing; the extension itself stays allocated.
void AfFreeChangeRecords(afTxnDesc* x) {
  if (x == nullptr) return;
  while (x->clusters != nullptr) {
    afCluster* next = x->clusters->next;
    PK_FREE(x->clusters);
    x->clusters = next;
  }
  while (x->distribs != nullptr) {
    afDistrib* next = x->distribs->next;
    PK_FREE(x->distribs);
    x->distribs = next;
  }
}

// Merges a change into the one record kept for each pool, server, ck1 and ck2; no table is touched
// until AfApplyClusterChanges. A caller may hand in the extension as `x`, or null to have it found
// through bfTxn.
int AfUpdateCluster(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2, int kind,
                    uint64_t physBytes, uint64_t logBytes, int32_t files, int32_t lastVolId, afTxnDesc* x) {
  if (x == nullptr) x = AfGetTxnExtension(bfTxn);
  if (x == nullptr) return BF_NO_MEMORY;
  afCluster* c = x->clusters;
  while (c != nullptr && !(c->poolId == poolId && c->srvId == srvId && c->ck1 == ck1 && c->ck2 == ck2)) c = c->next;
  if (c == nullptr) {
    c = static_cast<afCluster*>(PK_ALLOC(sizeof(afCluster)));
    if (c == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "afCluster", static_cast<int>(sizeof(afCluster)));
      return BF_NO_MEMORY;
    }
    std::memset(c, 0, sizeof *c);
    c->poolId = poolId;
    c->srvId = srvId;
    c->ck1 = ck1;
    c->ck2 = ck2;
    c->next = x->clusters;
    x->clusters = c;
  }
  // Increases and decreases are totalled apart, not netted. Adding 3 files and then removing 1
  // leaves filesIncr 3 and filesDecr 1. Every kind other than AF_CHANGE_INCREASE counts as a
  // decrease.
  if (kind == AF_CHANGE_INCREASE) {
    c->filesIncr += files;
    c->physIncr += physBytes;
    c->logIncr += logBytes;
  } else {
    c->filesDecr += files;
    c->physDecr += physBytes;
    c->logDecr += logBytes;
  }
  // Zero means that the caller names no volume, so an earlier value survives. Among several
  // nonzero values the latest wins.
  if (lastVolId != 0) c->lastVolId = lastVolId;
  return 0;
}

// Works like AfUpdateCluster, but the volume is part of the record's identity and just one byte
// total is kept for each direction. A cluster spread over two volumes thus gets two records.
int AfUpdateDistribution(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2, int32_t volId,
                         int kind, uint64_t bytes, afTxnDesc* x) {
  if (x == nullptr) x = AfGetTxnExtension(bfTxn);
  if (x == nullptr) return BF_NO_MEMORY;
  afDistrib* d = x->distribs;
  while (d != nullptr && !(d->volId == volId && d->poolId == poolId && d->srvId == srvId && d->ck1 == ck1 &&
                           d->ck2 == ck2))
    d = d->next;
  if (d == nullptr) {
    d = static_cast<afDistrib*>(PK_ALLOC(sizeof(afDistrib)));
    if (d == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "afDistrib", static_cast<int>(sizeof(afDistrib)));
      return BF_NO_MEMORY;
    }
    std::memset(d, 0, sizeof *d);
    d->volId = volId;
    d->poolId = poolId;
    d->srvId = srvId;
    d->ck1 = ck1;
    d->ck2 = ck2;
    d->next = x->distribs;
    x->distribs = d;
  }
  if (kind == AF_CHANGE_INCREASE)
    d->incr += bytes;
  else
    d->decr += bytes;
  return 0;
}

// Takes the records one at a time: lock, delete the old row, compute the new values, insert the
// new row, then unlink the record. On a failure it returns -1 with the current record and those
// behind it still on the list, where AfFreeChangeRecords can release them.
int AfApplyClusterChanges(tmTxnDesc* t, afTxnDesc* x) {
  if (x == nullptr || x->clusters == nullptr) return 0;
  TableHandle* h = nullptr;
  // The first cluster's locks travel with the open; the loop finds them held.
  const afCluster* first = x->clusters;
  if (AfLockClusterAndOpen(t, first->poolId, first->srvId, first->ck1, first->ck2, kAfClusters, &h) != 0) return -1;
  while (x->clusters != nullptr) {
    afCluster* c = x->clusters;
    // The pool is locked with intent before the cluster is locked exclusively. The exclusive lock
    // must cover both the delete and the insert, or a reader could find the row gone in between.
    if (AfLockPool(t, c->poolId, ixLock) != 0 || AfLockCluster(t, c->poolId, c->srvId, c->ck1, c->ck2, xLock) != 0)
      return -1;
    ColumnVector row[8] = {tbInt32Column(c->poolId), tbInt32Column(c->srvId), tbInt32Column(c->ck1),
                           tbInt32Column(c->ck2)};
    bool existed = false;
    if (DeleteKeeping(h, row, kAfClusters, &existed) != 0) return -1;
    int32_t files = existed ? tbIntColumn(row[4], 0) : 0;
    uint64_t phys = existed ? Get64(row[5]) : 0;
    bool hadLastVol = existed && row[6].type != TB_COL_NULL;
    int32_t lastVol = hadLastVol ? tbIntColumn(row[6], 0) : 0;
    // A null logical column stands for a logical occupancy equal to the physical one. A row with
    // 500 physical bytes and a null there starts at 500 logical bytes.
    uint64_t logical = existed ? (row[7].type == TB_COL_NULL ? phys : Get64(row[7])) : 0;
    // Increases go in before decreases so that a transaction doing both does not dip below zero.
    // With 2 files stored, 3 added and 4 removed, the count goes 2, 5, 1; the other order would
    // set off a recount.
    if (c->filesIncr > 0) {
      files += c->filesIncr;
      phys += c->physIncr;
      logical += c->logIncr;
    }
    if (c->filesDecr > 0) {
      char name[BF_POOL_NAME_SIZE + 16] = "";
      if (files < c->filesDecr) {
        if (PoolName(c->poolId, name) != 0) return -1;
        outMsgf(1283, name);
        TRACE(TR_AFTXN, "File count went negative for Pool %d, Ck1=%d, Ck2=%d - numFiles %d with decrNumFiles %d.\n",
              c->poolId, c->ck1, c->ck2, files, c->filesDecr);
        int32_t recount = 0;
        // The recount replaces the result and is not decremented again. If it fails, 1 is used,
        // which keeps the count positive so that the row is still written below.
        files = AfResetFileCount(c->poolId, c->srvId, c->ck1, c->ck2, &recount) == 0 ? recount : 1;
      } else {
        files -= c->filesDecr;
      }
      if (c->physDecr <= phys) {
        phys -= c->physDecr;
      } else {
        // An empty name means it has not been looked up yet for this record, so up to three
        // messages cost one lookup.
        if (name[0] == '\0' && PoolName(c->poolId, name) != 0) return -1;
        outMsgf(1278, name);
        TRACE(TR_AFTXN, "Occupancy went negative for Pool %d, Ck1=%d, Ck2=%d - Occupancy being reset.\n", c->poolId,
              c->ck1, c->ck2);
        uint64_t recount = 0;
        // When the recount fails, the fallback follows the file count settled above: 0 bytes for
        // no files, otherwise 1 byte so that the cluster does not look empty. The file count must
        // therefore be computed first.
        phys = AfResetOcc(c->poolId, c->srvId, c->ck1, c->ck2, &recount) == 0 ? recount : (files <= 0 ? 0 : 1);
      }
      if (c->logDecr <= logical) {
        logical -= c->logDecr;
      } else {
        if (name[0] == '\0' && PoolName(c->poolId, name) != 0) return -1;
        outMsgf(1282, name);
        TRACE(TR_AFTXN,
              "Logical occupancy went negative for Pool %d, Ck1=%d, Ck2=%d - Logical Occupancy being reset.\n",
              c->poolId, c->ck1, c->ck2);
        uint64_t recount = 0;
        logical =
            AfResetLogOcc(c->poolId, c->srvId, c->ck1, c->ck2, &recount) == 0 ? recount : (files <= 0 ? 0 : 1);
      }
    }
    // A cluster without files gets no row at all. AfPoolHasData and AfQryOccupancy rely on this,
    // reading a missing row as no data.
    if (files > 0) {
      ColumnVector out[8] = {tbInt32Column(c->poolId), tbInt32Column(c->srvId), tbInt32Column(c->ck1),
                             tbInt32Column(c->ck2),    tbInt32Column(files),    I64(phys)};
      // A volume named in this transaction replaces the stored one; without one, the old value is
      // carried over, since the delete has removed it from the table.
      if (c->lastVolId != 0)
        out[6] = tbInt32Column(c->lastVolId);
      else if (hadLastVol)
        out[6] = tbInt32Column(lastVol);
      out[7] = I64(logical);
      if (Reinsert(h, out, kAfClusters) != 0) return -1;
    }
    x->clusters = c->next;
    PK_FREE(c);
  }
  return 0;
}

// Follows the same delete, compute and insert cycle as the cluster changes, on rows keyed by
// volume, server, ck1 and ck2. The pool is stored as data in column 4, so it is absent from the
// delete key and supplied again on insert.
int AfApplyDistribChanges(tmTxnDesc* t, afTxnDesc* x) {
  if (x == nullptr || x->distribs == nullptr) return 0;
  TableHandle* h = nullptr;
  if (af::Open(t, kAfVolClusters, &h) != 0) return -1;
  while (x->distribs != nullptr) {
    afDistrib* d = x->distribs;
    if (AfLockPool(t, d->poolId, ixLock) != 0 || AfLockCluster(t, d->poolId, d->srvId, d->ck1, d->ck2, xLock) != 0)
      return -1;
    ColumnVector row[6] = {tbInt32Column(d->volId), tbInt32Column(d->srvId), tbInt32Column(d->ck1),
                           tbInt32Column(d->ck2)};
    bool existed = false;
    if (DeleteKeeping(h, row, kAfVolClusters, &existed) != 0) return -1;
    // The increase is added first. With 100 bytes stored, 50 added and 150 removed, the result is
    // exactly 0: no recount, and the row is not written back.
    uint64_t occ = (existed ? Get64(row[5]) : 0) + d->incr;
    if (d->decr <= occ) {
      occ -= d->decr;
    } else {
      char volName[4097] = "", poolName[BF_POOL_NAME_SIZE + 16] = "";
      int rc = bf::Neighbours().ssGetVolName(nullptr, d->volId, volName);
      if (rc != 0) {
        OUT_DIAG("Error %d obtaining name for volume %d.~", rc, d->volId);
        return -1;
      }
      if (PoolName(d->poolId, poolName) != 0) return -1;
      outMsgf(1279, volName);
      TRACE(TR_AFTXN,
            "Cluster occupancy went negative for Volid=%d, Ck1=%d, Ck2=%d, PoolId=%d - Occupancy being reset.\n",
            d->volId, d->ck1, d->ck2, d->poolId);
      uint64_t recount = 0;
      // A failed recount yields 1 byte, not 0, because a zero would drop the row and make the
      // volume look free of this cluster.
      occ = AfResetVolOcc(d->poolId, d->volId, d->srvId, d->ck1, d->ck2, &recount) == 0 ? recount : 1;
    }
    if (occ > 0) {
      ColumnVector out[6] = {tbInt32Column(d->volId), tbInt32Column(d->srvId), tbInt32Column(d->ck1),
                             tbInt32Column(d->ck2),   tbInt32Column(d->poolId), I64(occ)};
      if (Reinsert(h, out, kAfVolClusters) != 0) return -1;
    }
    x->distribs = d->next;
    PK_FREE(d);
  }
  return 0;
}

// --- Recounts ----------------------------------------------------------------

int AfResetOcc(int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2, uint64_t* bytes) {
  *bytes = 0;
  // The sum is kept locally and handed over only after a complete walk, so a failed recount leaves
  // *bytes at 0.
  uint64_t sum = 0;
  int rc = WalkCluster(poolId, srvId, ck1, ck2, [&](tmTxnDesc*, ColumnVector* row) {
    sum += Get64(row[6]);
    return 0;
  });
  if (rc == 0) *bytes = sum;
  return rc;
}

// Counts each copy at its stored size less the part of its aggregate that no longer holds live
// data. A copy of 1000 bytes whose aggregate has size 1000 and logical size 700 adds 1000 + 700 -
// 1000 = 700.
int AfResetLogOcc(int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2, uint64_t* bytes) {
  *bytes = 0;
  uint64_t sum = 0;
  int rc = WalkCluster(poolId, srvId, ck1, ck2, [&](tmTxnDesc* t, ColumnVector* row) {
    uint64_t size = Get64(row[6]), aggrSize = 0, logSize = 0;
    int arc = BfGetAggrAttributes(t, srvId, Get64(row[1]), 0, &aggrSize, &logSize, nullptr);
    // A bitfile without aggregate attributes has no such gap, so its full size counts.
    if (arc == BF_NOT_FOUND) {
      sum += size;
      return 0;
    }
    if (arc != 0) {
      OUT_DIAG("Error %d getting aggregate attributes.~", arc);
      return arc;
    }
    sum += size + logSize - aggrSize;
    return 0;
  });
  if (rc == 0) *bytes = sum;
  return rc;
}

int AfResetFileCount(int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2, int32_t* count) {
  *count = 0;
  int32_t n = 0;
  int rc = WalkCluster(poolId, srvId, ck1, ck2, [&](tmTxnDesc*, ColumnVector*) {
    ++n;
    return 0;
  });
  if (rc == 0) *count = n;
  return rc;
}

// Joins three tables: the segments on the volume give the bitfile ids, AF.Bitfiles tells which
// cluster each belongs to, and AF.Segments gives the length. Bitfiles that cannot be fetched, or
// that belong to another cluster, add nothing.
int AfResetVolOcc(int32_t poolId, int32_t volId, int32_t srvId, int32_t ck1, int32_t ck2, uint64_t* bytes) {
  *bytes = 0;
  tmTxnDesc* t = nullptr;
  int rc = RecountBegin(&t);
  if (rc != 0) return rc;
  TableHandle *vs = nullptr, *bitfiles = nullptr, *segments = nullptr;
  rc = ScanAll(t, kAfVolSegments, &vs, &volId);
  if (rc == 0 && (rc = tbOpen(t, kAfBitfiles, &bitfiles)) != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kAfBitfiles);
    rc = BF_INTERNAL;
  }
  if (rc == 0 && (rc = tbOpen(t, kAfSegments, &segments)) != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kAfSegments);
    rc = BF_INTERNAL;
  }
  uint64_t sum = 0;
  while (rc == 0) {
    ColumnVector row[7]{};
    int frc = tbFetchNext(vs, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (frc == TB_NOT_FOUND) break;
    if (frc != 0) {
      outMsgf(106, __FILE__, __LINE__, frc, kAfVolSegments);
      rc = BF_INTERNAL;
      break;
    }
    uint64_t bitfileId = Get64(row[5]);
    ColumnVector b[9] = {tbInt32Column(srvId), I64(bitfileId), tbInt32Column(poolId)};
    // The bitfile row gets a separate buffer because row[6], the segment number read through
    // af::RowBuffer(), is still needed for the segment key below.
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    if (tbFetch(bitfiles, b, buffer, sizeof buffer) != 0) continue;
    if (tbIntColumn(b[3], 0) != ck1 || tbIntColumn(b[4], 0) != ck2) continue;
    ColumnVector s[8] = {tbInt32Column(poolId), tbInt32Column(srvId), I64(bitfileId), row[6]};
    if (tbFetch(segments, s, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) continue;
    // Adds the length of this segment alone. A bitfile with 600 bytes here and 400 on another
    // volume contributes 600.
    sum += Get64(s[7]);
  }
  tmAbort(t);
  if (rc == 0) *bytes = sum;
  return rc;
}

// --- Logical occupancy of a shrunk aggregate -----------------------------------

int AfUpdateLogOcc(bfTxnDesc* bfTxn, int32_t srvId, uint64_t aggrId, uint64_t logDecr, int32_t files,
                   int noClusterChange) {
  // Visits every stored copy of the aggregate. For each one it records a logical decrease for the
  // copy's cluster and spreads the same amount over the volumes that hold its segments.
  if (AfGetTxnExtension(bfTxn) == nullptr) return BF_NO_MEMORY;
  tmTxnDesc* t = bfTxn->txn;
  TableHandle *bitfiles = nullptr, *segments = nullptr;
  int rc = af::Open(t, kAfBitfiles, &bitfiles);
  if (rc == 0) rc = af::Open(t, kAfSegments, &segments);
  if (rc != 0) return rc;
  // The key stops at server and aggregate id, leaving the pool open, so the scan meets the copies
  // in all pools.
  ColumnVector low[2] = {tbInt32Column(srvId), I64(aggrId)};
  ColumnVector high[2] = {tbInt32Column(srvId), I64(aggrId)};
  if (tbSearchBounds(bitfiles, low, 2, 0, high, 2, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAfBitfiles);
    return BF_NO_MEMORY;
  }
  bool found = false;
  for (;;) {
    ColumnVector row[9]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(bitfiles, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kAfBitfiles);
      return BF_INTERNAL;
    }
    found = true;
    int32_t poolId = tbIntColumn(row[2], 0), ck1 = tbIntColumn(row[3], 0), ck2 = tbIntColumn(row[4], 0);
    uint64_t size = Get64(row[6]);
    int32_t numSegs = tbIntColumn(row[7], 0);
    // Physical bytes are passed as 0 because the aggregate keeps its space when files leave it,
    // and volume 0 leaves the last volume unchanged. With noClusterChange set, the volumes alone
    // are adjusted.
    if (!noClusterChange &&
        AfUpdateCluster(bfTxn, poolId, srvId, ck1, ck2, AF_CHANGE_DECREASE, 0, logDecr, files, 0, nullptr) != 0)
      return BF_NO_MEMORY;
    for (int32_t seg = 0; seg < numSegs; ++seg) {
      ColumnVector s[8] = {tbInt32Column(poolId), tbInt32Column(srvId), I64(aggrId), tbInt32Column(seg)};
      if (tbFetch(segments, s, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) {
        OUT_DIAG("Row not found for bitfile aggregate %d.%d, segnum=%d.~", static_cast<int>(Hi(aggrId)),
                 static_cast<int>(Lo(aggrId)), seg);
        return BF_INTERNAL;
      }
      uint64_t length = Get64(s[7]);
      // Each volume bears a share in proportion to its segment. For a size of 1000 and logDecr
      // 100, segments of 600 and 400 bytes give 60 and 40. Multiplying before dividing keeps the
      // precision, and the 128-bit type lets an overflow be seen.
      unsigned __int128 product = static_cast<unsigned __int128>(length) * logDecr;
      // A product beyond 64 bits is refused, and a size of 0 must be caught here because it is the
      // divisor below.
      if (product >> 64 != 0 || size == 0) {
        OUT_DIAG("Invalid segment size (%d.%d) or logical occupancy adjustment (%d.%d) for aggregate %d.%d.~",
                 static_cast<int>(Hi(length)), static_cast<int>(Lo(length)), static_cast<int>(Hi(logDecr)),
                 static_cast<int>(Lo(logDecr)), static_cast<int>(Hi(aggrId)), static_cast<int>(Lo(aggrId)));
        return BF_INTERNAL;
      }
      // The division rounds down, so the shares can add up to slightly less than logDecr.
      uint64_t share = static_cast<uint64_t>(product) / size;
      HiLo64 amount{Lo(share), Hi(share)};
      int vrc = bf::Neighbours().asDecrementVolLogOcc(t, tbIntColumn(s[4], 0), amount);
      if (vrc == 263) return BF_NO_MEMORY;
      if (vrc != 0) return BF_INTERNAL;
    }
  }
  // An aggregate without a single stored copy is reported as BF_NOT_FOUND, not as success.
  return found ? 0 : BF_NOT_FOUND;
}
