// Mirror synchronisation and partition copy: the copy control blocks with
// their reader and writer threads, the double-buffered copy of a partition,
// the synchronisation of a stale copy as a background process and the start
// of every stale copy's synchronisation. The delete move that uses the same
// copy is in lvm_reconfig.cpp. See database/README.md ("Reconfiguration and
// mirror synchronisation").
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <new>
#include <vector>

#include "database/bd.h"
#include "database/lvm.h"
#include "database/lvm_io.h"
#include "database/lvm_copy_int.h"
#include "database/lvm_int.h"
#include "database/lvm_io_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/tr.h"

namespace {

// Copies partitions between mirrors through copy control blocks, each with one reader and one
// writer thread. LvmStartSyncProcess obtains a block from LvmCopyInit, registers a process for it
// and starts LvmSyncVolume, which calls LvmCopyPartition for each allocated partition of the
// disk's copy set; that in turn passes batches to the two threads through CopySubpartition.
// LVMV->mutex protects the request flags, the block pool and the tables, and the condition waits
// give it up while they sleep. A block ends in LvmCopyEnd, which must see both threads finished
// before the block can be reused. lvmSyncMirrors starts this work for all stale disks, and the
// functions at the end only force open disks to stable storage.
std::atomic<int> gCopyThreads{0};

// Pause between two looks at a copy set that another synchronisation is still using: ten seconds.
constexpr int kCopyWaitMs = 10000;
// Widened before the multiplication, so that products with a partition count are also computed in
// 64 bits.
constexpr int64_t kPartitionBytes = static_cast<int64_t>(LVM_PARTITION_PAGES) * LVM_PAGE_SIZE;

int CachedLimit() { return LVMV->ccbPool.keep > 0 ? LVMV->ccbPool.keep : LVM_CCB_KEEP; }

// Leaves the buffer and the conditions alone, since they outlive a single use of the block.
// Clearing stop and ended is essential for a cached block: its former threads left both at 1, so a
// new thread would quit at once and StopOp would not wait for it.
void ResetOp(LvmCopyOp* op, int kind, LvmCCB* ccb) {
  op->kind = kind;
  op->firstPage = 0;
  op->copySet = -1;
  op->firstPhysPage = 0;
  op->result = 0;
  op->request = 0;
  op->done = 0;
  op->stop = 0;
  op->ended = 0;
  op->ccb = ccb;
}

void ResetCCB(LvmCCB* ccb) {
  ccb->next = nullptr;
  ccb->srcDiskP = nullptr;
  ccb->targetDiskP = nullptr;
  ccb->processId = 0;
  ccb->lvP = nullptr;
  // Both counters stay at -1 until a process is set up for the block, which tells unset from zero
  // partitions.
  ccb->partsCopied = -1;
  ccb->partsToCopy = -1;
  ccb->cancel.store(0);
  ResetOp(&ccb->reader, LVM_COPY_READER, ccb);
  ResetOp(&ccb->writer, LVM_COPY_WRITER, ccb);
}

// Both threads must have ended, because their conditions and buffers disappear here. The
// destructor is called by hand since the block was built with placement new in PK_ALLOC memory.
void DestroyCCB(LvmCCB* ccb) {
  pkDestroyCondition(&ccb->reader.requestCondition);
  pkDestroyCondition(&ccb->reader.doneCondition);
  pkDestroyCondition(&ccb->writer.requestCondition);
  pkDestroyCondition(&ccb->writer.doneCondition);
  if (ccb->reader.buffer != nullptr) PK_FREE(ccb->reader.buffer);
  if (ccb->writer.buffer != nullptr) PK_FREE(ccb->writer.buffer);
  ccb->~LvmCCB();
  PK_FREE(ccb);
}

// Prefers a cached block, whose buffers and conditions are ready for use. The pool is changed
// without taking a lock here, so the caller must hold the LVMV mutex.
LvmCCB* AllocCCB() {
  auto* cached = static_cast<LvmCCB*>(LVMV->ccbPool.freeList);
  if (cached != nullptr) {
    LVMV->ccbPool.freeList = cached->next;
    ResetCCB(cached);
    return cached;
  }
  void* raw = PK_ALLOC(sizeof(LvmCCB));
  if (raw == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "copy control block", static_cast<int>(sizeof(LvmCCB)));
    return nullptr;
  }
  std::memset(raw, 0, sizeof(LvmCCB));
  auto* ccb = new (raw) LvmCCB;
  ccb->reader.buffer = static_cast<unsigned char*>(PK_ALLOC(LVM_COPY_BUFFER_BYTES));
  if (ccb->reader.buffer == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "XLarge (read) copy buffer", LVM_COPY_BUFFER_BYTES);
    ccb->~LvmCCB();
    PK_FREE(ccb);
    return nullptr;
  }
  ccb->writer.buffer = static_cast<unsigned char*>(PK_ALLOC(LVM_COPY_BUFFER_BYTES));
  if (ccb->writer.buffer == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "XLarge (write) copy buffer", LVM_COPY_BUFFER_BYTES);
    PK_FREE(ccb->reader.buffer);
    ccb->~LvmCCB();
    PK_FREE(ccb);
    return nullptr;
  }
  // The conditions are created only after both buffers exist, so the failure exits above have no
  // conditions to destroy.
  pkCreateCondition(&ccb->reader.requestCondition);
  pkCreateCondition(&ccb->reader.doneCondition);
  pkCreateCondition(&ccb->writer.requestCondition);
  pkCreateCondition(&ccb->writer.doneCondition);
  // Counts blocks in existence, in use or cached; taking one from the free list therefore leaves
  // the number as it is.
  ++LVMV->ccbPool.count;
  ResetCCB(ccb);
  return ccb;
}

// The threads of the block must have ended. With a limit of 2 and 3 blocks in existence, the first
// one returned is destroyed and the next two go to the free list.
void FreeCCB(LvmCCB* ccb) {
  if (LVMV->ccbPool.count > CachedLimit()) {
    --LVMV->ccbPool.count;
    DestroyCCB(ccb);
    return;
  }
  ccb->next = static_cast<LvmCCB*>(LVMV->ccbPool.freeList);
  LVMV->ccbPool.freeList = ccb;
}

// The 64 entries of a batch, each with its slice of the block's buffer.
void BuildBatch(const LvmCopyOp* op, LvmBatchEntry* entries, uint32_t* physPages) {
  // Logical and physical pages advance together. With firstPage 64 and firstPhysPage 1000, entry 5
  // is logical page 69 at physical page 1005, and its data lies 5 pages into the buffer.
  for (int i = 0; i < LVM_COPY_BATCH; ++i) {
    entries[i].page = op->firstPage + static_cast<uint32_t>(i);
    entries[i].buffer = op->buffer + static_cast<size_t>(i) * LVM_PAGE_SIZE;
    entries[i].unused = 0;
    entries[i].checkBit = 0;
    entries[i].driverWord = 0;
    physPages[i] = op->firstPhysPage + static_cast<uint32_t>(i);
  }
}

// Every failure is reduced to LVM_READ_FAILED, one of the codes that LvmStartSyncProcess hands on
// unchanged to its caller.
int ReadBatch(LvmCopyOp* op) {
  LvmBatchEntry entries[LVM_COPY_BATCH];
  uint32_t physPages[LVM_COPY_BATCH];
  BuildBatch(op, entries, physPages);
  return LvmNormalRead(op->copySet, entries, LVM_COPY_BATCH, physPages, 1) == LVM_OK ? LVM_OK : LVM_READ_FAILED;
}

int WriteBatch(LvmCopyOp* op) {
  LvmBatchEntry entries[LVM_COPY_BATCH];
  uint32_t physPages[LVM_COPY_BATCH];
  BuildBatch(op, entries, physPages);
  LvmDiskDesc* target = op->ccb->targetDiskP;
  // A synchronisation sets targetDiskP, so just that disk is written. Without a target the batch
  // goes to the copy set as a whole.
  int rc = target != nullptr ? LvmSpecificWrite(target, entries, LVM_COPY_BATCH, physPages, 1)
                             : LvmNormalWrite(op->copySet, entries, LVM_COPY_BATCH, physPages, 1);
  return rc == LVM_OK ? LVM_OK : LVM_WRITE_FAILED;
}

const char* OpName(const LvmCopyOp* op) { return op->kind == LVM_COPY_READER ? "Reader" : "Writer"; }

// Serves one request at a time and looks at its flags only with the LVMV mutex held. The result is
// stored before done is set, so whoever sees done may read it.
int LvmOpThread(void* argument) {
  auto* op = static_cast<LvmCopyOp*>(argument);
  TRACE(TR_LVM, " > > Starting copy operation %s thread.\n", OpName(op));
  MutexHandle* mutex = &LVMV->mutex;
  pkAcquireMutex(mutex);
  for (;;) {
    while (!op->request && !op->stop) pkWaitCondition(&op->requestCondition, mutex);
    // Stop is tested before the request: a batch handed over but not yet begun is dropped, while
    // one already running is finished first.
    if (op->stop) break;
    op->request = 0;
    op->result = op->kind == LVM_COPY_READER ? ReadBatch(op) : WriteBatch(op);
    op->done = 1;
    pkSignalCondition(&op->doneCondition);
  }
  TRACE(TR_LVM, " > > Terminating copy operation %s thread.\n", OpName(op));
  // Setting done as well lets a waiter in WaitDone get away when the thread ends. After releasing
  // the mutex the thread does not touch op again, so the block may be reused as soon as ended has
  // been seen.
  op->done = 1;
  op->ended = 1;
  pkBroadcastCondition(&op->doneCondition);
  pkReleaseMutex(mutex);
  return 0;
}

// Stops one operation thread and waits for its end. LVMV mutex held.
void StopOp(LvmCopyOp* op) {
  // Use it only for an operation whose thread was started; otherwise ended stays 0 and the wait
  // has no end. Waiting gives up the mutex, which the thread needs in order to finish.
  op->stop = 1;
  pkSignalCondition(&op->requestCondition);
  while (!op->ended) pkWaitCondition(&op->doneCondition, &LVMV->mutex);
}

// Consumes the done flag, so each Hand must be paired with one WaitDone before the next Hand; a
// flag left over would make the following wait return too early.
void WaitDone(LvmCopyOp* op) {
  while (!op->done) pkWaitCondition(&op->doneCondition, &LVMV->mutex);
  op->done = 0;
}

// The operation must be idle. The parameters are filled in before request is set, all under the
// mutex, so the thread cannot pick up a half-written request.
void Hand(LvmCopyOp* op, uint32_t firstPage, int16_t copySet, uint32_t firstPhysPage) {
  op->firstPage = firstPage;
  op->copySet = copySet;
  op->firstPhysPage = firstPhysPage;
  op->request = 1;
  pkSignalCondition(&op->requestCondition);
}

// 128 pages in two batches, the read of the second overlapping the write of
// the first. A failure or a cancel returns without waiting for a write
// already handed over (LvmCopyEnd waits for it).
int CopySubpartition(LvmCCB* ccb, uint32_t firstPage, int16_t fromSet, uint32_t fromPhys, int16_t toSet,
                     uint32_t toPhys) {
  LvmCopyOp* reader = &ccb->reader;
  LvmCopyOp* writer = &ccb->writer;
  // No write is outstanding at the start. Marking the writer as done with a good result lets the
  // first WaitDone(writer) in the loop pass at once.
  writer->done = 1;
  writer->result = 0;
  // A cancel returns LVM_OK here and below, so a caller must look at ccb->cancel itself to tell a
  // cancelled copy from a complete one.
  if (ccb->cancel.load()) return LVM_OK;
  // Round one reads pages 0 to 63 and hands them to the writer. Round two reads pages 64 to 127
  // during that write, waits for it and hands over the second batch, whose end is awaited after
  // the loop.
  for (uint32_t offset = 0; offset < LVM_COPY_SUBPARTITION; offset += LVM_COPY_BATCH) {
    Hand(reader, firstPage + offset, fromSet, fromPhys + offset);
    WaitDone(reader);
    if (reader->result != LVM_OK) return reader->result;
    if (ccb->cancel.load()) return LVM_OK;
    WaitDone(writer);
    if (writer->result != LVM_OK) return writer->result;
    if (ccb->cancel.load()) return LVM_OK;
    // Both threads are idle at this point. The writer receives the buffer just filled, and the
    // reader gets the one whose contents are already written; swapping any earlier would overwrite
    // data still being written.
    std::swap(reader->buffer, writer->buffer);
    Hand(writer, firstPage + offset, toSet, toPhys + offset);
  }
  WaitDone(writer);
  return writer->result;
}

// True when the copy set of the entry exists and each of its copies holds
// the physical partition, so that no copy reaches outside a volume.
bool PartitionOnSet(const LvmLPEntry& entry) {
  LvmCopyEntry* copy = lvm::CopyInSlot(entry.copyIndex);
  if (copy == nullptr) return false;
  for (int i = 0; i < LVM_MAX_COPIES; ++i) {
    // A negative slot is an unused mirror place and says nothing about the partition.
    if (copy->disks[i] < 0) continue;
    LvmDiskDesc* disk = lvm::DiskInSlot(copy->disks[i]);
    // Physical partitions count from 0, so on a disk of 100 partitions number 99 passes and number
    // 100 is refused.
    if (disk == nullptr || entry.physPartition >= disk->partitions) return false;
  }
  return true;
}

// Allocated by LvmStartSyncProcess and freed by LvmSyncVolume, or by the starter if the thread
// cannot be created. A null out marks a background synchronisation.
struct SyncArgument {
  OutputStream* out;
  LvmCCB* ccb;
};

void Report(OutputStream* out, int number, const char* name) {
  if (out != nullptr)
    outTextf(out, number, name);
  else
    outMsgf(number, name);
}

// Applies the same test as the copy loop in LvmSyncVolume, so the total matches the partitions
// that loop will copy as long as the table does not change.
int32_t AllocatedIn(const LvmLVDesc* lv, int16_t copyIndex) {
  int32_t n = 0;
  for (int32_t i = 0; i < lv->definedEntries; ++i)
    if ((lv->lpTable[i].status & LVM_LP_ALLOCATED) && lv->lpTable[i].copyIndex == copyIndex) ++n;
  return n;
}

int LvmSyncVolume(void* argument) {
  auto* arg = static_cast<SyncArgument*>(argument);
  LvmCCB* ccb = arg->ccb;
  OutputStream* out = arg->out;
  LvmDiskDesc* target = ccb->targetDiskP;
  LvmLVDesc* lv = ccb->lvP;
  pkAcquireMutex(&LVMV->mutex);
  int16_t copyIndex = target->copyIndex;
  LvmCopyEntry* copy = lvm::CopyInSlot(copyIndex);
  // Only one synchronisation may work on a copy set at a time. The mutex is released for the pause
  // so that the other one can finish, and the entry is looked up again afterwards because it may
  // have gone in the meantime.
  while (copy != nullptr && (copy->opStatus & LVM_COPY_SYNC_INPROG)) {
    pkReleaseMutex(&LVMV->mutex);
    pkDelayThread(kCopyWaitMs);
    pkAcquireMutex(&LVMV->mutex);
    copy = lvm::CopyInSlot(copyIndex);
  }
  int rc = LVM_OK;
  bool cancelled = false;
  if (copy == nullptr) {
    OUT_DIAG("Copy set %d of disk %s is gone; synchronization not performed.~", copyIndex, target->name);
    rc = LVM_BAD_ARGUMENT;
  } else {
    TRACE(TR_LVM, "Synchronizing volume '%s'.\n", target->name);
    PK_ASSERT(!(copy->opStatus & LVM_COPY_SYNC_INPROG), "LVMSYNC514");
    copy->opStatus |= LVM_COPY_SYNC_INPROG;
    // Atomic access is needed because the query callbacks read these counters without taking the
    // LVMV mutex.
    std::atomic_ref<int32_t>(ccb->partsCopied).store(0);
    std::atomic_ref<int32_t>(ccb->partsToCopy).store(AllocatedIn(lv, copyIndex));
    if (out != nullptr)
      outTextf(out, lvm::IsDb(target) ? 220 : 221, target->name, static_cast<int>(ccb->processId));
    else
      outMsgf(lvm::IsDb(target) ? 220 : 221, target->name, static_cast<int>(ccb->processId));
    for (int32_t i = 0; i < lv->definedEntries && rc == LVM_OK && !ccb->cancel.load(); ++i) {
      const LvmLPEntry& e = lv->lpTable[i];
      if (!(e.status & LVM_LP_ALLOCATED) || e.copyIndex != copyIndex) continue;
      TRACE(TR_LVM, "Synchronizing %s logical partition %d (copy set %d, physical partition %ld) to disk %s.\n",
            LvmGetLVName(lv->lvId), static_cast<int>(i), static_cast<int>(copyIndex),
            static_cast<long>(e.physPartition), target->name);
      // Source and destination are the same logical partition, hence the same copy set; it is
      // targetDiskP that limits the write to the disk being synchronised.
      rc = LvmCopyPartition(ccb, i, i);
      // A cancelled LvmCopyPartition also returns LVM_OK with the partition only partly copied, so
      // the cancel flag is tested before counting it.
      if (rc == LVM_OK && !ccb->cancel.load()) std::atomic_ref<int32_t>(ccb->partsCopied).fetch_add(1);
    }
    // A cancel that arrives after the last partition was copied still counts as a cancel, and the
    // disk goes offline below.
    cancelled = rc == LVM_OK && ccb->cancel.load();
  }
  bool db = lvm::IsDb(target);
  if (rc != LVM_OK)
    Report(out, db ? 230 : 231, target->name);
  else if (cancelled)
    Report(out, db ? 232 : 233, target->name);
  else
    Report(out, db ? 234 : 235, target->name);
  // The callbacks registered for the process work on ccb, so the process is ended before
  // LvmCopyEnd gives the block back.
  procEndProcess(ccb->processId, rc == LVM_OK && !cancelled ? 1 : 0);
  if (copy != nullptr) {
    // The copy set latch is taken before the table latch, and the two are released in the reverse
    // order.
    LvmCTXLatch(copyIndex);
    AcquireXLatch(&LVMV->tableLatch, &LVMV->mutex);
    // A disk that went offline during the copy stays offline, even if the copy itself reported
    // success.
    if (target->copyState != LVM_COPY_OFFLINE) {
      if (rc != LVM_OK || cancelled) {
        target->copyState = LVM_COPY_OFFLINE;
        if (target->serverFlags & LVM_SERVER_STARTED) lvm::diskServer.kill(target);
      } else {
        // The force comes before the new state is set and checkpointed. A disk with a negative
        // bdHandle has nothing to force.
        if (target->request.bdHandle >= 0 && bdSync(target->request.bdHandle) != 0)
          OUT_DIAG("Unable to force the pages of disk %s to stable storage.~", target->name);
        target->copyState = LVM_COPY_SYNCD;
      }
      // A state change that cannot be recorded stops the system; it is not kept in memory alone.
      if (LvmCheckpoint(LVM_CKPT_DISK, 0) != LVM_OK) pkAbort("LVMSYNC233");
    }
    PK_ASSERT(lv->syncOpCount > 0, "LVMSYNC613");
    PK_ASSERT(copy->opStatus & LVM_COPY_SYNC_INPROG, "LVMSYNC614");
    --lv->syncOpCount;
    copy->opStatus &= static_cast<uint8_t>(~LVM_COPY_SYNC_INPROG);
    ReleaseXLatch(&LVMV->tableLatch);
    LvmCTUnlatch(copyIndex);
  } else if (lv->syncOpCount > 0) {
    --lv->syncOpCount;
  }
  // Runs with the mutex still held, because LvmCopyEnd waits on conditions tied to it.
  LvmCopyEnd(ccb);
  pkReleaseMutex(&LVMV->mutex);
  PK_FREE(arg);
  // A cancelled synchronisation left the copy offline: it is no success.
  int result = rc != LVM_OK ? rc : cancelled ? LVM_BAD_ARGUMENT : LVM_OK;
  // Lowered last, after the final use of LVMV, so that a count of zero means no such thread still
  // works on the shared tables.
  gCopyThreads.fetch_sub(1);
  return result;
}

// Cuts the text to fit and terminates it: with size 5, abcdef becomes ABCD. The size must be at
// least 1. The cast matters because toupper is undefined for negative char values.
void UpperCopy(const char* text, char* upper, size_t size) {
  size_t i = 0;
  for (; text[i] != '\0' && i + 1 < size; ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  upper[i] = '\0';
}

// Announces all stale disks first and starts their synchronisations in a second pass. The mutex is
// held on entry to LvmStartSyncProcess, as its background mode expects.
int LvmStaleSyncThread(void*) {
  pkYieldThread();
  TRACE(TR_LVM, "<< LVM Synchronize Mirrors processing begun. >>\n");
  pkAcquireMutex(&LVMV->mutex);
  AcquireXLatch(&LVMV->tableLatch, &LVMV->mutex);
  LvmDiskTable* dt = LVMV->diskTable;
  for (int i = 0; i < dt->slots; ++i) {
    LvmDiskDesc* disk = dt->disks[i];
    if (disk != nullptr && disk->copyState == LVM_COPY_STALE) outMsgf(lvm::IsDb(disk) ? 216 : 217, disk->name);
  }
  for (int i = 0; i < dt->slots; ++i) {
    LvmDiskDesc* disk = LVMV->diskTable->disks[i];
    if (disk == nullptr || disk->copyState != LVM_COPY_STALE) continue;
    int32_t processId = 0;
    // The null stream selects background mode, so the call returns once the thread is started. A
    // disk that fails is reported and the loop goes on with the next one.
    if (LvmStartSyncProcess(disk, &processId, nullptr) == LVM_OK)
      TRACE(TR_LVM, "Sync (process id %d) started for disk %s.\n", static_cast<int>(processId), disk->name);
    else
      OUT_DIAG("Unable to start automatic synchronization operation for STALE disk %s.~", disk->name);
  }
  ReleaseXLatch(&LVMV->tableLatch);
  pkReleaseMutex(&LVMV->mutex);
  gCopyThreads.fetch_sub(1);
  return 0;
}

}  // namespace

// Includes blocks in use as well as cached ones, and gives 0 when no volume manager exists.
int lvm::CopyBlocksInExistence() { return LVMV != nullptr ? LVMV->ccbPool.count : 0; }

void lvm::FreeCachedCopyBlocks() {
  if (LVMV == nullptr) return;
  auto* ccb = static_cast<LvmCCB*>(LVMV->ccbPool.freeList);
  // Only blocks on the free list are destroyed; those in use are not on it. The next pointer is
  // read first because DestroyCCB frees the memory that holds it.
  while (ccb != nullptr) {
    LvmCCB* next = ccb->next;
    DestroyCCB(ccb);
    --LVMV->ccbPool.count;
    ccb = next;
  }
  LVMV->ccbPool.freeList = nullptr;
}

// Counts the LvmSyncVolume and LvmStaleSyncThread threads, not the readers and writers. It is
// raised before a thread is created and lowered by the thread at its end, or by the starter if
// creation fails.
std::atomic<int>& lvm::CopyThreads() { return gCopyThreads; }

// Offline disks and disks that are not open are left out. There is no return value: a failed force
// shows up only in the diagnostic output.
void lvm::SyncCopySet(int16_t copyIndex) {
  LvmCopyEntry* copy = lvm::CopyInSlot(copyIndex);
  if (copy == nullptr) return;
  for (int i = 0; i < LVM_MAX_COPIES; ++i) {
    LvmDiskDesc* disk = lvm::DiskInSlot(copy->disks[i]);
    if (disk == nullptr || disk->copyState == LVM_COPY_OFFLINE || disk->request.bdHandle < 0) continue;
    if (bdSync(disk->request.bdHandle) != 0)
      OUT_DIAG("Unable to force the pages of disk %s to stable storage.~", disk->name);
  }
}

// Call with the LVMV mutex held, since it changes the block pool and may have to wait in StopOp.
// The result is set only when both threads have been created.
int LvmCopyInit(LvmCCB** result) {
  *result = nullptr;
  LvmCCB* ccb = AllocCCB();
  if (ccb == nullptr) return LVM_BAD_ARGUMENT;
  int number = 0;
  if (pkBeginNamedThread(LvmOpThread, &ccb->reader, nullptr, &number, "LvmOpThread") != 0) {
    FreeCCB(ccb);
    return LVM_NO_THREAD;
  }
  // Detached because the end of the thread is learned from its ended flag and not from a join.
  pkDetachThread(number);
  if (pkBeginNamedThread(LvmOpThread, &ccb->writer, nullptr, &number, "LvmOpThread") != 0) {
    // The reader already runs with a pointer into this block, so it must have ended before the
    // block goes back to the pool.
    StopOp(&ccb->reader);
    FreeCCB(ccb);
    return LVM_NO_THREAD;
  }
  pkDetachThread(number);
  *result = ccb;
  return LVM_OK;
}

// The mutex must be held, and it is given up while waiting for the threads. Afterwards the caller
// must not use ccb any more, as it may be destroyed or handed out again. Null is accepted.
void LvmCopyEnd(LvmCCB* ccb) {
  if (ccb == nullptr) return;
  StopOp(&ccb->reader);
  StopOp(&ccb->writer);
  FreeCCB(ccb);
}

// The mutex is held on entry and on return but released between subpartitions. LVM_OK also covers
// a cancelled copy, so callers have to check ccb->cancel.
int LvmCopyPartition(LvmCCB* ccb, int32_t from, int32_t to) {
  LvmLVDesc* lv = ccb->lvP;
  if (lv == nullptr || from < 0 || to < 0 || from >= lv->definedEntries || to >= lv->definedEntries) {
    OUT_DIAG("Bad partition numbers passed for copy - %d to %d.~", static_cast<int>(from), static_cast<int>(to));
    return LVM_BAD_ARGUMENT;
  }
  // Copied by value, because the table may change while the mutex is released; the copy then keeps
  // to the locations that PartitionOnSet has checked.
  const LvmLPEntry fromEntry = lv->lpTable[from];
  const LvmLPEntry toEntry = lv->lpTable[to];
  if (!PartitionOnSet(fromEntry) || !PartitionOnSet(toEntry)) {
    OUT_DIAG("Partition %d or %d lies outside its copy set's volumes; copy not performed.~", static_cast<int>(from),
             static_cast<int>(to));
    return LVM_BAD_ARGUMENT;
  }
  const char* lvName = LvmGetLVName(lv->lvId);
  TRACE(TR_LVM, "Copying %s logical partition %d to partition %d.\n", lvName, static_cast<int>(from),
        static_cast<int>(to));
  TRACE(TR_LVM, "   From:  Copy set %d, Physical Partition %ld\n", fromEntry.copyIndex,
        static_cast<long>(fromEntry.physPartition));
  TRACE(TR_LVM, "   To:    Copy Set %d, Physical Partition %ld\n", toEntry.copyIndex,
        static_cast<long>(toEntry.physPartition));
  if (ccb->targetDiskP != nullptr) TRACE(TR_LVM, "   Target Disk: %s\n", ccb->targetDiskP->name);
  uint32_t page = static_cast<uint32_t>(from) * LVM_PARTITION_PAGES;
  int16_t fromSet = fromEntry.copyIndex;
  int16_t toSet = toEntry.copyIndex;
  // Physical pages start after the fixed area of the disk: physical partition 3 begins at page 3 *
  // 1024 + LVM_FIXED_PAGES.
  uint32_t fromPhys = static_cast<uint32_t>(fromEntry.physPartition) * LVM_PARTITION_PAGES + LVM_FIXED_PAGES;
  uint32_t toPhys = static_cast<uint32_t>(toEntry.physPartition) * LVM_PARTITION_PAGES + LVM_FIXED_PAGES;
  bool timed = TR_ENABLED(TR_LVM);
  int64_t start = timed ? pkMonotonicMs() : 0;
  // 1024 pages in steps of 128 make 8 rounds, with the cancel flag tested before each.
  for (int k = 0; k < LVM_PARTITION_PAGES / LVM_COPY_SUBPARTITION && !ccb->cancel.load(); ++k) {
    // The destination is latched exclusively and the source shared. When both are the same set the
    // exclusive latch covers both, and a second request would meet the thread's own latch.
    LvmCTXLatch(toSet);
    if (fromSet != toSet) LvmCTSLatch(fromSet);
    TRACE(TR_LVM,
          "Copying a %d-page subpartition at %s logical page %ld; fromCopySet=%d, fromPhysPage=%ld, toCopySet=%d, "
          "toPhysPage=%ld\n",
          LVM_COPY_SUBPARTITION, lvName, static_cast<long>(page), fromSet, static_cast<long>(fromPhys), toSet,
          static_cast<long>(toPhys));
    int rc = CopySubpartition(ccb, page, fromSet, fromPhys, toSet, toPhys);
    if (fromSet != toSet) LvmCTUnlatch(fromSet);
    LvmCTUnlatch(toSet);
    // Gives waiting threads a turn between subpartitions, so a long copy does not shut out other
    // work. The result is examined only after the mutex is held again, which keeps the promise to
    // the caller on the error path too.
    pkReleaseMutex(&LVMV->mutex);
    pkYieldThread();
    pkAcquireMutex(&LVMV->mutex);
    if (rc != LVM_OK) return rc;
    page += LVM_COPY_SUBPARTITION;
    fromPhys += LVM_COPY_SUBPARTITION;
    toPhys += LVM_COPY_SUBPARTITION;
  }
  if (timed && TR_ENABLED(TR_LVM) && !ccb->cancel.load()) {
    int64_t ms = pkMonotonicMs() - start;
    // A copy faster than the clock's resolution would otherwise divide by zero.
    if (ms < 1) ms = 1;
    TRACE(TR_LVM, ">> Partition copy operation took %d milliseconds.\n", static_cast<int>(ms));
    // The figures count 2048 transfers, 1024 pages read and 1024 written. A copy of 2000 ms shows
    // 1024.0 pages/second and about 1.0 ms per page.
    TRACE(TR_LVM, "  Copy rate:       %7.1f  pages/second.\n", 2048000.0 / static_cast<double>(ms));
    TRACE(TR_LVM, "  Page service time: %7.1f  ms.\n", static_cast<double>(ms) / 2048.0);
  }
  return LVM_OK;
}

// A stream selects foreground mode: the function takes the mutex and the configuration latch
// itself, waits for the copy to end and returns its outcome. Without a stream the caller must
// already hold the mutex, and LVM_OK means only that the thread was started.
int LvmStartSyncProcess(LvmDiskDesc* disk, int32_t* processId, OutputStream* out) {
  bool foreground = out != nullptr;
  if (processId != nullptr) *processId = 0;
  if (foreground) {
    pkAcquireMutex(&LVMV->mutex);
    AcquireXLatch(&LVMV->configLatch, &LVMV->mutex);
  }
  // Does nothing in background mode, where the mutex belongs to the caller.
  auto release = [&] {
    if (foreground) {
      ReleaseXLatch(&LVMV->configLatch);
      pkReleaseMutex(&LVMV->mutex);
    }
  };
  auto* arg = static_cast<SyncArgument*>(PK_ALLOC(sizeof(SyncArgument)));
  if (arg == nullptr) {
    release();
    if (foreground)
      outTextf(out, 132, __FILE__, __LINE__, "thread arguments", static_cast<int>(sizeof(SyncArgument)));
    else
      outMsgf(132, __FILE__, __LINE__, "thread arguments", static_cast<int>(sizeof(SyncArgument)));
    return LVM_NO_MEMORY;
  }
  LvmCCB* ccb = nullptr;
  int rc = LvmCopyInit(&ccb);
  if (rc != LVM_OK) {
    release();
    PK_FREE(arg);
    return rc;
  }
  LvmLVDesc* lv = LvmGetLVPtr(disk->lvId);
  ccb->srcDiskP = disk;
  ccb->targetDiskP = disk;
  ccb->lvP = lv;
  // The process can be queried as soon as it is registered, and the -1 from ResetCCB would then be
  // reported as -4.
  ccb->partsCopied = 0;
  ccb->partsToCopy = 0;
  char description[OUT_MAX_MESSAGE + 1];
  outFmtMsgf(description, lvm::IsDb(disk) ? 280 : 281);
  char upper[OUT_MAX_MESSAGE + 1];
  UpperCopy(description, upper, sizeof(upper));
  int32_t number = 0;
  if (lv == nullptr || procBeginProcess(description, ccb, LvmCopyQueryProcess, LvmCopyCancelProcess,
                                        LvmCopyQueryProcessCounts, &number, upper, out) != PROC_OK) {
    // Must come before release(), because stopping the reader and writer requires the mutex.
    LvmCopyEnd(ccb);
    PK_FREE(arg);
    release();
    return LVM_NO_MEMORY;
  }
  ccb->processId = number;
  // The number is of use only to a background caller; in the foreground the process has ended by
  // the time the function returns.
  if (processId != nullptr) *processId = foreground ? 0 : number;
  arg->out = out;
  arg->ccb = ccb;
  if (foreground) {
    // Raised before the mutex is given up, so the volume counts as being synchronised even before
    // the thread runs.
    ++lv->syncOpCount;
    release();
  }
  // Raised before the thread exists; a quick thread could otherwise lower the count first and take
  // it below zero.
  gCopyThreads.fetch_add(1);
  int thread = 0;
  if (pkBeginNamedThread(LvmSyncVolume, arg, nullptr, &thread, "LvmSyncVolume") != 0) {
    gCopyThreads.fetch_sub(1);
    procEndProcess(number, 0);
    // In foreground mode the mutex was released above and has to be taken again for the count and
    // for LvmCopyEnd. A background caller still holds it and has not raised syncOpCount yet.
    if (foreground) {
      pkAcquireMutex(&LVMV->mutex);
      --lv->syncOpCount;
      LvmCopyEnd(ccb);
      pkReleaseMutex(&LVMV->mutex);
    } else {
      LvmCopyEnd(ccb);
    }
    PK_FREE(arg);
    return LVM_NO_THREAD;
  }
  if (!foreground) {
    // Raising the count after the start is in time here: the caller still holds the mutex, which
    // LvmSyncVolume must acquire before it can lower the count.
    ++lv->syncOpCount;
    pkDetachThread(thread);
    return LVM_OK;
  }
  // The mutex is not held during the join, since the thread needs it to make progress.
  int result = static_cast<int>(pkJoinThread(thread));
  switch (result) {
    case LVM_OK:
    case LVM_WRITE_FAILED:
    case LVM_READ_FAILED:
      return result;
    case LVM_NO_MEMORY:
      outTextf(out, lvm::IsDb(disk) ? 266 : 265);
      return LVM_NO_MEMORY;
    // Other failures, a cancelled copy among them, reach the caller as LVM_BAD_ARGUMENT.
    default:
      return LVM_BAD_ARGUMENT;
  }
}

// Partitions are converted to megabytes at 4 each: 25 of 100 partitions are reported as 100 of
// 400. The mutex is not taken, so the two counters may come from slightly different moments.
int LvmCopyQueryProcess(int32_t, void* userData, char* status) {
  auto* ccb = static_cast<LvmCCB*>(userData);
  int32_t copied = std::atomic_ref<int32_t>(ccb->partsCopied).load();
  int32_t toCopy = std::atomic_ref<int32_t>(ccb->partsToCopy).load();
  outFmtMsgf(status, 284, ccb->srcDiskP != nullptr ? ccb->srcDiskP->name : "", static_cast<int>(copied * 4),
             static_cast<int>(toCopy * 4));
  return 0;
}

// Only sets the flag and returns at once; the copy notices it between batches, and LvmSyncVolume
// then takes the disk offline.
int LvmCopyCancelProcess(int32_t, void* userData, const char*) {
  auto* ccb = static_cast<LvmCCB*>(userData);
  TRACE(TR_LVM, "Copy operation is being cancelled.\n");
  ccb->cancel.store(1);
  return 0;
}

// Reports the planned total, not the progress: 10 partitions give 41943040 bytes however many are
// copied. A negative, still unset count is treated as 0.
int LvmCopyQueryProcessCounts(int32_t, void* userData, int32_t* items, HiLo64* bytes) {
  auto* ccb = static_cast<LvmCCB*>(userData);
  int32_t toCopy = std::atomic_ref<int32_t>(ccb->partsToCopy).load();
  if (items != nullptr) *items = 0;
  if (bytes != nullptr) *bytes = LLtoI64(static_cast<int64_t>(toCopy > 0 ? toCopy : 0) * kPartitionBytes);
  return 0;
}

// Returns as soon as the scanning thread is started, so LVM_OK says nothing about whether any disk
// could be synchronised.
int lvmSyncMirrors() {
  if (LVMV == nullptr) return LVM_NOT_FOUND;
  gCopyThreads.fetch_add(1);
  int thread = 0;
  if (pkBeginNamedThread(LvmStaleSyncThread, nullptr, nullptr, &thread, "LvmStaleSyncThread") != 0) {
    gCopyThreads.fetch_sub(1);
    return LVM_NO_THREAD;
  }
  pkDetachThread(thread);
  return LVM_OK;
}

namespace {

int SyncCopies(int lvId, bool ifWritten) {
  if (LVMV == nullptr) return -1;
  // The handles are collected under the mutex and forced after it is released, so that slow device
  // writes do not hold up the volume manager.
  std::vector<int32_t> handles;
  pkAcquireMutex(&LVMV->mutex);
  LvmDiskTable* dt = LVMV->diskTable;
  for (int i = 0; dt != nullptr && i < dt->slots; ++i) {
    LvmDiskDesc* disk = dt->disks[i];
    if (disk == nullptr || disk->lvId != lvId || disk->copyState == LVM_COPY_OFFLINE || disk->request.bdHandle < 0)
      continue;
    handles.push_back(disk->request.bdHandle);
  }
  pkReleaseMutex(&LVMV->mutex);
  int rc = 0;
  for (int32_t handle : handles)
    if ((ifWritten ? bdSyncWrites(handle) : bdSync(handle)) != 0) rc = -1;
  return rc;
}

}  // namespace

int lvmSyncVolume(int lvId) { return SyncCopies(lvId, false); }

int lvmSyncVolumeWrites(int lvId) { return SyncCopies(lvId, true); }
