// The sequential bitfile store's anchor, its tables and their start-up
// checks, the cached pool descriptors and the store's transaction locks.
// Damaged marks and the existence tests are in bitfile/af_copies.cpp; see
// bitfile/README.md for the lock order.
#include <cstdio>
#include <cstring>

#include "bitfile/af_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "table/tb.h"
#include "table/tb_reused.h"

namespace {

using af::TableDef;

// Each entry gives the name, columns, keys and partitions in the order CreateTables hands them to
// tbCreate. The shapes are repeated elsewhere and must change together: AfInit passes the same
// counts to EnsureTable for the damaged, backup and damaged-files tables, and ExtendClusters
// brings kAfClusters up to the 8 columns given here.
const TableDef kInstalled[] = {
    {kAfBitfiles, 9, 3, 1},    {kAfClusters, 8, 4, 2},   {kAfVolClusters, 6, 4, 0}, {kAfSegments, 8, 4, 2},
    {kAfVolSegments, 7, 3, 1}, {kAfVolPartial, 7, 3, 0}, {kAfDamaged, 3, 3, 0},     {kAfBackupOptim, 4, 2, 0},
    {kAfDamagedFiles, 4, 4, 0},
};

bfVars* Bf() { return BfAnchor(); }

// Creates `table` when it does not exist, in a transaction of its own.
int EnsureTable(const char* table, int columns, int keys, const char* beginDiag, const char* endDiag) {
  tmTxnDesc* t = nullptr;
  if (tmBeginNamed("afinit.c", __LINE__, &t) != 0) {
    OUT_DIAG("%s", beginDiag);
    return -1;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(t, table, &h);
  // Only code 11 leads to a create; another nonzero code is reported and fails the start. A table
  // that opens is kept as it is, without comparing its column and key counts with the arguments.
  if (rc == 11) {
    rc = tbCreate(t, table, columns, keys, 0);
    if (rc != 0) {
      outMsgf(100, __FILE__, __LINE__, rc, table);
      tmAbort(t);
      return -1;
    }
  } else if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    tmAbort(t);
    return -1;
  }
  if (tmEnd(t) != 0) {
    OUT_DIAG("%s", endDiag);
    return -1;
  }
  return 0;
}

// AF.Clusters gains the logical-occupancy column when it has 7 or fewer.
int ExtendClusters() {
  tmTxnDesc* t = nullptr;
  if (tmBeginNamed("afinit.c", __LINE__, &t) != 0) {
    OUT_DIAG("Error beginning transaction.~");
    return -1;
  }
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kAfClusters, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kAfClusters);
    tmAbort(t);
    return -1;
  }
  int columns = -1;
  // A failed read of the attributes is turned into -1, so that it ends in the same message and
  // abort as a bad count.
  if (tbGetAttr(h, &columns, nullptr, nullptr) != 0) columns = -1;
  if (columns < 0) {
    OUT_DIAG("Invalid number of table columns (%d).~", columns);
    tmAbort(t);
    return -1;
  }
  // A table of 7 columns gains one and a table of 6 gains two, so the result has 8. At 8 or more
  // nothing is added, which lets this run at each start.
  if (columns <= 7 && tbExtend(h, 8 - columns) != 0) {
    tmAbort(t);
    return -1;
  }
  if (tmEnd(t) != 0) {
    OUT_DIAG("Error committing transaction.~");
    return -1;
  }
  return 0;
}

// The descriptor owns its moveCtl, so both go together. Null is accepted because AfDeletePool
// passes it when no pool had the name. The caller must have taken the descriptor off the pool list
// first.
void FreeDescriptor(afPoolDesc* d) {
  if (d == nullptr) return;
  if (d->moveCtl != nullptr) PK_FREE(d->moveCtl);
  PK_FREE(d);
}

// Writes the high and low halves in decimal with a dot between: id 0x100000005 becomes "1.5". The
// longest text is 21 characters and its terminator, which fits the callers' 24 bytes. Lock and
// unlock must both build the key here, or they would name different locks.
void Key64(char* buffer, size_t size, uint64_t id) {
  std::snprintf(buffer, size, "%u.%u", static_cast<unsigned>(id >> 32), static_cast<unsigned>(id));
}

// A null key gives length 0, so the lock is named by its type and name space alone, as for a pool
// or the root. Every answer but TM_LOCK_GRANTED becomes BF_LOCK_REFUSED, so callers cannot tell
// the reasons apart.
int TakeLock(tmTxnDesc* t, uint32_t type, uint32_t nameSpace, const char* key, int mode) {
  uint16_t length = key != nullptr ? static_cast<uint16_t>(std::strlen(key)) : 0;
  return BfTmLock(t, type, nameSpace, key, length, mode, 1) == TM_LOCK_GRANTED ? 0 : BF_LOCK_REFUSED;
}

// The type, name space and key must be those given to TakeLock; the mode is not needed to find the
// lock.
void DropLock(tmTxnDesc* t, uint32_t type, uint32_t nameSpace, const char* key) {
  uint16_t length = key != nullptr ? static_cast<uint16_t>(std::strlen(key)) : 0;
  BfTmUnlock(t, type, nameSpace, key, length);
}

}  // namespace

namespace af {

// Works in the caller's transaction and stops at the first table that fails. Tables created before
// it are not undone here: the caller has to abort on -1.
int CreateTables(tmTxnDesc* transaction, const TableDef* tables, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const TableDef& t = tables[i];
    int rc = tbCreate(transaction, t.name, t.columns, t.keys, t.partitions);
    if (rc != 0) {
      outMsgf(100, __FILE__, __LINE__, rc, t.name);
      return -1;
    }
  }
  return 0;
}

// The table layer's code goes into the message only; the caller sees BF_INTERNAL whatever the
// cause.
int Open(tmTxnDesc* transaction, const char* table, TableHandle** handle) {
  int rc = tbOpen(transaction, table, handle);
  if (rc == 0) return 0;
  outMsgf(101, __FILE__, __LINE__, rc, table);
  return BF_INTERNAL;
}

int OpenReused(tmTxnDesc* transaction, const char* table, TableHandle** handle) {
  int rc = tbOpenReused(transaction, table, handle);
  if (rc == 0) return 0;
  outMsgf(101, __FILE__, __LINE__, rc, table);
  return BF_INTERNAL;
}

void Release(tmTxnDesc* transaction, TableHandle* handle) { tbRelease(transaction, handle); }

// A full database and a full log keep results of their own, so callers can tell them from other
// failures; these two ignore `message`. For the rest, `file` and `line` are the caller's, so that
// the message points at the operation that failed and not at this helper.
int TableFailure(const char* file, int line, int rc, int message, const char* table) {
  if (rc == TB_DB_FULL) {
    outMsgf(131);
    return BF_DB_FULL;
  }
  if (rc == TB_LOG_FULL) {
    outMsgf(130);
    return BF_LOG_FULL;
  }
  outMsgf(message, file, line, rc, table);
  return BF_INTERNAL;
}

}  // namespace af

// Null before AfInit has published the anchor, after AfTerm, and while the bitfile layer has no
// anchor itself, so callers test the result.
afVars* AfAnchor() {
  bfVars* v = Bf();
  return v != nullptr ? v->afAnchor : nullptr;
}

// Publishes the anchor first, then brings the tables of an existing database up to date. If a
// table step fails the anchor stays published, and AfTerm is what frees it.
int AfInit() {
  bfVars* v = Bf();
  auto* a = static_cast<afVars*>(PK_ALLOC(sizeof(afVars)));
  // The allocation comes before the test of `v`, so it may have succeeded when the bitfile anchor
  // is missing and must be given back.
  if (v == nullptr || a == nullptr) {
    if (a != nullptr) PK_FREE(a);
    outMsgf(132, __FILE__, __LINE__, "afVars", static_cast<int>(sizeof(afVars)));
    return -1;
  }
  std::memset(a, 0, sizeof *a);
  // Starts set, as if a notification had already asked for reclamation.
  a->reclaimRequest = 1;
  pkCreateCondition(&a->poolChangedCond);
  pkCreateMutex(&a->mutex);
  pkAcquireMutex(&v->mutex);
  // The condition and mutex are created before this point because AfNotifyPool may signal as soon
  // as it can find the anchor.
  v->afAnchor = a;
  pkReleaseMutex(&v->mutex);
  if (EnsureTable(kAfDamaged, 3, 3, "Error beginning update transaction.~", "Error committing update transaction.~") !=
      0)
    return -1;
  if (EnsureTable(kAfBackupOptim, 4, 2, "Error beginning transaction.~", "Error committing transaction.~") != 0)
    return -1;
  // A database formatted before the damaged files were recorded gets their
  // table at its first start.
  if (EnsureTable(kAfDamagedFiles, 4, 4, "Error beginning transaction.~", "Error committing transaction.~") != 0)
    return -1;
  // This table is opened and never created here, so a database without it fails to start;
  // AfInstall creates it.
  if (ExtendClusters() != 0) return -1;
  // Registered last, so that the pool layer gets this callback only once the anchor and all the
  // tables are ready.
  bf::Neighbours().asRegisterPoolNotify(AfNotifyPool);
  return 0;
}

// Does nothing when there is no anchor, so a second call is harmless. Pointers handed out by
// AfGetPool end here, so their users must have finished.
void AfTerm() {
  bfVars* v = Bf();
  if (v == nullptr || v->afAnchor == nullptr) return;
  afVars* a = v->afAnchor;
  // Cleared before the memory is freed, so that later calls of AfAnchor get null and return early.
  v->afAnchor = nullptr;
  for (afPoolDesc* d = a->pools; d != nullptr;) {
    afPoolDesc* next = d->next;
    FreeDescriptor(d);
    d = next;
  }
  pkDestroyCondition(&a->poolChangedCond);
  pkDestroyMutex(&a->mutex);
  PK_FREE(a);
}

// Creates every table without looking for an existing one, in contrast to AfInit, so it is for a
// database that has none of them yet. The caller ends the transaction.
int AfInstall(tmTxnDesc* transaction) {
  return af::CreateTables(transaction, kInstalled, sizeof kInstalled / sizeof kInstalled[0]);
}

// The block comes back zeroed, with its `pool` unset until AfGetPool links the two; from then on
// FreeDescriptor releases it.
afMoveCtl* AfAllocMoveCtl() {
  auto* m = static_cast<afMoveCtl*>(PK_ALLOC(sizeof(afMoveCtl)));
  if (m == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "afMoveCtl", static_cast<int>(sizeof(afMoveCtl)));
    return nullptr;
  }
  std::memset(m, 0, sizeof *m);
  return m;
}

// The attributes are read into locals without the mutex and copied in one step under it, so a
// reader holding the mutex never sees half of an update. When the read fails the descriptor keeps
// its old values and its stale mark.
int AfUpdatePool(afPoolDesc* d) {
  char name[BF_POOL_NAME_SIZE] = "";
  int32_t next = 0, reclaimPool = 0, classId = 0, high = 0, low = 0, colloc = 0, reclaim = 0, inUse = 0, usable = 0,
          delay = 0, cont = 0;
  int rc = bf::Neighbours().asGetPoolAttr(d->poolId, name, &next, &reclaimPool, &classId, &high, &low, &colloc,
                                          &reclaim, &inUse, &usable, &delay, &cont);
  if (rc != 0) return BF_INTERNAL;
  bfVars* v = Bf();
  pkAcquireMutex(&v->mutex);
  std::snprintf(d->name, sizeof d->name, "%s", name);
  d->nextPoolId = next;
  d->reclaimPoolId = reclaimPool;
  d->classId = classId;
  d->collocate = colloc;
  d->highMig = high;
  d->lowMig = low;
  d->reclaim = reclaim;
  d->volsInUse = inUse;
  d->usableVols = usable;
  d->migDelay = delay;
  d->migContinue = cont;
  // The high threshold rounds up and the low one down: 5 usable volumes with high 90 and low 70
  // give 450 and 350, hence 5 and 3 volumes. The products are 64-bit so that a large volume count
  // cannot overflow.
  int64_t h = static_cast<int64_t>(usable) * high;
  d->highMigVols = static_cast<int32_t>(h / 100 + (h % 100 != 0 ? 1 : 0));
  d->lowMigVols = static_cast<int32_t>(static_cast<int64_t>(usable) * low / 100);
  d->stale = 0;
  pkReleaseMutex(&v->mutex);
  return 0;
}

// Returns the list's own descriptor, which the caller must not free and which lasts until
// AfDeletePool or AfTerm. On failure *descriptor stays null.
int AfGetPool(int32_t poolId, afPoolDesc** descriptor) {
  *descriptor = nullptr;
  bfVars* v = Bf();
  afVars* a = AfAnchor();
  if (v == nullptr || a == nullptr) return BF_INTERNAL;
  pkAcquireMutex(&v->mutex);
  afPoolDesc* d = a->pools;
  while (d != nullptr && d->poolId != poolId) d = d->next;
  // Copied under the mutex because the decision falls after its release: AfUpdatePool takes the
  // same mutex itself.
  int stale = d != nullptr ? d->stale : 0;
  pkReleaseMutex(&v->mutex);
  if (d != nullptr) {
    if (stale) {
      // If the refresh fails the descriptor stays listed and stale, so the next call tries again.
      int rc = AfUpdatePool(d);
      if (rc != 0) return rc;
    }
    *descriptor = d;
    return 0;
  }
  d = static_cast<afPoolDesc*>(PK_ALLOC(sizeof(afPoolDesc)));
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "afPoolDesc", static_cast<int>(sizeof(afPoolDesc)));
    return BF_NO_MEMORY;
  }
  std::memset(d, 0, sizeof *d);
  // Stale until AfUpdatePool has filled it, so another thread that finds it on the list refreshes
  // it instead of using the zeroed values.
  d->stale = 1;
  d->poolId = poolId;
  d->migContinue = 1;
  d->moveCtl = AfAllocMoveCtl();
  if (d->moveCtl == nullptr) {
    PK_FREE(d);
    return BF_NO_MEMORY;
  }
  d->moveCtl->pool = d;
  pkAcquireMutex(&v->mutex);
  d->next = a->pools;
  a->pools = d;
  pkReleaseMutex(&v->mutex);
  int rc = AfUpdatePool(d);
  if (rc != 0) {
    pkAcquireMutex(&v->mutex);
    // Walks the links themselves, so removing the head needs no special case. It looks for this
    // very descriptor, not for its pool id, and must unlink it before it is freed.
    for (afPoolDesc** p = &a->pools; *p != nullptr; p = &(*p)->next)
      if (*p == d) {
        *p = d->next;
        break;
      }
    pkReleaseMutex(&v->mutex);
    FreeDescriptor(d);
    return rc;
  }
  *descriptor = d;
  return 0;
}

// Reads no attributes itself: it only marks the descriptor stale and leaves the reading to the
// next AfGetPool. A reclamation request is recorded even when the pool is unknown.
void AfNotifyPool(int32_t poolId, int reclaimRequest) {
  bfVars* v = Bf();
  afVars* a = AfAnchor();
  if (v == nullptr || a == nullptr) return;
  pkAcquireMutex(&v->mutex);
  afPoolDesc* d = a->pools;
  while (d != nullptr && d->poolId != poolId) d = d->next;
  if (d != nullptr) d->stale = 1;
  if (reclaimRequest) a->reclaimRequest = 1;
  // A pool this server has no descriptor of yet (a storage agent's store
  // changed its counts): the migration agent makes one and looks at it.
  bool fresh = false;
  if (d == nullptr && poolId > 0) {
    bool listed = false;
    for (int32_t i = 0; i < a->newPoolCount && !listed; ++i) listed = a->newPools[i] == poolId;
    const int32_t slots = static_cast<int32_t>(sizeof a->newPools / sizeof a->newPools[0]);
    // Each id is queued once. When the array is full, newPoolsLost records that the list is
    // incomplete. An id that was already queued still wakes the waiter below.
    if (!listed && a->newPoolCount < slots) a->newPools[a->newPoolCount++] = poolId;
    else if (!listed) a->newPoolsLost = 1;
    fresh = true;
  }
  if (d != nullptr || fresh) {
    // The flag keeps the news for a thread that is not waiting at the moment of the signal.
    a->poolChanged = 1;
    pkSignalCondition(&a->poolChangedCond);
  }
  pkReleaseMutex(&v->mutex);
}

// Matches the cached name, which is the one from the last AfUpdatePool. The descriptor is unlinked
// under the mutex and freed after it, when the list no longer leads to it; pointers kept from
// AfGetPool become invalid.
void AfDeletePool(const char* poolName) {
  bfVars* v = Bf();
  afVars* a = AfAnchor();
  if (v == nullptr || a == nullptr || poolName == nullptr) return;
  afPoolDesc* found = nullptr;
  pkAcquireMutex(&v->mutex);
  for (afPoolDesc** p = &a->pools; *p != nullptr; p = &(*p)->next)
    if (std::strcmp((*p)->name, poolName) == 0) {
      found = *p;
      *p = found->next;
      break;
    }
  pkReleaseMutex(&v->mutex);
  FreeDescriptor(found);
}

// --- Locks -------------------------------------------------------------------

int AfLockPool(tmTxnDesc* t, int32_t poolId, int mode) {
  TRACE(TR_AFLOCK, "Acquiring lock (%s) on archival pool %d.\n", tmLockMode(mode), poolId);
  // The pool id serves as the name space and there is no key, so each pool has one lock of this
  // type.
  int rc = TakeLock(t, AF_LOCK_POOL, static_cast<uint32_t>(poolId), nullptr, mode);
  if (rc != 0) TRACE(TR_AFLOCK, "Lock acquisition (%s) failed for archival pool %d.\n", tmLockMode(mode), poolId);
  return rc;
}

void AfUnlockPool(tmTxnDesc* t, int32_t poolId) {
  TRACE(TR_AFLOCK, "Releasing lock on archival pool %d.\n", poolId);
  DropLock(t, AF_LOCK_POOL, static_cast<uint32_t>(poolId), nullptr);
}

// Takes the cluster's lock only; the pool's lock is a separate call. Server 2 with keys 10 and 5
// gives "2.10.5" in the pool's name space. Three 32-bit numbers with signs, two dots and the
// terminator need at most 36 bytes.
int AfLockCluster(tmTxnDesc* t, int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2, int mode) {
  char key[40];
  std::snprintf(key, sizeof key, "%d.%d.%d", srvId, ck1, ck2);
  TRACE(TR_AFLOCK, "Acquiring lock (%s) on PoolId=%d, cluster SrvId=%d, Ck1=%d, Ck2=%d\n", tmLockMode(mode), poolId,
        srvId, ck1, ck2);
  int rc = TakeLock(t, AF_LOCK_CLUSTER, static_cast<uint32_t>(poolId), key, mode);
  if (rc != 0)
    TRACE(TR_AFLOCK, "Lock acquisition (%s) failed for PoolId=%d, cluster SrvId=%d, Ck1=%d, Ck2=%d\n",
          tmLockMode(mode), poolId, srvId, ck1, ck2);
  return rc;
}

void AfUnlockCluster(tmTxnDesc* t, int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2) {
  char key[40];
  // Must give the same text as AfLockCluster, since the key is what identifies the lock.
  std::snprintf(key, sizeof key, "%d.%d.%d", srvId, ck1, ck2);
  TRACE(TR_AFLOCK, "Releasing shared lock on cluster PoolId=%d, SrvId=%d, Ck1=%d, Ck2=%d\n", poolId, srvId, ck1, ck2);
  DropLock(t, AF_LOCK_CLUSTER, static_cast<uint32_t>(poolId), key);
}

int AfLockBfRoot(tmTxnDesc* t, int mode) {
  TRACE(TR_AFLOCK, "Acquiring lock (%s) on bitfile root.\n", tmLockMode(mode));
  // Name space 0 without a key makes this a single lock for the whole store.
  int rc = TakeLock(t, AF_LOCK_BF_ROOT, 0, nullptr, mode);
  if (rc != 0) TRACE(TR_AFLOCK, "Lock acquisition (%s) failed for bitfile root.\n", tmLockMode(mode));
  return rc;
}

void AfUnlockBfRoot(tmTxnDesc* t) {
  TRACE(TR_AFLOCK, "Releasing lock on bitfile root.\n");
  DropLock(t, AF_LOCK_BF_ROOT, 0, nullptr);
}

// The aggregate is locked first and always shared, whatever `mode` asks for the bitfile itself. On
// success both are held until AfUnlockBitfile or the end of the transaction.
int AfLockBitfile(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, int mode) {
  if (BfLockAggregate(t, srvId, bitfileId, sLock) != 0) return BF_LOCK_REFUSED;
  char key[24];
  Key64(key, sizeof key, bitfileId);
  TRACE(TR_AFLOCK, "Acquiring lock (%s) for bitfile SrvId=%d, BfId=(%d,%d)\n", tmLockMode(mode), srvId,
        static_cast<int>(bitfileId >> 32), static_cast<int>(bitfileId));
  int rc = TakeLock(t, AF_LOCK_BITFILE, static_cast<uint32_t>(srvId), key, mode);
  if (rc != 0) {
    TRACE(TR_AFLOCK, "Lock acquisition (%s) failed for bitfile SrvId=%d, BfId=(%d,%d)\n", tmLockMode(mode), srvId,
          static_cast<int>(bitfileId >> 32), static_cast<int>(bitfileId));
    // Gives the aggregate back, so that a refusal leaves neither of the two locks taken by this
    // call.
    BfUnlockAggregate(t, srvId, bitfileId);
  }
  return rc;
}

// Combines the root, aggregate and bitfile locks and the opening of the table in one request. The
// modes are fixed: IX, S and X.
int AfLockCopyAndOpen(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId, const char* table, TableHandle** h) {
  char key[24];
  Key64(key, sizeof key, bitfileId);
  const uint32_t space = static_cast<uint32_t>(srvId);
  const uint16_t length = static_cast<uint16_t>(std::strlen(key));
  // The order of AfLockBfRoot and AfLockBitfile (its aggregate first).
  const TmLockAsk asks[3] = {{AF_LOCK_BF_ROOT, 0, nullptr, 0, ixLock},
                             {BF_LOCK_AGGREGATE, space, key, length, sLock},
                             {AF_LOCK_BITFILE, space, key, length, xLock}};
  TRACE(TR_AFLOCK, "Acquiring locks (IX root, S aggregate, X bitfile SrvId=%d, BfId=(%d,%d)) and opening %s.\n", srvId,
        static_cast<int>(bitfileId >> 32), static_cast<int>(bitfileId), table);
  // Starts as a failure, so the table counts as open only if the call reports 0.
  int opened = TB_NOT_AVAILABLE;
  if (BfTmLockAndOpen(t, asks, 3, table, h, &opened) != TM_LOCK_GRANTED) {
    TRACE(TR_AFLOCK, "Lock acquisition failed for bitfile SrvId=%d, BfId=(%d,%d)\n", srvId,
          static_cast<int>(bitfileId >> 32), static_cast<int>(bitfileId));
    return BF_LOCK_REFUSED;
  }
  // By now the locks are granted. If only the opening failed, they are not released here and
  // remain with the transaction.
  if (opened == 0) return 0;
  outMsgf(101, __FILE__, __LINE__, opened, table);
  return BF_INTERNAL;
}

// The counterpart of AfLockCopyAndOpen for a cluster: IX on the pool, then X on the cluster, with
// the key built as in AfLockCluster so that both ways contend for the same lock. BF_LOCK_REFUSED
// means a lock was not granted; BF_INTERNAL means that the table did not open.
int AfLockClusterAndOpen(tmTxnDesc* t, int32_t poolId, int32_t srvId, int32_t ck1, int32_t ck2, const char* table,
                         TableHandle** h) {
  char key[40];
  std::snprintf(key, sizeof key, "%d.%d.%d", srvId, ck1, ck2);
  const uint32_t space = static_cast<uint32_t>(poolId);
  // The order of AfLockPool and AfLockCluster.
  const TmLockAsk asks[2] = {{AF_LOCK_POOL, space, nullptr, 0, ixLock},
                             {AF_LOCK_CLUSTER, space, key, static_cast<uint16_t>(std::strlen(key)), xLock}};
  TRACE(TR_AFLOCK, "Acquiring locks (IX pool %d, X cluster SrvId=%d, Ck1=%d, Ck2=%d) and opening %s.\n", poolId, srvId,
        ck1, ck2, table);
  int opened = TB_NOT_AVAILABLE;
  if (BfTmLockAndOpen(t, asks, 2, table, h, &opened) != TM_LOCK_GRANTED) {
    TRACE(TR_AFLOCK, "Lock acquisition failed for PoolId=%d, cluster SrvId=%d, Ck1=%d, Ck2=%d\n", poolId, srvId, ck1,
          ck2);
    return BF_LOCK_REFUSED;
  }
  if (opened == 0) return 0;
  outMsgf(101, __FILE__, __LINE__, opened, table);
  return BF_INTERNAL;
}

// Releases in the reverse of the order in which AfLockBitfile locks, the bitfile before its
// aggregate.
void AfUnlockBitfile(tmTxnDesc* t, int32_t srvId, uint64_t bitfileId) {
  char key[24];
  Key64(key, sizeof key, bitfileId);
  TRACE(TR_AFLOCK, "Releasing shared lock on bitfile SrvId=%d, BfId=(%d,%d)\n", srvId,
        static_cast<int>(bitfileId >> 32), static_cast<int>(bitfileId));
  DropLock(t, AF_LOCK_BITFILE, static_cast<uint32_t>(srvId), key);
  BfUnlockAggregate(t, srvId, bitfileId);
}
