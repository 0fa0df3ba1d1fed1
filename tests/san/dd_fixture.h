// Test fixture of the device-driver tests: a simulated SCSI target in a
// temporary directory and a device record opened on one of its drives.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "kernel/pk.h"
#include "san/dd.h"
#include "tests/support/process.h"
#include "tests/support/sim_scsi_target.h"
#include "tests/support/test_clock.h"

namespace zoztest {

class DriveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dd_trace_restart_for_test();
    target = std::make_unique<SimScsiTarget>(dir.file("target"));
    device = std::make_unique<dev_info>();
  }
  void TearDown() override { pkSetClockForTest(1, 0); }

  // A drive with a cartridge loaded and its unit attention taken.
  void OpenDrive(const std::string& product = "Ultrium 2", const SimCartridge& cartridge = SimCartridge()) {
    ASSERT_TRUE(target->AddDrive("d0", product));
    ASSERT_TRUE(target->CreateCartridge("VOL001", cartridge));
    ASSERT_TRUE(target->Insert("d0", "VOL001"));
    ASSERT_TRUE(target->DriveValue("d0", "attention") == "40");
    ASSERT_EQ(SimOpenDevice(device.get(), target.get(), "d0"), 0);
    // The first command meets the unit attention of the load; take it here.
    ASSERT_TRUE(ClearAttention());
  }
  bool ClearAttention() {
    dd_scsi_cmd(device.get(), DD_TEST_UNIT_READY, 2);
    return target->DriveValue("d0", "attention") == "0";
  }

  int Write(const std::string& data) {
    std::string copy = data;
    DdRwArg rw{static_cast<int32_t>(copy.size()), reinterpret_cast<uint8_t*>(copy.data()), 0, 0};
    device->arg = &rw;
    int rc = dd_scsi_cmd(device.get(), DD_WRITE, 2);
    device->arg = nullptr;
    return rc;
  }
  int Command(int command, void* argument = nullptr) {
    device->arg = argument;
    int rc = dd_scsi_cmd(device.get(), command, 2);
    device->arg = nullptr;
    return rc;
  }
  const last_io_status& io() const { return device->lastIoStatus; }
  std::vector<SimCdb> Cdbs() const { return target->Cdbs("d0"); }

  TempDir dir;
  std::unique_ptr<SimScsiTarget> target;
  std::unique_ptr<dev_info> device;
};

inline std::string HexOf(const std::vector<uint8_t>& bytes) {
  std::string s;
  char b[4];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof(b), "%02X", v);
    s += b;
  }
  return s;
}

}  // namespace zoztest
