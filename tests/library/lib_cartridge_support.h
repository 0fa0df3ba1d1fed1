// Helpers of the MANUAL and EXTERNAL library tests: drives that take
// cartridges by hand, behind the platform device seam. A device-type row
// of the tests reads, writes and unloads the cartridge in the drive, shows
// texts, and feeds cartridges from a drive's loader; each cartridge has a
// label per side. The drive's device file is a seam handler whose open can
// be refused (no cartridge given access, or no device).
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "device/ps_dev.h"
#include "device/pvr.h"
#include "device/pvr_cart.h"
#include "library/mm.h"

namespace libtest {

constexpr int kCartridgeRow = 23;  // an unused row of the device vectors

struct Cartridge {
  std::string labelA;       // "" unlabelled
  std::string labelB;
  bool unreadable = false;
};

struct DriveDoubleForTest {
  bool loaded = false;
  Cartridge cartridge;
  int side = 0;                     // the side facing the head
  std::vector<Cartridge> loader;    // the loader's stack, first on top
  bool hasLoader = false;
  int openErrno = 0;                // the next opens fail with this errno
  std::vector<std::string> displays;
  std::vector<std::string> written; // "label/side"
  int unloads = 0;
  int opens = 0;
  int32_t deviceNumber = -1;        // what the driver tells of the drive (-1: it cannot)
};

struct CartridgeWorld {
  std::mutex mutex;
  std::map<std::string, DriveDoubleForTest> drives;  // by device name
  std::map<int, std::string> open;                    // open descriptor -> device name
};
inline CartridgeWorld& World() {
  static CartridgeWorld world;
  return world;
}

inline DriveDoubleForTest& DriveOf(const MmsDriveDesc* drive) { return World().drives[drive->device]; }

inline PvrCallVectorGen CartridgeRowForTest() {
  PvrCallVectorGen row{};
  row.TestReady = [](MmsDriveDesc* drive, pvrMountDesc*) -> int {
    std::lock_guard<std::mutex> g(World().mutex);
    return DriveOf(drive).loaded ? 1 : 0;
  };
  row.EjectVolume = [](MmsDriveDesc* drive, pvrMountDesc*) -> int {
    std::lock_guard<std::mutex> g(World().mutex);
    DriveDoubleForTest& d = DriveOf(drive);
    if (drive->fd < 0) return 30;
    d.unloads += 1;
    d.loaded = false;
    return 0;
  };
  row.ReadLabel = [](MmsDriveDesc* drive, pvrMountDesc*, char* label, void* side) -> int {
    std::lock_guard<std::mutex> g(World().mutex);
    DriveDoubleForTest& d = DriveOf(drive);
    if (side != nullptr) *static_cast<int*>(side) = d.side;
    if (!d.loaded || d.cartridge.unreadable) return 30;
    std::snprintf(label, MMS_VOLNAME_SIZE, "%s", (d.side == 0 ? d.cartridge.labelA : d.cartridge.labelB).c_str());
    return 0;
  };
  row.WriteLabel = [](MmsDriveDesc* drive, const void* label, int flag) -> int {
    std::lock_guard<std::mutex> g(World().mutex);
    DriveDoubleForTest& d = DriveOf(drive);
    if (!d.loaded) return 30;
    const std::string text = static_cast<const char*>(label);
    (d.side == 0 ? d.cartridge.labelA : d.cartridge.labelB) = text;
    d.written.push_back(text + "/" + std::to_string(flag) + "/" + (d.side == 0 ? "A" : "B"));
    return 0;
  };
  row.AutoLoadScratch = [](MmsDriveDesc* drive) -> int {
    std::lock_guard<std::mutex> g(World().mutex);
    DriveDoubleForTest& d = DriveOf(drive);
    if (!d.hasLoader || d.loader.empty() || d.loaded) return 30;
    d.cartridge = d.loader.front();
    d.loader.erase(d.loader.begin());
    d.side = 0;
    d.loaded = true;
    return 0;
  };
  row.DisplayMessage = [](MmsDriveDesc* drive, const char* text, int kind) -> int {
    std::lock_guard<std::mutex> g(World().mutex);
    DriveOf(drive).displays.push_back(std::to_string(kind) + ":" + (text != nullptr ? text : ""));
    return 0;
  };
  return row;
}

// The device files of the drives: opens succeed unless the drive says
// otherwise.
class DeviceFilesForTest {
 public:
  explicit DeviceFilesForTest(std::vector<std::string> names) : names_(std::move(names)) {
    PsDevHandler h{};
    h.open = [](void*, const char* name, int, int fd) -> int {
      std::lock_guard<std::mutex> g(World().mutex);
      DriveDoubleForTest& d = World().drives[name];
      d.opens += 1;
      if (d.openErrno != 0) {
        errno = d.openErrno;
        return -1;
      }
      World().open[fd] = name;
      return 0;
    };
    h.close = [](void*, int fd) -> int {
      std::lock_guard<std::mutex> g(World().mutex);
      World().open.erase(fd);
      return 0;
    };
    // The cartridge driver's device number, when the drive has one.
    h.ioctl = [](void*, int fd, unsigned long request, void* argument) -> int {
      std::lock_guard<std::mutex> g(World().mutex);
      auto it = World().open.find(fd);
      if (request == cart::DEVICE_NUMBER && it != World().open.end()) {
        const int32_t number = World().drives[it->second].deviceNumber;
        if (number >= 0) {
          std::memcpy(argument, &number, sizeof number);
          return 0;
        }
      }
      errno = ENOTTY;
      return -1;
    };
    for (const std::string& n : names_) psDevSetHandlerForTest(n.c_str(), &h);
  }
  ~DeviceFilesForTest() {
    for (const std::string& n : names_) psDevSetHandlerForTest(n.c_str(), nullptr);
    std::lock_guard<std::mutex> g(World().mutex);
    World().drives.clear();
    World().open.clear();
  }

 private:
  std::vector<std::string> names_;
};

// Puts a cartridge into the drive, as an operator does.
inline void Insert(const std::string& device, const Cartridge& c, int side = 0) {
  std::lock_guard<std::mutex> g(World().mutex);
  DriveDoubleForTest& d = World().drives[device];
  d.cartridge = c;
  d.side = side;
  d.loaded = true;
}

template <typename F>
auto WithDrive(const std::string& device, F f) {
  std::lock_guard<std::mutex> g(World().mutex);
  return f(World().drives[device]);
}

}  // namespace libtest
