// The disk store's transfer for offsite moves: a bitfile whose onsite copy
// lies in a disk pool is deferred on the caller's transfer list, and the
// list is copied into the target pool in one transaction once it holds
// MOVEBATCHSIZE bitfiles or MOVESIZETHRESH megabytes, or when the caller
// asks (bitfile id 0). The caller deletes the offsite copies of what is
// left on the list after a flush and ends the flush's transaction; only
// the bitfiles the flush copied are left there (bitfile/README.md, "Disk
// transfer for offsite moves").
#include <cstdio>
#include <cstring>

#include "bitfile/bf_int.h"
#include "bitfile/df_int.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"

namespace {

using af::Hi;
using af::Lo;

HiLo64 H(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }
int32_t FilesOf(const dfBitfile* b) { return b->aggregate != 0 && b->aggrFiles > 0 ? b->aggrFiles : 1; }

void Limits(int32_t* count, uint64_t* bytes) {
  const ServerOptions* o = optServerOptions();
  *count = o != nullptr && o->moveBatchSize > 0 ? o->moveBatchSize : 40;
  *bytes = static_cast<uint64_t>(o != nullptr && o->moveSizeThresh > 0 ? o->moveSizeThresh : 500) * 1048576ULL;
}

bool OnList(const dfBitfile* head, int32_t srvId, uint64_t bitfileId) {
  for (const dfBitfile* b = head; b != nullptr; b = b->next)
    if (b->srvId == srvId && b->bitfileId == bitfileId) return true;
  return false;
}

// The disk pools holding an undamaged copy of the bitfile, in catalogue
// order, other than `except` (0: none excluded), under the read locks of
// the transaction: 0 with the first such pool in *pool (0: none), 82, 87.
int FindUndamagedCopy(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, int32_t except, bool alternate,
                      int32_t* pool, bool* onList, const dfBitfile* head) {
  *pool = 0;
  if (onList != nullptr) *onList = false;
  return df::UnderReadLocks(t, srvId, bitfileId, [&]() -> int {
    TableHandle* h = nullptr;
    if (af::Open(t, kDfBitfiles, &h) != 0) return BF_INTERNAL;
    if (df::BoundBitfile(h, srvId, bitfileId) != 0) return BF_INTERNAL;
    for (;;) {
      ColumnVector row[11]{};
      int rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
      if (rc == TB_NOT_FOUND) break;
      if (rc != 0) return af::TableFailure(__FILE__, __LINE__, rc, 106, kDfBitfiles);
      const int32_t p = tbIntColumn(row[2], 0);
      if (alternate) {
        if (p == except) continue;
        TRACE(TR_DFMOVE, "DfTransferBitfile: Found another copy of bitfile %d.%d in pool %d.\n", Hi(bitfileId),
              Lo(bitfileId), p);
      } else {
        TRACE(TR_DFMOVE, "DfTransferBitfile: found bitfile %d.%d on disk.\n", Hi(bitfileId), Lo(bitfileId));
        if (OnList(head, srvId, bitfileId)) {
          TRACE(TR_DFMOVE, "DfTransferBitfile: Bitfile %d.%d already  on deferred list.\n", Hi(bitfileId),
                Lo(bitfileId));
          *onList = true;
          return 0;
        }
      }
      int damaged = 0;
      if (DfIsBitfileDamaged(t, srvId, bitfileId, p, &damaged) != 0) return BF_INTERNAL;
      if (damaged != 0) {
        if (alternate)
          TRACE(TR_DFMOVE, "DfTransferBitfile: Alternate copy of bitfile %d.%d is damaged.\n ", Hi(bitfileId),
                Lo(bitfileId));
        else
          TRACE(TR_DFMOVE, "DfTransferBitfile: bitfile %d.%d on disk is damaged.\n", Hi(bitfileId), Lo(bitfileId));
        continue;
      }
      *pool = p;
      return 0;
    }
    return 0;
  });
}

// The copy (or rebuild) of one disk copy into the target pool in the
// flush's transaction: 0, or the copy's result; -1 when one of its
// segments is locked by another transaction (the bitfile is left).
int CopyOne(bfTxnDesc* d, const dfBitfile* b, int32_t target, int32_t reconstruct) {
  const SegmentDesc* segs = df::Segs(b);
  for (int32_t i = 0; i < b->numSegs; ++i)
    if (ssLockSeg(d->txn, segs[i].volId, segs[i].start, segs[i].offset) != 0) return -1;
  int rc;
  if (reconstruct != 0 && b->aggregate != 0 && b->aggrPhysSize > b->aggrLogSize) {
    uint64_t newSize = 0;
    int32_t regions = 0;
    rc = BfReconstruct(d, target, b->srvId, b->bitfileId, b->ck1, b->ck2, b->bytesStored, b->aggrFiles, b->date,
                       b->poolId, segs, b->numSegs, b->dataFormat, 0, 0, &newSize, &regions);
    TRACE(TR_DFMOVE, "DfTransferBitfile: Reconstructed bitfile %d.%d, rc = %d.\n", Hi(b->bitfileId),
          Lo(b->bitfileId), rc);
  } else {
    int32_t volId = 0;
    rc = bf::Neighbours().bfCopy(d, target, b->srvId, H(b->bitfileId), b->ck1, b->ck2, H(b->bytesStored), b->date,
                                 b->poolId, segs, b->numSegs, b->dataFormat, 0, b->aggregate, &volId);
    TRACE(TR_DFMOVE, "DfTransferBitfile: Copied bitfile %d.%d, rc = %d.\n", Hi(b->bitfileId), Lo(b->bitfileId), rc);
  }
  return rc;
}

void Append(dfBitfile* b, dfBitfile** head, dfBitfile** tail, int32_t* count, uint64_t* pending) {
  b->next = nullptr;
  if (*tail != nullptr) (*tail)->next = b;
  else *head = b;
  *tail = b;
  ++*count;
  *pending += b->bytesStored;
}

// Copies the list into the target pool in a transaction of its own (handed
// out in *batch) and leaves on it only the bitfiles it copied.
int Flush(tmTxnDesc* t, void* session, uint64_t asked, int32_t target, int32_t reconstruct, int32_t* files,
          uint64_t* bytes, tmTxnDesc** batch, dfBitfile** head, dfBitfile** tail, int32_t* count, uint64_t* pending) {
  (void)t;
  TRACE(TR_DFMOVE, "DfTransferBitfile: Tranferring %d bitfiles on deferred list.\n", *count);
  if (tmBegin(batch) != 0) {
    *batch = nullptr;
    OUT_DIAG("Error beginning transaction.~");
    return BF_INTERNAL;
  }
  bfTxnDesc* d = BfParticipate(*batch, static_cast<bfSession*>(session));
  if (d == nullptr || df::TxnPart(d) == nullptr || AfGetTxnExtension(d) == nullptr) {
    tmAbort(*batch);
    *batch = nullptr;
    return BF_NO_MEMORY;
  }
  int result = 0;
  int32_t transferred = 0;
  dfBitfile* keep = nullptr;
  dfBitfile* keepTail = nullptr;
  int32_t kept = 0;
  uint64_t keptBytes = 0;
  dfBitfile* b = *head;
  *head = *tail = nullptr;
  *count = 0;
  *pending = 0;
  // What is not yet handled goes back on the list on an early answer, so
  // that the caller frees it with the rest.
  auto restore = [&](dfBitfile* from) {
    *head = keep;
    *tail = keepTail;
    *count = kept;
    *pending = keptBytes;
    while (from != nullptr) {
      dfBitfile* next = from->next;
      Append(from, head, tail, count, pending);
      from = next;
    }
  };
  while (b != nullptr) {
    dfBitfile* next = b->next;
    int rc = CopyOne(d, b, target, reconstruct);
    if (rc == 15) {
      // The disk copy's media cannot be read: another disk pool's copy,
      // when there is an undamaged one, is copied in its place.
      TRACE(TR_DFMOVE, "DfTransferBitfile: Media inaccessible.\n");
      int32_t other = 0;
      int frc = FindUndamagedCopy(*batch, b->srvId, b->bitfileId, b->poolId, true, &other, nullptr, nullptr);
      if (frc != 0) {
        restore(b);
        tmAbort(*batch);
        *batch = nullptr;
        return frc;
      }
      rc = 15;
      if (other != 0) {
        dfBitfile* alt = nullptr;
        frc = DfGetBitfileAttr(*batch, other, b->srvId, b->bitfileId, &alt);
        if (frc == 0) {
          TRACE(TR_DFMOVE, "DfTransferBitfile: Added alternate copy of bitfile %d.%d in pool %d.\n",
                Hi(b->bitfileId), Lo(b->bitfileId), other);
          rc = CopyOne(d, alt, target, reconstruct);
          if (rc == 0) {
            DfFreeBitfile(b);
            b = alt;
          } else {
            DfFreeBitfile(alt);
          }
        }
      }
      if (rc == 15) rc = -1;  // not transferred; the flush goes on
    }
    if (rc == 0) {
      const int32_t f = FilesOf(b);
      *files += f;
      *bytes += b->bytesStored;
      TRACE(TR_DFMOVE, "DfTransferBitfile: Transferred %d files,  total files %d.\n", f, *files);
      TRACE(TR_DFMOVE, "DfTransferBitfile: Transferred %d.%d bytes,  total bytes %d.%d.\n", Hi(b->bytesStored),
            Lo(b->bytesStored), Hi(*bytes), Lo(*bytes));
      ++transferred;
      b->next = nullptr;
      if (keepTail != nullptr) keepTail->next = b;
      else keep = b;
      keepTail = b;
      ++kept;
      keptBytes += b->bytesStored;
    } else if (rc == -1) {
      // A locked segment or unreadable media: the bitfile keeps its
      // offsite copy.
      DfFreeBitfile(b);
    } else {
      restore(b);
      return rc;
    }
    b = next;
  }
  *head = keep;
  *tail = keepTail;
  *count = kept;
  *pending = keptBytes;
  if (asked == 0) return result;
  return transferred == 0 ? BF_NOT_FOUND : result;
}

}  // namespace

int DfTransferBitFile(tmTxnDesc* t, void* session, int32_t srvId, uint64_t bitfileId, int32_t, int32_t target,
                      int32_t reconstruct, int32_t* files, uint64_t* bytes, tmTxnDesc** batch, dfBitfile** head,
                      dfBitfile** tail, int32_t* count, uint64_t* pending) {
  if (files == nullptr || bytes == nullptr || batch == nullptr || head == nullptr || tail == nullptr ||
      count == nullptr || pending == nullptr)
    return BF_INTERNAL;
  *files = 0;
  *bytes = 0;
  *batch = nullptr;
  if (DfAnchor() == nullptr) return BF_NOT_FOUND;
  if ((*count == 0) != (*head == nullptr)) {
    OUT_DIAG("Inconsistent transfer list: count %d, first descriptor %p.~", *count, static_cast<void*>(*head));
    return BF_INTERNAL;
  }
  if (bitfileId == 0) return Flush(t, session, 0, target, reconstruct, files, bytes, batch, head, tail, count, pending);
  TRACE(TR_DFMOVE, "DfTransferBitfile: transferring bitfile %d.%d.\n", Hi(bitfileId), Lo(bitfileId));
  int32_t pool = 0;
  bool listed = false;
  int rc = FindUndamagedCopy(t, srvId, bitfileId, 0, false, &pool, &listed, *head);
  if (rc != 0) return rc;
  if (listed) return 0;
  if (pool == 0) return BF_NOT_FOUND;
  dfBitfile* b = nullptr;
  if ((rc = DfGetBitfileAttr(t, pool, srvId, bitfileId, &b)) != 0) return rc;
  if (*count == 0) {
    TRACE(TR_DFMOVE, "DfTransferBitfile: Deferring transfer of bitfile %d.%d.\n", Hi(bitfileId), Lo(bitfileId));
    Append(b, head, tail, count, pending);
    return 0;
  }
  TRACE(TR_DFMOVE, "DfTransferBitfile: Adding bitfile %d.%d to transfer list.\n", Hi(bitfileId), Lo(bitfileId));
  Append(b, head, tail, count, pending);
  int32_t batchSize = 0;
  uint64_t threshold = 0;
  Limits(&batchSize, &threshold);
  if (*count >= batchSize || *pending >= threshold)
    return Flush(t, session, bitfileId, target, reconstruct, files, bytes, batch, head, tail, count, pending);
  TRACE(TR_DFMOVE, "DfTransferBitfile: Bitfile %d.%d transfer deferred.\n", Hi(bitfileId), Lo(bitfileId));
  return 0;
}
