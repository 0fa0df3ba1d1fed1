// Helpers of the CARTRIDGE tests: a simulated SCSI target in a temporary
// directory whose drive D1 ("/dev/cart-d1") is served through the cartridge
// driver's requests (tests/support/sim_cart_seam.h), holding cartridge
// CART1, a drive descriptor for it, and the library row of the native tape
// tests that mounts a volume by opening the drive and reading its label.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/ps_dev.h"
#include "device/pvr_cart.h"
#include "tests/device/kltape_support.h"
#include "tests/support/sim_cart_seam.h"

namespace carttest {

constexpr uint32_t k6152 = 0x80000000u, k6152XF = 0x1000000u, k6153B = 0x2000000u, k6153C = 0x4000000u;

// Takes the insertion's unit attention with a first request.
inline void ClearAttention(const std::string& device) {
  int fd = psDevOpen(device.c_str(), 2);
  if (fd < 0) return;
  uint8_t record[8] = {};
  const uint16_t op = cart::OP_REWIND;
  const uint32_t count = 1;
  std::memcpy(record, &op, 2);
  std::memcpy(record + 4, &count, 4);
  for (int i = 0; i < 3 && psDevIoctl(fd, cart::TAPE_OP, record) != 0; ++i) {
  }
  psDevClose(fd);
}

class Fixture : public volfile::Fixture {
 protected:
  Fixture() : volfile::Fixture(DEVTYPE_CARTRIDGE) {}
  void SetUp() override {
    volfile::Fixture::SetUp();
    if (HasFatalFailure()) return;
    target_ = std::make_unique<zoztest::SimScsiTarget>(dir_.path() + "/sim");
    target_->AddDrive("D1", "06153");
    target_->CreateCartridge("CART1", zoztest::SimCartridge{});
    target_->Insert("D1", "CART1");
    sim_ = std::make_unique<zoztest::SimCartDrive>(target_.get(), "D1", "/dev/cart-d1");
    ClearAttention("/dev/cart-d1");
    kltest::Describe(&drive_, "DRIVE1", "/dev/cart-d1", DEVTYPE_CARTRIDGE, 0x87000000u);
    drive_.writeFormats = 0x06000000u;
    lib_.drives.push_back(&drive_);
    kltest::Lib() = &lib_;
    MmsLibCallVector row = kltest::LibraryDoubleForTest();
    MmsSetLibRowForTest(MMS_LIBTYPE_MANUAL, &row);
    drive_.library = AddLibrary("CARTLIB", MMS_LIBTYPE_MANUAL);
    std::strcpy(cls_.library, "CARTLIB");
    std::strcpy(cls_.prefix, "ORVA");
    cls_.format = static_cast<int32_t>(k6153B);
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
    kltest::Lib() = nullptr;
    volfile::Fixture::TearDown();
  }
  int OpenDrive() { return PvrOpenDrive(&drive_, 2, 0); }
  // Messages issued since `mark` (a console size taken before).
  size_t Mark() { return Console().size(); }
  bool IssuedSince(size_t mark, int number) { return opttest::Issued(Console().substr(mark), number); }
  std::vector<std::string> Records() const { return target_->Records("CART1"); }
  int OpenVolume(const std::string& name, int use, int empty, char* attr, int* attrLen, int mode = 1, int volId = 7,
                 HiLo64* cap = nullptr) {
    int two = -1;
    HiLo64 local{};
    mp_.mountMode = mode;
    mp_.mpUse = use;
    return io_->Open(&mp_, name.c_str(), static_cast<int>(name.size()), 0, mode, use, empty, 0, &two,
                     cap != nullptr ? cap : &local, attr, attrLen, "POOL", volId, 0);
  }

  zoztest::TempDir dir_;
  std::unique_ptr<zoztest::SimScsiTarget> target_;
  std::unique_ptr<zoztest::SimCartDrive> sim_;
  MmsDriveDesc drive_{};
  kltest::LibraryLog lib_;
};

}  // namespace carttest
