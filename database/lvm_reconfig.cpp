// Reconfiguration of the logical volumes while they are in use: adding a
// volume or a mirror copy, deleting a volume (its allocated partitions moved
// to the other volumes first by a background process), the two-phase extend
// and reduce of a logical volume, and varying a copy offline and online. The
// copy machinery is in lvm_sync.cpp. See database/README.md
// ("Reconfiguration and mirror synchronisation").
#include <cctype>
#include <climits>
#include <cstring>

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

// Bytes in a megabyte; lvmAddCopy divides it by a disk's block size to get blocks per megabyte,
// 2048 for 512-byte blocks.
constexpr int32_t kMegabyte = 1024 * 1024;
// Size of one logical partition in bytes, used to turn surplus partitions of a larger mirror disk
// into blocks.
constexpr int32_t kPartitionBytes = LVM_PARTITION_PAGES * LVM_PAGE_SIZE;

// Reports the id and hands back the error code, so that a caller can refuse with a single return
// statement.
int BadId(int lvId) {
  OUT_DIAG("Bad Logical Volume Id passed - %d.~", lvId);
  return LVM_BAD_ARGUMENT;
}

// The LVMV mutex and the configuration latch, released at the end of the
// scope unless released earlier.
class ConfigLock {
 public:
  // The mutex comes first because the latch is acquired under it. Locks declared later in a caller
  // are destroyed earlier, so a SetLock or TableLatch is given back while the mutex is still held.
  ConfigLock() {
    pkAcquireMutex(&LVMV->mutex);
    AcquireXLatch(&LVMV->configLatch, &LVMV->mutex);
    held_ = true;
  }
  ~ConfigLock() { Release(); }
  // The held_ flag makes a second call harmless: lvmVaryOn releases early and the destructor then
  // finds nothing to do. The latch goes back before the mutex that covers it.
  void Release() {
    if (!held_) return;
    held_ = false;
    ReleaseXLatch(&LVMV->configLatch);
    pkReleaseMutex(&LVMV->mutex);
  }
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;

 private:
  bool held_ = false;
};

// A copy set latched exclusively and the table latch, under the mutex.
class SetLock {
 public:
  // Takes the set latch first and the table latch second; the mutex must already be held. Code
  // that takes several of these locks has to keep the same order.
  explicit SetLock(int16_t copyIndex) : copyIndex_(copyIndex) {
    LvmCTXLatch(copyIndex_);
    AcquireXLatch(&LVMV->tableLatch, &LVMV->mutex);
    table_ = set_ = true;
  }
  ~SetLock() { Release(); }
  // Gives up the set latch alone and keeps the table latch, for lvmDelVol, which may be about to
  // remove the set itself.
  void ReleaseSet() {
    if (!set_) return;
    set_ = false;
    LvmCTUnlatch(copyIndex_);
  }
  // Releases in the reverse order of the constructor. Each latch has its own flag, so this works
  // after ReleaseSet and when called twice.
  void Release() {
    if (table_) ReleaseXLatch(&LVMV->tableLatch);
    table_ = false;
    ReleaseSet();
  }
  SetLock(const SetLock&) = delete;
  SetLock& operator=(const SetLock&) = delete;

 private:
  int16_t copyIndex_;
  bool table_ = false;
  bool set_ = false;
};

// The table latch alone, for the scope. LvmPerformReduce and OfflineAfterFailedStart take it
// themselves, so their callers must arrive without it, which means releasing a SetLock first.
class TableLatch {
 public:
  TableLatch() { AcquireXLatch(&LVMV->tableLatch, &LVMV->mutex); }
  ~TableLatch() { ReleaseXLatch(&LVMV->tableLatch); }
  TableLatch(const TableLatch&) = delete;
  TableLatch& operator=(const TableLatch&) = delete;
};

const char* LvNameOf(const LvmDiskDesc* disk) { return LvmGetLVName(disk->lvId); }

// A failed checkpoint ends in pkAbort instead of an error return, because the tables in memory
// have already been changed by then. Callers therefore need no undo path after this call; the
// identifier tells the call sites apart.
void CheckpointOrAbort(int type, int lvId, const char* identifier) {
  if (LvmCheckpoint(type, lvId) != LVM_OK) pkAbort(identifier);
}

// Counts the used slots from the front and stops at the first negative one, so disks of {3, 5, -1}
// give 2. The result is also the index of the first free slot when it is below LVM_MAX_COPIES.
int32_t CountCopies(const LvmCopyEntry* copy) {
  int32_t n = 0;
  while (n < LVM_MAX_COPIES && copy->disks[n] >= 0) ++n;
  return n;
}

bool SyncRunning(const LvmCopyEntry* copy) { return (copy->opStatus & LVM_COPY_SYNC_INPROG) != 0; }

// Allocated partitions of the copy set's logical volume that lie in the set.
int32_t GetActiveParts(const LvmCopyEntry* copy) {
  // The scan covers the whole logical volume, since partitions of different copy sets share one
  // table. A result of 0 means the set holds no data to synchronise or move.
  LvmLVDesc* lv = LvmGetLVPtr(copy->lvId);
  if (lv == nullptr) return 0;
  int32_t n = 0;
  for (int32_t i = 0; i < lv->definedEntries; ++i)
    if ((lv->lpTable[i].status & LVM_LP_ALLOCATED) && lv->lpTable[i].copyIndex == copy->index) ++n;
  return n;
}

// Unallocated partitions of the copy set's logical volume on other sets.
int32_t GetFreeParts(const LvmCopyEntry* copy) {
  // Compared with GetActiveParts by lvmDelVol to decide whether the data of a volume fits
  // elsewhere. Entries of the set itself do not count, as they disappear with the volume.
  LvmLVDesc* lv = LvmGetLVPtr(copy->lvId);
  if (lv == nullptr) return 0;
  int32_t n = 0;
  for (int32_t i = 0; i < lv->definedEntries; ++i)
    if (!(lv->lpTable[i].status & LVM_LP_ALLOCATED) && lv->lpTable[i].copyIndex != copy->index) ++n;
  return n;
}

// The first entry that is unallocated, not being moved and not in `avoid`.
int AllocatePartition(LvmLVDesc* lv, int16_t avoid, int32_t* index) {
  for (int32_t i = 0; i < lv->definedEntries; ++i) {
    const LvmLPEntry& e = lv->lpTable[i];
    if ((e.status & (LVM_LP_ALLOCATED | LVM_LP_MOVE_INPROG)) == 0 && e.copyIndex != avoid) {
      *index = i;
      return LVM_OK;
    }
  }
  return LVM_BAD_ARGUMENT;
}

// Logical partition a takes the place entry b described, allocated; entry b
// describes a's old place, unallocated. Table latch held.
void SwapPartition(LvmLVDesc* lv, int32_t a, int32_t b) {
  // The allocated flags are changed before the entries trade places, so that position a ends up
  // allocated. With a = 2 on set 0 and b = 7 on set 1, entry 2 afterwards describes the place on
  // set 1, allocated, and entry 7 the place on set 0, free. The count and the positions of
  // allocated partitions stay the same; LVM_LP_MOVE_INPROG travels along and is set on both.
  lv->lpTable[a].status &= static_cast<uint8_t>(~LVM_LP_ALLOCATED);
  lv->lpTable[b].status |= LVM_LP_ALLOCATED;
  LvmLPEntry saved = lv->lpTable[a];
  lv->lpTable[a] = lv->lpTable[b];
  lv->lpTable[b] = saved;
  CheckpointOrAbort(LVM_CKPT_LP, lv->lvId, "LVMDEL264");
}

// Gives up the last k allocated partitions. Mutex held.
int LvmPerformReduce(LvmLVDesc* lv, int32_t k) {
  const char* lvName = LvmGetLVName(lv->lvId);
  TableLatch latch;
  TRACE(TR_LVM, "Reducing the '%s' LV by %ld partitions.\n", lvName, static_cast<long>(k));
  int32_t count = 0;
  while (count < lv->definedEntries && (lv->lpTable[count].status & LVM_LP_ALLOCATED)) ++count;
  // Allocated partitions must form an unbroken run from entry 0, and its length must match
  // allocatedEntries. lvmBeginExtend fills from the front and SwapPartition keeps positions, which
  // preserves this; a gap would make the reduction below release the wrong entries.
  PK_ASSERT(count == lv->allocatedEntries, "LVMRDU001");
  TRACE(TR_LVM, "The '%s' LV has %ld allocated partitions defined.\n", lvName, static_cast<long>(count));
  if (k < 0) return LVM_BAD_ARGUMENT;
  if (k > count) {
    TRACE(TR_LVM, "Insufficient allocated partitions on the %s Logical Volume for the requested reduce operation.\n",
          lvName);
    return LVM_NOT_ENOUGH_PARTITIONS;
  }
  // Releases from the end so that the remaining run stays unbroken: with count 10 and k 3, entries
  // 9, 8 and 7 go and 0 to 6 stay. A k of 0 changes nothing but still writes the checkpoint.
  for (int32_t i = count - 1; i >= count - k; --i) {
    lv->lpTable[i].status &= static_cast<uint8_t>(~LVM_LP_ALLOCATED);
    --lv->allocatedEntries;
  }
  CheckpointOrAbort(LVM_CKPT_LP, lv->lvId, "LVMRDU789");
  return LVM_OK;
}

// The capacity checks shared by extend and reduce: 0 with the defined and
// the allocated partitions of the logical volume.
int Validate(int lvId, int32_t capacity, int32_t* available, int32_t* assigned) {
  if (!lvm::LvIdValid(lvId) || LVMV == nullptr) return BadId(lvId);
  if (capacity <= 0) {
    OUT_DIAG("Requested new capacity value is less than 1 LVM partition.~");
    return LVM_CAPACITY_TOO_SMALL;
  }
  *available = lvmQueryAvailable(lvId) / LVM_PARTITION_PAGES;
  *assigned = lvmQueryAssigned(lvId) / LVM_PARTITION_PAGES;
  if (capacity > *available) {
    OUT_DIAG("Requested new capacity %ld is greater than Logical Volume capacity %ld.~", static_cast<long>(capacity),
             static_cast<long>(*available));
    return LVM_NOT_ENOUGH_PARTITIONS;
  }
  return LVM_OK;
}

// The form for reduce, where capacity is the size to shrink to. With 10 partitions assigned, a
// capacity of 7 gives a delta of 3, 10 gives 0 and is accepted, and 12 gives -2 and is refused.
int Validate(int lvId, int32_t capacity, int32_t* available, int32_t* assigned, int32_t* delta) {
  int rc = Validate(lvId, capacity, available, assigned);
  if (rc != LVM_OK) return rc;
  *delta = *assigned - capacity;
  if (*delta < 0) {
    OUT_DIAG("Specified reduce value is less than Zero.~");
    return LVM_BAD_ARGUMENT;
  }
  return LVM_OK;
}

// Takes a copy whose synchronisation could not start offline again. Mutex
// held, table latch not.
void OfflineAfterFailedStart(LvmDiskDesc* disk, const char* identifier) {
  TableLatch latch;
  // The state is changed and checkpointed before the server is stopped, so the tables already
  // record the copy as offline when its server goes away.
  disk->copyState = LVM_COPY_OFFLINE;
  CheckpointOrAbort(LVM_CKPT_DISK, 0, identifier);
  if (disk->serverFlags & LVM_SERVER_STARTED) lvm::diskServer.kill(disk);
}

// The fixed area, then the restart area and every table, on a joining volume.
int PrepareJoiningVolume(LvmDiskDesc* disk) {
  // The order matters: formatting writes zero pages over the fixed area and would erase the
  // restart area and tables if it came second.
  int rc = lvm::FormatFixedArea(disk);
  return rc == LVM_OK ? LvmInitCkptData(disk) : rc;
}

// Copies at most size - 1 characters and always terminates, so size must be at least 1. The cast
// to unsigned char is required because toupper is undefined for negative values other than EOF.
void UpperCopy(const char* text, char* upper, size_t size) {
  size_t i = 0;
  for (; text[i] != '\0' && i + 1 < size; ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  upper[i] = '\0';
}

void Report(int number, const char* name) { outMsgf(number, name); }

// Moves every allocated partition of the volume being deleted to free
// partitions of the other copy sets, then removes the volume.
int LvmMoveVolThread(void* argument) {
  auto* ccb = static_cast<LvmCCB*>(argument);
  LvmDiskDesc* disk = ccb->srcDiskP;
  LvmLVDesc* lv = ccb->lvP;
  TRACE(TR_LVM, "Moving data from volume '%s'.\n", disk->name);
  // The starter, lvmDelVol, still holds this mutex when the thread begins. The thread waits here
  // until LVM_DELMOVE_IN_PROGRESS has been set, which is why the assertion below can rely on the
  // flag.
  pkAcquireMutex(&LVMV->mutex);
  PK_ASSERT(lv->opStatus & LVM_DELMOVE_IN_PROGRESS, "LVMDEL671");
  PK_ASSERT(lv->syncOpCount == 0, "LVMDEL672");
  const char* lvName = LvmGetLVName(lv->lvId);
  int16_t source = disk->copyIndex;
  int rc = LVM_OK;
  // One pass is enough. After a swap, entry n lies on another set, and the target entry now names
  // the source set but is unallocated, so the test below skips it if the scan reaches it later.
  for (int32_t n = 0; n < lv->definedEntries && rc == LVM_OK && !ccb->cancel.load(); ++n) {
    const LvmLPEntry& e = lv->lpTable[n];
    if (!(e.status & LVM_LP_ALLOCATED) || e.copyIndex != source || (e.status & LVM_LP_MOVE_INPROG)) continue;
    int32_t target = -1;
    if (AllocatePartition(lv, source, &target) != LVM_OK) {
      OUT_DIAG("Error: Unable to allocate a free partition to copy to.~");
      rc = LVM_BAD_ARGUMENT;
      break;
    }
    // Both entries are marked before the latch is requested. AllocatePartition and lvmBeginExtend
    // pass over marked entries, so neither can hand out the target while it is being filled.
    lv->lpTable[n].status |= LVM_LP_MOVE_INPROG;
    lv->lpTable[target].status |= LVM_LP_MOVE_INPROG;
    // The latch on partition n is held through the copy, the sync and the swap, so no other holder
    // of it finds the partition halfway between its two places.
    if (LvmLPXLatch(lv, static_cast<uint32_t>(n)) != 0) {
      OUT_DIAG("Unable to X-latch %s partition number %ld.~", lvName, static_cast<long>(n));
      rc = LVM_BAD_ARGUMENT;
    } else {
      rc = LvmCopyPartition(ccb, n, target);
      // A cancel that arrives during the copy skips the swap: entry n keeps its old place, and
      // whatever was written to the target counts for nothing, since that entry is still
      // unallocated.
      if (rc == LVM_OK && !ccb->cancel.load()) {
        // The copied pages reach stable storage before the table points at
        // them.
        lvm::SyncCopySet(lv->lpTable[target].copyIndex);
        TRACE(TR_LVM, "Moved data from %s LP %d to LP %d.\n", lvName, static_cast<int>(n), static_cast<int>(target));
        {
          TableLatch latch;
          SwapPartition(lv, n, target);
        }
        ++ccb->partsCopied;
      }
      LvmLPUnlatch(lv, static_cast<uint32_t>(n));
    }
    // Reached after success, failure and cancel alike. Clearing by index also works after a swap,
    // because both entries carried the flag when they traded places.
    lv->lpTable[n].status &= static_cast<uint8_t>(~LVM_LP_MOVE_INPROG);
    lv->lpTable[target].status &= static_cast<uint8_t>(~LVM_LP_MOVE_INPROG);
  }
  // Read once and kept, since the control block is given up before the result is needed again. An
  // error takes precedence over a cancel. A cancel noticed after the last partition still counts,
  // and the volume then stays defined.
  bool cancelled = rc == LVM_OK && ccb->cancel.load();
  bool db = lv->lvId == LVM_DB;
  // Each outcome has two messages, the first for LVM_DB and the second for any other logical
  // volume. They are sent before the disk descriptor is removed because they use its name.
  if (rc != LVM_OK)
    Report(db ? 240 : 241, disk->name);
  else if (cancelled)
    Report(db ? 242 : 243, disk->name);
  else
    Report(db ? 244 : 245, disk->name);
  // Must precede LvmCopyEnd, as the process number is read from the control block.
  procEndProcess(ccb->processId, rc == LVM_OK && !cancelled ? 1 : 0);
  LvmCopyEnd(ccb);
  if (rc == LVM_OK && !cancelled) {
    LvmCopyEntry* copy = lvm::CopyInSlot(source);
    // Removing the entries of a set that still holds allocated partitions would lose data, so the
    // empty set is asserted first.
    PK_ASSERT(copy != nullptr && GetActiveParts(copy) == 0, "LVMDEL415");
    TableLatch latch;
    // Partition entries go first, then the copy entry, then the disk descriptor: the earlier calls
    // still need the descriptor and its index.
    LvmDelLPTEntries(lv, disk);
    LvmDelCopyEntry(source, disk->diskIndex);
    LvmDelDiskDesc(disk);
    CheckpointOrAbort(LVM_CKPT_ALL, 0, "LVMDEL772");
    LvmWriteDefFile();
  }
  // Cleared whatever the outcome, and after the tables have been updated, so that a new operation
  // on the logical volume cannot begin on half-removed entries.
  lv->opStatus &= static_cast<uint8_t>(~LVM_DELMOVE_IN_PROGRESS);
  pkReleaseMutex(&LVMV->mutex);
  // Counted down last: from this point the thread no longer touches the LVM tables or the mutex.
  lvm::CopyThreads().fetch_sub(1);
  return 0;
}

// Sets up the control block, registers the process and starts the thread; each failure undoes the
// earlier steps in reverse. The caller must hold the mutex until it has set
// LVM_DELMOVE_IN_PROGRESS. The process number is passed back only once the thread runs.
int StartMoveProcess(LvmDiskDesc* disk, int32_t active, int32_t* processId) {
  TRACE(TR_LVM, "Starting data movement process for %s disk %d (%s), copy set %d.\n", LvNameOf(disk),
        disk->diskIndex, disk->name, disk->copyIndex);
  LvmCCB* ccb = nullptr;
  int rc = LvmCopyInit(&ccb);
  if (rc != LVM_OK) return rc;
  ccb->srcDiskP = disk;
  // A move has no single target disk: LvmMoveVolThread picks a target entry for each partition.
  ccb->targetDiskP = nullptr;
  ccb->lvP = LvmGetLVPtr(disk->lvId);
  ccb->partsCopied = 0;
  ccb->partsToCopy = active;
  char description[OUT_MAX_MESSAGE + 1];
  outFmtMsgf(description, disk->lvId == LVM_DB ? 282 : 283);
  char upper[OUT_MAX_MESSAGE + 1];
  UpperCopy(description, upper, sizeof(upper));
  int32_t number = 0;
  if (procBeginProcess(description, ccb, LvmCopyQueryProcess, LvmCopyCancelProcess, LvmCopyQueryProcessCounts,
                       &number, upper, nullptr) != PROC_OK) {
    LvmCopyEnd(ccb);
    return LVM_NO_MEMORY;
  }
  ccb->processId = number;
  // Counted before the thread exists, so that its own decrement at the end cannot come ahead of
  // this increment.
  lvm::CopyThreads().fetch_add(1);
  int thread = 0;
  if (pkBeginNamedThread(LvmMoveVolThread, ccb, nullptr, &thread, "LvmMoveVolThread") != 0) {
    lvm::CopyThreads().fetch_sub(1);
    procEndProcess(number, 0);
    LvmCopyEnd(ccb);
    return LVM_NO_THREAD;
  }
  // Nobody joins the thread; from here it ends the process and gives up the control block itself.
  pkDetachThread(thread);
  *processId = number;
  return LVM_OK;
}

// The logical volume and the copy of a disk that a reconfiguration changes:
// 0, LVM_BAD_ARGUMENT when either is missing, or the refusal of an
// operation in progress on the volume.
int DiskLvAndCopy(LvmDiskDesc* disk, LvmLVDesc** lv, LvmCopyEntry** copy) {
  *lv = LvmGetLVPtr(disk->lvId);
  *copy = lvm::CopyInSlot(disk->copyIndex);
  if (*lv == nullptr || *copy == nullptr) return LVM_BAD_ARGUMENT;
  return LvmSetInProgressRc((*lv)->opStatus);
}

}  // namespace

// Adds the volume as the first copy of a new copy set, with new partition entries for its space.
// The tables grow in the order disk, copy, partitions, and a failure takes back what was added in
// the reverse order.
int lvmAddVol(int lvId, const char* volumeName) {
  TRACE(TR_LVM, "<< LVM Add Volume processing begun. >>\n");
  if (!lvm::LvIdValid(lvId) || LVMV == nullptr) return BadId(lvId);
  if (volumeName == nullptr || volumeName[0] == '\0') return LVM_BAD_ARGUMENT;
  ConfigLock lock;
  LvmLVDesc* lv = LvmGetLVPtr(lvId);
  if (lv == nullptr) return BadId(lvId);
  if (int rc = LvmSetInProgressRc(lv->opStatus)) return rc;
  // A volume name may occur once across all logical volumes, so a match in a different one is
  // refused as well.
  if (LvmDiskDesc* existing = LvmFindDisk(volumeName)) {
    TRACE(TR_LVM, "Volume %s already assigned to the %s LV.\n", volumeName, LvNameOf(existing));
    return LVM_NAME_DEFINED;
  }
  TableLatch latch;
  int16_t diskIndex = -1;
  int rc = LvmAddDiskEntry(volumeName, &diskIndex);
  if (rc != LVM_OK) return rc;
  LvmDiskDesc* disk = lvm::DiskInSlot(diskIndex);
  // In sync from the start: the new set has no other copy and none of its partitions holds data
  // yet.
  disk->copyState = LVM_COPY_SYNCD;
  disk->lvId = static_cast<uint8_t>(lvId);
  int16_t copyIndex = -1;
  rc = LvmAddCopyEntry(diskIndex, &copyIndex);
  if (rc != LVM_OK) {
    LvmDelDiskDesc(disk);
    return rc;
  }
  lvm::CopyInSlot(copyIndex)->lvId = static_cast<uint8_t>(lvId);
  rc = LvmAddLPTEntries(lvId, diskIndex, copyIndex);
  if (rc == LVM_OK) {
    rc = PrepareJoiningVolume(disk);
    // Undone here because the common path below takes back just the copy and disk entries, which
    // is all there is when LvmAddLPTEntries itself fails.
    if (rc != LVM_OK) LvmDelLPTEntries(lv, disk);
  }
  if (rc != LVM_OK) {
    LvmDelCopyEntry(copyIndex, diskIndex);
    LvmDelDiskDesc(disk);
    return rc;
  }
  // All tables are written, since disk, copy and partition entries have changed. The earlier
  // failure paths run before this checkpoint and only have to restore memory.
  CheckpointOrAbort(LVM_CKPT_ALL, 0, "LVMADD234");
  LvmWriteDefFile();
  return LVM_OK;
}

// Adds a disk as a further copy to the set of mirrorName. If the set holds data, the copy joins as
// stale and a background process fills it. An error from starting that process does not mean the
// copy was refused: it stays defined, but offline.
int lvmAddCopy(int lvId, const char* newName, const char* mirrorName, int acceptLarger, int32_t* processId,
               int32_t* sizeDiffMb) {
  TRACE(TR_LVM, "<< LVM Add Copy processing begun. >>\n");
  if (processId != nullptr) *processId = 0;
  if (sizeDiffMb != nullptr) *sizeDiffMb = 0;
  if (!lvm::LvIdValid(lvId) || LVMV == nullptr) return BadId(lvId);
  if (newName == nullptr || newName[0] == '\0' || mirrorName == nullptr) return LVM_BAD_ARGUMENT;
  ConfigLock lock;
  LvmLVDesc* lv = LvmGetLVPtr(lvId);
  if (lv == nullptr) return BadId(lvId);
  if (int rc = LvmSetInProgressRc(lv->opStatus)) return rc;
  if (LvmDiskDesc* existing = LvmFindDisk(newName)) {
    TRACE(TR_LVM, "Volume %s already assigned to the %s LV.\n", newName, LvNameOf(existing));
    return LVM_NAME_DEFINED;
  }
  LvmDiskDesc* mirror = LvmFindDisk(mirrorName);
  if (mirror == nullptr) {
    TRACE(TR_LVM, "Unable to find disk %s in Disk Table.\n", mirrorName);
    return LVM_NOT_MIRRORED;
  }
  TRACE(TR_LVM, "Disk %s is allocated to the %s LV.\n", mirrorName, LvNameOf(mirror));
  LvmCopyEntry* copy = lvm::CopyInSlot(mirror->copyIndex);
  if (copy == nullptr) return LVM_BAD_ARGUMENT;
  if (CountCopies(copy) >= LVM_MAX_COPIES) {
    TRACE(TR_LVM, "Maximum number of mirror volumes defined for volume '%s'.\n", mirrorName);
    return LVM_TOO_MANY_COPIES;
  }
  int16_t copyIndex = copy->index;
  SetLock setLock(copyIndex);
  if (!LvmTablesValid()) {
    OUT_DIAG("Referential integrity error detected on LVM tables; DEFINE COPY operation not performed.~");
    return LVM_BAD_ARGUMENT;
  }
  // A set without allocated partitions has nothing to copy, so the new disk can join as
  // synchronised and no process is started.
  bool needsSync = GetActiveParts(copy) > 0;
  if (needsSync && SyncRunning(copy)) {
    TRACE(TR_LVM, "Sync process already running for copy set %d.\n", copyIndex);
    return LVM_SYNC_ACTIVE;
  }
  int16_t diskIndex = -1;
  int rc = LvmAddDiskEntry(newName, &diskIndex);
  if (rc != LVM_OK) {
    TRACE(TR_LVM, "Error adding disk %s to disk table.\n", newName);
    return rc;
  }
  LvmDiskDesc* disk = lvm::DiskInSlot(diskIndex);
  // A disk without a known block size is counted in LVM pages, which also avoids a division by
  // zero.
  int32_t newBlocksPerMb = kMegabyte / (disk->blockSize > 0 ? disk->blockSize : LVM_PAGE_SIZE);
  int32_t oldBlocksPerMb = kMegabyte / (mirror->blockSize > 0 ? mirror->blockSize : LVM_PAGE_SIZE);
  // Difference in megabytes, with a partition taken as 4: two more partitions and a residual of
  // 4096 blocks of 512 bytes, against a mirror without residual, give 2 + 8 - 0 = 10. A negative
  // value means the new disk is smaller. The caller receives it even when the disk is then
  // refused.
  int32_t difference = disk->residual / newBlocksPerMb + (disk->partitions - mirror->partitions) * 4 -
                       mirror->residual / oldBlocksPerMb;
  if (sizeDiffMb != nullptr) *sizeDiffMb = difference;
  if (disk->partitions < mirror->partitions) {
    TRACE(TR_LVM, "Disk %s is smaller than disk %s and can not be used as a copy volume.\n", newName, mirrorName);
    LvmDelDiskDesc(disk);
    return LVM_COPY_TOO_SMALL;
  }
  // Shares its return code with the size check above; the trace text tells the two cases apart.
  if (disk->sectorSize != mirror->sectorSize) {
    TRACE(TR_LVM,
          "New disk %s sector size (%d) does not match existing disk %s sector size (%d); can not be used as a copy "
          "volume.\n",
          newName, disk->sectorSize, mirrorName, mirror->sectorSize);
    LvmDelDiskDesc(disk);
    return LVM_COPY_TOO_SMALL;
  }
  if (disk->partitions > mirror->partitions) {
    int32_t excess = disk->partitions - mirror->partitions;
    TRACE(TR_LVM, "Disk %s is larger than disk %s; excess %ld partitions will not be used; will be defined as a copy "
                  "anyway.\n",
          newName, mirrorName, static_cast<long>(excess));
    // The caller can ask the user and repeat the call with acceptLarger set, using sizeDiffMb for
    // the question.
    if (!acceptLarger) {
      LvmDelDiskDesc(disk);
      return LVM_COPY_TOO_LARGE;
    }
    // The residual is a 16-bit field of the disk table.
    int64_t residual = disk->residual + static_cast<int64_t>(excess) * (kPartitionBytes / (disk->blockSize > 0
                                                                                                ? disk->blockSize
                                                                                                : LVM_PAGE_SIZE));
    // The surplus is added to the residual and capped. With 4 Mb partitions and 512-byte blocks a
    // partition is 8192 blocks, so an excess of 4 gives 32768 and is stored as 32767.
    disk->residual = static_cast<int16_t>(residual > INT16_MAX ? INT16_MAX : residual);
    // Both copies now describe the same number of partitions, as the entries belong to the copy
    // set and not to one disk.
    disk->partitions = mirror->partitions;
  }
  // CountCopies was below the maximum, so this scan ends on a free slot inside the array.
  int slot = 0;
  while (slot < LVM_MAX_COPIES && copy->disks[slot] >= 0) ++slot;
  copy->disks[slot] = diskIndex;
  ++copy->mirrorCount;
  disk->copyState = needsSync ? LVM_COPY_STALE : LVM_COPY_SYNCD;
  disk->copyIndex = copyIndex;
  disk->lvId = static_cast<uint8_t>(lvId);
  rc = PrepareJoiningVolume(disk);
  if (rc != LVM_OK) {
    OUT_DIAG("Error initializing LVM checkpoint data for disk %s.~", newName);
    // The slot and the count were changed by hand above, so they are restored by hand before the
    // descriptor goes.
    copy->disks[slot] = -1;
    --copy->mirrorCount;
    LvmDelDiskDesc(disk);
    return rc;
  }
  CheckpointOrAbort(LVM_CKPT_COPY, 0, "LVMADD294");
  LvmWriteDefFile();
  // Both latches must be free before the start, since OfflineAfterFailedStart takes the table
  // latch itself. The configuration latch and the mutex stay held.
  setLock.Release();
  if (needsSync) {
    rc = LvmStartSyncProcess(disk, processId, nullptr);
    if (rc != LVM_OK) {
      OfflineAfterFailedStart(disk, "LVMADD761");
      return rc;
    }
  }
  return LVM_OK;
}

// Chooses among three ways: a redundant copy is dropped at once, a volume without data is removed
// with its entries, and a volume that is the sole copy of its data is emptied by a background
// process. In the last case a return of 0 means started, not finished, and processId is nonzero.
int lvmDelVol(const char* volumeName, int32_t* processId) {
  TRACE(TR_LVM, "<< LVM Delete processing begun. >>\n");
  if (processId != nullptr) *processId = 0;
  if (LVMV == nullptr || volumeName == nullptr) return LVM_BAD_ARGUMENT;
  ConfigLock lock;
  LvmDiskDesc* disk = LvmFindDisk(volumeName);
  if (disk == nullptr) {
    OUT_DIAG("Unable to find disk named '%s' in Disk Table for deletion.~", volumeName);
    return LVM_BAD_ARGUMENT;
  }
  TRACE(TR_LVM, "Disk '%s' is allocated to the %s LV.\n", volumeName, LvNameOf(disk));
  LvmLVDesc* lv = nullptr;
  LvmCopyEntry* copy = nullptr;
  if (int rc = DiskLvAndCopy(disk, &lv, &copy)) return rc;
  if (SyncRunning(copy)) return LVM_SYNC_ACTIVE;
  int16_t copyIndex = copy->index;
  int16_t diskIndex = disk->diskIndex;
  const char* lvName = LvNameOf(disk);
  SetLock setLock(copyIndex);
  // With another valid copy in the set no data is lost. The partition entries stay, because they
  // belong to the set that remains.
  if (LvmAltCopyAvailable(copyIndex, diskIndex)) {
    TRACE(TR_LVM, "Deleting redundant %s disk %d (%s) from copy set %d.\n", lvName, diskIndex, volumeName, copyIndex);
    LvmDelCopyEntry(copyIndex, diskIndex);
    LvmDelDiskDesc(disk);
    CheckpointOrAbort(LVM_CKPT_COPY, 0, "LVMDEL782");
    LvmWriteDefFile();
    return LVM_OK;
  }
  if (!LvmTablesValid()) {
    OUT_DIAG("Referential integrity error detected on LVM tables; DELETE operation not performed.~");
    return LVM_BAD_ARGUMENT;
  }
  int32_t active = GetActiveParts(copy);
  TRACE(TR_LVM, "Disk %s has %ld active partitions of %ld defined.\n", volumeName, static_cast<long>(active),
        static_cast<long>(disk->partitions));
  // Mirrors exist, yet none of them was accepted as an alternate above, so this disk may hold the
  // only current data of the set.
  if (active > 0 && copy->mirrorCount > 1) {
    TRACE(TR_LVM, "Mirrors are defined and not in sync.\n");
    return LVM_MIRRORS_NOT_SYNCD;
  }
  if (active == 0) {
    TRACE(TR_LVM, "Deleting unallocated %s disk %d (%s) from copy set %d.\n", lvName, diskIndex, volumeName,
          copyIndex);
    // The set may vanish with its last copy, so its latch is given back first; the table latch
    // stays held for the removals.
    setLock.ReleaseSet();
    // The entries belong to the copy set: they go only with its last copy.
    if (copy->mirrorCount < 2) LvmDelLPTEntries(lv, disk);
    LvmDelCopyEntry(copyIndex, diskIndex);
    LvmDelDiskDesc(disk);
    CheckpointOrAbort(LVM_CKPT_ALL, 0, "LVMDEL984");
    LvmWriteDefFile();
    return LVM_OK;
  }
  int32_t available = GetFreeParts(copy);
  TRACE(TR_LVM, "The %s LV has %ld un-allocated partitions excluding disk %s.\n", lvName, static_cast<long>(available),
        volumeName);
  // For example, 10 active partitions and 8 free ones elsewhere are refused, and the trace asks
  // for 2 more partitions, or 8 Mb.
  if (available < active) {
    TRACE(TR_LVM, "Insufficient free space available on the %s Logical Volume for reclaim of volume.\n", lvName);
    TRACE(TR_LVM, "An additional %d partitions (%d) Mb are required for the operation.\n",
          static_cast<int>(active - available), static_cast<int>((active - available) * 4));
    return LVM_NO_ROOM_TO_MOVE;
  }
  // LvmMoveVolThread asserts that no synchronisation counts on this logical volume, so the case is
  // refused here.
  if (lv->syncOpCount > 0) return LVM_SYNC_ACTIVE;
  setLock.Release();
  int32_t number = 0;
  int rc = StartMoveProcess(disk, active, &number);
  if (rc == LVM_OK) {
    // Setting the flag after the start is in time, because the new thread is still waiting for the
    // mutex held here. A failed start leaves the flag clear.
    lv->opStatus |= LVM_DELMOVE_IN_PROGRESS;
    if (processId != nullptr) *processId = number;
  }
  return rc;
}

// Capacity is the new total in partitions, not the increase. The partitions are allocated and
// checkpointed here already; the flag stays set until lvmCommitExtend accepts the result or
// lvmAbortExtend takes it back.
int lvmBeginExtend(int lvId, int32_t capacity) {
  TRACE(TR_LVM, "<< LVM Begin Extend processing begun. >>\n");
  int32_t available = 0, assigned = 0;
  if (int rc = Validate(lvId, capacity, &available, &assigned)) return rc;
  int32_t delta = capacity - assigned;
  if (delta <= 0) {
    OUT_DIAG("Specified extend value is less than or equal to Zero.~");
    return LVM_CAPACITY_TOO_SMALL;
  }
  const char* lvName = LvmGetLVName(lvId);
  TRACE(TR_LVM, "Extending a %ld partition '%s' from %ld to %ld partitions.\n", static_cast<long>(available), lvName,
        static_cast<long>(assigned), static_cast<long>(capacity));
  ConfigLock lock;
  LvmLVDesc* lv = LvmGetLVPtr(lvId);
  if (int rc = LvmSetInProgressRc(lv->opStatus)) return rc;
  lv->opStatus |= LVM_EXTEND_IN_PROGRESS;
  // Measured again under the mutex: the volume may have changed meanwhile.
  delta = capacity - lv->allocatedEntries;
  TRACE(TR_LVM, "Extending the '%s' LV by %ld partitions.\n", lvName, static_cast<long>(delta));
  TableLatch latch;
  int32_t free = 0;
  for (int32_t i = 0; i < lv->definedEntries; ++i)
    if ((lv->lpTable[i].status & (LVM_LP_ALLOCATED | LVM_LP_MOVE_INPROG)) == 0) ++free;
  TRACE(TR_LVM, "The '%s' LV has %ld un-allocated partitions defined.\n", lvName, static_cast<long>(free));
  // Holds when no unallocated entry is being moved; the progress check above refuses the extend
  // while a move runs.
  PK_ASSERT(free == lv->definedEntries - lv->allocatedEntries, "LVMEXT001");
  if (delta <= 0 || free < delta) {
    TRACE(TR_LVM, "Insufficient free space available on the %s Logical Volume for desired extend operation.\n",
          lvName);
    // A refused extend must clear the flag again, or the volume would stay locked against later
    // operations.
    lv->opStatus &= static_cast<uint8_t>(~LVM_EXTEND_IN_PROGRESS);
    return delta <= 0 ? LVM_CAPACITY_TOO_SMALL : LVM_NOT_ENOUGH_PARTITIONS;
  }
  // Takes the lowest free entries, which keeps the allocated run unbroken for LvmPerformReduce.
  // With 6 of 10 allocated and a capacity of 8, delta is 2 and entries 6 and 7 are marked.
  for (int32_t i = 0, marked = 0; i < lv->definedEntries && marked < delta; ++i) {
    LvmLPEntry& e = lv->lpTable[i];
    if (e.status & (LVM_LP_ALLOCATED | LVM_LP_MOVE_INPROG)) continue;
    e.status |= LVM_LP_ALLOCATED;
    ++lv->allocatedEntries;
    ++marked;
  }
  CheckpointOrAbort(LVM_CKPT_LP, lvId, "LVMEXT789");
  return LVM_OK;
}

// Clears the flag and nothing else, as lvmBeginExtend has already written the partition table.
// After this lvmAbortExtend is refused.
int lvmCommitExtend(int lvId) {
  TRACE(TR_LVM, "<< LVM Commit Extend processing begun. >>\n");
  if (!lvm::LvIdValid(lvId) || LVMV == nullptr) return BadId(lvId);
  ConfigLock lock;
  LvmLVDesc* lv = LvmGetLVPtr(lvId);
  if (!(lv->opStatus & LVM_EXTEND_IN_PROGRESS)) {
    TRACE(TR_LVM, "Error: The Extend in-progress flag was NOT set.\n");
    return LVM_BAD_ARGUMENT;
  }
  lv->opStatus &= static_cast<uint8_t>(~LVM_EXTEND_IN_PROGRESS);
  return LVM_OK;
}

// Capacity is the size to return to: after an extend from 10 to 15, a call with 10 releases the
// last 5 partitions. Arguments refused before the reduction leave the flag set, so the call can be
// repeated.
int lvmAbortExtend(int lvId, int32_t capacity) {
  TRACE(TR_LVM, "<< LVM Abort Extend processing begun. >>\n");
  int32_t available = 0, assigned = 0;
  if (int rc = Validate(lvId, capacity, &available, &assigned)) return rc;
  ConfigLock lock;
  LvmLVDesc* lv = LvmGetLVPtr(lvId);
  if (!(lv->opStatus & LVM_EXTEND_IN_PROGRESS)) {
    TRACE(TR_LVM, "Error: The Extend in-progress flag was NOT set.\n");
    return LVM_BAD_ARGUMENT;
  }
  int32_t release = lv->allocatedEntries - capacity;
  if (release < 0) {
    OUT_DIAG("Specified reduce value is less than Zero.~");
    return LVM_BAD_ARGUMENT;
  }
  int rc = LvmPerformReduce(lv, release);
  lv->opStatus &= static_cast<uint8_t>(~LVM_EXTEND_IN_PROGRESS);
  return rc;
}

// Only announces the reduction: the flag blocks other operations while the caller empties the end
// of the volume, and no partition is released until lvmCommitReduce.
int lvmBeginReduce(int lvId, int32_t capacity) {
  TRACE(TR_LVM, "<< LVM Begin Reduce processing begun. >>\n");
  int32_t available = 0, assigned = 0, delta = 0;
  if (int rc = Validate(lvId, capacity, &available, &assigned, &delta)) return rc;
  const char* lvName = LvmGetLVName(lvId);
  TRACE(TR_LVM, "Requesting a reduce of a %ld partition '%s' from %ld to %ld partitions.\n",
        static_cast<long>(available), lvName, static_cast<long>(assigned), static_cast<long>(capacity));
  ConfigLock lock;
  LvmLVDesc* lv = LvmGetLVPtr(lvId);
  if (int rc = LvmSetInProgressRc(lv->opStatus)) return rc;
  lv->opStatus |= LVM_REDUCE_IN_PROGRESS;
  TRACE(TR_LVM, "Reduce-in-progress status has been set for the %s LV.\n", lvName);
  return LVM_OK;
}

// Capacity must be passed again, as lvmBeginReduce does not store it.
int lvmCommitReduce(int lvId, int32_t capacity) {
  TRACE(TR_LVM, "<< LVM Commit Reduce processing begun. >>\n");
  int32_t available = 0, assigned = 0, delta = 0;
  if (int rc = Validate(lvId, capacity, &available, &assigned, &delta)) return rc;
  TRACE(TR_LVM, "Reducing a %ld partition '%s' from %ld to %ld partitions.\n", static_cast<long>(available),
        LvmGetLVName(lvId), static_cast<long>(assigned), static_cast<long>(capacity));
  ConfigLock lock;
  LvmLVDesc* lv = LvmGetLVPtr(lvId);
  if (!(lv->opStatus & LVM_REDUCE_IN_PROGRESS)) {
    TRACE(TR_LVM, "Error: The Reduce in-progress flag was NOT set.\n");
    return LVM_BAD_ARGUMENT;
  }
  // Recomputed under the mutex, replacing the provisional value from Validate: 10 allocated and a
  // capacity of 7 release 3.
  delta = lv->allocatedEntries - capacity;
  int rc = delta < 0 ? LVM_BAD_ARGUMENT : LvmPerformReduce(lv, delta);
  // Cleared even when the reduction failed, so another attempt has to start with lvmBeginReduce.
  lv->opStatus &= static_cast<uint8_t>(~LVM_REDUCE_IN_PROGRESS);
  return rc;
}

// There is nothing to restore, because lvmBeginReduce changed no partition. Calling it without a
// reduce in progress has no effect on the flags.
void lvmAbortReduce(int lvId) {
  TRACE(TR_LVM, "<< LVM Abort Reduce processing begun. >>\n");
  if (!lvm::LvIdValid(lvId) || LVMV == nullptr) {
    BadId(lvId);
    return;
  }
  ConfigLock lock;
  LvmLVDesc* lv = LvmGetLVPtr(lvId);
  lv->opStatus &= static_cast<uint8_t>(~LVM_REDUCE_IN_PROGRESS);
  TRACE(TR_LVM, "REDUCE_IN_PROGRESS status flag reset for the %s LV.\n", LvmGetLVName(lvId));
}

// Brings an offline copy back: starts its disk server, checks that the disk still has the recorded
// geometry, rewrites its tables and synchronises it if the set holds data. The stream decides how:
// with one the synchronisation is completed within the call, without one it goes on in the
// background.
int lvmVaryOn(const char* volumeName, int32_t* processId, OutputStream* out) {
  TRACE(TR_LVM, "<< LVM Vary On processing begun. >>\n");
  if (processId != nullptr) *processId = 0;
  if (LVMV == nullptr || volumeName == nullptr) return LVM_BAD_ARGUMENT;
  ConfigLock lock;
  LvmDiskDesc* disk = LvmFindDisk(volumeName);
  if (disk == nullptr) {
    OUT_DIAG("Unable to find disk %s in disk table for VARY ON operation.~", volumeName);
    return LVM_BAD_ARGUMENT;
  }
  TRACE(TR_LVM, "Disk %s is allocated to the %s LV.\n", volumeName, LvNameOf(disk));
  LvmLVDesc* lv = nullptr;
  LvmCopyEntry* copy = nullptr;
  if (int rc = DiskLvAndCopy(disk, &lv, &copy)) return rc;
  int16_t copyIndex = copy->index;
  SetLock setLock(copyIndex);
  if (disk->copyState != LVM_COPY_OFFLINE) {
    TRACE(TR_LVM, "Volume %s is already on-line.\n", volumeName);
    return LVM_ALREADY_ONLINE;
  }
  // The returning copy may have missed writes, so another valid copy must exist to bring it up to
  // date.
  if (!LvmAltCopyAvailable(copyIndex, disk->diskIndex)) {
    OUT_DIAG("No alternate valid copy exists for disk %s.~", volumeName);
    return LVM_BAD_ARGUMENT;
  }
  if (!LvmTablesValid()) {
    OUT_DIAG("Referential integrity error detected on LVM tables; VARY ON operation not performed.~");
    return LVM_BAD_ARGUMENT;
  }
  bool needsSync = GetActiveParts(copy) > 0;
  if (needsSync && SyncRunning(copy)) {
    TRACE(TR_LVM, "Sync process already running for copy set %d.\n", copyIndex);
    return LVM_SYNC_ACTIVE;
  }
  // Saved because starting the server can overwrite these fields with what it finds on the disk.
  int32_t capacity = disk->capacity, sectorSize = disk->sectorSize, partitions = disk->partitions;
  int16_t residual = disk->residual;
  int rc = lvm::diskServer.start(disk);
  if (rc != LVM_OK) {
    TRACE(TR_LVM, "Error %d starting server thread for disk %s.\n", rc, volumeName);
    return rc;
  }
  // A recorded capacity of 0 means none is known, and the comparison is skipped. On a mismatch the
  // server is stopped and the recorded values return, so the descriptor keeps describing the
  // expected disk.
  if (capacity != 0 && disk->capacity != capacity) {
    TRACE(TR_LVM, "Physical capacity of disk %s has changed; Expected %d, Found %d.\n", volumeName, capacity,
          disk->capacity);
    lvm::diskServer.kill(disk);
    disk->capacity = capacity;
    disk->partitions = partitions;
    disk->residual = residual;
    return LVM_VOLUME_NOT_AVAILABLE;
  }
  if (disk->sectorSize != sectorSize) {
    TRACE(TR_LVM, "Physical sector size of disk %s has changed; Expected %d, Found %d.\n", volumeName, sectorSize,
          disk->sectorSize);
    lvm::diskServer.kill(disk);
    disk->sectorSize = sectorSize;
    disk->partitions = partitions;
    disk->residual = residual;
    return LVM_VOLUME_NOT_AVAILABLE;
  }
  // Restored on success too: lvmAddCopy may have cut the partitions of a larger disk down to those
  // of its mirror, and the full measured size must not replace that.
  disk->partitions = partitions;
  disk->residual = residual;
  // Writes the restart area and tables without formatting the fixed area, which was done when the
  // volume joined.
  rc = LvmInitCkptData(disk);
  if (rc != LVM_OK) {
    lvm::diskServer.kill(disk);
    return rc;
  }
  disk->copyState = needsSync ? LVM_COPY_STALE : LVM_COPY_SYNCD;
  CheckpointOrAbort(LVM_CKPT_DISK, 0, "LVMVARY456");
  if (!needsSync) return LVM_OK;
  if (out != nullptr) {
    // The mutex and all latches are given up for the duration of the synchronisation, latches
    // first because they are released under the mutex. The destructors later find nothing held.
    setLock.Release();
    lock.Release();
    rc = LvmStartSyncProcess(disk, processId, out);
    if (rc != LVM_OK) {
      // A synchronisation that ran and failed has taken the copy offline; one
      // that never started left it stale.
      pkAcquireMutex(&LVMV->mutex);
      // The tables may have changed while the mutex was free, so the descriptor is used only if
      // the name still leads to the same one.
      if (LvmFindDisk(volumeName) == disk && disk->copyState != LVM_COPY_OFFLINE)
        OfflineAfterFailedStart(disk, "LVMVARY541");
      pkReleaseMutex(&LVMV->mutex);
    }
    return rc;
  }
  // Here the configuration lock stays held through the start, so the descriptor can be used
  // afterwards without a new lookup.
  setLock.Release();
  rc = LvmStartSyncProcess(disk, processId, nullptr);
  if (rc != LVM_OK) OfflineAfterFailedStart(disk, "LVMVARY541");
  return rc;
}

// Takes a copy out of use without removing it from its set; lvmVaryOn brings it back. The set must
// keep another valid copy, so having a second copy is not enough if that one is stale or offline.
int lvmVaryOff(const char* volumeName, OutputStream*) {
  TRACE(TR_LVM, "<< LVM Vary Off processing begun. >>\n");
  if (LVMV == nullptr || volumeName == nullptr) return LVM_BAD_ARGUMENT;
  ConfigLock lock;
  LvmDiskDesc* disk = LvmFindDisk(volumeName);
  if (disk == nullptr) {
    OUT_DIAG("Unable to find disk %s in disk table for VARY OFF operation.~", volumeName);
    return LVM_BAD_ARGUMENT;
  }
  TRACE(TR_LVM, "Disk %s is allocated to the %s LV.\n", volumeName, LvNameOf(disk));
  LvmLVDesc* lv = nullptr;
  LvmCopyEntry* copy = nullptr;
  if (int rc = DiskLvAndCopy(disk, &lv, &copy)) return rc;
  if (SyncRunning(copy)) return LVM_SYNC_ACTIVE;
  SetLock setLock(copy->index);
  if (disk->copyState == LVM_COPY_OFFLINE) return LVM_ALREADY_OFFLINE;
  if (copy->mirrorCount < 2) {
    TRACE(TR_LVM, "Unable to vary off the only copy of a volume.\n");
    return LVM_ONLY_COPY;
  }
  if (!LvmAltCopyAvailable(copy->index, disk->diskIndex)) return LVM_NO_SYNCD_COPY;
  // Marked and checkpointed as offline before the server is stopped, so the recorded state never
  // shows an online copy whose server was shut down here.
  disk->copyState = LVM_COPY_OFFLINE;
  CheckpointOrAbort(LVM_CKPT_DISK, 0, "LVMVARY824");
  if (disk->serverFlags & LVM_SERVER_STARTED) lvm::diskServer.kill(disk);
  return LVM_OK;
}

// A volume that joins gets its whole fixed area (pages 0 to 255) as zero
// pages with their page addresses, so that every table page a later start
// reads is well formed, before the restart area and tables are written: 0
// or 2. Mutex held.
int lvm::FormatFixedArea(LvmDiskDesc* disk) {
  constexpr int kBatch = LVM_MAX_BATCH;
  auto* pages = static_cast<unsigned char*>(PK_ALLOC(static_cast<size_t>(kBatch) * LVM_PAGE_SIZE));
  if (pages == nullptr) {
    // Running out of memory is returned as a write failure too, so callers have one error code to
    // handle.
    outMsgf(132, __FILE__, __LINE__, "fixed area page buffer", kBatch * LVM_PAGE_SIZE);
    return LVM_WRITE_FAILED;
  }
  int result = LVM_OK;
  // Works in batches to keep the buffer small and stops at the first failed write. With a batch of
  // 32, for example, the 256 pages take 8 calls, starting at 0, 32 and so on up to 224.
  for (int first = 0; first < LVM_FIXED_PAGES && result == LVM_OK; first += kBatch) {
    if (lvm::WriteZeroFixedPages(disk, first, kBatch, pages) != 0) result = LVM_WRITE_FAILED;
  }
  PK_FREE(pages);
  return result;
}
