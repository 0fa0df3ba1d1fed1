// The two reference tables against their definitions, entry by entry, the
// lookups the device layer and the library types make, and the builders'
// answer to a failed allocation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/pk.h"
#include "kernel/pk_int.h"
#include "library/mm.h"

namespace {

// Holds what one row of the device support table must contain. The fixture builds both reference
// tables anew for each test; the tests then compare the rows in order, try the lookups on them,
// and finally build the tables again with allocations made to fail. The count fields also decide
// which pointers of a row may be null.
struct ExpectedType {
  int devType;
  const char* name;
  // The fewest letters accepted as an abbreviation. ECARTRIDGE has 5, so ECART is found and ECA is
  // refused.
  int minAbbrev;
  int outputCode;
  uint32_t libKinds;
  uint32_t platforms;
  int idle;
  // Zero here means that the row's format pointer must be null; the model count below works in the
  // same way.
  int formats;
  int models;
  uint32_t defaultCapacity;
  // This count and the two after it may be zero, but the row must still have its capacity and
  // label blocks.
  int capacities;
  int ratios;
  int labels;
  int eject;
  int pairs;
  int pairs2;
};

// In table order.
const ExpectedType kTypes[] = {
    {8, "6720", 4, 11, 7, 0x1F, 1, 6, 3, 0, 3, 3, 0, 0, 0, 0},
    {3, "CARTRIDGE", 4, 1, 7, 0x09, 1, 4, 1, 0, 2, 1, 0, 0, 2, 3},
    {16, "6730", 4, 10, 1, 0x1B, 1, 2, 1, 0, 1, 1, 0, 0, 0, 0},
    {19, "ECARTRIDGE", 5, 21, 5, 0x1F, 1, 18, 0, 0, 9, 9, 0, 0, 1, 0},
    {7, "QIC", 3, 8, 1, 0x1B, 1, 20, 0, 99000, 12, 8, 27, 3, 0, 0},
    {9, "DLT", 3, 12, 5, 0x1F, 1, 16, 0, 0, 8, 8, 4, 7, 0, 0},
    {0, "8MM", 3, 3, 1, 0x1F, 1, 9, 0, 2300, 19, 3, 0, 0, 3, 2},
    {6, "4MM", 3, 9, 1, 0x1F, 1, 8, 0, 0, 4, 4, 0, 0, 0, 0},
    {4, "OPTICAL", 3, 5, 1, 0x1B, 1, 5, 0, 0, 1, 0, 0, 0, 5, 0},
    {10, "WORM", 4, 13, 1, 0x1B, 1, 5, 0, 0, 1, 0, 0, 0, 5, 0},
    {11, "WORM12", 6, 14, 1, 0x1B, 1, 2, 0, 0, 1, 0, 0, 0, 2, 0},
    {15, "WORM14", 6, 18, 1, 0x1B, 1, 3, 0, 0, 1, 0, 0, 0, 3, 0},
    {13, "GENERICTAPE", 7, 16, 5, 0x1B, 1, 0, 0, 1000, 0, 0, 0, 0, 0, 0},
    {14, "DTF", 3, 17, 1, 0x1B, 1, 4, 0, 0, 4, 2, 4, 0, 0, 0},
    {12, "REMOVABLEFILE", 9, 15, 0, 0x1F, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {2, "FILE", 4, 4, 7, 0x1D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {21, "LTO", 3, 22, 5, 0x1F, 1, 4, 4, 0, 2, 2, 0, 0, 0, 0},
    {23, "NAS", 3, 23, 1, 0x1F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {25, "6742", 4, 25, 7, 0x1F, 1, 2, 1, 0, 1, 1, 0, 0, 0, 0},
};

// Owns one copy of each table per test and passes it explicitly to the lookups, so they work on
// the tables built here.
class MmsTables : public testing::Test {
 protected:
  void SetUp() override {
    PkShmInit();
    // SetUp runs before each test in the same process, so the monitor pools are made only when
    // their anchor is still empty.
    if (pkGetAnchor(ANCHOR_MONITOR_POOLS) == nullptr) PkMonInit();
    ASSERT_EQ(InitializeDevSupInfoTable(&dev_), 0);
    ASSERT_EQ(InitializeExtLibInfoTable(&ext_), 0);
  }
  void TearDown() override {
    MmsFreeDevSupInfoTable(dev_);
    MmsFreeExtLibInfoTable(ext_);
  }
  std::string Formats(int devType, uint32_t mask) {
    char buffer[512];
    MmsDevSupFormatList(devType, mask, buffer, sizeof buffer, dev_);
    return buffer;
  }
  std::string ExtList(int devType, uint32_t format, int use) {
    // Starts with text in it, so an empty list in a test means that the call cleared the buffer.
    char buffer[512] = "x";
    MmsExtLibDevTypeList(devType, format, use, buffer, sizeof buffer, ext_);
    return buffer;
  }
  DevSupInfoTable* dev_ = nullptr;
  ExtLibInfoTable* ext_ = nullptr;
};

TEST_F(MmsTables, DeviceSupportEntriesAreThoseOfTheTableInOrder) {
  const size_t count = sizeof kTypes / sizeof kTypes[0];
  // Compares by position and not by device type, so two rows that changed places would fail as
  // well.
  for (size_t i = 0; i < count; ++i) {
    const ExpectedType& x = kTypes[i];
    const DevSupInfoTable& e = dev_[i];
    SCOPED_TRACE(x.name);
    EXPECT_EQ(e.devType, x.devType);
    EXPECT_STREQ(e.name, x.name);
    EXPECT_EQ(e.minAbbrev, x.minAbbrev);
    EXPECT_EQ(e.outputCode, x.outputCode);
    EXPECT_EQ(e.libKinds, x.libKinds);
    EXPECT_EQ(e.platforms, x.platforms);
    EXPECT_EQ(e.idleMounts, x.idle);
    EXPECT_EQ(e.formatCount, x.formats);
    EXPECT_EQ(e.modelCount, x.models);
    // The pointer must be set exactly when the count is above zero: LTO with 4 formats has an
    // array, FILE with 0 has none.
    EXPECT_EQ(e.formats != nullptr, x.formats > 0);
    EXPECT_EQ(e.models != nullptr, x.models > 0);
    // Fatal, because both blocks are dereferenced just below, also for rows such as FILE whose
    // counts are all zero.
    ASSERT_NE(e.capacity, nullptr);
    ASSERT_NE(e.labelFormats, nullptr);
    EXPECT_EQ(e.capacity->defaultCapacity, x.defaultCapacity);
    EXPECT_EQ(e.capacity->capacityCount, x.capacities);
    EXPECT_EQ(e.capacity->ratioCount, x.ratios);
    EXPECT_EQ(e.labelFormats->count, x.labels);
    EXPECT_EQ(e.ejectPairCount, x.eject);
    EXPECT_EQ(e.typePairCount, x.pairs);
    EXPECT_EQ(e.typePair2Count, x.pairs2);
    // Formats of one device type have distinct bits.
    uint32_t seen = 0;
    for (int k = 0; k < e.formatCount; ++k) {
      // Collects the bits met so far; a format that shares a bit with an earlier one gives a
      // nonzero result. With shared bits, a mask could not tell the two formats apart.
      EXPECT_EQ(seen & e.formats[k].code, 0u) << e.formats[k].name;
      seen |= e.formats[k].code;
    }
  }
  // The 19 expected rows take indexes 0 to 18, so the end mark must stand at 19. An extra or a
  // lost row shows up here.
  EXPECT_EQ(dev_[count].devType, DEVSUP_END);
}

TEST_F(MmsTables, FormatsModelsAndPairsCarryTheirValues) {
  const DevSupInfoTable* t6720 = MmsDevSupFindEntry(8, dev_);
  ASSERT_NE(t6720, nullptr);
  EXPECT_STREQ(t6720->formats[2].name, "6720E-B");
  // This is the bit that the mask lookups further down turn back into the name 6720E-B.
  EXPECT_EQ(t6720->formats[2].code, 0x400000u);
  EXPECT_EQ(t6720->formats[2].oldCode, 70u);
  EXPECT_EQ(t6720->formats[3].compression, 1);
  EXPECT_EQ(t6720->formats[2].compression, 0);
  // Two-sided: OPTICAL, WORM and WORM14 both flags; WORM12 the first only.
  for (int type : {4, 10, 15}) {
    const DevSupInfoTable* e = MmsDevSupFindEntry(type, dev_);
    for (int k = 0; k < e->formatCount; ++k) {
      EXPECT_TRUE(e->formats[k].twoSidedA != 0 && e->formats[k].twoSidedB != 0) << e->name;
    }
  }
  const DevSupInfoTable* worm12 = MmsDevSupFindEntry(11, dev_);
  EXPECT_EQ(worm12->formats[0].twoSidedA, 1);
  EXPECT_EQ(worm12->formats[0].twoSidedB, 0);
  EXPECT_STREQ(MmsDevSupFindEntry(15, dev_)->formats[0].name, "");
  // Capacities and the pair lists.
  const DevSupInfoTable* mm8 = MmsDevSupFindEntry(0, dev_);
  EXPECT_EQ(mm8->capacity->capacities[11].first, 310u);
  EXPECT_EQ(mm8->capacity->capacities[11].second, 35000u);
  // Index 2 is the last of the three pairs that the table of expected rows gives for this type, so
  // a list cut short is noticed.
  EXPECT_EQ(mm8->typePairs[2].first, 0x2000u);
  EXPECT_EQ(mm8->typePairs[2].second, 369u);
  const DevSupInfoTable* qic = MmsDevSupFindEntry(7, dev_);
  // Index 26 is likewise the last of 27 label pairs.
  EXPECT_EQ(qic->labelFormats->pairs[26].first, 386u);
  EXPECT_EQ(qic->labelFormats->pairs[26].second, 0x1u);
  EXPECT_EQ(MmsDevSupFindEntry(9, dev_)->ejectPairs[1].first, 0xCCF30000u);
  EXPECT_EQ(MmsDevSupFindEntry(3, dev_)->typePairs2[1].second, 0x800000u);
  EXPECT_EQ(MmsDevSupFindEntry(25, dev_)->capacity->ratios[0].second, 3u);
  // The LTO driver variants read as LTO; SERVER has no entry.
  EXPECT_EQ(MmsDevSupFindEntry(20, dev_), MmsDevSupFindEntry(21, dev_));
  EXPECT_EQ(MmsDevSupFindEntry(22, dev_), MmsDevSupFindEntry(21, dev_));
  EXPECT_EQ(MmsDevSupFindEntry(17, dev_), nullptr);
}

TEST_F(MmsTables, LookupCases) {
  struct DevTypeCase {
    const char* value;
    int expected;  // -1: refused
  };
  // A word matches when it is a beginning of the name and has at least the minimum length. WORM1
  // is refused twice over: it is longer than WORM, and its 5 letters are fewer than the 6 that
  // WORM12 needs. REMOVABL has 8 letters where 9 are needed, and CARTRIDGES runs past the end of
  // its name.
  for (const DevTypeCase& c : std::vector<DevTypeCase>{{"CART", 3},
                                                      {"ECART", 19},
                                                      {"WORM1", -1},
                                                      {"WORM", 10},
                                                      {"WORM12", 11},
                                                      {"ECA", -1},
                                                      {"DLT", 9},
                                                      {"GENERIC", 13},
                                                      {"REMOVABLEFIL", 12},
                                                      {"REMOVABL", -1},
                                                      {"REMOVABLEF", 12},
                                                      {"CARTRIDGES", -1}}) {
    int type = -1;
    int found = MmsDevSupMatchDevType(c.value, &type, dev_);
    // The type is used only when the lookup reports a match, so a refused word compares as -1
    // whatever was left in the variable.
    EXPECT_EQ(found ? type : -1, c.expected) << c.value;
  }

  // A drive that reports the 6720E masks.
  const DevSupModel* model = MmsDevSupFindModel(8, "06720E  ", dev_);
  ASSERT_NE(model, nullptr);
  // Four bits are set in the read mask and two of them in the write mask, so the lists below have
  // four names and two.
  EXPECT_EQ(model->readFormats, 0x00F00000u);
  EXPECT_EQ(model->writeFormats, 0x00C00000u);
  EXPECT_EQ(Formats(8, model->readFormats), "6720E-C,6720E-B,6720C,6720B");
  EXPECT_EQ(Formats(8, model->writeFormats), "6720E-C,6720E-B");
  EXPECT_STREQ(MmsDevSupFindModel(8, "06720H", dev_)->productId, "06720H");
  EXPECT_EQ(MmsDevSupFindModel(8, "0672", dev_), nullptr);

  EXPECT_EQ(Formats(6, 0x3F), "DDS3C,DDS3,DDS2C,DDS2,DDS1C,DDS1");
  // Type 2 has no formats, so even a mask with all bits set gives an empty list.
  EXPECT_EQ(Formats(2, 0xFFFFFFFF), "");

  // External manager lists.
  EXPECT_EQ(ExtList(8, 0x00400000, 0), "6720H,6720E");
  EXPECT_EQ(ExtList(8, 0x00400000, 1), "6720E");
  EXPECT_EQ(ExtList(6, 0x1, 0),
            "4MM_DDS4C,4MM_HP_DDS4C,4MM_DDS4,4MM_HP_DDS4,4MM_DDS3C,4MM_DDS3,4MM_DDS2C,4MM_DDS2,4MM_DDS1C,4MM_DDS1");
  // With 1 the two HP names drop out, leaving eight of the ten.
  EXPECT_EQ(ExtList(6, 0x1, 1), "4MM_DDS4C,4MM_DDS4,4MM_DDS3C,4MM_DDS3,4MM_DDS2C,4MM_DDS2,4MM_DDS1C,4MM_DDS1");
  // Type 22 is read as type 21 here too. Format 0 does not filter and lists both names, while the
  // bit 0x10 at the end of the test matches neither.
  EXPECT_EQ(ExtList(22, 0, 0), "LTO_ULTRIUM2,LTO_ULTRIUM");
  for (int none : {2, 23, 17}) {
    char buffer[64] = "x";
    // Types without a row in the external table give a count of 0 and a cleared buffer, not an
    // error.
    EXPECT_EQ(MmsExtLibDevTypeList(none, 0, 0, buffer, sizeof buffer, ext_), 0) << none;
    EXPECT_STREQ(buffer, "") << none;
  }
  EXPECT_EQ(ExtList(21, 0x10, 0), "");
}

TEST_F(MmsTables, ExternalEntriesAreThoseOfTheTable) {
  // Each pair is a device type and its number of media types. The order is that of the device
  // support table without types 2 and 23, which leaves 17 of the 19 rows.
  const int expected[][2] = {{8, 3}, {3, 3}, {16, 1}, {19, 6}, {7, 9},  {9, 7},  {0, 9},  {6, 10}, {4, 5},
                             {10, 5}, {11, 2}, {15, 1}, {13, 1}, {14, 2}, {12, 1}, {21, 2}, {25, 1}};
  for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
    EXPECT_EQ(ext_[i].devType, expected[i][0]) << i;
    EXPECT_EQ(ext_[i].count, expected[i][1]) << i;
  }
  // The end row carries no media types, so its count and pointer must be empty too.
  EXPECT_EQ(ext_[17].devType, DEVSUP_END);
  EXPECT_EQ(ext_[17].count, 0);
  EXPECT_EQ(ext_[17].mediaTypes, nullptr);
  EXPECT_STREQ(ext_[3].mediaTypes[1].name, "STK_9940B");
  // The read mask contains both bits of the write mask and two more, so swapped fields would be
  // noticed.
  EXPECT_EQ(ext_[3].mediaTypes[1].readFormats, 0x0000C300u);
  EXPECT_EQ(ext_[3].mediaTypes[1].writeFormats, 0x00000300u);
}

// Every allocation of either builder in turn fails: the builder answers 130,
// the pointer is null and nothing it allocated is left.
TEST_F(MmsTables, AFailedAllocationFreesEverythingAndAnswers130) {
  // Round 0 tests the device support table, round 1 the external one.
  for (int which = 0; which < 2; ++which) {
    bool built = false;
    // n is the number of allocations let through before one fails. It grows by one until the
    // builder succeeds, so each allocation gets its turn to fail; the limit of 2000 ends the loop
    // if success does not come.
    for (int n = 0; n < 2000 && !built; ++n) {
      // Counted anew in each round, before the builder runs, so that the comparison below covers
      // this attempt alone.
      int before = pk::CountLiveBlocks();
      pk::SetAllocFailAfterForTest(n);
      int rc;
      void* table = reinterpret_cast<void*>(1);
      if (which == 0) {
        DevSupInfoTable* t = nullptr;
        rc = InitializeDevSupInfoTable(&t);
        table = t;
      } else {
        ExtLibInfoTable* t = nullptr;
        rc = InitializeExtLibInfoTable(&t);
        table = t;
      }
      // Switched off before anything else runs, so that the checks and the freeing of the table do
      // not meet the forced failure.
      pk::SetAllocFailAfterForTest(-1);
      if (rc == 0) {
        built = true;
        if (which == 0) MmsFreeDevSupInfoTable(static_cast<DevSupInfoTable*>(table));
        else MmsFreeExtLibInfoTable(static_cast<ExtLibInfoTable*>(table));
        // Success after only a few allocations would mean that the forced failures did not reach
        // the builder.
        EXPECT_GT(n, 10) << which;
      } else {
        ASSERT_EQ(rc, 130) << which << " " << n;
        EXPECT_EQ(table, nullptr);
        // Fatal, so that a leak is reported once, with the n that caused it, and not again in each
        // later round.
        ASSERT_EQ(pk::CountLiveBlocks(), before) << which << " after " << n << " allocations";
      }
    }
    EXPECT_TRUE(built) << which;
  }
}

}  // namespace
