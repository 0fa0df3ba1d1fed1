// A library-type row of the device tests: a mount opens the test's drive
// and puts it into the mount point, a side change keeps it, a dismount
// closes it; each call is logged.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "device/pvr.h"
#include "device/pvr_int.h"
#include "library/mm.h"

namespace mountdouble {

struct LibraryLog {
  MmsDriveDesc* drive = nullptr;
  std::vector<std::string> calls;
  bool Dismounted() const {
    for (const std::string& c : calls)
      if (c.rfind("dismount", 0) == 0) return true;
    return false;
  }
};

// The log the row writes to while a test runs.
inline LibraryLog*& Log() {
  static LibraryLog* log = nullptr;
  return log;
}

inline MmsLibCallVector LibraryDoubleForTest() {
  MmsLibCallVector row{};
  row.MountVolume = [](char* volumeName, const char*, MmsMountReq*, pvrMountDesc* mp) -> int {
    Log()->calls.push_back(std::string("mount ") + volumeName);
    if (PvrOpenDrive(Log()->drive, 2, 0) != 0) return 30;
    mp->drive = Log()->drive;
    return 0;
  };
  row.AccessSide = [](MmsDriveDesc*, const char* volumeName, int side, int, int, pvrMountDesc*) -> int {
    Log()->calls.push_back(std::string("side ") + volumeName + " " + std::to_string(side));
    return 0;
  };
  row.DismountVolume = [](MmsDriveDesc* drive, const char* volumeName, pvrMountDesc*) -> int {
    Log()->calls.push_back(std::string("dismount ") + volumeName);
    PvrCloseDrive(drive);
    return 0;
  };
  return row;
}

// OPEN through the row for storage-pool data in read/write mode, as the
// volume interface calls it (volume id 7 of pool "POOL").
inline int OpenForWrite(const PvrCallVectorIO* io, pvrMountDesc* mp, const char* name, int empty, char* attr,
                        int* attrLen) {
  int two = -1, len = 0;
  HiLo64 cap{};
  char local[PVR_VOLATTR_SIZE] = {};
  mp->mountMode = 1;
  mp->mpUse = MPUSE_BITFILE;
  return io->Open(mp, name, static_cast<int>(std::strlen(name)), 0, 1, MPUSE_BITFILE, empty, 0, &two, &cap,
                  attr != nullptr ? attr : local, attrLen != nullptr ? attrLen : &len, "POOL", 7, 0);
}

}  // namespace mountdouble
