// The LTO front: an LTO class volume written on a simulated Kltape drive
// (the native engine) and read back on a simulated drive of the product's
// driver (the generic engine) with the same positions and headers; a label
// that cannot be read after the open; slots without a drive; the drive
// identification of both kinds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/opt.h"
#include "tests/device/kltape_support.h"
#include "tests/support/sim_scsi_seam.h"

namespace {

constexpr uint32_t kPayload = 262144 - 48;

class LtoFront : public kltest::Fixture {
 protected:
  LtoFront() : kltest::Fixture(DEVTYPE_LTO, DEVTYPE_LTO_NATIVE, "ULTRIUM-TD2", 0xF) {}
  void SetUp() override {
    kltest::Fixture::SetUp();
    if (HasFatalFailure()) return;
    cls_.format = 0;  // DRIVE
  }
  void TearDown() override {
    if (mp_.volume != nullptr && mp_.drive == &other_) {
      mp_.dismountRetries = 5;
      io_->Dismount(&mp_);
    }
    PvrCloseDrive(&other_);
    seam_.reset();
    kltest::Fixture::TearDown();
  }
  // A drive of the product's driver on the same target, holding CART1.
  void ProductDriverDrive() {
    target_->AddDrive("D2", "Ultrium 2", "DRV0000002");
    target_->Insert("D2", "CART1");
    seam_ = std::make_unique<zoztest::SimScsiSeam>(target_.get());
    ASSERT_TRUE(seam_->Register("/dev/lto-d2", "D2"));
    kltest::Describe(&other_, "DRIVE2", "/dev/lto-d2", DEVTYPE_LTO_OTHER, 0xF);
    other_.library = drive_.library;
    // The insertion's unit attention is taken by a first request.
    ASSERT_EQ(PvrOpenDrive(&other_, 2, 0), 0);
    for (int i = 0; i < 3 && PvrTapeREW(&other_) != 0; ++i) {
    }
    PvrCloseDrive(&other_);
  }
  std::vector<uint32_t> Pos(const char* p, int l, int hdrFormat) {
    uint32_t block = 0, offset = 0;
    EXPECT_TRUE(NtpDecodeTapePos(p, l, hdrFormat, &block, &offset));
    return {block, offset};
  }

  MmsDriveDesc other_{};
  std::unique_ptr<zoztest::SimScsiSeam> seam_;
};

TEST_F(LtoFront, AVolumeWrittenOnKltapeReadsBackOnTheProductDriver) {
  ASSERT_EQ(io_, &LtoVectorIO);
  ASSERT_EQ(OpenDrive(), 0);
  ASSERT_EQ(NtpWriteLabel(&drive_, "LTO001", 0), 0);  // a labelled scratch cartridge
  PvrCloseDrive(&drive_);
  char attr[PVR_VOLATTR_SIZE] = {};
  int attrLen = 0;
  HiLo64 cap{};
  ASSERT_EQ(OpenVolume("LTO001", MPUSE_BITFILE, 1, attr, &attrLen, 1, 7, &cap), 0);
  NtpVolDesc* v = NtpVol(&mp_);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->format, 8u);  // DRIVE on a density 0x42 cartridge: ULTRIUM2C
  EXPECT_EQ(GetFour(attr + 4), 8u);
  char home[PVR_POSITION_SIZE];
  int homeLen = 0;
  ASSERT_EQ(io_->GetHomePos(&mp_, home, &homeLen), 0);
  HiLo64 none{0, 0};
  ASSERT_EQ(io_->Pos(&mp_, home, homeLen, &none), 0);
  const std::string data = Pattern(kPayload + 5000);
  int taken = 0;
  ASSERT_EQ(io_->Write(&mp_, data.data(), static_cast<int>(data.size()), &taken), 0);
  ASSERT_EQ(io_->Flush(&mp_), 0);
  char written[PVR_POSITION_SIZE];
  int writtenLen = 0;
  ASSERT_EQ(io_->GetPos(&mp_, written, &writtenLen), 0);
  EXPECT_EQ(Pos(written, writtenLen, 2), (std::vector<uint32_t>{6, 48}));
  char append[PVR_POSITION_SIZE];
  int appendLen = 0;
  mp_.dismountRetries = 5;
  ASSERT_EQ(io_->Dismount(&mp_), 0);
  const std::vector<std::string> onTape = Records();

  // The same volume in a drive of the product's driver.
  ProductDriverDrive();
  if (HasFatalFailure()) return;
  lib_.drives.front() = &other_;
  ASSERT_EQ(OpenVolume("LTO001", MPUSE_BITFILE, 0, attr, &attrLen, 0), 0);
  GtsVolDesc* g = PvrGtsVol(&mp_);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->hdrFormat, 2);
  char home2[PVR_POSITION_SIZE];
  int home2Len = 0;
  ASSERT_EQ(io_->GetHomePos(&mp_, home2, &home2Len), 0);
  ASSERT_EQ(home2Len, homeLen);
  EXPECT_EQ(std::memcmp(home, home2, static_cast<size_t>(homeLen)), 0);
  EXPECT_EQ(Pos(home2, home2Len, 2), (std::vector<uint32_t>{4, 48}));
  ASSERT_EQ(io_->Pos(&mp_, home2, home2Len, &none), 0);
  std::string back(data.size(), '\0');
  int got = 0;
  ASSERT_EQ(io_->Read(&mp_, back.data(), static_cast<int>(back.size()), &got), 0);
  EXPECT_EQ(got, static_cast<int>(data.size()));
  EXPECT_TRUE(back == data);
  ASSERT_EQ(io_->Pos(&mp_, written, writtenLen, &none), 0);
  HiLo64 wasted{};
  ASSERT_EQ(io_->SeekAppendPos(&mp_, append, &appendLen, &wasted), 0);
  EXPECT_EQ(Pos(append, appendLen, 2), Pos(written, writtenLen, 2));
  mp_.dismountRetries = 5;
  ASSERT_EQ(io_->Dismount(&mp_), 0);
  EXPECT_EQ(Records(), onTape);  // read-only: nothing written
}

TEST_F(LtoFront, OnTheProductDriverTheMediaTypeSettlesTheFormat) {
  struct Case {
    uint8_t density;   // 0x40: media type 387, 0x42: 394
    int32_t classFormat;
    uint32_t format;
  } cases[] = {{0x42, 0, 8}, {0x40, 4, 1}, {0x40, 2, 2}};
  ProductDriverDrive();
  if (HasFatalFailure()) return;
  lib_.drives.front() = &other_;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.density));
    zoztest::SimCartridge cartridge;
    cartridge.density = c.density;
    target_->CreateCartridge("CART1", cartridge);
    // Labelled on the Kltape drive, which leaves the cartridge's density.
    ASSERT_EQ(OpenDrive(), 0);
    ASSERT_EQ(NtpWriteLabel(&drive_, "LTO003", 0), 0);
    PvrCloseDrive(&drive_);
    cls_.format = c.classFormat;
    char attr[PVR_VOLATTR_SIZE] = {};
    int attrLen = 0;
    ASSERT_EQ(OpenVolume("LTO003", MPUSE_BITFILE, 1, attr, &attrLen), 0);
    ASSERT_NE(PvrGtsVol(&mp_), nullptr);
    EXPECT_EQ(PvrGtsVol(&mp_)->fmt, c.format);
    EXPECT_EQ(GetFour(attr + 4), c.format);
    mp_.dismountRetries = 5;
    ASSERT_EQ(io_->Dismount(&mp_), 0);
  }
}

TEST_F(LtoFront, ALabelThatCannotBeReadAfterTheOpenDismountsWith3) {
  char attr[PVR_VOLATTR_SIZE] = {};
  SetFour(attr, 5);
  SetFour(attr + 4, 4);
  SetFour(attr + 8, 262144);
  SetFour(attr + 24, 2);
  int attrLen = PVR_VOLATTR_SIZE;
  lib_.readLabel = false;  // the mount does not look at the blank tape
  EXPECT_EQ(OpenVolume("LTO002", MPUSE_BITFILE, 0, attr, &attrLen, 0), 3);
  EXPECT_EQ(mp_.volume, nullptr);
  ASSERT_EQ(lib_.calls.size(), 2u);
  EXPECT_EQ(lib_.calls[1], "dismount LTO002");
}

TEST_F(LtoFront, SlotsWithoutADriveAnswer21) {
  char p[PVR_POSITION_SIZE];
  int l = 0;
  int got = 0;
  mp_.drive = nullptr;
  EXPECT_EQ(io_->GetPos(&mp_, p, &l), 21);
  EXPECT_EQ(io_->Read(&mp_, p, 1, &got), 21);
  EXPECT_EQ(io_->Flush(&mp_), 21);
}

TEST_F(LtoFront, DriveIdentificationOfBothKinds) {
  ASSERT_EQ(OpenDrive(), 0);
  PvrModelRecord record{};
  std::snprintf(record.deviceName, sizeof record.deviceName, "/dev/kl-d1");
  record.handle = drive_.fd;
  EXPECT_EQ(NtpLTOGetModel(&record), 0);
  EXPECT_EQ(record.writeFormats, 0xFu);
  platform_->klTapeDriverGeneric = 1;
  EXPECT_EQ(NtpLTOGetModel(&record), 30);  // treated as a drive of the other driver
  platform_->klTapeDriverGeneric = 0;

  PvrModelRecord other{};
  other.iocInfo[0] = 'm';
  const uint32_t group = 15, rf = 0xF, wf = 0xC;
  std::memcpy(other.deviceInfo + 20, &group, 4);
  std::memcpy(other.deviceInfo + 8, &rf, 4);
  std::memcpy(other.deviceInfo + 12, &wf, 4);
  EXPECT_EQ(OLtoGetModel(&other), 0);
  EXPECT_EQ(other.writeFormats, 0xCu);
  const uint32_t dlt = 4;
  std::memcpy(other.deviceInfo + 20, &dlt, 4);
  EXPECT_EQ(OLtoGetModel(&other), 30);
}

}  // namespace
