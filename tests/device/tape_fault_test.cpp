// Faults of a tape drive on the product driver's path, as a table of fault
// and outcome: resets recovered and not, a reset with unflushed blocks, a
// medium error, a drive failure, cleaning needed, and a locate that lands
// on another block. The driver is an in-process double that answers the
// driver's requests over the simulated drive of the operating system's
// interface and reports the completion codes the test injects.
#include <gtest/gtest.h>

#include <sys/mtio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/device/tape_support.h"
#include "tests/device/volfile_support.h"

namespace {

enum FaultOn { kOnRead, kOnWrite, kOnFlush };

struct DriverDoubleForTest {
  std::string inner;
  int innerFd = -1;
  FaultOn on = kOnRead;
  int count = 0;  // requests that fail
  int compcode = 0;
  std::vector<uint8_t> sense;
  int lastCompcode = 0;
  std::vector<uint8_t> lastSense;
  int locateSkew = 0;
  int32_t mediaType = 356;
  int faultsAnswered = 0;
};
DriverDoubleForTest* gDrv = nullptr;

bool Faulted(FaultOn on) {
  if (gDrv->on != on || gDrv->count <= 0) return false;
  --gDrv->count;
  ++gDrv->faultsAnswered;
  gDrv->lastCompcode = gDrv->compcode;
  gDrv->lastSense = gDrv->sense;
  errno = EIO;
  return true;
}

int Inner(int op, int count) {
  mtop request{static_cast<short>(op), count};
  if (psDevIoctl(gDrv->innerFd, MTIOCTOP, &request) == 0) return 0;
  gDrv->lastCompcode = errno == ENOSPC ? 411 : 0;
  gDrv->lastSense.clear();
  return -1;
}

PsDevHandler DriverHandler() {
  PsDevHandler h{};
  h.open = [](void*, const char*, int, int) -> int {
    gDrv->innerFd = psDevOpen(gDrv->inner.c_str(), 2);
    return gDrv->innerFd >= 0 ? 0 : -1;
  };
  h.close = [](void*, int) -> int {
    psDevClose(gDrv->innerFd);
    gDrv->innerFd = -1;
    return 0;
  };
  h.read = [](void*, int, void* buffer, size_t count) -> ssize_t {
    if (Faulted(kOnRead)) return -1;
    ssize_t n = psDevRead(gDrv->innerFd, buffer, count);
    if (n < 0) gDrv->lastCompcode = 0;
    return n;
  };
  h.write = [](void*, int, const void* data, size_t count) -> ssize_t {
    if (Faulted(kOnWrite)) return -1;
    ssize_t n = psDevWrite(gDrv->innerFd, data, count);
    if (n < 0) gDrv->lastCompcode = errno == ENOSPC ? 411 : 0;
    return n;
  };
  h.ioctl = [](void*, int, unsigned long request, void* argument) -> int {
    auto* p = static_cast<uint8_t*>(argument);
    if (request == pvr::KWIOCTOP) {
      int32_t op = 0;
      int32_t count = 0;
      std::memcpy(&op, p, 4);
      std::memcpy(&count, p + 4, 4);
      switch (op) {
        case pvr::KW_UNLOAD: return Inner(MTOFFL, 1);
        case pvr::KW_REWIND: return Inner(MTREW, 1);
        case pvr::KW_WEOF: return Inner(MTWEOF, count);
        case pvr::KW_FSF: return Inner(MTFSF, count);
        case pvr::KW_BSF: return Inner(MTBSF, count);
        case pvr::KW_FSR: return Inner(MTFSR, count);
        case pvr::KW_BSR: return Inner(MTBSR, count);
        case pvr::KW_FLUSH: return Faulted(kOnFlush) ? -1 : 0;
        default: gDrv->lastCompcode = 207; errno = EINVAL; return -1;
      }
    }
    if (request == pvr::ORVA_MTIOC_LOCATE_BLKID) {
      // Block ids count the three labels and the tape mark before the data.
      const int32_t id = static_cast<int32_t>(PvrGetLong(p + 4)) + gDrv->locateSkew;
      if (Inner(MTREW, 1) != 0 || Inner(MTFSF, 1) != 0) return -1;
      return id > 4 ? Inner(MTFSR, id - 4) : 0;
    }
    if (request == pvr::ORVA_MTIOC_READ_BLKID) {
      mtget status{};
      if (psDevIoctl(gDrv->innerFd, MTIOCGET, &status) != 0) return -1;
      PvrSetLong(p + 4, static_cast<uint32_t>(status.mt_fileno == 0 ? status.mt_blkno : 4 + status.mt_blkno));
      return 0;
    }
    if (request == pvr::ORVA_DDIOC_RETURN_ERR) {
      std::memset(p, 0, 276);
      std::memcpy(p + 4, &gDrv->lastCompcode, 4);
      int32_t n = static_cast<int32_t>(gDrv->lastSense.size());
      std::memcpy(p + 16, &n, 4);
      if (n > 0) std::memcpy(p + 20, gDrv->lastSense.data(), gDrv->lastSense.size());
      return 0;
    }
    if (request == pvr::ORVA_DDIOC_GET_DEVICE_INFO) {
      std::memset(p, 0, 92);
      int32_t noLimit = -1;
      std::memcpy(p + 4, &noLimit, 4);
      return 0;
    }
    if (request == pvr::ORVA_DDIOC_GET_MEDIUM_INFO) {
      std::memset(p, 0, 92);
      std::memcpy(p + 8, &gDrv->mediaType, 4);
      return 0;
    }
    if (request == pvr::ORVA_MTIOC_SET_MODE || request == pvr::ORVA_DDIOC_LOG_SENSE) return 0;
    gDrv->lastCompcode = 207;
    errno = EINVAL;
    return -1;
  };
  return h;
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
  TapeFaults() : volfile::Fixture(DEVTYPE_8MM) {}
  void SetUp() override {
    volfile::Fixture::SetUp();
    if (HasFatalFailure()) return;
    tape_ = std::make_unique<tapetest::SimTape>(dir_.path() + "/sim", "flt");
    drv_.inner = tape_->device();
    gDrv = &drv_;
    PsDevHandler h = DriverHandler();
    psDevSetHandlerForTest("/dev/drv-tape", &h);
    tape_->Describe(&drive_, DEVTYPE_8MM);
    std::strcpy(drive_.device, "/dev/drv-tape");
    drive_.model = 0;
    drive_.readFormats = drive_.writeFormats = 0x400;
    drive_.cleanFreq = 0;
    gDrive = &drive_;
    MmsLibCallVector row = LibraryDoubleForTest();
    MmsSetLibRowForTest(MMS_LIBTYPE_MANUAL, &row);
    drive_.library = AddLibrary("TAPELIB", MMS_LIBTYPE_MANUAL);
    std::strcpy(cls_.library, "TAPELIB");
    ASSERT_EQ(PvrOpenDrive(&drive_, 2, 0), 0);
    ASSERT_EQ(PvrGtsWriteLabel(&drive_, 0, 32768, 0x400, "TAPE09"), 0);
    PvrCloseDrive(&drive_);
  }
  void TearDown() override {
    if (mp_.volume != nullptr) io_->Dismount(&mp_);
    PvrCloseDrive(&drive_);
    psDevSetHandlerForTest("/dev/drv-tape", nullptr);
    tape_.reset();
    gDrv = nullptr;
    volfile::Fixture::TearDown();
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
    int written = 0;
    ASSERT_EQ(io_->Write(&mp_, data_.data(), static_cast<int>(data_.size()), &written), 0);
    ASSERT_EQ(io_->Flush(&mp_), 0);
  }
  std::vector<int> Since(size_t before) { return opttest::MessageNumbers(Console().substr(before)); }

  zoztest::TempDir dir_;
  std::unique_ptr<tapetest::SimTape> tape_;
  DriverDoubleForTest drv_;
  MmsDriveDesc drive_{};
  char attr_[PVR_VOLATTR_SIZE] = {};
  const std::string data_ = std::string((32768 - 48) * 2 + 100, 'q');
};

TEST_F(TapeFaults, FaultsOfAReadAndTheirOutcomes) {
  std::vector<uint8_t> medium(18, 0);
  medium[2] = 0x03;
  medium[12] = 0x11;
  struct Case {
    const char* what;
    int count;
    int compcode;
    std::vector<uint8_t> sense;
    int rc;
    std::vector<int> messages;
    bool positionLost;
  };
  const Case cases[] = {
      {"a reset, recovered", 1, 210, {}, 0, {8336}, false},
      {"a reset in every request, 8838", 1000, 210, {}, 31, {8336, 8838}, true},
      {"a medium error", 1, 402, medium, 31, {8944, 8359}, true},
      {"a drive failure", 1, 202, {}, 60, {8302, 8792}, true},
  };
  WriteVolume();
  ASSERT_EQ(io_->Dismount(&mp_), 0);
  for (const Case& c : cases) {
    drive_.online = 1;
    ASSERT_EQ(OpenVolume(0), 0) << c.what;
    ASSERT_EQ(PosAt(1), 0) << c.what;
    drv_.on = kOnRead;
    drv_.count = c.count;
    drv_.compcode = c.compcode;
    drv_.sense = c.sense;
    const size_t before = Console().size();
    std::string in(200, '\0');
    int got = 0;
    EXPECT_EQ(io_->Read(&mp_, in.data(), 200, &got), c.rc) << c.what;
    std::vector<int> said = Since(before);
    said.erase(std::unique(said.begin(), said.end()), said.end());
    EXPECT_EQ(said, c.messages) << c.what;
    EXPECT_EQ(PvrGtsVol(&mp_)->positionLost != 0, c.positionLost) << c.what;
    if (c.rc == 0) {
      EXPECT_EQ(got, 200) << c.what;
      EXPECT_EQ(in, std::string(200, 'q')) << c.what;
    }
    drv_.count = 0;
    if (c.compcode == 202) {
      EXPECT_EQ(drive_.online, 0);
      EXPECT_NE(drive_.offlineDate.year, 0);
    }
    io_->Dismount(&mp_);
    mp_.dismount = 0;
  }
}

TEST_F(TapeFaults, FaultsOfAWriteAndAFlush) {
  struct Case {
    const char* what;
    FaultOn on;
    int compcode;
    int rc;
    int message;
    bool needsClean;
  };
  const Case cases[] = {
      {"cleaning needed, the write goes on", kOnWrite, 408, 0, 8914, true},
      {"cleaning needed, the write fails", kOnWrite, 422, 60, 8914, true},
      {"a reset with unflushed blocks", kOnWrite, 210, 30, 8336, false},
      {"a reset at the flush with unflushed blocks", kOnFlush, 210, 30, 8336, false},
  };
  for (const Case& c : cases) {
    drive_.needsClean = 0;
    ASSERT_EQ(OpenVolume(1), 0) << c.what;
    ASSERT_EQ(PosAt(0), 0) << c.what;
    drv_.on = c.on;
    drv_.count = 1;
    drv_.compcode = c.compcode;
    drv_.sense.clear();
    // The fault meets the second block (the first is unflushed by then).
    const int skipFirst = c.on == kOnWrite ? 1 : 0;
    const size_t before = Console().size();
    int written = 0, rc = 0;
    if (skipFirst != 0) {
      drv_.count = 0;
      ASSERT_EQ(io_->Write(&mp_, data_.data(), 32768 - 48 + 10, &written), 0) << c.what;
      drv_.count = 1;
      rc = io_->Write(&mp_, data_.data(), static_cast<int>(data_.size()), &written);
    } else {
      ASSERT_EQ(io_->Write(&mp_, data_.data(), static_cast<int>(data_.size()), &written), 0) << c.what;
      rc = io_->Flush(&mp_);
    }
    EXPECT_EQ(rc, c.rc) << c.what;
    EXPECT_TRUE(opttest::Issued(Console().substr(before), c.message)) << c.what;
    EXPECT_EQ(drive_.needsClean != 0, c.needsClean) << c.what;
    if (c.needsClean) {
      EXPECT_EQ(mp_.dismount, 1) << c.what;
    }
    drv_.count = 0;
    io_->Dismount(&mp_);
    mp_.dismount = 0;
  }
}

TEST_F(TapeFaults, ALocateThatLandsOnAnotherBlockFailsTheRead) {
  drive_.devType = drive_.pathDevType = DEVTYPE_DLT;
  cls_.devType = DEVTYPE_DLT;
  WriteVolume();
  ASSERT_EQ(io_->Dismount(&mp_), 0);
  ASSERT_EQ(OpenVolume(0), 0);
  drv_.locateSkew = 1;
  ASSERT_EQ(PosAt(1), 0);
  std::string in(100, '\0');
  int got = 0;
  EXPECT_EQ(io_->Read(&mp_, in.data(), 100, &got), 30);
  std::string console = Console();
  std::replace(console.begin(), console.end(), '\n', ' ');
  EXPECT_NE(console.find("Invalid block header read from volume TAPE09."), std::string::npos);
  EXPECT_NE(console.find("Hdr blk=2 <expected 1>"), std::string::npos);
  drv_.locateSkew = 0;
}

}  // namespace
