// Table pre-fetch: the request queue of the table layer (anchor slot 23),
// the producer call TbPrefetch, the thread TbPrefetchThread that walks the
// level-1 nodes ahead of a scan and hands their children to the buffer
// pool's pre-fetcher in batches of 32, and TbKillPrefetch for a table being
// destroyed. Pre-fetch is advisory: every failure drops the request. See
// database/README.md ("Table pre-fetch").
#include <cstring>

#include "database/buf.h"
#include "database/tbtree.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"

// One per root page ever queued, linked into a circular doubly linked list per hash bucket.
// TbKillPrefetch only resets its count, so the entry stays in the table afterwards.
struct TbPrefetchRoot {
  TbPrefetchRoot* next;
  TbPrefetchRoot* prev;
  uint32_t homeAddr;
  // Requests of this root still in the queue; read and changed only under the anchor mutex. It
  // drops when the thread takes a request off, before the walk starts.
  int32_t queued;
};

namespace {

constexpr int kBuckets = 257;
constexpr int kMaxKey = 1996;
constexpr int kInlineSort = 10;
constexpr int kBatch = 32;

// The key and any sort order are copied in, so the caller's buffers may go away once TbPrefetch
// returns.
struct TbPrefetchRequest {
  uint32_t root;
  unsigned char key[kMaxKey];
  int32_t keyLength;
  uint32_t pageHint;
  int32_t pageCount;
  int32_t direction;
  // When this points at sortInline it refers into the request itself, so a request must not be
  // copied by plain assignment.
  int* sortOrder;  // sortInline, a block of its own, or null
  int sortInline[kInlineSort];
  TbPrefetchRequest* next;
};

// The mutex guards the queue, both flags and the hash table. A null anchor means pre-fetch is off,
// which the public entry points test first.
struct TbPrefetchAnchor {
  MutexHandle mutex;
  TbPrefetchRequest* head;
  TbPrefetchRequest* tail;
  // Wake-up flag, separate from the queue: it can still be 1 after TbKillPrefetch has emptied the
  // list, in which case the thread wakes, finds nothing and clears it.
  int32_t work;
  ConditionHandle workCondition;
  // Stays 1 while the thread walks a request or still holds pages in its batch.
  int32_t busy;
  ConditionHandle idleCondition;
  TbPrefetchRoot** hash;
};

TbPrefetchAnchor* Anchor() { return static_cast<TbPrefetchAnchor*>(pkGetAnchor(ANCHOR_TABLE)); }

bool NoPrefetch() {
  const ServerOptions* options = optServerOptions();
  return options != nullptr && options->noBufPrefetch != 0;
}

void FreeRequest(TbPrefetchRequest* r) {
  if (r->sortOrder != nullptr && r->sortOrder != r->sortInline) PK_FREE(r->sortOrder);
  PK_FREE(r);
}

void HandOver(uint32_t* batch, int* count) {
  if (*count == 0) return;
  if (TR_ENABLED(TR_TBPREFETCH)) {
    TrPrintf(__FILE__, __LINE__, "TBPREFETCH asking for the following pages:\n");
    for (int i = 0; i < *count; ++i) TrPrintf(__FILE__, __LINE__, "Page %d\n", static_cast<int>(batch[i]));
  }
  bufRequestPreFetch(*count, batch);
  *count = 0;
}

// Duplicates are dropped only within the current batch. Because a full batch is handed over at
// once and the count reset, there is always room for one more page on entry.
void AddToBatch(uint32_t page, uint32_t* batch, int* count) {
  for (int i = 0; i < *count; ++i)
    if (batch[i] == page) return;
  batch[(*count)++] = page;
  if (*count == kBatch) HandOver(batch, count);
}

// The walk of one request along the level-1 nodes (no mutex held).
void Walk(TbPrefetchRequest* r, uint32_t* batch, int* count) {
  uint32_t page = 0;
  void* node = nullptr;
  int i = 0;
  // On return the level-1 node is latched shared and i is the position in it; every later exit
  // must release the latch on the current page.
  TbGetParent(r->root, r->key, r->keyLength, r->sortOrder, BUF_LATCH_SHARED, r->pageHint, &page, &node, &i);
  if (node == nullptr) return;  // the root is a leaf
  if (r->direction != 0 && r->direction != 1) {
    OUT_DIAG("Invalid request direction indicator In table prefetcher.~");
    bufUnlatch(page, 0);
    return;
  }
  bool done = false;
  for (int k = 0; k < r->pageCount && !done; ++k) {
    const bool right = r->direction == 0;
    // Stepping before the first use skips the child at the starting position. With 100 records, i
    // = 98, direction 0 and pageCount 3, the walk asks for child 99, then children 0 and 1 of the
    // right sibling.
    i += right ? 1 : -1;
    // A loop rather than a single test, because a sibling without records leaves i out of range
    // again and the walk must go on to the next one.
    while ((right ? i >= TbNodeNumRecs(node) : i < 0) && !done) {
      int32_t sib = right ? TbNodeRightSib(node) : TbNodeLeftSib(node);
      if (sib == LVM_NULL_PAGE_ADDR) {
        done = true;
      } else {
        // The old node is released before the sibling is latched, so the walk holds one node latch
        // at a time; the sibling address was read beforehand.
        bufUnlatch(page, 0);
        page = static_cast<uint32_t>(sib);
        // A sibling that failed its read check ends the request.
        node = TbLatchNode(page, BUF_LATCH_SHARED);
        if (node == nullptr) return;
        i = right ? 0 : TbNodeNumRecs(node) - 1;
      }
    }
    if (done) break;
    // The loop above checks only the end in the direction of travel; this catches an index beyond
    // the opposite end. The step still uses up one of pageCount.
    if (i < 0 || i >= TbNodeNumRecs(node)) {
      OUT_DIAG(">>>>> Please Get the following information to development~");
      OUT_DIAG(">>>>> The server will continue to run successfully~");
      OUT_DIAG("Invalid page index~");
      OUT_DIAG("Page %d, index %d numrecs %d~", static_cast<int>(page), i, TbNodeNumRecs(node));
      continue;
    }
    AddToBatch(static_cast<uint32_t>(TbNodeChild(node, i)), batch, count);
  }
  bufUnlatch(page, 0);
}

int TbPrefetchThread(void*) {
  TbPrefetchAnchor* a = Anchor();
  if (a == nullptr) return -1;
  uint32_t batch[kBatch];
  int count = 0;
  pkAcquireMutex(&a->mutex);
  for (;;) {
    a->busy = 0;
    pkBroadcastCondition(&a->idleCondition);
    while (a->work == 0) pkWaitCondition(&a->workCondition, &a->mutex);
    a->busy = 1;
    TRACE(TR_TBPREFETCH, "Table pre-fetcher awake\n");
    count = 0;
    while (a->head != nullptr) {
      TbPrefetchRequest* r = a->head;
      a->head = r->next;
      if (a->head == nullptr) a->tail = nullptr;
      // Looked up while the mutex is still held, since the hash table is shared with the
      // producers.
      TbPrefetchRoot* e = HashFindPrefetch(r->root);
      if (e != nullptr && e->queued > 0) e->queued -= 1;
      pkReleaseMutex(&a->mutex);
      Walk(r, batch, &count);
      FreeRequest(r);
      pkAcquireMutex(&a->mutex);
      // Idle is announced between requests only when the batch is empty. Otherwise TbKillPrefetch
      // could go ahead while pages of its table were still waiting to be handed over. The yield
      // with the mutex free gives waiters a chance to run.
      if (count == 0) {
        a->busy = 0;
        pkBroadcastCondition(&a->idleCondition);
        pkReleaseMutex(&a->mutex);
        pkYieldThread();
        pkAcquireMutex(&a->mutex);
        a->busy = 1;
      }
    }
    // Leftover pages from several requests go out together: three walks of 20 distinct pages give
    // one batch of 32 and, here, one of 28. The mutex stays held until work is cleared, so no
    // request can slip in between and lose its wake-up.
    HandOver(batch, &count);
    a->work = 0;
    TRACE(TR_TBPREFETCH, "Table pre-fetcher going back to sleep\n");
  }
}

}  // namespace

// The caller must hold the anchor mutex and have checked that the anchor exists. Returns null for
// an unknown root.
TbPrefetchRoot* HashFindPrefetch(uint32_t rootPage) {
  TbPrefetchAnchor* a = Anchor();
  TbPrefetchRoot* head = a->hash[rootPage % kBuckets];
  for (TbPrefetchRoot* e = head; e != nullptr;) {
    if (e->homeAddr == rootPage) return e;
    e = e->next;
    // The list is circular, so coming back to the head, not a null link, ends the search.
    if (e == head) break;
  }
  return nullptr;
}

// Links the caller's entry itself, without a copy, in front of the bucket's head and makes it the
// new head. A second entry for the same root aborts, as the count would be split.
void HashInsertPrefetch(TbPrefetchRoot* entry) {
  if (HashFindPrefetch(entry->homeAddr) != nullptr)
    pkLogicAbort("HashFindPrefetch( objP->homeAddr ) == NULL", __FILE__, __LINE__, "TBUTIL015");
  TbPrefetchRoot*& head = Anchor()->hash[entry->homeAddr % kBuckets];
  if (head == nullptr) {
    entry->next = entry->prev = entry;
  } else {
    entry->next = head;
    entry->prev = head->prev;
    head->prev->next = entry;
    head->prev = entry;
  }
  head = entry;
}

int TbInit() {
  // Returning success without an anchor is how the switched-off state reaches the other functions.
  if (NoPrefetch()) return 0;
  if (Anchor() != nullptr) return 0;  // built by an earlier start in this process
  auto* a = static_cast<TbPrefetchAnchor*>(PK_ALLOC(sizeof(TbPrefetchAnchor)));
  if (a == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "TbPrefetchAnchor", static_cast<int>(sizeof(TbPrefetchAnchor)));
    return -1;
  }
  std::memset(a, 0, sizeof(*a));
  pkCreateMutex(&a->mutex);
  pkCreateCondition(&a->workCondition);
  pkCreateCondition(&a->idleCondition);
  a->hash = static_cast<TbPrefetchRoot**>(PK_ALLOC(kBuckets * sizeof(TbPrefetchRoot*)));
  if (a->hash == nullptr) {
    OUT_DIAG("Insufficient memory to build prefetch hash table.~");
    PK_FREE(a);
    return -1;
  }
  for (int i = 0; i < kBuckets; ++i) a->hash[i] = nullptr;
  // Must come before the thread starts, because the thread reads the anchor first and exits if it
  // is null.
  pkSetAnchor(ANCHOR_TABLE, a);
  int thread = 0;
  if (pkBeginNamedThread(TbPrefetchThread, nullptr, nullptr, &thread, "TbPrefetchThread") != 0) {
    OUT_DIAG("Cannot start table prefetch thread - insufficient memory.~");
    pkSetAnchor(ANCHOR_TABLE, nullptr);
    PK_FREE(a->hash);
    PK_FREE(a);
    return -1;
  }
  pkDetachThread(thread);
  return 0;
}

void TbPrefetch(uint32_t rootPage, const unsigned char* key, int keyLength, uint32_t pageHint, int pageCount,
                int direction, int sortCount, const int* sortOrder) {
  TbPrefetchAnchor* a = Anchor();
  if (a == nullptr || NoPrefetch() || pageHint == rootPage) return;
  // The root is latched just long enough to read its level, and released before the mutex is
  // taken.
  void* root = TbLatchNode(rootPage, BUF_LATCH_SHARED);
  if (root == nullptr) return;
  int level = TbNodeLevel(root);
  bufUnlatch(rootPage, 0);
  if (level <= 2) return;
  // The allowance grows with tree height: at level 3 it is 10 << 3 = 80, so a request is dropped
  // once the count exceeds 80.
  int64_t limit = static_cast<int64_t>(10) << level;
  if (keyLength < 0 || keyLength > kMaxKey) {
    OUT_DIAG("Invalid key length in table prefetch: root %d, key length: %d.~", static_cast<int>(rootPage), keyLength);
    return;
  }
  pkAcquireMutex(&a->mutex);
  TbPrefetchRoot* e = HashFindPrefetch(rootPage);
  if (e == nullptr) {
    e = static_cast<TbPrefetchRoot*>(PK_ALLOC(sizeof(TbPrefetchRoot)));
    if (e == nullptr) {
      pkReleaseMutex(&a->mutex);
      return;
    }
    e->homeAddr = rootPage;
    e->queued = 0;
    HashInsertPrefetch(e);
  }
  bool full = e->queued > limit;
  pkReleaseMutex(&a->mutex);
  if (full) return;
  auto* r = static_cast<TbPrefetchRequest*>(PK_ALLOC(sizeof(TbPrefetchRequest)));
  if (r == nullptr) return;
  // Zeroing also leaves next and sortOrder null, which the queue's end and FreeRequest rely on.
  std::memset(r, 0, sizeof(*r));
  r->root = rootPage;
  if (keyLength > 0) std::memcpy(r->key, key, static_cast<size_t>(keyLength));
  r->keyLength = keyLength;
  r->pageHint = pageHint;
  r->pageCount = pageCount;
  r->direction = direction;
  if (sortOrder != nullptr && sortCount > 0) {
    if (sortCount <= kInlineSort) {
      r->sortOrder = r->sortInline;
    } else {
      r->sortOrder = static_cast<int*>(PK_ALLOC(static_cast<size_t>(sortCount) * sizeof(int)));
      if (r->sortOrder == nullptr) {
        PK_FREE(r);
        return;
      }
    }
    std::memcpy(r->sortOrder, sortOrder, static_cast<size_t>(sortCount) * sizeof(int));
  }
  pkAcquireMutex(&a->mutex);
  if (a->tail == nullptr)
    a->head = r;
  else
    a->tail->next = r;
  a->tail = r;
  // Looked up again because the mutex was released while the request was being built.
  TbPrefetchRoot* entry = HashFindPrefetch(rootPage);
  if (entry != nullptr) entry->queued += 1;
  a->work = 1;
  pkSignalCondition(&a->workCondition);
  pkReleaseMutex(&a->mutex);
}

void TbKillPrefetch(uint32_t rootPage) {
  TRACE(TR_TBPREFETCH, "Attempting to kill Table pre-fetch for root %d\n", static_cast<int>(rootPage));
  TbPrefetchAnchor* a = Anchor();
  if (a == nullptr) {
    // Pre-fetch is not running: only the pool's latch order is kept.
    bufLatch(0, BUF_LATCH_EXCLUSIVE);
    bufUnlatch(0, 0);
    return;
  }
  pkAcquireMutex(&a->mutex);
  // The thread may be walking a request it took off the queue: wait for it
  // even when the queue is empty, so that no destroyed tree is walked.
  while (a->busy != 0) pkWaitCondition(&a->idleCondition, &a->mutex);
  TbPrefetchRequest* prev = nullptr;
  for (TbPrefetchRequest* r = a->head; r != nullptr;) {
    TbPrefetchRequest* next = r->next;
    if (r->root == rootPage) {
      TRACE(TR_TBPREFETCH, "Killing Table pre-fetch for root %d\n", static_cast<int>(rootPage));
      if (prev == nullptr)
        a->head = next;
      else
        prev->next = next;
      // Removing the last request moves the tail back to its predecessor, or to null when the
      // queue becomes empty, which TbPrefetch tests when appending.
      if (a->tail == r) a->tail = prev;
      FreeRequest(r);
    } else {
      prev = r;
    }
    r = next;
  }
  TbPrefetchRoot* e = HashFindPrefetch(rootPage);
  if (e != nullptr) e->queued = 0;
  pkReleaseMutex(&a->mutex);
}

// Counts by walking the queue, not from the root's counter, so a request the thread is already
// walking is not included.
int TbPrefetchQueued(uint32_t rootPage) {
  TbPrefetchAnchor* a = Anchor();
  if (a == nullptr) return 0;
  pkAcquireMutex(&a->mutex);
  int n = 0;
  for (TbPrefetchRequest* r = a->head; r != nullptr; r = r->next)
    if (r->root == rootPage) ++n;
  pkReleaseMutex(&a->mutex);
  return n;
}

// Both conditions are needed: a request just queued leaves busy at 0 until the thread wakes, and a
// request being walked is no longer in the queue.
void TbPrefetchWaitIdle() {
  TbPrefetchAnchor* a = Anchor();
  if (a == nullptr) return;
  pkAcquireMutex(&a->mutex);
  while (a->busy != 0 || a->head != nullptr) pkWaitCondition(&a->idleCondition, &a->mutex);
  pkReleaseMutex(&a->mutex);
}
