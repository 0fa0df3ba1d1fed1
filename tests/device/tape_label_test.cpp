// Tape labels: the label records byte for byte against their layouts, the
// creation date, data set names, the trailer's block count, and the label
// group written and read on a simulated drive through the operating
// system's tape interface.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/device/tape_support.h"
#include "tests/device/volfile_support.h"
#include "tests/support/test_clock.h"

namespace {

using tapetest::Ascii;
using tapetest::Ebcdic;
using tapetest::Label;

class TapeLabels : public volfile::Fixture {
 protected:
  TapeLabels() : volfile::Fixture(DEVTYPE_8MM) {}
  void TearDown() override {
    // Some tests set the clock that label dates are taken from; this runs after each test so that
    // no such setting reaches the next one.
    pkSetClockForTest(1, 0);
    volfile::Fixture::TearDown();
  }
  // Labels carry no terminating null, so the length has to be given.
  std::string Text(const char* label) { return std::string(label, kLabelSize); }
};

TEST_F(TapeLabels, CreationDatesOfTheCenturies) {
  struct Case {
    PackedDate date;
    const char* expected;
  };
  // Years count from 1900. The first character is a blank for 19xx and 0 for 20xx, followed by two
  // digits of year and three of day: 1 February 2004 is day 31 + 1 = 32, hence 004032. 1 March
  // 2000 is 31 + 29 + 1 = 61.
  const Case cases[] = {
      {{104, 2, 1, 12, 0, 0}, "004032"},   // 1 February 2004
      {{99, 12, 31, 23, 0, 0}, " 99365"},  // 31 December 1999
      {{100, 1, 1, 0, 0, 0}, "000001"},
      {{124, 12, 31, 0, 0, 0}, "024366"},  // a leap year
      {{100, 3, 1, 0, 0, 0}, "000061"},    // 2000 is a leap year
  };
  for (const Case& c : cases) {
    // Six characters and the terminating null.
    char out[7];
    PvrTapeCreationDate(c.date, out);
    EXPECT_STREQ(out, c.expected) << c.expected;
  }
}

TEST_F(TapeLabels, HeaderLabelsFollowTheirLayout) {
  ASSERT_TRUE(zoztest::ClockAt(PackedDate{104, 2, 1, 10, 0, 0}, 1.0));
  char vol1[kLabelSize], hdr1[kLabelSize], hdr2[kLabelSize], uhl1[kLabelSize];
  // Eight characters do not fit the six-byte name field of VOL1, so that field gets the marker
  // *UHL1* and the full name goes into UHL1.
  PvrTapeBuildVolumeLabels("ABCDEFGH", vol1, uhl1);
  EXPECT_EQ(Text(vol1), Label({{0, "VOL1"}, {4, "*UHL1*"}}));
  EXPECT_EQ(Text(uhl1), Label({{0, "UHL1"}, {4, "ABCDEFGH"}}));
  // PvrTapeSetLabels keeps dates it finds in HDR1, so blank records are needed to see it fill in
  // every field itself.
  std::memset(hdr1, ' ', kLabelSize);
  std::memset(hdr2, ' ', kLabelSize);
  PvrTapeSetLabels(vol1, hdr1, hdr2, "ORVA.BFS.V0000012", 0x1000000, 262144);
  EXPECT_EQ(Text(hdr1), Label({{0, "HDR1"}, {4, "ORVA.BFS.V0000012"}, {31, "0001"}, {41, "004032"}, {47, " 99365"},
                               {53, "0"}, {54, "000000"}, {60, "ORVA"}}));
  // The block size field has five digits, so 262144 is cut to its first five, 26214. The "P " at
  // offset 34 comes with mode 0x1000000.
  EXPECT_EQ(Text(hdr2), Label({{0, "HDR2"}, {4, "U"}, {5, "26214"}, {10, "00000"}, {16, "0"}, {34, "P "}}));
  // hdr2 still holds the first call's values. The new size must replace the old one and the "P "
  // must disappear, so HDR2 is not preserved the way HDR1's dates are.
  PvrTapeSetLabels(vol1, hdr1, hdr2, " ", 0x100, 32768);
  EXPECT_EQ(Text(hdr2), Label({{0, "HDR2"}, {4, "U"}, {5, "32768"}, {10, "00000"}, {16, "0"}}));
}

TEST_F(TapeLabels, RelabellingKeepsTheFieldsThatHoldData) {
  // The clock stands at day 186 of 2024, so a creation date wrongly renewed would read 024186
  // instead of the old 001002.
  ASSERT_TRUE(zoztest::ClockAt(PackedDate{124, 7, 4, 10, 0, 0}, 1.0));
  struct Case {
    const char* what;
    std::string expire;  // the old HDR1's expiration field
    std::string kept;
  };
  // Blanks, character zeros and zero bytes all count as no date, and the field then takes the
  // default " 99365". The zero bytes need the string's count constructor, since a literal would
  // end at the first one.
  const Case cases[] = {
      {"a date is kept", "024100", "024100"},
      {"blanks take the option", "      ", " 99365"},
      {"zeros take the option", "000000", " 99365"},
      {"zero bytes take the option", std::string(6, '\0'), " 99365"},
  };
  for (const Case& c : cases) {
    char vol1[kLabelSize], hdr1[kLabelSize], hdr2[kLabelSize];
    std::memset(vol1, ' ', kLabelSize);
    std::string old = Label({{0, "HDR1"}, {41, "001002"}});
    // The expiration date is six bytes at offset 47, directly after the creation date at 41. Each
    // replacement is also six bytes, so the label keeps its length.
    old.replace(47, 6, c.expire);
    std::memcpy(hdr1, old.data(), kLabelSize);
    PvrTapeSetLabels(vol1, hdr1, hdr2, "X", 0, 32768);
    EXPECT_EQ(std::string(hdr1 + 47, 6), c.kept) << c.what;
    EXPECT_EQ(std::string(hdr1 + 41, 6), "001002") << c.what;  // the old creation date
  }
}

TEST_F(TapeLabels, DataSetNamesByUse) {
  struct Case {
    int use;
    const char* prefix;
    const char* expected;
  };
  // The use selects the middle qualifier, and a use without one of its own gets OTHER.
  // Import/export names end there, with no volume part, and an empty prefix falls back to ORVA.
  const Case cases[] = {
      {MPUSE_BITFILE, "ORVA", "ORVA.BFS.V0ABCDEF"}, {MPUSE_BITFILE_NBH, "P", "P.BFS.V0ABCDEF"},
      {MPUSE_DBBACKUP, "ORVA", "ORVA.DBB.V0ABCDEF"}, {MPUSE_LOGARCHIVE, "ORVA", "ORVA.LGA.V0ABCDEF"},
      {MPUSE_IMPORTEXPORT, "ORVA", "ORVA.EXP"},      {MPUSE_DUMPLOADDB, "ORVA", "ORVA.DMP.V0ABCDEF"},
      {MPUSE_DBSNAPSHOT, "", "ORVA.DBS.V0ABCDEF"},   {MPUSE_OBJECTSET, "ORVA", "ORVA.OST.V0ABCDEF"},
      {MPUSE_RPF, "ORVA", "ORVA.OTHER.V0ABCDEF"},
  };
  for (const Case& c : cases) {
    char out[45];
    // 0xF0ABCDEF without its top four bits is 0x0ABCDEF, printed as seven hexadecimal digits after
    // the V.
    PvrTapeBuildDSN(out, c.prefix, c.use, static_cast<int32_t>(0xF0ABCDEF));  // the low 28 bits
    EXPECT_STREQ(out, c.expected);
  }
}

TEST_F(TapeLabels, TrailerLabelsCarryTheFirstFiveDigitsOfTheEndOfData) {
  // The 7 at offset 59 is a sentinel right behind the five digits of the block count; the trailer
  // must carry it over from HDR1 unchanged.
  const std::string hdr1 = Label({{0, "HDR1"}, {4, "ORVA.BFS"}, {54, "000000"}, {59, "7"}, {60, "ORVA"}});
  const std::string hdr2 = Label({{0, "HDR2"}, {4, "U"}});
  const std::string uhl1 = Label({{0, "UHL1"}, {4, "LONGNAME"}});
  char eof1[kLabelSize], eof2[kLabelSize], utl1[kLabelSize];
  // 123456 has six digits and only the first five, 12345, are stored. The other fields are copied
  // from the header labels, with just the four-character identifiers changed.
  PvrTapeBuildTrailer(hdr1.data(), hdr2.data(), uhl1.data(), 123456, eof1, eof2, utl1);
  EXPECT_EQ(Text(eof1), Label({{0, "EOF1"}, {4, "ORVA.BFS"}, {54, "12345"}, {59, "7"}, {60, "ORVA"}}));
  EXPECT_EQ(Text(eof2), Label({{0, "EOF2"}, {4, "U"}}));
  EXPECT_EQ(Text(utl1), Label({{0, "UTL1"}, {4, "LONGNAME"}}));
  PvrTapeBuildTrailer(hdr1.data(), hdr2.data(), uhl1.data(), 42, eof1, eof2, utl1);
  // 42 is padded to 00042, and the sixth character read here is the untouched 7.
  EXPECT_EQ(std::string(eof1 + 54, 6), "000427");
}

TEST_F(TapeLabels, VolumeNamesFromTheLabels) {
  // Room for the longest name, 32 characters, and its null.
  char out[33];
  pvr::CopyVolId(Label({{0, "VOL1"}, {4, "ABC"}}).data(), Label({}).data(), out);
  EXPECT_STREQ(out, "ABC");
  // With the marker in VOL1 the name comes from UHL1. At 32 characters it fills the field, so no
  // blank ends it and the copy must stop by length.
  pvr::CopyVolId(Label({{0, "VOL1"}, {4, "*UHL1*"}}).data(), Label({{0, "UHL1"}, {4, std::string(32, 'N')}}).data(),
                 out);
  EXPECT_EQ(std::string(out), std::string(32, 'N'));
  std::string uhl1 = Label({{0, "UHL1"}, {4, "SEVENCH"}});
  // Offset 11 is the first byte after the seven characters that start at 4. A zero byte there has
  // to end the name just as a blank does.
  uhl1[11] = '\0';
  pvr::CopyVolId(Label({{0, "VOL1"}, {4, "*UHL1*"}}).data(), uhl1.data(), out);
  EXPECT_STREQ(out, "SEVENCH");
}

class TapeLabelGroups : public TapeLabels {
 protected:
  void SetUp() override {
    TapeLabels::SetUp();
    if (HasFatalFailure()) return;
    tape_ = std::make_unique<tapetest::SimTape>(dir_.path() + "/sim", "labels");
    tape_->Describe(&drive_, DEVTYPE_8MM);
    ASSERT_EQ(PvrOpenDrive(&drive_, 2, 0), 0);
  }
  void TearDown() override {
    // The drive is closed while the simulated device behind it still exists; only then is the tape
    // destroyed.
    PvrCloseDrive(&drive_);
    tape_.reset();
    TapeLabels::TearDown();
  }
  // Reads the label group and turns it into a volume name. The name is set only when the read
  // returns 0, because the label buffers need not be filled after a failure; fourth and count are
  // passed straight through for the caller to check in either case.
  int ReadGroup(int* fourth, int* count, std::string* name) {
    char vol1[kLabelSize], hdr1[kLabelSize], hdr2[kLabelSize], uhl1[kLabelSize];
    int rc = pvr::ReadLabelBlocks(&drive_, 0, vol1, hdr1, hdr2, uhl1, fourth, count);
    if (rc == 0) {
      char out[33];
      pvr::CopyVolId(vol1, uhl1, out);
      *name = out;
    }
    return rc;
  }

  // Declared before tape_, so it is destroyed after it: the simulator's directory lies inside this
  // one.
  zoztest::TempDir dir_;
  std::unique_ptr<tapetest::SimTape> tape_;
  MmsDriveDesc drive_{};
};

TEST_F(TapeLabelGroups, WrittenGroupsAreTheLabelsInEbcdic) {
  ASSERT_TRUE(zoztest::ClockAt(PackedDate{104, 2, 1, 10, 0, 0}, 1.0));
  ASSERT_EQ(PvrGtsWriteLabel(&drive_, 0, 32768, 0x100, "VOL123"), 0);
  // PvrGtsWriteLabel is given no data set name, so HDR1 has blanks from offset 4. "FM" is how
  // Records() shows a tape mark.
  const std::vector<std::string> expected = {
      Ebcdic(Label({{0, "VOL1"}, {4, "VOL123"}})),
      Ebcdic(Label({{0, "HDR1"}, {31, "0001"}, {41, "004032"}, {47, " 99365"}, {53, "0"}, {54, "000000"},
                    {60, "ORVA"}})),
      Ebcdic(Label({{0, "HDR2"}, {4, "U"}, {5, "32768"}, {10, "00000"}, {16, "0"}})),
      "FM"};
  EXPECT_EQ(tape_->Records(), expected);
  int fourth = -1, count = -1;
  std::string name;
  ASSERT_EQ(ReadGroup(&fourth, &count, &name), 0);
  EXPECT_EQ(name, "VOL123");
  // The count includes the tape mark: three labels and the mark make 4. fourth is 0 because no
  // UHL1 was written.
  EXPECT_EQ(count, 4);
  EXPECT_EQ(fourth, 0);

  // The second group replaces the first instead of following it: five records remain, not nine.
  // Seven characters no longer fit VOL1, so UHL1 appears as the fourth label.
  ASSERT_EQ(PvrGtsWriteLabel(&drive_, 0, 262144, 0x1000000, "SEVENCH"), 0);
  std::vector<std::string> records = tape_->Records();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0], Ebcdic(Label({{0, "VOL1"}, {4, "*UHL1*"}})));
  EXPECT_EQ(records[3], Ebcdic(Label({{0, "UHL1"}, {4, "SEVENCH"}})));
  EXPECT_EQ(Ascii(records[2]).substr(5, 5), "26214");
  EXPECT_EQ(Ascii(records[2]).substr(34, 2), "P ");
  ASSERT_EQ(ReadGroup(&fourth, &count, &name), 0);
  EXPECT_EQ(name, "SEVENCH");
  EXPECT_EQ(count, 5);
  EXPECT_EQ(fourth, 1);
}

TEST_F(TapeLabelGroups, ANameOfMoreThan32CharactersIsRefusedBeforeAnythingIsWritten) {
  // A record to recognise afterwards; if a refused call had written anything, the tape would no
  // longer hold just this.
  tape_->WriteRaw({"KEEP"});
  EXPECT_EQ(PvrGtsWriteLabel(&drive_, 0, 32768, 0, std::string(33, 'A').c_str()), 30);
  EXPECT_EQ(PvrGtsWriteLabel(&drive_, 0, 32768, 0, ""), 30);
  EXPECT_EQ(Messages(), std::vector<int>({8817, 8817}));
  EXPECT_EQ(tape_->Records(), std::vector<std::string>({"KEEP"}));
}

TEST_F(TapeLabelGroups, GroupsReadFromTape) {
  const std::string vol1 = Ebcdic(Label({{0, "VOL1"}, {4, "ABC"}}));
  const std::string hdr1 = Ebcdic(Label({{0, "HDR1"}}));
  const std::string hdr2 = Ebcdic(Label({{0, "HDR2"}}));
  struct Case {
    const char* what;
    std::vector<std::string> records;
    int rc;
    int count;
  };
  // count tells how many blocks were accepted before the bad one: 3 when the fourth is not UHL1, 0
  // when the first is wrong. A wrong label gives 20, whereas a block too long for the buffer gives
  // 1.
  const Case cases[] = {
      {"VOL1 and a tape mark", {vol1, "FM"}, 0, 2},
      {"VOL1, HDR1 and a tape mark", {vol1, hdr1, "FM"}, 0, 3},
      {"a data block in place of UHL1", {vol1, hdr1, hdr2, std::string(80, 'd'), "FM"}, 20, 3},
      {"no VOL1 signature", {Ebcdic(Label({{0, "VOL2"}})), "FM"}, 20, 0},
      {"a short first block", {vol1.substr(0, 60), "FM"}, 20, 0},
      {"a block too long for a label", {std::string(2000, 'x'), "FM"}, 1, 0},
      {"HDR2 in place of HDR1", {vol1, hdr2, "FM"}, 20, 1},
  };
  for (const Case& c : cases) {
    tape_->WriteRaw(c.records);
    // Starting at -1 shows that count is set on failures too, where several cases expect 0.
    int fourth = -1, count = -1;
    std::string name;
    EXPECT_EQ(ReadGroup(&fourth, &count, &name), c.rc) << c.what;
    EXPECT_EQ(count, c.count) << c.what;
  }
  char labels[4][kLabelSize];
  int fourth = 0, count = 0;
  // The second argument, 0 in ReadGroup, is refused with 30 when it is 1025.
  EXPECT_EQ(pvr::ReadLabelBlocks(&drive_, 1025, labels[0], labels[1], labels[2], labels[3], &fourth, &count), 30);
}

}  // namespace
