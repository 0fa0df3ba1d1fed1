// Bitfile creation: the walk of the destination pool's chain to the first
// pool that takes an object, the packing of a transaction's small objects
// into one aggregate, the end of a client's object with its expected next
// aggregate size, and the aggregate rows written at commit
// (bitfile/README.md, "Creation").
#include <cstdio>
#include <cstring>

#include "bitfile/af_int.h"
#include "bitfile/bf_int.h"
#include "bitfile/df.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "storage/ss.h"
#include "table/tb.h"

namespace {

using af::Hi;
using af::I64;
using af::Lo;

// An append needs aggrSize plus the new estimate at or under this limit; a new aggregate opens
// only for an estimate strictly below it.
constexpr uint64_t kAggregateLimit = 52428800;  // 50 MiB
// bfEndObject replaces a new largest size above this by kExpectedReset: 30000000 becomes 2097152,
// while exactly 26214400 is kept as it is.
constexpr uint64_t kExpectedThreshold = 26214400;
constexpr uint64_t kExpectedReset = 2097152;

bfSession* Session(void* session) {
  return session != nullptr && BfIsSession(session) ? static_cast<bfSession*>(session) : nullptr;
}

// The caller's data source as the storage services call it.
struct Source {
  BfDataSource source;
  void* context;
  // Adapts the signed sizes of the storage services to the unsigned ones of BfDataSource. A
  // negative room is offered as 0, and a count above INT32_MAX is reported as -1 instead of
  // wrapping; the source's return code passes through.
  static int Call(void* c, unsigned char* buffer, int32_t room, int32_t* received) {
    auto* s = static_cast<Source*>(c);
    uint32_t got = 0;
    int rc = s->source(s->context, buffer, room < 0 ? 0 : static_cast<uint32_t>(room), &got);
    *received = got > static_cast<uint32_t>(INT32_MAX) ? -1 : static_cast<int32_t>(got);
    return rc;
  }
};

// The store of `strategy` creates or extends a bitfile.
int StoreCreate(bfTxnDesc* d, int32_t strategy, int32_t poolId, int32_t srvId, uint64_t id, int32_t ck1, int32_t ck2,
                uint64_t estimate, int mountMode, Source* source, int mode, uint64_t* length) {
  // Without a source the callback is null too, because Source::Call dereferences its context
  // unconditionally.
  SsDataSource call = source != nullptr ? Source::Call : nullptr;
  if (strategy == BF_STRATEGY_DISK)
    return DfCreate(d, poolId, srvId, id, ck1, ck2, estimate, call, source, mode, length);
  return AfCreate(d, poolId, srvId, id, ck1, ck2, estimate, mountMode, call, source, mode, length);
}

int TableInsertFailure(int rc, const char* table) {
  if (rc == TB_DB_FULL) outMsgf(131);
  else if (rc == TB_LOG_FULL) outMsgf(130);
  else outMsgf(102, __FILE__, __LINE__, rc, table);
  return -1;
}

int PoolOpenFailure(int rc) {
  if (rc == SS_MEMORY) return BF_NO_MEMORY;
  if (rc == SS_POOL_NOT_FOUND) return BF_NO_POOL;
  return BF_INTERNAL;
}

// Stores one object and books it in the transaction. With an aggregate open it first tries to
// append; an object that does not fit closes the aggregate and is stored like a first one, which
// walks the pool chain and may open a new aggregate. `bitfileEstimate` is held against the
// aggregate limits, while `estimate` goes to the store of a new bitfile.
int CreateBitfile(bfSession* s, bfTxnDesc* d, uint64_t objId, uint64_t estimate, uint64_t bitfileEstimate,
                  int32_t ck1, int32_t ck2, const char* poolName, int mountMode, Source* source, int32_t aggregate) {
  if (d->failed != 0) {
    OUT_DIAG("Bitfile creation prohibited - transaction failed.~");
    return BF_INTERNAL;
  }
  // The first object fixes the destination name for the whole transaction. The name stays the
  // requested one even if the object lands further down the chain, so the next object with the
  // same name passes.
  if (d->destPool[0] == '\0') {
    std::snprintf(d->destPool, sizeof d->destPool, "%s", poolName);
  } else if (std::strcmp(d->destPool, poolName) != 0) {
    OUT_DIAG("Destination switched from %s to %s in the middle of  a transaction.~", d->destPool, poolName);
    return BF_INTERNAL;
  }
  TRACE(TR_BFCREATE,
        "Creating bitfile %lu.%lu in storage pool %s, cluster key=%d.%d, aggregate=%d, estSize=%u.%u, "
        "estBitfileSize=%u.%u, aggrSize=%u.%u.\n",
        static_cast<unsigned long>(Hi(objId)), static_cast<unsigned long>(Lo(objId)), poolName, ck1, ck2, aggregate,
        Hi(estimate), Lo(estimate), Hi(bitfileEstimate), Lo(bitfileEstimate), Hi(d->aggrSize), Lo(d->aggrSize));
  if (d->aggrFiles > 0) {
    if (s->simultaneousWrite != 0) {
      TRACE(TR_BFCREATE, "Aggregate open, appending bitfile %lu.%lu. Using SW path.\n",
            static_cast<unsigned long>(Hi(objId)), static_cast<unsigned long>(Lo(objId)));
      return BfSwCreate(s, d, objId, estimate, bitfileEstimate, ck1, ck2, poolName, mountMode, Source::Call, source,
                        aggregate);
    }
    TRACE(TR_BFCREATE, "Aggregate open, appending bitfile %lu.%lu.\n", static_cast<unsigned long>(Hi(objId)),
          static_cast<unsigned long>(Lo(objId)));
    // With 50000000 bytes open, an estimate of 2000000 gives 52000000 and is appended; 3000000 is
    // not. The estimate is also tested alone because the unsigned sum can wrap: a value near 2^64
    // would give a small total.
    if (ck1 == d->aggrCk1 && ck2 == d->aggrCk2 && d->aggrSrvId == 0 &&
        d->aggrSize + bitfileEstimate <= kAggregateLimit && bitfileEstimate <= kAggregateLimit) {
      if (d->aggrSize == 0) {
        OUT_DIAG("Invalid size for open aggregate.~");
        return BF_INTERNAL;
      }
      if (d->aggrStrategy != BF_STRATEGY_DISK && d->aggrStrategy != BF_STRATEGY_SEQUENTIAL) {
        OUT_DIAG("Invalid strategy %d for open aggregate.~", d->aggrStrategy);
        return BF_INTERNAL;
      }
      if (s->txnDesc != d) {
        OUT_DIAG("Unexpected transaction descriptor for open aggregate.~");
        return BF_INTERNAL;
      }
      uint64_t length = 0;
      int rc = StoreCreate(d, d->aggrStrategy, d->aggrPoolId, d->aggrSrvId, d->aggrId, d->aggrCk1, d->aggrCk2, 0,
                           mountMode, source, SS_STORE_NEXT, &length);
      if (rc != 0) return rc;
      // The member's offset is the aggregate size before this append, so the entry comes before
      // aggrSize grows. With 1000 bytes open and 500 stored, it gets offset 1000 and length 500,
      // and aggrSize becomes 1500.
      rc = AddAggrBitfile(d, 0, objId, d->aggrId, d->aggrSize, length);
      if (rc != 0) return rc;
      d->aggrSize += length;
      ++d->aggrFiles;
      // bitfilesCreated stays as it is: the object shares the bitfile that was counted when the
      // aggregate was opened.
      ++d->objectsCreated;
      d->bytesCreated += length;
      // The limit above works on estimates, but the stored length may be larger. A nonzero high
      // word means 4 GiB or more, a size BfPrepareNew refuses as well.
      if (Hi(d->aggrSize) != 0) {
        TRACE(TR_BFCREATE, "Aggregate size exceeded%d.%d.~", Hi(d->aggrSize), Lo(d->aggrSize));
        return BF_AGGREGATE_TOO_LARGE;
      }
      return 0;
    }
    // A successful close sets aggrFiles to 0, so the code below starts with no open aggregate.
    int rc = BfCloseOpenAggr(d, s);
    if (rc != 0) return rc;
  }
  bool opens = aggregate == 1 && bitfileEstimate < kAggregateLimit;
  if (opens) {
    TRACE(TR_BFCREATE, "Opening aggregate bitfile %lu.%lu.\n", static_cast<unsigned long>(Hi(objId)),
          static_cast<unsigned long>(Lo(objId)));
    // The aggregate takes the id of its first member, hence the exclusive lock on objId before
    // data is stored.
    if (BfLockAggregate(d->txn, 0, objId, xLock) != 0) return BF_LOCK_REFUSED;
  }
  int32_t poolId = 0, strategy = 0;
  int rc = ssOpenPoolByName(d->txn, poolName, &poolId, &strategy);
  if (rc != 0) return PoolOpenFailure(rc);
  if (poolId <= 0) {
    OUT_DIAG("Invalid attempt to create a new bitfile in copy storage pool %s detected.~", poolName);
    return BF_INTERNAL;
  }
  // Stays true while each pool tried answers 20. Results 20, 20 and then no next pool give
  // BF_TOO_LARGE; 20, 22 give BF_NO_SPACE.
  bool allTooLarge = true;
  uint64_t length = 0;
  for (;;) {
    // Holds for a pool whose store is not called: a disk pool outside the server role counts as
    // 22, and the walk moves on.
    int result = 22;
    if (strategy != BF_STRATEGY_DISK) {
      result = AfCreate(d, poolId, 0, objId, ck1, ck2, estimate, mountMode, Source::Call, source,
                        opens ? SS_STORE_FIRST : SS_STORE_WHOLE, &length);
    } else if (pkIsServerRole()) {
      // The disk store takes the object in the server role; the storage
      // agent passes a disk pool over.
      result = DfCreate(d, poolId, 0, objId, ck1, ck2, estimate, Source::Call, source,
                        opens ? SS_STORE_FIRST : SS_STORE_WHOLE, &length);
    }
    if (result == 0) break;
    if (result == 21 || result == 22) allTooLarge = false;
    else if (result != 20) return result;
    int32_t next = 0;
    // Also replaces `strategy`, so that the next round calls the store that matches the next pool.
    rc = ssOpenNextPoolById(d->txn, poolId, &next, &strategy);
    if (rc == SS_NO_NEXT_POOL) return allTooLarge ? BF_TOO_LARGE : BF_NO_SPACE;
    if (rc == SS_MEMORY) return BF_NO_MEMORY;
    if (rc != 0) return BF_INTERNAL;
    char name[BF_POOL_NAME_SIZE] = "";
    if (bf::Neighbours().ssGetPoolName(d->txn, next, name) != 0 || name[0] == '\0' || name[0] == '(') {
      OUT_DIAG("Unable to determine poolname for id %d.~", next);
      return BF_INTERNAL;
    }
    poolId = next;
  }
  // Later appends go by these fields. They hold the pool and strategy where the walk ended, not
  // the pool the caller named, so the aggregate stays in one pool.
  if (opens) {
    rc = AddAggrBitfile(d, 0, objId, objId, 0, length);
    if (rc != 0) return rc;
    d->aggrSize = length;
    d->aggrSrvId = 0;
    d->aggrId = objId;
    d->aggrCk1 = ck1;
    d->aggrCk2 = ck2;
    d->aggrStrategy = strategy;
    d->aggrPoolId = poolId;
    d->aggrFiles = 1;
  }
  ++d->objectsCreated;
  ++d->bitfilesCreated;
  d->bytesCreated += length;
  return 0;
}

}  // namespace

// CreateBitfile and bfEndObject take aggrFiles 0 as "no aggregate open". The member list is left
// alone, since BfPrepareNew still needs its entries.
void BfClearOpenAggr(bfTxnDesc* d) {
  d->aggrSize = 0;
  d->aggrSrvId = 0;
  d->aggrId = 0;
  d->aggrCk1 = d->aggrCk2 = 0;
  d->aggrStrategy = 0;
  d->aggrPoolId = 0;
  d->aggrFiles = 0;
}

// Appends at the tail: BfPrepareNew relies on the members of one aggregate being adjacent and in
// rising offset order. The descriptor owns the entry until BfPrepareNew, BfFreeMembers or the
// close of a one-file aggregate frees it.
int AddAggrBitfile(bfTxnDesc* d, int32_t srvId, uint64_t logBfId, uint64_t aggrId, uint64_t offset,
                   uint64_t length) {
  auto* e = static_cast<brAggrBf*>(PK_ALLOC(sizeof(brAggrBf)));
  if (e == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "brAggrBf", static_cast<int>(sizeof(brAggrBf)));
    return BF_NO_MEMORY;
  }
  *e = brAggrBf{nullptr, srvId, logBfId, aggrId, offset, length};
  // A transaction of many small files adds one entry a file: the last one is
  // kept, so that an append does not walk the whole list.
  brAggrBf* last = d->membersLast;
  // membersLast can be null while entries exist, after BfCloseOpenAggr has unlinked one. The tail
  // is then found by one walk and remembered again.
  if (last == nullptr && d->members != nullptr)
    for (last = d->members; last->next != nullptr; last = last->next) {
    }
  (last != nullptr ? last->next : d->members) = e;
  d->membersLast = e;
  return 0;
}

void BfFreeMembers(bfTxnDesc* d) {
  d->membersLast = nullptr;
  while (d->members != nullptr) {
    brAggrBf* next = d->members->next;
    PK_FREE(d->members);
    d->members = next;
  }
  d->aggrFiles = 0;
}

// Ends the open aggregate in its store with SS_STORE_CLOSE, which brings no data, then clears it
// in the descriptor. With several members the entries wait for BfPrepareNew. An error returns
// before BfClearOpenAggr and leaves the aggregate's fields set.
int BfCloseOpenAggr(bfTxnDesc* d, bfSession* s) {
  if (d->session != s) {
    OUT_DIAG("Unexpected session descriptor %x for open aggregate, received descriptor %x.~",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(d->session)),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(s)));
    return BF_INTERNAL;
  }
  if (s == nullptr || s->txnDesc != d) {
    OUT_DIAG("Unexpected transaction descriptor %x for open aggregate, received descriptor %x.~",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(s != nullptr ? s->txnDesc : nullptr)),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(d)));
    return BF_INTERNAL;
  }
  if (d->aggrSize == 0 || (d->aggrStrategy != BF_STRATEGY_DISK && d->aggrStrategy != BF_STRATEGY_SEQUENTIAL)) {
    if (d->aggrSize == 0) OUT_DIAG("Invalid size for open aggregate.~");
    else OUT_DIAG("Invalid strategy %d for open aggregate.~", d->aggrStrategy);
    ssResetSession(s->ssSess);
    return BF_INTERNAL;
  }
  int rc = 0;
  uint64_t length = 0;
  if (d->aggrStrategy == BF_STRATEGY_DISK && d->dfTxn != nullptr)
    rc = DfCreate(d, d->aggrPoolId, d->aggrSrvId, d->aggrId, d->aggrCk1, d->aggrCk2, 0, nullptr, nullptr,
                  SS_STORE_CLOSE, &length);
  else if (d->afTxn != nullptr)
    rc = AfCreate(d, d->aggrPoolId, d->aggrSrvId, d->aggrId, d->aggrCk1, d->aggrCk2, 0, 2, nullptr, nullptr,
                  SS_STORE_CLOSE, &length);
  if (d->session != s || s->txnDesc != d) {
    OUT_DIAG("Unexpected session descriptor for open aggregate.~");
    ssResetSession(s->ssSess);
    return BF_INTERNAL;
  }
  // Stands before the test of rc so that the session is reset after a failed close too.
  ssResetSession(s->ssSess);
  if (rc != 0) return rc;
  if (d->aggrFiles == 1) {
    // One file is no aggregate: no BF rows, the bitfile stays plain.
    if (d->members == nullptr) {
      OUT_DIAG("Empty create list detected.~");
      return BF_INTERNAL;
    }
    int32_t files = d->aggrFiles;
    // Walks by the address of each link, so the head and inner entries unlink alike. Entries of
    // aggregates closed earlier in the transaction stay; the one match takes `files` from 1 to 0.
    for (brAggrBf** e = &d->members; *e != nullptr; e = &(*e)->next) {
      if ((*e)->aggrId == d->aggrId && (*e)->srvId == d->aggrSrvId) {
        brAggrBf* gone = *e;
        *e = gone->next;
        PK_FREE(gone);
        d->membersLast = nullptr;
        --files;
        break;
      }
    }
    if (files != 0) {
      OUT_DIAG("Incorrect aggregate count.~");
      return BF_INTERNAL;
    }
  }
  BfClearOpenAggr(d);
  return 0;
}

// Writes two rows for each member and one attribute row for each aggregate. An entry is freed once
// its rows are in; after an error the current entry and those behind it are still in the list,
// where BfFreeMembers can release them.
int BfPrepareNew(bfTxnDesc* d) {
  tmTxnDesc* t = d->txn;
  TableHandle *aggregated = nullptr, *super = nullptr, *attrs = nullptr;
  const char* names[3] = {kBfAggregated, kBfSuper, kBfAggrAttributes};
  TableHandle** handles[3] = {&aggregated, &super, &attrs};
  for (int i = 0; i < 3; ++i) {
    int rc = tbOpen(t, names[i], handles[i]);
    if (rc != 0) {
      outMsgf(101, __FILE__, __LINE__, rc, names[i]);
      return -1;
    }
  }
  int32_t count = 0;
  d->membersLast = nullptr;
  while (d->members != nullptr) {
    brAggrBf* e = d->members;
    ColumnVector a[5] = {tbInt32Column(e->srvId), I64(e->logBfId), I64(e->aggrId), I64(e->offset), I64(e->length)};
    int rc = tbInsert(aggregated, a);
    if (rc != 0) return TableInsertFailure(rc, kBfAggregated);
    ColumnVector s[3] = {tbInt32Column(e->srvId), I64(e->aggrId), I64(e->logBfId)};
    rc = tbInsert(super, s);
    if (rc != 0) return TableInsertFailure(rc, kBfSuper);
    ++count;
    brAggrBf* next = e->next;
    // A run ends where the next entry has another server or aggregate id, and its last member
    // gives the size. Members at offset 0 with length 1000 and at 1000 with length 500 yield size
    // 1500 and count 2.
    if (next == nullptr || next->srvId != e->srvId || next->aggrId != e->aggrId) {
      uint64_t size = e->offset + e->length;
      if (Hi(size) != 0) {
        OUT_DIAG("Invalid aggregate size %d.%d.~", Hi(size), Lo(size));
        return -1;
      }
      ColumnVector r[5] = {tbInt32Column(e->srvId), I64(e->aggrId), I64(size), I64(size), tbInt32Column(count)};
      rc = tbInsert(attrs, r);
      if (rc != 0) return TableInsertFailure(rc, kBfAggrAttributes);
      count = 0;
    }
    d->members = next;
    PK_FREE(e);
  }
  return 0;
}

int bfCreate(void* session, tmTxnDesc* t, uint64_t objId, uint64_t estimate, uint64_t size, int32_t ck1, int32_t ck2,
             const char* poolName, int mountMode, BfDataSource source, void* context, int32_t aggregate) {
  bfSession* s = Session(session);
  if (s == nullptr || t == nullptr || poolName == nullptr || source == nullptr) {
    OUT_DIAG("Invalid bitfile creation request.~");
    return BF_INTERNAL;
  }
  bfTxnDesc* d = BfParticipate(t, s);
  if (d == nullptr) return BF_NO_MEMORY;
  int32_t count = 0;
  // The list is loaded once for a session and pool name. A pool without copy pools is cached with
  // count 0 and still found, because the lookup returns the entry's array, not null.
  if (BfFindCpListFromCache(s, poolName, &count) == nullptr) {
    int32_t ids[BF_MAX_COPY_POOLS] = {};
    if (bf::Neighbours().ssPoolGetCpStgList(poolName, ids, &count) != 0) return BF_NO_POOL;
    int rc = BfUpdateCacheCpList(s, poolName, ids, count);
    if (rc != 0) return rc;
  }
  TRACE(TR_BFCREATE, "bfCreate:  Entry Point.  SW Path flag is %s.\n", s->simultaneousWrite != 0 ? "True" : "False");
  // Lives on this stack frame, so a store may use its address only until CreateBitfile returns.
  Source src{source, context};
  return CreateBitfile(s, d, objId, estimate, size, ck1, ck2, poolName, mountMode, &src, aggregate);
}

int bfEndObject(void* session, uint64_t* expected) {
  if (expected != nullptr) *expected = 0;
  bfSession* s = Session(session);
  if (s == nullptr) return BF_INTERNAL;
  bfTxnDesc* d = s->txnDesc;
  if (d == nullptr || d->aggrFiles == 0) {
    ssResetSession(s->ssSess);
    return 0;
  }
  // Must run before the close, which zeroes aggrSize. A one-file aggregate leaves `expected` at 0;
  // otherwise the client gets the session's value, which can come from an earlier, larger
  // aggregate.
  if (d->aggrFiles > 1) {
    if (d->aggrSize > s->largestAggrSize)
      s->largestAggrSize = d->aggrSize > kExpectedThreshold ? kExpectedReset : d->aggrSize;
    if (expected != nullptr) *expected = s->largestAggrSize;
  }
  if (s->simultaneousWrite != 0) return BfSwCloseOpenAggr(s, d);
  return BfCloseOpenAggr(d, s);
}
