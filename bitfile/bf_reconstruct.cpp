// The reconstruction of an aggregate whose logical files have partly been
// deleted: the regions of its live files are written, packed together, as a
// new aggregate in a target pool (through the sequential store and the
// storage services' reconstruction transfer), and the new aggregate's rows
// are written at commit for the members still there (bitfile/README.md,
// "Reconstruction").
#include <cstdio>
#include <cstring>

#include "bitfile/af_int.h"
#include "bitfile/bf_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"
#include "table/tb.h"

using af::Get64;
using af::Hi;
using af::I64;
using af::Lo;

namespace {

// Splits a 64-bit value into the two halves that the region list carries: 4294967301 gives a low
// half of 5 and a high half of 1.
HiLo64 H(uint64_t v) { return HiLo64{Lo(v), Hi(v)}; }

// One live logical file of the aggregate. The offset changes its meaning on the way: it is the
// place in the old aggregate while the regions are built, and the place in the new one after
// BfReconstruct has packed the members.
struct ReconMember {
  uint64_t id;
  uint64_t offset;
  uint64_t length;
};

// One reconstructed aggregate waiting for its rows at commit.
struct ReconBlock {
  // The link of bfTxnDesc::reconList. A block joins that list only after its transfer has
  // succeeded, and the list owns it from then on.
  ReconBlock* next;
  int32_t srvId;
  uint64_t oldId;
  // Differs from oldId. It is either a fresh object id or that of another aggregate which already
  // holds the first live member.
  uint64_t newId;
  // 1 when newId names an aggregate that had its own rows at the time of the transfer.
  // BfPrepareRecon then writes rows only if those attributes have gone since.
  int32_t reused;
  int32_t memberCount;
  int32_t room;  // the file count the caller gave
  // This and the two region arrays point into the block's own allocation, so they are not freed on
  // their own and must not be used after the block.
  ReconMember* members;
  HiLo64* regionOffsets;
  HiLo64* regionLengths;
};

// Gets the header, the members and both region arrays in one allocation, so that a single PK_FREE
// releases them all. For 3 files the header is followed by 3 members, 3 region offsets and 3
// region lengths. There can't be more regions than members, so the same count serves for both.
ReconBlock* AllocBlock(int32_t files) {
  // A count of zero or less still gives room for one member, which keeps the array pointers inside
  // the allocation.
  size_t n = static_cast<size_t>(files > 0 ? files : 1);
  size_t bytes = sizeof(ReconBlock) + n * sizeof(ReconMember) + 2 * n * sizeof(HiLo64);
  auto* raw = static_cast<unsigned char*>(PK_ALLOC(bytes));
  if (raw == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Aggregate reconstruction block", static_cast<int>(bytes));
    return nullptr;
  }
  std::memset(raw, 0, bytes);
  auto* b = reinterpret_cast<ReconBlock*>(raw);
  b->room = static_cast<int32_t>(n);
  b->members = reinterpret_cast<ReconMember*>(raw + sizeof(ReconBlock));
  b->regionOffsets = reinterpret_cast<HiLo64*>(raw + sizeof(ReconBlock) + n * sizeof(ReconMember));
  b->regionLengths = b->regionOffsets + n;
  return b;
}

// Reduces any open error to BF_INTERNAL after the message, so callers need only test for nonzero.
int Open(tmTxnDesc* t, const char* table, TableHandle** h) {
  int rc = tbOpen(t, table, h);
  if (rc == 0) return 0;
  outMsgf(101, __FILE__, __LINE__, rc, table);
  return BF_INTERNAL;
}

// Whether the row (server id, key1, key2) of a table with three leading
// key columns exists: 1, 0, or -1 after message 106.
int RowExists(TableHandle* h, const char* table, int32_t srvId, uint64_t a, uint64_t b) {
  ColumnVector row[5] = {tbInt32Column(srvId), I64(a), I64(b)};
  int rc = tbFetch(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  if (rc == 0) return 1;
  if (rc == TB_NOT_FOUND) return 0;
  outMsgf(106, __FILE__, __LINE__, rc, table);
  return -1;
}

// Reports a full database or a full log with a message of its own and anything else with the
// table's code. The result is always -1, so that BfPrepareRecon can return it directly.
int InsertFailure(int rc, const char* table) {
  if (rc == TB_DB_FULL) outMsgf(131);
  else if (rc == TB_LOG_FULL) outMsgf(130);
  else outMsgf(102, __FILE__, __LINE__, rc, table);
  return -1;
}

}  // namespace

// Writes the data now and leaves the table rows for BfPrepareRecon. It collects the live members,
// joins them into regions, chooses the new id, has the regions copied, and queues a block with the
// members' new offsets. Until the block is queued at the end, an error exit frees it and no row of
// the new aggregate has been written.
int BfReconstruct(bfTxnDesc* d, int32_t targetPoolId, int32_t srvId, uint64_t aggrId, int32_t ck1, int32_t ck2,
                  uint64_t storedSize, int32_t fileCount, PackedDate insertDate, int32_t srcPoolId,
                  const SegmentDesc* srcSegs, int32_t srcCount, int32_t srcFormat, int32_t priority, int32_t value,
                  uint64_t* newSize, int32_t* regionCount) {
  (void)value;
  // Both results are cleared before the first check. After a failure newSize is still 0, but
  // regionCount may already hold the number of regions, as it is set before the transfer.
  if (newSize != nullptr) *newSize = 0;
  if (regionCount != nullptr) *regionCount = 0;
  if (d == nullptr || d->txn == nullptr) {
    OUT_DIAG("Aggregate reconstruction without a bitfile transaction.~");
    return BF_INTERNAL;
  }
  // A transaction already marked as failed gets no further reconstruction, so no data is moved for
  // it.
  if (d->failed != 0) {
    OUT_DIAG("Aggregate reclamation prohibited - transaction failed.~");
    return BF_INTERNAL;
  }
  tmTxnDesc* t = d->txn;
  TableHandle *aggregated = nullptr, *super = nullptr;
  if (Open(t, kBfAggregated, &aggregated) != 0 || Open(t, kBfSuper, &super) != 0) return BF_INTERNAL;
  ReconBlock* b = AllocBlock(fileCount);
  if (b == nullptr) return BF_NO_MEMORY;
  bool locked = false;
  // The error exit from here until the block is queued. It releases the aggregate's lock only
  // while `locked` is set, so that flag must follow each lock and unlock of the old aggregate.
  auto fail = [&](int rc) {
    if (locked) BfUnlockAggregate(t, srvId, aggrId);
    PK_FREE(b);
    return rc;
  };
  // The shared lock covers the reading of the members and their offsets. It is given up before the
  // long transfer.
  if (BfLockAggregate(t, srvId, aggrId, sLock) != 0) {
    OUT_DIAG("Error locking aggregate %u.%u.~", Hi(aggrId), Lo(aggrId));
    return fail(BF_INTERNAL);
  }
  locked = true;
  // The live members in the order of BF.Super.Bitfiles.
  ColumnVector low[2] = {tbInt32Column(srvId), I64(aggrId)};
  // Equal low and high bounds on the first two key columns limit the scan to this aggregate's
  // rows. The third column, the logical file's id, is what the scan delivers.
  ColumnVector high[2] = {tbInt32Column(srvId), I64(aggrId)};
  if (tbSearchBounds(super, low, 2, 0, high, 2, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kBfSuper);
    return fail(BF_INTERNAL);
  }
  uint64_t totalLength = 0;
  for (;;) {
    ColumnVector row[3]{};
    int rc = tbFetchNext(super, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      tbCloseScan(t, super);
      outMsgf(106, __FILE__, __LINE__, rc, kBfSuper);
      return fail(BF_INTERNAL);
    }
    uint64_t logBfId = Get64(row[2]);
    // Checked before the member is stored, because the arrays have no space beyond `room`.
    if (b->memberCount >= b->room) {
      // The arrays hold as many members as the caller said the aggregate
      // has; nothing is written for an aggregate that holds more.
      tbCloseScan(t, super);
      OUT_DIAG("Aggregate %u.%u holds more logical files than the %d given for its reconstruction.~", Hi(aggrId),
               Lo(aggrId), fileCount);
      return fail(BF_INTERNAL);
    }
    // The super table only names the member. Its offset and length come from the row keyed by file
    // and then aggregate, and a member without that row ends the reconstruction.
    ColumnVector a[5] = {tbInt32Column(srvId), I64(logBfId), I64(aggrId)};
    rc = tbFetch(aggregated, a, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc != 0) {
      tbCloseScan(t, super);
      if (rc == TB_NOT_FOUND)
        OUT_DIAG("Sub-bitfile %u.%u not found in aggregate %u.%u.~", Hi(logBfId), Lo(logBfId), Hi(aggrId),
                 Lo(aggrId));
      else
        outMsgf(106, __FILE__, __LINE__, rc, kBfAggregated);
      return fail(BF_INTERNAL);
    }
    ReconMember& m = b->members[b->memberCount++];
    m.id = logBfId;
    m.offset = Get64(a[3]);
    m.length = Get64(a[4]);
    totalLength += m.length;
  }
  tbCloseScan(t, super);
  // With no live member there is nothing to copy, and the code below relies on members[0] being
  // there.
  if (b->memberCount == 0) return fail(BF_NOT_FOUND);
  // The regions: runs of members that follow each other without a gap.
  int32_t regions = 0;
  // Members at offsets 0, 100 and 200 with lengths 100, 50 and 30 give two regions: 0 for 150
  // bytes, as the second member starts where the first ends, and 200 for 30 bytes. Deleted space
  // between members is what starts a new region.
  uint64_t start = b->members[0].offset, length = b->members[0].length;
  for (int32_t i = 1; i < b->memberCount; ++i) {
    const ReconMember& m = b->members[i];
    if (m.offset == start + length) {
      length += m.length;
      continue;
    }
    b->regionOffsets[regions] = H(start);
    b->regionLengths[regions] = H(length);
    ++regions;
    start = m.offset;
    length = m.length;
  }
  // The loop stores a region only when the next one begins, so the last run is stored here. With a
  // single member this is the only region.
  b->regionOffsets[regions] = H(start);
  b->regionLengths[regions] = H(length);
  ++regions;
  if (regionCount != nullptr) *regionCount = regions;
  // The new id: that of the newest aggregate holding the first live member
  // when it holds no deleted space, else a new object id.
  const uint64_t first = b->members[0].id;
  ColumnVector fl[2] = {tbInt32Column(srvId), I64(first)};
  ColumnVector fh[2] = {tbInt32Column(srvId), I64(first)};
  // Bounds on server and file alone take in every aggregate that holds this file. Fetching
  // backwards from the upper end then gives the row with the highest aggregate id.
  if (tbSearchBounds(aggregated, fl, 2, 0, fh, 2, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kBfAggregated);
    return fail(BF_INTERNAL);
  }
  ColumnVector lastRow[5]{};
  int rc = tbFetchPrev(aggregated, lastRow, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  tbCloseScan(t, aggregated);
  if (rc != 0) {
    if (rc == TB_NOT_FOUND)
      OUT_DIAG("Missing entry for file %u.%u in aggregate %u.%u.~", Hi(first), Lo(first), Hi(aggrId), Lo(aggrId));
    else
      outMsgf(105, __FILE__, __LINE__, kBfAggregated);
    return fail(BF_INTERNAL);
  }
  const uint64_t candidate = Get64(lastRow[2]);
  // The old aggregate is unlocked for the transfer, so its files may be deleted while the data is
  // copied. BfPrepareRecon therefore looks at every member again at commit.
  BfUnlockAggregate(t, srvId, aggrId);
  locked = false;
  uint64_t newId = 0;
  // If the last row is that of the old aggregate itself, no newer one exists and a new id is
  // assigned below.
  if (candidate != aggrId) {
    uint64_t size = 0, logSize = 0;
    int32_t files = 0;
    rc = BfGetAggrAttributes(t, srvId, candidate, sLock, &size, &logSize, &files);
    BfUnlockAggregate(t, srvId, candidate);
    // A result of 1 is no failure here: the candidate is passed over and a new id is assigned.
    if (rc > 1) return fail(rc);
    // Equal physical and logical sizes mean that the candidate has no dead space. One with 180
    // physical and 130 logical bytes is not reused.
    if (rc == 0 && size == logSize) {
      newId = candidate;
      b->reused = 1;
    }
  }
  if (newId == 0) {
    rc = bf::Catalogue().imAssignObjId(&newId);
    if (rc != 0) {
      OUT_DIAG("Error %d getting id for aggregate reconstruction.~", rc);
      return fail(BF_INTERNAL);
    }
  }
  TRACE(TR_BFCREATE,
        b->reused != 0 ? "Reconstructing aggregate %u.%u to reused id %u.%u (srcPoolId: %d, destPoolId: %d).\n"
                       : "Reconstructing aggregate %u.%u to new id %u.%u (srcPoolId: %d, destPoolId: %d).\n",
        Hi(aggrId), Lo(aggrId), Hi(newId), Lo(newId), srcPoolId, targetPoolId);
  b->srvId = srvId;
  b->oldId = aggrId;
  b->newId = newId;
  // The transfer into the target pool.
  int32_t strategy = 0;
  // The target must be a sequential pool. This is checked before AfReconstruct is called, so a
  // wrong pool costs no data movement.
  rc = ssOpenPoolById(t, targetPoolId, &strategy);
  if (rc != 0) return fail(rc == SS_MEMORY ? BF_NO_MEMORY : rc == SS_POOL_NOT_FOUND ? BF_NO_POOL : BF_INTERNAL);
  if (strategy != BF_STRATEGY_SEQUENTIAL) {
    if (strategy == BF_STRATEGY_DISK) OUT_DIAG("Invalid target storage pool %d for reclamation.~", targetPoolId);
    else OUT_DIAG("Invalid strategy code - %d.~", strategy);
    return fail(BF_INTERNAL);
  }
  // The list only points to the block's arrays, so the block has to stay allocated until
  // AfReconstruct returns.
  SsReconRegions list{b->regionOffsets, b->regionLengths, regions};
  uint64_t written = 0;
  rc = AfReconstruct(d, targetPoolId, srvId, aggrId, newId, ck1, ck2, insertDate, srcPoolId, srcSegs, srcCount,
                     &list, srcFormat, priority, &written);
  if (rc != 0) return fail(rc);
  // The stored aggregate must be larger than the sum of its members' lengths. For members of 180
  // bytes in total, a written size of 180 is refused as well as a smaller one.
  if (written <= totalLength) {
    if (TR_ENABLED(TR_BFCREATE)) {
      TrPrintf(__FILE__, __LINE__,
               "Invalid size for reconstructed aggregate: bfId=%u.%u, totalSize=%u, size=%u.%u, newSize=%u.%u, "
               "firstLogBfId=%u.%u, numFiles=%d, bfCount=%d, srcPoolId=%d, destPoolId=%d, numSegs=%d, format=%d, "
               "regionCount=%d.\n",
               Hi(aggrId), Lo(aggrId), Lo(totalLength), Hi(storedSize), Lo(storedSize), Hi(written), Lo(written),
               Hi(first), Lo(first), fileCount, b->memberCount, srcPoolId, targetPoolId, srcCount, srcFormat,
               regions);
      for (int32_t i = 0; i < regions; ++i)
        TrPrintf(__FILE__, __LINE__, "Region %d: offset=%u.%u, length=%u.%u.\n", i, b->regionOffsets[i].hi,
                 b->regionOffsets[i].lo, b->regionLengths[i].hi, b->regionLengths[i].lo);
    }
    OUT_DIAG("Invalid size %u.%u for reconstructed aggregate %u.%u.~", Hi(written), Lo(written), Hi(aggrId),
             Lo(aggrId));
    return fail(BF_INTERNAL);
  }
  // The members packed in scan order.
  uint64_t at = 0;
  // The regions were sent in scan order, so the new offsets are running sums in the same order.
  // Lengths of 100, 50 and 30 give offsets 0, 100 and 150, whatever gaps the old aggregate had.
  for (int32_t i = 0; i < b->memberCount; ++i) {
    b->members[i].offset = at;
    at += b->members[i].length;
  }
  if (newSize != nullptr) *newSize = written;
  // From here the transaction descriptor owns the block. BfPrepareRecon or BfFreeReconList frees
  // it.
  b->next = static_cast<ReconBlock*>(d->reconList);
  d->reconList = b;
  return 0;
}

// Turns each queued block into table rows within the bitfile transaction. A finished or dropped
// block leaves the list at once. On -1 the current block and those after it stay there for
// BfFreeReconList.
int BfPrepareRecon(bfTxnDesc* d) {
  tmTxnDesc* t = d->txn;
  TableHandle *aggregated = nullptr, *super = nullptr, *attrs = nullptr;
  if (Open(t, kBfAggregated, &aggregated) != 0 || Open(t, kBfSuper, &super) != 0 ||
      Open(t, kBfAggrAttributes, &attrs) != 0)
    return -1;
  while (d->reconList != nullptr) {
    auto* b = static_cast<ReconBlock*>(d->reconList);
    auto drop = [&]() {
      d->reconList = b->next;
      PK_FREE(b);
    };
    // Exclusive locks on both ids keep the members and the attributes from changing between the
    // checks below and the inserts. This function doesn't release them.
    if (BfLockAggregate(t, b->srvId, b->oldId, xLock) != 0 || BfLockAggregate(t, b->srvId, b->newId, xLock) != 0)
      return -1;
    // The null outputs make this a plain test for existence.
    int rc = BfGetAggrAttributes(t, b->srvId, b->oldId, 0, nullptr, nullptr, nullptr);
    if (rc == BF_NOT_FOUND) {
      drop();  // the old aggregate was deleted meanwhile
      continue;
    }
    if (rc != 0) return -1;
    if (b->reused != 0) {
      // For a reused id, existing attributes mean that its rows are in place and inserting them
      // again would give duplicates. Rows are written only if that aggregate was deleted after the
      // transfer.
      rc = BfGetAggrAttributes(t, b->srvId, b->newId, 0, nullptr, nullptr, nullptr);
      if (rc == 0) {
        drop();  // the reused id has its own attributes by now
        continue;
      }
      if (rc != BF_NOT_FOUND) return -1;
    }
    uint64_t logSize = 0;
    int32_t written = 0;
    for (int32_t i = 0; i < b->memberCount; ++i) {
      const ReconMember& m = b->members[i];
      // Looks under the old id, because the new aggregate has no rows yet that could tell whether
      // the file is still a member.
      int live = RowExists(super, kBfSuper, b->srvId, b->oldId, m.id);
      if (live < 0) return -1;
      if (live == 0) continue;  // deleted meanwhile: dead space in the new aggregate
      ColumnVector a[5] = {tbInt32Column(b->srvId), I64(m.id), I64(b->newId), I64(m.offset), I64(m.length)};
      rc = tbInsert(aggregated, a);
      if (rc != 0) return InsertFailure(rc, kBfAggregated);
      // The same three keys in another order: the first table is read by file, this one by
      // aggregate. Both rows must be written, since BfReconstruct finds members in one and their
      // offsets in the other.
      ColumnVector s[3] = {tbInt32Column(b->srvId), I64(b->newId), I64(m.id)};
      rc = tbInsert(super, s);
      if (rc != 0) return InsertFailure(rc, kBfSuper);
      logSize += m.length;
      ++written;
    }
    // All members were deleted during the transfer. No row has been inserted for this block, so it
    // can be dropped without undoing anything.
    if (written == 0) {
      TRACE(TR_BFCREATE, "Empty aggregate %u.%u detected.~", Hi(b->newId), Lo(b->newId));
      drop();
      continue;
    }
    const ReconMember& last = b->members[b->memberCount - 1];
    // The physical size runs to the end of the last packed member, deleted or not, while the
    // logical size and the count take only the live ones. With lengths 100, 50 and 30 and the
    // second file deleted, the row gets 180, 130 and 2.
    ColumnVector row[5] = {tbInt32Column(b->srvId), I64(b->newId), I64(last.offset + last.length), I64(logSize),
                           tbInt32Column(written)};
    rc = tbInsert(attrs, row);
    if (rc != 0) return InsertFailure(rc, kBfAggrAttributes);
    drop();
  }
  return 0;
}

// Frees the blocks still queued without writing rows for them. An empty list is fine, so it can
// also follow a complete BfPrepareRecon.
void BfFreeReconList(bfTxnDesc* d) {
  while (d->reconList != nullptr) {
    auto* b = static_cast<ReconBlock*>(d->reconList);
    d->reconList = b->next;
    PK_FREE(b);
  }
}
