// Faults of a tape drive on the product driver's path, as a table of fault
// and outcome: resets recovered and not, a reset with unflushed blocks, a
// medium error, a drive failure, cleaning needed, and a locate that lands
// on another block. The drive is a simulated SCSI drive on the device seam:
// every request goes through the driver code to the simulated target, where
// the faults are injected as the drive would report them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "san/dd.h"
#include "tests/device/tape_support.h"
#include "tests/device/volfile_support.h"
#include "tests/support/sim_scsi_seam.h"
#include "tests/support/sim_scsi_target.h"

namespace {

constexpr const char* kDevice = "/dev/drv-tape";
constexpr uint8_t kRead = 0x08, kWrite = 0x0A, kWriteFilemarks = 0x10, kLocate = 0x2B;

// The model the driver finds for a product id.
int ModelOf(const std::string& product) {
  uint8_t inquiry[56] = {};
  inquiry[0] = 1;
  std::memset(inquiry + 8, ' ', 28);
  std::memcpy(inquiry + 16, product.data(), std::min<size_t>(product.size(), 16));
  return dd_dev_model_stoe(inquiry);
}

// A drive's own sense table, as a maker's would have it: "drive needs
// cleaning" (ASC 00/17) asks for cleaning with the write done (action 16,
// completion code 408) when the fault symptom code (byte 28) is 1, and with
// the write failed (action 31, 422) when it is 2; then the default rows of a
// tape drive.
constexpr int kRowWidth = 11;
std::vector<uint8_t> CleaningTableForTest() {
  std::vector<uint8_t> rows = {16, 1, 12, 0x00, 1, 13, 0x17, 1, 28, 1, 5,
                               31, 1, 12, 0x00, 1, 13, 0x17, 1, 28, 2, 5};
  const DdErpTable ansi = erp_select_table(-1, 1);
  for (int r = 0; r < ansi.rowCount; ++r) {
    const uint8_t* row = ansi.rows + static_cast<size_t>(r) * static_cast<size_t>(ansi.rowWidth);
    rows.insert(rows.end(), row, row + ansi.rowWidth);
    rows.insert(rows.end(), static_cast<size_t>(kRowWidth - ansi.rowWidth), 0);
  }
  return rows;
}

// A library whose mount opens the drive and reads the label.
MmsDriveDesc* gDrive = nullptr;
MmsLibCallVector LibraryDoubleForTest() {
  MmsLibCallVector row{};
  row.MountVolume = [](char*, const char*, MmsMountReq*, pvrMountDesc* mp) -> int {
    if (PvrOpenDrive(gDrive, 2, 0) != 0) return 30;
    mp->drive = gDrive;
    char label[33] = "";
    int rc = PvrReadLabel(gDrive, mp, label, nullptr);
    if (rc != 0) PvrCloseDrive(gDrive);
    return rc;
  };
  row.DismountVolume = [](MmsDriveDesc* drive, const char*, pvrMountDesc*) -> int { return PvrCloseDrive(drive); };
  return row;
}

class TapeFaults : public volfile::Fixture {
 protected:
  explicit TapeFaults(int devType = DEVTYPE_8MM, const char* product = "EXB-8505", uint32_t format = 0x400)
      : volfile::Fixture(devType), devType_(devType), product_(product), format_(format) {}
  void SetUp() override {
    volfile::Fixture::SetUp();
    if (HasFatalFailure()) return;
    target_ = std::make_unique<zoztest::SimScsiTarget>(dir_.path() + "/sim");
    ASSERT_TRUE(target_->AddDrive("D1", product_));
    ASSERT_TRUE(target_->CreateCartridge("CART1"));
    ASSERT_TRUE(target_->Insert("D1", "CART1"));
    seam_ = std::make_unique<zoztest::SimScsiSeam>(target_.get());
    ASSERT_TRUE(seam_->Register(kDevice, "D1"));
    std::memset(&drive_, 0, sizeof drive_);
    std::strcpy(drive_.name, "DRIVE1");
    std::strcpy(drive_.device, kDevice);
    std::snprintf(drive_.displayName, sizeof drive_.displayName, "DRIVE1 (%s)", kDevice);
    drive_.devType = drive_.pathDevType = devType_;
    drive_.fd = -1;
    drive_.diagSwitches[pvr::kReportMediumErrors] = 1;
    drive_.online = 1;
    drive_.state = 1;
    drive_.readFormats = drive_.writeFormats = format_;
    gDrive = &drive_;
    MmsLibCallVector row = LibraryDoubleForTest();
    MmsSetLibRowForTest(MMS_LIBTYPE_MANUAL, &row);
    drive_.library = AddLibrary("TAPELIB", MMS_LIBTYPE_MANUAL);
    std::strcpy(cls_.library, "TAPELIB");
    ASSERT_EQ(PvrOpenDrive(&drive_, 2, 0), 0);
    // The insertion's unit attention is taken by a first request.
    for (int i = 0; i < 3 && PvrTapeREW(&drive_) != 0; ++i) {
    }
    ASSERT_EQ(PvrGtsWriteLabel(&drive_, 0, 32768, format_, "TAPE09"), 0);
    PvrCloseDrive(&drive_);
  }
  void TearDown() override {
    erp_set_model_table_for_test(0, DdErpTable{nullptr, nullptr, 0, 0});
    if (mp_.volume != nullptr) io_->Dismount(&mp_);
    PvrCloseDrive(&drive_);
    seam_.reset();
    target_.reset();
    volfile::Fixture::TearDown();
  }
  void Inject(uint8_t opcode, int count, zoztest::SimFaultKind kind, uint8_t key = 0, uint8_t asc = 0,
              uint8_t ascq = 0, uint8_t byte28 = 0, int value = 0) {
    zoztest::SimFault f;
    f.opcode = opcode;
    f.count = count;
    f.kind = kind;
    f.keyBits = key;
    f.asc = asc;
    f.ascq = ascq;
    f.byte28 = byte28;
    f.value = value;
    ASSERT_TRUE(target_->Inject("D1", f));
  }
  int OpenVolume(int empty) {
    int two = -1, attrLen = PVR_VOLATTR_SIZE;
    HiLo64 cap{};
    mp_.mountMode = 1;
    mp_.mpUse = MPUSE_BITFILE;
    if (empty != 0) std::memset(attr_, 0, sizeof attr_);
    return io_->Open(&mp_, "TAPE09", 6, 0, 1, MPUSE_BITFILE, empty, 0, &two, &cap, attr_, &attrLen, "POOL", 9, 0);
  }
  int PosAt(uint32_t block) {
    char pos[PVR_POSITION_SIZE] = {};
    SetFour(pos, 5);
    SetFour(pos + 8, block);
    SetFour(pos + 12, 48);
    HiLo64 skip{0, 0};
    return io_->Pos(&mp_, pos, 48, &skip);
  }
  // Two written blocks and a part of a third, flushed.
  void WriteVolume() {
    ASSERT_EQ(OpenVolume(1), 0);
    ASSERT_EQ(PosAt(0), 0);
    const std::string data((PvrGtsVol(&mp_)->logBlockSize - 48) * 2 + 100, 'q');
    int written = 0;
    ASSERT_EQ(io_->Write(&mp_, data.data(), static_cast<int>(data.size()), &written), 0);
    ASSERT_EQ(io_->Flush(&mp_), 0);
  }
  void Dismount() {
    target_->ClearFaults("D1");
    io_->Dismount(&mp_);
    mp_.dismount = 0;
  }
  std::vector<int> Since(size_t before) { return opttest::MessageNumbers(Console().substr(before)); }

  int devType_;
  std::string product_;
  uint32_t format_;
  zoztest::TempDir dir_;
  std::unique_ptr<zoztest::SimScsiTarget> target_;
  std::unique_ptr<zoztest::SimScsiSeam> seam_;
  MmsDriveDesc drive_{};
  char attr_[PVR_VOLATTR_SIZE] = {};
  const std::string data_ = std::string((32768 - 48) * 2 + 100, 'q');
};

TEST_F(TapeFaults, FaultsOfAReadAndTheirOutcomes) {
  using zoztest::SimFaultKind;
  struct Case {
    const char* what;
    int count;
    SimFaultKind kind;
    uint8_t key, asc, ascq;
    int rc;
    std::vector<int> messages;
    bool positionLost;
  };
  const Case cases[] = {
      {"a reset, recovered", 1, SimFaultKind::kCheck, 0x06, 0x29, 0x00, 0, {8336}, false},
      {"a reset four times, recovered", 4, SimFaultKind::kCheck, 0x06, 0x29, 0x00, 0, {8336}, false},
      {"a reset a fifth time, 8838", 5, SimFaultKind::kCheck, 0x06, 0x29, 0x00, 31, {8336, 8838}, true},
      {"a reset in every request, 8838", 1000, SimFaultKind::kCheck, 0x06, 0x29, 0x00, 31, {8336, 8838}, true},
      {"a medium error", 1, SimFaultKind::kCheck, 0x03, 0x11, 0x00, 31, {8944, 8359}, true},
      {"a drive failure", 1, SimFaultKind::kFailedDrive, 0, 0, 0, 60, {8944, 8792}, true},
  };
  WriteVolume();
  ASSERT_EQ(io_->Dismount(&mp_), 0);
  for (const Case& c : cases) {
    drive_.online = 1;
    ASSERT_EQ(OpenVolume(0), 0) << c.what;
    ASSERT_EQ(PosAt(1), 0) << c.what;
    Inject(kRead, c.count, c.kind, c.key, c.asc, c.ascq);
    const size_t before = Console().size();
    std::string in(200, '\0');
    int got = 0;
    EXPECT_EQ(io_->Read(&mp_, in.data(), 200, &got), c.rc) << c.what;
    std::vector<int> said = Since(before);
    said.erase(std::unique(said.begin(), said.end()), said.end());
    EXPECT_EQ(said, c.messages) << c.what << ": " << Console().substr(before);
    EXPECT_EQ(PvrGtsVol(&mp_)->positionLost != 0, c.positionLost) << c.what;
    if (c.rc == 0) {
      EXPECT_EQ(got, 200) << c.what;
      EXPECT_EQ(in, std::string(200, 'q')) << c.what;
    }
    if (c.kind == SimFaultKind::kFailedDrive) {
      EXPECT_EQ(drive_.online, 0);
      EXPECT_NE(drive_.offlineDate.year, 0);
    }
    Dismount();
  }
}

TEST_F(TapeFaults, FaultsOfAWriteAndAFlush) {
  struct Case {
    const char* what;
    uint8_t opcode;
    uint8_t key, asc, ascq, byte28;
    int rc;
    int message;  // 0: none
    bool needsClean;
  };
  const Case cases[] = {
      // The driver takes a cleaning request with the write done as success
      // and keeps it in its tape flags: the engine goes on and asks nothing.
      {"cleaning requested, the write done", kWrite, 0x00, 0x00, 0x17, 1, 0, 0, false},
      {"cleaning needed, the write fails", kWrite, 0x00, 0x00, 0x17, 2, 60, 8914, true},
      {"a reset with unflushed blocks", kWrite, 0x06, 0x29, 0x00, 0, 30, 8336, false},
      {"a reset at the flush with unflushed blocks", kWriteFilemarks, 0x06, 0x29, 0x00, 0, 30, 8336, false},
  };
  // This drive's own table tells the two cleaning requests apart.
  const std::vector<uint8_t> table = CleaningTableForTest();
  erp_set_model_table_for_test(ModelOf(product_), DdErpTable{"cleaning rows", table.data(), kRowWidth,
                                                              static_cast<int>(table.size() / kRowWidth)});
  for (const Case& c : cases) {
    drive_.needsClean = 0;
    drive_.cleanFreq = 0;
    ASSERT_EQ(OpenVolume(1), 0) << c.what;
    ASSERT_EQ(PosAt(0), 0) << c.what;
    const size_t before = Console().size();
    int written = 0, rc = 0;
    if (c.opcode == kWrite) {
      // The fault meets the second block (the first is unflushed by then).
      ASSERT_EQ(io_->Write(&mp_, data_.data(), 32768 - 48 + 10, &written), 0) << c.what;
      Inject(kWrite, 1, zoztest::SimFaultKind::kCheck, c.key, c.asc, c.ascq, c.byte28);
      rc = io_->Write(&mp_, data_.data(), static_cast<int>(data_.size()), &written);
    } else {
      ASSERT_EQ(io_->Write(&mp_, data_.data(), static_cast<int>(data_.size()), &written), 0) << c.what;
      Inject(c.opcode, 1, zoztest::SimFaultKind::kCheck, c.key, c.asc, c.ascq, c.byte28);
      rc = io_->Flush(&mp_);
    }
    EXPECT_EQ(rc, c.rc) << c.what;
    if (c.message != 0)
      EXPECT_TRUE(opttest::Issued(Console().substr(before), c.message)) << c.what << ": " << Console().substr(before);
    else
      EXPECT_TRUE(Since(before).empty()) << c.what << ": " << Console().substr(before);
    if (c.byte28 == 1) {
      ASSERT_NE(seam_->Record(drive_.fd), nullptr);
      EXPECT_NE(seam_->Record(drive_.fd)->eventFlags & DD_EVENT_CLEANING, 0) << c.what;
    }
    EXPECT_EQ(drive_.needsClean != 0, c.needsClean) << c.what;
    if (c.needsClean) {
      EXPECT_EQ(mp_.dismount, 1) << c.what;
    }
    Dismount();
  }
}

class DltTapeFaults : public TapeFaults {
 protected:
  DltTapeFaults() : TapeFaults(DEVTYPE_DLT, "DLT7000", 0x80000000u) {}
};

TEST_F(DltTapeFaults, ALocateThatLandsOnAnotherBlockFailsTheRead) {
  WriteVolume();
  ASSERT_EQ(io_->Dismount(&mp_), 0);
  ASSERT_EQ(OpenVolume(0), 0);
  Inject(kLocate, 1, zoztest::SimFaultKind::kLocateElsewhere, 0, 0, 0, 0, 1);
  ASSERT_EQ(PosAt(1), 0);
  std::string in(100, '\0');
  int got = 0;
  EXPECT_EQ(io_->Read(&mp_, in.data(), 100, &got), 30);
  std::string console = Console();
  std::replace(console.begin(), console.end(), '\n', ' ');
  EXPECT_NE(console.find("Invalid block header read from volume TAPE09."), std::string::npos) << console;
  EXPECT_NE(console.find("Hdr blk=2 <expected 1>"), std::string::npos) << console;
}

}  // namespace
