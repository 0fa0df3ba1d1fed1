// Internals of the volume manager's copy machinery (database/lvm_sync.cpp),
// used by the reconfiguration (database/lvm_reconfig.cpp): the copy control
// block with its reader and writer threads, the partition copy and the start
// of a synchronisation. See database/README.md ("Reconfiguration and
// mirror synchronisation").
#pragma once

#include <atomic>
#include <cstdint>

#include "database/lvm.h"

struct OutputStream;
struct LvmCCB;

// Pages of a sub-partition and of a batch of the copy.
constexpr int LVM_COPY_SUBPARTITION = 128;
constexpr int LVM_COPY_BATCH = 64;
constexpr int LVM_COPY_BUFFER_BYTES = LVM_COPY_BATCH * LVM_PAGE_SIZE;
constexpr int LVM_CCB_KEEP = 2;

enum LvmCopyOpKind { LVM_COPY_READER = 1, LVM_COPY_WRITER = 2 };

// The reader's or the writer's operation block. Every field but the buffer
// is used under the LVMV mutex.
struct LvmCopyOp {
  int32_t kind;
  uint32_t firstPage;      // first logical page of the batch
  int16_t copySet;
  uint32_t firstPhysPage;  // first physical page of the batch
  unsigned char* buffer;   // 64 pages
  int32_t result;
  ConditionHandle requestCondition;
  ConditionHandle doneCondition;
  int32_t request;
  int32_t done;
  int32_t stop;
  int32_t ended;           // the thread has left its loop
  LvmCCB* ccb;
};

// The copy control block of a synchronisation or a delete move.
struct LvmCCB {
  LvmCCB* next;               // cache list
  LvmDiskDesc* srcDiskP;      // the copy synchronised, or the volume deleted
  LvmDiskDesc* targetDiskP;   // the copy synchronised; null for a move
  int32_t processId;
  LvmLVDesc* lvP;
  int32_t partsCopied;
  int32_t partsToCopy;
  std::atomic<int32_t> cancel;  // set without the mutex
  LvmCopyOp reader;
  LvmCopyOp writer;
};

// A control block with its two threads started: 0; 1 no memory; 60 no
// thread. LVMV mutex held.
int LvmCopyInit(LvmCCB** ccb);
// Stops both threads, waits for their end and returns the block. LVMV mutex
// held.
void LvmCopyEnd(LvmCCB* ccb);
// Copies logical partition `from` onto the place partition `to` describes:
// 0, 2 write failure, 3 read failure. LVMV mutex held (released between
// sub-partitions).
int LvmCopyPartition(LvmCCB* ccb, int32_t from, int32_t to);
// Starts the synchronisation of stale copy `disk`: in the background without
// `out` (LVMV mutex held), else in the foreground (neither the mutex nor the
// configuration latch held), giving the synchronisation's own result.
int LvmStartSyncProcess(LvmDiskDesc* disk, int32_t* processId, OutputStream* out);

// Background process callbacks of the copies.
int LvmCopyQueryProcess(int32_t number, void* ccb, char* status);
int LvmCopyCancelProcess(int32_t number, void* ccb, const char* administrator);
int LvmCopyQueryProcessCounts(int32_t number, void* ccb, int32_t* items, HiLo64* bytes);

namespace lvm {
// Copy control blocks in existence, and the free list's release (tests,
// before LVMV is freed).
int CopyBlocksInExistence();
void FreeCachedCopyBlocks();
// Copy threads (synchronisations, delete moves, the stale copies' start)
// started and not yet ended; tests wait for none.
std::atomic<int>& CopyThreads();
// Forces the written pages of every copy of a copy set that is not offline
// to stable storage. LVMV mutex held.
void SyncCopySet(int16_t copyIndex);
}  // namespace lvm
