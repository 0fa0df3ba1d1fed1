// The bitfile layer's queries: storage pools with the status figures their
// store computes, the occupancy of a cluster pool by pool, the bitfiles on a
// volume, every bitfile for export, and the volumes of a node's
// space-managed data. Each asks the disk store (strategy 10) or the
// sequential store (strategy 30) (bitfile/README.md, "Queries").
#include <cstdio>
#include <cstring>

#include "bitfile/af_int.h"
#include "bitfile/af_query_int.h"
#include "bitfile/bf.h"
#include "device/pvr.h"
#include "bitfile/df_int.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/wildcard.h"
#include "storage/ss.h"

namespace {

// The code that the next-item calls here return at the end of a query, except for the contents
// query, which hands on its store's own code. The export scans of both stores end with the same
// value, so the export query compares against it.
constexpr int kQueryEnd = 80;
// The low word comes first in HiLo64, whatever its name suggests: 0x100000002 gives {2, 1}.
HiLo64 H(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }

int BadStrategy() {
  OUT_DIAG("Invalid strategy code.~");
  return BF_INTERNAL;
}

// The strategy of the bfContentsQuery picks the member in use, so it must stay unchanged from open
// to close.
struct ContentsStore {
  dfContentsQuery df;
  afContentsQuery af;
};
struct ExportStores {
  dfExportQuery df;
  afExportQuery af;
};

}  // namespace

// ---------------------------------------------------------------------------
// Storage pools
// ---------------------------------------------------------------------------

int bfOpenQueryPool(tmTxnDesc* t, PoolQuery* pool) {
  int rc = ssOpenQueryPool(t, pool);
  if (rc == 0) return 0;
  return rc == SS_LOCK_REFUSED ? BF_LOCK_REFUSED : rc == SS_MEMORY ? BF_NO_MEMORY : BF_INTERNAL;
}

// *status is written once a pool has been found, and starts from zeros. A pool of neither strategy
// therefore comes back as 0 with an all-zero status.
int bfGetNextPool(PoolQuery* pool, bfPoolStatus* status) {
  int rc = ssGetNextPool(pool);
  if (rc != 0) return rc == SS_END_OF_QUERY ? kQueryEnd : BF_INTERNAL;
  *status = bfPoolStatus{};
  if (pool->strategy == BF_STRATEGY_DISK) {
    uint32_t seconds = 0;
    DfQryPoolStatus(pool->poolId, &status->pctUtilized, &status->migrationRunning, &status->mbMigrated, &seconds,
                    &status->pctLogical);
    status->migrationSeconds = static_cast<int32_t>(seconds);
    status->pctMigratable = status->pctUtilized;
    dfPoolDesc* d = nullptr;
    if (DfGetPool(pool->poolId, &d) == 0 && d != nullptr) {
      bfVars* v = BfAnchor();
      // The capacity in the pool descriptor is read under the layer's mutex, held just for that
      // read. When no descriptor is found the estimate stays 0.
      pkAcquireMutex(&v->mutex);
      status->estCapacityMb = I64toMB(H(d->capacity));
      pkReleaseMutex(&v->mutex);
    }
  } else if (pool->strategy == BF_STRATEGY_SEQUENTIAL) {
    uint32_t seconds = 0;
    AfQryPoolStatus(pool->poolId, &status->pctUtilized, &status->migrationRunning, &status->mbMigrated, &seconds,
                    &status->reclamationRunning, status->activeVolume);
    status->migrationSeconds = static_cast<int32_t>(seconds);
    // This copy has to be taken before pctUtilized is replaced below: the store's figure is kept
    // here, while pctUtilized becomes the share of space occupied.
    status->pctMigratable = status->pctUtilized;
    status->pctLogical = 100.0;
    // The space the pool's volumes hold, from their rows: the capacity of
    // the volumes that hold data (their bytes written, or their estimated
    // capacity while they are not full) taken for every volume the pool may
    // use, and the share of it occupied. The percentage of volumes in use
    // stays the migratable figure.
    double capacity = 0, utilized = 0, logical = 100.0;
    const BfNeighbourVector& n = bf::Neighbours();
    if (n.asGetPoolStatus != nullptr && n.asGetPoolStatus(pool->poolId, &capacity, &utilized, &logical) == 0 &&
        capacity > 0) {
      status->estCapacityMb = capacity;
      status->pctUtilized = utilized;
      status->pctLogical = logical;
    } else {
      // No volume holds data: every volume the pool may use, at the
      // capacity of its device class, nothing of it utilised.
      status->pctUtilized = 0;
      HiLo64 perVolume{};
      // Three usable volumes of 50000 MB each give an estimate of 150000 MB. With no usable
      // volume, or when the class capacity cannot be had, the estimate stays 0; pctLogical stays
      // 100.
      int32_t usable = AfUsableVols(pool->poolId);
      if (usable > 0 && pvrGetDevClassVolCapacity(pool->className, &perVolume) == 0)
        status->estCapacityMb = I64toMB(perVolume) * usable;
    }
  }
  return 0;
}

void bfCloseQueryPool(PoolQuery* pool) { ssCloseQueryPool(pool); }

// ---------------------------------------------------------------------------
// Occupancy
// ---------------------------------------------------------------------------

int bfOpenQueryOccupancy(tmTxnDesc* caller, bfOccupancyQuery* q) {
  // The pools are gathered into a list in a transaction of this call's own, which ends before the
  // return, so no pool scan stays open while the caller fetches. Both pointers are cleared first,
  // which lets the caller close the query after any failure.
  q->pools = nullptr;
  q->cursor = nullptr;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning search transaction.~");
    return BF_INTERNAL;
  }
  PoolQuery pool{};
  pool.pattern = q->poolPattern;
  pool.detail = 0;
  int rc = ssOpenQueryPool(t, &pool);
  if (rc != 0) {
    tmAbort(t);
    return rc == SS_LOCK_REFUSED ? BF_LOCK_REFUSED : BF_INTERNAL;
  }
  bfPoolInfo** tail = &q->pools;
  for (;;) {
    rc = ssGetNextPool(&pool);
    if (rc != 0) {
      rc = rc == SS_END_OF_QUERY ? 0 : BF_INTERNAL;
      break;
    }
    // A null or empty name pattern lets every pool through. Match returns 0 for a name that does
    // not fit, and such a pool is passed over before its store is asked for data.
    if (q->namePattern != nullptr && q->namePattern[0] != '\0' &&
        Match(pool.poolName, static_cast<int>(std::strlen(pool.poolName)), q->namePattern,
              static_cast<int>(std::strlen(q->namePattern))) == 0)
      continue;
    int has = 0;
    if (pool.strategy == BF_STRATEGY_DISK) rc = DfPoolHasData(t, pool.poolId, &has);
    else rc = AfPoolHasData(t, pool.poolId, &has);
    if (rc != 0) break;
    if (has == 0) continue;
    auto* e = static_cast<bfPoolInfo*>(PK_ALLOC(sizeof(bfPoolInfo)));
    if (e == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "bfPoolInfo", static_cast<int>(sizeof(bfPoolInfo)));
      rc = BF_NO_MEMORY;
      break;
    }
    // Zeroing also sets next to null, which ends the list at this entry until another is linked.
    std::memset(e, 0, sizeof *e);
    std::snprintf(e->poolName, sizeof e->poolName, "%s", pool.poolName);
    std::snprintf(e->className, sizeof e->className, "%s", pool.className);
    e->poolId = pool.poolId;
    e->strategy = pool.strategy;
    *tail = e;
    tail = &e->next;
  }
  // The scan is closed before its transaction ends. A failed tmEnd is reported only when nothing
  // failed earlier, so the first error is kept, and on any error the entries gathered so far are
  // freed.
  ssCloseQueryPool(&pool);
  if (tmEnd(t) != 0 && rc == 0) rc = BF_INTERNAL;
  if (rc != 0) {
    bfCloseQueryOccupancy(q);
    return rc;
  }
  // The later fetches run in the caller's transaction, which must therefore stay open until the
  // last of them.
  q->txn = caller;
  q->cursor = q->pools;
  return 0;
}

int bfGetNextOccupancy(bfOccupancyQuery* q) {
  while (q->cursor != nullptr) {
    bfPoolInfo* e = q->cursor;
    q->cursor = e->next;
    std::snprintf(q->poolName, sizeof q->poolName, "%s", e->poolName);
    std::snprintf(q->className, sizeof q->className, "%s", e->className);
    q->poolId = e->poolId;
    int rc = e->strategy == BF_STRATEGY_DISK
                 ? DfQryOccupancy(q->txn, e->poolId, 0, q->ck1, q->ck2, &q->files, &q->physicalMB, &q->logicalMB)
                 : AfQryOccupancy(q->txn, e->poolId, 0, q->ck1, q->ck2, &q->files, &q->physicalMB, &q->logicalMB);
    if (rc != 0) return BF_INTERNAL;
    if (q->files > 0) return 0;
  }
  // Rewinding here lets the caller run through the same pools again, for instance with other keys,
  // without a new open.
  q->cursor = q->pools;
  return kQueryEnd;
}

void bfCloseQueryOccupancy(bfOccupancyQuery* q) {
  while (q->pools != nullptr) {
    bfPoolInfo* e = q->pools;
    q->pools = e->next;
    PK_FREE(e);
  }
  q->cursor = nullptr;
}

// ---------------------------------------------------------------------------
// Volume contents
// ---------------------------------------------------------------------------

int bfVolumeHoldsBitfiles(tmTxnDesc* t, int32_t volId, int32_t strategy) {
  // The answer is the result of the first fetch: 0 means the volume holds at least one bitfile,
  // and a non-zero code means that none was returned or that something failed. The closing call
  // does nothing when the open or the fetch has already released the store.
  bfContentsQuery q{};
  q.volId = volId;
  q.strategy = strategy;
  int rc = bfOpenQueryContents(t, &q);
  if (rc == 0) rc = bfGetNextContents(&q);
  bfCloseQueryContents(&q);
  return rc;
}

int bfOpenQueryContents(tmTxnDesc* t, bfContentsQuery* q) {
  if (q == nullptr) return BF_INTERNAL;
  // Cleared before the strategy is checked, so that a close after a refused open finds nothing to
  // free.
  q->store = nullptr;
  if (q->strategy != BF_STRATEGY_DISK && q->strategy != BF_STRATEGY_SEQUENTIAL) return BadStrategy();
  auto* s = static_cast<ContentsStore*>(PK_ALLOC(sizeof(ContentsStore)));
  if (s == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "contents query", static_cast<int>(sizeof(ContentsStore)));
    return BF_NO_MEMORY;
  }
  std::memset(s, 0, sizeof *s);
  int rc;
  if (q->strategy == BF_STRATEGY_DISK) {
    s->df.volId = q->volId;
    s->df.strategy = q->strategy;
    s->df.direction = q->direction != 0 ? 1 : 0;
    s->df.damagedCheck = q->damagedCheck;
    s->df.copiesCheck = q->copiesCheck;
    s->df.txn = t;
    rc = DfOpenQryContents(&s->df);
  } else {
    s->af.volId = q->volId;
    s->af.direction = q->direction;
    s->af.damagedCheck = q->damagedCheck;
    s->af.copiesCheck = q->copiesCheck;
    s->af.txn = t;
    rc = AfOpenQryContents(&s->af);
  }
  // The store is attached even when its open failed, because bfCloseQueryContents reaches the
  // memory through q->store.
  q->store = s;
  if (rc != 0) bfCloseQueryContents(q);
  return rc;
}

int bfGetNextContents(bfContentsQuery* q) {
  auto* s = static_cast<ContentsStore*>(q->store);
  // A fetch after the end also comes here: the fetch that met the end has freed the store, so a
  // second one gives BF_INTERNAL and not the end code again.
  if (s == nullptr) return BF_INTERNAL;
  int rc;
  if (q->strategy == BF_STRATEGY_DISK) {
    rc = DfGetNextContents(&s->df);
    if (rc == 0) {
      q->serverId = s->df.serverId;
      q->bitfileId = s->df.bitfileId;
      q->nodeId = s->df.ck1;
      q->fsId = s->df.ck2;
      q->segment = s->df.segment;
      q->position = 0;
      q->damaged = s->df.damaged;
      q->hasCopies = s->df.hasCopies;
      q->size = s->df.bytesStored;
      q->numSegments = s->df.numSegs;
      q->cached = s->df.cached;
    }
  } else {
    rc = AfGetNextContents(&s->af);
    if (rc == 0) {
      q->serverId = s->af.serverId;
      q->bitfileId = s->af.bitfileId;
      q->nodeId = s->af.ck1;
      q->fsId = s->af.ck2;
      q->segment = s->af.segment;
      q->position = s->af.start;
      q->damaged = s->af.damaged;
      q->hasCopies = s->af.hasCopies;
      q->size = s->af.size;
      q->numSegments = s->af.numSegs;
      q->cached = 0;
    }
  }
  // The store's scans end with the query.
  if (rc != 0) bfCloseQueryContents(q);
  return rc;
}

int bfResetNextContents(bfContentsQuery* q, int32_t position) {
  auto* s = static_cast<ContentsStore*>(q->store);
  if (q->strategy != BF_STRATEGY_SEQUENTIAL || s == nullptr) {
    outMsgf(105, __FILE__, __LINE__, "volume contents");
    return BF_INTERNAL;
  }
  return AfResetNextContents(&s->af, position);
}

void bfCloseQueryContents(bfContentsQuery* q) {
  if (q == nullptr || q->store == nullptr) return;
  auto* s = static_cast<ContentsStore*>(q->store);
  if (q->strategy == BF_STRATEGY_DISK) DfCloseQryContents(&s->df);
  else AfCloseQryContents(&s->af);
  PK_FREE(s);
  q->store = nullptr;
}

// ---------------------------------------------------------------------------
// Export and volume usage
// ---------------------------------------------------------------------------

int bfOpenQueryExportBitfiles(bfExportQuery* q) {
  q->onDisk = 1;
  auto* s = static_cast<ExportStores*>(PK_ALLOC(sizeof(ExportStores)));
  if (s == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "export query", static_cast<int>(sizeof(ExportStores)));
    return BF_NO_MEMORY;
  }
  std::memset(s, 0, sizeof *s);
  s->df.txn = s->af.txn = q->txn;
  q->stores = s;
  // The sequential store is opened only when the disk store opened. If either fails, the close
  // call frees the block and has both stores close, the second possibly with its zeroed query.
  if (DfOpenQueryExportBitfiles(&s->df) != 0 || AfOpenQueryExportBitfiles(&s->af) != 0) {
    OUT_DIAG("Error opening query export bitfiles.~");
    bfCloseQueryExportBitfiles(q);
    return BF_INTERNAL;
  }
  return 0;
}

int bfGetNextExportBitfile(bfExportQuery* q) {
  auto* s = static_cast<ExportStores*>(q->stores);
  if (s == nullptr) return BF_INTERNAL;
  for (;;) {
    int rc;
    if (q->onDisk != 0) {
      rc = DfGetNextExportBitfile(&s->df);
      // The end of the disk store is not the end of the query: the same call goes on with the
      // sequential store, and onDisk stays 0 for the calls that follow.
      if (rc == kQueryEnd) {
        q->onDisk = 0;
        continue;
      }
      if (rc != 0) {
        OUT_DIAG("Error %d from get next migrated bitfile object.~", rc);
        return BF_INTERNAL;
      }
      q->serverId = s->df.serverId;
      q->bitfileId = s->df.bitfileId;
      q->poolId = s->df.poolId;
      q->ck1 = s->df.ck1;
      q->ck2 = s->df.ck2;
    } else {
      rc = AfGetNextExportBitfile(&s->af);
      if (rc == kQueryEnd) return kQueryEnd;
      if (rc != 0) {
        OUT_DIAG("Error %d from get next volume bitfile object.~", rc);
        return BF_INTERNAL;
      }
      q->serverId = s->af.serverId;
      q->bitfileId = s->af.bitfileId;
      q->poolId = s->af.poolId;
      q->ck1 = s->af.ck1;
      q->ck2 = s->af.ck2;
    }
    if (q->poolId < 0) continue;  // a copy pool's
    // With the negative ids passed over, a positive id is the only one accepted. An id of 0 stops
    // the export with an error.
    if (q->poolId == 0) {
      OUT_DIAG("Undefined storage pool (%d) encountered.~", q->poolId);
      return BF_INTERNAL;
    }
    return 0;
  }
}

void bfCloseQueryExportBitfiles(bfExportQuery* q) {
  auto* s = static_cast<ExportStores*>(q->stores);
  if (s == nullptr) return;
  DfCloseQueryExportBitfiles();
  AfCloseQueryExportBitfiles(&s->af);
  PK_FREE(s);
  q->stores = nullptr;
}

int bfOpenQueryVolumeUsage(tmTxnDesc* caller, bfVolUsageQuery* q) {
  q->vols = nullptr;
  q->cursor = nullptr;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    OUT_DIAG("Error beginning search transaction.~");
    return BF_INTERNAL;
  }
  afVolUsageQuery scan{};
  if (AfOpenQryVolUsage(t, &scan) != 0) {
    tmAbort(t);
    return BF_INTERNAL;
  }
  int rc = 0;
  bfVolInfo** tail = &q->vols;
  int32_t lastVol = 0;
  bool any = false;
  while (AfGetNextVolUsage(&scan) == 1) {
    // Space-managed data: the node's clusters with a negative second key.
    if (scan.ck1 != q->nodeId || scan.ck2 >= 0) continue;
    // Drops a volume that repeats the one just listed: rows for volumes 4, 4, 7 give 4 and 7. It
    // compares with the last entry alone, so the scan has to bring a volume's rows together. The
    // flag is needed because lastVol starts as 0 before any volume is listed.
    if (any && scan.volId == lastVol) continue;
    auto* e = static_cast<bfVolInfo*>(PK_ALLOC(sizeof(bfVolInfo)));
    if (e == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "bfVolInfo", static_cast<int>(sizeof(bfVolInfo)));
      rc = BF_NO_MEMORY;
      break;
    }
    std::memset(e, 0, sizeof *e);
    e->volId = scan.volId;
    e->poolId = scan.poolId;
    e->serverId = scan.serverId;
    e->ck1 = scan.ck1;
    e->ck2 = scan.ck2;
    // The names are resolved now, inside the search transaction, and kept for the later fetches.
    // On failure the caller finds the volume's number as its name, "(12)" for volume 12. The entry
    // is not linked into the list yet, so it is freed here and not by the close.
    if (ssGetVolName(t, scan.volId, e->volName) != 0 || ssGetPoolName(t, scan.poolId, e->poolName) != 0) {
      std::snprintf(q->volName, sizeof q->volName, "(%d)", scan.volId);
      PK_FREE(e);
      rc = BF_INTERNAL;
      break;
    }
    *tail = e;
    tail = &e->next;
    lastVol = scan.volId;
    any = true;
  }
  AfCloseQryVolUsage(&scan);
  if (tmEnd(t) != 0 && rc == 0) rc = BF_INTERNAL;
  if (rc != 0) {
    bfCloseQueryVolumeUsage(q);
    return rc;
  }
  q->txn = caller;
  q->cursor = q->vols;
  return 0;
}

int bfGetNextVolumeUsage(bfVolUsageQuery* q) {
  while (q->cursor != nullptr) {
    bfVolInfo* e = q->cursor;
    q->cursor = e->next;
    std::snprintf(q->volName, sizeof q->volName, "%s", e->volName);
    std::snprintf(q->poolName, sizeof q->poolName, "%s", e->poolName);
    q->volId = e->volId;
    int rc = AfQryFileVolUsage(q->txn, e->volId, q->bitfileId);
    if (rc == 0) return 0;
    // A result of 81 passes over this volume and tries the next; any other non-zero result ends
    // the call with an error.
    if (rc != 81) return BF_INTERNAL;
  }
  q->cursor = q->vols;
  return kQueryEnd;
}

void bfCloseQueryVolumeUsage(bfVolUsageQuery* q) {
  while (q->vols != nullptr) {
    bfVolInfo* e = q->vols;
    q->vols = e->next;
    PK_FREE(e);
  }
  q->cursor = nullptr;
}

// Only the sequential store is asked, so data in the disk store does not count here.
int bfVolHasNodeData(tmTxnDesc* t, int32_t volId, int32_t ck1, int32_t ck2, int* hasData) {
  return AfVolHasNodeData(t, volId, ck1, ck2, hasData);
}
