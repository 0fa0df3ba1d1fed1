// The worker side of the sequential storage-pool copies (backup, storage-
// pool and volume restore): the choice of the next source volume, the scan
// of its segments in the order they lie on the volume, batches of bitfiles
// copied in one transaction each with the one-at-a-time retry of a failed
// batch, collocated copies cluster by cluster, and the process callbacks
// (bitfile/README.md, "Storage-pool processes").
#include <cstdio>
#include <cstring>
#include <string>

#include "bitfile/af_move.h"
#include "bitfile/bf_copyctl_int.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"
#include "bitfile/af_delete_int.h"

namespace {

constexpr int kSharedLock = 3;
constexpr int kSourceGone = 14;

// The control block holds the copy's shared state as an untyped pointer, so the functions here may
// be used just with an afMoveCtl whose copyCtl is a bfCopyCtl.
bfCopyCtl* Ctl(afMoveCtl* m) { return static_cast<bfCopyCtl*>(m->copyCtl); }
// The atomic load lets a worker poll for cancellation without taking BfCopyMutex.
bool Cancelled(afMoveCtl* m) { return __atomic_load_n(&m->cancel, __ATOMIC_ACQUIRE) != 0; }
uint64_t U64(HiLo64 v) { return (static_cast<uint64_t>(v.hi) << 32) | v.lo; }
HiLo64 H64(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }
// The sum is made in 64 bits so that a carry reaches the high half: 0xFFFFFFFF plus 1 gives hi 1,
// lo 0. It is not atomic; callers hold BfCopyMutex.
void Add(HiLo64* to, uint64_t v) { *to = H64(U64(*to) + v); }
// Progress is counted in files, not bitfiles: an aggregate of 12 files counts 12, a plain bitfile
// or an aggregate with no file count counts 1.
int32_t FilesOf(const afBitfile* b) { return b->aggregate != 0 && b->numFiles > 0 ? b->numFiles : 1; }
std::string Text64(uint64_t v) { return std::to_string(v); }

// A volume element list entry's name, or "(id)".
std::string VolName(tmTxnDesc* t, int32_t volId) {
  char name[SS_QUERY_VOL_NAME_SIZE] = "";
  if (ssGetVolName(t, volId, name) != 0 || name[0] == '\0') std::snprintf(name, sizeof name, "(%d)", volId);
  return name;
}

// Returning 0 means the volume was reported and the copy may go on without it. The offsite case
// takes BfCopyMutex itself, so call this without holding it.
int HandleInaccessVol(afMoveCtl* m, const char* volName) {
  bfCopyCtl* c = Ctl(m);
  switch (CopyKind(c)) {
    case BF_COPY_KIND_BACKUP: outRptf(m->report, 1229, volName); return 0;
    case BF_COPY_KIND_RESTORE_VOL:
    case BF_COPY_KIND_RESTORE_POOL: outRptf(m->report, 1255, volName); return 0;
    case BF_COPY_KIND_OFFSITE:
      pkAcquireMutex(BfCopyMutex());
      ++m->unreadFiles;
      pkReleaseMutex(BfCopyMutex());
      outRptf(m->report, m->processClass != 0 ? 1259 : 1258, volName);
      return 0;
    default: OUT_DIAG("Invalid copy operation type %d.~", CopyKind(c)); return BF_INTERNAL;
  }
}

// The objects of a damaged bitfile that a backup cannot copy, each named in
// message 1257.
int ReportDamagedBitfile(afMoveCtl* m, int32_t srvId, uint64_t bitfileId) {
  af::BitfileObjects objects;
  int rc = objects.Resolve(m->transaction, srvId, bitfileId);
  if (rc == 0) rc = bf::ReportObjectsOnVolume(m->transaction, m->report, m->srcVolName, objects.list, objects.count);
  return rc;
}

// One bitfile of a batch.
struct BatchFile {
  // `alias` is the id of the old copy that AfterCopy deletes, 0 for none. `done` set to 1 takes
  // the bitfile out of the deletions and of the retry.
  afBitfile* b;
  uint64_t alias;
  int32_t done;
};

using Batch = af::BatchList<BatchFile>;

// The deletion that follows a copied bitfile in its transaction: for a
// restore the restore pool's old copy, for a backup the damaged copy-pool
// copy it replaces. 0, 1 (restore: give the bitfile up), or a failure.
int AfterCopy(afMoveCtl* m, bfTxnDesc* d, const BatchFile& f) {
  bfCopyCtl* c = Ctl(m);
  if (CopyKind(c) == BF_COPY_KIND_RESTORE_VOL || CopyKind(c) == BF_COPY_KIND_RESTORE_POOL) {
    if (f.alias == 0) return 0;
    return BfDeleteRestoredBitfile(d, c->strategy, c->restorePoolId, f.b->srvId, f.alias);
  }
  if (f.alias == 0) return 0;
  int rc = AfDeleteBitfileCopy(d, m->targetPoolId, f.b->srvId, f.alias, 1);
  // Result 1 counts as success for a backup, so the new copy is still committed; in the restore
  // branch above a 1 is passed on and gives the bitfile up.
  return rc > 1 ? rc : 0;
}

int CopyOne(afMoveCtl* m, bfTxnDesc* d, const afBitfile* b, int32_t* volId) {
  // The size is published for AfCopyQuery while the bitfile is being copied and set back to 0
  // afterwards, whatever the result. The mutex is not held during the copy itself, so status
  // queries are not blocked by it.
  pkAcquireMutex(BfCopyMutex());
  m->currentBytes = H64(b->size);
  pkReleaseMutex(BfCopyMutex());
  int rc = bf::Neighbours().bfCopy(d, m->targetPoolId, b->srvId, H64(b->bitfileId), b->ck1, b->ck2, H64(b->size), b->insertDate,
                                   b->poolId, AfCatSegs(b), b->numCatSegs, b->dataFormat, 0, b->aggregate, volId);
  pkAcquireMutex(BfCopyMutex());
  m->currentBytes = HiLo64{0, 0};
  pkReleaseMutex(BfCopyMutex());
  return rc;
}

// Result 15's volume: 14 when it is the source volume (after its report),
// -1 to go on with the batch failed, or the result to answer.
int UnreadableVolume(afMoveCtl* m, int32_t volId, int rc) {
  // Without a volume id there is nothing to report, and the caller's result 15 stands and ends the
  // copy. A volume other than the source gives -1: just this bitfile is lost, and the source can
  // still be read.
  if (volId == 0) return rc;
  char name[SS_QUERY_VOL_NAME_SIZE] = "";
  if (ssGetVolName(m->transaction, volId, name) != 0) name[0] = '\0';
  if (HandleInaccessVol(m, name) != 0) return rc;
  return volId == m->srcVolId ? kSourceGone : -1;
}

// Adds the batch's counters to the process totals and clears them (under
// the mutex).
void AddBatchToTotals(afMoveCtl* m, int32_t bitfiles) {
  pkAcquireMutex(BfCopyMutex());
  af::AddBatchCounts(m, bitfiles);
  pkReleaseMutex(BfCopyMutex());
  m->bitfilesMoved += bitfiles;
}

// AfCopyQuery adds these four counters to the process totals, so they are cleared together under
// the mutex before work starts that would count the same bitfiles again.
void ClearBatchCounters(afMoveCtl* m) {
  pkAcquireMutex(BfCopyMutex());
  m->batchFilesDone = 0;
  m->batchBytesDone = HiLo64{0, 0};
  m->batchFilesUnread = 0;
  m->batchBytesUnread = HiLo64{0, 0};
  pkReleaseMutex(BfCopyMutex());
}

// The one-at-a-time retry of a failed batch; `unreadFiles` and
// `unreadBytes` are those of the bitfiles the batch found unreadable.
int RetryOneByOne(afMoveCtl* m, Batch& batch, int32_t unreadFiles, uint64_t unreadBytes) {
  // The batch's transaction was aborted, so its progress no longer counts. What it found
  // unreadable is put back, because those bitfiles are marked done and will not be counted again.
  ClearBatchCounters(m);
  pkAcquireMutex(BfCopyMutex());
  m->batchFilesUnread = unreadFiles;
  m->batchBytesUnread = H64(unreadBytes);
  pkReleaseMutex(BfCopyMutex());
  ++m->batchesRetried;
  int32_t copied = 0;
  // Each bitfile gets its own transaction here, so one failure costs no other bitfile its copy.
  // Every path through this function has to end that transaction with a commit or an abort.
  // Returning 0 goes on with the next bitfile, or repeats this one if *again is set.
  int rc = batch.RetryEach(m, [&](BatchFile& f, int attempt, tmTxnDesc* t, bfTxnDesc* d, bool* again) -> int {
    int32_t volId = 0;
    int rc = CopyOne(m, d, f.b, &volId);
    if (rc == 0) {
      int after = AfterCopy(m, d, f);
      // The old copy could not be replaced, so the new one is dropped with the abort and the retry
      // continues with the next bitfile.
      if (after == 1) {
        tmAbort(t);
        return 0;
      }
      if (after != 0) {
        tmAbort(t);
        return after;
      }
      if ((rc = BfCommitOwnTxn(t)) != 0) return rc;
      // Counted after the commit, so that the progress shown covers just copies that will last.
      pkAcquireMutex(BfCopyMutex());
      m->batchFilesDone += FilesOf(f.b);
      Add(&m->batchBytesDone, f.b->size);
      pkReleaseMutex(BfCopyMutex());
      ++m->txnsCommitted;
      ++copied;
      return 0;
    }
    tmAbort(t);
    // These results pass over the bitfile without counting it as unreadable.
    if (rc == 1 || rc == 4) return 0;
    if (rc == 6 || rc == 11) {
      pkAcquireMutex(BfCopyMutex());
      m->batchFilesUnread += FilesOf(f.b);
      Add(&m->batchBytesUnread, f.b->size);
      pkReleaseMutex(BfCopyMutex());
      return 0;
    }
    if (rc == 7 || rc == 8 || rc == 16) {
      // These results are worth another try: attempts before the third set *again, and a failure
      // on attempt 3 ends the copy with that result.
      if (attempt == 3) return rc;
      *again = true;
      return 0;
    }
    if (rc == 15) {
      // A source volume that can no longer be read stops the retry with 14; trouble on another
      // volume costs this bitfile alone.
      int v = UnreadableVolume(m, volId, rc);
      if (v == -1) return 0;
      return v;
    }
    return rc == 21 ? 13 : rc;
  });
  if (rc != 0) return rc;
  AddBatchToTotals(m, copied);
  return 0;
}

int CopyBatch(afMoveCtl* m, Batch& batch) {
  bfCopyCtl* c = Ctl(m);
  // A preview counts the bitfiles as though they had been copied, straight into the totals, and
  // opens no transaction.
  if (c->preview == BF_COPY_PREVIEW) {
    pkAcquireMutex(BfCopyMutex());
    for (int32_t i = 0; i < batch.count; ++i) {
      m->logFiles += FilesOf(batch.items[i].b);
      Add(&m->logBytes, batch.items[i].b->size);
    }
    pkReleaseMutex(BfCopyMutex());
    return 0;
  }
  TRACE(TR_AFCOPY, "Copying bitfile batch SrvId=%d, PoolId=%d, Ck1=%d, Ck2=%d, Count=%d, for volume %s(%d)\n",
        m->batchSrvId, m->targetPoolId, m->batchCk1, m->batchCk2, batch.count, m->srcVolName, m->srcVolId);
  ClearBatchCounters(m);
  for (int32_t i = 0; i < batch.count; ++i) batch.items[i].done = 0;
  tmTxnDesc* t = nullptr;
  bfTxnDesc* d = nullptr;
  int rc = af::BeginDataTxn(m, &t, &d, "Error beginning transaction.~");
  if (rc != 0) return rc;
  bool failed = false, aborted = false;
  int32_t copied = 0, unreadFiles = 0;
  uint64_t unreadBytes = 0;
  for (int32_t i = 0; i < batch.count && !failed; ++i) {
    BatchFile& f = batch.items[i];
    // Cancellation is noticed between bitfiles. The open transaction is aborted, so the bitfiles
    // of this batch copied so far are lost, while earlier batches stay committed.
    if (Cancelled(m)) {
      tmAbort(t);
      return 18;
    }
    int32_t volId = 0;
    rc = CopyOne(m, d, f.b, &volId);
    switch (rc) {
      case 0:
        pkAcquireMutex(BfCopyMutex());
        m->batchFilesDone += FilesOf(f.b);
        Add(&m->batchBytesDone, f.b->size);
        pkReleaseMutex(BfCopyMutex());
        ++copied;
        break;
      // The bitfile is left out and the batch can still commit. Result 4 also leaves it out, but
      // the transaction has to be given up and the others are retried singly.
      case 1: f.done = 1; break;
      case 4: f.done = 1; failed = true; break;
      // An unreadable bitfile is given up here and counted as not copied
      // (the retry does not try it again).
      case 6:
      case 11:
        f.done = 1;
        failed = true;
        unreadFiles += FilesOf(f.b);
        unreadBytes += f.b->size;
        break;
      case 7:
      case 8:
      case 16:
      // `done` stays 0 here, so the retry tries this bitfile again on its own.
      case 54: failed = true; break;
      case 15: {
        f.done = 1;
        failed = true;
        // The transaction is ended before the volume is reported, and `aborted` keeps the code
        // after the loop from ending it a second time.
        tmAbort(t);
        aborted = true;
        int v = UnreadableVolume(m, volId, rc);
        if (v != -1) return v;
        break;
      }
      default: tmAbort(t); return rc == 21 ? 13 : rc;
    }
  }
  if (!failed) {
    // The deletions wait until every copy of the batch has been made, so a failed copy costs no
    // deletion work. Bitfiles marked done were not copied, and their old copies must stay.
    for (int32_t i = 0; i < batch.count && !failed; ++i) {
      if (batch.items[i].done != 0) continue;
      int after = AfterCopy(m, d, batch.items[i]);
      // One bitfile to be given up spoils the shared transaction. The retry then meets the same
      // result for it alone and lets the others through.
      if (after == 1) failed = true;
      else if (after != 0) {
        tmAbort(t);
        return after;
      }
    }
  }
  if (!failed) {
    // The copies and the deletions of the copies they replace become permanent together, so no
    // commit can leave a bitfile without either.
    if ((rc = BfCommitOwnTxn(t)) != 0) return rc;
    ++m->txnsCommitted;
    AddBatchToTotals(m, copied);
    return 0;
  }
  if (!aborted) tmAbort(t);
  return RetryOneByOne(m, batch, unreadFiles, unreadBytes);
}

// A collocation cluster met on a volume.
struct Cluster {
  // The three values identify the cluster. `hasData` is set by the first scan when it meets a
  // bitfile to copy, and `done` once the cluster was copied or skipped.
  int32_t srvId, ck1, ck2;
  int32_t hasData, done;
};

// The operation's test of one bitfile of a segment row: 0 with the
// descriptor of a bitfile to copy (or none), or a failure.
int TestRow(afMoveCtl* m, const af::SegmentRow& r, afBitfile** out, uint64_t* alias) {
  *out = nullptr;
  *alias = 0;
  bfCopyCtl* c = Ctl(m);
  int must = 0, damaged = 0;
  int rc = 0;
  switch (CopyKind(c)) {
    case BF_COPY_KIND_BACKUP:
      rc = BfTestBackupFileEx(m->transaction, r.srvId, r.bitfileId, c, &must, alias);
      if (rc != 0) return rc;
      if (must == 0) return 0;
      if ((rc = AfIsBitfileDamaged(m->transaction, r.srvId, r.bitfileId, r.poolId, &damaged)) != 0) return rc;
      // A damaged source copy is not backed up: its objects are named in the report, and *out
      // stays null so that the scan moves on.
      if (damaged != 0) return ReportDamagedBitfile(m, r.srvId, r.bitfileId);
      break;
    case BF_COPY_KIND_RESTORE_VOL:
    case BF_COPY_KIND_RESTORE_POOL:
      rc = BfTestRestoreFileEx(m->transaction, r.srvId, r.bitfileId, c, &must, alias);
      if (rc != 0) return rc;
      if (must == 0) return 0;
      if ((rc = AfIsBitfileDamaged(m->transaction, r.srvId, r.bitfileId, r.poolId, &damaged)) != 0) return rc;
      // For a restore a damaged source copy is passed over without a report.
      if (damaged != 0) return 0;
      break;
    default: OUT_DIAG("Unexpected copy operation type %d.~", CopyKind(c)); return BF_INTERNAL;
  }
  afBitfile* b = nullptr;
  rc = AfGetBitfileAttr(m->transaction, r.poolId, r.srvId, r.bitfileId, &b);
  // The bitfile can vanish between the segment row and this look-up, and is then simply not
  // copied. A descriptor found belongs to the caller.
  if (rc == BF_NOT_FOUND) return 0;
  if (rc != 0) return rc;
  *out = b;
  return 0;
}

// The scan of one volume: from the resume position (cluster < 0) or, for
// one cluster of a collocated copy, from its start; `clusters` marks the
// clusters met that hold bitfiles to copy.
int ScanVolume(afMoveCtl* m, const Cluster* only, Cluster* clusters, int32_t clusterCount) {
  const ServerOptions* o = optServerOptions();
  // Without options or with values not above 0, a batch is limited by 40 bitfiles and 500 MB, that
  // is 500 * 1048576 = 524288000 bytes.
  const int32_t batchSize = o != nullptr && o->moveBatchSize > 0 ? o->moveBatchSize : 40;
  const uint64_t threshold = static_cast<uint64_t>(o != nullptr && o->moveSizeThresh > 0 ? o->moveSizeThresh : 500) *
                             1048576ULL;
  af::SegmentScan scan;
  // A scan for one cluster begins at the start of the volume, because earlier passes went over
  // bitfiles of that cluster without copying them.
  int rc = only != nullptr ? scan.OpenAt(m, 0, 0) : scan.OpenAt(m, m->resumeStart, m->resumeOffset);
  if (rc != 0) return rc;
  af::SegmentRow pending;
  Batch batch;
  int32_t lastSrv = -1, lastCk1 = -1, lastCk2 = -1;
  // Each row of the scan: its bitfile added to the batch, passed over, or
  // held back for the next batch.
  auto judge = [&](const af::SegmentRow& r, bool, bool* full) -> int {
    // A bitfile is taken up at its first segment, so one with several segments on the volume is
    // not copied twice, and one continued from another volume is left to that volume.
    if (r.segNo != 0) return 0;
    afBitfile* b = nullptr;
    uint64_t alias = 0;
    if (int rc = TestRow(m, r, &b, &alias); rc != 0) return rc;
    if (b == nullptr) return 0;
    // Neighbouring bitfiles often share a cluster, so the list is searched just when the cluster
    // changes. This stands before the filter on `only`, so that the pass for one cluster also
    // marks the others that have data.
    if (clusters != nullptr && (b->srvId != lastSrv || b->ck1 != lastCk1 || b->ck2 != lastCk2)) {
      lastSrv = b->srvId;
      lastCk1 = b->ck1;
      lastCk2 = b->ck2;
      for (int32_t i = 0; i < clusterCount; ++i)
        if (clusters[i].srvId == b->srvId && clusters[i].ck1 == b->ck1 && clusters[i].ck2 == b->ck2)
          clusters[i].hasData = 1;
    }
    if (only != nullptr) {
      if (b->srvId != only->srvId || b->ck1 != only->ck1 || b->ck2 != only->ck2) {
        AfFreeBitfile(b);
        return 0;
      }
    } else if (af::EndsBatch(m, batch.count, b)) {
      // The bitfile that does not fit the current batch is kept in `pending` together with its
      // descriptor, so it opens the next batch instead of being lost.
      return af::HoldBack(&pending, r, b, full);
    }
    return batch.Add(m, b, alias, true);
  };
  for (;;) {
    bool end = false;
    rc = batch.Gather(m, scan, &pending, batchSize, threshold, &end, judge);
    if (rc != 0) return rc;
    // An empty batch means that no bitfile to copy is left. `end` covers the other way out, where
    // the last batch still held some and had to be copied first.
    if (batch.count == 0) return 0;
    if ((rc = CopyBatch(m, batch)) != 0) return rc;
    if (end) {
      batch.Discard();
      return 0;
    }
  }
}

int CopyVolumeCollocated(afMoveCtl* m) {
  // The clusters on the volume, in the order of AF.Vol.Clusters.
  TableHandle* h = nullptr;
  int rc = tbOpen(m->transaction, kAfVolClusters, &h);
  if (rc != 0) {
    outRptf(m->report, 101, __FILE__, __LINE__, rc, kAfVolClusters);
    return BF_INTERNAL;
  }
  // One key serves as lower and upper bound, which selects all clusters of this volume.
  ColumnVector key[1] = {tbInt32Column(m->srcVolId)};
  if (tbSearchBounds(h, key, 1, 0, key, 1, 0) != 0) {
    outRptf(m->report, 105, __FILE__, __LINE__, kAfVolClusters);
    return BF_INTERNAL;
  }
  Cluster* list = nullptr;
  int32_t count = 0, room = 0;
  for (;;) {
    ColumnVector row[6]{};
    rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      if (list != nullptr) PK_FREE(list);
      outMsgf(106, __FILE__, __LINE__, rc, kAfVolClusters);
      return BF_INTERNAL;
    }
    if (count == room) {
      // The room goes 0, 16, 32, 64; on a failed allocation the old list is freed here, as no
      // caller knows of it.
      room = room == 0 ? 16 : room * 2;
      auto* grown = static_cast<Cluster*>(PK_ALLOC(sizeof(Cluster) * static_cast<size_t>(room)));
      if (grown == nullptr) {
        if (list != nullptr) PK_FREE(list);
        outMsgf(132, __FILE__, __LINE__, "cluster list", static_cast<int>(sizeof(Cluster) * room));
        return BF_NO_MEMORY;
      }
      if (list != nullptr) {
        std::memcpy(grown, list, sizeof(Cluster) * static_cast<size_t>(count));
        PK_FREE(list);
      }
      list = grown;
    }
    list[count] = Cluster{tbIntColumn(row[1], 0), tbIntColumn(row[2], 0), tbIntColumn(row[3], 0), 0, 0};
    TRACE(TR_AFCOPY, "Collocation cluster SrvId=%d, Ck1=%d, Ck2=%d found on volume %s(%d).\n", list[count].srvId,
          list[count].ck1, list[count].ck2, m->srcVolName, m->srcVolId);
    ++count;
  }
  if (count == 0) return 0;
  // The first cluster's pass also surveys the volume: it is given the whole list and sets hasData
  // for each cluster it meets.
  rc = ScanVolume(m, &list[0], list, count);
  list[0].done = 1;
  if (rc == 0) {
    // These flags can be relied on only after a complete first pass, hence the test of rc. Each
    // cluster skipped saves a scan of the whole volume.
    for (int32_t i = 1; i < count; ++i)
      if (list[i].hasData == 0) {
        list[i].done = 1;
        TRACE(TR_AFCOPY, "Skipping cluster SrvId=%d, Ck1=%d, Ck2=%d on volume %s(%d)--no data to copy.\n",
              list[i].srvId, list[i].ck1, list[i].ck2, m->srcVolName, m->srcVolId);
      }
  }
  int32_t previous = 0;
  while (rc == 0) {
    // Clusters with the server id and ck1 of the previous one go first, then the first one open.
    // With (1,5,1), (2,7,1), (1,5,2) listed and the first done, the third is copied before the
    // second.
    int32_t next = -1;
    for (int32_t i = 0; i < count && next < 0; ++i)
      if (list[i].done == 0 && list[i].srvId == list[previous].srvId && list[i].ck1 == list[previous].ck1) next = i;
    for (int32_t i = 0; i < count && next < 0; ++i)
      if (list[i].done == 0) next = i;
    if (next < 0) break;
    TRACE(TR_AFCOPY, "Copying data for cluster SrvId=%d, Ck1=%d, Ck2=%d on volume %s(%d).\n", list[next].srvId,
          list[next].ck1, list[next].ck2, m->srcVolName, m->srcVolId);
    rc = ScanVolume(m, &list[next], nullptr, 0);
    list[next].done = 1;
    previous = next;
  }
  // A failure or a lost source volume ends the loop through rc, so the list is freed here in those
  // cases too.
  PK_FREE(list);
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------
// Volume selection
// ---------------------------------------------------------------------------

int AfSelectProcessVol(afMoveCtl* m, int* found) {
  *found = 0;
  // The source is cleared first, so that AfPushProcessVolume has nothing to queue if no volume is
  // taken from the list.
  m->srcVolId = 0;
  m->srcVolName[0] = '\0';
  bfCopyCtl* c = Ctl(m);
  pkAcquireMutex(BfCopyMutex());
  // BfCopyMutex is held whenever this test runs, so each `continue` below takes it again first.
  // The results are 0 with *found 1 for a volume, 0 with *found 0 when the list is used up, and 18
  // after a cancel.
  while (!Cancelled(m)) {
    if (c->processVols.count == 0) {
      // An empty list is final just when no queue thread is still filling it. The wait gives up
      // the mutex while sleeping, and the loop then tests both the cancel flag and the list anew.
      if (c->queueThread != 0) {
        pkWaitCondition(&c->queueCond, BfCopyMutex());
        continue;
      }
      pkReleaseMutex(BfCopyMutex());
      return 0;
    }
    // The element is off the shared list and now belongs to this worker: each path below frees it
    // or hands it to previewVols.
    bfVolElement* e = bfFindAndRemoveLowestItem(&c->processVols);
    pkReleaseMutex(BfCopyMutex());
    m->srcVolId = e->volId;
    std::snprintf(m->srcVolName, sizeof m->srcVolName, "%s", e->volName);
    m->srcPoolId = e->poolId;
    m->resumeStart = e->start;
    m->resumeOffset = e->offset;
    int32_t access = 0;
    int rc = ssGetVolAccess(m->transaction, e->volId, &access, nullptr, nullptr);
    // A refused lock says nothing about the volume itself, so it is not passed over. srcVolId and
    // the resume position stay set, which lets AfPushProcessVolume queue it again.
    if (rc == SS_LOCK_REFUSED) {
      PK_FREE(e);
      return BF_LOCK_REFUSED;
    }
    if (rc != 0) {
      // A volume no longer defined is passed over.
      PK_FREE(e);
      pkAcquireMutex(BfCopyMutex());
      continue;
    }
    if (access == AF_VOL_READWRITE || access == AF_VOL_READONLY) {
      if (c->preview != BF_COPY_RUN) {
        pkAcquireMutex(BfCopyMutex());
        bfVolListAdd(e, &c->previewVols);
        pkReleaseMutex(BfCopyMutex());
      } else {
        PK_FREE(e);
      }
      if ((rc = AfGetPool(m->srcPoolId, &m->pool)) != 0) return rc;
      TRACE(TR_AFCOPY, "Process %d selecting volume %s(%d) for copy.\n", m->processNumber, m->srcVolName,
            m->srcVolId);
      *found = 1;
      return 0;
    }
    // Reported before the element is freed, because the name is read from it; the search then goes
    // on with the next volume.
    rc = HandleInaccessVol(m, e->volName);
    PK_FREE(e);
    if (rc != 0) return rc;
    pkAcquireMutex(BfCopyMutex());
  }
  pkReleaseMutex(BfCopyMutex());
  return 18;
}

int AfPushProcessVolume(afMoveCtl* m) {
  if (m->srcVolId == 0) return 0;
  TRACE(TR_AFCOPY, "Process %d adding volume %s(%d) to process list.\n", m->processNumber, m->srcVolName,
        m->srcVolId);
  // A new element is built because the one taken by AfSelectProcessVol has been given away. It
  // carries the current resume position, where the next worker's ScanVolume starts in a copy
  // without collocation.
  bfVolElement* e = BfNewVolElement(m->srcVolId, m->srcVolName, m->srcPoolId, AF_STRATEGY, m->resumeStart,
                                    m->resumeOffset);
  if (e == nullptr) return BF_NO_MEMORY;
  bfCopyCtl* c = Ctl(m);
  pkAcquireMutex(BfCopyMutex());
  bfVolListAdd(e, &c->processVols);
  // One volume was added, so waking one waiting worker is enough.
  pkSignalCondition(&c->queueCond);
  pkReleaseMutex(BfCopyMutex());
  return 0;
}

void AfReportSourceVols(tmTxnDesc* t, int32_t volId, bfCopyCtl* c) {
  int32_t* ids = nullptr;
  int32_t count = 0;
  // A failure ends the report quietly, since the function has no result to return.
  if (AfGetVolList(t, volId, c, &ids, &count) != 0) {
    if (ids != nullptr) PK_FREE(ids);
    return;
  }
  for (int32_t i = 0; i < count; ++i) {
    if (ids[i] == volId || ids[i] == 0) continue;
    std::string name = VolName(t, ids[i]);
    switch (CopyKind(c)) {
      case BF_COPY_KIND_BACKUP: outRptf(c->stream, 1228, name.c_str()); break;
      case BF_COPY_KIND_RESTORE_VOL:
      case BF_COPY_KIND_RESTORE_POOL: outRptf(c->stream, 1254, name.c_str()); break;
      default: OUT_DIAG("Invalid copy operation type %d.~", CopyKind(c)); i = count; break;
    }
  }
  // The whole list goes to this call, including `volId` itself, which the messages above leave
  // out.
  if (count > 0) bf::Neighbours().asExpectedUse(t, ids, count);
  if (ids != nullptr) PK_FREE(ids);
}

int AfCopyVolume(afMoveCtl* m) {
  int32_t collocate = 0;
  if (ssGetPoolCollocation(m->targetPoolId, &collocate) != 0) return BF_INTERNAL;
  // Going cluster by cluster pays off when data is really written to a collocated pool; previews
  // make a single pass instead. That single pass honours the resume position, the collocated one
  // does not.
  int rc = collocate == 0 || Ctl(m)->preview != BF_COPY_RUN ? ScanVolume(m, nullptr, nullptr, 0)
                                                            : CopyVolumeCollocated(m);
  // The lost source volume was already reported by UnreadableVolume, so it counts as finished and
  // the process can turn to another volume.
  return rc == kSourceGone ? 0 : rc;
}

// ---------------------------------------------------------------------------
// Process callbacks
// ---------------------------------------------------------------------------

int AfCopyQuery(int32_t, void* data, char* status) {
  auto* m = static_cast<afMoveCtl*>(data);
  if (m == nullptr || status == nullptr) return 0;
  bfCopyCtl* c = Ctl(m);
  char text[OUT_MAX_MESSAGE + 1] = "";
  if (c->preview == BF_COPY_PREVIEW_VOLUMES) {
    outFmtMsgf(text, 1209);
    std::snprintf(status, PROC_STATUS_SIZE, "%s", text);
    return 0;
  }
  // All counters are read under one hold of the mutex, so that they fit together, and the message
  // is formatted after its release.
  pkAcquireMutex(BfCopyMutex());
  const bool restore = CopyKind(c) != BF_COPY_KIND_BACKUP;
  // The totals cover finished batches and the batch counters the running one: 200 files logged and
  // 15 done in this batch show as 215.
  int32_t files = m->logFiles + m->batchFilesDone;
  uint64_t bytes = U64(m->logBytes) + U64(m->batchBytesDone);
  // A restore preview shows the totals held in the shared control instead of this worker's own.
  if (restore && c->preview == BF_COPY_PREVIEW) {
    files = c->totCopyFiles;
    bytes = c->totCopyBytes;
  }
  const int32_t unread = m->unreadFiles + m->batchFilesUnread;
  const uint64_t unreadBytes = U64(m->unreadBytes) + U64(m->batchBytesUnread);
  const uint64_t current = U64(m->currentBytes);
  pkReleaseMutex(BfCopyMutex());
  std::string b = Text64(bytes), ub = Text64(unreadBytes), cur = current != 0 ? Text64(current) : "None";
  switch (CopyKind(c)) {
    case BF_COPY_KIND_BACKUP:
      outFmtMsgf(text, 1206, c->sourcePool, c->targetPool, files, b.c_str(), unread, ub.c_str(), cur.c_str());
      break;
    case BF_COPY_KIND_RESTORE_VOL:
      outFmtMsgf(text, 1208, c->restorePool, files, b.c_str(), unread, ub.c_str(), cur.c_str());
      break;
    case BF_COPY_KIND_RESTORE_POOL:
      outFmtMsgf(text, 1207, c->restorePool, files, b.c_str(), unread, ub.c_str(), cur.c_str());
      break;
    default:
      OUT_DIAG("Invalid copy operation type %d on process query.~", CopyKind(c));
      std::snprintf(text, sizeof text, "Internal error: Invalid copy operation type.~");
      break;
  }
  af::MoveStatus(m, text, status);
  return 0;
}

int AfCopyQueryCounts(int32_t, void* data, int32_t* files, HiLo64* bytes) {
  auto* m = static_cast<afMoveCtl*>(data);
  *files = 0;
  *bytes = HiLo64{0, 0};
  if (m == nullptr) return 0;
  bfCopyCtl* c = Ctl(m);
  if (c->preview == BF_COPY_PREVIEW_VOLUMES) return 0;
  pkAcquireMutex(BfCopyMutex());
  // Same choice as in AfCopyQuery, but the running batch is left out: a file counts here once its
  // batch was added to the totals.
  if (CopyKind(c) != BF_COPY_KIND_BACKUP && c->preview == BF_COPY_PREVIEW) {
    *files = c->totCopyFiles;
    *bytes = H64(c->totCopyBytes);
  } else {
    *files = m->logFiles;
    *bytes = m->logBytes;
  }
  pkReleaseMutex(BfCopyMutex());
  return 0;
}

int AfCopyCancel(int32_t, void* data, const char* administrator) {
  auto* m = static_cast<afMoveCtl*>(data);
  if (m == nullptr) return 0;
  // The cancel request comes before the broadcast, so that a worker woken by it finds the request
  // when it tests again.
  af::CancelMove(m, administrator);
  bfCopyCtl* c = Ctl(m);
  // AfSelectProcessVol tests the flag and goes to sleep under this mutex, so taking it here keeps
  // the wake-up from falling between the two. A broadcast is used because several workers may wait
  // on the same condition.
  pkAcquireMutex(BfCopyMutex());
  pkBroadcastCondition(&c->queueCond);
  pkReleaseMutex(BfCopyMutex());
  return 0;
}
