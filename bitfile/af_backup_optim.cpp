// The backup-optimisation marks of the sequential store ("AF.Backup.
// Optimization"): per primary volume and copy pool, the position up to
// which an earlier storage-pool backup found everything copied. Every event
// that can take a copy away from a bitfile before the mark removes the mark
// (bitfile/README.md, "Backup optimisation").
#include <vector>

#include "bitfile/af_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "table/tb.h"

namespace {

// Keeps one table row per volume and copy pool, holding a start and an offset, and reads, replaces
// or deletes it inside the caller's transaction. One table-wide lock guards the rows: the reset by
// volume takes it exclusively itself, while the get and the set take no lock and leave that to
// their caller. The reset for a bitfile copy works out which volumes hold the bitfile's primary
// copy and then runs the reset by volume on each. A missing row is no error anywhere: it reads as
// start 1, offset 0, and deleting it succeeds.
constexpr uint32_t kOptimLockType = 48060;

// Table code 5 as 85 (message 130), code 4 on an insert as 86 (message 131),
// another as 87 after `message`.
int MarkFailure(int rc, int message, bool insert, int line) {
  if (rc == TB_LOG_FULL) {
    outMsgf(130);
    return BF_LOG_FULL;
  }
  // A full database gets its own code only on an insert; the deletes pass false, so the same code
  // from them ends in the general message and BF_INTERNAL.
  if (rc == TB_DB_FULL && insert) {
    outMsgf(131);
    return BF_DB_FULL;
  }
  outMsgf(message, __FILE__, line, rc, kAfBackupOptim);
  return BF_INTERNAL;
}

int OpenMarks(tmTxnDesc* t, TableHandle** h) {
  int rc = tbOpen(t, kAfBackupOptim, h);
  if (rc == 0) return 0;
  outMsgf(101, __FILE__, __LINE__, rc, kAfBackupOptim);
  return BF_INTERNAL;
}

}  // namespace

// The lock key is empty, so a single lock covers the marks of all volumes and pools. Any outcome
// but a grant, a refusal included, comes back as BF_INTERNAL.
int LockBackupOptimization(tmTxnDesc* t, int mode) {
  TRACE(TR_AFLOCK, "Acquiring lock (%s) on backup optimization.\n", tmLockMode(mode));
  if (tmLock(t, kOptimLockType, 0, nullptr, 0, mode, 1) == TM_LOCK_GRANTED) return 0;
  TRACE(TR_AFLOCK, "Lock acquisition (%s) failed for backup optimization.\n", tmLockMode(mode));
  return BF_INTERNAL;
}

void UnlockBackupOptimization(tmTxnDesc* t) {
  TRACE(TR_AFLOCK, "Releasing backup optimization lock.\n");
  tmUnlock(t, kOptimLockType, 0, nullptr, 0);
}

// The defaults are stored before the table is opened, so the outputs are set even when the call
// fails.
int GetBackupOptimization(tmTxnDesc* t, int32_t volId, int32_t copyPoolId, int32_t* start, int32_t* offset) {
  *start = 1;
  *offset = 0;
  TableHandle* h = nullptr;
  if (OpenMarks(t, &h) != 0) return BF_INTERNAL;
  // The first two columns are the key; the fetch fills the other two with start and offset.
  ColumnVector row[4] = {tbInt32Column(volId), tbInt32Column(copyPoolId)};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbFetch(h, row, buffer, sizeof buffer);
  if (rc == 0) {
    *start = tbIntColumn(row[2], 1);
    *offset = tbIntColumn(row[3], 0);
  } else if (rc != TB_NOT_FOUND) {
    outMsgf(106, __FILE__, __LINE__, rc, kAfBackupOptim);
    return BF_INTERNAL;
  }
  TRACE(TR_AFCOPY, "Initial backup optimization data: VolId=%d, CopyPoolId=%d, Start=%d, Offset=%d\n", volId,
        copyPoolId, *start, *offset);
  return 0;
}

// Replaces the mark by delete and insert, so it serves for a first mark as well as a later one. If
// the insert fails, nothing here puts the deleted row back.
int SetBackupOptimization(tmTxnDesc* t, int32_t volId, int32_t copyPoolId, int32_t start, int32_t offset) {
  TableHandle* h = nullptr;
  if (OpenMarks(t, &h) != 0) return BF_INTERNAL;
  ColumnVector key[4] = {tbInt32Column(volId), tbInt32Column(copyPoolId)};
  int rc = tbDelete(h, key, nullptr, 0);
  if (rc != 0 && rc != TB_NOT_FOUND) return MarkFailure(rc, 104, false, __LINE__);
  ColumnVector row[4] = {tbInt32Column(volId), tbInt32Column(copyPoolId), tbInt32Column(start),
                         tbInt32Column(offset)};
  if ((rc = tbInsert(h, row)) != 0) return MarkFailure(rc, 102, true, __LINE__);
  TRACE(TR_AFCOPY, "Updated backup optimization data: VolId=%d, CopyPoolId=%d, Start=%d, Offset=%d\n", volId,
        copyPoolId, start, offset);
  return 0;
}

// A copyPoolId of 0 stands for all copy pools of the volume. The exclusive lock is not released
// here, on success or failure, so it outlives the call.
int AfResetBackupOptimization(tmTxnDesc* t, int32_t volId, int32_t copyPoolId) {
  if (LockBackupOptimization(t, xLock) != 0) return BF_INTERNAL;
  TableHandle* h = nullptr;
  if (OpenMarks(t, &h) != 0) return BF_INTERNAL;
  if (copyPoolId != 0) {
    ColumnVector key[4] = {tbInt32Column(volId), tbInt32Column(copyPoolId)};
    int rc = tbDelete(h, key, nullptr, 0);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) return MarkFailure(rc, 104, false, __LINE__);
    TRACE(TR_AFCOPY, "Deleted backup optimization record for VolId=%d, CopyPoolId=%d.\n", volId, copyPoolId);
    return 0;
  }
  // Every copy pool's mark of the volume: the keys first, then the deletes.
  ColumnVector bound[4] = {tbInt32Column(volId)};
  // Both bounds are the same one-column prefix, so the scan covers exactly the rows of this
  // volume, whatever their pool.
  if (tbSearchBounds(h, bound, 1, 0, bound, 1, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAfBackupOptim);
    return BF_INTERNAL;
  }
  std::vector<int32_t> pools;
  for (;;) {
    ColumnVector row[4]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    int rc = tbFetchNext(h, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      outMsgf(106, __FILE__, __LINE__, rc, kAfBackupOptim);
      return BF_INTERNAL;
    }
    pools.push_back(tbIntColumn(row[1], 0));
  }
  tbCloseScan(t, h);
  if (pools.empty()) return 0;
  // The scan's handle was given up with its close, so the deletes need a fresh one.
  if (OpenMarks(t, &h) != 0) return BF_INTERNAL;
  for (int32_t pool : pools) {
    ColumnVector key[4] = {tbInt32Column(volId), tbInt32Column(pool)};
    int rc = tbDelete(h, key, nullptr, 0);
    // A key that is already gone is passed over, so the count traced below is of keys found by the
    // scan.
    if (rc != 0 && rc != TB_NOT_FOUND) return MarkFailure(rc, 104, false, __LINE__);
  }
  TRACE(TR_AFCOPY, "Deleted %d backup optimization record(s) for VolId=%d.\n", static_cast<int>(pools.size()), volId);
  return 0;
}

// Only the first id in the alias list that has a primary copy counts: with ids A, B, C and a
// primary copy under B alone, A is looked up in vain, B supplies the volumes and C is not read. If
// none has one, no mark is touched and the result is 0.
int AfResetBackupOptimBitfileCopy(tmTxnDesc* t, int32_t copyPoolId, int32_t srvId, uint64_t bitfileId) {
  // Copy pools have negative ids. Refusing 0 here also keeps it from reaching the reset by volume,
  // where it would widen the delete to all pools.
  if (copyPoolId >= 0) {
    TRACE(TR_AFCOPY, "Invalid copy pool id (%d).\n", copyPoolId);
    return BF_INTERNAL;
  }
  uint64_t* aliases = nullptr;
  int32_t count = 0;
  uint64_t single = bitfileId;
  int rc = BfGetAliases(t, srvId, bitfileId, 0, &aliases, &count);
  // A bitfile without alias entries is handled as a list of one, its own id.
  if (rc == BF_NOT_FOUND) {
    aliases = nullptr;
    count = 1;
  } else if (rc != 0) {
    OUT_DIAG("Error %d getting alias information.~", rc);
    return rc;
  }
  const uint64_t* ids = aliases != nullptr ? aliases : &single;
  TRACE(TR_AFCOPY, "Bitfilecount is %d.\n", static_cast<int>(count));
  // Frees the alias list and hands the code through. Returns between here and the release of the
  // root lock go through it, and ids may point into that list, so ids must not be used afterwards.
  auto done = [&](int code) {
    if (aliases != nullptr) PK_FREE(aliases);
    return code;
  };
  if (AfLockBfRoot(t, isLock) != 0) return done(BF_LOCK_REFUSED);
  afVolPriorityDesc* vols = nullptr;
  int32_t numVols = 0;
  bool found = false;
  for (int32_t i = 0; i < count && !found; ++i) {
    if (AfLockBitfile(t, srvId, ids[i], sLock) != 0) {
      AfUnlockBfRoot(t);
      return done(BF_LOCK_REFUSED);
    }
    TableHandle* h = nullptr;
    if ((rc = tbOpen(t, kAfBitfiles, &h)) != 0) {
      outMsgf(101, __FILE__, __LINE__, rc, kAfBitfiles);
      return done(BF_INTERNAL);
    }
    // The primary copies: pool ids from 0 up, the lowest first.
    ColumnVector low[3] = {tbInt32Column(srvId), af::I64(ids[i]), tbInt32Column(0)};
    // The upper bound leaves the pool column open, so pools from 0 up match and the negative copy
    // pools stay out.
    ColumnVector high[3] = {tbInt32Column(srvId), af::I64(ids[i])};
    if (tbSearchBounds(h, low, 3, 0, high, 2, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kAfBitfiles);
      return done(BF_INTERNAL);
    }
    ColumnVector row[9]{};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    // One fetch is enough, as the first row in range is the primary copy with the lowest pool id.
    rc = tbFetchNext(h, row, buffer, sizeof buffer);
    tbCloseScan(t, h);
    if (rc == 0) {
      // Columns 2 and 7 are the pool id and the number of segments. The list names each volume
      // once, even if several segments lie on it, and is freed at the end of this function.
      rc = AfGetBitfileVolList(t, srvId, ids[i], tbIntColumn(row[2], 0), tbIntColumn(row[7], 0), &vols, &numVols);
      if (rc != 0) {
        AfUnlockBitfile(t, srvId, ids[i]);
        AfUnlockBfRoot(t);
        return done(rc);
      }
      found = true;
    } else if (rc != TB_NOT_FOUND) {
      outMsgf(106, __FILE__, __LINE__, rc, kAfBitfiles);
      return done(BF_INTERNAL);
    }
    AfUnlockBitfile(t, srvId, ids[i]);
  }
  AfUnlockBfRoot(t);
  done(0);
  int result = 0;
  // Stops at the first failure; marks already removed for earlier volumes stay removed as far as
  // this function goes, and the volume list is freed either way.
  for (int32_t v = 0; v < numVols && result == 0; ++v) {
    TRACE(TR_AFCOPY, "Resetting backup optimization for volId %d in copyPoolId %d.\n", vols[v].volId, copyPoolId);
    result = AfResetBackupOptimization(t, vols[v].volId, copyPoolId);
  }
  if (vols != nullptr) PK_FREE(vols);
  return result;
}
