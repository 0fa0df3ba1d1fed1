// The disk bitfile store's anchor, its tables, the cached disk-pool
// descriptors, the store's transaction locks and its small look-ups:
// reclaim priority, existence tests, damaged marks and segment places
// (bitfile/README.md, "Disk store").
#include <cstdio>
#include <cstring>

#include "bitfile/df_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ds.h"
#include "table/tb.h"

using af::Get64;
using af::I64;

namespace {

using af::TableDef;

// The first number of an entry agrees with the row arrays used below: 11 for kDfBitfiles, 7 for
// kDfVolContents and 3 for kDfDamaged. A table that gains a column needs those arrays widened too.
const TableDef kInstalled[] = {
    {kDfBitfiles, 11, 3, 1},      {kDfClusters, 7, 4, 2},    {kDfMigrCandidates, 5, 5, 1},
    {kDfMigrBitfiles, 5, 5, 4},   {kDfCachedBitfiles, 5, 4, 1}, {kDfSegments, 8, 4, 2},
    {kDfVolContents, 7, 3, 1},    {kDfDamaged, 3, 3, 0},
};

bfVars* Bf() { return BfAnchor(); }

// Turns the lock manager's answer into a bitfile-layer code. BF_LOCK_REFUSED comes back only for a
// busy lock asked for without waiting; every other failure, a busy answer to a waiting request
// included, becomes BF_INTERNAL. A null key gives length 0, so that type and name space alone name
// the lock.
int TakeLock(tmTxnDesc* t, uint32_t type, uint32_t nameSpace, const char* key, int mode, int wait = 1) {
  uint16_t length = key != nullptr ? static_cast<uint16_t>(std::strlen(key)) : 0;
  int rc = BfTmLock(t, type, nameSpace, key, length, mode, wait);
  if (rc == TM_LOCK_GRANTED) return 0;
  return wait == 0 && rc == TM_LOCK_BUSY ? BF_LOCK_REFUSED : BF_INTERNAL;
}

void DropLock(tmTxnDesc* t, uint32_t type, uint32_t nameSpace, const char* key) {
  // The length must be worked out as in TakeLock, without the terminating zero, or the name would
  // not match the lock taken.
  uint16_t length = key != nullptr ? static_cast<uint16_t>(std::strlen(key)) : 0;
  BfTmUnlock(t, type, nameSpace, key, length);
}

// Writes the high and the low half of the id as decimals: 4294967298, which is 1 * 2^32 + 2,
// becomes "1.2". The longest text is 21 characters and a terminator, so the 24-byte buffers of the
// callers hold it. The text is part of the lock name, so locking and unlocking must both build it
// here.
void BitfileKey(char* buffer, size_t size, uint64_t id) {
  std::snprintf(buffer, size, "%u.%u", static_cast<unsigned>(id >> 32), static_cast<unsigned>(id));
}

// The descriptor must already be out of the anchor's list, since its latch and condition are
// destroyed with it. Null is accepted, which DfDeletePool relies on when no pool matches.
void FreePool(dfPoolDesc* d) {
  if (d == nullptr) return;
  DestroyXLatch(&d->spaceLatch);
  pkDestroyCondition(&d->cond);
  PK_FREE(d);
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------

namespace df {

ColumnVector DateCol(const PackedDate& date, unsigned char* bytes) {
  DateToBytes(date, bytes);
  return tbBytesColumn(bytes, PACKED_DATE_LENGTH);
}

PackedDate GetDate(const ColumnVector& c) {
  // A column of another type, a null one or one shorter than a packed date gives DATE_NONE, so the
  // bytes are read only when there are enough of them.
  if (c.type != TB_COL_STRING || c.pointer == nullptr || c.value < static_cast<uint32_t>(PACKED_DATE_LENGTH))
    return DATE_NONE;
  return DateFromBytes(static_cast<const unsigned char*>(c.pointer));
}

// Limits the scan to one bitfile by giving the same two-column key as lower and upper bound. The
// pool, the third column, is left open, so the tbFetchNext calls that follow deliver one row for
// each pool that holds the bitfile.
int BoundBitfile(TableHandle* h, int32_t srvId, uint64_t bitfileId) {
  ColumnVector key[11]{};
  key[0] = tbInt32Column(srvId);
  key[1] = I64(bitfileId);
  if (tbSearchBounds(h, key, 2, 0, key, 2, 0) == 0) return 0;
  outMsgf(105, __FILE__, __LINE__, kDfBitfiles);
  return BF_INTERNAL;
}

// The row array serves both ways: its first three columns carry the key in, and the fetch fills in
// the rest. It needs room for all 11 columns. A missing row is an ordinary answer and gives
// BF_NOT_FOUND without a message; other failures are reported and become BF_INTERNAL.
int FetchBitfileRow(TableHandle* h, int32_t srvId, uint64_t bitfileId, int32_t poolId, ColumnVector* row,
                    unsigned char* buffer, int size) {
  row[0] = tbInt32Column(srvId);
  row[1] = I64(bitfileId);
  row[2] = tbInt32Column(poolId);
  int rc = tbFetch(h, row, buffer, size);
  if (rc == 0) return 0;
  if (rc == TB_NOT_FOUND) return BF_NOT_FOUND;
  outMsgf(106, __FILE__, __LINE__, rc, kDfBitfiles);
  return BF_INTERNAL;
}

dfTxnDesc* TxnPart(bfTxnDesc* bfTxn) {
  if (bfTxn == nullptr) return nullptr;
  // Made on first need. From then on dfTxn is set, so bfPrepareTxn also asks the disk store for
  // its vote and bfEndTxn passes it the outcome.
  if (bfTxn->dfTxn == nullptr) bfTxn->dfTxn = DfAllocTxnDesc();
  return static_cast<dfTxnDesc*>(bfTxn->dfTxn);
}

// A single segment lies in the descriptor itself and a separate list is used only from two
// upwards. The result points into the bitfile's own memory and ends with DfFreeBitfile. With a
// count of 0 it is still not null, so callers must go by the count.
const SegmentDesc* NewSegs(const dfBitfile* b) { return b->numNewSegs > 1 ? b->newSegList : &b->newSeg; }
const SegmentDesc* Segs(const dfBitfile* b) { return b->numSegs > 1 ? b->segList : &b->seg; }

}  // namespace df

// ---------------------------------------------------------------------------
// Anchor and tables
// ---------------------------------------------------------------------------

dfVars* DfAnchor() {
  // Null before DfInit has set the pointer and after DfTerm has cleared it; the functions below
  // take that as "the disk store is not started".
  bfVars* v = Bf();
  return v != nullptr ? static_cast<dfVars*>(v->dfVars) : nullptr;
}

int DfInit() {
  bfVars* v = Bf();
  auto* d = static_cast<dfVars*>(PK_ALLOC(sizeof(dfVars)));
  // Either pointer may be the missing one, so a block that was allocated is given back before the
  // failure is reported.
  if (v == nullptr || d == nullptr) {
    if (d != nullptr) PK_FREE(d);
    outMsgf(132, __FILE__, __LINE__, "dfVars", static_cast<int>(sizeof(dfVars)));
    return -1;
  }
  std::memset(d, 0, sizeof *d);
  pkCreateCondition(&d->migrationCond);
  pkCreateCondition(&d->lrCond);
  pkAcquireMutex(&v->mutex);
  // The anchor is published only after it is zeroed and its conditions exist, because other
  // threads can find it from here on.
  v->dfVars = d;
  pkReleaseMutex(&v->mutex);
  // Registered after the anchor is in place, since DfNotifyPool ignores a notice while there is
  // none.
  dsRegisterPoolNotify(DfNotifyPool);
  int thread = -1;
  // Set before the thread is started, so that a DfTerm that comes early already waits for it. If
  // the start fails the flag is taken back, or DfTerm would wait without end. The store itself
  // still starts, only without this agent.
  d->agentRunning = 1;
  if (pkBeginNamedThread(DfLastRtrvAgent, nullptr, nullptr, &thread, "DfLastRtrvAgent") == 0) {
    pkDetachThread(thread);
  } else {
    d->agentRunning = 0;
    OUT_DIAG("Error starting the disk last retrieve agent.~");
  }
  return 0;
}

// Stops the store in a fixed order: ask the threads to stop, wait until they are gone, take the
// anchor out of reach, then free what hangs on it. Freeing sooner would pull the lists and
// conditions from under a running thread.
void DfTerm() {
  bfVars* v = Bf();
  dfVars* a = DfAnchor();
  if (v == nullptr || a == nullptr) return;
  pkAcquireMutex(&v->mutex);
  a->stop = 1;
  pkSignalCondition(&a->lrCond);
  pkSignalCondition(&a->migrationCond);
  while (a->agentRunning != 0 || a->migrAgentRunning != 0 || a->migThreads != 0) {
    // The mutex is let go during each pause so that the threads can take it and finish; the
    // counters are read again only with it held.
    pkReleaseMutex(&v->mutex);
    pkDelayThread(1);
    pkAcquireMutex(&v->mutex);
  }
  v->dfVars = nullptr;
  pkReleaseMutex(&v->mutex);
  for (dfPoolDesc* p = a->pools; p != nullptr;) {
    // The link is read before the entry is freed, as it lies inside that entry.
    dfPoolDesc* next = p->next;
    FreePool(p);
    p = next;
  }
  for (dfLastRtrv* e = a->lrFirst; e != nullptr;) {
    dfLastRtrv* next = e->next;
    PK_FREE(e);
    e = next;
  }
  pkDestroyCondition(&a->migrationCond);
  pkDestroyCondition(&a->lrCond);
  PK_FREE(a);
}

int DfInstall(tmTxnDesc* transaction) {
  return af::CreateTables(transaction, kInstalled, sizeof kInstalled / sizeof kInstalled[0]);
}

// ---------------------------------------------------------------------------
// Pool descriptors
// ---------------------------------------------------------------------------

int DfUpdatePool(dfPoolDesc* d) {
  // The attributes are read into locals without the mutex and then copied in one go under it, so a
  // reader that holds the mutex does not see a mix of old and new values. If the read fails the
  // descriptor keeps its values and its stale mark, and the next DfGetPool tries again. The
  // bitfile anchor must exist, as DfGetPool has checked.
  char name[BF_POOL_NAME_SIZE] = "";
  int32_t next = 0, high = 0, low = 0, processes = 0, cache = 0, delay = 0, cont = 0;
  HiLo64 capacity{0, 0};
  if (dsGetPoolAttr(d->poolId, name, &next, &high, &low, &processes, &cache, &delay, &cont, &capacity) != 0)
    return BF_INTERNAL;
  bfVars* v = Bf();
  pkAcquireMutex(&v->mutex);
  std::snprintf(d->name, sizeof d->name, "%s", name);
  d->nextPoolId = next;
  d->highMig = high;
  d->lowMig = low;
  d->migProcesses = processes;
  d->cache = cache;
  d->migDelay = delay;
  d->migContinue = cont;
  d->capacity = (static_cast<uint64_t>(capacity.hi) << 32) | capacity.lo;
  // The thresholds are percentages turned into amounts. A capacity of 1000 with high 90 and low 70
  // gives 900 and 700. Multiplying first keeps small pools right: 50 * 90 / 100 is 45, whereas 50
  // / 100 * 90 would be 0.
  d->highMigOcc = d->capacity * static_cast<uint64_t>(high) / 100;
  d->lowMigOcc = d->capacity * static_cast<uint64_t>(low) / 100;
  d->stale = 0;
  pkReleaseMutex(&v->mutex);
  return 0;
}

// Finds the pool's descriptor or adds one, and loads its attributes when they are marked stale.
// The descriptor stays the property of the anchor's list; DfDeletePool and DfTerm free it, so a
// caller must not.
int DfGetPool(int32_t poolId, dfPoolDesc** descriptor) {
  *descriptor = nullptr;
  bfVars* v = Bf();
  dfVars* a = DfAnchor();
  if (v == nullptr || a == nullptr) return BF_INTERNAL;
  pkAcquireMutex(&v->mutex);
  dfPoolDesc* d = a->pools;
  while (d != nullptr && d->poolId != poolId) d = d->next;
  if (d == nullptr) {
    d = static_cast<dfPoolDesc*>(PK_ALLOC(sizeof(dfPoolDesc)));
    if (d == nullptr) {
      pkReleaseMutex(&v->mutex);
      outMsgf(132, __FILE__, __LINE__, "dfPoolDesc", static_cast<int>(sizeof(dfPoolDesc)));
      return BF_NO_MEMORY;
    }
    std::memset(d, 0, sizeof *d);
    // A new entry starts out stale, which forces the load below. The values set next to it stand
    // only until that load succeeds; if it fails, the entry stays in the list, still stale.
    d->stale = 1;
    d->poolId = poolId;
    d->highMig = 100;
    d->migProcesses = 1;
    CreateXLatch(&d->spaceLatch);
    pkCreateCondition(&d->cond);
    d->next = a->pools;
    a->pools = d;
  }
  // The mark is read under the mutex but acted on after its release, because DfUpdatePool takes
  // the same mutex itself.
  int stale = d->stale;
  pkReleaseMutex(&v->mutex);
  if (stale) {
    int rc = DfUpdatePool(d);
    if (rc != 0) return rc;
  }
  *descriptor = d;
  return 0;
}

// Only marks the descriptor; the attributes are read again by the next DfGetPool. The migration is
// woken as well, since changed thresholds can make a pool due. A pool without a descriptor needs
// nothing, as its first use loads it anyway.
void DfNotifyPool(int32_t poolId) {
  bfVars* v = Bf();
  dfVars* a = DfAnchor();
  if (v == nullptr || a == nullptr) return;
  pkAcquireMutex(&v->mutex);
  dfPoolDesc* d = a->pools;
  while (d != nullptr && d->poolId != poolId) d = d->next;
  if (d != nullptr) {
    d->stale = 1;
    a->migrationNeeded = 1;
    pkSignalCondition(&a->migrationCond);
  }
  pkReleaseMutex(&v->mutex);
}

void DfDeletePool(const char* poolName) {
  bfVars* v = Bf();
  dfVars* a = DfAnchor();
  if (v == nullptr || a == nullptr || poolName == nullptr) return;
  dfPoolDesc* found = nullptr;
  pkAcquireMutex(&v->mutex);
  // The loop walks the links rather than the entries, so the first entry and a later one are taken
  // out in the same way.
  for (dfPoolDesc** p = &a->pools; *p != nullptr; p = &(*p)->next)
    if (std::strcmp((*p)->name, poolName) == 0) {
      found = *p;
      *p = found->next;
      break;
    }
  pkReleaseMutex(&v->mutex);
  // Freed outside the mutex, which is possible because the entry can no longer be found through
  // the list.
  FreePool(found);
}

// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------

int DfLockPool(tmTxnDesc* t, int32_t poolId, int mode) {
  // The pool number goes in as the name space and there is no key, so each pool has one such lock.
  // The call waits, hence a failure comes back as BF_INTERNAL.
  TRACE(TR_DFLOCK, "Acquiring lock (%s) on disk pool %d.\n", tmLockMode(mode), poolId);
  int rc = TakeLock(t, DF_LOCK_POOL, static_cast<uint32_t>(poolId), nullptr, mode);
  if (rc != 0) TRACE(TR_DFLOCK, "Lock acquisition (%s) failed for disk pool %d.\n", tmLockMode(mode), poolId);
  return rc;
}

void DfUnlockPool(tmTxnDesc* t, int32_t poolId) {
  TRACE(TR_DFLOCK, "Releasing lock on disk pool %d.\n", poolId);
  DropLock(t, DF_LOCK_POOL, static_cast<uint32_t>(poolId), nullptr);
}

// The key is the three numbers joined by dots, such as "2.5.7" for server 2 and cluster keys 5 and
// 7. The pool is the name space, so the same cluster in two pools has two separate locks.
// DfUnlockCluster must build exactly the same text.
int DfLockCluster(tmTxnDesc* t, int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2, int mode) {
  char key[48];
  std::snprintf(key, sizeof key, "%d.%d.%d", srvId, ck1, ck2);
  TRACE(TR_DFLOCK, "Acquiring lock (%s) on disk cluster %d %s.\n", tmLockMode(mode), poolId, key);
  int rc = TakeLock(t, DF_LOCK_CLUSTER, static_cast<uint32_t>(poolId), key, mode);
  if (rc != 0) TRACE(TR_DFLOCK, "Lock acquisition (%s) failed for disk cluster %d %s.\n", tmLockMode(mode), poolId, key);
  return rc;
}

void DfUnlockCluster(tmTxnDesc* t, int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2) {
  char key[48];
  std::snprintf(key, sizeof key, "%d.%d.%d", srvId, ck1, ck2);
  TRACE(TR_DFLOCK, "Releasing lock on disk cluster %d %s.\n", poolId, key);
  DropLock(t, DF_LOCK_CLUSTER, static_cast<uint32_t>(poolId), key);
}

// Name space 0 without a key makes this a single lock for the whole disk store. The file and line
// serve the trace only.
int DfLockBfRootTracked(const char* file, int line, tmTxnDesc* t, int mode) {
  TRACE(TR_DFLOCK, "Acquiring lock (%s) on bitfile root.  Called from %s(%d).\n", tmLockMode(mode), file, line);
  int rc = TakeLock(t, DF_LOCK_BF_ROOT, 0, nullptr, mode);
  if (rc != 0)
    TRACE(TR_DFLOCK, "Lock acquisition (%s) failed for bitfile root.  Called from %s(%d).\n", tmLockMode(mode), file,
          line);
  return rc;
}

void DfUnlockBfRootTracked(const char* file, int line, tmTxnDesc* t) {
  TRACE(TR_DFLOCK, "Releasing lock on bitfile root.  Called from %s(%d).\n", file, line);
  DropLock(t, DF_LOCK_BF_ROOT, 0, nullptr);
}

// The form for callers outside the disk store, which may call it whether or not the store is
// started.
void DfUnlockBfRoot(tmTxnDesc* t) {
  if (DfAnchor() != nullptr) DfUnlockBfRootTracked(__FILE__, __LINE__, t);
}

// Takes two locks: the aggregate in share mode, whatever mode is asked for, and then the bitfile
// in that mode. If the second fails the first is given back, so a caller has nothing to release
// after a failure.
int DfLockBitfile(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, int mode) {
  if (BfLockAggregate(t, srvId, bitfileId, sLock) != 0) return BF_INTERNAL;
  char key[24];
  BitfileKey(key, sizeof key, bitfileId);
  TRACE(TR_DFLOCK, "Acquiring lock (%s) on disk bitfile %d %s.\n", tmLockMode(mode), srvId, key);
  int rc = TakeLock(t, DF_LOCK_BITFILE, static_cast<uint32_t>(srvId), key, mode);
  if (rc != 0) {
    TRACE(TR_DFLOCK, "Lock acquisition (%s) failed for disk bitfile %d %s.\n", tmLockMode(mode), srvId, key);
    BfUnlockAggregate(t, srvId, bitfileId);
  }
  return rc;
}

// Releases both locks of DfLockBitfile, in the opposite order.
void DfUnlockBitfile(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId) {
  if (DfAnchor() == nullptr) return;
  char key[24];
  BitfileKey(key, sizeof key, bitfileId);
  TRACE(TR_DFLOCK, "Releasing lock on disk bitfile %d %s.\n", srvId, key);
  DropLock(t, DF_LOCK_BITFILE, static_cast<uint32_t>(srvId), key);
  BfUnlockAggregate(t, srvId, bitfileId);
}

// Does not wait: a lock held by someone else gives BF_LOCK_REFUSED at once. Unlike DfLockBitfile
// it leaves the aggregate unlocked, whereas DfUnlockBitfile releases both.
int DfTryLockBitfile(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, int mode) {
  char key[24];
  BitfileKey(key, sizeof key, bitfileId);
  return TakeLock(t, DF_LOCK_BITFILE, static_cast<uint32_t>(srvId), key, mode, 0);
}

// ---------------------------------------------------------------------------
// Look-ups and damaged marks
// ---------------------------------------------------------------------------

int32_t DfGetReclaimPriority(PackedDate date, uint64_t size) {
  // The date becomes a number that grows with time, and one is taken off for each full 64 KB of
  // size, so older and larger bitfiles get lower values. Year 2024, month 3, day 15 gives
  // 132645647; 10 MB is 160 units, which leaves 132645487. A size below 64 KB takes nothing off.
  int64_t units = static_cast<int64_t>(size >> 16);
  if (units > INT32_MAX) return 0;
  int64_t priority = static_cast<int64_t>(date.year) * 65536 + date.mon * 256 + date.day - units;
  // A large size can outweigh the date, and the result then stops at 0 instead of going negative.
  return priority < 0 ? 0 : static_cast<int32_t>(priority);
}

int DfExistsBitfileInPool(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, int32_t poolId, int* exists) {
  *exists = 0;
  if (DfAnchor() == nullptr) return BF_NOT_FOUND;
  return df::UnderReadLocks(t, srvId, bitfileId, [&] {
    TableHandle* h = nullptr;
    int rc = af::Open(t, kDfBitfiles, &h);
    if (rc != 0) return rc;
    ColumnVector row[11]{};
    rc = df::FetchBitfileRow(h, srvId, bitfileId, poolId, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == 0) *exists = 1;
    // A missing row is a valid answer here, so it becomes 0 with *exists left at 0. BF_NOT_FOUND
    // from this function's own test above means that the store is not started.
    return rc == BF_NOT_FOUND ? 0 : rc;
  });
}

int DfIsBitfileDamaged(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, int32_t poolId, int* damaged) {
  *damaged = 0;
  if (DfAnchor() == nullptr) return BF_NOT_FOUND;
  TableHandle* h = nullptr;
  int rc = af::Open(t, kDfDamaged, &h);
  if (rc != 0) return rc;
  ColumnVector row[3] = {tbInt32Column(srvId), I64(bitfileId), tbInt32Column(poolId)};
  // The row's presence is the mark. Its three columns are all key, so there is nothing to read
  // back and no buffer is given.
  rc = tbFetch(h, row, nullptr, 0);
  if (rc == 0) *damaged = 1;
  else if (rc != TB_NOT_FOUND) return af::TableFailure(__FILE__, __LINE__, rc, 106, kDfDamaged);
  return 0;
}

int DfSetBitfileDamaged(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, int32_t poolId) {
  if (DfAnchor() == nullptr) return BF_NOT_FOUND;
  TableHandle* h = nullptr;
  int rc = af::Open(t, kDfDamaged, &h);
  if (rc != 0) return rc;
  ColumnVector row[3] = {tbInt32Column(srvId), I64(bitfileId), tbInt32Column(poolId)};
  rc = tbInsert(h, row);
  // A mark that is already there counts as success, so marking the same copy twice does no harm.
  if (rc == 0 || rc == TB_DUPLICATE) return 0;
  return af::TableFailure(__FILE__, __LINE__, rc, 102, kDfDamaged);
}

int DfSetBitfileUnDamaged(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, int32_t poolId) {
  if (DfAnchor() == nullptr) return BF_NOT_FOUND;
  TableHandle* h = nullptr;
  int rc = af::Open(t, kDfDamaged, &h);
  if (rc != 0) return rc;
  ColumnVector row[3] = {tbInt32Column(srvId), I64(bitfileId), tbInt32Column(poolId)};
  rc = tbDelete(h, row, nullptr, 0);
  // Likewise, taking away a mark that is not there succeeds.
  if (rc == 0 || rc == TB_NOT_FOUND) return 0;
  return af::TableFailure(__FILE__, __LINE__, rc, 104, kDfDamaged);
}

// Goes through the ids in the order given and returns the first copy that is not a cached one,
// with its id and pool. The outputs are set only on success. BF_NOT_FOUND means that no id has
// such a copy, or that the store is not started.
int DfGetPrimaryPool(tmTxnDesc* t, int32_t srvId, const uint64_t* ids, int32_t count, uint64_t* bitfileId,
                     int32_t* poolId) {
  if (DfAnchor() == nullptr) return BF_NOT_FOUND;
  for (int32_t i = 0; i < count; ++i) {
    TableHandle* h = nullptr;
    int rc = af::Open(t, kDfBitfiles, &h);
    if (rc != 0) return rc;
    if ((rc = df::BoundBitfile(h, srvId, ids[i])) != 0) return rc;
    for (;;) {
      ColumnVector row[11]{};
      if (tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) break;
      int32_t pool = tbIntColumn(row[2], 0);
      dfBitfile* b = nullptr;
      rc = DfGetBitfileAttr(t, pool, srvId, ids[i], &b);
      // A row whose attributes cannot be found is passed over and the scan goes on. A refused
      // lock, by contrast, ends the search and is handed on as it is, so that the caller can tell
      // it from other errors.
      if (rc == BF_NOT_FOUND) continue;
      if (rc != 0) return rc == BF_LOCK_REFUSED ? rc : BF_INTERNAL;
      // The flag is copied out first, because the descriptor is freed before the flag is tested.
      bool cached = b->cached != 0;
      DfFreeBitfile(b);
      if (cached) continue;
      *bitfileId = ids[i];
      *poolId = pool;
      return 0;
    }
  }
  return BF_NOT_FOUND;
}

// Looks only at the first row found for the bitfile. If that copy is marked damaged the answer is
// BF_NOT_FOUND, without trying further pools. A descriptor returned on success is the caller's to
// free with DfFreeBitfile.
int DfQueryBitfile(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, dfBitfile** descriptor) {
  *descriptor = nullptr;
  if (DfAnchor() == nullptr) return BF_NOT_FOUND;
  int32_t pool = 0;
  int rc = df::UnderReadLocks(t, srvId, bitfileId, [&] {
    TableHandle* h = nullptr;
    int r = af::Open(t, kDfBitfiles, &h);
    if (r == 0) r = df::BoundBitfile(h, srvId, bitfileId);
    if (r != 0) return r;
    ColumnVector row[11]{};
    // The cast makes this return an int like the others, as a lambda without a stated return type
    // needs them all to agree.
    if (tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) return static_cast<int>(BF_NOT_FOUND);
    pool = tbIntColumn(row[2], 0);
    return 0;
  });
  if (rc != 0) return rc;
  int damaged = 0;
  rc = bfIsBitfileDamaged(t, srvId, bitfileId, pool, DF_STRATEGY, &damaged);
  if (rc != 0) return rc;
  if (damaged != 0) return BF_NOT_FOUND;
  return DfGetBitfileAttr(t, pool, srvId, bitfileId, descriptor);
}

int DfTestBitfile(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, int lock) {
  // Without the disk store started, a test without locks (the audits', the
  // aggregate clean-up's) still reads the rows: they say what is stored.
  if (DfAnchor() == nullptr && lock != 0) return BF_NOT_FOUND;
  auto test = [&] {
    TableHandle* h = nullptr;
    int rc = af::Open(t, kDfBitfiles, &h);
    if (rc == 0) rc = df::BoundBitfile(h, srvId, bitfileId);
    if (rc != 0) return rc;
    ColumnVector row[11]{};
    return tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) == 0 ? 0 : static_cast<int>(BF_NOT_FOUND);
  };
  // The same test serves both ways; with lock set it runs inside UnderReadLocks, otherwise
  // directly on the table.
  return lock ? df::UnderReadLocks(t, srvId, bitfileId, test) : test();
}

int DfGetLogicalAttr(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, uint64_t* size, int32_t* dataFormat,
                     uint32_t* allDamaged) {
  // Each output may be null, and those given are zeroed first, so they hold defined values on
  // every early return.
  if (size != nullptr) *size = 0;
  if (dataFormat != nullptr) *dataFormat = 0;
  if (allDamaged != nullptr) *allDamaged = 0;
  if (DfAnchor() == nullptr) return BF_NOT_FOUND;
  // DfLockBitfile keeps nothing when it fails, so only the root lock is left to give back.
  if (DfLockBfRoot(t, isLock) != 0 || DfLockBitfile(t, srvId, bitfileId, sLock) != 0) {
    OUT_DIAG("Error %d obtaining disk bitfile locks.~", BF_LOCK_REFUSED);
    DfUnlockBfRoot(t);
    return BF_LOCK_REFUSED;
  }
  bool found = false, undamaged = false;
  TableHandle* h = nullptr;
  int rc = af::Open(t, kDfBitfiles, &h);
  if (rc == 0) rc = df::BoundBitfile(h, srvId, bitfileId);
  while (rc == 0) {
    ColumnVector row[11]{};
    if (tbFetchNext(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0) break;
    // Size and format come from the first row alone; the later rows are read only for their
    // damaged marks.
    if (!found) {
      if (size != nullptr) *size = Get64(row[7]);
      if (dataFormat != nullptr) *dataFormat = tbIntColumn(row[6], 0);
    }
    found = true;
    int damaged = 0;
    rc = DfIsBitfileDamaged(t, srvId, bitfileId, tbIntColumn(row[2], 0), &damaged);
    if (damaged == 0) undamaged = true;
  }
  // Both locks are released before the result is examined, so an error from the loop does not
  // leave them held.
  DfUnlockBitfile(t, srvId, bitfileId);
  DfUnlockBfRoot(t);
  if (rc != 0) return rc;
  // Set only when there is at least one copy and none is free of a mark. With two copies, one
  // damaged gives 0 and both damaged give 1; with no copy it stays 0 and the function returns
  // BF_NOT_FOUND.
  if (allDamaged != nullptr) *allDamaged = found && !undamaged ? 1 : 0;
  return found ? 0 : BF_NOT_FOUND;
}

int DfExistsSegment(tmTxnDesc* t, const char* caller, int32_t volId, int32_t start, int32_t offset, int* exists,
                    uint64_t* bitfileId) {
  *exists = 0;
  if (bitfileId != nullptr) *bitfileId = 0;
  // Without the disk store started (the stand-alone audit, the storage
  // agent) nothing else changes the rows: they are read without the lock.
  const bool started = DfAnchor() != nullptr;
  if (started && DfLockBfRoot(t, sLock) != 0) {
    OUT_DIAG("%s: Failure in locking Bitfile Root Information (%d)~", caller != nullptr ? caller : "",
             BF_LOCK_REFUSED);
    return BF_LOCK_REFUSED;
  }
  TableHandle* h = nullptr;
  int rc = af::Open(t, kDfVolContents, &h);
  if (rc == 0) {
    // Volume, start and offset are the key; the other four columns start out zeroed and are filled
    // by the fetch, the bitfile's id among them in column 5.
    ColumnVector row[7] = {tbInt32Column(volId), tbInt32Column(start), tbInt32Column(offset)};
    int got = tbFetch(h, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (got == 0) {
      *exists = 1;
      if (bitfileId != nullptr) *bitfileId = Get64(row[5]);
    } else if (got != TB_NOT_FOUND) {
      rc = af::TableFailure(__FILE__, __LINE__, got, 106, kDfVolContents);
    }
  }
  // Released under the same condition as it was taken, and after a table failure too.
  if (started) DfUnlockBfRoot(t);
  return rc;
}

dfBitfile* DfAllocBitfile() {
  auto* b = static_cast<dfBitfile*>(PK_ALLOC(sizeof(dfBitfile)));
  if (b == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "dfBitfile", static_cast<int>(sizeof(dfBitfile)));
    return nullptr;
  }
  // Zeroed segment counts and list pointers mean that the new descriptor can go to DfFreeBitfile
  // at any time. The file count starts at 1, as for a bitfile that is not an aggregate.
  std::memset(b, 0, sizeof *b);
  b->aggrFiles = 1;
  return b;
}

void DfFreeBitfile(void* bitfile) {
  auto* b = static_cast<dfBitfile*>(bitfile);
  if (b == nullptr) return;
  // A list is freed only when its count is above 1, the rule that Segs and NewSegs follow. Code
  // that lowers a count to 1 or 0 must free the list itself, or it is lost.
  if (b->numSegs > 1 && b->segList != nullptr) PK_FREE(b->segList);
  if (b->numNewSegs > 1 && b->newSegList != nullptr) PK_FREE(b->newSegList);
  PK_FREE(b);
}
