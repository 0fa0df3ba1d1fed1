// The sequential store's share of the bitfile transaction: copy descriptors,
// the rows of new copies and their segments written at prepare, the volumes'
// logical occupancy, and what an abort releases (bitfile/README.md, "New
// copies").
#include <cstring>

#include "bitfile/af_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "sequential/as.h"
#include "table/tb.h"

namespace {

using af::Hi;
using af::I64;
using af::Lo;

int Insert(TableHandle* h, ColumnVector* row) { return tbInsert(h, row); }

}  // namespace

afBitfile* AfAllocBitfile() {
  auto* b = static_cast<afBitfile*>(PK_ALLOC(sizeof(afBitfile)));
  if (b == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "afBitfile", static_cast<int>(sizeof(afBitfile)));
    return nullptr;
  }
  std::memset(static_cast<void*>(b), 0, sizeof *b);
  b->sizeIsLogical = 1;
  b->numFiles = 1;
  return b;
}

void AfFreeBitfile(void* bitfile) {
  auto* b = static_cast<afBitfile*>(bitfile);
  if (b == nullptr) return;
  // The segment arrays are freed only for counts above 1, so a count must not drop to 1 or 0 while
  // its pointer still refers to an allocated block.
  if (b->numCatSegs > 1 && b->catSegs != nullptr) PK_FREE(b->catSegs);
  if (b->numWrSegs > 1 && b->wrSegs != nullptr) PK_FREE(b->wrSegs);
  PK_FREE(b);
}

afTxnDesc* AfAllocTxnDesc() {
  auto* x = static_cast<afTxnDesc*>(PK_ALLOC(sizeof(afTxnDesc)));
  if (x == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "afTxnDesc", static_cast<int>(sizeof(afTxnDesc)));
    return nullptr;
  }
  std::memset(x, 0, sizeof *x);
  return x;
}

void AfFreeTxnDesc(afTxnDesc* x) {
  if (x == nullptr) return;
  AfFreeChangeRecords(x);
  while (x->newCopies != nullptr) {
    afBitfile* next = x->newCopies->next;
    AfFreeBitfile(x->newCopies);
    x->newCopies = next;
  }
  // The open copy is freed apart from the list, so it must not be linked in newCopies as well, or
  // it would be freed twice.
  if (x->openCopy != nullptr) AfFreeBitfile(x->openCopy);
  PK_FREE(x);
}

// Writes the rows of each segment and adds its bytes to the volume's logical occupancy, all in
// transaction t. A failure at a later segment returns at once and leaves the earlier rows in
// place, so the caller has to abort the transaction.
int AfInsertSegments(tmTxnDesc* t, int32_t poolId, int32_t srvId, uint64_t bitfileId, int32_t ck1, int32_t ck2,
                     const SegmentDesc* segs, int32_t count, double ratio) {
  (void)ck1;
  (void)ck2;
  TableHandle *segTable = nullptr, *volSegs = nullptr, *partial = nullptr;
  // A copy of one segment has no partial rows: that table is not opened.
  if (af::Open(t, kAfSegments, &segTable) != 0 || af::Open(t, kAfVolSegments, &volSegs) != 0 ||
      (count > 1 && af::Open(t, kAfVolPartial, &partial) != 0))
    return BF_INTERNAL;
  // The two full conditions come back without a message here, as AfPrepareNew issues 131 or 130
  // for them; other insert failures are reported with the table's name.
  auto failed = [&](int rc, const char* table) {
    if (rc == TB_DB_FULL) return BF_DB_FULL;
    if (rc == TB_LOG_FULL) return BF_LOG_FULL;
    outMsgf(102, __FILE__, __LINE__, rc, table);
    return BF_INTERNAL;
  };
  for (int32_t i = 0; i < count; ++i) {
    const SegmentDesc& s = segs[i];
    // Joins the two 32-bit halves: hi 1 and lo 5 give 4294967301. The cast has to come before the
    // shift, since shifting a 32-bit value by 32 is undefined.
    uint64_t length = (static_cast<uint64_t>(s.size.hi) << 32) | s.size.lo;
    ColumnVector seg[8] = {tbInt32Column(poolId),  tbInt32Column(srvId),   I64(bitfileId),
                           tbInt32Column(i),       tbInt32Column(s.volId), tbInt32Column(s.start),
                           tbInt32Column(s.offset), I64(length)};
    int rc = Insert(segTable, seg);
    if (rc != 0) return failed(rc, kAfSegments);
    // The same segment seen from the volume: its place there comes first, then the bitfile and the
    // segment number i, counted from 0.
    ColumnVector vs[7] = {tbInt32Column(s.volId), tbInt32Column(s.start), tbInt32Column(s.offset),
                          tbInt32Column(poolId),  tbInt32Column(srvId),   I64(bitfileId),
                          tbInt32Column(i)};
    rc = Insert(volSegs, vs);
    if (rc != 0) return failed(rc, kAfVolSegments);
    if (count > 1) {
      ColumnVector vp[7] = {tbInt32Column(s.volId), tbInt32Column(s.start), tbInt32Column(s.offset),
                            tbInt32Column(poolId),  tbInt32Column(srvId),   I64(bitfileId),
                            tbInt32Column(i)};
      rc = Insert(partial, vp);
      if (rc != 0) return failed(rc, kAfVolPartial);
    }
    uint64_t amount = length;
    if (ratio < 1.0) amount = static_cast<uint32_t>(static_cast<double>(static_cast<uint32_t>(length)) * ratio);
    char text[24];
    HiLo64 a{Lo(amount), Hi(amount)};
    TRACE(TR_AFCREATE, "Incrementing logical occupancy for volume %d by %s. logSizeRatio=%f, srvId=%d, bfId=%u.%u.\n",
          s.volId, I64toCh(a, text, 10), ratio, srvId, Hi(bitfileId), Lo(bitfileId));
    rc = bf::Neighbours().asIncrementVolLogOcc(t, s.volId, a, poolId);
    if (rc == AS_LOCK_REFUSED) {
      OUT_DIAG("Lock conflict incrementing logical occupancy for volume %d.~", s.volId);
      return BF_LOCK_REFUSED;
    }
    if (rc == AS_NO_LOG_SPACE) {
      outMsgf(130);
      return BF_LOG_FULL;
    }
    if (rc == AS_NO_DB_SPACE) {
      outMsgf(131);
      return BF_DB_FULL;
    }
    if (rc != 0) {
      OUT_DIAG("Error %d incrementing logical occupancy for volume %d by %u.%u bytes.~", rc, s.volId, a.hi, a.lo);
      return BF_INTERNAL;
    }
  }
  return 0;
}

// Expects at least one copy on the list, because the first is dereferenced before the loop;
// AfPrepareTxn tests for that. A copy leaves the list only when it is written or dropped, so after
// -1 the rest stay there for AfEndTxn to free.
int AfPrepareNew(bfTxnDesc* bfTxn, afTxnDesc* x) {
  if (x == nullptr) x = bfTxn->afTxn;
  if (x == nullptr) return 0;
  tmTxnDesc* t = bfTxn->txn;
  TableHandle* h = nullptr;
  // The first copy's locks travel with the open; the loop finds them held.
  const afBitfile* first = x->newCopies;
  if (AfLockCopyAndOpen(t, first->srvId, first->bitfileId, kAfBitfiles, &h) != 0) return -1;
  while (x->newCopies != nullptr) {
    afBitfile* b = x->newCopies;
    if (AfLockBfRoot(t, ixLock) != 0 || AfLockBitfile(t, b->srvId, b->bitfileId, xLock) != 0) return -1;
    double ratio = 1.0;
    if (b->sizeIsLogical == 0) {
      uint64_t phys = 0, logical = 0;
      int32_t files = 0;
      int rc = BfGetAggrAttributes(t, b->srvId, b->bitfileId, 0, &phys, &logical, &files);
      // No attributes are found for the aggregate, so the copy is dropped without writing its rows
      // and the prepare goes on with the next one.
      if (rc == BF_NOT_FOUND) {
        x->newCopies = b->next;
        AfFreeBitfile(b);
        continue;
      }
      if (rc != 0) {
        OUT_DIAG("Error %d getting attributes for aggregate %u.%u.~", rc, Hi(b->bitfileId), Lo(b->bitfileId));
        return -1;
      }
      // The copy's logical bytes: its size less the aggregate's dead bytes.
      uint64_t logBytes = b->size + logical - phys;
      // With size 1000, phys 1000 and logical 750, logBytes is 750 and the ratio 0.75, so a
      // segment of 400 bytes adds 300 to its volume's occupancy. A low word of 0 takes 1.0 because
      // it would be the divisor.
      ratio = b->size == 0 || Lo(b->size) == 0
                  ? 1.0
                  : static_cast<double>(Lo(logBytes)) / static_cast<double>(Lo(b->size));
      // Size 1000, phys 1000 and logical 1200, for example, give a ratio of 1.2, which fails the
      // whole prepare.
      if (ratio > 1.0 || logical > phys + b->size) {
        OUT_DIAG("Invalid logSizeRatio %f (logSize=%u.%u, size=%u.%u, aggrSize=%u.%u) for aggregate %u.%u.~", ratio,
                 Hi(logical), Lo(logical), Hi(b->size), Lo(b->size), Hi(phys), Lo(phys), Hi(b->bitfileId),
                 Lo(b->bitfileId));
        return -1;
      }
      if (AfUpdateCluster(bfTxn, b->poolId, b->srvId, b->ck1, b->ck2, AF_CHANGE_INCREASE, 0, logBytes, files, 0, x) !=
          0)
        return -1;
    }
    unsigned char date[PACKED_DATE_LENGTH];
    DateToBytes(b->insertDate, date);
    ColumnVector row[9] = {tbInt32Column(b->srvId), I64(b->bitfileId),         tbInt32Column(b->poolId),
                           tbInt32Column(b->ck1),   tbInt32Column(b->ck2),     tbInt16Column(b->dataFormat),
                           I64(b->size),            tbInt32Column(b->numWrSegs), tbBytesColumn(date, 6)};
    int rc = tbInsert(h, row);
    if (rc != 0) {
      if (rc == TB_DB_FULL) outMsgf(131);
      else if (rc == TB_LOG_FULL) outMsgf(130);
      else outMsgf(102, __FILE__, __LINE__, rc, kAfBitfiles);
      return -1;
    }
    rc = AfInsertSegments(t, b->poolId, b->srvId, b->bitfileId, b->ck1, b->ck2, AfWrSegs(b), b->numWrSegs, ratio);
    if (rc == BF_LOG_FULL) outMsgf(130);
    if (rc == BF_DB_FULL) outMsgf(131);
    if (rc != 0) return -1;
    x->newCopies = b->next;
    AfFreeBitfile(b);
  }
  return 0;
}

int AfPrepareTxn(bfTxnDesc* bfTxn, afTxnDesc* x) {
  if (x == nullptr) x = bfTxn->afTxn;
  if (x == nullptr) return tmVoteCommit;
  tmTxnDesc* t = bfTxn->txn;
  int rc = 0;
  // New copies go first: AfPrepareNew passes x to AfUpdateCluster, and cluster changes recorded
  // there must be on the list before the next line tests and applies it.
  if (x->newCopies != nullptr) rc = AfPrepareNew(bfTxn, x);
  if (rc == 0 && x->clusters != nullptr) rc = AfApplyClusterChanges(t, x);
  if (rc == 0 && x->distribs != nullptr) rc = AfApplyDistribChanges(t, x);
  if (rc != 0) {
    char tid[TM_TSN_TEXT_SIZE] = "";
    outMsgf(1181, __FILE__, __LINE__, tmPrtTid(t, tid));
    return tmVoteAbort;
  }
  return tmVoteCommit;
}

void AfEndTxn(bfTxnDesc* bfTxn, int outcome, afTxnDesc* x) {
  bool own = x == nullptr;
  if (own) x = bfTxn->afTxn;
  if (x == nullptr) return;
  // After a commit the prepare consumed the lists; what is left (an abort,
  // or a prepare that stopped half-way) is released here.
  (void)outcome;
  AfFreeTxnDesc(x);
  // Only the transaction's own pointer is cleared, so a repeated call with x null returns early. A
  // caller that passes x must not use its pointer afterwards.
  if (own) bfTxn->afTxn = nullptr;
}
