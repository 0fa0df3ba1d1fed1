// Reading stored objects back: a logical file resolved to the aggregates
// that hold it, the byte range checked, the session's cached aggregate, the
// disk store and then the sequential store; and the placement questions of a
// restore (where an object lies, in which order to read, the sort key)
// (bitfile/README.md, "Retrieval").
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bitfile/bf_aux.h"
#include "bitfile/bf_memo_int.h"
#include "bitfile/af_int.h"
#include "bitfile/bf_int.h"
#include "bitfile/df.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "table/tb.h"
#include "table/tb_keys.h"
#include "table/tb_reused.h"

namespace {

using af::Hi;
using af::I64;
using af::Lo;

bool GoesOn(int rc) { return rc == 1 || rc == 4 || rc == 15; }

void ClearCache(bfSession* s) {
  BfFreeCachedBitfile(s);
  s->cacheValid = 0;
  s->cachePoolId = 0;
  s->cacheStrategy = 0;
  s->cacheSrvId = 0;
  s->cacheKeyId = 0;
  s->cacheBitfileId = 0;
  s->cacheIndex = 0;
}

// The aggregates holding a logical file, or the file itself as one entry
// (`aggregated` false). 0, or the resolution's code.
int Resolve(tmTxnDesc* t, int32_t srvId, uint64_t objId, int lockMode, SubBitfileInfo** list, int32_t* count,
            SubBitfileInfo* own, bool* aggregated, uint64_t expectAggr = 0) {
  int rc = BfGetSubBitfileInfoExpecting(t, srvId, objId, lockMode, expectAggr, list, count);
  if (rc != 0 && rc != BF_NOT_FOUND) {
    OUT_DIAG("Error %d getting sub-bitfile information.~", rc);
    return rc;
  }
  *aggregated = rc == 0;
  if (rc == BF_NOT_FOUND) {
    *own = SubBitfileInfo{objId, 0, 0};
    *list = own;
    *count = 1;
  }
  return 0;
}

void FreeList(SubBitfileInfo* list, const SubBitfileInfo* own) {
  if (list != nullptr && list != own) PK_FREE(list);
}

int EndRtrvTxn(tmTxnDesc* t) { return BfCommitOwnTxn(t); }

// The first aggregate of `objId` as the look-ahead's window read it, or 0.
uint64_t PlannedAggregate(const bfSession* s, uint64_t objId) {
  for (int32_t i = 0; i < s->numPlannedObjs; ++i)
    if (s->plannedObjs[i] == objId) return s->plannedAggrs[i];
  return 0;
}

// The aggregate a retrieve of `objId` expects to find it in: its first
// aggregate as the look-ahead's window read it, else the one the session
// left open (0: none). A wrong expectation costs the lock of the aggregate
// found, asked after the scan, as without one.
uint64_t ExpectedAggregate(const bfSession* s, uint64_t objId) {
  const uint64_t planned = PlannedAggregate(s, objId);
  if (planned != 0) return planned;
  return s->cacheValid != 0 && s->cacheSrvId == 0 ? s->cacheKeyId : 0;
}

void Put(uint8_t* at, const void* v, size_t n) { std::memcpy(at, v, n); }

}  // namespace

// --- The retrieve-order record ----------------------------------------------

int32_t bfOrderVolume(const uint8_t* order) {
  int32_t v;
  std::memcpy(&v, order, sizeof v);
  return v;
}
uint64_t bfOrderPosition(const uint8_t* order) {
  uint64_t v;
  std::memcpy(&v, order + 4, sizeof v);
  return v;
}
uint64_t bfOrderOffset(const uint8_t* order) {
  uint64_t v;
  std::memcpy(&v, order + 12, sizeof v);
  return v;
}
uint32_t bfOrderTag(const uint8_t* order) {
  uint32_t v;
  std::memcpy(&v, order + 20, sizeof v);
  return v;
}
uint64_t bfOrderAggregate(const uint8_t* order) {
  uint64_t v;
  std::memcpy(&v, order + 24, sizeof v);
  return v;
}
void bfSetOrderPlace(uint8_t* order, int32_t volume, uint64_t position, uint64_t offset) {
  Put(order, &volume, sizeof volume);
  Put(order + 4, &position, sizeof position);
  Put(order + 12, &offset, sizeof offset);
}
void bfSetOrder(uint8_t* order, int32_t volume, uint64_t position, uint64_t offset, uint64_t aggregate) {
  std::memset(order, 0, BF_RTRV_ORDER_SIZE);
  bfSetOrderPlace(order, volume, position, offset);
  uint32_t tag = aggregate != 0 ? BF_ORDER_CACHE_TAG : 0;
  Put(order + 20, &tag, sizeof tag);
  Put(order + 24, &aggregate, sizeof aggregate);
}

void bfCompressRestoreOrder(const uint8_t* order, uint64_t objId, uint32_t* word1, uint32_t* word2) {
  uint32_t volume = static_cast<uint32_t>(bfOrderVolume(order));
  uint32_t position = Lo(bfOrderPosition(order));
  *word1 = ((volume & 0xFFFFu) << 16) | (position >> 16);
  *word2 = ((position & 0xFFFFu) << 16) | (Lo(objId) & 0xFFFFu);
}

// --- Retrieve ---------------------------------------------------------------

int bfRtrv(void* session, uint64_t objId, uint64_t offset, uint64_t length, int mountWait, int processFlag,
           int noLock, BfDataSink sink, void* context) {
  if (session == nullptr || !BfIsSession(session) || sink == nullptr) {
    OUT_DIAG("Invalid bitfile retrieve request.~");
    return BF_INTERNAL;
  }
  auto* s = static_cast<bfSession*>(session);
  const uint64_t next = s->nextRtrvObj;
  const uint64_t after = next != 0 ? s->afterRtrvObj : 0;
  s->nextRtrvObj = s->afterRtrvObj = 0;
  tmTxnDesc* t = nullptr;
  // A transaction whose locks went ahead for this object is taken.
  smBeginForRetrieve(objId);
  if (tmBeginNamed("bfrtrv.c", __LINE__, &t) != 0) {
    OUT_DIAG("Error beginning BF retrieval transaction.~");
    return BF_INTERNAL;
  }
  bfTxnDesc* d = BfParticipate(t, s);
  if (d == nullptr) {
    tmAbort(t);
    return BF_NO_MEMORY;
  }
  SubBitfileInfo own{};
  SubBitfileInfo* list = nullptr;
  int32_t count = 0;
  bool aggregated = false;
  // The next object of a restore is most often in the aggregate the last
  // one left open, and the first of each aggregate in the one the window
  // named: its lock goes with the object's.
  const uint64_t expect = ExpectedAggregate(s, objId);
  int rc = Resolve(t, 0, objId, noLock != 0 ? 0 : sLock, &list, &count, &own, &aggregated, expect);
  auto fail = [&](int code) {
    FreeList(list, &own);
    tmAbort(t);
    return code;
  };
  auto finish = [&]() {
    FreeList(list, &own);
    // Behind this commit: the next object's first rows where its locks and
    // open went ahead behind the commit before, else its locks; and the
    // locks of the one after it, with the aggregate its retrieve will
    // expect: the one the window named for it, else, while the reads stay
    // in one aggregate, the one the read before it leaves open, taken as
    // this read's (objects each in an aggregate of their own go one ahead,
    // where the expected one is known).
    if (next != 0 && noLock == 0) {
      const uint64_t open = s->cacheValid != 0 && s->cacheSrvId == 0 ? s->cacheKeyId : 0;
      const uint64_t nextExpects = ExpectedAggregate(s, next);
      BfLockAheadOfRetrieve(next, sLock, nextExpects);
      BfScanAheadOfRetrieve(next);
      const uint64_t afterPlanned = after != 0 ? PlannedAggregate(s, after) : 0;
      if (afterPlanned != 0) BfLockAheadOfRetrieve(after, sLock, afterPlanned);
      else if (after != 0 && open == expect && nextExpects == open) BfLockAheadOfRetrieve(after, sLock, open);
    }
    return EndRtrvTxn(t);
  };
  if (rc != 0) {
    tmAbort(t);
    return rc;
  }
  if (!aggregated) {
    own.offset = offset;
    own.length = length;
  } else {
    uint64_t fileLength = list[0].length;
    if (offset >= fileLength) return fail(25);
    if (length > fileLength || offset + length > fileLength) return fail(26);
    for (int32_t i = 0; i < count; ++i) {
      list[i].length = length != 0 ? length : list[i].length - offset;
      list[i].offset += offset;
    }
  }
  // The aggregate the previous retrieve of the session left open: only for
  // an object that is a member of it now (an object whose rows another
  // transaction deleted must not be read from the session's copy).
  bool usable = aggregated && s->cacheValid != 0 && s->cacheKeyId == list[0].id && s->cacheSrvId == 0 && s->cacheIndex >= 0 &&
                s->cacheIndex < count && list[s->cacheIndex].id == s->cacheBitfileId;
  if (s->cacheValid != 0 && !usable) ClearCache(s);
  if (usable) {
    int retry = 0;
    uint64_t bytes = 0;
    int32_t i = s->cacheIndex;
    if (s->cacheStrategy == BF_STRATEGY_DISK)
      rc = DfRtrv(d, 0, objId, &list[i], 1, processFlag, noLock, sink, context, &retry, &bytes);
    else
      rc = AfRtrv(d, 0, objId, &list[i], 1, mountWait, processFlag, 0, sink, context, 1);
    if (rc == 0) return finish();
    ClearCache(s);
    if (!GoesOn(rc)) return fail(rc);
  }
  s->diskRtrvResult = s->seqRtrvResult = 0;
  s->badVolIds[0] = s->badVolIds[1] = s->badVolIds[2] = 0;
  int retry = 0;
  uint64_t bytes = 0;
  int disk = DfRtrv(d, 0, objId, list, count, processFlag, noLock, sink, context, &retry, &bytes);
  if (disk == 0) return finish();
  if (!GoesOn(disk)) return fail(disk);
  int seq = AfRtrv(d, 0, objId, list, count, mountWait, processFlag, 0, sink, context, 0);
  if (seq != 0 && !GoesOn(seq)) return fail(seq);
  s->diskRtrvResult = disk;
  s->seqRtrvResult = seq;
  if (seq == 0) return finish();
  if (aggregated) {
    if (retry == 1) {
      disk = DfRtrv(d, 0, objId, list, count, processFlag, noLock, sink, context, &retry, &bytes);
      if (disk == 0) return finish();
      if (!GoesOn(disk)) return fail(disk);
    }
    seq = AfRtrv(d, 0, objId, list, count, mountWait, processFlag, 0, sink, context, 1);
    s->seqRtrvResult = seq;
    if (seq == 0) return finish();
  }
  // No store found a copy it could read. Where a copy was passed over for
  // its volume (destroyed, offsite or unavailable: bfDisplayBadRtrvVol names
  // it), the object has copies that cannot be read now, which is not an
  // object without data: the answer is that its media cannot be reached.
  const bool passedOver = s->badVolIds[0] != 0 || s->badVolIds[1] != 0 || s->badVolIds[2] != 0;
  return fail(seq == 1 && (disk == 15 || passedOver) ? 15 : seq);
}

void bfSetNextRetrieve(void* session, uint64_t objId, uint64_t after) {
  if (session == nullptr || !BfIsSession(session)) return;
  static_cast<bfSession*>(session)->nextRtrvObj = objId;
  static_cast<bfSession*>(session)->afterRtrvObj = objId != 0 ? after : 0;
}

void bfDisplayBadRtrvVol(tmTxnDesc* t, void* session) {
  if (session == nullptr || !BfIsSession(session)) return;
  auto* s = static_cast<bfSession*>(session);
  if (s->diskRtrvResult != 1) return;
  static constexpr int kMessages[3] = {1424, 1422, 1420};
  for (int i = 0; i < 3; ++i) {
    if (s->badVolIds[i] == 0) continue;
    char name[SS_QUERY_VOL_NAME_SIZE] = "";
    bf::Neighbours().ssGetVolName(t, s->badVolIds[i], name);
    outMsgf(kMessages[i], name);
    return;
  }
}

// --- Placement ---------------------------------------------------------------

int bfGetRtrvInfo(tmTxnDesc* t, int32_t srvId, uint64_t objId, int option, uint64_t* aggId, uint64_t* length,
                  uint8_t* order, int* onDisk) {
  *length = 0;
  SubBitfileInfo own{};
  SubBitfileInfo* list = nullptr;
  int32_t count = 0;
  bool aggregated = false;
  int rc = Resolve(t, srvId, objId, 0, &list, &count, &own, &aggregated);
  if (rc != 0) return rc;
  if (!aggregated) {
    *aggId = 0;
  } else if (list[0].id == *aggId) {
    *length = list[0].length;
    bfSetOrderPlace(order, bfOrderVolume(order), bfOrderPosition(order), list[0].offset);
    FreeList(list, &own);
    return 0;
  }
  *onDisk = 0;
  uint64_t size = 0;
  rc = DfGetRtrvInfo(t, srvId, list, count, option, &size);
  if (rc == 0) {
    bfSetOrderPlace(order, 0, 0, 0);
    *onDisk = 1;
    *aggId = aggregated ? list[0].id : 0;
    *length = aggregated ? list[0].length : size;
  } else if (rc == 1) {
    rc = AfGetRtrvInfo(t, srvId, list, count, &size);
    if (rc == 0) rc = AfGetRtrvOrder(t, srvId, list, count, order);
    if (rc == BF_NOT_FOUND) {
      bfSetOrderPlace(order, 0, 0, 0);
      *length = 0;
      rc = 0;
    } else if (rc == 0) {
      *aggId = aggregated ? list[0].id : 0;
      *length = aggregated ? list[0].length : size;
    }
  }
  FreeList(list, &own);
  return rc;
}

namespace {

// The copies chosen before for many bitfiles: a session's look-ahead, or
// those of a call's own list.
struct Plan {
  bfSession* session = nullptr;
  const bfPlannedCopy* copies = nullptr;
  int count = 0;
  const bfPlannedCopy* Of(uint64_t bitfileId) const {
    if (copies == nullptr) return BfPlannedCopyOf(session, bitfileId, false, nullptr);
    for (int i = 0; i < count; ++i)
      if (copies[i].bitfileId == bitfileId) return &copies[i];
    return nullptr;
  }
};

// bfGetRtrvOrder with the copies of `plan`. With `alone` the caller's own
// look-up of the object's first aggregate found none (in this transaction,
// as the unlocked resolution reads it): the object is its own bitfile and
// is not looked up again.
int RtrvOrder(tmTxnDesc* t, uint64_t objId, int32_t hint, uint8_t* order, const Plan& plan, bool alone = false);

}  // namespace

int bfGetRtrvOrder(tmTxnDesc* t, uint64_t objId, int32_t hint, uint8_t* order) {
  return RtrvOrder(t, objId, hint, order, Plan{});
}

namespace {

int RtrvOrder(tmTxnDesc* t, uint64_t objId, int32_t hint, uint8_t* order, const Plan& plan, bool alone) {
  SubBitfileInfo own{objId, 0, 0};
  SubBitfileInfo* list = &own;
  int32_t count = 1;
  bool aggregated = false;
  int rc = alone ? 0 : Resolve(t, 0, objId, 0, &list, &count, &own, &aggregated);
  if (rc != 0) return rc;
  uint32_t tag = 0;
  uint64_t aggregate = 0;
  if (aggregated) {
    if (bfOrderTag(order) == BF_ORDER_CACHE_TAG && bfOrderAggregate(order) == list[0].id) {
      bfSetOrderPlace(order, bfOrderVolume(order), bfOrderPosition(order), list[0].offset);
      FreeList(list, &own);
      return 0;
    }
    tag = BF_ORDER_CACHE_TAG;
    aggregate = list[0].id;
  }
  Put(order + 20, &tag, sizeof tag);
  Put(order + 24, &aggregate, sizeof aggregate);
  rc = 1;
  if (hint != BF_STRATEGY_SEQUENTIAL) rc = DfGetRtrvOrder(t, 0, list, count, order);
  if (rc == 1 || hint == BF_STRATEGY_SEQUENTIAL)
    rc = AfGetRtrvOrder(t, 0, list, count, order, count == 1 ? plan.Of(list[0].id) : nullptr);
  FreeList(list, &own);
  return rc;
}

}  // namespace

const bfPlannedCopy* BfPlannedCopyOf(bfSession* s, uint64_t bitfileId, bool take, bfPlannedCopy* taken) {
  if (s == nullptr || s->numPlanned == 0) return nullptr;
  if (s->numUnreadable != 0) {
    s->numPlanned = 0;
    return nullptr;
  }
  for (int32_t i = 0; i < s->numPlanned; ++i) {
    if (s->planned[i].bitfileId != bitfileId) continue;
    if (!take) return &s->planned[i];
    *taken = s->planned[i];
    s->planned[i] = s->planned[--s->numPlanned];
    return taken;
  }
  return nullptr;
}

namespace {

// The copies of `n` distinct bitfiles (at most BF_PLANNED_COPIES) weighed
// together, as a retrieve of each alone chooses: strictly, then relaxed for
// the bitfiles the first found no copy for. Only a copy found, with its
// first segment, is put in `out` (anything else is asked alone, as without
// the plan): their number, 0 when the weighing failed.
int PlanCopies(tmTxnDesc* t, const bfSession* s, const uint64_t* bitfiles, int n, bfPlannedCopy* out) {
  static constexpr uint32_t kTries[2] = {AF_SEL_COPY_POOLS | AF_SEL_PRIMARY_POOLS,
                                         AF_SEL_COPY_POOLS | AF_SEL_PRIMARY_POOLS | AF_SEL_ANY_ACCESS | AF_SEL_PRIO6 |
                                             AF_SEL_PRIO7};
  afBestOfEach first[BF_PLANNED_COPIES], second[BF_PLANNED_COPIES];
  if (AfGetBestVolumesOfEach(t, s, 0, bitfiles, n, kTries[0], first) != 0) return 0;
  uint64_t again[BF_PLANNED_COPIES];
  int slot[BF_PLANNED_COPIES];
  int m = 0;
  for (int i = 0; i < n; ++i)
    if (first[i].code == 0 && first[i].poolId == 0) {
      slot[m] = i;
      again[m++] = bitfiles[i];
    }
  if (m > 0 && AfGetBestVolumesOfEach(t, s, 0, again, m, kTries[1], second) != 0) m = -1;
  for (int j = 0; j < m; ++j) {
    afBestOfEach& o = first[slot[j]];
    const afBestOfEach& r = second[j];
    for (int k = 0; k < 3; ++k)
      if (r.badVolIds[k] != 0) o.badVolIds[k] = r.badVolIds[k];
    o.code = r.code;
    o.poolId = r.poolId;
    o.firstVolume = r.firstVolume;
    o.firstStart = r.firstStart;
    if (r.vols != nullptr) PK_FREE(r.vols);
  }
  int planned = 0;
  for (int i = 0; i < n; ++i) {
    afBestOfEach& o = first[i];
    if (o.vols != nullptr) PK_FREE(o.vols);
    if (m < 0 || o.code != 0 || o.poolId == 0 || o.firstVolume == 0) continue;
    bfPlannedCopy& p = out[planned++];
    p.bitfileId = bitfiles[i];
    p.poolId = o.poolId;
    p.firstVolume = o.firstVolume;
    p.firstStart = o.firstStart;
    for (int k = 0; k < 3; ++k) p.badVolIds[k] = o.badVolIds[k];
  }
  return planned;
}

}  // namespace

void bfPlanRetrieves(void* session, tmTxnDesc* t, const uint64_t* objIds, const uint64_t* aggregates, int count) {
  if (session == nullptr || !BfIsSession(session)) return;
  auto* s = static_cast<bfSession*>(session);
  s->numPlanned = 0;
  s->numPlannedObjs = 0;
  if (t == nullptr || count <= 0 || s->numUnreadable != 0) return;
  if (count > BF_PLANNED_COPIES) count = BF_PLANNED_COPIES;
  if (aggregates != nullptr) {
    for (int k = 0; k < count; ++k) {
      s->plannedObjs[k] = objIds[k];
      s->plannedAggrs[k] = aggregates[k];
    }
    s->numPlannedObjs = count;
  }
  // The bitfile each object is read from when it lies in one (its first
  // aggregate, or itself), each once.
  uint64_t bitfiles[BF_PLANNED_COPIES];
  int n = 0;
  for (int k = 0; k < count; ++k) {
    const uint64_t b = aggregates != nullptr && aggregates[k] != 0 ? aggregates[k] : objIds[k];
    bool seen = false;
    for (int i = 0; i < n && !seen; ++i) seen = bitfiles[i] == b;
    if (!seen) bitfiles[n++] = b;
  }
  s->numPlanned = PlanCopies(t, s, bitfiles, n, s->planned);
}

int bfGetRtrvOrder(void* session, uint32_t objIdHigh, uint32_t objIdLow, int32_t* firstVolumeId) {
  uint8_t order[BF_RTRV_ORDER_SIZE] = {};
  tmTxnDesc* t = nullptr;
  int rc = bfGetRtrvOrderKept(session, objIdHigh, objIdLow, order, &t, firstVolumeId);
  if (t == nullptr) return rc;
  int end = EndRtrvTxn(t);
  return rc != 0 ? rc : end;
}

int bfGetRtrvOrderKept(void* session, uint32_t objIdHigh, uint32_t objIdLow, uint8_t* order, tmTxnDesc** transaction,
                       int32_t* firstVolumeId) {
  if (firstVolumeId != nullptr) *firstVolumeId = 0;
  if (*transaction == nullptr && tmBegin(transaction) != 0) {
    *transaction = nullptr;
    std::memset(order, 0, BF_RTRV_ORDER_SIZE);
    OUT_DIAG("Error beginning BF retrieval transaction.~");
    return BF_INTERNAL;
  }
  bfSession* s = session != nullptr && BfIsSession(session) ? static_cast<bfSession*>(session) : nullptr;
  Plan plan;
  plan.session = s;
  int rc = RtrvOrder(*transaction, (static_cast<uint64_t>(objIdHigh) << 32) | objIdLow, 0, order, plan);
  if (rc == 0) {
    if (firstVolumeId != nullptr) *firstVolumeId = bfOrderVolume(order);
    return 0;
  }
  // Only an order found serves the next object of its aggregate, and a
  // failed look-up leaves nothing of its transaction to the next.
  std::memset(order, 0, BF_RTRV_ORDER_SIZE);
  bfEndRtrvOrderTxn(transaction);
  return rc;
}

void bfEndRtrvOrderTxn(tmTxnDesc** transaction) {
  if (*transaction == nullptr) return;
  EndRtrvTxn(*transaction);
  *transaction = nullptr;
}

int bfIsAuxFile(tmTxnDesc* t, uint64_t objId, uint64_t* lastAggr, int* flag) {
  // Called once for every row a query answers: the handle is given back and
  // taken again by the next row's call (through the storage agent an open
  // is a round trip, and its handle lives until the transaction ends).
  TableHandle* h = nullptr;
  int rc = tbOpenReused(t, kBfAggregated, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kBfAggregated);
    return BF_INTERNAL;
  }
  ColumnVector row[5] = {tbInt32Column(0), I64(objId)};
  rc = tbAbbrev(h, row, 2, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
  tbRelease(t, h);
  uint64_t bitfile = objId;
  if (rc == 0) {
    uint64_t aggr = af::Get64(row[2]);
    if (aggr == *lastAggr) return 0;
    *lastAggr = aggr;
    bitfile = aggr;
  } else if (rc != TB_NOT_FOUND) {
    outMsgf(101, __FILE__, __LINE__, rc, kBfAggregated);
    return BF_INTERNAL;
  }
  rc = AfTestBitfile(t, 0, bitfile, 1);
  if (rc > 1) {
    OUT_DIAG("Unnexpected error obtaining AUX bitfile information.~");
    return rc;
  }
  *flag = rc == 0 ? 1 : 0;
  return 0;
}

namespace {

// The objects of one call of bfIsAuxFiles at a time: the fetches of one
// round trip.
constexpr int kAuxChunk = TB_FETCH_KEYS_BATCH;
static_assert(kAuxChunk <= BF_PLANNED_COPIES, "a chunk's bitfiles are weighed in one plan");
// The bitfiles whose locks go to the database together: two locks each,
// about 80 bytes a lock, well inside what the agent sends before it reads.
constexpr int kAuxLockChunk = 32;
// Room for the texts of an abbreviated row of the two tables read (none of
// their columns is a text).
constexpr int kAuxRowBytes = 256;

// Whether each of `count` bitfiles is in the sequential store, as
// AfTestBitfile with its locks tests one: the root's IS lock and each
// bitfile's S locks (its aggregate's, its own) taken together, the
// existence tests sent together, the locks released together. Locks the
// transaction holds already (the agent's memo) are neither asked nor
// released. 0 with present[i], or BF_LOCK_REFUSED, BF_INTERNAL.
int TestBitfiles(tmTxnDesc* t, const uint64_t* bitfiles, int count, int* present) {
  char keys[kAuxLockChunk][24];
  TmLockAsk asks[1 + 2 * kAuxLockChunk];
  ColumnVector rows[kAuxLockChunk * 9];
  int codes[kAuxLockChunk];
  unsigned char texts[kAuxLockChunk * kAuxRowBytes];
  for (int first = 0; first < count; first += kAuxLockChunk) {
    const int n = count - first < kAuxLockChunk ? count - first : kAuxLockChunk;
    int k = 0;
    if (!BfMemoHolds(t, AF_LOCK_BF_ROOT, 0, nullptr, 0, isLock)) asks[k++] = {AF_LOCK_BF_ROOT, 0, nullptr, 0, isLock};
    for (int i = 0; i < n; ++i) {
      const uint64_t b = bitfiles[first + i];
      const int length = std::snprintf(keys[i], sizeof keys[i], "%u.%u", Hi(b), Lo(b));
      const uint16_t l = static_cast<uint16_t>(length);
      if (!BfMemoHolds(t, BF_LOCK_AGGREGATE, 0, keys[i], l, sLock)) asks[k++] = {BF_LOCK_AGGREGATE, 0, keys[i], l, sLock};
      if (!BfMemoHolds(t, AF_LOCK_BITFILE, 0, keys[i], l, sLock)) asks[k++] = {AF_LOCK_BITFILE, 0, keys[i], l, sLock};
    }
    // The open of AF.Bitfiles (where no handle was given back) goes behind
    // the locks, and their releases behind the existence tests, the last
    // requests under them whatever their answers: through the storage agent
    // a chunk costs the round trip of its locks and that of its tests.
    TableHandle* h = nullptr;
    int rc = 0;
    if (k > 0) {
      int refused = k;
      if (tbLockAndOpenReused(t, asks, k, 1, &refused, kAfBitfiles, &h, &rc) != TM_LOCK_GRANTED) {
        if (refused > 0) tmUnlockInOrder(t, asks, refused);
        TRACE(TR_AFLOCK, "Lock acquisition failed for %d bitfiles' sequential test.\n", n);
        return BF_LOCK_REFUSED;
      }
    } else {
      rc = tbOpenReused(t, kAfBitfiles, &h);
    }
    bool rode = false;
    if (rc == 0) {
      std::memset(rows, 0, sizeof rows);
      for (int i = 0; i < n; ++i) {
        rows[i * 9] = tbInt32Column(0);
        rows[i * 9 + 1] = I64(bitfiles[first + i]);
      }
      if (k > 0) tbUnlockBehindNextKeys(t, asks, k);
      rc = tbAbbrevKeys(h, rows, 9, 2, n, texts, kAuxRowBytes, codes);
      rode = k > 0 && tbUnlocksRode() != 0;
      tbRelease(t, h);
    } else {
      outMsgf(101, __FILE__, __LINE__, 0, kAfBitfiles);
    }
    if (k > 0 && !rode) tmUnlockInOrder(t, asks, k);
    if (rc != 0) return BF_INTERNAL;
    // As AfTestBitfile: found or not, whatever kept it from being found.
    for (int i = 0; i < n; ++i) present[first + i] = codes[i] == 0 ? 1 : 0;
  }
  return 0;
}

// The BF.Aggregated rows of `n` objects (their first aggregates), asked for
// in one abbreviated keyed fetch: row i (five columns) of `rows`, with its
// code (0, TB_NOT_FOUND or the failure) in codes[i]. 0, or the table
// layer's result of the open or of the fetch.
int KeyedFirstAggregates(tmTxnDesc* t, const uint64_t* objIds, int n, ColumnVector* rows, unsigned char* texts,
                         int* codes) {
  TableHandle* h = nullptr;
  int rc = tbOpenReused(t, kBfAggregated, &h);
  if (rc != 0) return rc;
  std::memset(rows, 0, sizeof(ColumnVector) * 5 * n);
  for (int i = 0; i < n; ++i) {
    rows[i * 5] = tbInt32Column(0);
    rows[i * 5 + 1] = I64(objIds[i]);
  }
  rc = tbAbbrevKeys(h, rows, 5, 2, n, texts, kAuxRowBytes, codes);
  tbRelease(t, h);
  return rc;
}

// The rows one answer of bounds and rows holds at most, and the answers a
// range is read for before what it did not reach is asked by key.
constexpr int kAuxRangeRows = 255;
constexpr int kAuxRangeReads = 4;

// KeyedFirstAggregates' answer (rows and codes, texts in `texts`) read as
// one range of BF.Aggregated, from the least object's rows to the
// greatest's, where the objects lie close together (the ids of a backup
// taken in one run, answered by a query in about the same order): the
// range's bounds and its rows go in one request pair (through the storage
// agent one round trip, one answer), and the server walks the rows in key
// order where it would search the tree once an object. An object's first
// row in key order is its first aggregate, as the abbreviated fetch finds
// it; an object whose id comes before a row read, or after the range's
// end, has none. Only where the range holds few rows besides the objects'
// own: ids spread over more than twice their count, or over more than one
// answer holds, are asked by key (*served false, nothing answered). With
// *served true: 0, or the table's code of a range read that failed (an
// open that failed is left to the look-up by key).
int RangeFirstAggregates(tmTxnDesc* t, const uint64_t* objIds, int n, ColumnVector* rows, unsigned char* texts,
                         int* codes, bool* served) {
  *served = false;
  if (n < 2 || n > kAuxChunk) return 0;
  int order[kAuxChunk];
  for (int i = 0; i < n; ++i) {
    if (objIds[i] >> 63 != 0) return 0;  // the keys compare as signed
    order[i] = i;
  }
  std::sort(order, order + n, [&](int a, int b) { return objIds[a] < objIds[b]; });
  const uint64_t low = objIds[order[0]], high = objIds[order[n - 1]];
  const uint64_t span = high - low + 1;
  if (span > static_cast<uint64_t>(kAuxRangeRows) || span > 2 * static_cast<uint64_t>(n)) return 0;
  TableHandle* h = nullptr;
  if (tbOpenReused(t, kBfAggregated, &h) != 0) return 0;
  *served = true;
  // Room for the range's rows as they travelled.
  thread_local std::vector<ColumnVector> rangeRows(static_cast<size_t>(kAuxRangeRows) * 5);
  thread_local std::vector<unsigned char> travelled(static_cast<size_t>(kAuxChunk) * kAuxRowBytes);
  std::memset(rows, 0, sizeof(ColumnVector) * 5 * n);
  for (int i = 0; i < n; ++i) {
    rows[i * 5] = tbInt32Column(0);
    rows[i * 5 + 1] = I64(objIds[i]);
  }
  ColumnVector lowKey[2] = {tbInt32Column(0), I64(low)}, highKey[2] = {tbInt32Column(0), I64(high)};
  int got = 0;
  int rc = tbBoundsAndRows(h, lowKey, 2, highKey, 2, kAuxRangeRows, rangeRows.data(), 5, travelled.data(),
                           static_cast<int>(travelled.size()), &got);
  int next = 0;  // the first object (in id order) not answered yet
  // The rows in key order: the objects before a row's have none, and the
  // first row of an object is its answer (its later rows are passed). The
  // table's columns are all numbers: nothing of a row points into the
  // buffer it travelled in.
  for (int reads = 1; rc == 0 && next < n; ++reads) {
    for (int r = 0; r < got && next < n; ++r) {
      const ColumnVector* row = rangeRows.data() + static_cast<size_t>(r) * 5;
      const uint64_t id = af::Get64(row[1]);
      for (; next < n && objIds[order[next]] < id; ++next) codes[order[next]] = TB_NOT_FOUND;
      for (; next < n && objIds[order[next]] == id; ++next) {
        std::memcpy(rows + order[next] * 5, row, sizeof(ColumnVector) * 5);
        codes[order[next]] = 0;
      }
    }
    if (next == n || reads == kAuxRangeReads) break;
    rc = tbFetchRows(h, 1, rangeRows.data(), 5, ~0ull, kAuxRangeRows, travelled.data(),
                     static_cast<int>(travelled.size()), &got);
  }
  // The range's end: the objects left have no row.
  if (rc == TB_NOT_FOUND) {
    for (; next < n; ++next) codes[order[next]] = TB_NOT_FOUND;
    rc = 0;
  }
  tbRelease(t, h);
  if (rc != 0 || next == n) return rc;
  // What the range's answers did not reach is asked by key.
  uint64_t ids[kAuxChunk] = {};
  int from[kAuxChunk], left = 0;
  for (int k = next; k < n; ++k) {
    from[left] = order[k];
    ids[left++] = objIds[order[k]];
  }
  ColumnVector keyed[kAuxChunk * 5];
  int keyedCodes[kAuxChunk];
  rc = KeyedFirstAggregates(t, ids, left, keyed, texts, keyedCodes);
  if (rc != 0) return rc;
  for (int k = 0; k < left; ++k) {
    std::memcpy(rows + from[k] * 5, keyed + k * 5, sizeof(ColumnVector) * 5);
    codes[from[k]] = keyedCodes[k];
  }
  return 0;
}

// The BF.Aggregated rows of `n` objects (their first aggregates), as one
// abbreviated keyed fetch gives them: row i (five columns) of `rows`, with
// its code (0, TB_NOT_FOUND or the failure) in codes[i], read as a range
// where the objects lie close together, else by key. 0, or the table
// layer's result of the open or of the reads.
int FetchFirstAggregates(tmTxnDesc* t, const uint64_t* objIds, int n, ColumnVector* rows, unsigned char* texts,
                         int* codes) {
  bool ranged = false;
  const int rc = RangeFirstAggregates(t, objIds, n, rows, texts, codes, &ranged);
  return ranged ? rc : KeyedFirstAggregates(t, objIds, n, rows, texts, codes);
}

// The first aggregates of `n` objects from the rows `read` holds, when it
// holds every one of them: aggregates[i] (0 where the object lies in none)
// with codes[i] 0 or TB_NOT_FOUND, as FetchFirstAggregates answers. The
// rows come in the order read, the objects asked for mostly in the same
// order: each search goes on from where the last one found its row.
bool TakeFirstAggregates(const BfFirstAggregates* read, const uint64_t* objIds, int n, uint64_t* aggregates,
                         int* codes) {
  if (read == nullptr || read->rows.empty()) return false;
  const size_t m = read->rows.size();
  size_t at = 0;
  for (int i = 0; i < n; ++i) {
    size_t looked = 0;
    while (looked < m && read->rows[at].objId != objIds[i]) {
      at = at + 1 < m ? at + 1 : 0;
      ++looked;
    }
    if (looked == m) return false;
    aggregates[i] = read->rows[at].aggregate;
    codes[i] = read->rows[at].found ? 0 : TB_NOT_FOUND;
  }
  return true;
}

}  // namespace

int bfIsAuxFiles(tmTxnDesc* t, const uint64_t* objIds, int count, BfAuxMemo* memo, int* flags,
                 const BfFirstAggregates* read) {
  ColumnVector rows[kAuxChunk * 5];
  int codes[kAuxChunk];
  uint64_t aggregates[kAuxChunk];
  uint64_t bitfiles[kAuxChunk];
  int slotOf[kAuxChunk];
  int present[kAuxChunk];
  unsigned char texts[kAuxChunk * kAuxRowBytes];
  for (int first = 0; first < count; first += kAuxChunk) {
    const int n = count - first < kAuxChunk ? count - first : kAuxChunk;
    if (!TakeFirstAggregates(read, objIds + first, n, aggregates, codes)) {
      int rc = FetchFirstAggregates(t, objIds + first, n, rows, texts, codes);
      if (rc != 0) {
        outMsgf(101, __FILE__, __LINE__, rc, kBfAggregated);
        return BF_INTERNAL;
      }
      for (int i = 0; i < n; ++i) aggregates[i] = codes[i] == 0 ? af::Get64(rows[i * 5 + 2]) : 0;
    }
    // The bitfile each object's data lie in (its aggregate, or itself),
    // each tested once: the aggregate kept from before is not asked again.
    int tested = 0;
    for (int i = 0; i < n; ++i) {
      uint64_t b = objIds[first + i];
      if (codes[i] == 0) {
        b = aggregates[i];
        if (memo->aggregate != 0 && b == memo->aggregate) {
          slotOf[i] = -1;
          continue;
        }
      } else if (codes[i] != TB_NOT_FOUND) {
        outMsgf(101, __FILE__, __LINE__, codes[i], kBfAggregated);
        return BF_INTERNAL;
      }
      int slot = 0;
      while (slot < tested && bitfiles[slot] != b) ++slot;
      if (slot == tested) bitfiles[tested++] = b;
      slotOf[i] = slot;
    }
    if (tested > 0) {
      const int rc = TestBitfiles(t, bitfiles, tested, present);
      if (rc != 0) return rc;
    }
    const int kept = memo->flag;
    for (int i = 0; i < n; ++i) {
      if (slotOf[i] < 0) {
        flags[first + i] = kept;
        continue;
      }
      flags[first + i] = present[slotOf[i]];
      if (codes[i] == 0) {
        memo->aggregate = bitfiles[slotOf[i]];
        memo->flag = present[slotOf[i]];
      }
    }
  }
  return 0;
}

void bfGetFirstAggregates(tmTxnDesc* t, const uint64_t* objIds, int count, uint64_t* aggregates) {
  ColumnVector rows[kAuxChunk * 5];
  int codes[kAuxChunk];
  unsigned char texts[kAuxChunk * kAuxRowBytes];
  for (int i = 0; i < count; ++i) aggregates[i] = 0;
  for (int first = 0; first < count; first += kAuxChunk) {
    const int n = count - first < kAuxChunk ? count - first : kAuxChunk;
    if (FetchFirstAggregates(t, objIds + first, n, rows, texts, codes) != 0) return;
    for (int i = 0; i < n; ++i)
      if (codes[i] == 0) aggregates[first + i] = af::Get64(rows[i * 5 + 2]);
  }
}

int bfGetLogicalAttr(tmTxnDesc* t, uint32_t idLow, uint32_t idHigh, int, uint64_t* size, int32_t* dataFormat,
                     uint32_t* attribute, int* found) {
  uint64_t objId = (static_cast<uint64_t>(idHigh) << 32) | idLow;
  *size = 0;
  *found = 0;
  int rc = DfGetLogicalAttr(t, 0, objId, size, dataFormat, attribute);
  if (rc == 1) rc = AfGetLogicalAttr(t, 0, objId, size, dataFormat, attribute);
  if (rc == 0) {
    *found = 1;
    return 0;
  }
  *size = 0;
  return rc == 1 ? 0 : rc;
}

// The end of a group of retrieves is the disk store's to note.
void bfEndRetrieveGroup(void*) { DfNoteRtrvTxnGroupEnd(); }

int bfGetRtrvOrders(tmTxnDesc* t, const uint64_t* objIds, int count, uint8_t* kept, uint8_t* orders, int* codes,
                    int* failed, BfFirstAggregates* read) {
  ColumnVector rows[kAuxChunk * 5];
  int found[kAuxChunk];
  unsigned char texts[kAuxChunk * kAuxRowBytes];
  *failed = -1;
  for (int first = 0; first < count; first += kAuxChunk) {
    const int n = count - first < kAuxChunk ? count - first : kAuxChunk;
    // The first aggregate of each object, as the unlocked look-up of a
    // single object scans them: all that a member of the record's
    // aggregate needs.
    int rc = FetchFirstAggregates(t, objIds + first, n, rows, texts, found);
    if (rc != 0) {
      outMsgf(101, __FILE__, __LINE__, rc, kBfAggregated);
      *failed = first;
      return BF_INTERNAL;
    }
    // The rows read are kept for the caller's next look-up of the same
    // objects, up to the first that could not be read.
    if (read != nullptr) {
      for (int i = 0; i < n && (found[i] == 0 || found[i] == TB_NOT_FOUND); ++i)
        read->rows.push_back({objIds[first + i], found[i] == 0 ? af::Get64(rows[i * 5 + 2]) : 0, found[i] == 0});
    }
    // The copies of the bitfiles the chunk's objects are read from (their
    // aggregates, or themselves) are weighed together, each once: the
    // look-up of each object then takes its copy from them. Those are the
    // bitfiles of the objects that the order kept from the row before does
    // not place, as the loop below goes: an aggregate placed before is
    // looked up again when the rows, in the order of their names, come back
    // to it after another bitfile (files backed up in another order than
    // their names'), and is weighed with the others then, not alone.
    uint64_t bitfiles[kAuxChunk];
    int distinct = 0;
    uint64_t placed = bfOrderTag(kept) == BF_ORDER_CACHE_TAG ? bfOrderAggregate(kept) : 0;
    for (int i = 0; i < n; ++i) {
      if (found[i] != 0 && found[i] != TB_NOT_FOUND) break;
      const uint64_t b = found[i] == 0 ? af::Get64(rows[i * 5 + 2]) : objIds[first + i];
      if (found[i] == 0 && placed != 0 && b == placed) continue;
      // An aggregate's order is kept for the rows after it; an object of
      // its own keeps none.
      placed = found[i] == 0 ? b : 0;
      bool seen = false;
      for (int j = 0; j < distinct && !seen; ++j) seen = bitfiles[j] == b;
      if (!seen) bitfiles[distinct++] = b;
    }
    bfPlannedCopy copies[kAuxChunk];
    Plan plan;
    plan.copies = copies;
    plan.count = distinct > 0 ? PlanCopies(t, nullptr, bitfiles, distinct, copies) : 0;
    // The places of the aggregates looked up in this chunk, with the copies
    // weighed for it; nothing of them is kept for the next chunk.
    struct PlacedAggregate {
      uint64_t aggregate;
      uint8_t order[BF_RTRV_ORDER_SIZE];
    };
    std::vector<PlacedAggregate> placedAggregates;
    for (int i = 0; i < n; ++i) {
      const int k = first + i;
      if (found[i] != 0 && found[i] != TB_NOT_FOUND) {
        outMsgf(101, __FILE__, __LINE__, found[i], kBfAggregated);
        *failed = k;
        return BF_INTERNAL;
      }
      if (bfOrderTag(kept) != BF_ORDER_CACHE_TAG) std::memset(kept, 0, BF_RTRV_ORDER_SIZE);
      int code = 0;
      const uint64_t aggregate = found[i] == 0 ? af::Get64(rows[i * 5 + 2]) : 0;
      bool member = found[i] == 0 && bfOrderTag(kept) == BF_ORDER_CACHE_TAG && bfOrderAggregate(kept) == aggregate;
      if (!member && found[i] == 0) {
        // A member of an aggregate placed before in this chunk takes that
        // place, as a member of the aggregate of the row before takes it:
        // the rows come back to an aggregate after another when the files
        // were backed up in another order than their names'.
        for (const PlacedAggregate& p : placedAggregates)
          if (p.aggregate == aggregate) {
            std::memcpy(kept, p.order, BF_RTRV_ORDER_SIZE);
            member = true;
            break;
          }
      }
      if (member) {
        bfSetOrderPlace(kept, bfOrderVolume(kept), bfOrderPosition(kept), af::Get64(rows[i * 5 + 3]));
      } else {
        code = RtrvOrder(t, objIds[k], 0, kept, plan, found[i] == TB_NOT_FOUND);
        if (code != 0) std::memset(kept, 0, BF_RTRV_ORDER_SIZE);
        if (code != 0 && code != BF_NOT_FOUND) {
          *failed = k;
          return code;
        }
        if (code == 0 && bfOrderTag(kept) == BF_ORDER_CACHE_TAG && bfOrderAggregate(kept) == aggregate &&
            aggregate != 0) {
          PlacedAggregate p{aggregate, {}};
          std::memcpy(p.order, kept, BF_RTRV_ORDER_SIZE);
          placedAggregates.push_back(p);
        }
      }
      std::memcpy(orders + static_cast<size_t>(k) * BF_RTRV_ORDER_SIZE, kept, BF_RTRV_ORDER_SIZE);
      codes[k] = code;
    }
  }
  return 0;
}
