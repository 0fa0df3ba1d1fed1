// Internals of the buffer pool shared by its files (database/buf_pool.cpp,
// database/buf_writer.cpp, database/buf_stats.cpp): the buffer descriptor,
// the anchor BUFV and the calls the writer, the pre-fetcher and the restart
// operations share with the latch code. See database/README.md ("Buffer
// pool").
#pragma once

#include <cstdint>

#include "database/buf.h"
#include "database/lvm.h"
#include "database/lvm_io.h"
#include "kernel/pk.h"

// `list` values of a descriptor.
constexpr int16_t BUF_NOLIST = -1;
constexpr int16_t BUF_EMPTY_LIST = 0;
constexpr int16_t BUF_COLD_LIST = 1;
constexpr int16_t BUF_HOT_LIST = 2;
constexpr int16_t BUF_WAIT_LIST = 3;

constexpr int BUF_BATCH_PAGES = 64;     // one write batch
constexpr int BUF_PREFETCH_PAGES = 32;  // one read-ahead request and batch

struct BufDesc {
  BufDesc* hashNext;
  BufDesc* hashPrev;
  BufDesc* listNext;
  BufDesc* listPrev;
  uint32_t pageAddr;      // 0xFFFFFFFF while no page
  unsigned char* buffer;  // the frame, or null
  int16_t list;
  int32_t dpIndex;
  int32_t ckptId;
  Lsn recLsn;
  uint8_t working;
  int32_t ioWaiters;
  uint8_t temp;
  uint8_t valid;
  uint8_t damaged;  // the last read from the volume failed the read check
  uint8_t dirty;
  uint8_t tempDirty;
  uint8_t inDirtyPages;
  uint8_t inRecDirtyPages;
  int16_t checkBit;
  int32_t latchCount;
  Latch latch;
  uint8_t xLatched;
  ConditionHandle ioDone;
  ConditionHandle frameReady;
  BufDesc* freeNext;  // the free descriptor list
};

struct BufPreFetchReq {
  int32_t count;
  int32_t taken;  // pages already gathered into a read batch
  uint32_t pages[BUF_PREFETCH_PAGES];
  BufPreFetchReq* next;
};

struct BufBatchEntry {
  LvmBatchEntry entry;  // page, own frame, check bit
  uint8_t temp;
  int32_t ckptId;
  Lsn selectLsn;
};

struct BufVars {
  MutexHandle mutex;
  int32_t mode;
  int32_t ckptId;
  int32_t numClean;
  int32_t minClean;
  int32_t numTempClean;
  int32_t minTempClean;
  int32_t numEmergency;
  int32_t cumEmergency;
  int32_t maxEmergency;
  uint32_t bufPoolSize;
  int32_t bufDescCount;
  int32_t bufDescMaxFree;
  BufDesc* freeDescs;
  int32_t freeDescCount;
  BufDesc** hashTable;
  BufDesc** dpTable;
  int32_t dpTableSize;
  int32_t dpCount;
  int32_t dpDirty;
  int32_t dpCursor;
  int32_t dpCkptId;
  int32_t dpFreeHint;  // no empty slot lies below it
  BufDesc* lists[4];  // heads of lists 0 to 3 (circular)
  ConditionHandle writerCondition;
  int32_t writerWake;
  int32_t buffersXlatched;
  volatile int32_t xLatchesStopped;
  ConditionHandle xLatchCondition;
  XLatch fullFlushLatch;
  Lsn fullFlushLsn;
  int32_t fullFlushWaiting;
  // The open full flush passes over pages latched exclusively
  // (bufFlushUnlatched).
  int32_t fullFlushSkipsLatched;
  ConditionHandle fullFlushCondition;
  BufBatchEntry writeBatch[BUF_BATCH_PAGES];
  int32_t writerSelecting;
  int32_t writerInBatch;  // from the selection until the batch is written and
                          // settled
  ConditionHandle selectingCondition;
  LvmBatchEntry preFetchBatch[BUF_BATCH_PAGES];
  int32_t preFetchRequest;
  ConditionHandle preFetchCondition;
  BufPreFetchReq* preFetchHead;
  BufPreFetchReq* preFetchTail;
  uint32_t latchRequests;
  uint32_t scavenges;
  uint32_t steals;
  uint32_t waits;
  uint32_t reads;
  uint32_t hashSize;
  // The threads, for the tests' release of the pool (they never end in
  // the server).
  int32_t stopThreads;
  int32_t threadsRunning;
  ConditionHandle threadsCondition;
};

// A broken invariant of the pool ends the server with the invariant's text
// as the pool states it.
#define BUF_ASSERT(expression, text, identifier) \
  ((expression) ? (void)0 : pkLogicAbort((text), __FILE__, __LINE__, (identifier)))

namespace buf {

// BUFV, or null before bufInit.
BufVars* Anchor();
// Buckets of the page hash for a pool of `frames`: 4099, or the first prime
// from frames x 1.1 / 3 on for large pools.
uint32_t HashSize(uint32_t frames);
// All under the pool mutex.
BufDesc* Lookup(BufVars* bv, uint32_t pageAddr);
BufDesc* NewDesc(BufVars* bv);  // fatal ("bufDesc") when none can be had
void HashInsert(BufVars* bv, BufDesc* d);
void HashRemove(BufVars* bv, BufDesc* d);
void ListAppend(BufVars* bv, int list, BufDesc* d);
void ListRemove(BufVars* bv, BufDesc* d);
void DpInsert(BufVars* bv, BufDesc* d);
void DpRemove(BufVars* bv, BufDesc* d);
void Recycle(BufVars* bv, BufDesc* d);   // a clean, unlatched buffer
void FreeDesc(BufVars* bv, BufDesc* d);  // back to the free list (or destroyed)
void Scavenge(BufVars* bv, BufDesc* d);
// The read check of bufSetReadCheck on a page just read (null: sound).
const char* ReadCheck(const void* page);  // gives a frameless descriptor a frame
// A frame that holds no page joins list 0, counted clean.
void AddEmptyFrame(BufVars* bv, unsigned char* frame);
void WakeWriter(BufVars* bv);
void CountClean(BufVars* bv, bool temp);  // one clean frame fewer
void SetThresholds(BufVars* bv, uint32_t frames);
// Threads of the pool.
int DbBufferWriter(void* argument);
int DbBufferPreFetcher(void* argument);
// A descriptor's text of the SHOW output.
void ShowDesc(OutputStream* stream, const BufDesc* d);

// Tests: stops the writer and the pre-fetcher, frees BUFV with every
// descriptor and frame and empties anchor slot 7 (nothing may hold a latch).
void ReleaseForTest();

// Little-endian fields of pages and records.
inline uint32_t GetLe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void PutLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline uint64_t LsnV(Lsn lsn) { return (static_cast<uint64_t>(lsn.hi) << 32) | lsn.lo; }
inline Lsn LsnOf(uint64_t v) { return Lsn{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }

}  // namespace buf
