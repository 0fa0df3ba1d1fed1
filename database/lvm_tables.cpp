// The volume manager's tables: the anchor LVMV, the disk, copy and logical
// partition tables with their limits, the latches of partitions, copy sets
// and volume copies, the shared lookups and the volume numbering of database
// backup. The on-disk forms are in database/lvm_ondisk.cpp. See
// database/README.md ("Logical volumes").
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "database/log.h"
#include "database/lvm.h"
#include "database/lvm_disk.h"
#include "database/lvm_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"

// Holds the volume manager's in-memory state behind one anchor and links its parts by index
// instead of by pointer. LvmAllocLVMVars has to run first, then the three table initialisers,
// since the rest reaches its data through LVMV. A new volume gets a disk slot from
// LvmAddDiskEntry, a copy set from LvmAddCopyEntry and its partitions from LvmAddLPTEntries, which
// needs both indexes. A logical partition then leads through its copyIndex to a copy set, and from
// there to up to three disks. The table functions take no mutex themselves; the volume numbering
// lookups near the end do.
LvmVars* LVMV = nullptr;

// Disk servers are started and stopped through this pair of pointers, so another pair can be put
// in their place. LvmAddDiskEntry expects start to have filled in the disk's partitions by the
// time it returns, and LvmDelDiskDesc calls kill only when LVM_SERVER_STARTED is set.
lvm::DiskServerCalls lvm::diskServer = {LvmStartDiskServer, LvmKillDiskServer};

namespace {

constexpr int kDiskTablePages = LVM_DISK_TABLE_PAGES;
// The limit arithmetic and the name check both build on this figure, so the two change together.
constexpr int kPageRoom = 4079;                                    // content bytes of a table page counted from byte 8
constexpr int kDiskHeaderBytes = 20;                               // the disk table header on its first page
constexpr int kDiskEntryFixed = 78;                                // an entry without its name
// The longest name that still fits on an otherwise empty page: 4079 - 78 - 1 - 2 = 3998
// characters.
constexpr int kLongestName = kPageRoom - kDiskEntryFixed - 1 - 2;  // name, zero byte, end mark

// Callers index LVMV->lv with lvId - 1 after this check, so the ids have to stay consecutive and
// in the order of that array.
bool LvIdValid(int lvId) { return lvId >= LVM_DB && lvId <= LVM_LOG2; }

// Turns an index into a descriptor, with nullptr for a missing table, an index out of range or an
// empty slot. The -1 that marks "no disk" is therefore accepted and simply finds nothing.
LvmDiskDesc* DiskAt(int diskIndex) {
  if (LVMV == nullptr || LVMV->diskTable == nullptr) return nullptr;
  if (diskIndex < 0 || diskIndex >= LVMV->diskTable->slots) return nullptr;
  return LVMV->diskTable->disks[diskIndex];
}

// Same contract as DiskAt: -1, an index past the slots and a free slot all give nullptr, so
// callers need one test.
LvmCopyEntry* CopyAt(int copyIndex) {
  if (LVMV == nullptr || LVMV->copyTable == nullptr) return nullptr;
  if (copyIndex < 0 || copyIndex >= LVMV->copyTable->slots) return nullptr;
  return LVMV->copyTable->copies[copyIndex];
}

void ClearStatistic(Statistic* s) { std::memset(s, 0, sizeof(*s)); }

void ClearLVStats(LvmLVStats* stats) {
  ClearStatistic(&stats->batchReadTime);
  ClearStatistic(&stats->batchWriteTime);
  ClearStatistic(&stats->readBatchSize);
  ClearStatistic(&stats->writeBatchSize);
  stats->pagesRead = 0;
  stats->pagesWritten = 0;
}

// Frees a descriptor with its latch records, whether they hang in a hash bucket or on the free
// list; a record is on one of the two, not both. Null is accepted, which lets LvmLPTblInit call it
// on places not yet filled.
void FreeLVDesc(LvmLVDesc* lv) {
  if (lv == nullptr) return;
  // The descriptor may be dropped before its hash table exists, so the buckets are walked only
  // when there is one.
  if (lv->latchHash != nullptr) {
    for (int b = 0; b < LVM_LATCH_BUCKETS; ++b) {
      lvmLPLatch* head = lv->latchHash[b];
      if (head == nullptr) continue;
      lvmLPLatch* p = head;
      // The bucket is a ring, so the end is reached when the walk comes back to head, not at a
      // null link. The next pointer is read before the record is freed.
      do {
        lvmLPLatch* next = p->hashNext;
        DestroyLatch(&p->latch);
        PK_FREE(p);
        p = next;
      } while (p != head);
    }
    PK_FREE(lv->latchHash);
  }
  while (lv->freeLatches != nullptr) {
    lvmLPLatch* p = lv->freeLatches;
    lv->freeLatches = p->nextFree;
    DestroyLatch(&p->latch);
    PK_FREE(p);
  }
  if (lv->lpTable != nullptr) PK_FREE(lv->lpTable);
  PK_FREE(lv);
}

// ---------------------------------------------------------------------------
// Partition latch records
// ---------------------------------------------------------------------------

lvmLPLatch* FindLatch(LvmLVDesc* lv, uint32_t partition) {
  // Records are spread by partition number modulo the bucket count, and InsertLatch and
  // DeleteLatch must use the same formula or a record could not be found again.
  lvmLPLatch* head = lv->latchHash[partition % LVM_LATCH_BUCKETS];
  if (head == nullptr) return nullptr;
  lvmLPLatch* p = head;
  do {
    if (p->partitionNum == partition) return p;
    p = p->hashNext;
  } while (p != head);
  return nullptr;
}

// Links a record into the ring of its bucket and makes it the new head, so the latest partition is
// found first. The partition must not have a record yet: two records would let two holders latch
// the same partition separately.
void InsertLatch(LvmLVDesc* lv, lvmLPLatch* latch) {
  if (FindLatch(lv, latch->partitionNum) != nullptr) {
    pkLogicAbort("FindLatch(lvDesc, latchP->partitionNum) == NULL", __FILE__, __LINE__, "LVMLATCH002");
    return;
  }
  lvmLPLatch** bucket = &lv->latchHash[latch->partitionNum % LVM_LATCH_BUCKETS];
  // A lone record points to itself both ways, which keeps the ring free of null links for
  // FindLatch and FreeLVDesc.
  if (*bucket == nullptr) {
    latch->hashNext = latch;
    latch->hashPrev = latch;
  } else {
    // The new record goes between the tail, which is head->hashPrev, and the head. The tail's
    // hashNext must be set before head->hashPrev is overwritten, because the tail is reached
    // through it.
    lvmLPLatch* head = *bucket;
    latch->hashNext = head;
    latch->hashPrev = head->hashPrev;
    head->hashPrev->hashNext = latch;
    head->hashPrev = latch;
  }
  *bucket = latch;
}

// Unlinks a record from its bucket without freeing it; LvmLPUnlatch decides what becomes of the
// memory. The record must be the very one the hash finds for its partition.
void DeleteLatch(LvmLVDesc* lv, lvmLPLatch* latch) {
  if (FindLatch(lv, latch->partitionNum) != latch) {
    pkLogicAbort("FindLatch(lvDesc, latchP->partitionNum) == latchP", __FILE__, __LINE__, "LVMLATCH003");
    return;
  }
  lvmLPLatch** bucket = &lv->latchHash[latch->partitionNum % LVM_LATCH_BUCKETS];
  // A record that is its own neighbour is the last of its ring, so the bucket becomes empty.
  if (latch->hashNext == latch) {
    *bucket = nullptr;
  } else {
    latch->hashPrev->hashNext = latch->hashNext;
    latch->hashNext->hashPrev = latch->hashPrev;
    // When the head itself goes, the bucket moves on to the next record; otherwise it would keep
    // pointing at an unlinked one.
    if (*bucket == latch) *bucket = latch->hashNext;
  }
  latch->hashNext = latch->hashPrev = nullptr;
}

// Finds or makes the latch record of a partition, counts the caller as a user and then acquires
// the latch in the given mode. Records exist only for partitions in use, so the hash stays small
// however large the volume is. Returns -1 only when no memory is left for a new record.
int LatchPartition(LvmLVDesc* lv, uint32_t partition, int mode) {
  lvmLPLatch* latch = FindLatch(lv, partition);
  if (latch == nullptr) {
    // A spare record from the free list is preferred. Its latch was created earlier and not
    // destroyed, so only a freshly allocated record goes through CreateLatch and adds to
    // latchCount.
    if (lv->freeLatches != nullptr) {
      latch = lv->freeLatches;
      lv->freeLatches = latch->nextFree;
    } else {
      latch = static_cast<lvmLPLatch*>(PK_ALLOC(sizeof(lvmLPLatch)));
      if (latch == nullptr) {
        outMsgf(132, __FILE__, __LINE__, "lvmLPLatch", static_cast<int>(sizeof(lvmLPLatch)));
        return -1;
      }
      std::memset(latch, 0, sizeof(*latch));
      CreateLatch(&latch->latch);
      // latchCount covers the records in the hash and those on the free list together, which is
      // why taking a spare leaves it unchanged.
      ++lv->latchCount;
    }
    latch->nextFree = nullptr;
    // The partition number has to be set before InsertLatch, which derives the bucket from it.
    latch->partitionNum = partition;
    latch->latchUsers = 0;
    InsertLatch(lv, latch);
  }
  // The user is counted before the latch is acquired. A caller still waiting thus keeps the count
  // above zero, and the holder's LvmLPUnlatch cannot free or reuse the record under it.
  ++latch->latchUsers;
  AcquireLatchSpecific(&latch->latch, mode, &LVMV->mutex, __FILE__);
  return 0;
}

// ---------------------------------------------------------------------------
// Volume numbering (mutex held)
// ---------------------------------------------------------------------------

// Calls `visit(number, firstEntry, lastEntry, copyIndex)` for every run of
// allocated partitions; stops when it returns true. The runs visited.
template <typename Visit>
int ForEachRun(const LvmLVDesc* lv, Visit visit) {
  // Numbers start at 1, so 0 is left to mean that no run was found.
  int number = 0;
  int first = -1, last = -1;
  int16_t copy = -1;
  for (int32_t i = 0; i < lv->definedEntries; ++i) {
    const LvmLPEntry& e = lv->lpTable[i];
    if (e.status != LVM_LP_ALLOCATED) continue;
    // Entries that are not allocated are skipped without ending a run; only a change of copyIndex
    // does that. With copy indexes 0, 0, (unallocated), 0, 1 the runs are number 1 over entries 0
    // to 3 and number 2 over entry 4. A copy set that returns after another one starts a further
    // run with its own number.
    if (first >= 0 && e.copyIndex == copy) {
      last = i;
      continue;
    }
    // A run is reported when the next one begins, because its last entry is not known earlier.
    if (first >= 0 && visit(number, first, last, copy)) return number;
    ++number;
    first = last = i;
    copy = e.copyIndex;
  }
  // The final run has no successor to trigger its report, so it is handed over here. With no
  // allocated entry first is still -1 and visit is not called.
  if (first >= 0) visit(number, first, last, copy);
  return number;
}

// The in-progress answer of a logical volume's opStatus (after the
// diagnostic for an unknown value), or 0.
int OpStatusRc(const LvmLVDesc* lv) {
  if (lv->opStatus == 0) return 0;
  // LvmSetInProgressRc answers LVM_BAD_ARGUMENT for a value it does not know; that is turned into
  // LVM_BAD_STATUS here, since the stored status and not the caller's argument is at fault.
  int rc = LvmSetInProgressRc(lv->opStatus);
  if (rc == LVM_BAD_ARGUMENT) {
    OUT_DIAG("Unknown LV status - cannot access Logical Volume.~");
    return LVM_BAD_STATUS;
  }
  return rc;
}

}  // namespace

// ===========================================================================
// Creation
// ===========================================================================

int LvmAllocLVMVars() {
  if (LVMV != nullptr) return LVM_OK;
  auto* vars = static_cast<LvmVars*>(PK_ALLOC(sizeof(LvmVars)));
  if (vars == nullptr) return LVM_NO_MEMORY;
  std::memset(vars, 0, sizeof(*vars));
  vars->restartPage = static_cast<unsigned char*>(pkAllocPage());
  vars->ckptPage = static_cast<unsigned char*>(pkAllocPage());
  // Both pages are requested before the check, so either one may be the missing one and the other
  // has to be given back.
  if (vars->restartPage == nullptr || vars->ckptPage == nullptr) {
    if (vars->restartPage != nullptr) pkFreePage(vars->restartPage);
    if (vars->ckptPage != nullptr) pkFreePage(vars->ckptPage);
    PK_FREE(vars);
    return LVM_NO_MEMORY;
  }
  std::memset(vars->restartPage, 0, LVM_PAGE_SIZE);
  std::memset(vars->ckptPage, 0, LVM_PAGE_SIZE);
  // ckptRecord points into the restart page and is not an allocation of its own; it goes away with
  // restartPage.
  vars->ckptRecord = vars->restartPage + 8;
  pkCreateMutex(&vars->mutex);
  CreateXLatch(&vars->configLatch);
  CreateXLatch(&vars->tableLatch);
  pkCreateCondition(&vars->haltCondition);
  pkCreateCondition(&vars->ckptDone);
  vars->ccbPool.freeList = nullptr;
  vars->ccbPool.count = 0;
  vars->ccbPool.keep = 2;
  LVMV = vars;
  pkSetAnchor(ANCHOR_LVM, vars);
  logInstallTmVector();
  return LVM_OK;
}

// Builds an empty table of n slots. The new table is complete before the old one is released, so
// running out of memory leaves the current table in place.
int LvmDiskTblInit(int n) {
  if (LVMV == nullptr || n < 1 || n > UINT16_MAX) return LVM_BAD_ARGUMENT;
  auto* table = static_cast<LvmDiskTable*>(PK_ALLOC(sizeof(LvmDiskTable)));
  if (table == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "disk table anchor block", static_cast<int>(sizeof(LvmDiskTable)));
    return LVM_NO_MEMORY;
  }
  size_t bytes = sizeof(LvmDiskDesc*) * static_cast<size_t>(n);
  table->disks = static_cast<LvmDiskDesc**>(PK_ALLOC(bytes));
  if (table->disks == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "disk descriptor table entries", static_cast<int>(bytes));
    PK_FREE(table);
    return LVM_NO_MEMORY;
  }
  // The slots must be cleared by hand, as an empty slot is recognised by its null pointer.
  for (int i = 0; i < n; ++i) table->disks[i] = nullptr;
  table->slots = static_cast<uint16_t>(n);
  table->entries = 0;
  if (LVMV->diskTable != nullptr) {
    PK_FREE(LVMV->diskTable->disks);
    PK_FREE(LVMV->diskTable);
  }
  LVMV->diskTable = table;
  return LVM_OK;
}

// Works like LvmDiskTblInit, with the copy table limit as the upper bound for n.
int LvmCopyTblInit(int n) {
  if (LVMV == nullptr || n < 1 || n > LVM_COPY_TABLE_LIMIT) return LVM_BAD_ARGUMENT;
  auto* table = static_cast<LvmCopyTable*>(PK_ALLOC(sizeof(LvmCopyTable)));
  if (table == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "disk copy table anchor block", static_cast<int>(sizeof(LvmCopyTable)));
    return LVM_NO_MEMORY;
  }
  size_t bytes = sizeof(LvmCopyEntry*) * static_cast<size_t>(n);
  table->copies = static_cast<LvmCopyEntry**>(PK_ALLOC(bytes));
  if (table->copies == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "disk copy table entries", static_cast<int>(bytes));
    PK_FREE(table);
    return LVM_NO_MEMORY;
  }
  for (int i = 0; i < n; ++i) table->copies[i] = nullptr;
  table->slots = static_cast<uint16_t>(n);
  table->entries = 0;
  if (LVMV->copyTable != nullptr) {
    PK_FREE(LVMV->copyTable->copies);
    PK_FREE(LVMV->copyTable);
  }
  LVMV->copyTable = table;
  return LVM_OK;
}

// Makes the three logical volume descriptors as one unit: all are built first and only then
// swapped in. If one allocation fails, those already made are freed and the descriptors in LVMV
// stay as they were.
int LvmLPTblInit(int logMode, int log2Mode, int dbMode) {
  if (LVMV == nullptr) return LVM_BAD_ARGUMENT;
  LvmLVDesc* made[LVM_LV_COUNT] = {nullptr, nullptr, nullptr};
  // The parameters arrive as log, log2, db, but the array follows the volume ids, so the database
  // mode comes first. Index i here matches both lvId LVM_DB + i and the place in LVMV->lv.
  const int modes[LVM_LV_COUNT] = {dbMode, logMode, log2Mode};
  for (int i = 0; i < LVM_LV_COUNT; ++i) {
    auto* lv = static_cast<LvmLVDesc*>(PK_ALLOC(sizeof(LvmLVDesc)));
    if (lv == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "Logical Partition Table anchor", static_cast<int>(sizeof(LvmLVDesc)));
    } else {
      std::memset(lv, 0, sizeof(*lv));
      size_t bytes = sizeof(lvmLPLatch*) * LVM_LATCH_BUCKETS;
      lv->latchHash = static_cast<lvmLPLatch**>(PK_ALLOC(bytes));
      if (lv->latchHash == nullptr) {
        outMsgf(132, __FILE__, __LINE__, "LP latch block hash table", static_cast<int>(bytes));
        PK_FREE(lv);
        lv = nullptr;
      }
    }
    if (lv == nullptr) {
      // Only the descriptors before i are complete; the one that failed has already been released
      // above.
      for (int k = 0; k < i; ++k) FreeLVDesc(made[k]);
      return LVM_NO_MEMORY;
    }
    for (int b = 0; b < LVM_LATCH_BUCKETS; ++b) lv->latchHash[b] = nullptr;
    lv->lvId = static_cast<uint8_t>(LVM_DB + i);
    lv->openMode = modes[i];
    // The limit is read by LvmLPUnlatch when it decides whether to keep a spare latch record or
    // free it.
    lv->latchLimit = LVM_LATCH_KEEP;
    lv->readMode = LVM_READ_VERIFY;
    lv->writeMode = lv->lvId == LVM_DB ? LVM_WRITE_SEQUENTIAL : LVM_WRITE_PARALLEL;
    ClearLVStats(&lv->stats);
    made[i] = lv;
  }
  for (int i = 0; i < LVM_LV_COUNT; ++i) {
    // FreeLVDesc accepts null, so the first call, with nothing in place yet, needs no special
    // case.
    FreeLVDesc(LVMV->lv[i]);
    LVMV->lv[i] = made[i];
  }
  return LVM_OK;
}

// ===========================================================================
// Volume copies
// ===========================================================================

LvmDiskDesc* LvmAllocDiskDesc(const char* name) {
  if (LVMV == nullptr || LVMV->diskTable == nullptr || name == nullptr) return nullptr;
  auto* disk = static_cast<LvmDiskDesc*>(PK_ALLOC(sizeof(LvmDiskDesc)));
  if (disk == nullptr) return nullptr;
  std::memset(disk, 0, sizeof(*disk));
  size_t length = std::strlen(name) + 1;
  disk->name = static_cast<char*>(PK_ALLOC(length));
  if (disk->name == nullptr) {
    PK_FREE(disk);
    return nullptr;
  }
  std::memcpy(disk->name, name, length);
  // 0 is a valid slot number, so the zeroed indexes have to be replaced by -1 to mean "not
  // assigned".
  disk->diskIndex = -1;
  disk->copyIndex = -1;
  disk->request.bdHandle = -1;
  pkGetTime(&disk->lastUse);
  CreateXLatch(&disk->diskLatch);
  pkCreateCondition(&disk->request.postedCondition);
  pkCreateCondition(&disk->request.doneCondition);
  ++LVMV->diskTable->entries;
  return disk;
}

// Undoes LvmAllocDiskDesc and the slot assignment, and stops the server if one is running. It also
// serves half-added disks from LvmAddDiskEntry. The copy set and partition entries that refer to
// the disk are not touched here.
void LvmDelDiskDesc(LvmDiskDesc* disk) {
  if (disk == nullptr || LVMV == nullptr || LVMV->diskTable == nullptr) return;
  TRACE(TR_LVM, "Removing volume '%s' from Disk Table.\n", disk->name);
  // The server is stopped first, before the latch, conditions and order list in its descriptor are
  // destroyed.
  if (disk->serverFlags & LVM_SERVER_STARTED) lvm::diskServer.kill(disk);
  DestroyXLatch(&disk->diskLatch);
  pkDestroyCondition(&disk->request.postedCondition);
  pkDestroyCondition(&disk->request.doneCondition);
  if (disk->request.orders != nullptr) PK_FREE(disk->request.orders);
  LvmDiskTable* table = LVMV->diskTable;
  // The slot is cleared only if it really holds this descriptor, so one without a slot cannot wipe
  // out another disk's entry.
  if (disk->diskIndex >= 0 && disk->diskIndex < table->slots && table->disks[disk->diskIndex] == disk)
    table->disks[disk->diskIndex] = nullptr;
  if (table->entries > 0) --table->entries;
  PK_FREE(disk->name);
  PK_FREE(disk);
}

// Linear search by exact, case-sensitive name. Empty slots are stepped over, since a removed disk
// leaves a gap in the table.
LvmDiskDesc* LvmFindDisk(const char* name) {
  if (name == nullptr || LVMV == nullptr || LVMV->diskTable == nullptr) return nullptr;
  for (int i = 0; i < LVMV->diskTable->slots; ++i) {
    LvmDiskDesc* disk = LVMV->diskTable->disks[i];
    if (disk != nullptr && std::strcmp(disk->name, name) == 0) return disk;
  }
  return nullptr;
}

// Checks the name and the limits, finds or makes a free slot, then starts the disk server, which
// has to report at least one partition. A failure after the descriptor exists removes it again,
// and *diskIndex is written only on success.
int LvmAddDiskEntry(const char* name, int16_t* diskIndex) {
  if (LVMV == nullptr || LVMV->diskTable == nullptr || name == nullptr || name[0] == '\0') return LVM_BAD_ARGUMENT;
  // A longer name would not fit on a page of the on-disk table even with the page to itself.
  if (std::strlen(name) > static_cast<size_t>(kLongestName)) {
    OUT_DIAG("Volume name is too long for the disk table (%d characters at most): %.64s...~", kLongestName, name);
    return LVM_BAD_ARGUMENT;
  }
  LvmDiskTable* table = LVMV->diskTable;
  // The smaller of two limits applies: what the on-disk disk table can hold with the present
  // names, and the size of the copy table.
  int limit = LvmComputeDTLimit(nullptr);
  if (LvmComputeCTLimit() < limit) limit = LvmComputeCTLimit();
  if (table->entries >= limit) return LVM_TABLE_LIMIT;
  int slot = -1;
  for (int i = 0; i < table->slots && slot < 0; ++i)
    if (table->disks[i] == nullptr) slot = i;
  // The table grows only when no gap is left, so slots of removed disks are reused first.
  if (slot < 0) {
    TRACE(TR_LVM, "Current Disk Table capacity exceeded - %d disks defined. Attempting to increase table size.\n",
          static_cast<int>(table->entries));
    int rc = IncreaseDiskTableSize();
    if (rc != LVM_OK) return rc;
    table = LVMV->diskTable;
    for (int i = 0; i < table->slots && slot < 0; ++i)
      if (table->disks[i] == nullptr) slot = i;
    if (slot < 0) return LVM_TABLE_LIMIT;
  }
  LvmDiskDesc* disk = LvmAllocDiskDesc(name);
  if (disk == nullptr) {
    OUT_DIAG("Insufficient memory for descriptor of disk \"%s\".~", name);
    return LVM_NO_MEMORY;
  }
  // The descriptor has its index and slot before the server starts, so the server can find the
  // disk and LvmDelDiskDesc can clear the slot if the start fails.
  disk->diskIndex = static_cast<int16_t>(slot);
  table->disks[slot] = disk;
  int rc = lvm::diskServer.start(disk);
  if (rc != LVM_OK) {
    LvmDelDiskDesc(disk);
    return rc;
  }
  if (disk->partitions < 1) {
    TRACE(TR_LVM, "Not enough space on volume '%s' to define a partition.\n", name);
    LvmDelDiskDesc(disk);
    return LVM_VOLUME_TOO_SMALL;
  }
  if (diskIndex != nullptr) *diskIndex = static_cast<int16_t>(slot);
  return LVM_OK;
}

// ===========================================================================
// Copy sets
// ===========================================================================

int LvmAddCopyEntry(int16_t diskIndex, int16_t* copyIndex) {
  // Opens a copy set whose first and only member is the given disk, and records the set in the
  // disk's copyIndex. DiskAt also covers a null LVMV, so the copy table can be tested right after
  // it.
  LvmDiskDesc* disk = DiskAt(diskIndex);
  if (disk == nullptr || LVMV->copyTable == nullptr) {
    OUT_DIAG("Bad diskIndex passed - %d.~", diskIndex);
    return LVM_BAD_ARGUMENT;
  }
  LvmCopyTable* table = LVMV->copyTable;
  int slot = -1;
  for (int i = 0; i < table->slots && slot < 0; ++i)
    if (table->copies[i] == nullptr) slot = i;
  if (slot < 0) {
    TRACE(TR_LVM, "Current Copy Table capacity exceeded - %d entries defined. Attempting to increase table size.\n",
          static_cast<int>(table->entries));
    int rc = IncreaseCopyTableSize();
    if (rc != LVM_OK) return rc;
    table = LVMV->copyTable;
    // Growing adds empty slots at the end, so the second search finds one there.
    for (int i = 0; i < table->slots && slot < 0; ++i)
      if (table->copies[i] == nullptr) slot = i;
    if (slot < 0) return LVM_TABLE_LIMIT;
  }
  LvmCopyEntry* copy = lvm::NewCopyEntry(__FILE__, __LINE__);
  if (copy == nullptr) return LVM_NO_MEMORY;
  copy->index = static_cast<int16_t>(slot);
  copy->mirrorCount = 1;
  copy->disks[0] = diskIndex;
  // NewCopyEntry zeroes the entry, and 0 would name the disk in slot 0; the unused places
  // therefore need -1.
  copy->disks[1] = -1;
  copy->disks[2] = -1;
  // The set belongs to no logical volume until LvmAddLPTEntries writes the id.
  copy->lvId = 0;
  copy->opStatus = 0;
  table->copies[slot] = copy;
  ++table->entries;
  disk->copyIndex = static_cast<int16_t>(slot);
  if (copyIndex != nullptr) *copyIndex = static_cast<int16_t>(slot);
  return LVM_OK;
}

// Takes one disk out of a copy set and frees the set with its last member. The disk's own
// copyIndex is left as it is, so LvmDelLPTEntries, which selects by that value, can still use it
// afterwards.
int LvmDelCopyEntry(int16_t copyIndex, int16_t diskIndex) {
  TRACE(TR_LVM, "Removing disk (index) %d from copy set (index) %d.\n", diskIndex, copyIndex);
  LvmCopyEntry* copy = CopyAt(copyIndex);
  if (copy == nullptr) {
    OUT_DIAG("Bad copyIndex passed - %d.~", copyIndex);
    return LVM_BAD_ARGUMENT;
  }
  int place = -1;
  for (int i = 0; i < LVM_MAX_COPIES && place < 0; ++i)
    if (copy->disks[i] == diskIndex) place = i;
  if (place < 0) {
    OUT_DIAG("Unable to find disk index %d in copy set %d.~", diskIndex, copyIndex);
    pkAbort("LVMUTIL227");
    return LVM_BAD_ARGUMENT;
  }
  // A count of 1 means the disk just found is the last one, so the slot is emptied and the latch
  // goes with the entry.
  if (copy->mirrorCount < 2) {
    DestroyLatch(&copy->latch);
    LVMV->copyTable->copies[copyIndex] = nullptr;
    if (LVMV->copyTable->entries > 0) --LVMV->copyTable->entries;
    PK_FREE(copy);
  } else {
    // The place becomes a gap and later members do not move up. Code that walks the places has to
    // skip negative indexes rather than stop at the first; members 4, 7, 9 without 7 become 4, -1,
    // 9.
    copy->disks[place] = -1;
    --copy->mirrorCount;
  }
  return LVM_OK;
}

// Answers 1 if the set has another disk, apart from diskIndex, whose copy is in state
// LVM_COPY_SYNCD. An unknown copy set gives 0.
int LvmAltCopyAvailable(int16_t copyIndex, int16_t diskIndex) {
  LvmCopyEntry* copy = CopyAt(copyIndex);
  if (copy == nullptr) return 0;
  for (int i = 0; i < LVM_MAX_COPIES; ++i) {
    if (copy->disks[i] < 0 || copy->disks[i] == diskIndex) continue;
    LvmDiskDesc* other = DiskAt(copy->disks[i]);
    if (other != nullptr && other->copyState == LVM_COPY_SYNCD) return 1;
  }
  return 0;
}

// ===========================================================================
// Logical partitions
// ===========================================================================

int LvmAddLPTEntries(int lvId, int16_t diskIndex, int16_t copyIndex) {
  if (!LvIdValid(lvId) || LVMV == nullptr || LVMV->lv[lvId - 1] == nullptr) {
    OUT_DIAG("Bad Logical Volume Id passed - %d.~", lvId);
    return LVM_BAD_ARGUMENT;
  }
  LvmDiskDesc* disk = DiskAt(diskIndex);
  if (disk == nullptr) {
    OUT_DIAG("Bad diskIndex passed - %d.~", diskIndex);
    return LVM_BAD_ARGUMENT;
  }
  LvmCopyEntry* copy = CopyAt(copyIndex);
  if (copy == nullptr) {
    OUT_DIAG("Bad copyIndex passed - %d.~", copyIndex);
    return LVM_BAD_ARGUMENT;
  }
  LvmLVDesc* lv = LVMV->lv[lvId - 1];
  const char* lvName = LvmGetLVName(lvId);
  TRACE(TR_LVM, "Volume '%s' will add %lu entries to the %s Logical Partition Table.\n", disk->name,
        static_cast<unsigned long>(disk->partitions), lvName);
  // The sum is formed in 64 bits, so two large 32-bit counts cannot wrap around and slip under the
  // limit.
  if (disk->partitions < 0 || static_cast<int64_t>(lv->definedEntries) + disk->partitions > LvmComputeLPTLimit(lvId))
    return LVM_LPT_LIMIT;
  int32_t newCount = lv->definedEntries + disk->partitions;
  TRACE(TR_LVM, "Increasing %s LP Table from %lu entries to %lu entries.\n", lvName,
        static_cast<unsigned long>(lv->definedEntries), static_cast<unsigned long>(newCount));
  // Room for at least one entry is requested, so a total of zero does not turn into a zero-byte
  // allocation.
  size_t bytes = sizeof(LvmLPEntry) * static_cast<size_t>(newCount > 0 ? newCount : 1);
  auto* table = static_cast<LvmLPEntry*>(PK_ALLOC(bytes));
  if (table == nullptr) {
    char what[96];
    std::snprintf(what, sizeof(what), "%ld entry %s Logical Partition Table", static_cast<long>(newCount), lvName);
    outMsgf(132, __FILE__, __LINE__, what, static_cast<int>(bytes));
    return LVM_NO_MEMORY;
  }
  for (int32_t i = 0; i < lv->definedEntries; ++i) table[i] = lv->lpTable[i];
  for (int32_t p = 0; p < disk->partitions; ++p) {
    LvmLPEntry& e = table[lv->definedEntries + p];
    e.copyIndex = copyIndex;
    e.physPartition = static_cast<uint16_t>(p);
    e.status = 0;
    e.spare = 0;
  }
  if (lv->lpTable != nullptr) PK_FREE(lv->lpTable);
  lv->lpTable = table;
  lv->definedEntries = newCount;
  disk->lvId = static_cast<uint8_t>(lvId);
  copy->lvId = static_cast<uint8_t>(lvId);
  return LVM_OK;
}

// Removes the partitions of the disk's whole copy set, because entries name a copy set and not a
// disk. For a mirrored set this belongs to the removal of the set, not of a single copy.
void LvmDelLPTEntries(LvmLVDesc* lv, LvmDiskDesc* disk) {
  if (lv == nullptr || disk == nullptr) return;
  const char* lvName = LvmGetLVName(lv->lvId);
  TRACE(TR_LVM, "Deleting (%lu) entries from the %s Logical Partition Table for volume (%s).\n",
        static_cast<unsigned long>(disk->partitions), lvName, disk->name);
  // The kept entries slide down in place, which is possible because kept does not run ahead of i.
  // Copy indexes 0, 1, 1, 2 without set 1 become 0, 2, so the entry of set 2 moves from logical
  // partition 3 to 1. The array keeps its size; only definedEntries shrinks.
  int32_t kept = 0;
  for (int32_t i = 0; i < lv->definedEntries; ++i)
    if (lv->lpTable[i].copyIndex != disk->copyIndex) lv->lpTable[kept++] = lv->lpTable[i];
  TRACE(TR_LVM, "Decreasing %s LP Table from %lu entries to %lu entries.\n", lvName,
        static_cast<unsigned long>(lv->definedEntries), static_cast<unsigned long>(kept));
  lv->definedEntries = kept;
  // The allocated count may not exceed the entries that remain.
  if (lv->allocatedEntries > kept) lv->allocatedEntries = kept;
  TRACE(TR_LVM, "LPT Entries deleted for volume '%s'.\n", disk->name);
}

// ===========================================================================
// Limits
// ===========================================================================

int LvmComputeCTLimit() { return LVM_COPY_TABLE_LIMIT; }

// An unknown id gives 0 after the diagnostic, so a caller comparing against it refuses to add
// anything.
int LvmComputeLPTLimit(int lvId) {
  switch (lvId) {
    case LVM_DB:
      return LVM_DB_LPT_LIMIT;
    case LVM_LOG:
      return LVM_LOG_LPT_LIMIT;
    case LVM_LOG2:
      return LVM_LOG2_LPT_LIMIT;
    default:
      OUT_DIAG("Bad Logical Volume Id passed - %d.~", lvId);
      return 0;
  }
}

// Estimates how many disks the on-disk table can hold by laying out the present names page by
// page. The pages after the current one are assumed to fill with entries as long as the longest
// name so far, so the result changes as names come and go. Unused room on the current page is not
// counted.
int LvmComputeDTLimit(int* averageNameLength) {
  int page = 0;
  int offset = kDiskHeaderBytes;
  int placed = 0;
  int sum = 0;
  int longest = 0;
  if (LVMV != nullptr && LVMV->diskTable != nullptr) {
    for (int i = 0; i < LVMV->diskTable->slots; ++i) {
      LvmDiskDesc* disk = LVMV->diskTable->disks[i];
      if (disk == nullptr) continue;
      // The terminating zero is stored too, so it counts as part of the name.
      int nameBytes = static_cast<int>(std::strlen(disk->name)) + 1;
      int size = kDiskEntryFixed + nameBytes;
      // An entry may not cross a page boundary, and 2 bytes stay free for the end mark. With
      // entries of 100 bytes the first page takes 40: the next would need 4020 + 100 + 2 = 4122,
      // more than 4079, and opens a new page.
      if (offset + size + 2 > kPageRoom) {
        // Once the last page is full the remaining disks are not counted, and the result is the
        // number that fitted.
        if (page + 1 >= kDiskTablePages) break;
        ++page;
        offset = 0;
      }
      offset += size;
      ++placed;
      sum += nameBytes;
      if (nameBytes > longest) longest = nameBytes;
    }
  }
  int remaining = kDiskTablePages - (page + 1);
  // With no disks longest is 0 and the divisor is the fixed part alone, giving 4078 / 78 = 52
  // entries a page; 22-byte names give 4078 / 100 = 40.
  int perPage = 4078 / (kDiskEntryFixed + longest);
  if (averageNameLength != nullptr) {
    int average = placed > 0 ? sum / placed : 0;
    if (perPage > 0) average += longest * remaining / perPage;
    *averageNameLength = average;
  }
  return placed + remaining * perPage;
}

// Replaces the pointer array by a larger one inside the same LvmDiskTable. Descriptors do not
// move, so pointers to them and their indexes stay valid, but a saved copy of table->disks does
// not.
int IncreaseDiskTableSize() {
  if (LVMV == nullptr || LVMV->diskTable == nullptr) return LVM_BAD_ARGUMENT;
  LvmDiskTable* table = LVMV->diskTable;
  int limit = LvmComputeDTLimit(nullptr);
  if (LvmComputeCTLimit() < limit) limit = LvmComputeCTLimit();
  if (table->slots >= limit) return LVM_TABLE_LIMIT;
  int newSlots = table->slots + LVM_TABLE_GROWTH;
  // The last step may be smaller than LVM_TABLE_GROWTH, so the table can reach the limit exactly.
  if (newSlots > limit) newSlots = limit;
  TRACE(TR_LVM, "Increasing the Disk Table from %d entries to %d entries.\n", static_cast<int>(table->slots), newSlots);
  size_t bytes = sizeof(LvmDiskDesc*) * static_cast<size_t>(newSlots);
  auto** disks = static_cast<LvmDiskDesc**>(PK_ALLOC(bytes));
  if (disks == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "new disk descriptor pointer table", static_cast<int>(bytes));
    return LVM_NO_MEMORY;
  }
  // Old pointers keep their slot numbers, because copy sets refer to disks by index; the new slots
  // start out empty.
  for (int i = 0; i < newSlots; ++i) disks[i] = i < table->slots ? table->disks[i] : nullptr;
  PK_FREE(table->disks);
  table->disks = disks;
  table->slots = static_cast<uint16_t>(newSlots);
  return LVM_OK;
}

// Grows the copy table the way IncreaseDiskTableSize grows the disk table, keeping the slot
// numbers that partitions and disks store as copyIndex.
int IncreaseCopyTableSize() {
  if (LVMV == nullptr || LVMV->copyTable == nullptr) return LVM_BAD_ARGUMENT;
  LvmCopyTable* table = LVMV->copyTable;
  int limit = LvmComputeCTLimit();
  if (table->slots >= limit) return LVM_TABLE_LIMIT;
  int newSlots = table->slots + LVM_TABLE_GROWTH;
  if (newSlots > limit) newSlots = limit;
  TRACE(TR_LVM, "Increasing the Copy Table from %d entries to %d entries.\n", static_cast<int>(table->slots), newSlots);
  size_t bytes = sizeof(LvmCopyEntry*) * static_cast<size_t>(newSlots);
  auto** copies = static_cast<LvmCopyEntry**>(PK_ALLOC(bytes));
  if (copies == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "new disk copy table", static_cast<int>(bytes));
    return LVM_NO_MEMORY;
  }
  for (int i = 0; i < newSlots; ++i) copies[i] = i < table->slots ? table->copies[i] : nullptr;
  PK_FREE(table->copies);
  table->copies = copies;
  table->slots = static_cast<uint16_t>(newSlots);
  return LVM_OK;
}

// ===========================================================================
// Lookups and small operations
// ===========================================================================

const char* LvmGetLVName(int lvId) {
  switch (lvId) {
    case LVM_DB:
      return "DB";
    case LVM_LOG:
      return "LOG";
    case LVM_LOG2:
      return "LOG2";
    default:
      return "*Invalid*";
  }
}

LvmLVDesc* LvmGetLVPtr(int lvId) {
  if (!LvIdValid(lvId) || LVMV == nullptr) return nullptr;
  return LVMV->lv[lvId - 1];
}

// Maps the stored operation to the answer a caller gets while it runs. 0 means that nothing is in
// progress.
int LvmSetInProgressRc(uint8_t opStatus) {
  switch (opStatus) {
    case 0:
      return LVM_OK;
    case LVM_DELMOVE_IN_PROGRESS:
      return LVM_DELMOVE_ACTIVE;
    case LVM_REDUCE_IN_PROGRESS:
      return LVM_REDUCE_ACTIVE;
    case LVM_EXTEND_IN_PROGRESS:
      return LVM_EXTEND_ACTIVE;
    default:
      return LVM_BAD_ARGUMENT;
  }
}

// Insertion sort in place, ascending by unsigned value. Its cost grows with the square of n in the
// worst case, so it suits short or nearly sorted lists.
void LvmISort(uint32_t* pages, int n) {
  for (int i = 1; i < n; ++i) {
    uint32_t value = pages[i];
    int j = i - 1;
    // The comparison is strict, so equal page numbers are not moved past each other, and j >= 0 is
    // tested before pages[j] is read.
    while (j >= 0 && pages[j] > value) {
      pages[j + 1] = pages[j];
      --j;
    }
    pages[j + 1] = value;
  }
}

// Compacts a sorted list in place and returns the new length; it compares only with the last value
// kept, so LvmISort or the like has to come first. 3, 3, 5, 5, 7 becomes 3, 5, 7 with result 3. A
// negative n counts as empty.
int LvmDelDups(uint32_t* pages, int n) {
  if (n <= 1) return n < 0 ? 0 : n;
  int kept = 1;
  for (int i = 1; i < n; ++i)
    if (pages[i] != pages[kept - 1]) pages[kept++] = pages[i];
  return kept;
}

void LvmResetIOStats() {
  if (LVMV == nullptr) return;
  for (LvmLVDesc* lv : LVMV->lv)
    if (lv != nullptr) ClearLVStats(&lv->stats);
  for (LvmDiskStats& s : LVMV->diskStats) {
    ClearStatistic(&s.readTime);
    ClearStatistic(&s.writeTime);
    s.readCount = 0;
    s.writeCount = 0;
  }
}

// Returns 1 only if at least one set was examined and each of those has two or more good copies. A
// disk whose own index equals its copyIndex starts the check of a set, and the inner loop counts
// the started, synchronised database disks with that copyIndex.
int GetDBMirrorStatus(LvmVars* lvmv) {
  if (lvmv == nullptr || lvmv->diskTable == nullptr) return 0;
  LvmDiskTable* table = lvmv->diskTable;
  bool anySet = false;
  for (int i = 0; i < table->slots; ++i) {
    LvmDiskDesc* disk = table->disks[i];
    if (disk == nullptr || disk->lvId != LVM_DB || disk->diskIndex != disk->copyIndex) continue;
    anySet = true;
    int good = 0;
    for (int k = 0; k < table->slots; ++k) {
      LvmDiskDesc* other = table->disks[k];
      if (other != nullptr && other->lvId == LVM_DB && other->copyIndex == disk->diskIndex &&
          (other->serverFlags & LVM_SERVER_STARTED) && other->copyState == LVM_COPY_SYNCD)
        ++good;
    }
    // The starting disk is counted among the good ones as well, so a count of 1 means that no
    // second copy is usable.
    if (good <= 1) return 0;
  }
  return anySet ? 1 : 0;
}

// ===========================================================================
// Latches
// ===========================================================================

int LvmLPXLatch(LvmLVDesc* lvDesc, uint32_t partition) {
  if (lvDesc == nullptr || LVMV == nullptr) return -1;
  return LatchPartition(lvDesc, partition, LATCH_EXCLUSIVE);
}

int LvmLPSLatch(LvmLVDesc* lvDesc, uint32_t partition) {
  if (lvDesc == nullptr || LVMV == nullptr) return -1;
  return LatchPartition(lvDesc, partition, LATCH_SHARED);
}

// Releases one hold on a partition latch, whichever mode it was taken in, and retires the record
// with its last user. A partition without a record gives a diagnostic and -1.
int LvmLPUnlatch(LvmLVDesc* lvDesc, uint32_t partition) {
  if (lvDesc == nullptr) return -1;
  lvmLPLatch* latch = FindLatch(lvDesc, partition);
  if (latch == nullptr) {
    OUT_DIAG("Latch not found for %s logical partition %ld.~", LvmGetLVName(lvDesc->lvId),
             static_cast<long>(partition));
    return -1;
  }
  if (latch->latchUsers <= 0) {
    pkLogicAbort("latchP->latchUsers > 0", __FILE__, __LINE__, "LVMLATCH001");
    return -1;
  }
  ReleaseLatchSpecific(&latch->latch, __FILE__);
  // The record stays in the hash while others hold or wait for the latch. Only the last user takes
  // it out, so later callers keep finding the same latch until then.
  if (--latch->latchUsers == 0) {
    DeleteLatch(lvDesc, latch);
    // Records above the limit are freed, the others go to the free list for LatchPartition. Since
    // latchCount includes spares, a burst of latches shrinks back to latchLimit records as they
    // are released.
    if (lvDesc->latchCount > lvDesc->latchLimit) {
      DestroyLatch(&latch->latch);
      PK_FREE(latch);
      --lvDesc->latchCount;
    } else {
      latch->nextFree = lvDesc->freeLatches;
      lvDesc->freeLatches = latch;
    }
  }
  return 0;
}

// Latches a whole copy set exclusively. Nothing is returned to the caller; a bad index is treated
// as a logic error, not as an ordinary failure.
void LvmCTXLatch(int16_t copyIndex) {
  LvmCopyEntry* copy = CopyAt(copyIndex);
  if (copy == nullptr) {
    pkLogicAbort("copyP != NULL", __FILE__, __LINE__, "LVMLATCH004");
    return;
  }
  AcquireLatchSpecific(&copy->latch, LATCH_EXCLUSIVE, &LVMV->mutex, __FILE__);
}

void LvmCTSLatch(int16_t copyIndex) {
  LvmCopyEntry* copy = CopyAt(copyIndex);
  if (copy == nullptr) {
    pkLogicAbort("copyP != NULL", __FILE__, __LINE__, "LVMLATCH004");
    return;
  }
  AcquireLatchSpecific(&copy->latch, LATCH_SHARED, &LVMV->mutex, __FILE__);
}

// Serves both LvmCTXLatch and LvmCTSLatch. The entry must still be in its slot, so the latch has
// to be released before LvmDelCopyEntry frees the set.
void LvmCTUnlatch(int16_t copyIndex) {
  LvmCopyEntry* copy = CopyAt(copyIndex);
  if (copy == nullptr) {
    pkLogicAbort("copyP != NULL", __FILE__, __LINE__, "LVMLATCH004");
    return;
  }
  ReleaseLatchSpecific(&copy->latch, __FILE__);
}

// Disks have just an exclusive latch, kept in the descriptor; there is no shared form as there is
// for copy sets.
void LvmDTXLatch(int16_t diskIndex) {
  LvmDiskDesc* disk = DiskAt(diskIndex);
  if (disk == nullptr) {
    pkLogicAbort("diskP != NULL", __FILE__, __LINE__, "LVMLATCH005");
    return;
  }
  AcquireXLatch(&disk->diskLatch, &LVMV->mutex);
}

void LvmDTUnlatch(int16_t diskIndex) {
  LvmDiskDesc* disk = DiskAt(diskIndex);
  if (disk == nullptr) {
    pkLogicAbort("diskP != NULL", __FILE__, __LINE__, "LVMLATCH005");
    return;
  }
  ReleaseXLatch(&disk->diskLatch);
}

// ===========================================================================
// Volume numbering
// ===========================================================================

int lvmDiskNumFromName(const char* name, int32_t* lvId, int32_t* number) {
  if (number != nullptr) *number = 0;
  if (LVMV == nullptr) return LVM_NOT_FOUND;
  pkAcquireMutex(&LVMV->mutex);
  int rc = LVM_NOT_FOUND;
  LvmDiskDesc* disk = LvmFindDisk(name);
  // A disk not yet tied to a logical volume has id 0, for which LvmGetLVPtr gives nullptr, and the
  // result stays LVM_NOT_FOUND.
  LvmLVDesc* lv = disk != nullptr ? LvmGetLVPtr(disk->lvId) : nullptr;
  if (disk != nullptr && lvId != nullptr) *lvId = disk->lvId;
  if (lv != nullptr && lv->definedEntries > 0) {
    rc = OpStatusRc(lv);
    if (rc == LVM_OK) {
      int found = 0;
      ForEachRun(lv, [&](int runNumber, int, int, int16_t copy) {
        if (copy != disk->copyIndex) return false;
        found = runNumber;
        return true;
      });
      if (found > 0) {
        if (number != nullptr) *number = found;
      } else {
        rc = LVM_NOT_FOUND;
      }
    }
  }
  pkReleaseMutex(&LVMV->mutex);
  return rc;
}

// Gives the pages covered by the run with this number, counted within the logical volume. Both
// results are set to -1 first, so they hold that value after a failure.
int lvmPageRangeForDisk(int32_t lvId, int32_t number, int32_t* firstPage, int32_t* lastPage) {
  if (firstPage != nullptr) *firstPage = -1;
  if (lastPage != nullptr) *lastPage = -1;
  if (!LvIdValid(lvId)) {
    OUT_DIAG("Bad Logical Volume Id passed to lvmPageRangeForDisk().~");
    return LVM_BAD_STATUS;
  }
  if (LVMV == nullptr) return LVM_NOT_FOUND;
  pkAcquireMutex(&LVMV->mutex);
  LvmLVDesc* lv = LVMV->lv[lvId - 1];
  int rc = LVM_NOT_FOUND;
  if (lv != nullptr && lv->definedEntries > 0) {
    rc = OpStatusRc(lv);
    if (rc == LVM_OK) {
      // The status check left rc at LVM_OK, so it is reset; only a matching run sets it again.
      rc = LVM_NOT_FOUND;
      ForEachRun(lv, [&](int runNumber, int first, int last, int16_t) {
        if (runNumber != number) return false;
        if (firstPage != nullptr) *firstPage = first * LVM_PARTITION_PAGES;
        // The last page is inclusive. With P pages per partition, a run over partitions 3 to 5
        // covers pages 3P to 6P - 1.
        if (lastPage != nullptr) *lastPage = last * LVM_PARTITION_PAGES + LVM_PARTITION_PAGES - 1;
        rc = LVM_OK;
        return true;
      });
    }
  }
  pkReleaseMutex(&LVMV->mutex);
  return rc;
}

// Adds the names of the disks in the copy set behind a run to *names, one for each mirrored copy.
// The list must be null or empty on entry.
int lvmDiskNamesFromNum(int32_t lvId, int32_t number, slist* names) {
  if (!LvIdValid(lvId)) {
    OUT_DIAG("Bad Logical Volume Id passed to lvmDiskNamesFromNum().~");
    return LVM_BAD_STATUS;
  }
  if (names == nullptr || (*names != nullptr && (*names)[0] != nullptr)) {
    OUT_DIAG("Invalid string list passed to lvmDiskNamesFromNum().~");
    return LVM_BAD_STATUS;
  }
  if (LVMV == nullptr) return LVM_NOT_FOUND;
  pkAcquireMutex(&LVMV->mutex);
  LvmLVDesc* lv = LVMV->lv[lvId - 1];
  // If no run matches, this stays -1, CopyAt returns nullptr and the result is LVM_NOT_FOUND.
  int16_t copyIndex = -1;
  if (lv != nullptr)
    ForEachRun(lv, [&](int runNumber, int, int, int16_t copy) {
      if (runNumber != number) return false;
      copyIndex = copy;
      return true;
    });
  int rc = LVM_NOT_FOUND;
  LvmCopyEntry* copy = CopyAt(copyIndex);
  if (copy != nullptr) {
    for (int i = 0; i < LVM_MAX_COPIES; ++i) {
      LvmDiskDesc* disk = copy->disks[i] >= 0 ? DiskAt(copy->disks[i]) : nullptr;
      if (disk == nullptr) continue;
      // The result goes to a separate variable first, so when AddString fails *names still refers
      // to the names gathered before.
      slist grown = AddString(disk->name, *names);
      if (grown == nullptr) {
        OUT_DIAG("Out of memory in lvmDiskNamesFromNum().~");
        rc = LVM_NO_MEMORY;
        break;
      }
      *names = grown;
      rc = LVM_OK;
    }
  }
  pkReleaseMutex(&LVMV->mutex);
  return rc;
}

// ===========================================================================
// Tests
// ===========================================================================

LvmCopyEntry* lvm::NewCopyEntry(const char* file, int line) {
  // The file and line of the caller are passed in, so the out-of-memory message points there and
  // not here.
  auto* copy = static_cast<LvmCopyEntry*>(PK_ALLOC(sizeof(LvmCopyEntry)));
  if (copy == nullptr) {
    outMsgf(132, file, line, "copy table entry", static_cast<int>(sizeof(LvmCopyEntry)));
    return nullptr;
  }
  std::memset(copy, 0, sizeof(*copy));
  CreateLatch(&copy->latch);
  return copy;
}

// Takes down everything reachable from LVMV so that a test can start again with LvmAllocLVMVars.
void lvm::ReleaseForTest() {
  lvm::AwaitVolumeListForced();
  if (LVMV == nullptr) return;
  LvmVars* vars = LVMV;
  if (vars->diskTable != nullptr) {
    for (int i = 0; i < vars->diskTable->slots; ++i)
      if (vars->diskTable->disks[i] != nullptr) LvmDelDiskDesc(vars->diskTable->disks[i]);
    PK_FREE(vars->diskTable->disks);
    PK_FREE(vars->diskTable);
  }
  if (vars->copyTable != nullptr) {
    for (int i = 0; i < vars->copyTable->slots; ++i) {
      LvmCopyEntry* copy = vars->copyTable->copies[i];
      if (copy == nullptr) continue;
      DestroyLatch(&copy->latch);
      PK_FREE(copy);
    }
    PK_FREE(vars->copyTable->copies);
    PK_FREE(vars->copyTable);
  }
  // The loop takes references to the pointers, so the places in LVMV are really set to null.
  for (LvmLVDesc*& lv : vars->lv) {
    FreeLVDesc(lv);
    lv = nullptr;
  }
  DestroyXLatch(&vars->configLatch);
  DestroyXLatch(&vars->tableLatch);
  pkDestroyCondition(&vars->haltCondition);
  pkDestroyCondition(&vars->ckptDone);
  pkDestroyMutex(&vars->mutex);
  pkFreePage(vars->restartPage);
  pkFreePage(vars->ckptPage);
  // The anchor is withdrawn from the kernel and LVMV cleared before the block itself is freed.
  pkSetAnchor(ANCHOR_LVM, nullptr);
  LVMV = nullptr;
  PK_FREE(vars);
}

// Number of whole partitions that fit on a volume once its LVM_FIXED_PAGES are set aside; a volume
// no larger than that gives 0. With F fixed pages and P pages per partition, F + 2P + 5 pages give
// 2 partitions.
int LvmPartitionsOfPages(int64_t pages, int32_t* residual) {
  int64_t partitions = pages > LVM_FIXED_PAGES ? (pages - LVM_FIXED_PAGES) / LVM_PARTITION_PAGES : 0;
  if (partitions > INT32_MAX) partitions = INT32_MAX;
  if (residual != nullptr) {
    // The residual is what lies outside the partitions and includes the fixed pages, F + 5 in that
    // example. It is held between 0 and INT32_MAX, so a negative page count gives 0.
    int64_t rest = pages - partitions * LVM_PARTITION_PAGES;
    *residual = static_cast<int32_t>(rest > INT32_MAX ? INT32_MAX : (rest < 0 ? 0 : rest));
  }
  return static_cast<int32_t>(partitions);
}
