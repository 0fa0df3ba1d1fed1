// Start-up, install and halt of the logical volume manager, and the queries
// other components make about the logical volumes. Works with
// database/lvm_tables.cpp (tables), lvm_ondisk.cpp (fixed-area layouts),
// lvm_checkpoint.cpp (checkpoints and the volume list file) and
// lvm_disk_server.cpp (disk servers). See database/README.md ("Start-up,
// install and halt").
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "database/bd.h"
#include "database/lvm.h"
#include "database/lvm_disk.h"
#include "database/lvm_io.h"
#include "database/lvm_int.h"
#include "database/lvm_io_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"

namespace {

// Status of a volume copy while the volume manager starts; it only moves
// downwards.
enum DiskStatus { kUnreadable = 0, kInvalid = 1, kUsable = 2 };

// One volume name known to the start. The status begins as kUsable so that a name just added gets
// tried, while ckptNum and writeSeq stay 0 until the volume's checkpoint record has been decoded.
// An entry with writeSeq 0 cannot be chosen as the source of the tables.
struct DiskInfoEntry {
  std::string name;
  uint64_t ckptNum = 0;
  uint32_t writeSeq = 0;
  int status = kUsable;
};
using DiskInfo = std::vector<DiskInfoEntry>;

// ScanDiskTable's answer for a volume whose own tables name other volumes.
constexpr int kForeignVolume = -29059;

// Rows a disk table read from a volume may hold at most.
constexpr int kMaxDiskRows = LVM_COPY_TABLE_LIMIT * LVM_MAX_COPIES;

// The largest 64-bit value has 20 digits, so 24 bytes hold it with its terminator.
std::string Number64(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(v));
  return text;
}

// Linear search by exact name. The pointer leads into the vector, so it holds until the list is
// cleared or has to reallocate.
DiskInfoEntry* FindInfo(DiskInfo* list, const char* name) {
  for (DiskInfoEntry& e : *list)
    if (e.name == name) return &e;
  return nullptr;
}

// A name already listed is ignored, and so is any name once the list holds LVM_VOLUME_LIST_MAX
// entries. lvmInit reserves that many, so the push_back here does not reallocate while the first
// pass holds a reference into the list. A name dropped at the limit has no entry later, and
// CreateDiskEntry then leaves that volume OFFLINE.
void AddInfo(DiskInfo* list, const std::string& name) {
  if (FindInfo(list, name.c_str()) != nullptr) return;
  if (static_cast<int>(list->size()) >= LVM_VOLUME_LIST_MAX) return;
  list->push_back(DiskInfoEntry{name});
  TRACE(TR_LVM, "ScanDiskTable found new disk %s not previously in the disk name list.\n", name.c_str());
}

// The thread that writes and forces the new volume list file beside the
// old one during the start-up's checkpoint.
int WriteVolumeListBeside(void* argument) {
  lvm::WriteDefFileBeside(static_cast<lvm::DefFileWrite*>(argument));
  return 0;
}

// Reads the volume list file: 0, 3 when it cannot be read.
int ReadDefFile(const char* fileName, DiskInfo* list, char token[LVM_SHADOW_TOKEN_LENGTH + 1]) {
  if (fileName == nullptr || fileName[0] == '\0') {
    OUT_DIAG("No file name specified for disk definitions.~");
    return LVM_READ_FAILED;
  }
  // Only a regular file is read, and only up to a bound.
  std::string text;
  int rc = psReadRegularFile(fileName, LVM_VOLUME_LIST_MAX_BYTES, &text);
  if (rc != PS_FILE_OK) {
    // errno is saved first because the trace call below may change it before strerror uses it.
    int error = errno;
    TRACE(TR_LVM, "Error opening disk definition file %s for reading.~", fileName);
    if (rc == PS_FILE_NOT_REGULAR || rc == PS_FILE_LINK) outMsgf(7834, fileName);
    else if (rc == PS_FILE_TOO_LARGE) outMsgf(7835, fileName, static_cast<int>(LVM_VOLUME_LIST_MAX_BYTES));
    else std::fprintf(stderr, "Explanation (open error): %s\n", std::strerror(error));
    return LVM_READ_FAILED;
  }
  std::vector<std::string> names;
  lvm::ParseVolumeList(text, &names, token);
  // The names join in file order, each with status kUsable and zero counters. lvmInit takes the
  // list's size right after this as the border between names from the file and names found in disk
  // tables.
  for (const std::string& name : names) list->push_back(DiskInfoEntry{name});
  return LVM_OK;
}

// Reads `count` fixed-area pages from `first` on in the caller's thread,
// each checked for its page address and torn-write stamp: 0, 3 unreadable,
// 4 invalid.
int ReadFixedPages(const char* name, int first, int count, unsigned char* pages) {
  int32_t capacity = 0, blockSize = 0, sectorSize = 0, handle = -1;
  if (bdOpen(name, 0, 0, nullptr, nullptr, &capacity, &blockSize, &sectorSize, &handle) != 0) {
    TRACE(TR_LVM, "Unable to open disk %s\n", name);
    return LVM_READ_FAILED;
  }
  // The sector size must divide the page, because the number of sectors per page is handed to
  // LvmRestoreUserBits further down. Pages count from 0, so reading page 1 alone needs a capacity
  // of at least 2. Whatever fails here is reported as unreadable, not as invalid, and that
  // difference matters to CreateDiskEntry.
  if (blockSize != LVM_PAGE_SIZE || sectorSize <= 0 || sectorSize > LVM_PAGE_SIZE || LVM_PAGE_SIZE % sectorSize != 0 ||
      capacity < first + count) {
    TRACE(TR_LVM, "Unable to read LVM Restart Area from '%s' page number (%d).\n", name, first);
    bdClose(handle);
    return LVM_READ_FAILED;
  }
  for (int i = 0; i < count; ++i) {
    if (bdRead(handle, first + i, pages + static_cast<size_t>(i) * LVM_PAGE_SIZE) != 0) {
      TRACE(TR_LVM, "Unable to read LVM fixed area from '%s' page number (%d).\n", name, first + i);
      bdClose(handle);
      return LVM_READ_FAILED;
    }
  }
  // The checks below work on the buffer alone, so the volume is closed first and their early
  // returns have no handle to release.
  bdClose(handle);
  for (int i = 0; i < count; ++i) {
    unsigned char* page = pages + static_cast<size_t>(i) * LVM_PAGE_SIZE;
    // A page that carries another page's address is turned down before its torn-write stamp is
    // examined. Both failures give LVM_INVALID_DATA: the volume could be read, but its content
    // does not count.
    uint32_t actual = LvmGetPageAddr(page);
    if (actual != static_cast<uint32_t>(first + i)) {
      TRACE(TR_LVM, "Page address mismatch detected on volume %s, physical page %ld; actual: %ld.\n", name,
            static_cast<long>(first + i), static_cast<long>(actual));
      return LVM_INVALID_DATA;
    }
    if (LvmRestoreUserBits(page, sectorSize, LVM_PAGE_SIZE / sectorSize) != 0) {
      TRACE(TR_LVM, "Partial write detected on volume %s, physical page %ld.\n", name, static_cast<long>(first + i));
      return LVM_INVALID_DATA;
    }
  }
  return LVM_OK;
}

// The pages of a volume's fixed area that the start reads (the restart
// area, the disk table, and the chosen volume's copy table and the first
// pages of its partition tables) lie in pages 1 to 47.
constexpr int kStartPagesFrom = LVM_RESTART_PAGE;
// The end is exclusive: page 47 is the last one announced, and a volume needs at least 48 pages to
// get the advice.
constexpr int kStartPagesTo = 48;

// Advises the system that the start will read the fixed-area pages of
// `name` that it reads: asked of every volume listed before the first one
// is read, the reads of all volumes go to the disk together instead of one
// wait after another. Advice only: every read and check that follows is
// the same.
void AnnounceStartPages(const char* name) {
  int32_t capacity = 0, blockSize = 0, sectorSize = 0, handle = -1;
  // A failed open is passed over in silence, since ReadRestartArea opens the same volume again and
  // reports the failure there.
  if (bdOpen(name, 0, 0, nullptr, nullptr, &capacity, &blockSize, &sectorSize, &handle) != 0) return;
  if (blockSize == LVM_PAGE_SIZE && capacity >= kStartPagesTo) {
    bdBatchEntry entries[kStartPagesTo - kStartPagesFrom];
    // No entry has a buffer, because the call transfers nothing to this program.
    for (int i = 0; i < kStartPagesTo - kStartPagesFrom; ++i) entries[i] = {kStartPagesFrom + i, nullptr, 0, -1};
    bdWillNeed(handle, entries, kStartPagesTo - kStartPagesFrom);
  }
  bdClose(handle);
}

// Reads into a buffer of its own and copies it out after both page checks have passed, so a failed
// read leaves the caller's page as it was. That matters to BuildFromDisk, which passes
// LVMV->restartPage. Besides 0, 3 and 4 the result can be LVM_NO_MEMORY.
int ReadRestartArea(const char* name, unsigned char* page) {
  unsigned char* buffer = static_cast<unsigned char*>(pkAllocPage());
  if (buffer == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "disk batch I/O buffer", LVM_PAGE_SIZE);
    return LVM_NO_MEMORY;
  }
  int rc = ReadFixedPages(name, LVM_RESTART_PAGE, 1, buffer);
  if (rc == LVM_OK) std::memcpy(page, buffer, LVM_PAGE_SIZE);
  pkFreePage(buffer);
  return rc;
}

// Reads the 14 disk table pages of a volume and parses them into `rows`.
int ReadDiskTablePages(const char* name, std::vector<unsigned char>* pages, std::vector<LvmDiskTableRow>* rows,
                       int* slots) {
  pages->assign(static_cast<size_t>(LVM_DISK_TABLE_PAGES) * LVM_PAGE_SIZE, 0);
  int rc = ReadFixedPages(name, LVM_DISK_TABLE_PAGE, LVM_DISK_TABLE_PAGES, pages->data());
  if (rc != LVM_OK) return rc;
  // The parser writes into rows that exist already, so the vector is made as large as a table may
  // be and cut back to the parsed count afterwards.
  rows->assign(kMaxDiskRows, LvmDiskTableRow{});
  int entries = 0;
  rc = LvmParseDiskTablePages(pages->data(), LVM_DISK_TABLE_PAGES, slots, &entries, rows->data(), kMaxDiskRows);
  // Every parser failure becomes LVM_INVALID_DATA, which the start answers by going on with
  // another volume.
  if (rc != LVM_OK) return LVM_INVALID_DATA;
  rows->resize(static_cast<size_t>(entries));
  return LVM_OK;
}

// Whether the disk table `rows` read from the volume `name` names that
// volume: under the same name, or under a name of the same file. A volume
// copied from another directory (cp -a, a copied disk) carries the tables
// of the database it was copied from, whose names are the other volumes'.
bool TableNamesVolume(const char* name, const std::vector<LvmDiskTableRow>& rows) {
  // The names are compared first. After that, device and inode number decide, so a link or a
  // differently written path to the same file still matches. If the volume's own stat fails, the
  // name comparison alone counts.
  struct stat own {};
  bool haveOwn = stat(name, &own) == 0;
  for (const LvmDiskTableRow& row : rows) {
    std::string rowName(row.name, static_cast<size_t>(row.nameLength));
    if (rowName == name) return true;
    struct stat other {};
    if (haveOwn && stat(rowName.c_str(), &other) == 0 && other.st_dev == own.st_dev && other.st_ino == own.st_ino)
      return true;
  }
  return false;
}

// Reads the disk table of `name` and adds the names it holds to the list.
// A volume that the volume list file names but whose own table does not
// name it is another database's volume: its names are not followed (they
// are that database's volumes, which this server never writes), message
// 29059 names it, and LVM_FOREIGN is returned.
int ScanDiskTable(const char* name, bool listed, DiskInfo* list) {
  std::vector<unsigned char> pages;
  std::vector<LvmDiskTableRow> rows;
  int slots = 0;
  int rc = ReadDiskTablePages(name, &pages, &rows, &slots);
  if (rc != LVM_OK) return rc;
  // The test is made for names from the volume list file; a name found in another volume's table
  // skips it. A table without rows passes too, as it names no other volumes and adds nothing to
  // the list.
  if (listed && !rows.empty() && !TableNamesVolume(name, rows)) {
    outMsgf(29059, name, LVM_VOLUME_LIST_FILE, std::string(rows[0].name, static_cast<size_t>(rows[0].nameLength)).c_str());
    return kForeignVolume;
  }
  // The list grows here while lvmInit is still looping over it, and that is how volumes missing
  // from the list file get their turn in the same pass.
  for (const LvmDiskTableRow& row : rows) AddInfo(list, std::string(row.name, static_cast<size_t>(row.nameLength)));
  return LVM_OK;
}

// Checks a fixed-area page read from `disk` at `physPage` for its page
// address and torn-write stamp: 0 or 4.
int CheckPhysPage(LvmDiskDesc* disk, uint32_t physPage, unsigned char* page) {
  // The same two checks as in ReadFixedPages, with the sector sizes taken from the disk descriptor
  // instead of from a fresh open.
  uint32_t actual = LvmGetPageAddr(page);
  if (actual != physPage) {
    TRACE(TR_LVM, "Page address mismatch detected on volume %s, physical page %ld; actual: %ld.\n", disk->name,
          static_cast<long>(physPage), static_cast<long>(actual));
    return LVM_INVALID_DATA;
  }
  if (LvmRestoreUserBits(page, disk->sectorSize, disk->sectorsPerPage) != 0) {
    TRACE(TR_LVM, "Partial write detected on volume %s, physical page %ld.\n", disk->name,
          static_cast<long>(physPage));
    return LVM_INVALID_DATA;
  }
  return LVM_OK;
}

// Reads pages first .. first+count-1 of the copy into `pages` from its page
// `at` on (grown as needed), up to a batch in one request, each checked for
// its page address and torn-write stamp: 0, 3 or 4. LVMV mutex held. One
// request a batch rather than a page, each run in this thread
// (lvm::RunOnCopy): a hand-over to the disk server's thread and back costs
// a loaded machine more than the read of a cached page.
int ReadPhysPages(LvmDiskDesc* disk, int first, int count, std::vector<unsigned char>* pages, const char* what,
                  int at = 0) {
  // The vector grows before any address inside it is taken, as growing may move it. Pages already
  // read keep their content, which lets callers read page one, work out the count and then append
  // the rest with `at` set to 1.
  if (pages->size() < static_cast<size_t>(at + count) * LVM_PAGE_SIZE)
    pages->resize(static_cast<size_t>(at + count) * LVM_PAGE_SIZE, 0);
  for (int done = 0; done < count;) {
    const int n = count - done < LVM_MAX_BATCH ? count - done : LVM_MAX_BATCH;
    LvmBatchEntry entries[LVM_MAX_BATCH];
    uint32_t physPages[LVM_MAX_BATCH];
    for (int i = 0; i < n; ++i) {
      entries[i] = LvmBatchEntry{};
      physPages[i] = static_cast<uint32_t>(first + done + i);
      entries[i].page = physPages[i];
      entries[i].buffer = pages->data() + static_cast<size_t>(at + done + i) * LVM_PAGE_SIZE;
    }
    // The result starts as a failure, so a disk that is not open falls through to LVM_READ_FAILED
    // without a request being made.
    int result = -1;
    if (disk->serverFlags & LVM_SERVER_DISK_OPEN) {
      // The disk latch covers the descriptor's single request block from the reset of its count to
      // the end of the read. Without the reset, orders of an earlier request could be run again
      // with this batch.
      AcquireXLatch(&disk->diskLatch, &LVMV->mutex);
      disk->request.count = 0;
      lvm::AppendOrders(disk, disk, entries, n, physPages, nullptr);
      result = lvm::RunOnCopy(disk, LVM_DISK_READ);
      ReleaseXLatch(&disk->diskLatch);
    }
    int rc = result != 0 ? LVM_READ_FAILED : LVM_OK;
    int i = 0;
    for (; i < n && rc == LVM_OK; ++i)
      rc = CheckPhysPage(disk, physPages[i], static_cast<unsigned char*>(entries[i].buffer));
    if (rc != LVM_OK) {
      // A failed request is reported with the first page of its batch. After a failed check, i has
      // already moved one past the bad page: if the third page of the first batch is bad, i is 3
      // and the trace shows first + 2.
      TRACE(TR_LVM, "Error during read of %s from '%s' page number (%d).\n", what, disk->name,
            rc == LVM_READ_FAILED ? first + done : first + done + i - 1);
      return rc;
    }
    done += n;
  }
  return LVM_OK;
}

// Frees the tables built so far, stopping their disk servers, and leaves
// empty ones in their place. LVMV mutex held.
void DestroyTables() {
  // Called between two attempts to build the tables and from the fail paths of lvmInit and
  // lvmInstall. Those can be reached before the tables exist, hence the null tests. The loops run
  // over slots rather than entry counts, so a half-built table, whose count is not set yet, is
  // emptied as well.
  if (LVMV->diskTable != nullptr) {
    for (int i = 0; i < LVMV->diskTable->slots; ++i)
      if (LVMV->diskTable->disks[i] != nullptr) LvmDelDiskDesc(LVMV->diskTable->disks[i]);
  }
  if (LVMV->copyTable != nullptr) {
    for (int i = 0; i < LVMV->copyTable->slots; ++i) {
      LvmCopyEntry* copy = LVMV->copyTable->copies[i];
      if (copy == nullptr) continue;
      DestroyLatch(&copy->latch);
      PK_FREE(copy);
      LVMV->copyTable->copies[i] = nullptr;
    }
    LVMV->copyTable->entries = 0;
  }
  // The logical volume descriptors stay, and with them their openMode, which the next attempt
  // reads again. The counts drop to 0 along with the table, so that no loop bounded by them
  // touches a missing table.
  for (LvmLVDesc* lv : LVMV->lv) {
    if (lv == nullptr) continue;
    if (lv->lpTable != nullptr) PK_FREE(lv->lpTable);
    lv->lpTable = nullptr;
    lv->definedEntries = 0;
    lv->allocatedEntries = 0;
  }
}

// Turns one disk table row into a descriptor and, where the volume can be used, starts its disk
// server. LVM_OK does not mean the volume is online: one that is OFFLINE, unusable or not
// available keeps its entry without an open disk. LVM_INVALID_DATA rejects the whole table and
// sends the start to another volume.
int CreateDiskEntry(const DiskInfo& list, const LvmDiskTableRow& row, const std::string& name) {
  LvmDiskTable* table = LVMV->diskTable;
  // The cast turns a negative index into a large one, -1 into 65535, so the single test against
  // the slot count covers both ends of the range.
  uint16_t index = static_cast<uint16_t>(row.diskIndex);
  if (index >= table->slots) {
    OUT_DIAG("Error: Entry index (%d) exceeds Disk Table capacity (%d).~", static_cast<int>(index),
             static_cast<int>(table->slots));
    return LVM_INVALID_DATA;
  }
  if (table->disks[index] != nullptr) {
    OUT_DIAG("Error: Disk Table entry (%d) already exists.~", static_cast<int>(index));
    return LVM_INVALID_DATA;
  }
  if (row.copyState != LVM_COPY_SYNCD && row.copyState != LVM_COPY_STALE && row.copyState != LVM_COPY_OFFLINE) {
    OUT_DIAG("Unknown copy state for disk %s.~", name.c_str());
    return LVM_INVALID_DATA;
  }
  // This also guards the division for sectorsPerPage below against zero and against a remainder.
  if (row.sectorSize <= 0 || row.sectorSize > LVM_PAGE_SIZE || LVM_PAGE_SIZE % row.sectorSize != 0) {
    OUT_DIAG("Unknown sector size %d for disk %s.~", static_cast<int>(row.sectorSize), name.c_str());
    return LVM_INVALID_DATA;
  }
  LvmDiskDesc* disk = LvmAllocDiskDesc(name.c_str());
  if (disk == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "disk descriptor", static_cast<int>(sizeof(LvmDiskDesc)));
    return LVM_NO_MEMORY;
  }
  // The row's capacity may be negative; its magnitude is what the descriptor gets and what the
  // opened volume is compared with further down.
  int32_t capacity = row.capacity < 0 ? -row.capacity : row.capacity;
  disk->capacity = capacity;
  disk->partitions = row.partitions;
  disk->sectorSize = row.sectorSize;
  disk->blockSize = LVM_PAGE_SIZE;
  disk->blocksPerPage = 1;
  disk->sectorsPerPage = static_cast<int16_t>(LVM_PAGE_SIZE / row.sectorSize);
  disk->diskIndex = static_cast<int16_t>(index);
  disk->copyIndex = row.copyIndex;
  disk->residual = row.residual;
  disk->lvId = row.lvId;
  disk->copyState = row.copyState;
  // From here on the table holds the descriptor, so DestroyTables finds it if a later row or a
  // later table fails.
  table->disks[index] = disk;
  // FORMAT mode belongs to the logical volume, not to the disk, so one start can treat database
  // and log volumes differently. The mode was set by LvmLPTblInit before any table was read.
  LvmLVDesc* lv = LvmGetLVPtr(row.lvId);
  bool formatMode = lv != nullptr && lv->openMode == LVM_OPEN_FORMAT;
  if (formatMode) {
    if (disk->copyState == LVM_COPY_STALE) {
      TRACE(TR_LVM, "Attempting to bring STALE Disk %s  online in FORMAT mode.\n", disk->name);
    } else if (disk->copyState == LVM_COPY_OFFLINE) {
      TRACE(TR_LVM, "Attempting to bring OFFLINE Disk %s  online (STALE) in FORMAT mode.\n", disk->name);
      // STALE instead of OFFLINE carries the disk past the return below, so that its server is
      // started.
      disk->copyState = LVM_COPY_STALE;
    }
  }
  // An OFFLINE volume keeps its slot and so still appears in queries and in the messages at the
  // end of the start, but nothing is opened for it.
  if (disk->copyState == LVM_COPY_OFFLINE) return LVM_OK;
  const DiskInfoEntry* info = nullptr;
  for (const DiskInfoEntry& e : list)
    if (e.name == name) info = &e;
  // The first pass decides here. A usable volume is opened, an invalid one just in FORMAT mode, an
  // unreadable one in no mode. A name without a list entry counts as not usable.
  bool open = info != nullptr && (info->status == kUsable || (info->status == kInvalid && formatMode));
  if (!open) {
    disk->copyState = LVM_COPY_OFFLINE;
    return LVM_OK;
  }
  int rc = lvm::diskServer.start(disk);
  // A volume that has gone away since the first pass does not stop the start; it goes OFFLINE like
  // one that was unreadable from the beginning.
  if (rc == LVM_VOLUME_NOT_AVAILABLE) {
    disk->copyState = LVM_COPY_OFFLINE;
    return LVM_OK;
  }
  if (rc != LVM_OK) {
    LvmDelDiskDesc(disk);
    return rc;
  }
  // The start of the server may have replaced the capacity and sector size in the descriptor, so
  // both are compared with what the row said. A volume of another size under the same name would
  // not fit the partition tables.
  if (disk->capacity != capacity) {
    OUT_DIAG("The capacity of disk '%s' has changed; old capacity %ld - new capacity %ld.~", disk->name,
             static_cast<long>(capacity), static_cast<long>(disk->capacity));
    LvmDelDiskDesc(disk);
    return LVM_INVALID_DATA;
  }
  if (disk->sectorSize != row.sectorSize) {
    OUT_DIAG("The sector size of disk '%s' has changed; old sector size %ld - new sector size %ld.~", disk->name,
             static_cast<long>(row.sectorSize), static_cast<long>(disk->sectorSize));
    LvmDelDiskDesc(disk);
    return LVM_INVALID_DATA;
  }
  // Set once more from the row, whatever the start of the server left in these two fields.
  disk->residual = row.residual;
  disk->partitions = row.partitions;
  // A volume whose own fixed area is not valid (a replacement volume, as
  // zeros) that FORMAT mode brings online gets its whole fixed area
  // formatted, so that the tables the start's checkpoint writes on it are
  // read back whole by the next start; its data pages are rewritten anyway.
  if (info->status == kInvalid && formatMode) {
    TRACE(TR_LVM, "Formatting the fixed area of disk %s, brought online in FORMAT mode.\n", disk->name);
    if (lvm::FormatFixedArea(disk) != LVM_OK) {
      OUT_DIAG("Unable to format the fixed area of disk %s.~", disk->name);
      LvmDelDiskDesc(disk);
      return LVM_INVALID_DATA;
    }
  }
  return LVM_OK;
}

// Builds the disk table of the whole volume manager from the copy on one volume. Opening every
// usable disk happens on the way, which is why this has to come before the copy and LP tables:
// those are read through an opened descriptor. After a failure the table is partly filled, and
// lvmInit clears it before the next attempt.
int ReadDiskTable(const char* name, const DiskInfo& list) {
  TRACE(TR_LVM, "Using disk %s to initialize Disk Table.\n", name);
  std::vector<unsigned char> pages;
  std::vector<LvmDiskTableRow> rows;
  int slots = 0;
  int rc = ReadDiskTablePages(name, &pages, &rows, &slots);
  if (rc != LVM_OK) return rc;
  // A table that reports no slots still gets one, so that the table is not created with size zero.
  if (slots < 1) slots = 1;
  TRACE(TR_LVM, "Creating a (%lu) entry Disk Table.\n", static_cast<unsigned long>(slots));
  if (LvmDiskTblInit(slots) != LVM_OK) {
    OUT_DIAG("Unable to obtain sufficient storage to allocate a %d entry Disk Table.~", slots);
    return LVM_NO_MEMORY;
  }
  for (const LvmDiskTableRow& row : rows) {
    std::string diskName(row.name, static_cast<size_t>(row.nameLength));
    rc = CreateDiskEntry(list, row, diskName);
    if (rc != LVM_OK) {
      OUT_DIAG("Unable to add disk %s to disk table.~", diskName.c_str());
      return rc;
    }
    // The slot is found with the same cast as in CreateDiskEntry. The disk may have stayed
    // OFFLINE, and its capacity is traced just when it is open. 256 pages make one Mb, so 25600
    // pages show as 100 Mb.
    LvmDiskDesc* disk = LVMV->diskTable->disks[static_cast<uint16_t>(row.diskIndex)];
    if (disk != nullptr && (disk->serverFlags & LVM_SERVER_DISK_OPEN))
      TRACE(TR_LVM, "Added entry for disk (%s); capacity: %ld pages, %ld Mb.\n", disk->name,
            static_cast<long>(disk->capacity), static_cast<long>(disk->capacity / 256));
    else
      TRACE(TR_LVM, "Added entry for disk (%s).\n", diskName.c_str());
  }
  return LVM_OK;
}

// Builds the copy table, whose entries tie up to LVM_MAX_COPIES disks together as mirrors of each
// other. The disk table must be in place, since the entries refer to disks by slot.
int ReadCopyTable(LvmDiskDesc* disk) {
  TRACE(TR_LVM, "Using disk %s to initialize Copy Table.\n", disk->name);
  std::vector<unsigned char> pages;
  int rc = ReadPhysPages(disk, LVM_COPY_TABLE_PAGE, 1, &pages, "Copy Table");
  if (rc != LVM_OK) return rc;
  // Slots are packed in slot order: 144 on the first page, 145 on the others.
  int slots = lvm::Get16(pages.data() + 24);
  // Rounds up to whole pages: 144 slots need 1 page, 145 to 289 need 2, and 290 need 3, from 1 +
  // (146 + 144) / 145. The slot count comes straight from the page and has not been checked yet,
  // so the result is held to LVM_COPY_TABLE_PAGES.
  int pageCount = slots <= 144 ? 1 : 1 + (slots - 144 + 144) / 145;
  if (pageCount > LVM_COPY_TABLE_PAGES) pageCount = LVM_COPY_TABLE_PAGES;
  // The first page is read already; the rest follow it.
  if (pageCount > 1) rc = ReadPhysPages(disk, LVM_COPY_TABLE_PAGE + 1, pageCount - 1, &pages, "Copy Table", 1);
  if (rc != LVM_OK) return rc;
  std::vector<LvmCopyTableRow> rows(LVM_COPY_TABLE_LIMIT);
  int entries = 0;
  rc = LvmParseCopyTablePages(pages.data(), pageCount, &slots, &entries, rows.data(), LVM_COPY_TABLE_LIMIT);
  if (rc != LVM_OK) return LVM_INVALID_DATA;
  // The parser has set the slot count anew, and it is checked again before it decides the size of
  // an allocation.
  if (slots < 1 || slots > LVM_COPY_TABLE_LIMIT) {
    OUT_DIAG("Unable to obtain sufficient storage to allocate a %d entry Copy Table.~", slots);
    return LVM_INVALID_DATA;
  }
  TRACE(TR_LVM, "Creating a (%lu) entry disk Copy Table.\n", static_cast<unsigned long>(slots));
  if (LvmCopyTblInit(slots) != LVM_OK) {
    OUT_DIAG("Unable to obtain sufficient storage to allocate a %d entry Copy Table.~", slots);
    return LVM_NO_MEMORY;
  }
  LvmCopyTable* table = LVMV->copyTable;
  for (int n = 0; n < entries; ++n) {
    const LvmCopyTableRow& row = rows[static_cast<size_t>(n)];
    if (row.index < 0 || row.index >= table->slots) {
      OUT_DIAG("Error: Entry index (%d) exceeds Copy Table capacity (%d).~", static_cast<int>(row.index),
               static_cast<int>(table->slots));
      TRACE(TR_LVM, "Error creating disk Copy Table entry.\n");
      return LVM_INVALID_DATA;
    }
    // Two rows for one slot make the table invalid; taking the second would lose the first entry
    // and its latch.
    if (table->copies[row.index] != nullptr) {
      OUT_DIAG("Error: Copy Table entry (%d) already exists.~", static_cast<int>(row.index));
      TRACE(TR_LVM, "Error creating disk Copy Table entry.\n");
      return LVM_INVALID_DATA;
    }
    LvmCopyEntry* copy = lvm::NewCopyEntry(__FILE__, __LINE__);
    if (copy == nullptr) return LVM_NO_MEMORY;
    copy->index = row.index;
    copy->mirrorCount = row.mirrorCount;
    for (int c = 0; c < LVM_MAX_COPIES; ++c) copy->disks[c] = row.disks[c];
    copy->lvId = row.lvId;
    // The operation status is not taken from the volume, so each entry begins with none.
    copy->opStatus = 0;
    table->copies[row.index] = copy;
    TRACE(TR_LVM, "Added Copy Table Entry (%d) which contains disk(s):\n", static_cast<int>(row.index));
    for (int c = 0; c < LVM_MAX_COPIES; ++c) {
      LvmDiskDesc* d = lvm::DiskInSlot(row.disks[c]);
      if (d != nullptr) TRACE(TR_LVM, "    %s\n", d->name);
    }
  }
  // Set once all rows are in. An early return above leaves entries behind that this count does not
  // show, and DestroyTables still finds them by slot.
  table->entries = static_cast<uint16_t>(entries);
  return LVM_OK;
}

// Builds the logical partition tables of the database and both logs, one after another. Each is
// parsed in a temporary vector and replaces the old table after it has proved valid. If the second
// fails, the first is already in place and is left for DestroyTables.
int ReadLPTables(LvmDiskDesc* disk) {
  TRACE(TR_LVM, "Using disk '%s' to initialize LP Tables.\n", disk->name);
  for (int lvId : {LVM_DB, LVM_LOG, LVM_LOG2}) {
    int firstPage = 0, maxPages = 0;
    LvmLPTablePages(lvId, &firstPage, &maxPages);
    const char* lvName = LvmGetLVName(lvId);
    std::vector<unsigned char> pages;
    int rc = ReadPhysPages(disk, firstPage, 1, &pages, "LP Table");
    if (rc != LVM_OK) return rc;
    // Entries: 675 on the first page, 679 on the others.
    int64_t defined = lvm::Get32(pages.data() + 28);
    // The count on the page is held against the limit of this logical volume before it sizes any
    // read or allocation.
    int limit = LvmComputeLPTLimit(lvId);
    if (defined > limit) {
      OUT_DIAG("The %s LP Table holds %lld entries (at most %d).~", lvName, static_cast<long long>(defined), limit);
      return LVM_INVALID_DATA;
    }
    // Rounds up like the copy table: 675 entries fit on 1 page, 676 to 1354 take 2, and 1355 take
    // 3, from 1 + (680 + 678) / 679.
    int pageCount = defined <= 675 ? 1 : 1 + static_cast<int>((defined - 675 + 678) / 679);
    if (pageCount > maxPages) pageCount = maxPages;
    // The first page is read already; the rest follow it.
    if (pageCount > 1) rc = ReadPhysPages(disk, firstPage + 1, pageCount - 1, &pages, "LP Table", 1);
    if (rc != LVM_OK) return rc;
    int32_t definedEntries = 0, allocatedEntries = 0;
    // At least one element, so that an empty table still gives the parser a real buffer.
    std::vector<LvmLPEntry> entries(static_cast<size_t>(defined > 0 ? defined : 1));
    rc = LvmParseLPTablePages(lvId, pages.data(), pageCount, &definedEntries, &allocatedEntries, entries.data(),
                              static_cast<int>(entries.size()));
    if (rc != LVM_OK) return LVM_INVALID_DATA;
    TRACE(TR_LVM, "Creating a (%lu) entry %s Logical Partition Table.\n", static_cast<unsigned long>(definedEntries),
          lvName);
    // One entry is allocated even for an empty table, so lpTable is not null after a successful
    // start.
    size_t bytes = sizeof(LvmLPEntry) * static_cast<size_t>(definedEntries > 0 ? definedEntries : 1);
    auto* table = static_cast<LvmLPEntry*>(PK_ALLOC(bytes));
    if (table == nullptr) {
      char what[96];
      std::snprintf(what, sizeof(what), "%d entry %s Logical Partition Table", static_cast<int>(definedEntries),
                    lvName);
      outMsgf(132, __FILE__, __LINE__, what, static_cast<int>(bytes));
      return LVM_NO_MEMORY;
    }
    for (int32_t i = 0; i < definedEntries; ++i) {
      table[i] = entries[static_cast<size_t>(i)];
      // Of the status bits on the volume just the allocated bit is kept. The others describe a
      // state that does not carry over into a new start.
      table[i].status &= LVM_LP_ALLOCATED;
    }
    LvmLVDesc* lv = LvmGetLVPtr(lvId);
    // Table and counts change together under the LVMV mutex, which lvmInit holds throughout, so a
    // query does not see a new count with an old table.
    if (lv->lpTable != nullptr) PK_FREE(lv->lpTable);
    lv->lpTable = table;
    lv->definedEntries = definedEntries;
    lv->allocatedEntries = allocatedEntries;
  }
  return LVM_OK;
}

// Leaves one SYNCD disk in each copy entry whose logical volume is in FORMAT mode and makes the
// other SYNCD ones STALE. An entry with one SYNCD disk or none is left alone.
void SetCopiesForFormatMode() {
  LvmCopyTable* ct = LVMV->copyTable;
  for (int i = 0; i < ct->slots; ++i) {
    LvmCopyEntry* copy = ct->copies[i];
    if (copy == nullptr) continue;
    LvmLVDesc* lv = LvmGetLVPtr(copy->lvId);
    if (lv == nullptr || lv->openMode != LVM_OPEN_FORMAT) continue;
    int syncd = 0;
    for (int c = 0; c < LVM_MAX_COPIES; ++c) {
      LvmDiskDesc* d = lvm::DiskInSlot(copy->disks[c]);
      if (d != nullptr && d->copyState == LVM_COPY_SYNCD) ++syncd;
    }
    // Runs from the last copy down, so the SYNCD disk with the lowest position survives. With
    // positions 0 and 1 both SYNCD, position 1 turns STALE, the count falls to 1 and the loop
    // ends.
    for (int c = LVM_MAX_COPIES - 1; c >= 0 && syncd > 1; --c) {
      LvmDiskDesc* d = lvm::DiskInSlot(copy->disks[c]);
      if (d != nullptr && d->copyState == LVM_COPY_SYNCD) {
        d->copyState = LVM_COPY_STALE;
        --syncd;
      }
    }
  }
}

// The chosen volume's tables: 0 built; else the status the volume gets (0 or
// 1) in *status and a non-zero result; *fatal set for a result that stops
// the start-up.
int BuildFromDisk(DiskInfo* list, DiskInfoEntry* chosen, bool* fatal) {
  *fatal = false;
  // The order is fixed: restart area, disk table, which opens the disks, then copy table and LP
  // tables through the opened descriptor, and last the check across all of them. Each result that
  // is not fatal lowers the chosen volume's status, and lvmInit's retry loop relies on this to
  // come to an end.
  const char* name = chosen->name.c_str();
  int rc = ReadRestartArea(name, LVMV->restartPage);
  if (rc == LVM_READ_FAILED) {
    TRACE(TR_LVM, "Error reading restart area from disk %s; will retry with another defined disk.\n", name);
    // The choice between the two statuses reaches beyond this attempt. In FORMAT mode
    // CreateDiskEntry brings an invalid volume back online, while an unreadable one stays OFFLINE.
    chosen->status = kUnreadable;
    return rc;
  }
  if (rc == LVM_INVALID_DATA) {
    TRACE(TR_LVM, "Invalid restart area on disk %s; will retry with another defined disk.\n", name);
    chosen->status = kInvalid;
    return rc;
  }
  // What is left is a failure that lies with the process and not with the volume, such as
  // LVM_NO_MEMORY, so trying another volume is given up.
  if (rc != LVM_OK) {
    *fatal = true;
    return rc;
  }
  rc = ReadDiskTable(name, *list);
  if (rc == LVM_READ_FAILED || rc == LVM_INVALID_DATA) {
    TRACE(TR_LVM,
          rc == LVM_READ_FAILED ? "Error reading and creating disk table from disk %s; will retry with another defined disk.\n"
                                : "Disk table invalid on disk %s; will retry with another defined disk.\n",
          name);
    chosen->status = rc == LVM_READ_FAILED ? kUnreadable : kInvalid;
    return rc;
  }
  if (rc != LVM_OK) {
    *fatal = true;
    return rc;
  }
  // The remaining tables are read through this volume's own descriptor, so a disk table without it
  // is of no use. If the descriptor exists but its disk is not open, ReadPhysPages returns
  // LVM_READ_FAILED and the next volume gets its turn.
  LvmDiskDesc* self = LvmFindDisk(name);
  if (self == nullptr) {
    TRACE(TR_LVM, "Unable to find volume %s in Disk Table. Will retry with another disk.\n", name);
    chosen->status = kInvalid;
    return LVM_INVALID_DATA;
  }
  rc = ReadCopyTable(self);
  if (rc == LVM_READ_FAILED || rc == LVM_INVALID_DATA) {
    TRACE(TR_LVM,
          rc == LVM_READ_FAILED ? "Error reading and creating Copy Table from disk %s. Will retry with another defined disk.\n"
                                : "Copy Table invalid on disk %s. Will retry with another defined disk.\n",
          name);
    chosen->status = rc == LVM_READ_FAILED ? kUnreadable : kInvalid;
    return rc;
  }
  if (rc != LVM_OK) {
    *fatal = true;
    return rc;
  }
  rc = ReadLPTables(self);
  if (rc == LVM_READ_FAILED || rc == LVM_INVALID_DATA) {
    TRACE(TR_LVM,
          rc == LVM_READ_FAILED ? "Error reading and creating LP Tables from disk %s. Will retry with another defined disk.\n"
                                : "LP Tables invalid on disk %s. Will retry with another defined disk.\n",
          name);
    chosen->status = rc == LVM_READ_FAILED ? kUnreadable : kInvalid;
    return rc;
  }
  if (rc != LVM_OK) {
    *fatal = true;
    return rc;
  }
  bool anyFormat = false;
  for (LvmLVDesc* lv : LVMV->lv)
    if (lv->openMode == LVM_OPEN_FORMAT) anyFormat = true;
  // Needs the copy entries and the final state of every disk, so it waits until all tables are
  // built, and it comes before the check so that the check sees the changed states.
  if (anyFormat) SetCopiesForFormatMode();
  // Each table was valid by itself; this looks at how they refer to one another. A failure counts
  // against the chosen volume, as its copy supplied all of them.
  if (!LvmTablesValid()) {
    TRACE(TR_LVM,
          "Referential integrity error detected in one or more LVM tables after processing disk %s; will retry with "
          "another defined disk.\n",
          name);
    chosen->status = kInvalid;
    return LVM_INVALID_DATA;
  }
  return LVM_OK;
}

// A volume manager left by an earlier halt in this process (a utility start
// after a halt) is released, so a new start begins from nothing.
void ReleaseHalted() {
  // A manager that is still running is left alone, and the callers then refuse to start over it.
  // The page shadow is released first, ahead of the manager's own storage.
  if (LVMV == nullptr || !LVMV->halting) return;
  LvmReleaseDBPageShadow();
  lvm::ReleaseForTest();
}

// Sets the allocated bit in every defined entry and counts again from 0, so calling it repeatedly
// gives the same result. Afterwards allocatedEntries equals definedEntries. InstallVolumes calls
// it once for each volume added, and each call covers the earlier volumes' entries too.
int MarkLPTEntries(int lvId) {
  LvmLVDesc* lv = LvmGetLVPtr(lvId);
  if (lv == nullptr) {
    OUT_DIAG("Bad Logical Volume Id passed - %d.~", lvId);
    return LVM_BAD_ARGUMENT;
  }
  TRACE(TR_LVM, "Marking all (%lu) entries of the %s Logical Partition Table as allocated.\n",
        static_cast<unsigned long>(lv->definedEntries), LvmGetLVName(lvId));
  lv->allocatedEntries = 0;
  for (int32_t i = 0; i < lv->definedEntries; ++i) {
    lv->lpTable[i].status |= LVM_LP_ALLOCATED;
    ++lv->allocatedEntries;
  }
  return LVM_OK;
}

// Adds the volumes of one list to the logical volume: 0, 10 or 33.
int InstallVolumes(slist names, int lvId) {
  bool db = lvId == LVM_DB;
  const char* kind = db ? "DB" : "LOG";
  // A null pointer or an empty name ends the list, and a null list adds nothing and succeeds.
  for (int i = 0; names != nullptr && names[i] != nullptr && names[i][0] != '\0'; ++i) {
    const char* name = names[i];
    // The disk table is shared by all logical volumes, so this catches a name given twice in one
    // list as well as a database volume already used for the log.
    if (LvmFindDisk(name) != nullptr) {
      outMsgf(224, name);
      return LVM_INSTALL_FAILED;
    }
    int16_t diskIndex = -1, copyIndex = -1;
    int rc = LvmAddDiskEntry(name, &diskIndex);
    if (rc != LVM_OK) {
      // A volume that is too small keeps its own return code for the caller. Every other failure
      // becomes LVM_INSTALL_FAILED, with the message telling them apart; the database and log
      // variants have separate message numbers.
      switch (rc) {
        case LVM_VOLUME_NOT_AVAILABLE:
          outMsgf(db ? 268 : 267, name);
          return LVM_INSTALL_FAILED;
        case LVM_VOLUME_TOO_SMALL:
          outMsgf(db ? 218 : 219, name);
          return LVM_VOLUME_TOO_SMALL;
        case LVM_TABLE_LIMIT:
          outMsgf(db ? 272 : 271);
          return LVM_INSTALL_FAILED;
        case LVM_NO_THREAD:
          outMsgf(db ? 270 : 269, name);
          return LVM_INSTALL_FAILED;
        case LVM_NO_MEMORY:
          outMsgf(db ? 266 : 265);
          return LVM_INSTALL_FAILED;
        default:
          return LVM_INSTALL_FAILED;
      }
    }
    // A new volume has no older mirror to catch up with, so it counts as SYNCD from the beginning,
    // before the copy entry that refers to it is made.
    LVMV->diskTable->disks[diskIndex]->copyState = LVM_COPY_SYNCD;
    rc = LvmAddCopyEntry(diskIndex, &copyIndex);
    if (rc != LVM_OK) {
      OUT_DIAG("Error creating Copy Table entry for %s volume %s.~", kind, name);
      return rc == LVM_VOLUME_TOO_SMALL ? rc : LVM_INSTALL_FAILED;
    }
    // The partition entries refer to both the disk and its copy entry, so both indexes must have
    // been handed out by now.
    rc = LvmAddLPTEntries(lvId, diskIndex, copyIndex);
    if (rc != LVM_OK) {
      OUT_DIAG("Error creating Logical Partition Table for %s volume %s.~", kind, name);
      return LVM_INSTALL_FAILED;
    }
    if (MarkLPTEntries(lvId) != LVM_OK) {
      OUT_DIAG("Error marking Logical Partition Table for %s volume %s.~", kind, name);
      return LVM_INSTALL_FAILED;
    }
  }
  return LVM_OK;
}

// Writes pages 0 to 255 of every copy: zero pages with their page address
// and check bit 0. 0 or -1.
int FormatLVMDataArea() {
  // Each round writes a full batch, so this number has to divide LVM_FIXED_PAGES. The 256 fixed
  // pages take four rounds, starting at 0, 64, 128 and 192.
  constexpr int kBatch = 64;
  auto* pages = static_cast<unsigned char*>(PK_ALLOC(static_cast<size_t>(kBatch) * LVM_PAGE_SIZE));
  if (pages == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "Format Page Buffer", kBatch * LVM_PAGE_SIZE);
    return -1;
  }
  TRACE(TR_LVM, "Formatting LVM data area pages.\n");
  int result = 0;
  for (int first = 0; first < LVM_FIXED_PAGES && result == 0; first += kBatch) {
    TRACE(TR_LVM, "- - Formatting LVM data area pages %ld through %ld.\n", static_cast<long>(first),
          static_cast<long>(first + kBatch - 1));
    LvmDiskTable* dt = LVMV->diskTable;
    // One batch goes to every disk before the next batch begins, with the same buffer used for all
    // of them. The first failure ends both loops, and the buffer is freed on either outcome.
    for (int slot = 0; slot < dt->slots && result == 0; ++slot) {
      LvmDiskDesc* disk = dt->disks[slot];
      if (disk == nullptr) continue;
      if (lvm::WriteZeroFixedPages(disk, first, kBatch, pages) != 0) {
        OUT_DIAG("Error in broadcast physical page write.~");
        result = -1;
      }
    }
  }
  PK_FREE(pages);
  return result;
}

}  // namespace

// ===========================================================================
// Start-up
// ===========================================================================

int lvmInit(int logMode, int log2Mode, int dbMode, int upgrade) {
  TRACE(TR_LVM, "<< LVM Initialization processing begun. >>\n");
  // Comes first because a halted manager still has its disk table, and the test below would take
  // it for a running one.
  ReleaseHalted();
  if (LVMV != nullptr && LVMV->diskTable != nullptr && LVMV->diskTable->entries > 0) {
    OUT_DIAG("The volume manager is already started.~");
    return LVM_START_FAILED;
  }
  // The mutex lives inside the block allocated here, so failures up to this point return directly
  // and do not go through fail.
  if (LvmAllocLVMVars() != LVM_OK) {
    outMsgf(132, __FILE__, __LINE__, "LVM global variable block", static_cast<int>(sizeof(LvmVars)));
    return LVM_NO_MEMORY;
  }
  pkAcquireMutex(&LVMV->mutex);
  // Every failing exit after the mutex is taken has to use this. A plain return would leave the
  // mutex held and the disk servers of a half-built table running.
  auto fail = [](int rc) {
    DestroyTables();
    pkReleaseMutex(&LVMV->mutex);
    return rc;
  };
  auto modeAllows = [](int m) { return m == LVM_OPEN_NORMAL || m == LVM_OPEN_FORMAT; };
  // All three modes must be NORMAL or FORMAT. If one is not, the start skips the checkpoint and
  // the new volume list at its end.
  LVMV->updateAllowed = modeAllows(logMode) && modeAllows(log2Mode) && modeAllows(dbMode) ? 1 : 0;
  if (LvmLPTblInit(logMode, log2Mode, dbMode) != LVM_OK) {
    outMsgf(132, __FILE__, __LINE__, "Logical Partition Tables", static_cast<int>(sizeof(LvmLVDesc)));
    return fail(LVM_NO_MEMORY);
  }
  if (LVMV->diskTable == nullptr && LvmDiskTblInit(LVM_TABLE_GROWTH) != LVM_OK) return fail(LVM_NO_MEMORY);
  if (LVMV->copyTable == nullptr && LvmCopyTblInit(LVM_TABLE_GROWTH) != LVM_OK) return fail(LVM_NO_MEMORY);

  DiskInfo list;
  // The first pass holds a reference to an entry while ScanDiskTable appends to the same vector.
  // With the full size reserved and AddInfo stopping at that size, the entries do not move.
  list.reserve(LVM_VOLUME_LIST_MAX);
  char token[LVM_SHADOW_TOKEN_LENGTH + 1];
  // Filled with a fixed pattern and terminated, so that the copy into the shadow state below takes
  // no uninitialised bytes.
  std::memset(token, 0xFF, LVM_SHADOW_TOKEN_LENGTH);
  token[LVM_SHADOW_TOKEN_LENGTH] = '\0';
  if (ReadDefFile(LVM_VOLUME_LIST_FILE, &list, token) != LVM_OK || list.empty()) {
    outMsgf(212, LVM_VOLUME_LIST_FILE);
    return fail(LVM_START_FAILED);
  }
  std::memcpy(LVMV->shadow.tokenRead, token, sizeof(token));
  // The names the list file gives; names found in the volumes' tables
  // follow them.
  const size_t listed = list.size();

  // First pass: every volume's restart area, checkpoint record and disk
  // table; names found in disk tables join the list.
  unsigned char* page = static_cast<unsigned char*>(pkAllocPage());
  if (page == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "restart page buffer", LVM_PAGE_SIZE);
    return fail(LVM_NO_MEMORY);
  }
  bool anyUsable = false;
  bool downLevel = false;
  for (size_t i = 0; i < listed; ++i) AnnounceStartPages(list[i].name.c_str());
  // The size is read again in each round, since the scan appends names. With two names in the file
  // and a third found in the first volume's table, the loop also visits index 2, and there `i <
  // listed` is false, so the foreign-volume test is left out for it.
  for (size_t i = 0; i < list.size(); ++i) {
    DiskInfoEntry& e = list[i];
    const std::string nameText = e.name;
    const char* name = nameText.c_str();
    int rc = ReadRestartArea(name, page);
    // An unreadable or invalid volume is just skipped; the start goes on as long as one volume
    // proves usable.
    if (rc == LVM_READ_FAILED) {
      TRACE(TR_LVM, "Error reading volume %s; it will be skipped.\n", name);
      e.status = kUnreadable;
      continue;
    }
    if (rc == LVM_INVALID_DATA) {
      TRACE(TR_LVM, "Disk volume %s restart area invalid; it will be skipped.\n", name);
      e.status = kInvalid;
      continue;
    }
    if (rc != LVM_OK) {
      pkFreePage(page);
      if (rc == LVM_NO_MEMORY) return fail(LVM_NO_MEMORY);
      OUT_DIAG("Unknown result code (%d) from ReadRestartArea.~", rc);
      return fail(LVM_START_FAILED);
    }
    LvmCkptRecord record{};
    if (LvmDecodeCkptRecord(page, &record) != LVM_OK) {
      TRACE(TR_LVM, "Disk %s has an invalid checkpoint record.\n", name);
      e.status = kInvalid;
      continue;
    }
    // One volume with a newer format stops the whole start, even if other volumes are usable.
    if (record.version > LVM_FORMAT_VERSION) {
      TRACE(TR_LVM, "Disk %s found at a level greater than the server.\n", name);
      pkFreePage(page);
      return fail(LVM_HIGHER_LEVEL);
    }
    // An older volume without the upgrade option is merely put aside. The flag remembers it, so
    // that a start with no usable volume can report the level as the cause instead of the general
    // message.
    if (record.version < LVM_FORMAT_VERSION && !upgrade) {
      TRACE(TR_LVM, "Disk %s found to be down-level.\n", name);
      e.status = kInvalid;
      downLevel = true;
      continue;
    }
    // Both counters are stored before the table scan. If the scan then fails, the status keeps
    // this entry out of the choice below.
    e.ckptNum = record.ckptNum;
    e.writeSeq = record.writeSeq;
    TRACE(TR_LVM, "Disk %s has ckptNum = %s and writeSeq = %d\n", name, Number64(e.ckptNum).c_str(),
          static_cast<int>(e.writeSeq));
    rc = ScanDiskTable(name, i < listed, &list);
    if (rc == kForeignVolume) {
      // Invalid, so the volume cannot supply the tables. Its names were not added either, and the
      // pass goes on with the next entry.
      list[i].status = kInvalid;
      continue;
    }
    if (rc == LVM_READ_FAILED || rc == LVM_INVALID_DATA) {
      TRACE(TR_LVM, "Error scanning disk table on volume %s; it will be skipped.\n", name);
      list[i].status = rc == LVM_READ_FAILED ? kUnreadable : kInvalid;
      continue;
    }
    if (rc != LVM_OK) {
      pkFreePage(page);
      if (rc == LVM_NO_MEMORY) return fail(LVM_NO_MEMORY);
      OUT_DIAG("Unknown result code (%d) from ScanDiskTable.~", rc);
      return fail(LVM_START_FAILED);
    }
    // Reached after the restart area, the checkpoint record and the disk table have all been
    // accepted.
    anyUsable = true;
  }
  pkFreePage(page);
  if (!anyUsable) {
    if (downLevel) return fail(LVM_LOWER_LEVEL);
    outMsgf(259);
    return fail(LVM_START_FAILED);
  }

  // Only the highest checkpoint number is ever used.
  uint64_t highest = 0;
  for (const DiskInfoEntry& e : list)
    if (e.status == kUsable && e.ckptNum > highest) highest = e.ckptNum;
  TRACE(TR_LVM, "Highest checkpoint number found is %s.\n", Number64(highest).c_str());
  // Tries the volumes with the highest checkpoint number, latest writeSeq first. The number is not
  // lowered when they fail, so older tables are not used instead. With A at 12/3, B at 12/5 and C
  // at 11/9 (ckptNum/writeSeq), B is tried, then A, and if both fail the start fails without
  // touching C.
  for (;;) {
    DiskInfoEntry* chosen = nullptr;
    for (DiskInfoEntry& e : list) {
      // An entry with writeSeq 0 is passed over even at the highest number. Between equal writeSeq
      // values the earlier entry in the list wins, as the comparison below is strict.
      if (e.status != kUsable || e.ckptNum != highest || e.writeSeq == 0) continue;
      if (chosen == nullptr || e.writeSeq > chosen->writeSeq) chosen = &e;
    }
    if (chosen == nullptr) {
      outMsgf(259);
      return fail(LVM_START_FAILED);
    }
    TRACE(TR_LVM, "Attempting to construct LVM tables from disk %s (ckptNum = %s, writeSeq = %d)\n",
          chosen->name.c_str(), Number64(chosen->ckptNum).c_str(), static_cast<int>(chosen->writeSeq));
    bool fatal = false;
    int rc = BuildFromDisk(&list, chosen, &fatal);
    if (rc == LVM_OK) break;
    // Closes the disks and empties the tables of the failed attempt, so that the next volume's
    // rows do not meet slots that are already filled. The failed volume is no longer kUsable, so
    // it is not chosen again.
    DestroyTables();
    if (fatal) return fail(rc == LVM_NO_MEMORY ? LVM_NO_MEMORY : LVM_START_FAILED);
  }
  list.clear();

  if (LVMV->updateAllowed) {
    // The new version goes into the restart page before the checkpoint is taken. The record is
    // decoded and encoded again so that its other fields keep their values.
    if (upgrade) {
      LvmCkptRecord record{};
      LvmDecodeCkptRecord(LVMV->restartPage, &record);
      record.version = LVM_FORMAT_VERSION;
      LvmEncodeCkptRecord(LVMV->restartPage, &record);
    }
    // The new volume list is written and forced beside the old one while
    // the checkpoint's writes are forced; it replaces the old list only
    // once the checkpoint is on the volumes, as when it was written after.
    // The directory is forced meanwhile the start goes on; a shadowed
    // database batch, which carries the new token, waits for it.
    lvm::DefFileWrite volumeList;
    int prepared = lvm::PrepareDefFile(&volumeList);
    // False if the preparation failed or the thread could not be started. In the second case the
    // file is written further down by this thread, so a missing thread costs time but not the
    // start.
    bool beside = prepared == LVM_OK && pkBeginNamedThread(WriteVolumeListBeside, &volumeList, nullptr,
                                                            &volumeList.thread, "LvmWriteVolumeList") == 0;
    int checkpointed = lvm::CheckpointAtStart();
    // The thread works on volumeList, which lives on this stack frame. It has to be joined before
    // the structure is dropped, finished or left behind by a return, whatever the checkpoint's
    // result was.
    if (beside) pkJoinThread(volumeList.thread);
    // Without a checkpoint the new list is dropped, so the old volume list file stays in force.
    if (checkpointed != LVM_OK) {
      lvm::DropDefFile(&volumeList);
      return fail(LVM_START_FAILED);
    }
    if (prepared == LVM_OK && !beside) lvm::WriteDefFileBeside(&volumeList);
    if (lvm::FinishDefFile(&volumeList, prepared, true) != LVM_OK) {
      outMsgf(213);
      return fail(LVM_START_FAILED);
    }
  }
  LvmDiskTable* dt = LVMV->diskTable;
  for (int i = 0; i < dt->slots; ++i) {
    LvmDiskDesc* disk = dt->disks[i];
    // Messages 214 and 215 name each volume that the start had to leave OFFLINE, for the database
    // and the log respectively. They are given although the start succeeds.
    if (disk != nullptr && disk->copyState == LVM_COPY_OFFLINE) outMsgf(lvm::IsDb(disk) ? 214 : 215, disk->name);
  }
  // Partitions times pages per partition, at 256 pages to the Mb. Both figures are taken while the
  // mutex is held and the messages are given after its release. The log figure covers LVM_LOG and
  // not LVM_LOG2.
  int logMb = LvmGetLVPtr(LVM_LOG)->allocatedEntries * LVM_PARTITION_PAGES / 256;
  int dbMb = LvmGetLVPtr(LVM_DB)->allocatedEntries * LVM_PARTITION_PAGES / 256;
  pkReleaseMutex(&LVMV->mutex);
  outMsgf(200, logMb);
  outMsgf(201, dbMb);
  return LVM_OK;
}

// ===========================================================================
// Install
// ===========================================================================

int lvmInstall(slist logNames, slist dbNames) {
  // Builds empty tables, adds the log and database volumes, formats the fixed areas, takes the
  // first checkpoint and writes the volume list file last. Until that file is written, lvmInit
  // does not learn of the new volumes from it.
  TRACE(TR_LVM, "<< LVM Installation processing begun. >>\n");
  ReleaseHalted();
  if (LVMV != nullptr && LVMV->diskTable != nullptr && LVMV->diskTable->entries > 0) {
    OUT_DIAG("The volume manager is already started.~");
    return LVM_INSTALL_FAILED;
  }
  if (LvmAllocLVMVars() != LVM_OK) return LVM_INSTALL_FAILED;
  LVMV->updateAllowed = 1;
  pkAcquireMutex(&LVMV->mutex);
  // As in lvmInit, every failure after the mutex is taken leaves through this, which also stops
  // the disk servers of volumes already added.
  auto fail = [](int rc) {
    DestroyTables();
    pkReleaseMutex(&LVMV->mutex);
    return rc;
  };
  if (LvmDiskTblInit(LVM_TABLE_GROWTH) != LVM_OK || LvmCopyTblInit(LVM_TABLE_GROWTH) != LVM_OK ||
      LvmLPTblInit(LVM_OPEN_FORMAT, LVM_OPEN_FORMAT, LVM_OPEN_FORMAT) != LVM_OK)
    return fail(LVM_INSTALL_FAILED);
  // The log volumes go in first, so they take the first free disk and copy slots, and a name given
  // in both lists is reported against the database list.
  int rc = InstallVolumes(logNames, LVM_LOG);
  if (rc == LVM_OK) rc = InstallVolumes(dbNames, LVM_DB);
  if (rc != LVM_OK) return fail(rc);
  // Must come before the checkpoint: it writes zero pages over the whole fixed area, which is
  // where the checkpoint puts the tables.
  if (FormatLVMDataArea() != 0) {
    OUT_DIAG("Error formatting LVM data area pages.~");
    return fail(LVM_INSTALL_FAILED);
  }
  // The restart page starts from zeros, with the current format version and zeros in the record's
  // other fields, ready for the checkpoint below.
  std::memset(LVMV->restartPage, 0, LVM_PAGE_SIZE);
  LvmCkptRecord record{0, LVM_FORMAT_VERSION, 0};
  LvmEncodeCkptRecord(LVMV->restartPage, &record);
  if (LvmCheckpoint(LVM_CKPT_ALL, 0) != LVM_OK) return fail(LVM_INSTALL_FAILED);
  if (LvmWriteDefFile() != LVM_OK) {
    outMsgf(223);
    return fail(LVM_INSTALL_FAILED);
  }
  pkReleaseMutex(&LVMV->mutex);
  return LVM_OK;
}

// ===========================================================================
// Halt
// ===========================================================================

int lvmCheckFixedAreas(char* volume, size_t size) {
  // The name is cleared at once, so after any result the caller finds either an empty string or
  // the volume that failed.
  if (volume != nullptr && size > 0) volume[0] = '\0';
  if (LVMV == nullptr || LVMV->diskTable == nullptr) return LVM_INVALID_DATA;
  std::vector<std::string> names;
  // The names are copied under the mutex and the volumes are read after its release, so other
  // users of the tables do not wait for this disk I/O. OFFLINE volumes are left out, as they are
  // not expected to hold current tables.
  pkAcquireMutex(&LVMV->mutex);
  const LvmDiskTable* dt = LVMV->diskTable;
  for (int slot = 0; slot < dt->slots; ++slot) {
    const LvmDiskDesc* disk = dt->disks[slot];
    if (disk != nullptr && disk->copyState != LVM_COPY_OFFLINE) names.emplace_back(disk->name);
  }
  pkReleaseMutex(&LVMV->mutex);
  unsigned char* page = static_cast<unsigned char*>(pkAllocPage());
  if (page == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "restart page buffer", LVM_PAGE_SIZE);
    return LVM_NO_MEMORY;
  }
  int result = LVM_OK;
  for (const std::string& name : names) {
    LvmCkptRecord record{};
    std::vector<unsigned char> pages;
    std::vector<LvmDiskTableRow> rows;
    int slots = 0;
    // Repeats the tests a volume must pass to supply the tables at the next start: restart area,
    // checkpoint record, a writeSeq other than 0, and the disk table. They read through a fresh
    // open and not through the disk servers. The first volume that fails ends the check.
    if (ReadRestartArea(name.c_str(), page) != LVM_OK || LvmDecodeCkptRecord(page, &record) != LVM_OK ||
        record.writeSeq == 0 || ReadDiskTablePages(name.c_str(), &pages, &rows, &slots) != LVM_OK) {
      TRACE(TR_LVM, "The fixed area of disk %s would not start the volume manager.\n", name.c_str());
      if (volume != nullptr && size > 0) std::snprintf(volume, size, "%s", name.c_str());
      result = LVM_INVALID_DATA;
      break;
    }
  }
  pkFreePage(page);
  return result;
}

// Stops the disk servers but keeps the tables in memory; ReleaseHalted frees them if the same
// process starts or installs again. A second call finds halting set and changes nothing.
int lvmHalt() {
  if (LVMV == nullptr) return LVM_OK;
  // The wait is done before the mutex is taken, so that others can use the volume manager in the
  // meantime.
  lvm::AwaitVolumeListForced();
  pkAcquireMutex(&LVMV->mutex);
  if (!LVMV->halting) {
    TRACE(TR_LVM, "LVM Halt initiated.\n");
    // Set before the wait below. Waiting gives up the mutex, and whoever gets it then can already
    // see that a halt is under way.
    LVMV->halting = 1;
    // The servers must outlive a running checkpoint, because its writes go to the disks they
    // serve. The wait tests the flag again after each wake-up.
    if (LVMV->ckptInProg) {
      TRACE(TR_LVM, "LVM Halt waiting for checkpoint.\n");
      while (LVMV->ckptInProg) pkWaitCondition(&LVMV->ckptDone, &LVMV->mutex);
      TRACE(TR_LVM, "LVM Halt resumed after checkpoint.\n");
    }
    LvmDiskTable* dt = LVMV->diskTable;
    for (int i = 0; dt != nullptr && i < dt->slots; ++i) {
      LvmDiskDesc* disk = dt->disks[i];
      // Disks that stayed OFFLINE have no server to stop.
      if (disk == nullptr || !(disk->serverFlags & LVM_SERVER_STARTED)) continue;
      TRACE(TR_LVM, "LVM Halt terminating server for %s disk %s.\n", LvmGetLVName(disk->lvId), disk->name);
      lvm::diskServer.kill(disk);
    }
    LvmCloseDBPageShadow();
  }
  pkReleaseMutex(&LVMV->mutex);
  return LVM_OK;
}

// ===========================================================================
// Queries
// ===========================================================================

namespace {

// Converts partitions to pages. Without a volume manager, or for an invalid id, the answer is 0,
// which a caller cannot tell from an empty logical volume.
int32_t QueryEntries(int lvId, bool assigned) {
  if (LVMV == nullptr || !lvm::LvIdValid(lvId)) return 0;
  pkAcquireMutex(&LVMV->mutex);
  LvmLVDesc* lv = LvmGetLVPtr(lvId);
  // The product is formed in 64 bits and cut to INT32_MAX on return, so a very large logical
  // volume reports 2147483647 pages instead of a wrapped, possibly negative number.
  int64_t pages = lv == nullptr ? 0 : static_cast<int64_t>(assigned ? lv->allocatedEntries : lv->definedEntries) *
                                          LVM_PARTITION_PAGES;
  pkReleaseMutex(&LVMV->mutex);
  return static_cast<int32_t>(pages > INT32_MAX ? INT32_MAX : pages);
}

}  // namespace

int32_t lvmQueryAssigned(int lvId) { return QueryEntries(lvId, true); }
// Counts all defined partitions, including those already assigned, so it is the total and not what
// remains free.
int32_t lvmQueryAvailable(int lvId) { return QueryEntries(lvId, false); }

// Counts disks and not copy entries: two mirrors of the same data count as 2, and OFFLINE volumes
// are included. An unknown id simply matches nothing and gives 0.
int lvmQueryVolCount(int lvId) {
  if (LVMV == nullptr) return 0;
  pkAcquireMutex(&LVMV->mutex);
  int n = 0;
  LvmDiskTable* dt = LVMV->diskTable;
  for (int i = 0; dt != nullptr && i < dt->slots; ++i)
    if (dt->disks[i] != nullptr && dt->disks[i]->lvId == lvId) ++n;
  pkReleaseMutex(&LVMV->mutex);
  return n;
}

// Resets the cursor alone. The caller puts the logical volume id into the query itself, and
// lvmQueryVolNext checks it.
int lvmQueryVolOpen(LvmVolQuery* query) {
  if (query != nullptr) query->cursor = 0;
  return LVM_OK;
}

// Each call answers for one copy entry with all its mirrored volumes. The mutex is released
// between calls, so the cursor, the next copy table slot to look at, is all that links them, and a
// volume added or removed in between may or may not show up.
int lvmQueryVolNext(LvmVolQuery* query) {
  if (query == nullptr) return LVM_BAD_ARGUMENT;
  if (!lvm::LvIdValid(query->lvId)) {
    OUT_DIAG("Bad Logical Volume Id passed - %d.~", static_cast<int>(query->lvId));
    return LVM_BAD_ARGUMENT;
  }
  if (LVMV == nullptr || LVMV->copyTable == nullptr) return LVM_BAD_ARGUMENT;
  pkAcquireMutex(&LVMV->mutex);
  LvmCopyTable* ct = LVMV->copyTable;
  // A cursor equal to the slot count is allowed: it is what the end of the list leaves behind, and
  // it makes further calls return LVM_NO_MORE again.
  if (query->cursor < 0 || query->cursor > ct->slots) {
    pkReleaseMutex(&LVMV->mutex);
    return LVM_BAD_ARGUMENT;
  }
  int slot = query->cursor;
  while (slot < ct->slots && (ct->copies[slot] == nullptr || ct->copies[slot]->lvId != query->lvId)) ++slot;
  if (slot >= ct->slots) {
    query->cursor = static_cast<int16_t>(ct->slots);
    pkReleaseMutex(&LVMV->mutex);
    return LVM_NO_MORE;
  }
  LvmCopyEntry* copy = ct->copies[slot];
  LvmLVDesc* lv = LvmGetLVPtr(query->lvId);
  int64_t allocated = 0;
  // Looks at the first allocatedEntries entries, so it relies on allocated partitions lying at the
  // front of the table. The status bit is still tested for each of them.
  for (int32_t i = 0; i < lv->allocatedEntries && i < lv->definedEntries; ++i)
    if (lv->lpTable[i].copyIndex == slot && (lv->lpTable[i].status & LVM_LP_ALLOCATED)) ++allocated;
  query->copies = 0;
  query->volumePages = 0;
  query->assignedPages = 0;
  // All positions are cleared, so that nothing from the previous call remains behind when this
  // entry has fewer copies.
  for (int c = 0; c < LVM_MAX_COPIES; ++c) {
    query->status[c] = 0;
    query->names[c][0] = '\0';
  }
  for (int c = 0; c < LVM_MAX_COPIES; ++c) {
    LvmDiskDesc* disk = lvm::DiskInSlot(copy->disks[c]);
    if (disk == nullptr) continue;
    // The answer is packed: if the entry has a disk in position 1 but none in position 0, that
    // disk is reported as copy 0.
    int k = query->copies++;
    std::snprintf(query->names[k], LVM_VOL_NAME_SIZE, "%s", disk->name);
    // The sizes come from the first disk found and are not summed, because the copies of one entry
    // mirror the same partitions.
    if (k == 0) {
      query->volumePages = disk->partitions * LVM_PARTITION_PAGES;
      query->assignedPages = static_cast<int32_t>(allocated * LVM_PARTITION_PAGES);
    }
    query->status[k] = disk->copyState == LVM_COPY_OFFLINE ? LVM_QUERY_OFFLINE
                       : disk->copyState == LVM_COPY_STALE ? LVM_QUERY_STALE
                                                           : 0;
  }
  // Points past the slot just reported, so the next call does not return it again.
  query->cursor = static_cast<int16_t>(slot + 1);
  pkReleaseMutex(&LVMV->mutex);
  return LVM_OK;
}

// Opening a query takes no lock and no memory, so there is nothing to give back, and a caller that
// stops early loses nothing.
int lvmQueryVolClose(LvmVolQuery*) { return LVM_OK; }

// Looks a volume up by name in the disk table, whatever its copy state. *lvId is written just when
// the volume is found, and a null lvId is accepted by callers who need no more than the yes or no.
int lvmIsVolDefined(const char* name, int32_t* lvId) {
  if (LVMV == nullptr || name == nullptr) return LVM_NOT_FOUND;
  pkAcquireMutex(&LVMV->mutex);
  if (LVMV->diskTable == nullptr) {
    pkReleaseMutex(&LVMV->mutex);
    return LVM_NOT_FOUND;
  }
  // The table latch is taken with the mutex held and given back before it. The lookup and the read
  // of lvId both lie inside, so the descriptor cannot be removed between them by a holder of the
  // latch.
  AcquireXLatch(&LVMV->tableLatch, &LVMV->mutex);
  LvmDiskDesc* disk = LvmFindDisk(name);
  int rc = LVM_NOT_FOUND;
  if (disk != nullptr) {
    if (lvId != nullptr) *lvId = disk->lvId;
    rc = LVM_OK;
  }
  ReleaseXLatch(&LVMV->tableLatch);
  pkReleaseMutex(&LVMV->mutex);
  return rc;
}
