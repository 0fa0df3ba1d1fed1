// The storage pools that QUERY STGPOOL, the STGPOOLS view and DEFINE VOLUME
// read: the bitfile layer's pool query, which adds the status figures of
// each pool's store to the storage services' attributes.
#include <cstring>

#include "bitfile/bf.h"
#include "kernel/pk.h"
#include "stgadmin/stgadm_int.h"

namespace stg {

int OpenPoolQuery(tmTxnDesc* transaction, PoolQueryRecord* query) {
  if (query == nullptr) return kPoolFailed;
  const char* pattern = query->pattern;
  int32_t unlocked = query->unlocked;
  std::memset(static_cast<void*>(&query->pool), 0, sizeof query->pool);
  query->pool.pattern = pattern;
  query->pool.detail = 1;
  query->pool.lockHeld = unlocked;
  query->copyPools = nullptr;
  query->numCopyPools = 0;
  int rc = bfOpenQueryPool(transaction, &query->pool);
  if (rc == 0) return 0;
  // The bitfile layer answers 82 and 83 as the record's callers know them.
  return rc == kPoolLockRefused || rc == kPoolNoMemory ? rc : kPoolFailed;
}

int NextPool(PoolQueryRecord* query) {
  if (query == nullptr) return kPoolFailed;
  query->copyPools = nullptr;
  query->numCopyPools = 0;
  int rc = bfGetNextPool(&query->pool, &query->status);
  if (rc != 0) return rc == kPoolEnd ? kPoolEnd : kPoolFailed;
  for (int i = 0; i < query->pool.numCopyPools && i < 10; ++i) {
    slist grown = AddString(query->pool.copyPools[i], query->copyPools);
    if (grown == nullptr) {
      if (query->copyPools != nullptr) PK_FREE(query->copyPools);
      query->copyPools = nullptr;
      return kPoolFailed;
    }
    query->copyPools = grown;
    ++query->numCopyPools;
  }
  return 0;
}

void ClosePoolQuery(PoolQueryRecord* query) {
  if (query != nullptr) bfCloseQueryPool(&query->pool);
}

}  // namespace stg
