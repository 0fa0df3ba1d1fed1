// The fixed area of a volume byte for byte: the disk, copy and partition
// tables built from the tables in memory against fixtures laid out from the
// documented offsets, read back, and read from corrupt pages without
// overrun; the restart slots, the checkpoint record, the trailer and the
// torn-write stamp.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "database/lvm.h"
#include "database/lvm_disk.h"
#include "database/lvm_int.h"
#include "tests/database/db_test_support.h"
#include "tests/database/lvm_test_support.h"

namespace {

using lvmtest::LvmFixture;

// Checks the page builders and parsers of the fixed area against pages assembled by hand. The
// table tests first add volumes through the fixture, build pages from the tables in memory and
// compare them with a hand-made image. The parser is then given that image rather than the
// builder's output, so matching mistakes in the two cannot cancel out. Damaged copies of good
// pages must be refused. The restart, trailer and torn-write tests need no tables and work on
// plain page buffers.
constexpr int kPage = LVM_PAGE_SIZE;
// Eight different byte values, so a swapped byte order shows up at once. FixturePages spells the
// same number out byte by byte, so the two have to be changed together.
constexpr uint64_t kCkpt = 0x0102030405060708ULL;

// Little-endian writers of the fixtures, independent of the code under test.
void Le16(std::vector<unsigned char>& b, size_t at, uint32_t v) {
  // Only the low 16 bits are stored, so a negative index cast to uint32_t lands as two's
  // complement: -1 becomes FF FF, the mark of an empty disk slot in the copy table.
  b[at] = static_cast<unsigned char>(v);
  b[at + 1] = static_cast<unsigned char>(v >> 8);
}
void Le32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
}
// Copies the terminating zero as well and does not check the room: the caller must leave strlen +
// 1 bytes. A 10-character name at offset 78 fills an 89-byte disk entry exactly.
void Text(std::vector<unsigned char>& b, size_t at, const char* text) {
  std::memcpy(b.data() + at, text, std::strlen(text) + 1);
}

// Pages with the checkpoint number in front and their pageAddr behind.
std::vector<unsigned char> FixturePages(int count, int firstPhysical) {
  // Starting from zeros makes gaps significant: a byte the fixture does not set is expected to be
  // zero in the built page, reserved fields and unused tails included.
  std::vector<unsigned char> pages(static_cast<size_t>(count) * kPage, 0);
  for (int p = 0; p < count; ++p) {
    size_t base = static_cast<size_t>(p) * kPage;
    const unsigned char ckpt[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    std::memcpy(pages.data() + base, ckpt, 8);
    // Page p of the buffer carries its physical page number in the volume, not its place in the
    // buffer: with firstPhysical 40, the second page holds 41 at byte 4088.
    Le32(pages, base + 4088, static_cast<uint32_t>(firstPhysical + p));
  }
  return pages;
}

// The first differing byte, for a readable failure.
std::string FirstDifference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  // Compares the common length first, so a size mismatch is reported only when the shorter buffer
  // matches. An empty string means equal. Index 4104 is reported as page 1 byte 8.
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] != b[i])
      return "page " + std::to_string(i / kPage) + " byte " + std::to_string(i % kPage) + ": " + std::to_string(a[i]) +
             " != " + std::to_string(b[i]);
  return a.size() == b.size() ? "" : "sizes differ";
}

// ---------------------------------------------------------------------------
// Disk table
// ---------------------------------------------------------------------------

class LvmDiskTablePages : public LvmFixture {
 protected:
  // 46 volumes with names of 10 characters: 45 on the first page, one on
  // the second.
  void SetUp() override {
    // The override hides the base class's SetUp, so it is called here explicitly, before any
    // volume is added.
    LvmFixture::SetUp();
    for (int i = 0; i < 46; ++i) {
      char name[16];
      std::snprintf(name, sizeof(name), "/v/vol%04d", i);
      // Capacities cycle through 1280, 2304 and 3328 pages, that is 256 plus 1024 for each of one,
      // two or three partitions, and the logical volumes alternate, so neighbouring entries differ
      // and a mixed-up row is noticed.
      int16_t disk = AddVolume(name, 1280 + 1024 * (i % 3), i % 2 ? LVM_LOG : LVM_DB);
      Disk(disk)->copyState = i % 4 == 0 ? LVM_COPY_STALE : LVM_COPY_SYNCD;
    }
  }
};

// An entry is 78 fixed bytes, the name and its zero: 78 + 10 + 1 = 89. The first page has 4088 -
// 28 = 4060 bytes for entries, and 45 * 89 = 4005 fit while 46 * 89 = 4094 do not.
TEST_F(LvmDiskTablePages, FortyFiveEntriesOfTenCharactersFitAPage) {
  // The 0xEE fill proves that the builder clears what it does not set. The comparison below covers
  // the whole table area, so pages beyond the two in use must also come out zeroed, with
  // checkpoint number and page address.
  std::vector<unsigned char> built(static_cast<size_t>(LVM_DISK_TABLE_PAGES) * kPage, 0xEE);
  int used = 0;
  ASSERT_EQ(LvmBuildDiskTablePages(built.data(), kCkpt, &used), LVM_OK);
  EXPECT_EQ(used, 2);

  std::vector<unsigned char> fixture = FixturePages(LVM_DISK_TABLE_PAGES, 2);
  // The header stands on the first page only: the name at 8, the slot count at 24, the entry count
  // at 26 and entries from 28. Later pages begin their entries at 8, right after the checkpoint
  // number.
  Text(fixture, 8, "LVM Disk Table");
  Le16(fixture, 24, LVMV->diskTable->slots);
  Le16(fixture, 26, 46);
  for (int i = 0; i < 46; ++i) {
    // Entry 44 starts at 28 + 89 * 44 = 3944 and ends at 4033. Entry 45 is not split over the page
    // end but starts at byte 8 of the next page, offset 4104 in the buffer.
    size_t at = i < 45 ? 28 + 89 * static_cast<size_t>(i) : kPage + 8 + 89 * static_cast<size_t>(i - 45);
    LvmDiskDesc* disk = Disk(static_cast<int16_t>(i));
    // The entry begins with its own length, which tells a reader where the next one starts. Names
    // vary in length, so entries have no fixed stride.
    Le16(fixture, at, 89);
    Le32(fixture, at + 18, 4096);
    Le32(fixture, at + 22, static_cast<uint32_t>(disk->capacity));
    Le32(fixture, at + 26, static_cast<uint32_t>(disk->partitions));
    Le16(fixture, at + 64, static_cast<uint32_t>(i));
    Le16(fixture, at + 66, static_cast<uint32_t>(disk->copyIndex));
    Le16(fixture, at + 68, static_cast<uint32_t>(disk->residual));
    fixture[at + 70] = i % 2 ? LVM_LOG : LVM_DB;
    fixture[at + 71] = i % 4 == 0 ? LVM_COPY_STALE : LVM_COPY_SYNCD;
    Text(fixture, at + 78, disk->name);
  }
  EXPECT_EQ(FirstDifference(built, fixture), "");

  std::vector<LvmDiskTableRow> rows(46);
  int slots = 0, entries = 0;
  ASSERT_EQ(LvmParseDiskTablePages(fixture.data(), LVM_DISK_TABLE_PAGES, &slots, &entries, rows.data(), 46), LVM_OK);
  EXPECT_EQ(slots, LVMV->diskTable->slots);
  EXPECT_EQ(entries, 46);
  for (int i = 0; i < 46; ++i) {
    LvmDiskDesc* disk = Disk(static_cast<int16_t>(i));
    const LvmDiskTableRow& row = rows[static_cast<size_t>(i)];
    // The name is taken by nameLength, so a length that counted the terminating zero would fail
    // the comparison.
    EXPECT_EQ(std::string(row.name, static_cast<size_t>(row.nameLength)), disk->name);
    EXPECT_EQ(row.capacity, disk->capacity);
    EXPECT_EQ(row.partitions, disk->partitions);
    EXPECT_EQ(row.diskIndex, i);
    EXPECT_EQ(row.copyIndex, disk->copyIndex);
    EXPECT_EQ(row.residual, disk->residual);
    EXPECT_EQ(row.lvId, disk->lvId);
    EXPECT_EQ(row.copyState, disk->copyState);
    EXPECT_EQ(row.sectorSize, 4096);
  }
}

TEST_F(LvmDiskTablePages, ANegativeCapacityIsReadAsItsAbsoluteValue) {
  std::vector<unsigned char> pages(static_cast<size_t>(LVM_DISK_TABLE_PAGES) * kPage);
  ASSERT_EQ(LvmBuildDiskTablePages(pages.data(), 0, nullptr), LVM_OK);
  // Offset 28 is the first entry and 22 its capacity field. Volume 0 was added with 1280, so only
  // the sign changes and the row must show 1280 again.
  Le32(pages, 28 + 22, static_cast<uint32_t>(-1280));
  std::vector<LvmDiskTableRow> rows(46);
  ASSERT_EQ(LvmParseDiskTablePages(pages.data(), LVM_DISK_TABLE_PAGES, nullptr, nullptr, rows.data(), 46), LVM_OK);
  EXPECT_EQ(rows[0].capacity, 1280);
}

struct Corruption {
  const char* what;
  // Counted from the start of the whole buffer, not of a page: kPage + 8 is the first entry of the
  // second page.
  size_t offset;
  int width;  // 1, 2 or 4
  uint32_t value;
  // The number of rows the parser may fill. It is part of the case: a count of 46 is valid on
  // these pages and becomes an error only when there is room for 45.
  int maxRows;
};

// Every corrupt length or count is refused with 4 before anything is read
// beyond the page.
TEST_F(LvmDiskTablePages, CorruptPagesAreRefused) {
  // The second entry is damaged rather than the first, so the parser must step over a good entry
  // to reach it. It starts at 117: a length of 70 is below the 78 fixed bytes, and one of 4000
  // would end at 4117, past the trailer at 4088.
  const size_t second = 28 + 89;  // the second entry
  const Corruption cases[] = {
      {"no header", 8, 1, 'X', 46},
      {"more entries than slots", 26, 2, 999, 1000},
      {"more entries than the caller's room", 26, 2, 46, 45},
      {"an entry shorter than its fixed part", second, 2, 70, 46},
      {"an entry running past the page", second, 2, 4000, 46},
      {"a name without its zero", second + 78 + 10, 1, 'x', 46},
      {"a name shorter than its length", second + 78 + 3, 1, 0, 46},
      {"a disk slot beyond the table", second + 64, 2, 500, 46},
      {"entries ending before the count", kPage + 8, 2, 0, 46},
  };
  std::vector<unsigned char> good(static_cast<size_t>(LVM_DISK_TABLE_PAGES) * kPage);
  ASSERT_EQ(LvmBuildDiskTablePages(good.data(), 0, nullptr), LVM_OK);
  for (const Corruption& c : cases) {
    // Each case starts from a fresh copy of the good pages, so exactly one field is wrong at a
    // time.
    std::vector<unsigned char> pages = good;
    if (c.width == 1) pages[c.offset] = static_cast<unsigned char>(c.value);
    if (c.width == 2) Le16(pages, c.offset, c.value);
    if (c.width == 4) Le32(pages, c.offset, c.value);
    std::vector<LvmDiskTableRow> rows(static_cast<size_t>(c.maxRows));
    std::string console = dbtest::ConsoleDuring([&] {
      EXPECT_EQ(LvmParseDiskTablePages(pages.data(), LVM_DISK_TABLE_PAGES, nullptr, nullptr, rows.data(), c.maxRows),
                LVM_INVALID_DATA)
          << c.what;
    });
    // The return code alone is not enough: a refused table must also leave a message on the
    // console.
    EXPECT_NE(console.find("BQX9999D"), std::string::npos) << c.what;
  }
  // Two pages only: the last entry is not there.
  std::vector<LvmDiskTableRow> rows(46);
  // The page count passed is 1, so only the first 45 entries may be read while the header promises
  // 46. The second page does lie in the buffer, so the refusal has to come from respecting the
  // count.
  EXPECT_EQ(LvmParseDiskTablePages(good.data(), 1, nullptr, nullptr, rows.data(), 46), LVM_INVALID_DATA);
}

// ---------------------------------------------------------------------------
// Copy table
// ---------------------------------------------------------------------------

TEST_F(LvmFixture, TheCopyTableHolds144EntriesOnItsFirstPage) {
  for (int i = 0; i < 145; ++i) AddVolume("/c/" + std::to_string(i), 1280, LVM_DB);
  // Entry 7 gets disk 144 as its second copy, although that disk keeps entry 144 of its own. The
  // builder writes the table as it stands in memory, and the fixture expects disk 144 in both
  // entries.
  LvmCopyEntry* mirrored = LVMV->copyTable->copies[7];
  mirrored->disks[1] = 144;
  mirrored->mirrorCount = 2;
  mirrored->opStatus = LVM_COPY_SYNC_INPROG;

  std::vector<unsigned char> built(static_cast<size_t>(LVM_COPY_TABLE_PAGES) * kPage, 0xEE);
  int used = 0;
  ASSERT_EQ(LvmBuildCopyTablePages(built.data(), kCkpt, &used), LVM_OK);
  EXPECT_EQ(used, 2);
  std::vector<unsigned char> fixture = FixturePages(LVM_COPY_TABLE_PAGES, 20);
  Text(fixture, 8, "LVM Copy Table");
  Le16(fixture, 24, LVMV->copyTable->slots);
  Le16(fixture, 26, 145);
  for (int i = 0; i < 145; ++i) {
    // Entries are 28 bytes. The 145th would end at 28 + 145 * 28 = 4088, exactly at the trailer,
    // yet the layout puts it on the next page; changing that limit would move the entries behind
    // it.
    size_t at = i < 144 ? 28 + 28 * static_cast<size_t>(i) : kPage + 8;
    Le16(fixture, at + 16, static_cast<uint32_t>(i));
    Le16(fixture, at + 18, i == 7 ? 2 : 1);
    Le16(fixture, at + 20, static_cast<uint32_t>(i));
    // 0xFFFF is -1 in 16 bits, an empty disk slot. The parser must give it back as -1, not 65535,
    // which the check of rows[144].disks[2] confirms.
    Le16(fixture, at + 22, i == 7 ? 144 : 0xFFFF);
    Le16(fixture, at + 24, 0xFFFF);
    fixture[at + 26] = LVM_DB;
    fixture[at + 27] = i == 7 ? LVM_COPY_SYNC_INPROG : 0;
  }
  EXPECT_EQ(FirstDifference(built, fixture), "");

  std::vector<LvmCopyTableRow> rows(145);
  int slots = 0, entries = 0;
  ASSERT_EQ(LvmParseCopyTablePages(fixture.data(), LVM_COPY_TABLE_PAGES, &slots, &entries, rows.data(), 145), LVM_OK);
  EXPECT_EQ(entries, 145);
  EXPECT_EQ(rows[7].mirrorCount, 2);
  EXPECT_EQ(rows[7].disks[1], 144);
  EXPECT_EQ(rows[144].index, 144);
  EXPECT_EQ(rows[144].disks[2], -1);
  EXPECT_EQ(rows[144].lvId, LVM_DB);

  // 146 entries exceed both the 10 slots now in the header and the 145 rows the caller offers.
  Le16(fixture, 26, 146);
  Le16(fixture, 24, 10);
  EXPECT_EQ(LvmParseCopyTablePages(fixture.data(), LVM_COPY_TABLE_PAGES, nullptr, nullptr, rows.data(), 145),
            LVM_INVALID_DATA);
  // Slots (900) and rows (870) are sufficient here, but the pages are not: 144 entries on the
  // first and 145 on each of the other five make 869.
  Le16(fixture, 24, 900);
  Le16(fixture, 26, 870);
  std::vector<LvmCopyTableRow> many(870);
  EXPECT_EQ(LvmParseCopyTablePages(fixture.data(), LVM_COPY_TABLE_PAGES, nullptr, nullptr, many.data(), 870),
            LVM_INVALID_DATA);  // the six pages hold 869
}

// ---------------------------------------------------------------------------
// Logical partition tables
// ---------------------------------------------------------------------------

struct LptLayout {
  int lvId;
  // Physical page numbers within a volume. The ranges do not overlap: 30 to 34 for LVM_LOG, 35 and
  // 36 for LVM_LOG2, 40 to 239 for LVM_DB.
  int firstPage;
  int pages;
  const char* id;
};

TEST(LvmPartitionTablePlaces, EachLogicalVolumeHasItsPages) {
  const LptLayout cases[] = {{LVM_DB, 40, 200, "LVM DB LP Table"},
                             {LVM_LOG, 30, 5, "LVM LOG1 LP Table"},
                             {LVM_LOG2, 35, 2, "LVM LOG2 LP Table"}};
  for (const LptLayout& c : cases) {
    int first = 0, count = 0;
    ASSERT_EQ(LvmLPTablePages(c.lvId, &first, &count), LVM_OK);
    EXPECT_EQ(first, c.firstPage);
    EXPECT_EQ(count, c.pages);
  }
  EXPECT_EQ(LvmLPTablePages(4, nullptr, nullptr), LVM_BAD_ARGUMENT);
}

// The first DB partition table page holds 675 entries; the 676th is the
// first of page 41.
TEST_F(LvmFixture, The676thDatabasePartitionStartsPage41) {
  // A volume yields one partition for each 1024 pages beyond the first 256, so this capacity
  // defines exactly 676, one more than the first table page holds.
  AddVolume("/vol/big", 256 + 676LL * 1024, LVM_DB);
  LvmLVDesc* db = LvmGetLVPtr(LVM_DB);
  ASSERT_EQ(db->definedEntries, 676);
  for (int i = 0; i < 300; ++i) db->lpTable[i].status = LVM_LP_ALLOCATED;
  // The move flag must be masked out when the page is built: the fixture and the row read back
  // both expect plain LVM_LP_ALLOCATED for entry 299.
  db->lpTable[299].status = LVM_LP_ALLOCATED | LVM_LP_MOVE_INPROG;  // memory only
  // The statuses were set directly, so the counter is brought in line by hand; the header's
  // allocated count at byte 32 is expected to be 300.
  db->allocatedEntries = 300;

  std::vector<unsigned char> built(static_cast<size_t>(LVM_DB_LPT_PAGES) * kPage, 0xEE);
  int used = 0;
  ASSERT_EQ(LvmBuildLPTablePages(db, built.data(), kCkpt, &used), LVM_OK);
  EXPECT_EQ(used, 2);
  std::vector<unsigned char> fixture = FixturePages(LVM_DB_LPT_PAGES, 40);
  Text(fixture, 8, "LVM DB LP Table");
  // The counts are four bytes wide here, at 28 and 32, so entries start at 36 instead of 28 as in
  // the other tables.
  Le32(fixture, 28, 676);
  Le32(fixture, 32, 300);
  for (int i = 0; i < 676; ++i) {
    // Entries are 6 bytes: 675 of them end at 36 + 675 * 6 = 4086, and another would run into the
    // trailer at 4088.
    size_t at = i < 675 ? 36 + 6 * static_cast<size_t>(i) : kPage + 8;
    Le16(fixture, at, static_cast<uint32_t>(db->lpTable[i].copyIndex));
    Le16(fixture, at + 2, static_cast<uint32_t>(i));
    fixture[at + 4] = i < 300 ? LVM_LP_ALLOCATED : 0;
  }
  EXPECT_EQ(FirstDifference(built, fixture), "");

  std::vector<LvmLPEntry> back(676);
  int32_t defined = 0, allocated = 0;
  ASSERT_EQ(LvmParseLPTablePages(LVM_DB, fixture.data(), LVM_DB_LPT_PAGES, &defined, &allocated, back.data(), 676),
            LVM_OK);
  EXPECT_EQ(defined, 676);
  EXPECT_EQ(allocated, 300);
  EXPECT_EQ(back[675].physPartition, 675);
  EXPECT_EQ(back[299].status, LVM_LP_ALLOCATED);

  // Byte 12 is the D of DB in the table name. The over-limit case offers 200000 rows, so the
  // caller's room cannot be what refuses it. The loop below applies widths 1 and 4 only; a 2-byte
  // case would leave the pages undamaged.
  const Corruption cases[] = {
      {"no header", 8 + 4, 1, 'X', 676},
      {"more allocated than defined", 32, 4, 677, 676},
      {"beyond the limit", 28, 4, 135797, 200000},
      {"more than the caller's room", 28, 4, 676, 675},
      {"a negative count", 28, 4, 0xFFFFFFFFu, 676},
  };
  for (const Corruption& c : cases) {
    std::vector<unsigned char> pages = fixture;
    if (c.width == 1) pages[c.offset] = static_cast<unsigned char>(c.value);
    if (c.width == 4) Le32(pages, c.offset, c.value);
    std::vector<LvmLPEntry> rows(static_cast<size_t>(c.maxRows));
    EXPECT_EQ(LvmParseLPTablePages(LVM_DB, pages.data(), LVM_DB_LPT_PAGES, nullptr, nullptr, rows.data(), c.maxRows),
              LVM_INVALID_DATA)
        << c.what;
  }
  // Entries on a page the caller did not read.
  EXPECT_EQ(LvmParseLPTablePages(LVM_DB, fixture.data(), 1, nullptr, nullptr, back.data(), 676), LVM_INVALID_DATA);
}

TEST_F(LvmFixture, TheLogPartitionTableHasItsOwnName) {
  AddVolume("/vol/log", 256 + 3LL * 1024, LVM_LOG);
  std::vector<unsigned char> built(static_cast<size_t>(LVM_LOG_LPT_PAGES) * kPage);
  ASSERT_EQ(LvmBuildLPTablePages(LvmGetLVPtr(LVM_LOG), built.data(), 0, nullptr), LVM_OK);
  // The length 18 includes the terminating zero after the 17 characters.
  EXPECT_EQ(std::memcmp(built.data() + 8, "LVM LOG1 LP Table", 18), 0);
  // The second page of the log's table is physical page 31, since the table starts at 30.
  EXPECT_EQ(lvm::Get32(built.data() + 4088 + kPage), 31u);
  std::vector<LvmLPEntry> back(3);
  // The same pages are refused when read as LVM_LOG2, because the name in the header says LOG1.
  // This keeps one volume's table from being taken for another's.
  EXPECT_EQ(LvmParseLPTablePages(LVM_LOG2, built.data(), 2, nullptr, nullptr, back.data(), 3), LVM_INVALID_DATA);
  EXPECT_EQ(LvmParseLPTablePages(LVM_LOG, built.data(), 5, nullptr, nullptr, back.data(), 3), LVM_OK);
}

// ---------------------------------------------------------------------------
// Restart slots, checkpoint record, trailer
// ---------------------------------------------------------------------------

TEST(LvmRestartArea, SlotsAre510BytesFromByte8) {
  // Slots count from 1, and slot n starts at 8 + (n - 1) * 510: slot 3 is at 8 + 1020 = 1028.
  // Numbers outside 1 to 8 give -1.
  const int offsets[][2] = {{1, 8}, {2, 518}, {3, 1028}, {7, 3068}, {8, 3578}, {0, -1}, {9, -1}};
  for (const auto& o : offsets) EXPECT_EQ(LvmRestartSlotOffset(o[0]), o[1]) << o[0];
  EXPECT_EQ(LvmRestartSlotOffset(8) + LVM_RESTART_SLOT_SIZE, 4088);  // slot 8 ends at byte 4087

  std::vector<unsigned char> page(kPage, 0);
  std::vector<unsigned char> record(600, 0x5A);
  // A record longer than the slot is cut, not refused, and the return value tells how much was
  // stored: 510 of 600. Bytes 3577 and 4088 on either side must stay zero.
  EXPECT_EQ(LvmPutRestartSlot(page.data(), 8, record.data(), 600), 510);
  EXPECT_EQ(page[4087], 0x5A);
  EXPECT_EQ(page[4088], 0);  // the trailer is not touched
  EXPECT_EQ(page[3577], 0);
  std::vector<unsigned char> back(600, 0);
  // A read copies only the length asked for, so byte 72 of the buffer keeps its zero although the
  // slot holds more.
  EXPECT_EQ(LvmGetRestartSlot(page.data(), 8, back.data(), 72), 72);
  EXPECT_EQ(back[71], 0x5A);
  EXPECT_EQ(back[72], 0);
  EXPECT_EQ(LvmGetRestartSlot(page.data(), 9, back.data(), 10), -1);
  EXPECT_EQ(LvmPutRestartSlot(page.data(), 1, back.data(), -1), -1);
}

TEST(LvmRestartArea, TheCheckpointRecordIsByteExact) {
  std::vector<unsigned char> page(kPage, 0xCC);
  LvmCkptRecord record{0x1122334455667788ULL, LVM_FORMAT_VERSION, 2};
  LvmEncodeCkptRecord(page.data(), &record);
  std::vector<unsigned char> fixture(kPage, 0xCC);
  // Encoding clears all 510 bytes of the first slot before filling it, so nothing of an earlier
  // record remains. The 0xCC around it must survive: the page's leading checkpoint number, the
  // other slots and the trailer are not the encoder's to write.
  std::memset(fixture.data() + 8, 0, 510);
  Text(fixture, 8, "LVM Checkpoint Record");
  const unsigned char number[8] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  std::memcpy(fixture.data() + 32, number, 8);
  // The version is a literal, not the constant, so raising LVM_FORMAT_VERSION fails here and makes
  // the change of the disk format deliberate.
  Le32(fixture, 40, 90);
  Le32(fixture, 44, 2);
  EXPECT_EQ(FirstDifference(page, fixture), "");
  LvmCkptRecord back{};
  ASSERT_EQ(LvmDecodeCkptRecord(fixture.data(), &back), LVM_OK);
  EXPECT_EQ(back.ckptNum, record.ckptNum);
  EXPECT_EQ(back.version, 90u);
  EXPECT_EQ(back.writeSeq, 2u);
  fixture[8] = 'X';
  EXPECT_EQ(LvmDecodeCkptRecord(fixture.data(), &back), LVM_INVALID_DATA);
}

TEST(LvmPageTrailer, PageAddressAndCheckpointNumber) {
  std::vector<unsigned char> page(kPage, 0);
  LvmSetPageAddr(page.data(), 0xA1B2C3D4u);
  EXPECT_EQ(page[4088], 0xD4);
  EXPECT_EQ(page[4091], 0xA1);
  EXPECT_EQ(LvmGetPageAddr(page.data()), 0xA1B2C3D4u);
  LvmSetPageCkptNum(page.data(), 5);
  EXPECT_EQ(page[0], 5);
  EXPECT_EQ(LvmGetPageCkptNum(page.data()), 5u);
}

// ---------------------------------------------------------------------------
// Torn-write stamp
// ---------------------------------------------------------------------------

std::vector<unsigned char> UserPage(int seed) {
  std::vector<unsigned char> page(kPage);
  // An odd factor makes bit 0 follow the parity of i, so bytes 8 and 9 of a sector have opposite
  // low bits. Whatever the check bit, stamping has to change one of the two, and a lost user bit
  // cannot go unnoticed.
  for (int i = 0; i < kPage; ++i) page[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 13 + seed);
  page[4092] = page[4093] = page[4094] = page[4095] = 0;
  return page;
}

// Stamped with the check bit, a whole page restores to what the caller had
// and tells the check bit; the stamp covers bit 0 of bytes 8 and 9 of every
// sector.
TEST(LvmTornWrite, AWholePageRestoresAndGivesItsCheckBit) {
  // 256 bytes is the smallest sector tried: 16 sectors use up the 16 bits of the word at 4092, one
  // bit per sector.
  for (int sectorSize : {512, 1024, 2048, 256}) {
    int sectors = kPage / sectorSize;
    for (int checkBit = 0; checkBit <= 1; ++checkBit) {
      std::vector<unsigned char> page = UserPage(sectorSize + checkBit);
      // The caller hands over the check bit in the last four bytes, in both 16-bit words. Saving
      // replaces it there with the displaced user bits, and restoring puts it back in both.
      page[4092] = static_cast<unsigned char>(checkBit);
      page[4094] = static_cast<unsigned char>(checkBit);
      std::vector<unsigned char> original = page;
      ASSERT_EQ(LvmSaveUserBits(page.data(), sectorSize, sectors), 0);
      for (int s = 0; s < sectors; ++s) {
        EXPECT_EQ(page[static_cast<size_t>(s * sectorSize + 8)] & 1, checkBit);
        EXPECT_EQ(page[static_cast<size_t>(s * sectorSize + 9)] & 1, checkBit);
        // Bit s of the word at 4092 keeps the user's bit 0 from byte 8 of sector s. With 512-byte
        // sectors and check bit 1, byte 8 is 105, odd in each sector, so the low eight bits are
        // all set.
        EXPECT_EQ(((page[4092] | (page[4093] << 8)) >> s) & 1, original[static_cast<size_t>(s * sectorSize + 8)] & 1);
      }
      ASSERT_EQ(LvmRestoreUserBits(page.data(), sectorSize, sectors), 0);
      for (int i = 0; i < 4092; ++i) ASSERT_EQ(page[static_cast<size_t>(i)], original[static_cast<size_t>(i)]) << i;
      EXPECT_EQ(page[4092] | (page[4093] << 8), checkBit);
      EXPECT_EQ(page[4094] | (page[4095] << 8), checkBit);
    }
  }
}

// The first three sectors of a new image (check bit 1) over an old one
// (check bit 0): the read finds the page partly written.
TEST(LvmTornWrite, APartlyWrittenPageIsFound) {
  std::vector<unsigned char> before = UserPage(1), after = UserPage(2);
  after[4092] = after[4094] = 1;
  ASSERT_EQ(LvmSaveUserBits(before.data(), 512, 8), 0);
  ASSERT_EQ(LvmSaveUserBits(after.data(), 512, 8), 0);
  std::vector<unsigned char> onDisk = before;
  // Sectors 0 to 2 now carry stamp 1 and sectors 3 to 7 stamp 0, and that mix is what the restore
  // detects. Two images with the same check bit would look whole, so successive writes of a page
  // must flip it.
  std::memcpy(onDisk.data(), after.data(), 3 * 512);
  EXPECT_EQ(LvmRestoreUserBits(onDisk.data(), 512, 8), -1);
  // Restoring works in place, so a copy is used. The complete new image passes, which shows that
  // the mix of sectors caused the refusal above.
  std::vector<unsigned char> whole = after;
  EXPECT_EQ(LvmRestoreUserBits(whole.data(), 512, 8), 0);
}

TEST(LvmTornWrite, OneSectorPagesAreLeftAlone) {
  std::vector<unsigned char> page = UserPage(3);
  // A nonzero value where the stamp would go shows that neither call touches these bytes when the
  // page is a single sector.
  page[4092] = 7;
  std::vector<unsigned char> original = page;
  EXPECT_EQ(LvmSaveUserBits(page.data(), 4096, 1), 0);
  EXPECT_EQ(LvmRestoreUserBits(page.data(), 4096, 1), 0);
  EXPECT_EQ(page, original);
  // A geometry that does not make a page is refused, not followed.
  EXPECT_EQ(LvmSaveUserBits(page.data(), 512, 9), -1);
  // 128 * 32 does add up to 4096, but 32 sectors are more than the 16 bits of a stamp word can
  // describe. Refused calls must leave the page unchanged, as the last comparison checks.
  EXPECT_EQ(LvmRestoreUserBits(page.data(), 128, 32), -1);
  EXPECT_EQ(page, original);
}

}  // namespace
