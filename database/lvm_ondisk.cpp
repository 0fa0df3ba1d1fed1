// The on-disk forms of the volume manager's records: the page trailer, the
// torn-write stamp, the restart slots and the checkpoint record, and the disk,
// copy and logical partition tables of the fixed area, each with a builder
// from the tables in memory and a reader that checks every length against the
// page. The layouts are in database/README.md ("Fixed area").
#include <cstdlib>
#include <cstring>

#include "database/lvm.h"
#include "database/lvm_disk.h"
#include "database/lvm_int.h"
#include "kernel/out.h"

using lvm::Get16;
using lvm::Get32;
using lvm::Get64;
using lvm::Put16;
using lvm::Put32;
using lvm::Put64;

namespace {

// The room ends at byte 8 + 4079 = 4087. The disk and copy table builders test against this limit
// before they place an entry.
constexpr int kPageRoom = 4079;  // content bytes counted from byte 8

// Disk table.
constexpr char kDiskTableId[] = "LVM Disk Table";  // 15 bytes with its zero
constexpr int kTableIdOffset = 8;
constexpr int kTableSlotsOffset = 24;
constexpr int kTableEntriesOffset = 26;
constexpr int kFirstEntryOffset = 28;
// The name starts at byte 78 and its closing zero adds one byte. A ten character name gives a
// length of 89: the name in bytes 78 to 87, the zero in byte 88.
constexpr int kEntryFixed = 79;  // an entry's length is its name's plus 79
constexpr int kEntrySectorSize = 18;
constexpr int kEntryCapacity = 22;
constexpr int kEntryPartitions = 26;
constexpr int kEntryDiskIndex = 64;
constexpr int kEntryCopyIndex = 66;
constexpr int kEntryResidual = 68;
constexpr int kEntryLvId = 70;
constexpr int kEntryCopyState = 71;
constexpr int kEntryName = 78;

// Copy table.
constexpr char kCopyTableId[] = "LVM Copy Table";
constexpr int kCopySlotSize = 28;
constexpr int kCopyIndex = 16;
constexpr int kCopyMirrorCount = 18;
constexpr int kCopyDisks = 20;
constexpr int kCopyLvId = 26;
constexpr int kCopyOpStatus = 27;
// A slot that starts at 4059 takes 28 bytes and ends at byte 4087, where the room ends. Builder
// and reader both turn the page on this limit and must keep the same one, since nothing on a page
// marks its last slot.
constexpr int kCopyLastOffset = kPageRoom - 20;  // a slot's offset plus 20 at most 4079

// Logical partition tables.
constexpr int kLptIdBytes = 20;
constexpr int kLptDefinedOffset = 28;
constexpr int kLptAllocatedOffset = 32;
constexpr int kLptFirstEntryOffset = 36;
constexpr int kLptEntrySize = 6;
constexpr int kLptLastOffset = 4081;

// Checkpoint record.
constexpr char kCkptId[] = "LVM Checkpoint Record";  // 22 bytes with its zero
constexpr int kCkptNumOffset = 24;
constexpr int kCkptVersionOffset = 32;
constexpr int kCkptWriteSeqOffset = 36;

// Returned for a torn page, but also for a null page or a geometry that StampGeometry refuses, so
// a caller cannot tell these apart.
constexpr int kTorn = -1;

// Yields null for an id without a partition table. The builder and the reader pass the result to
// strlen, so both first let LvmLPTablePages refuse such an id; the two switches must know the same
// ids.
const char* LptId(int lvId) {
  switch (lvId) {
    case LVM_DB:
      return "LVM DB LP Table";
    case LVM_LOG:
      return "LVM LOG1 LP Table";
    case LVM_LOG2:
      return "LVM LOG2 LP Table";
    default:
      return nullptr;
  }
}

unsigned char* PageAt(unsigned char* pages, int i) { return pages + static_cast<size_t>(i) * LVM_PAGE_SIZE; }
const unsigned char* PageAt(const unsigned char* pages, int i) {
  return pages + static_cast<size_t>(i) * LVM_PAGE_SIZE;
}

// Clears `count` pages and gives each its checkpoint number and pageAddr.
void PreparePages(unsigned char* pages, int count, int firstPhysical, uint64_t ckptNum) {
  // The zeros are needed later: the disk table reader takes a zero length word as the end of a
  // page's entries, and the builders do not write the gaps between the stored fields.
  std::memset(pages, 0, static_cast<size_t>(count) * LVM_PAGE_SIZE);
  for (int i = 0; i < count; ++i) {
    LvmSetPageCkptNum(PageAt(pages, i), ckptNum);
    LvmSetPageAddr(PageAt(pages, i), static_cast<uint32_t>(firstPhysical + i));
  }
}

void PutHeader(unsigned char* page, const char* id, size_t idBytes, uint16_t slots, uint16_t entries) {
  std::memcpy(page + kTableIdOffset, id, idBytes);
  Put16(page + kTableSlotsOffset, slots);
  Put16(page + kTableEntriesOffset, entries);
}

// The compared bytes include the closing zero, so a longer text that begins with the id does not
// match.
bool HeaderIs(const unsigned char* page, const char* id, size_t idBytes) {
  return std::memcmp(page + kTableIdOffset, id, idBytes) == 0;
}

}  // namespace

// ===========================================================================
// Trailer, checkpoint number, torn-write stamp
// ===========================================================================

void LvmSetPageAddr(unsigned char* page, uint32_t pageAddr) { Put32(page + LVM_TRAILER_OFFSET, pageAddr); }

uint32_t LvmGetPageAddr(const unsigned char* page) { return Get32(page + LVM_TRAILER_OFFSET); }

// The number fills the first eight bytes of a page, which is why restart slots and table headers
// start at byte 8. The verifying read compares these bytes as the version of a page.
void LvmSetPageCkptNum(unsigned char* page, uint64_t ckptNum) { Put64(page, ckptNum); }

uint64_t LvmGetPageCkptNum(const unsigned char* page) { return Get64(page); }

namespace {

// The save words have 16 bits, one for a sector, hence the limit of 16. A sector must reach past
// its bytes 8 and 9, which carry the stamp, and the sectors together must cover the page exactly,
// as the loops over them check no bounds.
bool StampGeometry(int sectorSize, int sectorsPerPage) {
  return sectorsPerPage <= 16 && sectorSize >= 16 && sectorSize * sectorsPerPage == LVM_PAGE_SIZE;
}

}  // namespace

// Stamps a page for writing. The low bits of bytes 8 and 9 of the sectors move into the save
// words, bit i for sector i, and the check bit takes their place. If two sectors have 1 and 0 in
// byte 8 and the check bit is 1, save word A ends in binary 01 and both sectors then show 1. A
// page of fewer than two sectors is left as it is.
int LvmSaveUserBits(unsigned char* page, int sectorSize, int sectorsPerPage) {
  if (sectorsPerPage < 2) return 0;
  if (page == nullptr || !StampGeometry(sectorSize, sectorsPerPage)) return kTorn;
  uint16_t saveA = Get16(page + LVM_SAVE_A_OFFSET);
  uint16_t saveB = Get16(page + LVM_SAVE_B_OFFSET);
  // The check bit comes in as bit 0 of save word A. It has to be picked up before the loop, whose
  // first round replaces that bit with the user bit of sector 0.
  unsigned char checkBit = static_cast<unsigned char>(saveA & 1);
  for (int i = 0; i < sectorsPerPage; ++i) {
    unsigned char* sector = page + static_cast<size_t>(i) * static_cast<size_t>(sectorSize);
    uint16_t bit = static_cast<uint16_t>(1u << i);
    saveA = static_cast<uint16_t>((sector[8] & 1) ? (saveA | bit) : (saveA & ~bit));
    saveB = static_cast<uint16_t>((sector[9] & 1) ? (saveB | bit) : (saveB & ~bit));
    sector[8] = static_cast<unsigned char>((sector[8] & ~1u) | checkBit);
    sector[9] = static_cast<unsigned char>((sector[9] & ~1u) | checkBit);
  }
  Put16(page + LVM_SAVE_A_OFFSET, saveA);
  Put16(page + LVM_SAVE_B_OFFSET, saveB);
  return 0;
}

// Undoes LvmSaveUserBits after a read and compares the stamps. Sector 0 is the reference, so a
// page is torn when a later sector differs from it; a mix of two writes shows if they carried
// different check bits. Call it once for a page read: it overwrites the save words, so a second
// call would put wrong user bits into the sectors.
int LvmRestoreUserBits(unsigned char* page, int sectorSize, int sectorsPerPage) {
  if (sectorsPerPage < 2) return 0;
  if (page == nullptr || !StampGeometry(sectorSize, sectorsPerPage)) return kTorn;
  uint16_t saveA = Get16(page + LVM_SAVE_A_OFFSET);
  uint16_t saveB = Get16(page + LVM_SAVE_B_OFFSET);
  unsigned char referenceA = page[8] & 1;
  unsigned char referenceB = page[9] & 1;
  bool torn = false;
  for (int i = 0; i < sectorsPerPage; ++i) {
    unsigned char* sector = page + static_cast<size_t>(i) * static_cast<size_t>(sectorSize);
    if ((sector[8] & 1) != referenceA || (sector[9] & 1) != referenceB) torn = true;
    sector[8] = static_cast<unsigned char>((sector[8] & ~1u) | ((saveA >> i) & 1u));
    sector[9] = static_cast<unsigned char>((sector[9] & ~1u) | ((saveB >> i) & 1u));
  }
  // The words are left with the stamp in bit 0 and zeros above it. WithCheckBit in the read code
  // takes the check bit from word A after this, and LvmSaveUserBits expects it in the same place.
  Put16(page + LVM_SAVE_A_OFFSET, referenceA);
  Put16(page + LVM_SAVE_B_OFFSET, referenceB);
  return torn ? kTorn : 0;
}

// ===========================================================================
// Restart slots and the checkpoint record
// ===========================================================================

int LvmRestartSlotOffset(int slot) {
  // Slots count from 1. The first lies right behind the checkpoint number at byte 8, the second at
  // 8 plus the slot size. Slot 0 and numbers past the last give -1, which the get and put
  // functions turn into their own failure.
  if (slot < 1 || slot > LVM_RESTART_SLOTS) return -1;
  return 8 + LVM_RESTART_SLOT_SIZE * (slot - 1);
}

// Copies at most one whole slot and returns the number of bytes copied. A longer request is cut to
// the slot size and the rest of the buffer stays as it was, so the caller has to look at the
// result.
int LvmGetRestartSlot(const unsigned char* restartPage, int slot, void* buffer, int length) {
  int offset = LvmRestartSlotOffset(slot);
  if (offset < 0 || restartPage == nullptr || buffer == nullptr || length < 0) return -1;
  if (length > LVM_RESTART_SLOT_SIZE) length = LVM_RESTART_SLOT_SIZE;
  std::memcpy(buffer, restartPage + offset, static_cast<size_t>(length));
  return length;
}

// Replaces just the first length bytes of the slot. What a longer record left behind them stays,
// unlike in LvmEncodeCkptRecord, which clears its slot first.
int LvmPutRestartSlot(unsigned char* restartPage, int slot, const void* buffer, int length) {
  int offset = LvmRestartSlotOffset(slot);
  if (offset < 0 || restartPage == nullptr || buffer == nullptr || length < 0) return -1;
  if (length > LVM_RESTART_SLOT_SIZE) length = LVM_RESTART_SLOT_SIZE;
  std::memcpy(restartPage + offset, buffer, static_cast<size_t>(length));
  return length;
}

void LvmEncodeCkptRecord(unsigned char* restartPage, const LvmCkptRecord* record) {
  if (restartPage == nullptr || record == nullptr) return;
  unsigned char* slot = restartPage + LvmRestartSlotOffset(LVM_RESTART_CKPT);
  std::memset(slot, 0, LVM_RESTART_SLOT_SIZE);
  std::memcpy(slot, kCkptId, sizeof(kCkptId));
  Put64(slot + kCkptNumOffset, record->ckptNum);
  Put32(slot + kCkptVersionOffset, record->version);
  Put32(slot + kCkptWriteSeqOffset, record->writeSeq);
}

// The id decides whether the slot holds a checkpoint record at all. Without it the result is
// LVM_INVALID_DATA and the caller's record stays untouched. The values themselves are not tested
// here.
int LvmDecodeCkptRecord(const unsigned char* restartPage, LvmCkptRecord* record) {
  if (restartPage == nullptr || record == nullptr) return LVM_BAD_ARGUMENT;
  const unsigned char* slot = restartPage + LvmRestartSlotOffset(LVM_RESTART_CKPT);
  if (std::memcmp(slot, kCkptId, sizeof(kCkptId)) != 0) return LVM_INVALID_DATA;
  record->ckptNum = Get64(slot + kCkptNumOffset);
  record->version = Get32(slot + kCkptVersionOffset);
  record->writeSeq = Get32(slot + kCkptWriteSeqOffset);
  return LVM_OK;
}

// ===========================================================================
// Disk table
// ===========================================================================

int LvmBuildDiskTablePages(unsigned char* pages, uint64_t ckptNum, int* pagesUsed) {
  if (pagesUsed != nullptr) *pagesUsed = 0;
  if (pages == nullptr || LVMV == nullptr || LVMV->diskTable == nullptr) return LVM_BAD_ARGUMENT;
  PreparePages(pages, LVM_DISK_TABLE_PAGES, LVM_DISK_TABLE_PAGE, ckptNum);
  const LvmDiskTable* table = LVMV->diskTable;
  // The reader takes as many entries as this count says, so table->entries must agree with the
  // number of occupied slots that the loop below finds.
  PutHeader(pages, kDiskTableId, sizeof(kDiskTableId), table->slots, table->entries);
  int page = 0;
  int at = kFirstEntryOffset;  // absolute offset in the page
  for (int i = 0; i < table->slots; ++i) {
    const LvmDiskDesc* disk = table->disks[i];
    // Empty slots take no room on disk. An entry carries its slot number in diskIndex, so the gaps
    // are not lost.
    if (disk == nullptr) continue;
    int nameLength = static_cast<int>(std::strlen(disk->name));
    int length = nameLength + kEntryFixed;
    // The two extra bytes keep room for the zero length word that sends the reader to the next
    // page. With ten character names, entries of 89 bytes, the 45th starts at 3944 and still fits;
    // the 46th would start at 4033 and goes to the next page.
    if ((at - LVM_CONTENT_OFFSET) + length + 2 > kPageRoom) {
      // The limit is reached when no page is left or when the entry would not fit an empty page,
      // as with a name of more than 3998 bytes. The pages filled so far keep their contents, but
      // pagesUsed stays 0.
      if (page + 1 >= LVM_DISK_TABLE_PAGES || length + 2 > kPageRoom) return LVM_TABLE_LIMIT;
      ++page;
      at = LVM_CONTENT_OFFSET;
    }
    unsigned char* entry = PageAt(pages, page) + at;
    Put16(entry, static_cast<uint32_t>(length));
    Put32(entry + kEntrySectorSize, static_cast<uint32_t>(disk->sectorSize));
    Put32(entry + kEntryCapacity, static_cast<uint32_t>(disk->capacity));
    Put32(entry + kEntryPartitions, static_cast<uint32_t>(disk->partitions));
    Put16(entry + kEntryDiskIndex, static_cast<uint16_t>(disk->diskIndex));
    Put16(entry + kEntryCopyIndex, static_cast<uint16_t>(disk->copyIndex));
    Put16(entry + kEntryResidual, static_cast<uint16_t>(disk->residual));
    entry[kEntryLvId] = disk->lvId;
    entry[kEntryCopyState] = disk->copyState;
    std::memcpy(entry + kEntryName, disk->name, static_cast<size_t>(nameLength) + 1);
    at += length;
  }
  if (pagesUsed != nullptr) *pagesUsed = page + 1;
  return LVM_OK;
}

// Reads the table back without copying the names: row.name points into pages, so the rows can be
// used only as long as that buffer stays. Entries before a bad one are already in rows when the
// reader gives up, so rows count only after LVM_OK.
int LvmParseDiskTablePages(const unsigned char* pages, int pageCount, int* slots, int* entries, LvmDiskTableRow* rows,
                           int maxRows) {
  if (pages == nullptr || pageCount < 1 || pageCount > LVM_DISK_TABLE_PAGES) return LVM_BAD_ARGUMENT;
  if (!HeaderIs(pages, kDiskTableId, sizeof(kDiskTableId))) {
    OUT_DIAG("The disk table of the volume has no disk table header.~");
    return LVM_INVALID_DATA;
  }
  int tableSlots = Get16(pages + kTableSlotsOffset);
  int tableEntries = Get16(pages + kTableEntriesOffset);
  if (slots != nullptr) *slots = tableSlots;
  if (entries != nullptr) *entries = tableEntries;
  if (tableEntries > tableSlots || tableEntries > maxRows || (tableEntries > 0 && rows == nullptr)) {
    OUT_DIAG("The disk table of the volume has %d entries in %d slots (room for %d).~", tableEntries, tableSlots,
             maxRows);
    return LVM_INVALID_DATA;
  }
  int page = 0;
  int at = kFirstEntryOffset;
  // n advances only when an entry has been read. A zero length turns the page instead, and the
  // page limit ends the loop if the header promises more entries than the pages hold.
  for (int n = 0; n < tableEntries;) {
    const unsigned char* base = PageAt(pages, page);
    int length = at + 2 <= LVM_CONTENT_END ? Get16(base + at) : 0;
    if (length == 0) {
      if (++page >= pageCount) {
        OUT_DIAG("The disk table of the volume ends after %d of its %d entries.~", n, tableEntries);
        return LVM_INVALID_DATA;
      }
      at = LVM_CONTENT_OFFSET;
      continue;
    }
    int nameLength = length - kEntryFixed;
    // The name needs at least one character, and the entry has to leave two bytes for the next
    // length word, as the builder does. The reads below rely on this test to stay inside the page.
    if (nameLength < 1 || at + length + 2 > LVM_CONTENT_END) {
      OUT_DIAG("Disk table entry %d on page %d has the bad length %d.~", n, LVM_DISK_TABLE_PAGE + page, length);
      return LVM_INVALID_DATA;
    }
    const unsigned char* entry = base + at;
    const char* name = reinterpret_cast<const char*>(entry + kEntryName);
    // The zero must stand exactly where the length puts it. A name ABC in an entry of length 82
    // has its zero in byte 81; an earlier zero is refused as well.
    if (entry[kEntryName + nameLength] != '\0' || std::memchr(name, '\0', static_cast<size_t>(nameLength)) != nullptr) {
      OUT_DIAG("Disk table entry %d on page %d has a name that does not match its length.~", n,
               LVM_DISK_TABLE_PAGE + page);
      return LVM_INVALID_DATA;
    }
    int32_t capacity = static_cast<int32_t>(Get32(entry + kEntryCapacity));
    // This value has no positive counterpart in 32 bits, so the sign change below would overflow.
    if (capacity == INT32_MIN) {
      OUT_DIAG("Disk table entry %d on page %d has the bad capacity %d.~", n, LVM_DISK_TABLE_PAGE + page, capacity);
      return LVM_INVALID_DATA;
    }
    LvmDiskTableRow& row = rows[n];
    row.name = name;
    row.nameLength = nameLength;
    row.sectorSize = static_cast<int32_t>(Get32(entry + kEntrySectorSize));
    row.capacity = capacity < 0 ? -capacity : capacity;
    row.partitions = static_cast<int32_t>(Get32(entry + kEntryPartitions));
    row.diskIndex = static_cast<int16_t>(Get16(entry + kEntryDiskIndex));
    row.copyIndex = static_cast<int16_t>(Get16(entry + kEntryCopyIndex));
    row.residual = static_cast<int16_t>(Get16(entry + kEntryResidual));
    row.lvId = entry[kEntryLvId];
    row.copyState = entry[kEntryCopyState];
    // The index is read as a signed number, so stored bytes of 65535 come back as -1 and are
    // refused here.
    if (row.diskIndex < 0 || row.diskIndex >= tableSlots) {
      OUT_DIAG("Disk table entry %d names the slot %d of a table of %d slots.~", n, row.diskIndex, tableSlots);
      return LVM_INVALID_DATA;
    }
    at += length;
    ++n;
  }
  return LVM_OK;
}

// ===========================================================================
// Copy table
// ===========================================================================

int LvmBuildCopyTablePages(unsigned char* pages, uint64_t ckptNum, int* pagesUsed) {
  if (pagesUsed != nullptr) *pagesUsed = 0;
  if (pages == nullptr || LVMV == nullptr || LVMV->copyTable == nullptr) return LVM_BAD_ARGUMENT;
  PreparePages(pages, LVM_COPY_TABLE_PAGES, LVM_COPY_TABLE_PAGE, ckptNum);
  const LvmCopyTable* table = LVMV->copyTable;
  PutHeader(pages, kCopyTableId, sizeof(kCopyTableId), table->slots, table->entries);
  int page = 0;
  int at = kFirstEntryOffset;
  for (int i = 0; i < table->slots; ++i) {
    const LvmCopyEntry* copy = table->copies[i];
    if (copy == nullptr) continue;
    // Slots have a fixed size, so their places follow from counting: 144 on the first page, where
    // they start at byte 28, and 145 on a later one, where they start at byte 8.
    if (at > kCopyLastOffset) {
      if (page + 1 >= LVM_COPY_TABLE_PAGES) return LVM_TABLE_LIMIT;
      ++page;
      at = LVM_CONTENT_OFFSET;
    }
    unsigned char* slot = PageAt(pages, page) + at;
    Put16(slot + kCopyIndex, static_cast<uint16_t>(copy->index));
    Put16(slot + kCopyMirrorCount, static_cast<uint16_t>(copy->mirrorCount));
    for (int k = 0; k < LVM_MAX_COPIES; ++k) Put16(slot + kCopyDisks + 2 * k, static_cast<uint16_t>(copy->disks[k]));
    slot[kCopyLvId] = copy->lvId;
    slot[kCopyOpStatus] = copy->opStatus;
    at += kCopySlotSize;
  }
  if (pagesUsed != nullptr) *pagesUsed = page + 1;
  return LVM_OK;
}

int LvmParseCopyTablePages(const unsigned char* pages, int pageCount, int* slots, int* entries, LvmCopyTableRow* rows,
                           int maxRows) {
  if (pages == nullptr || pageCount < 1 || pageCount > LVM_COPY_TABLE_PAGES) return LVM_BAD_ARGUMENT;
  if (!HeaderIs(pages, kCopyTableId, sizeof(kCopyTableId))) {
    OUT_DIAG("The copy table of the volume has no copy table header.~");
    return LVM_INVALID_DATA;
  }
  int tableSlots = Get16(pages + kTableSlotsOffset);
  int tableEntries = Get16(pages + kTableEntriesOffset);
  if (slots != nullptr) *slots = tableSlots;
  if (entries != nullptr) *entries = tableEntries;
  // The count in the header is held against the places that the given pages offer. Two pages would
  // have 144 + 145 = 289. With that bound the loop below cannot run past the last page.
  int room = 0;
  for (int p = 0; p < pageCount; ++p)
    room += (kCopyLastOffset - (p == 0 ? kFirstEntryOffset : LVM_CONTENT_OFFSET)) / kCopySlotSize + 1;
  if (tableEntries > tableSlots || tableEntries > maxRows || tableEntries > room ||
      (tableEntries > 0 && rows == nullptr)) {
    OUT_DIAG("The copy table of the volume has %d entries in %d slots (room for %d).~", tableEntries, tableSlots,
             maxRows < room ? maxRows : room);
    return LVM_INVALID_DATA;
  }
  int page = 0;
  int at = kFirstEntryOffset;
  for (int n = 0; n < tableEntries; ++n) {
    if (at > kCopyLastOffset) {
      ++page;
      at = LVM_CONTENT_OFFSET;
    }
    const unsigned char* slot = PageAt(pages, page) + at;
    LvmCopyTableRow& row = rows[n];
    row.index = static_cast<int16_t>(Get16(slot + kCopyIndex));
    row.mirrorCount = static_cast<int16_t>(Get16(slot + kCopyMirrorCount));
    for (int k = 0; k < LVM_MAX_COPIES; ++k) row.disks[k] = static_cast<int16_t>(Get16(slot + kCopyDisks + 2 * k));
    row.lvId = slot[kCopyLvId];
    if (row.index < 0 || row.index >= tableSlots) {
      OUT_DIAG("Copy table entry %d names the slot %d of a table of %d slots.~", n, row.index, tableSlots);
      return LVM_INVALID_DATA;
    }
    at += kCopySlotSize;
  }
  return LVM_OK;
}

// ===========================================================================
// Logical partition tables
// ===========================================================================

int LvmLPTablePages(int lvId, int* firstPage, int* pageCount) {
  int first = 0, count = 0;
  switch (lvId) {
    case LVM_DB:
      first = LVM_DB_LPT_PAGE;
      count = LVM_DB_LPT_PAGES;
      break;
    case LVM_LOG:
      first = LVM_LOG_LPT_PAGE;
      count = LVM_LOG_LPT_PAGES;
      break;
    case LVM_LOG2:
      first = LVM_LOG2_LPT_PAGE;
      count = LVM_LOG2_LPT_PAGES;
      break;
    default:
      return LVM_BAD_ARGUMENT;
  }
  if (firstPage != nullptr) *firstPage = first;
  if (pageCount != nullptr) *pageCount = count;
  return LVM_OK;
}

namespace {

// The page and offset of logical partition entry n.
void LptPlace(int n, int* page, int* offset) {
  constexpr int firstPageEntries = (kLptLastOffset - kLptFirstEntryOffset) / kLptEntrySize + 1;  // 675
  constexpr int otherPageEntries = (kLptLastOffset - LVM_CONTENT_OFFSET) / kLptEntrySize + 1;    // 679
  if (n < firstPageEntries) {
    *page = 0;
    *offset = kLptFirstEntryOffset + n * kLptEntrySize;
    return;
  }
  // Entry 674 is the last of the first page, at 36 + 674 * 6 = 4080. Entry 675 opens page 1 at
  // byte 8. Entry 1000 has 325 entries before it on that page and lies at 8 + 1950 = 1958.
  n -= firstPageEntries;
  *page = 1 + n / otherPageEntries;
  *offset = LVM_CONTENT_OFFSET + (n % otherPageEntries) * kLptEntrySize;
}

}  // namespace

int LvmBuildLPTablePages(const LvmLVDesc* lvDesc, unsigned char* pages, uint64_t ckptNum, int* pagesUsed) {
  if (pagesUsed != nullptr) *pagesUsed = 0;
  int first = 0, count = 0;
  if (lvDesc == nullptr || pages == nullptr || LvmLPTablePages(lvDesc->lvId, &first, &count) != LVM_OK)
    return LVM_BAD_ARGUMENT;
  // Refusing before PreparePages leaves the caller's pages as they were.
  if (lvDesc->definedEntries < 0 || lvDesc->definedEntries > LvmComputeLPTLimit(lvDesc->lvId) ||
      lvDesc->allocatedEntries < 0 || lvDesc->allocatedEntries > lvDesc->definedEntries)
    return LVM_LPT_LIMIT;
  PreparePages(pages, count, first, ckptNum);
  const char* id = LptId(lvDesc->lvId);
  std::memcpy(pages + kTableIdOffset, id, std::strlen(id) + 1);
  Put32(pages + kLptDefinedOffset, static_cast<uint32_t>(lvDesc->definedEntries));
  Put32(pages + kLptAllocatedOffset, static_cast<uint32_t>(lvDesc->allocatedEntries));
  int lastPage = 0;
  for (int32_t n = 0; n < lvDesc->definedEntries; ++n) {
    int page = 0, offset = 0;
    LptPlace(n, &page, &offset);
    unsigned char* e = PageAt(pages, page) + offset;
    const LvmLPEntry& entry = lvDesc->lpTable[n];
    Put16(e, static_cast<uint16_t>(entry.copyIndex));
    Put16(e + 2, entry.physPartition);
    // The move mark lives only in memory.
    e[4] = static_cast<unsigned char>(entry.status & ~LVM_LP_MOVE_INPROG);
    e[5] = entry.spare;
    lastPage = page;
  }
  // A table without entries still uses its first page, which holds the header and the counts.
  if (pagesUsed != nullptr) *pagesUsed = lastPage + 1;
  return LVM_OK;
}

int LvmParseLPTablePages(int lvId, const unsigned char* pages, int pageCount, int32_t* definedEntries,
                         int32_t* allocatedEntries, LvmLPEntry* entries, int maxEntries) {
  int first = 0, count = 0;
  if (pages == nullptr || LvmLPTablePages(lvId, &first, &count) != LVM_OK || pageCount < 1 || pageCount > count)
    return LVM_BAD_ARGUMENT;
  const char* id = LptId(lvId);
  if (std::memcmp(pages + kTableIdOffset, id, std::strlen(id) + 1) != 0) {
    OUT_DIAG("The %s partition table of the volume has no partition table header.~", LvmGetLVName(lvId));
    return LVM_INVALID_DATA;
  }
  int32_t defined = static_cast<int32_t>(Get32(pages + kLptDefinedOffset));
  int32_t allocated = static_cast<int32_t>(Get32(pages + kLptAllocatedOffset));
  if (definedEntries != nullptr) *definedEntries = defined;
  if (allocatedEntries != nullptr) *allocatedEntries = allocated;
  int lastPage = 0, lastOffset = 0;
  // The place of the last entry shows whether the given pages suffice: 1000 entries end on page 1
  // and so need two pages. Without entries there is no last one, and page 0 is enough.
  if (defined > 0) LptPlace(defined - 1, &lastPage, &lastOffset);
  if (defined < 0 || allocated < 0 || allocated > defined || defined > LvmComputeLPTLimit(lvId) ||
      defined > maxEntries || (defined > 0 && (entries == nullptr || lastPage >= pageCount))) {
    OUT_DIAG("The %s partition table of the volume has %d entries, %d allocated (room for %d).~", LvmGetLVName(lvId),
             defined, allocated, maxEntries);
    return LVM_INVALID_DATA;
  }
  for (int32_t n = 0; n < defined; ++n) {
    int page = 0, offset = 0;
    LptPlace(n, &page, &offset);
    const unsigned char* e = PageAt(pages, page) + offset;
    entries[n].copyIndex = static_cast<int16_t>(Get16(e));
    entries[n].physPartition = Get16(e + 2);
    entries[n].status = e[4];
    entries[n].spare = e[5];
  }
  return LVM_OK;
}
