// The sequential store's copies: which pools hold a bitfile, the damaged
// marks of AF.Damaged (the damaged files of a marked aggregate copy are in
// bitfile/af_damaged_files.cpp), segment look-ups by place and the volumes
// that the copies spanning a volume occupy (bitfile/README.md).
#include <cstring>

#include "bitfile/af_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "table/tb.h"
#include "table/tb_reused.h"


using af::Get64;
using af::I64;

namespace {

// AF.Bitfiles row (server id, bitfile id, pool id): 0 found, 2 not, or the
// table code.
int FetchBitfileRow(TableHandle* h, int32_t srvId, uint64_t bitfileId, int32_t poolId, ColumnVector* row) {
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  // These three columns are the key the fetch looks up, so they are filled first. The buffer ends
  // with this call, so a caller may use just the result code or plain values such as the integer
  // in row[7].
  row[0] = tbInt32Column(srvId);
  row[1] = I64(bitfileId);
  row[2] = tbInt32Column(poolId);
  return tbFetch(h, row, buffer, sizeof buffer);
}

}  // namespace

// A return of 0 means the question was answered, whichever way; on a nonzero return *exists stays
// 0 and says nothing. The root intent lock comes before the bitfile's lock and is given back after
// it, also when the second lock is refused.
int AfExistsBitfileInPool(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, int32_t poolId, int* exists) {
  *exists = 0;
  if (AfLockBfRoot(t, isLock) != 0) return BF_LOCK_REFUSED;
  if (AfLockBitfile(t, srvId, bitfileId, sLock) != 0) {
    AfUnlockBfRoot(t);
    return BF_LOCK_REFUSED;
  }
  TableHandle* h = nullptr;
  int rc = af::Open(t, kAfBitfiles, &h);
  // A failed open does not return here but falls through to the two unlocks, so both locks are
  // given back on this path too.
  if (rc == 0) {
    ColumnVector row[9]{};
    int frc = FetchBitfileRow(h, srvId, bitfileId, poolId, row);
    if (frc == 0) *exists = 1;
    else if (frc != TB_NOT_FOUND) rc = af::TableFailure(__FILE__, __LINE__, frc, 106, kAfBitfiles);
  }
  AfUnlockBitfile(t, srvId, bitfileId);
  AfUnlockBfRoot(t);
  return rc;
}

// Asks whether the bitfile has a row in some pool, where AfExistsBitfileInPool asks about a given
// one. With `lock` zero nothing is locked here, so the answer holds no longer than the caller's
// own locks make it hold.
int AfTestBitfile(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, int lock) {
  TableHandle* h = nullptr;
  if (tbOpenReused(t, kAfBitfiles, &h) != 0) {
    outMsgf(101, __FILE__, __LINE__, 0, kAfBitfiles);
    return BF_INTERNAL;
  }
  if (lock) {
    if (AfLockBfRoot(t, isLock) != 0) {
      // The handle is opened before the locks, so each refused lock has to release it, and a
      // refused bitfile lock gives back the root lock as well.
      tbRelease(t, h);
      return BF_LOCK_REFUSED;
    }
    if (AfLockBitfile(t, srvId, bitfileId, sLock) != 0) {
      AfUnlockBfRoot(t);
      tbRelease(t, h);
      return BF_LOCK_REFUSED;
    }
  }
  ColumnVector row[9]{};
  row[0] = tbInt32Column(srvId);
  row[1] = I64(bitfileId);
  // Just the first two key columns, server id and bitfile id, take part in this look-up, so a row
  // of whichever pool satisfies it.
  int rc = tbAbbrev(h, row, 2, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  tbRelease(t, h);
  if (lock) {
    AfUnlockBitfile(t, srvId, bitfileId);
    AfUnlockBfRoot(t);
  }
  return rc == 0 ? 0 : BF_NOT_FOUND;
}

// A missing row is an ordinary answer: return 0 with *damaged 0. A table failure also leaves
// *damaged at 0, so test the return code before reading it.
int AfIsBitfileDamaged(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, int32_t poolId, int* damaged) {
  *damaged = 0;
  TableHandle* h = nullptr;
  int rc = af::OpenReused(t, kAfDamaged, &h);
  if (rc != 0) return rc;
  ColumnVector row[3] = {tbInt32Column(srvId), I64(bitfileId), tbInt32Column(poolId)};
  rc = tbFetch(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  af::Release(t, h);
  if (rc == 0) *damaged = 1;
  else if (rc != TB_NOT_FOUND) return af::TableFailure(__FILE__, __LINE__, rc, 106, kAfDamaged);
  return 0;
}

// All steps run in the caller's transaction `t`: the mark, the clearing of the file records and,
// for some pools, the backup reset. If a later step fails, the earlier ones remain in `t`, and the
// caller decides their fate.
int AfSetBitfileDamaged(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, int32_t poolId) {
  TableHandle* h = nullptr;
  int rc = af::Open(t, kAfDamaged, &h);
  if (rc != 0) return rc;
  ColumnVector row[3] = {tbInt32Column(srvId), I64(bitfileId), tbInt32Column(poolId)};
  // An existing mark counts as success; it is looked for first so that no
  // insert of a duplicate goes to the database.
  rc = tbFetch(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  if (rc == TB_NOT_FOUND) {
    ColumnVector mark[3] = {tbInt32Column(srvId), I64(bitfileId), tbInt32Column(poolId)};
    rc = tbInsert(h, mark);
  }
  // TB_DUPLICATE is accepted too, since a mark that appears between the fetch and the insert gives
  // the wanted state just as well.
  if (rc != 0 && rc != TB_DUPLICATE) return af::TableFailure(__FILE__, __LINE__, rc, 102, kAfDamaged);
  // A mark that names no file makes every file of the copy suspect: what an
  // audit recorded of it before no longer tells the damaged files apart.
  if ((rc = AfClearDamagedFiles(t, srvId, bitfileId, poolId)) != 0) return rc;
  // Copies in pools with negative ids have their backup optimization entry reset as well: pool -5
  // takes this call, pool 5 ends with 0.
  if (poolId < 0) return bf::Neighbours().afResetBackupOptimBitfileCopy(t, poolId, srvId, bitfileId);
  return 0;
}

int AfSetBitfileUnDamaged(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, int32_t poolId) {
  TableHandle* h = nullptr;
  int rc = af::Open(t, kAfDamaged, &h);
  if (rc != 0) return rc;
  ColumnVector row[3] = {tbInt32Column(srvId), I64(bitfileId), tbInt32Column(poolId)};
  rc = tbDelete(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  // Having no mark to delete is not a failure, so a repeated call succeeds and still clears the
  // file records below.
  if (rc != 0 && rc != TB_NOT_FOUND) {
    if (rc == TB_LOG_FULL) return af::TableFailure(__FILE__, __LINE__, rc, 104, kAfDamaged);
    outMsgf(104, __FILE__, __LINE__, rc, kAfDamaged);
    return BF_INTERNAL;
  }
  // The records of the copy's damaged files go with its mark.
  return AfClearDamagedFiles(t, srvId, bitfileId, poolId);
}

// AfGetBestVolumes is asked about a list of one bitfile, and its pool decides which copy is
// described; the volume list is freed at once. Both outputs may be null. A descriptor handed out
// belongs to the caller, who frees it with AfFreeBitfile; if none is wanted it is freed here.
int AfQueryBitfile(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, void** descriptor, int32_t* poolId) {
  if (descriptor != nullptr) *descriptor = nullptr;
  if (poolId != nullptr) *poolId = 0;
  int32_t index = 0, pool = 0, numVols = 0;
  afVolPriorityDesc* vols = nullptr;
  int rc = AfGetBestVolumes(t, nullptr, srvId, &bitfileId, 1, 0xF11, &index, &pool, &vols, &numVols);
  if (vols != nullptr) PK_FREE(vols);
  if (rc != 0) return rc;
  if (pool == 0) return BF_NOT_FOUND;
  if (poolId != nullptr) *poolId = pool;
  afBitfile* copy = nullptr;
  rc = AfGetBitfileAttr(t, pool, srvId, bitfileId, &copy);
  if (descriptor != nullptr) *descriptor = copy;
  else AfFreeBitfile(copy);
  return rc;
}

// The segment is found by its exact volume, start and offset, so a position in the middle of a
// segment does not match. Return 0 with *exists 0 means no such row; `bitfileId` may be null.
int AfExistsSegment(tmTxnDesc* t, const char* caller, int32_t volId, int32_t start, int32_t offset, int* exists,
                    uint64_t* bitfileId) {
  *exists = 0;
  if (bitfileId != nullptr) *bitfileId = 0;
  int rc = AfLockBfRoot(t, sLock);
  if (rc != 0) {
    OUT_DIAG("%s: Failure in locking Bitfile Root Information (%d)~", caller != nullptr ? caller : "", rc);
    return BF_LOCK_REFUSED;
  }
  TableHandle* h = nullptr;
  rc = af::Open(t, kAfVolSegments, &h);
  if (rc != 0) return rc;
  ColumnVector row[7]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  row[0] = tbInt32Column(volId);
  row[1] = tbInt32Column(start);
  row[2] = tbInt32Column(offset);
  rc = tbFetch(h, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return 0;
  if (rc != 0) return af::TableFailure(__FILE__, __LINE__, rc, 106, kAfVolSegments);
  *exists = 1;
  if (bitfileId != nullptr) *bitfileId = Get64(row[5]);
  return 0;
}

namespace {

// Appends `volId` to the list unless it is there; the list grows by half.
int AddVolume(int32_t** list, int32_t* count, int32_t* room, int32_t volId) {
  for (int32_t i = 0; i < *count; ++i)
    if ((*list)[i] == volId) return 0;
  if (*count == *room) {
    // Growth by half needs a room of at least 2, as 1 + 1 / 2 stays 1. AfGetVolList starts with 8,
    // so the sizes run 8, 12, 18, 27. When the allocation fails the old list is untouched and
    // still the caller's to free.
    int32_t bigger = *room + *room / 2;
    auto* grown = static_cast<int32_t*>(PK_ALLOC(sizeof(int32_t) * static_cast<size_t>(bigger)));
    if (grown == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "Extend Volume List Buffer", static_cast<int>(sizeof(int32_t) * bigger));
      return BF_NO_MEMORY;
    }
    std::memcpy(grown, *list, sizeof(int32_t) * static_cast<size_t>(*count));
    PK_FREE(*list);
    *list = grown;
    *room = bigger;
  }
  (*list)[(*count)++] = volId;
  return 0;
}

}  // namespace

// For each bitfile recorded as partial on `volId`, all segments of that copy are followed and
// their distinct volumes gathered. A null `copyCtl` takes every such bitfile, otherwise those the
// operation needs. On success the list has at least one entry and the caller frees it with
// PK_FREE.
int AfGetVolList(tmTxnDesc* t, int32_t volId, void* copyCtl, int32_t** volIds, int32_t* count) {
  *volIds = nullptr;
  *count = 0;
  TableHandle *partial = nullptr, *bitfiles = nullptr, *segments = nullptr;
  int rc = af::Open(t, kAfVolPartial, &partial);
  if (rc == 0) rc = af::Open(t, kAfBitfiles, &bitfiles);
  if (rc == 0) rc = af::Open(t, kAfSegments, &segments);
  if (rc != 0) return rc;
  if (AfLockBfRoot(t, sLock) != 0) return BF_LOCK_REFUSED;
  ColumnVector low[7]{}, high[7]{};
  // The same first column in both bounds confines the scan to the rows of this volume.
  low[0] = high[0] = tbInt32Column(volId);
  if (tbSearchBounds(partial, low, 1, 0, high, 1, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAfVolPartial);
    AfUnlockBfRoot(t);
    return BF_NO_MEMORY;
  }
  int32_t* list = nullptr;
  int32_t room = 0, n = 0;
  // Returns from inside the scan go through this, which frees the partial list and the root lock.
  // The outputs are set at the very end, so a failed call leaves them null and 0.
  auto fail = [&](int code) {
    if (list != nullptr) PK_FREE(list);
    AfUnlockBfRoot(t);
    return code;
  };
  for (;;) {
    ColumnVector row[7]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    rc = tbFetchNext(partial, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) return fail(af::TableFailure(__FILE__, __LINE__, rc, 106, kAfVolPartial));
    int32_t poolId = tbIntColumn(row[3], 0), srvId = tbIntColumn(row[4], 0);
    uint64_t bitfileId = Get64(row[5]);
    if (copyCtl != nullptr) {
      int32_t op = static_cast<afCopyCtlView*>(copyCtl)->operation;
      if (op < AF_COPY_BACKUP || op > AF_COPY_OFFSITE) {
        OUT_DIAG("Invalid copy operation type %d.~", op);
        return fail(BF_INTERNAL);
      }
      int needed = 0, alias = 0;
      if (bf::Neighbours().bfTestCopyFile(op, t, srvId, bitfileId, copyCtl, &needed, &alias) != 0)
        return fail(BF_INTERNAL);
      if (!needed) continue;
    }
    ColumnVector bfRow[9]{};
    if (FetchBitfileRow(bitfiles, srvId, bitfileId, poolId, bfRow) != 0) {
      OUT_DIAG("Row not found for bitfile %d.%d.~", static_cast<int>(bitfileId >> 32), static_cast<int>(bitfileId));
      return fail(BF_INTERNAL);
    }
    // Segments are numbered from 0, so a count of 3 reads segments 0, 1 and 2. A missing one ends
    // the whole call, since the volume list would be incomplete.
    int32_t numSegs = tbIntColumn(bfRow[7], 0);
    for (int32_t seg = 0; seg < numSegs; ++seg) {
      ColumnVector segRow[8]{};
      unsigned char segBuffer[TB_ROW_BUFFER_SIZE];
      segRow[0] = tbInt32Column(poolId);
      segRow[1] = tbInt32Column(srvId);
      segRow[2] = I64(bitfileId);
      segRow[3] = tbInt32Column(seg);
      if (tbFetch(segments, segRow, segBuffer, sizeof segBuffer) != 0) {
        OUT_DIAG("Row not found for bitfile %d.%d.~", static_cast<int>(bitfileId >> 32),
                 static_cast<int>(bitfileId));
        return fail(BF_INTERNAL);
      }
      if (list == nullptr) {
        room = 8;
        list = static_cast<int32_t*>(PK_ALLOC(sizeof(int32_t) * 8));
        if (list == nullptr) {
          outMsgf(132, __FILE__, __LINE__, "Extend Volume List Buffer", static_cast<int>(sizeof(int32_t) * 8));
          return fail(BF_NO_MEMORY);
        }
      }
      int arc = AddVolume(&list, &n, &room, tbIntColumn(segRow[4], 0));
      if (arc != 0) return fail(arc);
    }
  }
  AfUnlockBfRoot(t);
  // With nothing gathered the answer is `volId` alone, so callers need not handle an empty list.
  if (n == 0) {
    if (list != nullptr) PK_FREE(list);
    list = static_cast<int32_t*>(PK_ALLOC(sizeof(int32_t)));
    if (list == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "Volume List Buffer", static_cast<int>(sizeof(int32_t)));
      return BF_NO_MEMORY;
    }
    list[0] = volId;
    n = 1;
  }
  *volIds = list;
  *count = n;
  return 0;
}
