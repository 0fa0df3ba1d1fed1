// The disk store's queries: a pool's status, a cluster's occupancy, whether
// a pool holds data, the contents of a disk volume, the primary copies for
// export, and the transfer statistics of SHOW TRANSFERSTATS
// (bitfile/README.md, "Disk store").
#include <cstdio>
#include <cstring>

#include "bitfile/df_int.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "table/tb.h"

using af::Get64;
using af::I64;

namespace {

bfVars* Bf() { return BfAnchor(); }
HiLo64 H(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }

}  // namespace

void DfQryPoolStatus(int32_t poolId, double* pctUtil, int32_t* migrating, double* mbMigrated, uint32_t* seconds,
                     double* pctLogical) {
  *pctUtil = 0;
  *migrating = 0;
  *mbMigrated = 0;
  *seconds = 0;
  *pctLogical = 100;
  dfPoolDesc* d = nullptr;
  if (DfGetPool(poolId, &d) != 0) return;
  bfVars* v = Bf();
  pkAcquireMutex(&v->mutex);
  if (d->capacity != 0) {
    double capacity = I64toMB(H(d->capacity)), occupancy = I64toMB(H(d->occupancy));
    double logical = I64toMB(H(d->logOccupancy));
    *pctUtil = d->occupancy >= d->capacity ? 100.0 : occupancy * 100.0 / capacity;
    *pctLogical = d->logOccupancy >= d->occupancy || d->occupancy == 0 ? 100.0 : logical * 100.0 / occupancy;
  }
  if (d->migInProgress > 0) {
    *migrating = 1;
    PkTime now{};
    pkGetTime(&now);
    *seconds = static_cast<uint32_t>(pkSubTime(&now, &d->migStart) / 1000);
  } else {
    *seconds = d->migElapsedMs / 1000;
  }
  *mbMigrated = I64toMB(H(d->migBytes));
  pkReleaseMutex(&v->mutex);
}

int DfQryOccupancy(tmTxnDesc* t, int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2, int32_t* files,
                   double* physicalMB, double* logicalMB) {
  *files = 0;
  *physicalMB = 0;
  *logicalMB = 0;
  if (DfLockPool(t, poolId, isLock) != 0) return BF_LOCK_REFUSED;
  if (DfLockCluster(t, poolId, srvId, ck1, ck2, sLock) != 0) {
    DfUnlockPool(t, poolId);
    return BF_LOCK_REFUSED;
  }
  TableHandle* h = nullptr;
  int rc = af::Open(t, kDfClusters, &h);
  if (rc == 0) {
    ColumnVector row[7] = {tbInt32Column(poolId), tbInt32Column(srvId), tbInt32Column(ck1), tbInt32Column(ck2)};
    int got = tbFetch(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (got == 0) {
      uint64_t physical = Get64(row[5]);
      *files = tbIntColumn(row[4], 0);
      *physicalMB = I64toMB(H(physical));
      *logicalMB = I64toMB(H(row[6].type == TB_COL_NULL ? physical : Get64(row[6])));
    } else if (got != TB_NOT_FOUND) {
      rc = af::TableFailure(__FILE__, __LINE__, got, 106, kDfClusters);
    }
  }
  DfUnlockCluster(t, poolId, srvId, ck1, ck2);
  DfUnlockPool(t, poolId);
  return rc;
}

int DfPoolHasData(tmTxnDesc* t, int32_t poolId, int* hasData) {
  *hasData = 0;
  if (DfLockPool(t, poolId, sLock) != 0) return BF_LOCK_REFUSED;
  TableHandle* h = nullptr;
  int rc = af::Open(t, kDfClusters, &h);
  if (rc == 0) {
    ColumnVector key[7] = {tbInt32Column(poolId), tbInt32Column(0)};
    if (tbSearchBounds(h, key, 2, 0, key, 2, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kDfClusters);
      rc = BF_INTERNAL;
    } else {
      ColumnVector row[7]{};
      if (tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) == 0) *hasData = 1;
    }
  }
  DfUnlockPool(t, poolId);
  return rc;
}

// ---------------------------------------------------------------------------
// Volume contents
// ---------------------------------------------------------------------------

int DfOpenQryContents(dfContentsQuery* q) {
  q->lastBitfile = 0;
  q->haveLast = 0;
  if (af::Open(q->txn, kDfBitfiles, &q->bitfiles) != 0 || af::Open(q->txn, kDfVolContents, &q->contents) != 0 ||
      af::Open(q->txn, kDfSegments, &q->segments) != 0)
    return BF_INTERNAL;
  ColumnVector key[7] = {tbInt32Column(q->volId)};
  if (tbSearchBounds(q->contents, key, 1, 0, key, 1, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kDfVolContents);
    return BF_INTERNAL;
  }
  return 0;
}

int DfGetNextContents(dfContentsQuery* q) {
  tmTxnDesc* t = q->txn;
  if (DfLockBfRoot(t, sLock) != 0) return BF_LOCK_REFUSED;
  auto done = [&](int rc) {
    DfUnlockBfRoot(t);
    return rc;
  };
  for (;;) {
    ColumnVector row[7]{};
    int got = q->direction == 1 ? tbFetchPrev(q->contents, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE)
                                : tbFetchNext(q->contents, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (got != 0) return done(BF_CONTENTS_END);
    int32_t poolId = tbIntColumn(row[3], 0), srvId = tbIntColumn(row[4], 0), segNo = tbIntColumn(row[6], 0);
    uint64_t bitfileId = Get64(row[5]);
    if (q->haveLast && bitfileId == q->lastBitfile) continue;
    // The bitfile is reported at its first segment on this volume in the
    // direction of the scan.
    ColumnVector sk[8] = {tbInt32Column(poolId), tbInt32Column(srvId), I64(bitfileId)};
    if (tbSearchBounds(q->segments, sk, 3, 0, sk, 3, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kDfSegments);
      return done(BF_INTERNAL);
    }
    int32_t firstHere = -1, numSegs = 0;
    for (;;) {
      ColumnVector s[8]{};
      if (tbFetchNext(q->segments, s, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) break;
      ++numSegs;
      if (tbIntColumn(s[4], 0) != q->volId) continue;
      int32_t n = tbIntColumn(s[3], 0);
      if (firstHere < 0 || (q->direction == 1 ? n > firstHere : n < firstHere)) firstHere = n;
    }
    if (firstHere != segNo) continue;
    ColumnVector b[11]{};
    int rc = df::FetchBitfileRow(q->bitfiles, srvId, bitfileId, poolId, b, q->buffer, sizeof q->buffer);
    if (rc == BF_NOT_FOUND) {
      OUT_DIAG("Missing row for bitfile %u.%u.~", af::Hi(bitfileId), af::Lo(bitfileId));
      return done(BF_INTERNAL);
    }
    if (rc != 0) return done(rc);
    q->serverId = srvId;
    q->bitfileId = bitfileId;
    q->ck1 = tbIntColumn(b[3], 0);
    q->ck2 = tbIntColumn(b[4], 0);
    q->bytesStored = Get64(b[7]);
    q->segment = segNo;
    q->numSegs = numSegs;
    q->lastRtrv = df::GetDate(b[10]);
    q->cached = tbIntColumn(b[5], 0) == DF_KIND_CACHED ? 1 : 0;
    q->damaged = 0;
    q->hasCopies = 0;
    if (q->damagedCheck && (rc = DfIsBitfileDamaged(t, srvId, bitfileId, poolId, &q->damaged)) != 0)
      return done(rc);
    if (q->copiesCheck && (rc = bfBitfileHasCopies(t, srvId, bitfileId, &q->hasCopies)) != 0) return done(rc);
    q->lastBitfile = bitfileId;
    q->haveLast = 1;
    return done(0);
  }
}

void DfCloseQryContents(dfContentsQuery* q) {
  q->bitfiles = q->contents = q->segments = nullptr;
}

// ---------------------------------------------------------------------------
// Export
// ---------------------------------------------------------------------------

int DfOpenQueryExportBitfiles(dfExportQuery* q) {
  if (af::Open(q->txn, kDfMigrBitfiles, &q->handle) != 0) return BF_INTERNAL;
  if (tbSearchBounds(q->handle, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kDfMigrBitfiles);
    return BF_INTERNAL;
  }
  return 0;
}

int DfGetNextExportBitfile(dfExportQuery* q) {
  if (DfLockBfRoot(q->txn, sLock) != 0) return BF_LOCK_REFUSED;
  ColumnVector row[5]{};
  int got = tbFetchNext(q->handle, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  DfUnlockBfRoot(q->txn);
  if (got != 0) return BF_CONTENTS_END;
  q->poolId = tbIntColumn(row[0], 0);
  q->serverId = tbIntColumn(row[1], 0);
  q->ck1 = tbIntColumn(row[2], 0);
  q->ck2 = tbIntColumn(row[3], 0);
  q->bitfileId = Get64(row[4]);
  q->zero = 0;
  return 0;
}

void DfCloseQueryExportBitfiles() {}

// ---------------------------------------------------------------------------
// SHOW TRANSFERSTATS
// ---------------------------------------------------------------------------

int DfShowTransferStats(OutputStream* out, int32_t poolId) {
  dfPoolDesc* d = nullptr;
  int rc = DfGetPool(poolId, &d);
  if (rc != 0) {
    OUT_DIAG("Error %d getting pool information.~", rc);
    return rc;
  }
  bfVars* v = Bf();
  pkAcquireMutex(&v->mutex);
  dfPoolDesc p = *d;
  pkReleaseMutex(&v->mutex);
  char date[DATE_TEXT_SIZE], time[DATE_TEXT_SIZE], bytes[32];
  auto averages = [&](uint32_t logical, uint32_t physical, uint64_t total) {
    outPrintf(out, "   Average logical files per physical file: %1.1f~",
              physical != 0 ? static_cast<double>(logical) / physical : 0.0);
    outPrintf(out, "   Average physical file size: %1.1f KB~",
              physical != 0 ? static_cast<double>(total / physical) / 1024.0 : 0.0);
  };
  if (p.migInProgress > 0) {
    outPrintf(out, "Migration currently in progress for pool %s.~~", p.name);
  } else if (p.migPhysFiles == 0) {
    outPrintf(out, "No migration information available for pool %s.~~", p.name);
  } else {
    outPrintf(out, "Statistics for last migration from pool %s~", p.name);
    outPrintf(out, "   Start date/time: %s %s~", FmtDate(p.migStartDate, date), FmtTime(p.migStartDate, time));
    outPrintf(out, "   Elapsed time: %u seconds~", p.migElapsedMs / 1000);
    outPrintf(out, "   Total wait time: %u seconds~", p.migWaitMs / 1000);
    outPrintf(out, "   Number of participating processes: %u~", p.migProcessCount);
    outPrintf(out, "   Total duration of all processes: %u seconds~", p.migProcessMs / 1000);
    outPrintf(out, "   Total physical files: %u~", p.migPhysFiles);
    outPrintf(out, "   Total logical files: %u~", p.migLogFiles);
    outPrintf(out, "   Total bytes: %s~", I64toCh(H(p.migBytes), bytes, 10));
    averages(p.migLogFiles, p.migPhysFiles, p.migBytes);
    outPrintf(out, "   Number of batch/file transactions ended: %u~", p.migTxnsEnded);
    outPrintf(out, "   Number of batch transactions aborted: %u~", p.migBatchAborted);
    outPrintf(out, "   Number of file transactions started: %u~", p.migFileTxnsStarted);
    outPrintf(out, "   Number of file transactions aborted: %u~~", p.migFileTxnsAborted);
  }
  if (p.bkPhysFiles == 0) {
    outPrintf(out, "No storage pool backup information available for %s.~~", p.name);
    return 0;
  }
  outPrintf(out, "Statistics for last storage pool backup of %s~", p.name);
  outPrintf(out, "   Target copy storage pool: %s~", p.bkTarget);
  outPrintf(out, "   Start date/time: %s %s~", FmtDate(p.bkStartDate, date), FmtTime(p.bkStartDate, time));
  outPrintf(out, "   Elapsed time: %u seconds~", p.bkElapsedMs / 1000);
  outPrintf(out, "   Total wait time: %u seconds~", p.bkWaitMs / 1000);
  outPrintf(out, "   Number of participating processes: %u~", p.bkProcessCount);
  outPrintf(out, "   Total duration of all processes: %u seconds~", p.bkProcessMs / 1000);
  outPrintf(out, "   Total physical files: %u~", p.bkPhysFiles);
  outPrintf(out, "   Total logical files: %u~", p.bkLogFiles);
  outPrintf(out, "   Total bytes: %s~", I64toCh(H(p.bkBytes), bytes, 10));
  averages(p.bkLogFiles, p.bkPhysFiles, p.bkBytes);
  outPrintf(out, "   Number of batch/file transactions ended: %u~", p.bkTxnsEnded);
  outPrintf(out, "   Number of batch transactions aborted: %u~~", p.bkBatchAborted);
  return 0;
}
