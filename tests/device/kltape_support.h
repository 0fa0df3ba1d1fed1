// Helpers of the native tape tests: a simulated SCSI target in a temporary
// directory whose drives are served through the Kltape driver's requests
// (tests/support/sim_kltape_seam.h), drive descriptors for them, and the
// library row of the tests that mounts a volume by opening the drive and
// reading its label through the drive's ReadLabel service.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/ps_dev.h"
#include "device/pvr_kltape.h"
#include "tests/device/tape_support.h"
#include "tests/device/volfile_support.h"
#include "tests/support/process.h"
#include "tests/support/sim_kltape_seam.h"
#include "tests/support/sim_scsi_target.h"

namespace kltest {

struct LibraryLog {
  std::vector<MmsDriveDesc*> drives;  // the drive each mount uses: the first left
  std::vector<std::string> calls;
  int dismountRc = 0;
  bool readLabel = true;
};
inline LibraryLog*& Lib() {
  static LibraryLog* log = nullptr;
  return log;
}

inline MmsLibCallVector LibraryDoubleForTest() {
  MmsLibCallVector row{};
  row.MountVolume = [](char* volumeName, const char*, MmsMountReq* req, pvrMountDesc* mp) -> int {
    LibraryLog* l = Lib();
    l->calls.push_back(std::string("mount ") + volumeName);
    if (l->drives.empty()) return 30;
    MmsDriveDesc* d = l->drives.front();
    if (PvrOpenDrive(d, 2, 0) != 0) return 30;
    mp->drive = d;
    if (!l->readLabel || req->empty != 0) return 0;
    char label[33] = "";
    int rc = PvrReadLabel(d, mp, label, nullptr);
    if (rc != 0 || (req->scratch == 0 && std::strcmp(label, volumeName) != 0)) {
      PvrCloseDrive(d);
      mp->drive = nullptr;
      return rc != 0 ? rc : 30;
    }
    return 0;
  };
  row.DismountVolume = [](MmsDriveDesc* drive, const char* volumeName, pvrMountDesc*) -> int {
    Lib()->calls.push_back(std::string("dismount ") + volumeName);
    if (Lib()->dismountRc != 0) return Lib()->dismountRc;
    PvrCloseDrive(drive);
    return 0;
  };
  return row;
}

// A drive descriptor of the Kltape driver for `device`.
inline void Describe(MmsDriveDesc* d, const std::string& name, const std::string& device, int devType,
                     uint32_t formats) {
  std::memset(d, 0, sizeof *d);
  std::snprintf(d->name, sizeof d->name, "%s", name.c_str());
  std::snprintf(d->device, sizeof d->device, "%s", device.c_str());
  std::snprintf(d->displayName, sizeof d->displayName, "%s (%s)", name.c_str(), device.c_str());
  d->devType = devType;
  d->pathDevType = devType;
  d->model = 0;
  d->fd = -1;
  d->cleanFreq = -1;
  d->diagSwitches[pvr::kReportMediumErrors] = 1;
  d->online = 1;
  d->state = MMS_DRIVE_LOADED;
  d->readFormats = d->writeFormats = formats;
}

// Takes the insertion's unit attention with a first request.
inline void ClearAttention(const std::string& device) {
  int fd = psDevOpen(device.c_str(), 2);
  if (fd < 0) return;
  uint8_t record[8] = {};
  int32_t op = kltape::KW_REWIND, count = 1;
  std::memcpy(record, &op, 4);
  std::memcpy(record + 4, &count, 4);
  for (int i = 0; i < 3 && psDevIoctl(fd, pvr::KWIOCTOP, record) != 0; ++i) {
  }
  psDevClose(fd);
}

// The fixture: a class of `devType`, a library double, one Kltape drive D1
// ("/dev/kl-d1") holding cartridge CART1.
class Fixture : public volfile::Fixture {
 protected:
  Fixture(int classType, int driveType, const char* product, uint32_t formats)
      : volfile::Fixture(classType), driveType_(driveType), product_(product), formats_(formats) {}
  void SetUp() override {
    volfile::Fixture::SetUp();
    if (HasFatalFailure()) return;
    target_ = std::make_unique<zoztest::SimScsiTarget>(dir_.path() + "/sim");
    target_->AddDrive("D1", product_);
    target_->CreateCartridge("CART1", Cartridge());
    target_->Insert("D1", "CART1");
    sim_ = std::make_unique<zoztest::SimKltapeDrive>(target_.get(), "D1", "/dev/kl-d1");
    ClearAttention("/dev/kl-d1");
    Describe(&drive_, "DRIVE1", "/dev/kl-d1", driveType_, formats_);
    lib_.drives.push_back(&drive_);
    Lib() = &lib_;
    MmsLibCallVector row = LibraryDoubleForTest();
    MmsSetLibRowForTest(MMS_LIBTYPE_MANUAL, &row);
    drive_.library = AddLibrary("KLLIB", MMS_LIBTYPE_MANUAL);
    std::strcpy(cls_.library, "KLLIB");
    std::strcpy(cls_.prefix, "ORVA");
    pvr::SetByteOrderForTest([] { return 1; });
  }
  void TearDown() override {
    if (mp_.volume != nullptr && mp_.drive != nullptr) {
      lib_.dismountRc = 0;
      mp_.dismountRetries = 5;
      io_->Dismount(&mp_);
    }
    PvrCloseDrive(&drive_);
    sim_.reset();
    target_.reset();
    Lib() = nullptr;
    volfile::Fixture::TearDown();
  }
  virtual zoztest::SimCartridge Cartridge() { return {}; }
  int OpenDrive() { return PvrOpenDrive(&drive_, 2, 0); }
  std::vector<std::string> Records() const { return target_->Records("CART1"); }
  std::string Pattern(size_t n, int seed = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251 + static_cast<size_t>(seed)) & 0xFF);
    return s;
  }
  // OPEN through the row with the agent's arguments.
  int OpenVolume(const std::string& name, int use, int empty, char* attr, int* attrLen, int mode = 1,
                 int volId = 7, HiLo64* cap = nullptr) {
    int two = -1;
    HiLo64 local{};
    mp_.mountMode = mode;
    mp_.mpUse = use;
    return io_->Open(&mp_, name.c_str(), static_cast<int>(name.size()), 0, mode, use, empty, 0, &two,
                     cap != nullptr ? cap : &local, attr, attrLen, "POOL", volId, 0);
  }

  zoztest::TempDir dir_;
  int driveType_;
  const char* product_;
  uint32_t formats_;
  std::unique_ptr<zoztest::SimScsiTarget> target_;
  std::unique_ptr<zoztest::SimKltapeDrive> sim_;
  MmsDriveDesc drive_{};
  LibraryLog lib_;
};

}  // namespace kltest
