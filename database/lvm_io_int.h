// Internals shared by the volume manager's I/O files (database/lvm_disk_server.cpp,
// database/lvm_read.cpp, database/lvm_checkpoint.cpp): requests to the disk
// servers, the orders of a run, the halt wait and taking copies offline.
// See database/README.md ("Disk servers, writes and reads").
#pragma once

#include <cstdint>

#include "database/lvm.h"
#include "database/lvm_io.h"

namespace lvm {

inline bool LvIdValid(int lvId) { return lvId >= LVM_DB && lvId <= LVM_LOG2; }
// The copy in a disk table slot, or null.
LvmDiskDesc* DiskInSlot(int diskIndex);
// The copy set in a copy table slot, or null.
LvmCopyEntry* CopyInSlot(int copyIndex);

// Holds the calling thread while the volume manager halts (the flag is never
// cleared, so a thread that meets it stays until the process ends). LVMV
// mutex held.
void WaitWhileHalting();

// A request to a copy's disk server: the orders are already in its request
// block. Post sets the operation and wakes the server; Wait gives its result.
// Both with the LVMV mutex held and the copy's disk latch taken.
void PostRequest(LvmDiskDesc* disk, int operation);
int WaitRequest(LvmDiskDesc* disk);
// Runs the request in the calling thread, which holds the copy's disk
// latch, as the disk server would run it (the LVMV mutex released during
// the transfer): its result, also left in the request. For a copy whose
// server runs (LVM_SERVER_STARTED).
int32_t RunInline(LvmDiskDesc* disk, int operation);
// A request of the fixed area (its reads, its forced checkpoint writes) on
// one copy: run in the calling thread when the copy's server runs, posted
// to the server and waited for otherwise. Same checks, result and
// statistics either way; the calling thread holds the copy's disk latch.
int32_t RunOnCopy(LvmDiskDesc* disk, int operation);
// Posts the request to the servers of the `n` copies, then waits for each:
// the instrumentation start, taken once all are posted.
int64_t PostAndWaitAll(LvmDiskDesc* const* disks, int n, int operation);
// After a transfer: when the volume manager halts, the copies' disk latches
// released (last first) and the thread held. LVMV mutex held.
void ReleaseIfHalting(LvmDiskDesc* const* disks, int n);
// Takes `disk`'s latch after the `n` copies' latches already taken; when
// the volume manager halts, all of them are released (that one first, then
// the others last first) and the thread held. LVMV mutex held.
void LatchNextCopy(LvmDiskDesc* disk, LvmDiskDesc* const* taken, int n);
// The instrumentation samples of a batch of `count` pages begun at `start`
// (-1: not sampled), written or read, in the volume's statistics.
void SampleBatch(int lvId, int64_t start, int count, bool write);

// Appends the orders of `count` pages at the physical pages given to the
// copy's request block, in the geometry of `geometry` (one order a page for
// 4096-byte blocks, one a block otherwise). `buffers` gives each page's
// buffer (entries[i].buffer when null).
void AppendOrders(LvmDiskDesc* disk, const LvmDiskDesc* geometry, const LvmBatchEntry* entries, int count,
                  const uint32_t* physPages, void* const* buffers);

// Stamps a page's trailer for writing (page address, check bit in both save
// words, the torn-write stamp) and takes the stamp off again.
void StampPage(unsigned char* page, uint32_t pageAddr, int checkBit, const LvmDiskDesc* geometry);
void UnstampPage(unsigned char* page, const LvmDiskDesc* geometry);

// The names of the messages that differ between the database and the logs.
inline bool IsDb(const LvmDiskDesc* disk) { return disk->lvId == LVM_DB; }

// Takes the listed copies offline after I/O errors (each one that is not
// offline yet and has another synchronised copy in its set), stops their disk
// servers, issues 203/205 (write) or 202/204 (read) and checkpoints the disk
// table when any changed; a failed checkpoint ends the process.
void ForceOfflineAfterErrors(const int16_t* diskIndexes, int count, bool readPath);

// Read-error threads started and not yet ended (tests wait for none).
int ReadErrorThreadsRunning();

// Milliseconds on the program's clock while trace class INSTR is on, else -1.
int64_t InstrStart();

// Writes `count` (1 to 64) zero pages of the fixed area of one copy from
// physical page `first`, each with its page address and check bit 0, through
// the copy's disk server (a checkpoint write, carried out while halting too);
// `pages` is room for `count` pages. LVMV mutex held: 0, or -1.
int WriteZeroFixedPages(LvmDiskDesc* disk, int first, int count, unsigned char* pages);

// The whole fixed area (pages 0 to 255) of one copy as zero pages with
// their page addresses, so that every table page a later start reads is
// well formed: 0, or 2 (LVM_WRITE_FAILED). LVMV mutex held.
int FormatFixedArea(LvmDiskDesc* disk);

// The arguments of a batch call: 0, or LVM_BAD_ARGUMENT after a diagnostic
// (a bad volume id, a count outside 1 to 64, no volume manager).
int CheckBatch(int lvId, const LvmBatchEntry* entries, int count);

// The logical partitions of a batch, latched in ascending order without
// duplicates.
struct BatchLatches {
  uint32_t partitions[LVM_MAX_BATCH];
  int distinct = 0;
};
// Checks that every page of the batch lies in an allocated partition of `lv`
// and latches the partitions (exclusively for a write, shared for a read).
// LVMV mutex held: 0, or LVM_BAD_ARGUMENT after a diagnostic ("write" or
// "read" names the batch in it) with nothing latched and the mutex released.
int LatchBatchPartitions(int lvId, LvmLVDesc* lv, const LvmBatchEntry* entries, int count, bool exclusive,
                         const char* action, BatchLatches* latches);
void UnlatchBatchPartitions(LvmLVDesc* lv, const BatchLatches& latches);
// The run of entries from `first` whose partitions lie in one copy set: the
// index after it, with the set in *copyIndex and the physical page of each
// entry of the run in physPages.
int NextCopySetRun(const LvmLVDesc* lv, const LvmBatchEntry* entries, int first, int count, uint32_t* physPages,
                   int16_t* copyIndex);

// A batch taken run by run: each run of entries on one copy set is handed to
// transfer(lv, copyIndex, first, end, physPages) until one fails, with the
// batch's partitions latched meanwhile. Entered with the LVMV mutex held,
// which is released: LVM_OK, the failed run's code, or LVM_BAD_ARGUMENT when
// the partitions could not be latched.
template <class Transfer>
int TransferBatch(int lvId, LvmBatchEntry* entries, int count, bool write, Transfer transfer) {
  LvmLVDesc* lv = LvmGetLVPtr(lvId);
  BatchLatches latches;
  if (LatchBatchPartitions(lvId, lv, entries, count, write, write ? "write" : "read", &latches) != 0)
    return LVM_BAD_ARGUMENT;
  uint32_t physPages[LVM_MAX_BATCH];
  int rc = LVM_OK;
  int i = 0;
  while (i < count && rc == LVM_OK) {
    int16_t copyIndex = -1;
    int j = NextCopySetRun(lv, entries, i, count, physPages, &copyIndex);
    rc = transfer(lv, copyIndex, i, j, physPages);
    i = j;
  }
  UnlatchBatchPartitions(lv, latches);
  pkReleaseMutex(&LVMV->mutex);
  return rc;
}

}  // namespace lvm
