// Simultaneous-write bitfile creation: a new bitfile written in the same
// pass over the data into its primary pool and the copy storage pools of
// the pool's copy-pool list. The entry of the creation path refuses (no
// session sets the simultaneous-write flag); the parts behind it open the
// copy pools in the transaction, create the bitfiles in every destination's
// store, drive the storage services' store, record its results and decide
// after a failed copy pool whether it is dropped (COPYCONTINUE) or the store
// fails. See bitfile/README.md ("Simultaneous write").
#include <cstring>

#include "bitfile/af_int.h"
#include "bitfile/bf_int.h"
#include "bitfile/df_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"

namespace {

constexpr int kDisk = 10;

HiLo64 H(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }
uint64_t U(HiLo64 v) { return (static_cast<uint64_t>(v.hi) << 32) | v.lo; }

bfMultiDestDesc* Mds(bfTxnDesc* d) { return static_cast<bfMultiDestDesc*>(d->cpStoreList); }

// Inserts a copy entry for the pool after the last copy entry whose id is
// not below it (the copy entries run in descending id order): 0 or 83.
int InsertCopy(ssSWStoreInfo* list, int32_t poolId, const char* name) {
  ssSWStoreInfo* after = list;
  for (ssSWStoreInfo* e = list->next; e != nullptr && e->poolId >= poolId; e = e->next) after = e;
  TRACE(TR_BFCREATE, "OpenCopyPools: Inserting copy stgpool %s(%d) after copy stgpool %s(%d).\n", name, poolId,
        after->poolName, after->poolId);
  return ssSWAddCpStoreInfo(after, poolId, name) == 0 ? 0 : BF_NO_MEMORY;
}

bool Listed(const ssSWStoreInfo* list, int32_t poolId) {
  for (const ssSWStoreInfo* e = list; e != nullptr; e = e->next)
    if (e->poolId == poolId) return true;
  return false;
}

}  // namespace

int BfSwCreate(bfSession*, bfTxnDesc*, uint64_t, uint64_t, uint64_t, int32_t, int32_t, const char*, int,
               SsDataSource, void*, int32_t) {
  OUT_DIAG("Multiple Copy Pool Destination is not supported in this environment");
  return BF_INTERNAL;
}

int TranslateSWStoreRc(int rc) {
  switch (rc) {
    case 0: return 0;
    case 2: return 21;
    case 4: return 23;
    case 21: return 12;
    case 23: return 16;
    case 24: return 17;
    case 25: return 15;
    case 26: return 14;
    case 27: return 9;
    case 28: return 10;
    case 31: return 7;
    case 32: return 8;
    case 33: return 13;
    case 34: return 18;
    case 262: return 82;
    case 263: return 83;
    case 264: return 85;
    case 265: return 86;
    case 266: return 84;
    case 267: return 87;
    case 268: return 88;
    default:
      OUT_DIAG("Unexpected result code (%d) from ssSWStore.~", rc);
      return BF_INTERNAL;
  }
}

bfMultiDestDesc* FindMDByStgPoolId(bfTxnDesc* d, int32_t poolId) {
  for (bfMultiDestDesc* m = d != nullptr ? Mds(d) : nullptr; m != nullptr; m = m->next)
    if (m->poolId == poolId) return m;
  return nullptr;
}

int OpenCopyPools(tmTxnDesc* transaction, bfTxnDesc* d, ssSWStoreInfo* list, const int32_t* ids, int32_t count) {
  if (d == nullptr || list == nullptr) return BF_INTERNAL;
  for (bfMultiDestDesc* m = Mds(d); m != nullptr; m = m->next) m->inUse = 0;
  for (int32_t k = 0; k < count && k < BF_MAX_COPY_POOLS; ++k) {
    const int32_t id = ids[k];
    if (bfMultiDestDesc* m = FindMDByStgPoolId(d, id)) {
      m->inUse = 1;
      TRACE(TR_BFCREATE,
            "OpenCopyPools: Copy stgpool %s(%d) is already open, verify that it is contained in the storeInfo List.\n",
            m->poolName, id);
      if (!Listed(list, id)) {
        TRACE(TR_BFCREATE, "OpenCopyPools: Copy stgpool %s(%d) was not in the storeInfo list. Creating  a new entry.\n",
              m->poolName, id);
        if (InsertCopy(list, id, m->poolName) != 0) return BF_NO_MEMORY;
      }
      continue;
    }
    auto* m = static_cast<bfMultiDestDesc*>(PK_ALLOC(sizeof(bfMultiDestDesc)));
    if (m == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "bfMultiDestDesc", static_cast<int>(sizeof(bfMultiDestDesc)));
      return BF_NO_MEMORY;
    }
    std::memset(m, 0, sizeof *m);
    m->poolId = id;
    m->inUse = 1;
    auto discard = [&](int rc) {
      PK_FREE(m);
      return rc;
    };
    if (bf::Neighbours().ssGetPoolName(transaction, id, m->poolName) != 0) {
      TRACE(TR_BFCREATE, "OpenCopyPools: Unable to determine pool name for copy stgpool id %d.\n", id);
      return discard(BF_INTERNAL);
    }
    TRACE(TR_BFCREATE, "OpenCopyPools: Opening copy stgpool %s with id %d.\n", m->poolName, id);
    int32_t strategy = 0;
    int rc = ssOpenPoolById(transaction, id, &strategy);
    if (rc == SS_MEMORY) return discard(BF_NO_MEMORY);
    if (rc == SS_POOL_NOT_FOUND) return discard(BF_NO_POOL);
    if (rc != 0) return discard(BF_INTERNAL);
    if (id >= 0) {
      OUT_DIAG("Invalid attempt to create a copy of a new bitfile in copy storage pool %s detected.~", m->poolName);
      return discard(BF_INTERNAL);
    }
    m->strategy = strategy;
    if (InsertCopy(list, id, m->poolName) != 0) return discard(BF_NO_MEMORY);
    m->next = Mds(d);
    d->cpStoreList = m;
  }
  return 0;
}

int PrepareStore(ssSWStoreInfo* list, bfTxnDesc* d, int32_t strategy) {
  if (strategy == kDisk) {
    auto* x = static_cast<dfTxnDesc*>(d->dfTxn);
    if (x == nullptr || x->openBitfile == nullptr) {
      TRACE(TR_BFCREATE, "PrepareStore: The DF bitfile was not allocated or was lost for stgpool %s.\n", list->poolName);
      return BF_INTERNAL;
    }
    list->inlineSlot = &x->openBitfile->newSeg;
  } else {
    if (d->afTxn == nullptr || d->afTxn->openCopy == nullptr) {
      TRACE(TR_BFCREATE, "PrepareStore: The AF bitfile was not allocated or was lost for stgpool %s.\n", list->poolName);
      return BF_INTERNAL;
    }
    list->inlineSlot = &d->afTxn->openCopy->wrSeg;
  }
  for (ssSWStoreInfo* e = list->next; e != nullptr; e = e->next) {
    bfMultiDestDesc* m = FindMDByStgPoolId(d, e->poolId);
    if (m == nullptr || m->afTxn == nullptr || m->afTxn->openCopy == nullptr) {
      TRACE(TR_BFCREATE, "PrepareStore: MD descriptor is missing or lost for pool %s(%d).\n", e->poolName, e->poolId);
      return BF_INTERNAL;
    }
    e->inlineSlot = &m->afTxn->openCopy->wrSeg;
  }
  return 0;
}

int ApplyStoreResults(ssSWStoreInfo* list, bfTxnDesc* d, int32_t formatCode, int action, int32_t strategy) {
  int rc = 0;
  if (strategy == kDisk) {
    SegmentDesc one{};
    if (list->numSegs == 1 && list->segs != nullptr) one = list->segs[0];
    SegmentDesc* owned = list->numSegs > 1 ? list->segs : nullptr;
    rc = DfSwApplyStoreResults(d, static_cast<dfTxnDesc*>(d->dfTxn), owned, list->numSegs, one,
                               U(list->occupiedSize), U(list->storedSize), formatCode, action);
  } else {
    rc = AfSwApplyStoreResults(d, d->afTxn, list->storeRc, list->segs, list->numSegs, U(list->storedSize), formatCode,
                               action, list->poolName);
    if (list->numSegs > 1 && list->segs != nullptr) PK_FREE(list->segs);
  }
  list->segs = nullptr;
  list->numSegs = 0;
  if (rc != 0) return rc;
  for (ssSWStoreInfo* e = list->next; e != nullptr; e = e->next) {
    bfMultiDestDesc* m = FindMDByStgPoolId(d, e->poolId);
    if (m == nullptr) {
      TRACE(TR_BFCREATE, "ApplyStoreResults: MD descriptor is missing or lost for pool %s(%d).\n", e->poolName,
            e->poolId);
      return BF_INTERNAL;
    }
    int crc = AfSwApplyStoreResults(d, m->afTxn, e->storeRc, e->segs, e->numSegs, U(e->storedSize), formatCode, action,
                                    e->poolName);
    if (e->numSegs > 1 && e->segs != nullptr) PK_FREE(e->segs);
    e->segs = nullptr;
    e->numSegs = 0;
    TRACE(TR_BFCREATE, "ApplyStoreResults: Af apply completed for copy storage pool %s(%d); rc=%d.\n", e->poolName,
          e->poolId, crc);
    m->inUse = 0;
  }
  return 0;
}

void RemoveBitfileFromTxn(bfTxnDesc* d) {
  if (d == nullptr) return;
  if (auto* x = static_cast<dfTxnDesc*>(d->dfTxn)) {
    if (x->openBitfile != nullptr) DfFreeBitfile(x->openBitfile);
    x->openBitfile = nullptr;
  }
  if (d->afTxn != nullptr && d->afTxn->openCopy != nullptr) {
    AfFreeBitfile(d->afTxn->openCopy);
    d->afTxn->openCopy = nullptr;
  }
  for (bfMultiDestDesc* m = Mds(d); m != nullptr; m = m->next)
    if (m->afTxn != nullptr && m->afTxn->openCopy != nullptr) {
      AfFreeBitfile(m->afTxn->openCopy);
      m->afTxn->openCopy = nullptr;
    }
}

int RemoveFailedCopyPools(bfSession* s, ssSWStoreInfo* list) {
  if (s == nullptr || list == nullptr) return BF_INTERNAL;
  if (ssPoolAllowCopyContinue(list->poolId) == 0) {
    int rc = BF_COPY_REFUSED;
    for (const ssSWStoreInfo* e = list; e != nullptr; e = e->next)
      if (e->storeRc == 26) rc = BF_NO_MOUNT_POINT;
    TRACE(TR_BFCREATE, "RemoveFailedCopyPools: Storage pool %s(%d) does not allow copy continue; rc=%d\n",
          list->poolName, list->poolId, rc);
    return rc;
  }
  TRACE(TR_BFCREATE, "RemoveFailedCopyPools: Removing failed copy storage pools from the list.\n");
  if (list->storeRc > 0) return TranslateSWStoreRc(list->storeRc);
  int rc = BF_SINK_FAILED;
  int32_t kept[BF_MAX_COPY_POOLS] = {};
  int32_t count = 0;
  for (const ssSWStoreInfo* e = list->next; e != nullptr; e = e->next) {
    TRACE(TR_BFCREATE, "RemoveFailedCopyPools: Copy storage pool %s store SS result was %d.\n", e->poolName,
          e->storeRc);
    if (e->storeRc != 0 && e->storeRc != 26) {
      outMsgf(4734, e->poolName, static_cast<int>(s->owner));
      continue;
    }
    if (e->storeRc == 26) rc = BF_NO_MOUNT_POINT;
    if (count < BF_MAX_COPY_POOLS) kept[count++] = e->poolId;
  }
  TRACE(TR_BFCREATE, "RemoveFailedCopyPools: Updating cache record for the session.\n");
  int urc = BfUpdateCacheCpList(s, list->poolName, kept, count);
  return urc != 0 ? urc : rc;
}

int StoreBitfile(bfSession* s, bfTxnDesc* d, const char* poolName, int32_t poolId, int32_t serverId, uint64_t bitfileId,
                 uint64_t estimate, int32_t ck1, int32_t ck2, int action, int mountWaitMode, SsDataSource source,
                 void* context, ssSWStoreInfo* list) {
  if (s == nullptr || d == nullptr || list == nullptr) return BF_INTERNAL;
  const int32_t strategy = list->strategy;
  const bool creates = action == SS_STORE_WHOLE || action == SS_STORE_FIRST;
  if (creates) {
    int rc = strategy == kDisk
                 ? DfSwAlloc(d, poolId, serverId, bitfileId, ck1, ck2, estimate, reinterpret_cast<dfTxnDesc**>(&d->dfTxn))
                 : AfSwAlloc(d, poolId, serverId, bitfileId, ck1, ck2, estimate, &d->afTxn);
    TRACE(TR_BFCREATE, "StoreBitfile:RC for Primary Pool allocation was %d.\n", rc);
    if (rc != 0) return rc;
    for (bfMultiDestDesc* m = Mds(d); m != nullptr; m = m->next) {
      if (m->inUse == 0) continue;
      if (m->strategy == kDisk) {
        OUT_DIAG("Disk Storage pool %s is being used as a copy storage poolfor primary storage pool %s.~", m->poolName,
                 poolName);
        RemoveBitfileFromTxn(d);
        return BF_INTERNAL;
      }
      TRACE(TR_BFCREATE, "StoreBitfile:Allocating space for copy stgpool %s, strategy is %d.\n", m->poolName,
            m->strategy);
      rc = AfSwAlloc(d, m->poolId, serverId, bitfileId, ck1, ck2, estimate, &m->afTxn);
      TRACE(TR_BFCREATE, "StoreBitfile:RC for Copy Pool %s allocation was %d.\n", m->poolName, rc);
      m->allocRc = rc;
      if (rc != 0) {
        RemoveBitfileFromTxn(d);
        return rc == 263 || rc == BF_NO_MEMORY ? BF_NO_MEMORY : BF_COPY_ALLOC_FAILED;
      }
    }
    rc = PrepareStore(list, d, strategy);
    if (rc != 0) {
      TRACE(TR_BFCREATE, "StoreBitfile:PrepareStore failed with return, rc=%d\n", rc);
      RemoveBitfileFromTxn(d);
      return rc;
    }
  } else {
    int rc = strategy == kDisk ? DfSwValidateBitfile(d, static_cast<dfTxnDesc*>(d->dfTxn), poolId)
                               : AfSwValidateBitfile(d, d->afTxn, poolId);
    if (rc != 0) {
      TRACE(TR_BFCREATE, "StoreBitfile:RC for Primary Pool bitfile validation was %d.\n", rc);
      return rc;
    }
    for (bfMultiDestDesc* m = Mds(d); m != nullptr; m = m->next) {
      if (m->inUse == 0) continue;
      rc = AfSwValidateBitfile(d, m->afTxn, m->poolId);
      if (rc != 0) {
        TRACE(TR_BFCREATE, "StoreBitfile:RC for Copy Pool %s bitfile validation was %d.\n", m->poolName, rc);
        return rc;
      }
    }
  }
  const int wait = mountWaitMode == 0 ? 0 : mountWaitMode == 1 ? 1 : 2;
  TRACE(TR_BFCREATE, "StoreBitfile:Ready to call the multiple store function, wait flag is %d.\n", wait);
  const uint64_t segGroup = creates ? bitfileId : d->aggrId;
  HiLo64 stored{};
  int32_t format = 0;
  int rc = ssSWStore(s->ssSess, d->txn, serverId, H(segGroup), list, 8, wait, H(estimate), source, context, action,
                     &stored, &format);
  rc = TranslateSWStoreRc(rc);
  TRACE(TR_BFCREATE, "StoreBitfile:Translated ssSWStore returned %d.\n", rc);
  if (rc != 0) {
    if (creates) RemoveBitfileFromTxn(d);
    return rc;
  }
  const uint64_t bytes = U(stored);
  if (action == SS_STORE_CLOSE) {
    rc = ApplyStoreResults(list, d, format, action, strategy);
    if (rc != 0) {
      TRACE(TR_BFCREATE, "StoreBitfile:Failure occured while applying the store results; rc=%d.\n", rc);
      return rc;
    }
    if (d->aggrFiles == 1) {
      // An aggregate of one member is a plain bitfile: its member entry goes.
      if (d->members == nullptr) {
        OUT_DIAG("Empty create list detected.~");
        return BF_INTERNAL;
      }
      brAggrBf** at = &d->members;
      while (*at != nullptr && !((*at)->aggrId == d->aggrId && (*at)->srvId == d->aggrSrvId)) at = &(*at)->next;
      if (*at == nullptr) {
        OUT_DIAG("Incorrect aggregate count.~");
        return BF_INTERNAL;
      }
      brAggrBf* gone = *at;
      *at = gone->next;
      PK_FREE(gone);
      d->membersLast = nullptr;
    } else if (d->aggrFiles < 1) {
      OUT_DIAG("Incorrect aggregate count.~");
      return BF_INTERNAL;
    }
    BfClearOpenAggr(d);
    return 0;
  }
  if (action == SS_STORE_FIRST) {
    TRACE(TR_BFCREATE, "StoreBitfile:Updating super bitfile information\n");
    rc = AddAggrBitfile(d, serverId, bitfileId, bitfileId, 0, bytes);
    if (rc == 0) {
      d->aggrSize = bytes;
      d->aggrSrvId = serverId;
      d->aggrId = bitfileId;
      d->aggrCk1 = ck1;
      d->aggrCk2 = ck2;
      d->aggrStrategy = strategy;
      d->aggrPoolId = poolId;
      d->aggrFiles = 1;
      d->swState = list;
    }
  } else if (action == SS_STORE_NEXT) {
    rc = AddAggrBitfile(d, serverId, bitfileId, d->aggrId, d->aggrSize, bytes);
    if (rc == 0) {
      d->aggrSize += bytes;
      ++d->aggrFiles;
    }
  } else {
    rc = ApplyStoreResults(list, d, format, action, strategy);
    if (rc != 0) {
      TRACE(TR_BFCREATE, "StoreBitfile:ApplyStoreResults return with %d.\n", rc);
      return rc;
    }
  }
  if (rc != 0) {
    TRACE(TR_BFCREATE, "StoreBitfile:AddAggrBitfile failed, rc = %d.\n", rc);
    return rc;
  }
  ++d->objectsCreated;
  d->bytesCreated += bytes;
  if (creates) ++d->bitfilesCreated;
  return 0;
}

int BfSwCloseOpenAggr(bfSession* s, bfTxnDesc* d) {
  if (d == nullptr || s == nullptr) return BF_INTERNAL;
  if (d->session != s) {
    OUT_DIAG("Unexpected session descriptor %x for open aggregate, received descriptor %x.~",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(d->session)),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(s)));
    return BF_INTERNAL;
  }
  if (s->txnDesc != d) {
    OUT_DIAG("Unexpected transaction descriptor %x for open aggregate, received descriptor %x.~",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(s->txnDesc)),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(d)));
    return BF_INTERNAL;
  }
  auto* list = static_cast<ssSWStoreInfo*>(d->swState);
  if (list == nullptr) {
    TRACE(TR_BFCREATE,
          "bfSwCloseOpendAggr:Second call to close detected SW is closed out.  Reporting the operation was "
          "successful.\n");
    return 0;
  }
  if (d->aggrSize == 0) {
    OUT_DIAG("Invalid size for open aggregate.~");
    ssResetSession(s->ssSess);
    return BF_INTERNAL;
  }
  if (d->aggrStrategy != 10 && d->aggrStrategy != 30) {
    OUT_DIAG("Invalid strategy %d for open aggregate.~", d->aggrStrategy);
    ssResetSession(s->ssSess);
    return BF_INTERNAL;
  }
  int rc = StoreBitfile(s, d, list->poolName, d->aggrPoolId, d->aggrSrvId, d->aggrId, 0, d->aggrCk1, d->aggrCk2,
                        SS_STORE_CLOSE, 0, nullptr, nullptr, list);
  if (rc == BF_SINK_FAILED) rc = RemoveFailedCopyPools(s, list);
  ssSWDestroyStoreInfoList(list);
  d->swState = nullptr;
  ssResetSession(s->ssSess);
  return rc;
}

void BfSwFreeTxnParts(bfTxnDesc* d) {
  if (d == nullptr) return;
  while (bfMultiDestDesc* m = Mds(d)) {
    d->cpStoreList = m->next;
    if (m->afTxn != nullptr) AfFreeTxnDesc(m->afTxn);
    PK_FREE(m);
  }
  if (d->swState != nullptr) {
    ssSWDestroyStoreInfoList(static_cast<ssSWStoreInfo*>(d->swState));
    d->swState = nullptr;
  }
}

int BfSwPrepareCopies(bfTxnDesc* d) {
  for (bfMultiDestDesc* m = d != nullptr ? Mds(d) : nullptr; m != nullptr; m = m->next) {
    if (m->afTxn == nullptr) continue;
    int v = AfPrepareTxn(d, m->afTxn);
    if (v == tmVoteAbort) return v;
  }
  return tmVoteCommit;
}

void BfSwEndCopies(bfTxnDesc* d, int outcome) {
  for (bfMultiDestDesc* m = d != nullptr ? Mds(d) : nullptr; m != nullptr; m = m->next) {
    if (m->afTxn == nullptr) continue;
    AfEndTxn(d, outcome, m->afTxn);
    m->afTxn = nullptr;
  }
}
