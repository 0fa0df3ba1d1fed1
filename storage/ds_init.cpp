// Disk storage's anchor and start, its tables, the disk extension of pool
// descriptors, pool attributes and status, the volume locks, the halt gate
// and the write staging buffer. See storage/README.md ("Disk storage").
#include <cstdio>
#include <cstring>

#include "database/bv.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ds_int.h"
#include "storage/ss_int.h"
#include "table/tb.h"

namespace ds {

// Keeps disk storage's global state on an anchor hung from the storage services' own anchor, and
// answers pool questions by joining in-memory descriptors with the catalogue tables. DsInit must
// run before the entries that test the anchor can do their work. Descriptor reads take the mutex
// shared with the storage services, while volume rows are scanned in a transaction under the root
// lock. The halt gate waits on that same mutex, and the staging buffer belongs to a single
// transaction descriptor.
const char* const kSegments = "DS.Segments";
const char* const kOverflow = "DS.Overflow";
const char* const kShared = "DS.Shared.Blocks";
const char* const kVolumeStatus = "DS.Volume.Status";

dsVars* Anchor() {
  ssVars* v = SsAnchor();
  return v == nullptr ? nullptr : static_cast<dsVars*>(v->dsAnchor);
}

// Returns 0 when disk storage is running, so an entry can pass a nonzero result straight back; the
// entry name serves only the message.
int NotStarted(const char* entry) {
  if (Anchor() != nullptr) return 0;
  OUT_DIAG("Disk storage is not started (%s).~", entry);
  return DS_INTERNAL;
}

// Dereferences the storage anchor without a test, so call it only once Anchor() or SsAnchor() is
// known to be non-null.
MutexHandle* Mutex() { return &SsAnchor()->mutex; }

// Null covers three cases: no such pool, a pool of another strategy, and a disk pool whose
// extension has not been created.
dsPoolDesc* PoolExt(int32_t poolId) {
  ssPoolDesc* p = SsFindPool(poolId);
  if (p == nullptr || p->strategy != SS_STRATEGY_DISK) return nullptr;
  return static_cast<dsPoolDesc*>(p->dsExt);
}

void CallPoolNotify(int32_t poolId) {
  dsVars* a = Anchor();
  if (a != nullptr && a->notifyRegistered != 0 && a->poolNotify != nullptr) a->poolNotify(poolId);
}

// Any tbOpen failure becomes DS_INTERNAL; the original code survives only in message 101.
int OpenTable(tmTxnDesc* txn, const char* name, TableHandle** h) {
  int rc = tbOpen(txn, name, h);
  if (rc == 0) return 0;
  outMsgf(101, __FILE__, __LINE__, rc, name);
  return DS_INTERNAL;
}

int OpenVolumeStatusScan(tmTxnDesc* txn, TableHandle** h) {
  if (OpenTable(txn, kVolumeStatus, h) != 0) return DS_INTERNAL;
  // Null bounds with zero columns leave the scan unrestricted, so callers must filter the rows
  // themselves, as ScanPoolVolumes does by pool.
  if (tbSearchBounds(*h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kVolumeStatus);
    return DS_MEMORY;
  }
  return 0;
}

// Fills the three key columns of DS.Segments in key order. The caller's row needs room for at
// least three columns, and stays unchanged if the open fails.
int OpenSegmentKey(tmTxnDesc* txn, int32_t volId, int32_t start, int32_t offset, TableHandle** h, ColumnVector* row) {
  if (OpenTable(txn, kSegments, h) != 0) return DS_INTERNAL;
  row[0] = tbInt32Column(volId);
  row[1] = tbInt32Column(start);
  row[2] = tbInt32Column(offset);
  return 0;
}

void HaltGate() {
  ssVars* v = SsAnchor();
  if (v == nullptr) return;
  // The wait gives up the mutex while sleeping and holds it again on return. The loop retests halt
  // because a wakeup alone does not prove that the halt has ended.
  pkAcquireMutex(&v->mutex);
  while (v->halt != 0) pkWaitCondition(&v->haltCondition, &v->mutex);
  pkReleaseMutex(&v->mutex);
}

int DsAllocStagingBuffer(dsTxnDesc* d) {
  // Reset even when the buffer already exists, so a call made with blocks still staged forgets
  // them.
  d->stagedCount = 0;
  if (d->staging != nullptr) return 0;
  d->staging = static_cast<unsigned char*>(pkAllocTracked(__FILE__, __LINE__, DS_STAGING_SLOTS * DS_PAGE));
  if (d->staging != nullptr) {
    d->stagingCapacity = DS_STAGING_SLOTS;
    return 0;
  }
  // When the full buffer cannot be had, a single page still lets writing go on, one block at a
  // time. Only if this fails too does the caller get DS_MEMORY.
  d->staging = static_cast<unsigned char*>(pkAllocPage());
  if (d->staging == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Disk Write Staging Buffer", DS_PAGE);
    d->stagingCapacity = 0;
    return DS_MEMORY;
  }
  d->stagingCapacity = 1;
  return 0;
}

void DsFreeStagingBuffer(dsTxnDesc* d) {
  if (d->staging != nullptr) {
    // The capacity tells which allocator supplied the memory: 1 means the single page from
    // pkAllocPage, anything else the tracked allocation. Changing stagingCapacity elsewhere would
    // send the memory to the wrong release call.
    if (d->stagingCapacity == 1) pkFreePage(d->staging);
    else PK_FREE(d->staging);
  }
  d->staging = nullptr;
  d->stagingCapacity = 0;
  d->stagedCount = 0;
}

}  // namespace ds

using namespace ds;

// ---------------------------------------------------------------------------
// Start and tables
// ---------------------------------------------------------------------------

int DsInit() {
  ssVars* v = SsAnchor();
  if (v == nullptr) {
    OUT_DIAG("Storage services are not started.~");
    return -1;
  }
  // A repeated start succeeds at once and does not run DsVolRestart again.
  if (v->dsAnchor != nullptr) return 0;
  auto* a = static_cast<dsVars*>(PK_ALLOC(sizeof(dsVars)));
  if (a == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "dsVars", static_cast<int>(sizeof(dsVars)));
    return -1;
  }
  // Cleared before it is published, so whoever finds the anchor sees zeroed fields, with no
  // callback registered.
  std::memset(a, 0, sizeof *a);
  pkAcquireMutex(&v->mutex);
  v->dsAnchor = a;
  pkReleaseMutex(&v->mutex);
  // Runs after the anchor is set and the mutex released, so code beneath it can find the anchor
  // and take the mutex.
  DsVolRestart();
  return 0;
}

int DsInstall(tmTxnDesc* transaction, PackedDate) {
  struct T {
    const char* name;
    int columns, keys, partitions;
  };
  // Column counts must agree with kTables in storage/ds_columns.cpp, and key counts with the code
  // that builds keys: DS.Segments has 3, as OpenSegmentKey fills. The first failure stops the
  // loop, leaving tables already created to the caller's transaction.
  const T tables[] = {{kSegments, 6, 3, 1}, {kOverflow, 5, 3, 1}, {kShared, 4, 2, 1}, {kVolumeStatus, 7, 1, 0}};
  for (const T& t : tables) {
    int rc = tbCreate(transaction, t.name, t.columns, t.keys, t.partitions);
    if (rc != 0) {
      outMsgf(100, __FILE__, __LINE__, rc, t.name);
      return -1;
    }
  }
  return 0;
}

// Holds one callback, so a later registration replaces the earlier one. Before DsInit the call is
// silently ignored.
void dsRegisterPoolNotify(DsPoolNotifyFunc callback) {
  dsVars* a = Anchor();
  if (a == nullptr) return;
  pkAcquireMutex(Mutex());
  a->poolNotify = callback;
  a->notifyRegistered = 1;
  pkReleaseMutex(Mutex());
}

int DsCreatePool(ssPoolDesc* pool) {
  // An existing extension is kept, so repeating the call does not lose its volumes.
  if (pool->dsExt != nullptr) return 0;
  auto* e = static_cast<dsPoolDesc*>(PK_ALLOC(sizeof(dsPoolDesc)));
  if (e == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "dsPoolDesc", static_cast<int>(sizeof(dsPoolDesc)));
    return DS_MEMORY;
  }
  std::memset(e, 0, sizeof *e);
  e->pool = pool;
  pool->dsExt = e;
  return 0;
}

void DsRemovePool(ssPoolDesc* pool) {
  auto* e = static_cast<dsPoolDesc*>(pool->dsExt);
  if (e == nullptr) return;
  // Volumes go first because they are reached through the extension. Clearing dsExt afterwards
  // makes a second removal harmless and lets DsCreatePool build a new one.
  FreeAllVolumes(e);
  PK_FREE(e);
  pool->dsExt = nullptr;
}

void DsUpdatePool(ssPoolDesc* pool) { CallPoolNotify(pool->poolId); }

// ---------------------------------------------------------------------------
// Pool attributes and status
// ---------------------------------------------------------------------------

namespace {

// Sums the Capacity of the pool's DS.Volume.Status rows in a transaction of
// its own, with the root locked shared; with `status` also the used blocks
// of each volume from its bit vector. 0, or the failure (outputs untouched).
int ScanPoolVolumes(int32_t poolId, bool status, int64_t* total, int64_t* used) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning transaction.~");
    return DS_INTERNAL;
  }
  int rc = 0;
  // The shared root lock is requested before the first row is read, so a holder of a conflicting
  // lock on the root cannot overlap the scan.
  if (DsLockVolRoot(t, sLock) != 0) {
    tmAbort(t);
    return DS_LOCK;
  }
  TableHandle* h = nullptr;
  if (int open = OpenVolumeStatusScan(t, &h); open != 0) {
    tmAbort(t);
    return open;
  }
  ColumnVector row[7]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE * 2];
  while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) {
    // Column 2 holds the pool id, column 4 the capacity in blocks and column 0 the volume id. The
    // scan covers the volumes of all pools.
    if (tbIntColumn(row[2], 0) != poolId) continue;
    int32_t capacity = tbIntColumn(row[4], 0);
    if (status) {
      char bvName[16];
      // The id is zero-padded to ten digits: volume 7 gives DSKV0000000007, which fits the 16
      // bytes with its terminator.
      std::snprintf(bvName, sizeof bvName, "DSKV%.10ld", static_cast<long>(tbIntColumn(row[0], 0)));
      DbOpenInstance* bv = nullptr;
      if (bvOpen(t, bvName, &bv) != 0) {
        // One unreadable bit vector fails the whole request, since a sum lacking that volume would
        // look like a valid lower usage.
        rc = DS_INTERNAL;
        break;
      }
      int32_t cap = 0, alloc = 0, rsvd = 0;
      bvGetStatus(bv, &cap, &alloc, &rsvd);
      *used += static_cast<int64_t>(alloc) + rsvd + 1;
    }
    *total += capacity;
  }
  if (rc != 0) {
    tmAbort(t);
    return rc;
  }
  tmEnd(t);
  return 0;
}

}  // namespace

int dsGetPoolAttr(int32_t poolId, char* name, int32_t* nextPool, int32_t* highMig, int32_t* lowMig,
                  int32_t* migProcesses, int32_t* cache, int32_t* migDelay, int32_t* migContinue,
                  HiLo64* capacity) {
  if (int rc = NotStarted("dsGetPoolAttr"); rc != 0) return rc;
  int64_t total = 0, used = 0;
  // Scanned before the mutex is taken, so it is not held across lock waits and table reads. The
  // capacity can therefore be slightly older than the descriptor fields.
  if (int rc = ScanPoolVolumes(poolId, false, &total, &used); rc != 0) return rc;
  pkAcquireMutex(Mutex());
  ssPoolDesc* p = SsFindPool(poolId);
  if (p == nullptr || p->strategy != SS_STRATEGY_DISK) {
    pkReleaseMutex(Mutex());
    // Only the pointer's value is tested here; the descriptor must not be read once the mutex is
    // released.
    if (p == nullptr) OUT_DIAG("Pool id %d not found.~", poolId);
    else OUT_DIAG("Pool id %d not fixed-disk strategy.~", poolId);
    return DS_INTERNAL;
  }
  if (name != nullptr) std::snprintf(name, SS_POOL_NAME_SIZE, "%s", p->name);
  if (nextPool != nullptr) *nextPool = p->nextPoolId;
  if (highMig != nullptr) *highMig = p->highMig;
  if (lowMig != nullptr) *lowMig = p->lowMig;
  if (migProcesses != nullptr) *migProcesses = p->migProcess;
  if (cache != nullptr) *cache = p->cache;
  if (migDelay != nullptr) *migDelay = p->migDelay;
  if (migContinue != nullptr) *migContinue = p->migContinue;
  pkReleaseMutex(Mutex());
  if (capacity != nullptr) {
    // Widened to 64 bits before multiplying, then split: a product of 0x100000005 bytes gives hi 1
    // and lo 5.
    uint64_t bytes = static_cast<uint64_t>(total) * DS_PAGE;
    capacity->lo = static_cast<uint32_t>(bytes);
    capacity->hi = static_cast<uint32_t>(bytes >> 32);
  }
  return 0;
}

void DsGetPoolStatus(int32_t poolId, double* capacityMB, double* pctUtil) {
  // Zeroed first because there is no return code: a failure looks the same to the caller as a pool
  // without volumes.
  if (capacityMB != nullptr) *capacityMB = 0.0;
  if (pctUtil != nullptr) *pctUtil = 0.0;
  if (NotStarted("DsGetPoolStatus") != 0) return;
  int64_t total = 0, used = 0;
  if (ScanPoolVolumes(poolId, true, &total, &used) != 0) return;
  if (capacityMB != nullptr) *capacityMB = static_cast<double>(total) * DS_PAGE / 1048576.0;
  // A total of zero keeps 0.0 and avoids the division. The scan adds one block per volume, so a
  // 500-block volume with 500 allocated counts 501 used, which is held at 100 percent.
  if (pctUtil != nullptr && total > 0)
    *pctUtil = used >= total ? 100.0 : static_cast<double>(used) * 100.0 / static_cast<double>(total);
}

int dsIsOnline(int32_t volId) {
  if (Anchor() == nullptr) return 0;
  pkAcquireMutex(Mutex());
  dsVolDesc* v = DsFindVol(volId);
  // An unknown volume and any state other than DS_ONLINE both give 0. The state may change once
  // the mutex is released, so the answer is only a snapshot.
  int online = v != nullptr && v->State == DS_ONLINE ? 1 : 0;
  pkReleaseMutex(Mutex());
  return online;
}

// ---------------------------------------------------------------------------
// Locks and the halt gate
// ---------------------------------------------------------------------------

int DsLockVolRoot(tmTxnDesc* transaction, int mode) {
  TRACE(TR_SSLOCK, "Acquiring volume root lock (%s).\n", tmLockMode(mode));
  // Every outcome but a grant is folded into DS_LOCK, so callers cannot tell a timeout from
  // another refusal.
  if (tmLock(transaction, DS_LOCK_VOL_ROOT, 0, nullptr, 0, mode, 1) == TM_LOCK_GRANTED) return 0;
  TRACE(TR_SSLOCK, "Lock acquisition (%s) failed for volume root.\n", tmLockMode(mode));
  return DS_LOCK;
}

void DsUnlockVolRoot(tmTxnDesc* transaction) {
  TRACE(TR_SSLOCK, "Releasing volume root lock.\n");
  tmUnlock(transaction, DS_LOCK_VOL_ROOT, 0, nullptr, 0);
}

int DsLockVolId(tmTxnDesc* transaction, int32_t volId, int mode) {
  TRACE(TR_SSLOCK, "Acquiring lock (%s) on volume id %d.\n", tmLockMode(mode), volId);
  // The id, cast to unsigned, is the lock's key. DsUnlockVolId must build the same key or it would
  // not match this lock.
  if (tmLock(transaction, DS_LOCK_VOL_ID, static_cast<uint32_t>(volId), nullptr, 0, mode, 1) == TM_LOCK_GRANTED)
    return 0;
  TRACE(TR_SSLOCK, "Lock acquisition (%s) failed for volume id %d.\n", tmLockMode(mode), volId);
  return DS_LOCK;
}

void DsUnlockVolId(tmTxnDesc* transaction, int32_t volId) {
  TRACE(TR_SSLOCK, "Releasing lock on volume id %d.\n", volId);
  tmUnlock(transaction, DS_LOCK_VOL_ID, static_cast<uint32_t>(volId), nullptr, 0);
}

void CheckHalt() { HaltGate(); }
