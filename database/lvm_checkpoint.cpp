// Volume manager checkpoints: the tables tested and written into the fixed
// area of every copy that is not offline, then the restart page with a new
// checkpoint number; the restart records of the other components kept in the
// restart page; the preparation of a copy that joins; the rewrite of the
// volume list file. Disk servers and the write path are in
// database/lvm_disk_server.cpp. See database/README.md ("Checkpoints").
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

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

// Bytes 8 to 4087 of the restart page hold the eight slots.
constexpr int kRestartAreaOffset = 8;

// Fixed-area pages of one checkpoint, built once per checkpoint attempt and
// written to every copy.
struct CkptPages {
  // Allocated by the Build functions for the table's maximum size, of which `count` pages are
  // filled. Once in the set it belongs to whoever holds the set, and FreeCkptPages must release
  // it, because the vector's own destruction frees the entries but not these buffers.
  unsigned char* pages = nullptr;
  int firstPage = 0;
  int count = 0;
};

// Emptying the set after the release makes a second call on the same set do nothing, and lets it
// be called on a set that is only partly built.
void FreeCkptPages(std::vector<CkptPages>* set) {
  for (CkptPages& p : *set)
    if (p.pages != nullptr) PK_FREE(p.pages);
  set->clear();
}

const char* PageWord(int n) { return n == 1 ? "page" : "pages"; }

// Writes `count` fixed-area pages (at most LVM_MAX_BATCH) to the copy in one
// request and forces the copy to stable storage before the request is
// reported done: 1 written, 0 failed (message 256 or 257 with the first
// page). LVMV mutex held.
int WritePhysPages(LvmDiskDesc* disk, const uint32_t* physPages, unsigned char* const* pages, int count,
                   uint64_t ckptNum, int checkBit) {
  // The array has room for LVM_MAX_BATCH entries and `count` is not checked here, so a caller with
  // more pages must split them first, as WriteTables does.
  LvmBatchEntry entries[LVM_MAX_BATCH];
  for (int i = 0; i < count; ++i) {
    LvmSetPageCkptNum(pages[i], ckptNum);
    lvm::StampPage(pages[i], physPages[i], checkBit, disk);
    entries[i] = LvmBatchEntry{};
    entries[i].page = physPages[i];
    entries[i].buffer = pages[i];
  }
  // The request block belongs to the copy, so it is filled, run and finished under the copy's
  // latch. The count goes back to 0 first so that the orders appended are those of this batch
  // alone.
  AcquireXLatch(&disk->diskLatch, &LVMV->mutex);
  disk->request.count = 0;
  lvm::AppendOrders(disk, disk, entries, count, physPages, nullptr);
  int64_t start = lvm::InstrStart();
  int result = lvm::RunOnCopy(disk, LVM_DISK_CKPT_WRITE);
  ReleaseXLatch(&disk->diskLatch);
  if (start >= 0 && TR_ENABLED(TR_INSTR)) {
    LvmLVDesc* lv = LvmGetLVPtr(disk->lvId);
    if (lv != nullptr) {
      Sample(static_cast<double>(pkMonotonicMs() - start), &lv->stats.batchWriteTime);
      Sample(static_cast<double>(count), &lv->stats.writeBatchSize);
      lv->stats.pagesWritten += static_cast<uint64_t>(count);
    }
  }
  // The same buffers go to the next copy, and one of them may be the live restart page in memory,
  // so the stamps made for this copy are taken out again. This comes before the result is tested
  // so that a failed write also leaves the pages unstamped.
  for (int i = 0; i < count; ++i) lvm::UnstampPage(pages[i], disk);
  if (result != 0) {
    // The request gives one result for the whole batch, so the message names the first page even
    // if a later one could not be written.
    outMsgf(lvm::IsDb(disk) ? 256 : 257, physPages[0], disk->name);
    return 0;
  }
  return 1;
}

// Writes one fixed-area page to the copy and forces it to stable storage:
// 1 written, 0 failed (message 256 or 257). LVMV mutex held.
int WritePhysPage(LvmDiskDesc* disk, uint32_t physPage, uint64_t ckptNum, int checkBit, unsigned char* page) {
  return WritePhysPages(disk, &physPage, &page, 1, ckptNum, checkBit);
}

// Checks that disk table and copy table point at each other: each disk entry must name an existing
// copy set, and that set must list the disk's index. The loop goes on after a fault, so one run
// traces every bad entry before the caller ends the process.
bool IsValidDiskTable() {
  bool valid = true;
  const LvmDiskTable* dt = LVMV->diskTable;
  const LvmCopyTable* ct = LVMV->copyTable;
  for (int i = 0; i < dt->slots; ++i) {
    const LvmDiskDesc* disk = dt->disks[i];
    if (disk == nullptr) continue;
    LvmLVDesc* lv = LvmGetLVPtr(disk->lvId);
    // A volume opened without validation is left out of the test, so its inconsistent entries do
    // not stop a checkpoint.
    if (lv != nullptr && lv->openMode == LVM_OPEN_NOT_VALIDATED) continue;
    if (disk->copyIndex < 0 || disk->copyIndex >= ct->slots) {
      TRACE(TR_LVM, "Disk index %d (%s) contains invalid copy index %d (defined copy entries = %d).\n", i, disk->name,
            static_cast<int>(disk->copyIndex), static_cast<int>(ct->slots));
      valid = false;
      continue;
    }
    const LvmCopyEntry* copy = ct->copies[disk->copyIndex];
    if (copy == nullptr) {
      TRACE(TR_LVM, "Copy set %d not found for disk index %d (%s).\n", static_cast<int>(disk->copyIndex), i,
            disk->name);
      valid = false;
      continue;
    }
    bool listed = false;
    // The disk may stand at any place of the set, so all places are searched. Example: disk index
    // 3 with copy index 1 passes if copy set 1 holds 3 in one of its places, and fails if the set
    // holds only 2 and -1.
    for (int k = 0; k < LVM_MAX_COPIES; ++k) listed = listed || copy->disks[k] == disk->diskIndex;
    if (!listed) {
      TRACE(TR_LVM, "Copy set %d does not contain a reference to disk index %d (%s).\n",
            static_cast<int>(disk->copyIndex), i, disk->name);
      valid = false;
    }
  }
  return valid;
}

// The reverse direction of IsValidDiskTable: every place in use must lead to an existing disk
// entry, and at least one of those disks must be SYNCD, since a set of stale or offline copies has
// no current data.
bool IsValidCopyTable() {
  bool valid = true;
  const LvmDiskTable* dt = LVMV->diskTable;
  const LvmCopyTable* ct = LVMV->copyTable;
  for (int c = 0; c < ct->slots; ++c) {
    const LvmCopyEntry* copy = ct->copies[c];
    if (copy == nullptr) continue;
    LvmLVDesc* lv = LvmGetLVPtr(copy->lvId);
    if (lv != nullptr && lv->openMode == LVM_OPEN_NOT_VALIDATED) continue;
    bool synced = false;
    for (int k = 0; k < LVM_MAX_COPIES; ++k) {
      int d = copy->disks[k];
      // An unused place holds -1 and is skipped. Any other negative number falls into the range
      // test below and counts as a fault.
      if (d == -1) continue;
      if (d < 0 || d >= dt->slots) {
        TRACE(TR_LVM, "Copy set %d contains invalid disk index %d (defined disk entries = %d).\n", c, d,
              static_cast<int>(dt->slots));
        valid = false;
        continue;
      }
      if (dt->disks[d] == nullptr) {
        TRACE(TR_LVM, "Copy set %d references disk index %d which is not found in disk table.\n", c, d);
        valid = false;
        continue;
      }
      synced = synced || dt->disks[d]->copyState == LVM_COPY_SYNCD;
    }
    // A set whose places are all -1 ends here too, because no disk has set `synced`.
    if (!synced) {
      TRACE(TR_LVM, "Copy set %d does not contain at least one disk copy in SYNCD state.\n", c);
      valid = false;
    }
  }
  return valid;
}

// Checks the partition entries of one logical volume: each must name an existing copy set, and the
// allocated mark must agree with the entry's position. A volume with no defined entries, or one
// opened without validation, counts as valid.
bool IsValidLPTable(int lvId) {
  LvmLVDesc* lv = LvmGetLVPtr(lvId);
  if (!lvm::LvIdValid(lvId) || lv == nullptr) {
    TRACE(TR_LVM, "Invalid logical volume id - %d.\n", lvId);
    pkLogicAbort("lvId >= LVM_DB && lvId <= LVM_LOG2", __FILE__, __LINE__, "LVMCKPT023");
    return false;
  }
  if (lv->openMode == LVM_OPEN_NOT_VALIDATED || lv->definedEntries == 0) return true;
  const LvmCopyTable* ct = LVMV->copyTable;
  const char* name = LvmGetLVName(lvId);
  bool valid = true;
  for (int32_t n = 0; n < lv->definedEntries; ++n) {
    const LvmLPEntry& e = lv->lpTable[n];
    if (e.copyIndex < 0 || e.copyIndex >= ct->slots) {
      TRACE(TR_LVM, "%s logical partition %ld contains invalid copy set index %d (defined copy entries = %d).\n", name,
            static_cast<long>(n), static_cast<int>(e.copyIndex), static_cast<int>(ct->slots));
      valid = false;
    } else if (ct->copies[e.copyIndex] == nullptr) {
      TRACE(TR_LVM, "Copy set %d not found for %s logical partition %ld.\n", static_cast<int>(e.copyIndex), name,
            static_cast<long>(n));
      valid = false;
    }
    // Allocated partitions must form an unbroken run from entry 0. Example: with 8 defined and 5
    // allocated entries, entries 0 to 4 must carry the mark and 5 to 7 must not; a mark on entry
    // 6, or none on entry 2, makes the table invalid.
    bool allocated = (e.status & LVM_LP_ALLOCATED) != 0;
    if (n < lv->allocatedEntries && !allocated) {
      TRACE(TR_LVM, "%s active logical partition %ld not marked allocated (allocated entries = %ld).\n", name,
            static_cast<long>(n), static_cast<long>(lv->allocatedEntries));
      valid = false;
    } else if (n >= lv->allocatedEntries && allocated) {
      TRACE(TR_LVM, "%s inactive logical partition %ld marked allocated (allocated entries = %ld).\n", name,
            static_cast<long>(n), static_cast<long>(lv->allocatedEntries));
      valid = false;
    }
  }
  return valid;
}

// Tests the tables of the checkpoint type; an inconsistency ends the process.
void TestTables(int type, int lvId) {
  // The tests follow what BuildTables will write for the same type. A restart checkpoint writes no
  // table, so it has nothing to test.
  switch (type) {
    case LVM_CKPT_RESTART:
      return;
    case LVM_CKPT_DISK:
      if (!IsValidDiskTable()) {
        OUT_DIAG("Disk table contains invalid checkpoint data.~");
        pkLogicAbort("IsValidDiskTable()", __FILE__, __LINE__, "LVMCKPT693");
      }
      return;
    case LVM_CKPT_COPY: {
      // Both tests run before either result is looked at, so the trace shows the faults of both
      // tables. If both fail, the disk table's code is the one reported.
      bool disks = IsValidDiskTable();
      bool copies = IsValidCopyTable();
      if (!disks || !copies) {
        OUT_DIAG("Copy table contains invalid checkpoint data.~");
        pkLogicAbort(!disks ? "IsValidDiskTable()" : "IsValidCopyTable()", __FILE__, __LINE__,
                     !disks ? "LVMCKPT493" : "LVMCKPT593");
      }
      return;
    }
    case LVM_CKPT_LP:
      if (!IsValidLPTable(lvId)) {
        OUT_DIAG("%s logical partition table contains invalid checkpoint data.~", LvmGetLVName(lvId));
        pkLogicAbort("IsValidLPTable(lvId)", __FILE__, __LINE__, "LVMCKPT393");
      }
      return;
    case LVM_CKPT_ALL:
      if (!LvmTablesValid()) {
        OUT_DIAG("One or more LVM tables contain invalid checkpoint data.~");
        pkLogicAbort("LvmTablesValid()", __FILE__, __LINE__, "LVMCKPT293");
      }
      return;
    default:
      OUT_DIAG("Invalid LVM checkpoint type - %d.~", type);
      pkLogicAbort("type >= 0 && type <= 4", __FILE__, __LINE__, "LVMCKPT129");
  }
}

// Builds the pages of one table: true, or false after message 132. Tables
// that outgrow their pages end the process.
bool BuildDiskTable(uint64_t ckptNum, std::vector<CkptPages>* out) {
  // Space is taken for the largest table allowed, and LvmBuildDiskTablePages sets how many pages
  // were really filled. The buffer enters the set only on success; on the failure paths it is
  // freed here or was never obtained, so the caller has no stray buffer to release.
  CkptPages p;
  p.firstPage = LVM_DISK_TABLE_PAGE;
  p.pages = static_cast<unsigned char*>(PK_ALLOC(static_cast<size_t>(LVM_DISK_TABLE_PAGES) * LVM_PAGE_SIZE));
  if (p.pages == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "disk table checkpoint pages", LVM_DISK_TABLE_PAGES * LVM_PAGE_SIZE);
    return false;
  }
  if (LvmBuildDiskTablePages(p.pages, ckptNum, &p.count) != LVM_OK) {
    PK_FREE(p.pages);
    OUT_DIAG("Disk Table exceeds the maximum size of %d pages.~", LVM_DISK_TABLE_PAGES);
    pkLogicAbort("diskTablePages <= 14", __FILE__, __LINE__, "LVMCKPT645");
    return false;
  }
  // Traced when the table needs more than one page. Example: a table of 3 pages is reported as
  // exceeding 2 pages.
  if (p.count > 1) TRACE(TR_LVM, "Disk Table exceeds %d %s, adding another page to table.\n", p.count - 1, PageWord(p.count - 1));
  out->push_back(p);
  return true;
}

// Works as BuildDiskTable does, with the copy table's own first page and page limit.
bool BuildCopyTable(uint64_t ckptNum, std::vector<CkptPages>* out) {
  CkptPages p;
  p.firstPage = LVM_COPY_TABLE_PAGE;
  p.pages = static_cast<unsigned char*>(PK_ALLOC(static_cast<size_t>(LVM_COPY_TABLE_PAGES) * LVM_PAGE_SIZE));
  if (p.pages == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "copy table checkpoint pages", LVM_COPY_TABLE_PAGES * LVM_PAGE_SIZE);
    return false;
  }
  if (LvmBuildCopyTablePages(p.pages, ckptNum, &p.count) != LVM_OK) {
    PK_FREE(p.pages);
    OUT_DIAG("Copy Table exceeds the maximum size of %d pages.~", LVM_COPY_TABLE_PAGES);
    pkLogicAbort("copyTablePages <= 6", __FILE__, __LINE__, "LVMCKPT763");
    return false;
  }
  if (p.count > 1) TRACE(TR_LVM, "Copy Table exceeds %d %s, adding another page to table.\n", p.count - 1, PageWord(p.count - 1));
  out->push_back(p);
  return true;
}

bool BuildLPTable(int lvId, uint64_t ckptNum, std::vector<CkptPages>* out) {
  LvmLVDesc* lv = LvmGetLVPtr(lvId);
  CkptPages p;
  int pageCount = 0;
  // Unlike the disk and copy tables, the place and the page limit of a partition table depend on
  // the volume, so both are looked up here; the lookup also rejects an unknown volume id.
  if (lv == nullptr || LvmLPTablePages(lvId, &p.firstPage, &pageCount) != LVM_OK) {
    TRACE(TR_LVM, "Invalid logical volume id - %d.\n", lvId);
    pkLogicAbort("lvId >= LVM_DB && lvId <= LVM_LOG2", __FILE__, __LINE__, "LVMCKPT123");
    return false;
  }
  size_t bytes = static_cast<size_t>(pageCount) * LVM_PAGE_SIZE;
  p.pages = static_cast<unsigned char*>(PK_ALLOC(bytes));
  if (p.pages == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "partition table checkpoint pages", static_cast<int>(bytes));
    return false;
  }
  if (LvmBuildLPTablePages(lv, p.pages, ckptNum, &p.count) != LVM_OK) {
    PK_FREE(p.pages);
    OUT_DIAG("The %s LP Table exceeds the maximum size of %d pages.~", LvmGetLVName(lvId), pageCount);
    pkLogicAbort("lpTablePages <= maximum", __FILE__, __LINE__, "LVMCKPT227");
    return false;
  }
  if (p.count > 1)
    TRACE(TR_LVM, "The %s LP Table exceeds %d %s, adding another page to table.\n", LvmGetLVName(lvId), p.count - 1,
          PageWord(p.count - 1));
  out->push_back(p);
  return true;
}

// A copy checkpoint carries the disk table as well, because the two refer to each other. The first
// failure stops the chain, but tables already built stay in the set, so the caller must free it on
// false too. A restart checkpoint takes the default branch and leaves the set empty.
bool BuildTables(int type, int lvId, uint64_t ckptNum, std::vector<CkptPages>* out) {
  switch (type) {
    case LVM_CKPT_DISK:
      return BuildDiskTable(ckptNum, out);
    case LVM_CKPT_COPY:
      return BuildDiskTable(ckptNum, out) && BuildCopyTable(ckptNum, out);
    case LVM_CKPT_LP:
      return BuildLPTable(lvId, ckptNum, out);
    case LVM_CKPT_ALL:
      return BuildDiskTable(ckptNum, out) && BuildCopyTable(ckptNum, out) && BuildLPTable(LVM_DB, ckptNum, out) &&
             BuildLPTable(LVM_LOG, ckptNum, out) && BuildLPTable(LVM_LOG2, ckptNum, out);
    default:
      return true;
  }
}

// Null marks a partition table, which WriteTables names after its logical volume instead.
const char* TableName(int firstPage) {
  switch (firstPage) {
    case LVM_DISK_TABLE_PAGE:
      return "Disk";
    case LVM_COPY_TABLE_PAGE:
      return "Copy";
    default:
      return nullptr;
  }
}

// Writes the built tables to one copy, stopping at the first failed write.
// The pages go out in batches of up to 64, each forced once after its last
// page (a checkpoint write, which also goes out while the volume manager
// halts). The restart page that makes them this checkpoint's is written
// only after that, so it never reaches the volume before them. A crash
// before the restart page leaves some of the tables' pages new, as a crash
// between the forces of single pages did: a table page read at start-up
// carries no checkpoint number that is checked.
bool WriteTables(LvmDiskDesc* disk, const std::vector<CkptPages>& set, uint64_t ckptNum, int checkBit) {
  char number[24];
  std::snprintf(number, sizeof(number), "%llu", static_cast<unsigned long long>(ckptNum));
  // The tables are laid end to end, so one batch can hold pages of several tables even though
  // their places in the fixed area differ. An empty set gives no batch and returns true, which
  // lets a restart checkpoint go straight on to the restart page.
  std::vector<uint32_t> physPages;
  std::vector<unsigned char*> pages;
  for (const CkptPages& p : set) {
    for (int i = 0; i < p.count; ++i) {
      physPages.push_back(static_cast<uint32_t>(p.firstPage + i));
      pages.push_back(p.pages + static_cast<size_t>(i) * LVM_PAGE_SIZE);
    }
  }
  const int total = static_cast<int>(pages.size());
  for (int at = 0; at < total; at += LVM_MAX_BATCH) {
    // The last batch takes what is left. Example: with batches of 64, 150 pages go out as 64, 64
    // and 22.
    int n = total - at < LVM_MAX_BATCH ? total - at : LVM_MAX_BATCH;
    if (!WritePhysPages(disk, physPages.data() + at, pages.data() + at, n, ckptNum, checkBit))
      return false;
  }
  for (const CkptPages& p : set) {
    if (const char* table = TableName(p.firstPage)) {
      TRACE(TR_LVM, "%s table checkpointed into %d page(s) on disk %s for CkptNum=%s.\n", table, p.count, disk->name,
            number);
    } else {
      int lvId = p.firstPage == LVM_DB_LPT_PAGE ? LVM_DB : p.firstPage == LVM_LOG_LPT_PAGE ? LVM_LOG : LVM_LOG2;
      TRACE(TR_LVM, "%s LP table checkpointed into %d page(s) on disk %s for CkptNum=%s.\n", LvmGetLVName(lvId),
            p.count, disk->name, number);
    }
  }
  return true;
}

// True when the copy holds every page of the built tables already: each
// page read back has its page address, no tear, and the same bytes between
// the checkpoint number and the trailer. Such a copy needs only its restart
// page: whatever a crash leaves of that write, the tables on the copy are
// the ones the restart page names (a table page's checkpoint number is not
// checked when it is read). False on any failed read. LVMV mutex held.
bool TablesAlreadyOnCopy(LvmDiskDesc* disk, const std::vector<CkptPages>& set) {
  if (!(disk->serverFlags & LVM_SERVER_DISK_OPEN)) return false;
  std::vector<uint32_t> physPages;
  std::vector<const unsigned char*> built;
  for (const CkptPages& p : set) {
    for (int i = 0; i < p.count; ++i) {
      physPages.push_back(static_cast<uint32_t>(p.firstPage + i));
      built.push_back(p.pages + static_cast<size_t>(i) * LVM_PAGE_SIZE);
    }
  }
  // With no tables there is nothing to compare, and the caller goes the normal way, where
  // WriteTables then writes nothing.
  if (physPages.empty()) return false;
  std::vector<unsigned char> read(static_cast<size_t>(LVM_MAX_BATCH) * LVM_PAGE_SIZE);
  const int total = static_cast<int>(physPages.size());
  for (int at = 0; at < total; at += LVM_MAX_BATCH) {
    const int n = total - at < LVM_MAX_BATCH ? total - at : LVM_MAX_BATCH;
    LvmBatchEntry entries[LVM_MAX_BATCH];
    for (int i = 0; i < n; ++i) {
      entries[i] = LvmBatchEntry{};
      entries[i].page = physPages[static_cast<size_t>(at + i)];
      entries[i].buffer = read.data() + static_cast<size_t>(i) * LVM_PAGE_SIZE;
    }
    AcquireXLatch(&disk->diskLatch, &LVMV->mutex);
    disk->request.count = 0;
    lvm::AppendOrders(disk, disk, entries, n, physPages.data() + at, nullptr);
    int result = lvm::RunOnCopy(disk, LVM_DISK_READ);
    ReleaseXLatch(&disk->diskLatch);
    // A failed read is not an error of the checkpoint: the caller writes the tables in full, and
    // that write decides whether the copy stays in use.
    if (result != 0) return false;
    for (int i = 0; i < n; ++i) {
      // The order of the tests matters. LvmRestoreUserBits checks the page for a tear and puts
      // back the bytes replaced when it was stamped; only after that can its content equal the
      // freshly built, unstamped page. The first 8 bytes are left out because the checkpoint
      // number differs each time.
      unsigned char* page = read.data() + static_cast<size_t>(i) * LVM_PAGE_SIZE;
      if (LvmGetPageAddr(page) != physPages[static_cast<size_t>(at + i)] ||
          LvmRestoreUserBits(page, disk->sectorSize, disk->sectorsPerPage) != 0 ||
          std::memcmp(page + 8, built[static_cast<size_t>(at + i)] + 8, LVM_TRAILER_OFFSET - 8) != 0)
        return false;
    }
  }
  return true;
}

// The number comes from the restart page in memory, not from a disk. A record that cannot be
// decoded counts as 0, so the next checkpoint then gets number 1.
uint64_t CurrentCkptNum() {
  LvmCkptRecord record{};
  if (LvmDecodeCkptRecord(LVMV->restartPage, &record) != LVM_OK) return 0;
  return record.ckptNum;
}

// Changes the restart page in memory only; it reaches a copy when WritePhysPage is called for
// LVM_RESTART_PAGE.
void PutCkptRecord(uint64_t ckptNum, uint32_t writeSeq) {
  LvmCkptRecord record{ckptNum, LVM_FORMAT_VERSION, writeSeq};
  LvmEncodeCkptRecord(LVMV->restartPage, &record);
}

// Takes a copy offline after a failed checkpoint write.
void ForceOfflineCkpt(LvmDiskDesc* disk) {
  if (disk->copyState == LVM_COPY_OFFLINE) {
    pkLogicAbort("diskP->copyState != LVM_COPY_OFFLINE", __FILE__, __LINE__, "LVMCKPT078");
    return;
  }
  // The new state makes the next attempt in Checkpoint pass over this copy, and it is also what
  // the rebuilt disk table will record.
  disk->copyState = LVM_COPY_OFFLINE;
  if (disk->serverFlags & LVM_SERVER_STARTED) lvm::diskServer.kill(disk);
  outMsgf(lvm::IsDb(disk) ? 203 : 205, disk->name);
}

// Wakes everyone waiting on ckptDone. Each way out of Checkpoint after the mark is set must come
// through here, or the next checkpoint would find it still set and end the process.
void EndCheckpoint() {
  LVMV->ckptInProg = 0;
  pkBroadcastCondition(&LVMV->ckptDone);
}

}  // namespace

int LvmTablesValid() {
  // The tests below follow these pointers without checking them, so missing tables are answered
  // first.
  if (LVMV == nullptr || LVMV->diskTable == nullptr || LVMV->copyTable == nullptr) return 0;
  // Each test runs to its end before the results are joined, so that the trace lists the faults of
  // all five tables and not just the first.
  bool disks = IsValidDiskTable();
  bool copies = IsValidCopyTable();
  bool db = IsValidLPTable(LVM_DB);
  bool log = IsValidLPTable(LVM_LOG);
  bool log2 = IsValidLPTable(LVM_LOG2);
  return disks && copies && db && log && log2 ? 1 : 0;
}

namespace {

// Goes through the copies in slot order, writing to each the tables and then the restart page. If
// a copy fails and another can stand in for it, the failed one goes offline and a whole new
// attempt begins; with no other copy the checkpoint fails. The LVMV mutex is held by the caller,
// updates must be allowed and no other checkpoint may be running.
int Checkpoint(int type, int lvId, bool keepTablesOnCopy) {
  if (!LVMV->updateAllowed) {
    pkLogicAbort("LVMV->updateAllowed", __FILE__, __LINE__, "LVMUPDATENOTALLOWED");
    return LVM_WRITE_FAILED;
  }
  if (LVMV->ckptInProg) {
    pkLogicAbort("!LVMV->ckptInProg", __FILE__, __LINE__, "LVMCKPT617");
    return LVM_WRITE_FAILED;
  }
  lvm::WaitWhileHalting();
  LVMV->ckptInProg = 1;
  LvmDiskTable* dt = LVMV->diskTable;
  // One pass is one attempt. Taking a copy offline changes the disk table, so copies already
  // written in this pass hold an outdated one and everything is tested, built and written again.
  for (;;) {
    // The number read back includes that of a failed attempt, since it was put into the restart
    // page in memory. Example: from 41 the first attempt uses 42; if a copy fails, the second uses
    // 43 and writes it to every remaining copy.
    uint64_t ckptNum = CurrentCkptNum() + 1;
    LVMV->checkBit ^= 1;
    PutCkptRecord(ckptNum, 0);
    int written = 0;
    bool restart = false;
    std::vector<CkptPages> tables;
    bool built = false;
    for (int slot = 0; slot < dt->slots && !restart; ++slot) {
      LvmDiskDesc* disk = dt->disks[slot];
      if (disk == nullptr || disk->copyState == LVM_COPY_OFFLINE) continue;
      // Tables are built when the first copy that is not offline is met, and the same pages then
      // serve the other copies of this attempt.
      if (!built) {
        TestTables(type, lvId);
        if (!BuildTables(type, lvId, ckptNum, &tables)) {
          FreeCkptPages(&tables);
          EndCheckpoint();
          return LVM_WRITE_FAILED;
        }
        built = true;
      }
      bool ok = true;
      if (keepTablesOnCopy && !tables.empty() && TablesAlreadyOnCopy(disk, tables)) {
        char number[24];
        std::snprintf(number, sizeof(number), "%llu", static_cast<unsigned long long>(ckptNum));
        TRACE(TR_LVM, "Tables on disk %s unchanged; only its restart page is written for CkptNum=%s.\n", disk->name,
              number);
      } else {
        ok = WriteTables(disk, tables, ckptNum, LVMV->checkBit);
      }
      if (ok) {
        // The restart page differs between copies in its write sequence: the first copy written
        // gets 1, the second 2. It has to be set again before each write.
        PutCkptRecord(ckptNum, static_cast<uint32_t>(written + 1));
        ok = WritePhysPage(disk, LVM_RESTART_PAGE, ckptNum, LVMV->checkBit, LVMV->restartPage) == 1;
      }
      // The mark is cleared and waiters are woken before this thread waits itself; otherwise
      // anyone waiting for the checkpoint would be held up for as long as the halt lasts.
      if (LVMV->halting) {
        EndCheckpoint();
        lvm::WaitWhileHalting();
      }
      if (ok) {
        ++written;
      } else if (LvmAltCopyAvailable(disk->copyIndex, disk->diskIndex)) {
        ForceOfflineCkpt(disk);
        restart = true;
      } else {
        outMsgf(258);
        FreeCkptPages(&tables);
        EndCheckpoint();
        return LVM_WRITE_FAILED;
      }
    }
    // Done before the restart is looked at, because the next attempt begins with a new, empty set
    // and would lose these buffers.
    FreeCkptPages(&tables);
    if (restart) continue;
    char number[24];
    std::snprintf(number, sizeof(number), "%llu", static_cast<unsigned long long>(ckptNum));
    TRACE(TR_LVM, "Checkpoint %s written to %d of %d disks.\n", number, written, static_cast<int>(dt->entries));
    EndCheckpoint();
    lvm::WaitWhileHalting();
    return LVM_OK;
  }
}

}  // namespace

// Writes the tables to each copy without first reading back what is there.
int LvmCheckpoint(int type, int lvId) { return Checkpoint(type, lvId, false); }

// Covers all tables, but a copy whose tables already match gets just a new restart page, which
// spares the table writes after an unchanged start.
int lvm::CheckpointAtStart() { return Checkpoint(LVM_CKPT_ALL, 0, true); }

// Prepares a copy in two steps: the restart page is zeroed, then all tables are written under the
// current checkpoint number. No valid restart page is written here; that is left to a later
// checkpoint that includes the copy. The LVMV mutex must be held, as WritePhysPage needs it.
int LvmInitCkptData(LvmDiskDesc* disk) {
  if (LVMV == nullptr || disk == nullptr) return LVM_WRITE_FAILED;
  unsigned char* zero = static_cast<unsigned char*>(pkAllocPage());
  if (zero == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "zero restart page", LVM_PAGE_SIZE);
    return LVM_WRITE_FAILED;
  }
  std::memset(zero, 0, LVM_PAGE_SIZE);
  // Zeroing comes first so that an old restart page on the volume cannot vouch for tables that are
  // only partly replaced if the preparation stops midway.
  int ok = WritePhysPage(disk, LVM_RESTART_PAGE, 0, 0, zero);
  pkFreePage(zero);
  if (!ok) return LVM_WRITE_FAILED;
  uint64_t ckptNum = CurrentCkptNum();
  std::vector<CkptPages> tables;
  bool built = BuildTables(LVM_CKPT_ALL, 0, ckptNum, &tables);
  bool written = built && WriteTables(disk, tables, ckptNum, LVMV->checkBit);
  FreeCkptPages(&tables);
  return written ? LVM_OK : LVM_WRITE_FAILED;
}

// ===========================================================================
// Restart records
// ===========================================================================

int lvmReadRestartRecord(int slot, void* buffer, int length) {
  if (LVMV == nullptr) return LVM_NOT_FOUND;
  if (buffer == nullptr || length < 0) return LVM_BAD_ARGUMENT;
  pkAcquireMutex(&LVMV->mutex);
  // The functions below that change the restart area keep this latch until their checkpoint has
  // ended, so a reader does not see their records half changed or the page while it is stamped for
  // writing.
  AcquireXLatch(&LVMV->tableLatch, &LVMV->mutex);
  int rc = LvmGetRestartSlot(LVMV->restartPage, slot, buffer, length) < 0 ? LVM_BAD_ARGUMENT : LVM_OK;
  ReleaseXLatch(&LVMV->tableLatch);
  pkReleaseMutex(&LVMV->mutex);
  return rc;
}

int lvmWriteRestartRecord(int slot, const void* buffer, int length) {
  LvmRestartRecordPut record{slot, buffer, length};
  return lvmWriteRestartRecords(&record, 1);
}

int lvmWriteRestartRecords(const LvmRestartRecordPut* records, int count) {
  if (LVMV == nullptr) return LVM_NOT_FOUND;
  if (records == nullptr || count < 1) return LVM_BAD_ARGUMENT;
  // Every record is checked before the first is stored, so one bad record leaves the restart page
  // untouched. Slot 1 is refused; slots 2 to LVM_RESTART_SLOTS may be written.
  for (int i = 0; i < count; ++i) {
    const LvmRestartRecordPut& r = records[i];
    if (r.buffer == nullptr || r.length < 0 || r.slot < 2 || r.slot > LVM_RESTART_SLOTS) return LVM_BAD_ARGUMENT;
  }
  pkAcquireMutex(&LVMV->mutex);
  if (!LVMV->updateAllowed) {
    pkReleaseMutex(&LVMV->mutex);
    pkLogicAbort("LVMV->updateAllowed", __FILE__, __LINE__, "LVMUPDATENOTALLOWED");
    return LVM_WRITE_FAILED;
  }
  AcquireXLatch(&LVMV->tableLatch, &LVMV->mutex);
  for (int i = 0; i < count; ++i)
    LvmPutRestartSlot(LVMV->restartPage, records[i].slot, records[i].buffer, records[i].length);
  // One checkpoint carries all the records, so they reach a copy together in a single page write.
  int rc = LvmCheckpoint(LVM_CKPT_RESTART, 0);
  ReleaseXLatch(&LVMV->tableLatch);
  pkReleaseMutex(&LVMV->mutex);
  // The page in memory already holds the new records while the copies may not, so a failure ends
  // the process instead of letting it go on with the two apart.
  if (rc != LVM_OK) {
    pkAbort("LOGWRITE778");
    return rc;
  }
  return LVM_OK;
}

int lvmDumpRestartArea(void* buffer, int size) {
  // The size is tested before anything else, so too small a buffer gives 7 even when the volume
  // manager is not running.
  if (size < LVM_RESTART_AREA_BYTES) return 7;
  if (LVMV == nullptr) return LVM_NOT_FOUND;
  if (buffer == nullptr) return LVM_BAD_ARGUMENT;
  pkAcquireMutex(&LVMV->mutex);
  AcquireXLatch(&LVMV->tableLatch, &LVMV->mutex);
  std::memcpy(buffer, LVMV->restartPage + kRestartAreaOffset, LVM_RESTART_AREA_BYTES);
  ReleaseXLatch(&LVMV->tableLatch);
  pkReleaseMutex(&LVMV->mutex);
  return LVM_OK;
}

int lvmRestoreRestartArea(const void* buffer, int size) {
  if (size < LVM_RESTART_AREA_BYTES) return 7;
  if (LVMV == nullptr) return LVM_NOT_FOUND;
  if (buffer == nullptr) return LVM_BAD_ARGUMENT;
  pkAcquireMutex(&LVMV->mutex);
  AcquireXLatch(&LVMV->tableLatch, &LVMV->mutex);
  // Replaces all slots at once and then writes them out with a restart checkpoint. A failed
  // checkpoint is returned to the caller here, whereas lvmWriteRestartRecords aborts.
  std::memcpy(LVMV->restartPage + kRestartAreaOffset, buffer, LVM_RESTART_AREA_BYTES);
  int rc = LvmCheckpoint(LVM_CKPT_RESTART, 0);
  ReleaseXLatch(&LVMV->tableLatch);
  pkReleaseMutex(&LVMV->mutex);
  return rc;
}

// ===========================================================================
// The volume list file
// ===========================================================================

int lvm::PrepareDefFile(DefFileWrite* list) {
  // Every field is set before the first return, so FinishDefFile and DropDefFile can be called
  // whatever happens here. The -1 in `written` means no temporary file has been written, which
  // keeps FinishDefFile from renaming anything.
  list->text.clear();
  list->temporary.clear();
  list->thread = 0;
  list->written = -1;
  list->error = 0;
  list->readResult = PS_FILE_OK;
  if (LVMV == nullptr || LVMV->diskTable == nullptr) return LVM_WRITE_FAILED;
  std::string oldText;
  list->readResult = psReadRegularFile(LVM_VOLUME_LIST_FILE, LVM_VOLUME_LIST_MAX_BYTES, &oldText);
  // Not replaced: what is at the name is not a volume list file.
  if (list->readResult == PS_FILE_NOT_REGULAR || list->readResult == PS_FILE_TOO_LARGE) return LVM_WRITE_FAILED;
  time_t now = pkNow();
  struct tm local {};
  pkLocalTime(&now, &local);
  LvmFormatShadowToken(&local, list->token);
  std::vector<std::string> names;
  const LvmDiskTable* dt = LVMV->diskTable;
  // Every disk in the table is listed whatever its copy state, offline ones included. The names
  // are copied into strings, so the list no longer depends on the disk table once it is prepared.
  for (int i = 0; i < dt->slots; ++i)
    if (dt->disks[i] != nullptr) names.emplace_back(dt->disks[i]->name);
  list->text = lvm::FormatVolumeList(oldText, list->token, names);
  return LVM_OK;
}

void lvm::WriteDefFileBeside(DefFileWrite* list) {
  list->written = lvm::WriteVolumeListBeside(LVM_VOLUME_LIST_FILE, list->text, &list->temporary);
  // errno is saved at once, since any later library call could change it before FinishDefFile
  // chooses its message.
  list->error = list->written != 0 ? errno : 0;
}

namespace {

// The thread forcing the directory of the list put in place at start-up
// (0 none), guarded by its own mutex: the waiter holds it while it joins, so
// no other waiter goes on before the force has ended.
std::mutex gListForceMutex;
int gListForceThread = 0;

int ForceVolumeListDirectoryThread(void*) {
  lvm::ForceVolumeListDirectory(LVM_VOLUME_LIST_FILE);
  return 0;
}

}  // namespace

// Joining under the mutex works because the forcing thread never takes it. Adding a lock of
// gListForceMutex to that thread would make both wait for each other.
void lvm::AwaitVolumeListForced() {
  std::lock_guard<std::mutex> guard(gListForceMutex);
  if (gListForceThread == 0) return;
  pkJoinThread(gListForceThread);
  gListForceThread = 0;
}

// Puts the prepared list in place and reports the outcome: rename the temporary file, force the
// directory so that the new name lasts, then record the token. It also takes lists whose
// preparation or writing failed, and turns those into messages.
int lvm::FinishDefFile(DefFileWrite* list, int prepared, bool forceLater) {
  const char* path = LVM_VOLUME_LIST_FILE;
  if (prepared != LVM_OK) {
    if (list->readResult == PS_FILE_TOO_LARGE) outMsgf(7835, path, static_cast<int>(LVM_VOLUME_LIST_MAX_BYTES));
    else if (list->readResult == PS_FILE_NOT_REGULAR) outMsgf(7834, path);
    return LVM_WRITE_FAILED;
  }
  int error = list->error;
  if (list->written == 0 && lvm::RenameVolumeListInPlace(path, list->temporary) != 0) error = errno;
  // After the rename the temporary name is gone; clearing it keeps a later DropDefFile from trying
  // to remove it.
  list->temporary.clear();
  if (list->written == 0 && error == 0) {
    std::lock_guard<std::mutex> guard(gListForceMutex);
    bool started = false;
    // The force goes to a thread if the caller allows it and no earlier thread is still to be
    // joined, as there is room to remember just one. In all other cases, a failed thread start
    // included, the directory is forced here before returning.
    if (forceLater && gListForceThread == 0) {
      int thread = 0;
      started = pkBeginNamedThread(ForceVolumeListDirectoryThread, nullptr, nullptr, &thread,
                                   "LvmForceVolumeList") == 0;
      if (started) gListForceThread = thread;
    }
    if (!started) lvm::ForceVolumeListDirectory(path);
  }
  if (list->written != 0 || error != 0) {
    // ELOOP, the system's error for symbolic links it will not or cannot follow, gets its own
    // message ahead of the general one.
    if (error == ELOOP) outMsgf(7836, path);
    outMsgf(222, "writing", path);
    return LVM_WRITE_FAILED;
  }
  // Recorded only once the new list is in place, so after a failure the remembered token is still
  // that of the last list written successfully.
  std::memcpy(LVMV->shadow.tokenWritten, list->token, sizeof(list->token));
  TRACE(TR_LVM, "Disk definition file rewritten to file '%s'.\n", path);
  return LVM_OK;
}

// For a list that was written beside the old one but will not be put in place. With no temporary
// name it does nothing, so it may also follow FinishDefFile.
void lvm::DropDefFile(DefFileWrite* list) {
  if (!list->temporary.empty()) unlink(list->temporary.c_str());
  list->temporary.clear();
}

int LvmWriteDefFile() {
  // A directory force still running from start-up is waited for first, so it has ended before this
  // list replaces the file. A failed preparation skips the write but still goes to FinishDefFile,
  // which reports it.
  lvm::AwaitVolumeListForced();
  lvm::DefFileWrite list;
  int prepared = lvm::PrepareDefFile(&list);
  if (prepared == LVM_OK) lvm::WriteDefFileBeside(&list);
  return lvm::FinishDefFile(&list, prepared);
}
