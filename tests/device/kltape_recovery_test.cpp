// Error recovery of the native tape engine on a simulated Kltape drive,
// faults injected where the cases need them: a drive reset with written
// data not yet flushed and the tape moved; a medium error without
// ALLOWDDR; ALLOWDDR's write-error list; dynamic drive recovery through an
// in-process double of the remount in another drive; the ErrorHandler slot.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "device/ps_dev.h"
#include "kernel/opt.h"
#include "tests/device/kltape_support.h"

namespace {

// Injects one drive fault at a time into a mounted volume and checks what the engine does next:
// repeat the operation, mark the volume with hardError, or move it to another drive. The fixture
// installs a double for the remount, which a test scripts through recovery_ and which hands back
// drive2_. NewVolume or WrittenVolume must run first, because the faults are meant for a volume
// already positioned at its data. A block of 262144 bytes loses 48 to its header, so writing
// kPayload bytes fills exactly one block.
constexpr uint32_t kPayload = 262144 - 48;

// A test sets rc and replacement; the double fills in calls and countThisDrive. The start value -1
// differs from the 0 and 1 the engine passes, so it shows that the double has not run.
struct RecoveryDoubleForTest {
  int rc = 0;
  MmsDriveDesc* replacement = nullptr;
  int calls = 0;
  int countThisDrive = -1;
};
// The hook is a plain function and cannot reach the fixture, so it goes through this pointer,
// which is valid from SetUp to TearDown.
RecoveryDoubleForTest* gRecovery = nullptr;

int DriveRecoveryDoubleForTest(const char*, int, int, pvrMountDesc*, int, int, int countThisDrive,
                               MmsDriveDesc** drive) {
  ++gRecovery->calls;
  gRecovery->countThisDrive = countThisDrive;
  // On failure the caller's drive pointer is left untouched; it is set only after the replacement
  // has been opened.
  if (gRecovery->rc != 0) return gRecovery->rc;
  if (PvrOpenDrive(gRecovery->replacement, 2, 0) != 0) return 30;
  *drive = gRecovery->replacement;
  return 0;
}

class KltapeRecovery : public kltest::Fixture {
 protected:
  KltapeRecovery() : kltest::Fixture(DEVTYPE_6720, DEVTYPE_6720, "06720H", 0x3F00000) {}
  void SetUp() override {
    kltest::Fixture::SetUp();
    if (HasFatalFailure()) return;
    cls_.format = 0x2000000;
    gRecovery = &recovery_;
    pvr::SetNtpDriveRecoveryForTest(DriveRecoveryDoubleForTest);
  }
  void TearDown() override {
    platform_->allowDdr = 0;
    pvr::SetNtpDriveRecoveryForTest(nullptr);
    // A volume that ended on the second drive must be dismounted while that drive and its
    // simulator still exist. The base TearDown would come too late, since both are gone by then.
    if (mp_.drive == &drive2_ && mp_.volume != nullptr) {
      mp_.dismountRetries = 5;
      io_->Dismount(&mp_);
    }
    PvrCloseDrive(&drive2_);
    // This simulator holds a plain pointer to target_, which the base TearDown destroys, so it has
    // to go first.
    sim2_.reset();
    gRecovery = nullptr;
    kltest::Fixture::TearDown();
  }
  void NewVolume(const std::string& name) {
    char attr[PVR_VOLATTR_SIZE] = {};
    int attrLen = 0;
    // A failed ASSERT here ends only this helper, not the test that called it.
    ASSERT_EQ(OpenVolume(name, MPUSE_BITFILE, 1, attr, &attrLen), 0);
    char home[PVR_POSITION_SIZE];
    int homeLen = 0;
    ASSERT_EQ(io_->GetHomePos(&mp_, home, &homeLen), 0);
    HiLo64 none{0, 0};
    ASSERT_EQ(io_->Pos(&mp_, home, homeLen, &none), 0);
  }
  // A written volume mounted again for reading at its home position.
  void WrittenVolume(const std::string& name, const std::string& data) {
    NewVolume(name);
    int taken = 0;
    ASSERT_EQ(io_->Write(&mp_, data.data(), static_cast<int>(data.size()), &taken), 0);
    ASSERT_EQ(io_->Flush(&mp_), 0);
    mp_.dismountRetries = 5;
    ASSERT_EQ(io_->Dismount(&mp_), 0);
    char attr[PVR_VOLATTR_SIZE] = {};
    // The attributes are built by hand in the version 5 layout: version at 0, format at 4, block
    // size at 8. They match the format the volume was written in.
    SetFour(attr, 5);
    SetFour(attr + 4, 0x2000000);
    SetFour(attr + 8, 262144);
    SetFour(attr + 24, 2);
    int attrLen = PVR_VOLATTR_SIZE;
    ASSERT_EQ(OpenVolume(name, MPUSE_BITFILE, 0, attr, &attrLen, 0), 0);
    char p[PVR_POSITION_SIZE];
    int l = 0;
    // Block 4, offset 48: the three labels and the tape mark take blocks 0 to 3, and the data
    // starts behind the 48-byte header of the first data block.
    NtpBuildTapePos(p, &l, 4, 48, 2);
    HiLo64 none{0, 0};
    ASSERT_EQ(io_->Pos(&mp_, p, l, &none), 0);
  }
  // A second Kltape drive of the target holding the same cartridge.
  void SecondDrive() {
    target_->AddDrive("D2", "06720H");
    target_->Insert("D2", "CART1");
    sim2_ = std::make_unique<zoztest::SimKltapeDrive>(target_.get(), "D2", "/dev/kl-d2");
    kltest::ClearAttention("/dev/kl-d2");
    kltest::Describe(&drive2_, "DRIVE2", "/dev/kl-d2", DEVTYPE_6720, 0x3F00000);
    // Describe clears the whole descriptor, so the library can only be set after it.
    drive2_.library = drive_.library;
    recovery_.replacement = &drive2_;
  }

  RecoveryDoubleForTest recovery_;
  MmsDriveDesc drive2_{};
  std::unique_ptr<zoztest::SimKltapeDrive> sim2_;
};

TEST_F(KltapeRecovery, ResetWithUnflushedBlocksAndAMovedTapeEndsWith30) {
  NewVolume("VOL001");
  const std::string data = std::string(kPayload * 2, 'r');
  int taken = 0;
  ASSERT_EQ(io_->Write(&mp_, data.data(), static_cast<int>(kPayload), &taken), 0);
  // One block is written but not confirmed by a flush, so a reset may have cost it.
  ASSERT_EQ(NtpVol(&mp_)->unflushed, 1);
  // The reset lost the drive's place: it stands at block 2.
  uint8_t locate[kltape::kBlockIdSize] = {};
  const uint32_t two = 2;
  std::memcpy(locate + 4, &two, 4);
  ASSERT_EQ(psDevIoctl(drive_.fd, kltape::LOCATE, locate), 0);
  sim_->FailRequest(1, 1, EIO, 0x06, 0x29, 0);
  EXPECT_EQ(io_->Write(&mp_, data.data(), static_cast<int>(kPayload), &taken), 30);
  NtpVolDesc* v = NtpVol(&mp_);
  EXPECT_EQ(v->hardError, 1);
  EXPECT_EQ(mp_.dismount, 1);
  // The label was verified and the tape put back where the volume stood.
  uint8_t id[kltape::kBlockIdSize] = {};
  ASSERT_EQ(psDevIoctl(drive_.fd, kltape::READ_BLKID, id), 0);
  uint32_t block = 0;
  std::memcpy(&block, id + 4, 4);
  // Four label records and one data block put the volume at block 5, not at the 2 where the tape
  // was moved.
  EXPECT_EQ(block, 5u);
  EXPECT_EQ(io_->Write(&mp_, data.data(), 10, &taken), 30);  // hardError holds
}

TEST_F(KltapeRecovery, ResetWithTheTapeInPlaceRepeatsTheWrite) {
  NewVolume("VOL001");
  const std::string data(kPayload, 'q');
  int taken = 0;
  ASSERT_EQ(io_->Write(&mp_, data.data(), static_cast<int>(data.size()), &taken), 0);
  sim_->FailRequest(1, 1, EIO, 0x06, 0x29, 0);
  EXPECT_EQ(io_->Write(&mp_, data.data(), static_cast<int>(data.size()), &taken), 0);
  EXPECT_EQ(taken, static_cast<int>(data.size()));
  EXPECT_EQ(NtpVol(&mp_)->hardError, 0);
  // The labels and mark take blocks 0 to 3 and the two writes 4 and 5, so 6 comes next and the
  // cartridge holds six records. A write repeated twice would show up as a seventh.
  EXPECT_EQ(NtpVol(&mp_)->nextBlock, 6);
  EXPECT_EQ(Records().size(), 6u);
}

TEST_F(KltapeRecovery, MediumErrorWithoutAllowDdrSetsHardError) {
  WrittenVolume("VOL002", std::string(1000, 'm'));
  sim_->FailRequest(0, 1, EIO, 0x03, 0x11, 0);
  const size_t before = Console().size();
  char buffer[1000];
  int got = 0;
  EXPECT_EQ(io_->Read(&mp_, buffer, sizeof buffer, &got), 31);
  EXPECT_TRUE(opttest::Issued(Console().substr(before), 8359));
  EXPECT_EQ(NtpVol(&mp_)->hardError, 1);
  EXPECT_EQ(recovery_.calls, 0);
}

TEST_F(KltapeRecovery, AllowDdrWriteErrorListFirst31ThenRemovedWith30) {
  platform_->allowDdr = 1;
  NewVolume("VOL003");
  int taken = 0;
  ASSERT_EQ(io_->Write(&mp_, "abc", 3, &taken), 0);
  sim_->FailRequest(kltape::FLUSH, 1, EIO, 0x0B, 0x00, 0);
  EXPECT_EQ(io_->Flush(&mp_), 31);
  EXPECT_EQ(mp_.dismount, 1);
  EXPECT_EQ(PvrCheckWriteErrVol("VOL003"), 1);
  EXPECT_EQ(NtpVol(&mp_)->writeErrState, 1);
  EXPECT_EQ(drive_.priorWriteFailed, 1);
  NtpVol(&mp_)->hardError = 0;  // as after the next open of the volume
  sim_->FailRequest(kltape::FLUSH, 1, EIO, 0x0B, 0x00, 0);
  // The first failure put the volume on the list and gave 31 so that it could be tried again. A
  // second failure of a listed volume is final: it leaves the list and the result is 30.
  EXPECT_EQ(io_->Flush(&mp_), 30);
  EXPECT_EQ(PvrCheckWriteErrVol("VOL003"), 0);
  EXPECT_EQ(NtpVol(&mp_)->writeErrState, -1);
  EXPECT_EQ(drive_.online, 1);  // the same volume: the drive stays
}

TEST_F(KltapeRecovery, DynamicDriveRecoveryMovesTheVolume) {
  struct Case {
    const char* what;
    int rc;
    int readRc;
    int message;
  } cases[] = {
      {"a new drive", 0, 0, 8795},
      {"no other drive", 15, 31, 8794},
      {"another failure", 21, 21, 8794},
  };
  const std::string data(1000, 'z');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform_->allowDdr = 0;
    // A blank cartridge for each round, as the round before has written labels and data on it.
    target_->CreateCartridge("CART1", {});
    target_->Insert("D1", "CART1");
    kltest::ClearAttention("/dev/kl-d1");
    WrittenVolume("VOL004", data);
    if (HasFatalFailure()) return;
    if (sim2_ == nullptr) SecondDrive();
    platform_->allowDdr = 1;
    // Clearing the earlier failures makes the fault below the drive's first in each round, which
    // is why the double is told to count this drive.
    drive_.priorReadFailed = drive_.priorWriteFailed = drive_.priorLocateFailed = 0;
    drive_.online = 1;
    recovery_.rc = c.rc;
    recovery_.calls = 0;
    sim_->FailRequest(0, 1, EIO, 0x03, 0x11, 0);
    const size_t before = Console().size();
    char buffer[1000];
    int got = 0;
    EXPECT_EQ(io_->Read(&mp_, buffer, sizeof buffer, &got), c.readRc);
    EXPECT_EQ(recovery_.calls, 1);
    EXPECT_EQ(recovery_.countThisDrive, 1);  // the first failure of the drive
    EXPECT_TRUE(opttest::Issued(Console().substr(before), c.message));
    EXPECT_EQ(drive_.priorReadFailed, 1);
    if (c.rc == 0) {
      EXPECT_EQ(mp_.drive, &drive2_);
      EXPECT_EQ(got, 1000);
      EXPECT_EQ(std::string(buffer, 1000), data);
      EXPECT_EQ(NtpVol(&mp_)->ddrActive, 0);
      mp_.dismountRetries = 5;
      io_->Dismount(&mp_);
      PvrCloseDrive(&drive2_);
    } else {
      EXPECT_EQ(NtpVol(&mp_)->hardError, 1);
      // The dismount works through mp_.drive, so it is pointed at the first drive whatever the
      // failed recovery left there.
      mp_.drive = &drive_;
      mp_.dismountRetries = 5;
      io_->Dismount(&mp_);
    }
  }
}

TEST_F(KltapeRecovery, ASecondDriveFailureOnAnotherVolumeTakesTheDriveOffline) {
  platform_->allowDdr = 1;
  WrittenVolume("VOL005", std::string(1000, 'a'));
  SecondDrive();
  drive_.priorWriteFailed = 1;
  // With the remembered volume forgotten, the earlier write failure counts as one on another
  // volume. That takes the drive offline, while in the VOL003 test two failures on one volume
  // leave it online.
  pvr::NtpForgetFailedVolume(&drive_);
  sim_->FailRequest(0, 1, EIO, 0x03, 0x11, 0);
  const size_t before = Console().size();
  char buffer[1000];
  int got = 0;
  EXPECT_EQ(io_->Read(&mp_, buffer, sizeof buffer, &got), 0);
  EXPECT_EQ(drive_.online, 0);
  EXPECT_TRUE(opttest::Issued(Console().substr(before), 8792));
  EXPECT_EQ(recovery_.countThisDrive, 0);  // the old drive is bad
  EXPECT_EQ(mp_.drive, &drive2_);
}

TEST_F(KltapeRecovery, ErrorHandlerSlotChecksThePosition) {
  NewVolume("VOL006");
  int rc = 5, op = NTP_WRITE, length = 12;
  char position[PVR_POSITION_SIZE] = {};
  // A zeroed position of length 12 is not a valid one, so the slot gives 30 before looking at the
  // operation.
  EXPECT_EQ(NtpErrorHandlerSlot(&mp_, &rc, &op, position, &length), 30);
  EXPECT_EQ(NtpVol(&mp_)->priorOp, NTP_POS);
  int l = 0;
  NtpBuildTapePos(position, &l, 4, 48, 2);
  // The position is valid now, and it is the unknown operation 7 that is refused.
  op = 7;
  EXPECT_EQ(NtpErrorHandlerSlot(&mp_, &rc, &op, position, &l), 30);
  op = NTP_WRITE;
  rc = 15;  // cleaning needed: the operation goes on
  EXPECT_EQ(NtpErrorHandlerSlot(&mp_, &rc, &op, position, &l), 0);
  // The next block comes from the position passed in, which names block 4.
  EXPECT_EQ(NtpVol(&mp_)->nextBlock, 4);
}

}  // namespace
