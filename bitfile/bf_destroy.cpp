// Destroying the bitfile of a deleted object: a plain bitfile in every store
// that holds it; a logical file inside aggregates loses its rows and shrinks
// its aggregates (one pending shrink per set of aggregates, applied when
// another set or a plain bitfile comes, or at prepare), and an aggregate
// whose last file goes is destroyed itself (bitfile/README.md, "Deletion").
#include <cstring>

#include "bitfile/af_int.h"
#include "bitfile/af_delete_int.h"
#include "bitfile/bf.h"
#include "bitfile/bf_int.h"
#include "bitfile/df.h"
#include "bitfile/df_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "table/tb.h"

using af::Hi;
using af::I64;
using af::Lo;

namespace {

constexpr const char* kAggregated = kBfAggregated;
constexpr const char* kSuper = kBfSuper;
constexpr const char* kAttributes = kBfAggrAttributes;

// The bitfile (plain or an emptied aggregate) destroyed in both stores: 0,
// 1 when neither held it, or a store's code (the transaction then fails).
int DestroyInStores(bfTxnDesc* d, uint64_t bitfileId, int tolerant) {
  int a = DfDestroyAll(d, 0, bitfileId, tolerant);
  if (a != 0 && a != 1) {
    d->failed = 1;
    return a;
  }
  int b = AfDestroyAll(d, 0, bitfileId, tolerant);
  if (b != 0 && b != 1) {
    d->failed = 1;
    return b;
  }
  return a == 1 && b == 1 ? 1 : 0;
}

}  // namespace

int bfDestroy(tmTxnDesc* t, uint64_t bitfileId, int tolerant) {
  bfTxnDesc* d = BfParticipate(t, nullptr);
  if (d == nullptr) return BF_NO_MEMORY;
  if (d->failed) {
    OUT_DIAG("Bitfile erase prohibited - transaction failed.~");
    return BF_INTERNAL;
  }
  SubBitfileInfo* list = nullptr;
  int32_t count = 0;
  int rc = bfGetSubBitfileInfo(t, 0, bitfileId, xLock, &list, &count);
  if (rc > 1) {
    TRACE(TR_BFCREATE, "Error %d getting information for object %u.%u.~\n", rc, Hi(bitfileId), Lo(bitfileId));
    return rc;
  }
  if (rc == 1 && count < 0) return 0;  // its aggregate rows vanished meanwhile
  if (rc == 1) {
    // A plain bitfile.
    if (d->shrinkAggrs != nullptr && (rc = BfUpdateAggrAttributes(d)) != 0) return rc;
    return DestroyInStores(d, bitfileId, tolerant);
  }
  // A logical file inside aggregates: a pending shrink of another set is
  // applied first.
  if (d->shrinkAggrs != nullptr && (d->shrinkSrvId != 0 || d->shrinkCount < 1 || d->shrinkAggrs[0] != list[0].id)) {
    if ((rc = BfUpdateAggrAttributes(d)) != 0) {
      PK_FREE(list);
      return rc;
    }
  }
  if (d->shrinkAggrs == nullptr) {
    auto* ids = static_cast<uint64_t*>(PK_ALLOC(sizeof(uint64_t) * static_cast<size_t>(count)));
    if (ids == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "shrink list", static_cast<int>(sizeof(uint64_t) * count));
      PK_FREE(list);
      return BF_NO_MEMORY;
    }
    for (int32_t i = 0; i < count; ++i) ids[i] = list[i].id;
    d->shrinkSrvId = 0;
    d->shrinkAggrs = ids;
    d->shrinkCount = count;
  }
  d->shrinkLogDecr += list[0].length;
  d->shrinkFileDecr += 1;
  if (tolerant) d->shrinkTolerant = 1;

  TableHandle *aggregated = nullptr, *super = nullptr;
  if (af::Open(t, kAggregated, &aggregated) != 0 || af::Open(t, kSuper, &super) != 0) {
    PK_FREE(list);
    return BF_INTERNAL;
  }
  bool firstEmpty = false;
  for (int32_t i = 0; i < count; ++i) {
    uint64_t aggrId = list[i].id;
    ColumnVector a[5] = {tbInt32Column(0), I64(bitfileId), I64(aggrId)};
    rc = tbDelete(aggregated, a, nullptr, 0);
    if (rc != 0 && rc != TB_NOT_FOUND) {
      PK_FREE(list);
      return bf::DeleteFailure(__FILE__, __LINE__, rc, kAggregated);
    }
    ColumnVector s[3] = {tbInt32Column(0), I64(aggrId), I64(bitfileId)};
    rc = tbDelete(super, s, nullptr, 0);
    if (rc != 0 && rc != TB_NOT_FOUND) {
      PK_FREE(list);
      return bf::DeleteFailure(__FILE__, __LINE__, rc, kSuper);
    }
    ColumnVector key[3] = {tbInt32Column(0), I64(aggrId)};
    if (tbSearchBounds(super, key, 2, 0, key, 2, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kSuper);
      PK_FREE(list);
      return BF_INTERNAL;
    }
    ColumnVector left[3]{};
    bool empty = tbFetchNext(super, left, af::RowBuffer(), TB_ROW_BUFFER_SIZE) != 0;
    if (i == 0) {
      firstEmpty = empty;
    } else if (empty != firstEmpty) {
      OUT_DIAG("Inconsistent content for alias aggregates %u.%u and %u.%u.~", Hi(aggrId), Lo(aggrId),
               Hi(list[i - 1].id), Lo(list[i - 1].id));
      PK_FREE(list);
      return BF_INTERNAL;
    }
  }
  if (!firstEmpty) {
    PK_FREE(list);
    return 0;
  }
  // Every aggregate of the set is empty: destroyed in both stores with its
  // attribute row; nothing is left to shrink.
  TableHandle* attributes = nullptr;
  if (af::Open(t, kAttributes, &attributes) != 0) {
    PK_FREE(list);
    return BF_INTERNAL;
  }
  for (int32_t i = 0; i < count; ++i) {
    uint64_t aggrId = list[i].id;
    rc = DestroyInStores(d, aggrId, tolerant);
    if (rc > 1) {
      PK_FREE(list);
      return rc;
    }
    if (rc == 1)
      TRACE(TR_BFCREATE, "Bitfile aggregate %u.%u not found in any storage pool.~\n", Hi(aggrId), Lo(aggrId));
    ColumnVector row[5] = {tbInt32Column(0), I64(aggrId)};
    rc = tbDelete(attributes, row, nullptr, 0);
    if (rc == TB_NOT_FOUND) {
      TRACE(TR_BFCREATE, "Bitfile aggregate %u.%u not found for delete.~\n", Hi(aggrId), Lo(aggrId));
    } else if (rc != 0) {
      PK_FREE(list);
      return bf::DeleteFailure(__FILE__, __LINE__, rc, kAttributes);
    }
  }
  PK_FREE(list);
  if (d->shrinkAggrs != nullptr) PK_FREE(d->shrinkAggrs);
  d->shrinkAggrs = nullptr;
  d->shrinkCount = 0;
  d->shrinkLogDecr = 0;
  d->shrinkFileDecr = 0;
  d->shrinkTolerant = 0;
  return 0;
}

int bfDeleteCachedCopy(tmTxnDesc* t, int32_t poolId, int32_t srvId, uint64_t bitfileId, int tolerant) {
  return DfDestroyCachedCopy(t, poolId, srvId, bitfileId, tolerant);
}
