// The buffer pool's core: the page header fields, the pool's start-up, the
// page hash, the clean, empty and waiting lists, the dirty page table, and
// the page latches through which the engine reads and changes pages. The
// writer and pre-fetcher threads, the restart operations and the flushes
// are in buf_writer.cpp; see database/README.md, "Buffer pool".
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "database/buf_int.h"
#include "database/hash_chain_int.h"
#include "database/lvm.h"
#include "database/lvm_io.h"
#include "kernel/pk.h"
#include "kernel/out.h"
#include "kernel/tr.h"

namespace {

// A descriptor carries this address while it holds no page. Lookup still compares addresses only
// within a hash ring, so an unhashed descriptor with this value is not found.
constexpr uint32_t kNoPage = 0xFFFFFFFFu;

BufVars* g_bufv = nullptr;

// Reads the type byte straight from the frame, so the caller must pass a real frame. With the
// table below, types 1 and 10 are hot. The range test comes first because a type such as 200 would
// index past the 17 entries.
bool IsHot(const unsigned char* frame) {
  int type = frame[DB_PAGE_PAGETYPE_OFFSET];
  return type <= 16 && bufTemperatureTable[type] != 0;
}

// Leaves the latch and the two conditions alone: NewDesc creates them once per descriptor and they
// live on through each reuse. The links are cleared without touching neighbours, so the descriptor
// must already be out of its hash ring and list.
void ResetDesc(BufDesc* d) {
  d->hashNext = d->hashPrev = nullptr;
  d->listNext = d->listPrev = nullptr;
  d->pageAddr = kNoPage;
  d->buffer = nullptr;
  d->list = BUF_NOLIST;
  d->dpIndex = -1;
  d->ckptId = 0;
  d->recLsn = Lsn{0, 0};
  d->working = 0;
  d->ioWaiters = 0;
  d->temp = d->valid = d->dirty = d->tempDirty = 0;
  d->inDirtyPages = d->inRecDirtyPages = 0;
  d->checkBit = 0;
  d->latchCount = 0;
  d->xLatched = 0;
  d->freeNext = nullptr;
}

// Frees neither the frame nor any links, so the caller deals with both first.
void DestroyDesc(BufDesc* d) {
  DestroyLatch(&d->latch);
  pkDestroyCondition(&d->ioDone);
  pkDestroyCondition(&d->frameReady);
  PK_FREE(d);
}

// A descriptor that gave up its frame: it stays in the hash, frameless and
// not valid, while restart keeps it in the recovery dirty pages set; else it
// leaves the hash and is recycled.
void DropFrameless(BufVars* bv, BufDesc* d) {
  d->valid = 0;
  // The dirty page table still points at this descriptor, and its recLsn is needed until restart
  // is done with the page. Freeing it here would leave a dangling slot.
  if (d->inRecDirtyPages) return;
  buf::HashRemove(bv, d);
  buf::FreeDesc(bv, d);
}

// Frees everything bufInit made so far (it failed).
void FreePool(BufVars* bv) {
  // Reaches only descriptors on list 0 and on the free list. Descriptors in the page hash must be
  // gone before the call, which holds during a failed start and which ReleaseForTest arranges
  // itself.
  while (bv->lists[BUF_EMPTY_LIST] != nullptr) {
    BufDesc* d = bv->lists[BUF_EMPTY_LIST];
    buf::ListRemove(bv, d);
    pkFreePage(d->buffer);
    DestroyDesc(d);
  }
  for (BufDesc* d = bv->freeDescs; d != nullptr;) {
    // The link is read before the descriptor is destroyed, since it lives inside the freed memory.
    BufDesc* next = d->freeNext;
    DestroyDesc(d);
    d = next;
  }
  // The batch frames may be only partly allocated. The zeroed BufVars leaves the others null,
  // which is how they are told apart here.
  for (auto& e : bv->writeBatch)
    if (e.entry.buffer != nullptr) pkFreePage(e.entry.buffer);
  for (auto& e : bv->preFetchBatch)
    if (e.buffer != nullptr) pkFreePage(e.buffer);
  PK_FREE(bv->hashTable);
  PK_FREE(bv->dpTable);
  pkDestroyCondition(&bv->writerCondition);
  pkDestroyCondition(&bv->xLatchCondition);
  pkDestroyCondition(&bv->fullFlushCondition);
  pkDestroyCondition(&bv->selectingCondition);
  pkDestroyCondition(&bv->preFetchCondition);
  pkDestroyCondition(&bv->threadsCondition);
  DestroyXLatch(&bv->fullFlushLatch);
  pkDestroyMutex(&bv->mutex);
  PK_FREE(bv);
}

}  // namespace

// Indexed by page type: only space map pages (1) and B-tree roots (10) are hot. Recycle puts their
// frames on the hot list, which Scavenge takes from only when the cold list is empty.
const int bufTemperatureTable[17] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};

// ---------------------------------------------------------------------------
// Page header fields
// ---------------------------------------------------------------------------

Lsn DbPageGetPageLsn(const void* page) {
  const auto* p = static_cast<const unsigned char*>(page);
  return Lsn{buf::GetLe32(p + DB_PAGE_LSN_OFFSET), buf::GetLe32(p + DB_PAGE_LSN_OFFSET + 4)};
}
void DbPageSetPageLsn(void* page, Lsn lsn) {
  auto* p = static_cast<unsigned char*>(page);
  buf::PutLe32(p + DB_PAGE_LSN_OFFSET, lsn.lo);
  buf::PutLe32(p + DB_PAGE_LSN_OFFSET + 4, lsn.hi);
}
int DbPageGetObjType(const void* page) { return static_cast<const unsigned char*>(page)[DB_PAGE_OBJTYPE_OFFSET]; }
void DbPageSetObjType(void* page, int objType) {
  static_cast<unsigned char*>(page)[DB_PAGE_OBJTYPE_OFFSET] = static_cast<unsigned char>(objType);
}
int DbPageGetPageType(const void* page) { return static_cast<const unsigned char*>(page)[DB_PAGE_PAGETYPE_OFFSET]; }
void DbPageSetPageType(void* page, int pageType) {
  static_cast<unsigned char*>(page)[DB_PAGE_PAGETYPE_OFFSET] = static_cast<unsigned char>(pageType);
}
void DbPageGetObjName(const void* page, char name[DB_PAGE_OBJNAME_SIZE]) {
  const auto* p = static_cast<const unsigned char*>(page) + DB_PAGE_OBJNAME_OFFSET;
  int i = 0;
  // Stops at the field's 29th byte at the latest, which leaves room for the zero even when all 30
  // bytes of the page's field are in use.
  for (; i < DB_PAGE_OBJNAME_SIZE - 1 && p[i] != 0; ++i) name[i] = static_cast<char>(p[i]);
  name[i] = '\0';
}
void DbPageSetObjName(void* page, const char* name) {
  auto* p = static_cast<unsigned char*>(page) + DB_PAGE_OBJNAME_OFFSET;
  // Clearing first leaves no tail of a longer earlier name behind, and it supplies the closing
  // zero. A null name therefore gives an all-zero field.
  std::memset(p, 0, DB_PAGE_OBJNAME_SIZE);
  for (int i = 0; name != nullptr && i < DB_PAGE_OBJNAME_SIZE - 1 && name[i] != '\0'; ++i)
    p[i] = static_cast<unsigned char>(name[i]);
}

// ---------------------------------------------------------------------------
// Shared internals
// ---------------------------------------------------------------------------

BufVars* buf::Anchor() { return g_bufv; }

uint32_t buf::HashSize(uint32_t frames) {
  // The result is truncated. For 10000 frames it is 3666, so the minimum of 4099 is used; for
  // 12000 frames it is 4400, and the search moves up to the prime 4409.
  auto n = static_cast<uint32_t>(static_cast<double>(frames) * 1.1 / 3);
  if (n <= 4098) return 4099;
  for (;; ++n) {
    bool prime = true;
    // Trial division ends at the first divisor, so composites are rejected quickly. Only the final
    // prime costs the full run, and bufInit asks for it once.
    for (uint32_t k = 2; k < n / 2 && prime; ++k) prime = (n % k) != 0;
    if (prime) return n;
  }
}

// Each bucket is a ring, so the walk ends on returning to the head, not on a null link. The bucket
// comes from pageAddr, which must therefore not change while a descriptor is hashed.
BufDesc* buf::Lookup(BufVars* bv, uint32_t pageAddr) {
  BufDesc* head = bv->hashTable[pageAddr % bv->hashSize];
  if (head == nullptr) return nullptr;
  BufDesc* d = head;
  do {
    if (d->pageAddr == pageAddr) return d;
    d = d->hashNext;
  } while (d != head);
  return nullptr;
}

// Takes a free descriptor before allocating one. The result belongs to no page, list or bucket
// yet: the caller sets pageAddr and then calls HashInsert, or puts it on list 0 as AddEmptyFrame
// does.
BufDesc* buf::NewDesc(BufVars* bv) {
  BufDesc* d = bv->freeDescs;
  if (d != nullptr) {
    bv->freeDescs = d->freeNext;
    --bv->freeDescCount;
  } else {
    d = static_cast<BufDesc*>(PK_ALLOC(sizeof(BufDesc)));
    if (d == nullptr) {
      pkMemoryAbort("bufDesc", sizeof(BufDesc), __FILE__, __LINE__);
      return nullptr;
    }
    std::memset(d, 0, sizeof(*d));
    CreateLatch(&d->latch);
    pkCreateCondition(&d->ioDone);
    pkCreateCondition(&d->frameReady);
    // Counts descriptors in use and free ones alike, so it rises only on allocation and falls only
    // when FreeDesc destroys one.
    ++bv->bufDescCount;
  }
  ResetDesc(d);
  return d;
}

void buf::FreeDesc(BufVars* bv, BufDesc* d) {
  // The limit is the frame count plus a tenth. With 1000 frames it is 1100, so the 1101st
  // descriptor is destroyed on release and the number sinks back after a peak.
  if (bv->bufDescCount > bv->bufDescMaxFree) {
    DestroyDesc(d);
    --bv->bufDescCount;
    return;
  }
  ResetDesc(d);
  d->freeNext = bv->freeDescs;
  bv->freeDescs = d;
  ++bv->freeDescCount;
}

void buf::HashInsert(BufVars* bv, BufDesc* d) {
  db::HashChainPush(bv->hashTable[d->pageAddr % bv->hashSize], d);
}

void buf::HashRemove(BufVars* bv, BufDesc* d) {
  // A null link means the descriptor was never hashed, as with an empty frame. A hashed one has a
  // link even when alone, because it then points to itself.
  if (d->hashNext == nullptr) return;
  db::HashChainRemove(bv->hashTable[d->pageAddr % bv->hashSize], d);
}

// Appends at the tail, which is the head's listPrev. Scavenge and Recycle take from the head, so
// the frame released longest ago is reused first and waiters are served in order of arrival.
void buf::ListAppend(BufVars* bv, int list, BufDesc* d) {
  BufDesc*& head = bv->lists[list];
  if (head == nullptr) {
    d->listNext = d->listPrev = d;
    head = d;
  } else {
    d->listNext = head;
    d->listPrev = head->listPrev;
    head->listPrev->listNext = d;
    head->listPrev = d;
  }
  d->list = static_cast<int16_t>(list);
}

void buf::ListRemove(BufVars* bv, BufDesc* d) {
  if (d->list == BUF_NOLIST) return;
  BufDesc*& head = bv->lists[d->list];
  // The only member of a ring points to itself, so removing it empties the list.
  if (d->listNext == d) {
    head = nullptr;
  } else {
    d->listPrev->listNext = d->listNext;
    d->listNext->listPrev = d->listPrev;
    if (head == d) head = d->listNext;
  }
  d->listNext = d->listPrev = nullptr;
  d->list = BUF_NOLIST;
}

void buf::AddEmptyFrame(BufVars* bv, unsigned char* frame) {
  BufDesc* d = NewDesc(bv);
  d->buffer = frame;
  ListAppend(bv, BUF_EMPTY_LIST, d);
  // An empty frame can serve an ordinary or a temporary page, so it counts as clean for both
  // kinds.
  ++bv->numClean;
  ++bv->numTempClean;
}

void buf::WakeWriter(BufVars* bv) {
  // The flag remains after the signal, which would be lost if the writer were not waiting at that
  // moment.
  bv->writerWake = 1;
  pkSignalCondition(&bv->writerCondition);
}

// The count is lowered before the comparison. With 1000 frames minClean is 904, so going from 905
// to 904 wakes the writer, and so does each further loss below that.
void buf::CountClean(BufVars* bv, bool temp) {
  if (temp) {
    if (--bv->numTempClean <= bv->minTempClean) WakeWriter(bv);
  } else {
    if (--bv->numClean <= bv->minClean) WakeWriter(bv);
  }
}

// The writer is asked for work once some 96 frames are no longer clean, or at half that limit for
// temporary pages. For 1000 frames the values are 904, 452 and 1100 descriptors.
void buf::SetThresholds(BufVars* bv, uint32_t frames) {
  bv->bufPoolSize = frames;
  bv->minClean = static_cast<int32_t>(frames) - 96;
  bv->minTempClean = (static_cast<int32_t>(frames) - 96) / 2;
  bv->bufDescMaxFree = static_cast<int32_t>(frames + frames / 10);
}

void buf::DpInsert(BufVars* bv, BufDesc* d) {
  BUF_ASSERT(d->dpIndex == -1, "bufP->dpIndex == -1", "BUF019");
  if (bv->dpCount == bv->dpTableSize) {
    int32_t size = bv->dpTableSize + bv->dpTableSize / 2;
    // Growing by half adds nothing to a table of one slot (1 + 0), so at least one slot is added.
    // A table of 1000 slots grows to 1500.
    if (size <= bv->dpTableSize) size = bv->dpTableSize + 1;
    auto* table = static_cast<BufDesc**>(PK_ALLOC(sizeof(BufDesc*) * static_cast<size_t>(size)));
    if (table == nullptr) {
      pkMemoryAbort("Grow Dirty Page Table", sizeof(BufDesc*) * static_cast<size_t>(size), __FILE__, __LINE__);
      return;
    }
    std::memset(table, 0, sizeof(BufDesc*) * static_cast<size_t>(size));
    // Entries keep their positions in the larger table, so the dpIndex stored in each descriptor
    // stays right.
    std::memcpy(table, bv->dpTable, sizeof(BufDesc*) * static_cast<size_t>(bv->dpTableSize));
    PK_FREE(bv->dpTable);
    bv->dpTable = table;
    bv->dpTableSize = size;
  }
  // The first empty slot from slot 0; none lies below the hint.
  int32_t i = bv->dpFreeHint;
  while (i < bv->dpTableSize && bv->dpTable[i] != nullptr) ++i;
  BUF_ASSERT(i < bv->dpTableSize, "i < BUFV->dpTableSize", "BUF081");
  BUF_ASSERT(bv->dpTable[i] == nullptr, "BUFV->dpTable[i] == NULL", "BUF082");
  bv->dpTable[i] = d;
  d->dpIndex = i;
  // The slots below i were found occupied and i has just been filled, so the next search may start
  // after it.
  bv->dpFreeHint = i + 1;
  ++bv->dpCount;
  if (TR_ENABLED(TR_DBBUF)) {
    char text[40];
    TrPrintf(__FILE__, __LINE__, "Page %d inserted in buffer pool dirty pages table, dpIndex=%d, RecLsn=%s\n",
             static_cast<int>(d->pageAddr), static_cast<int>(i), logPrtLsn(d->recLsn, text));
  }
}

void buf::DpRemove(BufVars* bv, BufDesc* d) {
  BUF_ASSERT(d->dpIndex >= 0 && d->dpIndex < bv->dpTableSize, "bufP->dpIndex >= 0 && bufP->dpIndex < BUFV->dpTableSize",
             "BUF023");
  int32_t i = d->dpIndex;
  bv->dpTable[i] = nullptr;
  // A slot freed below the hint pulls the hint back, which keeps the rule that no empty slot lies
  // under it. The other entries do not move.
  if (i < bv->dpFreeHint) bv->dpFreeHint = i;
  --bv->dpCount;
  d->dpIndex = -1;
  TRACE(TR_DBBUF, "Page %d removed from buffer pool dirty pages table, dpIndex=%d.\n", static_cast<int>(d->pageAddr),
        static_cast<int>(i));
}

// Expects a descriptor that has a frame and is on no list. The frame goes to the first waiter,
// onto the hot list, back to the system or onto the cold list, in that order of choice. The
// descriptor may be freed here, so callers must not use it afterwards.
void buf::Recycle(BufVars* bv, BufDesc* d) {
  BUF_ASSERT(!d->dirty && !d->inDirtyPages, "!bufP->dirty && !bufP->inDirtyPages", "BUF062");
  BufDesc* waiter = bv->lists[BUF_WAIT_LIST];
  if (waiter != nullptr) {
    BUF_ASSERT(waiter->buffer == nullptr, "waitP->buffer == NULL", "BUF025");
    // The waiter leaves the list here, not when it wakes, so a second frame released before it
    // runs goes to the next waiter. The clean counts stay as they are because the frame passes
    // directly from one page to another.
    ListRemove(bv, waiter);
    waiter->buffer = d->buffer;
    d->buffer = nullptr;
    pkSignalCondition(&waiter->frameReady);
    DropFrameless(bv, d);
    return;
  }
  // Decided from the page type in the frame. A hot page keeps its frame even while emergency
  // frames are outstanding.
  if (IsHot(d->buffer)) {
    ListAppend(bv, BUF_HOT_LIST, d);
  } else if (bv->numEmergency > 0) {
    pkFreePage(d->buffer);
    d->buffer = nullptr;
    --bv->numEmergency;
    TRACE(TR_DBBUF, "Freed an Emergency Buffer\n");
    DropFrameless(bv, d);
    return;
  } else {
    ListAppend(bv, BUF_COLD_LIST, d);
  }
  // Counted by its current kind. Scavenge and the latch code later uncount it by the same flag, so
  // temp must not change while the page is on a list.
  if (d->temp) {
    ++bv->numTempClean;
  } else {
    ++bv->numClean;
  }
}

// Finds a frame for a descriptor by trying an empty one, then the oldest cold page, then the
// oldest hot page, then an emergency frame, and last by waiting. The wait gives up the pool mutex,
// so the caller must have raised latchCount and set working beforehand.
void buf::Scavenge(BufVars* bv, BufDesc* d) {
  BUF_ASSERT(d->list == BUF_NOLIST, "bufP->list == BUF_NOLIST", "BUF043");
  BUF_ASSERT(d->buffer == nullptr, "bufP->buffer == NULL", "BUF044");
  ++bv->scavenges;
  BufDesc* empty = bv->lists[BUF_EMPTY_LIST];
  if (empty != nullptr) {
    ListRemove(bv, empty);
    d->buffer = empty->buffer;
    empty->buffer = nullptr;
    FreeDesc(bv, empty);
    // Taken from the count of the page that receives the frame, since an empty frame has no kind
    // of its own.
    CountClean(bv, d->temp != 0);
    return;
  }
  BufDesc* victim = bv->lists[BUF_COLD_LIST] != nullptr ? bv->lists[BUF_COLD_LIST] : bv->lists[BUF_HOT_LIST];
  if (victim != nullptr) {
    BUF_ASSERT(victim->buffer != nullptr, "victimP->buffer != NULL", "BUF004");
    BUF_ASSERT(!victim->inDirtyPages, "!victimP->inDirtyPages", "BUF005");
    // A latcher raises latchCount before it takes the page off its list, so a page found here with
    // a count is about to be used and its frame must stay.
    if (victim->latchCount == 0) {
      ++bv->steals;
      ListRemove(bv, victim);
      d->buffer = victim->buffer;
      victim->buffer = nullptr;
      // The victim was counted clean by its own kind when it joined the list.
      CountClean(bv, victim->temp != 0);
      DropFrameless(bv, victim);
      return;
    }
  }
  // While the writer is choosing its batch, the caller gets an extra frame and does not wait.
  // Recycle gives back one cold frame for each of these later.
  if (bv->writerSelecting) {
    d->buffer = static_cast<unsigned char*>(pkAllocPage());
    if (d->buffer == nullptr) {
      OUT_DIAG("Database buffer writer out of memory allocating emergency buffers.~");
      pkLogicAbort("bufP->buffer != NULL", __FILE__, __LINE__, "NOMEMBUF");
      return;
    }
    if (++bv->numEmergency > bv->maxEmergency) bv->maxEmergency = bv->numEmergency;
    ++bv->cumEmergency;
    TRACE(TR_DBBUF, "Allocated an Emergency Buffer\n");
    return;
  }
  ++bv->waits;
  // The wake comes before the wait, because a frame arrives only when some page is recycled. The
  // loop tests the buffer itself, which Recycle fills in before it signals.
  WakeWriter(bv);
  ListAppend(bv, BUF_WAIT_LIST, d);
  while (d->buffer == nullptr) pkWaitCondition(&d->frameReady, &bv->mutex);
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

int bufInit(uint32_t frameCount, int mode) {
  if (g_bufv != nullptr || frameCount == 0) return -1;
  auto* bv = static_cast<BufVars*>(PK_ALLOC(sizeof(BufVars)));
  if (bv == nullptr) return -1;
  // The zero fill lets FreePool tell what was allocated, and it also sets the list heads, counters
  // and table hints to their starting values.
  std::memset(bv, 0, sizeof(*bv));
  pkCreateMutex(&bv->mutex);
  bv->mode = mode;
  buf::SetThresholds(bv, frameCount);
  TRACE(TR_DBBUF, "Buffer Pool initialized in %s mode.\n", mode != 0 ? "No WAL" : "Normal");
  bv->hashSize = buf::HashSize(frameCount);
  TRACE(TR_DBBUF, "Bufpool size is %u, hash table size is %u\n", frameCount, bv->hashSize);
  // All conditions and the latch are created before the first allocation that can fail, so
  // FreePool can destroy them whatever stage was reached.
  pkCreateCondition(&bv->writerCondition);
  pkCreateCondition(&bv->xLatchCondition);
  pkCreateCondition(&bv->fullFlushCondition);
  pkCreateCondition(&bv->selectingCondition);
  pkCreateCondition(&bv->preFetchCondition);
  pkCreateCondition(&bv->threadsCondition);
  CreateXLatch(&bv->fullFlushLatch);
  bv->hashTable = static_cast<BufDesc**>(PK_ALLOC(sizeof(BufDesc*) * bv->hashSize));
  // One slot per frame to begin with; DpInsert enlarges the table if more pages are entered.
  bv->dpTableSize = static_cast<int32_t>(frameCount);
  bv->dpTable = static_cast<BufDesc**>(PK_ALLOC(sizeof(BufDesc*) * frameCount));
  bool ok = bv->hashTable != nullptr && bv->dpTable != nullptr;
  if (ok) {
    std::memset(bv->hashTable, 0, sizeof(BufDesc*) * bv->hashSize);
    std::memset(bv->dpTable, 0, sizeof(BufDesc*) * frameCount);
  }
  for (int i = 0; ok && i < BUF_BATCH_PAGES; ++i) {
    bv->writeBatch[i].entry.page = kNoPage;
    bv->writeBatch[i].entry.buffer = pkAllocPage();
    bv->preFetchBatch[i].page = kNoPage;
    bv->preFetchBatch[i].buffer = pkAllocPage();
    // Tested after both allocations of a round. If just one succeeded, its pointer is already
    // stored and FreePool releases it.
    ok = bv->writeBatch[i].entry.buffer != nullptr && bv->preFetchBatch[i].buffer != nullptr;
  }
  for (uint32_t i = 0; ok && i < frameCount; ++i) {
    void* frame = pkAllocPage();
    if (frame == nullptr) {
      ok = false;
      break;
    }
    buf::AddEmptyFrame(bv, static_cast<unsigned char*>(frame));
  }
  if (!ok) {
    FreePool(bv);
    return -1;
  }
  // The threads get a null argument, so the pool must be published before they start.
  g_bufv = bv;
  pkSetAnchor(ANCHOR_BUFFER_POOL, bv);
  // Each thread is counted before it starts, so that the tests' release
  // waits also for one that has not run yet.
  int writer = 0, preFetcher = 0;
  bv->threadsRunning = 1;
  if (pkBeginNamedThread(buf::DbBufferWriter, nullptr, nullptr, &writer, "DbBufferWriter") != 0) {
    bv->threadsRunning = 0;
    return -1;
  }
  pkDetachThread(writer);
  // The writer may be running from here on, so threadsRunning is now changed only under the mutex.
  pkAcquireMutex(&bv->mutex);
  ++bv->threadsRunning;
  pkReleaseMutex(&bv->mutex);
  if (pkBeginNamedThread(buf::DbBufferPreFetcher, nullptr, nullptr, &preFetcher, "DbBufferPreFetcher") != 0) {
    pkAcquireMutex(&bv->mutex);
    --bv->threadsRunning;
    pkReleaseMutex(&bv->mutex);
    return -1;
  }
  pkDetachThread(preFetcher);
  return 0;
}

// Stops both threads, waits up to 60 seconds for them in steps of 20 ms, and then frees what the
// hash holds. Empty frames, free descriptors and the pool itself are left to FreePool.
void buf::ReleaseForTest() {
  BufVars* bv = g_bufv;
  if (bv == nullptr) return;
  pkAcquireMutex(&bv->mutex);
  bv->stopThreads = 1;
  WakeWriter(bv);
  // The request flag is set along with the broadcast, so a pre-fetcher that is not waiting yet
  // still finds something to react to.
  bv->preFetchRequest = 1;
  pkBroadcastCondition(&bv->preFetchCondition);
  int64_t giveUp = pkMonotonicMs() + 60000;
  while (bv->threadsRunning > 0 && pkMonotonicMs() < giveUp)
    pkTimedWaitCondition(&bv->threadsCondition, &bv->mutex, 20);
  if (bv->threadsRunning > 0) {
    // A thread that never ended may still use the pool: it is left as it is.
    OUT_DIAG("The buffer pool's threads did not end; the pool is not freed.~");
    pkReleaseMutex(&bv->mutex);
    g_bufv = nullptr;
    pkSetAnchor(ANCHOR_BUFFER_POOL, nullptr);
    return;
  }
  // Every frame back on list 0, every descriptor freed.
  for (uint32_t b = 0; b < bv->hashSize; ++b) {
    while (bv->hashTable[b] != nullptr) {
      BufDesc* d = bv->hashTable[b];
      // Unlinked from the ring and from its list before it is destroyed; a clean page is on both.
      HashRemove(bv, d);
      ListRemove(bv, d);
      if (d->buffer != nullptr) pkFreePage(d->buffer);
      DestroyDesc(d);
    }
  }
  while (bv->preFetchHead != nullptr) {
    BufPreFetchReq* r = bv->preFetchHead;
    bv->preFetchHead = r->next;
    PK_FREE(r);
  }
  // Released before FreePool, which destroys the mutex.
  pkReleaseMutex(&bv->mutex);
  g_bufv = nullptr;
  pkSetAnchor(ANCHOR_BUFFER_POOL, nullptr);
  FreePool(bv);
}

// ---------------------------------------------------------------------------
// Latches
// ---------------------------------------------------------------------------

namespace {

// Atomic because it is set without the pool mutex. While it is null, pages are accepted without a
// check.
std::atomic<const char* (*)(const void*)> g_readCheck{nullptr};
// The first page of this process that failed its read check (-1: none).
std::atomic<int64_t> g_firstDamaged{-1};

// The volume that holds logical database page `page` (its first copy).
std::string VolumeOfPage(uint32_t page) {
  // Tries volume numbers from 1 upward and stops at the first that has no range. With ranges 0 to
  // 999 and 1000 to 2999, page 1500 is passed over by volume 1 and found in volume 2.
  for (int32_t number = 1; number <= 1000; ++number) {
    int32_t first = 0, last = 0;
    if (lvmPageRangeForDisk(LVM_DB, number, &first, &last) != 0) break;
    // Compared in 64 bits, because the page is unsigned and the limits are signed 32-bit values.
    // Both limits belong to the range.
    if (static_cast<int64_t>(page) < first || static_cast<int64_t>(page) > last) continue;
    slist names = nullptr;
    std::string name = "?";
    // The name is copied into the string before the list is freed.
    if (lvmDiskNamesFromNum(LVM_DB, number, &names) == 0 && names != nullptr && names[0] != nullptr) name = names[0];
    if (names != nullptr) PK_FREE(names);
    return name;
  }
  return "?";
}

void* LatchPage(uint32_t pageAddr, int latchMode, bool checked);
void* LatchPageLocked(BufVars* bv, uint32_t pageAddr, int latchMode, bool checked);
void UnlatchLocked(BufVars* bv, uint32_t pageAddr, int dirty);

// LatchPageLocked uses the mode as an index into its trace letters, so a mode outside 0 to 4 has
// to be turned away before that.
bool ValidLatchMode(uint32_t pageAddr, int latchMode) {
  if (latchMode >= BUF_LATCH_SHARED && latchMode <= BUF_LATCH_TEMP_NEW) return true;
  OUT_DIAG("Invalid latch mode %d for database page %u.~", latchMode, pageAddr);
  return false;
}

// A page that bufLatchChecked refused, its latch released (mutex held): it
// is read again at its next latch unless another holder keeps it.
void ForgetDamaged(BufVars* bv, uint32_t pageAddr) {
  BufDesc* d = buf::Lookup(bv, pageAddr);
  // The release may already have dropped the descriptor, or another thread may have latched it.
  // Only an idle, clean and still damaged page loses its valid flag; its frame stays on its list
  // and the next latch reads into it again.
  if (d != nullptr && d->latchCount == 0 && !d->working && !d->dirty && !d->inDirtyPages && d->damaged) d->valid = 0;
}

}  // namespace

namespace buf {
const char* ReadCheck(const void* page) {
  const char* (*check)(const void*) = g_readCheck.load();
  return check != nullptr ? check(page) : nullptr;
}
}  // namespace buf

void bufVolumeOfPage(uint32_t page, char* name, size_t size) {
  if (name == nullptr || size == 0) return;
  std::snprintf(name, size, "%s", VolumeOfPage(page).c_str());
}

// Applies to later reads only; pages already valid in the pool are not checked again.
void bufSetReadCheck(const char* (*check)(const void* page)) { g_readCheck.store(check); }

int bufFirstDamagedPage(uint32_t* page) {
  int64_t first = g_firstDamaged.load();
  if (first < 0) return 0;
  if (page != nullptr) *page = static_cast<uint32_t>(first);
  return 1;
}

void* bufLatch(uint32_t pageAddr, int latchMode) { return LatchPage(pageAddr, latchMode, false); }

void* bufLatchChecked(uint32_t pageAddr, int latchMode) {
  void* frame = LatchPage(pageAddr, latchMode, true);
  if (frame != reinterpret_cast<void*>(-1)) return frame;
  // Refused: the latch goes, and the page is read again at its next latch
  // unless another holder keeps it.
  bufUnlatch(pageAddr, 0);
  // The mutex was free between the release and this point, so the page may have been latched or
  // dropped meanwhile. ForgetDamaged looks it up afresh and tests its state.
  BufVars* bv = g_bufv;
  pkAcquireMutex(&bv->mutex);
  ForgetDamaged(bv, pageAddr);
  pkReleaseMutex(&bv->mutex);
  return nullptr;
}

void* bufLatchCoupled(uint32_t pageAddr, int latchMode, uint32_t heldPage) {
  BufVars* bv = g_bufv;
  if (bv == nullptr) return nullptr;
  if (!ValidLatchMode(pageAddr, latchMode)) {
    // The caller counts on the held page being released whatever the result, so this path releases
    // it too.
    bufUnlatch(heldPage, 0);
    return nullptr;
  }
  pkAcquireMutex(&bv->mutex);
  // The new latch is held before the old one goes, as two calls would do.
  void* frame = LatchPageLocked(bv, pageAddr, latchMode, true);
  // Comes before the test of the result, so that the held page goes on success and on refusal
  // alike.
  UnlatchLocked(bv, heldPage, 0);
  if (frame == reinterpret_cast<void*>(-1)) {
    UnlatchLocked(bv, pageAddr, 0);
    ForgetDamaged(bv, pageAddr);
    frame = nullptr;
  }
  pkReleaseMutex(&bv->mutex);
  return frame;
}

namespace {

// The latch; with `checked`, (void*)-1 for a page that failed its read
// check (still latched: the caller releases it).
void* LatchPage(uint32_t pageAddr, int latchMode, bool checked) {
  BufVars* bv = g_bufv;
  if (bv == nullptr) return nullptr;
  if (!ValidLatchMode(pageAddr, latchMode)) return nullptr;
  pkAcquireMutex(&bv->mutex);
  void* frame = LatchPageLocked(bv, pageAddr, latchMode, checked);
  pkReleaseMutex(&bv->mutex);
  return frame;
}

// The latch with the pool mutex held on entry and on return (it is released
// around a read from the volume and its report, as the waits release it).
void* LatchPageLocked(BufVars* bv, uint32_t pageAddr, int latchMode, bool checked) {
  // Indexed by latch mode: 0 gives S, 1 gives X, 2 gives N, and 3 and 4 give X.
  static const char kLetters[] = "SXNXX";
  TRACE(TR_DBBUF, "Latch database page %d, mode = %c\n", static_cast<int>(pageAddr), kLetters[latchMode]);
  // Waits before the page is touched, so a stopped updater holds no count or latch on it. Shared
  // latches pass through during a stop.
  if (latchMode != BUF_LATCH_SHARED) {
    while (bv->xLatchesStopped) pkWaitCondition(&bv->xLatchCondition, &bv->mutex);
  }
  ++bv->latchRequests;
  bool isNew = latchMode == BUF_LATCH_NEW || latchMode == BUF_LATCH_TEMP_NEW;
  bool isTemp = latchMode == BUF_LATCH_TEMP_EXCLUSIVE || latchMode == BUF_LATCH_TEMP_NEW;
  BufDesc* d = buf::Lookup(bv, pageAddr);
  if (d == nullptr) {
    d = buf::NewDesc(bv);
    d->pageAddr = pageAddr;
    // Hashed before it has a frame or contents, so a second thread asking for the same page finds
    // this descriptor and does not create another.
    buf::HashInsert(bv, d);
    if (isNew) d->checkBit = 0;
    if (isTemp) d->temp = 1;
  }
  // Raised before the latch is acquired, which may wait. The count covers waiters as well as
  // holders and keeps the page from being recycled or stolen under them.
  ++d->latchCount;
  if (latchMode == BUF_LATCH_SHARED) {
    AcquireLatchSpecific(&d->latch, LATCH_SHARED, &bv->mutex, "unknown bufLatch");
  } else {
    AcquireLatchSpecific(&d->latch, LATCH_EXCLUSIVE, &bv->mutex, "unknown bufLatch");
    d->xLatched = 1;
    ++bv->buffersXlatched;
  }
  if (d->list == BUF_COLD_LIST || d->list == BUF_HOT_LIST) {
    BUF_ASSERT(!d->dirty && !d->inDirtyPages, "!bufP->dirty && !bufP->inDirtyPages", "BUF018");
    // A latched page must be on no clean list, or Scavenge could meet it as a victim.
    // UnlatchLocked puts it back through Recycle when the last holder leaves clean.
    buf::ListRemove(bv, d);
    // Uncounted from the count it joined, before the mode changes its kind.
    buf::CountClean(bv, d->temp != 0);
    if (isTemp) d->temp = 1;
    if (latchMode == BUF_LATCH_NEW) d->temp = 0;
  }
  // The page enters the dirty set when it is latched, before the holder changes anything. The log
  // head taken now is thus no later than the record of any change made under this latch. If
  // nothing is changed, UnlatchLocked takes the page out again.
  if (latchMode != BUF_LATCH_SHARED && !d->inDirtyPages) {
    BUF_ASSERT(!d->dirty, "!bufP->dirty", "BUF066");
    d->ckptId = bv->ckptId;
    d->inDirtyPages = 1;
    // A page in the recovery set already has a table slot and a recLsn. Both are kept: a later log
    // head would hide older changes, and a second DpInsert would fail its assertion.
    if (!d->inRecDirtyPages) {
      d->recLsn = bv->mode == bufNoWalMode ? Lsn{0, 0} : logHeadLsn();
      buf::DpInsert(bv, d);
    }
  }
  // Several shared holders can arrive while the page is still being brought in. The first does the
  // work and the others sleep until it clears working, so the page is read once.
  if (d->working) {
    ++d->ioWaiters;
    while (d->working) pkWaitCondition(&d->ioDone, &bv->mutex);
  } else {
    // Set before Scavenge, which may wait and let other threads in.
    d->working = 1;
    if (d->buffer == nullptr) buf::Scavenge(bv, d);
    // A page that stayed in the pool is used as it is, and a new page has no earlier contents
    // worth reading.
    if (!d->valid && !isNew) {
      ++bv->reads;
      // The volume read runs without the pool mutex so that other pages can be latched meanwhile.
      // The count, the latch and working protect this descriptor.
      pkReleaseMutex(&bv->mutex);
      uint16_t checkBit = 0;
      int rc = lvmRead(LVM_DB, pageAddr, d->buffer, &checkBit);
      pkAcquireMutex(&bv->mutex);
      if (rc != 0) {
        OUT_DIAG("Unable to read page from database volume.~");
        pkReleaseMutex(&bv->mutex);
        pkAbort("BUF011");
        // The caller releases the mutex on every return, so it must be held here too.
        pkAcquireMutex(&bv->mutex);
        return nullptr;
      }
      d->checkBit = static_cast<int16_t>(checkBit & 1);
      // A page read from the volume is outside input: checked before any
      // holder sees it.
      const char* (*check)(const void*) = g_readCheck.load();
      const char* why = check != nullptr ? check(d->buffer) : nullptr;
      d->damaged = why != nullptr ? 1 : 0;
      if (why != nullptr) {
        // The volume lookup and the message run outside the mutex. Since working is still set,
        // other holders of the page wait until the report is made.
        pkReleaseMutex(&bv->mutex);
        std::string volume = VolumeOfPage(pageAddr);
        outMsgf(7870, pageAddr, volume.c_str(), why);
        int64_t none = -1;
        // Succeeds only while the value is still -1, so later damaged pages do not replace the
        // first.
        g_firstDamaged.compare_exchange_strong(none, static_cast<int64_t>(pageAddr));
        pkAcquireMutex(&bv->mutex);
      }
    }
    // Set for a damaged page too, because bufLatch hands it out. The damaged flag alone makes
    // checked callers refuse it.
    d->valid = 1;
    if (isNew) {
      // Done even when an old copy of the page was valid in the pool. The pageLsn becomes 0 as
      // well, while the trailer from byte 4088 on is left untouched.
      std::memset(d->buffer, 0, DB_PAGE_TRAILER_OFFSET);
      d->damaged = 0;
    }
    d->working = 0;
    if (d->ioWaiters > 0) {
      pkBroadcastCondition(&d->ioDone);
      d->ioWaiters = 0;
    }
  }
  // Tested on each latch, not just after a read, so a checked caller is also refused a damaged
  // page that another holder brought in.
  return checked && d->damaged ? reinterpret_cast<void*>(-1) : d->buffer;
}

}  // namespace

void bufUnlatch(uint32_t pageAddr, int dirty) {
  BufVars* bv = g_bufv;
  if (bv == nullptr) return;
  pkAcquireMutex(&bv->mutex);
  UnlatchLocked(bv, pageAddr, dirty);
  pkReleaseMutex(&bv->mutex);
}

namespace {

// The release with the pool mutex held.
void UnlatchLocked(BufVars* bv, uint32_t pageAddr, int dirty) {
  TRACE(TR_DBBUF, "Unlatching database page %d (%s).\n", static_cast<int>(pageAddr), dirty ? "Dirty" : "Clean");
  BufDesc* d = buf::Lookup(bv, pageAddr);
  BUF_ASSERT(d != nullptr, "bufP != NULL", "BUF006");
  if (dirty) {
    BUF_ASSERT(d->inDirtyPages, "bufP->inDirtyPages", "BUF010");
    BUF_ASSERT(d->xLatched, "bufP->xLatched", "BUF012");
    // A page released dirty several times before it is written counts once in dpDirty.
    if (!d->dirty) {
      d->dirty = 1;
      ++bv->dpDirty;
    }
    if (d->temp || bv->mode == bufNoLogMode) d->tempDirty = 1;
  } else if (d->xLatched && !d->dirty && d->inDirtyPages) {
    d->inDirtyPages = 0;
    if (!d->inRecDirtyPages) buf::DpRemove(bv, d);
  }
  if (d->xLatched) {
    d->xLatched = 0;
    --bv->buffersXlatched;
  }
  ReleaseLatchSpecific(&d->latch, "unknown bufUnlatch");
  // Only the last holder recycles the page. A dirty one goes on no clean list, so Scavenge cannot
  // take its frame while the changes are unwritten.
  if (--d->latchCount == 0 && !d->dirty) {
    buf::Recycle(bv, d);
  } else if (d->dirty && bv->lists[BUF_WAIT_LIST] != nullptr) {
    // The writer may have passed this page over while it was latched.
    buf::WakeWriter(bv);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Delete, truncate, update stops, modes
// ---------------------------------------------------------------------------

namespace {

// Takes a page out of the dirty set and the dirty page table (mutex held).
void ForgetDirty(BufVars* bv, BufDesc* d) {
  // dpDirty counts pages with the dirty flag, while a page latched but not changed has only
  // inDirtyPages. The test therefore has to come before the flags are cleared.
  if (d->dirty) --bv->dpDirty;
  d->dirty = d->tempDirty = d->inDirtyPages = 0;
  d->inRecDirtyPages = 0;
  if (d->dpIndex >= 0) buf::DpRemove(bv, d);
}

// The mutex is given up while waiting, so descriptors looked up before the call may be gone after
// it. Both flags are tested again on each wake.
void WaitForWriterBatch(BufVars* bv) {
  while (bv->writerSelecting || bv->writerInBatch) pkWaitCondition(&bv->selectingCondition, &bv->mutex);
}

}  // namespace

// Drops pending changes without writing them. A clean page only loses its valid flag and keeps its
// frame and its place on the list.
void bufDelete(uint32_t startAddr, uint32_t numPages) {
  BufVars* bv = g_bufv;
  if (bv == nullptr) return;
  pkAcquireMutex(&bv->mutex);
  TRACE(TR_DBBUF, "Deleting from buffer pool: startAddr=%d, numPages=%d\n", static_cast<int>(startAddr),
        static_cast<int>(numPages));
  while (bv->writerSelecting) pkWaitCondition(&bv->selectingCondition, &bv->mutex);
  for (uint32_t n = 0; n < numPages; ++n) {
    uint32_t page = startAddr + n;
    BufDesc* d = buf::Lookup(bv, page);
    if (d == nullptr || d->buffer == nullptr) continue;
    if (d->inDirtyPages) {
      ForgetDirty(bv, d);
      // If the page is still latched, its last holder recycles it in UnlatchLocked.
      if (d->latchCount == 0) buf::Recycle(bv, d);
    }
    // Recycle may have freed the descriptor, so the old pointer cannot be used and the page is
    // looked up again.
    d = buf::Lookup(bv, page);
    if (d != nullptr) d->valid = 0;
  }
  pkReleaseMutex(&bv->mutex);
}

void bufTruncate(uint32_t capacity) {
  BufVars* bv = g_bufv;
  if (bv == nullptr) return;
  pkAcquireMutex(&bv->mutex);
  TRACE(TR_DBBUF, "Truncating buffer pool at page %u.\n", capacity);
  // A batch being selected or written may hold pages of the dropped range.
  WaitForWriterBatch(bv);
  for (uint32_t b = 0; b < bv->hashSize; ++b) {
    BufDesc* head = bv->hashTable[b];
    if (head == nullptr) continue;
    // Collect first: dropping changes the ring.
    BufDesc* drop[64];
    bool more = true;
    while (more) {
      int n = 0;
      more = false;
      head = bv->hashTable[b];
      if (head == nullptr) break;
      BufDesc* d = head;
      do {
        // Latched pages are passed over, since their holders still use the descriptor and the
        // frame.
        if (d->pageAddr >= capacity && d->latchCount == 0) {
          if (n == 64) {
            // The 65th match starts another round over the ring. With 70 matching pages in a
            // bucket, the first round drops 64 and the second the other 6.
            more = true;
            break;
          }
          drop[n++] = d;
        }
        d = d->hashNext;
      } while (d != head);
      for (int i = 0; i < n; ++i) {
        BufDesc* x = drop[i];
        // Uncounted while list still tells that the page was counted clean; ListRemove resets that
        // field. AddEmptyFrame below counts the frame again as an empty one.
        if (x->list == BUF_COLD_LIST || x->list == BUF_HOT_LIST) buf::CountClean(bv, x->temp != 0);
        buf::ListRemove(bv, x);
        ForgetDirty(bv, x);
        // Needs the pageAddr to find the bucket, so it comes before FreeDesc, which resets it.
        buf::HashRemove(bv, x);
        if (x->buffer != nullptr) {
          // The frame goes back to list 0, holding no page.
          buf::AddEmptyFrame(bv, x->buffer);
          // The frame now belongs to the new descriptor on list 0, so this one must let go of it
          // before it is freed.
          x->buffer = nullptr;
        }
        buf::FreeDesc(bv, x);
      }
    }
  }
  pkReleaseMutex(&bv->mutex);
}

int bufStopUpdates() {
  BufVars* bv = g_bufv;
  if (bv == nullptr) return 0;
  pkAcquireMutex(&bv->mutex);
  int rc = -1;
  // The test and the stop happen under one hold of the mutex, so no exclusive latch is granted
  // between them. On -1 the caller can simply try again later.
  if (bv->buffersXlatched == 0) {
    bv->xLatchesStopped = 1;
    rc = 0;
  }
  pkReleaseMutex(&bv->mutex);
  return rc;
}

int bufUpdatesAllowed() {
  BufVars* bv = g_bufv;
  // Read without the mutex, so the answer may be out of date as soon as it is returned. Without a
  // pool, updates count as allowed.
  return bv == nullptr || bv->xLatchesStopped == 0 ? 1 : 0;
}

void bufReStartUpdates() {
  BufVars* bv = g_bufv;
  if (bv == nullptr) return;
  pkAcquireMutex(&bv->mutex);
  bv->xLatchesStopped = 0;
  // A broadcast, because any number of latchers may be waiting; each tests the flag again before
  // going on.
  pkBroadcastCondition(&bv->xLatchCondition);
  pkReleaseMutex(&bv->mutex);
}

void bufSetNoLogMode() {
  BufVars* bv = g_bufv;
  if (bv == nullptr) return;
  pkAcquireMutex(&bv->mutex);
  // Takes effect at later releases: UnlatchLocked then sets tempDirty for ordinary pages too.
  // Pages that are already dirty keep their flags.
  bv->mode = bufNoLogMode;
  pkReleaseMutex(&bv->mutex);
}

void bufSetLogingMode() {
  BufVars* bv = g_bufv;
  if (bv == nullptr) return;
  pkAcquireMutex(&bv->mutex);
  bv->mode = bufNormalMode;
  pkReleaseMutex(&bv->mutex);
}

void bufSetNormalMode() {
  BufVars* bv = g_bufv;
  if (bv == nullptr) return;
  pkAcquireMutex(&bv->mutex);
  BUF_ASSERT(bv->mode == bufNoWalMode, "BUFV->mode == bufNoWalMode", "BUF028");
  // Entries made in no-WAL mode carry recLsn 0, which must not pass into normal logging, so every
  // slot has to be empty. An exclusive latch still held would also show up here, because latching
  // enters the page in the table.
  for (int32_t k = 0; k < bv->dpTableSize; ++k)
    BUF_ASSERT(bv->dpTable[k] == nullptr, "BUFV->dpTable[k] == NULL", "BUF029");
  bv->mode = bufNormalMode;
  pkReleaseMutex(&bv->mutex);
}
