// The Kltape driver operations and the native device services: the sense
// table by device type, the sense text, failures decided without or by the
// sense data on a simulated Kltape drive, the display fields, the mode and
// density requests, drive identification, the capacity estimate, old
// attributes, class attributes and the eject's message log.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kernel/opt.h"
#include "tests/device/kltape_support.h"

namespace {

// Drives the native tape operations and services directly and judges them by return code, by the
// requests the simulated drive counted and by the console text. A test arms a fault, a log message
// or an option on the simulator or platform, makes the call and reads the results. The sense table
// and sense text tests need no drive, KltapeOps opens one before its tests, and KltapeServices
// leaves that to the test that needs it. Steps inside a test depend on their order, because tape
// contents, tape position and drive state carry over from one call to the next.
struct SenseCase {
  int devType;
  uint8_t key, asc, ascq;
  int expected;
};

TEST(KltapeSense, DecodedByTheTableForEachDeviceType) {
  const int lto = DEVTYPE_LTO_NATIVE, t6720 = DEVTYPE_6720;
  const SenseCase cases[] = {
      {lto, 0x00, 0x82, 0x82, 15}, {lto, 0x00, 0x30, 0x00, 1},  {t6720, 0x00, 0x30, 0x00, 6},
      {t6720, 0x00, 0x00, 0x00, 1}, {lto, 0x01, 0x00, 0x00, 0},  {t6720, 0x01, 0x00, 0x00, 9},
      {lto, 0x02, 0x3A, 0x00, 7},  {t6720, 0x02, 0x04, 0x01, 7}, {t6720, 0x02, 0x53, 0x00, 7},
      {lto, 0x02, 0x53, 0x00, 1},  {t6720, 0x03, 0x31, 0x00, 14}, {t6720, 0x03, 0x30, 0x02, 19},
      {t6720, 0x03, 0x11, 0x00, 6}, {lto, 0x04, 0x44, 0x00, 12}, {lto, 0x06, 0x3A, 0x00, 7},
      {lto, 0x06, 0x29, 0x00, 5},  {t6720, 0x07, 0x27, 0x00, 8}, {t6720, 0x08, 0x00, 0x05, 3},
      {t6720, 0x0D, 0x00, 0x02, 4}, {t6720, 0x20, 0x00, 0x00, 13}, {lto, 0x40, 0x00, 0x02, 4},
      {lto, 0x4D, 0x00, 0x02, 4},  {t6720, 0x40, 0x00, 0x02, 1}, {lto, 0x40, 0x00, 0x00, 1},
      {t6720, 0x80, 0x00, 0x01, 2}, {t6720, 0x0B, 0x00, 0x00, 1},
  };
  for (const SenseCase& c : cases) {
    // Only the type is set in a zeroed descriptor, so a result can depend on nothing but the type
    // and the sense bytes. Key 0x00 with asc 0x30 shows the split: 1 for the LTO type, 6 for the
    // 6720.
    MmsDriveDesc d{};
    d.devType = c.devType;
    uint8_t sense[32] = {0x70};
    // The key column fills the whole of byte 2, so it also carries the flag bits above the
    // four-bit key. 0x80 is the file mark flag and 0x40 the end of medium flag; 0x4D is the latter
    // together with key 0x0D, and with ascq 2 it gives 4 on the LTO type.
    sense[2] = c.key;
    sense[12] = c.asc;
    sense[13] = c.ascq;
    EXPECT_EQ(NtpOpDecodeSense(&d, sense, sizeof sense), c.expected)
        << "type " << c.devType << " key " << int(c.key) << " asc " << int(c.asc) << " ascq " << int(c.ascq);
  }
  // Ten bytes end before asc and ascq at offsets 12 and 13. The file mark flag in byte 2 must not
  // be used then: the result is the general 1, not the 2 that a full record with ascq 1 gives.
  uint8_t shortSense[10] = {0x70, 0, 0x80};
  MmsDriveDesc d{};
  EXPECT_EQ(NtpOpDecodeSense(&d, shortSense, sizeof shortSense), 1);
  EXPECT_EQ(NtpOpDecodeSense(&d, nullptr, 32), 1);
}

TEST(KltapeSense, TextOfTheBytesStopsBeforeTheBufferEnd) {
  char text[32];
  pvr::NtpBuildSenseString(nullptr, 0, text, sizeof text);
  EXPECT_STREQ(text, "**NONE**");
  const uint8_t bytes[] = {0x70, 0x00, 0x0F, 0xAB};
  pvr::NtpBuildSenseString(bytes, sizeof bytes, text, sizeof text);
  EXPECT_STREQ(text, "70.00.0F.AB");
  char small[8];  // "70.00.0F" would fill it with no room for the end
  pvr::NtpBuildSenseString(bytes, sizeof bytes, small, sizeof small);
  // A byte that does not fit is left out whole together with its dot. Five characters are kept,
  // although two more would still fit before the terminator.
  EXPECT_STREQ(small, "70.00");
}

class KltapeOps : public kltest::Fixture {
 protected:
  KltapeOps() : kltest::Fixture(DEVTYPE_6720, DEVTYPE_6720, "06720H", 0x3F00000) {}
  void SetUp() override {
    kltest::Fixture::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so the failure has to be
    // asked for here. Going on would open a drive whose simulator may not exist.
    if (HasFatalFailure()) return;
    ASSERT_EQ(OpenDrive(), 0);
  }
};

TEST_F(KltapeOps, EndOfTapeOnWriteIsFourWithoutAskingTheSense) {
  // The first argument names the request, 1 for a write and 0 for a read, or an ioctl code; the
  // second is how many such requests fail. ENOSPC alone must settle the result here, so the sense
  // given with it stays unread.
  sim_->FailRequest(1, 1, ENOSPC, 0x0D, 0, 0);
  const std::string block(100, 'x');
  uint32_t done = 0;
  // The console text grows through the whole test. Remembering its length limits the message
  // checks to what this call wrote.
  const size_t before = Console().size();
  EXPECT_EQ(NtpOpWrite(&drive_, block.data(), 100, &done), 4);
  EXPECT_EQ(sim_->Requests(kltape::REQUEST_SENSE), 0);
  EXPECT_FALSE(opttest::Issued(Console().substr(before), 8311));
  EXPECT_FALSE(opttest::Issued(Console().substr(before), 8302));
}

TEST_F(KltapeOps, ReadsOfNoBytesAreDecidedByTheSense) {
  const std::string block(500, 'd');
  uint32_t done = 0;
  ASSERT_EQ(NtpOpWrite(&drive_, block.data(), 500, &done), 0);
  ASSERT_EQ(NtpOpWEOF(&drive_, 1), 0);
  ASSERT_EQ(NtpOpREW(&drive_), 0);
  // The buffer is larger than the 500-byte block, so count has to report what was read and not
  // what was asked for.
  char buffer[1024];
  uint32_t count = 0;
  EXPECT_EQ(NtpOpRead(&drive_, buffer, sizeof buffer, &count), 0);
  EXPECT_EQ(count, 500u);
  EXPECT_EQ(NtpOpRead(&drive_, buffer, sizeof buffer, &count), 2);  // tape mark
  EXPECT_EQ(NtpOpRead(&drive_, buffer, sizeof buffer, &count), 3);  // end of data
  EXPECT_EQ(count, 0u);
}

TEST_F(KltapeOps, SenseShorterThan26BytesIsOne) {
  sim_->FailRequest(0, 1, EIO, 0x03, 0x11, 0);
  char buffer[64];
  uint32_t count = 0;
  EXPECT_EQ(NtpOpRead(&drive_, buffer, sizeof buffer, &count), 6);
  // Twenty bytes still include the key and asc, yet the same fault that gave 6 above now gives 1.
  // The length check therefore comes before the table.
  sim_->SetSenseLength(20);
  sim_->FailRequest(0, 1, EIO, 0x03, 0x11, 0);
  EXPECT_EQ(NtpOpRead(&drive_, buffer, sizeof buffer, &count), 1);
  sim_->SetSenseLength(0);
  // This time the request for the sense fails too, and the read falls back to the same 1.
  sim_->FailRequestSense(1);
  sim_->FailRequest(0, 1, EIO, 0x03, 0x11, 0);
  EXPECT_EQ(NtpOpRead(&drive_, buffer, sizeof buffer, &count), 1);
}

TEST_F(KltapeOps, SetModeTakesTheTableFormatAndItsCompression) {
  ASSERT_EQ(NtpOpSetMode(&drive_, 0x2000000, 0), 0);  // 6720H-C: compressed
  auto parms = sim_->Parameters();
  ASSERT_FALSE(parms.empty());
  const std::vector<uint8_t>& p = parms.back();
  EXPECT_EQ(p[16], 0);
  EXPECT_EQ(p[17], 1);
  // Offset 18 follows the format's compression: 1 for this format, 0 for the uncompressed one set
  // below.
  EXPECT_EQ(p[18], 1);
  EXPECT_EQ(p[19], 1);
  EXPECT_EQ(p[20], 0);
  EXPECT_EQ(p[58], 0);
  EXPECT_EQ(p[61], 1);
  EXPECT_EQ(p[62], 1);
  ASSERT_EQ(NtpOpSetMode(&drive_, 0x1000000, 32768), 0);  // 6720H-B: not compressed
  // The reference p points into the list replaced here, so the checks from here on go through
  // parms.back().
  parms = sim_->Parameters();
  EXPECT_EQ(parms.back()[18], 0);
  uint32_t block = 0;
  // The block size stands in the first four bytes in the machine's own byte order, which is why it
  // is copied out and not assembled byte by byte.
  std::memcpy(&block, parms.back().data(), 4);
  EXPECT_EQ(block, 32768u);

  const size_t before = Console().size();
  EXPECT_EQ(NtpOpSetMode(&drive_, 0x40000000, 0), 1);  // no entry holds it
  EXPECT_TRUE(opttest::Issued(Console().substr(before), 8311));
}

TEST_F(KltapeOps, DisplayTextsAreCutToEightAndCentred) {
  ASSERT_EQ(NtpOpLoadDisplay(&drive_, 0x30, "ABCDEFGHIJKL", "ORVA"), 0);
  auto shown = sim_->Displays();
  // A display record is 17 bytes: one control byte, then two fields of eight characters. The
  // twelve-letter text loses its last four letters, and the four-letter one gets two blanks on
  // either side.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0][0], 0x30);
  EXPECT_EQ(std::string(shown[0].begin() + 1, shown[0].begin() + 9), "ABCDEFGH");
  EXPECT_EQ(std::string(shown[0].begin() + 9, shown[0].end()), "  ORVA  ");
  ASSERT_EQ(NtpDisplayMessage(&drive_, "VOL001", 1), 0);
  shown = sim_->Displays();
  EXPECT_EQ(shown.back()[0], 0x50);
  EXPECT_EQ(std::string(shown.back().begin() + 1, shown.back().begin() + 9), "* ORVA *");
  sim_->SetDisplay(false);
  // A drive without a display is no error for the caller: the call returns 0 and the count stays
  // at the two records sent before.
  EXPECT_EQ(NtpDisplayMessage(&drive_, "VOL001", 3), 0);
  EXPECT_EQ(sim_->Displays().size(), 2u);  // no display: nothing sent
}

TEST_F(KltapeOps, DensityVolumeIdAndLogPage) {
  uint32_t megabytes = 0;
  uint8_t density = 0;
  ASSERT_EQ(NtpOpReportDensity(&drive_, &megabytes, &density), 0);
  EXPECT_EQ(megabytes, 64u);
  EXPECT_EQ(density, 0x42);
  ASSERT_EQ(NtpOpSetVolId(&drive_, "VOLUME01"), 0);
  EXPECT_EQ(sim_->VolumeId(), "VOLUME01");
  uint8_t page[10];
  size_t length = 0;
  // The message has to be queued before the page is read, since the page is built from what the
  // drive holds at that moment.
  sim_->QueueLogMessage(1, "55");
  ASSERT_EQ(NtpOpGetLogPage(&drive_, page, sizeof page, &length), 0);
  EXPECT_EQ(length, sizeof page);  // only what the caller's record holds
  EXPECT_EQ(page[8], 1);
  int32_t number = 0;
  EXPECT_EQ(NtpOpGetDevNo(drive_.fd, &number), 0);
  NtpTapeFullExit exit = nullptr;
  EXPECT_EQ(NtpOpLoadTapeFullExit(&exit), -1);
}

TEST_F(KltapeOps, ModelByProductIdAndTheGenericOption) {
  PvrModelRecord record{};
  std::snprintf(record.deviceName, sizeof record.deviceName, "/dev/kl-d1");
  record.handle = drive_.fd;
  EXPECT_EQ(Ntp6720GetModel(&record), 0);
  EXPECT_EQ(record.readFormats, 0x3F00000u);
  // The drive reads six formats, bits 20 to 25, but writes only the upper two, which are the
  // 0x1000000 and 0x2000000 used in the mode test.
  EXPECT_EQ(record.writeFormats, 0x3000000u);
  EXPECT_EQ(Ntp6742GetModel(&record), 30);  // not a 6742
  // With the option on, the drive recognised above is refused with 30. The checks are EXPECT and
  // not ASSERT, so the option is put back to 0 even when one of them fails.
  platform_->klTapeDriverGeneric = 1;
  EXPECT_EQ(Ntp6720GetModel(&record), 30);
  platform_->klTapeDriverGeneric = 0;
}

TEST_F(KltapeOps, EjectReadsAtMost64PagesOfARepeatedMessage) {
  sim_->QueueLogMessage(1, "55");
  // A message that repeats never gives the empty page that normally ends the reading. Only the
  // eject's own limit stops the loop, and reaching it is reported by 8914 while the eject still
  // returns 0.
  sim_->SetRepeatLastLogMessage(true);
  drive_.devType = DEVTYPE_6720;
  const size_t before = Console().size();
  EXPECT_EQ(NtpEjectVolume(&drive_, nullptr), 0);
  EXPECT_EQ(sim_->Requests(kltape::LOG_SENSE), kNtpEjectLogPages);
  EXPECT_TRUE(opttest::Issued(Console().substr(before), 8914));
}

TEST_F(KltapeOps, EjectTakesTheDriveOfflineOnMessage42) {
  target_->Insert("D1", "CART1");
  // Inserting a cartridge raises a unit attention, which would otherwise be reported to one of the
  // eject's own requests.
  kltest::ClearAttention("/dev/kl-d1");
  sim_->QueueLogMessage(1, "42");
  const size_t before = Console().size();
  EXPECT_EQ(NtpEjectVolume(&drive_, nullptr), 0);
  EXPECT_EQ(drive_.online, 0);
  EXPECT_TRUE(opttest::Issued(Console().substr(before), 8792));
  EXPECT_EQ(sim_->Requests(kltape::LOG_SENSE), 2);  // the page after it holds no message
}

TEST_F(KltapeOps, WriteLabelOfASevenCharacterNameAddsUhl1) {
  ASSERT_EQ(NtpWriteLabel(&drive_, "LONGVOL", 0), 0);
  const auto records = Records();
  // Four labels and the tape mark. Seven characters exceed the six-character serial of VOL1, so
  // VOL1 holds the marker *UHL1* and the full name goes into the UHL1 label, from which the read
  // below takes it back.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(tapetest::Ascii(records[0]).substr(0, 10), "VOL1*UHL1*");
  EXPECT_EQ(tapetest::Ascii(records[3]).substr(0, 11), "UHL1LONGVOL");
  EXPECT_EQ(records[4], "FM");
  char name[33] = "";
  EXPECT_EQ(NtpReadLabel(&drive_, nullptr, name, nullptr), 0);
  EXPECT_STREQ(name, "LONGVOL");
  // The name buffers hold 32 characters and the terminator, so a name of 33 is refused.
  EXPECT_EQ(NtpWriteLabel(&drive_, std::string(33, 'A').c_str(), 0), 30);
}

TEST_F(KltapeOps, LabelGroupWithoutHdr2ReadsAndBlankTapeIs77) {
  char name[33] = "";
  EXPECT_EQ(NtpReadLabel(&drive_, nullptr, name, nullptr), 77);  // nothing recorded
  std::string vol1 = tapetest::Ebcdic(tapetest::Label({{0, "VOL1"}, {4, "ABC"}}));
  std::string hdr1 = tapetest::Ebcdic(tapetest::Label({{0, "HDR1"}}));
  uint32_t done = 0;
  // The failed read may have moved the tape; the labels must start at its beginning to be found.
  ASSERT_EQ(NtpOpREW(&drive_), 0);
  ASSERT_EQ(NtpOpWrite(&drive_, vol1.data(), 80, &done), 0);
  ASSERT_EQ(NtpOpWrite(&drive_, hdr1.data(), 80, &done), 0);
  ASSERT_EQ(NtpOpWEOF(&drive_, 1), 0);
  EXPECT_EQ(NtpReadLabel(&drive_, nullptr, name, nullptr), 0);
  EXPECT_STREQ(name, "ABC");
}

TEST_F(KltapeOps, LabelWriteRetriesResetsFourTimes) {
  // Four reset errors in a row are absorbed by the retries and the label is written. The fifth one
  // below exhausts them, giving 30 and message 8838.
  sim_->FailRequest(pvr::KWIOCTOP, 4, EIO, 0x06, 0x29, 0);
  EXPECT_EQ(NtpWriteLabel(&drive_, "VOL001", 0), 0);
  sim_->FailRequest(pvr::KWIOCTOP, 5, EIO, 0x06, 0x29, 0);
  const size_t before = Console().size();
  EXPECT_EQ(NtpWriteLabel(&drive_, "VOL001", 0), 30);
  EXPECT_TRUE(opttest::Issued(Console().substr(before), 8838));
}

// ---------------------------------------------------------------------------
// Capacity, attributes and names
// ---------------------------------------------------------------------------

class KltapeServices : public kltest::Fixture {
 protected:
  // The drive stays closed after SetUp, as the attribute and name tests work without it.
  KltapeServices() : kltest::Fixture(DEVTYPE_6720, DEVTYPE_6720, "06720H", 0x3F00000) {}
};

TEST_F(KltapeServices, DefaultCapacityFromTheDriveOrTheTable) {
  ASSERT_EQ(OpenDrive(), 0);
  NtpVolDesc v{};
  v.format = 0x2000000;  // 6720H-C
  // With the density request failing once, the estimate comes from the table: 60000 MB, or
  // 62914560000 bytes. The next call gets the drive's answer and uses that instead.
  sim_->FailRequest(kltape::REPORT_DENSITY, 1, EIO, 0x05, 0x20, 0);
  EXPECT_EQ(NtpDefaultCapacity(&drive_, &v, DEVTYPE_6720), 62914560000ull);
  EXPECT_EQ(NtpDefaultCapacity(&drive_, &v, DEVTYPE_6720), 64ull * 2 * 1048576);  // reported 64 MB, ratio 2
  v.format = 1;  // ULTRIUM: no ratio
  EXPECT_EQ(NtpDefaultCapacity(&drive_, &v, DEVTYPE_LTO_NATIVE), 64ull * 1048576);
  // Without a drive there is nothing to ask, so the table value of 100000 MB is used.
  EXPECT_EQ(NtpDefaultCapacity(nullptr, &v, DEVTYPE_LTO_NATIVE), 100000ull * 1048576);
  EXPECT_EQ(OLtoDefaultCapacity(8), 419430400000ull);
  EXPECT_EQ(OLtoDefaultCapacity(0x40), 0u);
}

TEST_F(KltapeServices, OldAttributesBecomeVersionFive) {
  struct Case {
    uint16_t version;
    int length;
    uint32_t word4, word8;
    // Version 2 has no block size and gets 262144. A version 3 record of only 8 bytes and a
    // version 4 record are both refused with 21.
    int rc;
    uint32_t format, block;
  } cases[] = {
      {3, 20, 0x300000, 32768, 0, 0x300000, 32768},
      {2, 8, 0x200000, 0, 0, 0x200000, 262144},
      {3, 8, 1, 0, 21, 0, 0},
      {4, 20, 1, 0, 21, 0, 0},
  };
  for (const Case& c : cases) {
    // The record is converted in place and grows to the full size, so the buffer must have that
    // size even for an 8-byte input. The length is passed by pointer and updated too, hence the
    // copy of it below.
    unsigned char attr[PVR_VOLATTR_SIZE] = {};
    std::memcpy(attr, &c.version, 2);
    std::memcpy(attr + 4, &c.word4, 4);
    std::memcpy(attr + 8, &c.word8, 4);
    int length = c.length;
    EXPECT_EQ(NtpConvVolAttr(DEVTYPE_6720, attr, &length), c.rc) << c.version << "/" << c.length;
    if (c.rc != 0) continue;
    EXPECT_EQ(length, PVR_VOLATTR_SIZE);
    EXPECT_EQ(GetFour(attr), 5u);
    EXPECT_EQ(GetFour(attr + 4), c.format);
    EXPECT_EQ(GetFour(attr + 8), c.block);
    EXPECT_EQ(GetFour(attr + 24), 1u);
  }
}

TEST_F(KltapeServices, ClassAttributesAndNames) {
  unsigned char library[] = "LIB1";
  int32_t letter = 0;
  DevClassAttrib withLibrary[] = {{PVR_ATTR_LIBRARY, 4, library}};
  DevClassAttrib withLetter[] = {{PVR_ATTR_LIBRARY, 4, library},
                                 {PVR_ATTR_DRIVELETTER, 4, reinterpret_cast<unsigned char*>(&letter)}};
  DevClassAttrib none[] = {{PVR_ATTR_MOUNTWAIT, 4, reinterpret_cast<unsigned char*>(&letter)}};
  int count = 1, bad = 0;
  // Without an existing class the library is required, and bad receives the attribute at fault.
  // The same list passes further down once cls_ is given, whose library the fixture has already
  // set.
  EXPECT_EQ(NtpValidateAttribs(DEVTYPE_6720, nullptr, none, &count, &bad), 40);
  EXPECT_EQ(bad, PVR_ATTR_LIBRARY);
  count = 2;
  EXPECT_EQ(NtpValidateAttribs(DEVTYPE_6720, nullptr, withLetter, &count, &bad), 42);
  EXPECT_EQ(bad, PVR_ATTR_DRIVELETTER);
  count = 1;
  EXPECT_EQ(NtpValidateAttribs(DEVTYPE_6720, &cls_, none, &count, &bad), 0);
  EXPECT_EQ(NtpValidateAttribs(DEVTYPE_6720, nullptr, withLibrary, &count, &bad), 0);

  char out[64];
  // These two functions return 1 for success or a match and 0 otherwise, unlike the operations
  // above, where 0 is success. Lower case is accepted in both: the name is folded to capitals and
  // also matches a pattern in capitals.
  EXPECT_EQ(NtpResolveVolName(nullptr, std::string(33, 'a').c_str(), out, sizeof out), 0);
  EXPECT_EQ(NtpResolveVolName(nullptr, "abc123", out, sizeof out), 1);
  EXPECT_STREQ(out, "ABC123");
  EXPECT_EQ(NtpMatchVolName(nullptr, "abc123", "ABC*"), 1);
  EXPECT_EQ(NtpMatchVolName(nullptr, "xbc123", "ABC*"), 0);
}

}  // namespace
