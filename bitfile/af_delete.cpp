// Deleting copies from sequential pools: every copy of a destroyed bitfile,
// one copy in one pool, the segments of a copy released through the storage
// services, and the catalogue-only deletions of a scan (bitfile/README.md,
// "Deletion").
#include <cstdio>
#include <cstring>
#include <vector>

#include "bitfile/af_int.h"
#include "bitfile/af_delete_int.h"
#include "bitfile/bf.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "storage/ss.h"
#include "table/tb.h"

using af::Get64;
using af::Hi;
using af::I64;
using af::Lo;

namespace {

uint64_t U(HiLo64 v) { return (static_cast<uint64_t>(v.hi) << 32) | v.lo; }

// The place of segment `n` of a copy, read from AF.Vol.Segments when its
// AF.Segments row is missing: 0 (the place stays 0 when none is found) or a
// failure.
int FindPlace(tmTxnDesc* t, int32_t poolId, int32_t srvId, uint64_t bitfileId, int32_t n, SegmentDesc* seg) {
  TableHandle* h = nullptr;
  if (af::Open(t, kAfVolSegments, &h) != 0) return BF_INTERNAL;
  if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAfVolSegments);
    return BF_NO_MEMORY;
  }
  for (;;) {
    ColumnVector row[7]{};
    int rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) {
      if (rc == TB_LOG_FULL) outMsgf(130);
      else outMsgf(106, __FILE__, __LINE__, rc, kAfVolSegments);
      return BF_INTERNAL;
    }
    if (tbIntColumn(row[3], 0) == poolId && tbIntColumn(row[4], 0) == srvId && Get64(row[5]) == bitfileId &&
        tbIntColumn(row[6], 0) == n) {
      seg->volId = tbIntColumn(row[0], 0);
      seg->start = tbIntColumn(row[1], 0);
      seg->offset = tbIntColumn(row[2], 0);
      return 0;
    }
  }
}

}  // namespace

int AfDeallocSegments(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, uint64_t bitfileId, int32_t ck1, int32_t ck2,
                      int32_t numSegs, int, double logSizeRatio) {
  tmTxnDesc* t = bfTxn->txn;
  afTxnDesc* x = AfGetTxnExtension(bfTxn);
  if (x == nullptr) return BF_NO_MEMORY;
  TableHandle *segs = nullptr, *vol = nullptr, *partial = nullptr;
  if (af::Open(t, kAfSegments, &segs) != 0 || af::Open(t, kAfVolSegments, &vol) != 0) return BF_INTERNAL;
  if (numSegs > 1 && af::Open(t, kAfVolPartial, &partial) != 0) return BF_INTERNAL;
  for (int32_t n = 0; n < numSegs; ++n) {
    ColumnVector row[8] = {tbInt32Column(poolId), tbInt32Column(srvId), I64(bitfileId), tbInt32Column(n)};
    int rc = tbDelete(segs, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    SegmentDesc seg{};
    if (rc == 0) {
      seg = SegmentDesc{tbIntColumn(row[4], 0), tbIntColumn(row[5], 0), tbIntColumn(row[6], 0),
                        HiLo64{row[7].value, row[7].high}};
    } else if (rc == TB_NOT_FOUND) {
      if ((rc = FindPlace(t, poolId, srvId, bitfileId, n, &seg)) != 0) return rc;
    } else {
      return bf::DeleteFailure(__FILE__, __LINE__, rc, kAfSegments);
    }
    uint64_t length = U(seg.size);
    uint64_t logical = length;
    if (logSizeRatio < 1.0)
      logical = static_cast<uint64_t>(static_cast<double>(static_cast<uint32_t>(length)) * logSizeRatio);
    rc = ssDealloc(t, poolId, &seg, HiLo64{static_cast<uint32_t>(logical), static_cast<uint32_t>(logical >> 32)});
    if (rc == SS_LOG_FULL) {
      outMsgf(130);
      return BF_LOG_FULL;
    }
    if (rc != 0 && rc != SS_SEG_NOT_FOUND) return BF_INTERNAL;
    ColumnVector place[7] = {tbInt32Column(seg.volId), tbInt32Column(seg.start), tbInt32Column(seg.offset)};
    rc = tbDelete(vol, place, nullptr, 0);
    if (rc != 0 && rc != TB_NOT_FOUND) return bf::DeleteFailure(__FILE__, __LINE__, rc, kAfVolSegments);
    if (partial != nullptr) {
      ColumnVector p[7] = {tbInt32Column(seg.volId), tbInt32Column(seg.start), tbInt32Column(seg.offset)};
      rc = tbDelete(partial, p, nullptr, 0);
      if (rc != 0 && rc != TB_NOT_FOUND) return bf::DeleteFailure(__FILE__, __LINE__, rc, kAfVolPartial);
    }
    if (seg.volId != 0 &&
        AfUpdateDistribution(bfTxn, poolId, srvId, ck1, ck2, seg.volId, AF_CHANGE_DECREASE, length, x) != 0)
      return BF_NO_MEMORY;
  }
  return 0;
}

int AfDeleteBitfileFromPool(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, uint64_t bitfileId, int,
                            int listAggregate) {
  afTxnDesc* x = AfGetTxnExtension(bfTxn);
  if (x == nullptr) return BF_NO_MEMORY;
  tmTxnDesc* t = bfTxn->txn;
  TableHandle* h = nullptr;
  if (af::Open(t, kAfBitfiles, &h) != 0) return BF_INTERNAL;
  ColumnVector row[9] = {tbInt32Column(srvId), I64(bitfileId), tbInt32Column(poolId)};
  int rc = tbDelete(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  if (rc == TB_NOT_FOUND) return BF_NOT_FOUND;
  if (rc != 0) return bf::DeleteFailure(__FILE__, __LINE__, rc, kAfBitfiles);
  int32_t ck1 = tbIntColumn(row[3], 0), ck2 = tbIntColumn(row[4], 0);
  uint64_t size = Get64(row[6]);
  int32_t numSegs = tbIntColumn(row[7], 0);
  if ((rc = AfSetBitfileUnDamaged(t, srvId, bitfileId, poolId)) != 0) return rc;
  uint64_t physical = 0, logical = 0;
  int32_t numFiles = 0;
  rc = BfGetAggrAttributes(t, srvId, bitfileId, sLock, &physical, &logical, &numFiles);
  const bool aggregate = rc == 0;
  uint64_t amount = size;
  double ratio = 1.0;
  int32_t files = 1;
  if (rc == 0) {
    amount = size + logical - physical;
    uint32_t lowSize = static_cast<uint32_t>(size);
    ratio = lowSize != 0 ? static_cast<double>(static_cast<uint32_t>(amount)) / lowSize : 1.0;
    files = numFiles;
  } else if (rc != 1) {
    OUT_DIAG("Error %d getting aggregate attributes.~", rc);
    return rc;
  }
  if (aggregate) {
    // The cluster's files and logical bytes move so that, whatever the
    // branch, it loses the aggregate's files, its physical bytes and its
    // logical bytes.
    if (size != 0 && physical >= size) {
      if (AfUpdateCluster(bfTxn, poolId, srvId, ck1, ck2, AF_CHANGE_INCREASE, 0, physical - logical, 1, 0, x) != 0 ||
          AfUpdateCluster(bfTxn, poolId, srvId, ck1, ck2, AF_CHANGE_DECREASE, 0, size, 1, 0, x) != 0)
        return BF_NO_MEMORY;
      amount = 0;
      ratio = 1.0;
    } else if (size == 0) {
      if (AfUpdateCluster(bfTxn, poolId, srvId, ck1, ck2, AF_CHANGE_INCREASE, 0, physical - logical, 1, 0, x) != 0)
        return BF_NO_MEMORY;
      files = numFiles + 1;
      amount = 0;
      ratio = 1.0;
    }
  }
  if (ratio > 1.0) {
    OUT_DIAG("Invalid logSizeRatio %f (logSize=%d.%d, size=%d.%d, aggrSize=%d.%d) for aggregate %d.%d.~", ratio,
             Hi(logical), Lo(logical), Hi(size), Lo(size), Hi(physical), Lo(physical), Hi(bitfileId), Lo(bitfileId));
    return BF_INTERNAL;
  }
  if (AfUpdateCluster(bfTxn, poolId, srvId, ck1, ck2, AF_CHANGE_DECREASE, size, amount, files, 0, x) != 0)
    return BF_NO_MEMORY;
  if ((rc = AfDeallocSegments(bfTxn, poolId, srvId, bitfileId, ck1, ck2, numSegs, 0, ratio)) != 0) return rc;
  if (aggregate && listAggregate && (rc = BfListDeletedAggregate(bfTxn, srvId, bitfileId)) != 0) return rc;
  return 0;
}

int AfDeleteBitfileCopy(bfTxnDesc* bfTxn, int32_t poolId, int32_t srvId, uint64_t bitfileId, int keepOptimization) {
  tmTxnDesc* t = bfTxn->txn;
  int rc;
  if (!keepOptimization && (rc = AfResetBackupOptimBitfileCopy(t, poolId, srvId, bitfileId)) != 0) return rc;
  if (BfLockAggregate(t, srvId, bitfileId, xLock) != 0 || AfLockBfRoot(t, ixLock) != 0 ||
      AfLockBitfile(t, srvId, bitfileId, xLock) != 0)
    return BF_LOCK_REFUSED;
  return AfDeleteBitfileFromPool(bfTxn, poolId, srvId, bitfileId, 0, 1);
}

int AfScanDeletePrimary(bfTxnDesc* bfTxn, int32_t srvId, uint64_t bitfileId) {
  tmTxnDesc* t = bfTxn->txn;
  TableHandle* h = nullptr;
  if (af::Open(t, kAfBitfiles, &h) != 0) return BF_INTERNAL;
  ColumnVector key[9] = {tbInt32Column(srvId), I64(bitfileId)};
  if (tbSearchBounds(h, key, 2, 0, key, 2, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAfBitfiles);
    return BF_NO_MEMORY;
  }
  ColumnVector row[9]{};
  if (tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) return BF_NOT_FOUND;
  int32_t poolId = tbIntColumn(row[2], 0);
  ColumnVector del[9] = {tbInt32Column(srvId), I64(bitfileId), tbInt32Column(poolId)};
  int rc = tbDelete(h, del, nullptr, 0);
  if (rc != 0) return bf::DeleteFailure(__FILE__, __LINE__, rc, kAfBitfiles);
  TableHandle* d = nullptr;
  if (af::Open(t, kAfDamaged, &d) != 0) return BF_INTERNAL;
  ColumnVector mark[3] = {tbInt32Column(srvId), I64(bitfileId), tbInt32Column(poolId)};
  rc = tbDelete(d, mark, nullptr, 0);
  if (rc != 0 && rc != TB_NOT_FOUND) return bf::DeleteFailure(__FILE__, __LINE__, rc, kAfDamaged);
  return AfClearDamagedFiles(t, srvId, bitfileId, poolId);
}

int AfScanDeleteSegments(tmTxnDesc* t, uint64_t bitfileId) {
  TableHandle *segs = nullptr, *vol = nullptr, *partial = nullptr;
  if (af::Open(t, kAfSegments, &segs) != 0 || af::Open(t, kAfVolSegments, &vol) != 0 ||
      af::Open(t, kAfVolPartial, &partial) != 0)
    return BF_INTERNAL;
  bool deleted = false;
  // Pool by pool and server by server: the first row of the rest of the
  // table names the next pair.
  ColumnVector low[8]{};
  int lowCount = 0;
  for (;;) {
    if (tbSearchBounds(segs, lowCount > 0 ? low : nullptr, lowCount, 1, nullptr, 0, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kAfSegments);
      return BF_NO_MEMORY;
    }
    ColumnVector first[8]{};
    if (tbFetchNext(segs, first, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) break;
    int32_t poolId = tbIntColumn(first[0], 0), srvId = tbIntColumn(first[1], 0);
    ColumnVector key[8] = {tbInt32Column(poolId), tbInt32Column(srvId), I64(bitfileId)};
    if (tbSearchBounds(segs, key, 3, 0, key, 3, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kAfSegments);
      return BF_NO_MEMORY;
    }
    std::vector<SegmentDesc> places;
    std::vector<int32_t> numbers;
    for (;;) {
      ColumnVector row[8]{};
      if (tbFetchNext(segs, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) break;
      places.push_back(SegmentDesc{tbIntColumn(row[4], 0), tbIntColumn(row[5], 0), tbIntColumn(row[6], 0), {}});
      numbers.push_back(tbIntColumn(row[3], 0));
    }
    for (size_t i = 0; i < places.size(); ++i) {
      ColumnVector row[8] = {tbInt32Column(poolId), tbInt32Column(srvId), I64(bitfileId), tbInt32Column(numbers[i])};
      int rc = tbDelete(segs, row, nullptr, 0);
      if (rc != 0 && rc != TB_NOT_FOUND) return bf::DeleteFailure(__FILE__, __LINE__, rc, kAfSegments);
      for (TableHandle* h : {vol, partial}) {
        ColumnVector p[7] = {tbInt32Column(places[i].volId), tbInt32Column(places[i].start),
                             tbInt32Column(places[i].offset)};
        rc = tbDelete(h, p, nullptr, 0);
        if (rc != 0 && rc != TB_NOT_FOUND)
          return bf::DeleteFailure(__FILE__, __LINE__, rc, h == vol ? kAfVolSegments : kAfVolPartial);
      }
      deleted = true;
    }
    // Past this pool and server.
    low[0] = tbInt32Column(poolId);
    low[1] = tbInt32Column(srvId);
    lowCount = 2;
  }
  return deleted ? 0 : BF_NOT_FOUND;
}

int AfDestroyAll(bfTxnDesc* bfTxn, int32_t srvId, uint64_t bitfileId, int catalogueOnly) {
  if (catalogueOnly) {
    int a = AfScanDeletePrimary(bfTxn, srvId, bitfileId);
    if (a > 1) {
      OUT_DIAG("Error from AfScanDeletePrimary bitfile (%d %d).~", Hi(bitfileId), Lo(bitfileId));
      return BF_INTERNAL;
    }
    int b = AfScanDeleteSegments(bfTxn->txn, bitfileId);
    if (b > 1) {
      OUT_DIAG("Error from AfScanDeleteSegment for bitfile (%d %d).~", Hi(bitfileId), Lo(bitfileId));
      return BF_INTERNAL;
    }
    return a == 1 && b == 1 ? BF_NOT_FOUND : 0;
  }
  if (AfGetTxnExtension(bfTxn) == nullptr) return BF_NO_MEMORY;
  tmTxnDesc* t = bfTxn->txn;
  if (AfLockBfRoot(t, ixLock) != 0 || AfLockBitfile(t, srvId, bitfileId, xLock) != 0) return BF_LOCK_REFUSED;
  TableHandle* h = nullptr;
  if (af::Open(t, kAfBitfiles, &h) != 0) return BF_INTERNAL;
  bool deleted = false;
  for (;;) {
    ColumnVector key[9] = {tbInt32Column(srvId), I64(bitfileId)};
    if (tbSearchBounds(h, key, 2, 0, key, 2, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kAfBitfiles);
      return BF_NO_MEMORY;
    }
    ColumnVector row[9]{};
    if (tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) break;
    int rc = AfDeleteBitfileFromPool(bfTxn, tbIntColumn(row[2], 0), srvId, bitfileId, 0, 0);
    if (rc != 0) return rc;
    deleted = true;
  }
  return deleted ? 0 : BF_NOT_FOUND;
}
