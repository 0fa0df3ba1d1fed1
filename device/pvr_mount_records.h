// The fields of a mount point and of its device class that media management
// reads and writes (library/mms_mount_point.cpp is their only reader there).
// The mount point code of the device layer owns these records and adds its
// own fields to them. See device/README.md ("Mount point records").
#pragma once

#include <cstdint>

struct MmsDriveDesc;

// A device class, as far as the library layer reads it.
struct pvrClassDesc {
  char name[31];
  int32_t devType;
  int32_t mountWait;       // minutes
  char libraryName[31];    // empty when the class names no library
};

// A mount point, as far as the library layer reads and writes it.
struct pvrMountDesc {
  pvrClassDesc* deviceClass;
  MmsDriveDesc* drive;     // set by the library type's MountVolume
};
