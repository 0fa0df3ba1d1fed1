// The volume manager's diagnostic output: the SHOW displays of its fixed
// area, volume usage, disk, copy and partition tables, checkpoint record,
// page shadow state and I/O statistics, and the two offline tools of service
// work on a database that is not running: the display of one logical page
// and the map of the page LSNs of the database. See database/README.md
// ("Diagnostics").
#include <cstdio>
#include <cstring>

#include "database/log.h"
#include "database/log_int.h"
#include "database/lvm.h"
#include "database/lvm_disk.h"
#include "database/lvm_io.h"
#include "database/lvm_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"

namespace {

// Turns the volume manager's in-memory tables into text for an operator, and reads single pages
// for offline inspection. Each lvmShow function first builds a ShowLock on LVMV->mutex and gives
// up silently when LVMV is null. The helpers in the anonymous namespace take no lock of their own,
// so they rely on that guard for both the mutex and a non-null LVMV. Slots and volume ids pass
// through small lookup functions that return null for a bad value, which the printing code then
// skips or shows as a placeholder. The two offline functions at the end use no ShowLock; lvmMapLsn
// calls lvmOfflineReadPage for page after page with one shared buffer.
const char* const kBadLvId = "Bad Logical Volume Id passed - %d.~";

// The LVMV mutex held for the life of the guard; nothing when no volume
// manager runs (the SHOW entries print nothing then).
class ShowLock {
 public:
  // The answer is stored at construction, so the destructor releases exactly when this constructor
  // acquired. LVMV must stay in place for the life of the guard, because the destructor reaches
  // the mutex through it again.
  ShowLock() : held_(LVMV != nullptr) {
    if (held_) pkAcquireMutex(&LVMV->mutex);
  }
  ~ShowLock() {
    if (held_) pkReleaseMutex(&LVMV->mutex);
  }
  // A copied guard would release the mutex a second time.
  ShowLock(const ShowLock&) = delete;
  ShowLock& operator=(const ShowLock&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

// Needs a non-null LVMV. A missing table, a slot out of range (a negative one marks an unused
// mirror place) and an empty slot all come back as null, so callers need one test only.
LvmDiskDesc* DiskAt(int slot) {
  LvmDiskTable* table = LVMV->diskTable;
  if (table == nullptr || slot < 0 || slot >= table->slots) return nullptr;
  return table->disks[slot];
}

// Same contract as DiskAt; it lets ShowVol pass the copyIndex of a partition entry without
// checking its range first.
LvmCopyEntry* CopyAt(int slot) {
  LvmCopyTable* table = LVMV->copyTable;
  if (table == nullptr || slot < 0 || slot >= table->slots) return nullptr;
  return table->copies[slot];
}

// The logical volume of a valid id (1 to 3), or null.
LvmLVDesc* LvOf(int lvId) {
  // Ids are one-based and the array is zero-based: id 3 reads lv[2]. The range test must come
  // first, since id 0 would read lv[-1].
  if (lvId < LVM_DB || lvId > LVM_LOG2) return nullptr;
  return LVMV->lv[lvId - 1];
}

// Each table entry stands for one 4 MB partition, so limit * 4 / 1024 is the largest volume in Gb:
// 2560 entries give 10.0. The entries per page are an integer quotient, so a remainder is dropped
// and pages must not be zero.
void ShowLPArea(OutputStream* out, const char* title, const char* name, int pages, int lvId) {
  int limit = LvmComputeLPTLimit(lvId);
  outPrintf(out, "~  %s Logical Partition Table area:~", title);
  outPrintf(out,
            "    %d pages allocated; %d entries/page; %d total entries;~      Maximum possible %s LP Table size: %.1f "
            "Gb.~",
            pages, limit / pages, limit, name, static_cast<double>(limit) * 4.0 / 1024.0);
}

void ShowFixedAreaUsage(OutputStream* out) {
  int nameLength = 0;
  // LvmComputeDTLimit also fills in the name length that its result is based on. The disk figure
  // is therefore an estimate for names of that average length, and the length is printed beside
  // it.
  int diskLimit = LvmComputeDTLimit(&nameLength);
  int copyLimit = LvmComputeCTLimit();
  outPrintf(out, "~LVM fixed storage area capacities:~");
  outPrintf(out, "~  Disk Table area:~");
  outPrintf(out,
            "    %d pages allocated; %d entries/page; %d total entries.~      Using an average disk name length of %d "
            "characters.~",
            LVM_DISK_TABLE_PAGES, diskLimit / LVM_DISK_TABLE_PAGES, diskLimit, nameLength);
  outPrintf(out, "~  Copy Table area:~");
  outPrintf(out, "    %d pages allocated; %d entries/page; %d total entries.~", LVM_COPY_TABLE_PAGES,
            copyLimit / LVM_COPY_TABLE_PAGES, copyLimit);
  ShowLPArea(out, "DB", "DB", LVM_DB_LPT_PAGES, LVM_DB);
  ShowLPArea(out, "LOG 1", "LOG 1", LVM_LOG_LPT_PAGES, LVM_LOG);
  ShowLPArea(out, "LOG 2", "LOG 2", LVM_LOG2_LPT_PAGES, LVM_LOG2);
}

// The volume usage of one logical volume: 0, or -1 for a bad id or when the
// counters cannot be had.
int ShowVol(OutputStream* out, int lvId) {
  // The result works in two passes: the partition table is walked once to count the partitions
  // used on each disk slot, then the disks of this volume are printed with those counts.
  LvmLVDesc* lv = LvOf(lvId);
  if (lv == nullptr) {
    outPrintf(out, kBadLvId, lvId);
    return -1;
  }
  LvmDiskTable* table = LVMV->diskTable;
  int slots = table == nullptr ? 0 : table->slots;
  // At least one element is requested even without disks, so a null pointer here can only mean
  // that memory ran out.
  auto* active = static_cast<int32_t*>(PK_ALLOC(sizeof(int32_t) * static_cast<size_t>(slots > 0 ? slots : 1)));
  if (active == nullptr) return -1;
  std::memset(active, 0, sizeof(int32_t) * static_cast<size_t>(slots > 0 ? slots : 1));
  bool any = false;
  for (int32_t i = 0; lv->lpTable != nullptr && i < lv->definedEntries; ++i) {
    const LvmLPEntry& entry = lv->lpTable[i];
    if ((entry.status & LVM_LP_ALLOCATED) == 0) continue;
    // Set before the copy set is looked up, so the heading still appears when an allocated
    // partition names a copy set that no longer exists.
    any = true;
    LvmCopyEntry* copy = CopyAt(entry.copyIndex);
    if (copy == nullptr) continue;
    // A mirrored partition occupies space on every disk of its copy set and is counted once on
    // each. With disks 0, 2 and -1, active[0] and active[2] go up by one and the unused place is
    // passed over.
    for (int16_t disk : copy->disks)
      if (disk >= 0 && disk < slots) ++active[disk];
  }
  // A volume without allocated partitions prints nothing and still returns 0.
  if (any) {
    outPrintf(out, "%s Volume Usage:~", LvmGetLVName(lvId));
    outPrintf(out,
              "                               Capacity     Active  Free            ~"
              "Volume Name                 Meg.    Part.   Part.   Part.   %% Used  ~"
              "--------------------------  ------  ------  ------  ------  ------  ~");
    for (int i = 0; i < slots; ++i) {
      LvmDiskDesc* disk = table->disks[i];
      // The table cannot be null inside this loop, because slots is 0 in that case.
      if (disk == nullptr || disk->lvId != lvId) continue;
      long partitions = disk->partitions;
      long used = active[i];
      // A disk of 250 partitions with 50 in use shows a capacity of 1000.0 Meg., 200 free and 20.0
      // % used. A disk with no partitions shows 0.0 instead of dividing by zero.
      double percent = partitions > 0 ? static_cast<double>(used) / static_cast<double>(partitions) * 100.0 : 0.0;
      outPrintf(out, "%-26s  %6.1f  %6ld  %6ld  %6ld  %5.1f%%~", disk->name, static_cast<double>(partitions) * 4.0,
                partitions, used, partitions - used, percent);
    }
  }
  PK_FREE(active);
  return 0;
}

const char* CopyStateName(uint8_t state) {
  switch (state) {
    case LVM_COPY_SYNCD:
      return "Sync";
    case LVM_COPY_STALE:
      return "Stal";
    case LVM_COPY_OFFLINE:
      return "Offl";
    default:
      return "(?" "?)";
  }
}

// Empty slots get a row of dashes instead of being left out, so the first column runs through all
// slot numbers. Without a table only the heading is printed.
void ShowDiskTable(OutputStream* out) {
  outPrintf(out,
            "Disk Table Entries:~~Disk  CT   LV Sect  Blk Capacity  Nmbr Rsdl Copy Stat Err Disk~ Num Num Name Size "
            "Size (blocks)   LPs Blks Stat Flag Cnt Name~---- --- ---- ---- ---- -------- ----- ---- ---- ---- --- "
            "--------------------~");
  LvmDiskTable* table = LVMV->diskTable;
  for (int i = 0; table != nullptr && i < table->slots; ++i) {
    LvmDiskDesc* d = table->disks[i];
    if (d == nullptr) {
      outPrintf(out, "%4d   -    -    -    -        -     -    -    -    -   - -~", i);
      continue;
    }
    outPrintf(out, "%4d %3d %4s %4d %4d %8d %5d %4d %4s %#4X %3d %s~", d->diskIndex, d->copyIndex,
              LvmGetLVName(d->lvId), d->sectorSize, d->blockSize, d->capacity, d->partitions, d->residual,
              CopyStateName(d->copyState), static_cast<unsigned>(d->serverFlags), d->readErrors, d->name);
  }
}

void ShowCopyTable(OutputStream* out) {
  outPrintf(out,
            "Copy Table Status:~~ CT   LV Mirror Stat Disk~Num Name  Count Flag Names~--- ---- ------ ---- "
            "---------------------------------------------------------~");
  LvmCopyTable* table = LVMV->copyTable;
  for (int i = 0; table != nullptr && i < table->slots; ++i) {
    LvmCopyEntry* c = table->copies[i];
    if (c == nullptr) {
      outPrintf(out, "%3d    -      -    - -~", i);
      continue;
    }
    outPrintf(out, "%3d %4s %6d %#4X ", c->index, LvmGetLVName(c->lvId), c->mirrorCount,
              static_cast<unsigned>(c->opStatus));
    // Goes through every mirror place of the entry, not just mirrorCount of them. Unused places
    // and slots without a disk print as <null>, so a mismatch between the count and the disks can
    // be seen.
    for (int16_t slot : c->disks) {
      LvmDiskDesc* disk = DiskAt(slot);
      if (slot < 0 || disk == nullptr)
        outPrintf(out, "<null> ");
      else
        outPrintf(out, "%s(%d) ", disk->name, slot);
    }
    outPrintf(out, "~");
  }
}

// Compares the whole status value, not single bits, so two operations flagged at once would show
// as unknown.
const char* LVStatusName(uint8_t status) {
  switch (status) {
    case 0:
      return "OK";
    case LVM_DELMOVE_IN_PROGRESS:
      return "Delete/Move in progress";
    case LVM_REDUCE_IN_PROGRESS:
      return "Reduce in progress";
    case LVM_EXTEND_IN_PROGRESS:
      return "Extend in progress";
    default:
      return "Unknown status";
  }
}

// Allocated and moving can be set together, so that combination has a case of its own; any further
// bit makes the value unknown.
const char* LPStatusName(uint8_t status) {
  switch (status) {
    case 0:
      return "Unallocated";
    case LVM_LP_MOVE_INPROG:
      return "Move in progress";
    case LVM_LP_ALLOCATED:
      return "Allocated";
    case LVM_LP_ALLOCATED | LVM_LP_MOVE_INPROG:
      return "Allocated, Move in progress";
    default:
      return "Unknown status";
  }
}

// The partition table of one logical volume: 0, or -1 for a bad id.
int ShowLPTable(OutputStream* out, int lvId) {
  LvmLVDesc* lv = LvOf(lvId);
  if (lv == nullptr) {
    outPrintf(out, kBadLvId, lvId);
    return -1;
  }
  // A volume that is not defined yet is no error: it returns 0 without even a heading.
  if (lv->lpTable == nullptr || lv->definedEntries <= 0) return 0;
  outPrintf(out, "++++++++ %s Logical Partition Information ++++++++~~", LvmGetLVName(lvId));
  outPrintf(out, "  LV Status: %s~~", LVStatusName(lv->opStatus));
  outPrintf(out, "  Usage:~~");
  outPrintf(out, "   LP     CT     PP~  Num    Num    Num  Status~-----  -----  -----  ------------------~");
  // Unallocated entries are listed too, which keeps the first column equal to the logical
  // partition number.
  for (int32_t i = 0; i < lv->definedEntries; ++i) {
    const LvmLPEntry& e = lv->lpTable[i];
    outPrintf(out, "%5ld  %5ld  %5ld  %s~", static_cast<long>(i), static_cast<long>(e.copyIndex),
              static_cast<long>(e.physPartition), LPStatusName(e.status));
  }
  outPrintf(out, "~");
  return 0;
}

void ShowCkptRec(OutputStream* out) {
  // Starts zeroed, so that without a restart page the display shows zeros instead of indeterminate
  // values.
  LvmCkptRecord record{};
  if (LVMV->restartPage != nullptr) LvmDecodeCkptRecord(LVMV->restartPage, &record);
  // The largest 64-bit number has 20 digits, so it fits with its terminator.
  char number[32];
  std::snprintf(number, sizeof(number), "%llu", static_cast<unsigned long long>(record.ckptNum));
  outPrintf(out, "~LVM checkpoint record contents:~~");
  outPrintf(out, "LVM version Id:             %d~", static_cast<int>(record.version));
  outPrintf(out, "Current checkpoint number:  %s~", number);
  outPrintf(out, "Last write sequence number: %d~", static_cast<int>(record.writeSeq));
  outPrintf(out, "~");
}

void ShowPartitionTables(OutputStream* out) {
  ShowLPTable(out, LVM_DB);
  ShowLPTable(out, LVM_LOG);
  ShowLPTable(out, LVM_LOG2);
}

// The result of each ShowVol call is ignored, so a volume that cannot be shown does not keep the
// others from printing.
void ShowVolumes(OutputStream* out) {
  outPrintf(out, "~");
  ShowVol(out, LVM_DB);
  outPrintf(out, "~");
  ShowVol(out, LVM_LOG);
  outPrintf(out, "~");
  ShowVol(out, LVM_LOG2);
}

// Mean service time per unit: samples x mean / units, 0 without units.
double ServiceTime(const Statistic& sample, uint64_t units) {
  if (units == 0) return 0.0;
  // Ten batches with a mean of 6.4 ms that moved 640 pages together give 64 / 640 = 0.1 ms per
  // page.
  return static_cast<double>(sample.count) * sample.mean / static_cast<double>(units);
}

// Combines two sources: the batch figures come from the volume's own statistics, the per-disk
// figures from LVMV->diskStats, which is indexed by disk slot. The caller must pass a non-null lv.
void ShowLVIOStats(OutputStream* out, int lvId, const LvmLVDesc* lv) {
  const LvmLVStats& s = lv->stats;
  outPrintf(out, "~LVM I/O statistics for the %s Logical Volume:~~", LvmGetLVName(lvId));
  outPrintf(out, "  Batch I/O statistics:~");
  if (s.batchReadTime.count > 0) {
    outPrintf(out, "    Batch read time (ms):~    ");
    PrintStats(out, &s.batchReadTime);
    outPrintf(out, "~    Read batch size (pages):~    ");
    PrintStats(out, &s.readBatchSize);
    outPrintf(out, "~    Total page reads=%ld, Read service time=%3.2f ms/Page~", static_cast<long>(s.pagesRead),
              ServiceTime(s.batchReadTime, s.pagesRead));
  }
  if (s.batchWriteTime.count > 0) {
    outPrintf(out, "    Batch write time (ms):~    ");
    PrintStats(out, &s.batchWriteTime);
    outPrintf(out, "~    Write batch size (pages):~    ");
    PrintStats(out, &s.writeBatchSize);
    outPrintf(out, "~    Total page writes=%ld, Write service time=%3.2f ms/Page~", static_cast<long>(s.pagesWritten),
              ServiceTime(s.batchWriteTime, s.pagesWritten));
  }
  outPrintf(out, "~  I/O performance by volume:~");
  for (int i = 0; i < LVM_STAT_SLOTS; ++i) {
    const LvmDiskStats& d = LVMV->diskStats[i];
    if (d.readTime.count == 0 && d.writeTime.count == 0) continue;
    LvmDiskDesc* disk = DiskAt(i);
    // A slot's figures are attributed to the disk that occupies it now. Figures of a slot that has
    // become empty are not shown, and DiskAt also covers statistic slots beyond the end of the
    // disk table.
    if (disk == nullptr || disk->lvId != lvId) continue;
    if (d.readTime.count > 0) {
      outPrintf(out, "    Disk '%s' read operations (ms):~    ", disk->name);
      PrintStats(out, &d.readTime);
      outPrintf(out, ", OPs=%ld", static_cast<long>(d.readCount));
      outPrintf(out, "~      Read service time=%3.2f ms/Op~", ServiceTime(d.readTime, d.readCount));
    }
    if (d.writeTime.count > 0) {
      outPrintf(out, "    Disk '%s' write operations (ms):~    ", disk->name);
      PrintStats(out, &d.writeTime);
      outPrintf(out, ", OPs=%ld", static_cast<long>(d.writeCount));
      outPrintf(out, "~      Write service time=%3.2f ms/Op~", ServiceTime(d.writeTime, d.writeCount));
    }
  }
}

}  // namespace

// One guard covers all the sections, so the mutex is not given up here between one table and the
// next. ShowPageShadow is called with the mutex held as well.
void lvmShowLvm(OutputStream* out) {
  ShowLock lock;
  if (!lock.held()) return;
  outPrintf(out, "~");
  ShowFixedAreaUsage(out);
  ShowVolumes(out);
  outPrintf(out, "~");
  ShowDiskTable(out);
  outPrintf(out, "~");
  ShowCopyTable(out);
  outPrintf(out, "~");
  ShowPartitionTables(out);
  outPrintf(out, "~");
  ShowCkptRec(out);
  lvm::ShowPageShadow(out);
}

void lvmShowFixedArea(OutputStream* out) {
  ShowLock lock;
  if (!lock.held()) return;
  ShowFixedAreaUsage(out);
  outPrintf(out, "~");
}

void lvmShowVols(OutputStream* out) {
  ShowLock lock;
  if (lock.held()) ShowVolumes(out);
}

void lvmShowDisk(OutputStream* out) {
  ShowLock lock;
  if (!lock.held()) return;
  ShowDiskTable(out);
  outPrintf(out, "~");
}

void lvmShowCopy(OutputStream* out) {
  ShowLock lock;
  if (!lock.held()) return;
  outPrintf(out, "~");
  ShowCopyTable(out);
}

void lvmShowLP(OutputStream* out) {
  ShowLock lock;
  if (!lock.held()) return;
  outPrintf(out, "~");
  ShowPartitionTables(out);
}

void lvmShowCkpt(OutputStream* out) {
  ShowLock lock;
  if (!lock.held()) return;
  outPrintf(out, "~");
  ShowCkptRec(out);
}

void lvmShowIOStats(OutputStream* out) {
  ShowLock lock;
  if (!lock.held()) return;
  for (int lvId = LVM_DB; lvId <= LVM_LOG2; ++lvId) {
    const LvmLVDesc* lv = LvOf(lvId);
    if (lv == nullptr) continue;
    // Only batch counts decide here: a volume without timed batches is skipped together with the
    // figures of its disks.
    if (lv->stats.batchReadTime.count == 0 && lv->stats.batchWriteTime.count == 0) continue;
    ShowLVIOStats(out, lvId, lv);
  }
}

// Prints nothing and ignores the stream; the counters are reset under the same mutex that the
// displays hold while reading them.
void lvmShowReset(OutputStream*) {
  ShowLock lock;
  if (lock.held()) LvmResetIOStats();
}

// Returns 0, or 4 when memory runs out or the read fails. A caller that passes a buffer keeps
// ownership and finds the page in it afterwards. With a null buffer and display 0 the call merely
// tests whether the page can be read.
int lvmOfflineReadPage(int lvId, uint32_t page, void* buffer, int display) {
  // Stays null when the caller supplied the buffer; each exit frees through this pointer, so the
  // caller's memory is left alone.
  void* allocated = nullptr;
  if (buffer == nullptr) {
    allocated = PK_ALLOC(LVM_PAGE_SIZE);
    if (allocated == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "Read Buffer", LVM_PAGE_SIZE);
      return 4;
    }
    buffer = allocated;
  }
  LvmBatchEntry entry{};
  entry.page = page;
  entry.buffer = buffer;
  int rc = lvmBatchReadPages(lvId, &entry, 1, 1);
  if (rc != LVM_OK) {
    outPrintf(nullptr, "Error %d reading page %d.~", rc, static_cast<int>(page));
    if (allocated != nullptr) PK_FREE(allocated);
    return 4;
  }
  if (display) {
    // Both log volumes are labelled LOG in this heading.
    outPrintf(nullptr, "Displaying Page %d for %s.\n", static_cast<int>(page), lvId == LVM_DB ? "DB" : "LOG");
    DumpStr(nullptr, static_cast<const unsigned char*>(buffer), LVM_PAGE_SIZE);
  }
  if (allocated != nullptr) PK_FREE(allocated);
  return 0;
}

// Works in two modes: with a null lsnText it lists each page that carries an LSN, otherwise it
// names only the pages whose LSN matches. A search without a match still returns 0; 4 means that
// the scan could not start or was cut short by an error.
int lvmMapLsn(const char* lsnText) {
  auto* page = static_cast<unsigned char*>(PK_ALLOC(LVM_PAGE_SIZE));
  if (page == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "PageBuffer", LVM_PAGE_SIZE);
    return 4;
  }
  // The database's assigned pages: its allocated partitions times 1024.
  int32_t assigned = LVMV == nullptr ? -1 : lvmQueryAssigned(LVM_DB);
  // A missing volume manager was mapped to -1 above, so it takes the same exit as a failed query.
  // With 3 allocated partitions the scan covers pages 0 to 3071.
  if (assigned < 0) {
    outPrintf(nullptr, "Error getting db usage statistics.~");
    PK_FREE(page);
    return 4;
  }
  if (lsnText == nullptr) outPrintf(nullptr, "Pages with lsn 0.0.0 will not be displayed.~");
  int result = 0;
  for (int32_t p = 0; p < assigned; ++p) {
    if (lvmOfflineReadPage(LVM_DB, static_cast<uint32_t>(p), page, 0) != 0) {
      outPrintf(nullptr, "Error reading database page %d.\n", static_cast<int>(p));
      result = 4;
      break;
    }
    // The page LSN is the first 8 bytes of the page.
    uint64_t pageLsn = lvm::Get64(page);
    char text[64];
    // Emptied first, so that a conversion that returns normally but writes nothing is also caught
    // by the test below.
    text[0] = '\0';
    if (logPrtLsn(MakeLsn(pageLsn), text) == nullptr || text[0] == '\0') {
      outPrintf(nullptr, "Error converting lsn to printable form~");
      result = 4;
      break;
    }
    // A page never written since the format (whatever the print mode).
    if (pageLsn == 0 || std::strcmp(text, "0.0.0") == 0) continue;
    // Matching is done on text, so lsnText has to be spelled just as logPrtLsn prints it. Pages
    // with a zero LSN have been skipped by now, so a search for 0.0.0 finds nothing.
    if (lsnText == nullptr)
      outPrintf(nullptr, "DB Page %d last updated with LSN %s.~", static_cast<int>(p), text);
    else if (std::strcmp(text, lsnText) == 0)
      outPrintf(nullptr, "Search LSN %s found on page %d.\n", lsnText, static_cast<int>(p));
  }
  PK_FREE(page);
  return result;
}
