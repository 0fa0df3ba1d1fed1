// Tape block headers: both layouts built byte for byte, the checks of a
// header read back (the data-byte count within the bytes read, the block
// number, a short block) and a volume whose format is settled by the first
// block validated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/device/tape_support.h"
#include "tests/device/volfile_support.h"

namespace {

class TapeHeaders : public volfile::Fixture {
 protected:
  TapeHeaders() : volfile::Fixture(DEVTYPE_8MM) {}
  void SetUp() override {
    // The base SetUp can end early on a fatal assertion, which returns only from its own function,
    // so the check on the next line keeps the rest from running on a half-built fixture.
    volfile::Fixture::SetUp();
    if (HasFatalFailure()) return;
    std::memset(&vol_, 0, sizeof vol_);
    vol_.hdrFormat = 2;
    vol_.logBlockSize = 32768;
    mp_.volume = &vol_;
    mp_.mpUse = MPUSE_BITFILE;
    std::strcpy(mp_.volName, "VOL1");
  }
  void TearDown() override {
    // Cleared before the base class tears down, because mp_ would otherwise still point at vol_,
    // which belongs to this class.
    mp_.volume = nullptr;
    volfile::Fixture::TearDown();
  }
  GtsVolDesc vol_{};
};

TEST_F(TapeHeaders, BothLayoutsByteForByte) {
  uint8_t header[48];
  // Filled with 0xEE so that a byte the builder fails to set shows up as a mismatch instead of
  // passing as a lucky zero.
  std::memset(header, 0xEE, sizeof header);
  BuildBlockHdr(&mp_, DEVTYPE_8MM, header, 0x01020304, 0x0A0B0C0D);
  // Block number 0x01020304 lies in bytes 12 to 15 and the data count in 16 to 19, high byte
  // first. The 28 elements not listed are zero, so the builder must clear the tail too.
  const uint8_t common[48] = {0x5A, 0x4D, 0x4E, 0x50, 0, 0, 0, 5, 0, 0, 0, 0, 1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D};
  EXPECT_EQ(std::memcmp(header, common, 48), 0);
  EXPECT_EQ(BlockHdrSize(&mp_, DEVTYPE_8MM), 48);
  EXPECT_EQ(DataBytesInBlockHdr(&mp_, DEVTYPE_8MM, header), 0x0A0B0C0Du);

  vol_.hdrFormat = 1;
  std::memset(header, 0xEE, sizeof header);
  BuildBlockHdr(&mp_, DEVTYPE_8MM, header, 7, 300);
  // 300 is 0x012C, so bytes 8 to 11 read 0, 0, 0x01, 0x2C.
  const uint8_t old[16] = {0x82, 0x85, 0, 1, 0, 0, 0, 7, 0, 0, 0x01, 0x2C, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(header, old, 16), 0);
  EXPECT_EQ(header[16], 0xEE);  // nothing beyond the 16 bytes
  EXPECT_EQ(BlockHdrSize(&mp_, DEVTYPE_8MM), 16);
  EXPECT_EQ(DataBytesInBlockHdr(&mp_, DEVTYPE_8MM, header), 300u);
  EXPECT_EQ(BlockHomePosition(&mp_), 0);
}

TEST_F(TapeHeaders, ChecksOfAHeaderReadBack) {
  uint8_t common[48];
  BuildBlockHdr(&mp_, DEVTYPE_8MM, common, 5, 100);
  // The volume's format selects the layout BuildBlockHdr writes, so it changes between the two
  // builds.
  vol_.hdrFormat = 1;
  uint8_t old[16];
  BuildBlockHdr(&mp_, DEVTYPE_8MM, old, 5, 100);
  struct Case {
    const char* what;
    bool isCommon;
    uint32_t expected;
    uint32_t available;
    int valid;
  };
  // Both headers announce 100 data bytes: 48 + 100 = 148 just fits and 147 does not; for the short
  // header the limit is 16 + 100 = 116.
  const Case cases[] = {
      {"data bytes equal to what follows the header", true, 5, 148, 1},
      {"one data byte more than was read", true, 5, 147, 0},
      {"the next block's number", true, 6, 32768, 0},
      {"a short block of 40 bytes", true, 5, 40, 0},
      {"16-byte header within the bytes", false, 5, 116, 1},
      {"16-byte header beyond the bytes", false, 5, 115, 0},
      {"16-byte header of another block", false, 4, 32768, 0},
      {"fewer bytes than a 16-byte header", false, 5, 10, 0},
  };
  for (const Case& c : cases) {
    int valid = c.isCommon ? ComBlockHeaderValid("VOL1", common, c.expected, c.available, 32768, 0, 0)
                           : BlockHeaderValid("VOL1", old, c.expected, c.available, 32768, 0, 0);
    EXPECT_EQ(valid, c.valid) << c.what;
  }
  // A short block is reported even when quiet.
  EXPECT_EQ(ComBlockHeaderValid("VOL1", common, 5, 40, 32768, 0, 1), 0);
  // Messages may be broken across lines, so newlines become blanks before the search.
  std::string console = Console();
  std::replace(console.begin(), console.end(), '\n', ' ');
  EXPECT_NE(console.find("Bad (short) block read from volume VOL1; block=5, size=40."), std::string::npos);
  // Left by the third case above, which ran without the quiet flag.
  EXPECT_NE(console.find("Hdr blk=5 <expected 6>"), std::string::npos);
}

TEST_F(TapeHeaders, AnUnknownFormatIsSettledByTheFirstBlock) {
  uint8_t old[32768] = {};
  vol_.hdrFormat = 1;
  BuildBlockHdr(&mp_, DEVTYPE_8MM, old, 0, 500);
  vol_.hdrFormat = 3;
  // Starts at the other layout's offset, so the 16 expected below proves that validation changed
  // it. The 516 bytes passed are exactly 16 + 500.
  vol_.bufOffset = 48;
  EXPECT_EQ(ValidateBlockHdr(&mp_, old, 0, 516, 32768, 0), 1);
  EXPECT_EQ(vol_.hdrFormat, 1);
  EXPECT_EQ(vol_.bufOffset, 16);
  EXPECT_EQ(BlockHdrSize(&mp_, DEVTYPE_8MM), 16);

  uint8_t common[32768] = {};
  vol_.hdrFormat = 2;
  BuildBlockHdr(&mp_, DEVTYPE_8MM, common, 3, 10);
  vol_.hdrFormat = 3;
  // bufOffset is still 16 from the first half, so the 48 below is again a real change.
  EXPECT_EQ(ValidateBlockHdr(&mp_, common, 3, 32768, 32768, 0), 1);
  EXPECT_EQ(vol_.hdrFormat, 2);
  EXPECT_EQ(vol_.bufOffset, 48);

  // Neither: both reports, no format settled.
  vol_.hdrFormat = 3;
  // 64 bytes are enough for either header, so the refusal comes from the content, not the length.
  uint8_t junk[64] = {1, 2, 3};
  EXPECT_EQ(ValidateBlockHdr(&mp_, junk, 0, 64, 32768, 0), 0);
  EXPECT_EQ(vol_.hdrFormat, 3);
  // Unlike 3, a format of 9 starts no search: even the valid header accepted above is refused.
  vol_.hdrFormat = 9;
  EXPECT_EQ(ValidateBlockHdr(&mp_, common, 3, 32768, 32768, 0), 0);
}

}  // namespace
