// Stand-in for the bitfile layer's storage pool query until it is built: the
// pools come from the storage services' pool query with their attributes;
// the status figures that the disk and sequential stores compute (capacity,
// percentages, migration and reclamation) read as zero and not running.
#include <cstring>

#include "kernel/notbuilt.h"
#include "kernel/pk.h"
#include "stgadmin/stgadm_int.h"

namespace stg {

ZOZ_NOT_BUILT int OpenPoolQuery(tmTxnDesc* transaction, PoolQueryRecord* query) {
  if (query == nullptr) return kPoolFailed;
  const char* pattern = query->pattern;
  int32_t unlocked = query->unlocked;
  std::memset(static_cast<void*>(&query->pool), 0, sizeof query->pool);
  query->pool.pattern = pattern;
  query->pool.detail = 1;
  query->pool.lockHeld = unlocked;
  query->copyPools = nullptr;
  int rc = ssOpenQueryPool(transaction, &query->pool);
  if (rc == 0) return 0;
  return rc == kSsLockRefused ? kPoolLockRefused : rc == kSsNoMemory ? kPoolNoMemory : kPoolFailed;
}

ZOZ_NOT_BUILT int NextPool(PoolQueryRecord* query) {
  if (query == nullptr) return kPoolFailed;
  query->copyPools = nullptr;
  query->numCopyPools = 0;
  int rc = ssGetNextPool(&query->pool);
  if (rc != 0) return rc == 260 ? kPoolEnd : kPoolFailed;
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
  query->estCapacityMb = query->pctUtilized = query->pctMigratable = query->pctLogical = 0.0;
  query->migrationRunning = query->reclamationRunning = 0;
  query->mbMigrated = 0.0;
  query->migrationSeconds = 0;
  query->activeVolume[0] = '\0';
  return 0;
}

ZOZ_NOT_BUILT void ClosePoolQuery(PoolQueryRecord* query) {
  if (query != nullptr) ssCloseQueryPool(&query->pool);
}

}  // namespace stg
