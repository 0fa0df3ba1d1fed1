// Anchor block, tracked memory and the page pool.
//
// Every allocation of the program goes through pkAllocTracked, which puts a
// header naming the caller's source position in front of the block and keeps
// the block on the anchor's live list; pkFreeTracked checks the block against
// the live blocks before it touches its header, and remembers the last frees
// in a ring. Fixed 4,096-byte pages come from a pool that grows by chunks and
// never shrinks. SHOW MEMORY and SHOW ALLOC report on both. The records are in
// kernel/pk_int.h; the layout and its figures are in kernel/README.md.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/pk_int.h"
#include "kernel/tr.h"

AnchorBlock* SHMV = nullptr;

namespace {

// ---------------------------------------------------------------------------
// The set of live headers
// ---------------------------------------------------------------------------

// An open-addressing hash set of the headers of live blocks, guarded by the
// memory mutex. pkFreeTracked looks an address up here first, so that a block
// already given back to the system (or never ours) is recognised without
// reading its memory. It lives outside the anchor and outside the tracked
// byte count, and takes its memory straight from the system allocator.
class LiveSet {
 public:
  bool Contains(const TrackedHeader* header) const {
    if (count_ == 0) return false;
    for (size_t i = Home(header);; i = (i + 1) & mask_) {
      if (slots_[i] == nullptr) return false;
      if (slots_[i] == header) return true;
    }
  }

  // False when the set cannot grow (out of memory).
  bool Insert(TrackedHeader* header) {
    if ((count_ + 1) * 2 > capacity_ && !Grow()) return false;
    size_t i = Home(header);
    while (slots_[i] != nullptr) i = (i + 1) & mask_;
    slots_[i] = header;
    ++count_;
    return true;
  }

  void Erase(const TrackedHeader* header) {
    if (count_ == 0) return;
    size_t i = Home(header);
    while (slots_[i] != header) {
      if (slots_[i] == nullptr) return;
      i = (i + 1) & mask_;
    }
    // Backward-shift deletion keeps every probe chain unbroken without
    // tombstones.
    size_t hole = i;
    for (size_t j = (hole + 1) & mask_; slots_[j] != nullptr; j = (j + 1) & mask_) {
      size_t home = Home(slots_[j]);
      bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
      if (movable) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = nullptr;
    --count_;
  }

 private:
  size_t Home(const TrackedHeader* header) const {
    uint64_t key = reinterpret_cast<uintptr_t>(header) >> 5;
    key *= 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(key >> 20) & mask_;
  }

  bool Grow() {
    size_t newCapacity = capacity_ == 0 ? 1024 : capacity_ * 2;
    auto** newSlots = static_cast<TrackedHeader**>(std::calloc(newCapacity, sizeof(TrackedHeader*)));
    if (newSlots == nullptr) return false;
    TrackedHeader** oldSlots = slots_;
    size_t oldCapacity = capacity_;
    slots_ = newSlots;
    capacity_ = newCapacity;
    mask_ = newCapacity - 1;
    count_ = 0;
    for (size_t i = 0; i < oldCapacity; ++i) {
      if (oldSlots[i] == nullptr) continue;
      size_t j = Home(oldSlots[i]);
      while (slots_[j] != nullptr) j = (j + 1) & mask_;
      slots_[j] = oldSlots[i];
      ++count_;
    }
    std::free(oldSlots);
    return true;
  }

  TrackedHeader** slots_ = nullptr;
  size_t capacity_ = 0;
  size_t mask_ = 0;
  size_t count_ = 0;
};

LiveSet liveSet;

pk::SysconfFunction sysconfFunction = nullptr;

size_t RoundToGrainMultiple(size_t bytes) { return (bytes + PK_GRAIN - 1) & ~(PK_GRAIN - 1); }

void AcquireMemMutex() {
  if (SHMV->multiThread) pkAcquireMutex(&SHMV->memoryMutex);
}

void ReleaseMemMutex() {
  if (SHMV->multiThread) pkReleaseMutex(&SHMV->memoryMutex);
}

void AcquirePageMutex() {
  if (SHMV->multiThread) pkAcquireMutex(&SHMV->pageMutex);
}

void ReleasePageMutex() {
  if (SHMV->multiThread) pkReleaseMutex(&SHMV->pageMutex);
}

// A chunk of pages from the system, page-aligned; null when there is none.
// The memory is reserved, and the system supplies each page when it is first
// written.
char* ObtainPageChunk() {
  const size_t bytes = static_cast<size_t>(PK_PAGES_PER_CHUNK) * PK_PAGE_SIZE;
  void* chunk = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (chunk == MAP_FAILED) return nullptr;
  return static_cast<char*>(chunk);
}

// The anchor is set up on first use when nobody called PkShmInit, so that no
// allocation ever finds SHMV null.
bool EnsureAnchor() { return SHMV != nullptr || PkShmInit() == 0; }

// The file name without its directories: the build names sources by their
// full paths, and the column holds ten characters.
const char* BaseName(const char* file) {
  if (file == nullptr) return "";
  const char* slash = std::strrchr(file, '/');
  return slash != nullptr ? slash + 1 : file;
}

bool SameFile(const char* a, const char* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return std::strcmp(a, b) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Anchor
// ---------------------------------------------------------------------------

int PkShmInit() {
  if (SHMV != nullptr) return 0;  // the anchor exists for the life of the process
  const size_t anchorSize = sizeof(AnchorBlock);
  auto* anchor = static_cast<AnchorBlock*>(std::calloc(1, RoundToGrainMultiple(anchorSize)));
  char* pages = anchor != nullptr ? ObtainPageChunk() : nullptr;
  if (anchor == nullptr || pages == nullptr) {
    std::free(anchor);
    pkShowMsg(9999, 'D', 1, "Unable to initialize shared memory services.\n");
    return -1;
  }
  anchor->trackedBytes = anchorSize;
  anchor->pagesAllocated = PK_PAGES_PER_CHUNK;
  anchor->untouchedPages = pages;
  anchor->untouchedCount = PK_PAGES_PER_CHUNK;
  anchor->slots[ANCHOR_SELF] = anchor;
  // Published whole: a thread that looks up an anchor while the process
  // starts (a watcher started before the kernel) sees null or the block.
  std::atomic_ref<AnchorBlock*>(SHMV).store(anchor, std::memory_order_release);
  return 0;
}

int PkShmMultiThread() {
  if (!EnsureAnchor()) return 0;
  if (SHMV->multiThread) return 0;
  pkCreateMutex(&SHMV->memoryMutex);
  pkCreateMutex(&SHMV->pageMutex);
  SHMV->multiThread = 1;
  return 0;
}

void PkShmTerm() {}

// A component fills its record (its mutexes created) before it sets the
// slot, and threads already running read the slot without a lock (the
// console's prompt asks for the server's name while the administration
// record is being set up): the slot is stored with release and read with
// acquire, so a reader that sees the record sees it whole.
void* pkSetAnchor(int slot, void* record) {
  if (slot < 0 || slot >= PK_ANCHOR_SLOTS || !EnsureAnchor()) return record;
  std::atomic_ref<void*>(SHMV->slots[slot]).store(record, std::memory_order_release);
  return record;
}

void* pkGetAnchor(int slot) {
  if (slot < 0 || slot >= PK_ANCHOR_SLOTS) return nullptr;
  AnchorBlock* anchor = std::atomic_ref<AnchorBlock*>(SHMV).load(std::memory_order_acquire);
  if (anchor == nullptr) return nullptr;
  return std::atomic_ref<void*>(anchor->slots[slot]).load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------
// Tracked memory
// ---------------------------------------------------------------------------

namespace {
// Tests: the calling thread's tracked allocations that still succeed before
// each one fails (-1: none fails).
thread_local int tFailAfter = -1;
}  // namespace

void pk::SetAllocFailAfterForTest(int count) { tFailAfter = count; }

void* pkAllocTracked(const char* file, int line, size_t size) {
  void* caller = __builtin_return_address(0);
  if (!EnsureAnchor()) return nullptr;
  if (tFailAfter >= 0) {
    if (tFailAfter == 0) {
      pkShowMsg(9999, 'D', 1, "Memory allocation error.\n");
      return nullptr;
    }
    --tFailAfter;
  }
  const bool large = size >= PK_LARGE_BLOCK;
  const size_t overhead = PkTrackedCost(0) + (large ? PK_PAGE_SIZE : 0);
  // A size so large that the overhead would wrap is out of memory too.
  if (size > SIZE_MAX - overhead - PK_GRAIN) {
    pkShowMsg(9999, 'D', 1, "Memory allocation error.\n");
    return nullptr;
  }
  const size_t needed = size + overhead;

  AcquireMemMutex();
  char* start = static_cast<char*>(std::malloc(RoundToGrainMultiple(needed)));
  TrackedHeader* header = nullptr;
  if (start != nullptr) {
    if (large) {
      uintptr_t boundary = (reinterpret_cast<uintptr_t>(start) + PK_PAGE_SIZE) & ~(uintptr_t)(PK_PAGE_SIZE - 1);
      if (boundary - reinterpret_cast<uintptr_t>(start) < PK_HEADER_SIZE) boundary += PK_PAGE_SIZE;
      header = reinterpret_cast<TrackedHeader*>(boundary - PK_HEADER_SIZE);
    } else {
      header = reinterpret_cast<TrackedHeader*>(start);
    }
    if (!liveSet.Insert(header)) {
      std::free(start);
      start = nullptr;
    }
  }
  if (start == nullptr) {
    ReleaseMemMutex();
    pkShowMsg(9999, 'D', 1, "Memory allocation error.\n");
    return nullptr;
  }
  header->magic = PK_MAGIC_LIVE;
  header->line = line;
  header->size = size;
  header->caller = caller;
  header->allocationStart = large ? start : nullptr;
  header->file = file;
  header->reserved = 0;
  header->next = nullptr;
  header->previous = SHMV->lastLive;
  if (SHMV->lastLive != nullptr) {
    SHMV->lastLive->next = header;
  } else {
    SHMV->firstLive = header;
  }
  SHMV->lastLive = header;
  SHMV->trackedBytes += needed;
  ReleaseMemMutex();
  return header + 1;
}

void pkFreeTracked(const char* file, int line, void* address) {
  void* caller = __builtin_return_address(0);
  const char* fileText = file != nullptr ? file : "";
  if (address == nullptr || reinterpret_cast<uintptr_t>(address) < PK_HEADER_SIZE) {
    pkShowMsg(9999, 'D', 1, "Invalid attempt to free memory (invalid pointer); called from %lx (%s (%d)).\n",
              reinterpret_cast<unsigned long>(caller), fileText, line);
    return;
  }
  TrackedHeader* header = static_cast<TrackedHeader*>(address) - 1;
  bool live = false;
  if (SHMV != nullptr) {
    AcquireMemMutex();
    // Only a header that is known to be live is read.
    live = liveSet.Contains(header) && header->magic == PK_MAGIC_LIVE;
    if (live) {
      if (header->previous != nullptr) {
        header->previous->next = header->next;
      } else {
        SHMV->firstLive = header->next;
      }
      if (header->next != nullptr) {
        header->next->previous = header->previous;
      } else {
        SHMV->lastLive = header->previous;
      }
      liveSet.Erase(header);
      SHMV->trackedBytes -= PkTrackedCost(header->size);
      FreeRingEntry& entry = SHMV->freeRing[SHMV->ringIndex];
      entry.address = address;
      entry.size = header->size;
      entry.file = file;
      entry.line = line;
      entry.caller = caller;
      SHMV->ringIndex = (SHMV->ringIndex + 1) % PK_FREE_RING_SIZE;
    }
    ReleaseMemMutex();
  }
  if (!live) {
    pkShowMsg(9999, 'D', 1, "Invalid attempt to free memory (invalid header); called from %lx (%s (%d)).\n",
              reinterpret_cast<unsigned long>(caller), fileText, line);
    return;
  }
  void* start = header->allocationStart != nullptr ? header->allocationStart : header;
  header->magic = PK_MAGIC_FREED;
  std::free(start);
}

// ---------------------------------------------------------------------------
// Page pool
// ---------------------------------------------------------------------------

void* pkAllocPage() {
  if (!EnsureAnchor()) return nullptr;
  AcquirePageMutex();
  if (SHMV->freePageList == nullptr && SHMV->untouchedCount == 0) {
    char* chunk = ObtainPageChunk();
    if (chunk == nullptr) {
      ReleasePageMutex();
      return nullptr;
    }
    SHMV->untouchedPages = chunk;
    SHMV->untouchedCount = PK_PAGES_PER_CHUNK;
    SHMV->pagesAllocated += PK_PAGES_PER_CHUNK;
  }
  void* page;
  if (SHMV->freePageList != nullptr) {
    page = SHMV->freePageList;
    SHMV->freePageList = *static_cast<void**>(page);
  } else {
    page = SHMV->untouchedPages;
    SHMV->untouchedPages += PK_PAGE_SIZE;
    --SHMV->untouchedCount;
  }
  ++SHMV->pagesInUse;
  if (SHMV->pagesInUse > SHMV->maxPagesInUse) SHMV->maxPagesInUse = SHMV->pagesInUse;
  ReleasePageMutex();
  return page;
}

void pkFreePage(void* page) {
  if (page == nullptr || SHMV == nullptr) {
    void* caller = __builtin_return_address(0);
    const char* name = PkGetFuncName(caller);
    OUT_DIAG("Invalid attempt to free memory page: called from %lx (%s).~", reinterpret_cast<unsigned long>(caller),
             name != nullptr ? name : "");
    return;
  }
  AcquirePageMutex();
  *static_cast<void**>(page) = SHMV->freePageList;
  SHMV->freePageList = page;
  --SHMV->pagesInUse;
  ReleasePageMutex();
}

// ---------------------------------------------------------------------------
// Real memory and the buffer pool limit
// ---------------------------------------------------------------------------

int psGetRealMemSize(long* megabytes) {
  pk::SysconfFunction query = sysconfFunction != nullptr ? sysconfFunction : sysconf;
  long physicalPages = query(_SC_PHYS_PAGES);
  if (physicalPages < 0) {
    TRACE(TR_SHMEM, "SunGetRealMemSize: Failure getting phys_pages\n");
    return -1;
  }
  long pageSize = query(_SC_PAGESIZE);
  if (pageSize < 0) {
    TRACE(TR_SHMEM, "SunGetRealMemSize: Failure getting page_size\n");
    return -1;
  }
  long result = (physicalPages / 1024) * (pageSize / 1024);
  TRACE(TR_SHMEM, "SunGetRealMemSize: Real Memory Size in MB is %ld\n", result);
  if (megabytes != nullptr) *megabytes = result;
  return 0;
}

int psCheckBufPoolSize(long* sizeKb) {
  long realMb = 0;
  if (psGetRealMemSize(&realMb) != 0 || realMb == 0) {
    outMsgf(7843);
    return 0;
  }
  long limit = realMb * 1024 / 10;
  if (sizeKb != nullptr && *sizeKb > limit) {
    TRACE(TR_SHMEM, "psCheckBufPoolSize: newBufPoolSize %ld > 10 percent of real memory, resetting to %ld \n",
          *sizeKb, limit);
    *sizeKb = limit;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// SHOW MEMORY and SHOW ALLOC
// ---------------------------------------------------------------------------

void pk::GetMemoryFigures(MemoryFigures* figures) {
  *figures = MemoryFigures{};
  if (!EnsureAnchor()) return;
  int64_t live = 0;
  int64_t largest = 0;
  AcquireMemMutex();
  for (TrackedHeader* h = SHMV->firstLive; h != nullptr; h = h->next) {
    ++live;
    if (static_cast<int64_t>(h->size) > largest) largest = static_cast<int64_t>(h->size);
  }
  const uint64_t tracked = SHMV->trackedBytes;
  ReleaseMemMutex();
  AcquirePageMutex();
  figures->pagesAllocated = SHMV->pagesAllocated;
  figures->pagesInUse = SHMV->pagesInUse;
  figures->maxPagesInUse = SHMV->maxPagesInUse;
  ReleasePageMutex();
  figures->totalBytes = static_cast<int64_t>(figures->pagesAllocated) * PK_PAGE_SIZE + static_cast<int64_t>(tracked);
  figures->blockCount = static_cast<int32_t>(live + figures->pagesAllocated);
  figures->largestBlock = largest;
}

int pk::CountLiveBlocks() {
  if (SHMV == nullptr) return 0;
  int live = 0;
  AcquireMemMutex();
  for (TrackedHeader* h = SHMV->firstLive; h != nullptr; h = h->next) ++live;
  ReleaseMemMutex();
  return live;
}

void pk::SetSysconfForTest(SysconfFunction function) { sysconfFunction = function; }

void PkShowMemory(OutputStream* stream) {
  pk::MemoryFigures f;
  pk::GetMemoryFigures(&f);
  outPrintf(stream, "Server Memory Usage Information:~~");
  outPrintf(stream, "  Server-tracked memory statistics:~");
  outPrintf(stream, "  ----------------------------------------------------~");
  outPrintf(stream, "  Total memory allocated          %14ld bytes~", static_cast<long>(f.totalBytes));
  outPrintf(stream, "  Number of blocks allocated      %14d~", f.blockCount);
  outPrintf(stream, "  Largest block allocated         %14ld bytes~", static_cast<long>(f.largestBlock));
  outPrintf(stream, "  Page Buffers allocated          %14d pages~", f.pagesAllocated);
  outPrintf(stream, "  Page Buffers in use             %14d pages~", f.pagesInUse);
  outPrintf(stream, "  Max Page Buffers in use         %14d pages~~", f.maxPagesInUse);
  psShowMemory(stream);
}

void psShowMemory(OutputStream*) {}

int pk::CollectAllocGroups(AllocGroup* table, int capacity, bool* ranOut) {
  *ranOut = false;
  if (SHMV == nullptr || table == nullptr) return 0;
  int entries = 0;
  AcquireMemMutex();
  for (TrackedHeader* h = SHMV->firstLive; h != nullptr; h = h->next) {
    int i = 0;
    while (i < entries && !(table[i].line == h->line && table[i].size == h->size && SameFile(table[i].file, h->file))) {
      ++i;
    }
    if (i < entries) {
      ++table[i].count;
      continue;
    }
    if (entries == capacity) {
      *ranOut = true;
      break;
    }
    table[entries++] = AllocGroup{h->file, h->line, 1, h->size};
  }
  ReleaseMemMutex();
  return entries;
}

void pkShowAllocMem(OutputStream* stream) {
  const size_t tableBytes = sizeof(pk::AllocGroup) * pk::PK_ALLOC_TABLE_ENTRIES;
  auto* table = static_cast<pk::AllocGroup*>(PK_ALLOC(tableBytes));
  if (table == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Show Allocated Structures", static_cast<int>(tableBytes));
    return;
  }
  // The work table is live during the walk, so it is listed in its own report.
  bool ranOut = false;
  const int entries = pk::CollectAllocGroups(table, pk::PK_ALLOC_TABLE_ENTRIES, &ranOut);
  // The lines are written after the walk: the output service allocates
  // tracked memory of its own.
  if (ranOut) outPrintf(stream, "Ran out of elements for checking memory.\n");
  outPrintf(stream, "      File  Line   Amount  Entries      Total\n");
  long long total = 0;
  for (int i = 0; i < entries; ++i) {
    long long rowTotal = static_cast<long long>(table[i].size) * table[i].count;
    total += rowTotal;
    outPrintf(stream, "%10.10s %5.d %8.lld %8.d %10.lld\n", BaseName(table[i].file), table[i].line,
              static_cast<long long>(table[i].size), table[i].count, rowTotal);
  }
  outPrintf(stream, "%d entries for %lld total bytes\n", entries, total);
  PK_FREE(table);
}

int pkTestMemory() { return 0; }
