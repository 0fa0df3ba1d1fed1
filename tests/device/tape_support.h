// Helpers of the tape tests: a simulated SCSI target in a temporary
// directory with one drive served through the operating system's tape
// interface (model 27), a drive descriptor for it, raw blocks written and
// read through the platform device seam, and label blocks built in EBCDIC
// from the label layouts.
#pragma once

#include <gtest/gtest.h>

#include <sys/mtio.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/ps_dev.h"
#include "device/pvr_platform.h"
#include "device/pvr_tape.h"
#include "kernel/ps.h"
#include "tests/support/process.h"
#include "tests/support/sim_mtio_seam.h"
#include "tests/support/sim_scsi_target.h"

namespace tapetest {

// An 80-byte label from (offset, text) pieces on blanks.
inline std::string Label(std::initializer_list<std::pair<int, std::string>> pieces) {
  std::string l(kLabelSize, ' ');
  for (const auto& [offset, text] : pieces) l.replace(static_cast<size_t>(offset), text.size(), text);
  return l;
}
inline std::string Ebcdic(std::string text) {
  ConvertToEbcdic(reinterpret_cast<unsigned char*>(text.data()), static_cast<int>(text.size()));
  return text;
}
inline std::string Ascii(std::string text) {
  ConvertToAscii(reinterpret_cast<unsigned char*>(text.data()), static_cast<int>(text.size()));
  return text;
}

// One simulated drive "/dev/nst-<tag>" with a cartridge loaded.
class SimTape {
 public:
  SimTape(const std::string& directory, const std::string& tag, const zoztest::SimCartridge& cartridge = {})
      : target_(directory), device_("/dev/nst-" + tag) {
    target_.AddDrive("D1", "SIMTAPE");
    target_.CreateCartridge("CART1", cartridge);
    target_.Insert("D1", "CART1");
    mtio_ = std::make_unique<zoztest::SimMtioDrive>(&target_, "D1", device_);
    ClearAttention();
  }
  zoztest::SimScsiTarget& target() { return target_; }
  const std::string& device() const { return device_; }
  std::vector<std::string> Records() const { return target_.Records("CART1"); }
  zoztest::SimMtioDrive& mtio() { return *mtio_; }

  // A drive descriptor of model 27 for the device (not open).
  void Describe(MmsDriveDesc* d, int devType) const {
    std::memset(d, 0, sizeof *d);
    std::snprintf(d->name, sizeof d->name, "DRIVE1");
    std::snprintf(d->device, sizeof d->device, "%s", device_.c_str());
    std::snprintf(d->displayName, sizeof d->displayName, "DRIVE1 (%s)", device_.c_str());
    d->devType = devType;
    d->pathDevType = devType;
    d->model = pvr::kGenericTapeModel;
    d->fd = -1;
    d->cleanFreq = -1;
    d->diagSwitches[pvr::kReportMediumErrors] = 1;
    d->online = 1;
    d->state = 1;
  }

  // Raw access through the seam: blocks and tape marks from the start.
  void WriteRaw(const std::vector<std::string>& records) {
    int fd = psDevOpen(device_.c_str(), 2);
    ASSERT_GE(fd, 3);
    mtop rewind{MTREW, 1};
    ASSERT_EQ(psDevIoctl(fd, MTIOCTOP, &rewind), 0);
    for (const std::string& r : records) {
      if (r == "FM") {
        mtop mark{MTWEOF, 1};
        ASSERT_EQ(psDevIoctl(fd, MTIOCTOP, &mark), 0);
      } else {
        ASSERT_EQ(psDevWrite(fd, r.data(), r.size()), static_cast<ssize_t>(r.size()));
      }
    }
    psDevClose(fd);
  }

 private:
  void ClearAttention() {
    // The insertion's unit attention is taken by a first request.
    int fd = psDevOpen(device_.c_str(), 2);
    if (fd < 0) return;
    mtop rewind{MTREW, 1};
    for (int i = 0; i < 3 && psDevIoctl(fd, MTIOCTOP, &rewind) != 0; ++i) {
    }
    psDevClose(fd);
  }

  zoztest::SimScsiTarget target_;
  std::string device_;
  std::unique_ptr<zoztest::SimMtioDrive> mtio_;
};

}  // namespace tapetest
