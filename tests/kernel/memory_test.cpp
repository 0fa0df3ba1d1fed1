// Anchor block, tracked memory, the page pool and the figures of SHOW MEMORY
// and SHOW ALLOC. Cases that print through the error path, or that need the
// system to refuse memory, run in a forked child in a scratch directory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kernel/pk.h"
#include "kernel/pk_int.h"
#include "tests/support/process.h"

namespace {

struct ChildResult {
  int status = -1;  // exit status, or -1 when the child did not exit
  std::string err;
};

// Runs `body` in a child process (a fresh exec of the test binary, see
// zoztest::RunStepInChild) whose working directory and ZOZUZAR_DIR are a
// scratch directory; what it wrote in `err`, its exit status what `body`
// returns. The cases exhaust memory on purpose: in a build with
// AddressSanitizer an allocation too large for it must fail (null) as it
// does in the program (likewise with ThreadSanitizer), so the child is
// told to let it.
// The address space of this process limited to what it has mapped now and
// `room` bytes more (the limit before in *before): setrlimit's result.
int LimitAddressSpace(unsigned long room, struct rlimit* before = nullptr) {
  struct rlimit limit = {};
  getrlimit(RLIMIT_AS, &limit);
  if (before != nullptr) *before = limit;
  std::ifstream statm("/proc/self/statm");
  unsigned long mapped = 0;
  statm >> mapped;
  struct rlimit low = limit;
  low.rlim_cur = mapped * 4096ul + room;
  return setrlimit(RLIMIT_AS, &low);
}

ChildResult InChild(const std::function<int()>& body) {
  std::map<std::string, std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* options = std::getenv(name);
    env[name] = std::string(options != nullptr ? options : "") + ":allocator_may_return_null=1";
  }
  zoztest::StepResult step = zoztest::RunStepInChild(body, 20000, env);
  ChildResult result;
  result.status = step.status;
  result.err = step.output;
  return result;
}

uint64_t Tracked() { return SHMV->trackedBytes; }

TrackedHeader* HeaderOf(void* address) { return static_cast<TrackedHeader*>(address) - 1; }

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(PkShmInit(), 0); }
};

// ---------------------------------------------------------------------------
// Anchor
// ---------------------------------------------------------------------------

TEST_F(MemoryTest, AnchorHoldsItselfAndSecondInitKeepsIt) {
  AnchorBlock* anchor = SHMV;
  ASSERT_NE(anchor, nullptr);
  EXPECT_EQ(pkGetAnchor(ANCHOR_SELF), anchor);
  EXPECT_EQ(PkShmInit(), 0);
  EXPECT_EQ(SHMV, anchor);
  EXPECT_EQ(SHMV->reserved, 0);
  EXPECT_GE(SHMV->pagesAllocated, PK_PAGES_PER_CHUNK);
  EXPECT_EQ(SHMV->pagesAllocated % PK_PAGES_PER_CHUNK, 0);
}

TEST_F(MemoryTest, SlotsOutsideTheRangeAreIgnored) {
  int record = 0;
  void* before = pkGetAnchor(ANCHOR_DRP);
  EXPECT_EQ(pkSetAnchor(ANCHOR_DRP, &record), &record);
  EXPECT_EQ(pkGetAnchor(ANCHOR_DRP), &record);
  pkSetAnchor(ANCHOR_DRP, before);

  void* slotsBefore[PK_ANCHOR_SLOTS];
  std::memcpy(slotsBefore, SHMV->slots, sizeof slotsBefore);
  for (int slot : {-1, PK_ANCHOR_SLOTS, 1000, INT32_MIN}) {
    SCOPED_TRACE(slot);
    pkSetAnchor(slot, &record);
    EXPECT_EQ(pkGetAnchor(slot), nullptr);
  }
  EXPECT_EQ(std::memcmp(slotsBefore, SHMV->slots, sizeof slotsBefore), 0);
}

// Without memory for the anchor's pages the set-up fails with its message,
// and the memory operations answer with null instead of touching an anchor.
TEST_F(MemoryTest, NoMemoryForTheAnchorFailsTheSetUp) {
  ChildResult r = InChild([]() -> int {
    SHMV = nullptr;  // as in a process that has not set the anchor up yet
    struct rlimit limit = {};
    if (LimitAddressSpace(4ul << 20, &limit) != 0) return 10;  // less than the first pages
    if (PkShmInit() != -1) return 1;
    if (SHMV != nullptr) return 2;
    if (PK_ALLOC(10) != nullptr) return 3;
    if (pkAllocPage() != nullptr) return 4;
    if (pkGetAnchor(ANCHOR_SELF) != nullptr) return 5;
    setrlimit(RLIMIT_AS, &limit);
    if (PkShmInit() != 0 || pkGetAnchor(ANCHOR_SELF) != SHMV) return 6;
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Unable to initialize shared memory services."), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// Tracked blocks
// ---------------------------------------------------------------------------

TEST_F(MemoryTest, BlockSizesAccountingAndAlignment) {
  struct Case {
    size_t size;
    bool large;
  };
  const Case cases[] = {{0, false},     {1, false},      {100, false},    {4096, false},
                        {32767, false}, {32768, true},   {32769, true},   {100000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const uint64_t before = Tracked();
    const int liveBefore = pk::CountLiveBlocks();
    auto* p = static_cast<unsigned char*>(pkAllocTracked("sizes.cpp", 42, c.size));
    ASSERT_NE(p, nullptr);
    const size_t expected = c.size + PK_HEADER_SIZE + (c.large ? PK_PAGE_SIZE : 0);
    EXPECT_EQ(Tracked() - before, expected);
    EXPECT_EQ(pk::CountLiveBlocks(), liveBefore + 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    if (c.large) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % PK_PAGE_SIZE, 0u);
    }
    TrackedHeader* h = HeaderOf(p);
    EXPECT_EQ(h->magic, PK_MAGIC_LIVE);
    EXPECT_EQ(h->size, c.size);
    EXPECT_STREQ(h->file, "sizes.cpp");
    EXPECT_EQ(h->line, 42);
    EXPECT_EQ(h->allocationStart != nullptr, c.large);
    EXPECT_EQ(SHMV->lastLive, h);
    std::memset(p, 0xA5, c.size);  // the whole block is usable
    pkFreeTracked("sizes.cpp", 43, p);
    EXPECT_EQ(Tracked(), before);
    EXPECT_EQ(pk::CountLiveBlocks(), liveBefore);
  }
}

TEST_F(MemoryTest, LiveListStaysLinkedWhateverOrderBlocksAreFreed) {
  const int orders[][3] = {{0, 1, 2}, {1, 0, 2}, {2, 1, 0}, {1, 2, 0}};
  for (const auto& order : orders) {
    TrackedHeader* oldLast = SHMV->lastLive;
    void* blocks[3];
    for (int i = 0; i < 3; ++i) blocks[i] = PK_ALLOC(16 + i);
    ASSERT_EQ(HeaderOf(blocks[0])->previous, oldLast);
    EXPECT_EQ(HeaderOf(blocks[0])->next, HeaderOf(blocks[1]));
    EXPECT_EQ(HeaderOf(blocks[2])->previous, HeaderOf(blocks[1]));
    EXPECT_EQ(SHMV->lastLive, HeaderOf(blocks[2]));
    std::set<void*> remaining(blocks, blocks + 3);
    for (int index : order) {
      PK_FREE(blocks[index]);
      remaining.erase(blocks[index]);
      // Walking the list from either end finds exactly the other blocks.
      std::set<void*> forward, backward;
      for (TrackedHeader* h = SHMV->firstLive; h != nullptr; h = h->next) {
        if (h->next != nullptr) {
          EXPECT_EQ(h->next->previous, h);
        }
        if (remaining.count(h + 1)) forward.insert(h + 1);
      }
      for (TrackedHeader* h = SHMV->lastLive; h != nullptr; h = h->previous) {
        if (remaining.count(h + 1)) backward.insert(h + 1);
      }
      EXPECT_EQ(forward, remaining);
      EXPECT_EQ(backward, remaining);
    }
    EXPECT_EQ(SHMV->lastLive, oldLast);
  }
}

TEST_F(MemoryTest, RingKeepsTheLast400Frees) {
  const int start = SHMV->ringIndex;
  std::vector<void*> addresses;
  for (int i = 0; i < PK_FREE_RING_SIZE + 1; ++i) {
    void* p = pkAllocTracked("ring.cpp", 1, 10 + i);
    ASSERT_NE(p, nullptr);
    addresses.push_back(p);
    pkFreeTracked("freer.cpp", 1000 + i, p);
  }
  EXPECT_EQ(SHMV->ringIndex, (start + 1) % PK_FREE_RING_SIZE);
  // The 401st free overwrote the oldest entry; every other entry is one of
  // the last 400, in order of freeing.
  for (int k = 1; k <= PK_FREE_RING_SIZE; ++k) {
    const int freeNumber = k;  // 0-based number of the free
    const FreeRingEntry& e = SHMV->freeRing[(start + freeNumber) % PK_FREE_RING_SIZE];
    SCOPED_TRACE(freeNumber);
    EXPECT_EQ(e.address, addresses[freeNumber]);
    EXPECT_EQ(e.size, static_cast<size_t>(10 + freeNumber));
    EXPECT_STREQ(e.file, "freer.cpp");
    EXPECT_EQ(e.line, 1000 + freeNumber);
  }
}

// A second free, a free of memory that was never tracked, a null pointer or
// a block whose header was overwritten: each is reported and changes nothing.
TEST_F(MemoryTest, BadFreesAreReportedAndChangeNothing) {
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"twice", "Invalid attempt to free memory (invalid header); called from "},
      {"foreign", "Invalid attempt to free memory (invalid header); called from "},
      {"stack", "Invalid attempt to free memory (invalid header); called from "},
      {"null", "Invalid attempt to free memory (invalid pointer); called from "},
      {"low", "Invalid attempt to free memory (invalid pointer); called from "},
      {"overwritten", "Invalid attempt to free memory (invalid header); called from "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    ChildResult r = InChild([&name]() -> int {
      void* keep = PK_ALLOC(64);
      void* target = nullptr;
      void* foreign = nullptr;
      unsigned char stackBytes[256] = {};
      if (name == "twice") {
        target = PK_ALLOC(100);
        PK_FREE(target);
      } else if (name == "foreign") {
        foreign = std::malloc(200);
        target = static_cast<char*>(foreign) + 64;
      } else if (name == "stack") {
        target = stackBytes + 128;
      } else if (name == "low") {
        target = reinterpret_cast<void*>(uintptr_t{8});
      } else if (name == "overwritten") {
        target = PK_ALLOC(100);
        HeaderOf(target)->magic = 0;  // an underrun of the block before it
      }
      const uint64_t tracked = SHMV->trackedBytes;
      const int live = pk::CountLiveBlocks();
      const int ring = SHMV->ringIndex;
      TrackedHeader* first = SHMV->firstLive;
      TrackedHeader* last = SHMV->lastLive;
      pkFreeTracked("caller.cpp", 77, target);
      if (SHMV->trackedBytes != tracked) return 1;
      if (pk::CountLiveBlocks() != live) return 2;
      if (SHMV->ringIndex != ring) return 3;
      if (SHMV->firstLive != first || SHMV->lastLive != last) return 4;
      if (name == "overwritten") {
        // The block stays live; once its header is sound again it frees.
        HeaderOf(target)->magic = PK_MAGIC_LIVE;
        PK_FREE(target);
        if (pk::CountLiveBlocks() != live - 1) return 5;
      }
      PK_FREE(keep);
      std::free(foreign);
      return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(caller.cpp (77))."), std::string::npos) << r.err;
  }
}

TEST_F(MemoryTest, AllocationFailureReturnsNullAndChangesNothing) {
  const size_t sizes[] = {SIZE_MAX, SIZE_MAX - 100, size_t{1} << 40};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    ChildResult r = InChild([size]() -> int {
      // Leave the child a little room beyond what it has mapped now.
      if (LimitAddressSpace(64ul << 20) != 0) return 10;
      const uint64_t tracked = SHMV->trackedBytes;
      const int live = pk::CountLiveBlocks();
      void* p = PK_ALLOC(size);
      if (p != nullptr) return 1;
      if (SHMV->trackedBytes != tracked || pk::CountLiveBlocks() != live) return 2;
      void* small = PK_ALLOC(100);  // the allocator still works
      if (small == nullptr) return 3;
      PK_FREE(small);
      return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Memory allocation error."), std::string::npos) << r.err;
  }
}

// Once the thread package has started, the memory and page mutexes exist and
// threads allocate and free at the same time without losing a block, a byte
// of the count or a page.
struct Churn {
  int seed;
  int failures;
};

int ChurnMemory(void* argument) {
  auto* churn = static_cast<Churn*>(argument);
  void* held[16] = {};
  void* pages[4] = {};
  unsigned state = static_cast<unsigned>(churn->seed);
  for (int i = 0; i < 3000; ++i) {
    state = state * 1103515245u + 12345u;
    int slot = static_cast<int>((state >> 16) % 16);
    if (held[slot] != nullptr) {
      auto* bytes = static_cast<unsigned char*>(held[slot]);
      if (bytes[0] != static_cast<unsigned char>(slot)) ++churn->failures;
      PK_FREE(held[slot]);
      held[slot] = nullptr;
    } else {
      size_t size = (state >> 8) % 7 == 0 ? 40000 : 1 + (state >> 4) % 500;
      held[slot] = PK_ALLOC(size);
      if (held[slot] == nullptr) {
        ++churn->failures;
      } else {
        std::memset(held[slot], slot, size);
      }
    }
    int page = static_cast<int>((state >> 12) % 4);
    if (pages[page] != nullptr) {
      pkFreePage(pages[page]);
      pages[page] = nullptr;
    } else {
      pages[page] = pkAllocPage();
      if (pages[page] == nullptr) ++churn->failures;
    }
  }
  for (void* p : held) {
    if (p != nullptr) PK_FREE(p);
  }
  for (void* p : pages) {
    if (p != nullptr) pkFreePage(p);
  }
  return 0;
}

int ChurnNothing(void*) { return 0; }

TEST_F(MemoryTest, ThreadsAllocateAndFreeUnderTheMutexes) {
  if (pkGetAnchor(ANCHOR_MONITOR_POOLS) == nullptr) {
    ASSERT_EQ(PkMonInit(), 0);
  }
  ASSERT_EQ(PkThreadInit(nullptr), 0);
  ASSERT_EQ(SHMV->multiThread, 1);  // the thread package created both mutexes
  EXPECT_NE(SHMV->memoryMutex, nullptr);
  EXPECT_NE(SHMV->pageMutex, nullptr);
  EXPECT_NE(SHMV->memoryMutex, SHMV->pageMutex);
  EXPECT_EQ(PkShmMultiThread(), 0);  // a second call changes nothing
  // The thread package keeps the descriptors of ended threads for the next
  // ones: a first round of idle threads makes them exist before the count.
  Churn churns[4];
  int numbers[4];
  for (int t = 0; t < 4; ++t) {
    churns[t] = Churn{t + 1, 0};
    ASSERT_EQ(pkBeginThread(ChurnNothing, &churns[t], &numbers[t]), 0);
  }
  for (int t = 0; t < 4; ++t) pkJoinThread(numbers[t]);
  const uint64_t tracked = Tracked();
  const int live = pk::CountLiveBlocks();
  const int pagesInUse = SHMV->pagesInUse;

  for (int t = 0; t < 4; ++t) {
    churns[t] = Churn{t + 1, 0};
    ASSERT_EQ(pkBeginThread(ChurnMemory, &churns[t], &numbers[t]), 0);
  }
  for (int t = 0; t < 4; ++t) pkJoinThread(numbers[t]);
  for (const Churn& c : churns) EXPECT_EQ(c.failures, 0);
  EXPECT_EQ(Tracked(), tracked);
  EXPECT_EQ(pk::CountLiveBlocks(), live);
  EXPECT_EQ(SHMV->pagesInUse, pagesInUse);
}

// ---------------------------------------------------------------------------
// Page pool
// ---------------------------------------------------------------------------

TEST_F(MemoryTest, PagesAreAlignedDistinctAndReused) {
  const int inUse = SHMV->pagesInUse;
  std::vector<unsigned char*> pages;
  for (int i = 0; i < 50; ++i) {
    auto* page = static_cast<unsigned char*>(pkAllocPage());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % PK_PAGE_SIZE, 0u);
    std::memset(page, i, PK_PAGE_SIZE);
    pages.push_back(page);
  }
  EXPECT_EQ(std::set<unsigned char*>(pages.begin(), pages.end()).size(), pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(pages[i][0], static_cast<unsigned char>(i));
    EXPECT_EQ(pages[i][PK_PAGE_SIZE - 1], static_cast<unsigned char>(i));
  }
  EXPECT_EQ(SHMV->pagesInUse, inUse + 50);
  EXPECT_GE(SHMV->maxPagesInUse, inUse + 50);
  // The page freed last is the next one handed out.
  pkFreePage(pages[7]);
  pkFreePage(pages[3]);
  EXPECT_EQ(pkAllocPage(), pages[3]);
  EXPECT_EQ(pkAllocPage(), pages[7]);
  for (unsigned char* page : pages) pkFreePage(page);
  EXPECT_EQ(SHMV->pagesInUse, inUse);
}

TEST_F(MemoryTest, PoolGrowsByAChunkWhenEveryPageIsInUse) {
  pk::MemoryFigures before;
  pk::GetMemoryFigures(&before);
  const int freePages = SHMV->pagesAllocated - SHMV->pagesInUse;
  std::vector<void*> pages;
  for (int i = 0; i < freePages; ++i) pages.push_back(pkAllocPage());
  EXPECT_EQ(SHMV->pagesAllocated, before.pagesAllocated);
  void* extra = pkAllocPage();  // the first page of a new chunk
  ASSERT_NE(extra, nullptr);
  pages.push_back(extra);
  pk::MemoryFigures grown;
  pk::GetMemoryFigures(&grown);
  EXPECT_EQ(grown.pagesAllocated, before.pagesAllocated + PK_PAGES_PER_CHUNK);
  EXPECT_EQ(grown.pagesInUse, before.pagesInUse + freePages + 1);
  EXPECT_EQ(grown.maxPagesInUse, grown.pagesInUse);
  EXPECT_EQ(grown.blockCount, before.blockCount + PK_PAGES_PER_CHUNK);
  EXPECT_EQ(grown.totalBytes, before.totalBytes + int64_t{PK_PAGES_PER_CHUNK} * PK_PAGE_SIZE);
  for (void* page : pages) pkFreePage(page);
  pk::MemoryFigures after;
  pk::GetMemoryFigures(&after);
  EXPECT_EQ(after.pagesInUse, before.pagesInUse);
  EXPECT_EQ(after.pagesAllocated, grown.pagesAllocated);  // never given back
  EXPECT_EQ(after.maxPagesInUse, grown.maxPagesInUse);
}

TEST_F(MemoryTest, NoMemoryForAChunkGivesNullAndLeavesThePool) {
  ChildResult r = InChild([]() -> int {
    std::vector<void*> pages;
    while (SHMV->freePageList != nullptr || SHMV->untouchedCount > 0) pages.push_back(pkAllocPage());
    const int allocated = SHMV->pagesAllocated;
    const int inUse = SHMV->pagesInUse;
    struct rlimit limit = {};
    if (LimitAddressSpace(4ul << 20, &limit) != 0) return 10;  // less than a chunk
    if (pkAllocPage() != nullptr) return 1;
    if (SHMV->pagesAllocated != allocated || SHMV->pagesInUse != inUse) return 2;
    setrlimit(RLIMIT_AS, &limit);
    if (pkAllocPage() == nullptr) return 3;
    if (SHMV->pagesAllocated != allocated + PK_PAGES_PER_CHUNK) return 4;
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");  // no message for an empty pool
}

TEST_F(MemoryTest, FreeingANullPageIsADiagnostic) {
  ChildResult r = InChild([]() -> int {
    const int inUse = SHMV->pagesInUse;
    pkFreePage(nullptr);
    return SHMV->pagesInUse == inUse ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Invalid attempt to free memory page: called from "), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// Real memory and the buffer pool limit
// ---------------------------------------------------------------------------

long fakePhysPages = 0;
long fakePageSize = 0;
long FakeSysconf(int name) {
  if (name == _SC_PHYS_PAGES) return fakePhysPages;
  if (name == _SC_PAGESIZE) return fakePageSize;
  return -1;
}

class RealMemoryTest : public MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    pk::SetSysconfForTest(FakeSysconf);
  }
  void TearDown() override { pk::SetSysconfForTest(nullptr); }
};

TEST_F(RealMemoryTest, RealMemoryInMegabytes) {
  struct Case {
    long physPages, pageSize;
    int rc;
    long megabytes;
  };
  const Case cases[] = {
      {256000, 4096, 0, 1000},   // 250 x 4
      {1023, 4096, 0, 0},        // each division rounds down
      {2048, 1500, 0, 2},        // 2 x 1
      {-1, 4096, -1, 0},         // the page count cannot be had
      {256000, -1, -1, 0},       // the page size cannot be had
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.physPages);
    fakePhysPages = c.physPages;
    fakePageSize = c.pageSize;
    long mb = -7;
    EXPECT_EQ(psGetRealMemSize(&mb), c.rc);
    EXPECT_EQ(mb, c.rc == 0 ? c.megabytes : -7);
  }
}

TEST_F(RealMemoryTest, BufferPoolIsCappedAtTenPercent) {
  struct Case {
    long physPages;  // with 4096-byte pages; 256000 is 1000 MB
    long requestKb;
    long resultKb;
  };
  const Case cases[] = {
      {256000, 200000, 102400}, {256000, 102401, 102400}, {256000, 102400, 102400},
      {256000, 50000, 50000},   {1000, 200000, 200000},   // 0 MB: not checked
      {-1, 200000, 200000},                                // unknown: not checked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requestKb);
    fakePhysPages = c.physPages;
    fakePageSize = 4096;
    long size = c.requestKb;
    EXPECT_EQ(psCheckBufPoolSize(&size), 0);
    EXPECT_EQ(size, c.resultKb);
  }
}

TEST_F(MemoryTest, RealMemoryOfThisMachine) {
  long mb = 0;
  EXPECT_EQ(psGetRealMemSize(&mb), 0);
  EXPECT_GT(mb, 0);
}

// ---------------------------------------------------------------------------
// SHOW MEMORY and SHOW ALLOC figures
// ---------------------------------------------------------------------------

TEST_F(MemoryTest, ShowMemoryFiguresFollowBlocks) {
  pk::MemoryFigures before;
  pk::GetMemoryFigures(&before);
  EXPECT_EQ(before.totalBytes, int64_t{before.pagesAllocated} * PK_PAGE_SIZE + static_cast<int64_t>(Tracked()));
  EXPECT_EQ(before.blockCount, pk::CountLiveBlocks() + before.pagesAllocated);

  const size_t big = static_cast<size_t>(before.largestBlock) + 12345;
  void* p = PK_ALLOC(big);
  ASSERT_NE(p, nullptr);
  pk::MemoryFigures with;
  pk::GetMemoryFigures(&with);
  EXPECT_EQ(with.largestBlock, static_cast<int64_t>(big));
  EXPECT_EQ(with.blockCount, before.blockCount + 1);
  EXPECT_EQ(with.totalBytes, before.totalBytes + static_cast<int64_t>(PkTrackedCost(big)));
  PK_FREE(p);
  pk::MemoryFigures after;
  pk::GetMemoryFigures(&after);
  EXPECT_EQ(after.largestBlock, before.largestBlock);
  EXPECT_EQ(after.totalBytes, before.totalBytes);
}

std::vector<pk::AllocGroup> GroupsOf(const char* file) {
  std::vector<pk::AllocGroup> table(pk::PK_ALLOC_TABLE_ENTRIES);
  bool ranOut = false;
  int n = pk::CollectAllocGroups(table.data(), static_cast<int>(table.size()), &ranOut);
  std::vector<pk::AllocGroup> mine;
  for (int i = 0; i < n; ++i) {
    if (table[i].file != nullptr && std::strcmp(table[i].file, file) == 0) mine.push_back(table[i]);
  }
  return mine;
}

TEST_F(MemoryTest, ShowAllocGroupsByFileTextLineAndSize) {
  // Two copies of the same name at different addresses count as one file.
  static char nameA[] = "group_test.cpp";
  static char nameB[] = "group_test.cpp";
  ASSERT_NE(static_cast<void*>(nameA), static_cast<void*>(nameB));
  std::vector<void*> blocks;
  blocks.push_back(pkAllocTracked(nameA, 10, 100));
  blocks.push_back(pkAllocTracked(nameB, 10, 100));
  blocks.push_back(pkAllocTracked(nameA, 11, 100));  // another line
  blocks.push_back(pkAllocTracked(nameA, 10, 200));  // another size
  blocks.push_back(pkAllocTracked(nameA, 10, 100));
  std::vector<pk::AllocGroup> groups = GroupsOf("group_test.cpp");
  ASSERT_EQ(groups.size(), 3u);
  // In order of first appearance.
  EXPECT_EQ(groups[0].line, 10);
  EXPECT_EQ(groups[0].size, 100u);
  EXPECT_EQ(groups[0].count, 3);
  EXPECT_EQ(groups[1].line, 11);
  EXPECT_EQ(groups[1].count, 1);
  EXPECT_EQ(groups[2].size, 200u);
  EXPECT_EQ(groups[2].count, 1);
  for (void* p : blocks) PK_FREE(p);
  EXPECT_TRUE(GroupsOf("group_test.cpp").empty());
}

TEST_F(MemoryTest, ShowAllocStopsWhenTheTableIsFull) {
  std::vector<void*> blocks;
  for (int i = 0; i < pk::PK_ALLOC_TABLE_ENTRIES + 1; ++i) blocks.push_back(pkAllocTracked("full.cpp", i, 8));
  std::vector<pk::AllocGroup> table(pk::PK_ALLOC_TABLE_ENTRIES);
  bool ranOut = false;
  EXPECT_EQ(pk::CollectAllocGroups(table.data(), pk::PK_ALLOC_TABLE_ENTRIES, &ranOut), pk::PK_ALLOC_TABLE_ENTRIES);
  EXPECT_TRUE(ranOut);
  for (void* p : blocks) PK_FREE(p);
  // With room to spare nothing runs out.
  std::vector<pk::AllocGroup> roomy(pk::CountLiveBlocks() + 1);
  int n = pk::CollectAllocGroups(roomy.data(), static_cast<int>(roomy.size()), &ranOut);
  EXPECT_FALSE(ranOut);
  EXPECT_LE(n, pk::CountLiveBlocks());
}

}  // namespace

// ---------------------------------------------------------------------------
// SHOW MEMORY and SHOW ALLOC texts, read back from an output stream
// ---------------------------------------------------------------------------

#include "tests/kernel/out_test_support.h"

namespace {

std::string StreamText(OutputStream* stream) {
  std::string text;
  for (const outtest::Record& r : outtest::Drain(stream)) {
    if (r.type == OUT_REC_TEXT) text += r.text;
  }
  return text;
}

std::vector<std::string> Split(const std::string& text, char end) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == end) {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string Format(const char* format, long long value) {
  char line[128];
  std::snprintf(line, sizeof line, format, value);
  return line;
}

class ShowTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.ok()) << service_.compilerOutput();
    stream_ = outtest::Open(OUT_CATCH_MOUNT, 1);
    ASSERT_NE(stream_, nullptr);
    // The reports are read after they are written: the writer must not wait
    // at the stream's limit for a reader.
    ASSERT_EQ(outSetStreamAttr(stream_, OUT_NO_LIMIT_Q), 0);
  }
  void TearDown() override {
    if (stream_ != nullptr) outCloseStream(stream_);
  }
  outtest::OutputService service_;
  OutputStream* stream_ = nullptr;
};

TEST_F(ShowTextTest, ShowMemoryPrintsTheFigures) {
  // The largest block now: larger than any that other tests of the process
  // keep alive (the function names of the thread package, for one).
  pk::MemoryFigures before;
  pk::GetMemoryFigures(&before);
  const int64_t largest = std::max<int64_t>(777777, before.largestBlock + 4096);
  void* block = PK_ALLOC(static_cast<size_t>(largest));
  void* page = pkAllocPage();
  pk::MemoryFigures f;
  pk::GetMemoryFigures(&f);
  PkShowMemory(stream_);
  const std::vector<std::string> lines = Split(StreamText(stream_), '~');
  const std::vector<std::string> expected = {
      "Server Memory Usage Information:",
      "",
      "  Server-tracked memory statistics:",
      "  ----------------------------------------------------",
      Format("  Total memory allocated          %14lld bytes", f.totalBytes),
      Format("  Number of blocks allocated      %14lld", f.blockCount),
      Format("  Largest block allocated         %14lld bytes", static_cast<long long>(largest)),
      Format("  Page Buffers allocated          %14lld pages", f.pagesAllocated),
      Format("  Page Buffers in use             %14lld pages", f.pagesInUse),
      Format("  Max Page Buffers in use         %14lld pages", f.maxPagesInUse),
      "",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_GE(f.pagesInUse, 1);
  pkFreePage(page);
  PK_FREE(block);
}

TEST_F(ShowTextTest, ShowAllocListsGroupsAndTheirTotal) {
  static const char file[] = "/some/dir/alloctext.cpp";
  std::vector<void*> blocks;
  for (int i = 0; i < 3; ++i) blocks.push_back(pkAllocTracked(file, 4242, 333));
  blocks.push_back(pkAllocTracked(file, 4243, 5));
  pkShowAllocMem(stream_);
  const std::vector<std::string> lines = Split(StreamText(stream_), '\n');
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "      File  Line   Amount  Entries      Total");
  // Every row: the file's base name cut to ten characters, line, size,
  // count and their product; the last line adds them up.
  long long total = 0;
  int rows = 0;
  bool sawGroup = false, sawSingle = false, sawWorkTable = false;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    char name[11] = {};
    int line = 0, count = 0;
    long long size = 0, rowTotal = 0;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "%10c %d %lld %d %lld", name, &line, &size, &count, &rowTotal), 5)
        << lines[i];
    EXPECT_EQ(rowTotal, size * count) << lines[i];
    total += rowTotal;
    ++rows;
    if (lines[i] == "alloctext.  4242      333        3        999") sawGroup = true;
    if (lines[i] == "alloctext.  4243        5        1          5") sawSingle = true;
    if (std::string(name) == "tracked_me" && size == static_cast<long long>(sizeof(pk::AllocGroup)) * 1000) {
      sawWorkTable = true;  // the work table is live during its own walk
    }
  }
  EXPECT_TRUE(sawGroup);
  EXPECT_TRUE(sawSingle);
  EXPECT_TRUE(sawWorkTable);
  EXPECT_EQ(lines.back(), std::to_string(rows) + " entries for " + std::to_string(total) + " total bytes");
  for (void* p : blocks) PK_FREE(p);
}

TEST_F(ShowTextTest, ShowAllocSaysWhenItRanOutOfEntries) {
  std::vector<void*> blocks;
  for (int i = 0; i < pk::PK_ALLOC_TABLE_ENTRIES + 1; ++i) blocks.push_back(pkAllocTracked("many.cpp", i, 8));
  pkShowAllocMem(stream_);
  const std::vector<std::string> lines = Split(StreamText(stream_), '\n');
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Ran out of elements for checking memory.");
  EXPECT_EQ(lines[1], "      File  Line   Amount  Entries      Total");
  EXPECT_EQ(lines.size(), 2u + pk::PK_ALLOC_TABLE_ENTRIES + 1);
  EXPECT_EQ(lines.back().rfind("1000 entries for ", 0), 0u) << lines.back();
  for (void* p : blocks) PK_FREE(p);
}

}  // namespace
