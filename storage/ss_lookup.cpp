// Look-ups of storage pools, device classes and volumes, the five-entry
// volume cache, the storage-service locks, pools opened in a transaction and
// new volume ids. See storage/README.md ("Look-ups, locks and volume ids").
#include <cstdio>
#include <cstring>

#include "database/lvm.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "table/tb.h"

namespace {

// Answers look-ups from the pool descriptors in memory, from the database tables and, on a storage
// agent, from the database server. The ssVars block reached through SsAnchor holds the shared
// state: pools, volume cache, leased volumes and the volume-id counter. A sequential pool on a
// storage agent is refreshed from the server unless the transaction or the thread already has the
// answer. Opening a pool first joins the transaction, then works under the ssVars mutex. In the
// server role, volume ids come from a counter whose mark is committed to the database ahead of the
// ids.
constexpr int kRowBuffer = 8192;

// A pool whose pending is not 0 is passed over by the look-ups by id and by name, as if it did not
// exist.
bool Visible(const ssPoolDesc* p) { return p != nullptr && p->pending == 0; }

// Refreshes a sequential pool's changing attributes from the database
// server: true when the server knows the pool.
bool RefreshPool(ssPoolDesc* p) {
  TRACE(TR_SSPOOL, "Retrieving storage pool info for pool %s(%d).\n", p->name, p->poolId);
  // The database server answers the pool's attributes whatever transaction
  // the request names, and keeps nothing of it: the request goes without
  // one, which spares a restore two exchanges with the server for each of
  // the several look-ups of an object's pool.
  int32_t collocate = 0, maxScratch = 0, defined = 0, empty = 0, scratch = 0, reserved = 0, classId = 0;
  uint16_t access = 0, format = 0;
  int rc = smGetStgPoolInfo(nullptr, p->poolId, &collocate, &maxScratch, &defined, &empty, &scratch, &reserved,
                            &classId, &access, &format);
  // On failure the descriptor keeps its old values, and SsFindPool answers null rather than the
  // outdated pool.
  if (rc != 0) return false;
  // Sequential storage reads these fields while it allocates, without the
  // mutex under which the refresh runs: a field is written only when its
  // value changed (an administrator updated the pool), so that a refresh
  // that finds the pool as it was, nearly every one, writes nothing under
  // their feet.
  auto keep = [](int32_t* field, int32_t value) {
    if (*field != value) *field = value;
  };
  keep(&p->collocate, collocate);
  keep(&p->maxScratch, maxScratch);
  keep(&p->classId, classId);
  keep(&p->access, access);
  keep(&p->dataFormat, format);
  if (p->asExt != nullptr) {
    keep(&p->asExt->definedVols, defined);
    keep(&p->asExt->emptyVols, empty);
    keep(&p->asExt->scratchVols, scratch);
    keep(&p->asExt->reservedScratchVols, reserved);
  }
  return true;
}

// Returns 0 only for TM_LOCK_GRANTED; any other outcome becomes -1. A null key gives length 0,
// which the single locks such as the universe lock use. The key is cut at SS_VOL_NAME_SIZE - 1
// bytes, for pool names as well, and Unlock has to cut it the same way or it would name a
// different lock.
int Lock(tmTxnDesc* txn, uint32_t type, uint32_t qualifier, const char* key, int mode, int wait) {
  uint16_t length = key != nullptr ? static_cast<uint16_t>(strnlen(key, SS_VOL_NAME_SIZE - 1)) : 0;
  return tmLock(txn, type, qualifier, key, length, mode, wait) == TM_LOCK_GRANTED ? 0 : -1;
}

void Unlock(tmTxnDesc* txn, uint32_t type, const char* key) {
  uint16_t length = key != nullptr ? static_cast<uint16_t>(strnlen(key, SS_VOL_NAME_SIZE - 1)) : 0;
  tmUnlock(txn, type, 0, key, length);
}

bool DateValid(const PackedDate& d) {
  unsigned char bytes[PACKED_DATE_LENGTH];
  DateToBytes(d, bytes);
  return IsValidDateTime(bytes, PACKED_DATE_LENGTH, 0, 0) == 1;
}

// An entry dated later than now, as after the clock was set back, counts as fresh; SecondsBetween
// is asked only when now is the later date.
bool Stale(const PackedDate& filled, const PackedDate& now) {
  return CmpDate(now, filled) > 0 && SecondsBetween(now, filled) > SS_CACHE_LIFE_SECONDS;
}

// Adds the pool to the transaction's open pools.
int AddOpenPool(ssVars* v, ssTxnDesc* d, ssPoolDesc* p) {
  auto* e = static_cast<ssOpenPool*>(PK_ALLOC(sizeof(ssOpenPool)));
  if (e == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ssOpenPool", static_cast<int>(sizeof(ssOpenPool)));
    return SS_MEMORY;
  }
  e->pool = p;
  e->next = d->openPools;
  d->openPools = e;
  ++p->openCount;
  (void)v;
  return 0;
}

ssOpenPool* FindOpen(ssTxnDesc* d, int32_t poolId) {
  for (ssOpenPool* e = d->openPools; e != nullptr; e = e->next)
    if (e->pool->poolId == poolId) return e;
  return nullptr;
}

// Records that the transaction has the pool's attributes as the database
// server gave them (a full list records no more: those pools are asked
// again at each look-up).
void NoteRefreshed(ssTxnDesc* d, int32_t poolId) {
  for (int i = 0; i < d->numRefreshedPools; ++i)
    if (d->refreshedPools[i] == poolId) return;
  if (d->numRefreshedPools < SS_TXN_REFRESHED_POOLS) d->refreshedPools[d->numRefreshedPools++] = poolId;
}

ssTxnDesc* Join(tmTxnDesc* txn) {
  ssTxnDesc* d = SsParticipate(txn);
  if (d == nullptr) OUT_DIAG("SS not able to participate in transaction.\n");
  return d;
}

// Raises the volume-id mark of the SSGAKEY row to `mark` in a committed
// transaction of its own: 0 or a storage-service code.
int RaiseVolMark(int32_t mark) {
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    OUT_DIAG("Error beginning SS Acquire Volume ID transaction.\n");
    return SS_INTERNAL;
  }
  // The lock is taken before the row is touched and is not released by hand: each path below ends
  // or aborts the transaction.
  if (SsLockGlobalAttr(txn, xLock) != 0) {
    tmAbort(txn);
    return SS_LOCK_REFUSED;
  }
  TableHandle* h = nullptr;
  int rc = ss::OpenTable(txn, kSsGlobals, &h);
  if (rc != 0) {
    tmAbort(txn);
    return SS_INTERNAL;
  }
  ColumnVector row[8]{};
  row[0] = tbStringColumn(kSsGaKey);
  row[3] = tbInt32Column(mark);
  rc = tbUpdate(h, row, 3);
  if (rc != 0) {
    tmAbort(txn);
    return ss::ReportChangeFailure(__FILE__, __LINE__, 103, rc, kSsGlobals);
  }
  // Apart from ss::RaiseMark on purpose: an exclusive lock, 262 when it is
  // refused, and the end's failure returned without a message.
  rc = tmEnd(txn);
  if (rc == TM_ABORTED) return SS_TXN_ABORTED;
  return rc == 0 ? 0 : SS_INTERNAL;
}

// The server role's volume ids: the next id after LastVolId, the mark of
// SS.Globals raised past it first.
int LocalAssignVolId(uint32_t* volumeId) {
  ssVars* v = SsAnchor();
  if (v == nullptr) {
    OUT_DIAG("Storage services are not initialised; no volume id can be assigned.~");
    return SS_INTERNAL;
  }
  pkAcquireMutex(&v->mutex);
  // The latch keeps other assigners out for the whole call, since the mutex is dropped while
  // RaiseVolMark commits. Without it two threads could read the same LastVolId and hand out one id
  // twice.
  AcquireXLatch(&v->volIdLatch, &v->mutex);
  int32_t id = v->LastVolId + 1;
  int rc = 0;
  if (id <= 0) {
    OUT_DIAG("The volume ids are exhausted (last id %d).~", v->LastVolId);
    rc = SS_INTERNAL;
  } else if (id >= v->HwmVolId) {
    // The mark is committed before the id is used, so an id given out is below the mark in the
    // database. With LastVolId 41 and HwmVolId 42, id 42 is not below the mark: 43 is stored
    // first, then HwmVolId becomes 43 and 42 is returned. With HwmVolId 50 the ids 42 to 49 need
    // no transaction.
    pkReleaseMutex(&v->mutex);
    rc = RaiseVolMark(id + 1);
    pkAcquireMutex(&v->mutex);
    if (rc == 0) v->HwmVolId = id + 1;
  }
  if (rc == 0) {
    // Moves on only after success, so a failed raise leaves the counter as it was and the next
    // call tries the same id.
    v->LastVolId = id;
    *volumeId = static_cast<uint32_t>(id);
  }
  ReleaseXLatch(&v->volIdLatch);
  pkReleaseMutex(&v->mutex);
  return rc;
}

// The storage agent's volume ids: one id of key type 1 from the database
// server in a transaction of its own.
int NetRequestVolId(uint32_t* volumeId, int32_t* serverCode) {
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != 0) {
    TrPrintf(__FILE__, __LINE__, "Error beginning SS Acquire Volume ID transaction.\n");
    return SS_INTERNAL;
  }
  HiLo64 ids[1] = {};
  uint32_t received = 0;
  *serverCode = 0;
  int rc = smIdVerbReq(1, 1, txn, ids, &received, serverCode);
  if (tmEnd(txn) != 0) {
    TrPrintf(__FILE__, __LINE__, "Error Ending SS Acquire Volume ID transaction.\n");
    return SS_INTERNAL;
  }
  if (rc != 0) return SS_ID_REQUEST_FAILED;
  // A refusal by the server still returns 0 here: the reason is in *serverCode, and *volumeId is
  // not written.
  if (*serverCode != 0) return 0;
  if (received == 0) {
    // A reply that grants nothing with result 0 is no id.
    OUT_DIAG("The database server granted no volume id.~");
    return SS_INTERNAL;
  }
  *volumeId = ids[0].lo;
  return 0;
}

void PutHeader(unsigned char* at, uint32_t seq, uint32_t length, int32_t serverId, uint32_t low, uint32_t high) {
  FrameHeader f{};
  f.magic = SS_FRAME_MAGIC;
  f.version = 2;
  f.hdrLen = SS_FRAME_HDR_LEN;
  f.seqNum = seq;
  f.dataLen = length;
  f.srvId = static_cast<uint32_t>(serverId);
  // The high half is widened first, because shifting a 32-bit value by 32 is undefined. High 1 and
  // low 5 give 4294967301.
  f.segGroupId = (static_cast<uint64_t>(high) << 32) | low;
  f.crc = 0;
  ss_PutFrameHeader(f, at);
}

}  // namespace

// ---------------------------------------------------------------------------
// Pools
// ---------------------------------------------------------------------------

ssPoolDesc* SsFindPool(int32_t poolId) {
  ssVars* v = SsAnchor();
  if (v == nullptr) return nullptr;
  ssPoolDesc* found = nullptr;
  for (ssPoolDesc* p : v->pools) {
    if (Visible(p) && p->poolId == poolId) {
      found = p;
      break;
    }
  }
  // Only a sequential pool on a storage agent is asked for at the database server; in the server
  // role, or with another strategy, the descriptor in memory is the answer. A failed refresh hides
  // the pool from the caller.
  if (found == nullptr || found->strategy != SS_STRATEGY_SEQ || pkIsServerRole()) return found;
  return RefreshPool(found) ? found : nullptr;
}

namespace {

// The pools a retrieve verb of this thread has had refreshed
// (ssHoldPoolAnswers).
struct HeldPools {
  bool holding = false;
  int count = 0;
  int32_t pools[SS_TXN_REFRESHED_POOLS] = {};
};
thread_local HeldPools tHeld;

bool Held(int32_t poolId) {
  if (!tHeld.holding) return false;
  for (int i = 0; i < tHeld.count; ++i)
    if (tHeld.pools[i] == poolId) return true;
  return false;
}

}  // namespace

// Switching the hold on or off empties the list in both cases, so no answer passes from one hold
// to the next. The call has to come from the thread that does the look-ups, as tHeld exists once
// per thread.
void ssHoldPoolAnswers(int hold) {
  tHeld.holding = hold != 0;
  tHeld.count = 0;
}

// Tries the cheapest answer first: pools held by this thread, then pools already refreshed in the
// transaction, then SsFindPool, whose success is noted for later look-ups. A null xfer means no
// transaction and a plain look-up. Otherwise xfer must really be an ssTxnDesc, since the cast
// checks nothing at run time.
ssPoolDesc* SsFindPoolOfTxn(asXferDesc* xfer, int32_t poolId) {
  if (xfer == nullptr) return SsFindPool(poolId);
  auto* d = static_cast<ssTxnDesc*>(xfer);
  if (Held(poolId)) {
    for (ssPoolDesc* p : SsAnchor()->pools)
      if (Visible(p) && p->poolId == poolId) {
        // Noted for the transaction too, so the pool still counts as refreshed there once the hold
        // is over.
        NoteRefreshed(d, poolId);
        return p;
      }
  }
  for (int i = 0; i < d->numRefreshedPools; ++i) {
    if (d->refreshedPools[i] != poolId) continue;
    // Refreshed already in this transaction: the descriptor as it stands,
    // found as SsFindPool finds it but without asking again.
    for (ssPoolDesc* p : SsAnchor()->pools)
      if (Visible(p) && p->poolId == poolId) return p;
    return nullptr;
  }
  ssPoolDesc* p = SsFindPool(poolId);
  // A failed refresh is not remembered: the next look-up asks again.
  if (p != nullptr) NoteRefreshed(d, poolId);
  if (p != nullptr && tHeld.holding && tHeld.count < SS_TXN_REFRESHED_POOLS) tHeld.pools[tHeld.count++] = poolId;
  return p;
}

// Finds the pool in memory only, without a refresh, even for a sequential pool on a storage agent.
ssPoolDesc* SsFindPoolByName(const char* name) {
  ssVars* v = SsAnchor();
  if (v == nullptr || name == nullptr) return nullptr;
  for (ssPoolDesc* p : v->pools)
    if (Visible(p) && std::strncmp(p->name, name, SS_POOL_NAME_SIZE) == 0) return p;
  return nullptr;
}

// Any of the output pointers may be null. A name buffer must have room for SS_POOL_NAME_SIZE
// bytes, as the whole field is copied however short the name is. The transaction is not used.
int SsGetPoolAttr(tmTxnDesc*, int32_t poolId, char* name, int32_t* strategy, int32_t* classId, int32_t* access,
                  int32_t* dataFormat) {
  ssPoolDesc* p = SsFindPool(poolId);
  if (p == nullptr) {
    OUT_DIAG("Error finding pool information.~");
    return SS_INTERNAL;
  }
  if (name != nullptr) std::memcpy(name, p->name, SS_POOL_NAME_SIZE);
  if (strategy != nullptr) *strategy = SS_STRATEGY_SEQ;
  if (classId != nullptr) *classId = p->classId;
  if (access != nullptr) *access = p->access;
  if (dataFormat != nullptr) *dataFormat = p->dataFormat;
  return 0;
}

// A name with no row is not an error: the result is 0 and *poolId stays 0, while *strategy and
// *classId are not written. Callers have to look at the id, not at the result.
int SsTestPool(tmTxnDesc* transaction, const char* name, int32_t* poolId, int32_t* strategy, int32_t* classId) {
  if (poolId != nullptr) *poolId = 0;
  TableHandle* h = nullptr;
  int rc = ss::OpenTable(transaction, kSsPools, &h);
  if (rc != 0) {
    return SS_INTERNAL;
  }
  ColumnVector row[33]{};
  unsigned char buffer[kRowBuffer];
  row[0] = tbStringColumn(name);
  if (tbFetch(h, row, buffer, sizeof buffer) != 0) return 0;
  if (poolId != nullptr) *poolId = tbIntColumn(row[1], 0);
  if (strategy != nullptr) *strategy = tbIntColumn(row[2], 0);
  if (classId != nullptr) *classId = tbIntColumn(row[3], 0);
  return 0;
}

// ---------------------------------------------------------------------------
// Device classes
// ---------------------------------------------------------------------------

int SsTestClass(tmTxnDesc* transaction, const char* name, int32_t* found, int32_t* strategy, int32_t* classId,
                int32_t* reclaimable) {
  if (found != nullptr) *found = 0;
  TableHandle* h = nullptr;
  int rc = ss::OpenTable(transaction, kSsClasses, &h);
  if (rc != 0) {
    return SS_INTERNAL;
  }
  ColumnVector row[44]{};
  unsigned char buffer[kRowBuffer];
  row[0] = tbStringColumn(name);
  if (tbFetch(h, row, buffer, sizeof buffer) != 0) return 0;
  if (found != nullptr) *found = 1;
  if (strategy != nullptr) *strategy = tbIntColumn(row[2], 0);
  if (classId != nullptr) *classId = tbIntColumn(row[1], 0);
  if (reclaimable != nullptr) *reclaimable = ss::Neighbours().pvrTestDevClassReclaim(name);
  return 0;
}

int SsGetClassName(tmTxnDesc* transaction, int32_t classId, char* name) {
  TableHandle* h = nullptr;
  int rc = ss::OpenTable(transaction, kSsClasses, &h);
  if (rc != 0) {
    return SS_INTERNAL;
  }
  // SsTestClass can fetch by name, but here only the id is known, so the rows are read one after
  // another until the id matches.
  if (ss::ScanWholeTable(h, kSsClasses) != 0) return SS_INTERNAL;
  unsigned char buffer[kRowBuffer];
  for (;;) {
    ColumnVector row[44]{};
    if (tbFetchNext(h, row, buffer, sizeof buffer) != 0) return SS_NOT_FOUND;
    if (tbIntColumn(row[1], -1) == classId) {
      tbTextColumn(row[0], name, SS_CLASS_NAME_SIZE);
      return 0;
    }
  }
}

// ---------------------------------------------------------------------------
// Volumes
// ---------------------------------------------------------------------------

int SsTestVol(tmTxnDesc* transaction, const char* volName, int32_t* volId, int32_t* poolId, int32_t* strategy) {
  // An id of 0 on return means that no such volume was found; SsGetVolAttr relies on this.
  if (volId != nullptr) *volId = 0;
  TableHandle* h = nullptr;
  int rc = ss::OpenTable(transaction, kSsVolumeNames, &h);
  if (rc != 0) {
    return SS_INTERNAL;
  }
  ColumnVector row[6]{};
  unsigned char buffer[kRowBuffer];
  row[0] = tbStringColumn(volName);
  if (tbFetch(h, row, buffer, sizeof buffer) != 0) return 0;
  if (volId != nullptr) *volId = tbIntColumn(row[1], 0);
  if (poolId != nullptr) *poolId = tbIntColumn(row[2], 0);
  if (strategy != nullptr) *strategy = tbIntColumn(row[3], 0);
  return 0;
}

// Answers from the cache when it can. Otherwise it goes from id to name in one table and from name
// to attributes in the other, then caches the result. The mutex covers the cache alone, not the
// table reads. A cached answer takes no lock on the volume name and can be up to
// SS_CACHE_LIFE_SECONDS old.
int SsGetVolAttr(tmTxnDesc* transaction, int32_t volId, char* volName, int32_t* poolId, int32_t* strategy) {
  ssVars* v = SsAnchor();
  if (v == nullptr) return SS_INTERNAL;
  PackedDate now{};
  LocalDate(&now);
  int replace = -1;
  pkAcquireMutex(&v->mutex);
  for (int i = 0; i < SS_VOL_CACHE_ENTRIES; ++i) {
    ssVolCacheEntry& e = v->volCache[i];
    if (e.inUse == 0) continue;
    if (!DateValid(e.filled)) {
      e.inUse = 0;
      continue;
    }
    // A stale entry is not used but remembered as the one to overwrite; the search goes on, as a
    // fresh entry for the volume may follow.
    if (Stale(e.filled, now)) {
      replace = i;
      continue;
    }
    if (e.volId == volId) {
      if (volName != nullptr) std::memcpy(volName, e.volName, SS_VOL_NAME_SIZE);
      if (poolId != nullptr) *poolId = e.poolId;
      if (strategy != nullptr) *strategy = e.strategy;
      pkReleaseMutex(&v->mutex);
      return 0;
    }
  }
  pkReleaseMutex(&v->mutex);

  TableHandle* ids = nullptr;
  int rc = ss::OpenTable(transaction, kSsVolumeIds, &ids);
  if (rc != 0) {
    return SS_INTERNAL;
  }
  ColumnVector row[6]{};
  unsigned char buffer[kRowBuffer];
  row[0] = tbInt32Column(volId);
  if (tbFetch(ids, row, buffer, sizeof buffer) != 0) return SS_VOL_NOT_FOUND;
  char name[SS_VOL_NAME_SIZE];
  tbTextColumn(row[1], name, sizeof name);
  if (SsLockVolName(transaction, name, sLock) != 0) return SS_LOCK_REFUSED;
  int32_t pool = 0, strat = 0, id = 0;
  rc = SsTestVol(transaction, name, &id, &pool, &strat);
  // Released before the result is examined, so that neither a failure nor a missing volume leaves
  // the name locked.
  SsUnlockVolName(transaction, name);
  if (rc != 0) return rc;
  if (id == 0) return SS_VOL_NOT_FOUND;
  if (volName != nullptr) std::memcpy(volName, name, SS_VOL_NAME_SIZE);
  if (poolId != nullptr) *poolId = pool;
  if (strategy != nullptr) *strategy = strat;

  LocalDate(&now);
  pkAcquireMutex(&v->mutex);
  int chosen = -1;
  // The cache may have changed while the mutex was free, so the remembered entry is tested again,
  // against a new time. The order of choice is that stale entry, then a free one or one with an
  // invalid date, then the one filled longest ago.
  if (replace >= 0) {
    ssVolCacheEntry& e = v->volCache[replace];
    if (e.inUse != 0 && DateValid(e.filled) && Stale(e.filled, now)) chosen = replace;
  }
  for (int i = 0; chosen < 0 && i < SS_VOL_CACHE_ENTRIES; ++i)
    if (v->volCache[i].inUse == 0 || !DateValid(v->volCache[i].filled)) chosen = i;
  if (chosen < 0) {
    // The earliest fill date loses its place, the lower index on a tie. With five entries filled
    // at 10:00, 09:50, 10:05, 09:55 and 10:02, entry 1 is replaced.
    chosen = 0;
    for (int i = 1; i < SS_VOL_CACHE_ENTRIES; ++i)
      if (CmpDate(v->volCache[i].filled, v->volCache[chosen].filled) < 0) chosen = i;
  }
  ssVolCacheEntry& e = v->volCache[chosen];
  e.volId = volId;
  e.poolId = pool;
  e.strategy = static_cast<int16_t>(strat);
  std::memcpy(e.volName, name, SS_VOL_NAME_SIZE);
  e.filled = now;
  e.inUse = 1;
  pkReleaseMutex(&v->mutex);
  return 0;
}

// Tells where a disk volume belongs: *kind is 1 for the database, 2 for the recovery log and 0 for
// a storage pool. A name the logical volume manager knows is answered without reading the table.
int SsTestDisk(tmTxnDesc* transaction, const char* volName, int32_t* kind) {
  // The logical volume manager knows the database (1) and the recovery log
  // (2); where it has not been started it knows no name.
  int32_t lvId = 0, number = 0;
  if (lvmDiskNumFromName(volName, &lvId, &number) == 0 || lvId != 0) {
    if (kind != nullptr) *kind = lvId == 2 ? 2 : 1;
    return 0;
  }
  TableHandle* h = nullptr;
  if (tbOpen(transaction, kSsVolumeNames, &h) != 0) return SS_INTERNAL;
  ColumnVector row[6]{};
  unsigned char buffer[kRowBuffer];
  row[0] = tbStringColumn(volName);
  int rc = tbFetch(h, row, buffer, sizeof buffer);
  if (rc == TB_NOT_FOUND) return SS_VOL_NOT_FOUND;
  if (rc != 0) return SS_INTERNAL;
  // A volume of a sequential pool has a row as well but is no disk volume, hence the same answer
  // as for an unknown name.
  if (tbIntColumn(row[3], 0) != SS_STRATEGY_DISK) return SS_VOL_NOT_FOUND;
  if (kind != nullptr) *kind = 0;
  return 0;
}

ssLeasedVol* SsFindLeasedVol(int32_t volId) {
  ssVars* v = SsAnchor();
  if (v == nullptr) return nullptr;
  for (ssLeasedVol* l = v->leasedVols; l != nullptr; l = l->next)
    if (l->volId == volId) return l;
  return nullptr;
}

ssLeasedVol* SsFindLeasedVolByName(const char* volName) {
  ssVars* v = SsAnchor();
  if (v == nullptr || volName == nullptr) return nullptr;
  for (ssLeasedVol* l = v->leasedVols; l != nullptr; l = l->next)
    if (std::strncmp(l->volName, volName, SS_VOL_NAME_SIZE) == 0) return l;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------

int SsLockUniverse(tmTxnDesc* transaction, int mode) {
  TRACE(TR_SSLOCK, "Acquiring SS universe lock (%s).\n", tmLockMode(mode));
  // There is one such lock for the whole service, so the key is null. The last argument asks to
  // wait for the lock; a refusal is only traced, and the caller decides what to report.
  if (Lock(transaction, SS_LOCK_UNIVERSE, 0, nullptr, mode, 1) == 0) return 0;
  TRACE(TR_SSLOCK, "Lock acquisition (%s) failed for SS universe lock.\n", tmLockMode(mode));
  return -1;
}

void SsUnlockUniverse(tmTxnDesc* transaction) {
  TRACE(TR_SSLOCK, "Releasing SS Universe lock.\n");
  Unlock(transaction, SS_LOCK_UNIVERSE, nullptr);
}

int SsLockPool(tmTxnDesc* transaction, const char* name, int mode) {
  TRACE(TR_SSLOCK, "Acquiring lock (%s) on storage pool %s.\n", tmLockMode(mode), name);
  if (Lock(transaction, SS_LOCK_POOL, 0, name, mode, 1) == 0) return 0;
  TRACE(TR_SSLOCK, "Lock acquisition (%s) failed for storage pool %s.\n", tmLockMode(mode), name);
  return -1;
}

void SsUnlockPool(tmTxnDesc* transaction, const char* name) {
  TRACE(TR_SSLOCK, "Releasing lock on pool name %s.\n", name);
  Unlock(transaction, SS_LOCK_POOL, name);
}

int SsLockVolName(tmTxnDesc* transaction, const char* volName, int mode) {
  TRACE(TR_SSLOCK, "Acquiring lock (%s) on volume name %s.\n", tmLockMode(mode), volName);
  if (Lock(transaction, SS_LOCK_VOLNAME, 0, volName, mode, 1) == 0) return 0;
  TRACE(TR_SSLOCK, "Lock acquisition (%s) failed for volume name %s.\n", tmLockMode(mode), volName);
  return -1;
}

// Requests the same lock as SsLockVolName but with wait 0, so a lock held elsewhere is refused at
// once instead of waited for.
int SsTryLockVolName(tmTxnDesc* transaction, const char* volName, int mode) {
  TRACE(TR_SSLOCK, "Acquiring lock (%s) on volume name %s.\n", tmLockMode(mode), volName);
  if (Lock(transaction, SS_LOCK_VOLNAME, 0, volName, mode, 0) == 0) return 0;
  TRACE(TR_SSLOCK, "Lock acquisition (%s) failed for volume name %s.\n", tmLockMode(mode), volName);
  return -1;
}

void SsUnlockVolName(tmTxnDesc* transaction, const char* volName) {
  TRACE(TR_SSLOCK, "Releasing lock on volume name %s.\n", volName);
  Unlock(transaction, SS_LOCK_VOLNAME, volName);
}

int SsLockGlobalAttr(tmTxnDesc* transaction, int mode) {
  TRACE(TR_SSLOCK, "Acquiring SS global attributes lock (%s).\n", tmLockMode(mode));
  if (Lock(transaction, SS_LOCK_GLOBAL_ATTR, 0, nullptr, mode, 1) == 0) return 0;
  TRACE(TR_SSLOCK, "Lock acquisition (%s) failed for SS global attributes.\n", tmLockMode(mode));
  return -1;
}

// ---------------------------------------------------------------------------
// Pools opened in a transaction
// ---------------------------------------------------------------------------

int ssOpenPoolByName(tmTxnDesc* transaction, const char* name, int32_t* poolId, int32_t* strategy) {
  ssTxnDesc* d = Join(transaction);
  if (d == nullptr) return SS_INTERNAL;
  ssVars* v = SsAnchor();
  pkAcquireMutex(&v->mutex);
  // A pool already open in the transaction is answered from the list and not counted again. It is
  // found even if it has been marked as deleting since, whereas a new opening of such a pool is
  // refused below.
  for (ssOpenPool* e = d->openPools; e != nullptr; e = e->next) {
    if (std::strncmp(e->pool->name, name, SS_POOL_NAME_SIZE) == 0) {
      if (poolId != nullptr) *poolId = e->pool->poolId;
      if (strategy != nullptr) *strategy = e->pool->strategy;
      pkReleaseMutex(&v->mutex);
      return 0;
    }
  }
  ssPoolDesc* p = SsFindPoolByName(name);
  int rc = p == nullptr || p->deleting != 0 ? SS_POOL_NOT_FOUND : AddOpenPool(v, d, p);
  if (rc == 0) {
    if (poolId != nullptr) *poolId = p->poolId;
    if (strategy != nullptr) *strategy = p->strategy;
  }
  pkReleaseMutex(&v->mutex);
  return rc;
}

int ssOpenPoolById(tmTxnDesc* transaction, int32_t poolId, int32_t* strategy) {
  ssTxnDesc* d = Join(transaction);
  if (d == nullptr) return SS_INTERNAL;
  ssVars* v = SsAnchor();
  pkAcquireMutex(&v->mutex);
  if (ssOpenPool* e = FindOpen(d, poolId)) {
    if (strategy != nullptr) *strategy = e->pool->strategy;
    pkReleaseMutex(&v->mutex);
    return 0;
  }
  ssPoolDesc* p = SsFindPoolOfTxn(d, poolId);
  int rc = p == nullptr || p->deleting != 0 ? SS_POOL_NOT_FOUND : AddOpenPool(v, d, p);
  if (rc == 0 && strategy != nullptr) *strategy = p->strategy;
  pkReleaseMutex(&v->mutex);
  return rc;
}

// Follows the chain from a pool that must already be open in this transaction. With pool 3
// pointing to 5 and pool 5 to 0, a call with 3 opens 5 and returns it, and a call with 5 gives
// SS_NO_NEXT_POOL.
int ssOpenNextPoolById(tmTxnDesc* transaction, int32_t poolId, int32_t* nextPoolId, int32_t* strategy) {
  ssTxnDesc* d = Join(transaction);
  if (d == nullptr) return SS_INTERNAL;
  ssVars* v = SsAnchor();
  pkAcquireMutex(&v->mutex);
  ssOpenPool* e = FindOpen(d, poolId);
  if (e == nullptr) {
    pkReleaseMutex(&v->mutex);
    OUT_DIAG("Pool id %d not open.~", poolId);
    return SS_INTERNAL;
  }
  int32_t next = e->pool->nextPoolId;
  if (next == 0) {
    pkReleaseMutex(&v->mutex);
    return SS_NO_NEXT_POOL;
  }
  ssPoolDesc* p = SsFindPoolOfTxn(d, next);
  if (p == nullptr || p->deleting != 0) {
    pkReleaseMutex(&v->mutex);
    OUT_DIAG("Error locating pool id %d.~", next);
    return SS_INTERNAL;
  }
  int rc = AddOpenPool(v, d, p);
  if (rc == 0) {
    if (nextPoolId != nullptr) *nextPoolId = next;
    if (strategy != nullptr) *strategy = p->strategy;
  }
  pkReleaseMutex(&v->mutex);
  return rc;
}

// ---------------------------------------------------------------------------
// Volume ids
// ---------------------------------------------------------------------------

int SsAssignVolId(uint32_t* volumeId) {
  if (volumeId == nullptr) return SS_INTERNAL;
  if (pkIsServerRole()) return LocalAssignVolId(volumeId);
  int32_t serverCode = 0;
  int rc = NetRequestVolId(volumeId, &serverCode);
  if (rc != 0) {
    OUT_DIAG("Error sending Verb Request for Volume Id assignment.\n");
    return SS_INTERNAL;
  }
  // A refusal by the server becomes the result here, so a non-zero return can be the server's code
  // as well as SS_INTERNAL; the id is set only when 0 is returned.
  return serverCode;
}

// Draws from the local counter without the role test of SsAssignVolId, so no request goes to
// another server.
int ssNetAssignVolId(uint32_t* volumeId) {
  if (volumeId == nullptr) return SS_INTERNAL;
  return LocalAssignVolId(volumeId);
}

// ---------------------------------------------------------------------------
// Frame headers of server-free transfers
// ---------------------------------------------------------------------------

int ssSetSfFrameSize(int32_t* size) {
  if (size != nullptr) *size = SS_FRAME_HDR_LEN;
  return 0;
}

// Writes one header for each sequence number from firstSeq to lastSeq, packed with no data between
// them, so headers needs (lastSeq - firstSeq + 1) * SS_FRAME_HDR_LEN bytes. The frameSize includes
// the header. If firstSeq is above lastSeq nothing is written and the result is 0.
int ssSetSfFrameSequence(unsigned char* headers, int32_t firstSeq, int32_t lastSeq, int32_t frameSize,
                         int32_t lastLength, int ending, int32_t serverId, uint32_t segGroupLow,
                         uint32_t segGroupHigh) {
  if (headers == nullptr) return SS_INTERNAL;
  for (int32_t seq = firstSeq; seq <= lastSeq; ++seq) {
    uint32_t length = static_cast<uint32_t>(frameSize - SS_FRAME_HDR_LEN);
    // In an ending run the last frame is empty and the one before it may be short. For frames 1 to
    // 4 with lastLength 500, frames 1 and 2 are full, 3 gets 500 and 4 gets 0; with lastLength 0
    // frame 3 is full as well.
    if (ending != 0) {
      if (seq == lastSeq) length = 0;
      else if (seq == lastSeq - 1 && lastLength > 0) length = static_cast<uint32_t>(lastLength);
    }
    unsigned char* at = headers + static_cast<size_t>(seq - firstSeq) * SS_FRAME_HDR_LEN;
    PutHeader(at, static_cast<uint32_t>(seq), length, serverId, segGroupLow, segGroupHigh);
    if (TR_ENABLED(TR_SPI) && (seq == firstSeq || seq == lastSeq)) {
      // Reads the header back from the bytes just written, so the trace shows the stored form; the
      // group id alone is traced from the arguments.
      FrameHeader f = ss_GetFrameHeader(at);
      TrPrintf(__FILE__, __LINE__, "Frame Header %d: %X %X %X %X %X %X %X,%X %X\n", seq, f.magic, f.version,
               f.hdrLen, f.seqNum, f.dataLen, f.srvId, segGroupHigh, segGroupLow, f.crc);
    }
  }
  return 0;
}

namespace ss {

// Reports the failure itself and turns the table code into SS_INTERNAL, so the callers return
// without a second message.
int OpenTable(tmTxnDesc* transaction, const char* table, TableHandle** handle) {
  int rc = tbOpen(transaction, table, handle);
  if (rc == 0) return 0;
  outMsgf(101, __FILE__, __LINE__, rc, table);
  return SS_INTERNAL;
}

// Sets no bounds, so that the search covers the whole table; SsGetClassName calls it before its
// first tbFetchNext.
int ScanWholeTable(TableHandle* handle, const char* table) {
  if (tbSearchBounds(handle, nullptr, 0, 0, nullptr, 0, 0) == 0) return 0;
  outMsgf(105, __FILE__, __LINE__, table);
  return SS_INTERNAL;
}

}  // namespace ss
