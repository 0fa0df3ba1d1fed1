// The cartridge driver operations on a simulated cartridge drive: the sense
// table (the whole byte 2 compared), short sense data, the end of the tape
// without sense, which failures are shown, the loader query, compression by
// format, the sense text, drive recognition by inquiry, the device number
// and the loading of the next cartridge.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "device/ps_dev.h"
#include "device/ps_ext.h"
#include "tests/device/cart_support.h"

namespace {

class CartOps : public carttest::Fixture {
 protected:
  void SetUp() override {
    carttest::Fixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(OpenDrive(), 0);
  }
};

TEST_F(CartOps, SenseTableComparesTheWholeByteTwo) {
  struct Case {
    uint8_t key, asc, ascq;
    int rc;
  } cases[] = {
      {0x02, 0x3A, 0, 7}, {0x02, 0x04, 1, 7}, {0x02, 0x53, 0, 1}, {0x03, 0x31, 0, 14}, {0x03, 0x30, 2, 19},
      {0x03, 0x11, 0, 6}, {0x06, 0x3A, 0, 7}, {0x06, 0x29, 0, 5}, {0x86, 0x29, 0, 1}, {0x07, 0x27, 0, 8},
      {0x08, 0x00, 5, 3}, {0x0D, 0x00, 2, 4}, {0x20, 0x00, 0, 13}, {0x80, 0x00, 1, 2}, {0x05, 0x24, 0, 1},
      {0x04, 0x44, 0, 1},
  };
  for (const Case& c : cases) {
    uint8_t sense[32] = {0x70};
    sense[2] = c.key;
    sense[12] = c.asc;
    sense[13] = c.ascq;
    EXPECT_EQ(CartOpDecodeSense(&drive_, sense, sizeof sense), c.rc) << std::hex << int(c.key) << "/" << int(c.asc);
    // The same through a failed request and its request sense.
    sim_->FailRequest(cart::LOCATE, 1, EIO, c.key, c.asc, c.ascq);
    EXPECT_EQ(CartOpLocateBlock(&drive_, 4), c.rc) << std::hex << int(c.key);
  }
}

TEST_F(CartOps, SenseOfTwentyFiveBytesOrFewerIsNotDecoded) {
  struct Case {
    uint32_t length;
    int rc;
  } cases[] = {{25, 1}, {3, 1}, {26, 8}};
  for (const Case& c : cases) {
    sim_->SetSenseLength(c.length);
    sim_->FailRequest(cart::LOCATE, 1, EIO, 0x07, 0x27, 0);
    EXPECT_EQ(CartOpLocateBlock(&drive_, 4), c.rc) << c.length;
  }
}

TEST_F(CartOps, AWriteWithNoSpaceIsEndOfVolumeWithoutRequestSense) {
  const int before = sim_->Requests(cart::REQUEST_SENSE);
  sim_->FailRequest(1, 1, ENOSPC, 0x0D, 0, 2);
  uint32_t done = 0;
  EXPECT_EQ(CartOpWrite(&drive_, "abcd", 4, &done), 4);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(sim_->Requests(cart::REQUEST_SENSE), before);
}

TEST_F(CartOps, UnitAttentionIsShownForWriteButNotForRead) {
  drive_.deviceWords[0] = 1;  // SCSI attached
  struct Case {
    unsigned long request;
    bool shown;
  } cases[] = {{0, false}, {1, true}};
  for (const Case& c : cases) {
    const size_t mark = Mark();
    sim_->FailRequest(c.request, 1, EIO, 0x06, 0x29, 0);
    uint8_t buffer[64] = {};
    uint32_t done = 0;
    const int rc = c.request == 0 ? CartOpRead(&drive_, buffer, sizeof buffer, &done)
                                  : CartOpWrite(&drive_, buffer, sizeof buffer, &done);
    EXPECT_EQ(rc, 5);
    EXPECT_EQ(IssuedSince(mark, 8302), c.shown) << c.request;
  }
  // Without the SCSI-attached flag a failure with sense data shows nothing;
  // without sense data 8311 is shown.
  drive_.deviceWords[0] = 0;
  const size_t mark = Mark();
  sim_->FailRequest(cart::FLUSH, 1, EIO, 0x07, 0x27, 0);
  EXPECT_EQ(CartOpFlush(&drive_), 8);
  EXPECT_FALSE(IssuedSince(mark, 8302));
  sim_->FailRequest(cart::FLUSH, 1, EIO, 0x07, 0x27, 0);
  sim_->FailRequest(cart::REQUEST_SENSE, 1, EIO, 0, 0, 0);
  EXPECT_EQ(CartOpFlush(&drive_), 1);
  EXPECT_TRUE(IssuedSince(mark, 8311));
}

TEST_F(CartOps, LoaderQueryAnswersByTheCartridgeAndSenseByteThree) {
  // A cartridge in the drive: 1 at once.
  EXPECT_EQ(CartOpQueryACL(&drive_), 1);
  ASSERT_EQ(CartOpOFFL(&drive_), 0);
  // An empty drive and an empty loader: 1.
  EXPECT_EQ(CartOpQueryACL(&drive_), 1);
  // The loader holds a cartridge: 0, and the load puts it in the drive.
  ASSERT_TRUE(target_->CreateCartridge("CART2"));
  ASSERT_TRUE(target_->SetLoaderStack("D1", {"CART2"}));
  EXPECT_EQ(CartOpQueryACL(&drive_), 0);
  PvrCloseDrive(&drive_);
  EXPECT_EQ(CartAutoLoadScratch(&drive_), 0);
  EXPECT_EQ(target_->DriveValue("D1", "cartridge"), "CART2");
  const std::vector<int> ops = sim_->TapeOps();
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.back(), cart::OP_LOAD);
}

TEST_F(CartOps, LoadVolumeOnAnotherDeviceSendsTheLoadDisplay) {
  sim_->SetDeviceLetter('c');
  EXPECT_EQ(CartOpLoadVolume(&drive_), 0);
  const auto displays = sim_->Displays();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0][0], '!');
  EXPECT_EQ(std::string(displays[0].begin() + 1, displays[0].end()), std::string(16, ' '));
  // A device that does not answer IOCINFO: 30.
  sim_->FailRequest(cart::IOCINFO, 1, EIO, 0, 0, 0);
  EXPECT_EQ(CartOpLoadVolume(&drive_), 30);
}

TEST_F(CartOps, SetModeTakesCompressionFromTheFormat) {
  struct Case {
    uint32_t format;
    int rc;
    int compression;
  } cases[] = {{carttest::k6153C, 0, 1}, {carttest::k6153B, 0, 0}, {carttest::k6152, 0, 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(CartOpSetMode(&drive_, c.format, 32760), c.rc);
    const auto modes = sim_->Modes();
    ASSERT_FALSE(modes.empty());
    uint32_t block = 0;
    std::memcpy(&block, modes.back().data(), 4);
    EXPECT_EQ(block, 32760u);
    EXPECT_EQ(modes.back()[16], 0);
    EXPECT_EQ(modes.back()[18], c.compression) << std::hex << c.format;
    EXPECT_EQ(modes.back()[19], 1);
    EXPECT_EQ(drive_.deviceWords[0], 1);
  }
  // A format the CARTRIDGE row does not list fails and sets no mode.
  const size_t sets = sim_->Modes().size();
  const size_t mark = Mark();
  EXPECT_NE(CartOpSetMode(&drive_, 0x100000, 32760), 0);
  EXPECT_TRUE(IssuedSince(mark, 8311));
  EXPECT_EQ(sim_->Modes().size(), sets);
  EXPECT_EQ(drive_.deviceWords[0], 0);
  // A drive without the mode interface: nothing is set, and that is no
  // failure.
  sim_->FailRequest(cart::QUERY_MODE, 1, ENOTTY, 0, 0, 0);
  EXPECT_EQ(CartOpSetMode(&drive_, carttest::k6153B, 32760), 0);
  EXPECT_EQ(sim_->Modes().size(), sets);
  EXPECT_EQ(drive_.deviceWords[0], 0);
}

TEST_F(CartOps, MediaTypeTwoForTheLongCartridgeCodes) {
  struct Case {
    uint32_t code;
    int32_t type;
  } cases[] = {{0x190, 2}, {0x1B0, 2}, {0x1D0, 2}, {0x180, 1}, {0, 1}};
  for (const Case& c : cases) {
    sim_->SetDensityCode(c.code);
    int32_t type = 0;
    ASSERT_EQ(CartOpGetMediaType(&drive_, &type), 0);
    EXPECT_EQ(type, c.type) << std::hex << c.code;
  }
}

TEST_F(CartOps, SenseTextJoinsTheBytesWithPoints) {
  const uint8_t bytes[] = {0x70, 0x00, 0x06};
  char text[766];
  pvr::CartBuildSenseString(bytes, 3, text, sizeof text);
  EXPECT_STREQ(text, "70.00.06");
  pvr::CartBuildSenseString(bytes, 0, text, sizeof text);
  EXPECT_STREQ(text, "**NONE**");
  pvr::CartBuildSenseString(bytes, 3, text, 6);
  EXPECT_STREQ(text, "70.00");
}

TEST_F(CartOps, InquiryRecognisesTheFirstFourCharactersOfTheModel) {
  struct Case {
    const char* product;
    int rc;
  } cases[] = {{"06153", 0}, {"06154", 0}, {"0615Z", 0}, {"06253", 30}, {"ULTRIUM", 30}};
  int n = 2;
  for (const Case& c : cases) {
    const std::string drive = "D" + std::to_string(n), device = "/dev/cart-d" + std::to_string(n);
    ++n;
    ASSERT_TRUE(target_->AddDrive(drive, c.product));
    zoztest::SimCartDrive sim(target_.get(), drive, device);
    PvrModelRecord record{};
    std::snprintf(record.deviceName, sizeof record.deviceName, "%s", device.c_str());
    record.handle = psDevOpen(device.c_str(), 2);
    ASSERT_GE(record.handle, 0);
    record.model = -1;
    EXPECT_EQ(CartGetModel(&record), c.rc) << c.product;
    if (c.rc == 0) {
      EXPECT_EQ(record.model, 0);
      EXPECT_EQ(record.readFormats, 0x87000000u);
      EXPECT_EQ(record.writeFormats, 0x06000000u);
    }
    psDevClose(record.handle);
  }
}

TEST_F(CartOps, InquiryResetFourTimesGivesUp) {
  PvrModelRecord record{};
  std::snprintf(record.deviceName, sizeof record.deviceName, "/dev/cart-d1");
  record.handle = drive_.fd;
  sim_->FailRequest(cart::INQUIRY, 4, ECONNRESET, 0, 0, 0);
  EXPECT_EQ(CartOpGetModel(&record), 30);
  EXPECT_TRUE(Issued(8838));
  EXPECT_EQ(sim_->Requests(cart::INQUIRY), 4);
  // One reset, then an answer.
  sim_->FailRequest(cart::INQUIRY, 1, ECONNRESET, 0, 0, 0);
  EXPECT_EQ(CartOpGetModel(&record), 0);
  // Another error ends the tries at once.
  sim_->FailRequest(cart::INQUIRY, 1, EIO, 0, 0, 0);
  const int before = sim_->Requests(cart::INQUIRY);
  EXPECT_EQ(CartOpGetModel(&record), 30);
  EXPECT_EQ(sim_->Requests(cart::INQUIRY), before + 1);
}

TEST_F(CartOps, DeviceNumberAndProbe) {
  sim_->SetDeviceNumber(0x0C000203);
  int32_t number = 0, flag = -1;
  EXPECT_EQ(CartOpGetDevNo(drive_.fd, &number, &flag), 0);
  EXPECT_EQ(number, 0x0C000203);
  EXPECT_EQ(flag, 1);
  sim_->FailRequest(cart::DEVICE_PROBE, 1, EIO, 0, 0, 0);
  EXPECT_EQ(psExtCartOpGetDevNo(drive_.fd, &number, &flag), 0);
  EXPECT_EQ(flag, 0);
  sim_->FailRequest(cart::DEVICE_NUMBER, 1, EIO, 0, 0, 0);
  EXPECT_EQ(CartOpGetDevNo(drive_.fd, &number, &flag), 1);
}

TEST_F(CartOps, DisplayCentresBothTexts) {
  EXPECT_EQ(CartDisplayMessage(&drive_, "VOL1", 1), 0);
  EXPECT_EQ(CartDisplayMessage(&drive_, "VOL1", 0), 0);
  const auto d = sim_->Displays();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0][0], 0x50);
  EXPECT_EQ(std::string(d[0].begin() + 1, d[0].end()), "* ORVA *  VOL1  ");
  EXPECT_EQ(d[1][0], 0x20);
  EXPECT_EQ(std::string(d[1].begin() + 1, d[1].end()), std::string(16, ' '));
}

}  // namespace

namespace {

TEST_F(CartOps, DevtypeCartridgeIsRefusedOnThisPlatform) {
  int32_t code = -1;
  const size_t mark = Mark();
  EXPECT_EQ(PvrDevTypeCode("CARTRIDGE", &code), 0);
  EXPECT_EQ(code, DEVTYPE_CARTRIDGE);
  EXPECT_TRUE(IssuedSince(mark, 8746));
  EXPECT_EQ(PvrDevTypeSupported(DEVTYPE_CARTRIDGE), 0);
  // The row is there all the same.
  EXPECT_EQ(PvrIORow(DEVTYPE_CARTRIDGE), &CartVectorIO);
  EXPECT_EQ(PvrGenRow(DEVTYPE_CARTRIDGE), &CartVectorGen);
}

TEST_F(CartOps, TestReadyAndEjectThroughTheServices) {
  EXPECT_EQ(PvrTestReady(&drive_, nullptr), 1);
  EXPECT_EQ(PvrEjectVolume(&drive_, nullptr), 0);
  EXPECT_EQ(target_->DriveValue("D1", "cartridge"), "");
  // No cartridge: not ready, and the unload fails.
  EXPECT_EQ(PvrTestReady(&drive_, nullptr), 0);
  EXPECT_EQ(PvrEjectVolume(&drive_, nullptr), 30);
  // Unit attentions are tried again up to four unloads: two resets and the
  // insertion's attention, then the unload.
  ASSERT_TRUE(target_->Insert("D1", "CART1"));
  sim_->FailRequest(cart::TAPE_OP, 2, EIO, 0x06, 0x29, 0);
  EXPECT_EQ(PvrEjectVolume(&drive_, nullptr), 0);
  EXPECT_EQ(target_->DriveValue("D1", "cartridge"), "");
  ASSERT_TRUE(target_->Insert("D1", "CART1"));
  sim_->FailRequest(cart::TAPE_OP, 3, EIO, 0x06, 0x29, 0);
  EXPECT_EQ(PvrEjectVolume(&drive_, nullptr), 30);
}

}  // namespace
