// The cluster search queue: a search thread ("BfSearchThread") walks the
// cluster tables of the disk and the sequential stores for the bitfiles of
// a chosen set of clusters and hands them, with the volume that holds them,
// to a consumer in batches of 300 (SHOW VOLUMEUSAGE of the server role).
// Both sides meet through the queue's state (bitfile/README.md, "Cluster
// search queue").
#include <cstdlib>
#include <cstring>

#include "bitfile/af_int.h"
#include "bitfile/bf_int.h"
#include "bitfile/df_int.h"
#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "table/tb.h"

using af::Get64;
using af::Hi;
using af::I64;
using af::Lo;

namespace {

// Number of queued elements at which bfQueueElement declares the queue full and the search thread
// pauses. The last batch may be smaller.
constexpr int kBatch = 300;
// Must stay equal to the number of values Bucket can give, 0 to 255; a wider mask there would
// index past the table.
constexpr int kBuckets = 256;
// Private result of the two GetNext functions once their cluster table is exhausted. The search
// thread tests for it before it treats a nonzero result as an error.
constexpr int kNoMore = 80;

// The arguments are evaluated only while the trace class is on, so they must have no side effects
// the code relies on. The do/while form lets the macro stand as one statement under an if.
#define SRCH_TRACE(...)                                               \
  do {                                                                \
    if (TR_ENABLED(TR_XI)) TrPrintf(__FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

// The low byte of the first key part picks the bucket: 300 gives 44, and -1 gives 255, the
// unsigned cast keeping the index from going negative.
int Bucket(int32_t ck1) { return static_cast<int>(static_cast<uint32_t>(ck1) & 0xFF); }

// A bucket is a circular list, so the walk ends on returning to the head and not on null. The
// table is read without taking the queue mutex here, so keys should be in place before the search
// is set going.
bfClusterKey* HashFind(bfClSrchQueue* q, int32_t ck1, int32_t ck2) {
  if (q->hash == nullptr) return nullptr;
  bfClusterKey* head = q->hash[Bucket(ck1)];
  if (head == nullptr) return nullptr;
  bfClusterKey* e = head;
  do {
    if (e->ck1 == ck1 && e->ck2 == ck2) return e;
    e = e->next;
  } while (e != head);
  return nullptr;
}

void HashDeleteAll(bfClSrchQueue* q) {
  if (q->hash == nullptr) return;
  for (int i = 0; i < kBuckets; ++i) {
    bfClusterKey* head = q->hash[i];
    if (head == nullptr) continue;
    bfClusterKey* e = head;
    do {
      // The link has to be read before the element is freed.
      bfClusterKey* next = e->next;
      PK_FREE(e);
      e = next;
    } while (e != head);
  }
  PK_FREE(q->hash);
  q->hash = nullptr;
}

int32_t Abs(int32_t v) { return v < 0 ? -v : v; }

// A first filter for cluster rows: the sign of ck2 is dropped and the criteria are not looked at.
// It decides whether a pool or volume is worth scanning; bfIsCandidate then judges the single
// bitfiles.
bool KeysInHash(bfClSrchQueue* q, int32_t ck1, int32_t ck2) { return HashFind(q, ck1, Abs(ck2)) != nullptr; }

// The state changes, the queue mutex held.
void SetEmpty(bfClSrchQueue* q) {
  // Terminate and end are final for this change: a consumer that drains the queue after a
  // terminate must not set the search going again. The broadcast goes out regardless, so waiters
  // recheck the state.
  if (q->state != BF_QUEUE_TERMINATE && q->state != BF_QUEUE_END) q->state = BF_QUEUE_EMPTY;
  pkBroadcastCondition(&q->emptyCond);
}
void SetFull(bfClSrchQueue* q) {
  if (q->state != BF_QUEUE_TERMINATE && q->state != BF_QUEUE_END) q->state = BF_QUEUE_FULL;
  pkBroadcastCondition(&q->fullCond);
}
// Wakes waiters on the empty and full conditions too, since their loops also stop on terminate.
// Without that, a thread waiting for a batch that will not come would sleep on.
void SetTerminate(bfClSrchQueue* q) {
  if (q->state != BF_QUEUE_END) q->state = BF_QUEUE_TERMINATE;
  pkBroadcastCondition(&q->terminateCond);
  pkBroadcastCondition(&q->emptyCond);
  pkBroadcastCondition(&q->fullCond);
}

// --- The disk store's search ------------------------------------------------

int InitDiskSearch(bfClSrchQueue* q) {
  int rc = tbOpen(q->txn, kDfClusters, &q->dfClusters);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kDfClusters);
    return BF_INTERNAL;
  }
  // No bounds on either side: the walk covers the whole cluster table and the hash picks out the
  // rows that matter.
  if (tbSearchBounds(q->dfClusters, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kDfClusters);
    return BF_INTERNAL;
  }
  return 0;
}

// Ends the scan of one pool. The scan only reads, so its transaction is aborted and not committed.
// The null check lets bfTerminateClSrchQueue call this whether or not a scan is open.
void EndDiskScan(bfClSrchQueue* q) {
  q->dfScanActive = 0;
  if (q->dfScanTxn != nullptr) tmAbort(q->dfScanTxn);
  q->dfScanTxn = nullptr;
  q->dfMigr = nullptr;
}

// A resumable two-level walk: the outer cursor finds a pool holding a chosen cluster, the inner
// one goes through that pool's bitfiles. The position lives in the queue, so the next call goes on
// after the bitfile returned last. A result of 0 means that bitfileId, ck1, ck2 and volId in the
// queue are filled.
int GetNextDiskBitfile(bfClSrchQueue* q) {
  for (;;) {
    if (q->dfScanActive != 0) {
      if (DfLockBfRoot(q->dfScanTxn, sLock) != 0) return BF_LOCK_REFUSED;
      ColumnVector row[5]{};
      int rc = tbFetchNext(q->dfMigr, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
      DfUnlockBfRootTracked(__FILE__, __LINE__, q->dfScanTxn);
      if (rc != 0) {
        EndDiskScan(q);
        if (rc != TB_NOT_FOUND) {
          OUT_DIAG("Error (%d) fetching row from migratable bitfiles table.~", rc);
          return BF_INTERNAL;
        }
        // The pool is finished; with dfScanActive now 0, the next pass moves the outer cursor on.
        continue;
      }
      int32_t ck1 = tbIntColumn(row[2], 0), ck2 = tbIntColumn(row[3], 0);
      if (bfIsCandidate(q, ck1, ck2) != 0) {
        q->bitfileId = Get64(row[4]);
        q->ck1 = ck1;
        q->ck2 = ck2;
        // A bitfile from the disk store is reported with volume 0, as no sequential volume goes
        // with it.
        q->volId = 0;
        return 0;
      }
      continue;
    }
    ColumnVector row[7]{};
    int rc = tbFetchNext(q->dfClusters, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) return kNoMore;
    if (rc != 0) {
      OUT_DIAG("Error (%d) fetching row from disk clusters table.~", rc);
      return BF_INTERNAL;
    }
    int32_t poolId = tbIntColumn(row[0], 0);
    int32_t ck1 = tbIntColumn(row[2], 0), ck2 = tbIntColumn(row[3], 0);
    // One pool can have several cluster rows. If two chosen clusters lie in pool 5, the first row
    // starts the scan and the second is skipped, because the scan already tests the pool's
    // bitfiles against the whole hash. This compares with the last pool only, so it counts on a
    // pool's rows coming one after another.
    if (poolId <= 0 || poolId == q->dfPoolId || !KeysInHash(q, ck1, ck2)) continue;
    q->dfPoolId = poolId;
    if (tmBegin(&q->dfScanTxn) != 0) {
      q->dfScanTxn = nullptr;
      OUT_DIAG("Error beginning transaction for searching migratable bitfiles table.~");
      return BF_INTERNAL;
    }
    rc = tbOpen(q->dfScanTxn, kDfMigrBitfiles, &q->dfMigr);
    if (rc != 0) {
      outMsgf(101, __FILE__, __LINE__, rc, kDfMigrBitfiles);
      EndDiskScan(q);
      return BF_INTERNAL;
    }
    ColumnVector low[2] = {tbInt32Column(poolId), tbInt32Column(0)};
    ColumnVector high[2] = {tbInt32Column(poolId), tbInt32Column(0)};
    if (tbSearchBounds(q->dfMigr, low, 2, 0, high, 2, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kDfMigrBitfiles);
      EndDiskScan(q);
      return BF_INTERNAL;
    }
    // Set last, after the transaction, table and bounds are ready, since the flag sends the next
    // pass straight to the fetch.
    q->dfScanActive = 1;
  }
}

// --- The sequential store's search ------------------------------------------

int InitArchivalSearch(bfClSrchQueue* q) {
  int rc = tbOpen(q->txn, kAfVolClusters, &q->afVolClusters);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kAfVolClusters);
    return BF_INTERNAL;
  }
  if (tbSearchBounds(q->afVolClusters, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, kAfVolClusters);
    return BF_INTERNAL;
  }
  return 0;
}

void EndArchivalScan(bfClSrchQueue* q) {
  q->afScanActive = 0;
  if (q->afScanTxn != nullptr) tmAbort(q->afScanTxn);
  q->afScanTxn = nullptr;
  q->afVolSegments = q->afBitfiles = nullptr;
}

// The same two-level walk as for the disk store, with volumes in place of pools. A segment row
// does not carry the cluster, so each one needs a second lookup in the bitfiles table before it
// can be judged.
int GetNextArchivalBitfile(bfClSrchQueue* q) {
  for (;;) {
    if (q->afScanActive != 0) {
      tmTxnDesc* t = q->afScanTxn;
      if (AfLockBfRoot(t, sLock) != 0) return BF_LOCK_REFUSED;
      ColumnVector row[7]{};
      int rc = tbFetchNext(q->afVolSegments, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
      AfUnlockBfRoot(t);
      if (rc != 0) {
        EndArchivalScan(q);
        if (rc != TB_NOT_FOUND) {
          OUT_DIAG("Error (%d) fetching row from volume segments table.~", rc);
          return BF_INTERNAL;
        }
        continue;
      }
      const int32_t volId = tbIntColumn(row[0], 0);
      const int32_t poolId = tbIntColumn(row[3], 0);
      const int32_t srvId = tbIntColumn(row[4], 0);
      const uint64_t bitfileId = Get64(row[5]);
      if (srvId != 0) continue;  // another server's bitfile
      // The root was released after the segment fetch and is taken again in the weaker intent
      // mode, with the share lock now on the single bitfile. A refused bitfile lock must give the
      // root back before returning.
      if (AfLockBfRoot(t, isLock) != 0) return BF_LOCK_REFUSED;
      if (AfLockBitfile(t, srvId, bitfileId, sLock) != 0) {
        AfUnlockBfRoot(t);
        return BF_LOCK_REFUSED;
      }
      ColumnVector b[9] = {tbInt32Column(srvId), I64(bitfileId), tbInt32Column(poolId)};
      rc = tbFetch(q->afBitfiles, b, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
      AfUnlockBitfile(t, srvId, bitfileId);
      AfUnlockBfRoot(t);
      // The root lock was let go between the two fetches, so the bitfile's row may be gone by now;
      // that is no error and the segment is passed over.
      if (rc == TB_NOT_FOUND) continue;
      if (rc != 0) {
        OUT_DIAG("Error %d fetching row for bitfile %d.%d.~", rc, static_cast<int>(Hi(bitfileId)),
                 static_cast<int>(Lo(bitfileId)));
        return BF_INTERNAL;
      }
      int32_t ck1 = tbIntColumn(b[3], 0), ck2 = tbIntColumn(b[4], 0);
      if (bfIsCandidate(q, ck1, ck2) != 0) {
        q->bitfileId = bitfileId;
        q->ck1 = ck1;
        q->ck2 = ck2;
        q->volId = volId;
        return 0;
      }
      continue;
    }
    ColumnVector row[6]{};
    int rc = tbFetchNext(q->afVolClusters, row, af::RowBuffer(), TB_ROW_BUFFER_SIZE);
    if (rc == TB_NOT_FOUND) return kNoMore;
    if (rc != 0) {
      OUT_DIAG("Error (%d) fetching row from volume clusters table.~", rc);
      return BF_INTERNAL;
    }
    const int32_t volId = tbIntColumn(row[0], 0);
    const int32_t ck1 = tbIntColumn(row[2], 0), ck2 = tbIntColumn(row[3], 0);
    // Rows with zero in the last column are skipped, as are further rows of the volume just
    // scanned, whose segments were already tested against the whole hash.
    if (Get64(row[5]) == 0 || volId == q->afVolId || !KeysInHash(q, ck1, ck2)) continue;
    q->afVolId = volId;
    if (tmBegin(&q->afScanTxn) != 0) {
      q->afScanTxn = nullptr;
      OUT_DIAG("Error beginning transaction for searching archival bitfile entry.~");
      return BF_INTERNAL;
    }
    rc = tbOpen(q->afScanTxn, kAfVolSegments, &q->afVolSegments);
    if (rc != 0) {
      outMsgf(101, __FILE__, __LINE__, rc, kAfVolSegments);
      EndArchivalScan(q);
      return BF_INTERNAL;
    }
    // Both ends of the range name the same volume, which keeps the segment walk to that volume.
    ColumnVector low[1] = {tbInt32Column(volId)};
    ColumnVector high[1] = {tbInt32Column(volId)};
    if (tbSearchBounds(q->afVolSegments, low, 1, 0, high, 1, 0) != 0) {
      outMsgf(105, __FILE__, __LINE__, kAfVolSegments);
      EndArchivalScan(q);
      return BF_INTERNAL;
    }
    rc = tbOpen(q->afScanTxn, kAfBitfiles, &q->afBitfiles);
    if (rc != 0) {
      outMsgf(101, __FILE__, __LINE__, rc, kAfBitfiles);
      EndArchivalScan(q);
      return BF_INTERNAL;
    }
    q->afScanActive = 1;
  }
}

// --- The search thread -------------------------------------------------------

int BfSearchThread(void* argument) {
  auto* q = static_cast<bfClSrchQueue*>(argument);
  bool ranOut = false;
  for (;;) {
    int state = bfSearchQueueStatus(q);
    // A new queue stays idle until someone signals it empty, which leaves time to insert the
    // cluster keys after the thread has started.
    if (state == BF_QUEUE_NEW) {
      bfWaitQueueEmpty(q);
      continue;
    }
    if (state == BF_QUEUE_FULL) {
      SRCH_TRACE("Queue full - waiting for dequeue or terminate (QueueStatus %d)\n", state);
      bfWaitQueueEmpty(q);
      // The batch just drained was the last one, so the consumer is told to stop waiting for more.
      if (ranOut) bfSignalQueueTerminate(q);
      continue;
    }
    if (state == BF_QUEUE_TERMINATE || state == BF_QUEUE_END) {
      SRCH_TRACE("Export queue terminating. (QueueStatus %d)\n", state);
      break;
    }
    SRCH_TRACE("Queue empty -  searching for next set (QueueStatus %d)\n", state);
    bool found = false;
    if (q->diskSearch != 0) {
      int rc = GetNextDiskBitfile(q);
      if (rc == 0) {
        found = true;
      } else if (rc == kNoMore) {
        // The disk store is done for good; found is still false, so the same pass goes on with the
        // sequential store.
        q->diskSearch = 0;
      } else {
        OUT_DIAG("Error %d from get next migrated bitfile object.~", rc);
        bfSignalQueueTerminate(q);
        continue;
      }
    }
    if (!found) {
      int rc = GetNextArchivalBitfile(q);
      if (rc == kNoMore) {
        // The count is tested and the state set under one hold of the mutex, so a dequeue cannot
        // slip in between. Leftover elements are announced as a full queue although they number
        // fewer than kBatch; otherwise the consumer would go on waiting for them.
        pkAcquireMutex(&q->mutex);
        if (q->count > 0) {
          SetFull(q);
          ranOut = true;
        } else {
          SetTerminate(q);
        }
        pkReleaseMutex(&q->mutex);
        continue;
      }
      if (rc != 0) {
        OUT_DIAG("Error %d from get next volume bitfile object.~", rc);
        bfSignalQueueTerminate(q);
        continue;
      }
    }
    auto* e = static_cast<bfSearchElement*>(PK_ALLOC(sizeof(bfSearchElement)));
    if (e == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "bfQueueElement", static_cast<int>(sizeof(bfSearchElement)));
      // Without memory the thread goes straight to the end signal, which also releases waiters on
      // the empty and full conditions.
      break;
    }
    std::memset(e, 0, sizeof *e);
    e->bitfileIdHigh = Hi(q->bitfileId);
    e->bitfileIdLow = Lo(q->bitfileId);
    e->ck1 = q->ck1;
    e->ck2 = q->ck2;
    e->volId = q->volId;
    bfQueueElement(q, e);
  }
  bfSignalQueueEnd(q);
  return 0;
}

}  // namespace

// Builds the queue and opens both cluster tables under one transaction that lives as long as the
// queue. Returns null on failure, with whatever was built already released. The caller then
// inserts keys, starts the thread and signals the queue empty.
bfClSrchQueue* bfInitClSrchQueue(int criteria) {
  auto* q = static_cast<bfClSrchQueue*>(PK_ALLOC(sizeof(bfClSrchQueue)));
  if (q == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Bitfile Cluster Search Queue Descriptor", static_cast<int>(sizeof(bfClSrchQueue)));
    return nullptr;
  }
  // The zeros matter: null pointers and thread number 0 let bfTerminateClSrchQueue clean up a
  // half-built queue, and pool and volume 0 mean that none has been scanned yet.
  std::memset(static_cast<void*>(q), 0, sizeof *q);
  pkCreateMutex(&q->mutex);
  pkCreateCondition(&q->emptyCond);
  pkCreateCondition(&q->fullCond);
  pkCreateCondition(&q->terminateCond);
  pkCreateCondition(&q->endCond);
  q->criteria = criteria;
  q->diskSearch = 1;
  q->state = BF_QUEUE_NEW;
  SRCH_TRACE("Bitfile cluster search descriptor allocated at %x for %d bytes.\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(q)), static_cast<int>(sizeof(bfClSrchQueue)));
  if (tmBegin(&q->txn) != 0) {
    q->txn = nullptr;
    OUT_DIAG("Error beginning bitfile queue transaction.~");
    bfTerminateClSrchQueue(q);
    return nullptr;
  }
  int rc = InitArchivalSearch(q);
  if (rc != 0) {
    OUT_DIAG("Error (%d) initializing archival search.~", rc);
    bfTerminateClSrchQueue(q);
    return nullptr;
  }
  rc = InitDiskSearch(q);
  if (rc != 0) {
    OUT_DIAG("Error (%d) initializing disk search.~", rc);
    bfTerminateClSrchQueue(q);
    return nullptr;
  }
  return q;
}

// Adds a key to the table, which is created on the first insert. Lookups use the absolute value of
// ck2, so a key inserted with a negative ck2 is not found. Duplicates are not looked for; the
// newest entry becomes the head and is met first.
int bfHashInsert(int32_t ck1, int32_t ck2, bfClSrchQueue* q) {
  if (q == nullptr) return BF_INTERNAL;
  pkAcquireMutex(&q->mutex);
  if (q->hash == nullptr) {
    size_t bytes = sizeof(bfClusterKey*) * kBuckets;
    q->hash = static_cast<bfClusterKey**>(PK_ALLOC(bytes));
    if (q->hash == nullptr) {
      pkReleaseMutex(&q->mutex);
      outMsgf(132, __FILE__, __LINE__, "Cluster search key hash table", static_cast<int>(bytes));
      return BF_NO_MEMORY;
    }
    std::memset(q->hash, 0, bytes);
  }
  auto* e = static_cast<bfClusterKey*>(PK_ALLOC(sizeof(bfClusterKey)));
  if (e == nullptr) {
    pkReleaseMutex(&q->mutex);
    outMsgf(132, __FILE__, __LINE__, "Bitfile Cluster Key Structure", static_cast<int>(sizeof(bfClusterKey)));
    return BF_NO_MEMORY;
  }
  e->ck1 = ck1;
  e->ck2 = ck2;
  bfClusterKey*& head = q->hash[Bucket(ck1)];
  if (head == nullptr) {
    // A lone element points to itself both ways, which keeps the list circular from the start.
    e->next = e->prev = e;
  } else {
    e->next = head;
    e->prev = head->prev;
    head->prev->next = e;
    head->prev = e;
  }
  head = e;
  pkReleaseMutex(&q->mutex);
  return 0;
}

// The lookup ignores the sign of ck2, and the criteria then judge it. With key (9, 4) inserted, a
// bitfile with (9, -4) passes under criteria 1, 4 and 6 and fails under 2, 3 and 5.
int bfIsCandidate(bfClSrchQueue* q, int32_t ck1, int32_t ck2) {
  bfClusterKey* e = HashFind(q, ck1, Abs(ck2));
  if (e == nullptr) return 0;
  switch (q->criteria) {
    case 1:
    case 6: return 1;
    case 2: return ck2 == 0 ? 1 : 0;
    case 3: return ck2 == e->ck2 ? 1 : 0;
    case 4: return ck2 == -e->ck2 ? 1 : 0;
    case 5: return ck2 > 0 ? 1 : 0;
    default: OUT_DIAG("Error determining candidate - criteria %d.~", q->criteria); return 0;
  }
}

int bfStartSearchQueue(bfClSrchQueue* q) {
  int number = 0;
  if (q == nullptr || pkBeginNamedThread(BfSearchThread, q, nullptr, &number, "BfSearchThread") != 0) {
    OUT_DIAG("Error starting bitfile cluster search thread.~");
    return BF_INTERNAL;
  }
  // A nonzero number tells bfTerminateClSrchQueue that there is a thread to join.
  q->threadNumber = number;
  return 0;
}

void bfQueueElement(bfClSrchQueue* q, bfSearchElement* e) {
  pkAcquireMutex(&q->mutex);
  e->next = nullptr;
  if (q->head == nullptr) {
    q->head = e;
  } else {
    q->tail->next = e;
  }
  q->tail = e;
  // Reaching the batch size changes the state but refuses nothing: the producer has to check the
  // state before it searches on.
  if (++q->count >= kBatch) SetFull(q);
  pkReleaseMutex(&q->mutex);
}

// Takes the oldest element, or returns null if there is none. The queue keeps no reference to it,
// so freeing it no longer falls to bfTerminateClSrchQueue.
bfSearchElement* bfDequeueElement(bfClSrchQueue* q) {
  pkAcquireMutex(&q->mutex);
  bfSearchElement* e = q->head;
  if (e == nullptr) {
    pkReleaseMutex(&q->mutex);
    SRCH_TRACE("Error dequeueing element.\n");
    return nullptr;
  }
  q->head = e->next;
  if (q->head == nullptr) q->tail = nullptr;
  e->next = nullptr;
  // The producer is woken when the last element leaves and not before, so a batch is drained
  // completely before the next is built.
  if (--q->count == 0) SetEmpty(q);
  pkReleaseMutex(&q->mutex);
  return e;
}

void bfSignalQueueEmpty(bfClSrchQueue* q) {
  pkAcquireMutex(&q->mutex);
  SetEmpty(q);
  pkReleaseMutex(&q->mutex);
}

void bfSignalQueueFull(bfClSrchQueue* q) {
  pkAcquireMutex(&q->mutex);
  SetFull(q);
  pkReleaseMutex(&q->mutex);
}

void bfSignalQueueTerminate(bfClSrchQueue* q) {
  pkAcquireMutex(&q->mutex);
  SetTerminate(q);
  pkReleaseMutex(&q->mutex);
}

void bfSignalQueueEnd(bfClSrchQueue* q) {
  pkAcquireMutex(&q->mutex);
  // Set without a condition, unlike the other state changes: end replaces even terminate, and
  // nothing here leads out of it.
  q->state = BF_QUEUE_END;
  pkBroadcastCondition(&q->endCond);
  pkBroadcastCondition(&q->emptyCond);
  pkBroadcastCondition(&q->fullCond);
  pkReleaseMutex(&q->mutex);
}

// Also returns on terminate or end, so the caller has to check the state or the dequeue result
// before counting on a batch. The loop rechecks the state after each wakeup.
void bfWaitQueueFull(bfClSrchQueue* q) {
  pkAcquireMutex(&q->mutex);
  while (q->state != BF_QUEUE_FULL && q->state != BF_QUEUE_TERMINATE && q->state != BF_QUEUE_END)
    pkWaitCondition(&q->fullCond, &q->mutex);
  pkReleaseMutex(&q->mutex);
}

void bfWaitQueueEmpty(bfClSrchQueue* q) {
  pkAcquireMutex(&q->mutex);
  while (q->state != BF_QUEUE_EMPTY && q->state != BF_QUEUE_TERMINATE && q->state != BF_QUEUE_END)
    pkWaitCondition(&q->emptyCond, &q->mutex);
  pkReleaseMutex(&q->mutex);
}

void bfWaitQueueEnd(bfClSrchQueue* q) {
  pkAcquireMutex(&q->mutex);
  while (q->state != BF_QUEUE_END) pkWaitCondition(&q->endCond, &q->mutex);
  pkReleaseMutex(&q->mutex);
}

// A snapshot: the state may change as soon as the mutex is released.
int bfSearchQueueStatus(bfClSrchQueue* q) {
  pkAcquireMutex(&q->mutex);
  int state = q->state;
  pkReleaseMutex(&q->mutex);
  return state;
}

// Frees the queue and what it still owns; a null queue is accepted. It does not signal the thread
// itself, so a running search must be told to terminate first, or the join would wait on a thread
// that is waiting for the consumer.
int bfTerminateClSrchQueue(bfClSrchQueue* q) {
  if (q == nullptr) return 0;
  // The search thread has signalled its end; it is joined before what it
  // used goes.
  if (q->threadNumber > 0) pkJoinThread(q->threadNumber);
  q->threadNumber = 0;
  pkAcquireMutex(&q->mutex);
  // The scans go before the transaction that holds the cluster tables, and elements nobody
  // dequeued are freed after that.
  EndDiskScan(q);
  EndArchivalScan(q);
  if (q->txn != nullptr) tmAbort(q->txn);
  q->txn = nullptr;
  while (q->head != nullptr) {
    bfSearchElement* e = q->head;
    q->head = e->next;
    PK_FREE(e);
  }
  q->tail = nullptr;
  q->count = 0;
  HashDeleteAll(q);
  pkReleaseMutex(&q->mutex);
  pkDestroyCondition(&q->emptyCond);
  pkDestroyCondition(&q->fullCond);
  pkDestroyCondition(&q->terminateCond);
  pkDestroyCondition(&q->endCond);
  pkDestroyMutex(&q->mutex);
  PK_FREE(q);
  return 0;
}
