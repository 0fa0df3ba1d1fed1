// The volume manager's disk servers (one thread per volume copy, doing the
// copy's transfers through the block disk driver) and the write path: batches
// of logical pages split into runs per copy set, each run written to every
// copy that is not offline, failing copies taken offline. Reads are in
// database/lvm_read.cpp, checkpoints in database/lvm_checkpoint.cpp.
// See database/README.md ("Disk servers, writes and reads").
#include <cstring>

#include "database/bd.h"
#include "database/lvm.h"
#include "database/lvm_disk.h"
#include "database/lvm_io.h"
#include "database/lvm_int.h"
#include "database/lvm_io_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"

// ===========================================================================
// Shared helpers
// ===========================================================================

LvmDiskDesc* lvm::DiskInSlot(int diskIndex) {
  // Gives null for a missing table, an index out of range and an empty slot alike, so callers can
  // pass a disk number straight from a copy entry and need just one test.
  if (LVMV == nullptr || LVMV->diskTable == nullptr) return nullptr;
  if (diskIndex < 0 || diskIndex >= LVMV->diskTable->slots) return nullptr;
  return LVMV->diskTable->disks[diskIndex];
}

LvmCopyEntry* lvm::CopyInSlot(int copyIndex) {
  if (LVMV == nullptr || LVMV->copyTable == nullptr) return nullptr;
  if (copyIndex < 0 || copyIndex >= LVMV->copyTable->slots) return nullptr;
  return LVMV->copyTable->copies[copyIndex];
}

// The caller holds the LVMV mutex, which the condition wait gives up and takes back. The flag is
// tested again after each wake-up, since a wake-up alone does not prove that the halt is over.
void lvm::WaitWhileHalting() {
  while (LVMV->halting) pkWaitCondition(&LVMV->haltCondition, &LVMV->mutex);
}

// All requests are posted before the first wait, so the copies transfer side by side and the batch
// lasts about as long as its slowest copy. The mutex stays held from the first post to the first
// wait, so the start time is taken before a server can pick up its request.
int64_t lvm::PostAndWaitAll(LvmDiskDesc* const* disks, int n, int operation) {
  for (int k = 0; k < n; ++k) lvm::PostRequest(disks[k], operation);
  int64_t start = lvm::InstrStart();
  for (int k = 0; k < n; ++k) lvm::WaitRequest(disks[k]);
  return start;
}

// The latches go before the thread parks, in the reverse of the order they were taken. Kept over
// the wait they would block whoever still needs these disks, such as a checkpoint write, which
// RunRequest lets through during a halt.
void lvm::ReleaseIfHalting(LvmDiskDesc* const* disks, int n) {
  if (!LVMV->halting) return;
  for (int k = n - 1; k >= 0; --k) ReleaseXLatch(&disks[k]->diskLatch);
  lvm::WaitWhileHalting();
}

// Taking the latch can mean waiting with the mutex given up, so the halt flag is tested after it
// and not before. The disks in `taken` are already latched by this thread and are let go as well.
void lvm::LatchNextCopy(LvmDiskDesc* disk, LvmDiskDesc* const* taken, int n) {
  AcquireXLatch(&disk->diskLatch, &LVMV->mutex);
  if (!LVMV->halting) return;
  ReleaseXLatch(&disk->diskLatch);
  for (int k = n - 1; k >= 0; --k) ReleaseXLatch(&taken[k]->diskLatch);
  lvm::WaitWhileHalting();
}

// A negative start means that tracing was off when the batch began. The trace flag is tested again
// because it may have been switched off since. Caller holds the LVMV mutex, which guards the
// statistics.
void lvm::SampleBatch(int lvId, int64_t start, int count, bool write) {
  if (start < 0 || !TR_ENABLED(TR_INSTR)) return;
  LvmLVDesc* lv = LvmGetLVPtr(lvId);
  if (lv == nullptr) return;
  Sample(static_cast<double>(pkMonotonicMs() - start), write ? &lv->stats.batchWriteTime : &lv->stats.batchReadTime);
  Sample(static_cast<double>(count), write ? &lv->stats.writeBatchSize : &lv->stats.readBatchSize);
  (write ? lv->stats.pagesWritten : lv->stats.pagesRead) += static_cast<uint64_t>(count);
}

// Needs the LVMV mutex and the disk's latch: each disk has a single request block, and the latch
// keeps a second requester from overwriting it. Clearing `done` stops WaitRequest from returning
// the result of the request before.
void lvm::PostRequest(LvmDiskDesc* disk, int operation) {
  LvmDiskRequest& r = disk->request;
  r.operation = operation;
  r.posted = 1;
  r.done = 0;
  pkBroadcastCondition(&r.postedCondition);
}

int lvm::WaitRequest(LvmDiskDesc* disk) {
  LvmDiskRequest& r = disk->request;
  while (!r.done) pkWaitCondition(&r.doneCondition, &LVMV->mutex);
  return r.result;
}

// Turns pages into driver orders and appends them at r.count, so the caller sets the count to 0
// before the first call for a batch. `buffers`, when given, replaces the buffers named in the
// entries.
void lvm::AppendOrders(LvmDiskDesc* disk, const LvmDiskDesc* geometry, const LvmBatchEntry* entries, int count,
                       const uint32_t* physPages, void* const* buffers) {
  LvmDiskRequest& r = disk->request;
  if (r.orders == nullptr) return;  // the disk never opened; its server answers 6
  int blocksPerPage = geometry->blocksPerPage > 0 ? geometry->blocksPerPage : 1;
  int room = LVM_MAX_BATCH * blocksPerPage;
  for (int i = 0; i < count; ++i) {
    auto* buffer = static_cast<unsigned char*>(buffers != nullptr ? buffers[i] : entries[i].buffer);
    if (blocksPerPage == 1) {
      if (r.count >= room) return;
      r.orders[r.count++] = bdBatchEntry{static_cast<int32_t>(physPages[i]), buffer, entries[i].driverWord, 0};
      continue;
    }
    // With 512-byte blocks a 4096-byte page takes 8 orders: physical page 300 becomes blocks 2400
    // to 2407, with buffer addresses 512 bytes apart. The entry's driver word is passed on only
    // when a block is a whole page.
    for (int j = 0; j < blocksPerPage && r.count < room; ++j) {
      int64_t block = static_cast<int64_t>(physPages[i]) * blocksPerPage + j;
      r.orders[r.count++] = bdBatchEntry{static_cast<int32_t>(block), buffer + j * geometry->blockSize, 0, 0};
    }
  }
}

// Address and check bit go in first, because LvmSaveUserBits expects both save words to hold the
// check bit already. Each Put16 sets a whole save word to 0 or 1, which clears what an earlier
// stamp left there.
void lvm::StampPage(unsigned char* page, uint32_t pageAddr, int checkBit, const LvmDiskDesc* geometry) {
  LvmSetPageAddr(page, pageAddr);
  lvm::Put16(page + LVM_SAVE_A_OFFSET, static_cast<uint32_t>(checkBit & 1));
  lvm::Put16(page + LVM_SAVE_B_OFFSET, static_cast<uint32_t>(checkBit & 1));
  LvmSaveUserBits(page, geometry->sectorSize, geometry->sectorsPerPage);
}

void lvm::UnstampPage(unsigned char* page, const LvmDiskDesc* geometry) {
  LvmRestoreUserBits(page, geometry->sectorSize, geometry->sectorsPerPage);
}

// The -1 for tracing off is what SampleBatch recognises as "no sample", so callers pass the value
// on untested.
int64_t lvm::InstrStart() { return TR_ENABLED(TR_INSTR) ? pkMonotonicMs() : -1; }

// Caller holds the LVMV mutex, passes a count of 1 to LVM_MAX_BATCH (the two arrays have that size
// and the count is not checked here) and a buffer of count pages. Each page is empty but for its
// stamp, with its physical page number as pageAddr.
int lvm::WriteZeroFixedPages(LvmDiskDesc* disk, int first, int count, unsigned char* pages) {
  LvmBatchEntry entries[LVM_MAX_BATCH];
  uint32_t physPages[LVM_MAX_BATCH];
  std::memset(pages, 0, static_cast<size_t>(count) * LVM_PAGE_SIZE);
  for (int i = 0; i < count; ++i) {
    unsigned char* page = pages + static_cast<size_t>(i) * LVM_PAGE_SIZE;
    physPages[i] = static_cast<uint32_t>(first + i);
    entries[i] = LvmBatchEntry{physPages[i], page, 0, 0, 0};
    lvm::StampPage(page, physPages[i], 0, disk);
  }
  AcquireXLatch(&disk->diskLatch, &LVMV->mutex);
  disk->request.count = 0;
  lvm::AppendOrders(disk, disk, entries, count, physPages, nullptr);
  // Sent as a checkpoint write, so the pages are on stable storage when the wait ends, and the
  // request is carried out even while the volume manager halts.
  lvm::PostRequest(disk, LVM_DISK_CKPT_WRITE);
  int rc = lvm::WaitRequest(disk);
  ReleaseXLatch(&disk->diskLatch);
  return rc != 0 ? -1 : 0;
}

// Runs before the mutex is taken, since without LVMV there is no mutex to take. Callers may rely
// on the count afterwards to index arrays of LVM_MAX_BATCH elements.
int lvm::CheckBatch(int lvId, const LvmBatchEntry* entries, int count) {
  if (!lvm::LvIdValid(lvId)) {
    OUT_DIAG("Bad Logical Volume Id passed - %d.~", lvId);
    return LVM_BAD_ARGUMENT;
  }
  if (count < 1 || count > LVM_MAX_BATCH) {
    OUT_DIAG("Invalid batch entry count (%d) maximum is (%d).~", count, LVM_MAX_BATCH);
    return LVM_BAD_ARGUMENT;
  }
  if (LVMV == nullptr || entries == nullptr) {
    OUT_DIAG("The volume manager is not started.~");
    return LVM_BAD_ARGUMENT;
  }
  return LVM_OK;
}

// Entered with the LVMV mutex held. On success it is still held along with the partition latches;
// on failure no latch is left and the mutex has been released, so the caller must just return.
int lvm::LatchBatchPartitions(int lvId, LvmLVDesc* lv, const LvmBatchEntry* entries, int count, bool exclusive,
                              const char* action, BatchLatches* latches) {
  uint32_t* partitions = latches->partitions;
  for (int i = 0; i < count; ++i) {
    partitions[i] = entries[i].page >> LVM_PARTITION_SHIFT;
    // Every page is checked before the first latch is taken, so a bad page leaves nothing to undo.
    // A partition must lie below both counts, or the later lookup in lpTable would use an entry
    // that is not in use.
    if (lv == nullptr || partitions[i] >= static_cast<uint32_t>(lv->allocatedEntries) ||
        partitions[i] >= static_cast<uint32_t>(lv->definedEntries)) {
      OUT_DIAG("Attempt to %s invalid %s logical page %d (allocated = %d).~", action, LvmGetLVName(lvId),
               static_cast<int>(entries[i].page), lv != nullptr ? static_cast<int>(lv->allocatedEntries) : 0);
      pkReleaseMutex(&LVMV->mutex);
      return LVM_BAD_ARGUMENT;
    }
  }
  // Sorted order makes all batches latch upwards, so two of them cannot each wait for a partition
  // the other holds. Duplicates are dropped so that a batch does not latch a partition twice: with
  // 1024-page partitions, pages 2050, 5 and 2049 give 2, 0, 2 and then just 0, 2.
  LvmISort(partitions, count);
  latches->distinct = LvmDelDups(partitions, count);
  for (int i = 0; i < latches->distinct; ++i) {
    int rc = exclusive ? LvmLPXLatch(lv, partitions[i]) : LvmLPSLatch(lv, partitions[i]);
    if (rc != 0) {
      // Partition i was not latched, so the way back begins at i - 1.
      for (int k = i - 1; k >= 0; --k) LvmLPUnlatch(lv, partitions[k]);
      OUT_DIAG("Unable to latch partition number %ld.~", static_cast<long>(partitions[i]));
      pkReleaseMutex(&LVMV->mutex);
      return LVM_BAD_ARGUMENT;
    }
  }
  return LVM_OK;
}

void lvm::UnlatchBatchPartitions(LvmLVDesc* lv, const BatchLatches& latches) {
  for (int k = latches.distinct - 1; k >= 0; --k) LvmLPUnlatch(lv, latches.partitions[k]);
}

// Returns the index one past the run that starts at `first`. With copy sets 3, 3, 5 for three
// entries, the call at 0 returns 2 with set 3, and the call at 2 returns 3 with set 5. The pages
// must have passed LatchBatchPartitions and their partitions must stay latched, so the mapping
// cannot change under the run.
int lvm::NextCopySetRun(const LvmLVDesc* lv, const LvmBatchEntry* entries, int first, int count,
                        uint32_t* physPages, int16_t* copyIndex) {
  *copyIndex = lv->lpTable[entries[first].page >> LVM_PARTITION_SHIFT].copyIndex;
  int j = first;
  while (j < count) {
    const LvmLPEntry& e = lv->lpTable[entries[j].page >> LVM_PARTITION_SHIFT];
    if (e.copyIndex != *copyIndex) break;
    // Stored at the entry's own index, so a run is passed on as entries + first and physPages +
    // first. Logical page 2053 in physical partition 4 becomes 256 + 4 * 1024 + 5 = 4357.
    physPages[j] = LvmPhysicalPage(e.physPartition, entries[j].page);
    ++j;
  }
  return j;
}

// Call with the LVMV mutex held but no disk latch: ending a disk server takes that disk's latch
// itself. The table latch is held over the state changes and the checkpoint that records them.
void lvm::ForceOfflineAfterErrors(const int16_t* diskIndexes, int count, bool readPath) {
  if (count <= 0) return;
  AcquireXLatch(&LVMV->tableLatch, &LVMV->mutex);
  bool changed = false;
  for (int i = 0; i < count; ++i) {
    LvmDiskDesc* disk = DiskInSlot(diskIndexes[i]);
    // The callers drop their disk latches first, so another thread may have taken the copy offline
    // or removed it in the meantime.
    if (disk == nullptr || disk->copyState == LVM_COPY_OFFLINE) continue;
    // A copy without an available alternative stays online in spite of its errors, as taking it
    // offline would leave its data with no copy to use.
    if (!LvmAltCopyAvailable(disk->copyIndex, disk->diskIndex)) continue;
    disk->copyState = LVM_COPY_OFFLINE;
    if (disk->serverFlags & LVM_SERVER_STARTED) lvm::diskServer.kill(disk);
    if (readPath)
      outMsgf(IsDb(disk) ? 202 : 204, disk->name);
    else
      outMsgf(IsDb(disk) ? 203 : 205, disk->name);
    changed = true;
  }
  // One checkpoint covers all the copies changed above. If it fails the system aborts, because
  // going on would mean writing to the remaining copies while the volumes do not record that this
  // one has fallen behind.
  if (changed && LvmCheckpoint(LVM_CKPT_DISK, 0) != LVM_OK) {
    ReleaseXLatch(&LVMV->tableLatch);
    pkAbort(readPath ? "LVMREAD899" : "LVMWRITE899");
    return;
  }
  ReleaseXLatch(&LVMV->tableLatch);
}

// ===========================================================================
// Disk servers
// ===========================================================================

namespace {

constexpr int32_t kResultFailed = -1;
constexpr int32_t kResultNotOpen = 6;
// 1024 pages of 4096 bytes, 4194304 bytes. InitDiskDesc uses this value less 1 as a mask, which
// works only while it is a power of two.
constexpr int64_t kPartitionBytes = static_cast<int64_t>(LVM_PARTITION_PAGES) * LVM_PAGE_SIZE;

// A checkpoint write is an ordinary write to the driver; what sets it apart is the bdSync at the
// end of Transfer.
int CvtLvmToBdOp(int operation) {
  if (operation == LVM_DISK_READ) return BD_READ;
  if (operation == LVM_DISK_WRITE || operation == LVM_DISK_CKPT_WRITE) return BD_WRITE;
  return 0;
}

// Handed to bdOpen as the reset callback. It does not touch a transfer under way; the flag makes
// RunRequest refuse the ones that follow, until a terminate request clears it.
void LvmDiskReset(void* argument) {
  auto* disk = static_cast<LvmDiskDesc*>(argument);
  TRACE(TR_LVM, "<< LVM Disk Reset function called. >>\n");
  TRACE(TR_LVM, "Setting the I/O terminating flag for disk '%s'.\n", disk->name);
  pkAcquireMutex(&LVMV->mutex);
  disk->serverFlags |= LVM_SERVER_TERMINATING;
  pkReleaseMutex(&LVMV->mutex);
}

// Opens the copy and derives its geometry. LVMV mutex held.
int InitDiskDesc(LvmDiskDesc* disk) {
  pkGetTime(&disk->lastUse);
  int32_t capacity = 0, blockSize = 0, sectorSize = 0, handle = -1;
  int rc = bdOpen(disk->name, 0, 0, LvmDiskReset, disk, &capacity, &blockSize, &sectorSize, &handle);
  if (rc != 0) {
    TRACE(TR_LVM, "bdOpen for disk '%s' returned rc=%d\n", disk->name, rc);
    return 6;
  }
  // The geometry must make whole pages of whole sectors.
  if (blockSize <= 0 || blockSize > LVM_PAGE_SIZE || LVM_PAGE_SIZE % blockSize != 0 || sectorSize <= 0 ||
      sectorSize > LVM_PAGE_SIZE || LVM_PAGE_SIZE % sectorSize != 0 || capacity < 0) {
    OUT_DIAG("Disk '%s' has an unusable geometry (block size %d, sector size %d).~", disk->name,
             static_cast<int>(blockSize), static_cast<int>(sectorSize));
    // The handle must be closed here: the server will not set LVM_SERVER_DISK_OPEN after a
    // failure, and on termination it closes only a disk with that flag.
    bdClose(handle);
    return 6;
  }
  disk->request.bdHandle = handle;
  disk->capacity = capacity;
  disk->blockSize = blockSize;
  disk->sectorSize = sectorSize;
  disk->blocksPerPage = static_cast<int16_t>(LVM_PAGE_SIZE / blockSize);
  disk->sectorsPerPage = static_cast<int16_t>(LVM_PAGE_SIZE / sectorSize);
  disk->readErrors = 0;
  // Widened to 64 bits, since block size times capacity passes 32 bits on a volume of a few
  // gigabytes.
  int64_t bytes = static_cast<int64_t>(blockSize) * capacity;
  int64_t residual = (bytes & (kPartitionBytes - 1)) / blockSize;
  int64_t partitions = blockSize == LVM_PAGE_SIZE ? capacity / LVM_PARTITION_PAGES : bytes / kPartitionBytes;
  // The rest must hold the 256-page fixed area, else one partition less.
  if (residual * blockSize <= 0xFFFFF) {
    // The fixed area takes 256 * 4096 = 1048576 bytes, one more than the limit tested. With
    // 4096-byte blocks, a capacity of 10496 gives 10 partitions and 256 pages left over, which is
    // just enough; 10240 gives 10 and 0, which becomes 9 partitions and 1024 pages.
    --partitions;
    residual += kPartitionBytes / blockSize;
  }
  // A volume smaller than one partition can reach -1 above.
  if (partitions < 0) partitions = 0;
  disk->partitions = static_cast<int32_t>(partitions);
  disk->residual = static_cast<int16_t>(residual);
  if (disk->request.orders == nullptr) {
    size_t orderBytes = sizeof(bdBatchEntry) * LVM_MAX_BATCH * static_cast<size_t>(disk->blocksPerPage);
    disk->request.orders = static_cast<bdBatchEntry*>(PK_ALLOC(orderBytes));
    if (disk->request.orders == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "disk batch I/O buffer", static_cast<int>(orderBytes));
      bdClose(handle);
      disk->request.bdHandle = -1;
      return LVM_NO_MEMORY;
    }
  }
  return LVM_OK;
}

// The transfer of one request, without the LVMV mutex: 0 or -1. The driver
// takes at most 64 orders a batch; more (blocks below 4096 bytes) go in
// several batches. A checkpoint write is forced to stable storage before it
// is reported done.
int Transfer(LvmDiskDesc* disk, int operation, bdBatchEntry* orders, int count) {
  int32_t handle = disk->request.bdHandle;
  // 200 orders go out as batches of 64, 64, 64 and 8. The first failure ends the loop, so earlier
  // batches may already be on the volume when the request is reported as failed.
  for (int at = 0; at < count; at += BD_MAX_BATCH) {
    int n = count - at < BD_MAX_BATCH ? count - at : BD_MAX_BATCH;
    int32_t status = 0;
    if (bdBatch(handle, CvtLvmToBdOp(operation), orders + at, n, &status) != 0) {
      TRACE(TR_LVM, "Disk batch failure for disk %s.\n", disk->name);
      return kResultFailed;
    }
    // The driver reports in two ways: the return value for the call, the status for the transfer
    // itself. Both must be 0.
    if (status != 0) {
      TRACE(TR_LVM, "I/O failed for disk %s - rc = %d.\n", disk->name, static_cast<int>(status));
      return kResultFailed;
    }
  }
  if (operation == LVM_DISK_CKPT_WRITE && bdSync(handle) != 0) {
    TRACE(TR_LVM, "Sync failed for disk %s.\n", disk->name);
    return kResultFailed;
  }
  return 0;
}

// Carries out the request in `disk->request` (LVMV mutex held; released
// during the transfer) and keeps the disk's statistics: the request's result.
// The disk server runs it for posted requests; a writer that holds the
// disk's latch runs it itself for a copy set of one volume.
int32_t RunRequest(LvmDiskDesc* disk, int operation) {
  LvmDiskRequest& r = disk->request;
  pkGetTime(&disk->lastUse);
  int64_t start = pkMonotonicMs();
  disk->serverFlags |= LVM_SERVER_BUSY;
  int32_t result = 0;
  int64_t elapsed = -1;
  // This applies to every operation, the probe included, and is how LvmStartDiskServer learns that
  // the open failed. On an open disk a probe or terminate request falls through with result 0.
  if (!(disk->serverFlags & LVM_SERVER_DISK_OPEN)) {
    result = kResultNotOpen;
  } else if (operation >= LVM_DISK_READ && operation <= LVM_DISK_CKPT_WRITE) {
    // Ordinary transfers are refused during a halt, while checkpoint writes still pass so that the
    // last state can reach the volumes.
    if (LVMV->halting && operation != LVM_DISK_CKPT_WRITE) {
      result = kResultFailed;
    } else if (r.count <= 0) {
      OUT_DIAG("Invalid I/O batch request count (%d) todisk %s.~", static_cast<int>(r.count), disk->name);
      result = kResultFailed;
    } else if (disk->serverFlags & LVM_SERVER_TERMINATING) {
      TRACE(TR_LVM, "I/O to disk %s while terminating flag set - returning error to requestor.\n", disk->name);
      result = kResultFailed;
    } else {
      bool instr = TR_ENABLED(TR_INSTR);
      // Copied while the mutex is held, since the transfer runs without it. The block itself stays
      // unchanged meanwhile because the requester keeps the disk's latch until the request is
      // done.
      bdBatchEntry* orders = r.orders;
      int count = r.count;
      pkReleaseMutex(&LVMV->mutex);
      result = Transfer(disk, operation, orders, count);
      if (instr) elapsed = pkMonotonicMs() - start;
      pkAcquireMutex(&LVMV->mutex);
    }
  }
  // Elapsed is still -1 when no transfer took place or tracing was off, so refused requests leave
  // no sample. The counts are driver orders, not pages: 8 for one page on 512-byte blocks.
  // Checkpoint writes are not counted.
  if (elapsed >= 0 && disk->diskIndex >= 0 && disk->diskIndex < LVM_STAT_SLOTS) {
    LvmDiskStats& stats = LVMV->diskStats[disk->diskIndex];
    if (operation == LVM_DISK_READ) {
      stats.readCount += static_cast<uint32_t>(r.count);
      Sample(static_cast<double>(elapsed), &stats.readTime);
    } else if (operation == LVM_DISK_WRITE) {
      stats.writeCount += static_cast<uint32_t>(r.count);
      Sample(static_cast<double>(elapsed), &stats.writeTime);
    }
  }
  if (operation != LVM_DISK_TERMINATE) disk->serverFlags &= static_cast<uint8_t>(~LVM_SERVER_BUSY);
  return result;
}

}  // namespace

// Thread body for one volume copy. It holds the LVMV mutex throughout, except while it waits for a
// request and during the transfer itself. Returns 1 when the disk already has a server, leaving
// that server's flags alone, and 0 after a terminate request.
int LvmDiskServer(void* argument) {
  auto* disk = static_cast<LvmDiskDesc*>(argument);
  LvmDiskRequest& r = disk->request;
  pkAcquireMutex(&LVMV->mutex);
  if (disk->serverFlags & LVM_SERVER_STARTED) {
    OUT_DIAG("WARNING! Disk server already started for disk '%s'; thread terminating.~", disk->name);
    pkReleaseMutex(&LVMV->mutex);
    return 1;
  }
  disk->serverFlags |= LVM_SERVER_STARTED;
  TRACE(TR_LVM, "LVM disk server started for disk '%s'\n", disk->name);
  // A failed open does not end the thread. It goes on to answer requests with 6, so the starter's
  // probe gets its reply and the server can be ended in the usual way.
  if (InitDiskDesc(disk) == LVM_OK)
    disk->serverFlags |= LVM_SERVER_DISK_OPEN;
  else
    TRACE(TR_LVM, "Error opening disk '%s'; Disk server initialization failed!\n", disk->name);
  for (;;) {
    while (!r.posted) pkWaitCondition(&r.postedCondition, &LVMV->mutex);
    // Cleared before the work, so that each post is carried out once. Because the flag and not the
    // wake-up counts, a request posted before this thread first reached its wait is not lost.
    r.posted = 0;
    int operation = r.operation;
    int32_t result = RunRequest(disk, operation);
    if (operation == LVM_DISK_TERMINATE) {
      // Close before the requester hears of it: once it has, the descriptor
      // may be freed.
      if (disk->serverFlags & LVM_SERVER_DISK_OPEN) bdClose(r.bdHandle);
      r.bdHandle = -1;
      disk->serverFlags &= static_cast<uint8_t>(
          ~(LVM_SERVER_STARTED | LVM_SERVER_DISK_OPEN | LVM_SERVER_TERMINATING | LVM_SERVER_BUSY));
      TRACE(TR_LVM, "LVM disk server for volume '%s' has been terminated.\n", disk->name);
    }
    disk->serverFlags &= static_cast<uint8_t>(~LVM_SERVER_BUSY);
    r.result = result;
    r.done = 1;
    pkBroadcastCondition(&r.doneCondition);
    // Tests the local copy and touches the descriptor no more: once the mutex is released, the
    // requester may free it.
    if (operation == LVM_DISK_TERMINATE) break;
  }
  pkReleaseMutex(&LVMV->mutex);
  return 0;
}

// Caller holds the LVMV mutex. The new thread needs that mutex to begin, so it gets going at the
// latest when this one waits for the probe. The probe's reply comes after the open, which makes
// the result here that of the open.
int LvmStartDiskServer(LvmDiskDesc* disk) {
  int thread = -1;
  if (pkBeginNamedThread(LvmDiskServer, disk, nullptr, &thread, "LvmDiskServer") != 0) {
    OUT_DIAG("Unable to create server thread for disk '%s'.~", disk->name);
    return LVM_NO_THREAD;
  }
  pkDetachThread(thread);
  AcquireXLatch(&disk->diskLatch, &LVMV->mutex);
  disk->request.count = 0;
  lvm::PostRequest(disk, LVM_DISK_PROBE);
  int rc = lvm::WaitRequest(disk);
  ReleaseXLatch(&disk->diskLatch);
  if (rc != 0) {
    // The thread still runs after a failed open and has to be ended. The latch was released just
    // above because LvmKillDiskServer takes it itself.
    LvmKillDiskServer(disk);
    return LVM_VOLUME_NOT_AVAILABLE;
  }
  return LVM_OK;
}

// Taking the latch first lets a request in progress finish, as its requester holds the latch until
// then. Once the wait returns, the server has closed the disk and cleared its flags.
int LvmKillDiskServer(LvmDiskDesc* disk) {
  AcquireXLatch(&disk->diskLatch, &LVMV->mutex);
  // A server that already ended (or never ran) has nobody to answer.
  if (disk->serverFlags & LVM_SERVER_STARTED) {
    disk->request.count = 0;
    lvm::PostRequest(disk, LVM_DISK_TERMINATE);
    lvm::WaitRequest(disk);
  }
  ReleaseXLatch(&disk->diskLatch);
  return LVM_OK;
}

// ===========================================================================
// Writes
// ===========================================================================

int32_t lvm::RunInline(LvmDiskDesc* disk, int operation) {
  // Fills in the request block as the server would, so callers find the result in the same place.
  // `posted` stays 0 to keep the server from doing the transfer a second time, and no broadcast is
  // needed because the latch holder is the only one interested.
  LvmDiskRequest& r = disk->request;
  r.operation = operation;
  r.posted = 0;
  r.done = 0;
  r.result = RunRequest(disk, operation);
  r.done = 1;
  return r.result;
}

// Each hand-over to a disk server and back is two thread wake-ups, which
// a loaded machine makes dearer than the transfer of a fixed-area page: a
// start made eight of them (the chosen copy's tables, each copy's
// read-back and restart page). The server carries out a request exactly as
// this thread does (RunRequest), a forced checkpoint write while the
// volume manager halts included, and the disk latch keeps the request
// block this thread's.
int32_t lvm::RunOnCopy(LvmDiskDesc* disk, int operation) {
  // Without the started flag the disk may not be open yet, so the request is posted instead: a
  // server thread opens its disk before it looks for requests.
  if (disk->serverFlags & LVM_SERVER_STARTED) return RunInline(disk, operation);
  lvm::PostRequest(disk, operation);
  return lvm::WaitRequest(disk);
}

namespace {

using lvm::RunInline;

bool UpdateAllowed() {
  if (LVMV->updateAllowed) return true;
  pkLogicAbort("LVMV->updateAllowed", __FILE__, __LINE__, "LVMUPDATENOTALLOWED");
  return false;
}

}  // namespace

// Writes one run to every copy of the set that is not offline. Caller holds the LVMV mutex. The
// write succeeds as long as one synchronized copy took it. With `raw` nonzero the pages go out as
// they are, without a stamp.
int LvmNormalWrite(int16_t copyIndex, LvmBatchEntry* entries, int count, const uint32_t* physPages, int raw) {
  if (!UpdateAllowed()) return LVM_WRITE_FAILED;
  LvmCopyEntry* copy = lvm::CopyInSlot(copyIndex);
  if (copy == nullptr || entries == nullptr || physPages == nullptr || count < 1 || count > LVM_MAX_BATCH) {
    OUT_DIAG("Invalid write of %d pages to copy set %d.~", count, static_cast<int>(copyIndex));
    return LVM_WRITE_FAILED;
  }
  LvmDiskDesc* taken[LVM_MAX_COPIES];
  int nTaken = 0, nSynced = 0;
  // Slot order is the same for every writer of this set, so two writers cannot each hold a disk
  // the other waits for.
  for (int slot = 0; slot < LVM_MAX_COPIES; ++slot) {
    LvmDiskDesc* disk = lvm::DiskInSlot(copy->disks[slot]);
    if (disk == nullptr) continue;
    lvm::LatchNextCopy(disk, taken, nTaken);
    // Tested under the latch, since the copy may have gone offline while this thread waited for
    // it.
    if (disk->copyState == LVM_COPY_OFFLINE) {
      ReleaseXLatch(&disk->diskLatch);
      continue;
    }
    disk->request.count = 0;
    taken[nTaken++] = disk;
    if (disk->copyState == LVM_COPY_SYNCD) ++nSynced;
  }
  // Refused before any buffer is stamped or any order built. Copies that are not synchronized are
  // written too, but alone they could not hold the current state of the set.
  if (nTaken == 0 || nSynced == 0) {
    for (int k = nTaken - 1; k >= 0; --k) ReleaseXLatch(&taken[k]->diskLatch);
    pkLogicAbort(nTaken == 0 ? "disksTaken > 0" : "syncdDisks > 0", __FILE__, __LINE__,
                 nTaken == 0 ? "LVMWRITE890" : "LVMWRITE891");
    return LVM_WRITE_FAILED;
  }
  const LvmDiskDesc* geometry = taken[0];
  if (!raw)
    for (int i = 0; i < count; ++i)
      lvm::StampPage(static_cast<unsigned char*>(entries[i].buffer), entries[i].page, entries[i].checkBit, geometry);
  for (int k = 0; k < nTaken; ++k) lvm::AppendOrders(taken[k], geometry, entries, count, physPages, nullptr);

  LvmLVDesc* lv = LvmGetLVPtr(geometry->lvId);
  int64_t start = -1;
  if (nTaken == 1 && (taken[0]->serverFlags & LVM_SERVER_STARTED)) {
    // One volume: the writer, which holds its latch, transfers itself
    // rather than handing the batch to the disk server and back.
    start = lvm::InstrStart();
    RunInline(taken[0], LVM_DISK_WRITE);
  } else if (lv != nullptr && lv->writeMode == LVM_WRITE_SEQUENTIAL) {
    start = lvm::InstrStart();
    // Each copy is finished before the next begins, so at most one is in the middle of a transfer
    // at a time. A failure does not end the loop; the other copies still get the write.
    for (int k = 0; k < nTaken; ++k) {
      lvm::PostRequest(taken[k], LVM_DISK_WRITE);
      lvm::WaitRequest(taken[k]);
    }
  } else {
    start = lvm::PostAndWaitAll(taken, nTaken, LVM_DISK_WRITE);
  }
  lvm::ReleaseIfHalting(taken, nTaken);
  lvm::SampleBatch(geometry->lvId, start, count, true);

  bool failed = false;
  // Synchronized copies not yet given up. With two of them both failing, the first lowers this to
  // 1 and is listed for offline; the second finds 1, stays online and makes the write fail. If
  // only one fails, the write still succeeds.
  int counted = nSynced;
  int16_t offline[LVM_MAX_COPIES];
  int nOffline = 0;
  for (int k = 0; k < nTaken; ++k) {
    LvmDiskDesc* disk = taken[k];
    if (disk->request.result == 0) {
      disk->readErrors = 0;
      continue;
    }
    outMsgf(lvm::IsDb(disk) ? 252 : 254, entries[0].page, physPages[0], disk->name);
    if (disk->copyState == LVM_COPY_SYNCD) {
      if (counted <= 1) {
        failed = true;
        if (copy->mirrorCount > 1) outMsgf(lvm::IsDb(disk) ? 253 : 255, entries[0].page);
      } else {
        --counted;
        offline[nOffline++] = disk->diskIndex;
      }
    } else {
      // A copy that was not synchronized does not count towards success, so its failure costs only
      // the copy itself.
      offline[nOffline++] = disk->diskIndex;
    }
  }
  // Must come before ForceOfflineAfterErrors, which ends the disk servers and so needs these
  // latches free.
  for (int k = nTaken - 1; k >= 0; --k) ReleaseXLatch(&taken[k]->diskLatch);
  lvm::ForceOfflineAfterErrors(offline, nOffline, false);
  if (!raw)
    for (int i = 0; i < count; ++i) lvm::UnstampPage(static_cast<unsigned char*>(entries[i].buffer), geometry);
  return failed ? LVM_WRITE_FAILED : LVM_OK;
}

// Writes to the one copy given, whatever the other copies of its set hold. A failure is reported
// and returned, but the copy is not taken offline here; that is left to the caller. The LVMV mutex
// must be held.
int LvmSpecificWrite(LvmDiskDesc* disk, LvmBatchEntry* entries, int count, const uint32_t* physPages, int raw) {
  if (!UpdateAllowed()) return LVM_WRITE_FAILED;
  if (disk == nullptr || entries == nullptr || physPages == nullptr || count < 1 || count > LVM_MAX_BATCH)
    return LVM_WRITE_FAILED;
  AcquireXLatch(&disk->diskLatch, &LVMV->mutex);
  lvm::ReleaseIfHalting(&disk, 1);
  if (disk->copyState == LVM_COPY_OFFLINE) {
    TRACE(TR_LVM, "Specific write attempted to off-line disk %s.\n", disk->name);
    ReleaseXLatch(&disk->diskLatch);
    return LVM_WRITE_FAILED;
  }
  if (!raw)
    for (int i = 0; i < count; ++i)
      lvm::StampPage(static_cast<unsigned char*>(entries[i].buffer), entries[i].page, entries[i].checkBit, disk);
  disk->request.count = 0;
  lvm::AppendOrders(disk, disk, entries, count, physPages, nullptr);
  int64_t start = lvm::InstrStart();
  int result = 0;
  if (disk->serverFlags & LVM_SERVER_STARTED) {
    result = RunInline(disk, LVM_DISK_WRITE);
  } else {
    lvm::PostRequest(disk, LVM_DISK_WRITE);
    result = lvm::WaitRequest(disk);
  }
  lvm::ReleaseIfHalting(&disk, 1);
  lvm::SampleBatch(disk->lvId, start, count, true);
  if (result != 0)
    outMsgf(lvm::IsDb(disk) ? 252 : 254, entries[0].page, physPages[0], disk->name);
  else
    disk->readErrors = 0;
  ReleaseXLatch(&disk->diskLatch);
  if (!raw)
    for (int i = 0; i < count; ++i) lvm::UnstampPage(static_cast<unsigned char*>(entries[i].buffer), disk);
  return result != 0 ? LVM_WRITE_FAILED : LVM_OK;
}

int lvmBatchWrite(int lvId, LvmBatchEntry* entries, int count) {
  if (lvm::CheckBatch(lvId, entries, count) != 0) return LVM_BAD_ARGUMENT;
  // A database batch goes to the page shadow file first, without the mutex,
  // so it is there before any volume is written; its outcome (or message
  // 291 once after the shadow failed) never stops the batch.
  if (lvId == LVM_DB) LvmShadowDbBatch(entries, count);
  pkAcquireMutex(&LVMV->mutex);
  if (!UpdateAllowed()) {
    pkReleaseMutex(&LVMV->mutex);
    return LVM_BAD_ARGUMENT;
  }
  return lvm::TransferBatch(lvId, entries, count, true,
                            [&](LvmLVDesc*, int16_t copyIndex, int i, int j, const uint32_t* physPages) {
                              // Held exclusively for the run, so two writes to the same copy set
                              // follow one another and reach its copies in the same order. i and j
                              // bound the run, and physPages is indexed like entries.
                              LvmCTXLatch(copyIndex);
                              int rc = LvmNormalWrite(copyIndex, entries + i, j - i, physPages + i, 0);
                              LvmCTUnlatch(copyIndex);
                              return rc;
                            });
}

// A batch of one. The entry can live on the stack because the write is complete when lvmBatchWrite
// returns.
int lvmWrite(int lvId, uint32_t page, void* buffer, uint16_t checkBit) {
  LvmBatchEntry entry{};
  entry.page = page;
  entry.buffer = buffer;
  entry.checkBit = checkBit;
  entry.driverWord = 0;
  return lvmBatchWrite(lvId, &entry, 1);
}

// LvmNormalWrite reads the mode for each run, so a change applies from the next run, even within a
// batch. It makes no difference to a set with a single copy online.
int lvmSetWriteMode(int lvId, int mode) {
  if (!lvm::LvIdValid(lvId)) {
    OUT_DIAG("Bad Logical Volume Id passed - %d.~", lvId);
    return LVM_BAD_ARGUMENT;
  }
  if (mode != LVM_WRITE_PARALLEL && mode != LVM_WRITE_SEQUENTIAL) {
    OUT_DIAG("Invalid write mode - %d.~", mode);
    return LVM_BAD_ARGUMENT;
  }
  if (LVMV == nullptr) return LVM_BAD_ARGUMENT;
  pkAcquireMutex(&LVMV->mutex);
  LvmLVDesc* lv = LvmGetLVPtr(lvId);
  if (lv != nullptr) lv->writeMode = mode;
  if (mode == LVM_WRITE_PARALLEL)
    TRACE(TR_LVM, "Write mode set to PARALLEL for %s logical volume.\n", LvmGetLVName(lvId));
  else
    TRACE(TR_LVM, "Write mode set to SEQUENTIAL for %s logical volume.\n", LvmGetLVName(lvId));
  pkReleaseMutex(&LVMV->mutex);
  return LVM_OK;
}
