// A second bitfile from data already stored: BfCopy into another pool under
// the same id (the storage-pool processes), bfClone under a new id (copies
// of space-managed files). Both try the target pool and then the pools that
// follow it, as creation does, and leave the data movement to the stores
// (bitfile/README.md, "Copies and clones").
#include <cstring>

#include "bitfile/af_int.h"
#include "bitfile/bf.h"
#include "bitfile/bf_int.h"
#include "bitfile/df.h"
#include "bitfile/df_int.h"
#include "kernel/out.h"
#include "kernel/tr.h"
#include "storage/ss.h"

namespace {

// Takes a stored bitfile to the first pool in a chain whose store accepts it. Both entry points
// refuse a descriptor already marked failed, open the requested pool, and let a local lambda pick
// the Df or Af function by the pool's strategy. Walk turns the store's answer into go on or stop
// and remembers refusals for the end of the chain. bfClone also closes an open aggregate first,
// and keeps the queried source allocated until the walk is over, because its segment list is
// passed to each attempt.
constexpr int kTooLarge = 20, kNoSpace = 21, kNotWritable = 22, kUndefinedPool = 40;

// A pool that does not exist gets a result of its own; other failures except lack of memory become
// the internal error.
int OpenFailure(int rc) {
  return rc == SS_MEMORY ? BF_NO_MEMORY : rc == SS_POOL_NOT_FOUND ? kUndefinedPool : BF_INTERNAL;
}

// The walk over a pool chain: a pool's answer as -1 to go on, or the result
// to return (0 when the pool took it).
struct Walk {
  bool refused = false;  // a pool answered 21 or 22
  // 20 moves on without a trace, 21 and 22 move on and are remembered, and other answers, 0 among
  // them, come back unchanged and end the walk.
  int Outcome(int rc) {
    if (rc == kTooLarge) return -1;
    if (rc == kNoSpace || rc == kNotWritable) {
      refused = true;
      return -1;
    }
    return rc;
  }
  // Answers 20, 21, 20 along the chain give 2, because one pool refused; 20, 20 gives 3.
  int End() const { return refused ? 2 : 3; }
};

}  // namespace

int BfCopy(bfTxnDesc* d, int32_t targetPoolId, int32_t srvId, HiLo64 bitfileId, int32_t ck1, int32_t ck2,
           HiLo64 size, PackedDate created, int32_t srcPoolId, const SegmentDesc* segs, int32_t count,
           int32_t dataFormat, int32_t priority, int aggregate, int32_t* volId) {
  if (d == nullptr) return BF_NO_MEMORY;
  if (d->failed) {
    OUT_DIAG("Bitfile copy prohibited - transaction failed.~");
    return BF_INTERNAL;
  }
  if (targetPoolId == srcPoolId) {
    // Marking the descriptor makes later copies and clones in this transaction stop at their own
    // failed test.
    d->failed = 1;
    OUT_DIAG("Attempt to copy within same storage pool.~");
    return BF_INTERNAL;
  }
  // The high half is widened before the shift, since a 32-bit value cannot be shifted by 32. A
  // high half of 1 and a low half of 5 give 4294967301.
  const uint64_t id = (static_cast<uint64_t>(bitfileId.hi) << 32) | bitfileId.lo;
  const uint64_t bytes = (static_cast<uint64_t>(size.hi) << 32) | size.lo;
  auto attempt = [&](int32_t poolId, int32_t strategy) {
    if (strategy == BF_STRATEGY_DISK)
      return DfCopy(d, poolId, srvId, id, ck1, ck2, bytes, srcPoolId, segs, count, dataFormat, priority, aggregate,
                    volId);
    if (strategy == BF_STRATEGY_SEQUENTIAL)
      return AfCopy(d, poolId, srvId, id, ck1, ck2, bytes, created, srcPoolId, segs, count, dataFormat, priority,
                    aggregate, volId);
    return kTooLarge;  // another strategy is passed over
  };
  // One pool tried: -1 to go on, else the result (13 of the sequential
  // store ends the walk with 21).
  Walk walk;
  auto tryPool = [&](int32_t poolId, int32_t strategy) {
    int rc = attempt(poolId, strategy);
    if (strategy == BF_STRATEGY_SEQUENTIAL && rc == 13) return kNoSpace;
    return walk.Outcome(rc);
  };
  int32_t strategy = 0;
  int rc = ssOpenPoolById(d->txn, targetPoolId, &strategy);
  if (rc != 0) return OpenFailure(rc);
  // 0 ends the walk as well as an error does; only -1 goes on to the next pool.
  if ((rc = tryPool(targetPoolId, strategy)) >= 0) return rc;
  for (int32_t poolId = targetPoolId;;) {
    int32_t next = 0;
    rc = ssOpenNextPoolById(d->txn, poolId, &next, &strategy);
    if (rc == SS_NO_NEXT_POOL) break;
    if (rc != 0) return rc == SS_MEMORY ? BF_NO_MEMORY : BF_INTERNAL;
    // The position moves before the source pool is skipped. Otherwise the next turn would ask for
    // the successor of the same pool again and never get past the source.
    poolId = next;
    if (poolId == srcPoolId) continue;
    if ((rc = tryPool(poolId, strategy)) >= 0) return rc;
  }
  return walk.End();
}

int bfClone(void* session, tmTxnDesc* t, HiLo64 sourceId, HiLo64 newId, int32_t ck1, int32_t ck2,
            const char* poolName, int wait) {
  auto* s = static_cast<bfSession*>(session);
  bfTxnDesc* d = BfParticipate(t, s);
  if (d == nullptr) return BF_NO_MEMORY;
  if (d->failed) {
    OUT_DIAG("Bitfile clone prohibited - transaction failed.~");
    return BF_INTERNAL;
  }
  const char* sw = s != nullptr && s->simultaneousWrite != 0 ? "TRUE" : "FALSE";
  // An open aggregate is closed before the clone, by the simultaneous-write routine when the
  // session has that flag. A null session counts as having no flag.
  if (d->aggrFiles > 0) {
    TRACE(TR_BFCREATE, "bfClone: The aggrCount = %d. SW Path flag is %s.\n", d->aggrFiles, sw);
    int rc = s != nullptr && s->simultaneousWrite != 0 ? BfSwCloseOpenAggr(s, d) : BfCloseOpenAggr(d, s);
    if (rc != 0) {
      TRACE(TR_BFCREATE, "bfClone: Return code %d closing aggregate.\n", rc);
      // Result 14 goes back to the caller without a diagnostic.
      if (rc != 14) OUT_DIAG("Error %d closing open aggregate for clone.~", rc);
      return rc;
    }
  }
  const uint64_t src = (static_cast<uint64_t>(sourceId.hi) << 32) | sourceId.lo;
  const uint64_t dst = (static_cast<uint64_t>(newId.hi) << 32) | newId.lo;
  // The source copy: the disk store's, else the sequential store's.
  dfBitfile* disk = nullptr;
  void* seq = nullptr;
  int32_t srcPool = 0, srcStrategy = BF_STRATEGY_DISK, numSegs = 0, format = 0;
  const SegmentDesc* segs = nullptr;
  uint64_t size = 0;
  // Result 1 sends the search on to the sequential store; other failures end the clone before
  // anything needs freeing.
  int rc = DfQueryBitfile(t, 0, src, &disk);
  if (rc == 0 && disk != nullptr) {
    srcPool = disk->poolId;
    numSegs = disk->numSegs;
    // A single segment lies inside the queried block and several lie in its list. Either way the
    // pointer lasts only until the block is freed.
    segs = disk->numSegs > 1 ? disk->segList : &disk->seg;
    size = disk->bytesStored;
    format = disk->dataFormat;
  } else if (rc == 1) {
    rc = AfQueryBitfile(t, 0, src, &seq, &srcPool);
    if (rc != 0) return rc;
    auto* b = static_cast<afBitfile*>(seq);
    srcStrategy = BF_STRATEGY_SEQUENTIAL;
    numSegs = b->numCatSegs;
    segs = AfCatSegs(b);
    size = b->size;
    format = b->dataFormat;
  } else {
    return rc;
  }
  // Returns from here on go through this lambda, so that the block of whichever store answered is
  // freed exactly once.
  auto done = [&](int result) {
    if (disk != nullptr) DfFreeBitfile(disk);
    if (seq != nullptr) AfFreeBitfile(seq);
    return result;
  };
  auto attempt = [&](int32_t poolId, int32_t strategy) {
    if (strategy == BF_STRATEGY_DISK)
      return DfClone(d, 0, src, srcPool, srcStrategy, segs, numSegs, size, format, ck1, ck2, poolId, 0, dst, wait);
    if (strategy == BF_STRATEGY_SEQUENTIAL)
      return AfClone(d, 0, src, srcPool, srcStrategy, segs, numSegs, size, format, ck1, ck2, poolId, 0, dst, wait);
    return kTooLarge;
  };
  // The counters rise only after a pool has taken the clone, so refused attempts leave no mark on
  // the transaction's totals.
  auto taken = [&]() {
    ++d->objectsCreated;
    ++d->bitfilesCreated;
    d->bytesCreated += size;
    if (d->aggrFiles == 0) TRACE(TR_BFCREATE, "bfClone: The aggrCount is 0.  SW Path flag is %s.\n", sw);
    else TRACE(TR_BFCREATE, "bfClone: The aggrCount > 0.  SW Path flag is %s.\n", sw);
    return done(0);
  };
  int32_t poolId = 0, strategy = 0;
  rc = ssOpenPoolByName(t, poolName, &poolId, &strategy);
  if (rc != 0) return done(OpenFailure(rc));
  // An id of 0 or below is treated as a copy storage pool, which may not receive a new bitfile.
  // The same test is repeated for each pool that follows in the chain.
  if (poolId <= 0) {
    OUT_DIAG("Invalid attempt to create a new bitfile in copy storage pool %s detected.~", poolName);
    return done(BF_INTERNAL);
  }
  Walk walk;
  rc = walk.Outcome(attempt(poolId, strategy));
  if (rc == 0) return taken();
  if (rc > 0) return done(rc);
  for (;;) {
    int32_t next = 0;
    rc = ssOpenNextPoolById(t, poolId, &next, &strategy);
    if (rc == SS_NO_NEXT_POOL) break;
    if (rc != 0) return done(rc == SS_MEMORY ? BF_NO_MEMORY : BF_INTERNAL);
    poolId = next;
    if (poolId <= 0) {
      OUT_DIAG("Invalid attempt to create a new bitfile in copy storage pool %d detected.~", poolId);
      return done(BF_INTERNAL);
    }
    rc = walk.Outcome(attempt(poolId, strategy));
    if (rc == 0) return taken();
    if (rc > 0) return done(rc);
  }
  return done(walk.End());
}
