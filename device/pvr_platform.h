// The platform answers and device calls of the device layer: which device
// and library types this platform offers, file and directory names, and the
// opening, closing, reading, writing and driver requests of a device file
// (through the platform device seam, psDevOpen and friends of device/pvr.h).
// See
// device/README.md ("Platform device access").
#pragma once

#include <cstddef>
#include <cstdio>

struct MmsDriveDesc;

// 1 when the platform-support flag of the device type's table entry is set
// (20 and 22 answer for LTO), else 0.
int PvrPlatformSupportsDevClass(int devType);
// 1 for MANUAL, SCSI, 661X, FILE and SHARED libraries, else 0.
int PvrPlatformSupportsLibType(int libType);
int pvrNewDevicesEnabled();          // 1
int PvrShowDriveOnClassQuery();      // 0
int PvrShowTwoSidedOnClassQuery();   // 0
int MmsShowCategoriesOnLibQuery();   // 1
int MmsShowMediaTypeOnLibQuery();    // 0
int PvrIgnoreFileCase();             // 0
int PvrReturnErrorCode();            // errno of the calling thread

// 1 when `name` holds no "/".
int PvrIsSimpleFileName(const char* name);
// 1 for "/" or an existing directory; else 0 (an empty path too).
int PvrIsValidDirName(const char* path);
// The directory and the file joined by one "/": 1, or 0 when the buffer is
// shorter than both lengths plus 2 (nothing written).
int PvrBuildPath(const char* directory, const char* fileName, char* buffer, size_t bufferLength);

// Result codes of the device calls.
enum PvrDeviceResult {
  PVR_DEV_OK = 0,
  PVR_DEV_FAILED = 30,
  PVR_DEV_NOT_CONFIGURED = 60,  // ENXIO
  PVR_DEV_ACCESS_DENIED = 188,  // EACCES
};

// Opens a device file (read-write or read-only, non-blocking when asked):
// 0 with the descriptor in *value; else 188 (EACCES), 60 (ENXIO) or 30 with
// errno in *value. A descriptor 0, 1 or 2 is closed again and refused (30,
// *value -1), since the standard descriptor it replaces was closed.
int PvrOpenDevice(const char* deviceName, int readWrite, int nonBlocking, int* value);
// close's result.
int PvrCloseDevice(int fd);
// One read or write of `count` bytes on the drive's descriptor: 0 with the
// bytes moved in *done, or 30 with the error in the drive's lastErrno (a
// write of 0 bytes for a non-zero request is ENOSPC). A read of 0 bytes is 0.
int PvrDevRead(MmsDriveDesc* drive, void* buffer, size_t count, size_t* done);
int PvrDevWrite(MmsDriveDesc* drive, const void* data, size_t count, size_t* done);
// One driver request: 0, or 30 when it fails. The record length is not used.
int PvrTapeIoctl(int fd, unsigned long request, void* record, size_t recordLength);
int PvrAutoIoctl(int fd, unsigned long request, void* record);
// fflush and fsync of the stream: 0, else 30.
int PvrCommitFileData(FILE* stream);
