// The move engine of the sequential store and MOVE DATA of a sequential
// volume: the entry that leases the volume, the move-data process with its
// worker thread and callbacks, the volume walk in segment order (or
// cluster by cluster into a collocated pool), batches moved in one
// transaction each with the one-at-a-time retry of a failed batch, and the
// deletion of a volume left empty (bitfile/README.md, "Move data").
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "bitfile/af_move.h"
#include "bitfile/af_remote_int.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "sequential/as.h"
#include "storage/ss.h"
#include "storage/ss_xfer.h"
#include "storage/ss_records.h"
#include "bitfile/af_delete_int.h"

namespace {

uint64_t U64(HiLo64 v) { return (static_cast<uint64_t>(v.hi) << 32) | v.lo; }
HiLo64 H64(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }
// A plain read and write of both words, so callers hold the copy mutex. The carry is kept: lo
// 4294967295 plus 1 gives hi 1, lo 0.
void Add(HiLo64* to, uint64_t v) { *to = H64(U64(*to) + v); }
// The acquire load pairs with the release store in af::CancelMove, which runs on the thread of the
// cancelling administrator.
bool Cancelled(afMoveCtl* m) { return __atomic_load_n(&m->cancel, __ATOMIC_ACQUIRE) != 0; }
bfCopyCtl* Ctl(afMoveCtl* m) { return static_cast<bfCopyCtl*>(m->copyCtl); }
// An offsite move: a move control with a copy control of the offsite kind.
bool Offsite(afMoveCtl* m) {
  // A node move also has a copy control and is ruled out by its class first. An ordinary move data
  // has none, so the null test must stand before CopyKind.
  return m->processClass != AF_MOVE_CLASS_NODE && Ctl(m) != nullptr && CopyKind(Ctl(m)) == BF_COPY_KIND_OFFSITE;
}
// An aggregate counts as its logical files, anything else as one: an aggregate of 12 files adds 12
// to the file counts but is still one bitfile of the batch.
int32_t FilesOf(const afBitfile* b) { return b->aggregate != 0 && b->numFiles > 0 ? b->numFiles : 1; }

constexpr int kRootShared = 3;

// The batch limits: SELFTUNETXNSIZE, else MOVEBATCHSIZE and MOVESIZETHRESH.
void Limits(int32_t* count, uint64_t* bytes) {
  // Without options, or with values of zero or less, a batch holds up to 40 bitfiles and 500 *
  // 1048576 = 524288000 bytes. The threshold is widened to 64 bits before it is multiplied, since
  // 2048 would already pass the range of a signed 32-bit number. Gathering stops only once the
  // threshold is passed, so the last bitfile may exceed it.
  const ServerOptions* o = optServerOptions();
  if (o != nullptr && o->selfTuneTxnSize != 0) {
    *count = 1000;
    *bytes = 2147483648ULL;
    TRACE(TR_AFMOVE, "Self tuning enabled, moveSizeThreshold=%d.%d, moveBatchSize=%d\n", 0, static_cast<int>(*bytes),
          1000);
    return;
  }
  *count = o != nullptr && o->moveBatchSize > 0 ? o->moveBatchSize : 40;
  *bytes = static_cast<uint64_t>(o != nullptr && o->moveSizeThresh > 0 ? o->moveSizeThresh : 500) * 1048576ULL;
}

// One bitfile of a batch.
struct MoveItem {
  afBitfile* b;
  // Set by TakeRow for node and offsite moves and 0 otherwise. For an offsite move it names the
  // bitfile whose offsite copy Finish deletes.
  uint64_t alias;
  // Set in the batch's pass for a bitfile that is in use, passed over or unreadable. Both the
  // finishing loop and the retry skip it then, so it is neither deleted nor counted again.
  int32_t done;
  // Set anew by each MoveOne, since a retry may decide differently after the target pool changed;
  // CountMoved uses it to choose the counters.
  int32_t reconstructed;
};

using MoveList = af::BatchList<MoveItem>;

// Every segment of the bitfile locked in the transaction; false when one is
// held by another transaction.
bool LockSegments(tmTxnDesc* t, const afBitfile* b) {
  // Locks taken before a refusal are not given back here; they stay with the transaction until the
  // caller ends it.
  const SegmentDesc* s = AfCatSegs(b);
  for (int32_t i = 0; i < b->numCatSegs; ++i)
    if (ssLockSeg(t, s[i].volId, s[i].start, s[i].offset) != 0) return false;
  return true;
}

// The move of one bitfile in the batch's transaction: a reconstruction, a
// copy into another pool, or a relocation within its own pool.
int MoveOne(afMoveCtl* m, bfTxnDesc* d, MoveItem& f, int reconSafe, int32_t* volId, uint64_t* newSize,
            int32_t* regions) {
  afBitfile* b = f.b;
  *volId = 0;
  *newSize = 0;
  *regions = 0;
  // Process queries read this size under the same mutex, and TakeMoveFigures shows the zero set
  // after the copy as "None".
  pkAcquireMutex(BfCopyMutex());
  m->currentBytes = H64(b->size);
  pkReleaseMutex(BfCopyMutex());
  int rc;
  // Reclamation asks for reconstruction by itself, move data and node moves only when the command
  // did, and a migration does not.
  const bool wantRecon =
      m->processClass == AF_MOVE_CLASS_RECLAIM ||
      ((m->processClass == AF_MOVE_CLASS_DATA || m->processClass == AF_MOVE_CLASS_NODE) && m->reconstruct != 0);
  f.reconstructed = 0;
  // Rebuilding pays only when the aggregate holds space of deleted files: with a physical size of
  // 1000 and a logical size of 600 it is rebuilt, with 1000 and 1000 it is copied like any other
  // bitfile. The server-wide flag, read once per batch, must be exactly 1.
  if (wantRecon && b->aggregate != 0 && b->aggrPhysSize > b->aggrLogSize && reconSafe == 1) {
    f.reconstructed = 1;
    rc = BfReconstruct(d, m->targetPoolId, b->srvId, b->bitfileId, b->ck1, b->ck2, b->size, b->numFiles,
                       b->insertDate, b->poolId, AfCatSegs(b), b->numCatSegs, b->dataFormat, 0, 0, newSize, regions);
  } else if (m->targetPoolId != b->poolId) {
    rc = bf::Neighbours().bfCopy(d, m->targetPoolId, b->srvId, H64(b->bitfileId), b->ck1, b->ck2, H64(b->size),
                                 b->insertDate, b->poolId, AfCatSegs(b), b->numCatSegs, b->dataFormat, 0,
                                 b->aggregate, volId);
  } else {
    rc = AfRelocateBitfile(d, b, m->opCode, volId);
  }
  pkAcquireMutex(BfCopyMutex());
  m->currentBytes = HiLo64{0, 0};
  pkReleaseMutex(BfCopyMutex());
  return rc;
}

// What follows a moved bitfile in its transaction: the old copy leaves its
// pool (for an offsite move, the offsite copy of the alias).
int Finish(afMoveCtl* m, bfTxnDesc* d, const MoveItem& f) {
  const afBitfile* b = f.b;
  if (Offsite(m)) {
    // The copy read stays; the offsite copy in the target pool goes (the
    // new copy's rows are written at prepare).
    TRACE(TR_AFMOVE, "MoveBatch deleting offsite bitfile %u.%u.\n", static_cast<unsigned>(f.alias >> 32),
          static_cast<unsigned>(f.alias));
    int rc = bf::Neighbours().afDeleteMovedBitfile(d->txn, m->targetPoolId, b->srvId, f.alias);
    // An old copy that is already gone becomes 1, apart from real failures: MoveBatch then drops
    // to the retry, and the retry leaves just this bitfile out.
    return rc == BF_NOT_FOUND ? 1 : rc;
  }
  if (f.reconstructed != 0) {
    TRACE(TR_AFMOVE, "MoveBatch deleting reconstructed bitfile %u.%u.\n", static_cast<unsigned>(b->bitfileId >> 32),
          static_cast<unsigned>(b->bitfileId));
  } else if (m->targetPoolId == b->poolId) {
    TRACE(TR_AFMOVE, "MoveBatch updating relocated bitfile %u.%u.\n", static_cast<unsigned>(b->bitfileId >> 32),
          static_cast<unsigned>(b->bitfileId));
  } else {
    TRACE(TR_AFMOVE, "MoveBatch deleting moved bitfile %u.%u.\n", static_cast<unsigned>(b->bitfileId >> 32),
          static_cast<unsigned>(b->bitfileId));
  }
  // The three cases above differ only in their trace; the deletion is the same. It runs in the
  // transaction that made the new copy, so the bitfile does not lose its old copy unless the new
  // one is committed with it.
  int rc = AfDeleteBitfileCopy(d, b->poolId, b->srvId, b->bitfileId, 1);
  return rc == BF_NOT_FOUND ? 1 : rc;
}

// Bytes are counted by the old size, also for a reconstruction; the new size goes only into the
// before and after figures. An aggregate rebuilt from 1000 to 600 bytes counts as 1000 bytes
// moved, 1000 before and 600 after.
void CountMoved(afMoveCtl* m, const MoveItem& f, uint64_t newSize, int32_t regions) {
  pkAcquireMutex(BfCopyMutex());
  m->batchFilesDone += FilesOf(f.b);
  Add(&m->batchBytesDone, f.b->size);
  if (f.reconstructed != 0) {
    m->reconFiles += FilesOf(f.b);
    ++m->reconAggregates;
    m->reconCount += regions;
    Add(&m->reconBytesBefore, f.b->size);
    Add(&m->reconBytesAfter, newSize);
  }
  pkReleaseMutex(BfCopyMutex());
}

void CountUnreadable(afMoveCtl* m, const afBitfile* b) {
  pkAcquireMutex(BfCopyMutex());
  m->batchFilesUnread += FilesOf(b);
  Add(&m->batchBytesUnread, b->size);
  pkReleaseMutex(BfCopyMutex());
}

// Folds a finished batch into the process's totals. `bitfiles` counts aggregates as one, while the
// file counts gathered by CountMoved include their logical files.
void AddBatchToTotals(afMoveCtl* m, int32_t bitfiles) {
  pkAcquireMutex(BfCopyMutex());
  af::AddBatchCounts(m, bitfiles);
  m->retryTxns += m->batchRetryTxns;
  m->retryFailures += m->batchRetryFailures;
  m->batchRetryTxns = 0;
  m->batchRetryFailures = 0;
  pkReleaseMutex(BfCopyMutex());
  m->bitfilesMoved += bitfiles;
}

// 21 (no space in the target): a migration moves on to the target's next
// pool and the batch is tried again there; anything else ends with 13.
bool NextTargetPool(afMoveCtl* m) {
  // The new target is stored in the move control, so the batches that follow go straight to it. A
  // pool without a next pool ends the chain and the move ends with 13.
  if (m->processClass != AF_MOVE_CLASS_MIGRATE) return false;
  afPoolDesc* p = nullptr;
  if (AfGetPool(m->targetPoolId, &p) != 0 || p == nullptr || p->nextPoolId == 0) return false;
  m->targetPoolId = p->nextPoolId;
  return true;
}

// The one-at-a-time retry of a failed batch.
int RetryOneByOne(afMoveCtl* m, MoveList& batch, int reconSafe) {
  // The aborted batch moved nothing, so its done counts go back to zero. The unread counts are
  // kept on purpose: those bitfiles are marked done, the retry skips them and nobody would count
  // them again.
  pkAcquireMutex(BfCopyMutex());
  m->batchFilesDone = 0;
  m->batchBytesDone = HiLo64{0, 0};
  m->batchRetryTxns = 0;
  m->batchRetryFailures = 0;
  pkReleaseMutex(BfCopyMutex());
  ++m->batchesRetried;
  int32_t moved = 0;
  int rc = batch.RetryEach(m, [&](MoveItem& f, int attempt, tmTxnDesc* t, bfTxnDesc* d, bool* again) -> int {
    ++m->batchRetryTxns;
    // Held by another transaction: the bitfile stays on the volume and the retry goes on with the
    // next one, without waiting and without a further attempt.
    if (!LockSegments(t, f.b)) {
      tmAbort(t);
      return 0;
    }
    int32_t volId = 0, regions = 0;
    uint64_t newSize = 0;
    int rc = MoveOne(m, d, f, reconSafe, &volId, &newSize, &regions);
    if (rc != 0) ++m->batchRetryFailures;
    if (rc == 0) {
      // The old copy is deleted before the commit, so that copy and deletion become valid
      // together.
      int after = Finish(m, d, f);
      if (after != 0) {
        ++m->batchRetryFailures;
        tmAbort(t);
        if (after == 1) return 0;
        return after;
      }
      if ((rc = BfCommitOwnTxn(t)) != 0) {
        ++m->batchRetryFailures;
        return rc;
      }
      // Counted after the commit, so a failed attempt has nothing to take back. MoveBatch counts
      // earlier and has to undo instead.
      CountMoved(m, f, newSize, regions);
      ++m->txnsCommitted;
      ++moved;
      return 0;
    }
    // Ended before the code is judged: the wait below then holds none of the failed attempt's
    // locks, and another attempt starts in a fresh transaction.
    tmAbort(t);
    if (rc == 1) return 0;
    if (rc == 4) {
      // A bitfile still locked at the third attempt is left on the volume and the move goes on,
      // whereas codes 7, 8 and 16 end the move at that point.
      if (attempt == 3) return 0;
      // Wait for the holder by taking and releasing its locks.
      tmTxnDesc* w = nullptr;
      if (tmBegin(&w) != 0) return BF_INTERNAL;
      // The locks are only asked for in order to wait; the abort right after gives them up, and
      // the next attempt takes its own.
      int lrc = AfLockBfRoot(w, 1) != 0 || AfLockBitfile(w, f.b->srvId, f.b->bitfileId, kRootShared) != 0;
      tmAbort(w);
      if (lrc != 0) return BF_LOCK_REFUSED;
      *again = true;
      return 0;
    }
    // An unreadable bitfile does not stop the move, but its count keeps AfMoveDataThread from
    // calling the process a success and from deleting the volume.
    if (rc == 6 || rc == 11) {
      CountUnreadable(m, f.b);
      return 0;
    }
    if (rc == 7 || rc == 8 || rc == 16) {
      if (attempt == 3) return rc;
      *again = true;
      return 0;
    }
    if (rc == 21) {
      // For a migration whose target 5 is full and names 7 as its next pool, the next attempt
      // copies the same bitfile into 7.
      if (NextTargetPool(m)) {
        *again = true;
        return 0;
      }
      return 13;
    }
    return rc;
  });
  // The totals are updated only when the whole batch was worked through. Otherwise the commits
  // made so far remain in the batch counts, which TakeMoveFigures still includes.
  if (rc != 0) return rc;
  AddBatchToTotals(m, moved);
  return 0;
}

// Moves a batch in one transaction and two passes: first each bitfile is copied, then the old
// copies are deleted, then it commits. A problem that may concern a single bitfile aborts the
// whole and hands the batch to RetryOneByOne; cancellation, a full target without a successor and
// unexpected codes end the move at once.
int MoveBatch(afMoveCtl* m, MoveList& batch) {
  TRACE(TR_AFMOVE, "Moving bitfile batch SrvId=%d, PoolId=%d, Ck1=%d, Ck2=%d, Count=%d, for volume %s(%d)\n",
        m->batchSrvId, m->targetPoolId, m->batchCk1, m->batchCk2, batch.count, m->srcVolName, m->srcVolId);
  pkAcquireMutex(BfCopyMutex());
  m->batchFilesDone = 0;
  m->batchBytesDone = HiLo64{0, 0};
  m->batchFilesUnread = 0;
  m->batchBytesUnread = HiLo64{0, 0};
  const int reconSafe = BfAnchor() != nullptr ? BfAnchor()->reconstructionSafe : 0;
  pkReleaseMutex(BfCopyMutex());
  for (int32_t i = 0; i < batch.count; ++i) {
    batch.items[i].done = 0;
    batch.items[i].reconstructed = 0;
  }
  // CountMoved writes the reconstruction figures straight into the process's totals, not into
  // batch counts that could be dropped. They are therefore remembered here and put back on each
  // path that aborts.
  const int32_t reconFiles = m->reconFiles, reconAggregates = m->reconAggregates, reconCount = m->reconCount;
  const HiLo64 before = m->reconBytesBefore, after = m->reconBytesAfter;
  auto undoRecon = [&]() {
    pkAcquireMutex(BfCopyMutex());
    m->reconFiles = reconFiles;
    m->reconAggregates = reconAggregates;
    m->reconCount = reconCount;
    m->reconBytesBefore = before;
    m->reconBytesAfter = after;
    pkReleaseMutex(BfCopyMutex());
  };
  tmTxnDesc* t = nullptr;
  bfTxnDesc* d = nullptr;
  int rc = af::BeginDataTxn(m, &t, &d, "Error beginning transaction.~");
  if (rc != 0) return rc;
  bool failed = false;
  int32_t moved = 0;
  for (int32_t i = 0; i < batch.count && !failed; ++i) {
    MoveItem& f = batch.items[i];
    // Tested before each bitfile, so a cancel takes effect within a large batch; the copies made
    // so far are given up with the transaction.
    if (Cancelled(m)) {
      tmAbort(t);
      undoRecon();
      return 18;
    }
    if (!LockSegments(t, f.b)) {
      // Another transaction uses the bitfile: left for a later pass.
      f.done = 1;
      continue;
    }
    int32_t volId = 0, regions = 0;
    uint64_t newSize = 0;
    rc = MoveOne(m, d, f, reconSafe, &volId, &newSize, &regions);
    switch (rc) {
      case 0:
        // Counted before the commit, so that a query shows progress within the batch. If the batch
        // is aborted for the retry, RetryOneByOne clears these counts.
        CountMoved(m, f, newSize, regions);
        ++moved;
        break;
      case 1: f.done = 1; break;
      case 6:
      case 11:
        f.done = 1;
        CountUnreadable(m, f.b);
        // One unreadable bitfile fails the batch so that the readable ones are moved singly. It
        // was marked done and counted above, so the retry passes it over.
        failed = true;
        break;
      case 21:
        // The move control already names the next pool here. Failing the batch sends each of its
        // bitfiles there through the retry, since the copies made into the full pool are aborted.
        if (NextTargetPool(m)) {
          failed = true;
          break;
        }
        tmAbort(t);
        undoRecon();
        return 13;
      // Codes that may come from one bitfile or pass with time: the batch is given up and each
      // bitfile gets its own transaction.
      case 4:
      case 7:
      case 8:
      case 16:
      case 54: failed = true; break;
      default: tmAbort(t); undoRecon(); return rc;
    }
  }
  for (int32_t i = 0; i < batch.count && !failed; ++i) {
    if (batch.items[i].done != 0) continue;
    int frc = Finish(m, d, batch.items[i]);
    // One copy already deleted elsewhere would leave the batch half finished, so everything is
    // aborted and moved singly.
    if (frc == 1) failed = true;
    else if (frc != 0) {
      tmAbort(t);
      undoRecon();
      return frc;
    }
  }
  if (!failed) {
    if ((rc = BfCommitOwnTxn(t)) != 0) {
      undoRecon();
      return rc;
    }
    ++m->txnsCommitted;
    AddBatchToTotals(m, moved);
    return 0;
  }
  tmAbort(t);
  // Must come before the retry, which counts each reconstruction again; with 2 aggregates rebuilt
  // in the batch the totals would otherwise end at 4.
  undoRecon();
  return RetryOneByOne(m, batch, reconSafe);
}

// A collocation cluster on the volume.
struct Cluster {
  // One row of the volume's cluster table. ck1 serves as node id and ck2 as file space id where a
  // pending restore is reported; done is set once the cluster was walked or passed over, which
  // ends the selection loop.
  int32_t hasData, done, srvId, ck1, ck2;
};

}  // namespace

// The names of the logical files of a bitfile recorded damaged in the
// source pool, each in one message.
int AfReportDamagedBitfile(afMoveCtl* m, int32_t srvId, uint64_t bitfileId, const char* name) {
  af::BitfileObjects objects;
  // The answer is not needed: after a failed look-up the list holds the bitfile itself, and that
  // one is named.
  objects.Resolve(m->transaction, srvId, bitfileId);
  auto report = [&](const ImResolvedObject& names) {
    if (m->otherVols != 0 && (m->processClass == AF_MOVE_CLASS_DATA || m->processClass == AF_MOVE_CLASS_RECLAIM)) {
      outRptf(m->report, m->processClass == AF_MOVE_CLASS_DATA ? 1166 : 1167, name, names.nodeName,
              names.copyTypeText, names.fsName, names.objName, names.versionText);
      return;
    }
    switch (m->processClass) {
      case AF_MOVE_CLASS_DATA:
      case AF_MOVE_CLASS_NODE:
        outRptf(m->report, 1161, name, names.nodeName, names.copyTypeText, names.fsName, names.objName);
        break;
      case AF_MOVE_CLASS_RECLAIM:
        outRptf(m->report, 1162, name, names.nodeName, names.copyTypeText, names.fsName, names.objName);
        break;
      case AF_MOVE_CLASS_MIGRATE:
        outRptf(m->report, 1168, name, names.nodeName, names.copyTypeText, names.fsName, names.objName,
                names.versionText);
        break;
      default: OUT_DIAG("Unexpected moveType %d.~", m->processClass); break;
    }
  };
  return bf::ForEachResolvedObject(m->transaction, objects.list, objects.count, false, report);
}

namespace {

// An aggregate's attributes read under its lock, which is given back at
// once: the walk's transaction holds no lock that a batch's deletion waits
// for.
int AggrAttributes(tmTxnDesc* t, int32_t srvId, uint64_t id, uint64_t* physical, uint64_t* logical, int32_t* files) {
  if (BfLockAggregate(t, srvId, id, kRootShared) != 0) return BF_LOCK_REFUSED;
  // BF_NOT_FOUND is passed on unchanged; TakeRow reads it as a bitfile that is no aggregate.
  int rc = BfGetAggrAttributes(t, srvId, id, 0, physical, logical, files);
  BfUnlockAggregate(t, srvId, id);
  return rc;
}

// The descriptor of the bitfile of a segment row to move, with its
// aggregate attributes, or none when it is passed over.
int TakeRow(afMoveCtl* m, const af::SegmentRow& r, afBitfile** out, uint64_t* alias, bool* restorePending) {
  *out = nullptr;
  *alias = 0;
  *restorePending = false;
  bfCopyCtl* c = m->processClass == AF_MOVE_CLASS_NODE ? Ctl(m) : nullptr;
  if (c != nullptr) {
    int must = 0;
    uint64_t id = 0;
    // A node move takes only the bitfiles that this test selects. With `must` 0 the row is passed
    // over: the answer is 0 and the descriptor stays null.
    int rc = BfTestFileForMoveNode(m->transaction, r.srvId, r.bitfileId, r.poolId, c, &must, &id);
    if (rc != 0) return rc;
    if (must == 0) return 0;
    *alias = id;
  } else if (Offsite(m)) {
    // Only a bitfile whose copy lies on one of the offsite volumes moves,
    // once, from the row of its first segment.
    if (r.segNo != 0) return 0;
    int must = 0;
    uint64_t id = 0;
    int rc = BfTestOffsiteMoveFileEx(m->transaction, r.srvId, r.bitfileId, Ctl(m), &must, &id);
    // The bitfile disappeared after its row was read, which is no failure of the walk.
    if (rc == BF_NOT_FOUND) return 0;
    if (rc != 0) return rc;
    if (must == 0) return 0;
    *alias = id;
  }
  // The damage record concerns the copy in the source pool. It is not consulted when the move
  // reads from other volumes, as the offsite path of AfMoveData requests with this flag.
  if (m->otherVols == 0) {
    int damaged = 0;
    int rc = AfIsBitfileDamaged(m->transaction, r.srvId, r.bitfileId, r.poolId, &damaged);
    if (rc != 0) return rc;
    if (damaged != 0) {
      afBitfile* b = nullptr;
      rc = AfGetBitfileAttr(m->transaction, r.poolId, r.srvId, r.bitfileId, &b);
      if (rc == BF_NOT_FOUND) return 0;
      if (rc != 0) return rc;
      uint64_t physical = 0, logical = 0;
      int32_t files = 1;
      // When the aggregate's attributes cannot be read, the damaged bitfile still counts as one
      // unread file.
      if (AggrAttributes(m->transaction, r.srvId, r.bitfileId, &physical, &logical, &files) != 0) files = 1;
      pkAcquireMutex(BfCopyMutex());
      // Goes into the totals directly: rows are judged while a batch is being gathered, and
      // MoveBatch clears the batch's unread counts when it starts.
      m->unreadFiles += files;
      Add(&m->unreadBytes, b->size);
      pkReleaseMutex(BfCopyMutex());
      AfFreeBitfile(b);
      return AfReportDamagedBitfile(m, r.srvId, r.bitfileId, m->srcVolName);
    }
  }
  afBitfile* b = nullptr;
  int rc = AfGetBitfileAttr(m->transaction, r.poolId, r.srvId, r.bitfileId, &b);
  // Rows can outlast their bitfile, for example when it was deleted while the volume was being
  // walked. Such a row is passed over.
  if (rc == BF_NOT_FOUND) return 0;
  if (rc != 0) return rc;
  uint64_t physical = 0, logical = 0;
  int32_t files = 0;
  // Only an aggregate gets its sizes and file count filled in. MoveOne needs them to judge a
  // reconstruction and FilesOf to count logical files.
  rc = AggrAttributes(m->transaction, r.srvId, r.bitfileId, &physical, &logical, &files);
  if (rc == 0) {
    b->aggregate = 1;
    b->aggrPhysSize = physical;
    b->aggrLogSize = logical;
    b->numFiles = files;
  } else if (rc != BF_NOT_FOUND) {
    AfFreeBitfile(b);
    return rc;
  }
  // A restartable restore of the node's file space keeps its data where it
  // is.
  if (bf::Catalogue().imTestRestoreCluster(m->transaction, b->ck1, b->ck2, nullptr, 0, nullptr, 0) == 17) {
    *restorePending = true;
    AfFreeBitfile(b);
    return 0;
  }
  *out = b;
  return 0;
}

void ReportRestorePending(afMoveCtl* m, int32_t nodeId, int32_t fsId, int32_t* lastNode, int32_t* lastFs) {
  // Suppresses repeats in a row only: bitfiles of file spaces A, A, B, A give three messages, for
  // A, B and A.
  if (nodeId == *lastNode && fsId == *lastFs) return;
  *lastNode = nodeId;
  *lastFs = fsId;
  char node[65] = "";
  // The message is wanted even when the name cannot be found, so node 12 then appears as "(12)".
  if (bf::Catalogue().admNodeNameForId(m->transaction, nodeId, node) != 0)
    std::snprintf(node, sizeof node, "(%d)", nodeId);
  char fs[IM_FS_NAME_MAX + 1] = "";
  if (bf::Catalogue().imGetFsName(m->transaction, nodeId, fsId, fs) != 0) std::snprintf(fs, sizeof fs, "(%d)", fsId);
  outRptf(m->report, 1171, node, fs, m->srcVolName, fsId);
}

// The walk of the volume: every bitfile of the cluster `only` (null: every
// bitfile) in batches.
int MoveRows(afMoveCtl* m, const Cluster* only) {
  int32_t batchSize = 0;
  uint64_t threshold = 0;
  Limits(&batchSize, &threshold);
  af::SegmentScan scan;
  scan.lockRoot = only == nullptr;
  int rc = scan.Open(m);
  if (rc != 0) return rc;
  // Lives outside the loop because a row held back while one batch was gathered must open the
  // next; otherwise its bitfile would be left out.
  af::SegmentRow pending;
  MoveList batch;
  int32_t lastNode = -1, lastFs = -1;
  bool skippedRestore = false;
  int32_t rows = 0;
  // Each row of the scan: its bitfile added to the batch, passed over, or
  // held back for the next batch.
  auto judge = [&](const af::SegmentRow& r, bool read, bool* full) -> int {
    // A cluster's walk may read many rows of other clusters without moving anything, so it gives
    // way to other threads now and then: with a batch size of 40, at each 160th row.
    if (read && only != nullptr && ++rows % (4 * batchSize) == 0) pkYieldThread();
    // A bitfile has a row for each of its segments but is moved as a whole. Later segments of the
    // bitfile added last are dropped here, before its descriptor is read again; a second entry
    // would copy it twice in one transaction.
    if (batch.count > 0 && r.segNo > 0 && batch.items[batch.count - 1].b->srvId == r.srvId &&
        batch.items[batch.count - 1].b->bitfileId == r.bitfileId) {
      TRACE(TR_AFMOVE, "MoveVolume not adding segment %d of bitfile %d.%d, to batch list.\n", r.segNo,
            static_cast<int>(r.bitfileId >> 32), static_cast<int>(r.bitfileId));
      return 0;
    }
    afBitfile* b = nullptr;
    uint64_t alias = 0;
    bool restore = false;
    if (int rc = TakeRow(m, r, &b, &alias, &restore); rc != 0) return rc;
    if (restore) {
      skippedRestore = true;
      // The cluster keys of the bitfile passed over name its node and file
      // space; the descriptor is read again for them.
      afBitfile* named = nullptr;
      if (AfGetBitfileAttr(m->transaction, r.poolId, r.srvId, r.bitfileId, &named) == 0) {
        ReportRestorePending(m, named->ck1, named->ck2, &lastNode, &lastFs);
        AfFreeBitfile(named);
      }
      return 0;
    }
    if (b == nullptr) return 0;
    if (only != nullptr) {
      // Each cluster's walk scans the complete volume and picks its own bitfiles, so 3 clusters
      // mean 3 scans. The descriptor of a foreign bitfile must be freed here, as no batch owns it.
      if (b->srvId != only->srvId || b->ck1 != only->ck1 || b->ck2 != only->ck2) {
        TRACE(TR_AFMOVE, "MoveCluster not adding bitfile %d.%d to batch list -- not in current cluster.\n",
              static_cast<int>(b->bitfileId >> 32), static_cast<int>(b->bitfileId));
        AfFreeBitfile(b);
        return 0;
      }
    } else if (af::EndsBatch(m, batch.count, b)) {
      return af::HoldBack(&pending, r, b, full);
    }
    // In a walk of the whole volume the first bitfile gives the batch its cluster. For a single
    // cluster MoveVolumeCollocated has set the keys already.
    return batch.Add(m, b, alias, only == nullptr);
  };
  for (;;) {
    bool end = false;
    rc = batch.Gather(m, scan, &pending, batchSize, threshold, &end, judge);
    if (rc != 0) return rc;
    // Gathering stops early only when a batch has bitfiles, so an empty one normally means that
    // the remaining rows held nothing to move.
    if (batch.count == 0) {
      if (!end && pending.have) continue;
      // Bitfiles kept back by a pending restore do not stop the walk; 82 is answered only after
      // the rest was moved.
      return skippedRestore ? BF_LOCK_REFUSED : 0;
    }
    if ((rc = MoveBatch(m, batch)) != 0) return rc;
    // A scan that reached its end while this batch was gathered must not be read further, so the
    // walk ends after moving it.
    if (end) return skippedRestore ? BF_LOCK_REFUSED : 0;
  }
}

int AfGetClusterList(tmTxnDesc* t, int32_t volId, Cluster** list, int32_t* count) {
  *list = nullptr;
  *count = 0;
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kAfVolClusters, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kAfVolClusters);
    return BF_INTERNAL;
  }
  ColumnVector key[1] = {tbInt32Column(volId)};
  if (tbSearchBounds(h, key, 1, 0, key, 1, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAfVolClusters);
    return BF_NO_MEMORY;
  }
  int32_t room = 8;
  Cluster* c = static_cast<Cluster*>(PK_ALLOC(sizeof(Cluster) * static_cast<size_t>(room)));
  if (c == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Extend Cluster List Buffer", static_cast<int>(sizeof(Cluster) * room));
    return BF_NO_MEMORY;
  }
  int32_t n = 0;
  for (;;) {
    ColumnVector row[6]{};
    rc = tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) break;
    if (rc != 0) {
      PK_FREE(c);
      outMsgf(106, __FILE__, __LINE__, rc, kAfVolClusters);
      return BF_INTERNAL;
    }
    if (n == room) {
      // Grows by half: 8 entries become 12, then 18. The old list stays valid until the copy is
      // made and is freed if the allocation fails.
      int32_t grown = room + room / 2;
      auto* bigger = static_cast<Cluster*>(PK_ALLOC(sizeof(Cluster) * static_cast<size_t>(grown)));
      if (bigger == nullptr) {
        PK_FREE(c);
        outMsgf(132, __FILE__, __LINE__, "Extend Cluster List Buffer", static_cast<int>(sizeof(Cluster) * grown));
        return BF_NO_MEMORY;
      }
      std::memcpy(bigger, c, sizeof(Cluster) * static_cast<size_t>(n));
      PK_FREE(c);
      c = bigger;
      room = grown;
    }
    c[n] = Cluster{0, 0, tbIntColumn(row[1], 0), tbIntColumn(row[2], 0), tbIntColumn(row[3], 0)};
    TRACE(TR_AFMOVE, "Cluster SrvId=%d, Ck1=%d, Ck2=%d found on volume id %d\n", c[n].srvId, c[n].ck1, c[n].ck2,
          volId);
    ++n;
  }
  *list = c;
  *count = n;
  return 0;
}

// Walks the volume once per cluster, so that the data of a cluster is written together in the
// target pool. Several batches may be needed for one cluster.
int MoveVolumeCollocated(afMoveCtl* m) {
  Cluster* list = nullptr;
  int32_t count = 0;
  int rc = AfGetClusterList(m->transaction, m->srcVolId, &list, &count);
  if (rc != 0) return rc;
  for (int32_t i = 0; i < count; ++i)
    TRACE(TR_AFMOVE, "Collocation cluster SrvId=%d, Ck1=%d, Ck2=%d found on volume %s(%d).\n", list[i].srvId,
          list[i].ck1, list[i].ck2, m->srcVolName, m->srcVolId);
  int32_t previous = -1, ordinal = 0;
  int32_t lastNode = -1, lastFs = -1;
  bool skippedRestore = false;
  while (rc == 0) {
    int32_t next = -1;
    // Prefers another file space of the node just handled, so a node's data stays together. For
    // the clusters (node 1, space 1), (2, 1), (1, 2) the order is first, third, second. At the
    // start `previous` is -1 and the second loop takes the first open cluster.
    for (int32_t i = 0; previous >= 0 && i < count && next < 0; ++i)
      if (list[i].done == 0 && list[i].srvId == list[previous].srvId && list[i].ck1 == list[previous].ck1) next = i;
    for (int32_t i = 0; i < count && next < 0; ++i)
      if (list[i].done == 0) next = i;
    if (next < 0) break;
    Cluster& k = list[next];
    TRACE(TR_AFMOVE, "Moving data for cluster SrvId=%d, Ck1=%d, Ck2=%d on volume %s(%d).\n", k.srvId, k.ck1, k.ck2,
          m->srcVolName, m->srcVolId);
    outRptf(m->report, 1142, ++ordinal, count, m->srcVolName);
    m->batchSrvId = k.srvId;
    m->batchCk1 = k.ck1;
    m->batchCk2 = k.ck2;
    // Tested once here to spare the scan of the volume. TakeRow tests again for each bitfile, as a
    // restore may become pending during the walk.
    if (bf::Catalogue().imTestRestoreCluster(m->transaction, k.ck1, k.ck2, nullptr, 0, nullptr, 0) == 17) {
      ReportRestorePending(m, k.ck1, k.ck2, &lastNode, &lastFs);
      skippedRestore = true;
    } else {
      int selected = 1;
      bfCopyCtl* c = m->processClass == AF_MOVE_CLASS_NODE ? Ctl(m) : nullptr;
      if (c != nullptr) {
        // In a node move a cluster that is not selected is only marked done, without a scan.
        int trc = BfTestClusterForMoveNode(k.ck1, k.ck2, c, &selected);
        if (trc != 0) {
          OUT_DIAG("Error (%d) testing cluster, ck1=%d, ck2=%d for move node.\n", trc, k.ck1, k.ck2);
          rc = trc;
          break;
        }
      }
      if (selected != 0) {
        TRACE(TR_AFMOVE, "Moving bitfiles for cluster SrvId=%d, PoolId=%d, Ck1=%d, Ck2=%d, for volume %s(%d)\n",
              k.srvId, m->targetPoolId, k.ck1, k.ck2, m->srcVolName, m->srcVolId);
        rc = MoveRows(m, &k);
        // 82 from one cluster must not keep the others from moving. It is remembered, the loop
        // goes on, and the code is given back after the last cluster.
        if (rc == BF_LOCK_REFUSED) {
          skippedRestore = true;
          rc = 0;
        }
      }
    }
    k.done = 1;
    previous = next;
  }
  PK_FREE(list);
  if (rc == 0 && skippedRestore) rc = BF_LOCK_REFUSED;
  return rc;
}

}  // namespace

// The process's end message by result.
int AfMoveDataEndMessage(int result) {
  // -1 marks a result without a message; AfMoveDataThread then writes a diagnostic and uses 1156,
  // the message of 87.
  switch (result) {
    case 0: return 1141;
    case 2:
    case 13: return 1149;
    case 3: return 1150;
    case 5: return 1146;
    case 7: return 1147;
    case 8: return 1148;
    case 15: return 1144;
    case 16:
    case 17: return 1145;
    case 18: return 1143;
    case 82: return 1153;
    case 83: return 1155;
    case 84: return 1154;
    case 85: return 1151;
    case 86: return 1152;
    case 87: return 1156;
    case 88: return 1160;
    default: return -1;
  }
}

namespace {

std::string VolNameOf(tmTxnDesc* t, int32_t volId) {
  char name[SS_QUERY_VOL_NAME_SIZE] = "";
  // A volume whose name cannot be read, or is empty, is shown by its id, such as "(17)", so
  // messages still point to it.
  if (ssGetVolName(t, volId, name) != 0 || name[0] == '\0') std::snprintf(name, sizeof name, "(%d)", volId);
  return name;
}

// The thread's argument: the move control and, for a caller that waits,
// its wait record.
struct MoveDataRun {
  afMoveCtl* m;
  // Null for a background process. Otherwise it lies in the stack frame of AfMoveData, so the
  // thread must not touch it once it has signalled the caller.
  bfCopyWait* wait;
};

}  // namespace

// ---------------------------------------------------------------------------
// Relocation within the bitfile's own pool
// ---------------------------------------------------------------------------

int AfRelocateBitfile(bfTxnDesc* d, const afBitfile* b, int32_t, int32_t* volId) {
  int32_t strategy = 0;
  int rc = ssOpenPoolById(d->txn, b->poolId, &strategy);
  if (rc != 0) return rc == SS_MEMORY ? BF_NO_MEMORY : rc == SS_POOL_NOT_FOUND ? BF_NO_POOL : BF_INTERNAL;
  // The new segments are written on other volumes of the pool (the session
  // excludes the source volume); the copy's rows are rewritten when the
  // batch finishes it (the old rows go, the new ones are written at
  // prepare).
  return AfCopy(d, b->poolId, b->srvId, b->bitfileId, b->ck1, b->ck2, b->size, b->insertDate, b->poolId,
                AfCatSegs(b), b->numCatSegs, b->dataFormat, 0, b->aggregate, volId);
}

// ---------------------------------------------------------------------------
// The engine's entry
// ---------------------------------------------------------------------------

int AfMoveVolume(afMoveCtl* m) {
  int32_t collocate = 0;
  // Read once, from the target at the start. If a migration later changes to the next pool, the
  // kind of walk chosen here stays.
  if (ssGetPoolCollocation(m->targetPoolId, &collocate) != 0) return BF_INTERNAL;
  // The source volume takes no new data of this session (move node data
  // has the session exclude every volume holding data of its nodes).
  auto* s = static_cast<bfSession*>(m->session);
  const bool own = s != nullptr && m->processClass != AF_MOVE_CLASS_NODE;
  if (own) ssSetExcludeVols(s->ssSess, &m->srcVolId, 1);
  int rc = collocate != 0 ? MoveVolumeCollocated(m) : MoveRows(m, nullptr);
  // Lifted whatever the result was, because the session belongs to the caller and may live on.
  if (own) ssSetExcludeVols(s->ssSess, nullptr, 0);
  return rc;
}

// ---------------------------------------------------------------------------
// Deletion of an emptied volume
// ---------------------------------------------------------------------------

int AfVolumeHasContents(tmTxnDesc* t, int32_t volId, int* hasContents) {
  *hasContents = 0;
  bfContentsQuery q{};
  q.volId = volId;
  q.strategy = BF_STRATEGY_SEQUENTIAL;
  int rc = bfOpenQueryContents(t, &q);
  if (rc != 0) return rc;
  // One row is enough to answer the question. The query is closed before the code is judged, so a
  // failure does not leave it open.
  rc = bfGetNextContents(&q);
  bfCloseQueryContents(&q);
  if (rc == 0) {
    *hasContents = 1;
    return 0;
  }
  return rc == BF_CONTENTS_END ? 0 : rc;
}

// Contents, scratch status and deletion are handled in one transaction, and each path before the
// deletion aborts it. A refusal by the storage layer counts as "kept", not as an error.
int AfDeleteEmptyVolume(int32_t volId, const char* volName, const char* caller) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning volume deletion transaction.~");
    return BF_INTERNAL;
  }
  int has = 0;
  int rc = AfVolumeHasContents(t, volId, &has);
  if (rc != 0 || has != 0) {
    tmAbort(t);
    return rc != 0 ? rc : 1;
  }
  // Only a scratch volume goes; a defined volume stays in its pool, empty.
  auto* q = static_cast<VolumeQuery*>(PK_ALLOC(sizeof(VolumeQuery)));
  if (q == nullptr) {
    tmAbort(t);
    return BF_NO_MEMORY;
  }
  std::memset(static_cast<void*>(q), 0, sizeof *q);
  q->volPattern = volName;
  int32_t scratch = 0;
  bool found = false;
  if (ssOpenQueryVolume(t, q) == 0) {
    while (ssGetNextVolume(q) == 0)
      if (q->volId == volId) {
        found = true;
        scratch = q->scratch;
        break;
      }
    ssCloseQueryVolume(q);
  }
  PK_FREE(q);
  // A volume that the query did not find is kept as well, since its scratch status is then
  // unknown.
  if (!found || scratch == 0) {
    tmAbort(t);
    return 1;
  }
  rc = ssDeleteVolume(t, volName);
  switch (rc) {
    // The volume is gone only with the commit, so a failed commit is reported as an internal error
    // and not as a deletion.
    case 0: return BfCommitOwnTxn(t) == 0 ? 0 : BF_INTERNAL;
    case SS_VOL_NOT_FOUND:
    case 152:
    case SS_VOL_IN_USE:
    case 162:
    case 164:
    // These codes mean that the volume may not go at present. Answering 1 without a diagnostic
    // lets the finished move stand with its volume left in place.
    case 166:
    case SS_LOCK_REFUSED: tmAbort(t); return 1;
    default:
      OUT_DIAG("Error %d deleting volume %s, 0 bytes moved by %s.~", rc, volName, caller);
      tmAbort(t);
      return BF_INTERNAL;
  }
}

// ---------------------------------------------------------------------------
// MOVE DATA of a sequential volume
// ---------------------------------------------------------------------------

int AfMoveDataThread(void* argument) {
  auto* run = static_cast<MoveDataRun*>(argument);
  afMoveCtl* m = run->m;
  bfCopyWait* wait = run->wait;
  // The thread owns its argument, and both fields have been copied out by now.
  PK_FREE(run);
  int rc = AfMoveVolume(m);
  int message = AfMoveDataEndMessage(rc);
  if (message < 0) {
    OUT_DIAG("Unexpected result code (%d) for Move Data.~", rc);
    message = 1156;
  }
  pkAcquireMutex(BfCopyMutex());
  // A walk that ended with 0 may have left unreadable files. With 3 of them the end message is
  // still that of 0, but the process ends as failed and the volume is not deleted.
  const bool success = rc == 0 && m->unreadFiles == 0;
  pkReleaseMutex(BfCopyMutex());
  if (m->transaction != nullptr) {
    // The walk's transaction ends before the volume is deleted, because the deletion runs in a
    // transaction of its own and must not wait for this one.
    tmAbort(m->transaction);
    m->transaction = nullptr;
  }
  // Without a waiting caller the emptied volume goes before the end is
  // reported (its lease given back first).
  bool deleted = false;
  if (success && wait == nullptr) {
    ssUnleaseVolId(static_cast<bfSession*>(m->session)->ssSess, m->srcVolId);
    AfDeleteEmptyVolume(m->srcVolId, m->srcVolName, "move data");
    deleted = true;
  }
  outRptf(m->report, message, m->srcVolName);
  // The process ends before the move control is freed: until then a query or a cancel can reach
  // the control through the callbacks.
  if (m->processNumber != 0) procEndProcess(m->processNumber, success ? 1 : 0);
  // With a waiting caller and a failure, the caller ends the session (and
  // with it the volume's lease).
  if (rc == 0 || m->report == nullptr) {
    // bfMoveData ends the session when it gets a non-zero code. Ending it here as well in that
    // case would end it twice.
    bfEndSession(m->session);
    m->session = nullptr;
  }
  // The deletion below runs after the control is freed, so id and name are copied first.
  const int32_t volId = m->srcVolId;
  const std::string volName = m->srcVolName;
  PK_FREE(m);
  // The waiting command's transaction may hold the volume's name; it ends
  // once the caller is told, and the deletion waits for it.
  bf::SignalCopyWait(wait, rc);
  if (success && !deleted) AfDeleteEmptyVolume(volId, volName.c_str(), "move data");
  return rc;
}

int AfMoveData(void* session, const char* volName, int32_t volId, int32_t poolId, const char* targetPool,
               int32_t targetPoolId, const char* command, int reconstruct, int32_t* processNumber, char* outVolName,
               OutputStream* stream) {
  if (processNumber != nullptr) *processNumber = 0;
  afMoveCtl* m = AfAllocMoveCtl();
  if (m == nullptr) return BF_NO_MEMORY;
  m->processClass = AF_MOVE_CLASS_DATA;
  m->opCode = 6;
  m->srcVolId = volId;
  std::snprintf(m->srcVolName, sizeof m->srcVolName, "%s", volName);
  m->srcPoolId = poolId;
  m->targetPoolId = targetPoolId;
  std::snprintf(m->targetPoolName, sizeof m->targetPoolName, "%s", targetPool);
  std::snprintf(m->command, sizeof m->command, "%s", command != nullptr ? command : "");
  m->session = session;
  m->report = stream;
  m->reconstruct = reconstruct;
  LocalDate(&m->startDate);
  pkGetTime(&m->startClock);
  // Ends what this function began: the walk's transaction and the control. The session stays open,
  // because bfMoveData ends it on a non-zero result.
  auto fail = [&](int rc) {
    if (m->transaction != nullptr) tmAbort(m->transaction);
    PK_FREE(m);
    return rc;
  };
  int rc = AfGetPool(poolId, &m->pool);
  if (rc != 0) return fail(rc);
  if (tmBegin(&m->transaction) != 0) {
    m->transaction = nullptr;
    OUT_DIAG("Error beginning transaction.~");
    return fail(BF_INTERNAL);
  }
  int has = 0;
  if (AfVolumeHasContents(m->transaction, volId, &has) != 0) return fail(BF_INTERNAL);
  // Tested before accessibility, so an empty volume answers 46 even if it could not be mounted.
  if (has == 0) return fail(46);
  bool offsite = false;
  rc = asTestVolAccessible(m->transaction, volId);
  switch (rc) {
    case 0: break;
    case AS_VOL_UNAVAILABLE: return fail(47);
    case AS_VOL_DESTROYED: return fail(56);
    case AS_VOL_OFFSITE: offsite = true; break;
    case AS_LOCK_REFUSED: return fail(BF_LOCK_REFUSED);
    default: return fail(BF_INTERNAL);
  }
  int32_t* ids = nullptr;
  int32_t count = 0;
  if (AfGetVolList(m->transaction, volId, nullptr, &ids, &count) != 0) {
    if (ids != nullptr) PK_FREE(ids);
    return fail(BF_INTERNAL);
  }
  // The volumes that share bitfiles with the source must be readable too. The loop stops at the
  // first offsite one, since the offsite move then takes over and the state of the remaining
  // volumes no longer decides.
  for (int32_t i = 0; i < count && !offsite; ++i) {
    if (ids[i] == volId || ids[i] == 0) continue;
    int arc = asTestVolAccessible(m->transaction, ids[i]);
    int answer = 0;
    switch (arc) {
      case 0: break;
      case AS_VOL_OFFSITE: offsite = true; break;
      case AS_VOL_UNAVAILABLE: answer = 48; break;
      case AS_VOL_DESTROYED: answer = 59; break;
      case AS_LOCK_REFUSED: answer = BF_LOCK_REFUSED; break;
      default: answer = BF_INTERNAL; break;
    }
    if (answer != 0) {
      // The name must be looked up before `fail` aborts the transaction it is read with.
      if (outVolName != nullptr && (answer == 48 || answer == 59))
        std::snprintf(outVolName, BF_VOL_LIST_NAME_MAX + 1, "%s", VolNameOf(m->transaction, ids[i]).c_str());
      PK_FREE(ids);
      return fail(answer);
    }
  }
  if (offsite) {
    // The data is read from onsite copies: the offsite move names the
    // source volume and its pool, and owns the move control once its
    // worker runs.
    if (ids != nullptr) PK_FREE(ids);
    // From here on the data comes from other copies: TakeRow leaves out its damage test, and
    // AfMoveDataQuery uses the message that names the volume list.
    m->otherVols = 1;
    m->volList = AddString(volName, nullptr);
    if (m->volList == nullptr) return fail(BF_NO_MEMORY);
    m->volCount = 1;
    std::snprintf(m->poolName, sizeof m->poolName, "%s", m->pool != nullptr ? m->pool->name : "");
    int32_t number = 0;
    // The control passes to the offsite move with this call, so the result is returned directly.
    // Going through `fail` would free the control a second time.
    rc = AfMoveOffsiteData(m, &number);
    if (processNumber != nullptr) *processNumber = number;
    return rc;
  }
  for (int32_t i = 0; i < count; ++i)
    if (ids[i] != volId && ids[i] != 0) outRptf(stream, 1157, VolNameOf(m->transaction, ids[i]).c_str());
  if (count > 0) bf::Neighbours().asExpectedUse(m->transaction, ids, count);
  if (ids != nullptr) PK_FREE(ids);
  char name[OUT_MAX_MESSAGE + 1] = "";
  char upper[OUT_MAX_MESSAGE + 1];
  bf::ProcessNames(1158, true, name, upper);
  int32_t number = 0;
  if (procBeginProcess(name, m, AfMoveDataQuery, AfMoveDataCancel, AfMoveDataQueryCounts, &number, upper, stream) !=
      0)
    return fail(BF_NO_MEMORY);
  m->processNumber = number;
  outRptf(stream, 1140, m->srcVolName, number);
  // A caller with a stream waits until the process has ended, so it gets 0 and no number to
  // follow.
  if (processNumber != nullptr) *processNumber = stream != nullptr ? 0 : number;
  bfRegisterEventFunc(m->session, AfMoveEvent, m);
  bfCopyWait wait{};
  const bool waits = stream != nullptr;
  // Allocated rather than kept on the stack, because without a stream this function returns while
  // the thread may still be reading it.
  auto* run = static_cast<MoveDataRun*>(PK_ALLOC(sizeof(MoveDataRun)));
  if (run == nullptr) {
    // The process must end first, since its callbacks hold the control that `fail` frees.
    procEndProcess(number, 0);
    return fail(BF_NO_MEMORY);
  }
  if (waits) bfInitCopyWait(&wait);
  run->m = m;
  run->wait = waits ? &wait : nullptr;
  bool started = false;
  rc = bf::RunMoveThread(AfMoveDataThread, run, "AfMoveDataThread", number, waits ? &wait : nullptr, &started);
  // Once started, the thread frees both `run` and the control, so neither may be touched here.
  // Only when it did not start do they still belong to this function.
  if (started) return rc;
  PK_FREE(run);
  return fail(rc);
}

// ---------------------------------------------------------------------------
// Process callbacks
// ---------------------------------------------------------------------------

int AfMoveDataQuery(int32_t, void* data, char* status) {
  auto* m = static_cast<afMoveCtl*>(data);
  if (m == nullptr || status == nullptr) return 0;
  const af::MoveFigures f = af::TakeMoveFigures(m);
  char text[OUT_MAX_MESSAGE + 1] = "";
  bfCopyCtl* c = m->processClass == AF_MOVE_CLASS_NODE ? Ctl(m) : nullptr;
  // The message depends on the kind of move: a node move names its two pools, a move from other
  // volumes its first listed volume, and an ordinary move the source volume and its pool.
  if (c != nullptr) {
    outFmtMsgf(text, 1287, c->sourcePool, c->targetPool, f.files, f.bytes.c_str(), f.unread, f.unreadBytes.c_str(),
               f.current.c_str());
  } else if (m->otherVols != 0) {
    const char* first = m->volList != nullptr && m->volList[0] != nullptr ? m->volList[0] : m->srcVolName;
    outFmtMsgf(text, 1164, first, m->poolName, m->targetPoolName, f.files, f.bytes.c_str(), f.unread,
               f.unreadBytes.c_str(), f.current.c_str());
  } else {
    const char* source = m->pool != nullptr ? m->pool->name : "";
    outFmtMsgf(text, 1159, m->srcVolName, source, m->targetPoolName, f.files, f.bytes.c_str(), f.unread,
               f.unreadBytes.c_str(), f.current.c_str());
  }
  af::MoveStatus(m, text, status);
  return 0;
}

int AfMoveDataQueryCounts(int32_t, void* data, int32_t* files, HiLo64* bytes) {
  auto* m = static_cast<afMoveCtl*>(data);
  *files = 0;
  *bytes = HiLo64{0, 0};
  if (m == nullptr) return 0;
  // Gives the totals of finished batches only, while AfMoveDataQuery also includes the batch in
  // progress. With 100 files in the totals and 25 in the batch this answers 100 and the status
  // text shows 125.
  pkAcquireMutex(BfCopyMutex());
  *files = m->logFiles;
  *bytes = m->logBytes;
  pkReleaseMutex(BfCopyMutex());
  return 0;
}

int AfMoveDataCancel(int32_t, void* data, const char* administrator) {
  auto* m = static_cast<afMoveCtl*>(data);
  if (m == nullptr) return 0;
  // The answer of the media waits is dropped: the cancel flag is set in any case, and the move
  // ends with 18 when it next tests it.
  af::CancelMove(m, administrator);
  return 0;
}

// ---------------------------------------------------------------------------
// The entry of MOVE DATA
// ---------------------------------------------------------------------------

int bfMoveData(tmTxnDesc* t, const char* volName, const char* targetPool, const char* command, int reconstruct,
               int32_t* processNumber, char* outVolName, OutputStream* stream) {
  if (processNumber != nullptr) *processNumber = 0;
  // Preset with the command's own volume. AfMoveData replaces it for 48 and 59, where another
  // volume is the obstacle.
  if (outVolName != nullptr) std::snprintf(outVolName, BF_VOL_LIST_NAME_MAX + 1, "%s", volName);
  int32_t volId = 0, poolId = 0, strategy = 0;
  int rc = ssGetVolId(t, volName, &volId);
  if (rc != 0) return bf::VolLookupResult(rc);
  if ((rc = ssGetVolPoolId(volId, &poolId)) != 0) return bf::VolLookupResult(rc);
  if ((rc = ssGetVolStrategy(t, volId, &strategy)) != 0) return bf::VolLookupResult(rc);
  int32_t targetPoolId = 0;
  rc = ssGetPoolId(t, targetPool, &targetPoolId);
  if (rc != 0) return rc == SS_LOCK_REFUSED ? BF_LOCK_REFUSED : rc == SS_POOL_NOT_FOUND ? BF_NO_POOL : BF_INTERNAL;
  // The sign of the id separates two kinds of pool. From pool 5 to 7 is allowed and from 5 to -3
  // is not; data in pool -3 may only move to other volumes of -3, so -4 is refused with 90.
  if ((poolId > 0 && targetPoolId < 0) || (poolId < 0 && targetPoolId != poolId)) return 90;
  void* session = nullptr;
  if (bfBeginSession(4, &session) != 0) return BF_NO_MEMORY;
  int32_t holder = 0;
  auto* s = static_cast<bfSession*>(session);
  // The lease is taken before the volume is examined and is held by the session, so ending the
  // session on a later failure gives it back.
  rc = ssLeaseVolId(s->ssSess, t, volId, 0, 3, &holder);
  if (rc != 0) {
    bfEndSession(session);
    return BfLeaseRefusal(rc, holder);
  }
  if (strategy == BF_STRATEGY_DISK) {
    rc = DfMoveData(session, volName, volId, poolId, targetPool, targetPoolId, command, processNumber, stream);
  } else if (strategy == BF_STRATEGY_SEQUENTIAL) {
    rc = AfMoveData(session, volName, volId, poolId, targetPool, targetPoolId, command, reconstruct, processNumber,
                    outVolName, stream);
  } else {
    OUT_DIAG("Invalid strategy code - %d~", strategy);
    rc = BF_INTERNAL;
  }
  // On 0 the session belongs to the move, whose thread may still be running with it, so it must
  // not be ended here.
  if (rc != 0) bfEndSession(session);
  return rc;
}
