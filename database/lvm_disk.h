// lvm_disk: the on-disk areas of the volume manager: the fixed area, the page
// trailer and the torn-write stamp.
#pragma once

#include "database/lvm.h"

// ===========================================================================
// On-disk areas: the fixed area, the page trailer and the torn-write stamp
// ===========================================================================
// All integers little-endian, 64-bit values low word first.

// Physical pages of the fixed area.
constexpr int LVM_RESTART_PAGE = 1;
constexpr int LVM_DISK_TABLE_PAGE = 2;
constexpr int LVM_DISK_TABLE_PAGES = 14;
constexpr int LVM_COPY_TABLE_PAGE = 20;
constexpr int LVM_COPY_TABLE_PAGES = 6;
constexpr int LVM_LOG_LPT_PAGE = 30;
constexpr int LVM_LOG_LPT_PAGES = 5;
constexpr int LVM_LOG2_LPT_PAGE = 35;
constexpr int LVM_LOG2_LPT_PAGES = 2;
constexpr int LVM_DB_LPT_PAGE = 40;
constexpr int LVM_DB_LPT_PAGES = 200;

// The trailer: pageAddr at 4088, save words A and B at 4092 and 4094.
constexpr int LVM_TRAILER_OFFSET = 4088;
constexpr int LVM_SAVE_A_OFFSET = 4092;
constexpr int LVM_SAVE_B_OFFSET = 4094;
// Bytes 8 to 4087 of a table page are its content.
constexpr int LVM_CONTENT_OFFSET = 8;
constexpr int LVM_CONTENT_END = 4088;

// Restart slots 1 to 8 of 510 bytes from byte 8 of the restart page.
constexpr int LVM_RESTART_SLOTS = 8;
constexpr int LVM_RESTART_SLOT_SIZE = 510;
constexpr int LVM_RESTART_CKPT = 1;
constexpr int LVM_RESTART_DB = 2;
constexpr int LVM_RESTART_LOG = 3;
constexpr int LVM_RESTART_BACKUP = 7;
constexpr int LVM_FORMAT_VERSION = 90;

void LvmSetPageAddr(unsigned char* page, uint32_t pageAddr);
uint32_t LvmGetPageAddr(const unsigned char* page);
// The checkpoint number in bytes 0 to 7 of a fixed-area page.
void LvmSetPageCkptNum(unsigned char* page, uint64_t ckptNum);
uint64_t LvmGetPageCkptNum(const unsigned char* page);

// Torn-write stamp of a page of several sectors (2 to 16): before a write
// the caller puts the page's check bit into bit 0 of both save words and
// calls LvmSaveUserBits; after the write or a read LvmRestoreUserBits puts
// the saved bits back and leaves the check bit in both save words. Both
// give 0 at once for fewer than two sectors per page; -1 for a geometry that
// does not make a page, and LvmRestoreUserBits -1 for a partly written page.
int LvmSaveUserBits(unsigned char* page, int sectorSize, int sectorsPerPage);
int LvmRestoreUserBits(unsigned char* page, int sectorSize, int sectorsPerPage);

// Byte offset of restart slot 1 to 8 in the restart page, -1 for another.
int LvmRestartSlotOffset(int slot);
// Copy at most 510 bytes out of or into a slot: the bytes copied, or -1
// for a bad slot or length.
int LvmGetRestartSlot(const unsigned char* restartPage, int slot, void* buffer, int length);
int LvmPutRestartSlot(unsigned char* restartPage, int slot, const void* buffer, int length);

// The checkpoint record in restart slot 1.
struct LvmCkptRecord {
  uint64_t ckptNum;
  uint32_t version;
  uint32_t writeSeq;
};
void LvmEncodeCkptRecord(unsigned char* restartPage, const LvmCkptRecord* record);
// 0, or 4 when the slot does not hold a checkpoint record.
int LvmDecodeCkptRecord(const unsigned char* restartPage, LvmCkptRecord* record);

// A disk table entry read from a volume; the name points into the page.
struct LvmDiskTableRow {
  const char* name;
  int nameLength;
  int32_t sectorSize;
  int32_t capacity;
  int32_t partitions;
  int16_t diskIndex;
  int16_t copyIndex;
  int16_t residual;
  uint8_t lvId;
  uint8_t copyState;
};

// A copy table entry read from a volume.
struct LvmCopyTableRow {
  int16_t index;
  int16_t mirrorCount;
  int16_t disks[LVM_MAX_COPIES];
  uint8_t lvId;
};

// Lays out the disk table (the occupied slots in order) on its 14 pages
// (pages 2 to 15, each LVM_PAGE_SIZE bytes, cleared first), each with the
// checkpoint number and its pageAddr: 0 with the pages used, or 34 when the
// entries do not fit.
int LvmBuildDiskTablePages(unsigned char* pages, uint64_t ckptNum, int* pagesUsed);
// Reads the disk table from `pageCount` pages: 0 with the header's slots and
// entries and the rows (at most maxRows), or 4 after a diagnostic for a
// table that is not well formed (every length is checked against the page).
int LvmParseDiskTablePages(const unsigned char* pages, int pageCount, int* slots, int* entries,
                           LvmDiskTableRow* rows, int maxRows);
// The copy table (pages 20 to 25), in the same way.
int LvmBuildCopyTablePages(unsigned char* pages, uint64_t ckptNum, int* pagesUsed);
int LvmParseCopyTablePages(const unsigned char* pages, int pageCount, int* slots, int* entries,
                           LvmCopyTableRow* rows, int maxRows);
// A logical volume's partition table on its pages (LOG 30 to 34, LOG2 35 to
// 36, DB 40 to 239): the first page and the page count of lvId.
int LvmLPTablePages(int lvId, int* firstPage, int* pageCount);
int LvmBuildLPTablePages(const LvmLVDesc* lvDesc, unsigned char* pages, uint64_t ckptNum, int* pagesUsed);
// 0 with the two counts and the entries (at most maxEntries), or 4.
int LvmParseLPTablePages(int lvId, const unsigned char* pages, int pageCount, int32_t* definedEntries,
                         int32_t* allocatedEntries, LvmLPEntry* entries, int maxEntries);

// The whole partitions of a volume copy of `pages` pages behind its fixed
// area, floor((pages - 256) / 1024) or 0; the pages outside them (the fixed
// area and the end) in *residual when it is given.
int LvmPartitionsOfPages(int64_t pages, int32_t* residual);

// The physical page of logical page `page` on a copy of the set that holds
// its partition, physical partition `physPartition`.
inline uint32_t LvmPhysicalPage(uint32_t physPartition, uint32_t page) {
  return LVM_FIXED_PAGES + LVM_PARTITION_PAGES * physPartition + (page & (LVM_PARTITION_PAGES - 1));
}
