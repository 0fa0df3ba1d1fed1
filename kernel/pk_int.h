// pk internals: the anchor block, the header of a tracked block and the ring
// of recent frees, shared by the kernel's own files (tracked memory, the page
// pool and the SHOW MEMORY/SHOW ALLOC output) and their tests.
//
// Other components reach the anchor only through pkGetAnchor/pkSetAnchor in
// kernel/pk.h. The memory layout and its figures are described in
// kernel/README.md ("Anchor block, tracked memory and page pool").
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/pk.h"

// ---------------------------------------------------------------------------
// Tracked block header
// ---------------------------------------------------------------------------

constexpr uint32_t PK_MAGIC_LIVE = 0x4D424C4Bu;   // "KLBM" in memory
constexpr uint32_t PK_MAGIC_FREED = 0xB2BDB3B4u;  // ~PK_MAGIC_LIVE

// The header sits immediately in front of the address handed to the caller.
// With 64-bit pointers its fields take 56 bytes; it is kept at 64 so that the
// user data stays aligned for any type (and on a multiple of the 32-byte
// allocation grain).
struct TrackedHeader {
  uint32_t magic;           // PK_MAGIC_LIVE while live, PK_MAGIC_FREED once freed
  int32_t line;             // line number given by the caller
  size_t size;              // size the caller asked for
  TrackedHeader* previous;  // next older live block, or null
  TrackedHeader* next;      // next newer live block, or null
  void* caller;             // code address of the caller
  void* allocationStart;    // large block: what the system allocator returned; else null
  const char* file;         // source file name given by the caller
  uint64_t reserved;        // 0; pads the header to PK_HEADER_SIZE
};

constexpr size_t PK_HEADER_SIZE = 64;
static_assert(sizeof(TrackedHeader) == PK_HEADER_SIZE, "tracked header size");

constexpr size_t PK_GRAIN = 32;                 // system requests are rounded to this
constexpr size_t PK_LARGE_BLOCK = 32768;        // from this size on, user data is page-aligned
constexpr size_t PK_PAGE_SIZE = 4096;
constexpr int PK_PAGES_PER_CHUNK = 4000;
constexpr int PK_FREE_RING_SIZE = 400;

// Bytes a block of `size` adds to the tracked byte count: the header, and for
// a large block the page of slack that lets its data start on a page boundary.
constexpr size_t PkTrackedCost(size_t size) {
  return size + PK_HEADER_SIZE + (size >= PK_LARGE_BLOCK ? PK_PAGE_SIZE : 0);
}

// One entry of the ring of recent frees.
struct FreeRingEntry {
  void* address;       // the user address that was freed
  size_t size;         // its requested size
  const char* file;    // the freeing caller's source file
  int32_t line;        // and line
  void* caller;        // the freeing caller's code address
};

// ---------------------------------------------------------------------------
// Anchor block
// ---------------------------------------------------------------------------

// One per process, zero-filled at creation, reached through SHMV. It holds
// the allocator's state and one slot per component's global record.
struct AnchorBlock {
  MutexHandle memoryMutex;       // live list, tracked bytes and the ring of frees
  MutexHandle pageMutex;         // the page pool
  int32_t multiThread;           // 1 once both mutexes exist; locks are taken only then
  TrackedHeader* firstLive;      // oldest live tracked block
  TrackedHeader* lastLive;       // newest live tracked block
  uint64_t trackedBytes;         // bytes held through pkAllocTracked, starting with the anchor
  int32_t reserved;              // 0
  int32_t pagesAllocated;        // pages obtained from the system for the pool
  int32_t pagesInUse;            // pages handed out and not returned
  int32_t maxPagesInUse;         // high-water mark of pagesInUse
  void* freePageList;            // first free page; each free page holds the next in its first word
  int32_t ringIndex;             // next ring entry to write, 0..PK_FREE_RING_SIZE-1
  FreeRingEntry freeRing[PK_FREE_RING_SIZE];
  void* slots[PK_ANCHOR_SLOTS];  // component records, by AnchorSlot
  // Pages of the newest chunk that were never handed out: they follow the free
  // list in address order, and are chained into it only as they are taken, so
  // that a new chunk is not touched page by page when it arrives.
  char* untouchedPages;
  int32_t untouchedCount;
};

namespace pk {

// The figures of SHOW MEMORY, taken under the memory mutex.
struct MemoryFigures {
  int64_t totalBytes;      // pagesAllocated x 4096 + trackedBytes
  int32_t blockCount;      // live tracked blocks + pagesAllocated
  int64_t largestBlock;    // largest requested size among the live blocks
  int32_t pagesAllocated;
  int32_t pagesInUse;
  int32_t maxPagesInUse;
};
void GetMemoryFigures(MemoryFigures* figures);

// Number of live tracked blocks (walks the live list under the memory mutex).
int CountLiveBlocks();
// Tests: the calling thread's next `count` tracked allocations succeed and
// every one after fails, as when memory runs out (-1: none fails).
void SetAllocFailAfterForTest(int count);

// One line of SHOW ALLOC: the live blocks of one source position and size.
struct AllocGroup {
  const char* file;
  int32_t line;
  int32_t count;
  size_t size;
};
constexpr int PK_ALLOC_TABLE_ENTRIES = 1000;

// Walks the live blocks from the oldest under the memory mutex and groups them
// by file name (compared as text), line and size, in order of first
// appearance. Returns the number of groups filled; *ranOut is set when a block
// needed a new group and all `capacity` were taken (the walk stops there).
int CollectAllocGroups(AllocGroup* table, int capacity, bool* ranOut);

// Tests: the system configuration query that psGetRealMemSize asks for the
// number of physical pages and the page size (sysconf's signature). Null puts
// back the real one.
typedef long (*SysconfFunction)(int name);
void SetSysconfForTest(SysconfFunction function);

}  // namespace pk
