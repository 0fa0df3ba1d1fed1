// The stored size of an object's bitfile, for the inventory's audit and the
// backup-set generation: a logical file of an aggregate answers its own
// length, else the disk store's and then the sequential store's first row of
// the bitfile answers its size, and an object stored nowhere answers 0.
// These belong to the storage-pool processes' audit but read the stores'
// tables, so they live with the stores (bitfile/README.md).
#include "bitfile/af_int.h"
#include "bitfile/bf_int.h"
#include "bitfile/df_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "table/tb.h"

using af::Get64;
using af::I64;

namespace {

// The size column of the first row of (server id 0, bitfile id) in a store's
// bitfile table, 0 when there is none: 0 or 87 (message 101).
int FirstRowSize(tmTxnDesc* t, const char* table, int sizeColumn, uint64_t bitfileId, uint64_t* size) {
  TableHandle* h = nullptr;
  int rc = tbOpen(t, table, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    return BF_INTERNAL;
  }
  ColumnVector row[11]{};
  row[0] = tbInt32Column(0);
  row[1] = I64(bitfileId);
  rc = tbAbbrev(h, row, 2, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  if (rc == 0) {
    *size = Get64(row[sizeColumn]);
    return 0;
  }
  if (rc == TB_NOT_FOUND) return 0;
  outMsgf(101, __FILE__, __LINE__, rc, table);
  return BF_INTERNAL;
}

// The first row's size under a store's bitfile-root lock (intent shared),
// released before the answer: 0, 82 after the diagnostic, or 87.
int UnderRootLock(tmTxnDesc* t, const char* name, const char* lockFailure, int (*lock)(tmTxnDesc*, int),
                  void (*unlock)(tmTxnDesc*), const char* table, int sizeColumn, uint64_t bitfileId, uint64_t* size) {
  *size = 0;
  int rc = lock(t, isLock);
  if (rc != 0) {
    OUT_DIAG(lockFailure, name, rc);
    return BF_LOCK_REFUSED;
  }
  rc = FirstRowSize(t, table, sizeColumn, bitfileId, size);
  unlock(t);
  return rc;
}

int LockDiskRoot(tmTxnDesc* t, int mode) { return DfLockBfRoot(t, mode); }

}  // namespace

int DfExistsBitfile(tmTxnDesc* t, const char* name, OutputStream* /*descriptor*/, uint64_t bitfileId,
                    uint64_t* size) {
  *size = 0;
  // Without the disk store started (the stand-alone audit, the storage
  // agent) its rows still say what is stored there; nothing else changes
  // them, so they are read without the lock.
  if (DfAnchor() == nullptr) return FirstRowSize(t, kDfBitfiles, 7, bitfileId, size);
  return UnderRootLock(t, name, "%s: Failure in locking Bitfile Information (%d)~", LockDiskRoot, DfUnlockBfRoot,
                       kDfBitfiles, 7, bitfileId, size);
}

int AfExistsBitfile(tmTxnDesc* t, const char* name, OutputStream* /*descriptor*/, uint64_t bitfileId,
                    uint64_t* size) {
  return UnderRootLock(t, name, "%s: Failure in locking Bitfile Root Information (%d)~", AfLockBfRoot,
                       AfUnlockBfRoot, kAfBitfiles, 6, bitfileId, size);
}

int bfExistsBitfile(tmTxnDesc* t, const char* name, OutputStream* descriptor, uint32_t objIdLow, uint32_t objIdHigh,
                    uint64_t* size) {
  *size = 0;
  uint64_t bitfileId = (static_cast<uint64_t>(objIdHigh) << 32) | objIdLow;
  if (BfLockObject(t, 0, bitfileId, sLock) != 0) return BF_LOCK_REFUSED;
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kBfAggregated, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kBfAggregated);
    return BF_INTERNAL;
  }
  // A logical file of an aggregate: its own length, not the aggregate's size.
  ColumnVector row[5] = {tbInt32Column(0), I64(bitfileId)};
  rc = tbAbbrev(h, row, 2, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  if (rc == 0) {
    *size = Get64(row[4]);
    return 0;
  }
  if (rc != TB_NOT_FOUND) {
    outMsgf(101, __FILE__, __LINE__, rc, kBfAggregated);
    return BF_INTERNAL;
  }
  rc = DfExistsBitfile(t, name, descriptor, bitfileId, size);
  if (rc != 0 || *size != 0) return rc;
  return AfExistsBitfile(t, name, descriptor, bitfileId, size);
}
