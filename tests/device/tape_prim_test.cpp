// Tape drive primitives: the decoding tables, the error counters of a log
// page, the field helpers, the operator messages of a failed request, the
// platform path (the operating system's tape interface) on a simulated
// drive and on a recording device, and the product driver's requests on an
// in-process double of the driver.
#include <gtest/gtest.h>

#include <sys/mtio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "device/ps_dev.h"
#include "tests/device/tape_support.h"
#include "tests/device/volfile_support.h"

namespace {

TEST(TapeDecoding, CompletionCodesToReturnCodes) {
  struct Case {
    int compcode;
    uint8_t s2, s12, s13;
    int rc;
  };
  // Most codes map directly, but two depend on sense bytes. 305 gives 6 only for 0x52 with a
  // qualifier of 0; qualifier 1 or another code such as 0x11 gives 12. 306 gives 12 for 4 in byte
  // 2, but 6 once bit 0x40 is also set. Codes not known, 0 and 999 here, fall back to 1.
  const Case cases[] = {
      {202, 0, 0, 0, 12}, {209, 0, 0, 0, 12}, {210, 0, 0, 0, 5},   {305, 0, 0x52, 0, 6}, {305, 0, 0x52, 1, 12},
      {305, 0, 0x11, 0, 12}, {306, 4, 0, 0, 12}, {306, 0x44, 0, 0, 6}, {316, 0, 0, 0, 16}, {401, 0, 0, 0, 3},
      {402, 0, 0, 0, 6},  {403, 0, 0, 0, 6},  {404, 0, 0, 0, 6},   {409, 0, 0, 0, 6},    {407, 0, 0, 0, 8},
      {408, 0, 0, 0, 15}, {411, 0, 0, 0, 4},  {412, 0, 0, 0, 7},   {416, 0, 0, 0, 13},   {419, 0, 0, 0, 14},
      {422, 0, 0, 0, 18}, {0, 0, 0, 0, 1},    {999, 0, 0, 0, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pvr::DecodeCompCode(DEVTYPE_8MM, c.compcode, c.s2, c.s12, c.s13), c.rc) << c.compcode;
}

TEST(TapeDecoding, TheDescriptionTable) {
  ASSERT_EQ(pvr::ScsiCcDescrCount, 47);
  std::map<int, int> table;
  // Looking up a missing key with [] would insert it with the value 0. The two absence checks at
  // the end therefore use count, on codes that were not looked up before.
  for (int i = 0; i < pvr::ScsiCcDescrCount; ++i) table[pvr::ScsiCcDescr[i].compcode] = pvr::ScsiCcDescr[i].message;
  EXPECT_EQ(table[200], 29001);
  EXPECT_EQ(table[211], 29012);
  EXPECT_EQ(table[300], 29025);
  EXPECT_EQ(table[319], 29044);
  EXPECT_EQ(table[400], 29060);
  EXPECT_EQ(table[406], 29064);
  EXPECT_EQ(table[412], 29069);
  EXPECT_EQ(table[418], 29074);
  EXPECT_EQ(table.count(401), 0u);
  EXPECT_EQ(table.count(411), 0u);
}

TEST(TapeDecoding, ErrorCountersOfALogPage) {
  // Builds a log record of 1036 bytes: page code in byte 12, page length in 14 and 15 high byte
  // first, parameters from byte 16. The length is that of the parameters unless the caller gives
  // another one to simulate a wrong page.
  auto record = [](uint8_t page, std::vector<uint8_t> parameters, int length = -1) {
    std::vector<uint8_t> r(1036, 0);
    r[12] = page;
    const int n = length >= 0 ? length : static_cast<int>(parameters.size());
    r[14] = static_cast<uint8_t>(n >> 8);
    r[15] = static_cast<uint8_t>(n);
    std::memcpy(r.data() + 16, parameters.data(), parameters.size());
    return r;
  };
  // One counter for each parameter code 0 to 6. A parameter is a two-byte code, a control byte, a
  // length byte and the value: 0, 2, 0x60, 3, 1, 2, 3 puts 0x010203 into counter 2. Code 9 has no
  // slot, yet its length must still be honoured to find code 6 behind it.
  int32_t counters[7];
  // Code 0 with one byte, code 2 with three, code 9 skipped, code 6 with two.
  std::vector<uint8_t> params = {0, 0, 0x60, 1, 7, 0, 2, 0x60, 3, 1, 2, 3, 0, 9, 0, 1, 0xFF, 0, 6, 0, 2, 0x12, 0x34};
  ASSERT_EQ(pvr::ParseErrorCounters(record(3, params).data(), 1036, counters), 0);
  EXPECT_EQ(counters[0], 7);
  EXPECT_EQ(counters[2], 0x010203);
  EXPECT_EQ(counters[6], 0x1234);
  // Code 1 is not on the page and the array was never initialised, so the 0 shows that the parser
  // clears the counters first.
  EXPECT_EQ(counters[1], 0);
  // Pages 2 and 3 are both accepted; 0x31 is not a counter page and gives -1.
  EXPECT_EQ(pvr::ParseErrorCounters(record(2, params).data(), 1036, counters), 0);
  EXPECT_EQ(pvr::ParseErrorCounters(record(0x31, params).data(), 1036, counters), -1);
  // A page length beyond the record stops at the record's end; a parameter
  // length past it is not read.
  std::vector<uint8_t> big = record(3, {0, 1, 0, 0xFF}, 0xFFFF);
  // The page claims 65535 bytes, while only 1036 - 16 = 1020 follow its header.
  ASSERT_EQ(pvr::ParseErrorCounters(big.data(), big.size(), counters), 0);
  EXPECT_EQ(counters[1], 0);
}

TEST(TapeDecoding, BigEndianFieldsAndFlips) {
  uint8_t b[4];
  PvrSetLong(b, 0x01020304);
  // Checking the first byte pins the order in memory; a set and a get that agreed on the wrong
  // order would still pass the round trip.
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(PvrGetLong(b), 0x01020304u);
  // Reverses the four bytes in place, so reading them again gives the mirrored value.
  PvrFlipFour(b);
  EXPECT_EQ(PvrGetLong(b), 0x04030201u);
  PvrSetShort(b, 0x8285);
  EXPECT_EQ(b[0], 0x82);
  EXPECT_EQ(PvrGetShort(b), 0x8285);
  PvrFlipTwo(b);
  EXPECT_EQ(PvrGetShort(b), 0x8582);
}

// ---------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------

// A device that records the requests it gets and answers them as told.
struct Recorder {
  // Driver requests only: the request code and a copy of its argument as it was sent. Tape
  // operations of the platform path go into mtCounts instead, and MTIOCGET is not recorded.
  std::vector<std::pair<unsigned long, std::vector<uint8_t>>> requests;
  // The count of each MTIOCTOP, failed ones included; the operation itself is not kept.
  std::vector<int> mtCounts;
  int failErrno = 0;              // every MTIOCTOP fails with this
  int compcode = 0;               // what RETURN_ERR reports
  std::vector<uint8_t> sense;     // and its sense bytes
  bool returnErrFails = false;
};
// The handler's functions capture nothing and reach the recorder through this pointer, so it must
// be set before the first request and stay set until the drive is closed.
Recorder* gRec = nullptr;

PsDevHandler RecorderHandler() {
  PsDevHandler h{};
  h.open = [](void*, const char*, int, int) { return 0; };
  h.close = [](void*, int) { return 0; };
  h.ioctl = [](void*, int, unsigned long request, void* argument) -> int {
    if (request == MTIOCTOP) {
      // Recorded before the failure check, so a refused operation still counts as sent.
      gRec->mtCounts.push_back(static_cast<mtop*>(argument)->mt_count);
      if (gRec->failErrno != 0) {
        errno = gRec->failErrno;
        return -1;
      }
      return 0;
    }
    if (request == MTIOCGET) {
      std::memset(argument, 0, sizeof(mtget));
      return 0;
    }
    // Linux encodes the size of an ioctl's argument in 14 bits of the request code, from bit 16
    // up. Reading it there lets one recorder copy arguments of any type.
    const size_t size = (request >> 16) & 0x3FFF;
    auto* p = static_cast<uint8_t*>(argument);
    gRec->requests.push_back({request, std::vector<uint8_t>(p, p + size)});
    // Handled ahead of the general failure below. A failed request is followed by this one to
    // learn the reason, so it has to succeed even while compcode makes the others fail.
    if (request == pvr::ORVA_DDIOC_RETURN_ERR) {
      if (gRec->returnErrFails) {
        errno = EIO;
        return -1;
      }
      // The reply has the completion code at byte 4, the number of sense bytes at 16 and the bytes
      // themselves from 20. That leaves 276 - 20 = 256 bytes, so a test must not set a longer
      // sense.
      std::memset(p, 0, 276);
      std::memcpy(p + 4, &gRec->compcode, 4);
      int32_t n = static_cast<int32_t>(gRec->sense.size());
      std::memcpy(p + 16, &n, 4);
      if (n > 0) std::memcpy(p + 20, gRec->sense.data(), gRec->sense.size());
      return 0;
    }
    // A completion code other than 0 makes every other driver request fail with EIO, which sends
    // the primitive on to ask for the error record.
    if (gRec->compcode != 0) {
      errno = EIO;
      return -1;
    }
    return 0;
  };
  return h;
}

class TapePrimitives : public volfile::Fixture {
 protected:
  TapePrimitives() : volfile::Fixture(DEVTYPE_8MM) {}
  void SetUp() override {
    volfile::Fixture::SetUp();
    if (HasFatalFailure()) return;
    rec_ = Recorder{};
    // Set before PvrOpenDrive, since opening may already send requests. The handler is registered
    // by device name and must match the name copied into the drive below.
    gRec = &rec_;
    PsDevHandler h = RecorderHandler();
    psDevSetHandlerForTest("/dev/rec-tape", &h);
    std::memset(&drive_, 0, sizeof drive_);
    std::strcpy(drive_.device, "/dev/rec-tape");
    std::strcpy(drive_.displayName, "DRIVE1 (/dev/rec-tape)");
    drive_.devType = DEVTYPE_8MM;
    drive_.pathDevType = DEVTYPE_8MM;
    // Model 0 takes the product driver's path; tests that want the operating system's tape
    // interface change it to kGenericTapeModel after the open.
    drive_.model = 0;
    // Without this switch a medium error is still returned but not reported, and the 8944 message
    // would be missing.
    drive_.diagSwitches[pvr::kReportMediumErrors] = 1;
    ASSERT_EQ(PvrOpenDrive(&drive_, 2, 0), 0);
  }
  void TearDown() override {
    // Closing comes first, because it may still send requests that need both the handler and gRec.
    PvrCloseDrive(&drive_);
    psDevSetHandlerForTest("/dev/rec-tape", nullptr);
    gRec = nullptr;
    volfile::Fixture::TearDown();
  }
  // The KWIOCTOP requests: (operation, count).
  std::vector<std::pair<int, uint32_t>> KwOps() const {
    // Operation and count are the first two words of the argument in the machine's own byte order,
    // unlike the block number of a locate, which is sent high byte first.
    std::vector<std::pair<int, uint32_t>> out;
    for (const auto& [code, bytes] : rec_.requests)
      if (code == pvr::KWIOCTOP) {
        int32_t op;
        uint32_t count;
        std::memcpy(&op, bytes.data(), 4);
        std::memcpy(&count, bytes.data() + 4, 4);
        out.push_back({op, count});
      }
    return out;
  }

  Recorder rec_;
  MmsDriveDesc drive_{};
};

TEST_F(TapePrimitives, SpacingOfManyRecordsIsSplitOnBothPaths) {
  // One request carries at most 8388607 records (0x7FFFFF), so 10000000 goes out as 8388607 and
  // then 1611393.
  EXPECT_EQ(PvrTapeFSR(&drive_, 10000000), 0);
  EXPECT_EQ(PvrTapeRSR(&drive_, 10000000), 0);
  EXPECT_EQ(KwOps(), (std::vector<std::pair<int, uint32_t>>{
                         {13, 8388607}, {13, 1611393}, {14, 8388607}, {14, 1611393}}));
  drive_.model = pvr::kGenericTapeModel;
  EXPECT_EQ(PvrTapeFSR(&drive_, 10000000), 0);
  // Exactly the limit must stay a single request, with no second one for 0 records.
  EXPECT_EQ(PvrTapeRSR(&drive_, 8388607), 0);
  EXPECT_EQ(rec_.mtCounts, std::vector<int>({8388607, 1611393, 8388607}));
}

TEST_F(TapePrimitives, DriverRequestsOfEachPrimitive) {
  uint32_t id = 0;
  EXPECT_EQ(PvrTapeREW(&drive_), 0);
  EXPECT_EQ(PvrTapeWEOF(&drive_, 2), 0);
  EXPECT_EQ(PvrTapeFSF(&drive_, 3), 0);
  EXPECT_EQ(PvrTapeRSF(&drive_, 4), 0);
  EXPECT_EQ(PvrTapeFlush(&drive_), 0);
  EXPECT_EQ(PvrTapeEOD(&drive_), 0);
  // Returns 1 for a ready drive, where the other primitives return 0 for success. In the list
  // below it appears as a second {6, 1}, the same request a rewind sends.
  EXPECT_EQ(PvrTapeTestReady(&drive_), 1);
  EXPECT_EQ(KwOps(), (std::vector<std::pair<int, uint32_t>>{{6, 1}, {10, 2}, {11, 3}, {12, 4}, {22, 1}, {23, 1},
                                                            {6, 1}}));
  // Emptied so that the indexes below count from the locate. The size is asserted, not just
  // expected, because those elements are then accessed.
  rec_.requests.clear();
  EXPECT_EQ(PvrTapeLocate(&drive_, 0x01020304), 0);
  EXPECT_EQ(PvrTapeSetMode(&drive_, 0x400, 32768), 0);
  EXPECT_EQ(PvrTapeReadBlkId(&drive_, &id), 0);
  ASSERT_EQ(rec_.requests.size(), 3u);
  EXPECT_EQ(rec_.requests[0].first, pvr::ORVA_MTIOC_LOCATE_BLKID);
  EXPECT_EQ(PvrGetLong(rec_.requests[0].second.data() + 4), 0x01020304u);
  EXPECT_EQ(rec_.requests[1].first, pvr::ORVA_MTIOC_SET_MODE);
  int32_t word[3];
  // Three words in machine order follow the first four bytes: a 2, then the mode and the block
  // size as passed to PvrTapeSetMode.
  std::memcpy(word, rec_.requests[1].second.data() + 4, 12);
  EXPECT_EQ(word[0], 2);
  EXPECT_EQ(word[1], 0x400);
  EXPECT_EQ(word[2], 32768);
  EXPECT_EQ(rec_.requests[2].first, pvr::ORVA_MTIOC_READ_BLKID);
  // Unload reads the write and read error counters first.
  rec_.requests.clear();
  EXPECT_EQ(PvrTapeOFFL(&drive_), 0);
  ASSERT_EQ(rec_.requests.size(), 3u);
  EXPECT_EQ(rec_.requests[0].first, pvr::ORVA_DDIOC_LOG_SENSE);
  // Byte 8 of the request is the page: 3 and then 2, the two pages ParseErrorCounters accepts.
  EXPECT_EQ(rec_.requests[0].second[8], 3);
  EXPECT_EQ(rec_.requests[1].second[8], 2);
  // KwOps passes over the two log requests, leaving just the unload.
  EXPECT_EQ(KwOps(), (std::vector<std::pair<int, uint32_t>>{{5, 1}}));
}

TEST_F(TapePrimitives, AFailedDriverRequestIsDecodedAndDescribed) {
  struct Case {
    const char* what;
    int compcode;
    std::vector<uint8_t> sense;
    bool errFails;
    int rc;
    int message;         // 0 none
    const char* text;    // in the console
  };
  // Byte 2 holds the sense key, 12 the additional sense and 13 the qualifier. The message prints
  // them in decimal, so 0x11 appears as 17.
  std::vector<uint8_t> medium(18, 0);
  medium[2] = 0x03;
  medium[12] = 0x11;
  medium[13] = 0x00;
  // Sense values beyond the bytes delivered are shown as 255, as with a length of 2. The two rows
  // for 999 send the same input and look for different parts of one message. Without an error
  // record the completion code is unknown, so 402 ends as 1 with the general message 8311 instead
  // of 6.
  const Case cases[] = {
      {"a medium error", 402, medium, false, 6, 8944, "sense key 3, additional sense 17, qualifier 0"},
      {"sense length 2", 412, {0x70, 0}, false, 7, 8302, "sense key 255, additional sense 255, qualifier 255"},
      {"no sense bytes", 999, {}, false, 1, 8302, "**NONE**"},
      {"an unknown code is described by 29000", 999, {}, false, 1, 8302, "unknown completion code"},
      {"no error record", 402, {}, true, 1, 8311, "the LOCATE operation failed with error"},
      {"a reset of a locate shows nothing", 210, {}, false, 5, 0, ""},
  };
  for (const Case& c : cases) {
    rec_.compcode = c.compcode;
    rec_.sense = c.sense;
    rec_.returnErrFails = c.errFails;
    // The console keeps growing through the loop; remembering its size lets each case look only at
    // its own output.
    const size_t before = Console().size();
    EXPECT_EQ(PvrTapeLocate(&drive_, 5), c.rc) << c.what;
    std::string said = Console().substr(before);
    std::replace(said.begin(), said.end(), '\n', ' ');
    const std::vector<int> numbers = opttest::MessageNumbers(said);
    if (c.message == 0) {
      EXPECT_TRUE(numbers.empty()) << c.what;
    } else {
      // Compared as a whole list, so a second message for the same failure would also be caught.
      EXPECT_EQ(numbers, std::vector<int>({c.message})) << c.what;
      EXPECT_NE(said.find(c.text), std::string::npos) << c.what << ": " << said;
    }
  }
  // Medium errors are shown only while the drive reports them.
  rec_.compcode = 402;
  rec_.sense = medium;
  rec_.returnErrFails = false;
  drive_.diagSwitches[pvr::kReportMediumErrors] = 0;
  const size_t before = Console().size();
  // The return code is still 6: the switch silences the message, not the error.
  EXPECT_EQ(PvrTapeLocate(&drive_, 5), 6);
  EXPECT_TRUE(opttest::MessageNumbers(Console().substr(before)).empty());
}

TEST_F(TapePrimitives, ThePlatformPathsErrorNumbers) {
  drive_.model = pvr::kGenericTapeModel;
  struct Case {
    int error;
    int rc;
  };
  // A missing cartridge gives 7 and both kinds of refused write access give 8; the other numbers
  // tried end as 1.
  const Case cases[] = {{ENOMEDIUM, 7}, {EACCES, 8}, {EROFS, 8}, {ENXIO, 1}, {EIO, 1}, {EINVAL, 1}};
  for (const Case& c : cases) {
    rec_.failErrno = c.error;
    EXPECT_EQ(PvrTapeREW(&drive_), c.rc) << c.error;
  }
  // One general message for each of the six failed rewinds.
  EXPECT_EQ(Messages(), std::vector<int>(6, 8311));
  // The device answers without error again, so the 1 returned by the locate below comes from the
  // primitive itself.
  rec_.failErrno = 0;
  // No locate on this path; the mode is not set at all.
  rec_.mtCounts.clear();
  EXPECT_EQ(PvrTapeLocate(&drive_, 10), 1);
  EXPECT_EQ(Messages().back(), 8311);
  EXPECT_EQ(PvrTapeSetMode(&drive_, 0x100, 32768), 0);
  // Neither call reached the device: the locate was refused and the mode was accepted without
  // being sent.
  EXPECT_TRUE(rec_.mtCounts.empty());
  int32_t type = 0;
  EXPECT_EQ(PvrTapeGetMediaType(&drive_, &type, nullptr), 0);
  EXPECT_EQ(type, 100);
  // Only driver requests land in this list, so being empty shows that the platform path never used
  // the driver's interface.
  EXPECT_TRUE(rec_.requests.empty());
}

TEST_F(TapePrimitives, PlatformReadAndWriteFailures) {
  struct Case {
    const char* op;
    int saved;
    int warning;
    uint32_t done;
    int rc;
    int warningAfter;
  };
  // With no error number, 0 bytes read means a tape mark (2), while 5 of 10 is simply a shorter
  // block. A write of 0 bytes returns 4 and sets the end-of-tape warning the first time; once the
  // warning is set, the same result gives 0. ENOSPC and ENXIO on a write also set it, but ENOSPC
  // on a read returns 4 and leaves it alone.
  const Case cases[] = {
      {"READ", 0, 0, 0, 2, 0},   {"READ", 0, 0, 5, 0, 0},     {"WRITE", 0, 0, 0, 4, 1}, {"WRITE", 0, 1, 0, 0, 1},
      {"WRITE", ENOSPC, 0, 0, 4, 1}, {"WRITE", ENXIO, 0, 0, 4, 1}, {"READ", ENOSPC, 0, 0, 4, 0},
      {"READ", ENOMEDIUM, 0, 0, 7, 0}, {"WRITE", EROFS, 0, 0, 8, 0}, {"READ", EIO, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    // The error is taken from the drive's saved number, so the test can set it without a failing
    // call. The warning is set for each case too, because the previous one may have changed it.
    drive_.lastErrno = c.saved;
    pvr::EotWarning(&drive_) = c.warning;
    EXPECT_EQ(PvrPsErr(&drive_, c.op, 10, c.done), c.rc) << c.op << " " << c.saved;
    EXPECT_EQ(pvr::EotWarning(&drive_), c.warningAfter) << c.op << " " << c.saved;
  }
}

TEST_F(TapePrimitives, GenericTapeFilesAreRecognisedByName) {
  zoztest::TempDir dir;
  PvrPsModelRecord r{};
  // Any existing name under /dev will do here. The names refused below are the bare directory, a
  // path outside it and a device that does not exist.
  r.device = "/dev/null";
  EXPECT_EQ(PvrPsTapeGetModel(&r), 0);
  EXPECT_EQ(r.model, pvr::kGenericTapeModel);
  for (const char* bad : {"/dev/", "/tmp/x", "/dev/no-such-tape-here"}) {
    r.device = bad;
    EXPECT_EQ(PvrPsTapeGetModel(&r), 46) << bad;
  }
  // The minimum starts at 1 so that the expected 0 proves it was written.
  uint32_t maximum = 0, preferred = 0, minimum = 1;
  EXPECT_EQ(PvrPsTapeGetBlockSizes(3, &maximum, &preferred, &minimum), 0);
  EXPECT_EQ(maximum, 64512u);
  EXPECT_EQ(preferred, 32768u);
  EXPECT_EQ(minimum, 0u);
}

// The platform path on the simulated drive: a tape mark reads 0 bytes, a
// full medium refuses a write.
TEST(TapeSimulatedDrive, PlatformReadsAndWritesBlocks) {
  zoztest::TempDir dir;
  zoztest::SimCartridge small;
  // Two blocks of 100 bytes reach the early warning at 200, and the write after that is refused
  // once with 4.
  small.capacity = 300;
  small.earlyWarning = 200;
  tapetest::SimTape tape(dir.path() + "/sim", "prim", small);
  MmsDriveDesc d{};
  tape.Describe(&d, DEVTYPE_8MM);
  ASSERT_EQ(PvrOpenDrive(&d, 2, 0), 0);
  std::string block(100, 'a');
  uint32_t count = 0;
  EXPECT_EQ(PvrTapeWrite(&d, block.data(), 100, &count), 0);
  EXPECT_EQ(PvrTapeWEOF(&d, 1), 0);
  EXPECT_EQ(PvrTapeWrite(&d, block.data(), 100, &count), 0);  // reaches the early warning
  EXPECT_EQ(PvrTapeWrite(&d, block.data(), 100, &count), 4);  // the next fails once
  EXPECT_EQ(pvr::EotWarning(&d), 1);
  EXPECT_EQ(PvrTapeREW(&d), 0);
  // Larger than a block, so the count of 100 comes from the block on tape and not from the size
  // asked for.
  char in[200];
  EXPECT_EQ(PvrTapeRead(&d, in, sizeof in, &count), 0);
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(PvrTapeRead(&d, in, sizeof in, &count), 2);
  // The tape stands just behind the mark. One mark back and one record back lead to the start of
  // the first block, and skipping a mark forward from behind that block leads to the second.
  EXPECT_EQ(PvrTapeRSF(&d, 1), 0);
  EXPECT_EQ(PvrTapeRSR(&d, 1), 0);
  EXPECT_EQ(PvrTapeRead(&d, in, sizeof in, &count), 0);
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(PvrTapeFSF(&d, 1), 0);
  EXPECT_EQ(PvrTapeRead(&d, in, sizeof in, &count), 0);
  PvrCloseDrive(&d);
  // The refused third write left nothing on the tape.
  EXPECT_EQ(tape.Records(), std::vector<std::string>({block, "FM", block}));
}

// The system's error numbers as the simulated drive gives them: a drive
// without a cartridge, a write-protected cartridge, and no locate.
TEST(TapeSimulatedDrive, ErrorsOfThePlatformPathFromTheDrive) {
  zoztest::TempDir dir;
  zoztest::SimCartridge locked;
  locked.writeProtected = true;
  tapetest::SimTape tape(dir.path() + "/sim", "err", locked);
  MmsDriveDesc d{};
  tape.Describe(&d, DEVTYPE_8MM);
  ASSERT_EQ(PvrOpenDrive(&d, 2, 0), 0);
  // Writing a tape mark is refused with 8 just like writing data, the code EROFS and EACCES map
  // to.
  EXPECT_EQ(PvrTapeWEOF(&d, 1), 8);
  std::string block(100, 'a');
  uint32_t count = 0;
  EXPECT_EQ(PvrTapeWrite(&d, block.data(), 100, &count), 8);
  EXPECT_EQ(PvrTapeLocate(&d, 3), 1);
  // Write protection does not hinder motion, so the rewind still succeeds.
  EXPECT_EQ(PvrTapeREW(&d), 0);
  PvrCloseDrive(&d);
  EXPECT_TRUE(tape.Records().empty());

  ASSERT_TRUE(tape.target().AddDrive("D2", "SIMTAPE", "SIM0002"));
  // A second drive of the same simulator in which no cartridge was loaded. It has to outlive the
  // open drive e.
  zoztest::SimMtioDrive empty(&tape.target(), "D2", "/dev/nst-empty");
  MmsDriveDesc e{};
  // Describe fills in the first drive's device, so both names are overwritten before the open to
  // lead to the empty drive instead.
  tape.Describe(&e, DEVTYPE_8MM);
  std::snprintf(e.device, sizeof e.device, "%s", "/dev/nst-empty");
  std::snprintf(e.displayName, sizeof e.displayName, "%s", "DRIVE2 (/dev/nst-empty)");
  ASSERT_EQ(PvrOpenDrive(&e, 2, 0), 0);
  EXPECT_EQ(PvrTapeREW(&e), 7);
  // With no cartridge, reading gives 7 as the rewind does, not the 2 of a tape mark, although no
  // bytes arrive in either case.
  EXPECT_EQ(PvrTapeRead(&e, block.data(), 100, &count), 7);
  PvrCloseDrive(&e);
}

}  // namespace
