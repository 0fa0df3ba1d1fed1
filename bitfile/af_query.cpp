// The sequential store's queries: a pool's status, a cluster's occupancy,
// whether a pool or a volume holds data, the bitfiles on a volume in volume
// order, every segment for export, the clusters on every volume, a copy's
// logical attributes, whether a volume holds objects of an id range, and the
// transfer statistics of SHOW TRANSFERSTATS (bitfile/README.md, "Queries").
#include <cstdio>
#include <cstring>

#include "bitfile/af_int.h"
#include "bitfile/af_query_int.h"
#include "bitfile/bf.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "table/tb.h"

using af::Get64;
using af::I64;

namespace {

// Result of AfQryFileVolUsage when the scan of the volume ends without meeting the bitfile; 0
// means it was met.
constexpr int kNotOnVolume = 81;

// The anchor's mutex guards the pool descriptor fields that the status queries and the statistics
// read.
bfVars* Bf() { return BfAnchor(); }
// Splits a 64-bit value into halves, and U joins them again: 0x100000002 becomes hi 1 and lo 2.
HiLo64 H(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }
// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t U(HiLo64 v) { return (static_cast<uint64_t>(v.hi) << 32) | v.lo; }

// Bounds of a scan over the rows whose leading key columns are `key`.
int Bound(TableHandle* h, const char* table, ColumnVector* key, int count) {
  // One key serves as both low and high bound, which selects exactly the rows with that prefix. A
  // null key with count 0 selects the whole table.
  if (tbSearchBounds(h, key, count, 0, key, count, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, table);
    return BF_INTERNAL;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pool status, occupancy, data present
// ---------------------------------------------------------------------------

void AfQryPoolStatus(int32_t poolId, double* percent, int32_t* migrating, double* mbMigrated, uint32_t* seconds,
                     int32_t* reclaiming, char* name) {
  *percent = 0;
  *migrating = 0;
  *mbMigrated = 0;
  *seconds = 0;
  *reclaiming = 0;
  // The results are cleared before the pool is looked up, so an unknown pool reads as idle and
  // empty with no error code. `name` may be null.
  if (name != nullptr) name[0] = '\0';
  afPoolDesc* d = nullptr;
  if (AfGetPool(poolId, &d) != 0 || d == nullptr) return;
  bfVars* v = Bf();
  // Held for the whole block so that the figures belong to one moment and the status name matches
  // the flags.
  pkAcquireMutex(&v->mutex);
  // The percentage counts volumes, not bytes: 3 in use out of 8 usable gives 37.5. It is capped at
  // 100, and a pool with no usable volumes keeps the 0 set above.
  if (d->usableVols > 0)
    *percent = d->volsInUse >= d->usableVols ? 100.0
                                             : static_cast<double>(d->volsInUse) * 100.0 / d->usableVols;
  // While a migration runs, the seconds are the time since it started; otherwise they are the
  // recorded duration, converted from milliseconds. `migrating` tells the caller which one it got.
  if (d->migInProgress > 0) {
    *migrating = 1;
    // If the clock reads no later than the start, the elapsed time is 0; an unsigned difference
    // would otherwise come out huge.
    time_t now = pkNow();
    *seconds = now > d->migStart ? static_cast<uint32_t>(now - d->migStart) : 0;
    // The caller's buffer must hold 65 bytes, terminator included; a longer status name is cut.
    if (name != nullptr) std::snprintf(name, 65, "%s", d->statusName);
  } else {
    *seconds = static_cast<uint32_t>(d->migElapsedMs / 1000);
  }
  *mbMigrated = I64toMB(d->migBytes);
  if (d->reclaimInProgress > 0) {
    *reclaiming = 1;
    if (name != nullptr) std::snprintf(name, 65, "%s", d->statusName);
  }
  pkReleaseMutex(&v->mutex);
}

// An unknown pool gives 0, just like a pool that has no usable volumes.
int32_t AfUsableVols(int32_t poolId) {
  afPoolDesc* d = nullptr;
  if (AfGetPool(poolId, &d) != 0 || d == nullptr) return 0;
  bfVars* v = Bf();
  pkAcquireMutex(&v->mutex);
  int32_t usable = d->usableVols;
  pkReleaseMutex(&v->mutex);
  return usable;
}

// Reads one cluster row under an intent lock on the pool and a shared lock on the cluster. The
// shared lock conflicts with the exclusive one AfApplyClusterChanges holds, so the row is not
// missed between its delete and its insert.
int AfQryOccupancy(tmTxnDesc* t, int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2, int32_t* files,
                   double* physicalMB, double* logicalMB) {
  *files = 0;
  *physicalMB = 0;
  *logicalMB = 0;
  if (AfLockPool(t, poolId, isLock) != 0) return BF_LOCK_REFUSED;
  if (AfLockCluster(t, poolId, srvId, ck1, ck2, sLock) != 0) {
    // The pool lock is already held here and has to be given back before leaving.
    AfUnlockPool(t, poolId);
    return BF_LOCK_REFUSED;
  }
  TableHandle* h = nullptr;
  int rc = af::Open(t, kAfClusters, &h);
  if (rc == 0) {
    ColumnVector row[8] = {tbInt32Column(poolId), tbInt32Column(srvId), tbInt32Column(ck1), tbInt32Column(ck2)};
    int got = tbFetch(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    // A missing row is a valid answer: it leaves the three zeros in place and returns 0, because a
    // cluster without files has no row.
    if (got == 0) {
      *files = tbIntColumn(row[4], 0);
      uint64_t physical = Get64(row[5]);
      // A null logical column is read as equal to the physical occupancy, the same rule that the
      // prepare step applies.
      uint64_t logical = row[7].type == TB_COL_NULL ? physical : Get64(row[7]);
      *physicalMB = I64toMB(H(physical));
      *logicalMB = I64toMB(H(logical));
    } else if (got != TB_NOT_FOUND) {
      outMsgf(101, __FILE__, __LINE__, got, kAfClusters);
      rc = BF_INTERNAL;
    }
  }
  AfUnlockCluster(t, poolId, srvId, ck1, ck2);
  AfUnlockPool(t, poolId);
  return rc;
}

int AfPoolHasData(tmTxnDesc* t, int32_t poolId, int* hasData) {
  *hasData = 0;
  // The shared lock covers the whole pool and conflicts with the intent lock taken by cluster
  // changes, so the answer does not fall into the middle of one.
  if (AfLockPool(t, poolId, sLock) != 0) return BF_LOCK_REFUSED;
  TableHandle* h = nullptr;
  int rc = af::Open(t, kAfClusters, &h);
  if (rc == 0) {
    // The key fixes the server id at 0 besides the pool, so clusters of other server ids are not
    // looked at.
    ColumnVector key[8] = {tbInt32Column(poolId), tbInt32Column(0)};
    rc = Bound(h, kAfClusters, key, 2);
    if (rc == 0) {
      // One row settles the question, since a cluster row exists only while its file count is
      // above zero.
      ColumnVector row[8]{};
      *hasData = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) == 0 ? 1 : 0;
    }
  }
  AfUnlockPool(t, poolId);
  return rc;
}

// ---------------------------------------------------------------------------
// Volume contents
// ---------------------------------------------------------------------------

int AfOpenQryContents(afContentsQuery* q) {
  // No bitfile has been reported yet, so the first segment cannot be taken for a repeat. The
  // caller must have set the transaction and the volume, which are used just below.
  q->lastBitfile = 0;
  q->haveLast = 0;
  if (af::Open(q->txn, kAfBitfiles, &q->bitfiles) != 0 || af::Open(q->txn, kAfVolSegments, &q->segments) != 0)
    return BF_INTERNAL;
  ColumnVector key[7] = {tbInt32Column(q->volId)};
  return Bound(q->segments, kAfVolSegments, key, 1);
}

// Steps through the volume's segments until one belongs to a bitfile other than the last reported,
// then fills the query from that segment and its bitfile row. The root lock is taken anew on each
// call and is not kept between calls.
int AfGetNextContents(afContentsQuery* q) {
  tmTxnDesc* t = q->txn;
  if (AfLockBfRoot(t, sLock) != 0) return BF_LOCK_REFUSED;
  // Each exit after the lock goes through this helper, which releases the root and passes the code
  // on unchanged.
  auto done = [&](int rc) {
    AfUnlockBfRoot(t);
    return rc;
  };
  for (;;) {
    ColumnVector row[7]{};
    // A nonzero direction walks the volume from its end. The segment and start reported are then
    // those of the last segment in a run, not the first.
    int got = q->direction != 0 ? tbFetchPrev(q->segments, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE)
                                : tbFetchNext(q->segments, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (got != 0) return done(BF_CONTENTS_END);
    uint64_t bitfileId = Get64(row[5]);
    // A bitfile is reported once for each run of its consecutive segments.
    if (q->haveLast && bitfileId == q->lastBitfile) continue;
    int32_t srvId = tbIntColumn(row[4], 0), poolId = tbIntColumn(row[3], 0);
    ColumnVector b[9] = {tbInt32Column(srvId), I64(bitfileId), tbInt32Column(poolId)};
    // The bitfile row goes into the query's own buffer, because `row`, read through
    // af::RowBuffer(), still supplies the segment number and the start below.
    int rc = tbFetch(q->bitfiles, b, q->buffer, sizeof q->buffer);
    // The root stays locked from the segment read to this one, so a segment without its bitfile
    // row is treated as an inconsistency and not as a recent delete.
    if (rc == TB_NOT_FOUND) {
      OUT_DIAG("Missing row for bitfile %u.%u.~", af::Hi(bitfileId), af::Lo(bitfileId));
      return done(BF_INTERNAL);
    }
    if (rc != 0) {
      outMsgf(101, __FILE__, __LINE__, rc, kAfBitfiles);
      return done(BF_INTERNAL);
    }
    q->serverId = srvId;
    q->bitfileId = bitfileId;
    q->segment = tbIntColumn(row[6], 0);
    q->start = tbIntColumn(row[1], 0);
    q->ck1 = tbIntColumn(b[3], 0);
    q->ck2 = tbIntColumn(b[4], 0);
    q->size = Get64(b[6]);
    q->numSegs = tbIntColumn(b[7], 0);
    std::memset(&q->insertDate, 0, sizeof q->insertDate);
    // The date is decoded only if the column is a string long enough for a packed date; otherwise
    // it stays all zero.
    if (b[8].type == TB_COL_STRING && b[8].value >= PACKED_DATE_LENGTH && b[8].pointer != nullptr)
      q->insertDate = DateFromBytes(static_cast<const unsigned char*>(b[8].pointer));
    q->zero = 0;
    q->damaged = 0;
    q->hasCopies = 0;
    // Both lookups are made on request only. If one fails, the call ends before the bitfile is
    // noted as the last one reported.
    if (q->damagedCheck && (rc = AfIsBitfileDamaged(t, srvId, bitfileId, poolId, &q->damaged)) != 0)
      return done(rc);
    if (q->copiesCheck && (rc = bfBitfileHasCopies(t, srvId, bitfileId, &q->hasCopies)) != 0) return done(rc);
    q->lastBitfile = bitfileId;
    q->haveLast = 1;
    return done(0);
  }
}

// Repositions the open query on its volume. The low bound carries `start` while the high bound is
// the volume alone, so the range runs from that start to the volume's last segment.
int AfResetNextContents(afContentsQuery* q, int32_t start) {
  ColumnVector low[7] = {tbInt32Column(q->volId), tbInt32Column(start)};
  ColumnVector high[7] = {tbInt32Column(q->volId)};
  if (tbSearchBounds(q->segments, low, 2, 0, high, 1, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAfVolSegments);
    return BF_INTERNAL;
  }
  // Without this, a bitfile found at the new position would be skipped if it was also the last one
  // reported.
  q->haveLast = 0;
  return 0;
}

// Only the handles are forgotten, so the query has to be opened again before it can fetch.
void AfCloseQryContents(afContentsQuery* q) { q->bitfiles = q->segments = nullptr; }

// ---------------------------------------------------------------------------
// Export, volume usage
// ---------------------------------------------------------------------------

int AfOpenQueryExportBitfiles(afExportQuery* q) {
  if (af::Open(q->txn, kAfVolSegments, &q->segments) != 0 || af::Open(q->txn, kAfBitfiles, &q->bitfiles) != 0)
    return BF_INTERNAL;
  // An unbounded scan takes in the segments of all volumes.
  return Bound(q->segments, kAfVolSegments, nullptr, 0);
}

// Reports one result for each segment, so a bitfile with three segments comes back three times,
// unlike in the contents query. Locks are taken and released inside the call, leaving none held
// while the caller works.
int AfGetNextExportBitfile(afExportQuery* q) {
  tmTxnDesc* t = q->txn;
  for (;;) {
    if (AfLockBfRoot(t, sLock) != 0) return BF_LOCK_REFUSED;
    ColumnVector row[7]{};
    int got = tbFetchNext(q->segments, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    // The root lock protects just the segment read. It is then exchanged for an intent lock plus a
    // shared lock on the one bitfile, which lets work on other bitfiles go on.
    AfUnlockBfRoot(t);
    if (got != 0) return BF_CONTENTS_END;
    int32_t srvId = tbIntColumn(row[4], 0), poolId = tbIntColumn(row[3], 0);
    uint64_t bitfileId = Get64(row[5]);
    if (AfLockBfRoot(t, isLock) != 0) return BF_LOCK_REFUSED;
    if (AfLockBitfile(t, srvId, bitfileId, sLock) != 0) {
      AfUnlockBfRoot(t);
      return BF_LOCK_REFUSED;
    }
    ColumnVector b[9] = {tbInt32Column(srvId), I64(bitfileId), tbInt32Column(poolId)};
    int rc = tbFetch(q->bitfiles, b, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    AfUnlockBitfile(t, srvId, bitfileId);
    AfUnlockBfRoot(t);
    // The bitfile can be deleted between the two locked reads, so a missing row here means moving
    // on to the next segment, not an error.
    if (rc == TB_NOT_FOUND) continue;
    if (rc != 0) {
      OUT_DIAG("Error %d fetching row for bitfile %u.%u.~", rc, af::Hi(bitfileId), af::Lo(bitfileId));
      return BF_INTERNAL;
    }
    q->serverId = srvId;
    q->volId = tbIntColumn(row[0], 0);
    q->bitfileId = bitfileId;
    q->poolId = poolId;
    q->segment = tbIntColumn(row[6], 0);
    q->ck1 = tbIntColumn(b[3], 0);
    q->ck2 = tbIntColumn(b[4], 0);
    return 0;
  }
}

// No lock outlives a fetch call, so there is none to release here.
void AfCloseQueryExportBitfiles(afExportQuery*) {}

int AfOpenQryVolUsage(tmTxnDesc* t, afVolUsageQuery* q) {
  if (af::Open(t, kAfVolClusters, &q->handle) != 0) return BF_INTERNAL;
  return Bound(q->handle, kAfVolClusters, nullptr, 0);
}

// Returns 1 with the query filled, or 0 once no row is fetched; this is not an error code. Each
// row is one cluster on one volume, so the same volume id can come up repeatedly.
int AfGetNextVolUsage(afVolUsageQuery* q) {
  ColumnVector row[6]{};
  if (tbFetchNext(q->handle, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) return 0;
  q->volId = tbIntColumn(row[0], 0);
  q->serverId = tbIntColumn(row[1], 0);
  q->ck1 = tbIntColumn(row[2], 0);
  q->ck2 = tbIntColumn(row[3], 0);
  q->poolId = tbIntColumn(row[4], 0);
  return 1;
}

void AfCloseQryVolUsage(afVolUsageQuery*) {}

// Reads the volume's segments one after another, because the bitfile id is not in the leading part
// of the key. It stops at the first match, and a miss costs a pass over the whole volume.
int AfQryFileVolUsage(tmTxnDesc* t, int32_t volId, uint64_t bitfileId) {
  TableHandle* h = nullptr;
  if (af::Open(t, kAfVolSegments, &h) != 0) return BF_INTERNAL;
  ColumnVector key[7] = {tbInt32Column(volId)};
  if (Bound(h, kAfVolSegments, key, 1) != 0) return BF_INTERNAL;
  for (;;) {
    ColumnVector row[7]{};
    if (tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) return kNotOnVolume;
    if (Get64(row[5]) == bitfileId) return 0;
  }
}

int AfVolHasNodeData(tmTxnDesc* t, int32_t volId, int32_t ck1, int32_t ck2, int* hasData) {
  *hasData = 0;
  TableHandle* h = nullptr;
  if (af::Open(t, kAfVolClusters, &h) != 0) return BF_INTERNAL;
  // These four columns are the full key, so a single fetch answers. The server id is fixed at 0.
  // The row's presence is enough, since rows with zero occupancy are not written back at prepare.
  ColumnVector row[6] = {tbInt32Column(volId), tbInt32Column(0), tbInt32Column(ck1), tbInt32Column(ck2)};
  int rc = tbFetch(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  if (rc == 0) *hasData = 1;
  else if (rc != TB_NOT_FOUND) {
    outMsgf(101, __FILE__, __LINE__, rc, kAfVolClusters);
    return BF_INTERNAL;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Logical attributes, object ranges
// ---------------------------------------------------------------------------

int AfGetLogicalAttr(tmTxnDesc* t, int32_t srvId, uint64_t objId, uint64_t* size, int32_t* dataFormat,
                     uint32_t* allDamaged) {
  // Each output may be null. These defaults remain if the call fails early, so until a copy has
  // been examined the object counts as fully damaged.
  if (size != nullptr) *size = 0;
  if (dataFormat != nullptr) *dataFormat = 199;
  if (allDamaged != nullptr) *allDamaged = 1;
  TableHandle *bitfiles = nullptr, *damaged = nullptr;
  if (af::Open(t, kAfBitfiles, &bitfiles) != 0 || af::Open(t, kAfDamaged, &damaged) != 0) return BF_INTERNAL;
  if (AfLockBfRoot(t, isLock) != 0 || AfLockBitfile(t, srvId, objId, sLock) != 0) {
    int code = BF_LOCK_REFUSED;
    OUT_DIAG("%s: Failure locking Bitfile Information: %d~", "AfGetLogicalAttr", code);
    AfUnlockBfRoot(t);
    return code;
  }
  // Leaving the pool out of the key makes the scan cover every copy of the object.
  ColumnVector key[9] = {tbInt32Column(srvId), I64(objId)};
  if (tbSearchBounds(bitfiles, key, 2, 0, key, 2, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAfBitfiles);
    AfUnlockBitfile(t, srvId, objId);
    AfUnlockBfRoot(t);
    return BF_NO_MEMORY;
  }
  bool exists = false, undamaged = false;
  for (;;) {
    ColumnVector row[9]{};
    if (tbFetchNext(bitfiles, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) break;
    // Size and format come from the first copy met; later copies matter only for the damage test.
    if (!exists) {
      if (size != nullptr) *size = Get64(row[6]);
      if (dataFormat != nullptr) *dataFormat = tbIntColumn(row[5], 0);
      exists = true;
    }
    ColumnVector d[3] = {tbInt32Column(srvId), I64(objId), tbInt32Column(tbIntColumn(row[2], 0))};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    // A copy with no row in the damaged table is intact, and one such copy is enough. With three
    // copies, two of them listed as damaged, allDamaged comes out 0.
    if (tbFetch(damaged, d, buffer, sizeof buffer) != 0) undamaged = true;
  }
  AfUnlockBitfile(t, srvId, objId);
  AfUnlockBfRoot(t);
  // An object with no copies is not a damaged one, so the pessimistic defaults are replaced by
  // zeros before BF_NOT_FOUND is returned.
  if (!exists) {
    if (dataFormat != nullptr) *dataFormat = 0;
    if (allDamaged != nullptr) *allDamaged = 0;
    return BF_NOT_FOUND;
  }
  if (allDamaged != nullptr) *allDamaged = undamaged ? 0 : 1;
  return 0;
}

// Runs in a transaction of its own and walks the volume's segments from the end backwards,
// stopping at the first object whose id lies in the range, both limits included.
int AfVolCheckObjRange(int32_t volId, uint64_t lowId, uint64_t highId, int* found) {
  *found = 0;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning a transaction.~");
    return BF_INTERNAL;
  }
  // Closes the transaction on every exit after the begin. A failed end turns a success into
  // BF_INTERNAL but does not hide an earlier error.
  auto end = [&](int rc) {
    if (tmEnd(t) != 0 && rc == 0) rc = BF_INTERNAL;
    return rc;
  };
  TableHandle* h = nullptr;
  if (af::Open(t, kAfVolSegments, &h) != 0) return end(BF_INTERNAL);
  ColumnVector key[7] = {tbInt32Column(volId)};
  if (Bound(h, kAfVolSegments, key, 1) != 0) return end(BF_INTERNAL);
  if (AfLockBfRoot(t, sLock) != 0) return end(BF_LOCK_REFUSED);
  int rc = 0;
  TableHandle* members = nullptr;
  while (*found == 0) {
    ColumnVector row[7]{};
    if (tbFetchPrev(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) break;
    uint64_t bitfileId = Get64(row[5]);
    // Ids below the range are dropped without a further lookup. Ids above it are not, because a
    // member's id may still lie inside.
    if (bitfileId < lowId) continue;
    uint64_t member = 0;
    int got = bfGetOneSubBfId(t, &members, tbIntColumn(row[4], 0), bitfileId, &member);
    // With 1 the bitfile's own id decides, with 0 the id of the member handed back. For the range
    // 100 to 200, a bitfile 150 with result 1 matches, and so does a bitfile 250 with result 0 and
    // member 180. Other results are errors and end the walk.
    if (got == 1) {
      if (bitfileId <= highId) *found = 1;
    } else if (got == 0) {
      if (member >= lowId && member <= highId) *found = 1;
    } else {
      rc = got;
      break;
    }
  }
  AfUnlockBfRoot(t);
  return end(rc);
}

// ---------------------------------------------------------------------------
// SHOW TRANSFERSTATS
// ---------------------------------------------------------------------------

int AfShowTransferStats(OutputStream* out, int32_t poolId) {
  afPoolDesc* d = nullptr;
  int rc = AfGetPool(poolId, &d);
  if (rc != 0 || d == nullptr) {
    OUT_DIAG("Error %d getting pool information.~", rc);
    return rc != 0 ? rc : BF_INTERNAL;
  }
  bfVars* v = Bf();
  // The name and the three run records are copied under the mutex and printed after its release,
  // so slow output does not hold up those who update them.
  pkAcquireMutex(&v->mutex);
  char name[BF_POOL_NAME_SIZE];
  std::memcpy(name, d->name, sizeof name);
  afRunStats mig = d->lastMig, bk = d->lastBackup, rec = d->lastReclaim;
  pkReleaseMutex(&v->mutex);
  char date[DATE_TEXT_SIZE], time[DATE_TEXT_SIZE], bytes[32];
  // Average size in KB, divided first in whole bytes: 10000 bytes in 3 files give 3333, shown as
  // 3.3. No files gives 0.0 and avoids a division by zero.
  auto perFile = [](uint64_t total, int32_t files) {
    return files != 0 ? static_cast<double>(static_cast<uint32_t>(total / static_cast<uint32_t>(files))) / 1024.0
                      : 0.0;
  };
  auto ratio = [](int32_t a, int32_t b) { return b != 0 ? static_cast<double>(a) / b : 0.0; };
  auto header = [&](const afRunStats& s) {
    outPrintf(out, "   Start date/time: %s %s~", FmtDate(s.startDate, date), FmtTime(s.startDate, time));
    outPrintf(out, "   Elapsed time: %u seconds~", static_cast<uint32_t>(s.elapsedMs / 1000));
    outPrintf(out, "   Total wait time: %u seconds~", static_cast<uint32_t>(s.waitMs / 1000));
  };
  // A doubled ~ ends a section, so it sits on whichever line is printed last: the batch aborts
  // when the file transaction lines are left out, otherwise the file aborts.
  auto txns = [&](const afRunStats& s, bool fileTxns) {
    outPrintf(out, "   Number of batch/file transactions ended: %u~", static_cast<uint32_t>(s.txns));
    outPrintf(out, fileTxns ? "   Number of batch transactions aborted: %u~" : "   Number of batch transactions aborted: %u~~",
              static_cast<uint32_t>(s.batchAborted));
    if (!fileTxns) return;
    outPrintf(out, "   Number of file transactions started: %u~", static_cast<uint32_t>(s.fileTxnsStarted));
    outPrintf(out, "   Number of file transactions aborted: %u~~", static_cast<uint32_t>(s.fileTxnsAborted));
  };
  // A positive physical file count is the sign that a run has been recorded; otherwise a single
  // line says there is nothing to show.
  if (mig.physFiles > 0) {
    outPrintf(out, "Statistics for last migration from pool %s~", name);
    outPrintf(out, "   Volume migrated: %s~", mig.name);
    header(mig);
    outPrintf(out, "   Total physical files: %u~", static_cast<uint32_t>(mig.physFiles));
    outPrintf(out, "   Total logical files: %u~", static_cast<uint32_t>(mig.logFiles));
    outPrintf(out, "   Total bytes: %s~", I64toCh(mig.bytes, bytes, 10));
    outPrintf(out, "   Average logical files per physical file: %1.1f~", ratio(mig.logFiles, mig.physFiles));
    outPrintf(out, "   Average physical file size: %1.1f KB~", perFile(U(mig.bytes), mig.physFiles));
    txns(mig, true);
  } else {
    outPrintf(out, "No migration information available for pool %s.~~", name);
  }
  if (bk.physFiles > 0) {
    outPrintf(out, "Statistics for last storage pool backup of %s~", name);
    outPrintf(out, "   Target copy storage pool: %s~", bk.name);
    header(bk);
    outPrintf(out, "   Number of participating processes: %u~", static_cast<uint32_t>(bk.processes));
    outPrintf(out, "   Total duration of all processes: %u seconds~", static_cast<uint32_t>(bk.processMs / 1000));
    outPrintf(out, "   Total physical files: %u~", static_cast<uint32_t>(bk.physFiles));
    outPrintf(out, "   Total logical files: %u~", static_cast<uint32_t>(bk.logFiles));
    outPrintf(out, "   Total bytes: %s~", I64toCh(bk.bytes, bytes, 10));
    outPrintf(out, "   Average logical files per physical file: %1.1f~", ratio(bk.logFiles, bk.physFiles));
    outPrintf(out, "   Average physical file size: %1.1f KB~", perFile(U(bk.bytes), bk.physFiles));
    txns(bk, false);
  } else {
    outPrintf(out, "No storage pool backup information available for %s.~~", name);
  }
  // Reclamation is the last section, so an empty record can end the command here.
  if (rec.physFiles <= 0) {
    outPrintf(out, "No reclamation information available for pool %s.~~", name);
    return 0;
  }
  // The total already contains the bytes of the reconstructed files as they were before
  // reconstruction, so copied figures are found by subtraction. With 10 physical files, 4 of them
  // reconstructed, 6 were copied.
  uint64_t total = U(rec.bytes), pre = U(rec.reconBytes);
  int32_t copiedPhys = rec.physFiles - rec.reconCount;
  outPrintf(out, "Statistics for last reclamation from pool %s~", name);
  outPrintf(out, "   Volume reclaimed: %s~", rec.name);
  header(rec);
  outPrintf(out, "   Total physical files: %u~", static_cast<uint32_t>(rec.physFiles));
  outPrintf(out, "      Copied physical files: %u~", static_cast<uint32_t>(copiedPhys));
  outPrintf(out, "      Reconstructed physical files: %u~", static_cast<uint32_t>(rec.reconCount));
  outPrintf(out, "   Total logical files: %u~", static_cast<uint32_t>(rec.logFiles));
  outPrintf(out, "      Copied logical files: %u~", static_cast<uint32_t>(rec.logFiles - rec.reconLogFiles));
  outPrintf(out, "      Reconstructed logical files: %u~", static_cast<uint32_t>(rec.reconLogFiles));
  outPrintf(out, "   Total bytes (copied and pre-reconstruction): %s~", I64toCh(rec.bytes, bytes, 10));
  // If files were reconstructed but no bytes are recorded for them, the split would credit the
  // whole total to the copied files, so it is left out. With nothing reconstructed, a zero is
  // correct and the split is shown.
  const bool breakdown = !(rec.reconCount > 0 && pre == 0);
  if (breakdown) {
    outPrintf(out, "      Bytes for copied files: %s~", I64toCh(H(total - pre), bytes, 10));
    outPrintf(out, "      Bytes for pre-reconstruction files: %s~", I64toCh(H(pre), bytes, 10));
    outPrintf(out, "      Bytes for post-reconstruction files: %s~", I64toCh(rec.postReconBytes, bytes, 10));
  }
  outPrintf(out, "   Average logical files per physical file: %1.1f~", ratio(rec.logFiles, rec.physFiles));
  outPrintf(out, "   Average size of copied and pre-reconstruction physical files: %1.1f KB~",
            perFile(total, rec.physFiles));
  if (breakdown) {
    // Each average appears only if its group has files, so no line reports an average of 0.0 for
    // an empty group.
    if (copiedPhys > 0)
      outPrintf(out, "      Average size of copied physical files: %1.1f KB~", perFile(total - pre, copiedPhys));
    if (rec.reconCount > 0) {
      outPrintf(out, "      Average size of pre-reconstruction physical files: %1.1f KB~",
                perFile(pre, rec.reconCount));
      outPrintf(out, "      Average size of post-reconstruction physical files: %1.1f KB~",
                perFile(U(rec.postReconBytes), rec.reconCount));
    }
  }
  // The region figures do not depend on the byte split, so they are printed even when the
  // breakdown was left out.
  if (rec.reconCount > 0) {
    outPrintf(out, "   Total reconstruction regions: %u~", static_cast<uint32_t>(rec.reconRegions));
    outPrintf(out, "   Average reconstruction regions per physical file: %1.1f~",
              ratio(rec.reconRegions, rec.reconCount));
  }
  txns(rec, true);
  return 0;
}
